// The start window's settings (persisted), the header-click sort rule and the camera over the
// scene: auto fit until the first wheel or drag freezes the fitted view into zoom and pan.
import { TillerwiseStartPresentationContract as CONTRACT } from './start-presentation-contract.js';

const FLAGS = ['showTeamNames', 'showValues', 'fitTableToArea', 'showDistanceLines', 'showHeadingHull'];
const SORT_KEYS = new Set([...CONTRACT.columns.map((c) => c.key), 'lineDistAtGun', 'dtlAt0TimeSec', 'dtlAt30sTimeSec', 'dtlAt60sTimeSec']);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

export function normalizeStartSettings(input) {
  const source = isObject(input) ? input : {};
  const d = CONTRACT.defaults;
  const out = {};
  for (const flag of FLAGS) out[flag] = typeof source[flag] === 'boolean' ? source[flag] : d[flag];
  const size = Number(source.fontSizePx);
  const { min, max } = CONTRACT.options.fontSizePx;
  out.fontSizePx = Number.isFinite(size) ? Math.min(max, Math.max(min, Math.round(size))) : d.fontSizePx;
  const metric = typeof source.valueMetricKey === 'string' ? source.valueMetricKey.trim().toLowerCase() : '';
  out.valueMetricKey = metric !== '' ? metric : d.valueMetricKey;
  out.sortKey = typeof source.sortKey === 'string' && SORT_KEYS.has(source.sortKey) ? source.sortKey : d.sortKey;
  out.sortDirection = source.sortDirection === 'desc' ? 'desc' : source.sortDirection === 'asc' ? 'asc' : d.sortDirection;
  return out;
}

// The sort after a click on `key`'s header: the same key turns the direction round, a new key
// starts with its own first direction.
export function nextStartSort(current, key) {
  if (current && current.sortKey === key) return { sortKey: key, sortDirection: current.sortDirection === 'asc' ? 'desc' : 'asc' };
  return { sortKey: key, sortDirection: CONTRACT.ascendingFirstKeys.includes(key) ? 'asc' : 'desc' };
}

// Settings kept in the page's storage; the older state key is read when no settings are stored.
export function createStartSettingsStore(storage) {
  const keys = CONTRACT.storageKeys;
  const read = (key) => {
    try {
      const text = storage && typeof storage.getItem === 'function' ? storage.getItem(key) : null;
      return text ? JSON.parse(text) : null;
    } catch {
      return null;
    }
  };
  let settings = normalizeStartSettings(read(keys.settings) ?? read(keys.legacyState));
  return Object.freeze({
    get: () => ({ ...settings }),
    update(patch) {
      settings = normalizeStartSettings({ ...settings, ...patch });
      try {
        if (storage && typeof storage.setItem === 'function') storage.setItem(keys.settings, JSON.stringify(settings));
      } catch {
        // storage full or refused: the window keeps the settings in memory
      }
      return { ...settings };
    },
  });
}

const clampZoom = (zoom) => Math.min(CONTRACT.view.zoomMax, Math.max(CONTRACT.view.zoomMin, zoom));

// The camera. While auto fit is on the scene fits its points; the first wheel or drag freezes the
// last fitted view ({scale, cx, cy}: pixels per metre and the centre in the wind frame) so that the
// picture does not move, then zoom multiplies that scale and pan shifts it in pixels.
export function createStartViewState() {
  const v = CONTRACT.view;
  let state = { autoFit: v.autoFit, zoom: v.zoom, panX: v.panX, panY: v.panY, base: null };
  let lastFit = null;
  const freeze = () => {
    if (!state.autoFit) return true;
    if (!lastFit) return false;
    state = { autoFit: false, zoom: 1, panX: 0, panY: 0, base: { ...lastFit } };
    return true;
  };
  return Object.freeze({
    get: () => ({ ...state, base: state.base ? { ...state.base } : null }),
    noteFit(fit) {
      if (state.autoFit && fit && Number.isFinite(fit.scale) && fit.scale > 0) lastFit = { scale: fit.scale, cx: fit.cx, cy: fit.cy };
    },
    // Wheel at the pointer (px, py from the canvas centre, pixels): up (deltaY < 0) zooms in.
    wheel(deltaY, px = 0, py = 0) {
      if (!freeze()) return false;
      const zoom = clampZoom(state.zoom * (deltaY < 0 ? v.wheelIn : v.wheelOut));
      const applied = zoom / state.zoom;
      state.panX = px - (px - state.panX) * applied;
      state.panY = py - (py - state.panY) * applied;
      state.zoom = zoom;
      return true;
    },
    pan(dx, dy) {
      if (!freeze()) return false;
      state.panX += dx;
      state.panY += dy;
      return true;
    },
    reset() {
      state = { autoFit: true, zoom: v.zoom, panX: v.panX, panY: v.panY, base: null };
    },
  });
}
