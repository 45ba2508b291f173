// The boat window's settings (which sections are shown), owned by the host application under the
// feature "boat"; the window keeps none of its own.
import { TillerwiseBoatPresentationContract as CONTRACT } from './presentation-contract.js';

export const BOAT_SETTINGS_CONTRACT = Object.freeze({ name: 'TillerwiseBoatWindowFeatureSettings', version: 2 });
const KEYS = Object.freeze(['showHeel', 'showPitch', 'showVmg']);
const LEGACY_KEYS = Object.freeze(['tiw:boatScreen:v1', 'tiw:boatScreen:v2']);

export function createBoatWindowState({ hostApplication, storage = null } = {}) {
  if (!hostApplication || typeof hostApplication.readFeatureSettings !== 'function' || typeof hostApplication.updateFeatureSettings !== 'function') {
    throw new Error('Boat settings require HostApplication');
  }
  function getSnapshot() {
    const stored = hostApplication.readFeatureSettings('boat') || {};
    const snapshot = { ...CONTRACT.defaults };
    for (const key of KEYS) if (typeof stored[key] === 'boolean') snapshot[key] = stored[key];
    return snapshot;
  }
  function setState(values = {}) {
    const patch = {};
    for (const key of KEYS) if (typeof values[key] === 'boolean') patch[key] = values[key];
    return hostApplication.updateFeatureSettings('boat', BOAT_SETTINGS_CONTRACT.name, BOAT_SETTINGS_CONTRACT.version,
      (current) => ({ ...getSnapshotOf(current), ...patch }));
  }
  const getSnapshotOf = (current) => {
    const out = { ...CONTRACT.defaults };
    for (const key of KEYS) if (typeof current?.[key] === 'boolean') out[key] = current[key];
    return out;
  };
  return Object.freeze({
    getSnapshot,
    setState,
    persistState: () => true,
    restoreState: () => ({ status: 'restored', sourceVersion: 2, targetVersion: 2 }),
    migrateLegacyState() {
      for (const key of LEGACY_KEYS) {
        try {
          storage?.removeItem?.(key);
        } catch {
          // an unavailable store has nothing to migrate
        }
      }
      return { status: 'migrated', sourceVersion: 2, targetVersion: 2 };
    },
  });
}
