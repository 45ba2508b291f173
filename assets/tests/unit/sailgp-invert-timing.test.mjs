// The invert timing report: its raw query, the CSV (columns, quoting, order), the platform mode of
// a log without one, and the temporary session released after success, failure and cancel.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildInvertFluxQuery, buildInvertTimingCsv, invertLogColumns, invertLogId, modeSummary, queryInfluxInvertTimings, INVERT_REPORT_COLUMNS,
} from '../../js/imports/providers/sailgp/invert-timing-report.js';

const T0 = Date.UTC(2026, 3, 15, 2);
const window = { startMs: T0, durationMs: 60000, mode: 'custom', timeZone: 'Australia/Sydney' };

test('the report CSV: its columns, quoting of commas, quotes and line breaks, and rows by boat then time', () => {
  const csv = buildInvertTimingCsv([
    { team: 'NZL', eventMs: 5, ca1Source: 'a,b', invertTimeSec: 1.5, allMode3: 1 },
    { team: 'GBR', eventMs: 9, invertTwaSource: 'say "x"' },
    { team: 'GBR', eventMs: 2, ca1Source: 'two\nlines', ca1FlipMs: NaN },
  ]);
  const lines = csv.split('\n');
  assert.equal(lines[0], INVERT_REPORT_COLUMNS.join(','));
  assert.equal(lines[1].split(',')[0], 'GBR');
  assert.match(csv, /^GBR,,,2,,,,,,,,"two\nlines",,/m);
  assert.match(csv, /\nGBR,,,9,,,,,,,,,"say ""x""",/);
  assert.match(csv, /\nNZL,,,5,,,1\.5,,,,,"a,b",/);
  assert.equal(buildInvertTimingCsv([]), `${INVERT_REPORT_COLUMNS.join(',')}\n`);
});

test('raw query, log ids and the platform mode of a log without one', () => {
  const flux = buildInvertFluxQuery({ window, boats: ['GBR'] });
  assert.match(flux, /r\.boat == "GBR" or r\.team == "GBR"/);
  assert.match(flux, /keep\(columns: \["_time", "_measurement", "_field", "_value", "boat", "team"\]\)/);
  assert.doesNotMatch(flux, /aggregateWindow/);
  assert.equal(invertLogId(' g.b r!'), 'influx-invert-G_B_R');
  const rows = [0, 1, 2].map((i) => ({ ts: T0 + i * 1000, latitude_gps_unk: -338500000, longitude_gps_unk: 151.2, heel_deg: 2 + i, length_rh_lw_mm: 300 }));
  const seen = [];
  const { columns, modeReason } = invertLogColumns(rows, { platformMode: (heel, rh) => (seen.push([heel, rh]), heel > 3 ? 3 : NaN) });
  assert.deepEqual([modeReason, columns.sailgpmode, columns.lat[0]], ['derived', [null, null, 3], -33.85]);
  assert.deepEqual(seen[0], [2, 300]);
  assert.equal(invertLogColumns(rows.map(({ length_rh_lw_mm: drop, ...r }) => r), { platformMode: () => 1 }).modeReason, 'missing_inputs');
  assert.equal(invertLogColumns(rows, { platformMode: () => NaN }).modeReason, 'no_mode_values');
  assert.deepEqual(modeSummary([0, 1000, 2000, 3000], [3, 3, 2, 3], 0, 3000), { modeSummaryReason: 'ok', mode1Ms: 0, mode2Ms: 1000, mode3Ms: 2000, allMode3: 0 });
  assert.equal(modeSummary([0, 1000], [3, 3], 0, 1000).allMode3, 1);
  assert.equal(modeSummary([0], null, 0, 1).modeSummaryReason, 'no_mode');
});

// A run over a fake store: raw rows of GBR (tacks read from a fake session).
function run(patch = {}) {
  const body = [',result,table,_time,_measurement,_field,_value,boat,team',
    ...[0, 1, 2].flatMap((i) => [`,_result,0,${new Date(T0 + i * 1000).toISOString()},LATITUDE_GPS_unk,value,-33.85,,GBR`,
      `,_result,1,${new Date(T0 + i * 1000).toISOString()},LONGITUDE_GPS_unk,value,151.2,,GBR`])].join('\n');
  const events = [];
  const session = {
    upsertLog: async (log) => (events.push(['upsert', log.logId, log.meta.logName]), { ok: true }),
    reproject: async () => events.push(['reproject']),
    detect: async (options) => (events.push(['detect', options.reason, options.minLegDistanceM]), { ok: true }),
    readTacks: async (logId, filter) => (filter.mode === 'all'
      ? [{ eventTs: T0 + 2000 }, { eventTs: T0 + 1000 }]
      : [{ eventTs: T0 + 2000, twaFlipTs: T0 + 1900, ca1FlipTs: T0 + 2900, invertTimeSec: 1, maneuverStartTs: T0, maneuverEndTs: T0 + 2000 }]),
    release: async () => events.push(['release']),
    ...(patch.session || {}),
  };
  const downloads = [];
  const statuses = [];
  const result = queryInfluxInvertTimings({
    provider: 'influx', window, boats: ['gbr'], queryUrl: 'http://127.0.0.1:9/q', getToken: () => 'tok',
    fetchImpl: async () => ({ ok: true, status: 200, text: async () => (patch.body ?? body) }), filterMode: 'mode3_only',
    createTemporarySession: async () => session, download: async (...args) => downloads.push(args), setStatus: (s) => statuses.push(s),
    now: () => T0, ...patch.deps,
  });
  return { result, events, downloads, statuses };
}

test('a report run: one row per filtered tack, downloaded as CSV, the temporary session released', async () => {
  const { result, events, downloads } = run();
  const answer = await result;
  assert.equal(answer.message, 'Influx invert timings complete: 1 tack rows.');
  assert.deepEqual(events, [['upsert', 'influx-invert-GBR', 'Influx invert GBR'], ['reproject'], ['detect', 'influx_invert_timing', 200], ['release']]);
  assert.equal(downloads.length, 1);
  const [name, text, type] = downloads[0];
  assert.deepEqual([name, type], ['influx_invert_timings_20260415-120000.csv', 'text/csv;charset=utf-8']);
  assert.match(text.split('\n')[1], /^GBR,2026-04-15T02:00:02\.000Z,2026-04-15 12:00:02,1776218402000,1776218401900,1776218402900,1,mode3_only,/);
});

test('the temporary session is released after a failure and after a cancel; no raw points downloads nothing', async () => {
  const failed = run({ session: { detect: async () => ({ ok: false }) } });
  assert.equal((await failed.result).message, 'Influx invert timings error: Lean maneuver detector failed.');
  assert.equal(failed.events.at(-1)[0], 'release');
  const rejected = run({ session: { upsertLog: async () => ({ ok: false, code: 'invalid_json', detail: 'bad log' }) } });
  assert.equal((await rejected.result).message, 'Influx invert timings error: Influx invert temporary store mutation failed (invalid_json): bad log.');
  assert.deepEqual(rejected.events, [['release']]);
  const controller = new AbortController();
  const canceled = run({ deps: { signal: controller.signal }, session: { reproject: async () => controller.abort() } });
  assert.equal((await canceled.result).message, 'Influx invert timings canceled.');
  assert.equal(canceled.events.at(-1)[0], 'release');
  assert.equal(canceled.downloads.length, 0);
  const empty = run({ body: ',result,table,_time,_measurement,_field,_value,boat,team\n' });
  const emptyAnswer = await empty.result;
  assert.deepEqual([emptyAnswer.message, emptyAnswer.csv.split('\n').length, empty.downloads.length, empty.events.length],
    ['Influx invert timings: no raw points returned.', 2, 0, 0]);
});
