import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  adaptXyPayload, buildXyRequest, createXyCorePayloadRuntime, decodeXyWindowEnvelope, formatCorrelation, nextDecimationBoost, xyCorrelationRows, XY_SUPERSEDED,
} from '../../js/windows/xy/xy-core-payload.js';
import { formatTick, xyPlotLayout } from '../../js/windows/xy/xy-render.js';
import { createXyStateStore, normalizeXyState, XY_STORAGE_KEY } from '../../js/windows/xy/xy-settings.js';
import { memoryStorage } from './support/memory-storage.mjs';

const golden = JSON.parse(readFileSync(new URL('./fixtures/xy-window-golden.json', import.meta.url), 'utf8'));
const bytesOf = (name) => new Uint8Array(Buffer.from(golden.envelopes[name].envelopeBase64, 'base64'));

function envelope(metadata, floats = [], magic = 'TWXYW002') {
  const meta = new TextEncoder().encode(JSON.stringify(metadata));
  const out = new Uint8Array(16 + meta.length + floats.length * 4);
  out.set(new TextEncoder().encode(magic));
  const view = new DataView(out.buffer);
  view.setUint32(8, meta.length, true);
  view.setUint32(12, floats.length * 4, true);
  out.set(meta, 16);
  floats.forEach((v, i) => view.setFloat32(16 + meta.length + i * 4, v, true));
  return out;
}

test('core-written envelopes: dots with their stats, boat heat map colours', () => {
  const dots = adaptXyPayload(decodeXyWindowEnvelope(bytesOf('dots')));
  assert.equal(dots.pointCount, 4);
  assert.equal(dots.series.length, 2);
  assert.deepEqual([...dots.series[0].points], [0, 999.25, 2.5, 999.875]);
  assert.equal(dots.xAxis.key, 'v00');
  assert.deepEqual(dots.availableMetricKeys, ['heel_deg', 'v00', 'v01', 'vmg']);
  assert.equal(dots.series[0].color, '#FF2222');
  const boat = adaptXyPayload(decodeXyWindowEnvelope(bytesOf('boatHeatmap')));
  assert.equal(boat.heatmap.width, 224);
  assert.equal(boat.heatmap.height, 192);
  // Both boats are red: every cell's mean colour is red.
  const cell = boat.heatmap.density.findIndex((d) => d > 0);
  assert.ok(cell >= 0);
  assert.ok(Math.abs(boat.heatmap.red[cell] / boat.heatmap.density[cell] - 255) < 1e-3);
  assert.ok(Math.abs(boat.heatmap.green[cell] / boat.heatmap.density[cell] - 0x22) < 1e-3);
});

test('bad envelopes and directories are refused with their messages', () => {
  const good = bytesOf('dots');
  const wrong = good.slice();
  wrong.set(Buffer.from('TWPOL001'));
  const cases = [
    [good.subarray(0, 15), /^XY Core payload envelope is truncated$/],
    [wrong, /^Unexpected XY Core payload envelope TWPOL001$/],
    [good.subarray(0, good.length - 2), /^XY Core payload envelope lengths are invalid$/],
    [envelope({ contractName: 'TillerwiseXyWindowPayload', contractVersion: 1 }), /^Unsupported XY Core payload contract$/],
  ];
  for (const [bytes, message] of cases) assert.throws(() => decodeXyWindowEnvelope(bytes), { message });
  const base = { contractName: 'TillerwiseXyWindowPayload', contractVersion: 2 };
  const far = envelope({ ...base, packedKind: 'xy-f32', series: [{ pointOffset: 1, pointCount: 1 }] }, [1, 2]);
  assert.throws(() => adaptXyPayload(decodeXyWindowEnvelope(far)), { message: 'XY Core point directory exceeds packed data' });
  const heat = { gridWidth: 224, gridHeight: 192, maxDensity: 1, sampleCount: 1 };
  const short = envelope({ ...base, packedKind: 'boat-density-f32', heatmap: heat, series: [{ densityOffset: 0, densityCount: 43007 }] }, new Array(43008).fill(0));
  assert.throws(() => adaptXyPayload(decodeXyWindowEnvelope(short)), { message: 'XY Core density directory exceeds packed data' });
  const fleet = envelope({ ...base, packedKind: 'fleet-density-f32', heatmap: heat, series: [] }, new Array(100).fill(0));
  assert.throws(() => adaptXyPayload(decodeXyWindowEnvelope(fleet)), { message: 'XY Core density directory exceeds packed data' });
});

test('request fields', () => {
  assert.deepEqual(buildXyRequest({}), { contractName: 'TillerwiseXyWindowRequest', contractVersion: 2, xMetricKey: 'sog', yMetricKey: 'vmg',
    xDisplayScale: 1, yDisplayScale: 1, displayMode: 'dots', renderCadenceHz: 2, maxPoints: 60000, speedUnit: 'kn', bearingReference: 'true' });
  const r = buildXyRequest({ xKey: 'heel', yKey: 'tws', xDisplayScale: 2e9, yDisplayScale: 0.5, displayMode: 'heatmap', maxPoints: 10 });
  assert.equal(r.xDisplayScale, 1);
  assert.equal(r.yDisplayScale, 0.5);
  assert.equal(r.maxPoints, 1000);
});

test('the payload runtime drops superseded answers', async () => {
  const waits = [];
  const runtime = createXyCorePayloadRuntime({ prepareXyWindowPayloadPacked: () => new Promise((resolve) => waits.push(resolve)) });
  const first = runtime.prepare({});
  const second = runtime.prepare({});
  waits.forEach((resolve) => resolve(bytesOf('dots')));
  await assert.rejects(first, { message: XY_SUPERSEDED });
  assert.equal((await second).metadata.series.length, 2);
});

test('correlation rows and summary', () => {
  const prepared = {
    overallStats: { correlation: 0.812, sampleCount: 40 },
    series: [
      { label: 'Beta', fleetRole: 'normal', fleetRoleOrder: 1, color: '#0000FF', stats: { correlation: -0.5, sampleCount: 20 } },
      { label: 'Alpha', fleetRole: 'focus', fleetRoleOrder: 0, color: '#FF2222', stats: { correlation: 0.9, sampleCount: 15 } },
      { label: 'Gamma', fleetRole: 'normal', fleetRoleOrder: 1, color: '#22AA22', stats: { correlation: null, sampleCount: 1 } },
      { label: 'Able', fleetRole: 'normal', fleetRoleOrder: 1, color: '#22AA22', stats: { correlation: 0.1, sampleCount: 5 } },
    ],
  };
  const all = xyCorrelationRows(prepared);
  assert.deepEqual(all.rows.map((r) => r.label), ['All boats', 'Able', 'Beta', 'Alpha']);
  assert.equal(all.summary, 'ρ 0.81 · 3 boats');
  assert.equal(xyCorrelationRows(prepared, { showBoatCorrelation: false }).summary, 'ρ 0.81');
  const none = xyCorrelationRows({ overallStats: null, series: [] });
  assert.deepEqual([none.rows.length, none.summary], [0, '0 rows']);
  assert.equal(formatCorrelation(null), '–');
  assert.equal(formatCorrelation(-0.456), '-0.46');
});

test('state normalisation and restore; metric keys in the picker state', () => {
  assert.deepEqual(normalizeXyState({ dotSizePx: 30, displayMode: 'Heat Map', showCorrelation: false, dotAlpha: 3, trendThicknessPx: 0.1 }), {
    displayMode: 'dots', dotSizePx: 12, dotAlpha: 1, trendThicknessPx: 0.6, showBoatTrendLines: true, showOverallTrendLine: true,
    showBoatCorrelation: true, showOverallCorrelation: false, correlationPanelXRatio: 1, correlationPanelYRatio: 0, correlationPanelCollapsed: false,
  });
  assert.equal(normalizeXyState({ displayMode: ' BOAT_HEATMAP ' }).displayMode, 'boat_heatmap');
  const storage = memoryStorage();
  const { map } = storage;
  const documents = { picker: { v: 1, pickers: { xyXValueKey: 'heel', other: 1 } } };
  const hostRuntime = {
    readFeatureSettings: (id) => documents[id] ?? null,
    updateFeatureSettings: (id, name, version, update) => {
      documents[id] = update(documents[id]);
      return Promise.resolve();
    },
  };
  const store = createXyStateStore({ storage, hostRuntime });
  assert.equal(store.restore().status, 'defaulted');
  assert.deepEqual([store.get().xKey, store.get().yKey], ['heel', 'vmg']);
  assert.deepEqual(store.patch({ dotAlpha: 0.4 }), []);
  assert.deepEqual(store.patch({ yKey: 'tws', dotAlpha: 0.5 }), ['dotAlpha', 'yKey']);
  assert.deepEqual(documents.picker.pickers, { xyXValueKey: 'heel', other: 1, xyYValueKey: 'tws' });
  const stored = JSON.parse(map.get(XY_STORAGE_KEY));
  assert.equal(stored.dotAlpha, 0.5);
  assert.equal('yKey' in stored, false);
  for (const [text, status] of [['{bad', 'rejected'], ['7', 'rejected'], [JSON.stringify({ dotSizePx: 30 }), 'restored']]) {
    map.set(XY_STORAGE_KEY, text);
    assert.equal(createXyStateStore({ storage }).restore().status, status);
  }
  assert.equal(createXyStateStore({}).restore().reason, 'canonical_storage_unavailable');
});

test('plot layout, ticks and the decimation boost', () => {
  assert.deepEqual(xyPlotLayout(400, 300, 10), { left: 34, right: 366, top: 18, bottom: 276 });
  assert.deepEqual(xyPlotLayout(400, 300, 60), { left: 54, right: 346, top: 18, bottom: 276 });
  assert.equal(formatTick(999.4, [999.2, 999.4]), '999.4');
  assert.equal(formatTick(-0.0001, [0, 1]), '0');
  assert.deepEqual([-7.5, 0, 2.5].map((t) => formatTick(t, [-7.5, -5, -2.5, 0, 2.5])), ['-7.5', '0.0', '2.5']);
  assert.equal(nextDecimationBoost(1, { ms: 50 }), 1.12);
  assert.equal(nextDecimationBoost(1, { ms: 10 }), 1);
  assert.equal(nextDecimationBoost(4, { cancelled: true }), 4);
  assert.equal(nextDecimationBoost(2, { ms: 25 }), 1.97);
});
