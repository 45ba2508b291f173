// Logger files dropped on the window as a new user does, in Chromium against
// `tillerwise-beta --serve` with a fresh home: a Vakaros VKX log with a RaceSense feed gives the
// boat log and its PIN and RC logs; an earlier .tiw log is read by the in-page import runtime;
// a Velocitek RTK log gives the boat log and its PIN and RC logs; of the four real FIT files three
// import and the fourth's failure is shown.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { cacheEntryNames, dropFiles, topDialog } from './support/library-page.mjs';
import { nativeProbeLines } from './support/native-probe.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { startServedApp } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const FIT = resolve(ASSETS_ROOT, '../test-data/real-logs/fit');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/logger-imports');

const hex = (text) => Buffer.from(text, 'utf8').toString('hex');
const fixtures = (() => {
  const names = ['vkx-racesense', 'tiw', 'vtk-rtk'];
  const lines = nativeProbeLines(names.map((name) => `import_fixture ${hex(name)}`));
  return Object.fromEntries(names.map((name, i) => [name, Buffer.from(lines[i], 'hex')]));
})();

let server;
let context;
let page;
let errors;

let app;
before(async () => {
  app = await startServedApp('logger', { shots: SHOTS, open: true });
  ({ server, context, page, errors } = app);
});
after(() => app?.stop());

const catalogRecords = () => page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().map((record) => ({
  name: record.logName || record.fileName, team: record.teamName || '', startTs: record.startTs, thumbnail: Boolean(record.thumbnail),
})));
const statusLine = () => page.$eval('#statusBottom', (node) => node.textContent || '');

// Drops the files and answers the import dialogs with their suggested choices until the status
// line reports the batch; answers the status line. `reviewed` collects the identity review's
// rows.
async function dropAndImport(files, { shot = null, reviewed = [] } = {}) {
  await page.evaluate(() => { document.getElementById('statusBottom').textContent = ''; });
  await dropFiles(page, files);
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline) {
    const dialog = await topDialog(page, '.modal.visible, .tw-integrity-backdrop');
    if (!dialog) {
      const status = await statusLine();
      if (/^(Imported |No new logs imported|Import failed)/.test(status)) return status;
    } else {
      if (shot) {
        const png = await page.screenshot({ path: join(SHOTS, shot) });
        assert.ok(distinctColours(png) > 50, 'the import dialog is drawn');
        shot = null;
      }
      const rows = await dialog.$$eval('.import-review-row', (nodes) => nodes.map((n) => n.textContent));
      if (rows.length > 0 && reviewed.length === 0) reviewed.push(...rows);
      for (const selector of ['.import-apply', '.import-skip', 'button.primary:not([disabled])', '.tw-integrity-done']) {
        const button = await dialog.$(selector);
        if (button) {
          await button.click().catch(() => {});
          break;
        }
      }
    }
    await page.waitForTimeout(250);
  }
  throw new Error(`the import did not finish in time: ${await statusLine()}`);
}

// The Library list hides mark logs unless asked: shows them, answers the row titles, and takes
// the screenshot with them listed.
async function listedWithMarks(shot) {
  await page.evaluate(() => globalThis.__TW_APP__.library.list.setFilters({ showMarks: true }));
  await page.waitForTimeout(300);
  const titles = await page.$$eval('#logSidebarList .library-row .library-row-title', (nodes) => nodes.map((n) => n.textContent));
  await libraryShot(shot);
  await page.evaluate(() => globalThis.__TW_APP__.library.list.setFilters({ showMarks: false }));
  return titles;
}

async function libraryShot(name) {
  await page.waitForTimeout(500);
  const png = await page.screenshot({ path: join(SHOTS, name) });
  assert.ok(distinctColours(png) > 200, `${name} is not blank`);
}

function added(before, after) {
  const known = new Set(before.map((r) => JSON.stringify(r)));
  return after.filter((r) => !known.has(JSON.stringify(r)));
}

test('a VKX log with a RaceSense feed gives the boat log and its PIN and RC logs', async () => {
  const before = await catalogRecords();
  const reviewed = [];
  const status = await dropAndImport([{ name: 'Boat-3.vkx', bytes: fixtures['vkx-racesense'] }], { shot: 'vkx-import-dialog.png', reviewed });
  assert.match(status, /^Imported 3 new logs\./);
  assert.equal(reviewed.length, 1, `only the boat's identity is reviewed: ${JSON.stringify(reviewed)}`);
  const logs = added(before, await catalogRecords());
  assert.deepEqual(logs.map((r) => r.team).sort(), ['Boat', 'PIN', 'RC'], JSON.stringify(logs));
  assert.ok(logs.some((r) => r.name === 'RaceSense Start Line PIN') && logs.some((r) => r.name === 'RaceSense Start Line RC'), JSON.stringify(logs));
  for (const log of logs) assert.ok(Number.isFinite(log.startTs) && log.thumbnail, JSON.stringify(log));
  const titles = await listedWithMarks('library-after-vkx.png');
  for (const title of ['Boat-3.vkx', 'RaceSense Start Line PIN', 'RaceSense Start Line RC']) assert.ok(titles.includes(title), JSON.stringify(titles));
});

test('an earlier .tiw log is read by the in-page import runtime', async () => {
  // The page's resource timing buffer (250 entries) is full of the start-up's scripts by now.
  await page.evaluate(() => performance.clearResourceTimings());
  const before = await catalogRecords();
  const status = await dropAndImport([{ name: 'harbour.tiw', bytes: fixtures.tiw }]);
  assert.match(status, /^Imported 1 new log\./);
  const logs = added(before, await catalogRecords());
  assert.deepEqual(logs.map((r) => [r.name, r.team]), [['Harbour practice', 'Blue']]);
  // The desktop runtime does not offer "legacy-tiw": the in-page build's worker read it.
  const workers = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name)
    .filter((name) => /wasm-import-worker\.js|tillerwise_wasm\.wasm/.test(name)));
  assert.ok(workers.some((name) => name.includes('wasm-import-worker.js')), JSON.stringify(workers));
  await libraryShot('library-after-tiw.png');
});

test('a Velocitek RTK log gives the boat log and its PIN and RC logs', async () => {
  const before = await catalogRecords();
  const status = await dropAndImport([{ name: 'rtk-race.vtk', bytes: fixtures['vtk-rtk'] }]);
  assert.match(status, /^Imported 3 new logs\./);
  const logs = added(before, await catalogRecords());
  assert.equal(logs.length, 3, JSON.stringify(logs));
  assert.deepEqual(logs.map((r) => r.team).filter((t) => t === 'PIN' || t === 'RC').sort(), ['PIN', 'RC'], JSON.stringify(logs));
  const titles = await listedWithMarks('library-after-vtk.png');
  for (const log of logs) assert.ok(titles.includes(log.name), `${log.name} in ${JSON.stringify(titles)}`);
});

test('of the four real FIT files three import and the failure of the fourth is shown', async () => {
  const before = await catalogRecords();
  const cacheBefore = (await cacheEntryNames(server)).length;
  const names = readdirSync(FIT).filter((name) => name.endsWith('.fit')).sort();
  assert.equal(names.length, 4);
  const status = await dropAndImport(names.map((name) => ({ name, bytes: readFileSync(join(FIT, name)) })));
  assert.match(status, /^Imported 3 new logs\. 1 log could not be imported\./);
  const logs = added(before, await catalogRecords());
  assert.equal(logs.length, 3, JSON.stringify(logs));
  assert.equal((await cacheEntryNames(server)).length, cacheBefore + 3, 'the refused file leaves nothing in the cache');
  // The Library names the refused file with its message above the list.
  const notice = await page.$$eval('#libraryImportNotice:not([hidden]) li', (items) => items.map((item) => item.textContent));
  assert.equal(notice.length, 1, JSON.stringify(notice));
  assert.match(notice[0], /^lezyne-bad-endian\.fit: .*FIT decode failed for lezyne-bad-endian\.fit: /);
  await libraryShot('library-after-fit.png');
  assert.deepEqual(errors, []);
});
