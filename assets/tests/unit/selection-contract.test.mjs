import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createAppSelectionTsRangesRuntimeUtils, createLeanSelectionContractUtils, createLeanSelectionSpansUtils, jsonCopy,
} from '../../js/services/selection/selection-contract.js';
import { selectedRunRecords } from '../../js/services/session/core-selection-runtime.js';
import { createAppSelectionRequestAdapterUtils, createReportDetachedSelectionAdapter } from '../../js/services/selection/selection-request-adapter.js';

const contract = createLeanSelectionContractUtils();
const { createSelectionRequest, createSelectionResult, runsForInternalInterval, toLegacySummary } = contract;

test('createSelectionRequest fills the defaults of an empty or hostile state', () => {
  for (const raw of [{}, undefined, 'x', { filters: 'no', options: null, timeRange: 3 }]) {
    const request = createSelectionRequest(raw);
    assert.equal(request.contractName, 'TillerwiseSelectionRequest');
    assert.equal(request.contractVersion, 1);
    assert.equal(request.windAngleDeg, 0);
    assert.deepEqual(request.timeRange, { fromTsMs: null, toTsMs: null, key: '' });
    assert.equal(request.filters.selectedRace, 'all');
    assert.equal(request.filters.selectedLeg, 'all');
    assert.deepEqual(request.filters.polar, { stateKey: 'off', angleSource: 'atw', speedFilter: {} });
    assert.deepEqual(request.filters.maneuver.tack, { preSec: 0, postSec: 0, minGapSec: 5 });
    assert.deepEqual(request.options, { skipFilterRefresh: false, allowFilterRebuild: true, intervalsOnly: true, exactRoundingEvent: null });
    assert.deepEqual([request.logs, request.openLogIds, request.legTypeLabels], [[], [], []]);
  }
  assert.deepEqual(Object.keys(createSelectionRequest({})), ['contractName', 'contractVersion', 'reason', 'windAngleDeg', 'timeRange',
    'filters', 'revisions', 'logs', 'openLogIds', 'legTypeLabels', 'options']);
});

test('createSelectionRequest normalises values by their rules', () => {
  const gap = (minGapSec) => createSelectionRequest({ filters: { maneuver: { tack: { minGapSec, preSec: -1, postSec: '2.5' } } } }).filters.maneuver.tack;
  assert.deepEqual(gap(0.2), { preSec: 0, postSec: 2.5, minGapSec: 1 });
  assert.equal(gap(-3).minGapSec, 5);
  assert.equal(gap('x').minGapSec, 5);
  assert.equal(gap(Number.NaN).minGapSec, 5);
  assert.equal(gap(12).minGapSec, 12);

  const request = createSelectionRequest({
    reason: 7, windAngleDeg: 'abc', timeRange: { fromTsMs: Number.POSITIVE_INFINITY, toTsMs: '120', key: 'k' },
    filters: { raceLegsOnly: 'true', advanced: { b: 1, a: { d: Number.NaN, c: () => 1 } } },
    revisions: { pointsRevision: 2.6 },
    logs: [{ logId: ' a', length: -4, derivedRevision: 3.4 }, { logId: 'b', length: 9 }, { logId: 'a', length: 5 }, { logId: '  ' }, null],
    legTypeLabels: [{ value: ' up', label: 'Upwind' }, { value: 'down', label: 'Downwind' }, { value: 'up', label: 'again' }, { value: '' }],
  });
  assert.equal(request.reason, '7');
  assert.equal(request.windAngleDeg, 0);
  assert.deepEqual(request.timeRange, { fromTsMs: null, toTsMs: 120, key: 'k' });
  assert.equal(request.filters.raceLegsOnly, false);
  assert.deepEqual(request.filters.advanced, { a: { d: null }, b: 1 });
  assert.equal(request.revisions.pointsRevision, 3);
  assert.deepEqual(request.logs.map((l) => [l.logId, l.length, l.derivedRevision]), [['a', 5, 0], ['b', 9, 0]]);
  assert.deepEqual(request.openLogIds, ['a', 'b']);
  assert.deepEqual(request.legTypeLabels, [{ value: 'down', label: 'Downwind' }, { value: 'up', label: 'Upwind' }]);

  const event = (e) => createSelectionRequest({ options: { exactRoundingEvent: e } }).options.exactRoundingEvent;
  assert.deepEqual(event({ raceId: ' r1 ', fromLeg: 1, toLeg: '2', kind: 'Windward ' }), { raceId: 'r1', fromLeg: 1, toLeg: 2, kind: 'windward' });
  assert.equal(event({ raceId: 'r1', fromLeg: 1, toLeg: 2, kind: 'gate' }), null);
  assert.equal(event({ raceId: '', fromLeg: 1, toLeg: 2, kind: 'leeward' }), null);
  assert.equal(event({ raceId: 'r', fromLeg: null, toLeg: 2, kind: 'leeward' }), null);

  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  assert.deepEqual(jsonCopy({ z: [1, Number.NaN, undefined], cyclic, shared: [cyclic, cyclic] }),
    { cyclic: { a: 1, self: null }, shared: [{ a: 1, self: null }, { a: 1, self: null }], z: [1, null, null] });
});

test('runsForInternalInterval walks row indexes into runs', () => {
  for (const [interval, runs] of [
    [{ idxArr: [4, 5, 6, 9, -1, 10] }, [[4, 7], [9, 11]]],
    [{ idxArr: Int32Array.from([1, 2, 3, 8]), i0: 1, i1: 3, contiguous: true }, [[2, 4]]],
    [{ idxArr: [1, 2, 5], contiguous: true }, [[1, 3], [5, 6]]],
    [{ idxArr: [3, 3, 4] }, [[3, 4], [3, 5]]],
    [{ idxArr: [1, 2], i0: 5, i1: 9 }, []],
    [{ startIndex: 2.4, endIndexExclusive: 6 }, [[2, 6]]],
    [{ startIndex: 6, endIndexExclusive: 2 }, []],
    [{ idxArr: [], startIndex: 1, endIndexExclusive: 3 }, [[1, 3]]],
  ]) {
    assert.deepEqual(runsForInternalInterval(interval).map((r) => [r.startIndex, r.endIndexExclusive]), runs, JSON.stringify(interval));
  }
  assert.equal(runsForInternalInterval({ idxArr: [4, 5, 6] })[0].count, 3);
});

test('createSelectionResult drops empty entries and sorts what it keeps', () => {
  const result = createSelectionResult({
    requestReason: 'why', windAngleDeg: 12, timeRange: { fromTsMs: 1, toTsMs: 2, key: 'k' }, revisions: { pointsRevision: 4 },
    changed: 'yes', selectedKey: 'k|f', filterKey: 'f', selectedCount: 999,
    intervalsByLog: { b: [{ startIndex: 0, endIndexExclusive: 2 }], a: [{ startIndex: 5, endIndexExclusive: 5 }], ' c ': [{ idxArr: [7, 8] }], '': [{ startIndex: 0, endIndexExclusive: 1 }] },
    diagnostics: [{ level: 'WARN', code: 'z', message: 'm' }, { level: 'loud', code: 'a' }, { code: ' ' }],
    effects: [{ type: 'needsFilteredAverageRefresh', logIds: ['b', ' a', 'b', ''], reason: 'r' }, { type: '' }],
    overallRoundingCutPositions: [{ y: 2, kind: 'k', transitionKey: 't', minUp: 0, maxUp: 1, wx: 0, wy: 0, entryY: 5 }, { y: Number.NaN }],
  });
  assert.equal(result.changed, false);
  assert.deepEqual(result.intervalsByLog, [{ logId: 'b', intervals: [{ startIndex: 0, endIndexExclusive: 2, count: 2 }] },
    { logId: 'c', intervals: [{ startIndex: 7, endIndexExclusive: 9, count: 2 }] }]);
  assert.equal(result.selectedCount, 4);
  assert.equal(result.logCount, 2);
  assert.deepEqual(result.diagnostics.map((d) => [d.level, d.code]), [['info', 'a'], ['warn', 'z']]);
  assert.deepEqual(result.effects, [{ type: 'needsFilteredAverageRefresh', logIds: ['a', 'b'], reason: 'r' }]);
  assert.deepEqual(result.overallRoundingCutPositions, [{ y: 2, kind: 'k', transitionKey: 't', minUp: 0, maxUp: 1, wx: 0, wy: 0, axisKey: 'projected' }]);
  assert.deepEqual([result.requestReason, result.windAngleDeg, result.revisions.pointsRevision, result.timeRange.key], ['why', 12, 4, 'k']);
  const listed = createSelectionResult({ intervalsByLog: [{ logId: 'x', intervals: [{ startIndex: 1, endIndexExclusive: 2 }] },
    { logId: 'x', intervals: [{ startIndex: 5, endIndexExclusive: 8 }] }], request: { reason: 'over' } });
  assert.deepEqual(listed.intervalsByLog.map((e) => e.intervals[0].startIndex), [5]);
  assert.equal(listed.requestReason, 'over');
  assert.deepEqual(toLegacySummary(result), { fromTs: 1, toTs: 2, selectedKey: 'k|f', selectedCount: 4, logCount: 2 });
  assert.deepEqual(toLegacySummary(null), { fromTs: 0, toTs: 0, selectedKey: '', selectedCount: 0, logCount: 0 });
  assert.deepEqual(contract.validateSelectionResult(result), { valid: true, errors: [] });
  assert.deepEqual(contract.validateSelectionRequest({ contractVersion: 2, logs: {}, big: 1n }).errors,
    ['request_contract_name', 'request_contract_version', 'request_logs', 'request_json']);
  assert.deepEqual(contract.validateSelectionResult({}).errors, ['result_contract_name', 'result_contract_version', 'result_intervals',
    'result_rounding_cut_positions']);
});

test('spans merge touching ranges and clamp to the rows; time ranges end at the last row\'s time', () => {
  const { buildSpansFromIntervals } = createLeanSelectionSpansUtils();
  assert.deepEqual(buildSpansFromIntervals([{ startIndex: 0, endIndexExclusive: 5 }, { startIndex: 5, endIndexExclusive: 8 }], 20), [{ i0: 0, i1: 8 }]);
  assert.deepEqual(buildSpansFromIntervals([{ idxArr: [9, 10, 11, 3, 4, 40], i0: 0, i1: 6 }, { startIndex: 2, endIndexExclusive: 3.9 }], 12),
    [{ i0: 2, i1: 5 }, { i0: 9, i1: 12 }]);
  assert.deepEqual(buildSpansFromIntervals([{ startIndex: -5, endIndexExclusive: 50 }], 10), [{ i0: 0, i1: 10 }]);
  assert.deepEqual(buildSpansFromIntervals([{ startIndex: 1, endIndexExclusive: 2 }], 0), []);
  const custom = createLeanSelectionSpansUtils({ metricAggregateUtils: { normalizeSpans: (spans, rows) => [{ rows, n: spans.length }] } });
  assert.deepEqual(custom.buildSpansFromIntervals([{ startIndex: 1, endIndexExclusive: 2 }], 4), [{ rows: 4, n: 1 }]);

  const ts = Float64Array.from([100, 110, 120, 130, 140, 150]);
  const { createSelectionTsRangesRuntime } = createAppSelectionTsRangesRuntimeUtils();
  const ranges = createSelectionTsRangesRuntime({
    getLeanLogById: (id) => (id === 'a' ? { columns: { ts } } : null),
    getRuntimeLogIdFromRuntimeLike: (log) => log?.id ?? null,
    getCurrentSelectionIntervalsForLog: () => [{ idxArr: Int32Array.from([1, 2, 3, 5, 9]), i0: 0, i1: 5 }, { idxArr: [0], i0: 0, i1: 0 }],
  });
  assert.deepEqual(ranges.getSelectedTsRangesForLog({ id: 'a' }), [{ startTs: 110, endTs: 130 }, { startTs: 150, endTs: 150 }]);
  assert.deepEqual(ranges.getSelectedTsRangesForLog({ id: 'b' }), []);
  assert.deepEqual(ranges.getSelectedTsRangesForLog({}), []);
  assert.throws(() => createSelectionTsRangesRuntime({}), /getLeanLogById/);
});

test('run records are read by their bounds: the same answers as their row list, which only a reader of it builds', () => {
  const untouchable = (start, end) => ({ contiguous: true, startIndex: start, endIndexExclusive: end,
    get idxArr() { throw new Error('row list read'); } });
  const records = selectedRunRecords([[2, 5], [7, 8]]);
  const listed = [{ idxArr: Int32Array.from([2, 3, 4, 7]), i0: 0, i1: 3 }, { idxArr: Int32Array.from([2, 3, 4, 7]), i0: 3, i1: 4 }];
  const ts = Float64Array.from([100, 110, 120, 130, 140, 150, 160, 170]);
  const { buildSpansFromIntervals } = createLeanSelectionSpansUtils();
  const { createSelectionTsRangesRuntime } = createAppSelectionTsRangesRuntimeUtils();
  const tsRanges = (intervals) => createSelectionTsRangesRuntime({ getLeanLogById: () => ({ columns: { ts } }),
    getRuntimeLogIdFromRuntimeLike: () => 'a', getCurrentSelectionIntervalsForLog: () => intervals }).getSelectedTsRangesForLog('a');
  for (const intervals of [[untouchable(2, 5), untouchable(7, 8)], [untouchable(2, 5), untouchable(7, 12)]]) {
    assert.deepEqual(intervals.flatMap(runsForInternalInterval), listed.flatMap(runsForInternalInterval).map((r, i) => (i === 1
      ? { ...r, endIndexExclusive: intervals[1].endIndexExclusive, count: intervals[1].endIndexExclusive - 7 } : r)));
    assert.deepEqual(buildSpansFromIntervals(intervals, 8), buildSpansFromIntervals(listed, 8));
    assert.deepEqual(tsRanges(intervals), tsRanges(listed));
  }
  assert.deepEqual(runsForInternalInterval(untouchable(4, 4)), []);
  assert.deepEqual(records.map((r) => [r.i0, r.i1, r.startIndex, r.endIndexExclusive]), [[0, 3, 2, 5], [3, 4, 7, 8]]);
  assert.deepEqual(records.flatMap(runsForInternalInterval), listed.flatMap(runsForInternalInterval));
  assert.deepEqual([...records[1].idxArr], [2, 3, 4, 7]);
  assert.equal(records[0].idxArr, records[1].idxArr);
  assert.ok(Object.isFrozen(records) && Object.isFrozen(records[0]));
});

function adapterDeps(overrides = {}) {
  const leanLogs = { a: { length: 100, derivedRevision: 2 }, b: { length: 50 } };
  const seen = [];
  return {
    seen,
    deps: {
      selectionContract: contract,
      getWindSliderValue: () => '210',
      getOpenRuntimeEntries: () => [{ logId: ' a' }, { logId: 'b' }, { logId: 'a' }, { logId: '' }],
      sharedLeanReadRuntimeUtils: { getLeanLog: (store, id) => store[id] },
      leanLogStore: leanLogs,
      getActiveLegKeyForLog: (id) => `leg_${id}`,
      getActiveLegKindKeyForLog: () => 'leg_kind',
      getLogBoatKeyById: (id) => `boat-${id}`,
      listManeuverWindowsForLog: (id, args) => { seen.push([id, args.windAngle]); return [{ at: 1 }]; },
      getSelectedTimeRange: () => ({ fromTs: 1000, toTs: 2000 }),
      getTimeSelectionKey: () => 't1',
      getSelectedRaceFilter: () => '3',
      getSelectedLegFilter: () => '',
      getRaceLegsOnly: () => true,
      getPrimaryFocusLogId: () => 'a',
      getSpeedFilterStateKey: () => 'on',
      getPolarAngleSource: () => 'cog',
      getSpeedFilter: () => ({ minKts: 4 }),
      getManeuverDatasetKey: (wind) => `m${wind}`,
      getManeuverWindowSecForType: (type) => (type === 'tack' ? { preSec: 10, postSec: -2 } : {}),
      getManeuverMinGapSec: (type) => (type === 'tack' ? 0 : 0.5),
      getLegTypeLabelByValue: () => ({ up: 'Upwind' }),
      getPointsRevision: () => 7,
      getAdvancedFilters: () => ({ maneuvers: 'tacks', roundings: 'windward', roundingMode: 'overall' }),
      normalizeAdvancedFilters: (raw) => ({ ...raw }),
      ...overrides,
    },
  };
}

test('the request adapter reads the live state, its profiles, overrides and options', () => {
  const { createSelectionRequestAdapter } = createAppSelectionRequestAdapterUtils();
  assert.throws(() => createSelectionRequestAdapter({}), /requires the canonical SelectionRequest contract/);
  const { deps, seen } = adapterDeps();
  const adapter = createSelectionRequestAdapter(deps);
  assert.equal(adapter.getCurrentWindAngle(), 210);
  const request = adapter.buildSelectionRequest(33, { reason: 'r', skipFilterRefresh: true, allowFilterRebuild: false });
  assert.equal(request.reason, 'r');
  assert.equal(request.windAngleDeg, 33);
  assert.deepEqual(request.timeRange, { fromTsMs: 1000, toTsMs: 2000, key: 't1' });
  assert.deepEqual(request.logs.map((l) => [l.logId, l.length, l.derivedRevision, l.activeLegKey, l.boatKey, l.maneuverWindows.length]),
    [['a', 100, 2, 'leg_a', 'boat-a', 1], ['b', 50, 0, 'leg_b', 'boat-b', 1]]);
  assert.deepEqual(seen, [['a', 33], ['b', 33]]);
  assert.deepEqual(request.filters.polar, { stateKey: 'on', angleSource: 'cog', speedFilter: { minKts: 4 } });
  assert.deepEqual([request.filters.selectedRace, request.filters.selectedLeg, request.filters.raceLegsOnly, request.filters.focusLogId], ['3', 'all', true, 'a']);
  assert.deepEqual(request.filters.maneuver, { datasetKey: 'm33', tack: { preSec: 10, postSec: 0, minGapSec: 5 }, gybe: { preSec: 0, postSec: 0, minGapSec: 1 } });
  assert.deepEqual(request.legTypeLabels, [{ value: 'up', label: 'Upwind' }]);
  assert.equal(request.revisions.pointsRevision, 7);
  assert.deepEqual([request.options.skipFilterRefresh, request.options.allowFilterRebuild], [true, false]);

  const period = adapter.buildSelectionRequest(1, { selectionProfile: 'swd-period', includeTimeRange: false });
  assert.deepEqual(period.filters.advanced, {});
  assert.deepEqual(period.filters.polar.speedFilter, {});
  assert.equal(period.filters.polar.stateKey, 'off');
  assert.equal(period.filters.focusLogId, '');
  assert.deepEqual(period.timeRange, { fromTsMs: null, toTsMs: null, key: '' });
  assert.deepEqual(period.logs.map((l) => [l.boatKey, l.maneuverWindows]), [['', []], ['', []]]);
  assert.deepEqual(period.legTypeLabels, []);

  const overridden = adapter.buildSelectionRequest(2, {
    includeLogs: true, stateOverrides: { logIds: ['z', 'b'], timeRange: { fromTs: 5, toTs: 6 }, timeSelectionKey: 'o', polarStateKey: 'off',
      selectedRace: 'all', pointsRevision: 9, unknown: 1 },
    logSources: [{ logId: 'z', leanLog: { length: 3, derivedRevision: 1 } }],
  });
  assert.deepEqual(overridden.logs.map((l) => [l.logId, l.length]), [['z', 3], ['b', 50]]);
  assert.deepEqual(overridden.timeRange, { fromTsMs: 5, toTsMs: 6, key: 'o' });
  assert.deepEqual(overridden.filters.polar.speedFilter, {});
  assert.equal(overridden.revisions.pointsRevision, 9);
  assert.deepEqual(adapter.buildSelectionRequest(0, { includeLogs: false }).logs, []);

  const noStore = createSelectionRequestAdapter(adapterDeps({ leanLogStore: null }).deps);
  assert.throws(() => noStore.buildSelectionRequest(0), /requires the canonical Lean Log Store/);
  const noLabels = createSelectionRequestAdapter(adapterDeps({ getLegTypeLabelByValue: undefined }).deps);
  assert.throws(() => noLabels.buildSelectionRequest(0), /requires getLegTypeLabelByValue/);
  assert.equal(createSelectionRequestAdapter(adapterDeps({ getWindSliderValue: () => 'x' }).deps).getCurrentWindAngle(), 0);
});

test('the report adapter evaluates a detached request built on demand and echoes it', async () => {
  assert.throws(() => createReportDetachedSelectionAdapter({}), /canonical request builder/);
  assert.throws(() => createReportDetachedSelectionAdapter({ buildSelectionRequest() {} }), /resident Core evaluation/);
  const built = [];
  const adapter = createReportDetachedSelectionAdapter({
    buildSelectionRequest: (wind, opts) => {
      built.push([wind, opts]);
      return createSelectionRequest({ reason: opts.reason, windAngleDeg: wind, filters: { selectedLeg: '2' } });
    },
    evaluateResidentSelectionRequest: async (builder, opts) => {
      assert.equal(opts.rebuildRequest, builder);
      assert.equal(opts.suppressFilteredAverageRefresh, true);
      return { selectedKey: 'k', request: builder() };
    },
  });
  const result = await adapter.evaluate({ windDeg: '15', stateOverrides: { selectedLeg: '2' } });
  assert.equal(result.selectedKey, 'k');
  assert.equal(result.reportAppliedSelectionRequest.reason, 'report:detached_selection');
  assert.equal(result.reportAppliedSelectionFilters.selectedLeg, '2');
  assert.deepEqual(built[0][0], 15);
  assert.deepEqual(built[0][1].stateOverrides, { selectedLeg: '2' });
  assert.equal(built[0][1].suppressFilteredAverageRefresh, true);
  const nothing = createReportDetachedSelectionAdapter({ buildSelectionRequest: () => ({}), evaluateResidentSelectionRequest: async () => null });
  assert.equal(await nothing.evaluate({ reason: 'x' }), null);
});
