// Filtered averages of the committed selection: one metric aggregate batch ("avg" of every
// metric key over the selected rows of every selected log) read through the session's
// "aggregateMetrics", turned into log id -> metric key -> average.

export const METRIC_AGGREGATE_BATCH_REQUEST = 'TillerwiseMetricAggregateBatchRequest';
export const METRIC_AGGREGATE_BATCH_RESULT = 'TillerwiseMetricAggregateBatchResult';

const text = (value) => (typeof value === 'string' ? value.trim() : '');

// The selection's logs that the session can name: a non-empty id and a numeric handle.
function selectionLogs(selection) {
  const logs = Array.isArray(selection?.logs) ? selection.logs : [];
  return logs.filter((log) => text(log?.logId) !== '' && Number.isSafeInteger(log?.logHandle) && log.logHandle >= 0)
    .map((log) => ({
      logId: log.logId,
      logHandle: log.logHandle,
      residentIdentity: typeof log.residentIdentity === 'string' ? log.residentIdentity : '',
      derivedRevision: Number.isSafeInteger(log.derivedRevision) ? log.derivedRevision : 0,
      length: Number.isSafeInteger(log.length) ? log.length : 0,
    }));
}

// {selection, selectedKey, cacheKey, metricKeys} -> the batch request, with the selection scope
// the coordinator compares against its committed selection.
export function createFilteredAverageRequest({ selection, selectedKey, cacheKey, metricKeys } = {}) {
  const logs = selectionLogs(selection);
  const keys = [...new Set((Array.isArray(metricKeys) ? metricKeys : []).map(text).filter(Boolean))];
  const queries = [];
  for (const log of logs) {
    for (const key of keys) {
      queries.push({ queryId: `${log.logId}:${key}`, logHandle: log.logHandle, requestedKey: key, resolvedKey: null, spans: [],
        mode: 'avg', modeBucketSize: null, useAbsolute: false });
    }
  }
  const key = String(selectedKey ?? selection?.selectedKey ?? '');
  return Object.freeze({
    contractName: METRIC_AGGREGATE_BATCH_REQUEST,
    contractVersion: 1,
    queries,
    selection: { selectedKey: key, revisions: selection?.revisions ?? null, logs },
    selectionScope: { selectedKey: key, revisions: selection?.revisions ?? null },
    cacheKey: String(cacheKey ?? ''),
    selectedKey: key,
  });
}

// The averages of one batch: {cacheKey, selectedKey, byLog: {logId: {metricKey: value}}}; a
// query without a value leaves its key out.
export async function computeFilteredAverageResult(request, { aggregateMetrics } = {}) {
  const byLog = {};
  if (!request || request.queries.length === 0) return { cacheKey: request?.cacheKey ?? '', selectedKey: request?.selectedKey ?? '', byLog };
  if (typeof aggregateMetrics !== 'function') throw new TypeError('Filtered averages require aggregateMetrics()');
  const { selectionScope, cacheKey, selectedKey, ...batch } = request;
  const result = await aggregateMetrics({ ...batch, selectionScope });
  if (result?.contractName !== METRIC_AGGREGATE_BATCH_RESULT) {
    throw new Error(`Metric aggregate returned ${result?.contractName ?? 'no result'}`);
  }
  const logByQuery = new Map();
  for (const query of request.queries) {
    const logId = query.queryId.slice(0, query.queryId.length - query.requestedKey.length - 1);
    logByQuery.set(query.queryId, { logId, key: query.requestedKey.toLowerCase() });
  }
  for (const entry of Array.isArray(result.results) ? result.results : []) {
    const target = logByQuery.get(entry?.queryId);
    if (!target || typeof entry.value !== 'number' || !Number.isFinite(entry.value)) continue;
    (byLog[target.logId] ??= {})[target.key] = entry.value;
  }
  return { cacheKey, selectedKey, byLog };
}

export function resultToCacheMap(result) {
  return result?.byLog ?? {};
}

export const filteredAverageUtils = Object.freeze({ createFilteredAverageRequest, computeFilteredAverageResult, resultToCacheMap });
