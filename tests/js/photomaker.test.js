'use strict';
// PhotoMaker options of createContext and txt2img reach the library: an SDXL
// model set with a PhotoMaker file and a folder of two generated photos.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const dn = require('../../addon');
const fixtures = require('./fixtures');
const { encodePng } = require('../../examples/png');

const photos = fs.mkdtempSync(path.join(os.tmpdir(), 'denoro-js-photos-'));
const request = { prompt: 'a man img, in a space suit', width: 64, height: 64, sampleSteps: 2, cfgScale: 1, seed: 3 };
let ctx;
const lines = [];

before(async () => {
  for (const [name, w, h] of [['one.png', 96, 128], ['two.png', 160, 160]]) {
    const image = fixtures.rgb(w, h, (i) => (i * 13 + w) & 255);
    fs.writeFileSync(path.join(photos, name), encodePng(image));
  }
  ctx = await dn.createContext(
    { model: fixtures.sdxl(), stackedIdEmbedDir: fixtures.photomaker(), weightType: dn.Type.Q4_0, numThreads: 4,
      vaeDecodeOnly: true },
    (level, text) => lines.push([level, text]));
});

after(async () => {
  if (ctx) await ctx.dispose().catch(() => {});
  fs.rmSync(photos, { recursive: true, force: true });
});

test('stackedIdEmbedDir loads the PhotoMaker file with the SDXL model set', () => {
  assert.ok(lines.some(([, t]) => /loading stacked ID embedding \(PHOTOMAKER\) model file/.test(t)));
  assert.ok(lines.some(([, t]) => /pmid [1-9][\d.]*MB/.test(t)), 'the ID encoder holds weights');
});

test('inputIdImagesPath, styleRatio and normalizeInput steer txt2img', async () => {
  lines.length = 0;
  const [normalized] = await ctx.txt2img({ ...request, inputIdImagesPath: photos, styleRatio: 0, normalizeInput: true });
  assert.equal(lines.filter(([, t]) => /PhotoMaker loaded image from/.test(t)).length, 2);
  assert.ok(lines.some(([, t]) => /PHOTOMAKER: start_merge_step: 0/.test(t)));
  const [raw] = await ctx.txt2img({ ...request, inputIdImagesPath: photos, styleRatio: 0, normalizeInput: false });
  assert.notDeepEqual(raw.data, normalized.data);  // the ID images were fed differently

  // Style ratio 100 keeps the prompt without its trigger word for every
  // step: the same pixels as that prompt without ID images (which only warns).
  lines.length = 0;
  const [late] = await ctx.txt2img({ ...request, inputIdImagesPath: photos, styleRatio: 100 });
  assert.ok(lines.some(([, t]) => /PHOTOMAKER: start_merge_step: 2/.test(t)));
  const [none] = await ctx.txt2img({ ...request, prompt: 'a man, in a space suit' });
  assert.ok(lines.some(([l, t]) => l === 'warn' && /NO input ID images/.test(t)));
  assert.deepEqual(late.data, none.data);
  assert.notDeepEqual(none.data, normalized.data);
});

test('PhotoMaker requests it cannot serve reject with the reason', async () => {
  await assert.rejects(ctx.txt2img({ ...request, prompt: 'a man in a space suit', inputIdImagesPath: photos }),
    /trigger word 'img' exactly once/);
  await assert.rejects(ctx.txt2img({ ...request, inputIdImagesPath: path.join(photos, 'absent') }),
    /not a readable folder/);
  await assert.rejects(ctx.txt2img({ ...request, inputIdImagesPath: photos, styleRatio: 101 }),
    /style ratio 101 must be between 0 and 100/);
});

test('PhotoMaker needs SDXL, and ID images need a PhotoMaker file', async () => {
  const got = [];
  await assert.rejects(dn.createContext({ model: fixtures.sd1(), stackedIdEmbedDir: fixtures.photomaker(),
    weightType: dn.Type.Q8_0 }, (l, t) => got.push([l, t])), /Context creation failed: PhotoMaker needs an SDXL model set/);
  assert.ok(got.some(([l, t]) => l === 'error' && /PhotoMaker needs an SDXL model set/.test(t)), JSON.stringify(got));

  const sd1 = await dn.createContext({ model: fixtures.sd1(), weightType: dn.Type.Q8_0, numThreads: 4 });
  try {
    await assert.rejects(sd1.txt2img({ ...request, inputIdImagesPath: photos }), /without a PhotoMaker file/);
  } finally {
    await sd1.dispose();
  }
});
