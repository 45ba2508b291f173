// A small "TWTRW002" track window payload built in the test: one log, one level of three points,
// laid out as the core lays out its packed columns.
const POINT = [['x', 'float32'], ['y', 'float32'], ['ts', 'float64'], ['sourceIndex', 'int32'], ['cog', 'float32'],
  ['heading', 'float32'], ['value', 'float32'], ['colorRank', 'uint8']];
const BOUNDS = [['minX', 'float32'], ['maxX', 'float32'], ['minY', 'float32'], ['maxY', 'float32'], ['finiteCount', 'uint32']];
const SIZE = { float32: 4, float64: 8, int32: 4, uint32: 4, uint8: 1 };
export const FRAME_LAYERS = ['map-underlay', 'grid', 'course-background', 'fleet-tracks', 'fleet-overlays', 'course-foreground',
  'developer-overlay', 'hud', 'map-attribution'];

export function trackPayloadMetadata({ points = 3, logs = 1 } = {}) {
  let offset = 0;
  const column = (type, length) => {
    offset = Math.ceil(offset / SIZE[type]) * SIZE[type];
    const descriptor = { type, bytes: { offset, byteLength: length * SIZE[type] }, length };
    offset += length * SIZE[type];
    return descriptor;
  };
  const logRecords = [];
  for (let l = 0; l < logs; l += 1) {
    const columns = Object.fromEntries(POINT.map(([key, type]) => [key, column(type, points)]));
    const bounds = { leafSize: 32, leafBase: 1, nodeCount: 2, invalidCoordinateCount: 0, firstInvalidSrcIdx: -1,
      ...Object.fromEntries(BOUNDS.map(([key, type]) => [key, column(type, 2)])) };
    logRecords.push({ identity: { logId: `log-${l}`, title: `Boat ${l}`, teamName: `Team ${l}`, colorSlot: l }, fleetRole: 'normal',
      fleetRoleOrder: 0, sourcePointCount: points, selectedSourcePointCount: points, selectedSourceRanges: [{ start: 0, end: points }],
      lods: [{ lod: 0, epsilonMeters: 0, pointCount: points, columns, bounds,
        runs: [{ pointOffset: 0, pointCount: points, sourceStartIndex: 0, sourceEndIndex: points - 1 }],
        selectedRuns: [{ pointOffset: 0, pointCount: points, sourceStartIndex: 0, sourceEndIndex: points - 1 }], pathBreaks: [] }],
      boatAnchor: null });
  }
  return {
    contractName: 'TillerwiseTrackWindowPayload', contractVersion: 4, sceneSourceContract: 'TillerwiseTrackSceneSource/v4', generation: 1,
    purpose: 'settled', sessionRevision: 3, selectionRevision: 2, windAngleDeg: 0, viewport: { widthPx: 400, heightPx: 300, scaleFactor: 1 },
    timeWindow: { fromTsMs: 0, toTsMs: 10 }, settings: {}, logs: logRecords,
    camera: { mode: 'auto', zoom: 1, centerXM: 0, centerYM: 0, pixelsPerMeter: 2, minimumViewSpanM: 50 },
    grid: { stepMeters: 50 }, mapUnderlay: { enabled: false, tiles: [] }, overlays: {},
    framePlan: { contractName: 'TillerwiseTrackFramePlan', contractVersion: 1, layers: [...FRAME_LAYERS] },
    packedByteLength: offset,
  };
}

export function trackPayloadEnvelope(metadata, { packedLength = metadata.packedByteLength, lie = 0 } = {}) {
  const text = new TextEncoder().encode(JSON.stringify(metadata));
  const padded = Math.ceil((16 + text.length) / 8) * 8 - 16;
  const bytes = new Uint8Array(16 + padded + packedLength);
  bytes.set(new TextEncoder().encode('TWTRW002'), 0);
  const view = new DataView(bytes.buffer);
  view.setUint32(8, padded, true);
  view.setUint32(12, packedLength + lie, true);
  bytes.fill(0x20, 16, 16 + padded);
  bytes.set(text, 16);
  return bytes;
}
