import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createCoreLegCalculationOptions,
  createCoreManeuverConfig,
  createCoreManeuverRecomputeRequest,
  createCoreMutationRuntime,
  createPlatformCoreProductionModel,
  mutationSourceInvalidations,
} from '../../js/services/session/core-session-production-model.js';

function fakes({ openLogs = [], maneuverOutcome = () => ({ committed: true, acceptedForUi: true, result: { summaries: [] } }) } = {}) {
  const sent = [];
  let model = 1;
  const refreshes = [];
  const coordinator = {
    initialize: async () => ({ phase: 'ready' }),
    snapshotState: () => ({ revisions: { modelRevision: model } }),
    getLogHandle: (id) => ({ a: 1, b: 2 })[id] ?? null,
    beginGeneration: (channel) => ({ channel, value: 1 }),
    runConsistentRead: (task) => task({}),
    dispatchMutation: async (m) => { sent.push(m); model += 1; return { committed: true, acceptedForUi: true, result: { mutationResults: [] } }; },
    dispatchWindRecompute: async (r) => { sent.push(r); return { committed: true, acceptedForUi: true, result: {} }; },
    dispatchManeuverRecompute: async (r) => { sent.push(r); return maneuverOutcome(r); },
    dispatchLegCalculation: async (r) => { sent.push(r); return { committed: true, acceptedForUi: true, result: { sharedDayLegs: ['x'] } }; },
  };
  const store = {
    getOpenLogIds: () => openLogs,
    getAllLogIds: () => [],
    getCommonOrigin: () => null,
    getMeta: () => null,
    get: () => null,
    clear: () => ({ cleared: true }),
    refresh: async () => {
      refreshes.push(model);
      await new Promise((r) => setTimeout(r, 1));
      return { accepted: true, modelRevision: model };
    },
  };
  return { coordinator, store, sent, refreshes, setModel: (m) => { model = m; } };
}

test('a wind recompute over no open logs answers an empty result and sends nothing', async () => {
  const f = fakes();
  const runtime = createCoreMutationRuntime(f);
  const result = await runtime.recomputeWind({ windAngleDeg: 10 });
  assert.equal(result.contractName, 'TillerwiseWindRecomputeResult');
  assert.equal(result.changed, false);
  assert.deepEqual(f.sent, []);
});

test('projection needs at 5 and 6 during one refresh end in one projection at 6 or later', async () => {
  const f = fakes();
  const runtime = createCoreMutationRuntime(f);
  await runtime.initialize();
  f.setModel(5);
  const first = runtime.refreshProjection(5);
  f.setModel(6);
  const second = runtime.refreshProjection(6);
  assert.equal(first, second);
  assert.ok((await second) >= 6);
});

test('requests are checked before anything is sent; leg options take their defaults', async () => {
  const f = fakes({ openLogs: ['a'] });
  const runtime = createCoreMutationRuntime(f);
  await assert.rejects(runtime.dispatch('setSubsetSeries', { logId: 'a', key: 'k', values: [1], indexes: [1.5], timestamps: [0] }),
    { message: 'Subset indexes must hold safe integers' });
  await assert.rejects(runtime.dispatch('bogus', {}), { message: 'Unsupported production mutation bogus' });
  await assert.rejects(runtime.dispatch('updateMeta', { logId: 'zz' }), { message: 'Core log zz has no resident handle' });
  assert.deepEqual(f.sent, []);
  await runtime.calculateLegs({ minLegDistanceM: 50, windAngleDeg: 10, minOffsetLengthBoatLengths: 2, markSearchWindowMs: 1000 });
  assert.equal(f.sent[0].options.minLoopReachLengthM, 100);
  assert.equal(f.sent[0].options.minLegChangeTimeMs, 12000);
  assert.deepEqual(f.sent[0].logHandles, [1]);
  assert.deepEqual(runtime.getSharedDayLegs(), ['x']);
  const updated = await runtime.dispatch('updateMeta', { logId: 'a' });
  assert.deepEqual(updated.delivery, { acceptedForUi: true, lateCommit: false, canceledBeforeDispatch: false });
  assert.deepEqual(f.sent.at(-1).metadataPatch, {});
  assert.throws(() => createCoreLegCalculationOptions({ windAngleDeg: 1 }), /requires minLegDistanceM/);
  assert.deepEqual(createCoreManeuverConfig({ key: 'k', windKey: 'w', generation: 3, gybe: { enabled: false }, x: 1 }),
    { gybe: { enabled: false }, x: 1, gybeEnabled: false });
});

test('source invalidations name changed groups; whole logs for upserts and unnamed changes', () => {
  const out = mutationSourceInvalidations(
    [{ command: 'setValueColumn' }, { command: 'upsertLog' }, { command: 'updateMeta' }],
    [{ changed: true, changedLogIds: ['a'], changedKeys: { values: ['sog'] } }, { changed: true, changedLogIds: ['b'], changedKeys: {} },
      { changed: false, changedLogIds: ['c'] }],
  );
  assert.deepEqual(out, { a: { whole: false, groups: { values: ['sog'] } }, b: { whole: true, groups: {} } });
  assert.throws(() => createPlatformCoreProductionModel({ route: { transportKind: 'x' } }), { message: 'Unsupported Core production transport x' });
  assert.throws(() => createPlatformCoreProductionModel({ route: { transportKind: 'wasm' } }), { message: 'Selected WASM Core production model is unavailable' });
});

test('the projection refreshed inside the commit of a reprojection keeps the other sources; other commits name nothing', async () => {
  const f = fakes();
  const asked = [];
  const refresh = f.store.refresh;
  f.store.refresh = (options) => { asked.push(options); return refresh(options); };
  const runtime = createCoreMutationRuntime(f);
  await runtime.initialize();
  f.setModel(4);
  await runtime.commitProjectionBeforeEffects({
    request: { mutations: [{ command: 'finalizeOpenProjection' }] },
    mutationResults: [{ changed: true, changedLogIds: ['a', 'b'], changedKeys: { columns: ['x', 'y'] } }],
    revisions: { modelRevision: 4 },
  });
  const kept = { whole: false, groups: { columns: ['x', 'y'] } };
  assert.deepEqual(asked.at(-1), { sourceInvalidations: { a: kept, b: kept }, sourceInvalidationModelRevision: 4 });
  const others = [
    { request: { contractName: 'TillerwiseWindSettlementRequest' }, mutationResults: [{ changed: true, changedLogIds: ['a'],
      changedKeys: { derived: ['vmg'] } }] },
    { request: { mutations: [{ command: 'updateMeta' }] }, mutationResults: [{ changed: true, changedLogIds: ['a'], changedKeys: {} }] },
    { request: { mutations: [{ command: 'reprojectLogs' }, { command: 'setValueColumn' }] },
      mutationResults: [{ changed: true, changedLogIds: ['a'], changedKeys: { columns: ['x', 'y'] } },
        { changed: true, changedLogIds: ['a'], changedKeys: { values: ['sog'] } }] },
  ];
  for (const [i, event] of others.entries()) {
    f.setModel(5 + i);
    await runtime.commitProjectionBeforeEffects({ ...event, revisions: { modelRevision: 5 + i } });
    assert.deepEqual(asked.at(-1), { sourceInvalidations: undefined, sourceInvalidationModelRevision: undefined });
  }
});

test('a maneuver recompute checks its request, strips the dataset members and fails when nothing committed', async () => {
  const none = createCoreMutationRuntime(fakes());
  assert.deepEqual(await none.recomputeManeuvers({ windDeg: Number.NaN }), { contractName: 'TillerwiseManeuverRecomputeCommitReceipt',
    contractVersion: 1, windDeg: 0, mutation: null, summaries: [], diagnostics: [] });
  const good = { windDeg: 45, datasetKey: ' d ', windKey: 'w', generation: 3, updatedAtMs: 5 };
  for (const [patch, message] of [
    [{ windDeg: undefined }, 'Core maneuver windDeg is required'],
    [{ windDeg: Infinity }, 'Core maneuver windDeg must be finite'],
    [{ windDeg: '45' }, 'Core maneuver windDeg must be finite'],
    [{ datasetKey: '  ' }, 'Core maneuver datasetKey is required'],
    [{ windKey: null }, 'Core maneuver windKey is required'],
    [{ generation: -1 }, 'Core maneuver generation must be a non-negative safe integer'],
    [{ generation: 1.5 }, 'Core maneuver generation must be a non-negative safe integer'],
    [{ updatedAtMs: undefined }, 'Core maneuver updatedAtMs is required'],
    [{ updatedAtMs: NaN }, 'Core maneuver updatedAtMs must be finite'],
  ]) {
    assert.throws(() => createCoreManeuverRecomputeRequest({ ...good, ...patch }, [1]), { name: 'TypeError', message });
  }
  const f = fakes({ openLogs: ['a', 'b'] });
  const runtime = createCoreMutationRuntime(f);
  const answer = await runtime.recomputeManeuvers({ logIds: ['b', 'a', 'b'], windAngleDeg: 10, updatedAtMs: 7,
    config: { key: 'k1', windKey: ' 10.000 ', generation: 2, useSailGpTwaCrossing: true, gybe: { enabled: false }, enabled: true } });
  assert.deepEqual(f.sent[0], { contractName: 'TillerwiseManeuverRecomputeRequest', contractVersion: 1, reason: 'wind:maneuver-recompute',
    logHandles: [2, 1], windDeg: 10, datasetKey: 'k1', windKey: '10.000', generation: 2, updatedAtMs: 7,
    config: { gybe: { enabled: false }, enabled: true, gybeEnabled: false } });
  assert.deepEqual(answer.delivery, { acceptedForUi: true, lateCommit: false, canceledBeforeDispatch: false });
  const refused = createCoreMutationRuntime(fakes({ openLogs: ['a'], maneuverOutcome: () => ({ committed: false, result: null }) }));
  await assert.rejects(refused.recomputeManeuvers(good), { message: 'Core maneuver recompute did not commit' });
});
