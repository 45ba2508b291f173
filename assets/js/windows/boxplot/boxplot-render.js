// One boxplot card: the metric's axis, one box per boat with whiskers, full range, median and
// average lines, and the boats' short labels below in lanes where they would overlap.
import { niceTicks, formatValue } from '../../shared/render/chart-axis.js';
import { boxplotScale, orderBoxplotBoats } from './boxplot-payload.js';
import { TillerwiseBoxplotPresentationContract as CONTRACT } from './boxplot-presentation-contract.js';

const R = CONTRACT.rendering;
const LAYOUT = CONTRACT.layout;
const ZOOM = Object.freeze({ box: ['q1', 'q3'], whiskers: ['wMin', 'wMax'], full: ['min', 'max'] });
const ROLE_OUTLINE = Object.freeze({ focus: { gap: 2.6, width: 3.6 }, watch: { gap: 1.8, width: 2.4 } });

// Lanes of the boat labels: each label in the first lane where it overlaps no earlier one.
export function boatLabelLanes(centres, widths, gap = R.boatLabelGapPx) {
  const lanes = [];
  return centres.map((x, i) => {
    const left = x - widths[i] / 2;
    const right = x + widths[i] / 2;
    let lane = 0;
    while ((lanes[lane] ?? -Infinity) > left - gap) lane += 1;
    lanes[lane] = right;
    return lane;
  });
}

// The boats of a card in drawing order.
export function cardOrder(adapted, metric, settings) {
  const ids = metric.order.filter((id) => adapted.boats.some((b) => b.logId === id));
  for (const b of adapted.boats) if (!ids.includes(b.logId)) ids.push(b.logId);
  if (settings.sortEnabled && settings.sortMode === 'each_section' && adapted.sort?.mode !== 'each_section') {
    return orderBoxplotBoats(ids, (id) => adapted.stats(id, metric.key), settings.sortStatistic, settings.sortDirection);
  }
  return ids;
}

// ctx is sized width × height css pixels; axisCtx (scroll layout) takes the axis instead.
export function drawBoxplotCard(ctx, adapted, metric, frame) {
  const { width, height, settings, surface } = frame;
  const light = surface === 'light';
  const palette = R.palette[light ? 'light' : 'dark'];
  ctx.fillStyle = palette.card;
  ctx.fillRect(0, 0, width, height);
  const ink = light ? '#172936' : '#D7E6F0';
  ctx.fillStyle = ink;
  ctx.font = 'bold 12px sans-serif';
  ctx.textAlign = 'left';
  ctx.textBaseline = 'top';
  ctx.fillText(`${metric.label}${metric.units ? ` (${metric.units})` : ''}`, 8, 6);
  const order = cardOrder(adapted, metric, settings);
  const [loKey, hiKey] = ZOOM[settings.zoomMode] ?? ZOOM.whiskers;
  const values = [];
  for (const id of order) {
    const s = adapted.stats(id, metric.key);
    if (s && s.count > 0) values.push(s[loKey], s[hiKey]);
  }
  const scale = boxplotScale(values, niceTicks);
  // The right margin keeps the last boat's "M" and "A" labels inside the card.
  const plot = { left: LAYOUT.axisLabelWidthPx, right: width - 40, top: 26, bottom: 26 + LAYOUT.plotHeightPx };
  if (!scale) {
    ctx.fillStyle = light ? '#486173' : '#AEBFCB';
    ctx.font = '12px sans-serif';
    ctx.fillText('No data', plot.left + 8, plot.top + 20);
    return { status: 'empty', order };
  }
  const sy = (v) => plot.bottom - ((v - scale.min) / (scale.max - scale.min)) * (plot.bottom - plot.top);
  const axis = frame.axisCtx ?? ctx;
  axis.font = '10px sans-serif';
  axis.textAlign = 'right';
  axis.textBaseline = 'middle';
  axis.fillStyle = light ? '#486173' : '#AEBFCB';
  for (const t of scale.ticks) axis.fillText(formatValue(t, scale.ticks, metric.isBearing), LAYOUT.axisLabelWidthPx - 6, sy(t));
  ctx.strokeStyle = light ? '#18304224' : '#FFFFFF14';
  ctx.lineWidth = 1;
  for (const t of scale.ticks) {
    ctx.beginPath();
    ctx.moveTo(plot.left, Math.round(sy(t)) + 0.5);
    ctx.lineTo(plot.right, Math.round(sy(t)) + 0.5);
    ctx.stroke();
  }
  const step = (plot.right - plot.left) / Math.max(1, order.length);
  const boxWidth = Math.max(6, Math.min(48, step * 0.56));
  const centres = [];
  const statLabels = [];
  // Ranges beyond the zoom stay inside the plot.
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, plot.top - 4, width, plot.bottom - plot.top + 8);
  ctx.clip();
  order.forEach((id, i) => {
    const boat = adapted.boats.find((b) => b.logId === id);
    const s = adapted.stats(id, metric.key);
    const x = plot.left + step * (i + 0.5);
    centres.push(x);
    if (!boat || !s || s.count === 0 || ![s.wMin, s.wMax, s.q1, s.q3].every(Number.isFinite)) return;
    const cap = boxWidth * 0.45;
    const vline = (a, b, color, w) => {
      ctx.strokeStyle = color;
      ctx.lineWidth = w;
      ctx.beginPath();
      ctx.moveTo(x, sy(a));
      ctx.lineTo(x, sy(b));
      ctx.stroke();
      for (const v of [a, b]) {
        ctx.beginPath();
        ctx.moveTo(x - cap / 2, sy(v));
        ctx.lineTo(x + cap / 2, sy(v));
        ctx.stroke();
      }
    };
    if (Number.isFinite(s.min) && Number.isFinite(s.max)) vline(s.min, s.max, light ? '#9AA9B5' : '#5C6B78', 1);
    vline(s.wMin, s.wMax, light ? '#4A5B68' : '#B8C7D3', 1.4);
    const top = sy(s.q3);
    const bottom = sy(s.q1);
    ctx.globalAlpha = 0.75;
    ctx.fillStyle = boat.color;
    ctx.fillRect(x - boxWidth / 2, top, boxWidth, Math.max(1, bottom - top));
    ctx.globalAlpha = 1;
    ctx.strokeStyle = boat.color;
    ctx.lineWidth = 1.6;
    ctx.strokeRect(x - boxWidth / 2, top, boxWidth, Math.max(1, bottom - top));
    const role = ROLE_OUTLINE[boat.fleetRole];
    if (role) {
      ctx.lineWidth = role.width;
      ctx.strokeRect(x - boxWidth / 2 - role.gap, top - role.gap, boxWidth + 2 * role.gap, Math.max(1, bottom - top) + 2 * role.gap);
    }
    const across = (v, spec, dashed) => {
      if (!Number.isFinite(v)) return;
      const y = sy(v);
      const half = (boxWidth * 0.92) / 2;
      ctx.setLineDash(dashed ? spec.dash : []);
      ctx.lineWidth = spec.widthPx + spec.haloPx;
      ctx.strokeStyle = light ? (spec === R.median ? R.median.dark : '#FFFFFF') : (spec === R.median ? R.median.light : '#0F1720');
      ctx.beginPath();
      ctx.moveTo(x - half, y);
      ctx.lineTo(x + half, y);
      ctx.stroke();
      ctx.lineWidth = spec.widthPx;
      ctx.strokeStyle = light ? spec.light : spec.dark;
      ctx.stroke();
      ctx.setLineDash([]);
    };
    across(s.median, R.median, false);
    across(s.avg, R.average, true);
    if (step >= 28) {
      const digits = Math.max(1, metric.digits);
      const show = (v) => formatValue(v, [Number(v.toFixed(digits))], metric.isBearing, digits);
      if (Number.isFinite(s.median)) statLabels.push([`M ${show(s.median)}`, x + boxWidth / 2 + 4, sy(s.median)]);
      if (Number.isFinite(s.avg) && Math.abs(sy(s.avg) - sy(s.median ?? s.avg)) > 10) statLabels.push([`A ${show(s.avg)}`, x + boxWidth / 2 + 4, sy(s.avg)]);
    }
  });
  // The statistic labels over every box, on a backing of the card.
  ctx.font = '10px sans-serif';
  ctx.textAlign = 'left';
  ctx.textBaseline = 'middle';
  for (const [text, x, y] of statLabels) {
    ctx.globalAlpha = 0.8;
    ctx.fillStyle = palette.card;
    ctx.fillRect(x - 1, y - 6, ctx.measureText(text).width + 2, 12);
    ctx.globalAlpha = 1;
    ctx.fillStyle = ink;
    ctx.fillText(text, x, y);
  }
  ctx.restore();
  // Boat labels below, never truncated.
  ctx.font = `${R.boatLabelFontPx}px sans-serif`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  const labels = order.map((id) => adapted.boats.find((b) => b.logId === id)?.shortLabel || '?');
  const lanes = boatLabelLanes(centres, labels.map((t) => ctx.measureText(t).width));
  labels.forEach((text, i) => {
    ctx.fillStyle = adapted.boats.find((b) => b.logId === order[i])?.color ?? ink;
    ctx.fillText(text, centres[i], plot.bottom + R.boatLabelOffsetPx + lanes[i] * R.boatLabelLanePx);
  });
  return { status: 'drawn', order, lanes: Math.max(0, ...lanes) + 1 };
}
