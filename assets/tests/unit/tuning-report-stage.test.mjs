import assert from 'node:assert/strict';
import { test } from 'node:test';

import { computeProjectedUpdist, computeTuningSelectionMetrics, normalizeSpans } from '../../js/model/lean-tuning-metrics.mjs';
import { createReportGeneratorRuntime, createReportOnlyBoatCalculatorRuntime } from '../../js/reportmaking/report-generator-runtime.mjs';
import { TUNING_STAGE_INVALID_RANGE, createReportTuningStageRuntime } from '../../js/reportmaking/report-tuning-stage-runtime.mjs';

test('tuning VMG counts time inside the spans and projects first-to-last displacement on the wind', () => {
  // 10 rows a second apart sailing north at 2 m/s; spans [0, 3) and [6, 10) leave a gap.
  const ts = Array.from({ length: 10 }, (_, i) => 1000 * i);
  const x = new Array(10).fill(0);
  const y = ts.map((t) => (2 * t) / 1000);
  const m = computeTuningSelectionMetrics(ts, x, y, [{ i0: 0, i1: 3 }, { i0: 6, i1: 10 }], 10, 0);
  assert.equal(m.totalTimeMs, 2000 + 3000);
  assert.equal(m.updist, 18);
  assert.equal(m.avgVmg, 18 / 5);
  // Wind from the east: a northward displacement has no wind component.
  assert.ok(Math.abs(computeTuningSelectionMetrics(ts, x, y, [{ i0: 0, i1: 10 }], 10, 90).updist) < 1e-9);
  assert.equal(computeProjectedUpdist(0, 0, 45), 0);
  assert.ok(Number.isNaN(computeProjectedUpdist(Number.NaN, 1, 0)));
  assert.ok(Math.abs(computeProjectedUpdist(-10, 0, 270) - 10) < 1e-9);
  // Negative and non-finite steps are not time; no spans or columns give NaN.
  const back = computeTuningSelectionMetrics([0, 1000, 500, Number.NaN, 2500], [0, 0, 0, 0, 0], [0, 1, 2, 3, 4], [{ i0: 0, i1: 5 }], 5, 0);
  assert.equal(back.totalTimeMs, 1000);
  assert.deepEqual(computeTuningSelectionMetrics(ts, x, y, [], 10, 0), { totalTimeMs: 0, updist: Number.NaN, avgVmg: Number.NaN });
  assert.deepEqual(computeTuningSelectionMetrics(null, x, y, [{ i0: 0, i1: 2 }], 10, 0).totalTimeMs, 0);
  assert.deepEqual(normalizeSpans([{ i0: -2, i1: 3.7 }, { i0: 5, i1: 5 }, { i0: 8, i1: 40 }, { i0: 9, i1: 2 }], 10), [{ i0: 0, i1: 3 }, { i0: 8, i1: 10 }]);
});

function stage(range, filters = { maneuverFilter: 'only', selectedRace: '2' }) {
  const built = [];
  const generator = createReportGeneratorRuntime({
    now: () => 1700000000123.6,
    buildSelectionRequest: (args) => {
      built.push(args);
      return { reason: args.reason, maneuver: args.filters.maneuverFilter, rounding: args.filters.roundingFilter, race: args.filters.selectedRace };
    },
    evaluateSelection: async (request) => ({ selectedRows: request.reason.length }),
  });
  const raw = { timeRange: range, filters: { ...filters } };
  return { generator, raw, built, runtime: createReportTuningStageRuntime(generator.stageDependencies) };
}

test('the Tuning stage saves a shared definition with the full and the straight-line selection', async () => {
  const { generator, raw, built, runtime } = stage({ fromTs: 1000.4, toTs: 61000.6 });
  const captured = await runtime.captureStage(raw);
  assert.equal(captured.tuningKey, 'ts_1000_61001_1700000000124');
  assert.equal(captured.fromTs, 1000.4);
  assert.deepEqual(built.map((b) => [b.prefix, b.reason, b.filters.maneuverFilter, b.filters.roundingFilter]), [
    ['ReportGen:Tuning', 'report:tuning_definition', 'nofilter', 'nofilter'],
    ['ReportGen:Tuning', 'report:tuning_straight_definition', 'remove', 'remove'],
  ]);
  const definition = generator.getSharedDefinition(captured.tuningKey);
  assert.equal(definition.type, 'tuning');
  assert.equal(definition.kind, 'tuning');
  assert.equal(definition.title, 'Tuning');
  assert.equal(definition.selectionRequest.reason, 'report:tuning_definition');
  assert.equal(definition.straightSelectionRequest.maneuver, 'remove');
  assert.equal(definition.selectionRequest.race, '2');
  assert.deepEqual(generator.getDraft().sections.map((s) => s.key), [captured.tuningKey]);
  assert.equal(captured.section.key, captured.tuningKey);
  // The stage's own filters come back unchanged.
  assert.equal(raw.filters.maneuverFilter, 'only');
  assert.deepEqual(runtime.captureRestoreState(), {});
});

test('a time range that is empty or not finite cannot be added as a Tuning section', async () => {
  for (const range of [{ fromTs: 5000, toTs: 5000 }, { fromTs: Number.NaN, toTs: 9 }, { fromTs: 9, toTs: 2 }, {}]) {
    const { runtime, raw, generator } = stage(range);
    await assert.rejects(runtime.captureStage(raw), { message: TUNING_STAGE_INVALID_RANGE });
    assert.equal(generator.getDraft(), null);
  }
});

test('report boat rows show the tuning VMG in tuning mode and the vmg column average otherwise', () => {
  const calc = createReportOnlyBoatCalculatorRuntime();
  const columns = { ts: [0, 1000, 2000, 3000], x: [0, 0, 0, 0], y: [0, 3, 6, 9], vmg: [1, 2, Number.NaN, 4] };
  const spans = [{ i0: 0, i1: 4 }];
  assert.equal(calc.averageVmg({ mode: 'tuning', columns, spans, length: 4, windAngle: 0 }), 3);
  assert.equal(calc.averageVmg({ mode: 'normal', columns, spans, length: 4, windAngle: 0 }), 7 / 3);
  assert.equal(calc.averageVmg({ mode: 'tuning', columns, spans: [], length: 4, windAngle: 0 }), null);
});
