// The General settings' two session feature switches, Developer mode and SailGP features: kept
// for the page's session as the settings section "session-feature-visibility", staged through the
// Settings popup's edit, shown on elements marked `data-session-feature`, and asked by actions
// that need one of the features.

export const SESSION_FEATURE_SECTION = 'session-feature-visibility';
const FEATURES = Object.freeze(['developerMode', 'sailgp']);
const DEFAULT_LABELS = Object.freeze({ developerMode: 'Private feature', sailgp: 'Private SailGP feature' });

const normalize = (value) => Object.fromEntries(FEATURES.map((name) => [name, Boolean(value && value[name] === true)]));

export function createSessionFeatureToggles({
  documentRef,
  controls = {},
  stage = () => false,
  onDeveloperModeChange = () => {},
  setStatus = () => {},
  debugLog = () => {},
} = {}) {
  let committed = normalize(null);
  let shown = { ...committed };

  function refreshVisibility() {
    if (!documentRef || typeof documentRef.querySelectorAll !== 'function') return;
    for (const element of documentRef.querySelectorAll('[data-session-feature]')) {
      const name = element.getAttribute('data-session-feature');
      if (FEATURES.includes(name)) element.hidden = !shown[name];
    }
  }

  function syncSessionFeatureControls() {
    for (const name of FEATURES) if (controls[name]) controls[name].checked = shown[name];
  }

  function show(value, source) {
    const next = normalize(value);
    const developerChanged = next.developerMode !== shown.developerMode;
    shown = next;
    debugLog(`[settings] session_features developerMode=${next.developerMode} sailgp=${next.sailgp} source=${source}`, 'DEBUG');
    if (developerChanged) onDeveloperModeChange(next.developerMode, source);
    syncSessionFeatureControls();
    refreshVisibility();
  }

  // A switch turned in the General settings: shown at once, staged into the Settings edit (or
  // kept at once when no edit takes it).
  function setSessionFeatureEnabled(name, enabled) {
    if (!FEATURES.includes(name)) return false;
    const value = { ...shown, [name]: enabled === true };
    show(value, 'general_settings');
    if (!stage(SESSION_FEATURE_SECTION, value)) committed = normalize(value);
    return true;
  }

  // True when the action must stop: its feature is off; the user is told why.
  function blockPrivateFeatureAction(name, label) {
    if (shown[name] === true) return false;
    setStatus(`${typeof label === 'string' && label !== '' ? label : DEFAULT_LABELS[name] || DEFAULT_LABELS.developerMode} is turned off in General settings.`);
    return true;
  }

  refreshVisibility();
  syncSessionFeatureControls();

  return Object.freeze({
    setSessionFeatureEnabled,
    syncSessionFeatureControls,
    blockPrivateFeatureAction,
    isPrivateFeatureEnabled: (name) => shown[name] === true,
    // The settings-edit owner of the section.
    owner: Object.freeze({
      id: SESSION_FEATURE_SECTION,
      read: () => ({ ...committed }),
      preview: (value) => show(value, 'settings_preview'),
      persist: (value) => {
        committed = normalize(value);
      },
    }),
  });
}
