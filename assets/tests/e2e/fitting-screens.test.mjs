// Screens that must fit and read at 1280 x 800, in Chromium against `tillerwise-beta --serve` with a
// SailGP log open: the windows above the control dock, the Graph settings popup of a low Graph
// window reaching its last value and OK (above its button, scrolled), the Settings popup's fields
// read as text on their background, a window's corner dragged across text selects none of it, and
// the windows shown when the light theme is chosen draw light pictures. Each screen is photographed.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs } from './support/library-page.mjs';
import { startServedApp } from './support/harness.mjs';
import { contrastRatio, decodePng, luminance } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { afterTwoFrames, placeWindow, showWindowToo } from './support/window-page.mjs';

const SAILGP = resolve(ASSETS_ROOT, '../test-data/real-logs/sailgp');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/fitting-screens');

let app;
let page;
before(async () => {
  app = await startServedApp('fitting', { shots: SHOTS, open: true });
  ({ page } = app);
  await page.setViewportSize({ width: 1280, height: 800 });
  await importAndOpenLogs(page, [{ name: 'CAN.csv', bytes: readFileSync(join(SAILGP, 'CAN.csv')) }], { timeout: 180000, shots: SHOTS });
});
after(() => app?.stop());

const boxOf = (selector) => page.$eval(selector, (node) => {
  const b = node.getBoundingClientRect();
  return { top: b.top, bottom: b.bottom, left: b.left, right: b.right };
});
const settle = () => afterTwoFrames(page);
const rgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);

test('the windows shown at 1280 x 800 end above the control dock, also after the host hands its layout back', async () => {
  await settle();
  const boxes = await page.evaluate(() => [...document.querySelectorAll('.window[id]')].filter((w) => getComputedStyle(w).display !== 'none')
    .map((w) => ({ id: w.id, bottom: w.getBoundingClientRect().bottom })));
  const dock = await boxOf('#analysisDock');
  assert.ok(boxes.length >= 2, JSON.stringify(boxes));
  for (const box of boxes) assert.ok(box.bottom <= dock.top, `${box.id} reaches under the dock: ${box.bottom} > ${dock.top}`);
  await page.screenshot({ path: join(SHOTS, 'windows-1280x800.png') });
});

test('the Graph settings of a low Graph window fit the workspace and scroll to their last value and OK', async () => {
  await placeWindow(page, 'graphWindow', { left: 2, top: 52, width: 80, height: 30 });
  await page.waitForFunction(() => globalThis.__TW_APP__.graphWindow.getStatus() === 'ready', null, { timeout: 60000 });
  await settle();
  await page.click('#graphSettingsBtn');
  const popup = page.locator('#graphSettingsPopup');
  await popup.waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelectorAll('#graphSettingsPopup [data-graph-value]').length > 20, null, { timeout: 30000 });
  // Fitted within a frame or two of opening.
  await page.waitForFunction(() => {
    const p = document.getElementById('graphSettingsPopup').getBoundingClientRect();
    const w = document.getElementById('workspace').getBoundingClientRect();
    return p.top >= w.top && p.bottom <= w.bottom && p.left >= w.left && p.right <= w.right;
  }, null, { timeout: 5000 }).catch(() => {});
  await page.screenshot({ path: join(SHOTS, 'graph-settings-1280x800.png') });
  const [box, workspace] = [await boxOf('#graphSettingsPopup'), await boxOf('#workspace')];
  assert.ok(box.top >= workspace.top && box.bottom <= workspace.bottom && box.left >= workspace.left && box.right <= workspace.right,
    `the popup lies inside the workspace: ${JSON.stringify({ box, workspace })}`);
  assert.ok(await popup.evaluate((node) => node.scrollHeight > node.clientHeight + 100), 'the long list scrolls in the popup');
  // It opens above the low window's settings button and leaves it free: the button closes it too.
  const gear = await boxOf('#graphSettingsBtn');
  assert.ok(box.bottom <= gear.top, JSON.stringify({ box, gear }));

  // The last value: scrolled to, inside the popup, and a click takes it.
  const last = page.locator('#graphSettingsPopup [data-graph-value]').last();
  const key = await last.getAttribute('data-graph-value');
  await last.scrollIntoViewIfNeeded();
  const [item, shown] = [await last.boundingBox(), await boxOf('#graphSettingsPopup')];
  assert.ok(item.y >= shown.top && item.y + item.height <= shown.bottom, JSON.stringify({ item, shown }));
  await last.check();
  await page.waitForFunction((k) => globalThis.__TW_APP__.graphWindow.getSettings().metricKeys.includes(k), key, { timeout: 10000 });
  // The title and its close button stay at the top while the list scrolls.
  const [head, scrolled] = [await boxOf('#graphSettingsPopup .popup-head'), await boxOf('#graphSettingsPopup')];
  assert.ok(Math.abs(head.top - scrolled.top) < 2, JSON.stringify({ head, scrolled }));
  await page.screenshot({ path: join(SHOTS, 'graph-settings-scrolled.png') });

  // OK: reached the same way, and it closes the popup.
  const ok = page.locator('#graphSettingsPopup [data-graph-setting="ok"]');
  await ok.scrollIntoViewIfNeeded();
  const okBox = await ok.boundingBox();
  const now = await boxOf('#graphSettingsPopup');
  assert.ok(okBox.y >= now.top && okBox.y + okBox.height <= now.bottom, JSON.stringify({ okBox, now }));
  await ok.click();
  await popup.waitFor({ state: 'hidden' });
  await page.click('#graphSettingsBtn');
  await popup.waitFor({ state: 'visible' });
  await page.click('#graphSettingsBtn');
  await popup.waitFor({ state: 'hidden' });
  assert.deepEqual(app.errors, []);
});

test('the Settings popup\'s select boxes and fields read in either theme', async () => {
  for (const light of [false, true]) {
    await page.click('#openSettingsBtn');
    await page.locator('#appLightModeToggle').setChecked(light, { force: true });
    await page.waitForFunction((on) => document.body.classList.contains('app-light') === on, light);
    const fields = await page.$$eval('#settingsPopup select, #settingsPopup input:not([type="checkbox"]):not([type="file"])', (nodes) => nodes.map((node) => {
      const style = getComputedStyle(node);
      let surface = node;
      while (surface && /rgba\(0, 0, 0, 0\)|transparent/.test(getComputedStyle(surface).backgroundColor)) surface = surface.parentElement;
      return { name: node.id || node.getAttribute('aria-label') || node.tagName, color: style.color, background: getComputedStyle(surface).backgroundColor };
    }));
    await page.locator('#settingsPopup').screenshot({ path: join(SHOTS, `settings-${light ? 'light' : 'dark'}.png`) });
    assert.ok(fields.some((f) => f.name === 'SELECT' || /select/i.test(f.name)) || fields.length >= 2, JSON.stringify(fields));
    for (const field of fields) {
      const ratio = contrastRatio(rgb(field.color), rgb(field.background));
      assert.ok(ratio >= 7, `${light ? 'light' : 'dark'}: ${JSON.stringify(field)} contrast ${ratio.toFixed(2)}`);
    }
    await page.click('#settingsPopup button:text-is("Done")');
  }
});

test('in the light theme the windows already shown are drawn again light', async () => {
  // Light from the previous test: back to dark with the Graph, Polar and Maneuver Track shown, then
  // light again.
  await showWindowToo(page, 'maneuversTrackWindow', { left: 2, top: 42, width: 30, height: 36 }, '#showManeuversTrackWindow');
  await page.locator('#maneuversTrackWindow').waitFor({ state: 'visible' });
  await page.click('#openSettingsBtn');
  await page.locator('#appLightModeToggle').setChecked(false, { force: true });
  await page.click('#settingsPopup button:text-is("Done")');
  await page.waitForFunction(() => !document.body.classList.contains('app-light'));
  await placeWindow(page, 'graphWindow', { left: 2, top: 2, width: 30, height: 35 });
  await page.waitForTimeout(1500);
  const canvasLight = async (selector, name) => {
    const image = decodePng(await page.locator(selector).screenshot({ path: join(SHOTS, `${name}.png`) }));
    let sum = 0;
    let n = 0;
    for (let y = 0; y < image.height; y += 3) for (let x = 0; x < image.width; x += 3) { sum += luminance(image.pixel(x, y)); n += 1; }
    return sum / n;
  };
  for (const [selector, name] of [['#graphBody canvas', 'graph-dark'], ['#maneuversTrackCanvas', 'maneuver-track-dark']]) {
    const mean = await canvasLight(selector, name);
    assert.ok(mean < 0.2, `${name}: mean luminance ${mean.toFixed(2)}`);
  }
  await page.click('#openSettingsBtn');
  await page.locator('#appLightModeToggle').setChecked(true, { force: true });
  await page.click('#settingsPopup button:text-is("Done")');
  await page.waitForFunction(() => document.body.classList.contains('app-light'));
  await page.waitForTimeout(1500);
  for (const [selector, name] of [['#graphBody canvas', 'graph-light'], ['#polarWindow canvas[data-polar="canvas"]', 'polar-light'],
    ['#maneuversTrackCanvas', 'maneuver-track-light']]) {
    const mean = await canvasLight(selector, name);
    assert.ok(mean > 0.6, `${name}: mean luminance ${mean.toFixed(2)}`);
  }
  assert.deepEqual(app.errors, []);
});

test('dragging a window\'s corner across the page selects no text', async () => {
  await placeWindow(page, 'tableWindow', { left: 30, top: 10, width: 20, height: 30 });
  await settle();
  // The corner's grip is what a press there takes.
  await page.waitForFunction(() => {
    const grip = document.querySelector('#tableWindow .resize-handle');
    const b = grip.getBoundingClientRect();
    return document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === grip;
  }, null, { timeout: 10000 });
  const handle = await page.locator('#tableWindow .resize-handle').boundingBox();
  await page.mouse.move(handle.x + 8, handle.y + 8);
  await page.mouse.down();
  // Across the Library's cards and the dock's texts.
  for (let i = 1; i <= 12; i += 1) await page.mouse.move(handle.x + 8 + 40 * i, handle.y + 8 + 25 * i);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => String(getSelection())), '');
  assert.equal(await page.evaluate(() => document.body.classList.contains('window-dragging')), false);
  const grown = await boxOf('#tableWindow');
  assert.ok(grown.right > handle.x + 100, JSON.stringify({ grown, handle }));
});
