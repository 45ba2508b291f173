// The map underlay: tile planning (antimeridian, zoom lowered to the tile limit), the tile and
// composed-map caches, failed tiles as gaps, configured origins only, the frame presenter and
// the built-in tile sources, on a recording fake canvas.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createTillerwiseMapUnderlayRuntime,
  mapAttributionText,
  planMapTiles,
} from '../../js/shared/map-underlay-runtime.js';
import { TillerwiseMapFramePresenter } from '../../js/shared/map-frame-presenter.js';
import {
  DEFAULT_MAP_TILE_HOSTS,
  createTillerwiseMapTileSources,
  readMapTileHosts,
} from '../../js/shared/map-tile-sources.js';

// A 2D context that records its calls; pixel data is a real buffer, filled by fillRect only.
function fakeCanvas(width, height, log = []) {
  const canvas = { width, height, log };
  const data = new Uint8ClampedArray(width * height * 4);
  const ctx = {
    canvas,
    globalAlpha: 1,
    globalCompositeOperation: 'source-over',
    filter: 'none',
    fillStyle: '',
    font: '',
    textAlign: '',
    textBaseline: '',
    setTransform: (...m) => log.push(['setTransform', ...m]),
    transform: (...m) => log.push(['transform', ...m]),
    save: () => log.push(['save']),
    restore: () => log.push(['restore']),
    clearRect: (...r) => log.push(['clearRect', ...r]),
    fillRect: (...r) => log.push(['fillRect', ctx.fillStyle, ctx.globalAlpha, ctx.globalCompositeOperation, ...r]),
    drawImage: (image, ...r) => log.push(['drawImage', image.id ?? image.url ?? 'image', ...r]),
    measureText: (text) => ({ width: text.length * 5 }),
    fillText: (text, x, y) => log.push(['fillText', text, x, y, ctx.fillStyle, ctx.font]),
    getImageData: () => ({ data }),
    putImageData: () => log.push(['putImageData']),
  };
  canvas.getContext = () => ctx;
  return canvas;
}

const TEST_HOSTS = { ...DEFAULT_MAP_TILE_HOSTS, openStreetMap: 'https://tiles.test', carto: 'https://carto.test' };

// A page-form request around (lat0, lon0): `metersAcross` of the view's width.
function pageRequest({ lat0 = 60.1, lon0 = 24.9, width = 800, height = 600, metersAcross = 8000, extra = {} } = {}) {
  const mLon = 111320 * Math.cos((lat0 * Math.PI) / 180);
  const mLat = 110574;
  const scale = width / metersAcross;
  return {
    enabled: true,
    width,
    height,
    projection: { scale, xOffset: 0, yOffset: 0, minX: -width / 2 / scale, minY: -height / 2 / scale, width, height, zoom: 1, panX: 0, panY: 0, windDeg: 0, rotCx: 0, rotCy: 0 },
    latLonTransform: {
      ax: mLon, bx: 0, cx: -lon0 * mLon, ay: 0, by: mLat, cy: -lat0 * mLat,
      invLonX: 1 / mLon, invLonY: 0, invLatX: 0, invLatY: 1 / mLat,
    },
    view: { zoom: 1, panX: 0, panY: 0 },
    geoRevision: 1,
    ...extra,
  };
}

function fakeEnvironment({ status = () => 200, fetchError = null, hosts = TEST_HOSTS, ...rest } = {}) {
  const fetched = [];
  const closed = [];
  const log = [];
  const runtime = createTillerwiseMapUnderlayRuntime({
    now: () => 0,
    fetch: async (url, init) => {
      fetched.push({ url, init });
      if (fetchError) throw fetchError;
      const code = status(url);
      return { ok: code >= 200 && code < 300, status: code, url, blob: async () => ({ url }) };
    },
    createImageBitmap: async (source) => ({ id: source.url ?? 'composed', width: source.width ?? 256, height: source.height ?? 256, close() { closed.push(this.id); } }),
    createCanvas: (w, h) => fakeCanvas(w, h, log),
    toBitmap: (canvas) => ({ id: `bitmap:${canvas.width}x${canvas.height}`, width: canvas.width, height: canvas.height, close() { closed.push(this.id); } }),
    createTileSources: () => createTillerwiseMapTileSources({ hosts }),
    ...rest,
  });
  return { runtime, fetched, closed, log };
}

test('tile plans: keys, wrapped x across the antimeridian, the zoom lowered to the tile limit', () => {
  const sources = createTillerwiseMapTileSources({ hosts: TEST_HOSTS });
  const plan = planMapTiles(pageRequest(), sources);
  assert.equal(plan.status, 'planned');
  assert.ok(plan.key.startsWith('tillerwise-map:v1|Carto Light|800x600|s:0.100000000|o:0.0000,0.0000|'), plan.key);
  assert.match(plan.key, /\|style:default-style\|alpha:1\.000\|filter:none\|sea:#9ec8ea:1\.000\|t:/);
  assert.ok(plan.tiles.length <= 36 && plan.tiles.length >= 4);
  const first = plan.tiles[0];
  assert.equal(first.cacheKey, `Carto Light|${plan.zoom}|${first.x}|${first.y}`);
  assert.equal(first.url, `https://carto.test/light_all/${plan.zoom}/${first.x}/${first.y}.png`);
  // Rows top to bottom, columns left to right.
  assert.ok(plan.tiles.every((t, i) => i === 0 || t.y > plan.tiles[i - 1].y || (t.y === plan.tiles[i - 1].y && t.column === plan.tiles[i - 1].column + 1)));

  // The view over Fiji at 180°: columns on both sides of the line, every x inside the world.
  const fiji = planMapTiles(pageRequest({ lat0: -17, lon0: 180, metersAcross: 60000 }), sources);
  const columns = 2 ** fiji.zoom;
  assert.ok(fiji.tiles.every((t) => t.x >= 0 && t.x < columns));
  const xs = new Set(fiji.tiles.map((t) => t.x));
  assert.ok(xs.has(0) && xs.has(columns - 1), [...xs].join());
  assert.ok(fiji.tiles.some((t) => t.column >= columns) || fiji.tiles.some((t) => t.column < 0));

  // A wide view: more than 36 tiles at its ideal zoom, planned one level lower with at most 36.
  const wide = pageRequest({ width: 1600, height: 1100, metersAcross: 30000 });
  const unlimited = planMapTiles({ ...wide, tileLimit: 1000 }, sources);
  assert.ok(unlimited.tiles.length > 36, String(unlimited.tiles.length));
  const limited = planMapTiles(wide, sources);
  assert.equal(limited.idealZoom, unlimited.zoom);
  assert.ok(limited.zoom < unlimited.zoom && limited.tiles.length <= 36);
  const oneUp = planMapTiles({ ...wide, tileLimit: 1000, source: { ...sources.normal[0], options: { maxZoom: limited.zoom + 1 } } }, sources);
  assert.ok(oneUp.tiles.length > 36, 'the zoom above the chosen one has too many tiles');

  // The Esri templates put {y} before {x}.
  const esri = planMapTiles({ ...pageRequest(), source: createTillerwiseMapTileSources({ hosts: { ...TEST_HOSTS, esri: 'https://esri.test' } }).satellite[0] }, sources);
  const t = esri.tiles[0];
  assert.equal(t.url, `https://esri.test/ArcGIS/rest/services/World_Imagery/MapServer/tile/${t.zoom}/${t.y}/${t.x}`);
});

test('statuses without a map: off, no projection, no transform, no footprint, no directory', () => {
  const sources = createTillerwiseMapTileSources({ hosts: TEST_HOSTS });
  const base = pageRequest();
  const cases = [
    [{ ...base, enabled: false }, 'off', '', 'map:off'],
    [{ ...base, projection: { ...base.projection, scale: Number.NaN } }, 'empty', 'projection_unavailable'],
    [{ ...base, latLonTransform: { ...base.latLonTransform, invLatY: Infinity } }, 'empty', 'key_unavailable'],
    [{ ...base, latLonTransform: { ...base.latLonTransform, invLatY: 1e300, invLonX: 1e300 } }, 'empty', 'geo_bounds_invalid'],
    [{ ...base, source: { label: 'x', url: '' } }, 'empty', 'key_unavailable'],
    [{ ...base, tileDirectory: { source: { label: 'core' }, zoom: 12, tiles: [] }, projection: { pixelsPerMeter: 0.1, centerXM: 0, centerYM: 0 } }, 'empty', 'core_tile_directory_unavailable'],
  ];
  for (const [request, status, reason, key] of cases) {
    const plan = planMapTiles(request, sources);
    assert.equal(plan.status, status, reason);
    assert.equal(plan.reason, reason);
    if (key) assert.equal(plan.key, key);
  }
  assert.equal(planMapTiles(base, { normal: [] }).reason, 'projection_unavailable');
});

test('composing: a 404 tile leaves a sea-coloured gap, the map is ready from the others', async () => {
  const plan = fakeEnvironment().runtime.planMap(pageRequest());
  const missing = plan.tiles[3].url;
  const env404 = fakeEnvironment({ status: (url) => (url === missing ? 404 : 200) });
  const map = await env404.runtime.prepareProjectionMap(pageRequest());
  assert.equal(map.status, 'ready');
  assert.equal(map.errors, 1);
  assert.equal(map.reason, 'map_tile_http_404');
  assert.equal(map.drawnTiles, plan.tiles.length - 1);
  assert.equal(map.tileCount, plan.tiles.length);
  assert.equal(map.fetched, plan.tiles.length - 1);
  assert.equal(map.attribution, '© OpenStreetMap contributors © CARTO');
  assert.equal(map.baked, true);
  assert.ok(map.bitmap);
  // Every tile request is an anonymous CORS request with the cache mode.
  assert.ok(env404.fetched.every((f) => f.init.cache === 'force-cache' && f.init.credentials === 'omit'));
  // The composed canvas: tiles drawn in 8 strips each, then the sea colour behind them.
  const composed = env404.log.filter((c) => c[0] === 'drawImage' && c[1] === 'bitmap:264x264');
  assert.equal(composed.length, (plan.tiles.length - 1) * 8);
  const seaFill = env404.log.find((c) => c[0] === 'fillRect' && c[3] === 'destination-over');
  assert.deepEqual(seaFill.slice(1, 3), ['#9ec8ea', 1]);
  // Raster tiles are padded to 264 px with the edge pixels repeated.
  const padding = env404.log.filter((c) => c[0] === 'drawImage' && c[1] !== 'bitmap:264x264' && c[1] !== 'image');
  assert.ok(padding.some((c) => c.slice(2).join() === '0,0,256,256,4,4,256,256'));
  assert.ok(padding.some((c) => c.slice(2).join() === '255,255,1,1,260,260,4,4'));

  // Every tile refused: an error, remembered for the key until the map is invalidated.
  const down = fakeEnvironment({ fetchError: new TypeError('connection refused') });
  const failed = await down.runtime.prepareProjectionMap(pageRequest());
  assert.equal(failed.status, 'error');
  assert.equal(failed.reason, 'map_tile_http_0');
  assert.equal(failed.bitmap, null);
  assert.equal(down.runtime.getProjectionStatus(pageRequest()).status, 'error');
  const again = await down.runtime.prepareProjectionMap(pageRequest());
  assert.equal(again.status, 'error');
  assert.equal(down.fetched.length, plan.tiles.length, 'a remembered error is not fetched again');
  down.runtime.invalidateMap('retry');
  assert.equal(down.runtime.getProjectionStatus(pageRequest()).status, 'cold');
});

test('failed tiles are not fetched again while the view stands, and are once it changes', async () => {
  const down = fakeEnvironment({ fetchError: new TypeError('connection refused') });
  const framed = (geoRevision, viewKey) => pageRequest({ extra: { geoRevision, viewKey } });
  const first = await down.runtime.prepareProjectionMap(framed(1, 'view-a'));
  assert.equal(first.status, 'error');
  const asked = down.fetched.length;
  assert.equal(asked, first.tileCount);
  // New maps of the same view (as a camera following the time window plans them): no request.
  for (let frame = 2; frame <= 5; frame += 1) {
    const map = await down.runtime.prepareProjectionMap(framed(frame, 'view-a'));
    assert.equal(map.status, 'error');
    assert.equal(map.reason, 'map_tile_http_0');
    assert.equal(map.rememberedFailures, map.tileCount);
  }
  assert.equal(down.fetched.length, asked);
  // Another view asks again; so does a request that names no view, whose key is its view.
  await down.runtime.prepareProjectionMap(framed(6, 'view-b'));
  assert.equal(down.fetched.length, 2 * asked);
  await down.runtime.prepareProjectionMap(framed(7));
  await down.runtime.prepareProjectionMap(framed(8));
  assert.equal(down.fetched.length, 4 * asked);
});

test('caches: one composition per key in flight, ready maps and tiles reused, oldest evicted', async () => {
  const perf = [];
  const env = fakeEnvironment({ emitPerf: (r) => perf.push(r), tileCacheLimit: 40 });
  const request = pageRequest();
  const first = env.runtime.prepareProjectionMap(request);
  assert.equal(env.runtime.getProjectionStatus(request).status, 'warming');
  assert.equal(env.runtime.prepareProjectionMap(pageRequest()), first, 'the same promise while composing');
  const map = await first;
  const fetchedOnce = env.fetched.length;
  assert.equal(env.runtime.getProjectionStatus(request).status, 'hit');
  assert.equal(env.runtime.getReadyProjectionMap(map.key), map);
  const hit = await env.runtime.prepareProjectionMap(request);
  assert.equal(hit.projectionCacheHit, true);
  assert.equal(hit.bitmap, map.bitmap);
  // A panned view shares most tiles with the first.
  const panned = await env.runtime.prepareProjectionMap(pageRequest({ extra: { view: { zoom: 1, panX: 40, panY: 0 }, projection: { ...request.projection, panX: 40 } } }));
  assert.equal(panned.status, 'ready');
  assert.ok(panned.cacheHits > 0 && panned.fetched < panned.tileCount, `${panned.cacheHits}/${panned.fetched}`);
  assert.equal(env.fetched.length, fetchedOnce + panned.fetched);
  assert.ok(perf.length >= 3 && perf.every((r) => !('bitmap' in r)));

  // Four composed maps are kept: the fifth view evicts (and closes) the oldest.
  for (let i = 1; i <= 4; i += 1) await env.runtime.prepareProjectionMap(pageRequest({ extra: { geoRevision: 10 + i } }));
  assert.equal(env.runtime.getReadyProjectionMap(map.key), null);
  assert.ok(env.closed.includes(map.bitmap.id));
  env.runtime.dispose();
  assert.ok(env.closed.filter((id) => id === 'bitmap:264x264').length >= panned.tileCount, 'disposing closes the tiles');

  // A tile cache of 4: the tiles of a view stay pinned while it composes, then the oldest go.
  const small = fakeEnvironment({ tileCacheLimit: 4 });
  const one = await small.runtime.prepareProjectionMap(request);
  assert.equal(one.status, 'ready');
  assert.equal(one.drawnTiles, one.tileCount);
  assert.equal(small.closed.filter((id) => id === 'bitmap:264x264').length, one.tileCount - 4);
  const two = await small.runtime.prepareProjectionMap(pageRequest({ extra: { geoRevision: 99 } }));
  assert.equal(two.cacheHits, 4);
  assert.equal(two.fetched, two.tileCount - 4);
  const after = await env.runtime.prepareProjectionMap(request);
  assert.equal(after.status, 'stale');
  assert.equal(after.reason, 'disposed');
});

test('a view invalidated while it composes ends stale; a large view is not recoloured', async () => {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const env = fakeEnvironment({ fetch: async (url) => { await gate; return { ok: true, status: 200, blob: async () => ({ url }) }; } });
  const pending = env.runtime.prepareProjectionMap(pageRequest());
  env.runtime.invalidateMap('geometry changed');
  release();
  const stale = await pending;
  assert.equal(stale.status, 'stale');
  assert.equal(env.runtime.getProjectionStatus(pageRequest()).status, 'cold');

  const big = fakeEnvironment();
  const large = await big.runtime.prepareProjectionMap(pageRequest({ width: 1300, height: 1000, metersAcross: 20000 }));
  assert.equal(large.status, 'ready');
  assert.equal(large.seaRecolorReason, 'pixel_limit');
  const small = await big.runtime.prepareProjectionMap(pageRequest({ extra: { seaColor: 'blue' } }));
  assert.equal(small.seaRecolorReason, 'sea_color_unparsed');
  const vector = await big.runtime.prepareProjectionMap(pageRequest({ extra: { source: { label: 'Land & Sea', url: 'https://tiles.test/planet/{z}/{x}/{y}.pbf' } } }));
  assert.equal(vector.seaRecolorReason, 'disabled', 'the land colour of vector tiles is not taken for sea');
});

test('a placeholder image of the street map for blocked access fails its tile', async () => {
  const { createHash } = await import('node:crypto');
  const placeholder = new Uint8Array([1, 2, 3, 4, 5]);
  const digest = createHash('sha256').update(placeholder).digest('hex');
  const response = (url) => ({ ok: true, status: 200, url, blob: async () => ({ url }), clone: () => ({ arrayBuffer: async () => placeholder.buffer.slice(0) }) });
  const hosts = { ...TEST_HOSTS, carto: '' };
  const env = fakeEnvironment({ hosts, fetch: async (url) => response(url), blockedTileDigests: [{ size: 5, sha256: digest }] });
  const map = await env.runtime.prepareProjectionMap(pageRequest());
  assert.equal(map.status, 'error');
  assert.equal(map.reason, 'map_tile_osm_blocked');
  const other = fakeEnvironment({ hosts, fetch: async (url) => response(url), blockedTileDigests: [{ size: 5, sha256: '00'.repeat(32) }] });
  assert.equal((await other.runtime.prepareProjectionMap(pageRequest())).status, 'ready');
});

test('only the configured tile origins are fetched', async () => {
  const env = fakeEnvironment();
  const request = pageRequest({ extra: { source: { label: 'Elsewhere', url: 'https://elsewhere.example/{z}/{x}/{y}.png' } } });
  const map = await env.runtime.prepareProjectionMap(request);
  assert.equal(map.status, 'error');
  assert.equal(map.reason, 'map_tile_unavailable');
  assert.equal(env.fetched.length, 0);
});

test('the directory form draws each patch through its three planar corners', async () => {
  const env = fakeEnvironment();
  const request = {
    enabled: true, width: 400, height: 300,
    projection: { pixelsPerMeter: 0.5, centerXM: 100, centerYM: -50 },
    tileDirectory: {
      source: { label: 'OpenStreetMap', attribution: '&copy; OpenStreetMap <b>contributors</b>', opacity: 1 }, zoom: 14,
      tiles: [{ url: 'https://tiles.test/14/1/2.png', cacheKey: 'OpenStreetMap|raster-v1|14|1|2',
        patches: [{ topLeft: { x: 100, y: -50 }, topRight: { x: 612, y: -50 }, bottomLeft: { x: 100, y: -114 }, sourceYPx: 0, sourceHeightPx: 32 }] }],
    },
  };
  const map = await env.runtime.prepareProjectionMap(request);
  assert.equal(map.status, 'ready');
  assert.equal(map.key, 'tillerwise-core-map:v1|OpenStreetMap|14|400x300|c:100.0000,-50.0000|s:0.500000000|OpenStreetMap|raster-v1|14|1|2');
  assert.equal(map.attribution, '© OpenStreetMap contributors');
  assert.equal(map.seaRecolor, false);
  // Planar (100,-50) is the view centre; 512 m east is 256 px; 64 m south is 32 px down.
  const transforms = env.log.filter((c) => c[0] === 'setTransform' && (c[5] !== 0 || c[6] !== 0));
  assert.deepEqual(transforms, [['setTransform', 1, 0, 0, 1, 200, 150]]);
  // A tile of a service the page knows is fetched from the page's host for it.
  const elsewhere = { ...request, tileDirectory: { ...request.tileDirectory, tiles: [{ ...request.tileDirectory.tiles[0], url: 'https://tile.openstreetmap.org/14/1/2.png', zoom: 14, x: 1, y: 2 }] } };
  assert.equal(env.runtime.planMap(elsewhere).tiles[0].url, 'https://tiles.test/14/1/2.png');
  // Reprojection of the same view is the identity; a moved centre shifts it.
  const moved = { ...request, projection: { ...request.projection, centerXM: 120 } };
  assert.deepEqual(env.runtime.reprojectMapFrame(request, request), { width: 400, height: 300, a: 1, b: 0, c: 0, d: 1, e: 0, f: 0 });
  assert.equal(env.runtime.reprojectMapFrame(request, moved).e, -10);
});

test('page-form reprojection follows pan and zoom', () => {
  const env = fakeEnvironment();
  const a = pageRequest();
  const b = pageRequest({ extra: { projection: { ...a.projection, panX: 30, zoom: 2 } } });
  const m = env.runtime.reprojectMapFrame(a, b);
  assert.ok(Math.abs(m.a - 2) < 1e-9 && Math.abs(m.d - 2) < 1e-9 && Math.abs(m.b) < 1e-9);
  assert.ok(Math.abs(m.e - (400 - 400 * 2 + 30)) < 1e-6, String(m.e));
});

test('frame presenter: sea colour, underlay, overlay, attribution box and text in order', () => {
  const log = [];
  const canvas = fakeCanvas(500, 300, log);
  const ctx = canvas.getContext('2d');
  const map = { status: 'ready', bitmap: { id: 'map', width: 500, height: 300 }, baked: true, opacity: 0.4, attribution: '© OpenStreetMap contributors' };
  const drawn = TillerwiseMapFramePresenter.drawFrame(ctx, { width: 500, height: 300, pixelRatio: 2, map, overlay: { id: 'tracks', width: 500, height: 300 } });
  assert.deepEqual(drawn, { underlay: true, overlay: true, attribution: true });
  const names = log.map((c) => c[0]).filter((n) => ['fillRect', 'drawImage', 'fillText'].includes(n));
  assert.deepEqual(names, ['fillRect', 'drawImage', 'drawImage', 'fillRect', 'fillText']);
  assert.deepEqual(log[0], ['setTransform', 2, 0, 0, 2, 0, 0]);
  assert.deepEqual(log.find((c) => c[0] === 'fillRect').slice(1, 2), ['#9ec8ea']);
  const text = log.find((c) => c[0] === 'fillText');
  assert.deepEqual(text, ['fillText', '© OpenStreetMap contributors', 494, 295, 'rgba(35,45,54,0.88)', '500 9px IBM Plex Sans, sans-serif']);
  const box = log.filter((c) => c[0] === 'fillRect')[1];
  assert.deepEqual(box.slice(1, 2).concat(box.slice(4)), ['rgba(255,255,255,0.72)', 494 - 140 - 5, 284, 148, 13]);

  // No map: the plain sea colour and the tracks, no attribution.
  log.length = 0;
  const plain = TillerwiseMapFramePresenter.drawFrame(ctx, { width: 500, height: 300, map: { status: 'error', bitmap: null }, overlay: { id: 'tracks' }, seaColor: '#123456' });
  assert.deepEqual(plain, { underlay: false, overlay: true, attribution: false });
  assert.equal(log.filter((c) => c[0] === 'fillText').length, 0);
  assert.equal(log.find((c) => c[0] === 'fillRect')[1], '#123456');
  // Attribution switched off; a map that is not baked keeps its opacity.
  log.length = 0;
  TillerwiseMapFramePresenter.drawFrame(ctx, { width: 500, height: 300, map: { ...map, baked: false }, showAttribution: false });
  assert.equal(log.filter((c) => c[0] === 'fillText').length, 0);
  TillerwiseMapFramePresenter.closeBitmap(null);
  TillerwiseMapFramePresenter.closeBitmap({ close() { throw new Error('closed'); } });
});

test('tile sources: the built-in services on the configured hosts, fresh copies, the page setting', () => {
  const a = createTillerwiseMapTileSources({ hosts: DEFAULT_MAP_TILE_HOSTS });
  assert.deepEqual(a.normal.map((s) => s.label), ['Carto Light', 'OpenStreetMap', 'OpenStreetMap HOT']);
  assert.deepEqual(a.satellite.map((s) => s.label), ['Esri Satellite', 'OpenStreetMap']);
  assert.equal(a.normal[0].url, 'https://basemaps.cartocdn.com/light_all/{z}/{x}/{y}.png');
  assert.equal(a.normal[0].options.maxZoom, 20);
  assert.deepEqual(a.xmlUnderlays.satelliteseamarks.map((s) => [s.label, s.alpha]), [['Esri Satellite', 0.9], ['OpenSeaMap Seamarks', 0.95]]);
  assert.deepEqual(Object.keys(a.xmlUnderlays), ['light', 'street', 'satellite', 'satelliteseamarks', 'ocean', 'nautical', 'topo']);
  assert.equal(a.landSea, null, 'no vector service unless one is configured');
  const b = createTillerwiseMapTileSources({ hosts: DEFAULT_MAP_TILE_HOSTS });
  a.normal[0].url = 'changed';
  assert.notEqual(b.normal[0].url, 'changed');

  // The page's setting: JSON in the meta element, an unreplaced placeholder gives the defaults,
  // values that are not origins are dropped with their services.
  const doc = (content) => ({ querySelector: () => ({ getAttribute: () => content }) });
  assert.deepEqual(readMapTileHosts(doc('__TW_MAP_TILE_HOSTS__')), DEFAULT_MAP_TILE_HOSTS);
  const loopback = readMapTileHosts(doc(JSON.stringify({ openStreetMap: 'http://127.0.0.1:9', landSea: 'http://127.0.0.1:9', carto: 'javascript:alert(1)', esri: 'https://e.test/path' })));
  assert.equal(loopback.openStreetMap, 'http://127.0.0.1:9');
  assert.equal(loopback.carto, '');
  assert.equal(loopback.esri, '');
  const c = createTillerwiseMapTileSources({ document: doc(JSON.stringify(loopback)) });
  assert.deepEqual(c.normal.map((s) => s.label), ['OpenStreetMap']);
  assert.equal(c.landSea.url, 'http://127.0.0.1:9/planet/latest/{z}/{x}/{y}.pbf');
  assert.equal(mapAttributionText(c.landSea.attribution), 'OpenFreeMap © OpenMapTiles © OpenStreetMap contributors');
});

test('land and sea tiles: the core PNG drawn whole or its centre, through the tile decoder', async () => {
  const { renderLandSeaTile, createLandSeaTileDecoder } = await import('../../js/shared/land-sea-tile.js');
  const calls = [];
  const core = { renderLandSeaTilePng: (bytes) => { calls.push(bytes.length); return new Uint8Array([137, 80, 78, 71]); } };
  const decodePng = async (png) => ({ id: 'png', width: 264, height: 264, size: png.length, close() {} });
  const log = [];
  const canvas = fakeCanvas(1, 1, log);
  const centre = await renderLandSeaTile(new Uint8Array([1, 2, 3]), canvas, { loadCore: () => core, decodePng });
  assert.deepEqual([centre.width, centre.height, canvas.width, canvas.height], [256, 256, 256, 256]);
  assert.deepEqual(log.find((c) => c[0] === 'drawImage'), ['drawImage', 'png', 4, 4, 256, 256, 0, 0, 256, 256]);
  log.length = 0;
  const whole = await renderLandSeaTile(new ArrayBuffer(5), canvas, { loadCore: () => core, decodePng, includeGutter: true });
  assert.deepEqual([whole.width, whole.gutter], [264, 4]);
  assert.deepEqual(log.find((c) => c[0] === 'drawImage'), ['drawImage', 'png', 0, 0, 264, 264, 0, 0, 264, 264]);
  await assert.rejects(renderLandSeaTile(new Uint8Array(1), { getContext: () => null }, { loadCore: () => core }), /land_sea_canvas_unavailable/);
  assert.deepEqual(calls, [3, 5]);

  const decode = createLandSeaTileDecoder({ loadCore: () => core, decodePng, createCanvas: (w, h) => fakeCanvas(w, h, []), toBitmap: (c) => ({ id: 'tile', width: c.width }) });
  const pbf = await decode({ arrayBuffer: async () => new ArrayBuffer(7) }, 'http://127.0.0.1:9/planet/latest/3/4/5.pbf?v=1');
  assert.deepEqual(pbf, { id: 'tile', width: 264 });
  assert.deepEqual(calls, [3, 5, 7]);
});
