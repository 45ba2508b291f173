// The start window's page side: header-click sort cycling, the camera's freeze, zoom and pan,
// the request, the envelope and packed-range checks, the adaptation, dropped stale replies and
// the scene fit in the wind frame.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { nextStartSort, normalizeStartSettings, createStartViewState, createStartSettingsStore } from '../../js/windows/start/start-settings.js';
import {
  buildStartRequest, createStartCorePayloadRuntime, decodeStartWindowEnvelope, readPackedRange,
  START_SUPERSEDED, START_STALE_FLEET_ROLES, START_DISPOSED,
} from '../../js/windows/start/start-core-payload.js';
import { fitStartScene, placedHullAngle, startSceneTransform, windFrame, formatGunValue } from '../../js/windows/start/start-render.js';
import { startHeaderText, startCellText, startColumns } from '../../js/windows/start/start-window.js';
import { createStartExportPlotPainter } from '../../js/windows/start/start-export-plot.js';
import { renderStartDocumentPlotCanvas } from '../../js/shared/export/document-html.js';

function envelope(metadata, points = [], { magic = 'TWSTA001' } = {}) {
  const json = Buffer.from(JSON.stringify({ contractName: 'TillerwiseStartWindowPayload', contractVersion: 1, ...metadata }), 'utf8');
  const packed = Buffer.alloc(points.length * 8);
  points.forEach(([x, y], i) => { packed.writeFloatLE(x, i * 8); packed.writeFloatLE(y, i * 8 + 4); });
  const head = Buffer.alloc(16);
  head.write(magic, 0, 'latin1');
  head.writeUInt32LE(json.length, 8);
  head.writeUInt32LE(packed.length, 12);
  return new Uint8Array(Buffer.concat([head, json, packed]));
}

test('header clicks: the same key turns the direction, a new key starts with its own first direction', () => {
  const cases = [
    [{ sortKey: 'dtlAt30sTimeSec', sortDirection: 'asc' }, 'sogAtGun', 'desc'],
    [{ sortKey: 'sogAtGun', sortDirection: 'desc' }, 'sogAtGun', 'asc'],
    [{ sortKey: 'sogAtGun', sortDirection: 'asc' }, 'sogAtGun', 'desc'],
    [{ sortKey: 'sogAtGun', sortDirection: 'desc' }, 'team', 'asc'],
    [{ sortKey: 'team', sortDirection: 'asc' }, 'distanceBasisLabel', 'asc'],
    [{ sortKey: 'team', sortDirection: 'asc' }, 'lineTimeSec', 'desc'],
  ];
  for (const [current, key, direction] of cases) assert.deepEqual(nextStartSort(current, key), { sortKey: key, sortDirection: direction }, `${current.sortKey} -> ${key}`);
});

test('settings are clamped and kept; an unreadable store leaves the defaults', () => {
  assert.deepEqual(normalizeStartSettings({ fontSizePx: 40, sortKey: 'nonsense', sortDirection: 'DESC', showValues: 'yes', valueMetricKey: ' TWS ' }),
    { ...normalizeStartSettings(null), fontSizePx: 24, valueMetricKey: 'tws' });
  const memory = new Map([['tiw:startWindowSettings:v1', '{broken']]);
  const storage = { getItem: (k) => memory.get(k) ?? null, setItem: (k, v) => memory.set(k, v) };
  const store = createStartSettingsStore(storage);
  assert.equal(store.get().sortKey, 'dtlAt30sTimeSec');
  store.update({ sortKey: 'sogAtGun', sortDirection: 'desc', fontSizePx: 9 });
  assert.deepEqual(createStartSettingsStore(storage).get(), { ...normalizeStartSettings(null), sortKey: 'sogAtGun', sortDirection: 'desc', fontSizePx: 11 });
});

test('the camera freezes the fitted view on the first wheel, zooms at the pointer and clamps', () => {
  const payload = { windAngleDeg: 0, reference: { portLocal: { x: -100, y: 0 }, starboardLocal: { x: 100, y: 0 } }, series: [], rows: [] };
  const camera = createStartViewState();
  assert.equal(camera.wheel(-1, 0, 0), false); // nothing fitted yet
  const fitted = startSceneTransform(payload, 400, 300, camera.get());
  camera.noteFit(fitted.fit);
  const port = fitted.toScreen({ x: -100, y: 0 });
  // A zero-step drag freezes the view without moving the picture.
  camera.pan(0, 0);
  assert.deepEqual(startSceneTransform(payload, 400, 300, camera.get()).toScreen({ x: -100, y: 0 }), port);
  // Zooming in at the port end keeps it under the pointer.
  camera.wheel(-1, port.x - 200, port.y - 150);
  const zoomed = startSceneTransform(payload, 400, 300, camera.get());
  assert.ok(Math.abs(zoomed.toScreen({ x: -100, y: 0 }).x - port.x) < 1e-9);
  assert.ok(Math.abs(zoomed.scale - fitted.scale * 1.12) < 1e-9);
  for (let i = 0; i < 100; i += 1) camera.wheel(1, 0, 0);
  assert.equal(camera.get().zoom, 0.2);
  // A frozen view ignores later fits; reset goes back to auto fit.
  camera.noteFit({ scale: 99, cx: 0, cy: 0 });
  assert.equal(camera.get().base.scale, fitted.fit.scale);
  camera.reset();
  assert.equal(camera.get().autoFit, true);
});

test('the scene turns the wind to the top and fits the line with its padding', () => {
  // Wind from the east: east is up, north is left.
  const turn = windFrame(90);
  const east = turn({ x: 1, y: 0 });
  const north = turn({ x: 0, y: 1 });
  assert.ok(Math.abs(east.y - 1) < 1e-12 && Math.abs(north.x + 1) < 1e-12);
  const payload = { windAngleDeg: 0, reference: { portLocal: { x: -100, y: 0 }, starboardLocal: { x: 100, y: 0 } }, series: [{ path: [{ x: 0, y: -50 }] }], rows: [] };
  const fit = fitStartScene(payload, 540, 1000);
  assert.ok(Math.abs(fit.scale - (540 / 270) * 0.85) < 1e-12);
  assert.deepEqual([fit.cx, fit.cy], [0, -25]);
  const { toScreen } = startSceneTransform(payload, 540, 1000);
  assert.ok(toScreen({ x: 0, y: 0 }).y < toScreen({ x: 0, y: -50 }).y); // upwind is up the canvas
  assert.equal(fitStartScene({ windAngleDeg: 0, reference: null, series: [], rows: [] }, 10, 10), null);
});

test('a placed hull gives back its compass angle', () => {
  const outline = [{ x: -1, y: -2 }, { x: 0, y: 6 }, { x: 1, y: -2 }];
  for (const angle of [0, 45, 90, 200, 359]) {
    const a = angle * Math.PI / 180;
    const device = { x: 10, y: -4 };
    const placed = outline.map((p) => ({ x: device.x + p.x * Math.cos(a) + p.y * Math.sin(a), y: device.y - p.x * Math.sin(a) + p.y * Math.cos(a) }));
    assert.ok(Math.abs(placedHullAngle(outline, placed, device) - angle) < 1e-9, String(angle));
  }
  assert.equal(placedHullAngle([], [], { x: 0, y: 0 }), null);
});

test('the request keeps the core defaults and never asks for fewer than 1,000 path points', () => {
  const request = buildStartRequest({ windAngleDeg: 'x', maxPathPoints: 5 });
  assert.deepEqual(request, {
    contractName: 'TillerwiseStartWindowRequest', contractVersion: 1, windAngleDeg: 0, valueMetricKey: 'sog', sortKey: 'lineDistAtGun',
    sortDirection: 'asc', pathFromGunSeconds: -10, pathToGunSeconds: 0, maxPathPoints: 1000, speedUnit: 'kn', bearingReference: 'true',
  });
  assert.equal(buildStartRequest({}).maxPathPoints, 20000);
  assert.equal(Object.keys(buildStartRequest({ fleetRoleScope: { revision: 2 } }))[4], 'fleetRoleScope');
});

test('envelopes are checked before they are read; packed ranges stay inside the data', () => {
  assert.throws(() => decodeStartWindowEnvelope(new Uint8Array(15)), { message: 'Start Core payload envelope is truncated' });
  assert.throws(() => decodeStartWindowEnvelope(envelope({}, [], { magic: 'TWXXX001' })), { message: 'Unexpected Start Core payload envelope TWXXX001' });
  const good = envelope({}, [[1, 2]]);
  assert.throws(() => decodeStartWindowEnvelope(good.subarray(0, good.length - 1)), { message: 'Start Core payload envelope lengths are invalid' });
  const decoded = decodeStartWindowEnvelope(envelope({}, [[1.5, -2], [3, 4]]));
  assert.deepEqual(readPackedRange(decoded, { pointOffset: 1, pointCount: 1 }, 'Start path'), [{ x: 3, y: 4 }]);
  assert.throws(() => readPackedRange(decoded, { pointOffset: 1, pointCount: 2 }, 'Start hull'), { message: 'Start hull directory exceeds packed data' });
});

test('adaptation colours each series by boat number, orders series by painter order and keeps the core row order', async () => {
  const bytes = envelope({
    status: 'ready', windAngleDeg: 30, fleetRoleRevision: 0,
    reference: { startTimeMs: 1, portLocal: { x: 0, y: 0 }, starboardLocal: { x: 10, y: 0 } },
    rows: [{ rank: 1, logId: 'b', teamName: '' }, { rank: 2, logId: 'a', teamName: 'Alpha', gunPointLocal: { x: 1, y: 2 } }],
    series: [
      { logId: 'a', boatNumber: 3, fleetRoleOrder: 2, path: { pointOffset: 0, pointCount: 2 }, hullPolygons: [{ pointOffset: 2, pointCount: 3 }] },
      { logId: 'b', fleetRoleOrder: 1, path: { pointOffset: 0, pointCount: 0 }, hullPolygons: [] },
    ],
  }, [[0, 0], [1, 1], [0, 1], [1, 0], [0, -1]]);
  const slots = [];
  const core = createStartCorePayloadRuntime({ prepareStartWindowPayloadPacked: async () => bytes, resolveBoatColor: (slot) => { slots.push(slot); return `#00000${slot}`; } });
  const payload = await core.prepare({});
  assert.deepEqual(payload.series.map((s) => [s.logId, s.color, s.path.length, s.hulls.length]), [['b', '#000001', 0, 0], ['a', '#000002', 2, 1]]);
  assert.deepEqual(payload.rows.map((r) => [r.logId, r.team, r.color, r.gunPoint]), [['b', 'Boat', '#000001', null], ['a', 'Alpha', '#000002', { x: 1, y: 2 }]]);
  assert.deepEqual(slots, [2, 1]); // boat number 3 -> slot 2; the second series (no number) -> position 2
});

test('replies that a newer request overtook, after disposal or with another fleet-role revision are dropped', async () => {
  const waiting = [];
  const core = createStartCorePayloadRuntime({ prepareStartWindowPayloadPacked: () => new Promise((resolve) => waiting.push(resolve)) });
  const first = core.prepare({});
  const second = core.prepare({ fleetRoleScope: { revision: 4 } });
  waiting[0](envelope({ status: 'empty' }));
  await assert.rejects(first, { message: START_SUPERSEDED });
  waiting[1](envelope({ status: 'empty', fleetRoleRevision: 3 }));
  await assert.rejects(second, { message: START_STALE_FLEET_ROLES });
  const third = core.prepare({});
  core.dispose();
  waiting[2](envelope({ status: 'empty' }));
  await assert.rejects(third, { message: START_DISPOSED });
});

test('table texts: two-line headers, one-decimal and whole metres, missing numbers, the VMC column only for reach starts', () => {
  assert.equal(startHeaderText('SOG @0'), 'SOG\n@0');
  assert.equal(startHeaderText('Line Time'), 'Line\nTime');
  assert.equal(startHeaderText('COG'), 'COG');
  const columns = startColumns([{ vmcAtGun: null }]);
  assert.equal(columns.some((c) => c.key === 'vmcAtGun'), false);
  assert.equal(startColumns([{ reachStart: true }]).at(-1).key, 'vmcAtGun');
  const byKey = Object.fromEntries(columns.map((c) => [c.key, c]));
  const row = { team: 'Alpha', dtlAt0: 3.14159, dtlAt30s: 12.6, lineTimeSec: null, distanceBasisLabel: '' };
  assert.deepEqual(['team', 'dtlAt0', 'dtlAt30s', 'lineTimeSec', 'distanceBasisLabel'].map((k) => startCellText(row, byKey[k])), ['Alpha', '3.1', '13', '-', 'Device']);
  assert.deepEqual([formatGunValue(99.94), formatGunValue(100.4), formatGunValue(NaN)], ['99.9', '100', '']);
});

test('the table export: header lines, cell texts, log texts escaped in the HTML, both directions of every column', async () => {
  const { buildStartTableExportSpec, buildStartTableHtml, buildStartTableProjection } = await import('../../js/windows/start/start-table-export.js');
  const settings = normalizeStartSettings({ showDistanceLines: true });
  const payload = { reference: { startTimeMs: Date.UTC(2025, 0, 19, 3, 8, 0) }, valueFormatting: { label: 'SOG' },
    rows: [{ logId: 'x"><script>', team: '<b>Évian & Co</b>', sogAtGun: 12.345 }] };
  const columns = startColumns(payload.rows);
  const spec = buildStartTableExportSpec({ payload, settings, columns, cellText: startCellText, timeZone: 'UTC' });
  assert.deepEqual(spec.headerLines, ['Start time: 2025-01-19 03:08:00 UTC', 'Scope: Start at the gun', 'Metric: SOG', 'Names: on | Values: on | Distance lines: on']);
  assert.deepEqual([spec.title, spec.prefix, spec.rows[0].cells[0], spec.rows[0].cells[9]], ['Start', 'start_table', '<b>Évian & Co</b>', '12.3']);
  const html = buildStartTableHtml(spec);
  assert.equal(html.includes('<script>') || html.includes('<b>'), false);
  assert.ok(html.includes('data-log-id="x&quot;&gt;&lt;script&gt;"') && html.includes('&lt;b&gt;Évian &amp; Co&lt;/b&gt;'));
  const asked = [];
  const projection = await buildStartTableProjection({ columns: columns.slice(0, 2), sortedRows: async (key, direction) => { asked.push(`${key}:${direction}`); return [{ logId: direction === 'asc' ? 'a' : 'b' }]; } });
  assert.deepEqual(asked, ['team:asc', 'team:desc', 'lineDistAtGunCog:asc', 'lineDistAtGunCog:desc']);
  assert.deepEqual(projection.orders.team, { asc: ['a'], desc: ['b'] });
});

// A 2D context that records the texts drawn and the strokes made.
function recordingContext() {
  const texts = [];
  let strokes = 0;
  const target = {
    fillText: (text) => texts.push(String(text)),
    stroke: () => { strokes += 1; },
    measureText: (text) => ({ width: String(text).length * 6 }),
  };
  const ctx = new Proxy(target, { get: (t, k) => (k in t ? t[k] : () => {}), set: (t, k, v) => { t[k] = v; return true; } });
  return { ctx, texts, strokes: () => strokes };
}

test('the export plot is drawn from the document payload at the export size, with the plot options', () => {
  const metadata = {
    contractName: 'TillerwiseStartWindowPayload', contractVersion: 1, status: 'ready', windAngleDeg: 0, windLabel: '12°T',
    reference: { startTimeMs: 1, portLocal: { x: 0, y: 0 }, starboardLocal: { x: 100, y: 0 } },
    rows: [{ logId: 'a', teamName: 'Alpha', gunPointLocal: { x: 50, y: -20 }, valueAtGun: 14.26,
      boatGeometry: { cogDistance: { boat: { x: 50, y: -20 }, line: { x: 50, y: 0 } } } }],
    series: [{ logId: 'a', fleetRoleOrder: 0, path: { pointOffset: 0, pointCount: 2 }, hullPolygons: [] }],
  };
  const packed = Buffer.alloc(16);
  [[40, -40], [50, -20]].forEach(([x, y], i) => { packed.writeFloatLE(x, i * 8); packed.writeFloatLE(y, i * 8 + 4); });
  const plot = { kind: 'start', preparedPayload: metadata, packedBytes: [...packed], options: {} };
  const draws = [];
  const documentRef = { createElement: () => { const r = recordingContext(); draws.push(r); return { getContext: () => r.ctx }; } };
  const painter = createStartExportPlotPainter();

  const canvas = renderStartDocumentPlotCanvas({ plot }, { painter, documentRef });
  assert.deepEqual([canvas.width, canvas.height], [1200, 760]);
  assert.deepEqual(draws[0].texts, ['Alpha', '14.3', '12°T']);
  assert.equal(draws[0].strokes(), 3); // the line, the path and the wind arrow; no distance line by default
  // Names and values off only when false; the distance line on only when true.
  renderStartDocumentPlotCanvas({ plot: { ...plot, options: { showTeamNames: false, showValues: 0, showDistanceLines: true } } }, { painter, documentRef });
  assert.deepEqual(draws[1].texts, ['14.3', '12°T']);
  assert.equal(draws[1].strokes(), 4);

  assert.equal(renderStartDocumentPlotCanvas({ plot: null }, { painter, documentRef }), null);
  assert.equal(renderStartDocumentPlotCanvas({ plot: { ...plot, kind: 'xy' } }, { painter, documentRef }), null);
  assert.throws(() => renderStartDocumentPlotCanvas({ plot }, { painter: null, documentRef }), { message: 'Start export painter is unavailable' });
  assert.throws(() => renderStartDocumentPlotCanvas({ plot }, { painter, documentRef: { createElement: () => ({ getContext: () => null }) } }), { message: 'Start export canvas is unavailable' });
  // A path directory past the packed bytes is refused, not read.
  assert.throws(() => renderStartDocumentPlotCanvas({ plot: { ...plot, packedBytes: [...packed].slice(0, 8) } }, { painter, documentRef }), { message: 'Start path directory exceeds packed data' });
});
