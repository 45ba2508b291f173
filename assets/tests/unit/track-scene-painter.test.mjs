// The track scene painter over small decoded payloads: frame interpretation at a time window
// (runs, interpolated positions, paths, bounds, camera, grid, level of detail), the layers it
// draws and their options.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  anchorForLog, createTrackWindowCoreScenePainter, gridForCamera, lodForCamera, percentileSegmentStyle, prepareTrackWindowStaticFrame,
  rangeBounds, selectedPathsForLog, selectedRunsInWindow, shouldPaintDeveloperOverlay,
} from '../../js/services/track-scene/core-scene-painter.js';
import { TillerwiseTrackPresentationContract as CONTRACT } from '../../js/services/track-scene/presentation-contract.js';
import { createRecordingCanvas } from './support/fake-canvas-2d.mjs';
import { trackPayloadFixture } from './support/track-payload-fixture.mjs';

const line = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const strokesOf = (calls, color) => calls.filter((c) => c.op === 'stroke' && c.strokeStyle === color);

function painterOn(width = 400, height = 300, options = {}) {
  const recording = createRecordingCanvas(width, height);
  const painter = createTrackWindowCoreScenePainter({ canvas: recording.canvas, context: recording.context,
    resolveLogColor: (identity, index) => ['#ff2222', '#0000ff', '#22aa22'][index], ...options });
  return { painter, ...recording };
}

// Layers that record what is drawn on them, clips included.
function recordingLayers() {
  const layers = [];
  return { layers, createLayerCanvas: (w, h) => {
    const layer = createRecordingCanvas(w, h);
    const rects = [];
    const { beginPath, rect } = layer.context;
    layer.context.beginPath = () => { rects.length = 0; beginPath(); };
    layer.context.rect = (...box) => { rects.push(box); rect(...box); };
    layer.context.clip = () => layer.calls.push({ op: 'clip', rects: rects.map((box) => [...box]) });
    layers.push(layer);
    return layer.canvas;
  } };
}

test('creation needs the rendering section with a label style, three podium colours and a segment winner style', () => {
  const { canvas } = createRecordingCanvas();
  const rendering = CONTRACT.rendering;
  assert.throws(() => createTrackWindowCoreScenePainter({ canvas, rendering: { ...rendering, podium: { ...rendering.podium, colors: ['#fff', '#000'] } } }),
    /^Error: Canonical Track presentation rendering is unavailable$/);
  assert.throws(() => createTrackWindowCoreScenePainter({ canvas, rendering: { ...rendering, segmentWinner: undefined } }), /rendering is unavailable/);
  assert.ok(createTrackWindowCoreScenePainter({ canvas }));
  assert.equal(createTrackWindowCoreScenePainter({}).paint(trackPayloadFixture()), null);
  assert.equal(painterOn().painter.paint(null), null);
});

test('runs are cut to the time window by bisection; paths end exactly at the window edges', () => {
  const payload = trackPayloadFixture({ logs: [{ points: line(11, (i) => ({ x: i * 10, y: 0, ts: i * 1000, cog: 90 })) }] });
  const level = payload.logs[0].lods[0];
  assert.deepEqual(selectedRunsInWindow(level, { fromTsMs: 2500, toTsMs: 6000 }),
    [{ pointOffset: 3, pointCount: 4, sourceStartIndex: 3, sourceEndIndex: 6 }]);
  // Reversed ends are ordered; a window outside the track leaves nothing; no window keeps the runs.
  assert.deepEqual(selectedRunsInWindow(level, { fromTsMs: 6000, toTsMs: 2500 })[0].pointOffset, 3);
  assert.deepEqual(selectedRunsInWindow(level, { fromTsMs: 20000, toTsMs: 30000 }), []);
  assert.equal(selectedRunsInWindow(level, null), level.selectedRuns);
  const [path] = selectedPathsForLog(payload.logs[0], { fromTsMs: 2500, toTsMs: 6250 });
  assert.equal(path.start.x, 25);
  assert.equal(path.end.x, 62.5);
});

test('the boat position is interpolated between samples and its course along the shorter arc', () => {
  const payload = trackPayloadFixture({ logs: [{ points: [
    { x: 0, y: 0, ts: 0, cog: 350, heading: 340, value: 4, colorRank: 10 },
    { x: 10, y: 20, ts: 1000, cog: 10, heading: 20, value: 6, colorRank: 30 },
  ] }], timeWindow: { fromTsMs: 0, toTsMs: 1000 } });
  const anchor = anchorForLog(payload.logs[0], { fromTsMs: 0, toTsMs: 500 }, payload);
  assert.equal(anchor.x, 5);
  assert.equal(anchor.y, 10);
  assert.equal(anchor.cogDeg, 0);
  assert.equal(anchor.headingDeg, 0);
  assert.equal(anchor.value, 5);
  assert.equal(anchor.colorRank, 20);
  assert.equal(anchor.interpolation, 0.5);
  // The prepared time keeps the payload's anchor; a target before the track clamps to its start.
  payload.logs[0].boatAnchor = { x: 99, y: 98, timestampMs: 1000, cogDeg: 1, headingDeg: null, value: null };
  assert.equal(anchorForLog(payload.logs[0], { fromTsMs: 0, toTsMs: 1000 }, payload).x, 99);
  assert.equal(anchorForLog(payload.logs[0], { fromTsMs: -5000, toTsMs: -4000 }, payload).x, 0);
  // One side without a rank gives no rank.
  payload.logs[0].lods[0].columns.colorRank[1] = 255;
  assert.equal(anchorForLog(payload.logs[0], { fromTsMs: 0, toTsMs: 500 }, payload).colorRank, 255);
});

test('range bounds walk the bounds tree over whole leaves and add the loose points one by one', () => {
  const points = line(70, (i) => ({ x: i, y: (i % 7) - 3, ts: i }));
  const payload = trackPayloadFixture({ logs: [{ points }] });
  const level = payload.logs[0].lods[0];
  const leafBase = 8;
  const tree = { minX: new Float32Array(16).fill(Infinity), maxX: new Float32Array(16).fill(-Infinity),
    minY: new Float32Array(16).fill(Infinity), maxY: new Float32Array(16).fill(-Infinity), finiteCount: new Uint32Array(16) };
  points.forEach((p, i) => {
    for (let node = leafBase + Math.floor(i / 16); node >= 1; node >>= 1) {
      tree.minX[node] = Math.min(tree.minX[node], p.x); tree.maxX[node] = Math.max(tree.maxX[node], p.x);
      tree.minY[node] = Math.min(tree.minY[node], p.y); tree.maxY[node] = Math.max(tree.maxY[node], p.y);
      tree.finiteCount[node] += 1;
    }
  });
  level.bounds = { leafSize: 16, leafBase, nodeCount: 16, ...tree };
  for (const [start, end] of [[0, 70], [3, 50], [17, 31], [16, 64], [5, 6]]) {
    const plain = { minX: Infinity, maxX: -Infinity, minY: Infinity, maxY: -Infinity };
    for (let i = start; i < end; i += 1) {
      plain.minX = Math.min(plain.minX, points[i].x); plain.maxX = Math.max(plain.maxX, points[i].x);
      plain.minY = Math.min(plain.minY, points[i].y); plain.maxY = Math.max(plain.maxY, points[i].y);
    }
    assert.deepEqual(rangeBounds(level, start, end), plain, `${start}..${end}`);
  }
  // A tree that lies (a leaf far away) shows that whole leaves come from the tree.
  tree.maxX[leafBase + 1] = 1000;
  assert.equal(rangeBounds(level, 16, 40).maxX, 1000);
  assert.equal(rangeBounds(level, 33, 40).maxX, 39);
});

test('the grid follows a changed camera and the level of detail the pixel error and the point budget', () => {
  const grid = trackPayloadFixture().grid;
  const changed = gridForCamera(grid, { pixelsPerMeter: 1.88, visibleBounds: { minX: -212, maxX: 212, minY: -159, maxY: 159 } });
  assert.equal(changed.stepMeters, 50);
  assert.equal(changed.stepLabel, '50 m');
  assert.deepEqual([changed.firstXM, changed.lastXM, changed.firstYM, changed.lastYM], [-250, 250, -200, 200]);

  const fine = line(400, (i) => ({ x: i, y: 0, ts: i }));
  const payload = trackPayloadFixture({ logs: [{ points: fine, coarse: [fine.filter((_, i) => i % 2 === 0), fine.filter((_, i) => i % 8 === 0)] }] });
  const frames = [{ log: payload.logs[0], visible: true,
    runsByLod: new Map(payload.logs[0].lods.map((l) => [l.lod, l.selectedRuns])) }];
  // Level 1 has 0.8 m error: at 1 px/m it is within 1.25 px, level 2 (2 m) is not.
  assert.equal(lodForCamera(payload, frames, { pixelsPerMeter: 1 }), 1);
  assert.equal(lodForCamera(payload, frames, { pixelsPerMeter: 0.1 }), 2);
  assert.equal(lodForCamera(payload, frames, { pixelsPerMeter: 10 }), 0);
  // Over the budget the first level at or above the choice within it is taken.
  payload.lod.pointBudget = 100;
  assert.equal(lodForCamera(payload, frames, { pixelsPerMeter: 10 }), 2);
  payload.lod.pointBudget = 10;
  assert.equal(lodForCamera(payload, frames, { pixelsPerMeter: 10 }), 0);
});

test('a paint draws background, grid, tracks in role order, boats and labels, and reports its projection', () => {
  const payload = trackPayloadFixture({
    logs: [
      { points: line(20, (i) => ({ x: -100 + i * 5, y: -50, ts: i * 1000, cog: 90, value: 5.54 })), fleetRole: 'focus', fleetRoleOrder: 2 },
      { points: line(20, (i) => ({ x: -100 + i * 5, y: 50, ts: i * 1000, cog: 90, value: 6 })) },
    ],
    timeWindow: { fromTsMs: 0, toTsMs: 10000 },
  });
  const { painter, calls, canvas } = painterOn();
  const output = painter.paint(payload, {});
  assert.equal(calls[1].op, 'fillRect');
  assert.equal(calls[1].fillStyle, '#0b2536');
  const red = strokesOf(calls, '#ff2222');
  const blue = strokesOf(calls, '#0000ff');
  assert.ok(red.length > 0 && blue.length > 0);
  // The focus boat (order 2) is drawn after the normal one, 1.75 times as wide.
  assert.ok(calls.indexOf(red[0]) > calls.indexOf(blue[0]));
  assert.equal(red[0].lineWidth, 2 * 1.75);
  // Its track ends at the window end: point 10 of 20, at x = -50 m, screen x 150.
  const trackEnd = red[0].path[red[0].path.length - 1];
  assert.equal(trackEnd.x, 150);
  assert.equal(output.anchors[0].x, -50);
  const texts = calls.filter((c) => c.op === 'fillText').map((c) => c.text);
  for (const text of ['T0', 'T1', '5.5', '6.0', '100 m', '0°T']) assert.ok(texts.includes(text), `${text} in ${texts}`);
  assert.equal(output.projection.pixelsPerMeter, 1);
  assert.equal(painter.getProjection(), output.projection);
  assert.deepEqual(canvas.__twExportLegend, [{ label: 'Team 0', color: '#ff2222' }, { label: 'Team 1', color: '#0000ff' }]);
  assert.ok(Object.isFrozen(output));

  // Hidden logs draw nothing and have no anchor; the full team name mode empties the legend.
  const again = painter.paint({ ...payload, settings: { ...payload.settings, teamNameMode: 'full' } }, { isLogVisible: (log, i) => i === 1 });
  assert.equal(again.anchors[0], null);
  assert.deepEqual(canvas.__twExportLegend, []);
  // A focus set overrides the fleet roles.
  calls.length = 0;
  painter.paint(payload, { focusLogIds: new Set(['log-1']) });
  assert.equal(strokesOf(calls, '#0000ff')[0].lineWidth, 3.5);
  assert.equal(strokesOf(calls, '#ff2222')[0].lineWidth, 2);
});

test('a transient paint refits an auto camera to the visible tracks; a fixed camera stays', () => {
  const payload = trackPayloadFixture({ logs: [{ points: line(11, (i) => ({ x: 1000 + i * 10, y: 500, ts: i * 1000 })) }],
    camera: { fitPixelsPerMeter: 1, contentBounds: { minX: -200, maxX: 200, minY: -150, maxY: 150 } } });
  const { painter } = painterOn();
  const fitted = painter.paint(payload, { transient: true, timeWindow: { fromTsMs: 0, toTsMs: 5000 } });
  assert.equal(fitted.projection.centerXM, 1025);
  assert.equal(fitted.projection.centerYM, 500);
  // Fit factor 1 / raw fit 1 = 1; the 50 m wide window fills 400 px, limited by the minimum span of 1 m.
  assert.equal(fitted.projection.pixelsPerMeter, 8);
  const fixed = painter.paint({ ...payload, camera: { ...payload.camera, mode: 'manual' } }, { transient: true });
  assert.equal(fixed.projection.centerXM, 0);
  assert.equal(fixed.projection.pixelsPerMeter, 1);
});

test('percentile colouring: ranks pick palette colours, gradients across ranks, the boat colour without rank', () => {
  const palette = ['#ffffff', '#000000'];
  const { context } = createRecordingCanvas();
  assert.equal(percentileSegmentStyle(context, { x: 0, y: 0 }, { x: 10, y: 0 }, 255, 255, palette), null);
  assert.equal(percentileSegmentStyle(context, { x: 0, y: 0 }, { x: 10, y: 0 }, 0, 255, palette), 'rgb(255,255,255)');
  assert.equal(percentileSegmentStyle(context, { x: 0, y: 0 }, { x: 0.5, y: 0 }, 0, 254, palette), 'rgb(128,128,128)');
  const gradient = percentileSegmentStyle(context, { x: 0, y: 0 }, { x: 10, y: 0 }, 0, 254, ['#ff0000', '#00ff00', '#0000ff']);
  assert.deepEqual(gradient.stops, [[0, 'rgb(255,0,0)'], [0.5, 'rgb(0,255,0)'], [1, 'rgb(0,0,255)']]);

  const payload = trackPayloadFixture({ logs: [{ points: [{ x: 0, y: 0, ts: 0, colorRank: 255 }, { x: 50, y: 0, ts: 1, colorRank: 255 }] }],
    settings: { percentileColoringEnabled: true, percentileIdentityMode: 'none' }, colorFormatting: { paletteColors: palette, paletteTicks: [] } });
  const { painter, calls } = painterOn();
  painter.paint(payload);
  assert.equal(strokesOf(calls, '#ff2222').length, 1);
});

test('a track leaves out points within a fraction of a device pixel of the last one traced, keeping its ends', () => {
  // A boat that lies still (0.1 m of jitter at 1 px/m), sails ten 10 m steps and lies still again.
  const still = (x0, n, from) => line(n, (i) => ({ x: x0 + (i % 2) * 0.1, y: 0, ts: (from + i) * 1000, colorRank: (from + i) * 10 }));
  const points = [...still(-50, 10, 0), ...line(10, (k) => ({ x: -40 + 10 * k, y: 0, ts: (10 + k) * 1000, colorRank: 100 + k })),
    ...still(50.1, 5, 20)];
  const xs = (path) => path.map((p) => Math.round((p.x - 200) * 100) / 100);
  const moving = line(10, (k) => -40 + 10 * k);
  for (const [name, scaleFactor, expected] of [
    // The jitter is under 0.3 device pixels: the first point, the steps and the last point remain.
    ['at device scale 1', 1, [-50, ...moving, 50.1]],
    // At device scale 4 the same jitter spans 0.4 device pixels and every point is traced.
    ['at device scale 4', 4, points.map((p) => Math.round(p.x * 100) / 100)],
  ]) {
    const payload = trackPayloadFixture({ logs: [{ points }], viewport: { widthPx: 400, heightPx: 300, scaleFactor } });
    const { painter, calls } = painterOn();
    painter.paint(payload);
    const [track] = strokesOf(calls, '#ff2222');
    assert.deepEqual(xs(track.path), expected, name);
    assert.equal(track.path[0].move, true, name);
  }
  // Cut inside the window, the exact end (the tail) follows the run's last point.
  const cut = trackPayloadFixture({ logs: [{ points }], timeWindow: { fromTsMs: 0, toTsMs: 22500 } });
  const { painter, calls } = painterOn();
  painter.paint(cut);
  assert.deepEqual(xs(strokesOf(calls, '#ff2222')[0].path), [-50, ...moving, 50.1, 50.15]);

  // Percentile segments run between the points kept, each coloured from its own ends' ranks.
  const palette = ['#000000', '#ffffff'];
  const coloured = trackPayloadFixture({ logs: [{ points }], settings: { percentileColoringEnabled: true, percentileIdentityMode: 'none' },
    colorFormatting: { paletteColors: palette, paletteTicks: [] } });
  const percentile = painterOn();
  percentile.painter.paint(coloured);
  const segments = percentile.calls.filter((c) => c.op === 'stroke' && c.path.length === 2 && c.path.every((p) => p.y === 150));
  assert.deepEqual(segments.map((c) => xs(c.path)), [-50, ...moving, 50.1].slice(1).map((x, i, rest) => [i ? rest[i - 1] : -50, x]));
  assert.equal(segments[0].strokeStyle.stops[0][1], percentileSegmentStyle(null, { x: 0, y: 0 }, { x: 0, y: 0 }, 0, 0, palette));
});

test('the developer overlay needs the capability, a settled or interactive purpose and an enabled layer', () => {
  const payload = trackPayloadFixture({ developerOverlay: { contractName: 'TillerwiseDeveloperOverlayLayer', contractVersion: 1, enabled: true } });
  assert.equal(shouldPaintDeveloperOverlay(payload, {}, true), true);
  assert.equal(shouldPaintDeveloperOverlay(payload, { purpose: ' Interactive-Time ' }, true), true);
  assert.equal(shouldPaintDeveloperOverlay(payload, { purpose: 'snapshot' }, true), false);
  assert.equal(shouldPaintDeveloperOverlay(payload, {}, false), false);
  assert.equal(shouldPaintDeveloperOverlay({ ...payload, developerOverlay: { ...payload.developerOverlay, contractVersion: 2 } }, {}, true), false);
});

test('the static frame of the payload window is reused; another window recomputes', () => {
  const payload = trackPayloadFixture({ logs: [{ points: line(11, (i) => ({ x: i * 10, y: 0, ts: i * 1000 })) }], timeWindow: { fromTsMs: 0, toTsMs: 4000 } });
  const frame = prepareTrackWindowStaticFrame(payload);
  assert.equal(frame.anchors[0].x, 40);
  assert.equal(frame.paths[0][0].end.x, 40);
  frame.anchors[0] = { ...frame.anchors[0], x: 77 };
  const { painter } = painterOn();
  assert.equal(painter.paint(payload, { staticFrame: frame }).anchors[0].x, 77);
  assert.equal(painter.paint(payload, { staticFrame: frame, timeWindow: { fromTsMs: 0, toTsMs: 6000 } }).anchors[0].x, 60);
  assert.equal(painter.paint(payload, { staticFrame: frame, transient: true }).anchors[0].x, 40);
});

test('transient paints copy a retained track layer while camera and cut tracks stay; anything else draws it again', () => {
  const payload = trackPayloadFixture({
    logs: [{ points: line(11, (i) => ({ x: i * 10, y: 0, ts: i * 1000, cog: 90 })) }, { points: line(11, (i) => ({ x: i * 10, y: 40, ts: i * 1000 })) }],
    overlays: { segmentHighlights: [{ logIndex: 1, paths: [[{ x: 0, y: 40 }, { x: 30, y: 40 }]] }] },
    camera: { mode: 'manual' }, timeWindow: { fromTsMs: 0, toTsMs: 10000 },
  });
  const layers = [];
  const { painter, calls } = painterOn(400, 300, { createLayerCanvas: (w, h) => {
    layers.push(createRecordingCanvas(w, h));
    return layers.at(-1).canvas;
  } });
  const at = (toTsMs, more = {}) => ({ transient: true, timeWindow: { fromTsMs: 0, toTsMs }, ...more });
  const layerStrokes = () => layers.flatMap((layer) => strokesOf(layer.calls, '#ff2222'));
  const copies = () => calls.filter((c) => c.op === 'drawImage' && c.image === layers[0].canvas).length;
  // The boat labels of a first frame give the context its readability decoration.
  painter.paint(payload, {});
  assert.equal(layers.length, 0);
  calls.length = 0;

  const first = painter.paint(payload, at(5000));
  assert.equal(layers.length, 1);
  assert.equal(strokesOf(calls, '#ff2222').length, 0);
  assert.equal(layerStrokes().length, 1);
  assert.equal(layerStrokes()[0].path.at(-1).x, 250);
  assert.deepEqual([first.diagnostics.trackLayerReused, first.diagnostics.segmentHighlightPathCount, copies()], [false, 1, 1]);
  // The same cut tracks: copied again, nothing stroked; the boats and labels above are drawn anew.
  calls.length = 0;
  const same = painter.paint(payload, at(5000));
  assert.equal(layerStrokes().length, 1);
  assert.deepEqual([same.diagnostics.trackLayerReused, same.diagnostics.segmentHighlightPathCount, copies()], [true, 1, 1]);
  assert.ok(calls.some((c) => c.op === 'fillText' && c.text === 'T0'));
  // A window end between two points, a longer cut, a hidden log, another payload (new settings)
  // and another canvas size draw the layer again.
  for (const [label, next, options] of [
    ['interpolated end', payload, at(5500)],
    ['longer window', payload, at(8000)],
    ['hidden log', payload, at(8000, { isLogVisible: (log, i) => i === 0 })],
    ['new settings', { ...payload, settings: { ...payload.settings, lineThickness: 4 } }, at(8000)],
  ]) {
    const before = layerStrokes().length;
    assert.equal(painter.paint(next, options).diagnostics.trackLayerReused, false, label);
    assert.equal(layerStrokes().length, before + 1, label);
  }
  painter.paint({ ...payload, viewport: { ...payload.viewport, widthPx: 500 } }, at(8000));
  assert.equal(layers.length, 2);
  // Background, grid and tracks make one opaque layer; a progress line drawn between them, a
  // transparent paint or a gradient background keep the background and grid on the canvas and
  // only the tracks in the layer.
  const withLine = { ...payload, overlays: { ...payload.overlays, distanceLines: [{ logIndex: 0 }] } };
  for (const [label, next, options, mode] of [
    ['plain', payload, at(8000), 'base'],
    ['progress line', withLine, at(8000), 'tracks'],
    ['progress lines off', { ...withLine, settings: { ...payload.settings, showDistanceLines: false } }, at(8000), 'base'],
    ['transparent', payload, at(8000, { transparent: true }), 'tracks'],
    ['gradient', payload, at(8000, { backgroundColor: { type: 'linear_vertical', top: '#ffffff', bottom: '#000000' } }), 'tracks'],
  ]) {
    calls.length = 0;
    assert.equal(painter.paint(next, options).diagnostics.trackLayerMode, mode, label);
    const gridOnCanvas = calls.some((c) => c.op === 'stroke' && c.strokeStyle === CONTRACT.rendering.gridColor);
    assert.equal(gridOnCanvas, mode === 'tracks', label);
  }
  // The opaque layer holds the map: another map bitmap draws it again.
  const reusedWith = (bitmap) => painter.paint(payload, at(8000, { mapUnderlay: { bitmap, attribution: '' } })).diagnostics.trackLayerReused;
  const map = { width: 1, height: 1 };
  assert.deepEqual([reusedWith(map), reusedWith(map), reusedWith({ width: 1, height: 1 })], [false, true, false]);
  // Settled paints draw the tracks on the canvas itself.
  calls.length = 0;
  const settled = painter.paint(payload, {});
  assert.equal(settled.diagnostics.trackLayerReused, undefined);
  assert.equal(strokesOf(calls, '#ff2222').length, 1);
  assert.equal(calls.filter((c) => c.op === 'drawImage').length, 0);
  // Without a layer canvas a transient paint draws the tracks directly too.
  const bare = painterOn(400, 300, { createLayerCanvas: () => null });
  bare.painter.paint(payload, at(5000));
  assert.equal(strokesOf(bare.calls, '#ff2222').length, 1);
});

test('a dragged time window redraws from the frame before only the strokes near the stretches between the two windows, in painter order', () => {
  // Log 1 runs north across the origin from 10 to 40 s; log 0 runs east and crosses it at 50 s.
  const payload = trackPayloadFixture({
    logs: [{ points: line(101, (i) => ({ x: i * 2 - 100, y: 0, ts: i * 1000 })) }, { points: line(101, (i) => ({ x: 0, y: i * 2 - 100, ts: 10000 + i * 300 })) }],
    camera: { mode: 'manual' }, timeWindow: { fromTsMs: 0, toTsMs: 100000 },
  });
  const { layers, createLayerCanvas } = recordingLayers();
  const { painter } = painterOn(400, 300, { createLayerCanvas });
  const at = (toTsMs, fromTsMs = 0) => ({ transient: true, timeWindow: { fromTsMs, toTsMs } });
  // The boat labels of a settled frame give the context its readability decoration.
  painter.paint(payload, {});
  assert.equal(painter.paint(payload, at(100000)).diagnostics.trackCellsRedrawn, undefined);
  assert.ok(painter.paint(payload, at(53000)).diagnostics.trackCellsRedrawn > 0);
  // The strokes of a frame, on the layer they are drawn on, the layer given them and what the frame's layer composites.
  const frame = (options) => {
    for (const layer of layers) layer.calls.length = 0;
    const out = painter.paint(payload, options);
    const drawn = layers.find((layer) => layer.calls.some((c) => c.op === 'stroke'));
    const kept = layers.find((layer) => layer.calls.some((c) => c.op === 'drawImage' && c.image === drawn?.canvas));
    const target = layers.find((layer) => layer.calls.some((c) => c.op === 'drawImage' && c.image === kept?.canvas));
    return { out, kept, strokes: (drawn?.calls ?? []).filter((c) => c.op === 'stroke'), composed: target?.calls.filter((c) => c.op !== 'save' && c.op !== 'restore') ?? [] };
  };
  // The end moved back by a second: log 0 alone is stroked from near the crossing to its new end,
  // on its own layer; the frame's layer composites, through a clip, the layer under the tracks,
  // then log 0's layer and log 1's over it.
  const back = frame(at(52000));
  assert.deepEqual(back.strokes.map((c) => c.strokeStyle), ['#ff2222']);
  const [red] = back.strokes.map((c) => c.path);
  assert.equal(red.at(-1).x, 204);
  assert.ok(red.length < 12 && red[0].x >= 180, JSON.stringify(red));
  assert.deepEqual(back.composed.map((c) => c.op), ['clip', 'drawImage', 'drawImage', 'drawImage']);
  assert.equal(back.composed[2].image, back.kept.canvas);
  assert.ok(![back.kept.canvas, back.composed[2].image].includes(back.composed[3].image));
  // A dragged start: only log 0's first metres far from log 1 are drawn again.
  const start = frame(at(52000, 1000));
  assert.deepEqual(start.strokes.map((c) => c.strokeStyle), ['#ff2222']);
  assert.ok(start.strokes[0].path.every((p) => p.x < 140), JSON.stringify(start.strokes[0].path));
  // Another payload (new settings) draws the tracks whole.
  assert.equal(painter.paint({ ...payload, settings: { ...payload.settings, lineThickness: 3 } }, at(51000, 1000)).diagnostics.trackCellsRedrawn, undefined);
});

test('paint options: device scale, background gradient or transparency, map bitmap with its attribution, listeners', () => {
  const payload = trackPayloadFixture({ logs: [{ points: line(3, (i) => ({ x: i, y: 0, ts: i })) }] });
  payload.viewport.scaleFactor = 2;
  const seen = [];
  const { painter, calls, canvas } = painterOn(1, 1, { onPaint: (output) => { seen.push(output); throw new Error('listener'); } });
  const bitmap = { bitmap: true };
  const output = painter.paint(payload, { backgroundColor: { type: 'linear_vertical', top: '#111111', bottom: '#222222' },
    mapUnderlay: { bitmap, attribution: '&copy; OpenStreetMap contributors' } });
  assert.deepEqual([canvas.width, canvas.height], [800, 600]);
  assert.equal(output.projection.scale, 2);
  const background = calls.find((c) => c.op === 'fillRect' && c.w === 400);
  assert.deepEqual(background.fillStyle.stops, [[0, '#111111'], [1, '#222222']]);
  assert.equal(calls.find((c) => c.op === 'drawImage').image, bitmap);
  assert.ok(calls.some((c) => c.op === 'fillText' && c.text === '© OpenStreetMap contributors'));
  assert.equal(seen[0], output, 'a failing listener does not fail the paint');
  calls.length = 0;
  painter.paint(payload, { transparent: true });
  assert.equal(calls.filter((c) => c.op === 'fillRect' && c.w === 400).length, 0);
  assert.ok(!calls.some((c) => c.op === 'fillText' && /OpenStreetMap/.test(c.text)), 'no attribution without a map');
});

test('a dragged fleet keeps each boat on a layer of its own: a move strokes again only the boats that moved', () => {
  // Five boats on parallel lines; boats 0-2 end at 40 s.
  const fleet = (size, [sx, sy] = [1, 1]) => trackPayloadFixture({
    ...size, logs: line(5, (k) => ({ points: line(k < 3 ? 41 : 101, (i) => ({ x: (i * 2 - 100) * sx, y: (k * 20 - 40) * sy, ts: i * 1000 })) })),
    camera: { mode: 'manual' }, timeWindow: { fromTsMs: 0, toTsMs: 100000 },
  });
  const colors = ['#ff2222', '#0000ff', '#22aa22', '#aa22aa', '#22aaaa'];
  const { layers, createLayerCanvas } = recordingLayers();
  const { painter } = painterOn(400, 300, { resolveLogColor: (identity, index) => colors[index], createLayerCanvas });
  const at = (toTsMs) => ({ transient: true, timeWindow: { fromTsMs: 0, toTsMs } });
  const frame = (payload, options) => {
    for (const layer of layers) layer.calls.length = 0;
    const out = painter.paint(payload, options);
    const tracks = (layer) => layer.calls.filter((c) => c.op === 'stroke' && colors.includes(c.strokeStyle));
    const stroked = layers.filter((layer) => tracks(layer).length > 0);
    return { out, stroked, strokes: stroked.map((layer) => tracks(layer)), colours: stroked.map((layer) => tracks(layer).map((c) => c.strokeStyle)) };
  };
  const ops = (layer) => layer.calls.map((c) => c.op).filter((op) => op !== 'save' && op !== 'restore');
  const payload = fleet({});
  painter.paint(payload, {});
  painter.paint(payload, at(100000));
  // The first moved frame draws each boat whole on a layer of its own.
  const first = frame(payload, at(95000));
  assert.equal(first.out.diagnostics.trackMovedLayers, 5);
  assert.deepEqual(first.colours, colors.map((c) => [c]));
  const own = first.stroked;
  // Each layer covers the cells the fleet's strokes reach and a cell beyond, not the whole frame.
  assert.deepEqual(own.map((layer) => [layer.canvas.width, layer.canvas.height]), line(5, () => [288, 192]));
  // Only boats 3 and 4 reach past 40 s: each is stroked again near its new end on the scratch
  // layer and taken into its layer cell by cell; the frame's layer composites the five layers, in
  // painter order, over the layer under the tracks, through a clip of one rectangle, the bounds of
  // the changed cells (whole cells about the two boats' new ends).
  const next = frame(payload, at(90000));
  assert.deepEqual(next.colours, [colors.slice(3)]);
  assert.ok(!own.includes(next.stroked[0]));
  for (const { path } of next.strokes[0]) assert.ok(path.length < 20 && path.every((p) => p.x >= 150), JSON.stringify(path));
  assert.deepEqual(own.map((layer) => [...new Set(ops(layer))]), [[], [], [], ['clearRect', 'drawImage'], ['clearRect', 'drawImage']]);
  const target = layers.find((layer) => layer.calls.some((c) => c.op === 'drawImage' && c.image === own[4].canvas));
  assert.equal(ops(target)[0], 'clip');
  assert.deepEqual(target.calls.find((c) => c.op === 'clip').rects, [[256, 96, 64, 64]]);
  assert.deepEqual(target.calls.filter((c) => c.op === 'drawImage').map((c) => c.image).slice(1), own.map((layer) => layer.canvas));
  assert.deepEqual(target.calls.filter((c) => c.op === 'drawImage').slice(1).map((c) => c.args), line(5, () => [64, 64]));
  // A window dragged wider than the strokes the layers were made for: they are made anew over the
  // cells the strokes now reach, and drawn whole.
  const grown = fleet({});
  painter.paint(grown, {});
  painter.paint(grown, at(30000));
  const narrow = frame(grown, at(25000)).stroked;
  assert.deepEqual(narrow.map((layer) => layer.canvas.width), line(5, () => 128));
  const wide = frame(grown, at(90000));
  assert.deepEqual(wide.colours, colors.map((c) => [c]));
  assert.ok(wide.stroked.every((layer) => !narrow.includes(layer) && layer.canvas.width === 256));
  assert.ok(narrow.every((layer) => layer.canvas.width === 0), 'the narrow layers are let go');
  // Where a layer each would take too much memory, neighbours in painter order share one.
  const large = fleet({ width: 2500, height: 2000 }, [12, 24]);
  painter.paint(large, {});
  painter.paint(large, at(100000));
  const shared = frame(large, at(95000));
  assert.equal(shared.out.diagnostics.trackMovedLayers, 3);
  assert.deepEqual(shared.colours, [colors.slice(0, 2), colors.slice(2, 4), colors.slice(4)]);
});

test('a dragged fleet draws its boats again from kept bases: a move strokes only the window beside each base', () => {
  // Three boats on parallel lines, a point a second; the end dragged back a second a move.
  const payload = trackPayloadFixture({
    logs: line(3, (k) => ({ points: line(201, (i) => ({ x: i - 100, y: k * 40 - 40, ts: i * 1000 })) })),
    camera: { mode: 'manual' }, timeWindow: { fromTsMs: 0, toTsMs: 200000 },
  });
  const colors = ['#ff2222', '#0000ff', '#22aa22'];
  const { layers, createLayerCanvas } = recordingLayers();
  const { painter } = painterOn(400, 300, { resolveLogColor: (identity, index) => colors[index], createLayerCanvas });
  const at = (toTsMs) => ({ transient: true, timeWindow: { fromTsMs: 0, toTsMs } });
  const frame = (options) => {
    for (const layer of layers) layer.calls.length = 0;
    const out = painter.paint(payload, options);
    const strokes = layers.flatMap((layer) => layer.calls.filter((c) => c.op === 'stroke' && colors.includes(c.strokeStyle)));
    return { based: out.diagnostics.trackBasedBoats, drawn: out.diagnostics.trackBasesDrawn, strokes };
  };
  painter.paint(payload, {});
  painter.paint(payload, at(200000));
  const moves = line(60, (k) => frame(at(199000 - k * 1000)));
  // The first move draws each boat whole on its layer and a base for each, ending further back boat
  // by boat.
  assert.deepEqual([moves[0].based, moves[0].drawn], [3, 3]);
  const ends = colors.map((c) => Math.min(...moves[0].strokes.filter((s) => s.strokeStyle === c && s.path.length > 20).map((s) => s.path.at(-1).x)));
  assert.ok(ends[0] > ends[1] && ends[1] > ends[2], JSON.stringify(ends));
  // Later moves draw at most one base again each, and otherwise only short strokes near the end.
  const later = moves.slice(1);
  assert.ok(later.every((m) => m.based === 3 && m.drawn <= 1), JSON.stringify(later.map((m) => [m.based, m.drawn])));
  assert.ok(later.reduce((n, m) => n + m.drawn, 0) >= 3);
  for (const m of later.filter((f) => f.drawn === 0)) assert.ok(m.strokes.every((s) => s.path.length < 60), JSON.stringify(m.strokes.map((s) => s.path.length)));
  // A move long against the window keeps none, and lets their layers go (three bases and two
  // scratch layers); short moves again draw every base anew.
  const freed = () => layers.filter((layer) => layer.canvas.width === 0).length;
  const before = freed();
  assert.equal(frame(at(200000)).based, 0);
  assert.equal(freed() - before, 5);
  const again = line(12, (k) => frame(at(199000 - k * 1000)));
  const resumed = again.findIndex((m) => m.based === 3);
  assert.ok(resumed > 0 && again.slice(0, resumed).every((m) => m.based === 0), JSON.stringify(again.map((m) => m.based)));
  assert.equal(again[resumed].drawn, 3);
  assert.equal(frame(at(40000)).based, 0);
});

test('a dragged frame keeps the maneuver labels on a layer: a move draws again only the labels near those that left the window', () => {
  // A label every 10 s along two boats' lines, 200 m apart.
  const maneuvers = [0, 1].flatMap((k) => line(10, (i) => ({ logIndex: k, label: `${k}-${i}`, x: i * 20 - 100, y: k * 200 - 100, timestampMs: i * 10000 })));
  const payload = trackPayloadFixture({
    logs: [0, 1].map((k) => ({ points: line(101, (i) => ({ x: i * 2 - 100, y: k * 200 - 100, ts: i * 1000 })) })),
    overlays: { maneuvers }, camera: { mode: 'manual' }, timeWindow: { fromTsMs: 0, toTsMs: 100000 },
  });
  const { layers, createLayerCanvas } = recordingLayers();
  const { painter, calls } = painterOn(400, 300, { createLayerCanvas });
  const labelsOf = (list) => list.filter((c) => c.op === 'fillText' && /^\d-\d$/.test(c.text)).map((c) => c.text);
  const frame = (toTsMs) => {
    calls.length = 0;
    for (const layer of layers) layer.calls.length = 0;
    const out = painter.paint(payload, toTsMs === undefined ? {} : { transient: true, timeWindow: { fromTsMs: 0, toTsMs } });
    return { out, main: labelsOf(calls), composited: calls.filter((c) => c.op === 'drawImage').map((c) => c.image) };
  };
  // A settled frame draws them on the frame.
  const all = maneuvers.map((m) => m.label);
  assert.deepEqual(frame().main, all);
  // A dragged one on a layer composited onto the frame.
  const whole = frame(100000);
  const kept = layers.find((layer) => labelsOf(layer.calls).length > 0);
  assert.deepEqual([whole.main, labelsOf(kept.calls), whole.out.diagnostics.textRedrawn], [[], all, -1]);
  assert.ok(whole.composited.includes(kept.canvas));
  // It covers the cells the labels reach and a cell beyond, at their place on the frame.
  const placed = calls.find((c) => c.op === 'drawImage' && c.image === kept.canvas);
  assert.deepEqual([kept.canvas.width, kept.canvas.height, ...placed.args], [272, 272, 80, 16]);
  // The end moved back past each boat's last label: the cells it reached are cleared and drawn
  // again from a scratch layer, with the labels still in the window there (its neighbours 20 and 40 px away).
  const back = frame(85000);
  assert.deepEqual(labelsOf(kept.calls), []);
  assert.ok(['clearRect', 'drawImage'].every((op) => kept.calls.some((c) => c.op === op)));
  const scratch = layers.find((layer) => layer !== kept && labelsOf(layer.calls).length > 0);
  assert.deepEqual(labelsOf(scratch.calls), ['0-7', '0-8', '1-7', '1-8']);
  assert.equal(back.out.diagnostics.textRedrawn, 4);
  assert.ok(back.composited.includes(kept.canvas) && back.main.length === 0);
  // The same window again draws nothing new.
  assert.equal(frame(85000).out.diagnostics.textRedrawn, 0);
  // Moves back and forth compare each frame's labels with the frame before's: the labels that come
  // back are drawn again each time, and a window met again draws nothing.
  for (let k = 0; k < 3; k += 1) {
    for (const layer of layers) layer.calls.length = 0;
    const forth = frame(100000);
    const drawn = layers.filter((layer) => layer !== kept).flatMap((layer) => labelsOf(layer.calls));
    assert.ok(['0-9', '1-9'].every((label) => drawn.includes(label)) && forth.out.diagnostics.textRedrawn === drawn.length, JSON.stringify(drawn));
    assert.equal(frame(100000).out.diagnostics.textRedrawn, 0);
    assert.equal(frame(85000).out.diagnostics.textRedrawn, 4);
  }
});

test('maneuver labels follow the view: the same markers in another view are placed anew', () => {
  const maneuvers = [{ logIndex: 0, label: '0-1', x: 10, y: 20, timestampMs: 1000 }];
  const logs = [{ points: line(11, (i) => ({ x: i * 10, y: 0, ts: i * 1000 })) }];
  const { painter, calls } = painterOn(400, 300);
  const placed = (camera) => {
    calls.length = 0;
    painter.paint(trackPayloadFixture({ logs, overlays: { maneuvers }, camera: { mode: 'manual', ...camera } }), {});
    return calls.filter((c) => c.op === 'fillText' && c.text === '0-1').map((c) => [c.x, c.y]);
  };
  assert.deepEqual(placed({}), [[218, 130]]);
  assert.deepEqual(placed({}), [[218, 130]]);
  assert.deepEqual(placed({ centerXM: 50 }), [[168, 130]]);
  assert.deepEqual(placed({ pixelsPerMeter: 2 }), [[228, 110]]);
  assert.deepEqual(placed({}), [[218, 130]]);
});

test('many maneuver labels are kept in runs on layers of their own: a move draws again only the runs whose labels changed', () => {
  // 70 labels a boat, boat 0's before 35 s, boat 1's until 69 s: two runs of labels.
  const maneuvers = [0, 1].flatMap((k) => line(70, (i) => ({ logIndex: k, label: `${k}:${i}`, x: (i % 10) * 30 - 150, y: k * 120 - 100 + Math.floor(i / 10) * 10,
    timestampMs: (k === 0 ? i / 2 : i) * 1000 })));
  const payload = trackPayloadFixture({
    logs: [0, 1].map((k) => ({ points: line(101, (i) => ({ x: i * 2 - 100, y: k * 120 - 100, ts: i * 1000 })) })),
    overlays: { maneuvers }, camera: { mode: 'manual' }, timeWindow: { fromTsMs: 0, toTsMs: 100000 },
  });
  const { layers, createLayerCanvas } = recordingLayers();
  const { painter } = painterOn(400, 300, { createLayerCanvas });
  const labelsOf = (layer) => layer.calls.filter((c) => c.op === 'fillText' && c.text.includes(':')).map((c) => c.text);
  painter.paint(payload, {});
  const first = painter.paint(payload, { transient: true, timeWindow: { fromTsMs: 0, toTsMs: 100000 } });
  assert.equal(first.diagnostics.textLayers, 2);
  const runs = layers.filter((layer) => labelsOf(layer).length > 0);
  assert.deepEqual(runs.map((layer) => labelsOf(layer).length), [70, 70]);
  for (const layer of layers) layer.calls.length = 0;
  // Boat 1's last ten labels leave: only its run is drawn again, near them.
  const back = painter.paint(payload, { transient: true, timeWindow: { fromTsMs: 0, toTsMs: 59500 } });
  const drawn = layers.flatMap(labelsOf);
  assert.ok(drawn.length > 0 && drawn.every((text) => text.startsWith('1:')) && back.diagnostics.textRedrawn === drawn.length, JSON.stringify(drawn));
  assert.deepEqual(runs[0].calls, []);
  // The layer of both runs takes them again, in order, through one rectangle about the changed cells.
  const top = layers.find((layer) => layer.calls.some((c) => c.op === 'drawImage' && c.image === runs[1].canvas));
  assert.equal(top.calls.filter((c) => c.op === 'clip').map((c) => c.rects.length).join(), '1');
  assert.deepEqual(top.calls.filter((c) => c.op === 'drawImage').map((c) => c.image), runs.map((layer) => layer.canvas));
  // Back and forth: each run compares its labels with its own of the frame before, so those that
  // come back are drawn again every time, in boat 1's run only.
  for (let k = 0; k < 3; k += 1) {
    for (const layer of layers) layer.calls.length = 0;
    const forth = painter.paint(payload, { transient: true, timeWindow: { fromTsMs: 0, toTsMs: 100000 } });
    const again = layers.flatMap(labelsOf);
    assert.ok(['1:60', '1:69'].every((label) => again.includes(label)) && again.every((text) => text.startsWith('1:')), JSON.stringify(again));
    assert.equal(forth.diagnostics.textRedrawn, again.length);
    assert.equal(painter.paint(payload, { transient: true, timeWindow: { fromTsMs: 0, toTsMs: 100000 } }).diagnostics.textRedrawn, 0);
    assert.equal(painter.paint(payload, { transient: true, timeWindow: { fromTsMs: 0, toTsMs: 59500 } }).diagnostics.textRedrawn, drawn.length);
  }
});

test('a payload forgotten lets the kept layers go of it, their canvases kept; a released one draws nothing', () => {
  const maneuvers = [0, 1].flatMap((k) => line(10, (i) => ({ logIndex: k, label: `${k}-${i}`, x: i * 20 - 100, y: k * 200 - 100, timestampMs: i * 10000 })));
  const bytes = new Uint8Array(8);
  const payload = { ...trackPayloadFixture({
    logs: [0, 1].map((k) => ({ points: line(101, (i) => ({ x: i * 2 - 100, y: k * 200 - 100, ts: i * 1000 })) })),
    overlays: { maneuvers }, camera: { mode: 'manual' }, timeWindow: { fromTsMs: 0, toTsMs: 100000 },
  }), packedBytes: bytes };
  const { layers, createLayerCanvas } = recordingLayers();
  const { painter, calls } = painterOn(400, 300, { createLayerCanvas });
  const drag = (toTsMs) => painter.paint(payload, { transient: true, timeWindow: { fromTsMs: 0, toTsMs } }).diagnostics;
  painter.paint(payload, {});
  drag(90000);
  const again = drag(85000);
  assert.deepEqual([again.trackLayerReused, again.textRedrawn >= 0], [false, true], 'the labels drawn from the frame before');
  const made = layers.length;
  painter.forget({ ...payload });
  assert.equal(drag(85000).trackLayerReused, true, 'another payload forgotten: nothing let go');
  painter.forget(payload);
  const after = drag(85000);
  assert.deepEqual([after.trackLayerReused, after.textRedrawn, layers.length], [false, -1, made], 'drawn whole on the same layers');

  structuredClone(bytes.buffer, { transfer: [bytes.buffer] });
  calls.length = 0;
  assert.equal(painter.paint(payload, {}), null);
  assert.equal(painter.paint(payload, { transient: true, timeWindow: { fromTsMs: 0, toTsMs: 50000 } }), null);
  assert.deepEqual(calls, []);
});

test('a settled frame after a drag gives back the bitmaps of the layers its frames kept; the next drag draws them whole again', () => {
  // Three boats on parallel lines with a label every 20 s, the end dragged back a second a move.
  const maneuvers = line(3, (k) => line(10, (i) => ({ logIndex: k, label: `${k}-${i}`, x: i * 20 - 100, y: k * 40 - 40, timestampMs: i * 20000 }))).flat();
  const payload = trackPayloadFixture({
    logs: line(3, (k) => ({ points: line(201, (i) => ({ x: i - 100, y: k * 40 - 40, ts: i * 1000 })) })),
    overlays: { maneuvers }, camera: { mode: 'manual' }, timeWindow: { fromTsMs: 0, toTsMs: 200000 },
  });
  const { layers, createLayerCanvas } = recordingLayers();
  const { painter } = painterOn(400, 300, { createLayerCanvas });
  const at = (toTsMs) => ({ transient: true, timeWindow: { fromTsMs: 0, toTsMs } });
  const held = () => layers.filter((layer) => layer.canvas.width > 0 && layer.canvas.height > 0);
  const drag = () => line(4, (k) => painter.paint(payload, at(200000 - k * 1000))).at(-1);
  painter.paint(payload, {});
  const moved = drag();
  assert.deepEqual([moved.diagnostics.trackMovedLayers, moved.diagnostics.trackBasedBoats], [3, 3]);
  assert.ok(moved.diagnostics.textRedrawn >= 0);
  // The slot, the boats' layers, their bases and scratches and the labels' layer.
  assert.ok(held().length >= 8, String(held().length));
  painter.paint(payload, {});
  assert.deepEqual(held(), []);
  const made = layers.length;
  const first = painter.paint(payload, at(197000));
  assert.deepEqual([first.diagnostics.trackLayerReused, first.diagnostics.trackCellsRedrawn, first.diagnostics.textRedrawn], [false, undefined, -1]);
  assert.ok(layers.length > made);
  assert.equal(drag().diagnostics.trackBasedBoats, 3);
});
