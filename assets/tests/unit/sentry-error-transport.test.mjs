// The error transport with the packaged browser SDK against a crash-reporting sink on 127.0.0.1:
// events arrive only while the gate allows them, a withdrawal between capture and send sends
// nothing, and the event's form carries only its fixed words.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, test } from 'node:test';

import { createSentryErrorTransport, reportingDsn, sentryErrorEvent } from '../../js/runtime/sentry-error-transport.mjs';
import { createDiagnosticsSharingRuntime } from '../../js/runtime/diagnostics-sharing-runtime.mjs';
import { fakeConsentCommand } from './support/diagnostics-fakes.mjs';
import { memoryStorage } from './support/memory-storage.mjs';

const loadSdk = () => import('../../js/vendor/third-party/sentry/index.mjs');
const requests = [];
let status = 200;
const sink = createServer((request, response) => {
  let body = '';
  request.on('data', (chunk) => { body += chunk; });
  request.on('end', () => {
    requests.push({ url: request.url, body });
    response.writeHead(status);
    response.end('{}');
  });
});
await new Promise((resolve) => sink.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${sink.address().port}`;
after(() => new Promise((resolve) => sink.close(resolve)));

const CONFIG = Object.freeze({ sentryDsn: 'https://tillerwise@o0.ingest.sentry.io/0', release: 'tillerwise-beta@1.0.39+abcdef1', environment: 'beta',
  osFamily: 'linux', architecture: 'x86_64' });
const EVENT = Object.freeze({
  category: 'error', eventId: '33333333-3333-4333-8333-333333333333', code: 'import.failed', operation: 'import', durationBucket: 'lt_1s',
  sizeBucket: 'unknown', appVersion: '1.0.39', platform: 'desktop', format: 'fit', errorSignature: 'parse_failed', summary: 'fit decode failed',
  diagnosticCode: 'debug.error', topic: 'import.general',
});
const transport = (extra = {}) => createSentryErrorTransport({ config: CONFIG, hasDesktopBridge: true, serviceOrigin: origin, loadSdk, ...extra });

test('the sink gets the events while the gate allows them, and nothing once consent is withdrawn', async () => {
  requests.length = 0;
  await transport().send([EVENT, { ...EVENT, eventId: '33333333-3333-4333-8333-333333333334' }], { isAuthorized: () => true });
  assert.equal(requests.length, 2);
  assert.match(requests[0].url, /^\/api\/0\/envelope\/\?.*sentry_key=tillerwise/);
  const item = JSON.parse(requests[0].body.split('\n')[2]);
  assert.equal(item.message, 'import.failed: fit decode failed');
  assert.deepEqual([item.release, item.environment, item.dist, item.platform], ['tillerwise-beta@1.0.39+abcdef1', 'beta', 'desktop', 'javascript']);
  assert.deepEqual([item.tags.operation, item.tags.osFamily, item.tags.architecture, item.tags.format], ['import', 'linux', 'x86_64', 'fit']);
  assert.equal(item.user, undefined);
  assert.equal(item.breadcrumbs, undefined);

  requests.length = 0;
  await assert.rejects(transport().send([EVENT], { isAuthorized: () => false }), /diagnostics_consent_withdrawn/);
  // Allowed at capture, withdrawn before the transport sends.
  let checks = 0;
  await assert.rejects(transport().send([EVENT], { isAuthorized: () => { checks += 1; return checks <= 2; } }), /sentry_delivery_failed/);
  assert.equal(checks >= 3, true);
  assert.equal(requests.length, 0);
});

test('queued error events reach the sink through the sharing runtime, and leave the queue', async () => {
  requests.length = 0;
  const sharing = createDiagnosticsSharingRuntime({ storage: memoryStorage(), consentCommand: fakeConsentCommand().command, errorTransport: transport(), locks: null });
  await sharing.setChoices({ errorReports: true, usageSummaries: false });
  const { category, ...fields } = EVENT;
  assert.equal((await sharing.enqueueEvent({ category, ...fields })).accepted, true);
  assert.deepEqual(await sharing.flush(), { sent: 1, queued: 0 });
  assert.equal(requests.length, 1);
});

test('a refused delivery fails with its status; a missing DSN, a missing SDK or a foreign event fail before sending', async () => {
  status = 400;
  await assert.rejects(transport().send([EVENT], { isAuthorized: () => true }), (error) => error.reason === 'sentry_delivery_failed' && error.status === 400);
  status = 200;
  await assert.rejects(transport({ config: { ...CONFIG, sentryDsn: '' } }).send([EVENT], { isAuthorized: () => true }), /sentry_configuration_missing/);
  await assert.rejects(transport({ loadSdk: () => Promise.reject(new Error('404')) }).send([EVENT], { isAuthorized: () => true }), /sentry_bundle_unavailable/);
  await assert.rejects(transport().send([{ ...EVENT, category: 'usage' }], { isAuthorized: () => true }), /sentry_event_invalid/);
  assert.equal(transport({ config: {} }).getConfiguration().configured, false);
});

test('the DSN goes to a loopback stand-in only; a secret part or another scheme is refused', () => {
  assert.equal(reportingDsn(CONFIG.sentryDsn, 'http://127.0.0.1:4321'), 'http://tillerwise@127.0.0.1:4321/0');
  assert.equal(reportingDsn(CONFIG.sentryDsn, 'https://*.ingest.sentry.io'), 'https://tillerwise@o0.ingest.sentry.io/0');
  assert.equal(reportingDsn(CONFIG.sentryDsn, 'http://example.com:80'), 'https://tillerwise@o0.ingest.sentry.io/0');
  for (const refused of ['https://key:secret@o0.ingest.sentry.io/1', 'http://key@o0.ingest.sentry.io/1', 'ftp://key@host/1', 'https://o0.ingest.sentry.io/1', 'nonsense']) {
    assert.equal(reportingDsn(refused, ''), '', refused);
  }
});

test('the event form: frames only of packaged scripts, the identity in the summary and the fingerprint', () => {
  const evidence = {
    incidentId: '44444444-4444-4444-8444-444444444444',
    causes: [{ kind: 'native_command_failed', command: 'diagnostics_consent_command' }],
    frames: [{ filename: 'app:///js/app.js', lineno: 10, colno: 2, in_app: true }],
  };
  const kept = [{ filename: 'app:///js/not-a-file.js', lineno: 1, colno: 1, in_app: true }, { filename: 'app:///js/app.js', lineno: 0, colno: 1, in_app: true }];
  const withKept = sentryErrorEvent(EVENT, kept);
  assert.equal(withKept.exception, undefined);
  const event = sentryErrorEvent({ ...EVENT, technicalDetails: evidence }, kept);
  assert.equal(event.event_id, '33333333333343338333333333333333');
  assert.equal(event.message, 'import.failed: fit decode failed [diagnostics_consent_command]');
  assert.equal(event.tags.producer, 'app:///js/app.js');
  assert.equal(event.tags.incidentId, evidence.incidentId);
  assert.deepEqual(event.exception.values[0].stacktrace.frames, evidence.frames);
  assert.deepEqual(event.fingerprint.slice(0, 4), ['tillerwise-error-v3', 'desktop', 'import', 'import.general']);
  assert.equal(event.fingerprint.includes('fit'), false);
  assert.equal(sentryErrorEvent({ ...EVENT, summary: 'Not Summarised' }), null);
});

test('the packaged SDK names no package: every module it loads is a file of the copy', () => {
  const seen = new Set();
  const bare = [];
  const visit = (url) => {
    if (seen.has(url.href)) return;
    seen.add(url.href);
    // Comments hold usage examples that name packages; they load nothing.
    const text = readFileSync(url, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
    for (const found of text.matchAll(/(?:^|[\s;}])(?:import|export)\b[^'"`;]*?\bfrom\s*(['"])([^'"]+)\1|(?:^|[\s;])import\s*(['"])([^'"]+)\3/g)) {
      const specifier = found[2] || found[4];
      if (/^\.{1,2}\//.test(specifier)) visit(new URL(specifier, url));
      else bare.push(`${url.pathname.split('/sentry/')[1]}: ${specifier}`);
    }
  };
  visit(new URL('../../js/vendor/third-party/sentry/index.mjs', import.meta.url));
  assert.ok(seen.size > 20);
  assert.deepEqual(bare, []);
});
