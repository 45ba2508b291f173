// The Polar window as a new user meets it, in Chromium against `tillerwise-beta --serve`: the
// three real NMEA logs are dropped and opened, the window draws their dots against the wind angle
// in the boats' colours, turns with the wind slider while it is dragged, offers "SOG above" on a
// long press (the filter label appears and fewer samples are drawn), shows km/h rings and a heat
// map where the dots were. Its screenshot (nothing to export before a log is open) and the Boat
// window's picture are saved at their logical sizes and looked at.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { answerDialogsUntil, clickAnsweringDialogs, importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { colourCounts, decodePng, rgbOfKey } from './support/png-colours.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/polar-window');
const DIALOGS = { timeout: 120000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  app = await startServedApp('polar', { shots: SHOTS });
  assert.equal(new URL(app.server.url).hostname, '127.0.0.1');
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

const polarState = (page) => page.evaluate(() => {
  const polar = globalThis.__TW_APP__.polarWindow;
  const prepared = polar.getPrepared();
  return {
    status: polar.getStatus(), error: polar.getLastError(), frame: polar.getLastFrame(), label: polar.getFilterLabel(),
    points: prepared ? prepared.pointCount : null, wind: prepared ? prepared.windAngleDeg : null, series: prepared ? prepared.series.length : null,
    colors: prepared ? prepared.seriesColors : [], mode: prepared ? prepared.payload.displayMode : null, units: prepared ? prepared.payload.speedUnits : null,
    rings: prepared ? prepared.ringValues : [], topScale: prepared ? prepared.topScale : null, heatmap: Boolean(prepared && prepared.heatmap),
    sliderWind: globalThis.__TW_APP__.windControl.getWindSliderValue(),
  };
});
// Waits until the drawn polar answers `check` (an expression over `p`, `frame` and `polar`). The
// check goes into the predicate's source: Playwright compiles a predicate given as a function once,
// in its own evaluation, while anything compiled at a later poll is refused by the page's script
// policy.
async function polarReady(page, check, what) {
  try {
    await page.waitForFunction(`() => {
      const polar = globalThis.__TW_APP__.polarWindow;
      const p = polar.getPrepared();
      const frame = polar.getLastFrame();
      if (!p || polar.getStatus() !== 'ready' || frame?.status !== 'drawn' || frame.previewOnly) return false;
      return (${check});
    }`, null, { timeout: 90000 });
  } catch (error) {
    throw new Error(`polar not ready (${what}): ${JSON.stringify(await polarState(page))} (${error.message})`);
  }
  return polarState(page);
}

const waitIdle = (page) => page.waitForFunction(() => {
  const wind = globalThis.__TW_APP__.windControl;
  return !wind.state.isInProgress() && !wind.input.hasPendingSettle();
}, null, { timeout: 90000 });

const colours = (png, x0, y0, x1, y1) => colourCounts(png, x0, y0, x1, y1);
const hexRgb = (hex) => [1, 3, 5].map((o) => Number.parseInt(hex.slice(o, o + 2), 16));
const near = (seen, rgb, tolerance = 6) => [...seen.keys()].some((key) => rgbOfKey(key).every((v, i) => Math.abs(v - rgb[i]) <= tolerance));

test('three real logs on the polar: boat colours, wind preview, long-press SOG filter, km/h and heat map', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  // The Polar window is among those a user meets at start.
  assert.equal(await page.locator('#polarWindow').isVisible(), true);
  assert.equal(await page.locator('#showPolar').isChecked(), true);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await waitIdle(page);
  await showWindowAlone(page, 'polarWindow', { left: 2, top: 1, width: 50, height: 80 });
  const first = await polarReady(page, 'p.pointCount > 0 && p.series.length === 3', 'three boats');
  assert.equal(first.mode, 'dots');
  assert.equal(first.units, 'kn');

  // Opaque dots show the boats' own colours.
  await page.evaluate(() => globalThis.__TW_APP__.polarWindow.patchSettings({ dotAlpha: 1, dotSizePx: 5 }));
  await polarReady(page, 'frame.fast === false', 'settled opaque frame');
  const canvas = page.locator('#polarWindow [data-polar="canvas"]');
  const shot = decodePng(await canvas.screenshot({ path: join(SHOTS, 'polar-dots.png') }));
  const seen = colours(shot, 0, 0, shot.width, shot.height);
  assert.ok(seen.size > 1, 'the polar shows more than one colour');
  for (const colour of first.colors) assert.ok(near(seen, hexRgb(colour)), `boat colour ${colour} is drawn`);
  await page.evaluate(() => globalThis.__TW_APP__.polarWindow.patchSettings({ dotAlpha: 0.32, dotSizePx: 3.2 }));
  await page.locator('#polarWindow').screenshot({ path: join(SHOTS, 'polar-window.png') });

  // Dragging the wind slider turns the last picture before the new payload arrives.
  const slider = page.locator('[data-wind="slider"]');
  const box = await slider.boundingBox();
  const start = first.sliderWind;
  const xOf = (v) => box.x + 8 + ((box.width - 16) * v) / 360;
  const target = (start + 40) % 360;
  await page.mouse.move(xOf(start), box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(xOf(target), box.y + box.height / 2, { steps: 8 });
  const preview = await polarState(page);
  assert.equal(preview.frame.previewOnly, true, JSON.stringify(preview.frame));
  const turned = ((((preview.frame.wind - first.wind) % 360) + 540) % 360) - 180;
  assert.ok(Math.abs(preview.frame.rotationDeg + turned) < 1e-9 && turned !== 0, `turned by ${preview.frame.rotationDeg} for a wind change of ${turned}`);
  await canvas.screenshot({ path: join(SHOTS, 'polar-wind-preview.png') });
  await page.mouse.up();
  await waitIdle(page);
  const settledWind = await page.evaluate(() => globalThis.__TW_APP__.windControl.getWindSliderValue());
  const afterWind = await polarReady(page, `p.windAngleDeg === ${settledWind}`, 'payload at the new wind');
  assert.equal(afterWind.frame.rotationDeg, 0);

  // A long press halfway to the outer ring, straight up, then "SOG above".
  const geometry = await page.evaluate(() => globalThis.__TW_APP__.polarWindow.getGeometry());
  const cbox = await canvas.boundingBox();
  const px = cbox.x + geometry.cx;
  const py = cbox.y + geometry.cy - geometry.maxR * 0.5;
  await page.mouse.move(px, py);
  await page.mouse.down();
  await page.waitForTimeout(600);
  await page.mouse.up();
  await page.waitForSelector('#polarWindow [data-polar="popup"]:not([hidden])');
  assert.match(await page.locator('#polarWindow [data-polar="readout"]').innerText(), /^SOG: \d+\.\d\d kn\n/);
  await page.locator('#polarWindow').screenshot({ path: join(SHOTS, 'polar-popup.png') });
  const before = afterWind.points;
  await page.click('#polarWindow [data-polar-action="sog-above"]');
  const filtered = await polarReady(page, `polar.getFilterLabel().startsWith('Polar filter: SOG above') && p.pointCount > 0 && p.pointCount < ${before}`, 'filtered');
  const threshold = Number(/SOG above ([\d.]+) kn/.exec(filtered.label)[1]);
  assert.ok(Math.abs(threshold - afterWind.topScale * 0.5) < 0.2, `threshold ${threshold} of top ${afterWind.topScale}`);
  assert.equal(await page.locator('#polarWindow [data-polar-action="clear"]').isHidden(), true); // popup closed
  await page.locator('#polarWindow').screenshot({ path: join(SHOTS, 'polar-filtered.png') });
  // Every speed left is above the threshold (the selection carries the filter).
  const slowest = await page.evaluate(() => {
    const p = globalThis.__TW_APP__.polarWindow.getPrepared();
    return Math.min(...p.pointLayer.speed);
  });
  assert.ok(slowest > threshold - 1e-3, `slowest ${slowest} above ${threshold}`);
  await page.evaluate(() => globalThis.__TW_APP__.polarWindow.clearFilters());
  await polarReady(page, `polar.getFilterLabel() === 'Polar filter: off' && p.pointCount >= ${before}`, 'filter removed');

  // km/h: the rings are labelled in km/h, drawn in knots.
  await page.evaluate(() => globalThis.__TW_APP__.displayPreferences.set({ speedUnit: 'kmh' }));
  const kmh = await polarReady(page, "p.payload.speedUnits === 'km/h'", 'km/h');
  assert.ok(kmh.rings.at(-1) > kmh.topScale, `km/h labels ${kmh.rings} over a knot scale ${kmh.topScale}`);
  await canvas.screenshot({ path: join(SHOTS, 'polar-kmh.png') });
  await page.evaluate(() => globalThis.__TW_APP__.displayPreferences.set({ speedUnit: 'kn' }));
  await polarReady(page, "p.payload.speedUnits === 'kn'", 'knots again');

  // The heat map through the window's settings.
  await page.click('#polarSettingsBtn');
  await page.waitForSelector('#polarOverlay:not(.hidden) [data-polar-setting="displayMode"]');
  await page.selectOption('#polarOverlay [data-polar-setting="displayMode"]', 'heatmap');
  await page.locator('#polarOverlay').screenshot({ path: join(SHOTS, 'polar-settings.png') });
  await page.click('[data-popup-close="polarOverlay"]');
  const heat = await polarReady(page, "p.payload.displayMode === 'heatmap' && p.heatmap", 'heat map');
  assert.equal(heat.points, 0);
  const heatShot = decodePng(await canvas.screenshot({ path: join(SHOTS, 'polar-heatmap.png') }));
  assert.ok(colours(heatShot, 0, 0, heatShot.width, heatShot.height).size > 1);
  await page.click('#polarSettingsBtn');
  await page.waitForSelector('#polarOverlay:not(.hidden) [data-polar-setting="displayMode"]');
  await page.selectOption('#polarOverlay [data-polar-setting="displayMode"]', 'boat_heatmap');
  await page.click('[data-popup-close="polarOverlay"]');
  await polarReady(page, "p.payload.displayMode === 'boat_heatmap' && p.heatmap && p.heatmap.red", 'boat heat map');
  await canvas.screenshot({ path: join(SHOTS, 'polar-boat-heatmap.png') });

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});

// Opens the Library's closed rows one at a time, as a user clicks them (answering the dialogs).
async function openLibraryRows(page) {
  const keys = await page.$$eval('#logSidebarList .library-row', (rows) => rows.map((row) => row.dataset.key));
  for (const key of keys) {
    await clickAnsweringDialogs(page, `#logSidebarList .library-row[data-key="${key}"]`, DIALOGS);
    await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open', key, DIALOGS);
  }
}

// Saves the picture a click gives and answers its name and decoded image.
async function savedPicture(page, click, name) {
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 90000 }), click()]);
  const path = join(SHOTS, name);
  await download.saveAs(path);
  return { fileName: download.suggestedFilename(), png: decodePng(readFileSync(path)) };
}

test('the polar screenshot and the boat picture: their logical sizes at scale 2.6, saved and looked at', async () => {
  // The page again (the Library keeps the logs the first test imported), before any log is open:
  // the polar has nothing to export.
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await page.click('#polarWindow [data-window-export="polarExportMenu"]');
  await page.click('#polarExportMenu [data-export-action="image"]');
  await page.waitForFunction(() => document.querySelector('#polarExportMenu [data-export="status"]').textContent === 'No polar samples in current selection');
  assert.deepEqual(await page.$$eval('#polarExportMenu [data-export-action]', (list) => list.map((b) => b.dataset.exportAction)), ['image', 'telegram']);
  await page.keyboard.press('Escape');

  await openLibraryRows(page);
  await waitIdle(page);
  await showWindowAlone(page, 'polarWindow', { left: 2, top: 1, width: 50, height: 80 });
  // The window kept the first test's boat heat map: dots again, so the legend names the boats.
  await page.click('#polarSettingsBtn');
  await page.waitForSelector('#polarOverlay:not(.hidden) [data-polar-setting="displayMode"]');
  await page.selectOption('#polarOverlay [data-polar-setting="displayMode"]', 'dots');
  await page.click('[data-popup-close="polarOverlay"]');
  const shown = await polarReady(page, "p.payload.displayMode === 'dots' && p.pointCount > 0 && p.series.length === 3", 'three boats');
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.polarWindow.getPrepared().exportLegend.length), 3);
  const polar = await savedPicture(page, () => page.click('#polarWindow [data-window-screenshot]'), 'polar-export.png');
  assert.match(polar.fileName, /^tillerwise-polar_\d{8}_\d{6}\.png$/);
  // 16 + 1200 + 16 by 72 + 16 + 1200 + 16 logical pixels at 2.6.
  assert.deepEqual([polar.png.width, polar.png.height], [Math.round(1232 * 2.6), Math.round(1304 * 2.6)]);
  const plot = colours(polar.png, 0, polar.png.height * 0.1, polar.png.width, polar.png.height);
  for (const colour of shown.colors) assert.ok(near(plot, hexRgb(colour), 40), `boat colour ${colour} in the picture`);

  await showWindowAlone(page, 'boatWindow', { left: 2, top: 1, width: 60, height: 70 }, { toggle: '#showBoat' });
  await page.waitForFunction(() => globalThis.__TW_APP__.boatWindow?.getLastPresentation()?.rowCount === 3, null, { timeout: 90000 });
  await page.locator('#boatWindow').screenshot({ path: join(SHOTS, 'boat-window.png') });
  // The boats' team labels, as the polar's legend names them.
  assert.deepEqual(await page.evaluate(() => globalThis.__TW_APP__.boatWindow.canvas.__twExportLegend.map((entry) => entry.label).sort()),
    await page.evaluate(() => globalThis.__TW_APP__.polarWindow.getPrepared().exportLegend.map((entry) => entry.teamName).sort()));
  const boat = await savedPicture(page, () => page.click('#boatWindow [data-window-screenshot]'), 'boat-export.png');
  assert.match(boat.fileName, /^boat_\d{8}_\d{6}\.png$/);
  assert.deepEqual([boat.png.width, boat.png.height], [2340, 1560], '900 x 600 logical pixels at 2.6');
  // The header (64 logical pixels) holds the title and the legend; the sections lie below it.
  const header = colours(boat.png, 0, 0, boat.png.width, 64 * 2.6);
  const sections = colours(boat.png, 0, 64 * 2.6, boat.png.width, boat.png.height);
  assert.ok(header.size > 5 && sections.size > 20, `header ${header.size} and section colours ${sections.size}`);
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
