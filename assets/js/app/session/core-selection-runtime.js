// The page's selection runtime: asks the resident session for the selection of the current
// request, keeps the last accepted one per semantic request, answers windows synchronously from
// that cache, retries once when the session moved under a request, coalesces identical requests,
// drops late answers, and computes filtered averages of the selected rows in the background.

const RENDER_OWNER_PRIORITY = Object.freeze({ 'time-coordinator': 3, 'wind-recalc': 2 });
const WIND_SETTLEMENT_KEPT = new Set(['setDerivedColumn', 'deleteDerivedColumn', 'setSubsetSeries', 'deleteSubsetSeries',
  'setManeuverData', 'setWindAnnotations', 'recomputeWind', 'recomputeCommonOrigin', 'reprojectLogs', 'finalizeOpenProjection',
  'reconcileProjection']);
const MAX_ATTEMPTS = 2;

const ownerPriority = (context) => {
  const owner = context?.renderOwner;
  if (!owner) return 0;
  return RENDER_OWNER_PRIORITY[owner] ?? 1;
};

// The request's JSON text with its reason emptied: requests that differ only by reason are one.
export function selectionSemanticKey(request) {
  if (!request || typeof request !== 'object') return '';
  return JSON.stringify({ ...request, reason: '' });
}

// The error's text, nested up to three levels through cause, details, diagnostics and error.
export function selectionFailureText(error, depth = 0) {
  if (error === null || error === undefined || depth > 3) return '';
  if (typeof error !== 'object') return String(error);
  const parts = [error.name, error.message, error.code, error.reason].filter((p) => typeof p === 'string' && p !== '');
  for (const key of ['cause', 'details', 'diagnostics', 'error']) {
    const nested = error[key];
    if (Array.isArray(nested)) nested.forEach((n) => parts.push(selectionFailureText(n, depth + 1)));
    else if (nested !== undefined) parts.push(selectionFailureText(nested, depth + 1));
  }
  return parts.filter(Boolean).join(' ');
}

export function isRetryableSelectionFailure(error) {
  const text = selectionFailureText(error).toLowerCase();
  return text.includes('selection_request_stale_derived_revision') || text.includes('selection_request_stale_length')
    || /expected (derived |model )?revision[^.]*differs from (the )?current revision/.test(text)
    || /expected length[^.]*differs from (the )?current length/.test(text);
}

const normalizeWind = (deg) => {
  const n = Number(deg);
  return Number.isFinite(n) ? ((n % 360) + 360) % 360 : 0;
};

export function buildFilteredAverageCacheKey(selectedKey, windAngleDeg, metricKeys, pointsRevision) {
  const keys = [...new Set((metricKeys ?? []).map((k) => String(k).trim()).filter(Boolean))].sort();
  return `${selectedKey ?? ''}|w:${normalizeWind(windAngleDeg).toFixed(2)}|m:${keys.join(',')}|rev:${pointsRevision ?? 0}`;
}

function emptySelectionCache() {
  return {
    timeKey: null, filteredIntervalsByLog: {}, filteredIdxByLog: {}, selectedKey: null, filterKey: null, filterRangesByLog: {},
    filteredCount: 0, filterRevision: 0, filteredAvgKey: null, filteredAvgByLog: {}, rotated: null, rotatedKey: null,
    rotatedBounds: null, rotatedBoundsKey: null, dtlKey: null,
  };
}

function emptyAdvancedFilterCache() {
  return { key: null, sourceMode: 'resident_core', legDirection: {}, tack: {}, maneuver: {}, logMoment: {}, sailGpTransition: {},
    rounding: {}, overallRoundingCutPositions: [] };
}

const emptyResult = () => Object.freeze({ selectedKey: null, filterKey: null, selectedCount: 0, intervalsByLog: [], effects: [] });

export function createCoreSelectionRuntime(options = {}) {
  const { coordinator, selectionRequestAdapter, leanLogStore } = options;
  for (const method of ['requestSelection', 'evaluateSelection', 'applyAnalysisControlIntent', 'aggregateMetrics', 'beginGeneration',
    'getCommittedSelection', 'getLogHandle', 'runConsistentRead']) {
    if (typeof coordinator?.[method] !== 'function') throw new TypeError(`Core selection runtime requires coordinator.${method}()`);
  }
  if (typeof selectionRequestAdapter?.buildRequest !== 'function') throw new TypeError('Core selection runtime requires selectionRequestAdapter.buildRequest()');
  const isWindSettlementActive = typeof options.isWindSettlementActive === 'function' ? options.isWindSettlementActive : () => false;
  const ensureProjectionCurrent = typeof options.ensureProjectionCurrent === 'function' ? options.ensureProjectionCurrent : async () => {};
  const schedule = options.platformServices?.scheduler ?? ((fn) => setTimeout(fn, 0));
  const log = (line) => { try { options.appendDebugLog?.(line); } catch { /* ignored */ } };
  const notify = (name, ...args) => { try { return options[name]?.(...args); } catch (error) { log(`[CoreSession] ${name}_failed err=${error?.message ?? error}`); return undefined; } };

  let cache = emptySelectionCache();
  let advanced = emptyAdvancedFilterCache();
  let acceptedKey = null;
  let acceptedResult = null;
  let acceptedFilterKey = null;
  let epoch = 0;
  let pending = null;
  let pendingLegTimeView = null;
  let suspension = 0;
  let averageSequence = 0;
  let runningAverageKey = null;
  let completedAverageKey = null;
  let deferredLogged = false;

  const requestFor = (requestOrFactory, windAngleDeg) => (typeof requestOrFactory === 'function' ? requestOrFactory()
    : requestOrFactory ?? selectionRequestAdapter.buildRequest(windAngleDeg ?? selectionRequestAdapter.getWindAngleDeg?.()));

  function commitFilterProjection(request, projection) {
    const ranges = {};
    let count = 0;
    for (const entry of projection.filterIntervalsByLog ?? []) {
      const pairs = [];
      for (const run of entry.intervals ?? []) {
        const start = Math.max(0, Math.round(run.startIndex));
        const end = Math.max(start, Math.round(run.endIndexExclusive));
        if (end > start) {
          pairs.push(start, end);
          count += end - start;
        }
      }
      ranges[entry.logId] = Int32Array.from(pairs);
    }
    const selection = projection.selection;
    const filterRequestKey = JSON.stringify(request?.filters ?? null);
    if (selection.filterKey !== cache.filterKey || filterRequestKey !== acceptedFilterKey) cache.filterRevision += 1;
    acceptedFilterKey = filterRequestKey;
    cache.filterRangesByLog = ranges;
    cache.filteredCount = count;
    cache.filterKey = selection.filterKey ?? null;
    advanced = { ...emptyAdvancedFilterCache(), key: selection.filterKey ?? null,
      overallRoundingCutPositions: [...(selection.overallRoundingCutPositions ?? [])] };
  }

  function commitSelectionProjection(request, selection) {
    const intervals = {};
    const indexes = {};
    for (const entry of selection.intervalsByLog ?? []) {
      const runs = entry.intervals ?? [];
      const total = runs.reduce((sum, r) => sum + Math.max(0, r.endIndexExclusive - r.startIndex), 0);
      const idxArr = new Int32Array(total);
      let at = 0;
      const records = [];
      for (const run of runs) {
        const i0 = at;
        for (let i = run.startIndex; i < run.endIndexExclusive; i += 1) idxArr[at++] = i;
        records.push({ idxArr, i0, i1: at, count: at - i0, contiguous: true, startIndex: run.startIndex, endIndexExclusive: run.endIndexExclusive });
      }
      intervals[entry.logId] = records;
      indexes[entry.logId] = idxArr;
    }
    cache.filteredIntervalsByLog = intervals;
    cache.filteredIdxByLog = indexes;
    cache.selectedKey = selection.selectedKey ?? null;
    cache.timeKey = request?.timeRange?.key ?? null;
    invalidateFilteredAverageCache();
    acceptedKey = selectionSemanticKey(request);
    acceptedResult = selection;
    if ((selection.effects ?? []).some((e) => e?.type === 'needsFilteredAverageRefresh')) {
      queueFilteredAveragesBackground(selection.windAngleDeg);
    }
  }

  async function withRetry(operation, attempt, requestEpoch) {
    let attempts = 0;
    for (;;) {
      attempts += 1;
      if (requestEpoch !== epoch) {
        log(`[CoreSession] selection_superseded operation=${operation} epoch=${requestEpoch} current=${epoch}`);
        return { superseded: true, attempts };
      }
      try {
        const answer = await attempt();
        if (answer === null) return { answer: null, attempts };
        if (answer?.reason === 'model_revision_changed' && attempts < MAX_ATTEMPTS) {
          log(`[CoreSession] selection_revision_retry operation=${operation} attempt=${attempts} reason=model_revision_changed`);
          continue;
        }
        return { answer, attempts };
      } catch (error) {
        if (attempts < MAX_ATTEMPTS && isRetryableSelectionFailure(error)) {
          log(`[CoreSession] selection_revision_retry operation=${operation} attempt=${attempts} reason=${selectionFailureText(error).slice(0, 200)}`);
          continue;
        }
        throw error;
      }
    }
  }

  async function prepareRequest(requestOrFactory, lease) {
    await ensureProjectionCurrent(lease);
    if (typeof options.prepareManeuverIntervals === 'function') {
      const ready = await options.prepareManeuverIntervals(lease);
      if (ready && ready.ready === false) {
        log(`[CoreSession] selection_maneuver_detail_wait reason=${ready.reason ?? 'not_ready'}`);
        return null;
      }
    }
    return requestFor(requestOrFactory);
  }

  async function settleLegTimeView(request, lease) {
    if (!pendingLegTimeView || request?.selectionProfile === 'swd-period') return true;
    const transition = pendingLegTimeView;
    const generation = coordinator.beginGeneration('analysis-control');
    const answer = await coordinator.applyAnalysisControlIntent({
      contractName: 'TillerwiseAnalysisControlIntent', contractVersion: 1, detached: true, commitWind: false,
      reason: `${request.reason ?? ''}:leg-time-view`, timeRange: request.timeRange, windAngleDeg: request.windAngleDeg,
      filters: request.filters, legTypeLabels: request.legTypeLabels, options: request.options, previousSelectedLeg: transition.previousSelectedLeg,
    }, { generation, lease });
    if (!answer?.accepted || !coordinator.isCurrentGeneration?.(generation)) return false;
    notify('applyTimeViewDirective', answer.result?.timeViewDirective ?? null);
    if (pendingLegTimeView === transition) pendingLegTimeView = null;
    return true;
  }

  function refreshSelectionRequest(requestOrFactory, context = {}) {
    if (suspension > 0) return Promise.resolve(null);
    const initial = requestFor(requestOrFactory);
    const key = selectionSemanticKey(initial);
    if (pending && pending.epoch === epoch && pending.key === key) {
      if (ownerPriority(context) > ownerPriority(pending.context)) pending.context = { ...pending.context, ...context };
      return pending.promise;
    }
    const requestEpoch = epoch;
    const entry = { epoch: requestEpoch, key, context };
    entry.promise = coordinator.runConsistentRead(async (lease) => {
      const { answer, attempts, superseded } = await withRetry('refreshSelection', async () => {
        const request = await prepareRequest(requestOrFactory, lease);
        if (request === null) return null;
        if (!(await settleLegTimeView(request, lease))) return null;
        if (selectionSemanticKey(request) === acceptedKey && acceptedResult) return { reused: true, result: acceptedResult, request };
        const generation = coordinator.beginGeneration('selection');
        const read = await coordinator.requestSelection({ ...request, options: { ...(request.options ?? {}), includeFilterRanges: true } },
          { generation, withFilterRanges: true, context: { ...entry.context, projection: 'selected_intervals' }, lease });
        return read ? { ...read, request } : null;
      }, requestEpoch);
      if (superseded || !answer || requestEpoch !== epoch) return null;
      if (answer.reused) return answer.result;
      if (!answer.accepted) return null;
      const projection = answer.result;
      if (projection?.contractName !== 'TillerwiseSelectionProjectionResult' || !Array.isArray(projection.filterIntervalsByLog)) {
        throw new Error('Core Selection projection is missing filter ranges');
      }
      commitFilterProjection(answer.request, projection);
      commitSelectionProjection(answer.request, projection.selection);
      notify('onSelectionReady', { request: answer.request, result: projection.selection, cache, advancedFilterCache: advanced,
        context: entry.context, attempts });
      return projection.selection;
    });
    entry.promise.finally(() => { if (pending === entry) pending = null; }).catch(() => {});
    pending = entry;
    return entry.promise;
  }

  function evaluateSelectionRequest(requestOrFactory) {
    const requestEpoch = epoch;
    return coordinator.runConsistentRead(async (lease) => {
      const { answer } = await withRetry('evaluateSelection', async () => {
        const request = await prepareRequest(requestOrFactory, lease);
        if (request === null) return null;
        return coordinator.evaluateSelection(request, { generation: coordinator.beginGeneration('selection:swd-period'),
          context: { projection: 'detached_intervals' }, lease });
      }, requestEpoch);
      return answer?.accepted ? answer.result : null;
    });
  }

  function getSelectionResultForWind(windAngleDeg, opts = {}) {
    if (suspension > 0) return emptyResult();
    const request = requestFor(opts.request, windAngleDeg);
    if (acceptedResult && selectionSemanticKey(request) === acceptedKey) return acceptedResult;
    if (isWindSettlementActive()) {
      if (!deferredLogged) {
        log(`[CoreSession] selection_background_deferred reason=wind_settlement request=${request?.reason ?? ''}`);
        deferredLogged = true;
      }
      return acceptedResult ?? emptyResult();
    }
    refreshSelectionRequest(request, opts.context).catch((error) => log(`[CoreSession] selection_failed err=${error?.message ?? error}`));
    return emptyResult();
  }

  function invalidateFilteredAverageCache() {
    averageSequence += 1;
    runningAverageKey = null;
    completedAverageKey = null;
    cache.filteredAvgKey = null;
    cache.filteredAvgByLog = {};
  }

  function filteredAvgBackgroundKey(windAngleDeg) {
    const keys = options.getTableMetricKeysForAverages?.() ?? [];
    return buildFilteredAverageCacheKey(cache.selectedKey, windAngleDeg, keys, options.getPointsRevision?.() ?? 0);
  }

  function commitFilteredAverageCache(key, byLog) {
    cache.filteredAvgKey = key;
    cache.filteredAvgByLog = byLog;
    completedAverageKey = key;
  }

  function selectionScope() {
    const committed = coordinator.getCommittedSelection();
    if (!committed) return null;
    return {
      selectedKey: committed.result?.selectedKey ?? null,
      generation: committed.generation?.value,
      revisions: committed.revisions,
      logs: (committed.result?.intervalsByLog ?? []).map((entry) => {
        const projection = leanLogStore?.get?.(entry.logId);
        return { logId: entry.logId, logHandle: coordinator.getLogHandle(entry.logId),
          residentIdentity: projection?.auxiliaryResidentIdentity ?? null, derivedRevision: projection?.derivedRevision ?? 0,
          length: projection?.length ?? 0 };
      }),
    };
  }

  function queueFilteredAveragesBackground(windAngleDeg) {
    const key = filteredAvgBackgroundKey(windAngleDeg);
    if (key === runningAverageKey || key === completedAverageKey) return;
    const metricKeys = options.getTableMetricKeysForAverages?.() ?? [];
    if (metricKeys.length === 0) {
      commitFilteredAverageCache(key, {});
      return;
    }
    const sequence = ++averageSequence;
    runningAverageKey = key;
    const selectedKey = cache.selectedKey;
    schedule(async () => {
      if (sequence !== averageSequence || selectedKey !== cache.selectedKey) return;
      try {
        const scope = selectionScope();
        const answer = await coordinator.aggregateMetrics({ contractName: 'TillerwiseMetricAggregateBatchRequest', contractVersion: 1,
          selectionScope: scope, metricKeys: [...metricKeys] });
        if (answer.reason === 'superseded') return;
        if (!answer.accepted) throw new Error(`filtered averages refused (${answer.reason})`);
        if (sequence !== averageSequence || selectedKey !== cache.selectedKey) return;
        const byLog = {};
        for (const entry of answer.result?.results ?? []) {
          const logId = entry.logId ?? String(entry.logHandle);
          byLog[logId] ??= {};
          byLog[logId][entry.key ?? entry.metricKey] = entry.mean ?? entry.average ?? Number.NaN;
        }
        commitFilteredAverageCache(key, byLog);
        notify('onFilteredAveragesReady', { key, byLog });
      } catch (error) {
        log(`[CoreSession] filtered_average_failed err=${error?.message ?? error}`);
      } finally {
        if (runningAverageKey === key) runningAverageKey = null;
      }
    });
  }

  function invalidateAll() {
    epoch += 1;
    coordinator.beginGeneration('selection');
    invalidateFilteredAverageCache();
    acceptedKey = null;
    deferredLogged = false;
  }

  function resetSelectionState() {
    invalidateAll();
    acceptedResult = null;
    acceptedFilterKey = null;
    const revision = cache.filterRevision;
    cache = emptySelectionCache();
    cache.filterRevision = revision + 1;
    advanced = emptyAdvancedFilterCache();
  }

  function invalidateForMutation(event = {}) {
    const commands = [];
    const requestCommands = (event.request?.mutations ?? [event.request]).map((m) => m?.command).filter(Boolean);
    (event.mutationResults ?? []).forEach((result, i) => {
      if (result?.changed === true) commands.push(result.command ?? requestCommands[i]);
    });
    if (event.request?.contractName === 'TillerwiseWindRecomputeRequest') commands.push('recomputeWind');
    if (isWindSettlementActive() && commands.length > 0 && commands.every((c) => WIND_SETTLEMENT_KEPT.has(c))) {
      epoch += 1;
      coordinator.beginGeneration('selection');
      invalidateFilteredAverageCache();
      acceptedKey = null;
      return { kept: true };
    }
    resetSelectionState();
    return { kept: false };
  }

  function suspendSelectionRequests() {
    suspension += 1;
    resetSelectionState();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      suspension -= 1;
    };
  }

  const resultFor = (wind, o) => getSelectionResultForWind(wind, o);
  return Object.freeze({
    refreshSelectionRequest,
    refreshSelectionForWind: (windAngleDeg, context) => refreshSelectionRequest(() => selectionRequestAdapter.buildRequest(windAngleDeg), context),
    evaluateSelectionRequest,
    queueLegTimeView: (transition = {}) => { pendingLegTimeView = { ...transition }; },
    getSelectionResultForWind,
    getSelectionIntervalSummaryForWind: (wind, o) => options.selectionContract?.toSummary?.(resultFor(wind, o)) ?? resultFor(wind, o),
    getTimeSelectionForFastPreview: () => ({ timeKey: cache.timeKey, intervalsByLog: cache.filteredIntervalsByLog }),
    getSelectedKeyForWind: (wind, o) => resultFor(wind, o).selectedKey ?? null,
    getFilterKeyForWind: (wind, o) => resultFor(wind, o).filterKey ?? null,
    getFilterRangeSnapshotForWind: (wind, o) => {
      const result = resultFor(wind, o);
      return { revision: cache.filterRevision, key: result.filterKey ?? null, rangesByLog: cache.filterRangesByLog };
    },
    getSelectedCountForWind: (wind, o) => resultFor(wind, o).selectedCount ?? 0,
    hasSettledSelectionForWind: (wind, o) => {
      const request = requestFor(o?.request, wind);
      return acceptedResult !== null && selectionSemanticKey(request) === acceptedKey;
    },
    getCurrentSelectionIntervalsForLog: (logId) => cache.filteredIntervalsByLog[logId] ?? [],
    getCurrentFilteredAverageForLog: (logId, key, windAngleDeg) => {
      if (cache.filteredAvgKey === null || cache.filteredAvgKey !== filteredAvgBackgroundKey(windAngleDeg)) return Number.NaN;
      const value = cache.filteredAvgByLog[logId]?.[key];
      return Number.isFinite(value) ? value : Number.NaN;
    },
    getFilteredAvgBackgroundKey: filteredAvgBackgroundKey,
    queueFilteredAveragesBackground,
    computeFilteredAverageResultForWind: async (windAngleDeg) => {
      const request = requestFor(undefined, windAngleDeg);
      if (selectionSemanticKey(request) !== acceptedKey) throw new Error('Filtered averages require the accepted selection for this wind');
      const answer = await coordinator.aggregateMetrics({ contractName: 'TillerwiseMetricAggregateBatchRequest', contractVersion: 1,
        selectionScope: selectionScope(), metricKeys: options.getTableMetricKeysForAverages?.() ?? [] });
      return answer.accepted ? answer.result : null;
    },
    buildFilteredAverageCacheKey,
    commitFilteredAverageCache,
    invalidateFilteredAverageCache,
    invalidateForMutation,
    invalidateTimeSelection: () => { cache.timeKey = null; invalidateAll(); },
    suspendSelectionRequests,
    resetSelectionState,
    resetAdvancedFilterCache: () => { advanced = emptyAdvancedFilterCache(); },
    setCrossLogDerivedCacheKey: (key) => { cache.dtlKey = key ?? null; },
    getSelectionCache: () => cache,
    getAdvancedFilterCache: () => advanced,
    getCommittedSelection: () => coordinator.getCommittedSelection(),
  });
}
