// The page's one reader of log metadata across the library's catalogue records and the session's
// open logs: frozen, versioned projections of a log's metadata, the open runtime entries, the
// catalogue lookups by identity, time zones, the conversion of a record into lean metadata and the
// merge of duplicate records.

import { buildMeta } from './lean-log-meta.js';

export const PROJECTION_CONTRACT_VERSION = 1;
export const RUNTIME_META_FIELDS = Object.freeze(['logId', 'logName', 'eventName', 'season', 'venueName', 'raceNumber', 'teamName',
  'boatNumber', 'fileSource', 'vakarosRaceIdentity', 'headerTwd', 'windProvenance', 'courseCorrections', 'raceType', 'raceStartTime',
  'portStartLat', 'portStartLon', 'stbdStartLat', 'stbdStartLon', 'raceLines', 'importedStartEvents', 'bearingSourceMetadata', 'timeZone',
  'sourceType', 'originalFileName', 'metadataSchemaVersion', 'sw2MetadataSignature', 'sailingClass', 'gpsDeviceOffsetFromBowM', 'comments',
  'isSailGpCsv', 'sailGpSessionId', 'sailGpConfigId', 'sailGpVenue', 'sailGpSessionType', 'sailGpPerformancePolarId', 'sailGpFrequency',
  'sailGpPolarNumber', 'sailGpWingType', 'sailGpBoardType', 'sailGpRudderType', 'sailGpWingConfigNumber', 'sailGpBoardSelectionNumber',
  'sailGpRudderSelectionNumber', 'sailGpTwsKmhMedian', 'sailGpTwsKmhP125', 'sailGpTwsKmhP875', 'sailGpTwsKmhBuckets',
  'sailGpTwsKmhBucketSummary', 'loadMode', 'createdAt', 'startTs', 'endTs', 'isOpen']);
export const IDENTITY_FIELDS = Object.freeze(['logId', 'sourceType', 'fileName', 'originalFileName', 'fileSize', 'fileLastModified',
  'cacheEntryName', 'createdAt', 'isOpen', 'isOpening', 'everOpened', 'archived', 'archivedAt', 'loadMode', 'fullSourceAvailable']);
export const CALCULATION_FIELDS = Object.freeze(['raceType', 'raceStartTime', 'portStartLat', 'portStartLon', 'stbdStartLat', 'stbdStartLon',
  'raceLines', 'isSailGpCsv', 'timeZone', 'startTs', 'endTs']);
const CONTRACTS = Object.freeze({
  runtime: 'TillerwiseOpenRuntimeMetadataProjection',
  catalog: 'TillerwiseCatalogMetadataProjection',
  identity: 'TillerwiseCatalogIdentityProjection',
  calculation: 'TillerwiseCalculationMetadataProjection',
});
export const projectionContract = Object.freeze({
  version: PROJECTION_CONTRACT_VERSION,
  names: CONTRACTS,
  runtimeFields: RUNTIME_META_FIELDS,
  identityFields: IDENTITY_FIELDS,
  calculationFields: CALCULATION_FIELDS,
});

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const finite = (value) => (value !== null && value !== '' && Number.isFinite(Number(value)) ? Number(value) : null);
const blank = (value) => text(value) === '';
const UTC_LIKE = new Set(['utc', 'etc/utc', 'gmt', 'etc/gmt']);
const isUtcLike = (zone) => blank(zone) || UTC_LIKE.has(text(zone).toLowerCase());

function deepFrozenCopy(value) {
  if (value === null || typeof value !== 'object') return value;
  const copy = Array.isArray(value) ? value.map(deepFrozenCopy) : Object.fromEntries(Object.entries(value).map(([k, v]) => [k, deepFrozenCopy(v)]));
  return Object.freeze(copy);
}

function project(contractName, fields, source) {
  const out = { contractName, contractVersion: PROJECTION_CONTRACT_VERSION };
  for (const field of fields) out[field] = source && source[field] !== undefined ? deepFrozenCopy(source[field]) : null;
  return Object.freeze(out);
}

// The identity signature of a catalogue record: per identity field its name, "=" and a typed
// value; "-" without a record.
export function catalogIdentitySignature(record) {
  if (!isObject(record)) return '-';
  return IDENTITY_FIELDS.map((field) => {
    const v = record[field];
    let part;
    if (v === null || v === undefined) part = 'null';
    else if (typeof v === 'string') part = `s${v.length}:${v}`;
    else if (typeof v === 'number') part = `n:${Object.is(v, -0) ? '-0' : String(v)}`;
    else if (typeof v === 'boolean') part = `b:${v ? 1 : 0}`;
    else part = `o:${Object.prototype.toString.call(v).slice(8, -1)}`;
    return `${field}=${part}`;
  }).join(';');
}

// The identity keys of a "file" or "influx" record: its cache entry, its source file, and for a
// ".tiw" file without cache entry its file name.
export function importedLogIdentityKeys(record) {
  if (!isObject(record)) return [];
  const type = text(record.sourceType) || 'file';
  if (type !== 'file' && type !== 'influx') return [];
  const keys = [];
  const entry = text(record.cacheEntryName).toLowerCase();
  const file = text(record.fileName).toLowerCase();
  if (entry) keys.push(`ce:${entry}`);
  if (file) keys.push(`src:${type}|${file}|${finite(record.fileSize) ?? ''}|${finite(record.fileLastModified) ?? ''}`);
  if (!entry && file.endsWith('.tiw')) keys.push(`ce:${file}`);
  return keys;
}

export function getImportedLogSourceIdentityKey(record) {
  return importedLogIdentityKeys(record).find((key) => key.startsWith('src:')) ?? '';
}

export function getImportedCatalogRecordKey(record) {
  if (!isObject(record)) return '';
  if (text(record.catalogKey)) return text(record.catalogKey);
  const source = getImportedLogSourceIdentityKey(record);
  if (source) return `src:${source.slice(4)}`;
  if (text(record.cacheEntryName)) return `cache:${text(record.cacheEntryName).toLowerCase()}`;
  if (text(record.fileName)) {
    const round = (v) => (finite(v) === null ? '' : Math.round(finite(v)));
    return `file:${text(record.sourceType) || 'file'}|${text(record.fileName)}|${round(record.fileSize)}|${round(record.fileLastModified)}`;
  }
  return '';
}

export const attachImportedCatalogRecordKey = (record) => (isObject(record) ? { ...record, catalogKey: getImportedCatalogRecordKey(record) } : record);

const MERGE_TEXTS = ['logName', 'eventName', 'season', 'comments', 'venueName', 'sailingClass', 'teamName', 'fileSource', 'cacheEntryName',
  'originalFileName', 'sw2MetadataSignature', 'sailGpSessionId', 'sailGpConfigId', 'sailGpVenue', 'sailGpSessionType',
  'sailGpPerformancePolarId', 'sailGpFrequency', 'sailGpPolarNumber', 'sailGpWingType', 'sailGpBoardType', 'sailGpRudderType'];
const MERGE_NUMBERS = ['boatNumber', 'headerTwd', 'metadataSchemaVersion', 'formatVersion', 'startTs', 'endTs', 'firstLat', 'firstLon',
  'sailGpWingConfigNumber', 'sailGpBoardSelectionNumber', 'sailGpRudderSelectionNumber', 'sailGpTwsKmhMedian', 'sailGpTwsKmhP125', 'sailGpTwsKmhP875'];
const MERGE_PRESENCE = ['locationLabel', 'thumbnail', 'onlineEventSource', 'vtkTables'];
const MERGE_FLAGS = ['isOpen', 'isOpening', 'everOpened', 'fullSourceAvailable'];

// The kept record with its gaps filled from the other.
export function mergeImportedLogMeta(kept, other) {
  const out = { ...kept };
  if (!isObject(other)) return out;
  for (const key of MERGE_TEXTS) if (blank(out[key]) && !blank(other[key])) out[key] = other[key];
  for (const key of MERGE_NUMBERS) if (finite(out[key]) === null && finite(other[key]) !== null) out[key] = other[key];
  if (!(finite(out.raceNumber) > 0) && finite(other.raceNumber) > 0) out.raceNumber = other.raceNumber;
  if (!(finite(out.points) > 0) && finite(other.points) > 0) out.points = other.points;
  if (!(Array.isArray(out.sailGpTwsKmhBuckets) && out.sailGpTwsKmhBuckets.length > 0) && Array.isArray(other.sailGpTwsKmhBuckets)) {
    out.sailGpTwsKmhBuckets = [...other.sailGpTwsKmhBuckets];
  }
  if (finite(out.gpsDeviceOffsetFromBowM) === null && finite(other.gpsDeviceOffsetFromBowM) !== null) out.gpsDeviceOffsetFromBowM = other.gpsDeviceOffsetFromBowM;
  for (const key of MERGE_PRESENCE) if ((out[key] === undefined || out[key] === null) && other[key] !== undefined && other[key] !== null) out[key] = other[key];
  for (const key of MERGE_FLAGS) if (other[key] === true) out[key] = true;
  if (other.archived === true) {
    out.archived = true;
    out.archivedAt = other.archivedAt ?? out.archivedAt ?? null;
  } else if (other.archived === false) {
    out.archived = false;
    out.archivedAt = null;
  }
  if (isUtcLike(out.timeZone) && !blank(other.timeZone)) out.timeZone = other.timeZone;
  if (blank(out.loadMode) && !blank(other.loadMode)) out.loadMode = other.loadMode;
  return out;
}

// Records in order, each merged into the first earlier kept one it shares an identity key with.
export function dedupeImportedLogs(records) {
  const kept = [];
  const owner = new Map();
  let dropped = 0;
  for (const record of Array.isArray(records) ? records : []) {
    const keys = importedLogIdentityKeys(record);
    const at = keys.map((key) => owner.get(key)).find((index) => index !== undefined);
    if (at === undefined) {
      kept.push(record);
      for (const key of keys) owner.set(key, kept.length - 1);
    } else {
      kept[at] = mergeImportedLogMeta(kept[at], record);
      for (const key of importedLogIdentityKeys(kept[at])) if (!owner.has(key)) owner.set(key, at);
      dropped += 1;
    }
  }
  return { records: kept, dropped };
}

// Lean metadata from a catalogue record, with optional overrides laid over it.
// A log's own title: its metadata's name unless that is the placeholder of a file without one.
export const ownLogTitle = (meta) => {
  const name = text(meta?.logName);
  return name === 'No Title' ? '' : name;
};

export function buildLeanLogMetaFromImportedLog(record, overrides = {}) {
  const raw = { ...(isObject(record) ? record : {}), ...(isObject(overrides) ? overrides : {}) };
  const sailGp = raw.isSailGpCsv === true;
  const venue = text(raw.venueName) || text(raw.venue) || (sailGp ? text(raw.sailGpVenue) : '');
  const meta = buildMeta({ ...raw, logName: text(raw.logName) || text(raw.fileName) || 'Unnamed', venueName: venue });
  if (sailGp) for (const key of ['raceStartTime', 'portStartLat', 'portStartLon', 'stbdStartLat', 'stbdStartLon']) meta[key] = null;
  meta.boatNumber = finite(raw.boatNumber) === null ? null : Math.round(finite(raw.boatNumber));
  meta.metadataSchemaVersion = Math.max(1, Math.round(finite(raw.metadataSchemaVersion) ?? 1));
  meta.points = Math.max(0, finite(raw.points) ?? 0);
  meta.locationLabel = text(raw.locationLabel) || null;
  meta.isOpen = raw.isOpen !== false;
  return meta;
}

// The names a sailor knows the open logs by: each log's team (the team label when one is given),
// else its title. Logs that share that name (one boat's whole day and its race, two unnamed logs)
// also carry their titles, so that no two entries of a picker read alike.
export function openLogBoatLabels(logs, teamLabel = (team) => team) {
  const base = (Array.isArray(logs) ? logs : []).map((log) => {
    const team = text(log?.teamName);
    return text(team ? teamLabel(team) : '') || team || text(log?.title) || text(log?.logId) || 'Unnamed';
  });
  const counts = new Map();
  for (const name of base) counts.set(name.toLowerCase(), (counts.get(name.toLowerCase()) ?? 0) + 1);
  return base.map((name, i) => {
    const title = text(logs[i]?.title);
    if (counts.get(name.toLowerCase()) < 2 || title === '' || title.toLowerCase() === name.toLowerCase()) return name;
    return `${name} \u00b7 ${title}`;
  });
}

// deps: `getCatalogLogs`, `getLeanStore` ({getOpenLogIds, getMeta, get}), `normalizeTimeZoneName`
// (raw, fallback) (the platform's zone database), `getTeamLabel`, `debugLog`.
export function createLogMetadataRuntime(deps = {}) {
  const getCatalogLogs = typeof deps.getCatalogLogs === 'function' ? deps.getCatalogLogs : () => [];
  const store = () => (typeof deps.getLeanStore === 'function' ? deps.getLeanStore() : null);
  const debugLog = typeof deps.debugLog === 'function' ? deps.debugLog : () => {};
  const zoneOf = typeof deps.normalizeTimeZoneName === 'function' ? deps.normalizeTimeZoneName : (raw, fallback) => text(raw) || fallback;
  const teamLabel = typeof deps.getTeamLabel === 'function' ? deps.getTeamLabel : (team) => text(team);
  const warned = new Set();
  const zones = new Map();
  const objectIds = new WeakMap();
  let objectCounter = 0;
  let revision = 0;
  let cache = { signature: null, entries: [] };

  const identityNumber = (value) => {
    if (!value || typeof value !== 'object') return 0;
    if (!objectIds.has(value)) objectIds.set(value, ++objectCounter);
    return objectIds.get(value);
  };
  const warnOnce = (code, detail) => {
    const key = `${code} ${detail}`;
    if (warned.has(key)) return;
    warned.add(key);
    debugLog(`[metadata] ${key}`, 'WARN');
  };

  // A zone name kept when it is UTC-like or the platform accepts it; else the fallback.
  function normalizeZone(raw, fallback = 'UTC') {
    const name = text(raw);
    if (name === '') return fallback;
    if (['UTC', 'Etc/UTC', 'GMT', 'Etc/GMT'].includes(name)) return name;
    if (!zones.has(name)) zones.set(name, zoneOf(name, '') === name);
    return zones.get(name) ? name : fallback;
  }

  const catalogLogs = () => (Array.isArray(getCatalogLogs()) ? getCatalogLogs() : []);
  const findImportedLogById = (logId) => catalogLogs().find((r) => text(r.logId) === text(logId) && text(logId) !== '') ?? null;
  const sameText = (a, b) => text(a).toLowerCase() === text(b).toLowerCase() && text(a) !== '';
  const findImportedLogByCacheEntryName = (name) => catalogLogs().find((r) => sameText(r.cacheEntryName, name)) ?? null;
  const findImportedLogBySourceFile = (name) => catalogLogs().find((r) => sameText(r.fileName, name)) ?? null;

  function openLogIds() {
    const s = store();
    if (s && typeof s.getOpenLogIds === 'function') return [...s.getOpenLogIds()].map(text).filter(Boolean);
    return catalogLogs().filter((r) => r.isOpen === true && text(r.logId)).map((r) => text(r.logId)).sort();
  }
  const leanMetaOf = (logId) => {
    const s = store();
    return s && typeof s.getMeta === 'function' ? s.getMeta(logId) ?? null : null;
  };

  function buildRuntimeLogMetaSnapshot(meta, logId) {
    if (!isObject(meta)) {
      warnOnce('runtime_metadata_unavailable', `logId=${text(logId)}`);
      return null;
    }
    return project(CONTRACTS.runtime, RUNTIME_META_FIELDS, { ...meta, logId: text(meta.logId) || text(logId) });
  }
  const buildCatalogLogMetadataSnapshot = (record) => (isObject(record)
    ? project(CONTRACTS.catalog, RUNTIME_META_FIELDS, buildLeanLogMetaFromImportedLog(record)) : null);
  const buildCatalogIdentityProjection = (record) => (isObject(record) ? project(CONTRACTS.identity, IDENTITY_FIELDS, record) : null);
  const buildCalculationMetadataProjection = (meta) => (isObject(meta) ? project(CONTRACTS.calculation, CALCULATION_FIELDS, meta) : null);

  // Rebuilt only when the open set, a record, a lean metadata object or an identity changes.
  function getOpenRuntimeEntries() {
    const ids = openLogIds();
    const records = catalogLogs();
    const parts = [`rev:${revision}`, `open:${ids.join(',')}`, `catalog:${records.length}`];
    for (const id of ids) {
      const record = findImportedLogById(id);
      parts.push(`${id}:${identityNumber(record)}:${identityNumber(leanMetaOf(id))}:${catalogIdentitySignature(record)}`);
    }
    const signature = parts.join('|');
    if (cache.signature === signature) return cache.entries;
    const entries = ids.map((logId) => {
      const catalogLog = findImportedLogById(logId);
      const meta = leanMetaOf(logId) ?? (catalogLog ? buildLeanLogMetaFromImportedLog(catalogLog) : null);
      const s = store();
      const runtimeMeta = buildRuntimeLogMetaSnapshot(meta, logId);
      return ({
        contractName: 'TillerwiseOpenRuntimeEntry', contractVersion: 1, logId, catalogLog,
        // The names the windows list a log by.
        title: ownLogTitle(runtimeMeta) || text(catalogLog?.logName) || logId,
        logName: text(runtimeMeta?.logName), teamName: text(runtimeMeta?.teamName),
        catalogIdentity: buildCatalogIdentityProjection(catalogLog),
        leanLog: s && typeof s.get === 'function' ? s.get(logId) ?? null : null,
        meta, runtimeMeta,
      });
    });
    const labels = openLogBoatLabels(entries, teamLabel);
    cache = { signature, entries: Object.freeze(entries.map((entry, i) => Object.freeze({ ...entry, boatLabel: labels[i] }))) };
    return cache.entries;
  }

  const getOpenRuntimeEntryById = (logId) => getOpenRuntimeEntries().find((e) => e.logId === text(logId)) ?? null;

  // The canonical metadata of a log-like object.
  function canonicalMeta(log) {
    if (!isObject(log)) return null;
    if (isObject(log.leanLog?.meta)) return log.leanLog.meta;
    if (isObject(log.meta)) return log.meta;
    const lean = text(log.logId) ? leanMetaOf(text(log.logId)) : null;
    if (lean) return lean;
    if (isObject(log.runtimeMeta)) return log.runtimeMeta;
    if (log.contractName === CONTRACTS.runtime || log.contractName === 'TillerwiseLogMetadata') return log;
    return null;
  }

  function getOpenLogFieldValue(log, field) {
    if (!RUNTIME_META_FIELDS.includes(field)) {
      warnOnce('unknown_runtime_metadata_field', `field=${field}`);
      return undefined;
    }
    const projection = log?.contractName === CONTRACTS.runtime ? log : log?.runtimeMeta ?? buildRuntimeLogMetaSnapshot(canonicalMeta(log), log?.logId);
    return projection ? projection[field] : undefined;
  }

  function sharedOpenLogFieldValue(logs, field) {
    const list = Array.isArray(logs) ? logs : [];
    if (list.length === 0) return '';
    const first = text(getOpenLogFieldValue(list[0], field));
    return list.every((log) => text(getOpenLogFieldValue(log, field)) === first) ? first : '';
  }

  function getRuntimeLogLabel(log) {
    const team = getOpenLogFieldValue(log, 'teamName');
    return text(teamLabel(team)) || text(team) || 'Unnamed';
  }

  // The runtime zone, else UTC; a catalogue record naming another valid zone is warned about
  // once per log and pair.
  function getRuntimeLogTimeZone(log) {
    const zone = normalizeZone(getOpenLogFieldValue(log, 'timeZone'), 'UTC');
    const logId = text(log?.logId);
    const record = log?.catalogLog ?? (logId ? findImportedLogById(logId) : null);
    const catalogZone = record ? normalizeZone(record.timeZone, '') : '';
    if (catalogZone && catalogZone !== zone) {
      const key = `${logId}|${zone}|${catalogZone}`;
      if (!warned.has(key)) {
        warned.add(key);
        debugLog(`[timezone] runtime_catalog_mismatch logId=${logId} runtime=${zone} catalog=${catalogZone}`, 'WARN');
      }
    }
    return zone;
  }

  // The session owns the open flag of a log it holds; a mirror-only change needs the caller's leave.
  function setImportedLogOpenStateFromOwner(record, open, { allowMirrorOnly = false } = {}) {
    if (!isObject(record)) return false;
    const logId = text(record.logId);
    const lean = logId ? leanMetaOf(logId) : null;
    if (lean) {
      const canonical = lean.isOpen !== false;
      if (canonical !== (open === true)) {
        debugLog(`[metadata] catalog_open_projection_rejected logId=${logId} requested=${open ? 1 : 0} canonical=${canonical ? 1 : 0}`, 'WARN');
        return false;
      }
      record.isOpen = canonical;
      return true;
    }
    if (!allowMirrorOnly && logId) return false;
    record.isOpen = open === true;
    return true;
  }

  return Object.freeze({
    projectionContract,
    getOpenRuntimeEntries,
    getOpenRuntimeEntryById,
    getOpenLogRefById: (logId) => getOpenRuntimeEntryById(logId),
    getOpenRuntimeMetaByIdMap: () => new Map(getOpenRuntimeEntries().map((e) => [e.logId, e.runtimeMeta])),
    invalidateOpenRuntimeCache: () => { revision += 1; },
    getOpenLogIdsForLeanPipeline: openLogIds,
    getRuntimeLogMetaById: (logId) => getOpenRuntimeEntryById(logId)?.runtimeMeta ?? null,
    getCalculationMetaById: (logId) => buildCalculationMetadataProjection(getOpenRuntimeEntryById(logId)?.meta),
    getOpenLogFieldValue,
    sharedOpenLogFieldValue,
    getRuntimeLogLabel,
    getRuntimeLogTimeZone,
    normalizeTimeZone: normalizeZone,
    isCatalogLogOpen: (record) => {
      const lean = text(record?.logId) ? leanMetaOf(text(record.logId)) : null;
      return lean ? lean.isOpen !== false : record?.isOpen === true;
    },
    findImportedLogById,
    findImportedLogByCacheEntryName,
    findImportedLogBySourceFile,
    getAllCatalogLogs: catalogLogs,
    buildRuntimeLogMetaSnapshot,
    buildCatalogIdentityProjection,
    buildCatalogLogMetadataSnapshot,
    buildCalculationMetadataProjection,
    buildLeanLogMetaFromImportedLog,
    importedLogIdentityKeys,
    getImportedLogSourceIdentityKey,
    getImportedCatalogRecordKey,
    attachImportedCatalogRecordKey,
    mergeImportedLogMeta,
    dedupeImportedLogs,
    setImportedLogOpenStateFromOwner,
  });
}
