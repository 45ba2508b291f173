// Requests, envelope decoding and adaptation of the graph window's core payload.
import { readGraphPayloadEnvelope } from '../../shared/core-payload-envelope.js';
import { graphBoatColor } from '../../shared/boat-chart-color.js';
import { TillerwiseGraphPresentationContract as CONTRACT } from './graph-presentation-contract.js';

export const GRAPH_SUPERSEDED = '__graph_superseded__';
export const GRAPH_DISPOSED = '__graph_disposed__';
const POINT_STRIDE = 8;

// The envelope with its segment directory checked against the packed bytes.
export function decodeGraphWindowEnvelope(bytes) {
  const { metadata, payload } = readGraphPayloadEnvelope(bytes);
  const segments = Array.isArray(metadata.segments) ? metadata.segments : [];
  const points = Math.floor(payload.byteLength / POINT_STRIDE);
  for (const segment of segments) {
    const offset = Number(segment && segment.pointOffset);
    const count = Number(segment && segment.pointCount);
    if (!Number.isInteger(offset) || !Number.isInteger(count) || offset < 0 || count < 0 || offset + count > points) {
      throw new Error('Graph Core segment directory exceeds packed data');
    }
  }
  return { metadata, payload };
}

const ROLE_PRIORITY = { normal: 0, hidden: 0, watch: 1, focus: 2 };
const trimmedOr = (value, fallback) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback);

// The decoded envelope as the prepared graph: panes with their lines by log, markers and the
// logs' drawing order (focus boats last).
export function adaptGraphPayload({ metadata, payload }, { surface = 'dark' } = {}) {
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const origin = Number(metadata.epochOriginMs);
  const logs = (Array.isArray(metadata.logs) ? metadata.logs : []).map((log, index) => ({
    index,
    logId: String(log.logId),
    fleetRole: typeof log.fleetRole === 'string' ? log.fleetRole : 'normal',
    fleetRoleOrder: Number.isFinite(log.fleetRoleOrder) ? log.fleetRoleOrder : 0,
    boatNumber: Number.isFinite(log.boatNumber) ? log.boatNumber : null,
    title: trimmedOr(log.title, 'Unnamed'),
    teamLabel: trimmedOr(log.teamName, 'Unnamed'),
    color: graphBoatColor(log.colorSlot, surface),
  }));
  const panes = (Array.isArray(metadata.panes) ? metadata.panes : []).map((pane) => {
    const available = pane.available !== false;
    return {
      key: String(pane.metricKey || ''),
      label: String(pane.label || pane.metricKey || ''),
      abbreviation: String(pane.abbreviation || pane.label || pane.metricKey || ''),
      units: String(pane.units || ''),
      digits: Number.isFinite(pane.digits) ? pane.digits : 1,
      isBearing: pane.isBearing === true,
      available,
      ticks: Array.isArray(pane.ticks) ? pane.ticks.filter(Number.isFinite) : [],
      minimum: available && Number.isFinite(pane.minimum) ? pane.minimum : NaN,
      maximum: available && Number.isFinite(pane.maximum) ? pane.maximum : NaN,
      lines: new Map(),
    };
  });
  let pointCount = 0;
  for (const segment of Array.isArray(metadata.segments) ? metadata.segments : []) {
    const pane = panes[segment.paneIndex];
    const log = logs[segment.logIndex];
    if (!pane || !log || !Number.isFinite(origin)) continue;
    let line = pane.lines.get(log.logId);
    if (!line) {
      line = { logId: log.logId, fleetRole: log.fleetRole, fleetRoleOrder: log.fleetRoleOrder, boatNumber: log.boatNumber, teamLabel: log.teamLabel, color: log.color, segments: [] };
      pane.lines.set(log.logId, line);
    }
    const points = [];
    for (let k = segment.pointOffset; k < segment.pointOffset + segment.pointCount; k += 1) {
      const t = origin + view.getFloat32(k * POINT_STRIDE, true) * 1000;
      const v = view.getFloat32(k * POINT_STRIDE + 4, true);
      if (Number.isFinite(t) && Number.isFinite(v)) points.push({ t, v });
    }
    if (points.length > 0) {
      line.segments.push(points);
      pointCount += points.length;
    }
  }
  const drawOrder = logs.slice().sort((a, b) => (ROLE_PRIORITY[a.fleetRole] ?? 0) - (ROLE_PRIORITY[b.fleetRole] ?? 0)
    || a.fleetRoleOrder - b.fleetRoleOrder || a.index - b.index).map((log) => log.logId);
  const domain = metadata.selectedTimeDomain;
  return {
    state: metadata.state || { kind: 'empty', code: null, message: null },
    timeDomain: domain && Number.isFinite(domain.startMs) && Number.isFinite(domain.endMs) ? { startMs: domain.startMs, endMs: domain.endMs } : null,
    logs,
    panes,
    drawOrder,
    legChangeMarkers: (metadata.legChangeMarkers || []).filter((m) => logs[m.logIndex] && Number.isFinite(m.timestampMs))
      .map((m) => ({ logId: logs[m.logIndex].logId, color: logs[m.logIndex].color, timestampMs: m.timestampMs })),
    maneuverMarkers: (metadata.maneuverMarkers || []).filter((m) => logs[m.logIndex] && Number.isFinite(m.timestampMs))
      .map((m, order) => ({ ...m, order, logId: logs[m.logIndex].logId, color: logs[m.logIndex].color, fleetRole: logs[m.logIndex].fleetRole, teamLabel: logs[m.logIndex].teamLabel })),
    startEventMarkers: (metadata.startEventMarkers || []).filter((m) => Number.isFinite(m.timestampMs)),
    sourcePointCount: Number(metadata.sourcePointCount) || 0,
    outputPointCount: Number(metadata.outputPointCount) || 0,
    pointCount,
    sessionRevision: metadata.sessionRevision,
    selectionRevision: metadata.selectionRevision,
  };
}

const revisionOrNull = (value) => (Number.isInteger(value) && value >= 0 ? value : null);
function displayScales(scales) {
  const out = {};
  for (const [key, scale] of Object.entries(scales || {})) {
    if (typeof key === 'string' && key.trim() !== '' && Number.isFinite(scale) && scale > 1e-9 && scale <= 1e9) out[key] = scale;
  }
  return out;
}

export function buildGraphWindowRequest({ metricKeys, metricDisplayScales, smoothingSeconds = 0, fast = false, maxPoints, axisTickCount, sessionRevision = null, selectionRevision = null, bearingReference = 'true', speedUnit = 'kn' } = {}) {
  const keys = Array.isArray(metricKeys) && metricKeys.length > 0 ? metricKeys.slice() : CONTRACT.defaultMetricKeys.slice();
  const budget = Number.isFinite(maxPoints) ? maxPoints : (fast ? CONTRACT.rendering.interactiveMaxPoints : CONTRACT.rendering.maxPoints);
  return {
    contractName: 'TillerwiseGraphWindowRequest',
    contractVersion: 1,
    metricKeys: keys,
    metricDisplayScales: displayScales(metricDisplayScales),
    smoothing: { windowSeconds: Math.max(0, Number(smoothingSeconds) || 0) },
    maxPoints: Math.max(1000, Math.round(budget)),
    axisTickCount: Math.max(2, Math.round(Number.isFinite(axisTickCount) ? axisTickCount : CONTRACT.rendering.axisTickCount)),
    sessionRevision: revisionOrNull(sessionRevision),
    selectionRevision: revisionOrNull(selectionRevision),
    bearingReference: bearingReference === 'magnetic' ? 'magnetic' : 'true',
    speedUnit: speedUnit || 'kn',
  };
}

export function buildGraphInspectionRequest({ requestId, timestampsMs, metricKeys, metricDisplayScales, smoothingSeconds = 0, speedUnit = 'kn', bearingReference = 'true', focusLogId = null, fleetRoleScope }) {
  const request = {
    contractName: 'TillerwiseGraphInspectionRequest',
    contractVersion: 1,
    requestId,
    timestampsMs: (timestampsMs || []).filter(Number.isFinite),
    metricKeys: metricKeys.slice(),
    metricDisplayScales: Object.fromEntries(metricKeys.map((key) => [key, Number.isFinite(metricDisplayScales?.[key]) ? metricDisplayScales[key] : 1])),
    smoothing: { windowSeconds: Math.max(0, Number(smoothingSeconds) || 0) },
    speedUnit: speedUnit || 'kn',
    bearingReference: bearingReference === 'magnetic' ? 'magnetic' : 'true',
    focusLogId: typeof focusLogId === 'string' && focusLogId !== '' ? focusLogId : null,
  };
  if (fleetRoleScope) request.fleetRoleScope = fleetRoleScope;
  return request;
}

// prepare(state) and inspect(state, time) over the session's two graph operations; a prepare
// result is dropped when a newer prepare started or the request state changed meanwhile.
export function createGraphCorePayloadRuntime({ prepareGraphWindowPayloadPacked, inspectGraphTimesJson, getFleetRoleScope = () => null, getSurface = () => 'dark' }) {
  let generation = 0;
  let requestId = 0;
  let disposed = false;
  let currentStateKey = null;
  const withScope = (request) => {
    const scope = getFleetRoleScope();
    return scope ? { ...request, fleetRoleScope: scope } : request;
  };
  return Object.freeze({
    async prepare(state) {
      if (disposed) throw new Error(GRAPH_DISPOSED);
      const mine = ++generation;
      const request = buildGraphWindowRequest(state);
      const stateKey = JSON.stringify(request);
      currentStateKey = stateKey;
      const bytes = await prepareGraphWindowPayloadPacked(withScope(request));
      if (disposed) throw new Error(GRAPH_DISPOSED);
      if (mine !== generation || currentStateKey !== stateKey) throw new Error(GRAPH_SUPERSEDED);
      return adaptGraphPayload(decodeGraphWindowEnvelope(bytes), { surface: getSurface() });
    },
    async inspect(state, timestampMs) {
      if (disposed) throw new Error(GRAPH_DISPOSED);
      requestId += 1;
      const request = buildGraphInspectionRequest({
        ...state, requestId, timestampsMs: [timestampMs], fleetRoleScope: getFleetRoleScope(),
      });
      const answer = await inspectGraphTimesJson(request);
      const result = typeof answer === 'string' ? JSON.parse(answer) : answer;
      if (!result || result.contractName !== 'TillerwiseGraphInspectionResult' || result.contractVersion !== 1 || result.requestId !== request.requestId) {
        throw new Error('Unsupported Graph inspection result contract');
      }
      return result;
    },
    dispose() {
      disposed = true;
    },
  });
}
