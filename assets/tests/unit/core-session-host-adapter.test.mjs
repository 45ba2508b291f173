import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  CoreSessionHostError,
  coreSessionExecutionContext,
  createCoreSessionHostAdapter,
  normalizeCoreSessionHostError,
  windowPreparationLabel,
} from '../../js/services/session/core-session-host-adapter.js';
import { encodePortableBinaryValue } from '../../js/shared/portable-binary-value.js';
import { MANIFEST, fakeTransport, hostError, projectionSourceEnvelope } from './support/fake-core-session.mjs';

test('error records become CoreSessionHostError with the host message and six JSON members', () => {
  const error = new CoreSessionHostError(hostError('readMetrics', 'core_rejected', 'x', [{ code: 'a', message: 'b' }]));
  assert.equal(error.message, 'Core session host operation=readMetrics code=core_rejected detail=x diagnostic=a: b');
  assert.equal(error.name, 'CoreSessionHostError');
  assert.deepEqual(Object.keys(error.toJSON()), ['contractName', 'contractVersion', 'operation', 'code', 'detail', 'diagnostics']);
  assert.ok(Object.isFrozen(error.diagnostics));
  const cases = [
    [{}, 'Core session host operation=unknown_operation code=unknown_error detail=Resident session host rejected the operation'],
    [{ operation: 'x', code: 'c', detail: '' }, 'Core session host operation=x code=c detail=-'],
    [{ operation: 'x', code: 'c', detail: 'd', diagnostics: [{ code: 'only' }] }, 'Core session host operation=x code=c detail=d diagnostic=only'],
    [{ operation: 'x', code: 'c', detail: 'd', diagnostics: [{ message: '', detail: 'why' }] }, 'Core session host operation=x code=c detail=d diagnostic=why'],
  ];
  for (const [record, message] of cases) assert.equal(new CoreSessionHostError(record).message, message);
  assert.equal(new CoreSessionHostError({ contractVersion: 0 }).contractVersion, 1);

  const thrown = normalizeCoreSessionHostError(new Error(JSON.stringify(hostError('release', 'session_not_loaded', 'no'))));
  assert.ok(thrown instanceof CoreSessionHostError);
  assert.equal(thrown.code, 'session_not_loaded');
  const plain = new Error('{not json');
  assert.equal(normalizeCoreSessionHostError(plain), plain);
});

test('the adapter requires a transport with every registry method', () => {
  assert.throws(() => createCoreSessionHostAdapter({}), { message: 'Core session host adapter requires a transport' });
  const { transport } = fakeTransport();
  const partial = { ...transport };
  delete partial.readMetricsJson;
  assert.throws(() => createCoreSessionHostAdapter({ transport: partial }), { message: 'Core session host transport requires readMetricsJson()' });
  assert.ok(Object.isFrozen(createCoreSessionHostAdapter({ transport })));
});

test('answer checks: lifecycle, handles, manifest fingerprint and contract versions from the registry', async () => {
  const lifecycle = (members) => JSON.stringify({ contractName: 'TillerwiseCoreSessionLifecycleResult', contractVersion: 1, ...members });
  const info = { contractName: 'TillerwiseCoreSessionInfo', contractVersion: 1 };
  let handle = null;
  let manifest = MANIFEST;
  let video = '';
  const { transport, calls } = fakeTransport({
    loadSnapshotJson: (text) => (text.includes('bad') ? lifecycle({ action: 'loaded', loaded: false, sessionInfo: info })
      : lifecycle({ action: 'loaded', loaded: true, sessionInfo: info })),
    release: () => lifecycle({ action: 'released', loaded: true, sessionInfo: null }),
    logHandleForId: () => handle,
    manifestJson: () => JSON.stringify(manifest),
    buildVideoWindowPayloadJson: () => video,
    readMetricsJson: () => '[1]',
    readSessionProjectionPacked: () => encodePortableBinaryValue({ contractName: 'TillerwiseCoreSessionReadProjection', contractVersion: 1, logs: [] }),
  });
  const adapter = createCoreSessionHostAdapter({ transport });
  assert.equal((await adapter.loadSnapshot({ contractName: 'S' })).loaded, true);
  assert.equal(calls[0].args[0], '{"contractName":"S"}');
  await assert.rejects(adapter.loadSnapshot('bad'), { message: 'Core session load returned an invalid lifecycle result' });
  await assert.rejects(adapter.release(), { message: 'Core session release returned an invalid lifecycle result' });

  for (const [answer, expected] of [[null, null], [undefined, null], [7, 7], ['12', 12]]) {
    handle = answer;
    assert.equal(await adapter.logHandleForId('  a '), expected);
  }
  assert.equal(calls.find((c) => c.method === 'logHandleForId').args[0], 'a');
  for (const bad of [0, -3, 1.5, 2 ** 60]) {
    handle = bad;
    await assert.rejects(adapter.logHandleForId('a'), { message: 'Core session host returned an invalid log handle' });
  }

  assert.equal((await adapter.manifest()).contractName, 'TillerwiseCoreHostSessionBinding');
  manifest = { ...MANIFEST, operationRegistryFingerprint: 'sha256:other' };
  await assert.rejects(adapter.manifest(), { message: 'Core session host operation registry does not match this client' });

  // The video payload's contract version is 2, as the registry says.
  video = JSON.stringify({ contractName: 'TillerwiseVideoWindowPayload', contractVersion: 2 });
  assert.equal((await adapter.buildVideoWindowPayload({})).contractVersion, 2);
  video = JSON.stringify({ contractName: 'TillerwiseVideoWindowPayload', contractVersion: 1 });
  await assert.rejects(adapter.buildVideoWindowPayload({}), /returned unsupported contract version 1$/);
  video = '{"contractName":"TillerwiseOther","contractVersion":2}';
  await assert.rejects(adapter.buildVideoWindowPayload({}), /returned TillerwiseOther$/);
  video = 'nope';
  await assert.rejects(adapter.buildVideoWindowPayload({}), /returned invalid JSON: /);
  await assert.rejects(adapter.readMetrics({}), { message: 'Core metric batch read must return a JSON object' });
  const cyclic = {};
  cyclic.self = cyclic;
  await assert.rejects(adapter.readMetrics(cyclic), /^Error: Core metric batch read must be JSON-serializable: /);

  assert.equal((await adapter.readSessionProjection()).contractName, 'TillerwiseCoreSessionReadProjection');
  await assert.rejects(adapter.attachSw2V4({}), { message: 'Core session host transport does not support direct SW2 v4 attach' });
});

test('transport failures carrying an error record reject as CoreSessionHostError', async () => {
  const { transport } = fakeTransport({
    sessionInfoJson: () => { throw Object.assign(new Error('x'), hostError('sessionInfo', 'session_not_loaded', 'Load first')); },
    readMetricsJson: () => { throw new Error(JSON.stringify(hostError('readMetrics', 'core_rejected', 'no'))); },
  });
  const adapter = createCoreSessionHostAdapter({ transport });
  await assert.rejects(adapter.sessionInfo(), (e) => e instanceof CoreSessionHostError && e.code === 'session_not_loaded');
  await assert.rejects(adapter.readMetrics({}), (e) => e instanceof CoreSessionHostError && e.operation === 'readMetrics');
});

test('timed operations publish timings; window payloads go through the scheduler; contexts', async () => {
  const timings = [];
  const scheduled = [];
  let clock = 0;
  const { transport } = fakeTransport({
    recomputeWindJson: () => JSON.stringify({ contractName: 'TillerwiseWindRecomputeResult', contractVersion: 1 }),
    preparePolarWindowPayloadPacked: () => new Uint8Array([1, 2]),
  }, 'wasm-worker');
  const adapter = createCoreSessionHostAdapter({
    transport,
    now: () => (clock += 2),
    publishTiming: (t) => { timings.push(t); throw new Error('ignored'); },
    scheduler: (task, info) => { scheduled.push(info); return task(); },
  });
  await adapter.recomputeWind({ reason: 'r' });
  assert.equal(timings.length, 1);
  assert.equal(timings[0].executionContext, 'worker');
  assert.ok(timings[0].totalMs >= 0 && timings[0].requestBytes === 14);
  assert.deepEqual([...await adapter.preparePolarWindowPayloadPacked({})], [1, 2]);
  assert.deepEqual(scheduled, [{ label: 'Polar', method: 'preparePolarWindowPayloadPacked' }]);
  assert.equal(windowPreparationLabel('TillerwiseManeuverTrackWindowPayload'), 'Maneuver Track');
  assert.deepEqual(['desktop-ipc', 'wasm-worker', 'wasm'].map((k) => coreSessionExecutionContext(k)), ['native', 'worker', 'page']);
  assert.equal(coreSessionExecutionContext('wasm', 'native'), 'native');
});

test('projection sources read in place: a consumer reads the transport\'s bytes at once, without one the page gets a copy', async () => {
  const values = new Float64Array([1.5, 2.5]);
  const envelope = projectionSourceEnvelope([{ queryId: 'q', logHandle: 1, sourceKind: 'core', key: 'ts', levelId: null,
    storageMode: 'dense', metadata: null, values: { scalarType: 'f64', offset: 0, byteLength: 16, length: 2 } }],
  new Uint8Array(values.buffer));
  const reads = [];
  const { transport } = fakeTransport({ readProjectionSourcesPacked: () => envelope });
  transport.callAndRead = async (method, args, read) => { reads.push(method); return read(await transport[method](...args)); };
  const adapter = createCoreSessionHostAdapter({ transport });
  const consumed = await adapter.readProjectionSources({ queries: [] }, {
    consume: (decoded) => ({ shared: decoded.results[0].values.values.buffer === envelope.buffer, first: decoded.results[0].values.values[0] }),
  });
  assert.deepEqual(consumed, { shared: true, first: 1.5 });
  const copied = await adapter.readProjectionSources({ queries: [] });
  assert.notEqual(copied.results[0].values.values.buffer, envelope.buffer);
  assert.deepEqual([...copied.results[0].values.values], [1.5, 2.5]);
  assert.deepEqual(reads, ['readProjectionSourcesPacked', 'readProjectionSourcesPacked']);
  // Byte answers handed on unchecked never leave through the in-place read.
  transport.preparePolarWindowPayloadPacked = async () => new Uint8Array([9]);
  assert.deepEqual([...await adapter.preparePolarWindowPayloadPacked({})], [9]);
  assert.equal(reads.length, 2);
});
