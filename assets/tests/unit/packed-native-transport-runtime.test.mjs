import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createPackedNativeTransportRuntime } from '../../js/shared/packed-native-transport-runtime.js';

const rt = createPackedNativeTransportRuntime();

test('columns lie end to end without padding, typed by their array kind', () => {
  const packer = rt.createPacker();
  const a = rt.appendColumn(packer, Float32Array.of(1, 2, 3), ' Sog ', { cleanKey: (k) => k.trim().toLowerCase() });
  const b = rt.appendColumn(packer, [4, 5], 'x');
  const empty = rt.appendColumn(packer, new Int32Array(0));
  assert.deepEqual(a, { type: 'float32', bytes: { offset: 0, byteLength: 12 }, length: 3, key: 'sog' });
  assert.deepEqual(b, { type: 'float64', bytes: { offset: 12, byteLength: 16 }, length: 2, key: 'x' });
  assert.deepEqual(empty, { type: 'int32', bytes: { offset: 28, byteLength: 0 }, length: 0 });
  const bytes = rt.finishPackedBytes(packer);
  assert.equal(bytes.length, 28);
  assert.deepEqual([...rt.typedFromRange(bytes, b.bytes, Float64Array)], [4, 5]);
  assert.deepEqual(rt.appendBytes(packer, new Uint8Array(0)), { offset: 28, byteLength: 0 });
  assert.equal(packer.parts.length, 2);
  assert.equal(rt.appendColumn(null, [1]), null);
  assert.equal(rt.appendColumn(packer, 5), null);
});

test('typed reads: whole elements only, cut at the end, byte_length accepted', () => {
  const bytes = new Uint8Array(Float32Array.of(1, 2, 3).buffer);
  assert.equal(rt.typedFromRange(bytes, { offset: 0, byteLength: 10 }, Float32Array, 4), null);
  assert.deepEqual([...rt.typedFromRange(bytes, { offset: 4, byteLength: 100 }, Float32Array, 4)], [2, 3]);
  assert.deepEqual([...rt.typedFromRange(bytes, { offset: 4, byte_length: 4 }, Float32Array, 4)], [2]);
  assert.deepEqual(rt.requestWithoutPackedBytes({ a: 1, packedBytes: bytes }), { a: 1 });
  assert.equal(rt.toUint8Array('x').length, 0);
});
