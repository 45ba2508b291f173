// The density window's state: the metric (the host's picker state), the committed settings under
// the page's storage key and an optional preview copy that the settings popup edits.
import { createPickerSelectionHelpers } from '../../services/selection/value-picker-lists.js';
import { TillerwiseDistributionPresentationContract as CONTRACT } from './distribution-presentation-contract.js';

export const DISTRIBUTION_STORAGE_KEY = 'tiw:distribution:v1';
const D = CONTRACT.defaults;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const num = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const choice = (value, options, fallback) => (options.some((o) => o.value === value) ? value : fallback);
const picker = createPickerSelectionHelpers();

// The settings with known values kept and anything else replaced by the defaults.
export function normalizeDistributionSettings(raw = {}) {
  const v = isObject(raw) ? raw : {};
  const o = CONTRACT.options;
  const grid = Math.round(num(v.manualGridPoints, D.manualGridPoints) / 10) * 10;
  return {
    layoutMode: choice(v.layoutMode, o.layouts, D.layoutMode),
    seriesMode: choice(v.seriesMode, o.seriesModes, D.seriesMode),
    showSampleCounts: v.showSampleCounts === true,
    cropLowPct: Math.min(100, Math.max(0, num(v.cropLowPct, D.cropLowPct))),
    cropHighPct: Math.min(100, Math.max(0, num(v.cropHighPct, D.cropHighPct))),
    bandwidthMultiplier: Math.min(5, Math.max(0.2, num(v.bandwidthMultiplier, D.bandwidthMultiplier))),
    resolutionMode: choice(v.resolutionMode, o.resolutionModes, D.resolutionMode),
    manualGridPoints: Math.min(500, Math.max(50, grid)),
  };
}

// The message that blocks a draft, or "".
export function validateDistributionDraft(draft) {
  if (!(draft.cropLowPct < draft.cropHighPct)) return 'Lower percentile must be below upper percentile';
  return '';
}

export function createDistributionState({ storage = null, hostRuntime = null, log = () => {} } = {}) {
  if (CONTRACT.contractVersion !== 3) throw new Error('Density state requires its presentation contract v3');
  let committed = normalizeDistributionSettings({});
  let preview = null;
  let gridPoints = null;
  const host = hostRuntime && typeof hostRuntime.readFeatureSettings === 'function' ? hostRuntime : null;
  let currentKey = picker.normalizePickerSingleMetricValue(host?.readFeatureSettings?.('picker')?.pickers?.distributionValueKey, 'sog');
  const valueKey = () => currentKey;

  function restore() {
    if (!storage || typeof storage.getItem !== 'function') return { status: 'unavailable', reason: 'canonical_storage_unavailable' };
    let text;
    try {
      text = storage.getItem(DISTRIBUTION_STORAGE_KEY);
    } catch {
      return { status: 'unavailable', reason: 'canonical_storage_unavailable' };
    }
    if (text === null || text === undefined) return { status: 'defaulted' };
    try {
      const stored = JSON.parse(text);
      if (!isObject(stored)) return { status: 'rejected', reason: 'canonical_snapshot_invalid_shape' };
      committed = normalizeDistributionSettings(stored);
      if (validateDistributionDraft(committed)) committed = normalizeDistributionSettings({});
      return { status: 'restored' };
    } catch {
      return { status: 'rejected', reason: 'canonical_snapshot_invalid_json' };
    }
  }
  function persist() {
    if (!storage || typeof storage.setItem !== 'function') return;
    try {
      storage.setItem(DISTRIBUTION_STORAGE_KEY, JSON.stringify(committed));
    } catch {
      // the settings stay in memory
    }
  }
  return Object.freeze({
    restore,
    getValueKey: valueKey,
    setValueKey(key) {
      const next = picker.normalizePickerSingleMetricValue(key, 'sog');
      currentKey = next;
      if (typeof host?.updateFeatureSettings !== 'function') return;
      host.updateFeatureSettings('picker', 'TillerwisePickerState', 1, (current) => ({ v: 1, pickers: { ...(current?.pickers ?? {}), distributionValueKey: next } }))
        ?.catch?.((error) => log(`[distribution] picker commit failed err=${error?.message ?? error}`));
    },
    getCommitted: () => ({ ...committed }),
    getPreview: () => (preview ? { ...preview } : null),
    // What the next request uses: the preview when there is one.
    getEffective: () => ({ ...(preview ?? committed) }),
    // Answers the draft's validation message ("" when it previews).
    setPreview(draft) {
      const next = normalizeDistributionSettings({ ...(preview ?? committed), ...(isObject(draft) ? draft : {}) });
      const message = validateDistributionDraft(next);
      if (!message) preview = next;
      return message;
    },
    discardPreview() {
      const had = preview !== null;
      preview = null;
      return had;
    },
    // Commits the preview (or the draft); answers the validation message or "".
    commit(draft = null) {
      const next = normalizeDistributionSettings({ ...(preview ?? committed), ...(isObject(draft) ? draft : {}) });
      const message = validateDistributionDraft(next);
      if (message) return message;
      committed = next;
      preview = null;
      persist();
      return '';
    },
    setGridPoints: (n) => { gridPoints = Number.isFinite(n) ? n : null; },
    getGridPoints: () => gridPoints,
  });
}

// The settings button's tooltip.
export function distributionSettingsTitle(settings, gridPoints) {
  const resolution = settings.resolutionMode === 'manual' ? `${settings.manualGridPoints} points`
    : `Auto${Number.isFinite(gridPoints) && gridPoints > 0 ? ` (${gridPoints} points)` : ''}`;
  return `Density settings: ${settings.cropLowPct}-${settings.cropHighPct}%, smoothing x${settings.bandwidthMultiplier.toFixed(2)}, ${resolution}`;
}
