// The SailGP interval import: channel names, the query window and its Flux text, the rows of a
// boat, the names and metadata of its log, the whole run with its failures, and the token kept
// out of every line, status and store.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildBoatRows, buildFluxQuery, buildQueryWindow, formatMeasurementKey, parseIntervalCsv, readIgnoredImportValues, readOpenValueMode,
  readTeamGroups, runIntervalImport, writeInfluxPrefs, pruneIgnoredSailGpValues, DEFAULT_IGNORED_IMPORT_VALUES, STORAGE_KEYS,
} from '../../js/imports/providers/sailgp/interval-import.js';

const T0 = Date.UTC(2026, 3, 15, 12);
const iso = (ms) => new Date(ms).toISOString();
const memoryStorage = (initial = {}) => {
  const map = new Map(Object.entries(initial));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), map };
};

test('store channel names: the unit suffix lower case, the rest upper case', () => {
  const table = [
    ['boat_speed_km_h_1', 'BOAT_SPEED_km_h_1'], ['heel_deg', 'HEEL_deg'], ['rate_yaw_deg_s_1', 'RATE_YAW_deg_s_1'], ['length_rh_p_mm', 'LENGTH_RH_P_mm'],
    ['trk_leg_num_unk', 'TRK_LEG_NUM_unk'], ['tws_kn', 'TWS_kn'], ['load_jib_kgf', 'LOAD_JIB_kgf'], ['time_to_start_s', 'TIME_TO_START_s'],
    ['pc_speed_pct', 'PC_SPEED_pct'], ['depth_ft', 'DEPTH_ft'], ['height_m', 'HEIGHT_m'], ['sailgpmode', 'SAILGPMODE'], [' Heel_DEG ', 'HEEL_deg'],
  ];
  for (const [key, name] of table) assert.equal(formatMeasurementKey(key), name, key);
});

test('query windows: custom start in the venue zone, from now, and the unreadable inputs', () => {
  const custom = buildQueryWindow({ mode: 'custom', timeZone: 'Australia/Sydney', startInput: '2026-04-15T22:00:00', durationInput: 600000 });
  assert.deepEqual(custom, { startMs: T0, durationMs: 600000, mode: 'custom', timeZone: 'Australia/Sydney' });
  assert.equal(buildQueryWindow({ mode: 'custom', startInput: '', durationInput: 1 }), null);
  assert.equal(buildQueryWindow({ mode: 'custom', startInput: 'x', lastStartMs: T0, durationInput: 'x' }).durationMs, 30000);
  assert.equal(buildQueryWindow({ mode: 'custom', startInput: '2026-04-15T12:00', durationInput: 10 }).durationMs, 1000);
  const now = T0 + 5000;
  assert.deepEqual(buildQueryWindow({ mode: 'last', backSecondsInput: 90, durationInput: 600000, now }),
    { startMs: now - 90000, durationMs: 90000, backMs: 90000, mode: 'fromnow', timeZone: 'UTC' });
  assert.equal(buildQueryWindow({ mode: 'fromnow', backSecondsInput: '', durationInput: 120000, now }).backMs, 120000);
  assert.equal(buildQueryWindow({ mode: 'custom', timeZone: 'Not/AZone', startInput: '2026-04-15T12:00:00', durationInput: 1000 }).timeZone, 'UTC');
});

test('the Flux query keeps every outside value inside one Flux string', () => {
  const window = { startMs: T0, durationMs: 60000, mode: 'custom', timeZone: 'UTC' };
  const flux = buildFluxQuery({ window, valueKeys: ['heel_deg', 'a") or true or r._x == ("', 'x\\', 'y${now()}'], boats: ['GBR'], aggregationMs: 50 });
  const filter = flux.split('\n').find((line) => line.includes('_measurement'));
  assert.equal(filter, '  |> filter(fn: (r) => r._measurement == "HEEL_deg" or r._measurement == "A\\") OR TRUE OR R._X == (\\"" '
    + 'or r._measurement == "X\\\\" or r._measurement == "Y\\${NOW()}")');
  assert.match(flux, /range\(start: time\(v: 1776254400000000000\), stop: time\(v: 1776254460000000000\)\)/);
  assert.match(flux, /aggregateWindow\(every: 100ms, fn: mean, createEmpty: false\)/);
  assert.match(flux, /drop\(columns: \["table", "_start", "_stop", "_field", "level"\]\)/);
  const fromNow = buildFluxQuery({ window: { ...window, mode: 'fromnow', backMs: 90000 }, valueKeys: ['heel_deg'], boats: [] });
  assert.match(fromNow, /range\(start: -90000ms, stop: now\(\)\)/);
  assert.doesNotMatch(fromNow, /r\.boat/);
});

test('a boat\'s rows: first-minute values repeat, x10^7 coordinates scale back, bad positions stay out', () => {
  const lines = [',result,table,_time,_value,_measurement,boat'];
  for (let s = 0; s < 180; s += 1) {
    const t = iso(T0 + s * 1000);
    lines.push(`,_result,0,${t},${s === 100 ? 0 : 47.5 + s * 1e-5},LATITUDE_GPS_unk,GBR`);
    lines.push(`,_result,1,${t},${s === 100 ? 0 : (8.2 + s * 1e-5) * 1e7},LONGITUDE_GPS_unk,GBR`);
    if (s < 60) lines.push(`,_result,2,${t},3,WING_CONFIG_unk,GBR`);
    if (s < 60) lines.push(`,_result,3,${t},370,TWD_SGP_deg,GBR`);
  }
  lines.push(`,_result,4,${iso(T0)},200,LATITUDE_GPS_unk,NZL`, `,_result,4,${iso(T0)},10,LONGITUDE_GPS_unk,NZL`);
  const byBoat = parseIntervalCsv(lines.join('\n'));
  const logs = [];
  const gbr = buildBoatRows(byBoat.get('GBR'), { valueKeys: ['latitude_gps_unk', 'longitude_gps_unk', 'wing_config_unk', 'twd_sgp_deg'], debugLog: (l, level) => logs.push([level, l]) });
  assert.equal(gbr.rows.length, 179);
  assert.ok(gbr.rows.every((row) => row.wing_config_unk === 3 && row.twd_sgp_deg === 10), 'the first minute repeats into every later row');
  assert.ok(gbr.rows.every((row) => Math.abs(row.lon - 8.2) < 0.01 && Math.abs(row.lat - 47.5) < 0.01), JSON.stringify(gbr.rows[0]));
  assert.equal(gbr.rows.find((r) => r.ts === T0 + 100000), undefined);
  assert.ok(logs.some(([level, line]) => level === 'ERROR' && line.includes('position_invalid lat=0 lon=0')));
  assert.equal(Math.round(gbr.headerTwd), 10);
  assert.equal(buildBoatRows(byBoat.get('NZL'), {}).rows.length, 0);
  // A lat of 47.5 stands as it is; the pivoted table form gives the same rows.
  const pivoted = parseIntervalCsv(`boat,timestamp,latitude_gps_unk,longitude_gps_unk\nGBR,${T0},47.5,8.2\nGBR,${T0 / 1000 + 1},,\n`);
  const rows = buildBoatRows(pivoted.get('GBR'), {}).rows;
  assert.deepEqual(rows.map((r) => [r.ts, r.lat, r.lon]), [[T0, 47.5, 8.2], [T0 + 1000, 47.5, 8.2]]);
});

test('stored settings that are not JSON read as their defaults; the token is never kept in the prefs', () => {
  const storage = memoryStorage({ [STORAGE_KEYS.openValueMode]: '{bad', [STORAGE_KEYS.ignoredValues]: 'not json', [STORAGE_KEYS.teamGroups]: '[' });
  assert.equal(readOpenValueMode(storage), 'selected');
  assert.equal(readOpenValueMode(memoryStorage({ [STORAGE_KEYS.openValueMode]: '{"mode":"all"}' })), 'all');
  assert.deepEqual(readIgnoredImportValues(storage), [...DEFAULT_IGNORED_IMPORT_VALUES]);
  assert.deepEqual(readIgnoredImportValues(memoryStorage({ [STORAGE_KEYS.ignoredValues]: '["Trk Leg Num Unk","Pump Reboot P"]' })), ['pump_reboot_p']);
  assert.deepEqual(readTeamGroups(storage).B, ['AUS', 'CAN', 'GBR', 'ITA', 'NZL', 'SUI']);
  writeInfluxPrefs(storage, { provider: 'influx', token: 'secret' });
  assert.doesNotMatch(storage.map.get(STORAGE_KEYS.prefs), /secret/);
});

// A run against a fetch that answers CSV of two boats (NZL without a position).
function answerCsv() {
  const lines = [',result,table,_time,_value,_measurement,boat'];
  for (let s = 0; s < 120; s += 1) {
    lines.push(`,_result,0,${iso(T0 + s * 1000)},${47.5 + s * 1e-5},LATITUDE_GPS_unk,GBR`, `,_result,1,${iso(T0 + s * 1000)},8.2,LONGITUDE_GPS_unk,GBR`);
    lines.push(`,_result,2,${iso(T0 + s * 1000)},12,HEEL_deg,NZL`);
  }
  return lines.join('\n');
}

test('an import run saves one log per boat with its names and metadata; a boat without a position is no failure', async () => {
  const token = 'tok-9d1e';
  const lines = [];
  const statuses = [];
  const saved = [];
  const batches = [];
  const fetchImpl = async (url, init) => ({ ok: true, status: 200, text: async () => (init.headers.Authorization === `Token ${token}` ? answerCsv() : '') });
  const result = await runIntervalImport({
    provider: 'influx', window: { startMs: T0, durationMs: 2 * 60000, mode: 'custom', timeZone: 'Europe/London' }, boats: ['gbr', 'NZL'],
    valueKeys: ['latitude_gps_unk', 'longitude_gps_unk', 'heel_deg'], influx: { queryUrl: 'http://127.0.0.1:9/q', getToken: () => token }, fetchImpl,
    saveLog: async (log) => {
      saved.push(log);
      return { ok: true, logRef: { logId: log.fileName } };
    },
    writeCatalogBatch: async (records, reason) => batches.push([records.length, reason]) > 0,
    setStatus: (line) => statuses.push(line), debugLog: (line) => lines.push(line),
  });
  assert.deepEqual([result.state, result.added, result.failed], ['complete', 1, 0]);
  assert.equal(saved.length, 1);
  const [log] = saved;
  assert.equal(log.fileName, '20260415-130000_influx_GBR_2m.sw2');
  assert.equal(log.comments, 'Src: Influx | Team: GBR | 2026-04-15 13:00:00 -> 2026-04-15 13:02:00 (Europe/London)');
  assert.equal(log.columnar.rowCount, 120);
  assert.equal(log.columnar.parseMode, 'sailgp_influx_columnar');
  const m = log.meta;
  assert.deepEqual([m.sourceType, m.telemetryProvider, m.teamName, m.sailingClass, m.isSailGpCsv, m.boatNumber, m.timeZone],
    ['influx', 'influx', 'GBR', 'F50', true, 17, 'Europe/London']);
  assert.deepEqual(m.headerLines, ['#Team: GBR', `#Title: ${m.headerTitle}`, '#BoatNumber: 17']);
  assert.deepEqual(batches, [[1, 'influx_batch_complete']]);
  assert.ok(![...lines, ...statuses].some((line) => line.includes(token)));
});

test('import runs end with their messages: preconditions, HTTP errors and cancel', async () => {
  const window = { startMs: T0, durationMs: 60000, mode: 'custom', timeZone: 'UTC' };
  const run = (patch) => runIntervalImport({
    provider: 'influx', window, boats: ['GBR'], influx: { queryUrl: 'http://127.0.0.1:9/q', getToken: () => 'tok' },
    fetchImpl: async () => ({ ok: false, status: 503, text: async () => 'tok overloaded' }), saveLog: async () => ({ ok: true }), ...patch,
  });
  const cases = [
    [{ cacheReady: async () => 'missing' }, 'Influx import canceled. Cache folder is required.'],
    [{ cacheReady: async () => 'denied', provider: 'timescale' }, 'Cache folder permission denied. Cannot import Timescale logs.'],
    [{ window: null }, 'Influx query time is not set. Pick time mode/start and try again.'],
    [{ window: { ...window, durationMs: 0 } }, 'Influx query time is invalid. Pick a valid start time and duration.'],
    [{ boats: [] }, 'Influx import: no boats selected. Check boats in SailGP Data settings.'],
    [{}, 'Influx import failed: Influx query failed: HTTP 503: [token] overloaded'],
  ];
  for (const [patch, message] of cases) assert.equal((await run(patch)).message, message);
  const controller = new AbortController();
  controller.abort();
  const canceled = await run({ signal: controller.signal });
  assert.deepEqual([canceled.state, canceled.message], ['canceled', 'Influx import canceled.']);
});

test('ignored values leave a SailGP output, protected keys never', () => {
  const columnar = {
    valueColumnsByKey: { Pump_Reboot_P_unk: [1], heel: [2], TRK_LEG_NUM_unk: [1], awa_sgp_deg: [3] },
    changeOnlySeriesByKey: { 'pump reboot p unk': { idx: [0], val: [1] } }, storageModeByKey: { Pump_Reboot_P_unk: 'dense' },
    schemaColumns: ['Pump_Reboot_P_unk', 'heel', 'awa_sgp_deg', { key: 'pump_reboot_p_unk' }],
  };
  const rows = [{ ts: 1, Pump_Reboot_P_unk: 1, heel: 2 }];
  const removed = pruneIgnoredSailGpValues({ columnar, rows }, ['pump reboot p unk', 'heel', 'trk_leg_num_unk']);
  assert.deepEqual(removed.sort(), ['Pump_Reboot_P_unk', 'pump reboot p unk']);
  assert.deepEqual(Object.keys(columnar.valueColumnsByKey), ['heel', 'TRK_LEG_NUM_unk', 'awa_sgp_deg']);
  assert.deepEqual([columnar.changeOnlySeriesByKey, columnar.storageModeByKey, columnar.schemaColumns], [{}, {}, ['heel', 'awa_sgp_deg']]);
  assert.deepEqual(rows, [{ ts: 1, heel: 2 }]);
});
