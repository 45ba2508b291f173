// The start scene on a canvas: turned so that the wind comes from the top, fitted to the line,
// the mark and the boats' paths before the gun; the bias triangle, the line, each boat's path,
// hull (the shared boat drawing), device point, distance to the line and label, the reach mark,
// the line ends and the wind label. Texts from logs are drawn as canvas text.
import { drawBoatShapeFromClassSpec } from '../../shared/render/boat-shape-registry.js';
import { createRaceCalcsUtils } from '../../shared/race-calcs.js';
import { TillerwiseStartPresentationContract as CONTRACT } from './start-presentation-contract.js';

const R = CONTRACT.rendering;
const P = CONTRACT.palette;
const calcs = createRaceCalcsUtils();
const finitePoint = (p) => p && Number.isFinite(p.x) && Number.isFinite(p.y);

export function windFrame(windAngleDeg) {
  const w = (Number.isFinite(windAngleDeg) ? windAngleDeg : 0) * Math.PI / 180;
  const cos = Math.cos(w);
  const sin = Math.sin(w);
  return (p) => ({ x: p.x * cos - p.y * sin, y: p.x * sin + p.y * cos });
}

// Every point the scene fits to, in the local frame.
function scenePoints(payload) {
  const out = [];
  const ref = payload.reference;
  if (ref) {
    if (finitePoint(ref.portLocal)) out.push(ref.portLocal);
    if (finitePoint(ref.starboardLocal)) out.push(ref.starboardLocal);
    if (finitePoint(ref.reachStart?.m1Local)) out.push(ref.reachStart.m1Local);
  }
  for (const s of payload.series) for (const p of s.path) if (finitePoint(p)) out.push(p);
  for (const row of payload.rows) if (finitePoint(row.gunPoint)) out.push(row.gunPoint);
  return out;
}

// The fitted view {scale, cx, cy} of the payload on a width × height canvas (wind frame).
export function fitStartScene(payload, width, height) {
  const turn = windFrame(payload.windAngleDeg);
  let minX = Infinity; let maxX = -Infinity; let minY = Infinity; let maxY = -Infinity;
  for (const p of scenePoints(payload)) {
    const q = turn(p);
    if (q.x < minX) minX = q.x;
    if (q.x > maxX) maxX = q.x;
    if (q.y < minY) minY = q.y;
    if (q.y > maxY) maxY = q.y;
  }
  if (!Number.isFinite(minX)) return null;
  minX -= R.paddingM; maxX += R.paddingM; minY -= R.paddingM; maxY += R.paddingM;
  const spanX = Math.max(1, maxX - minX);
  const spanY = Math.max(1, maxY - minY);
  const scale = Math.max(0.01, Math.min(width / spanX, height / spanY) * R.fitFraction);
  return { scale, cx: (minX + maxX) / 2, cy: (minY + maxY) / 2 };
}

// The local-frame point -> canvas pixel mapping for the view state.
export function startSceneTransform(payload, width, height, view = { autoFit: true }) {
  const fit = fitStartScene(payload, width, height);
  if (!fit) return null;
  const manual = view && view.autoFit === false && view.base;
  const scale = manual ? view.base.scale * view.zoom : fit.scale;
  const cx = manual ? view.base.cx : fit.cx;
  const cy = manual ? view.base.cy : fit.cy;
  const panX = manual ? view.panX : 0;
  const panY = manual ? view.panY : 0;
  const turn = windFrame(payload.windAngleDeg);
  return {
    fit, scale,
    toScreen: (p) => {
      const q = turn(p);
      return { x: width / 2 + (q.x - cx) * scale + panX, y: height / 2 - (q.y - cy) * scale + panY };
    },
    toScreenTurned: (q) => ({ x: width / 2 + (q.x - cx) * scale + panX, y: height / 2 - (q.y - cy) * scale + panY }),
  };
}

// The compass angle a placed hull was turned by: the class outline point farthest from the
// device, against where the core placed it around the gun point.
export function placedHullAngle(outline, placed, device) {
  if (!Array.isArray(outline) || !Array.isArray(placed) || !finitePoint(device)) return null;
  let best = -1;
  let bestLength = 0;
  for (let i = 0; i < Math.min(outline.length, placed.length); i += 1) {
    const length = Math.hypot(outline[i].x, outline[i].y);
    if (length > bestLength) { best = i; bestLength = length; }
  }
  if (best < 0 || bestLength < 1e-6) return null;
  const p = outline[best];
  const q = { x: Number(placed[best].x) - device.x, y: Number(placed[best].y) - device.y };
  if (!Number.isFinite(q.x) || !Number.isFinite(q.y)) return null;
  const deg = (Math.atan2(p.y, p.x) - Math.atan2(q.y, q.x)) * 180 / Math.PI;
  return ((deg % 360) + 360) % 360;
}

const outlineLength = (hulls) => {
  let min = Infinity; let max = -Infinity;
  for (const polygon of hulls) for (const p of polygon) { if (p.y < min) min = p.y; if (p.y > max) max = p.y; }
  return Number.isFinite(min) && max > min ? max - min : 7;
};

export function formatGunValue(value) {
  if (!Number.isFinite(value)) return '';
  return value.toFixed(Math.abs(value) < 100 ? 1 : 0);
}

function polyline(ctx, points, toScreen) {
  ctx.beginPath();
  let started = false;
  for (const p of points) {
    if (!finitePoint(p)) continue;
    const s = toScreen(p);
    if (started) ctx.lineTo(s.x, s.y);
    else { ctx.moveTo(s.x, s.y); started = true; }
  }
  return started;
}

function disc(ctx, at, radius, fill) {
  ctx.beginPath();
  ctx.arc(at.x, at.y, radius, 0, Math.PI * 2);
  ctx.fillStyle = fill;
  ctx.fill();
}

function label(ctx, lines, at, color) {
  const font = R.labelFontPx;
  ctx.font = `600 ${font}px system-ui, sans-serif`;
  const width = Math.max(...lines.map((line) => ctx.measureText(line).width)) + 8;
  const height = lines.length * (font + 2) + 4;
  const x = at.x + 8;
  const y = at.y - height - 4;
  ctx.fillStyle = P.labelSurface;
  ctx.fillRect(x, y, width, height);
  ctx.fillStyle = color;
  ctx.fillRect(x, y, 3, height);
  ctx.fillStyle = P.labelText;
  ctx.textBaseline = 'top';
  ctx.textAlign = 'left';
  lines.forEach((line, i) => ctx.fillText(line, x + 5, y + 3 + i * (font + 2)));
}

function drawWind(ctx, width, payload) {
  const textValue = payload.windLabel && payload.windLabel !== '-' ? payload.windLabel
    : `${Math.round(((payload.windAngleDeg % 360) + 360) % 360)}°T`;
  ctx.font = `600 12px system-ui, sans-serif`;
  const w = ctx.measureText(textValue).width + 30;
  const x = width / 2 - w / 2;
  ctx.fillStyle = P.windSurface;
  ctx.fillRect(x, 6, w, 20);
  ctx.fillStyle = P.windText;
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  ctx.fillText(textValue, x + 22, 16);
  ctx.strokeStyle = P.windArrow;
  ctx.fillStyle = P.windArrow;
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(x + 11, 9);
  ctx.lineTo(x + 11, 21);
  ctx.stroke();
  ctx.beginPath();
  ctx.moveTo(x + 6, 17);
  ctx.lineTo(x + 16, 17);
  ctx.lineTo(x + 11, 24);
  ctx.closePath();
  ctx.fill();
}

export function createAppRenderStartUtils() {
  // args: {ctx, width, height, payload, settings, view}; answers {status, fit}.
  function drawStartWindow({ ctx, width, height, payload, settings, view }) {
    ctx.save();
    ctx.fillStyle = P.sea;
    ctx.fillRect(0, 0, width, height);
    const ref = payload?.reference;
    const transform = ref && finitePoint(ref.portLocal) && finitePoint(ref.starboardLocal)
      ? startSceneTransform(payload, width, height, view) : null;
    if (!transform) {
      ctx.fillStyle = P.line;
      ctx.font = '600 14px system-ui, sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(CONTRACT.texts.noLine, width / 2, height / 2);
      ctx.restore();
      return { status: 'no_line', fit: null };
    }
    const { toScreen, toScreenTurned, scale } = transform;
    const turn = windFrame(payload.windAngleDeg);
    // Bias triangle: the core's, else one in the wind frame over the line ends.
    const tri = payload.bias?.triangleLocal;
    let corners = null;
    let heightM = null;
    if (tri && finitePoint(tri.lower) && finitePoint(tri.upper) && finitePoint(tri.corner)) {
      corners = [toScreen(tri.lower), toScreen(tri.corner), toScreen(tri.upper)];
      heightM = Number(tri.heightM);
    } else {
      const own = calcs.buildStartBiasRightTriangle(turn(ref.portLocal), turn(ref.starboardLocal));
      if (own && own.heightM > 0) {
        corners = [toScreenTurned(own.lower), toScreenTurned(own.corner), toScreenTurned(own.upper)];
        heightM = own.heightM;
      }
    }
    if (corners) {
      ctx.beginPath();
      corners.forEach((c, i) => (i === 0 ? ctx.moveTo(c.x, c.y) : ctx.lineTo(c.x, c.y)));
      ctx.closePath();
      ctx.fillStyle = P.biasFill;
      ctx.fill();
      ctx.setLineDash([5, 3]);
      ctx.lineWidth = 1;
      ctx.strokeStyle = P.biasStroke;
      ctx.stroke();
      ctx.setLineDash([]);
      if (Number.isFinite(heightM)) {
        ctx.fillStyle = P.line;
        ctx.font = '600 11px system-ui, sans-serif';
        ctx.textBaseline = 'middle';
        ctx.textAlign = 'left';
        ctx.fillText(`Bias ${heightM.toFixed(1)} m`, corners[1].x + 6, corners[1].y);
      }
    }
    const starboard = toScreen(ref.starboardLocal);
    const port = toScreen(ref.portLocal);
    ctx.beginPath();
    ctx.moveTo(starboard.x, starboard.y);
    ctx.lineTo(port.x, port.y);
    ctx.lineWidth = R.lineWidthPx;
    ctx.strokeStyle = P.line;
    ctx.stroke();

    const rowOf = new Map(payload.rows.map((row) => [String(row.logId), row]));
    const labels = [];
    for (const series of payload.series) {
      const row = rowOf.get(series.logId);
      ctx.globalAlpha = R.pathAlpha;
      if (polyline(ctx, series.path, toScreen)) {
        ctx.lineWidth = R.pathLineWidthPx;
        ctx.strokeStyle = series.color;
        ctx.lineJoin = 'round';
        ctx.stroke();
      }
      ctx.globalAlpha = 1;
      if (!row || !finitePoint(row.gunPoint)) continue;
      const at = toScreen(row.gunPoint);
      const geometry = row.boatGeometry || {};
      const spec = series.hulls.length ? { hullPolygonsMeters: series.hulls, lengthM: outlineLength(series.hulls) } : null;
      const angleOf = (placed) => (spec && Array.isArray(placed) && placed.length ? placedHullAngle(series.hulls[0], placed[0], row.gunPoint) : null);
      const cogAngle = angleOf(geometry.cogHulls);
      const headingAngle = angleOf(geometry.headingHulls);
      const mainAngle = cogAngle ?? headingAngle;
      if (settings.showHeadingHull && headingAngle !== null && cogAngle !== null) {
        ctx.globalAlpha = R.headingHullAlpha;
        drawBoatShapeFromClassSpec(ctx, at.x, at.y, headingAngle - payload.windAngleDeg, scale, spec, series.color);
        ctx.globalAlpha = 1;
      }
      if (mainAngle !== null) drawBoatShapeFromClassSpec(ctx, at.x, at.y, mainAngle - payload.windAngleDeg, scale, spec, series.color);
      else disc(ctx, at, R.fallbackDotRadiusPx, series.color);
      disc(ctx, at, 1.8, '#FFFFFF');
      const distance = geometry.cogDistance ?? geometry.headingDistance;
      if (settings.showDistanceLines && distance && finitePoint(distance.boat) && finitePoint(distance.line)) {
        const a = toScreen(distance.boat);
        const b = toScreen(distance.line);
        ctx.globalAlpha = P.distanceAlpha;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.lineWidth = 1.5;
        ctx.strokeStyle = series.color;
        ctx.stroke();
        ctx.globalAlpha = 1;
      }
      const lines = [];
      if (settings.showTeamNames) lines.push(String(row.team ?? '').slice(0, R.teamLabelMaxChars));
      if (settings.showValues) {
        const value = formatGunValue(Number(row.valueAtGun));
        if (value !== '') lines.push(value);
      }
      if (lines.length) labels.push([lines, at, series.color]);
    }
    for (const entry of labels) label(ctx, ...entry);
    const m1 = ref.reachStart?.enabled ? ref.reachStart.m1Local : null;
    if (finitePoint(m1)) {
      const at = toScreen(m1);
      disc(ctx, at, R.reachMarkRadiusPx, P.reachMark);
      ctx.fillStyle = P.reachMarkText;
      ctx.font = '700 8px system-ui, sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText('M1', at.x, at.y);
    }
    disc(ctx, port, R.markRadiusPx, P.port);
    disc(ctx, starboard, R.markRadiusPx, P.starboard);
    drawWind(ctx, width, payload);
    ctx.restore();
    return { status: 'drawn', fit: transform.fit };
  }
  return Object.freeze({ drawStartWindow });
}
