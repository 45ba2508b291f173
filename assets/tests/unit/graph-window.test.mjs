import assert from 'node:assert/strict';
import { test } from 'node:test';

import { adaptGraphPayload, buildGraphWindowRequest, createGraphCorePayloadRuntime, decodeGraphWindowEnvelope, GRAPH_SUPERSEDED } from '../../js/windows/graph/graph-core-payload.js';
import { createGraphHoverRuntime, graphHoverPanelModel } from '../../js/windows/graph/graph-hover.js';
import {
  createFastLevelOfDetail, evaluateOpeningOverlayPolicy, graphBearingCopy, graphPaneLayout, graphValueRange, layoutManeuverLabels, thinSegmentPoints,
} from '../../js/windows/graph/graph-render.js';
import { normalizeGraphSettings } from '../../js/windows/graph/graph-settings.js';

function envelope(metadata, points = [], magic = 'TWGRW001') {
  const meta = new TextEncoder().encode(JSON.stringify(metadata));
  const out = new Uint8Array(16 + meta.length + points.length * 8);
  out.set(new TextEncoder().encode(magic));
  const view = new DataView(out.buffer);
  view.setUint32(8, meta.length, true);
  view.setUint32(12, points.length * 8, true);
  out.set(meta, 16);
  points.forEach(([s, v], k) => {
    view.setFloat32(16 + meta.length + k * 8, s, true);
    view.setFloat32(16 + meta.length + k * 8 + 4, v, true);
  });
  return out;
}

const log = (logId, colorSlot, fleetRole = 'normal', fleetRoleOrder = 0, teamName = ' Team ') => ({ logId, logHandle: 1, title: logId, teamName, boatNumber: null, colorSlot, fleetRole, fleetRoleOrder });
const metadata = (extra = {}) => ({
  contractName: 'TillerwiseGraphWindowPayload', contractVersion: 1, sessionRevision: 3, selectionRevision: 1, fleetRoleRevision: 0,
  state: { kind: 'ready', code: null, message: null }, epochOriginMs: 1_000_000, selectedTimeDomain: { startMs: 1_000_000, endMs: 1_010_000 },
  panes: [{ metricKey: 'sog', label: 'SOG', abbreviation: 'SOG', units: 'kn', digits: 1, isBearing: false, available: true, minimum: 0, maximum: 10, ticks: [0, 5, 10] },
    { metricKey: 'hdg', label: 'Heading', abbreviation: 'HDG', units: 'deg', digits: 0, isBearing: true, available: false, minimum: 0, maximum: 1, ticks: [] }],
  logs: [log('focus-boat', 0, 'focus', 5, '<b>x</b>'), log('b', 1), log('c', 3, 'watch', 1, '   ')],
  segments: [{ paneIndex: 0, logIndex: 0, pointOffset: 0, pointCount: 3, sourcePointCount: 3 }, { paneIndex: 0, logIndex: 1, pointOffset: 3, pointCount: 1, sourcePointCount: 1 }],
  legChangeMarkers: [{ logIndex: 1, timestampMs: 1_005_000 }, { logIndex: 9, timestampMs: 1 }], maneuverMarkers: [], startEventMarkers: [], diagnostics: [],
  ...extra,
});

test('envelope checks come before any byte is read, with the window messages', () => {
  const good = envelope(metadata(), [[0, 1], [1, 2], [2, NaN], [3, 4]]);
  const cases = [
    [good.slice(0, 15), 'Graph Core payload envelope is truncated'],
    [envelope(metadata(), [], 'TWXYW002'), 'Unexpected Graph Core payload envelope TWXYW002'],
    [good.slice(0, good.length - 1), 'Graph Core payload envelope lengths are invalid'],
    [envelope({ ...metadata(), contractVersion: 2 }), 'Unsupported Graph Core payload contract'],
    [envelope(metadata(), [[0, 1], [1, 2], [2, 3]]), 'Graph Core segment directory exceeds packed data'],
  ];
  for (const [bytes, message] of cases) assert.throws(() => decodeGraphWindowEnvelope(bytes), { message });
  assert.equal(decodeGraphWindowEnvelope(good).metadata.panes.length, 2);
});

test('adaptation: times from the origin, non-finite points skipped, colours, labels and drawing order', () => {
  const graph = adaptGraphPayload(decodeGraphWindowEnvelope(envelope(metadata(), [[0, 1], [1.5, 2], [2, NaN], [3, 4]])));
  const sog = graph.panes[0];
  assert.deepEqual(sog.lines.get('focus-boat').segments, [[{ t: 1_000_000, v: 1 }, { t: 1_001_500, v: 2 }]]);
  assert.equal(graph.pointCount, 3);
  assert.equal(sog.lines.get('focus-boat').color, '#FF2222');
  assert.equal(graph.logs[2].color, '#F5FBFF', 'the neutral colour contrasts with the dark surface');
  assert.equal(adaptGraphPayload(decodeGraphWindowEnvelope(envelope(metadata(), [[0, 1], [1, 2], [2, 3], [3, 4]])), { surface: 'light' }).logs[2].color, '#202020');
  assert.equal(graph.logs[0].teamLabel, '<b>x</b>');
  assert.equal(graph.logs[2].teamLabel, 'Unnamed');
  assert.deepEqual(graph.drawOrder, ['b', 'c', 'focus-boat'], 'focus boats are drawn last');
  assert.ok(Number.isNaN(graph.panes[1].minimum) && Number.isNaN(graph.panes[1].maximum));
  assert.deepEqual(graph.legChangeMarkers.map((m) => m.logId), ['b'], 'markers of unknown logs are dropped');
});

test('requests: budgets, scales and defaults', () => {
  const request = buildGraphWindowRequest({ metricKeys: [], metricDisplayScales: { a: 2, '': 3, b: 0, c: 2e9 }, smoothingSeconds: -3, fast: true, sessionRevision: -1, selectionRevision: 4 });
  assert.deepEqual(request.metricKeys, ['sog']);
  assert.deepEqual(request.metricDisplayScales, { a: 2 });
  assert.equal(request.maxPoints, 12000);
  assert.equal(request.smoothing.windowSeconds, 0);
  assert.equal(request.sessionRevision, null);
  assert.equal(request.selectionRevision, 4);
  assert.equal(buildGraphWindowRequest({ maxPoints: 10 }).maxPoints, 1000);
  assert.equal(buildGraphWindowRequest({}).axisTickCount, 6);
});

test('an older prepare is superseded; inspection results must match the contract and request id', async () => {
  const resolvers = [];
  const bytes = envelope(metadata(), [[0, 1], [1, 2], [2, 3], [3, 4]]);
  const runtime = createGraphCorePayloadRuntime({
    prepareGraphWindowPayloadPacked: () => new Promise((resolve) => resolvers.push(resolve)),
    inspectGraphTimesJson: async (request) => JSON.stringify({ contractName: 'TillerwiseGraphInspectionResult', contractVersion: 1, requestId: request.requestId + (request.timestampsMs[0] > 5 ? 1 : 0), timestamps: [] }),
  });
  const first = runtime.prepare({ metricKeys: ['sog'] });
  const second = runtime.prepare({ metricKeys: ['sog', 'awa'] });
  resolvers.forEach((resolve) => resolve(bytes));
  await assert.rejects(first, { message: GRAPH_SUPERSEDED });
  assert.equal((await second).panes.length, 2);
  const state = { metricKeys: ['sog'] };
  assert.equal((await runtime.inspect(state, 1)).requestId, 1);
  await assert.rejects(runtime.inspect(state, 9), { message: 'Unsupported Graph inspection result contract' });
});

test('pane layout, value mapping, bearing copies and half-pixel thinning', () => {
  const h = (400 - 22 - 30 - 20) / 3;
  assert.deepEqual(graphPaneLayout(3, 400).map((p) => [p.top, p.height]), [[22, h], [22 + h + 10, h], [22 + 2 * (h + 10), h]]);
  assert.equal(graphPaneLayout(10, 200)[1].height, 40, 'panes are at least 40 px high');
  assert.deepEqual(graphValueRange(5, 5), { minimum: 4.5, maximum: 5.5 });
  assert.equal(graphBearingCopy(5, 350, 370), 365);
  assert.equal(graphBearingCopy(355, 350, 370), 355);
  const points = [{ t: 0, v: 0 }, { t: 0.1, v: 0.1 }, { t: 0.2, v: 0 }, { t: 1, v: 0 }, { t: 1.2, v: 0 }];
  assert.deepEqual(thinSegmentPoints(points, (p) => [p.t, p.v]), [0, 0, 1, 0]);
});

test('maneuver labels take free rows, then merge into clusters led by the focus boat', () => {
  const labels = [0, 1, 2, 3].map((i) => ({ x: 100 + i * 4, text: String(10 + i), timestampMs: i, number: 10 + i, order: i, fleetRole: i === 3 ? 'focus' : 'normal' }));
  const placed = layoutManeuverLabels(labels, { rows: 2, gap: 3 });
  assert.deepEqual(placed.map((p) => p.row), [0, 1]);
  assert.equal(placed[1].text, '13 +2', 'the focus label leads the cluster');
  assert.equal(layoutManeuverLabels([{ ...labels[0] }, { ...labels[1], x: 200 }]).every((p) => p.row === 0), true);
});

test('opening overlay policy: 60 maneuvers on 400 px hide maneuver lines and numbers', () => {
  const verdict = evaluateOpeningOverlayPolicy({ canvasWidth: 400, legChangeCount: 10, maneuverCount: 60, maneuverNumberCount: 60 });
  assert.deepEqual(verdict.capacities, { legLines: 32, maneuverLines: 38, maneuverNumbers: 26 });
  assert.equal(verdict.hideLegLines, false);
  assert.equal(verdict.hideManeuverLines, true);
  assert.equal(verdict.hideManeuverNumbers, true);
  assert.equal(evaluateOpeningOverlayPolicy({ canvasWidth: 0, legChangeCount: 1, maneuverCount: 1, maneuverNumberCount: 1 }), null);
});

test('fast level of detail steps', () => {
  const lod = createFastLevelOfDetail();
  lod.superseded();
  assert.equal(lod.factor, 1.45);
  lod.presented(20);
  assert.ok(Math.abs(lod.factor - 1.45 * 1.25) < 1e-12);
  lod.presented(5); lod.presented(5);
  assert.ok(Math.abs(lod.factor - 1.8125) < 1e-12);
  lod.presented(5);
  assert.ok(Math.abs(lod.factor - 1.8125 * 0.92) < 1e-12);
  for (let i = 0; i < 30; i += 1) lod.superseded();
  assert.equal(lod.factor, 12);
  assert.ok(Math.abs(lod.redrawFactor - 13.8) < 1e-9);
});

test('one inspection in flight: the newest time is queued, stale and far answers are dropped', async () => {
  const asked = [];
  const pending = [];
  const shown = [];
  const hover = createGraphHoverRuntime({
    inspect: (t) => { asked.push(t); return new Promise((resolve) => pending.push({ t, resolve })); },
    onResult: (entry) => shown.push(entry.timestampMs),
  });
  const tick = () => new Promise((r) => setTimeout(r, 0));
  hover.hover(1, 'f');
  hover.hover(2, 'f');
  hover.hover(3, 'f');
  await tick();
  assert.deepEqual(asked, [1], 'only one request is in flight');
  pending.shift().resolve({ timestamps: [{ timestampMs: 1 }] });
  await tick(); await tick();
  assert.deepEqual(asked, [1, 3], 'the queued time replaced the older one');
  pending.shift().resolve({ timestamps: [{ timestampMs: 3.5 }] });
  await tick(); await tick();
  assert.deepEqual(asked, [1, 3, 3], 'an answer for another time asks again');
  hover.end();
  pending.shift().resolve({ timestamps: [{ timestampMs: 3 }] });
  await tick(); await tick();
  assert.deepEqual(shown, [1], 'answers after the hover ended are dropped');
});

test('hover panel rows: fleet-role order, summaries, empty panes and time-only mode', () => {
  const graph = adaptGraphPayload(decodeGraphWindowEnvelope(envelope(metadata(), [[0, 1], [1, 2], [2, 3], [3, 4]])));
  const entry = {
    timestampMs: Date.UTC(2020, 0, 1, 12, 0, 5),
    logs: [{ logId: 'b', values: [{ metricKey: 'sog', value: 2, formattedValue: '2.0' }] }, { logId: 'focus-boat', values: [{ metricKey: 'sog', value: 1, formattedValue: '1.0' }, { metricKey: 'hdg', value: null, formattedValue: '-' }] }],
    summaries: [{ metricKey: 'sog', minimum: 1, average: 1.5, maximum: 2 }],
  };
  const rows = graphHoverPanelModel(graph, entry, { timeZone: 'UTC' });
  assert.deepEqual(rows.map((r) => r.text), ['12:00:05', 'SOG (kn)', '1.0', '2.0', 'min 1.0 \u00b7 avg 1.5 \u00b7 max 2.0', 'Heading (deg)', 'No value at this time']);
  assert.equal(rows[2].label, '<b>x</b>');
  assert.deepEqual(graphHoverPanelModel(graph, entry, { mode: 'time_only', timeZone: 'UTC' }).map((r) => r.text), ['12:00:05']);
});

test('stored settings are normalised, plain keys winning over the older ones', () => {
  assert.deepEqual(normalizeGraphSettings({ graphSmoothSec: 99, smoothSec: 4.6, graphLineThickness: 'x', showManeuverLines: 'yes', graphHoverDisplayMode: 'time_only', graphManeuverNumberMetricMode: 'loss', metricKeys: [' sog ', 7, ''] }), {
    smoothSec: 5, lineThickness: 1, showLegChangeLines: true, showManeuverLines: true, showManeuverNumbers: true, hoverDisplayMode: 'time_only', maneuverNumberMetricMode: 'loss', metricKeys: ['sog'],
  });
  assert.equal(normalizeGraphSettings({ graphSmoothSec: 99 }).smoothSec, 30);
  assert.equal(normalizeGraphSettings({ lineThickness: 9 }).lineThickness, 4);
  assert.deepEqual(normalizeGraphSettings('junk').metricKeys, ['sog']);
});
