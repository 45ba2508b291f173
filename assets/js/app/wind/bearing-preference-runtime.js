// The user's bearing reference (true or magnetic north) for every window: the preference with
// its restore and persist (through the display preferences' hooks, else its own storage key) and
// the small runtime of its select control.

export const BEARING_REFERENCE_KEY = 'tiw:bearingReference:v1';
export const BEARING_REFERENCES = Object.freeze(['true', 'magnetic']);
export const BEARING_LABELS = Object.freeze({ true: 'True', magnetic: 'Magnetic' });
export const BEARING_SUFFIXES = Object.freeze({ true: '\u00b0T', magnetic: '\u00b0M' });

const normalize = (value) => String(value ?? '').trim().toLowerCase();
const valid = (value) => BEARING_REFERENCES.includes(normalize(value));

export function createBearingReferencePreferenceRuntime(options = {}) {
  const { storage } = options;
  if (typeof storage?.getItem !== 'function' || typeof storage?.setItem !== 'function') {
    throw new Error('Bearing-reference preference runtime requires storage getItem/setItem');
  }
  const storageKey = options.storageKey ?? BEARING_REFERENCE_KEY;
  const fallback = valid(options.defaultBearingReference) ? normalize(options.defaultBearingReference) : 'true';
  const initial = typeof options.initialState === 'function' ? options.initialState()?.bearingReference : options.bearingReference;
  let current = valid(initial) ? normalize(initial) : fallback;

  function setBearingReference(value) {
    const previousBearingReference = current;
    if (valid(value)) current = normalize(value);
    return { bearingReference: current, changed: current !== previousBearingReference, previousBearingReference };
  }

  function persist() {
    try {
      if (typeof options.persistState === 'function') return options.persistState({ bearingReference: current }) !== false;
      storage.setItem(storageKey, JSON.stringify({ v: 1, bearingReference: current }));
      return true;
    } catch {
      return false;
    }
  }

  const result = (status, reason = null, sourceVersion = null) => ({ status, sourceVersion, targetVersion: 1, reason });
  const reject = (reason, sourceVersion = 1) => {
    current = fallback;
    return result('rejected', reason, sourceVersion);
  };

  function restorePersistenceState() {
    if (typeof options.restoreState === 'function') {
      try {
        const restored = options.restoreState();
        current = valid(restored?.bearingReference) ? normalize(restored.bearingReference) : fallback;
        return result('restored', null, 1);
      } catch {
        current = fallback;
        return result('failed', 'shared_owner_read_failed');
      }
    }
    let text;
    try {
      text = storage.getItem(storageKey);
    } catch {
      text = null;
    }
    if (text === null || text === undefined || text === '') {
      current = fallback;
      return result('defaulted');
    }
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      return reject('canonical_snapshot_invalid_json');
    }
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return reject('canonical_snapshot_invalid_shape');
    if (parsed.v !== 1) return reject('canonical_snapshot_unsupported_version', Number.isInteger(parsed.v) ? parsed.v : 1);
    if (!valid(parsed.bearingReference)) return reject('canonical_snapshot_invalid_reference');
    current = normalize(parsed.bearingReference);
    return result('restored', null, 1);
  }

  return Object.freeze({
    setBearingReference,
    getBearingReference: () => current,
    getLabel: () => BEARING_LABELS[current],
    getSettingsSnapshot: () => ({ bearingReference: current }),
    persist,
    restorePersistenceState,
  });
}

// The select control of the preference. options: preferenceRuntime, elements.select, onChanged.
export function createBearingReferenceUiRuntime({ preferenceRuntime, elements = {}, onChanged = () => {} } = {}) {
  for (const name of ['getBearingReference', 'setBearingReference', 'persist']) {
    if (typeof preferenceRuntime?.[name] !== 'function') throw new Error(`Bearing-reference UI runtime requires preferenceRuntime.${name}`);
  }
  const select = elements.select;
  if (!select) throw new Error('Bearing-reference UI runtime requires elements.select');
  const refresh = () => {
    select.value = preferenceRuntime.getBearingReference();
  };
  function handleChange(value = select.value) {
    select.value = value;
    const change = preferenceRuntime.setBearingReference(value);
    const persisted = change.changed ? preferenceRuntime.persist() : true;
    refresh();
    if (change.changed) onChanged({ ...change, persisted });
    return { ...change, persisted };
  }
  refresh();
  return Object.freeze({ refresh, handleChange });
}
