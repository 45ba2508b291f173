// The map under the track window: plans the web-map tiles that cover the (rotated) view, fetches
// and caches them, and composes one map image per view. Every failure is a status with a reason,
// never a thrown error; a tile that fails leaves a gap in the sea colour.

import { createTillerwiseMapTileSources, isConfiguredTileUrl } from './map-tile-sources.js';
import { DEFAULT_SEA_COLOR, closeBitmap } from './map-frame-presenter.js';

export const MERCATOR_LAT_LIMIT = 85.05112878;
export const TILE_SIZE = 256;
export const TILE_GUTTER = 4;
export const TILE_LIMIT = 36;
export const TILE_CACHE_LIMIT = 64;
export const PROJECTION_CACHE_LIMIT = 4;
export const STRIPS_PER_TILE = 8;
export const SEA_RECOLOR_PIXEL_LIMIT = 1250000;
export const EARTH_RADIUS_M = 6378137;
export const DEFAULT_STYLE_TOKEN = 'default-style';
const DEFAULT_MAX_ZOOM = 20;

// The attribution as text: "&copy;" as ©, tags removed, white space collapsed.
export function mapAttributionText(html) {
  return String(html ?? '')
    .replace(/&copy;/gi, '©')
    .replace(/<[^>]*>/g, ' ')
    .replace(/&amp;/gi, '&')
    .replace(/\s+/g, ' ')
    .trim();
}

const fin = (v) => typeof v === 'number' && Number.isFinite(v);
const num = (v, fallback) => (fin(v) ? v : fallback);
const fixed = (v, digits) => num(v, 0).toFixed(digits);

export function tileXOf(lon, zoom) {
  return ((lon + 180) / 360) * 2 ** zoom;
}
export function tileYOf(lat, zoom) {
  const phi = (Math.max(-MERCATOR_LAT_LIMIT, Math.min(MERCATOR_LAT_LIMIT, lat)) * Math.PI) / 180;
  return ((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * 2 ** zoom;
}
export function tileLonOf(x, zoom) {
  return (x / 2 ** zoom) * 360 - 180;
}
export function tileLatOf(y, zoom) {
  return (Math.atan(Math.sinh(Math.PI * (1 - (2 * y) / 2 ** zoom))) * 180) / Math.PI;
}

// The page form's projectors: latitude/longitude <-> screen, or null when a value is missing.
export function createPageProjectors(request) {
  const p = request?.projection;
  const t = request?.latLonTransform;
  if (!p || typeof p !== 'object') return null;
  const view = request.view && typeof request.view === 'object' ? request.view : {};
  const scale = p.scale;
  const width = num(p.width, request.width);
  const height = num(p.height, request.height);
  const zoom = num(p.zoom, num(view.zoom, 1));
  const panX = num(p.panX, num(view.panX, 0));
  const panY = num(p.panY, num(view.panY, 0));
  const windDeg = num(p.windDeg, num(request.windAngle, 0));
  const rotCx = num(p.rotCx, num(request.cx, 0));
  const rotCy = num(p.rotCy, num(request.cy, 0));
  const values = [scale, p.xOffset, p.yOffset, p.minX, p.minY, width, height, zoom, panX, panY, windDeg, rotCx, rotCy];
  if (!values.every(fin) || scale <= 0 || width <= 0 || height <= 0 || zoom <= 0) return null;
  const w = (windDeg * Math.PI) / 180;
  const cos = Math.cos(w);
  const sin = Math.sin(w);
  const rcx = rotCx * cos - rotCy * sin;
  const rcy = rotCx * sin + rotCy * cos;
  const midX = width / 2;
  const midY = height / 2;
  const toScreen = (x, y) => {
    const bx = p.xOffset + (x - p.minX) * scale;
    const by = height - (p.yOffset + (y - p.minY) * scale);
    return { x: midX + (bx - midX) * zoom + panX, y: midY + (by - midY) * zoom + panY };
  };
  const fromScreen = (sx, sy) => {
    const bx = midX + (sx - panX - midX) / zoom;
    const by = midY + (sy - panY - midY) / zoom;
    return { x: (bx - p.xOffset) / scale + p.minX, y: (height - by - p.yOffset) / scale + p.minY };
  };
  const coefficients = t && typeof t === 'object'
    ? ['ax', 'bx', 'cx', 'ay', 'by', 'cy', 'invLonX', 'invLonY', 'invLatX', 'invLatY'].every((k) => fin(t[k]))
    : false;
  const project = (lat, lon) => {
    if (!coefficients) return null;
    const x = t.ax * lon + t.bx * lat + t.cx;
    const y = t.ay * lon + t.by * lat + t.cy;
    return toScreen(x * cos - y * sin - rcx, x * sin + y * cos - rcy);
  };
  const unproject = (sx, sy) => {
    if (!coefficients) return null;
    const q = fromScreen(sx, sy);
    const xr = q.x + rcx;
    const yr = q.y + rcy;
    const x = xr * cos + yr * sin - t.cx;
    const y = -xr * sin + yr * cos - t.cy;
    const lon = t.invLonX * x + t.invLonY * y;
    const lat = t.invLatX * x + t.invLatY * y;
    return fin(lat) && fin(lon) ? { lat, lon } : null;
  };
  return {
    width, height, scale, zoom, panX, panY, windDeg, rotCx, rotCy, hasTransform: coefficients,
    metersPerPixel: 1 / Math.max(1e-12, scale * zoom), project, unproject, toScreen, fromScreen,
  };
}

function directoryProjectors(request) {
  const p = request?.projection ?? {};
  const width = num(request.width, p.width);
  const height = num(request.height, p.height);
  const ppm = p.pixelsPerMeter;
  if (![width, height, ppm, p.centerXM, p.centerYM].every(fin) || ppm <= 0 || width <= 0 || height <= 0) return null;
  return {
    width, height, ppm, centerX: p.centerXM, centerY: p.centerYM,
    toScreen: (pt) => ({ x: width / 2 + (pt.x - p.centerXM) * ppm, y: height / 2 - (pt.y - p.centerYM) * ppm }),
    fromScreen: (sx, sy) => ({ x: p.centerXM + (sx - width / 2) / ppm, y: p.centerYM - (sy - height / 2) / ppm }),
  };
}

function seaColorOf(request) {
  return typeof request?.seaColor === 'string' && request.seaColor ? request.seaColor : DEFAULT_SEA_COLOR;
}

export function parseHexColor(text) {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(String(text ?? '').trim());
  if (!m) return null;
  const h = m[1].length === 3 ? m[1].replace(/./g, (c) => c + c) : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

function basePlan(request, status, reason, key = '') {
  return { status, reason, key, request, tiles: [] };
}

// The tile plan of a request (page or directory form): {status, reason, key, tiles, ...}.
export function planMapTiles(request, tileSources) {
  if (!request || !request.enabled) return basePlan(request, 'off', '', 'map:off');
  const opacity = Math.min(1, Math.max(0, num(request.opacity, 1)));
  const filter = typeof request.filter === 'string' && request.filter ? request.filter : 'none';
  const seaColor = seaColorOf(request);
  const seaAlpha = Math.min(1, Math.max(0, num(request.seaRecolorAlpha, 1)));
  const dir = request.tileDirectory;
  if (dir && typeof dir === 'object') {
    const proj = directoryProjectors(request);
    const tiles = Array.isArray(dir.tiles) ? dir.tiles.filter((t) => t && typeof t.url === 'string') : [];
    if (!dir.source || !proj || tiles.length === 0) return basePlan(request, 'empty', 'core_tile_directory_unavailable');
    const label = String(dir.source.label ?? '');
    // The page's own service of that name gives the address of each tile (its configured host).
    const own = [...(tileSources?.sources ?? []), tileSources?.landSea].find((s) => s && s.label === label) ?? null;
    const address = (t) => (own && [t.zoom, t.x, t.y].every(Number.isInteger)
      ? own.url.replaceAll('{z}', String(t.zoom)).replaceAll('{x}', String(t.x)).replaceAll('{y}', String(t.y))
      : t.url);
    const key = ['tillerwise-core-map:v1', label, String(num(dir.zoom, 0)), `${proj.width}x${proj.height}`,
      `c:${fixed(proj.centerX, 4)},${fixed(proj.centerY, 4)}`, `s:${fixed(proj.ppm, 9)}`,
      tiles.map((t) => String(t.cacheKey ?? t.url)).join(',')].join('|');
    return {
      status: 'planned', reason: '', key, request, form: 'directory', projectors: proj,
      width: proj.width, height: proj.height, zoom: num(dir.zoom, 0),
      source: { label, attribution: String(dir.source.attribution ?? '') },
      opacity: Math.min(1, Math.max(0, num(dir.source.opacity, opacity))), filter, seaColor, seaAlpha: 0,
      tiles: tiles.map((t) => ({ url: address(t), cacheKey: String(t.cacheKey ?? t.url), patches: Array.isArray(t.patches) ? t.patches : [] })),
    };
  }
  const source = request.source && typeof request.source === 'object' ? request.source : tileSources?.normal?.[0];
  const proj = createPageProjectors(request);
  if (!source || !proj) return basePlan(request, 'empty', 'projection_unavailable');
  const t = request.latLonTransform;
  if (!proj.hasTransform || typeof source.url !== 'string' || source.url === '') {
    return basePlan(request, 'empty', 'key_unavailable');
  }
  const key = [
    'tillerwise-map:v1', String(source.label || source.url), `${proj.width}x${proj.height}`,
    `s:${fixed(proj.scale, 9)}`, `o:${fixed(request.projection.xOffset, 4)},${fixed(request.projection.yOffset, 4)}`,
    `m:${fixed(request.projection.minX, 4)},${fixed(request.projection.minY, 4)}`,
    `v:${fixed(proj.zoom, 6)},${fixed(proj.panX, 3)},${fixed(proj.panY, 3)}`, `w:${fixed(proj.windDeg, 4)}`,
    `c:${fixed(proj.rotCx, 3)},${fixed(proj.rotCy, 3)}`, `geo:${request.geoRevision ?? ''}`,
    `style:${request.styleRevision ?? DEFAULT_STYLE_TOKEN}`, `alpha:${fixed(opacity, 3)}`, `filter:${filter}`,
    `sea:${seaColor}:${fixed(seaAlpha, 3)}`,
    `t:${fixed(t.ax, 6)},${fixed(t.bx, 6)},${fixed(t.cx, 3)},${fixed(t.ay, 6)},${fixed(t.by, 6)},${fixed(t.cy, 3)}`,
  ].join('|');
  const corners = [[0, 0], [proj.width, 0], [proj.width, proj.height], [0, proj.height]]
    .map(([x, y]) => proj.unproject(x, y)).filter(Boolean);
  const centre = proj.unproject(proj.width / 2, proj.height / 2);
  if (corners.length < 4 || !centre) return basePlan(request, 'empty', 'geo_footprint_unavailable', key);
  const lons = corners.map((c) => centre.lon + ((((c.lon - centre.lon + 180) % 360) + 360) % 360) - 180);
  const lats = corners.map((c) => Math.max(-MERCATOR_LAT_LIMIT, Math.min(MERCATOR_LAT_LIMIT, c.lat)));
  const minLon = Math.min(...lons);
  const maxLon = Math.max(...lons);
  const minLat = Math.min(...lats);
  const maxLat = Math.max(...lats);
  if (![minLon, maxLon, minLat, maxLat].every(fin) || Math.abs(centre.lon) > 1e6) {
    return basePlan(request, 'empty', 'geo_bounds_invalid', key);
  }
  const maxZoom = Math.max(0, Math.floor(num(source.options?.maxZoom, DEFAULT_MAX_ZOOM)));
  const limit = fin(request.tileLimit) && request.tileLimit >= 1 ? Math.floor(request.tileLimit) : TILE_LIMIT;
  const centreLat = Math.max(-85, Math.min(85, centre.lat));
  const circumference = 2 * Math.PI * EARTH_RADIUS_M * Math.cos((centreLat * Math.PI) / 180);
  const ideal = Math.round(Math.log2(circumference / (TILE_SIZE * proj.metersPerPixel)));
  let zoom = Math.max(0, Math.min(maxZoom, fin(ideal) ? ideal : 0));
  let range;
  for (;;) {
    const rows = 2 ** zoom;
    range = {
      x0: Math.floor(tileXOf(minLon, zoom)) - 1,
      x1: Math.floor(tileXOf(maxLon, zoom)) + 1,
      y0: Math.max(0, Math.floor(tileYOf(maxLat, zoom)) - 1),
      y1: Math.min(rows - 1, Math.floor(tileYOf(minLat, zoom)) + 1),
    };
    const count = (range.x1 - range.x0 + 1) * Math.max(0, range.y1 - range.y0 + 1);
    if (count <= limit || zoom === 0) break;
    zoom -= 1;
  }
  const columns = 2 ** zoom;
  const label = String(source.label || source.url);
  const tiles = [];
  for (let y = range.y0; y <= range.y1; y += 1) {
    for (let column = range.x0; column <= range.x1; column += 1) {
      const x = ((column % columns) + columns) % columns;
      const url = source.url.replaceAll('{z}', String(zoom)).replaceAll('{x}', String(x)).replaceAll('{y}', String(y));
      tiles.push({ x, y, column, zoom, url, cacheKey: `${label}|${zoom}|${x}|${y}` });
    }
  }
  return {
    status: 'planned', reason: '', key, request, form: 'page', projectors: proj, width: proj.width, height: proj.height,
    zoom, idealZoom: ideal, source: { label, attribution: String(source.attribution ?? '') },
    // Land and sea vector tiles leave their water clear over the sea colour, and their land
    // colour would pass for sea: they are not recoloured.
    vectorTiles: source.url.split(/[?#]/)[0].endsWith('.pbf'),
    opacity: opacity * Math.min(1, Math.max(0, num(source.alpha, 1))), styleOpacity: opacity, filter, seaColor, seaAlpha,
    seaPixelLimit: fin(request.seaRecolorPixelLimit) ? request.seaRecolorPixelLimit : SEA_RECOLOR_PIXEL_LIMIT,
    center: centre, bounds: { minLon, maxLon, minLat, maxLat }, tiles,
  };
}

// The affine transform through three source points onto three screen points.
function affineThrough(srcW, srcH, tl, tr, bl) {
  return {
    a: (tr.x - tl.x) / srcW, b: (tr.y - tl.y) / srcW,
    c: (bl.x - tl.x) / srcH, d: (bl.y - tl.y) / srcH,
    e: tl.x, f: tl.y,
  };
}

function recolorSea(ctx, plan) {
  const { width, height } = plan;
  if (width * height > plan.seaPixelLimit) return { applied: false, pixels: 0, reason: 'pixel_limit' };
  const sea = parseHexColor(plan.seaColor);
  if (!sea) return { applied: false, pixels: 0, reason: 'sea_color_unparsed' };
  if (!(plan.seaAlpha > 0) || plan.vectorTiles) return { applied: false, pixels: 0, reason: 'disabled' };
  let image = null;
  try {
    image = ctx.getImageData(0, 0, width, height);
  } catch {
    image = null;
  }
  if (!image?.data) return { applied: false, pixels: 0, reason: 'pixel_data_unavailable' };
  const d = image.data;
  const a = plan.seaAlpha;
  let pixels = 0;
  for (let i = 0; i < d.length; i += 4) {
    if (d[i + 3] === 0) continue;
    const r = d[i];
    const g = d[i + 1];
    const b = d[i + 2];
    const max = Math.max(r, g, b);
    const min = Math.min(r, g, b);
    if ((r + g + b) / 3 >= 120 && b >= r + 7 && g >= r - 4 && max - min <= 96) {
      d[i] = r + (sea[0] - r) * a;
      d[i + 1] = g + (sea[1] - g) * a;
      d[i + 2] = b + (sea[2] - b) * a;
      pixels += 1;
    }
  }
  if (pixels === 0) return { applied: false, pixels: 0, reason: 'no_sea_pixels' };
  ctx.putImageData(image, 0, 0);
  return { applied: true, pixels, reason: '' };
}

export function createTillerwiseMapUnderlayRuntime(options = {}) {
  const now = options.now ?? (() => (globalThis.performance?.now?.() ?? Date.now()));
  const fetchTile = options.fetch ?? (typeof globalThis.fetch === 'function' ? globalThis.fetch.bind(globalThis) : null);
  const makeImageBitmap = options.createImageBitmap
    ?? (typeof globalThis.createImageBitmap === 'function' ? globalThis.createImageBitmap.bind(globalThis) : null);
  const decodeTileBitmap = options.decodeTileBitmap ?? (async (response) => makeImageBitmap(await response.blob()));
  const createCanvas = options.createCanvas ?? ((w, h) => new OffscreenCanvas(w, h));
  const toBitmap = options.toBitmap ?? ((canvas) => (makeImageBitmap ? makeImageBitmap(canvas) : canvas));
  const tileSources = (options.createTileSources ?? createTillerwiseMapTileSources)();
  const emitPerf = typeof options.emitPerf === 'function' ? options.emitPerf : () => {};
  const cacheMode = options.tileRequestCacheMode === 'default' ? 'default' : 'force-cache';
  const tileCacheLimit = Math.max(1, num(options.tileCacheLimit, TILE_CACHE_LIMIT));
  const projectionCacheLimit = Math.max(1, num(options.projectionCacheLimit, PROJECTION_CACHE_LIMIT));
  const stripCount = Math.max(1, Math.floor(num(options.stripCount, STRIPS_PER_TILE)));
  // The standard street map's placeholder images for blocked access: [{size, sha256 (hex)}].
  const blockedTiles = Array.isArray(options.blockedTileDigests) ? options.blockedTileDigests : [];

  const tiles = new Map(); // cacheKey -> {bitmap, pins}
  const tileLoads = new Map(); // cacheKey -> promise of the bitmap
  const maps = new Map(); // key -> composed map
  const composing = new Map(); // key -> promise of the composed map
  const errors = new Map(); // key -> error result
  // Tiles that failed, not asked for again while the view stands: a camera that follows the time
  // window plans a new map each frame over mostly the same tiles. cacheKey -> reason.
  const failedTiles = new Map();
  let failedView = null;
  let generation = 0;
  let disposed = false;

  function evictTiles() {
    for (const [key, entry] of tiles) {
      if (tiles.size <= tileCacheLimit) break;
      if (entry.pins > 0) continue;
      tiles.delete(key);
      closeBitmap(entry.bitmap);
    }
  }

  async function isBlockedPlaceholder(url, response) {
    const street = tileSources?.hosts?.openStreetMap;
    if (!street || !String(url).startsWith(`${street}/`) || typeof response.clone !== 'function') return false;
    const bytes = new Uint8Array(await response.clone().arrayBuffer());
    const candidates = blockedTiles.filter((b) => b && b.size === bytes.length);
    if (candidates.length === 0 || !globalThis.crypto?.subtle) return false;
    const digest = Array.from(new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
    return candidates.some((b) => String(b.sha256).toLowerCase() === digest);
  }

  function padRasterTile(bitmap) {
    const side = TILE_SIZE + 2 * TILE_GUTTER;
    const canvas = createCanvas(side, side);
    const ctx = canvas?.getContext?.('2d');
    if (!ctx) throw new Error('map_tile_padding_context_unavailable');
    const w = bitmap.width || TILE_SIZE;
    const h = bitmap.height || TILE_SIZE;
    const g = TILE_GUTTER;
    const e = TILE_SIZE + g;
    ctx.drawImage(bitmap, 0, 0, w, h, g, g, TILE_SIZE, TILE_SIZE);
    ctx.drawImage(bitmap, 0, 0, 1, h, 0, g, g, TILE_SIZE);
    ctx.drawImage(bitmap, w - 1, 0, 1, h, e, g, g, TILE_SIZE);
    ctx.drawImage(bitmap, 0, 0, w, 1, g, 0, TILE_SIZE, g);
    ctx.drawImage(bitmap, 0, h - 1, w, 1, g, e, TILE_SIZE, g);
    ctx.drawImage(bitmap, 0, 0, 1, 1, 0, 0, g, g);
    ctx.drawImage(bitmap, w - 1, 0, 1, 1, e, 0, g, g);
    ctx.drawImage(bitmap, 0, h - 1, 1, 1, 0, e, g, g);
    ctx.drawImage(bitmap, w - 1, h - 1, 1, 1, e, e, g, g);
    return toBitmap(canvas);
  }

  // A tile's bitmap: {bitmap, hit, fetchMs, decodeMs}; throws an Error whose message is the reason.
  async function loadTile(tile, stats) {
    const cached = tiles.get(tile.cacheKey);
    if (cached) {
      tiles.delete(tile.cacheKey);
      tiles.set(tile.cacheKey, cached);
      stats.cacheHits += 1;
      return cached;
    }
    const failed = failedTiles.get(tile.cacheKey);
    if (failed) {
      stats.rememberedFailures += 1;
      throw new Error(failed);
    }
    let load = tileLoads.get(tile.cacheKey);
    if (!load) {
      const view = failedView;
      load = (async () => {
        if (!fetchTile) throw new Error('map_tile_fetch_unavailable');
        if (tileSources?.hosts && !isConfiguredTileUrl(tile.url, tileSources.hosts)) throw new Error('map_tile_unavailable');
        const t0 = now();
        let response;
        try {
          response = await fetchTile(tile.url, { cache: cacheMode, credentials: 'omit', mode: 'cors' });
        } catch {
          throw new Error('map_tile_http_0');
        }
        if (!response || !response.ok) throw new Error(`map_tile_http_${Number(response?.status) || 0}`);
        if (blockedTiles.length > 0 && await isBlockedPlaceholder(tile.url, response)) throw new Error('map_tile_osm_blocked');
        const t1 = now();
        stats.fetchMs += t1 - t0;
        stats.fetched += 1;
        let bitmap;
        try {
          bitmap = await decodeTileBitmap(response, tile.url);
        } catch (error) {
          // The page's own reasons pass; an image the browser cannot decode is unavailable.
          const reason = String(error?.message ?? '');
          throw new Error(/^(map_|land_sea_)[a-z0-9_]+$/.test(reason) ? reason : 'map_tile_unavailable');
        }
        if (!bitmap) throw new Error('map_tile_unavailable');
        const path = tile.url.split(/[?#]/)[0];
        if (!path.endsWith('.pbf')) {
          const raw = bitmap;
          try {
            bitmap = await padRasterTile(raw);
          } finally {
            closeBitmap(raw);
          }
        }
        stats.decodeMs += now() - t1;
        const entry = { bitmap, pins: 0 };
        tiles.set(tile.cacheKey, entry);
        return entry;
      })();
      tileLoads.set(tile.cacheKey, load);
      load.then(() => tileLoads.delete(tile.cacheKey), (error) => {
        tileLoads.delete(tile.cacheKey);
        if (view === failedView) failedTiles.set(tile.cacheKey, String(error?.message || 'map_tile_unavailable'));
      });
    }
    return load;
  }

  function drawTile(ctx, plan, tile, bitmap) {
    // The bitmap's gutter and scale (a raster tile of 512 px keeps its detail).
    const side = bitmap.width || TILE_SIZE;
    const gutter = side > TILE_SIZE ? Math.min(TILE_GUTTER * (side / (TILE_SIZE + 2 * TILE_GUTTER)), (side - TILE_SIZE) / 2) : 0;
    const k = (side - 2 * gutter) / TILE_SIZE;
    const pieces = [];
    if (plan.form === 'directory') {
      for (const patch of tile.patches) {
        if (!patch?.topLeft || !patch.topRight || !patch.bottomLeft) continue;
        pieces.push({
          tl: plan.projectors.toScreen(patch.topLeft), tr: plan.projectors.toScreen(patch.topRight),
          bl: plan.projectors.toScreen(patch.bottomLeft),
          sy: num(patch.sourceYPx, 0), sh: num(patch.sourceHeightPx, TILE_SIZE),
        });
      }
    } else {
      const z = tile.zoom;
      const left = tileLonOf(tile.column, z);
      const right = tileLonOf(tile.column + 1, z);
      const stripPx = TILE_SIZE / stripCount;
      for (let s = 0; s < stripCount; s += 1) {
        const top = tileLatOf(tile.y + s / stripCount, z);
        const bottom = tileLatOf(tile.y + (s + 1) / stripCount, z);
        const tl = plan.projectors.project(top, left);
        const tr = plan.projectors.project(top, right);
        const bl = plan.projectors.project(bottom, left);
        if (tl && tr && bl) pieces.push({ tl, tr, bl, sy: s * stripPx, sh: stripPx });
      }
    }
    let drawn = false;
    for (const piece of pieces) {
      if (!(piece.sh > 0)) continue;
      const m = affineThrough(TILE_SIZE, piece.sh, piece.tl, piece.tr, piece.bl);
      if (![m.a, m.b, m.c, m.d, m.e, m.f].every(fin)) continue;
      ctx.setTransform(m.a, m.b, m.c, m.d, m.e, m.f);
      // One source pixel of overlap (from the gutter or the next strip) hides the seams.
      const o = gutter > 0 ? 1 : 0;
      ctx.drawImage(bitmap, gutter - o * k, gutter + (piece.sy - o) * k, (TILE_SIZE + 2 * o) * k, (piece.sh + 2 * o) * k,
        -o, -o, TILE_SIZE + 2 * o, piece.sh + 2 * o);
      drawn = true;
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    return drawn;
  }

  function resultOf(plan, fields) {
    return {
      status: plan.status, key: plan.key, bitmap: null, source: plan.source?.label ?? '',
      attribution: mapAttributionText(plan.source?.attribution ?? ''), opacity: plan.opacity ?? 1,
      styleOpacity: plan.styleOpacity ?? plan.opacity ?? 1, styleFilter: plan.filter ?? 'none',
      seaColor: plan.seaColor ?? seaColorOf(plan.request), seaRecolor: false, seaRecolorPixels: 0,
      seaRecolorReason: plan.form === 'directory' ? 'disabled' : '', baked: true, zoom: plan.zoom ?? 0,
      tileCount: plan.tiles?.length ?? 0, cacheHits: 0, fetched: 0, errors: 0, reason: plan.reason ?? '',
      fetchMs: 0, decodeMs: 0, composeMs: 0, totalMs: 0, projection: plan.request?.projection ?? null,
      ...fields,
    };
  }

  function report(result) {
    try {
      const { bitmap, ...rest } = result;
      emitPerf({ ...rest, hasBitmap: !!bitmap });
    } catch {
      // a failing listener does not fail the map
    }
    return result;
  }

  async function compose(plan) {
    const started = now();
    const myGeneration = generation;
    const stats = { cacheHits: 0, fetched: 0, fetchMs: 0, decodeMs: 0, rememberedFailures: 0 };
    const loaded = await Promise.allSettled(plan.tiles.map((tile) => loadTile(tile, stats)));
    const pinned = [];
    const tileErrors = [];
    loaded.forEach((outcome, i) => {
      if (outcome.status === 'fulfilled') {
        outcome.value.pins += 1;
        pinned.push({ tile: plan.tiles[i], entry: outcome.value });
      } else {
        tileErrors.push(String(outcome.reason?.message || 'map_tile_unavailable'));
      }
    });
    try {
      if (disposed || myGeneration !== generation) {
        return resultOf(plan, { status: 'stale', reason: disposed ? 'disposed' : 'invalidated', ...stats });
      }
      const composeStart = now();
      let canvas = null;
      try {
        canvas = createCanvas(plan.width, plan.height);
      } catch {
        canvas = null;
      }
      if (!canvas) return resultOf(plan, { status: 'error', reason: 'map_canvas_unavailable', ...stats, errors: tileErrors.length });
      const ctx = canvas.getContext?.('2d', { willReadFrequently: plan.form === 'page' });
      if (!ctx) return resultOf(plan, { status: 'error', reason: 'map_context_unavailable', ...stats, errors: tileErrors.length });
      // Tiles at full strength first (their overlapping seams then stay invisible), the sea colour
      // behind them, and the opacity as a veil of sea colour over the tiles.
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, plan.width, plan.height);
      ctx.filter = plan.filter;
      let drawn = 0;
      for (const { tile, entry } of pinned) {
        if (drawTile(ctx, plan, tile, entry.bitmap)) drawn += 1;
      }
      ctx.filter = 'none';
      ctx.fillStyle = plan.seaColor;
      ctx.globalCompositeOperation = 'destination-over';
      ctx.fillRect(0, 0, plan.width, plan.height);
      ctx.globalCompositeOperation = 'source-over';
      if (plan.opacity < 1) {
        ctx.globalAlpha = 1 - plan.opacity;
        ctx.fillRect(0, 0, plan.width, plan.height);
        ctx.globalAlpha = 1;
      }
      const sea = plan.form === 'page' && drawn > 0 ? recolorSea(ctx, plan) : { applied: false, pixels: 0, reason: plan.form === 'page' ? 'no_tiles' : 'disabled' };
      const bitmap = drawn > 0 ? await toBitmap(canvas) : null;
      if (disposed || myGeneration !== generation) {
        closeBitmap(bitmap);
        return resultOf(plan, { status: 'stale', reason: disposed ? 'disposed' : 'invalidated', ...stats });
      }
      const status = bitmap && drawn > 0 ? 'ready' : tileErrors.length > 0 ? 'error' : 'empty';
      const reason = status === 'ready' ? (tileErrors[0] ?? '') : status === 'error' ? tileErrors[0] : 'map_tile_unavailable';
      const end = now();
      return resultOf(plan, {
        status, reason, bitmap: status === 'ready' ? bitmap : null, ...stats, errors: tileErrors.length,
        seaRecolor: sea.applied, seaRecolorPixels: sea.pixels, seaRecolorReason: sea.reason,
        composeMs: end - composeStart, totalMs: end - started, drawnTiles: drawn,
      });
    } finally {
      for (const { entry } of pinned) entry.pins -= 1;
      evictTiles();
    }
  }

  function remember(result) {
    if (result.status === 'ready') {
      maps.set(result.key, result);
      while (maps.size > projectionCacheLimit) {
        const [oldest, old] = maps.entries().next().value;
        maps.delete(oldest);
        closeBitmap(old.bitmap);
      }
    } else if (result.status === 'error') {
      errors.set(result.key, result);
    }
  }

  function plan(request) {
    try {
      return planMapTiles(request, tileSources);
    } catch {
      return basePlan(request, 'error', 'map_prepare_failed');
    }
  }

  function prepareProjectionMap(request) {
    if (disposed) return Promise.resolve(report(resultOf(basePlan(request, 'stale', 'disposed'), {})));
    const p = plan(request);
    if (p.status !== 'planned') return Promise.resolve(report(resultOf(p, {})));
    // The caller's view (its camera settings and size) where it names one, else the map's key.
    const view = typeof request.viewKey === 'string' && request.viewKey !== '' ? request.viewKey : p.key;
    if (view !== failedView) {
      failedTiles.clear();
      failedView = view;
    }
    const ready = maps.get(p.key);
    if (ready) {
      maps.delete(p.key);
      maps.set(p.key, ready);
      return Promise.resolve(report({ ...ready, projectionCacheHit: true, totalMs: 0 }));
    }
    const failed = errors.get(p.key);
    if (failed) return Promise.resolve(report({ ...failed }));
    const inFlight = composing.get(p.key);
    if (inFlight) return inFlight;
    const work = compose(p).catch(() => resultOf(p, { status: 'error', reason: 'map_prepare_failed' })).then((result) => {
      if (composing.get(p.key) === work) composing.delete(p.key);
      if (result.status !== 'stale') remember(result);
      return report(result);
    });
    composing.set(p.key, work);
    return work;
  }

  function keyOf(requestOrKey) {
    return typeof requestOrKey === 'string' ? requestOrKey : plan(requestOrKey).key;
  }

  function getReadyProjectionMap(requestOrKey) {
    return maps.get(keyOf(requestOrKey)) ?? null;
  }

  function getProjectionStatus(request) {
    const p = plan(request);
    if (p.status === 'off') return { status: 'off', key: p.key };
    if (p.status !== 'planned') return { status: p.status === 'error' ? 'error' : 'empty', key: p.key };
    if (maps.has(p.key)) return { status: 'hit', key: p.key };
    if (composing.has(p.key)) return { status: 'warming', key: p.key };
    if (errors.has(p.key)) return { status: 'error', key: p.key };
    return { status: 'cold', key: p.key };
  }

  // Maps a map composed for `sourceRequest` onto the view of `targetRequest`.
  function reprojectMapFrame(sourceRequest, targetRequest) {
    const from = plan(sourceRequest);
    const to = plan(targetRequest);
    if (from.status !== 'planned' || to.status !== 'planned' || from.form !== to.form) return null;
    const pts = [[0, 0], [from.width, 0], [0, from.height]].map(([x, y]) => {
      if (from.form === 'directory') return to.projectors.toScreen(from.projectors.fromScreen(x, y));
      const geo = from.projectors.unproject(x, y);
      return geo ? to.projectors.project(geo.lat, geo.lon) : null;
    });
    if (pts.some((pt) => !pt || !fin(pt.x) || !fin(pt.y))) return null;
    const m = affineThrough(from.width, from.height, pts[0], pts[1], pts[2]);
    return { width: from.width, height: from.height, ...m };
  }

  function invalidateMap(reason = 'invalidated') {
    generation += 1;
    for (const map of maps.values()) closeBitmap(map.bitmap);
    maps.clear();
    composing.clear();
    errors.clear();
    failedTiles.clear();
    failedView = null;
    return { generation, reason };
  }

  function dispose() {
    invalidateMap('disposed');
    disposed = true;
    for (const entry of tiles.values()) closeBitmap(entry.bitmap);
    tiles.clear();
  }

  return {
    prepareProjectionMap,
    reprojectMapFrame,
    getReadyProjectionMap,
    getProjectionStatus,
    invalidateMap,
    dispose,
    planMap: plan,
    get tileSources() {
      return tileSources;
    },
  };
}

if (typeof globalThis === 'object' && globalThis) globalThis.createTillerwiseMapUnderlayRuntime = createTillerwiseMapUnderlayRuntime;
