// Moving bytes and text between JavaScript and the WebAssembly module's memory.
// `module` is the emscripten module object: HEAPU8, HEAPU32, _malloc and _free.

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });

export function allocateBytes(module, bytes) {
  const size = bytes.length;
  const ptr = module._malloc(size > 0 ? size : 1);
  if (ptr === 0) {
    throw new Error(`WASM Core could not allocate ${size} bytes`);
  }
  module.HEAPU8.set(bytes, ptr);
  return { ptr, size };
}

// Calls fn(ptr, size) with a copy of `bytes` in module memory and releases the copy afterwards.
export function withBytes(module, bytes, fn) {
  const { ptr, size } = allocateBytes(module, bytes);
  try {
    return fn(ptr, size);
  } finally {
    module._free(ptr);
  }
}

export function withText(module, text, fn) {
  return withBytes(module, encoder.encode(text), fn);
}

export function withScratch(module, size, fn) {
  const ptr = module._malloc(size > 0 ? size : 1);
  if (ptr === 0) {
    throw new Error(`WASM Core could not allocate ${size} bytes`);
  }
  try {
    return fn(ptr);
  } finally {
    module._free(ptr);
  }
}

export function copyBytesOut(module, ptr, size) {
  return module.HEAPU8.slice(ptr, ptr + size);
}

export function readText(module, ptr, size) {
  return decoder.decode(module.HEAPU8.subarray(ptr, ptr + size));
}

// Takes ownership of a malloc'd result buffer whose length the callee wrote at `sizePtr`.
export function takeOwnedBytes(module, ptr, sizePtr) {
  if (ptr === 0) {
    throw new Error('WASM Core returned no buffer');
  }
  const size = module.HEAPU32[sizePtr >>> 2];
  try {
    return copyBytesOut(module, ptr, size);
  } finally {
    module._free(ptr);
  }
}
