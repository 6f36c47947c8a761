'use strict';
// A ControlNet from JavaScript: createContext({ controlNet }) and txt2img / img2img with
// controlCond and controlStrength, on random-weight SD 1.x files.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const dn = require('../../addon');
const fixtures = require('./fixtures');

const small = { prompt: 'a house', width: 64, height: 64, sampleSteps: 2, cfgScale: 1, seed: 3 };
let ctx;
const lines = [];

// White edges on black, as an edge detector gives them: a square outline and a diagonal.
function edges(width, height) {
  return fixtures.rgb(width, height, (i) => {
    const p = Math.floor(i / 3);
    const x = p % width;
    const y = Math.floor(p / width);
    const square = ((x === 16 || x === 47) && y >= 16 && y <= 47) || ((y === 16 || y === 47) && x >= 16 && x <= 47);
    return square || x === y ? 255 : 0;
  });
}

before(async () => {
  ctx = await dn.createContext({ model: fixtures.sd1(), controlNet: fixtures.controlNetSd1(), keepControlNetOnCpu: true,
    weightType: dn.Type.Q8_0, numThreads: 4 }, (level, text) => lines.push([level, text]));
});

after(async () => {
  if (ctx) await ctx.dispose().catch(() => {});
});

test('the ControlNet file is loaded with the model', () => {
  assert.ok(lines.some(([level, text]) => level === 'info' && /loading control net from '.*controlnet_sd1/.test(text)));
  assert.ok(lines.some(([level, text]) => level === 'info' && /control net model loaded/.test(text)));
});

test('controlCond steers txt2img; strength 0 gives the bytes of the request without it', async () => {
  const [plain] = await ctx.txt2img(small);
  const [zero] = await ctx.txt2img({ ...small, controlCond: edges(64, 64), controlStrength: 0 });
  assert.deepEqual(zero.data, plain.data);
  const [steered] = await ctx.txt2img({ ...small, controlCond: edges(64, 64), controlStrength: 1 });
  assert.equal(steered.width, 64);
  assert.notDeepEqual(steered.data, plain.data);
  const [again] = await ctx.txt2img({ ...small, controlCond: edges(64, 64), controlStrength: 1 });
  assert.deepEqual(again.data, steered.data);
});

test('img2img takes a control image too, at any size the request has', async () => {
  const { width, height, ...rest } = small;  // img2img takes its size from the init image
  const request = { ...rest, initImage: fixtures.rgb(128, 64), strength: 0.75 };
  const [plain] = await ctx.img2img(request);
  const [steered] = await ctx.img2img({ ...request, controlCond: edges(128, 64), controlStrength: 1 });
  assert.equal(steered.width, 128);
  assert.notDeepEqual(steered.data, plain.data);
});

test('a control image of another size and a strength that is not finite throw at once', () => {
  assert.throws(() => ctx.txt2img({ ...small, controlCond: edges(128, 64), controlStrength: 1 }),
    { message: /^Invalid size$/ });
  assert.throws(() => ctx.txt2img({ ...small, controlCond: edges(64, 64), controlStrength: NaN }),
    { message: /^Invalid controlStrength/ });
  assert.throws(() => ctx.img2img({ ...small, initImage: fixtures.rgb(64, 64), controlCond: edges(64, 64),
    controlStrength: Infinity }), { message: /^Invalid controlStrength/ });
});

test('a control image for a context without a ControlNet rejects with the reason', async () => {
  const plain = await dn.createContext({ model: fixtures.sd1(), weightType: dn.Type.Q8_0, numThreads: 4 });
  try {
    await assert.rejects(plain.txt2img({ ...small, controlCond: edges(64, 64), controlStrength: 1 }),
      /the context has no ControlNet/);
  } finally {
    await plain.dispose();
  }
});

test('a ControlNet path that names no file fails context creation and logs why', async () => {
  const got = [];
  await assert.rejects(dn.createContext({ model: fixtures.sd1(), controlNet: '/nonexistent/controlnet.safetensors',
    weightType: dn.Type.Q8_0, numThreads: 4 }, (level, text) => got.push([level, text])),
  /Context creation failed: control net model file '\/nonexistent\/controlnet\.safetensors' does not exist/);
  // Refused before the model set is read. Log lines travel on their own queue: the line may
  // arrive just after the rejection.
  for (let i = 0; i < 100 && !got.some(([level]) => level === 'error'); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(got.some(([level, text]) => level === 'error' && /control net model file .* does not exist/.test(text)),
    JSON.stringify(got.filter(([level]) => level === 'error')));
});
