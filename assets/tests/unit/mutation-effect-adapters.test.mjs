import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createLeanMutationContractUtils } from '../../js/services/mutations/lean-mutation-contract.js';
import {
  createAutoDerivedMutationEffects,
  createLogLifecycleMutationEffects,
  createLogMetadataMutationEffects,
  createLogTimeOffsetMutationEffects,
  createSwdSubsetMutationEffects,
  createWindPipelineMutationEffects,
} from '../../js/services/mutations/mutation-effect-adapters.js';
import { createMutationEffectRunner } from '../../js/services/mutations/mutation-effect-runner.js';

const contract = createLeanMutationContractUtils();
const runner = createMutationEffectRunner();

const result = (command, extra = {}) =>
  contract.createMutationResult({ command, changedLogIds: ['a'], changedKeys: { values: ['sog'] }, ...extra });
const unchanged = (command, diagnostics = []) => contract.createMutationResult({ command, diagnostics });
const without = (res, type) => ({ ...res, effects: res.effects.filter((e) => e.type !== type) });

const lifecycle = createLogLifecycleMutationEffects();
const metadata = createLogMetadataMutationEffects();
const timeOffset = createLogTimeOffsetMutationEffects();
const autoDerived = createAutoDerivedMutationEffects();
const swd = createSwdSubsetMutationEffects();
const wind = createWindPipelineMutationEffects();

// Each row: adapter call, its label, how to hand it results, the command it follows, the
// callbacks (by name) it calls in order, and one effect type whose loss must fail the call.
const ADAPTERS = [
  {
    call: lifecycle.applyClose,
    label: 'Log lifecycle',
    command: 'closeLog',
    callbacks: [
      'clearRuntimeState',
      'beforeCatalogProjection',
      'invalidateOpenRuntimeMetadata',
      'afterCatalogProjection',
      'invalidateSelection',
      'refreshStats',
      'scheduleWindRecompute',
      'publishRuntimeDebug',
      'applyTableFallback',
      'drawUpdate',
      'syncSidebar',
      'recordClosePerf',
    ],
    drop: 'needsWindRecompute',
    missing: 'schedule_closed_log_wind_recompute',
  },
  {
    call: lifecycle.applyOpen,
    label: 'Log lifecycle',
    command: 'upsertLog',
    callbacks: ['projectCatalogMetadata', 'invalidateOpenRuntimeMetadata', 'rebuildSailGpSubsets', 'schedulePipelineSync', 'publishOpenDebug'],
    drop: 'needsSelectionRefresh',
    missing: 'rebuild_open_sailgp_subsets',
  },
  {
    call: lifecycle.applyClear,
    label: 'Log lifecycle',
    command: 'clearLogs',
    callbacks: [
      'clearRuntimeCaches',
      'projectCatalogMirrors',
      'cancelTimers',
      'clearSelectionState',
      'clearScalarState',
      'clearWindowRuntimes',
      'clearStatusDom',
      'refreshControlOptions',
      'refreshSidebar',
      'applyWindowVisibility',
      'recordComplete',
    ],
    drop: 'needsWindRecompute',
    missing: 'cancel_all_model_timers,clear_all_scalar_model_state',
  },
  {
    call: metadata.applyPerLog,
    label: 'Log metadata',
    command: 'updateMeta',
    callbacks: ['debugRecord', 'debugRecord', 'debugLog'],
    drop: 'needsDebugPublish',
    missing: 'publish_log_metadata_debug',
  },
  {
    call: metadata.applyBatch,
    label: 'Log metadata',
    command: 'updateMeta',
    callbacks: [
      'invalidateOpenRuntimeMetadata',
      'invalidateSelection',
      'commitMetadataCatalog',
      'debugLog',
      'refreshFilterOptions',
      'drawUpdate',
      'scheduleWindRecompute',
      'scheduleHeavyRender',
    ],
    drop: 'needsMetadataProjection',
    missing: 'invalidate_open_runtime_metadata,commit_metadata_catalog',
  },
  {
    call: metadata.applyTimezonePerLog,
    label: 'Log metadata',
    command: 'updateMeta',
    callbacks: [],
    drop: 'needsMetadataProjection',
    missing: 'project_timezone_metadata',
  },
  {
    call: metadata.applyTimezoneBatch,
    label: 'Log metadata',
    command: 'updateMeta',
    callbacks: [
      'invalidateOpenRuntimeMetadata',
      'invalidateSelection',
      'commitMetadataCatalog',
      'refreshFilterOptions',
      'drawUpdate',
      'scheduleWindRecompute',
      'scheduleHeavyRender',
      'publishResult',
    ],
    unchangedCalls: ['publishResult'],
    drop: 'needsDebugPublish',
    missing: 'publish_timezone_result',
  },
  {
    call: timeOffset.applyPerLog,
    label: 'Log time-offset',
    command: 'shiftLogTime',
    callbacks: [],
    drop: 'needsMetadataProjection',
    missing: 'project_time_offset_catalog_metadata,project_time_offset_session_rows,stage_time_offset_persistence',
  },
  {
    call: timeOffset.applyBatch,
    label: 'Log time-offset',
    command: 'shiftLogTime',
    callbacks: [
      'invalidateSelection',
      'recomputeBounds',
      'syncTimeSliders',
      'refreshOpenStats',
      'renderCatalog',
      'refreshFilterOptions',
      'drawUpdate',
      'scheduleWindRecompute',
      'scheduleHeavyRender',
      'publishResult',
    ],
    drop: 'needsWindRecompute',
    missing: 'schedule_time_offset_wind_recompute',
  },
  {
    call: autoDerived.applyBatches,
    label: 'Auto-derived',
    command: 'setDerivedColumn',
    wrap: (mutationResults) => ({ batches: [{ mutationResults }] }),
    callbacks: ['invalidateOpenSummary', 'invalidateSelection', 'refreshValuePresence', 'bumpRevision', 'publishDebug'],
    drop: 'needsSelectionRefresh',
    missing: 'invalidate_auto_derived_selection,bump_auto_derived_revision',
  },
  {
    call: swd.applyFill,
    label: 'SWD subset',
    command: 'setSubsetSeries',
    callbacks: ['invalidateSelection', 'drawUpdate', 'publishDebug'],
    drop: 'needsRenderRefresh',
    missing: 'draw_filled_swd_update',
  },
  {
    call: wind.applyPipeline,
    label: 'Wind pipeline',
    command: 'setWindAnnotations',
    wrap: (mutationResults) => ({ batch: { mutationResults } }),
    callbacks: ['refreshValuePresence', 'invalidateSelection', 'publishDebug'],
    drop: 'needsDebugPublish',
    missing: 'publish_wind_mutation_debug',
  },
];

function recorder(row) {
  const called = [];
  const names = new Set([...row.callbacks, ...(row.unchangedCalls || [])]);
  const callbacks = {};
  for (const name of names) callbacks[name] = () => called.push(name);
  return { called, callbacks };
}

const argsFor = (row, mutationResults, extra = {}) => ({
  ...(row.wrap ? row.wrap(mutationResults) : { mutationResults }),
  ...extra,
});

test('each adapter runs its steps in order and once for several results', () => {
  for (const row of ADAPTERS) {
    const { called, callbacks } = recorder(row);
    const outcome = row.call(argsFor(row, [result(row.command), result(row.command, { changedLogIds: ['b'] })], { mutationEffectRunner: runner, callbacks }));
    assert.equal(outcome.changed, true, row.label);
    assert.deepEqual(outcome.skipped, [], row.label);
    assert.deepEqual(called, row.callbacks, `${row.label} ${row.call.name}`);
  }
});

test('each adapter fails loudly without a runner or with an effect type missing', () => {
  for (const row of ADAPTERS) {
    assert.throws(() => row.call(argsFor(row, [result(row.command)])), {
      message: `${row.label} effects require a mutation effect runner`,
    });
    assert.throws(() => row.call(argsFor(row, [without(result(row.command), row.drop)], { mutationEffectRunner: runner })), {
      message: `${row.label} mutation effects incomplete (${row.missing})`,
    });
  }
});

test('an unchanged result runs nothing and missing callbacks are no-ops', () => {
  for (const row of ADAPTERS) {
    const { called, callbacks } = recorder(row);
    const outcome = row.call(argsFor(row, [unchanged(row.command)], { mutationEffectRunner: runner, callbacks }));
    assert.equal(outcome.changed, false);
    assert.deepEqual(outcome.executed, []);
    assert.deepEqual(called, row.unchangedCalls || [], row.label);
    // No callbacks at all: every step still runs and nothing throws.
    const bare = row.call(argsFor(row, [result(row.command)], { mutationEffectRunner: runner }));
    assert.equal(bare.skipped.length, 0);
  }
});

test('closing and opening project the catalogue log', () => {
  const log = { logId: 'a', open: true };
  lifecycle.applyClose({ mutationEffectRunner: runner, mutationResult: result('closeLog'), catalogLog: log });
  assert.deepEqual(log, { logId: null, open: false });
  const kept = { logId: 'a', open: true };
  lifecycle.applyClose({ mutationEffectRunner: runner, mutationResult: result('closeLog'), catalogLog: kept, clearLogIdWhenClosed: false });
  assert.deepEqual(kept, { logId: 'a', open: false });
  lifecycle.applyOpen({ mutationEffectRunner: runner, mutationResult: result('upsertLog'), catalogLog: kept });
  assert.equal(kept.open, true);
});

test('metadata per log copies the patch and stages it; debug lines carry JSON', () => {
  const lines = [];
  const log = { logId: 'a', teamName: 'Old', pendingFileEdits: { timeZone: 'UTC' } };
  metadata.applyPerLog({
    mutationEffectRunner: runner,
    mutationResult: result('updateMeta'),
    catalogLog: log,
    logId: 'a',
    patch: { teamName: 'New' },
    callbacks: { debugLog: (line) => lines.push(line) },
  });
  assert.equal(log.teamName, 'New');
  assert.deepEqual(log.pendingFileEdits, { timeZone: 'UTC', teamName: 'New' });
  assert.deepEqual(lines, ['[ImportCatalog] updated log meta owner {"logId":"a","patch":{"teamName":"New"}}']);
  lines.length = 0;
  metadata.applyBatch({
    mutationEffectRunner: runner,
    mutationResults: [result('updateMeta')],
    changedFields: ['teamName'],
    callbacks: { debugLog: (line) => lines.push(line) },
  });
  assert.deepEqual(lines, ['[ImportCatalog] finished log meta changes {"count":1,"changedFields":["teamName"]}']);
  const tz = { logId: 'a', timeZone: 'UTC' };
  metadata.applyTimezonePerLog({ mutationEffectRunner: runner, mutationResult: result('updateMeta'), catalogLog: tz, timeZone: 'Europe/Paris' });
  assert.equal(tz.timeZone, 'Europe/Paris');
});

test('time zone commit persists the canonical zone and rolls back on failure', async () => {
  const makeRuntime = (store, outcome = () => true) => {
    const sent = [];
    return {
      sent,
      dispatch: async (command, request) => {
        sent.push([command, request.patch.timeZone]);
        if (!outcome(request)) return unchanged('updateMeta', [{ level: 'error', code: 'meta_rejected', message: 'no' }]);
        store.meta.timeZone = request.patch.timeZone;
        return result('updateMeta');
      },
    };
  };
  const storeOf = () => {
    const store = { meta: { timeZone: 'UTC' }, getMeta: () => store.meta };
    return store;
  };
  assert.deepEqual(await metadata.commitTimezoneChange({}), { ok: false, reason: 'invalid_timezone_commit_args' });

  let store = storeOf();
  let persisted = [];
  let answer = await metadata.commitTimezoneChange({
    logStore: store, mutationRuntime: makeRuntime(store), logId: 'a', timeZone: 'Europe/Paris',
    persist: async (id, zone) => { persisted.push([id, zone]); return { ok: true }; },
  });
  assert.equal(answer.ok, true);
  assert.equal(answer.reason, 'updated');
  assert.deepEqual(persisted, [['a', 'Europe/Paris']]);

  store = storeOf();
  answer = await metadata.commitTimezoneChange({
    logStore: store, mutationRuntime: makeRuntime(store, () => false), logId: 'a', timeZone: 'Mars/Base', persist: async () => true,
  });
  assert.deepEqual([answer.ok, answer.reason], [false, 'meta_rejected']);

  for (const [persist, reason] of [
    [async () => { throw new Error('disk'); }, 'cache_write_exception'],
    [async () => ({ ok: false }), 'cache_write_failed'],
    [async () => ({ ok: false, reason: 'quota' }), 'quota'],
  ]) {
    store = storeOf();
    const runtime = makeRuntime(store);
    answer = await metadata.commitTimezoneChange({
      logStore: store, mutationRuntime: runtime, logId: 'a', timeZone: 'Europe/Paris', previousTimeZone: 'UTC', persist,
    });
    assert.deepEqual([answer.ok, answer.reason, answer.rollbackOk], [false, reason, true]);
    assert.deepEqual(runtime.sent, [['updateMeta', 'Europe/Paris'], ['updateMeta', 'UTC']]);
    assert.equal(store.meta.timeZone, 'UTC');
  }
});

test('time offset per log shifts catalogue metadata, rows and start payloads once', () => {
  const shared = [{ ts: 1000, nested: { startTime: 2000, raceStartTime: '', other: 5 } }];
  const parsedLog = {
    rows: [{ ts: 100 }, { ts: null }, { ts: '' }, { sog: 3 }],
    raceStartTime: 500,
    startEvents: shared,
    startLineEvents: shared,
    importedStartEvents: { events: [{ ts: 10, raceStartTime: null }] },
  };
  const catalogLog = { logId: 'a', startTs: 1, raceStartTime: 2 };
  timeOffset.applyPerLog({
    mutationEffectRunner: runner,
    mutationResult: result('shiftLogTime'),
    catalogLog,
    canonicalMeta: { startTs: 1001.2 + 0, raceStartTime: Number.NaN, endTs: 9000 },
    parsedLog,
    offsetMs: 1000.4,
    timeOffsetMs: 3000,
  });
  assert.deepEqual(catalogLog, { logId: 'a', startTs: 1001.2, raceStartTime: 2, pendingFileEdits: { timeOffsetMs: 3000 } });
  assert.deepEqual(parsedLog.rows, [{ ts: 1100 }, { ts: null }, { ts: '' }, { sog: 3 }]);
  assert.equal(parsedLog.raceStartTime, 1500);
  assert.deepEqual(shared, [{ ts: 2000, nested: { startTime: 3000, raceStartTime: '', other: 5 } }]);
  assert.deepEqual(parsedLog.importedStartEvents, { events: [{ ts: 1010, raceStartTime: null }] });
});

test('aggregating adapters summarise batches and publish rejected diagnostics once', () => {
  const published = [];
  const publishDebug = (input) => published.push(input);
  const rejected = unchanged('setDerivedColumn', [{ level: 'error', code: 'bad_key', message: 'x' }]);
  const outcome = autoDerived.applyBatches({
    mutationEffectRunner: runner,
    callbacks: { publishDebug },
    batches: [
      { mutationResults: [rejected], attemptedCommands: 2, rejectedCommands: 1, unchangedCommands: 1, changedLogIds: [], diagnostics: rejected.diagnostics },
      { mutationResults: [], attemptedCommands: 1, unchangedCommands: 1, changedLogIds: ['b', 'a', 'b'], changedKeys: ['sogtravel'] },
    ],
  });
  assert.deepEqual(outcome.context, {
    contractName: 'TillerwiseAutoDerivedMutationBatch',
    contractVersion: 1,
    batchCount: 2,
    attemptedCommands: 3,
    changedCommands: 0,
    unchangedCommands: 2,
    rejectedCommands: 1,
    changedLogIds: ['a', 'b'],
    changedKeys: ['sogtravel'],
    diagnostics: rejected.diagnostics,
  });
  assert.deepEqual(published.map((p) => [p.type, p.name]), [['diagnostics', 'publish_rejected_auto_derived_debug']]);

  published.length = 0;
  const fill = swd.applyFill({ mutationEffectRunner: runner, callbacks: { publishDebug }, mutationResults: [{ ...rejected, command: 'setSubsetSeries' }] });
  assert.deepEqual(fill.context, { changedLogIds: [], operationCount: 1, mutationCount: 0, diagnosticCount: 1, diagnostics: rejected.diagnostics });
  const pipe = wind.applyPipeline({ mutationEffectRunner: runner, callbacks: { publishDebug }, mutationResults: [rejected, unchanged('setWindAnnotations')] });
  assert.deepEqual([pipe.context.rejectedCommands, pipe.context.unchangedCommands, pipe.context.changedCommands], [1, 1, 0]);
  assert.deepEqual(published.map((p) => p.name), ['publish_rejected_swd_subset_debug', 'publish_rejected_wind_mutation_debug']);

  const described = wind.describeBatch({ mutationResults: [result('setWindAnnotations'), rejected], rejectedCommands: 4 });
  assert.deepEqual(
    [described.attemptedCommands, described.changedCommands, described.rejectedCommands, described.changedLogIds, described.changedKeys],
    [2, 1, 4, ['a'], ['sog']],
  );
});
