import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CoreSessionHostError } from '../../js/services/session/core-session-host-adapter.js';
import { createCoreSessionCoordinator } from '../../js/services/session/core-session-coordinator.js';
import { MANIFEST, fakeHost, hostError } from './support/fake-core-session.mjs';

const SNAPSHOT = { contractName: 'TillerwiseCoreStateSnapshot', contractVersion: 1, revisions: { modelRevision: 1 } };
const leanLog = (logId) => ({ contractName: 'TillerwiseLeanLogSnapshot', contractVersion: 1, logId, length: 3, metadata: { logId } });

function coordinatorOn(host, overrides = {}) {
  const events = { effects: [], late: [], debug: [] };
  const coordinator = createCoreSessionCoordinator({
    platform: 'browser',
    host,
    applyMutationEffects: (e) => events.effects.push(e),
    applySelectionEffects: () => {},
    queueLatestAfterLateCommit: (e) => { events.late.push(e); return { queued: true }; },
    publishDebug: (e) => events.debug.push(e),
    ...overrides,
  });
  return { coordinator, events };
}

test('missing host methods and callbacks are type errors naming them', () => {
  const { host } = fakeHost();
  assert.throws(() => createCoreSessionCoordinator({ host: { ...host, readMetrics: undefined } }), { name: 'TypeError', message: /readMetrics/ });
  assert.throws(() => createCoreSessionCoordinator({ host }), { name: 'TypeError', message: /applyMutationEffects/ });
});

test('start-up loads a log-less snapshot, restores its logs through the lane and becomes ready once', async () => {
  const fake = fakeHost();
  const { coordinator } = coordinatorOn(fake.host);
  const started = await coordinator.initialize({ snapshot: { ...SNAPSHOT, logs: [leanLog('a'), leanLog('b')] } });
  assert.equal(started.phase, 'ready');
  assert.deepEqual(fake.calls.find((c) => c.name === 'loadSnapshot').args[0].logs, []);
  const batches = fake.calls.filter((c) => c.name === 'applyAtomicMutationBatch').map((c) => c.args[0]);
  assert.deepEqual(batches.map((b) => [b.transactionId, b.expectedModelRevision, b.mutations[0].command]),
    [['single-packed-1', 1, 'upsertLog'], ['single-packed-2', 2, 'upsertLog']]);
  assert.deepEqual([coordinator.getLogHandle('a'), coordinator.getLogHandle('b')], [1, 2]);
  assert.equal(coordinator.snapshotState().revisions.modelRevision, 3);
  await assert.rejects(coordinator.initialize({ snapshot: SNAPSHOT }), /cannot initialize in phase ready/);
  assert.equal(coordinator.snapshotState().phase, 'ready');
});

test('start-up fails closed: a foreign manifest loads nothing; a refused restore releases the host', async () => {
  const foreign = fakeHost({ manifest: async () => { throw new Error('Core session host operation registry does not match this client'); } });
  const first = coordinatorOn(foreign.host).coordinator;
  await assert.rejects(first.initialize({ snapshot: SNAPSHOT }), /does not match this client/);
  assert.equal(first.snapshotState().phase, 'failed');
  assert.ok(!foreign.calls.some((c) => c.name === 'loadSnapshot' || c.name === 'release'));

  let batches = 0;
  const inner = fakeHost();
  const refusing = fakeHost({
    loadSnapshot: (snapshot) => inner.host.loadSnapshot(snapshot),
    logHandleForId: (id) => inner.host.logHandleForId(id),
    applyAtomicMutationBatch: async (request) => {
      batches += 1;
      if (batches === 2) throw new CoreSessionHostError(hostError('applyAtomicMutationBatchPacked', 'core_rejected', 'bad log'));
      return inner.host.applyAtomicMutationBatch(request);
    },
  });
  const second = coordinatorOn(refusing.host).coordinator;
  await assert.rejects(second.initialize({ snapshot: SNAPSHOT, logs: [leanLog('a'), leanLog('b')] }), { code: 'core_rejected' });
  assert.equal(second.snapshotState().phase, 'failed');
  assert.equal(refusing.calls.filter((c) => c.name === 'release').length, 1);
  await assert.rejects(second.dispatchMutation({ command: 'clearLogs' }), /not operational \(phase=failed\)/);
});

test('lane: stale expected revision sends nothing; host refusals reject one call; out-of-band changes fail closed', async () => {
  const fake = fakeHost();
  const { coordinator, events } = coordinatorOn(fake.host);
  await coordinator.initialize({ snapshot: SNAPSHOT });
  const sent = () => fake.calls.filter((c) => c.name === 'applyAtomicMutationBatch').length;
  const before = sent();
  const stale = await coordinator.dispatchAtomicMutationBatch({ transactionId: 't', expectedModelRevision: 99, mutations: [{ command: 'x' }] });
  assert.equal(stale.staleExpectedRevision, true);
  assert.equal(sent(), before);

  const committed = await coordinator.dispatchMutation({ command: 'updateMeta', logHandle: 1 });
  assert.equal(committed.committed && committed.acceptedForUi, true);
  assert.equal(events.effects.length, 1);

  let refuse = true;
  const inner = fakeHost();
  const hostRefusing = fakeHost({
    loadSnapshot: (snapshot) => inner.host.loadSnapshot(snapshot),
    applyAtomicMutationBatch: async (request) => {
      if (refuse) throw new CoreSessionHostError(hostError('applyAtomicMutationBatchPacked', 'core_rejected', 'no'));
      return inner.host.applyAtomicMutationBatch(request);
    },
  });
  const second = coordinatorOn(hostRefusing.host).coordinator;
  await second.initialize({ snapshot: SNAPSHOT });
  await assert.rejects(second.dispatchMutation({ command: 'updateMeta' }), { code: 'core_rejected' });
  refuse = false;
  assert.equal((await second.dispatchMutation({ command: 'updateMeta' })).committed, true);

  fake.setModel(7); // the host moved without this coordinator
  await assert.rejects(coordinator.dispatchMutation({ command: 'updateMeta' }), /out of band: expected modelRevision 2, received 7/);
  assert.equal(coordinator.snapshotState().phase, 'failed');
  await assert.rejects(coordinator.dispatchMutation({ command: 'updateMeta' }), /not operational/);
});

test('late commits are queued; cancelled work tokens send nothing', async () => {
  const fake = fakeHost();
  let current = true;
  const { coordinator, events } = coordinatorOn(fake.host, { isWorkTokenCurrent: () => current });
  await coordinator.initialize({ snapshot: SNAPSHOT });
  const generation = coordinator.beginGeneration('edit');
  const pending = coordinator.dispatchMutation({ command: 'updateMeta' }, { generation });
  coordinator.beginGeneration('edit');
  const outcome = await pending;
  assert.equal(outcome.lateCommit, true);
  assert.equal(outcome.acceptedForUi, false);
  assert.equal(events.late.length, 1);
  current = false;
  const sent = fake.calls.length;
  const canceled = await coordinator.dispatchMutation({ command: 'updateMeta' }, { workToken: 5 });
  assert.equal(canceled.canceledBeforeDispatch, true);
  assert.equal(fake.calls.length, sent);
});

test('a metric read that returns after a commit answers model_revision_changed and stores nothing', async () => {
  let finishRead;
  const fake = fakeHost({ readMetrics: (request) => new Promise((resolve) => { finishRead = () => resolve({
    contractName: 'TillerwiseMetricBatchReadResult', contractVersion: 1, diagnostics: [],
    results: request.queries.map((q) => ({ ...q, values: [1], validity: [1] })) }); }) });
  const { coordinator } = coordinatorOn(fake.host);
  await coordinator.initialize({ snapshot: SNAPSHOT });
  await assert.rejects(coordinator.requestReadProjection({ key: 'k', queries: [] }), { message: 'Metric projection requires a non-empty query batch' });
  const read = coordinator.requestReadProjection({ key: 'k', queries: [{ queryId: 'q', logHandle: 1, requestedKey: 'sog' }] });
  await coordinator.dispatchMutation({ command: 'updateMeta' });
  finishRead();
  assert.equal((await read).reason, 'model_revision_changed');
  assert.equal(coordinator.getCommittedReadProjection('k'), null);
  const again = coordinator.requestReadProjection({ key: 'k', queries: [{ queryId: 'q', logHandle: 1, requestedKey: 'sog' }] });
  finishRead();
  const accepted = await again;
  assert.equal(accepted.reason, 'accepted');
  assert.ok(accepted.result.byQueryId.get('q').values instanceof Float64Array);
  assert.equal(coordinator.getCommittedReadProjection('k').stale, false);
});

test('release runs once, after the lane, and the second call shares it', async () => {
  const fake = fakeHost();
  const { coordinator } = coordinatorOn(fake.host);
  await coordinator.initialize({ snapshot: SNAPSHOT, logs: [leanLog('a')] });
  const [a, b] = [coordinator.release(), coordinator.release()];
  assert.equal(a, b);
  assert.equal((await a).phase, 'released');
  assert.equal(fake.calls.filter((c) => c.name === 'release').length, 1);
  assert.equal(coordinator.getLogHandle('a'), null);
  const idle = coordinatorOn(fakeHost().host).coordinator;
  assert.equal((await idle.release()).phase, 'released');
});

test('consistent reads hold the lane; a lease used after its task is refused', async () => {
  const fake = fakeHost();
  const { coordinator } = coordinatorOn(fake.host);
  await coordinator.initialize({ snapshot: SNAPSHOT });
  const order = [];
  let kept;
  const read = coordinator.runConsistentRead(async (lease) => {
    kept = lease;
    await new Promise((r) => setTimeout(r, 5));
    order.push('read');
  });
  const write = coordinator.dispatchMutation({ command: 'updateMeta' }).then(() => order.push('write'));
  await Promise.all([read, write]);
  assert.deepEqual(order, ['read', 'write']);
  await assert.rejects(coordinator.aggregateMetrics({}, { lease: kept }), { message: 'Core consistent-read lease is invalid or expired' });
  assert.equal(MANIFEST.contractName, 'TillerwiseCoreHostSessionBinding');
});

test('derived values that add registry rows before their batch are adopted by the whole change', async () => {
  // The core raises the revision for the new rows, then commits the batch from there.
  const fake = fakeHost({
    computeAutoDerived: async (request, { bump, revisions }) => {
      const before = revisions();
      bump();
      const batchBefore = revisions();
      bump();
      const after = revisions();
      return { contractName: 'TillerwiseAutoDerivedResult', contractVersion: 1, outputs: [], registryKeysAdded: ['sogtravel'], revisions: { before, after },
        mutationBatch: { contractName: 'TillerwiseCoreSessionAtomicMutationBatchResult', contractVersion: 1, committed: true, changed: true,
          mutationResults: [], effects: [], revisions: { before: batchBefore, after } } };
    },
  });
  const { coordinator } = coordinatorOn(fake.host);
  await coordinator.initialize({ snapshot: SNAPSHOT });
  const at = coordinator.snapshotState().revisions.modelRevision;
  const answer = await coordinator.dispatchAutoDerived({ logIds: [] });
  assert.equal(answer.committed, true);
  assert.equal(coordinator.snapshotState().revisions.modelRevision, at + 2);
  assert.equal((await coordinator.dispatchMutation({ command: 'updateMeta', logHandle: 1 })).committed, true, 'the next change is not out of band');
});

test('derived values with nothing to write commit no change; an answer that moved the revisions without a receipt does not commit', async () => {
  let moved = false;
  const fake = fakeHost({
    computeAutoDerived: async (request, { bump, revisions }) => {
      const before = revisions();
      if (moved) bump();
      return { contractName: 'TillerwiseAutoDerivedResult', contractVersion: 1, outputs: [], registryKeysAdded: [],
        revisions: { before, after: revisions(), changed: [] } };
    },
  });
  const { coordinator, events } = coordinatorOn(fake.host);
  await coordinator.initialize({ snapshot: SNAPSHOT });
  const at = coordinator.snapshotState().revisions.modelRevision;
  const answer = await coordinator.dispatchAutoDerived({ logIds: [] });
  assert.equal(answer.committed, true);
  assert.equal(answer.result.contractName, 'TillerwiseAutoDerivedResult');
  assert.equal(coordinator.snapshotState().revisions.modelRevision, at);
  assert.equal(events.effects.length, 0);
  moved = true;
  assert.equal((await coordinator.dispatchAutoDerived({ logIds: [] })).committed, false);
});
