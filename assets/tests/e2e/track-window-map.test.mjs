// The map under the Track window, with the tile hosts on a loopback tile server of the test (a
// serve-time setting that the page hands on to its core): a real NMEA log is dropped and opened
// and the Track window paints its track over the land and sea map (the default style) drawn from
// the vector tiles that server sends, encoded with vt-pbf; no request leaves 127.0.0.1.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';
import { startTileServer } from './support/tile-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOG = 'irene-2008-06-18-race.nmea';
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/track-window-map');
const DIALOGS = { timeout: 180000, shots: SHOTS };
// The land colour of the land and sea tiles.
const LANDS = [[0xad, 0xb9, 0xbf]];

let app;
let tiles;
const foreign = [];
before(async () => {
  tiles = await startTileServer();
  app = await startServedApp('track-map', { shots: SHOTS, serveArgs: [`--map-tile-origin=${tiles.origin}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(async () => {
  await app?.stop();
  await tiles?.close();
});

test('the map appears under the tracks of the Track window', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, [{ name: LOG, bytes: readFileSync(join(REAL, LOG)) }], DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });
  await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 72 }, { toggle: '#showTrackNew' });
  await page.waitForFunction(() => ['ready', 'error', 'empty'].includes(globalThis.__TW_APP__.trackWindow?.controller?.getMapStatus?.().status), null, { timeout: 120000 })
    .catch(() => {});
  // The repaint with the map follows the map's readiness.
  await page.waitForTimeout(500);
  const state = await page.evaluate(() => {
    const track = globalThis.__TW_APP__.trackWindow;
    const payload = track.controller.getLastPayload();
    return { map: track.controller.getMapStatus(), source: payload.mapUnderlay?.source?.label, tiles: payload.mapUnderlay?.tiles?.length,
      url: payload.mapUnderlay?.tiles?.[0]?.url, enabled: payload.mapUnderlay?.enabled, settings: payload.settings?.showMap, status: document.querySelector('[data-track="status"]')?.textContent ?? '' };
  });
  assert.equal(state.map.status, 'ready', JSON.stringify({ ...state, requests: tiles.requests.slice(0, 5) }));
  assert.equal(state.source, 'Land & Sea', JSON.stringify(state));
  assert.ok(state.url.startsWith(`${tiles.origin}/planet/latest/`) && state.url.endsWith('.pbf'), state.url);
  assert.ok(state.tiles > 0 && state.tiles <= 36);
  assert.notEqual(state.status, 'Map unavailable');
  assert.ok(tiles.requests.length >= state.tiles, `${tiles.requests.length} tile requests`);

  const png = await page.locator('#trackNewWindow').screenshot({ path: join(SHOTS, 'track-over-map.png') });
  const shot = decodePng(png);
  let land = 0;
  const colours = new Set();
  for (let y = 40; y < shot.height; y += 3) {
    for (let x = 0; x < shot.width; x += 3) {
      const p = shot.pixel(x, y);
      colours.add(p.join(','));
      if (LANDS.some((c) => p.every((v, i) => Math.abs(v - c[i]) <= 4))) land += 1;
    }
  }
  assert.ok(colours.size > 1);
  assert.ok(land > 200, `land pixels of the map: ${land}`);
  assert.deepEqual(errors.map((e) => e.message), []);
  assert.deepEqual(foreign, [], 'no request left 127.0.0.1');
});
