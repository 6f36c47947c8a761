'use strict';
// Random-weight model files of the real layouts, written once per machine by
// the build's write_random_model into a temporary folder and reused.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DENORO_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const dir = path.join(os.tmpdir(), 'denoro-js-fixtures');

function modelFile(kind, name, type) {
  const file = path.join(dir, name);
  if (!fs.existsSync(file)) {
    fs.mkdirSync(dir, { recursive: true });
    const tmp = `${file}.${process.pid}.tmp${path.extname(file)}`;
    execFileSync(path.join(buildDir, 'examples', 'write_random_model'), [kind, tmp, '--type', type], { stdio: 'ignore' });
    fs.renameSync(tmp, file);
  }
  return file;
}

module.exports = {
  sd1: () => modelFile('sd1', 'sd1_q8_0.gguf', 'q8_0'),
  esrgan: () => modelFile('esrgan', 'esrgan_f16.safetensors', 'f16'),
  taesd: () => modelFile('taesd', 'taesd_f16.safetensors', 'f16'),
  controlNetSd1: () => modelFile('controlnet-sd1', 'controlnet_sd1_f16.safetensors', 'f16'),
  rgb(width, height, fill = (i) => (i * 37) & 255) {
    const data = Buffer.alloc(width * height * 3);
    for (let i = 0; i < data.length; i++) data[i] = fill(i);
    return { width, height, channel: 3, data };
  },
};
