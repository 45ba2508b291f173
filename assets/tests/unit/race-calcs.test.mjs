import test from 'node:test';
import assert from 'node:assert/strict';
import { createRaceCalcsUtils, createAppStartMarksRuntimeUtils } from '../../js/shared/race-calcs.js';

const calcs = createRaceCalcsUtils();
const M_PER_DEG_LAT = 111194.9;
// A point `north` and `east` metres from (45, 7).
const at = (north, east, twd) => ({ lat: 45 + north / M_PER_DEG_LAT, lon: 7 + east / (M_PER_DEG_LAT * Math.cos(45 * Math.PI / 180)), twd });

test('start line bias: length, angle and along-wind advantage; degenerate lines give nulls', () => {
  // Line square to a north wind: port end west, starboard end east.
  const square = calcs.computeStartLineBiasInfo(at(0, -50), at(0, 50), 0);
  assert.ok(Math.abs(square.lineLength - 100) < 0.5);
  assert.ok(Math.abs(square.biasAngle) < 0.1 && Math.abs(square.lineBiasDistance) < 0.5);
  // Port end 10 m further upwind: the bias angle is about -5.7 degrees.
  const biased = calcs.computeStartLineBiasInfo(at(10, -50), at(0, 50), 0);
  assert.ok(Math.abs(biased.biasAngle - -5.71) < 0.1, String(biased.biasAngle));
  assert.ok(Math.abs(biased.lineBiasDistance - -10) < 0.3, String(biased.lineBiasDistance));
  for (const [port, stbd, wind] of [[at(0, 0), at(0, 0), 0], [null, at(0, 1), 0], [{ lat: NaN, lon: 7 }, at(0, 1), 0]]) {
    assert.deepEqual(calcs.computeStartLineBiasInfo(port, stbd, wind), { lineLength: null, biasAngle: null, lineBiasDistance: null });
  }
  const noWind = calcs.computeStartLineBiasInfo(at(0, -50), at(0, 50), NaN);
  assert.ok(noWind.lineLength > 99 && noWind.biasAngle === null && noWind.lineBiasDistance === null);
});

test('bias triangle: lower point first, corner under the upper point; non-finite gives null', () => {
  assert.deepEqual(calcs.buildStartBiasRightTriangle({ x: 0, y: 5 }, { x: 10, y: 1 }),
    { lower: { x: 10, y: 1 }, upper: { x: 0, y: 5 }, corner: { x: 0, y: 1 }, heightM: 4 });
  assert.equal(calcs.buildStartBiasRightTriangle({ x: 0, y: 0 }, { x: 1, y: 0 }).lower.x, 0);
  assert.equal(calcs.buildStartBiasRightTriangle({ x: 0, y: NaN }, { x: 1, y: 0 }), null);
});

test('gate bias: square gates are unavailable, the favoured mark flips for a top gate, text side mirrored', () => {
  const a = at(20, -30, 0);
  const b = at(0, 30, 0);
  const leeward = calcs.computeGateBiasInfo(a, b, 0, false);
  // Marks 20 m apart along the wind: the bias is twice that separation.
  assert.ok(leeward.available && Math.abs(leeward.biasMeters - 40) < 0.4);
  assert.equal(leeward.moreUpwindMark, a);
  assert.equal(leeward.favoredMark, a);
  assert.equal(calcs.computeGateBiasInfo(a, b, 0, true).favoredMark, b);
  const square = calcs.computeGateBiasInfo(at(0.2, -30), at(0, 30), 0, false);
  assert.equal(square.available, false);
  assert.equal(square.favoredMark, null);
  assert.ok(square.biasMeters < 0.5);
  assert.equal(calcs.computeGateBiasInfo(a, null, 0, false).available, false);

  const reference = at(500, 0);
  const leewardText = calcs.calcGateBiasText(a, b, reference, false);
  const topText = calcs.calcGateBiasText(a, b, reference, true);
  assert.match(leewardText, /^40[LR]$/);
  assert.equal(topText, `40${leewardText.endsWith('L') ? 'R' : 'L'}`);
  assert.equal(calcs.calcGateBiasText(at(20, -30), at(0, 30), reference, false), '-', 'no mark wind');
  assert.equal(calcs.calcGateBiasText(a, b, null, false), '-');
});

test('prestart overlay: TWA to the first mark, skew folded into -90..90; missing wind gives nulls', () => {
  const overlay = calcs.computePrestartOverlayMetrics({ sl1: at(0, -50, 10), sl2: at(0, 50, 10), m1: at(1000, 0) });
  assert.ok(Math.abs(overlay.overlayTwa1 - 7.14) < 0.1, String(overlay.overlayTwa1));
  assert.ok(Math.abs(overlay.overlayTwa2 - 12.86) < 0.1, String(overlay.overlayTwa2));
  assert.ok(Math.abs(overlay.overlaySkewDisplay - -80) < 0.2, String(overlay.overlaySkewDisplay));
  // A line laid across the wind the other way folds into the same range.
  const reversed = calcs.computePrestartOverlayMetrics({ sl1: at(0, 50, 10), sl2: at(0, -50, 10), m1: at(1000, 0) });
  assert.ok(Math.abs(reversed.overlaySkewDisplay - -80) < 0.2, String(reversed.overlaySkewDisplay));
  assert.equal(overlay.overlayTopBias, '-');
  const still = calcs.computePrestartOverlayMetrics({ sl1: at(0, -50), sl2: at(0, 50), m1: at(1000, 0) });
  assert.equal(still.overlayTwa1, null);
  assert.equal(still.overlaySkewDisplay, null);
});

test('start marks runtime: team labels and series kept only with two points', () => {
  const marks = createAppStartMarksRuntimeUtils({
    buildStartSeriesView: (log) => ({ points: log.points, positionAtTs: (ts) => ({ ts }), firstPosition: () => log.points[0] }),
  });
  assert.equal(marks.getStartEventTeamLabel({ teamName: '  ', logName: ' Irene ' }), 'Irene');
  assert.equal(marks.getStartEventTeamLabel({}), 'Boat');
  const byLog = marks.buildLeanStartSeriesViewByLog([
    { id: 'a', rowCount: 5, points: [1, 2] },
    { id: 'b', rowCount: 1, points: [1, 2] },
    { id: 'c', rowCount: 5, points: [1] },
  ]);
  assert.deepEqual([...byLog.keys()], ['a']);
  assert.equal(marks.getFirstStartSeriesViewPosition(byLog.get('a')), 1);
  assert.equal(createAppStartMarksRuntimeUtils().buildLeanStartSeriesViewByLog([{ id: 'a', rowCount: 5 }]).size, 0);
});
