'use strict';
// The command-line tools a user meets first: the C example and the bench.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const fixtures = require('./fixtures');

const buildDir = process.env.DENORO_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const exe = (rel) => path.join(buildDir, rel);
const run = (file, args) => spawnSync(file, args, { encoding: 'utf8' });

test('the C example takes named options, explains them, and writes a PNG', () => {
  const help = run(exe('examples/txt2img'), ['--help']);
  assert.equal(help.status, 0);
  for (const option of ['--model', '--prompt', '--out', '--steps', '--size', '--seed', '--threads', '--help']) {
    assert.ok(help.stdout.includes(option), option);
  }
  for (const [args, why] of [[[], /--model is required/], [['--model'], /value is missing/],
    [['--model', 'm', '--size', '100'], /out of range for --size/], [['--colour', 'red'], /unknown option --colour/],
    [['model.gguf'], /unexpected argument model\.gguf/]]) {
    const r = run(exe('examples/txt2img'), args);
    assert.equal(r.status, 2, JSON.stringify(args));
    assert.match(r.stderr, why);
    assert.match(r.stderr, /usage: txt2img/);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'denoro-c-example-'));
  try {
    const out = path.join(dir, 'cat.png');
    const r = run(exe('examples/txt2img'), ['--model', fixtures.sd1(), '--out', out, '--size', '64', '--steps', '2',
      '--threads', '4', '--seed', '5', '--prompt', 'a cat']);
    assert.equal(r.status, 0, r.stderr);
    const png = fs.readFileSync(out);
    assert.deepEqual(png.subarray(0, 8), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    assert.equal(png.readUInt32BE(16), 64);  // IHDR width and height
    assert.equal(png.readUInt32BE(20), 64);
    // The progress line is ended before the next log line.
    assert.ok(!/step \d+\/\d+ \([\d.]+s\)\[/.test(r.stderr), r.stderr);
    const missing = run(exe('examples/txt2img'), ['--model', path.join(dir, 'absent.gguf')]);
    assert.equal(missing.status, 1);
    assert.match(missing.stderr, /context creation failed: .*does not exist/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the bench explains every option with --help', { skip: !fs.existsSync(exe('bench/denoro_bench')) }, () => {
  const r = run(exe('bench/denoro_bench'), ['--help']);
  assert.equal(r.status, 0);
  for (const option of ['--models', '--out-dir', '--kinds', '--types', '--only', '--threads', '--steps', '--xl-steps',
    '--rewrite', '--append', 'matmul', 'vae_tiled', 'scaling']) {
    assert.ok(r.stdout.includes(option), option);
  }
  assert.equal(run(exe('bench/denoro_bench'), ['--no-such-option']).status, 1);
});

test('the install step says what the build needs when it is missing', () => {
  // A package copy without a built module, on a PATH that has none of the tools.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'denoro-install-'));
  try {
    fs.mkdirSync(path.join(dir, 'scripts'));
    fs.copyFileSync(path.join(__dirname, '..', '..', 'scripts', 'install.js'), path.join(dir, 'scripts', 'install.js'));
    const r = spawnSync(process.execPath, [path.join(dir, 'scripts', 'install.js')],
      { encoding: 'utf8', env: { PATH: path.join(dir, 'no-tools') } });
    assert.equal(r.status, 1, r.stdout + r.stderr);
    assert.match(r.stderr, /the native module must be built on this machine, and the build needs:/);
    assert.match(r.stderr, /cmake .*\(Debian: cmake\)/);
    assert.match(r.stderr, /apt-get install cmake g\+\+ ninja-build/);
    assert.ok(!fs.existsSync(path.join(dir, 'build-install')));
    // With a module in place it builds nothing.
    fs.mkdirSync(path.join(dir, 'build'));
    fs.writeFileSync(path.join(dir, 'build', 'denoro.node'), '');
    const again = spawnSync(process.execPath, [path.join(dir, 'scripts', 'install.js')],
      { encoding: 'utf8', env: { PATH: path.join(dir, 'no-tools') } });
    assert.equal(again.status, 0);
    assert.match(again.stdout, /native module present/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
