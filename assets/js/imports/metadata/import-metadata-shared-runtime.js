// Rules the import job and the import worker share for page-parsed sources: log titles, team
// names and boat numbers, value gains, row summaries, the columnar handoff to the native SW2
// encoder, the append of page-parsed segments, and the race, location and date metadata rules.

import { cleanCsvHeader, normalizeTimeZoneName } from '../../shared/import-normalization-runtime.js';
import { inferBoatNumberFromFileName, inferTeamNameFromFileName } from '../base/import-file-detect-runtime.js';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));
const finite = (value) => {
  if (value === undefined || value === null || value === '') return Number.NaN;
  const number = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(number) ? number : Number.NaN;
};
const positiveInteger = (value) => {
  const number = finite(value);
  return Number.isInteger(number) && number > 0 ? number : null;
};

export function resolveImportedLogTitle(...candidates) {
  for (const candidate of candidates) {
    const value = text(candidate).replace(/[\r\n]+/g, ' ').trim();
    if (value !== '') return value;
  }
  return 'No Title';
}

const CORE_ROW_KEYS = new Set(['ts', 'timestamp', 'lat', 'latitude', 'lon', 'longitude', 'x', 'y', 'logid', 'logname', 'logseq', 'color']);

export function buildColumnarSw2HandoffFromRows(rows, options = {}) {
  if (!Array.isArray(rows) || rows.length === 0) return null;
  const rowCount = rows.length;
  const changeOnlySeriesByKey = {};
  const storageModeByKey = {};
  const given = isObject(options.changeOnlySeriesByKey) ? options.changeOnlySeriesByKey : {};
  for (const [rawKey, series] of Object.entries(given)) {
    const key = cleanCsvHeader(rawKey);
    if (!key || !series || !Array.isArray(series.idx) && !ArrayBuffer.isView(series.idx)) continue;
    const values = series.val || series.values;
    if (!values) continue;
    const length = Math.min(series.idx.length, values.length);
    if (!(length > 0)) continue;
    const idx = new Int32Array(length);
    const val = new Float32Array(length);
    const hasTs = series.ts && series.ts.length >= length;
    const ts = hasTs ? new Float64Array(length) : undefined;
    for (let i = 0; i < length; i += 1) {
      const index = Math.round(Number(series.idx[i]));
      idx[i] = Number.isFinite(index) ? Math.min(rowCount - 1, Math.max(0, index)) : 0;
      const v = Number(values[i]);
      val[i] = Number.isFinite(v) ? v : Number.NaN;
      if (ts) {
        const t = Number(series.ts[i]);
        ts[i] = Number.isFinite(t) ? t : Number.NaN;
      }
    }
    changeOnlySeriesByKey[key] = { key, mode: series.mode || 'piecewise_constant', idx, ...(ts ? { ts } : {}), val, length: rowCount };
    storageModeByKey[key] = 'change';
  }
  const valueKeys = [];
  const seen = new Set();
  const rawKeyOf = new Map();
  for (const row of rows) {
    if (!isObject(row)) continue;
    for (const rawKey of Object.keys(row)) {
      const key = cleanCsvHeader(rawKey);
      if (!key || seen.has(key) || CORE_ROW_KEYS.has(key) || changeOnlySeriesByKey[key]) continue;
      if (Number.isFinite(finite(row[rawKey]))) {
        seen.add(key);
        valueKeys.push(key);
        rawKeyOf.set(key, rawKey);
      }
    }
  }
  const ts = new Float64Array(rowCount);
  const lat = new Float64Array(rowCount);
  const lon = new Float64Array(rowCount);
  const valueColumnsByKey = {};
  for (const key of valueKeys) {
    valueColumnsByKey[key] = new Float32Array(rowCount).fill(Number.NaN);
    storageModeByKey[key] = 'dense';
  }
  rows.forEach((row, i) => {
    const r = isObject(row) ? row : {};
    ts[i] = finite(r.ts !== undefined && r.ts !== '' && r.ts !== null ? r.ts : r.timestamp);
    lat[i] = finite(r.lat !== undefined && r.lat !== '' && r.lat !== null ? r.lat : r.latitude);
    lon[i] = finite(r.lon !== undefined && r.lon !== '' && r.lon !== null ? r.lon : r.longitude);
    for (const key of valueKeys) {
      const rawKey = rawKeyOf.get(key);
      const value = finite(r[rawKey] !== undefined ? r[rawKey] : r[key]);
      if (Number.isFinite(value)) valueColumnsByKey[key][i] = value;
    }
  });
  const schemaColumns = [];
  const addSchema = (key) => {
    if (!schemaColumns.includes(key) && (valueColumnsByKey[key] || changeOnlySeriesByKey[key])) schemaColumns.push(key);
  };
  for (const key of Array.isArray(options.schemaColumns) ? options.schemaColumns : []) addSchema(cleanCsvHeader(key));
  valueKeys.forEach(addSchema);
  Object.keys(changeOnlySeriesByKey).forEach(addSchema);
  return {
    parseMode: options.parseMode || 'columnar_import_shadow',
    rowCount,
    columns: { ts, lat, lon },
    valueColumnsByKey,
    changeOnlySeriesByKey,
    schemaColumns,
    valueCount: valueKeys.length + Object.keys(changeOnlySeriesByKey).length,
    storageModeByKey,
    isSailGpCsv: options.isSailGpCsv === true,
    ...(options.sourceType ? { sourceType: options.sourceType } : {}),
  };
}

const UNGAINED = new Set(['ts', 'lat', 'lon', 'x', 'y', 'seq', 'logseq']);

export function normalizeParsedRowsAddGainForImport(rows, { addGainByKey = {}, defaultGainForKey = () => 1, isSw2 = false } = {}) {
  if (isSw2 || !Array.isArray(rows)) return { rows, changedRows: 0, changedValues: 0 };
  let changedRows = 0;
  let changedValues = 0;
  const out = rows.map((row) => {
    if (!isObject(row)) return row;
    let copy = null;
    for (const rawKey of Object.keys(row)) {
      const key = cleanCsvHeader(rawKey);
      if (UNGAINED.has(key)) continue;
      const given = isObject(addGainByKey) && addGainByKey[key] !== undefined ? Number(addGainByKey[key]) : Number(defaultGainForKey(key));
      if (!Number.isFinite(given) || Math.abs(given - 1) <= 1e-9) continue;
      const value = finite(row[rawKey]);
      if (!Number.isFinite(value)) continue;
      if (!copy) copy = { ...row };
      copy[rawKey] = value * given;
      changedValues += 1;
    }
    if (copy) changedRows += 1;
    return copy || row;
  });
  return changedRows === 0 ? { rows, changedRows: 0, changedValues: 0 } : { rows: out, changedRows, changedValues };
}

const validFix = (lat, lon) => Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180 && !(lat === 0 && lon === 0);

export function summarizeRows(rows) {
  const summary = { rows: 0, firstTs: null, lastTs: null, firstLat: null, firstLon: null };
  if (!Array.isArray(rows)) return summary;
  summary.rows = rows.length;
  for (const row of rows) {
    if (!isObject(row)) continue;
    const t = finite(row.ts !== undefined ? row.ts : row.timestamp);
    if (Number.isFinite(t)) {
      if (summary.firstTs === null || t < summary.firstTs) summary.firstTs = t;
      if (summary.lastTs === null || t > summary.lastTs) summary.lastTs = t;
    }
    if (summary.firstLat === null) {
      const la = finite(row.lat !== undefined ? row.lat : row.latitude);
      const lo = finite(row.lon !== undefined ? row.lon : row.longitude);
      if (validFix(la, lo)) {
        summary.firstLat = la;
        summary.firstLon = lo;
      }
    }
  }
  return summary;
}

export function summarizeColumnar(columnar) {
  const summary = { rows: 0, firstTs: null, lastTs: null, firstLat: null, firstLon: null };
  if (!columnar || !columnar.columns) return summary;
  const { ts, lat, lon } = columnar.columns;
  summary.rows = columnar.rowCount || 0;
  for (let i = 0; i < summary.rows; i += 1) {
    const t = ts ? ts[i] : Number.NaN;
    if (Number.isFinite(t)) {
      if (summary.firstTs === null || t < summary.firstTs) summary.firstTs = t;
      if (summary.lastTs === null || t > summary.lastTs) summary.lastTs = t;
    }
    if (summary.firstLat === null && lat && lon && validFix(lat[i], lon[i])) {
      summary.firstLat = lat[i];
      summary.firstLon = lon[i];
    }
  }
  return summary;
}

export function resolveImportedTeamName({ teamName, parsedTeamName, isSailGpCsv, hasBoatColumn, fileName, sequentialNumber, allowSequential } = {}) {
  const user = text(teamName).trim();
  if (user) return { teamName: user, source: 'override' };
  const parsed = text(parsedTeamName).trim();
  if (parsed) return { teamName: parsed, source: 'parsed' };
  if (isSailGpCsv && !hasBoatColumn) {
    const fromFile = inferTeamNameFromFileName(fileName);
    return fromFile ? { teamName: fromFile, source: 'sailgp_file_name' } : { teamName: '', source: 'none' };
  }
  const fromFile = inferTeamNameFromFileName(fileName);
  if (fromFile) return { teamName: fromFile, source: 'file_name' };
  if (allowSequential && positiveInteger(sequentialNumber)) return { teamName: `Team ${sequentialNumber}`, source: 'sequential' };
  return { teamName: '', source: 'none' };
}

export function resolveImportedBoatNumber({
  isSailGpCsv, isInflux, sailGpTeamNumber, boatNumber, isExpedition, parsedBoatNumber, parsedBoatNumberSource,
  expeditionBoatId, headerBoatNumber, fileName,
} = {}) {
  if (isSailGpCsv || isInflux) {
    const team = positiveInteger(sailGpTeamNumber);
    return team ? { boatNumber: team, source: 'sailgp_team' } : { boatNumber: 1, source: 'default' };
  }
  const user = positiveInteger(boatNumber);
  if (user) return { boatNumber: user, source: 'override' };
  const parsed = positiveInteger(parsedBoatNumber);
  if (isExpedition && parsed !== null && String(parsed) === String(expeditionBoatId)) {
    const fromFile = inferBoatNumberFromFileName(fileName);
    if (fromFile) return { boatNumber: fromFile, source: 'file_name' };
  }
  const parsedSource = text(parsedBoatNumberSource).trim();
  if (parsed !== null && parsedSource !== 'default' && parsedSource !== 'fallback') return { boatNumber: parsed, source: parsedSource || 'parsed' };
  const header = positiveInteger(headerBoatNumber);
  if (header) return { boatNumber: header, source: 'header' };
  const fromFile = inferBoatNumberFromFileName(fileName);
  if (fromFile) return { boatNumber: fromFile, source: 'file_name' };
  return { boatNumber: 1, source: 'default' };
}

const shortestText = (value) => (Number.isFinite(value) ? String(value) : 'nan');

export function buildMergedImportOutput(segments, { title, comments, eventName, teamName, boatNumber, timeZone } = {}) {
  const list = (Array.isArray(segments) ? segments : []).filter(Boolean);
  if (list.length === 0) return null;
  const first = list[0];
  const columnar = list.every((segment) => segment.columnarSw2 && segment.columnarSw2.columns);
  let sourceRowCount = 0;
  let dropped = 0;
  let merged;
  if (columnar) {
    const keys = new Set();
    for (const segment of list) {
      for (const key of segment.columnarSw2.schemaColumns || Object.keys(segment.columnarSw2.valueColumnsByKey || {})) {
        const clean = cleanCsvHeader(key);
        if (clean && clean !== 'ts' && clean !== 'lat' && clean !== 'lon') keys.add(clean);
      }
    }
    const schemaColumns = [...keys].sort((a, b) => a.localeCompare(b));
    const refs = [];
    list.forEach((segment, s) => {
      const n = segment.columnarSw2.rowCount || 0;
      sourceRowCount += n;
      for (let i = 0; i < n; i += 1) refs.push([s, i, segment.columnarSw2.columns.ts[i]]);
    });
    refs.sort((a, b) => (Number.isFinite(a[2]) ? (Number.isFinite(b[2]) ? a[2] - b[2] : -1) : Number.isFinite(b[2]) ? 1 : 0));
    const kept = [];
    const seenKeys = new Set();
    for (const ref of refs) {
      const c = list[ref[0]].columnarSw2;
      const v = c.valueColumnsByKey || {};
      const key = [c.columns.ts[ref[1]], c.columns.lat[ref[1]], c.columns.lon[ref[1]], v.sog ? v.sog[ref[1]] : Number.NaN, v.cog ? v.cog[ref[1]] : Number.NaN]
        .map(shortestText).join('|');
      if (seenKeys.has(key)) {
        dropped += 1;
        continue;
      }
      seenKeys.add(key);
      kept.push(ref);
    }
    const n = kept.length;
    const ts = new Float64Array(n);
    const lat = new Float64Array(n);
    const lon = new Float64Array(n);
    const valueColumnsByKey = {};
    const storageModeByKey = {};
    for (const key of schemaColumns) {
      valueColumnsByKey[key] = new Float32Array(n).fill(Number.NaN);
      storageModeByKey[key] = 'dense';
    }
    kept.forEach(([s, i], row) => {
      const c = list[s].columnarSw2;
      ts[row] = c.columns.ts[i];
      lat[row] = c.columns.lat[i];
      lon[row] = c.columns.lon[i];
      for (const key of schemaColumns) {
        const column = c.valueColumnsByKey && c.valueColumnsByKey[key];
        if (column && Number.isFinite(column[i])) valueColumnsByKey[key][row] = column[i];
      }
    });
    merged = {
      columnarSw2: {
        parseMode: 'columnar_import_merged', rowCount: n, columns: { ts, lat, lon }, valueColumnsByKey, changeOnlySeriesByKey: {},
        schemaColumns, valueCount: schemaColumns.length, storageModeByKey, isSailGpCsv: first.columnarSw2.isSailGpCsv === true,
      },
    };
  } else {
    const rows = [];
    for (const segment of list) for (const row of segment.rows || []) rows.push(row);
    sourceRowCount = rows.length;
    const timeOf = (row) => finite(row.ts !== undefined ? row.ts : row.timestamp);
    rows.sort((a, b) => {
      const ta = timeOf(a);
      const tb = timeOf(b);
      return Number.isFinite(ta) ? (Number.isFinite(tb) ? ta - tb : -1) : Number.isFinite(tb) ? 1 : 0;
    });
    const seenKeys = new Set();
    const kept = [];
    for (const row of rows) {
      const key = [timeOf(row), finite(row.lat), finite(row.lon), finite(row.sog), finite(row.cog)].map(shortestText).join('|');
      if (seenKeys.has(key)) {
        dropped += 1;
        continue;
      }
      seenKeys.add(key);
      kept.push(row);
    }
    merged = { rows: kept };
  }
  const firstMeta = isObject(first.parsedMeta) ? first.parsedMeta : {};
  const meta = {
    ...firstMeta,
    logName: resolveImportedLogTitle(title, first.logName, firstMeta.logName),
    headerTitle: resolveImportedLogTitle(title, first.logName, firstMeta.logName),
    timeZone: normalizeTimeZoneName(timeZone || firstMeta.timeZone, 'UTC'),
  };
  if (comments !== undefined && comments !== null && text(comments) !== '') meta.headerComments = text(comments);
  if (text(eventName).trim()) meta.eventName = text(eventName).trim();
  if (text(teamName).trim()) meta.teamName = text(teamName).trim();
  if (positiveInteger(boatNumber)) meta.boatNumber = positiveInteger(boatNumber);
  return {
    ...merged,
    parsedMeta: meta,
    fileMeta: first.fileMeta,
    logName: meta.logName,
    diagnostics: {
      parseDiagnostics: {
        mergedInputCount: list.length,
        mergedSourceRowCount: sourceRowCount,
        mergedDroppedExactDuplicates: dropped,
        mergedColumnar: columnar ? 1 : 0,
      },
    },
  };
}

// ---- race, location and date rules --------------------------------------------------------

const SELECTION_KEYS = Object.freeze({
  polar: [['sailGpPolarSelectionNumber', 'polarSelectionNumber', 'polarSelection', 'polar_selection_unk'], null],
  wing: [['sailGpWingConfigNumber', 'wingConfigNumber', 'wingConfig', 'wing_config_unk', 'wing_sel'], 'Wing'],
  board: [['sailGpBoardSelectionNumber', 'boardSelectionNumber', 'dbSelectionNumber', 'dbSelection', 'md4_sel_db_unk'], 'Db'],
  rudder: [['sailGpRudderSelectionNumber', 'rudderSelectionNumber', 'rudSelectionNumber', 'rudSelection', 'md4_sel_rud_unk'], 'Rud'],
});

function commentNumber(comment, marker) {
  if (!marker) return null;
  const match = new RegExp(`\\b${marker}:\\s*([+-]?\\d+(?:\\.\\d+)?)`, 'i').exec(text(comment));
  return match ? Number(match[1]) : null;
}

const firstValue = (sources, keys) => {
  for (const source of sources) {
    if (!isObject(source)) continue;
    for (const key of keys) {
      const value = source[key];
      if (value !== undefined && value !== null && text(value).trim() !== '') return value;
    }
  }
  return null;
};

export function buildSailGpMetadataFields(sources, { equipment = null, comment = '' } = {}) {
  const list = (Array.isArray(sources) ? sources : [sources]).flatMap((source) => (isObject(source) ? [source, source.sourceMetadata, source.sailGpSourceMeta] : []));
  const eq = isObject(equipment) ? equipment : {};
  const out = {
    sailGpSessionId: firstValue(list, ['sailGpSessionId', 'sessionId']),
    sailGpConfigId: eq.configId !== undefined ? eq.configId : firstValue(list, ['sailGpConfigId', 'configId']),
    sailGpVenue: firstValue(list, ['sailGpVenue', 'venue', 'venueName']),
    sailGpSessionType: firstValue(list, ['sailGpSessionType', 'sessionType']),
    sailGpPerformancePolarId: firstValue(list, ['sailGpPerformancePolarId', 'performancePolarId']),
    sailGpFrequency: firstValue(list, ['sailGpFrequency', 'frequency']),
    sailGpWingType: eq.wingType !== undefined ? eq.wingType : null,
    sailGpBoardType: eq.boardType !== undefined ? eq.boardType : null,
    sailGpRudderType: eq.rudderType !== undefined ? eq.rudderType : null,
  };
  const numbers = {};
  for (const [name, [keys, marker]] of Object.entries(SELECTION_KEYS)) {
    const fromEquipment = eq[`${name}SelectionNumber`];
    let value = fromEquipment !== undefined && fromEquipment !== null ? fromEquipment : firstValue(list, keys);
    if (value === null) value = commentNumber(comment, marker);
    numbers[name] = value === null ? null : Number(value);
  }
  out.sailGpPolarNumber = eq.polarNumber !== undefined ? eq.polarNumber : numbers.polar !== null ? `m${numbers.polar}` : null;
  out.sailGpWingConfigNumber = numbers.wing;
  out.sailGpBoardSelectionNumber = numbers.board;
  out.sailGpRudderSelectionNumber = numbers.rudder;
  return out;
}

const round1 = (value) => Math.round(value * 10) / 10;
const bucketLabel = (i) => (i >= 12 ? '60+ km/h' : `${5 * i}-${5 * i + 5} km/h`);

function percentile(sorted, p) {
  const position = (sorted.length - 1) * p;
  const low = Math.floor(position);
  const high = Math.ceil(position);
  return sorted[low] + (sorted[high] - sorted[low]) * (position - low);
}

export function buildSailGpTwsKmhMetadataFromSamples(samples) {
  const sorted = Array.from(samples || []).map(Number).filter((v) => Number.isFinite(v) && v >= 0 && v <= 100).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  const p125 = percentile(sorted, 0.125);
  const median = percentile(sorted, 0.5);
  const p875 = percentile(sorted, 0.875);
  const buckets = [];
  for (let i = 0; i <= 12; i += 1) {
    const start = 5 * i;
    const end = i >= 12 ? Number.POSITIVE_INFINITY : 5 * i + 5;
    const touches = p125 === p875 ? p125 >= start && p125 < end : p875 > start && p125 < end;
    if (touches) buckets.push(i);
  }
  const labels = buckets.map(bucketLabel);
  let summary = null;
  if (buckets.length === 1) summary = labels[0];
  else if (buckets.length > 1) {
    const last = buckets[buckets.length - 1];
    summary = last >= 12 ? `${5 * buckets[0]}+ km/h` : `${5 * buckets[0]}-${5 * last + 5} km/h`;
  }
  return {
    sailGpTwsKmhMedian: round1(median),
    sailGpTwsKmhP125: round1(p125),
    sailGpTwsKmhP875: round1(p875),
    sailGpTwsKmhBuckets: labels,
    sailGpTwsKmhBucketSummary: summary,
  };
}

// TWS samples in km/h from the value columns of a log (knots under the km/h key are converted).
export function sailGpTwsKmhSamples(valueColumnsByKey, { knotsUnderKmhKey = false } = {}) {
  const columns = isObject(valueColumnsByKey) ? valueColumnsByKey : {};
  if (columns.tws_sgp_km_h_1) return Array.from(columns.tws_sgp_km_h_1, (v) => (knotsUnderKmhKey ? v / 0.539957 : v));
  return Array.from(columns.tws_sgp || columns.tws || []);
}

export function normalizeSailGpBucketLabels(labels) {
  const starts = new Set();
  for (const label of Array.isArray(labels) ? labels : []) {
    const value = text(label);
    const plus = /^\s*(\d+)\s*\+/.exec(value);
    const range = /^\s*(\d+)\s*[-\u2013\u2014]\s*(\d+)/.exec(value);
    const start = plus ? Number(plus[1]) : range ? Number(range[1]) : Number.NaN;
    if (Number.isFinite(start)) starts.add(Math.min(60, Math.floor(start / 5) * 5));
  }
  return [...starts].sort((a, b) => a - b).map((start) => bucketLabel(start / 5));
}

export function parseHeaderBoatNumber(headerLines) {
  for (const line of Array.isArray(headerLines) ? headerLines : []) {
    const value = text(line).trim();
    const match = /^#\s*boat\s*(?:no|number)?\s*[:=]\s*([+-]?\d+)\b/i.exec(value);
    if (match) return Number(match[1]);
    const lower = value.toLowerCase();
    for (const prefix of ['#boatnumber:', '#boatno:', '#boat_number:']) {
      if (lower.startsWith(prefix)) {
        const number = Number(value.slice(prefix.length).trim());
        if (Number.isFinite(number)) return Math.round(number);
      }
    }
  }
  return null;
}

export function parseFlexibleCoordinate(input, kind = 'lat') {
  let value = text(input).trim();
  if (value === '') return null;
  let negative = false;
  if (/[SW]/i.test(value)) negative = true;
  value = value.replace(/[NSEW]/gi, ' ').replace(/[°º'′"″,;]/g, ' ');
  if (/^\s*-/.test(value)) negative = true;
  const numbers = (value.match(/\d+(?:\.\d+)?/g) || []).slice(0, 3).map(Number);
  if (numbers.length === 0) return null;
  const [degrees, minutes = 0, seconds = 0] = numbers;
  if (minutes >= 60 || seconds >= 60) return null;
  let result = degrees + minutes / 60 + seconds / 3600;
  if (negative) result = -result;
  const limit = kind === 'lon' ? 180 : 90;
  return Math.abs(result) > limit ? null : result;
}

export function parseFlexibleLocationText(input) {
  const numbers = (text(input).match(/-?\d+(?:\.\d+)?/g) || []).map(Number);
  for (let i = 0; i + 1 < numbers.length; i += 1) {
    if (Math.abs(numbers[i]) <= 90 && Math.abs(numbers[i + 1]) <= 180) return { lat: numbers[i], lon: numbers[i + 1] };
  }
  return null;
}

export function getLogDateKey(log) {
  const entry = isObject(log) ? log : {};
  const start = finite(entry.startTs !== undefined ? entry.startTs : entry.firstTs);
  if (Number.isFinite(start)) {
    const zone = normalizeTimeZoneName(entry.timeZone, 'UTC');
    try {
      const parts = new Intl.DateTimeFormat('en-CA', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' }).formatToParts(new Date(start));
      const get = (type) => (parts.find((part) => part.type === type) || {}).value;
      return `${get('year')}-${get('month')}-${get('day')}`;
    } catch {
      // an unusable time falls through to the names
    }
  }
  for (const candidate of [entry.fileName, entry.originalFileName, entry.sourcePath, entry.logName]) {
    const match = /(\d{4})[-_](\d{2})[-_](\d{2})/.exec(text(candidate));
    if (match) return `${match[1]}-${match[2]}-${match[3]}`;
  }
  return 'Unknown';
}

export function normalizeGpsDeviceOffset(value) {
  const number = finite(value);
  return Number.isFinite(number) && number >= 0 ? Math.round(number * 100) / 100 : null;
}
