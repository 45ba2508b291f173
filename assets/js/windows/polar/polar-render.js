// One frame of the polar plot from the prepared polar: heatmap or dots raster, rings and their
// labels, radials, speed-filter rings, target dots, the read-out, the wind and SWD chips and the
// picked point. A wind preview turns the last picture about the centre.
import { drawHeatmapGrid } from '../../shared/render/heatmap-utils.js';
import { hasBoatReadability, resolveBoatPaintStyle } from '../../shared/render/boat-readability-renderer.js';
import { TillerwisePolarPresentationContract as CONTRACT } from './polar-presentation-contract.js';

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));
const RAD = Math.PI / 180;
const SIN = new Float64Array(360);
const COS = new Float64Array(360);
for (let d = 0; d < 360; d += 1) {
  SIN[d] = Math.sin(d * RAD);
  COS[d] = Math.cos(d * RAD);
}
const wholeDegree = (deg) => ((Math.round(deg) % 360) + 360) % 360;

// Rotation of the last picture for a wind preview, degrees clockwise.
export function windPreviewRotation(windDeg, payloadWindDeg, perDegree) {
  if (!Number.isFinite(windDeg) || !Number.isFinite(payloadWindDeg) || !Number.isFinite(perDegree) || perDegree === 0) return 0;
  const diff = ((((windDeg - payloadWindDeg) % 360) + 540) % 360) - 180;
  return diff === 0 ? 0 : diff * perDegree;
}

// The ring labels of one plot: decimals from the ring step, trailing zeros dropped together.
export function formatRingLabels(values, step) {
  let decimals = 0;
  if (!(step >= 1)) decimals = Number.isFinite(step) && step > 0 ? Math.min(2, Math.max(1, Math.ceil(-Math.log10(step)))) : 1;
  let texts = values.map((v) => v.toFixed(decimals));
  while (decimals > 0 && texts.every((t) => t.endsWith('0'))) {
    decimals -= 1;
    texts = values.map((v) => v.toFixed(decimals));
  }
  return texts.map((t) => (/^-0(\.0*)?$/.test(t) ? t.slice(1) : t));
}

const styleCache = new Map();
function dotStyle(color, surfaceHex) {
  const key = `${color}|${surfaceHex}`;
  if (styleCache.has(key)) return styleCache.get(key);
  if (styleCache.size >= 512) styleCache.clear();
  let style = { fill: color, outline: null, outlineWidth: 0, outlineOpacity: 0 };
  if (hasBoatReadability()) {
    try {
      style = resolveBoatPaintStyle(color, surfaceHex, 'shape');
    } catch {
      // the plain colour
    }
  }
  styleCache.set(key, style);
  return style;
}

const rgbOf = (hex) => {
  const m = /^#?([0-9a-f]{6})/i.exec(String(hex ?? ''));
  const n = m ? Number.parseInt(m[1], 16) : 0x2adaff;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
};

// The dots raster: {width, height, data (RGBA)} composited source-over from premultiplied colour
// and opacity accumulators. geometry in css pixels; scale = raster pixels per css pixel.
export function buildDotsRaster(prepared, { width, height, scale, dotSizePx, dotAlpha, surfaceHex, step = 1 }) {
  const w = Math.max(1, Math.round(width * scale));
  const h = Math.max(1, Math.round(height * scale));
  const opacity = new Float32Array(w * h);
  const color = new Float32Array(w * h * 3);
  const layer = prepared.pointLayer;
  const alpha = clamp(dotAlpha, 0.05, 1);
  const styles = prepared.seriesColors.map((c) => {
    const s = dotStyle(c, surfaceHex);
    return { fill: rgbOf(s.fill), outline: s.outline ? rgbOf(s.outline) : null, width: Number(s.outlineWidth) || 0, opacity: Number(s.outlineOpacity) || 0 };
  });
  const cx = prepared.cx * scale;
  const cy = prepared.cy * scale;
  const maxR = prepared.maxR * scale;
  const paint = (x, y, rgb, a) => {
    const i = y * w + x;
    const keep = 1 - a;
    opacity[i] = a + opacity[i] * keep;
    color[i * 3] = rgb[0] * a + color[i * 3] * keep;
    color[i * 3 + 1] = rgb[1] * a + color[i * 3 + 1] * keep;
    color[i * 3 + 2] = rgb[2] * a + color[i * 3 + 2] * keep;
  };
  const factors = [0.5, 0.58, 0.65];
  for (let p = 0; layer && p < prepared.pointCount; p += step) {
    const speed = layer.speed[p];
    if (!(speed >= 0)) continue;
    const r = clamp((speed / prepared.topScale) * maxR, 0, maxR);
    const a = layer.angle[p] * RAD;
    const px = cx + r * Math.sin(a);
    const py = cy - r * Math.cos(a);
    const style = styles[layer.color[p]];
    const radius = Math.max(0.75, dotSizePx * factors[layer.emphasis[p]] * scale);
    const outer = style.outline ? radius + (style.width / 2) * scale : radius;
    const x0 = Math.max(0, Math.floor(px - outer - 1));
    const x1 = Math.min(w - 1, Math.ceil(px + outer + 1));
    const y0 = Math.max(0, Math.floor(py - outer - 1));
    const y1 = Math.min(h - 1, Math.ceil(py + outer + 1));
    for (let y = y0; y <= y1; y += 1) {
      for (let x = x0; x <= x1; x += 1) {
        const d = Math.hypot(x + 0.5 - px, y + 0.5 - py);
        const inner = alpha * clamp(radius - d + 0.5, 0, 1);
        if (style.outline && d > radius - 0.5) {
          const ring = alpha * style.opacity * clamp(outer - d + 0.5, 0, 1);
          if (ring > inner) {
            paint(x, y, style.outline, ring);
            continue;
          }
        }
        if (inner > 0) paint(x, y, style.fill, inner);
      }
    }
  }
  const data = new Uint8ClampedArray(w * h * 4);
  for (let i = 0; i < w * h; i += 1) {
    const o = opacity[i];
    if (!(o > 0)) continue;
    data[i * 4] = color[i * 3] / o;
    data[i * 4 + 1] = color[i * 3 + 1] / o;
    data[i * 4 + 2] = color[i * 3 + 2] / o;
    data[i * 4 + 3] = clamp(Math.round(o * 255), 1, 255);
  }
  return { width: w, height: h, data };
}

function roundedRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

const signed = (deg) => `${deg >= 0 ? '+' : ''}${deg.toFixed(2)}°`;

// frame: {width, height (css), dpr, surface, dotSizePx, dotAlpha, angleLabel, unitLabel, unitPerKnot,
// windAngleDeg, swdDeg, formatBearing, filterSnapshot, fast, exportMode, rotationDeg, raster
// (the cache {key, canvas}), makeCanvas(w, h), drawOverlay()}. Answers {cx, cy, maxR, topScale}
// or {error}.
export function drawPolarPreparedScene(ctx, prepared, frame) {
  const { width, height } = frame;
  if (!(width >= 4) || !(height >= 4)) return null;
  const light = frame.surface === 'light';
  const palette = CONTRACT.palette[light ? 'light' : 'dark'];
  const exportMode = frame.exportMode === true;
  const rotation = exportMode ? 0 : Number(frame.rotationDeg) || 0;
  const { cx, cy, maxR, topScale } = prepared;
  const radiusOf = (kn) => clamp((kn / topScale) * maxR, 0, maxR);
  const at = (deg, r) => [cx + r * SIN[wholeDegree(deg)], cy - r * COS[wholeDegree(deg)]];
  ctx.fillStyle = light ? '#f4f8fd' : '#0f1720';
  ctx.fillRect(0, 0, width, height);

  const showHeatmap = Boolean(prepared.heatmap);
  if (showHeatmap) {
    const side = (2 * maxR * prepared.heatmap.width) / (prepared.heatmap.width - 1);
    drawHeatmapGrid(ctx, prepared.heatmap, {
      baseColor: palette.heatmap, baseAlpha: palette.heatmapBaseAlpha, dotAlpha: clamp(frame.dotAlpha, 0.05, 1), surface: light ? 'light' : 'dark',
      fleetPower: CONTRACT.rendering.fleetHeatmapIntensityPower, boatPower: CONTRACT.rendering.boatHeatmapIntensityPower,
    }, { x: cx - side / 2, y: cy - side / 2, width: side, height: side }, { rotationDeg: rotation, documentRef: frame.documentRef });
  }
  // Rings and labels.
  ctx.lineWidth = exportMode ? 1.35 : 1;
  ctx.strokeStyle = exportMode ? (light ? 'rgba(18,36,56,0.58)' : 'rgba(236,244,252,0.42)') : palette.grid;
  for (const kn of prepared.ringValuesKn) {
    ctx.beginPath();
    ctx.arc(cx, cy, radiusOf(kn), 0, Math.PI * 2);
    ctx.stroke();
  }
  const labels = formatRingLabels(prepared.ringValues, prepared.ringStep);
  ctx.fillStyle = exportMode ? (light ? 'rgba(16,30,44,0.96)' : 'rgba(248,252,255,0.92)') : palette.text;
  ctx.font = `${exportMode ? 12 : 11}px sans-serif`;
  ctx.textAlign = 'left';
  ctx.textBaseline = 'middle';
  const offset = exportMode ? 6 : Math.max(8, Math.round(7 * clamp(prepared.plotSize / 320, 0.75, 1.15)));
  prepared.ringValuesKn.forEach((kn, i) => ctx.fillText(labels[i], cx + offset, cy - radiusOf(kn)));
  // Radials.
  const stepDeg = clamp(CONTRACT.rendering.radialStepDegrees, 15, 90);
  ctx.lineWidth = exportMode ? 1.15 : 1;
  ctx.strokeStyle = exportMode ? (light ? 'rgba(18,36,56,0.52)' : 'rgba(236,244,252,0.34)') : palette.radial;
  for (let deg = 0; deg < 360; deg += stepDeg) {
    const [x, y] = at(deg, maxR);
    ctx.beginPath();
    ctx.moveTo(cx, cy);
    ctx.lineTo(x, y);
    ctx.stroke();
  }
  // Speed-filter rings.
  const filters = frame.filterSnapshot?.filters ?? [];
  ctx.strokeStyle = 'rgba(255,255,0,0.85)';
  ctx.lineWidth = 2;
  for (const f of filters) {
    if (f.type !== 'sog' || !Number.isFinite(f.thresholdKn)) continue;
    ctx.beginPath();
    ctx.arc(cx, cy, radiusOf(f.thresholdKn), 0, Math.PI * 2);
    ctx.stroke();
  }
  // Dots.
  let error = null;
  if (!showHeatmap && prepared.pointCount > 0) {
    const dpr = clamp(frame.dpr || 1, 1, 3);
    const scale = (frame.fast ? 0.5 : 1) * dpr;
    const step = frame.fast ? Math.max(1, Math.ceil(prepared.pointCount / Math.max(300, 2000))) : 1;
    const surfaceHex = light ? '#F4F8FD' : '#0F1720';
    const key = [dpr, frame.dotSizePx, frame.dotAlpha, surfaceHex, step, scale].join('|');
    let raster = frame.raster && frame.raster.prepared === prepared && frame.raster.key === key ? frame.raster.canvas : null;
    try {
      if (!raster) {
        const image = buildDotsRaster(prepared, { width, height, scale, dotSizePx: frame.dotSizePx, dotAlpha: frame.dotAlpha, surfaceHex, step });
        raster = frame.makeCanvas(image.width, image.height);
        raster.getContext('2d').putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
        if (frame.raster) Object.assign(frame.raster, { prepared, key, canvas: raster });
      }
      ctx.save();
      ctx.imageSmoothingEnabled = true;
      if (rotation) {
        ctx.translate(cx, cy);
        ctx.rotate(rotation * RAD);
        ctx.translate(-cx, -cy);
      }
      ctx.drawImage(raster, 0, 0, width, height);
      ctx.restore();
    } catch (failure) {
      error = failure;
    }
    if (error) {
      ctx.fillStyle = light ? 'rgba(130,35,35,0.92)' : 'rgba(255,145,145,0.94)';
      ctx.font = '12px sans-serif';
      ctx.textAlign = 'left';
      ctx.fillText('Polar raster unavailable', 10, height - 20);
      return { error: 'polar_raster_render_unavailable' };
    }
  }
  // Target dots.
  if (!showHeatmap && prepared.targetSamples.length > 0) {
    const r = exportMode ? 2.3 : CONTRACT.rendering.targetDotRadiusPx;
    ctx.fillStyle = 'rgba(255,255,255,0.96)';
    ctx.strokeStyle = light ? 'rgba(12,22,34,0.72)' : 'rgba(0,0,0,0.78)';
    ctx.lineWidth = exportMode ? 1.2 : 1;
    for (const t of prepared.targetSamples) {
      if (!(t.speed >= 0)) continue;
      const [x, y] = at(t.angle + rotation, radiusOf(t.speed));
      ctx.beginPath();
      ctx.arc(x, y, r, 0, Math.PI * 2);
      ctx.fill();
      ctx.stroke();
    }
  }
  if (prepared.pointCount === 0 && !(prepared.heatmap && prepared.heatmap.sampleCount > 0)) {
    ctx.fillStyle = light ? 'rgba(20,36,52,0.86)' : 'rgba(214,232,246,0.86)';
    ctx.font = '12px sans-serif';
    // Centred above the SWD chip of the plot's lower corner, clear of it.
    const chipTop = prepared.plotTop + prepared.plotSize - 30;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText('No polar samples in current selection', prepared.plotLeft + prepared.plotSize / 2, Math.min(height - 20, chipTop - 8));
  }
  if (typeof frame.drawOverlay === 'function') frame.drawOverlay({ cx, cy, maxR, topScale });
  // Read-out.
  ctx.fillStyle = light ? '#142434' : '#F6FAFF';
  ctx.font = 'bold 11px sans-serif';
  ctx.textAlign = 'right';
  ctx.textBaseline = 'top';
  ctx.fillText(`Angle: ${frame.angleLabel}`, width - 8, 6);
  ctx.fillText(`Speed: ${frame.unitLabel}`, width - 8, 20);
  // Wind chip and arrow.
  const s = clamp(prepared.plotSize / 360, 0.64, 1);
  const bearing = (deg) => (typeof frame.formatBearing === 'function' ? frame.formatBearing(deg) : `${Math.round(deg)}°T`);
  const chip = (text, font, pad, h, x, y, corner, fill, outline, ink, align) => {
    ctx.font = font;
    const w = ctx.measureText(text).width + pad * 2;
    const left = align === 'center' ? x - w / 2 : x;
    roundedRect(ctx, left, y, w, h, corner);
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.strokeStyle = outline;
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.fillStyle = ink;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, left + w / 2, y + h / 2);
  };
  const windH = Math.max(18, Math.round(22 * s));
  const windTop = prepared.plotTop + Math.max(6, Math.round(8 * s));
  chip(`Wind ${bearing(frame.windAngleDeg)}`, `bold ${Math.max(11, Math.round(13 * s))}px sans-serif`, Math.max(8, Math.round(10 * s)), windH, cx, windTop,
    Math.min(8, windH / 2), light ? 'rgba(246,250,254,0.86)' : 'rgba(7,13,19,0.62)', light ? 'rgba(20,36,52,0.18)' : 'rgba(255,255,255,0.14)',
    light ? 'rgba(20,36,52,0.92)' : 'rgba(246,250,255,0.94)', 'center');
  const arrowTop = windTop + windH + Math.max(7, Math.round(8 * s));
  const shaft = Math.max(10, Math.round(15 * s));
  const headW = Math.max(9, Math.round(13 * s));
  const headH = Math.max(7, Math.round(9 * s));
  ctx.strokeStyle = 'rgba(255,90,90,0.82)';
  ctx.fillStyle = 'rgba(255,90,90,0.82)';
  ctx.lineWidth = Math.max(1.3, 2 * s);
  ctx.beginPath();
  ctx.moveTo(cx, arrowTop);
  ctx.lineTo(cx, arrowTop + shaft);
  ctx.stroke();
  ctx.beginPath();
  ctx.moveTo(cx - headW / 2, arrowTop + shaft);
  ctx.lineTo(cx + headW / 2, arrowTop + shaft);
  ctx.lineTo(cx, arrowTop + shaft + headH);
  ctx.closePath();
  ctx.fill();
  const swdH = Math.max(18, Math.round(20 * s));
  const margin = Math.max(7, Math.round(8 * s));
  const swdText = Number.isFinite(frame.swdDeg) ? `SWD ${bearing(frame.swdDeg)}` : 'SWD -';
  chip(swdText, `600 ${Math.max(10, Math.round(12 * s))}px sans-serif`, Math.max(7, Math.round(8 * s)), swdH, prepared.plotLeft + margin,
    prepared.plotTop + prepared.plotSize - margin - swdH, Math.min(7, swdH / 2), light ? 'rgba(246,250,254,0.78)' : 'rgba(7,13,19,0.50)',
    light ? 'rgba(20,36,52,0.15)' : 'rgba(255,255,255,0.12)', light ? 'rgba(20,36,52,0.78)' : 'rgba(246,250,255,0.78)', 'left');
  // The picked point.
  const snapshot = frame.filterSnapshot;
  const pa = snapshot?.pickedAtw;
  const ps = snapshot?.pickedSog;
  if (!exportMode && Number.isFinite(pa) && Number.isFinite(ps) && !(pa === 0 && ps === 0)) {
    const r = radiusOf(ps);
    ctx.fillStyle = 'rgba(255,230,160,0.95)';
    for (const deg of [pa, -pa]) {
      const [x, y] = at(deg, r);
      ctx.beginPath();
      ctx.arc(x, y, 5, 0, Math.PI * 2);
      ctx.fill();
    }
    const [x, y] = at(pa, r);
    ctx.font = '12px sans-serif';
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    ctx.fillText(`SOG: ${(ps * (frame.unitPerKnot || 1)).toFixed(2)} ${frame.unitLabel}`, x + 8, y - 8);
    ctx.fillText(`Angle: ${signed(pa)}`, x + 8, y + 8);
  }
  return { cx, cy, maxR, topScale };
}

// The two preview circles of the circle filter on the overlay context.
export function drawCircleOverlay(ctx, geometry, preview) {
  if (!geometry || !preview || !preview.visible || !Number.isFinite(preview.centerAbsAtwDeg) || !Number.isFinite(preview.centerSogKn)) return false;
  const { cx, cy, maxR, topScale } = geometry;
  const r = clamp((preview.centerSogKn / topScale) * maxR, 0, maxR);
  const radius = clamp((preview.radiusKn / topScale) * maxR, 0, maxR);
  ctx.strokeStyle = 'rgba(120,220,255,1)';
  ctx.lineWidth = 3;
  for (const deg of [preview.centerAbsAtwDeg, -preview.centerAbsAtwDeg]) {
    const d = wholeDegree(deg);
    ctx.beginPath();
    ctx.arc(cx + r * SIN[d], cy - r * COS[d], radius, 0, Math.PI * 2);
    ctx.stroke();
  }
  return true;
}

// The point under (dx, dy) from the centre: {atw (degrees, -180..180), sog (knots)}.
export function pickPolarPoint(geometry, dx, dy) {
  const sog = clamp((Math.hypot(dx, dy) / geometry.maxR) * geometry.topScale, 0, geometry.topScale);
  let atw = Math.atan2(dx, -dy) / RAD;
  if (atw > 180) atw -= 360;
  if (atw < -180) atw += 360;
  return { atw, sog };
}

// The scale of a screenshot of `width` × `height` logical pixels: the contract's nominal scale,
// lowered until the picture keeps within its long-edge and pixel-count limits.
export function polarExportScale(width, height) {
  const E = CONTRACT.export;
  return Math.min(E.nominalScale, E.maxLongEdgePx / Math.max(1, width, height), Math.sqrt(E.maxPixels / Math.max(1, width * height)));
}

// The logical size of the screenshot: the square plot with its padding under the summary header.
export const POLAR_EXPORT_SIZE = Object.freeze({
  width: CONTRACT.export.logicalPlotSizePx + 2 * CONTRACT.export.paddingPx,
  height: CONTRACT.export.headerPx + CONTRACT.export.logicalPlotSizePx + 2 * CONTRACT.export.paddingPx,
});

// The polar screenshot on `canvas`: a header with the title and the summary, the page's export
// lines and the legend (a swatch, the team and its point count per boat, as many as fit, then
// "+N more"), and below it the prepared polar (made for the logical plot size) painted in export
// mode. Answers the frame's result.
export function drawPolarExportCanvas(canvas, prepared, frame, { title = 'Polar', summary = '', lines = [], legend = [] } = {}) {
  const E = CONTRACT.export;
  const { width, height } = POLAR_EXPORT_SIZE;
  const scale = polarExportScale(width, height);
  canvas.width = Math.round(width * scale);
  canvas.height = Math.round(height * scale);
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('Polar export canvas unavailable');
  const light = frame.surface === 'light';
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
  ctx.fillStyle = light ? '#f4f8fd' : '#0f1720';
  ctx.fillRect(0, 0, width, height);
  const ink = light ? '#142434' : '#F6FAFF';
  ctx.fillStyle = ink;
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  ctx.font = '700 16px sans-serif';
  ctx.fillText(String(title), E.paddingPx, 22);
  const titleWidth = ctx.measureText(String(title)).width;
  ctx.font = '600 13px sans-serif';
  ctx.fillText(String(summary), E.paddingPx + titleWidth + 12, 22, width - 2 * E.paddingPx - titleWidth - 12);
  ctx.font = '12px sans-serif';
  ctx.fillText(lines.filter(Boolean).join(' \u00b7 '), E.paddingPx, 41, width - 2 * E.paddingPx);
  ctx.font = '13px sans-serif';
  let x = E.paddingPx;
  const y = 62;
  const entries = Array.isArray(legend) ? legend : [];
  for (let i = 0; i < entries.length; i += 1) {
    const text = `${String(entries[i].teamName || 'Unnamed')} (${entries[i].pointCount})`;
    const w = 16 + ctx.measureText(text).width + 14;
    const rest = entries.length - i;
    if (x + w > width - E.paddingPx - (rest > 1 ? 70 : 0)) {
      ctx.fillStyle = ink;
      ctx.fillText(`+${rest} more`, x, y);
      break;
    }
    ctx.fillStyle = entries[i].color || '#2ADAFF';
    ctx.beginPath();
    ctx.arc(x + 5, y - 4.5, 5, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = ink;
    ctx.fillText(text, x + 16, y);
    x += w;
  }
  ctx.translate(E.paddingPx, E.headerPx + E.paddingPx);
  return drawPolarPreparedScene(ctx, prepared, { ...frame, width: E.logicalPlotSizePx, height: E.logicalPlotSizePx, dpr: scale, exportMode: true,
    fast: false, rotationDeg: 0, raster: null, drawOverlay: null });
}
