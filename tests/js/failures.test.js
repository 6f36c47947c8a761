'use strict';
// What a failed createContext or createUpscaler tells: the fixed text, then the
// library's reason, and few ERROR lines for a damaged file.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const dn = require('../../addon');
const fixtures = require('./fixtures');

let dir;

// A safetensors file whose header lists `tensors` ({ name: [dtype, shape, bytes] })
// with `dataBytes` bytes of data after it (fewer than listed: a truncated file).
function safetensors(file, tensors, dataBytes) {
  const header = {};
  let offset = 0;
  for (const [name, [dtype, shape, bytes]] of Object.entries(tensors)) {
    header[name] = { dtype, shape, data_offsets: [offset, offset + bytes] };
    offset += bytes;
  }
  const json = Buffer.from(JSON.stringify(header));
  const size = Buffer.alloc(8);
  size.writeBigUInt64LE(BigInt(json.length));
  fs.writeFileSync(file, Buffer.concat([size, json, Buffer.alloc(dataBytes === undefined ? offset : dataBytes)]));
  return file;
}

function head(from, to, bytes) {
  const buf = Buffer.alloc(bytes);
  const fd = fs.openSync(from, 'r');
  fs.readSync(fd, buf, 0, bytes, 0);
  fs.closeSync(fd);
  fs.writeFileSync(to, buf);
  return to;
}

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'denoro-failures-'));
  fs.mkdirSync(path.join(dir, 'folder'));
  fs.writeFileSync(path.join(dir, 'notes.safetensors'), 'these are notes, not a model\n');
  // The first 4 MiB of an SD 1.x GGUF: its header and a few tensors' data.
  head(fixtures.sd1(), path.join(dir, 'truncated.gguf'), 4 << 20);
  // A checkpoint cut off after 100 bytes of its data.
  safetensors(path.join(dir, 'truncated.safetensors'), {
    'first_stage_model.decoder.conv_in.bias': ['F16', [512], 1024],
    'first_stage_model.decoder.conv_in.weight': ['F16', [512, 4, 3, 3], 36864],
  }, 100);
  // An SD 1.x checkpoint that lost every tensor but the token embedding.
  safetensors(path.join(dir, 'damaged.safetensors'), {
    'cond_stage_model.transformer.text_model.embeddings.token_embedding.weight': ['F8_E4M3', [49408, 768], 49408 * 768],
  });
  head(fixtures.esrgan(), path.join(dir, 'truncated-esrgan.safetensors'), 4 << 20);
});

after(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function failure(create) {
  const errors = [];
  const err = await create((level, text) => { if (level === 'error') errors.push(text); }).then(
    () => assert.fail('creation succeeded'), (e) => e);
  assert.ok(err instanceof Error);
  assert.match(err.message, /^Context creation failed: /);
  // Log lines travel on their own queue: the last one may arrive just after the rejection.
  for (let i = 0; i < 100 && errors.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
  return { message: err.message, errors };
}

test('createContext failures say why', async () => {
  const file = (name) => path.join(dir, name);
  const table = [
    ['missing file', file('absent.safetensors'), /'.*absent\.safetensors' does not exist/],
    ['folder', file('folder'), /is a folder but not a diffusers model folder/],
    ['text file', file('notes.safetensors'), /unknown format .*notes\.safetensors/],
    ['truncated GGUF', file('truncated.gguf'),
      /tensor 'model\.[\w.]+' lies outside the data of '.*truncated\.gguf' .*truncated or damaged/],
    ['truncated safetensors', file('truncated.safetensors'),
      /tensor 'first_stage_model\.decoder\.conv_in\.\w+' lies outside the data of '.*truncated\.safetensors'.*truncated/],
    ['damaged checkpoint', file('damaged.safetensors'),
      /tensor '[\w.]+' not in model file '.*damaged\.safetensors' \(\d+ of the \d+ tensors needed are missing/],
    ['model of no known family', fixtures.esrgan(), /get dn version from file failed: '.*esrgan_f16\.safetensors'/],
  ];
  for (const [what, model, reason] of table) {
    const { message, errors } = await failure(
      (log) => dn.createContext({ model, weightType: dn.Type.Q8_0, vaeDecodeOnly: true, numThreads: 2 }, log));
    assert.match(message, reason, what);
    assert.ok(errors.length >= 1 && errors.length <= 3, `${what}: ${JSON.stringify(errors)}`);
  }
});

test('createUpscaler failures say why', async () => {
  const table = [
    ['missing file', path.join(dir, 'absent.pth'), /'.*absent\.pth' does not exist/],
    ['folder', path.join(dir, 'folder'), /is a folder but not a diffusers model folder/],
    ['text file', path.join(dir, 'notes.safetensors'), /unknown format/],
    ['truncated', path.join(dir, 'truncated-esrgan.safetensors'),
      /tensor '[\w.]+' lies outside the data of '.*truncated-esrgan\.safetensors'/],
    ['an image model', fixtures.sd1(), /the file has no conv_first\.weight .*: not an ESRGAN 4x model/],
  ];
  for (const [what, model, reason] of table) {
    const { message, errors } = await failure((log) => dn.createUpscaler(model, 2, undefined, log));
    assert.match(message, reason, what);
    assert.ok(errors.length >= 1 && errors.length <= 3, `${what}: ${JSON.stringify(errors)}`);
  }
});
