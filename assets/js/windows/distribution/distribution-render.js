// One frame of the density window: the standard layout (value axis across, one curve per series,
// peak markers and labels, legend and sample total) or the port/starboard layout (value axis up,
// port curves to the left and starboard curves to the right of the middle line).
import { TillerwiseDistributionPresentationContract as CONTRACT } from './distribution-presentation-contract.js';
import { formatValue, niceTicks } from '../../shared/render/chart-axis.js';

export { formatValue, niceTicks };

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

const overlaps = (a, b, gap = 2) => a.x < b.x + b.w + gap && b.x < a.x + a.w + gap && a.y < b.y + b.h + gap && b.y < a.y + a.h + gap;

// A label box {x, y, w, h} near the anchor: candidates above it in `step` pixel rows, on both
// sides, inside `bounds`, clear of `taken`; the nearest wins (null when none fits).
export function placeLabel(anchor, w, h, taken, bounds, { step = 18, rows = 8 } = {}) {
  let best = null;
  for (let r = 0; r < rows; r += 1) {
    for (const dx of [0, -w / 2 - 4, w / 2 + 4]) {
      const box = { x: anchor.x - w / 2 + dx, y: anchor.y - h - 4 - r * step, w, h };
      if (box.x < bounds.left || box.x + box.w > bounds.right || box.y < bounds.top || box.y + box.h > bounds.bottom) continue;
      if (taken.some((t) => overlaps(box, t))) continue;
      const d = Math.hypot(box.x + w / 2 - anchor.x, box.y + h - anchor.y);
      if (!best || d < best.d) best = { ...box, d };
    }
  }
  return best ? { x: best.x, y: best.y, w, h } : null;
}

// The visible part of the domain for a zoom (1-20) and a centre (0-1).
export function visibleDomain(domain, view = {}) {
  const zoom = clamp(Number(view.zoom) || 1, 1, 20);
  const center = clamp(Number.isFinite(view.center) ? view.center : 0.5, 0.5 / zoom, 1 - 0.5 / zoom);
  const span = domain.max - domain.min;
  return { min: domain.min + (center - 0.5 / zoom) * span, max: domain.min + (center + 0.5 / zoom) * span };
}

const WIDTH_BY_ROLE = Object.freeze({ focus: 3, watch: 2.5 });

// frame: {width, height, surface, label, message, view}. Answers {status, plot, labels}.
export function drawDistribution(ctx, adapted, frame) {
  const { width, height } = frame;
  const palette = CONTRACT.palette[frame.surface === 'light' ? 'light' : 'dark'];
  ctx.fillStyle = palette.surface;
  ctx.fillRect(0, 0, width, height);
  if (frame.message) {
    ctx.fillStyle = palette.secondaryText;
    ctx.font = '12px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(frame.message, width / 2, height / 2);
    return { status: 'message', message: frame.message };
  }
  return adapted.layoutMode === 'portStarboard' ? drawSides(ctx, adapted, frame, palette) : drawStandard(ctx, adapted, frame, palette);
}

function drawStandard(ctx, adapted, frame, palette) {
  const L = CONTRACT.layout;
  const { width, height } = frame;
  const plot = { left: L.insetLeading, right: width - L.insetTrailing, top: L.insetTop, bottom: height - L.insetBottom - 16 };
  const dom = visibleDomain(adapted.domain, frame.view);
  const isBearing = adapted.metric?.isBearing === true;
  const sx = (v) => plot.left + ((v - dom.min) / Math.max(dom.max - dom.min, 1e-12)) * (plot.right - plot.left);
  const sy = (d) => plot.bottom - (d / adapted.maxDensity) * (plot.bottom - plot.top);
  const ticks = niceTicks(dom.min, dom.max, clamp(Math.round((plot.right - plot.left) / L.targetTickSpacingPx), 3, 8)).filter((t) => t >= dom.min && t <= dom.max);
  ctx.lineWidth = 1;
  ctx.strokeStyle = palette.grid;
  ctx.fillStyle = palette.secondaryText;
  ctx.font = '10px sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  for (const t of ticks) {
    const x = Math.round(sx(t)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, plot.top);
    ctx.lineTo(x, plot.bottom);
    ctx.stroke();
    ctx.fillText(formatValue(t, ticks, isBearing), x, plot.bottom + 4);
  }
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let i = 0; i <= L.densityTickCount; i += 1) {
    const d = (adapted.maxDensity * i) / L.densityTickCount;
    const y = Math.round(sy(d)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(plot.left, y);
    ctx.lineTo(plot.right, y);
    ctx.stroke();
    ctx.fillText(i === 0 ? '0' : Number(d.toPrecision(2)).toString(), plot.left - 4, y);
  }
  ctx.strokeStyle = palette.axis;
  ctx.strokeRect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
  ctx.fillStyle = palette.text;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'bottom';
  ctx.font = '11px sans-serif';
  ctx.fillText(`${frame.label}${adapted.metric?.units ? ` (${adapted.metric.units})` : ''}`, (plot.left + plot.right) / 2, height - 4);
  // Legend and total first: labels keep clear of them.
  const taken = [];
  ctx.font = '11px sans-serif';
  ctx.textAlign = 'left';
  ctx.textBaseline = 'top';
  const legend = adapted.series.slice(0, L.maxLegendEntries);
  let lx = plot.left + 8;
  let ly = plot.top + 4;
  const legendTexts = [];
  for (const s of legend) {
    if (ly > plot.top + 42) {
      ly = plot.top + 4;
      lx += 150;
    }
    const text = `${s.label}: ${s.curve.peakValue === null ? '–' : formatValue(s.curve.peakValue, ticks, isBearing, 1)}`;
    const entry = { x: lx, y: ly, w: Math.min(146, ctx.measureText(text).width), h: 12 };
    legendTexts.push({ text, color: s.color, ...entry });
    taken.push(entry);
    ly += 13;
  }
  const total = `${adapted.selectedCount} samples`;
  ctx.fillStyle = palette.secondaryText;
  ctx.textAlign = 'right';
  ctx.fillText(total, plot.right - 4, plot.top + 4);
  const totalWidth = ctx.measureText(total).width;
  taken.push({ x: plot.right - 4 - totalWidth, y: plot.top + 4, w: totalWidth, h: 12 });
  // Curves, peak markers and labels.
  ctx.save();
  ctx.beginPath();
  ctx.rect(plot.left, plot.top - 1, plot.right - plot.left, plot.bottom - plot.top + 2);
  ctx.clip();
  for (const s of adapted.series) {
    const { grid, density } = s.curve;
    ctx.strokeStyle = s.color;
    ctx.lineWidth = 2;
    ctx.beginPath();
    for (let i = 0; i < grid.length; i += 1) {
      const x = sx(grid[i]);
      const y = sy(density[i] || 0);
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }
  ctx.restore();
  // The legend over the curves, on a backing of the surface.
  ctx.font = '11px sans-serif';
  ctx.textAlign = 'left';
  ctx.textBaseline = 'top';
  for (const entry of legendTexts) {
    ctx.globalAlpha = 0.78;
    ctx.fillStyle = palette.surface;
    ctx.fillRect(entry.x - 2, entry.y - 1, entry.w + 4, entry.h + 2);
    ctx.globalAlpha = 1;
    ctx.fillStyle = entry.color;
    ctx.fillText(entry.text, entry.x, entry.y);
  }
  const labels = [];
  for (const s of adapted.series) {
    const peak = s.curve.peakValue;
    if (peak === null || peak < dom.min || peak > dom.max) continue;
    const x = sx(peak);
    const y = sy(s.curve.maximumDensity);
    ctx.globalAlpha = 0.75;
    ctx.strokeStyle = s.color;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(x, plot.bottom);
    ctx.lineTo(x, y);
    ctx.stroke();
    ctx.globalAlpha = 1;
    const text = formatValue(peak, ticks, isBearing, 1);
    const box = placeLabel({ x, y }, ctx.measureText(text).width + 2, 12, taken, plot);
    if (!box) continue;
    taken.push(box);
    labels.push({ text, ...box });
    ctx.fillStyle = s.color;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    ctx.fillText(text, box.x + 1, box.y);
  }
  return { status: 'drawn', plot, labels };
}

function drawSides(ctx, adapted, frame, palette) {
  const L = CONTRACT.layout;
  const { width, height } = frame;
  const plot = { left: L.insetLeading, right: width - L.insetTrailing, top: L.insetTop + 16, bottom: height - L.insetBottom - 28 };
  const mid = (plot.left + plot.right) / 2;
  const half = (plot.right - plot.left) / 2;
  const dom = visibleDomain(adapted.domain, frame.view);
  const isBearing = adapted.metric?.isBearing === true;
  const sy = (v) => plot.bottom - ((v - dom.min) / Math.max(dom.max - dom.min, 1e-12)) * (plot.bottom - plot.top);
  const ticks = niceTicks(dom.min, dom.max, clamp(Math.round((plot.bottom - plot.top) / 65), 3, 8)).filter((t) => t >= dom.min && t <= dom.max);
  ctx.strokeStyle = palette.grid;
  ctx.lineWidth = 1;
  ctx.fillStyle = palette.secondaryText;
  ctx.font = '10px sans-serif';
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (const t of ticks) {
    const y = Math.round(sy(t)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(plot.left, y);
    ctx.lineTo(plot.right, y);
    ctx.stroke();
    ctx.fillText(formatValue(t, ticks, isBearing), plot.left - 4, y);
  }
  ctx.strokeStyle = palette.axis;
  ctx.strokeRect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
  ctx.beginPath();
  ctx.moveTo(mid, plot.top);
  ctx.lineTo(mid, plot.bottom);
  ctx.stroke();
  ctx.fillStyle = palette.text;
  ctx.font = 'bold 11px sans-serif';
  ctx.textBaseline = 'bottom';
  ctx.textAlign = 'left';
  ctx.fillText('Port', plot.left + 4, plot.top - 4);
  ctx.textAlign = 'right';
  ctx.fillText('Starboard', plot.right - 4, plot.top - 4);
  ctx.textAlign = 'center';
  ctx.font = '11px sans-serif';
  ctx.fillText(`${frame.label}${adapted.metric?.units ? ` / ${adapted.metric.units}` : ''}`, mid, plot.top - 4);
  ctx.fillStyle = palette.secondaryText;
  ctx.textBaseline = 'top';
  ctx.fillText('Density (each tack normalized separately)', mid, plot.bottom + 4);
  ctx.save();
  ctx.beginPath();
  ctx.rect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
  ctx.clip();
  const taken = [];
  const labels = [];
  for (const s of adapted.series) {
    const sign = s.tack === 'port' ? -1 : 1;
    const { grid, density } = s.curve;
    ctx.strokeStyle = s.color;
    ctx.lineWidth = WIDTH_BY_ROLE[s.fleetRole] ?? 2;
    ctx.beginPath();
    for (let i = 0; i < grid.length; i += 1) {
      const x = mid + sign * ((density[i] || 0) / adapted.maxDensity) * half;
      const y = sy(grid[i]);
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
    const peak = s.curve.peakValue;
    if (peak === null || peak < dom.min || peak > dom.max) continue;
    const text = formatValue(peak, ticks, isBearing, 1);
    ctx.font = '11px sans-serif';
    const w = ctx.measureText(text).width + 2;
    const px = mid + sign * (s.curve.maximumDensity / adapted.maxDensity) * half;
    const x = sign < 0 ? px - w - 4 : px + 4;
    let box = null;
    for (let k = 0; k < 12 && !box; k += 1) {
      for (const dir of k === 0 ? [0] : [-1, 1]) {
        const candidate = { x, y: sy(peak) - 6 + dir * k * 13, w, h: 12 };
        if (candidate.y < plot.top || candidate.y + 12 > plot.bottom || taken.some((t) => overlaps(candidate, t))) continue;
        box = candidate;
        break;
      }
    }
    if (!box) continue;
    taken.push(box);
    labels.push({ text, ...box });
    ctx.fillStyle = s.color;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    ctx.fillText(text, box.x + 1, box.y);
  }
  ctx.restore();
  // Legend of up to 8 boats below the plot.
  ctx.font = '11px sans-serif';
  ctx.textAlign = 'left';
  ctx.textBaseline = 'top';
  const seen = new Set();
  let lx = plot.left;
  for (const s of adapted.series) {
    if (seen.has(s.logId) || seen.size >= L.maxLegendEntries) continue;
    seen.add(s.logId);
    ctx.fillStyle = s.color;
    ctx.fillText(s.label, lx, plot.bottom + 16);
    lx += ctx.measureText(s.label).width + 14;
  }
  return { status: 'drawn', plot, labels };
}
