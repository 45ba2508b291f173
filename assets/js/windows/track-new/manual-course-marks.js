// Manual course marks: the windward (W) or offset (O) mark of an offset leg and the first reaching
// mark (M1) of a reaching start, set on the track map. They live in one map persisted in local
// storage, are cleaned for the open logs before the leg calculation reads them as its overrides,
// and are drawn by the Track window.

export const MANUAL_COURSE_MARKS_STORAGE_KEY = 'tiw:manualCourseMarks:v1';
export const MANUAL_COURSE_MARK_LIMITS = Object.freeze({ entries: 200, textLength: 160, storedChars: 100000, restoreChars: 200000 });
export const REACH_START_M1_UNAVAILABLE = 'Set M1 is only available for generic WW/LW Reaching Start races.';

const OFFSET_LEG = 'OFFSET_LEG';
const REACH_START_M1 = 'REACH_START_M1';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const finite = (value) => (value !== null && value !== undefined && value !== '' && Number.isFinite(Number(value)) ? Number(value) : null);
const roundedOrNull = (value) => (finite(value) === null ? null : Math.round(finite(value)));
const cut = (value) => (value === null || value === undefined ? '' : String(value)).trim().slice(0, MANUAL_COURSE_MARK_LIMITS.textLength);

// The fingerprint of the open logs: their ids in the leg pipeline's order.
export const openLogsFingerprint = (logIds) => (Array.isArray(logIds) ? logIds : []).map((id) => String(id ?? '')).join(',');

// One mark with every field normalised; null without finite x and y.
export function normalizeManualCourseMark(item, nowMs = null) {
  if (!isObject(item)) return null;
  const x = finite(item.x);
  const y = finite(item.y);
  if (x === null || y === null) return null;
  const kind = cut(item.kind);
  const named = kind === OFFSET_LEG || kind === REACH_START_M1;
  const seq = finite(item.seq);
  const mark = {
    raceKey: cut(item.raceKey) || 'all',
    kind,
    seq: seq === null ? 1 : Math.max(1, Math.round(seq)),
    label: cut(item.label),
    markType: cut(item.markType),
    x,
    y,
    offsetLegOverride: kind === OFFSET_LEG,
    reachStartM1Override: kind === REACH_START_M1,
    pairLabel: cut(item.pairLabel),
  };
  if (named) {
    mark.targetTs = roundedOrNull(item.targetTs);
    mark.clusterTs = roundedOrNull(item.clusterTs);
    mark.openLogsFingerprint = cut(item.openLogsFingerprint);
    const given = roundedOrNull(item.updatedTs);
    mark.updatedTs = given ?? (finite(nowMs) === null ? 0 : Math.round(finite(nowMs)));
  }
  return mark;
}

export function manualCourseMarkKey(mark) {
  if (mark.kind === OFFSET_LEG) {
    const time = mark.clusterTs ?? mark.targetTs ?? 0;
    return [mark.raceKey, OFFSET_LEG, mark.markType === 'W' ? 'W' : 'O', mark.pairLabel, Math.round(time)].join('|');
  }
  if (mark.kind === REACH_START_M1) return [mark.openLogsFingerprint, REACH_START_M1, mark.raceKey].join('|');
  return [mark.raceKey, mark.kind, mark.seq, mark.markType, mark.label].join('|');
}

const recency = (mark, index) => finite(mark.updatedTs) ?? finite(mark.targetTs) ?? finite(mark.clusterTs) ?? index;

// The most recent `limit` entries, in their map order.
function keepMostRecent(entries, limit) {
  if (entries.length <= limit) return entries;
  const ranked = entries.map(([, mark], index) => ({ index, at: recency(mark, index) }))
    .sort((a, b) => b.at - a.at || b.index - a.index).slice(0, limit);
  const kept = new Set(ranked.map((r) => r.index));
  return entries.filter((_, index) => kept.has(index));
}

// The stored text of a map, at most the stored-character limit: the least recent entries go one
// at a time until it fits, else an empty object.
export function serializeManualCourseMarks(map) {
  let entries = keepMostRecent([...map.entries()], MANUAL_COURSE_MARK_LIMITS.entries);
  for (;;) {
    const text = JSON.stringify(Object.fromEntries(entries));
    if (text.length <= MANUAL_COURSE_MARK_LIMITS.storedChars) return { text, entries };
    if (entries.length === 0) return { text: '{}', entries };
    entries = keepMostRecent(entries, entries.length - 1);
  }
}

export function restoreManualCourseMarks(text) {
  const map = new Map();
  if (typeof text !== 'string' || text.length > MANUAL_COURSE_MARK_LIMITS.restoreChars) return map;
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return map;
  }
  if (!isObject(parsed)) return map;
  for (const item of Object.values(parsed)) {
    const mark = normalizeManualCourseMark(item);
    if (mark) map.set(manualCourseMarkKey(mark), mark);
  }
  const kept = keepMostRecent([...map.entries()], MANUAL_COURSE_MARK_LIMITS.entries);
  return new Map(kept);
}

const nanOr = (value) => (finite(value) === null ? Number.NaN : finite(value));

// options: storage (getItem/setItem), now(), getOpenLogIds() (the leg pipeline's order).
export function createManualCourseMarkStore(options = {}) {
  const storage = options.storage ?? null;
  const now = typeof options.now === 'function' ? options.now : () => Date.now();
  const openIds = () => (typeof options.getOpenLogIds === 'function' ? options.getOpenLogIds() ?? [] : []);
  const listeners = new Set();
  let map;
  try {
    map = restoreManualCourseMarks(storage?.getItem?.(MANUAL_COURSE_MARKS_STORAGE_KEY) ?? null);
  } catch {
    map = new Map();
  }

  function persist() {
    const { text, entries } = serializeManualCourseMarks(map);
    map = new Map(entries);
    try {
      storage?.setItem?.(MANUAL_COURSE_MARKS_STORAGE_KEY, text);
    } catch {
      // a full or missing storage keeps the marks for this page only
    }
    for (const listener of listeners) {
      try {
        listener();
      } catch {
        // a listener's failure is its own
      }
    }
  }

  function setManualCourseMark(item) {
    const mark = normalizeManualCourseMark(item, now());
    if (!mark) return false;
    if (mark.kind === REACH_START_M1) {
      for (const [key, held] of [...map]) if (held.kind === REACH_START_M1) map.delete(key);
    }
    map.set(manualCourseMarkKey(mark), mark);
    persist();
    return true;
  }

  // Drops the marks of other open-log sets, of unknown offset types or without a position; of the
  // M1 marks only the most recently updated stays.
  function cleanForOpenLogs() {
    const fingerprint = openLogsFingerprint(openIds());
    let changed = false;
    let latestM1 = null;
    const next = new Map();
    for (const [key, mark] of map) {
      const placed = Number.isFinite(mark.x) && Number.isFinite(mark.y);
      if (mark.kind === OFFSET_LEG) {
        if (!placed || mark.openLogsFingerprint !== fingerprint || (mark.markType !== 'W' && mark.markType !== 'O')) {
          changed = true;
          continue;
        }
      } else if (mark.kind === REACH_START_M1) {
        if (!placed || mark.openLogsFingerprint !== fingerprint) {
          changed = true;
          continue;
        }
        if (latestM1 === null || (finite(mark.updatedTs) ?? -Infinity) > (finite(latestM1.updatedTs) ?? -Infinity)) {
          if (latestM1 !== null) changed = true;
          latestM1 = mark;
        } else {
          changed = true;
        }
        continue;
      }
      next.set(key, mark);
    }
    if (latestM1) {
      const key = manualCourseMarkKey(latestM1);
      next.set(key, latestM1);
      if (!map.has(key)) changed = true;
    }
    if (changed) {
      map = next;
      persist();
    }
    return changed;
  }

  function getManualOffsetLegOverridesForPipeline() {
    cleanForOpenLogs();
    return [...map.values()].filter((m) => m.kind === OFFSET_LEG).map((m) => ({
      raceKey: m.raceKey, pairLabel: m.pairLabel, markType: m.markType === 'W' ? 'W' : 'O', x: m.x, y: m.y,
      targetTs: nanOr(m.targetTs), clusterTs: nanOr(m.clusterTs), openLogsFingerprint: m.openLogsFingerprint, updatedTs: nanOr(m.updatedTs),
    }));
  }

  function getManualReachStartM1OverridesForPipeline() {
    cleanForOpenLogs();
    const m = [...map.values()].find((mark) => mark.kind === REACH_START_M1);
    return m ? [{ raceKey: m.raceKey, x: m.x, y: m.y, targetTs: nanOr(m.targetTs), openLogsFingerprint: m.openLogsFingerprint,
      updatedTs: nanOr(m.updatedTs) }] : [];
  }

  // Whether a manual M1 is set for the open logs.
  const hasReachStartM1 = () => getManualReachStartM1OverridesForPipeline().length > 0;

  function clearReachStartM1() {
    const fingerprint = openLogsFingerprint(openIds());
    let removed = false;
    for (const [key, mark] of [...map]) {
      if (mark.kind === REACH_START_M1 && mark.openLogsFingerprint === fingerprint) {
        map.delete(key);
        removed = true;
      }
    }
    if (removed) persist();
    return removed;
  }

  return Object.freeze({
    setManualCourseMark,
    removeManualCourseMark(key) {
      const removed = map.delete(String(key));
      if (removed) persist();
      return removed;
    },
    cleanForOpenLogs,
    getManualOffsetLegOverridesForPipeline,
    getManualReachStartM1OverridesForPipeline,
    hasReachStartM1,
    clearReachStartM1,
    // The marks of the open logs, for drawing.
    list: () => {
      const fingerprint = openLogsFingerprint(openIds());
      return [...map.values()].filter((m) => m.openLogsFingerprint === undefined || m.openLogsFingerprint === fingerprint).map((m) => ({ ...m }));
    },
    entries: () => [...map.entries()].map(([key, mark]) => [key, { ...mark }]),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  });
}

// Index of the row whose finite time is nearest `target`, stepping over non-finite times; the
// earlier row on a tie; -1 when none.
export function nearestFiniteTimeIndex(ts, target) {
  const count = ts?.length ?? 0;
  if (!Number.isFinite(target) || count === 0) return -1;
  const finiteNear = (at, lo, hi) => {
    if (Number.isFinite(ts[at])) return at;
    for (let d = 1; at - d >= lo || at + d <= hi; d += 1) {
      if (at - d >= lo && Number.isFinite(ts[at - d])) return at - d;
      if (at + d <= hi && Number.isFinite(ts[at + d])) return at + d;
    }
    return -1;
  };
  let lo = finiteNear(0, 0, count - 1);
  let hi = finiteNear(count - 1, 0, count - 1);
  if (lo < 0) return -1;
  if (hi < lo) hi = lo;
  if (target <= ts[lo]) return lo;
  if (target >= ts[hi]) return hi;
  while (hi - lo > 1) {
    const mid = finiteNear((lo + hi) >> 1, lo + 1, hi - 1);
    if (mid < 0) break;
    if (ts[mid] <= target) lo = mid;
    else hi = mid;
  }
  return target - ts[lo] <= ts[hi] - target ? lo : hi;
}

// The offset search clusters of the open logs' offset-leg overlays, each race, pair, key and time once.
export function offsetSearchClusters(projections) {
  const seen = new Set();
  const out = [];
  for (const p of projections ?? []) {
    const searches = p?.offsetLegOverlay?.searches;
    if (!Array.isArray(searches)) continue;
    for (const s of searches) {
      if (!isObject(s) || s.source !== 'shared_o_mark' || typeof s.clusterKey !== 'string' || s.clusterKey === '') continue;
      const time = finite(s.clusterTs);
      if (time === null) continue;
      const cluster = { raceKey: cut(s.raceKey) || 'all', pairLabel: cut(s.pair ?? s.pairLabel ?? s.clusterKey), clusterKey: s.clusterKey,
        clusterTs: Math.round(time) };
      const key = [cluster.raceKey, cluster.pairLabel, cluster.clusterKey, cluster.clusterTs].join('|');
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(cluster);
    }
  }
  return out;
}

const RACE_COLUMNS = ['race'];
function raceColumnOf(projection) {
  for (const key of RACE_COLUMNS) {
    for (const group of ['columns', 'values', 'derived']) {
      const column = projection?.[group]?.[key];
      if (column && typeof column.length === 'number') return column;
    }
  }
  return null;
}

// The track action: a W, O or M1 mark at a click. deps: store, getOpenLogIds(), getProjection(logId),
// getReferenceLocation() ({lat, lon, metersPerLat, metersPerLon}), getSelectedTimeRange(),
// hasReachingStartRace(), scheduleRecalc(reason), setStatus(text, isError), now().
export function createManualCourseMarkAction(deps = {}) {
  const now = typeof deps.now === 'function' ? deps.now : () => Date.now();
  return function addOrMoveManualCourseMarkAtClick(markType, click = {}) {
    const type = String(markType ?? '').trim().toUpperCase();
    if (type !== 'W' && type !== 'O' && type !== 'M1') return false;
    const pick = click.pick ?? null;
    const geo = click.clickedGeo && Number.isFinite(click.clickedGeo.lat) && Number.isFinite(click.clickedGeo.lon) ? click.clickedGeo
      : pick && Number.isFinite(pick.lat) && Number.isFinite(pick.lon) ? { lat: pick.lat, lon: pick.lon } : null;
    const ref = deps.getReferenceLocation?.() ?? null;
    if (!geo || !ref) return false;
    const x = (geo.lon - ref.lon) * ref.metersPerLon;
    const y = (geo.lat - ref.lat) * ref.metersPerLat;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return false;
    const range = deps.getSelectedTimeRange?.() ?? null;
    const pickTs = finite(pick?.timestampMs ?? pick?.ts);
    const targetTs = range && Number.isFinite(range.fromTs) && Number.isFinite(range.toTs) ? Math.round((range.fromTs + range.toTs) / 2)
      : pickTs ?? Math.round(now());
    const ids = deps.getOpenLogIds?.() ?? [];
    const fingerprint = openLogsFingerprint(ids);
    if (type === 'M1') {
      if (deps.hasReachingStartRace?.() !== true) {
        deps.setStatus?.(REACH_START_M1_UNAVAILABLE, true);
        return false;
      }
      const stored = deps.store.setManualCourseMark({ raceKey: 'all', kind: REACH_START_M1, seq: 1, label: 'M1', markType: 'M1', targetTs,
        openLogsFingerprint: fingerprint, updatedTs: now(), x, y });
      if (!stored) return false;
      deps.scheduleRecalc?.('wind:reach_start_manual_m1_override');
      deps.setStatus?.('Manual M1 set.', false);
      return true;
    }
    let race = 'all';
    if (pick && pick.logId && pickTs !== null) {
      const projection = deps.getProjection?.(pick.logId) ?? null;
      const ts = projection?.columns?.ts ?? null;
      const column = raceColumnOf(projection);
      const row = ts ? nearestFiniteTimeIndex(ts, pickTs) : -1;
      const value = row >= 0 && column ? Number(column[row]) : Number.NaN;
      if (Number.isFinite(value)) race = String(Math.round(value));
    }
    const clusters = offsetSearchClusters(ids.map((id) => deps.getProjection?.(id)));
    const sameRace = clusters.filter((c) => c.raceKey === race);
    let best = null;
    for (const c of sameRace.length > 0 ? sameRace : clusters) {
      if (best === null || Math.abs(c.clusterTs - targetTs) < Math.abs(best.clusterTs - targetTs)) best = c;
    }
    if (!best) return false;
    const stored = deps.store.setManualCourseMark({ raceKey: best.raceKey, kind: OFFSET_LEG, seq: 1, label: type, markType: type,
      pairLabel: best.pairLabel, targetTs, clusterTs: best.clusterTs, openLogsFingerprint: fingerprint, updatedTs: now(), x, y });
    if (!stored) return false;
    deps.scheduleRecalc?.('wind:offset_leg_manual_mark_override');
    return true;
  };
}
