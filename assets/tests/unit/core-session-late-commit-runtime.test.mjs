import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createCoreSessionLateCommitRuntime } from '../../js/services/session/core-session-late-commit-runtime.js';

function harness(overrides = {}) {
  const calls = [];
  const logs = [];
  const tasks = [];
  const record = (name) => async (arg) => { calls.push([name, arg]); };
  const runtime = createCoreSessionLateCommitRuntime({
    refreshReadProjection: record('refreshReadProjection'),
    invalidateSelection: record('invalidateSelection'),
    invalidateOpenLogMetadata: record('invalidateOpenLogMetadata'),
    syncImportedLogsOpenState: record('syncImportedLogsOpenState'),
    updateGeoProjection: record('updateGeoProjection'),
    refreshStatistics: record('refreshStatistics'),
    renderLogList: record('renderLogList'),
    redraw: record('redraw'),
    log: (line) => logs.push(line),
    schedule: (fn) => tasks.push(fn),
    ...overrides,
  });
  const runTasks = async () => { while (tasks.length) tasks.shift()(); await runtime.whenIdle(); };
  return { runtime, calls, logs, tasks, runTasks };
}

test('events queue at once and reconcile together in one zero-delay task', async () => {
  const { runtime, calls, tasks, runTasks } = harness();
  const a = { request: { command: 'setLogMetadata' } };
  const b = { request: { mutations: [] } };
  assert.deepEqual(runtime.queueLatestAfterLateCommit(a), { queued: true, command: 'setLogMetadata' });
  assert.deepEqual(runtime.queue(b), { queued: true, command: 'atomic' });
  assert.equal(tasks.length, 1);
  assert.equal(calls.length, 0);
  await runTasks();
  assert.deepEqual(calls.map(([name]) => name), ['refreshReadProjection', 'invalidateSelection', 'invalidateSelection',
    'invalidateOpenLogMetadata', 'syncImportedLogsOpenState', 'updateGeoProjection', 'refreshStatistics', 'renderLogList', 'redraw']);
  assert.deepEqual(calls[0][1], [a, b]);
  assert.deepEqual([calls[1][1], calls[2][1]], [a, b]);
  assert.deepEqual(calls.at(-1)[1], { skipPolar: true });
  assert.equal(runtime.pendingCount(), 0);
});

test('a failing batch is logged and later events still drain', async () => {
  let fail = true;
  const { runtime, calls, logs, runTasks } = harness({
    refreshReadProjection: async () => { if (fail) { fail = false; throw new Error('read failed'); } },
  });
  runtime.queue({ request: { command: 'removeLog' } });
  await runTasks();
  assert.deepEqual(logs, ['[CoreSession] late_commit_reconcile_failed err=read failed']);
  assert.equal(calls.length, 0);
  runtime.queue({ request: { command: 'removeLog' } });
  await runTasks();
  assert.equal(calls.filter(([name]) => name === 'redraw').length, 1);
});

test('an event arriving while a batch reconciles forms the next batch without a second task', async () => {
  let runtimeRef;
  const batches = [];
  const { runtime, tasks, runTasks } = harness({
    refreshReadProjection: async (batch) => {
      batches.push(batch.length);
      if (batches.length === 1) runtimeRef.queue({ request: { command: 'upsertLog' } });
    },
  });
  runtimeRef = runtime;
  runtime.queue({});
  runtime.queue({});
  assert.equal(tasks.length, 1);
  await runTasks();
  assert.deepEqual(batches, [2, 1]);
  assert.equal(tasks.length, 0);
});

test('bad input: non-object events are refused, non-function options are type errors', () => {
  const { runtime, tasks } = harness();
  for (const event of [null, undefined, 'x']) {
    assert.equal(runtime.queue(event).queued, false);
  }
  assert.equal(tasks.length, 0);
  assert.throws(() => createCoreSessionLateCommitRuntime({ redraw: 1 }), /option redraw must be a function/);
});

test('the default schedule drains with a zero-delay timer and missing steps are skipped', async () => {
  const redraws = [];
  const runtime = createCoreSessionLateCommitRuntime({ redraw: (opts) => redraws.push(opts) });
  runtime.queue({ request: { command: 'closeLog' } });
  assert.equal(redraws.length, 0);
  await runtime.whenIdle();
  assert.deepEqual(redraws, [{ skipPolar: true }]);
});
