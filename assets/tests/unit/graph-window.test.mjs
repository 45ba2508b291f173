import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { adaptGraphPayload, buildGraphWindowRequest, createGraphCorePayloadRuntime, decodeGraphWindowEnvelope, GRAPH_SUPERSEDED } from '../../js/windows/graph/graph-core-payload.js';
import { createGraphHoverRuntime, graphHoverPanelModel, graphManeuverLabelPanelModel, hitGraphManeuverLabel } from '../../js/windows/graph/graph-hover.js';
import {
  createFastLevelOfDetail, evaluateOpeningOverlayPolicy, graphBearingCopy, graphCompassRuns, isGraphCompassPane, layoutStartEventIcons, graphExportFileName, graphExportLayout, graphSeriesJob, graphPaneLayout, graphValueRange, layoutManeuverLabels, thinSegmentPoints,
} from '../../js/windows/graph/graph-render.js';
import { normalizeGraphSettings } from '../../js/windows/graph/graph-settings.js';
import { createGraphTrackHoverRuntime, GRAPH_INSPECTION_EVENT, graphTrackHoverSamples } from '../../js/windows/graph/graph-track-hover.js';
import { creategraphWorkerBridge, GRAPH_WORKER_CRASHED, GRAPH_WORKER_FAILED, strokeGraphSeriesJob } from '../../js/windows/graph/graph-worker-bridge.js';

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

test('a bearing trace across north leaves the pane and comes back on the other side, never as a vertical line', () => {
  const v = (list) => list.map((p) => [p.t, Math.round(p.v * 1e6) / 1e6]);
  // Heading 350, 355, 5, 10: two runs, joined through 360 and 0.
  const runs = graphCompassRuns([{ t: 0, v: 350 }, { t: 1, v: 355 }, { t: 2, v: 5 }, { t: 3, v: 10 }]);
  assert.deepEqual(runs.map(v), [[[0, 350], [1, 355], [2, 365]], [[1, -5], [2, 5], [3, 10]]]);
  // Steady courses and a turn of less than half a circle stay one run; 100 to 300 goes the short way.
  assert.equal(graphCompassRuns([{ t: 0, v: 10 }, { t: 1, v: 120 }, { t: 2, v: 230 }]).length, 1);
  // A recorder's plain averages across north (359 and 1 as 180), one or two samples between
  // neighbours seconds apart, are the crossing itself: the trace goes across north, not through
  // the middle. Further apart, or short of half a circle off, the samples are the boat's own.
  const across = (list) => graphCompassRuns(list.map(([t, value]) => ({ t, v: value }))).map(v);
  assert.deepEqual(across([[0, 1.41], [1000, 179.67], [2000, 357.53], [3000, 356]]), [[[0, 1.41], [2000, -2.47]], [[0, 361.41], [2000, 357.53], [3000, 356]]]);
  assert.deepEqual(across([[0, 354.87], [1000, 178.81], [2000, 180.65], [3000, 359.11]]), [[[0, 354.87], [3000, 359.11]]]);
  assert.deepEqual(across([[0, 1], [10000, 180], [20000, 358]]), [[[0, 1], [10000, 180], [20000, 358]]], 'a long gap keeps the sample');
  assert.deepEqual(across([[0, 10], [1000, 100], [2000, 15]]), [[[0, 10], [1000, 100], [2000, 15]]], 'a tack and back is kept');
  assert.deepEqual(graphCompassRuns([{ t: 0, v: 100 }, { t: 1, v: 300 }]).map(v), [[[0, 100], [1, -60]], [[0, 460], [1, 300]]]);
  // On a bearing pane of 300 to 420 the values are first placed at their copies near 360.
  assert.deepEqual(graphCompassRuns([{ t: 0, v: 350 }, { t: 1, v: 10 }], (x) => graphBearingCopy(x, 300, 420)).map(v), [[[0, 350], [1, 370]]]);
  // Compass panes: 360-degree values, and headings, courses and wind directions by key.
  assert.deepEqual(['heading_deg', 'cog', 'twd_sgp_deg', 'sog', 'twa'].map((key) => isGraphCompassPane({ key, isBearing: false })), [true, true, true, false, false]);
  assert.equal(isGraphCompassPane({ key: 'mast_rotation', isBearing: true }), true);

  // Through the series job: the pane strokes two paths, each inside a step of a quarter of the pane.
  const meta = metadata({ panes: [{ metricKey: 'heading', label: 'HDG', abbreviation: 'HDG', units: 'deg', digits: 0, isBearing: true, available: true, minimum: 0, maximum: 360, ticks: [0, 90, 180, 270, 360] }],
    segments: [{ paneIndex: 0, logIndex: 0, pointOffset: 0, pointCount: 4, sourcePointCount: 4 }] });
  const graph = adaptGraphPayload(decodeGraphWindowEnvelope(envelope(meta, [[0, 350], [1, 355], [2, 5], [3, 10]])), { surface: 'dark' });
  const job = graphSeriesJob(graph, { width: 400, height: 200, thickness: 1 });
  const paths = job.panes[0].lines.flatMap((line) => line.paths);
  assert.equal(paths.length, 2);
  const paneHeight = job.panes[0].clip[3];
  for (const path of paths) {
    for (let i = 3; i < path.length; i += 2) assert.ok(Math.abs(path[i] - path[i - 2]) < paneHeight / 4, `a jump of ${path[i] - path[i - 2]} px`);
  }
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

test('track hover dots: positions of the answer, then the hover time alone, video timeline hover first, cleared at the end', () => {
  const target = new EventTarget();
  const frames = [];
  const calls = [];
  let open = true;
  let hoverTime = NaN;
  const controller = { drawGraphHoverDots: (samples, extra) => calls.push({ samples, extra }) };
  const runtime = createGraphTrackHoverRuntime({
    documentRef: target, getTrackController: () => (open ? controller : null), getHoverTime: () => hoverTime, requestAnimationFrame: (f) => frames.push(f),
  });
  const fire = (detail) => target.dispatchEvent(Object.assign(new Event(GRAPH_INSPECTION_EVENT), { detail }));
  const flush = () => frames.splice(0).forEach((f) => f());
  const entry = { active: true, timestampMs: 5000, logs: [{ logId: 'a', position: { x: 1, y: 2 } }, { logId: 'b' }, { logId: 'c', position: { x: NaN, y: 0 } }] };
  fire(entry);
  fire(entry);
  assert.equal(frames.length, 1, 'one request per animation frame');
  flush();
  assert.deepEqual(calls.pop(), { samples: [{ logId: 'a', x: 1, y: 2, timestampMs: 5000 }], extra: { timestampMs: 5000 } });
  hoverTime = 7000;
  runtime.hoverMoved();
  flush();
  assert.deepEqual(calls.pop(), { samples: [], extra: { timestampMs: 7000 } });
  runtime.noteVideoInspection({ active: true, reason: 'video_cursor', timestampMs: 1, logs: [] });
  flush();
  assert.equal(calls.pop().extra.timestampMs, 7000, 'only the timeline hover outranks the graph');
  runtime.noteVideoInspection({ active: true, reason: 'video_timeline_hover', timestampMs: 9000, logs: [{ logId: 'v', position: { x: 3, y: 4 } }] });
  fire(entry);
  flush();
  assert.deepEqual(calls.pop().samples, [{ logId: 'v', x: 3, y: 4, timestampMs: 9000 }]);
  runtime.noteVideoInspection({ active: false });
  hoverTime = NaN;
  fire({ active: false });
  flush();
  assert.deepEqual(calls.pop(), { samples: [], extra: undefined });
  // With the track window closed nothing is asked.
  open = false;
  fire(entry);
  flush();
  assert.equal(calls.length, 0);
  runtime.dispose();
  fire(entry);
  assert.equal(frames.length, 0);
});

test('start events: grouped by rounded time inside the plot, icons spaced around the line, unknown types left out', () => {
  const toX = (t) => t / 10;
  const groups = layoutStartEventIcons([
    { eventId: 'p', eventType: 'port_end', timestampMs: 1000.2, active: false },
    { eventId: 's', eventType: 'stbd_end', timestampMs: 999.9, active: true },
    { eventId: 'w', eventType: 'start_time', timestampMs: 1000.4, active: true },
    { eventId: 'x', eventType: '', timestampMs: 1000 },
    { eventId: 'f', eventType: 'finish_port', timestampMs: 5000, active: false },
    { eventId: 'late', eventType: 'finish_stbd', timestampMs: 99999, active: false },
  ], toX, 8, 792);
  assert.deepEqual(groups.map((g) => [g.timestampMs, g.icons.map((i) => [i.eventId, i.kind, i.color, Math.round(i.x * 100) / 100])]), [
    [1000, [['p', 'port', '#FF3B2F', 86.02], ['s', 'starboard', '#22C55E', 100.02], ['w', 'stopwatch', '#F6F8FB', 114.02]]],
    [5000, [['f', 'port', '#FF3B2F', 500]]],
  ]);
  assert.deepEqual(layoutStartEventIcons(undefined, toX, 8, 792), []);
});

test('export size: all panes at export height under the header, scale bounded by edge and pixel count', () => {
  const three = graphExportLayout(3);
  assert.deepEqual([three.width, three.height, three.graphTop, three.graphHeight, three.scale, three.pixelWidth, three.pixelHeight], [1200, 836, 88, 732, 3, 3600, 2508]);
  const sixteen = graphExportLayout(16);
  assert.equal(sixteen.height, 72 + 32 + 22 + 30 + 16 * 220 + 15 * 10);
  assert.ok(sixteen.scale < 3 && sixteen.pixelWidth * sixteen.pixelHeight <= 16_000_000 && Math.max(sixteen.pixelWidth, sixteen.pixelHeight) <= 8192, JSON.stringify(sixteen));
  assert.equal(graphExportFileName(Date.UTC(2026, 0, 2, 3, 4, 5, 678)), 'tillerwise-graph-2026-01-02T03-04-05Z.png');
});

test('graph worker bridge: one bitmap per job, a failed job and a crash reject, the worker is made again', async () => {
  const made = [];
  const createWorker = () => {
    const worker = { posted: [], terminated: false, postMessage(message) { this.posted.push(message); }, terminate() { this.terminated = true; } };
    made.push(worker);
    return worker;
  };
  const bridge = creategraphWorkerBridge({ createWorker });
  const job = () => ({ width: 100, height: 50, panes: [{ clip: [8, 1, 84, 40], lines: [{ color: '#123456', width: 2, paths: [Float32Array.of(1, 2, 3, 4)] }] }] });
  const first = bridge.draw(job());
  const second = bridge.draw(job());
  const [w] = made;
  w.onmessage({ data: { id: w.posted[0].id, bitmap: 'bitmap-1' } });
  w.onmessage({ data: { id: w.posted[1].id, error: 'boom' } });
  assert.equal(await first, 'bitmap-1');
  await assert.rejects(second, { message: GRAPH_WORKER_FAILED });
  const third = bridge.draw(job());
  const fourth = bridge.draw(job());
  w.onerror({ preventDefault() {} });
  await assert.rejects(third, { message: GRAPH_WORKER_CRASHED });
  await assert.rejects(fourth, { message: GRAPH_WORKER_CRASHED });
  assert.ok(w.terminated);
  const fifth = bridge.draw(job());
  assert.equal(made.length, 2, 'a new worker for the next job');
  made[1].onmessage({ data: { id: made[1].posted[0].id, bitmap: 'bitmap-2' } });
  assert.equal(await fifth, 'bitmap-2');
  bridge.dispose();
  await assert.rejects(bridge.draw(job()), { message: GRAPH_WORKER_FAILED });
});

test('series job: thinned paths per segment in screen space, colours and widths the worker strokes as given', () => {
  const graph = adaptGraphPayload(decodeGraphWindowEnvelope(envelope(metadata(), [[0, 1], [0.0001, 1], [10, 9], [5, 5]])), { surface: 'dark' });
  const job = graphSeriesJob(graph, { width: 216, height: 200, thickness: 1 });
  assert.equal(job.panes.length, 2);
  assert.deepEqual(job.panes[1].lines, [], 'an unavailable pane strokes nothing');
  const [pane] = job.panes;
  assert.deepEqual(pane.clip, [8, 23, 200, 2 * 0 + (200 - 22 - 30 - 10) / 2 - 2]);
  const focus = pane.lines.at(-1);
  assert.equal(focus.width, 2.8);
  assert.equal(focus.paths[0].length, 4, 'the second point shares the first one’s half pixel');
  const calls = [];
  const ctx = new Proxy({}, { get: (_, name) => (name in ctx ? undefined : (...args) => calls.push([name, ...args])), set: (_, name, value) => { calls.push([name, value]); return true; } });
  strokeGraphSeriesJob(ctx, { panes: [{ clip: [0, 0, 10, 10], lines: [{ color: '', width: 0, paths: [Float32Array.of(1, 1)] }] }] });
  assert.deepEqual(calls.filter((c) => ['strokeStyle', 'lineWidth', 'lineTo'].includes(c[0])), [['strokeStyle', '#7DD3FC'], ['lineWidth', 1.5], ['lineTo', 1.5, 1]]);
});

// Envelopes and an inspection answer of the native core over the e2e session snapshot (two logs
// of six rows, 100 ms apart, v00 = 0, 0.5 … 2.5 and v01 = 999.25 … 999.875), written by
// fixtures/make-graph-window-golden.mjs.
const golden = JSON.parse(readFileSync(new URL('./fixtures/graph-window-golden.json', import.meta.url), 'utf8'));
const goldenBytes = (name) => Uint8Array.from(Buffer.from(golden.envelopes[name].envelopeHex, 'hex'));

test('golden envelopes of the core: decoding and adaptation', () => {
  const graph = adaptGraphPayload(decodeGraphWindowEnvelope(goldenBytes('plain')));
  assert.deepEqual(graph.panes.map((p) => p.key), ['v00', 'v01']);
  assert.deepEqual(graph.logs.map((l) => l.logId), ['log-a', 'log-b']);
  const t0 = 1_700_000_000_000;
  for (const logId of ['log-a', 'log-b']) {
    const v00 = graph.panes[0].lines.get(logId).segments.flat();
    assert.deepEqual(v00.map((p) => [Math.round(p.t - t0), p.v]), [0, 1, 2, 3, 4, 5].map((k) => [k * 100, k * 0.5]));
    const v01 = graph.panes[1].lines.get(logId).segments.flat();
    v01.forEach((p, k) => assert.ok(Math.abs(p.v - (999.25 + k * 0.125)) < 1e-3, `${p.v}`));
  }
  assert.equal(graph.pointCount, 24);
  assert.ok(graph.panes[0].minimum <= 0 && graph.panes[0].maximum >= 2.5 && graph.panes[0].ticks.length >= 2);
  assert.deepEqual(graph.drawOrder, ['log-a', 'log-b']);
  assert.deepEqual([graph.legChangeMarkers, graph.maneuverMarkers, graph.startEventMarkers], [[], [], []], 'subsystems without data give no markers');
  // Smoothing over 0.2 s averages each point with its neighbours 100 ms away.
  const smoothed = adaptGraphPayload(decodeGraphWindowEnvelope(goldenBytes('smoothed'))).panes[0].lines.get('log-a').segments.flat().map((p) => p.v);
  assert.deepEqual(smoothed, [0.25, 0.5, 1, 1.5, 2, 2.25]);
});

test('golden envelope cut, re-labelled or lengthened is refused before any byte is read', () => {
  const bytes = goldenBytes('plain');
  const relabel = bytes.slice();
  relabel.set(new TextEncoder().encode('TWGRW002'));
  const longer = new Uint8Array(bytes.length + 1);
  longer.set(bytes);
  for (const [input, message] of [
    [bytes.slice(0, 15), 'Graph Core payload envelope is truncated'],
    [relabel, 'Unexpected Graph Core payload envelope TWGRW002'],
    [longer, 'Graph Core payload envelope lengths are invalid'],
    [bytes.slice(0, bytes.length - 8), 'Graph Core payload envelope lengths are invalid'],
  ]) assert.throws(() => decodeGraphWindowEnvelope(input), { message }, message);
});

test('golden inspection answer: the hover panel shows the core’s formatted values for both boats', () => {
  const graph = adaptGraphPayload(decodeGraphWindowEnvelope(goldenBytes('plain')));
  const { result } = golden.inspection;
  assert.equal(result.contractName, 'TillerwiseGraphInspectionResult');
  const entry = result.timestamps[0];
  const rows = graphHoverPanelModel(graph, entry, { timeZone: 'UTC' });
  const expected = entry.logs.flatMap((s) => s.values.filter((v) => v.metricKey === 'v00' && Number.isFinite(v.value)).map((v) => v.formattedValue));
  assert.equal(expected.length, 2);
  assert.deepEqual(rows.filter((r) => r.kind === 'value').slice(0, 2).map((r) => r.text), expected);
  assert.equal(rows[0].text, '22:13:20');
  // The track window gets each boat's position at that time.
  assert.deepEqual(graphTrackHoverSamples(entry).map((d) => [d.logId, d.x, d.y]), entry.logs.map((l) => [l.logId, l.position.x, l.position.y]));
  assert.equal(graphTrackHoverSamples(entry).length, 2);
});

test('hovering a maneuver label lists its maneuvers as team · type · time with their numbers', () => {
  const marker = (order, timestampMs, updistLabel, teamLabel, maneuverType = 'tack') => ({ order, timestampMs, updistLabel, teamLabel, maneuverType, color: '#FF2222', fleetRole: 'normal' });
  const markers = [marker(0, 1000, 12, 'A'), marker(1, 2000, -3, 'B', 'gybe'), marker(2, 3000, 40, 'C')];
  // Three labels at one spot in two rows: the third joins a cluster.
  const labels = layoutManeuverLabels(markers.map((m) => ({ x: 100, text: String(m.updistLabel), timestampMs: m.timestampMs, number: m.updistLabel, order: m.order, fleetRole: 'normal', marker: m })));
  const drawn = { panes: [{ top: 22 }], labels };
  assert.equal(hitGraphManeuverLabel(drawn, 100, 22 + 3 + 5), labels[0]);
  assert.equal(hitGraphManeuverLabel(drawn, 100, 22 + 3 + 10 + 5), labels[1]);
  assert.equal(hitGraphManeuverLabel(drawn, 300, 30), null);
  assert.deepEqual(graphManeuverLabelPanelModel(labels[1], { timeZone: 'UTC' }).map((r) => (r.kind === 'value' ? `${r.label}: ${r.text}` : r.text)),
    ['2 maneuvers', 'B \u00b7 gybe \u00b7 00:00:02: -3', 'C \u00b7 tack \u00b7 00:00:03: 40']);
  assert.deepEqual(graphManeuverLabelPanelModel(labels[0], { field: 'lossLabel' }).map((r) => r.text), ['Maneuver', '-']);
});
