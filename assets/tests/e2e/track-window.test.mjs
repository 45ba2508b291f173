// The Track window as a new user meets it, in Chromium against `tillerwise-beta --serve`: the three
// real NMEA logs are dropped and opened, the Track window is switched on from the Windows list and
// paints every boat's track over the sea colour (the tile hosts are a closed loopback port: the map
// status is "error", and every request off 127.0.0.1 fails the test); a setting, zoom, the time cursor and the wind change the picture, and
// the settings and view come back after a reload. The native road and the track scene worker paint
// the same pixels at wind 0 and 225. A replaced payload and a report snapshot's free their bytes at once.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/track-window');
const DIALOGS = { timeout: 180000, shots: SHOTS };

let server;
let context;
let app;
const foreign = [];
before(async () => {
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('track', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  ({ server, context } = app);
  assert.equal(new URL(server.url).hostname, '127.0.0.1');
  await keepRequestsOnLoopback(context, foreign);
});
after(() => app?.stop());

// The track window's last frame event of a settled pass after `action`, once one is presented;
// with `logCount`, once one draws that many logs (under load a frame may be presented before
// every open log's scene has arrived).
async function settledFrame(page, action, logCount = 0) {
  await page.evaluate(() => {
    const track = globalThis.__TW_APP__.trackWindow;
    globalThis.__trackEvents = [];
    globalThis.__trackOff?.();
    globalThis.__trackOff = track.onFrameEvent((event) => globalThis.__trackEvents.push(event));
  });
  await action();
  await page.waitForFunction((n) => (globalThis.__trackEvents ?? []).some((e) => e.pass === 'slow' && e.status === 'presented' && (n === 0 || e.drawnLogCount === n)), logCount, { timeout: 90000 });
  return page.evaluate((n) => globalThis.__trackEvents.filter((e) => e.pass === 'slow' && (n === 0 || e.drawnLogCount === n)).at(-1), logCount);
}

async function windowShot(page, name, selector = '#trackNewWindow') {
  const png = await page.locator(selector).screenshot({ path: join(SHOTS, `${name}.png`) });
  const decoded = decodePng(png);
  const colours = new Set();
  for (let y = 0; y < decoded.height; y += 3) for (let x = 0; x < decoded.width; x += 3) colours.add(decoded.rgb(x, y));
  assert.ok(colours.size > 1, `${name} shows more than one colour`);
  return colours.size;
}

// Canvas pixels of a settled frame at a wind angle on one road, as a digest and a colour count.
async function paintOn(page, road, wind) {
  await settledFrame(page, () => page.evaluate(({ road: r, wind: w }) => {
    const track = globalThis.__TW_APP__.trackWindow;
    track.setRoad(r);
    track.setWindAngle(w);
  }, { road, wind }));
  return page.evaluate(async () => {
    const canvas = document.getElementById('trackNewCanvas');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', data));
    const colours = new Set();
    for (let i = 0; i < data.length; i += 4 * 17) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    const payload = globalThis.__TW_APP__.trackWindow.controller.getLastPayload();
    return { digest: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''), colours: colours.size, width: canvas.width,
      wind: payload.windAngleDeg, logs: payload.logs.length };
  });
}

test('three real logs on the Track window: settings, zoom, time, wind, reload and both roads', async () => {
  const { page, errors } = await openMainWindow(context, server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });
  const first = await settledFrame(page, () => showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 72 }, { toggle: '#showTrackNew' }), 3);
  assert.equal(first.drawnLogCount, 3, JSON.stringify(first));
  const opened = await page.evaluate(() => {
    const c = globalThis.__TW_APP__.trackWindow.controller;
    const p = c.getLastPayload();
    // Level 0 of every row reads the store's time column and the counted rows shared by every log;
    // the coarser levels carry their own times, the store's at their rows, and their own rows.
    const store = globalThis.__TW_APP__.session.logStore;
    const counted = p.logs[0].lods[0].columns.sourceIndex.buffer;
    const times = p.logs.map((log) => {
      const ts = store.get(log.identity.logId).columns.ts;
      const [zero, ...coarse] = log.lods;
      const sameAtRows = coarse.every((level) => level.logTimeFromRow === undefined && level.sourceIndexFromRow === undefined
        && level.columns.sourceIndex.every((row, k) => row < 0 || Object.is(level.columns.ts[k], ts[row])));
      const rows = zero.sourceIndexFromRow === 0 && zero.columns.sourceIndex.buffer === counted
        && zero.columns.sourceIndex.length === zero.pointCount && zero.columns.sourceIndex.every((row, k) => row === k);
      return { fromRow: zero.logTimeFromRow, store: zero.columns.ts.buffer === ts.buffer, length: zero.columns.ts.length === zero.pointCount, sameAtRows, rows };
    });
    return { logs: p.logs.map((l) => l.selectedSourcePointCount), hasPainter: globalThis.__TW_APP__.trackWindow.hasPainter(), times };
  });
  assert.equal(opened.hasPainter, true);
  assert.ok(opened.logs.every((n) => n > 0), JSON.stringify(opened));
  assert.deepEqual(opened.times, opened.times.map(() => ({ fromRow: 0, store: true, length: true, sameAtRows: true, rows: true })));
  // No tile loads: the map is marked, the tracks lie on the plain sea colour.
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.controller.getMapStatus().status === 'error', null, { timeout: 60000 });
  // The window's last resize clears the canvas until its repaint, and a resize may still come after
  // a first frame: the pixels are read in the same turn that finds the canvas painted.
  const seaColor = await page.evaluate(async () => (await import(new URL('js/windows/track-new/controller.js', document.baseURI).href)).TRACK_DEFAULT_SEA_COLOR);
  const seaHandle = await page.waitForFunction((color) => {
    const canvas = document.getElementById('trackNewCanvas');
    const context = canvas.getContext('2d');
    if (context.getImageData(2, canvas.height - 2, 1, 1).data[3] !== 255) return false;
    const probe = new OffscreenCanvas(1, 1).getContext('2d');
    probe.fillStyle = color;
    probe.fillRect(0, 0, 1, 1);
    const sea = probe.getImageData(0, 0, 1, 1).data;
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let samples = 0;
    let plain = 0;
    for (let i = 0; i < data.length; i += 4 * 61) {
      samples += 1;
      if (data[i] === sea[0] && data[i + 1] === sea[1] && data[i + 2] === sea[2]) plain += 1;
    }
    return { ...globalThis.__TW_APP__.trackWindow.controller.getMapStatus(), plainShare: plain / samples };
  }, seaColor, { timeout: 60000 });
  const mapStatus = await seaHandle.jsonValue();
  assert.equal(mapStatus.reason, 'map_tile_http_0', JSON.stringify(mapStatus));
  assert.ok(mapStatus.plainShare > 0.5, `plain sea share ${mapStatus.plainShare}`);
  await windowShot(page, 'opened');

  // A setting from the settings panel: segment winners on rebuilds the frame with them.
  await page.click('#trackNewSettingsBtn');
  await page.waitForSelector('#trackNewCoreSettingsPopup:not(.hidden) #trackNewSegmentWinnersToggleWindow');
  await windowShot(page, 'settings-panel', '#trackNewCoreSettingsPopup');
  const rebuilt = await settledFrame(page, () => page.locator('#trackNewSegmentWinnersToggleWindow').check());
  assert.equal(rebuilt.status, 'presented');
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload().settings.showSegmentWinners), true);
  await windowShot(page, 'settings-panel-winners', '#trackNewCoreSettingsPopup');
  await page.click('#trackNewSettingsBtn');
  await page.waitForSelector('#trackNewCoreSettingsPopup.hidden', { state: 'attached' });

  // Zoom in twice from the toolbar.
  await settledFrame(page, async () => {
    await page.click('#trackNewWindow [data-track-action="zoom-in"]');
    await page.click('#trackNewWindow [data-track-action="zoom-in"]');
  });
  const view = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getViewSnapshot());
  assert.equal(view.autoFit, false);
  assert.ok(view.zoom > 1.2, JSON.stringify(view));
  await windowShot(page, 'zoomed');

  // A drag on the canvas pans the view: the point under the pointer follows it.
  const box = await page.locator('#trackNewCanvas').boundingBox();
  await settledFrame(page, async () => {
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 40, box.y + box.height / 2 + 10, { steps: 4 });
    await page.mouse.move(box.x + box.width / 2 + 80, box.y + box.height / 2 + 20, { steps: 4 });
    await page.mouse.up();
  });
  const panned = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getViewSnapshot());
  assert.ok(Math.abs(panned.centerXM - (view.centerXM - 80 / view.pixelsPerMeter)) < 1e-6, JSON.stringify({ view, panned }));
  assert.ok(Math.abs(panned.centerYM - (view.centerYM + 20 / view.pixelsPerMeter)) < 1e-6);

  // The time cursor moves (the last fifth of the six years holds two of the logs): the next frame
  // is cut to the new time window.
  const moved = await settledFrame(page, () => page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().setPercents(80, 100, 'test:track')));
  assert.equal(moved.status, 'presented');
  const windowed = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getLastRequest().timeWindow);
  assert.ok(windowed && windowed.toTsMs > windowed.fromTsMs, JSON.stringify(windowed));

  await windowShot(page, 'time-window');

  // Dragging the time: each fast pass repaints the last payload at once and is presented.
  const fast = await page.evaluate(() => {
    const track = globalThis.__TW_APP__.trackWindow;
    const events = [];
    const off = track.onFrameEvent((event) => events.push(event));
    const { fromTsMs, toTsMs } = track.controller.getLastRequest().timeWindow;
    const tokens = [0.999, 0.9995].map((f) => track.controller.postTrackNewFastPreviewEvent({ timeWindow: { fromTsMs, toTsMs: fromTsMs + (toTsMs - fromTsMs) * f } }));
    off();
    return { tokens, events: events.map((e) => ({ token: e.token, pass: e.pass, status: e.status })) };
  });
  assert.ok(fast.tokens.every((t) => t > 0), JSON.stringify(fast));
  assert.deepEqual(fast.events.filter((e) => e.status === 'presented').map((e) => [e.token, e.pass]), fast.tokens.map((t) => [t, 'fast']), JSON.stringify(fast));
  await windowShot(page, 'time-drag');

  // Back to the automatic fit, and the wind turns to 225.
  await settledFrame(page, () => page.click('#trackNewWindow [data-track-action="auto-fit"]'));
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getViewSnapshot().autoFit), true);
  await page.evaluate(() => { globalThis.__replacedPayload = globalThis.__TW_APP__.trackWindow.controller.getLastPayload(); });
  await settledFrame(page, () => page.evaluate(() => globalThis.__TW_APP__.trackWindow.setWindAngle(225)));
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload().windAngleDeg), 225);
  await windowShot(page, 'wind-225');

  // The replaced payload's bytes went at once; a report snapshot's payload goes once painted, its
  // picture drawn and the frame on screen still painting from its own payload.
  const released = await page.evaluate(async () => {
    const track = globalThis.__TW_APP__.trackWindow;
    const replaced = globalThis.__replacedPayload;
    delete globalThis.__replacedPayload;
    const shot = await track.controller.renderSnapshotBitmap({ width: 240, height: 160 });
    const probe = new OffscreenCanvas(240, 160).getContext('2d');
    probe.drawImage(shot.bitmap, 0, 0, 240, 160);
    const data = probe.getImageData(0, 0, 240, 160).data;
    const colours = new Set();
    for (let i = 0; i < data.length; i += 4 * 7) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    const events = [];
    const off = track.onFrameEvent((event) => events.push(event));
    const { fromTsMs, toTsMs } = track.controller.getLastRequest().timeWindow ?? { fromTsMs: 0, toTsMs: Date.now() };
    track.controller.postTrackNewFastPreviewEvent({ timeWindow: { fromTsMs, toTsMs } });
    off();
    return { replaced: replaced.packedBytes.byteLength, replacedLogs: replaced.logs.length, snapshot: shot.payload.packedBytes.byteLength,
      snapshotWind: shot.payload.windAngleDeg, colours: colours.size, onScreen: track.controller.getLastPayload().packedBytes.byteLength,
      fast: events.map((e) => [e.pass, e.status]) };
  });
  assert.deepEqual([released.replaced, released.replacedLogs, released.snapshot, released.snapshotWind], [0, 3, 0, 225], JSON.stringify(released));
  assert.ok(released.colours > 1 && released.onScreen > 0, JSON.stringify(released));
  assert.deepEqual(released.fast, [['fast', 'presented']], JSON.stringify(released));

  // Both roads paint the same pixels at wind 0 and 225.
  for (const wind of [0, 225]) {
    const native = await paintOn(page, 'native', wind);
    const worker = await paintOn(page, 'worker', wind);
    assert.equal(native.wind, wind);
    assert.ok(native.colours > 1 && native.logs === 3, JSON.stringify(native));
    assert.deepEqual(worker, native, `wind ${wind}: the worker road paints what the native road paints`);
  }
  await page.evaluate(() => globalThis.__TW_APP__.trackWindow.setRoad('native'));

  // Settings and view survive a reload.
  await page.evaluate(() => {
    const c = globalThis.__TW_APP__.trackWindow.controller;
    c.applyZoomAtPoint(1.5);
    c.flushPendingPersist();
  });
  const before = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getViewSnapshot());
  await page.reload();
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready' && globalThis.__TW_APP__?.trackWindow, null, { timeout: 60000 });
  const restored = await page.evaluate(() => ({ view: globalThis.__TW_APP__.trackWindow.controller.getViewSnapshot(),
    winners: globalThis.__TW_APP__.trackWindow.settings.getFeatureSettings().showSegmentWinners,
    checkbox: document.getElementById('trackNewSegmentWinnersToggleWindow').checked }));
  assert.deepEqual(restored.view, before);
  assert.equal(restored.winners, true);
  assert.equal(restored.checkbox, true);
  assert.deepEqual(errors.map((e) => e.message), []);
  assert.deepEqual(foreign, [], 'no request left 127.0.0.1');
});
