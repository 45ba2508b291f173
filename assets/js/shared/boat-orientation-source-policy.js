// Which columns of a log give a boat's course over ground and heading, in priority order.

const ROTATION_MODES = ['cog', 'heading', 'both'];
const COURSE_KEYS = Object.freeze(['cog', 'gps_cog_deg']);
const HEADING_KEYS = Object.freeze(['heading_deg', 'heading', 'hdg', 'hdgtrue', 'hdg_true', 'heading_true', 'hdg_deg',
  'hdg_mag', 'heading_mag', 'hdt', 'hdt_heading_true']);

export function normalizeBoatRotationMode(value) {
  const mode = String(value ?? '').trim().toLowerCase();
  return ROTATION_MODES.includes(mode) ? mode : 'cog';
}

export function describeMetricSource(source) {
  if (!source) return 'missing';
  return `${source.kind || 'column'}:${source.key || 'unknown'}`;
}

// The sources of the keys in order; empty keys, keys without a source and repeated sources skipped.
export function resolveMetricSources(log, keys, lookup) {
  const taken = new Set();
  const sources = [];
  for (const key of Array.isArray(keys) ? keys : []) {
    if (typeof key !== 'string' || key === '') continue;
    const source = typeof lookup === 'function' ? lookup(log, key) : null;
    if (!source) continue;
    const id = `${source.kind || 'column'}:${source.key ?? key}`;
    if (taken.has(id)) continue;
    taken.add(id);
    sources.push(source);
  }
  return sources;
}

export function resolveFirstFiniteSourceValue(sources, row, readValue) {
  const list = Array.isArray(sources) ? sources : [];
  for (let i = 0; i < list.length; i += 1) {
    const raw = typeof readValue === 'function' ? readValue(list[i], row) : undefined;
    if (raw === null || raw === undefined || raw === '') continue;
    const value = typeof raw === 'number' ? raw : Number(raw);
    if (Number.isFinite(value)) return { value, source: list[i], sourceIndex: i };
  }
  return { value: Number.NaN, source: null, sourceIndex: -1 };
}

export function readFirstFiniteSourceValue(sources, row, readValue) {
  return resolveFirstFiniteSourceValue(sources, row, readValue).value;
}

export function resolveBoatOrientationSources(log, lookup) {
  return { cogSources: resolveMetricSources(log, COURSE_KEYS, lookup), headingSources: resolveMetricSources(log, HEADING_KEYS, lookup) };
}

export const TillerwiseBoatOrientationSourcePolicy = Object.freeze({
  courseKeys: COURSE_KEYS, headingKeys: HEADING_KEYS, normalizeBoatRotationMode, resolveMetricSources,
  resolveFirstFiniteSourceValue, readFirstFiniteSourceValue, describeMetricSource, resolveBoatOrientationSources,
});

if (typeof globalThis === 'object' && globalThis) globalThis.TillerwiseBoatOrientationSourcePolicy = TillerwiseBoatOrientationSourcePolicy;
