// The lines window's pure pieces: entry types and their slots, the empty selection, the context
// id of the open logs, the days of the query in a time zone and the projection-to-rows step.

export const LINE_TYPES = Object.freeze({
  port_end: Object.freeze({ kind: 'start_line_end', side: 'port', slot: 'startPort', label: 'Start Port' }),
  stbd_end: Object.freeze({ kind: 'start_line_end', side: 'starboard', slot: 'startStarboard', label: 'Start Starboard' }),
  start_time: Object.freeze({ kind: 'start_signal', side: null, slot: 'startTime', label: 'Start Time' }),
  finish_port: Object.freeze({ kind: 'finish_line_end', side: 'port', slot: 'finishPort', label: 'Finish Port' }),
  finish_stbd: Object.freeze({ kind: 'finish_line_end', side: 'starboard', slot: 'finishStarboard', label: 'Finish Starboard' }),
});
export const LINE_TYPE_NAMES = Object.freeze(Object.keys(LINE_TYPES));
export const SLOT_NAMES = Object.freeze(['startPort', 'startStarboard', 'startTime', 'finishPort', 'finishStarboard']);
export const QUERY_PAGE_SIZE = 200;
const DAY_MS = 86400000;
const MAX_DAYS_PER_LOG = 370;

// The entry type of a kind and side, or null.
export function lineTypeFor(kind, side) {
  for (const name of LINE_TYPE_NAMES) {
    const type = LINE_TYPES[name];
    if (type.kind === kind && (type.side ?? null) === (side ?? null)) return name;
  }
  return null;
}

export function emptySelection() {
  return {
    contractName: 'TillerwiseLineSelection', contractVersion: 1,
    startPort: null, startStarboard: null, startTime: null, finishPort: null, finishStarboard: null,
    revision: 0, savedAtMs: 0,
  };
}

// "open:" and the sorted non-empty ids joined by "|", or "open:none".
export function linesContextId(logIds) {
  const ids = (Array.isArray(logIds) ? logIds : []).map((id) => (typeof id === 'string' ? id.trim() : '')).filter((id) => id !== '');
  ids.sort();
  return ids.length === 0 ? 'open:none' : `open:${ids.join('|')}`;
}

const formatters = new Map();
function zoneFormatter(zone) {
  if (!formatters.has(zone)) {
    formatters.set(zone, new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
    }));
  }
  return formatters.get(zone);
}

// A usable IANA zone name, "UTC" for anything the platform does not know.
export function usableZone(zone) {
  const name = typeof zone === 'string' && zone.trim() !== '' ? zone.trim() : 'UTC';
  try {
    zoneFormatter(name);
    return name;
  } catch {
    return 'UTC';
  }
}

function zoneParts(ms, zone) {
  const parts = {};
  for (const part of zoneFormatter(zone).formatToParts(new Date(ms))) parts[part.type] = Number(part.value);
  return parts;
}

// Milliseconds the zone's wall clock is ahead of UTC at the instant.
function zoneOffsetMs(ms, zone) {
  const p = zoneParts(ms, zone);
  return Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute, p.second) - Math.floor(ms / 1000) * 1000;
}

// The calendar day (as days since the epoch of its wall-clock date) of an instant in a zone.
export function dayNumberInZone(ms, zone) {
  const p = zoneParts(ms, usableZone(zone));
  return Math.floor(Date.UTC(p.year, p.month - 1, p.day) / DAY_MS);
}

// The instant of midnight at the start of a day number in a zone.
function midnightInZone(dayNumber, zone) {
  const wall = dayNumber * DAY_MS;
  let t = wall - zoneOffsetMs(wall, zone);
  t = wall - zoneOffsetMs(t, zone);
  return t;
}

// {fromTsMs, toTsMs} of a day in a zone: its midnight to the next midnight less 1 ms.
export function dayUtcRange(dayNumber, zone) {
  const name = usableZone(zone);
  return { fromTsMs: midnightInZone(dayNumber, name), toTsMs: midnightInZone(dayNumber + 1, name) - 1 };
}

// "YYYY-MM-DD" to a day number, or null.
export function parseDayText(textValue) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(textValue ?? '').trim());
  if (!match) return null;
  const ms = Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  return Number.isFinite(ms) ? Math.floor(ms / DAY_MS) : null;
}

// The UTC ranges of the open logs' days: every day from each log's start to its end in its own
// zone, at most 370 days a log, each (day, zone) once.
export function openLogDayRanges(logs) {
  const seen = new Set();
  const ranges = [];
  for (const log of Array.isArray(logs) ? logs : []) {
    const a = Number(log?.startTs);
    const b = Number(log?.endTs);
    if (!Number.isFinite(a) || !Number.isFinite(b)) continue;
    const zone = usableZone(log.timeZone);
    const first = dayNumberInZone(Math.min(a, b), zone);
    const last = Math.min(dayNumberInZone(Math.max(a, b), zone), first + MAX_DAYS_PER_LOG - 1);
    for (let day = first; day <= last; day += 1) {
      const key = `${day}|${zone}`;
      if (seen.has(key)) continue;
      seen.add(key);
      ranges.push(dayUtcRange(day, zone));
    }
  }
  return ranges;
}

// The non-empty observation ids of a selection's slots.
export function selectionObservationIds(selection) {
  const ids = [];
  for (const slot of SLOT_NAMES) {
    const id = selection && selection[slot] && typeof selection[slot].observationId === 'string' ? selection[slot].observationId.trim() : '';
    if (id !== '') ids.push(id);
  }
  return ids;
}

// The query of a projection. `newestTsMs` is the newest stored observation's time, used when no
// other range applies.
export function buildLinesQuery({ allHistory = false, selectedDay = '', displayZone = 'UTC', openLogs = [], newestTsMs = null,
  pageToken = null, pinnedSelection = null } = {}) {
  let utcRanges = [];
  if (!allHistory) {
    const day = parseDayText(selectedDay);
    if (day !== null) utcRanges = [dayUtcRange(day, displayZone)];
    else utcRanges = openLogDayRanges(openLogs);
    if (utcRanges.length === 0 && Number.isFinite(newestTsMs)) utcRanges = [dayUtcRange(dayNumberInZone(newestTsMs, displayZone), displayZone)];
  }
  return {
    contractName: 'TillerwiseLinesQuery', contractVersion: 1,
    utcRanges, kinds: [], sides: [], pageSize: QUERY_PAGE_SIZE, pageToken: pageToken ?? null,
    allHistory: Boolean(allHistory), pinnedObservationIds: selectionObservationIds(pinnedSelection),
  };
}

export function hiddenHistoryQuery(pageToken = null) {
  return {
    contractName: 'TillerwiseLinesQuery', contractVersion: 1,
    utcRanges: [], kinds: [], sides: [], pageSize: QUERY_PAGE_SIZE, pageToken: pageToken ?? null, allHistory: true, pinnedObservationIds: [],
  };
}

const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const list = (value) => (Array.isArray(value) ? value : []);

// The window's rows of a projection; rows of no entry type are dropped.
export function projectionToRows(projection) {
  const effective = projection && projection.effectiveSelection ? projection.effectiveSelection : null;
  const rows = [];
  for (const row of list(projection && projection.rows)) {
    const type = lineTypeFor(row.kind, row.side);
    if (!type) continue;
    const slot = LINE_TYPES[type].slot;
    const usingSlots = list(row.usingSlots).filter((s) => typeof s === 'string');
    const entry = usingSlots.includes(slot) && effective ? effective[slot] : null;
    const ids = list(row.observationIds).filter((id) => typeof id === 'string' && id !== '');
    const id = entry && typeof entry.observationId === 'string' && entry.observationId !== '' ? entry.observationId : (ids[0] || row.rowId);
    const providers = list(row.providers).filter((p) => typeof p === 'string');
    rows.push({
      id, rowId: row.rowId, observationId: ids[0] || '', observationIds: ids, type,
      tsMs: finiteOrNull(row.tsMs), lat: finiteOrNull(row.lat), lon: finiteOrNull(row.lon),
      text: typeof row.note === 'string' ? row.note : '', boatNames: list(row.participantNames).filter((n) => typeof n === 'string'),
      source: 'lines_projection', sourceMode: entry && entry.value && typeof entry.value.sourceMode === 'string' ? entry.value.sourceMode : '',
      origins: providers.map((provider) => ({ provider })), provenanceCount: Math.max(1, Number(row.provenanceCount) || 0),
      pinned: row.pinned === true, usingSlots, inUse: Boolean(entry),
    });
  }
  return rows;
}

// Rows of a next page added after the current ones, each rowId once.
export function appendRows(current, next) {
  const seen = new Set(current.map((row) => row.rowId));
  return [...current, ...next.filter((row) => !seen.has(row.rowId))];
}
