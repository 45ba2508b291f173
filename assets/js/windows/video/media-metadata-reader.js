// What a picked video, photo or sound file says about itself: recording time, duration, camera
// identity and, for drones, position. Reads random-access slices of the file only, never throws,
// and gives what it could read of a damaged file.
import { cleanText, fileSizeOf } from './media-metadata-bytes.js';
import { parseExifDate, readHeicMetadata, readJpegMetadata } from './media-metadata-exif.js';
import { deviceIdentity, deviceSuggestionFor, fileNameOf, parseVideoFilenameTimestamp } from './media-metadata-names.js';
import { readQuickTimeMetadata } from './media-metadata-quicktime.js';

const METADATA_VERSION = 3;

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function readerFor(mime, extension) {
  if (mime.startsWith('video/') || ['mov', 'mp4', 'm4v', 'm4a'].includes(extension)) return readQuickTimeMetadata;
  if (mime === 'image/jpeg' || extension === 'jpg' || extension === 'jpeg') return readJpegMetadata;
  if (mime === 'image/heic' || mime === 'image/heif' || extension === 'heic' || extension === 'heif') return readHeicMetadata;
  return null;
}

async function readSafely(reader, file, options) {
  try {
    const result = await reader(file, options);
    return result && typeof result === 'object' ? result : null;
  } catch {
    return null;
  }
}

export async function extract(file, options = {}) {
  try {
    if (fileSizeOf(file) === null) return null;
    const opts = options && typeof options === 'object' ? options : {};
    const name = fileNameOf(file, opts);
    const mime = cleanText(typeof opts.mimeType === 'string' ? opts.mimeType : file.type).toLowerCase();
    const extension = extensionOf(name);
    const reader = readerFor(mime, extension);
    const read = reader ? await readSafely(reader, file, opts) : null;
    const fromName = parseVideoFilenameTimestamp(name, opts);

    const result = read ? { ...read } : { captureTimestampMs: null, durationMs: null, timestampReference: 'start', source: 'unknown' };
    result.timestampReference = 'start';
    if (!Number.isFinite(result.captureTimestampMs)) {
      result.captureTimestampMs = null;
      if (fromName !== null) {
        result.captureTimestampMs = fromName;
        result.source = 'filename-local-time';
        result.timezoneEvidence = 'display-timezone';
      } else {
        result.source = 'unknown';
      }
    }
    const nameSources = new Set(['filename-local-time', 'video-filename-local-time']);
    const embedded = Number.isFinite(read && read.embeddedTimestampMs) ? read.embeddedTimestampMs
      : read && Number.isFinite(read.captureTimestampMs) && !nameSources.has(read.source) ? read.captureTimestampMs : null;
    result.embeddedTimestampMs = embedded;
    result.embeddedTimestampSource = embedded === null ? 'unknown' : (read.embeddedTimestampSource && read.embeddedTimestampSource !== 'unknown' ? read.embeddedTimestampSource : read.source);
    const readName = read && Number.isFinite(read.filenameTimestampMs) ? read.filenameTimestampMs : null;
    result.filenameTimestampMs = readName ?? fromName;

    const identity = deviceIdentity(read ? read.make : '', read ? read.model : '');
    Object.assign(result, identity);
    result.deviceEvidence = identity.deviceName ? cleanText(read && read.deviceEvidence) : '';
    if (!identity.deviceName) {
      const suggestion = deviceSuggestionFor(name);
      if (suggestion) result.deviceSuggestion = suggestion;
    }
    if (identity.deviceFamily === 'samsung' && result.filenameTimestampMs !== null) result.filenameClockEvidence = 'samsung-camera-filename';
    result.metadataVersion = METADATA_VERSION;
    result.fileType = mime || extension;
    if (!result.metadataFields || typeof result.metadataFields !== 'object') result.metadataFields = {};
    return result;
  } catch {
    return null;
  }
}

export const TillerwiseMediaMetadata = Object.freeze({
  extract,
  readQuickTimeMetadata: (file, options) => readSafely(readQuickTimeMetadata, file, options ?? {}),
  readJpegMetadata: (file, options) => readSafely(readJpegMetadata, file, options ?? {}),
  readHeicMetadata: (file, options) => readSafely(readHeicMetadata, file, options ?? {}),
  parseExifDate: (dateText, offsetText, options) => {
    try {
      return parseExifDate(dateText, offsetText, options);
    } catch {
      return null;
    }
  },
  parseVideoFilenameTimestamp: (fileName, options) => {
    try {
      return parseVideoFilenameTimestamp(fileName, options);
    } catch {
      return null;
    }
  },
});

if (typeof globalThis === 'object' && globalThis) {
  globalThis.TillerwiseMediaMetadata = TillerwiseMediaMetadata;
  globalThis.TillerwiseIPhoneMediaMetadata = TillerwiseMediaMetadata;
}

export default TillerwiseMediaMetadata;
