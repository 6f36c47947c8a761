'use strict';
// What a failed createContext or createUpscaler tells: the fixed text, then the
// library's reason, and few ERROR lines for a damaged file.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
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
    ['folder', path.join(dir, 'folder'), /'.*folder' is a folder, not a model file/],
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

// Settles `promise`, or, when it has not settled after a while, feeds the
// FIFO's writer end (opened and closed at once, so that a reader blocked on it
// sees an empty file) until it does: a call that waits on a FIFO fails the
// test instead of hanging it.
async function withoutWaitingOn(fifo, promise) {
  let waited = false;
  let settled = false;
  const result = promise.finally(() => { settled = true; });
  await Promise.race([result.catch(() => {}), new Promise((r) => setTimeout(r, 10000).unref())]);
  while (!settled) {
    waited = true;
    try { fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK)); } catch { /* no reader yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { waited, result };
}

test('every model path refuses what is no model file', async (t) => {
  const kindsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'denoro-paths-'));
  const fifo = path.join(kindsDir, 'model.fifo');
  try {
    execFileSync('mkfifo', [fifo]);
  } catch {
    t.skip('mkfifo is not available');
    fs.rmSync(kindsDir, { recursive: true, force: true });
    return;
  }
  const socketPath = path.join(kindsDir, 'model.sock');
  const server = net.createServer();
  await new Promise((resolve) => server.listen(socketPath, resolve));
  const dangling = path.join(kindsDir, 'dangling.safetensors');
  fs.symlinkSync(path.join(kindsDir, 'gone.safetensors'), dangling);
  const folder = path.join(kindsDir, 'folder');
  fs.mkdirSync(folder);
  const q = (p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const kinds = [
    ['regular file', path.join(dir, 'notes.safetensors'), null],
    ['FIFO', fifo, `'${q(fifo)}' is not a regular file but a FIFO`],
    ['device', '/dev/zero', "'/dev/zero' is not a regular file but a character device"],
    ['socket', socketPath, `'${q(socketPath)}' is not a regular file but a socket`],
    ['folder', folder, `'${q(folder)}' is a folder, not a model file`],
    ['dangling link', dangling, `'${q(dangling)}' is a link to a file that does not exist`],
    ['missing', path.join(kindsDir, 'absent.safetensors'), `'${q(path.join(kindsDir, 'absent.safetensors'))}' does not exist`],
  ];
  const context = (option) => (file, log) =>
    dn.createContext({ [option]: file, weightType: dn.Type.Q8_0, vaeDecodeOnly: true, numThreads: 2 }, log);
  // [slot, create, what a regular file of no known format gives, what a folder gives]
  const slots = [
    ['model', context('model'), /unknown format/, /is a folder but not a diffusers model folder/],
    ...['diffusionModel', 'clipL', 'clipG', 't5xxl', 'vae'].map((o) => [o, context(o), /unknown format/]),
    // Add-on files are checked before the (here absent) model set is read.
    ...['taesd', 'controlNet', 'stackedIdEmbedDir'].map((o) => [o, context(o), /get dn version from file failed/]),
    ['upscaler', (file, log) => dn.createUpscaler(file, 2, undefined, log), /unknown format/],
  ];
  try {
    for (const [slot, create, regular, folderReason] of slots) {
      for (const [what, file, reason] of kinds) {
        const expected = what === 'regular file' ? regular
          : what === 'folder' && folderReason ? folderReason : new RegExp(reason);
        const { waited, result } = await withoutWaitingOn(fifo, failure((log) => create(file, log)));
        assert.equal(waited, false, `${slot} given a ${what} waited on the FIFO`);
        const { message } = await result;
        assert.match(message, expected, `${slot} given a ${what}`);
      }
    }
  } finally {
    server.close();
    fs.rmSync(kindsDir, { recursive: true, force: true });
  }
});
