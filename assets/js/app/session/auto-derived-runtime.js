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

const modeOf = (name) => MODES.find((m) => m.mode === textOf(name)) || null;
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
  const tickets = new Map(); // ticket id -> {pending: Map(log id -> generation), openLogIds}
  let generation = 0;
  let ticketSeq = 0;

  function ensureDerivedValueInfo(modeName, baseKey) {
    const mode = modeOf(modeName);
    const base = clean(baseKey);
    if (!mode || !base) return null;
    const key = `${base}${mode.suffix}`;
    return deps.ensureDerivedRow(key, { key, baseKey: base, mode: mode.mode }) ?? null;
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

  function summariseBatch(batch) {
    const results = (Array.isArray(batch?.mutationResults) ? batch.mutationResults : []).filter(isObject);
    const changed = results.filter((r) => r.changed === true);
    const rejected = results.filter((r) => r.changed !== true && isRejected(r));
    const attempted = Number(batch?.attemptedCount);
    return {
      mutationResults: results,
      attemptedCommands: Number.isFinite(attempted) ? attempted : results.length,
      changedCommands: changed.length,
      unchangedCommands: results.length - changed.length - rejected.length,
      rejectedCommands: rejected.length,
      changedLogIds: sortedTexts(changed.flatMap((r) => listOf(r.changedLogIds))),
      changedKeys: sortedTexts(changed.flatMap((r) => listOf(r.changedKeys?.derived))),
      diagnostics: results.flatMap((r) => listOf(r.diagnostics)).filter(isObject),
    };
  }

  async function recomputeForLogs(logIds, { onlyBaseKeys, onlyModes, windOnly = false, reason } = {}) {
    const ids = Array.isArray(logIds) ? sortedTexts(logIds) : openLogIds();
    const modes = Array.isArray(onlyModes) ? MODES.filter((m) => onlyModes.includes(m.mode)) : MODES;
    const baseKeys = new Set();
    for (const mode of modes) {
      const keys = Array.isArray(onlyBaseKeys)
        ? sortedTexts(onlyBaseKeys.map(clean))
        : collectBaseKeysForMode(mode.mode, { logIds: ids, windOnly });
      for (const key of keys) {
        ensureDerivedValueInfo(mode.mode, key);
        baseKeys.add(key);
      }
    }
    const answer = await deps.computeAutoDerivedForLogs({
      logIds: ids,
      windOnly: windOnly === true,
      baseKeys: [...baseKeys].sort(byLocale),
      modes: modes.map((m) => m.mode),
      reason: textOf(reason) || 'auto-derived',
    });
    if (!isResultV1(answer)) throw new Error('Auto-derived runtime requires TillerwiseAutoDerivedResult v1');

    const pointCountsByKey = {};
    const outputKeys = new Set();
    for (const output of listOf(answer.outputs).filter(isObject)) {
      for (const raw of listOf(output.outputKeys)) {
        const key = textOf(raw);
        if (!key) continue;
        outputKeys.add(key);
        const count = Number(output.pointCountsByKey?.[key]);
        pointCountsByKey[key] = (pointCountsByKey[key] || 0) + (Number.isFinite(count) ? count : 0);
      }
    }
    for (const key of [...outputKeys].sort(byLocale)) {
      const mode = modeOfOutputKey(key);
      deps.ensureDerivedRow(key, { key, baseKey: mode ? key.slice(0, -mode.suffix.length) : '', mode: mode?.mode || '' });
    }
    if (outputKeys.size > 0) deps.invalidateRegistryPresence([...outputKeys].sort(byLocale));

    const summary = summariseBatch(answer.mutationBatch);
    await deps.applyMutationBatches([summary]);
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
    tickets.clear();
  }

  async function runPendingOnOpen() {
    const ids = sortedTexts(pending.keys());
    if (ids.length === 0) return null;
    pending.clear();
    const started = now();
    let outcome;
    try {
      outcome = await recomputeForLogs(ids, { reason: 'log-open:all' });
    } catch (error) {
      for (const id of ids) queuePendingOnOpen(id);
      throw error;
    }
    deps.publishPerf('OPEN_PERF', 'default_derived_open_done', { ms: now() - started, logIds: ids, applied: outcome.applied });
    return outcome;
  }

  async function runAfterWindRecalc(exclude) {
    const excluded = new Set(sortedTexts(exclude instanceof Set ? [...exclude] : listOf(exclude)));
    const ids = openLogIds().filter((id) => !excluded.has(id));
    if (ids.length === 0) return { applied: 0, logIds: [], keys: [], pointCountsByKey: {} };
    const started = now();
    const outcome = await recomputeForLogs(ids, { windOnly: true, reason: 'wind-recalc:dependent' });
    deps.publishPerf('WIND_PERF', 'default_derived_after_wind_done', { ms: now() - started, logIds: ids, applied: outcome.applied });
    return outcome;
  }

  function capturePreparedWork() {
    ticketSeq += 1;
    const ticketId = ticketSeq;
    const openIds = openLogIds();
    tickets.set(ticketId, { pending: new Map(pending), openLogIds: openIds });
    return { ticketId, logIds: sortedTexts(pending.keys()), openLogIds: [...openIds] };
  }

  // A wind settlement computed every derived value of the logs it settled (its own list, else the
  // logs open or pending when the work was captured); pending work of those logs captured before
  // it (and not queued again since) is done.
  function acceptPreparedSettlement(ticket, settlement) {
    const captured = tickets.get(ticket?.ticketId);
    if (!captured) return false;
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
    const settled = new Set(
      Array.isArray(settlement.settledLogIds)
        ? sortedTexts(settlement.settledLogIds)
        : [...captured.pending.keys(), ...captured.openLogIds],
    );
    for (const output of listOf(auto.outputs).filter(isObject)) {
      if (!settled.has(textOf(output.logId))) throw new Error('Prepared auto-derived output is outside the settled log set');
    }
    tickets.delete(ticket.ticketId);
    for (const [id, gen] of captured.pending) {
      if (settled.has(id) && pending.get(id) === gen) pending.delete(id);
    }
    return pending.size === 0 && openLogIds().every((id) => settled.has(id));
  }

  return {
    ensureTravelDerivedValueInfo: (baseKey) => ensureDerivedValueInfo('travel', baseKey),
    ensureChangesDerivedValueInfo: (baseKey) => ensureDerivedValueInfo('changes', baseKey),
    ensureRateDerivedValueInfo: (baseKey) => ensureDerivedValueInfo('rate', baseKey),
    collectBaseKeysForMode,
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
