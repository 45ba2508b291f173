// The graph window's persisted settings: smoothing, line thickness, overlays, hover mode and
// the panes' metric keys.
import { TillerwiseGraphPresentationContract as CONTRACT } from './graph-presentation-contract.js';

export const GRAPH_SETTINGS_STORAGE_KEY = 'tillerwise_graph_settings_v1';
const LEGACY = {
  smoothSec: 'graphSmoothSec', lineThickness: 'graphLineThickness', showLegChangeLines: 'graphShowLegChangeLines',
  showManeuverLines: 'graphShowManeuverLines', showManeuverNumbers: 'graphShowManeuverNumbers', hoverDisplayMode: 'graphHoverDisplayMode',
};
const MAX_PANES = 16;

const pick = (snapshot, key) => (snapshot[key] !== undefined ? snapshot[key] : snapshot[LEGACY[key]]);
const flag = (value, fallback) => (typeof value === 'boolean' ? value : fallback);

export function normalizeGraphMetricKeys(keys) {
  const out = [];
  for (const key of Array.isArray(keys) ? keys : []) {
    if (typeof key !== 'string') continue;
    const k = key.trim();
    if (k !== '' && out.length < MAX_PANES) out.push(k);
  }
  return out.length > 0 ? out : CONTRACT.defaultMetricKeys.slice();
}

// A stored snapshot (plain or older keys, the plain key winning) as the settings state.
export function normalizeGraphSettings(snapshot) {
  const s = snapshot && typeof snapshot === 'object' && !Array.isArray(snapshot) ? snapshot : {};
  const d = CONTRACT.defaults;
  const smooth = Number(pick(s, 'smoothSec'));
  const thickness = Number(pick(s, 'lineThickness'));
  const maneuverMode = s.maneuverNumberMetricMode !== undefined ? s.maneuverNumberMetricMode : s.graphManeuverNumberMetricMode;
  return {
    smoothSec: Number.isFinite(smooth) ? Math.min(30, Math.max(0, Math.round(smooth))) : d.smoothingSeconds,
    lineThickness: Number.isFinite(thickness) && pick(s, 'lineThickness') !== null ? Math.min(4, Math.max(0.5, thickness)) : d.lineThickness,
    showLegChangeLines: flag(pick(s, 'showLegChangeLines'), d.showLegChangeLines),
    showManeuverLines: flag(pick(s, 'showManeuverLines'), d.showManeuverLines),
    showManeuverNumbers: flag(pick(s, 'showManeuverNumbers'), d.showManeuverNumbers),
    hoverDisplayMode: pick(s, 'hoverDisplayMode') === 'time_only' ? 'time_only' : 'time_data',
    maneuverNumberMetricMode: maneuverMode === 'loss' ? 'loss' : 'updist',
    metricKeys: normalizeGraphMetricKeys(s.metricKeys),
  };
}

export function createGraphSettingsRuntime({ storage = null, onChange = () => {} } = {}) {
  let state = normalizeGraphSettings(null);
  try {
    const text = storage ? storage.getItem(GRAPH_SETTINGS_STORAGE_KEY) : null;
    if (text) state = normalizeGraphSettings(JSON.parse(text));
  } catch {
    state = normalizeGraphSettings(null);
  }
  const persist = () => {
    try {
      if (storage) storage.setItem(GRAPH_SETTINGS_STORAGE_KEY, JSON.stringify(state));
    } catch {
      // Storage full or refused: the settings stay for this session.
    }
  };
  return Object.freeze({
    get: () => ({ ...state, metricKeys: state.metricKeys.slice() }),
    update(patch) {
      state = normalizeGraphSettings({ ...state, ...patch });
      persist();
      onChange(state);
      return state;
    },
  });
}
