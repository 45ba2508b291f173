// SailGP telemetry queries: request validation at its limits, boat batches and series slices,
// the result batch checks, provider choice and the adapters' failures.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  normalizeTelemetryBatch, planBoatBatches, planSeriesSlices, executeSequential, validateTelemetryRequest, SAILGP_TEAM_CODES, SAILGP_MARK_CODES,
} from '../../js/imports/providers/sailgp/telemetry-contract.js';
import {
  createInfluxTelemetryAdapter, createSailGpTelemetryProviderRuntime, createTimescaleTelemetryAdapter, parseInfluxTelemetryCsv, buildTelemetryFlux,
} from '../../js/imports/providers/sailgp/telemetry-adapters.js';

const HOUR = 3600000;
const T0 = Date.UTC(2026, 3, 15, 12);
const channels = (n) => Array.from({ length: n }, (_, i) => `CH_${i}`);
const base = { boats: ['GBR'], channels: ['HEEL_deg'], startMs: T0, stopMs: T0 + 60000 };

test('validation refuses each bad request with its message, at the limits', () => {
  const all23 = [...SAILGP_TEAM_CODES, ...SAILGP_MARK_CODES];
  const cases = [
    [{ operation: 'bogus' }, 'Unsupported telemetry operation: bogus'],
    [{ level: 'STRM' }, 'Telemetry level must be exactly strm or mdss.'],
    [{ boats: [] }, 'At least one SailGP boat is required.'],
    [{ boats: ['GBR', 'XXX'] }, 'Unsupported SailGP boat: XXX'],
    [{ channels: [] }, 'At least one SailGP telemetry channel is required.'],
    [{ channels: channels(129) }, 'At most 128 channels are allowed.'],
    [{ channels: ['HEEL deg'] }, 'Unsupported SailGP channel name: HEEL deg'],
    [{ channels: ['x'.repeat(161)] }, `Unsupported SailGP channel name: ${'x'.repeat(161)}`],
    [{ operation: 'channelCatalog', boats: ['GBR', 'NZL'], channels: [] }, 'Channel discovery requires exactly one boat.'],
    [{ operation: 'stateSnapshot', stateChannel: 'bad name' }, 'State snapshots require a valid state channel.'],
    [{ operation: 'stateSnapshot', stateChannel: 'STATE_unk' }, 'State snapshot output channels must include the state channel.'],
    [{ operation: 'stateSnapshot', channels: ['STATE_unk'], stateChannel: 'STATE_unk', stateValue: 2 }, 'State snapshot value must be exactly 0 or 1.'],
    [{ startMs: T0, stopMs: T0 }, 'Telemetry queries require a valid UTC [start, stop) range.'],
    [{ startMs: 0, stopMs: T0 }, 'Telemetry queries require a valid UTC [start, stop) range.'],
    [{ operation: 'rawSeries', stopMs: T0 + 31 * 60000 }, 'rawSeries window exceeds 1800000ms.'],
    [{ operation: 'latest', stopMs: T0 + 5 * 60000 + 1 }, 'latest window exceeds 300000ms.'],
    [{ boats: all23, channels: channels(128), stopMs: T0 + 6 * HOUR, bucketMs: 1000 },
      `Telemetry request estimates ${21600 * 23 * 128} values; maximum is 250000.`],
  ];
  for (const [patch, message] of cases) {
    assert.throws(() => validateTelemetryRequest({ ...base, ...patch }), (error) => error.code === 'VALIDATION' && error.message === message, message);
  }
  assert.throws(() => validateTelemetryRequest({ ...base, boats: ['GBR', 'NZL'] }, { limits: { maxBoats: 1 } }), /At most 1 boats are allowed\./);
});

test('a 30-minute raw window is accepted, lower-case boats come back upper-case, defaults are filled', () => {
  const raw = validateTelemetryRequest({ ...base, operation: 'rawSeries', boats: ['gbr', 'GBR', ' nzl '], stopMs: T0 + 30 * 60000 });
  assert.deepEqual(raw.boats, ['GBR', 'NZL']);
  assert.equal(raw.bucketMs, 0);
  assert.equal(raw.aggregation, 'raw');
  const series = validateTelemetryRequest({ ...base, bucketMs: 20 });
  assert.deepEqual([series.operation, series.level, series.bucketMs, series.aggregation], ['series', 'strm', 100, 'mean']);
  assert.match(series.requestId, /^telemetry-\d+-[0-9a-f]{8}$/);
});

test('boat batches and series slices stay within the limits and are numbered', () => {
  const all23 = [...SAILGP_TEAM_CODES, ...SAILGP_MARK_CODES];
  assert.throws(() => planBoatBatches({ ...base, boats: all23, channels: channels(128), stopMs: T0 + 6 * HOUR }),
    /A single-boat telemetry request estimates 2764800 values; maximum is 250000\. Shorten the range or select fewer channels\./);
  const plan = planBoatBatches({ ...base, requestId: 'r', boats: all23, channels: channels(10), stopMs: T0 + 2 * HOUR });
  assert.equal(plan.perBoatEstimatedValues, 72000);
  assert.equal(plan.boatsPerBatch, 3);
  assert.deepEqual(plan.batches.map((b) => b.requestId), Array.from({ length: 8 }, (_, i) => `r-batch-${i + 1}`));
  assert.deepEqual(plan.batches.flatMap((b) => b.boats), all23);

  const slices = planSeriesSlices({ ...base, requestId: 's', boats: ['GBR', 'NZL'], channels: channels(200), stopMs: T0 + HOUR, bucketMs: 1000 });
  // 128 + 72 channels; 250000/128 = 1953 buckets and 250000/72 = 3472 buckets a slice.
  const ids = slices.slices.map((s) => s.requestId);
  assert.equal(ids[0], 's-boat-1-channels-1-time-1');
  assert.ok(ids.includes('s-boat-2-channels-2-time-2'));
  for (const slice of slices.slices) {
    assert.ok(Math.ceil((slice.stopMs - slice.startMs) / 1000) * slice.channels.length <= 250000, slice.requestId);
    assert.ok(slice.channels.length <= 128);
  }
  const covered = slices.slices.filter((s) => s.boats[0] === 'GBR' && s.channels[0] === 'CH_0');
  assert.equal(covered[0].startMs, T0);
  assert.equal(covered.at(-1).stopMs, T0 + HOUR);
  assert.throws(() => planSeriesSlices({ ...base, startMs: T0 + 1, bucketMs: 1000 }), /bucket grid/);
});

test('sequential runs report their phases and stop on cancel', async () => {
  const plan = planBoatBatches({ ...base, requestId: 'q', boats: ['GBR', 'NZL'], channels: channels(50), stopMs: T0 + HOUR });
  const phases = [];
  const batches = await executeSequential(plan, async (request) => request.requestId, { onPhase: (p) => phases.push(`${p.phase}${p.index ?? ''}`) });
  assert.deepEqual(batches, ['q-batch-1', 'q-batch-2']);
  assert.deepEqual(phases, ['plan', 'start0', 'complete0', 'start1', 'complete1']);
  const controller = new AbortController();
  await assert.rejects(executeSequential(plan, async () => controller.abort(), { signal: controller.signal }), (e) => e.code === 'CANCELLED');
});

test('result batches: misaligned or oversized answers are refused, values normalised', () => {
  assert.throws(() => normalizeTelemetryBatch({ timeMs: [1, 2], boat: ['GBR'], channel: ['a', 'b'], value: [1, 2] }),
    /Telemetry provider returned misaligned columnar arrays\./);
  const n = 250001;
  const big = { timeMs: new Float64Array(n), boat: new Array(n).fill('GBR'), channel: new Array(n).fill('A'), value: new Float64Array(n) };
  assert.throws(() => normalizeTelemetryBatch(big), /Telemetry provider exceeded the 250000-row safety limit\./);
  const batch = normalizeTelemetryBatch({ timeMs: [1.4], boat: ['gbr'], channel: ['A'], value: [''], catalogChannels: ['A', 'A', 'bad name'] }, { provider: 'influx' });
  assert.deepEqual([batch.timeMs, batch.boat, batch.value, batch.catalogChannels, batch.rowCount, batch.truncated], [[1], ['GBR'], [null], ['A'], 1, false]);
});

test('provider choice: the override, else Timescale when its adapter is there, else Influx', async () => {
  const answer = { timeMs: [T0], boat: ['GBR'], channel: ['HEEL_deg'], value: [3] };
  const fake = (name, available = true) => ({ isAvailable: () => available, query: async () => ({ ...answer, from: name }) });
  const lines = [];
  const both = createSailGpTelemetryProviderRuntime({ adapters: { influx: fake('influx'), timescale: fake('timescale') }, debugLog: (l) => lines.push(l) });
  assert.equal(both.recommendedProvider(), 'timescale');
  assert.equal((await both.query(base)).provider, 'timescale');
  assert.equal((await both.query(base, { provider: 'influx' })).provider, 'influx');
  const influxOnly = createSailGpTelemetryProviderRuntime({ adapters: { influx: fake('influx'), timescale: fake('timescale', false) } });
  assert.equal(influxOnly.recommendedProvider(), 'influx');
  await assert.rejects(influxOnly.query(base, { provider: 'timescale' }), /^Error: timescale telemetry adapter is unavailable\.$|timescale telemetry adapter is unavailable\./);
  await assert.rejects(both.query({ ...base, boats: [] }), (e) => e.code === 'VALIDATION');
  assert.ok(lines.some((l) => l.startsWith('[telemetry.query] start')) && lines.some((l) => l.includes('stage=validate')), lines.join('\n'));
});

// A fetch that answers `status` and `body`, or throws `fail`.
const fetchOf = ({ status = 200, body = '', fail = null, seen = [] } = {}) => async (url, init) => {
  seen.push({ url, init });
  if (fail) throw fail;
  return { ok: status >= 200 && status < 300, status, text: async () => body, json: async () => JSON.parse(body) };
};
const abortError = () => Object.assign(new Error('aborted'), { name: 'AbortError' });

test('the Influx adapter posts Flux with the token header and names each failure', async () => {
  const request = validateTelemetryRequest({ ...base, boats: ['GBR'], channels: ['HEEL_deg', 'PITCH_deg'] });
  const seen = [];
  const csv = ',result,table,_time,_value,_measurement,boat\n,_result,0,2026-04-15T12:00:01Z,4.5,HEEL_deg,gbr\n';
  const ok = createInfluxTelemetryAdapter({ queryUrl: 'http://127.0.0.1:1/api/v2/query?org=sailgp', getToken: () => 'tok', fetchImpl: fetchOf({ body: csv, seen }) });
  const answer = await ok.query(request);
  assert.deepEqual([answer.timeMs, answer.boat, answer.value], [[T0 + 1000], ['GBR'], [4.5]]);
  assert.equal(seen[0].init.headers.Authorization, 'Token tok');
  const body = JSON.parse(seen[0].init.body);
  assert.equal(body.type, 'flux');
  assert.match(body.query, /r\._measurement == "HEEL_deg" or r\._measurement == "PITCH_deg"/);
  assert.match(buildTelemetryFlux({ ...request, operation: 'latest' }), /last\(\)/);

  const cases = [
    [{ queryUrl: '', token: 'tok' }, {}, 'AUTH', 'Influx telemetry credentials are unavailable.', false],
    [{ token: '' }, {}, 'AUTH', 'Influx telemetry credentials are unavailable.', false],
    [{}, { status: 500, body: `tok ${'x'.repeat(400)}` }, 'UPSTREAM', `Influx HTTP 500: [token] ${'x'.repeat(172)}`, true],
    [{}, { status: 429, body: '' }, 'UPSTREAM', 'Influx HTTP 429', true],
    [{}, { status: 401, body: 'unauthorized' }, 'AUTH', 'Influx HTTP 401: unauthorized', false],
    [{}, { fail: new TypeError('Failed to fetch') }, 'UPSTREAM', 'Influx request failed before a response. Check browser origin and network access.', true],
    [{}, { fail: abortError() }, 'CANCELLED', 'Influx telemetry request was cancelled.', false],
  ];
  for (const [given, answerOf, code, message, retryable] of cases) {
    const adapter = createInfluxTelemetryAdapter({ queryUrl: given.queryUrl ?? 'http://127.0.0.1:1/q', getToken: () => given.token ?? 'tok', fetchImpl: fetchOf(answerOf) });
    await assert.rejects(adapter.query(request), (e) => e.name === 'SailGpTelemetryError' && e.code === code && e.message === message && e.retryable === retryable, message);
  }
});

test('the Timescale adapter posts the request and names each failure', async () => {
  const request = validateTelemetryRequest(base);
  const seen = [];
  const result = { timeMs: [T0], boat: ['GBR'], channel: ['HEEL_deg'], value: [2] };
  const ok = createTimescaleTelemetryAdapter({ gatewayOrigin: 'http://127.0.0.1:2', fetchImpl: fetchOf({ body: JSON.stringify({ result }), seen }) });
  assert.deepEqual(await ok.query(request), result);
  assert.equal(seen[0].url, 'http://127.0.0.1:2/v1/telemetry/query');
  assert.equal(seen[0].init.cache, 'no-store');
  assert.deepEqual(JSON.parse(seen[0].init.body), request);
  const cases = [
    [{ status: 502, body: JSON.stringify({ error: { code: 'UPSTREAM', message: 'db down', stage: 'query', upstreamCode: 'E42' } }) }, 'UPSTREAM', 'db down (stage=query upstreamCode=E42)'],
    [{ status: 403, body: JSON.stringify({ error: { code: 'AUTH', message: 'no grant' } }) }, 'AUTH', 'no grant'],
    [{ status: 503, body: 'nope' }, 'UPSTREAM', 'Timescale gateway HTTP 503'],
    [{ fail: new TypeError('x') }, 'UPSTREAM', 'Timescale gateway request failed before a response. Check browser origin and network access.'],
    [{ fail: abortError() }, 'CANCELLED', 'Timescale gateway request was cancelled.'],
  ];
  for (const [answerOf, code, message] of cases) {
    const adapter = createTimescaleTelemetryAdapter({ gatewayOrigin: 'http://127.0.0.1:2', fetchImpl: fetchOf(answerOf) });
    await assert.rejects(adapter.query(request), (e) => e.code === code && e.message === message, message);
  }
  await assert.rejects(createTimescaleTelemetryAdapter({ gatewayOrigin: '' }).query(request), /Timescale transport is unavailable on this platform\./);
  const status = createTimescaleTelemetryAdapter({ gatewayOrigin: 'http://127.0.0.1:2', fetchImpl: fetchOf({ body: '{"ok":true,"configured":false}' }) });
  assert.deepEqual(await status.status(), { ok: true, configured: false });
});

test('Influx CSV answers: comments, repeated headers, tables without a column, bad times and empty values', () => {
  const csv = [
    '#datatype,string,long,dateTime:RFC3339,double,string,string',
    ',result,table,_time,_value,_measurement,boat',
    ',_result,0,2026-04-15T12:00:00.250Z,1.5,HEEL_deg,GBR',
    ',_result,0,not-a-time,2,HEEL_deg,GBR',
    ',_result,0,2026-04-15T12:00:01Z,,HEEL_deg,GBR',
    ',_result,0,2026-04-15T12:00:02Z,3,,GBR',
    '',
    '#group,false',
    ',result,table,_time,_value,_measurement,boat',
    ',_result,1,2026-04-15T14:00:03+02:00,7,PITCH_deg,nzl',
    ',result,table,_time,_value,_measurement',
    ',_result,2,2026-04-15T12:00:04Z,9,PITCH_deg',
  ].join('\r\n');
  const out = parseInfluxTelemetryCsv(csv);
  assert.deepEqual(out.timeMs, [T0 + 250, T0 + 1000, T0 + 3000]);
  assert.deepEqual(out.value, [1.5, null, 7]);
  assert.deepEqual(out.boat, ['GBR', 'GBR', 'NZL']);
  assert.deepEqual(parseInfluxTelemetryCsv(',result,table,_value\n,_result,0,HEEL_deg\n,_result,0,PITCH_deg\n').catalogChannels, ['HEEL_deg', 'PITCH_deg']);
});
