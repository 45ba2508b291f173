// The Library in Chromium against `tillerwise-beta --serve` with a fresh home and a kept
// profile: logs saved in the cache appear with name, date and thumbnail; opening one attaches
// it in the page's session and shows its statistics; closing returns to "No log loaded"; a
// saved copy removed behind the page's back keeps its entry; after a restart and a reload the
// Library is still there.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchPersistentBrowser } from './support/browser.mjs';
import { cacheDirOf, cacheEntryNames, ipc, libraryRows, openMainWindow, saveInCache } from './support/library-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { restartablePort, startServe } from './support/program.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/library');

let home;
let profile;
let port;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tw-library-home-'));
  profile = mkdtempSync(join(tmpdir(), 'tw-library-profile-'));
  mkdirSync(SHOTS, { recursive: true });
  port = await restartablePort();
});

after(() => {
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

test('saved logs are listed, opened into the session, closed, kept when missing and restored after a restart', async () => {
  let server = await startServe({ home, port });
  let context = await launchPersistentBrowser(profile);
  try {
    await saveInCache(server, 'gpx/24173415.gpx', 'gpx', 'import-gpx-24173415.sw2');
    await saveInCache(server, 'kml/tracks.kml', 'kml', 'import-kml-tracks.sw2');
    const { page, errors } = await openMainWindow(context, server.url);
    await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-row').length === 2, null, { timeout: 30000 });
    const rows = await libraryRows(page);
    for (const row of rows) {
      assert.notEqual(row.title, '', JSON.stringify(row));
      assert.match(row.time, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}/, JSON.stringify(row));
      assert.ok(row.thumbnailPoints >= 2, `a thumbnail is drawn: ${JSON.stringify(row)}`);
      assert.equal(row.state, 'closed');
    }
    assert.equal(await page.textContent('#stats'), 'No log loaded');

    // Open the first entry: it is attached in the page's session and its statistics show.
    const first = rows[0].key;
    await page.click(`#logSidebarList .library-row[data-key="${first}"]`);
    await page.waitForFunction((key) => document.querySelector(`#logSidebarList .library-row[data-key="${key}"]`)?.dataset.state === 'open',
      first, { timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('stats').textContent !== 'No log loaded', null, { timeout: 30000 });
    const opened = await page.evaluate(async () => {
      const app = globalThis.__TW_APP__;
      const record = app.library.catalog.list().find((r) => r.isOpen);
      return { logId: record.logId, info: JSON.stringify(await app.session.sessionInfo()), stats: document.getElementById('stats').textContent,
        background: getComputedStyle(document.querySelector('#logSidebarList .library-row[data-state="open"]')).backgroundColor };
    });
    assert.deepEqual(JSON.parse(opened.info).openLogIds, [opened.logId], `session info lists ${opened.logId}: ${opened.info.slice(0, 400)}`);
    assert.notEqual(opened.stats, 'No log loaded');
    assert.match(opened.stats, /points/);
    assert.equal(opened.background, 'rgba(30, 196, 206, 0.35)');

    const shot = await page.screenshot({ path: join(SHOTS, 'library-open.png') });
    assert.ok(distinctColours(shot) > 200, 'the window shows many colours');
    const inside = await page.evaluate(() => {
      const sidebar = document.getElementById('logSidebarRoot').getBoundingClientRect();
      return Array.from(document.querySelectorAll('#logSidebarList .library-row'), (row) => {
        const r = row.getBoundingClientRect();
        return r.left >= sidebar.left - 1 && r.right <= sidebar.right + 1 && r.top >= sidebar.top - 1 && r.bottom <= sidebar.bottom + 1 && r.height > 40;
      });
    });
    assert.deepEqual(inside, [true, true], 'the rows lie inside the sidebar');
    const sidebarShot = await page.locator('#logSidebarRoot').screenshot({ path: join(SHOTS, 'library-sidebar.png') });
    assert.ok(distinctColours(sidebarShot) > 40, 'the sidebar shows its thumbnails and texts');

    // Close it again.
    await page.click(`#logSidebarList .library-row[data-key="${first}"]`);
    await page.waitForFunction((key) => document.querySelector(`#logSidebarList .library-row[data-key="${key}"]`)?.dataset.state === 'closed',
      first, { timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('stats').textContent === 'No log loaded');
    const afterClose = await page.evaluate(async () => globalThis.__TW_APP__.session.getOpenLogIds());
    assert.deepEqual(afterClose, []);

    // A saved copy removed behind the page's back: the entry stays, and the refresh says so.
    const second = rows[1].key;
    const file = readdirSync(cacheDirOf(home)).find((name) => name.toLowerCase() === second);
    unlinkSync(join(cacheDirOf(home), file));
    const refreshed = await page.evaluate(() => globalThis.__TW_APP__.library.refreshFromCache('test_refresh'));
    assert.equal(refreshed.missing, 1);
    assert.match(refreshed.statusText, /^Logs refreshed\. 1 saved copies could not be found; their Library entries have been kept\./);
    assert.equal((await libraryRows(page)).length, 2);
    assert.deepEqual(await cacheEntryNames(server), [first]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
  }

  // After a restart of the program and a reload, the Library comes back.
  server = await startServe({ home, port });
  context = await launchPersistentBrowser(profile);
  try {
    const { page, errors } = await openMainWindow(context, server.url);
    await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-row').length === 2, null, { timeout: 30000 });
    const rows = await libraryRows(page);
    assert.equal(rows.filter((row) => row.thumbnailPoints >= 2).length, 2);
    assert.equal(await page.textContent('#stats'), 'No log loaded');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
  }
});
