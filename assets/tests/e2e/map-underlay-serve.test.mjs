// The map underlay in the served page, with the tile hosts as a serve-time setting: (a) every
// tile service on a loopback tile server of the test (raster PNG tiles and a vt-pbf land and sea
// vector tile) gives a map under a track drawing, and the page's policy lists that origin; (b)
// tile hosts on a closed loopback port give the map status "error" and the plain sea colour
// under the tracks, without an exception. No request leaves 127.0.0.1.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, test } from 'node:test';

import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { openMainWindow } from './support/library-page.mjs';
import { decodePng, distinctColours } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { closedLoopbackPort, startTileServer } from './support/tile-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/map-underlay');
const stops = [];
after(async () => {
  for (const stop of stops.reverse()) await stop();
});

// The served app on `tileOrigin`, with a request filter that refuses and records any host but
// 127.0.0.1; its page and the main document's security policy.
async function openApp(name, tileOrigin) {
  const app = await startServedApp(name, { shots: SHOTS, serveArgs: [`--map-tile-origin=${tileOrigin}`] });
  stops.push(() => app.stop());
  const foreign = [];
  await keepRequestsOnLoopback(app.context, foreign);
  const policies = [];
  app.context.on('response', async (response) => {
    if (response.request().resourceType() === 'document') policies.push(await response.headerValue('content-security-policy'));
  });
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  return { app, page, errors, foreign, policy: policies.filter(Boolean).at(-1) ?? '' };
}

// Composes the raster and the land and sea maps of one view and draws each under a track
// drawing onto a canvas of the page; answers the statuses and the canvases' pixels.
function drawMaps(page) {
  return page.evaluate(async () => {
    const base = document.baseURI;
    const load = (path) => import(new URL(path, base).href);
    const { createTillerwiseMapUnderlayRuntime } = await load('js/shared/map-underlay-runtime.js');
    const { createTillerwiseMapTileSources } = await load('js/shared/map-tile-sources.js');
    const { createLandSeaTileDecoder } = await load('js/shared/land-sea-tile.js');
    const { TillerwiseMapFramePresenter } = await load('js/shared/map-frame-presenter.js');
    const sources = createTillerwiseMapTileSources();
    const runtime = createTillerwiseMapUnderlayRuntime({ decodeTileBitmap: createLandSeaTileDecoder(), tileRequestCacheMode: 'default' });
    const width = 480;
    const height = 360;
    const lat0 = 60.15;
    const lon0 = 24.95;
    const mLon = 111320 * Math.cos((lat0 * Math.PI) / 180);
    const mLat = 110574;
    const scale = width / 6000;
    const request = (source) => ({
      enabled: true, width, height, source, windAngle: 30,
      projection: { scale, xOffset: 0, yOffset: 0, minX: -width / 2 / scale, minY: -height / 2 / scale, width, height, zoom: 1, panX: 0, panY: 0, windDeg: 30, rotCx: 0, rotCy: 0 },
      latLonTransform: { ax: mLon, bx: 0, cx: -lon0 * mLon, ay: 0, by: mLat, cy: -lat0 * mLat, invLonX: 1 / mLon, invLonY: 0, invLatX: 0, invLatY: 1 / mLat },
      view: { zoom: 1, panX: 0, panY: 0 },
    });
    // The tracks: two boats' zig-zags, drawn on their own transparent layer.
    const overlay = new OffscreenCanvas(width, height);
    const o = overlay.getContext('2d');
    o.lineWidth = 3;
    [['#ff2222', 60], ['#0000ff', 140]].forEach(([colour, x0]) => {
      o.strokeStyle = colour;
      o.beginPath();
      for (let i = 0; i <= 8; i += 1) o.lineTo(x0 + (i % 2) * 90, 330 - i * 38);
      o.stroke();
    });
    const tracks = overlay.transferToImageBitmap();
    const out = {};
    for (const [name, source] of [['raster', sources.normal[0]], ['landSea', sources.landSea]]) {
      const map = await runtime.prepareProjectionMap(request(source));
      const canvas = document.createElement('canvas');
      canvas.id = `map-proof-${name}`;
      canvas.width = width;
      canvas.height = height;
      canvas.style.cssText = `position:fixed;top:10px;left:${name === 'raster' ? 10 : 500}px;z-index:99999;border:1px solid #000`;
      document.body.append(canvas);
      const ctx = canvas.getContext('2d');
      const drawn = TillerwiseMapFramePresenter.drawFrame(ctx, { width, height, map, overlay: tracks, attribution: map.attribution });
      const px = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data);
      out[name] = {
        status: map.status, reason: map.reason, errors: map.errors, tileCount: map.tileCount, fetched: map.fetched,
        attribution: map.attribution, source: map.source, drawn, corner: px(2, 2), centre: px(width / 2, height / 2),
      };
    }
    return { sources: { normal: sources.normal.map((s) => s.url), landSea: sources.landSea?.url ?? null }, out };
  });
}

test('(a) a loopback tile server: the map appears under the tracks', async () => {
  const tiles = await startTileServer();
  stops.push(() => tiles.close());
  const { page, errors, foreign, policy } = await openApp('map-a', tiles.origin);
  // The policy's image sources name the tile server and no other tile service.
  const directive = (name) => policy.split(';').map((d) => d.trim().split(/\s+/)).find(([n]) => n === name)?.slice(1) ?? [];
  const images = directive('img-src');
  assert.ok(images.includes(tiles.origin) && directive('connect-src').includes(tiles.origin), images.join(' '));
  assert.deepEqual(images.filter((s) => /^https?:/.test(s)), ['http://asset.localhost', 'https://asset.localhost', 'https://tillerwise.app', tiles.origin]);

  const result = await drawMaps(page);
  assert.equal(result.sources.normal[0], `${tiles.origin}/light_all/{z}/{x}/{y}.png`);
  assert.equal(result.sources.landSea, `${tiles.origin}/planet/latest/{z}/{x}/{y}.pbf`);
  for (const name of ['raster', 'landSea']) {
    const r = result.out[name];
    assert.equal(r.status, 'ready', JSON.stringify(r));
    assert.equal(r.errors, 0);
    assert.ok(r.tileCount > 0 && r.tileCount <= 36);
    assert.deepEqual(r.drawn, { underlay: true, overlay: true, attribution: true });
  }
  assert.equal(result.out.raster.attribution, '© OpenStreetMap contributors © CARTO');
  assert.ok(tiles.requests.some((p) => p.startsWith('/light_all/')) && tiles.requests.some((p) => p.endsWith('.pbf')));

  for (const name of ['raster', 'landSea']) {
    const shot = join(SHOTS, `map-${name}-under-tracks.png`);
    writeFileSync(shot, await page.locator(`#map-proof-${name}`).screenshot());
    assert.ok(distinctColours(readFileSync(shot)) > 4, shot);
  }
  // The land and sea map shows the land colour of the vector tiles.
  const landSea = decodePng(await page.locator('#map-proof-landSea').screenshot());
  let land = 0;
  for (let y = 0; y < landSea.height; y += 4) {
    for (let x = 0; x < landSea.width; x += 4) {
      const [r, g, b] = landSea.pixel(x, y);
      if (Math.abs(r - 0xad) < 6 && Math.abs(g - 0xb9) < 6 && Math.abs(b - 0xbf) < 6) land += 1;
    }
  }
  assert.ok(land > 100, `land pixels ${land}`);
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});

test('(b) tile hosts on a closed port: map status "error", the tracks over the plain sea colour', async () => {
  const port = await closedLoopbackPort();
  const { page, errors, foreign } = await openApp('map-b', `http://127.0.0.1:${port}`);
  const result = await drawMaps(page);
  for (const name of ['raster', 'landSea']) {
    const r = result.out[name];
    assert.equal(r.status, 'error', JSON.stringify(r));
    assert.equal(r.reason, 'map_tile_http_0');
    assert.equal(r.errors, r.tileCount);
    assert.deepEqual(r.drawn, { underlay: false, overlay: true, attribution: false });
    assert.deepEqual(r.corner, [0x9e, 0xc8, 0xea, 255]);
  }
  const shot = join(SHOTS, 'map-error-plain-sea.png');
  writeFileSync(shot, await page.locator('#map-proof-raster').screenshot());
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
