// The page's entry points as a new user finds them, in Chromium against `tillerwise-beta --serve`
// (every request off 127.0.0.1 fails the test, the map tiles are a closed loopback port): Settings shows where logs are stored; the three
// real NMEA logs are imported, two are selected and exported (two downloads, byte for byte the
// saved copies), a copy removed behind the page's back is reported and stays selected; the
// exported files open again on a fresh profile, whose Track window draws them in their boat
// colours; the Report row is disabled; X with the Graph window in front saves its PNG. In browser
// mode "Choose Log Folder" in Settings opens the folder picker.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, unlinkSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { cacheDirOf, importAndOpenLogs, openMainWindow, waitForStartupReady } from './support/library-page.mjs';
import { decodePng, distinctColours } from './support/png-colours.mjs';
import { ASSETS_ROOT, startStaticServer } from './support/static-server.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';
import { showWindowAlone } from './support/window-page.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/page-entry-points');
const DIALOGS = { timeout: 180000, shots: SHOTS };
// A static server has no build step to write the release information.
const RELEASE_INFO = "globalThis.__TILLERWISE_RELEASE_INFO__ = Object.freeze({ productName: 'Tillerwise', version: '9.8.7' });";

const apps = [];
const foreign = [];
// The map tile services point at a closed loopback port: the Track window draws on its sea colour.
async function servedApp(name) {
  const app = await startServedApp(name, { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${await closedLoopbackPort()}`] });
  apps.push(app);
  await keepRequestsOnLoopback(app.context, foreign);
  return app;
}
before(() => mkdirSync(SHOTS, { recursive: true }));
after(async () => {
  for (const app of apps) await app.stop();
});

const hex = (colour) => [1, 3, 5].map((i) => Number.parseInt(colour.slice(i, i + 2), 16));
// How many pixels of a decoded PNG lie within `tolerance` of the colour, sampled every other pixel.
function pixelsNear(png, colour, tolerance = 40) {
  const want = hex(colour);
  let n = 0;
  for (let y = 0; y < png.height; y += 2) {
    for (let x = 0; x < png.width; x += 2) {
      const got = png.pixel(x, y);
      if (got.every((v, i) => Math.abs(v - want[i]) <= tolerance)) n += 1;
    }
  }
  return n;
}

// Shots of an element, saved, with more than one colour.
async function shotOf(page, selector, name) {
  const png = await page.locator(selector).screenshot({ path: join(SHOTS, `${name}.png`) });
  assert.ok(distinctColours(png) > 1, `${name} shows more than one colour`);
  return png;
}

// The downloads that `action` starts, `count` of them, saved under SHOTS/<prefix>-<name>.
async function downloadsOf(page, count, action, prefix) {
  const seen = [];
  const listener = (download) => seen.push(download);
  page.on('download', listener);
  try {
    await action();
    const deadline = Date.now() + 30000;
    while (seen.length < count && Date.now() < deadline) await page.waitForTimeout(100);
    await page.waitForTimeout(500);
  } finally {
    page.off('download', listener);
  }
  assert.equal(seen.length, count, `${count} downloads expected, ${seen.length} seen`);
  const files = [];
  for (const download of seen) {
    const path = join(SHOTS, `${prefix}-${download.suggestedFilename()}`);
    await download.saveAs(path);
    files.push({ name: download.suggestedFilename(), path, bytes: readFileSync(path) });
  }
  return files;
}

const selectRows = async (page, keys) => {
  await page.click('.library-select-toggle');
  for (const key of keys) await page.click(`#logSidebarList .library-row[data-key="${key}"]`);
};

test('log folder row, export of selected logs, the Report row and X over the Graph window', async () => {
  const app = await servedApp('entry-points');
  const { page, errors } = await openMainWindow(app.context, app.server.url);

  // Settings: the log folder row of the program's storage; a served page may be on another computer, so
  // the program opens its folder only from its own window.
  await page.click('#openSettingsBtn');
  await page.waitForSelector('#settingsPopup:not(.hidden) #cacheFolderBtn');
  assert.deepEqual(await page.evaluate(() => ({ value: document.getElementById('cacheFolderValue').textContent,
    button: document.getElementById('cacheFolderBtn').textContent, disabled: document.getElementById('cacheFolderBtn').disabled,
    title: document.getElementById('cacheFolderBtn').title, heading: document.getElementById('settingsLogFolderHeading').textContent })),
  { value: 'Logs are stored by Tillerwise.', button: 'Open Log Folder', disabled: true,
    title: 'Tillerwise opens its log folder only on the computer it runs on.', heading: 'Log folder' });
  await shotOf(page, '#settingsPopup', 'settings-serve');
  await page.click('#settingsDoneBtn');

  // The Report row: shown, disabled, with its reason.
  await page.click('#openWindowsMenuBtn');
  assert.deepEqual(await page.evaluate(() => ['reportWindowChooseBtn', 'showReport'].map((id) => {
    const node = document.getElementById(id);
    return [node.disabled, node.title, getComputedStyle(node).display !== 'none'];
  })), [[true, 'Written reports are not available yet', true], [true, 'Written reports are not available yet', true]]);
  await shotOf(page, '#windowsPopup', 'windows-menu');
  await page.click('#windowsPopupCloseBtn');

  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  const rows = await page.$$eval('#logSidebarList .library-row', (list) => list.map((row) => ({ key: row.dataset.key,
    title: row.querySelector('.library-row-title').textContent })));
  assert.equal(rows.length, 3);
  const cache = cacheDirOf(app.home);
  const entryOf = (key) => page.evaluate((k) => globalThis.__TW_APP__.library.catalog.get(k).cacheEntryName, key);

  // Select two and Export: two downloads, each the saved copy under its entry name.
  const chosen = rows.slice(0, 2);
  await selectRows(page, chosen.map((r) => r.key));
  assert.equal(await page.textContent('.library-selection-count'), '2 selected');
  await shotOf(page, '#logSidebarRoot', 'selection-bar');
  const exported = await downloadsOf(page, 2, () => page.click('.library-selection-export'), 'export');
  const entries = await Promise.all(chosen.map((r) => entryOf(r.key)));
  assert.deepEqual(exported.map((f) => f.name).sort(), [...entries].sort());
  for (const file of exported) assert.ok(file.bytes.equals(readFileSync(join(cache, file.name))), `${file.name} is the saved copy`);
  assert.equal(await page.textContent('#statusBottom'), 'Exported 2 logs.');
  assert.equal(await page.isHidden('.library-selection-bar'), true, 'a full success ends the selection');

  // A saved copy removed by hand: the other is exported, the missing one reported and kept selected.
  const gone = rows[2];
  unlinkSync(join(cache, await entryOf(gone.key)));
  await selectRows(page, [rows[0].key, gone.key]);
  const partial = await downloadsOf(page, 1, () => page.click('.library-selection-export'), 'partial');
  assert.deepEqual(partial.map((f) => f.name), [entries[0]]);
  assert.equal(await page.textContent('#statusBottom'), `Exported 1 of 2 logs. ${gone.title}: saved copy missing.`);
  assert.equal(await page.textContent('.library-selection-count'), '1 selected');
  assert.deepEqual(await page.$$eval('#logSidebarList .library-row-selected', (list) => list.map((row) => row.dataset.key)), [gone.key]);
  await shotOf(page, '#logSidebarRoot', 'selection-bar-missing');
  await page.click('.library-select-toggle');

  // X with the Graph window in front saves the graph's PNG, drawn in the boats' colours.
  await showWindowAlone(page, 'graphWindow', { left: 2, top: 1, width: 90, height: 70 });
  await page.waitForFunction(() => globalThis.__TW_APP__.graphWindow.getStatus() === 'ready'
    && globalThis.__TW_APP__.graphWindow.getDrawn()?.panes?.length > 0, null, { timeout: 60000 });
  const colours = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getPrepared().logs.map((l) => l.color));
  assert.equal(colours.length, 3);
  await page.locator('#workspace').click({ position: { x: 5, y: 5 } });
  const [png] = await downloadsOf(page, 1, () => page.keyboard.press('x'), 'shortcut');
  assert.match(png.name, /\.png$/);
  const image = decodePng(png.bytes);
  for (const colour of colours) assert.ok(pixelsNear(image, colour) > 20, `the graph PNG draws ${colour}`);
  assert.deepEqual(errors, []);

  // The exported files open again on a fresh profile: its Track window draws both boats.
  const fresh = await servedApp('entry-points-fresh');
  const second = await openMainWindow(fresh.context, fresh.server.url);
  await importAndOpenLogs(second.page, exported.map((f) => ({ name: f.name, bytes: f.bytes })), DIALOGS);
  const track = second.page;
  await track.waitForSelector('.time-slider-track', { timeout: 30000 });
  await track.waitForFunction(() => globalThis.__TW_APP__.graphWindow.getPrepared()?.logs?.length === 2, null, { timeout: 60000 });
  const trackColours = await track.evaluate(() => globalThis.__TW_APP__.graphWindow.getPrepared().logs.map((l) => l.color));
  await showWindowAlone(track, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 72 }, { toggle: '#showTrackNew' });
  await track.waitForFunction(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.logs?.length === 2
    && globalThis.__TW_APP__.trackWindow.controller.getLastPayload().logs.every((l) => l.selectedSourcePointCount > 0), null, { timeout: 90000 });
  await track.waitForTimeout(1000);
  const trackShot = decodePng(await shotOf(track, '#trackNewCanvas', 'fresh-profile-track'));
  assert.equal(trackColours.length, 2);
  for (const colour of trackColours) assert.ok(pixelsNear(trackShot, colour) > 20, `the track draws ${colour}`);
  assert.deepEqual(second.errors, []);
  assert.deepEqual(foreign, []);
});

test('browser mode: "Choose Log Folder" in Settings opens the folder picker', async () => {
  const server = await startStaticServer(undefined, new Map([['/js/runtime/app-release-info.js', ['text/javascript', RELEASE_INFO]]]));
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    await context.addInitScript(() => {
      globalThis.picks = 0;
      globalThis.showDirectoryPicker = async (options) => {
        globalThis.picks += 1;
        globalThis.pickMode = options && options.mode;
        return (await navigator.storage.getDirectory()).getDirectoryHandle('season-logs', { create: true });
      };
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    await page.goto(`${server.origin}/index.html`);
    await waitForStartupReady(page);
    await page.click('#openSettingsBtn');
    await page.waitForSelector('#settingsPopup:not(.hidden) #cacheFolderBtn');
    assert.equal(await page.textContent('#cacheFolderValue'), 'No log folder selected.');
    await page.getByRole('button', { name: 'Choose Log Folder' }).click();
    await page.waitForFunction(() => document.getElementById('cacheFolderValue').textContent === 'Log folder: season-logs', null, { timeout: 20000 });
    assert.deepEqual(await page.evaluate(() => [globalThis.picks, globalThis.pickMode]), [1, 'readwrite']);
    assert.equal(await page.textContent('#statusBottom'), 'Log folder selected: season-logs.');
    await shotOf(page, '#settingsPopup', 'settings-browser');
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await browser.close();
    await server.close();
  }
});
