// Land and sea raster tiles from vector tiles: the in-page core renders the tile's water layer
// to a PNG (operation "track.render-land-sea-tile"), which is drawn onto a canvas.

export const LAND_SEA_TILE_SIZE = 256;

// The address under which the page loads its core (app.js), so that the module, and the core in
// it, is the page's one.
const CORE_MODULE_URL = new URL('../wasm/tillerwise/tillerwise_wasm.js', import.meta.url).href;

let corePromise = null;

// The in-page core, loaded once and shared by every tile.
export function loadLandSeaCore(load = null) {
  if (load) return Promise.resolve(load());
  if (corePromise === null) {
    corePromise = import(CORE_MODULE_URL).then(async (core) => {
      await core.default();
      return core;
    });
    corePromise.catch(() => {
      corePromise = null;
    });
  }
  return corePromise;
}

function toBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw new TypeError('land_sea_tile_bytes_invalid');
}

async function defaultDecodePng(png) {
  return createImageBitmap(new Blob([png], { type: 'image/png' }));
}

// Renders the vector tile `bytes` onto `canvas` (resized to the drawn area): with
// `options.includeGutter` the whole image, else its central 256 x 256 pixels. Options:
// `loadCore` (a module with renderLandSeaTilePng), `decodePng` (PNG bytes -> image).
export async function renderLandSeaTile(bytes, canvas, options = {}) {
  const ctx = canvas?.getContext?.('2d');
  if (!ctx) throw new Error('land_sea_canvas_unavailable');
  const core = await loadLandSeaCore(options.loadCore);
  // The answer is a view of the module's memory: copied before anything else runs.
  const png = core.renderLandSeaTilePng(toBytes(bytes)).slice();
  const image = await (options.decodePng ?? defaultDecodePng)(png);
  try {
    const gutter = Math.max(0, (image.width - LAND_SEA_TILE_SIZE) / 2);
    const sx = options.includeGutter ? 0 : gutter;
    const sw = options.includeGutter ? image.width : Math.min(LAND_SEA_TILE_SIZE, image.width);
    const sh = options.includeGutter ? image.height : Math.min(LAND_SEA_TILE_SIZE, image.height);
    canvas.width = sw;
    canvas.height = sh;
    ctx.clearRect(0, 0, sw, sh);
    ctx.drawImage(image, sx, sx, sw, sh, 0, 0, sw, sh);
    return { canvas, width: sw, height: sh, gutter: options.includeGutter ? gutter : 0, png };
  } finally {
    image.close?.();
  }
}

// A tile decoder for the map underlay runtime: ".pbf" tiles through renderLandSeaTile (gutter
// included, as raster tiles get one), other tiles as images. `createCanvas(w, h)` and
// `toBitmap(canvas)` default to OffscreenCanvas and createImageBitmap.
export function createLandSeaTileDecoder(options = {}) {
  const createCanvas = options.createCanvas ?? ((w, h) => new OffscreenCanvas(w, h));
  const toBitmap = options.toBitmap ?? ((canvas) => createImageBitmap(canvas));
  return async function decodeTileBitmap(response, url) {
    const path = String(url).split(/[?#]/)[0];
    if (!path.endsWith('.pbf')) return createImageBitmap(await response.blob());
    const bytes = new Uint8Array(await response.arrayBuffer());
    const canvas = createCanvas(LAND_SEA_TILE_SIZE, LAND_SEA_TILE_SIZE);
    await renderLandSeaTile(bytes, canvas, { ...options, includeGutter: true });
    return toBitmap(canvas);
  };
}

if (typeof globalThis === 'object' && globalThis) globalThis.renderLandSeaTile = renderLandSeaTile;
