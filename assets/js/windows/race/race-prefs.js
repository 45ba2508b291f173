// The race window's three display settings, kept as JSON under one key of the page's storage.
import { TillerwiseRacePresentationContract as CONTRACT } from './race-presentation-contract.js';

export const RACE_PREFS_STORAGE_KEY = 'tillerwise_race_prefs_v1';
// Above 1,000 a CSS font-weight declaration is invalid and the numbers would turn lighter: the
// stored range stays, the weight applied to the page is capped.
export const RACE_MAX_APPLIED_WEIGHT = 1000;

const wholeIn = (value, { min, max }, fallback) => {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(n) ? Math.min(max, Math.max(min, Math.round(n))) : fallback;
};

export function normalizeRacePrefs(input) {
  const source = input !== null && typeof input === 'object' ? input : {};
  const d = CONTRACT.defaults;
  const modes = CONTRACT.options.textColorModes.map((m) => m.id);
  return {
    fontSize: wholeIn(source.fontSize, CONTRACT.options.fontSize, d.fontSize),
    numberWeight: wholeIn(source.numberWeight, CONTRACT.options.numberWeight, d.numberWeight),
    textColorMode: modes.includes(source.textColorMode) ? source.textColorMode : d.textColorMode,
  };
}

export const appliedRaceNumberWeight = (weight) => Math.min(RACE_MAX_APPLIED_WEIGHT, weight);

export function createRacePrefsRuntime({ storage = globalThis.localStorage ?? null, key = RACE_PREFS_STORAGE_KEY } = {}) {
  let snapshot = normalizeRacePrefs(null);
  const runtime = {
    normalizeSnapshot: normalizeRacePrefs,
    getSnapshot: () => ({ ...snapshot }),
    applySnapshot(next) {
      snapshot = normalizeRacePrefs({ ...snapshot, ...(next ?? {}) });
      return { ...snapshot };
    },
    restore() {
      try {
        const text = storage && typeof storage.getItem === 'function' ? storage.getItem(key) : null;
        if (text) snapshot = normalizeRacePrefs(JSON.parse(text));
      } catch {
        // an unreadable entry changes nothing
      }
      return { ...snapshot };
    },
    persist() {
      try {
        if (!storage || typeof storage.setItem !== 'function') return false;
        storage.setItem(key, JSON.stringify(snapshot));
        return true;
      } catch {
        return false;
      }
    },
  };
  const registry = storage?.settingsRegistry;
  if (registry && typeof registry.register === 'function') {
    try {
      registry.register(key, { read: () => runtime.getSnapshot(), preview: (value) => normalizeRacePrefs(value) });
    } catch {
      // registration is for the settings views only
    }
  }
  return Object.freeze(runtime);
}
