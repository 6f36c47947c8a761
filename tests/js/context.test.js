'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const dn = require('../../addon');
const fixtures = require('./fixtures');

const small = { width: 64, height: 64, sampleSteps: 2, cfgScale: 1 };
let ctx;
const lines = [];
const progress = [];

before(async () => {
  ctx = await dn.createContext({ model: fixtures.sd1(), weightType: dn.Type.Q8_0, numThreads: 4 },
    (level, text) => lines.push([level, text]), (step, steps, seconds) => progress.push([step, steps, seconds]));
});

after(async () => {
  if (ctx) await ctx.dispose().catch(() => {});
});

function assertFrozenImage(image, width, height) {
  assert.ok(Object.isFrozen(image));
  assert.deepEqual(Object.keys(image), []);
  assert.equal(image.width, width);
  assert.equal(image.height, height);
  assert.equal(image.channel, 3);
  assert.ok(Buffer.isBuffer(image.data));
  assert.equal(image.data.length, width * height * 3);
}

test('a model path that names no file rejects with "Context creation failed" and logs why', async () => {
  const got = [];
  await assert.rejects(dn.createContext({ model: '/nonexistent/model.safetensors' }, (l, t) => got.push([l, t])),
    { message: /^Context creation failed: .*'\/nonexistent\/model\.safetensors' does not exist/ });
  assert.ok(got.some(([level]) => level === 'error'), JSON.stringify(got));
  for (const [level, text] of got) {
    assert.ok(['debug', 'info', 'warn', 'error'].includes(level));
    assert.ok(!text.endsWith('\n'));
    assert.match(text, /^[\w.]+:\d+ +- /);
  }
});

test('the context object is frozen with its four functions', () => {
  assert.ok(Object.isFrozen(ctx));
  assert.deepEqual(Object.keys(ctx), []);
  assert.deepEqual(Object.getOwnPropertyNames(ctx), ['dispose', 'txt2img', 'img2img', 'img2vid']);
  assert.ok(lines.some(([, text]) => /Version: SD 1\.x/.test(text)));
});

test('txt2img resolves with frozen images; the seed decides the pixels', async () => {
  progress.length = 0;
  const a = await ctx.txt2img({ prompt: 'a red house', ...small, seed: 7, batchCount: 2 });
  assert.equal(a.length, 2);
  a.forEach((image) => assertFrozenImage(image, 64, 64));
  assert.notDeepEqual(a[0].data, a[1].data);  // seed + index per image
  assert.ok(progress.length >= 2 && progress.every(([, steps]) => steps === 2), JSON.stringify(progress));
  const again = await ctx.txt2img({ prompt: 'a red house', ...small, seed: 7 });
  assert.deepEqual(again[0].data, a[0].data);
  const other = await ctx.txt2img({ prompt: 'a red house', ...small, seed: 8 });
  assert.notDeepEqual(other[0].data, a[0].data);
  // A result's buffer is a copy: writing into it changes no other result.
  a[0].data[0] ^= 0xff;
  assert.notEqual(a[0].data[0], again[0].data[0]);
});

test('a left-out cfgScale or guidance takes the model family\'s value (7 and 0 on SD 1.x)', async () => {
  const opts = { prompt: 'a red house', width: 64, height: 64, sampleSteps: 2, seed: 3 };
  const [leftOut] = await ctx.txt2img(opts);
  const [given] = await ctx.txt2img({ ...opts, cfgScale: 7, guidance: 0 });
  assert.deepEqual(leftOut.data, given.data);
  const [one] = await ctx.txt2img({ ...opts, cfgScale: 1 });
  assert.notDeepEqual(one.data, leftOut.data);
});

test('img2img takes its size from the init image', async () => {
  const out = await ctx.img2img({ initImage: fixtures.rgb(64, 128), prompt: 'x', sampleSteps: 2, strength: 0.5,
    cfgScale: 1 });
  assert.equal(out.length, 1);
  assertFrozenImage(out[0], 64, 128);
  // Sizes the network cannot take reject with the library's reason.
  await assert.rejects(ctx.img2img({ initImage: fixtures.rgb(64, 48), prompt: 'x', sampleSteps: 2 }),
    /multiples of 64/);
});

test('img2vid on an image model rejects with a clear message', async () => {
  await assert.rejects(ctx.img2vid({ initImage: fixtures.rgb(64, 64), ...small, videoFrames: 2 }),
    (err) => err instanceof Error && err.message.length > 0 && !/Generation failed$/.test(err.message));
});

test('bad generation arguments throw at once, before any work', () => {
  const img = fixtures.rgb(64, 64);
  const table = [
    ['txt2img', { sampleMethod: 10 }, /^Invalid sampleMethod$/],
    ['txt2img', { sampleMethod: -1 }, /^Invalid sampleMethod$/],
    ['txt2img', { width: 65 }, /^Invalid width/],
    ['txt2img', { width: 0 }, /^Invalid width/],
    ['txt2img', { height: -64 }, /^Invalid height/],
    ['txt2img', { width: 1 << 20 }, /^Invalid width/],
    ['txt2img', { sampleSteps: 0 }, /^Invalid sampleSteps/],
    ['txt2img', { sampleSteps: -5 }, /^Invalid sampleSteps/],
    ['txt2img', { batchCount: 0 }, /^Invalid batchCount/],
    ['txt2img', { width: 8192, height: 8192, batchCount: 20 }, /^Invalid size/],
    ['txt2img', { cfgScale: NaN }, /^Invalid cfgScale/],
    ['txt2img', { guidance: Infinity }, /^Invalid guidance/],
    ['txt2img', { controlCond: { width: 64, height: 64, channel: 3, data: Buffer.alloc(10) } }, /^Invalid size$/],
    ['txt2img', { controlCond: fixtures.rgb(32, 32) }, /^Invalid size$/],
    ['img2img', {}, /initImage/],
    ['img2img', { initImage: { width: 2, height: 2, channel: 3, data: Buffer.alloc(11) } }, /^Invalid size$/],
    ['img2img', { initImage: { width: 0, height: 2, channel: 3, data: Buffer.alloc(0) } }, /^Invalid size$/],
    ['img2img', { initImage: { ...img, channel: 4, data: Buffer.alloc(64 * 64 * 4) } }, /^Invalid size$/],
    ['img2img', { initImage: img, width: 128 }, /^Invalid size$/],
    ['img2img', { initImage: img, strength: 0 }, /^Invalid strength/],
    ['img2img', { initImage: img, strength: 1.5 }, /^Invalid strength/],
    ['img2img', { initImage: { width: 2, height: 2, channel: 3, data: Buffer.alloc(11) }, sampleMethod: 99 },
      /^Invalid size$/],
    ['img2vid', {}, /initImage/],
    ['img2vid', { initImage: img, videoFrames: 0 }, /^Invalid videoFrames/],
    ['img2vid', { initImage: img, sampleMethod: 12 }, /^Invalid sampleMethod$/],
    ['img2vid', { initImage: { width: 64, height: 64, channel: 3, data: 'not a buffer' } }, /Buffer/],
  ];
  for (const [method, options, message] of table) {
    assert.throws(() => ctx[method](options), { message }, `${method}(${JSON.stringify(options)})`);
  }
  assert.throws(() => ctx.txt2img(), TypeError);
  assert.throws(() => ctx.txt2img(null), TypeError);
  assert.throws(() => ctx.txt2img({ controlCond: null }), TypeError);
  assert.throws(() => ctx.txt2img({ get prompt() { throw new Error('from getter'); } }), { message: 'from getter' });
});

test('work items run one at a time in call order; dispose waits its turn', async () => {
  const order = [];
  const ctx2 = await dn.createContext({ model: fixtures.sd1(), weightType: dn.Type.Q8_0, numThreads: 4 });
  const first = ctx2.txt2img({ prompt: 'one', ...small, seed: 1 }).then((r) => { order.push('first'); return r; });
  const second = ctx2.txt2img({ prompt: 'two', ...small, seed: 2 }).then((r) => { order.push('second'); return r; });
  const disposed = ctx2.dispose().then((v) => { order.push('dispose'); return v; });
  assert.throws(() => ctx2.txt2img({ prompt: 'late' }), { message: 'Context disposed' });
  assert.throws(() => ctx2.dispose(), { message: 'Context disposed' });
  assert.throws(() => ctx2.img2vid({}), { message: 'Context disposed' });
  const [a, b, d] = await Promise.all([first, second, disposed]);
  assert.deepEqual(order, ['first', 'second', 'dispose']);
  assert.equal(a.length, 1);
  assert.equal(b.length, 1);
  assert.equal(d, undefined);
});
