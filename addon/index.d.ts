// Type declarations of the denoro native module as `require('denoro')` gives it:
// one object of functions and enumerations, no default export. (The
// ES-module entry's declarations, addon/index.d.mts, add the default export.)

declare namespace denoro {
  /** An image: `width` x `height` pixels of `channel` interleaved 8-bit samples, rows top to bottom. */
  export interface Image {
    readonly width: number;
    readonly height: number;
    readonly channel: number;
    readonly data: Buffer;
  }

  /** An image passed in: any object with these keys (`data.length` must be width * height * channel). */
  export interface ImageInput {
    width: number;
    height: number;
    channel: number;
    data: Buffer;
  }

  export type LogLevel = 'debug' | 'info' | 'warn' | 'error';
  /** Receives every log line of the object's work, without its trailing line break. */
  export type LogFunction = (level: LogLevel, text: string) => void;
  /**
   * Called after each sampling step or tile: the step just finished, the step count, the step's seconds.
   * Sampling also reports step 0 (0 seconds) once when it starts; tiles are reported once each, 1/N ... N/N.
   */
  export type ProgressFunction = (step: number, steps: number, secondsPerStep: number) => void;

  export const SampleMethod: Readonly<{
    EulerA: 0; Euler: 1; Heun: 2; DPM2: 3; DPMPP2SA: 4; DPMPP2M: 5; DPMPP2Mv2: 6; LCM: 9; IPNDM: 7; IPNDM_V: 8;
  }>;

  /** Sigma schedules; 3 (exponential) is accepted by createContext though it has no key. */
  export const Schedule: Readonly<{ Default: 0; Discrete: 1; Karras: 2; AYS: 4; GITS: 5 }>;

  /** Weight types (the library's numbering). Only some can be used as weight types for loading. */
  export const Type: Readonly<{
    F32: 0; F16: 1; Q4_0: 2; Q4_1: 3; Q5_0: 6; Q5_1: 7; Q8_0: 8; Q8_1: 9; Q2_K: 10; Q3_K: 11; Q4_K: 12;
    Q5_K: 13; Q6_K: 14; Q8_K: 15; IQ2_XXS: 16; IQ2_XS: 17; IQ3_XXS: 18; IQ1_S: 19; IQ4_NL: 20; IQ3_S: 21;
    IQ2_S: 22; IQ4_XS: 23; I8: 24; I16: 25; I32: 26; I64: 27; F64: 28; IQ1_M: 29; BF16: 30; Q4_0_4_4: 31;
    Q4_0_4_8: 32; Q4_0_8_8: 33;
  }>;

  export interface ContextOptions {
    /** A full checkpoint (safetensors, GGUF, PyTorch zip checkpoint or diffusers folder). */
    model?: string;
    clipL?: string;
    clipG?: string;
    t5xxl?: string;
    diffusionModel?: string;
    vae?: string;
    /** A TAESD tiny-autoencoder file that decodes (and encodes) in place of the VAE: SD 1.x, SD 2.x, SDXL. */
    taesd?: string;
    /** ControlNet file of the model's family (SD 1.x, SD 2.x or SDXL). */
    controlNet?: string;
    /** Folder of LoRA files named by `<lora:name:multiplier>` tags in prompts. */
    loraDir?: string;
    /** Folder of textual-inversion embeddings (.pt, .ckpt, .safetensors). */
    embedDir?: string;
    /** PhotoMaker file (ID encoder and its LoRA); SDXL model sets only. */
    stackedIdEmbedDir?: string;
    vaeDecodeOnly?: boolean;
    vaeTiling?: boolean;
    /** Free each part's weights after use: the context then serves a single generation. */
    freeParamsImmediately?: boolean;
    /** CPU threads per graph, 1 to 512 (default 4). */
    numThreads?: number;
    /** Weight type of the loaded model (default 0, F32). */
    weightType?: number;
    /** Use the Philox noise generator (the same noise as CUDA-based generators). */
    cudaRng?: boolean;
    schedule?: number;
    keepClipOnCpu?: boolean;
    keepControlNetOnCpu?: boolean;
    keepVaeOnCpu?: boolean;
  }

  export interface Txt2ImgOptions {
    prompt?: string;
    negativePrompt?: string;
    clipSkip?: number;
    /** Classifier-free guidance scale; left out: 1 on a Flux context (one pass per step, no negative prompt), 7 otherwise. */
    cfgScale?: number;
    /** Multiple of 8, 8 to 8192 (default 512). */
    width?: number;
    height?: number;
    sampleMethod?: number;
    /** 1 to 10000 (default 20). */
    sampleSteps?: number;
    /** A negative seed draws a random one. */
    seed?: number;
    /** 1 to 256 (default 1). */
    batchCount?: number;
    /** RGB image of width x height for the ControlNet. */
    controlCond?: ImageInput;
    /** Weight of the ControlNet's residuals, a finite number (default 0: no effect). */
    controlStrength?: number;
    /** PhotoMaker: percent of the steps that keep the plain prompt, 0 to 100 (default 20). */
    styleRatio?: number;
    /** PhotoMaker: normalise the ID images as CLIP does (default false). */
    normalizeInput?: boolean;
    /** PhotoMaker: folder of photos of one person; the prompt names them "<class word> img". */
    inputIdImagesPath?: string;
    /** Distilled guidance of Flux Dev (left out: 3.5); other models do not read it. */
    guidance?: number;
  }

  export interface Img2ImgOptions extends Txt2ImgOptions {
    /** RGB image; its size must equal width x height (which default to it). */
    initImage: ImageInput;
    /** Above 0, at most 1 (default 0.75). */
    strength?: number;
  }

  export interface Img2VidOptions {
    initImage: ImageInput;
    width?: number;
    height?: number;
    videoFrames?: number;
    motionBucketId?: number;
    fps?: number;
    augmentationLevel?: number;
    minCfg?: number;
    cfgScale?: number;
    sampleMethod?: number;
    sampleSteps?: number;
    strength?: number;
    seed?: number;
  }

  export interface Context {
    txt2img(options: Txt2ImgOptions): Promise<Image[]>;
    img2img(options: Img2ImgOptions): Promise<Image[]>;
    img2vid(options: Img2VidOptions): Promise<Image[]>;
    /** Later calls throw "Context disposed"; work queued before still completes. */
    dispose(): Promise<void>;
  }

  export interface Upscaler {
    /** Enlarges an RGB image of even width and height four times. */
    upscale(image: ImageInput, factor?: number): Promise<Image>;
    dispose(): Promise<void>;
  }

  export function createContext(options: ContextOptions, log?: LogFunction, progress?: ProgressFunction): Promise<Context>;
  export function createUpscaler(path: string, numThreads?: number, weightType?: number, log?: LogFunction,
    progress?: ProgressFunction): Promise<Upscaler>;
  export function getSystemInfo(): string;
  export function getNumPhysicalCores(): number;
  export function weightTypeName(type: number): string;
}

export = denoro;
