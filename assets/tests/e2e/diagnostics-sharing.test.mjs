// Diagnostics sharing in the served app, as a new user meets it, with a crash-reporting sink and
// a diagnostics service of the test's own on 127.0.0.1 and every other host refused: with error
// reports off a failed import sends nothing; switched on in Help > Privacy the same failure sends
// one error event without the file's name or bytes, the native flag is on and the choice stays
// after a reload; Help > Report a Problem checks and hands over the report.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { REAL_LOGS, answerDialogsUntil, dropFiles, ipc, openMainWindow } from './support/library-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/diagnostics-sharing');
const BAD_FIT = join(REAL_LOGS, 'fit/lezyne-bad-endian.fit');

// A stand-in service that records every request and answers `status` with `body`.
async function standIn(status, body) {
  const requests = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      requests.push({ method: request.method, url: request.url, body: Buffer.concat(chunks) });
      response.writeHead(status, { 'content-type': 'application/json', 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' });
      response.end(body);
    });
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((done) => server.close(done)) };
}

let sink;
let service;
// The requests of the program's diagnostics calls that reached the stand-in (a port of the machine
// can also be reached by another test's program).
const serviceCalls = () => service.requests.filter((request) => request.url.startsWith('/v1/'));
const strays = () => JSON.stringify(service.requests.filter((request) => !request.url.startsWith('/v1/')).slice(0, 5).map((r) => `${r.method} ${r.url}`));
let app;
let page;
let errors;
const foreign = [];

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  sink = await standIn(200, '{}');
  service = await standIn(201, '{"issueId":"issue_1"}');
  app = await startServedApp('diagnostics', {
    shots: SHOTS, serveArgs: [`--service-origin=crashReporting=${sink.url}`, `--service-origin=diagnostics=${service.url}`],
  });
  await keepRequestsOnLoopback(app.context, foreign);
  ({ page, errors } = await openMainWindow(app.context, app.server.url));
});

after(async () => {
  await app?.stop();
  await sink?.close();
  await service?.close();
});

async function openHelp(section) {
  await page.evaluate((id) => globalThis.__TW_APP__?.help?.open?.(id) ?? document.getElementById('openHelpBtn').click(), section);
  await page.locator('#helpPanel').waitFor({ state: 'visible' });
  await page.click(`#helpPanel [data-help-section="${section}"]`);
}

// The Privacy page's switches once the consent state is read.
async function privacySwitches() {
  await openHelp('privacy');
  await page.waitForFunction(() => document.querySelectorAll('#helpPanel input[data-consent]:not([disabled])').length === 2);
  return page.$$eval('#helpPanel input[data-consent]', (inputs) => Object.fromEntries(inputs.map((input) => [input.dataset.consent, input.checked])));
}

// Drops the bad FIT file and waits until the Library names it as refused and every diagnostics
// step the failure started has run (the consent chain answers after them).
async function dropBadFit() {
  await page.evaluate(() => document.querySelector('.library-import-notice-dismiss')?.click());
  await dropFiles(page, [{ name: 'lezyne-bad-endian.fit', bytes: readFileSync(BAD_FIT) }]);
  await answerDialogsUntil(page, () => [...document.querySelectorAll('#libraryImportNotice:not([hidden]) li')]
    .some((item) => /^lezyne-bad-endian\.fit: .*FIT decode failed/.test(item.textContent)), null, { shots: SHOTS });
  await page.evaluate(() => globalThis.TillerwiseObservability.getDiagnosticsConsent());
}

async function shot(name) {
  const path = join(SHOTS, name);
  const png = await page.locator('#helpPanel').screenshot({ path });
  assert.ok(distinctColours(png) > 1, `${name} has more than one colour`);
  mkdirSync('/tmp/diagnostics-2', { recursive: true });
  copyFileSync(path, join('/tmp/diagnostics-2', name));
}

test('a failed import shares one error event only while error reports are on, and the choice stays', async () => {
  assert.deepEqual(await privacySwitches(), { errorReports: false, usageSummaries: false });
  await dropBadFit();
  assert.equal(sink.requests.length, 0);
  assert.equal(serviceCalls().length, 0, strays());
  assert.equal((await ipc(app.server, 'observability_get_diagnostics_state')).enabled, false);

  await privacySwitches();
  await page.click('#helpPanel input[data-consent="errorReports"]');
  await page.waitForFunction(() => document.querySelector('#helpPanel .help-consent-status')?.textContent === 'Saved.');
  assert.deepEqual(await privacySwitches(), { errorReports: true, usageSummaries: false });
  await page.waitForFunction(async () => (await globalThis.TillerwiseObservability.getDiagnosticsConsent()).errorReports === true);
  const native = async () => (await ipc(app.server, 'observability_get_diagnostics_state')).enabled;
  for (let i = 0; i < 100 && !(await native()); i += 1) await page.waitForTimeout(100);
  assert.equal(await native(), true);
  await shot('help-privacy.png');

  await dropBadFit();
  // The import's error events (an update check failing offline meanwhile sends its own).
  const importEvents = () => sink.requests.filter((request) => {
    try {
      return JSON.parse(request.body.toString('utf8').split('\n')[2]).tags.operation === 'import';
    } catch {
      return false;
    }
  });
  const deadline = Date.now() + 30000;
  while (importEvents().length === 0 && Date.now() < deadline) await page.waitForTimeout(100);
  const dump = await page.evaluate(() => JSON.stringify({ queue: localStorage.getItem('tillerwise:diagnostics-event-queue:v1'), config: globalThis.__TILLERWISE_OBSERVABILITY_CONFIG__, state: globalThis.TillerwiseObservability.getState(), lines: globalThis.__TW_APP__.debugLines.filter((l) => /OBSERV|diagnostic|IMPORT|import|ERROR|WARN/i.test(l)).slice(-30) }));
  assert.equal(importEvents().length, 1, dump);
  // Nothing more follows once the page's diagnostics steps have all run.
  await page.evaluate(() => globalThis.TillerwiseObservability.getDiagnosticsConsent());
  assert.equal(importEvents().length, 1);
  const [request] = importEvents();
  assert.match(request.url, /^\/api\/0\/envelope\//);
  const text = request.body.toString('utf8');
  const item = JSON.parse(text.split('\n')[2]);
  assert.equal(item.tags.operation, 'import');
  assert.equal(item.tags.code, 'application.operation.failed');
  assert.equal(text.includes('lezyne'), false);
  assert.equal(text.includes('bad-endian'), false);
  const bytes = readFileSync(BAD_FIT);
  assert.equal(request.body.includes(bytes.subarray(0, 32)), false);
  assert.equal(serviceCalls().length, 0, strays());

  await page.reload();
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
  assert.deepEqual(await privacySwitches(), { errorReports: true, usageSummaries: false });
  assert.deepEqual(foreign, []);
});

test('Report a Problem checks the text, keeps the report and answers that this build cannot send it', async () => {
  await openHelp('report_problem');
  const status = () => page.locator('#helpPanel .help-report-status').textContent();
  await page.fill('#helpPanel .help-report-message', 'short');
  await page.click('#helpPanel .help-report-send');
  await page.waitForFunction(() => /at least 10 characters/.test(document.querySelector('#helpPanel .help-report-status').textContent));
  await page.fill('#helpPanel .help-report-message', 'The polar window stays empty after opening a log.');
  await page.fill('#helpPanel .help-report-contact', 'sailor-at-example');
  await page.click('#helpPanel .help-report-send');
  await page.waitForFunction(() => /valid e-mail/.test(document.querySelector('#helpPanel .help-report-status').textContent));
  await page.fill('#helpPanel .help-report-contact', 'sailor@example.org');
  await page.click('#helpPanel .help-report-send');
  await page.waitForFunction(() => /cannot send reports/.test(document.querySelector('#helpPanel .help-report-status').textContent));
  // The report waits for a later try; no credentials are built in, so nothing left the machine.
  const pending = await page.evaluate(() => JSON.parse(localStorage.getItem('tillerwise:diagnostics-pending-issue:v1')));
  assert.match(pending.description, /^The polar window stays empty after opening a log\.\n\nApp: Tillerwise Beta /);
  assert.equal(pending.contact, 'sailor@example.org');
  assert.equal(serviceCalls().length, 0, strays());
  assert.ok((await page.locator('#helpPanel .help-diagnostics').inputValue()).startsWith('Build: '));
  assert.ok((await status()).length > 0);
  await shot('help-report-problem.png');
  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
});
