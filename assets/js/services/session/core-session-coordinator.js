// The page's picture of the one resident session: start-up restore, one mutation lane for every
// changing operation, revision checks on every answer, generations and work tokens that decide
// whether an answer is still wanted, and a fail-closed state once the host cannot be trusted.

import {
  createAnalysisControlMutationProjection,
  createAnalysisWindSettlementMutationProjection,
} from './analysis-control-mutation-projection.js';
import { CoreSessionHostError } from './core-session-host-adapter.js';

const HOST_METHODS = [
  'isSupported', 'manifest', 'loadSnapshot', 'release', 'sessionInfo', 'logHandleForId', 'readSessionProjection',
  'readManeuverDetailV1', 'readProjectionSources', 'readMetrics', 'aggregateMetrics', 'getSelectionResult',
  'computeAutoDerived', 'recomputeWind', 'recomputeManeuversV1', 'applyMutation', 'applyAtomicMutationBatch',
  'readValueRegistry', 'planLocationCleanup',
];
const CALLBACKS = ['applyMutationEffects', 'applySelectionEffects', 'queueLatestAfterLateCommit', 'publishDebug'];
const BATCH_RESULT = 'TillerwiseCoreSessionAtomicMutationBatchResult';
const ATTACH_RESULT = 'TillerwiseCoreSw2V4AttachResult';
const STACK_LIMIT = 12000;

const isCount = (value) => Number.isSafeInteger(value) && value >= 0;
const freezeRecord = (record) => Object.freeze({ ...record });
const normalizeAngle = (deg) => ((Number(deg) % 360) + 360) % 360;

// A RevisionSnapshot as the coordinator accepts it: every member a count, modelRevision required.
function checkRevisions(value, label) {
  if (value === null || typeof value !== 'object' || !isCount(value.modelRevision)) {
    throw new Error(`${label} revisions require a non-negative modelRevision`);
  }
  for (const [key, member] of Object.entries(value)) {
    if (!isCount(member)) throw new Error(`${label} revision ${key} is invalid`);
  }
  return { ...value };
}

// A revision change whose two sides are equal counts by counter: nothing was written.
function unchangedRevisions(change) {
  const { before, after } = change ?? {};
  if (!before || !after || !isCount(before.modelRevision)) return false;
  const keys = new Set([...Object.keys(before), ...Object.keys(after)]);
  return [...keys].every((key) => before[key] === after[key]);
}

function isHostFailure(error) {
  return error instanceof CoreSessionHostError || error?.name === 'CoreSessionHostError';
}

export function createCoreSessionCoordinator(options = {}) {
  const { host } = options;
  if (host === null || typeof host !== 'object') throw new TypeError('Core session coordinator requires host');
  for (const method of HOST_METHODS) {
    if (typeof host[method] !== 'function') throw new TypeError(`Core session coordinator host requires ${method}()`);
  }
  for (const callback of CALLBACKS) {
    if (typeof options[callback] !== 'function') throw new TypeError(`Core session coordinator requires ${callback}`);
  }
  const { applyMutationEffects, applySelectionEffects, queueLatestAfterLateCommit, publishDebug } = options;
  const platform = options.platform ?? 'browser';
  const isWorkTokenCurrent = typeof options.isWorkTokenCurrent === 'function' ? options.isWorkTokenCurrent : null;

  let phase = 'idle';
  let loaded = false;
  let revisions = { modelRevision: 0 };
  let lastError = null;
  let generationCounter = 0;
  const latestGeneration = new Map();
  const handleById = new Map();
  const idByHandle = new Map();
  const descriptorById = new Map();
  const staleDescriptors = new Set();
  const readProjections = new Map();
  let committedSelection = null;
  let invalidatedAt = { reads: 0, selections: 0 };
  let lane = Promise.resolve();
  let releasePromise = null;
  let transactionCounter = 0;
  let leaseCounter = 0;
  const activeLeases = new Set();

  function debug(stage, level = 'DEBUG', extra = {}) {
    try {
      publishDebug({ topic: 'model.coreSession', stage, level, phase, modelRevision: revisions.modelRevision, platform, ...extra });
    } catch {
      // debug output cannot fail the session
    }
  }

  function failClosed(error) {
    if (phase === 'failed') return error;
    lastError = error;
    phase = 'failed';
    const text = `${error?.message ?? error}\n${error?.stack ?? ''}`.slice(0, STACK_LIMIT);
    debug('coordinator_failed', 'ERROR', { error: text });
    return error;
  }

  function notOperational() {
    return new Error(`Core session coordinator is not operational (phase=${phase})`);
  }

  function requireOperational({ startup = false } = {}) {
    const ok = loaded && (phase === 'ready' || (startup && phase === 'starting'));
    if (!ok) throw notOperational();
  }

  function beginGeneration(channel = 'default') {
    generationCounter += 1;
    latestGeneration.set(channel, generationCounter);
    return Object.freeze({ channel, value: generationCounter });
  }
  const isCurrentGeneration = (token) => token != null && latestGeneration.get(token.channel) === token.value;

  function enqueue(task) {
    const run = lane.then(task);
    lane = run.then(() => undefined, () => undefined);
    return run;
  }

  function workTokenCurrent(dispatchOptions) {
    if (dispatchOptions?.workToken === undefined || dispatchOptions.workToken === null) return true;
    const check = dispatchOptions.isWorkTokenCurrent ?? isWorkTokenCurrent;
    if (typeof check !== 'function') throw new TypeError('Core session work tokens require an isWorkTokenCurrent callback');
    return check(dispatchOptions.workToken) === true;
  }

  const canceled = () => Object.freeze({ committed: false, canceledBeforeDispatch: true, acceptedForUi: false, result: null });

  function adoptRevisionChange(change, label) {
    const before = change?.before;
    const after = change?.after;
    if (!before || !after) throw new Error(`${label} answer carries no revision change`);
    if (before.modelRevision !== revisions.modelRevision) {
      throw new Error(`Core session changed out of band: expected modelRevision ${revisions.modelRevision}, received ${before.modelRevision}`);
    }
    const next = checkRevisions(after, label);
    for (const [key, value] of Object.entries(revisions)) {
      if (isCount(next[key]) && next[key] < value) throw new Error(`${label} decreased ${key}`);
    }
    revisions = next;
  }

  function invalidateReads() {
    invalidatedAt = { reads: revisions.modelRevision, selections: revisions.modelRevision };
  }

  function dropLog(logId) {
    const handle = handleById.get(logId);
    handleById.delete(logId);
    if (handle !== undefined) idByHandle.delete(handle);
    descriptorById.delete(logId);
    staleDescriptors.delete(logId);
  }

  function descriptorFromSnapshot(snapshot, handle) {
    return Object.freeze({
      contractName: 'TillerwiseCoreLogReadDescriptor',
      contractVersion: 1,
      logId: snapshot.logId,
      logHandle: handle,
      length: snapshot.length ?? null,
      metadata: snapshot.metadata ?? null,
      revisions: snapshot.revisions ?? null,
    });
  }

  async function updateLogMaps(mutations, results) {
    for (let i = 0; i < results.length; i += 1) {
      const result = results[i];
      const mutation = mutations[i] ?? {};
      if (result?.changed !== true) continue;
      const command = mutation.command ?? result.command;
      if (command === 'upsertLog') {
        const logId = mutation.logSnapshot?.logId;
        const handle = await host.logHandleForId(logId);
        if (!Number.isSafeInteger(handle) || handle <= 0) throw new Error(`Core session has no handle for upserted log ${logId}`);
        dropLog(logId);
        handleById.set(logId, handle);
        idByHandle.set(handle, logId);
        descriptorById.set(logId, descriptorFromSnapshot(mutation.logSnapshot, handle));
      } else if (command === 'removeLog' || command === 'closeLog') {
        const logId = idByHandle.get(mutation.logHandle);
        if (logId !== undefined) dropLog(logId);
      } else if (command === 'clearLogs') {
        for (const logId of [...handleById.keys()]) dropLog(logId);
      } else {
        for (const logId of result.changedLogIds ?? []) staleDescriptors.add(String(logId));
      }
    }
  }

  // Steps 5-10 of a lane commit, shared by the mutation kinds.
  async function commit({ request, result, mutations, mutationResults, changed, effects, generation, dispatchOptions,
    context, label, mutationProjection = null, answer = result }) {
    // A calculation's own revision change spans its receipt's batch and any change it made
    // before that batch (the registry rows of new derived values).
    const outer = answer !== result && answer?.revisions?.before && answer?.revisions?.after ? answer.revisions : null;
    adoptRevisionChange(outer ?? result.revisions ?? mutationProjection?.revisions, label);
    if (result.committed !== false) await updateLogMaps(mutations, mutationResults);
    if (changed) invalidateReads();
    let lateCommit = false;
    const hasEffects = changed && Array.isArray(effects) && (effects.length > 0 || mutationProjection !== null);
    if (hasEffects) {
      const current = (generation ? isCurrentGeneration(generation) : true) && workTokenCurrent(dispatchOptions);
      const event = { request, result: answer, mutationResults, effects, revisions: { ...revisions }, context, mutationProjection };
      if (current) {
        await applyMutationEffects(event);
        debug('mutation_commit');
      } else {
        lateCommit = true;
        const queued = await queueLatestAfterLateCommit({ ...event, generation,
          latestGeneration: generation ? latestGeneration.get(generation.channel) ?? null : null });
        if (queued?.queued !== true) throw new Error('Late native mutation commit must queue the latest requested app state');
        debug('mutation_late_commit', 'WARN');
      }
    }
    return Object.freeze({
      committed: result.committed !== false,
      canceledBeforeDispatch: false,
      acceptedForUi: !lateCommit,
      lateCommit,
      result: answer,
      ...(mutationProjection ? { mutationProjection } : {}),
    });
  }

  // Runs one lane task: host failures reject the call only; later failures fail closed.
  function laneTask(dispatchOptions, body, { startup = false } = {}) {
    return enqueue(async () => {
      requireOperational({ startup });
      if (!workTokenCurrent(dispatchOptions)) return canceled();
      let answered = null;
      try {
        answered = await body.call();
      } catch (error) {
        debug('mutation_rejected', 'WARN', { error: String(error?.message ?? error) });
        throw error;
      }
      try {
        return await body.accept(answered);
      } catch (error) {
        if (error?.rejectOnly) {
          debug('mutation_rejected', 'WARN', { error: String(error.message) });
          throw error;
        }
        throw failClosed(error);
      }
    });
  }

  function rejectOnly(message) {
    const error = new Error(message);
    error.rejectOnly = true;
    return error;
  }

  function batchMutations(request) {
    return Array.isArray(request?.mutations) ? request.mutations : [];
  }

  function dispatchBatch(request, dispatchOptions = {}, { single = false, startup = false } = {}) {
    const context = dispatchOptions.context ?? null;
    const generation = dispatchOptions.generation ?? null;
    return laneTask(dispatchOptions, {
      call: async () => {
        if (request.expectedModelRevision !== undefined && request.expectedModelRevision !== revisions.modelRevision && !single) {
          return { stale: true };
        }
        const sent = { ...request, expectedModelRevision: revisions.modelRevision };
        debug('mutation_dispatch');
        const result = await host.applyAtomicMutationBatch(sent);
        if (single) {
          if (result?.contractName !== BATCH_RESULT) throw new Error(`Core packed single mutation returned ${result?.contractName}`);
          if (result.committed !== true || !Array.isArray(result.mutationResults) || result.mutationResults.length !== 1) {
            throw new Error('Core packed single mutation did not commit exactly one result');
          }
        }
        return { sent, result };
      },
      accept: async ({ stale, sent, result }) => {
        if (stale) return Object.freeze({ committed: false, canceledBeforeDispatch: false, acceptedForUi: false,
          staleExpectedRevision: true, result: null });
        if (result?.contractName !== BATCH_RESULT) throw new Error(`Core atomic mutation batch returned ${result?.contractName}`);
        if (result.committed !== true) {
          return Object.freeze({ committed: false, canceledBeforeDispatch: false, acceptedForUi: true, lateCommit: false, result });
        }
        return commit({ request: sent, result, mutations: batchMutations(sent), mutationResults: result.mutationResults ?? [],
          changed: result.changed === true, effects: result.effects ?? [], generation, dispatchOptions, context,
          label: 'Core atomic mutation batch' });
      },
    }, { startup });
  }

  function dispatchMutation(mutation, dispatchOptions = {}) {
    transactionCounter += 1;
    return dispatchBatch({
      contractName: 'TillerwiseCoreSessionAtomicMutationBatchRequest',
      contractVersion: 1,
      transactionId: `single-packed-${transactionCounter}`,
      mutations: [mutation],
    }, dispatchOptions, { single: true, startup: dispatchOptions.startup === true });
  }

  // Calculations that commit through a mutation receipt of their result.
  function dispatchCalculation(method, receiptMember, label, { expectRevision = false } = {}) {
    return (request, dispatchOptions = {}) => {
      const generation = dispatchOptions.generation ?? null;
      return laneTask(dispatchOptions, {
        call: async () => {
          if (generation && !isCurrentGeneration(generation)) return { canceledGeneration: true };
          let sent = request;
          if (expectRevision) {
            if (request.expectedModelRevision !== undefined && request.expectedModelRevision !== revisions.modelRevision) {
              return { stale: true };
            }
            sent = { ...request, expectedModelRevision: revisions.modelRevision };
          }
          return { sent, result: await host[method](sent) };
        },
        accept: async ({ canceledGeneration, stale, sent, result }) => {
          if (canceledGeneration) return canceled();
          if (stale) return Object.freeze({ committed: false, canceledBeforeDispatch: false, acceptedForUi: false,
            staleExpectedRevision: true, result: null });
          const receipt = receiptMember ? result?.[receiptMember] : result;
          // A calculation with nothing to write (a definition edit that asks for no derived value)
          // answers without a receipt and leaves the revisions as they were: it committed no change.
          if (!receipt && unchangedRevisions(result?.revisions)) {
            return commit({ request: sent, result: { committed: true, changed: false, revisions: result.revisions }, answer: result,
              mutations: [], mutationResults: [], changed: false, effects: [], generation, dispatchOptions,
              context: dispatchOptions.context ?? null, label });
          }
          if (!receipt) {
            return Object.freeze({ committed: false, canceledBeforeDispatch: false, acceptedForUi: true, lateCommit: false, result });
          }
          return commit({ request: sent, result: receipt, answer: result,
            mutations: [], mutationResults: receipt.mutationResults ?? (receipt.contractName === 'TillerwiseMutationResult' ? [receipt] : []),
            changed: receipt.changed === true, effects: receipt.effects ?? [], generation, dispatchOptions,
            context: dispatchOptions.context ?? null, label });
        },
      });
    };
  }

  function dispatchSettlement(method, project, label, { analysis }) {
    return (request, dispatchOptions = {}) => {
      const generation = dispatchOptions.generation ?? null;
      return laneTask(dispatchOptions, {
        call: async () => {
          if (generation && !isCurrentGeneration(generation)) return { canceledGeneration: true };
          const intent = analysis ? request : request?.intent;
          if (analysis && (intent?.commitWind !== true || intent?.detached === true || intent?.useStoredWind === true || !Number.isFinite(intent?.windDeg))) {
            throw rejectOnly('Serialized wind settlement requires committed, attached analysis with explicit wind');
          }
          return { sent: request, before: { ...revisions }, result: await host[method](request) };
        },
        accept: async ({ canceledGeneration, sent, before, result }) => {
          if (canceledGeneration) return canceled();
          const wanted = normalizeAngle((analysis ? sent : sent?.intent)?.windDeg);
          if (!Number.isFinite(result?.windDeg) || normalizeAngle(result.windDeg) !== wanted) {
            throw new Error('Core wind settlement did not return the requested wind');
          }
          const projection = project(result, before);
          const outcome = await commit({ request: sent, result: { committed: true, revisions: projection.revisions }, answer: result,
            mutations: [], mutationResults: projection.mutationResults, changed: true, effects: projection.effects,
            generation, dispatchOptions, context: dispatchOptions.context ?? null, label, mutationProjection: projection });
          if (analysis && outcome.acceptedForUi && (!generation || isCurrentGeneration(generation)) && result.selection) {
            committedSelection = Object.freeze({ result: result.selection, revisions: { ...revisions }, generation,
              modelRevision: revisions.modelRevision });
            await applySelectionEffects({ request: sent, result: result.selection, revisions: { ...revisions } });
          }
          return outcome;
        },
      });
    };
  }

  async function initialize({ snapshot, logs } = {}) {
    if (phase !== 'idle') throw new Error(`Core session coordinator cannot initialize in phase ${phase}`);
    phase = 'starting';
    let loadAttempted = false;
    try {
      if (snapshot?.contractName !== 'TillerwiseCoreStateSnapshot' || snapshot?.contractVersion !== 1) {
        throw new Error('Core session start-up requires a TillerwiseCoreStateSnapshot v1');
      }
      const restore = Array.isArray(logs) ? logs : Array.isArray(snapshot.logs) ? snapshot.logs : [];
      if (!(await host.isSupported())) throw new Error('Core session host is not supported');
      await host.manifest();
      loadAttempted = true;
      const answer = await host.loadSnapshot({ ...snapshot, logs: [] });
      loaded = true;
      revisions = checkRevisions(answer.sessionInfo.revisions, 'Core session load');
      debug('startup_loaded');
      for (let index = 0; index < restore.length; index += 1) {
        const outcome = await dispatchMutation({
          contractName: 'TillerwiseCoreSessionMutationRequest', contractVersion: 1, command: 'upsertLog',
          logHandle: null, key: '', logSnapshot: restore[index],
        }, { startup: true, context: { phase: 'startup_restore', restoreIndex: index } });
        if (outcome.canceledBeforeDispatch) throw new Error('Core session start-up restore was canceled');
      }
      phase = 'ready';
      debug('startup_ready');
      return Object.freeze({ phase, revisions: { ...revisions }, restoredLogCount: restore.length });
    } catch (error) {
      failClosed(error);
      if (loadAttempted && loaded) {
        try {
          await host.release();
        } catch (releaseError) {
          debug('startup_release_failed', 'WARN', { error: String(releaseError?.message ?? releaseError) });
        }
        loaded = false;
      }
      debug('startup_failed', 'ERROR', { error: String(error?.message ?? error) });
      throw error;
    }
  }

  function attachSw2V4(request, dispatchOptions = {}) {
    return laneTask(dispatchOptions, {
      call: async () => {
        if (typeof host.attachSw2V4 !== 'function') throw rejectOnly('Core session host does not support direct SW2 v4 attach');
        return host.attachSw2V4(request);
      },
      accept: async (result) => {
        if (result?.contractName !== ATTACH_RESULT) throw new Error(`Core SW2 v4 attach returned ${result?.contractName}`);
        adoptRevisionChange(result.mutation?.revisions?.before ? result.mutation.revisions : result.revisions, 'Core SW2 v4 attach');
        const descriptor = result.log;
        if (descriptor?.contractName !== 'TillerwiseCoreLogReadDescriptor' || !Number.isSafeInteger(descriptor.logHandle)
          || descriptor.logHandle <= 0) {
          throw new Error('SW2 v4 attach result carries no valid log descriptor');
        }
        if (descriptor.logId !== result.logId || descriptor.logHandle !== result.logHandle) {
          throw new Error('SW2 v4 attach result and log descriptor do not match');
        }
        dropLog(result.logId);
        handleById.set(result.logId, result.logHandle);
        idByHandle.set(result.logHandle, result.logId);
        descriptorById.set(result.logId, Object.freeze(descriptor));
        invalidateReads();
        debug('sw2_v4_attach_commit');
        return Object.freeze({ committed: true, canceledBeforeDispatch: false, acceptedForUi: true, lateCommit: false, result });
      },
    });
  }

  // A read outside the lane, answered only while the model revision stayed put.
  async function revisionBoundRead(call) {
    requireOperational();
    const modelRevision = revisions.modelRevision;
    const result = await call();
    if (revisions.modelRevision !== modelRevision) {
      return Object.freeze({ accepted: false, reason: 'model_revision_changed', result: null, modelRevision,
        currentModelRevision: revisions.modelRevision });
    }
    return Object.freeze({ accepted: true, reason: 'accepted', result, modelRevision, currentModelRevision: revisions.modelRevision });
  }

  async function requestReadProjection({ key, queries, generation } = {}) {
    requireOperational();
    if (!Array.isArray(queries) || queries.length === 0) throw new Error('Metric projection requires a non-empty query batch');
    const token = generation ?? beginGeneration(`read:${key}`);
    const modelRevision = revisions.modelRevision;
    const result = await host.readMetrics({ contractName: 'TillerwiseMetricBatchReadRequest', contractVersion: 1, queries });
    if (!isCurrentGeneration(token)) return Object.freeze({ accepted: false, reason: 'superseded', result: null });
    if (revisions.modelRevision !== modelRevision) return Object.freeze({ accepted: false, reason: 'model_revision_changed', result: null });
    try {
      const results = Array.isArray(result?.results) ? result.results : [];
      if (results.length !== queries.length) throw new Error('Metric projection answer count does not match its queries');
      const byId = new Map();
      results.forEach((entry, i) => {
        const query = queries[i];
        if (entry.queryId !== query.queryId || entry.logHandle !== query.logHandle || entry.requestedKey !== query.requestedKey) {
          throw new Error(`Metric projection answer ${i} does not match its query`);
        }
        if (byId.has(entry.queryId)) throw new Error(`Metric projection answer repeats query ${entry.queryId}`);
        const values = Float64Array.from(entry.values ?? [], (v) => (v === null ? Number.NaN : v));
        const validity = Uint8Array.from(entry.validity ?? values.map(() => 1));
        if (values.length !== validity.length) throw new Error(`Metric projection answer ${entry.queryId} has mismatched validity`);
        byId.set(entry.queryId, Object.freeze({ queryId: entry.queryId, logHandle: entry.logHandle, requestedKey: entry.requestedKey,
          source: entry.source ?? null, values, validity }));
      });
      const projection = Object.freeze({ key, modelRevision, generation: token, queryIds: Object.freeze(queries.map((q) => q.queryId)),
        diagnostics: Object.freeze([...(result.diagnostics ?? [])]), byQueryId: byId });
      readProjections.set(key, projection);
      debug('read_projection_commit');
      return Object.freeze({ accepted: true, reason: 'accepted', result: projection });
    } catch (error) {
      throw failClosed(error);
    }
  }

  function getCommittedReadProjection(key) {
    const projection = readProjections.get(key);
    if (!projection) return null;
    return Object.freeze({ projection, stale: invalidatedAt.reads > projection.modelRevision });
  }

  async function selectionRead(request, { detached = false, generation, withFilterRanges } = {}) {
    requireOperational();
    if (request?.contractName !== 'TillerwiseSelectionRequest' || request?.contractVersion !== 1) {
      throw new Error('Core selection requires a TillerwiseSelectionRequest v1');
    }
    const token = generation ?? beginGeneration(detached ? 'selection:evaluate' : 'selection');
    const modelRevision = revisions.modelRevision;
    const sent = detached ? { ...request, detached: true } : request;
    const ranges = withFilterRanges ?? Boolean(request.options?.includeFilterRanges);
    let answer;
    if (ranges && typeof host.prepareSelectionProjection === 'function') {
      answer = await host.prepareSelectionProjection(sent);
    } else {
      answer = await host.getSelectionResult(sent);
    }
    const result = answer?.contractName === 'TillerwiseSelectionProjectionResult' ? answer.selection : answer;
    try {
      if (result?.requestReason !== request.reason) throw new Error('Core selection answered another request reason');
      if (!isCurrentGeneration(token)) return Object.freeze({ accepted: false, reason: 'superseded', result: null });
      if (result.changed === true && !detached) {
        const info = await host.sessionInfo();
        if (info.revisions?.modelRevision !== modelRevision || revisions.modelRevision !== modelRevision) {
          return Object.freeze({ accepted: false, reason: 'model_revision_changed', result: null });
        }
        revisions = checkRevisions(info.revisions, 'Core selection');
      }
      if (revisions.modelRevision !== modelRevision) return Object.freeze({ accepted: false, reason: 'model_revision_changed', result: null });
      if (!detached) {
        committedSelection = Object.freeze({ result, revisions: { ...revisions }, generation: token, modelRevision });
        await applySelectionEffects({ request, result, projection: answer, revisions: { ...revisions } });
        debug('selection_commit');
      }
      return Object.freeze({ accepted: true, reason: 'accepted', result: answer });
    } catch (error) {
      throw failClosed(error);
    }
  }

  async function applyAnalysisControlIntent(intent, { generation } = {}) {
    requireOperational();
    if (intent?.commitWind === true) throw new Error('Committing wind requires dispatchAnalysisSettlement in the mutation lane');
    const token = generation ?? beginGeneration('analysis-control');
    const before = { ...revisions };
    const result = await host.applyAnalysisControlIntent(intent);
    const moved = Object.keys(before).some((k) => revisions[k] !== before[k]);
    if (moved || !isCurrentGeneration(token)) return Object.freeze({ accepted: false, reason: 'superseded', result: null });
    try {
      const after = result?.revisions ?? before;
      if (isCount(after.modelRevision) && after.modelRevision < before.modelRevision) throw new Error('Analysis Control decreased modelRevision');
      if (intent?.detached === true) {
        if (Object.keys(before).some((k) => after[k] !== undefined && after[k] !== before[k])) {
          throw new Error('Detached Analysis Control changed committed revisions');
        }
      } else {
        revisions = { ...before, ...checkRevisions({ ...before, ...after }, 'Analysis Control') };
        if (result?.selection) {
          committedSelection = Object.freeze({ result: result.selection, revisions: { ...revisions }, generation: token,
            modelRevision: revisions.modelRevision });
          await applySelectionEffects({ request: intent, result: result.selection, revisions: { ...revisions } });
        }
      }
      return Object.freeze({ accepted: true, reason: 'accepted', result });
    } catch (error) {
      throw failClosed(error);
    }
  }

  function runConsistentRead(task) {
    return enqueue(async () => {
      requireOperational();
      leaseCounter += 1;
      const lease = Object.freeze({ id: leaseCounter });
      activeLeases.add(lease);
      try {
        return await task(lease);
      } finally {
        activeLeases.delete(lease);
      }
    });
  }

  function withLease(lease, task) {
    if (lease === undefined || lease === null) return runConsistentRead(task);
    if (!activeLeases.has(lease)) return Promise.reject(new Error('Core consistent-read lease is invalid or expired'));
    return Promise.resolve().then(() => task(lease));
  }

  function selectionScopeMatches(request) {
    const scope = request?.selectionScope;
    if (!scope) return true;
    return committedSelection !== null && scope.selectedKey === committedSelection.result?.selectedKey
      && (scope.generation === undefined || scope.generation === committedSelection.generation?.value)
      && JSON.stringify(scope.revisions ?? committedSelection.revisions) === JSON.stringify(committedSelection.revisions);
  }

  function aggregateMetrics(request, { lease } = {}) {
    return withLease(lease, async () => {
      if (!selectionScopeMatches(request)) return Object.freeze({ accepted: false, reason: 'superseded', result: null });
      const result = await host.aggregateMetrics(request);
      if (!selectionScopeMatches(request)) return Object.freeze({ accepted: false, reason: 'superseded', result: null });
      return Object.freeze({ accepted: true, reason: 'accepted', result });
    });
  }

  function release() {
    if (releasePromise !== null) return releasePromise;
    releasePromise = (async () => {
      await lane;
      if (!loaded) {
        if (phase !== 'failed') phase = 'released';
        return Object.freeze({ released: false, phase });
      }
      phase = 'releasing';
      latestGeneration.clear();
      try {
        await host.release();
      } catch (error) {
        throw failClosed(error);
      }
      loaded = false;
      for (const logId of [...handleById.keys()]) dropLog(logId);
      readProjections.clear();
      committedSelection = null;
      phase = 'released';
      debug('release_complete');
      return Object.freeze({ released: true, phase });
    })();
    return releasePromise;
  }

  const coordinator = {
    platform,
    initialize,
    dispatchMutation,
    dispatchAtomicMutationBatch: (request, dispatchOptions) => dispatchBatch(request, dispatchOptions),
    dispatchAutoDerived: dispatchCalculation('computeAutoDerived', 'mutationBatch', 'Core auto-derived values'),
    dispatchWindRecompute: dispatchCalculation('recomputeWind', 'mutation', 'Core wind recompute'),
    dispatchLegCalculation: (request, dispatchOptions) => {
      if (typeof host.calculateLegs !== 'function') return Promise.reject(new Error('Core session host does not calculate legs'));
      return dispatchCalculation('calculateLegs', 'mutationBatch', 'Core leg calculation')(request, dispatchOptions);
    },
    dispatchManeuverRecompute: dispatchCalculation('recomputeManeuversV1', 'mutation', 'Core maneuver recompute', { expectRevision: true }),
    dispatchAnalysisSettlement: dispatchSettlement('applyAnalysisControlIntent', createAnalysisControlMutationProjection,
      'Core analysis settlement', { analysis: true }),
    dispatchWindSettlement: dispatchSettlement('settleAnalysisWind', createAnalysisWindSettlementMutationProjection,
      'Core wind settlement', { analysis: false }),
    attachSw2V4,
    runConsistentRead,
    requestReadProjection,
    getCommittedReadProjection,
    requestSelection: (request, opts) => selectionRead(request, opts),
    evaluateSelection: (request, opts) => selectionRead(request, { ...opts, detached: true }),
    getCommittedSelection: () => committedSelection,
    applyAnalysisControlIntent,
    aggregateMetrics,
    readValueRegistry: (request) => revisionBoundRead(() => host.readValueRegistry(request)),
    planLocationCleanup: (request) => revisionBoundRead(() => host.planLocationCleanup(request)),
    readSessionProjection: () => revisionBoundRead(() => host.readSessionProjection()),
    readManeuverDetailV1: (request) => revisionBoundRead(() => host.readManeuverDetailV1(request)),
    readIncrementalProjection: (request) => revisionBoundRead(() => host.readIncrementalProjection(request)),
    readProjectionSources: (request, options) => revisionBoundRead(() => host.readProjectionSources(request, options)),
    beginGeneration,
    isCurrentGeneration,
    getLogHandle: (logId) => handleById.get(logId) ?? null,
    getLogDescriptor: (logId) => descriptorById.get(logId) ?? null,
    getLogDescriptorState: (logId) => (descriptorById.has(logId) ? (staleDescriptors.has(logId) ? 'stale' : 'current') : 'missing'),
    snapshotState: () => Object.freeze({
      phase,
      loaded,
      revisions: freezeRecord(revisions),
      logIds: Object.freeze([...handleById.keys()].sort()),
      handles: Object.freeze(Object.fromEntries(handleById)),
      lastError: lastError ? String(lastError.message ?? lastError) : null,
    }),
    release,
  };
  return Object.freeze(coordinator);
}
