'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const dn = require('../../addon');
const fixtures = require('./fixtures');

test('createUpscaler with no file rejects with "Context creation failed"', async () => {
  await assert.rejects(dn.createUpscaler(), { message: /^Context creation failed: .*'undefined' does not exist/ });
  await assert.rejects(dn.createUpscaler('/nonexistent.safetensors', 2),
    { message: /^Context creation failed: .*'\/nonexistent\.safetensors' does not exist/ });
});

test('upscale enlarges four times; bad images are refused; dispose semantics', async () => {
  const lines = [];
  const steps = [];
  const up = await dn.createUpscaler(fixtures.esrgan(), 4, undefined, (l, t) => lines.push([l, t]),
    (step, total) => steps.push([step, total]));
  assert.ok(Object.isFrozen(up));
  assert.deepEqual(Object.getOwnPropertyNames(up), ['dispose', 'upscale']);

  const out = await up.upscale(fixtures.rgb(128, 96));
  assert.ok(Object.isFrozen(out));
  assert.equal(out.width, 512);
  assert.equal(out.height, 384);
  assert.equal(out.channel, 3);
  assert.equal(out.data.length, 512 * 384 * 3);
  assert.ok(lines.some(([, t]) => /upscaling from \(128 x 96\) to \(512 x 384\)/.test(t)), JSON.stringify(lines));
  // Each tile once, in order: 1/N ... N/N.
  assert.ok(steps.length > 0);
  assert.deepEqual(steps, steps.map((_, i) => [i + 1, steps.length]));

  const bad = [
    { width: 129, height: 96, channel: 3, data: Buffer.alloc(129 * 96 * 3) },
    { width: 128, height: 96, channel: 4, data: Buffer.alloc(128 * 96 * 4) },
    { width: 128, height: 96, channel: 3, data: Buffer.alloc(5) },
    { width: -2, height: 96, channel: 3, data: Buffer.alloc(0) },
  ];
  for (const image of bad) {
    assert.throws(() => up.upscale(image), { message: /^Invalid size/ }, JSON.stringify(image.width));
  }
  assert.throws(() => up.upscale(), TypeError);
  // Images smaller than one tile work too (the Buffer keeps exactly 4x each side).
  const tiny = await up.upscale(fixtures.rgb(64, 48));
  assert.equal(tiny.width, 256);
  assert.equal(tiny.height, 192);
  assert.equal(tiny.data.length, 147456);

  const queued = up.upscale(fixtures.rgb(128, 128));
  const disposed = up.dispose();
  assert.throws(() => up.upscale(fixtures.rgb(128, 128)), { message: 'Context disposed' });
  assert.throws(() => up.dispose(), { message: 'Context disposed' });
  assert.equal((await queued).width, 512);
  assert.equal(await disposed, undefined);
});

test('two upscalers run side by side, each with its own log lines', async () => {
  const logs = [[], []];
  const ups = await Promise.all([0, 1].map((i) => dn.createUpscaler(fixtures.esrgan(), 2, 0, (l, t) => logs[i].push(t))));
  const sizes = [[128, 128], [256, 128]];
  const results = await Promise.all(ups.map((u, i) => u.upscale(fixtures.rgb(...sizes[i]))));
  assert.equal(results[0].width, 512);
  assert.equal(results[1].width, 1024);
  assert.ok(logs[0].some((t) => t.includes('(128 x 128)')) && !logs[0].some((t) => t.includes('(256 x 128)')));
  assert.ok(logs[1].some((t) => t.includes('(256 x 128)')) && !logs[1].some((t) => t.includes('(128 x 128)')));
  await Promise.all(ups.map((u) => u.dispose()));
});
