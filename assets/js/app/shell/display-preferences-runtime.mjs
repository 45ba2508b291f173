// The display preferences (speed unit and bearing reference) over the host application's feature
// "display": read from the host (what a settings edit previews, else the committed value), changed
// through the Settings popup's edit (or committed at once outside one), and heard by the windows
// whenever what they show changes. Builds the Settings section "Display".

export const DISPLAY_FEATURE = 'display';
export const DISPLAY_CONTRACT = 'TillerwiseDisplayPreferences';
export const SPEED_UNITS = Object.freeze([
  Object.freeze({ id: 'kn', label: 'kn' }), Object.freeze({ id: 'kmh', label: 'km/h' }), Object.freeze({ id: 'ms', label: 'm/s' }),
]);
const BEARINGS = Object.freeze([Object.freeze({ id: 'true', label: 'True' }), Object.freeze({ id: 'magnetic', label: 'Magnetic' })]);
const DEFAULTS = Object.freeze({ speedUnit: 'kn', bearingReference: 'true' });

const pick = (value, allowed, fallback) => {
  const text = String(value ?? '').trim().toLowerCase();
  return allowed.some((entry) => entry.id === text) ? text : fallback;
};

// Known values kept, anything else replaced by `base`'s.
export function normalizeDisplayPreferences(value, base = DEFAULTS) {
  const v = value && typeof value === 'object' ? value : {};
  return { speedUnit: pick(v.speedUnit, SPEED_UNITS, base.speedUnit), bearingReference: pick(v.bearingReference, BEARINGS, base.bearingReference) };
}

export const speedUnitLabel = (id) => SPEED_UNITS.find((entry) => entry.id === id)?.label ?? 'kn';

// hostRuntime (readFeatureSettings, updateFeatureSettings), stage(ownerId, value) (the Settings
// panel's edit; false when none takes it), onChange(prefs, previous).
export function createDisplayPreferencesRuntime({ hostRuntime, stage = () => false, onChange = () => {}, debugLog = () => {} } = {}) {
  if (typeof hostRuntime?.readFeatureSettings !== 'function') throw new Error('Display preferences require the host application runtime');
  const readHost = () => {
    try {
      return hostRuntime.readFeatureSettings(DISPLAY_FEATURE);
    } catch {
      return null;
    }
  };
  let shown = normalizeDisplayPreferences(readHost());
  const listeners = new Set();
  let controls = null;

  function apply(next) {
    const previous = shown;
    shown = next;
    syncControls();
    if (previous.speedUnit === next.speedUnit && previous.bearingReference === next.bearingReference) return false;
    for (const listener of [onChange, ...listeners]) {
      try {
        listener({ ...shown }, previous);
      } catch (error) {
        debugLog(`[display] listener failed error=${error && error.message}`, 'WARN');
      }
    }
    return true;
  }

  // Brings the shown preferences in line with the host (after a preview, accept or cancel).
  const refresh = () => apply(normalizeDisplayPreferences(readHost()));

  function set(patch) {
    const full = { ...(readHost() ?? {}), ...shown, ...normalizeDisplayPreferences({ ...shown, ...patch }, shown) };
    if (stage(DISPLAY_FEATURE, full)) return Promise.resolve(refresh() || true);
    apply(normalizeDisplayPreferences(full));
    return Promise.resolve(hostRuntime.updateFeatureSettings(DISPLAY_FEATURE, DISPLAY_CONTRACT, 1,
      (current) => ({ ...(current ?? {}), speedUnit: full.speedUnit, bearingReference: full.bearingReference })))
      .then(() => refresh(), (error) => {
        debugLog(`[display] commit failed error=${error && error.message}`, 'WARN');
        refresh();
        throw error;
      });
  }

  function syncControls() {
    if (!controls) return;
    controls.speed.value = shown.speedUnit;
    controls.bearing.value = shown.bearingReference;
  }

  // The Settings section "Display", placed before the popup's `before` element; with
  // `bindBearing` false the bearing select's changes are left to the caller.
  function mountSettingsSection(documentRef, container, before = null, { bindBearing = true } = {}) {
    if (!documentRef || !container || controls) return null;
    const section = documentRef.createElement('section');
    section.className = 'settings-section';
    section.setAttribute('aria-labelledby', 'settingsDisplayHeading');
    const heading = documentRef.createElement('h3');
    heading.id = 'settingsDisplayHeading';
    heading.textContent = 'Display';
    const select = (id, label, options) => {
      const row = documentRef.createElement('label');
      row.className = 'settings-row';
      const text = documentRef.createElement('span');
      text.textContent = label;
      const element = documentRef.createElement('select');
      element.id = id;
      for (const option of options) {
        const node = documentRef.createElement('option');
        node.value = option.id;
        node.textContent = option.label;
        element.append(node);
      }
      row.append(text, element);
      section.append(row);
      return element;
    };
    section.append(heading);
    const speed = select('displaySpeedUnitSelect', 'Speed unit', SPEED_UNITS);
    const bearing = select('displayBearingReferenceSelect', 'Bearing reference', BEARINGS);
    container.insertBefore(section, before && before.parentNode === container ? before : null);
    controls = { section, speed, bearing };
    speed.addEventListener('change', () => { set({ speedUnit: speed.value }).catch(() => {}); });
    if (bindBearing) bearing.addEventListener('change', () => { set({ bearingReference: bearing.value }).catch(() => {}); });
    syncControls();
    return section;
  }

  return Object.freeze({
    get: () => ({ ...shown }),
    getSpeedUnit: () => shown.speedUnit,
    getBearingReference: () => shown.bearingReference,
    set,
    refresh,
    mountSettingsSection,
    subscribe(listener) {
      if (typeof listener !== 'function') throw new TypeError('Display preference listener must be a function');
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  });
}
