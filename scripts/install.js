#!/usr/bin/env node
// npm's install step for a project that installs denoro as a dependency:
// builds the native module (build/denoro.node) unless one is already there.
// Only the module is built (Release; no tests, benchmarks or examples).
//   DENORO_BUILD_JOBS=N   parallel compile jobs (default: the CPU count)
//   DN_CUDA=1             also build ggml's CUDA backend (needs nvcc)
//   DENORO_SKIP_BUILD=1   do nothing (build later with this script)
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const target = path.join(root, 'build', 'denoro.node');

function say(text) {
  process.stdout.write(`denoro: ${text}\n`);
}

function found(cmd) {
  const r = spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
  return r.status === 0;
}

function anyExists(files) {
  return files.some((f) => fs.existsSync(f));
}

// What the build needs, with the Debian package that brings it.
function missingRequirements() {
  const missing = [];
  const nodeInclude = path.join(path.dirname(process.execPath), '..', 'include', 'node');
  const checks = [
    ['cmake (3.18 or later)', 'cmake', () => found('cmake')],
    ['a C and C++ compiler', 'g++', () => (found('g++') || found('c++')) && (found('gcc') || found('cc'))],
    ['ninja or make', 'ninja-build', () => found('ninja') || found('make')],
    ['pkg-config', 'pkg-config', () => found('pkg-config')],
    ['libzip', 'libzip-dev', () => spawnSync('pkg-config', ['--exists', 'libzip']).status === 0],
    ['the stb headers', 'libstb-dev', () => anyExists(['/usr/include/stb/stb_image.h', '/usr/local/include/stb/stb_image.h'])],
    ['nlohmann-json', 'nlohmann-json3-dev',
      () => anyExists(['/usr/include/nlohmann/json.hpp', '/usr/local/include/nlohmann/json.hpp'])],
    ['the darts header', 'darts', () => anyExists(['/usr/include/darts.h', '/usr/local/include/darts.h'])],
    ["Node.js's own headers (node_api.h)", 'nodejs (from NodeSource) or libnode-dev',
      () => anyExists([path.join(nodeInclude, 'node_api.h'), '/usr/include/node/node_api.h',
        '/usr/local/include/node/node_api.h'])],
  ];
  for (const [what, pkg, ok] of checks) {
    if (!ok()) missing.push({ what, pkg });
  }
  return missing;
}

function run(cmd, args) {
  say(`${cmd} ${args.join(' ')}`);
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (r.error) throw new Error(`${cmd} could not be started: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`${cmd} failed (exit status ${r.status})`);
}

function main() {
  if (process.env.DENORO_SKIP_BUILD === '1') {
    say('DENORO_SKIP_BUILD=1: the native module is not built now (node scripts/install.js builds it)');
    return 0;
  }
  if (fs.existsSync(target)) {
    say(`native module present: ${target}`);
    return 0;
  }
  const missing = missingRequirements();
  if (missing.length > 0) {
    process.stderr.write(
      'denoro: the native module must be built on this machine, and the build needs:\n' +
      missing.map((m) => `  - ${m.what} (Debian: ${m.pkg})\n`).join('') +
      'On Debian 12 or Ubuntu: apt-get install cmake g++ ninja-build pkg-config libzip-dev libstb-dev ' +
      'nlohmann-json3-dev darts\nthen run npm install again (or: node node_modules/denoro/scripts/install.js).\n');
    return 1;
  }
  const jobs = String(Math.max(1, Number(process.env.DENORO_BUILD_JOBS) || os.cpus().length));
  const work = path.join(root, 'build-install');
  const args = ['-S', '.', '-B', work, '-DCMAKE_BUILD_TYPE=Release', '-DDN_BUILD_TESTS=OFF', '-DDN_BUILD_BENCH=OFF',
    '-DDN_BUILD_EXAMPLES=OFF'];
  if (found('ninja')) args.push('-G', 'Ninja');
  if (process.env.DN_CUDA === '1') {
    args.push('-DDN_CUDA=ON');
    const nvcc = spawnSync('sh', ['-c', 'command -v nvcc'], { encoding: 'utf8' });
    if (nvcc.status === 0) args.push(`-DCMAKE_CUDA_COMPILER=${nvcc.stdout.trim()}`);
  }
  say(`building the native module with ${jobs} jobs (a few minutes; DENORO_BUILD_JOBS sets the count)`);
  run('cmake', args);
  run('cmake', ['--build', work, '--target', 'denoro_addon', '-j', jobs]);
  // Keep the module, not the build tree.
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(path.join(work, 'denoro.node'), target);
  fs.rmSync(work, { recursive: true, force: true });
  say(`built ${target}`);
  return 0;
}

try {
  process.exitCode = main();
} catch (err) {
  process.stderr.write(`denoro: building the native module failed: ${err.message}\n`);
  process.exitCode = 1;
}
