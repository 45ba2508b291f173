// The boat window, the Track window's picture and the replay player, in Chromium (WebGL through
// SwiftShader) against `tillerwise-beta --serve`: a real race log and a copy of it 30 s later under
// another boat name are dropped and opened; the boat window's panels change with the time cursor;
// the Track window's screenshot button saves a PNG holding both boat colours; "Replay" shows the
// player over the workspace and Play moves the boats. Every request off 127.0.0.1 fails the test.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { keepRequestsOnLoopback, startServedApp } from './support/harness.mjs';
import { showWindowAlone, showWindowToo } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2008-06-18-race.nmea');
const SHOTS = '/tmp/boatreplay/e2e';
const DIALOGS = { timeout: 180000, shots: SHOTS };

// The log with every time 30 s later (its file name makes it boat 2 of team "Aurora 2") (RMC and GLL times), checksums written again.
function shifted(text, seconds) {
  const shift = (hhmmss) => {
    const h = Number(hhmmss.slice(0, 2));
    const m = Number(hhmmss.slice(2, 4));
    const s = Number(hhmmss.slice(4, 6));
    const total = (h * 3600 + m * 60 + s + seconds) % 86400;
    const pad = (n) => String(n).padStart(2, '0');
    return `${pad(Math.floor(total / 3600))}${pad(Math.floor((total % 3600) / 60))}${pad(total % 60)}${hhmmss.slice(6)}`;
  };
  return text.split(/\r?\n/).map((line) => {
    const match = /^\$([A-Z]{2}(RMC|GLL)),([^*]*)\*[0-9A-F]{2}$/.exec(line);
    if (!match) return line;
    const fields = match[3].split(',');
    const at = match[2] === 'RMC' ? 0 : 4;
    if (/^\d{6}/.test(fields[at])) fields[at] = shift(fields[at]);
    const body = `${match[1]},${fields.join(',')}`;
    let sum = 0;
    for (const c of body) sum ^= c.charCodeAt(0);
    return `$${body}*${sum.toString(16).toUpperCase().padStart(2, '0')}`;
  }).join('\n');
}

function colourSet(png, step = 2) {
  const image = decodePng(png);
  const colours = new Map();
  for (let y = 0; y < image.height; y += step) {
    for (let x = 0; x < image.width; x += step) {
      const key = image.pixel(x, y).join(',');
      colours.set(key, (colours.get(key) ?? 0) + 1);
    }
  }
  return { image, colours };
}
const near = ([r, g, b], [R, G, B], tolerance = 40) => Math.abs(r - R) + Math.abs(g - G) + Math.abs(b - B) <= tolerance;
const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
function countNear(image, colour, tolerance = 40) {
  let n = 0;
  let sx = 0;
  let sy = 0;
  for (let y = 0; y < image.height; y += 1) {
    for (let x = 0; x < image.width; x += 1) {
      if (near(image.pixel(x, y), colour, tolerance)) {
        n += 1;
        sx += x;
        sy += y;
      }
    }
  }
  return { n, x: n ? sx / n : NaN, y: n ? sy / n : NaN };
}

let app;
const foreign = [];
before(async () => {
  // The map tiles of the Track window come from a closed loopback port; the replay needs none.
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('boatreplay', { shots: SHOTS, webgl: true, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  assert.equal(new URL(app.server.url).hostname, '127.0.0.1');
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

test('two boats: the boat window, the saved track picture and the replay', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await page.setViewportSize({ width: 1400, height: 900 });
  const original = readFileSync(REAL, 'utf8');
  await importAndOpenLogs(page, [
    { name: 'irene-2008-06-18-race.nmea', bytes: Buffer.from(original) },
    { name: 'aurora_2-2008-06-18-race.nmea', bytes: Buffer.from(shifted(original, 30)) },
  ], DIALOGS);

  // ---- the boat window: its panels change between two cursor times ----------------------------
  await showWindowAlone(page, 'boatWindow', { left: 2, top: 4, width: 60, height: 80 }, { toggle: '#showBoat' });
  const presented = () => page.evaluate(() => document.getElementById('boatCanvas').__twBoatLastPresentation ?? null);
  await page.waitForFunction(() => document.getElementById('boatCanvas')?.__twBoatLastPresentation?.rowCount === 2, null, { timeout: 90000 });
  const first = await presented();
  assert.deepEqual(first.panels.map((p) => p.kind), ['pitch', 'heel', 'vmg']);
  const canvasPixels = () => page.evaluate(() => {
    const c = document.getElementById('boatCanvas');
    return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data.filter((_, i) => i % 16 === 0)).join(',');
  });
  const before = await canvasPixels();
  await page.locator('#boatWindow').screenshot({ path: join(SHOTS, 'boat-window.png') });
  await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().setPercents(60, 90, 'test:boat'));
  await page.waitForFunction((previous) => {
    const c = document.getElementById('boatCanvas');
    const now = Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data.filter((_, i) => i % 16 === 0)).join(',');
    return now !== previous;
  }, before, { timeout: 60000 });
  const boatShot = await page.locator('#boatWindow').screenshot({ path: join(SHOTS, 'boat-window-later.png') });
  assert.ok(colourSet(boatShot).colours.size > 1);
  // The settings popup: the last shown section cannot be switched off.
  await page.click('#boatSettingsBtn');
  await page.locator('[data-boat-section="showPitch"]').uncheck();
  await page.locator('[data-boat-section="showHeel"]').uncheck();
  await page.waitForFunction(() => document.querySelector('[data-boat-section="showVmg"]').disabled === true
    && document.getElementById('boatCanvas').__twBoatLastPresentation.panels.length === 1, null, { timeout: 20000 });
  await page.locator('[data-boat-section="showPitch"]').check();
  await page.locator('[data-boat-section="showHeel"]').check();
  await page.keyboard.press('Escape');
  // X saves the picture of the window in front.
  await page.click('#boatWindow .window-title');
  const [boatDownload] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.keyboard.press('x')]);
  assert.match(boatDownload.suggestedFilename(), /^boat_\d{8}_\d{6}\.png$/);
  await boatDownload.saveAs(join(SHOTS, 'boat-export.png'));
  assert.ok(colourSet(readFileSync(join(SHOTS, 'boat-export.png'))).colours.size > 1);

  // ---- the Track window's picture: a PNG holding both boat colours -----------------------------
  await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 4, width: 70, height: 80 }, { toggle: '#showTrackNew' });
  await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().setPercents(0, 100, 'test:track'));
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.logs?.length === 2, null, { timeout: 90000 });
  const colours = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload().logs.map((log, i) => ({ logId: log.logId, slot: log.identity?.colorSlot, i })));
  const palette = await page.evaluate(() => globalThis.TillerwiseBoatColorPolicy.palette);
  const boatColours = colours.map((c) => palette[(Number.isInteger(c.slot) ? c.slot : c.i) % palette.length]);
  assert.notEqual(boatColours[0], boatColours[1]);
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('[data-track-action="screenshot"]')]);
  const savedPath = join(SHOTS, 'track-picture.png');
  await download.saveAs(savedPath);
  assert.match(download.suggestedFilename(), /^track-.*\.png$/);
  const saved = colourSet(readFileSync(savedPath), 1);
  assert.ok(saved.colours.size > 1);
  for (const colour of boatColours) assert.ok(countNear(saved.image, rgb(colour)).n > 20, `the picture holds ${colour}`);

  // ---- the replay player over the workspace -----------------------------------------------------
  await page.click('[data-track-action="replay"]');
  const frame = page.frameLocator('.page-frame-host iframe');
  const replayFrame = async () => page.frames().find((f) => f.url().includes('replay-player.html'));
  await page.waitForFunction(() => Boolean(document.querySelector('.page-frame-host iframe')));
  let player = null;
  for (let i = 0; i < 200 && !player; i += 1) {
    player = await replayFrame();
    if (!player) await page.waitForTimeout(100);
  }
  await player.waitForFunction(() => globalThis.__replay?.status === 'ready' || globalThis.__replay?.status === 'error', null, { timeout: 60000 });
  const ready = await player.evaluate(() => ({ status: globalThis.__replay.status, error: globalThis.__replay.error, state: globalThis.__replay.getState?.() }));
  assert.equal(ready.status, 'ready', ready.error);
  assert.equal(ready.state.boatIds.length, 2);
  // A fixed view of every track, so that the boats move on screen.
  await frame.locator('#replayFit').click();
  assert.equal(await frame.locator('#replayFit').textContent(), 'All tracks');
  const mapBox = frame.locator('#replayMap');
  const shotA = await mapBox.screenshot({ path: join(SHOTS, 'replay-a.png') });
  await frame.locator('#replayPlay').click();
  await player.waitForFunction((t0) => globalThis.__replay.getState().time > t0 + 60000, ready.state.time, { timeout: 60000 });
  await frame.locator('#replayPlay').click();
  const shotB = await mapBox.screenshot({ path: join(SHOTS, 'replay-b.png') });
  await page.screenshot({ path: join(SHOTS, 'replay-over-workspace.png') });
  const a = colourSet(shotA).image;
  const b = colourSet(shotB).image;
  assert.ok(colourSet(shotB).colours.size > 1);
  const moved = boatColours.some((colour) => {
    const ca = countNear(a, rgb(colour), 30);
    const cb = countNear(b, rgb(colour), 30);
    return ca.n > 0 && cb.n > 0 && Math.hypot(ca.x - cb.x, ca.y - cb.y) > 2;
  });
  assert.ok(moved, 'a boat colour\'s centroid shifted between the two frames');
  assert.deepEqual(foreign, []);
  assert.deepEqual(errors.map((e) => e.message), []);
});
