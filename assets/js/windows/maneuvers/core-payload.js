// The maneuver graph and track requests to the resident session, the decoding of their binary
// envelopes and the adapters that turn the answers into what the painters read.
import { readManeuverGraphPayloadEnvelope, readManeuverTrackPayloadEnvelope } from '../../shared/core-payload-envelope.js';
import { TillerwiseManeuversPresentationContract as CONTRACT } from './presentation-contract.js';

const GRAPH_STRIDE = 12;
const TRACK_STRIDE = 16;
const DEFAULT_COLOR = '#2196F3';
const ALTERNATE = CONTRACT.visualTokens?.alternateColor || '#FF8C42';
const TYPICAL_LAYERS = Object.freeze({ per_boat_typical: 'perBoat', fleet_typical: 'fleet', checked_typical: 'selected' });

const list = (value) => (Array.isArray(value) ? [...value] : []);
const numberOr = (value, fallback) => {
  const n = typeof value === 'number' ? value : Number(value);
  return value !== null && value !== '' && Number.isFinite(n) ? n : fallback;
};
const nonNegative = (value) => Math.max(0, numberOr(value, 0));
const revision = (value) => (value === undefined || value === null ? null : value);

// The part both visual requests share.
export function buildManeuverCommonRequest(options = {}, windowState = {}) {
  const revisions = options.revisions || {};
  return {
    allowedTypeIds: list(options.allowedTypeIds),
    allowedTypePrefixes: Array.isArray(options.allowedTypePrefixes) ? [...options.allowedTypePrefixes] : ['moment:'],
    activeType: String(options.activeType || 'tack').trim().toLowerCase() || 'tack',
    boatFilterLogId: windowState.boatFilterLogId || '__all',
    selectedEventIds: list(options.selectedEventIds),
    alternateColorEventIds: list(options.alternateColorEventIds),
    selectedDrawMode: options.selectedDrawMode || 'emphasize',
    windAngleDeg: numberOr(options.windAngle, 0),
    useSailGpTwaCrossing: options.useSailGpTwaCrossing === true,
    sailGpFilter: options.sailGpFilter && typeof options.sailGpFilter === 'object' ? { ...options.sailGpFilter } : { mode: 'off' },
    modelRevision: revision(revisions.modelRevision),
    selectionRevision: revision(revisions.selectionRevision),
    windRevision: revision(revisions.derivedRevision ?? revisions.windRevision),
    maneuverRevision: revision(revisions.maneuverRevision),
  };
}

export function buildManeuverGraphRequest(options = {}) {
  const g = options.graphState || {};
  return {
    contractName: 'TillerwiseManeuverGraphWindowRequest',
    contractVersion: 1,
    ...buildManeuverCommonRequest(options, g),
    metricEntries: Array.isArray(options.metricEntries) && options.metricEntries.length > 0 ? [...options.metricEntries] : ['sog'],
    metricDisplayScales: options.metricDisplayScales && typeof options.metricDisplayScales === 'object' ? { ...options.metricDisplayScales } : {},
    includeThin: g.showThinTracks !== false,
    includeTypical: g.showTypicalTrack !== false,
    clipTravelSpan: g.thinTracksClipTravelSpan === true,
    thinSmoothingSeconds: nonNegative(g.thinSmoothSec),
    typicalSmoothingSeconds: nonNegative(g.typicalSmoothSec),
    axisTickCount: 6,
    bearingReference: options.bearingReference || 'true',
  };
}

export function buildManeuverTrackRequest(options = {}) {
  const t = options.trackState || {};
  const typical = t.showTypicalTrack !== false;
  return {
    contractName: 'TillerwiseManeuverTrackWindowRequest',
    contractVersion: 1,
    ...buildManeuverCommonRequest(options, t),
    includeThin: t.showThinTracks !== false,
    includePerBoatTypical: typical && t.showPerBoatTypical !== false,
    includeFleetTypical: typical && t.showFleetTypical !== false,
    includeCheckedTypical: typical && t.showSelectedTypical !== false,
    sameSide: t.typicalSameSide === true,
    thinSmoothingSeconds: nonNegative(t.thinSmoothSec),
    typicalSmoothingSeconds: nonNegative(t.typicalSmoothSec),
  };
}

// Envelope of either window: {payload, packedBytes}; every failure throws its message.
export function decodeManeuverEnvelope(kind, bytes) {
  const read = kind === 'track' ? readManeuverTrackPayloadEnvelope : readManeuverGraphPayloadEnvelope;
  const { metadata, payload } = read(bytes);
  return { payload: metadata, packedBytes: payload };
}

// Points of a series' ranges, each range a list; a range reading past the bytes fails.
export function decodeManeuverRanges(ranges, packedBytes, stride) {
  const view = new DataView(packedBytes.buffer, packedBytes.byteOffset, packedBytes.byteLength);
  const out = [];
  for (const range of Array.isArray(ranges) ? ranges : []) {
    const offset = Math.max(0, Math.round(numberOr(range?.pointOffset, 0)));
    const count = Math.max(0, Math.round(numberOr(range?.pointCount, 0)));
    if (count === 0) continue;
    if ((offset + count) * stride > packedBytes.byteLength) throw new Error('Maneuver Core series directory exceeds packed data');
    const points = new Array(count);
    for (let k = 0; k < count; k += 1) {
      const at = (offset + k) * stride;
      if (stride === TRACK_STRIDE) {
        points[k] = { sec: view.getFloat32(at, true), x: view.getFloat32(at + 4, true), y: view.getFloat32(at + 8, true), support: view.getFloat32(at + 12, true) };
      } else {
        points[k] = { relSec: view.getFloat32(at, true), v: view.getFloat32(at + 4, true), support: view.getFloat32(at + 8, true) };
      }
    }
    out.push(points);
  }
  return out;
}

// The ranges of a graph series as Float32Array views of three floats a point (relSec, v,
// support) over the packed bytes, copied only when the bytes do not start at a float boundary.
export function decodeManeuverRangeArrays(ranges, packedBytes, stride) {
  const floats = stride / 4;
  const aligned = packedBytes.byteOffset % 4 === 0;
  const out = [];
  for (const range of Array.isArray(ranges) ? ranges : []) {
    const offset = Math.max(0, Math.round(numberOr(range?.pointOffset, 0)));
    const count = Math.max(0, Math.round(numberOr(range?.pointCount, 0)));
    if (count === 0) continue;
    if ((offset + count) * stride > packedBytes.byteLength) throw new Error('Maneuver Core series directory exceeds packed data');
    const start = packedBytes.byteOffset + offset * stride;
    out.push(aligned ? new Float32Array(packedBytes.buffer, start, count * floats)
      : new Float32Array(packedBytes.buffer.slice(start, start + count * stride)));
  }
  return out;
}

// Point objects of packed graph segments, made when first read.
function lazySamples(item, segments, timeKey) {
  let made = null;
  Object.defineProperty(item, 'samples', {
    enumerable: true,
    get() {
      if (!made) {
        made = [];
        for (const seg of segments) {
          for (let i = 0; i + 2 < seg.length; i += 3) made.push({ [timeKey]: seg[i], v: seg[i + 1], support: seg[i + 2] });
        }
      }
      return made;
    },
  });
  item.packedSegments = segments;
  item.pointCount = segments.reduce((n, seg) => n + seg.length / 3, 0);
}

function seriesIdentity(series, resolveColorSlot) {
  return {
    key: String(series.key ?? ''),
    seriesKind: String(series.seriesKind ?? ''),
    logId: String(series.logId ?? ''),
    logIds: list(series.logIds),
    boatKey: String(series.boatIdentityKey ?? ''),
    teamName: String(series.teamName ?? ''),
    color: series.alternateColor === true ? ALTERNATE
      : (series.colorSlot === undefined || series.colorSlot === null ? DEFAULT_COLOR : (resolveColorSlot(series.colorSlot) || DEFAULT_COLOR)),
    fleetRole: series.fleetRole || 'normal',
    fleetRoleOrder: nonNegative(series.fleetRoleOrder),
    isSelected: series.isSelected === true,
    alternateColor: series.alternateColor === true,
    maneuverCount: nonNegative(series.maneuverCount),
    minimumSupport: nonNegative(series.minimumSupport),
  };
}

function eventDescriptors(seriesList) {
  const seen = new Map();
  for (const s of seriesList) {
    if (s.seriesKind !== 'thin') continue;
    const id = s.eventId || s.key;
    if (seen.has(id)) continue;
    seen.set(id, { eventId: id, id, logId: s.logId, logIds: list(s.logIds), boatKey: s.boatIdentityKey || '', teamName: s.teamName || '',
      direction: s.direction || '', isSelected: s.isSelected === true, alternateColor: s.alternateColor === true });
  }
  return [...seen.values()];
}

function commonAdapted(payload, packedBytes) {
  const presentation = payload.activeTypePresentation && typeof payload.activeTypePresentation === 'object' ? payload.activeTypePresentation : {};
  return {
    contractName: payload.contractName,
    corePayload: payload,
    packedBytes,
    kindLabel: presentation.label || 'Maneuvers',
    crossLabel: presentation.crossLabel || '',
    relStartSec: numberOr(payload.relativeStartSeconds, -15),
    relEndSec: numberOr(payload.relativeEndSeconds, 25),
    focusStartSec: numberOr(payload.focusStartSeconds, -5),
    focusEndSec: numberOr(payload.focusEndSeconds, 15),
    binSec: numberOr(payload.gridStepSeconds, 0.25),
    typeSpec: presentation,
    selectedCount: nonNegative(payload.selectedCount),
    sailGpFilterMode: payload.sailGpFilterMode || 'off',
    filterLabel: payload.filterLabel || '',
    state: payload.state || null,
    sourceEventCount: nonNegative(payload.sourceEventCount ?? payload.diagnostics?.sourceEventCount),
    preparedEventCount: nonNegative(payload.maneuverCount ?? payload.diagnostics?.preparedEventCount),
    eventDescriptors: eventDescriptors(Array.isArray(payload.series) ? payload.series : []),
    stats: { coreOwned: true, ...(payload.diagnostics && typeof payload.diagnostics === 'object' && !Array.isArray(payload.diagnostics) ? payload.diagnostics : {}) },
  };
}

export function adaptManeuverGraph({ payload, packedBytes }, resolveColorSlot = () => DEFAULT_COLOR) {
  const panes = (Array.isArray(payload.panes) ? payload.panes : []).map((pane) => {
    const available = pane.available !== false;
    const scale = Number(pane.displayScale);
    return {
      key: String(pane.metricKey ?? ''),
      sectionTitle: pane.sectionTitle || '',
      thinSeries: [],
      typicalSeries: [],
      minV: available ? numberOr(pane.minimum, NaN) : NaN,
      maxV: available ? numberOr(pane.maximum, NaN) : NaN,
      ticks: Array.isArray(pane.ticks) ? pane.ticks.filter((t) => Number.isFinite(t)) : [],
      label: pane.label || String(pane.metricKey ?? ''),
      units: pane.units || '',
      digits: Math.max(0, numberOr(pane.digits, 0)),
      displayScale: Number.isFinite(scale) && scale > 0 ? scale : 1,
      scaleMode: pane.scaleMode || 'combined',
      thinFitCount: nonNegative(pane.thinFitCount),
      typicalFitCount: nonNegative(pane.typicalFitCount),
    };
  });
  const kept = [];
  for (const series of Array.isArray(payload.series) ? payload.series : []) {
    const pane = panes[Math.round(numberOr(series.paneIndex, -1))];
    const segments = decodeManeuverRangeArrays(series.ranges, packedBytes, GRAPH_STRIDE);
    if (!pane) continue;
    kept.push(series);
    const item = seriesIdentity(series, resolveColorSlot);
    const thin = item.seriesKind === 'thin';
    lazySamples(item, segments, thin ? 'relSec' : 'xSec');
    (thin ? pane.thinSeries : pane.typicalSeries).push(item);
  }
  return { ...commonAdapted(payload, packedBytes), eventDescriptors: eventDescriptors(kept), activeKeys: panes.map((p) => p.key), sections: list(payload.sections), panes };
}

export function adaptManeuverTrack({ payload, packedBytes }, resolveColorSlot = () => DEFAULT_COLOR) {
  const series = [];
  const typicalLayers = { perBoat: [], fleet: [], selected: [] };
  const allPts = [];
  const typicalPts = [];
  for (const descriptor of Array.isArray(payload.series) ? payload.series : []) {
    const segments = decodeManeuverRanges(descriptor.ranges, packedBytes, TRACK_STRIDE);
    const kind = String(descriptor.seriesKind ?? '');
    const layer = TYPICAL_LAYERS[kind];
    if (kind !== 'thin' && !layer) continue;
    const pts = segments.flat();
    const item = {
      id: descriptor.eventId || descriptor.key || '',
      ...seriesIdentity(descriptor, resolveColorSlot),
      pts, points: pts, segments,
      dir: descriptor.direction || '', direction: descriptor.direction || '',
      boatCount: nonNegative(descriptor.boatCount),
    };
    if (kind === 'thin') {
      series.push(item);
      for (const p of pts) allPts.push(p);
    } else {
      typicalLayers[layer].push(item);
      for (const p of pts) typicalPts.push(p);
    }
  }
  const presentation = payload.activeTypePresentation || {};
  return {
    ...commonAdapted(payload, packedBytes),
    allowTypicalTrack: presentation.supportsTypicalTrack !== false,
    sameSide: payload.sameSide === true,
    series, typicalLayers, allPts, thinAllPts: allPts,
    fitPts: typicalPts.length > 0 ? typicalPts : allPts,
    contentBounds: payload.contentBounds ?? null,
    fitBounds: payload.fitBounds ?? null,
    meterGridPolicy: payload.meterGridPolicy ?? null,
    maneuverCount: payload.maneuverCount,
    boatCount: payload.boatCount,
    detectionSourceLabel: payload.detectionSourceLabel || payload.detectedLabel || '',
  };
}

export function createManeuverCorePayloadRuntime(deps = {}) {
  const resolveColorSlot = typeof deps.resolveColorSlot === 'function' ? deps.resolveColorSlot : () => DEFAULT_COLOR;
  const host = () => (typeof deps.residentHost === 'function' ? deps.residentHost() : deps.residentHost) || {};
  async function prepareGraph(options = {}) {
    const h = host();
    if (typeof h.prepareManeuverGraphWindowPayloadPacked !== 'function') throw new Error('Resident Maneuver Graph Core payload service is unavailable');
    const bytes = await h.prepareManeuverGraphWindowPayloadPacked(buildManeuverGraphRequest(options));
    return adaptManeuverGraph(decodeManeuverEnvelope('graph', bytes), resolveColorSlot);
  }
  async function prepareTrack(options = {}) {
    const h = host();
    if (typeof h.prepareManeuverTrackWindowPayloadPacked !== 'function') throw new Error('Resident Maneuver Track Core payload service is unavailable');
    const bytes = await h.prepareManeuverTrackWindowPayloadPacked(buildManeuverTrackRequest(options));
    return adaptManeuverTrack(decodeManeuverEnvelope('track', bytes), resolveColorSlot);
  }
  return Object.freeze({
    prepareTrack,
    prepareGraph,
    adaptTrack: (decoded) => adaptManeuverTrack(decoded, resolveColorSlot),
    adaptGraph: (decoded) => adaptManeuverGraph(decoded, resolveColorSlot),
  });
}
