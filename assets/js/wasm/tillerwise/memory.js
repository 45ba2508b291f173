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

// Rounds up to a multiple of 8 (addresses of a 4 GiB memory stay unsigned).
const align8 = (n) => ((n + 7) & ~7) >>> 0;

// Memory of the module kept for the small arguments of calls (method names, request texts, the
// words a callee writes its answer's size and status to): grown when a call needs more, never
// released, so a call allocates nothing for them.
export class CallArena {
  #module;
  #ptr = 0;
  #capacity = 0;

  constructor(module) {
    this.#module = module;
  }

  // Copies the byte arrays one after another, each at an 8-byte boundary, after `scratch` free
  // bytes; answers the arena's address (the scratch bytes) and each array's address.
  place(scratch, parts) {
    let size = scratch;
    for (const part of parts) size = align8(size) + part.length;
    if (size > this.#capacity) {
      if (this.#ptr !== 0) this.#module._free(this.#ptr);
      this.#capacity = Math.max(size, 2 * this.#capacity, 256);
      this.#ptr = this.#module._malloc(this.#capacity) >>> 0;
      if (this.#ptr === 0) {
        this.#capacity = 0;
        throw new Error(`WASM Core could not allocate ${size} bytes`);
      }
    }
    const heap = this.#module.HEAPU8;
    const addresses = [];
    let at = this.#ptr + scratch;
    for (const part of parts) {
      at = align8(at);
      heap.set(part, at);
      addresses.push(at);
      at += part.length;
    }
    return { base: this.#ptr, addresses };
  }
}

// A view of `size` bytes of module memory at `ptr`: valid until the module's memory next changes
// hands (the callee's next call, or a growth of the memory), so read it at once.
export function viewBytes(module, ptr, size) {
  return module.HEAPU8.subarray(ptr, ptr + size);
}
