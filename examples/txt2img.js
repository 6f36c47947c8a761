// Generates an image from a prompt and writes it as a PNG.
//
//   node examples/txt2img.js [--model FILE] [--prompt TEXT] [--out FILE.png] [--steps N]
//                            [--width W --height H] [--seed N] [--threads N]
//
// Without --model a random-weight SD 1.x model is written once into
// $XDG_CACHE_HOME/denoro/example-models (default ~/.cache; with the write_random_model tool of the
// build folder: DENORO_BUILD_DIR, else ../build) and used: every stage of the
// library runs, but the picture is noise.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { encodePng } = require('./png');

const USAGE = `usage: node examples/txt2img.js [--model FILE] [--prompt TEXT] [--out FILE.png] [--steps N]
                               [--width W --height H] [--seed N] [--threads N]`;

function fail(message) {
  console.error(`txt2img: ${message}`);
  process.exit(1);
}

function parseArgs(argv) {
  const options = {};
  const numeric = { '--steps': 'steps', '--width': 'width', '--height': 'height', '--seed': 'seed', '--threads': 'threads' };
  const text = { '--model': 'model', '--prompt': 'prompt', '--out': 'out' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      console.log(USAGE);
      process.exit(0);
    }
    const value = argv[i + 1];
    if (!(arg in numeric) && !(arg in text)) fail(`unknown argument '${arg}'\n${USAGE}`);
    if (value === undefined) fail(`${arg} needs a value`);
    i++;
    if (arg in text) {
      options[text[arg]] = value;
    } else {
      const n = Number(value);
      if (!Number.isInteger(n)) fail(`${arg} needs a whole number, got '${value}'`);
      options[numeric[arg]] = n;
    }
  }
  return options;
}

function buildDir() {
  return process.env.DENORO_BUILD_DIR || path.join(__dirname, '..', 'build');
}

// The random SD 1.x model of the cache folder, written on first use.
function randomModel() {
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  const dir = path.join(cache, 'denoro', 'example-models');
  const file = path.join(dir, 'sd1-random-f16.safetensors');
  if (fs.existsSync(file)) return file;

  const tool = path.join(buildDir(), 'examples', 'write_random_model');
  if (!fs.existsSync(tool)) {
    fail(`no --model given and the tool that writes a random model was not found at ${tool}; ` +
         `build the project first (npm run build) or set DENORO_BUILD_DIR`);
  }
  fs.mkdirSync(dir, { recursive: true });
  const partial = `${file}.${process.pid}.partial`;
  console.log(`writing a random-weight SD 1.x model to ${file} (once; about 2 GB)`);
  const run = spawnSync(tool, ['sd1', partial, '--type', 'f16', '--seed', '42'], { stdio: 'inherit' });
  if (run.error || run.status !== 0) {
    fs.rmSync(partial, { force: true });
    fail(`write_random_model failed${run.error ? `: ${run.error.message}` : ` (exit status ${run.status})`}`);
  }
  fs.renameSync(partial, file);
  return file;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const random = args.model === undefined;
  const model = random ? randomModel() : args.model;
  if (!fs.existsSync(model)) fail(`model file not found: ${model}`);
  if (random) {
    console.log('NOTE: this model has random weights: the picture will be noise, not an image of the prompt.');
  }

  const denoro = require('../addon');
  const opts = {
    prompt: args.prompt !== undefined ? args.prompt : 'a lovely cat sitting on a windowsill, photograph',
    out: args.out !== undefined ? args.out : 'txt2img.png',
    steps: args.steps !== undefined ? args.steps : (random ? 4 : 20),
    width: args.width !== undefined ? args.width : (random ? 128 : 512),
    height: args.height !== undefined ? args.height : (random ? 128 : 512),
    seed: args.seed !== undefined ? args.seed : 42,
    threads: args.threads !== undefined ? args.threads : denoro.getNumPhysicalCores(),
  };

  // On a terminal the progress line is rewritten in place and ended before any
  // log line; elsewhere (a pipe, a file) each step gets a line of its own.
  let lineOpen = false;
  const endLine = () => {
    if (lineOpen) process.stdout.write('\n');
    lineOpen = false;
  };
  const log = (level, text) => {
    if (level === 'debug') return;
    endLine();
    console.log(`[${level}] ${text}`);
  };
  // Step 0 marks the start of sampling (no step done yet): nothing to show.
  const progress = (step, steps, seconds) => {
    if (step <= 0) return;
    const text = `step ${step}/${steps}, ${seconds.toFixed(2)}s/step`;
    if (!process.stdout.isTTY) {
      console.log(text);
      return;
    }
    process.stdout.write(`\r${text}`);
    lineOpen = true;
    if (step >= steps) endLine();
  };

  console.log(`model ${model}, ${opts.width}x${opts.height}, ${opts.steps} steps, seed ${opts.seed}, ${opts.threads} threads`);
  const started = Date.now();
  const ctx = await denoro.createContext({
    model,
    numThreads: opts.threads,
    weightType: denoro.Type.F16,
    vaeDecodeOnly: true,
  }, log, progress);
  try {
    const images = await ctx.txt2img({
      prompt: opts.prompt,
      width: opts.width,
      height: opts.height,
      sampleSteps: opts.steps,
      seed: opts.seed,
      cfgScale: 7,
      sampleMethod: denoro.SampleMethod.EulerA,
    });
    const image = images[0];
    fs.writeFileSync(opts.out, encodePng(image));
    endLine();
    console.log(`wrote ${opts.out} (${image.width}x${image.height}) in ${((Date.now() - started) / 1000).toFixed(1)}s`);
  } finally {
    await ctx.dispose();
  }
}

main().catch((err) => fail(err && err.message ? err.message : String(err)));
