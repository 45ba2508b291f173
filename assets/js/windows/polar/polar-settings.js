// The polar window's display settings: normalisation and persistence, in the host application's
// feature settings "polar" and "filters" when the page has them, else under the page's storage key.
import { TillerwisePolarPresentationContract as CONTRACT } from './polar-presentation-contract.js';

export const POLAR_STORAGE_KEY = 'tiw:polarSettings:v1';
export const POLAR_FEATURE = 'polar';
export const FILTERS_FEATURE = 'filters';
const D = CONTRACT.defaults;
export const POLAR_LEGACY_FIELDS = Object.freeze(['polarDisplayMode', 'polarDotSizePx', 'polarDotAlpha', 'polarLowSpeedCutoffPercent', 'polarTargetDotsEnabled',
  'polarAngleSourceMode', 'polarAngleSource', 'speedFilter']);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const clampOr = (value, lo, hi, fallback) => (typeof value === 'number' && Number.isFinite(value) ? Math.min(hi, Math.max(lo, value)) : fallback);

export function normalizeDisplayMode(value) {
  const text = typeof value === 'string' ? value.trim().toLowerCase() : '';
  return text === 'heatmap' || text === 'boat_heatmap' ? text : 'dots';
}

export function normalizePolarSettings(raw = {}, base = D) {
  const v = isObject(raw) ? raw : {};
  return {
    displayMode: v.displayMode === undefined ? base.displayMode : normalizeDisplayMode(v.displayMode),
    dotSizePx: v.dotSizePx === undefined ? base.dotSizePx : clampOr(v.dotSizePx, 1, 12, D.dotSizePx),
    dotAlpha: v.dotAlpha === undefined ? base.dotAlpha : clampOr(v.dotAlpha, 0.05, 1, D.dotAlpha),
    lowSpeedCutoffPercent: v.lowSpeedCutoffPercent === undefined ? base.lowSpeedCutoffPercent : clampOr(v.lowSpeedCutoffPercent, 0, 25, D.lowSpeedCutoffPercent),
    targetDotsEnabled: v.targetDotsEnabled === undefined ? base.targetDotsEnabled : v.targetDotsEnabled === true,
  };
}

// The page-storage snapshot's fields as settings.
const fromStored = (s) => normalizePolarSettings({
  displayMode: s.polarDisplayMode, dotSizePx: s.polarDotSizePx, dotAlpha: s.polarDotAlpha,
  lowSpeedCutoffPercent: s.polarLowSpeedCutoffPercent, targetDotsEnabled: s.polarTargetDotsEnabled,
}, D);

// hostRuntime: {readFeatureSettings, updateFeatureSettings} or null; storage: the page's storage.
export function createPolarSettingsStore({ hostRuntime = null, storage = null, setTimeout: later = globalThis.setTimeout, clearTimeout: cancel = globalThis.clearTimeout } = {}) {
  let settings = { ...D };
  delete settings.circleRadiusKn;
  let timer = null;
  const host = hostRuntime && typeof hostRuntime.readFeatureSettings === 'function' && typeof hostRuntime.updateFeatureSettings === 'function' ? hostRuntime : null;

  // Answers {status, reason?, settings, filterSnapshot}.
  function restore() {
    if (host) {
      const polar = host.readFeatureSettings(POLAR_FEATURE);
      const filters = host.readFeatureSettings(FILTERS_FEATURE);
      if (isObject(polar) || isObject(filters)) {
        const p = isObject(polar) ? polar : {};
        const typed = {};
        if (typeof p.displayMode === 'string') typed.displayMode = p.displayMode;
        for (const key of ['dotSizePx', 'dotAlpha', 'lowSpeedCutoffPercent']) if (typeof p[key] === 'number') typed[key] = p[key];
        if (typeof p.targetDotsEnabled === 'boolean') typed.targetDotsEnabled = p.targetDotsEnabled;
        settings = normalizePolarSettings(typed, settings);
        const entries = isObject(filters) && isObject(filters.polar) && Array.isArray(filters.polar.filters) ? filters.polar.filters : [];
        return { status: 'restored', settings: { ...settings },
          filterSnapshot: { filters: entries, circleRadius: typeof p.circleRadiusKn === 'number' ? p.circleRadiusKn : D.circleRadiusKn } };
      }
    }
    if (!storage || typeof storage.getItem !== 'function') return { status: 'unavailable', reason: 'canonical_storage_unavailable', settings: { ...settings } };
    let text = null;
    try {
      text = storage.getItem(POLAR_STORAGE_KEY);
    } catch {
      return { status: 'unavailable', reason: 'canonical_storage_unavailable', settings: { ...settings } };
    }
    if (text === null || text === undefined) return { status: 'defaulted', settings: { ...settings } };
    let stored;
    try {
      stored = JSON.parse(text);
    } catch {
      return { status: 'rejected', reason: 'canonical_snapshot_invalid_json', settings: { ...settings } };
    }
    if (!isObject(stored)) return { status: 'rejected', reason: 'canonical_snapshot_invalid_shape', settings: { ...settings } };
    settings = fromStored(stored);
    if ('polarAngleSourceMode' in stored || 'polarAngleSource' in stored) {
      const { polarAngleSourceMode, polarAngleSource, ...rest } = stored;
      try {
        storage.setItem(POLAR_STORAGE_KEY, JSON.stringify(rest));
      } catch {
        // the next write tries again
      }
    }
    return { status: 'restored', settings: { ...settings }, filterSnapshot: isObject(stored.speedFilter) ? stored.speedFilter : null };
  }

  // The page's older settings, applied as a stored snapshot would be, only while no snapshot is
  // stored under the key. The angle source fields are not kept (the picker state owns them).
  function migrateLegacyState(legacy) {
    if (!isObject(legacy)) return { status: 'skipped', reason: 'legacy_state_missing', settings: { ...settings } };
    if (host && (isObject(host.readFeatureSettings(POLAR_FEATURE)) || isObject(host.readFeatureSettings(FILTERS_FEATURE)))) {
      return { status: 'skipped', reason: 'canonical_snapshot_present', settings: { ...settings } };
    }
    if (storage && typeof storage.getItem === 'function') {
      let present = false;
      try {
        present = storage.getItem(POLAR_STORAGE_KEY) !== null && storage.getItem(POLAR_STORAGE_KEY) !== undefined;
      } catch {
        present = false;
      }
      if (present) return { status: 'skipped', reason: 'canonical_snapshot_present', settings: { ...settings } };
    }
    const picked = {};
    for (const key of POLAR_LEGACY_FIELDS) if (key in legacy) picked[key] = legacy[key];
    if (Object.keys(picked).length === 0) return { status: 'skipped', reason: 'legacy_state_missing', settings: { ...settings } };
    settings = fromStored(picked);
    const { polarAngleSourceMode, polarAngleSource, ...rest } = picked;
    if (storage && typeof storage.setItem === 'function') {
      try {
        storage.setItem(POLAR_STORAGE_KEY, JSON.stringify({ v: 1, ...rest }));
      } catch {
        // the next write tries again
      }
    }
    return { status: 'migrated', settings: { ...settings }, filterSnapshot: isObject(picked.speedFilter) ? picked.speedFilter : null };
  }

  function write(filterSnapshot) {
    if (host) {
      // A refused write is logged by the host runtime; the settings stay in memory.
      const quiet = (answer) => (answer && typeof answer.catch === 'function' ? answer.catch(() => {}) : answer);
      quiet(host.updateFeatureSettings(POLAR_FEATURE, 'TillerwisePolarWindowFeatureSettings', 2, () => ({ ...settings, circleRadiusKn: filterSnapshot.circleRadius })));
      quiet(host.updateFeatureSettings(FILTERS_FEATURE, 'TillerwiseAnalysisFiltersFeatureSettings', 2,
        (current) => ({ ...(current || {}), polar: { filters: filterSnapshot.filters } })));
      return;
    }
    if (!storage || typeof storage.setItem !== 'function') return;
    try {
      storage.setItem(POLAR_STORAGE_KEY, JSON.stringify({
        v: 1, polarDisplayMode: settings.displayMode, polarDotSizePx: settings.dotSizePx, polarDotAlpha: settings.dotAlpha,
        polarLowSpeedCutoffPercent: settings.lowSpeedCutoffPercent, polarTargetDotsEnabled: settings.targetDotsEnabled, speedFilter: filterSnapshot,
      }));
    } catch {
      // storage full or refused: the settings stay in memory
    }
  }

  return Object.freeze({
    get: () => ({ ...settings }),
    // Answers true when the normalised settings changed.
    patch(patch) {
      const next = normalizePolarSettings({ ...settings, ...(isObject(patch) ? patch : {}) }, settings);
      const changed = Object.keys(next).some((k) => next[k] !== settings[k]);
      settings = next;
      return changed;
    },
    restore,
    migrateLegacyState,
    // Persists after 80 ms; a newer call restarts the wait. getFilterSnapshot is read when it runs.
    schedulePersist(getFilterSnapshot, { now = false } = {}) {
      if (timer !== null) cancel(timer);
      timer = null;
      if (now) return write(getFilterSnapshot());
      timer = later(() => {
        timer = null;
        write(getFilterSnapshot());
      }, 80);
      return undefined;
    },
  });
}
