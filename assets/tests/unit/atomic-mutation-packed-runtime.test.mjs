import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  PACKED_ATOMIC_MUTATION_CONTRACT,
  PACKED_ATOMIC_MUTATION_VERSION,
  encodePackedAtomicMutationBatch,
} from '../../js/services/session/atomic-mutation-packed-runtime.js';
import { encodePortableBinaryValue } from '../../js/shared/portable-binary-value.js';

const REQUEST = Object.freeze({
  contractName: 'TillerwiseCoreSessionAtomicMutationBatchRequest',
  contractVersion: 1,
  transactionId: 't1',
  expectedModelRevision: 3,
  mutations: [
    { command: 'setValueColumn', logId: 'a', values: [1.5, null, 3], indexes: [0, 2] },
    { command: 'replaceMultiscaleLevel', multiscaleLevel: { levelId: 'L1', rowIndexes: [4], timestamps: [1000.5] } },
  ],
});

const header = (bytes) => {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return {
    magic: new TextDecoder().decode(bytes.subarray(0, 8)),
    version: view.getUint16(8, true),
    headerSize: view.getUint16(10, true),
    directoryLength: view.getUint32(12, true),
    dataOffset: Number(view.getBigUint64(16, true)),
    totalLength: Number(view.getBigUint64(24, true)),
  };
};

test('the envelope is the one the host reads back (shared fixture)', () => {
  const fixture = readFileSync(
    new URL('../../../tillerwise-session-host/tests/fixtures/packed_atomic_mutation_batch.twamb', import.meta.url),
  );
  const bytes = encodePackedAtomicMutationBatch(REQUEST);
  assert.deepEqual(Buffer.from(bytes), fixture);
  const h = header(bytes);
  assert.deepEqual(
    { magic: h.magic, version: h.version, headerSize: h.headerSize, totalLength: h.totalLength },
    { magic: 'TWAMB001', version: 1, headerSize: 32, totalLength: bytes.length },
  );
  assert.equal(h.dataOffset % 8, 0);
  assert.equal(h.dataOffset, Math.ceil((32 + h.directoryLength) / 8) * 8);
  // The directory is the portable binary of the stripped request and the descriptors.
  const directory = bytes.subarray(32, 32 + h.directoryLength);
  const expected = encodePortableBinaryValue({
    contractName: PACKED_ATOMIC_MUTATION_CONTRACT,
    contractVersion: PACKED_ATOMIC_MUTATION_VERSION,
    request: {
      ...REQUEST,
      mutations: [
        { command: 'setValueColumn', logId: 'a' },
        { command: 'replaceMultiscaleLevel', multiscaleLevel: { levelId: 'L1' } },
      ],
    },
    fields: [
      { mutationIndex: 0, field: 'values', scalarType: 'f32', count: 3, relativeOffset: 0, byteLength: 12, validityOffset: 16, validityLength: 1, alignment: 8 },
      { mutationIndex: 0, field: 'indexes', scalarType: 'i32', count: 2, relativeOffset: 24, byteLength: 8, validityOffset: null, validityLength: 0, alignment: 8 },
      { mutationIndex: 1, field: 'multiscaleTimestamps', scalarType: 'f64', count: 1, relativeOffset: 32, byteLength: 8, validityOffset: null, validityLength: 0, alignment: 8 },
      { mutationIndex: 1, field: 'multiscaleRowIndexes', scalarType: 'i32', count: 1, relativeOffset: 40, byteLength: 4, validityOffset: null, validityLength: 0, alignment: 8 },
    ],
  });
  assert.deepEqual(directory, expected);
  // A missing f32 is written as the quiet NaN 0x7FC00000 and marked absent in the bitmap.
  const data = new DataView(bytes.buffer, h.dataOffset);
  assert.equal(data.getUint32(4, true), 0x7fc00000);
  assert.equal(bytes[h.dataOffset + 16], 0b101);
  assert.equal(REQUEST.mutations[0].values.length, 3); // the caller's request is left alone
});

test('validity bitmaps: nine values with the third missing, and none when all are present', () => {
  const values = [1, 2, undefined, 4, 5, 6, 7, 8, 9.1];
  const bytes = encodePackedAtomicMutationBatch({ mutations: [{ command: 'set', values }] });
  const h = header(bytes);
  assert.deepEqual([...bytes.subarray(h.dataOffset + 40, h.dataOffset + 42)], [0xfb, 0x01]);
  assert.equal(new DataView(bytes.buffer, h.dataOffset).getFloat32(32, true), Math.fround(9.1));
  const dense = encodePackedAtomicMutationBatch({ mutations: [{ values: new Float32Array([1, 2, 3]) }] });
  assert.equal(header(dense).totalLength, header(dense).dataOffset + 12);
  // Non-finite and unconvertible values count as missing.
  const odd = encodePackedAtomicMutationBatch({ mutations: [{ values: [Infinity, 'x', '2.5'] }] });
  const ho = header(odd);
  assert.equal(odd[ho.dataOffset + 16], 0b100);
});

test('writer refusals', () => {
  const cases = [
    [null, 'Packed atomic mutation request must be an object'],
    [[], 'Packed atomic mutation request must be an object'],
    [{ mutations: [] }, 'Packed atomic mutation request requires mutations'],
    [{ mutations: 'x' }, 'Packed atomic mutation request requires mutations'],
    [{ mutations: [{}, 3] }, 'Mutation 1 must be an object'],
    [{ mutations: [{ values: 'abc' }] }, 'Mutation values must be an array or typed array'],
    [{ mutations: [{ indexes: [2147483648] }] }, 'Mutation indexes must contain signed 32-bit integers'],
    [{ mutations: [{ indexes: [1.5] }] }, 'Mutation indexes must contain signed 32-bit integers'],
    [{ mutations: [{ timestamps: [1, NaN] }] }, 'Mutation timestamps must contain finite numbers'],
    [{ mutations: [{ multiscaleLevel: { values: {} } }] }, 'Multiscale values must be an array or typed array'],
    [{ mutations: [{ multiscaleLevel: { timestamps: [null] } }] }, 'Multiscale timestamps must contain finite numbers'],
    [{ mutations: [{ multiscaleLevel: { rowIndexes: [-2147483649] } }] }, 'Multiscale row indexes must contain signed 32-bit integers'],
  ];
  for (const [request, message] of cases) {
    assert.throws(() => encodePackedAtomicMutationBatch(request), { name: 'TypeError', message }, message);
  }
  // A multiscale level that is an array stays inline, untouched.
  assert.doesNotThrow(() => encodePackedAtomicMutationBatch({ mutations: [{ multiscaleLevel: [{ values: 'x' }] }] }));
});

test('timing record', () => {
  let clock = 100;
  const records = [];
  const bytes = encodePackedAtomicMutationBatch(
    { mutations: [{ command: 'a', values: [1, null] }, { command: 'b' }, { command: 'a' }, { command: '' }, {}] },
    { now: () => (clock += 2), onTiming: (r) => records.push(r) },
  );
  assert.equal(records.length, 1);
  const r = records[0];
  assert.ok(Object.isFrozen(r));
  assert.deepEqual(
    { ...r },
    {
      normalizationAndNumericPackingMs: 2,
      controlDirectoryEncodingMs: 2,
      envelopeAssemblyMs: 2,
      totalMs: 6,
      requestBytes: bytes.length,
      controlBytes: header(bytes).directoryLength,
      numericBytes: 9,
      mutationCount: 5,
      fieldCount: 1,
      commandHistogram: 'a:2,b:1,unknown:2',
    },
  );
});
