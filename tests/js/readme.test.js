'use strict';
// The README's snippets are the files examples/quickstart.cjs and .mjs: they
// must appear there verbatim and run as written; the example's output stays
// readable and its model cache follows XDG_CACHE_HOME.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const fixtures = require('./fixtures');

const root = path.join(__dirname, '..', '..');
const buildDir = process.env.DENORO_BUILD_DIR || path.join(root, 'build');

function run(args, env = {}) {
  const r = spawnSync(process.execPath, args, { cwd: root, encoding: 'utf8', env: { ...process.env,
    DENORO_BUILD_DIR: buildDir, ...env } });
  assert.equal(r.status, 0, `node ${args.join(' ')}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

test('the README shows the quick-start files as they are', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
  for (const name of ['quickstart.cjs', 'quickstart.mjs']) {
    const code = fs.readFileSync(path.join(root, 'examples', name), 'utf8');
    assert.ok(blocks.includes(code), `README.md lacks examples/${name} verbatim`);
    assert.ok(readme.includes(`examples/${name}`), name);
  }
});

test('the CommonJS and ES-module quick starts run and write the same picture', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'denoro-readme-'));
  try {
    const outs = ['quickstart.cjs', 'quickstart.mjs'].map((name) => {
      const out = path.join(dir, `${name}.ppm`);
      const stdout = run([path.join('examples', name), fixtures.sd1(), out, '64', '2', '4']);
      assert.match(stdout, /wrote .*\(64x64\)/);
      return fs.readFileSync(out);
    });
    const header = Buffer.from('P6\n64 64\n255\n');
    assert.equal(outs[0].length, header.length + 64 * 64 * 3);
    assert.deepEqual(outs[0].subarray(0, header.length), header);
    assert.deepEqual(outs[0], outs[1]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the example keeps progress and log lines apart and finds its model under XDG_CACHE_HOME', () => {
  const cache = fs.mkdtempSync(path.join(os.tmpdir(), 'denoro-xdg-'));
  try {
    // The cached random model, here the test's own (the reader goes by content, not by name).
    const models = path.join(cache, 'denoro', 'example-models');
    fs.mkdirSync(models, { recursive: true });
    fs.symlinkSync(fixtures.sd1(), path.join(models, 'sd1-random-f16.safetensors'));
    const out = path.join(cache, 'out.png');
    const stdout = run(['examples/txt2img.js', '--steps', '3', '--width', '64', '--height', '64', '--threads', '4',
      '--out', out], { XDG_CACHE_HOME: cache });
    assert.ok(stdout.includes(`model ${path.join(models, 'sd1-random-f16.safetensors')}`), stdout);
    assert.ok(stdout.endsWith('\n'));
    const lines = stdout.split('\n').slice(0, -1);
    const steps = lines.filter((l) => l.startsWith('step '));
    assert.deepEqual(steps.map((l) => l.split(',')[0]), ['step 1/3', 'step 2/3', 'step 3/3']);
    for (const line of lines) {
      // Every line is one thing: a log line, a step, or the example's own text.
      assert.ok(!line.includes('\r') && !/.step \d/.test(line) && !/.\[(info|warn|error)\]/.test(line), line);
    }
    assert.deepEqual(fs.readFileSync(out).subarray(1, 4), Buffer.from('PNG'));
  } finally {
    fs.rmSync(cache, { recursive: true, force: true });
  }
});
