// The race window's state: the chosen metric keys, the display settings (through the prefs
// store) and the collapsed section ids, which live as long as the page.
import { TillerwiseRacePresentationContract as CONTRACT } from './race-presentation-contract.js';

if (!Array.isArray(CONTRACT.defaults?.metricKeys) || CONTRACT.defaults.metricKeys.length === 0) {
  throw new Error('Race state requires TillerwiseRacePresentationContract defaults');
}

// A metric key cleaned as a column header.
export function cleanRaceMetricKey(value) {
  return String(value ?? '').trim().toLowerCase().replace(/[^a-z0-9_]+/g, '_').replace(/_+/g, '_').replace(/^_|_$/g, '');
}

const trimLower = (value) => String(value ?? '').trim().toLowerCase();

// cleanKey: the page passes the column-header cleaner; alone, the state trims and lower-cases.
export function createRaceWindowState({
  cleanKey = trimLower, isSpecialKey = () => false, isDividerKey = () => false, defaultKeys = CONTRACT.defaults.metricKeys, prefs = null,
} = {}) {
  const defaults = [...defaultKeys];
  function normalizeMetricKeys(list, { fallback = true } = {}) {
    const source = Array.isArray(list) && list.length > 0 ? list : fallback ? defaults : [];
    const out = [];
    for (const entry of source) {
      const key = cleanKey(entry);
      if (!key || isSpecialKey(key) || isDividerKey(key) || out.includes(key)) continue;
      out.push(key);
    }
    return out.length === 0 && fallback ? normalizeMetricKeys(defaults, { fallback: false }) : out;
  }
  let metricKeys = normalizeMetricKeys(defaults);
  const collapsed = new Set();
  return Object.freeze({
    normalizeMetricKeys,
    getDefaultMetricKeys: () => normalizeMetricKeys(defaults),
    getMetricKeys: () => [...metricKeys],
    setMetricKeys(list) {
      metricKeys = normalizeMetricKeys(list);
      return [...metricKeys];
    },
    getFeatureSettings: () => (prefs ? prefs.getSnapshot() : null),
    setFeatureSettings(next, { persist = true } = {}) {
      if (!prefs) return null;
      const applied = prefs.applySnapshot(next);
      if (persist) prefs.persist();
      return applied;
    },
    isSectionCollapsed: (id) => collapsed.has(String(id)),
    setSectionCollapsed(id, value) {
      if (value) collapsed.add(String(id)); else collapsed.delete(String(id));
    },
    setAllSectionsCollapsed(ids, value) {
      for (const id of ids) if (value) collapsed.add(String(id)); else collapsed.delete(String(id));
    },
    retainSectionIds(ids) {
      const keep = new Set([...ids].map(String));
      for (const id of [...collapsed]) if (!keep.has(id)) collapsed.delete(id);
    },
  });
}
