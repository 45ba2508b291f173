// The Library's thumbnail payload ("TillerwiseLibraryThumbnailPayload" v1): a track drawn as at
// most 200 "x,y" points in a 100 x 60 box. Checks a payload, builds one from the flat fields of
// old records or of a log's metadata, and brings a record's thumbnail to that one form.

export const LIBRARY_THUMBNAIL_CONTRACT = 'TillerwiseLibraryThumbnailPayload';
const WIDTH = 100;
const HEIGHT = 60;
const DEFAULT_MAX_POINTS = 200;

export const LEGACY_THUMBNAIL_FIELDS = Object.freeze([
  'thumbPoints', 'thumbLatLon', 'thumbnailPoints', 'thumbnailLatLon', 'thumbnailSchemaVersion', 'thumbnailAlgorithm',
  'thumbnailMaxPoints', 'thumbnailPointCount', 'thumbnailMinLat', 'thumbnailMaxLat', 'thumbnailMinLon', 'thumbnailMaxLon',
]);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
// One decimal place, as a log's own thumbnail is written.
const fixed = (value) => value.toFixed(1);

function parsePointText(points) {
  if (typeof points !== 'string') return null;
  const trimmed = points.trim();
  if (trimmed === '') return [];
  const pairs = [];
  for (const pair of trimmed.split(/\s+/)) {
    const parts = pair.split(',');
    if (parts.length !== 2 || parts[0] === '' || parts[1] === '') return null;
    const x = Number(parts[0]);
    const y = Number(parts[1]);
    if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
    pairs.push([x, y]);
  }
  return pairs;
}

// A canonical copy of a valid payload, else null.
export function validateLibraryThumbnailPayload(payload) {
  if (!isObject(payload)) return null;
  if (payload.contractName !== undefined && payload.contractName !== LIBRARY_THUMBNAIL_CONTRACT) return null;
  if (payload.contractVersion !== 1 || payload.schemaVersion !== 1 || payload.algorithm !== 'movement_lod_v1') return null;
  const { maxPoints, pointCount } = payload;
  if (!Number.isInteger(maxPoints) || maxPoints < 12 || maxPoints > 200) return null;
  if (!Number.isInteger(pointCount) || pointCount < 0 || pointCount > maxPoints || pointCount === 1) return null;
  if (payload.viewBoxWidth !== WIDTH || payload.viewBoxHeight !== HEIGHT) return null;
  const source = ['embedded', 'legacy_catalog'].includes(payload.source) ? payload.source : 'unknown';
  if (pointCount === 0) {
    const reason = typeof payload.emptyReason === 'string' ? payload.emptyReason.trim() : '';
    if (reason === '' || (payload.points !== undefined && payload.points !== '' && payload.points !== null)) return null;
    return Object.freeze({ contractName: LIBRARY_THUMBNAIL_CONTRACT, contractVersion: 1, schemaVersion: 1, algorithm: 'movement_lod_v1',
      maxPoints, pointCount: 0, viewBoxWidth: WIDTH, viewBoxHeight: HEIGHT, points: '', emptyReason: reason, source });
  }
  const pairs = parsePointText(payload.points);
  if (!pairs || pairs.length !== pointCount) return null;
  if (pairs.some(([x, y]) => x < 0 || x > WIDTH || y < 0 || y > HEIGHT)) return null;
  return Object.freeze({ contractName: LIBRARY_THUMBNAIL_CONTRACT, contractVersion: 1, schemaVersion: 1, algorithm: 'movement_lod_v1',
    maxPoints, pointCount, viewBoxWidth: WIDTH, viewBoxHeight: HEIGHT, points: payload.points.trim().split(/\s+/).join(' '), source });
}

function latLonPairs(value) {
  if (Array.isArray(value)) {
    const out = [];
    for (const item of value) {
      const lat = Array.isArray(item) ? Number(item[0]) : Number(item?.lat);
      const lon = Array.isArray(item) ? Number(item[1]) : Number(item?.lon ?? item?.lng);
      if (Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180) out.push([lat, lon]);
    }
    return out;
  }
  if (typeof value === 'string') return latLonPairs(parsePointText(value) ?? []);
  return [];
}

function boxPairs(value) {
  if (typeof value === 'string') return parsePointText(value) ?? [];
  if (Array.isArray(value)) {
    return value.map((item) => (Array.isArray(item) ? [Number(item[0]), Number(item[1])] : [Number(item?.x), Number(item?.y)]))
      .filter(([x, y]) => Number.isFinite(x) && Number.isFinite(y));
  }
  return [];
}

// Positions into the 100 x 60 box (north up, aspect kept, 4 units of margin).
export function projectLatLonToThumbnail(pairs) {
  if (pairs.length === 0) return [];
  const midLat = pairs.reduce((sum, [lat]) => sum + lat, 0) / pairs.length;
  const k = Math.cos((midLat * Math.PI) / 180) || 1;
  const xs = pairs.map(([, lon]) => lon * k);
  const ys = pairs.map(([lat]) => lat);
  const minX = Math.min(...xs);
  const maxX = Math.max(...xs);
  const minY = Math.min(...ys);
  const maxY = Math.max(...ys);
  const margin = 4;
  const spanX = maxX - minX;
  const spanY = maxY - minY;
  const scale = Math.min(spanX > 0 ? (WIDTH - 2 * margin) / spanX : Infinity, spanY > 0 ? (HEIGHT - 2 * margin) / spanY : Infinity);
  const s = Number.isFinite(scale) ? scale : 0;
  const offX = (WIDTH - spanX * s) / 2;
  const offY = (HEIGHT - spanY * s) / 2;
  return pairs.map((_, i) => [offX + (xs[i] - minX) * s, HEIGHT - (offY + (ys[i] - minY) * s)]);
}

function downsample(pairs, maxPoints) {
  if (pairs.length <= maxPoints) return pairs;
  const out = [];
  for (let i = 0; i < maxPoints; i += 1) out.push(pairs[Math.round((i * (pairs.length - 1)) / (maxPoints - 1))]);
  return out;
}

// A payload from flat thumbnail fields (at least 2 points), else null.
export function thumbnailFromFlatFields(fields, source = 'legacy_catalog') {
  if (!isObject(fields)) return null;
  const given = Number(fields.thumbnailMaxPoints);
  const maxPoints = Number.isInteger(given) && given >= 12 && given <= 200 ? given : DEFAULT_MAX_POINTS;
  const pointsText = fields.thumbnailPoints ?? fields.thumbPoints;
  let pairs = boxPairs(pointsText);
  if (pairs.length < 2) pairs = projectLatLonToThumbnail(latLonPairs(fields.thumbnailLatLon ?? fields.thumbLatLon));
  const inBox = pairs.every(([x, y]) => x >= 0 && x <= WIDTH && y >= 0 && y <= HEIGHT);
  const shape = (list) => ({ contractVersion: 1, schemaVersion: 1, algorithm: 'movement_lod_v1', maxPoints,
    pointCount: list.length, viewBoxWidth: WIDTH, viewBoxHeight: HEIGHT, source });
  // A points text that already fits is kept as written, so that the same log always gives the
  // same payload.
  if (typeof pointsText === 'string' && pairs.length >= 2 && pairs.length <= maxPoints && inBox) {
    const kept = validateLibraryThumbnailPayload({ ...shape(pairs), points: pointsText });
    if (kept) return kept;
  }
  pairs = downsample(pairs.map(([x, y]) => [Math.min(WIDTH, Math.max(0, x)), Math.min(HEIGHT, Math.max(0, y))]), maxPoints);
  if (pairs.length < 2) return null;
  return validateLibraryThumbnailPayload({ ...shape(pairs), points: pairs.map(([x, y]) => `${fixed(x)},${fixed(y)}`).join(' ') });
}

// A copy of the record with its thumbnail canonical (dropped when invalid) and the flat fields
// removed; `allowLegacy` builds a payload from the flat fields when there is none.
export function canonicalizeRecordThumbnail(record, { allowLegacy = true } = {}) {
  if (!isObject(record)) return record;
  const out = { ...record };
  let thumbnail = validateLibraryThumbnailPayload(record.thumbnail);
  if (!thumbnail && allowLegacy) thumbnail = thumbnailFromFlatFields(record, 'legacy_catalog');
  for (const key of LEGACY_THUMBNAIL_FIELDS) delete out[key];
  if (thumbnail) out.thumbnail = thumbnail;
  else delete out.thumbnail;
  return out;
}

export function createLibraryThumbnailPayloadRuntime() {
  return Object.freeze({
    validate: validateLibraryThumbnailPayload,
    fromFlatFields: thumbnailFromFlatFields,
    canonicalizeRecord: canonicalizeRecordThumbnail,
    isCurrent: (thumbnail) => validateLibraryThumbnailPayload(thumbnail) !== null,
  });
}
