// ZIP archives from a drop or the Open dialog: the central directory is read from the file's
// tail, each entry is read on demand from its own byte range and inflated with a cap.

import { ARCHIVE_ENTRY_CAP_BYTES, ArchiveEntryTooLargeError, inflateBounded } from './bounded-inflate.js';

export const ZIP_TAIL_BYTES = 65557;
const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;
const ZIP64_LOCATOR = 0x07064b50;
const ZIP64_EOCD = 0x06064b50;

export const ZIP_DAMAGED_MESSAGE = 'The ZIP archive is damaged or truncated.';

export async function readSourceRange(source, start, end) {
  if (source && source.bytes instanceof Uint8Array) return source.bytes.subarray(start, end);
  if (!source || typeof source.slice !== 'function') throw new Error('Import source does not support bounded reads.');
  try {
    const part = source.slice(start, end);
    const buffer = typeof part.arrayBuffer === 'function' ? await part.arrayBuffer() : part;
    return buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  } catch {
    throw new Error('Import source range could not be read.');
  }
}

const sizeOf = (source) => (source && source.bytes instanceof Uint8Array ? source.bytes.byteLength : Number(source && source.size) || 0);

function locateEndOfCentralDirectory(tail) {
  const view = new DataView(tail.buffer, tail.byteOffset, tail.byteLength);
  for (let i = tail.byteLength - 22; i >= 0; i -= 1) {
    if (view.getUint32(i, true) !== EOCD) continue;
    const commentLength = view.getUint16(i + 20, true);
    if (i + 22 + commentLength > tail.byteLength) continue;
    return i;
  }
  return -1;
}

const decodeName = (bytes, utf8) => {
  try {
    return new TextDecoder(utf8 ? 'utf-8' : 'utf-8', { fatal: false }).decode(bytes);
  } catch {
    return '';
  }
};

// Lists the archive's entries: {path, name, method, compressedSize, size, localHeaderOffset,
// encrypted, directory}. Throws the damaged-archive message when the directory is unreadable.
export async function listZipEntries(source) {
  const total = sizeOf(source);
  if (total < 22) throw new Error(ZIP_DAMAGED_MESSAGE);
  const tailStart = Math.max(0, total - ZIP_TAIL_BYTES);
  const tail = await readSourceRange(source, tailStart, total);
  const at = locateEndOfCentralDirectory(tail);
  if (at < 0) throw new Error(ZIP_DAMAGED_MESSAGE);
  const view = new DataView(tail.buffer, tail.byteOffset, tail.byteLength);
  let count = view.getUint16(at + 10, true);
  let dirSize = view.getUint32(at + 12, true);
  let dirOffset = view.getUint32(at + 16, true);
  if (count === 0xffff || dirSize === 0xffffffff || dirOffset === 0xffffffff) {
    const locator = at - 20;
    if (locator < 0 || view.getUint32(locator, true) !== ZIP64_LOCATOR) throw new Error(ZIP_DAMAGED_MESSAGE);
    const zip64At = Number(view.getBigUint64(locator + 8, true));
    const record = await readSourceRange(source, zip64At, zip64At + 56);
    const rv = new DataView(record.buffer, record.byteOffset, record.byteLength);
    if (record.byteLength < 56 || rv.getUint32(0, true) !== ZIP64_EOCD) throw new Error(ZIP_DAMAGED_MESSAGE);
    count = Number(rv.getBigUint64(32, true));
    dirSize = Number(rv.getBigUint64(40, true));
    dirOffset = Number(rv.getBigUint64(48, true));
  }
  if (dirOffset + dirSize > total) throw new Error(ZIP_DAMAGED_MESSAGE);
  const dir = await readSourceRange(source, dirOffset, dirOffset + dirSize);
  const dv = new DataView(dir.buffer, dir.byteOffset, dir.byteLength);
  const entries = [];
  let p = 0;
  for (let i = 0; i < count; i += 1) {
    if (p + 46 > dir.byteLength || dv.getUint32(p, true) !== CENTRAL) throw new Error(ZIP_DAMAGED_MESSAGE);
    const flags = dv.getUint16(p + 8, true);
    const method = dv.getUint16(p + 10, true);
    let compressedSize = dv.getUint32(p + 20, true);
    let size = dv.getUint32(p + 24, true);
    const nameLength = dv.getUint16(p + 28, true);
    const extraLength = dv.getUint16(p + 30, true);
    const commentLength = dv.getUint16(p + 32, true);
    let localHeaderOffset = dv.getUint32(p + 42, true);
    if (p + 46 + nameLength + extraLength + commentLength > dir.byteLength) throw new Error(ZIP_DAMAGED_MESSAGE);
    const path = decodeName(dir.subarray(p + 46, p + 46 + nameLength), (flags & 0x800) !== 0);
    // ZIP64 extra field: the sizes and offset that the fixed fields mark as 0xffffffff.
    let e = p + 46 + nameLength;
    const extraEnd = e + extraLength;
    while (e + 4 <= extraEnd) {
      const id = dv.getUint16(e, true);
      const len = dv.getUint16(e + 2, true);
      if (id === 0x0001) {
        let q = e + 4;
        if (size === 0xffffffff && q + 8 <= e + 4 + len) { size = Number(dv.getBigUint64(q, true)); q += 8; }
        if (compressedSize === 0xffffffff && q + 8 <= e + 4 + len) { compressedSize = Number(dv.getBigUint64(q, true)); q += 8; }
        if (localHeaderOffset === 0xffffffff && q + 8 <= e + 4 + len) localHeaderOffset = Number(dv.getBigUint64(q, true));
      }
      e += 4 + len;
    }
    const pieces = path.split('/');
    entries.push({
      index: i, path, name: pieces[pieces.length - 1] || path, method, compressedSize, size, localHeaderOffset,
      encrypted: (flags & 1) !== 0, directory: path.endsWith('/'),
    });
    p += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

// The entry's inflated bytes, reading only its own range.
export async function readZipEntryBytes(source, entry, { cap = ARCHIVE_ENTRY_CAP_BYTES } = {}) {
  if (entry.encrypted) throw new Error(`${entry.path} is encrypted and cannot be read.`);
  if (entry.size > cap) throw new ArchiveEntryTooLargeError(entry.path, cap);
  const header = await readSourceRange(source, entry.localHeaderOffset, entry.localHeaderOffset + 30);
  const hv = new DataView(header.buffer, header.byteOffset, header.byteLength);
  if (header.byteLength < 30 || hv.getUint32(0, true) !== LOCAL) throw new Error(ZIP_DAMAGED_MESSAGE);
  const start = entry.localHeaderOffset + 30 + hv.getUint16(26, true) + hv.getUint16(28, true);
  const end = start + entry.compressedSize;
  if (end > sizeOf(source)) throw new Error(ZIP_DAMAGED_MESSAGE);
  const compressed = await readSourceRange(source, start, end);
  if (entry.method === 0) {
    if (compressed.byteLength > cap) throw new ArchiveEntryTooLargeError(entry.path, cap);
    return compressed.slice();
  }
  if (entry.method !== 8) throw new Error(`${entry.path} uses an unsupported ZIP compression method.`);
  return inflateBounded(compressed, { format: 'deflate-raw', cap, name: entry.path });
}
