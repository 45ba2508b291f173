// The SailGP telemetry interval import: the query window, the store's channel names, the Flux
// query of the window, the answer read into one row set per boat, the rows of a boat joined,
// filled and placed, and the import run that saves one log per boat through the application's
// save path for parsed logs. Also the panel's stored lists (values fetched, values ignored in
// SailGP imports, open-value mode, boat groups).

import { cleanCsvHeader } from '../../../shared/import-normalization-runtime.js';
import { buildColumnarSw2HandoffFromRows } from '../../metadata/import-metadata-shared-runtime.js';
import { planBoatBatches, executeSequential, SAILGP_TEAM_CODES } from './telemetry-contract.js';
import {
  fluxAbsoluteRange, fluxAnyOf, forEachInfluxCsvRecord, parseTelemetryTime, postFluxQuery,
} from './telemetry-adapters.js';

export const DEFAULT_VALUE_KEYS = Object.freeze([
  'heel_deg', 'pitch_deg', 'latitude_gps_unk', 'longitude_gps_unk', 'gps_cog_deg', 'gps_sog_km_h_1', 'boat_speed_km_h_1', 'vmg_km_h_1',
  'tws_sgp_km_h_1', 'twd_sgp_deg', 'aws_sgp_km_h_1', 'awa_sgp_deg', 'twa_sgp_deg', 'heading_deg', 'heading_mdss_deg',
  'trk_leg_num_unk', 'trk_race_num_unk', 'trk_race_id_unk', 'trk_boat_race_status_unk', 'time_to_start_s',
  'length_rh_p_mm', 'length_rh_s_mm', 'length_rh_lw_mm', 'angle_ca1_deg', 'angle_ca2_deg', 'angle_ca3_deg', 'angle_ca4_deg',
  'angle_ca5_deg', 'angle_ca6_deg', 'angle_wing_twist_deg', 'angle_wing_rot_deg', 'angle_rud_avg_deg', 'angle_rud_diff_tack_deg',
  'angle_db_rake_p_deg', 'angle_db_rake_s_deg', 'angle_db_cant_p_deg', 'angle_db_cant_s_deg', 'db_stow_state_p_unk',
  'db_stow_state_s_unk', 'rate_yaw_deg_s_1', 'rate_roll_deg_s_1', 'rate_pitch_deg_s_1', 'load_jib_sheet_kgf',
  'angle_jib_sht_deg', 'pct_jib_car_pct', 'wing_clew_pos_mm', 'wing_config_unk', 'md4_sel_db_unk', 'md4_sel_rud_unk',
  'polar_selection_unk', 'tgt_boat_speed_km_h_1', 'tgt_twa_deg', 'pc_boat_speed_pct', 'sailgpmode',
]);

const averageNames = (what) => ['race', 'leg'].flatMap((scope) => [`${scope}_avg_${what}`, `${scope}_max_${what}`]);
export const DEFAULT_IGNORED_IMPORT_VALUES = Object.freeze([
  ...averageNames('boat_speed_km_h_1'), ...averageNames('ride_height_mm'), ...averageNames('power_kw'),
  ...['p', 's'].flatMap((side) => [`pressure_hyd_db_${side}_bar`, `pressure_hyd_rud_${side}_bar`, `pressure_hyd_wing_${side}_bar`,
    `pressure_accu_${side}_bar`, `pump_reboot_${side}_unk`, `pump_reboot_count_${side}_unk`]),
  ...[1, 2, 3, 4].flatMap((n) => [`motor_${n}_temp_deg_c`, `motor_${n}_speed_rpm`, `motor_${n}_current_a`]),
  ...[1, 2, 3, 4].flatMap((n) => [`battery_${n}_voltage_v`, `battery_${n}_temp_deg_c`]),
  'battery_pack_voltage_v', 'battery_min_cell_voltage_v', 'battery_max_cell_voltage_v',
  ...['p', 's'].flatMap((side) => [`cant_pump_cmd_${side}_pct`, `cant_pump_speed_${side}_rpm`, `pump_flow_cmd_${side}_l_min_1`,
    `pump_flow_${side}_l_min_1`]),
  'pump_flow_cmd_wing_l_min_1', 'pump_flow_cmd_rud_l_min_1', 'hyd_oil_temp_deg_c',
]);

export const PROTECTED_IMPORT_KEYS = Object.freeze(['ts', 'timestamp', 'lat', 'latitude', 'lon', 'longitude', 'sog', 'cog', 'atw', 'twd', 'heel',
  'pitch', 'heading', 'heading_deg', 'trk_leg_num', 'trk_leg_num_unk', 'trk_race_num', 'trk_race_num_unk', 'trk_boat_race_status_unk',
  'time_to_start', 'time_to_start_sec', 'time_to_start_s', 'time_to_start_ms']);

export const STORAGE_KEYS = Object.freeze({
  ignoredValues: 'tiw:sailgpIgnoredImportValues:v1',
  openValueMode: 'tiw:sailgpOpenValueMode:v1',
  prefs: 'tillerwise_influx_prefs_v1',
  teamGroups: 'tillerwise_sailgp_team_groups_v1',
  teamGroupsVersion: 'tillerwise_sailgp_team_groups_default_version',
});
export const TEAM_GROUPS_DEFAULT_VERSION = '2026-09-17';
export const DEFAULT_TEAM_GROUPS = Object.freeze({
  A: Object.freeze(['BRA', 'DEN', 'ESP', 'FRA', 'GER', 'SWE', 'USA']),
  B: Object.freeze(['AUS', 'CAN', 'GBR', 'ITA', 'NZL', 'SUI']),
});
export const SAILGP_BOAT_NUMBERS = Object.freeze({
  DEN: 1, USA: 2, AUS: 3, NZL: 4, BRA: 5, FRA: 6, GER: 7, SUI: 8, ITA: 9, ESP: 10, SWE: 11, GBR: 17, CAN: 18,
});

const text = (value) => (value === undefined || value === null ? '' : String(value));
const errorText = (error) => (error && error.message ? error.message : String(error));

// ---- stored lists -------------------------------------------------------------------------------

function readJson(storage, key) {
  try {
    const raw = storage && typeof storage.getItem === 'function' ? storage.getItem(key) : null;
    return raw === null || raw === undefined ? undefined : JSON.parse(raw);
  } catch {
    return undefined;
  }
}
function writeJson(storage, key, value) {
  try {
    if (storage && typeof storage.setItem === 'function') storage.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

export const normalizeValueKey = (key) => text(key).trim().toLowerCase();
export function normalizeValueKeyList(list) {
  const out = [];
  for (const raw of Array.isArray(list) ? list : text(list).split(/[\s,;]+/)) {
    const key = normalizeValueKey(raw);
    if (key !== '' && !out.includes(key)) out.push(key);
  }
  return out;
}

// The ignored import values (cleaned names; protected keys never).
export function normalizeIgnoredValues(list) {
  const out = [];
  for (const raw of Array.isArray(list) ? list : text(list).split(/[\s,;]+/)) {
    const key = cleanCsvHeader(raw);
    if (key !== '' && !PROTECTED_IMPORT_KEYS.includes(key) && !out.includes(key)) out.push(key);
  }
  return out;
}
export function readIgnoredImportValues(storage) {
  const stored = readJson(storage, STORAGE_KEYS.ignoredValues);
  return normalizeIgnoredValues(Array.isArray(stored) ? stored : DEFAULT_IGNORED_IMPORT_VALUES);
}
export const writeIgnoredImportValues = (storage, list) => writeJson(storage, STORAGE_KEYS.ignoredValues, normalizeIgnoredValues(list));

// A SailGP CSV output without the ignored values: taken out of its columnar data, schema columns,
// storage modes and change series (and rows, when given). Protected keys always stay.
export function pruneIgnoredSailGpValues({ columnar = null, rows = null } = {}, ignored = []) {
  const drop = new Set(normalizeIgnoredValues(ignored));
  const gone = (key) => drop.has(cleanCsvHeader(key));
  const removed = new Set();
  if (columnar) {
    for (const group of ['valueColumnsByKey', 'changeOnlySeriesByKey', 'storageModeByKey']) {
      const held = columnar[group];
      if (!held || typeof held !== 'object') continue;
      for (const key of Object.keys(held)) {
        if (!gone(key)) continue;
        delete held[key];
        removed.add(key);
      }
    }
    if (Array.isArray(columnar.schemaColumns)) {
      columnar.schemaColumns = columnar.schemaColumns.filter((column) => !gone(typeof column === 'string' ? column : column && column.key));
    }
  }
  if (Array.isArray(rows)) {
    for (const row of rows) {
      for (const key of Object.keys(row)) {
        if (!gone(key)) continue;
        delete row[key];
        removed.add(key);
      }
    }
  }
  return [...removed];
}

export function readOpenValueMode(storage) {
  const stored = readJson(storage, STORAGE_KEYS.openValueMode);
  return stored && typeof stored === 'object' && stored.mode === 'all' ? 'all' : 'selected';
}
export const writeOpenValueMode = (storage, mode) => writeJson(storage, STORAGE_KEYS.openValueMode, { mode: mode === 'all' ? 'all' : 'selected' });

// The boat groups: the stored ones while their default version is current, else the defaults.
export function readTeamGroups(storage) {
  const version = (() => {
    try {
      return storage && typeof storage.getItem === 'function' ? storage.getItem(STORAGE_KEYS.teamGroupsVersion) : null;
    } catch {
      return null;
    }
  })();
  const stored = readJson(storage, STORAGE_KEYS.teamGroups);
  const clean = (list) => (Array.isArray(list) ? [...new Set(list.map((b) => text(b).trim().toUpperCase()))].filter((b) => SAILGP_TEAM_CODES.includes(b)) : null);
  if (version === TEAM_GROUPS_DEFAULT_VERSION && stored && typeof stored === 'object' && clean(stored.A) && clean(stored.B)) {
    return { A: clean(stored.A), B: clean(stored.B) };
  }
  return { A: [...DEFAULT_TEAM_GROUPS.A], B: [...DEFAULT_TEAM_GROUPS.B] };
}
export function writeTeamGroups(storage, groups) {
  writeJson(storage, STORAGE_KEYS.teamGroups, { A: groups.A || [], B: groups.B || [] });
  try {
    if (storage && typeof storage.setItem === 'function') storage.setItem(STORAGE_KEYS.teamGroupsVersion, TEAM_GROUPS_DEFAULT_VERSION);
  } catch {
    // storage refused: the groups stay for this page
  }
}

// The panel's choices (never the token).
export function readInfluxPrefs(storage) {
  const stored = readJson(storage, STORAGE_KEYS.prefs);
  return stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
}
export function writeInfluxPrefs(storage, prefs) {
  const { token, ...rest } = prefs || {};
  return writeJson(storage, STORAGE_KEYS.prefs, rest);
}

// ---- channel names, window, query ----------------------------------------------------------------

const MEASUREMENT_SUFFIXES = ['_m', '_deg_s_1', '_deg', '_kn', '_unk', 'km_h_1', '_pct', '_mm', '_s_1', '_kgf', '_s', '_ft'];

// The store's channel name of a value key: the unit suffix in lower case, the rest upper case.
export function formatMeasurementKey(key) {
  const value = text(key).trim();
  const lower = value.toLowerCase();
  const suffix = MEASUREMENT_SUFFIXES.find((s) => lower.endsWith(s) && lower.length > s.length);
  if (!suffix) return value.toUpperCase();
  return value.slice(0, value.length - suffix.length).toUpperCase() + lower.slice(lower.length - suffix.length);
}

// The offset of `zone` at `ms` (local minus UTC, in ms).
function zoneOffsetMs(ms, zone) {
  const parts = {};
  for (const p of new Intl.DateTimeFormat('en-US', {
    timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  }).formatToParts(new Date(ms))) parts[p.type] = p.value;
  const local = Date.UTC(Number(parts.year), Number(parts.month) - 1, Number(parts.day), Number(parts.hour) % 24, Number(parts.minute), Number(parts.second));
  return local - Math.floor(ms / 1000) * 1000;
}

export function safeTimeZone(zone) {
  const name = text(zone).trim() || 'UTC';
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: name });
    return name;
  } catch {
    return 'UTC';
  }
}

// "YYYY-MM-DDTHH:MM[:SS]" read as a wall time in `zone`; NaN when unreadable.
export function parseLocalDateTime(value, zone) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?$/.exec(text(value).trim());
  if (!m) return NaN;
  const wall = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6] || 0));
  if (!Number.isFinite(wall)) return NaN;
  const tz = safeTimeZone(zone);
  let utc = wall - zoneOffsetMs(wall, tz);
  utc = wall - zoneOffsetMs(utc, tz);
  return utc;
}

// Wall-time parts of `ms` in `zone`.
export function zonedParts(ms, zone) {
  const tz = safeTimeZone(zone);
  const shifted = new Date(ms + zoneOffsetMs(ms, tz));
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return {
    ymd: `${shifted.getUTCFullYear()}${pad(shifted.getUTCMonth() + 1)}${pad(shifted.getUTCDate())}`,
    hms: `${pad(shifted.getUTCHours())}${pad(shifted.getUTCMinutes())}${pad(shifted.getUTCSeconds())}`,
    label: `${shifted.getUTCFullYear()}-${pad(shifted.getUTCMonth() + 1)}-${pad(shifted.getUTCDate())} ${pad(shifted.getUTCHours())}:${pad(shifted.getUTCMinutes())}:${pad(shifted.getUTCSeconds())}`,
    input: `${shifted.getUTCFullYear()}-${pad(shifted.getUTCMonth() + 1)}-${pad(shifted.getUTCDate())}T${pad(shifted.getUTCHours())}:${pad(shifted.getUTCMinutes())}:${pad(shifted.getUTCSeconds())}`,
  };
}

// The query window of the panel's inputs: {startMs, durationMs, backMs?, mode, timeZone}, or null.
export function buildQueryWindow({ mode, timeZone, startInput, durationInput, backSecondsInput, lastStartMs = null, now = Date.now() } = {}) {
  const tz = safeTimeZone(timeZone);
  const kind = mode === 'custom' ? 'custom' : 'fromnow';
  const durationRead = Number(durationInput);
  const durationMs = Math.max(1000, Number.isFinite(durationRead) && durationRead > 0 ? Math.round(durationRead) : 30000);
  if (kind === 'custom') {
    let startMs = parseLocalDateTime(startInput, tz);
    if (!Number.isFinite(startMs)) startMs = Number.isFinite(Number(lastStartMs)) && Number(lastStartMs) > 0 ? Number(lastStartMs) : NaN;
    if (!Number.isFinite(startMs)) return null;
    return { startMs, durationMs, mode: kind, timeZone: tz };
  }
  const backRead = Number(backSecondsInput);
  const backSeconds = Number.isFinite(backRead) && backRead > 0 ? backRead : Math.max(1, Math.floor(durationMs / 1000));
  const backMs = Math.max(1000, Math.round(backSeconds * 1000));
  return { startMs: now - backMs, durationMs: backMs, backMs, mode: kind, timeZone: tz };
}

const fluxRangeOf = (window) => (window.mode === 'fromnow' && window.backMs > 0
  ? `range(start: -${Math.round(window.backMs)}ms, stop: now())`
  : fluxAbsoluteRange(window.startMs, window.startMs + window.durationMs));

// The interval import's Flux query; every value taken from outside is a Flux string.
export function buildFluxQuery({ window, valueKeys, boats = [], aggregationMs = 1000 }) {
  const every = Math.max(100, Number.isFinite(Number(aggregationMs)) && Number(aggregationMs) > 0 ? Math.round(Number(aggregationMs)) : 1000);
  const measurements = [...new Set(normalizeValueKeyList(valueKeys).map(formatMeasurementKey))];
  const lines = [
    'from(bucket: "sailgp")',
    `  |> ${fluxRangeOf(window)}`,
    `  |> filter(fn: (r) => ${fluxAnyOf('_measurement', measurements)})`,
  ];
  if (boats.length > 0) lines.push(`  |> filter(fn: (r) => ${fluxAnyOf('boat', boats)})`);
  lines.push(
    '  |> filter(fn: (r) => r._field == "value")',
    `  |> aggregateWindow(every: ${every}ms, fn: mean, createEmpty: false)`,
    '  |> drop(columns: ["table", "_start", "_stop", "_field", "level"])',
  );
  return lines.join('\n');
}

// ---- answer to rows -----------------------------------------------------------------------------

// The row key of a store channel or value key.
export function rowKeyOf(name) {
  const key = cleanCsvHeader(name);
  return key === 'pitch_deg' ? 'pitch' : key;
}

// Row sets per boat ({boat: Map(ts -> row)}) from an Influx CSV answer: long records of
// (_time or _epoch, _measurement, _value, boat), or a pivoted table with boat and timestamp.
export function parseIntervalCsv(body, { onProgress = null, checkCancelled = null } = {}) {
  const byBoat = new Map();
  const keyCache = new Map();
  const keyOf = (name) => {
    let key = keyCache.get(name);
    if (key === undefined) {
      key = rowKeyOf(name);
      keyCache.set(name, key);
    }
    return key;
  };
  const rowOf = (boat, ts) => {
    let rows = byBoat.get(boat);
    if (!rows) {
      rows = new Map();
      byBoat.set(boat, rows);
    }
    let row = rows.get(ts);
    if (!row) {
      row = { ts };
      rows.set(ts, row);
    }
    return row;
  };
  let at = null;
  let lines = 0;
  forEachInfluxCsvRecord(body, {
    onHeader(columns) {
      const time = columns.indexOf('_time') >= 0 ? columns.indexOf('_time') : columns.indexOf('_epoch');
      const long = columns.indexOf('_measurement') >= 0 && columns.indexOf('_value') >= 0 && time >= 0;
      at = long
        ? { long, time, measurement: columns.indexOf('_measurement'), value: columns.indexOf('_value'), boat: columns.indexOf('boat') }
        : { long, time: columns.indexOf('timestamp'), boat: columns.indexOf('boat'), columns: columns.map((c) => (c ? keyOf(c) : '')) };
      return at.boat >= 0 && at.time >= 0;
    },
    onRecord(fields) {
      lines += 1;
      const every = at.long ? 5000 : 2000;
      if (lines % every === 0) {
        if (checkCancelled) checkCancelled();
        if (onProgress) onProgress(lines);
      }
      const boat = (fields[at.boat] ?? '').trim().toUpperCase();
      const ts = parseTelemetryTime(fields[at.time] ?? '');
      if (boat === '' || !Number.isFinite(ts)) return;
      if (at.long) {
        const channel = (fields[at.measurement] ?? '').trim();
        const raw = (fields[at.value] ?? '').trim();
        if (channel === '' || raw === '') return;
        const value = Number(raw);
        if (Number.isFinite(value)) rowOf(boat, ts)[keyOf(channel)] = value;
        return;
      }
      const row = rowOf(boat, ts);
      for (let i = 0; i < fields.length; i += 1) {
        const key = at.columns[i];
        if (!key || i === at.boat || i === at.time) continue;
        const raw = (fields[i] ?? '').trim();
        if (raw === '') continue;
        const value = Number(raw);
        if (Number.isFinite(value)) row[key] = value;
      }
    },
  });
  if (onProgress) onProgress(lines);
  return byBoat;
}

// Row sets per boat from telemetry result batches.
export function batchesToBoatRows(batches) {
  const byBoat = new Map();
  for (const batch of batches) {
    for (let i = 0; i < batch.rowCount; i += 1) {
      const value = batch.value[i];
      if (value === null) continue;
      let rows = byBoat.get(batch.boat[i]);
      if (!rows) {
        rows = new Map();
        byBoat.set(batch.boat[i], rows);
      }
      const ts = batch.timeMs[i];
      let row = rows.get(ts);
      if (!row) {
        row = { ts };
        rows.set(ts, row);
      }
      row[rowKeyOf(batch.channel[i])] = value;
    }
  }
  return byBoat;
}

const COURSE_KEYS = new Set(['gps_cog_deg', 'heading_mdss_deg', 'cog']);
const WIND_DIRECTION_KEYS = new Set(['twd_sgp_deg', 'twd_mdss_deg', 'twd']);
const LAT_KEYS = ['latitude_gps_unk', 'latitude_mdss_deg', 'latitude', 'lat'];
const LON_KEYS = ['longitude_gps_unk', 'longitude_mdss_deg', 'longitude', 'lon'];
const angle = (v) => ((v % 360) + 360) % 360;
const scaledCoordinate = (v) => (Math.abs(v) > 1000 ? v / 1e7 : v);
const firstFinite = (row, keys) => {
  for (const key of keys) if (Number.isFinite(row[key])) return row[key];
  return NaN;
};

export function circularMeanDeg(values) {
  let x = 0;
  let y = 0;
  let n = 0;
  for (const v of values) {
    if (!Number.isFinite(v)) continue;
    x += Math.cos((v * Math.PI) / 180);
    y += Math.sin((v * Math.PI) / 180);
    n += 1;
  }
  if (n === 0 || (Math.abs(x) < 1e-12 && Math.abs(y) < 1e-12)) return null;
  return angle((Math.atan2(y, x) * 180) / Math.PI);
}

// One boat's rows: sorted, gains applied, angles normalised, values filled forward, `lat` and
// `lon` from the first finite source (degrees x 10^7 scaled back), invalid positions left out and
// missing ones taken from the last valid fix. Answers {rows, headerTwd, dropped}.
export function buildBoatRows(rowMap, { valueKeys = DEFAULT_VALUE_KEYS, gains = {}, debugLog = () => {}, boat = '' } = {}) {
  const sorted = [...rowMap.values()].sort((a, b) => a.ts - b.ts);
  const keys = [...new Set(normalizeValueKeyList(valueKeys).map(rowKeyOf))];
  const gainOf = new Map();
  for (const [key, gain] of Object.entries(gains || {})) {
    const g = Number(gain);
    if (Number.isFinite(g) && Math.abs(g - 1) > 1e-9) gainOf.set(rowKeyOf(key), g);
  }
  const last = new Map();
  let lastLat = NaN;
  let lastLon = NaN;
  const rows = [];
  const twd = [];
  let dropped = 0;
  for (const source of sorted) {
    const row = { ts: source.ts };
    for (const [key, value] of Object.entries(source)) {
      if (key === 'ts') continue;
      let v = gainOf.has(key) ? value * gainOf.get(key) : value;
      if (COURSE_KEYS.has(key) || WIND_DIRECTION_KEYS.has(key)) v = angle(v);
      row[key] = v;
    }
    const rawLat = firstFinite(row, LAT_KEYS);
    const rawLon = firstFinite(row, LON_KEYS);
    for (const key of keys) {
      if (Number.isFinite(row[key])) last.set(key, row[key]);
      else if (last.has(key)) row[key] = last.get(key);
    }
    let lat = Number.isFinite(rawLat) ? scaledCoordinate(rawLat) : NaN;
    let lon = Number.isFinite(rawLon) ? scaledCoordinate(rawLon) : NaN;
    if (Number.isFinite(lat) && Number.isFinite(lon)) {
      const zero = lat === 0 && lon === 0;
      if (zero || Math.abs(lat) > 90 || Math.abs(lon) > 180) {
        dropped += 1;
        debugLog(`[sailgp.import] boat=${boat} ts=${row.ts} position_invalid lat=${lat} lon=${lon}`, zero ? 'ERROR' : 'WARN');
        continue;
      }
      lastLat = lat;
      lastLon = lon;
    } else {
      lat = lastLat;
      lon = lastLon;
    }
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) {
      dropped += 1;
      continue;
    }
    row.lat = lat;
    row.lon = lon;
    for (const key of LAT_KEYS.slice(0, 3)) if (Number.isFinite(row[key])) row[key] = scaledCoordinate(row[key]);
    for (const key of LON_KEYS.slice(0, 3)) if (Number.isFinite(row[key])) row[key] = scaledCoordinate(row[key]);
    if (Number.isFinite(row.twd_sgp_deg)) twd.push(row.twd_sgp_deg);
    rows.push(row);
  }
  return { rows, headerTwd: circularMeanDeg(twd), dropped };
}

// ---- names --------------------------------------------------------------------------------------

export const sourceLabelOf = (provider) => (provider === 'timescale' ? 'Timescale' : 'Influx');

export function intervalLogNames({ window, provider, boat }) {
  const label = sourceLabelOf(provider);
  const start = zonedParts(window.startMs, window.timeZone);
  const stop = zonedParts(window.startMs + window.durationMs, window.timeZone);
  const minutes = Math.max(1, Math.floor(window.durationMs / 60000));
  const title = `${label} ${start.label.slice(0, 16)} ${minutes}m`;
  return {
    title,
    fileName: `${start.ymd}-${start.hms}_${provider}_${boat}_${minutes}m.sw2`,
    comments: `Src: ${label} | Team: ${boat} | ${start.label} -> ${stop.label} (${window.timeZone})`,
  };
}

// ---- the import run ----------------------------------------------------------------------------

export class ImportCanceled extends Error {
  constructor() {
    super('canceled');
    this.name = 'ImportCanceled';
  }
}

// deps: provider ("influx"/"timescale"), window, boats, valueKeys, aggregationMs, gains,
// cacheReady() -> "ok" | "missing" | "denied", influx {queryUrl, getToken}, telemetry (the
// provider runtime), fetchImpl, saveLog({fileName, columnar, meta, logName, comments, timeZone})
// -> registration answer, writeCatalogBatch(records, reason) -> bool, setStatus(text, {error}),
// debugLog, signal (an AbortSignal for cancel). Answers {state, added, existing, failed, message}.
export async function runIntervalImport(deps) {
  const {
    provider = 'influx', window, boats = [], valueKeys = DEFAULT_VALUE_KEYS, aggregationMs = 1000, gains = {}, cacheReady = async () => 'ok',
    influx = {}, telemetry = null, fetchImpl = globalThis.fetch?.bind(globalThis), saveLog, writeCatalogBatch = async () => true,
    setStatus = () => {}, debugLog = () => {}, signal = null,
  } = deps;
  const label = sourceLabelOf(provider);
  const end = (state, message, counts = {}) => {
    setStatus(message, { error: state === 'error' });
    return { state, message, added: 0, existing: 0, failed: 0, ...counts };
  };
  const checkCancelled = () => {
    if (signal && signal.aborted) throw new ImportCanceled();
  };
  const folder = await cacheReady();
  if (folder === 'missing') return end('error', `${label} import canceled. Cache folder is required.`);
  if (folder === 'denied') return end('error', `Cache folder permission denied. Cannot import ${label} logs.`);
  if (!window) return end('error', `${label} query time is not set. Pick time mode/start and try again.`);
  if (!(window.startMs > 0) || !(window.durationMs > 0)) return end('error', `${label} query time is invalid. Pick a valid start time and duration.`);
  const selected = [...new Set(boats.map((b) => text(b).trim().toUpperCase()).filter(Boolean))];
  if (selected.length === 0) return end('error', `${label} import: no boats selected. Check boats in SailGP Data settings.`);
  const keys = normalizeValueKeyList(valueKeys);
  const counts = { added: 0, existing: 0, failed: 0 };
  const saved = [];
  let state = 'complete';
  try {
    checkCancelled();
    setStatus(`${label} -> SW2: querying ${selected.length} boat${selected.length === 1 ? '' : 's'}...`);
    let byBoat;
    if (provider === 'timescale') {
      if (!telemetry) throw new Error('timescale telemetry adapter is unavailable.');
      const plan = planBoatBatches({
        operation: 'series', level: 'strm', boats: selected, channels: keys.map(formatMeasurementKey),
        startMs: window.startMs, stopMs: window.startMs + window.durationMs, bucketMs: aggregationMs,
      });
      const batches = await executeSequential(plan, (request) => telemetry.query(request, { provider: 'timescale', signal }), {
        signal,
        onPhase: ({ phase, index, count }) => {
          if (phase === 'start') setStatus(`${label} -> SW2: batch ${index + 1}/${count}...`);
        },
      });
      byBoat = batchesToBoatRows(batches);
    } else {
      const query = buildFluxQuery({ window, valueKeys: keys, boats: selected, aggregationMs });
      debugLog(`[sailgp.import] influx_query boats=${selected.join(',')} values=${keys.length} chars=${query.length}`, 'DEBUG');
      let body;
      try {
        body = await postFluxQuery({ fetchImpl, queryUrl: influx.queryUrl, token: influx.getToken ? influx.getToken() : '', query, signal, httpPrefix: 'Influx query failed: HTTP' });
      } catch (error) {
        if (error && error.code === 'CANCELLED') throw new ImportCanceled();
        throw error;
      }
      checkCancelled();
      byBoat = parseIntervalCsv(body, {
        checkCancelled,
        onProgress: (lines) => setStatus(`${label} -> SW2: read ${lines} lines...`),
      });
    }
    checkCancelled();
    for (const boat of selected) {
      const rowMap = byBoat.get(boat);
      if (!rowMap || rowMap.size === 0) continue;
      checkCancelled();
      const built = buildBoatRows(rowMap, { valueKeys: keys, gains, debugLog, boat });
      if (built.rows.length === 0) {
        debugLog(`[sailgp.import] boat=${boat} no_valid_position rows=${rowMap.size}`, 'WARN');
        continue;
      }
      const names = intervalLogNames({ window, provider, boat });
      const boatNumber = SAILGP_BOAT_NUMBERS[boat] || null;
      const headerLines = [`#Team: ${boat}`, `#Title: ${names.title}`, ...(boatNumber ? [`#BoatNumber: ${boatNumber}`] : [])];
      const meta = {
        sourceType: 'influx', telemetryProvider: provider, headerTitle: names.title, logName: names.title,
        headerComments: names.comments, headerLines, teamName: boat, sailingClass: 'F50', timeZone: window.timeZone, isSailGpCsv: true,
        ...(boatNumber ? { boatNumber } : {}), ...(built.headerTwd !== null ? { headerTwd: built.headerTwd } : {}),
        originalFileName: names.fileName,
      };
      const columnar = buildColumnarSw2HandoffFromRows(built.rows, { parseMode: `sailgp_${provider}_columnar` });
      if (!columnar) {
        counts.failed += 1;
        debugLog(`[sailgp.import] boat=${boat} columnar_handoff_failed`, 'WARN');
        continue;
      }
      setStatus(`${label} -> SW2: saving ${boat} (${built.rows.length} rows)...`);
      let answer;
      try {
        answer = await saveLog({ fileName: names.fileName, columnar, meta, logName: names.title, comments: names.comments, timeZone: window.timeZone, boat });
      } catch (error) {
        answer = { ok: false, error: errorText(error) };
      }
      if (answer && answer.ok) {
        if (answer.existing) counts.existing += 1;
        else counts.added += 1;
        if (answer.logRef) saved.push(answer.logRef);
      } else {
        counts.failed += 1;
        debugLog(`[sailgp.import] boat=${boat} save_failed error=${answer ? answer.error : 'unknown'}`, 'WARN');
      }
      checkCancelled();
    }
    if (counts.failed > 0) state = 'partial';
  } catch (error) {
    if (error instanceof ImportCanceled) {
      state = 'canceled';
    } else {
      await writeBatch(writeCatalogBatch, saved, `${provider}_batch_partial`, debugLog);
      return end('error', `${label} import failed: ${errorText(error)}`, counts);
    }
  }
  await writeBatch(writeCatalogBatch, saved, `${provider}_batch_${state}`, debugLog);
  if (state === 'canceled') return end('canceled', `${label} import canceled.`, counts);
  const parts = [`${label} -> SW2 done: ${counts.added} added`];
  if (counts.existing > 0) parts.push(`${counts.existing} existing`);
  if (counts.failed > 0) parts.push(`${counts.failed} failed`);
  return end(state, `${parts.join(', ')}.`, counts);
}

async function writeBatch(write, records, reason, debugLog) {
  if (records.length === 0) return;
  for (let attempt = 1; attempt <= 2; attempt += 1) {
    try {
      if (await write(records, reason)) return;
    } catch (error) {
      debugLog(`[sailgp.import] catalog_batch_failed attempt=${attempt} error=${errorText(error)}`, 'WARN');
    }
  }
}
