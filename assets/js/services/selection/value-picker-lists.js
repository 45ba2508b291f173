// The rules that clean a window's list of picked value keys, the default list of each window
// mode, and the boxplot picker state in its two persisted forms.

const TABLE_ONLY_PREFIX = '!';
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const listOf = (value) => (Array.isArray(value) ? value : []);

export function createPickerSelectionHelpers(deps = {}) {
  const cleanCsvHeader = typeof deps.cleanCsvHeader === 'function' ? deps.cleanCsvHeader : (text) => String(text ?? '').trim();
  const isDividerValue = typeof deps.isDividerValue === 'function' ? deps.isDividerValue : () => false;
  const normalizeBoxplotState = typeof deps.normalizeBoxplotState === 'function' ? deps.normalizeBoxplotState
    : (state) => (isObject(state) ? { ...state } : {});
  const getBoxplotState = typeof deps.getBoxplotState === 'function' ? deps.getBoxplotState : () => null;
  const tableSpecial = new Set(listOf(deps.TABLE_SPECIAL));
  const GRAPH_DEFAULT_VALUES = listOf(deps.GRAPH_DEFAULT_VALUES);
  const MANEUVERS_DEFAULT_VALUES = listOf(deps.MANEUVERS_DEFAULT_VALUES);
  const BOXPLOT_DEFAULT_KEYS = listOf(deps.BOXPLOT_DEFAULT_KEYS);
  const TABLE_DEFAULT_VALUES = listOf(deps.TABLE_DEFAULT_VALUES);
  const BOAT_LABEL_DEFAULT_VALUE_KEY = deps.BOAT_LABEL_DEFAULT_VALUE_KEY ?? 'sog';
  const DISTRIBUTION_DEFAULT_VALUE_KEY = deps.DISTRIBUTION_DEFAULT_VALUE_KEY ?? 'sog';
  const clean = (value) => {
    const text = cleanCsvHeader(typeof value === 'string' ? value : String(value ?? ''));
    return typeof text === 'string' ? text : String(text ?? '');
  };

  function normalizeValueSelectionList(list, mode = 'table') {
    const out = [];
    for (const entry of listOf(list)) {
      const key = typeof entry === 'string' && entry.startsWith(TABLE_ONLY_PREFIX) ? entry : clean(entry);
      if (key === '') continue;
      if ((mode === 'graph' || mode === 'boxplot') && (tableSpecial.has(key) || isDividerValue(key))) continue;
      if (mode === 'maneuvers' && tableSpecial.has(key) && !isDividerValue(key)) continue;
      if (!out.includes(key)) out.push(key);
    }
    return out;
  }

  function getDefaultValuesForMode(mode) {
    if (mode === 'graph') return [...GRAPH_DEFAULT_VALUES];
    if (mode === 'maneuvers') return [...MANEUVERS_DEFAULT_VALUES];
    if (mode === 'boxplot') return [...BOXPLOT_DEFAULT_KEYS];
    if (mode === 'distribution') return [DISTRIBUTION_DEFAULT_VALUE_KEY];
    return [...TABLE_DEFAULT_VALUES];
  }

  function normalizePickerSingleMetricValue(value, fallback = BOAT_LABEL_DEFAULT_VALUE_KEY) {
    return clean(value) || clean(fallback) || BOAT_LABEL_DEFAULT_VALUE_KEY;
  }

  function normalizeBoxplotSortPickerValue(value, values) {
    const stateKeys = getBoxplotState()?.valueKeys;
    const candidates = Array.isArray(values) && values.length > 0 ? values
      : Array.isArray(stateKeys) && stateKeys.length > 0 ? stateKeys : BOXPLOT_DEFAULT_KEYS;
    const keys = normalizeValueSelectionList(candidates, 'boxplot');
    const cleaned = clean(value);
    if (keys.includes(cleaned)) return cleaned;
    return keys[0] ?? 'vmg';
  }

  function buildBoxplotStateForPickerPersistence(state) {
    const normalized = normalizeBoxplotState(state ?? getBoxplotState()) ?? {};
    const valueKeys = normalizeValueSelectionList(Array.isArray(normalized.valueKeys) ? normalized.valueKeys : BOXPLOT_DEFAULT_KEYS, 'boxplot');
    return { valueKeys, sortValueKey: normalizeBoxplotSortPickerValue(normalized.sortValueKey, valueKeys) };
  }

  function buildBoxplotStateForSettingsPersistence(state) {
    const source = state ?? getBoxplotState();
    return { ...(normalizeBoxplotState(source) ?? {}), ...buildBoxplotStateForPickerPersistence(source) };
  }

  function stripBoxplotPickerBits(raw) {
    if (!isObject(raw)) return null;
    const { valueKeys, sortValueKey, ...rest } = raw;
    return rest;
  }

  return Object.freeze({
    proposalPolicy: Object.freeze({ tableOnlyPrefix: TABLE_ONLY_PREFIX, tableOnlyPicker: 'tableValues' }),
    normalizeValueSelectionList,
    getDefaultValuesForMode,
    normalizePickerSingleMetricValue,
    normalizeBoxplotSortPickerValue,
    buildBoxplotStateForPickerPersistence,
    buildBoxplotStateForSettingsPersistence,
    stripBoxplotPickerBits,
  });
}
