// A SailGP race day in Chromium against `tillerwise-beta --serve`, as a new user meets it, in one
// program and one browser: the real boats CAN, ITA and USA dropped together with an event typed
// once and their races cut ("Cut SailGP Races" confirmed); one race opened from the Library is
// named by its teams in the Compass and Tuning pickers, the Table and the video overlay; a log
// opened beside it shows the whole span again. A file of another recorder is offered no event,
// class, team or boat number of the SailGP import. The race's course XML dropped on the workspace
// goes to the course library and the Track window with a line saying so, and is drawn over the
// tracks. A title edited from the Table stays shown over a Library refresh; the value editor
// renames a value and gives it a unit; a boat's file skipped as a duplicate brings no race review;
// a file cut off in its last row is imported with a note saying so.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { answerDialogsUntil, clickAnsweringDialogs, dropFiles, openMainWindow } from './support/library-page.mjs';
import { keepRequestsOnLoopback, startServedApp } from './support/harness.mjs';
import { decodePng } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';
import { showWindowAlone } from './support/window-page.mjs';

const SAILGP = resolve(ASSETS_ROOT, '../test-data/real-logs/sailgp');
const GPX = resolve(ASSETS_ROOT, '../test-data/real-logs/gpx/24173415.gpx');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/sailgp-race-day');
const DIALOGS = { timeout: 240000, shots: SHOTS };
const EVENT = 'Auckland SailGP 2025';
const boatFile = (team, name = `${team}.csv`) => ({ name, bytes: readFileSync(join(SAILGP, `${team}.csv`)) });
const META_FIELDS = ['importMetaEvent', 'importMetaClass', 'importMetaTeam', 'importMetaBoat'];

let app;
let page;
let errors;
const foreign = [];
before(async () => {
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('sailgp-race-day', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  await keepRequestsOnLoopback(app.context, foreign);
  ({ page, errors } = await openMainWindow(app.context, app.server.url));
});
after(() => app?.stop());

const statusLine = () => page.$eval('#statusBottom', (node) => node.textContent);
const metaFields = () => page.evaluate((ids) => ids.map((id) => document.getElementById(id)?.value ?? null), META_FIELDS);
const openTitles = () => page.evaluate(() => globalThis.__TW_APP__.session.openSummaries().map((s) => s.title));
const slider = () => page.evaluate(() => {
  const view = globalThis.__TW_APP__.timeSlider.getView();
  return { ...view.getPercents(), range: view.getSelectedTimeRange(), domain: globalThis.__TW_APP__.session.getOpenTimeDomain() };
});

// Clicks a Library row (a card or a group) and answers the dialogs until it reads open.
async function openRow(selector) {
  await clickAnsweringDialogs(page, selector, { ...DIALOGS, arg: selector, tookEffect: (s) => document.querySelector(s)?.dataset.state !== 'closed' });
  await answerDialogsUntil(page, (s) => document.querySelector(s)?.dataset.state === 'open', selector, DIALOGS);
}

// The next import dialogs of a dropped file answered with `choose(dialog)` (a button's selector)
// until `until()` holds in the page; answers the dialogs' texts in the order they came.
async function answerImport(choose, until) {
  const seen = [];
  const deadline = Date.now() + 120000;
  while (!(await page.evaluate(until))) {
    assert.ok(Date.now() < deadline, `no end of the import: ${await statusLine()} ${JSON.stringify(seen)}`);
    const dialog = await page.$('.modal.visible.import-dialog');
    if (dialog) {
      const text = await dialog.textContent();
      if (seen.at(-1) !== text) seen.push(text);
      await dialog.$(choose(text)).then((button) => button?.click()).catch(() => {});
    }
    await page.waitForTimeout(250);
  }
  return seen;
}

test('a race cut from the day is named by its teams; a new log shows the whole span; another recorder\'s file starts blank', async () => {
  await dropFiles(page, ['CAN', 'ITA', 'USA'].map((team) => boatFile(team)));
  await page.waitForSelector('.modal.visible.import-dialog #importMetaEvent', { timeout: 120000 });
  await page.fill('#importMetaEvent', EVENT);
  assert.equal(await page.$eval('#importMetaClass', (select) => select.value), 'F50');
  await page.click('.modal.visible.import-dialog .import-apply');
  await answerDialogsUntil(page, () => globalThis.__TW_APP__.library.catalog.catalogLogs().filter((l) => /^Race \d+$/.test(l.logName || '')).length === 6
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop'), null, { ...DIALOGS, sailGpRaces: 'confirm' });
  const races = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.catalogLogs()
    .filter((l) => /^Race \d+$/.test(l.logName)).map((l) => `${l.logName} ${l.teamName} ${l.eventName}`).sort());
  assert.deepEqual(races, ['Race 5', 'Race 6', 'Race 7'].flatMap((race) => [`${race} ITA ${EVENT}`, `${race} USA ${EVENT}`]));

  // Race 5 of both boats: every picker and the overlay name the teams, not the race.
  await openRow('#logSidebarList .library-group[data-group$="Race 5"]');
  await showWindowAlone(page, 'compassWindow', { left: 2, top: 1, width: 50, height: 60 }, { toggle: '#showCompass' });
  await page.waitForFunction(() => document.querySelectorAll('[data-compass="log"] option').length === 2, null, { timeout: 60000 });
  assert.deepEqual(await page.$$eval('[data-compass="log"] option', (list) => list.map((o) => o.textContent)), ['USA', 'ITA']);
  await showWindowAlone(page, 'tuningWindow', { left: 2, top: 1, width: 60, height: 60 }, { toggle: '#showTuning' });
  await page.waitForFunction(() => document.querySelectorAll('[data-tuning="focus"] option').length === 2, null, { timeout: 60000 });
  assert.deepEqual(await page.$$eval('[data-tuning="focus"] option', (list) => list.map((o) => o.textContent)), ['USA', 'ITA']);
  await showWindowAlone(page, 'videoWindow', { left: 2, top: 1, width: 60, height: 60 }, { toggle: '#showVideo' });
  await page.waitForFunction(() => globalThis.__TW_APP__.videoWindow.getSnapshot().context?.logs?.length === 2, null, { timeout: 60000 });
  assert.deepEqual(await page.evaluate(() => globalThis.__TW_APP__.videoWindow.getSnapshot().context.logs.map((l) => l.label)), ['USA', 'ITA']);
  await page.locator('#videoWindow').screenshot({ path: join(SHOTS, 'video-overlay.png') });

  // A part of the race chosen, then USA's whole day opened beside it: the slider holds all of it.
  await page.locator('.time-slider-start').fill('20');
  await page.locator('.time-slider-end').fill('50');
  assert.deepEqual([(await slider()).start, (await slider()).end], [20, 50]);
  await page.fill('#librarySearchInput', 'USA');
  await page.waitForFunction(() => [...document.querySelectorAll('#logSidebarList .library-row .library-row-title')].some((t) => t.textContent === 'USA'));
  const day = await page.$$eval('#logSidebarList .library-row', (rows) => rows.find((r) => r.querySelector('.library-row-title')?.textContent === 'USA').dataset.key);
  await openRow(`#logSidebarList .library-row[data-key="${day}"]`);
  await page.fill('#librarySearchInput', '');
  await page.waitForFunction(() => globalThis.__TW_APP__.session.getOpenLogIds().length === 3);
  const whole = await slider();
  assert.deepEqual([whole.start, whole.end, whole.range.fromTs, whole.range.toTs], [0, 100, whole.domain.fromTs, whole.domain.toTs]);

  // A GPX track of another venue: no event, class, team or boat number carried over, none from its
  // file name (a number that is no boat number).
  await dropFiles(page, [{ name: '24173415.gpx', bytes: readFileSync(GPX) }]);
  await page.waitForSelector('.modal.visible.import-dialog #importMetaEvent', { timeout: 120000 });
  assert.deepEqual(await metaFields(), ['', 'unknown', '', '']);
  await page.click('.modal.visible.import-dialog .import-cancel');
  await page.waitForSelector('.modal.visible.import-dialog', { state: 'detached', timeout: 30000 }).catch(() => {});
});

test('the race course dropped on the workspace is drawn over the tracks with a line saying so', async () => {
  await dropFiles(page, [{ name: 'race-25011905.xml', bytes: readFileSync(join(SAILGP, 'race-25011905.xml')) }]);
  await page.waitForFunction(() => /^Course /.test(document.getElementById('statusBottom').textContent), null, { timeout: 60000 });
  assert.equal(await statusLine(), 'Course \u201crace-25011905.xml\u201d added to the course library and shown on the Track window.');
  await page.evaluate(() => {
    globalThis.__trackEvents = [];
    globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__trackEvents.push(event));
  });
  await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 70, height: 75 }, { toggle: '#showTrackNew' });
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.overlays?.xmlBoundaries?.length === 4
    && globalThis.__trackEvents.some((e) => e.pass === 'slow' && e.status === 'presented'), null, { timeout: 90000 });
  const overlays = await page.evaluate(() => {
    const { xmlBoundaries, xmlMarks } = globalThis.__TW_APP__.trackWindow.controller.getLastPayload().overlays;
    return { boundaries: xmlBoundaries.length, marks: [...new Set(xmlMarks.map((m) => m.label))].sort() };
  });
  assert.deepEqual(overlays.marks, ['FL1', 'FL2', 'LG1', 'LG2', 'M1', 'SL1', 'SL2', 'WG1', 'WG2']);
  await page.waitForTimeout(500);
  const shot = decodePng(await page.locator('#trackNewCanvas').screenshot({ path: join(SHOTS, 'track-with-course.png') }));
  let red = 0;
  for (let y = 0; y < shot.height; y += 1) {
    for (let x = 0; x < shot.width; x += 1) {
      const [r, g, b] = shot.pixel(x, y);
      if (r > 200 && g < 60 && b < 60) red += 1;
    }
  }
  assert.ok(red > 50, `the red course boundary is drawn (${red} pixels)`);
});

test('a title edited from the Table stays shown over a refresh; a renamed value shows its name and unit', async () => {
  await showWindowAlone(page, 'tableWindow', { left: 2, top: 1, width: 80, height: 70 }, { toggle: '#showTable' });
  const usa = await page.evaluate(() => globalThis.__TW_APP__.session.getOpenRuntimeEntries().find((e) => e.title === 'Race 5' && e.teamName === 'USA').logId);
  await page.waitForSelector(`#tableWindow th[data-log-id="${usa}"]`, { timeout: 60000 });
  await page.click(`#tableWindow th[data-log-id="${usa}"]`, { button: 'right' });
  await page.click('[data-table-role="edit-log"]');
  await page.fill('[data-log-meta="logName"]', 'Race 5 final');
  await page.click('[data-log-meta-action="apply"]');
  await page.waitForFunction(() => /^Updated log /.test(document.getElementById('statusBottom').textContent), null, { timeout: 30000 });
  const titles = () => page.$$eval('#logSidebarList .library-row .library-row-title', (list) => list.map((t) => t.textContent));
  assert.ok((await titles()).includes('Race 5 final'));
  assert.ok((await openTitles()).includes('Race 5 final'));
  await page.click('.library-tool:has-text("Refresh")');
  await page.waitForFunction(() => /^Logs refreshed/.test(document.getElementById('statusBottom').textContent), null, { timeout: 30000 });
  assert.ok((await titles()).includes('Race 5 final'), JSON.stringify(await titles()));

  await showWindowAlone(page, 'valuesWindow', { left: 2, top: 1, width: 80, height: 75 }, { toggle: '#showValues' });
  await page.waitForFunction(() => globalThis.__TW_APP__.valuesWindow.getStatus() === 'ready', null, { timeout: 90000 });
  const row = '#valuesWindow tbody tr[data-values-key="heel_windward"]';
  await page.click(`${row} .values-key`);
  await page.waitForSelector('#valueEditorModal.visible');
  await page.fill('[data-value-editor="showname"]', 'Heel to windward');
  await page.fill('[data-value-editor="units"]', 'deg');
  await page.click('#valueEditorModal [data-value-editor-action="save"]');
  await page.waitForFunction(() => document.querySelector('[data-value-editor="status"]')?.textContent !== '', null, { timeout: 60000 });
  assert.equal(await page.textContent('[data-value-editor="status"]'), 'Value defaults saved.');
  await page.click('#valueEditorModal [data-value-editor-action="close"]');
  await page.waitForFunction((r) => document.querySelector(r)?.cells[2]?.textContent === 'Heel to windward', row, { timeout: 30000 });
  assert.deepEqual(await page.$eval(row, (tr) => [tr.cells[2].textContent, tr.cells[3].textContent]), ['Heel to windward', 'deg']);
});

test('a boat\'s file skipped as a duplicate brings no race review; a file cut off in its last row is imported with a note', async () => {
  await dropFiles(page, [boatFile('USA', 'USA copy.csv')]);
  const skipped = await answerImport((text) => (/^Possible duplicate/.test(text) ? '.import-skip' : '.import-apply'),
    () => /already exists/.test(document.getElementById('statusBottom').textContent));
  assert.ok(skipped.some((text) => /^Possible duplicate/.test(text)), JSON.stringify(skipped));
  await page.waitForTimeout(3000);
  assert.equal(await page.$('#sailGpRaceCutModal.visible'), null, 'no race review for the skipped file');
  assert.equal(await statusLine(), 'No new logs imported. 1 log already exists in Tillerwise.');

  const whole = readFileSync(join(SAILGP, 'CAN.csv'), 'utf8').trimEnd();
  const lastLine = whole.lastIndexOf('\n') + 1;
  const cut = whole.slice(0, lastLine + Math.floor((whole.length - lastLine) / 2));
  await dropFiles(page, [{ name: 'CAN cut.csv', bytes: Buffer.from(cut) }]);
  await answerImport((text) => (/^Possible duplicate/.test(text) ? '.import-create-another' : '.import-apply'),
    () => Boolean(document.querySelector('.tw-integrity-backdrop')));
  const report = await page.$eval('.tw-integrity-backdrop', (node) => node.textContent);
  assert.match(report, /CAN cut\.csv/);
  assert.match(report, /Last row cut short \(kept, its missing values empty\)/);
  await page.locator('.tw-integrity-backdrop').screenshot({ path: join(SHOTS, 'integrity-cut-row.png') });
  await page.click('.tw-integrity-backdrop .tw-integrity-done');
  const rows = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.catalogLogs().find((l) => l.logName === 'CAN cut')?.points);
  assert.equal(rows, cut.split('\n').length - 1, 'the cut row is counted');
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
