// The Library list's presentation model: the stored sidebar preferences, the filters and whether
// any is active, and the rows of the virtual list (day headers, log cards, title groups and their
// members) laid out from the sections that the "library-query" read answers.

import { listKeyOf } from '../catalog/library-catalog-records.mjs';

export const PREFS_KEY = 'tiw:virtualSidebarPrefs:v1';
export const LEGACY_PREFS_KEY = 'tiw:logSidebarPrefs:v1';
export const PRESENTATION_STATE_CONTRACT = Object.freeze({ contractName: 'TillerwiseLibraryPresentationState', contractVersion: 1 });
export const ROW_HEIGHT = 78;
export const DAY_HEIGHT = 46;
export const LOG_TYPE_MODES = Object.freeze(['all', 'standard', 'sailgp']);
export const DEFAULT_PREFS = Object.freeze({ compactByTitleDay: true, compactDates: false, logTypeMode: 'all' });
export const GENERAL_FACETS = Object.freeze([['class', 'Class'], ['team', 'Team'], ['event', 'Event'], ['venue', 'Venue'], ['race', 'Race']]);
export const SAILGP_FACETS = Object.freeze([['sailGpVenue', 'SailGP venue'], ['polar', 'Polar'], ['wing', 'Wing'], ['board', 'Board'],
  ['rudder', 'Rudder'], ['frequency', 'Frequency'], ['wind', 'Wind']]);
const GROUP_TRACKS = 16;

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function readJson(storage, key) {
  try {
    const raw = storage ? storage.getItem(key) : null;
    const value = raw ? JSON.parse(raw) : null;
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

function cleanPrefs(value) {
  const given = isObject(value) ? value : {};
  return {
    compactByTitleDay: typeof given.compactByTitleDay === 'boolean' ? given.compactByTitleDay : DEFAULT_PREFS.compactByTitleDay,
    compactDates: typeof given.compactDates === 'boolean' ? given.compactDates : DEFAULT_PREFS.compactDates,
    logTypeMode: LOG_TYPE_MODES.includes(given.logTypeMode) ? given.logTypeMode : DEFAULT_PREFS.logTypeMode,
  };
}

// The stored preferences; the older key is migrated into the current one once and removed.
export function loadLibraryPrefs(storage) {
  const current = readJson(storage, PREFS_KEY);
  if (current) return cleanPrefs(current);
  const legacy = readJson(storage, LEGACY_PREFS_KEY);
  const prefs = cleanPrefs(legacy);
  if (legacy) {
    saveLibraryPrefs(storage, prefs);
    try {
      storage.removeItem(LEGACY_PREFS_KEY);
    } catch {
      // The old copy stays; the current key wins from now on.
    }
  }
  return prefs;
}

export function saveLibraryPrefs(storage, prefs) {
  try {
    if (storage) storage.setItem(PREFS_KEY, JSON.stringify(cleanPrefs(prefs)));
    return true;
  } catch {
    return false;
  }
}

export const presentationStateOf = (prefs) => ({ ...PRESENTATION_STATE_CONTRACT, compactByTitleDay: prefs.compactByTitleDay,
  compactDates: prefs.compactDates });

export const DEFAULT_FILTERS = Object.freeze({ openState: 'all', showMarks: false, dateFrom: '', dateTo: '', facets: {}, archivedView: false });

// The filters as the read takes them (the log type comes from the preferences).
export function queryFilters(filters, prefs) {
  const facets = {};
  for (const [kind, values] of Object.entries(filters.facets || {})) if (Array.isArray(values) && values.length > 0) facets[kind] = values.slice();
  return {
    openState: filters.openState, showMarks: filters.showMarks === true, archivedView: filters.archivedView === true,
    logType: prefs.logTypeMode, facets, ...(text(filters.dateFrom) ? { dateFrom: text(filters.dateFrom) } : {}),
    ...(text(filters.dateTo) ? { dateTo: text(filters.dateTo) } : {}),
  };
}

// How many filters narrow the list (search text not counted).
export function activeFilterCount(filters, prefs) {
  let count = 0;
  if (filters.openState !== 'all') count += 1;
  if (filters.showMarks) count += 1;
  if (filters.archivedView) count += 1;
  if (text(filters.dateFrom) || text(filters.dateTo)) count += 1;
  if (prefs.logTypeMode !== 'all') count += 1;
  for (const values of Object.values(filters.facets || {})) if (Array.isArray(values)) count += values.length;
  return count;
}

export const titleOf = (record) => text(record?.logName) || text(record?.fileName);

// The cards of one day: with grouping by title, records of one trimmed title (two or more)
// become one group at the place of their first member.
export function groupDay(dateKey, ids, byId, { groupByTitle = true } = {}) {
  const items = [];
  const groups = new Map();
  for (const id of ids || []) {
    const record = byId.get(id);
    if (!record) continue;
    if (!groupByTitle) {
      items.push({ kind: 'log', id });
      continue;
    }
    const key = `${dateKey}\u0000${titleOf(record)}`;
    const held = groups.get(key);
    if (held) {
      held.ids.push(id);
      continue;
    }
    const item = { kind: 'group', key, title: titleOf(record), ids: [id] };
    groups.set(key, item);
    items.push(item);
  }
  return items.map((item) => (item.kind === 'group' && item.ids.length === 1 ? { kind: 'log', id: item.ids[0] } : item));
}

// Open state of a group: "opening" while any member opens, "open" when any is open.
export function groupState(records) {
  if (records.some((r) => r?.isOpening)) return 'opening';
  return records.some((r) => r?.isOpen) ? 'open' : 'closed';
}

// The main action of a group: open its closed members, or close all when all are open.
export function groupAction(records) {
  const closed = records.filter((r) => !r.isOpen && !r.isOpening);
  return closed.length > 0 ? { action: 'open', records: closed } : { action: 'close', records: records.filter((r) => r.isOpen) };
}

// The thumbnails a group card draws: up to sixteen members' tracks, the first the strongest.
export function groupTracks(records) {
  return records.filter((r) => r?.thumbnail && text(r.thumbnail.points) !== '').slice(0, GROUP_TRACKS)
    .map((r, i) => ({ points: r.thumbnail.points, opacity: i === 0 ? 0.95 : 0.56 }));
}

// Rows of the virtual list with their offsets. `view`: groupByTitle, collapseDays, filtered (a
// search or filter is active: every matching day is open), expandedDays, expandedGroups.
export function layoutRows(sections, byId, view = {}) {
  const { groupByTitle = true, collapseDays = false, filtered = false, expandedDays = new Set(), expandedGroups = new Set() } = view;
  const rows = [];
  let top = 0;
  const push = (row, height) => {
    rows.push({ ...row, top, height });
    top += height;
  };
  for (const section of sections || []) {
    const ids = (section.ids || []).filter((id) => byId.has(id));
    if (ids.length === 0) continue;
    const open = !collapseDays || filtered || expandedDays.has(section.dateKey);
    push({ kind: 'day', dateKey: section.dateKey, count: ids.length, collapsible: collapseDays && !filtered, open }, DAY_HEIGHT);
    if (!open) continue;
    for (const item of groupDay(section.dateKey, ids, byId, { groupByTitle })) {
      if (item.kind === 'log') {
        push({ kind: 'log', id: item.id, record: byId.get(item.id) }, ROW_HEIGHT);
        continue;
      }
      const expanded = expandedGroups.has(item.key);
      push({ kind: 'group', key: item.key, title: item.title, ids: item.ids, records: item.ids.map((id) => byId.get(id)), expanded }, ROW_HEIGHT);
      if (expanded) for (const id of item.ids) push({ kind: 'log', id, record: byId.get(id), member: true }, ROW_HEIGHT);
    }
  }
  return { rows, height: top };
}

export const recordsById = (records) => new Map((records || []).map((record) => [listKeyOf(record), record]));
