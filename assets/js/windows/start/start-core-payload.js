// The start window's road to the session: the request, the checked binary envelope, the packed
// paths and hulls, and the adaptation the scene and the table draw from. Replies that a newer
// request overtook, that come after disposal or that carry another fleet-role revision are dropped.
import { readStartPayloadEnvelope } from '../../shared/core-payload-envelope.js';
import { graphBoatColor } from '../../shared/boat-chart-color.js';
import { createAppStartMarksRuntimeUtils } from '../../shared/race-calcs.js';
import { TillerwiseStartPresentationContract as CONTRACT } from './start-presentation-contract.js';

export const START_SUPERSEDED = '__start_superseded__';
export const START_DISPOSED = '__start_disposed__';
export const START_STALE_FLEET_ROLES = '__start_stale_fleet_roles__';
export const isStartCancellation = (error) => typeof (error?.message ?? error) === 'string' && String(error?.message ?? error).startsWith('__start_');

const finiteOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const text = (value, fallback) => (typeof value === 'string' && value !== '' ? value : fallback);
const marks = createAppStartMarksRuntimeUtils();

export function buildStartRequest(options = {}) {
  const r = CONTRACT.rendering;
  const requested = Number(options.maxPathPoints);
  const request = {
    contractName: 'TillerwiseStartWindowRequest',
    contractVersion: 1,
    windAngleDeg: finiteOr(Number(options.windAngleDeg), 0),
    valueMetricKey: text(options.valueMetricKey, 'sog'),
  };
  if (options.fleetRoleScope) request.fleetRoleScope = options.fleetRoleScope;
  Object.assign(request, {
    sortKey: text(options.sortKey, 'lineDistAtGun'),
    sortDirection: text(options.sortDirection, 'asc'),
    pathFromGunSeconds: r.pathFromGunSeconds,
    pathToGunSeconds: r.pathToGunSeconds,
    maxPathPoints: Math.max(r.minimumMaxPathPoints, Math.round(Number.isFinite(requested) ? requested : r.maxPathPoints)),
    speedUnit: text(options.speedUnit, 'kn'),
    bearingReference: text(options.bearingReference, 'true'),
  });
  return request;
}

// The envelope's metadata and packed points (a Float32Array of x, y pairs).
export function decodeStartWindowEnvelope(bytes) {
  const { metadata, payload } = readStartPayloadEnvelope(bytes);
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  return { metadata, view, pointCount: Math.floor(payload.byteLength / 8) };
}

// The points of a packed range, as [{x, y}].
export function readPackedRange(decoded, range, label) {
  const offset = Number(range?.pointOffset);
  const count = Number(range?.pointCount);
  if (!Number.isInteger(offset) || !Number.isInteger(count) || offset < 0 || count < 0 || offset + count > decoded.pointCount) {
    throw new Error(`${label} directory exceeds packed data`);
  }
  const points = new Array(count);
  for (let i = 0; i < count; i += 1) {
    const at = (offset + i) * 8;
    points[i] = { x: decoded.view.getFloat32(at, true), y: decoded.view.getFloat32(at + 4, true) };
  }
  return points;
}

const localPoint = (p) => (p && Number.isFinite(Number(p.x)) && Number.isFinite(Number(p.y)) ? { x: Number(p.x), y: Number(p.y) } : null);

export function adaptStartPayload(decoded, { resolveBoatColor = (slot) => graphBoatColor(slot, 'light') } = {}) {
  const m = decoded.metadata;
  const series = (Array.isArray(m.series) ? m.series : []).map((s, index) => {
    const number = Number(s.boatNumber);
    const color = resolveBoatColor((Number.isInteger(number) && number > 0 ? number : index + 1) - 1) || CONTRACT.palette.fallbackBoat;
    return {
      logId: String(s.logId ?? ''),
      teamName: String(s.teamName ?? ''),
      color,
      fleetRole: s.fleetRole ?? 'normal',
      fleetRoleOrder: finiteOr(Number(s.fleetRoleOrder), 0),
      path: readPackedRange(decoded, s.path, 'Start path'),
      hulls: (Array.isArray(s.hullPolygons) ? s.hullPolygons : []).map((range) => readPackedRange(decoded, range, 'Start hull')),
    };
  }).sort((a, b) => a.fleetRoleOrder - b.fleetRoleOrder);
  const colorOf = new Map(series.map((s) => [s.logId, s.color]));
  const rows = (Array.isArray(m.rows) ? m.rows : []).map((row) => ({
    ...row,
    team: marks.getStartEventTeamLabel({ teamName: row.teamName }),
    shortLabel: String(row.shortLabel ?? ''),
    color: colorOf.get(String(row.logId)) ?? CONTRACT.palette.fallbackBoat,
    gunPoint: localPoint(row.gunPointLocal),
  }));
  const ref = m.reference;
  const reference = ref ? {
    startTimeMs: ref.startTimeMs, source: ref.source, port: ref.port, starboard: ref.starboard,
    portLocal: localPoint(ref.portLocal), starboardLocal: localPoint(ref.starboardLocal),
    reachStart: m.reachStart ? { enabled: m.reachStart.enabled === true, m1Local: localPoint(m.reachStart.m1Local), source: m.reachStart.source, manual: m.reachStart.manual === true } : null,
  } : null;
  return {
    status: text(m.status, 'empty'),
    emptyMessage: String(m.emptyMessage ?? ''),
    windAngleDeg: finiteOr(Number(m.windAngleDeg), 0),
    windLabel: String(m.windLabel ?? ''),
    valueFormatting: m.valueFormatting ?? null,
    modelRevision: m.modelRevision, selectionRevision: m.selectionRevision, fleetRoleRevision: m.fleetRoleRevision,
    reference,
    bias: m.bias ?? null,
    rows,
    series,
  };
}

// prepareStartWindowPayloadPacked(request) -> bytes: the session's operation.
export function createStartCorePayloadRuntime({ prepareStartWindowPayloadPacked, resolveBoatColor } = {}) {
  if (typeof prepareStartWindowPayloadPacked !== 'function') throw new Error('Start window requires the start payload operation');
  let generation = 0;
  let disposed = false;
  const adapt = (envelope) => adaptStartPayload(decodeStartWindowEnvelope(envelope), resolveBoatColor ? { resolveBoatColor } : {});
  async function prepare(options = {}) {
    if (disposed) throw new Error(START_DISPOSED);
    generation += 1;
    const own = generation;
    const request = buildStartRequest(options);
    const bytes = await prepareStartWindowPayloadPacked(request);
    if (disposed) throw new Error(START_DISPOSED);
    if (own !== generation) throw new Error(START_SUPERSEDED);
    const adapted = adapt(bytes);
    const revision = options.fleetRoleScope ? Number(options.fleetRoleScope.revision ?? 0) : null;
    if (revision !== null && Number(adapted.fleetRoleRevision ?? 0) !== revision) throw new Error(START_STALE_FLEET_ROLES);
    return adapted;
  }
  return Object.freeze({
    prepare,
    adapt,
    decodeStartWindowEnvelope,
    invalidate: () => { generation += 1; },
    dispose: () => { disposed = true; generation += 1; },
  });
}
