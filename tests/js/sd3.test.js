'use strict';
// An SD3 2B model set in separate files (MMDiT, CLIP-L, CLIP-G, T5-XXL, VAE):
// the random-weight files the C++ pipeline suite writes into its fixture
// folder. Skipped, with the reason, when they are not there.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const dn = require('../../addon');

const dir = process.env.DN_TEST_FIXTURE_DIR || path.join(os.tmpdir(), 'denoro-pipeline-fixtures-v1');
const files = {
  diffusionModel: path.join(dir, 'sd3-2b-mmdit-q4_0.gguf'),
  clipL: path.join(dir, 'sd3-clip-l-q8_0.gguf'),
  clipG: path.join(dir, 'sd3-clip-g-q4_0.gguf'),
  t5xxl: path.join(dir, 't5xxl-q4_0.gguf'),
  vae: path.join(dir, 'sd3-vae-16ch.safetensors'),
};
const missing = Object.values(files).filter((f) => !fs.existsSync(f));
const skip = missing.length > 0 &&
  `the SD3 fixture files are written by the C++ suite (test_pipeline --gtest_filter=Sd3*); missing: ${missing.join(', ')}`;

test('createContext with t5xxl and split files, and txt2img on an SD3 2B set', { skip }, async () => {
  const lines = [];
  const ctx = await dn.createContext({ ...files, weightType: dn.Type.Q4_0, numThreads: 4 },
    (level, text) => lines.push([level, text]));
  try {
    assert.ok(lines.some(([, t]) => /Version: SD3 2B/.test(t)));
    assert.ok(lines.some(([l, t]) => l === 'info' && /running in FLOW mode/.test(t)));
    assert.ok(lines.some(([, t]) => t.includes(`loading t5xxl from '${files.t5xxl}'`)));
    // Any multiple of 8: 72 x 40 is a 9 x 5 latent.
    const [image] = await ctx.txt2img({ prompt: 'a red fox', width: 72, height: 40, sampleSteps: 2, cfgScale: 1,
      sampleMethod: dn.SampleMethod.Euler, seed: 3 });
    assert.equal(image.width, 72);
    assert.equal(image.height, 40);
    assert.equal(image.data.length, 72 * 40 * 3);
    assert.throws(() => ctx.txt2img({ prompt: 'a red fox', width: 68, height: 64, sampleSteps: 1 }), /multiple of 8/);
  } finally {
    await ctx.dispose();
  }
});
