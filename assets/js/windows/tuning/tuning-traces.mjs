// The preview's traces (speed, continuous course, signed VMG of both boats), drawn on a canvas.
import { TUNING_TEXT } from './tuning-text.mjs';

export const TRACE_ROWS = Object.freeze([
  Object.freeze({ label: 'Speed (kn)', key: 'speedKn' }),
  Object.freeze({ label: 'COG (\u00b0 true, continuous)', key: 'cogPlotDeg' }),
  Object.freeze({ label: 'Signed VMG (kn)', key: 'vmgKn' }),
]);
const ROW_HEIGHT = 80;
const LEFT = 54;

// The value range of one row over both boats, widened when it is below 0.5.
export function traceRange(points, key) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of points) {
    if (p.gap) continue;
    for (const side of ['focus', 'partner']) {
      const v = p[side] && p[side][key];
      if (typeof v === 'number' && Number.isFinite(v)) {
        lo = Math.min(lo, v);
        hi = Math.max(hi, v);
      }
    }
  }
  if (!(hi >= lo)) return null;
  if (hi - lo < 0.5) {
    lo -= 0.25;
    hi += 0.25;
  }
  return { lo, hi };
}

export function drawTuningTraces(canvas, preview, colors) {
  const width = Math.max(300, Math.floor(canvas.clientWidth || canvas.parentElement?.clientWidth || 300));
  canvas.width = width;
  canvas.height = ROW_HEIGHT * TRACE_ROWS.length;
  const raw = canvas.getContext('2d');
  if (!raw) return;
  const light = canvas.ownerDocument?.body?.classList.contains('app-light');
  const background = light ? '#ffffff' : '#101820';
  // The boats' lines keep their contrast rules on the traces' surface.
  const prepare = globalThis.prepareBoatColorCanvas;
  const ctx = typeof prepare === 'function' ? prepare(raw, { background }) : raw;
  ctx.fillStyle = background;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const from = preview.fromTsMs;
  const to = preview.toTsMs;
  const span = Math.max(1, to - from);
  const x = (t) => LEFT + ((t - from) / span) * (width - LEFT - 8);
  const points = Array.isArray(preview.points) ? preview.points : [];
  TRACE_ROWS.forEach((row, index) => {
    const top = index * ROW_HEIGHT;
    ctx.strokeStyle = light ? '#c8ced6' : '#2a3642';
    ctx.lineWidth = 1;
    ctx.strokeRect(LEFT, top + 14, width - LEFT - 8, ROW_HEIGHT - 20);
    ctx.fillStyle = light ? '#223' : '#cfd8e3';
    ctx.font = '11px sans-serif';
    ctx.fillText(row.label, LEFT + 4, top + 11);
    const range = traceRange(points, row.key);
    if (!range) {
      ctx.fillText(TUNING_TEXT.noTraces, LEFT + 12, top + ROW_HEIGHT / 2 + 6);
      return;
    }
    const y = (v) => top + ROW_HEIGHT - 8 - ((v - range.lo) / (range.hi - range.lo)) * (ROW_HEIGHT - 24);
    ctx.fillText(range.hi.toFixed(1), 4, top + 22);
    ctx.fillText(range.lo.toFixed(1), 4, top + ROW_HEIGHT - 8);
    ['focus', 'partner'].forEach((side, k) => {
      ctx.strokeStyle = colors[k];
      ctx.lineWidth = 2;
      ctx.beginPath();
      let drawing = false;
      for (const p of points) {
        const v = !p.gap && p[side] ? p[side][row.key] : null;
        if (typeof v !== 'number' || !Number.isFinite(v)) {
          drawing = false;
          continue;
        }
        if (drawing) ctx.lineTo(x(p.timestampMs), y(v));
        else ctx.moveTo(x(p.timestampMs), y(v));
        drawing = true;
      }
      ctx.stroke();
    });
    ctx.save();
    ctx.setLineDash([4, 4]);
    ctx.strokeStyle = light ? '#555' : '#9aa7b4';
    for (const t of [preview.startMs, preview.endMs]) {
      ctx.beginPath();
      ctx.moveTo(x(t), top + 14);
      ctx.lineTo(x(t), top + ROW_HEIGHT - 6);
      ctx.stroke();
    }
    ctx.restore();
  });
}
