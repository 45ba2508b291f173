// The page's log metadata builder for the state snapshots it writes: reads a raw metadata object
// leniently and returns the canonical record in its JSON form, with the same conversions and
// defaults the core applies when it restores the log. Sub-records owned by other readers (race
// lines, course, race-cut finish boundary, bearing source) are kept as copies of JSON objects and
// left to the core's readers; legacy race lines are synthesised by the core from the start values.

const I32_MAX = 2147483647;
const U32_MAX = 4294967295;
const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;
const SPECIAL = /^[+-]?(?:inf|infinity|nan)$/i;
const TEAM_CODES = Object.freeze({
  DEN: 1, USA: 2, AUS: 3, NZL: 4, BRA: 5, FRA: 6, GER: 7, SUI: 8, ITA: 9, ESP: 10, SWE: 11, GBR: 17, CAN: 18,
});
const SAILGP_TEXTS = ['sailGpSessionId', 'sailGpConfigId', 'sailGpVenue', 'sailGpSessionType', 'sailGpPerformancePolarId',
  'sailGpFrequency', 'sailGpPolarNumber', 'sailGpWingType', 'sailGpBoardType', 'sailGpRudderType'];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const has = (raw, key) => Object.prototype.hasOwnProperty.call(raw, key) && raw[key] !== undefined;
const truthy = (v) => !(v === undefined || v === null || v === false || v === 0 || v === '' || Number.isNaN(v));

function valueText(v) {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') return Object.is(v, -0) ? '0' : String(v);
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map(valueText).join(',');
  return '[object Object]';
}

const textOr = (v, fallback) => (truthy(v) ? valueText(v) : fallback);
const trimmed = (v) => (truthy(v) ? valueText(v) : '').trim();

function numberOf(v) {
  if (v === null || v === false) return 0;
  if (v === true) return 1;
  if (typeof v === 'number') return v;
  if (typeof v === 'string') {
    const t = v.trim();
    if (t === '') return 0;
    if (DECIMAL.test(t)) return Number(t);
    if (SPECIAL.test(t)) return /nan/i.test(t) ? NaN : (t.startsWith('-') ? -Infinity : Infinity);
    return undefined;
  }
  if (Array.isArray(v)) {
    if (v.length === 0) return 0;
    return v.length === 1 ? numberOf(v[0]) : undefined;
  }
  return undefined;
}

const finite = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : null);

function optionalNumber(v) {
  if (v === undefined || v === null || (typeof v === 'string' && v.trim() === '')) return null;
  return finite(numberOf(v));
}

function roundedOptional(v) {
  const x = optionalNumber(v);
  return x === null ? null : Math.floor(x + 0.5);
}

const plainNumber = (raw, key) => (has(raw, key) ? finite(numberOf(raw[key])) : null);

function positiveWhole(v) {
  const x = v === undefined ? null : finite(numberOf(v));
  if (x === null) return null;
  const r = Math.floor(x + 0.5);
  return r >= 1 ? Math.min(r, I32_MAX) : null;
}

function angle(v) {
  const x = optionalNumber(v);
  if (x === null) return null;
  let r = x % 360;
  if (r < 0) r += 360;
  return r >= 360 ? 0 : r + 0;
}

function schemaVersion(raw) {
  if (!has(raw, 'metadataSchemaVersion')) return null;
  const x = finite(numberOf(raw.metadataSchemaVersion));
  return x === null ? null : Math.min(Math.max(Math.floor(x + 0.5), 1), U32_MAX);
}

function offset(v) {
  const x = optionalNumber(v);
  return x === null || x < 0 ? null : Math.round(x * 100) / 100;
}

function textList(v) {
  const items = Array.isArray(v) ? v : textOr(v, '').split(/[,|]/);
  const seen = new Set();
  const out = [];
  for (const item of items) {
    const text = (truthy(item) ? valueText(item) : '').split(/\s+/).filter(Boolean).join(' ');
    if (text === '' || seen.has(text.toLowerCase())) continue;
    seen.add(text.toLowerCase());
    out.push(text);
  }
  return out;
}

function vakarosIdentity(v) {
  if (!isObject(v)) return null;
  const texts = ['eventId', 'eventDate', 'division'];
  const wholes = ['raceNumber', 'startNumber'];
  if (!texts.every((k) => typeof v[k] === 'string' && v[k].trim() !== '')) return null;
  if (!wholes.every((k) => Number.isSafeInteger(v[k]) && v[k] >= 1)) return null;
  return { eventId: v.eventId, eventDate: v.eventDate, division: v.division, raceNumber: v.raceNumber, startNumber: v.startNumber };
}

const copyObject = (v) => (isObject(v) ? structuredClone(v) : null);
const asciiUpper = (text) => text.replace(/[a-z]/g, (c) => c.toUpperCase());

// The boat number and the word telling where it came from.
function boatNumberRule(raw) {
  const strict = truthy(raw.isSailGpCsv) || asciiUpper(textOr(raw.sourceType, 'file').trim()) === 'INFLUX';
  if (strict) {
    const team = asciiUpper(trimmed(raw.teamName));
    if (team !== '') {
      if (TEAM_CODES[team]) return { number: TEAM_CODES[team], source: 'identity' };
      const run = team.split(/[^A-Z0-9]+/).find((part) => Object.hasOwn(TEAM_CODES, part));
      return run ? { number: TEAM_CODES[run], source: 'identity' } : { number: 1, source: 'fallback' };
    }
  }
  if (Object.hasOwn(raw, 'boatNumber')) {
    const n = numberOf(raw.boatNumber);
    if (Number.isInteger(n) && n > 0 && n <= I32_MAX) return { number: n, source: 'manual' };
  }
  const name = truthy(raw.teamName) ? valueText(raw.teamName) : truthy(raw.logName) ? valueText(raw.logName) : '';
  const word = /[A-Za-z0-9_]/;
  for (const match of name.matchAll(/[0-9]+/g)) {
    const before = name[match.index - 1];
    const after = name[match.index + match[0].length];
    if (match[0].length > 3 || (before && word.test(before)) || (after && word.test(after))) continue;
    const value = Number(match[0]);
    return value > 0 ? { number: value, source: 'identity' } : { number: 1, source: 'fallback' };
  }
  return { number: 1, source: 'fallback' };
}

export function boatNumberSource(raw) {
  return isObject(raw) ? boatNumberRule(raw).source : 'fallback';
}

// Builds the canonical metadata record (JSON form) from any value; never throws.
export function buildMeta(input) {
  const raw = isObject(input) ? input : {};
  const startEvents = isObject(raw.importedStartEvents) ? raw.importedStartEvents
    : isObject(raw.vkxStartEvents) ? raw.vkxStartEvents : null;
  const windProvenance = copyObject(raw.windProvenance);
  const courseCorrections = copyObject(raw.courseCorrections);
  const raceCutFinishBoundary = copyObject(raw.raceCutFinishBoundary);
  const raceLines = isObject(raw.raceLines) ? structuredClone(raw.raceLines) : null;

  const meta = {
    contractName: 'TillerwiseLogMetadata',
    contractVersion: 1,
    logId: textOr(raw.logId, ''),
    logName: textOr(raw.logName, 'Unnamed'),
    eventName: textOr(raw.eventName, ''),
    season: trimmed(raw.season),
    venueName: trimmed(raw.venueName),
    raceNumber: positiveWhole(raw.raceNumber),
    teamName: textOr(raw.teamName, ''),
    boatNumber: boatNumberRule(raw).number,
    fileSource: trimmed(raw.fileSource),
    headerTwd: angle(raw.headerTwd),
    ...(windProvenance ? { windProvenance } : {}),
    ...(courseCorrections ? { courseCorrections } : {}),
    raceType: textOr(raw.raceType, ''),
    raceStartTime: roundedOptional(raw.raceStartTime),
    portStartLat: optionalNumber(raw.portStartLat),
    portStartLon: optionalNumber(raw.portStartLon),
    stbdStartLat: optionalNumber(raw.stbdStartLat),
    stbdStartLon: optionalNumber(raw.stbdStartLon),
    raceLines,
    ...(raceCutFinishBoundary ? { raceCutFinishBoundary } : {}),
    importedStartEvents: startEvents ? structuredClone(startEvents) : null,
    bearingSourceMetadata: copyObject(raw.bearingSourceMetadata),
    timeZone: textOr(raw.timeZone, 'UTC'),
    sourceType: textOr(raw.sourceType, 'file'),
    originalFileName: (truthy(raw.originalFileName) ? valueText(raw.originalFileName)
      : truthy(raw.fileName) ? valueText(raw.fileName) : '').trim(),
    sw2MetadataSignature: trimmed(raw.sw2MetadataSignature),
    ...(schemaVersion(raw) !== null ? { metadataSchemaVersion: schemaVersion(raw) } : {}),
    sailingClass: textOr(raw.sailingClass, 'unknown'),
    gpsDeviceOffsetFromBowM: offset(raw.gpsDeviceOffsetFromBowM),
    comments: textOr(raw.comments, ''),
    vakarosRaceIdentity: vakarosIdentity(raw.vakarosRaceIdentity),
    isSailGpCsv: truthy(raw.isSailGpCsv),
  };
  for (const key of SAILGP_TEXTS) meta[key] = trimmed(raw[key]);
  for (const key of ['sailGpWingConfigNumber', 'sailGpBoardSelectionNumber', 'sailGpRudderSelectionNumber']) {
    meta[key] = roundedOptional(raw[key]);
  }
  for (const key of ['sailGpTwsKmhMedian', 'sailGpTwsKmhP125', 'sailGpTwsKmhP875']) meta[key] = optionalNumber(raw[key]);
  meta.sailGpTwsKmhBuckets = textList(raw.sailGpTwsKmhBuckets);
  meta.sailGpTwsKmhBucketSummary = trimmed(raw.sailGpTwsKmhBucketSummary);
  meta.loadMode = textOr(raw.loadMode, '');
  // Absent plain numbers and schema version are left out, not written as null: null reads back
  // as 0 (or 1), so the snapshot would no longer restore the same record.
  for (const key of ['createdAt', 'startTs', 'endTs']) {
    const value = plainNumber(raw, key);
    if (value !== null) meta[key] = value;
  }
  meta.isOpen = raw.isOpen !== false;
  return meta;
}

export default buildMeta;
