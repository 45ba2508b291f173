// A new user's imports of real logs in Chromium against `tillerwise-beta --serve`: the console
// stays free of errors from the start through the import and the opening of a log, and the
// possible-duplicate question is asked only of a log that may really be in the Library (the
// same boat over an overlapping time), also when the Library knows its logs only from the log
// folder.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, test } from 'node:test';

import { launchPersistentBrowser } from './support/browser.mjs';
import { startServedApp } from './support/harness.mjs';
import {
  REAL_LOGS, answerDialogsUntil, dropFiles, importAndOpenLogs, libraryRows, waitForStartupReady,
} from './support/library-page.mjs';
import { startServe } from './support/program.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SAILGP_USA = { name: 'USA.csv', bytes: readFileSync(join(REAL_LOGS, 'sailgp/USA.csv')) };
// Boat 2 of a team "USA" (by its file name), recorded off Florida in November 2025: the same
// boat identity as the SailGP boat of Auckland in January.
const VAKAROS_USA_2 = { name: 'USA-2.csv', bytes: readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/vakaros/USA-2.csv')) };

const apps = [];
after(async () => {
  for (const stop of apps.reverse()) await stop();
});

// The update check asks the update feed on the internet, which the test machine cannot reach.
const OFFLINE_UPDATE_CHECK = /\/ipc\/shell%3Aupdater\.check$/;

// Opens the main window with every console message of the kind "error" collected from the
// first request on (but the update check's).
async function openWithConsole(context, url) {
  const page = context.pages()[0] || await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (message) => {
    if (message.type() !== 'error' || OFFLINE_UPDATE_CHECK.test(message.location().url || '')) return;
    consoleErrors.push(`${message.text()} ${message.location().url || ''}`);
  });
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.goto(url);
  await waitForStartupReady(page);
  await page.waitForFunction(() => Boolean(globalThis.__TW_APP__?.library));
  return { page, consoleErrors, pageErrors };
}

// Drops the files and answers every import dialog with its suggested choice (a possible
// duplicate is skipped) until the status line reports the outcome: the duplicate questions
// asked and the status.
async function dropAndImport(page, files) {
  const before = await page.evaluate(() => {
    globalThis.__duplicateQuestions = [];
    globalThis.__duplicateWatch?.disconnect();
    globalThis.__duplicateWatch = new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          const message = node.querySelector?.('.import-duplicate-message');
          if (message) globalThis.__duplicateQuestions.push(message.textContent);
        }
      }
    });
    globalThis.__duplicateWatch.observe(document.body, { childList: true, subtree: true });
    return document.getElementById('statusBottom').textContent;
  });
  await dropFiles(page, files);
  await answerDialogsUntil(page, (previous) => {
    const status = document.getElementById('statusBottom').textContent;
    return status !== previous && /^(Imported |No new logs imported\.)/.test(status)
      && !document.querySelector('.modal.visible, .tw-integrity-backdrop');
  }, before, { timeout: 120000 });
  return page.evaluate(() => ({ asked: globalThis.__duplicateQuestions, status: document.getElementById('statusBottom').textContent }));
}

test('importing and opening a real log leaves no error in the console', async () => {
  const app = await startServedApp('console');
  apps.push(() => app.stop());
  const { page, consoleErrors, pageErrors } = await openWithConsole(app.context, app.server.url);
  await importAndOpenLogs(page, [SAILGP_USA]);
  await page.waitForTimeout(1500);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(consoleErrors, []);
});

test('a Library rebuilt from the log folder asks about a duplicate only for the same boat over an overlapping time', async () => {
  const first = await startServedApp('identity');
  apps.push(() => first.stop());
  const opened = await openWithConsole(first.context, first.server.url);
  const imported = await dropAndImport(opened.page, [SAILGP_USA]);
  assert.match(imported.status, /^Imported 1 new log\./);
  await first.context.close();
  await first.server.stop();

  // The program started again on the same home, its page on a new origin: the Library is
  // rebuilt from the log folder, without the import identities of its logs.
  const profile = mkdtempSync(join(tmpdir(), 'tw-identity-again-profile-'));
  const server = await startServe({ home: first.home, port: 0 });
  const context = await launchPersistentBrowser(profile);
  apps.push(async () => {
    await context.close();
    await server.stop();
    rmSync(profile, { recursive: true, force: true });
  });
  const { page, pageErrors } = await openWithConsole(context, server.url);
  await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-row').length === 1, null, { timeout: 60000 });

  const other = await dropAndImport(page, [VAKAROS_USA_2]);
  assert.deepEqual(other.asked, [], 'another day and place is not a duplicate, whatever the boat');
  assert.match(other.status, /^Imported 1 new log\./);
  assert.equal((await libraryRows(page)).length, 2);

  const again = await dropAndImport(page, [SAILGP_USA]);
  assert.equal(again.asked.length, 1, 'the same boat over the same time may be the same log');
  assert.match(again.asked[0], /^\u201c.+\u201d may already be in Tillerwise/);
  assert.match(again.status, /^No new logs imported\. 1 log already exists in Tillerwise\./);
  assert.equal((await libraryRows(page)).length, 2);
  assert.deepEqual(pageErrors, []);
});
