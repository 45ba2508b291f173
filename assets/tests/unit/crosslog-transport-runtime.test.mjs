import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createPackedNativeTransportRuntime } from '../../js/shared/packed-native-transport-runtime.js';
import {
  cleanCrossLogKey,
  createCrossLogTransportRouter,
  createCrossLogTransportRuntime,
  createDesktopCrossLogRuntime,
  createWasmCrossLogRuntime,
} from '../../js/services/transport/crosslog-transport-runtime.js';
import { createCrossLogDemandRuntime, crossLogSelectionCacheKey, readCrossLogDemand } from '../../js/services/session/crosslog-demand-runtime.js';

const packedTransport = createPackedNativeTransportRuntime();
const runtime = createCrossLogTransportRuntime({ packedTransport });

function entry(length, overrides = {}) {
  return {
    length,
    ts: Float64Array.from({ length }, (_, i) => 1000 * i),
    x: Array.from({ length }, () => 0),
    updistabs: Float32Array.from({ length }, (_, i) => 5 * i),
    leg: { idx: [0, 2.6], val: [1, Infinity] },
    legKind: { idx: [0], val: [1] },
    isRaceLog: true,
    raceStartTime: Number.NaN,
    ...overrides,
  };
}

// A kernel answer of one output per log, every series filled with its log's index.
function answer(logIds, profile = { profileSchemaVersion: 3, kernelRevision: 'crosslog_interpolated_progress_v3' }) {
  const outputs = [];
  const values = [];
  logIds.forEach((logId, n) => {
    const out = { logId, rowCount: 2 };
    for (const key of ['toturn', 'currentlegsailed', 'vmc', 'dtl', 'ttl', 'leader', 'rank']) {
      out[key] = { type: 'float32', bytes: { offset: values.length * 4, byteLength: 8 }, length: 2 };
      values.push(n, n);
    }
    outputs.push(out);
  });
  return { profile, outputs, packedBytes: new Uint8Array(Float32Array.from(values).buffer) };
}

test('packing: keys, types, series parts and the logs left out', () => {
  const prepared = runtime.prepareCrossLogRequest({
    openLogIds: ['Boat A', 'short', 'none'],
    entries: { 'Boat A': entry(3), short: entry(3, { updistabs: [1] }) },
    maxGapMs: Number.NaN,
  });
  const { request } = prepared;
  assert.equal(request.entries.length, 1);
  const [e] = request.entries;
  assert.deepEqual([e.ts.type, e.x.type, e.y.type, e.updistabs.type], ['float64', 'float64', 'float32', 'float32']);
  assert.deepEqual([e.ts.key, e.y.key, e.legSeries.idx.key, e.legKindSeries.val.key],
    ['boat_a_ts', 'boat_a_y', 'boat_a_leg_idx', 'boat_a_leg_kind_val']);
  assert.deepEqual([e.legSeries.idx.type, e.legSeries.val.type], ['int32', 'float32']);
  const idx = packedTransport.typedFromRange(request.packedBytes, e.legSeries.idx.bytes, Int32Array);
  assert.deepEqual(Array.from(idx), [0, 3]);
  const val = packedTransport.typedFromRange(request.packedBytes, e.legSeries.val.bytes, Float32Array);
  assert.ok(Number.isNaN(val[1]));
  const y = packedTransport.typedFromRange(request.packedBytes, e.y.bytes, Float32Array);
  assert.equal(y.length, 3);
  assert.ok(Array.from(y).every(Number.isNaN));
  assert.equal(e.raceStartTime, null);
  assert.equal(e.isRaceLog, true);
  assert.deepEqual(request.crossLogOpenLogIds, request.openLogIds);
  assert.equal('maxGapMs' in request, false);
  assert.equal(request.detailedProfiling, false);
  assert.equal(cleanCrossLogKey('  A--b.C '), 'a_b_c');

  const partial = runtime.prepareCrossLogRequest({
    openLogIds: ['a'], entries: { a: entry(2, { leg: { idx: [0, 1], val: [1] }, isRaceLog: 1 }) }, maxGapMs: 500,
  }).request;
  assert.equal(partial.entries[0].legSeries, undefined);
  assert.equal(partial.entries[0].isRaceLog, false);
  assert.equal(partial.maxGapMs, 500);
  assert.equal(runtime.prepareCrossLogRequest({ openLogIds: ['a'], entries: { a: entry(0) } }), null);
});

test('rehydration: seven float32 series per log; a bad range gives an empty series', () => {
  const response = answer(['a', 'b']);
  response.outputs[1].vmc.bytes.offset = 10_000;
  response.outputs.push({ logId: '' });
  const { series, profile } = runtime.rehydrateCrossLogResponse(response, { packMs: 2 }, { invokeMs: 3, backend: 'wasm' });
  assert.deepEqual([...series.keys()], ['a', 'b']);
  assert.deepEqual(Array.from(series.get('b').rank), [1, 1]);
  assert.equal(series.get('b').vmc.length, 0);
  assert.equal(profile.totalWithIpcMs, 5);
  assert.equal(profile.native, true);
  assert.equal(profile.backend, 'wasm');
});

test('router: in-page WebAssembly first, then the desktop command; failures fall through', async () => {
  const calls = [];
  const make = (name, { supported = true, result = null, error = null } = {}) => ({
    isSupported: () => supported,
    compute: async () => {
      calls.push(name);
      if (error) throw new Error(error);
      return result;
    },
  });
  const ok = { series: new Map([['a', {}]]), profile: { kernelRevision: 'k' } };
  const logs = [];
  let router = createCrossLogTransportRouter({ wasm: make('wasm', { error: 'boom' }), desktop: make('desktop', { result: ok }),
    logDebug: (m) => logs.push(m) });
  const out = await router.compute({});
  assert.deepEqual(calls, ['wasm', 'desktop']);
  assert.equal(out.profile.router, true);
  assert.deepEqual(out.profile.attempts.map((a) => [a.transport, a.ok]), [['wasm', false], ['desktop', true]]);
  assert.equal(logs.length, 1);

  calls.length = 0;
  router = createCrossLogTransportRouter({ wasm: make('wasm', { supported: false }), desktop: make('desktop', { result: {} }) });
  assert.equal(await router.compute({}), null);
  assert.deepEqual(calls, ['desktop']);

  calls.length = 0;
  router = createCrossLogTransportRouter({ workerSession: make('worker', { result: ok }), wasm: make('wasm', { result: ok }) });
  await router.compute({});
  assert.deepEqual(calls, ['worker']);
});

test('desktop: a bridge without typed arrays succeeds with numbers and is never sent typed arrays again', async () => {
  const sent = [];
  const native = {
    computeCrossLogDerivedPacked: async (request) => {
      sent.push(request.packedBytes instanceof Uint8Array ? 'typed' : 'plain');
      if (request.packedBytes instanceof Uint8Array) throw new Error('unsupported argument');
      return JSON.stringify({ ...answer(['a']), packedBytes: Array.from(answer(['a']).packedBytes) });
    },
  };
  const desktop = createDesktopCrossLogRuntime({ transportRuntime: runtime, nativeCalculations: native });
  const args = { openLogIds: ['a'], entries: { a: entry(2) } };
  assert.ok((await desktop.compute(args)).series.has('a'));
  assert.ok((await desktop.compute(args)).series.has('a'));
  assert.deepEqual(sent, ['typed', 'plain', 'plain']);
  assert.equal(desktop.usesPlainArrays(), true);

  const warnings = [];
  const stale = createDesktopCrossLogRuntime({
    transportRuntime: runtime,
    nativeCalculations: { computeCrossLogDerivedPacked: async () => answer(['a'], { profileSchemaVersion: 2, kernelRevision: 'x' }) },
    logDebug: (m) => warnings.push(m),
  });
  assert.equal(await stale.compute(args), null);
  assert.equal(warnings.length, 1);
});

test('WebAssembly direct: request JSON without bytes; a stale kernel switches the transport off', async () => {
  let seen = null;
  const module = {
    compute_crosslog_derived_packed_direct(json, bytes) {
      seen = { json: JSON.parse(json), bytes };
      const a = answer(['a']);
      return { responseJson: JSON.stringify({ profile: a.profile, outputs: a.outputs }), packedBytes: a.packedBytes };
    },
  };
  const wasm = createWasmCrossLogRuntime({ transportRuntime: runtime, module });
  const out = await wasm.compute({ openLogIds: ['a'], entries: { a: entry(2) } });
  assert.equal('packedBytes' in seen.json, false);
  assert.ok(seen.bytes instanceof Uint8Array && seen.bytes.length > 0);
  assert.equal(out.profile.backend, 'wasm');

  const staleModule = { compute_crosslog_derived_packed_direct: () => ({ responseJson: '{"profile":{"profileSchemaVersion":3,"kernelRevision":"old"},"outputs":[]}', packedBytes: new Uint8Array(0) }) };
  const stale = createWasmCrossLogRuntime({ transportRuntime: runtime, module: staleModule });
  assert.equal(await stale.compute({ openLogIds: ['a'], entries: { a: entry(2) } }), null);
  assert.equal(stale.isSupported(), false);
});

test('WebAssembly through the worker session: the session context travels and a change drops the result', async () => {
  let context = { expectedRevisions: { modelRevision: 1 }, expectedLogIdentities: { a: 'i' }, expectedLogRevisions: {} };
  let sentText = null;
  const sessionTransport = {
    crosslogPacked: async (text) => {
      sentText = JSON.parse(text);
      const a = answer(['a']);
      return { responseJson: JSON.stringify({ contractName: 'TillerwiseCrossLogDetachedResult', profile: a.profile, outputs: a.outputs }),
        packedBytes: a.packedBytes };
    },
  };
  const worker = createWasmCrossLogRuntime({ transportRuntime: runtime, sessionTransport, readSessionContext: () => context });
  const args = { openLogIds: ['a'], entries: { a: entry(2) }, forceFreshTimeline: true };
  assert.ok((await worker.compute(args)).series.has('a'));
  assert.deepEqual(sentText.sessionContext, context);
  assert.equal(sentText.forceFreshTimeline, true);

  const changing = createWasmCrossLogRuntime({
    transportRuntime: runtime,
    sessionTransport: { crosslogPacked: async (text) => { context = { ...context, expectedRevisions: { modelRevision: 2 } }; return sessionTransport.crosslogPacked(text); } },
    readSessionContext: () => context,
  });
  assert.equal(await changing.compute(args), null);
  assert.equal(await worker.compute({ ...args, isCancelled: () => true }), null);

  const failing = createWasmCrossLogRuntime({
    transportRuntime: runtime,
    sessionTransport: { crosslogPacked: async () => { throw new Error('Crosslog session envelope header invalid'); } },
    readSessionContext: () => context,
  });
  assert.equal(await failing.compute(args), null);
  assert.equal(failing.isSupported(), false);
});

test('demand: the read contract, the cache key and one deferred run at a time', async () => {
  const reads = [];
  const reader = { read: async (op, fields) => { reads.push([op, fields]); return { contractName: 'Other', contractVersion: 1 }; } };
  await assert.rejects(readCrossLogDemand(reader, { logs: [{ logId: 'a', isSailGpCsv: 'yes' }] }),
    /Incompatible Core cross-log demand result/);
  assert.deepEqual(reads[0], ['cross-log-demand', { logs: [{ logId: 'a', raceType: '', isSailGpCsv: false }], state: {}, metricKeys: [] }]);

  const single = { eligibility: { eligible: false, openLogIds: ['a'], hasAnyRaceOpenLog: true, hasAnyNonRaceOpenLog: false } };
  assert.equal(crossLogSelectionCacheKey(single), 'single_open_log|open:a');
  assert.equal(crossLogSelectionCacheKey({ eligibility: { ...single.eligibility, hasAnyNonRaceOpenLog: true } }),
    'non_race_open_log_present|open:a');
  assert.equal(crossLogSelectionCacheKey({ eligibility: { eligible: true, openLogIds: ['a', 'b'] } },
    { pointsRevision: -3, windDeg: -90, demandRevision: 4 }), 'v:0|w:270.00|open:a,b|drv:4|lean:1');

  const tasks = [];
  const keys = [];
  const draws = [];
  const demand = createCrossLogDemandRuntime({
    readDemand: () => ({ shouldRunNow: true, eligibility: { eligible: true, openLogIds: ['a', 'b'] } }),
    schedule: (fn) => tasks.push(fn),
    setSelectionCacheKey: (k) => keys.push(k),
    requestDraw: (r) => draws.push(r),
    windDeg: () => 10,
  });
  assert.equal(await demand.queueDeferred(), false);  // nothing dirty
  demand.markDirty();
  const first = demand.queueDeferred();
  await new Promise((r) => setImmediate(r));
  assert.equal(await demand.queueDeferred(), false);  // already queued
  assert.equal(tasks.length, 1);
  await tasks[0]();
  assert.equal(await first, true);
  assert.deepEqual(keys, ['v:0|w:10.00|open:a,b|drv:1|lean:1']);
  assert.deepEqual(draws, ['wind:deferred_crosslog:draw']);
  assert.equal(demand.isDirty(), false);
});
