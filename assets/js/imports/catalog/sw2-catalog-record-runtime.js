// Library catalogue records derived from an SW2 file's own metadata, the fingerprint of that
// metadata, and the merge of a derived record onto a catalogue entry.

import { normalizeAngle, normalizeEventName, normalizeRaceType, normalizeTimeZoneName } from '../../shared/import-normalization-runtime.js';
import { resolveImportedLogTitle } from '../metadata/import-metadata-shared-runtime.js';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));
const trimmed = (value) => text(value).trim();
const finiteOrNull = (value) => {
  if (value === null || value === undefined || value === '') return null;
  const number = Number(value);
  return Number.isFinite(number) ? number : null;
};
const positiveIntegerOrNull = (value) => {
  const number = finiteOrNull(value);
  return number !== null && Number.isInteger(number) && number > 0 ? number : null;
};

// Object keys sorted at every level, no blanks.
export function canonicalJsonText(value) {
  if (value === undefined) return 'null';
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'number' && !Number.isFinite(value)) return 'null';
    return JSON.stringify(value);
  }
  if (Array.isArray(value)) return `[${value.map(canonicalJsonText).join(',')}]`;
  const keys = Object.keys(value).filter((key) => value[key] !== undefined).sort();
  return `{${keys.map((key) => `${JSON.stringify(key)}:${canonicalJsonText(value[key])}`).join(',')}}`;
}

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1a32Utf16(textValue) {
  let hash = 2166136261;
  for (let i = 0; i < textValue.length; i += 1) {
    hash ^= textValue.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

const SAILGP_FIELDS = Object.freeze([
  'sailGpSessionId', 'sailGpConfigId', 'sailGpVenue', 'sailGpSessionType', 'sailGpPerformancePolarId', 'sailGpPolarNumber',
  'sailGpWingType', 'sailGpBoardType', 'sailGpRudderType', 'sailGpWingConfigNumber', 'sailGpBoardSelectionNumber',
  'sailGpRudderSelectionNumber', 'sailGpTwsKmhMedian', 'sailGpTwsKmhP125', 'sailGpTwsKmhP875', 'sailGpTwsKmhBuckets',
  'sailGpTwsKmhBucketSummary', 'sailGpFrequency',
]);
const VTK_FIELDS = Object.freeze([
  'vtkImportSchemaVersion', 'vtkTimeOriginSeconds', 'vtkCoordinateOriginLatE7', 'vtkCoordinateOriginLonE7', 'vtkIntegerCodebooks',
  'vtkFieldCatalog',
]);

const gpsOffset = (value) => {
  const number = finiteOrNull(value);
  return number !== null && number >= 0 ? Math.round(number * 100) / 100 : null;
};
const rowCountOf = (meta) => finiteOrNull(meta.rowsCount !== undefined ? meta.rowsCount : meta.rows !== undefined ? meta.rows : meta.rowCount);
const isSailGpCsvMeta = (meta) => meta.isSailGpCsv === true || trimmed(meta.csvProviderId).toLowerCase() === 'sailgp-csv';

export function computeSw2MetadataSignature(metaInput) {
  const meta = isObject(metaInput) ? metaInput : {};
  const sailGp = isSailGpCsvMeta(meta);
  const payload = {
    schema: 1,
    metadataSchemaVersion: finiteOrNull(meta.metadataSchemaVersion) || 1,
    originalFileName: trimmed(meta.originalFileName) || null,
    headerTitle: trimmed(meta.headerTitle) || null,
    headerComments: trimmed(meta.headerComments) || null,
    onlineEventSource: meta.onlineEventSource === undefined ? null : meta.onlineEventSource,
    eventName: normalizeEventName(meta.eventName) || null,
    season: trimmed(meta.season) || null,
    venueName: trimmed(meta.venueName) || null,
    raceNumber: positiveIntegerOrNull(meta.raceNumber),
    teamName: trimmed(meta.teamName) || null,
    boatNumber: positiveIntegerOrNull(meta.boatNumber),
    sailingClass: trimmed(meta.sailingClass) || null,
    gpsDeviceOffsetFromBowM: gpsOffset(meta.gpsDeviceOffsetFromBowM),
    bearingSourceMetadata: meta.bearingSourceMetadata === undefined ? null : meta.bearingSourceMetadata,
    fileSource: trimmed(meta.fileSource) || null,
    timeZone: normalizeTimeZoneName(meta.timeZone, 'UTC'),
    raceType: normalizeRaceType(meta.raceType) || null,
    raceStartTime: sailGp ? null : finiteOrNull(meta.raceStartTime),
    portStartLat: sailGp ? null : finiteOrNull(meta.portStartLat),
    portStartLon: sailGp ? null : finiteOrNull(meta.portStartLon),
    stbdStartLat: sailGp ? null : finiteOrNull(meta.stbdStartLat),
    stbdStartLon: sailGp ? null : finiteOrNull(meta.stbdStartLon),
    raceLines: meta.raceLines === undefined ? null : meta.raceLines,
    courseCorrections: meta.courseCorrections === undefined ? null : meta.courseCorrections,
    headerTwd: finiteOrNull(meta.headerTwd) === null ? null : normalizeAngle(meta.headerTwd),
    firstTs: finiteOrNull(meta.firstTs),
    lastTs: finiteOrNull(meta.lastTs),
    firstLat: finiteOrNull(meta.firstLat),
    firstLon: finiteOrNull(meta.firstLon),
    rowsCount: rowCountOf(meta),
    sw2FormatVersion: finiteOrNull(meta.sw2FormatVersion !== undefined ? meta.sw2FormatVersion : meta.tiwVersion),
    isSailGpCsv: sailGp,
    schemaColumns: Array.isArray(meta.schemaColumns) ? meta.schemaColumns : null,
    valueCount: finiteOrNull(meta.valueCount),
  };
  for (const key of SAILGP_FIELDS) payload[key] = meta[key] === undefined ? null : meta[key];
  for (const key of VTK_FIELDS) payload[key] = meta[key] === undefined ? null : meta[key];
  payload.isVtkRtkMarkProjection = meta.isVtkRtkMarkProjection === true;
  return `sw2meta:${fnv1a32Utf16(canonicalJsonText(payload)).toString(16).padStart(8, '0')}`;
}

function resolveSourceType(meta, stored, entryName) {
  const comments = text(meta.headerComments);
  if (trimmed(meta.telemetryExportProfile) !== '' || /profile=[^;]*;\s*requested=/i.test(comments)) return 'file';
  if (stored && (stored.sourceType === 'file' || stored.sourceType === 'influx')) return stored.sourceType;
  const lowerEntry = text(entryName).toLowerCase();
  if (lowerEntry.startsWith('influx_') || comments.toLowerCase().includes('influxdb')
    || text(meta.headerTitle).toLowerCase().endsWith(' influx')) return 'influx';
  return 'file';
}

// The catalogue record of one cached SW2 file. `stored` is the persisted record, if any.
export function buildSw2CatalogRecord({ meta: metaInput, summary, entryName, fileMeta, stored, nowMs } = {}) {
  const meta = isObject(metaInput) ? metaInput : {};
  const previous = isObject(stored) ? stored : null;
  const file = isObject(fileMeta) ? fileMeta : {};
  const sum = isObject(summary) ? summary : {};
  const sourceType = resolveSourceType(meta, previous, entryName);
  const sailGp = isSailGpCsvMeta(meta);
  const sailingClass = sourceType === 'influx' || sailGp ? 'F50' : trimmed(meta.sailingClass) || 'unknown';
  const cacheEntryName = text(entryName || file.cacheEntryName || file.name);
  const record = {
    sourceType,
    logKind: trimmed(meta.logKind).toLowerCase() === 'mark' ? 'mark' : 'boat',
    fileName: cacheEntryName,
    cacheEntryName,
    originalFileName: trimmed(meta.originalFileName) || (file.originalFileName ? String(file.originalFileName) : null),
    fileSize: finiteOrNull(file.size),
    fileLastModified: finiteOrNull(file.lastModified),
    logName: resolveImportedLogTitle(meta.headerTitle, meta.logName, meta.originalFileName),
    eventName: normalizeEventName(meta.eventName),
    season: trimmed(meta.season) || null,
    comments: text(meta.headerComments),
    onlineEventSource: meta.onlineEventSource === undefined ? null : meta.onlineEventSource,
    venueName: trimmed(meta.venueName) || (sailGp ? trimmed(meta.sailGpVenue) : '') || null,
    raceNumber: positiveIntegerOrNull(meta.raceNumber),
    sailingClass,
    gpsDeviceOffsetFromBowM: gpsOffset(meta.gpsDeviceOffsetFromBowM),
    bearingSourceMetadata: meta.bearingSourceMetadata === undefined ? null : meta.bearingSourceMetadata,
    startTs: finiteOrNull(meta.firstTs),
    endTs: finiteOrNull(meta.lastTs),
    points: rowCountOf(meta) || 0,
    // As a listing of the cache gives it, so that a Library refresh finds the record unchanged.
    rowsCount: finiteOrNull(meta.rowsCount),
    valueCount: finiteOrNull(meta.valueCount),
    sw2FormatVersion: finiteOrNull(meta.sw2FormatVersion) || 4,
    firstLat: finiteOrNull(meta.firstLat),
    firstLon: finiteOrNull(meta.firstLon),
    locationLabel: previous && previous.locationLabel !== undefined ? previous.locationLabel : null,
    thumbnail: isObject(meta.thumbnail) ? meta.thumbnail : isObject(sum.thumbnail) ? sum.thumbnail
      : previous && previous.thumbnail !== undefined ? previous.thumbnail : null,
    isOpen: false,
    loadMode: 'full',
    fullSourceAvailable: true,
    teamName: trimmed(meta.teamName),
    boatNumber: positiveIntegerOrNull(meta.boatNumber),
    fileSource: trimmed(meta.fileSource),
    headerTwd: finiteOrNull(meta.headerTwd) === null ? null : normalizeAngle(meta.headerTwd),
    raceType: normalizeRaceType(meta.raceType) || null,
    raceStartTime: sailGp ? null : finiteOrNull(meta.raceStartTime),
    portStartLat: sailGp ? null : finiteOrNull(meta.portStartLat),
    portStartLon: sailGp ? null : finiteOrNull(meta.portStartLon),
    stbdStartLat: sailGp ? null : finiteOrNull(meta.stbdStartLat),
    stbdStartLon: sailGp ? null : finiteOrNull(meta.stbdStartLon),
    raceLines: meta.raceLines === undefined ? null : meta.raceLines,
    courseCorrections: meta.courseCorrections === undefined ? null : meta.courseCorrections,
    timeZone: normalizeTimeZoneName(meta.timeZone, 'UTC'),
    everOpened: previous ? previous.everOpened === true : false,
    archived: previous ? previous.archived === true : false,
    archivedAt: previous && previous.archivedAt !== undefined ? previous.archivedAt : null,
    createdAt: previous && Number.isFinite(previous.createdAt) ? previous.createdAt : Number.isFinite(nowMs) ? nowMs : Date.now(),
    metadataSchemaVersion: finiteOrNull(meta.metadataSchemaVersion) || 1,
    isVtkRtkMarkProjection: meta.isVtkRtkMarkProjection === true,
    sw2MetadataSignature: computeSw2MetadataSignature(meta),
  };
  for (const key of SAILGP_FIELDS) if (meta[key] !== undefined && meta[key] !== null) record[key] = meta[key];
  for (const key of VTK_FIELDS) if (meta[key] !== undefined && meta[key] !== null) record[key] = meta[key];
  return record;
}

const KEPT_ON_MERGE = Object.freeze([
  'logId', 'isOpen', 'isOpening', 'archived', 'archivedAt', 'sourceFile', 'session', 'locationLabel', 'resolvingLocation',
  'everOpened', 'createdAt',
]);

// Copies every field of the derived record onto the entry, keeping the entry's own state.
export function mergeDerivedRecordOntoEntry(entry, derived) {
  const out = { ...entry, ...derived };
  for (const key of KEPT_ON_MERGE) if (entry && Object.prototype.hasOwnProperty.call(entry, key)) out[key] = entry[key];
  out.thumbnail = entry && entry.thumbnail ? entry.thumbnail : derived.thumbnail;
  return out;
}
