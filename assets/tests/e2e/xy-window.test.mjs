// The XY window as a new user meets it, in Chromium against `tillerwise-beta --serve`: the three
// real NMEA logs are dropped and opened, the XY window is opened from the Windows menu and draws
// speed over ground against VMG in the boats' colours with a correlation table, then a heat map
// that lies where the dots were.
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
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/xy-window');
const DIALOGS = { timeout: 120000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  app = await startServedApp('xy', { shots: SHOTS });
  assert.equal(new URL(app.server.url).hostname, '127.0.0.1');
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

async function xyReady(page, check, what) {
  try {
    await page.waitForFunction((body) => {
      const xy = globalThis.__TW_APP__.xyWindow;
      const p = xy.getPrepared();
      const frame = xy.getLastFrame();
      if (!p || xy.getStatus() !== 'ready' || frame?.status !== 'drawn') return false;
      // eslint-disable-next-line no-new-func
      return new Function('p', 'frame', 'xy', `return (${body});`)(p, frame, xy);
    }, check, { timeout: 90000 });
  } catch (error) {
    const seen = await page.evaluate(() => {
      const xy = globalThis.__TW_APP__.xyWindow;
      return { status: xy.getStatus(), error: xy.getLastError(), frame: xy.getLastFrame(), points: xy.getPrepared()?.pointCount ?? null };
    });
    throw new Error(`xy not ready (${what}): ${JSON.stringify(seen)} (${error.message})`);
  }
  return page.evaluate(() => {
    const xy = globalThis.__TW_APP__.xyWindow;
    const p = xy.getPrepared();
    return { plot: xy.getLastFrame().plot, colors: p.series.map((s) => s.color), series: p.series.length, points: p.pointCount, x: p.xAxis.key, y: p.yAxis.key };
  });
}

const hexRgb = (hex) => [1, 3, 5].map((o) => Number.parseInt(hex.slice(o, o + 2), 16));
// The centre of the pixels of the plot that `match` picks, in css pixels, and their count.
function centroid(png, plot, ratio, match) {
  let sx = 0;
  let sy = 0;
  let n = 0;
  for (let y = Math.ceil(plot.top * ratio) + 2; y < Math.floor(plot.bottom * ratio) - 2; y += 1) {
    for (let x = Math.ceil(plot.left * ratio) + 2; x < Math.floor(plot.right * ratio) - 2; x += 1) {
      if (!match(png.pixel(x, y))) continue;
      sx += x;
      sy += y;
      n += 1;
    }
  }
  return { x: sx / n / ratio, y: sy / n / ratio, n };
}

test('three real logs on the XY window: dots in boat colours, correlations, heat map where the dots were', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 90000 });
  await showWindowAlone(page, 'xyWindow', { left: 2, top: 1, width: 70, height: 75 }, { toggle: '#showXY' });
  const dots = await xyReady(page, 'p.pointCount > 0 && p.series.length === 3', 'three boats');
  assert.deepEqual([dots.x, dots.y], ['sog', 'vmg']);
  await page.evaluate(() => globalThis.__TW_APP__.xyWindow.patchState({ dotAlpha: 1, dotSizePx: 3 }));
  const ratio = await page.evaluate(() => Math.min(3, Math.max(1, devicePixelRatio || 1)));
  const canvas = page.locator('#xyWindow [data-xy="canvas"]');
  const boatRgb = [...new Set(dots.colors)].map(hexRgb);
  const isBoat = (px) => boatRgb.some((rgb) => rgb.every((v, i) => Math.abs(v - px[i]) <= 6));
  // The plot box of the frame on screen: the one read when the window was first ready may be of a
  // layout before its last resize.
  const plotNow = () => page.evaluate(() => globalThis.__TW_APP__.xyWindow.getLastFrame().plot);
  const countsOf = (png) => boatRgb.map((rgb) => centroid(png, dots.plot, ratio, (px) => rgb.every((v, i) => Math.abs(v - px[i]) <= 6)).n);
  // The opaque frame once it is on screen.
  let dotShot = null;
  for (let tries = 0; tries < 50; tries += 1) {
    dots.plot = await plotNow();
    dotShot = decodePng(await canvas.screenshot({ path: join(SHOTS, 'xy-dots.png') }));
    if (countsOf(dotShot).every((n) => n > 20)) break;
    await page.waitForTimeout(200);
  }
  const dotCentre = centroid(dotShot, dots.plot, ratio, isBoat);
  countsOf(dotShot).forEach((n, i) => assert.ok(n > 20, `boat colour ${boatRgb[i]} is drawn (${n} pixels)`));

  // The correlation table: all boats first, then a row per boat.
  await page.waitForSelector('#xyWindow [data-xy="correlation"]:not([hidden])');
  const rows = await page.$$eval('#xyWindow [data-xy="correlation"] tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.equal(rows[0][0], 'All boats');
  assert.ok(rows.length >= 2, JSON.stringify(rows));
  for (const row of rows) assert.match(row[1], /^-?\d\.\d\d$|^–$/);
  assert.match(await page.locator('#xyWindow [data-xy="correlation-summary"] span').innerText(), /^ρ -?\d\.\d\d · \d boats?$/);
  await page.evaluate(() => globalThis.__TW_APP__.xyWindow.patchState({ dotAlpha: 0.4, dotSizePx: 4 }));
  await page.locator('#xyWindow').screenshot({ path: join(SHOTS, 'xy-window.png') });

  // The settings popup picks the heat map; it lies where the dots were.
  await page.click('#xySettingsBtn');
  await page.waitForSelector('#xySettingsPopup:not(.hidden) [data-xy-setting="displayMode"]');
  await page.locator('#xySettingsPopup').screenshot({ path: join(SHOTS, 'xy-settings.png') });
  await page.selectOption('#xySettingsPopup [data-xy-setting="displayMode"]', 'heatmap');
  await page.click('[data-popup-close="xySettingsPopup"]');
  const heat = await xyReady(page, "p.heatmap && p.payload.displayMode === 'heatmap'", 'heat map');
  const heatShot = decodePng(await canvas.screenshot({ path: join(SHOTS, 'xy-heatmap.png') }));
  const heatCentre = centroid(heatShot, heat.plot, ratio, ([r, g, b]) => b > 60 && g > 40 && b > r + 30);
  assert.ok(heatCentre.n > 50, `heat map pixels ${heatCentre.n}`);
  const width = dots.plot.right - dots.plot.left;
  const height = dots.plot.bottom - dots.plot.top;
  assert.ok(Math.abs(heatCentre.x - dotCentre.x) < width * 0.1 && Math.abs(heatCentre.y - dotCentre.y) < height * 0.1,
    `heat centre ${JSON.stringify(heatCentre)} near dots ${JSON.stringify(dotCentre)}`);
  await page.evaluate(() => globalThis.__TW_APP__.xyWindow.patchState({ displayMode: 'boat_heatmap' }));
  await xyReady(page, "p.heatmap && p.heatmap.red && p.payload.displayMode === 'boat_heatmap'", 'boat heat map');
  await canvas.screenshot({ path: join(SHOTS, 'xy-boat-heatmap.png') });

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
