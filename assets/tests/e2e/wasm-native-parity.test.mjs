// The WebAssembly build, loaded in Chromium, answers exactly as the native build.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { nativeHostAnswers, nativeProbeLines, runNativeProbe, recordWasmHostCalls } from './support/native-probe.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const MODULE_PATH = '/js/wasm/tillerwise/tillerwise_wasm.js';

const toHex = (bytes) => Buffer.from(bytes).toString('hex');

function nativeAnswers(calls) {
  return runNativeProbe(calls.map(([op, bytes]) => `${op} ${toHex(bytes)}\n`).join(''));
}

// xorshift32 with a fixed seed: the same cases on every run.
function makeRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state;
  };
}

const random = makeRandom(0x5eed1234);
const randomBytes = (n) => Uint8Array.from({ length: n }, () => random() & 0xff);
const pick = (list) => list[random() % list.length];

function randomDoubleBits() {
  const bytes = new Uint8Array(8);
  new DataView(bytes.buffer).setUint32(0, random(), true);
  new DataView(bytes.buffer).setUint32(4, random(), true);
  return bytes;
}

function doubleBits(value) {
  const bytes = new Uint8Array(8);
  new DataView(bytes.buffer).setFloat64(0, value, true);
  return bytes;
}

function randomDecimalText() {
  const digits = Array.from({ length: 1 + (random() % 24) }, () => String(random() % 10)).join('');
  const point = random() % (digits.length + 1);
  const sign = pick(['', '-', '+']);
  const exponent = random() % 3 === 0 ? `e${pick(['', '-', '+'])}${random() % 330}` : '';
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}${exponent}`.replace(/^([+-]?)\.$/, '$10');
}

const SAMPLE_CHARS = [
  ' ', '\t', '\n', '\u00a0', '\u1680', '\u2003', '\u2028', '\u3000', '\ufeff', '\u200b', '\u0085',
  'A', 'z', 'Ä', 'ß', 'İ', 'Σ', 'ς', 'Ω', 'Ж', 'Ꭰ', 'Ⓐ', 'Ｚ', '\u{10400}', '\u{1E900}', '\u10A0', 'ǅ',
  '1', '.', '-', '😀',
];
const randomText = () => Array.from({ length: random() % 12 }, () => pick(SAMPLE_CHARS)).join('');

const encoder = new TextEncoder();
const calls = [];
for (let i = 0; i < 64; i += 1) calls.push(['crc32c', randomBytes(random() % 300)]);
calls.push(['crc32c', encoder.encode('123456789')]);
for (const value of [0, -0, 1, 100, 0.1, 1e16, 1.5e-6, 5e-324, Number.MAX_VALUE, NaN, Infinity, -Infinity]) {
  calls.push(['format_double', doubleBits(value)]);
}
for (let i = 0; i < 500; i += 1) calls.push(['format_double', randomDoubleBits()]);
for (let i = 0; i < 500; i += 1) calls.push(['parse_double', encoder.encode(randomDecimalText())]);
for (const text of ['', '1e', '.', '2.4703282292062328e-324', '9007199254740993', '1e400']) {
  calls.push(['parse_double', encoder.encode(text)]);
}
for (let i = 0; i < 200; i += 1) {
  calls.push([pick(['to_lower_unicode', 'trim_unicode_whitespace']), encoder.encode(randomText())]);
}

const JSON_SAMPLES = [
  '{"b":1,"a":[true,false,null],"a":2}', '{"x":1e16,"y":-0,"z":0.1,"w":18446744073709551615,"v":-9223372036854775808}',
  '[1.5e-6,123e20,100,0.00001,1e400]', '"\\u00e9\\ud83d\\ude00\\u0001\\/"', '{"a":1,}', '[1,2', '{"k" 1}', '  ', '007',
  '"\\ud800"', `${'['.repeat(127)}${']'.repeat(127)}`, `${'['.repeat(128)}${']'.repeat(128)}`,
];
for (const sample of JSON_SAMPLES) calls.push(['json_canonical', encoder.encode(sample)]);
calls.push(['json_canonical', Uint8Array.from([0x22, 0xff, 0x22])]);
for (let i = 0; i < 100; i += 1) {
  const parts = Array.from({ length: 1 + (random() % 6) }, () => pick([
    `"k${random() % 9}":${randomDecimalText().replace(/^[+]/, '')}`, `"s${random() % 9}":${JSON.stringify(randomText())}`,
    `"n":null`, `"t":[${random() % 1000},{"z":${random()}}]`,
  ]));
  calls.push(['json_canonical', encoder.encode(`{${parts.join(',')}}`)]);
}

const env = useBrowserAndServer();

test('the module answers every call exactly as the native build', async () => {
  const expected = nativeAnswers(calls);
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const actual = await page.evaluate(async ({ modulePath, wire }) => {
    const core = await import(modulePath);
    await core.default();
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const fromHex = (text) => Uint8Array.from(text.match(/../g) ?? [], (h) => parseInt(h, 16));
    const utf8 = new TextEncoder();
    const text = (h) => new TextDecoder('utf-8', { ignoreBOM: true }).decode(fromHex(h));
    return wire.map(([op, input]) => {
      switch (op) {
        case 'crc32c': {
          const out = new Uint8Array(4);
          new DataView(out.buffer).setUint32(0, core.crc32c(fromHex(input)), true);
          return hex(out);
        }
        case 'format_double':
          return hex(utf8.encode(core.formatDouble(new DataView(fromHex(input).buffer).getFloat64(0, true))));
        case 'parse_double': {
          const value = core.parseDouble(text(input));
          const out = new Uint8Array(9);
          out[0] = value === null ? 0 : 1;
          new DataView(out.buffer).setFloat64(1, value ?? 0, true);
          return hex(out);
        }
        case 'to_lower_unicode':
          return hex(utf8.encode(core.toLowerUnicode(text(input))));
        case 'trim_unicode_whitespace':
          return hex(utf8.encode(core.trimUnicodeWhitespace(text(input))));
        case 'json_canonical':
          return hex(utf8.encode(core.jsonCanonical(fromHex(input))));
        default:
          return '?';
      }
    });
  }, { modulePath: MODULE_PATH, wire: calls.map(([op, bytes]) => [op, toHex(bytes)]) });
  assert.deepEqual(errors, []);
  assert.equal(actual.length, expected.length);
  for (let i = 0; i < calls.length; i += 1) {
    assert.equal(actual[i], expected[i], `${calls[i][0]} of ${toHex(calls[i][1])}`);
  }
  // A known answer, so that two equally wrong builds cannot pass.
  assert.equal(expected[64], toHex([0x83, 0x92, 0x06, 0xe3]));
  await page.close();
});

test('the module is served as application/wasm and calls before init() fail clearly', async () => {
  const { page } = await openPage(env.browser, env.server.origin);
  const result = await page.evaluate(async (modulePath) => {
    const response = await fetch(modulePath.replace('tillerwise_wasm.js', 'tillerwise_wasm.wasm'));
    const core = await import(`${modulePath}?fresh`);
    let message = '';
    try {
      core.crc32c(new Uint8Array([1]));
    } catch (error) {
      message = error.message;
    }
    return { type: response.headers.get('content-type'), message };
  }, MODULE_PATH);
  assert.equal(result.type, 'application/wasm');
  assert.match(result.message, /not initialised/);
  await page.close();
});

// Session calls through CoreSessionWasmHost in the page, each answer checked against the native
// host's; the page stays open for the caller.
async function wasmHostCallsAsNative(request) {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await recordWasmHostCalls(page, { modulePath: MODULE_PATH, ...request });
  assert.deepEqual(errors, []);
  const expected = nativeHostAnswers('session', recorded);
  recorded.forEach((c, i) => assert.deepEqual([c.status, c.answer], expected[i], `call ${i}: ${c.method}`));
  return { page, recorded };
}

// The graph window envelope and the graph inspection of a two-log session (plus an attached
// SW2 v4 log) are the same bytes natively and through CoreSessionWasmHost.
test('graph window payloads and graph inspection answer as the native host', async () => {
  const snapshot = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();
  const hexOf = (text) => Buffer.from(text, 'utf8').toString('hex');
  const [fileHex] = nativeProbeLines([`sw2v4_fixture ${hexOf('Attached log')}`]);
  const graph = (extra) => JSON.stringify({
    contractName: 'TillerwiseGraphWindowRequest', contractVersion: 1,
    metricKeys: ['v00', 'V01', 'vmg', 'heel_deg', 'sog', 'cog', 'missing'], ...extra,
  });
  const requests = [
    ['prepareGraphWindowPayloadPacked', graph({})],
    ['prepareGraphWindowPayloadPacked', graph({ smoothing: { windowSeconds: 0.25 }, speedUnit: 'm/s', maxPoints: 1000 })],
    ['prepareGraphWindowPayloadPacked', graph({ fleetRoleScope: {
      contractName: 'TillerwiseFleetRoleScope', contractVersion: 1, revision: 4,
      assignments: [{ logId: 'log-a', role: 'hidden' }], watchOrder: [], focusOrder: [] } })],
    ['prepareGraphWindowPayloadPacked', graph({ contractVersion: 2, maxPoints: 5, sessionRevision: 77 })],
    ['prepareGraphWindowPayloadPacked', '{"contractName":"TillerwiseGraphWindowRequest"'],
    ['inspectGraphTimesJson', JSON.stringify({
      contractName: 'TillerwiseGraphInspectionRequest', contractVersion: 1, requestId: 5,
      timestampsMs: [1700000000000, 1700000000150, 1700000000250, 1700000099999], metricKeys: ['v00', 'vmg', 'sog'],
      smoothing: { windowSeconds: 0 }, speedUnit: 'kn', bearingReference: 'true' })],
    ['inspectGraphTimesJson', JSON.stringify({
      contractName: 'TillerwiseGraphInspectionRequest', contractVersion: 1, requestId: 6,
      timestampsMs: [1700000000250], metricKeys: ['v01'], smoothing: { windowSeconds: 1 }, speedUnit: 'kmh',
      bearingReference: 'magnetic', videoLogIds: ['log-b'] })],
    ['inspectGraphTimesJson', JSON.stringify({
      contractName: 'TillerwiseGraphInspectionRequest', contractVersion: 1, requestId: 7,
      timestampsMs: [], metricKeys: [], smoothing: {}, speedUnit: 'mph', bearingReference: 'True' })],
  ];
  const { page, recorded } = await wasmHostCallsAsNative({ snapshotText: snapshot, file: fileHex, wire: requests });

  // Known answers: the envelope header and its metadata.
  const envelope = Buffer.from(recorded[2].answer, 'hex');
  assert.equal(envelope.subarray(0, 8).toString('latin1'), 'TWGRW001');
  const metadataLength = envelope.readUInt32LE(8);
  const payloadLength = envelope.readUInt32LE(12);
  const metadata = JSON.parse(envelope.subarray(16, 16 + metadataLength).toString('utf8'));
  assert.equal(metadata.contractName, 'TillerwiseGraphWindowPayload');
  assert.equal(metadata.state.kind, 'ready');
  assert.equal(metadata.logs.length, 3);
  assert.equal(metadata.panes.length, 7);
  assert.equal(metadata.panes[6].unavailableReason, 'metric_unavailable');
  assert.equal(payloadLength, metadata.packedByteLength);
  assert.equal(envelope.length, 16 + metadataLength + payloadLength);
  assert.ok(metadata.outputPointCount > 0);
  assert.equal(recorded[5].code, 'core_rejected');
  assert.equal(recorded[6].code, 'invalid_json');
  const inspection = JSON.parse(Buffer.from(recorded[7].answer, 'hex').toString('utf8'));
  assert.equal(inspection.contractName, 'TillerwiseGraphInspectionResult');
  assert.equal(inspection.timestamps.length, 4);
  assert.equal(recorded[9].code, 'core_rejected');
  await page.close();
});

// The polar window envelopes over a real NMEA log attached to the two-log session (dots, both
// heatmaps, the units, target dots, a refusal) and the polar filter reducer: the same bytes
// natively and through CoreSessionWasmHost.
test('polar window payloads and the polar filter reducer answer as the native host', async () => {
  const snapshot = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();
  const logDir = resolve(process.env.TW_REAL_LOGS ?? resolve(ASSETS_ROOT, '../test-data/real-logs'), 'sailing-nmea');
  const nmea = readFileSync(resolve(logDir, 'irene-2008-06-18-race.nmea'));
  const [fileHex] = nativeProbeLines([`nmea_sw2v4 ${nmea.toString('hex')}`]);
  assert.ok(!fileHex.startsWith('!'), fileHex);
  const polar = (extra) => JSON.stringify({ contractName: 'TillerwisePolarWindowRequest', contractVersion: 2, windAngleDeg: 215, ...extra });
  const state = (filters) => JSON.stringify({ contractName: 'TillerwisePolarFilterState', contractVersion: 2, filters });
  const action = (actionId, extra) => JSON.stringify({ contractName: 'TillerwisePolarFilterAction', contractVersion: 2, actionId, ...extra });
  const requests = [
    ['preparePolarWindowPayloadPacked', polar({ angleSource: 'metric:awa', lowSpeedCutoffPercent: 0 })],
    ['preparePolarWindowPayloadPacked', polar({ displayMode: ' HeatMap ', speedUnit: 'kmh', renderCadenceHz: 0 })],
    ['preparePolarWindowPayloadPacked', polar({ displayMode: 'boat_heatmap', angleSource: 'metric:awa', renderCadenceHz: 0.2 })],
    ['preparePolarWindowPayloadPacked', polar({ targetDotsEnabled: true, maxPoints: 1000, speedUnit: 'm/s' })],
    ['preparePolarWindowPayloadPacked', polar({ contractVersion: 1, maxPoints: 5, displayMode: 'lines' })],
    ['preparePolarWindowPayloadPacked', '{"contractName":"TillerwisePolarWindowRequest","contractVersion":2}'],
    ['reducePolarFilterStateJson', state([]), action('vmg-above', { sogKn: 13.7, atwDeg: 41.3 })],
    ['reducePolarFilterStateJson', state([{ type: 'SOG', thresholdKn: 0.1 }, { type: 'circle', centerAbsAtwDeg: -120.5, centerSogKn: 9, radiusKn: 99 }]),
      action('inspect', { sogKn: 17.3, atwDeg: 133.7, speedUnit: 'kmh' })],
    ['reducePolarFilterStateJson', state([{ type: 'atw', thresholdAbsDeg: -40 }]), action('VMG_ABOVE')],
    ['reducePolarFilterStateJson', '{"contractName":"TillerwisePolarFilterState"}', '{'],
  ];
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await recordWasmHostCalls(page, { modulePath: MODULE_PATH, snapshotText: snapshot, file: fileHex, wire: requests });
  assert.deepEqual(errors, []);
  const expected = nativeHostAnswers('session', recorded);
  recorded.forEach((c, i) => assert.deepEqual([c.status, c.answer], expected[i], `call ${i}: ${c.method}`));

  // Known answers: the envelope headers and their metadata.
  const envelope = (i) => {
    const bytes = Buffer.from(recorded[i].answer, 'hex');
    assert.equal(bytes.subarray(0, 8).toString('latin1'), 'TWPOL001');
    const metadataLength = bytes.readUInt32LE(8);
    const payloadLength = bytes.readUInt32LE(12);
    assert.equal(bytes.length, 16 + metadataLength + payloadLength);
    const metadata = JSON.parse(bytes.subarray(16, 16 + metadataLength).toString('utf8'));
    assert.equal(metadata.packedByteLength, payloadLength);
    return metadata;
  };
  const dots = envelope(2);
  assert.equal(dots.contractName, 'TillerwisePolarWindowPayload');
  assert.equal(dots.angleSource, 'metric:awa');
  assert.equal(dots.series.length, 1);
  assert.equal(dots.series[0].logId, 'attached');
  assert.ok(dots.series[0].pointCount > 500);
  assert.equal(dots.heatmap, null);
  const heat = envelope(3);
  assert.equal(heat.packedKind, 'fleet-density-f32');
  assert.equal(heat.speedUnits, 'km/h');
  assert.ok(heat.heatmap.sampleCount > 500 && heat.heatmap.maxDensity > 0);
  assert.equal(envelope(4).packedKind, 'boat-density-f32');
  const targets = envelope(5);
  assert.equal(targets.series[0].targetStatus, 'not_sailgp');
  assert.equal(targets.targetDotsEffective, false);
  assert.equal(targets.targetCatalogFileNames.length, 40);
  assert.equal(recorded[6].code, 'core_rejected');
  assert.equal(recorded[7].code, 'invalid_json');
  const reduced = (i) => JSON.parse(Buffer.from(recorded[i].answer, 'hex').toString('utf8'));
  assert.match(reduced(8).stateKey, /^vmg:strict_above:10\.29/);
  assert.ok(Math.abs(reduced(9).inspection.speedKn - 17.3 / 1.852) < 1e-12);
  assert.equal(reduced(10).diagnostics[0].code, 'polar_filter_action');
  assert.equal(recorded[11].code, 'invalid_json');
  await page.close();
});

// The metric aggregate batch, the table window payload and the table export document of the
// two-log session are the same bytes natively and through CoreSessionWasmHost.
test('metric aggregates, the table window and its export answer as the native host', async () => {
  const snapshot = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();
  const table = { contractName: 'TillerwiseTableWindowRequest', contractVersion: 2, metricKeys: ['v00', 'sog', '!Time', '!Dist', 'vmg'],
    aggregateMode: 'avg', portStarboardSplit: true, sortMetricKey: 'v00', sortDescending: true };
  const requests = [
    ['aggregateMetricsJson', JSON.stringify({ contractName: 'TillerwiseMetricAggregateBatchRequest', contractVersion: 1, queries: [
      { queryId: 'a', logHandle: 1, requestedKey: 'v00', spans: [{ startRow: 0, endRowExclusive: 3 }], mode: 'median', useAbsolute: false },
      { queryId: 'b', logHandle: 2, requestedKey: 'missing', spans: [], mode: 'avg', useAbsolute: true }] })],
    ['aggregateMetricsJson', JSON.stringify({ contractName: 'TillerwiseMetricAggregateBatchRequest', contractVersion: 1, queries: [
      { queryId: ' ', logHandle: 99, requestedKey: '', spans: [], mode: 'mode', modeBucketSize: -1, useAbsolute: false }] })],
    ['buildTableWindowPayloadJson', JSON.stringify(table)],
    ['buildTableWindowPayloadJson', JSON.stringify({ ...table, aggregateMode: 'stdev', speedUnit: 'kmh', portStarboardSplit: false })],
    ['buildTableWindowPayloadJson', JSON.stringify({ ...table, contractVersion: 1, metricKeys: [] })],
    ['buildTableExportDocumentJson', JSON.stringify({ contractName: 'TillerwiseTableExportDocumentRequest', contractVersion: 1,
      tableRequest: table, headerLines: ['<Race & "1">'], showFleetRank: true, colorBestWorst: true,
      exportRows: [{ kind: 'metric', key: 'v00', label: '' }, { kind: 'divider', key: 'd', label: 'Legs' }, { kind: 'metric', key: '!Dist', label: 'Sailed' }] })],
    ['buildTableExportDocumentJson', '{"contractName":"TillerwiseTableExportDocumentRequest","contractVersion":1}'],
  ];
  const { page, recorded } = await wasmHostCallsAsNative({ snapshotText: snapshot, wire: requests });
  const text = (i) => JSON.parse(Buffer.from(recorded[i].answer, 'hex').toString('utf8'));
  assert.equal(recorded[2].code, 'core_rejected');
  assert.equal(text(3).contractName, 'TillerwiseTableWindowPayload');
  assert.equal(recorded[5].code, 'core_rejected');
  assert.match(text(6).html, /<div>&lt;Race &amp; &quot;1&quot;&gt;<\/div>/);
  assert.equal(recorded[7].code, 'invalid_json');
  await page.close();
});

// The two-log session with a third log sailed upwind on both tacks with true headings:
// 1 Hz, port tack at 45 degrees, ten slow seconds, starboard tack at 315.
function withUpwindLog(snapshotText) {
  const snapshot = JSON.parse(snapshotText);
  const template = snapshot.logs[0];
  const rows = 400;
  const column = (Type, f) => Buffer.from(Type.from({ length: rows }, (_, r) => f(r)).buffer).toString('hex');
  const port = (r) => r < 200;
  const cog = (r) => (port(r) ? 45 : 315) + 1.5 * Math.sin(r / 7);
  const values = {
    'core:ts:values': ['f64', column(Float64Array, (r) => 1.7e12 + 1000 * r)],
    'core:lat:values': ['f64', column(Float64Array, (r) => 52 + 1e-5 * r)],
    'core:lon:values': ['f64', column(Float64Array, () => 4)],
    'core:x:values': ['f32', column(Float32Array, (r) => r)],
    'core:y:values': ['f32', column(Float32Array, () => 0)],
    'core:seq:values': ['i32', column(Int32Array, (r) => r)],
    'value:cog:values': ['f32', column(Float32Array, cog)],
    'value:hdg_true:values': ['f32', column(Float32Array, (r) => cog(r) + (port(r) ? 4 : 10))],
    'value:sog:values': ['f32', column(Float32Array, (r) => (r >= 200 && r < 210 ? 2 : 6 + 0.2 * Math.sin(r / 11)))],
  };
  const widths = { f64: 8, f32: 4, i32: 4 };
  const buffers = Object.keys(values).sort().map((id) => ({
    contractName: 'TillerwisePackedBuffer', contractVersion: 1, id, scalarType: values[id][0], byteOrder: 'little',
    length: rows, byteLength: rows * widths[values[id][0]], ownership: 'owned_copy', encoding: 'hex', dataHex: values[id][1],
  }));
  const source = (kind, key) => ({ ...template.metricSources[0], key, sourceKind: kind, rowCount: rows, sampleCount: rows,
    buffers: { values: `${kind}:${key}:values`, indexes: null, timestamps: null } });
  snapshot.logs.push({ ...template, logId: 'log-c', length: rows,
    metadata: { ...template.metadata, logId: 'log-c', logName: 'Log log-c', teamName: 'Upwind', boatNumber: 7 },
    valueKeys: ['cog', 'hdg_true', 'sog'],
    metricSources: [...['ts', 'lat', 'lon', 'x', 'y', 'seq'].map((k) => source('core', k)),
      ...['cog', 'hdg_true', 'sog'].map((k) => source('value', k))],
    multiscale: [], derivedGroups: [], auxiliaryState: { maneuverData: { key: 'm1' }, annotations: [] }, buffers });
  return JSON.stringify(snapshot);
}

// The values, boxplot, compass and segments windows: the same bytes natively and through
// CoreSessionWasmHost, refusals included.
test('the values, boxplot, compass and segments windows answer as the native host', async () => {
  const snapshot = withUpwindLog(readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim());
  const compass = (members) => JSON.stringify({ contractName: 'TillerwiseCompassWindowRequest', contractVersion: 1,
    logId: 'log-c', windAngleDeg: 0, windSource: 'configured', ...members });
  const segments = (members) => JSON.stringify({ contractName: 'TillerwiseSegmentsWindowRequest', contractVersion: 1,
    metricKey: 'sog', mode: 'max', durationSeconds: [0, 1.5, 60], sort: { kind: 'duration', durationMs: 60000, direction: 'desc' },
    ...members });
  const requests = [
    ['buildValuesWindowPayloadJson', JSON.stringify({ contractName: 'TillerwiseValuesWindowRequest', contractVersion: 3, speedUnit: 'm/s' })],
    ['buildValuesWindowPayloadJson', '["TillerwiseValuesWindowRequest",2,"mph"]'],
    ['buildBoxplotWindowPayloadJson', JSON.stringify({ contractName: 'TillerwiseBoxplotWindowRequest', contractVersion: 1,
      metricKeys: ['sog', 'V00', 'heel_deg', 'hdg_true', 'vmg'], boxLowPct: 80, boxHighPct: 20, sort: { metricKey: 'sog', direction: 'asc' } })],
    ['buildBoxplotWindowPayloadJson', '{"contractName":"TillerwiseBoxplotWindowRequest","contractVersion":1,"metricKeys":[],"sort":{"statistic":"mean"}}'],
    ['prepareCompassWindowJson', compass({})],
    ['prepareCompassWindowJson', compass({ windAngleDeg: null, sailingMode: 'upwind', maxPoints: 7, headingKey: 'HDG true' })],
    ['prepareCompassWindowJson', compass({ logId: 'log-a' })],
    ['prepareCompassWindowJson', compass({ maxPoints: 0 })],
    ['prepareCompassWindowJson', '["TillerwiseCompassWindowRequest",1]'],
    ['buildSegmentsWindowPayloadJson', segments({})],
    ['buildSegmentsWindowPayloadJson', segments({ metricKey: 'v01', mode: 'min', durationSeconds: [0, 0.2], sort: { kind: 'boat', direction: 'desc' },
      selectionLogs: [{ logId: 'log-b', spans: [{ startRow: 1, endRowExclusive: 5 }] }] })],
    ['buildSegmentsWindowPayloadJson', segments({ durationSeconds: [30, 30.0004], sort: { kind: 'duration', direction: 'up' } })],
  ];
  const { page, recorded } = await wasmHostCallsAsNative({ snapshotText: snapshot, wire: requests });

  // Known answers (call 0 is the load).
  const text = (i) => JSON.parse(Buffer.from(recorded[i].answer, 'hex').toString('utf8'));
  assert.equal(recorded[0].status, 0);
  assert.equal(text(1).contractName, 'TillerwiseValuesWindowPayload');
  assert.deepEqual(text(1).logOptions.map((o) => o.logId), ['log-a', 'log-b', 'log-c']);
  assert.equal(recorded[2].code, 'core_rejected');
  const boxplot = text(3);
  assert.equal(boxplot.contractName, 'TillerwiseBoxplotWindowPayload');
  assert.deepEqual([boxplot.boxLowPct, boxplot.boxHighPct], [20, 80]);
  assert.equal(boxplot.rows.length, 3);
  assert.equal(recorded[4].code, 'core_rejected');
  const checked = text(5);
  assert.equal(checked.contractName, 'TillerwiseCompassWindowPayload');
  assert.equal(checked.headingKey, 'hdg_true');
  assert.equal(checked.runCount, 2);
  assert.deepEqual(checked.runs.map((r) => r.tack), ['port', 'starboard']);
  assert.equal(text(6).runCount, 0);
  assert.equal(text(7).headingKey, null);
  assert.equal(text(7).assessment, 'insufficient_evidence');
  assert.equal(recorded[8].code, 'core_rejected');
  assert.match(Buffer.from(recorded[8].answer, 'hex').toString('utf8'), /compass_request_rejected/);
  assert.equal(recorded[9].code, 'invalid_json');
  const best = text(10);
  assert.equal(best.contractName, 'TillerwiseSegmentsWindowPayload');
  assert.equal(best.rows[0].logId, 'log-c');
  assert.equal(best.rows[0].cells[2].segment.endTs - best.rows[0].cells[2].segment.startTs, 60000);
  assert.equal(text(11).rows.length, 3);
  assert.equal(recorded[12].code, 'core_rejected');
  await page.close();
});

// The wind recompute and the automatically derived values of the resident session, and the wind
// base kernel's direct export: the same answers (bytes) from both builds.
const SNAPSHOT_FILE = new URL('./fixtures/session-snapshot.json', import.meta.url);

function windBaseCase(rows, requestEdit = (r) => r) {
  const columns = [];
  const parts = [];
  let offset = 0;
  const add = (key, values, type = 'float64') => {
    const typed = type === 'float32' ? Float32Array.from(values) : type === 'int32' ? Int32Array.from(values)
      : Float64Array.from(values);
    const bytes = new Uint8Array(typed.buffer);
    parts.push(bytes);
    const ref = { key, type, bytes: { offset, byteLength: bytes.length }, length: values.length };
    offset += bytes.length;
    columns.push(ref);
    return ref;
  };
  const range = (f) => Array.from({ length: rows }, (_, i) => f(i));
  const request = requestEdit({
    rowCount: rows, windDeg: 215.5, upRefY: null, isSailGpIdentity: false,
    updistabsChangesMinPeak: 0.5, updistabsChangesMinTimeMs: null, updistabsChangesFrequency: null,
    coreColumns: { ts: add('ts', range((i) => 1.7e12 + 1000 * i)), x: add('x', range((i) => 30 * Math.sin(i / 9)), 'float32'),
      y: add('y', range((i) => 2 * i + 5 * Math.cos(i / 4))) },
    optionalColumns: { sog: add('sog', range((i) => (i % 17 === 3 ? NaN : 5 + Math.sin(i)))), cog: add('cog', range((i) => (i * 37) % 360)),
      sailGpSide: null, heel: add('heel', range((i) => (i % 5) - 2), 'int32'), heelDeg: null },
    windwardColumns: [{ key: 'atw', type: 'float32', bytes: { offset: 0, byteLength: 0 }, length: rows }, add('rudder', range((i) => i / 10))],
    legwiseColumns: [{ key: 'vmg', type: 'float32', bytes: { offset: 0, byteLength: 0 }, length: rows }],
    portstarboardPairs: [{ portKey: 'rake_p', stbdKey: 'rake_s', wwKey: 'rake_ww', lwKey: 'rake_lw',
      port: add('rake_p', range((i) => i)), stbd: null }],
  });
  const payload = new Uint8Array(offset);
  let at = 0;
  for (const part of parts) { payload.set(part, at); at += part.length; }
  const json = encoder.encode(JSON.stringify(request));
  const wire = new Uint8Array(4 + json.length + payload.length);
  new DataView(wire.buffer).setUint32(0, json.length, true);
  wire.set(json, 4);
  wire.set(payload, 4 + json.length);
  return { json: JSON.stringify(request), payload, wire };
}

// One recorded answer with its measured durations set to 0 (they differ from run to run); a direct
// answer is split into its header, its three texts and its packed bytes.
function withoutTimings(entry, direct) {
  const bytes = Buffer.from(entry, 'hex');
  const zero = (text) => text.replace(/(\\?"[A-Za-z]*Ms\\?"):-?[0-9.eE+-]+/g, '$1:0');
  if (!direct || bytes[0] !== 0) return [bytes[0], zero(bytes.subarray(1).toString('utf8'))];
  const header = Array.from({ length: 5 }, (_, i) => bytes.readUInt32LE(1 + 4 * i));
  let at = 21;
  const texts = header.slice(1, 4).map((length) => zero(bytes.subarray(at, (at += length)).toString('utf8')));
  return [header[0], texts, bytes.subarray(at).toString('hex'), bytes.length - at === header[4]];
}

test('the wind recompute, the automatically derived values and the direct wind base export answer as natively', async () => {
  const { readFileSync } = await import('node:fs');
  const snapshot = readFileSync(SNAPSHOT_FILE, 'utf8').trim();
  const recompute = JSON.stringify({ contractName: 'TillerwiseWindRecomputeRequest', contractVersion: 1, logHandles: [1, 2],
    windDeg: -30, pointModeWindwardKeys: ['atw', 'v01'], pointModeLegwiseKeys: ['vmg'], sailGpPortStarboardSource: 'atw' });
  const sessionCalls = [
    ['loadSnapshotJson', snapshot],
    ['recomputeWindJson', recompute],
    ['recomputeWindJson', '{"contractName":"TillerwiseWindRecomputeRequest","contractVersion":2,"logHandles":[1,1,9],"windDeg":1}'],
    ['computeAutoDerivedJson', '{"contractName":"TillerwiseAutoDerivedRequest","contractVersion":1,"reason":" page run "}'],
    ['computeAutoDerivedJson', '{"contractName":"TillerwiseAutoDerivedRequest","contractVersion":1,"modes":["fast"]}'],
  ];
  const cases = [windBaseCase(180), windBaseCase(3, (r) => ({ ...r, rowCount: 0 })),
    windBaseCase(40, (r) => ({ ...r, coreColumns: { ...r.coreColumns, ts: { ...r.coreColumns.ts, type: 'uint8' } } }))];
  const input = sessionCalls.map(([method, text]) => `session ${method} ${toHex(encoder.encode(text))} -\n`).join('')
    + cases.map((c) => `wind_base_direct ${toHex(c.wire)}\n`).join('');
  const expected = runNativeProbe(input);
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const actual = await page.evaluate(async ({ modulePath, sessionCalls: calls, cases: direct }) => {
    const core = await import(modulePath);
    await core.default();
    const utf8 = new TextEncoder();
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const fromHex = (text) => Uint8Array.from(text.match(/../g) ?? [], (h) => parseInt(h, 16));
    const host = new core.CoreSessionWasmHost();
    const out = calls.map(([method, text]) => {
      try {
        return `00${hex(utf8.encode(host[method](text)))}`;
      } catch (error) {
        return `01${hex(utf8.encode(error.message))}`;
      }
    });
    for (const { json, payload } of direct) {
      try {
        const response = core.compute_wind_base_columns_packed_direct(json, fromHex(payload));
        const texts = [response.columnsJson, response.debugJson, response.profileJson].map((t) => utf8.encode(t));
        const packed = response.packedBytes.slice();
        response.free();
        const header = new Uint8Array(20);
        const view = new DataView(header.buffer);
        [response.rowCount, ...texts.map((t) => t.length), packed.length].forEach((v, i) => view.setUint32(4 * i, v, true));
        out.push(`00${hex(header)}${texts.map(hex).join('')}${hex(packed)}`);
      } catch (error) {
        out.push(`01${hex(utf8.encode(error.message))}`);
      }
    }
    return out;
  }, { modulePath: MODULE_PATH, sessionCalls, cases: cases.map((c) => ({ json: c.json, payload: toHex(c.payload) })) });
  assert.deepEqual(errors, []);
  assert.equal(actual.length, expected.length);
  for (let i = 0; i < actual.length; i += 1) {
    assert.deepEqual(withoutTimings(actual[i], i >= sessionCalls.length), withoutTimings(expected[i], i >= sessionCalls.length), `call ${i}`);
  }
  // The answers are what they should be, not just equal.
  const text = (h) => Buffer.from(h.slice(2), 'hex').toString('utf8');
  assert.match(text(expected[1]), /"transactionId":"wind:330.000000"/);
  assert.equal(expected[2].slice(0, 2), '01');
  assert.match(text(expected[2]), /wind_recompute_duplicate_handle/);
  assert.match(text(expected[3]), /"contractName":"TillerwiseAutoDerivedResult"/);
  assert.match(text(expected[4]), /unknown variant/);
  assert.equal(expected[5].slice(0, 2), '00');
  assert.equal(text(expected[6]), 'Wind row count must be greater than zero.');
  assert.equal(text(expected[7]), "Wind column ts has unsupported type 'uint8'.");
  await page.close();
});
