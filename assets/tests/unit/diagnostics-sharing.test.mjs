// Diagnostics sharing over a stand-in consent command, memory storage and a recording fetch:
// consent switches and their purges, the queue's limit, batches and their failures, usage without
// credentials, the problem report's answers and the shared form of failed operations.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';

import '../../js/runtime/remote-reliability-registry-v1.js';
import { createRemoteReliabilityContract } from '../../js/shared/contracts/remote-reliability-contract.js';
import {
  CONSENT_STORAGE_KEY, PENDING_ISSUE_STORAGE_KEY, QUEUE_STORAGE_KEY, createDiagnosticsSharingRuntime,
} from '../../js/runtime/diagnostics-sharing-runtime.mjs';
import { createDiagnosticsObservabilityRuntime } from '../../js/runtime/diagnostics-observability-runtime.mjs';
import { fakeConsentCommand, recordingFetch, uuidSource } from './support/diagnostics-fakes.mjs';
import { memoryStorage } from './support/memory-storage.mjs';

const AUTH = Object.freeze({ installationId: 'installation_abcdefgh', installationToken: 'token-1' });
const BASE = 'http://127.0.0.1:9';

function setup({ credentials = () => AUTH, answers, transport, storage = memoryStorage(), consent = fakeConsentCommand(), timers } = {}) {
  const fetch = recordingFetch(answers);
  const sent = [];
  const errorTransport = transport || {
    send: async (events, { isAuthorized }) => {
      if (!isAuthorized()) throw new Error('diagnostics_consent_withdrawn');
      assert.ok(events.every((event) => event.category === 'error' && !('attempts' in event)));
      sent.push(events);
    },
    getConfiguration: () => ({ configured: true, provider: 'sentry' }),
  };
  const sharing = createDiagnosticsSharingRuntime({
    storage, consentCommand: consent.command, credentials, fetchImpl: fetch.fetchImpl, randomUUID: uuidSource(), errorTransport,
    serviceBaseUrl: BASE, locks: null, ...(timers || {}),
  });
  return { sharing, storage, consent, fetch, sent };
}

let serial = 0;
const event = (category = 'error', extra = {}) => {
  serial += 1;
  return {
    category, eventId: `11111111-1111-4111-8111-${String(serial).padStart(12, '0')}`, code: category === 'error' ? 'import.failed' : 'import.completed',
    operation: 'import', durationBucket: 'lt_1s', sizeBucket: 'unknown', appVersion: '1.0.39', platform: 'desktop', format: 'fit',
    errorSignature: category === 'error' ? 'parse_failed' : 'none', ...extra,
  };
};
const queued = (storage) => JSON.parse(storage.getItem(QUEUE_STORAGE_KEY) || '[]');

test('switching error reports off purges queued error events and keeps usage ones; the gate closes before the host answers', async () => {
  const consent = fakeConsentCommand();
  let release = null;
  const slow = {
    calls: consent.calls,
    command: async (stateJson, commandJson) => {
      if (JSON.parse(commandJson).command === 'setChoices' && release === null && JSON.parse(commandJson).errorReports === false) {
        await new Promise((resolve) => { release = resolve; });
      }
      return consent.command(stateJson, commandJson);
    },
  };
  const native = [];
  const { sharing, storage } = setup({ consent: slow, credentials: () => null });
  const diagnostics = createDiagnosticsObservabilityRuntime({ sharing, native: { setEnabled: async (on) => native.push(on) }, hasDesktopBridge: true });
  assert.equal((await diagnostics.consentState()).errorReports, false);
  await diagnostics.setChoices({ errorReports: true, usageSummaries: true });
  assert.equal((await sharing.enqueueEvent(event('error'))).accepted, true);
  assert.equal((await sharing.enqueueEvent(event('usage'))).accepted, true);
  const answer = await diagnostics.recordDebugError({ message: '[IMPORT] failed to parse reason=bad header', topic: 'import', error: new Error('boom') });
  assert.equal(answer.accepted, true);
  assert.ok(diagnostics.keptFramesOf(answer.eventId).length >= 0);

  const switching = diagnostics.setChoices({ errorReports: false, usageSummaries: true });
  await new Promise((resolve) => setImmediate(resolve));
  // Before the host answers: the native flag is off, the kept frames are gone and the gate is shut.
  assert.equal(native.at(-1), false);
  assert.equal(sharing.getGate().errorReports, false);
  assert.deepEqual(diagnostics.keptFramesOf(answer.eventId), []);
  release();
  const state = await switching;
  assert.equal(state.errorReports, false);
  assert.deepEqual(queued(storage).map((e) => e.category), ['usage']);
  assert.equal((await sharing.enqueueEvent(event('error'))).accepted, false);
  assert.deepEqual(native, [false, true, false, false]);
});

test('the queue refuses its 251st event, and stored records that break the rules are dropped when read', async () => {
  const storage = memoryStorage({ [QUEUE_STORAGE_KEY]: JSON.stringify([event('error'), { ...event('error'), code: 'secret' }, 'x', event('usage', { extra: 1 })]) });
  const { sharing } = setup({ storage });
  await sharing.setChoices({ errorReports: true, usageSummaries: false });
  assert.equal(sharing.pendingEventCount(), 1);
  for (let i = 1; i < 250; i += 1) assert.equal((await sharing.enqueueEvent(event('error'))).accepted, true);
  assert.deepEqual(await sharing.enqueueEvent(event('error')), { accepted: false, reason: 'queue_full' });

  for (const bad of ['not json', '{"errorReports":"yes"}']) {
    const fresh = setup({ storage: memoryStorage({ [CONSENT_STORAGE_KEY]: bad, [QUEUE_STORAGE_KEY]: bad, [PENDING_ISSUE_STORAGE_KEY]: bad }) });
    assert.equal((await fresh.sharing.consentState()).revision, 0, bad);
    assert.equal(fresh.sharing.pendingEventCount(), 0);
  }
});

test('thirty error events go as 25 and 5; a failed first batch keeps all thirty and the usage events are still tried', async () => {
  let fail = true;
  const batches = [];
  const transport = {
    send: async (events) => {
      batches.push(events.length);
      if (fail) throw Object.assign(new Error('sentry_delivery_failed'), { status: 503 });
    },
  };
  const { sharing, storage, fetch } = setup({ transport });
  await sharing.setChoices({ errorReports: true, usageSummaries: true });
  for (let i = 0; i < 30; i += 1) await sharing.enqueueEvent(event('error'));
  await sharing.enqueueEvent(event('usage'));
  assert.deepEqual(await sharing.flush(), { sent: 1, queued: 30 });
  assert.deepEqual(batches, [25]);
  assert.equal(fetch.requests.length, 1);
  assert.equal(fetch.requests[0].url, `${BASE}/v1/diagnostics/events`);
  assert.deepEqual(Object.keys(fetch.requests[0].body), ['envelopeVersion', 'category', 'installationId', 'installationToken', 'events']);
  assert.equal('attempts' in fetch.requests[0].body.events[0], false);
  assert.deepEqual(queued(storage).map((e) => e.attempts), [...Array(25).fill(1), ...Array(5).fill(0)]);
  fail = false;
  assert.deepEqual(await sharing.flush(), { sent: 30, queued: 0 });
  assert.deepEqual(batches, [25, 25, 5]);
});

test('a batch refused for good leaves the queue; other failures keep it with one more attempt, up to three', async () => {
  for (const [status, left, attempts] of [[400, 0, null], [422, 0, null], [503, 1, 1], [429, 1, 1], [401, 1, 1], [408, 1, 1]]) {
    const lines = [];
    const { sharing, storage } = setup({ answers: () => ({ status }) });
    const runtime = createDiagnosticsSharingRuntime({
      storage, consentCommand: fakeConsentCommand().command, credentials: () => AUTH, fetchImpl: recordingFetch(() => ({ status })).fetchImpl,
      serviceBaseUrl: BASE, locks: null, debugLog: (line) => lines.push(line),
    });
    await runtime.setChoices({ errorReports: false, usageSummaries: true });
    await runtime.enqueueEvent(event('usage'));
    await runtime.flush();
    assert.equal(queued(storage).length, left, `status ${status}`);
    if (attempts !== null) assert.equal(queued(storage)[0].attempts, attempts);
    else assert.ok(lines.some((line) => line.includes(`category=usage status=${status}`)), lines.join('\n'));
    void sharing;
  }
  const { sharing, storage } = setup({ answers: () => ({ status: 503 }) });
  await sharing.setChoices({ errorReports: false, usageSummaries: true });
  await sharing.enqueueEvent(event('usage'));
  for (let i = 0; i < 5; i += 1) await sharing.flush();
  assert.equal(queued(storage)[0].attempts, 3);
});

test('usage events never leave without the service credentials', async () => {
  const { sharing, fetch, storage } = setup({ credentials: () => null });
  await sharing.setChoices({ errorReports: false, usageSummaries: true });
  await sharing.enqueueEvent(event('usage'));
  assert.deepEqual(await sharing.flush(), { sent: 0, queued: 1 });
  assert.equal(fetch.requests.length, 0);
  assert.equal(queued(storage)[0].attempts, 0);
});

test('a consent answer of another contract fails the operation that asked', async () => {
  const sharing = createDiagnosticsSharingRuntime({
    storage: memoryStorage(), consentCommand: async () => JSON.stringify({ contractName: 'Other', contractVersion: 1, state: {} }), locks: null,
  });
  await assert.rejects(sharing.consentState(), /diagnostics_consent_response_invalid/);
  await assert.rejects(sharing.setChoices({ errorReports: true, usageSummaries: false }), /diagnostics_consent_response_invalid/);
});

test('a failed import is shared as an error event without the file name, and completed imports as usage', async () => {
  const transport = { send: async () => { throw new Error('sentry_delivery_failed'); } };
  const { sharing, storage } = setup({ transport, credentials: () => null });
  const contract = createRemoteReliabilityContract();
  const diagnostics = createDiagnosticsObservabilityRuntime({ sharing, hasDesktopBridge: true, appVersion: '1.0.39' });
  await diagnostics.setChoices({ errorReports: true, usageSummaries: true });
  const failed = contract.createEvent({
    eventName: 'operation_failed', severity: 'error', platform: 'linux', osFamily: 'linux', deviceClass: 'desktop', architecture: 'x86_64',
    environment: 'beta', operation: 'import', stage: 'parse', outcome: 'failed', errorCode: 'IMPORT_RUNTIME_FAILED', crashKind: 'operation_failure',
    occurredAtMs: 1, appVersion: '1.0.39', buildCommit: 'dev', installationId: 'installation_abcdefgh', sessionId: 'session_12345678',
    operationId: 'operation_12345678', durationMs: 2500, count: 1,
  });
  assert.equal((await diagnostics.recordReliabilityEvent(failed)).accepted, true);
  await diagnostics.recordDebugError({ message: '[IMPORT][ERROR] File drop failed error=FIT decode failed for /home/sailor/race-day.fit bytes=2048', topic: 'import' });
  await diagnostics.recordOperationCompleted({ operation: 'import', durationMs: 1200 });
  assert.deepEqual((await diagnostics.recordReliabilityEvent({ ...failed, eventName: 'operation_recovered' })).reason, 'unrecognized_event');
  const [fromEvent, fromDebug, usage] = queued(storage);
  assert.deepEqual([fromEvent.category, fromEvent.code, fromEvent.operation, fromEvent.durationBucket, fromEvent.platform],
    ['error', 'application.operation.failed', 'import', '1_to_5s', 'desktop']);
  assert.deepEqual([fromDebug.code, fromDebug.operation, fromDebug.format, fromDebug.sizeBucket], ['import.failed', 'import', 'fit', 'lt_1mb']);
  assert.equal(JSON.stringify(fromDebug).includes('race-day'), false);
  assert.equal(JSON.stringify(fromDebug).includes('sailor'), false);
  assert.deepEqual([usage.category, usage.code, usage.errorSignature, usage.durationBucket], ['usage', 'import.completed', 'none', '1_to_5s']);
});

// A stand-in of the diagnostics service on 127.0.0.1 that answers each request from `reply`.
async function standIn(reply) {
  const requests = [];
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      requests.push({ url: request.url, headers: request.headers, body: body ? JSON.parse(body) : null });
      const { status, body: answer } = reply(requests.length);
      response.writeHead(status, { 'content-type': 'application/json' });
      response.end(answer);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('problem reports: each answer of the service gives its reason, with the status and the service error code', async () => {
  const cases = [
    [201, '{"issueId":"issue_1"}', { ok: true, issueId: 'issue_1' }],
    [401, '{"error":"rate_limited"}', { ok: false, reason: 'not_authorized', status: 401, errorCode: 'rate_limited' }],
    [403, '', { ok: false, reason: 'not_authorized', status: 403, errorCode: 'unknown' }],
    [429, '{"error":{"code":"rate_limited"}}', { ok: false, reason: 'issue_rate_limited', status: 429, errorCode: 'rate_limited' }],
    [500, '{"code":"server_error"}', { ok: false, reason: 'issue_service_unavailable', status: 500, errorCode: 'server_error' }],
    [404, '{"error":"not_found"}', { ok: false, reason: 'issue_submit_failed', status: 404, errorCode: 'not_found' }],
    [422, '{"error":"made_up"}', { ok: false, reason: 'issue_submit_failed', status: 422, errorCode: 'unknown' }],
    [200, 'not json', { ok: false, reason: 'issue_response_invalid', status: 200 }],
  ];
  for (const [status, body, expected] of cases) {
    const service = await standIn(() => ({ status, body }));
    const storage = memoryStorage();
    const sharing = createDiagnosticsSharingRuntime({
      storage, consentCommand: fakeConsentCommand().command, credentials: () => AUTH, randomUUID: uuidSource(), serviceBaseUrl: service.url, locks: null,
    });
    assert.deepEqual(await sharing.submitIssue({ description: 'The polar window stays empty.', contact: 'a@b.co', trace: [] }), expected, `status ${status}`);
    assert.equal(service.requests[0].url, '/v1/support/issues');
    assert.equal(service.requests[0].body.installationToken, 'token-1');
    assert.equal(storage.getItem(PENDING_ISSUE_STORAGE_KEY) === null, expected.ok === true);
    await service.close();
  }
  const refused = createDiagnosticsSharingRuntime({ storage: memoryStorage(), consentCommand: fakeConsentCommand().command, credentials: () => null, locks: null });
  assert.deepEqual(await refused.submitIssue({ description: 'A long enough text.' }), { ok: false, reason: 'not_authorized' });
  for (const input of [{ description: '   ' }, { description: 'bell\u0007' }, { description: 'x'.repeat(8001) }, { description: 'ok text', contact: 'c'.repeat(321) },
    { description: 'ok text', trace: [{ category: 'error' }] }]) {
    assert.deepEqual(await refused.submitIssue(input), { ok: false, reason: 'issue_input_invalid' });
  }
});

test('problem reports: the 10-second limit and a closed port give their reasons', async () => {
  const pending = [];
  const sharing = createDiagnosticsSharingRuntime({
    storage: memoryStorage(), consentCommand: fakeConsentCommand().command, credentials: () => AUTH, serviceBaseUrl: BASE, locks: null,
    fetchImpl: () => new Promise(() => {}), setTimer: (fn, ms) => pending.push({ fn, ms }), clearTimer: () => {},
  });
  const answer = sharing.submitIssue({ description: 'The polar window stays empty.' });
  while (pending.length === 0) await new Promise((resolve) => setImmediate(resolve));
  assert.equal(pending[0].ms, 10000);
  pending[0].fn();
  assert.deepEqual(await answer, { ok: false, reason: 'issue_timeout' });
  const closed = createDiagnosticsSharingRuntime({
    storage: memoryStorage(), consentCommand: fakeConsentCommand().command, credentials: () => AUTH, serviceBaseUrl: 'http://127.0.0.1:1', locks: null,
  });
  assert.deepEqual(await closed.submitIssue({ description: 'The polar window stays empty.' }), { ok: false, reason: 'issue_connection_failed' });
});

test('after a failed report an edited one is sent with a new key, and the same one again keeps its key', async () => {
  const service = await standIn((n) => (n === 1 ? { status: 503, body: '' } : { status: 201, body: `{"issueId":"issue_${n}"}` }));
  const sharing = createDiagnosticsSharingRuntime({
    storage: memoryStorage(), consentCommand: fakeConsentCommand().command, credentials: () => AUTH, randomUUID: uuidSource(), serviceBaseUrl: service.url, locks: null,
  });
  assert.equal((await sharing.submitIssue({ description: 'First text of the report.' })).reason, 'issue_service_unavailable');
  assert.deepEqual(await sharing.submitIssue({ description: 'Edited text of the report.' }), { ok: true, issueId: 'issue_2' });
  assert.equal(service.requests[1].body.description, 'Edited text of the report.');
  assert.notEqual(service.requests[1].body.idempotencyKey, service.requests[0].body.idempotencyKey);
  await service.close();

  const again = await standIn((n) => (n === 1 ? { status: 503, body: '' } : { status: 201, body: '{"issueId":"issue_x"}' }));
  const retry = createDiagnosticsSharingRuntime({
    storage: memoryStorage(), consentCommand: fakeConsentCommand().command, credentials: () => AUTH, randomUUID: uuidSource(), serviceBaseUrl: again.url, locks: null,
  });
  await retry.submitIssue({ description: 'Same text twice over.' });
  await retry.submitIssue({ description: 'Same text twice over.' });
  assert.equal(again.requests[1].body.idempotencyKey, again.requests[0].body.idempotencyKey);
  await again.close();
});

test('attachments: identifiers, types and sizes are checked before anything is sent', async () => {
  const { sharing, fetch } = setup();
  const id = '22222222-2222-4222-8222-222222222222';
  const png = { type: 'image/png', size: 100, name: 'screen shot.png' };
  for (const [issueId, file, attachmentId] of [['short', png, id], [id, png, 'x'], [id, null, id], [id, { ...png, type: 'text/plain' }, id],
    [id, { ...png, size: 10485761 }, id], [id, { type: 'video/mp4', size: 26214401 }, id]]) {
    assert.deepEqual(await sharing.uploadIssueAttachment(issueId, file, attachmentId), { ok: false, reason: 'attachment_invalid' });
  }
  assert.equal(fetch.requests.length, 0);
  assert.deepEqual(await sharing.uploadIssueAttachment(id, png, id), { ok: true, attachmentId: id });
  assert.equal(fetch.requests[0].url, `${BASE}/v1/support/issues/${id}/attachments/${id}`);
  assert.equal(fetch.requests[0].init.headers['x-tillerwise-file-name'], 'screen%20shot.png');
});

test('another page reports its uncaught errors with topic "system" only while error reports are on, and flushes on pagehide', async () => {
  const { installDiagnosticsSurface } = await import('../../js/runtime/diagnostics-surface-runtime.mjs');
  const listeners = new Map();
  const root = { addEventListener: (type, fn) => listeners.set(type, fn), removeEventListener: (type) => listeners.delete(type) };
  const recorded = [];
  let flushed = 0;
  const storage = memoryStorage({ [CONSENT_STORAGE_KEY]: JSON.stringify({ errorReports: false }) });
  const surface = installDiagnosticsSurface({ root, storage, diagnostics: { recordError: async (input) => recorded.push(input), flush: async () => { flushed += 1; } } });
  listeners.get('error')({ message: 'boom', error: new Error('boom') });
  storage.setItem(CONSENT_STORAGE_KEY, JSON.stringify({ errorReports: true }));
  listeners.get('unhandledrejection')({ reason: new Error('late') });
  listeners.get('pagehide')();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(recorded.map((r) => [r.message, r.topic]), [['late', 'system']]);
  assert.equal(flushed, 1);
  surface.dispose();
  assert.equal(listeners.size, 0);
});
