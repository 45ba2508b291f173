// Small decoded track window payloads for painter tests: each log's points become level 0 (and
// optional coarser levels) with typed columns, one run and one selected run over all points.
import { TillerwiseTrackPresentationContract } from '../../../js/services/track-scene/presentation-contract.js';

function level(points, lod = 0, epsilonMeters = 0) {
  const n = points.length;
  const col = (Type, key, fallback) => Type.from(points.map((p, i) => (p[key] ?? fallback(i))));
  const columns = {
    x: col(Float32Array, 'x', () => NaN), y: col(Float32Array, 'y', () => NaN), ts: col(Float64Array, 'ts', (i) => 1000 * i),
    sourceIndex: col(Int32Array, 'sourceIndex', (i) => i),
    cog: col(Float32Array, 'cog', () => NaN), heading: col(Float32Array, 'heading', () => NaN),
    value: col(Float32Array, 'value', () => NaN),
    colorRank: col(Uint8Array, 'colorRank', () => 255),
  };
  const run = { pointOffset: 0, pointCount: n, sourceStartIndex: columns.sourceIndex[0] ?? 0, sourceEndIndex: columns.sourceIndex[n - 1] ?? 0 };
  return { lod, epsilonMeters, pointCount: n, columns, runs: n ? [run] : [], selectedRuns: n ? [run] : [], pathBreaks: [] };
}

export function trackPayloadFixture({ logs = [], width = 400, height = 300, camera = {}, settings = {}, overlays = {}, timeWindow = null, ...rest } = {}) {
  const ppm = camera.pixelsPerMeter ?? 1;
  const cx = camera.centerXM ?? 0;
  const cy = camera.centerYM ?? 0;
  return {
    contractName: 'TillerwiseTrackWindowPayload', contractVersion: 4, purpose: 'settled', windAngleDeg: 0,
    viewport: { widthPx: width, heightPx: height, scaleFactor: 1 }, timeWindow,
    settings: { ...TillerwiseTrackPresentationContract.defaults, ...settings },
    camera: { mode: 'auto', zoom: 1, centerXM: cx, centerYM: cy, pixelsPerMeter: ppm, fitPixelsPerMeter: ppm, minimumViewSpanM: 1,
      contentBounds: { minX: -100, maxX: 100, minY: -100, maxY: 100 },
      visibleBounds: { minX: cx - width / ppm / 2, maxX: cx + width / ppm / 2, minY: cy - height / ppm / 2, maxY: cy + height / ppm / 2 }, ...camera },
    grid: { ladderMeters: [1, 2, 5, 10, 20, 50, 100, 200, 500], ladderLabels: ['1 m', '2 m', '5 m', '10 m', '20 m', '50 m', '100 m', '200 m', '500 m'],
      targetSpacingPx: 70, stepMeters: 100, stepLabel: '100 m', firstXM: -200, lastXM: 200, firstYM: -200, lastYM: 200 },
    lod: { pixelErrorTarget: 1.25, pointBudget: 80000, recommendedLod: 0 },
    logs: logs.map((log, index) => ({
      identity: { logId: `log-${index}`, teamName: `Team ${index}`, teamNameAbbreviation: `T${index}`, colorSlot: index, ...(log.identity ?? {}) },
      fleetRole: log.fleetRole ?? 'normal', fleetRoleOrder: log.fleetRoleOrder ?? index,
      lods: [level(log.points ?? [], 0, 0), ...(log.coarse ?? []).map((points, k) => level(points, k + 1, [0.8, 2, 5, 12][k]))],
      boatAnchor: log.boatAnchor ?? null, boatGeometry: log.boatGeometry ?? null, valuesAlongTrack: log.valuesAlongTrack ?? [],
      selectedPaths: [],
    })),
    overlays: { segmentHighlights: [], startCountdown: [], startFinishLines: [], reachStarts: [], gateLines: [], xmlBoundaries: [],
      xmlMarks: [], roundingCuts: [], maneuvers: [], distanceLines: [], progressGaps: [], segmentWinners: [], podium: [],
      labels: logs.map((log, index) => ({ kind: 'boat_label', logIndex: index, label: `T${index}` })), ...overlays },
    developerOverlay: { contractName: 'TillerwiseDeveloperOverlayLayer', contractVersion: 1, enabled: false, lines: [], boardMovements: [] },
    colorFormatting: { key: 'vmg', label: 'VMG', paletteColors: [], paletteTicks: [] },
    ...rest,
  };
}
