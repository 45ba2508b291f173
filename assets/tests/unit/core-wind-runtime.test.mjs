import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createCoreWindRuntime } from '../../js/services/session/core-wind-runtime.js';

function fakes(settleWind) {
  const recomputes = [];
  const projection = (logId) => ({ length: 3, derived: { twd_base: new Float32Array(3) }, meta: { logId } });
  const mutationRuntime = {
    beginGeneration: (channel) => ({ channel }),
    recomputeWind: async (request) => {
      recomputes.push(request);
      return { logs: request.logIds.map((logId) => ({ logId, outputKeys: ['TWD_BASE'] })) };
    },
    settleWind: settleWind ?? (async () => ({})),
  };
  const leanLogStore = { get: (logId) => projection(logId) };
  return { runtime: createCoreWindRuntime({ mutationRuntime, leanLogStore, getOpenLogIds: () => ['a', 'b', 'c'] }), recomputes };
}

test('three open logs with the same parameters share one recompute; asking again starts a new batch', async () => {
  const { runtime, recomputes } = fakes();
  const args = (logId) => ({ leanLog: { meta: { logId } }, windDeg: 200, pointModeWindwardKeys: [' Heel', 'heel'] });
  const outputs = await Promise.all(['a', 'b', 'c'].map((id) => runtime.computeWindBaseForLog(args(id))));
  assert.equal(recomputes.length, 1);
  assert.deepEqual(recomputes[0].pointModeWindwardKeys, ['heel']);
  assert.equal(recomputes[0].windDeg, 200);
  assert.equal(outputs[1].columns.twd_base.length, 3);
  await runtime.computeWindBaseForLog(args('a'));
  assert.equal(recomputes.length, 2);
  // Another wind between two logs' requests starts a new batch.
  await runtime.computeWindBaseForLog(args('b'));
  await runtime.computeWindBaseForLog({ ...args('c'), windDeg: 201 });
  assert.equal(recomputes.length, 3);
  assert.equal(await runtime.computeWindBaseForLog({}), null);
});

test('settlement failures are marked recoverable only when the session refused them', async () => {
  const legs = { minLegDistM: 40, minOffsetLengthBL: 2, markSearchWindowMs: 60000 };
  const refused = fakes(async () => { throw Object.assign(new Error('no wind'), { code: 'core_rejected' }); }).runtime;
  await assert.rejects(refused.settlePipeline({ windDeg: 10, legOptions: legs }),
    (e) => e.recoverable === true && e.coreWindSettlementFailure === true && e.message === 'no wind');
  const broken = fakes(async () => ({ contractName: 'TillerwiseAnalysisWindSettlementResult', contractVersion: 1, windCommitted: false })).runtime;
  await assert.rejects(broken.settlePipeline({ windDeg: 10, legOptions: legs }),
    (e) => e.recoverable === false && e.message === 'Resident wind pipeline did not publish a qualified settlement');
  let sent;
  const ok = fakes(async (request) => { sent = request; return { contractName: 'TillerwiseAnalysisWindSettlementResult', contractVersion: 1,
    windCommitted: true, publication: { changedLogIds: ['a'] }, delivery: { acceptedForUi: true } }; }).runtime;
  const settled = await ok.settlePipeline({ windDeg: 10, legOptions: legs, maneuverConfig: { key: 'm', generation: 2 },
    portstarboardPairs: [{ portKey: ' RH_P ', stbdKey: 'rh_s', wwKey: 'rh_ww', lwKey: 'rh_lw' }] });
  assert.equal(settled.ok, true);
  // The intent in the contract's own names.
  assert.equal(sent.intent.windDeg, 10);
  assert.deepEqual(sent.intent.residentWind.calculation, { pointModeWindwardKeys: ['heel', 'heel_deg'], pointModeLegwiseKeys: [],
    portstarboardPairs: [{ portKey: 'rh_p', stbdKey: 'rh_s', wwKey: 'rh_ww', lwKey: 'rh_lw' }], updistabsChangesMinPeak: 40,
    updistabsChangesMinTimeMs: 0, updistabsChangesFrequency: 1 });
  assert.equal(sent.intent.legCalculation.useSailGpSourceLegs, true);
  assert.equal(sent.intent.legCalculation.minLegDistM, 40);
  assert.equal(sent.intent.residentWind.maneuverDataset.datasetKey, 'm');
  assert.deepEqual(await ok.settlePipeline({ isCancelled: () => true }), { ok: false, cancelled: true });
});

test('the wind outputs are asked of a store that copies derived columns only when asked', async () => {
  const asked = [];
  const copied = new Float32Array([1, 2, 3]);
  const leanLogStore = {
    ensureColumns: async (logId, columns) => { asked.push([logId, columns]); return { accepted: true }; },
    get: (logId) => ({ length: 3, derived: asked.some(([id]) => id === logId) ? { twd_base: copied } : {}, meta: { logId } }),
  };
  const mutationRuntime = { beginGeneration: () => ({}), settleWind: async () => ({}),
    recomputeWind: async (request) => ({ logs: request.logIds.map((logId) => ({ logId, outputKeys: ['TWD_BASE'] })) }) };
  const runtime = createCoreWindRuntime({ mutationRuntime, leanLogStore, getOpenLogIds: () => ['a'] });
  const output = await runtime.computeWindBaseForLog({ logId: 'a', windDeg: 90 });
  assert.deepEqual(asked, [['a', [{ sourceKind: 'derived', key: 'twd_base' }]]]);
  assert.equal(output.columns.twd_base, copied);
});
