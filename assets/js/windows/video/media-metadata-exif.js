// EXIF in JPEG and HEIC images: the TIFF structure's first IFD and its EXIF IFD, and the EXIF date
// form "YYYY:MM:DD hh:mm:ss" with an optional zone offset.
import {
  cleanText, fileSizeOf, localTimeToInstant, parseZoneOffset, readSlice, u16be, u16le, u32be, u32le, zonedTimeToInstant,
} from './media-metadata-bytes.js';
import { deviceIdentity } from './media-metadata-names.js';

const JPEG_READ_BYTES = 4 * 1024 * 1024;
const HEIC_MAX_BYTES = 50331648;
const HEIC_MAX_CANDIDATES = 64;
const MAX_IFD_ENTRIES = 1024;
const MAX_ASCII_CHARS = 256;

const TAG = {
  make: 271, model: 272, orientation: 274, software: 305, dateTime: 306, exifPointer: 34665,
  exposureTime: 33434, fNumber: 33437, iso: 34855, dateTimeOriginal: 36867, offsetTimeOriginal: 36881,
  focalLength: 37386, pixelX: 40962, pixelY: 40963, bodySerial: 42033, lensModel: 42036,
};
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
const TYPE_SIZE = { 1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8 };

// The EXIF date text as an instant: with an offset (±hh:mm or ±hhmm) exactly, else as a local
// time of the display zone. Null for a malformed or impossible date.
export function parseExifDate(dateText, offsetText, options) {
  const m = /^\s*(\d{4})[:-](\d{2})[:-](\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.\d*)?\s*$/.exec(String(dateText ?? ''));
  if (!m) return null;
  const parts = m.slice(1, 7).map(Number);
  const offsetSource = offsetText === undefined || offsetText === null ? '' : String(offsetText).trim();
  if (offsetSource) {
    const offset = /^[+-]\d{2}:?\d{2}$/.test(offsetSource) ? parseZoneOffset(offsetSource) : undefined;
    if (offset !== undefined) return zonedTimeToInstant(...parts, offset);
  }
  return localTimeToInstant(...parts, options);
}

// The TIFF structure at `base`: {make, model, ...} or null when the header or IFD0 is unusable.
export function parseTiff(bytes, base) {
  const order = u16be(bytes, base);
  let little;
  if (order === 0x4949) little = true;
  else if (order === 0x4d4d) little = false;
  else return null;
  const r16 = (i) => (little ? u16le(bytes, base + i) : u16be(bytes, base + i));
  const r32 = (i) => (little ? u32le(bytes, base + i) : u32be(bytes, base + i));
  if (r16(2) !== 42) return null;
  const length = bytes.length - base;

  const readIfd = (offset) => {
    const count = r16(offset);
    if (offset === undefined || offset < 8 || count === undefined || count === 0 || count > MAX_IFD_ENTRIES) return null;
    if (offset + 2 + count * 12 > length) return null;
    const entries = new Map();
    for (let k = 0; k < count; k += 1) {
      const at = offset + 2 + k * 12;
      const tag = r16(at);
      if (!entries.has(tag)) entries.set(tag, { type: r16(at + 2), count: r32(at + 4), at: at + 8 });
    }
    return entries;
  };
  const valueAt = (entry) => {
    const size = (TYPE_SIZE[entry.type] ?? 0) * entry.count;
    if (!size) return undefined;
    const offset = size <= 4 ? entry.at : r32(entry.at);
    return offset !== undefined && offset + size <= length ? offset : undefined;
  };
  const ascii = (ifd, tag) => {
    const entry = ifd && ifd.get(tag);
    if (!entry || entry.type !== 2 || entry.count < 1 || entry.count > MAX_ASCII_CHARS) return '';
    const at = valueAt(entry);
    if (at === undefined) return '';
    let length = 0;
    while (length < entry.count && bytes[base + at + length] !== 0) length += 1;
    const raw = bytes.subarray(base + at, base + at + length);
    let text;
    try {
      text = strictUtf8.decode(raw);
    } catch {
      text = String.fromCharCode(...raw);
    }
    return cleanText(text);
  };
  const number = (ifd, tag) => {
    const entry = ifd && ifd.get(tag);
    if (!entry || entry.count !== 1) return undefined;
    if (entry.type === 3) return r16(entry.at);
    if (entry.type === 4) return r32(entry.at);
    if (entry.type === 5) {
      const at = valueAt(entry);
      if (at === undefined) return undefined;
      const num = r32(at);
      const den = r32(at + 4);
      return den ? num / den : undefined;
    }
    return undefined;
  };

  const ifd0 = readIfd(r32(4));
  if (!ifd0) return null;
  const exifPointer = number(ifd0, TAG.exifPointer);
  const exif = exifPointer !== undefined ? readIfd(exifPointer) : null;
  return {
    make: ascii(ifd0, TAG.make),
    model: ascii(ifd0, TAG.model),
    software: ascii(ifd0, TAG.software),
    orientation: number(ifd0, TAG.orientation),
    dateTime: ascii(ifd0, TAG.dateTime),
    dateTimeOriginal: ascii(exif, TAG.dateTimeOriginal),
    offsetTimeOriginal: ascii(exif, TAG.offsetTimeOriginal),
    width: number(exif, TAG.pixelX),
    height: number(exif, TAG.pixelY),
    iso: number(exif, TAG.iso),
    exposureSeconds: number(exif, TAG.exposureTime),
    aperture: number(exif, TAG.fNumber),
    focalLengthMm: number(exif, TAG.focalLength),
    lensModel: ascii(exif, TAG.lensModel),
    serialNumber: ascii(exif, TAG.bodySerial),
  };
}

// The image result of a TIFF structure (or of none): the capture time, identity fields and
// photo details; `sources` names the two time sources of the format.
function imageResult(tiff, options, sources, evidence) {
  const result = {
    captureTimestampMs: null, durationMs: 0, timestampReference: 'start', source: 'unknown', metadataVersion: 2,
    make: '', model: '', software: '', serialNumber: '', hasExplicitZone: false, deviceEvidence: evidence, metadataFields: {},
  };
  if (!tiff) return result;
  const dateText = tiff.dateTimeOriginal || tiff.dateTime;
  const offsetText = tiff.dateTimeOriginal ? tiff.offsetTimeOriginal : '';
  const zoned = Boolean(offsetText) && /^\s*[+-]\d{2}:?\d{2}\s*$/.test(offsetText);
  const ms = dateText ? parseExifDate(dateText, zoned ? offsetText : '', options) : null;
  if (ms !== null) {
    result.captureTimestampMs = ms;
    result.source = zoned ? sources[0] : sources[1];
    result.hasExplicitZone = zoned;
    result.timezoneEvidence = zoned ? 'embedded-offset' : 'display-timezone';
  }
  Object.assign(result, deviceIdentity(tiff.make, tiff.model));
  result.software = tiff.software;
  result.serialNumber = tiff.serialNumber;
  for (const key of ['width', 'height', 'orientation', 'iso', 'exposureSeconds', 'aperture', 'focalLengthMm']) {
    if (Number.isFinite(tiff[key])) result[key] = tiff[key];
  }
  if (tiff.lensModel) result.lensModel = tiff.lensModel;
  for (const [key, value] of [['Make', tiff.make], ['Model', tiff.model], ['Software', tiff.software]]) {
    if (value) result.metadataFields[key] = value;
  }
  return result;
}

// The first APP1 "Exif\0\0" segment of the first 4 MiB, walked marker by marker up to SOS or EOI.
export async function readJpegMetadata(file, options = {}) {
  const size = fileSizeOf(file);
  if (size === null) return null;
  const bytes = await readSlice(file, 0, Math.min(size, JPEG_READ_BYTES));
  if (!bytes || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let tiff = null;
  let at = 2;
  while (at + 4 <= bytes.length) {
    if (bytes[at] !== 0xff) break;
    let marker = bytes[at + 1];
    while (marker === 0xff && at + 2 < bytes.length) {
      at += 1;
      marker = bytes[at + 1];
    }
    if (marker === 0xda || marker === 0xd9) break;
    if (marker === 0x01 || marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    const length = u16be(bytes, at + 2);
    if (length === undefined || length < 2) break;
    const data = at + 4;
    if (marker === 0xe1 && length >= 8 && bytes[data] === 0x45 && bytes[data + 1] === 0x78 && bytes[data + 2] === 0x69
      && bytes[data + 3] === 0x66 && bytes[data + 4] === 0 && bytes[data + 5] === 0) {
      const end = Math.min(bytes.length, at + 2 + length);
      tiff = parseTiff(bytes.subarray(0, end), at + 10);
      break;
    }
    at += 2 + length;
  }
  return imageResult(tiff, options, ['exif-original', 'exif-original-local-zone'], 'EXIF make/model');
}

// Files up to 48 MiB, read whole and scanned for "Exif\0\0" or a TIFF header.
export async function readHeicMetadata(file, options = {}) {
  const size = fileSizeOf(file);
  if (size === null || size > HEIC_MAX_BYTES) return null;
  const bytes = await readSlice(file, 0, size);
  if (!bytes) return null;
  let tiff = null;
  let candidates = 0;
  for (let i = 0; i + 8 <= bytes.length && candidates < HEIC_MAX_CANDIDATES; i += 1) {
    const c = bytes[i];
    let base = -1;
    if (c === 0x45 && bytes[i + 1] === 0x78 && bytes[i + 2] === 0x69 && bytes[i + 3] === 0x66 && bytes[i + 4] === 0 && bytes[i + 5] === 0) base = i + 6;
    else if (c === 0x49 && bytes[i + 1] === 0x49 && bytes[i + 2] === 42 && bytes[i + 3] === 0) base = i;
    else if (c === 0x4d && bytes[i + 1] === 0x4d && bytes[i + 2] === 0 && bytes[i + 3] === 42) base = i;
    if (base < 0) continue;
    candidates += 1;
    tiff = parseTiff(bytes, base);
    if (tiff) break;
    if (base > i) i = base - 1;
  }
  return imageResult(tiff, options, ['heic-exif', 'heic-exif-local-zone'], 'EXIF make/model');
}
