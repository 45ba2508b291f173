// The Track window's course: the source the user picks in its settings (none, a race's XML by the
// boats' race id or a fixed one, the latest geometry, or a saved course, also one loaded from a
// file there), loaded through the SailGP course modules, and its visible layers as the window's
// workspace overlays. A change of source or layer is announced to `onChange`.
import { createAppSailGpXmlUtils } from '../../imports/providers/sailgp-xml/sailgp-xml-utils.js';
import { createSailGpXmlCourseLibrary } from '../../imports/providers/sailgp-xml/course-library.js';
import { RACE_NUMBER_ID_KEY, RACE_ROW_KEYS, createLiveXmlOverlayRuntime, createLiveXmlRuntime, raceIdFromRows } from '../../imports/providers/sailgp-xml/live-xml-runtime.js';
import { readServiceHosts } from '../../shared/service-hosts.js';
import { haversineM } from '../../shared/geo-distance.js';
import { POSITION_COLUMNS } from '../../shared/log-column-sources.js';

const CUSTOM_PREFIX = 'custom:';
// The course choice of the settings, kept across reloads.
export const COURSE_CHOICE_STORAGE_KEY = 'tiw:trackCourseSource:v1';
// A course whose every mark lies farther than this from every open log is said to be elsewhere.
export const COURSE_NEAR_LOG_M = 2000;
const SAMPLED_POINTS_PER_LOG = 2000;

// The smallest distance in metres from any of the course's marks (its boundary points when it has
// no marks) to a sampled position of an open log; null without marks or open positions.
export function courseDistanceToLogsM(course, session) {
  const points = (course?.marks?.length ? course.marks : (course?.boundaries ?? []).flatMap((b) => b.points ?? []))
    .filter((p) => Number.isFinite(p?.lat) && Number.isFinite(p?.lon));
  if (points.length === 0) return null;
  let best = null;
  for (const id of session?.getOpenLogIds?.() ?? []) {
    const held = session?.leanLogStore?.get?.(id);
    const p = held && (held.projection || held);
    const lat = p?.columns?.lat;
    const lon = p?.columns?.lon;
    if (!lat || !lon) continue;
    const n = Math.min(lat.length, lon.length);
    const stride = Math.max(1, Math.floor(n / SAMPLED_POINTS_PER_LOG));
    for (let i = 0; i < n; i += stride) {
      if (!Number.isFinite(lat[i]) || !Number.isFinite(lon[i])) continue;
      for (const m of points) {
        const d = haversineM(m.lat, m.lon, lat[i], lon[i]);
        if (best === null || d < best) best = d;
      }
    }
  }
  return best;
}

const SINGLE_EXACT = 2 ** 24;

// The race number of the SailGP races that the import catalogued (each with its raw race numbers
// as the file wrote them and its time range) that a single-precision value at `ts` stands for.
export function catalogRaceNumberResolver(races) {
  const list = Array.isArray(races) ? races : [];
  return (value, ts) => {
    const single = Math.fround(value);
    for (const race of list) {
      if (Number.isFinite(ts) && Number.isFinite(race?.fromTs) && Number.isFinite(race?.toTs) && (ts < race.fromTs || ts > race.toTs)) continue;
      const exact = (Array.isArray(race?.rawRaceNumbers) ? race.rawRaceNumbers : []).map(Number).find((n) => Number.isFinite(n) && Math.fround(n) === single);
      if (exact !== undefined) return exact;
    }
    return null;
  };
}

// The first row of each open log's race id columns, with its time: the focused boat's row and the
// other boats' rows (all of them when no boat is focused). Saved logs hold the tracker's race
// number at single precision: a value too large to be exact there is taken only as
// `resolveRaceNumber(value, ts)` gives it back exactly.
export function raceIdRowsOfSession(session, focusedLogId = null, resolveRaceNumber = null) {
  const rows = [];
  let focused = null;
  for (const id of session?.getOpenLogIds?.() ?? []) {
    const held = session?.leanLogStore?.get?.(id);
    const p = held && (held.projection || held);
    if (!p) continue;
    const row = {};
    const ts = p.columns?.ts ?? p.ts ?? p.timestamps;
    for (const key of RACE_ROW_KEYS) {
      const column = p.values?.[key] ?? p.values?.[key.toLowerCase()];
      if (!column || typeof column.length !== 'number') continue;
      for (let i = 0; i < Math.min(column.length, 64); i += 1) {
        if (!Number.isFinite(column[i])) continue;
        if (key === RACE_NUMBER_ID_KEY && Math.abs(column[i]) >= SINGLE_EXACT) {
          const exact = typeof resolveRaceNumber === 'function' ? resolveRaceNumber(column[i], ts ? ts[i] : NaN) : null;
          if (exact !== null && exact !== undefined) row[key] = exact;
        } else row[key] = column[i];
        break;
      }
    }
    if (ts && Number.isFinite(ts[0])) row.ts = ts[0];
    if (!Object.keys(row).some((k) => k !== 'ts')) continue;
    if (focusedLogId !== null && id === focusedLogId) focused = row;
    else rows.push(row);
  }
  return { focused, selected: rows };
}

function readStoredChoice(storage) {
  try {
    const value = JSON.parse(storage?.getItem?.(COURSE_CHOICE_STORAGE_KEY) ?? 'null');
    return value && typeof value === 'object' && typeof value.choice === 'string'
      ? { choice: value.choice || 'off', raceId: typeof value.raceId === 'string' ? value.raceId : '' } : null;
  } catch {
    return null;
  }
}

// options: documentRef, getSession, getFocusedLogId (the fleet roles' primary focus),
// resolveRaceNumber (value, ts) (the exact race number of a single-precision one), storage (the
// page's storage: the choice kept across reloads), fetch, indexedDB, library, utils (test
// overrides), onChange.
export function createTrackCourseSource(options = {}) {
  const doc = options.documentRef ?? globalThis.document;
  const utils = options.utils ?? createAppSailGpXmlUtils({
    fetch: options.fetch, serviceOrigin: readServiceHosts(doc).sailGpRaceXml, proxyPrefix: '', DOMParser: doc?.defaultView?.DOMParser,
  });
  const library = options.library ?? createSailGpXmlCourseLibrary({ indexedDB: options.indexedDB });
  const rowsNow = () => raceIdRowsOfSession(options.getSession?.(), options.getFocusedLogId?.() ?? null, options.resolveRaceNumber ?? null);
  const runtime = createLiveXmlRuntime({ utils, library, getRows: rowsNow });
  const listeners = new Set();
  const notify = () => {
    for (const listener of listeners) {
      try {
        listener();
      } catch {
        // a listener's failure is its own
      }
    }
  };
  const overlay = createLiveXmlOverlayRuntime({ onChange: () => options.onChange?.() });
  overlay.subscribe(notify);
  const stored = readStoredChoice(options.storage);
  let choice = stored?.choice ?? 'off';
  let raceId = stored?.raceId ?? '';
  let saved = [];
  let status = '';
  let loading = null;
  let loadedRaceId = null;
  const keepChoice = () => {
    try {
      options.storage?.setItem?.(COURSE_CHOICE_STORAGE_KEY, JSON.stringify({ v: 1, choice, raceId }));
    } catch {
      // the choice lasts for the page's session
    }
  };

  async function refreshSaved() {
    try {
      saved = await library.listCourses();
    } catch (error) {
      saved = [];
      status = error && error.message ? error.message : String(error);
    }
    notify();
    return saved;
  }

  function sourceOfChoice() {
    if (choice === 'auto') return { kind: 'race', mode: 'auto' };
    if (choice === 'static') return { kind: 'race', mode: 'static', raceId };
    if (choice === 'latest') return { kind: 'latest' };
    if (choice.startsWith(CUSTOM_PREFIX)) {
      const id = choice.slice(CUSTOM_PREFIX.length);
      return { kind: 'custom', customId: id, customName: saved.find((e) => e.id === id)?.name ?? id };
    }
    return { kind: 'off' };
  }

  async function reload() {
    runtime.setSource(sourceOfChoice());
    loadedRaceId = choice === 'auto' ? raceIdFromRows(rowsNow()) : null;
    if (choice === 'off') {
      status = '';
      overlay.clear();
      notify();
      return null;
    }
    status = `Loading ${runtime.getLabel()}\u2026`;
    notify();
    const mine = runtime.load();
    loading = mine;
    const answer = await mine;
    if (answer.stale || loading !== mine) return null;
    if (answer.error) {
      status = `${answer.label}: ${answer.error}`;
      overlay.clear();
    } else {
      overlay.setCourse(answer.course, answer.label);
      status = answer.label;
    }
    notify();
    return answer;
  }

  return Object.freeze({
    overlay,
    library,
    utils,
    getWorkspaceOverlays: () => overlay.getWorkspaceOverlays(),
    // [{value, label}] of the source select.
    getChoices: () => [
      { value: 'off', label: 'None' },
      { value: 'auto', label: 'Race XML (race id of the boats)' },
      { value: 'static', label: 'Race XML (race id)' },
      { value: 'latest', label: 'Latest course geometry' },
      ...saved.map((e) => ({ value: `${CUSTOM_PREFIX}${e.id}`, label: `Saved: ${e.name || e.id}` })),
    ],
    getChoice: () => choice,
    getRaceId: () => raceId,
    getStatus: () => status,
    setChoice(value) {
      choice = typeof value === 'string' && value !== '' ? value : 'off';
      keepChoice();
      return reload();
    },
    setRaceId(value) {
      raceId = String(value ?? '').trim();
      keepChoice();
      return choice === 'static' ? reload() : Promise.resolve(null);
    },
    // The open boats or the focus changed: the automatic source loads the course of the boats'
    // race when that is another than the one loaded.
    refreshForBoats() {
      if (choice !== 'auto' || raceIdFromRows(rowsNow()) === loadedRaceId) return Promise.resolve(null);
      return reload();
    },
    // A course file dropped or opened with the logs: parsed, saved to the library and chosen, as
    // the settings' course file is; the answer's `message` is the line that tells the user so.
    async importFile(file) {
      const name = String(file?.name ?? 'course.xml');
      let course;
      try {
        const text = await file.text();
        course = await utils.parseRaceXmlOverlay(text);
        const entry = await library.addCourse({ name, text, source: 'file', course });
        await refreshSaved();
        choice = `${CUSTOM_PREFIX}${entry.id}`;
        keepChoice();
      } catch (error) {
        const why = (error && error.message ? error.message : String(error)).replace(/\.$/, '');
        return { ok: false, message: `\u201c${name}\u201d is not a course Tillerwise can read: ${why}.` };
      }
      await reload();
      await options.getSession?.()?.leanLogStore?.askColumns?.(POSITION_COLUMNS);
      const distance = courseDistanceToLogsM(course, options.getSession?.());
      const far = distance !== null && distance > COURSE_NEAR_LOG_M;
      return {
        ok: true, far,
        message: far
          ? `Course \u201c${name}\u201d added to the course library and the Track window, but none of its marks lies within 2 km of the open logs.`
          : `Course \u201c${name}\u201d added to the course library and shown on the Track window.`,
      };
    },
    // A local course file: parsed, saved to the library and chosen.
    async loadFile(file) {
      try {
        const text = await file.text();
        const course = await utils.parseRaceXmlOverlay(text);
        const entry = await library.addCourse({ name: file.name ?? 'course.xml', text, source: 'file', course });
        await refreshSaved();
        choice = `${CUSTOM_PREFIX}${entry.id}`;
        keepChoice();
        return await reload();
      } catch (error) {
        status = `${file?.name ?? 'file'}: ${error && error.message ? error.message : String(error)}`;
        notify();
        return null;
      }
    },
    refreshSaved,
    reload,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  });
}
