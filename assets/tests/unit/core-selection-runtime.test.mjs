import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createCoreSelectionRuntime, isRetryableSelectionFailure } from '../../js/app/session/core-selection-runtime.js';

const selection = (request) => ({ contractName: 'TillerwiseSelectionResult', contractVersion: 1, requestReason: request.reason,
  windAngleDeg: request.windAngleDeg, selectedKey: `sel-${request.windAngleDeg}`, filterKey: 'f', selectedCount: 3,
  intervalsByLog: [{ logId: 'a', intervals: [{ startIndex: 2, endIndexExclusive: 5, count: 3 }] }], effects: [] });

function fakeCoordinator({ failures = [] } = {}) {
  const calls = [];
  let generation = 0;
  const coordinator = {
    requestSelection: async (request) => {
      calls.push(request);
      if (failures.length > 0) throw failures.shift();
      await new Promise((r) => setTimeout(r, 1));
      return { accepted: true, reason: 'accepted', result: { contractName: 'TillerwiseSelectionProjectionResult', contractVersion: 1,
        selection: selection(request), filterIntervalsByLog: [{ logId: 'a', intervals: [{ startIndex: 0.4, endIndexExclusive: 9.6 }, { startIndex: 3, endIndexExclusive: 3 }] }] } };
    },
    evaluateSelection: async () => ({ accepted: true, result: {} }),
    applyAnalysisControlIntent: async () => ({ accepted: true }),
    aggregateMetrics: async () => ({ accepted: true, result: { results: [] } }),
    beginGeneration: (channel) => ({ channel, value: ++generation }),
    isCurrentGeneration: () => true,
    getCommittedSelection: () => null,
    getLogHandle: () => 1,
    runConsistentRead: (task) => task({}),
  };
  return { coordinator, calls };
}

const adapter = { buildRequest: (wind, reason = 'r') => ({ contractName: 'TillerwiseSelectionRequest', contractVersion: 1, reason, windAngleDeg: wind }) };

test('two refreshes that differ only by reason share one session call; ranges and intervals are committed', async () => {
  const { coordinator, calls } = fakeCoordinator();
  const ready = [];
  const runtime = createCoreSelectionRuntime({ coordinator, selectionRequestAdapter: adapter, onSelectionReady: (e) => ready.push(e) });
  const [a, b] = [runtime.refreshSelectionRequest(adapter.buildRequest(10, 'one')), runtime.refreshSelectionRequest(adapter.buildRequest(10, 'two'))];
  assert.equal(a, b);
  assert.equal((await a).selectedKey, 'sel-10');
  assert.equal(calls.length, 1);
  assert.deepEqual([...runtime.getSelectionCache().filterRangesByLog.a], [0, 10]);
  assert.equal(runtime.getSelectionCache().filteredCount, 10);
  assert.deepEqual([...runtime.getCurrentSelectionIntervalsForLog('a')[0].idxArr], [2, 3, 4]);
  assert.equal(ready.length, 1);
});

test('a stale derived revision is retried once; a second failure is passed on', async () => {
  const stale = () => Object.assign(new Error('x'), { code: 'core_rejected', diagnostics: [{ code: 'selection_request_stale_derived_revision' }] });
  const once = fakeCoordinator({ failures: [stale()] });
  const logs = [];
  const runtime = createCoreSelectionRuntime({ coordinator: once.coordinator, selectionRequestAdapter: adapter, appendDebugLog: (l) => logs.push(l) });
  assert.equal((await runtime.refreshSelectionRequest(adapter.buildRequest(20))).selectedKey, 'sel-20');
  assert.equal(once.calls.length, 2);
  assert.match(logs[0], /^\[CoreSession\] selection_revision_retry operation=refreshSelection attempt=1/);
  const twice = fakeCoordinator({ failures: [stale(), stale()] });
  const failing = createCoreSelectionRuntime({ coordinator: twice.coordinator, selectionRequestAdapter: adapter });
  await assert.rejects(failing.refreshSelectionRequest(adapter.buildRequest(20)), { message: 'x' });
  assert.ok(isRetryableSelectionFailure(new Error('Expected derived revision 3 differs from current revision 4')));
  assert.ok(!isRetryableSelectionFailure(new Error('bad request')));
});

test('a new wind answers an empty result at once and the accepted one after the background refresh', async () => {
  const { coordinator } = fakeCoordinator();
  let settling = false;
  const runtime = createCoreSelectionRuntime({ coordinator, selectionRequestAdapter: adapter, isWindSettlementActive: () => settling });
  assert.equal(runtime.getSelectionResultForWind(30).selectedKey, null);
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(runtime.getSelectionResultForWind(30).selectedKey, 'sel-30');
  settling = true;
  assert.deepEqual(runtime.invalidateForMutation({ mutationResults: [{ changed: true, command: 'setDerivedColumn' }] }), { kept: true });
  assert.equal(runtime.getSelectionCache().selectedKey, 'sel-30');
  assert.deepEqual(runtime.invalidateForMutation({ mutationResults: [{ changed: true, command: 'updateMeta' }] }), { kept: false });
  assert.equal(runtime.getSelectionCache().selectedKey, null);
  const release = runtime.suspendSelectionRequests();
  assert.equal(await runtime.refreshSelectionRequest(adapter.buildRequest(30)), null);
  release();
  release();
});
