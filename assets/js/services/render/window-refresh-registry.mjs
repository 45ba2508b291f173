// The window refresh registry: admits, defers or skips the per-window refreshes that the time
// slider drives, by each window's refresh phase (from the shared application reads) and the
// controller's admission rule.

export const WINDOW_REFRESH_PHASES = Object.freeze(['interactive-primary', 'settled-analysis', 'settled-secondary']);
export const WINDOW_REFRESH_OUTCOMES = Object.freeze(['accepted', 'deferred', 'hidden', 'failed']);

const errorText = (error) => (error && error.message ? error.message : String(error));

export function createWindowRefreshRegistryRuntime({
  applicationReads,
  entries = [],
  admit = () => true,
  markDirty = () => {},
  consumeDirty = () => [],
  debug = () => {},
} = {}) {
  if (!applicationReads || typeof applicationReads.read !== 'function') {
    throw new Error('Window refresh registry requires shared application reads');
  }
  if (!Array.isArray(entries) || entries.length === 0) throw new Error('Window refresh registry requires at least one entry');
  const keys = [];
  for (const given of entries) {
    const key = given && typeof given.key === 'string' ? given.key : '';
    if (key === '' || keys.includes(key)) throw new Error(`Window refresh registry key is invalid or duplicated: ${key}`);
    keys.push(key);
  }
  const policy = applicationReads.read('refresh-policy', { keys });
  const phases = policy && policy.phases && typeof policy.phases === 'object' ? policy.phases : {};
  const registered = new Map();
  for (const given of entries) {
    const phase = phases[given.key];
    if (!WINDOW_REFRESH_PHASES.includes(phase)) {
      throw new Error(`Window refresh registry phase is invalid for ${given.key}: ${phase}`);
    }
    if (typeof given.isVisible !== 'function' || typeof given.render !== 'function') {
      throw new Error(`Window refresh registry entry ${given.key} requires isVisible and render`);
    }
    registered.set(given.key, Object.freeze({ key: given.key, phase, isVisible: given.isVisible, render: given.render }));
  }

  function decide(key, payload) {
    const entry = registered.get(key);
    if (!entry) return { entry: null, outcome: { status: 'failed', reason: 'unknown_window', key } };
    let visible = false;
    try {
      visible = entry.isVisible() === true;
    } catch (error) {
      return { entry, outcome: { status: 'failed', reason: errorText(error), key } };
    }
    if (!visible) return { entry, outcome: { status: 'hidden', reason: 'window_hidden', key } };
    const verdict = admit(key, entry.phase, payload);
    if (verdict === false) return { entry, outcome: { status: 'deferred', reason: 'admission_deferred', key } };
    if (verdict === true || verdict === undefined || verdict === null) return { entry, outcome: { status: 'accepted', key } };
    if (typeof verdict === 'object') {
      if (!WINDOW_REFRESH_OUTCOMES.includes(verdict.status)) {
        throw new Error(`Invalid window refresh admission status: ${verdict.status}`);
      }
      return { entry, outcome: { key, ...verdict } };
    }
    return { entry, outcome: { status: 'accepted', key } };
  }

  function request(key, payload = {}) {
    const { entry, outcome } = decide(key, payload);
    if (outcome.status === 'deferred') {
      markDirty(key, (payload && payload.reason) || 'window_refresh');
      debug('window_refresh_deferred', { key, reason: outcome.reason });
      return outcome;
    }
    if (outcome.status !== 'accepted') return outcome;
    let rendered;
    try {
      rendered = entry.render(payload);
    } catch (error) {
      return { status: 'failed', reason: errorText(error), key };
    }
    if (rendered && typeof rendered.then === 'function') {
      const completion = Promise.resolve(rendered).then(() => 'completed', (error) => {
        debug('window_refresh_failed', { key, error: errorText(error) });
        return 'failed';
      });
      return { status: 'accepted_async', key, completion };
    }
    return { status: 'accepted', key };
  }

  function consumeDirtyKeys() {
    const given = consumeDirty();
    const seen = new Set();
    for (const key of Array.isArray(given) ? given : []) if (registered.has(key)) seen.add(key);
    return Array.from(seen);
  }

  return Object.freeze({
    request,
    check: (key, payload = {}) => decide(key, payload).outcome,
    isVisible: (key) => {
      const entry = registered.get(key);
      try {
        return Boolean(entry && entry.isVisible() === true);
      } catch {
        return false;
      }
    },
    getEntry: (key) => {
      const entry = registered.get(key);
      return entry ? { key: entry.key, phase: entry.phase } : null;
    },
    consumeDirtyKeys,
    getKeys: () => keys.slice(),
    getKeysForPhase: (phase) => keys.filter((key) => registered.get(key).phase === phase),
    getSnapshot: () => ({ keys: keys.slice(), phases: Object.fromEntries(keys.map((key) => [key, registered.get(key).phase])) }),
  });
}
