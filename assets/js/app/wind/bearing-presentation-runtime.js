// How the windows present bearings: which reference a log's bearing column is measured from,
// its value converted into the user's reference at a row (with the row's time, position and any
// logged declination), the label suffix ("TWD (°M)") and a key that changes with the reference.

import { BEARING_SUFFIXES } from './bearing-preference-runtime.js';

const TRUE_KEYS = ['cog', 'gps_cog_deg', 'hdg_true', 'hdgtrue', 'heading_true', 'heading_true_deg', 'hdt', 'hdt_heading_true', 'swd',
  'true_wind_direction', 'twd', 'twd_bow_sgp_deg', 'twd_mhu_sgp_deg', 'twd_sgp_deg', 'twd_tm_deg', 'twd_truewinddirection',
  'start_port_bearing_deg', 'start_stbd_bearing_deg', 'start_snapshot_cog_deg', 'start_line_bearing_deg'];
const MAGNETIC_KEYS = ['hdg', 'hdg_mag', 'heading_mag', 'magnetic_heading', 'twd_mag'];
const UNKNOWN_KEYS = ['hdg_deg', 'heading', 'heading_deg', 'winddir'];
const BUILT_IN = new Map([...TRUE_KEYS.map((k) => [k, 'true']), ...MAGNETIC_KEYS.map((k) => [k, 'magnetic']),
  ...UNKNOWN_KEYS.map((k) => [k, 'unknown'])]);

// Built-in keys are compared after cleaning: lower case, runs of other characters one "_".
export const cleanBuiltInBearingKey = (key) => String(key ?? '').toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '');
export const builtInBearingClass = (key) => BUILT_IN.get(cleanBuiltInBearingKey(key)) ?? null;

const DEGREE_LABEL = /\s*\((deg|degree|degrees)\)\s*$/i;
const SUFFIX_LABEL = /\s*\([^()]*\)\s*$/;

// options: bearingReferenceUtils, preferenceRuntime, getLogMetadata(logId),
// readMetricValueAtRow(logId, key, row), cleanKey.
export function createBearingPresentationRuntime(options = {}) {
  const utils = options.bearingReferenceUtils;
  const cleanKey = typeof options.cleanKey === 'function' ? options.cleanKey : (key) => String(key ?? '').trim().toLowerCase();
  const readAt = typeof options.readMetricValueAtRow === 'function' ? options.readMetricValueAtRow : () => Number.NaN;
  const metadataOf = (logId) => options.getLogMetadata?.(logId) ?? null;

  const getTargetReference = (override) => {
    const wanted = String(override ?? '').trim().toLowerCase();
    if (wanted === 'true' || wanted === 'magnetic') return wanted;
    return options.preferenceRuntime?.getBearingReference?.() ?? 'true';
  };
  const sourceEntry = (logId, key) => (key ? utils?.getSourceEntry?.(metadataOf(logId)?.bearingSourceMetadata ?? null, cleanKey(key)) ?? null : null);

  const isAbsoluteBearingKey = (key) => builtInBearingClass(key) !== null;
  const isAbsoluteBearingMetric = ({ key, sourceKey, logId } = {}) => isAbsoluteBearingKey(sourceKey ?? key) || isAbsoluteBearingKey(key)
    || Boolean(sourceEntry(logId, sourceKey) || sourceEntry(logId, key));

  function resolveSourceReference({ logId, key, sourceKey } = {}) {
    for (const candidate of [sourceKey, key]) {
      const entry = sourceEntry(logId, candidate);
      if (entry && (entry.reference === 'true' || entry.reference === 'magnetic')) return entry.reference;
    }
    for (const candidate of [sourceKey, key]) {
      const built = candidate ? builtInBearingClass(candidate) : null;
      if (built) return built;
    }
    return 'unknown';
  }

  function convertBearingValue({ logId, key, sourceKey, value, row, targetReference, sourceReference } = {}) {
    const index = Math.max(0, Math.round(Number(row) || 0));
    const entry = sourceEntry(logId, sourceKey) ?? sourceEntry(logId, key);
    const declination = entry?.declinationKey ? Number(readAt(logId, entry.declinationKey, index)) : Number.NaN;
    return utils.convertBearing({
      valueDeg: Number(value),
      sourceReference: sourceReference ?? resolveSourceReference({ logId, key, sourceKey }),
      targetReference: getTargetReference(targetReference),
      declinationDeg: Number.isFinite(declination) ? declination : undefined,
      timestampMs: Number(readAt(logId, 'ts', index)),
      latitudeDeg: readAt(logId, 'lat', index),
      longitudeDeg: readAt(logId, 'lon', index),
    });
  }

  const convertLeanValue = (args) => {
    const result = convertBearingValue(args);
    return result.available ? result.valueDeg : Number.NaN;
  };

  function createLeanValueConverter(args = {}) {
    const source = args.sourceReference ?? resolveSourceReference(args);
    const target = getTargetReference(args.targetReference);
    if (source === 'unknown') return () => Number.NaN;
    if (source === target) return (value) => utils.normalizeDegrees(value);
    return (value, row) => convertLeanValue({ ...args, value, row, sourceReference: source, targetReference: target });
  }

  function convertLeanSeries({ values = [], rowIndices = null, fromIndex = 0, ...args } = {}) {
    const source = args.sourceReference ?? resolveSourceReference(args);
    const target = getTargetReference(args.targetReference);
    const out = new Float64Array(values.length);
    const available = new Uint8Array(values.length);
    const diagnostics = { count: values.length, converted: 0, unavailable: 0, loggedDeclination: 0, wmm2025Declination: 0, notRequired: 0 };
    for (let i = 0; i < values.length; i += 1) {
      const row = rowIndices ? rowIndices[i] : fromIndex + i;
      const result = convertBearingValue({ ...args, value: values[i], row, sourceReference: source, targetReference: target });
      if (!result.available) {
        out[i] = Number.NaN;
        diagnostics.unavailable += 1;
        continue;
      }
      out[i] = result.valueDeg;
      available[i] = 1;
      diagnostics.converted += 1;
      if (result.declinationSource === 'logged') diagnostics.loggedDeclination += 1;
      else if (result.declinationSource === 'wmm2025') diagnostics.wmm2025Declination += 1;
      else diagnostics.notRequired += 1;
    }
    return { values: out, available, diagnostics, sourceReference: source, targetReference: target };
  }

  function formatMetricLabel(key, label, targetReference, classification) {
    const text = String(label ?? key ?? '');
    const bearing = classification === 'bearing' || (classification === undefined && isAbsoluteBearingKey(key));
    if (!bearing) return text;
    const base = DEGREE_LABEL.test(text) ? text.replace(DEGREE_LABEL, '') : text.replace(SUFFIX_LABEL, '');
    return `${base} (${BEARING_SUFFIXES[getTargetReference(targetReference)]})`;
  }

  function formatBearingText(args = {}) {
    const result = convertBearingValue(args);
    if (!result.available) return '-';
    const digits = Math.min(6, Math.max(0, Math.round(Number(args.digits) || 0)));
    return `${result.valueDeg.toFixed(digits)}${BEARING_SUFFIXES[result.targetReference]}`;
  }

  return Object.freeze({
    getTargetReference,
    isAbsoluteBearingKey,
    isAbsoluteBearingMetric,
    resolveSourceReference,
    convertBearingValue,
    convertLeanValue,
    createLeanValueConverter,
    convertLeanSeries,
    formatMetricLabel,
    formatBearingText,
    getPresentationKey: (target) => `bearing-reference-v1:${getTargetReference(target)}`,
  });
}
