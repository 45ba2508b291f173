// Logs arriving as a new user brings them, in Chromium against `tillerwise-beta --serve` with a
// fresh home: the real files dropped on the window through the page's file-drop path, and a
// shared batch put in the inbox, imported on focus and acknowledged. Accepted files appear in
// the Library with name, date and thumbnail; refused ones change nothing in the cache.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { cacheEntryNames, dropFiles, inboxDirOf, ipc, libraryRows, openMainWindow, rowsInsideSidebar, topDialog } from './support/library-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { startServedApp } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/library-import');
const DROPPED = [['gpx', 'gpx'], ['kml', 'kml'], ['nmea', 'nmea'], ['sailing-nmea', 'nmea'], ['fit', 'fit']]
  .flatMap(([folder, providerId]) => readdirSync(join(REAL, folder)).sort().map((name) => ({ folder, name, providerId })));

let home;
let server;
let context;

let app;
before(async () => {
  app = await startServedApp('import', { shots: SHOTS });
  ({ home, server, context } = app);
});
after(() => app?.stop());

// Whether the program's own importer of a provider accepts a file: asked natively, so that
// importers built later do not break the test.
async function acceptedNatively(file) {
  try {
    const result = await ipc(server, 'parse_import_source_native', {
      request: { providerId: file.providerId, fileName: file.name, bytes: Array.from(readFileSync(join(REAL, file.folder, file.name))) },
    });
    return (result.bytes && result.bytes.length > 0) || (Array.isArray(result.splitOutputs) && result.splitOutputs.length > 0);
  } catch {
    return false;
  }
}

// Answers the import's review dialogs the way a new user does (keeps the suggested choices).
async function confirmDialogs(page, until, { timeout = 120000, shot = null } = {}) {
  const deadline = Date.now() + timeout;
  let shotTaken = false;
  while (Date.now() < deadline) {
    if (await page.evaluate(until.fn, until.arg)) return shotTaken;
    const dialog = await topDialog(page, '.modal.visible, .tw-integrity-backdrop');
    if (dialog) {
      if (shot && !shotTaken) {
        const png = await page.screenshot({ path: join(SHOTS, shot) });
        assert.ok(distinctColours(png) > 50, 'the import dialog shows many colours');
        shotTaken = true;
      }
      for (const selector of ['.import-apply', '.import-skip', 'button.primary:not([disabled])', '.tw-integrity-done']) {
        const button = await dialog.$(selector);
        if (button) {
          await button.click({ timeout: 5000 }).catch(() => {});
          break;
        }
      }
    }
    await page.waitForTimeout(250);
  }
  const state = await page.evaluate(() => ({
    status: document.getElementById('statusBottom')?.textContent,
    dialogs: Array.from(document.querySelectorAll('.modal.visible, .tw-integrity-backdrop'), (node) => node.className),
  }));
  throw new Error(`the import did not finish in time: ${JSON.stringify(state)}`);
}

test('dropped real files: the imported ones are listed with name, date and thumbnail; the refused change nothing', async () => {
  const accepted = [];
  const refused = [];
  for (const file of DROPPED) (await acceptedNatively(file) ? accepted : refused).push(file);
  assert.ok(accepted.length >= 5, `the built importers accept the real logs: ${accepted.map((f) => f.name)}`);

  const { page, errors } = await openMainWindow(context, server.url);
  await dropFiles(page, DROPPED.map((file) => ({ name: file.name, bytes: readFileSync(join(REAL, file.folder, file.name)) })));
  await confirmDialogs(page, {
    fn: () => !document.querySelector('.modal.visible, .tw-integrity-backdrop') && /^Imported /.test(document.getElementById('statusBottom').textContent || ''),
    arg: null,
  }, { shot: 'import-dialog.png' });
  await page.waitForTimeout(1000);
  const status = await page.$eval('#statusBottom', (node) => node.textContent);
  const imported = Number((/^Imported (\d+) new logs?/.exec(status) || [])[1]);
  const failed = Number((/(\d+) logs? could not be imported/.exec(status) || [0, 0])[1]);
  assert.ok(imported >= 5, status);
  assert.ok(failed >= 1, `some of the real files are refused: ${status}`);
  assert.ok(imported <= accepted.length, `${status}; natively accepted ${accepted.length}`);
  // Each refused file is named with its message above the list.
  const notice = await page.$$eval('#libraryImportNotice:not([hidden]) li', (items) => items.map((item) => item.textContent));
  assert.equal(notice.length, failed, JSON.stringify(notice));
  for (const file of refused) assert.ok(notice.some((line) => line.startsWith(`${file.name}: `) && line.length > file.name.length + 8), `${file.name} in ${JSON.stringify(notice)}`);
  const records = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list()
    .map((record) => ({ name: record.logName || record.fileName, startTs: record.startTs, thumbnail: Boolean(record.thumbnail) })));
  assert.equal(records.length, imported, JSON.stringify(records));
  for (const record of records) assert.ok(record.name && Number.isFinite(record.startTs) && record.thumbnail, JSON.stringify(record));
  assert.equal((await cacheEntryNames(server)).length, imported, 'the cache holds only the imported logs');
  // The list draws the rows in view: each with a title, a date and a drawn track.
  const rows = await libraryRows(page);
  assert.ok(rows.length >= 5 && rows.length <= imported, JSON.stringify(rows.map((r) => r.title)));
  for (const row of rows) {
    assert.notEqual(row.title, '');
    assert.match(row.time, /^\d{4}-\d{2}-\d{2} /, JSON.stringify(row));
    assert.ok(row.thumbnailPoints >= 2, JSON.stringify(row));
  }
  assert.equal(await rowsInsideSidebar(page), true, 'the rows lie inside the sidebar');
  const shot = await page.screenshot({ path: join(SHOTS, 'library-after-drop.png') });
  assert.ok(distinctColours(shot) > 200);
  assert.deepEqual(errors, []);
});

test('a shared batch in the inbox is imported on focus and acknowledged', async () => {
  const page = context.pages()[0];
  const before = (await cacheEntryNames(server)).length;
  const batch = join(inboxDirOf(home), 'c0ffee00-0000-4000-8000-000000000001');
  mkdirSync(join(batch, 'f1'), { recursive: true });
  writeFileSync(join(batch, 'f1', 'shared-race.gpx'), readFileSync(join(REAL, 'fit-gpsbabel-gpx/garmin-edge-800.gpx')));
  writeFileSync(join(batch, '.ready'), '');
  await page.evaluate(() => globalThis.dispatchEvent(new Event('focus')));
  await confirmDialogs(page, { fn: (n) => globalThis.__TW_APP__.library.catalog.list().length > n && !document.querySelector('.modal.visible, .tw-integrity-backdrop'), arg: before });
  const deadline = Date.now() + 20000;
  while (existsSync(batch) && Date.now() < deadline) await page.waitForTimeout(200);
  assert.equal(existsSync(batch), false, 'the acknowledged batch folder is removed from the inbox');
  assert.equal((await cacheEntryNames(server)).length, before + 1);
  assert.deepEqual(await ipc(server, 'incoming_log_batches', {}), []);
});
