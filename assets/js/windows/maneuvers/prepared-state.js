// A one-slot cache of prepared maneuver data with at most one pending computation.

export function createManeuversPreparedRuntime() {
  let cached = null;
  let pending = null;
  const getPrepared = (key) => (cached && cached.key === String(key) ? cached.value : null);
  function getOrComputePrepared(key, compute) {
    const k = String(key);
    if (cached && cached.key === k) return Promise.resolve(cached.value);
    if (pending && pending.key === k) return pending.promise;
    if (typeof compute !== 'function') return Promise.resolve(null);
    const entry = { key: k, promise: null };
    entry.promise = Promise.resolve().then(() => compute()).then((value) => {
      if (pending === entry) cached = { key: k, value };
      return value;
    }).finally(() => {
      if (pending === entry) pending = null;
    });
    pending = entry;
    return entry.promise;
  }
  return Object.freeze({
    getPrepared,
    getOrComputePrepared,
    isPendingForKey: (key) => Boolean(pending && pending.key === String(key)),
    resetPrepared: () => {
      cached = null;
      pending = null;
    },
  });
}

export function createManeuverPreparedRuntimeUtils() {
  return Object.freeze({ createManeuversPreparedRuntime });
}
