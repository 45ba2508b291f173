// The browser build's log folder chosen with the folder picker (no desktop bridge): a dropped
// log asks for the folder first, is stored there with no stage left, and after a reload the
// remembered folder lists it again. The picker answers a folder of the private file storage.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { REAL_LOGS, answerDialogsUntil, browserStorageEntries, dropFiles, libraryRows, waitForStartupReady } from './support/library-page.mjs';
import { ASSETS_ROOT, startStaticServer } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/web-log-folder');
const GPX = readFileSync(join(REAL_LOGS, 'fit-gpsbabel-gpx/garmin-edge-800.gpx'));
const RELEASE_INFO = "globalThis.__TILLERWISE_RELEASE_INFO__ = Object.freeze({ productName: 'Tillerwise', version: '9.8.7' });";

let server;
let browser;

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await startStaticServer(undefined, new Map([['/js/runtime/app-release-info.js', ['text/javascript', RELEASE_INFO]]]));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test('a dropped log asks for the log folder, is stored in it, and the remembered folder lists it after a reload', async () => {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(() => {
    globalThis.picks = 0;
    globalThis.showDirectoryPicker = async () => {
      globalThis.picks += 1;
      return (await navigator.storage.getDirectory()).getDirectoryHandle('picked-logs', { create: true });
    };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${server.origin}/index.html`);
  await waitForStartupReady(page);
  await dropFiles(page, [{ name: 'picked-race.gpx', bytes: GPX }]);
  await page.getByRole('button', { name: 'Choose Log Folder' }).last().click({ timeout: 20000 });
  await answerDialogsUntil(page, () => document.querySelectorAll('#logSidebarList .library-row').length === 1
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop')
    && /^Imported /.test(document.getElementById('statusBottom').textContent || ''), null, { shots: SHOTS });
  assert.equal(await page.evaluate(() => globalThis.picks), 1);
  const entries = await browserStorageEntries(page, 'picked-logs');
  assert.equal(entries.filter((name) => name.endsWith('.sw2')).length, 1, entries.join(', '));
  assert.deepEqual(entries.filter((name) => name.startsWith('twwrite-')), []);
  const rows = await libraryRows(page);
  await page.screenshot({ path: join(SHOTS, 'library-after-import.png') });

  await page.reload();
  await waitForStartupReady(page);
  await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-row').length === 1, null, { timeout: 20000 });
  assert.deepEqual((await libraryRows(page)).map((row) => row.title), rows.map((row) => row.title));
  assert.equal(await page.evaluate(() => globalThis.picks), 0, 'the remembered folder needs no new pick');
  assert.deepEqual(errors, []);
  await context.close();
});
