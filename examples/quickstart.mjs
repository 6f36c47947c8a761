// node examples/quickstart.mjs MODEL [OUT.ppm] [SIZE] [STEPS] [THREADS]
import fs from 'node:fs';
import dn from 'denoro';

const [model, out = 'out.ppm', size = '512', steps = '20',
  threads = dn.getNumPhysicalCores()] = process.argv.slice(2);
const ctx = await dn.createContext({ model, weightType: dn.Type.Q8_0, numThreads: Number(threads) });
try {
  const [image] = await ctx.txt2img({ prompt: 'a lighthouse at dusk, oil painting', width: Number(size),
    height: Number(size), sampleSteps: Number(steps), seed: 42 });
  fs.writeFileSync(out, Buffer.concat([Buffer.from(`P6\n${image.width} ${image.height}\n255\n`), image.data]));
  console.log(`wrote ${out} (${image.width}x${image.height})`);
} finally {
  await ctx.dispose();
}
