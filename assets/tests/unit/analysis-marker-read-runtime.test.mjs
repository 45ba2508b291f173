import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createAnalysisMarkerReadRuntime } from '../../js/services/session/analysis-marker-read-runtime.js';

test('marker reads are cached by request; a seventeenth request evicts the first', async () => {
  let sent = 0;
  const runtime = createAnalysisMarkerReadRuntime({
    preparePacked: async (request) => { sent += 1; return request; },
    decode: (request) => ({ analysisMarkers: [request.analysisMarkerOptions.fromTsMs] }),
    getRevisions: () => ({ modelRevision: 1 }),
    getLog: () => ({ auxiliaryResidentIdentity: 'r', derivedRevision: 2, length: 10 }),
    getLogHandle: () => 4,
  });
  for (let i = 0; i < 17; ++i) await runtime.prepare({ logIds: ['a'], fromTsMs: i });
  assert.equal(sent, 17);
  assert.deepEqual(runtime.getPrepared({ logIds: ['a'], fromTsMs: 0 }), { ready: false, reason: 'detail_unprepared', items: [] });
  assert.deepEqual(runtime.getPrepared({ logIds: ['a'], fromTsMs: 16 }).items, [16]);
  await runtime.prepare({ logIds: ['a'], fromTsMs: 16 });
  assert.equal(sent, 17);
  const missing = createAnalysisMarkerReadRuntime({ preparePacked: async () => null, decode: () => ({}), getRevisions: () => ({}),
    getLog: () => null, getLogHandle: () => null });
  await assert.rejects(missing.prepare({ logIds: [' b '] }), { message: 'Core marker log unavailable: b' });
});
