// The shared heat-map painter of the chart windows (`TillerwiseHeatmapUtils`): a density grid
// (row 0 at the top) becomes an RGBA image of the grid's size, scaled smoothly into a rectangle.
// With boat colours each cell takes the density-weighted mean colour of the boats, pushed away
// from its luminance.

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

export function parseHexColor(text, fallback = [42, 218, 255]) {
  const m = /^#?([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(String(text ?? '').trim());
  if (!m) return fallback.slice();
  const n = Number.parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// Alpha scale A of a painting: the base alpha by the dot alpha (against 0.4), 1.35 with boat colours.
export function heatmapAlphaScale(baseAlpha, dotAlpha, boatColors) {
  const alpha = Number.isFinite(dotAlpha) ? dotAlpha : 0.4;
  return clamp(Math.round(baseAlpha * clamp(alpha / 0.4, 0.125, 2.5) * (boatColors ? 1.35 : 1)), 1, 255);
}

// grid: {width, height, density (Float32Array), red, green, blue (summed channels, boat colours
// only), maxDensity}; style: {baseColor, baseAlpha, dotAlpha, surface ("dark" or "light"),
// fleetPower, boatPower}. Answers the RGBA bytes of the grid image.
export function heatmapPixels(grid, style) {
  const { width, height, density, maxDensity } = grid;
  const boat = Boolean(grid.red && grid.green && grid.blue);
  const out = new Uint8ClampedArray(width * height * 4);
  if (!(maxDensity > 0)) return out;
  const power = boat ? (style.boatPower ?? 0.38) : (style.fleetPower ?? 0.5);
  const scale = heatmapAlphaScale(style.baseAlpha ?? 220, style.dotAlpha, boat);
  const base = parseHexColor(style.baseColor);
  const saturation = style.surface === 'light' ? 1.42 : 1.28;
  for (let i = 0; i < width * height; i += 1) {
    const d = density[i];
    if (!(d > 0)) continue;
    const alpha = Math.round(scale * clamp((d / maxDensity) ** power, 0, 1));
    let r = base[0];
    let g = base[1];
    let b = base[2];
    if (boat) {
      r = grid.red[i] / d;
      g = grid.green[i] / d;
      b = grid.blue[i] / d;
      const lum = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      r = lum + (r - lum) * saturation;
      g = lum + (g - lum) * saturation;
      b = lum + (b - lum) * saturation;
    }
    const o = i * 4;
    out[o] = r;
    out[o + 1] = g;
    out[o + 2] = b;
    out[o + 3] = alpha;
  }
  return out;
}

// Paints the grid into rect {x, y, width, height} of the context; rotationDeg turns it about the
// rectangle's centre (clockwise). Answers false when nothing could be painted.
// The grid's image is kept with the grid for its style: a repaint only scales it into place.
const images = new WeakMap();

export function drawHeatmapGrid(ctx, grid, style, rect, { rotationDeg = 0, documentRef = globalThis.document } = {}) {
  if (!ctx || !grid || !(grid.width > 0) || !(grid.height > 0) || !(grid.maxDensity > 0)) return false;
  const styleKey = [style.baseColor, style.baseAlpha, style.dotAlpha, style.surface, style.fleetPower, style.boatPower].join('|');
  let source = images.get(grid)?.[styleKey] ?? null;
  if (!source) {
    const pixels = heatmapPixels(grid, style);
    if (typeof OffscreenCanvas === 'function') source = new OffscreenCanvas(grid.width, grid.height);
    else if (documentRef) {
      source = documentRef.createElement('canvas');
      source.width = grid.width;
      source.height = grid.height;
    } else return false;
    const sctx = source.getContext('2d');
    if (!sctx) return false;
    sctx.putImageData(new ImageData(pixels, grid.width, grid.height), 0, 0);
    images.set(grid, { [styleKey]: source });
  }
  ctx.save();
  ctx.imageSmoothingEnabled = true;
  if (rotationDeg) {
    const cx = rect.x + rect.width / 2;
    const cy = rect.y + rect.height / 2;
    ctx.translate(cx, cy);
    ctx.rotate((rotationDeg * Math.PI) / 180);
    ctx.translate(-cx, -cy);
  }
  ctx.drawImage(source, rect.x, rect.y, rect.width, rect.height);
  ctx.restore();
  return true;
}

// The heat map on a layer canvas of the grid's own size, which the page scales over its plot:
// a repaint puts the kept grid image and nothing more.
const layerImages = new WeakMap();
export function paintHeatmapLayer(layer, grid, style) {
  if (!layer || !grid || !(grid.width > 0) || !(grid.height > 0) || !(grid.maxDensity > 0)) return false;
  const styleKey = [style.baseColor, style.baseAlpha, style.dotAlpha, style.surface, style.fleetPower, style.boatPower].join('|');
  let image = layerImages.get(grid)?.[styleKey] ?? null;
  if (!image) {
    image = new ImageData(heatmapPixels(grid, style), grid.width, grid.height);
    layerImages.set(grid, { [styleKey]: image });
  }
  if (layer.width !== grid.width) layer.width = grid.width;
  if (layer.height !== grid.height) layer.height = grid.height;
  const lctx = layer.getContext('2d');
  if (!lctx) return false;
  lctx.putImageData(image, 0, 0);
  return true;
}

export const TillerwiseHeatmapUtils = Object.freeze({ parseHexColor, heatmapAlphaScale, heatmapPixels, drawHeatmapGrid, paintHeatmapLayer });
export default TillerwiseHeatmapUtils;
