// The Buttons window's payload, built in the page from the open SailGP logs' button columns:
// one group per projected button key, one lane per boat, one event per press over the selected
// rows and time range.

import { contiguousRows } from '../../services/selection/selection-contract.js';

export const BUTTON_PREFIXES = Object.freeze(['but_', 'fb_', 'g3k_']);
export const CREW_GROUPS = Object.freeze([
  Object.freeze({ id: 'helm', label: 'Helm', match: 'hlm_' }),
  Object.freeze({ id: 'flight_controller', label: 'Flight Controller', match: 'fc_' }),
  Object.freeze({ id: 'wing_trimmer', label: 'Wing Trimmer', match: 'wt_' }),
  Object.freeze({ id: 'grinder', label: 'Grinder', match: 'gd_' }),
  Object.freeze({ id: 'cadi', label: 'Cadi', match: 'cadi_' }),
  Object.freeze({ id: 'wheel', label: 'Wheel', match: 'whl_' }),
  Object.freeze({ id: 'switches', label: 'Switches', match: 'switches_' }),
  Object.freeze({ id: 'custom', label: 'Custom', match: null }),
]);
const GROUP_BY_ID = new Map(CREW_GROUPS.map((g) => [g.id, g]));
const OFF_TEXTS = new Set(['0', 'false', 'off', 'no']);
const natural = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });
export const naturalCompare = (a, b) => natural.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);

export function normalizeCrewGroup(id) {
  const text = typeof id === 'string' ? id.trim().toLowerCase() : '';
  return GROUP_BY_ID.has(text) ? text : 'helm';
}

export function readMarkerToggle(value) {
  if (value === false || value === 0) return false;
  if (typeof value === 'string' && OFF_TEXTS.has(value.trim().toLowerCase())) return false;
  return true;
}

export function defaultCleanButtonKey(raw) {
  return String(raw ?? '').trim().toLowerCase().replace(/[^a-z0-9_]+/g, '_').replace(/_+/g, '_').replace(/^_+|_+$/g, '');
}

const isButtonKey = (key) => BUTTON_PREFIXES.some((prefix) => key.startsWith(prefix));
const prefixOf = (key) => BUTTON_PREFIXES.find((prefix) => key.startsWith(prefix)) ?? '';

export function normalizeSelectedButtonValues(values, clean = defaultCleanButtonKey) {
  const out = [];
  for (const value of Array.isArray(values) ? values : []) {
    const key = clean(value);
    if (key !== '' && !out.includes(key)) out.push(key);
  }
  return out;
}

// The key of one press, projected onto the boat's tack: "s"/"p" become windward or leeward.
export function projectButtonKey(rawKey, value, starboardValue, clean = defaultCleanButtonKey) {
  const key = clean(rawKey);
  if (key === '') return '';
  const starboard = typeof starboardValue === 'number' && starboardValue > 0;
  const side = (letter) => ((letter === 's') === starboard ? 'ww' : 'lw');
  let projected = key;
  const unknown = /_([sp])_unk$/.exec(key);
  if (unknown) {
    const bits = Math.round(Number(value));
    if (!Number.isFinite(bits) || bits <= 0) return '';
    const bit = Math.floor(Math.log2(bits)) + 1;
    projected = `${key.slice(0, unknown.index)}_${bit}_${side(unknown[1])}`;
  } else if (/_[sp]$/.test(key)) {
    projected = `${key.slice(0, -2)}_${side(key.at(-1))}`;
  } else {
    const inner = /_([sp])_/.exec(key);
    if (inner) projected = `${key.slice(0, inner.index)}_${side(inner[1])}_${key.slice(inner.index + 3)}`;
  }
  return clean(projected);
}

export function buttonGroupLabel(key) {
  return key.slice(prefixOf(key).length).split('_').filter(Boolean)
    .map((part) => (part.length <= 3 ? part.toUpperCase() : part.charAt(0).toUpperCase() + part.slice(1))).join(' ');
}

export function isSailGpLog(log) {
  const meta = log?.meta ?? log?.metadata ?? {};
  if (meta.isSailGpCsv === true || meta.isSailGp === true || meta.sailGp === true || log?.isSailGp === true) return true;
  return ['raceType', 'sourceType', 'logType'].some((name) => typeof meta[name] === 'string' && meta[name].toLowerCase().includes('sailgp'));
}

// First row whose time is at least t, or past t when `past` (ts sorted ascending).
function lowerBound(ts, t, past) {
  let lo = 0;
  let hi = ts.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (ts[mid] < t || (past && ts[mid] === t)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The rows to visit: the selected intervals, else the time range, else every row.
function rowRanges(intervals, ts, fromTs, toTs) {
  const length = ts.length;
  if (Array.isArray(intervals) && intervals.length > 0) {
    const ranges = [];
    for (const interval of intervals) {
      const bounds = contiguousRows(interval);
      if (bounds) {
        const b = Math.min(length, bounds.end);
        if (b > bounds.start) ranges.push({ from: bounds.start, to: b });
      } else if (interval?.idxArr && typeof interval.idxArr.length === 'number') {
        const i0 = Math.max(0, Number(interval.i0) || 0);
        const i1 = Math.min(interval.idxArr.length, interval.i1 === undefined ? interval.idxArr.length : Number(interval.i1) || 0);
        ranges.push({ list: interval.idxArr, i0, i1 });
      } else if (Number.isFinite(interval?.fromIdx) && Number.isFinite(interval?.toIdx)) {
        const a = Math.max(0, Math.floor(interval.fromIdx));
        const b = Math.min(length - 1, Math.floor(interval.toIdx));
        if (b >= a) ranges.push({ from: a, to: b + 1 });
      } else if (Number.isFinite(interval?.startIndex) && Number.isFinite(interval?.endIndexExclusive)) {
        const a = Math.max(0, Math.floor(interval.startIndex));
        const b = Math.min(length, Math.floor(interval.endIndexExclusive));
        if (b > a) ranges.push({ from: a, to: b });
      }
    }
    return ranges;
  }
  if (Number.isFinite(fromTs) && Number.isFinite(toTs) && fromTs <= toTs) {
    const a = lowerBound(ts, fromTs, false);
    const end = lowerBound(ts, toTs, true);
    return end > a ? [{ from: a, to: end }] : [];
  }
  return [{ from: 0, to: length }];
}

function forEachRow(ranges, visit) {
  for (const range of ranges) {
    if (range.list) {
      for (let i = range.i0; i < range.i1; i += 1) visit(Math.round(Number(range.list[i])));
    } else {
      for (let row = range.from; row < range.to; row += 1) visit(row);
    }
  }
}

function inIntervals(row, intervals) {
  if (!Array.isArray(intervals) || intervals.length === 0) return true;
  for (const interval of intervals) {
    const bounds = contiguousRows(interval);
    if (bounds) {
      if (row >= bounds.start && row < bounds.end) return true;
    } else if (interval?.idxArr) {
      const list = interval.idxArr;
      const i0 = Math.max(0, Number(interval.i0) || 0);
      const i1 = Math.min(list.length, interval.i1 === undefined ? list.length : Number(interval.i1) || 0);
      if (i1 > i0 && row >= list[i0] && row <= list[i1 - 1]) {
        for (let i = i0; i < i1; i += 1) if (list[i] === row) return true;
      }
    } else if (Number.isFinite(interval?.fromIdx) && row >= interval.fromIdx && row <= interval.toIdx) return true;
    else if (Number.isFinite(interval?.startIndex) && row >= interval.startIndex && row < interval.endIndexExclusive) return true;
  }
  return false;
}

const intervalsFor = (intervalsByLog, logId) => (intervalsByLog instanceof Map ? intervalsByLog.get(logId) : intervalsByLog?.[logId]) ?? [];

export function buildButtonsWindowPayload(input = {}) {
  const started = Date.now();
  const clean = typeof input.cleanColumnHeader === 'function' ? (raw) => defaultCleanButtonKey(input.cleanColumnHeader(raw)) : defaultCleanButtonKey;
  const reader = input.columnReader ?? {};
  const fleet = input.fleetRoles ?? null;
  const crewGroup = normalizeCrewGroup(input.crewGroup);
  const group = GROUP_BY_ID.get(crewGroup);
  const selectedValues = normalizeSelectedButtonValues(input.selectedValues, clean);
  const flatten = input.flatten === true;
  const showManeuverMarkers = readMarkerToggle(input.showManeuverMarkers ?? true);
  const showRoundingMarkers = readMarkerToggle(input.showRoundingMarkers ?? true);
  const fromTs = Number.isFinite(input.fromTs) ? input.fromTs : 0;
  const toTs = Number.isFinite(input.toTs) ? input.toTs : 0;
  const hasRange = Number.isFinite(input.fromTs) && Number.isFinite(input.toTs);
  const roleOf = (logId) => (typeof fleet?.getRoleForLogId === 'function' ? fleet.getRoleForLogId(logId) : 'normal');
  const orderOf = (logId) => (typeof fleet?.getPainterOrderForLogId === 'function' ? fleet.getPainterOrderForLogId(logId) : 0);
  const scopeRevision = Number(fleet?.getScope?.()?.revision ?? input.fleetRoleRevision ?? 0) || 0;

  const skippedLogs = [];
  const available = new Set();
  const groups = new Map();
  const boats = [];
  let sailGpLogCount = 0;
  let buttonSourceCount = 0;
  let withButtons = 0;
  let eventCount = 0;

  for (const log of Array.isArray(input.openLogs) ? input.openLogs : []) {
    const logId = typeof log?.logId === 'string' ? log.logId : '';
    if (logId === '' || roleOf(logId) === 'hidden' || !isSailGpLog(log)) continue;
    if (!(Number(log.length ?? reader.getLength?.(log) ?? 0) > 0)) continue;
    sailGpLogCount += 1;
    const ts = reader.getTs?.(log);
    if (!ts || !(ts.length > 0)) {
      skippedLogs.push({ logId, reason: 'missing_ts' });
      continue;
    }
    if (typeof input.resolveColor !== 'function') throw new Error('Buttons payload requires a canonical log color resolver');
    const color = input.resolveColor(log);
    if (typeof color !== 'string' || color === '') throw new Error(`Buttons payload could not resolve boat color for ${logId}`);
    const columns = (reader.listColumns?.(log) ?? [])
      .map((column) => ({ ...column, cleanKey: clean(column.key) }))
      .filter((column) => isButtonKey(column.cleanKey))
      .sort((a, b) => naturalCompare(a.cleanKey, b.cleanKey));
    if (columns.length === 0) {
      skippedLogs.push({ logId, reason: 'no_button_sources' });
      continue;
    }
    withButtons += 1;
    buttonSourceCount += columns.length;
    const boat = { logId, logName: String(log.logName ?? log.meta?.logName ?? logId), color, fleetRole: roleOf(logId), fleetRoleOrder: orderOf(logId) };
    boats.push(boat);
    const intervals = intervalsFor(input.intervalsByLog, logId);
    const starboard = reader.getDenseValues?.(log, 'starboard') ?? reader.getColumn?.(log, 'starboard')?.values ?? null;
    const ranges = rowRanges(intervals, ts, input.fromTs, input.toTs);
    const keep = (key) => (crewGroup === 'custom' ? selectedValues.length === 0 || selectedValues.includes(key)
      : BUTTON_PREFIXES.some((prefix) => key.startsWith(prefix + group.match)));
    const press = (rawKey, row, t, value) => {
      if (!(typeof value === 'number' && Number.isFinite(value) && value > 0)) return;
      const key = projectButtonKey(rawKey, value, starboard ? Number(starboard[row]) : Number.NaN, clean);
      if (key === '') return;
      available.add(key);
      if (!keep(key)) return;
      let byBoat = groups.get(key);
      if (!byBoat) groups.set(key, (byBoat = new Map()));
      let lane = byBoat.get(logId);
      if (!lane) byBoat.set(logId, (lane = { ...boat, events: [], count: 0 }));
      lane.events.push({ ts: t, rowIdx: row, value });
      lane.count += 1;
      eventCount += 1;
    };
    for (const column of columns) {
      const data = reader.getColumn?.(log, column.key);
      if (!data) continue;
      if (column.sourceKind === 'subset' || data.rowIndexes) {
        const rows = data.rowIndexes ?? [];
        for (let i = 0; i < rows.length; i += 1) {
          const row = Number(rows[i]);
          const t = Number(data.timestamps?.[i] ?? ts[row]);
          if (!inIntervals(row, intervals)) continue;
          if (hasRange && fromTs <= toTs && (t < fromTs || t > toTs)) continue;
          press(column.key, row, t, Number(data.values[i]));
        }
      } else {
        const values = data.values;
        forEachRow(ranges, (row) => {
          if (row >= 0 && row < ts.length) press(column.key, row, ts[row], Number(values[row]));
        });
      }
    }
  }

  // Markers of the boats that count: one per kind and rounded millisecond per boat.
  const markerHelpersMissing = [];
  const markersByLog = new Map();
  let maneuverMarkerCount = 0;
  let roundingMarkerCount = 0;
  if (boats.length > 0 && (showManeuverMarkers || showRoundingMarkers) && fromTs < toTs) {
    if (!input.analysisMarkers) markerHelpersMissing.push('core-markers');
    else {
      for (const boat of boats) {
        const list = input.analysisMarkers instanceof Map ? input.analysisMarkers.get(boat.logId) : input.analysisMarkers[boat.logId];
        const seen = new Set();
        const markers = [];
        for (const marker of Array.isArray(list) ? list : []) {
          const kind = marker?.kind;
          const t = Number(marker?.timestampMs);
          if ((kind === 'maneuver' && !showManeuverMarkers) || (kind === 'rounding' && !showRoundingMarkers)) continue;
          if ((kind !== 'maneuver' && kind !== 'rounding') || !Number.isFinite(t) || t < fromTs || t > toTs) continue;
          const id = `${kind}:${Math.round(t)}`;
          if (seen.has(id)) continue;
          seen.add(id);
          markers.push({ kind, timestampMs: t, color: typeof marker.color === 'string' && marker.color !== '' ? marker.color : boat.color });
          if (kind === 'maneuver') maneuverMarkerCount += 1;
          else roundingMarkerCount += 1;
        }
        if (markers.length > 0) markersByLog.set(boat.logId, markers);
      }
    }
  }

  const groupList = [...groups.entries()]
    .filter(([, byBoat]) => byBoat.size > 0)
    .sort(([a], [b]) => naturalCompare(a, b))
    .map(([key, byBoat]) => ({
      key,
      label: buttonGroupLabel(key),
      logs: [...byBoat.values()].sort((a, b) => a.fleetRoleOrder - b.fleetRoleOrder).map((lane) => {
        const markers = markersByLog.get(lane.logId);
        return markers ? { ...lane, markers } : lane;
      }),
    }));
  const contributing = new Set(groupList.flatMap((g) => g.logs.map((l) => l.logId)));
  const emptyReason = sailGpLogCount === 0 ? 'no_sailgp' : withButtons === 0 ? 'no_button_columns'
    : eventCount === 0 || groupList.length === 0 ? 'no_presses' : '';
  return {
    revision: input.revision ?? 0,
    fleetRoleRevision: scopeRevision,
    reason: String(input.reason ?? ''),
    fromTs,
    toTs,
    crewGroups: CREW_GROUPS.map(({ id, label }) => ({ id, label })),
    crewGroup,
    selectedValues,
    flatten,
    showManeuverMarkers,
    showRoundingMarkers,
    groups: groupList,
    logOptions: boats.filter((b) => contributing.has(b.logId)).sort((a, b) => a.fleetRoleOrder - b.fleetRoleOrder),
    availableValues: [...available].sort(naturalCompare),
    summary: {
      sailGpLogCount,
      buttonSourceCount,
      eventCount: groupList.reduce((sum, g) => sum + g.logs.reduce((s, l) => s + l.count, 0), 0),
      groupCount: groupList.length,
      availableValueCount: available.size,
      markerCount: maneuverMarkerCount + roundingMarkerCount,
      maneuverMarkerCount,
      roundingMarkerCount,
      markerHelpersMissing,
      skippedLogs,
      elapsedMs: Date.now() - started,
      emptyReason,
      status: emptyReason || 'ok',
    },
    cacheHit: false,
  };
}

export function buttonsPayloadCacheKey(input = {}) {
  const fleetRevision = Number(input.fleetRoles?.getScope?.()?.revision ?? input.fleetRoleRevision ?? 0) || 0;
  return JSON.stringify([
    (Array.isArray(input.openLogs) ? input.openLogs : []).map((log) => log?.logId ?? ''),
    input.selectedKey ?? '', input.filterKey ?? '', input.pointsRevision ?? 0, input.fromTs ?? null, input.toTs ?? null,
    normalizeCrewGroup(input.crewGroup), normalizeSelectedButtonValues(input.selectedValues), input.flatten === true,
    readMarkerToggle(input.showManeuverMarkers ?? true), readMarkerToggle(input.showRoundingMarkers ?? true),
    Math.round(Number(input.windAngleDeg) || 0), input.maneuverDetailKey ?? '', fleetRevision,
  ]);
}

export function createButtonsWindowPayloadBuilder() {
  let last = null;
  return Object.freeze({
    build(input = {}) {
      const key = buttonsPayloadCacheKey(input);
      if (last && last.key === key) {
        return { ...last.payload, revision: input.revision ?? 0, reason: String(input.reason ?? ''), cacheHit: true };
      }
      const payload = buildButtonsWindowPayload(input);
      last = { key, payload };
      return payload;
    },
    clear: () => { last = null; },
  });
}
