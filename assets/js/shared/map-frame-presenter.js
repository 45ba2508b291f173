// One track window frame: the sea colour, the composed map under the tracks, the track overlay
// and the map's attribution text in the bottom right corner.

export const DEFAULT_SEA_COLOR = '#9ec8ea';

const ATTRIBUTION_FONT = '500 9px IBM Plex Sans, sans-serif';
const ATTRIBUTION_BOX = 'rgba(255,255,255,0.72)';
const ATTRIBUTION_TEXT = 'rgba(35,45,54,0.88)';

function finitePositive(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

export function closeBitmap(bitmap) {
  try {
    bitmap?.close?.();
  } catch {
    // a bitmap closed twice or a canvas: nothing to free
  }
}

// Sets the device-pixel scale, clears and fills the view with the sea colour.
export function clearFrame(ctx, frame = {}) {
  const width = finitePositive(frame.width, ctx.canvas?.width ?? 0);
  const height = finitePositive(frame.height, ctx.canvas?.height ?? 0);
  const ratio = finitePositive(frame.pixelRatio, 1);
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = 'source-over';
  ctx.filter = 'none';
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = typeof frame.seaColor === 'string' && frame.seaColor ? frame.seaColor : DEFAULT_SEA_COLOR;
  ctx.fillRect(0, 0, width, height);
}

// The transform from the map's own view onto this frame: the given reprojection, else the scale
// ratio between the two projections about their origins, else none.
function underlayTransform(frame) {
  const t = frame.transform;
  if (t && ['a', 'b', 'c', 'd', 'e', 'f'].every((k) => Number.isFinite(t[k]))) return t;
  const source = frame.sourceProjection;
  const target = frame.targetProjection;
  if (source && target) {
    const s0 = Number(source.scale) * (Number(source.zoom) || 1);
    const s1 = Number(target.scale) * (Number(target.zoom) || 1);
    if (Number.isFinite(s0) && Number.isFinite(s1) && s0 > 0 && s1 > 0) {
      const k = s1 / s0;
      const ox = Number(target.xOffset) || 0;
      const oy = Number(target.yOffset) || 0;
      return { a: k, b: 0, c: 0, d: k, e: ox - (Number(source.xOffset) || 0) * k, f: oy - (Number(source.yOffset) || 0) * k };
    }
  }
  return null;
}

// Draws a ready composed map; true when something was drawn.
export function drawUnderlay(ctx, map, frame = {}) {
  if (!map || map.status !== 'ready' || !map.bitmap) return false;
  const width = finitePositive(frame.width, map.bitmap.width);
  const height = finitePositive(frame.height, map.bitmap.height);
  const opacity = map.baked ? 1 : Math.min(1, Math.max(0, Number.isFinite(map.opacity) ? map.opacity : 1));
  ctx.save();
  ctx.globalAlpha = opacity;
  const t = underlayTransform(frame);
  if (t) ctx.transform(t.a, t.b, t.c, t.d, t.e, t.f);
  ctx.drawImage(map.bitmap, 0, 0, t ? finitePositive(t.width, width) : width, t ? finitePositive(t.height, height) : height);
  ctx.restore();
  return true;
}

export function drawOverlay(ctx, overlay, frame = {}) {
  if (!overlay) return false;
  const width = finitePositive(frame.width, overlay.width);
  const height = finitePositive(frame.height, overlay.height);
  ctx.drawImage(overlay, 0, 0, width, height);
  return true;
}

export function drawAttribution(ctx, text, frame = {}) {
  if (typeof text !== 'string' || text.trim() === '') return false;
  const width = finitePositive(frame.width, ctx.canvas?.width ?? 0);
  const height = finitePositive(frame.height, ctx.canvas?.height ?? 0);
  const x = Math.max(4, width - 6);
  const y = Math.max(10, height - 5);
  ctx.save();
  ctx.font = ATTRIBUTION_FONT;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'alphabetic';
  const textWidth = ctx.measureText(text).width;
  ctx.fillStyle = ATTRIBUTION_BOX;
  ctx.fillRect(x - textWidth - 5, y - 11, textWidth + 8, 13);
  ctx.fillStyle = ATTRIBUTION_TEXT;
  ctx.fillText(text, x, y);
  ctx.restore();
  return true;
}

// clearFrame, drawUnderlay, drawOverlay and (when a map was drawn and attribution is not off)
// drawAttribution, in this order.
export function drawFrame(ctx, frame = {}) {
  clearFrame(ctx, frame);
  const underlay = drawUnderlay(ctx, frame.map, {
    width: frame.width,
    height: frame.height,
    transform: frame.mapTransform,
    sourceProjection: frame.map?.projection,
    targetProjection: frame.projection,
  });
  const overlay = drawOverlay(ctx, frame.overlay, frame);
  const attribution = underlay && frame.showAttribution !== false
    ? drawAttribution(ctx, frame.attribution ?? frame.map?.attribution ?? '', frame)
    : false;
  return { underlay, overlay, attribution };
}

export const TillerwiseMapFramePresenter = Object.freeze({
  DEFAULT_SEA_COLOR,
  closeBitmap,
  clearFrame,
  drawUnderlay,
  drawOverlay,
  drawAttribution,
  drawFrame,
});

if (typeof globalThis === 'object' && globalThis) globalThis.TillerwiseMapFramePresenter = TillerwiseMapFramePresenter;
