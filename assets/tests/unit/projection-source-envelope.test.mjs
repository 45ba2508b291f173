import assert from 'node:assert/strict';
import { test } from 'node:test';

import { decodeProjectionSourcePackedResponse } from '../../js/services/session/projection-source-envelope.js';
import { decodePortableBinaryValue, encodePortableBinaryValue } from '../../js/shared/portable-binary-value.js';
import { projectionSourceEnvelope as envelopeOf } from './support/fake-core-session.mjs';

function rawHeader(directoryLength, dataOffset, total, dataLength = BigInt(total + dataOffset - dataOffset)) {
  const out = new Uint8Array(Math.max(32, dataOffset + total));
  out.set(new TextEncoder().encode('TWPSB001'), 0);
  const view = new DataView(out.buffer);
  view.setUint32(8, 1, true);
  view.setUint32(12, directoryLength, true);
  view.setBigUint64(16, BigInt(dataOffset), true);
  view.setBigUint64(24, dataLength, true);
  return out;
}

const f64Bytes = (values) => new Uint8Array(Float64Array.from(values).buffer);
const result = (values) => ({ queryId: 'q', logHandle: 1, sourceKind: 'value', key: 'sog', levelId: null, storageMode: 'dense', metadata: null, values });

test('aligned ranges are views of the envelope; odd positions are copied with the same values', () => {
  const bytes = envelopeOf([result({ scalarType: 'f64', offset: 0, byteLength: 24, length: 3 })], f64Bytes([1.5, 2, -3]));
  const decoded = decodeProjectionSourcePackedResponse(bytes);
  assert.equal(decoded.contractName, 'TillerwiseCoreProjectionSourceBatchReadResult');
  const { values } = decoded.results[0].values;
  assert.deepEqual([...values], [1.5, 2, -3]);
  assert.equal(values.buffer, bytes.buffer);
  const shifted = new Uint8Array(bytes.length + 1);
  shifted.set(bytes, 1);
  const copied = decodeProjectionSourcePackedResponse(shifted.subarray(1)).results[0].values.values;
  assert.deepEqual([...copied], [1.5, 2, -3]);
  assert.notEqual(copied.buffer, shifted.buffer);
});

test('envelope and range refusals', () => {
  const ok = (range) => envelopeOf([result(range)], f64Bytes([1, 2, 3]));
  const cases = [
    [new Uint8Array(31), /is truncated/],
    [envelopeOf([], new Uint8Array(0), { magic: 'TWPSB002' }), /magic is invalid/],
    [envelopeOf([], new Uint8Array(0), { version: 2 }), /version 2 is unsupported/],
    [rawHeader(0, 36, 4), /misaligned or overlaps its directory/],
    [rawHeader(16, 40, 0), /misaligned or overlaps its directory/],
    [rawHeader(0, 32, 0, 2n ** 60n), /data length exceeds JavaScript safe integer range/],
    [envelopeOf([], new Uint8Array(8), { extra: 1 }), /payload length is invalid/],
    [ok({ scalarType: 'f64', offset: 0, byteLength: 23, length: 3 }), /byte length does not match its shape/],
    [ok({ scalarType: 'f16', offset: 0, byteLength: 6, length: 3 }), /unsupported scalar type f16/],
    [ok({ scalarType: 'f64', offset: 4, byteLength: 16, length: 2 }), /is misaligned/],
    [ok({ scalarType: 'f64', offset: 8, byteLength: 24, length: 3 }), /exceeds the packed payload/],
    ['text', /must be binary/],
  ];
  for (const [input, message] of cases) assert.throws(() => decodeProjectionSourcePackedResponse(input), message);
});

test('portable binary values decode back exactly and refuse trailing or truncated bytes', () => {
  const value = { contractName: 'X', n: [0, -5, 2.5, 2 ** 40, null, true, false, 'é'], nested: { __proto__x: {} } };
  assert.deepEqual(decodePortableBinaryValue(encodePortableBinaryValue(value)), value);
  const big = decodePortableBinaryValue(encodePortableBinaryValue(2n ** 63n));
  assert.equal(big, 2n ** 63n);
  const bytes = encodePortableBinaryValue([1]);
  assert.throws(() => decodePortableBinaryValue(bytes.subarray(0, bytes.length - 1)), /truncated/);
  assert.throws(() => decodePortableBinaryValue(Uint8Array.from([...bytes, 0])), /trailing bytes/);
  assert.throws(() => decodePortableBinaryValue(Uint8Array.of(9)), /tag 9 is unknown/);
});
