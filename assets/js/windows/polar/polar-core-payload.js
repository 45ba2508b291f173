// The polar window's payload road: the request, the sample limit of a canvas, the binary window
// envelope checked before any byte is read, the adapted payload (knots and canvas pixels), and the
// payload runtime that drops answers a newer request or a dispose overtook.
import { readPolarPayloadEnvelope } from '../../shared/core-payload-envelope.js';
import { graphBoatColor } from '../../shared/boat-chart-color.js';
import { knotsPerUnit } from '../../shared/speed-units.js';
import { TillerwisePolarPresentationContract as CONTRACT } from './polar-presentation-contract.js';

export const POLAR_SUPERSEDED = '__polar_superseded__';
export const POLAR_DISPOSED = '__polar_disposed__';
export const POLAR_STALE_FLEET_ROLES = '__polar_stale_fleet_roles__';
const GRID_CELLS = 128 * 128;

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// The request's `maxPoints` for a canvas of css size width × height at a latency level (0-2).
export function polarSampleLimit(width, height, latencyLevel = 0) {
  const area = clamp(Math.round((Math.max(0, width) * Math.max(0, height)) / 170), 700, 6500);
  const cap = latencyLevel >= 2 ? 1400 : latencyLevel === 1 ? 2400 : 4200;
  return Math.max(700, Math.round(Math.min(area, cap)));
}

export function buildPolarRequest(options = {}) {
  const num = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
  const request = { contractName: 'TillerwisePolarWindowRequest', contractVersion: 2 };
  if (typeof options.purpose === 'string' && options.purpose.trim() !== '') request.purpose = options.purpose.trim();
  request.angleSource = typeof options.angleSource === 'string' && options.angleSource !== '' ? options.angleSource : 'atw';
  request.displayMode = typeof options.displayMode === 'string' && options.displayMode !== '' ? options.displayMode : 'dots';
  request.speedUnit = typeof options.speedUnit === 'string' && options.speedUnit !== '' ? options.speedUnit : 'kn';
  request.windAngleDeg = num(options.windAngleDeg) ?? 0;
  const cadence = num(options.renderCadenceHz);
  request.renderCadenceHz = cadence === null ? 2 : Math.max(0, cadence);
  const maxPoints = num(options.maxPoints);
  request.maxPoints = maxPoints === null ? CONTRACT.rendering.maxPoints : Math.max(1000, Math.round(maxPoints));
  const cutoff = num(options.lowSpeedCutoffPercent);
  request.lowSpeedCutoffPercent = cutoff === null ? 0 : clamp(cutoff, 0, 25);
  if (options.fleetRoleScope) request.fleetRoleScope = options.fleetRoleScope;
  request.targetDotsEnabled = options.targetDotsEnabled === true;
  const fallback = typeof options.targetFallbackFileName === 'string' ? options.targetFallbackFileName : '';
  request.targetFallbackFileName = fallback === '' ? null : fallback;
  return request;
}

// The checked envelope: {metadata, packed}.
export function decodePolarWindowEnvelope(bytes) {
  const { metadata, payload } = readPolarPayloadEnvelope(bytes);
  return { metadata, packed: payload };
}

const ROLE_EMPHASIS = Object.freeze({ focus: 2, watch: 1 });

function readPairs(view, offsetPoints, count, label) {
  const start = Number(offsetPoints) * 8;
  const n = Math.max(0, Math.floor(Number(count) || 0));
  if (!Number.isInteger(start) || start < 0 || start + n * 8 > view.byteLength) throw new Error(`${label} directory exceeds packed data`);
  const out = new Float32Array(n * 2);
  for (let i = 0; i < n * 2; i += 1) out[i] = view.getFloat32(start + i * 4, true);
  return out;
}

function readScalars(view, offsetScalars, count, label) {
  const start = Number(offsetScalars) * 4;
  if (!Number.isInteger(start) || start < 0 || start + count * 4 > view.byteLength) throw new Error(`${label} directory exceeds packed data`);
  const out = new Float32Array(count);
  for (let i = 0; i < count; i += 1) out[i] = view.getFloat32(start + i * 4, true);
  return out;
}

// The decoded payload adapted to a canvas of css size width × height: geometry, rings, the point
// layer in knots, target samples and the heatmap. surface: "dark" or "light".
export function adaptPolarPayload(decoded, { width, height, surface = 'dark', colorFor = null, fast = false, dotSizePx, dotAlpha } = {}) {
  const { metadata, packed } = decoded;
  const view = new DataView(packed.buffer, packed.byteOffset, packed.byteLength);
  const f = knotsPerUnit(metadata.speedUnits);
  const emphasis = (series) => ROLE_EMPHASIS[series.fleetRole] ?? 0;
  const series = (Array.isArray(metadata.series) ? metadata.series : [])
    .map((s, index) => ({ s, index }))
    .sort((a, b) => emphasis(a.s) - emphasis(b.s) || (Number(a.s.fleetRoleOrder) || 0) - (Number(b.s.fleetRoleOrder) || 0) || a.index - b.index)
    .map(({ s, index }) => {
      const number = Math.round(Number(s.boatNumber));
      const slot = (Number.isFinite(number) ? number : index + 1) - 1;
      const color = (colorFor ? colorFor(slot + 1, surface) : null) || graphBoatColor(slot, surface) || '#2ADAFF';
      return { ...s, color };
    });
  const topScale = Math.max(1e-9, Number(metadata.topScaleKn) * f);
  const ringLabels = (Array.isArray(metadata.ringValuesKn) ? metadata.ringValuesKn : []).map(Number);
  const pad = clamp(CONTRACT.rendering.plotPadPercent, 0, 0.25);
  const plotSize = Math.max(2, Math.min(width, height));
  const plotLeft = (width - plotSize) / 2;
  const plotTop = (height - plotSize) / 2;
  const prepared = {
    payload: metadata, packed,
    plotLeft, plotTop, plotSize, cx: plotLeft + plotSize / 2, cy: plotTop + plotSize / 2,
    maxR: Math.max(1, plotSize / 2 - Math.max(6, Math.round(plotSize * pad))),
    topScale,
    ringValues: ringLabels,
    ringValuesKn: ringLabels.map((v) => v * f),
    ringStep: Number(metadata.ringStepKn),
    lowSpeedCutoffKn: Number(metadata.lowSpeedCutoffKn) * f,
    windAngleDeg: Number(metadata.windAngleDeg),
    rotationPerDegree: finite(metadata.windPreviewRotationPerDegree) ? metadata.windPreviewRotationPerDegree : -1,
    pointCount: 0, pointLayer: null, seriesColors: series.map((s) => s.color), targetSamples: [], heatmap: null,
    sourceWidth: width, sourceHeight: height, rasterScale: fast ? 0.5 : 1, dotSizePx, dotAlpha,
    counters: {
      renderCadenceSourcePoints: metadata.renderCadenceSourcePoints, renderCadenceUsedPoints: metadata.renderCadenceUsedPoints,
      skippedLowSpeedPoints: metadata.skippedLowSpeedPoints, skippedTargetPolarPoints: metadata.skippedTargetPolarPoints,
      skippedTargetTwsPoints: metadata.skippedTargetTwsPoints, skippedTargetSpeedPoints: metadata.skippedTargetSpeedPoints,
    },
    series,
    exportLegend: [],
  };
  if (metadata.packedKind === 'polar-f32') {
    const chunks = series.map((s) => readPairs(view, s.pointOffset, s.pointCount, 'Polar point'));
    const total = chunks.reduce((n, c) => n + c.length / 2, 0);
    if (total > 0) {
      const layer = { angle: new Float32Array(total), speed: new Float32Array(total), color: new Uint16Array(total), emphasis: new Uint8Array(total) };
      let at = 0;
      chunks.forEach((pairs, si) => {
        for (let i = 0; i < pairs.length; i += 2) {
          layer.angle[at] = pairs[i];
          layer.speed[at] = pairs[i + 1] * f;
          layer.color[at] = si;
          layer.emphasis[at] = emphasis(series[si]);
          at += 1;
        }
      });
      prepared.pointLayer = layer;
      prepared.pointCount = total;
    }
    series.forEach((s, si) => {
      const pairs = readPairs(view, s.targetPointOffset, s.targetPointCount, 'Polar target point');
      for (let i = 0; i < pairs.length; i += 2) prepared.targetSamples.push({ angle: pairs[i], speed: pairs[i + 1] * f, series: si });
    });
    prepared.exportLegend = series.map((s, si) => ({ teamName: s.teamName, color: s.color, pointCount: chunks[si].length / 2 }))
      .filter((entry) => entry.pointCount > 0);
  }
  const hm = metadata.heatmap;
  if (hm && hm.gridWidth > 0 && hm.gridHeight > 0 && hm.maxDensity > 0) {
    const cells = hm.gridWidth * hm.gridHeight;
    if (metadata.packedKind === 'fleet-density-f32') {
      prepared.heatmap = { width: hm.gridWidth, height: hm.gridHeight, density: readScalars(view, 0, cells, 'Polar fleet heatmap'),
        maxDensity: hm.maxDensity, sampleCount: hm.sampleCount };
    } else if (metadata.packedKind === 'boat-density-f32') {
      const density = new Float32Array(cells);
      const red = new Float32Array(cells);
      const green = new Float32Array(cells);
      const blue = new Float32Array(cells);
      for (const s of series) {
        if (Number(s.densityCount) !== cells || cells !== GRID_CELLS) throw new Error('Polar boat heatmap directory exceeds packed data');
        const grid = readScalars(view, s.densityOffset, cells, 'Polar boat heatmap');
        const rgb = parseRgb(s.color);
        for (let i = 0; i < cells; i += 1) {
          const d = grid[i];
          if (!(d > 0)) continue;
          density[i] += d;
          red[i] += d * rgb[0];
          green[i] += d * rgb[1];
          blue[i] += d * rgb[2];
        }
      }
      prepared.heatmap = { width: hm.gridWidth, height: hm.gridHeight, density, red, green, blue, maxDensity: hm.maxDensity, sampleCount: hm.sampleCount };
    }
  }
  return prepared;
}

function parseRgb(hex) {
  const m = /^#?([0-9a-f]{6})/i.exec(String(hex ?? ''));
  const n = m ? Number.parseInt(m[1], 16) : 0x2adaff;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// prepare(request, {fleetRoleScope}) -> the decoded envelope; one generation counter: a newer
// prepare or an invalidate supersedes what is pending.
export function createPolarCorePayloadRuntime({ preparePolarWindowPayloadPacked } = {}) {
  let generation = 0;
  let disposed = false;
  async function prepare(options = {}, { fleetRoleScope = null } = {}) {
    if (typeof preparePolarWindowPayloadPacked !== 'function') throw new Error('Resident Polar Core payload service is unavailable');
    generation += 1;
    const mine = generation;
    const request = buildPolarRequest(fleetRoleScope ? { ...options, fleetRoleScope } : options);
    const bytes = await preparePolarWindowPayloadPacked(request);
    const decoded = decodePolarWindowEnvelope(bytes);
    if (disposed) throw new Error(POLAR_DISPOSED);
    if (mine !== generation) throw new Error(POLAR_SUPERSEDED);
    if (fleetRoleScope && Number(decoded.metadata.fleetRoleRevision) !== Number(fleetRoleScope.revision)) throw new Error(POLAR_STALE_FLEET_ROLES);
    return { ...decoded, request };
  }
  return Object.freeze({
    prepare,
    invalidate: () => { generation += 1; },
    dispose: () => { disposed = true; generation += 1; },
  });
}
