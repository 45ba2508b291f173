// Start line and gate bias in the page: pure functions over positions the page already holds.
// Geometry comes from the caller's services; each one the caller leaves out falls back to the
// page's great-circle formulas.
import { haversineM, bearingDeg, offsetM } from './geo-distance.js';

const finite = Number.isFinite;
const hasPosition = (p) => !!p && finite(p.lat) && finite(p.lon);

function defaultAngleDiff(a, b) {
  return ((((b - a + 540) % 360) + 360) % 360) - 180;
}

function defaultNormalizeAngle(angle) {
  const value = angle % 360;
  return value < 0 ? value + 360 : value;
}

function defaultMedian(values) {
  const sorted = values.filter(finite).sort((a, b) => a - b);
  if (!sorted.length) return null;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function geometryServices(services = {}) {
  return {
    distance: services.distance || ((a, b) => haversineM(a.lat, a.lon, b.lat, b.lon)),
    bearing: services.bearing || ((a, b) => bearingDeg(a.lat, a.lon, b.lat, b.lon)),
    offset: services.offset || ((from, to) => offsetM(from.lat, from.lon, to.lat, to.lon)),
    median: services.median || defaultMedian,
    angleDiff: services.angleDiff || defaultAngleDiff,
    normalizeAngle: services.normalizeAngle || defaultNormalizeAngle,
  };
}

const UNAVAILABLE_GATE = Object.freeze({
  available: false, biasMeters: null, moreUpwindMark: null, lessUpwindMark: null, favoredMark: null, projA: null, projB: null,
});

export function createRaceCalcsUtils(services = {}) {
  const geo = geometryServices(services);

  const safe = (fn) => {
    try {
      const value = fn();
      return finite(value) ? value : null;
    } catch {
      return null;
    }
  };
  const safeOffset = (from, to) => {
    try {
      const value = geo.offset(from, to);
      return value && finite(value.dx) && finite(value.dy) ? value : null;
    } catch {
      return null;
    }
  };

  function computeStartLineBiasInfo(portEnd, starboardEnd, windDirection) {
    const none = { lineLength: null, biasAngle: null, lineBiasDistance: null };
    if (!hasPosition(portEnd) || !hasPosition(starboardEnd)) return none;
    const lineLength = safe(() => geo.distance(portEnd, starboardEnd));
    if (lineLength === null || lineLength <= 0) return none;
    const lineBearing = safe(() => geo.bearing(starboardEnd, portEnd));
    if (lineBearing === null || !finite(windDirection)) return { lineLength, biasAngle: null, lineBiasDistance: null };
    const biasAngle = -(geo.angleDiff(windDirection, lineBearing) + 90);
    return { lineLength, biasAngle, lineBiasDistance: Math.sin(biasAngle * Math.PI / 180) * lineLength };
  }

  function buildStartBiasRightTriangle(a, b) {
    if (!a || !b || ![a.x, a.y, b.x, b.y].every(finite)) return null;
    const lower = b.y < a.y ? b : a;
    const upper = lower === a ? b : a;
    return { lower, upper, corner: { x: upper.x, y: lower.y }, heightM: Math.abs(upper.y - lower.y) };
  }

  function computeGateBiasInfo(a, b, windDirection, topGate) {
    if (!hasPosition(a) || !hasPosition(b) || !finite(windDirection)) return { ...UNAVAILABLE_GATE };
    const mid = { lat: (a.lat + b.lat) / 2, lon: (a.lon + b.lon) / 2 };
    const offA = safeOffset(mid, a);
    const offB = safeOffset(mid, b);
    if (!offA || !offB) return { ...UNAVAILABLE_GATE };
    const w = geo.normalizeAngle(windDirection) * Math.PI / 180;
    const ux = Math.sin(w);
    const uy = Math.cos(w);
    const projA = offA.dx * ux + offA.dy * uy;
    const projB = offB.dx * ux + offB.dy * uy;
    const delta = projA - projB;
    const biasMeters = Math.abs(2 * delta);
    const moreUpwindMark = delta >= 0 ? a : b;
    const lessUpwindMark = moreUpwindMark === a ? b : a;
    if (!finite(biasMeters) || biasMeters < 0.5) {
      return { ...UNAVAILABLE_GATE, biasMeters: finite(biasMeters) ? biasMeters : null, moreUpwindMark, lessUpwindMark };
    }
    return {
      available: true, biasMeters, moreUpwindMark, lessUpwindMark,
      favoredMark: topGate ? lessUpwindMark : moreUpwindMark, projA, projB,
    };
  }

  function calcGateBiasText(a, b, referenceMark, topGate) {
    if (!hasPosition(a) || !hasPosition(b) || !hasPosition(referenceMark)) return '-';
    const gateWind = geo.median([a.twd, b.twd].filter(finite));
    if (!finite(gateWind)) return '-';
    const info = computeGateBiasInfo(a, b, gateWind, false);
    if (!info.available) return '-';
    const mid = { lat: (a.lat + b.lat) / 2, lon: (a.lon + b.lon) / 2 };
    const bias = Math.round(info.biasMeters);
    const ref = safeOffset(mid, referenceMark);
    const fav = safeOffset(mid, info.moreUpwindMark);
    if (!ref || !fav) return String(bias);
    let side = ref.dx * fav.dy - ref.dy * fav.dx < 0 ? 'L' : 'R';
    if (topGate) side = side === 'L' ? 'R' : 'L';
    return `${bias}${side}`;
  }

  function computePrestartOverlayMetrics({ sl1, sl2, m1, wg1, wg2, lg1, lg2 } = {}) {
    const wind = geo.median([sl1?.twd, sl2?.twd].filter(finite));
    const windOk = finite(wind);
    const startBearing = hasPosition(sl1) && hasPosition(sl2) ? safe(() => geo.bearing(sl1, sl2)) : null;
    const b1 = hasPosition(sl1) && hasPosition(m1) ? safe(() => geo.bearing(sl1, m1)) : null;
    const b2 = hasPosition(sl2) && hasPosition(m1) ? safe(() => geo.bearing(sl2, m1)) : null;
    const twa = (bearing) => (windOk && bearing !== null ? Math.abs(geo.angleDiff(bearing, wind)) : null);
    let overlaySkewDisplay = null;
    if (windOk && startBearing !== null) {
      let skew = geo.angleDiff(wind, startBearing);
      if (skew < -90) skew += 180;
      else if (skew > 90) skew -= 180;
      overlaySkewDisplay = -skew;
    }
    return {
      wind: windOk ? wind : null,
      startBearing,
      overlayTwa1: twa(b1),
      overlayTwa2: twa(b2),
      overlaySkewDisplay,
      overlayTopBias: calcGateBiasText(wg1, wg2, m1, true) || '-',
      overlayLwBias: calcGateBiasText(lg1, lg2, m1, false) || '-',
    };
  }

  return Object.freeze({
    computeStartLineBiasInfo, buildStartBiasRightTriangle, computeGateBiasInfo, calcGateBiasText, computePrestartOverlayMetrics,
  });
}

// Per-boat labels and position series of the start window. `buildStartSeriesView(log)` answers
// a series {points, positionAtTs(ts), firstPosition()}; `rowCount(log)` how many rows a log has.
export function createAppStartMarksRuntimeUtils(services = {}) {
  const rowCount = services.rowCount || ((log) => Number(log?.rowCount ?? log?.rows?.length ?? log?.ts?.length ?? 0));

  function getStartEventTeamLabel(log) {
    const label = [log?.teamName, log?.logName, log?.fileName]
      .map((value) => (typeof value === 'string' ? value.trim() : ''))
      .find((value) => value.length > 0);
    return label || 'Boat';
  }

  function buildLeanStartSeriesViewByLog(logs) {
    const byLog = new Map();
    if (typeof services.buildStartSeriesView !== 'function') return byLog;
    for (const log of Array.isArray(logs) ? logs : []) {
      if (!log || !log.id || rowCount(log) <= 1) continue;
      let series = null;
      try {
        series = services.buildStartSeriesView(log);
      } catch {
        series = null;
      }
      const points = series?.points?.length ?? 0;
      if (series && points >= 2) byLog.set(log.id, series);
    }
    return byLog;
  }

  const getStartSeriesViewPositionAtTs = (series, ts) => (series && typeof series.positionAtTs === 'function' ? series.positionAtTs(ts) : null);
  const getFirstStartSeriesViewPosition = (series) => (series && typeof series.firstPosition === 'function' ? series.firstPosition() : null);

  return Object.freeze({
    getStartEventTeamLabel, buildLeanStartSeriesViewByLog, getStartSeriesViewPositionAtTs, getFirstStartSeriesViewPosition,
  });
}
