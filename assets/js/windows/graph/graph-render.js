// Geometry and canvas drawing of the graph window: stacked panes, grid, series and markers.
import { TillerwiseGraphPresentationContract as CONTRACT } from './graph-presentation-contract.js';
import { strokeGraphSeriesJob } from './graph-worker-bridge.js';

const R = CONTRACT.rendering;
const PLOT_X = 8;
const BASE_WIDTHS = { normal: 1.6, hidden: 1.6, watch: 2.1, focus: 2.8 };
const FAST_WIDTHS = { normal: 1.5, hidden: 1.5, watch: 1.9, focus: 2.4 };
const SWD_ACCENT = { dark: '#ffc178', light: '#8a2b06' };

// Pane rectangles for n panes in a canvas of the given height.
export function graphPaneLayout(count, height) {
  const n = Math.max(1, count);
  const paneHeight = Math.max(40, (height - R.topPaddingPx - R.bottomPaddingPx - (n - 1) * R.paneGapPx) / n);
  const panes = [];
  for (let i = 0; i < count; i += 1) {
    const top = R.topPaddingPx + i * (paneHeight + R.paneGapPx);
    panes.push({ top, height: paneHeight, bottom: top + paneHeight });
  }
  return panes;
}

export function graphTimeToX(t, startMs, endMs, width) {
  return PLOT_X + ((t - startMs) / (endMs - startMs)) * (width - 2 * PLOT_X);
}
export function graphXToTime(x, startMs, endMs, width) {
  const clamped = Math.min(width - PLOT_X, Math.max(PLOT_X, x));
  return startMs + ((clamped - PLOT_X) / (width - 2 * PLOT_X)) * (endMs - startMs);
}

// The value range a pane draws, widened when flat.
export function graphValueRange(minimum, maximum) {
  if (maximum - minimum < 1e-9) return { minimum: minimum - 0.5, maximum: maximum + 0.5 };
  return { minimum, maximum };
}

// A bearing drawn at the copy v + 360k nearest to the centre of the pane's range.
export function graphBearingCopy(v, minimum, maximum) {
  const centre = (minimum + maximum) / 2;
  return v + 360 * Math.round((centre - v) / 360);
}

// Compass directions by key (headings, courses over ground, wind directions), drawn as compass
// traces also where the value registry does not mark them as 360-degree values.
export const GRAPH_COMPASS_KEYS = new Set([
  'heading', 'heading_deg', 'heading_mag', 'heading_true', 'heading_true_deg', 'magnetic_heading',
  'hdg', 'hdg_deg', 'hdg_mag', 'hdg_true', 'hdgtrue', 'hdt', 'hdt_heading_true', 'cog', 'gps_cog_deg',
  'twd', 'twd_mag', 'swd', 'winddir', 'true_wind_direction', 'twd_truewinddirection', 'twd_sgp_deg', 'twd_tm_deg',
  'twd_mdss_deg', 'twd_bow_tm_deg', 'twd_mhu_tm_deg', 'twd_bow_sgp_deg', 'twd_mhu_sgp_deg',
]);

// Whether a pane draws a compass trace: a 360-degree value, or a compass direction by its key.
export const isGraphCompassPane = (pane) => pane.isBearing === true || GRAPH_COMPASS_KEYS.has(pane.key);

const circularStep = (from, to) => ((((to - from) % 360) + 540) % 360) - 180;

// A recorder that averaged a direction plainly across north (359 and 1 as 180) leaves one or two
// samples about half a circle off between neighbours that lie close together, a few seconds
// apart: those samples stand for the crossing itself, and the trace joins their neighbours the
// short way round.
const WRAP_AVERAGE_MAX_SPAN_MS = 3000;
export function withoutWrapAverages(points) {
  const out = [];
  for (let i = 0; i < points.length; i += 1) {
    const previous = out[out.length - 1];
    let skip = 0;
    for (let span = 1; previous && span <= 2 && skip === 0; span += 1) {
      const next = points[i + span];
      if (!next || next.t - previous.t > WRAP_AVERAGE_MAX_SPAN_MS) break;
      const close = Math.abs(circularStep(previous.v, next.v)) <= 45;
      const opposite = points.slice(i, i + span).every((m) => Math.abs(circularStep(previous.v, m.v)) > 150
        && Math.abs(circularStep(m.v, next.v)) > 150);
      if (close && opposite) skip = span;
    }
    if (skip > 0) {
      i += skip - 1;
      continue;
    }
    out.push(points[i]);
  }
  return out;
}

// The runs of one segment as a compass trace: each value placed by `place` (a bearing pane's copy
// nearest its centre, else the value itself); where two neighbours lie more than half a circle
// apart the trace crossed the far side of the compass, so the run goes on to the next value's
// copy the short way round (out of the pane) and the next run comes in from the previous value's
// copy on the other side.
export function graphCompassRuns(points, place = (v) => v) {
  const runs = [];
  let run = [];
  let previous = null;
  for (const point of withoutWrapAverages(points)) {
    const v = place(point.v);
    if (previous) {
      const step = v - previous.v;
      if (Math.abs(step) > 180) {
        const turn = step - 360 * Math.round(step / 360);
        run.push({ t: point.t, v: previous.v + turn });
        runs.push(run);
        run = [{ t: previous.t, v: v - turn }];
      }
    }
    previous = { t: point.t, v };
    run.push(previous);
  }
  if (run.length > 0) runs.push(run);
  return runs;
}

export function graphValueToY(v, pane, minimum, maximum) {
  return pane.bottom - 4 - ((v - minimum) / (maximum - minimum)) * (pane.height - 12);
}

// Screen points of one segment, a point on the same half-pixel as the last kept one skipped.
// `project` answers [x, y] and may reuse one pair for every point.
export function thinSegmentPoints(points, project) {
  const out = [];
  let lastX = NaN;
  let lastY = NaN;
  for (const point of points) {
    const xy = project(point);
    const x = xy[0];
    const y = xy[1];
    const hx = Math.round(x * 2) / 2;
    const hy = Math.round(y * 2) / 2;
    if (hx === lastX && hy === lastY) continue;
    lastX = hx;
    lastY = hy;
    out.push(x, y);
  }
  return out;
}

export function graphLineWidth(role, thickness, fast = false) {
  const base = (fast ? FAST_WIDTHS : BASE_WIDTHS)[role] ?? (fast ? 1.5 : 1.6);
  return Math.max(0.6, base * (Number.isFinite(thickness) ? thickness : 1));
}

// Maneuver labels laid out left to right in rows; labels without a free row merge into a
// cluster led by the primary label (focus, then watch, then earlier, smaller, input order).
const ROLE_RANK = { focus: 0, watch: 1 };
export function layoutManeuverLabels(labels, { rows = 2, gap = 3 } = {}) {
  const maxRows = Math.max(1, Math.min(3, rows));
  const widthOf = (text, cluster) => Math.max(4, String(text).length * 6.8 + (cluster ? 8 : 4));
  const sorted = labels.slice().sort((a, b) => a.x - b.x);
  const rowEnds = new Array(maxRows).fill(-Infinity);
  const placed = [];
  const better = (a, b) => (ROLE_RANK[a.fleetRole] ?? 2) - (ROLE_RANK[b.fleetRole] ?? 2) || a.timestampMs - b.timestampMs
    || a.number - b.number || a.order - b.order;
  for (const label of sorted) {
    const width = widthOf(label.text, false);
    const left = label.x - width / 2;
    const row = rowEnds.findIndex((end) => left >= end + gap);
    if (row >= 0) {
      rowEnds[row] = left + width;
      placed.push({ row, x: label.x, left, width, members: [label], text: String(label.text) });
      continue;
    }
    // No row free: join the placed label it overlaps last.
    let target = placed[placed.length - 1];
    for (let i = placed.length - 1; i >= 0; i -= 1) {
      if (placed[i].left + placed[i].width + gap > left) { target = placed[i]; break; }
    }
    if (!target) continue;
    target.members.push(label);
    const primary = target.members.slice().sort(better)[0];
    target.text = `${primary.text} +${target.members.length - 1}`;
    target.width = widthOf(target.text, true);
    rowEnds[target.row] = Math.max(rowEnds[target.row], target.left + target.width);
  }
  return placed;
}

// Opening overlay policy: overlays whose markers exceed what the plot width can hold.
export function evaluateOpeningOverlayPolicy({ canvasWidth, legChangeCount, maneuverCount, maneuverNumberCount }) {
  const policy = CONTRACT.openingOverlayPolicy;
  if (!(canvasWidth > 0)) return null;
  const plot = canvasWidth - policy.plotInsetPx;
  const capacities = {
    legLines: Math.floor(plot / policy.legLineMinSpacingPx),
    maneuverLines: Math.floor(plot / policy.maneuverLineMinSpacingPx),
    maneuverNumbers: policy.maneuverNumberRows * Math.floor(plot / policy.maneuverNumberMinSpacingPx),
  };
  return {
    capacities,
    hideLegLines: legChangeCount > capacities.legLines,
    hideManeuverLines: maneuverCount > capacities.maneuverLines,
    hideManeuverNumbers: maneuverNumberCount > capacities.maneuverNumbers,
  };
}

// Fast level of detail for interactive redraws.
export function createFastLevelOfDetail({ budgetMs = 18 } = {}) {
  let factor = 1;
  let quick = 0;
  const clamp = (v) => Math.min(12, Math.max(1, v));
  return Object.freeze({
    get factor() { return factor; },
    get redrawFactor() { return factor * 1.15; },
    superseded() { factor = clamp(factor * 1.45); quick = 0; },
    presented(ms) {
      if (ms > budgetMs) { factor = clamp(factor * 1.25); quick = 0; return; }
      if (ms < 0.65 * budgetMs) {
        quick += 1;
        if (quick >= 3) { factor = clamp(factor * 0.92); quick = 0; }
      } else quick = 0;
    },
  });
}

// Start events inside the plot grouped by rounded time: one line per group and one icon per
// event, spaced around the line. Events of no known type are left out.
const START_ICON_KINDS = { port_end: 'port', finish_port: 'port', stbd_end: 'starboard', finish_stbd: 'starboard', start_time: 'stopwatch' };
export function layoutStartEventIcons(markers, toX, plotLeft, plotRight) {
  const S = R.startEvents;
  const groups = new Map();
  for (const marker of markers || []) {
    const kind = START_ICON_KINDS[marker && marker.eventType];
    if (!kind || !Number.isFinite(marker.timestampMs)) continue;
    const x = toX(marker.timestampMs);
    if (!(x >= plotLeft && x <= plotRight)) continue;
    const key = Math.round(marker.timestampMs);
    if (!groups.has(key)) groups.set(key, { timestampMs: key, x, events: [] });
    groups.get(key).events.push(marker);
  }
  return [...groups.values()].sort((a, b) => a.timestampMs - b.timestampMs).map((group) => ({
    ...group,
    icons: group.events.map((marker, k) => {
      const kind = START_ICON_KINDS[marker.eventType];
      const side = kind === 'port' ? S.port : kind === 'starboard' ? S.starboard : (marker.active ? S.active : S.inactive);
      return { x: group.x + (k - (group.events.length - 1) / 2) * S.iconSpacingPx, kind, color: side, active: marker.active === true, eventId: marker.eventId };
    }),
  }));
}

function drawStartEventIcon(ctx, icon, y) {
  const S = R.startEvents;
  const r = S.iconSizePx / 2;
  ctx.save();
  ctx.translate(icon.x, y);
  ctx.fillStyle = icon.color;
  ctx.strokeStyle = icon.active ? S.active : S.inactive;
  ctx.lineWidth = icon.active ? 1.6 : 1;
  ctx.beginPath();
  if (icon.kind === 'stopwatch') {
    ctx.arc(0, 1, r - 1, 0, Math.PI * 2);
    ctx.fill();
    ctx.stroke();
    ctx.fillRect(-1.5, -r - 1, 3, 2);
    ctx.strokeStyle = '#0F1720';
    ctx.lineWidth = 1.2;
    ctx.beginPath();
    ctx.moveTo(0, 1);
    ctx.lineTo(0, -r + 2.5);
    ctx.stroke();
  } else {
    // A hull seen from above, bow up.
    ctx.moveTo(0, -r);
    ctx.quadraticCurveTo(r * 0.9, -r * 0.2, r * 0.55, r);
    ctx.lineTo(-r * 0.55, r);
    ctx.quadraticCurveTo(-r * 0.9, -r * 0.2, 0, -r);
    ctx.closePath();
    ctx.fill();
    ctx.stroke();
  }
  ctx.restore();
}

// Export image size: every pane at its export height under a summary header, at the nominal
// scale reduced until the longest edge and the pixel count fit.
export function graphExportLayout(paneCount) {
  const E = CONTRACT.export;
  const n = Math.max(1, paneCount);
  const graphHeight = R.topPaddingPx + R.bottomPaddingPx + n * E.paneHeightPx + (n - 1) * R.paneGapPx;
  const width = E.logicalWidthPx;
  const height = E.headerPx + graphHeight + 2 * E.paddingPx;
  const scale = Math.min(E.nominalScale, E.maxEdgePx / Math.max(width, height), Math.sqrt(E.maxPixels / (width * height)));
  return { width, height, graphTop: E.headerPx + E.paddingPx, graphHeight, scale, pixelWidth: Math.floor(width * scale), pixelHeight: Math.floor(height * scale) };
}

// The export file name: the prefix and the UTC time of the export.
export function graphExportFileName(nowMs) {
  const stamp = new Date(nowMs).toISOString().replace(/\.\d+Z$/, 'Z').replace(/[:]/g, '-');
  return `${CONTRACT.export.filePrefix}-${stamp}.png`;
}

function niceTimeStep(spanMs, target) {
  const raw = spanMs / Math.max(1, target);
  const steps = [10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000, 900000, 1800000, 3600000, 7200000, 10800000, 21600000, 43200000, 86400000];
  return steps.find((s) => s >= raw) ?? Math.ceil(raw / 86400000) * 86400000;
}
function stepText(ms) {
  if (ms < 1000) return `${ms} ms`;
  if (ms < 60000) return `${ms / 1000} s`;
  if (ms < 3600000) return `${ms / 60000} min`;
  return `${ms / 3600000} h`;
}
export function formatGraphClock(ms, timeZone = 'UTC', withSeconds = true) {
  try {
    return new Intl.DateTimeFormat('en-GB', { timeZone, hour: '2-digit', minute: '2-digit', second: withSeconds ? '2-digit' : undefined, hour12: false }).format(new Date(ms));
  } catch {
    return new Date(ms).toISOString().slice(11, withSeconds ? 19 : 16);
  }
}
function formatGraphDate(ms, timeZone = 'UTC') {
  try {
    return new Intl.DateTimeFormat('en-CA', { timeZone, year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date(ms));
  } catch {
    return new Date(ms).toISOString().slice(0, 10);
  }
}
function formatTick(value, pane) {
  const v = pane.isBearing ? ((value % 360) + 360) % 360 : value;
  const digits = Math.abs(v) >= 100 || pane.isBearing ? 0 : Math.min(2, Math.max(0, pane.digits));
  return v.toFixed(digits);
}

// The series strokes of every pane in screen coordinates: one path per segment, thinned to
// half pixels, with each line's colour and width; the same job is drawn here or by the worker.
export function graphSeriesJob(graph, { width, height, thickness = 1, fast = false, surface = 'dark' } = {}) {
  const panes = [];
  const domain = graph && graph.timeDomain;
  if (!graph || !domain || !(domain.endMs > domain.startMs)) return { width, height, panes };
  const { startMs, endMs } = domain;
  const layout = graphPaneLayout(graph.panes.length, height);
  const toX = (t) => graphTimeToX(t, startMs, endMs, width);
  graph.panes.forEach((pane, i) => {
    const rect = layout[i];
    const entry = { clip: [PLOT_X, rect.top + 1, width - 2 * PLOT_X, rect.height - 2], lines: [] };
    panes.push(entry);
    if (!Number.isFinite(pane.minimum) || !Number.isFinite(pane.maximum)) return;
    const { minimum, maximum } = graphValueRange(pane.minimum, pane.maximum);
    const swd = pane.key === 'swd';
    const pair = [0, 0];
    const project = (p) => {
      pair[0] = toX(p.t);
      pair[1] = graphValueToY(p.v, rect, minimum, maximum);
      return pair;
    };
    const compass = isGraphCompassPane(pane);
    const place = pane.isBearing ? (v) => graphBearingCopy(v, minimum, maximum) : (v) => v;
    for (const logId of graph.drawOrder) {
      const line = pane.lines.get(logId);
      if (!line) continue;
      const paths = [];
      for (const segment of line.segments) {
        for (const run of compass ? graphCompassRuns(segment, place) : [segment]) {
          const xy = thinSegmentPoints(run, project);
          if (xy.length >= 2) paths.push(Float32Array.from(xy));
        }
      }
      entry.lines.push({
        color: swd ? SWD_ACCENT[surface === 'light' ? 'light' : 'dark'] : line.color,
        width: swd ? Math.max(0.6, (fast ? 2.1 : 2.4) * thickness) : graphLineWidth(line.fleetRole, thickness, fast),
        paths,
      });
    }
  });
  return { width, height, panes };
}

// Draws a prepared graph into a 2D context of logical size width × height; seriesBitmap
// ({bitmap, ratio}) is the worker's drawing of the same series, used instead of stroking.
export function drawGraph(ctx, graph, { width, height, thickness = 1, fast = false, surface = 'dark', timeZone = 'UTC', overlays = {}, range = null, hoverX = null, seriesBitmap = null } = {}) {
  const palette = CONTRACT.palette[surface === 'light' ? 'light' : 'dark'];
  ctx.save();
  ctx.fillStyle = palette.surface;
  ctx.fillRect(0, 0, width, height);
  const domain = graph && graph.timeDomain;
  const hasPoints = graph && graph.pointCount > 0 && domain && domain.endMs > domain.startMs;
  if (!hasPoints) {
    ctx.fillStyle = palette.empty;
    ctx.font = '13px sans-serif';
    ctx.textAlign = 'center';
    ctx.fillText((graph && graph.state && graph.state.message) || 'No visible boats in current selection', width / 2, height / 2);
    ctx.restore();
    return { panes: [], domain: null };
  }
  const { startMs, endMs } = domain;
  const layout = graphPaneLayout(graph.panes.length, height);
  const toX = (t) => graphTimeToX(t, startMs, endMs, width);
  // Time grid.
  const step = niceTimeStep(endMs - startMs, CONTRACT.timeAxis.targetGridLines);
  ctx.font = '10px sans-serif';
  ctx.textBaseline = 'alphabetic';
  let index = 0;
  for (let t = Math.ceil(startMs / step) * step; t <= endMs; t += step, index += 1) {
    const x = Math.round(toX(t)) + 0.5;
    ctx.strokeStyle = palette.grid;
    ctx.lineWidth = Math.round(t / step) % 5 === 0 ? 1.4 : 1;
    ctx.beginPath();
    ctx.moveTo(x, R.topPaddingPx);
    ctx.lineTo(x, height - R.bottomPaddingPx + 4);
    ctx.stroke();
    if (index % CONTRACT.timeAxis.labelEvery === 0) {
      ctx.fillStyle = palette.text;
      ctx.textAlign = 'center';
      ctx.fillText(step >= 86400000 ? formatGraphDate(t, timeZone) : formatGraphClock(t, timeZone, step < 60000), x, height - R.bottomPaddingPx + 16);
    }
  }
  ctx.fillStyle = palette.text;
  ctx.textAlign = 'right';
  ctx.fillText(`\u0394 ${stepText(step)}`, width - PLOT_X, height - 6);
  const drawnPanes = [];
  const series = seriesBitmap ? null : graphSeriesJob(graph, { width, height, thickness, fast, surface });
  const clipOf = (rect) => [PLOT_X, rect.top + 1, width - 2 * PLOT_X, rect.height - 2];
  graph.panes.forEach((pane, i) => {
    const rect = layout[i];
    const range2 = graphValueRange(pane.minimum, pane.maximum);
    const rectDrawn = { ...rect, key: pane.key, label: pane.label, index: i, minimum: range2.minimum, maximum: range2.maximum };
    drawnPanes.push(rectDrawn);
    ctx.fillStyle = palette.text;
    ctx.textAlign = 'left';
    ctx.font = '11px sans-serif';
    ctx.fillText(pane.units ? `${pane.label} (${pane.units})` : pane.label, PLOT_X + 2, rect.top - 4);
    if (!Number.isFinite(pane.minimum) || !Number.isFinite(pane.maximum)) {
      ctx.fillStyle = palette.empty;
      ctx.textAlign = 'center';
      ctx.fillText('The selected Graph metrics are unavailable.', width / 2, rect.top + rect.height / 2);
      return;
    }
    const { minimum, maximum } = range2;
    // Horizontal grid at the ticks and y labels.
    ctx.font = '10px sans-serif';
    ctx.textAlign = 'right';
    let lastLabelY = -Infinity;
    for (const tick of pane.ticks) {
      const y = graphValueToY(tick, rect, minimum, maximum);
      if (y < rect.top || y > rect.bottom) continue;
      ctx.strokeStyle = palette.grid;
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(PLOT_X, Math.round(y) + 0.5);
      ctx.lineTo(width - PLOT_X, Math.round(y) + 0.5);
      ctx.stroke();
      if (y - rect.top < 20 || rect.bottom - y < 7 || Math.abs(y - lastLabelY) < 14) continue;
      ctx.fillStyle = palette.text;
      ctx.fillText(formatTick(tick, pane), width - PLOT_X - 2, y - 2);
      lastLabelY = y;
    }
    ctx.save();
    ctx.beginPath();
    ctx.rect(PLOT_X, rect.top + 1, width - 2 * PLOT_X, rect.height - 2);
    ctx.clip();
    if (seriesBitmap) {
      const [cx, cy, cw, ch] = clipOf(rect);
      const k = seriesBitmap.ratio || 1;
      ctx.drawImage(seriesBitmap.bitmap, cx * k, cy * k, cw * k, ch * k, cx, cy, cw, ch);
    } else strokeGraphSeriesJob(ctx, { panes: [series.panes[i]] });
    // Leg-change and maneuver lines.
    if (overlays.legLines) {
      ctx.setLineDash(R.legChange.dash);
      ctx.globalAlpha = R.legChange.opacity;
      ctx.lineWidth = R.legChange.width;
      const seen = new Set();
      for (const marker of graph.legChangeMarkers) {
        const x = toX(marker.timestampMs);
        const keyed = `${Math.round(x * 2)}|${marker.color}`;
        if (x < PLOT_X || x > width - PLOT_X || seen.has(keyed)) continue;
        seen.add(keyed);
        ctx.strokeStyle = marker.color;
        ctx.beginPath();
        ctx.moveTo(x, rect.top);
        ctx.lineTo(x, rect.bottom);
        ctx.stroke();
      }
      ctx.setLineDash([]);
      ctx.globalAlpha = 1;
    }
    if (overlays.maneuverLines) {
      ctx.globalAlpha = R.maneuver.opacity;
      ctx.lineWidth = R.maneuver.width;
      for (const marker of graph.maneuverMarkers) {
        const x = toX(marker.timestampMs);
        if (x < PLOT_X || x > width - PLOT_X) continue;
        ctx.strokeStyle = marker.color;
        ctx.beginPath();
        ctx.moveTo(x, rect.top + (i === 0 && overlays.maneuverNumbers ? R.maneuver.lineGapPx : 0));
        ctx.lineTo(x, rect.bottom);
        ctx.stroke();
      }
      ctx.globalAlpha = 1;
    }
    ctx.restore();
  });
  // Maneuver numbers above the first pane.
  let labels = [];
  if (overlays.maneuverNumbers && drawnPanes.length > 0) {
    const field = overlays.maneuverNumberMode === 'loss' ? 'lossLabel' : 'updistLabel';
    const candidates = graph.maneuverMarkers.filter((m) => Number.isFinite(m[field])).map((m) => ({
      x: toX(m.timestampMs), text: String(Math.round(m[field])), timestampMs: m.timestampMs, number: m[field], order: m.order,
      fleetRole: m.fleetRole, color: m.color, marker: m,
    })).filter((l) => l.x >= PLOT_X && l.x <= width - PLOT_X);
    labels = layoutManeuverLabels(candidates, { rows: R.maneuver.maxLabelRows, gap: R.maneuver.labelGapPx });
    ctx.font = `${R.maneuver.labelFontPx}px sans-serif`;
    ctx.textAlign = 'left';
    for (const label of labels) {
      ctx.fillStyle = label.members[0].color;
      ctx.fillText(label.text, label.left + 2, drawnPanes[0].top + R.maneuver.topPaddingPx + 9 + label.row * R.maneuver.rowStepPx);
    }
  }
  let startEvents = [];
  if (drawnPanes.length > 0) {
    const S = R.startEvents;
    const top = drawnPanes[0].top;
    const bottom = drawnPanes[drawnPanes.length - 1].bottom;
    startEvents = layoutStartEventIcons(graph.startEventMarkers, toX, PLOT_X, width - PLOT_X);
    for (const group of startEvents) {
      ctx.globalAlpha = S.lineOpacity;
      ctx.strokeStyle = S.line;
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(Math.round(group.x) + 0.5, top);
      ctx.lineTo(Math.round(group.x) + 0.5, bottom);
      ctx.stroke();
      ctx.globalAlpha = 1;
      for (const icon of group.icons) drawStartEventIcon(ctx, icon, bottom - S.iconSizePx);
    }
  }
  if (range && Number.isFinite(range.startX) && Number.isFinite(range.endX)) {
    ctx.fillStyle = surface === 'light' ? 'rgba(30,90,160,0.16)' : 'rgba(140,200,255,0.16)';
    const left = Math.min(range.startX, range.endX);
    ctx.fillRect(left, R.topPaddingPx, Math.abs(range.endX - range.startX), height - R.topPaddingPx - R.bottomPaddingPx);
  }
  if (Number.isFinite(hoverX)) {
    ctx.strokeStyle = palette.text;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(Math.round(hoverX) + 0.5, R.topPaddingPx);
    ctx.lineTo(Math.round(hoverX) + 0.5, height - R.bottomPaddingPx);
    ctx.stroke();
  }
  ctx.restore();
  return { panes: drawnPanes, domain: { startMs, endMs }, labels, startEvents };
}
