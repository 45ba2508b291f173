// The compass window's two charts as SVG text: the sailing polar (COG and heading against the
// wind angle) and the heading-sector chart of HDG − COG. Every text is escaped.
import { TillerwiseCompassPresentationContract as CONTRACT } from './compass-presentation-contract.js';

const C = CONTRACT.colors;
const W = 440;
const H = 380;
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const round = (v) => Math.round(v * 100) / 100;

export function escapeSvgText(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

const text = (x, y, body, { anchor = 'middle', size = 11, fill = C.text, extra = '' } = {}) =>
  `<text x="${round(x)}" y="${round(y)}" text-anchor="${anchor}" font-size="${size}" fill="${fill}" font-family="sans-serif"${extra}>${escapeSvgText(body)}</text>`;

const svg = (inner) => `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">${inner}</svg>`;

export const formatSigned = (v, digits = 1) => (finite(v) ? `${v > 0 ? '+' : ''}${v.toFixed(digits)}` : '—');

function message(body) {
  return svg(text(W / 2, H / 2, body, { size: 12 }));
}

// context: {speedScale, unitLabel}; appearance: {transparency, headingOnTop}.
export function renderCompassPolar(payload, selectedSector, context = {}, appearance = {}) {
  const points = Array.isArray(payload?.points) ? payload.points : [];
  const usable = points.filter((p) => finite(p.speedKn) && finite(p.cogWindAngleDeg) && finite(p.headingWindAngleDeg));
  if (usable.length === 0) {
    return message(points.length > 0 ? 'Set a usable wind direction to see both bearings in the sailing polar.'
      : 'No eligible paired observations. See evidence and exclusions for details.');
  }
  const cx = 220;
  const cy = 190;
  const R = 154;
  const prep = payload.chartPreparation ?? {};
  const top = finite(prep.topScaleKn) && prep.topScaleKn > 0 ? prep.topScaleKn : 1;
  const scale = finite(context.speedScale) ? context.speedScale : 1;
  const unit = context.unitLabel ?? 'kn';
  const parts = [];
  for (const ring of Array.isArray(prep.ringValuesKn) ? prep.ringValuesKn : []) {
    if (!finite(ring) || ring <= 0 || ring > top) continue;
    const r = (ring / top) * R;
    parts.push(`<circle cx="${cx}" cy="${cy}" r="${round(r)}" fill="none" stroke="${C.grid}"/>`);
    const label = ring * scale;
    parts.push(text(cx + 3, cy - r - 2, Number.isInteger(label) ? String(label) : label.toFixed(1), { anchor: 'start', size: 10 }));
  }
  for (let a = 0; a < 360; a += 30) {
    const rad = (a * Math.PI) / 180;
    parts.push(`<line x1="${cx}" y1="${cy}" x2="${round(cx + R * Math.sin(rad))}" y2="${round(cy - R * Math.cos(rad))}" stroke="${C.grid}"/>`);
    if (a !== 0 && a !== 180) {
      parts.push(text(cx + (R + 12) * Math.sin(rad), cy - (R + 12) * Math.cos(rad) + 4, `${a <= 180 ? a : 360 - a}°`, { size: 10 }));
    }
  }
  parts.push(text(cx, 16, 'Wind ↑', { size: 12 }), text(12, H - 10, 'Starboard', { anchor: 'start' }), text(W - 12, H - 10, 'Port', { anchor: 'end' }),
    text(cx, H - 10, `SOG (${unit})`));
  const place = (speed, angle) => {
    const r = (Math.min(speed, top) / top) * R;
    const rad = (angle * Math.PI) / 180;
    return [cx + r * Math.sin(rad), cy - r * Math.cos(rad)];
  };
  const opacity = 1 - Math.min(100, Math.max(0, Number(appearance.transparency ?? CONTRACT.defaults.transparency))) / 100;
  const selected = Number.isInteger(selectedSector) ? selectedSector : null;
  const cog = [];
  const heading = [];
  for (const p of usable) {
    if (p.speedKn < 0) continue;
    const alpha = selected === null || p.sectorIndex === selected ? '' : ' opacity="0.15"';
    const [x1, y1] = place(p.speedKn, p.cogWindAngleDeg);
    cog.push(`<rect x="${round(x1 - 1.45)}" y="${round(y1 - 1.45)}" width="2.9" height="2.9" fill="${C.cog}"${alpha}/>`);
    const [x2, y2] = place(p.speedKn, p.headingWindAngleDeg);
    heading.push(`<circle cx="${round(x2)}" cy="${round(y2)}" r="2.05" fill="none" stroke="${C.heading}"${alpha}/>`);
  }
  const cogLayer = `<g data-layer="cog" opacity="${round(opacity)}">${cog.join('')}</g>`;
  const headingLayer = `<g data-layer="heading" opacity="${round(opacity)}">${heading.join('')}</g>`;
  parts.push(appearance.headingOnTop === false ? headingLayer + cogLayer : cogLayer + headingLayer);
  return svg(parts.join(''));
}

export function renderCompassSectors(payload, selectedSector) {
  const sectors = Array.isArray(payload?.sectors) ? payload.sectors : [];
  const left = 44;
  const top = 26;
  const height = 262;
  const width = W - left - 12;
  const column = width / 12;
  let domain = 10;
  for (const s of sectors) {
    if (finite(s.medianDifferenceDeg)) domain = Math.max(domain, Math.abs(s.medianDifferenceDeg) + (finite(s.spreadDeg) ? s.spreadDeg : 0) / 2);
  }
  const y = (v) => top + ((domain - v) / (2 * domain)) * height;
  const parts = [text(left + width / 2, 16, 'Dots: run median · Lines: IQR width', { size: 10 })];
  if (Number.isInteger(selectedSector)) {
    parts.push(`<rect data-selected-sector="${selectedSector}" x="${round(left + selectedSector * column)}" y="${top}" width="${round(column)}" height="${height}" fill="${C.cog}" opacity="0.18"/>`);
  }
  for (const f of [-1, -0.5, 0, 0.5, 1]) {
    const gy = y(f * domain);
    parts.push(`<line x1="${left}" y1="${round(gy)}" x2="${left + width}" y2="${round(gy)}" stroke="${f === 0 ? C.text : C.grid}"${f === 0 ? '' : ' stroke-dasharray="3 3"'}/>`);
    parts.push(text(left - 6, gy + 4, `${Math.round(f * domain)}°`, { anchor: 'end', size: 10 }));
  }
  for (let i = 0; i < 12; i += 1) parts.push(text(left + (i + 0.5) * column, top + height + 16, `${i * 30}°`, { size: 10 }));
  for (const s of sectors) {
    if (!(s.runCount > 0) || !finite(s.medianDifferenceDeg) || !Number.isInteger(s.index)) continue;
    const x = left + (s.index + 0.5) * column;
    const half = (finite(s.spreadDeg) ? s.spreadDeg : 0) / 2;
    parts.push(`<line x1="${round(x)}" y1="${round(y(s.medianDifferenceDeg + half))}" x2="${round(x)}" y2="${round(y(s.medianDifferenceDeg - half))}" stroke="${C.heading}" stroke-width="3"/>`);
    parts.push(`<circle data-sector-dot="${s.index}" cx="${round(x)}" cy="${round(y(s.medianDifferenceDeg))}" r="4" fill="${C.heading}"/>`);
  }
  parts.push(text(left + width / 2, H - 12, 'True heading · 30° sectors', { size: 11 }));
  return svg(parts.join(''));
}
