// The Density window as a new user meets it, in Chromium against `tillerwise-beta --serve`: the
// three real NMEA logs are dropped and opened, the window opened from the Windows menu shows one
// speed curve per boat in the boats' colours; its settings popup previews the fleet curve, two
// quick smoothing moves ask the core once, a bad crop blocks the preview, OK commits.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/distribution-window');
const DIALOGS = { timeout: 120000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  app = await startServedApp('distribution', { shots: SHOTS });
  assert.equal(new URL(app.server.url).hostname, '127.0.0.1');
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

// `check` is an expression over `a`, `frame` and `w`, put into the predicate's source: Playwright
// compiles a predicate given as a function once, in its own evaluation, while anything compiled at
// a later poll is refused by the page's script policy.
async function densityReady(page, check, what) {
  try {
    await page.waitForFunction(`() => {
      const w = globalThis.__TW_APP__.distributionWindow;
      const a = w.getAdapted();
      if (!a || w.getStatus() !== 'ready') return false;
      const frame = w.getLastFrame();
      return (${check});
    }`, null, { timeout: 90000 });
  } catch (error) {
    const seen = await page.evaluate(() => {
      const w = globalThis.__TW_APP__.distributionWindow;
      return { status: w.getStatus(), frame: w.getLastFrame(), state: w.getState(), series: w.getAdapted()?.series?.length ?? null };
    });
    throw new Error(`density not ready (${what}): ${JSON.stringify(seen)} (${error.message})`);
  }
  return page.evaluate(() => {
    const w = globalThis.__TW_APP__.distributionWindow;
    const a = w.getAdapted();
    return { series: a.series.map((s) => ({ label: s.label, color: s.color, peak: s.curve.peakValue })), frame: w.getLastFrame(), state: w.getState() };
  });
}

const hexRgb = (hex) => [1, 3, 5].map((o) => Number.parseInt(hex.slice(o, o + 2), 16));
function countNear(png, rgb, tolerance = 8) {
  let n = 0;
  for (let y = 0; y < png.height; y += 1) for (let x = 0; x < png.width; x += 1) if (png.pixel(x, y).slice(0, 3).every((v, i) => Math.abs(v - rgb[i]) <= tolerance)) n += 1;
  return n;
}

test('three real logs in the Density window: curves by boat, fleet preview, one request for quick moves, commit', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 90000 });
  await showWindowAlone(page, 'distributionWindow', { left: 2, top: 1, width: 70, height: 75 }, { toggle: '#showDistribution' });
  await page.waitForFunction(() => globalThis.__TW_APP__.distributionWindow.getStatus() !== 'pending', null, { timeout: 90000 });
  await page.selectOption('#distributionWindow [data-distribution="value"]', 'sog');
  const byBoat = await densityReady(page, "a.valueKey === 'sog' && a.series.length === 3 && frame.status === 'drawn'", 'three boats');
  assert.ok(byBoat.series.every((s) => Number.isFinite(s.peak)), JSON.stringify(byBoat.series));
  const canvas = page.locator('#distributionWindow [data-distribution="canvas"]');
  const shot = decodePng(await canvas.screenshot({ path: join(SHOTS, 'density-by-boat.png') }));
  for (const colour of new Set(byBoat.series.map((s) => s.color))) assert.ok(countNear(shot, hexRgb(colour)) > 30, `curve in ${colour}`);
  assert.ok(byBoat.frame.labels.length >= 1, 'peak labels are placed');
  for (let i = 0; i < byBoat.frame.labels.length; i += 1) {
    for (let j = i + 1; j < byBoat.frame.labels.length; j += 1) {
      const [a, b] = [byBoat.frame.labels[i], byBoat.frame.labels[j]];
      assert.ok(a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y, 'peak labels do not overlap');
    }
  }
  await page.locator('#distributionWindow').screenshot({ path: join(SHOTS, 'density-window.png') });

  // The settings popup: the fleet curve as a preview, nothing committed yet.
  await page.click('#distributionSettingsBtn');
  await page.waitForSelector('#distributionSettingsPopup:not(.hidden) [data-distribution-setting="seriesMode"]');
  await page.selectOption('#distributionSettingsPopup [data-distribution-setting="seriesMode"]', 'fleetCombined');
  const fleet = await densityReady(page, "a.seriesMode === 'fleetCombined' && frame.status === 'drawn'", 'fleet preview');
  assert.deepEqual(fleet.series.map((s) => [s.label, s.color]), [['Fleet combined', '#DBE9F4']]);
  assert.equal(fleet.state.committed.seriesMode, 'byBoat');
  assert.equal(fleet.state.preview.seriesMode, 'fleetCombined');
  await page.locator('#distributionSettingsPopup').screenshot({ path: join(SHOTS, 'density-settings.png') });

  // Two quick smoothing moves within the debounce: one core request.
  await page.evaluate(() => {
    globalThis.__densityBase = globalThis.__TW_APP__.distributionWindow.getRequestCount();
    const slider = document.querySelector('#distributionSettingsPopup [data-distribution-setting="bandwidthMultiplier"]');
    for (const value of ['1.5', '2']) {
      slider.value = value;
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  await densityReady(page, 'a.series.length === 1 && w.getState().preview.bandwidthMultiplier === 2', 'smoothing preview');
  await page.waitForTimeout(400);
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.distributionWindow.getRequestCount() - globalThis.__densityBase), 1);
  // A crop of 60 / 40 shows the message and asks nothing.
  await page.evaluate(() => {
    const set = (key, value) => {
      const slider = document.querySelector(`#distributionSettingsPopup [data-distribution-setting="${key}"]`);
      slider.value = value;
      slider.dispatchEvent(new Event('change', { bubbles: true }));
    };
    document.querySelector('#distributionSettingsPopup [data-distribution-setting="cropHighPct"]').value = '40';
    set('cropLowPct', '60');
  });
  assert.match(await page.locator('#distributionSettingsPopup [data-distribution="error"]').innerText(), /^Lower percentile must be below upper percentile$/);
  await page.waitForTimeout(400);
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.distributionWindow.getRequestCount() - globalThis.__densityBase), 1);
  await page.evaluate(() => {
    const set = (key, value) => {
      const slider = document.querySelector(`#distributionSettingsPopup [data-distribution-setting="${key}"]`);
      slider.value = value;
      slider.dispatchEvent(new Event('change', { bubbles: true }));
    };
    document.querySelector('#distributionSettingsPopup [data-distribution-setting="cropLowPct"]').value = '1';
    set('cropHighPct', '99');
  });
  await page.click('#distributionSettingsPopup [data-distribution="ok"]');
  await page.waitForSelector('#distributionSettingsPopup.hidden', { state: 'attached' });
  const committed = await densityReady(page, "w.getState().preview === null && a.seriesMode === 'fleetCombined' && frame.status === 'drawn'", 'committed');
  assert.equal(committed.state.committed.seriesMode, 'fleetCombined');
  assert.equal(committed.state.committed.bandwidthMultiplier, 2);
  await canvas.screenshot({ path: join(SHOTS, 'density-fleet.png') });

  // By tack: each boat's port curve on one side of the axis, its starboard curve on the other.
  await page.click('#distributionSettingsBtn');
  await page.waitForSelector('#distributionSettingsPopup:not(.hidden) [data-distribution-setting="layoutMode"]');
  await page.selectOption('#distributionSettingsPopup [data-distribution-setting="seriesMode"]', 'byBoat');
  await page.selectOption('#distributionSettingsPopup [data-distribution-setting="layoutMode"]', 'portStarboard');
  await page.click('#distributionSettingsPopup [data-distribution="ok"]');
  await page.waitForSelector('#distributionSettingsPopup.hidden', { state: 'attached' });
  await densityReady(page, "w.getState().preview === null && a.layoutMode === 'portStarboard' && a.seriesMode === 'byBoat' && frame.status === 'drawn'", 'by tack');
  const tacks = await page.evaluate(() => globalThis.__TW_APP__.distributionWindow.getAdapted().series.map((s) => [s.logId, s.tack, s.color]));
  assert.ok(tacks.some((t) => t[1] === 'port') && tacks.some((t) => t[1] === 'starboard'), JSON.stringify(tacks));
  const tackShot = decodePng(await canvas.screenshot({ path: join(SHOTS, 'density-by-tack.png') }));
  // Port curves are drawn left of the centre line, starboard ones right of it, in the boats' colours.
  const half = (from, to, rgb) => {
    let n = 0;
    for (let y = 0; y < tackShot.height; y += 1) for (let x = from; x < to; x += 1) if (tackShot.pixel(x, y).slice(0, 3).every((v, i) => Math.abs(v - rgb[i]) <= 10)) n += 1;
    return n;
  };
  for (const colour of new Set(tacks.map((t) => t[2]))) {
    const rgb = hexRgb(colour);
    assert.ok(half(0, Math.floor(tackShot.width * 0.4), rgb) > 0 && half(Math.ceil(tackShot.width * 0.6), tackShot.width, rgb) > 0, `both tacks drawn in ${colour}`);
  }

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
