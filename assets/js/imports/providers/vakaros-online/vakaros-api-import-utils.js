// Races of a Vakaros event read from the regatta telemetry service and cut into logs: the event's
// time ranges and racing summary, the race windows, the telemetry pages of each window, one log per
// boat and one mark log per mark around the start. Used on the page and in the import worker; every
// address and the `fetch` come through the options.

import { fetchBounded, decodeUtf8 } from '../../../shared/bounded-fetch.js';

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
const firstText = (row, names) => {
  for (const name of names) {
    const value = text(row[name]).trim();
    if (value) return value;
  }
  return '';
};
const MARK_NAME_FIELDS = ['mark_name', 'markName', 'name', 'label', 'sail_number', 'device_name', 'deviceName', 'role_name', 'roleName'];
const MARK_DEVICE_FIELDS = ['device_id', 'deviceId', 'device', 'id', 'uid', 'uuid', 'serial'];
const MARK_NUMBER_FIELDS = ['mark_number', 'markNumber', 'number', 'sn'];

// Small caches of the texts that repeat on every row (roles, stages, team fields); each is cleared
// when it grows past a bound.
function createTextCache(make, bound = 4096) {
  const map = new Map();
  return (key) => {
    let hit = map.get(key);
    if (hit === undefined) {
      if (map.size >= bound) map.clear();
      hit = make(key);
      map.set(key, hit);
    }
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
const teamOf = createTextCache((key) => {
  const [rawSail, rawDevice] = key.split('\u0001');
  const sail = rawSail.trim();
  const device = rawDevice.trim();
  const teamName = sail || device;
  if (!teamName) return null;
  return { teamName, teamKey: sail ? `sail:${sail}` : `name:${sanitizeToken(teamName)}`, teamNumber: /^\d+$/.test(sail) ? Number(sail) : null };
});

// One telemetry row (an object by field name) as a point: {kind: 'competitor'|'mark', values,
// stage, teamName, teamKey or markKey, teamNumber} or null.
export function pointOfRow(row) {
  const ts = finite(row.ts);
  const lat = finite(row.latitude ?? row.lat);
  const lon = finite(row.longitude ?? row.lon);
  if (!Number.isFinite(ts) || !Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  const kind = roleKind(row.role);
  if (!kind) return null;
  let team = null;
  if (kind === 'competitor') {
    team = teamOf(`${text(row.sail_number)}\u0001${text(row.device_number ?? row.device_num)}`);
    if (!team) return null;
  }
  const values = { ts: Math.round(vakarosTimeMs(ts)), lat, lon };
  const heading = finite(row.heading);
  if (heading === heading) values.heading = heading;
  const cog = finite(row.cog);
  if (cog === cog) values.cog = cog;
  const sog = finite(row.sog);
  if (sog === sog) values.sog = sog;
  const heel = finite(row.roll);
  if (heel === heel) values.heel = heel;
  const rawStage = row.race_stage ?? row.stage;
  const info = rawStage === undefined || rawStage === null || rawStage === '' ? null : stageInfo(text(rawStage));
  const stage = info ? info.stage : '';
  if (stage) values.vakaros_race_completed = info.completed;
  const status = finite(row.status);
  if (info && info.status !== null) values.vakaros_status = info.status;
  else if (status === status) values.vakaros_status = Math.round(status);
  else if (stage) values.vakaros_status = 2;
  const raceNumber = intOrNull(row.race_number);
  if (raceNumber !== null) values.race_number = raceNumber;
  const startNumber = intOrNull(row.start_number);
  if (startNumber !== null) values.start_number = startNumber;
  if (team) return { kind, values, stage, teamName: team.teamName, teamKey: team.teamKey, teamNumber: team.teamNumber };
  const name = firstText(row, MARK_NAME_FIELDS);
  const device = firstText(row, MARK_DEVICE_FIELDS);
  const number = firstText(row, MARK_NUMBER_FIELDS);
  const identity = [name, device, number].join('|');
  const display = name || (number ? `Mark ${number}` : device ? `Mark ${device}` : 'Mark');
  return { kind, values, stage, teamName: display, markKey: identity === '||' ? 'mark' : identity, teamNumber: null };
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
function bearing(a, b) {
  const y = Math.sin(toRad(b.lon - a.lon)) * Math.cos(toRad(b.lat));
  const x = Math.cos(toRad(a.lat)) * Math.sin(toRad(b.lat)) - Math.sin(toRad(a.lat)) * Math.cos(toRad(b.lat)) * Math.cos(toRad(b.lon - a.lon));
  return ((Math.atan2(y, x) * 180) / Math.PI + 360) % 360;
}

// Missing course over ground from the bearing to the previous point (or to the next) within 5 s.
export function fillCourseOverGround(rows) {
  for (let i = 0; i < rows.length; i += 1) {
    if (Number.isFinite(rows[i].cog)) continue;
    const prev = rows[i - 1];
    const next = rows[i + 1];
    if (prev && rows[i].ts - prev.ts <= 5000 && (prev.lat !== rows[i].lat || prev.lon !== rows[i].lon)) rows[i].cog = bearing(prev, rows[i]);
    else if (next && next.ts - rows[i].ts <= 5000 && (next.lat !== rows[i].lat || next.lon !== rows[i].lon)) rows[i].cog = bearing(rows[i], next);
  }
  return rows;
}

// The race start and its source; the time is rounded to the nearest minute. Over the points in
// time order: the first racing point after one that is not, else the first status 1 after another
// status, else the first point.
export function raceStartOf(window, points, inProgressStage = 'in_progress') {
  const round = (ms) => Math.round(ms / 60000) * 60000;
  if (Number.isFinite(window.start)) return { start: round(window.start), source: 'racing_summary' };
  const racing = stageOf(inProgressStage) || 'in_progress';
  let first = Infinity;
  let firstRacing = Infinity;
  let firstOther = Infinity;
  let firstStarted = Infinity;
  let firstNotStarted = Infinity;
  for (const p of points) {
    const ts = p.values.ts;
    if (ts < first) first = ts;
    if (p.stage === racing) {
      if (ts < firstRacing) firstRacing = ts;
    } else if (ts < firstOther) firstOther = ts;
    if (p.values.vakaros_status === 1) {
      if (ts < firstStarted) firstStarted = ts;
    } else if (ts < firstNotStarted) firstNotStarted = ts;
  }
  // The first racing point turns the stage when something else came before it; later turns
  // come after a non-racing point that followed racing ones.
  const turn = (on, off, isOn) => {
    if (on === Infinity || off === Infinity) return Infinity;
    if (off < on) return on;
    const sorted = [...points].sort((x, y) => x.values.ts - y.values.ts);
    for (let i = 1; i < sorted.length; i += 1) if (isOn(sorted[i]) && !isOn(sorted[i - 1])) return sorted[i].values.ts;
    return Infinity;
  };
  const byStage = turn(firstRacing, firstOther, (p) => p.stage === racing);
  if (byStage !== Infinity) return { start: round(byStage), source: 'race_stage' };
  const byStatus = turn(firstStarted, firstNotStarted, (p) => p.values.vakaros_status === 1);
  if (byStatus !== Infinity) return { start: round(byStatus), source: 'status' };
  if (first !== Infinity) return { start: round(first), source: 'first_point' };
  return { start: round(window.begin), source: 'first_point' };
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

// Rows sorted by time (left as they are when they already are).
function inTimeOrder(rows) {
  for (let i = 1; i < rows.length; i += 1) if (rows[i].ts < rows[i - 1].ts) return rows.sort((a, b) => a.ts - b.ts);
  return rows;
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
    const answer = await fetchBounded(fetchImpl, url, { timeoutMs, signal, maxBytes: PAGE_BYTES });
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
          return { status: answer.status, body: JSON.parse(decodeUtf8(answer.bytes)) };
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
        if (answer.ok) return { status: answer.status, body: JSON.parse(decodeUtf8(answer.bytes)) };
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
  async function downloadWindow(eventId, window, { onProgress = () => {}, windowIndex = 1, windowCount = 1 } = {}) {
    const competitors = new Map();
    const marks = new Map();
    let after = window.begin;
    let boundary = new Set();  // rows at `after` seen at the end of the previous page (same field set)
    const span = Math.max(1, window.end - window.begin);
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
      const tsAt = names.indexOf('ts');
      const divisionAt = names.indexOf('division');
      const fieldSet = names.join('\u0001');
      const scratch = {};
      let last = Number.NEGATIVE_INFINITY;
      let atLast = [];
      for (const row of rows) {
        if (!Array.isArray(row)) continue;
        const ts = vakarosTimeMs(row[tsAt]);
        if (!Number.isFinite(ts) || ts < after || ts > window.end) continue;
        if (divisionAt >= 0) {
          const division = text(row[divisionAt]).trim();
          if (division && division !== window.division) continue;
        }
        if (ts > last) {
          last = ts;
          atLast = [];
        }
        if (ts === last) atLast.push(row);
        if (ts === after && boundary.size > 0 && boundary.has(`${fieldSet}\u0002${JSON.stringify(row)}`)) continue;
        for (let i = 0; i < names.length; i += 1) scratch[names[i]] = row[i];
        const point = pointOfRow(scratch);
        if (!point) continue;
        if (window.raceNumber !== null && point.values.race_number !== undefined && point.values.race_number !== window.raceNumber) continue;
        if (window.startNumber !== null && point.values.start_number !== undefined && point.values.start_number !== window.startNumber) continue;
        const group = point.kind === 'competitor' ? competitors : marks;
        const key = point.kind === 'competitor' ? point.teamKey : point.markKey;
        let held = group.get(key);
        if (!held) {
          held = { teamName: point.teamName, teamNumber: point.teamNumber, points: [], rows: [], page: -1, pageStart: 0, lastTs: Number.NaN, times: null };
          group.set(key, held);
        }
        if (held.page !== page) {
          held.page = page;
          held.pageStart = held.points.length;
          held.rows = [];  // this page's rows of the boat or mark, beside its points from pageStart on
          held.lastTs = Number.NaN;
          held.times = null;
        }
        if (isRepeat(held, ts, row)) continue;
        held.points.push(point);
        held.rows.push(row);
      }
      if (rows.length < VAKAROS_SHORT_PAGE) break;
      if (!(last > after)) throw new Error(VAKAROS_MESSAGES.repeatedPage);
      boundary = new Set(atLast.map((row) => `${fieldSet}\u0002${JSON.stringify(row)}`));
      after = last;
      if (after >= window.end) break;
    }
    return { competitors, marks };
  }

  // Whether `row` repeats one of this page's rows of the same boat or mark at `ts`. Rows in time
  // order are compared with the rows at the last time only; out of order, by time.
  function isRepeat(held, ts, row) {
    if (!held.times && !(ts < held.lastTs)) {
      if (ts !== held.lastTs) {
        held.lastTs = ts;
        return false;
      }
      const signature = JSON.stringify(row);
      for (let i = held.points.length - 1; i >= held.pageStart && held.points[i].values.ts === ts; i -= 1) {
        if (JSON.stringify(held.rows[i - held.pageStart]) === signature) return true;
      }
      return false;
    }
    if (!held.times) {
      held.times = new Map();
      for (let i = held.pageStart; i < held.points.length; i += 1) {
        const at = held.points[i].values.ts;
        if (!held.times.has(at)) held.times.set(at, []);
        held.times.get(at).push(JSON.stringify(held.rows[i - held.pageStart]));
      }
    }
    const signature = JSON.stringify(row);
    const list = held.times.get(ts);
    if (list && list.includes(signature)) return true;
    if (list) list.push(signature);
    else held.times.set(ts, [signature]);
    return false;
  }

  // The logs of one window (boats and marks), not yet ordered.
  function logsOfWindow({ eventId, eventDate, window, className, prestartMinutes, inProgressStage, downloaded }) {
    const all = [...downloaded.competitors.values()].flatMap((c) => c.points);
    const { start, source } = raceStartOf(window, all, inProgressStage);
    const raceNoTxt = numberText(window.raceNumber);
    const startNoTxt = numberText(window.startNumber);
    const identity = { eventId: text(eventId), eventDate, division: window.division, raceNumber: window.raceNumber, startNumber: window.startNumber };
    const base = {
      eventId: text(eventId), division: window.division, raceNumber: window.raceNumber, startNumber: window.startNumber,
      raceStart: start, raceStartSource: source, raceKey: window.key, identity,
    };
    const logs = [];
    for (const team of downloaded.competitors.values()) {
      const rows = inTimeOrder(team.points.map((p) => p.values));
      if (rows.length === 0) continue;
      fillCourseOverGround(rows);
      logs.push({
        ...base, isMark: false, teamName: team.teamName, boatNumber: team.teamNumber || null, className: className || 'Unknown',
        title: `${className || 'Unknown'} Race ${raceNoTxt}`,
        comments: `RaceID: ${eventId} | Division: ${window.division} | Boat: ${team.teamName} | Race: ${raceNoTxt} | Start: ${startNoTxt}`,
        fileName: vakarosFileName({ eventId, division: window.division, raceNumber: window.raceNumber, startNumber: window.startNumber, team: team.teamName }),
        rows,
      });
    }
    const from = Math.max(window.begin, start - Math.max(0, prestartMinutes) * 60000);
    const to = Math.min(window.end, start + 60000);
    for (const mark of downloaded.marks.values()) {
      const rows = inTimeOrder(mark.points.map((p) => p.values).filter((r) => r.ts >= from && r.ts <= to));
      if (rows.length === 0) continue;
      logs.push({
        ...base, isMark: true, teamName: mark.teamName, boatNumber: null, className: 'Mark',
        title: `Marks ${className || 'Unknown'} Race ${raceNoTxt}`,
        comments: `RaceID: ${eventId} | Division: ${window.division} | Mark: ${mark.teamName} | Race: ${raceNoTxt} | Start: ${startNoTxt} | Marks until +1min`,
        fileName: vakarosFileName({ eventId, division: window.division, raceNumber: window.raceNumber, startNumber: window.startNumber, team: mark.teamName, mark: true }),
        rows,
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
      const downloaded = await downloadWindow(eventId, window, { onProgress: onStatus, windowIndex: i + 1, windowCount: chosen.length });
      const made = logsOfWindow({ eventId, eventDate, window, className: classes.get(window.division), prestartMinutes, inProgressStage, downloaded });
      if (made.length > 0) startSources[made[0].raceStartSource] += 1;
      logs.push(...made);
    }
    const ordered = orderVakarosLogs(logs);
    const counts = { added: 0, existing: 0, restored: 0, failed: 0 };
    const results = [];
    for (const log of ordered) {
      if (signal && signal.aborted) throw new Error(VAKAROS_MESSAGES.canceled);
      const first = log.rows[0];
      const zone = await resolveTimeZone({ lat: first.lat, lon: first.lon });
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
