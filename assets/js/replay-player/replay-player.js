// The replay player page: loads a replay document and animates its boats on a map without a base
// map (a background in the sea colour), with trails, hulls, codes and speeds, position lines across
// the wind, distances, the start line and marks, a grid and the wind; a timeline with play, pause
// and speeds. Framed by a report page, it takes presentation messages from its parent only.
import { Map as MapLibreMap, NavigationControl } from '../vendor/third-party/maplibre-gl/maplibre-gl.mjs';
import { gunzipSync } from '../vendor/third-party/fflate/browser.js';
import { buildBoatTopViewShapePolygonsMeters } from '../shared/render/boat-shape-registry.js';
import { loadSailingClassSpecs } from '../shared/sailing-class-specs.js';
import {
  MESSAGES, REPLAY_BACKGROUND, m1ArcSpan, readPointList, REPLAY_MAX_BYTES, acceptPresentationMessage, applyPresentation, boatStateAt, checkNativeBootstrap,
  decodeBase64Utf8, decompressWithStream, formatClock, formatTtk, gridStep, initialReplayTime, isBoatActive, localProjection,
  normalizeReplayBoats, prepareWindSeries, readTimeline, replayTextFromBytes, replayTimeLabel, resolveFocusNames, safeReturnUrl, seriesValueAt,
  stepSpeed, trustedParentOrigin, windAt, zoomForSpan,
} from './replay-core.mjs';

const deck = globalThis.deck;
const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const ROLE_ORDER = { normal: 0, watch: 1, focus: 2 };
const START_EVENTS = new Set(['box_entry', 'tack', 'gybe']);
// One character set for every text layer, so that their glyph atlas is made once.
const CHARACTERS = `${Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i)).join('')}\u2013\u00b0\u0394\u00d7\u25cf`;
const hex = (color, alpha = 255) => [parseInt(color.slice(1, 3), 16), parseInt(color.slice(3, 5), 16), parseInt(color.slice(5, 7), 16), alpha];
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

function showError(message) {
  $('replayProgress').hidden = true;
  const box = $('replayError');
  box.textContent = message || MESSAGES.failed;
  box.hidden = false;
  globalThis.__replay = { status: 'error', error: box.textContent };
}
function progress(textValue) {
  const box = $('replayProgress');
  box.hidden = !textValue;
  box.textContent = textValue || '';
}

async function fetchBytes(src) {
  const response = await fetch(src);
  if (!response.ok) throw new Error(`Failed to load replay JSON: HTTP ${response.status}`);
  const total = Number(response.headers.get('content-length')) || 0;
  if (total > REPLAY_MAX_BYTES) throw new Error(MESSAGES.failed);
  const reader = response.body?.getReader?.();
  if (!reader) return new Uint8Array(await response.arrayBuffer());
  const chunks = [];
  let got = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    got += value.length;
    if (got > REPLAY_MAX_BYTES) {
      await reader.cancel().catch(() => {});
      throw new Error(MESSAGES.failed);
    }
    chunks.push(value);
    progress(total > 0 ? `Downloading replay\u2026 ${Math.min(100, Math.round((got / total) * 100))}%` : 'Downloading replay\u2026');
  }
  const out = new Uint8Array(got);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

async function loadDocument() {
  const data = params.get('data');
  let src = params.get('src');
  const bootstrap = globalThis.TillerwiseNativeReplayBootstrap;
  if (bootstrap !== undefined) src = checkNativeBootstrap(bootstrap, { pageHref: location.href, src, data });
  if (data) return JSON.parse(decodeBase64Utf8(data));
  if (!src) throw new Error(MESSAGES.missing);
  progress('Downloading replay\u2026');
  const bytes = await fetchBytes(src);
  progress('Preparing replay\u2026');
  const textValue = await replayTextFromBytes(bytes, {
    url: src,
    decompress: typeof DecompressionStream === 'function' ? (b) => decompressWithStream(b) : null,
    gunzip: (b) => gunzipSync(b),
  });
  return JSON.parse(textValue);
}

async function start() {
  const doc = await loadDocument();
  const timeline = readTimeline(doc);
  const pick = (key) => doc?.playback?.[key] ?? doc?.[key];
  const report = params.get('report') === '1';
  const startMode = (params.get('replayMode') ?? doc.replayMode) === 'start';
  const trailDefault = Number(pick('defaultTrailSeconds'));
  const state = {
    time: 0, playing: false, speed: startMode ? 10 : 50,
    trailSeconds: finite(trailDefault) ? Math.min(3600, Math.max(1, trailDefault)) : 120,
    fullTrail: pick('fullTrail') === true,
    fitMode: ['trail', 'all', 'none'].includes(pick('fitMode')) ? pick('fitMode') : 'trail',
    lineMode: ['focus', 'all', 'highlighted', 'none'].includes(params.get('distanceMode') ?? params.get('distanceLinesMode') ?? pick('horizontalDistanceMode'))
      ? (params.get('distanceMode') ?? params.get('distanceLinesMode') ?? pick('horizontalDistanceMode')) : (report ? 'focus' : 'all'),
    includeLeader: params.has('includeLeader') ? params.get('includeLeader') !== '0' : (pick('includeLeaderHorizontal') ?? report) !== false,
    wind: 0,
  };
  state.time = initialReplayTime(params, doc, timeline, state.trailSeconds);
  const sourceBoats = normalizeReplayBoats(doc);
  let boats = sourceBoats.filter((b) => b.fleetRole !== 'hidden');
  const hiddenIds = (params.get('hiddenLogIds') ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  let focusIds = (params.get('focusLogIds') ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  const olderFocus = (params.get('focusBoats') ?? params.get('focusBoat') ?? '').split(',');
  focusIds = [...focusIds, ...resolveFocusNames(sourceBoats, olderFocus)];
  if (hiddenIds.length > 0 || focusIds.length > 0) boats = applyPresentation(boats, { hiddenLogIds: hiddenIds, focusLogIds: focusIds });
  const bounds = doc.bounds ?? {};
  const allPoints = sourceBoats.flatMap((b) => b.points);
  const latOf = (v, list) => (finite(Number(v)) ? Number(v) : list);
  const minLat = latOf(bounds.minLat, Math.min(...allPoints.map((p) => p.lat)));
  const maxLat = latOf(bounds.maxLat, Math.max(...allPoints.map((p) => p.lat)));
  const minLon = latOf(bounds.minLon, Math.min(...allPoints.map((p) => p.lon)));
  const maxLon = latOf(bounds.maxLon, Math.max(...allPoints.map((p) => p.lon)));
  const refLat = finite(minLat) && finite(maxLat) ? (minLat + maxLat) / 2 : 0;
  const refLon = finite(minLon) && finite(maxLon) ? (minLon + maxLon) / 2 : 0;
  const proj = localProjection(refLat, refLon);
  const fleetExtent = (() => {
    const local = allPoints.map((p) => proj.toLocal(p.lat, p.lon));
    if (local.length === 0) return 0;
    return Math.max(Math.max(...local.map((q) => q.x)) - Math.min(...local.map((q) => q.x)), Math.max(...local.map((q) => q.y)) - Math.min(...local.map((q) => q.y)));
  })();
  const windSeries = prepareWindSeries(doc);
  const gunTs = Number(doc.reportStartTimer?.gunTs ?? doc.startGuidance?.gunTs ?? doc.startTime);
  const leaderChanges = (Array.isArray(doc.leaderChanges) ? doc.leaderChanges : []).filter((c) => finite(Number(c?.ts))).sort((a, b) => a.ts - b.ts);
  const startLine = doc.startLine && finite(Number(doc.startLine.port?.lat)) && finite(Number(doc.startLine.stbd?.lat)) ? doc.startLine : null;
  const marks = (Array.isArray(doc.marks) ? doc.marks : []).filter((m) => finite(Number(m?.lat)) && finite(Number(m?.lon)));
  const positionGuideEnd = Number(doc.startOverlay?.positionGuideEndTs);

  if (params.get('presentation') === 'preview') document.body.classList.add('presentation-preview');
  const back = safeReturnUrl(params.get('returnTo'), location.href);
  if (back) {
    const link = $('replayBack');
    link.href = back;
    link.textContent = params.get('returnLabel') || 'Back to report';
    link.hidden = false;
  }

  // Class hull outlines, once the registry is there; a 7 m outline until then.
  let specs = null;
  loadSailingClassSpecs().then((s) => { specs = s; }, () => {});
  const hullCache = new Map();
  function hullMetres(boat) {
    const key = `${boat.sailingClass}|${boat.lengthM}|${boat.widthM}|${specs ? 1 : 0}`;
    if (hullCache.has(key)) return hullCache.get(key);
    let spec = boat.classSpec ?? null;
    if (!spec && specs && boat.sailingClass) {
      try {
        spec = specs.resolveEffectiveSailingClassSpec(boat.sailingClass);
      } catch {
        spec = null;
      }
    }
    const specLength = Number(spec?.length ?? spec?.lengthM);
    const length = finite(boat.lengthM) ? boat.lengthM : finite(specLength) ? specLength : 7;
    let width = finite(boat.widthM) ? boat.widthM : Number(spec?.beamM ?? spec?.widthM) || 0.3 * length;
    if (width < 0.3) width = Math.max(0.8, 0.3 * length);
    let polygon = spec ? buildBoatTopViewShapePolygonsMeters(spec, { includeAppendages: false })[0] : null;
    if (polygon && finite(specLength) && specLength > 0 && length !== specLength) polygon = polygon.map((p) => ({ x: (p.x * length) / specLength, y: (p.y * length) / specLength }));
    if (!polygon) {
      const h = length / 2;
      const w = width / 2;
      polygon = [{ x: 0, y: h }, { x: w, y: h * 0.2 }, { x: w * 0.8, y: -h }, { x: -w * 0.8, y: -h }, { x: -w, y: h * 0.2 }];
    }
    const thin = boat.sailingClass.toUpperCase() === 'F50' || spec?.topViewShapeId === 'f50_outline';
    const out = { polygon, thin };
    hullCache.set(key, out);
    return out;
  }

  const map = new MapLibreMap({
    container: 'replayMap',
    style: { version: 8, sources: {}, layers: [{ id: 'background', type: 'background', paint: { 'background-color': REPLAY_BACKGROUND } }] },
    center: [refLon, refLat], zoom: 13, bearing: windAt(windSeries, doc.windDeg, state.time),
    dragRotate: false, pitchWithRotate: false, boxZoom: false, doubleClickZoom: false, keyboard: false, touchPitch: false,
    attributionControl: false, fadeDuration: 0, preserveDrawingBuffer: true,
  });
  map.touchZoomRotate.disableRotation();
  map.addControl(new NavigationControl({ showCompass: false }), 'top-right');
  const overlay = new deck.MapboxOverlay({ interleaved: false, layers: [], deviceProps: { webgl: { preserveDrawingBuffer: true } } });
  map.addControl(overlay);
  let userMoved = false;
  for (const type of ['dragstart', 'wheel', 'touchstart']) map.on(type, (event) => { if (event.originalEvent) userMoved = true; });

  const lonLat = (x, y) => {
    const g = proj.toLatLon(x, y);
    return [g.lon, g.lat];
  };
  const trips = boats.map((boat) => ({ boat, path: boat.points.map((p) => [p.lon, p.lat]), times: boat.points.map((p) => (p.ts - timeline.minTs) / 1000) }));

  // The trail data of each role, the same arrays from frame to frame until the boats change.
  let tripsCache = null;
  function tripsByRole() {
    if (tripsCache && tripsCache.source === trips && tripsCache.length === trips.length && tripsCache.first === trips[0]) return tripsCache.byRole;
    const byRole = Object.fromEntries(['normal', 'watch', 'focus'].map((role) => [role, trips.filter((t) => t.boat.fleetRole === role && t.path.length >= 2)]));
    tripsCache = { source: trips, length: trips.length, first: trips[0], byRole };
    return byRole;
  }

  // Each trip cut to the samples of its trail (one before the window to the one after the time),
  // so that the drawing grows with the trail length, not with the track's.
  const firstAtOrAfter = (times, t) => {
    let lo = 0;
    let hi = times.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (times[mid] < t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  function trailSlices(list, elapsed, trail) {
    const out = [];
    for (const trip of list) {
      const from = Math.max(0, firstAtOrAfter(trip.times, elapsed - trail) - 1);
      const to = Math.min(trip.times.length, firstAtOrAfter(trip.times, elapsed) + 1);
      if (to - from >= 2) out.push({ boat: trip.boat, path: trip.path.slice(from, to), times: trip.times.slice(from, to) });
    }
    return out;
  }

  function positionsNow() {
    return boats.filter((b) => isBoatActive(b, state.time)).map((boat) => ({ boat, s: boatStateAt(boat, state.time, proj) })).filter((e) => e.s);
  }

  function visibleSpan() {
    const c = map.getCanvas();
    const metresPerPixel = (78271.51696402048 * Math.cos((refLat * Math.PI) / 180)) / 2 ** map.getZoom();
    return Math.max(c.clientWidth, c.clientHeight) * metresPerPixel;
  }

  function buildLayers(now) {
    const layers = [];
    const wind = state.wind;
    const wr = (wind * Math.PI) / 180;
    const along = { x: Math.sin(wr), y: Math.cos(wr) };
    const across = { x: Math.cos(wr), y: -Math.sin(wr) };
    const span = visibleSpan();
    const step = gridStep(span);
    const centre = map.getCenter();
    const c = proj.toLocal(centre.lat, centre.lng);
    const grid = [];
    const n = Math.ceil(span / step) + 2;
    const ca = c.x * along.x + c.y * along.y;
    const cc = c.x * across.x + c.y * across.y;
    const base = { a: Math.round(ca / step) * step, c: Math.round(cc / step) * step };
    for (let i = -n; i <= n; i += 1) {
      const a = base.a + i * step;
      const k = base.c + i * step;
      const ext = n * step;
      grid.push([lonLat(a * along.x + (base.c - ext) * across.x, a * along.y + (base.c - ext) * across.y), lonLat(a * along.x + (base.c + ext) * across.x, a * along.y + (base.c + ext) * across.y)]);
      grid.push([lonLat((base.a - ext) * along.x + k * across.x, (base.a - ext) * along.y + k * across.y), lonLat((base.a + ext) * along.x + k * across.x, (base.a + ext) * along.y + k * across.y)]);
    }
    $('replayGrid').hidden = false;
    $('replayGrid').textContent = `Grid ${step} m`;
    layers.push(new deck.LineLayer({ id: 'grid', data: grid, getSourcePosition: (d) => d[0], getTargetPosition: (d) => d[1], getColor: [255, 255, 255, 70], widthUnits: 'pixels', getWidth: 1 }));
    const bounds = Array.isArray(doc.boundaries) ? doc.boundaries : [];
    const boundaryPaths = bounds.map((b) => (Array.isArray(b?.points) ? b.points : Array.isArray(b) ? b : [])
      .map((p) => [Number(p?.lon), Number(p?.lat)]).filter((p) => finite(p[0]) && finite(p[1]))).filter((p) => p.length >= 2);
    if (boundaryPaths.length) layers.push(new deck.PathLayer({ id: 'boundaries', data: boundaryPaths, getPath: (d) => d, getColor: [200, 40, 40, 200], widthUnits: 'pixels', getWidth: 2 }));
    // Start guidance, until the gun of a start replay.
    const guidance = doc.startGuidance?.contractName === 'SailGpStartGuidance' && Number(doc.startGuidance?.contractVersion) === 1 ? doc.startGuidance : null;
    const beforeGun = startMode && finite(gunTs) && now < gunTs;
    const guideLabels = [];
    let onTimePath = null;
    if (guidance && beforeGun) {
      const laylines = (Array.isArray(guidance.laylines) ? guidance.laylines : []).map(readPointList).filter((l) => l.length >= 2).map((l) => l.map((q) => [q.lon, q.lat]));
      if (laylines.length) {
        layers.push(new deck.PathLayer({ id: 'laylines-halo', data: laylines, getPath: (d) => d, getColor: [10, 20, 30, 160], widthUnits: 'pixels', getWidth: 4 }));
        layers.push(new deck.PathLayer({ id: 'laylines', data: laylines, getPath: (d) => d, getColor: [255, 236, 200, 255], widthUnits: 'pixels', getWidth: 1.5 }));
      }
      const ranges = (Array.isArray(guidance.startLineRanges?.endpoints) ? guidance.startLineRanges.endpoints : []).map((r) => ({ from: readPointList([r?.from])[0], to: readPointList([r?.to])[0], m: Number(r?.distanceM) }))
        .filter((r) => r.from && r.to);
      if (ranges.length) {
        layers.push(new deck.PathLayer({ id: 'range-lines', data: ranges, getPath: (r) => [[r.from.lon, r.from.lat], [r.to.lon, r.to.lat]], getColor: [255, 255, 255, 170], widthUnits: 'pixels', getWidth: 1 }));
        for (const r of ranges) if (finite(r.m)) guideLabels.push({ at: [(r.from.lon + r.to.lon) / 2, (r.from.lat + r.to.lat) / 2], text: `${Math.round(r.m)} m` });
      }
      const comparison = guidance.startLineRanges?.comparison;
      const centre = readPointList([comparison?.center ?? comparison?.centre])[0];
      if (centre && finite(Number(comparison?.radiusM))) {
        const c = proj.toLocal(centre.lat, centre.lon);
        const from = Number(comparison.fromDeg);
        const to = Number(comparison.toDeg);
        const arc = [];
        if (finite(from) && finite(to)) for (let a = from; a <= to + 1e-9; a += Math.max(1, (to - from) / 40)) {
          const r = (a * Math.PI) / 180;
          arc.push(lonLat(c.x + Math.sin(r) * comparison.radiusM, c.y + Math.cos(r) * comparison.radiusM));
        }
        if (arc.length >= 2) layers.push(new deck.PathLayer({ id: 'range-arc', data: [arc], getPath: (d) => d, getColor: [255, 236, 200, 220], widthUnits: 'pixels', getWidth: 1.2 }));
        if (finite(Number(comparison.differenceM)) && arc.length) guideLabels.push({ at: arc[Math.floor(arc.length / 2)], text: `\u0394 ${Math.round(Number(comparison.differenceM))} m` });
      }
      const secondsLeft = (gunTs - now) / 1000;
      const onTime = (Array.isArray(guidance.onTime?.points) ? guidance.onTime.points : []).map((p) => {
        const crossing = readPointList([p?.crossing ?? p])[0];
        const back = p?.backwardPerSecond ?? p?.backPerSecond;
        if (!crossing) return null;
        const q = proj.toLocal(crossing.lat, crossing.lon);
        return lonLat(q.x + (Number(back?.x ?? back?.eastM) || 0) * secondsLeft, q.y + (Number(back?.y ?? back?.northM) || 0) * secondsLeft);
      }).filter(Boolean);
      if (onTime.length >= 2) onTimePath = onTime;
      const magic = readPointList([guidance.magicPoint])[0];
      if (magic) guideLabels.push({ at: [magic.lon, magic.lat], text: '\u25cf', magic: true });
    }
    const elapsed = (now - timeline.minTs) / 1000;
    const trail = state.fullTrail ? Math.max(1, elapsed) : state.trailSeconds;
    for (const role of (state.drawTrails === false ? [] : ['normal', 'watch', 'focus'])) {
      const data = trailSlices(tripsByRole()[role], elapsed, trail);
      if (data.length === 0) continue;
      layers.push(new deck.TripsLayer({ id: `trails-${role}`, data, getPath: (d) => d.path, getTimestamps: (d) => d.times, getColor: (d) => hex(d.boat.color),
        widthUnits: 'pixels', getWidth: role === 'focus' ? 3.5 : 2.5, currentTime: elapsed, trailLength: trail, fadeTrail: true, capRounded: true, jointRounded: true }));
    }
    if (onTimePath) {
      layers.push(new deck.PathLayer({ id: 'on-time-halo', data: [onTimePath], getPath: (d) => d, getColor: [10, 20, 30, 160], widthUnits: 'pixels', getWidth: 4 }));
      layers.push(new deck.PathLayer({ id: 'on-time', data: [onTimePath], getPath: (d) => d, getColor: [90, 230, 120, 255], widthUnits: 'pixels', getWidth: 2 }));
    }
    if (guideLabels.length) {
      layers.push(new deck.TextLayer({ characterSet: CHARACTERS, id: 'range-labels', data: guideLabels, getPosition: (d) => d.at, getText: (d) => d.text, getSize: 11,
        getColor: [255, 236, 200, 255], background: true, getBackgroundColor: [8, 16, 22, 180] }));
    }
    const here = positionsNow();
    const afterGun = !(startMode && finite(gunTs)) || now >= gunTs;
    const guidesOn = afterGun && !(finite(positionGuideEnd) && now > positionGuideEnd);
    const lines = [];
    const connectors = [];
    if (guidesOn) {
      const roles = { none: [], focus: ['focus'], highlighted: ['watch', 'focus'], all: ['normal', 'watch', 'focus'] }[state.lineMode] ?? [];
      const rows = here.filter((e) => roles.includes(e.boat.fleetRole));
      const leaderChange = [...leaderChanges].reverse().find((ch) => ch.ts <= now);
      const leader = state.includeLeader && leaderChange ? here.find((e) => e.boat.logId === leaderChange.logId && e.boat.points.at(-1).ts >= now + 250) : null;
      if (leader && !rows.includes(leader)) rows.push(leader);
      const half = (span + Math.max(180, span * 0.08)) / 2;
      const m1 = startMode ? marks.find((m) => /^m1$/i.test(String(m.label ?? '')) || String(m.markType).toUpperCase() === 'M1') : null;
      const passings = Array.isArray(doc.m1Passings) ? doc.m1Passings : [];
      const passed = (boat) => passings.some((pass) => Number(pass?.ts) <= now && [pass?.logId, pass?.boatKey, pass?.name].includes(boat.id));
      const arcRows = m1 && afterGun ? rows.filter((e) => !passed(e.boat)) : [];
      if (arcRows.length) {
        const c = proj.toLocal(Number(m1.lat), Number(m1.lon));
        const polar = arcRows.map((e) => {
          const p = proj.toLocal(e.s.lat, e.s.lon);
          return { e, r: Math.hypot(p.x - c.x, p.y - c.y), b: ((Math.atan2(p.x - c.x, p.y - c.y) * 180) / Math.PI + 360) % 360 };
        });
        const arcSpan = m1ArcSpan(polar.map((q) => q.b));
        for (const q of polar) {
          lines.push({ path: arcSpan.angles.map((a) => lonLat(c.x + Math.sin((a * Math.PI) / 180) * q.r, c.y + Math.cos((a * Math.PI) / 180) * q.r)), color: hex(q.e.boat.color, 150) });
        }
      }
      for (const e of rows) {
        if (arcRows.includes(e)) continue;
        const p = proj.toLocal(e.s.lat, e.s.lon);
        const w = e === leader ? half * 1.1 : half;
        lines.push({ path: [lonLat(p.x - across.x * w, p.y - across.y * w), lonLat(p.x + across.x * w, p.y + across.y * w)], color: hex(e.boat.color, 150) });
      }
      const highlighted = here.filter((e) => e.boat.fleetRole === 'watch' || e.boat.fleetRole === 'focus');
      const pairs = [];
      if (here.length === 2 || here.length === 3) for (let i = 0; i < here.length; i += 1) for (let j = i + 1; j < here.length; j += 1) pairs.push([here[i], here[j]]);
      else if (highlighted.length >= 3) for (let i = 0; i < highlighted.length; i += 1) for (let j = i + 1; j < highlighted.length; j += 1) pairs.push([highlighted[i], highlighted[j]]);
      else {
        if (highlighted.length === 2) pairs.push([highlighted[0], highlighted[1]]);
        if (leader) for (const h of highlighted) if (h !== leader) pairs.push([h, leader]);
      }
      for (const [a, b] of pairs) {
        const pa = proj.toLocal(a.s.lat, a.s.lon);
        const pb = proj.toLocal(b.s.lat, b.s.lon);
        const da = pa.x * along.x + pa.y * along.y;
        const db = pb.x * along.x + pb.y * along.y;
        const distance = Math.abs(da - db);
        if (distance < 1) continue;
        const mc = ((pa.x + pb.x) / 2) * across.x + ((pa.y + pb.y) / 2) * across.y;
        const from = lonLat(da * along.x + mc * across.x, da * along.y + mc * across.y);
        const to = lonLat(db * along.x + mc * across.x, db * along.y + mc * across.y);
        connectors.push({ path: [from, to], label: `${Math.round(distance)} m`, at: [(from[0] + to[0]) / 2, (from[1] + to[1]) / 2] });
      }
    }
    if (connectors.length) layers.push(new deck.PathLayer({ id: 'distance-connectors', data: connectors, getPath: (d) => d.path, getColor: [20, 30, 40, 200], widthUnits: 'pixels', getWidth: 1.5 }));
    if (lines.length) layers.push(new deck.PathLayer({ id: 'position-lines', data: lines, getPath: (d) => d.path, getColor: (d) => d.color, widthUnits: 'pixels', getWidth: 1.2 }));
    if (connectors.length) layers.push(new deck.TextLayer({ characterSet: CHARACTERS, id: 'distance-labels', data: connectors, getPosition: (d) => d.at, getText: (d) => d.label, getSize: 12, getColor: [10, 20, 30, 255], background: true, getBackgroundColor: [255, 255, 255, 200] }));
    const afterGunLabel = !(startMode && finite(gunTs)) || now >= gunTs + 5000;
    const labels = here.map((e) => {
      const sogClass = e.boat.sailingClass.toUpperCase();
      const kmh = sogClass === 'F50' || sogClass === 'SAILGP';
      let metric;
      if (!afterGunLabel) {
        const ttk = seriesValueAt(e.boat.ttk, now);
        metric = ttk === null ? '\u2013' : formatTtk(ttk);
      } else {
        const kn = e.boat.sog.length > 0 ? seriesValueAt(e.boat.sog, now) : e.s.speedKn;
        metric = kn === null || !finite(kn) ? '\u2013' : (kmh ? `${(kn * 1.852).toFixed(1)}` : `${kn.toFixed(1)}`);
      }
      return { position: [e.s.lon, e.s.lat], text: `${e.boat.code} ${metric}`, color: e.boat.color };
    });
    layers.push(new deck.TextLayer({ characterSet: CHARACTERS, id: 'boat-labels', data: labels, getPosition: (d) => d.position, getText: (d) => d.text, getSize: 12, getColor: [10, 20, 30, 255],
      getPixelOffset: [0, -18], fontWeight: 600, background: true, getBackgroundColor: [255, 255, 255, 190] }));
    if (startLine) {
      const port = proj.toLocal(Number(startLine.port.lat), Number(startLine.port.lon));
      const stbd = proj.toLocal(Number(startLine.stbd.lat), Number(startLine.stbd.lon));
      const ends = [lonLat(port.x, port.y), lonLat(stbd.x, stbd.y)];
      const length = Math.hypot(stbd.x - port.x, stbd.y - port.y);
      const mode = startLine.measurementExtensionMode ?? (boats.some((b) => b.sailingClass.toUpperCase() === 'F50') ? 'sailgp_100m' : null);
      if (mode === 'sailgp_100m' && length > 0) {
        // 500 m beyond the pin end with a tick every 100 m.
        const ux = (port.x - stbd.x) / length;
        const uy = (port.y - stbd.y) / length;
        const ticks = [];
        for (let d = 100; d <= 500; d += 100) {
          const cx = port.x + ux * d;
          const cy = port.y + uy * d;
          ticks.push({ path: [lonLat(cx - uy * 12, cy + ux * 12), lonLat(cx + uy * 12, cy - ux * 12)], at: lonLat(cx, cy), label: `${d} m` });
        }
        layers.push(new deck.PathLayer({ id: 'start-line-extension', data: [[ends[0], lonLat(port.x + ux * 500, port.y + uy * 500)]], getPath: (d) => d,
          getColor: [250, 250, 250, 150], widthUnits: 'pixels', getWidth: 1.5 }));
        layers.push(new deck.PathLayer({ id: 'start-line-extension-ticks', data: ticks, getPath: (d) => d.path, getColor: [250, 250, 250, 200], widthUnits: 'pixels', getWidth: 1.5 }));
        layers.push(new deck.TextLayer({ characterSet: CHARACTERS, id: 'start-line-extension-labels', data: ticks, getPosition: (d) => d.at, getText: (d) => d.label, getSize: 10,
          getPixelOffset: [0, 12], getColor: [10, 20, 30, 255] }));
        layers.push(new deck.TextLayer({ characterSet: CHARACTERS, id: 'start-line-length', data: [{ at: lonLat((port.x + stbd.x) / 2, (port.y + stbd.y) / 2), text: `${Math.round(length)} m` }],
          getPosition: (d) => d.at, getText: (d) => d.text, getSize: 11, getPixelOffset: [0, -12], getColor: [10, 20, 30, 255] }));
      }
      layers.push(new deck.PathLayer({ id: 'start-line', data: [ends], getPath: (d) => d, getColor: [250, 250, 250, 255], widthUnits: 'pixels', getWidth: 2.5 }));
      layers.push(new deck.ScatterplotLayer({ id: 'start-line-ends', data: ends, getPosition: (d) => d, getFillColor: [250, 200, 40, 255], radiusUnits: 'pixels', getRadius: 4 }));
    }
    if (marks.length) {
      const markColor = (m) => (typeof m.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(m.color) ? hex(m.color) : m.markType === 'W' ? [220, 60, 40, 255] : m.markType === 'L' ? [40, 140, 60, 255] : m.markType === 'O' ? [120, 80, 200, 255] : [250, 170, 30, 255]);
      const annotationEnd = Number(doc.startOverlay?.annotationEndTs);
      const isEvent = (m) => START_EVENTS.has(String(m.markType));
      const shown = marks.filter((m) => (!m.logId || boats.some((b) => b.logId === m.logId))
        && (!isEvent(m) || !finite(annotationEnd) || now <= annotationEnd));
      const at = (m) => [Number(m.lon), Number(m.lat)];
      layers.push(new deck.ScatterplotLayer({ id: 'marks', data: shown.filter((m) => !isEvent(m)), getPosition: at, getFillColor: markColor, radiusUnits: 'pixels', getRadius: 6 }));
      layers.push(new deck.TextLayer({ characterSet: CHARACTERS, id: 'mark-labels', data: shown.filter((m) => m.label && !isEvent(m)), getPosition: at, getText: (m) => String(m.label), getSize: 11, getPixelOffset: [0, 14], getColor: [10, 20, 30, 255] }));
      layers.push(new deck.TextLayer({ characterSet: CHARACTERS, id: 'start-event-labels', data: shown.filter(isEvent), getPosition: at, getText: (m) => String(m.label || m.markType), getSize: 10, getColor: [10, 20, 30, 255],
        background: true, getBackgroundColor: [255, 255, 255, 180] }));
      const ranked = shown.filter((m) => Number.isInteger(Number(m.m1Rank ?? m.podiumRank)) && !isEvent(m));
      layers.push(new deck.TextLayer({ characterSet: CHARACTERS, id: 'mark-ranks', data: ranked, getPosition: at, getText: (m) => String(Number(m.m1Rank ?? m.podiumRank)), getSize: 9, getColor: [255, 255, 255, 255], fontWeight: 700 }));
    }
    const hulls = here.sort((a, b) => (ROLE_ORDER[a.boat.fleetRole] ?? 0) - (ROLE_ORDER[b.boat.fleetRole] ?? 0)).map((e) => {
      const { polygon, thin } = hullMetres(e.boat);
      const p = proj.toLocal(e.s.lat, e.s.lon);
      const h = (e.s.heading * Math.PI) / 180;
      const ring = polygon.map((q) => lonLat(p.x + q.x * Math.cos(h) + q.y * Math.sin(h), p.y - q.x * Math.sin(h) + q.y * Math.cos(h)));
      return { ring, color: e.boat.color, thin };
    });
    layers.push(new deck.PolygonLayer({ id: 'hulls', data: hulls, getPolygon: (d) => d.ring, getFillColor: (d) => hex(d.color), getLineColor: [10, 20, 30, 230],
      lineWidthUnits: 'pixels', getLineWidth: (d) => (d.thin ? 0.35 : 1), stroked: true, filled: true }));
    return { layers, here };
  }

  function fit(here) {
    if (state.fitMode === 'none' || userMoved) {
      if (userMoved && state.fitMode !== 'none') {
        state.fitMode = 'none';
        $('replayFit').textContent = 'Manual';
      }
      return;
    }
    const pts = [];
    if (state.fitMode === 'trail') {
      const from = state.time - state.trailSeconds * 1000;
      for (const e of here) {
        pts.push([e.s.lon, e.s.lat]);
        for (const p of e.boat.points) if (p.ts >= from && p.ts <= state.time) pts.push([p.lon, p.lat]);
      }
    } else {
      for (const b of boats) for (const p of b.points) pts.push([p.lon, p.lat]);
      if (startLine) pts.push([Number(startLine.port.lon), Number(startLine.port.lat)], [Number(startLine.stbd.lon), Number(startLine.stbd.lat)]);
    }
    if (pts.length === 0) return;
    const lons = pts.map((p) => p[0]);
    const lats = pts.map((p) => p[1]);
    const padding = state.fitMode === 'trail' ? { top: 36, right: 28, bottom: 36 + 44, left: 28 } : { top: 40, right: 32, bottom: 40 + 44, left: 32 };
    const camera = map.cameraForBounds([[Math.min(...lons), Math.min(...lats)], [Math.max(...lons), Math.max(...lats)]], { padding, bearing: state.wind });
    if (!camera) return;
    const canvas = map.getCanvas();
    const fleetSpan = Math.max(10000, fleetExtent);
    const floor = zoomForSpan(fleetSpan, refLat, Math.max(canvas.clientWidth, canvas.clientHeight));
    const zoom = Math.min(camera.zoom, 20);
    // Out to 0.9 below the fit, but never further out than the whole fleet on the canvas.
    map.setMinZoom(Math.max(0, Math.min(zoom, Math.max(zoom - 0.9, floor))));
    map.jumpTo({ center: camera.center, zoom, bearing: state.wind });
  }

  const timelineInput = $('replayTimeline');
  const timeLabel = $('replayTime');
  const narrow = () => globalThis.innerWidth < 520;
  function render() {
    state.wind = windAt(windSeries, doc.windDeg, state.time);
    if (Math.abs(map.getBearing() - state.wind) > 1e-6) map.setBearing(state.wind);
    const here = positionsNow();
    fit(here);
    const { layers } = buildLayers(state.time);
    overlay.setProps({ layers });
    timelineInput.value = String(Math.round(((state.time - timeline.minTs) / (timeline.maxTs - timeline.minTs)) * 1000));
    timeLabel.textContent = replayTimeLabel(state.time, { timeZone: doc.timeZone, short: report || narrow() });
    $('replayWind').textContent = finite(state.wind) ? `TWD ${Math.round(state.wind)}\u00b0` : 'TWD \u2013';
    const countdown = $('replayCountdown');
    if (finite(gunTs)) {
      const delta = state.time - gunTs;
      countdown.hidden = false;
      countdown.textContent = delta < 0 ? `TO START ${formatClock(delta)}` : delta < 1000 ? 'START' : `AFTER START ${formatClock(delta)}`;
    }
    frameCount += 1;
  }
  let frameCount = 0;
  let last = null;
  function tick(ts) {
    if (state.playing) {
      if (last !== null) state.time = Math.min(timeline.maxTs, state.time + (ts - last) * Math.max(0.01, state.speed));
      last = ts;
      if (state.time >= timeline.maxTs) {
        state.playing = false;
        $('replayPlay').textContent = 'Play';
      }
      render();
    }
    if (state.playing) requestAnimationFrame(tick);
    else last = null;
  }
  function setPlaying(on) {
    state.playing = on && state.time < timeline.maxTs;
    $('replayPlay').textContent = state.playing ? 'Pause' : 'Play';
    $('replayPlay').setAttribute('aria-label', state.playing ? 'Pause' : 'Play');
    last = null;
    if (state.playing) requestAnimationFrame(tick);
  }
  const showSpeed = () => { $('replaySpeed').textContent = `${state.speed}\u00d7`; };
  $('replayPlay').addEventListener('click', () => setPlaying(!state.playing));
  $('replaySlower').addEventListener('click', () => { state.speed = stepSpeed(state.speed, -1); showSpeed(); });
  $('replayFaster').addEventListener('click', () => { state.speed = stepSpeed(state.speed, 1); showSpeed(); });
  let resumeAfterDrag = false;
  timelineInput.addEventListener('pointerdown', () => { resumeAfterDrag = state.playing; setPlaying(false); });
  timelineInput.addEventListener('input', () => {
    state.time = timeline.minTs + (Number(timelineInput.value) / 1000) * (timeline.maxTs - timeline.minTs);
    render();
  });
  timelineInput.addEventListener('change', () => { if (resumeAfterDrag) setPlaying(true); resumeAfterDrag = false; });
  const FIT_LABELS = { trail: 'Trail', all: 'All tracks', none: 'Manual' };
  $('replayFit').addEventListener('click', () => {
    state.fitMode = { trail: 'all', all: 'none', none: 'trail' }[state.fitMode];
    userMoved = false;
    $('replayFit').textContent = FIT_LABELS[state.fitMode];
    render();
  });
  $('replayFit').textContent = FIT_LABELS[state.fitMode];
  showSpeed();

  // The "Trail" and "Position lines" sheets: choices are applied with Apply, dropped with Cancel.
  const sheet = { backdrop: $('replaySheetBackdrop'), title: $('replaySheetTitle'), body: $('replaySheetBody'), apply: null };
  const option = (name, value, label, checked) => {
    const row = document.createElement('label');
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = name;
    input.value = value;
    input.checked = checked;
    row.append(input, document.createTextNode(label));
    return row;
  };
  function openSheet(title, rows, apply) {
    sheet.title.textContent = title;
    sheet.body.replaceChildren(...rows);
    sheet.apply = apply;
    sheet.backdrop.hidden = false;
  }
  const closeSheet = () => { sheet.backdrop.hidden = true; sheet.apply = null; };
  $('replaySheetCancel').addEventListener('click', closeSheet);
  $('replaySheetApply').addEventListener('click', () => {
    sheet.apply?.();
    closeSheet();
    render();
  });
  $('replayTrailSheetBtn').addEventListener('click', () => {
    const preset = [5, 15, 30, 60, 120];
    const custom = document.createElement('input');
    custom.type = 'number';
    custom.min = '1';
    custom.max = '3600';
    custom.value = String(state.trailSeconds);
    const customRow = option('trail', 'custom', 'Custom', !state.fullTrail && !preset.includes(state.trailSeconds));
    customRow.append(custom, document.createTextNode(' s'));
    openSheet('Trail', [...preset.map((v) => option('trail', String(v), `${v} seconds`, !state.fullTrail && state.trailSeconds === v)), customRow,
      option('trail', 'full', 'Full trail', state.fullTrail)], () => {
      const chosen = sheet.body.querySelector('input[name=trail]:checked')?.value;
      if (chosen === 'full') state.fullTrail = true;
      else if (chosen) {
        const seconds = chosen === 'custom' ? Math.round(Number(custom.value)) : Number(chosen);
        if (Number.isFinite(seconds)) {
          state.trailSeconds = Math.min(3600, Math.max(1, seconds));
          state.fullTrail = false;
        }
      }
    });
  });
  $('replayLinesSheetBtn').addEventListener('click', () => {
    const leader = document.createElement('input');
    leader.type = 'checkbox';
    leader.checked = state.includeLeader;
    const leaderRow = document.createElement('label');
    leaderRow.append(leader, document.createTextNode('Leader line'));
    openSheet('Position lines', [option('lines', 'focus', 'Focus', state.lineMode === 'focus'), option('lines', 'all', 'All boats', state.lineMode === 'all'),
      option('lines', 'highlighted', 'Focus + Watch', state.lineMode === 'highlighted'), option('lines', 'none', 'No boat lines', state.lineMode === 'none'), leaderRow], () => {
      state.lineMode = sheet.body.querySelector('input[name=lines]:checked')?.value ?? state.lineMode;
      state.includeLeader = leader.checked;
    });
  });

  // Report presentation: only the parent window at the referrer's origin is heard.
  const trustedOrigin = trustedParentOrigin({ framed: globalThis.parent !== globalThis, referrer: document.referrer });
  globalThis.addEventListener('message', (event) => {
    const accepted = acceptPresentationMessage(event, { parent: globalThis.parent, trustedOrigin });
    if (!accepted) return;
    boats = applyPresentation(sourceBoats.filter((b) => b.fleetRole !== 'hidden'), accepted);
    trips.splice(0, trips.length, ...boats.map((boat) => ({ boat, path: boat.points.map((p) => [p.lon, p.lat]), times: boat.points.map((p) => (p.ts - timeline.minTs) / 1000) })));
    render();
  });

  await new Promise((resolve) => (map.loaded() ? resolve() : map.once('load', resolve)));
  progress('');
  render();
  const autoplay = params.get('autoplay') ?? params.get('play');
  if (autoplay === '1' || autoplay === 'true' || (autoplay === null && (doc.autoplay === true || doc.playing === true) && doc.startPaused !== true)) setPlaying(true);
  if (trustedOrigin) globalThis.parent.postMessage({ type: 'TillerwiseReportPresentationReady/v1' }, trustedOrigin);
  globalThis.__replay = {
    status: 'ready',
    // One frame drawn at once, with or without the trails (for the benchmark): milliseconds.
    drawFrameNow(trails = true) {
      state.drawTrails = trails;
      const t0 = performance.now();
      render();
      overlay._deck?.redraw?.('bench');
      const gl = overlay._deck?.device?.gl ?? overlay._deck?.canvas?.getContext?.('webgl2');
      gl?.readPixels?.(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
      return performance.now() - t0;
    },
    setTime(ms) {
      state.time = Math.min(timeline.maxTs, Math.max(timeline.minTs, Number(ms)));
      render();
    },
    getState: () => ({ ...state, frames: frameCount, boatIds: boats.map((b) => b.id), codes: boats.map((b) => b.code), minTs: timeline.minTs, maxTs: timeline.maxTs }),
  };
  if (bootstrapBridgeWanted()) {
    globalThis.TillerwiseNativeReplayBridge = Object.freeze({
      applyPresentation(message) {
        const ids = new Set(sourceBoats.map((b) => b.id));
        const all = [...(message?.hiddenLogIds ?? []), ...(message?.focusLogIds ?? [])];
        if (message?.type !== 'TillerwiseReportPresentation/v1' || !all.every((id) => typeof id === 'string' && id.length <= 256 && ids.has(id))) return false;
        boats = applyPresentation(sourceBoats.filter((b) => b.fleetRole !== 'hidden'), message);
        render();
        return true;
      },
      getSnapshot() {
        if (state.time < timeline.minTs || state.time > timeline.maxTs) throw new Error('Replay snapshot outside source payload range');
        return { contractName: 'TillerwiseNativeReplaySnapshot', contractVersion: 1, ...state, ready: map.loaded() && Boolean(map.getCanvas()),
          minTimeMs: timeline.minTs, maxTimeMs: timeline.maxTs, sourceBoatLogIds: sourceBoats.map((b) => b.logId) };
      },
    });
  }
}
const bootstrapBridgeWanted = () => globalThis.TillerwiseNativeReplayBootstrap !== undefined;

start().catch((error) => showError(error && error.message ? error.message : MESSAGES.failed));
