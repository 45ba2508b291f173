// Races of a Vakaros event read from the regatta telemetry service and cut into logs: the event's
// time ranges and racing summary, the race windows, the telemetry pages of each window, one log per
// boat and one mark log per mark around the start. Used on the page and in the import worker; every
// address and the `fetch` come through the options.

import { fetchBounded } from '../../../shared/bounded-fetch.js';

export const VAKAROS_PAGE_LIMIT = 100000;
export const VAKAROS_MAX_PAGES = 1000;
export const VAKAROS_SHORT_PAGE = 100;
export const VAKAROS_FILE_SOURCE = 'Vakaros API';
const PAGE_BYTES = 256 * 1024 * 1024;

export const VAKAROS_MESSAGES = Object.freeze({
  invalidPage: 'Vakaros returned an invalid telemetry page. Retry the download.',
  repeatedPage: 'Vakaros download incomplete: the provider repeated a telemetry page. Retry the download.',
  pageLimit: 'Vakaros download incomplete: the page limit was reached. Try a shorter recording.',
  noRanges: 'No time ranges for race id',
  noWindows: 'No race windows found for race id',
  noSelected: 'Selected Vakaros race was not found in event summary',
  canceled: 'Vakaros import canceled.',
});

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));
const finite = (value) => {
  if (typeof value === 'number') return value - value === 0 ? value : Number.NaN;
  if (value === null || value === undefined || value === '' || typeof value === 'boolean') return Number.NaN;
  const n = Number(value);
  return Number.isFinite(n) ? n : Number.NaN;
};
const intOrNull = (value) => {
  const n = finite(value);
  return Number.isFinite(n) ? Math.round(n) : null;
};

// Milliseconds from a number (seconds below 1e11, else milliseconds) or a date text.
export function vakarosTimeMs(value) {
  if (typeof value === 'number') return value - value !== 0 ? Number.NaN : value < 1e11 && value > -1e11 ? value * 1000 : value;
  if (typeof value === 'string' && value.trim() !== '' && !Number.isFinite(Number(value))) {
    const parsed = Date.parse(value);
    return Number.isFinite(parsed) ? parsed : Number.NaN;
  }
  const n = finite(value);
  if (!Number.isFinite(n)) return Number.NaN;
  return Math.abs(n) < 1e11 ? n * 1000 : n;
}

export const divisionName = (value) => text(value).trim() || 'Star';

// Letters, digits, ".", "_" and "-"; runs of anything else as "_".
export const sanitizeToken = (value) => text(value).trim().replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^_+|_+$/g, '');

// A column key: lower case, runs of other characters as "_".
export const columnKey = (value) => text(value).toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '');

const FIXED_DIVISION_CLASSES = [
  [['j70'], 'J70'], [['melges_24', 'melges24'], 'Melges24'], [['vx1', 'vxone'], 'VxOne'],
  [['m20', 'melges_20'], 'Melges 20'], [['m32'], 'M32'],
];

// The class a division names outright, or ''.
export function fixedDivisionClass(division) {
  const lower = text(division).toLowerCase();
  for (const [needles, name] of FIXED_DIVISION_CLASSES) if (needles.some((n) => lower.includes(n))) return name;
  return '';
}

const letters = (value) => text(value).toLowerCase().normalize('NFKC').replace(/[^\p{L}\p{N}]+/gu, '');

// The closest of `classNames` to a division: exact token 1000, containment 600, else the share of
// common letters; null below 0.45.
export function closestSailingClass(division, classNames) {
  const tokens = text(division).toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);
  const whole = letters(division);
  let best = null;
  for (const name of classNames || []) {
    const target = letters(name);
    if (!target) continue;
    let score;
    if (tokens.includes(target) || whole === target) score = 1000;
    else if (whole.includes(target) || (whole && target.includes(whole))) score = 600;
    else {
      const pool = [...whole];
      let common = 0;
      for (const ch of target) {
        const at = pool.indexOf(ch);
        if (at >= 0) {
          common += 1;
          pool.splice(at, 1);
        }
      }
      score = (2 * common) / (whole.length + target.length);
    }
    if (!best || score > best.score) best = { className: name, score };
  }
  return best && best.score >= 0.45 ? best : null;
}

// Time ranges of the event-times answer, by division, kept only when end > begin.
export function parseTimeRanges(body) {
  const list = isObject(body) && Array.isArray(body.time_ranges) ? body.time_ranges : [];
  const out = [];
  for (const item of list) {
    if (!isObject(item)) continue;
    const begin = vakarosTimeMs(item.begin ?? item.start);
    const end = vakarosTimeMs(item.end);
    if (Number.isFinite(begin) && Number.isFinite(end) && end > begin) out.push({ division: divisionName(item.division), begin, end });
  }
  return out;
}

// The races of the racing summary by division, each sorted by begin, race and start number.
export function parseRacingSummary(body) {
  const out = new Map();
  const divisions = isObject(body) && Array.isArray(body.divisions) ? body.divisions : [];
  for (const entry of divisions) {
    if (!isObject(entry)) continue;
    const division = divisionName(entry.division);
    const races = (Array.isArray(entry.races) ? entry.races : []).filter(isObject).map((race) => ({
      raceNumber: intOrNull(race.race_number),
      startNumber: intOrNull(race.start_number),
      begin: vakarosTimeMs(race.begin),
      end: vakarosTimeMs(race.end),
      start: vakarosTimeMs(race.start),
    })).filter((race) => Number.isFinite(race.begin) && Number.isFinite(race.end) && race.end > race.begin);
    races.sort((a, b) => a.begin - b.begin || (a.raceNumber ?? 0) - (b.raceNumber ?? 0) || (a.startNumber ?? 0) - (b.startNumber ?? 0));
    out.set(division, [...(out.get(division) || []), ...races]);
  }
  return out;
}

const part = (value) => (value === null || value === undefined || value === '' || Number.isNaN(value) ? 'x' : String(value));
export const raceKeyOf = (w) => `${w.division}__r${part(w.raceNumber)}__s${part(w.startNumber)}__b${part(w.begin)}__e${part(w.end)}`;

// The race windows: the summary's races, or a division's whole range when it has none.
export function buildRaceWindows(ranges, summary) {
  const windows = [];
  const divisions = [...new Set(ranges.map((r) => r.division))];
  for (const division of divisions) {
    const races = summary.get(division) || [];
    if (races.length > 0) {
      for (const race of races) windows.push({ division, ...race });
    } else {
      const own = ranges.filter((r) => r.division === division);
      windows.push({
        division, raceNumber: null, startNumber: null, start: Number.NaN,
        begin: Math.min(...own.map((r) => r.begin)), end: Math.max(...own.map((r) => r.end)),
      });
    }
  }
  windows.sort((a, b) => a.begin - b.begin || a.division.localeCompare(b.division)
    || (a.raceNumber ?? 0) - (b.raceNumber ?? 0) || (a.startNumber ?? 0) - (b.startNumber ?? 0));
  return windows.map((w, i) => {
    const labelParts = [w.division, `Race ${w.raceNumber ?? i + 1}`];
    if (w.startNumber !== null && w.startNumber !== undefined) labelParts.push(`Start ${w.startNumber}`);
    return { ...w, key: raceKeyOf(w), label: labelParts.join(' | '), position: i + 1 };
  });
}

const stageOf = (value) => text(value).trim().toLowerCase().replace(/[\s-]+/g, '_');
const COMPLETED = new Set(['finished', 'complete', 'completed', 'race_complete']);
const MARK_ROLE = /mark|pin|rc|race_committee|committee/;
// The first non-empty text of the cells at `indexes`.
function firstCell(row, indexes) {
  for (const i of indexes) {
    const value = text(row[i]).trim();
    if (value) return value;
  }
  return '';
}
const MARK_NAME_FIELDS = ['mark_name', 'markName', 'name', 'label', 'sail_number', 'device_name', 'deviceName', 'role_name', 'roleName'];
const MARK_DEVICE_FIELDS = ['device_id', 'deviceId', 'device', 'id', 'uid', 'uuid', 'serial'];
const MARK_NUMBER_FIELDS = ['mark_number', 'markNumber', 'number', 'sn'];

// Small caches of the texts that repeat on every row (roles, stages, team fields); each is cleared
// when it grows past a bound.
function createTextCache(make, bound = 4096) {
  const map = new Map();
  let lastKey;
  let lastHit;
  return (key) => {
    if (key === lastKey && lastKey !== undefined) return lastHit;
    let hit = map.get(key);
    if (hit === undefined) {
      if (map.size >= bound) map.clear();
      hit = make(key);
      map.set(key, hit);
    }
    lastKey = key;
    lastHit = hit;
    return hit;
  };
}
const roleKind = createTextCache((raw) => {
  const role = text(raw).trim().toLowerCase();
  if (role === 'competitor') return 'competitor';
  return role && MARK_ROLE.test(role) ? 'mark' : '';
});
const stageInfo = createTextCache((raw) => {
  const stage = stageOf(raw);
  let status = null;
  if (stage === 'pre_start' || stage === 'prestart') status = 0;
  else if (stage === 'in_progress' || stage === 'racing' || stage === 'started') status = 1;
  return { stage, completed: COMPLETED.has(stage) ? 1 : 0, status };
});
const teams = new Map();
function teamOf(rawSail, rawDevice) {
  let byDevice = teams.get(rawSail);
  if (byDevice === undefined) {
    if (teams.size >= 4096) teams.clear();
    byDevice = new Map();
    teams.set(rawSail, byDevice);
  }
  let team = byDevice.get(rawDevice);
  if (team === undefined) {
    const sail = text(rawSail).trim();
    const device = text(rawDevice).trim();
    const teamName = sail || device;
    team = teamName ? {
      teamName, teamKey: sail ? `sail:${sail}` : `name:${sanitizeToken(teamName)}`, teamNumber: /^\d+$/.test(sail) ? Number(sail) : null,
      heldBy: null, held: null,
    } : null;
    byDevice.set(rawDevice, team);
  }
  return team;
}

const marks = new Map();
function markOf(identity, name, device, number) {
  let mark = marks.get(identity);
  if (mark === undefined) {
    if (marks.size >= 4096) marks.clear();
    mark = { markKey: identity === '||' ? 'mark' : identity, markName: name || (number ? `Mark ${number}` : device ? `Mark ${device}` : 'Mark'), heldBy: null, held: null };
    marks.set(identity, mark);
  }
  return mark;
}

export const POINT_COLUMNS = Object.freeze(['heading', 'cog', 'sog', 'heel', 'vakaros_race_completed', 'vakaros_status', 'race_number', 'start_number']);

// Where each field a point reads lies in a row array of `names` (-1 when absent).
export function fieldIndexes(names) {
  const at = (...candidates) => {
    for (const name of candidates) {
      const i = names.indexOf(name);
      if (i >= 0) return i;
    }
    return -1;
  };
  return {
    names, ts: at('ts'), lat: at('latitude', 'lat'), lon: at('longitude', 'lon'), role: at('role'), sail: at('sail_number'),
    device: at('device_number', 'device_num'), heading: at('heading'), cog: at('cog'), sog: at('sog'), roll: at('roll'),
    stage: at('race_stage', 'stage'), status: at('status'), race: at('race_number'), start: at('start_number'), division: at('division'),
    markName: MARK_NAME_FIELDS.map((n) => names.indexOf(n)).filter((i) => i >= 0),
    markDevice: MARK_DEVICE_FIELDS.map((n) => names.indexOf(n)).filter((i) => i >= 0),
    markNumber: MARK_NUMBER_FIELDS.map((n) => names.indexOf(n)).filter((i) => i >= 0),
  };
}
const cell = (row, i) => (i < 0 ? undefined : row[i]);

// The fields `readPointFields` writes, all present from the start so that every row keeps one shape
// and the numbers stay unboxed.
export function newPointFields() {
  return {
    team: null, mark: null, markKey: '', markName: '', stage: '', ts: Number.NaN, lat: Number.NaN, lon: Number.NaN, heading: Number.NaN,
    cog: Number.NaN, sog: Number.NaN, heel: Number.NaN, vakaros_race_completed: Number.NaN, vakaros_status: Number.NaN,
    race_number: Number.NaN, start_number: Number.NaN,
  };
}

// Reads one telemetry row (an array in the order of `at.names`) into `out` (from `newPointFields`):
// ts, lat, lon and the point columns (NaN when absent), stage, team (competitors) or mark, markKey
// and markName (marks).
// Answers the kind, 'competitor' or 'mark', or '' for a row that is no point.
export function readPointFields(row, at, out, ms = vakarosTimeMs(cell(row, at.ts))) {
  const ts = ms;
  const lat = finite(cell(row, at.lat));
  const lon = finite(cell(row, at.lon));
  if (ts !== ts || lat !== lat || lon !== lon) return '';
  const kind = roleKind(cell(row, at.role));
  if (!kind) return '';
  if (kind === 'competitor') {
    out.team = teamOf(cell(row, at.sail), cell(row, at.device));
    if (!out.team) return '';
  } else {
    const name = firstCell(row, at.markName);
    const device = firstCell(row, at.markDevice);
    const number = firstCell(row, at.markNumber);
    const mark = markOf(`${name}|${device}|${number}`, name, device, number);
    out.markKey = mark.markKey;
    out.markName = mark.markName;
    out.mark = mark;
    out.team = null;
  }
  out.ts = Math.round(ts);
  out.lat = lat;
  out.lon = lon;
  out.heading = finite(cell(row, at.heading));
  out.cog = finite(cell(row, at.cog));
  out.sog = finite(cell(row, at.sog));
  out.heel = finite(cell(row, at.roll));
  const rawStage = cell(row, at.stage);
  const info = rawStage === undefined || rawStage === null || rawStage === '' ? null : stageInfo(rawStage);
  const stage = info ? info.stage : '';
  out.stage = stage;
  out.vakaros_race_completed = stage ? info.completed : Number.NaN;
  const status = finite(cell(row, at.status));
  if (info && info.status !== null) out.vakaros_status = info.status;
  else if (status === status) out.vakaros_status = Math.round(status);
  else out.vakaros_status = stage ? 2 : Number.NaN;
  const raceNumber = at.race < 0 ? null : intOrNull(row[at.race]);
  out.race_number = raceNumber === null ? Number.NaN : raceNumber;
  const startNumber = at.start < 0 ? null : intOrNull(row[at.start]);
  out.start_number = startNumber === null ? Number.NaN : startNumber;
  return kind;
}

// One telemetry row as a point: {kind, values (ts, lat, lon and the point columns present), stage,
// teamName, teamKey or markKey, teamNumber}, or null.
export function pointOfRow(row) {
  const out = newPointFields();
  const names = Object.keys(row);
  const kind = readPointFields(names.map((name) => row[name]), fieldIndexes(names), out);
  if (!kind) return null;
  const values = { ts: out.ts, lat: out.lat, lon: out.lon };
  for (const key of POINT_COLUMNS) if (out[key] === out[key]) values[key] = out[key];
  if (kind === 'competitor') return { kind, values, stage: out.stage, teamName: out.team.teamName, teamKey: out.team.teamKey, teamNumber: out.team.teamNumber };
  return { kind, values, stage: out.stage, teamName: out.markName, markKey: out.markKey, teamNumber: null };
}

// A telemetry page as its field names and row arrays; a page of another shape throws.
export function parseTelemetryPage(body) {
  const fields = isObject(body) ? (Array.isArray(body.Fields) ? body.Fields : body.fields) : null;
  const rows = isObject(body) ? (Array.isArray(body.Rows) ? body.Rows : body.rows) : null;
  if (!Array.isArray(rows)) throw new Error(VAKAROS_MESSAGES.invalidPage);
  if (rows.length === 0) return { names: [], rows: [] };
  const names = Array.isArray(fields) ? fields.map(text) : [];
  if (!names.includes('ts')) throw new Error(VAKAROS_MESSAGES.invalidPage);
  return { names, rows };
}

const toRad = (deg) => (deg * Math.PI) / 180;
function bearing(lat1, lon1, lat2, lon2) {
  const y = Math.sin(toRad(lon2 - lon1)) * Math.cos(toRad(lat2));
  const x = Math.cos(toRad(lat1)) * Math.sin(toRad(lat2)) - Math.sin(toRad(lat1)) * Math.cos(toRad(lat2)) * Math.cos(toRad(lon2 - lon1));
  return ((Math.atan2(y, x) * 180) / Math.PI + 360) % 360;
}

// Missing course over ground from the bearing to the previous point (or to the next) within 5 s;
// `c` holds ts, lat, lon and cog columns in time order.
export function fillCourseOverGround(c) {
  const n = c.ts.length;
  for (let i = 0; i < n; i += 1) {
    if (c.cog[i] === c.cog[i]) continue;
    if (i > 0 && c.ts[i] - c.ts[i - 1] <= 5000 && (c.lat[i - 1] !== c.lat[i] || c.lon[i - 1] !== c.lon[i])) c.cog[i] = bearing(c.lat[i - 1], c.lon[i - 1], c.lat[i], c.lon[i]);
    else if (i + 1 < n && c.ts[i + 1] - c.ts[i] <= 5000 && (c.lat[i + 1] !== c.lat[i] || c.lon[i + 1] !== c.lon[i])) c.cog[i] = bearing(c.lat[i], c.lon[i], c.lat[i + 1], c.lon[i + 1]);
  }
  return c;
}

// The race start and its source; the time is rounded to the nearest minute. Over every boat's
// points in time order (`series`: {ts, racing (1 where the stage is the racing stage), status}
// columns): the first racing point after one that is not, else the first status 1 after another
// status, else the first point.
export function raceStartOf(window, series) {
  const round = (ms) => Math.round(ms / 60000) * 60000;
  if (Number.isFinite(window.start)) return { start: round(window.start), source: 'racing_summary' };
  let first = Infinity;
  const firsts = { racing: Infinity, other: Infinity, started: Infinity, notStarted: Infinity };
  for (const s of series) {
    for (let i = 0; i < s.ts.length; i += 1) {
      const ts = s.ts[i];
      if (ts < first) first = ts;
      if (s.racing[i] === 1) firsts.racing = Math.min(firsts.racing, ts);
      else firsts.other = Math.min(firsts.other, ts);
      if (s.status[i] === 1) firsts.started = Math.min(firsts.started, ts);
      else firsts.notStarted = Math.min(firsts.notStarted, ts);
    }
  }
  // The first "on" point is the turn when an "off" point came before it; otherwise the points are
  // walked in time order for the first "on" after an "off".
  const turn = (on, off, isOn) => {
    if (on === Infinity || off === Infinity) return Infinity;
    if (off < on) return on;
    const all = [];
    for (const s of series) for (let i = 0; i < s.ts.length; i += 1) all.push([s.ts[i], isOn(s, i)]);
    all.sort((x, y) => x[0] - y[0]);
    for (let i = 1; i < all.length; i += 1) if (all[i][1] && !all[i - 1][1]) return all[i][0];
    return Infinity;
  };
  const byStage = turn(firsts.racing, firsts.other, (s, i) => s.racing[i] === 1);
  if (byStage !== Infinity) return { start: round(byStage), source: 'race_stage' };
  const byStatus = turn(firsts.started, firsts.notStarted, (s, i) => s.status[i] === 1);
  if (byStatus !== Infinity) return { start: round(byStatus), source: 'status' };
  if (first !== Infinity) return { start: round(first), source: 'first_point' };
  return { start: round(window.begin), source: 'first_point' };
}

// A log's points as row objects {ts, lat, lon and the point columns present}.
export function rowsOfLog(log) {
  const c = log.columns;
  const keys = Object.keys(c.values);
  const rows = new Array(c.ts.length);
  for (let i = 0; i < rows.length; i += 1) {
    const row = { ts: c.ts[i], lat: c.lat[i], lon: c.lon[i] };
    for (const key of keys) {
      const v = c.values[key][i];
      if (v === v) row[key] = v;
    }
    rows[i] = row;
  }
  return rows;
}

// A log's columnar hand-off, straight from its columns.
export function columnarOfLog(log) {
  const c = log.columns;
  const valueColumnsByKey = {};
  const storageModeByKey = {};
  for (const [key, column] of Object.entries(c.values)) {
    valueColumnsByKey[key] = column;
    storageModeByKey[key] = 'dense';
  }
  const schemaColumns = Object.keys(valueColumnsByKey);
  return {
    parseMode: 'columnar_import_shadow', rowCount: c.ts.length, columns: { ts: c.ts, lat: c.lat, lon: c.lon }, valueColumnsByKey,
    changeOnlySeriesByKey: {}, schemaColumns, valueCount: schemaColumns.length, storageModeByKey, isSailGpCsv: false,
  };
}

// The page's columnar form of rows: time, latitude, longitude and every numeric field as a
// dense 32-bit column.
export function columnarOfRows(rows) {
  const n = rows.length;
  const ts = new Float64Array(n);
  const lat = new Float64Array(n);
  const lon = new Float64Array(n);
  const valueColumnsByKey = {};
  const storageModeByKey = {};
  const keyOf = new Map();
  for (const row of rows) {
    for (const raw in row) {
      if (raw === 'ts' || raw === 'lat' || raw === 'lon' || keyOf.has(raw) || typeof row[raw] !== 'number') continue;
      const key = columnKey(raw);
      if (!key || key === 'ts' || key === 'lat' || key === 'lon') continue;
      keyOf.set(raw, key);
      if (!valueColumnsByKey[key]) {
        valueColumnsByKey[key] = new Float32Array(n).fill(Number.NaN);
        storageModeByKey[key] = 'dense';
      }
    }
  }
  const raws = [...keyOf.keys()];
  const targets = raws.map((raw) => valueColumnsByKey[keyOf.get(raw)]);
  for (let i = 0; i < n; i += 1) {
    const row = rows[i];
    ts[i] = row.ts;
    lat[i] = row.lat;
    lon[i] = row.lon;
    for (let k = 0; k < raws.length; k += 1) {
      const v = row[raws[k]];
      if (typeof v === 'number' && Number.isFinite(v)) targets[k][i] = v;
    }
  }
  const schemaColumns = Object.keys(valueColumnsByKey);
  return {
    parseMode: 'columnar_import_shadow', rowCount: n, columns: { ts, lat, lon }, valueColumnsByKey, changeOnlySeriesByKey: {},
    schemaColumns, valueCount: schemaColumns.length, storageModeByKey, isSailGpCsv: false,
  };
}

// A boat's or mark's points kept by `keep(ts)`, in time order, as typed columns; value columns
// with no finite value are left out (course over ground stays, to be filled).
function columnsOf(held, keep = null) {
  const n = held.ts.length;
  let order = null;
  for (let i = 1; i < n; i += 1) {
    if (held.ts[i] < held.ts[i - 1]) {
      order = Array.from({ length: n }, (_, k) => k).sort((a, b) => held.ts[a] - held.ts[b] || a - b);
      break;
    }
  }
  const picked = [];
  if (order || keep) {
    for (let k = 0; k < n; k += 1) {
      const i = order ? order[k] : k;
      if (!keep || keep(held.ts[i])) picked.push(i);
    }
  }
  const whole = !order && !keep;
  const m = whole ? n : picked.length;
  const take = (from, Type) => {
    if (whole) return from;
    const column = new Type(m);
    for (let k = 0; k < m; k += 1) column[k] = from[picked[k]];
    return column;
  };
  const values = {};
  for (const key of POINT_COLUMNS) {
    const column = take(held.cols[key], Float32Array);
    let any = key === 'cog';
    for (let k = 0; k < m && !any; k += 1) any = column[k] === column[k];
    if (any) values[key] = column;
  }
  return { ts: take(held.ts, Float64Array), lat: take(held.lat, Float64Array), lon: take(held.lon, Float64Array), values };
}

// A boat's or mark's points while pages are read: typed columns with room to grow (from a
// sixteenth of the page it first came on).
function newHolder(key, isMark, teamName, teamNumber, pageRows = 0) {
  const room = Math.max(1024, pageRows >> 4);
  return {
    key, isMark, teamName, teamNumber, team: null, n: 0, page: -1, pageStart: 0, lastTs: Number.NaN, atTs: null, times: null,
    ts: new Float64Array(room), lat: new Float64Array(room), lon: new Float64Array(room), racing: new Uint8Array(room),
    heading: new Float32Array(room), cog: new Float32Array(room), sog: new Float32Array(room), heel: new Float32Array(room),
    vakaros_race_completed: new Float32Array(room), vakaros_status: new Float32Array(room), race_number: new Float32Array(room),
    start_number: new Float32Array(room),
  };
}
const HOLDER_COLUMNS = ['ts', 'lat', 'lon', 'racing', ...POINT_COLUMNS];
// Room for at least twice the points, or for the points expected at the rate seen so far until the
// window's end (a tenth more), so that a boat is grown once or twice over a window.
function growHolder(held, window) {
  const n = held.n;
  const covered = n > 1 ? held.ts[n - 1] - held.ts[0] : 0;
  const expected = covered > 0 && Number.isFinite(window.end) ? ((window.end - held.ts[0]) / covered) * n * 1.1 + 1024 : 0;
  const room = Math.max(n * 2, Math.min(Math.ceil(expected), n * 16));
  for (const key of HOLDER_COLUMNS) {
    const next = new held[key].constructor(room);
    next.set(held[key]);
    held[key] = next;
  }
}

const numberText = (value) => (value === null || value === undefined ? 'X' : String(value));

// File name of a boat log, or of a mark log (`mark` given).
export function vakarosFileName({ eventId, division, raceNumber, startNumber, team, mark = false }) {
  return `vakaros_${sanitizeToken(eventId)}_${sanitizeToken(division)}_r${numberText(raceNumber)}_s${numberText(startNumber)}_${mark ? 'marks_' : ''}${sanitizeToken(team)}.tiw`;
}

// The save order: race start, race and start number, boats before marks, file name, team name;
// boats without a number get 1, 2, ... and marks continue after them.
export function orderVakarosLogs(logs) {
  const sorted = [...logs].sort((a, b) => a.raceStart - b.raceStart || (a.raceNumber ?? 0) - (b.raceNumber ?? 0)
    || (a.startNumber ?? 0) - (b.startNumber ?? 0) || (a.isMark ? 1 : 0) - (b.isMark ? 1 : 0)
    || a.fileName.localeCompare(b.fileName) || a.teamName.localeCompare(b.teamName));
  let next = 1;
  for (const log of sorted) if (!log.isMark && !log.boatNumber) log.boatNumber = next++;
  for (const log of sorted) if (log.isMark) log.boatNumber = next++;
  return sorted;
}

// The summary line of a finished import.
export function vakarosSummaryText(counts) {
  let line = `Vakaros import complete. Added ${counts.added}, existing ${counts.existing}`;
  if (counts.restored > 0) line += `, restored ${counts.restored}`;
  if (counts.failed > 0) line += `, failed ${counts.failed}`;
  return `${line}.`;
}

// Options: `fetch`, `apiBase` (the service's origin), `retries` (0 to 3, default 1), `proxyPath`
// (the page's proxy route, '' for none), `pace` (awaited before each request; may throw), `onAnswer`
// (told each status and headers; may throw), `timeoutMs`, `signal`.
export function createVakarosApiImportUtils(options = {}) {
  const fetchImpl = options.fetch || globalThis.fetch;
  const apiBase = text(options.apiBase).replace(/\/+$/, '');
  const retries = Math.max(0, Math.min(3, Number.isInteger(options.retries) ? options.retries : 1));
  const proxyPath = text(options.proxyPath);
  const pace = typeof options.pace === 'function' ? options.pace : async () => {};
  const onAnswer = typeof options.onAnswer === 'function' ? options.onAnswer : () => {};
  const timeoutMs = Number.isFinite(options.timeoutMs) ? options.timeoutMs : 45000;
  const signal = options.signal || null;
  const sleep = typeof options.sleep === 'function' ? options.sleep : (ms) => new Promise((r) => setTimeout(r, ms));

  const httpError = (status) => Object.assign(new Error(`Vakaros answered HTTP ${status}.`), { status });

  async function attempt(url) {
    await pace();
    const answer = await fetchBounded(fetchImpl, url, { timeoutMs, signal, maxBytes: PAGE_BYTES, asText: true });
    onAnswer(answer);
    return answer;
  }

  // GET JSON: up to 1 + retries direct attempts (a 4xx is final), then once through the proxy
  // route when the build has one. Answers {status, body}; 404 gives body null.
  async function getJson(path, query = null) {
    if (!apiBase) throw new Error('The regatta telemetry service is not configured in this build.');
    const search = query ? `?${new URLSearchParams(query).toString()}` : '';
    const url = `${apiBase}${path}${search}`;
    let last = null;
    for (let i = 0; i <= retries; i += 1) {
      if (signal && signal.aborted) throw new Error(VAKAROS_MESSAGES.canceled);
      try {
        const answer = await attempt(url);
        if (answer.status === 404) return { status: 404, body: null };
        if (!answer.ok) {
          last = httpError(answer.status);
          if (answer.status >= 400 && answer.status < 500) throw Object.assign(last, { final: true });
          throw last;
        }
        try {
          return { status: answer.status, body: JSON.parse(answer.text) };
        } catch {
          throw Object.assign(new Error(VAKAROS_MESSAGES.invalidPage), { final: true });
        }
      } catch (error) {
        if (error && error.final) throw error;
        last = error;
        if (i < retries) await sleep(250 * (i + 1));
      }
    }
    if (proxyPath) {
      try {
        const answer = await attempt(`${proxyPath}${encodeURIComponent(url)}`);
        if (answer.ok) return { status: answer.status, body: JSON.parse(answer.text) };
      } catch {
        // the direct attempt's error is the one reported
      }
    }
    throw last || new Error('Vakaros could not be reached.');
  }

  const eventPath = (kind, eventId) => `/telemetry/${kind}/${encodeURIComponent(text(eventId))}`;

  async function loadEventTimes(eventId) {
    const { body } = await getJson(eventPath('event-times', eventId));
    return parseTimeRanges(body);
  }

  async function loadRacingSummary(eventId) {
    const { body } = await getJson(eventPath('racing-summary', eventId));
    return parseRacingSummary(body);
  }

  async function loadRaceOptions(eventId) {
    const ranges = await loadEventTimes(eventId);
    if (ranges.length === 0) throw new Error(`${VAKAROS_MESSAGES.noRanges} ${eventId}`);
    const summary = await loadRacingSummary(eventId);
    return { ranges, summary, windows: buildRaceWindows(ranges, summary) };
  }

  // Points of one window by team and by mark: pages from the window's begin to its end.
  async function downloadWindow(eventId, window, { onProgress = () => {}, windowIndex = 1, windowCount = 1, inProgressStage = 'in_progress' } = {}) {
    const state = { window, holders: [], byKey: new Map() };
    const racing = stageOf(inProgressStage) || 'in_progress';
    let after = window.begin;
    let boundary = new Set();  // rows at `after` seen at the end of the previous page (same field set)
    const span = Math.max(1, window.end - window.begin);
    try {
      for (let page = 1; ; page += 1) {
        if (page > VAKAROS_MAX_PAGES) throw new Error(VAKAROS_MESSAGES.pageLimit);
        if (signal && signal.aborted) throw new Error(VAKAROS_MESSAGES.canceled);
        const pct = Math.min(99, Math.floor(((after - window.begin) / span) * 100));
        onProgress(`Vakaros ${windowIndex}/${windowCount} ${window.division} Race ${window.raceNumber ?? window.position ?? windowIndex}: ${pct}% (page ${page})`);
        const { body } = await getJson(eventPath('event', eventId), {
          after: String(after), before: String(window.end), limit: String(VAKAROS_PAGE_LIMIT), division: window.division,
        });
        if (body === null) break;
        const { names, rows } = parseTelemetryPage(body);
        // A page whose rows of one boat or mark go back in time is read again comparing every row.
        let read = readPageInto(state, names, rows, page, after, boundary, false, racing);
        if (!read) read = readPageInto(state, names, rows, page, after, boundary, true, racing);
        const { last, atLast, fieldSet } = read;
        if (rows.length < VAKAROS_SHORT_PAGE) break;
        if (!(last > after)) throw new Error(VAKAROS_MESSAGES.repeatedPage);
        boundary = new Set(atLast.map((row) => `${fieldSet}\u0002${JSON.stringify(row)}`));
        after = last;
        if (after >= window.end) break;
      }
    } finally {
      // The shared team cache lets go of this download's holders.
      for (const h of state.holders) {
        if (h.team && h.team.heldBy === state) {
          h.team.heldBy = null;
          h.team.held = null;
        }
      }
    }
    return splitPages(state);
  }

  // Reads one page's points into their boats' and marks' holders (`state.holders`: typed columns
  // grown as they fill). Rows repeated within the page are dropped: in order, a holder's row is
  // compared with its rows at the same time just before it; with `byTime`, with all its rows at
  // that time. Without `byTime`, a row that goes back in its holder's time undoes the page and
  // answers null.
  function readPageInto(state, names, rows, page, after, boundary, byTime, racing) {
    const { window, holders, byKey } = state;
    const at = fieldIndexes(names);
    const fieldSet = names.join('\u0001');
    const out = newPointFields();
    const holdersBefore = holders.length;
    const touched = [];
    let last = Number.NEGATIVE_INFINITY;
    const atLast = [];
    for (const row of rows) {
      if (!Array.isArray(row)) continue;
      const ts = vakarosTimeMs(row[at.ts]);
      if (!Number.isFinite(ts) || ts < after || ts > window.end) continue;
      if (at.division >= 0 && row[at.division] !== window.division) {
        const division = text(row[at.division]).trim();
        if (division && division !== window.division) continue;
      }
      if (ts > last) {
        last = ts;
        atLast.length = 0;
      }
      if (ts === last) atLast.push(row);
      if (ts === after && boundary.size > 0 && boundary.has(`${fieldSet}\u0002${JSON.stringify(row)}`)) continue;
      const kind = readPointFields(row, at, out, ts);
      if (!kind) continue;
      if (window.raceNumber !== null && out.race_number === out.race_number && out.race_number !== window.raceNumber) continue;
      if (window.startNumber !== null && out.start_number === out.start_number && out.start_number !== window.startNumber) continue;
      // A boat's or mark's holder is remembered on its (shared, cached) team or mark for this download.
      const team = kind === 'competitor' ? out.team : out.mark;
      let held = team.heldBy === state ? team.held : undefined;
      const key = held !== undefined ? '' : kind === 'competitor' ? team.teamKey : `mark\u0001${out.markKey}`;
      if (held === undefined) held = byKey.get(key);
      if (held === undefined) {
        held = newHolder(key, kind === 'mark', kind === 'competitor' ? out.team.teamName : out.markName,
          kind === 'competitor' ? out.team.teamNumber : null, rows.length);
        holders.push(held);
        byKey.set(key, held);
      }
      if (team.heldBy !== state) {
        team.heldBy = state;
        team.held = held;
        held.team = team;
      }
      if (held.page !== page) {
        held.page = page;
        held.pageStart = held.n;
        held.lastTs = Number.NaN;
        held.atTs = null;
        held.times = byTime ? new Map() : null;
        touched.push(held);
      }
      if (byTime) {
        const signature = JSON.stringify(row);
        const list = held.times.get(out.ts);
        if (list && list.includes(signature)) continue;
        if (list) list.push(signature);
        else held.times.set(out.ts, [signature]);
      } else if (out.ts === held.lastTs) {
        // Its rows at this time: the first one alone, an array once there are more.
        const signature = JSON.stringify(row);
        const earlier = Array.isArray(held.atTs) ? held.atTs : [held.atTs];
        if (earlier.some((r) => JSON.stringify(r) === signature)) continue;
        earlier.push(row);
        held.atTs = earlier;
      } else if (out.ts > held.lastTs || held.lastTs !== held.lastTs) {
        held.lastTs = out.ts;
        held.atTs = row;
      } else {
        for (const h of touched) {
          h.n = h.pageStart;
          h.page = -1;
        }
        for (let i = holdersBefore; i < holders.length; i += 1) {
          byKey.delete(holders[i].key);
          if (holders[i].team) holders[i].team.heldBy = null;
        }
        holders.length = holdersBefore;
        return null;
      }
      if (held.n === held.ts.length) growHolder(held, window);
      const i = held.n;
      held.ts[i] = out.ts;
      held.lat[i] = out.lat;
      held.lon[i] = out.lon;
      held.racing[i] = out.stage === racing ? 1 : 0;
      held.heading[i] = out.heading;
      held.cog[i] = out.cog;
      held.sog[i] = out.sog;
      held.heel[i] = out.heel;
      held.vakaros_race_completed[i] = out.vakaros_race_completed;
      held.vakaros_status[i] = out.vakaros_status;
      held.race_number[i] = out.race_number;
      held.start_number[i] = out.start_number;
      held.n = i + 1;
    }
    for (const h of touched) {
      h.atTs = null;
      h.times = null;
    }
    return { last, atLast: [...atLast], fieldSet };
  }

  // Every holder's points as columns of their length, by boats and by marks.
  function splitPages(state) {
    const trimmed = state.holders.map((h) => ({
      teamName: h.teamName, teamNumber: h.teamNumber, isMark: h.isMark, ts: h.ts.subarray(0, h.n), lat: h.lat.subarray(0, h.n),
      lon: h.lon.subarray(0, h.n), racing: h.racing.subarray(0, h.n),
      cols: Object.fromEntries(POINT_COLUMNS.map((c) => [c, h[c].subarray(0, h.n)])),
    }));
    return {
      competitors: new Map(trimmed.filter((h) => !h.isMark).map((h, i) => [i, h])),
      marks: new Map(trimmed.filter((h) => h.isMark).map((h, i) => [i, h])),
    };
  }

  // The logs of one window (boats and marks), not yet ordered.
  function logsOfWindow({ eventId, eventDate, window, className, prestartMinutes, inProgressStage, downloaded }) {
    const series = [...downloaded.competitors.values()].map((c) => ({ ts: c.ts, racing: c.racing, status: c.cols.vakaros_status }));
    const { start, source } = raceStartOf(window, series);
    const raceNoTxt = numberText(window.raceNumber);
    const startNoTxt = numberText(window.startNumber);
    const identity = { eventId: text(eventId), eventDate, division: window.division, raceNumber: window.raceNumber, startNumber: window.startNumber };
    const base = {
      eventId: text(eventId), division: window.division, raceNumber: window.raceNumber, startNumber: window.startNumber,
      raceStart: start, raceStartSource: source, raceKey: window.key, identity,
    };
    const logs = [];
    const finish = (columns) => {
      fillCourseOverGround({ ts: columns.ts, lat: columns.lat, lon: columns.lon, cog: columns.values.cog });
      if (!columns.values.cog.some((v) => v === v)) delete columns.values.cog;
      return columns;
    };
    for (const team of downloaded.competitors.values()) {
      if (team.ts.length === 0) continue;
      logs.push({
        ...base, isMark: false, teamName: team.teamName, boatNumber: team.teamNumber || null, className: className || 'Unknown',
        title: `${className || 'Unknown'} Race ${raceNoTxt}`,
        comments: `RaceID: ${eventId} | Division: ${window.division} | Boat: ${team.teamName} | Race: ${raceNoTxt} | Start: ${startNoTxt}`,
        fileName: vakarosFileName({ eventId, division: window.division, raceNumber: window.raceNumber, startNumber: window.startNumber, team: team.teamName }),
        columns: finish(columnsOf(team)),
      });
    }
    const from = Math.max(window.begin, start - Math.max(0, prestartMinutes) * 60000);
    const to = Math.min(window.end, start + 60000);
    for (const mark of downloaded.marks.values()) {
      const columns = columnsOf(mark, (ts) => ts >= from && ts <= to);
      if (columns.ts.length === 0) continue;
      logs.push({
        ...base, isMark: true, teamName: mark.teamName, boatNumber: null, className: 'Mark',
        title: `Marks ${className || 'Unknown'} Race ${raceNoTxt}`,
        comments: `RaceID: ${eventId} | Division: ${window.division} | Mark: ${mark.teamName} | Race: ${raceNoTxt} | Start: ${startNoTxt} | Marks until +1min`,
        fileName: vakarosFileName({ eventId, division: window.division, raceNumber: window.raceNumber, startNumber: window.startNumber, team: mark.teamName, mark: true }),
        columns: finish(columns),
      });
    }
    return logs;
  }

  // The metadata a log is saved with.
  function metadataOf(log, timeZone) {
    return {
      headerTitle: log.title, headerComments: log.comments, sailingClass: log.className, teamName: log.teamName,
      boatNumber: log.boatNumber, raceNumber: log.raceNumber ?? undefined, fileSource: VAKAROS_FILE_SOURCE,
      originalFileName: log.fileName, timeZone: timeZone || 'UTC', raceStartTime: log.raceStart,
      logKind: log.isMark ? 'mark' : 'boat', vakarosRaceIdentity: log.identity,
    };
  }

  // Imports an event: hooks `resolveClass(division)`, `resolveTimeZone({lat, lon})`,
  // `saveLog(log, meta)` (answers {status}), `onStatus(text)`; `selectedRaceKey` a key or 'all'.
  async function importRaceId(eventId, {
    selectedRaceKey = 'all', prestartMinutes = 2, inProgressStage = 'in_progress', resolveClass, resolveTimeZone = async () => 'UTC',
    saveLog, onStatus = () => {}, options: given = null,
  } = {}) {
    const { ranges, summary, windows } = given || await loadRaceOptions(eventId);
    const classes = new Map();
    for (const division of new Set([...ranges.map((r) => r.division), ...summary.keys()])) {
      classes.set(division, fixedDivisionClass(division) || text(await resolveClass(division)).trim());
    }
    if (windows.length === 0) throw new Error(`${VAKAROS_MESSAGES.noWindows} ${eventId}`);
    const chosen = selectedRaceKey && selectedRaceKey !== 'all' ? windows.filter((w) => w.key === selectedRaceKey) : windows;
    if (chosen.length === 0) throw new Error(VAKAROS_MESSAGES.noSelected);
    const eventDate = new Date(Math.min(...ranges.map((r) => r.begin))).toISOString().slice(0, 10);
    const logs = [];
    const startSources = { racing_summary: 0, race_stage: 0, status: 0, first_point: 0 };
    for (let i = 0; i < chosen.length; i += 1) {
      const window = chosen[i];
      const downloaded = await downloadWindow(eventId, window, { onProgress: onStatus, windowIndex: i + 1, windowCount: chosen.length, inProgressStage });
      const made = logsOfWindow({ eventId, eventDate, window, className: classes.get(window.division), prestartMinutes, inProgressStage, downloaded });
      if (made.length > 0) startSources[made[0].raceStartSource] += 1;
      logs.push(...made);
    }
    const ordered = orderVakarosLogs(logs);
    const counts = { added: 0, existing: 0, restored: 0, failed: 0 };
    const results = [];
    for (const log of ordered) {
      if (signal && signal.aborted) throw new Error(VAKAROS_MESSAGES.canceled);
      const zone = await resolveTimeZone({ lat: log.columns.lat[0], lon: log.columns.lon[0] });
      const result = (await saveLog(log, metadataOf(log, zone))) || { status: 'failed' };
      const status = ['added', 'existing', 'restored'].includes(result.status) ? result.status : 'failed';
      counts[status] += 1;
      results.push({ fileName: log.fileName, ...result, status });
    }
    return { counts, results, startSources, summary: vakarosSummaryText(counts), logCount: ordered.length };
  }

  return Object.freeze({
    getJson, loadEventTimes, loadRacingSummary, loadRaceOptions, downloadWindow, logsOfWindow, metadataOf, importRaceId,
  });
}
