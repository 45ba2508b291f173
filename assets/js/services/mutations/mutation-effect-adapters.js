// The page's mutation effect adapters for log lifecycle, log metadata, log time offset, automatic
// derived values, wind direction subsets and the wind pipeline. Each call matches the changed
// results against its step list through the shared effect runner; a step is either the name of a
// page callback or a function of (step input, call arguments).

import { call, checkComplete, requireRunner } from './mutation-effect-runner.js';

const M = 'needsMetadataProjection';
const W = 'needsWindRecompute';
const S = 'needsSelectionRefresh';
const R = 'needsRenderRefresh';
const D = 'needsDebugPublish';

const isObject = (value) => value !== null && typeof value === 'object';
const textOf = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// Runs one step list; `table` rows are [effect type, step name, callback name or function].
function runTable(label, table, args = {}) {
  const runner = requireRunner(args.mutationEffectRunner, label);
  const callbacks = args.callbacks || {};
  const steps = table.map(([type, name, action]) => ({
    type,
    name,
    run: (input) => (typeof action === 'function' ? action(input, args) : call(callbacks, action, input)),
  }));
  const outcome = runner.run({
    mutationResults: args.mutationResults,
    mutationResult: args.mutationResult,
    steps,
    context: args.context || {},
  });
  return checkComplete(outcome, label);
}

function mergePendingFileEdits(catalogLog, patch) {
  if (!isObject(catalogLog)) return;
  catalogLog.pendingFileEdits = { ...(isObject(catalogLog.pendingFileEdits) ? catalogLog.pendingFileEdits : {}), ...patch };
}

function resultDiagnostics(results) {
  const out = [];
  for (const result of results) {
    if (isObject(result) && Array.isArray(result.diagnostics)) out.push(...result.diagnostics.filter(isObject));
  }
  return out;
}

function resultList(args) {
  const given = args.mutationResults !== undefined ? args.mutationResults : args.mutationResult;
  return (Array.isArray(given) ? given : given === undefined ? [] : [given]).filter(isObject);
}

const sortedTexts = (values) => [...new Set([...values].map(textOf).filter(Boolean))].sort((a, b) => a.localeCompare(b));

function changedKeysOf(result) {
  const groups = isObject(result?.changedKeys) ? result.changedKeys : {};
  const keys = [];
  for (const list of Object.values(groups)) if (Array.isArray(list)) keys.push(...list);
  return keys;
}

// When nothing changed but the results carry diagnostics, the page still hears about them once.
function publishRejected(args, outcome, name, summary) {
  if (outcome.changed || summary.diagnostics.length === 0) return;
  call(args.callbacks, 'publishDebug', { type: 'diagnostics', name, effects: [], mutationResults: resultList(args), context: summary });
}

// ---- log lifecycle -------------------------------------------------------------------------

const LIFECYCLE = 'Log lifecycle';

function projectClosedCatalogState(input, args) {
  call(args.callbacks, 'beforeCatalogProjection', input);
  const log = args.catalogLog;
  if (isObject(log)) {
    log.open = false;
    if (args.clearLogIdWhenClosed !== false) log.logId = null;
  }
  call(args.callbacks, 'invalidateOpenRuntimeMetadata', input);
  call(args.callbacks, 'afterCatalogProjection', input);
}

function projectOpenCatalogState(input, args) {
  if (isObject(args.catalogLog)) args.catalogLog.open = true;
  call(args.callbacks, 'projectCatalogMetadata', input);
  call(args.callbacks, 'invalidateOpenRuntimeMetadata', input);
}

const CLOSE_STEPS = [
  [R, 'clear_closed_log_runtime_state', 'clearRuntimeState'],
  [M, 'project_closed_catalog_state', projectClosedCatalogState],
  [S, 'invalidate_closed_log_selection', 'invalidateSelection'],
  [R, 'refresh_closed_log_stats', 'refreshStats'],
  [W, 'schedule_closed_log_wind_recompute', 'scheduleWindRecompute'],
  [D, 'publish_closed_log_runtime_debug', 'publishRuntimeDebug'],
  [R, 'apply_closed_log_table_fallback', 'applyTableFallback'],
  [R, 'draw_closed_log_update', 'drawUpdate'],
  [M, 'sync_closed_log_sidebar', 'syncSidebar'],
  [D, 'record_closed_log_performance', 'recordClosePerf'],
];

const OPEN_STEPS = [
  [M, 'project_open_catalog_state', projectOpenCatalogState],
  [S, 'rebuild_open_sailgp_subsets', 'rebuildSailGpSubsets'],
  [W, 'schedule_open_pipeline_sync', 'schedulePipelineSync'],
  [D, 'publish_open_commit_debug', 'publishOpenDebug'],
];

const CLEAR_STEPS = [
  [R, 'clear_all_runtime_caches', 'clearRuntimeCaches'],
  [M, 'project_all_catalog_logs_closed', 'projectCatalogMirrors'],
  [W, 'cancel_all_model_timers', 'cancelTimers'],
  [S, 'clear_all_selection_state', 'clearSelectionState'],
  [W, 'clear_all_scalar_model_state', 'clearScalarState'],
  [R, 'clear_all_window_runtime_state', 'clearWindowRuntimes'],
  [R, 'clear_all_status_dom', 'clearStatusDom'],
  [R, 'refresh_all_control_options', 'refreshControlOptions'],
  [M, 'refresh_cleared_log_sidebar', 'refreshSidebar'],
  [R, 'apply_cleared_window_visibility', 'applyWindowVisibility'],
  [D, 'record_clear_complete', 'recordComplete'],
];

export function createLogLifecycleMutationEffects() {
  return {
    applyClose: (args = {}) => runTable(LIFECYCLE, CLOSE_STEPS, args),
    applyOpen: (args = {}) => runTable(LIFECYCLE, OPEN_STEPS, args),
    applyClear: (args = {}) => runTable(LIFECYCLE, CLEAR_STEPS, args),
  };
}

// ---- log metadata --------------------------------------------------------------------------

const METADATA = 'Log metadata';

function projectLogMetadata(input, args) {
  const patch = isObject(args.patch) ? { ...args.patch } : {};
  call(args.callbacks, 'debugRecord', 'apply_target_patch', { logId: args.logId, patch });
  if (isObject(args.catalogLog)) {
    Object.assign(args.catalogLog, patch);
    mergePendingFileEdits(args.catalogLog, patch);
  }
}

function publishLogMetadataDebug(input, args) {
  const after = { logId: args.logId ?? args.catalogLog?.logId ?? null, patch: isObject(args.patch) ? args.patch : {} };
  call(args.callbacks, 'debugRecord', 'apply_target_after', after);
  call(args.callbacks, 'debugLog', `[ImportCatalog] updated log meta owner ${JSON.stringify(after)}`);
}

function publishMetadataBatchDebug(input, args) {
  const summary = {
    count: finite(args.count) ? args.count : input.mutationResults.length,
    changedFields: Array.isArray(args.changedFields) ? [...args.changedFields] : [],
  };
  call(args.callbacks, 'debugLog', `[ImportCatalog] finished log meta changes ${JSON.stringify(summary)}`);
}

const META_PER_LOG_STEPS = [
  [M, 'project_log_metadata', projectLogMetadata],
  [D, 'publish_log_metadata_debug', publishLogMetadataDebug],
];

const META_BATCH_STEPS = [
  [M, 'invalidate_open_runtime_metadata', 'invalidateOpenRuntimeMetadata'],
  [S, 'invalidate_metadata_selection', 'invalidateSelection'],
  [M, 'commit_metadata_catalog', 'commitMetadataCatalog'],
  [D, 'publish_metadata_batch_debug', publishMetadataBatchDebug],
  [S, 'refresh_metadata_filter_options', 'refreshFilterOptions'],
  [R, 'draw_metadata_update', 'drawUpdate'],
  [W, 'schedule_metadata_wind_recompute', 'scheduleWindRecompute'],
  [R, 'schedule_metadata_heavy_render', 'scheduleHeavyRender'],
];

const TIMEZONE_PER_LOG_STEPS = [
  [
    M,
    'project_timezone_metadata',
    (input, args) => {
      if (isObject(args.catalogLog)) args.catalogLog.timeZone = args.timeZone;
    },
  ],
];

const TIMEZONE_BATCH_STEPS = [
  [M, 'invalidate_timezone_runtime_metadata', 'invalidateOpenRuntimeMetadata'],
  [S, 'invalidate_timezone_selection', 'invalidateSelection'],
  [M, 'commit_timezone_catalog', 'commitMetadataCatalog'],
  [S, 'refresh_timezone_filter_options', 'refreshFilterOptions'],
  [R, 'draw_timezone_update', 'drawUpdate'],
  [W, 'schedule_timezone_wind_recompute', 'scheduleWindRecompute'],
  [R, 'schedule_timezone_heavy_render', 'scheduleHeavyRender'],
  [D, 'publish_timezone_result', 'publishResult'],
];

const firstDiagnosticCode = (result) =>
  textOf((Array.isArray(result?.diagnostics) ? result.diagnostics : []).find(isObject)?.code);

async function commitTimezoneChange({ logStore, mutationRuntime, logId, timeZone, previousTimeZone, persist } = {}) {
  const id = textOf(logId);
  const requested = textOf(timeZone);
  if (!isObject(logStore) || typeof mutationRuntime?.dispatch !== 'function' || !id || !requested || typeof persist !== 'function') {
    return { ok: false, reason: 'invalid_timezone_commit_args' };
  }
  const update = (zone) => mutationRuntime.dispatch('updateMeta', { logId: id, patch: { timeZone: zone } });
  const result = await update(requested);
  const meta = typeof logStore.getMeta === 'function' ? logStore.getMeta(id) : null;
  if (result?.changed !== true || !isObject(meta)) {
    return { ok: false, reason: firstDiagnosticCode(result) || 'timezone_store_update_failed', mutationResult: result };
  }
  const canonical = textOf(meta.timeZone) || requested;
  let persisted;
  try {
    persisted = await persist(id, canonical);
  } catch (error) {
    persisted = { ok: false, reason: 'cache_write_exception', error };
  }
  const persistOk = persisted === true || (isObject(persisted) && persisted.ok === true);
  if (persistOk) return { ok: true, reason: 'updated', timeZone: canonical, mutationResult: result };
  const reason = textOf(isObject(persisted) ? persisted.reason : '') || 'cache_write_failed';
  const answer = { ok: false, reason, timeZone: canonical, mutationResult: result };
  const previous = textOf(previousTimeZone);
  if (previous) {
    let rollbackOk = false;
    try {
      rollbackOk = (await update(previous))?.changed === true;
    } catch {
      rollbackOk = false;
    }
    answer.rollbackOk = rollbackOk;
  }
  return answer;
}

export function createLogMetadataMutationEffects() {
  function applyTimezoneBatch(args = {}) {
    const outcome = runTable(METADATA, TIMEZONE_BATCH_STEPS, args);
    if (!outcome.changed) call(args.callbacks, 'publishResult', { changed: false, mutationResults: resultList(args) });
    return outcome;
  }
  return {
    applyPerLog: (args = {}) => runTable(METADATA, META_PER_LOG_STEPS, args),
    applyBatch: (args = {}) => runTable(METADATA, META_BATCH_STEPS, args),
    commitTimezoneChange,
    applyTimezonePerLog: (args = {}) => runTable(METADATA, TIMEZONE_PER_LOG_STEPS, args),
    applyTimezoneBatch,
  };
}

// ---- log time offset -----------------------------------------------------------------------

const TIME_OFFSET = 'Log time-offset';
const TIME_FIELDS = ['raceStartTime', 'startTs', 'endTs'];
const START_PAYLOADS = ['startEvents', 'startLineEvents', 'importedStartEvents', 'vkxStartEvents'];
const SHIFTED_FIELDS = new Set(['ts', 'startTime', 'raceStartTime']);

function projectTimeOffsetCatalogMetadata(input, args) {
  const log = args.catalogLog;
  const meta = args.canonicalMeta;
  if (!isObject(log) || !isObject(meta)) return;
  for (const field of TIME_FIELDS) {
    if (Object.prototype.hasOwnProperty.call(log, field) && finite(meta[field])) log[field] = meta[field];
  }
}

// Shifts every finite timestamp field at any depth; each object is visited once.
function shiftTree(node, offset, seen) {
  if (!isObject(node) || seen.has(node)) return;
  seen.add(node);
  if (Array.isArray(node)) {
    for (const entry of node) shiftTree(entry, offset, seen);
    return;
  }
  for (const [key, value] of Object.entries(node)) {
    if (SHIFTED_FIELDS.has(key) && finite(value)) node[key] = value + offset;
    else shiftTree(value, offset, seen);
  }
}

export function shiftSessionRows(parsed, offsetMs) {
  const offset = Math.round(Number(offsetMs));
  if (!isObject(parsed) || !Number.isFinite(offset) || offset === 0) return;
  if (Array.isArray(parsed.rows)) {
    for (const row of parsed.rows) if (isObject(row) && finite(row.ts)) row.ts += offset;
  }
  if (finite(parsed.raceStartTime)) parsed.raceStartTime += offset;
  const seen = new Set();
  for (const name of START_PAYLOADS) shiftTree(parsed[name], offset, seen);
}

const TIME_OFFSET_PER_LOG_STEPS = [
  [M, 'project_time_offset_catalog_metadata', projectTimeOffsetCatalogMetadata],
  [M, 'project_time_offset_session_rows', (input, args) => shiftSessionRows(args.parsedLog, args.offsetMs)],
  [
    M,
    'stage_time_offset_persistence',
    (input, args) =>
      mergePendingFileEdits(args.catalogLog, {
        timeOffsetMs: finite(args.timeOffsetMs) ? args.timeOffsetMs : Math.round(Number(args.offsetMs)),
      }),
  ],
];

const TIME_OFFSET_BATCH_STEPS = [
  [S, 'invalidate_time_offset_selection', 'invalidateSelection'],
  [R, 'recompute_time_offset_bounds', 'recomputeBounds'],
  [R, 'sync_time_offset_sliders', 'syncTimeSliders'],
  [R, 'refresh_time_offset_open_stats', 'refreshOpenStats'],
  [R, 'render_time_offset_catalog', 'renderCatalog'],
  [S, 'refresh_time_offset_filter_options', 'refreshFilterOptions'],
  [R, 'draw_time_offset_update', 'drawUpdate'],
  [W, 'schedule_time_offset_wind_recompute', 'scheduleWindRecompute'],
  [R, 'schedule_time_offset_heavy_render', 'scheduleHeavyRender'],
  [D, 'publish_time_offset_result', 'publishResult'],
];

export function createLogTimeOffsetMutationEffects() {
  return {
    applyPerLog: (args = {}) => runTable(TIME_OFFSET, TIME_OFFSET_PER_LOG_STEPS, args),
    applyBatch: (args = {}) => runTable(TIME_OFFSET, TIME_OFFSET_BATCH_STEPS, args),
  };
}

// ---- automatic derived values --------------------------------------------------------------

const AUTO_DERIVED = 'Auto-derived';

const count = (value) => (finite(value) ? value : 0);

export function mergeAutoDerivedBatches(batches) {
  const list = (Array.isArray(batches) ? batches : [batches]).filter(isObject);
  const logIds = [];
  const keys = [];
  const diagnostics = [];
  const summary = {
    contractName: 'TillerwiseAutoDerivedMutationBatch',
    contractVersion: 1,
    batchCount: list.length,
    attemptedCommands: 0,
    changedCommands: 0,
    unchangedCommands: 0,
    rejectedCommands: 0,
  };
  for (const batch of list) {
    summary.attemptedCommands += count(batch.attemptedCommands);
    summary.changedCommands += count(batch.changedCommands);
    summary.unchangedCommands += count(batch.unchangedCommands);
    summary.rejectedCommands += count(batch.rejectedCommands);
    if (Array.isArray(batch.changedLogIds)) logIds.push(...batch.changedLogIds);
    if (Array.isArray(batch.changedKeys)) keys.push(...batch.changedKeys);
    if (Array.isArray(batch.diagnostics)) diagnostics.push(...batch.diagnostics.filter(isObject));
  }
  return { ...summary, changedLogIds: sortedTexts(logIds), changedKeys: sortedTexts(keys), diagnostics };
}

const AUTO_DERIVED_STEPS = [
  [R, 'invalidate_auto_derived_open_summary', 'invalidateOpenSummary'],
  [S, 'invalidate_auto_derived_selection', 'invalidateSelection'],
  [R, 'refresh_auto_derived_value_presence', 'refreshValuePresence'],
  [S, 'bump_auto_derived_revision', 'bumpRevision'],
  [D, 'publish_auto_derived_debug', 'publishDebug'],
];

export function createAutoDerivedMutationEffects() {
  // Each batch: {mutationResults, attemptedCommands, changedCommands, ..., changedLogIds, changedKeys, diagnostics}.
  function applyBatches(args = {}) {
    const batches = (Array.isArray(args.batches) ? args.batches : []).filter(isObject);
    const context = mergeAutoDerivedBatches(batches);
    const mutationResults = batches.flatMap((b) => (Array.isArray(b.mutationResults) ? b.mutationResults : []));
    const runArgs = { ...args, mutationResults, context };
    const outcome = runTable(AUTO_DERIVED, AUTO_DERIVED_STEPS, runArgs);
    publishRejected(runArgs, outcome, 'publish_rejected_auto_derived_debug', context);
    return { ...outcome, context };
  }
  return { applyBatches };
}

// ---- wind direction subsets ----------------------------------------------------------------

const SWD_SUBSET = 'SWD subset';

const SWD_STEPS = [
  [S, 'invalidate_filled_swd_selection', 'invalidateSelection'],
  [R, 'draw_filled_swd_update', 'drawUpdate'],
  [D, 'publish_filled_swd_debug', 'publishDebug'],
];

export function createSwdSubsetMutationEffects() {
  function applyFill(args = {}) {
    const results = resultList(args);
    const changed = results.filter((r) => r.changed === true);
    const diagnostics = [...resultDiagnostics(results), ...(Array.isArray(args.diagnostics) ? args.diagnostics.filter(isObject) : [])];
    const context = {
      changedLogIds: sortedTexts(changed.flatMap((r) => (Array.isArray(r.changedLogIds) ? r.changedLogIds : []))),
      operationCount: finite(args.operationCount) ? args.operationCount : results.length,
      mutationCount: changed.length,
      diagnosticCount: diagnostics.length,
      diagnostics,
    };
    const runArgs = { ...args, context };
    const outcome = runTable(SWD_SUBSET, SWD_STEPS, runArgs);
    publishRejected(runArgs, outcome, 'publish_rejected_swd_subset_debug', context);
    return { ...outcome, context };
  }
  return { applyFill };
}

// ---- wind pipeline -------------------------------------------------------------------------

const WIND_PIPELINE = 'Wind pipeline';

const WIND_STEPS = [
  [R, 'refresh_wind_value_presence', 'refreshValuePresence'],
  [S, 'invalidate_wind_selection', 'invalidateSelection'],
  [D, 'publish_wind_mutation_debug', 'publishDebug'],
];

const isRejected = (result) =>
  Array.isArray(result?.diagnostics) && result.diagnostics.some((d) => isObject(d) && textOf(d.level) === 'error');

// A batch: {mutationResults, attemptedCommands?, changedCommands?, unchangedCommands?, rejectedCommands?}.
export function describeWindBatch(batch = {}) {
  const results = (Array.isArray(batch?.mutationResults) ? batch.mutationResults : []).filter(isObject);
  let changed = 0;
  let rejected = 0;
  let unchanged = 0;
  for (const result of results) {
    if (result.changed === true) changed += 1;
    else if (isRejected(result)) rejected += 1;
    else unchanged += 1;
  }
  const own = (name, fallback) => (finite(batch?.[name]) ? batch[name] : fallback);
  const changedResults = results.filter((r) => r.changed === true);
  return {
    attemptedCommands: own('attemptedCommands', results.length),
    changedCommands: own('changedCommands', changed),
    unchangedCommands: own('unchangedCommands', unchanged),
    rejectedCommands: own('rejectedCommands', rejected),
    changedLogIds: sortedTexts(changedResults.flatMap((r) => (Array.isArray(r.changedLogIds) ? r.changedLogIds : []))),
    changedKeys: sortedTexts(changedResults.flatMap(changedKeysOf)),
    diagnostics: resultDiagnostics(results),
  };
}

export function createWindPipelineMutationEffects() {
  function applyPipeline(args = {}) {
    const batch = isObject(args.batch) ? args.batch : { mutationResults: resultList(args) };
    const context = describeWindBatch(batch);
    const runArgs = { ...args, mutationResults: batch.mutationResults, mutationResult: undefined, context };
    const outcome = runTable(WIND_PIPELINE, WIND_STEPS, runArgs);
    publishRejected(runArgs, outcome, 'publish_rejected_wind_mutation_debug', context);
    return { ...outcome, context };
  }
  return { applyPipeline, describeBatch: describeWindBatch };
}
