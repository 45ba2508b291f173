// The track window's painter: turns one decoded track window payload into pixels on a 2D canvas.
// The payload's level columns are typed views over the packed bytes (`level.columns.x`, ...,
// `level.bounds.minX`, ...). This module holds the frame interpretation at a time window (runs,
// current positions, paths, bounds, camera, grid, level of detail) and the geometric layers; the
// text and marker layers are in core-scene-painter-labels.js.
import { TillerwiseTrackPresentationContract } from './presentation-contract.js';
import { isTrackPayloadReleased } from './core-payload.js';
import { paintTrackBoatLabel, trackBoatLabelHaloColor } from '../../shared/render/boat-label-renderer.js';
import {
  createTrackPaintObstacles, formatTrackBoatLabelValue, overlapsTimeWindow, paintBoatLabels, paintBoatShapes, paintCourseMarks,
  paintHeadUpDisplay, paintManeuverLabels, paintMetricBoat, paintPercentileLegend, paintPodiumBadges, paintProgressGaps,
  paintSegmentWinners, paintStartLineDistances, paintStartSegmentDistance, paintValuesAlongTrack, placeTrackProgressGap,
  prepareTrackProgressGaps, reserveCourseObstacles, trackTextScale,
} from './core-scene-painter-labels.js';

export {
  formatTrackBoatLabelValue, paintMetricBoat, paintStartSegmentDistance, placeTrackProgressGap, prepareTrackProgressGaps,
  paintTrackBoatLabel, trackBoatLabelHaloColor, overlapsTimeWindow,
};

const RENDERING_UNAVAILABLE = 'Canonical Track presentation rendering is unavailable';
const DEFAULT_LOG_COLORS = ['#49b7ff', '#ffb347', '#7be495', '#f58ba8'];
const DEFAULT_SEA = '#0b2536';
const NO_RANK = 255;
const PREVIEW_PURPOSES = new Set(['leg-preview', 'day-leg-preview', 'tuning-preview']);

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const num = (value, fallback) => (isFiniteNumber(value) ? value : fallback);
const lower = (value) => String(value ?? '').trim().toLowerCase();
const EMPTY = new Float64Array(0);

// ---- payload access --------------------------------------------------------------------------------

// A level's column as a typed array (empty when absent).
export function trackLevelColumn(level, key) {
  const column = level?.columns?.[key];
  if (ArrayBuffer.isView(column)) return column;
  if (ArrayBuffer.isView(column?.values)) return column.values;
  return EMPTY;
}

function boundsColumn(level, key) {
  const column = level?.bounds?.[key];
  if (ArrayBuffer.isView(column)) return column;
  if (ArrayBuffer.isView(column?.values)) return column.values;
  return null;
}

const levelsOf = (log) => (Array.isArray(log?.lods) ? log.lods : []);
const levelZero = (log) => levelsOf(log).find((level) => level?.lod === 0) ?? levelsOf(log)[0] ?? null;

// The ordered finite window {from, to}, or null.
export function finiteTimeWindow(window) {
  const from = Number(window?.fromTsMs);
  const to = Number(window?.toTsMs);
  if (!Number.isFinite(from) || !Number.isFinite(to)) return null;
  return from <= to ? { from, to } : { from: to, to: from };
}

// First index in [lo, hi) whose time is not below the target (non-finite times count as below).
function lowerBound(ts, lo, hi, target) {
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    const t = ts[mid];
    if (Number.isFinite(t) && t >= target) hi = mid; else lo = mid + 1;
  }
  return lo;
}

// First index in [lo, hi) whose time is above the target (non-finite times count as above).
function upperBound(ts, lo, hi, target) {
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    const t = ts[mid];
    if (Number.isFinite(t) && t <= target) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// The level's selected runs cut to the time window.
export function selectedRunsInWindow(level, timeWindow) {
  const runs = Array.isArray(level?.selectedRuns) ? level.selectedRuns : [];
  const window = finiteTimeWindow(timeWindow);
  if (!window) return runs;
  const ts = trackLevelColumn(level, 'ts');
  const sourceIndex = trackLevelColumn(level, 'sourceIndex');
  const cut = [];
  for (const run of runs) {
    const start = run.pointOffset;
    const end = run.pointOffset + run.pointCount;
    const first = lowerBound(ts, start, end, window.from);
    const last = upperBound(ts, first, end, window.to);
    if (last <= first) continue;
    cut.push({ pointOffset: first, pointCount: last - first, sourceStartIndex: sourceIndex[first] ?? run.sourceStartIndex,
      sourceEndIndex: sourceIndex[last - 1] ?? run.sourceEndIndex });
  }
  return cut;
}

const shortArc = (left, right) => ((((right - left + 540) % 360) + 360) % 360) - 180;
const validRank = (rank) => isFiniteNumber(rank) && rank >= 0 && rank < NO_RANK;

function lerpFinite(a, b, alpha) {
  if (!Number.isFinite(a)) return b;
  if (!Number.isFinite(b)) return a;
  return a + (b - a) * alpha;
}

function lerpAngle(a, b, alpha) {
  if (!Number.isFinite(a)) return b;
  if (!Number.isFinite(b)) return a;
  const value = a + shortArc(a, b) * alpha;
  return ((value % 360) + 360) % 360;
}

// The position on a run of a level at a time, interpolated between the two points around it.
export function anchorInRun(level, run, target) {
  if (!run || run.pointCount <= 0) return null;
  const ts = trackLevelColumn(level, 'ts');
  const start = run.pointOffset;
  const end = run.pointOffset + run.pointCount;
  let right = lowerBound(ts, start, end, target);
  if (right >= end) right = end - 1;
  const left = right > start ? right - 1 : right;
  const tl = ts[left];
  const tr = ts[right];
  let alpha = tr > tl ? (target - tl) / (tr - tl) : 0;
  alpha = Number.isFinite(alpha) ? Math.min(1, Math.max(0, alpha)) : 0;
  const x = trackLevelColumn(level, 'x');
  const y = trackLevelColumn(level, 'y');
  const value = trackLevelColumn(level, 'value');
  const cog = trackLevelColumn(level, 'cog');
  const heading = trackLevelColumn(level, 'heading');
  const ranks = trackLevelColumn(level, 'colorRank');
  const source = trackLevelColumn(level, 'sourceIndex');
  const rl = ranks[left];
  const rr = ranks[right];
  let colorRank = NO_RANK;
  if (alpha <= 0) colorRank = rl ?? NO_RANK;
  else if (alpha >= 1) colorRank = rr ?? NO_RANK;
  else if (validRank(rl) && validRank(rr)) colorRank = Math.round(rl + (rr - rl) * alpha);
  return {
    x: lerpFinite(x[left], x[right], alpha), y: lerpFinite(y[left], y[right], alpha),
    value: lerpFinite(value[left], value[right], alpha),
    cogDeg: lerpAngle(cog[left], cog[right], alpha), headingDeg: lerpAngle(heading[left], heading[right], alpha),
    colorRank, timestampMs: Number.isFinite(target) ? target : tl,
    leftSourceIndex: source[left] ?? -1, rightSourceIndex: source[right] ?? -1, interpolation: alpha,
  };
}

const anchorUsable = (anchor) => anchor && isFiniteNumber(anchor.x) && isFiniteNumber(anchor.y);

function fromBoatAnchor(anchor) {
  if (!anchorUsable(anchor)) return null;
  return { ...anchor, cogDeg: num(anchor.cogDeg, Number.NaN), headingDeg: num(anchor.headingDeg, Number.NaN),
    value: num(anchor.value, Number.NaN), colorRank: NO_RANK };
}

function sameRequestedTime(timeWindow, payload) {
  const requested = Number(timeWindow?.toTsMs);
  const prepared = Number(payload?.timeWindow?.toTsMs);
  const absent = (value) => !Number.isFinite(value);
  return (absent(requested) && absent(prepared)) || (Number.isFinite(requested) && requested === prepared);
}

// The current position of a log at the end of the time window.
export function anchorForLog(log, timeWindow, payload) {
  if (sameRequestedTime(timeWindow, payload) && anchorUsable(log?.boatAnchor)) return fromBoatAnchor(log.boatAnchor);
  const level = levelZero(log);
  if (!level) return fromBoatAnchor(log?.boatAnchor);
  const runs = Array.isArray(level.selectedRuns) && level.selectedRuns.length > 0 ? level.selectedRuns : (level.runs ?? []);
  if (runs.length === 0) return fromBoatAnchor(log?.boatAnchor);
  const ts = trackLevelColumn(level, 'ts');
  const lastRun = runs[runs.length - 1];
  const windowEnd = Number(timeWindow?.toTsMs);
  const target = Number.isFinite(windowEnd) ? windowEnd : ts[lastRun.pointOffset + lastRun.pointCount - 1];
  let best = null;
  let bestDistance = Infinity;
  for (const run of runs) {
    if (run.pointCount <= 0) continue;
    const first = ts[run.pointOffset];
    const last = ts[run.pointOffset + run.pointCount - 1];
    const distance = target >= first && target <= last ? 0 : Math.min(Math.abs(target - first), Math.abs(target - last));
    if (distance < bestDistance) {
      best = run;
      bestDistance = distance;
    }
  }
  return best ? anchorInRun(level, best, target) : fromBoatAnchor(log?.boatAnchor);
}

// The exact window ends of each run of level 0 inside the time window.
export function selectedPathsForLog(log, timeWindow) {
  const level = levelZero(log);
  if (!level) return [];
  const window = finiteTimeWindow(timeWindow);
  const ts = trackLevelColumn(level, 'ts');
  const paths = [];
  for (const run of Array.isArray(level.selectedRuns) ? level.selectedRuns : []) {
    if (run.pointCount <= 0) continue;
    const firstTs = ts[run.pointOffset];
    const lastTs = ts[run.pointOffset + run.pointCount - 1];
    const from = window ? Math.max(firstTs, window.from) : firstTs;
    const to = window ? Math.min(lastTs, window.to) : lastTs;
    if (!(from <= to)) continue;
    const start = anchorInRun(level, run, from);
    const end = anchorInRun(level, run, to);
    if (!anchorUsable(start) || !anchorUsable(end)) continue;
    paths.push({ sourceStartIndex: run.sourceStartIndex, sourceEndIndex: run.sourceEndIndex, start, end });
  }
  return paths;
}

function emptyBounds() {
  return { minX: Infinity, maxX: -Infinity, minY: Infinity, maxY: -Infinity };
}

function addPoint(bounds, x, y) {
  if (!Number.isFinite(x) || !Number.isFinite(y)) return;
  if (x < bounds.minX) bounds.minX = x;
  if (x > bounds.maxX) bounds.maxX = x;
  if (y < bounds.minY) bounds.minY = y;
  if (y > bounds.maxY) bounds.maxY = y;
}

function addNode(bounds, tree, node) {
  if (!(tree.finiteCount[node] > 0)) return;
  if (tree.minX[node] < bounds.minX) bounds.minX = tree.minX[node];
  if (tree.maxX[node] > bounds.maxX) bounds.maxX = tree.maxX[node];
  if (tree.minY[node] < bounds.minY) bounds.minY = tree.minY[node];
  if (tree.maxY[node] > bounds.maxY) bounds.maxY = tree.maxY[node];
}

// The bounds of the points [start, end) of a level, through its bounds tree where it covers
// whole leaves.
export function rangeBounds(level, start, end, into = emptyBounds()) {
  const x = trackLevelColumn(level, 'x');
  const y = trackLevelColumn(level, 'y');
  const leafSize = Number(level?.bounds?.leafSize) || 16;
  const leafBase = Number(level?.bounds?.leafBase);
  const tree = { minX: boundsColumn(level, 'minX'), maxX: boundsColumn(level, 'maxX'), minY: boundsColumn(level, 'minY'),
    maxY: boundsColumn(level, 'maxY'), finiteCount: boundsColumn(level, 'finiteCount') };
  const hasTree = Number.isInteger(leafBase) && leafBase > 0 && Object.values(tree).every((c) => c && c.length >= 2 * leafBase);
  if (!hasTree) {
    for (let i = start; i < end; i += 1) addPoint(into, x[i], y[i]);
    return into;
  }
  const firstLeaf = Math.ceil(start / leafSize);
  const lastLeaf = Math.floor(end / leafSize) - 1;
  if (lastLeaf < firstLeaf) {
    for (let i = start; i < end; i += 1) addPoint(into, x[i], y[i]);
    return into;
  }
  for (let i = start; i < firstLeaf * leafSize; i += 1) addPoint(into, x[i], y[i]);
  for (let i = (lastLeaf + 1) * leafSize; i < end; i += 1) addPoint(into, x[i], y[i]);
  // Walk the leaf interval upwards: a left boundary that is a right child and a right boundary
  // that is a left child are taken whole before moving to the parents.
  let left = leafBase + firstLeaf;
  let right = leafBase + lastLeaf;
  while (left <= right) {
    if (left % 2 === 1) addNode(into, tree, left++);
    if (right % 2 === 0) addNode(into, tree, right--);
    left >>= 1;
    right >>= 1;
  }
  return into;
}

function validBounds(bounds) {
  return bounds && bounds.minX <= bounds.maxX && bounds.minY <= bounds.maxY;
}

// The camera fitted to the visible logs' runs and paths while the user drags.
export function previewCamera(payload, frames, viewport) {
  const camera = payload?.camera;
  if (lower(camera?.mode) !== 'auto') return null;
  const bounds = emptyBounds();
  for (const frame of frames) {
    if (!frame.visible) continue;
    const level = levelZero(frame.log);
    for (const run of frame.runsByLod.get(level?.lod) ?? []) rangeBounds(level, run.pointOffset, run.pointOffset + run.pointCount, bounds);
    for (const path of frame.paths) {
      addPoint(bounds, path.start.x, path.start.y);
      addPoint(bounds, path.end.x, path.end.y);
    }
  }
  if (!validBounds(bounds)) return null;
  const { width, height } = viewport;
  const content = camera.contentBounds ?? {};
  const rawFit = Math.min(width / Math.max(1, Math.abs(content.maxX - content.minX)), height / Math.max(1, Math.abs(content.maxY - content.minY)));
  const factor = rawFit > 0 && Number.isFinite(rawFit) ? Math.max(0.01, num(camera.fitPixelsPerMeter, rawFit * 0.85) / rawFit) : 0.85;
  const spanX = Math.max(1, bounds.maxX - bounds.minX);
  const spanY = Math.max(1, bounds.maxY - bounds.minY);
  const minimumSpan = Math.max(1e-9, num(camera.minimumViewSpanM, 1));
  const pixelsPerMeter = Math.max(1e-9, Math.min(Math.min(width / spanX, height / spanY) * factor, Math.min(width, height) / minimumSpan));
  const centerXM = (bounds.minX + bounds.maxX) / 2;
  const centerYM = (bounds.minY + bounds.maxY) / 2;
  const halfW = width / pixelsPerMeter / 2;
  const halfH = height / pixelsPerMeter / 2;
  return { ...camera, centerXM, centerYM, pixelsPerMeter,
    visibleBounds: { minX: centerXM - halfW, maxX: centerXM + halfW, minY: centerYM - halfH, maxY: centerYM + halfH } };
}

// The metre grid of a camera from the payload's step ladder.
export function gridForCamera(grid, camera) {
  const ladder = Array.isArray(grid?.ladderMeters) ? grid.ladderMeters : [];
  const labels = Array.isArray(grid?.ladderLabels) ? grid.ladderLabels : [];
  const target = num(grid?.targetSpacingPx, 70) / camera.pixelsPerMeter;
  let index = ladder.findIndex((step) => step >= target);
  if (index < 0) index = ladder.length - 1;
  if (index < 0) return grid;
  const step = ladder[index];
  const v = camera.visibleBounds;
  return { ...grid, stepMeters: step, stepLabel: labels[index] ?? grid.stepLabel,
    firstXM: Math.floor(v.minX / step) * step, lastXM: Math.ceil(v.maxX / step) * step,
    firstYM: Math.floor(v.minY / step) * step, lastYM: Math.ceil(v.maxY / step) * step };
}

// The level of detail to draw at a camera: the coarsest within the pixel error target, refined
// down to the point budget.
export function lodForCamera(payload, frames, camera) {
  const policy = payload?.lod ?? {};
  const target = num(policy.pixelErrorTarget, 0.75);
  const budget = Math.max(1, num(policy.pointBudget, Infinity));
  const levels = new Map();
  for (const frame of frames) {
    if (!frame.visible) continue;
    for (const level of levelsOf(frame.log)) {
      const entry = levels.get(level.lod) ?? { lod: level.lod, points: 0, epsilon: 0 };
      for (const run of frame.runsByLod.get(level.lod) ?? []) entry.points += run.pointCount;
      entry.epsilon = Math.max(entry.epsilon, num(level.epsilonMeters, 0));
      levels.set(level.lod, entry);
    }
  }
  const ordered = [...levels.values()].sort((a, b) => a.lod - b.lod);
  if (ordered.length === 0) return 0;
  let chosen = 0;
  for (let i = 0; i < ordered.length; i += 1) if (ordered[i].epsilon * camera.pixelsPerMeter <= target) chosen = i;
  if (ordered[chosen].points > budget) {
    const within = ordered.findIndex((entry, i) => i >= chosen && entry.points <= budget);
    if (within >= 0) chosen = within;
  }
  return ordered[chosen].lod;
}

// ---- roles and frames ----------------------------------------------------------------------------

function roleOf(log, index, focusLogIds) {
  if (focusLogIds) {
    const ids = [...focusLogIds];
    const position = ids.indexOf(log?.identity?.logId);
    return position >= 0 ? { role: 'focus', order: position + 1 } : { role: 'normal', order: 0 };
  }
  return { role: typeof log?.fleetRole === 'string' && log.fleetRole ? log.fleetRole : 'normal', order: num(log?.fleetRoleOrder, 0) };
}

function roleMultiplier(rendering, role) {
  const table = rendering?.fleetRoleLineWidthMultipliers ?? {};
  const value = num(table[role], num(table.normal, 1));
  return Math.max(0.1, value);
}

function buildFrames(payload, timeWindow, paintOptions, resolveLogColor, rendering, staticFrame) {
  const logs = Array.isArray(payload?.logs) ? payload.logs : [];
  const isLogVisible = typeof paintOptions.isLogVisible === 'function' ? paintOptions.isLogVisible : () => true;
  const focus = paintOptions.focusLogIds ? new Set(paintOptions.focusLogIds) : null;
  return logs.map((log, index) => {
    const visible = Boolean(isLogVisible(log, index));
    const { role, order } = roleOf(log, index, focus);
    const runsByLod = new Map();
    for (const level of levelsOf(log)) runsByLod.set(level.lod, visible ? selectedRunsInWindow(level, timeWindow) : []);
    const reuse = staticFrame && staticFrame.anchors.length === logs.length;
    return {
      log, index, visible, role, order, multiplier: roleMultiplier(rendering, role),
      color: resolveLogColor(log?.identity ?? {}, index) || DEFAULT_LOG_COLORS[index % DEFAULT_LOG_COLORS.length],
      runsByLod,
      paths: visible ? (reuse ? staticFrame.paths[index] : selectedPathsForLog(log, timeWindow)) : [],
      anchor: visible ? (reuse ? staticFrame.anchors[index] : anchorForLog(log, timeWindow, payload)) : null,
    };
  });
}

export function prepareTrackWindowStaticFrame(payload) {
  const timeWindow = payload?.timeWindow ?? null;
  const logs = Array.isArray(payload?.logs) ? payload.logs : [];
  const frames = logs.map((log) => {
    const runsByLod = new Map();
    for (const level of levelsOf(log)) runsByLod.set(level.lod, selectedRunsInWindow(level, timeWindow));
    return { log, visible: true, runsByLod };
  });
  return Object.freeze({
    timeWindow,
    lodNumber: payload?.camera ? lodForCamera(payload, frames, payload.camera) : 0,
    anchors: logs.map((log) => anchorForLog(log, timeWindow, payload)),
    paths: logs.map((log) => selectedPathsForLog(log, timeWindow)),
  });
}

export function shouldPaintDeveloperOverlay(payload, paintOptions = {}, capable = false) {
  const purpose = lower(paintOptions.purpose ?? payload?.purpose);
  if (purpose !== 'settled' && purpose !== 'interactive-time') return false;
  if (!capable) return false;
  const overlay = payload?.developerOverlay;
  return overlay?.contractName === 'TillerwiseDeveloperOverlayLayer' && overlay.contractVersion === 1 && overlay.enabled === true;
}

// ---- colours ------------------------------------------------------------------------------------------

function parseHex(color) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(color ?? '').trim()) ?? null;
  if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
  const s = /^#?([0-9a-f]{3})$/i.exec(String(color ?? '').trim());
  return s ? [0, 1, 2].map((i) => parseInt(s[1][i] + s[1][i], 16)) : null;
}

function withAlpha(color, alpha) {
  const rgb = parseHex(color);
  return rgb ? `rgba(${rgb[0]},${rgb[1]},${rgb[2]},${alpha})` : color;
}

// The palette interpolated at t in [0, 1].
export function paletteColorAt(palette, t) {
  const colors = palette.map(parseHex).filter(Boolean);
  if (colors.length === 0) return null;
  if (colors.length === 1) return rgbText(colors[0]);
  const position = Math.min(1, Math.max(0, t)) * (colors.length - 1);
  const i = Math.min(colors.length - 2, Math.floor(position));
  const f = position - i;
  return rgbText(colors[i].map((c, k) => c + (colors[i + 1][k] - c) * f));
}

const rgbText = (rgb) => `rgb(${rgb.map((c) => Math.round(c)).join(',')})`;

// The stroke style of one track segment between two colour ranks: a colour, a gradient, or null
// (no rank: the boat colour).
export function percentileSegmentStyle(context, a, b, rankA, rankB, palette, devicePixelRatio = 1) {
  const okA = validRank(rankA);
  const okB = validRank(rankB);
  if (!okA && !okB) return null;
  if (!okA || !okB) return paletteColorAt(palette, (okA ? rankA : rankB) / 254);
  if (rankA === rankB) return paletteColorAt(palette, rankA / 254);
  const length = Math.hypot(b.x - a.x, b.y - a.y) * devicePixelRatio;
  if (length < 1 || typeof context?.createLinearGradient !== 'function') return paletteColorAt(palette, (rankA + rankB) / 2 / 254);
  const gradient = context.createLinearGradient(a.x, a.y, b.x, b.y);
  gradient.addColorStop(0, paletteColorAt(palette, rankA / 254));
  const low = Math.min(rankA, rankB);
  const high = Math.max(rankA, rankB);
  const steps = palette.length - 1;
  for (let k = 1; k < steps; k += 1) {
    const rank = (k * 254) / steps;
    if (rank > low && rank < high) gradient.addColorStop((rank - rankA) / (rankB - rankA), paletteColorAt(palette, k / steps));
  }
  gradient.addColorStop(1, paletteColorAt(palette, rankB / 254));
  return gradient;
}

// ---- the painter --------------------------------------------------------------------------------------

function resolveRendering(options) {
  const rendering = options.rendering ?? TillerwiseTrackPresentationContract?.rendering;
  const colors = rendering?.podium?.colors;
  if (!rendering?.boatLabel || !Array.isArray(colors) || colors.length < 3 || !rendering.segmentWinner) {
    throw new Error(RENDERING_UNAVAILABLE);
  }
  return rendering;
}

function cameraEquals(a, b) {
  return a === b || (a && b && a.centerXM === b.centerXM && a.centerYM === b.centerYM && a.pixelsPerMeter === b.pixelsPerMeter);
}

function sameWindow(a, b) {
  const x = finiteTimeWindow(a);
  const y = finiteTimeWindow(b);
  return (!x && !y) || (x && y && x.from === y.from && x.to === y.to);
}

export function createTrackWindowCoreScenePainter(options = {}) {
  const rendering = resolveRendering(options);
  const canvas = options.canvas ?? null;
  const resolveLogColor = typeof options.resolveLogColor === 'function'
    ? options.resolveLogColor : (identity, index) => DEFAULT_LOG_COLORS[index % DEFAULT_LOG_COLORS.length];
  const getSeaColor = typeof options.getSeaColor === 'function' ? options.getSeaColor : () => DEFAULT_SEA;
  const now = typeof options.now === 'function' ? options.now : () => (globalThis.performance?.now?.() ?? Date.now());
  const canPaintDeveloperOverlay = typeof options.canPaintDeveloperOverlay === 'function' ? options.canPaintDeveloperOverlay : () => false;
  let context = options.context ?? null;
  let lastProjection = null;
  const trackLayer = createTrackLayerCache(options.createLayerCanvas ?? defaultLayerCanvas(canvas));

  function contextOf() {
    if (context) return context;
    if (!canvas || typeof canvas.getContext !== 'function') return null;
    const raw = canvas.getContext('2d');
    const prepare = globalThis.prepareBoatColorCanvas;
    context = raw && typeof prepare === 'function' ? prepare(raw, { background: getSeaColor() }) : raw;
    return context;
  }

  function paint(payload, paintOptions = {}) {
    const ctx = contextOf();
    if (!canvas || !ctx || !payload || isTrackPayloadReleased(payload)) return null;
    const started = now();
    const viewport = payload.viewport ?? {};
    const width = Math.max(1, num(viewport.widthPx, canvas.width || 1));
    const height = Math.max(1, num(viewport.heightPx, canvas.height || 1));
    const scale = Math.max(0.5, num(viewport.scaleFactor, 1));
    const timeWindow = finiteTimeWindow(paintOptions.timeWindow) ? paintOptions.timeWindow : payload.timeWindow ?? null;
    const transient = paintOptions.transient === true;
    const staticFrame = !transient && paintOptions.staticFrame && sameWindow(paintOptions.staticFrame.timeWindow, timeWindow)
      ? paintOptions.staticFrame : null;
    const frames = buildFrames(payload, timeWindow, paintOptions, resolveLogColor, rendering, staticFrame);
    const painterOrder = frames.filter((f) => f.visible).sort((a, b) => a.order - b.order || a.index - b.index);
    const viewportSize = { width, height };
    const camera = (transient ? previewCamera(payload, frames, viewportSize) : null) ?? payload.camera ?? {
      mode: 'auto', centerXM: 0, centerYM: 0, pixelsPerMeter: 1,
      visibleBounds: { minX: -width / 2, maxX: width / 2, minY: -height / 2, maxY: height / 2 } };
    const grid = cameraEquals(camera, payload.camera) ? payload.grid : gridForCamera(payload.grid, camera);
    const lookupDone = now();
    const lodNumber = staticFrame && cameraEquals(camera, payload.camera) ? staticFrame.lodNumber : lodForCamera(payload, frames, camera);
    const ppm = Math.max(1e-9, num(camera.pixelsPerMeter, 1));
    const cx = num(camera.centerXM, 0);
    const cy = num(camera.centerYM, 0);
    const sx = (x) => width / 2 + (x - cx) * ppm;
    const sy = (y) => height / 2 - (y - cy) * ppm;
    const toScreen = (x, y) => ({ x: sx(x), y: sy(y) });

    const backingWidth = Math.max(1, Math.round(width * scale));
    const backingHeight = Math.max(1, Math.round(height * scale));
    if (canvas.width !== backingWidth) canvas.width = backingWidth;
    if (canvas.height !== backingHeight) canvas.height = backingHeight;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, backingWidth, backingHeight);
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    ctx.globalAlpha = 1;

    const settings = payload.settings ?? {};
    const purpose = lower(paintOptions.purpose ?? payload.purpose);
    const legPreviewPaint = paintOptions.legPreview && PREVIEW_PURPOSES.has(lower(payload.purpose));
    const scene = {
      ctx, canvas, payload, paintOptions, settings, rendering, width, height, scale, camera, grid, ppm, sx, sy, toScreen,
      frames, painterOrder, timeWindow, transient, textScale: trackTextScale(settings), obstacles: createTrackPaintObstacles(),
      seaColor: getSeaColor() || DEFAULT_SEA,
      mapUnderlay: paintOptions.mapUnderlay ?? null, legPreviewPaint, lodNumber,
      diagnostics: { segmentHighlightPathCount: 0, previewHighlightedSegments: 0, previewPaleRuns: 0 },
      paintedGateLineCount: 0, progressGaps: [], leaderLines: new Set(), anyProgressLine: false,
    };
    if (transient) {
      scene.keepText = (items, font, draw) => trackLayer.text(scene, items, font, draw);
      scene.keptTextItems = trackLayer.textItems;
    }

    // A settled frame ends a drag: the layers kept for its frames are let go.
    if (!transient) trackLayer.release();
    paintBackground(scene, paintOptions, getSeaColor);
    const layerMode = transient ? trackLayerMode(scene, paintOptions) : null;
    if (layerMode === 'base' && trackLayer.paint(scene, paintOptions, layerMode)) {
      paintProgressLines(scene);
    } else {
      paintGrid(scene);
      paintReachStarts(scene);
      paintProgressLines(scene);
      paintBoundaries(scene);
      paintRoundingCuts(scene);
      if (!layerMode || !trackLayer.paint(scene, paintOptions, 'tracks')) {
        paintTracks(scene);
        paintSegmentHighlights(scene);
        paintLegPreview(scene);
      }
    }
    reserveCourseObstacles(scene);
    paintCourseMarks(scene);
    paintManeuverLabels(scene);
    paintSegmentWinners(scene);
    paintPodiumBadges(scene);
    paintStartLineDistances(scene);
    paintBoatShapes(scene);
    paintBoatLabels(scene);
    paintProgressGaps(scene);
    paintValuesAlongTrack(scene);
    paintPercentileLegend(scene);
    const developer = shouldPaintDeveloperOverlay(payload, paintOptions, Boolean(canPaintDeveloperOverlay()));
    if (developer) paintDeveloperLines(scene);
    if (paintOptions.showCourseLines !== false) paintCourseLines(scene);
    paintGateLines(scene);
    if (developer) paintBoardMovements(scene);
    paintHeadUpDisplay(scene);
    ctx.setTransform(1, 0, 0, 1, 0, 0);

    const legend = settings.teamNameMode === 'full' ? [] : frames.filter((f) => f.visible)
      .map((f) => ({ label: f.log?.identity?.teamName ?? '', color: f.color }));
    try {
      canvas.__twExportLegend = legend;
    } catch {
      // a canvas that refuses expandos keeps no legend
    }
    const v = camera.visibleBounds ?? {};
    const projection = Object.freeze({
      width, height, scale, pixelsPerMeter: ppm, centerXM: cx, centerYM: cy,
      minX: v.minX, maxX: v.maxX, minY: v.minY, maxY: v.maxY, zoom: camera.zoom,
      windDeg: num(payload.mapUnderlay?.localProjection?.rotationDeg, num(payload.windAngleDeg, 0)),
      localProjection: payload.mapUnderlay?.localProjection ?? null, camera,
    });
    lastProjection = projection;
    const finished = now();
    const output = Object.freeze({
      projection, camera, grid, timeWindow,
      anchors: Object.freeze(frames.map((f) => (f.visible ? f.anchor : null))),
      progressGaps: Object.freeze(scene.progressGaps), paintedGateLineCount: scene.paintedGateLineCount,
      diagnostics: Object.freeze({
        totalMs: finished - started, lookupMs: lookupDone - started, drawMs: finished - lookupDone, lodNumber,
        dayLegPreview: purpose === 'day-leg-preview', ...scene.diagnostics,
      }),
    });
    if (typeof options.onPaint === 'function') {
      try {
        options.onPaint(output, payload, paintOptions);
      } catch {
        // a listener's failure does not fail the paint
      }
    }
    return output;
  }

  return Object.freeze({
    paint,
    getProjection: () => lastProjection,
    // Lets go of everything kept for `payload`'s frames (before its bytes are released).
    forget: (payload) => trackLayer.forget(payload),
  });
}

export function getTrackWindowCoreScenePainterBootstrapSource() {
  return `export * from ${JSON.stringify(import.meta.url)};`;
}

// ---- the retained track layer of transient paints ------------------------------------------------------

// A canvas of the main canvas's kind for the track layer, or null where none can be made.
function defaultLayerCanvas(canvas) {
  return (width, height) => {
    const documentRef = canvas?.ownerDocument;
    if (documentRef && typeof documentRef.createElement === 'function') {
      const layer = documentRef.createElement('canvas');
      layer.width = width;
      layer.height = height;
      return layer;
    }
    if (typeof globalThis.OffscreenCanvas === 'function' && canvas && typeof canvas.transferToImageBitmap === 'function') {
      return new globalThis.OffscreenCanvas(width, height);
    }
    return null;
  };
}

// Gives back the bitmap of a layer no longer used (its canvas may live on until collected).
function freeLayer(made) {
  const layer = made?.layer;
  if (!layer) return;
  try {
    layer.width = 0;
    layer.height = 0;
  } catch {
    // a canvas that cannot be resized keeps its bitmap until collected
  }
}

// Drawing methods of the track layers that a page may have decorated on the main context (the
// boat readability style): the layer context calls the same functions, so its strokes look like
// the main canvas's.
const DECORATED_METHODS = ['stroke', 'fill', 'strokeRect'];
const LAYER_COUNTERS = ['segmentHighlightPathCount', 'previewHighlightedSegments', 'previewPaleRuns'];

// The numbers that decide what the track layers (tracks, segment highlights, leg previews) draw
// for a frame, beyond the payload itself.
function trackLayerInputs(scene, paintOptions) {
  const { camera, lodNumber, width, height, scale, painterOrder, ppm } = scene;
  const numbers = [width, height, scale, ppm, num(camera.centerXM, 0), num(camera.centerYM, 0), lodNumber,
    scene.legPreviewPaint ? 1 : 0, painterOrder.length];
  const texts = [String(paintOptions.transparent === true), JSON.stringify(paintOptions.backgroundColor ?? null), scene.seaColor];
  for (const frame of painterOrder) {
    texts.push(frame.color);
    numbers.push(frame.index, frame.multiplier);
    const runs = frame.runsByLod.get(lodNumber) ?? frame.runsByLod.get(levelZero(frame.log)?.lod) ?? [];
    numbers.push(runs.length);
    for (const run of runs) numbers.push(run.pointOffset, run.pointCount);
    numbers.push(frame.paths.length);
    for (const path of frame.paths) {
      numbers.push(path.sourceStartIndex, path.sourceEndIndex);
      for (const end of [path.start, path.end]) numbers.push(end.x, end.y, end.timestampMs, end.colorRank);
    }
  }
  return { numbers, texts };
}

function sameInputs(a, b) {
  if (!a || !b || a.numbers.length !== b.numbers.length || a.texts.length !== b.texts.length) return false;
  for (let i = 0; i < a.numbers.length; i += 1) if (!Object.is(a.numbers[i], b.numbers[i])) return false;
  for (let i = 0; i < a.texts.length; i += 1) if (a.texts[i] !== b.texts[i]) return false;
  return true;
}

const OPAQUE_COLOR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i;

// How a transient frame retains its lower layers: "base" (background, grid, course geometry and
// tracks in one opaque layer) when it draws no progress line and no rounding-cut label between
// them over an opaque background colour, else "tracks" (tracks, segment highlights and leg
// previews in a transparent layer over the layers drawn below them).
function trackLayerMode(scene, paintOptions) {
  const { payload, settings, frames } = scene;
  const background = typeof paintOptions.backgroundColor === 'string' && paintOptions.backgroundColor
    ? paintOptions.backgroundColor : paintOptions.backgroundColor ? null : scene.seaColor;
  if (paintOptions.transparent === true || !OPAQUE_COLOR.test(String(background ?? '').trim())) return 'tracks';
  if ((payload.overlays?.roundingCuts ?? []).length > 0 && !settings.reportRoundingCutMarkers) return 'tracks';
  const showLines = settings.showDistanceLines === true;
  const showLeader = settings.showLeaderDistanceLine === undefined ? showLines : settings.showLeaderDistanceLine === true;
  const drawsLine = (payload.overlays?.distanceLines ?? []).some((line) => (line?.isLeader ? showLeader : showLines)
    && frames[line.logIndex]?.visible && frames[line.logIndex].anchor);
  return drawsLine ? 'tracks' : 'base';
}

// While the time cursor or the view moves, the lower layers are drawn once into a layer of the
// canvas's size and copied onto each transient frame whose camera, level of detail and cut tracks
// are those of the layer; the layers above them are drawn on every frame.
function createTrackLayerCache(createLayerCanvas) {
  let slot = null;
  function slotFor(mode, w, h) {
    if (slot && slot.mode === mode && slot.layer.width === w && slot.layer.height === h) return slot;
    freeLayer(slot);
    const layer = typeof createLayerCanvas === 'function' ? createLayerCanvas(w, h) : null;
    const context = layer && typeof layer.getContext === 'function' ? layer.getContext('2d', { alpha: mode !== 'base' }) : null;
    if (layer && (layer.width !== w || layer.height !== h)) Object.assign(layer, { width: w, height: h });
    slot = context ? { mode, layer, context, held: null, adopted: new Set() } : null;
    return slot;
  }
  function adoptDecorations(ctx, target) {
    const { context, adopted } = target;
    for (const name of DECORATED_METHODS) {
      if (Object.hasOwn(ctx, name) && (adopted.has(name) || !Object.hasOwn(context, name))) {
        context[name] = ctx[name];
        adopted.add(name);
      } else if (adopted.has(name)) {
        delete context[name];
        adopted.delete(name);
      }
    }
  }
  // Layers beside the slot's, for the frames of a dragged time window.
  let decoratedBy = null;
  // A plain layer keeps the context's own drawing methods.
  const makeLayer = (w, h, mode, plain = false) => {
    const layer = typeof createLayerCanvas === 'function' ? createLayerCanvas(w, h) : null;
    const context = layer && typeof layer.getContext === 'function' ? layer.getContext('2d', { alpha: mode !== 'base' }) : null;
    if (!context) return null;
    if (layer.width !== w || layer.height !== h) Object.assign(layer, { width: w, height: h });
    const made = { mode, layer, context, adopted: new Set() };
    if (!plain) adoptDecorations(decoratedBy, made);
    return made;
  };
  const movedTracks = createMovedTracks(makeLayer);
  const keptText = createKeptText(makeLayer);
  // The layers under the tracks (background, grid and course geometry) of a "base" layer.
  function drawUnder(scene, paintOptions, context) {
    const layerScene = { ...scene, ctx: context };
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, context.canvas.width, context.canvas.height);
    context.setTransform(scene.scale, 0, 0, scene.scale, 0, 0);
    context.globalAlpha = 1;
    paintBackground(layerScene, paintOptions, () => scene.seaColor);
    paintGrid(layerScene);
    paintReachStarts(layerScene);
    paintBoundaries(layerScene);
    paintRoundingCuts(layerScene);
    context.setTransform(1, 0, 0, 1, 0, 0);
  }
  function draw(scene, paintOptions, target, held) {
    adoptDecorations(scene.ctx, target);
    decoratedBy = scene.ctx;
    const counters = LAYER_COUNTERS.map((key) => scene.diagnostics[key]);
    const obstacles = scene.obstacles.list.length;
    const underDrawn = (under) => {
      const before = scene.obstacles.list.length;
      drawUnder(scene, paintOptions, under.context);
      return scene.obstacles.list.splice(before);
    };
    const moved = movedTracks.paint(scene, target, held, underDrawn);
    const { context } = target;
    const layerScene = { ...scene, ctx: context };
    if (moved) {
      for (const box of moved) scene.obstacles.add(box);
    } else {
      if (target.mode === 'base') {
        drawUnder(scene, paintOptions, context);
      } else {
        context.setTransform(1, 0, 0, 1, 0, 0);
        context.clearRect(0, 0, target.layer.width, target.layer.height);
      }
      context.setTransform(scene.scale, 0, 0, scene.scale, 0, 0);
      context.globalAlpha = 1;
      paintTracks(layerScene);
      movedTracks.drawn(scene, target, held);
    }
    context.setTransform(scene.scale, 0, 0, scene.scale, 0, 0);
    paintSegmentHighlights(layerScene);
    paintLegPreview(layerScene);
    context.setTransform(1, 0, 0, 1, 0, 0);
    return {
      counters: LAYER_COUNTERS.map((key, i) => [key, scene.diagnostics[key] - counters[i]]),
      obstacles: scene.obstacles.list.slice(obstacles),
    };
  }
  return {
    text: keptText.paint,
    textItems: keptText.items,
    forget(payload) {
      if (slot?.held?.payload === payload) slot.held = null;
      movedTracks.forget(payload);
      keptText.forget(payload);
    },
    // Lets every layer of the transient frames go.
    release() {
      movedTracks.release();
      keptText.release();
      freeLayer(slot);
      slot = null;
    },
    // Draws the retained layers of a transient frame; false when no layer can be made (the caller
    // draws them directly).
    paint(scene, paintOptions, mode) {
      const { ctx, canvas } = scene;
      const target = slotFor(mode, canvas.width, canvas.height);
      if (!target || typeof ctx.drawImage !== 'function') return false;
      const methods = DECORATED_METHODS.map((name) => ctx[name]);
      const inputs = trackLayerInputs(scene, paintOptions);
      const map = mode === 'base' ? scene.mapUnderlay?.bitmap ?? null : null;
      const { held } = target;
      const reusable = Boolean(held) && held.payload === scene.payload && held.map === map
        && methods.every((m, i) => m === held.methods[i]) && sameInputs(held.inputs, inputs);
      if (reusable) {
        for (const [key, value] of held.drawn.counters) scene.diagnostics[key] += value;
        for (const box of held.drawn.obstacles) scene.obstacles.add(box);
      } else {
        const held = { payload: scene.payload, map, methods, inputs, drawn: null };
        held.drawn = draw(scene, paintOptions, target, held);
        target.held = held;
      }
      ctx.save();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = 1;
      ctx.drawImage(target.layer, 0, 0);
      ctx.restore();
      scene.diagnostics.trackLayerReused = reusable;
      scene.diagnostics.trackLayerMode = mode;
      return true;
    },
  };
}

// ---- the moved stretches of a dragged time window -----------------------------------------------------

// While the time window is dragged, a frame starts from the tracks of the frame before (same view,
// same drawing) and redraws only the cells of a coarse grid that the stretches between the two
// windows reach, at either end: there the layer under the tracks and every boat's strokes near those
// cells are drawn again in painter order, so each pixel is what a whole redraw gives but for the
// antialiasing of the strokes cut by the cells. Tracks in percentile colours and leg previews are
// drawn whole.
const CELL_PX = 32;
// What a stroke reaches beyond half its width (CSS pixels): the readability outline, the points left
// out within TRACE_STEP_PX and the rasteriser's antialiasing.
const STROKE_REACH_PX = 2;
// The scratch layer and the one under the tracks are let go after this long without a moved frame.
const MOVED_IDLE_MS = 10000;

// Buffers of kept vertices, by boat and line, reused from move to move: a move's vertices are
// written into one set while the frame before's, still read, lie in the other.
function createVertexBuffers() {
  const sets = [[], []];
  return {
    // Buffers {xs, ys, ts} of set `set` for boat i's line j, holding at least `most` points.
    take(set, i, j, most) {
      const boats = sets[set];
      const lines = boats[i] ?? (boats[i] = []);
      let held = lines[j];
      if (!held || held.xs.length < most) {
        const size = Math.ceil(most * 1.25);
        held = { xs: new Float64Array(size), ys: new Float64Array(size), ts: new Float64Array(size) };
        lines[j] = held;
      }
      return held;
    },
    release() {
      sets[0] = [];
      sets[1] = [];
    },
  };
}

// The finite points a polyline is stroked through, each with its time: {xs, ys, ts, n}, the first n
// of each array in CSS pixels, written into `into` ({xs, ys, ts} of room enough) or new arrays.
function keptVertices(scene, line, into = null) {
  const most = (line.points ? line.points.length : line.end - line.start + 1) + 2;
  const room = into ? into(most) : null;
  const xs = room ? room.xs : new Float64Array(most);
  const ys = room ? room.ys : new Float64Array(most);
  const ts = room ? room.ts : new Float64Array(most);
  const sink = { xs, ys, ts, n: 0 };
  tracedPoints(scene, line, (x, y, t) => keepVertex(sink, x, y, t), sink);
  return sink;
}

// Appends a point to kept vertices {xs, ys, ts, n} when its x and y are finite.
function keepVertex(sink, x, y, t) {
  if (!Number.isFinite(x) || !Number.isFinite(y)) return;
  sink.xs[sink.n] = x;
  sink.ys[sink.n] = y;
  sink.ts[sink.n] = t;
  sink.n += 1;
}

// Each drawn boat of a scene: {frame, reach (device pixels), lines (kept vertices)}, the vertices in
// set `set` of `buffers`.
function movedBoats(scene, style, buffers, set) {
  const boats = [];
  for (const frame of scene.painterOrder) {
    const level = trackLevelOf(scene, frame);
    if (!level) continue;
    const base = trackLineWidth(scene, frame);
    let widest = base;
    for (const layer of style.podium.has(frame.index) ? style.haloLayers : []) {
      widest = Math.max(widest, base + num(layer.addedWidth, 0), base * num(layer.widthMultiplier, 1));
    }
    const i = boats.length;
    boats.push({ frame, reach: (widest / 2 + STROKE_REACH_PX) * scene.scale,
      lines: trackPolylines(scene, frame, level).map((line, j) => keptVertices(scene, line, (most) => buffers.take(set, i, j, most))) });
  }
  return boats;
}

// A coarse grid of device-pixel cells over a layer, marked where strokes reach. Its methods live on
// the prototype: a move makes dozens of grids and calls them for every segment.
function createCellGrid(w, h, cell = CELL_PX) {
  return new CellGrid(w, h, cell);
}

// The cell range [c0, r0, c1, r1] of the last box `cellRange` took.
const RANGE = new Int32Array(4);

class CellGrid {
  constructor(w, h, cell) {
    this.w = w;
    this.h = h;
    this.cell = cell;
    this.cols = Math.max(1, Math.ceil(w / cell));
    this.rows = Math.max(1, Math.ceil(h / cell));
    this.cells = new Uint8Array(this.cols * this.rows);
    this.marked = 0;
  }

  // The cell range of a box into RANGE; false off the layer.
  cellRange(x0, y0, x1, y1, reach) {
    const left = Math.min(x0, x1) - reach;
    const right = Math.max(x0, x1) + reach;
    const top = Math.min(y0, y1) - reach;
    const bottom = Math.max(y0, y1) + reach;
    if (!(right >= 0 && bottom >= 0 && left < this.w && top < this.h)) return false;
    const { cell } = this;
    RANGE[0] = Math.max(0, Math.floor(left / cell));
    RANGE[1] = Math.max(0, Math.floor(top / cell));
    RANGE[2] = Math.min(this.cols - 1, Math.floor(right / cell));
    RANGE[3] = Math.min(this.rows - 1, Math.floor(bottom / cell));
    return true;
  }

  mark(x0, y0, x1, y1, reach) {
    if (!this.cellRange(x0, y0, x1, y1, reach)) return;
    const { cells, cols } = this;
    for (let row = RANGE[1]; row <= RANGE[3]; row += 1) {
      for (let col = RANGE[0]; col <= RANGE[2]; col += 1) {
        if (cells[row * cols + col] === 0) this.marked += 1;
        cells[row * cols + col] = 1;
      }
    }
  }

  markAll() {
    this.cells.fill(1);
    this.marked = this.cells.length;
  }

  clear() {
    this.cells.fill(0);
    this.marked = 0;
  }

  // Marks the cells marked in another grid of the same size.
  add(other) {
    const { cells } = this;
    const from = other.cells;
    for (let i = 0; i < cells.length; i += 1) {
      if (from[i] && cells[i] === 0) {
        cells[i] = 1;
        this.marked += 1;
      }
    }
  }

  forEach(visit) {
    const { cells } = this;
    for (let i = 0; i < cells.length; i += 1) if (cells[i]) visit(i);
  }

  has(i) {
    return this.cells[i] === 1;
  }

  // A grid (`out`, cleared first, else a new one) of the cells marked here but not in another grid
  // of the same size.
  without(other, out = null) {
    return this.joined(other, false, out);
  }

  // A grid (`out`, cleared first, else a new one) of the cells marked both here and in another grid
  // of the same size.
  both(other, out = null) {
    return this.joined(other, true, out);
  }

  joined(other, inOther, into) {
    const out = into ?? new CellGrid(this.w, this.h, this.cell);
    if (into) into.clear();
    const { cells } = this;
    const theirs = other.cells;
    for (let i = 0; i < cells.length; i += 1) {
      if (cells[i] && (theirs[i] === 1) === inOther) {
        out.cells[i] = 1;
        out.marked += 1;
      }
    }
    return out;
  }

  // The box [x, y, w, h] of the marked cells on the layer.
  bounds() {
    const { cells, cols, rows, cell, w, h } = this;
    let c0 = cols;
    let r0 = rows;
    let c1 = -1;
    let r1 = -1;
    for (let i = 0; i < cells.length; i += 1) {
      if (!cells[i]) continue;
      const col = i % cols;
      const row = (i - col) / cols;
      c0 = Math.min(c0, col);
      c1 = Math.max(c1, col);
      r0 = Math.min(r0, row);
      r1 = Math.max(r1, row);
    }
    if (c1 < 0) return [0, 0, 0, 0];
    return [c0 * cell, r0 * cell, Math.min(w, (c1 + 1) * cell) - c0 * cell, Math.min(h, (r1 + 1) * cell) - r0 * cell];
  }

  touches(x0, y0, x1, y1, reach) {
    if (!this.cellRange(x0, y0, x1, y1, reach)) return false;
    const { cells, cols } = this;
    for (let row = RANGE[1]; row <= RANGE[3]; row += 1) for (let col = RANGE[0]; col <= RANGE[2]; col += 1) if (cells[row * cols + col]) return true;
    return false;
  }

  // The marked cells as rectangles on the layer, one per run of a row: their count, each written as
  // x, y, w, h into RECTS (read before the next call).
  rects() {
    const { cells, cols, rows, cell, w, h } = this;
    if (RECTS.length < cells.length * 4) RECTS = new Int32Array(cells.length * 4);
    let n = 0;
    for (let row = 0; row < rows; row += 1) {
      for (let col = 0; col < cols; col += 1) {
        if (!cells[row * cols + col]) continue;
        const from = col;
        while (col + 1 < cols && cells[row * cols + col + 1]) col += 1;
        const x = from * cell;
        const y = row * cell;
        RECTS[n] = x;
        RECTS[n + 1] = y;
        RECTS[n + 2] = Math.min(w, (col + 1) * cell) - x;
        RECTS[n + 3] = Math.min(h, y + cell) - y;
        n += 4;
      }
    }
    return n / 4;
  }
}

// The rectangles of the last `rects` call.
let RECTS = new Int32Array(0);

// Grids of one frame's drawing, taken cleared and all given back for the next frame.
function createGridPool() {
  const grids = [];
  let used = 0;
  return {
    take(w, h, cell = CELL_PX) {
      let grid = grids[used];
      if (grid && grid.w === w && grid.h === h && grid.cell === cell) grid.clear();
      else grids[used] = grid = new CellGrid(w, h, cell);
      used += 1;
      return grid;
    },
    reset() {
      used = 0;
    },
    release() {
      grids.length = 0;
      used = 0;
    },
  };
}

// The cells of a grid that the segments of boats [from, to) reach where they overlap one of the
// time spans (all of them without spans).
function markChanged(grid, boats, spans, scale, from = 0, to = boats.length) {
  for (let b = from; b < to; b += 1) {
    const { lines, reach } = boats[b];
    for (let l = 0; l < lines.length; l += 1) {
      const { xs, ys, ts, n } = lines[l];
      for (let j = 1; j < n; j += 1) {
        const t0 = Math.min(ts[j - 1], ts[j]);
        const t1 = Math.max(ts[j - 1], ts[j]);
        let overlaps = !spans;
        for (let k = 0; spans && k < spans.length && !overlaps; k += 1) overlaps = t1 >= spans[k][0] && t0 <= spans[k][1];
        if (overlaps) grid.mark(xs[j - 1] * scale, ys[j - 1] * scale, xs[j] * scale, ys[j] * scale, reach);
      }
    }
  }
}

// The part [from, to] (fractions of its length) of a segment (device pixels) whose stroke is to be
// drawn again for the marked cells of `grid` it reaches, written into PART: [0, 0] for none. A long
// segment is cut into steps of a cell and kept from one step before the first that reaches a marked
// cell to one step after the last, so its stroke there, and its caps beyond, are the whole segment's.
const PART = new Float64Array(2);
// The segment is the one ending at point j of a line's CSS-pixel vertices `xs`, `ys` (passed whole,
// so that no coordinate is boxed for the call).
function reachedPart(grid, xs, ys, j, scale, reach) {
  const x0 = xs[j - 1] * scale;
  const y0 = ys[j - 1] * scale;
  const x1 = xs[j] * scale;
  const y1 = ys[j] * scale;
  PART[0] = 0;
  PART[1] = 0;
  // `grid.touches` written out, with no call in the walk over every segment of a boat.
  const left = Math.min(x0, x1) - reach;
  const right = Math.max(x0, x1) + reach;
  const top = Math.min(y0, y1) - reach;
  const bottom = Math.max(y0, y1) + reach;
  if (!(right >= 0 && bottom >= 0 && left < grid.w && top < grid.h)) return;
  const { cell, cells, cols } = grid;
  const c0 = Math.max(0, Math.floor(left / cell));
  const r0 = Math.max(0, Math.floor(top / cell));
  const c1 = Math.min(cols - 1, Math.floor(right / cell));
  const r1 = Math.min(grid.rows - 1, Math.floor(bottom / cell));
  let touched = false;
  for (let row = r0; row <= r1 && !touched; row += 1) for (let col = c0; col <= c1 && !touched; col += 1) touched = cells[row * cols + col] === 1;
  if (!touched) return;
  // Not Math.hypot: its call makes garbage for every segment.
  const dx = x1 - x0;
  const dy = y1 - y0;
  const steps = Math.ceil(Math.sqrt(dx * dx + dy * dy) / grid.cell);
  if (!(steps > 2)) {
    PART[1] = 1;
    return;
  }
  let first = -1;
  let last = -1;
  for (let k = 0; k < steps; k += 1) {
    const a = k / steps;
    const b = (k + 1) / steps;
    if (!grid.touches(x0 + (x1 - x0) * a, y0 + (y1 - y0) * a, x0 + (x1 - x0) * b, y0 + (y1 - y0) * b, reach)) continue;
    if (first < 0) first = k;
    last = k;
  }
  if (first < 0) return;
  PART[0] = Math.max(0, first - 1) / steps;
  PART[1] = Math.min(steps, last + 2) / steps;
}

// The pieces strokeNearCells fills for each boat in turn.
let nearPieces = null;

// Strokes on `ctx` (device pixels; a layer over `box` of them) the pieces of the lines of boats
// [from, to) whose segments reach a marked cell of `grid`, in painter order, unclipped (a clip
// changes the rasteriser's antialiasing of the strokes).
function strokeNearCells(scene, style, ctx, grid, boats, box = WHOLE, from = 0, to = boats.length) {
  const s = scene.scale;
  ctx.save();
  ctx.setTransform(s, 0, 0, s, -box.x, -box.y);
  ctx.globalAlpha = 1;
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  const pieces = nearPieces ?? (nearPieces = createPieces());
  const layerScene = { ...scene, ctx };
  for (let b = from; b < to; b += 1) {
    const boat = boats[b];
    boatPieces(boat, 0, 0, grid, s, 'all', pieces);
    if (pieces.count > 0) strokeTrack(ctx, layerScene, style, boat.frame, null, pieces);
  }
  ctx.restore();
}

// Clears on `ctx` (a layer over `box` of the frame, drawing in the frame's device pixels) each run
// of the marked cells of a grid and copies it there from `from` (over the same box).
function copyCells(ctx, from, grid, box) {
  const n = grid.rects();
  for (let k = 0; k < 4 * n; k += 4) {
    const x = RECTS[k];
    const y = RECTS[k + 1];
    const cw = RECTS[k + 2];
    const ch = RECTS[k + 3];
    ctx.clearRect(x, y, cw, ch);
    ctx.drawImage(from, x - box.x, y - box.y, cw, ch, x, y, cw, ch);
  }
}

// Clips `ctx` (device pixels; a layer over `box` of them) to the marked cells of a grid, leaving it
// in the grid's pixels.
function clipToCells(ctx, grid, box = WHOLE) {
  ctx.setTransform(1, 0, 0, 1, -box.x, -box.y);
  ctx.globalAlpha = 1;
  ctx.beginPath();
  const n = grid.rects();
  for (let k = 0; k < 4 * n; k += 4) ctx.rect(RECTS[k], RECTS[k + 1], RECTS[k + 2], RECTS[k + 3]);
  ctx.clip();
}

// Clips `ctx` (device pixels; a layer over `box` of them) to the bounds of the marked cells of a
// grid, leaving it in the grid's pixels: where what is drawn through it holds its ink whole, one
// rectangle keeps the rasteriser's fast copy, where a clip of many cells blends every pixel
// through a mask.
function clipToBounds(ctx, grid, box = WHOLE) {
  const [x, y, w, h] = grid.bounds();
  ctx.setTransform(1, 0, 0, 1, -box.x, -box.y);
  ctx.globalAlpha = 1;
  ctx.beginPath();
  ctx.rect(x, y, w, h);
  ctx.clip();
}

// Lets a dragged frame's layers go (`release`) once MOVED_IDLE_MS pass without a moved frame.
function idleRelease(release) {
  let timer = null;
  const cancel = () => {
    if (timer !== null) globalThis.clearTimeout?.(timer);
    timer = null;
  };
  return {
    cancel,
    arm() {
      cancel();
      timer = globalThis.setTimeout?.(release, MOVED_IDLE_MS) ?? null;
      timer?.unref?.();
    },
  };
}

// What the layers of a dragged fleet's boats may take together: a layer each while they fit, else
// groups of boats in painter order.
const MOVED_LAYER_BYTES = 64 * 1024 * 1024;
const boatsPerLayer = (count, w, h) => Math.ceil(count / Math.max(1, Math.floor(MOVED_LAYER_BYTES / (w * h * 4))));

// A layer's place on the frame in device pixels: {x, y, w, h}; WHOLE for one at the frame's origin.
const WHOLE = Object.freeze({ x: 0, y: 0, w: 0, h: 0 });

// The box of a w x h frame that the strokes of `boats` reach (see cellBox).
function strokeBox(boats, w, h, scale) {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (let b = 0; b < boats.length; b += 1) {
    const { lines, reach } = boats[b];
    for (let l = 0; l < lines.length; l += 1) {
      const { xs, ys, n } = lines[l];
      for (let j = 0; j < n; j += 1) {
        const x = xs[j] * scale;
        const y = ys[j] * scale;
        if (x - reach < x0) x0 = x - reach;
        if (x + reach > x1) x1 = x + reach;
        if (y - reach < y0) y0 = y - reach;
        if (y + reach > y1) y1 = y + reach;
      }
    }
  }
  return cellBox(x0, y0, x1, y1, w, h, CELL_PX);
}

// The box of whole cells of a w x h frame over the device pixels (x0, y0)-(x1, y1) and a cell
// beyond, inside the frame (the frame itself for none): every cell lies wholly in it or out of it.
function cellBox(x0, y0, x1, y1, w, h, cell) {
  if (!(x0 <= x1 && y0 <= y1)) return { x: 0, y: 0, w, h };
  const left = Math.min(w - 1, Math.max(0, (Math.floor(x0 / cell) - 1) * cell));
  const top = Math.min(h - 1, Math.max(0, (Math.floor(y0 / cell) - 1) * cell));
  const right = Math.max(left + 1, Math.min(w, (Math.ceil(x1 / cell) + 1) * cell));
  const bottom = Math.max(top + 1, Math.min(h, (Math.ceil(y1 / cell) + 1) * cell));
  return { x: left, y: top, w: right - left, h: bottom - top };
}

// Whether box `a` holds box `b`.
const holds = (a, b) => a.x <= b.x && a.y <= b.y && a.x + a.w >= b.x + b.w && a.y + a.h >= b.y + b.h;

// The frame before of one view, kept while the payload, the view and everything the tracks are
// drawn with stay. A fleet keeps each boat (or group of boats) on a transparent layer of its own: a
// move draws again only a boat's strokes near its own moved stretches, not every boat's near every
// boat's, and composites the layers in painter order over the layer under the tracks where any of
// them changed.
function createMovedTracks(makeLayer) {
  let held = null;
  let scratch = null;
  let under = null;
  let groups = null;
  let based = null;
  // The part of the frame the boats' layers, their bases and the scratch layer cover (what the
  // strokes of a key reach): {x, y, w, h, key, fw, fh} for a frame fw x fh.
  let box = null;
  // The boats' vertices: each move's in the set the held frame's do not use.
  const vertices = createVertexBuffers();
  // The grids of a move's drawing.
  const pool = createGridPool();
  const dropBoxed = () => {
    freeLayer(scratch);
    scratch = null;
    for (const group of groups?.list ?? []) freeLayer(group);
    groups = null;
    based.forget(box?.key.payload);
    box = null;
  };
  const release = () => {
    held = null;
    vertices.release();
    pool.release();
    freeLayer(under);
    under = null;
    dropBoxed();
    based.release();
    idle.cancel();
  };
  const idle = idleRelease(release);
  function keyOf(scene, mode, slotHeld) {
    const numbers = slotHeld.inputs.numbers.slice(0, 9);
    for (const frame of scene.painterOrder) numbers.push(frame.index, frame.multiplier);
    return { mode, payload: scene.payload, map: slotHeld.map, methods: slotHeld.methods, inputs: { numbers, texts: slotHeld.inputs.texts } };
  }
  const sameKey = (a, b) => a.mode === b.mode && a.payload === b.payload && a.map === b.map
    && a.methods.every((m, i) => m === b.methods[i]) && sameInputs(a.inputs, b.inputs);
  based = createBasedTracks(makeLayer, sameKey, pool);
  // Segment highlights lie over the tracks in the same layer: a frame with them is drawn whole.
  const usable = (scene, target) => Boolean(finiteTimeWindow(scene.timeWindow)) && !scene.legPreviewPaint
    && scene.settings.percentileColoringEnabled !== true && (scene.payload.overlays?.segmentHighlights ?? []).length === 0
    && typeof target.context.clip === 'function';
  const fits = (made, w, h) => made && made.layer.width === w && made.layer.height === h;
  // The box of a key's layers, grown (their layers let go) where the strokes reach beyond it.
  function boxFor(scene, key, boats, w, h) {
    const reached = strokeBox(boats, w, h, scene.scale);
    const same = box && sameKey(box.key, key) && box.fw === w && box.fh === h;
    if (same && holds(box, reached)) return box;
    const x = same ? Math.min(box.x, reached.x) : reached.x;
    const y = same ? Math.min(box.y, reached.y) : reached.y;
    const right = same ? Math.max(box.x + box.w, reached.x + reached.w) : reached.x + reached.w;
    const bottom = same ? Math.max(box.y + box.h, reached.y + reached.h) : reached.y + reached.h;
    dropBoxed();
    box = { x, y, w: right - x, h: bottom - y, key, fw: w, fh: h };
    return box;
  }
  // The layers of a key over its box: [{layer, context, from, to}] over the boats [from, to), drawn
  // whole when made; none for one boat; null where a layer cannot be made.
  function groupsFor(scene, style, key, boats) {
    const size = boatsPerLayer(boats.length, box.w, box.h);
    if (boats.length <= 1 || boats.length <= size) return [];
    if (groups && sameKey(groups.key, key) && groups.count === boats.length && groups.list.every((g) => fits(g, box.w, box.h))) return groups.list;
    for (const group of groups?.list ?? []) freeLayer(group);
    groups = null;
    const list = [];
    for (let from = 0; from < boats.length; from += size) {
      const made = makeLayer(box.w, box.h, 'tracks');
      if (!made) return null;
      const to = Math.min(boats.length, from + size);
      made.context.setTransform(1, 0, 0, 1, 0, 0);
      made.context.clearRect(0, 0, box.w, box.h);
      strokeNearCells(scene, style, made.context, null, boats, box, from, to);
      list.push({ ...made, from, to, fresh: true });
    }
    groups = { key, count: boats.length, list };
    return list;
  }
  return {
    release,
    forget(payload) {
      if (held?.key.payload === payload) held = null;
      if (under?.key.payload === payload) {
        freeLayer(under);
        under = null;
      }
      if (groups?.key.payload === payload) {
        for (const group of groups.list) freeLayer(group);
        groups = null;
      }
      if (box?.key.payload === payload) dropBoxed();
      based.forget(payload);
    },
    // Draws the tracks of a transient frame into the slot `target` from the frame before; false when
    // there is none to start from (the caller draws them whole and then calls `drawn`).
    paint(scene, target, slotHeld, drawUnder) {
      const window = finiteTimeWindow(scene.timeWindow);
      if (!usable(scene, target)) return false;
      const key = keyOf(scene, target.mode, slotHeld);
      if (!held || !sameKey(held.key, key) || held.layer !== target.layer) return false;
      const { width: w, height: h } = target.layer;
      if (target.mode === 'base' && (!under || !sameKey(under.key, key) || !fits(under, w, h))) {
        freeLayer(under);
        const made = makeLayer(w, h, 'base');
        under = made ? { key, ...made, drawn: drawUnder(made) } : null;
      }
      if (target.mode === 'base' && !under) return false;
      const style = trackStyle(scene);
      const set = 1 - held.set;
      const boats = movedBoats(scene, style, vertices, set);
      if (boats.length !== held.boats.length) return false;
      const spans = [];
      if (window.from !== held.window.from) spans.push([Math.min(window.from, held.window.from), Math.max(window.from, held.window.from)]);
      if (window.to !== held.window.to) spans.push([Math.min(window.to, held.window.to), Math.max(window.to, held.window.to)]);
      boxFor(scene, key, boats, w, h);
      const layers = groupsFor(scene, style, key, boats);
      if (!layers) return false;
      // Boats on layers are drawn again from their kept bases.
      const kept = layers.length > 0 && based.prepare(scene, style, key, boats, held, window, w, h, box);
      // The scratch layer strokes the boats that no base keeps (and is let go while they keep one).
      if (kept && scratch) {
        freeLayer(scratch);
        scratch = null;
      }
      if (!kept && !fits(scratch, box.w, box.h)) {
        freeLayer(scratch);
        scratch = makeLayer(box.w, box.h, 'tracks');
      }
      if (!kept && !scratch) return false;
      // Each layer's cells reached by its own boats' moved stretches, and their union.
      pool.reset();
      const changed = pool.take(w, h);
      const parts = (layers.length > 0 ? layers : [{ from: 0, to: boats.length }]).map((group) => {
        const grid = pool.take(w, h);
        if (group.fresh) grid.markAll();
        markChanged(grid, held.boats, spans, scene.scale, group.from, group.to);
        markChanged(grid, boats, spans, scene.scale, group.from, group.to);
        changed.add(grid);
        return { group, grid };
      });
      const ctx = target.context;
      // Where every group has a layer of its own, each holding its boats' strokes whole, the frame
      // is composited again over the bounds of the changed cells. Outside the changed cells that
      // gives again what the frame holds (the same layers, in the same order).
      if (changed.marked > 0) {
        ctx.save();
        if (layers.length > 0) clipToBounds(ctx, changed);
        else clipToCells(ctx, changed);
        if (target.mode === 'base') ctx.drawImage(under.layer, 0, 0);
        else ctx.clearRect(0, 0, w, h);
        for (const { group, grid } of parts) {
          // A layer is composited before the scratch is used again: it then takes its strokes
          // from the scratch at once instead of from a copy of it.
          if (!group.fresh && grid.marked > 0 && kept) {
            group.context.setTransform(1, 0, 0, 1, -box.x, -box.y);
            group.context.globalAlpha = 1;
            const n = grid.rects();
            for (let k = 0; k < 4 * n; k += 4) group.context.clearRect(RECTS[k], RECTS[k + 1], RECTS[k + 2], RECTS[k + 3]);
            for (let i = group.from; i < group.to; i += 1) based.drawCells(group.context, i, grid);
          } else if (!group.fresh && grid.marked > 0) {
            scratch.context.setTransform(1, 0, 0, 1, -box.x, -box.y);
            scratch.context.clearRect(...grid.bounds());
            strokeNearCells(scene, style, scratch.context, grid, boats, box, group.from, group.to);
            if (group.context) {
              group.context.setTransform(1, 0, 0, 1, -box.x, -box.y);
              group.context.globalAlpha = 1;
              copyCells(group.context, scratch.layer, grid, box);
            }
          }
          group.fresh = false;
          ctx.drawImage(group.layer ?? scratch.layer, box.x, box.y);
        }
        ctx.restore();
      }
      held = { key, window, boats, layer: target.layer, set };
      idle.arm();
      scene.diagnostics.trackCellsRedrawn = changed.marked;
      scene.diagnostics.trackMovedLayers = layers.length;
      scene.diagnostics.trackBasedBoats = kept ? boats.length : 0;
      scene.diagnostics.trackBasesDrawn = kept ? based.drawn : 0;
      return (target.mode === 'base' ? under.drawn : null) ?? [];
    },
    // Keeps a frame drawn whole as the frame the next one starts from.
    drawn(scene, target, slotHeld) {
      if (!usable(scene, target)) {
        held = null;
        return;
      }
      const set = held ? 1 - held.set : 0;
      held = { key: keyOf(scene, target.mode, slotHeld), window: finiteTimeWindow(scene.timeWindow),
        boats: movedBoats(scene, trackStyle(scene), vertices, set), layer: target.layer, set };
    },
  };
}

// ---- the kept strokes of a dragged fleet's boats ----------------------------------------------------

// While the window's ends are dragged by short moves, each boat of a fleet on layers keeps for each
// stroke pass it is drawn with (a podium halo, the readability outline, the line: one colour and
// width at one alpha each) a plain layer of its strokes at full alpha between two times inside the
// window (its base). A move draws the boat's changed cells on its layer from those layers and the
// strokes of the window beside the base near them, each pass at its alpha, instead of every loop's
// strokes there. A base is drawn again inside the window, BASE_LAG_MOVES moves' length behind each
// moving end, when a move passes it or comes near it (a few boats a move, most urgent first, the
// first ones staggered). Strokes of one pass lie in one colour, so a base and the strokes beside it
// give what the pass's one path does but for the antialiasing where they meet; the cells where they
// meet are drawn from the boat's strokes alone.
const BASE_LAG_MOVES = 40;
const BASE_LAYER_BYTES = 192 * 1024 * 1024;

// The passes a boat's track is stroked with on the frame's context: [{color, width, alpha}], or null
// where its stroke is decorated in a way not known here. `plain` normalises colour texts.
function strokePasses(scene, style, frame, plain) {
  const calls = [];
  const recorder = {
    strokeStyle: '', lineWidth: 1, globalAlpha: 1, beginPath() {}, moveTo() {}, lineTo() {},
    stroke() {
      calls.push({ color: this.strokeStyle, width: this.lineWidth, alpha: this.globalAlpha });
    },
  };
  strokeTrack(recorder, { ...scene, ctx: recorder }, style, frame, [{ points: [{ x: 0, y: 0 }], kept: true }]);
  const decorated = Object.hasOwn(scene.ctx, 'stroke');
  const passes = [];
  for (const call of calls) {
    plain.strokeStyle = call.color;
    const color = plain.strokeStyle;
    const split = decorated ? globalThis.boatColorStrokePasses?.(scene.ctx, color) : [{ color, widthAdd: 0, alpha: 1 }];
    if (!Array.isArray(split)) return null;
    const width = Number(call.width) || 1;
    for (const pass of split) passes.push({ color: pass.color, width: pass.widthAdd > 0 ? width + pass.widthAdd : width, alpha: call.alpha * pass.alpha });
  }
  return passes;
}

// Whether a segment of a boat's kept vertices lies in a base (bf, bt): both ends strictly inside, so
// the window's interpolated ends never do.
const inBase = (ts, j, bf, bt) => bf < ts[j - 1] && bf < ts[j] && ts[j - 1] < bt && ts[j] < bt;

// Polylines in CSS pixels held flat: piece k's x, y pairs lie in `xy` from starts[k] up to the next
// piece's start (`length` for the last). A fill starts again from none, reusing the arrays.
function createPieces() {
  return { xy: new Float64Array(1024), length: 0, starts: [], count: 0 };
}
const NO_PIECES = Object.freeze({ xy: new Float64Array(0), length: 0, starts: Object.freeze([]), count: 0 });
const pieceEnd = (pieces, k) => (k + 1 < pieces.count ? pieces.starts[k + 1] : pieces.length);

function startPiece(pieces) {
  pieces.starts[pieces.count] = pieces.length;
  pieces.count += 1;
}

function pushPiecePoint(pieces, x, y) {
  if (pieces.length + 2 > pieces.xy.length) {
    const grown = new Float64Array(pieces.xy.length * 2);
    grown.set(pieces.xy.subarray(0, pieces.length));
    pieces.xy = grown;
  }
  pieces.xy[pieces.length] = x;
  pieces.xy[pieces.length + 1] = y;
  pieces.length += 2;
}

// The pieces of a boat's segments (`which`: those outside its base, those inside or all) that reach
// a marked cell of `grid` (all of them without a grid), filled into `into`.
function boatPieces(boat, bf, bt, grid, scale, which, into) {
  into.length = 0;
  into.count = 0;
  for (let l = 0; l < boat.lines.length; l += 1) {
    const { xs, ys, ts, n } = boat.lines[l];
    let open = false;
    for (let j = 1; j < n; j += 1) {
      if (which !== 'all' && inBase(ts, j, bf, bt) !== (which === 'base')) {
        open = false;
        continue;
      }
      let from = 0;
      let to = 1;
      if (grid) {
        reachedPart(grid, xs, ys, j, scale, boat.reach);
        from = PART[0];
        to = PART[1];
      }
      if (!(from < to)) {
        open = false;
        continue;
      }
      const dx = xs[j] - xs[j - 1];
      const dy = ys[j] - ys[j - 1];
      if (!open || from > 0) {
        startPiece(into);
        pushPiecePoint(into, xs[j - 1] + dx * from, ys[j - 1] + dy * from);
        open = true;
      }
      pushPiecePoint(into, xs[j - 1] + dx * to, ys[j - 1] + dy * to);
      if (to < 1) open = false;
    }
  }
  return into;
}

function markPieces(grid, pieces, scale, reach) {
  const { xy } = pieces;
  for (let p = 0; p < pieces.count; p += 1) {
    const end = pieceEnd(pieces, p);
    for (let k = pieces.starts[p] + 2; k < end; k += 2) grid.mark(xy[k - 2] * scale, xy[k - 1] * scale, xy[k] * scale, xy[k + 1] * scale, reach);
  }
}

// Strokes polylines of CSS pixels on a plain context (a layer over `box` of the device pixels) in one
// pass's colour and width, at full alpha.
function strokePieces(ctx, scale, pieces, pass, box = WHOLE) {
  if (pieces.count === 0) return;
  ctx.setTransform(scale, 0, 0, scale, -box.x, -box.y);
  ctx.globalAlpha = 1;
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  ctx.strokeStyle = pass.color;
  ctx.lineWidth = pass.width;
  ctx.beginPath();
  tracePieces(ctx, pieces);
  ctx.stroke();
}

function createBasedTracks(makeLayer, sameKey, pool) {
  let state = null;
  // Scratch layers, one for each use while a boat's layer is drawn: drawing again on a layer
  // composited since copies it whole.
  let scratches = [];
  // The pieces of a base, of the strokes beside it and of those where they join, refilled each use.
  const basePieces = createPieces();
  const tailPieces = createPieces();
  const wholePieces = createPieces();
  // How far each end moved a move, eased over the last moves.
  const pace = { from: 0, to: 0 };
  // Frees the layers of the bases and the scratches, and of a list of bases being set up.
  const dropLayers = (list = state?.list) => {
    for (const entry of list ?? []) for (const pass of entry.passes ?? []) freeLayer(pass.made);
    for (const made of scratches) freeLayer(made);
    scratches = [];
  };
  const release = () => {
    dropLayers();
    state = null;
    for (const pieces of [basePieces, tailPieces, wholePieces]) pieces.xy = new Float64Array(1024);
    pace.from = 0;
    pace.to = 0;
  };
  const ease = (pace, delta) => (pace > 0 ? pace * 0.5 + delta * 0.5 : delta);
  function build(scene, entry, boat, window, lagFrom, lagTo) {
    const { w, h, box } = state;
    const bf = window.from + lagFrom;
    const bt = window.to - lagTo;
    const s = scene.scale;
    const pieces = bf < bt ? boatPieces(boat, bf, bt, null, s, 'base', basePieces) : NO_PIECES;
    for (const pass of entry.passes) {
      const { context } = pass.made;
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.clearRect(0, 0, box.w, box.h);
      strokePieces(context, s, pieces, pass, box);
    }
    // Where the base meets the strokes beside it their antialiased caps would lie on each other:
    // those cells are drawn from the boat's strokes alone.
    entry.joins = createCellGrid(w, h);
    for (const { xs, ys, ts, n } of boat.lines) {
      for (let j = 1; j + 1 < n; j += 1) {
        if (inBase(ts, j, bf, bt) !== inBase(ts, j + 1, bf, bt)) entry.joins.mark(xs[j] * s, ys[j] * s, xs[j] * s, ys[j] * s, boat.reach);
      }
    }
    entry.bf = bf;
    entry.bt = bt;
    state.drawn += 1;
  }
  // A base for each boat over `box` of the frame; false where the passes are not known or the
  // layers do not fit.
  function start(scene, style, key, boats, w, h, box) {
    dropLayers();
    state = null;
    const first = makeLayer(box.w, box.h, 'tracks', true);
    if (!first) return false;
    scratches = [first];
    const list = [];
    let bytes = 0;
    let most = 0;
    for (const boat of boats) {
      const passes = strokePasses(scene, style, boat.frame, first.context);
      if (!passes) return false;
      bytes += passes.length * box.w * box.h * 4;
      if (bytes > BASE_LAYER_BYTES) return false;
      most = Math.max(most, 2 * passes.length);
      list.push({ passes, bf: 0, bt: 0, joins: null });
    }
    const made = () => {
      while (scratches.length < most) {
        const layer = makeLayer(box.w, box.h, 'tracks', true);
        if (!layer) return false;
        scratches.push(layer);
      }
      for (const entry of list) {
        for (const pass of entry.passes) {
          pass.made = makeLayer(box.w, box.h, 'tracks', true);
          if (!pass.made) return false;
        }
      }
      return true;
    };
    if (!made()) {
      dropLayers(list);
      return false;
    }
    state = { key, w, h, box, list, built: false, drawn: 0 };
    return true;
  }
  // Draws on a scratch layer what `fill` gives and `pieces` of one pass, then composites it at the
  // pass's alpha through the cells onto `ctx`.
  function compose(ctx, cells, pass, k, pieces, fill) {
    if (cells.marked === 0) return;
    const { layer, context: sc } = scratches[k % scratches.length];
    const { box } = state;
    sc.setTransform(1, 0, 0, 1, -box.x, -box.y);
    sc.globalAlpha = 1;
    sc.clearRect(...cells.bounds());
    if (fill) {
      sc.save();
      clipToCells(sc, cells, box);
      sc.drawImage(fill, box.x, box.y);
      sc.restore();
    }
    strokePieces(sc, state.scale, pieces, pass, box);
    ctx.save();
    clipToCells(ctx, cells, box);
    ctx.globalAlpha = pass.alpha;
    ctx.drawImage(layer, box.x, box.y);
    ctx.restore();
  }
  return {
    release,
    forget(payload) {
      if (state?.key?.payload === payload) {
        dropLayers();
        state = null;
      }
    },
    // Sets the bases up for a moved frame, drawing again those that are due; false where the frame
    // keeps none.
    prepare(scene, style, key, boats, held, window, w, h, box) {
      pace.from = ease(pace.from, Math.abs(window.from - held.window.from));
      pace.to = ease(pace.to, Math.abs(window.to - held.window.to));
      const lagFrom = BASE_LAG_MOVES * pace.from;
      const lagTo = BASE_LAG_MOVES * pace.to;
      // Moves long against the window keep no base (each would pass it): their layers are let go
      // until the moves are short again, when every base is drawn anew.
      if (boats.length === 0 || lagFrom + lagTo > (window.to - window.from) / 2) {
        if (state && !state.failed) {
          dropLayers();
          state = null;
        }
        return false;
      }
      const same = state && sameKey(state.key, key) && state.w === w && state.h === h && (state.failed || state.box === box);
      // A view whose bases could not be set up does not try again.
      if (same && state.failed) return false;
      if ((!same || state.list.length !== boats.length) && !start(scene, style, key, boats, w, h, box)) {
        release();
        state = { key, w, h, failed: true };
        return false;
      }
      state.scale = scene.scale;
      state.boats = boats;
      state.drawn = 0;
      const n = boats.length;
      if (!state.built) {
        // Staggered, so that the bases come due on different moves.
        state.list.forEach((entry, i) => {
          const f = 0.25 + (0.75 * (i + 1)) / n;
          build(scene, entry, boats[i], window, lagFrom * f, lagTo * f);
        });
        state.built = true;
        return true;
      }
      const due = [];
      state.list.forEach((entry, i) => {
        const marginFrom = entry.bf - window.from;
        const marginTo = window.to - entry.bt;
        if (marginFrom < 0 || marginTo < 0) {
          build(scene, entry, boats[i], window, lagFrom, lagTo);
          return;
        }
        const soon = Math.min(lagFrom > 0 ? marginFrom / lagFrom : Infinity, lagTo > 0 ? marginTo / lagTo : Infinity);
        if (soon < 0.25 || marginFrom > 2 * lagFrom || marginTo > 2 * lagTo) due.push({ i, soon });
      });
      due.sort((a, b) => a.soon - b.soon);
      for (const { i } of due.slice(0, Math.ceil((2 * n) / BASE_LAG_MOVES))) build(scene, state.list[i], boats[i], window, lagFrom, lagTo);
      return true;
    },
    get drawn() {
      return state?.drawn ?? 0;
    },
    // Draws boat i in the marked cells of `grid` on `ctx` (cleared there): its base, the strokes of
    // the window beside it and, where they join, its strokes alone.
    drawCells(ctx, i, grid) {
      const entry = state.list[i];
      const boat = state.boats[i];
      const s = state.scale;
      const { w, h } = state;
      const joined = grid.both(entry.joins, pool.take(w, h));
      const rest = grid.without(entry.joins, pool.take(w, h));
      const tail = boatPieces(boat, entry.bf, entry.bt, rest, s, 'tail', tailPieces);
      const tailed = pool.take(w, h);
      markPieces(tailed, tail, s, boat.reach);
      const mixed = rest.both(tailed, pool.take(w, h));
      const plain = rest.without(tailed, pool.take(w, h));
      const whole = joined.marked > 0 ? boatPieces(boat, entry.bf, entry.bt, joined, s, 'all', wholePieces) : NO_PIECES;
      let k = 0;
      for (const pass of entry.passes) {
        // At full alpha the strokes beside the base go straight over it: the same union.
        const over = pass.alpha === 1 ? rest : plain;
        if (over.marked > 0) {
          ctx.save();
          clipToCells(ctx, over, state.box);
          ctx.globalAlpha = pass.alpha;
          ctx.drawImage(pass.made.layer, state.box.x, state.box.y);
          ctx.restore();
        }
        compose(ctx, mixed, pass, k++, tail, pass.alpha === 1 ? null : pass.made.layer);
        compose(ctx, joined, pass, k++, whole, null);
      }
    },
  };
}

// ---- the kept text of dragged frames -------------------------------------------------------------------

// What a label's ink reaches beyond the box its caller gives (CSS pixels): the readability outline
// and the rasteriser's antialiasing.
const TEXT_REACH_PX = 4;
// Labels are small: a finer grid than the tracks' draws fewer of them again.
const TEXT_CELL_PX = 16;
// What the layers of a dragged frame's labels may take together, and the fewest labels a layer.
const TEXT_LAYER_BYTES = 24 * 1024 * 1024;
const TEXT_LAYER_LABELS = 64;

const sameLabel = (a, b) => a.index === b.index && a.label === b.label && a.x === b.x && a.y === b.y && a.color === b.color;

// While the time window is dragged, the maneuver labels of a frame are kept on transparent layers,
// each holding a run of them in painter order, composited into one layer that the frame composites
// at their place in painter order. A move draws again, on each layer, only the cells of a grid that
// its labels leaving or entering the window reach, with its labels there in order (on a scratch
// layer, unclipped, then copied cell by cell), so each pixel is what drawing them on the frame gives
// but for the rounding of the composites.
function createKeptText(makeLayer) {
  let held = null;
  let scratch = null;
  // The grids of a move's drawing.
  const pool = createGridPool();
  const release = () => {
    for (const made of held ? [held.top, ...held.blocks] : []) freeLayer(made);
    held = null;
    freeLayer(scratch);
    scratch = null;
    pool.release();
    idle.cancel();
  };
  const idle = idleRelease(release);
  const fits = (made, w, h) => made && made.layer.width === w && made.layer.height === h;
  // The box of a w x h frame that the labels' ink reaches (see cellBox).
  function inkBox(items, w, h, scale) {
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    const reach = TEXT_REACH_PX * scale;
    for (let i = 0; i < items.length; i += 1) {
      const { box } = items[i];
      const a = box[0];
      const b = box[1];
      const c = box[2];
      const d = box[3];
      x0 = Math.min(x0, Math.min(a, c) * scale - reach);
      x1 = Math.max(x1, Math.max(a, c) * scale + reach);
      y0 = Math.min(y0, Math.min(b, d) * scale - reach);
      y1 = Math.max(y1, Math.max(b, d) * scale + reach);
    }
    return cellBox(x0, y0, x1, y1, w, h, TEXT_CELL_PX);
  }
  // A layer that draws boat colours as the frame's context does; null where it cannot.
  const layerFor = (made, ctx, decorated) => (made && (!decorated || globalThis.shareBoatColorCanvas?.(ctx, made.context) === true) ? made : null);
  // Whether the ink of a label reaches a marked cell of `grid`.
  const inkTouches = (grid, item, scale) => grid.touches(item.box[0] * scale, item.box[1] * scale, item.box[2] * scale, item.box[3] * scale, TEXT_REACH_PX * scale);
  // Marks on `grid` the cells that the labels in one of two lists (each in ascending `index`) and not
  // in the other reach.
  function markDifferent(grid, before, after, scale) {
    const mark = (item) => grid.mark(item.box[0] * scale, item.box[1] * scale, item.box[2] * scale, item.box[3] * scale, TEXT_REACH_PX * scale);
    let i = 0;
    let j = 0;
    while (i < before.length || j < after.length) {
      const a = before[i];
      const b = after[j];
      if (a && b && a.index === b.index) {
        if (!sameLabel(a, b)) {
          mark(a);
          mark(b);
        }
        i += 1;
        j += 1;
      } else if (a && (!b || a.index < b.index)) {
        mark(a);
        i += 1;
      } else {
        mark(b);
        j += 1;
      }
    }
  }
  // The labels of a list whose index lies in [from, to), written into `out` when given.
  const within = (items, from, to, out = []) => {
    let n = 0;
    for (let i = 0; i < items.length; i += 1) {
      const item = items[i];
      if (item.index >= from && item.index < to) {
        out[n] = item;
        n += 1;
      }
    }
    out.length = n;
    return out;
  };
  // A layer's labels go to the one of its two lists it does not hold; the labels drawn again to one
  // list for all.
  const ownList = (block) => (block.lists[0] === block.items ? block.lists[1] : block.lists[0]);
  const near = [];
  // Clears a layer over `box` of the frame where given (device pixels of the frame), else whole, and
  // leaves it drawing in the frame's CSS pixels.
  function clear(context, scale, box, x = box.x, y = box.y, w = box.w, h = box.h) {
    context.setTransform(1, 0, 0, 1, -box.x, -box.y);
    context.clearRect(x, y, w, h);
    context.setTransform(scale, 0, 0, scale, -box.x, -box.y);
    context.globalAlpha = 1;
  }
  // The layers of a w x h frame drawn whole over `box` of it: [{from, to, layer, context, items}]
  // and the composite, or null. The runs are as many as layers of the frame's size would be (their
  // split decides how the labels' pixels are composited).
  function build(ctx, decorated, items, fw, fh, box, scale, draw) {
    const { w, h } = box;
    const most = Math.max(1, Math.floor(TEXT_LAYER_BYTES / (fw * fh * 4)) - 1);
    const kept = held ? [held.top, ...held.blocks] : [];
    const reuse = held && fits(held.top, w, h) ? kept : [];
    if (reuse.length === 0) for (const made of kept) freeLayer(made);
    const take = () => layerFor(reuse.shift() ?? makeLayer(w, h, 'tracks'), ctx, decorated);
    const top = take();
    if (!top) return null;
    // The runs are composited through a clip.
    const count = typeof top.context.clip === 'function' ? Math.max(1, Math.min(most, Math.floor(items.length / TEXT_LAYER_LABELS))) : 1;
    const blocks = [];
    for (let k = 0; k < count && count > 1; k += 1) {
      const made = take();
      if (!made) return null;
      const from = k === 0 ? -Infinity : items[Math.floor((items.length * k) / count)].index;
      const to = k === count - 1 ? Infinity : items[Math.floor((items.length * (k + 1)) / count)].index;
      const own = within(items, from, to);
      clear(made.context, scale, box);
      draw(made.context, own);
      blocks.push({ layer: made.layer, context: made.context, from, to, items: own, lists: [own, []] });
    }
    clear(top.context, scale, box);
    if (blocks.length === 0) draw(top.context, items);
    top.context.setTransform(1, 0, 0, 1, 0, 0);
    for (const block of blocks) top.context.drawImage(block.layer, 0, 0);
    for (const made of reuse) freeLayer(made);
    return { top: { layer: top.layer, context: top.context, items: blocks.length === 0 ? items : null }, blocks };
  }
  // Two lists of labels in turn: the one the layers do not hold is lent to the next frame.
  const lists = [[], []];
  return {
    release,
    items: () => (held?.top.items === lists[0] ? lists[1] : lists[0]),
    // The layers stay for the next frame to draw on; only the key lets go of the payload.
    forget(payload) {
      if (held?.key.payload === payload) held = { ...held, key: { ...held.key, payload: null } };
    },
    // Draws a transient frame's labels (`items`: {index, label, x, y, color, box: [x0, y0, x1, y1]} in
    // CSS pixels, in painter order) with `draw(context, items)` through the kept layers; false where
    // no layer can be made (the caller draws them on the frame).
    paint(scene, items, font, draw) {
      const { ctx, canvas, scale } = scene;
      const w = canvas.width;
      const h = canvas.height;
      if (typeof ctx.drawImage !== 'function') return false;
      // A context decorated by the readability style draws its text through it on the layers too.
      const backdrop = globalThis.boatColorCanvasBackdrop?.(ctx) ?? '';
      const decorated = backdrop !== '';
      if (!decorated && Object.hasOwn(ctx, 'fillText')) return false;
      const key = { payload: scene.payload, fill: ctx.fillText, backdrop, font, scale };
      // The layers cover the part of the frame the labels reach: labels beyond it draw them anew.
      const reached = inkBox(items, w, h, scale);
      const same = held && held.fw === w && held.fh === h && holds(held.box, reached) && fits(held.top, held.box.w, held.box.h)
        && held.key.payload === key.payload && held.key.fill === key.fill
        && held.key.backdrop === key.backdrop && held.key.font === key.font && held.key.scale === key.scale;
      pool.reset();
      const parts = same ? (held.blocks.length > 0 ? held.blocks : [held.top]).map((block) => {
        const grid = pool.take(w, h, TEXT_CELL_PX);
        const own = block === held.top ? items : within(items, block.from, block.to, ownList(block));
        markDifferent(grid, block.items, own, scale);
        return { block, grid, own };
      }) : [];
      const changed = pool.take(w, h, TEXT_CELL_PX);
      for (const { grid } of parts) changed.add(grid);
      // Past half the cells the layers are drawn whole.
      let redrawn = 0;
      if (!same || changed.marked * 2 > Math.ceil(w / TEXT_CELL_PX) * Math.ceil(h / TEXT_CELL_PX)) {
        // Layers that cover the labels are drawn on again.
        const box = held && held.fw === w && held.fh === h && holds(held.box, reached) ? held.box : reached;
        const built = build(ctx, decorated, items, w, h, box, scale, draw);
        if (!built) {
          release();
          return false;
        }
        held = { key, box, fw: w, fh: h, ...built };
        redrawn = -1;
      } else if (changed.marked > 0) {
        const { box } = held;
        if (!fits(scratch, box.w, box.h)) {
          freeLayer(scratch);
          scratch = makeLayer(box.w, box.h, 'tracks');
        }
        scratch = layerFor(scratch, ctx, decorated);
        if (!scratch) {
          release();
          return false;
        }
        const top = held.blocks.length > 0 ? held.top.context : null;
        // The blocks hold their labels whole: the top layer is composited again from them over the
        // bounds of the changed cells, which outside those cells gives again what it holds.
        if (top) {
          top.save();
          clipToBounds(top, changed, box);
          top.clearRect(0, 0, w, h);
        }
        for (const { block, grid, own } of parts) {
          block.items = own;
          if (grid.marked > 0) {
            let count = 0;
            for (let i = 0; i < own.length; i += 1) {
              if (!inkTouches(grid, own[i], scale)) continue;
              near[count] = own[i];
              count += 1;
            }
            near.length = count;
            redrawn += count;
            clear(scratch.context, scale, box, ...grid.bounds());
            draw(scratch.context, near);
            const k = block.context;
            k.setTransform(1, 0, 0, 1, -box.x, -box.y);
            copyCells(k, scratch.layer, grid, box);
          }
          // Composited before the scratch is used again, the layer takes the scratch's labels at
          // once rather than from a copy of it.
          top?.drawImage(block.layer, box.x, box.y);
        }
        top?.restore();
      }
      held.key = key;
      ctx.save();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = 1;
      ctx.drawImage(held.top.layer, held.box.x, held.box.y);
      ctx.restore();
      idle.arm();
      scene.diagnostics.textRedrawn = redrawn;
      scene.diagnostics.textLayers = held.blocks.length || 1;
      return true;
    },
  };
}

// ---- geometric layers ---------------------------------------------------------------------------------

function paintBackground(scene, paintOptions, getSeaColor) {
  const { ctx, width, height } = scene;
  if (paintOptions.transparent !== true) {
    const background = paintOptions.backgroundColor;
    if (background && typeof background === 'object' && background.type === 'linear_vertical') {
      const gradient = ctx.createLinearGradient(0, 0, 0, height);
      gradient.addColorStop(0, background.top);
      gradient.addColorStop(1, background.bottom);
      ctx.fillStyle = gradient;
    } else {
      ctx.fillStyle = typeof background === 'string' && background ? background : getSeaColor() || DEFAULT_SEA;
    }
    ctx.fillRect(0, 0, width, height);
  }
  const bitmap = scene.mapUnderlay?.bitmap;
  if (bitmap) {
    try {
      ctx.drawImage(bitmap, 0, 0, width, height);
    } catch {
      // an unusable bitmap leaves the sea colour
    }
  }
}

function paintGrid(scene) {
  const { ctx, grid, rendering, sx, sy, width, height } = scene;
  const step = Number(grid?.stepMeters);
  if (!(step > 0) || !Number.isFinite(grid.firstXM) || !Number.isFinite(grid.lastXM)) return;
  if ((grid.lastXM - grid.firstXM) / step > 2000 || (grid.lastYM - grid.firstYM) / step > 2000) return;
  ctx.save();
  ctx.strokeStyle = rendering.gridColor ?? '#386682';
  ctx.globalAlpha = num(rendering.gridOpacity, 0.32);
  ctx.lineWidth = Math.max(0.5, num(rendering.gridLineWidth, 0.95));
  ctx.beginPath();
  for (let x = grid.firstXM; x <= grid.lastXM + step / 2; x += step) {
    ctx.moveTo(sx(x), 0);
    ctx.lineTo(sx(x), height);
  }
  for (let y = grid.firstYM; y <= grid.lastYM + step / 2; y += step) {
    ctx.moveTo(0, sy(y));
    ctx.lineTo(width, sy(y));
  }
  ctx.stroke();
  ctx.restore();
}

const screenFinite = (p) => p && Number.isFinite(p.x) && Number.isFinite(p.y);

function dot(ctx, x, y, radius, fill) {
  ctx.beginPath();
  ctx.arc(x, y, radius, 0, Math.PI * 2);
  ctx.fillStyle = fill;
  ctx.fill();
}

function paintReachStarts(scene) {
  const { ctx, payload, toScreen } = scene;
  const overlays = payload.overlays ?? {};
  const start = (overlays.startFinishLines ?? []).find((line) => lower(line?.kind) === 'start');
  if (!start) return;
  for (const reach of overlays.reachStarts ?? []) {
    const a = toScreen(start.aX, start.aY);
    const b = toScreen(start.bX, start.bY);
    const m1 = toScreen(reach.m1X, reach.m1Y);
    const green = toScreen(reach.greenX, reach.greenY);
    if (![a, b, m1, green].every(screenFinite)) continue;
    ctx.save();
    ctx.setLineDash([7, 5]);
    ctx.strokeStyle = 'rgba(20,54,67,0.52)';
    ctx.lineWidth = 1.25;
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(m1.x, m1.y);
    ctx.moveTo(b.x, b.y);
    ctx.lineTo(m1.x, m1.y);
    ctx.stroke();
    ctx.setLineDash([]);
    dot(ctx, green.x, green.y, 4.4, '#35d46a');
    dot(ctx, m1.x, m1.y, 5.4, '#ffe16e');
    ctx.fillStyle = 'rgba(20,54,67,0.92)';
    ctx.font = `600 ${Math.round(10 * scene.textScale)}px ${scene.rendering.boatLabel.fontFamily ?? 'IBM Plex Sans, sans-serif'}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'bottom';
    ctx.fillText('M1', m1.x, m1.y - 7);
    ctx.restore();
    scene.obstacles.add({ x: m1.x - 12, y: m1.y - 22, w: 24, h: 28 });
  }
}

function paintProgressLines(scene) {
  const { ctx, payload, settings, frames, width, sy } = scene;
  const showLines = settings.showDistanceLines === true;
  const showLeader = settings.showLeaderDistanceLine === undefined ? showLines : settings.showLeaderDistanceLine === true;
  const thickness = num(settings.lineThickness, 2);
  for (const line of payload.overlays?.distanceLines ?? []) {
    if (line?.isLeader ? !showLeader : !showLines) continue;
    const frame = frames[line.logIndex];
    if (!frame?.visible || !frame.anchor) continue;
    const y = sy(frame.anchor.y);
    if (!Number.isFinite(y)) continue;
    ctx.save();
    ctx.strokeStyle = line.color || frame.color;
    ctx.lineWidth = Math.max(1, thickness * 0.9);
    ctx.beginPath();
    ctx.moveTo(0, y);
    ctx.lineTo(width, y);
    ctx.stroke();
    ctx.restore();
    scene.anyProgressLine = true;
    if (line.isLeader) scene.leaderLines.add(line.logIndex);
  }
}

function pointsOf(entry) {
  if (Array.isArray(entry)) return entry;
  if (Array.isArray(entry?.points)) return entry.points;
  return [];
}

function paintBoundaries(scene) {
  const { ctx, payload, toScreen } = scene;
  for (const boundary of payload.overlays?.xmlBoundaries ?? []) {
    const points = pointsOf(boundary).map((p) => toScreen(p.x, p.y)).filter(screenFinite);
    if (points.length < 2) continue;
    ctx.save();
    ctx.strokeStyle = pointsOf(boundary)[0]?.color || 'rgba(28,68,102,0.95)';
    ctx.lineWidth = 2.2;
    ctx.beginPath();
    points.forEach((p, i) => (i === 0 ? ctx.moveTo(p.x, p.y) : ctx.lineTo(p.x, p.y)));
    ctx.closePath();
    ctx.stroke();
    ctx.restore();
  }
}

function paintRoundingCuts(scene) {
  const { ctx, payload, settings, width, sy, textScale, rendering } = scene;
  const cuts = payload.overlays?.roundingCuts ?? [];
  cuts.forEach((cut, index) => {
    const y = sy(cut.y);
    if (!Number.isFinite(y)) return;
    ctx.save();
    if (settings.reportRoundingCutMarkers) {
      ctx.strokeStyle = 'rgba(216,222,226,0.75)';
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(width, y);
      ctx.stroke();
    } else {
      ctx.setLineDash([10, 7]);
      ctx.strokeStyle = '#ffffff';
      ctx.lineWidth = 4.2;
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(width, y);
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.strokeStyle = 'rgba(22,82,128,0.92)';
      ctx.lineWidth = 2;
      ctx.stroke();
      const label = String(cut.label ?? '').trim();
      if (index === 0 && label) {
        ctx.font = `600 ${Math.round(10 * textScale)}px ${rendering.boatLabel.fontFamily ?? 'IBM Plex Sans, sans-serif'}`;
        const w = ctx.measureText(label).width + 10 * textScale;
        const h = 16 * textScale;
        ctx.fillStyle = 'rgba(244,248,253,0.92)';
        ctx.fillRect(4, y - h - 3, w, h);
        ctx.fillStyle = 'rgba(22,82,128,0.96)';
        ctx.textAlign = 'left';
        ctx.textBaseline = 'middle';
        ctx.fillText(label, 4 + 5 * textScale, y - 3 - h / 2);
        scene.obstacles.add({ x: 4, y: y - h - 3, w, h });
      }
    }
    ctx.restore();
  });
}

// A run of a level, joined to the exact window ends of the path it overlaps: {level, start, end,
// head, tail} (head and tail are screen points or null), or {points} for a path no run touched.
function runPolyline(scene, level, run, paths, used) {
  const ts = trackLevelColumn(level, 'ts');
  const start = run.pointOffset;
  const end = run.pointOffset + run.pointCount;
  const pathIndex = paths.findIndex((p) => p.sourceStartIndex <= run.sourceEndIndex && p.sourceEndIndex >= run.sourceStartIndex);
  const path = pathIndex >= 0 ? paths[pathIndex] : null;
  if (path) used.add(pathIndex);
  const head = path && path.start.timestampMs < ts[start] ? screenAnchor(scene, path.start) : null;
  const tail = path && path.end.timestampMs > ts[end - 1] ? screenAnchor(scene, path.end) : null;
  return { level, start, end, head, tail };
}

const screenAnchor = (scene, anchor) => ({ ...scene.toScreen(anchor.x, anchor.y), rank: anchor.colorRank, t: anchor.timestampMs });

// The level a frame's track is drawn at, and its polylines: the runs cut to the time window joined
// to the exact window ends, and the window ends alone of paths no run touched.
function trackLevelOf(scene, frame) {
  return levelsOf(frame.log).find((l) => l.lod === scene.lodNumber) ?? levelZero(frame.log);
}

function trackPolylines(scene, frame, level) {
  const used = new Set();
  const polylines = (frame.runsByLod.get(level.lod) ?? []).map((run) => runPolyline(scene, level, run, frame.paths, used));
  frame.paths.forEach((path, i) => {
    if (!used.has(i)) polylines.push({ points: [screenAnchor(scene, path.start), screenAnchor(scene, path.end)] });
  });
  return polylines;
}

const trackLineWidth = (scene, frame) => Math.max(0.8, num(scene.settings.lineThickness, 2)) * (scene.legPreviewPaint ? 0.7 : frame.multiplier);

// The screen points of a polyline (for the per-segment colours and the identity dots).
function polylinePoints(scene, line) {
  if (line.points) return line.points;
  const x = trackLevelColumn(line.level, 'x');
  const y = trackLevelColumn(line.level, 'y');
  const ranks = trackLevelColumn(line.level, 'colorRank');
  const points = [];
  if (line.head) points.push(line.head);
  for (let i = line.start; i < line.end; i += 1) points.push({ x: scene.sx(x[i]), y: scene.sy(y[i]), rank: ranks[i] ?? NO_RANK });
  if (line.tail) points.push(line.tail);
  return points;
}

// Points of a stroked polyline within this many device pixels of the last point traced (in x and in
// y) are left out: the stroke moves by less than that, and the rasteriser has fewer edges to cover.
const TRACE_STEP_PX = 0.3;

// Calls visit(x, y, t) for each point a polyline is stroked through: its first and last points
// (head and tail included) always, the others unless within TRACE_STEP_PX device pixels of the last
// one visited (all of them for points kept so already). With `sink` the level's points go to
// keepVertex(sink, ...) instead, as numbers that need no boxing for a call.
function tracedPoints(scene, line, visit, sink = null) {
  const step = line.kept ? 0 : TRACE_STEP_PX / scene.scale;
  if (line.points) {
    keptScreenPoints(line.points, step, (p) => visit(p.x, p.y, p.t));
    return;
  }
  const x = trackLevelColumn(line.level, 'x');
  const y = trackLevelColumn(line.level, 'y');
  const time = trackLevelColumn(line.level, 'ts');
  const { ppm, width, height } = scene;
  const ox = width / 2 - num(scene.camera.centerXM, 0) * ppm;
  const oy = height / 2 + num(scene.camera.centerYM, 0) * ppm;
  const last = line.end - 1;
  let first = true;
  // The last point visited lies in LAST: a head's coordinates, read from an object, would else box
  // every point of the walk.
  LAST[0] = Number.NaN;
  LAST[1] = Number.NaN;
  if (line.head) {
    visit(line.head.x, line.head.y, line.head.t);
    LAST[0] = line.head.x;
    LAST[1] = line.head.y;
    first = false;
  }
  for (let i = line.start; i < line.end; i += 1) {
    const px = ox + x[i] * ppm;
    const py = oy - y[i] * ppm;
    if (!first && i !== last && Math.abs(px - LAST[0]) < step && Math.abs(py - LAST[1]) < step) continue;
    first = false;
    if (sink) keepVertex(sink, px, py, time[i]);
    else visit(px, py, time[i]);
    LAST[0] = px;
    LAST[1] = py;
  }
  if (line.tail) visit(line.tail.x, line.tail.y, line.tail.t);
  if (line.end - line.start === 1 && !line.head && !line.tail) visit(ox + x[line.start] * ppm + 0.01, oy - y[line.start] * ppm, time[line.start]);
}

const LAST = new Float64Array(2);

// Adds a polyline to the current path.
function tracePolyline(ctx, scene, line) {
  let first = true;
  tracedPoints(scene, line, (x, y) => {
    if (first) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    first = false;
  });
}

// Calls visit(p) for screen points but those within `step` of the last one visited (the first and
// last always).
function keptScreenPoints(points, step, visit) {
  visit(points[0]);
  let lx = points[0].x;
  let ly = points[0].y;
  const last = points.length - 1;
  for (let i = 1; i <= last; i += 1) {
    const p = points[i];
    if (i < last && Math.abs(p.x - lx) < step && Math.abs(p.y - ly) < step) continue;
    visit(p);
    lx = p.x;
    ly = p.y;
  }
}

// Adds screen points to the current path, leaving out those within `step` of the last one traced
// but for the last.
function traceScreenPoints(ctx, points, step) {
  let first = true;
  keptScreenPoints(points, step, (p) => {
    if (first) ctx.moveTo(p.x, p.y); else ctx.lineTo(p.x, p.y);
    first = false;
  });
}

// The points of a polyline whose segments are stroked one by one: those within `step` of the last
// point kept are left out, but for the last.
function steppedPoints(points, step) {
  if (points.length < 3) return points;
  const kept = [points[0]];
  let previous = points[0];
  const last = points.length - 1;
  for (let i = 1; i <= last; i += 1) {
    const p = points[i];
    if (i < last && Math.abs(p.x - previous.x) < step && Math.abs(p.y - previous.y) < step) continue;
    kept.push(p);
    previous = p;
  }
  return kept;
}

// Strokes all polylines as one path, or the pieces given instead (CSS pixels, every point kept).
function strokePolylines(ctx, scene, lines, pieces = null) {
  if (pieces) {
    if (pieces.count === 0) return;
    ctx.beginPath();
    tracePieces(ctx, pieces);
    ctx.stroke();
    return;
  }
  if (lines.length === 0) return;
  ctx.beginPath();
  for (const line of lines) tracePolyline(ctx, scene, line);
  ctx.stroke();
}

// Adds pieces to the current path.
function tracePieces(ctx, pieces) {
  const { xy } = pieces;
  for (let p = 0; p < pieces.count; p += 1) {
    const start = pieces.starts[p];
    const end = pieceEnd(pieces, p);
    ctx.moveTo(xy[start], xy[start + 1]);
    for (let k = start + 2; k < end; k += 2) ctx.lineTo(xy[k], xy[k + 1]);
  }
}

// Pieces as polylines of kept points.
function piecePolylines(pieces) {
  const polylines = [];
  for (let p = 0; p < pieces.count; p += 1) {
    const points = [];
    for (let k = pieces.starts[p], end = pieceEnd(pieces, p); k < end; k += 2) points.push({ x: pieces.xy[k], y: pieces.xy[k + 1] });
    polylines.push({ points, kept: true });
  }
  return polylines;
}

function strokePolyline(ctx, points, step) {
  if (points.length === 0) return;
  ctx.beginPath();
  traceScreenPoints(ctx, points, step);
  if (points.length === 1) ctx.lineTo(points[0].x + 0.01, points[0].y);
  ctx.stroke();
}

function identityDots(ctx, points, radius, color) {
  let travelled = 0;
  let next = 54;
  ctx.fillStyle = color;
  for (let i = 1; i < points.length; i += 1) {
    const a = points[i - 1];
    const b = points[i];
    const length = Math.hypot(b.x - a.x, b.y - a.y);
    while (length > 0 && travelled + length >= next) {
      const f = (next - travelled) / length;
      dot(ctx, a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, radius, color);
      next += 120;
    }
    travelled += length;
  }
}

function podiumRanks(scene) {
  const ranks = new Map();
  for (const marker of scene.payload.overlays?.podium ?? []) {
    const rank = Math.max(1, Math.trunc(Number(marker?.rank) || 0));
    if (rank <= 3 && !ranks.has(marker.logIndex)) ranks.set(marker.logIndex, rank);
  }
  return ranks;
}

// What decides how the tracks are stroked beyond each frame's polylines.
function trackStyle(scene) {
  const { settings, rendering, legPreviewPaint } = scene;
  const haloStyle = settings.podiumHaloStyle ?? 'none';
  const haloLayers = settings.showLegPodium === true && haloStyle !== 'none' && !legPreviewPaint
    ? rendering.podium?.haloLayers?.[haloStyle] ?? [] : [];
  return {
    percentile: settings.percentileColoringEnabled === true,
    palette: Array.isArray(scene.payload.colorFormatting?.paletteColors) ? scene.payload.colorFormatting.paletteColors : [],
    identityMode: lower(settings.percentileIdentityMode),
    haloLayers, podium: haloLayers.length > 0 ? podiumRanks(scene) : new Map(), podiumColors: rendering.podium.colors,
  };
}

// Strokes one frame's track through its polylines (or `pieces` of it, CSS pixels, every point kept):
// the podium halo, the percentile outline, then the line in its colouring.
function strokeTrack(ctx, scene, style, frame, polylines, pieces = null) {
  const { legPreviewPaint, scale } = scene;
  const { percentile, palette, identityMode, haloLayers, podium, podiumColors } = style;
  const base = trackLineWidth(scene, frame);
  const rank = podium.get(frame.index);
  if (pieces && (legPreviewPaint || percentile)) return strokeTrack(ctx, scene, style, frame, piecePolylines(pieces));
  for (let k = 0; rank && k < haloLayers.length; k += 1) {
    const layer = haloLayers[k];
    ctx.strokeStyle = podiumColors[rank - 1] ?? podiumColors[2];
    ctx.globalAlpha = num(layer.alpha, 0.3);
    ctx.lineWidth = Math.max(base + num(layer.addedWidth, 0), base * num(layer.widthMultiplier, 1));
    strokePolylines(ctx, scene, polylines, pieces);
  }
  ctx.globalAlpha = 1;
  if (percentile && !legPreviewPaint && identityMode === 'outline') {
    ctx.strokeStyle = frame.color;
    for (const [width, alpha] of [[Math.max(base + 5.8, 3.3 * base), 0.15], [Math.max(base + 3.2, 2.15 * base), 0.34]]) {
      ctx.globalAlpha = alpha;
      ctx.lineWidth = width;
      strokePolylines(ctx, scene, polylines);
    }
    ctx.globalAlpha = 1;
  }
  ctx.lineWidth = base;
  if (legPreviewPaint) {
    ctx.strokeStyle = withAlpha(frame.color, 0.2);
    strokePolylines(ctx, scene, polylines);
    scene.diagnostics.previewPaleRuns += polylines.length;
  } else if (percentile && palette.length > 0) {
    const lines = polylines.map((line) => polylinePoints(scene, line));
    if (identityMode === 'dots') for (const points of lines) identityDots(ctx, points, Math.max(1, 2.5 * base), frame.color);
    for (const points of lines.map((all) => steppedPoints(all, TRACE_STEP_PX / scale))) {
      for (let i = 1; i < points.length; i += 1) {
        const a = points[i - 1];
        const b = points[i];
        ctx.strokeStyle = percentileSegmentStyle(ctx, a, b, a.rank, b.rank, palette, scale) ?? frame.color;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.stroke();
      }
    }
  } else {
    ctx.strokeStyle = frame.color;
    strokePolylines(ctx, scene, polylines, pieces);
  }
}

function paintTracks(scene) {
  const { ctx, painterOrder } = scene;
  const style = trackStyle(scene);
  ctx.save();
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  for (const frame of painterOrder) {
    const level = trackLevelOf(scene, frame);
    if (level) strokeTrack(ctx, scene, style, frame, trackPolylines(scene, frame, level));
  }
  ctx.restore();
}

function highlightPolylines(highlight) {
  const paths = Array.isArray(highlight?.paths) ? highlight.paths : [];
  return paths.map(pointsOf).filter((points) => points.length > 0);
}

function paintSegmentHighlights(scene) {
  const { ctx, frames, toScreen } = scene;
  for (const highlight of scene.payload.overlays?.segmentHighlights ?? []) {
    const frame = frames[highlight.logIndex];
    if (!frame?.visible) continue;
    for (const path of highlightPolylines(highlight)) {
      const points = path.map((p) => toScreen(p.x, p.y)).filter(screenFinite);
      if (points.length === 0) continue;
      ctx.save();
      ctx.lineJoin = 'round';
      ctx.lineCap = 'round';
      for (const [color, width] of [['#101820', 10], ['#ffffff', 7], [frame.color, 4]]) {
        ctx.strokeStyle = color;
        ctx.lineWidth = width;
        strokePolyline(ctx, points, TRACE_STEP_PX / scene.scale);
      }
      for (const end of [points[0], points[points.length - 1]]) {
        dot(ctx, end.x, end.y, 4.5, frame.color);
        ctx.strokeStyle = '#ffffff';
        ctx.lineWidth = 1.5;
        ctx.stroke();
      }
      ctx.restore();
      scene.diagnostics.segmentHighlightPathCount += 1;
    }
  }
}

function paintLegPreview(scene) {
  const { ctx, payload, settings, painterOrder, rendering, textScale } = scene;
  if (!scene.legPreviewPaint) return;
  const memberships = Array.isArray(payload.legPreview?.memberships) ? payload.legPreview.memberships : [];
  const tuning = lower(payload.purpose) === 'tuning-preview';
  ctx.save();
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  for (const frame of painterOrder) {
    const level = levelZero(frame.log);
    if (!level) continue;
    const spans = memberships.filter((m) => m.logId === frame.log?.identity?.logId);
    if (spans.length === 0) continue;
    const source = trackLevelColumn(level, 'sourceIndex');
    const x = trackLevelColumn(level, 'x');
    const y = trackLevelColumn(level, 'y');
    ctx.strokeStyle = frame.color;
    ctx.lineWidth = Math.max(4, 2 * num(settings.lineThickness, 2));
    for (const span of spans) {
      const inSpan = (i) => source[i] >= span.startIndex && source[i] <= span.endIndex;
      for (const run of level.runs ?? level.selectedRuns ?? []) {
        let points = [];
        const flush = () => {
          if (points.length > 1) {
            strokePolyline(ctx, points, TRACE_STEP_PX / scene.scale);
            scene.diagnostics.previewHighlightedSegments += points.length - 1;
          }
          points = [];
        };
        for (let i = run.pointOffset; i < run.pointOffset + run.pointCount; i += 1) {
          if (inSpan(i)) points.push({ x: scene.sx(x[i]), y: scene.sy(y[i]) }); else flush();
        }
        flush();
      }
      if (tuning) {
        let first = -1;
        let last = -1;
        for (let i = 0; i < source.length; i += 1) if (inSpan(i) && Number.isFinite(x[i])) { if (first < 0) first = i; last = i; }
        for (const [index, label] of [[first, 'Start'], [last, 'End']]) {
          if (index < 0) continue;
          const p = scene.toScreen(x[index], y[index]);
          ctx.beginPath();
          ctx.arc(p.x, p.y, 5, 0, Math.PI * 2);
          ctx.lineWidth = 2;
          ctx.strokeStyle = '#ffffff';
          ctx.stroke();
          ctx.fillStyle = '#18222c';
          ctx.font = `600 ${Math.round(10 * textScale)}px ${rendering.boatLabel.fontFamily ?? 'IBM Plex Sans, sans-serif'}`;
          ctx.textAlign = 'left';
          ctx.textBaseline = 'middle';
          ctx.fillText(label, p.x + 8, p.y);
          ctx.strokeStyle = frame.color;
          ctx.lineWidth = Math.max(4, 2 * num(settings.lineThickness, 2));
        }
      }
    }
  }
  ctx.restore();
}

function paintDeveloperLines(scene) {
  const { ctx, payload, toScreen, width, height } = scene;
  const placed = [];
  for (const line of payload.developerOverlay?.lines ?? []) {
    const a = toScreen(line.aX, line.aY);
    const b = toScreen(line.bX, line.bY);
    if (!screenFinite(a)) continue;
    ctx.save();
    if (line.kind === 'offset_connector') {
      if (!screenFinite(b)) { ctx.restore(); continue; }
      ctx.setLineDash([4, 4]);
      ctx.strokeStyle = line.color || '#173f6b';
      ctx.lineWidth = 1.2;
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
      ctx.restore();
      continue;
    }
    const color = line.kind === 'offset_guessed' ? '#8c5400' : line.kind === 'offset_manual' ? '#653e9e' : '#173f6b';
    ctx.setLineDash(line.kind === 'offset_guessed' ? [3, 5] : [9, 5]);
    ctx.strokeStyle = line.color || color;
    ctx.lineWidth = 1.4;
    if (screenFinite(b)) {
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const length = Math.hypot(dx, dy) || 1;
      const reach = Math.hypot(width, height) * 2;
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(a.x + (dx / length) * reach, a.y + (dy / length) * reach);
      ctx.stroke();
    }
    ctx.setLineDash([]);
    dot(ctx, a.x, a.y, 6, '#ffe16e');
    const label = String(line.label ?? '').trim();
    if (label) {
      ctx.font = '600 10px IBM Plex Sans, sans-serif';
      const w = ctx.measureText(label).width + 8;
      let y = a.y + 10;
      while (placed.some((box) => Math.abs(box.y - y) < 16 && Math.abs(box.x - (a.x + 8)) < box.w)) y += 16;
      placed.push({ x: a.x + 8, y, w });
      ctx.fillStyle = 'rgba(255,255,255,0.92)';
      ctx.fillRect(a.x + 8, y - 7, w, 14);
      ctx.fillStyle = color;
      ctx.textAlign = 'left';
      ctx.textBaseline = 'middle';
      ctx.fillText(label, a.x + 12, y);
    }
    ctx.restore();
  }
}

function hullAt(ctx, rendering, x, y, angle, color) {
  const hull = rendering.lineEndHull;
  const points = Array.isArray(hull?.points) ? hull.points : [];
  if (points.length < 3) return;
  const length = num(hull.targetLength, 18);
  const cos = Math.cos(angle);
  const sin = Math.sin(angle);
  ctx.beginPath();
  points.forEach((p, i) => {
    const px = p.x * length;
    const py = p.y * length;
    const qx = x + px * cos - py * sin;
    const qy = y + px * sin + py * cos;
    if (i === 0) ctx.moveTo(qx, qy); else ctx.lineTo(qx, qy);
  });
  ctx.closePath();
  ctx.fillStyle = color;
  ctx.fill();
  ctx.strokeStyle = 'rgba(12,26,38,0.85)';
  ctx.lineWidth = 1;
  ctx.stroke();
}

function flagAt(ctx, x, y, poleColor) {
  ctx.strokeStyle = poleColor;
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(x, y);
  ctx.lineTo(x, y - 18);
  ctx.stroke();
  const size = 3;
  for (let r = 0; r < 3; r += 1) {
    for (let c = 0; c < 4; c += 1) {
      ctx.fillStyle = (r + c) % 2 === 0 ? '#101820' : '#ffffff';
      ctx.fillRect(x + 1 + c * size, y - 18 + r * size, size, size);
    }
  }
}

function textAt(ctx, text, x, y, font, color, align = 'center') {
  ctx.save();
  ctx.font = font;
  ctx.textAlign = align;
  ctx.textBaseline = 'middle';
  ctx.lineJoin = 'round';
  ctx.strokeStyle = 'rgba(255,255,255,0.85)';
  ctx.lineWidth = 3;
  ctx.strokeText(text, x, y);
  ctx.fillStyle = color;
  ctx.fillText(text, x, y);
  ctx.restore();
}

// The right triangle of a line's bias: dashed from the lower end to the corner below the upper
// end and up to it; returns its height in metres.
function biasTriangle(ctx, scene, line, a, b) {
  const lowerEnd = a.y >= b.y ? a : b;
  const upperEnd = lowerEnd === a ? b : a;
  ctx.save();
  ctx.setLineDash([4, 4]);
  ctx.lineWidth = 1.1;
  ctx.strokeStyle = 'rgba(12,26,38,0.7)';
  ctx.beginPath();
  ctx.moveTo(lowerEnd.x, lowerEnd.y);
  ctx.lineTo(upperEnd.x, lowerEnd.y);
  ctx.lineTo(upperEnd.x, upperEnd.y);
  ctx.stroke();
  ctx.restore();
  return { height: Math.abs(line.aY - line.bY), lowerEnd, upperEnd };
}

function paintCourseLines(scene) {
  const { ctx, payload, toScreen, width, height, rendering, textScale } = scene;
  const font = `600 ${Math.round(11 * textScale)}px ${rendering.boatLabel.fontFamily ?? 'IBM Plex Sans, sans-serif'}`;
  for (const line of payload.overlays?.startFinishLines ?? []) {
    if (!overlapsTimeWindow(line, scene.timeWindow)) continue;
    const a = toScreen(line.aX, line.aY);
    const b = toScreen(line.bX, line.bY);
    if (!screenFinite(a) || !screenFinite(b)) continue;
    const kind = lower(line.kind);
    ctx.save();
    ctx.lineCap = 'round';
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    if (kind === 'start') {
      ctx.strokeStyle = 'rgba(12,26,38,0.95)';
      ctx.lineWidth = 2.1;
      ctx.stroke();
      const angle = Math.atan2(b.y - a.y, b.x - a.x);
      hullAt(ctx, rendering, a.x, a.y, angle - Math.PI / 2, '#ff3c2c');
      hullAt(ctx, rendering, b.x, b.y, angle - Math.PI / 2, '#34c759');
      const screenLength = Math.hypot(b.x - a.x, b.y - a.y);
      if (screenLength >= Math.min(width, height) / 3) {
        const { height: triangle, lowerEnd, upperEnd } = biasTriangle(ctx, scene, line, a, b);
        const meters = num(line.lengthMeters, Math.hypot(line.bX - line.aX, line.bY - line.aY));
        textAt(ctx, `${Math.round(meters)}m`, (a.x + b.x) / 2, (a.y + b.y) / 2 - 12, font, '#0c1a26');
        if (triangle >= 0.5) textAt(ctx, `${Math.round(triangle)}m`, upperEnd.x + 8, (upperEnd.y + lowerEnd.y) / 2, font, '#0c1a26', 'left');
        const bias = Number(line.biasAngleDeg);
        if (Number.isFinite(bias)) {
          const favoured = bias > 0 ? a : b;
          textAt(ctx, `${Math.round(Math.abs(bias))}°`, favoured.x, favoured.y + 22, font, '#0c1a26');
        }
      }
    } else if (kind === 'finish') {
      ctx.strokeStyle = 'rgba(12,26,38,0.95)';
      ctx.lineWidth = 1.9;
      ctx.stroke();
      flagAt(ctx, a.x, a.y, '#ff3c2c');
      flagAt(ctx, b.x, b.y, '#34c759');
    } else {
      ctx.strokeStyle = line.color || 'rgba(12,26,38,0.85)';
      ctx.lineWidth = 1.6;
      ctx.stroke();
      const label = String(line.label ?? '').trim();
      if (label) textAt(ctx, label, (a.x + b.x) / 2, (a.y + b.y) / 2 - 10, font, '#0c1a26');
    }
    ctx.restore();
  }
}

function lineOverlapsWindow(line, window) {
  const w = finiteTimeWindow(window);
  if (!w) return true;
  return overlapsTimeWindow(line, window);
}

function paintGateLines(scene) {
  const { ctx, payload, settings, toScreen, rendering, textScale } = scene;
  const show = settings.gateBiasMode === 'show';
  const font = `600 ${Math.round(11 * textScale)}px ${rendering.boatLabel.fontFamily ?? 'IBM Plex Sans, sans-serif'}`;
  for (const line of payload.overlays?.gateLines ?? []) {
    if (!show && !lineOverlapsWindow(line, scene.timeWindow)) continue;
    const a = toScreen(line.aX, line.aY);
    const b = toScreen(line.bX, line.bY);
    if (!screenFinite(a) || !screenFinite(b)) continue;
    ctx.save();
    ctx.strokeStyle = 'rgba(38,45,50,0.92)';
    ctx.lineWidth = 2.1;
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
    const { height: triangle, lowerEnd, upperEnd } = biasTriangle(ctx, scene, line, a, b);
    if (triangle >= 0.5) {
      const meters = Number.isFinite(Number(line.biasMeters)) ? Math.abs(Number(line.biasMeters)) : triangle;
      textAt(ctx, `${Math.round(meters)}m`, upperEnd.x + 8, (upperEnd.y + lowerEnd.y) / 2, font, '#262d32', 'left');
    }
    ctx.restore();
    scene.paintedGateLineCount += 1;
  }
}

function arrow(ctx, x, y, up, color) {
  const tip = up ? y - 9 : y + 9;
  ctx.strokeStyle = color;
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(x, up ? y + 5 : y - 5);
  ctx.lineTo(x, tip);
  ctx.moveTo(x - 4, up ? tip + 4 : tip - 4);
  ctx.lineTo(x, tip);
  ctx.lineTo(x + 4, up ? tip + 4 : tip - 4);
  ctx.stroke();
}

function paintBoardMovements(scene) {
  const { ctx, payload, frames, toScreen } = scene;
  for (const marker of payload.developerOverlay?.boardMovements ?? []) {
    const frame = frames[marker.logIndex];
    if (!frame?.visible || !overlapsTimeWindow(marker, scene.timeWindow)) continue;
    const p = toScreen(marker.x, marker.y);
    if (!screenFinite(p)) continue;
    const directions = (Array.isArray(marker.directions) ? marker.directions : []).filter((d) => d === 'up' || d === 'down');
    if (directions.length === 0) continue;
    const color = marker.side === 'P' ? '#ff5058' : '#48df70';
    ctx.save();
    if (directions.length === 1) {
      arrow(ctx, p.x, p.y, directions[0] === 'up', color);
    } else {
      dot(ctx, p.x, p.y, 3, frame.color);
      arrow(ctx, p.x - 6, p.y, directions[0] === 'up', color);
      arrow(ctx, p.x + 6, p.y, directions[1] === 'up', color);
    }
    ctx.restore();
  }
}

if (typeof globalThis === 'object' && globalThis) {
  Object.assign(globalThis, { createTrackWindowCoreScenePainter, prepareTrackWindowStaticFrame, getTrackWindowCoreScenePainterBootstrapSource });
}
