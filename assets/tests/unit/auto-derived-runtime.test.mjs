import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createAutoDerivedRuntime } from '../../js/app/session/auto-derived-runtime.js';
import { createLeanMutationContractUtils } from '../../js/app/session/lean-mutation-contract.js';

const contract = createLeanMutationContractUtils();

const autoResult = (outputs = [], mutationResults = [], scope = 'all') => ({
  contractName: 'TillerwiseAutoDerivedResult',
  contractVersion: 1,
  scope,
  outputs,
  ...(mutationResults.length ? { mutationBatch: { attemptedCount: mutationResults.length + 1, mutationResults } } : {}),
});

function harness({ compute, flags = {}, open = ['a', 'b'] } = {}) {
  const calls = { rows: [], requests: [], batches: [], perf: [], presence: [] };
  const state = { open: [...open] };
  const deps = {
    platformServices: { profiler: { now: () => 5 } },
    cleanKey: (key) => String(key).trim().toLowerCase(),
    ensureDerivedRow: (key, info) => (calls.rows.push([key, info.mode]), { key }),
    invalidateRegistryPresence: (keys) => calls.presence.push(keys),
    isCalcTravelEnabled: () => flags.travel !== false,
    isCalcChangesEnabled: () => flags.changes !== false,
    isCalcRateEnabled: () => flags.rate !== false,
    isWindDependentAutoDerivedKey: (key) => key === 'twa' || key === 'vmg',
    getOpenLogIds: () => state.open,
    getAvailableValueKeys: (ids) => (ids.includes('a') ? [' SOG', 'twa', 'vmg', 'sogtravel', 'hdgrate', 'x.chrate', ''] : ['bsp']),
    computeAutoDerivedForLogs: async (request) => (calls.requests.push(request), compute ? compute(request) : autoResult()),
    applyMutationBatches: (batches) => calls.batches.push(batches),
    publishPerf: (channel, name) => calls.perf.push([channel, name]),
  };
  return { deps, calls, state, runtime: createAutoDerivedRuntime(deps) };
}

test('dependencies are required by name', () => {
  const { deps } = harness();
  assert.throws(() => createAutoDerivedRuntime({ ...deps, platformServices: {} }), {
    message: 'Auto-derived runtime requires platformServices.profiler.now',
  });
  for (const name of Object.keys(deps).filter((n) => n !== 'platformServices')) {
    assert.throws(() => createAutoDerivedRuntime({ ...deps, [name]: null }), { message: `Auto-derived runtime requires ${name}` });
  }
});

test('base keys leave out derived keys, disabled modes and, on request, wind-free keys', () => {
  const { runtime } = harness({ flags: { rate: false } });
  assert.deepEqual(runtime.collectBaseKeysForMode('travel'), ['sog', 'twa', 'vmg']);
  assert.deepEqual(runtime.collectBaseKeysForMode('travel', { logIds: ['b'] }), ['bsp']);
  assert.deepEqual(runtime.collectBaseKeysForMode('changes', { windOnly: true }), ['twa', 'vmg']);
  assert.deepEqual(runtime.collectBaseKeysForMode('rate'), []);
  assert.deepEqual(runtime.collectBaseKeysForMode('bogus'), []);
});

test('recompute ensures rows, checks the contract and hands one batch summary on', async () => {
  const changed = contract.createMutationResult({ command: 'setDerivedColumn', changedLogIds: ['b'], changedKeys: { derived: ['sogtravel'] } });
  const bad = contract.createMutationResult({ command: 'setDerivedColumn', diagnostics: [{ level: 'error', code: 'x', message: 'x' }] });
  const { runtime, calls } = harness({
    compute: () =>
      autoResult(
        [
          { logId: 'a', outputKeys: ['sogtravel'], pointCountsByKey: { sogtravel: 4 } },
          { logId: 'b', outputKeys: ['sogtravel', 'twachanges'], pointCountsByKey: { sogtravel: 6, twachanges: 2 } },
        ],
        [changed, bad],
      ),
  });
  const out = await runtime.recomputeForLogs(['a'], { onlyModes: ['travel'], onlyBaseKeys: ['SOG'] });
  assert.deepEqual(out, { applied: 1, logIds: ['b'], keys: ['sogtravel'], pointCountsByKey: { sogtravel: 10, twachanges: 2 } });
  assert.deepEqual(calls.requests, [{ logIds: ['a'], windOnly: false, baseKeys: ['sog'], modes: ['travel'], reason: 'auto-derived' }]);
  assert.deepEqual(calls.rows, [['sogtravel', 'travel'], ['sogtravel', 'travel'], ['twachanges', 'changes']]);
  const [[summary]] = calls.batches;
  assert.deepEqual(
    [summary.attemptedCommands, summary.changedCommands, summary.unchangedCommands, summary.rejectedCommands, summary.changedLogIds],
    [3, 1, 0, 1, ['b']],
  );

  const wrong = harness({ compute: () => ({ contractName: 'TillerwiseAutoDerivedResult', contractVersion: 2 }) });
  await assert.rejects(wrong.runtime.recomputeForLogs(['a']), { message: 'Auto-derived runtime requires TillerwiseAutoDerivedResult v1' });
});

test('pending open work runs once, is restored when it fails, and wind recalc skips excluded logs', async () => {
  let fail = true;
  const { runtime, calls } = harness({
    compute: () => {
      if (fail) throw new Error('core down');
      return autoResult();
    },
  });
  runtime.queuePendingOnOpen('b');
  runtime.queuePendingOnOpen('a');
  await assert.rejects(runtime.runPendingOnOpen(), { message: 'core down' });
  fail = false;
  await runtime.runPendingOnOpen();
  assert.deepEqual(calls.requests.map((r) => [r.logIds, r.reason, r.modes.length]), [
    [['a', 'b'], 'log-open:all', 3],
    [['a', 'b'], 'log-open:all', 3],
  ]);
  assert.equal(await runtime.runPendingOnOpen(), null);
  await runtime.runAfterWindRecalc('a');
  assert.deepEqual(calls.requests.at(-1), { logIds: ['b'], windOnly: true, baseKeys: [], modes: ['travel', 'changes', 'rate'], reason: 'wind-recalc:dependent' });
  assert.deepEqual(calls.perf, [['OPEN_PERF', 'default_derived_open_done'], ['WIND_PERF', 'default_derived_after_wind_done']]);
  runtime.queuePendingOnOpen('a');
  runtime.removePendingOnOpen('a');
  assert.equal(await runtime.runPendingOnOpen(), null);
});

test('a prepared settlement clears only the captured, covered work', () => {
  const { runtime, state } = harness();
  const settlement = (outputs, extra = {}) => ({
    contractName: 'TillerwiseAnalysisWindSettlementResult',
    contractVersion: 1,
    windCommitted: true,
    delivery: { acceptedForUi: true },
    autoDerivedResult: autoResult(outputs),
    ...extra,
  });
  runtime.queuePendingOnOpen('a');
  const ticket = runtime.capturePreparedWork();
  assert.equal(runtime.acceptPreparedSettlement({ ticketId: 99 }, settlement([])), false);
  for (const refused of [
    settlement([], { windCommitted: false }),
    settlement([], { delivery: { acceptedForUi: false } }),
    { ...settlement([]), autoDerivedResult: autoResult([], [], 'wind_dependent') },
  ]) {
    assert.equal(runtime.acceptPreparedSettlement(ticket, refused), false);
  }
  assert.throws(() => runtime.acceptPreparedSettlement(ticket, settlement([{ logId: 'zz' }])), {
    message: 'Prepared auto-derived output is outside the settled log set',
  });
  assert.equal(runtime.acceptPreparedSettlement(ticket, settlement([{ logId: 'a' }])), true);

  // Work queued again after capture, or a log opened since, is not covered.
  runtime.queuePendingOnOpen('a');
  const second = runtime.capturePreparedWork();
  runtime.queuePendingOnOpen('a');
  assert.equal(runtime.acceptPreparedSettlement(second, settlement([])), false);
  const third = runtime.capturePreparedWork();
  state.open.push('c');
  assert.equal(runtime.acceptPreparedSettlement(third, settlement([])), false);
});
