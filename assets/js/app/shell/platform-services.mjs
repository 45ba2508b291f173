// The desktop bridge's acceptance and the platform services every page runtime receives.

export function acceptDesktopBridge(candidate) {
  if (!candidate || typeof candidate !== 'object') return null;
  if (candidate.contractName !== 'TillerwiseDesktopBridge' || candidate.contractVersion !== 1) return null;
  try {
    return candidate.runtime && typeof candidate.runtime.isAvailable === 'function' && candidate.runtime.isAvailable() === true
      ? candidate : null;
  } catch {
    return null;
  }
}

function isoText(ms) {
  if (!Number.isFinite(ms)) return '';
  try {
    return new Date(ms).toISOString();
  } catch {
    return '';
  }
}

export function createPlatformServices({ root = globalThis, bridge = null, storage } = {}) {
  const now = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const uuid = () => (root.crypto && typeof root.crypto.randomUUID === 'function' ? root.crypto.randomUUID() : null);
  let pageStorage = storage;
  if (pageStorage === undefined) {
    try {
      pageStorage = root.localStorage || null;
    } catch {
      pageStorage = null;
    }
  }
  const formatTimeMs = (ms, zone = 'UTC', fractionDigits = 0) => {
    if (!Number.isFinite(ms)) return '';
    try {
      const digits = Math.min(3, Math.max(0, Math.trunc(fractionDigits) || 0));
      const options = { timeZone: zone || 'UTC', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' };
      if (digits > 0) options.fractionalSecondDigits = digits;
      return new Intl.DateTimeFormat('en-GB', options).format(new Date(ms));
    } catch {
      return '';
    }
  };
  const formatDateTimeMs = (ms, zone = 'UTC') => {
    if (!Number.isFinite(ms)) return '';
    try {
      return new Intl.DateTimeFormat('en-GB', {
        timeZone: zone || 'UTC', day: '2-digit', month: '2-digit', year: 'numeric',
        hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
      }).format(new Date(ms));
    } catch {
      return '';
    }
  };
  return {
    profiler: Object.freeze({ now }),
    clock: Object.freeze({ nowMs: () => Date.now() }),
    timezoneResolver: Object.freeze({
      formatIsoMs: isoText,
      formatUtcDayKeyMs: (ms) => isoText(ms).slice(0, 10),
      formatTimeMs,
      formatDateTimeMs,
    }),
    storage: pageStorage,
    scheduler: Object.freeze({
      setTimeout: (fn, ms) => root.setTimeout(fn, ms),
      clearTimeout: (id) => root.clearTimeout(id),
      setInterval: (fn, ms) => root.setInterval(fn, ms),
      clearInterval: (id) => root.clearInterval(id),
    }),
    native: Object.freeze({ getBridge: () => bridge, isAvailable: () => bridge !== null }),
    idGenerator: Object.freeze({
      nextId(prefix = 'id') {
        const id = uuid();
        return id ? `${prefix}_${id}` : `${prefix}_${Date.now()}_${Math.floor(Math.random() * 1000000000)}`;
      },
    }),
  };
}
