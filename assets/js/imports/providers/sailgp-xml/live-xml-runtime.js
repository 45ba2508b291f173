// Which course a view shows and which of its layers: the source (a race's XML by a fixed race id
// or by the race id of the boats' rows, the latest geometry, or a saved course), its label, and
// the overlay of the visible boundaries and marks for the Track window.
import { boundaryLayerKey, markLayerKey } from './sailgp-xml-utils.js';

export const RACE_ID_ROW_KEYS = Object.freeze(['trk_race_id_unk', 'trk_race_id', 'pc_xml_id_unk', 'pc_xml_id', 'xml_id', 'xmlId',
  'race_id', 'raceId', 'RaceID', 'raceID']);
// The tracker's race number, read last: in SailGP telemetry it holds the race id itself (25011905),
// so only a number of more than six digits counts as one.
export const RACE_NUMBER_ID_KEY = 'trk_race_num_unk';
export const RACE_ROW_KEYS = Object.freeze([...RACE_ID_ROW_KEYS, RACE_NUMBER_ID_KEY]);

export const normalizeSourceMode = (mode) => (mode === 'static' ? 'static' : 'auto');

// "custom:NAME", "static"/"auto" with the race id when known, or "latest".
export function sourceLabel(source = {}) {
  if (source.kind === 'custom') return `custom:${String(source.customName ?? '')}`;
  if (source.kind === 'latest') return 'latest';
  const mode = normalizeSourceMode(source.mode);
  const id = source.raceId === null || source.raceId === undefined ? '' : String(source.raceId).trim();
  return id ? `${mode} ${id}` : mode;
}

function rowTime(row) {
  for (const key of ['ts', 'timestamp', 'time', 'timeMs', 'DATETIME']) {
    const v = row?.[key];
    if (typeof v === 'number' && Number.isFinite(v)) return v;
    if (typeof v === 'string' && v.trim() !== '') {
      const t = Date.parse(v.includes('T') || v.endsWith('Z') ? v : `${v.replace(' ', 'T')}Z`);
      if (Number.isFinite(t)) return t;
    }
  }
  return null;
}

// The race id of one row, or null: a numeric id of at most six digits gets the two-digit year of
// the row's time in front, zero-padded to six digits.
export function raceIdOfRow(row) {
  if (!row || typeof row !== 'object') return null;
  for (const key of RACE_ID_ROW_KEYS) {
    const value = row[key];
    if (value === null || value === undefined) continue;
    const text = String(value).trim();
    if (text === '' || text.toLowerCase() === 'nan') continue;
    const number = Number(text);
    if (!Number.isFinite(number)) return text;
    if (!Number.isInteger(number) || number < 0) continue;
    const digits = String(number);
    if (digits.length > 6) return digits;
    const time = rowTime(row);
    if (time === null) return digits;
    const year = String(new Date(time).getUTCFullYear() % 100).padStart(2, '0');
    return `${year}${digits.padStart(6, '0')}`;
  }
  const number = Number(row[RACE_NUMBER_ID_KEY]);
  return Number.isInteger(number) && number > 999999 ? String(number) : null;
}

// The focused boat's row first, else the selected boats' rows.
export function raceIdFromRows({ focused = null, selected = [] } = {}) {
  const own = raceIdOfRow(focused);
  if (own) return own;
  for (const row of Array.isArray(selected) ? selected : []) {
    const id = raceIdOfRow(row);
    if (id) return id;
  }
  return null;
}

// options: utils (createAppSailGpXmlUtils), library (createSailGpXmlCourseLibrary), getRows ()
// => {focused, selected}. The source: {kind: 'off'|'race'|'latest'|'custom', mode, raceId, customId, customName}.
export function createLiveXmlRuntime(options = {}) {
  let source = { kind: 'off', mode: 'auto', raceId: null, customId: null, customName: null };
  let generation = 0;

  function setSource(next = {}) {
    const kind = ['off', 'race', 'latest', 'custom'].includes(next.kind) ? next.kind : 'race';
    source = {
      kind, mode: normalizeSourceMode(next.mode),
      raceId: next.raceId === undefined || next.raceId === null || String(next.raceId).trim() === '' ? null : String(next.raceId).trim(),
      customId: next.customId ?? null, customName: next.customName ?? null,
    };
    generation += 1;
    return { ...source };
  }

  // The race id the source names: the fixed one, or the boats' one in "auto" mode.
  function currentRaceId() {
    if (source.kind !== 'race') return null;
    if (source.mode === 'static') return source.raceId;
    return raceIdFromRows(options.getRows?.() ?? {});
  }

  // {course, label, error} for the current source; a source changed meanwhile gives {stale: true}.
  async function load() {
    const mine = generation;
    const raceId = currentRaceId();
    const label = sourceLabel({ ...source, raceId });
    const answer = (fields) => (mine === generation ? { label, course: null, error: null, ...fields } : { stale: true, label });
    try {
      if (source.kind === 'off') return answer({});
      if (source.kind === 'latest') return answer({ course: await options.utils.fetchLatestXml() });
      if (source.kind === 'custom') {
        const entry = await options.library.getCourse(source.customId);
        if (!entry) throw new Error('The saved course is no longer there');
        return answer({ course: entry.course });
      }
      if (!raceId) throw new Error('RaceID missing');
      return answer({ course: await options.utils.fetchRaceXmlById(raceId) });
    } catch (error) {
      return answer({ error: error && error.message ? error.message : String(error) });
    }
  }

  return Object.freeze({
    setSource,
    getSource: () => ({ ...source }),
    currentRaceId,
    getLabel: () => sourceLabel({ ...source, raceId: currentRaceId() }),
    load,
  });
}

const finitePoint = (p) => p && Number.isFinite(Number(p.lat)) && Number.isFinite(Number(p.lon));

// The visible layers of one course; `onChange` hears every change of course or layer.
export function createLiveXmlOverlayRuntime(options = {}) {
  let course = null;
  let label = '';
  const hidden = new Set();
  const listeners = new Set();
  if (typeof options.onChange === 'function') listeners.add(options.onChange);
  const notify = () => {
    for (const listener of listeners) {
      try {
        listener();
      } catch {
        // a listener's failure is its own
      }
    }
  };

  function layers() {
    if (!course) return [];
    const out = [];
    const seen = new Set();
    const add = (key, layer) => {
      if (seen.has(key)) return;
      seen.add(key);
      out.push({ key, ...layer, visible: !hidden.has(key) });
    };
    for (const b of course.boundaries ?? []) add(boundaryLayerKey(b), { kind: 'boundary', name: b.name || 'Boundary', color: b.color });
    for (const m of course.marks ?? []) add(markLayerKey(m), { kind: 'mark', name: m.name || 'Mark', color: m.color });
    return out;
  }

  return Object.freeze({
    setCourse(next, nextLabel = '') {
      course = next && typeof next === 'object' ? next : null;
      label = String(nextLabel ?? '');
      notify();
    },
    clear() {
      course = null;
      label = '';
      notify();
    },
    getCourse: () => course,
    getLabel: () => label,
    layers,
    isLayerVisible: (key) => !hidden.has(key),
    setLayerVisible(key, visible) {
      const had = hidden.has(key);
      if (visible) hidden.delete(key);
      else hidden.add(key);
      if (had !== hidden.has(key)) notify();
    },
    // The Track window's workspace overlays: the visible boundaries with two valid points, the visible marks.
    getWorkspaceOverlays() {
      if (!course) return { enabled: false, xmlBoundaries: [], xmlMarks: [] };
      const xmlBoundaries = (course.boundaries ?? [])
        .filter((b) => !hidden.has(boundaryLayerKey(b)))
        .map((b) => ({ name: b.name || 'Boundary', color: b.color, points: (b.points ?? []).filter(finitePoint).map((p) => ({ lat: Number(p.lat), lon: Number(p.lon) })) }))
        .filter((b) => b.points.length >= 2);
      const seen = new Set();
      const xmlMarks = (course.marks ?? [])
        .filter((m) => finitePoint(m) && !hidden.has(markLayerKey(m)))
        .filter((m) => {
          const key = `${markLayerKey(m)}|${Number(m.lat).toFixed(7)}|${Number(m.lon).toFixed(7)}`;
          return seen.has(key) ? false : seen.add(key);
        })
        .map((m) => ({ name: m.name || 'Mark', label: m.name || 'Mark', color: m.color, lat: Number(m.lat), lon: Number(m.lon) }));
      return { enabled: true, xmlBoundaries, xmlMarks };
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  });
}
