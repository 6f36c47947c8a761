// A small PNG encoder: 8-bit grey, grey + alpha, RGB or RGBA pixels, rows
// top to bottom, each row stored unfiltered and the whole image deflated with
// node:zlib. Enough for writing generated images without a dependency.
'use strict';

const zlib = require('node:zlib');

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const COLOR_TYPES = { 1: 0, 2: 4, 3: 2, 4: 6 }; // channels -> PNG colour type

let crcTable = null;

function makeCrcTable() {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) {
      c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    table[n] = c >>> 0;
  }
  return table;
}

/** CRC-32 (ISO 3309, as PNG uses it) of one or more buffers, continued from `crc`. */
function crc32(buffers, crc = 0) {
  if (!crcTable) crcTable = makeCrcTable();
  let c = (crc ^ 0xffffffff) >>> 0;
  for (const buf of Array.isArray(buffers) ? buffers : [buffers]) {
    for (let i = 0; i < buf.length; i++) {
      c = crcTable[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
    }
  }
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const typeBytes = Buffer.from(type, 'ascii');
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length, 0);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32([typeBytes, data]), 0);
  return Buffer.concat([length, typeBytes, data, crc]);
}

/**
 * Encodes an image as PNG.
 * @param {{width: number, height: number, channel?: number, data: Buffer|Uint8Array}} image
 * @returns {Buffer} the PNG file's bytes
 */
function encodePng(image) {
  const { width, height } = image;
  const channels = image.channel === undefined ? 3 : image.channel;
  const data = image.data;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1 ||
      width > 0x7fffffff || height > 0x7fffffff) {
    throw new RangeError(`invalid image size ${width}x${height}`);
  }
  if (!(channels in COLOR_TYPES)) {
    throw new RangeError(`unsupported channel count ${channels} (1 to 4)`);
  }
  const rowBytes = width * channels;
  if (!data || data.length !== rowBytes * height) {
    throw new RangeError(`image data holds ${data ? data.length : 0} bytes, ${width}x${height}x${channels} needs ${rowBytes * height}`);
  }

  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = COLOR_TYPES[channels];
  header[10] = 0; // deflate
  header[11] = 0; // adaptive filtering (every row uses filter 0)
  header[12] = 0; // no interlace

  const raw = Buffer.alloc((rowBytes + 1) * height);
  for (let y = 0; y < height; y++) {
    const at = y * (rowBytes + 1);
    raw[at] = 0;
    Buffer.from(data.buffer, data.byteOffset + y * rowBytes, rowBytes).copy(raw, at + 1);
  }
  const idat = zlib.deflateSync(raw, { level: 6 });

  return Buffer.concat([SIGNATURE, chunk('IHDR', header), chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0))]);
}

module.exports = { encodePng, crc32 };
