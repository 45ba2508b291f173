// The track scene worker's reply check and message handling, and the page runtime's source key,
// without a browser: the worker runs over a fake store.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readTrackSceneSourceEnvelope } from '../../js/shared/core-payload-envelope.js';
import { createTrackWindowSceneWorkerRuntime, trackSceneSourceKey } from '../../js/windows/track-new/scene-worker-runtime.js';
import { sceneSourceEnvelope, startTrackPreparedWorker } from '../../js/windows/track-new/track-prepared-worker.js';
import { assertTrackWorkerReply } from '../../js/windows/track-new/worker-reply-contract.js';

const reply = (over = {}) => ({
  contractName: 'TillerwiseTrackWorkerReply', contractVersion: 1, id: 3, epoch: 1, generation: 2,
  requestType: 'prepare_window_payload', type: 'window_payload', ok: true, ...over,
});
const expected = { id: 3, epoch: 1, generation: 2, type: 'prepare_window_payload' };

test('worker replies are checked against the request', () => {
  assert.equal(assertTrackWorkerReply(reply(), expected).ok, true);
  const cases = [
    [{ epoch: 0 }, 'Invalid Track worker reply qualification'],
    [{ id: 0 }, 'Invalid Track worker reply qualification'],
    [{ ok: 'yes' }, 'Invalid Track worker reply qualification'],
    [{ ok: false }, 'Invalid Track worker failure'],
    [{ type: 'warmed' }, 'Invalid Track worker reply type'],
  ];
  for (const [over, message] of cases) assert.throws(() => assertTrackWorkerReply(reply(over), expected), { message });
  assert.equal(assertTrackWorkerReply(reply({ ok: false, error: 'boom' }), expected).error, 'boom');
  const install = { ...expected, type: 'replace_scene_source', sourceIdentity: 's', geometryIdentity: 'g' };
  const receipt = reply({ requestType: 'replace_scene_source', type: 'scene_source_replaced', sourceIdentity: 's', geometryIdentity: 'x' });
  assert.throws(() => assertTrackWorkerReply(receipt, install), { message: 'Invalid Track geometry installation receipt' });
});

test('the source key leaves out what does not change the scene source', () => {
  const request = { revisions: { sessionRevision: 1, selectionRevision: 2 }, windAngleDeg: 10, generation: 4, viewport: { widthPx: 5 } };
  const key = trackSceneSourceKey(request, { s: 1 });
  assert.equal(key, trackSceneSourceKey({ ...request, generation: 9, viewport: { widthPx: 7 }, pointBudget: 3 }, { s: 1 }));
  assert.notEqual(key, trackSceneSourceKey({ ...request, windAngleDeg: 11 }, { s: 1 }));
  assert.equal(trackSceneSourceKey({ revisions: { sessionRevision: 1 } }, null), '');
});

test('the worker answers one message at a time over its store', async () => {
  const calls = [];
  const posted = [];
  let listener = null;
  const scope = { postMessage: (m) => posted.push(m), addEventListener: (_, fn) => { listener = fn; }, close() {} };
  startTrackPreparedWorker({
    scope,
    loadStore: async () => ({
      install: (bytes) => { calls.push(['install', readTrackSceneSourceEnvelope(bytes).metadata.identity]); return '{}'; },
      cancelBefore: (g) => calls.push(['cancel', g]),
      preparePacked: (text) => (JSON.parse(text).generation < 2 ? { superseded: {} } : { packed: new Uint8Array([1, 2]) }),
      free: () => calls.push(['free']),
    }),
  });
  const source = { contractName: 'TillerwiseTrackSceneSource', contractVersion: 4, identity: 'src', geometryIdentity: 'geo',
    geometryReused: false, packedByteLength: 3 };
  const send = (data) => listener({ data });
  send({ type: 'replace_scene_source', id: 1, epoch: 0, generation: 1, sourceJson: JSON.stringify(source), packedBytes: new Uint8Array([7, 8, 9]) });
  send({ type: 'cancel_scene_before', id: 2, epoch: 0, generation: 2.6 });
  send({ type: 'prepare_window_payload', id: 3, epoch: 0, generation: 2, requestJson: '{"generation":2}' });
  send({ type: 'prepare_window_payload', id: 4, epoch: 0, generation: 1, requestJson: '{"generation":1}' });
  send({ type: 'bogus', id: 5, epoch: 0, generation: 1 });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(calls, [['install', 'src'], ['cancel', 3]]);
  assert.deepEqual(posted.map((m) => [m.id, m.ok, m.type ?? m.error]), [
    [1, true, 'scene_source_replaced'], [2, true, 'scene_cancelled'], [3, true, 'window_payload'],
    [4, false, '__track_core_payload_superseded__'], [5, false, 'Unsupported Track prepared worker message: bogus'],
  ]);
  assert.equal(posted[0].geometryIdentity, 'geo');
  assert.deepEqual([...posted[2].packedPayload], [1, 2]);
  assert.ok(posted[2].workerTiming.handlerMs >= 0);
  // The envelope puts the payload on an 8-byte boundary.
  const envelope = sceneSourceEnvelope(JSON.stringify(source), new Uint8Array([7, 8, 9]));
  assert.equal(readTrackSceneSourceEnvelope(envelope).payloadByteOffset % 8, 0);
});

test('the page sends the scene source to the worker as the host answered it, its buffer moved with it', async () => {
  const source = { contractName: 'TillerwiseTrackSceneSource', contractVersion: 4, identity: 'src', geometryIdentity: 'geo',
    geometryReused: false, packedByteLength: 3 };
  const answer = sceneSourceEnvelope(JSON.stringify(source), new Uint8Array([7, 8, 9]));
  const installed = [];
  const sent = [];
  const toPage = [];
  const toWorker = [];
  const logged = [];
  const scope = { postMessage: (m) => toPage.forEach((fn) => fn({ data: m })), addEventListener: (_, fn) => toWorker.push(fn), close() {} };
  startTrackPreparedWorker({ scope, loadStore: async () => ({
    install: (bytes) => { installed.push([...readTrackSceneSourceEnvelope(bytes).payload]); return '{}'; },
    cancelBefore: () => {},
    preparePacked: () => ({ packed: new Uint8Array([5]) }),
  }) });
  const worker = {
    addEventListener: (type, fn) => { if (type === 'message') toPage.push(fn); },
    postMessage: (m, transfer = []) => {
      sent.push({ type: m.type, packedBytes: m.packedBytes, transfer });
      toWorker.forEach((fn) => fn({ data: m }));
    },
    terminate() {},
  };
  const runtime = createTrackWindowSceneWorkerRuntime({
    residentHost: { prepareTrackWindowSceneSourcePacked: async () => answer },
    workerFactory: () => worker,
    debugLog: (text, fields) => logged.push([text, fields.bytes]),
  });
  const bytes = await runtime.preparePacked({ revisions: { sessionRevision: 1, selectionRevision: 1 } });
  assert.deepEqual([...bytes], [5]);
  assert.deepEqual(installed, [[7, 8, 9]]);
  const replace = sent.find((m) => m.type === 'replace_scene_source');
  assert.equal(replace.packedBytes.buffer, answer.buffer);
  assert.deepEqual(replace.transfer, [answer.buffer]);
  assert.equal(answer.buffer.byteLength, 0, 'the worker frees the bytes it received once the store holds them');
  assert.deepEqual(logged, [['track scene source installed', 3]]);
});
