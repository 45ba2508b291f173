// The page's assembled session stack: the route's transport, the session host adapter on it,
// the coordinator, the read projection store and the page-side analysis runtime, and the one
// mutation runtime through which every edit, calculation and attach reaches the resident session.

import { createCoreSessionCoordinator } from './core-session-coordinator.js';
import { createCoreSessionHostAdapter } from './core-session-host-adapter.js';
import { createCoreReadProjectionStore } from './core-read-projection-store.js';
import { createLeanMutationContractUtils } from '../mutations/lean-mutation-contract.js';

export const CORE_SESSION_PRODUCTION_MODEL_CONTRACT = 'TillerwiseCoreSessionProductionModel';
const MUTATION_REQUEST = 'TillerwiseCoreSessionMutationRequest';
const SLOW_TIMING_MS = 1000;
// The nine revision counters, as the page's mutation contract names them.
const REVISION_KEYS = createLeanMutationContractUtils().revisionKeys;

const NAMED_SOURCE_COMMANDS = new Set(['setValueColumn', 'deleteValueColumn', 'setDerivedColumn', 'deleteDerivedColumn',
  'setSubsetSeries', 'deleteSubsetSeries', 'setMultiscaleLevel', 'deleteMultiscaleLevel', 'shiftLogTime', 'reprojectLogs',
  'finalizeOpenProjection', 'reconcileProjection']);
// The mutations that write a log's projected columns and nothing else of it.
const PROJECTION_COMMANDS = new Set(['finalizeOpenProjection', 'reprojectLogs', 'reconcileProjection']);
const GROUP_OF_CHANGED_KEYS = Object.freeze({ columns: 'columns', values: 'values', derived: 'derived', subsets: 'subsets',
  multiscale: 'multiscale' });

const finiteOrNull = (v) => (v === null || v === undefined || !Number.isFinite(Number(v)) ? null : Number(v));
const roundedAtLeast = (v, min) => Math.max(min, Math.round(Number(v) || 0));
const trimmedUnique = (list) => [...new Set((list ?? []).map((k) => String(k ?? '').trim()).filter(Boolean))];
const canonicalKeys = (list) => [...new Set((list ?? []).map((k) => String(k ?? '').trim().toLowerCase()).filter(Boolean))].sort();

function safeIntegers(list, label) {
  return Array.from(list ?? [], (v) => {
    if (!Number.isSafeInteger(v)) throw new TypeError(`${label} must hold safe integers`);
    return v;
  });
}

function finiteNumbers(list, label) {
  return Array.from(list ?? [], (v) => {
    if (!Number.isFinite(v)) throw new TypeError(`${label} must hold finite numbers`);
    return v;
  });
}

// Leg options of a leg calculation or analysis settlement.
export function createCoreLegCalculationOptions(args = {}) {
  const required = (name) => {
    const value = Number(args[name]);
    if (args[name] === undefined || args[name] === null || !Number.isFinite(value)) throw new TypeError(`Core leg calculation requires ${name}`);
    return value;
  };
  const minLegDistanceM = required('minLegDistanceM');
  if (minLegDistanceM < 0) throw new TypeError('Core leg calculation requires minLegDistanceM of at least 0');
  return {
    sharedDayLegs: args.sharedDayLegs === true,
    useSailGpSourceLegs: args.useSailGpSourceLegs !== false,
    minLegDistanceM,
    minLegChangeTimeMs: finiteOrNull(args.minLegChangeTimeMs) ?? 12000,
    windAngleDeg: required('windAngleDeg'),
    offsetLegMode: typeof args.offsetLegMode === 'string' && args.offsetLegMode !== '' ? args.offsetLegMode : 'auto',
    minOffsetLengthBoatLengths: required('minOffsetLengthBoatLengths'),
    minLoopReachLengthM: finiteOrNull(args.minLoopReachLengthM) ?? 100,
    markSearchWindowMs: required('markSearchWindowMs'),
    offsetMarkOverrides: (args.offsetMarkOverrides ?? []).map((o) => ({ raceKey: o.raceKey, markType: o.markType, x: o.x, y: o.y,
      targetTs: o.targetTs ?? o.clusterTs ?? null })),
    manualReachStartOverrides: [...(args.manualReachStartOverrides ?? [])],
    gateDetection: args.gateDetection ?? null,
  };
}

// Port/starboard pairs of a wind request: {portKey, stbdKey, wwKey, lwKey}, keys trimmed and
// lower-cased, sorted by their JSON text.
export function canonicalWindPairs(pairs) {
  const key = (v) => String(v ?? '').trim().toLowerCase();
  return (Array.isArray(pairs) ? pairs : []).map((p) => ({ portKey: key(p?.portKey), stbdKey: key(p?.stbdKey), wwKey: key(p?.wwKey),
    lwKey: key(p?.lwKey) })).sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b)));
}

// The wind recompute request's own members (after `logHandles`): the wind, the optional upwind
// reference, the point-mode key lists, the pairs, the SailGP side source and the three options.
export function createCoreWindRecomputeFields(a = {}) {
  const wind = Number(a.windDeg ?? a.windAngleDeg);
  const fields = {
    windDeg: Number.isFinite(wind) ? wind : 0,
    pointModeWindwardKeys: canonicalKeys(a.pointModeWindwardKeys),
    pointModeLegwiseKeys: canonicalKeys(a.pointModeLegwiseKeys),
    portstarboardPairs: canonicalWindPairs(a.portstarboardPairs),
  };
  if (finiteOrNull(a.upRefY) !== null) fields.upRefY = Number(a.upRefY);
  if (typeof a.sailGpPortStarboardSource === 'string' && a.sailGpPortStarboardSource.trim() !== '') {
    fields.sailGpPortStarboardSource = a.sailGpPortStarboardSource.trim().toLowerCase();
  }
  for (const name of ['updistabsChangesMinPeak', 'updistabsChangesMinTimeMs', 'updistabsChangesFrequency']) {
    if (finiteOrNull(a[name]) !== null) fields[name] = Number(a[name]);
  }
  return fields;
}

// The maneuver configuration of a recompute: the page configuration without its dataset members.
export function createCoreManeuverConfig(config = {}) {
  const { key, windKey, generation, useSailGpTwaCrossing, sailGpCrossing, useSailGpCrossing, ...rest } = config ?? {};
  if (rest.gybeEnabled === undefined && rest.gybe && typeof rest.gybe.enabled === 'boolean') rest.gybeEnabled = rest.gybe.enabled;
  return rest;
}

function maneuverNumber(value, label) {
  if (value === undefined || value === null) throw new TypeError(`${label} is required`);
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new TypeError(`${label} must be finite`);
  return value;
}

function maneuverText(value, label) {
  const text = typeof value === 'string' ? value.trim() : '';
  if (text === '') throw new TypeError(`${label} is required`);
  return text;
}

// The "recomputeManeuversV1" request for these handles; a bad value is refused with a type error
// naming the field. The dataset stamp comes from the arguments, else from the configuration's
// own `key`, `windKey` and `generation`.
export function createCoreManeuverRecomputeRequest(args = {}, logHandles = []) {
  const config = args.config ?? {};
  const windDeg = maneuverNumber(args.windDeg ?? args.windAngleDeg, 'Core maneuver windDeg');
  const datasetKey = maneuverText(args.datasetKey ?? config.key, 'Core maneuver datasetKey');
  const windKey = maneuverText(args.windKey ?? config.windKey, 'Core maneuver windKey');
  const generation = args.generation ?? config.generation;
  if (generation === undefined || generation === null) throw new TypeError('Core maneuver generation is required');
  if (!Number.isSafeInteger(generation) || generation < 0) {
    throw new TypeError('Core maneuver generation must be a non-negative safe integer');
  }
  const updatedAtMs = maneuverNumber(args.updatedAtMs, 'Core maneuver updatedAtMs');
  return {
    contractName: 'TillerwiseManeuverRecomputeRequest', contractVersion: 1,
    reason: typeof args.reason === 'string' && args.reason !== '' ? args.reason : 'wind:maneuver-recompute',
    logHandles: [...new Set(logHandles)], windDeg, datasetKey, windKey, generation, updatedAtMs,
    config: createCoreManeuverConfig(config),
  };
}

// The answer to a recompute over no logs, sent nowhere.
export function emptyCoreManeuverRecomputeReceipt(windDeg) {
  return { contractName: 'TillerwiseManeuverRecomputeCommitReceipt', contractVersion: 1,
    windDeg: typeof windDeg === 'number' && !Number.isNaN(windDeg) ? windDeg : 0, mutation: null, summaries: [], diagnostics: [] };
}

// Source invalidations of a mutation outcome: log id → {whole, groups}.
export function mutationSourceInvalidations(mutations, mutationResults) {
  const out = {};
  mutationResults.forEach((result, i) => {
    if (result?.changed !== true) return;
    const command = mutations[i]?.command ?? result.command;
    const changedKeys = result.changedKeys ?? {};
    const named = Object.keys(changedKeys).some((g) => (changedKeys[g] ?? []).length > 0);
    const whole = command === 'upsertLog' || command === 'applyLocationCleanup'
      || (!['removeLog', 'closeLog', 'clearLogs'].includes(command) && !named)
      || (NAMED_SOURCE_COMMANDS.has(command) && !named);
    for (const logId of result.changedLogIds ?? []) {
      const entry = out[logId] ?? { whole: false, groups: {} };
      entry.whole = entry.whole || whole;
      for (const [group, keys] of Object.entries(changedKeys)) {
        const name = GROUP_OF_CHANGED_KEYS[group] ?? group;
        entry.groups[name] = [...new Set([...(entry.groups[name] ?? []), ...keys])];
      }
      out[logId] = entry;
    }
    for (const logId of result.unchangedColumnSourceLogIds ?? []) out[logId] ??= { whole: false, groups: {} };
  });
  return out;
}

export function createCoreMutationRuntime(options = {}) {
  const { coordinator, store, snapshotValueRegistry, prefix = 'browser-wasm-core' } = options;
  let initialized = false;
  let initializing = null;
  let transactionCounter = 0;
  let projectionRevision = null;
  let requestedRevision = 0;
  let refreshing = null;
  let sharedDayLegs = null;

  const handleOf = (logId) => {
    const handle = coordinator.getLogHandle(logId);
    if (!Number.isSafeInteger(handle) || handle <= 0) throw new Error(`Core log ${logId} has no resident handle`);
    return handle;
  };
  const openLogIds = () => [...store.getOpenLogIds()];
  const handlesOf = (logIds) => [...new Set((logIds ?? openLogIds()).map(handleOf))];

  async function initialize() {
    if (initialized) return;
    if (initializing) return initializing;
    initializing = (async () => {
      const registry = typeof snapshotValueRegistry === 'function' ? await snapshotValueRegistry() : null;
      if (store.getAllLogIds().length > 0) throw new Error('Core production initialization must start from an empty read projection');
      const snapshot = { contractName: 'TillerwiseCoreStateSnapshot', contractVersion: 1, commonOrigin: store.getCommonOrigin(),
        revisions: Object.fromEntries(REVISION_KEYS.map((k) => [k, 0])), logs: [] };
      if (registry) snapshot.valueRegistry = registry;
      await coordinator.initialize({ snapshot, logs: [] });
      initialized = true;
      await refreshProjection(coordinator.snapshotState().revisions.modelRevision);
    })();
    try {
      await initializing;
    } finally {
      initializing = null;
    }
  }

  // One refresh at a time; later callers raise the wanted revision and share it.
  function refreshProjection(revision, { sourceInvalidations, sourceInvalidationModelRevision, lease } = {}) {
    requestedRevision = Math.max(requestedRevision, revision ?? coordinator.snapshotState().revisions.modelRevision);
    const loop = async () => {
      for (;;) {
        if (projectionRevision !== null && projectionRevision >= requestedRevision) return projectionRevision;
        const current = coordinator.snapshotState().revisions.modelRevision;
        const answer = await store.refresh({
          sourceInvalidations: sourceInvalidationModelRevision === current ? sourceInvalidations : undefined,
          sourceInvalidationModelRevision,
        });
        if (answer.accepted) {
          projectionRevision = answer.modelRevision;
          if (projectionRevision >= requestedRevision) return projectionRevision;
          if (projectionRevision >= coordinator.snapshotState().revisions.modelRevision) {
            throw new Error(`Core read projection reached ${projectionRevision} but ${requestedRevision} was requested`);
          }
        } else if (answer.reason === 'model_revision_changed' || answer.reason === 'superseded') {
          requestedRevision = Math.max(requestedRevision, coordinator.snapshotState().revisions.modelRevision);
        } else {
          throw new Error(`Core read projection refresh was rejected (${answer.reason})`);
        }
      }
    };
    // Inside the lane (a lease, or a commit's effects) the refresh runs at once: queueing it
    // behind the lane task that waits for it would never end.
    if (lease) return loop();
    if (refreshing) return refreshing;
    refreshing = coordinator.runConsistentRead(loop).finally(() => { refreshing = null; });
    return refreshing;
  }

  function buildLogSnapshot(request) {
    if (request.logSnapshot) return request.logSnapshot;
    const logId = String(request.logId ?? request.meta?.logId ?? '').trim();
    if (logId === '') throw new TypeError('Core upsertLog requires a log id');
    const meta = { ...(store.getMeta(logId) ?? {}), ...(request.meta ?? {}), logId, isOpen: true };
    const mode = request.mode === 'rows' ? 'rows' : 'columns';
    return { contractName: 'TillerwiseLeanLogSnapshot', contractVersion: 1, logId, metadata: meta, mode,
      ...(mode === 'rows' ? { rows: request.rows ?? [] } : { columns: request.columns ?? {} }) };
  }

  const mutation = (command, members = {}) => ({ contractName: MUTATION_REQUEST, contractVersion: 1, command, logHandle: null, key: '', ...members });
  const requireKey = (request, command) => {
    const key = String(request.key ?? '').trim();
    if (key === '') throw new TypeError(`Core ${command} requires a key`);
    return key;
  };

  const commands = {
    upsertLog: (r) => mutation('upsertLog', { logSnapshot: buildLogSnapshot(r) }),
    clearLogs: () => mutation('clearLogs'),
    editValueDefinition: (r) => mutation('editValueDefinition', { key: requireKey(r, 'editValueDefinition'), metadataPatch: r.metadataPatch ?? {},
      ...(r.logIds ? { logHandles: handlesOf(r.logIds) } : {}) }),
    transformValue: (r) => mutation('transformValue', { key: requireKey(r, 'transformValue'), metadataPatch: r.metadataPatch ?? {},
      ...(r.logIds ? { logHandles: handlesOf(r.logIds) } : {}) }),
    setValueColumn: (r) => mutation('setValueColumn', { logHandle: handleOf(r.logId), key: requireKey(r, 'setValueColumn'),
      values: Array.from(r.values ?? [], finiteOrNull) }),
    setDerivedColumn: (r) => mutation('setDerivedColumn', { logHandle: handleOf(r.logId), key: requireKey(r, 'setDerivedColumn'),
      values: Array.from(r.values ?? [], finiteOrNull) }),
    setSubsetSeries: (r) => mutation('setSubsetSeries', { logHandle: handleOf(r.logId), key: requireKey(r, 'setSubsetSeries'),
      values: Array.from(r.values ?? [], finiteOrNull), indexes: safeIntegers(r.indexes, 'Subset indexes'),
      timestamps: finiteNumbers(r.timestamps, 'Subset timestamps'), subsetMetadata: r.subsetMetadata ?? null }),
    setMultiscaleLevel: (r) => mutation('setMultiscaleLevel', { logHandle: handleOf(r.logId), key: requireKey(r, 'setMultiscaleLevel'),
      levelId: r.levelId, updatedAtMs: r.updatedAtMs ?? Date.now(), multiscaleLevel: {
        stride: roundedAtLeast(r.level?.stride, 1), length: roundedAtLeast(r.level?.length, 0), source: r.level?.source || 'runtime',
        createdAtMs: r.level?.createdAtMs ?? null, timestamps: r.level?.timestamps ?? [], values: r.level?.values ?? [],
        rowIndexes: r.level?.rowIndexes ?? [] } }),
    deleteMultiscaleLevel: (r) => mutation('deleteMultiscaleLevel', { logHandle: handleOf(r.logId), key: requireKey(r, 'deleteMultiscaleLevel'),
      levelId: r.levelId, updatedAtMs: r.updatedAtMs ?? Date.now() }),
    updateMeta: (r) => mutation('updateMeta', { logHandle: handleOf(r.logId),
      metadataPatch: r.metadataPatch && typeof r.metadataPatch === 'object' ? r.metadataPatch : {} }),
    setManeuverData: (r) => mutation('setManeuverData', { logHandle: handleOf(r.logId), maneuverData: r.maneuverData ?? null }),
    setWindAnnotations: (r) => {
      const list = Array.isArray(r.windAnnotations) ? r.windAnnotations
        : Object.entries(r.windAnnotations ?? {}).map(([key, value]) => ({ key, value }));
      for (const entry of list) if (!String(entry?.key ?? '').trim()) throw new TypeError('Core wind annotations require keys');
      return mutation('setWindAnnotations', { logHandle: handleOf(r.logId), windAnnotations: list, windDerivedKeys: r.windDerivedKeys ?? [] });
    },
    shiftLogTime: (r) => mutation('shiftLogTime', { logHandle: handleOf(r.logId), offsetMs: Number(r.offsetMs),
      expectedLength: roundedAtLeast(r.expectedLength, 0), metadataSnapshot: { raceStartTime: finiteOrNull(r.metadataSnapshot?.raceStartTime),
        startTs: finiteOrNull(r.metadataSnapshot?.startTs), endTs: finiteOrNull(r.metadataSnapshot?.endTs) } }),
    applyLocationCleanup: (r) => mutation('applyLocationCleanup', { logHandle: handleOf(r.logId),
      expectedLength: r.expectedLength ?? store.get(r.logId)?.length ?? 0, removedIndexes: safeIntegers(r.removedIndexes, 'Removed indexes') }),
    removeLog: (r) => mutation('removeLog', { logHandle: handleOf(r.logId) }),
    closeLog: (r) => mutation('closeLog', { logHandle: handleOf(r.logId) }),
  };
  for (const command of ['deleteValueColumn', 'deleteDerivedColumn', 'deleteSubsetSeries']) {
    commands[command] = (r) => mutation(command, { logHandle: handleOf(r.logId), key: requireKey(r, command) });
  }
  for (const command of ['recomputeCommonOrigin', 'reprojectLogs', 'finalizeOpenProjection', 'reconcileProjection']) {
    commands[command] = (r) => mutation(command, { logHandles: handlesOf(r?.logIds) });
  }

  function build(command, request) {
    const builder = commands[command];
    if (!builder) throw new Error(`Unsupported production mutation ${command}`);
    return builder(request ?? {});
  }

  const delivery = (outcome) => Object.freeze({ acceptedForUi: outcome.acceptedForUi === true, lateCommit: outcome.lateCommit === true,
    canceledBeforeDispatch: outcome.canceledBeforeDispatch === true });

  async function afterCommit(outcome, label, dispatchOptions, mutations) {
    if (outcome.canceledBeforeDispatch) return { result: null, delivery: delivery(outcome) };
    if (!outcome.committed) throw new Error(`${label} did not commit`);
    if (!dispatchOptions?.deferProjection && outcome.acceptedForUi) {
      const revision = coordinator.snapshotState().revisions.modelRevision;
      await refreshProjection(revision, { sourceInvalidations: mutationSourceInvalidations(mutations,
        outcome.result?.mutationResults ?? []), sourceInvalidationModelRevision: revision });
    }
    return { ...outcome.result, delivery: delivery(outcome) };
  }

  function withGeneration(dispatchOptions = {}) {
    if (dispatchOptions.generationChannel && !dispatchOptions.generation) {
      return { ...dispatchOptions, generation: coordinator.beginGeneration(dispatchOptions.generationChannel) };
    }
    return dispatchOptions;
  }

  async function dispatch(command, request, dispatchOptions = {}) {
    await initialize();
    const built = build(command, request);
    const outcome = await coordinator.dispatchMutation(built, withGeneration(dispatchOptions));
    return afterCommit(outcome, `Core ${command}`, dispatchOptions, [built]);
  }

  async function dispatchAtomic(list, dispatchOptions = {}) {
    if (!Array.isArray(list) || list.length === 0) throw new TypeError('Core atomic mutation batch requires at least one mutation');
    await initialize();
    const mutations = list.map(({ command, request }) => build(command, request));
    if (dispatchOptions.expectedModelRevision !== undefined && !(Number.isSafeInteger(dispatchOptions.expectedModelRevision)
      && dispatchOptions.expectedModelRevision >= 0)) {
      throw new TypeError('Core atomic mutation batch expected model revision must be a non-negative safe integer');
    }
    transactionCounter += 1;
    const request = { contractName: 'TillerwiseCoreSessionAtomicMutationBatchRequest', contractVersion: 1,
      transactionId: dispatchOptions.transactionId ?? `${prefix}-${transactionCounter}`, mutations,
      ...(dispatchOptions.expectedModelRevision !== undefined ? { expectedModelRevision: dispatchOptions.expectedModelRevision } : {}) };
    const outcome = await coordinator.dispatchAtomicMutationBatch(request, withGeneration(dispatchOptions));
    if (outcome.staleExpectedRevision) return { result: null, staleExpectedRevision: true, delivery: delivery(outcome) };
    return afterCommit(outcome, 'Core atomic mutation batch', dispatchOptions, mutations);
  }

  const emptyResult = (contractName) => Object.freeze({ contractName, contractVersion: 1, changed: false, logs: [], diagnostics: [] });

  function calculation(contractName, resultContract, dispatchName, buildRequest) {
    return async (args = {}, dispatchOptions = {}) => {
      await initialize();
      const logIds = args.logIds ?? openLogIds();
      if (logIds.length === 0) return emptyResult(resultContract);
      const request = { contractName, contractVersion: 1, logHandles: handlesOf(logIds), ...buildRequest(args) };
      const outcome = await coordinator[dispatchName](request, withGeneration(dispatchOptions));
      const answer = await afterCommit(outcome, `Core ${contractName}`, dispatchOptions, []);
      if (dispatchName === 'dispatchLegCalculation' && outcome.acceptedForUi) sharedDayLegs = answer.sharedDayLegs ?? null;
      return answer;
    };
  }

  const recomputeWind = calculation('TillerwiseWindRecomputeRequest', 'TillerwiseWindRecomputeResult', 'dispatchWindRecompute',
    (a) => createCoreWindRecomputeFields(a));
  // The coordinator adds the expected model revision.
  async function recomputeManeuvers(args = {}, dispatchOptions = {}) {
    await initialize();
    const handles = handlesOf(args.logIds ?? openLogIds());
    if (handles.length === 0) return emptyCoreManeuverRecomputeReceipt(args.windDeg ?? args.windAngleDeg);
    const request = { ...createCoreManeuverRecomputeRequest(args, handles),
      ...(args.expectedModelRevision !== undefined ? { expectedModelRevision: args.expectedModelRevision } : {}) };
    const outcome = await coordinator.dispatchManeuverRecompute(request, withGeneration(dispatchOptions));
    return afterCommit(outcome, 'Core maneuver recompute', dispatchOptions, []);
  }
  const calculateLegs = calculation('TillerwiseLegCalculationRequest', 'TillerwiseLegCalculationResult', 'dispatchLegCalculation', (a) => ({
    reason: a.reason ?? 'wind:legs', options: createCoreLegCalculationOptions(a),
  }));
  const computeAutoDerived = calculation('TillerwiseAutoDerivedRequest', 'TillerwiseAutoDerivedResult', 'dispatchAutoDerived', (a) => ({
    scope: a.windOnly ? 'wind_dependent' : 'all', baseKeys: trimmedUnique(a.baseKeys),
    modes: Array.isArray(a.modes) ? trimmedUnique(a.modes) : [], reason: a.reason ?? 'auto-derived',
  }));

  function settlement(dispatchName, label) {
    return async (request, dispatchOptions = {}) => {
      await initialize();
      const outcome = await coordinator[dispatchName](request, withGeneration(dispatchOptions));
      if (outcome.canceledBeforeDispatch) return { canceled: true, delivery: delivery(outcome) };
      if (!outcome.committed) throw new Error(`${label} did not commit`);
      if (outcome.acceptedForUi) {
        const revision = coordinator.snapshotState().revisions.modelRevision;
        await refreshProjection(revision);
        if (outcome.result?.legCalculationResult) sharedDayLegs = outcome.result.legCalculationResult.sharedDayLegs ?? sharedDayLegs;
      }
      return { ...outcome.result, publication: outcome.mutationProjection ?? null, delivery: delivery(outcome) };
    };
  }

  async function attachSw2V4(request, dispatchOptions = {}) {
    await initialize();
    const outcome = await coordinator.attachSw2V4(request, dispatchOptions);
    if (outcome.canceledBeforeDispatch) return { result: null, delivery: delivery(outcome) };
    const revision = coordinator.snapshotState().revisions.modelRevision;
    await refreshProjection(revision);
    return { ...outcome.result, delivery: delivery(outcome) };
  }

  return Object.freeze({
    initialize,
    commands: Object.freeze(Object.fromEntries(Object.keys(commands).map((c) => [c, (request, o) => dispatch(c, request, o)]))),
    dispatch,
    dispatchAtomic,
    computeAutoDerived,
    settleAnalysis: settlement('dispatchAnalysisSettlement', 'Core analysis settlement'),
    settleWind: settlement('dispatchWindSettlement', 'Core wind settlement'),
    calculateLegs,
    getSharedDayLegs: () => sharedDayLegs,
    recomputeWind,
    recomputeManeuvers,
    attachSw2V4,
    refreshProjection: (revision, o) => refreshProjection(revision, o),
    // A batch of projections names the columns it wrote (x and y): the logs' other sources, their
    // time and positions among them, are kept as the store holds them, not read and copied again.
    commitProjectionBeforeEffects: (event) => {
      const revision = event?.revisions?.modelRevision ?? coordinator.snapshotState().revisions.modelRevision;
      const mutations = event?.request?.mutations;
      if (!Array.isArray(mutations) || mutations.length === 0 || !mutations.every((m) => PROJECTION_COMMANDS.has(m?.command))
        || !Array.isArray(event?.mutationResults)) {
        return refreshProjection(revision, { lease: 'mutation-lane' });
      }
      return refreshProjection(revision, { lease: 'mutation-lane', sourceInvalidations: mutationSourceInvalidations(mutations,
        event.mutationResults), sourceInvalidationModelRevision: revision });
    },
    beginGeneration: (channel) => coordinator.beginGeneration(channel),
    getCanonicalOpenLogIds: () => openLogIds().sort(),
    release: async () => {
      store.clear();
      projectionRevision = null;
      return coordinator.release();
    },
    isInitialized: () => initialized,
  });
}

function timingLine(timing) {
  return Object.entries(timing).filter(([, v]) => v !== null && v !== undefined).map(([k, v]) => `${k}=${v}`).join(' ');
}

export function createCoreSessionProductionModel(options = {}) {
  const { transport, publishDebug = () => {} } = options;
  const appPlatform = options.appPlatform ?? 'browser';
  const transportKind = options.transportKind ?? transport?.kind ?? 'wasm';
  if (typeof appPlatform !== 'string' || appPlatform === '') throw new TypeError('Core production model requires a platform');
  const owner = options.owner ?? `${appPlatform}-${transportKind}-core-session`;
  const baseAdapter = createCoreSessionHostAdapter({
    transport,
    publishCalculationProfile: ({ profile, context }) => publishDebug({ topic: 'wind.benchmark', stage: 'calculation', level: 'DEBUG',
      message: String(profile).split('\n').map((line) => `${line} seq=${context.sequenceId}`).join('\n') }),
    publishTiming: (timing) => publishDebug({ topic: 'model.coreSession', stage: 'portable_binary',
      level: timing.ok === false ? 'ERROR' : timing.totalMs >= SLOW_TIMING_MS ? 'WARN' : 'DEBUG', message: timingLine(timing) }),
  });
  const host = typeof options.decorateHost === 'function' ? options.decorateHost(baseAdapter) ?? baseAdapter : baseAdapter;
  let mutationRuntime = null;
  const coordinator = createCoreSessionCoordinator({
    platform: appPlatform,
    host,
    applyMutationEffects: async (event) => {
      await mutationRuntime?.commitProjectionBeforeEffects(event);
      return options.applyMutationEffects?.(event);
    },
    applySelectionEffects: (event) => options.applySelectionEffects?.(event),
    queueLatestAfterLateCommit: (event) => options.queueLatestAfterLateCommit?.(event) ?? { queued: false },
    publishDebug,
  });
  const store = createCoreReadProjectionStore({ coordinator, keepAtOpen: options.keepColumnAtOpen ?? null,
    summarizeColumns: options.summarizeColumns ?? null });
  const analysisRuntime = typeof options.createCoreRuntime === 'function' ? options.createCoreRuntime({ leanLogStore: store, coordinator, host }) : null;
  mutationRuntime = createCoreMutationRuntime({ coordinator, store, snapshotValueRegistry: options.snapshotValueRegistry,
    prefix: `${appPlatform}-${transportKind}-core` });
  return Object.freeze({
    contractName: CORE_SESSION_PRODUCTION_MODEL_CONTRACT,
    contractVersion: 1,
    platform: appPlatform,
    transportKind,
    owner,
    analysisRuntime,
    logStore: store,
    mutationRuntime,
    coordinator,
    host,
    getResidentHost: () => (typeof transport?.getResidentHost === 'function' ? transport.getResidentHost() : null),
    release: () => mutationRuntime.release(),
  });
}

// The model for the route's transport kind.
export function createPlatformCoreProductionModel(options = {}) {
  const { route, wasmCoreSession, desktopCoreSession, ...rest } = options;
  const kind = route?.transportKind;
  if (kind === 'wasm') {
    const transport = wasmCoreSession?.transport ?? wasmCoreSession;
    if (!transport || typeof transport !== 'object') throw new Error('Selected WASM Core production model is unavailable');
    return createCoreSessionProductionModel({ ...rest, transport, transportKind: 'wasm', appPlatform: route.appPlatform, owner: route.owner });
  }
  if (kind === 'desktop-ipc') {
    if (!desktopCoreSession) throw new Error('Selected desktop Core production model is unavailable');
    return createCoreSessionProductionModel({ ...rest, transport: desktopCoreSession, transportKind: kind, appPlatform: route.appPlatform });
  }
  throw new Error(`Unsupported Core production transport ${kind}`);
}
