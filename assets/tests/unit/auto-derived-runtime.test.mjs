import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createAutoDerivedRuntime } from '../../js/services/mutations/auto-derived-runtime.js';
import { createLeanMutationContractUtils } from '../../js/services/mutations/lean-mutation-contract.js';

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
  assert.deepEqual(await runtime.runPendingOnOpen(), []);
  assert.deepEqual(await runtime.runAfterWindRecalc('b'), ['a']);
  assert.deepEqual(calls.requests.at(-1), { logIds: ['a'], windOnly: true, baseKeys: ['twa', 'vmg'], modes: ['travel', 'changes', 'rate'], reason: 'wind-recalc:dependent' });
  // A log without wind-dependent keys asks the core nothing, yet its run is reported.
  const sent = calls.requests.length;
  assert.deepEqual(await runtime.runAfterWindRecalc(['a']), ['b']);
  assert.equal(calls.requests.length, sent);
  assert.deepEqual(calls.perf, [['OPEN_PERF', 'default_derived_open_done'], ['WIND_PERF', 'default_derived_after_wind_done'],
    ['WIND_PERF', 'default_derived_after_wind_done']]);
  runtime.queuePendingOnOpen('a');
  runtime.removePendingOnOpen('a');
  assert.deepEqual(await runtime.runPendingOnOpen(), []);
});

test('an opened log without eligible keys sends nothing; a failed run keeps a log queued again meanwhile', async () => {
  let release;
  const { runtime, calls } = harness({ flags: { travel: false, changes: false, rate: false } });
  runtime.queuePendingOnOpen('b');
  assert.deepEqual(await runtime.runPendingOnOpen(), ['b']);
  assert.equal(calls.requests.length, 0);
  assert.deepEqual(calls.perf, [['OPEN_PERF', 'default_derived_open_done']]);

  const gate = harness({ compute: () => new Promise((_, reject) => { release = () => reject(new Error('core down')); }) });
  gate.runtime.queuePendingOnOpen('a');
  const running = gate.runtime.runPendingOnOpen();
  await new Promise((resolve) => setImmediate(resolve));
  gate.runtime.queuePendingOnOpen('a');
  const newer = gate.runtime.capturePreparedWork();
  release();
  await assert.rejects(running, { message: 'core down' });
  // The newer entry stays: the ticket taken after it still finds it pending.
  const settled = { contractName: 'TillerwiseAnalysisWindSettlementResult', contractVersion: 1, windCommitted: true,
    delivery: { acceptedForUi: true }, windResult: { logs: [{ logId: 'a' }, { logId: 'b' }] }, autoDerivedResult: autoResult([]) };
  assert.equal(gate.runtime.acceptPreparedSettlement(newer, settled), true);
});

test('a prepared settlement clears only the captured work of the logs its wind result covers', () => {
  const { runtime, state, calls } = harness();
  const settlement = (outputs, extra = {}) => ({
    contractName: 'TillerwiseAnalysisWindSettlementResult',
    contractVersion: 1,
    windCommitted: true,
    delivery: { acceptedForUi: true },
    windResult: { logs: [{ logId: 'a' }, { logId: 'b' }] },
    autoDerivedResult: autoResult(outputs),
    ...extra,
  });
  runtime.queuePendingOnOpen('a');
  assert.equal(runtime.acceptPreparedSettlement(Object.freeze({}), settlement([])), false);
  for (const refused of [
    settlement([], { windCommitted: false }),
    settlement([], { delivery: { acceptedForUi: false } }),
    { ...settlement([]), autoDerivedResult: autoResult([], [], 'wind_dependent') },
  ]) {
    // A ticket is used once, accepted or not.
    const ticket = runtime.capturePreparedWork();
    assert.equal(runtime.acceptPreparedSettlement(ticket, refused), false);
    assert.equal(runtime.acceptPreparedSettlement(ticket, settlement([])), false);
  }
  assert.throws(() => runtime.acceptPreparedSettlement(runtime.capturePreparedWork(), settlement([{ logId: 'zz' }])), {
    message: 'Prepared auto-derived output is outside the settled log set',
  });
  assert.equal(runtime.acceptPreparedSettlement(runtime.capturePreparedWork(),
    settlement([{ logId: 'a', outputKeys: ['heelchrate', 'heeltravel'] }])), true);
  assert.deepEqual(calls.rows, [['heelchrate', 'rate'], ['heeltravel', 'travel']]);

  // Work queued again after capture, a log outside the wind result or opened since is not covered.
  runtime.queuePendingOnOpen('a');
  const second = runtime.capturePreparedWork();
  runtime.queuePendingOnOpen('a');
  assert.equal(runtime.acceptPreparedSettlement(second, settlement([])), false);
  assert.equal(runtime.acceptPreparedSettlement(runtime.capturePreparedWork(), settlement([])), true);
  assert.equal(runtime.acceptPreparedSettlement(runtime.capturePreparedWork(), settlement([], { windResult: { logs: [{ logId: 'a' }] } })), false);
  state.open.push('c');
  assert.equal(runtime.acceptPreparedSettlement(runtime.capturePreparedWork(), settlement([])), false);
});
