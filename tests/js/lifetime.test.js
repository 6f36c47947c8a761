'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fixtures = require('./fixtures');

// Runs a script in a child process that must end by itself within the bound.
function runChild(source, timeout = 120000) {
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', source], {
    env: { ...process.env, DENORO_ADDON: path.join(__dirname, '..', '..', 'addon') },
    encoding: 'utf8',
    timeout,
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

// A Worker whose createContext is still working when the Worker is terminated:
// the main thread must go on and exit normally.
for (const [name, model] of [
  ['a failing', '/nonexistent/model.safetensors'],
  ['a loading', fixtures.sd1()],
]) {
  test(`terminating a Worker during ${name} createContext leaves the process running`, () => {
    const out = runChild(`
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(\`
        const dn = require(process.env.DENORO_ADDON);
        const { parentPort } = require('node:worker_threads');
        const gate = new Int32Array(new SharedArrayBuffer(4));
        let first = true;
        dn.createContext({ model: ${JSON.stringify(model)}, weightType: dn.Type.Q8_0, numThreads: 2 }, () => {
          if (!first) return;
          first = false;
          parentPort.postMessage('working');
          Atomics.wait(gate, 0, 0, 10000);  // keeps this thread busy until it is terminated
        }).catch(() => {});
      \`, { eval: true });
      worker.on('message', () => worker.terminate());
      worker.on('exit', () => setTimeout(() => console.log('main thread alive'), 500));
    `);
    assert.match(out, /main thread alive/);
  });
}

test('process.exit during a generation with log and progress functions ends the process', () => {
  const out = runChild(`
    const dn = require(process.env.DENORO_ADDON);
    (async () => {
      const ctx = await dn.createContext({ model: ${JSON.stringify(fixtures.sd1())}, weightType: dn.Type.Q8_0,
        numThreads: 2 }, () => {}, () => { console.log('exiting'); process.exit(0); });
      ctx.txt2img({ prompt: 'a', width: 64, height: 64, sampleSteps: 8, cfgScale: 1 });
    })();
  `, 60000);
  assert.match(out, /exiting/);
});
