// The XY window's state: display settings under the page's storage key, the two metric keys in the
// host's picker state (kept apart from the stored display settings).
import { createPickerSelectionHelpers } from '../../services/selection/value-picker-lists.js';
import { TillerwiseXYPresentationContract as CONTRACT } from './xy-presentation-contract.js';

export const XY_STORAGE_KEY = 'tiw:xy:v1';
const D = CONTRACT.defaults;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const clampOr = (value, lo, hi, fallback) => (typeof value === 'number' && Number.isFinite(value) ? Math.min(hi, Math.max(lo, value)) : fallback);
const ratio = (value, fallback) => clampOr(value, 0, 1, fallback);
const picker = createPickerSelectionHelpers();

export function normalizeXyState(raw = {}) {
  const v = isObject(raw) ? raw : {};
  const mode = typeof v.displayMode === 'string' ? v.displayMode.trim().toLowerCase() : '';
  const dot = clampOr(v.dotSizePx, 1, 12, D.dotSizePx);
  return {
    displayMode: mode === 'heatmap' || mode === 'boat_heatmap' ? mode : 'dots',
    dotSizePx: Math.round(dot),
    dotAlpha: clampOr(v.dotAlpha, 0.05, 1, D.dotAlpha),
    trendThicknessPx: clampOr(v.trendThicknessPx, 0.6, 6, D.trendThicknessPx),
    showBoatTrendLines: v.showBoatTrendLines !== false,
    showOverallTrendLine: v.showOverallTrendLine !== false,
    showBoatCorrelation: v.showBoatCorrelation !== false,
    showOverallCorrelation: v.showOverallCorrelation !== false && v.showCorrelation !== false,
    correlationPanelXRatio: ratio(v.correlationPanelXRatio, 1),
    correlationPanelYRatio: ratio(v.correlationPanelYRatio, 0),
    correlationPanelCollapsed: v.correlationPanelCollapsed === true,
  };
}

export function createXyStateStore({ storage = null, hostRuntime = null, log = () => {} } = {}) {
  let state = normalizeXyState({});
  const host = hostRuntime && typeof hostRuntime.readFeatureSettings === 'function' ? hostRuntime : null;
  const pickers = () => host?.readFeatureSettings?.('picker')?.pickers ?? {};
  let keys = { xKey: 'sog', yKey: 'vmg' };
  const readKeys = () => {
    const p = pickers();
    keys = { xKey: picker.normalizePickerSingleMetricValue(p.xyXValueKey, 'sog'), yKey: picker.normalizePickerSingleMetricValue(p.xyYValueKey, 'vmg') };
  };
  function restore() {
    readKeys();
    if (!storage || typeof storage.getItem !== 'function') return { status: 'unavailable', reason: 'canonical_storage_unavailable' };
    let text;
    try {
      text = storage.getItem(XY_STORAGE_KEY);
    } catch {
      return { status: 'unavailable', reason: 'canonical_storage_unavailable' };
    }
    if (text === null || text === undefined) return { status: 'defaulted' };
    let stored;
    try {
      stored = JSON.parse(text);
    } catch {
      return { status: 'rejected', reason: 'canonical_snapshot_invalid_json' };
    }
    if (!isObject(stored)) return { status: 'rejected', reason: 'canonical_snapshot_invalid_shape' };
    state = normalizeXyState(stored);
    return { status: 'restored' };
  }
  function persist() {
    if (!storage || typeof storage.setItem !== 'function') return;
    try {
      storage.setItem(XY_STORAGE_KEY, JSON.stringify(state));
    } catch {
      // the state stays in memory
    }
  }
  return Object.freeze({
    restore,
    get: () => ({ ...state, ...keys }),
    // Answers the names of the fields that changed.
    patch(patch) {
      const p = isObject(patch) ? patch : {};
      const next = normalizeXyState({ ...state, ...p });
      const changed = Object.keys(next).filter((k) => next[k] !== state[k]);
      state = next;
      const keyPatch = {};
      for (const [name, pickerKey] of [['xKey', 'xyXValueKey'], ['yKey', 'xyYValueKey']]) {
        if (typeof p[name] !== 'string') continue;
        const key = picker.normalizePickerSingleMetricValue(p[name], name === 'xKey' ? 'sog' : 'vmg');
        if (key !== keys[name]) {
          keys = { ...keys, [name]: key };
          keyPatch[pickerKey] = key;
          changed.push(name);
        }
      }
      if (Object.keys(keyPatch).length > 0 && typeof host?.updateFeatureSettings === 'function') {
        const answer = host.updateFeatureSettings('picker', 'TillerwisePickerState', 1, (current) => ({ v: 1, pickers: { ...(current?.pickers ?? {}), ...keyPatch } }));
        answer?.catch?.((error) => log(`[xy] picker commit failed err=${error?.message ?? error}`));
      }
      if (changed.length > 0) persist();
      return changed;
    },
    restoreDefaults() {
      state = normalizeXyState({ correlationPanelXRatio: state.correlationPanelXRatio, correlationPanelYRatio: state.correlationPanelYRatio });
      persist();
    },
  });
}
