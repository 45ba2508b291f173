// The packed atomic mutation envelope ("TWAMB001") that the page sends for an atomic mutation
// batch: the numeric arrays of the mutations leave the request and travel as little-endian typed
// columns, 8-byte aligned in a data area, beside a portable binary control directory.
//
//   0  8 magic "TWAMB001"   8 u16 version 1   10 u16 header size 32   12 u32 directory length
//   16 u64 data offset (multiple of 8)   24 u64 total length   32 directory, zero padding, data

import { encodePortableBinaryValue } from '../../shared/portable-binary-value.js';

export const PACKED_ATOMIC_MUTATION_CONTRACT = 'TillerwisePackedAtomicMutationBatch';
export const PACKED_ATOMIC_MUTATION_VERSION = 1;

const MAGIC = 'TWAMB001';
const HEADER_SIZE = 32;
const ALIGNMENT = 8;
const MISSING_F32_BITS = 0x7fc00000;
const I32_MIN = -2147483648;
const I32_MAX = 2147483647;

// The packed arrays of a mutation, in writing order.
const MUTATION_FIELDS = [
  { member: 'values', field: 'values', scalar: 'f32', label: 'Mutation values' },
  { member: 'indexes', field: 'indexes', scalar: 'i32', label: 'Mutation indexes' },
  { member: 'timestamps', field: 'timestamps', scalar: 'f64', label: 'Mutation timestamps' },
];
const MULTISCALE_FIELDS = [
  { member: 'values', field: 'multiscaleValues', scalar: 'f32', label: 'Multiscale values' },
  { member: 'timestamps', field: 'multiscaleTimestamps', scalar: 'f64', label: 'Multiscale timestamps' },
  { member: 'rowIndexes', field: 'multiscaleRowIndexes', scalar: 'i32', label: 'Multiscale row indexes' },
];

const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isPresent = (value) => value !== null && value !== undefined;
const alignUp = (n) => Math.ceil(n / ALIGNMENT) * ALIGNMENT;
const defaultNow = () => globalThis.performance?.now?.() ?? Date.now();
const elapsed = (from, to) => Math.max(0, to - from);

function elementsOf(array, label) {
  if (Array.isArray(array)) return array;
  if (ArrayBuffer.isView(array) && !(array instanceof DataView)) return array;
  throw new TypeError(`${label} must be an array or typed array`);
}

// One column: its bytes and, for an f32 column with missing values, its validity bitmap.
function packColumn(array, layout) {
  const items = elementsOf(array, layout.label);
  const count = items.length;
  if (layout.scalar === 'f32') {
    const bytes = new Uint8Array(count * 4);
    const view = new DataView(bytes.buffer);
    const validity = new Uint8Array(Math.ceil(count / 8));
    let missing = false;
    for (let i = 0; i < count; i += 1) {
      const raw = items[i];
      const value = isPresent(raw) ? Number(raw) : NaN;
      if (isPresent(raw) && Number.isFinite(value)) {
        view.setFloat32(i * 4, value, true);
        validity[i >> 3] |= 1 << (i & 7);
      } else {
        view.setUint32(i * 4, MISSING_F32_BITS, true);
        missing = true;
      }
    }
    return { count, bytes, validity: missing ? validity : null };
  }
  if (layout.scalar === 'i32') {
    const bytes = new Uint8Array(count * 4);
    const view = new DataView(bytes.buffer);
    for (let i = 0; i < count; i += 1) {
      const value = items[i];
      if (!Number.isSafeInteger(value) || value < I32_MIN || value > I32_MAX) {
        throw new TypeError(`${layout.label} must contain signed 32-bit integers`);
      }
      view.setInt32(i * 4, value, true);
    }
    return { count, bytes, validity: null };
  }
  const bytes = new Uint8Array(count * 8);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < count; i += 1) {
    const value = items[i];
    if (!Number.isFinite(value)) throw new TypeError(`${layout.label} must contain finite numbers`);
    view.setFloat64(i * 8, value, true);
  }
  return { count, bytes, validity: null };
}

// Takes the present arrays of `layouts` out of `owner` (a copy) into columns.
function extractColumns(owner, layouts, mutationIndex, columns) {
  for (const layout of layouts) {
    if (!isPresent(owner[layout.member])) continue;
    const packed = packColumn(owner[layout.member], layout);
    delete owner[layout.member];
    columns.push({ mutationIndex, field: layout.field, scalarType: layout.scalar, ...packed });
  }
}

function commandHistogram(mutations) {
  const counts = new Map();
  for (const mutation of mutations) {
    const command = typeof mutation.command === 'string' && mutation.command !== '' ? mutation.command : 'unknown';
    counts.set(command, (counts.get(command) ?? 0) + 1);
  }
  return [...counts].map(([command, count]) => `${command}:${count}`).join(',');
}

// The envelope of an atomic mutation batch request. Options: `now` (a clock in milliseconds)
// and `onTiming` (receives one frozen timing record per call).
export function encodePackedAtomicMutationBatch(request, options = {}) {
  const now = typeof options.now === 'function' ? options.now : defaultNow;
  const started = now();
  if (!isPlainObject(request)) throw new TypeError('Packed atomic mutation request must be an object');
  const mutations = Array.isArray(request.mutations) ? request.mutations : [];
  if (mutations.length === 0) throw new TypeError('Packed atomic mutation request requires mutations');

  const columns = [];
  const stripped = mutations.map((mutation, index) => {
    if (!isPlainObject(mutation)) throw new TypeError(`Mutation ${index} must be an object`);
    const copy = { ...mutation };
    extractColumns(copy, MUTATION_FIELDS, index, columns);
    if (isPlainObject(copy.multiscaleLevel)) {
      const level = { ...copy.multiscaleLevel };
      extractColumns(level, MULTISCALE_FIELDS, index, columns);
      copy.multiscaleLevel = level;
    }
    return copy;
  });

  // Every block (column or bitmap) starts on an 8-byte boundary after the one before it.
  let end = 0;
  let numericBytes = 0;
  const fields = columns.map((column) => {
    const relativeOffset = alignUp(end);
    end = relativeOffset + column.bytes.length;
    numericBytes += column.bytes.length;
    let validityOffset = null;
    let validityLength = 0;
    if (column.validity) {
      validityOffset = alignUp(end);
      validityLength = column.validity.length;
      end = validityOffset + validityLength;
      numericBytes += validityLength;
    }
    column.relativeOffset = relativeOffset;
    column.validityOffset = validityOffset;
    return {
      mutationIndex: column.mutationIndex,
      field: column.field,
      scalarType: column.scalarType,
      count: column.count,
      relativeOffset,
      byteLength: column.bytes.length,
      validityOffset,
      validityLength,
      alignment: ALIGNMENT,
    };
  });
  const packed = now();

  const directory = encodePortableBinaryValue({
    contractName: PACKED_ATOMIC_MUTATION_CONTRACT,
    contractVersion: PACKED_ATOMIC_MUTATION_VERSION,
    request: { ...request, mutations: stripped },
    fields,
  });
  const encoded = now();

  const dataOffset = alignUp(HEADER_SIZE + directory.length);
  const totalLength = dataOffset + end;
  const out = new Uint8Array(totalLength);
  const view = new DataView(out.buffer);
  for (let i = 0; i < MAGIC.length; i += 1) out[i] = MAGIC.charCodeAt(i);
  view.setUint16(8, PACKED_ATOMIC_MUTATION_VERSION, true);
  view.setUint16(10, HEADER_SIZE, true);
  view.setUint32(12, directory.length, true);
  view.setBigUint64(16, BigInt(dataOffset), true);
  view.setBigUint64(24, BigInt(totalLength), true);
  out.set(directory, HEADER_SIZE);
  for (const column of columns) {
    out.set(column.bytes, dataOffset + column.relativeOffset);
    if (column.validity) out.set(column.validity, dataOffset + column.validityOffset);
  }
  const finished = now();

  if (typeof options.onTiming === 'function') {
    options.onTiming(
      Object.freeze({
        normalizationAndNumericPackingMs: elapsed(started, packed),
        controlDirectoryEncodingMs: elapsed(packed, encoded),
        envelopeAssemblyMs: elapsed(encoded, finished),
        totalMs: elapsed(started, finished),
        requestBytes: totalLength,
        controlBytes: directory.length,
        numericBytes,
        mutationCount: mutations.length,
        fieldCount: fields.length,
        commandHistogram: commandHistogram(mutations),
      }),
    );
  }
  return out;
}
