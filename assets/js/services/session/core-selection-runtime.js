// The page's selection runtime: asks the resident session for the selection of the current
// request, keeps the last accepted one per semantic request as row-index arrays per log, answers
// the windows synchronously from that cache, retries once when the session moved under a request,
// coalesces identical requests, drops late answers, and computes filtered averages of the selected
// rows in the background.

import { filteredAverageUtils } from './filtered-averages.js';

const RENDER_OWNER_PRIORITY = Object.freeze({ 'time-coordinator': 3, 'wind-recalc': 2 });
export const WIND_SETTLEMENT_PRESERVING_COMMANDS = Object.freeze(['setDerivedColumn', 'deleteDerivedColumn', 'setSubsetSeries',
  'deleteSubsetSeries', 'setManeuverData', 'setWindAnnotations', 'recomputeWind', 'recomputeCommonOrigin', 'reprojectLogs',
  'finalizeOpenProjection', 'reconcileProjection']);
const PRESERVING = new Set(WIND_SETTLEMENT_PRESERVING_COMMANDS);
const MAX_ATTEMPTS = 2;
const TOKEN_LIMIT_DEPTH = 3;

export function renderOwnerPriority(owner) {
  if (typeof owner !== 'string' || owner === '') return 0;
  return RENDER_OWNER_PRIORITY[owner] ?? 1;
}

// Both contexts' members, the later winning, except the render owner: the higher priority wins.
export function mergeRefreshContexts(current = {}, incoming = {}) {
  const merged = { ...current, ...incoming };
  merged.renderOwner = renderOwnerPriority(incoming.renderOwner) > renderOwnerPriority(current.renderOwner)
    ? incoming.renderOwner : current.renderOwner;
  if (merged.renderOwner === undefined) delete merged.renderOwner;
  return merged;
}

// The request's JSON text with its reason emptied: requests that differ only by reason are one.
export function selectionSemanticKey(request) {
  if (!request || typeof request !== 'object') return '';
  return JSON.stringify({ ...request, reason: '' });
}

// The error's texts, nested up to three levels through cause, details, diagnostics and error.
export function selectionFailureText(error, depth = 0) {
  if (error === null || error === undefined || depth > TOKEN_LIMIT_DEPTH) return '';
  if (typeof error !== 'object') return String(error);
  if (Array.isArray(error)) return error.map((entry) => selectionFailureText(entry, depth)).filter(Boolean).join(' ');
  const parts = [error.name, error.message, error.code, error.reason].filter((p) => typeof p === 'string' && p !== '');
  if (depth < TOKEN_LIMIT_DEPTH) {
    for (const key of ['cause', 'details', 'diagnostics', 'error']) {
      if (error[key] !== undefined) parts.push(selectionFailureText(error[key], depth + 1));
    }
  }
  return parts.filter(Boolean).join(' ');
}

export function isRetryableSelectionFailure(error) {
  const text = selectionFailureText(error).toLowerCase();
  return text.includes('selection_request_stale_derived_revision') || text.includes('selection_request_stale_length')
    || /\bexpected (?:(?:derived|model) )?revision\b.*\bcurrent revision\b/.test(text)
    || /\bexpected length\b.*\bcurrent length\b/.test(text);
}

const normalizeWind = (deg) => {
  const n = typeof deg === 'number' ? deg : Number.NaN;
  return Number.isFinite(n) ? ((n % 360) + 360) % 360 : 0;
};

export function normalizeMetricKeysForAverages(keys) {
  return [...new Set((Array.isArray(keys) ? keys : []).map((k) => (typeof k === 'string' ? k.trim() : '')).filter(Boolean))].sort();
}

export function buildFilteredAverageCacheKey(selectedKey, windAngleDeg, metricKeys, pointsRevision) {
  const keys = normalizeMetricKeysForAverages(metricKeys);
  return `${selectedKey ?? ''}|w:${normalizeWind(windAngleDeg).toFixed(2)}|m:${keys.join(',')}|rev:${pointsRevision ?? 0}`;
}

// One record a selected run of rows: its rows [startIndex, endIndexExclusive) and its place
// [i0, i1) in the log's list of selected rows (`idxArr`, an Int32Array shared by the log's records),
// which is only built when a reader asks for it.
export function selectedRunRecords(runs) {
  let rows = null;
  const rowList = () => {
    if (rows === null) {
      rows = new Int32Array(runs.reduce((sum, [s, e]) => sum + e - s, 0));
      let at = 0;
      for (const [start, end] of runs) for (let row = start; row < end; row += 1) rows[at++] = row;
    }
    return rows;
  };
  const records = [];
  let at = 0;
  for (const [start, end] of runs) {
    const i0 = at;
    at += end - start;
    records.push(Object.freeze({
      get idxArr() { return rowList(); },
      i0, i1: at, count: at - i0, contiguous: true, startIndex: start, endIndexExclusive: end,
    }));
  }
  return Object.freeze(records);
}

function freshSelectionCache(filterRevision = 0) {
  return {
    timeKey: '', filteredIntervalsByLog: new Map(), filteredAvgKey: '', filteredAvgByLog: new Map(), selectedKey: '', filterKey: '',
    filterRevision, filterRangesByLog: new Map(), filteredCount: 0, rotatedKey: '', rotated: [],
    rotatedBoundsKey: '', rotatedBounds: null, dtlKey: '',
  };
}

function freshAdvancedFilterCache(key = '', cuts = []) {
  return {
    key, sourceMode: 'resident_core', byLog: new Map(), legDirectionIntervalsByLog: new Map(), tackIntervalsByLog: new Map(),
    maneuverIntervalsByLog: new Map(), logMomentIntervalsByLog: new Map(), sailGpTransitionIntervalsByLog: new Map(),
    roundingIntervalsByLog: new Map(), overallRoundingCutPositions: cuts,
  };
}

// Runs normalised: start and end rounded, start at least 0, end at least start, empty ones dropped.
function normalizedRuns(intervals) {
  const runs = [];
  for (const run of Array.isArray(intervals) ? intervals : []) {
    const s = Math.round(Number(run?.startIndex));
    const e = Math.round(Number(run?.endIndexExclusive));
    if (!Number.isFinite(s) || !Number.isFinite(e)) continue;
    const start = Math.max(0, s);
    const end = Math.max(start, e);
    if (end > start) runs.push([start, end]);
  }
  return runs;
}

const logIdOf = (log) => (typeof log === 'string' || typeof log === 'number' ? String(log) : log?.logId ?? log?.id ?? '');

class SupersededAggregateError extends Error {
  constructor() {
    super('Filtered average Selection was superseded');
    this.name = 'CoreAggregateSuperseded';
  }
}


export function createCoreSelectionRuntime(options = {}) {
  const { coordinator, selectionContract, selectionRequestAdapter, leanLogStore } = options;
  const require = (holder, name, label) => {
    if (typeof holder?.[name] !== 'function') throw new TypeError(`Core selection runtime requires ${label}.${name}()`);
  };
  for (const name of ['requestSelection', 'beginGeneration', 'getCommittedSelection', 'runConsistentRead']) require(coordinator, name, 'coordinator');
  for (const name of ['createSelectionRequest', 'createSelectionResult', 'toLegacySummary']) require(selectionContract, name, 'selectionContract');
  for (const name of ['buildSelectionRequest', 'getCurrentWindAngle']) require(selectionRequestAdapter, name, 'selectionRequestAdapter');
  require(leanLogStore, 'get', 'leanLogStore');
  require(options, 'isWindSettlementActive', 'options');
  require(options, 'ensureProjectionCurrent', 'options');
  const averages = options.filteredAverageUtils ?? filteredAverageUtils;
  for (const name of ['createFilteredAverageRequest', 'computeFilteredAverageResult', 'resultToCacheMap']) require(averages, name, 'filteredAverageUtils');

  const owner = typeof options.owner === 'string' ? options.owner : '';
  const scheduler = options.platformServices?.scheduler;
  const schedule = typeof scheduler?.setTimeout === 'function' ? (fn) => scheduler.setTimeout(fn, 0) : (fn) => { fn(); };
  const log = (text, level = 'INFO') => {
    try {
      options.appendDebugLog?.(text, level);
    } catch {
      // logging cannot fail the selection
    }
  };
  const notify = (name, payload) => {
    try {
      options[name]?.(payload);
    } catch (error) {
      log(`[CoreSession] ${name}_failed err=${error?.message ?? error}`, 'WARN');
    }
  };
  const normalizeRequest = (raw) => selectionContract.createSelectionRequest(raw);

  let cache = freshSelectionCache();
  let advanced = freshAdvancedFilterCache();
  let acceptedKey = '';
  let acceptedFilterKey = '';
  let acceptedResult = null;
  let epoch = 0;
  let pending = null;
  let legTransition = null;
  let averageSequence = 0;
  let runningAverageKey = '';
  let completedAverageKey = '';
  let suspension = 0;
  let windSettlementSeen = false;
  let windDeferredLogged = false;

  const profileOf = (request, context) => context?.selectionProfile
    ?? (String(request?.reason ?? context?.reason ?? '').startsWith('swd:') ? 'swd-period' : 'current');

  // A request object, or the rebuilt request of the same shape when no builder was given.
  function rebuild(requestOrBuilder, first, context) {
    if (typeof requestOrBuilder === 'function') return normalizeRequest(requestOrBuilder());
    if (typeof context?.rebuildRequest === 'function') return normalizeRequest(context.rebuildRequest());
    if (!first) return normalizeRequest(requestOrBuilder);
    const range = first.timeRange;
    return normalizeRequest(selectionRequestAdapter.buildSelectionRequest(first.windAngleDeg, {
      reason: first.reason || context?.reason || 'selection',
      selectionProfile: profileOf(first, context),
      includeTimeRange: range.key !== '' || range.fromTsMs !== null || range.toTsMs !== null,
      includeLogs: first.logs.length > 0,
      skipFilterRefresh: first.options.skipFilterRefresh,
      allowFilterRebuild: first.options.allowFilterRebuild,
      suppressFilteredAverageRefresh: context?.suppressFilteredAverageRefresh,
    }));
  }

  const initialRequest = (requestOrBuilder) => normalizeRequest(typeof requestOrBuilder === 'function' ? requestOrBuilder() : requestOrBuilder);

  async function prepareManeuvers(lease) {
    if (typeof options.prepareManeuverIntervals !== 'function') return true;
    const answer = await options.prepareManeuverIntervals(lease);
    if (answer && answer.ready === false) {
      log(`[CoreSession] selection_maneuver_detail_wait reason=${answer.reason || 'detail_unavailable'}`, 'DEBUG');
      return false;
    }
    return true;
  }

  // At most two attempts; an epoch that moves ends the run as superseded.
  async function withRevisionRetry(operation, attempt, requestEpoch, lease, buildRequest) {
    let request = buildRequest();
    let outcome = null;
    let lastError = null;
    const superseded = (attempts) => {
      log(`[CoreSession] selection_superseded operation=${operation} epoch=${requestEpoch} current=${epoch}`, 'DEBUG');
      return { request, outcome: { accepted: false, reason: 'superseded' }, attempts, superseded: true };
    };
    for (let attempts = 1; attempts <= MAX_ATTEMPTS; attempts += 1) {
      if (attempts > 1) {
        log(`[CoreSession] selection_revision_retry operation=${operation} attempt=${attempts - 1} reason=${
          lastError ? selectionFailureText(lastError).slice(0, 240) : outcome?.reason}`, 'WARN');
        await options.ensureProjectionCurrent(lease);
        if (!(await prepareManeuvers(lease))) return superseded(attempts);
        request = buildRequest();
      }
      if (requestEpoch !== epoch) return superseded(attempts);
      lastError = null;
      try {
        outcome = await attempt(request);
      } catch (error) {
        if (!isRetryableSelectionFailure(error)) throw error;
        lastError = error;
        outcome = null;
      }
      if (requestEpoch !== epoch) return superseded(attempts);
      if (lastError === null && (outcome?.accepted === true || outcome?.reason !== 'model_revision_changed')) {
        return { request, outcome, attempts, superseded: false };
      }
    }
    if (lastError) throw lastError;
    return { request, outcome, attempts: MAX_ATTEMPTS, superseded: false };
  }

  function commitFilterProjection(request, projection) {
    const ranges = new Map();
    let count = 0;
    for (const entry of Array.isArray(projection?.intervalsByLog) ? projection.intervalsByLog : []) {
      const logId = typeof entry?.logId === 'string' ? entry.logId.trim() : '';
      if (logId === '') continue;
      const runs = normalizedRuns(entry.intervals);
      ranges.set(logId, Int32Array.from(runs.flat()));
      count += runs.reduce((sum, [s, e]) => sum + e - s, 0);
    }
    const filterKey = typeof projection?.filterKey === 'string' ? projection.filterKey : '';
    const requestKey = selectionSemanticKey(request);
    if (filterKey !== cache.filterKey || requestKey !== acceptedFilterKey) cache.filterRevision += 1;
    cache.filterKey = filterKey;
    cache.filterRangesByLog = ranges;
    cache.filteredCount = count;
    acceptedFilterKey = requestKey;
    const cuts = Array.isArray(projection?.overallRoundingCutPositions) ? projection.overallRoundingCutPositions.map((c) => ({ ...c })) : [];
    advanced = freshAdvancedFilterCache(filterKey, cuts);
  }

  function commitSelectionProjection(request, result, context) {
    const intervalsByLog = new Map();
    for (const entry of Array.isArray(result?.intervalsByLog) ? result.intervalsByLog : []) {
      const logId = typeof entry?.logId === 'string' ? entry.logId : '';
      const runs = normalizedRuns(entry?.intervals);
      if (logId === '' || runs.length === 0) continue;
      intervalsByLog.set(logId, selectedRunRecords(runs));
    }
    cache.timeKey = request.timeRange.key;
    cache.filteredIntervalsByLog = intervalsByLog;
    cache.selectedKey = typeof result?.selectedKey === 'string' ? result.selectedKey : '';
    if (typeof result?.filterKey === 'string') cache.filterKey = result.filterKey;
    invalidateFilteredAverageCache();
    acceptedKey = selectionSemanticKey(request);
    acceptedResult = Object.freeze(selectionContract.createSelectionResult(result));
    if (acceptedResult.effects.some((effect) => effect.type === 'needsFilteredAverageRefresh') && context?.suppressFilteredAverageRefresh !== true) {
      queueFilteredAveragesBackground(request, context);
    }
  }

  async function settleLegTransition(request, context, lease) {
    const transition = legTransition;
    if (!transition || profileOf(request, context) === 'swd-period') return true;
    if (typeof coordinator.applyAnalysisControlIntent !== 'function') return false;
    const intent = {
      contractName: 'TillerwiseAnalysisControlIntent', contractVersion: 1, reason: `${request.reason}:leg-time-view`, detached: true,
      fromTsMs: request.timeRange.fromTsMs, toTsMs: request.timeRange.toTsMs, windDeg: request.windAngleDeg, filters: request.filters,
      legTypeLabels: request.legTypeLabels, selectionOptions: request.options, previousSelectedLeg: transition.previousSelectedLeg,
    };
    const answer = await coordinator.applyAnalysisControlIntent(intent, { generation: transition.generation,
      context: { ...context, projection: 'leg_time_view' }, lease });
    const current = legTransition === transition && (typeof coordinator.isCurrentGeneration !== 'function'
      || coordinator.isCurrentGeneration(transition.generation));
    if (answer?.accepted !== true || !current) return false;
    notify('applyTimeViewDirective', answer.result?.timeViewDirective ?? null);
    legTransition = null;
    return true;
  }

  // The filter projection of an accepted answer: the coordinator's, or the one inside a projection result.
  function filterProjectionOf(outcome) {
    if (outcome.filterProjection) return outcome.filterProjection;
    const result = outcome.result;
    if (result?.contractName === 'TillerwiseSelectionProjectionResult' && Array.isArray(result.filterIntervalsByLog)) {
      return { filterKey: result.selection?.filterKey ?? '', intervalsByLog: result.filterIntervalsByLog,
        overallRoundingCutPositions: result.selection?.overallRoundingCutPositions ?? [] };
    }
    return null;
  }
  const selectionOf = (outcome) => (outcome.result?.contractName === 'TillerwiseSelectionProjectionResult' ? outcome.result.selection : outcome.result);

  function refreshSelectionRequest(requestOrBuilder, context = {}) {
    if (suspension > 0) return Promise.resolve(null);
    const first = initialRequest(requestOrBuilder);
    const key = selectionSemanticKey(first);
    if (pending && pending.epoch === epoch && pending.key === key) {
      pending.context = mergeRefreshContexts(pending.context, context ?? {});
      return pending.promise;
    }
    const entry = { epoch, key, context: { ...(context ?? {}) }, promise: null };
    entry.promise = coordinator.runConsistentRead(async (lease) => {
      await options.ensureProjectionCurrent(lease);
      const requestEpoch = epoch;
      if (requestEpoch !== entry.epoch) return null;
      if (!(await prepareManeuvers(lease))) return null;
      if (!(await settleLegTransition(first, entry.context, lease))) return null;
      const current = rebuild(requestOrBuilder, first, entry.context);
      if (acceptedResult && selectionSemanticKey(current) === acceptedKey) return acceptedResult;
      let isFirst = true;
      const run = await withRevisionRetry('refresh', async (request) => {
        const outcome = await coordinator.requestSelection(request, { includeFilterRanges: true, withFilterRanges: true,
          context: { ...entry.context, projection: 'selected_intervals' }, lease });
        if (outcome?.accepted === true && !filterProjectionOf(outcome)) throw new Error('Core Selection projection is missing filter ranges');
        return outcome;
      }, requestEpoch, lease, () => {
        if (isFirst) {
          isFirst = false;
          return current;
        }
        return rebuild(requestOrBuilder, first, entry.context);
      });
      if (run.superseded || run.outcome?.accepted !== true || requestEpoch !== epoch) return null;
      commitFilterProjection(run.request, filterProjectionOf(run.outcome));
      commitSelectionProjection(run.request, selectionOf(run.outcome), entry.context);
      notify('onSelectionReady', { request: run.request, result: acceptedResult, selectionCache: cache, advancedFilterCache: advanced,
        context: entry.context, attempts: run.attempts });
      return acceptedResult;
    });
    const clear = () => { if (pending === entry) pending = null; };
    entry.promise.then(clear, clear);
    pending = entry;
    return entry.promise;
  }

  function evaluateSelectionRequest(requestOrBuilder, context = {}) {
    if (suspension > 0) return Promise.resolve(null);
    if (typeof coordinator.evaluateSelection !== 'function') return Promise.reject(new TypeError('Core selection runtime requires coordinator.evaluateSelection()'));
    const first = initialRequest(requestOrBuilder);
    return coordinator.runConsistentRead(async (lease) => {
      await options.ensureProjectionCurrent(lease);
      const requestEpoch = epoch;
      if (!(await prepareManeuvers(lease))) return null;
      let isFirst = true;
      const run = await withRevisionRetry('evaluate', (request) => coordinator.evaluateSelection(request, {
        generation: coordinator.beginGeneration('selection:swd-period'), context: { ...(context ?? {}), projection: 'detached_intervals' }, lease,
      }), requestEpoch, lease, () => {
        if (isFirst) {
          isFirst = false;
          return first;
        }
        return rebuild(requestOrBuilder, first, context);
      });
      if (run.superseded || run.outcome?.accepted !== true) return null;
      return selectionContract.createSelectionResult(selectionOf(run.outcome));
    });
  }

  // Invalidating the accepted selection, keeping or dropping the committed one.
  function invalidate({ keepCommitted = false } = {}) {
    epoch += 1;
    coordinator.beginGeneration('selection');
    invalidateFilteredAverageCache();
    acceptedKey = '';
    acceptedFilterKey = '';
    if (!keepCommitted) {
      acceptedResult = null;
      pending = null;
      cache = freshSelectionCache(cache.filterRevision + 1);
      advanced = freshAdvancedFilterCache();
    }
  }

  function invalidateFilteredAverageCache() {
    averageSequence += 1;
    runningAverageKey = '';
    completedAverageKey = '';
    cache.filteredAvgKey = '';
    cache.filteredAvgByLog = new Map();
  }

  const metricKeysForAverages = () => normalizeMetricKeysForAverages(options.getTableMetricKeysForAverages?.() ?? []);
  const pointsRevision = () => options.getPointsRevision?.() ?? 0;

  function getFilteredAvgBackgroundKey(windAngleDeg, selectedKey = cache.selectedKey) {
    return buildFilteredAverageCacheKey(selectedKey, windAngleDeg, metricKeysForAverages(), pointsRevision());
  }

  function commitFilteredAverageCache(key, byLog, selectedKey = cache.selectedKey) {
    if (typeof key !== 'string' || key === '' || selectedKey === '' || selectedKey !== cache.selectedKey) return false;
    const map = new Map();
    const entries = byLog instanceof Map ? [...byLog.entries()] : Object.entries(byLog ?? {});
    for (const [logId, values] of entries) {
      const perMetric = {};
      for (const [metric, value] of Object.entries(values ?? {})) perMetric[String(metric).trim().toLowerCase()] = value;
      map.set(String(logId), perMetric);
    }
    cache.filteredAvgKey = key;
    cache.filteredAvgByLog = map;
    return true;
  }

  function selectionScopeForAverages() {
    const committed = coordinator.getCommittedSelection();
    if (!committed || committed.stale === true || !acceptedResult) return null;
    const committedKey = committed.result?.selectedKey ?? committed.selectedKey;
    if (committedKey !== cache.selectedKey) return null;
    return {
      selectedKey: cache.selectedKey,
      revisions: committed.revisions ?? null,
      logs: acceptedResult.intervalsByLog.filter((entry) => entry.intervals.length > 0).map((entry) => {
        const lean = leanLogStore.get(entry.logId);
        return { logId: entry.logId, logHandle: coordinator.getLogHandle?.(entry.logId) ?? null,
          residentIdentity: lean?.auxiliaryResidentIdentity ?? null, derivedRevision: lean?.derivedRevision ?? 0, length: lean?.length ?? 0 };
      }),
    };
  }

  // Averages for the cache's selected key, or null when the committed selection does not match.
  async function computeAverages(cacheKey, metricKeys) {
    const selection = selectionScopeForAverages();
    if (!selection) return null;
    const request = averages.createFilteredAverageRequest({ selection, selectedKey: selection.selectedKey, cacheKey, metricKeys });
    const aggregateMetrics = async (aggregateRequest) => {
      if (typeof coordinator.aggregateMetrics !== 'function') throw new TypeError('Core selection runtime requires coordinator.aggregateMetrics()');
      const answer = await coordinator.aggregateMetrics(aggregateRequest);
      if (answer?.reason === 'superseded') throw new SupersededAggregateError();
      if (answer?.accepted !== true) throw new Error(`Filtered average read was refused (${answer?.reason ?? 'unknown'})`);
      return answer.result;
    };
    try {
      return await averages.computeFilteredAverageResult(request, { aggregateMetrics });
    } catch (error) {
      if (error instanceof SupersededAggregateError) return null;
      throw error;
    }
  }

  function queueFilteredAveragesBackground(requestOrWind, context = {}) {
    const request = typeof requestOrWind === 'number' || requestOrWind === undefined
      ? normalizeRequest(selectionRequestAdapter.buildSelectionRequest(requestOrWind ?? selectionRequestAdapter.getCurrentWindAngle(),
        { reason: 'selection:filtered_average_background' }))
      : initialRequest(requestOrWind);
    if (cache.selectedKey === '') return;
    const key = getFilteredAvgBackgroundKey(request.windAngleDeg);
    if (key === runningAverageKey || key === completedAverageKey) return;
    const metricKeys = metricKeysForAverages();
    if (metricKeys.length === 0) {
      commitFilteredAverageCache(key, {});
      completedAverageKey = key;
      return;
    }
    averageSequence += 1;
    const sequence = averageSequence;
    const selectedKey = cache.selectedKey;
    const jobEpoch = epoch;
    runningAverageKey = key;
    schedule(async () => {
      try {
        if (sequence !== averageSequence || selectedKey !== cache.selectedKey) return;
        const result = await computeAverages(key, metricKeys);
        if (result === null || jobEpoch !== epoch || selectedKey !== cache.selectedKey || sequence !== averageSequence) return;
        commitFilteredAverageCache(key, averages.resultToCacheMap(result), selectedKey);
        completedAverageKey = key;
        notify('onFilteredAveragesReady', { key, selectedKey, reqId: sequence, renderOwner: context?.renderOwner ?? owner });
      } catch (error) {
        if (sequence === averageSequence) log(`[CoreSession] filtered_average_failed err=${error?.message ?? error}`, 'ERROR');
      } finally {
        if (runningAverageKey === key) runningAverageKey = '';
      }
    });
  }

  function getCurrentFilteredAverageForLog(logLike, metricKey, windAngleDeg) {
    const key = getFilteredAvgBackgroundKey(windAngleDeg);
    if (cache.filteredAvgKey === '' || cache.filteredAvgKey !== key) return Number.NaN;
    const value = cache.filteredAvgByLog.get(logIdOf(logLike))?.[String(metricKey ?? '').trim().toLowerCase()];
    return typeof value === 'number' && Number.isFinite(value) ? value : Number.NaN;
  }

  function buildCurrentRequest(windAngleDeg, opts = {}) {
    const { request, ...buildOptions } = opts ?? {};
    if (request) return initialRequest(request);
    return normalizeRequest(selectionRequestAdapter.buildSelectionRequest(windAngleDeg, { reason: 'selection', ...buildOptions }));
  }

  const emptyResultFor = (request) => selectionContract.createSelectionResult({ request, changed: false, selectedKey: '', filterKey: '',
    intervalsByLog: [], effects: [] });

  function queueSelectionRequest(request, context) {
    refreshSelectionRequest(request, context).catch((error) => log(`[CoreSession] selection_failed err=${error?.message ?? error}`, 'ERROR'));
  }

  function getSelectionResultForWind(windAngleDeg, opts = {}) {
    const request = buildCurrentRequest(windAngleDeg, opts);
    if (suspension > 0) return emptyResultFor(request);
    if (acceptedResult && selectionSemanticKey(request) === acceptedKey) return acceptedResult;
    if (options.isWindSettlementActive()) {
      if (!windSettlementSeen) windDeferredLogged = false;
      windSettlementSeen = true;
      if (!windDeferredLogged) {
        windDeferredLogged = true;
        log(`[CoreSession] selection_background_deferred reason=wind_settlement request=${request.reason}`, 'DEBUG');
      }
      return acceptedResult ?? emptyResultFor(request);
    }
    windSettlementSeen = false;
    queueSelectionRequest(request, { renderOwner: opts?.renderOwner ?? owner, suppressFilteredAverageRefresh: opts?.suppressFilteredAverageRefresh });
    return emptyResultFor(request);
  }

  const summaryForWind = (wind, opts) => selectionContract.toLegacySummary(getSelectionResultForWind(wind, opts));

  function refreshSelectionForWind(windAngleDeg, opts = {}) {
    const o = opts ?? {};
    const builder = () => selectionRequestAdapter.buildSelectionRequest(windAngleDeg, { reason: o.reason ?? 'selection', ...o,
      selectionProfile: o.selectionProfile ?? 'current' });
    const context = { ...o, selectionProfile: o.selectionProfile ?? 'current', renderOwner: o.renderOwner ?? owner };
    return refreshSelectionRequest(builder, context).finally(() => {
      windSettlementSeen = false;
      windDeferredLogged = false;
    });
  }

  function hasSettledSelectionForWind(windAngleDeg, opts = {}) {
    if (pending !== null || legTransition !== null || suspension > 0 || !acceptedResult) return false;
    return selectionSemanticKey(buildCurrentRequest(windAngleDeg, opts)) === acceptedKey;
  }

  async function computeFilteredAverageResultForWind(windAngleDeg, keys, opts = {}) {
    const request = buildCurrentRequest(windAngleDeg, { reason: 'selection:filtered_average_explicit', ...(opts ?? {}) });
    if (!acceptedResult || selectionSemanticKey(request) !== acceptedKey) {
      throw new Error('Filtered averages need the accepted Selection for this wind angle');
    }
    const metricKeys = normalizeMetricKeysForAverages(keys ?? metricKeysForAverages());
    const cacheKey = buildFilteredAverageCacheKey(cache.selectedKey, request.windAngleDeg, metricKeys, pointsRevision());
    return computeAverages(cacheKey, metricKeys);
  }

  function commandsOfMutationEvent(event) {
    const request = event?.request;
    if (request?.contractName === 'TillerwiseWindRecomputeRequest') return ['recomputeWind'];
    const mutations = Array.isArray(request?.mutations) ? request.mutations : request ? [request] : [];
    const results = event?.results ?? event?.mutationResults ?? event?.result?.results ?? (event?.result ? [event.result] : []);
    const commands = [];
    mutations.forEach((mutation, i) => {
      const result = Array.isArray(results) ? results[i] : undefined;
      if ((result === undefined || result === null || result.changed === true) && typeof mutation?.command === 'string') commands.push(mutation.command);
    });
    return commands;
  }

  function invalidateForMutation(event = {}) {
    const commands = commandsOfMutationEvent(event);
    const keep = options.isWindSettlementActive() === true && commands.length > 0 && commands.every((c) => PRESERVING.has(c));
    invalidate({ keepCommitted: keep });
    return { kept: keep, commands };
  }

  function suspendSelectionRequests() {
    suspension += 1;
    invalidate();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      suspension = Math.max(0, suspension - 1);
      invalidate();
    };
  }

  function queueLegTimeView(previousSelectedLeg) {
    invalidate({ keepCommitted: true });
    const previous = typeof previousSelectedLeg === 'string' && previousSelectedLeg !== '' ? previousSelectedLeg : 'all';
    legTransition = { previousSelectedLeg: previous, generation: coordinator.beginGeneration('selection:leg-time-view') };
  }

  return Object.freeze({
    contractName: 'TillerwiseCoreSelectionRuntime',
    contractVersion: 4,
    owner,
    refreshSelectionRequest,
    queueLegTimeView,
    evaluateSelectionRequest,
    refreshSelectionForWind,
    getSelectionCache: () => cache,
    getAdvancedFilterCache: () => advanced,
    invalidateForMutation,
    suspendSelectionRequests,
    resetSelectionState: () => {
      legTransition = null;
      windSettlementSeen = false;
      windDeferredLogged = false;
      invalidate();
    },
    resetAdvancedFilterCache: () => {
      advanced = freshAdvancedFilterCache();
      acceptedFilterKey = '';
      cache.filterKey = '';
      cache.filterRangesByLog = new Map();
      cache.filteredCount = 0;
      cache.filterRevision += 1;
    },
    invalidateTimeSelection: () => {
      acceptedKey = '';
      cache.timeKey = '';
    },
    setCrossLogDerivedCacheKey: (value) => { cache.dtlKey = typeof value === 'string' ? value : String(value ?? ''); },
    getCurrentSelectionIntervalsForLog: (logLike) => cache.filteredIntervalsByLog.get(logIdOf(logLike)) ?? [],
    getCurrentFilteredAverageForLog,
    getFilteredAvgBackgroundKey,
    queueFilteredAveragesBackground,
    hasSettledSelectionForWind,
    getSelectionResultForWind,
    getSelectionIntervalSummaryForWind: summaryForWind,
    computeFilteredAverageResultForWind,
    getTimeSelectionForFastPreview: (opts = {}) => summaryForWind(selectionRequestAdapter.getCurrentWindAngle(),
      { ...(opts ?? {}), suppressFilteredAverageRefresh: true }),
    getSelectedKeyForWind: (wind, opts) => summaryForWind(wind, opts).selectedKey,
    getFilterKeyForWind: (wind, opts) => {
      getSelectionResultForWind(wind, opts);
      return cache.filterKey;
    },
    getFilterRangeSnapshotForWind: (wind, opts) => {
      getSelectionResultForWind(wind, opts);
      return { revision: cache.filterRevision, key: cache.filterKey, rangesByLog: cache.filterRangesByLog };
    },
    getSelectedCountForWind: (wind, opts) => summaryForWind(wind, opts).selectedCount,
    buildFilteredAverageCacheKey,
    commitFilteredAverageCache,
    invalidateFilteredAverageCache,
    getCommittedSelection: () => coordinator.getCommittedSelection(),
  });
}
