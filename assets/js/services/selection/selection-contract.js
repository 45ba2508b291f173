// The page's canonical builder and normaliser of selection requests and results, and the span
// and time-range helpers that turn selected intervals into row spans and time ranges.

export const SELECTION_REQUEST_CONTRACT = 'TillerwiseSelectionRequest';
export const SELECTION_RESULT_CONTRACT = 'TillerwiseSelectionResult';

// Texts compared by Unicode code points; on a common prefix the shorter comes first.
export function compareText(a, b) {
  const x = String(a);
  const y = String(b);
  let i = 0;
  let j = 0;
  while (i < x.length && j < y.length) {
    const cx = x.codePointAt(i);
    const cy = y.codePointAt(j);
    if (cx !== cy) return cx < cy ? -1 : 1;
    i += cx > 0xffff ? 2 : 1;
    j += cy > 0xffff ? 2 : 1;
  }
  if (i >= x.length && j >= y.length) return 0;
  return i >= x.length ? -1 : 1;
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const objectOrEmpty = (value) => (isObject(value) ? value : {});

// The numeric reading of page state: numbers as they are, non-empty texts parsed, the rest NaN.
function numberOf(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') return Number(value);
  return Number.NaN;
}

export function finiteOrNull(value) {
  const n = numberOf(value);
  return Number.isFinite(n) ? n : null;
}

export function nonNegativeInteger(value) {
  const n = numberOf(value);
  return Number.isFinite(n) && n >= 0 ? Math.round(n) : 0;
}

export function nonNegativeNumber(value, fallback = 0) {
  const n = numberOf(value);
  return Number.isFinite(n) && n >= 0 ? n : fallback;
}

export function textOf(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'boolean' || (typeof value === 'number' && Number.isFinite(value))) return String(value);
  return '';
}

export function uniqueTexts(values) {
  const seen = new Set();
  for (const value of Array.isArray(values) ? values : []) {
    const text = textOf(value).trim();
    if (text !== '') seen.add(text);
  }
  return [...seen].sort(compareText);
}

// A JSON-safe copy: objects with members in text order, non-finite numbers and cycles as null.
export function jsonCopy(value, ancestors = []) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'string' || typeof value === 'boolean') return value;
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value !== 'object') return null;
  if (ancestors.includes(value)) return null;
  const inner = [...ancestors, value];
  if (Array.isArray(value) || ArrayBuffer.isView(value)) {
    return Array.from(value, (entry) => (typeof entry === 'function' || typeof entry === 'symbol' ? null : jsonCopy(entry, inner)));
  }
  const out = {};
  for (const key of Object.keys(value).sort(compareText)) {
    const member = value[key];
    if (member === undefined || typeof member === 'function' || typeof member === 'symbol') continue;
    out[key] = jsonCopy(member, inner);
  }
  return out;
}

function maneuverWindow(raw) {
  const w = objectOrEmpty(raw);
  return {
    preSec: nonNegativeNumber(w.preSec, 0),
    postSec: nonNegativeNumber(w.postSec, 0),
    minGapSec: Math.max(1, nonNegativeNumber(w.minGapSec, 5)),
  };
}

function roundingEventRef(raw) {
  if (!isObject(raw)) return null;
  const raceId = textOf(raw.raceId).trim();
  const fromLeg = finiteOrNull(raw.fromLeg);
  const toLeg = finiteOrNull(raw.toLeg);
  const kind = textOf(raw.kind).trim().toLowerCase();
  if (raceId === '' || fromLeg === null || toLeg === null || (kind !== 'windward' && kind !== 'leeward')) return null;
  return { raceId, fromLeg, toLeg, kind };
}

export function createSelectionRequest(raw) {
  const source = objectOrEmpty(raw);
  const timeRange = objectOrEmpty(source.timeRange);
  const filters = objectOrEmpty(source.filters);
  const polar = objectOrEmpty(filters.polar);
  const maneuver = objectOrEmpty(filters.maneuver);
  const options = objectOrEmpty(source.options);

  const logs = [];
  const positionById = new Map();
  for (const entry of Array.isArray(source.logs) ? source.logs : []) {
    const log = objectOrEmpty(entry);
    const logId = textOf(log.logId).trim();
    if (logId === '') continue;
    const record = {
      logId,
      length: nonNegativeInteger(log.length),
      derivedRevision: nonNegativeInteger(log.derivedRevision),
      activeLegKey: textOf(log.activeLegKey),
      activeLegKindKey: textOf(log.activeLegKindKey),
      boatKey: textOf(log.boatKey),
      maneuverWindows: Array.isArray(log.maneuverWindows) ? jsonCopy(log.maneuverWindows) : [],
    };
    if (positionById.has(logId)) logs[positionById.get(logId)] = record;
    else {
      positionById.set(logId, logs.length);
      logs.push(record);
    }
  }

  const labels = [];
  const seenLabels = new Set();
  for (const entry of Array.isArray(source.legTypeLabels) ? source.legTypeLabels : []) {
    const label = objectOrEmpty(entry);
    const value = textOf(label.value).trim();
    if (value === '' || seenLabels.has(value)) continue;
    seenLabels.add(value);
    labels.push({ value, label: textOf(label.label) });
  }
  labels.sort((a, b) => compareText(a.value, b.value));

  return {
    contractName: SELECTION_REQUEST_CONTRACT,
    contractVersion: 1,
    reason: textOf(source.reason),
    windAngleDeg: finiteOrNull(source.windAngleDeg) ?? 0,
    timeRange: { fromTsMs: finiteOrNull(timeRange.fromTsMs), toTsMs: finiteOrNull(timeRange.toTsMs), key: textOf(timeRange.key) },
    filters: {
      selectedRace: textOf(filters.selectedRace) || 'all',
      selectedLeg: textOf(filters.selectedLeg) || 'all',
      raceLegsOnly: filters.raceLegsOnly === true,
      focusLogId: textOf(filters.focusLogId),
      advanced: isObject(filters.advanced) ? jsonCopy(filters.advanced) : {},
      polar: {
        stateKey: textOf(polar.stateKey) || 'off',
        angleSource: textOf(polar.angleSource) || 'atw',
        speedFilter: isObject(polar.speedFilter) ? jsonCopy(polar.speedFilter) : {},
      },
      maneuver: { datasetKey: textOf(maneuver.datasetKey), tack: maneuverWindow(maneuver.tack), gybe: maneuverWindow(maneuver.gybe) },
    },
    revisions: { pointsRevision: nonNegativeInteger(objectOrEmpty(source.revisions).pointsRevision) },
    logs,
    openLogIds: logs.map((log) => log.logId),
    legTypeLabels: labels,
    options: {
      skipFilterRefresh: options.skipFilterRefresh === true,
      allowFilterRebuild: options.allowFilterRebuild !== false,
      intervalsOnly: true,
      exactRoundingEvent: roundingEventRef(options.exactRoundingEvent),
    },
  };
}

const hasLength = (value) => (Array.isArray(value) || (ArrayBuffer.isView(value) && !(value instanceof DataView))) && value.length > 0;

// The rows [start, end) of an interval that names one contiguous run by its bounds, else null
// (its rows are then read from its index list).
export function contiguousRows(interval) {
  if (interval?.contiguous !== true) return null;
  const start = interval.startIndex;
  const end = interval.endIndexExclusive;
  return Number.isSafeInteger(start) && Number.isSafeInteger(end) && start >= 0 && end >= start ? { start, end } : null;
}

// The runs ({startIndex, endIndexExclusive, count}) of a run or of an internal interval.
export function runsForInternalInterval(interval) {
  const source = objectOrEmpty(interval);
  const bounds = contiguousRows(source);
  if (bounds) return bounds.end > bounds.start ? [{ startIndex: bounds.start, endIndexExclusive: bounds.end, count: bounds.end - bounds.start }] : [];
  const idxArr = source.idxArr;
  if (!hasLength(idxArr)) {
    const start = nonNegativeInteger(source.startIndex);
    const end = Math.max(start, nonNegativeInteger(source.endIndexExclusive));
    return end > start ? [{ startIndex: start, endIndexExclusive: end, count: end - start }] : [];
  }
  const length = idxArr.length;
  const i0 = Math.min(nonNegativeInteger(source.i0), length);
  const i1 = Math.min(Math.max(source.i1 === undefined ? length : nonNegativeInteger(source.i1), i0), length);
  if (source.contiguous === true && i1 > i0) {
    const first = Math.round(Number(idxArr[i0]));
    const last = Math.round(Number(idxArr[i1 - 1]));
    if (Number.isFinite(first) && Number.isFinite(last) && first >= 0 && last >= first && last - first + 1 === i1 - i0) {
      return [{ startIndex: first, endIndexExclusive: last + 1, count: i1 - i0 }];
    }
  }
  const runs = [];
  let start = -1;
  let previous = -1;
  for (let i = i0; i < i1; i += 1) {
    const row = Math.round(Number(idxArr[i]));
    if (!Number.isFinite(row) || row < 0) continue;
    if (start >= 0 && row === previous + 1) {
      previous = row;
      continue;
    }
    if (start >= 0) runs.push({ startIndex: start, endIndexExclusive: previous + 1, count: previous + 1 - start });
    start = row;
    previous = row;
  }
  if (start >= 0) runs.push({ startIndex: start, endIndexExclusive: previous + 1, count: previous + 1 - start });
  return runs;
}

function intervalEntries(raw) {
  if (Array.isArray(raw)) return raw.map((entry) => [objectOrEmpty(entry).logId, objectOrEmpty(entry).intervals]);
  if (raw instanceof Map) return [...raw.entries()];
  if (isObject(raw)) return Object.entries(raw);
  return [];
}

const DIAGNOSTIC_LEVELS = new Set(['debug', 'info', 'warn', 'error']);

export function createSelectionResult(raw) {
  const source = objectOrEmpty(raw);
  const echo = createSelectionRequest({
    reason: source.requestReason, windAngleDeg: source.windAngleDeg, timeRange: source.timeRange, revisions: source.revisions,
    ...objectOrEmpty(source.request),
  });

  const entries = [];
  const positionById = new Map();
  for (const [rawId, intervals] of intervalEntries(source.intervalsByLog)) {
    const logId = textOf(rawId).trim();
    if (logId === '') continue;
    const list = Array.isArray(intervals) ? intervals : [];
    const runs = list.flatMap((interval) => runsForInternalInterval(interval));
    if (runs.length === 0) continue;
    const entry = { logId, intervals: runs };
    if (positionById.has(logId)) entries[positionById.get(logId)] = entry;
    else {
      positionById.set(logId, entries.length);
      entries.push(entry);
    }
  }
  entries.sort((a, b) => compareText(a.logId, b.logId));
  const selectedCount = entries.reduce((sum, e) => sum + e.intervals.reduce((s, r) => s + r.count, 0), 0);

  const diagnostics = (Array.isArray(source.diagnostics) ? source.diagnostics : [])
    .map(objectOrEmpty)
    .filter((d) => textOf(d.code).trim() !== '')
    .map((d) => {
      const level = textOf(d.level).toLowerCase();
      return { level: DIAGNOSTIC_LEVELS.has(level) ? level : 'info', code: textOf(d.code).trim(), message: textOf(d.message), logId: textOf(d.logId) };
    })
    .sort((a, b) => compareText(`${a.level}|${a.code}|${a.logId}|${a.message}`, `${b.level}|${b.code}|${b.logId}|${b.message}`));

  const effects = (Array.isArray(source.effects) ? source.effects : [])
    .map(objectOrEmpty)
    .filter((e) => textOf(e.type).trim() !== '')
    .map((e) => ({ type: textOf(e.type).trim(), logIds: uniqueTexts(e.logIds), reason: textOf(e.reason) }))
    .sort((a, b) => compareText(`${a.type}|${a.reason}`, `${b.type}|${b.reason}`));

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const cuts = (Array.isArray(source.overallRoundingCutPositions) ? source.overallRoundingCutPositions : [])
    .map(objectOrEmpty)
    .filter((c) => finite(c.y) && finite(c.minUp) && finite(c.maxUp) && finite(c.wx) && finite(c.wy))
    .map((c) => ({ y: c.y, kind: textOf(c.kind), transitionKey: textOf(c.transitionKey), minUp: c.minUp, maxUp: c.maxUp, wx: c.wx, wy: c.wy,
      axisKey: textOf(c.axisKey) || 'projected' }))
    .sort((a, b) => compareText(`${a.transitionKey}|${a.kind}|${a.y}`, `${b.transitionKey}|${b.kind}|${b.y}`));

  return {
    contractName: SELECTION_RESULT_CONTRACT,
    contractVersion: 1,
    changed: source.changed === true,
    requestReason: echo.reason,
    windAngleDeg: echo.windAngleDeg,
    timeRange: echo.timeRange,
    revisions: echo.revisions,
    selectedKey: textOf(source.selectedKey),
    filterKey: textOf(source.filterKey),
    selectedCount,
    logCount: entries.length,
    intervalsByLog: entries,
    overallRoundingCutPositions: cuts,
    diagnostics,
    effects,
  };
}

export function toLegacySummary(result) {
  const source = objectOrEmpty(result);
  const range = objectOrEmpty(source.timeRange);
  return {
    fromTs: finiteOrNull(range.fromTsMs) ?? 0,
    toTs: finiteOrNull(range.toTsMs) ?? 0,
    selectedKey: textOf(source.selectedKey),
    selectedCount: nonNegativeInteger(source.selectedCount),
    logCount: nonNegativeInteger(source.logCount),
  };
}

function writableAsJson(value) {
  try {
    JSON.stringify(value);
    return true;
  } catch {
    return false;
  }
}

export function validateSelectionRequest(value) {
  const v = objectOrEmpty(value);
  const errors = [];
  if (v.contractName !== SELECTION_REQUEST_CONTRACT) errors.push('request_contract_name');
  if (v.contractVersion !== 1) errors.push('request_contract_version');
  if (!Array.isArray(v.logs)) errors.push('request_logs');
  if (!writableAsJson(value)) errors.push('request_json');
  return { valid: errors.length === 0, errors };
}

export function validateSelectionResult(value) {
  const v = objectOrEmpty(value);
  const errors = [];
  if (v.contractName !== SELECTION_RESULT_CONTRACT) errors.push('result_contract_name');
  if (v.contractVersion !== 1) errors.push('result_contract_version');
  if (!Array.isArray(v.intervalsByLog)) errors.push('result_intervals');
  if (!Array.isArray(v.overallRoundingCutPositions)) errors.push('result_rounding_cut_positions');
  if (!writableAsJson(value)) errors.push('result_json');
  return { valid: errors.length === 0, errors };
}

export function createLeanSelectionContractUtils() {
  return Object.freeze({
    contractName: 'TillerwiseSelectionContract',
    contractVersion: 1,
    requestContractName: SELECTION_REQUEST_CONTRACT,
    resultContractName: SELECTION_RESULT_CONTRACT,
    createSelectionRequest,
    createSelectionResult,
    runsForInternalInterval,
    toLegacySummary,
    validateSelectionRequest,
    validateSelectionResult,
  });
}

// Sorted spans with overlapping or touching ones merged.
function normalizeSpanList(spans) {
  const sorted = spans.filter((s) => s.i1 > s.i0).sort((a, b) => a.i0 - b.i0 || a.i1 - b.i1);
  const out = [];
  for (const span of sorted) {
    const last = out[out.length - 1];
    if (last && span.i0 <= last.i1) last.i1 = Math.max(last.i1, span.i1);
    else out.push({ i0: span.i0, i1: span.i1 });
  }
  return out;
}

export function createLeanSelectionSpansUtils(deps = {}) {
  const normalize = typeof deps.metricAggregateUtils?.normalizeSpans === 'function'
    ? (spans, rows) => deps.metricAggregateUtils.normalizeSpans(spans, rows) : (spans) => normalizeSpanList(spans);
  function buildSpansFromIntervals(intervals, rowCount) {
    const rows = nonNegativeInteger(rowCount);
    if (rows === 0) return [];
    const spans = [];
    const keep = (s, e) => {
      const start = Math.min(Math.max(Math.round(s), 0), rows);
      const end = Math.min(Math.max(Math.round(e), start), rows);
      if (end > start) spans.push({ i0: start, i1: end });
    };
    for (const raw of Array.isArray(intervals) ? intervals : []) {
      const interval = objectOrEmpty(raw);
      const bounds = contiguousRows(interval);
      const idxArr = bounds ? null : interval.idxArr;
      if (bounds) {
        keep(bounds.start, bounds.end);
      } else if ((Array.isArray(idxArr) || ArrayBuffer.isView(idxArr)) && !(idxArr instanceof DataView)) {
        const from = Math.max(0, Number(interval.i0) || 0);
        const to = Math.min(idxArr.length, Math.max(from, interval.i1 === undefined ? idxArr.length : Number(interval.i1) || 0));
        let start = -1;
        let previous = -1;
        for (let i = from; i < to; i += 1) {
          const row = Math.round(Number(idxArr[i]));
          if (!Number.isFinite(row) || row < 0 || row >= rows) continue;
          if (start >= 0 && row === previous + 1) {
            previous = row;
            continue;
          }
          if (start >= 0) keep(start, previous + 1);
          start = row;
          previous = row;
        }
        if (start >= 0) keep(start, previous + 1);
      } else if (interval.startIndex !== undefined || interval.endIndexExclusive !== undefined) {
        const s = Math.floor(Number(interval.startIndex));
        const e = Math.floor(Number(interval.endIndexExclusive));
        if (Number.isFinite(s) && Number.isFinite(e)) keep(s, e);
      }
    }
    return normalize(spans, rows);
  }
  return Object.freeze({ buildSpansFromIntervals });
}

export function createAppSelectionTsRangesRuntimeUtils() {
  function createSelectionTsRangesRuntime(deps = {}) {
    for (const name of ['getLeanLogById', 'getRuntimeLogIdFromRuntimeLike', 'getCurrentSelectionIntervalsForLog']) {
      if (typeof deps[name] !== 'function') throw new TypeError(`Selection time ranges runtime requires ${name}`);
    }
    function getSelectedTsRangesForLog(logLike) {
      const logId = typeof logLike === 'string' || typeof logLike === 'number' ? logLike : deps.getRuntimeLogIdFromRuntimeLike(logLike);
      if (logId === null || logId === undefined || logId === '') return [];
      const intervals = deps.getCurrentSelectionIntervalsForLog(logLike);
      const lean = deps.getLeanLogById(logId);
      const ts = lean?.ts ?? lean?.columns?.ts;
      if (!Array.isArray(intervals) || intervals.length === 0 || !ts || typeof ts.length !== 'number') return [];
      const ranges = [];
      const push = (first, last) => {
        const a = Number(ts[first]);
        const b = Number(ts[last]);
        if (Number.isFinite(a) && Number.isFinite(b)) ranges.push({ startTs: Math.min(a, b), endTs: Math.max(a, b) });
      };
      for (const interval of intervals) {
        const bounds = contiguousRows(interval);
        if (bounds) {
          const end = Math.min(bounds.end, ts.length);
          if (end > bounds.start) push(bounds.start, end - 1);
          continue;
        }
        const idxArr = interval?.idxArr;
        const i0 = Number(interval?.i0);
        const i1 = Number(interval?.i1);
        if (!idxArr || !Number.isFinite(i0) || !Number.isFinite(i1) || !(i0 < i1)) continue;
        let first = -1;
        let previous = -1;
        for (let i = Math.max(0, i0); i < Math.min(i1, idxArr.length); i += 1) {
          const row = Math.round(Number(idxArr[i]));
          if (!Number.isFinite(row) || row < 0 || row >= ts.length) continue;
          if (first >= 0 && row === previous + 1) {
            previous = row;
            continue;
          }
          if (first >= 0) push(first, previous);
          first = row;
          previous = row;
        }
        if (first >= 0) push(first, previous);
      }
      return ranges;
    }
    return Object.freeze({ getSelectedTsRangesForLog });
  }
  return Object.freeze({ createSelectionTsRangesRuntime });
}
