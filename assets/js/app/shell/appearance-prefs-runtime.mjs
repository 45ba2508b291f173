// The application's light or dark theme: kept as {v: 1, appLightMode} under "tiw:appearance:v1",
// applied as the class "app-light" on the page body.

export const APPEARANCE_STORAGE_KEY = 'tiw:appearance:v1';
const LEGACY_EXPORT_KEY = 'tiw:exportScreenshots:v1';

export function createAppearancePrefsRuntime({ storage = null, settingsStorage = null, body = null, onApply = () => {} } = {}) {
  let appLightMode = false;

  function applyToBody(target = body) {
    if (target && target.classList) target.classList.toggle('app-light', appLightMode);
    onApply(appLightMode);
  }

  function persist() {
    if (!storage) return false;
    try {
      storage.setItem(APPEARANCE_STORAGE_KEY, JSON.stringify({ v: 1, appLightMode }));
      return true;
    } catch {
      return false;
    }
  }

  function setAppLightMode(value, shouldPersist = true) {
    appLightMode = value === true;
    applyToBody();
    return shouldPersist ? persist() : true;
  }

  function readCanonical() {
    if (!storage) return { status: 'unavailable' };
    const text = storage.getItem(APPEARANCE_STORAGE_KEY);
    if (text === null || text === undefined) return { status: 'missing' };
    try {
      return { status: 'present', value: JSON.parse(text) };
    } catch {
      return { status: 'invalid_json' };
    }
  }

  function restorePersistenceState() {
    const found = readCanonical();
    if (found.status === 'unavailable') return { status: 'unavailable', reason: 'canonical_storage_unavailable' };
    if (found.status === 'missing') return { status: 'defaulted' };
    if (found.status === 'invalid_json') return { status: 'rejected', reason: 'canonical_snapshot_invalid_json' };
    const value = found.value;
    if (!value || typeof value !== 'object' || typeof value.appLightMode !== 'boolean') {
      return { status: 'rejected', reason: 'canonical_snapshot_invalid_shape' };
    }
    appLightMode = value.appLightMode;
    applyToBody();
    const version = Number.isInteger(value.v) && value.v >= 0 ? value.v : 1;
    return { status: 'restored', sourceVersion: version };
  }

  // Carries a legacy theme over when no canonical snapshot exists, then drops the legacy field.
  function migrateLegacyState({ legacyOffline = null } = {}) {
    if (!storage) return { status: 'unavailable', reason: 'canonical_storage_unavailable' };
    const canonical = readCanonical();
    let exportRecord = null;
    try {
      exportRecord = JSON.parse(storage.getItem(LEGACY_EXPORT_KEY) || 'null');
    } catch {
      exportRecord = null;
    }
    const exportHas = Boolean(exportRecord && typeof exportRecord === 'object' && typeof exportRecord.appLightMode === 'boolean');
    let canonicalExists = canonical.status === 'present';
    let offlineResult = { status: 'defaulted', reason: 'legacy_snapshot_missing' };
    if (legacyOffline && typeof legacyOffline.migrateField === 'function') {
      offlineResult = legacyOffline.migrateField({
        field: 'appLightModeEnabled',
        ownerId: 'appearance',
        targetVersion: 1,
        isValid: (value) => typeof value === 'boolean',
        apply: (value) => {
          if (canonicalExists) return true;
          appLightMode = exportHas ? exportRecord.appLightMode : value === true;
          applyToBody();
          canonicalExists = persist();
          return canonicalExists;
        },
      });
    }
    let carried = false;
    if (!canonicalExists && exportHas) {
      appLightMode = exportRecord.appLightMode;
      applyToBody();
      if (!persist()) return { status: 'failed', reason: 'canonical_write_failed' };
      canonicalExists = true;
      carried = true;
    }
    let scrubFailed = false;
    if (canonicalExists && exportHas) {
      const { appLightMode: _dropped, ...rest } = exportRecord;
      try {
        storage.setItem(LEGACY_EXPORT_KEY, JSON.stringify(rest));
      } catch {
        scrubFailed = true;
      }
    }
    if (offlineResult.status === 'migrated' || carried) {
      return scrubFailed ? { status: 'migrated', reason: 'legacy_scrub_failed_retry_safe' } : { status: 'migrated' };
    }
    return offlineResult;
  }

  if (settingsStorage && typeof settingsStorage.registerSection === 'function') {
    settingsStorage.registerSection(APPEARANCE_STORAGE_KEY, {
      read: () => ({ v: 1, appLightMode }),
      preview: (value) => {
        if (body && body.classList) body.classList.toggle('app-light', Boolean(value && value.appLightMode === true));
      },
    });
  }

  return Object.freeze({
    getState: () => ({ v: 1, appLightMode }),
    setAppLightMode,
    applyToBody,
    persist,
    restorePersistenceState,
    migrateLegacyState,
  });
}
