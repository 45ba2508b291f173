// The track painter's texts and markers: label value format, progress gaps and their placement,
// podium badge choice, segment winner bars, boat labels, values along the track and the time filter.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createTrackWindowCoreScenePainter } from '../../js/services/track-scene/core-scene-painter.js';
import {
  choosePodiumBadges, formatTrackBoatLabelValue, overlapsTimeWindow, placeTrackProgressGap, prepareTrackProgressGaps, valuesAlongTrackPadding,
} from '../../js/services/track-scene/core-scene-painter-labels.js';
import { createRecordingCanvas } from './support/fake-canvas-2d.mjs';
import { trackPayloadFixture } from './support/track-payload-fixture.mjs';

const texts = (calls) => calls.filter((c) => c.op === 'fillText');
const still = (x, y) => [{ x, y, ts: 0, cog: 0 }, { x, y, ts: 1000, cog: 0 }];

function paint(payload, paintOptions = {}) {
  const recording = createRecordingCanvas(payload.viewport.widthPx, payload.viewport.heightPx);
  const painter = createTrackWindowCoreScenePainter({ canvas: recording.canvas, context: recording.context,
    resolveLogColor: (identity, index) => ['#ff2222', '#0000ff', '#22aa22', '#ffa500', '#808080'][index] });
  return { output: painter.paint(payload, paintOptions), calls: recording.calls };
}

test('label values: one decimal below 100, whole numbers above, no negative zero, a dash without value', () => {
  for (const [value, text] of [[-0.04, '0.0'], [99.96, '100.0'], [100, '100'], [-12.34, '-12.3'], [Number.NaN, '-'], [null, '-'], [-0.4, '-0.4']]) {
    assert.equal(formatTrackBoatLabelValue(value, undefined), text, String(value));
  }
  assert.equal(formatTrackBoatLabelValue(3.14159, { valuePrecision: { belowThresholdDigits: 3 } }), '3.142');
});

test('progress gaps pair boats by the focus rule and label whole metres', () => {
  const row = (logIndex, y, extra = {}) => ({ logIndex, y, focus: false, leaderLine: false, ...extra });
  assert.deepEqual(prepareTrackProgressGaps([row(0, 0), row(1, 12.49), row(2, 12.5)], 3, true).map((g) => [g.firstLogIndex, g.secondLogIndex, g.label]),
    [[0, 1, '12 m'], [0, 2, '13 m'], [1, 2, '0 m']]);
  const five = [row(0, 0, { focus: true }), row(1, 5), row(2, 9, { leaderLine: true }), row(3, 1), row(4, 2)];
  assert.deepEqual(prepareTrackProgressGaps(five, 5, true).map((g) => [g.firstLogIndex, g.secondLogIndex]), [[0, 2]]);
  const twoFocus = [row(0, 0, { focus: true }), row(1, 5), row(2, 9, { focus: true }), row(3, 1), row(4, 2)];
  assert.deepEqual(prepareTrackProgressGaps(twoFocus, 5, true).map((g) => [g.firstLogIndex, g.secondLogIndex]), [[0, 2]]);
  assert.deepEqual(prepareTrackProgressGaps([row(0, 0), row(1, 5)], 2, false), []);
  assert.deepEqual(prepareTrackProgressGaps([row(0, Number.NaN), row(1, 5)], 2, true), []);
});

test('a gap label takes the candidate x with the least overlap, off the canvas it is not placed', () => {
  const base = { width: 400, height: 300, preferredX: 100, middle: 150, upper: 100, lower: 200, halfWidth: 20, halfHeight: 10, tickHalfWidth: 5 };
  assert.deepEqual(placeTrackProgressGap({ ...base, occupied: [] }).x, 100);
  // An obstacle over the preferred place moves the label just left of it (nearer than its right side).
  const moved = placeTrackProgressGap({ ...base, occupied: [{ x: 60, y: 0, w: 100, h: 300 }] });
  assert.equal(moved.x, 60 - 20 - 2);
  assert.equal(moved.labelY, 150);
  assert.equal(moved.boxes.length, 2);
  // An obstacle beside the bracket but above the label moves it by the bracket's overlap alone (the
  // nearer of two equally near sides, in candidate order); one below both only offers candidates.
  const beside = [{ x: 80, y: 110, w: 40, h: 20 }, { x: 0, y: 250, w: 60, h: 30 }];
  assert.equal(placeTrackProgressGap({ ...base, occupied: beside }).x, 58);
  assert.equal(placeTrackProgressGap({ ...base, occupied: [beside[1]] }).x, 100);
  assert.equal(placeTrackProgressGap({ ...base, middle: -5, occupied: [] }), null);
  assert.equal(placeTrackProgressGap({ ...base, height: 20, middle: 10, occupied: [] }), null);
  // The label is kept 4 px plus its half height inside the canvas.
  assert.equal(placeTrackProgressGap({ ...base, middle: 2, upper: 0, lower: 4, occupied: [] }).labelY, 14);
});

test('podium badges: one per rank and round, 96 px between equal ranks and 40 px between others', () => {
  const toScreen = (x, y) => ({ x, y });
  const same = Array.from({ length: 4 }, () => ({ rank: 1, x: 100, y: 100 }));
  assert.equal(choosePodiumBadges(same, toScreen, { width: 400, height: 300 }).length, 1);
  const spread = [{ rank: 1, x: 100, y: 100 }, { rank: 1, x: 190, y: 100 }, { rank: 1, x: 200, y: 100 }, { rank: 2, x: 100, y: 139 },
    { rank: 2, x: 100, y: 141 }, { rank: 1.9, x: 5, y: 5 }];
  const chosen = choosePodiumBadges(spread, toScreen, { width: 400, height: 300 }).map((b) => [b.rank, b.x, b.y]);
  assert.deepEqual(chosen, [[1, 100, 100], [2, 100, 141], [1, 200, 100]]);
});

test('segment winners: bars at the edge of the record or the contract, skipped while dragging', () => {
  const payload = trackPayloadFixture({ logs: [{ points: still(0, 0) }, { points: still(0, 50) }], settings: { showSegmentWinners: true },
    overlays: { segmentWinners: [{ logIndex: 1, lowerY: -20, upperY: 20, edge: 'Leading', label: ' T1 ' }, { logIndex: 0, lowerY: 30, upperY: 60, edge: 'top', label: 'T0' }] } });
  const { calls } = paint(payload);
  const bars = calls.filter((c) => c.op === 'stroke' && c.lineWidth === 3 && c.path.length === 2 && c.path[0].x === c.path[1].x);
  assert.deepEqual(bars.map((b) => [b.strokeStyle, b.path[0].x, b.path[0].y, b.path[1].y]), [['#0000ff', 1.5, 170, 130], ['#ff2222', 398.5, 120, 90]]);
  const labels = texts(calls).filter((c) => c.text === 'T1' && c.textAlign === 'left' || c.text === 'T0' && c.textAlign === 'right');
  assert.deepEqual(labels.map((c) => [c.text, c.x, c.y]), [['T1', 8.5, 150], ['T0', 391.5, 105]]);
  assert.equal(paint(payload, { transient: true }).calls.filter((c) => c.op === 'stroke' && c.lineWidth === 3 && c.path[0]?.x === 398.5).length, 0);
  assert.equal(paint({ ...payload, segmentWinnerMode: 'None' }).calls.filter((c) => c.op === 'stroke' && c.path[0]?.x === 398.5).length, 0);
});

test('boat labels: value over name above the boat, neutral dot style, hidden names', () => {
  const payload = trackPayloadFixture({ logs: [{ points: [{ x: 0, y: 0, ts: 0, cog: 0, value: 7.26 }, { x: 0, y: 0, ts: 1, cog: 0, value: 7.26 }] }],
    settings: { showBoatShapes: false, showValues: true } });
  const { calls, output } = paint(payload);
  const drawn = texts(calls).filter((c) => ['7.3', 'T0'].includes(c.text));
  assert.deepEqual(drawn.map((c) => c.text), ['7.3', 'T0']);
  // Boat at (200, 150), radius 2: block of 13 + 2 + 13 px ends 6 px above the boat's edge.
  assert.equal(drawn[1].y, 150 - 2 - 6 - 6.5);
  assert.equal(drawn[0].y, 150 - 2 - 6 - 28 + 6.5);
  assert.equal(output.anchors[0].value.toFixed(2), '7.26');
  const neutral = paint({ ...payload, settings: { ...payload.settings, boatLabelStyle: 'neutral_dot' } }).calls;
  assert.equal(texts(neutral).find((c) => c.text === 'T0').fillStyle, '#18222C');
  assert.ok(neutral.some((c) => c.op === 'fill' && c.fillStyle === '#ff2222' && c.path[0]?.arc && c.path[0].r === 3));
  const hidden = paint({ ...payload, settings: { ...payload.settings, teamNameMode: 'hidden', showValues: false } }).calls;
  assert.equal(texts(hidden).filter((c) => c.text === 'T0' || c.text === '7.3').length, 0);
});

test('values along the track: padding by density, readings drawn clear of the boats and each other', () => {
  assert.equal(valuesAlongTrackPadding(0, { minimumGap: 0.5, haloWidth: 3 }, 1), 5.75);
  assert.equal(valuesAlongTrackPadding(100, { minimumGap: 0.5, haloWidth: 3 }, 1), 1.75);
  assert.equal(valuesAlongTrackPadding(250, {}, 1), 1.75);
  const readings = [{ x: -150, y: -100, text: '6.1' }, { x: -149, y: -100, text: '6.2' }, { x: 100, y: -100, text: '6.3' }, { x: 0, y: 0, text: '9.9' }];
  const payload = trackPayloadFixture({ logs: [{ points: still(0, 0), valuesAlongTrack: readings }], settings: { showValuesAlongTrack: true },
    valuesAlongTrackFormatting: { label: 'Speed', units: 'kn' } });
  const shown = texts(paint(payload).calls).map((c) => c.text);
  assert.ok(shown.includes('6.1') && shown.includes('6.3'), shown.join());
  assert.ok(!shown.includes('6.2'), 'overlapping reading');
  assert.ok(!shown.includes('9.9'), 'reading under the boat');
  assert.ok(shown.includes('Speed · kn'));
});

test('progress gaps are drawn between boats with progress lines, with their label', () => {
  const payload = trackPayloadFixture({ logs: [{ points: still(-50, 0) }, { points: still(50, 40) }], settings: { showDistanceLines: true },
    overlays: { distanceLines: [{ logIndex: 0, isLeader: false }, { logIndex: 1, isLeader: true }] } });
  const { output, calls } = paint(payload);
  assert.deepEqual(output.progressGaps.map((g) => g.label), ['40 m']);
  assert.ok(texts(calls).some((c) => c.text === '40 m'));
  const lines = calls.filter((c) => c.op === 'stroke' && c.path.length === 2 && c.path[0].x === 0 && c.path[1].x === 400);
  assert.equal(lines.length, 2);
  // Without the ordinary lines only the leader's is drawn, and no pair is left.
  const leaderOnly = paint({ ...payload, settings: { ...payload.settings, showDistanceLines: false, showLeaderDistanceLine: true } });
  assert.equal(leaderOnly.calls.filter((c) => c.op === 'stroke' && c.path.length === 2 && c.path[0].x === 0 && c.path[1].x === 400).length, 1);
});

test('the time filter: visibility spans first, else the time stamp inside the window', () => {
  const window = { fromTsMs: 100, toTsMs: 200 };
  for (const [item, shown] of [
    [{}, true], [{ timestampMs: 150 }, true], [{ timestampMs: 250 }, false], [{ timestampMs: null }, true],
    [{ visibleFromTsMs: 201 }, false], [{ visibleToTsMs: 99 }, false], [{ visibleFromTsMs: 150, visibleToTsMs: 400, timestampMs: 999 }, true],
  ]) assert.equal(overlapsTimeWindow(item, window), shown, JSON.stringify(item));
  assert.equal(overlapsTimeWindow({ timestampMs: 5 }, null), true);
});

test('course lines: start line hulls and bias texts only when long enough; gate lines by the bias mode', () => {
  const start = { kind: 'start', aX: -150, aY: 0, bX: 150, bY: 20, biasAngleDeg: 3.8, lengthMeters: 300.7 };
  const gate = { kind: 'gate', aX: -20, aY: 100, bX: 20, bY: 100, biasMeters: 0, timestampMs: 5000 };
  const payload = trackPayloadFixture({ logs: [{ points: still(0, 0) }], timeWindow: { fromTsMs: 0, toTsMs: 1000 },
    overlays: { startFinishLines: [start], gateLines: [gate] } });
  const { calls, output } = paint(payload);
  const shown = texts(calls).map((c) => c.text);
  for (const text of ['301m', '20m', '4°']) assert.ok(shown.includes(text), `${text} in ${shown}`);
  assert.ok(calls.some((c) => c.op === 'fill' && c.fillStyle === '#ff3c2c') && calls.some((c) => c.op === 'fill' && c.fillStyle === '#34c759'));
  assert.equal(output.paintedGateLineCount, 0);
  assert.equal(paint({ ...payload, settings: { ...payload.settings, gateBiasMode: 'show' } }).output.paintedGateLineCount, 1);
  const short = paint({ ...payload, overlays: { ...payload.overlays, startFinishLines: [{ ...start, aX: -10, bX: 10, bY: 1 }] } });
  assert.ok(!texts(short.calls).some((c) => /m$|°$/.test(c.text) && c.text !== '100 m'));
  assert.equal(paint(payload, { showCourseLines: false }).calls.filter((c) => c.op === 'fill' && c.fillStyle === '#ff3c2c').length, 0);
});

test('start-line distance: an arrow from the hull to the line with the metres, only at the prepared time', () => {
  const geometry = { cogDistance: { boat: { x: 0, y: 0 }, line: { x: 0, y: 30 }, meters: 30.04 }, headingDistance: { boat: { x: 0, y: 0 }, line: { x: 10, y: 30 }, meters: 31.6 } };
  const payload = trackPayloadFixture({ logs: [{ points: still(0, 0), boatAnchor: { x: 0, y: 0, timestampMs: 1000, cogDeg: 0 }, boatGeometry: geometry }],
    timeWindow: { fromTsMs: 0, toTsMs: 1000 }, settings: { showStartLineDistance: true } });
  const shown = (p, o) => texts(paint(p, o).calls).map((c) => c.text).filter((t) => / m$/.test(t) && t !== '100 m');
  assert.deepEqual(shown(payload), ['30.0 m']);
  assert.deepEqual(shown({ ...payload, settings: { ...payload.settings, boatRotationMode: 'heading' } }), ['31.6 m']);
  assert.deepEqual(shown(payload, { timeWindow: { fromTsMs: 0, toTsMs: 500 } }), []);
});
