// Drawing one course on a 2D canvas: the view that fits the course (local metres around its
// centre, north up), the map underlay request of that view, the 100 m grid, boundaries and
// exclusion zones, the start line, gates with their bias, and the marks with their names (as text).
import { gateBias, windAxisFromMarks } from './sailgp-xml-utils.js';

export const VIEWER_SEA_COLOR = '#0e2a3a';
export const START_LINE_COLOR = '#ffd740';
export const GATE_COLOR = '#ff9e40';
export const GRID_COLOR = 'rgba(22,44,58,0.38)';
const M_PER_DEG_LAT = 110574;
const M_PER_DEG_LON = 111320;

const fin = (v) => typeof v === 'number' && Number.isFinite(v);
const validPoint = (p) => p && fin(p.lat) && fin(p.lon);

export const isExclusionZone = (boundary) => /exclusion|danger\s*zone/i.test(String(boundary?.name ?? '')) || boundary?.avoid === true;

// The positions of the course that the view frames.
function framePoints(course, settings) {
  const points = [];
  for (const b of course?.boundaries ?? []) {
    if (!settings.showExclusionZones && isExclusionZone(b)) continue;
    for (const p of b.points ?? []) if (validPoint(p)) points.push(p);
  }
  for (const m of course?.marks ?? []) if (validPoint(m)) points.push(m);
  for (const p of course?.startLine ?? []) if (validPoint(p)) points.push(p);
  return points;
}

// {toScreen(lat, lon), fromScreen(x, y), metersPerPixel, mapRequest(source, seaColor)} of a
// width x height view around the course; null without positions.
export function createCourseView(course, width, height, settings = {}) {
  const points = framePoints(course, { showExclusionZones: settings.showExclusionZones !== false });
  if (points.length === 0 || !(width > 0) || !(height > 0)) return null;
  // Extents by loops: a spread of every position overflows the stack on a large course.
  let south = Infinity;
  let north = -Infinity;
  let west = Infinity;
  let east = -Infinity;
  for (const p of points) {
    if (p.lat < south) south = p.lat;
    if (p.lat > north) north = p.lat;
    if (p.lon < west) west = p.lon;
    if (p.lon > east) east = p.lon;
  }
  const lat0 = (south + north) / 2;
  const lon0 = (west + east) / 2;
  const mLat = M_PER_DEG_LAT;
  const mLon = M_PER_DEG_LON * Math.cos((lat0 * Math.PI) / 180);
  const spanX = Math.max(50, (east - west) * mLon);
  const spanY = Math.max(50, (north - south) * mLat);
  const zoom = fin(settings.zoom) && settings.zoom > 0 ? settings.zoom : 1;
  const scale = (Math.min(width / (spanX * 1.12), height / (spanY * 1.12))) * zoom;
  const minX = -width / 2 / scale;
  const minY = -height / 2 / scale;
  const toScreen = (lat, lon) => ({ x: ((lon - lon0) * mLon - minX) * scale, y: height - ((lat - lat0) * mLat - minY) * scale });
  const fromScreen = (x, y) => ({ lon: lon0 + (x / scale + minX) / mLon, lat: lat0 + ((height - y) / scale + minY) / mLat });
  return {
    width, height, scale, lat0, lon0, metersPerPixel: 1 / scale, toScreen, fromScreen,
    localOf: (lat, lon) => ({ x: (lon - lon0) * mLon, y: (lat - lat0) * mLat }),
    // The map underlay runtime's page-form request of this view.
    mapRequest(source, seaColor = VIEWER_SEA_COLOR) {
      return {
        enabled: true, width, height, source, seaColor, windAngle: 0,
        projection: { scale, xOffset: 0, yOffset: 0, minX, minY, width, height, zoom: 1, panX: 0, panY: 0, windDeg: 0, rotCx: 0, rotCy: 0 },
        latLonTransform: { ax: mLon, bx: 0, cx: -lon0 * mLon, ay: 0, by: mLat, cy: -lat0 * mLat, invLonX: 1 / mLon, invLonY: 0, invLatX: 0, invLatY: 1 / mLat },
        view: { zoom: 1, panX: 0, panY: 0 },
      };
    },
  };
}

function outlinedText(ctx, text, x, y, fill = '#f1f7fb') {
  ctx.lineWidth = 3;
  ctx.strokeStyle = 'rgba(6,14,20,0.85)';
  ctx.strokeText(text, x, y);
  ctx.fillStyle = fill;
  ctx.fillText(text, x, y);
}

function drawGrid(ctx, view) {
  const step = 100;
  if (step * view.scale < 6) return false;
  const topLeft = view.localOf(view.fromScreen(0, 0).lat, view.fromScreen(0, 0).lon);
  const bottomRight = view.localOf(view.fromScreen(view.width, view.height).lat, view.fromScreen(view.width, view.height).lon);
  ctx.save();
  ctx.strokeStyle = GRID_COLOR;
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let x = Math.ceil(topLeft.x / step) * step; x <= bottomRight.x; x += step) {
    const sx = (x - topLeft.x) * view.scale;
    ctx.moveTo(sx, 0);
    ctx.lineTo(sx, view.height);
  }
  for (let y = Math.floor(topLeft.y / step) * step; y >= bottomRight.y; y -= step) {
    const sy = (topLeft.y - y) * view.scale;
    ctx.moveTo(0, sy);
    ctx.lineTo(view.width, sy);
  }
  ctx.stroke();
  ctx.restore();
  return true;
}

function polygon(ctx, view, points) {
  ctx.beginPath();
  points.forEach((p, i) => {
    const s = view.toScreen(p.lat, p.lon);
    if (i === 0) ctx.moveTo(s.x, s.y);
    else ctx.lineTo(s.x, s.y);
  });
  ctx.closePath();
}

// `text` without its last digits (a loop: /\d+$/ tries every start of a long digit run).
function withoutTrailingDigits(text) {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) >= 48 && text.charCodeAt(end - 1) <= 57) end -= 1;
  return text.slice(0, end);
}

// The gates of a course: compound marks of two marks named LG…/WG… (top: the windward gate).
export function courseGates(course) {
  const out = [];
  const seen = new Set();
  for (const c of course?.compoundMarks ?? []) {
    if ((c.marks ?? []).length !== 2) continue;
    const name = String(c.name ?? c.marks[0].name ?? '');
    if (!/^[LW]G/i.test(name) && !/^[LW]G/i.test(String(c.marks[0].name ?? ''))) continue;
    const key = c.marks.map((m) => `${m.lat.toFixed(7)},${m.lon.toFixed(7)}`).join('|');
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ key, name: withoutTrailingDigits(name) || name, top: /^W/i.test(name), marks: c.marks });
  }
  return out;
}

// A mark's disc drawn once per colour and pixel ratio on a canvas of its own (none where there is
// no offscreen canvas): thousands of marks are copies of it, much faster than as many arcs.
const DISC_RADIUS = 5.5;
const DISC_BOX = 16;
const discPictures = new Map();
function discPicture(color, ratio) {
  if (typeof globalThis.OffscreenCanvas !== 'function') return null;
  const key = `${color}|${ratio}`;
  let picture = discPictures.get(key);
  if (picture === undefined) {
    const side = Math.ceil(DISC_BOX * ratio);
    picture = new globalThis.OffscreenCanvas(side, side);
    const pen = picture.getContext('2d');
    if (pen) {
      pen.setTransform(ratio, 0, 0, ratio, 0, 0);
      pen.beginPath();
      pen.arc(DISC_BOX / 2, DISC_BOX / 2, DISC_RADIUS, 0, Math.PI * 2);
      pen.fillStyle = color;
      pen.fill();
      pen.lineWidth = 1.4;
      pen.strokeStyle = 'rgba(6,14,20,0.9)';
      pen.stroke();
    } else picture = null;
    if (discPictures.size > 64) discPictures.clear();
    discPictures.set(key, picture);
  }
  return picture;
}

// Room for labels on a width x height view: `free(x, y, width(), height)` answers whether the box
// lies on the view and on no box taken before, and takes it when it does. Boxes are kept in
// cells of LABEL_CELL pixels, each box compared with those of the cells it touches.
const LABEL_HALF_HEIGHT = 7;
const LABEL_CELL = 64;
function labelSpace(width, height) {
  const cells = new Map();
  const taken = (x, y, w, h, c0, c1, r0, r1) => {
    for (let r = r0; r <= r1; r += 1) {
      for (let c = c0; c <= c1; c += 1) {
        for (const b of cells.get(`${c},${r}`) ?? []) if (x < b.x + b.w && b.x < x + w && y < b.y + b.h && b.y < y + h) return true;
      }
    }
    return false;
  };
  const cellOf = (v) => Math.floor(v / LABEL_CELL);
  return (x, y, widthOf, h) => {
    if (x > width || y > height || y + h < 0) return false;
    // A box whose first pixel is taken is refused before its text is measured.
    if (taken(x, y, 1, h, cellOf(x), cellOf(x + 1), cellOf(y), cellOf(y + h))) return false;
    const w = widthOf();
    if (x + w < 0) return false;
    const c0 = cellOf(x);
    const c1 = cellOf(x + w);
    const r0 = cellOf(y);
    const r1 = cellOf(y + h);
    if (taken(x, y, w, h, c0, c1, r0, r1)) return false;
    const box = { x, y, w, h };
    for (let r = r0; r <= r1; r += 1) {
      for (let c = c0; c <= c1; c += 1) {
        const key = `${c},${r}`;
        const list = cells.get(key);
        if (list) list.push(box);
        else cells.set(key, [box]);
      }
    }
    return true;
  };
}

// Marks placed, drawn or labelled between two pauses of a course's drawing.
const MARKS_PER_STEP = 64;

// Draws the course; answers what was drawn: {grid, boundaries, exclusionZones, gates, startLine, marks}.
// settings: showGrid, showExclusionZones, hiddenLayers (Set of layer keys), windAxisDeg, markKey(mark), boundaryKey(b), points.
export function drawCourse(ctx, course, view, settings = {}) {
  const steps = courseDrawing(ctx, course, view, settings);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

// drawCourse in steps: a generator that pauses after every MARKS_PER_STEP marks (nothing else
// draws on `ctx` until it ends) and returns what was drawn.
export function* courseDrawing(ctx, course, view, settings = {}) {
  const drawn = { grid: false, boundaries: 0, exclusionZones: 0, gates: [], startLine: false, marks: 0 };
  if (!view || !course) return drawn;
  const hidden = settings.hiddenLayers ?? new Set();
  if (settings.showGrid !== false) drawn.grid = drawGrid(ctx, view);
  const boundaries = (course.boundaries ?? []).filter((b) => (b.points ?? []).filter(validPoint).length >= 2
    && !hidden.has(settings.boundaryKey?.(b)));
  // Exclusion zones under the course's own boundaries.
  for (const exclusion of [true, false]) {
    for (const b of boundaries.filter((x) => isExclusionZone(x) === exclusion)) {
      if (exclusion && settings.showExclusionZones === false) continue;
      const points = b.points.filter(validPoint);
      ctx.save();
      polygon(ctx, view, points);
      if (b.fill === true || exclusion) {
        ctx.globalAlpha = exclusion ? 0.16 : 0.2;
        ctx.fillStyle = b.color;
        ctx.fill();
        ctx.globalAlpha = 1;
      }
      if (exclusion) ctx.setLineDash([9, 5]);
      ctx.strokeStyle = b.color;
      ctx.lineWidth = exclusion ? 2 : 2.5;
      ctx.stroke();
      ctx.restore();
      if (exclusion) drawn.exclusionZones += 1;
      else drawn.boundaries += 1;
    }
  }
  ctx.font = '600 11px system-ui, sans-serif';
  ctx.textBaseline = 'middle';
  const start = (course.startLine ?? []).filter(validPoint);
  if (start.length >= 2) {
    const a = view.toScreen(start[0].lat, start[0].lon);
    const b = view.toScreen(start[1].lat, start[1].lon);
    ctx.save();
    ctx.strokeStyle = START_LINE_COLOR;
    ctx.lineWidth = 3;
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
    ctx.textAlign = 'center';
    outlinedText(ctx, 'Start', (a.x + b.x) / 2, (a.y + b.y) / 2 - 12, START_LINE_COLOR);
    ctx.restore();
    drawn.startLine = true;
  }
  const axis = fin(settings.windAxisDeg) ? settings.windAxisDeg : fin(course.windAxisDeg) ? course.windAxisDeg : windAxisFromMarks(course.marks);
  for (const gate of courseGates(course)) {
    const [m0, m1] = gate.marks;
    const a = view.toScreen(m0.lat, m0.lon);
    const b = view.toScreen(m1.lat, m1.lon);
    ctx.save();
    ctx.setLineDash([6, 4]);
    ctx.strokeStyle = GATE_COLOR;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
    ctx.restore();
    const bias = fin(axis) ? gateBias(m0, m1, axis, { top: gate.top }) : null;
    const text = bias ? `${gate.name} bias ${bias.label}` : gate.name;
    ctx.save();
    ctx.textAlign = 'center';
    outlinedText(ctx, text, (a.x + b.x) / 2, (a.y + b.y) / 2 + 14, GATE_COLOR);
    ctx.restore();
    drawn.gates.push({ name: gate.name, bias: bias ? bias.label : null });
  }
  const seen = new Set();
  const shown = [];
  let count = 0;
  for (const m of course.marks ?? []) {
    if ((count += 1) % (MARKS_PER_STEP * 8) === 0) yield;
    if (!validPoint(m) || hidden.has(settings.markKey?.(m))) continue;
    const key = `${m.name}|${m.lat.toFixed(7)}|${m.lon.toFixed(7)}`;
    if (seen.has(key)) continue;
    seen.add(key);
    shown.push({ at: view.toScreen(m.lat, m.lon), color: m.color || '#aee9ff', name: String(m.name ?? 'Mark') });
  }
  // The discs, then the labels over them, each pass with its styles set once. A label off the
  // view or on one drawn before is left out (it could not be read): a course of thousands of
  // marks draws a few hundred labels.
  ctx.save();
  ctx.lineWidth = 1.4;
  ctx.strokeStyle = 'rgba(6,14,20,0.9)';
  const ratio = ctx.getTransform?.().a || 1;
  count = 0;
  for (const { at, color } of shown) {
    if ((count += 1) % MARKS_PER_STEP === 0) yield;
    const picture = discPicture(color, ratio);
    if (picture) {
      // At whole device pixels, so that the copy is as sharp as the picture.
      ctx.drawImage(picture, Math.round((at.x - DISC_BOX / 2) * ratio) / ratio, Math.round((at.y - DISC_BOX / 2) * ratio) / ratio, DISC_BOX, DISC_BOX);
      continue;
    }
    ctx.beginPath();
    ctx.arc(at.x, at.y, DISC_RADIUS, 0, Math.PI * 2);
    ctx.fillStyle = color;
    ctx.fill();
    ctx.stroke();
  }
  ctx.textAlign = 'left';
  const free = labelSpace(view.width, view.height);
  const labels = [];
  count = 0;
  for (const mark of shown) {
    if ((count += 1) % MARKS_PER_STEP === 0) yield;
    if (free(mark.at.x + 9, mark.at.y - LABEL_HALF_HEIGHT, () => ctx.measureText(mark.name).width, LABEL_HALF_HEIGHT * 2)) labels.push(mark);
  }
  ctx.lineWidth = 3;
  ctx.strokeStyle = 'rgba(6,14,20,0.85)';
  for (const { at, name } of labels) ctx.strokeText(name, at.x + 9, at.y);
  ctx.fillStyle = '#f1f7fb';
  for (const { at, name } of labels) ctx.fillText(name, at.x + 9, at.y);
  ctx.restore();
  drawn.marks = shown.length;
  for (const point of settings.points ?? []) {
    if (!validPoint(point)) continue;
    const s = view.toScreen(point.lat, point.lon);
    ctx.save();
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(s.x - 6, s.y - 6);
    ctx.lineTo(s.x + 6, s.y + 6);
    ctx.moveTo(s.x + 6, s.y - 6);
    ctx.lineTo(s.x - 6, s.y + 6);
    ctx.stroke();
    ctx.textAlign = 'left';
    outlinedText(ctx, String(point.name ?? ''), s.x + 9, s.y - 10);
    ctx.restore();
  }
  return drawn;
}

// The screenshot's file name: "tillerwise-xml-upwind-" or "-downwind-", the UTC time in ISO form
// with ":" and "." as "-", ".png".
export function xmlScreenshotFileName(mode, date = new Date()) {
  const stamp = date.toISOString().replace(/[:.]/g, '-');
  return `tillerwise-xml-${mode === 'dw' ? 'downwind' : 'upwind'}-${stamp}.png`;
}
