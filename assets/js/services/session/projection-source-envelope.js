// The projection-source read's packed answer: "TWPSB001", a u32 version (1), a u32 directory
// length, u64 data offset and data length, the directory (one portable binary value) and the
// data region holding every numeric range. Aligned ranges are viewed in place, never copied.

import { decodePortableBinaryValue } from '../../shared/portable-binary-value.js';

const MAGIC = 'TWPSB001';
const HEADER_BYTES = 32;
const DIRECTORY_CONTRACT = 'TillerwiseCoreProjectionSourceBatchPackedResult';
const RESULT_CONTRACT = 'TillerwiseCoreProjectionSourceBatchReadResult';
const RANGE_MEMBERS = ['values', 'indexes', 'timestamps', 'rowIndexes'];
const SCALAR_TYPES = Object.freeze({
  f32: [4, Float32Array, 'getFloat32'],
  f64: [8, Float64Array, 'getFloat64'],
  i32: [4, Int32Array, 'getInt32'],
  u32: [4, Uint32Array, 'getUint32'],
  u8: [1, Uint8Array, 'getUint8'],
});
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  throw new Error('Projection source packed response must be binary');
}

function safeU64(view, offset, name) {
  const value = view.getBigUint64(offset, true);
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) {
    throw new Error(`Projection source packed ${name} exceeds JavaScript safe integer range`);
  }
  return Number(value);
}

const isCount = (value) => Number.isSafeInteger(value) && value >= 0;

function readRange(bytes, view, dataOffset, dataLength, range, label) {
  if (range === null || range === undefined) return null;
  const type = SCALAR_TYPES[range?.scalarType];
  if (!type) throw new Error(`Projection source ${label} uses unsupported scalar type ${range?.scalarType}`);
  const [width, ArrayType, getter] = type;
  const { offset, byteLength, length } = range;
  if (!isCount(offset) || !isCount(byteLength) || !isCount(length)) {
    throw new Error(`Projection source ${label} has an invalid offset, byte length or length`);
  }
  if (byteLength !== length * width) throw new Error(`Projection source ${label} byte length does not match its shape`);
  if (offset + byteLength > dataLength) throw new Error(`Projection source ${label} exceeds the packed payload`);
  if (offset % width !== 0) throw new Error(`Projection source ${label} is misaligned`);
  const absolute = bytes.byteOffset + dataOffset + offset;
  let values;
  if (LITTLE_ENDIAN && absolute % width === 0) {
    values = new ArrayType(bytes.buffer, absolute, length);
  } else {
    values = new ArrayType(length);
    const start = dataOffset + offset;
    for (let i = 0; i < length; i += 1) values[i] = view[getter](start + i * width, true);
  }
  return Object.freeze({ scalarType: range.scalarType, values, validity: null });
}

// {contractName "TillerwiseCoreProjectionSourceBatchReadResult", contractVersion 1, results,
// diagnostics}; typed arrays share the envelope's buffer where they can.
export function decodeProjectionSourcePackedResponse(input) {
  const bytes = asBytes(input);
  if (bytes.length < HEADER_BYTES) throw new Error('Projection source packed response is truncated');
  for (let i = 0; i < MAGIC.length; i += 1) {
    if (bytes[i] !== MAGIC.charCodeAt(i)) throw new Error('Projection source packed response magic is invalid');
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const version = view.getUint32(8, true);
  if (version !== 1) throw new Error(`Projection source packed response version ${version} is unsupported`);
  const directoryLength = view.getUint32(12, true);
  const dataOffset = safeU64(view, 16, 'data offset');
  const dataLength = safeU64(view, 24, 'data length');
  if (dataOffset % 8 !== 0 || dataOffset < HEADER_BYTES + directoryLength) {
    throw new Error('Projection source packed data region is misaligned or overlaps its directory');
  }
  if (dataOffset + dataLength !== bytes.length) throw new Error('Projection source packed payload length is invalid');
  let directory;
  try {
    directory = decodePortableBinaryValue(bytes.subarray(HEADER_BYTES, HEADER_BYTES + directoryLength));
  } catch (error) {
    throw new Error(`Projection source packed directory is invalid: ${error?.message ?? error}`);
  }
  if (directory?.contractName !== DIRECTORY_CONTRACT || directory?.contractVersion !== 1
    || !Array.isArray(directory.results) || !Array.isArray(directory.diagnostics)) {
    throw new Error('Projection source packed directory contract is invalid');
  }
  const results = directory.results.map((result, index) => {
    const name = `result ${result?.queryId ?? index}`;
    if (result?.values === null || result?.values === undefined) {
      throw new Error(`Projection source ${name} values range is missing`);
    }
    const out = {
      queryId: result.queryId,
      logHandle: result.logHandle,
      sourceKind: result.sourceKind,
      key: result.key,
      levelId: result.levelId ?? null,
      storageMode: result.storageMode,
      metadata: result.metadata ?? null,
    };
    for (const member of RANGE_MEMBERS) {
      out[member] = readRange(bytes, view, dataOffset, dataLength, result[member], `${name} ${member}`);
    }
    return Object.freeze(out);
  });
  return {
    contractName: RESULT_CONTRACT,
    contractVersion: 1,
    results: Object.freeze(results),
    diagnostics: directory.diagnostics.slice(),
  };
}
