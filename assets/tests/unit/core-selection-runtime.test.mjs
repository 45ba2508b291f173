import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createCoreSelectionRuntime, isRetryableSelectionFailure, mergeRefreshContexts,
} from '../../js/services/session/core-selection-runtime.js';
import { createLeanSelectionContractUtils } from '../../js/services/selection/selection-contract.js';

const contract = createLeanSelectionContractUtils();
const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

// The session's answer: log "a" rows [2, 5) selected, the filter keeps [0, 10).
function projectionFor(request, { selectedKey = `sel-${request.windAngleDeg}`, filterKey = 'f', changed = true } = {}) {
  return {
    contractName: 'TillerwiseSelectionProjectionResult', contractVersion: 1,
    selection: { contractName: 'TillerwiseSelectionResult', contractVersion: 1, changed, requestReason: request.reason,
      windAngleDeg: request.windAngleDeg, timeRange: request.timeRange, revisions: request.revisions, selectedKey, filterKey,
      intervalsByLog: [{ logId: 'a', intervals: [{ startIndex: 2, endIndexExclusive: 5, count: 3 }, { startIndex: 7, endIndexExclusive: 8, count: 1 }] }],
      effects: changed ? [{ type: 'needsFilteredAverageRefresh', logIds: ['a'], reason: request.reason }] : [] },
    filterIntervalsByLog: [{ logId: 'a', intervals: [{ startIndex: 0.4, endIndexExclusive: 9.6 }, { startIndex: 3, endIndexExclusive: 3 }] }],
  };
}

function fakeCoordinator({ answers = [] } = {}) {
  const calls = [];
  const intents = [];
  let generation = 0;
  const latest = new Map();
  let committed = null;
  const coordinator = {
    requestSelection: async (request, opts) => {
      calls.push({ request, opts });
      await tick(1);
      const next = answers.shift();
      if (next instanceof Error) throw next;
      if (next) return next(request);
      const result = projectionFor(request);
      committed = { result: result.selection, revisions: { modelRevision: 1 } };
      return { accepted: true, reason: 'accepted', result };
    },
    evaluateSelection: async (request, opts) => {
      calls.push({ request, opts, detached: true });
      return { accepted: true, reason: 'accepted', result: projectionFor(request, { selectedKey: 'detached' }).selection };
    },
    applyAnalysisControlIntent: async (intent, opts) => {
      intents.push({ intent, opts });
      return { accepted: true, result: { timeViewDirective: { fromTsMs: 5, toTsMs: 9 } } };
    },
    aggregateMetrics: async () => ({ accepted: true, result: {} }),
    beginGeneration: (channel) => {
      generation += 1;
      latest.set(channel, generation);
      return { channel, value: generation };
    },
    isCurrentGeneration: (token) => latest.get(token.channel) === token.value,
    getCommittedSelection: () => committed,
    getLogHandle: () => 1,
    runConsistentRead: (task) => task({ id: 1 }),
  };
  return { coordinator, calls, intents };
}

function fakeAdapter(state = { fromTs: 0, toTs: 100 }) {
  return {
    state,
    getCurrentWindAngle: () => state.wind ?? 0,
    buildSelectionRequest: (wind, opts = {}) => contract.createSelectionRequest({
      reason: opts.reason, windAngleDeg: wind, timeRange: { fromTsMs: state.fromTs, toTsMs: state.toTs, key: `${state.fromTs}-${state.toTs}` },
      logs: [{ logId: 'a', length: state.length ?? 10 }],
    }),
  };
}

function makeRuntime(extra = {}) {
  const fake = fakeCoordinator(extra.coordinatorOptions);
  const adapter = extra.adapter ?? fakeAdapter();
  const logs = [];
  const runtime = createCoreSelectionRuntime({
    coordinator: fake.coordinator, selectionContract: contract, selectionRequestAdapter: adapter, leanLogStore: { get: () => ({ length: 10 }) },
    isWindSettlementActive: () => extra.settling?.() ?? false, ensureProjectionCurrent: async () => {},
    appendDebugLog: (line, level) => logs.push(`${level} ${line}`), ...extra.options,
  });
  return { runtime, adapter, logs, ...fake };
}

test('creation names the missing function; the runtime carries its contract', () => {
  const { runtime } = makeRuntime();
  assert.equal(runtime.contractName, 'TillerwiseCoreSelectionRuntime');
  assert.equal(runtime.contractVersion, 4);
  assert.ok(Object.isFrozen(runtime));
  assert.throws(() => createCoreSelectionRuntime({}), { name: 'TypeError', message: /coordinator\.requestSelection/ });
  const { coordinator } = fakeCoordinator();
  assert.throws(() => createCoreSelectionRuntime({ coordinator, selectionContract: contract, selectionRequestAdapter: fakeAdapter(),
    leanLogStore: { get() {} }, isWindSettlementActive: () => false }), { name: 'TypeError', message: /ensureProjectionCurrent/ });
});

test('two refreshes of one semantic request share one session call; the higher render owner wins; ranges and rows are committed', async () => {
  const ready = [];
  const { runtime, adapter, calls } = makeRuntime({ options: { onSelectionReady: (e) => ready.push(e) } });
  const a = runtime.refreshSelectionRequest(adapter.buildSelectionRequest(10, { reason: 'one' }), { renderOwner: 'time-coordinator', x: 1 });
  const b = runtime.refreshSelectionRequest(adapter.buildSelectionRequest(10, { reason: 'two' }), { renderOwner: 'wind-recalc', y: 2 });
  assert.equal(a, b);
  const result = await a;
  assert.equal(result.selectedKey, 'sel-10');
  assert.equal(calls.length, 1);
  assert.deepEqual(ready[0].context, { renderOwner: 'time-coordinator', x: 1, y: 2 });
  assert.equal(calls[0].opts.includeFilterRanges, true);
  assert.equal(calls[0].opts.context.projection, 'selected_intervals');
  const cache = runtime.getSelectionCache();
  assert.deepEqual([...cache.filterRangesByLog.get('a')], [0, 10]);
  assert.equal(cache.filteredCount, 10);
  assert.equal(cache.filterRevision, 1);
  assert.equal(cache.timeKey, '0-100');
  const intervals = runtime.getCurrentSelectionIntervalsForLog('a');
  assert.deepEqual([...intervals[0].idxArr], [2, 3, 4, 7]);
  assert.deepEqual(intervals.map((i) => [i.i0, i.i1, i.startIndex, i.endIndexExclusive, i.contiguous]), [[0, 3, 2, 5, true], [3, 4, 7, 8, true]]);
  assert.ok(Object.isFrozen(intervals[0]));
  assert.deepEqual(runtime.getCurrentSelectionIntervalsForLog({ logId: 'b' }), []);
  // The same semantic request again is answered from the accepted result.
  assert.equal(await runtime.refreshSelectionRequest(adapter.buildSelectionRequest(10, { reason: 'three' })), result);
  assert.equal(calls.length, 1);
  assert.ok(runtime.hasSettledSelectionForWind(10));
  assert.equal(runtime.getSelectedCountForWind(10), 4);
  assert.deepEqual(mergeRefreshContexts({ renderOwner: 'x' }, { renderOwner: 'wind-recalc' }), { renderOwner: 'wind-recalc' });
  assert.deepEqual(mergeRefreshContexts({ renderOwner: 'x' }, {}), { renderOwner: 'x' });
});

test('a stale rejection is retried once with a rebuilt request; a second is passed on; other errors are not retried', async () => {
  const stale = () => Object.assign(new Error('Tillerwise Core rejected the operation'), { code: 'core_rejected',
    details: { diagnostics: [{ code: 'selection_request_stale_length', message: 'Selection log a expected length 10, current length is 12' }] } });
  const adapter = fakeAdapter();
  const once = makeRuntime({ adapter, coordinatorOptions: { answers: [stale()] }, options: {
    ensureProjectionCurrent: async () => { adapter.state.length = 12; } } });
  const result = await once.runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(20));
  assert.equal(result.selectedKey, 'sel-20');
  assert.equal(once.calls.length, 2);
  assert.equal(once.calls[1].request.logs[0].length, 12);
  assert.ok(once.logs.some((l) => l.startsWith('WARN [CoreSession] selection_revision_retry operation=refresh attempt=1')));

  const twice = makeRuntime({ coordinatorOptions: { answers: [stale(), stale()] } });
  await assert.rejects(twice.runtime.refreshSelectionRequest(() => twice.adapter.buildSelectionRequest(20)), { code: 'core_rejected' });
  assert.equal(twice.calls.length, 2);
  const other = makeRuntime({ coordinatorOptions: { answers: [new Error('bad request')] } });
  await assert.rejects(other.runtime.refreshSelectionRequest(() => other.adapter.buildSelectionRequest(20)), { message: 'bad request' });
  assert.equal(other.calls.length, 1);

  const moved = () => ({ accepted: false, reason: 'model_revision_changed' });
  const refusedTwice = makeRuntime({ coordinatorOptions: { answers: [moved, moved] } });
  assert.equal(await refusedTwice.runtime.refreshSelectionRequest(() => refusedTwice.adapter.buildSelectionRequest(1)), null);
  assert.equal(refusedTwice.calls.length, 2);

  for (const [text, expected] of [
    ['Selection log a expected derived revision 3, current revision is 4', true],
    ['expected model revision 1 but the current revision is 2', true],
    ['Expected length 5, current length 6', true],
    ['selection_request_stale_derived_revision', true],
    ['expected revision', false],
    ['bad request', false],
  ]) assert.equal(isRetryableSelectionFailure(new Error(text)), expected, text);
  assert.ok(isRetryableSelectionFailure({ error: { cause: { message: 'SELECTION_REQUEST_STALE_LENGTH' } } }));
});

test('an invalidation during a refresh drops its answer as superseded', async () => {
  const { runtime, adapter, logs } = makeRuntime();
  const refresh = runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(5));
  await tick(0);
  runtime.invalidateTimeSelection();
  runtime.resetSelectionState();
  assert.equal(await refresh, null);
  assert.ok(logs.some((l) => l.startsWith('DEBUG [CoreSession] selection_superseded operation=refresh')));
  assert.equal(runtime.getSelectionCache().selectedKey, '');
  const refused = makeRuntime({ coordinatorOptions: { answers: [() => ({ accepted: false, reason: 'superseded' })] } });
  assert.equal(await refused.runtime.refreshSelectionRequest(() => refused.adapter.buildSelectionRequest(5)), null);
  const missing = makeRuntime({ coordinatorOptions: { answers: [(r) => ({ accepted: true, result: projectionFor(r).selection })] } });
  await assert.rejects(missing.runtime.refreshSelectionRequest(() => missing.adapter.buildSelectionRequest(5)),
    { message: 'Core Selection projection is missing filter ranges' });
});

test('a new wind answers an empty result at once and the accepted one after the background refresh; a settlement defers', async () => {
  let settling = false;
  const { runtime, logs, calls } = makeRuntime({ settling: () => settling });
  const empty = runtime.getSelectionResultForWind(30);
  assert.equal(empty.selectedKey, '');
  assert.equal(empty.contractName, 'TillerwiseSelectionResult');
  await tick(10);
  assert.equal(runtime.getSelectionResultForWind(30).selectedKey, 'sel-30');
  assert.equal(runtime.getSelectedKeyForWind(30), 'sel-30');
  assert.equal(runtime.getFilterKeyForWind(30), 'f');
  assert.deepEqual(runtime.getFilterRangeSnapshotForWind(30).revision, 1);
  settling = true;
  assert.equal(runtime.getSelectionResultForWind(40).selectedKey, 'sel-30');
  assert.equal(runtime.getSelectionResultForWind(41).selectedKey, 'sel-30');
  assert.equal(logs.filter((l) => l.includes('selection_background_deferred reason=wind_settlement')).length, 1);
  await tick(5);
  assert.equal(calls.length, 1);
});

test('mutations keep the committed selection only for preserving commands during a wind settlement', async () => {
  let settling = true;
  const { runtime, adapter } = makeRuntime({ settling: () => settling });
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(30));
  const batch = (commands, changed = commands.map(() => true)) => ({
    request: { contractName: 'TillerwiseAtomicMutationBatchRequest', mutations: commands.map((command) => ({ command })) },
    results: changed.map((c) => ({ changed: c })),
  });
  assert.deepEqual(runtime.invalidateForMutation(batch(['setManeuverData'])), { kept: true, commands: ['setManeuverData'] });
  assert.equal(runtime.getSelectionCache().selectedKey, 'sel-30');
  assert.equal(runtime.hasSettledSelectionForWind(30), false);
  assert.equal(runtime.invalidateForMutation({ request: { contractName: 'TillerwiseWindRecomputeRequest' } }).kept, true);
  // An unchanged mutation does not count; a changed one outside the list drops the selection.
  assert.equal(runtime.invalidateForMutation(batch(['setDerivedColumn', 'updateMeta'], [true, false])).kept, true);
  assert.equal(runtime.invalidateForMutation(batch([])).kept, false);
  assert.equal(runtime.getSelectionCache().selectedKey, '');
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(30));
  assert.equal(runtime.invalidateForMutation(batch(['setDerivedColumn', 'updateMeta'])).kept, false);
  assert.equal(runtime.getSelectionCache().selectedKey, '');
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(30));
  settling = false;
  assert.equal(runtime.invalidateForMutation(batch(['setDerivedColumn'])).kept, false);
  assert.equal(runtime.getSelectionCache().selectedKey, '');
});

test('suspension answers null and empty results until released once; the release invalidates again', async () => {
  const { runtime, adapter, calls } = makeRuntime();
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(1));
  const release = runtime.suspendSelectionRequests();
  const inner = runtime.suspendSelectionRequests();
  assert.equal(runtime.getSelectionCache().selectedKey, '');
  assert.equal(await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(1)), null);
  assert.equal(runtime.getSelectionResultForWind(1).selectedKey, '');
  assert.equal(await runtime.evaluateSelectionRequest(() => adapter.buildSelectionRequest(1)), null);
  release();
  release();
  assert.equal(await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(1)), null);
  inner();
  assert.equal((await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(1))).selectedKey, 'sel-1');
  assert.equal(calls.length, 2);
});

test('the leg time view sends a detached intent before the next refresh and applies its directive', async () => {
  const directives = [];
  const { runtime, adapter, intents, calls } = makeRuntime({ options: { applyTimeViewDirective: (d) => directives.push(d) } });
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(3, { reason: 'legs' }));
  runtime.queueLegTimeView('');
  assert.equal(runtime.getSelectionCache().selectedKey, 'sel-3', 'the committed selection is kept');
  assert.equal(runtime.hasSettledSelectionForWind(3), false);
  // A period-only refresh leaves the transition for later.
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(3, { reason: 'swd:estimate' }));
  assert.equal(intents.length, 0);
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(3, { reason: 'legs' }));
  assert.equal(intents.length, 1);
  const { intent, opts } = intents[0];
  assert.equal(intent.contractName, 'TillerwiseAnalysisControlIntent');
  assert.equal(intent.reason, 'legs:leg-time-view');
  assert.equal(intent.detached, true);
  assert.equal(intent.previousSelectedLeg, 'all');
  assert.deepEqual([intent.fromTsMs, intent.toTsMs, intent.windDeg], [0, 100, 3]);
  assert.equal(intent.selectionOptions.intervalsOnly, true);
  assert.equal(opts.context.projection, 'leg_time_view');
  assert.equal(opts.generation.channel, 'selection:leg-time-view');
  assert.deepEqual(directives, [{ fromTsMs: 5, toTsMs: 9 }]);
  // The period-only request differed only by its reason, so its result answered this refresh.
  assert.equal(calls.length, 2);
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(4, { reason: 'legs' }));
  assert.equal(intents.length, 1, 'the transition ended');
});

test('a detached evaluation answers without committing', async () => {
  const { runtime, adapter, calls } = makeRuntime();
  const result = await runtime.evaluateSelectionRequest(() => adapter.buildSelectionRequest(8));
  assert.equal(result.selectedKey, 'detached');
  assert.equal(calls[0].opts.generation.channel, 'selection:swd-period');
  assert.equal(calls[0].opts.context.projection, 'detached_intervals');
  assert.equal(runtime.getSelectionCache().selectedKey, '');
});

test('filtered averages run in the background for the committed selection and go stale with the metric keys', async () => {
  let keys = ['sog ', 'bsp', 'sog', ''];
  let revision = 0;
  const ready = [];
  const aggregated = [];
  const filteredAverageUtils = {
    createFilteredAverageRequest: (args) => ({ ...args }),
    computeFilteredAverageResult: async (request, { aggregateMetrics }) => {
      aggregated.push(await aggregateMetrics({ selectionScope: request.selection }));
      return { cacheKey: request.cacheKey, byLog: { a: { SOG: 6.5, bsp: 6 } } };
    },
    resultToCacheMap: (result) => result.byLog,
  };
  const { runtime, adapter } = makeRuntime({ options: { filteredAverageUtils, getTableMetricKeysForAverages: () => keys,
    getPointsRevision: () => revision, onFilteredAveragesReady: (e) => ready.push(e) } });
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(370));
  await tick(5);
  assert.equal(runtime.getFilteredAvgBackgroundKey(370), 'sel-370|w:10.00|m:bsp,sog|rev:0');
  assert.equal(runtime.getCurrentFilteredAverageForLog('a', ' SOG', 370), 6.5);
  assert.ok(Number.isNaN(runtime.getCurrentFilteredAverageForLog('a', 'twa', 370)));
  assert.equal(ready.length, 1);
  assert.equal(ready[0].selectedKey, 'sel-370');
  assert.equal(aggregated.length, 1);
  keys = ['sog'];
  assert.ok(Number.isNaN(runtime.getCurrentFilteredAverageForLog('a', 'sog', 370)));
  keys = ['sog ', 'bsp', 'sog', ''];
  revision = 1;
  assert.ok(Number.isNaN(runtime.getCurrentFilteredAverageForLog('a', 'sog', 370)));
  assert.equal(runtime.buildFilteredAverageCacheKey('k', Number.NaN, [], 2), 'k|w:0.00|m:|rev:2');
  assert.equal(runtime.commitFilteredAverageCache('x', {}, 'other'), false);
  await assert.rejects(runtime.computeFilteredAverageResultForWind(99, ['sog']), /accepted Selection/);
});

test('by default the averages are the session\'s metric aggregates of the committed selection', async () => {
  const { runtime, adapter, coordinator } = makeRuntime({ options: { getTableMetricKeysForAverages: () => ['sog'] } });
  const sent = [];
  coordinator.aggregateMetrics = async (request) => {
    sent.push(request);
    return { accepted: true, reason: 'accepted', result: { contractName: 'TillerwiseMetricAggregateBatchResult', contractVersion: 1,
      results: request.queries.map((q) => ({ queryId: q.queryId, logHandle: q.logHandle, requestedKey: q.requestedKey, value: 7.25 })),
      diagnostics: [] } };
  };
  await runtime.refreshSelectionRequest(() => adapter.buildSelectionRequest(0));
  await tick(5);
  assert.equal(runtime.getSelectionCache().filteredAvgKey, 'sel-0|w:0.00|m:sog|rev:0');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].queries.map((q) => [q.queryId, q.logHandle, q.mode]), [['a:sog', 1, 'avg']]);
  assert.equal(sent[0].selection.selectedKey, 'sel-0');
  assert.equal(runtime.getCurrentFilteredAverageForLog('a', ' SOG', 0), 7.25);
});
