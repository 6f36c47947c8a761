// Type declarations of the ES-module entry (addon/index.mjs): the module's
// object as the default export, and each of its members as a named export.
import denoro from './index.js';

export default denoro;
export {
  createContext, createUpscaler, getSystemInfo, getNumPhysicalCores, weightTypeName, SampleMethod, Schedule, Type,
} from './index.js';
export type {
  Image, ImageInput, LogLevel, LogFunction, ProgressFunction, ContextOptions, Txt2ImgOptions, Img2ImgOptions,
  Img2VidOptions, Context, Upscaler,
} from './index.js';
