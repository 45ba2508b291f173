import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createWasmCoreSessionTransport } from '../../js/services/transport/wasm-core-session-transport.js';
import { createWasmCoreSessionWorkerDispatcher } from '../../js/services/transport/wasm-core-session-worker-dispatcher.js';
import { createWasmCoreSessionWorkerTransport } from '../../js/services/transport/wasm-core-session-worker-transport.js';
import { envelope } from '../../js/services/transport/wasm-core-session-worker-rpc.js';
import { fakeWasmModule, fakeWorkerPair, hostError } from './support/fake-core-session.mjs';

const tick = () => new Promise((r) => setTimeout(r, 0));

test('in-page transport: one host, operations in call order, release makes a fresh host, dispose ends it', async () => {
  const order = [];
  let release;
  const module = await fakeWasmModule({ sessionAnswers: {
    readMetricsJson: () => new Promise((r) => { release = r; }).then(() => { order.push('read'); return 'read'; }),
    sessionInfoJson: () => { order.push('info'); return 'info'; },
    release: () => { throw Object.assign(new Error('x'), hostError('release', 'session_not_loaded', 'Load first')); },
  } });
  const transport = createWasmCoreSessionTransport({ module });
  const first = transport.readMetricsJson('{}');
  const second = transport.sessionInfoJson();
  await tick();
  release();
  assert.deepEqual([await first, await second], ['read', 'info']);
  assert.deepEqual(order, ['read', 'info']);
  await assert.rejects(transport.release(), { code: 'session_not_loaded' });
  await transport.sessionInfoJson();
  assert.deepEqual(module.log.filter((e) => e === 'new' || e === 'free'), ['new', 'free', 'new']);
  await assert.rejects(transport.attachSw2V4({ bytes: new Uint8Array(0) }), { message: 'WASM Core SW2 v4 attach requires non-empty bytes' });
  assert.equal(await transport.hostApplication.load('{}'), 'loaded:{}');
  await transport.dispose();
  assert.deepEqual(module.log.slice(-3), ['app-free', 'release', 'free']);
  await assert.rejects(transport.readMetricsJson('{}'), { message: 'WASM Core session transport is disposed' });
  await assert.rejects(transport.manifestJson(), { message: 'WASM Core session transport is disposed' });
});

test('in-page transport refuses a module without the host class or a host without a method', async () => {
  await assert.rejects(createWasmCoreSessionTransport({ module: {} }).sessionInfoJson(),
    { message: 'WASM Core session module is missing CoreSessionWasmHost' });
  const module = await fakeWasmModule();
  const broken = { ...module, CoreSessionWasmHost: class { free() { module.log.push('freed'); } } };
  await assert.rejects(createWasmCoreSessionTransport({ module: broken }).sessionInfoJson(),
    /^Error: WASM Core session host is missing buildVideoWindowPayloadJson\(\)$/);
  assert.equal(module.log.at(-1), 'freed');
});

test('worker route: requests run in the worker, hostApplication reaches its object, timings carry memory', async () => {
  const pair = fakeWorkerPair();
  const module = await fakeWasmModule({ sessionAnswers: { readMetricsJson: (text) => `metrics:${text}` } });
  createWasmCoreSessionWorkerDispatcher({ scope: pair.scope, module });
  const transport = createWasmCoreSessionWorkerTransport({ worker: pair.worker, epoch: 77, moduleUrl: 'mod.js' });
  let timing = null;
  const progress = [];
  transport.onProgress((p) => progress.push(p.stage));
  assert.equal(await transport.callWithOperationTiming('readMetricsJson', ['{}'], (t) => { timing = t; }), 'metrics:{}');
  assert.equal(timing.operation, 'readMetricsJson');
  assert.deepEqual([timing.memory.wasmAllocatedBytes, timing.memory.peakWasmAllocatedBytes], [10, 20]);
  assert.deepEqual(progress, ['queued', 'running', 'copying-result']);
  assert.equal(await transport.hostApplication.dispatch('{"type":"x"}'), 'dispatched:{"type":"x"}');
  await assert.rejects(transport.callWithOperationTiming('notAnOperation', [], () => {}), { code: 'unsupported_operation' });
  assert.deepEqual(pair.pagePosts.map((p) => [p.id, p.epoch, p.generation]), [[1, 77, 1], [2, 77, 2], [3, 77, 3]]);
  await transport.dispose();
  assert.equal(pair.pagePosts.at(-1).operation, 'dispose');
  await assert.rejects(transport.readMetricsJson('{}'), { code: 'transport_inactive' });
});

test('worker transport fails closed on a foreign epoch, an unknown id or a malformed progress record', async () => {
  const cases = [
    ['foreign epoch', (id) => envelope('result', id, 5, 'sessionInfoJson', { result: 'x' })],
    ['unknown id', (id) => envelope('result', id + 10, 9, 'sessionInfoJson', { result: 'x' })],
    ['malformed progress', (id) => envelope('progress', id, 9, 'sessionInfoJson', { stage: 'running',
      detail: { contractName: 'TillerwiseCoreOperationProgress', contractVersion: 1, stage: 'Bad Stage' } })],
    ['incomplete counts', (id) => envelope('progress', id, 9, 'sessionInfoJson', { stage: 'running',
      detail: { contractName: 'TillerwiseCoreOperationProgress', contractVersion: 1, stage: 'reading-log', completed: 1 } })],
    ['not an envelope', () => ({ hello: 1 })],
  ];
  for (const [name, reply] of cases) {
    const pair = fakeWorkerPair();
    const transport = createWasmCoreSessionWorkerTransport({ worker: pair.worker, epoch: 9 });
    const waiting = [transport.sessionInfoJson(), transport.readMetricsJson('{}')];
    pair.replyToPage(reply(1));
    for (const call of waiting) await assert.rejects(call, { code: 'worker_terminated' }, name);
    assert.equal(pair.worker.terminated, true, name);
    assert.equal(transport.state(), 'failed');
    await assert.rejects(transport.sessionInfoJson(), { code: 'transport_inactive' });
  }
});

test('worker dispatcher: one epoch, strictly increasing ids, malformed envelopes refused, progress throttled', async () => {
  const pair = fakeWorkerPair();
  let clock = 0;
  const hook = () => pair.scope.__TW_CORE_OPERATION_PROGRESS__;
  const progress = (stage, extra = {}) => hook()(JSON.stringify({ contractName: 'TillerwiseCoreOperationProgress', contractVersion: 1, stage, ...extra }));
  const module = await fakeWasmModule({ sessionAnswers: { sessionInfoJson: () => {
    progress('reading-log', { logId: 'a' });
    clock += 50;
    progress('reading-log', { logId: 'a' }); // dropped: same stage and log within 100 ms
    progress('reading-log', { logId: 'a', completed: 3, total: 3 }); // complete: kept
    hook()('not json');
    progress('Bad');
    clock += 200;
    progress('reading-log', { logId: 'a' });
    return 'info';
  } } });
  createWasmCoreSessionWorkerDispatcher({ scope: pair.scope, module, now: () => clock });
  const request = (id, epoch, operation = 'sessionInfoJson', extra = {}) => envelope('request', id, epoch, operation, { args: [], moduleUrl: 'm', ...extra });
  pair.sendToScope(request(1, 40));
  pair.sendToScope(request(1, 40));
  pair.sendToScope(request(3, 41));
  pair.sendToScope({ ...request(4, 40), args: 'no' });
  await tick(); await tick(); await tick();
  const errors = pair.scopePosts.filter((m) => m.kind === 'error').map((m) => m.error.code);
  assert.deepEqual(errors, ['duplicate_request_id', 'stale_epoch', 'malformed_envelope']);
  const result = pair.scopePosts.find((m) => m.kind === 'result');
  assert.equal(result.result, 'info');
  const details = pair.scopePosts.filter((m) => m.kind === 'progress' && m.detail).map((m) => [m.detail.completed ?? null, m.elapsedMs]);
  assert.deepEqual(details, [[null, 0], [3, 50], [null, 250]]);
});

test('the worker checks the host manifest once before any operation', async () => {
  const pair = fakeWorkerPair();
  const module = await fakeWasmModule({ staticAnswers: { core_session_host_manifest_json: () => '{"contractName":"Other","contractVersion":1}' } });
  createWasmCoreSessionWorkerDispatcher({ scope: pair.scope, module });
  const transport = createWasmCoreSessionWorkerTransport({ worker: pair.worker, epoch: 3 });
  await assert.rejects(transport.sessionInfoJson(), { message: 'WASM Core worker returned an incompatible host manifest' });
  assert.ok(!module.log.includes('sessionInfoJson'));
});

test('in-page transport: an idle call runs at once; callAndRead reads the answer where it lies, the methods answer copies', async () => {
  const answer = new Uint8Array([1, 2, 3]);
  const module = await fakeWasmModule({ sessionAnswers: { readSessionProjectionPacked: () => answer } });
  const transport = createWasmCoreSessionTransport({ module });
  await transport.sessionInfoJson(); // loads the module and makes the host
  const before = module.log.length;
  const pending = transport.sessionInfoJson();
  assert.equal(module.log.length, before + 1, 'the idle transport ran the operation in the caller\'s turn');
  await pending;
  const copy = await transport.readSessionProjectionPacked();
  assert.notEqual(copy, answer);
  assert.deepEqual([...copy], [1, 2, 3]);
  let seen = null;
  assert.equal(await transport.callAndRead('readSessionProjectionPacked', [], (bytes) => { seen = bytes; return bytes.length; }), 3);
  assert.equal(seen, answer);
  assert.equal(await transport.callAndRead('manifestJson', [], (text) => JSON.parse(text).contractName), 'TillerwiseCoreHostSessionBinding');
  await assert.rejects(transport.callAndRead('noSuchMethod', [], () => 0), { message: 'WASM Core session transport has no noSuchMethod()' });
  // An operation queued before a dispose still runs; one called after it began is refused.
  let finish;
  const slow = await fakeWasmModule({ sessionAnswers: { readMetricsJson: () => new Promise((r) => { finish = r; }) } });
  const busy = createWasmCoreSessionTransport({ module: slow });
  await busy.sessionInfoJson();
  const running = busy.readMetricsJson('{}');
  const queued = busy.sessionInfoJson();
  const disposed = busy.dispose();
  await assert.rejects(busy.sessionInfoJson(), { message: 'WASM Core session transport is disposed' });
  finish('done');
  assert.deepEqual([await running, await queued], ['done', 'sessionInfoJson']);
  await disposed;
});

test('in-page transport: the host frees its answer once the page has copied or read it, and after a refusal', async () => {
  const module = await fakeWasmModule({ sessionAnswers: {
    readSessionProjectionPacked: () => new Uint8Array([4, 5]),
    readMetricsJson: () => { throw Object.assign(new Error('x'), hostError('readMetricsJson', 'invalid_json', 'Bad')); },
  } });
  const transport = createWasmCoreSessionTransport({ module });
  const { released } = module;
  assert.deepEqual([...await transport.readSessionProjectionPacked()], [4, 5]);
  assert.deepEqual(released, ['readSessionProjectionPacked']);
  // A reader sees the answer before it is freed, a slow reader until its promise settles.
  const read = await transport.callAndRead('readSessionProjectionPacked', [], (bytes) => [released.length, bytes.length]);
  assert.deepEqual(read, [1, 2]);
  let finish;
  const slow = transport.callAndRead('readSessionProjectionPacked', [], () => new Promise((r) => { finish = r; }));
  await tick();
  assert.equal(released.length, 2);
  finish('read');
  assert.equal(await slow, 'read');
  assert.equal(released.length, 3);
  await assert.rejects(transport.readMetricsJson('{}'), { code: 'invalid_json' });
  await assert.rejects(transport.callAndRead('readSessionProjectionPacked', [], () => { throw new Error('bad read'); }),
    { message: 'bad read' });
  assert.deepEqual(released.slice(3), ['readMetricsJson', 'readSessionProjectionPacked']);
});

test('in-page transport keeps bytes that are already the page\'s own and copies a view of the module\'s memory', async () => {
  const memory = new Uint8Array([5, 6, 7, 8]);
  const own = new Uint8Array([1, 2, 3]);
  const answers = [own, memory.subarray(1, 3)];
  const module = await fakeWasmModule({ sessionAnswers: { prepareTrackWindowPayloadPacked: () => answers.shift() } });
  const transport = createWasmCoreSessionTransport({ module: { ...module, isModuleMemory: (bytes) => bytes.buffer === memory.buffer } });
  const kept = await transport.prepareTrackWindowPayloadPacked('{}');
  assert.equal(kept, own, 'a gathered answer is not copied again');
  const copied = await transport.prepareTrackWindowPayloadPacked('{}');
  assert.notEqual(copied.buffer, memory.buffer);
  assert.deepEqual([...copied], [6, 7]);
});
