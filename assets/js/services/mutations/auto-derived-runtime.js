// The automatic derived values of the page (travel, changes and change rate of each value): keeps
// their registry rows, asks the core to compute them for a set of logs, hands the committed batch
// to the mutation effects, and tracks the logs opened since the last computation.

const REQUIRED_DEPS = [
  'cleanKey',
  'ensureDerivedRow',
  'invalidateRegistryPresence',
  'isCalcTravelEnabled',
  'isCalcChangesEnabled',
  'isCalcRateEnabled',
  'isWindDependentAutoDerivedKey',
  'getOpenLogIds',
  'getAvailableValueKeys',
  'computeAutoDerivedForLogs',
  'applyMutationBatches',
  'publishPerf',
];

const MODES = Object.freeze([
  { mode: 'travel', suffix: 'travel', flag: 'isCalcTravelEnabled' },
  { mode: 'changes', suffix: 'changes', flag: 'isCalcChangesEnabled' },
  { mode: 'rate', suffix: 'chrate', flag: 'isCalcRateEnabled' },
]);
const DERIVED_SUFFIXES = ['travel', 'changes', 'chrate', 'rate'];
const RESULT_CONTRACT = 'TillerwiseAutoDerivedResult';
const SETTLEMENT_CONTRACT = 'TillerwiseAnalysisWindSettlementResult';

const isObject = (value) => value !== null && typeof value === 'object';
const textOf = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const byLocale = (a, b) => a.localeCompare(b);
const sortedTexts = (values) => [...new Set([...values].map(textOf).filter(Boolean))].sort(byLocale);
const listOf = (value) => (Array.isArray(value) ? value : value === undefined || value === null ? [] : [value]);

const modeOf = (name) => MODES.find((m) => m.mode === textOf(name).toLowerCase()) || null;
const modeOfOutputKey = (key) => MODES.find((m) => key.endsWith(m.suffix) && key.length > m.suffix.length) || null;
const isRejected = (result) =>
  Array.isArray(result?.diagnostics) && result.diagnostics.some((d) => isObject(d) && textOf(d.level) === 'error');
const isResultV1 = (value) => isObject(value) && value.contractName === RESULT_CONTRACT && value.contractVersion === 1;

export function createAutoDerivedRuntime(deps = {}) {
  if (typeof deps.platformServices?.profiler?.now !== 'function') {
    throw new Error('Auto-derived runtime requires platformServices.profiler.now');
  }
  for (const name of REQUIRED_DEPS) {
    if (typeof deps[name] !== 'function') throw new Error(`Auto-derived runtime requires ${name}`);
  }
  const now = () => deps.platformServices.profiler.now();
  const clean = (key) => textOf(deps.cleanKey(key));

  const pending = new Map(); // log id -> generation
  const tickets = new WeakMap(); // ticket -> Map(log id -> generation) when it was issued
  let generation = 0;

  function ensureDerivedValueInfo(modeName, baseKey) {
    const mode = modeOf(modeName);
    const base = clean(baseKey);
    if (!mode || !base) return false;
    const key = `${base}${mode.suffix}`;
    const added = deps.ensureDerivedRow(key, { key, baseKey: base, mode: mode.mode }) === true;
    if (added) deps.invalidateRegistryPresence([key]);
    return added;
  }

  const openLogIds = () => sortedTexts(listOf(deps.getOpenLogIds()));

  function collectBaseKeysForMode(modeName, { logIds, windOnly = false } = {}) {
    const mode = modeOf(modeName);
    if (!mode) return [];
    const ids = Array.isArray(logIds) ? sortedTexts(logIds) : openLogIds();
    const keys = new Set();
    for (const raw of listOf(deps.getAvailableValueKeys(ids))) {
      const key = clean(raw);
      if (!key || DERIVED_SUFFIXES.some((suffix) => key.endsWith(suffix))) continue;
      if (!deps[mode.flag](key)) continue;
      if (windOnly && !deps.isWindDependentAutoDerivedKey(key)) continue;
      keys.add(key);
    }
    return [...keys].sort(byLocale);
  }

  const collectBaseKeysForModes = (modes, options = {}) => [...new Set(listOf(modes)
    .flatMap((mode) => collectBaseKeysForMode(mode, options)))].sort(byLocale);

  // One batch record per core call: the batch's results by outcome and the result's diagnostics.
  function summariseBatch(answer) {
    const batch = answer?.mutationBatch;
    const results = (Array.isArray(batch?.mutationResults) ? batch.mutationResults : []).filter(isObject);
    const changed = results.filter((r) => r.changed === true);
    const rejected = results.filter((r) => r.changed !== true && isRejected(r));
    const attempted = Number(batch?.attemptedCount);
    return {
      mutationResults: results,
      attemptedCommands: Number.isFinite(attempted) ? attempted : 0,
      changedCommands: changed.length,
      unchangedCommands: results.length - changed.length - rejected.length,
      rejectedCommands: rejected.length,
      changedLogIds: sortedTexts(changed.flatMap((r) => listOf(r.changedLogIds))),
      changedKeys: sortedTexts(changed.flatMap((r) => listOf(r.changedKeys?.derived)).map(clean)),
      diagnostics: [...listOf(answer?.diagnostics), ...listOf(batch?.diagnostics)].filter(isObject),
    };
  }

  // The derived rows of a result's outputs (and of the keys it added to the registry) in the page
  // registry; answers the summed point counts.
  function mirrorResult(answer) {
    const pointCountsByKey = {};
    const outputKeys = new Set();
    for (const output of listOf(answer?.outputs).filter(isObject)) {
      for (const [raw, value] of Object.entries(isObject(output.pointCountsByKey) ? output.pointCountsByKey : {})) {
        const key = clean(raw);
        const count = Math.max(0, Math.round(Number(value) || 0));
        if (key) pointCountsByKey[key] = (pointCountsByKey[key] || 0) + count;
      }
      for (const raw of listOf(output.outputKeys)) if (clean(raw)) outputKeys.add(clean(raw));
    }
    for (const raw of listOf(answer?.registryKeysAdded)) if (clean(raw)) outputKeys.add(clean(raw));
    const ensured = [];
    for (const key of [...outputKeys].sort(byLocale)) {
      const mode = modeOfOutputKey(key);
      if (mode) {
        deps.ensureDerivedRow(key, { key, baseKey: key.slice(0, -mode.suffix.length), mode: mode.mode });
        ensured.push(key);
      }
    }
    if (ensured.length > 0) deps.invalidateRegistryPresence(ensured);
    return pointCountsByKey;
  }

  async function recomputeForLogs(logIds, { onlyBaseKeys, onlyModes, windOnly = false, reason } = {}) {
    const ids = sortedTexts(listOf(logIds));
    if (ids.length === 0) return { applied: 0, logIds: [], keys: [], pointCountsByKey: {} };
    const baseKeys = sortedTexts(listOf(onlyBaseKeys).map(clean));
    const wantedModes = listOf(onlyModes).map((m) => textOf(m).toLowerCase()).filter(Boolean);
    const modes = wantedModes.length > 0 ? MODES.filter((m) => wantedModes.includes(m.mode)) : MODES;
    for (const mode of modes) {
      for (const key of baseKeys) if (deps[mode.flag](key)) ensureDerivedValueInfo(mode.mode, key);
    }
    const label = textOf(reason) || 'auto-derived';
    const answer = await deps.computeAutoDerivedForLogs({
      logIds: ids,
      windOnly: windOnly === true,
      baseKeys,
      modes: modes.map((m) => m.mode),
      reason: label,
    });
    if (!isResultV1(answer)) throw new Error('Auto-derived runtime requires TillerwiseAutoDerivedResult v1');
    const pointCountsByKey = mirrorResult(answer);
    const summary = summariseBatch(answer);
    await deps.applyMutationBatches([summary], label);
    return {
      applied: summary.changedLogIds.length,
      logIds: summary.changedLogIds,
      keys: summary.changedKeys,
      pointCountsByKey,
    };
  }

  function queuePendingOnOpen(logId) {
    const id = textOf(logId);
    if (!id) return false;
    generation += 1;
    pending.set(id, generation);
    return true;
  }

  const removePendingOnOpen = (logId) => pending.delete(textOf(logId));

  function cancelPendingOnOpen() {
    pending.clear();
  }

  // The logs opened since the last run, all three modes of every eligible key; a failed run puts
  // back the logs that were not queued again meanwhile.
  async function runPendingOnOpen() {
    const taken = new Map(pending);
    const ids = sortedTexts(taken.keys());
    pending.clear();
    if (ids.length === 0) return [];
    const started = now();
    const baseKeys = collectBaseKeysForModes(MODES.map((m) => m.mode), { logIds: ids });
    try {
      if (baseKeys.length > 0) await recomputeForLogs(ids, { onlyBaseKeys: baseKeys, reason: 'log-open:all' });
    } catch (error) {
      for (const id of ids) if (!pending.has(id)) queuePendingOnOpen(id);
      throw error;
    }
    deps.publishPerf('OPEN_PERF', 'default_derived_open_done', { logIds: ids, ms: now() - started });
    return ids;
  }

  async function runAfterWindRecalc(exclude) {
    const excluded = new Set(sortedTexts(exclude instanceof Set ? [...exclude] : listOf(exclude)));
    const ids = openLogIds().filter((id) => !excluded.has(id));
    if (ids.length === 0) return [];
    const started = now();
    const baseKeys = collectBaseKeysForModes(MODES.map((m) => m.mode), { logIds: ids, windOnly: true });
    if (baseKeys.length > 0) await recomputeForLogs(ids, { onlyBaseKeys: baseKeys, windOnly: true, reason: 'wind-recalc:dependent' });
    deps.publishPerf('WIND_PERF', 'default_derived_after_wind_done', { logIds: ids, ms: now() - started });
    return ids;
  }

  // A ticket (an empty frozen object) keys a copy of the pending work when the settlement began.
  function capturePreparedWork() {
    const ticket = Object.freeze({});
    tickets.set(ticket, new Map(pending));
    return ticket;
  }

  // The settlement's own auto-derived result (scope "all") covers the logs its wind result
  // names: their pending work captured in the ticket, unless queued again since, is done. True
  // when nothing is pending any more and every open log is covered.
  function acceptPreparedSettlement(ticket, settlement) {
    const captured = isObject(ticket) ? tickets.get(ticket) : undefined;
    if (!captured) return false;
    tickets.delete(ticket);
    const auto = settlement?.autoDerivedResult;
    const accepted =
      isObject(settlement) &&
      settlement.contractName === SETTLEMENT_CONTRACT &&
      settlement.contractVersion === 1 &&
      settlement.windCommitted === true &&
      settlement.delivery?.acceptedForUi === true &&
      isResultV1(auto) &&
      auto.scope === 'all';
    if (!accepted) return false;
    const covered = new Set(listOf(settlement.windResult?.logs).map((entry) => textOf(entry?.logId)).filter(Boolean));
    for (const output of listOf(auto.outputs).filter(isObject)) {
      if (!covered.has(textOf(output.logId))) throw new Error('Prepared auto-derived output is outside the settled log set');
    }
    mirrorResult(auto);
    for (const [id, gen] of captured) {
      if (covered.has(id) && pending.get(id) === gen) pending.delete(id);
    }
    return pending.size === 0 && openLogIds().every((id) => covered.has(id));
  }

  return {
    ensureTravelDerivedValueInfo: (baseKey) => ensureDerivedValueInfo('travel', baseKey),
    ensureChangesDerivedValueInfo: (baseKey) => ensureDerivedValueInfo('changes', baseKey),
    ensureRateDerivedValueInfo: (baseKey) => ensureDerivedValueInfo('rate', baseKey),
    collectBaseKeysForMode,
    collectBaseKeysForModes,
    recomputeForLogs,
    capturePreparedWork,
    acceptPreparedSettlement,
    queuePendingOnOpen,
    removePendingOnOpen,
    cancelPendingOnOpen,
    runPendingOnOpen,
    runAfterWindRecalc,
  };
}
