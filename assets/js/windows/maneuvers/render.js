// The canvas painters of the maneuver graph (one pane per metric, curves aligned on the
// maneuver time) and the maneuver track (paths rotated to the wind, aligned on the maneuver point).

const FONT = 'IBM Plex Sans, sans-serif';
const ROLE_WEIGHT = Object.freeze({ focus: 2, watch: 1 });
const clampNum = (value, min, max, fallback) => {
  const n = Number(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, n));
};
const secText = (v) => (Number.isInteger(v) ? String(v) : v.toFixed(1));

// Back to front: role weight, fleet role order, unselected before selected, then the page's
// painter order of log ids (else log ids as text).
export function sortSeriesByRenderPriority(items, sortLogIdsByPainterPriority) {
  let order = null;
  if (typeof sortLogIdsByPainterPriority === 'function') {
    const ids = [...new Set(items.map((s) => s.logId))];
    const sorted = sortLogIdsByPainterPriority(ids);
    if (Array.isArray(sorted)) order = new Map(sorted.map((id, i) => [id, i]));
  }
  return [...items].sort((a, b) => {
    const wa = ROLE_WEIGHT[a.fleetRole] ?? 0;
    const wb = ROLE_WEIGHT[b.fleetRole] ?? 0;
    if (wa !== wb) return wa - wb;
    if ((a.fleetRoleOrder || 0) !== (b.fleetRoleOrder || 0)) return (a.fleetRoleOrder || 0) - (b.fleetRoleOrder || 0);
    if (a.isSelected !== b.isSelected) return a.isSelected ? 1 : -1;
    if (order) return (order.get(a.logId) ?? 1e9) - (order.get(b.logId) ?? 1e9);
    return String(a.logId).localeCompare(String(b.logId));
  });
}

// Pane geometry of a graph host: panes at least 180 px high; the canvas grows past the host.
export function buildManeuverGraphPaneLayout(panes, hostHeight) {
  const TOP = 20;
  const BOTTOM = 8;
  const GAP = 6;
  const HEADER = 16;
  const n = panes.length;
  if (n === 0) return { canvasHeight: Math.max(0, hostHeight), paneHeight: 0, panes: [] };
  const headerOf = (p) => (p.sectionTitle ? HEADER : 0);
  const v = Math.min(4, n);
  const firstHeaders = panes.slice(0, v).reduce((sum, p) => sum + headerOf(p), 0);
  const allHeaders = panes.reduce((sum, p) => sum + headerOf(p), 0);
  const minPane = Math.max(180, (hostHeight - TOP - BOTTOM - GAP * (v - 1) - firstHeaders) / v);
  const fixed = TOP + BOTTOM + GAP * (n - 1) + allHeaders;
  const canvasHeight = Math.max(hostHeight, Math.ceil(fixed + n * minPane));
  const paneHeight = Math.max(180, (canvasHeight - fixed) / n);
  const out = [];
  let y = TOP;
  panes.forEach((pane, index) => {
    const top = y;
    const plotTop = top + headerOf(pane);
    const bottom = plotTop + paneHeight;
    out.push({ index, key: pane.key, y0: top, y1: bottom, plotTop });
    y = bottom + GAP;
  });
  return { canvasHeight, paneHeight, panes: out };
}

function fitText(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  let t = text;
  while (t.length > 1 && ctx.measureText(`${t}...`).width > width) t = t.slice(0, -1);
  return `${t}...`;
}

function boatSummary(descriptors) {
  const counts = new Map();
  for (const d of descriptors) {
    const name = d.teamName || '-';
    counts.set(name, (counts.get(name) || 0) + 1);
  }
  return [...counts.keys()].sort().map((name) => `${name}: ${counts.get(name)}`).join(', ');
}

function niceTicks(min, max, count) {
  const span = max - min;
  if (!(span > 0)) return [min];
  const raw = span / Math.max(1, count - 1);
  const mag = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= raw) || raw;
  const ticks = [];
  for (let t = Math.ceil(min / step) * step; t <= max + step * 1e-9; t += step) ticks.push(Number(t.toFixed(10)));
  return ticks;
}

function exportLegend(items) {
  const seen = new Set();
  const out = [];
  for (const item of items) {
    const key = `${item.label}\u0000${item.color}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(item);
  }
  return out;
}

export function createAppRenderManeuversUtils(deps = {}) {
  const now = () => (deps.profiler && typeof deps.profiler.now === 'function' ? deps.profiler.now() : Date.now());

  function drawManeuverGraph(args = {}) {
    const canvas = args.targetGraphCanvas || args.defaultGraphCanvas;
    if (!canvas) return false;
    const ctx = args.targetGraphCtx || args.defaultGraphCtx || canvas.getContext('2d');
    const light = typeof args.isLightRenderMode === 'function' ? args.isLightRenderMode() === true : false;
    const payload = args.graphPayload || null;
    const info = args.maneuversInfo || null;
    const setInfo = (text) => { if (info) info.textContent = text; };
    const setLayout = typeof args.setManeuverGraphPaneLayout === 'function' ? args.setManeuverGraphPaneLayout : () => {};
    const hostHeight = Math.max(1, Number(args.hostHeight) || canvas.clientHeight || canvas.height || 1);
    const width = Math.max(1, Number(args.hostWidth) || canvas.clientWidth || canvas.width || 1);
    const ratio = Number(args.pixelRatio) > 0 ? Number(args.pixelRatio) : 1;
    const started = now();
    const resize = (height) => {
      const w = Math.round(width * ratio);
      const h = Math.round(height * ratio);
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== h) canvas.height = h;
      canvas.style.height = `${height}px`;
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    };
    const background = light ? '#f5f9fd' : '#0f1720';
    const soft = light ? 'rgba(34,56,74,0.82)' : 'rgba(233,244,255,0.82)';
    const strong = light ? 'rgba(26,46,64,0.94)' : 'rgba(235,246,255,0.94)';
    const grid = light ? 'rgba(35,65,90,0.16)' : 'rgba(180,210,230,0.14)';
    const clear = (height) => {
      resize(height);
      ctx.fillStyle = background;
      ctx.fillRect(0, 0, width, height);
    };
    const message = (text) => {
      ctx.fillStyle = soft;
      ctx.font = `12px ${FONT}`;
      ctx.textBaseline = 'alphabetic';
      ctx.fillText(text, 12, 18);
      return true;
    };
    clear(hostHeight);
    setLayout([]);
    canvas.__twExportLegend = [];
    const kind = payload?.kindLabel || 'Maneuvers';
    const kindLc = kind.toLowerCase();
    const filter = payload?.filterLabel ? ` | Filter: ${payload.filterLabel}` : '';
    const selection = args.selectionPayload;
    const renderList = typeof args.renderManeuverTackList === 'function' ? args.renderManeuverTackList : () => {};
    if (selection && !(Number(selection.selectedCount) > 0)) {
      setInfo(`${kind}: 0${filter} (no points in current selection)`);
      renderList([]);
      return message('No points in current selection');
    }
    if (!payload || payload.state?.kind === 'loading') return message(`Preparing ${kindLc} graph…`);
    if (payload.state?.kind === 'unavailable') {
      return message(payload.state.reason === 'prepare_failed' ? 'Maneuver preparation failed. Change the selection to try again.' : `No ${kindLc} graph values available`);
    }
    const n = payload.preparedEventCount;
    const boats = boatSummary(payload.eventDescriptors);
    const windowStart = payload.relStartSec;
    const windowEnd = payload.relEndSec;
    setInfo(`${kind}: ${n}${filter}${boats ? ` | ${boats}` : ''} | Window ${windowStart}s..+${windowEnd}s | bin ${payload.binSec.toFixed(2)}s`);
    renderList(payload.eventDescriptors);
    if (payload.state?.kind === 'empty' || n === 0) {
      return message(args.maneuverSelectedDrawMode === 'selected_only' ? `No checked ${kindLc} to draw` : `No ${kindLc} found with current settings`);
    }
    const typeSpec = payload.typeSpec || {};
    const showThin = args.maneuverShowThinTracks !== false;
    const showTypical = args.maneuverShowTypicalTrack !== false && typeSpec.supportsTypicalTrack !== false;
    const drawThin = showThin || !showTypical;
    const legend = [];
    for (const pane of payload.panes) {
      if (drawThin) for (const s of pane.thinSeries) legend.push({ label: `${s.teamName}${s.alternateColor ? ' (alternate line)' : ''}`, color: s.color });
      if (showTypical) for (const s of pane.typicalSeries) legend.push({ label: s.teamName, color: s.color });
    }
    canvas.__twExportLegend = exportLegend(legend);
    if (payload.panes.length === 0) return message(`No ${kindLc} graph values available`);
    const layout = buildManeuverGraphPaneLayout(payload.panes, hostHeight);
    if (layout.canvasHeight !== hostHeight) clear(layout.canvasHeight);
    canvas.__twExportLegend = exportLegend(legend);
    setLayout(layout.panes.map((p) => ({ index: p.index, key: p.key, y0: p.y0, y1: p.y1 })));
    const win = typeof args.getManeuverWindowSecForType === 'function' ? args.getManeuverWindowSecForType(typeSpec.type) : null;
    const pre = win && Number.isFinite(win.pre) ? win.pre : Math.abs(windowStart);
    const post = win && Number.isFinite(win.post) ? win.post : windowEnd;
    const cross = payload.crossLabel ? `, ${payload.crossLabel} aligned` : '';
    ctx.fillStyle = strong;
    ctx.font = `600 12px ${FONT}`;
    ctx.fillText(fitText(ctx, `Maneuvers (${n} ${kindLc}${filter}${cross}${boats ? ` | ${boats}` : ''} | pre ${secText(pre)}s / post ${secText(post)}s)`, width - 16), 8, 14);
    const thickness = clampNum(args.maneuverGraphLineThickness, 0.6, 3.5, 1);
    const opacity = clampNum(args.maneuverThinTrackOpacity, 0.05, 1, 0.45);
    const span = Math.max(1e-6, windowEnd - windowStart);
    const xOf = (t) => 8 + ((t - windowStart) / span) * Math.max(1, width - 16);
    const focusStart = Number.isFinite(typeSpec.defaultWindowSec?.focusStart) ? typeSpec.defaultWindowSec.focusStart : -5;
    const focusEnd = Number.isFinite(typeSpec.defaultWindowSec?.focusEnd) ? typeSpec.defaultWindowSec.focusEnd : 15;
    payload.panes.forEach((pane, index) => {
      const box = layout.panes[index];
      const top = box.plotTop;
      const bottom = box.y1;
      const height = bottom - top;
      if (pane.sectionTitle) {
        ctx.fillStyle = strong;
        ctx.font = `700 11px ${FONT}`;
        ctx.fillText(pane.sectionTitle, 8, box.y0 + 12);
      }
      ctx.strokeStyle = grid;
      ctx.lineWidth = 1;
      ctx.strokeRect(4.5, top + 0.5, width - 9, height - 1);
      if (!Number.isFinite(pane.minV) || !Number.isFinite(pane.maxV)) {
        ctx.fillStyle = soft;
        ctx.font = `12px ${FONT}`;
        ctx.fillText(`${pane.label}: no data`, 12, top + 18);
        return;
      }
      const min = pane.minV;
      const max = pane.maxV;
      const yOf = (v) => bottom - 4 - ((v - min) / Math.max(1e-6, max - min)) * Math.max(1, height - 12);
      ctx.save();
      ctx.fillStyle = light ? 'rgba(26,46,64,0.07)' : 'rgba(235,246,255,0.06)';
      ctx.font = `700 ${Math.max(14, Math.min(42, height / 4))}px ${FONT}`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(String(pane.label).toUpperCase(), width / 2, top + height / 2);
      ctx.restore();
      ctx.fillStyle = light ? 'rgba(36,106,184,0.10)' : 'rgba(61,146,255,0.08)';
      ctx.fillRect(xOf(focusStart), top, xOf(focusEnd) - xOf(focusStart), height);
      const ticks = pane.ticks.length > 0 ? pane.ticks : niceTicks(min, max, 6);
      const drawn = [];
      ctx.font = `10px ${FONT}`;
      for (const t of ticks) {
        const y = yOf(t);
        if (y < top || y > bottom) continue;
        ctx.strokeStyle = grid;
        ctx.beginPath();
        ctx.moveTo(8, y);
        ctx.lineTo(width - 8, y);
        ctx.stroke();
        const label = (t / pane.displayScale).toFixed(pane.digits);
        if (drawn.some((d) => d.label === label || Math.abs(d.y - y) < 8)) continue;
        drawn.push({ label, y });
        ctx.fillStyle = soft;
        ctx.fillText(label, 10, y - 2);
      }
      ctx.strokeStyle = soft;
      ctx.setLineDash([4, 3]);
      ctx.beginPath();
      ctx.moveTo(xOf(0), top);
      ctx.lineTo(xOf(0), bottom);
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.fillStyle = soft;
      ctx.textAlign = 'right';
      ctx.fillText(`${(max / pane.displayScale).toFixed(pane.digits)} / ${(min / pane.displayScale).toFixed(pane.digits)}`, width - 10, top + 12);
      ctx.textAlign = 'left';
      ctx.strokeStyle = grid;
      for (let t = windowStart; t <= windowEnd; t += 5) {
        ctx.beginPath();
        ctx.moveTo(xOf(t), top);
        ctx.lineTo(xOf(t), bottom);
        ctx.stroke();
      }
      const breakOutside = showTypical && pane.typicalSeries.length > 0;
      // A series' packed segments (relSec, v, support a point); each range is its own line.
      const stroke = (series, thin, widthPx, alpha, color) => {
        ctx.globalAlpha = Math.min(1, alpha);
        ctx.strokeStyle = color;
        ctx.lineWidth = widthPx;
        ctx.beginPath();
        const segments = series.packedSegments || [Float32Array.from(series.samples.flatMap((p) => [p.relSec ?? p.xSec, p.v, p.support]))];
        for (const seg of segments) {
          let open = false;
          for (let i = 0; i + 2 < seg.length; i += 3) {
            const t = seg[i];
            const v = seg[i + 1];
            if (!Number.isFinite(t) || !Number.isFinite(v) || (breakOutside && thin && (v < min || v > max))) {
              open = false;
              continue;
            }
            const x = xOf(t);
            const y = yOf(v);
            if (open) ctx.lineTo(x, y);
            else ctx.moveTo(x, y);
            open = true;
          }
        }
        ctx.stroke();
        ctx.globalAlpha = 1;
      };
      ctx.save();
      ctx.beginPath();
      ctx.rect(4, top, width - 8, height);
      ctx.clip();
      if (drawThin) {
        const base = 1.35 * thickness;
        for (const s of sortSeriesByRenderPriority(pane.thinSeries, args.sortLogIdsByPainterPriority)) {
          let alpha = opacity;
          let w = base;
          if (s.fleetRole === 'focus') { alpha = Math.max(opacity, Math.min(1, 1.8 * opacity)); w = Math.max(base + 0.7, 1.7 * base); }
          else if (s.fleetRole === 'watch') { alpha = 1.35 * opacity; w = Math.max(base + 0.35, 1.3 * base); }
          if (s.isSelected) { alpha = 1.6 * opacity; w = Math.max(base + 0.9, 2.1 * base); }
          stroke(s, true, w, alpha, s.color);
        }
      }
      if (showTypical) {
        const base = 2.7 * thickness;
        for (const s of sortSeriesByRenderPriority(pane.typicalSeries, args.sortLogIdsByPainterPriority)) {
          if ((s.pointCount ?? s.samples.length) < 2) continue;
          const focus = s.fleetRole === 'focus';
          const watch = s.fleetRole === 'watch';
          const w = focus ? Math.max(base + 1, 1.45 * base) : watch ? Math.max(base + 0.5, 1.22 * base) : base;
          stroke(s, false, w, focus ? 1 : watch ? 0.98 : 0.96, s.color);
        }
      }
      ctx.restore();
      ctx.fillStyle = strong;
      ctx.font = `600 11px ${FONT}`;
      ctx.fillText(`${pane.label}${pane.units ? ` (${pane.units})` : ''}`, 40, top + 14);
    });
    ctx.fillStyle = soft;
    ctx.font = `10px ${FONT}`;
    ctx.textAlign = 'right';
    ctx.fillText('Time / s · Δ 5', width - 10, layout.canvasHeight - 2);
    ctx.textAlign = 'left';
    if (typeof args.appendDebugLog === 'function') args.appendDebugLog(`[maneuvers] graph drawn panes=${payload.panes.length} ms=${(now() - started).toFixed(1)}`);
    return true;
  }

  function drawManeuverAlignedTrack(args = {}) {
    const canvas = args.targetTrackCanvas || args.defaultTrackCanvas;
    if (!canvas) return false;
    const ctx = args.targetTrackCtx || args.defaultTrackCtx || canvas.getContext('2d');
    if (!ctx) return false;
    const light = typeof args.isLightRenderMode === 'function' ? args.isLightRenderMode() === true : false;
    const c = light
      ? { bg: '#f4f9fe', soft: 'rgba(34,56,74,0.82)', strong: 'rgba(26,46,64,0.94)', grid: 'rgba(15,34,52,0.18)', axes: 'rgba(14,38,58,0.72)', header: 'rgba(219,233,245,0.88)',
        fleet: 'rgba(40,55,70,0.82)', halo: 'rgba(255,255,255,0.96)', checked: '#9a5b00' }
      : { bg: '#10202b', soft: 'rgba(233,244,255,0.82)', strong: 'rgba(235,246,255,0.94)', grid: 'rgba(255,255,255,0.08)', axes: 'rgba(210,235,255,0.9)', header: 'rgba(9,16,22,0.7)',
        fleet: 'rgba(231,240,248,0.86)', halo: 'rgba(5,12,18,0.92)', checked: '#ffd166' };
    const width = Math.max(1, canvas.clientWidth || canvas.width);
    const height = Math.max(1, canvas.clientHeight || canvas.height);
    ctx.setTransform(canvas.width / width, 0, 0, canvas.height / height, 0, 0);
    ctx.fillStyle = c.bg;
    ctx.fillRect(0, 0, width, height);
    canvas.__twExportLegend = [];
    const payload = args.trackPayload || null;
    const kindLc = (payload?.kindLabel || 'Maneuvers').toLowerCase();
    const message = (text) => {
      ctx.fillStyle = c.soft;
      ctx.font = `12px ${FONT}`;
      ctx.fillText(text, 12, 18);
      return true;
    };
    if (args.selectionPayload && !(Number(args.selectionPayload.selectedCount) > 0)) return message('No points in current maneuver selection');
    if (!payload || payload.state?.kind === 'loading') return message(`Preparing ${kindLc} track…`);
    if (payload.state?.kind === 'unavailable') {
      return message(payload.state.reason === 'prepare_failed' ? 'Maneuver preparation failed. Change the selection to try again.' : 'No maneuver track points available');
    }
    const prepared = Number.isFinite(payload.preparedEventCount) ? payload.preparedEventCount : payload.eventDescriptors.length;
    if (payload.state?.kind === 'empty' || !(prepared > 0)) {
      return message(args.maneuverSelectedDrawMode === 'selected_only' ? `No checked ${kindLc} to draw` : `No ${kindLc} in current selection`);
    }
    const showTypical = payload.allowTypicalTrack !== false && args.maneuverShowTypicalTrack !== false;
    const layers = {
      perBoat: showTypical && args.maneuverTrackShowPerBoatTypical !== false ? payload.typicalLayers.perBoat : [],
      fleet: showTypical && args.maneuverTrackShowFleetTypical !== false ? payload.typicalLayers.fleet : [],
      selected: showTypical && args.maneuverTrackShowSelectedTypical !== false ? payload.typicalLayers.selected : [],
    };
    const drawThin = args.maneuverShowThinTracks !== false || !showTypical;
    const typicalPts = [...layers.perBoat, ...layers.fleet, ...layers.selected].flatMap((s) => s.pts);
    const thinPts = drawThin ? payload.allPts : [];
    if ((payload.series.length === 0 || thinPts.length === 0) && typicalPts.length === 0) return message('No maneuver track points available');
    const legend = [];
    if (drawThin) for (const s of payload.series) legend.push({ label: `${s.teamName}${s.alternateColor ? ' (alternate line)' : ''}`, color: s.color });
    for (const s of layers.perBoat) legend.push({ label: s.teamName, color: s.color });
    for (const s of layers.fleet) legend.push({ label: 'Fleet typical', color: c.fleet, dashed: true });
    for (const s of layers.selected) legend.push({ label: 'Checked maneuvers typical', color: c.checked });
    canvas.__twExportLegend = exportLegend(legend);
    // Extent: the fit bounds where finite, else the visible typical points (else the thin ones) and the origin.
    const source = typicalPts.length > 0 ? typicalPts : payload.allPts;
    const ext = { minX: 0, maxX: 0, minY: 0, maxY: 0 };
    for (const p of source) {
      if (!Number.isFinite(p.x) || !Number.isFinite(p.y)) continue;
      ext.minX = Math.min(ext.minX, p.x); ext.maxX = Math.max(ext.maxX, p.x);
      ext.minY = Math.min(ext.minY, p.y); ext.maxY = Math.max(ext.maxY, p.y);
    }
    const fit = payload.fitBounds || {};
    for (const key of ['minX', 'maxX', 'minY', 'maxY']) if (Number.isFinite(fit[key])) ext[key] = fit[key];
    const widen = (lo, hi) => {
      let a = lo;
      let b = hi;
      if (b - a < 1) { const mid = (a + b) / 2; a = mid - 0.5; b = mid + 0.5; }
      const margin = Math.max(1, 0.08 * (b - a));
      return [a - margin, b + margin];
    };
    const [x0, x1] = widen(ext.minX, ext.maxX);
    const [y0, y1] = widen(ext.minY, ext.maxY);
    const left = 42;
    const right = Math.max(52, width - 18);
    const top = 58;
    const bottom = Math.max(70, height - 28);
    const scale = Math.max(0.001, Math.min((right - left) / (x1 - x0), (bottom - top) / (y1 - y0)));
    const cx = (left + right) / 2 - ((x0 + x1) / 2) * scale;
    const cy = (top + bottom) / 2 + ((y0 + y1) / 2) * scale;
    const px = (x) => cx + x * scale;
    const py = (y) => cy - y * scale;
    const maxSpan = Math.max(x1 - x0, y1 - y0);
    let step = typeof args.getNiceMeterStep === 'function' ? args.getNiceMeterStep(maxSpan, 9) : Math.max(1, 10 ** Math.floor(Math.log10(maxSpan / 8)));
    if (!(step > 0)) step = 10;
    // Grid lines (and their labels) at least 36 px apart, on the 1-2-5 steps.
    const minStep = 36 / scale;
    if (step < minStep) {
      const magnitude = 10 ** Math.floor(Math.log10(minStep));
      step = magnitude * ([1, 2, 5, 10].find((k) => k * magnitude >= minStep - 1e-9) ?? 10);
    }
    ctx.strokeStyle = c.grid;
    ctx.fillStyle = c.soft;
    ctx.lineWidth = 1;
    ctx.font = `10px ${FONT}`;
    for (let gx = Math.ceil(x0 / step) * step; gx <= x1; gx += step) {
      ctx.beginPath(); ctx.moveTo(px(gx), top); ctx.lineTo(px(gx), bottom); ctx.stroke();
      ctx.fillText(String(Math.round(gx)), px(gx) + 2, bottom + 12);
    }
    for (let gy = Math.ceil(y0 / step) * step; gy <= y1; gy += step) {
      ctx.beginPath(); ctx.moveTo(left, py(gy)); ctx.lineTo(right, py(gy)); ctx.stroke();
      if (Math.round(gy) !== 0) ctx.fillText(String(Math.round(gy)), 4, py(gy) - 2);
    }
    const thickness = clampNum(args.maneuverTrackLineThickness, 0.6, 3.5, 1);
    const polyline = (points) => {
      if (points.length < 2) return;
      ctx.beginPath();
      ctx.moveTo(px(points[0].x), py(points[0].y));
      for (let i = 1; i < points.length; i += 1) ctx.lineTo(px(points[i].x), py(points[i].y));
      ctx.stroke();
    };
    const sort = (items) => sortSeriesByRenderPriority(items, args.sortLogIdsByPainterPriority);
    if (drawThin) {
      const opacity = clampNum(args.maneuverThinTrackOpacity, 0.05, 1, 0.45);
      const base = 1.05 * thickness;
      for (const s of sort(payload.series)) {
        let w = base;
        let a = opacity;
        if (s.isSelected) { w *= 1.75; a *= 1.7; } else if (s.fleetRole === 'focus') { w *= 1.5; a *= 1.45; } else if (s.fleetRole === 'watch') { w *= 1.25; a *= 1.2; }
        ctx.globalAlpha = Math.min(1, a);
        ctx.strokeStyle = s.color;
        ctx.lineWidth = w;
        for (const segment of s.segments) polyline(segment);
      }
      ctx.globalAlpha = 1;
    }
    for (const s of sort(layers.perBoat)) {
      ctx.globalAlpha = 0.94;
      ctx.strokeStyle = s.color;
      ctx.lineWidth = (s.fleetRole === 'focus' ? 3.4 : s.fleetRole === 'watch' ? 3 : 2.7) * thickness;
      for (const segment of s.segments) polyline(segment);
    }
    ctx.globalAlpha = 1;
    for (const s of layers.fleet) {
      ctx.strokeStyle = c.fleet;
      ctx.lineWidth = 3.2 * thickness;
      ctx.setLineDash([9, 6]);
      for (const segment of s.segments) polyline(segment);
      ctx.setLineDash([]);
    }
    for (const s of layers.selected) {
      ctx.globalAlpha = 0.92;
      ctx.strokeStyle = c.halo;
      ctx.lineWidth = 7.2 * thickness;
      for (const segment of s.segments) polyline(segment);
      ctx.globalAlpha = 1;
      ctx.strokeStyle = c.checked;
      ctx.lineWidth = 4.2 * thickness;
      for (const segment of s.segments) polyline(segment);
    }
    ctx.strokeStyle = c.axes;
    ctx.lineWidth = 1.2;
    ctx.beginPath(); ctx.moveTo(left, py(0)); ctx.lineTo(right, py(0)); ctx.moveTo(px(0), top); ctx.lineTo(px(0), bottom); ctx.stroke();
    ctx.beginPath();
    ctx.arc(px(0), py(0), 5, 0, Math.PI * 2);
    ctx.fillStyle = c.bg;
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.stroke();
    ctx.fillStyle = c.soft;
    ctx.font = `600 10px ${FONT}`;
    ctx.fillText('t=0  anchor', px(0) + 8, py(0) - 8);
    ctx.fillText('Distance / m', left, height - 6);
    const ax = left + 17;
    ctx.strokeStyle = c.axes;
    ctx.lineWidth = 1.5;
    ctx.beginPath(); ctx.moveTo(ax, top + 38); ctx.lineTo(ax, top + 10); ctx.stroke();
    ctx.beginPath(); ctx.moveTo(ax, top + 10); ctx.lineTo(ax - 4, top + 17); ctx.lineTo(ax + 4, top + 17); ctx.closePath();
    ctx.fillStyle = c.axes;
    ctx.fill();
    ctx.fillText('Wind', ax + 6, top + 20);
    const boxWidth = Math.max(120, Math.min(width - 16, 590));
    ctx.fillStyle = c.header;
    ctx.fillRect(8, 8, boxWidth, 41);
    const boatKeys = new Set(payload.series.map((s) => s.boatKey || s.logId));
    const maneuvers = Number.isFinite(Number(payload.maneuverCount)) && payload.maneuverCount !== undefined ? Number(payload.maneuverCount) : prepared;
    const boatsCount = Number.isFinite(Number(payload.boatCount)) && payload.boatCount !== undefined ? Number(payload.boatCount) : boatKeys.size;
    const counts = `${maneuvers} maneuvers · ${boatsCount} boats${payload.filterLabel ? ` | Filter: ${payload.filterLabel}` : ''}`;
    ctx.font = `600 12px ${FONT}`;
    const countsWidth = ctx.measureText(counts).width;
    ctx.fillStyle = c.strong;
    const title = `${payload.kindLabel} · ${payload.crossLabel ? `${payload.crossLabel} aligned` : 'event aligned'}`;
    ctx.fillText(fitText(ctx, title, Math.max(20, boxWidth - countsWidth - 24)), 14, 24);
    ctx.textAlign = 'right';
    ctx.fillText(counts, 8 + boxWidth - 6, 24);
    ctx.textAlign = 'left';
    ctx.font = `10px ${FONT}`;
    ctx.fillStyle = c.soft;
    ctx.fillText(`Detected: ${payload.detectionSourceLabel || 'event timestamp'}`, 14, 41);
    const layerText = showTypical ? `Boat ${layers.perBoat.length} · Fleet ${layers.fleet.length} · Checked ${layers.selected.length}` : 'Typical hidden';
    if (ctx.measureText(layerText).width <= width * 0.4) {
      ctx.textAlign = 'right';
      ctx.fillText(layerText, 8 + boxWidth - 6, 41);
      ctx.textAlign = 'left';
    }
    return true;
  }

  return Object.freeze({ buildManeuverGraphPaneLayout, drawManeuverGraph, drawManeuverAlignedTrack });
}
