// node examples/quickstart.cjs MODEL [OUT.ppm] [SIZE] [STEPS] [THREADS]
const fs = require('node:fs');
const dn = require('denoro');

async function main([model, out = 'out.ppm', size = '512', steps = '20',
  threads = dn.getNumPhysicalCores()]) {
  const ctx = await dn.createContext(
    { model, weightType: dn.Type.Q8_0, numThreads: Number(threads) },
    (level, text) => { if (level !== 'debug') console.log(`[${level}] ${text}`); },
    (step, total, seconds) => { if (step > 0) console.log(`step ${step}/${total} (${seconds.toFixed(2)}s)`); },
  );
  try {
    const [image] = await ctx.txt2img({ prompt: 'a lighthouse at dusk, oil painting', width: Number(size),
      height: Number(size), sampleSteps: Number(steps), sampleMethod: dn.SampleMethod.EulerA, seed: 42 });
    // image: { width, height, channel: 3, data: Buffer of RGB bytes }; written here as a PPM picture
    fs.writeFileSync(out, Buffer.concat([Buffer.from(`P6\n${image.width} ${image.height}\n255\n`), image.data]));
    console.log(`wrote ${out} (${image.width}x${image.height})`);
  } finally {
    await ctx.dispose();
  }
}

main(process.argv.slice(2)).catch((err) => { console.error(err.message); process.exit(1); });
