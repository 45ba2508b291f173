// Manual course marks: the keyed map and its replacements, the storage limits, the cleaning for
// the open logs, the pipeline rows, the track action's race and cluster choice, and the leg
// request that carries the overrides.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { analysisLegCalculation } from '../../js/services/session/core-wind-runtime.js';
import {
  createManualCourseMarkAction, createManualCourseMarkStore, MANUAL_COURSE_MARKS_STORAGE_KEY, nearestFiniteTimeIndex, REACH_START_M1_UNAVAILABLE,
} from '../../js/windows/track-new/manual-course-marks.js';

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return { data, getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, String(v)) };
}
const offset = (markType, extra = {}) => ({ raceKey: '3', kind: 'OFFSET_LEG', markType, label: markType, pairLabel: 'p1', clusterTs: 5000,
  openLogsFingerprint: 'a,b', x: 10, y: 20, ...extra });

test('marks replace each other by key; M1 marks are one; bad marks are refused', () => {
  let open = ['a', 'b'];
  const storage = memoryStorage();
  let clock = 100;
  const store = createManualCourseMarkStore({ storage, getOpenLogIds: () => open, now: () => clock++ });
  assert.equal(store.setManualCourseMark(offset('W')), true);
  assert.equal(store.setManualCourseMark(offset('W', { x: 11 })), true);
  assert.equal(store.setManualCourseMark(offset('O')), true);
  assert.equal(store.setManualCourseMark({ ...offset('W'), x: 'left' }), false);
  assert.deepEqual(store.getManualOffsetLegOverridesForPipeline().map((r) => [r.markType, r.x]), [['W', 11], ['O', 10]]);
  const row = store.getManualOffsetLegOverridesForPipeline()[0];
  assert.ok(Number.isNaN(row.targetTs));
  assert.equal(row.clusterTs, 5000);
  for (const x of [1, 2]) store.setManualCourseMark({ kind: 'REACH_START_M1', markType: 'M1', label: 'M1', raceKey: 'r' + x, openLogsFingerprint: 'a,b', x, y: 0 });
  assert.deepEqual(store.getManualReachStartM1OverridesForPipeline().map((r) => r.x), [2]);
  // The open logs change: the marks of the old set leave the rows and the storage.
  open = ['a', 'c'];
  assert.deepEqual(store.getManualOffsetLegOverridesForPipeline(), []);
  assert.deepEqual(store.getManualReachStartM1OverridesForPipeline(), []);
  assert.equal(storage.data.get(MANUAL_COURSE_MARKS_STORAGE_KEY), '{}');
});

test('storage limits: 200 most recent entries, 100,000 characters, and a hostile stored text', () => {
  const storage = memoryStorage();
  const store = createManualCourseMarkStore({ storage, getOpenLogIds: () => ['a'] });
  for (let i = 0; i < 230; i += 1) store.setManualCourseMark({ kind: 'NOTE', label: `n${i}`, markType: 'W', seq: i + 1, x: i, y: i, updatedTs: i });
  const kept = store.entries().map(([, m]) => m.x);
  assert.equal(kept.length, 200);
  assert.equal(kept[0], 30);
  assert.equal(kept.at(-1), 229);
  const big = createManualCourseMarkStore({ storage: memoryStorage(), getOpenLogIds: () => ['a'] });
  for (let i = 0; i < 150; i += 1) {
    big.setManualCourseMark({ kind: 'NOTE', seq: i + 1, label: 'L'.repeat(400), pairLabel: 'P'.repeat(400), raceKey: 'R'.repeat(400),
      markType: 'M'.repeat(400), x: i, y: 0 });
  }
  const long = big.entries();
  assert.ok(JSON.stringify(Object.fromEntries(long)).length <= 100000);
  assert.equal(long[0][1].label.length, 160);
  assert.ok(long.length < 150 && long.at(-1)[1].x === 149);
  for (const stored of ['x'.repeat(250000), '[1,2]', '{"k":{"x":"nope"}}', 'not json']) {
    const restored = createManualCourseMarkStore({ storage: memoryStorage({ [MANUAL_COURSE_MARKS_STORAGE_KEY]: stored }) });
    assert.deepEqual(restored.entries(), [], stored.slice(0, 12));
  }
});

test('nearest finite time skips gaps and prefers the earlier row on a tie', () => {
  const ts = [0, NaN, NaN, 30, NaN, 50, 60];
  const cases = [[29, 3], [15, 0], [40, 3], [55, 5], [-5, 0], [99, 6], [NaN, -1]];
  for (const [target, want] of cases) assert.equal(nearestFiniteTimeIndex(ts, target), want, `target ${target}`);
  assert.equal(nearestFiniteTimeIndex([NaN, NaN], 3), -1);
});

test('the track action: cluster of the click race, else any; M1 only for a reaching start; overrides reach the leg request', () => {
  const store = createManualCourseMarkStore({ storage: memoryStorage(), getOpenLogIds: () => ['a', 'b'] });
  const statuses = [];
  const reasons = [];
  const searches = (list) => ({ offsetLegOverlay: { searches: list } });
  const projections = {
    a: { columns: { ts: [1000, 2000, 3000] }, values: { race: [2, 2, 2] },
      ...searches([{ source: 'shared_o_mark', clusterKey: 'k1', pair: 'p1', raceKey: '1', clusterTs: 2100 },
        { source: 'shared_o_mark', clusterKey: 'k2', pair: 'p2', raceKey: '2', clusterTs: 9000 },
        { source: 'other', clusterKey: 'k3', raceKey: '2', clusterTs: 2000 }]) },
    b: searches([{ source: 'shared_o_mark', clusterKey: 'k2', pair: 'p2', raceKey: '2', clusterTs: 9000 }]),
  };
  let reaching = false;
  const act = createManualCourseMarkAction({
    store, getOpenLogIds: () => ['a', 'b'], getProjection: (id) => projections[id],
    getReferenceLocation: () => ({ lat: 50, lon: -1, metersPerLat: 111000, metersPerLon: 71000 }),
    getSelectedTimeRange: () => null, hasReachingStartRace: () => reaching,
    scheduleRecalc: (r) => reasons.push(r), setStatus: (text, error) => statuses.push([text, error]), now: () => 42,
  });
  const pick = { logId: 'a', timestampMs: 2100, lat: 50.001, lon: -0.999 };
  assert.equal(act('w', { pick, clickedGeo: null }), true);
  const [w] = store.getManualOffsetLegOverridesForPipeline();
  assert.deepEqual([w.raceKey, w.pairLabel, w.markType, w.clusterTs, w.targetTs], ['2', 'p2', 'W', 9000, 2100]);
  assert.ok(Math.abs(w.y - 111) < 1e-6 && Math.abs(w.x - 71) < 1e-6);
  assert.equal(act('M1', { pick }), false);
  assert.deepEqual(statuses.at(-1), [REACH_START_M1_UNAVAILABLE, true]);
  reaching = true;
  assert.equal(act('M1', { pick, clickedGeo: { lat: 50, lon: -1 } }), true);
  assert.deepEqual(reasons, ['wind:offset_leg_manual_mark_override', 'wind:reach_start_manual_m1_override']);
  assert.equal(act('W', { pick: null, clickedGeo: null }), false);
  const legs = analysisLegCalculation({ manualOffsetLegOverrides: store.getManualOffsetLegOverridesForPipeline(),
    manualReachStartM1Overrides: store.getManualReachStartM1OverridesForPipeline() });
  const request = JSON.parse(JSON.stringify(legs));
  assert.deepEqual(request.offsetMarkOverrides.map((o) => [o.raceKey, o.markType, o.targetTs]), [['2', 'W', 2100]]);
  assert.deepEqual(request.manualReachStartM1Overrides.map((o) => [o.raceKey, o.x, o.y]), [['all', 0, 0]]);
});

test('the reaching start that offers "Set M1": a generic WW/LW reaching start race, not a SailGP log', async () => {
  const { hasGenericReachingStart } = await import('../../js/windows/track-new/course-host.js');
  const cases = [
    [[{ raceType: 'WW/LW  Reaching Start' }], true],
    [[{ raceType: 'ww/lw' }, { raceType: ' ww/lw reaching start ' }], true],
    [[{ raceType: 'ww/lw reaching start', isSailGpCsv: true }], false],
    [[{ raceType: 'ww/lw reaching start', fileSource: 'SailGP CSV' }], false],
    [[{ raceType: 'ww/lw offset' }, null], false],
    [[], false],
  ];
  for (const [metas, want] of cases) assert.equal(hasGenericReachingStart(metas), want, JSON.stringify(metas));
});
