'use strict';
// The `taesd` option: the tiny autoencoder decodes (and encodes) in place of
// the VAE; files it cannot load and decode-only contexts are refused.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const dn = require('../../addon');
const fixtures = require('./fixtures');

const small = { width: 64, height: 64, sampleSteps: 1, cfgScale: 1 };

async function withContext(options, body) {
  const lines = [];
  const ctx = await dn.createContext({ model: fixtures.sd1(), weightType: dn.Type.Q8_0, numThreads: 4, ...options },
    (level, text) => lines.push([level, text]));
  try {
    await body(ctx, lines);
  } finally {
    await ctx.dispose();
  }
}

const has = (lines, level, re) => lines.some(([l, text]) => l === level && re.test(text));

test('txt2img and img2img run through the tiny autoencoder, never the VAE', async () => {
  await withContext({ taesd: fixtures.taesd() }, async (ctx, lines) => {
    assert.ok(has(lines, 'info', /taesd model loaded/), JSON.stringify(lines.filter(([l]) => l !== 'debug')));
    const [image] = await ctx.txt2img({ prompt: 'a red house', ...small, seed: 3 });
    assert.equal(image.width, 64);
    assert.equal(image.data.length, 64 * 64 * 3);
    assert.ok(new Set(image.data).size > 16, 'a flat image');
    const [again] = await ctx.img2img({ initImage: image, prompt: 'a red house', sampleSteps: 2, strength: 0.5,
      cfgScale: 1, seed: 3 });
    assert.equal(again.height, 64);
    assert.ok(has(lines, 'debug', /taesd compute buffer size/));
    assert.ok(has(lines, 'debug', /computing vae \[mode: ENCODE\]/));
    assert.ok(!has(lines, 'debug', /^\S+ +- vae (compute|params)/));
  });
});

test('a decode-only tiny autoencoder refuses img2img with a clear message', async () => {
  await withContext({ taesd: fixtures.taesd(), vaeDecodeOnly: true }, async (ctx) => {
    await assert.rejects(ctx.img2img({ initImage: fixtures.rgb(64, 64), prompt: 'x', sampleSteps: 1, cfgScale: 1 }),
      /decode-only/);
    const [image] = await ctx.txt2img({ prompt: 'x', ...small });
    assert.equal(image.data.length, 64 * 64 * 3);
  });
});

test('a TAESD file that cannot be read fails the creation and logs why', async () => {
  const got = [];
  await assert.rejects(dn.createContext({ model: fixtures.sd1(), taesd: '/nonexistent/taesd.safetensors',
    weightType: dn.Type.Q8_0, numThreads: 4 }, (l, t) => got.push([l, t])),
  /Context creation failed: taesd model file '\/nonexistent\/taesd\.safetensors' does not exist/);
  // Refused before the model set is read. Log lines travel on their own queue: the line may
  // arrive just after the rejection.
  for (let i = 0; i < 100 && !got.some(([level]) => level === 'error'); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(has(got, 'error', /taesd model file '\/nonexistent\/taesd\.safetensors' does not exist/),
    JSON.stringify(got.filter(([l]) => l === 'error')));
});
