// The Library's catalogue records: their keys (the stored key, the list key, the day key), the
// record of a log cache entry, normalisation and the merge of records that name one saved log.

import { canonicalizeRecordThumbnail, thumbnailFromFlatFields, validateLibraryThumbnailPayload } from './library-thumbnail-payload.mjs';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const finite = (value) => (value === null || value === undefined || value === '' ? null : Number.isFinite(Number(value)) ? Number(value) : null);

export const CACHE_ENTRY_NAME_PATTERN = /\.sw2$/i;
export const SAILGP_FIELDS = Object.freeze(['sailGpSessionId', 'sailGpConfigId', 'sailGpVenue', 'sailGpSessionType',
  'sailGpPerformancePolarId', 'sailGpFrequency', 'sailGpPolarNumber', 'sailGpWingType', 'sailGpBoardType', 'sailGpRudderType',
  'sailGpWingConfigNumber', 'sailGpBoardSelectionNumber', 'sailGpRudderSelectionNumber']);
const META_FIELDS = Object.freeze(['teamName', 'eventName', 'venueName', 'raceNumber', 'sailingClass', 'timeZone', 'raceType', 'season',
  'fileSource', 'logKind', 'originalFileName', 'sailGpTwsKmhBucketSummary', ...SAILGP_FIELDS]);

// The stored key of a record (the first rule that gives a non-blank text), or ''.
export function catalogKeyOf(record) {
  if (!isObject(record)) return '';
  const own = text(record.catalogKey);
  if (own !== '') return own;
  const sourceType = text(record.sourceType).toLowerCase();
  const fileName = text(record.fileName);
  const size = Number(record.fileSize);
  const modified = Number(record.fileLastModified);
  if ((sourceType === 'file' || sourceType === 'influx') && fileName !== '' && record.fileSize !== null && record.fileSize !== ''
    && record.fileLastModified !== null && record.fileLastModified !== '' && Number.isFinite(size) && Number.isFinite(modified)) {
    return `src:${sourceType}|${fileName.toLowerCase()}|${size}|${modified}`;
  }
  const entry = text(record.cacheEntryName);
  if (entry !== '') return `cache:${entry.toLowerCase()}`;
  const name = text(record.fileName) || text(record.name);
  const sizeAny = finite(record.fileSize ?? record.size);
  const modifiedAny = finite(record.fileLastModified ?? record.lastModified);
  if (name !== '' && sizeAny !== null && modifiedAny !== null) {
    return `file:${sourceType || 'file'}|${name}|${Math.round(sizeAny)}|${Math.round(modifiedAny)}`;
  }
  return '';
}

// The list's key: the trimmed, lower-cased entry name, else file name, else original file name.
export function listKeyOf(record) {
  return (text(record?.cacheEntryName) || text(record?.fileName) || text(record?.originalFileName)).toLowerCase();
}

export function dayKeyOf(record) {
  const ts = finite(record?.startTs);
  if (ts === null) return 'Unknown';
  const date = new Date(ts);
  return Number.isNaN(date.getTime()) ? 'Unknown' : date.toISOString().slice(0, 10);
}

// The boat number as the native side normalises it: a whole number from 1 to 2^31 - 1, else 1.
export function normalizeBoatNumber(value) {
  const raw = Array.isArray(value) && value.length === 1 ? value[0] : value;
  const number = typeof raw === 'string' ? (raw.trim() === '' ? NaN : Number(raw.trim())) : typeof raw === 'number' ? raw : NaN;
  return Number.isInteger(number) && number >= 1 && number <= 2147483647 ? number : 1;
}

const stripExtension = (name) => text(name).replace(/\.[^./\\]+$/, '');

// The catalogue record of one entry of the cache listing (`list_sw2_cache_entry_meta`).
export function recordFromCacheEntry(entry) {
  const meta = isObject(entry?.meta) ? entry.meta : {};
  const fileMeta = isObject(entry?.file_meta) ? entry.file_meta : {};
  const entryName = text(entry?.entry_name) || text(fileMeta.cache_entry_name) || text(fileMeta.name);
  const record = {
    cacheEntryName: entryName,
    fileName: entryName,
    fileSize: finite(fileMeta.size) ?? 0,
    fileLastModified: finite(fileMeta.last_modified) ?? 0,
    sourceType: 'file',
    sw2FormatVersion: finite(meta.tiwVersion),
    logName: text(meta.headerTitle) || stripExtension(meta.originalFileName) || stripExtension(entryName),
    boatNumber: normalizeBoatNumber(meta.boatNumber ?? meta.boatNo),
    startTs: finite(meta.firstTs),
    endTs: finite(meta.lastTs),
    rowsCount: finite(meta.rowsCount),
    // The value columns the file stores (an open is weighed by them before it starts).
    valueCount: finite(meta.valueCount),
    comments: text(meta.headerComments),
  };
  for (const key of META_FIELDS) {
    const value = meta[key];
    if (value !== undefined && value !== null && text(value) !== '') record[key] = typeof value === 'number' ? value : text(value);
  }
  if (record.raceNumber !== undefined) record.raceNumber = finite(record.raceNumber);
  if (meta.isSailGpCsv === true) record.isSailGpCsv = true;
  const thumbnail = validateLibraryThumbnailPayload(meta.thumbnail) ?? thumbnailFromFlatFields(meta, 'embedded');
  if (thumbnail) record.thumbnail = thumbnail;
  return record;
}

// A record fit for the catalogue: boat number normalised, the entry name taken from a file name
// that is one, the thumbnail canonical (flat legacy fields allowed).
export function normalizeCatalogRecord(record) {
  if (!isObject(record)) return null;
  const out = canonicalizeRecordThumbnail(record, { allowLegacy: true });
  const sourceType = text(out.sourceType).toLowerCase();
  if (sourceType === 'file' || sourceType === 'influx') out.boatNumber = normalizeBoatNumber(out.boatNumber);
  if (text(out.cacheEntryName) === '' && CACHE_ENTRY_NAME_PATTERN.test(text(out.fileName))) out.cacheEntryName = text(out.fileName);
  for (const key of SAILGP_FIELDS) {
    const short = key.replace(/^sailGp/, '');
    const alias = out[short.charAt(0).toLowerCase() + short.slice(1)];
    if ((out[key] === undefined || out[key] === null || out[key] === '') && out.isSailGpCsv && alias !== undefined) out[key] = alias;
  }
  return out;
}

// Records of one saved log (entry names equal, letter case ignored) become the first one; a
// later record fills only the fields the first lacks. Answers {records, changed}.
export function mergeCatalogRecords(records) {
  const out = [];
  const byEntry = new Map();
  let changed = false;
  for (const record of Array.isArray(records) ? records : []) {
    if (!isObject(record)) {
      changed = true;
      continue;
    }
    const entry = text(record.cacheEntryName).toLowerCase();
    const held = entry === '' ? undefined : byEntry.get(entry);
    if (held === undefined) {
      if (entry !== '') byEntry.set(entry, out.length);
      out.push({ ...record });
      continue;
    }
    changed = true;
    const first = out[held];
    for (const [key, value] of Object.entries(record)) {
      if (first[key] === undefined || first[key] === null || first[key] === '') first[key] = value;
    }
  }
  return { records: out, changed };
}

// Normalises every record and merges those of one saved log. Answers {records, changed}.
export function normalizeCatalogRecords(records) {
  const list = Array.isArray(records) ? records : [];
  const normalized = list.map(normalizeCatalogRecord).filter(Boolean);
  const merged = mergeCatalogRecords(normalized);
  const changed = merged.changed || normalized.length !== list.length
    || normalized.some((r, i) => JSON.stringify(r) !== JSON.stringify(list[i]));
  return { records: merged.records, changed };
}

// The fields of a record that the Library's reads ("library-query") look at.
export function libraryQueryRecord(record, { isOpen = false, importOrder = 0 } = {}) {
  const out = { id: listKeyOf(record), title: text(record.logName) || text(record.fileName), isOpen, importOrder };
  for (const key of ['fileName', 'originalFileName', 'eventName', 'venueName', 'raceNumber', 'sailingClass', 'teamName',
    'boatNumber', 'startTs', 'sourceType', 'fileSource', 'timeZone', 'raceType', 'comments', 'archived', 'logKind', 'isSailGpCsv',
    'sailGpTwsKmhBucketSummary', ...SAILGP_FIELDS]) {
    if (record[key] !== undefined && record[key] !== null && record[key] !== '') out[key] = record[key];
  }
  if (out.sailGpTwsKmhBucketSummary !== undefined) out.windBucket = out.sailGpTwsKmhBucketSummary;
  return out;
}
