// The analysis session preferences (wind angle and time slider) kept between runs in the
// browser's storage under "tiw:analysisSessionPrefs:v1".

export const ANALYSIS_SESSION_PREFS_KEY = 'tiw:analysisSessionPrefs:v1';
const DEFAULTS = Object.freeze({ wind: 0, timeStartPct: 0, timeEndPct: 100, timeLockEnabled: false, timeLockGapPct: 100 });
const DEFAULT_PERSIST_DELAY_MS = 120;

const clampPct = (value, fallback) => (Number.isFinite(Number(value)) && value !== null && value !== ''
  ? Math.min(100, Math.max(0, Number(value))) : fallback);
const normalizeWind = (value, fallback) => (Number.isFinite(Number(value)) && value !== null && value !== ''
  ? ((Number(value) % 360) + 360) % 360 : fallback);

export function createAnalysisSessionPrefsRuntime(options = {}) {
  const { storage, scheduler, readState, applyState } = options;
  if (typeof storage?.getItem !== 'function' || typeof storage?.setItem !== 'function') {
    throw new TypeError('Analysis session preference runtime requires storage getItem/setItem');
  }
  if (typeof scheduler?.setTimeout !== 'function' || typeof scheduler?.clearTimeout !== 'function') {
    throw new TypeError('Analysis session preference runtime requires scheduler setTimeout/clearTimeout');
  }
  if (typeof readState !== 'function') throw new TypeError('Analysis session preference runtime requires readState');
  if (typeof applyState !== 'function') throw new TypeError('Analysis session preference runtime requires applyState');
  const storageKey = options.storageKey ?? ANALYSIS_SESSION_PREFS_KEY;
  let last = { ...DEFAULTS, ...normalizeAgainst(options.initialState ?? {}, DEFAULTS) };
  let timer = null;

  function normalizeAgainst(raw, base) {
    const value = raw && typeof raw === 'object' ? raw : {};
    return {
      wind: normalizeWind(value.wind, base.wind),
      timeStartPct: clampPct(value.timeStartPct, base.timeStartPct),
      timeEndPct: clampPct(value.timeEndPct, base.timeEndPct),
      timeLockEnabled: typeof value.timeLockEnabled === 'boolean' ? value.timeLockEnabled : base.timeLockEnabled,
      timeLockGapPct: clampPct(value.timeLockGapPct, base.timeLockGapPct),
    };
  }

  const normalize = (raw) => normalizeAgainst(raw, last);
  const getState = () => {
    last = normalize(readState());
    return { ...last };
  };
  const setState = (patch) => {
    last = normalize({ ...getState(), ...(patch ?? {}) });
    applyState({ ...last });
    return { ...last };
  };
  const persist = () => {
    try {
      storage.setItem(storageKey, JSON.stringify({ v: 1, ...getState() }));
      return true;
    } catch {
      return false;
    }
  };
  const flushPendingPersist = () => {
    if (timer === null) return false;
    scheduler.clearTimeout(timer);
    timer = null;
    return persist();
  };
  const schedulePersist = (delay = DEFAULT_PERSIST_DELAY_MS) => {
    if (timer !== null) scheduler.clearTimeout(timer);
    timer = scheduler.setTimeout(() => {
      timer = null;
      persist();
    }, Math.max(0, Number(delay) || 0));
  };
  const applyLegacyState = (legacy) => setState(legacy);
  function restorePersistenceState() {
    let text;
    try {
      text = storage.getItem(storageKey);
    } catch {
      text = null;
    }
    if (text === null || text === undefined || text === '') return { status: 'defaulted', sourceVersion: null, targetVersion: 1 };
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      return { status: 'rejected', sourceVersion: 1, targetVersion: 1, reason: 'canonical_snapshot_invalid_json' };
    }
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
      return { status: 'rejected', sourceVersion: 1, targetVersion: 1, reason: 'canonical_snapshot_invalid_shape' };
    }
    setState(parsed);
    return { status: 'restored', sourceVersion: Number.isInteger(parsed.v) ? parsed.v : 1, targetVersion: 1 };
  }

  return Object.freeze({ storageKey, normalize, getState, setState, persist, schedulePersist, flushPendingPersist,
    applyLegacyState, restorePersistenceState });
}
