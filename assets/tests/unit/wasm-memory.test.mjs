import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  allocateBytes,
  readText,
  takeOwnedBytes,
  withBytes,
  withText,
} from '../../js/wasm/tillerwise/memory.js';

// A stand-in for the emscripten module: a bump allocator over one ArrayBuffer.
function fakeModule({ failAllocation = false } = {}) {
  const buffer = new ArrayBuffer(4096);
  const live = new Set();
  let next = 8;
  return {
    HEAPU8: new Uint8Array(buffer),
    HEAPU32: new Uint32Array(buffer),
    live,
    _malloc(size) {
      if (failAllocation) return 0;
      const ptr = next;
      next += (size + 7) & ~7;
      live.add(ptr);
      return ptr;
    },
    _free(ptr) {
      assert.ok(live.delete(ptr), `free of unknown pointer ${ptr}`);
    },
  };
}

test('withBytes copies the bytes in and always frees them', () => {
  const module = fakeModule();
  const seen = withBytes(module, new Uint8Array([1, 2, 3]), (ptr, size) => [...module.HEAPU8.subarray(ptr, ptr + size)]);
  assert.deepEqual(seen, [1, 2, 3]);
  assert.equal(module.live.size, 0);

  assert.throws(() => withBytes(module, new Uint8Array(0), () => {
    throw new Error('callee failed');
  }), /callee failed/);
  assert.equal(module.live.size, 0);
});

test('withText passes UTF-8 bytes', () => {
  const module = fakeModule();
  const size = withText(module, 'Σx', (_ptr, n) => n);
  assert.equal(size, 3);
});

test('takeOwnedBytes reads the written length and frees the result', () => {
  const module = fakeModule();
  const { ptr } = allocateBytes(module, new Uint8Array([9, 8, 7, 6]));
  const sizePtr = 1024;
  module.HEAPU32[sizePtr >>> 2] = 3;
  assert.deepEqual([...takeOwnedBytes(module, ptr, sizePtr)], [9, 8, 7]);
  assert.equal(module.live.size, 0);
  assert.throws(() => takeOwnedBytes(module, 0, sizePtr), /returned no buffer/);
});

test('a failed allocation is an error, not a write at address 0', () => {
  const module = fakeModule({ failAllocation: true });
  assert.throws(() => allocateBytes(module, new Uint8Array([1])), /could not allocate 1 bytes/);
  assert.equal(module.HEAPU8[0], 0);
});

test('readText keeps a leading byte-order mark', () => {
  const module = fakeModule();
  const { ptr, size } = allocateBytes(module, new Uint8Array([0xef, 0xbb, 0xbf, 0x41]));
  assert.equal(readText(module, ptr, size), '\ufeffA');
});
