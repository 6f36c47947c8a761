'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fixtures = require('./fixtures');

// Runs a script in a child process that must end by itself.
function runChild(source) {
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', source], {
    env: { ...process.env, DENORO_ADDON: path.join(__dirname, '..', '..', 'addon') },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(result.error, undefined, 'the child did not end by itself');
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

test('an object with log and progress functions does not keep the process alive when idle', () => {
  const out = runChild(`
    const dn = require(process.env.DENORO_ADDON);
    dn.createUpscaler(${JSON.stringify(fixtures.esrgan())}, 2, 0, () => {}, () => {}).then(async (up) => {
      const img = await up.upscale({ width: 8, height: 8, channel: 3, data: Buffer.alloc(192, 9) });
      console.log('upscaled', img.width);
      // neither disposed nor kept: the process must still end
    });
  `);
  assert.match(out, /upscaled 32/);
});

test('work queued on an object that is then dropped still settles', () => {
  const out = runChild(`
    const dn = require(process.env.DENORO_ADDON);
    (async () => {
      let up = await dn.createUpscaler(${JSON.stringify(fixtures.esrgan())}, 2, 0, () => {});
      const img = { width: 8, height: 8, channel: 3, data: Buffer.alloc(192, 1) };
      const pending = [up.upscale(img), up.upscale(img)];
      up = null;
      global.gc();
      const results = await Promise.all(pending);
      console.log('settled', results.map((r) => r.width).join(','));
    })();
  `);
  assert.match(out, /settled 32,32/);
});

test('a log function that throws does not stop the work', () => {
  const out = runChild(`
    const dn = require(process.env.DENORO_ADDON);
    let thrown = 0;
    process.on('uncaughtException', (e) => { if (e.message === 'from log') thrown++; else throw e; });
    dn.createUpscaler(${JSON.stringify(fixtures.esrgan())}, 2, 0, () => { throw new Error('from log'); })
      .then((up) => up.upscale({ width: 8, height: 8, channel: 3, data: Buffer.alloc(192) }))
      .then((img) => console.log('done', img.width, thrown > 0));
  `);
  assert.match(out, /done 32 true/);
});
