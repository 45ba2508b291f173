// The track painter's markers and texts: course marks, maneuver labels, segment winners, podium
// badges, start-line distances, boat shapes, boat labels, progress gaps, values along the track,
// the colour legend and the head-up display, kept apart by one list of screen obstacles.
import { paintTrackBoatLabel } from '../../shared/render/boat-label-renderer.js';

const FONT_FAMILY = 'IBM Plex Sans, sans-serif';
const DEFAULT_HULL = [{ x: 0, y: 0.5 }, { x: 0.25, y: -0.5 }, { x: -0.25, y: -0.5 }];

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const num = (value, fallback) => (isFiniteNumber(value) ? value : fallback);
const lower = (value) => String(value ?? '').trim().toLowerCase();
const screenFinite = (p) => p && Number.isFinite(p.x) && Number.isFinite(p.y);
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

export function trackTextScale(settings) {
  return Math.max(0.75, num(Number(settings?.overlayTextScale), 1));
}

export function createTrackPaintObstacles() {
  const list = [];
  const addRect = (x, y, w, h) => {
    if (Number.isFinite(x) && Number.isFinite(y) && Number.isFinite(w) && Number.isFinite(h)) list.push({ x, y, w, h });
  };
  return {
    list,
    add(box) {
      if (box) addRect(box.x, box.y, box.w, box.h);
    },
    addRect,
    // Adds a box of finite numbers that no one changes, as it is (kept by its caller from frame to
    // frame).
    addKept(box) {
      list.push(box);
    },
  };
}

export function overlapsTimeWindow(item, window) {
  const from = Number(window?.fromTsMs);
  const to = Number(window?.toTsMs);
  if (!Number.isFinite(from) || !Number.isFinite(to)) return true;
  return overlapsSpan(item, Math.min(from, to), Math.max(from, to));
}

// Whether an item's time or visible span meets [start, end] (finite). Its times are read once each,
// and numbers as they are: a marker's time compared as a value of any type is boxed again.
const asNumber = (value) => (typeof value === 'number' ? value : Number(value));
function overlapsSpan(item, start, end) {
  if (item === null || item === undefined) return true;
  const from = item.visibleFromTsMs;
  const to = item.visibleToTsMs;
  const hasFrom = from !== undefined && from !== null && Number.isFinite(asNumber(from));
  const hasTo = to !== undefined && to !== null && Number.isFinite(asNumber(to));
  if (hasFrom || hasTo) {
    if (hasFrom && end < asNumber(from)) return false;
    if (hasTo && start > asNumber(to)) return false;
    return true;
  }
  const time = item.timestampMs;
  if (typeof time === 'number') return !Number.isFinite(time) || (time >= start && time <= end);
  const ts = Number(time);
  if (time === null || time === undefined || !Number.isFinite(ts)) return true;
  return ts >= start && ts <= end;
}

export function formatTrackBoatLabelValue(value, boatLabelRendering) {
  const number = Number(value);
  if (value === null || value === undefined || !Number.isFinite(number)) return '-';
  const precision = boatLabelRendering?.valuePrecision ?? {};
  const threshold = num(precision.wholeNumberThreshold, 100);
  const digits = Math.abs(number) < threshold ? num(precision.belowThresholdDigits, 1) : num(precision.atOrAboveThresholdDigits, 0);
  const text = number.toFixed(clamp(Math.trunc(digits), 0, 20));
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

// The pairs of boats whose along-wind distance is shown.
export function prepareTrackProgressGaps(rows, visibleCount, hasLines) {
  if (!hasLines) return [];
  const list = Array.isArray(rows) ? rows : [];
  const many = visibleCount > 3;
  const candidates = many ? list.filter((row) => row.focus || row.leaderLine) : list;
  const gaps = [];
  for (let i = 0; i < candidates.length; i += 1) {
    for (let j = i + 1; j < candidates.length; j += 1) {
      const first = candidates[i];
      const second = candidates[j];
      if (!Number.isFinite(first.y) || !Number.isFinite(second.y)) continue;
      if (many && !((first.focus && second.focus) || (first.focus && second.leaderLine) || (second.focus && first.leaderLine))) continue;
      const meters = Math.abs(first.y - second.y);
      if (!Number.isFinite(meters)) continue;
      gaps.push({ firstLogIndex: first.logIndex, secondLogIndex: second.logIndex, meters, label: `${Math.floor(meters + 0.5)} m` });
    }
  }
  return gaps;
}

function overlapArea(a, b) {
  const w = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

const overlapsAny = (box, boxes) => boxes.some((other) => overlapArea(box, other) > 0);

export function placeTrackProgressGap({ width, height, preferredX, middle, upper, lower: lowerY, halfWidth, halfHeight, tickHalfWidth, occupied }) {
  if (!(middle >= 0 && middle <= height) || height < 2 * halfHeight + 8) return null;
  const labelY = clamp(middle, 4 + halfHeight, height - 4 - halfHeight);
  const extent = Math.max(halfWidth, tickHalfWidth);
  const minX = 4 + extent;
  const maxX = width - 4 - extent;
  if (maxX < minX) return null;
  const obstacles = Array.isArray(occupied) ? occupied : [];
  const candidates = [clamp(preferredX, minX, maxX), minX, maxX];
  for (const o of obstacles) {
    if (o.x + o.w < 0 || o.x > width || o.y + o.h < 0 || o.y > height) continue;
    candidates.push(clamp(o.x - extent - 2, minX, maxX), clamp(o.x + o.w + extent + 2, minX, maxX));
  }
  const top = Math.max(0, Math.min(upper, lowerY) - 2);
  const bottom = Math.min(height, Math.max(upper, lowerY) + 2);
  // Every candidate's label and bracket span the same rows: only the obstacles in those rows can
  // overlap them, so the scores are summed over those alone (the same terms in the same order).
  const labelTop = labelY - halfHeight;
  const bracketHeight = Math.max(0, bottom - top);
  const inRows = (y, h) => obstacles.filter((o) => Math.min(y + h, o.y + o.h) - Math.max(y, o.y) > 0);
  const labelRows = inRows(labelTop, 2 * halfHeight);
  const bracketRows = inRows(top, bracketHeight);
  // A sum stops once it passes the best candidate's (its terms are not negative), and a candidate
  // met before scores the same and never wins.
  const overlapUpTo = (box, rows, limit) => {
    let sum = 0;
    for (const o of rows) {
      sum += overlapArea(box, o);
      if (sum > limit) return sum;
    }
    return sum;
  };
  const seen = new Set();
  let best = null;
  for (const x of candidates) {
    if (seen.has(x)) continue;
    seen.add(x);
    const label = { x: x - halfWidth, y: labelTop, w: 2 * halfWidth, h: 2 * halfHeight };
    const labelScore = overlapUpTo(label, labelRows, best ? best.score[0] : Infinity);
    if (best && labelScore > best.score[0]) continue;
    const bracket = { x: x - tickHalfWidth, y: top, w: 2 * tickHalfWidth, h: bracketHeight };
    const bracketScore = overlapUpTo(bracket, bracketRows, best && labelScore === best.score[0] ? best.score[1] : Infinity);
    const score = [labelScore, bracketScore, Math.abs(x - preferredX)];
    if (!best || score[0] < best.score[0] || (score[0] === best.score[0] && (score[1] < best.score[1] ||
      (score[1] === best.score[1] && score[2] < best.score[2])))) {
      best = { x, labelY, boxes: [label, bracket], score };
    }
  }
  return best ? { x: best.x, labelY: best.labelY, boxes: best.boxes } : null;
}

// A boat of a class geometry at a screen point, turned by its course against the frame's wind.
export function paintMetricBoat(context, options = {}) {
  const { geometry, x, y, angleDeg, windDeg, pixelsPerMeter, color } = options;
  if (!context || !Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(angleDeg)) return false;
  const lengthM = num(Number(geometry?.lengthM), 10);
  const minimumLength = num(options.minimumLengthPx, 6);
  const scale = Math.max(num(pixelsPerMeter, 0), minimumLength / Math.max(0.5, lengthM));
  const theta = ((angleDeg - num(windDeg, 0)) * Math.PI) / 180;
  const cos = Math.cos(theta);
  const sin = Math.sin(theta);
  const gps = geometry?.gpsDevicePoint && Number.isFinite(Number(geometry.gpsDevicePoint.x)) && Number.isFinite(Number(geometry.gpsDevicePoint.y))
    ? { x: Number(geometry.gpsDevicePoint.x), y: Number(geometry.gpsDevicePoint.y) } : null;
  const shiftX = gps ? gps.x : 0;
  const shiftY = gps ? gps.y : 0;
  const usable = (polygon) => Array.isArray(polygon) && polygon.length >= 3;
  const given = Array.isArray(geometry?.hullPolygonsMeters) ? geometry.hullPolygonsMeters.filter(usable) : [];
  const hulls = given.length > 0 ? given : [DEFAULT_HULL.map((p) => ({ x: p.x * lengthM, y: p.y * lengthM }))];
  const appendages = Array.isArray(geometry?.appendagePolygonsMeters) ? geometry.appendagePolygonsMeters.filter(usable) : [];
  const trace = (polygon) => {
    context.beginPath();
    for (let i = 0; i < polygon.length; i += 1) {
      const lx = (polygon[i].x - shiftX) * scale;
      const ly = -(polygon[i].y - shiftY) * scale;
      const sx = x + lx * cos - ly * sin;
      const sy = y + lx * sin + ly * cos;
      if (i === 0) context.moveTo(sx, sy); else context.lineTo(sx, sy);
    }
    context.closePath();
  };
  context.save();
  context.globalAlpha = num(options.alpha, 1);
  context.fillStyle = color;
  context.strokeStyle = 'rgba(0,0,0,0.35)';
  context.lineWidth = Math.max(num(options.minimumStrokePx, 0.8), 0.06 * scale);
  context.lineJoin = 'round';
  for (const polygon of hulls) {
    trace(polygon);
    context.fill();
    context.stroke();
  }
  context.globalAlpha = num(options.alpha, 1) * 0.55;
  for (const polygon of appendages) {
    trace(polygon);
    context.fill();
    context.stroke();
  }
  context.globalAlpha = num(options.alpha, 1);
  const radius = Math.min(2, 0.2 * scale);
  if (gps && given.length > 0 && radius >= 0.75) {
    context.beginPath();
    context.arc(x, y, radius, 0, Math.PI * 2);
    context.fillStyle = '#ffffff';
    context.fill();
    context.strokeStyle = '#14222c';
    context.lineWidth = Math.min(1, radius / 2);
    context.stroke();
  }
  context.restore();
  return true;
}

export function paintStartSegmentDistance(context, distance, screen, color) {
  const from = screen?.from;
  const to = screen?.to;
  if (!context || !screenFinite(from) || !screenFinite(to) || !Number.isFinite(Number(distance))) return;
  context.save();
  context.strokeStyle = color;
  context.lineWidth = 1.5;
  context.beginPath();
  context.moveTo(from.x, from.y);
  context.lineTo(to.x, to.y);
  const angle = Math.atan2(to.y - from.y, to.x - from.x);
  for (const side of [-0.45, 0.45]) {
    context.moveTo(to.x, to.y);
    context.lineTo(to.x - 7 * Math.cos(angle + side), to.y - 7 * Math.sin(angle + side));
  }
  context.stroke();
  context.font = '600 11px system-ui';
  context.textAlign = 'center';
  context.textBaseline = 'bottom';
  context.fillStyle = color;
  context.fillText(`${Number(distance).toFixed(1)} m`, (from.x + to.x) / 2, (from.y + to.y) / 2 - 5);
  context.restore();
}

// ---- shared helpers of the layers ----------------------------------------------------------------------

const fontOf = (weight, size, family) => `${weight} ${size}px ${family || FONT_FAMILY}`;

// Text sizes by font and text: the same labels are measured again on every frame. Callers that
// have just set the font pass it, which spares reading it back from the context.
const measured = new Map();
const MEASURE_LIMIT = 4096;
let measuredCount = 0;

function measure(ctx, text, font = ctx.font) {
  let byText = measured.get(font);
  const known = byText?.get(text);
  if (known) return known;
  const m = ctx.measureText(text);
  const ascent = num(m.actualBoundingBoxAscent, 0);
  const descent = num(m.actualBoundingBoxDescent, 0);
  const size = { width: m.width, height: ascent + descent > 0 ? ascent + descent : parseFloat(ctx.font) || 10 };
  if (measuredCount >= MEASURE_LIMIT) {
    measured.clear();
    measuredCount = 0;
    byText = undefined;
  }
  if (!byText) {
    byText = new Map();
    measured.set(font, byText);
  }
  byText.set(text, size);
  measuredCount += 1;
  return size;
}

function outlinedText(ctx, text, x, y, fill, outline, outlineWidth) {
  ctx.lineJoin = 'round';
  if (outline && outlineWidth > 0) {
    ctx.strokeStyle = outline;
    ctx.lineWidth = outlineWidth;
    ctx.strokeText(text, x, y);
  }
  ctx.fillStyle = fill;
  ctx.fillText(text, x, y);
}

function textObstacle(scene, text, x, y, align, baseline, font = undefined) {
  const m = measure(scene.ctx, text, font ?? scene.ctx.font);
  const pad = 6 * scene.textScale;
  const w = m.width + pad;
  const h = m.height + pad;
  const left = align === 'center' ? x - w / 2 : align === 'right' || align === 'end' ? x - m.width - pad / 2 : x - pad / 2;
  const top = baseline === 'middle' ? y - h / 2 : baseline === 'bottom' ? y - h + pad / 2 : y - pad / 2;
  scene.obstacles.addRect(left, top, w, h);
}

// The obstacle textObstacle adds for a left-aligned, middle-baseline text, frozen; null where it
// adds none.
function leftTextObstacle(scene, text, x, y, font) {
  const mark = scene.obstacles.list.length;
  textObstacle(scene, text, x, y, 'left', 'middle', font);
  const box = scene.obstacles.list.length > mark ? scene.obstacles.list.pop() : null;
  return box ? Object.freeze(box) : null;
}

function boatShapeScale(geometry, ppm) {
  const length = num(Number(geometry?.lengthM), 10);
  return Math.max(ppm, 6 / Math.max(0.5, length));
}

function boatRadius(scene, frame) {
  const geometry = frame.log?.identity?.classGeometry;
  return Math.max(3, Math.max(num(Number(geometry?.lengthM), 7), num(Number(geometry?.beamM), 2.1)) * boatShapeScale(geometry, scene.ppm) * 0.55);
}

function teamText(scene, log) {
  const mode = scene.settings.teamNameMode;
  if (mode === 'hidden') return '';
  const identity = log?.identity ?? {};
  return String((mode === 'full' ? identity.teamName : identity.teamNameAbbreviation) ?? identity.teamName ?? '').trim();
}

// Obstacles of the fixed parts of the picture: legends, the wind label, the grid step label and
// both ends of every course line.
export function reserveCourseObstacles(scene) {
  const { obstacles, width, height, textScale, settings, payload, toScreen } = scene;
  const t = textScale;
  obstacles.add({ x: width / 2 - 50 * t, y: 0, w: 100 * t, h: 72 * t });
  obstacles.add({ x: 0, y: height - 32 * t, w: 150 * t, h: 32 * t });
  if (settings.percentileColoringEnabled === true) obstacles.add({ x: 0, y: 0, w: 150 * t, h: 120 * t });
  if (settings.showValuesAlongTrack === true) {
    obstacles.add({ x: 0, y: height - (settings.percentileColoringEnabled ? 48 : 20) * t - 10 * t, w: 220 * t, h: 20 * t });
  }
  for (const line of payload.overlays?.startFinishLines ?? []) {
    for (const end of [toScreen(line.aX, line.aY), toScreen(line.bX, line.bY)]) {
      if (screenFinite(end)) obstacles.add({ x: end.x - 28 * t, y: end.y - 20 * t, w: 56 * t, h: 40 * t });
    }
  }
}

// ---- layers --------------------------------------------------------------------------------------------

export function paintCourseMarks(scene) {
  const { ctx, payload, toScreen, textScale, rendering } = scene;
  const font = fontOf(600, 10 * textScale, rendering.boatLabel.fontFamily);
  for (const mark of payload.overlays?.xmlMarks ?? []) {
    const p = toScreen(mark.x, mark.y);
    if (!screenFinite(p)) continue;
    ctx.save();
    ctx.beginPath();
    ctx.moveTo(p.x, p.y - 4.5);
    ctx.lineTo(p.x + 4.5, p.y);
    ctx.lineTo(p.x, p.y + 4.5);
    ctx.lineTo(p.x - 4.5, p.y);
    ctx.closePath();
    ctx.fillStyle = mark.color || '#ffe16e';
    ctx.fill();
    ctx.strokeStyle = 'rgba(14,24,34,0.92)';
    ctx.lineWidth = 1.1;
    ctx.stroke();
    const label = String(mark.label ?? '').trim();
    if (label) {
      ctx.font = font;
      ctx.textAlign = 'left';
      ctx.textBaseline = 'middle';
      outlinedText(ctx, label, p.x + 8, p.y, 'rgba(238,244,249,0.96)', 'rgba(10,16,20,0.82)', 3);
      textObstacle(scene, label, p.x + 8, p.y, 'left', 'middle', font);
    }
    ctx.restore();
  }
}

// Maneuver labels by marker, kept while the view and the font's size stay: a dragged frame meets
// the same labels at the same places move after move. The view is the numbers `toScreen` maps by,
// null where the scene does not give them; the same array while they stay, so that a label
// compares it by identity.
const keptManeuverItems = new WeakMap();
let lastView = null;
function viewOf(scene) {
  const numbers = [scene.width, scene.height, scene.ppm, scene.camera?.centerXM, scene.camera?.centerYM];
  if (!numbers.every(Number.isFinite)) return null;
  if (!lastView || !numbers.every((value, i) => value === lastView[i])) lastView = numbers;
  return lastView;
}

export function paintManeuverLabels(scene) {
  const { ctx, payload, frames, toScreen, textScale, rendering } = scene;
  const size = num(rendering.boatLabel.nameFontSize, 12) * textScale;
  const font = fontOf(600, size, rendering.boatLabel.fontFamily);
  // A dragged frame lends a list its layers do not hold, refilled in place (a new list would grow
  // move after move to the fleet's every label).
  const items = scene.keptTextItems?.() ?? [];
  let count = 0;
  const view = viewOf(scene);
  const from = Number(scene.timeWindow?.fromTsMs);
  const to = Number(scene.timeWindow?.toTsMs);
  const windowed = Number.isFinite(from) && Number.isFinite(to);
  const start = Math.min(from, to);
  const end = Math.max(from, to);
  const markers = payload.overlays?.maneuvers ?? [];
  for (let index = 0; index < markers.length; index += 1) {
    const marker = markers[index];
    const frame = frames[marker.logIndex];
    if (!frame?.visible || (windowed && !overlapsSpan(marker, start, end))) continue;
    const color = marker.color || frame.color;
    const kept = view ? keptManeuverItems.get(marker) : null;
    if (kept && kept.index === index && kept.size === size && kept.color === color && kept.label === marker.label
      && kept.x === marker.x && kept.y === marker.y && kept.view === view && kept.textScale === textScale) {
      items[count] = kept.item;
      count += 1;
      continue;
    }
    const label = String(marker.label ?? '').trim();
    const p = toScreen(marker.x, marker.y);
    if (!label || !screenFinite(p)) continue;
    const x = p.x + 8;
    // No glyph is wider than the font's size.
    const item = { index, label, x, y: p.y, color, box: [x, p.y - size, x + label.length * size, p.y + size] };
    items[count] = item;
    count += 1;
    if (view) keptManeuverItems.set(marker, { index, size, color, label: marker.label, x: marker.x, y: marker.y, view, textScale, item });
  }
  items.length = count;
  // One state for all labels (only the colour changes between them).
  const draw = (context, list) => {
    context.save();
    context.font = font;
    context.textAlign = 'left';
    context.textBaseline = 'middle';
    for (const item of list) {
      context.fillStyle = item.color;
      context.fillText(item.label, item.x, item.y);
    }
    context.restore();
  };
  // A dragged frame keeps them on a layer of their own.
  if (items.length > 0 && scene.keepText?.(items, font, draw) !== true) draw(ctx, items);
  // Their obstacles are measured in the context's own state, as each label's were after its own
  // state was restored; an item keeps its own while its font stays.
  for (let i = 0; i < items.length; i += 1) {
    const item = items[i];
    let obstacle = keptObstacles.get(item);
    if (!obstacle || obstacle.font !== font) {
      obstacle = { font, box: leftTextObstacle(scene, item.label, item.x, item.y, font) };
      keptObstacles.set(item, obstacle);
    }
    if (obstacle.box) scene.obstacles.addKept(obstacle.box);
  }
}

// The obstacle of each maneuver label's item, with the font it was measured in.
const keptObstacles = new WeakMap();

export function paintSegmentWinners(scene) {
  const { ctx, payload, settings, frames, rendering, width, height, sy, textScale } = scene;
  if (scene.transient) return;
  if (lower(payload.segmentWinnerMode || 'auto') === 'none' || settings.showSegmentWinners !== true) return;
  const style = rendering.segmentWinner ?? {};
  const lineWidth = Math.max(1, num(style.lineWidth, 3));
  const inset = num(style.labelInset, 7);
  for (const record of payload.overlays?.segmentWinners ?? []) {
    const frame = frames[record.logIndex];
    if (!frame?.visible) continue;
    const recordEdge = lower(record.edge);
    const edge = recordEdge === 'leading' || recordEdge === 'trailing' ? recordEdge : (lower(style.edge) || 'trailing');
    const x = edge === 'leading' ? lineWidth / 2 : width - lineWidth / 2;
    const y0 = sy(record.lowerY);
    const y1 = sy(record.upperY);
    if (!Number.isFinite(y0) || !Number.isFinite(y1)) continue;
    ctx.save();
    ctx.strokeStyle = record.color || frame.color;
    ctx.lineWidth = lineWidth;
    ctx.lineCap = style.lineCap || 'butt';
    ctx.beginPath();
    ctx.moveTo(x, y0);
    ctx.lineTo(x, y1);
    ctx.stroke();
    const label = String(record.label ?? '').trim();
    if (label) {
      ctx.font = fontOf(600, Math.round(10 * textScale), rendering.boatLabel.fontFamily);
      ctx.textAlign = edge === 'leading' ? 'left' : 'right';
      ctx.textBaseline = 'middle';
      ctx.fillStyle = record.color || frame.color;
      const lx = clamp(edge === 'leading' ? x + inset : x - inset, 4, width - 4);
      const ly = clamp((y0 + y1) / 2, 6, height - 6);
      ctx.fillText(label, lx, ly);
    }
    ctx.restore();
  }
}

// The badges drawn: per round, per rank in ascending order, the first marker that keeps its
// distances from the badges already chosen.
export function choosePodiumBadges(markers, toScreen, { width, height, podium = {}, phoneScale = 1 }) {
  const maxPerRank = Math.max(1, num(podium.maxBadgesPerRank, 3));
  const radius = num(podium.badgeRadius, 8.5);
  const minimum = Math.max(num(podium.minimumScreenSpacingPx, 40), 2 * radius);
  const repeat = Math.max(minimum, num(podium.minimumRepeatSpacingPx, 96));
  const margin = radius * phoneScale + num(podium.topRankOuterStrokeWidth, 4.8) / 2;
  const byRank = new Map();
  for (const marker of markers) {
    const rank = Math.max(1, Math.trunc(Number(marker.rank) || 0));
    if (!byRank.has(rank)) byRank.set(rank, []);
    byRank.get(rank).push({ marker, rank, used: false });
  }
  const ranks = [...byRank.keys()].sort((a, b) => a - b);
  const chosen = [];
  for (let round = 0; round < maxPerRank; round += 1) {
    for (const rank of ranks) {
      for (const entry of byRank.get(rank)) {
        if (entry.used) continue;
        const p = toScreen(entry.marker.x, entry.marker.y);
        if (!screenFinite(p) || p.x < margin || p.y < margin || p.x > width - margin || p.y > height - margin) continue;
        const ok = chosen.every((c) => Math.hypot(c.x - p.x, c.y - p.y) >= (c.rank === rank ? repeat : minimum));
        if (!ok) continue;
        entry.used = true;
        chosen.push({ ...p, rank, marker: entry.marker });
        break;
      }
    }
  }
  return chosen;
}

export function paintPodiumBadges(scene) {
  const { ctx, payload, settings, frames, rendering, width, height, toScreen, textScale } = scene;
  if (settings.showLegPodium !== true || settings.showPodiumBadges !== true) return;
  const podium = rendering.podium ?? {};
  const phoneScale = settings.reportPhonePodiumScale === true ? 1.45 : 1;
  const markers = (payload.overlays?.podium ?? []).filter((m) => frames[m.logIndex]?.visible && overlapsTimeWindow(m, scene.timeWindow));
  const colors = Array.isArray(podium.colors) ? podium.colors : [];
  for (const badge of choosePodiumBadges(markers, toScreen, { width, height, podium, phoneScale })) {
    const palette = podium.rankPalette?.[badge.rank];
    const radius = num(podium.badgeRadius, 8.5) * phoneScale;
    const top = badge.rank <= colors.length;
    ctx.save();
    ctx.beginPath();
    ctx.arc(badge.x, badge.y, radius, 0, Math.PI * 2);
    ctx.fillStyle = palette?.background ?? colors[badge.rank - 1] ?? podium.rankColor ?? '#DCE8F0';
    ctx.fill();
    ctx.strokeStyle = top ? podium.topRankOuterStroke : podium.otherRankOuterStroke;
    ctx.lineWidth = num(top ? podium.topRankOuterStrokeWidth : podium.otherRankOuterStrokeWidth, 2);
    ctx.stroke();
    ctx.strokeStyle = top ? podium.topRankInnerStroke : podium.otherRankInnerStroke;
    ctx.lineWidth = num(top ? podium.topRankInnerStrokeWidth : podium.otherRankInnerStrokeWidth, 1);
    ctx.stroke();
    ctx.font = fontOf(700, Math.round(num(podium.rankFontSize, 9.5) * textScale * phoneScale), rendering.boatLabel.fontFamily);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillStyle = palette?.text ?? podium.rankText ?? '#18222C';
    ctx.fillText(String(badge.rank), badge.x, badge.y + 0.25);
    ctx.restore();
  }
}

export function paintStartLineDistances(scene) {
  const { ctx, settings, painterOrder, toScreen } = scene;
  if (settings.showStartLineDistance !== true) return;
  for (const frame of painterOrder) {
    const anchor = frame.anchor;
    const prepared = frame.log?.boatAnchor;
    const geometry = frame.log?.boatGeometry;
    if (!anchor || !prepared || !geometry || !(Math.abs(anchor.timestampMs - prepared.timestampMs) <= 0.5)) continue;
    const distance = lower(settings.boatRotationMode) === 'heading' ? geometry.headingDistance : geometry.cogDistance;
    if (!distance) continue;
    const fromPoint = distance.boat ?? { x: anchor.x, y: anchor.y };
    const toPoint = distance.line;
    if (!toPoint) continue;
    paintStartSegmentDistance(ctx, distance.meters, { from: toScreen(fromPoint.x, fromPoint.y), to: toScreen(toPoint.x, toPoint.y) }, frame.color);
  }
}

export function paintBoatShapes(scene) {
  const { ctx, settings, painterOrder, toScreen, ppm, payload } = scene;
  if (settings.showBoatShapes !== true) return;
  const windDeg = num(Number(payload.mapUnderlay?.localProjection?.rotationDeg),
    num(Number(scene.mapUnderlay?.localProjection?.rotationDeg), num(Number(payload.windAngleDeg), 0)));
  const mode = lower(settings.boatRotationMode);
  for (const frame of painterOrder) {
    const anchor = frame.anchor;
    if (!anchor) continue;
    const p = toScreen(anchor.x, anchor.y);
    if (!screenFinite(p)) continue;
    const geometry = frame.log?.identity?.classGeometry ?? null;
    const common = { geometry, x: p.x, y: p.y, windDeg, pixelsPerMeter: ppm, color: frame.color, minimumLengthPx: 6, minimumStrokePx: 0.8 };
    const heading = anchor.headingDeg;
    const cog = anchor.cogDeg;
    if (mode === 'both') {
      if (Number.isFinite(heading)) paintMetricBoat(ctx, { ...common, angleDeg: heading, alpha: 0.3 });
      if (Number.isFinite(cog)) paintMetricBoat(ctx, { ...common, angleDeg: cog, alpha: 1 });
    } else if (mode === 'heading') {
      if (Number.isFinite(heading)) paintMetricBoat(ctx, { ...common, angleDeg: heading, alpha: 1 });
    } else if (Number.isFinite(cog)) {
      paintMetricBoat(ctx, { ...common, angleDeg: cog, alpha: 1 });
    }
    const r = boatRadius(scene, frame);
    scene.obstacles.add({ x: p.x - r, y: p.y - r, w: 2 * r, h: 2 * r });
  }
}

export function paintBoatLabels(scene) {
  const { ctx, payload, settings, frames, rendering, width, height, toScreen, textScale } = scene;
  const style = rendering.boatLabel;
  const lineHeight = num(style.lineHeight, 13) * textScale;
  const gap = num(style.lineGap, 2) * textScale;
  const nameFont = fontOf(num(style.nameFontWeight, 600), num(style.nameFontSize, 12) * textScale, style.fontFamily);
  const valueFont = fontOf(num(style.valueFontWeight, 500), num(style.valueFontSize, 11) * textScale, style.fontFamily);
  const neutral = settings.boatLabelStyle === 'neutral_dot';
  const labelRendering = { ...style, background: scene.seaColor };
  const records = (payload.overlays?.labels ?? [])
    .map((record) => ({ record, frame: frames[record.logIndex] }))
    .filter(({ frame }) => frame?.visible && frame.anchor)
    .sort((a, b) => a.frame.order - b.frame.order);
  for (const { record, frame } of records) {
    const p = toScreen(frame.anchor.x, frame.anchor.y);
    if (!screenFinite(p)) continue;
    if (settings.hideOffscreenBoatLabels === true && (p.x < 0 || p.y < 0 || p.x > width || p.y > height)) continue;
    const value = settings.showValues === true ? formatTrackBoatLabelValue(frame.anchor.value, style) : '';
    const name = settings.teamNameMode === 'hidden' ? '' : String(record.label ?? '').trim();
    if (!value && !name) continue;
    const lines = [value, name].filter(Boolean);
    const blockHeight = lines.length * lineHeight + (lines.length === 2 ? gap : 0);
    const radius = settings.showBoatShapes === true ? boatRadius(scene, frame) : 2;
    const cx = clamp(p.x, 4, width - 4);
    const cy = clamp(p.y - radius - 6 - blockHeight / 2, 4 + blockHeight / 2, height - 4 - blockHeight / 2);
    let y = cy - blockHeight / 2 + lineHeight / 2;
    ctx.save();
    ctx.textBaseline = 'middle';
    for (const [text, font, isName] of [[value, valueFont, false], [name, nameFont, true]]) {
      if (!text) continue;
      ctx.font = font;
      if (neutral && isName) {
        const dotRadius = num(style.dotRadius, 3) * textScale;
        const dotGap = num(style.dotGap, 4) * textScale;
        const textWidth = ctx.measureText(text).width;
        const groupWidth = 2 * dotRadius + dotGap + textWidth;
        const left = clamp(cx - groupWidth / 2, 4, Math.max(4, width - 4 - groupWidth));
        ctx.beginPath();
        ctx.arc(left + dotRadius, y, dotRadius, 0, Math.PI * 2);
        ctx.fillStyle = frame.color;
        ctx.fill();
        ctx.textAlign = 'left';
        ctx.fillStyle = style.neutralTextColor || '#18222C';
        ctx.fillText(text, left + 2 * dotRadius + dotGap, y);
        textObstacle(scene, text, left + 2 * dotRadius + dotGap, y, 'left', 'middle', font);
      } else if (neutral) {
        ctx.textAlign = 'center';
        ctx.fillStyle = style.neutralTextColor || '#18222C';
        ctx.fillText(text, cx, y);
        textObstacle(scene, text, cx, y, 'center', 'middle', font);
      } else {
        ctx.textAlign = 'center';
        paintTrackBoatLabel(ctx, text, cx, y, frame.color, labelRendering, textScale, isName ? null : frame.anchor.value);
        textObstacle(scene, text, cx, y, 'center', 'middle', font);
      }
      y += lineHeight + gap;
    }
    ctx.restore();
  }
}

export function paintProgressGaps(scene) {
  const { ctx, rendering, frames, painterOrder, width, height, sy, textScale } = scene;
  const rows = frames.filter((f) => f.visible && f.anchor)
    .map((f) => ({ logIndex: f.index, y: f.anchor.y, focus: f.role === 'focus', leaderLine: scene.leaderLines.has(f.index) }));
  const gaps = prepareTrackProgressGaps(rows, painterOrder.length, scene.anyProgressLine);
  scene.progressGaps = gaps;
  if (gaps.length === 0) return;
  const style = rendering.progressGaps ?? {};
  const start = num(style.columnStartFraction, 0.1);
  const step = Math.min(num(style.columnStepFraction, 0.1), (num(style.columnEndFraction, 0.85) - start) / Math.max(1, gaps.length - 1));
  const fontSize = num(style.fontSize, 12);
  const halo = num(style.haloWidth, 3) * textScale;
  const tickWidth = num(style.tickWidth, 6);
  ctx.save();
  ctx.font = fontOf(700, Math.round(fontSize * textScale), rendering.boatLabel.fontFamily);
  gaps.forEach((gap, k) => {
    const y1 = sy(frames[gap.firstLogIndex].anchor.y);
    const y2 = sy(frames[gap.secondLogIndex].anchor.y);
    const upper = Math.min(y1, y2);
    const lowerY = Math.max(y1, y2);
    const middle = (upper + lowerY) / 2;
    const halfLabelHeight = fontSize * textScale * 0.65;
    const labelWidth = ctx.measureText(gap.label).width;
    const placed = placeTrackProgressGap({
      width, height, preferredX: width * (start + k * step), middle, upper, lower: lowerY,
      halfWidth: labelWidth / 2 + halo / 2 + 2 * textScale, halfHeight: halfLabelHeight + halo / 2,
      tickHalfWidth: tickWidth / 2 + 2 * textScale, occupied: scene.obstacles.list,
    });
    if (!placed) return;
    ctx.strokeStyle = style.color || '#404040';
    ctx.lineWidth = num(style.lineWidth, 1.25);
    ctx.beginPath();
    const labelTop = placed.labelY - halfLabelHeight - 2;
    const labelBottom = placed.labelY + halfLabelHeight + 2;
    if (upper < labelTop) {
      ctx.moveTo(placed.x, upper);
      ctx.lineTo(placed.x, Math.min(labelTop, lowerY));
    }
    if (lowerY > labelBottom) {
      ctx.moveTo(placed.x, Math.max(labelBottom, upper));
      ctx.lineTo(placed.x, lowerY);
    }
    for (const y of [upper, lowerY]) {
      ctx.moveTo(placed.x - tickWidth / 2, y);
      ctx.lineTo(placed.x + tickWidth / 2, y);
    }
    ctx.stroke();
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    outlinedText(ctx, gap.label, placed.x, placed.labelY, style.color || '#404040', 'rgba(255,255,255,0.92)', halo);
    for (const box of placed.boxes) scene.obstacles.add(box);
  });
  ctx.restore();
}

// The padding of each value's text box at a density in percent.
export function valuesAlongTrackPadding(densityPercent, style = {}, textScale = 1) {
  const density = clamp(num(Number(densityPercent), 100), 0, 100);
  const gap = num(style.minimumGap, 0.5) + 8 * (1 - density / 100);
  return ((num(style.haloWidth, 3) + gap) * textScale) / 2;
}

export function paintValuesAlongTrack(scene) {
  const { ctx, payload, settings, rendering, frames, width, height, toScreen, textScale } = scene;
  if (settings.showValuesAlongTrack !== true) return;
  const style = rendering.valuesAlongTrack ?? {};
  const padding = valuesAlongTrackPadding(settings.valuesAlongTrackDensityPercent ?? 100, style, textScale);
  const t = textScale;
  const reserved = [...scene.obstacles.list];
  const nameFont = fontOf(600, num(rendering.boatLabel.nameFontSize, 12) * t, rendering.boatLabel.fontFamily);
  ctx.save();
  ctx.font = nameFont;
  for (const frame of frames) {
    if (!frame.visible || !frame.anchor) continue;
    const p = toScreen(frame.anchor.x, frame.anchor.y);
    if (!screenFinite(p)) continue;
    const name = teamText(scene, frame.log);
    const w = Math.max(42 * t, (name ? ctx.measureText(name).width : 0) + 18 * t);
    reserved.push({ x: p.x - w / 2, y: p.y - 48 * t, w, h: 60 * t });
  }
  const satellite = settings.showMap === true && lower(settings.mapStyle) === 'satellite';
  const halo = satellite ? 'rgba(15,24,32,.85)' : '#ffffff';
  const fill = satellite ? '#f8fafc' : '#172b3b';
  const valueFont = fontOf(600, Math.round(num(rendering.boatLabel.valueFontSize, 11) * t), rendering.boatLabel.fontFamily);
  ctx.font = valueFont;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  const cellSize = num(style.sharingCellPx, 96) * t;
  const ordered = frames.filter((f) => f.visible)
    .sort((a, b) => (b.role === 'focus') - (a.role === 'focus') || a.order - b.order || a.index - b.index);
  const cells = new Map();
  ordered.forEach((frame, boat) => {
    for (const reading of frame.log?.valuesAlongTrack ?? []) {
      if (!overlapsTimeWindow(reading, scene.timeWindow)) continue;
      const p = toScreen(reading.x, reading.y);
      if (!screenFinite(p) || p.x < 4 || p.y < 4 || p.x > width - 4 || p.y > height - 4) continue;
      const column = Math.floor(p.x / cellSize);
      const row = Math.floor(p.y / cellSize);
      const key = `${column}|${row}`;
      if (!cells.has(key)) cells.set(key, { column, row, boats: new Map() });
      const boats = cells.get(key).boats;
      if (!boats.has(boat)) boats.set(boat, []);
      boats.get(boat).push({ ...p, text: String(reading.text ?? '') });
    }
  });
  const drawn = [];
  for (const cell of cells.values()) {
    const queues = [...cell.boats.entries()].sort((a, b) => a[0] - b[0]).map(([, list]) => list);
    let turn = (cell.column + cell.row) % queues.length;
    while (queues.some((q) => q.length > 0)) {
      if (queues[turn].length === 0) {
        turn = (turn + 1) % queues.length;
        continue;
      }
      const reading = queues[turn].shift();
      if (!reading.text) continue;
      const m = measure(ctx, reading.text, valueFont);
      const box = { x: reading.x - m.width / 2 - padding, y: reading.y - m.height / 2 - padding, w: m.width + 2 * padding, h: m.height + 2 * padding };
      const inside = box.x >= 4 && box.y >= 4 && box.x + box.w <= width - 4 && box.y + box.h <= height - 4;
      if (!inside || overlapsAny(box, reserved) || overlapsAny(box, drawn)) continue;
      outlinedText(ctx, reading.text, reading.x, reading.y, fill, halo, num(style.haloWidth, 3) * t);
      drawn.push(box);
      turn = (turn + 1) % queues.length;
    }
  }
  const formatting = payload.valuesAlongTrackFormatting ?? {};
  const label = String(formatting.label || formatting.key || '').trim();
  if (label) {
    const units = String(formatting.units ?? '').trim();
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    ctx.font = fontOf(600, Math.round(11 * t), rendering.boatLabel.fontFamily);
    outlinedText(ctx, units ? `${label} · ${units}` : label, 12,
      height - (settings.percentileColoringEnabled === true ? 48 : 20) * t, fill, halo, 3);
  }
  ctx.restore();
}

function paletteFill(ctx, palette, x, top, w, h) {
  const gradient = ctx.createLinearGradient(0, top + h, 0, top);
  palette.forEach((color, i) => gradient.addColorStop(palette.length === 1 ? 0 : i / (palette.length - 1), color));
  ctx.fillStyle = gradient;
  ctx.fillRect(x, top, w, h);
}

export function paintPercentileLegend(scene) {
  const { ctx, payload, settings, rendering, textScale } = scene;
  if (settings.percentileColoringEnabled !== true) return;
  const formatting = payload.colorFormatting ?? {};
  const palette = Array.isArray(formatting.paletteColors) ? formatting.paletteColors : [];
  const ticks = Array.isArray(formatting.paletteTicks) ? formatting.paletteTicks : [];
  if (palette.length < 2 || ticks.length === 0) return;
  const t = textScale;
  ctx.save();
  ctx.font = fontOf(700, Math.round(11 * t), rendering.boatLabel.fontFamily);
  ctx.textAlign = 'left';
  ctx.textBaseline = 'middle';
  outlinedText(ctx, `Coloring by: ${formatting.label || formatting.key || 'value'}`, 8, 12 * t, '#18222c', 'rgba(255,255,255,0.85)', 3);
  const w = Math.max(10, Math.round(12 * t));
  const h = Math.max(64, Math.round(72 * t));
  const top = 24 * t;
  paletteFill(ctx, palette, 8, top, w, h);
  ctx.strokeStyle = 'rgba(24,34,44,0.6)';
  ctx.lineWidth = 1;
  ctx.strokeRect(8, top, w, h);
  ctx.font = fontOf(500, Math.round(10 * t), rendering.boatLabel.fontFamily);
  ticks.forEach((tick, i) => {
    const position = clamp(num(Number(tick?.position ?? (ticks.length > 1 ? i / (ticks.length - 1) : 0)), 0), 0, 1);
    const value = Number(tick?.value ?? tick);
    const digits = clamp(Math.trunc(num(Number(tick?.digits ?? formatting.digits), 2)), 0, 3);
    const y = top + h - position * h;
    ctx.beginPath();
    ctx.moveTo(8 + w, y);
    ctx.lineTo(8 + w + 4, y);
    ctx.stroke();
    outlinedText(ctx, Number.isFinite(value) ? value.toFixed(digits) : '–', 8 + w + 7, y, '#18222c', 'rgba(255,255,255,0.85)', 3);
  });
  ctx.restore();
}

export function paintHeadUpDisplay(scene) {
  const { ctx, payload, rendering, grid, width, height, textScale, timeWindow } = scene;
  const t = textScale;
  const family = rendering.boatLabel.fontFamily;
  ctx.save();
  const stepLabel = String(grid?.stepLabel ?? '').trim();
  if (stepLabel) {
    ctx.globalAlpha = num(rendering.hudTextOpacity, 0.92);
    ctx.fillStyle = rendering.hudTextColor || '#54606c';
    ctx.font = fontOf(600, Math.round(11 * t), family);
    ctx.textAlign = 'left';
    ctx.textBaseline = 'bottom';
    ctx.fillText(stepLabel, 10, height - 8);
    ctx.globalAlpha = 1;
  }
  const end = Number(timeWindow?.toTsMs);
  const countdown = Number.isFinite(end)
    ? (payload.overlays?.startCountdown ?? []).find((step) => end >= step.fromTsMs && end < step.toTsMs) : null;
  if (countdown) {
    ctx.font = fontOf(700, 36 * t, family);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    outlinedText(ctx, String(countdown.label ?? ''), width / 2, 68 * t, '#18222c', '#ffffff', 5);
  }
  const wind = String(payload.windLabel ?? '').trim() || `${Math.round(num(Number(payload.windAngleDeg), 0))}°T`;
  ctx.font = fontOf(700, Math.round(12 * t), family);
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  outlinedText(ctx, wind, width / 2, 8, rendering.hudTextColor || '#54606c', 'rgba(255,255,255,0.8)', 3);
  const arrowTop = 8 + 18 * t;
  const arrowLength = 18 * t;
  ctx.strokeStyle = rendering.windIndicatorColor || '#d22626';
  ctx.fillStyle = rendering.windIndicatorColor || '#d22626';
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(width / 2, arrowTop);
  ctx.lineTo(width / 2, arrowTop + arrowLength - 5);
  ctx.stroke();
  ctx.beginPath();
  ctx.moveTo(width / 2 - 5, arrowTop + arrowLength - 6);
  ctx.lineTo(width / 2 + 5, arrowTop + arrowLength - 6);
  ctx.lineTo(width / 2, arrowTop + arrowLength);
  ctx.closePath();
  ctx.fill();
  const attribution = scene.mapUnderlay?.bitmap ? String(scene.mapUnderlay.attribution ?? '').replace(/&copy;/g, '©').trim() : '';
  if (attribution) {
    ctx.font = fontOf(500, 9, family);
    ctx.textAlign = 'right';
    ctx.textBaseline = 'bottom';
    outlinedText(ctx, attribution, width - 6, height - 4, '#26323c', 'rgba(255,255,255,0.85)', 3);
  }
  ctx.restore();
}
