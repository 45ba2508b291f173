// Byte access for the media metadata reader: bounded slices of a File, Blob or any object with
// `size` and `slice(start, end).arrayBuffer()`, big- and little-endian reads that answer
// undefined outside the buffer, text cleaning and local-time conversion.

export const MAX_TEXT_CHARS = 512;

export function fileSizeOf(file) {
  if (!file || typeof file.slice !== 'function') return null;
  const size = Number(file.size);
  return Number.isFinite(size) && size >= 0 ? Math.floor(size) : null;
}

// Bytes [start, end) clamped to the file; null when nothing lies there or the read fails.
export async function readSlice(file, start, end) {
  const size = fileSizeOf(file);
  if (size === null) return null;
  const from = Math.max(0, Math.floor(Number(start) || 0));
  const to = Math.min(size, Math.floor(Number(end) || 0));
  if (!(to > from)) return null;
  try {
    const blob = file.slice(from, to);
    const buffer = blob && typeof blob.arrayBuffer === 'function' ? await blob.arrayBuffer() : null;
    if (!(buffer instanceof ArrayBuffer) && !ArrayBuffer.isView(buffer)) return null;
    const bytes = buffer instanceof ArrayBuffer ? new Uint8Array(buffer) : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    return bytes.length > to - from ? bytes.subarray(0, to - from) : bytes;
  } catch {
    return null;
  }
}

export function u8(b, i) {
  return i >= 0 && i < b.length ? b[i] : undefined;
}

export function u16be(b, i) {
  return i >= 0 && i + 2 <= b.length ? (b[i] << 8) | b[i + 1] : undefined;
}

export function u32be(b, i) {
  return i >= 0 && i + 4 <= b.length ? ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) : undefined;
}

// A 64-bit unsigned value as a Number, undefined when it is not exactly representable.
export function u64be(b, i) {
  const hi = u32be(b, i);
  const lo = u32be(b, i + 4);
  if (hi === undefined || lo === undefined || hi > 0x1fffff) return undefined;
  return hi * 4294967296 + lo;
}

export function u16le(b, i) {
  return i >= 0 && i + 2 <= b.length ? b[i] | (b[i + 1] << 8) : undefined;
}

export function u32le(b, i) {
  return i >= 0 && i + 4 <= b.length ? (b[i] | (b[i + 1] << 8) | (b[i + 2] << 16)) + ((b[i + 3] << 24) >>> 0) : undefined;
}

export function f32be(b, i) {
  if (!(i >= 0 && i + 4 <= b.length)) return undefined;
  return new DataView(b.buffer, b.byteOffset + i, 4).getFloat32(0, false);
}

export function fourcc(b, i) {
  if (!(i >= 0 && i + 4 <= b.length)) return '';
  return String.fromCharCode(b[i], b[i + 1], b[i + 2], b[i + 3]);
}

const utf8 = new TextDecoder('utf-8', { fatal: false });

// Control characters removed, trimmed, at most 512 characters.
export function cleanText(value) {
  if (value === undefined || value === null) return '';
  // eslint-disable-next-line no-control-regex
  return String(value).replace(/[\u0000-\u001f\u007f-\u009f]/g, '').trim().slice(0, MAX_TEXT_CHARS);
}

export function decodeText(b, start, end, maxBytes = MAX_TEXT_CHARS) {
  const from = Math.max(0, start);
  const to = Math.min(b.length, end, from + maxBytes);
  if (!(to > from)) return '';
  return utf8.decode(b.subarray(from, to)).replace(/\u0000+$/, '');
}

export function validCivilDate(y, mo, d, h, mi, s) {
  if (![y, mo, d, h, mi, s].every(Number.isInteger)) return false;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return false;
  const t = new Date(Date.UTC(2000, mo - 1, d));
  t.setUTCFullYear(y);
  return t.getUTCMonth() === mo - 1 && t.getUTCDate() === d;
}

function pad(n, width = 2) {
  return String(n).padStart(width, '0');
}

// A local date and time without a zone: through the caller's display time zone when given,
// else the host's local zone. Null for a date that does not exist.
export function localTimeToInstant(y, mo, d, h, mi, s, options) {
  if (!validCivilDate(y, mo, d, h, mi, s)) return null;
  const parse = options && typeof options.parseTimestamp === 'function' ? options.parseTimestamp : null;
  if (parse) {
    let value;
    try {
      value = parse(`${pad(y, 4)}-${pad(mo)}-${pad(d)} ${pad(h)}:${pad(mi)}:${pad(s)}`, Date.now());
    } catch {
      return null;
    }
    const ms = value instanceof Date ? value.getTime() : Number(value);
    return value !== null && value !== undefined && Number.isFinite(ms) ? ms : null;
  }
  const t = new Date(2000, mo - 1, d, h, mi, s);
  t.setFullYear(y);
  const ms = t.getTime();
  return Number.isFinite(ms) ? ms : null;
}

// An instant from a civil time and a zone offset in minutes east of UTC.
export function zonedTimeToInstant(y, mo, d, h, mi, s, offsetMinutes, fractionMs = 0) {
  if (!validCivilDate(y, mo, d, h, mi, s) || !Number.isFinite(offsetMinutes)) return null;
  const t = new Date(Date.UTC(2000, mo - 1, d, h, mi, s));
  t.setUTCFullYear(y);
  const ms = t.getTime() - offsetMinutes * 60000 + fractionMs;
  return Number.isFinite(ms) ? ms : null;
}

// "Z", "+hh:mm", "+hhmm" or "+hh" in minutes east of UTC; undefined when absent or malformed.
export function parseZoneOffset(text) {
  const m = /^\s*(?:(Z)|([+-])(\d{2}):?(\d{2})?)\s*$/i.exec(String(text ?? ''));
  if (!m) return undefined;
  if (m[1]) return 0;
  const hours = Number(m[3]);
  const minutes = Number(m[4] ?? 0);
  if (hours > 23 || minutes > 59) return undefined;
  return (m[2] === '-' ? -1 : 1) * (hours * 60 + minutes);
}
