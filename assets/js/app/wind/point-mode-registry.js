// Which metrics the wind recalculation must give windward or leg-wise forms: "heel", "heel_deg"
// and "vmg" always, and the base key of every metric a window shows whose point mode is windward
// or leg-wise. A changed signature of that set asks for a recalculation.

const ALWAYS_WINDWARD = Object.freeze(['heel', 'heel_deg']);
const ALWAYS_LEGWISE = Object.freeze(['vmg']);
const DERIVED_SUFFIXES = Object.freeze(['travel', 'changes', 'chrate', 'rate']);
const TABLE_SPECIAL_KEYS = new Set(['name', 'boat', 'log', 'logname', 'time', 'ts', 'seq', 'divider', '---', '']);

export const cleanPointModeKey = (key) => String(key ?? '').trim().toLowerCase().replace(/[^a-z0-9_]+/g, '_').replace(/^_+|_+$/g, '');

// The key without one trailing derived suffix ("travel", "changes", "chrate" or "rate", in that order).
export function toBaseMetricKey(key) {
  const clean = cleanPointModeKey(key);
  for (const suffix of DERIVED_SUFFIXES) {
    if (clean.length > suffix.length && clean.endsWith(suffix)) return clean.slice(0, -suffix.length);
  }
  return clean;
}

const sortedUnique = (keys) => [...new Set(keys.filter(Boolean))].sort();

export function pointModeSignature(windwardKeys, legwiseKeys) {
  return `windward:${sortedUnique(windwardKeys).join(',')}|legwise:${sortedUnique(legwiseKeys).join(',')}`;
}

// deps: getXyKeys(), getTableKeys(), getManeuverKeys() (each a list of metric keys),
// isWindwardKey(key), isLegwiseKey(key) (the registry's point modes), schedule(options).
export function createPointModeRegistryRuntime(deps = {}) {
  const list = (name) => {
    const value = typeof deps[name] === 'function' ? deps[name]() : [];
    return Array.isArray(value) ? value : [];
  };
  const registry = (name, key) => typeof deps[name] === 'function' && deps[name](key) === true;
  let lastSignature = null;

  function getWindowMetricKeys() {
    const keys = [...list('getXyKeys'), ...list('getTableKeys'), ...list('getManeuverKeys')].map(cleanPointModeKey);
    return sortedUnique(keys.filter((key) => !TABLE_SPECIAL_KEYS.has(key) && !/^-+$/.test(key)));
  }

  const isWindwardPointMode = (key) => ALWAYS_WINDWARD.includes(key) || registry('isWindwardKey', key);
  const isLegwisePointMode = (key) => ALWAYS_LEGWISE.includes(key) || registry('isLegwiseKey', key);

  function getRequiredWindwardKeys() {
    const keys = new Set(ALWAYS_WINDWARD);
    for (const key of getWindowMetricKeys()) {
      const base = toBaseMetricKey(key);
      if (isWindwardPointMode(base)) keys.add(base);
    }
    if (keys.has('heel') || keys.has('heel_deg')) ALWAYS_WINDWARD.forEach((key) => keys.add(key));
    return [...keys].sort();
  }

  function getRequiredLegwiseKeys() {
    const keys = new Set(ALWAYS_LEGWISE);
    for (const key of getWindowMetricKeys()) {
      const base = toBaseMetricKey(key);
      if (registry('isLegwiseKey', base)) keys.add(base);
    }
    return [...keys].sort();
  }

  const buildSignature = () => pointModeSignature(getRequiredWindwardKeys(), getRequiredLegwiseKeys());

  // A window's metric key as the column the windows read.
  function resolveWindowMetricLeanKey(key) {
    const clean = cleanPointModeKey(key);
    if (clean.endsWith('_windward') || clean.endsWith('_legwise') || toBaseMetricKey(clean) !== clean) return clean;
    if (isWindwardPointMode(clean)) return `${clean}_windward`;
    if (isLegwisePointMode(clean)) return `${clean}_legwise`;
    return clean;
  }

  // Remembers the signature the recalculation ran with.
  function noteSignature(signature = buildSignature()) {
    lastSignature = signature;
    return signature;
  }

  function scheduleRecalc({ reason = 'open:pointmode_registry_update', redrawPolar = false } = {}) {
    const signature = buildSignature();
    if (signature === lastSignature) return false;
    lastSignature = signature;
    deps.schedule?.({ reason, redrawPolar });
    return true;
  }

  return Object.freeze({
    toBaseMetricKey,
    resolveWindowMetricLeanKey,
    getWindowMetricKeys,
    isWindwardPointMode,
    isLegwisePointMode,
    getRequiredWindwardKeys,
    getRequiredLegwiseKeys,
    buildSignature,
    noteSignature,
    scheduleRecalc,
  });
}
