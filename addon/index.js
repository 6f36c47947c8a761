'use strict';
// Loads the native module built by CMake (build/denoro.node by default;
// DENORO_BUILD_DIR names another build folder).
const path = require('path');
const fs = require('fs');

function findBinary() {
  const candidates = [];
  if (process.env.DENORO_BUILD_DIR) candidates.push(path.join(process.env.DENORO_BUILD_DIR, 'denoro.node'));
  candidates.push(path.join(__dirname, '..', 'build', 'denoro.node'));
  for (const file of candidates) {
    if (fs.existsSync(file)) return file;
  }
  throw new Error(`denoro: native module not found (looked at ${candidates.join(', ')}); run 'npm run build'`);
}

module.exports = require(findBinary());
