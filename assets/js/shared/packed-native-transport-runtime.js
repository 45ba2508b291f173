// The toolbox of requests that carry numeric columns to the native side as one byte buffer
// beside a JSON description: packers (plain values owned by their callers), column descriptors,
// typed reads out of answer buffers, and the request without its buffer for logs.

const COLUMN_TYPES = [
  [Float64Array, 'float64'],
  [Float32Array, 'float32'],
  [Int32Array, 'int32'],
  [Uint8Array, 'uint8'],
];

function toUint8Array(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value);
  return new Uint8Array(0);
}

function detectColumnType(array) {
  for (const [ArrayType, name] of COLUMN_TYPES) if (array instanceof ArrayType) return name;
  return 'float64';
}

const hasNumericLength = (value) => value !== null && value !== undefined && typeof value.length === 'number';

function arrayToBytes(array) {
  if (ArrayBuffer.isView(array)) return new Uint8Array(array.buffer, array.byteOffset, array.byteLength);
  if (!hasNumericLength(array)) return new Uint8Array(0);
  return new Uint8Array(Float64Array.from(array, Number).buffer);
}

const createPacker = () => ({ parts: [], total: 0 });

function appendBytes(packer, bytes) {
  if (!packer) return { offset: 0, byteLength: 0 };
  const view = toUint8Array(bytes);
  const range = { offset: packer.total, byteLength: view.byteLength };
  if (view.byteLength > 0) {
    packer.parts.push(view);
    packer.total += view.byteLength;
  }
  return range;
}

function appendColumn(packer, array, key, options = {}) {
  if (!packer || !hasNumericLength(array)) return null;
  const bytes = arrayToBytes(array);
  const descriptor = {
    type: options.forcedType ?? detectColumnType(array),
    bytes: appendBytes(packer, bytes),
    length: typeof array.length === 'number' ? array.length : 0,
  };
  if (key !== undefined) {
    descriptor.key = typeof options.cleanKey === 'function' ? options.cleanKey(key) : String(key ?? '');
  }
  return descriptor;
}

function finishPackedBytes(packer) {
  const out = new Uint8Array(packer?.total ?? 0);
  let at = 0;
  for (const part of packer?.parts ?? []) {
    out.set(part, at);
    at += part.byteLength;
  }
  return out;
}

// A typed array copied out of `range` of the buffer (so never tied to its alignment), or null.
function typedFromRange(buffer, range, ArrayType, bytesPerElement = ArrayType?.BYTES_PER_ELEMENT) {
  const bytes = toUint8Array(buffer);
  const rawOffset = Number(range?.offset);
  const rawLength = Number(range?.byteLength !== undefined ? range.byteLength : range?.byte_length);
  const offset = Number.isFinite(rawOffset) && rawOffset >= 0 ? rawOffset : 0;
  const byteLength = Number.isFinite(rawLength) && rawLength >= 0 ? rawLength : 0;
  const end = Math.min(offset + byteLength, bytes.byteLength);
  if (typeof ArrayType !== 'function' || !(bytesPerElement > 0)) return null;
  if (end < offset || (end - offset) % bytesPerElement !== 0) return null;
  const copy = bytes.slice(offset, end);
  return new ArrayType(copy.buffer, 0, (end - offset) / bytesPerElement);
}

function requestWithoutPackedBytes(request) {
  if (request === null || typeof request !== 'object') return request;
  const { packedBytes, ...rest } = request;
  return rest;
}

export function createPackedNativeTransportRuntime() {
  return Object.freeze({
    toUint8Array,
    detectColumnType,
    arrayToBytes,
    createPacker,
    appendBytes,
    appendColumn,
    finishPackedBytes,
    typedFromRange,
    requestWithoutPackedBytes,
  });
}

if (typeof globalThis === 'object' && globalThis && !globalThis.createPackedNativeTransportRuntime) {
  globalThis.createPackedNativeTransportRuntime = createPackedNativeTransportRuntime;
}

export default createPackedNativeTransportRuntime;
