// "Cut SailGP Races" from the library's selection bar in Chromium against `tillerwise-beta
// --serve`. (a) Two real SailGP boat logs imported and opened: offered for them, refused while the
// SailGP features are off, and, once on, their three races cut from the logs' resident data into
// one log per boat and race. (b) A SailGP CSV of two races left closed after its import: cut from
// its saved copy, and a race log opened on the Track window.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, test } from 'node:test';

import { answerDialogsUntil, clickAnsweringDialogs, dropFiles, importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { decodePng } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';
import { showWindowAlone } from './support/window-page.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailgp');
const SHOTS = process.env.TW_SHOTS ?? resolve(ASSETS_ROOT, '../test-results/e2e/sailgp-race-cut');
const DIALOGS = { timeout: 240000, shots: SHOTS };

const apps = [];
after(() => Promise.all(apps.map((app) => app.stop())));
async function start(name) {
  const tilePort = await closedLoopbackPort();
  const app = await startServedApp(name, { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  apps.push(app);
  app.foreign = [];
  await keepRequestsOnLoopback(app.context, app.foreign);
  return app;
}

const statusIs = (page, text) => page.waitForFunction((t) => document.getElementById('statusBottom').textContent === t, text, { timeout: 120000 })
  .catch(async () => assert.fail(`status: ${await page.textContent('#statusBottom')}`));
const catalogTitles = (page) => page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().map((r) => [r.logName, r.teamName, r.raceNumber ?? null]).sort());

// The review's summary and its rows' number and title.
const review = (page) => page.evaluate(() => {
  const modal = document.getElementById('sailGpRaceCutModal');
  return {
    summary: modal.querySelector('.sailgp-race-cut-summary')?.textContent,
    rows: Array.from(modal.querySelectorAll('.sailgp-race-cut-row'), (row) => [row.querySelector('.sailgp-race-cut-number').value,
      row.querySelector('.sailgp-race-cut-title').value]),
  };
});

async function selectAndCut(page, keys) {
  await page.click('.library-select-toggle');
  for (const key of keys) await page.click(`#logSidebarList .library-row[data-key="${key}"]`);
  await page.locator('.library-selection-sailgp-race-cut').click();
}

test('(a) Cut SailGP Races: offered for SailGP logs, refused while the SailGP features are off, then cutting the open logs\' races', async () => {
  const app = await start('sailgp-cut-open');
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, ['USA.csv', 'ITA.csv'].map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  const keys = await page.$$eval('#logSidebarList .library-row[data-key]', (rows) => rows.map((r) => r.dataset.key));
  assert.equal(keys.length, 2);
  await page.click('.library-select-toggle');
  assert.equal(await page.locator('.library-selection-sailgp-race-cut').count(), 0, 'nothing selected, nothing offered');
  await page.click('.library-select-toggle');
  await selectAndCut(page, keys);
  await statusIs(page, 'Cut SailGP Races is unavailable in this build.');
  assert.equal(await page.locator('#sailGpRaceCutModal.visible').count(), 0);

  // On, the resident logs are planned from their official leg counter: races 5, 6 and 7 of the day.
  // The logs hold the raw race numbers (25011905...) at single precision, so the proposals may be
  // off by one; the numbers and titles typed in the review are the ones saved.
  await page.evaluate(() => globalThis.__TW_APP__.sessionFeatures.setSessionFeatureEnabled('sailgp', true));
  await page.locator('.library-selection-sailgp-race-cut').click();
  await page.waitForSelector('#sailGpRaceCutModal.visible', { timeout: 60000 }).catch(async () => assert.fail(`status: ${await page.textContent('#statusBottom')}`));
  const shown = await review(page);
  assert.equal(shown.summary, 'Found 3 SailGP race candidates across 2 full-day logs. Edit race numbers or titles, then choose which races to cut.');
  assert.equal(shown.rows.length, 3);
  for (const [index, race] of [5, 6, 7].entries()) {
    const row = `#sailGpRaceCutModal .sailgp-race-cut-row:nth-child(${index + 1})`;
    assert.match(await page.textContent(`${row} .sailgp-race-cut-hint`), /\| 2 boats \| raw .* \| legs 1, 2, 3, 4, 5, 6, 7 \| teams ITA, USA$/);
    await page.fill(`${row} .sailgp-race-cut-number`, String(2025011900 + race));
    await page.fill(`${row} .sailgp-race-cut-title`, `Race ${race}`);
  }
  await page.locator('#sailGpRaceCutModal .modal-card').screenshot({ path: join(SHOTS, 'cut-sailgp-races-review.png') });
  await page.click('#sailGpRaceCutModal .sailgp-race-cut-apply');
  await statusIs(page, 'Cut SailGP Races created 6 logs.');
  const titles = await catalogTitles(page);
  for (const race of [5, 6, 7]) {
    for (const team of ['ITA', 'USA']) assert.ok(titles.some(([name, t, n]) => name === `Race ${race}` && t === team && n === 2025011900 + race), JSON.stringify(titles));
  }
  assert.equal(titles.length, 8, JSON.stringify(titles));
  assert.deepEqual(errors.map((e) => e.message), []);
  assert.deepEqual(app.foreign, []);
});

// One boat, two races on the leg counter 1, 2, 3, 0, 1, 2: a loop sailed near Auckland, a row a second.
function twoRaceCsv() {
  const t0 = Date.UTC(2025, 0, 19, 3, 0, 0);
  const lines = ['BOAT,DATETIME,LATITUDE_GPS_unk,LONGITUDE_GPS_unk,BOAT_SPEED_km_h_1,GPS_COG_deg,TRK_LEG_NUM_unk,TRK_RACE_NUM_unk'];
  const legs = [1, 2, 3, 0, 1, 2];
  const rows = 1200;
  for (let i = 0; i < rows; i += 1) {
    const leg = legs[Math.floor((i * legs.length) / rows)];
    const a = (i / rows) * 4 * Math.PI;
    const lat = -36.83 + 0.01 * Math.sin(a);
    const lon = 174.76 + 0.015 * Math.sin(a / 2) + 0.002 * (i / rows);
    const stamp = new Date(t0 + i * 1000).toISOString().slice(0, 19).replace('T', ' ');
    lines.push(`GBR,${stamp},${lat.toFixed(7)},${lon.toFixed(7)},60.5,${((a * 180) / Math.PI) % 360},${leg},${leg === 0 ? '' : i < rows / 2 ? '25011901' : '25011902'}`);
  }
  return `${lines.join('\n')}\n`;
}

test('(b) a closed SailGP log is cut from its saved copy; a race log opens on the Track window', async () => {
  const app = await start('sailgp-cut-closed');
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await page.evaluate(() => globalThis.__TW_APP__.sessionFeatures.setSessionFeatureEnabled('sailgp', true));
  await dropFiles(page, [{ name: 'GBR.csv', bytes: Buffer.from(twoRaceCsv()) }]);
  // The import's own review is cancelled: the log is kept whole and closed.
  await answerDialogsUntil(page, () => globalThis.__TW_APP__.debugLines.some((l) => /race_review canceled/.test(l))
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop'), null, DIALOGS);
  const [key] = await page.$$eval('#logSidebarList .library-row[data-key]', (rows) => rows.map((r) => r.dataset.key));
  assert.equal(await page.$eval(`#logSidebarList .library-row[data-key="${key}"]`, (row) => row.dataset.state), 'closed');
  await selectAndCut(page, [key]);
  await page.waitForSelector('#sailGpRaceCutModal.visible', { timeout: 60000 }).catch(async () => assert.fail(`status: ${await page.textContent('#statusBottom')}`));
  const shown = await review(page);
  assert.equal(shown.summary, 'Found 2 SailGP race candidates across 1 full-day log. Edit race numbers or titles, then choose which races to cut.');
  assert.deepEqual(shown.rows, [['2025011901', 'Race 1'], ['2025011902', 'Race 2']]);
  await page.fill('#sailGpRaceCutModal .sailgp-race-cut-row:nth-child(2) .sailgp-race-cut-title', 'Race 2 Auckland');
  await page.click('#sailGpRaceCutModal .sailgp-race-cut-apply');
  await statusIs(page, 'Cut SailGP Races created 2 logs.');
  assert.deepEqual(await catalogTitles(page), [['GBR', 'GBR', null], ['Race 1', 'GBR', 2025011901], ['Race 2 Auckland', 'GBR', 2025011902]].sort());
  await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-row[data-key]').length === 3);
  await page.locator('#logSidebarRoot').screenshot({ path: join(SHOTS, 'library-race-logs.png') });

  // The first race log opened alone: its track from three minutes before the start to the end of leg 3.
  const race = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().find((r) => r.logName === 'Race 1'));
  await page.waitForSelector('#logSidebarList .library-row[data-key]');
  const raceKey = await page.$$eval('#logSidebarList .library-row[data-key]', (rows, name) => rows.find((r) => r.textContent.includes(name))?.dataset.key, 'Race 1');
  assert.ok(raceKey, 'the race log is listed');
  await clickAnsweringDialogs(page, `#logSidebarList .library-row[data-key="${raceKey}"]`, DIALOGS);
  await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open', raceKey, DIALOGS);
  await page.evaluate(() => {
    globalThis.__trackEvents = [];
    globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__trackEvents.push(event));
  });
  await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 72 }, { toggle: '#showTrackNew' });
  await page.waitForFunction(() => (globalThis.__trackEvents ?? []).some((e) => e.pass === 'slow' && e.status === 'presented' && e.drawnLogCount === 1), null, { timeout: 120000 });
  const drawn = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload().logs.map((log) => log.selectedSourcePointCount));
  assert.equal(race.startTs <= race.endTs, true);
  assert.deepEqual(drawn, [600], 'the race runs the first 600 rows (its prestart lies before the recording)');
  const png = await page.locator('#trackNewWindow').screenshot({ path: join(SHOTS, 'race-log-track.png') });
  const image = decodePng(png);
  const colours = new Set();
  for (let y = 0; y < image.height; y += 2) for (let x = 0; x < image.width; x += 2) colours.add(image.rgb(x, y));
  assert.ok(colours.size > 4, `the Track window draws the race (${colours.size} colours)`);
  assert.deepEqual(errors.map((e) => e.message), []);
  assert.deepEqual(app.foreign, []);
});
