// One frame of the XY plot: axes with the payload's ticks, dots or the heat map through the shared
// painter, boat and overall least-squares lines, and the two axis headings.
import { drawHeatmapGrid } from '../../shared/render/heatmap-utils.js';
import { roleWeight } from './xy-core-payload.js';
import { TillerwiseXYPresentationContract as CONTRACT } from './xy-presentation-contract.js';

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

// Tick text with as many decimals as the axis' ticks need (at most 6).
export function formatTick(value, ticks) {
  let digits = 0;
  const exact = (t, d) => Math.abs(Math.round(t * 10 ** d) - t * 10 ** d) < 1e-6;
  while (digits < 6 && !ticks.every((t) => !Number.isFinite(t) || exact(t, digits))) digits += 1;
  const text = value.toFixed(digits);
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

const heading = (axis) => {
  if (!axis) return '';
  const label = String(axis.label || axis.key || '');
  return axis.units ? `${label} (${axis.units})` : label;
};

// The plot rectangle: top 18, bottom height - 24, side margins from the widest Y tick label.
export function xyPlotLayout(width, height, yLabelWidth) {
  const margin = clamp(Math.ceil(yLabelWidth) + 10, 34, 54);
  return { left: margin, right: width - margin, top: 18, bottom: height - 24 };
}

// frame: {width, height, surface, settings, fast, step, documentRef}. Answers {status, plot}.
export function drawXy(ctx, prepared, frame) {
  const { width, height } = frame;
  if (!(width >= 8) || !(height >= 8)) return { status: 'too_small' };
  const light = frame.surface === 'light';
  const palette = CONTRACT.palette[light ? 'light' : 'dark'];
  const settings = frame.settings;
  ctx.fillStyle = palette.surface;
  ctx.fillRect(0, 0, width, height);
  const xAxis = prepared?.xAxis;
  const yAxis = prepared?.yAxis;
  const kept = prepared ? prepared.series.reduce((n, s) => n + (s.stats?.sampleCount ?? 0), 0) : 0;
  const bounded = xAxis && yAxis && [xAxis.minimum, xAxis.maximum, yAxis.minimum, yAxis.maximum].every(Number.isFinite);
  const message = (text) => {
    ctx.fillStyle = palette.empty;
    ctx.font = '12px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, width / 2, height / 2);
  };
  if (!prepared || kept === 0 || !bounded) {
    message(`No XY points for ${heading(xAxis) || frame.xKey || 'X'} vs ${heading(yAxis) || frame.yKey || 'Y'}`);
    return { status: 'empty' };
  }
  ctx.font = '10px sans-serif';
  const yTicks = Array.isArray(yAxis.ticks) ? yAxis.ticks : [];
  const xTicks = Array.isArray(xAxis.ticks) ? xAxis.ticks : [];
  const yLabels = yTicks.map((t) => formatTick(t, yTicks));
  const plot = xyPlotLayout(width, height, Math.max(0, ...yLabels.map((t) => ctx.measureText(t).width)));
  const sx = (x) => plot.left + ((x - xAxis.minimum) / Math.max(xAxis.maximum - xAxis.minimum, 1e-9)) * (plot.right - plot.left);
  const sy = (y) => plot.bottom - ((y - yAxis.minimum) / Math.max(yAxis.maximum - yAxis.minimum, 1e-9)) * (plot.bottom - plot.top);
  // A heat map on the frame's layer shows through the plot area, under the grid and trend lines.
  const onLayer = Boolean(prepared.heatmap) && typeof frame.heatLayer === 'function';
  if (onLayer) ctx.clearRect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
  // Grid and tick labels.
  ctx.strokeStyle = palette.grid;
  ctx.lineWidth = 1;
  ctx.fillStyle = palette.text;
  ctx.textBaseline = 'middle';
  yTicks.forEach((t, i) => {
    const y = Math.round(sy(t)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(plot.left, y);
    ctx.lineTo(plot.right, y);
    ctx.stroke();
    ctx.textAlign = 'right';
    ctx.fillText(yLabels[i], plot.left - 5, y);
    ctx.textAlign = 'left';
    ctx.fillText(yLabels[i], plot.right + 5, y);
  });
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  for (const t of xTicks) {
    const x = Math.round(sx(t)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, plot.top);
    ctx.lineTo(x, plot.bottom);
    ctx.stroke();
    ctx.fillText(formatTick(t, xTicks), x, plot.bottom + 4);
  }
  // Data.
  ctx.save();
  ctx.beginPath();
  ctx.rect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
  ctx.clip();
  let painted = false;
  if (prepared.heatmap) {
    const style = {
      baseColor: palette.heatmap, baseAlpha: palette.heatmapBaseAlpha, dotAlpha: settings.dotAlpha, surface: light ? 'light' : 'dark',
      fleetPower: CONTRACT.rendering.fleetHeatmapIntensityPower, boatPower: CONTRACT.rendering.boatHeatmapIntensityPower,
    };
    const rect = { x: plot.left, y: plot.top, width: plot.right - plot.left, height: plot.bottom - plot.top };
    painted = onLayer ? frame.heatLayer(prepared.heatmap, style, rect, palette.surface) === true
      : drawHeatmapGrid(ctx, prepared.heatmap, style, rect, { documentRef: frame.documentRef });
  } else if (prepared.pointCount > 0) {
    const radius = Math.max(0.5, settings.dotSizePx);
    const step = Math.max(1, Math.floor(frame.step || 1));
    ctx.globalAlpha = clamp(settings.dotAlpha, 0.05, 1);
    const ordered = [...prepared.series].sort((a, b) => roleWeight(a.fleetRole) - roleWeight(b.fleetRole));
    for (const s of ordered) {
      if (!s.points || s.points.length === 0) continue;
      ctx.fillStyle = s.color;
      ctx.beginPath();
      for (let i = 0; i < s.points.length; i += 2 * step) {
        const x = sx(s.points[i]);
        const y = sy(s.points[i + 1]);
        ctx.moveTo(x + radius, y);
        ctx.arc(x, y, radius, 0, Math.PI * 2);
      }
      ctx.fill();
    }
    ctx.globalAlpha = 1;
    painted = true;
  }
  // Trend lines.
  const line = (stats, color, widthPx, outline) => {
    if (!stats || !Number.isFinite(stats.slope) || !Number.isFinite(stats.intercept) || !Number.isFinite(stats.xMin) || !Number.isFinite(stats.xMax)) return;
    const path = () => {
      ctx.beginPath();
      ctx.moveTo(sx(stats.xMin), sy(stats.intercept + stats.slope * stats.xMin));
      ctx.lineTo(sx(stats.xMax), sy(stats.intercept + stats.slope * stats.xMax));
    };
    if (outline) {
      path();
      ctx.strokeStyle = outline;
      ctx.lineWidth = widthPx + 1;
      ctx.stroke();
    }
    path();
    ctx.strokeStyle = color;
    ctx.lineWidth = widthPx;
    ctx.stroke();
  };
  if (settings.showBoatTrendLines) {
    for (const s of prepared.series) line(s.stats, s.color, settings.trendThicknessPx + 0.2 * roleWeight(s.fleetRole), light ? 'rgba(255,255,255,0.85)' : 'rgba(8,12,18,0.88)');
  }
  if (settings.showOverallTrendLine) line(prepared.overallStats, palette.overallTrend, Math.max(0.8, 1.25 * settings.trendThicknessPx), null);
  ctx.restore();
  // Frame and headings.
  ctx.strokeStyle = palette.axis;
  ctx.lineWidth = 1.2;
  ctx.strokeRect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
  ctx.fillStyle = palette.text;
  ctx.font = 'bold 11px sans-serif';
  ctx.textBaseline = 'top';
  ctx.textAlign = 'left';
  ctx.fillText(`X: ${heading(xAxis)}`, plot.left, 3);
  ctx.textAlign = 'right';
  ctx.fillText(`Y: ${heading(yAxis)}`, plot.right, 3);
  if (!painted) {
    message(prepared.heatmap ? 'XY raster unavailable' : 'Computing XY...');
    return { status: 'unpainted', plot };
  }
  return { status: 'drawn', plot };
}
