// The Library's filters, grouping and batch actions in Chromium against `tillerwise-beta
// --serve` with a fresh home, as a user works them: a title group opens and closes its logs,
// facets, search and a date range narrow the list, collapsed days and grouping are kept across
// a reload, selected logs are archived, restored and deleted (their saved copies too), and the
// row menu shows a log's file info.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchPersistentBrowser } from './support/browser.mjs';
import { cacheEntryNames, openMainWindow, rowsInsideSidebar, saveInCache } from './support/library-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { startServe } from './support/program.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/library');

let home;
let profile;

before(() => {
  home = mkdtempSync(join(tmpdir(), 'tw-library-filters-home-'));
  profile = mkdtempSync(join(tmpdir(), 'tw-library-filters-profile-'));
  mkdirSync(SHOTS, { recursive: true });
});

after(() => {
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

// The cards the list shows: log rows by key, groups by their member count.
const cards = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#logSidebarList .library-row'), (row) => ({
  key: row.dataset.key ?? null, group: row.dataset.group ? Number(row.dataset.members) : null, state: row.dataset.state,
  title: row.querySelector('.library-row-title')?.textContent ?? '', member: row.classList.contains('library-row-member'),
})));
const keysShown = async (page) => (await cards(page)).filter((c) => c.key).map((c) => c.key).sort();
const waitForCards = (page, predicate, arg) => page.waitForFunction(predicate, arg, { timeout: 30000 });
const waitForCount = (page, n) => page.waitForFunction((count) => document.querySelectorAll('#logSidebarList .library-row').length === count,
  n, { timeout: 30000 });

test('the Library groups, filters, keeps its preferences and runs batch actions on selected logs', async () => {
  const server = await startServe({ home, port: 0 });
  const context = await launchPersistentBrowser(profile);
  try {
    await saveInCache(server, 'gpx/24173415.gpx', 'gpx', 'import-blue.sw2', { eventName: 'Spring Cup', sailingClass: 'J70', teamName: 'Blue', headerTitle: 'Race 1' });
    await saveInCache(server, 'gpx/24173415.gpx', 'gpx', 'import-red.sw2', { eventName: 'Spring Cup', sailingClass: 'J70', teamName: 'Red', headerTitle: 'Race 1' });
    await saveInCache(server, 'kml/tracks.kml', 'kml', 'import-green.sw2', { eventName: 'Autumn Trophy', sailingClass: 'ILCA', teamName: 'Green' });
    await saveInCache(server, 'sailing-nmea/irene-2008-06-18-race.nmea', 'nmea', 'import-irene.sw2', { eventName: 'Autumn Trophy', sailingClass: 'ILCA', teamName: 'Irene' });
    await saveInCache(server, 'gpx/garmin-forerunner-10.gpx', 'gpx', 'import-run.sw2', { teamName: 'Runner' });
    const { page, errors } = await openMainWindow(context, server.url);

    // The two logs of one day and title are one card; its main action opens both, then closes both.
    await waitForCount(page, 4);
    const [group] = (await cards(page)).filter((c) => c.group);
    assert.deepEqual([group.group, group.title], [2, 'Race 1']);
    await page.click('#logSidebarList .library-group .library-group-expand');
    await waitForCards(page, () => document.querySelectorAll('#logSidebarList .library-row-member').length === 2);
    assert.deepEqual((await cards(page)).filter((c) => c.member).map((c) => c.key).sort(), ['import-blue.sw2', 'import-red.sw2']);
    await page.click('#logSidebarList .library-group');
    await waitForCards(page, () => document.querySelectorAll('#logSidebarList .library-row-member[data-state="open"]').length === 2);
    assert.equal((await page.evaluate(() => globalThis.__TW_APP__.session.getOpenLogIds())).length, 2);
    assert.equal(await page.$eval('#logSidebarList .library-group', (node) => node.dataset.state), 'open');
    const openLines = await page.evaluate(() => globalThis.__TW_APP__.debugLines.filter((line) => /saved_open_(preflight|preparation)/.test(line)));
    assert.deepEqual(openLines.map((line) => /saved_open_(\w+)/.exec(line)[1]), ['preflight', 'preflight', 'preparation', 'preparation'],
      'the batch is planned from previews of both files, then each is prepared natively for its attach');
    await page.click('#logSidebarList .library-group');
    await waitForCards(page, () => document.querySelectorAll('#logSidebarList .library-row[data-state="open"]').length === 0);
    assert.deepEqual(await page.evaluate(() => globalThis.__TW_APP__.session.getOpenLogIds()), []);
    await page.click('#logSidebarList .library-group .library-group-expand');
    await waitForCount(page, 4);

    // Facets: a class narrows the list; its own counts stay; the filter button counts it.
    await page.click('.library-filter-toggle');
    await page.click('.library-facet-chip[data-facet="class"][data-value="ILCA"]');
    await waitForCards(page, () => !document.querySelector('#logSidebarList .library-group'));
    assert.deepEqual(await keysShown(page), ['import-green.sw2', 'import-irene.sw2']);
    assert.deepEqual(await page.$$eval('.library-facet-chip[data-facet="class"]', (chips) => chips.map((c) => [c.textContent, c.getAttribute('aria-pressed')])),
      [['ILCA (2)', 'true'], ['J70 (2)', 'false']]);
    assert.equal(await page.textContent('.library-filter-toggle'), 'Filters (1)');
    await page.locator('#logSidebarRoot').screenshot({ path: join(SHOTS, 'library-filters.png') });
    assert.ok(distinctColours(await page.locator('#logSidebarRoot').screenshot()) > 40, 'the filter panel and the cards are drawn');
    await page.click('.library-filter-clear');
    await waitForCount(page, 4);

    // Search, then a date range typed as days.
    await page.fill('#librarySearchInput', 'autumn');
    await waitForCount(page, 2);
    assert.deepEqual(await keysShown(page), ['import-green.sw2', 'import-irene.sw2']);
    await page.fill('#librarySearchInput', '');
    await waitForCount(page, 4);
    await page.fill('.library-filter-date[data-filter="dateFrom"]', '2008-01-01');
    await page.press('.library-filter-date[data-filter="dateFrom"]', 'Tab');
    await page.fill('.library-filter-date[data-filter="dateTo"]', '2013-12-31');
    await page.press('.library-filter-date[data-filter="dateTo"]', 'Tab');
    await waitForCount(page, 2);
    assert.deepEqual(await keysShown(page), ['import-irene.sw2', 'import-run.sw2']);
    await page.fill('.library-filter-date[data-filter="dateTo"]', '2013-02-30');
    await page.press('.library-filter-date[data-filter="dateTo"]', 'Tab');
    assert.equal(await page.getAttribute('.library-filter-date[data-filter="dateTo"]', 'aria-invalid'), 'true');
    await page.click('.library-filter-clear');
    await waitForCount(page, 4);

    // Collapsed days and ungrouped titles are kept across a reload.
    await page.check('[data-filter="compactDates"]');
    await page.uncheck('[data-filter="compactByTitleDay"]');
    await waitForCount(page, 0);
    await page.reload();
    await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
    await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-day-toggle').length === 4, null, { timeout: 30000 });
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('tiw:virtualSidebarPrefs:v1'))),
      { compactByTitleDay: false, compactDates: true, logTypeMode: 'all' });
    assert.equal(await page.$$eval('#logSidebarList .library-row', (rows) => rows.length), 0);
    await page.click('#logSidebarList .library-day[data-day="2025-07-25"] .library-day-toggle');
    await waitForCount(page, 2);
    assert.equal((await cards(page)).some((c) => c.group), false, 'not grouped by title');
    await page.click('.library-filter-toggle');
    await page.uncheck('[data-filter="compactDates"]');
    await page.check('[data-filter="compactByTitleDay"]');
    await page.click('.library-filter-toggle');
    await waitForCount(page, 4);

    // Archive two selected logs, find them in the archived view, restore them.
    await page.click('.library-select-toggle');
    await page.click('#logSidebarList .library-row[data-key="import-green.sw2"]');
    await page.click('#logSidebarList .library-row[data-key="import-irene.sw2"]');
    assert.equal(await page.textContent('.library-selection-count'), '2 selected');
    await page.locator('#logSidebarRoot').screenshot({ path: join(SHOTS, 'library-selection.png') });
    await page.click('.library-selection-archive');
    await waitForCount(page, 2);
    assert.equal(await page.textContent('#statusBottom'), 'Archived 2 logs.');
    assert.equal(await page.isHidden('.library-selection-bar'), true, 'a full success ends the selection');
    await page.click('.library-filter-toggle');
    await page.check('[data-filter="archivedView"]');
    await waitForCount(page, 2);
    assert.deepEqual(await keysShown(page), ['import-green.sw2', 'import-irene.sw2']);
    await page.click('.library-select-toggle');
    await page.click('.library-select-all');
    await page.click('.library-selection-restore');
    await waitForCount(page, 0);
    assert.equal(await page.textContent('#statusBottom'), 'Restored 2 logs.');
    await page.uncheck('[data-filter="archivedView"]');
    await page.click('.library-filter-toggle');
    await waitForCount(page, 4);

    // The row menu: the file info of a log.
    await page.click('#logSidebarList .library-row[data-key="import-run.sw2"] .library-row-more');
    assert.deepEqual(await page.$$eval('.library-row-menu:not([hidden]) .library-row-menu-item', (items) => items.map((i) => i.textContent)),
      ['File info', 'Open', 'Delete']);
    await page.click('.library-row-menu-item[data-action="info"]');
    await page.waitForSelector('.app-confirm-dialog:not([hidden])');
    assert.match(await page.textContent('.app-confirm-message'), /^File: import-run\.sw2\n[\s\S]*Team: Runner/);
    await page.click('.app-confirm-ok');

    // Delete two selected logs: their entries and saved copies go.
    await page.click('.library-select-toggle');
    await page.click('#logSidebarList .library-row[data-key="import-green.sw2"]');
    await page.click('#logSidebarList .library-row[data-key="import-run.sw2"]');
    await page.click('.library-selection-delete');
    await page.waitForSelector('.app-confirm-dialog:not([hidden])');
    assert.equal(await page.textContent('.app-confirm-message'), 'Delete 2 logs from the Library? Their saved copies are removed from the log folder.');
    await page.click('.app-confirm-ok');
    await page.waitForFunction(() => /^Deleted 2 logs\./.test(document.getElementById('statusBottom').textContent), null, { timeout: 30000 });
    assert.equal(await page.textContent('#statusBottom'), 'Deleted 2 logs. Cache removed 2.');
    await waitForCount(page, 2);
    assert.deepEqual(await cacheEntryNames(server), ['import-blue.sw2', 'import-irene.sw2', 'import-red.sw2']);

    assert.equal(await rowsInsideSidebar(page), true, 'every card lies inside the sidebar');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
  }
});
