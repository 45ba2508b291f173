// The Boxplot window as a new user meets it, in Chromium against `tillerwise-beta --serve`: the
// three real NMEA logs are dropped and opened, the window opened from the Windows menu draws one
// card per value with a box per boat in the boats' colours; its settings popup previews three
// columns, a box inside out is refused, OK commits.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { placeWindow, screenshotOf, showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { colourCounts, decodePng, rgbOfKey } from './support/png-colours.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/boxplot-window');
const DIALOGS = { timeout: 120000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  app = await startServedApp('boxplot', { shots: SHOTS });
  assert.equal(new URL(app.server.url).hostname, '127.0.0.1');
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

const frames = (page) => page.evaluate(() => {
  const w = globalThis.__TW_APP__.boxplotWindow;
  return { status: w.getStatus(), frames: w.getFrames(), boats: w.getAdapted()?.boats?.map((b) => b.color) ?? [], state: w.getState() };
});

test('three real logs in the Boxplot window: a card per value, boxes in boat colours, previewed and committed columns', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 90000 });
  await showWindowAlone(page, 'boxplotWindow', { left: 2, top: 1, width: 80, height: 80 }, { toggle: '#showBoxplot' });
  await page.waitForFunction(() => {
    const w = globalThis.__TW_APP__.boxplotWindow;
    return w.getStatus() === 'ready' && w.getFrames().length >= 2 && w.getFrames().some((f) => f.status === 'drawn');
  }, null, { timeout: 90000 });
  const first = await frames(page);
  assert.equal(first.boats.length, 3);
  const drawn = first.frames.filter((f) => f.status === 'drawn');
  assert.ok(drawn.some((f) => f.key === 'sog'), JSON.stringify(first.frames.map((f) => [f.key, f.status])));
  const sogCard = page.locator('#boxplotWindow [data-boxplot-card="sog"] canvas').first();
  const png = decodePng(await screenshotOf(sogCard, { path: join(SHOTS, 'boxplot-sog.png') }));
  const colours = [...colourCounts(png).keys()].map(rgbOfKey);
  assert.ok(colours.length > 1);
  for (const hex of new Set(first.boats)) {
    const rgb = [1, 3, 5].map((o) => Number.parseInt(hex.slice(o, o + 2), 16));
    assert.ok(colours.some((c) => c.every((v, i) => Math.abs(v - rgb[i]) <= 8)), `box outline in ${hex}`);
  }
  await page.locator('#boxplotWindow').screenshot({ path: join(SHOTS, 'boxplot-window.png') });

  // Settings: a box inside out is refused; three columns preview, OK commits.
  await page.click('#boxplotSettingsBtn');
  await page.waitForSelector('#boxplotSettingsPopup:not(.hidden) [data-boxplot-setting="gridColumns"]');
  await page.fill('#boxplotSettingsPopup [data-boxplot-setting="boxLowPct"]', '95');
  await page.dispatchEvent('#boxplotSettingsPopup [data-boxplot-setting="boxLowPct"]', 'change');
  assert.match(await page.locator('#boxplotSettingsPopup [data-boxplot="error"]').innerText(), /^Box lower percentile must be below its upper percentile$/);
  await page.fill('#boxplotSettingsPopup [data-boxplot-setting="boxLowPct"]', '12.5');
  await page.dispatchEvent('#boxplotSettingsPopup [data-boxplot-setting="boxLowPct"]', 'change');
  await page.fill('#boxplotSettingsPopup [data-boxplot-setting="gridColumns"]', '3');
  await page.dispatchEvent('#boxplotSettingsPopup [data-boxplot-setting="gridColumns"]', 'change');
  const previewed = await frames(page);
  assert.equal(previewed.state.preview.gridColumns, 3);
  assert.equal(previewed.state.committed.gridColumns, 2);
  await page.locator('#boxplotSettingsPopup').screenshot({ path: join(SHOTS, 'boxplot-settings.png') });
  await page.click('#boxplotSettingsPopup [data-boxplot="ok"]');
  await page.waitForSelector('#boxplotSettingsPopup.hidden', { state: 'attached' });
  const committed = await frames(page);
  assert.equal(committed.state.committed.gridColumns, 3);
  assert.equal(committed.state.preview, null);
  await page.locator('#boxplotWindow').screenshot({ path: join(SHOTS, 'boxplot-three-columns.png') });

  // Scrolling boats in a narrow window: the boxes scroll, the value axis stays in place.
  await placeWindow(page, 'boxplotWindow', { left: 2, top: 1, width: 16, height: 80 });
  await page.click('#boxplotSettingsBtn');
  await page.waitForSelector('#boxplotSettingsPopup:not(.hidden) [data-boxplot-setting="boatLayoutMode"]');
  await page.selectOption('#boxplotSettingsPopup [data-boxplot-setting="boatLayoutMode"]', 'scroll');
  await page.fill('#boxplotSettingsPopup [data-boxplot-setting="gridColumns"]', '1');
  await page.dispatchEvent('#boxplotSettingsPopup [data-boxplot-setting="gridColumns"]', 'change');
  await page.click('#boxplotSettingsPopup [data-boxplot="ok"]');
  await page.waitForSelector('#boxplotSettingsPopup.hidden', { state: 'attached' });
  await page.waitForFunction(() => {
    const w = globalThis.__TW_APP__.boxplotWindow;
    const scroller = document.querySelector('#boxplotWindow [data-boxplot-card="sog"] .boxplot-scroll');
    return w.getState().committed.boatLayoutMode === 'scroll' && scroller && scroller.scrollWidth > scroller.clientWidth + 4;
  }, null, { timeout: 60000 });
  const scrolled = await page.evaluate(async () => {
    const card = document.querySelector('#boxplotWindow [data-boxplot-card="sog"]');
    const scroller = card.querySelector('.boxplot-scroll');
    const axis = card.querySelector('.boxplot-axis');
    const canvas = scroller.querySelector('canvas');
    const before = { axis: axis.getBoundingClientRect().left, canvas: canvas.getBoundingClientRect().left };
    scroller.scrollLeft = scroller.scrollWidth;
    await new Promise((r) => requestAnimationFrame(() => r()));
    return { before, after: { axis: axis.getBoundingClientRect().left, canvas: canvas.getBoundingClientRect().left }, scrollLeft: scroller.scrollLeft };
  });
  assert.ok(scrolled.scrollLeft > 0);
  assert.equal(scrolled.after.axis, scrolled.before.axis);
  assert.ok(scrolled.after.canvas < scrolled.before.canvas);
  await page.locator('#boxplotWindow').screenshot({ path: join(SHOTS, 'boxplot-scroll.png') });

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
