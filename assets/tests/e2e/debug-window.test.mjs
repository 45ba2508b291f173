// The Debug window as a new user meets it, in Chromium against `tillerwise-beta --serve` with a
// fresh home and no host but 127.0.0.1 reachable: a real race log is dropped, imported and
// opened; "Debug" from the Windows list shows the lines of that import and open under their
// folders with the status line of the core's operations; the folders popup hides the import
// folder; the level and text filters narrow the list; Pause holds it; Copy without a clipboard
// and Export save the lines as text files. Markup in a line stays text.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const LOG = 'irene-2008-06-18-race.nmea';
const LOG_PATH = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea', LOG);
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/debug-window');
const DIALOGS = { timeout: 120000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  app = await startServedApp('debug-window', { shots: SHOTS });
  await keepRequestsOnLoopback(app.context, foreign);
  // A page without a clipboard: Copy falls back to a file.
  await app.context.addInitScript(() => {
    try {
      Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
    } catch {
      // the test then sees a clipboard
    }
  });
});
after(() => app?.stop());

const lineTexts = (page) => page.$$eval('#debugWindow .debug-line', (rows) => rows.map((row) => ({
  folder: row.dataset.folder, text: row.querySelector('.debug-line-text').textContent })));

async function shot(page, selector, name) {
  const png = await page.locator(selector).screenshot({ path: join(SHOTS, `${name}.png`) });
  assert.ok(distinctColours(png) > 1, `${name} shows more than one colour`);
}

async function downloadOf(page, action) {
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), action()]);
  const path = join(SHOTS, `download-${download.suggestedFilename()}`);
  await download.saveAs(path);
  return { name: download.suggestedFilename(), text: readFileSync(path, 'utf8') };
}

test('the Debug window lists the lines of an import and open under their folders, filters, pauses, copies and exports them', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, [{ name: LOG, bytes: readFileSync(LOG_PATH) }], DIALOGS);

  // "Debug" from the Windows list; the other windows are closed to make room.
  await page.click('#openWindowsMenuBtn');
  await page.click('[data-window-select="debugWindow"]');
  if (await page.locator('#windowsPopup').isVisible()) await page.click('#windowsPopupCloseBtn');
  await page.waitForFunction(() => globalThis.__TW_APP__.windowShell.isVisible('debugWindow'));
  await page.evaluate(() => {
    const shell = globalThis.__TW_APP__.windowShell;
    for (const id of shell.getZOrder()) if (id !== 'debugWindow' && shell.isVisible(id)) shell.setVisible(id, false, { reason: 'test' });
    shell.bringToFront('debugWindow');
    const win = document.getElementById('debugWindow');
    Object.assign(win.style, { left: '2%', top: '2%', width: '62%', height: '62%' });
  });
  assert.equal(await page.locator('#debugWindow .window-empty-state').count(), 0);

  // Debug lines are shown too, so the import and open lines appear.
  await page.check('#debugWindow [data-debug-level="debug"]');
  await page.waitForFunction(() => document.querySelectorAll('#debugWindow .debug-line').length > 5);
  const lines = await lineTexts(page);
  const importLines = lines.filter((line) => line.folder.startsWith('IMPORT'));
  const openLines = lines.filter((line) => line.folder.startsWith('OPEN'));
  assert.ok(importLines.length > 0, JSON.stringify(lines.slice(-40), null, 1));
  assert.ok(openLines.length > 0, JSON.stringify(lines.slice(-40), null, 1));
  for (const line of [...importLines, ...openLines]) assert.match(line.text, /^\d\d:\d\d:\d\d\.\d\d\d \[(DEBUG|WARN|ERROR)\] \[/);
  assert.ok(importLines.some((line) => line.text.includes(`file=${LOG}`)), 'the import names its file');
  const status = await page.textContent('#debugWindow [data-debug="status"]');
  assert.match(status, /^[A-Za-z0-9]+: (completed|running)/);
  assert.match(status, /\d+ of 3000 lines/);

  // The folder tree: the registry's folders with the import folder's line count.
  await page.click('#debugWindow [data-debug="folders"]');
  await page.waitForSelector('#debugFoldersPopup:not(.hidden) .debug-folder');
  const importRow = page.locator('#debugFoldersPopup .debug-folder[data-folder-path="IMPORT"]');
  assert.match(await importRow.locator('.debug-folder-count').textContent(), /^\d+ lines?$/);
  assert.ok(await page.locator('#debugFoldersPopup .debug-folder[data-folder-path="SYSTEM"]').count() === 1);
  await shot(page, '#debugFoldersPopup', 'folders-popup');
  await page.click('#debugFoldersPopup .popup-close');
  await shot(page, '#debugWindow', 'debug-window-dark');
  await page.fill('#debugWindow [data-debug="text-filter"]', '] [IMPORT');
  await page.waitForFunction(() => [...document.querySelectorAll('#debugWindow .debug-line')].every((row) => row.dataset.folder.startsWith('IMPORT')));
  await shot(page, '#debugWindow', 'debug-window-import-lines');
  await page.fill('#debugWindow [data-debug="text-filter"]', '');
  await page.click('#debugWindow [data-debug="folders"]');
  await page.waitForSelector('#debugFoldersPopup:not(.hidden) .debug-folder');

  // The folder search keeps the matches and their ancestors.
  await page.fill('#debugFoldersPopup [data-debug="folder-search"]', 'stall');
  assert.deepEqual(await page.$$eval('#debugFoldersPopup .debug-folder', (rows) => rows.map((row) => row.dataset.folderPath)),
    ['SYSTEM', 'SYSTEM/OBSERVABILITY', 'SYSTEM/OBSERVABILITY/STALL']);
  await page.fill('#debugFoldersPopup [data-debug="folder-search"]', '');

  // Hiding the import folder removes its debug lines.
  await importRow.locator('input[type="checkbox"]').uncheck();
  await page.waitForFunction(() => ![...document.querySelectorAll('#debugWindow .debug-line-debug')].some((row) => row.dataset.folder.startsWith('IMPORT')));
  assert.ok((await lineTexts(page)).some((line) => line.folder.startsWith('OPEN')));
  await page.click('#debugFoldersPopup .popup-close');

  // The level and text filters narrow the list; markup in a line stays text.
  await page.evaluate(() => globalThis.__TW_APP__.debugController.appendLog('[OPEN] marker <b id="injected">bold</b> line', 'WARN'));
  await page.fill('#debugWindow [data-debug="text-filter"]', 'marker <b');
  await page.waitForFunction(() => document.querySelectorAll('#debugWindow .debug-line').length === 1);
  assert.equal(await page.locator('#injected').count(), 0);
  assert.match((await lineTexts(page))[0].text, /marker <b id="injected">bold<\/b> line$/);
  await page.uncheck('#debugWindow [data-debug-level="warn"]');
  await page.waitForSelector('#debugWindow .debug-empty');
  await page.check('#debugWindow [data-debug-level="warn"]');
  await page.fill('#debugWindow [data-debug="text-filter"]', '');
  await page.waitForFunction(() => document.querySelectorAll('#debugWindow .debug-line').length > 1);

  // Pause holds the list: new lines are counted, not kept.
  const before = await page.evaluate(() => globalThis.__TW_APP__.debugController.getLogSnapshot().nextSeq);
  await page.click('#debugWindow [data-debug="pause"]');
  await page.evaluate(() => {
    for (let i = 0; i < 5; i += 1) globalThis.__TW_APP__.debugController.appendLog(`[OPEN] paused line ${i}`, 'WARN');
  });
  await page.waitForFunction(() => /Resume debug logging \(\d+ skipped\)/.test(document.querySelector('#debugWindow [data-debug="pause"]').textContent));
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.debugController.getLogSnapshot().nextSeq), before);
  assert.equal((await lineTexts(page)).some((line) => line.text.includes('paused line')), false);
  await page.click('#debugWindow [data-debug="pause"]');
  assert.equal(await page.textContent('#debugWindow [data-debug="pause"]'), 'Pause debug logging');

  // Copy without a clipboard downloads the visible lines; Export saves every retained one.
  const copied = await downloadOf(page, () => page.click('#debugWindow [data-debug="copy"]'));
  assert.match(copied.name, /^debug_log_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.txt$/);
  assert.match(copied.text, /^Tillerwise Debug\nApp: Tillerwise \S+ \(build [0-9a-z]+\)\nHost: linux \(desktop\), environment beta\n(?:.+\n){8}Viewport: \d+x\d+ @ [\d.]+\nCore activity: /);
  assert.match(copied.text, /\nLogs: \d+ open, time range /);
  assert.match(copied.text, /Scope: visible messages/);
  assert.ok(copied.text.includes('marker <b id="injected">bold</b> line'));
  await page.waitForFunction(() => document.getElementById('statusBottom').textContent === 'Clipboard blocked. Debug log downloaded.');
  const exported = await downloadOf(page, () => page.click('#debugWindow [data-debug="export"]'));
  assert.match(exported.text, /Scope: all retained messages/);
  assert.match(exported.text, /Included: \d+; retained: \d+ of 3000; evicted: 0/);
  assert.ok(exported.text.split('\n').some((line) => /\[IMPORT/.test(line)), 'the export keeps the hidden folder\'s lines');
  assert.equal(await page.textContent('#statusBottom'), 'Debug log exported.');

  // The light theme.
  await page.evaluate(() => globalThis.__TW_APP__.appearance.setAppLightMode(true, false));
  await page.waitForTimeout(300);
  await shot(page, '#debugWindow', 'debug-window-light');
  await page.click('#debugWindow [data-debug="folders"]');
  await page.waitForSelector('#debugFoldersPopup:not(.hidden) .debug-folder');
  await shot(page, '#debugFoldersPopup', 'folders-popup-light');
  await page.click('#debugFoldersPopup .popup-close');

  // After a restart the window's settings are back: debug lines shown, the import folder hidden.
  await page.reload();
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
  assert.deepEqual(await page.evaluate(() => {
    const settings = globalThis.__TW_APP__.debugController.getSnapshot();
    return [settings.debugCategoryFilters.debug, settings.debugFolderTreeSelection.IMPORT, settings.debugTextFilterQuery];
  }), [true, false, '']);
  assert.equal(await page.evaluate(() => globalThis.__TW_PAGE_EXIT_SNAPSHOT__ === undefined), true, 'a fresh page');

  assert.deepEqual(errors.map(String), []);
  assert.deepEqual(foreign, []);
});
