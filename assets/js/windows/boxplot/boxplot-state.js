// The boxplot window's settings: normalised, previewed and committed; the value keys and the sort
// value in the host's picker state, the rest in the host's "boxplot" feature settings (else the
// page's storage).
import { createPickerSelectionHelpers } from '../../services/selection/value-picker-lists.js';
import { TillerwiseBoxplotPresentationContract as CONTRACT } from './boxplot-presentation-contract.js';

export const BOXPLOT_STORAGE_KEY = 'tiw:boxplot:v1';
const D = CONTRACT.defaults;
const O = CONTRACT.options;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const choice = (value, list, fallback) => (list.some((o) => o.value === value) ? value : fallback);
const pct = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? Math.min(100, Math.max(0, Math.round(value * 2) / 2)) : fallback);
const picker = createPickerSelectionHelpers({ BOXPLOT_DEFAULT_KEYS: D.valueKeys });

export function normalizeBoxplotValueKeys(list) {
  const keys = picker.normalizeValueSelectionList(Array.isArray(list) ? list : [], 'boxplot').slice(0, CONTRACT.ranges.maxValueKeys);
  return keys.length > 0 ? keys : [...D.valueKeys];
}

export function normalizeBoxplotSettings(raw = {}) {
  const v = isObject(raw) ? raw : {};
  const valueKeys = normalizeBoxplotValueKeys(v.valueKeys);
  const columns = Math.round(Number(v.gridColumns));
  return {
    valueKeys,
    gridColumns: Number.isFinite(columns) ? Math.min(6, Math.max(1, columns)) : D.gridColumns,
    boatLayoutMode: choice(v.boatLayoutMode, O.boatLayoutModes, D.boatLayoutMode),
    boxLowPct: pct(v.boxLowPct, D.boxLowPct),
    boxHighPct: pct(v.boxHighPct, D.boxHighPct),
    whiskerLowPct: pct(v.whiskerLowPct, D.whiskerLowPct),
    whiskerHighPct: pct(v.whiskerHighPct, D.whiskerHighPct),
    medianPct: 50,
    zoomMode: choice(v.zoomMode, O.zoomModes, D.zoomMode),
    sortEnabled: v.sortEnabled !== false,
    sortMode: choice(v.sortMode, O.sortModes, D.sortMode),
    sortValueKey: valueKeys.includes(v.sortValueKey) ? v.sortValueKey : valueKeys[0],
    sortStatistic: choice(v.sortStatistic, O.sortStatistics, D.sortStatistic),
    sortDirection: choice(v.sortDirection, O.sortDirections, D.sortDirection),
  };
}

// The message that blocks an edit, or "".
export function validateBoxplotSettings(s) {
  if (!(s.boxLowPct < s.boxHighPct)) return 'Box lower percentile must be below its upper percentile';
  if (!(s.whiskerLowPct <= s.boxLowPct && s.boxHighPct <= s.whiskerHighPct)) return 'Whiskers must lie outside the box';
  return '';
}

export function createBoxplotWindowState({ hostRuntime = null, storage = null, log = () => {} } = {}) {
  if (CONTRACT.contractName !== 'TillerwiseBoxplotPresentationContract' || CONTRACT.contractVersion !== 4) {
    throw new Error('Boxplot state requires TillerwiseBoxplotPresentationContract/v4');
  }
  const host = hostRuntime && typeof hostRuntime.readFeatureSettings === 'function' ? hostRuntime : null;
  let committed = normalizeBoxplotSettings({});
  let preview = null;
  function restore() {
    const pickers = host?.readFeatureSettings?.('picker')?.pickers ?? {};
    let stored = host?.readFeatureSettings?.('boxplot') ?? null;
    if (!stored && storage && typeof storage.getItem === 'function') {
      try {
        stored = JSON.parse(storage.getItem(BOXPLOT_STORAGE_KEY) ?? 'null');
      } catch {
        stored = null;
      }
    }
    const base = isObject(stored) ? stored : {};
    committed = normalizeBoxplotSettings({ ...base, valueKeys: pickers.boxplotValues ?? base.valueKeys, sortValueKey: pickers.boxplotSortValueKey ?? base.sortValueKey });
    if (validateBoxplotSettings(committed)) committed = normalizeBoxplotSettings({ valueKeys: committed.valueKeys });
    return committed;
  }
  function persist() {
    const { valueKeys, sortValueKey, ...rest } = committed;
    if (typeof host?.updateFeatureSettings === 'function') {
      const quiet = (answer) => answer?.catch?.((error) => log(`[boxplot] settings commit failed err=${error?.message ?? error}`));
      quiet(host.updateFeatureSettings('picker', 'TillerwisePickerState', 1, (current) => ({ v: 1, pickers: { ...(current?.pickers ?? {}), boxplotValues: valueKeys, boxplotSortValueKey: sortValueKey } })));
      quiet(host.updateFeatureSettings('boxplot', 'TillerwiseBoxplotWindowFeatureSettings', 1, (current) => ({ ...(current || {}), ...rest })));
      return;
    }
    try {
      storage?.setItem?.(BOXPLOT_STORAGE_KEY, JSON.stringify(committed));
    } catch {
      // the settings stay in memory
    }
  }
  return Object.freeze({
    restore,
    getCommitted: () => ({ ...committed, valueKeys: [...committed.valueKeys] }),
    getPreview: () => (preview ? { ...preview } : null),
    getEffective: () => ({ ...(preview ?? committed) }),
    setPreview(patch) {
      const next = normalizeBoxplotSettings({ ...(preview ?? committed), ...(isObject(patch) ? patch : {}) });
      const message = validateBoxplotSettings(next);
      if (!message) preview = next;
      return message;
    },
    cancelPreview() {
      const had = preview !== null;
      preview = null;
      return had;
    },
    commit() {
      const next = preview ?? committed;
      const message = validateBoxplotSettings(next);
      if (message) return message;
      committed = next;
      preview = null;
      persist();
      return '';
    },
    // The keys to ask for: the chosen ones that are available, else the available defaults.
    resolveValueKeys(available) {
      const offered = new Set(Array.isArray(available) ? available : []);
      const keys = (preview ?? committed).valueKeys;
      if (offered.size === 0) return keys;
      const chosen = keys.filter((k) => offered.has(k));
      return chosen.length > 0 ? chosen : D.valueKeys.filter((k) => offered.has(k));
    },
  });
}
