// The ES-module form: `import dn from 'denoro'` or `import { createContext } from 'denoro'`.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const dn = require('./index.js');

export default dn;
export const {
  createContext, createUpscaler, getSystemInfo, getNumPhysicalCores, weightTypeName, SampleMethod, Schedule, Type,
} = dn;
