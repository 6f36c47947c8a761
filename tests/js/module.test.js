'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const dn = require('../../addon');

test('exports are non-enumerable and read-only', () => {
  assert.deepEqual(Object.keys(dn), []);
  for (const name of ['createContext', 'createUpscaler', 'getSystemInfo', 'getNumPhysicalCores', 'weightTypeName']) {
    assert.equal(typeof dn[name], 'function', name);
  }
  const before = dn.createContext;
  assert.throws(() => { 'use strict'; dn.createContext = null; }, TypeError);
  assert.equal(dn.createContext, before);
});

test('enumerations are frozen, non-enumerable and carry the library numbers', () => {
  for (const e of [dn.SampleMethod, dn.Schedule, dn.Type]) {
    assert.ok(Object.isFrozen(e));
    assert.deepEqual(Object.keys(e), []);
  }
  assert.deepEqual(Object.getOwnPropertyNames(dn.SampleMethod),
    ['EulerA', 'Euler', 'Heun', 'DPM2', 'DPMPP2SA', 'DPMPP2M', 'DPMPP2Mv2', 'LCM', 'IPNDM', 'IPNDM_V']);
  assert.equal(dn.SampleMethod.LCM, 9);
  assert.equal(dn.SampleMethod.IPNDM, 7);
  assert.equal(dn.SampleMethod.IPNDM_V, 8);
  const scheduleValues = Object.getOwnPropertyNames(dn.Schedule).map((k) => dn.Schedule[k]);
  assert.deepEqual(scheduleValues, [0, 1, 2, 4, 5]);
  const typeNames = Object.getOwnPropertyNames(dn.Type);
  assert.equal(typeNames.length, 32);
  const typeValues = typeNames.map((k) => dn.Type[k]);
  assert.ok(!typeValues.includes(4) && !typeValues.includes(5));
  assert.equal(dn.Type.BF16, 30);
  assert.equal(dn.Type.Q4_0_8_8, 33);
  assert.equal(dn.Type.F16, 1);
});

test('weightTypeName converts like the host and bounds the number', () => {
  const cases = [
    [[0], 'f32'], [[], 'f32'], [[NaN], 'f32'], [['8'], 'q8_0'], [[2.9], 'q4_0'],
    [[4], 'DEPRECATED'], [[5], 'DEPRECATED'], [[12], 'q4_K'], [[30], 'bf16'],
    [[31], 'q4_0_4x4'], [[33], 'q4_0_8x8'],
  ];
  for (const [args, name] of cases) {
    assert.equal(dn.weightTypeName(...args), name, `weightTypeName(${args})`);
  }
  for (const bad of [34, -1, 2 ** 32 - 1, 1e10]) {
    assert.throws(() => dn.weightTypeName(bad), { message: 'Invalid weightType' }, String(bad));
  }
});

test('system information and core count', () => {
  const info = dn.getSystemInfo();
  assert.match(info, /^System Info: \n/);
  for (const feature of ['BLAS', 'SSE3', 'AVX', 'AVX2', 'AVX512', 'AVX512_VBMI', 'AVX512_VNNI', 'FMA', 'NEON',
    'ARM_FMA', 'F16C', 'FP16_VA', 'WASM_SIMD', 'VSX']) {
    assert.match(info, new RegExp(`\\n    ${feature} = [01]\\n`), feature);
  }
  const cores = dn.getNumPhysicalCores();
  assert.ok(Number.isInteger(cores) && cores >= 1);
});

test('createContext and createUpscaler check their arguments before any work', () => {
  assert.throws(() => dn.createContext(), TypeError);
  assert.throws(() => dn.createContext(null), TypeError);
  const table = [
    [{ weightType: 34 }, /^Invalid weightType$/],
    [{ weightType: -1 }, /^Invalid weightType$/],
    [{ weightType: 4 }, /^Invalid weightType/],
    [{ weightType: 31 }, /^Invalid weightType/],
    [{ schedule: 6 }, /^Invalid schedule$/],
    [{ schedule: -1 }, /^Invalid schedule$/],
    [{ numThreads: 0 }, /^Invalid numThreads/],
    [{ numThreads: -3 }, /^Invalid numThreads/],
    [{ numThreads: 513 }, /^Invalid numThreads: must be from 1 to 512$/],  // the library's own limit
  ];
  for (const [options, message] of table) {
    assert.throws(() => dn.createContext(options), { message }, JSON.stringify(options));
  }
  assert.throws(() => dn.createContext({}, 'not a function'), TypeError);
  assert.throws(() => dn.createContext({}, undefined, 42), TypeError);
  assert.throws(() => dn.createContext({ get model() { throw new Error('getter'); } }), { message: 'getter' });
  assert.throws(() => dn.createContext({ numThreads: Symbol('x') }), TypeError);
  assert.throws(() => dn.createUpscaler('x.safetensors', 2, 34), { message: 'Invalid weightType' });
  assert.throws(() => dn.createUpscaler('x.safetensors', 0), { message: /^Invalid numThreads/ });
  assert.throws(() => dn.createUpscaler('x.safetensors', 513), { message: /^Invalid numThreads/ });
  assert.throws(() => dn.createUpscaler('x', 2, 0, null), TypeError);
});
