// The library of saved courses (browser database "tillerwise-xml-course-library", store "sources"
// keyed by id): a course is stored with its text, name and metadata (date, season, place, wind
// axis, modes); the same course twice is stored once; the start and race courses of one race are
// grouped, newest first.
import { boundaryPointCount, windAxisFromMarks, windFromFileName } from './sailgp-xml-utils.js';

export const COURSE_LIBRARY_DATABASE = 'tillerwise-xml-course-library';
export const COURSE_LIBRARY_STORE = 'sources';
const WIND_AXIS_TOLERANCE_DEG = 30;

function dateOfName(name) {
  const m = /(?:^|[^0-9])(20\d{2})[-_.]?(0[1-9]|1[0-2])[-_.]?(0[1-9]|[12]\d|3[01])(?=$|[^0-9])/.exec(String(name ?? ''));
  return m ? `${m[1]}-${m[2]}-${m[3]}` : null;
}

// {date, season, place, windAxisDeg} of a course saved under `name`.
export function courseMetadata(course, name = '') {
  const meta = course?.meta ?? {};
  const seasonOfName = /season[\s_-]*(\d+)/i.exec(String(name ?? ''));
  const season = meta.season ?? (seasonOfName ? seasonOfName[1] : null);
  const fromName = windFromFileName(name);
  const windAxisDeg = Number.isFinite(course?.windAxisDeg) ? course.windAxisDeg
    : fromName ? fromName.axisDeg : windAxisFromMarks(course?.marks ?? []);
  return { date: meta.date ?? dateOfName(name), season: season === null ? null : String(season), place: meta.place ?? null,
    windAxisDeg: Number.isFinite(windAxisDeg) ? windAxisDeg : null };
}

// "start" and/or "race": from the file name (start; race, closed or box), else from the marks
// (SL1 and SL2: start; a windward and a leeward gate: race).
export function courseModes(course, name = '') {
  const text = String(name ?? '').toLowerCase();
  const modes = [];
  if (/start/.test(text)) modes.push('start');
  if (/race|closed|box/.test(text)) modes.push('race');
  if (modes.length) return modes;
  const names = new Set((course?.marks ?? []).map((m) => String(m.name ?? '').toUpperCase()));
  if (names.has('SL1') && names.has('SL2')) modes.push('start');
  const windward = [...names].some((n) => /^WG\d/.test(n));
  const leeward = [...names].some((n) => /^LG\d/.test(n));
  if (windward && leeward) modes.push('race');
  return modes;
}

function geometryKey(course) {
  const round = (v) => Number(v).toFixed(6);
  const boundaries = (course?.boundaries ?? []).map((b) => `${b.name}:${(b.points ?? []).map((p) => `${round(p.lat)},${round(p.lon)}`).join(';')}`);
  const marks = (course?.marks ?? []).map((m) => `${m.name}:${round(m.lat)},${round(m.lon)}`);
  return `${boundaries.join('|')}#${marks.join('|')}`;
}

const axisCompatible = (a, b) => {
  if (a === null || b === null || a === undefined || b === undefined) return true;
  const d = Math.abs((((a - b) % 360) + 540) % 360 - 180);
  return d <= WIND_AXIS_TOLERANCE_DEG;
};
const identityOf = (e) => [e.raceId ?? '', e.metadata?.season ?? '', e.metadata?.place ?? '', e.metadata?.date ?? ''].join('\u0001');

// Groups of entries: the same identity, compatible wind axes and complementary modes; newest first.
export function groupCourses(entries) {
  const sorted = [...(Array.isArray(entries) ? entries : [])].sort((a, b) => (b.savedAt ?? 0) - (a.savedAt ?? 0));
  const groups = [];
  for (const entry of sorted) {
    const modes = new Set(entry.modes ?? []);
    const group = modes.size === 0 ? null : groups.find((g) => g.identity === identityOf(entry)
      && axisCompatible(g.windAxisDeg, entry.metadata?.windAxisDeg ?? null)
      && g.modes.size > 0 && [...modes].every((m) => !g.modes.has(m)));
    if (group) {
      group.entries.push(entry);
      for (const m of modes) group.modes.add(m);
      if (group.windAxisDeg === null) group.windAxisDeg = entry.metadata?.windAxisDeg ?? null;
    } else {
      groups.push({ identity: identityOf(entry), modes, windAxisDeg: entry.metadata?.windAxisDeg ?? null, entries: [entry],
        newest: entry.savedAt ?? 0 });
    }
  }
  return groups.map((g) => ({ entries: g.entries, modes: [...g.modes].sort(), windAxisDeg: g.windAxisDeg, newest: g.newest }));
}

// The browser database as {getAll, put, get, delete}.
export function createIndexedDbCourseStore(indexedDB = globalThis.indexedDB) {
  let opening = null;
  const open = () => (opening ??= new Promise((resolve, reject) => {
    if (!indexedDB) {
      reject(new Error('The browser database is unavailable'));
      return;
    }
    const request = indexedDB.open(COURSE_LIBRARY_DATABASE, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(COURSE_LIBRARY_STORE)) request.result.createObjectStore(COURSE_LIBRARY_STORE, { keyPath: 'id' });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error('The course library could not be opened'));
  }).catch((error) => {
    opening = null;
    throw error;
  }));
  const run = async (mode, body) => {
    const db = await open();
    return new Promise((resolve, reject) => {
      const tx = db.transaction(COURSE_LIBRARY_STORE, mode);
      const request = body(tx.objectStore(COURSE_LIBRARY_STORE));
      let result;
      request.onsuccess = () => { result = request.result; };
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => reject(tx.error ?? request.error ?? new Error('The course library failed'));
      tx.onabort = () => reject(tx.error ?? new Error('The course library write was aborted'));
    });
  };
  return {
    getAll: () => run('readonly', (s) => s.getAll()),
    get: (id) => run('readonly', (s) => s.get(id)),
    put: (record) => run('readwrite', (s) => s.put(record)),
    delete: (id) => run('readwrite', (s) => s.delete(id)),
  };
}

// options: store ({getAll, get, put, delete}; the browser database by default), now, makeId.
export function createSailGpXmlCourseLibrary(options = {}) {
  const store = options.store ?? createIndexedDbCourseStore(options.indexedDB);
  const now = options.now ?? (() => Date.now());
  const makeId = options.makeId ?? (() => `xml-${now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`);

  async function listCourses() {
    const all = (await store.getAll()) ?? [];
    return all.sort((a, b) => (b.savedAt ?? 0) - (a.savedAt ?? 0));
  }

  // Stores {name, text, source, course}; answers the stored entry (an existing one when the same).
  async function addCourse({ name = '', text = '', source = 'file', course } = {}) {
    if (!course || ((course.marks?.length ?? 0) === 0 && boundaryPointCount(course) === 0)) {
      throw new Error('No course marks or boundary points');
    }
    const all = (await store.getAll()) ?? [];
    const geometry = geometryKey(course);
    const same = all.find((e) => (text !== '' && e.text === text && e.name === name) || (e.source === source && e.geometryKey === geometry));
    if (same) return { ...same, reused: true };
    const entry = {
      id: makeId(), name: String(name), text: String(text ?? ''), source: String(source), savedAt: now(),
      raceId: course.raceId ?? null, course, geometryKey: geometry,
      metadata: courseMetadata(course, name), modes: courseModes(course, name),
    };
    await store.put(entry);
    return { ...entry, reused: false };
  }

  return Object.freeze({
    addCourse,
    listCourses,
    getCourse: async (id) => (id === null || id === undefined ? null : (await store.get(id)) ?? null),
    removeCourse: (id) => store.delete(id),
    listGroups: async () => groupCourses(await listCourses()),
  });
}
