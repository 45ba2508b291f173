// The controls dock's wind control as a new user meets it, in Chromium against
// `tillerwise-beta --serve` (every request off 127.0.0.1 fails the test): an opened log starts its
// analysis; a drag of the wind slider to 225 settles once and turns the Track window's picture to
// the one the Track window paints at 225; the suggested wind applies, Fill SWD writes "swd", the
// Magnetic reference shows "°M", and the wind and the time range come back after a restart. The
// SailGP logs open at their own measured wind (about 63°), which the Tuning export carries. A
// SailGP race cut from its day log opens at its logged wind; a keelboat log without wind
// instruments opened after it keeps that wind, flagged, and offers both ends of its estimate;
// the race opened again takes its own wind again.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchPersistentBrowser } from './support/browser.mjs';
import { answerDialogsUntil, clickAnsweringDialogs, dropFiles, importAndOpenLogs, openMainWindow, REAL_LOGS } from './support/library-page.mjs';
import { restartablePort, startServe } from './support/program.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';
import { keepRequestsOnLoopback } from './support/harness.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/wind-control');
const DIALOGS = { timeout: 180000, shots: SHOTS };
const IRENE = 'irene-2008-06-18-race.nmea';
const SAILGP = ['CAN.csv', 'ITA.csv', 'USA.csv'];

let home;
let profile;
let port;
before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tw-wind-home-'));
  profile = mkdtempSync(join(tmpdir(), 'tw-wind-profile-'));
  mkdirSync(SHOTS, { recursive: true });
  port = await restartablePort();
});
after(() => {
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

// The program and a browser on the kept home and profile; requests off 127.0.0.1 are refused and noted.
async function launch(homeDir = home, profileDir = profile, onPort = port) {
  const tilePort = await closedLoopbackPort();
  const server = await startServe({ home: homeDir, port: onPort, args: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  const context = await launchPersistentBrowser(profileDir);
  const foreign = [];
  await keepRequestsOnLoopback(context, foreign);
  const { page, errors } = await openMainWindow(context, server.url);
  return { server, context, page, errors, foreign, stop: async () => { await context.close(); await server.stop(); } };
}

const windOf = (page) => page.evaluate(() => globalThis.__TW_APP__.windControl.getWindSliderValue());
const settledCount = (page) => page.evaluate(() => globalThis.__TW_APP__.debugLines.filter((l) => l.includes('resident_wind_settled')).length);
const waitIdle = (page) => page.waitForFunction(() => {
  const wind = globalThis.__TW_APP__.windControl;
  return !wind.state.isInProgress() && !wind.input.hasPendingSettle();
}, null, { timeout: 90000 });

// The Track window's last slow frame after `action`, once presented at the wind.
async function settledFrame(page, action, wind) {
  await page.evaluate(() => {
    globalThis.__windFrames = [];
    globalThis.__windFramesOff?.();
    globalThis.__windFramesOff = globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__windFrames.push(event));
  });
  await action();
  await page.waitForFunction((w) => globalThis.__windFrames.some((e) => e.pass === 'slow' && e.status === 'presented')
    && globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.windAngleDeg === w, wind, { timeout: 90000 });
}

async function canvasDigest(page) {
  return page.evaluate(async () => {
    const canvas = document.getElementById('trackNewCanvas');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', data));
    return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
  });
}

async function shot(page, selector, name) {
  const png = await page.locator(selector).screenshot({ path: join(SHOTS, `${name}.png`) });
  const colours = distinctColours(png);
  assert.ok(colours > 1, `${name} shows more than one colour`);
}

// A real drag of the slider's thumb to `target`, corrected while the button is still down.
async function dragSliderTo(page, target) {
  const slider = page.locator('[data-wind="slider"]');
  const box = await slider.boundingBox();
  const value = () => slider.evaluate((input) => Number(input.value));
  const xOf = (v) => box.x + 8 + ((box.width - 16) * v) / 360;
  await page.mouse.move(xOf(await value()), box.y + box.height / 2);
  await page.mouse.down();
  let x = xOf(target);
  await page.mouse.move(x, box.y + box.height / 2, { steps: 12 });
  for (let i = 0; i < 6 && (await value()) !== target; i += 1) {
    x += ((target - (await value())) * (box.width - 16)) / 360;
    await page.mouse.move(x, box.y + box.height / 2, { steps: 2 });
  }
  assert.equal(await value(), target, 'the thumb reached the wind');
  await page.mouse.up();
}

test('a new user opens a keelboat log, drags the wind, applies the suggestion, fills SWD, goes magnetic and restarts', async () => {
  let run = await launch();
  try {
    const { page } = run;
    await importAndOpenLogs(page, [{ name: IRENE, bytes: readFileSync(join(REAL_LOGS, 'sailing-nmea', IRENE)) }], DIALOGS);
    await page.waitForSelector('.time-slider-track', { timeout: 30000 });
    await waitIdle(page);
    // The opening started the analysis: the wind base columns reach the session's read projection.
    const readOpened = () => page.evaluate(() => {
      const s = globalThis.__TW_APP__.session;
      const id = s.getOpenLogIds()[0];
      return { derived: Object.keys(s.logStore.get(id).derived), headerTwd: s.logStore.getMeta(id).headerTwd };
    });
    await page.waitForFunction(() => {
      const s = globalThis.__TW_APP__.session;
      const derived = s.logStore.get(s.getOpenLogIds()[0])?.derived ?? {};
      return ['atw', 'updistabs', 'upwindleg', 'vmg'].every((key) => key in derived);
    }, null, { timeout: 90000 }).catch(() => {});
    await waitIdle(page);
    const opened = await readOpened();
    for (const key of ['atw', 'updistabs', 'upwindleg', 'vmg']) assert.ok(opened.derived.includes(key), JSON.stringify(opened));
    assert.equal(await windOf(page), Math.round(opened.headerTwd) % 360, 'the log opens at its stored wind');
    await shot(page, '#analysisDock', 'dock');

    await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 70 }, { toggle: '#showTrackNew' });
    await settledFrame(page, async () => {
      await page.evaluate(() => globalThis.__TW_APP__.windControl.input.commitInput(0, 'wind:input_commit'));
    }, 0);
    await waitIdle(page);
    const atZero = await canvasDigest(page);
    // A suggestion asked for while a settled frame is being drawn is sent once the frame is on screen.
    const order = await page.evaluate(async () => {
      const app = globalThis.__TW_APP__;
      const seen = [];
      const offFrame = app.trackWindow.onFrameEvent((event) => { if (event.pass === 'slow' && event.status === 'presented') seen.push('frame'); });
      const offLog = app.debugController.subscribeLogEntries((entry) => {
        if (String(entry.message ?? '').includes('suggestion reason=e2e:during_frame')) seen.push('suggestion');
      });
      app.trackWindow.draw({ reason: 'e2e:during_frame' });
      await app.windControl.swd.refresh({ reason: 'e2e:during_frame', force: true });
      offFrame();
      offLog();
      return seen;
    });
    assert.deepEqual(order, ['frame', 'suggestion']);

    // Drag to 225 and release: one settlement, a new picture, the one the Track window paints at 225.
    const before = await settledCount(page);
    await settledFrame(page, () => dragSliderTo(page, 225), 225);
    await waitIdle(page);
    assert.equal(await settledCount(page) - before, 1, 'one settlement for the drag');
    assert.equal(await page.textContent('[data-wind="readout"]'), '225\u00b0T');
    const dragged = await canvasDigest(page);
    assert.notEqual(dragged, atZero);
    await settledFrame(page, () => page.evaluate(() => globalThis.__TW_APP__.trackWindow.setWindAngle(0)), 0);
    await settledFrame(page, () => page.evaluate(() => globalThis.__TW_APP__.trackWindow.setWindAngle(225)), 225);
    assert.equal(await canvasDigest(page), dragged, 'the settled drag paints what the Track window paints at 225');
    await shot(page, '#trackNewWindow', 'track-225');

    // The suggestion: shown for the wind now set (an ambiguous orientation follows it), then applied with its button.
    await page.waitForFunction(() => {
      const control = globalThis.__TW_APP__.windControl;
      const { key } = control.swd.getValues();
      return /^SWD: \d+\u00b0T$/.test(document.querySelector('[data-wind="swd"]').textContent)
        && typeof key === 'string' && key.includes(`|wind:${control.getWindSliderValue()}|`);
    }, null, { timeout: 60000 });
    const suggested = await page.evaluate(() => globalThis.__TW_APP__.windControl.swd.getValues().swd);
    await page.click('[data-wind="suggest"]');
    await page.waitForFunction((w) => globalThis.__TW_APP__.windControl.getWindSliderValue() === w, Math.round(suggested) % 360, { timeout: 60000 });
    await waitIdle(page);

    // Fill SWD from a long press of the suggest button.
    const suggest = await page.locator('[data-wind="suggest"]').boundingBox();
    await page.mouse.move(suggest.x + suggest.width / 2, suggest.y + suggest.height / 2);
    await page.mouse.down();
    await page.waitForSelector('#swdFillPopup:not(.hidden)', { timeout: 5000 });
    await page.mouse.up();
    assert.equal(await windOf(page), Math.round(suggested) % 360, 'the long press applied nothing');
    await shot(page, '#swdFillPopup', 'fill-swd-popup');
    const [popupBox, area] = await Promise.all([page.locator('#swdFillPopup').boundingBox(), page.locator('#workspace').boundingBox()]);
    assert.ok(popupBox.x >= area.x && popupBox.x + popupBox.width <= area.x + area.width && popupBox.y >= area.y
      && popupBox.y + popupBox.height <= suggest.y, `the popup opens above the button inside the workspace: ${JSON.stringify({ popupBox, area, suggest })}`);
    await page.screenshot({ path: join(SHOTS, 'fill-swd-page.png') });
    await page.click('#swdFillPopup [data-swd-fill="run"]');
    await page.waitForFunction(() => /^Fill SWD (v2 done|: no valid|failed)/.test(document.querySelector('[data-swd-fill="status"]').textContent), null, { timeout: 90000 });
    const status = await page.textContent('[data-swd-fill="status"]');
    assert.match(status, /^Fill SWD v2 done/, status);
    const filled = await page.evaluate(() => {
      const s = globalThis.__TW_APP__.session;
      const projection = s.logStore.get(s.getOpenLogIds()[0]);
      return Object.keys(projection.subsets ?? {});
    });
    assert.ok(filled.includes('swd'), JSON.stringify(filled));
    await shot(page, '#swdFillPopup', 'fill-swd-done');
    await page.click('#swdFillPopup [data-swd-fill="close"]');

    // Magnetic: the readout says so ("°M"), true again afterwards.
    await page.click('#openSettingsBtn');
    await page.selectOption('#displayBearingReferenceSelect', 'magnetic');
    await page.click('#settingsDoneBtn');
    await page.waitForFunction(() => document.querySelector('[data-wind="readout"]').textContent.includes('\u00b0M'), null, { timeout: 10000 });
    await shot(page, '#analysisDock', 'dock-magnetic');
    await page.click('#openSettingsBtn');
    await page.selectOption('#displayBearingReferenceSelect', 'true');
    await page.click('#settingsDoneBtn');

    // A wind and a time range to come back.
    await page.evaluate(() => globalThis.__TW_APP__.windControl.input.commitInput(200, 'wind:input_commit'));
    await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().setPercents(20, 70, 'test:wind'));
    await waitIdle(page);
    assert.deepEqual(run.foreign, []);
    assert.deepEqual(run.errors, []);
  } finally {
    await run.stop();
  }

  run = await launch();
  try {
    const { page } = run;
    await page.waitForSelector('[data-wind="slider"]');
    assert.equal(await windOf(page), 200, 'the wind slider comes back');
    await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-row').length === 1, null, { timeout: 30000 });
    await page.click('#logSidebarList .library-row');
    await page.waitForSelector('.time-slider-track', { timeout: 60000 });
    const percents = await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().getPercents());
    assert.deepEqual(percents, { start: 20, end: 70 }, 'the time range comes back');
    assert.deepEqual(run.foreign, []);
  } finally {
    await run.stop();
  }
});

test('SailGP boats open at their measured true wind, which the Track window and the Tuning export carry', async () => {
  const sailHome = mkdtempSync(join(tmpdir(), 'tw-wind-sailgp-home-'));
  const sailProfile = mkdtempSync(join(tmpdir(), 'tw-wind-sailgp-profile-'));
  const run = await launch(sailHome, sailProfile, port + 1);
  try {
    const { page } = run;
    await importAndOpenLogs(page, SAILGP.map((name) => ({ name, bytes: readFileSync(join(REAL_LOGS, 'sailgp', name)) })), DIALOGS);
    await waitIdle(page);
    const wind = await windOf(page);
    assert.ok(Math.abs(((wind - 63 + 540) % 360) - 180) <= 5, `the SailGP logs' own TWD is about 63 degrees: ${wind}`);
    await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 70 }, { toggle: '#showTrackNew' });
    await page.waitForFunction((w) => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.windAngleDeg === w, wind, { timeout: 90000 });
    await shot(page, '#trackNewWindow', 'sailgp-track');
    assert.equal(await page.isVisible('[data-wind="sgp"]'), true, 'the SailGP suggestion is offered');

    await showWindowAlone(page, 'tuningWindow', { left: 2, top: 1, width: 90, height: 70 }, { toggle: '#showTuning' });
    await page.selectOption('#tuningBody [data-tuning="wind"]', 'auto');
    await page.waitForFunction(() => !document.querySelector('#tuningBody [data-tuning="find"]').disabled, null, { timeout: 30000 });
    await page.click('#tuningBody [data-tuning="find"]');
    await page.waitForFunction(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('tuning')?.search?.request, null, { timeout: 120000 });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#tuningBody [data-tuning="export"]')]);
    const exported = JSON.parse(readFileSync(await download.path(), 'utf8'));
    assert.equal(exported.search.request.windMode, 'auto');
    assert.equal(exported.search.request.windAngleDeg, wind, 'the estimate from tracks starts from the same wind');
    assert.deepEqual(run.foreign, []);
  } finally {
    await run.stop();
    rmSync(sailHome, { recursive: true, force: true });
    rmSync(sailProfile, { recursive: true, force: true });
  }
});

// The SailGP log's own true wind direction over the rows of one race (circular mean).
function raceWindOf(csv, raceNumber) {
  const [header, ...rows] = csv.trim().split('\n');
  const names = header.split(',');
  const twd = names.indexOf('TWD_SGP_deg');
  const race = names.indexOf('TRK_RACE_NUM_unk');
  let sin = 0;
  let cos = 0;
  for (const row of rows) {
    const cells = row.split(',');
    const v = Number(cells[twd]);
    if (Math.round(Number(cells[race])) !== raceNumber || !Number.isFinite(v)) continue;
    sin += Math.sin((v * Math.PI) / 180);
    cos += Math.cos((v * Math.PI) / 180);
  }
  return ((Math.atan2(sin, cos) * 180) / Math.PI + 360) % 360;
}
const gap = (a, b) => Math.abs(((a - b + 540) % 360) - 180);

test('a race opens at its logged wind; a keelboat log without wind instruments shows the suggestion and asks; the race again takes its own', async () => {
  const raceHome = mkdtempSync(join(tmpdir(), 'tw-wind-race-home-'));
  const raceProfile = mkdtempSync(join(tmpdir(), 'tw-wind-race-profile-'));
  const run = await launch(raceHome, raceProfile, port + 2);
  try {
    const { page } = run;
    await page.evaluate(() => globalThis.__TW_APP__.sessionFeatures.setSessionFeatureEnabled('sailgp', true));
    const csv = readFileSync(join(REAL_LOGS, 'sailgp', 'USA.csv'), 'utf8');
    // A keelboat log as a GPS and compass logger writes it: the race log without its wind sentences.
    const irene = readFileSync(join(REAL_LOGS, 'sailing-nmea', IRENE), 'utf8').split('\n')
      .filter((line) => !/^\$..(MWV|VWR)/.test(line)).join('\n');
    // The day log imported, then its races cut from the Library's selection, numbered and named.
    await dropFiles(page, [{ name: 'USA.csv', bytes: Buffer.from(csv) }]);
    await answerDialogsUntil(page, () => globalThis.__TW_APP__.library.catalog.catalogLogs().length === 1
      && !document.querySelector('.modal.visible, .tw-integrity-backdrop') && /^Imported /.test(document.getElementById('statusBottom').textContent || ''), null, DIALOGS);
    const [dayKey] = await page.$$eval('#logSidebarList .library-row[data-key]', (rows) => rows.map((r) => r.dataset.key));
    await page.click('.library-select-toggle');
    await page.click(`#logSidebarList .library-row[data-key="${dayKey}"]`);
    await page.locator('.library-selection-sailgp-race-cut').click();
    await page.waitForSelector('#sailGpRaceCutModal.visible', { timeout: 120000 });
    for (const [index, number] of [5, 6, 7].entries()) {
      const row = `#sailGpRaceCutModal .sailgp-race-cut-row:nth-child(${index + 1})`;
      await page.fill(`${row} .sailgp-race-cut-number`, String(2025011900 + number));
      await page.fill(`${row} .sailgp-race-cut-title`, `Race ${number}`);
    }
    await page.click('#sailGpRaceCutModal .sailgp-race-cut-apply');
    await page.waitForFunction(() => document.getElementById('statusBottom').textContent === 'Cut SailGP Races created 3 logs.', null, { timeout: 120000 });
    if (await page.locator('.library-selection-sailgp-race-cut').count() > 0) await page.click('.library-select-toggle');
    await dropFiles(page, [{ name: 'keelboat.nmea', bytes: Buffer.from(irene) }]);
    await answerDialogsUntil(page, () => globalThis.__TW_APP__.library.catalog.catalogLogs().length === 5
      && !document.querySelector('.modal.visible, .tw-integrity-backdrop') && /^Imported /.test(document.getElementById('statusBottom').textContent || ''), null, DIALOGS);
    const records = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().map((r) => r.logName));
    assert.ok(records.includes('Race 6') && records.includes('keelboat'), JSON.stringify(records));
    const race6 = { name: 'Race 6' };
    const keelboatName = 'keelboat';
    const rowOf = (match) => page.$$eval('#logSidebarList .library-row[data-key]', (rows, text) => rows.find((r) => r.textContent.includes(text))?.dataset.key, match);
    // A click on the log's row opens or closes it; on a loaded machine the press can outlast the
    // long press, which shows the row's menu instead, whose "Open" or "Close" is chosen then.
    const toggle = async (match, state) => {
      const key = await rowOf(match);
      assert.ok(key, `${match} is listed`);
      const row = `#logSidebarList .library-row[data-key="${key}"]`;
      await clickAnsweringDialogs(page, row, DIALOGS);
      await answerDialogsUntil(page, ([k, s]) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === s
        || !document.querySelector('.library-row-menu').hidden, [key, state], DIALOGS);
      if (await page.$eval('.library-row-menu', (menu) => !menu.hidden)) await page.click('.library-row-menu [data-action="toggle"]');
      await answerDialogsUntil(page, ([k, s]) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === s,
        [key, state], DIALOGS);
      await waitIdle(page);
    };
    const raceWind = raceWindOf(csv, 25011906);
    const ownWind = async () => (await page.evaluate(() => globalThis.__TW_APP__.windControl.getWindSliderValue()));

    // The race alone: its own logged wind at once, no question asked.
    await toggle(race6.name, 'open');
    assert.ok(gap(await ownWind(), raceWind) <= 2, `race 6 opens at its logged wind ${raceWind.toFixed(1)}: ${await ownWind()}`);
    assert.equal(await page.isVisible('[data-wind="notice"]'), false);
    await toggle(race6.name, 'closed');

    // The keelboat log: no wind of its own, so the race's wind stays, flagged, and the suggestion
    // offers both ends of its axis instead of being applied.
    await toggle(keelboatName, 'open');
    const keelboat = await page.evaluate(() => {
      const s = globalThis.__TW_APP__.session;
      return { headerTwd: s.logStore.getMeta(s.getOpenLogIds()[0])?.headerTwd ?? null };
    });
    assert.equal(keelboat.headerTwd, null, 'no wind is stored for the keelboat log');
    assert.ok(gap(await ownWind(), raceWind) <= 2, 'the wind is not changed behind the user\'s back');
    await page.waitForSelector('[data-wind="notice"]:not([hidden])', { timeout: 10000 });
    assert.match(await page.textContent('[data-wind="notice"]'), /not from the open logs/);
    await page.waitForFunction(() => /^SWD: \d+\u00b0T or \d+\u00b0T\?$/.test(document.querySelector('[data-wind="swd"]').textContent), null, { timeout: 60000 });
    const ends = await page.$$eval('[data-wind^="suggest-end-"]', (buttons) => buttons.filter((b) => !b.hidden).map((b) => b.textContent));
    assert.equal(ends.length, 2, JSON.stringify(ends));
    assert.equal(await page.isVisible('[data-wind="suggest"]'), false, 'no single suggestion to apply');
    assert.ok(gap(await ownWind(), raceWind) <= 2, 'the suggestion is not applied');
    await shot(page, '#analysisDock', 'keelboat-suggestion');
    await toggle(keelboatName, 'closed');

    // The race again: its own wind again.
    await toggle(race6.name, 'open');
    assert.ok(gap(await ownWind(), raceWind) <= 2, `race 6 again at its logged wind: ${await ownWind()}`);
    assert.equal(await page.isVisible('[data-wind="notice"]'), false);
    assert.deepEqual(run.foreign, []);
    assert.deepEqual(run.errors, []);
  } finally {
    await run.stop();
    rmSync(raceHome, { recursive: true, force: true });
    rmSync(raceProfile, { recursive: true, force: true });
  }
});
