import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  CallArena,
  allocateBytes,
  readText,
  takeOwnedBytes,
  viewBytes,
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
    mallocs: 0,
    _malloc(size) {
      if (failAllocation) return 0;
      this.mallocs += 1;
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

test('the call arena places each part at an 8-byte boundary after the scratch words and keeps its memory', () => {
  const module = fakeModule();
  const arena = new CallArena(module);
  const read = (ptr, n) => [...module.HEAPU8.subarray(ptr, ptr + n)];
  const first = arena.place(8, [new Uint8Array([1, 2, 3]), new Uint8Array(0), new Uint8Array([4, 5])]);
  const [a, b, c] = first.addresses;
  assert.deepEqual([a - first.base, b - first.base, c - first.base], [8, 16, 16]);
  assert.deepEqual([read(a, 3), read(c, 2)], [[1, 2, 3], [4, 5]]);
  // A call that fits reuses the memory; a larger one frees it and takes a larger block.
  const again = arena.place(8, [new Uint8Array([7])]);
  assert.equal(again.base, first.base);
  assert.equal(module.mallocs, 1);
  const large = arena.place(8, [new Uint8Array(1000).fill(9)]);
  assert.notEqual(large.base, first.base);
  assert.deepEqual([module.mallocs, module.live.size], [2, 1]);
  assert.deepEqual(read(large.addresses[0] + 996, 4), [9, 9, 9, 9]);
  assert.throws(() => new CallArena(fakeModule({ failAllocation: true })).place(8, []), /could not allocate/);
});

test('viewBytes answers the module memory itself, not a copy', () => {
  const module = fakeModule();
  const { ptr } = allocateBytes(module, new Uint8Array([1, 2, 3]));
  const view = viewBytes(module, ptr, 3);
  module.HEAPU8[ptr + 1] = 42;
  assert.deepEqual([...view], [1, 42, 3]);
  assert.equal(view.buffer, module.HEAPU8.buffer);
});
