// The XY window's payload road: the request, the binary window envelope checked before any byte is
// read, the adapted payload (points, stats, heatmap) and the payload runtime that drops answers a
// newer request or a dispose overtook. Also the correlation panel's rows and summary.
import { readXyPayloadEnvelope } from '../../shared/core-payload-envelope.js';
import { graphBoatColor } from '../../shared/boat-chart-color.js';
import { TillerwiseXYPresentationContract as CONTRACT } from './xy-presentation-contract.js';

export const XY_SUPERSEDED = '__xy_superseded__';
export const XY_DISPOSED = '__xy_disposed__';
const ROLE_WEIGHT = Object.freeze({ focus: 2, watch: 1 });
export const roleWeight = (role) => ROLE_WEIGHT[role] ?? 0;

const displayScale = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 1e-9 && value <= 1e9 ? value : 1);

export function buildXyRequest({ xKey = 'sog', yKey = 'vmg', xDisplayScale, yDisplayScale, displayMode = 'dots', maxPoints, speedUnit = 'kn', bearingReference = 'true' } = {}) {
  const points = typeof maxPoints === 'number' && Number.isFinite(maxPoints) ? Math.max(1000, Math.round(maxPoints)) : 60000;
  return {
    contractName: 'TillerwiseXyWindowRequest', contractVersion: 2, xMetricKey: xKey || 'sog', yMetricKey: yKey || 'vmg',
    xDisplayScale: displayScale(xDisplayScale), yDisplayScale: displayScale(yDisplayScale), displayMode,
    renderCadenceHz: CONTRACT.rendering.renderCadenceHz, maxPoints: points,
    speedUnit: speedUnit || 'kn', bearingReference: bearingReference === 'magnetic' ? 'magnetic' : 'true',
  };
}

export function decodeXyWindowEnvelope(bytes) {
  const { metadata, payload } = readXyPayloadEnvelope(bytes);
  return { metadata, packed: payload };
}

const rgbOf = (hex) => {
  const m = /^#?([0-9a-f]{6})/i.exec(String(hex ?? ''));
  const n = m ? Number.parseInt(m[1], 16) : 0x2adaff;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
};
const teamLabel = (name) => (typeof name === 'string' && name.trim() !== '' ? name.trim() : 'Unnamed');

// The decoded payload adapted for drawing; surface "dark" or "light".
export function adaptXyPayload(decoded, { surface = 'dark' } = {}) {
  const { metadata, packed } = decoded;
  const view = new DataView(packed.buffer, packed.byteOffset, packed.byteLength);
  const series = (Array.isArray(metadata.series) ? metadata.series : [])
    .map((s, index) => ({ s, index }))
    .sort((a, b) => (Number(a.s.fleetRoleOrder) || 0) - (Number(b.s.fleetRoleOrder) || 0) || a.index - b.index)
    .map(({ s, index }) => {
      const number = Math.round(Number(s.boatNumber));
      const color = graphBoatColor((Number.isFinite(number) ? number : index + 1) - 1, surface) || '#2ADAFF';
      return { logId: s.logId, teamName: s.teamName, label: teamLabel(s.teamName), fleetRole: s.fleetRole, fleetRoleOrder: Number(s.fleetRoleOrder) || 0,
        color, stats: s.stats ?? null, pointOffset: s.pointOffset, pointCount: s.pointCount, densityOffset: s.densityOffset, densityCount: s.densityCount, points: null };
    });
  let pointCount = 0;
  if (metadata.packedKind === 'xy-f32') {
    for (const s of series) {
      const start = Number(s.pointOffset) * 8;
      const n = Math.max(0, Math.floor(Number(s.pointCount) || 0));
      if (!Number.isInteger(start) || start < 0 || start + n * 8 > view.byteLength) throw new Error('XY Core point directory exceeds packed data');
      s.points = new Float32Array(n * 2);
      for (let i = 0; i < n * 2; i += 1) s.points[i] = view.getFloat32(start + i * 4, true);
      pointCount += n;
    }
  }
  let heatmap = null;
  const hm = metadata.heatmap;
  if (hm && hm.gridWidth > 0 && hm.gridHeight > 0 && hm.maxDensity > 0) {
    const cells = hm.gridWidth * hm.gridHeight;
    const grid = (offset, label) => {
      const start = Number(offset) * 4;
      if (!Number.isInteger(start) || start < 0 || start + cells * 4 > view.byteLength) throw new Error(label);
      const out = new Float32Array(cells);
      for (let i = 0; i < cells; i += 1) out[i] = view.getFloat32(start + i * 4, true);
      return out;
    };
    const refused = 'XY Core density directory exceeds packed data';
    if (metadata.packedKind === 'fleet-density-f32') {
      heatmap = { width: hm.gridWidth, height: hm.gridHeight, density: grid(0, refused), maxDensity: hm.maxDensity, sampleCount: hm.sampleCount };
    } else if (metadata.packedKind === 'boat-density-f32') {
      const density = new Float32Array(cells);
      const red = new Float32Array(cells);
      const green = new Float32Array(cells);
      const blue = new Float32Array(cells);
      for (const s of series) {
        if (Number(s.densityCount) !== cells) throw new Error(refused);
        const g = grid(s.densityOffset, refused);
        const rgb = rgbOf(s.color);
        for (let i = 0; i < cells; i += 1) {
          const d = g[i];
          if (!(d > 0)) continue;
          density[i] += d;
          red[i] += d * rgb[0];
          green[i] += d * rgb[1];
          blue[i] += d * rgb[2];
        }
      }
      heatmap = { width: hm.gridWidth, height: hm.gridHeight, density, red, green, blue, maxDensity: hm.maxDensity, sampleCount: hm.sampleCount };
    }
  }
  return {
    payload: metadata, xAxis: metadata.xAxis, yAxis: metadata.yAxis, series, pointCount, heatmap, overallStats: metadata.overallStats ?? null,
    availableMetricKeys: Array.isArray(metadata.availableMetricKeys) ? metadata.availableMetricKeys : [],
  };
}

// The correlation panel: rows ({label, correlation, count, color, overall}) and the summary text.
export function xyCorrelationRows(prepared, { showBoatCorrelation = true, showOverallCorrelation = true } = {}) {
  const rows = [];
  const overall = prepared.overallStats;
  if (showOverallCorrelation && overall && Number.isFinite(overall.correlation)) {
    rows.push({ label: 'All boats', correlation: overall.correlation, count: overall.sampleCount, color: null, overall: true });
  }
  if (showBoatCorrelation) {
    const boats = prepared.series.filter((s) => s.stats && Number.isFinite(s.stats.correlation))
      .map((s) => ({ label: s.label, correlation: s.stats.correlation, count: s.stats.sampleCount, color: s.color, overall: false, order: roleWeight(s.fleetRole) * 1e6 + s.fleetRoleOrder }))
      .sort((a, b) => a.order - b.order || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
    for (const { order, ...row } of boats) rows.push(row);
  }
  const boatCount = rows.filter((r) => !r.overall).length;
  const overallRow = rows.find((r) => r.overall);
  const parts = [];
  if (overallRow) parts.push(`ρ ${overallRow.correlation.toFixed(2)}`);
  if (boatCount > 0) parts.push(`${boatCount} ${boatCount === 1 ? 'boat' : 'boats'}`);
  if (parts.length === 0) parts.push(`${rows.length} ${rows.length === 1 ? 'row' : 'rows'}`);
  return { rows, summary: parts.join(' · ') };
}

export const formatCorrelation = (value) => (Number.isFinite(value) ? value.toFixed(2) : '–');

// The fast-redraw decimation boost, between 1 and 4.
export function nextDecimationBoost(boost, { ms = 0, newerInteraction = false, cancelled = false } = {}) {
  let next = Number.isFinite(boost) ? boost : 1;
  if (cancelled) next *= 1.18;
  else if (ms > 34 || newerInteraction) next *= 1.12;
  else if (ms < 20) next *= 0.94;
  else next *= 0.985;
  return Math.min(4, Math.max(1, next));
}

export function createXyCorePayloadRuntime({ prepareXyWindowPayloadPacked } = {}) {
  let generation = 0;
  let disposed = false;
  async function prepare(options = {}) {
    if (typeof prepareXyWindowPayloadPacked !== 'function') throw new Error('Resident XY Core payload service is unavailable');
    generation += 1;
    const mine = generation;
    const request = buildXyRequest(options);
    const bytes = await prepareXyWindowPayloadPacked(request);
    const decoded = decodeXyWindowEnvelope(bytes);
    if (disposed) throw new Error(XY_DISPOSED);
    if (mine !== generation) throw new Error(XY_SUPERSEDED);
    return { ...decoded, request };
  }
  return Object.freeze({
    prepare,
    invalidate: () => { generation += 1; },
    dispose: () => { disposed = true; generation += 1; },
  });
}
