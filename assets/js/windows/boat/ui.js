// The boat window's drawing and interaction: one canvas with the pitch, heel and speed panels, each
// with its own camera (wheel and pinch zoom, drag pan, the panel's −, + and Fit buttons).
import { prepareBoatColorCanvas } from '../../shared/render/boat-readability-renderer.js';
import { TillerwiseBoatPresentationContract as CONTRACT } from './presentation-contract.js';
import {
  BOAT_PANEL_EMPTY, BOAT_PANEL_NAMES, BOAT_PANEL_TITLES, boatCameraTransform, boatDetail, boatExportGeometry, boatPanelLayout, boatPitchTicks,
  boatSpeedBounds, boatSpeedPoints, changeBoatCamera, createBoatCamera, niceBoatTicks, resetBoatCamera,
} from './core-presentation.js';

const R = CONTRACT.rendering;
const rad = (deg) => (deg * Math.PI) / 180;
const FRAME = { light: 'rgba(233,242,250,0.94)', dark: 'rgba(7,14,20,0.55)' };
const WATER = { light: 'rgba(188,212,232,0.42)', dark: 'rgba(28,120,188,0.20)' };
const isCat = (spec) => String(spec?.shape ?? spec?.hullFamily ?? '').toLowerCase().includes('catamaran');
const roleWidth = (role, focus, watch, other) => (role === 'focus' ? focus : role === 'watch' ? watch : other);

// Side silhouette: a hull about four sizes long, turned by the pitch about its anchor.
function drawSideHull(ctx, x, y, size, pitchDeg, color, catamaran) {
  ctx.save();
  ctx.translate(x, y);
  ctx.rotate(-rad(pitchDeg));
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineWidth = Math.max(1, size * 0.08);
  ctx.beginPath();
  ctx.moveTo(-2 * size, -0.4 * size);
  ctx.lineTo(2 * size, -0.4 * size);
  ctx.quadraticCurveTo(1.4 * size, 0.5 * size, -1.6 * size, 0.4 * size);
  ctx.closePath();
  ctx.globalAlpha = 0.35;
  ctx.fill();
  ctx.globalAlpha = 1;
  ctx.stroke();
  ctx.beginPath();
  if (catamaran) {
    ctx.moveTo(-1.7 * size, 0.35 * size);
    ctx.lineTo(-1.75 * size, 0.9 * size);
    ctx.moveTo(0.2 * size, 0.45 * size);
    ctx.lineTo(0.15 * size, 1.2 * size);
  } else {
    ctx.moveTo(0, 0.45 * size);
    ctx.lineTo(-0.1 * size, 1.2 * size);
  }
  ctx.stroke();
  ctx.restore();
}

// Stern silhouette: a monohull section about 1.3 sizes wide with its keel, or a catamaran's two hulls.
function drawSternHull(ctx, x, y, size, heelDeg, color, catamaran) {
  ctx.save();
  ctx.translate(x, y);
  ctx.rotate(rad(heelDeg));
  ctx.strokeStyle = color;
  ctx.lineWidth = Math.max(1, size * 0.06);
  ctx.beginPath();
  if (catamaran) {
    for (const side of [-2, 2]) {
      ctx.moveTo((side - 0.3) * size, 0);
      ctx.quadraticCurveTo(side * size, 0.8 * size, (side + 0.3) * size, 0);
      ctx.moveTo(side * size, 0.5 * size);
      ctx.lineTo(side * size, 1.1 * size);
    }
    ctx.moveTo(-2 * size, 0);
    ctx.lineTo(2 * size, 0);
  } else {
    ctx.moveTo(-0.65 * size, 0);
    ctx.quadraticCurveTo(0, 0.9 * size, 0.65 * size, 0);
    ctx.closePath();
    ctx.moveTo(0, 0.45 * size);
    ctx.lineTo(0, 1.5 * size);
  }
  ctx.stroke();
  ctx.restore();
}

// options: documentRef, canvas, getSurface(), onSettingsChange(patch) (a section switched),
// getSettings(), settingsBody (the popup's body), requestRedraw(reason).
// The export picture on `canvas`: the logical canvas of the contract at its export scale, a header
// of the title, the page's export lines and the legend (a swatch and the team label per boat, as
// many as fit), and below it `paint(ctx, width, height)` drawing the sections into the rest.
export function drawBoatExportCanvas(canvas, { surface = 'light', title = '', lines = [], legend = [], paint }) {
  const g = boatExportGeometry();
  canvas.width = g.width;
  canvas.height = g.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('Boat export canvas unavailable');
  const palette = CONTRACT.palette[surface === 'light' ? 'light' : 'dark'];
  ctx.setTransform(g.scale, 0, 0, g.scale, 0, 0);
  ctx.fillStyle = surface === 'light' ? '#f4f8fd' : '#0f1720';
  ctx.fillRect(0, 0, g.logicalWidth, g.logicalHeight);
  const pad = CONTRACT.layout.outerInsetPx;
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = 'left';
  ctx.fillStyle = palette.text;
  ctx.font = 'bold 15px IBM Plex Sans, sans-serif';
  ctx.fillText(String(title), pad, 22);
  ctx.font = '11px IBM Plex Sans, sans-serif';
  ctx.fillStyle = palette.secondaryText;
  ctx.fillText(lines.filter(Boolean).join(' \u00b7 '), pad, 38, g.logicalWidth - 2 * pad);
  ctx.font = '12px IBM Plex Sans, sans-serif';
  let x = pad;
  for (const entry of legend) {
    const label = String(entry.label || 'Unnamed');
    const w = 14 + ctx.measureText(label).width + 12;
    if (x + w > g.logicalWidth - pad) break;
    ctx.fillStyle = entry.color;
    ctx.fillRect(x, 47, 9, 9);
    ctx.fillStyle = palette.text;
    ctx.fillText(label, x + 14, 56);
    x += w;
  }
  ctx.save();
  ctx.translate(0, g.headerHeight);
  const result = paint(ctx, g.logicalWidth, g.logicalHeight - g.headerHeight);
  ctx.restore();
  return { ...g, ...result };
}

export function createboatUi(options = {}) {
  const doc = options.documentRef;
  const canvas = options.canvas;
  const container = options.container ?? canvas?.parentElement ?? null;
  const getSurface = options.getSurface ?? (() => 'dark');
  const getSettings = options.getSettings ?? (() => ({ ...CONTRACT.defaults }));
  const cameras = { pitch: createBoatCamera('pitch'), heel: createBoatCamera('heel'), vmg: createBoatCamera('vmg') };
  let panels = [];
  let lastPayload = null;
  let buttonRows = new Map();
  let drag = null;
  const listeners = [];
  const on = (target, type, handler, opts) => {
    target.addEventListener(type, handler, opts);
    listeners.push(() => target.removeEventListener(type, handler, opts));
  };

  function panelAt(x, y) {
    return panels.find((p) => x >= p.x && x <= p.x + p.width && y >= p.y && y <= p.y + p.height) ?? null;
  }
  function localPoint(event) {
    const rect = canvas.getBoundingClientRect();
    return { x: event.clientX - rect.left, y: event.clientY - rect.top };
  }

  function changeCamera(kind, factor = 1, dx = 0, dy = 0, anchor = null) {
    const panel = panels.find((p) => p.kind === kind);
    if (!panel || !cameras[kind]) return null;
    changeBoatCamera(cameras[kind], panel, factor, dx, dy, anchor);
    redraw();
    return { ...cameras[kind] };
  }
  function resetToFit(kind) {
    if (!cameras[kind]) return null;
    resetBoatCamera(cameras[kind]);
    redraw();
    return { ...cameras[kind] };
  }

  function syncButtons() {
    if (!container || !doc) return;
    const shown = new Set(lastPayload && lastPayload.rows.length > 0 ? panels.map((p) => p.kind) : []);
    for (const [kind, row] of buttonRows) {
      if (!shown.has(kind)) {
        row.hidden = true;
        continue;
      }
      const panel = panels.find((p) => p.kind === kind);
      row.hidden = false;
      row.style.left = `${Math.round(panel.x + panel.width - 96)}px`;
      row.style.top = `${Math.round(panel.y + panel.height - 26)}px`;
    }
  }

  function mount() {
    if (!container || !doc) return;
    for (const kind of ['pitch', 'heel', 'vmg']) {
      const row = doc.createElement('div');
      row.className = 'boat-panel-buttons';
      row.dataset.boatPanel = kind;
      row.hidden = true;
      const make = (label, title, action) => {
        const b = doc.createElement('button');
        b.type = 'button';
        b.textContent = label;
        b.title = `${BOAT_PANEL_NAMES[kind]}: ${title}`;
        b.setAttribute('aria-label', b.title);
        b.dataset.boatAction = action;
        b.addEventListener('click', () => {
          if (action === 'fit') resetToFit(kind);
          else changeCamera(kind, action === 'zoom-in' ? 1.25 : 1 / 1.25);
        });
        row.append(b);
      };
      make('\u2212', CONTRACT.options.labels.zoomOut, 'zoom-out');
      make('+', CONTRACT.options.labels.zoomIn, 'zoom-in');
      make(CONTRACT.options.labels.reset, 'Reset to fit', 'fit');
      container.append(row);
      buttonRows.set(kind, row);
    }
    on(canvas, 'wheel', (event) => {
      const p = localPoint(event);
      const panel = panelAt(p.x, p.y);
      if (!panel) return;
      event.preventDefault();
      changeCamera(panel.kind, Math.exp(-0.002 * event.deltaY), 0, 0, p);
    }, { passive: false });
    on(canvas, 'pointerdown', (event) => {
      const p = localPoint(event);
      const panel = panelAt(p.x, p.y);
      if (!panel) return;
      drag = { kind: panel.kind, x: p.x, y: p.y, pointers: new Map([[event.pointerId, p]]) };
      canvas.setPointerCapture?.(event.pointerId);
    });
    on(canvas, 'pointermove', (event) => {
      if (!drag) return;
      const p = localPoint(event);
      const before = drag.pointers.get(event.pointerId);
      drag.pointers.set(event.pointerId, p);
      if (drag.pointers.size >= 2) {
        const [a, b] = [...drag.pointers.values()];
        const distance = Math.hypot(a.x - b.x, a.y - b.y);
        if (drag.distance) changeCamera(drag.kind, distance / drag.distance, 0, 0, { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });
        drag.distance = distance;
        return;
      }
      if (before) changeCamera(drag.kind, 1, p.x - before.x, p.y - before.y);
    });
    const end = (event) => {
      if (!drag) return;
      drag.pointers.delete(event.pointerId);
      if (drag.pointers.size === 0) drag = null;
      else drag.distance = null;
    };
    on(canvas, 'pointerup', end);
    on(canvas, 'pointercancel', end);
  }

  function frame(ctx, panel, palette, surface) {
    ctx.fillStyle = FRAME[surface];
    ctx.fillRect(panel.x, panel.y, panel.width, panel.height);
    ctx.strokeStyle = palette.grid;
    ctx.lineWidth = 1;
    ctx.strokeRect(panel.x + 0.5, panel.y + 0.5, panel.width - 1, panel.height - 1);
    ctx.fillStyle = palette.text;
    ctx.font = 'bold 11px IBM Plex Sans, sans-serif';
    ctx.textAlign = 'left';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText(BOAT_PANEL_TITLES[panel.kind], panel.x + 8, panel.y + 14);
  }
  const emptyText = (ctx, panel, palette, text) => {
    ctx.fillStyle = palette.secondaryText;
    ctx.font = '11px IBM Plex Sans, sans-serif';
    ctx.fillText(text, panel.x + 8, panel.y + 30);
  };
  const clip = (ctx, panel) => {
    ctx.save();
    ctx.beginPath();
    ctx.rect(panel.x, panel.y, panel.width, panel.height);
    ctx.clip();
  };

  function drawPitch(ctx, panel, payload, palette, surface) {
    const rows = payload.rows.filter((r) => r.avgPitch !== null);
    if (rows.length === 0) return emptyText(ctx, panel, palette, BOAT_PANEL_EMPTY.pitch);
    const camera = cameras.pitch;
    const t = boatCameraTransform(camera, panel, payload.chartPreparation.pitchBounds);
    const px = t.originX;
    const py = t.originY;
    clip(ctx, panel);
    ctx.fillStyle = WATER[surface];
    ctx.fillRect(panel.x, py, panel.width, Math.max(0, panel.y + panel.height - py));
    const guide = Math.max(t.scale * R.pitch.guideDistance, px - panel.x + 4);
    const detail = boatDetail(camera);
    const ticks = boatPitchTicks(payload.chartPreparation.pitchTicks, detail);
    const labels = [];
    ctx.strokeStyle = palette.grid;
    ctx.lineWidth = 1;
    for (const tick of ticks) {
      const a = rad(tick);
      const ex = px - Math.cos(a) * guide;
      const ey = py - Math.sin(a) * guide;
      ctx.beginPath();
      ctx.moveTo(px, py);
      ctx.lineTo(ex, ey);
      ctx.stroke();
      labels.push({ text: tick.toFixed(detail > 1 ? 3 : 1).replace(/\.?0+$/, (m) => (m.startsWith('.') ? '' : m)), x: Math.max(panel.x + 4, ex), y: Math.min(panel.y + panel.height - 4, Math.max(panel.y + 28, ey)) });
    }
    labels.sort((a, b) => a.y - b.y);
    ctx.fillStyle = palette.secondaryText;
    ctx.font = '10px IBM Plex Sans, sans-serif';
    let lastY = -Infinity;
    for (const label of labels) {
      if (label.y - lastY < 12) continue;
      ctx.fillText(label.text, label.x, label.y);
      lastY = label.y;
    }
    for (const row of rows) {
      const a = rad(row.avgPitch);
      const hullDistance = t.scale * R.pitch.boatDistance;
      const length = Math.max(guide, hullDistance * (1 + R.pitch.guideOvershootFactor));
      ctx.strokeStyle = row.color;
      ctx.lineWidth = roleWidth(row.fleetRole, 2.3, 1.9, 1.5);
      ctx.beginPath();
      ctx.moveTo(px, py);
      ctx.lineTo(px - Math.cos(a) * length, py - Math.sin(a) * length);
      ctx.stroke();
      const size = Math.max(R.pitch.minimumHullSizePx, t.scale * R.pitch.hullSizeFactor);
      drawSideHull(ctx, px - Math.cos(a) * hullDistance, py - Math.sin(a) * hullDistance, size, row.avgPitch, row.color, isCat(row.spec));
    }
    ctx.restore();
    return rows.length;
  }

  function drawHeel(ctx, panel, payload, palette) {
    const rows = payload.rows.filter((r) => r.avgHeel !== null);
    if (rows.length === 0) return emptyText(ctx, panel, palette, BOAT_PANEL_EMPTY.heel);
    const prep = payload.chartPreparation;
    const camera = cameras.heel;
    const t = boatCameraTransform(camera, panel, prep.heelBounds);
    const cx = t.originX;
    const cy = t.originY;
    const L = t.scale;
    const stern = L / R.heel.hullMastRatio;
    const focus = rows.some((r) => r.fleetRole === 'focus');
    const windward = Number.isFinite(prep.heelMinimumDeg) ? prep.heelMinimumDeg : -5;
    const leeward = Number.isFinite(prep.heelMaximumDeg) ? prep.heelMaximumDeg : 30;
    const baseStep = (Number(prep.heelGuideStepDeg) || 5) / boatDetail(camera);
    const magnitude = 10 ** Math.floor(Math.log10(baseStep));
    const step = magnitude * ([1, 2, 5, 10].find((m) => magnitude * m >= baseStep - 1e-9) ?? 10);
    clip(ctx, panel);
    ctx.strokeStyle = palette.grid;
    ctx.lineWidth = 1;
    const tick = (a, from, to) => {
      ctx.beginPath();
      ctx.moveTo(cx + Math.sin(a) * from * L, cy - Math.cos(a) * from * L);
      ctx.lineTo(cx + Math.sin(a) * to * L, cy - Math.cos(a) * to * L);
      ctx.stroke();
    };
    for (let deg = Math.ceil(windward / step - 1e-6) * step; deg <= leeward + 1e-6; deg += step) {
      tick(rad(deg), R.heel.innerGuideStartFactor, R.heel.innerGuideEndFactor);
      if (focus) tick(rad(deg), R.heel.outerGuideStartFactor, R.heel.outerGuideEndFactor);
    }
    const minLabel = (24 / Math.max(1e-6, L * R.heel.innerLabelFactor)) * (180 / Math.PI);
    const labelStep = step * Math.max(1, Math.ceil(Math.max(step, minLabel) / step - 1e-9));
    ctx.fillStyle = palette.secondaryText;
    ctx.font = '10px IBM Plex Sans, sans-serif';
    ctx.textAlign = 'center';
    const written = [];
    for (let deg = Math.ceil(windward / labelStep - 1e-6) * labelStep; deg <= leeward + 1e-6; deg += labelStep) {
      const a = rad(deg);
      const radii = focus ? [R.heel.innerLabelFactor, R.heel.outerLabelFactor] : [R.heel.innerLabelFactor];
      for (const f of radii) {
        const text = String(Math.round(deg * 1000) / 1000);
        const half = ctx.measureText(text).width / 2 + 2;
        const x = Math.min(panel.x + panel.width - half, Math.max(panel.x + half, cx + Math.sin(a) * f * L));
        const y = Math.min(panel.y + panel.height - 4, Math.max(panel.y + 28, cy - Math.cos(a) * f * L));
        // A label pressed against the panel's edge onto one already written is left out.
        if (written.some((p) => Math.abs(p.x - x) < p.half + half && Math.abs(p.y - y) < 11)) continue;
        written.push({ x, y, half });
        ctx.fillText(text, x, y);
      }
    }
    ctx.textAlign = 'left';
    for (const row of rows) {
      const a = rad(row.avgHeel);
      const mast = (row.fleetRole === 'focus' ? R.heel.focusMastFactor : R.heel.normalMastFactor) * L;
      const base = -0.12 * stern;
      ctx.strokeStyle = row.color;
      ctx.lineWidth = Math.max(0.9, 0.045 * stern);
      ctx.beginPath();
      ctx.moveTo(cx + Math.sin(a) * -base, cy - Math.cos(a) * -base);
      ctx.lineTo(cx + Math.sin(a) * mast, cy - Math.cos(a) * mast);
      ctx.stroke();
      drawSternHull(ctx, cx, cy, stern, row.avgHeel, row.color, isCat(row.spec));
    }
    ctx.restore();
    return rows.length;
  }

  function drawSpeed(ctx, panel, payload, palette) {
    const { downwind, points } = boatSpeedPoints(payload.rows);
    if (points.length === 0) return emptyText(ctx, panel, palette, BOAT_PANEL_EMPTY.vmg);
    const camera = cameras.vmg;
    const t = boatCameraTransform(camera, panel, boatSpeedBounds(points));
    const toX = (x) => t.originX + x * t.scale;
    const toY = (y) => t.originY + y * t.scale;
    clip(ctx, panel);
    const detail = boatDetail(camera);
    const count = Math.max(R.vmg.gridTickCount, Math.min(12, Math.floor(Math.min(panel.width / 48, panel.height / 28))));
    const [, , yMin, yMax] = t.bounds;
    const visibleY0 = (panel.y - t.originY) / t.scale;
    const visibleY1 = (panel.y + panel.height - t.originY) / t.scale;
    ctx.strokeStyle = palette.grid;
    ctx.fillStyle = palette.secondaryText;
    ctx.font = '10px IBM Plex Sans, sans-serif';
    ctx.lineWidth = 1;
    for (const y of niceBoatTicks(Math.min(yMin, visibleY0), Math.max(yMax, visibleY1), count)) {
      ctx.beginPath();
      ctx.moveTo(panel.x, toY(y));
      ctx.lineTo(panel.x + panel.width, toY(y));
      ctx.stroke();
      // Not over the panel's title.
      if (toY(y) - 2 >= panel.y + 28) ctx.fillText(Math.abs(y).toFixed(2), panel.x + 4, toY(y) - 2);
    }
    const far = Math.max(...points.map((p) => p.sog)) * 1.6;
    const sign = downwind ? 1 : -1;
    for (const r of niceBoatTicks(0, far, count)) {
      if (r <= 0) continue;
      ctx.beginPath();
      ctx.arc(toX(0), toY(0), r * t.scale, downwind ? 0 : -Math.PI / 2, downwind ? Math.PI / 2 : 0);
      ctx.stroke();
    }
    const angles = points.map((p) => p.angle);
    let lo = Math.min(...angles);
    let hi = Math.max(...angles);
    if (hi - lo < R.vmg.angularGuideMinimumSpanDeg) {
      const mid = (lo + hi) / 2;
      lo = mid - R.vmg.angularGuideMinimumSpanDeg / 2;
      hi = mid + R.vmg.angularGuideMinimumSpanDeg / 2;
    }
    const guides = [...R.vmg.angularGuideDegrees, ...niceBoatTicks(lo - 0.5, hi + 0.5, Math.ceil(R.vmg.angularGuideTickCount * detail))]
      .filter((a) => a >= 0 && a <= 90).sort((a, b) => a - b)
      .filter((a, i, list) => i === 0 || a - list[i - 1] > 0.25);
    ctx.setLineDash([4, 4]);
    const placed = [];
    for (const angle of guides) {
      const a = rad(angle);
      const ex = toX(Math.sin(a) * far);
      const ey = toY(sign * Math.cos(a) * far);
      ctx.beginPath();
      ctx.moveTo(toX(0), toY(0));
      ctx.lineTo(ex, ey);
      ctx.stroke();
      const lx = Math.min(panel.x + panel.width - 24, Math.max(panel.x + 4, ex));
      const ly = Math.min(panel.y + panel.height - 4, Math.max(panel.y + 26, ey));
      // A label closer than 24 by 12 px to one already written is left out.
      if (placed.some((p) => Math.abs(p.x - lx) < 24 && Math.abs(p.y - ly) < 12)) continue;
      placed.push({ x: lx, y: ly });
      ctx.fillText(`${Math.round((downwind ? 180 - angle : angle) * 10) / 10}\u00b0`, lx, ly);
    }
    ctx.setLineDash([]);
    for (const p of points) {
      const focus = p.row.fleetRole === 'focus';
      const from = focus ? 0 : 0.5;
      ctx.strokeStyle = p.row.color;
      ctx.lineWidth = roleWidth(p.row.fleetRole, 3.2, 2.2, 1.5);
      ctx.beginPath();
      ctx.moveTo(toX(p.x * from), toY(p.y * from));
      ctx.lineTo(toX(p.x), toY(p.y));
      ctx.stroke();
      const a0 = rad(p.angle);
      const span = focus ? Math.PI / 2 : 0.25;
      const start = downwind ? Math.PI / 2 - a0 : -Math.PI / 2 + a0;
      ctx.beginPath();
      ctx.arc(toX(0), toY(0), p.sog * t.scale, focus ? (downwind ? 0 : -Math.PI / 2) : start - span, focus ? (downwind ? Math.PI / 2 : 0) : start + span);
      ctx.stroke();
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(toX(p.x), toY(p.y));
      ctx.lineTo(toX(0), toY(p.vmgY));
      ctx.stroke();
    }
    ctx.strokeStyle = palette.text;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(toX(0), panel.y);
    ctx.lineTo(toX(0), panel.y + panel.height);
    ctx.stroke();
    ctx.restore();
    return points.length;
  }

  function update(payload) {
    if (!canvas) return false;
    lastPayload = payload ?? null;
    return redraw();
  }

  // The shown sections of a payload in an area of `width` × `height` css pixels at the context's
  // origin, each with its current camera: {panels, drawn}; no panels without rows.
  function paintSections(ctx, payload, width, height, surface) {
    const palette = CONTRACT.palette[surface];
    const background = surface === 'light' ? '#f4f8fd' : '#0f1720';
    prepareBoatColorCanvas(ctx, { background });
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, width, height);
    const rows = Array.isArray(payload?.rows) ? payload.rows : [];
    if (!payload || rows.length === 0) {
      ctx.fillStyle = palette.text;
      ctx.font = '12px IBM Plex Sans, sans-serif';
      ctx.textAlign = 'left';
      ctx.fillText(payload?.errorMessage || 'No boat data in current selection', 12, 18);
      return { panels: [], drawn: {} };
    }
    const laid = boatPanelLayout(width, height, getSettings());
    const drawn = {};
    for (const panel of laid) {
      frame(ctx, panel, palette, surface);
      if (panel.kind === 'pitch') drawn.pitch = drawPitch(ctx, panel, payload, palette, surface) ?? 0;
      else if (panel.kind === 'heel') drawn.heel = drawHeel(ctx, panel, payload, palette) ?? 0;
      else drawn.vmg = drawSpeed(ctx, panel, payload, palette) ?? 0;
    }
    return { panels: laid, drawn };
  }

  function redraw() {
    const payload = lastPayload;
    const ctx = canvas.getContext('2d');
    const ratio = Math.max(0.5, doc?.defaultView?.devicePixelRatio || 1);
    const width = Math.max(1, Math.floor(canvas.clientWidth || canvas.width / ratio));
    const height = Math.max(1, Math.floor(canvas.clientHeight || canvas.height / ratio));
    if (canvas.width !== Math.floor(width * ratio) || canvas.height !== Math.floor(height * ratio)) {
      canvas.width = Math.floor(width * ratio);
      canvas.height = Math.floor(height * ratio);
    }
    const surface = getSurface() === 'light' ? 'light' : 'dark';
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const rows = Array.isArray(payload?.rows) ? payload.rows : [];
    canvas.__twExportLegend = rows.map((row) => ({ label: row.team, color: row.color }));
    const { panels: laid, drawn } = paintSections(ctx, payload, width, height, surface);
    panels = laid;
    syncButtons();
    canvas.__twBoatLastPresentation = { rowCount: rows.length, chartPreparation: payload?.chartPreparation ?? null,
      panels: panels.map((p) => ({ ...p, drawnRows: drawn[p.kind] ?? 0 })), cameras: snapshotCameras() };
    return rows.length > 0 && Boolean(payload);
  }
  const snapshotCameras = () => Object.fromEntries(Object.entries(cameras).map(([k, c]) => [k, { zoom: c.zoom, panX: c.panX, panY: c.panY, frozen: c.fit !== null }]));

  return Object.freeze({
    mount,
    update,
    redraw,
    unmount() {
      for (const remove of listeners.splice(0)) remove();
      for (const row of buttonRows.values()) row.remove();
      buttonRows = new Map();
      drag = null;
    },
    refreshSettingsUi: () => options.refreshSettingsUi?.(),
    resetToFit,
    changeCamera,
    // The last payload's sections painted elsewhere (an export): the window's own state is left alone.
    // The boats take their colours of that appearance.
    paintSections: (ctx, width, height, surface) => {
      const look = surface === 'light' ? 'light' : 'dark';
      const payload = lastPayload && Array.isArray(lastPayload.rows)
        ? { ...lastPayload, rows: lastPayload.rows.map((row) => ({ ...row, color: row.colors?.[look] ?? row.color })) } : lastPayload;
      return paintSections(ctx, payload, width, height, look);
    },
    hasRows: () => Array.isArray(lastPayload?.rows) && lastPayload.rows.length > 0,
    getLegend: (surface) => (Array.isArray(lastPayload?.rows)
      ? lastPayload.rows.map((row) => ({ label: row.team, color: row.colors?.[surface === 'light' ? 'light' : 'dark'] ?? row.color })) : []),
    getViewports: () => snapshotCameras(),
    getPanels: () => panels.map((p) => ({ ...p })),
  });
}
