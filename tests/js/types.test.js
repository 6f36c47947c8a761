'use strict';
// The type declarations as a TypeScript user meets them: the README's forms
// (`import dn from 'denoro'`, named imports, `require`) compiled with the
// TypeScript compiler under the module settings projects use, each entry
// declared as it behaves at run time (the ES-module entry has a default
// export, the CommonJS one does not). Skipped when typescript is not installed.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let tsc = null;
try {
  tsc = require.resolve('typescript/bin/tsc');
} catch {
  tsc = null;
}

const sources = {
  // No @types/node here: the one Node type the declarations use.
  'buffer.d.ts': 'interface Buffer extends Uint8Array {}\n',
  'esm.mts': `
import dn from 'denoro';
import { createContext, Type, type Context, type Image } from 'denoro';
export async function run(model: string): Promise<Image[]> {
  const ctx: Context = await dn.createContext({ model, weightType: dn.Type.Q8_0, numThreads: dn.getNumPhysicalCores() });
  const other: Promise<Context> = createContext({ model, weightType: Type.Q8_0 });
  void other;
  // @ts-expect-error model paths are strings
  void createContext({ model: 1 });
  // @ts-expect-error the default export is the module's object itself
  void dn.default;
  return ctx.txt2img({ prompt: 'a lighthouse at dusk', sampleMethod: dn.SampleMethod.EulerA, seed: 42 });
}
`,
  'cjs.cts': `
import dn = require('denoro');
export const ctx = dn.createContext({ model: 'model.safetensors', weightType: dn.Type.Q8_0 });
// @ts-expect-error require('denoro') has no default export
void dn.default;
`,
  'classic.ts': `
import dn from 'denoro';
import { createContext, Type } from 'denoro';
import same = require('denoro');
export const a = dn.createContext({ model: 'model.safetensors', weightType: dn.Type.Q8_0 });
export const b = createContext({ model: 'model.safetensors', weightType: Type.Q4_0 });
export const c: typeof dn = same;
// @ts-expect-error model paths are strings
void createContext({ model: 1 });
`,
  'classic-plain.ts': `
import * as dn from 'denoro';
import { createContext, Type } from 'denoro';
import same = require('denoro');
export const a = dn.createContext({ model: 'model.safetensors', weightType: dn.Type.Q8_0 });
export const b = createContext({ model: 'model.safetensors', weightType: Type.Q4_0 });
export const c: typeof dn = same;
`,
  // Compiled without esModuleInterop this would read require('denoro').default,
  // which the CommonJS entry does not have: the compiler must refuse it.
  'classic-default.ts': `
// @ts-expect-error a default import of the CommonJS entry needs esModuleInterop
import dn from 'denoro';
export const a = dn;
`,
  'require.cjs': `
// @ts-check
const dn = require('denoro');
module.exports = dn.createContext({ model: 'model.safetensors', weightType: dn.Type.Q8_0 });
// @ts-expect-error model paths are strings
void dn.createContext({ model: 1 });
`,
};

// [settings, compiler options, files]
const settings = [
  ['nodenext', { module: 'nodenext', moduleResolution: 'nodenext' }, ['esm.mts', 'cjs.cts', 'require.cjs']],
  ['bundler', { module: 'esnext', moduleResolution: 'bundler' }, ['esm.mts']],
  ['classic CommonJS', { module: 'commonjs', moduleResolution: 'node10', esModuleInterop: true },
    ['classic.ts', 'require.cjs']],
  ['classic CommonJS without esModuleInterop', { module: 'commonjs', moduleResolution: 'node10' },
    ['classic-plain.ts', 'classic-default.ts']],
];

test('the declarations type-check the README forms under each module setting', (t) => {
  if (!tsc) {
    t.skip('typescript is not installed');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'denoro-types-'));
  try {
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(path.join(__dirname, '..', '..'), path.join(dir, 'node_modules', 'denoro'), 'dir');
    for (const [name, text] of Object.entries(sources)) fs.writeFileSync(path.join(dir, name), text);
    for (const [what, options, files] of settings) {
      const config = path.join(dir, `tsconfig.${what.replace(/\W/g, '-')}.json`);
      fs.writeFileSync(config, JSON.stringify({
        compilerOptions: {
          ...options, target: 'es2022', strict: true, noEmit: true, allowJs: true, checkJs: true,
          types: [], skipLibCheck: false,
        },
        files: ['buffer.d.ts', ...files],
      }));
      let output = '';
      try {
        execFileSync(process.execPath, [tsc, '-p', config], { cwd: dir, encoding: 'utf8' });
      } catch (e) {
        output = `${e.stdout}${e.stderr}`;
      }
      assert.equal(output, '', `${what}: ${output}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
