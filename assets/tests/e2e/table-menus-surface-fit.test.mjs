// The Table window's row and boat menus and the Fit / Scroll choice of other windows' tables, in
// Chromium against `tillerwise-beta --serve` with three real NMEA logs: "Explain value" shows the
// value's explanation in the page's dialog, "Edit log" opens the Edit Open Logs dialog on that
// boat's log; the Values window switched to Fit and the maneuver list to Scroll keep their
// choice after a reload. Every request off 127.0.0.1 fails the test.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow, waitForStartupReady } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone, showWindowToo } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/table-menus-surface-fit');
const DIALOGS = { timeout: 120000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  app = await startServedApp('tablemenus', { shots: SHOTS });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

const pressed = (page, windowId) => page.$eval(`#${windowId} .surface-fit-choice [aria-pressed="true"]`, (b) => b.dataset.surfaceFit);

test('three real logs: Explain value and Edit log from the table menus; Fit and Scroll kept over a reload', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 90000 });
  await showWindowAlone(page, 'tableWindow', { left: 2, top: 1, width: 70, height: 80 }, { toggle: '#showTable' });
  await page.waitForFunction(() => {
    const t = globalThis.__TW_APP__.tableWindow;
    return t.getStatus() === 'ready' && t.getShownBoats().length === 3 && document.querySelector('#tableWindow tr.table-metric-row[data-sort-key="sog"]');
  }, null, { timeout: 90000 });

  // A metric row's menu: its four buttons; "Explain value" tells how the cells are made.
  await page.click('#tableWindow tr.table-metric-row[data-sort-key="sog"] td.table-row-label', { button: 'right' });
  const menu = page.locator('[data-table="sort-menu"]');
  await menu.waitFor();
  assert.deepEqual(await menu.locator('button').allInnerTexts(), ['Best left', 'Worst left', 'Edit value', 'Explain value']);
  assert.equal(await menu.locator('[data-table-sort="edit"]').isEnabled(), true);
  await page.click('[data-table="sort-menu"] [data-table-sort="explain"]');
  const dialog = page.locator('.app-confirm-dialog:not([hidden])');
  await dialog.waitFor();
  const label = await page.$eval('#tableWindow tr.table-metric-row[data-sort-key="sog"] td.table-row-label', (td) => td.firstChild.textContent.trim());
  assert.equal(await dialog.locator('.app-confirm-title').innerText(), label);
  const explained = (await dialog.locator('.app-confirm-message').innerText()).split('\n');
  assert.ok(explained[0].includes('sog'), explained[0]);
  assert.ok(explained.includes("Each boat's cell is the time-weighted average of the selected rows of its log."), explained.join(' | '));
  assert.ok(explained.includes('Higher values are better: rank #1 is the highest.'), explained.join(' | '));
  assert.ok(explained.some((line) => line.startsWith('Read from the column ')), explained.join(' | '));
  assert.equal(await dialog.locator('.app-confirm-cancel').isVisible(), false);
  await page.screenshot({ path: join(SHOTS, 'table-explain-value.png') });
  await dialog.locator('.app-confirm-ok').click();
  await page.waitForSelector('.app-confirm-dialog', { state: 'hidden' });
  // A leg column has nothing to edit.
  await page.click('#tableWindow tr.table-metric-row[data-sort-key="!Time"] td.table-row-label', { button: 'right' });
  assert.equal(await page.locator('[data-table="sort-menu"] [data-table-sort="edit"]').isEnabled(), false);

  // A boat's menu: "Edit log" opens the Edit Open Logs dialog on that boat's log.
  const boat = await page.$eval('#tableWindow thead th[data-log-id]', (th) => ({ logId: th.dataset.logId }));
  await page.click(`#tableWindow thead th[data-log-id="${boat.logId}"]`, { button: 'right' });
  await page.locator('[data-table="role-menu"]').waitFor();
  await page.click('[data-table="role-menu"] [data-table-role="edit-log"]');
  await page.waitForSelector('#editOpenLogsModal.visible');
  assert.match(await page.locator('#editOpenLogsModal .modal-head h2').innerText(), /^Edit Log: \S/);
  await page.screenshot({ path: join(SHOTS, 'table-edit-log.png') });
  await page.click('#editOpenLogsModal [data-log-meta="top-cancel"]');
  await page.waitForSelector('#editOpenLogsModal.visible', { state: 'detached' });

  // Values: Scroll by default, switched to Fit; the maneuver list: Fit by default, switched to Scroll.
  await showWindowAlone(page, 'valuesWindow', { left: 2, top: 1, width: 45, height: 40 }, { toggle: '#showValues' });
  await page.waitForFunction(() => globalThis.__TW_APP__.valuesWindow.getStatus() === 'ready' && document.querySelectorAll('#valuesWindow tbody tr').length > 5, null, { timeout: 90000 });
  assert.equal(await pressed(page, 'valuesWindow'), 'scroll');
  const scrolled = await page.$eval('#valuesWindow .values-scroll', (area) => ({ scrolls: area.scrollHeight > area.clientHeight, transform: area.querySelector('table').style.transform }));
  assert.deepEqual(scrolled, { scrolls: true, transform: '' });
  await page.click('#valuesWindow [data-surface-fit="fit"]');
  const fitted = () => page.waitForFunction(() => {
    const area = document.querySelector('#valuesWindow .values-scroll');
    const table = area.querySelector('table');
    const box = table.getBoundingClientRect();
    const room = area.getBoundingClientRect();
    return /scale\(/.test(table.style.transform) && box.height <= room.height + 1 && box.width <= room.width + 1;
  }, null, { timeout: 30000 });
  await fitted();
  await page.locator('#valuesWindow').screenshot({ path: join(SHOTS, 'values-fit.png') });

  await showWindowToo(page, 'maneuversListWindow', { left: 50, top: 1, width: 45, height: 60 }, '#showManeuversListWindow');
  await page.waitForSelector('#maneuversListWindow .surface-fit-choice');
  assert.equal(await pressed(page, 'maneuversListWindow'), 'fit');
  // Fit zooms the list to the window's width; its rows still scroll.
  await page.waitForFunction(() => {
    const area = document.querySelector('#maneuversListWindow [data-maneuver="list-table"]');
    const table = area.querySelector('table');
    if (!table || table.rows.length < 3 || !table.style.zoom) return false;
    const width = table.getBoundingClientRect().width;
    return width <= area.clientWidth + 1 && width >= area.clientWidth - 2;
  }, null, { timeout: 90000 });
  await page.locator('#maneuversListWindow').screenshot({ path: join(SHOTS, 'maneuver-list-fit.png') });
  await page.click('#maneuversListWindow [data-surface-fit="scroll"]');
  assert.equal(await page.$eval('#maneuversListWindow [data-maneuver="list-table"] table', (t) => t.style.zoom), '');
  assert.equal(await page.$eval('#maneuversListWindow [data-maneuver="list-table"]', (area) => area.dataset.surfaceFit), 'scroll');
  await page.locator('#maneuversListWindow').screenshot({ path: join(SHOTS, 'maneuver-list-scroll.png') });
  await page.waitForFunction(() => {
    const fits = globalThis.__TW_APP__.hostRuntime.readFeatureSettings('table')?.surfaceAutoFit;
    return fits?.values === true && fits?.['maneuvers-list'] === false;
  }, null, { timeout: 30000 });

  // After a reload both windows come back with their choice, the others with their defaults.
  await page.reload();
  await waitForStartupReady(page);
  assert.deepEqual(await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('table')?.surfaceAutoFit),
    { race: true, 'maneuvers-list': false, 'maneuvers-summary': true, segments: true, values: true, lines: false, xy: false });
  await showWindowAlone(page, 'valuesWindow', { left: 2, top: 1, width: 45, height: 40 }, { toggle: '#showValues' });
  assert.equal(await pressed(page, 'valuesWindow'), 'fit');
  await showWindowToo(page, 'maneuversListWindow', { left: 50, top: 1, width: 45, height: 60 }, '#showManeuversListWindow');
  assert.equal(await pressed(page, 'maneuversListWindow'), 'scroll');
  assert.equal(await page.$eval('#maneuversListWindow [data-maneuver="list-table"]', (area) => area.dataset.surfaceFit), 'scroll');
  await showWindowToo(page, 'raceWindow', { left: 2, top: 45, width: 45, height: 45 }, '#showRace');
  assert.equal(await pressed(page, 'raceWindow'), 'fit');

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
