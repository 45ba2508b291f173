// The Library in Chromium against `tillerwise-beta --serve` with a fresh home and a kept
// profile: logs saved in the cache appear with name, date and thumbnail; opening one attaches
// it in the page's session and shows its statistics; closing returns to "No log loaded"; a
// saved copy removed behind the page's back keeps its entry; after a restart and a reload the
// Library is still there. Dropped logs without a boat number are numbered by open order; a close
// during an open cancels it.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchPersistentBrowser } from './support/browser.mjs';
import { answerDialogsUntil, cacheDirOf, cacheEntryNames, dropFiles, importAndOpenLogs, ipc, libraryRows, openMainWindow, REAL_LOGS, saveInCache } from './support/library-page.mjs';
import { startServedApp } from './support/harness.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { restartablePort, startServe } from './support/program.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/library');
// The saved copies of a home: name and SHA-256 of each.
const cacheFiles = (dir) => readdirSync(cacheDirOf(dir)).filter((name) => name.toLowerCase().endsWith('.sw2')).sort()
  .map((name) => `${name} ${createHash('sha256').update(readFileSync(join(cacheDirOf(dir), name))).digest('hex')}`);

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

// The record fields that differ between two catalogue texts, as "file.field: before -> after".
function changedFields(beforeText, afterText) {
  const was = JSON.parse(beforeText);
  const now = JSON.parse(afterText);
  const clip = (value) => JSON.stringify(value)?.slice(0, 160);
  return JSON.stringify(now.flatMap((record, i) => Object.keys({ ...was[i], ...record })
    .filter((key) => JSON.stringify(record[key]) !== JSON.stringify(was[i]?.[key]))
    .map((key) => `${record.originalFileName}.${key}: ${clip(was[i]?.[key])} -> ${clip(record[key])}`)));
}

test('two unnumbered GPX logs take distinct numbers and colours by open order; a close during a three-log open leaves the Library as it was', async () => {
  const app = await startServedApp('library-open-order', { shots: SHOTS });
  try {
    // The command socket and the command requests pass through a gate that can hold the second
    // call of a command of the page.
    const gate = { command: null, count: 0, release: null };
    const pass = async (command) => {
      if (command !== gate.command) return;
      gate.count += 1;
      if (gate.count === 2) await new Promise((resolve) => { gate.release = resolve; });
    };
    await app.context.routeWebSocket(/\/ipc-socket$/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage(async (message) => {
        const bytes = Buffer.isBuffer(message) ? message : Buffer.from(message);
        await pass(JSON.parse(bytes.subarray(8, 8 + bytes.readUInt32LE(4)).toString('utf8')).command);
        server.send(message);
      });
    });
    await app.context.route(/\/ipc\/[^/?]+$/, async (route) => {
      await pass(decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop()));
      await route.continue();
    });
    const { page, errors } = await openMainWindow(app.context, app.server.url);
    // The first two name no boat number; the third, a Garmin log named in the team-number shape,
    // is boat 10.
    const gpx = [['24173415.gpx'], ['mtk_logger_m241.gpx'], ['garmin-forerunner-10.gpx', 'Falcon-10.gpx']]
      .map(([file, name = file]) => ({ name, bytes: readFileSync(join(REAL_LOGS, 'gpx', file)) }));
    await importAndOpenLogs(page, gpx.slice(0, 2), { shots: SHOTS });
    const opened = await page.evaluate(() => {
      const session = globalThis.__TW_APP__.session;
      return session.getOpenLogIds().map((id) => ({ id, boatNumber: session.logStore.getMeta(id).boatNumber }));
    });
    assert.deepEqual(opened.map((o) => o.boatNumber), [1, 2], JSON.stringify(opened));
    await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 70, height: 80 }, { toggle: '#showTrackNew' });
    await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.logs?.length === 2, null, { timeout: 60000 });
    const slots = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload().logs.map((log) => log.identity?.colorSlot));
    assert.equal(new Set(slots).size, 2, `two colour slots: ${slots}`);
    await page.waitForTimeout(500);
    const shot = await page.locator('#trackNewCanvas').screenshot({ path: join(SHOTS, 'two-gpx-by-open-order.png') });
    assert.ok(distinctColours(shot) > 20);

    // Close both, import a third; then open the three together and close one while they open.
    for (const { id } of opened) {
      const key = await page.evaluate((logId) => globalThis.__TW_APP__.library.catalog.list().find((r) => r.logId === logId)?.cacheEntryName.toLowerCase(), id);
      await page.click(`#logSidebarList .library-row[data-key="${key}"]`);
      await page.waitForFunction((k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'closed', key);
    }
    await dropFiles(page, gpx.slice(2));
    await answerDialogsUntil(page, () => globalThis.__TW_APP__.library.catalog.list().length === 3 && !document.querySelector('.modal.visible, .tw-integrity-backdrop')
      && /^Imported /.test(document.getElementById('statusBottom').textContent || ''), null, { shots: SHOTS });
    const before = { records: await page.evaluate(() => JSON.stringify(globalThis.__TW_APP__.library.catalog.catalogLogs())), files: cacheFiles(app.home) };
    // The second log's preparation is held until the user has closed it.
    gate.command = 'prepare_saved_log_cache_entry_packed';
    await page.click('.library-select-toggle');
    for (const key of await page.$$eval('#logSidebarList .library-row', (rows) => rows.map((row) => row.dataset.key))) {
      await page.click(`#logSidebarList .library-row[data-key="${key}"]`);
    }
    await page.click('.library-selection-open');
    await page.waitForFunction(() => document.getElementById('logSidebarList').getAttribute('aria-busy') === 'true');
    await page.waitForFunction(() => globalThis.__TW_APP__.session.getOpenLogIds().length === 1, null, { timeout: 60000 });
    for (let waited = 0; gate.count < 2 && waited < 30000; waited += 50) await new Promise((resolve) => { setTimeout(resolve, 50); });
    assert.ok(gate.count >= 2, 'the second log waits for its preparation (the third one\'s runs beside it)');
    assert.equal(await page.evaluate(() => globalThis.__TW_APP__.session.getOpenLogIds().length), 1);
    await page.click('.library-select-toggle');
    const opening = await page.$eval('#logSidebarList .library-row[data-state="opening"]', (row) => row.dataset.key);
    await page.screenshot({ path: join(SHOTS, 'three-opening.png') });
    await page.click(`#logSidebarList .library-row[data-key="${opening}"]`);
    gate.command = null;
    gate.release();
    await page.waitForFunction(() => !document.getElementById('logSidebarList').hasAttribute('aria-busy'), null, { timeout: 60000 });
    await page.waitForFunction(() => [...document.querySelectorAll('#logSidebarList .library-row')].every((row) => row.dataset.state === 'closed'));
    assert.deepEqual(await page.evaluate(() => globalThis.__TW_APP__.session.getOpenLogIds()), []);
    assert.equal(await page.textContent('#stats'), 'No log loaded');
    assert.doesNotMatch(await page.textContent('#statusBottom'), /Failed|Could not/);
    const records = await page.evaluate(() => JSON.stringify(globalThis.__TW_APP__.library.catalog.catalogLogs()));
    assert.equal(records, before.records, `the Library as before; changed: ${changedFields(before.records, records)}`);
    assert.deepEqual(cacheFiles(app.home), before.files, 'the saved copies as before');
    await page.screenshot({ path: join(SHOTS, 'three-open-cancelled.png') });
    // Opened again in the list's order (newest first: 24173415, the Garmin, the MTK logger), the
    // unnumbered logs take their places in the open sequence, 1 and 3, beside the Garmin's 10.
    await page.click('.library-select-toggle');
    for (const key of await page.$$eval('#logSidebarList .library-row', (rows) => rows.map((row) => row.dataset.key))) {
      await page.click(`#logSidebarList .library-row[data-key="${key}"]`);
    }
    await page.click('.library-selection-open');
    await page.waitForFunction(() => globalThis.__TW_APP__.session.getOpenLogIds().length === 3, null, { timeout: 60000 });
    const numbers = await page.evaluate(() => globalThis.__TW_APP__.session.getOpenLogIds().map((id) => globalThis.__TW_APP__.session.logStore.getMeta(id).boatNumber));
    assert.deepEqual([...numbers].sort((a, b) => a - b), [1, 3, 10]);
    assert.deepEqual(errors, []);
  } finally {
    await app.stop();
  }
});
