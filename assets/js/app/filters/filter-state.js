// The page's filter state behind every selection request: the race and leg choice, and the
// advanced filters the "Legs" panel edits, each normalised to its accepted values (the core reads
// the advanced object with the same rules). The advanced filters are kept as the host feature
// "filters"; the leg and race choice last for the page's session.

export const FILTERS_FEATURE_ID = 'filters';
export const FILTERS_FEATURE_CONTRACT = 'TillerwiseAnalysisFiltersFeatureSettings';
export const FILTERS_FEATURE_VERSION = 2;

// Choice members: accepted values, default first.
export const FILTER_CHOICES = Object.freeze({
  legs: Object.freeze(['both', 'downwind', 'upwind', 'offset']),
  tacks: Object.freeze(['both', 'starboard', 'port']),
  maneuvers: Object.freeze(['nofilter', 'only', 'remove']),
  roundings: Object.freeze(['nofilter', 'only', 'remove']),
  roundingMode: Object.freeze(['individual', 'time', 'overall']),
  roundingSide: Object.freeze(['both', 'windward', 'leeward']),
  sailGpMode: Object.freeze(['none', 'h1', 'h2', 'foiling']),
});
// Default first: the core's selection default, which the host's filters setting also holds.
export const COMMON_POLAR_CHOICES = Object.freeze({
  mode: Object.freeze(['top_percentage', 'cluster_radius', 'density_threshold']),
  grouping: Object.freeze(['boat', 'global']),
});
export const VALUE_FILTER_MODES = Object.freeze(['between', 'above', 'below']);
const SAILGP_TRANSITIONS = Object.freeze(['h1f', 'h2f', 'h2h1']);
const ROUND_DEFAULTS = Object.freeze({ roundBeforeM: 100, roundAfterM: 100, roundTimeSec: 20 });

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isNumber = (value) => typeof value === 'number';
const choice = (value, accepted) => {
  const text = typeof value === 'string' ? value.toLowerCase() : accepted[0];
  return accepted.includes(text) ? text : accepted[0];
};

// A metric key: ASCII letters lower-cased, digits kept, every other run between them one "_".
export function normalizeMetricKey(value) {
  const text = typeof value === 'string' ? value : '';
  const parts = text.toLowerCase().split(/[^a-z0-9]+/).filter((part) => part !== '');
  return parts.join('_');
}

// Texts compared by their UTF-8 bytes.
const encoder = new TextEncoder();
function compareBytes(a, b) {
  const x = encoder.encode(a);
  const y = encoder.encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i += 1) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

function textList(value, { prefix = '' } = {}) {
  if (!Array.isArray(value)) return [];
  const kept = value.filter((item) => typeof item === 'string').map((item) => item.trim().toLowerCase())
    .filter((item) => item !== '' && item.startsWith(prefix));
  return [...new Set(kept)].sort(compareBytes);
}

function valueFilters(value) {
  if (!Array.isArray(value)) return [];
  const out = [];
  for (const item of value) {
    if (!isObject(item) || typeof item.key !== 'string') continue;
    const key = normalizeMetricKey(item.key);
    if (key === '') continue;
    const mode = typeof item.mode === 'string' ? item.mode.toLowerCase() : 'above';
    const min = isNumber(item.min) && Number.isFinite(item.min) ? item.min : null;
    const max = isNumber(item.max) && Number.isFinite(item.max) ? item.max : null;
    if (mode === 'between') {
      if (min !== null && max !== null) out.push({ min: Math.min(min, max), max: Math.max(min, max), key, mode });
    } else if (mode === 'below') {
      const bound = max ?? min;
      if (bound !== null) out.push({ max: bound, key, mode });
    } else if (min !== null) {
      out.push({ min, key, mode: 'above' });
    }
  }
  return out;
}

function wholeMetres(value, fallback) {
  if (!isNumber(value) || !Number.isFinite(value)) return fallback;
  return Math.round(Math.max(0, value));
}

// Any stored or edited advanced object as the full filter record with its defaults.
export function normalizeAdvancedFilters(raw) {
  const s = isObject(raw) ? raw : {};
  const out = {};
  for (const [field, accepted] of Object.entries(FILTER_CHOICES)) out[field] = choice(s[field], accepted);
  out.logMoments = textList(s.logMoments, { prefix: 'moment:' });
  out.sailGpTransitions = textList(s.sailGpTransitions).filter((item) => SAILGP_TRANSITIONS.includes(item));
  out.valueFilters = valueFilters(s.valueFilters);
  const polar = isObject(s.commonPolar) ? s.commonPolar : {};
  const pct = isNumber(polar.sliderPct) && Number.isFinite(polar.sliderPct) ? Math.min(100, Math.max(0, polar.sliderPct)) : 25;
  out.commonPolar = {
    mode: choice(polar.mode, COMMON_POLAR_CHOICES.mode),
    grouping: choice(polar.grouping, COMMON_POLAR_CHOICES.grouping),
    sliderPct: pct,
    enabled: polar.enabled === true,
  };
  for (const [field, fallback] of Object.entries(ROUND_DEFAULTS)) out[field] = wholeMetres(s[field], fallback);
  out.sailGpInRaceOnly = s.sailGpInRaceOnly === true;
  return out;
}

// A race or leg filter value: "all" for an empty text or any casing of "all", else the trimmed text.
export function normalizeLegFilter(value) {
  const text = value === null || value === undefined ? '' : String(value).trim();
  return text === '' || text.toLowerCase() === 'all' ? 'all' : text;
}

// The advanced fields written into the feature's value, beside what the feature already holds
// (its polar filters and common polar defaults).
export function featureValueWithFilters(current, advanced) {
  const base = isObject(current) ? { ...current } : {};
  const { commonPolar, ...rest } = advanced;
  return { ...base, ...rest, commonPolar: { ...(isObject(base.commonPolar) ? base.commonPolar : {}), ...commonPolar } };
}

// The filter patch of an analysis shortcut plan (flat keys) applied to a filter state.
export function applyShortcutPatch(state, patch) {
  const p = isObject(patch) ? patch : {};
  const advanced = { ...state.advanced, commonPolar: { ...state.advanced.commonPolar } };
  const next = { selectedRace: state.selectedRace, selectedLeg: state.selectedLeg, raceLegsOnly: state.raceLegsOnly };
  for (const [key, value] of Object.entries(p)) {
    if (key === 'selectedRace') next.selectedRace = normalizeLegFilter(value);
    else if (key === 'raceLegsOnly') next.raceLegsOnly = value === true;
    else if (key === 'commonPolarEnabled') advanced.commonPolar.enabled = value;
    else if (key === 'commonPolarSliderPct') advanced.commonPolar.sliderPct = value;
    else if (Object.hasOwn(FILTER_CHOICES, key) || Object.hasOwn(ROUND_DEFAULTS, key)
      || ['logMoments', 'sailGpTransitions', 'valueFilters', 'sailGpInRaceOnly'].includes(key)) advanced[key] = value;
  }
  return { ...next, advanced: normalizeAdvancedFilters(advanced) };
}

// options: readStored() (the feature's value or null), writeStored(advanced) (kept by the host),
// onChange({reason, previousSelectedLeg?}).
export function createFilterStateRuntime(options = {}) {
  const onChange = typeof options.onChange === 'function' ? options.onChange : () => {};
  let state = { selectedRace: 'all', selectedLeg: 'all', raceLegsOnly: false, advanced: normalizeAdvancedFilters(null) };

  const copy = (value) => JSON.parse(JSON.stringify(value));
  const persist = () => {
    try {
      options.writeStored?.(copy(state.advanced));
    } catch {
      // the state holds; the host keeps the next change
    }
  };
  const emit = (change) => {
    try {
      onChange(change);
    } catch {
      // a listener's failure is its own
    }
  };

  function restore() {
    let stored = null;
    try {
      stored = options.readStored?.() ?? null;
    } catch {
      stored = null;
    }
    state = { ...state, advanced: normalizeAdvancedFilters(stored) };
    return copy(state.advanced);
  }

  function setAdvanced(patch, { reason } = {}) {
    const next = normalizeAdvancedFilters({ ...state.advanced, ...(isObject(patch) ? patch : {}),
      commonPolar: { ...state.advanced.commonPolar, ...(isObject(patch?.commonPolar) ? patch.commonPolar : {}) } });
    if (JSON.stringify(next) === JSON.stringify(state.advanced)) return false;
    state = { ...state, advanced: next };
    persist();
    emit({ reason: reason || `filter:${Object.keys(patch ?? {})[0] ?? 'advanced'}` });
    return true;
  }

  function setSelectedLeg(value, { reason = 'filter:leg' } = {}) {
    const next = normalizeLegFilter(value);
    if (next === state.selectedLeg) return false;
    const previousSelectedLeg = state.selectedLeg;
    state = { ...state, selectedLeg: next };
    emit({ reason, previousSelectedLeg });
    return true;
  }

  // R and C: the host's filter patch; the chosen leg stays.
  function applyPatch(patch, { reason = 'filter:shortcut' } = {}) {
    const next = applyShortcutPatch(state, patch);
    if (JSON.stringify(next) === JSON.stringify(state)) return false;
    const advancedChanged = JSON.stringify(next.advanced) !== JSON.stringify(state.advanced);
    state = next;
    if (advancedChanged) persist();
    emit({ reason });
    return true;
  }

  // No log open: the race and leg choice start again from "all".
  function resetChoice() {
    state = { ...state, selectedRace: 'all', selectedLeg: 'all', raceLegsOnly: false };
  }

  return Object.freeze({
    restore,
    getState: () => copy(state),
    getAdvancedFilters: () => copy(state.advanced),
    getSelectedLegFilter: () => state.selectedLeg,
    getSelectedRaceFilter: () => state.selectedRace,
    getRaceLegsOnly: () => state.raceLegsOnly,
    normalizeAdvancedFilters,
    setAdvanced,
    setSelectedLeg,
    applyPatch,
    resetChoice,
  });
}
