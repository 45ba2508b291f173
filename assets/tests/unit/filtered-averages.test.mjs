// Filtered averages of the committed selection: one "avg" aggregate per selected log and metric,
// sent with the selection scope, read back as log id -> metric key -> average.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { computeFilteredAverageResult, createFilteredAverageRequest, resultToCacheMap } from '../../js/services/session/filtered-averages.js';

const selection = {
  selectedKey: 'sel-1',
  revisions: { modelRevision: 3, selectionRevision: 2 },
  logs: [
    { logId: 'race:a', logHandle: 4, residentIdentity: 'session-1:resident-4', derivedRevision: 2, length: 100 },
    { logId: 'lost', logHandle: null, residentIdentity: null, derivedRevision: 0, length: 0 },
  ],
};

test('the batch names every selected log and metric, with empty spans and the selection', () => {
  const request = createFilteredAverageRequest({ selection, selectedKey: 'sel-1', cacheKey: 'k', metricKeys: ['sog', ' twa ', 'sog'] });
  assert.equal(request.contractName, 'TillerwiseMetricAggregateBatchRequest');
  assert.deepEqual(request.queries.map((q) => [q.queryId, q.logHandle, q.requestedKey, q.mode, q.spans.length]),
    [['race:a:sog', 4, 'sog', 'avg', 0], ['race:a:twa', 4, 'twa', 'avg', 0]]);
  assert.deepEqual(request.selection.logs.map((l) => l.logId), ['race:a'], 'a log without a handle is left out');
  assert.equal(request.selection.selectedKey, 'sel-1');
  assert.deepEqual(request.selectionScope, { selectedKey: 'sel-1', revisions: selection.revisions });
});

test('the answer becomes averages per log; queries without a value are left out', async () => {
  const request = createFilteredAverageRequest({ selection, selectedKey: 'sel-1', cacheKey: 'k', metricKeys: ['SOG', 'twa'] });
  let sent = null;
  const result = await computeFilteredAverageResult(request, {
    aggregateMetrics: async (batch) => {
      sent = batch;
      return { contractName: 'TillerwiseMetricAggregateBatchResult', contractVersion: 1, diagnostics: [],
        results: [{ queryId: 'race:a:SOG', value: 6.5 }, { queryId: 'race:a:twa', value: null }] };
    },
  });
  assert.equal(sent.cacheKey, undefined, 'page-only members stay on the page');
  assert.equal(sent.selectionScope.selectedKey, 'sel-1');
  assert.deepEqual(resultToCacheMap(result), { 'race:a': { sog: 6.5 } });
  assert.equal(result.cacheKey, 'k');
  await assert.rejects(computeFilteredAverageResult(request, { aggregateMetrics: async () => ({ contractName: 'Other' }) }),
    /Metric aggregate returned Other/);
});
