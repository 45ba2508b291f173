// The wind recalculation's generation state: the current token (one per admitted recalculation),
// the generation whose maneuver dataset is ready and the one settled with its wind, the running
// flag and nesting depth, the work marked while logs load, activity listeners and idle waiters.

const isGeneration = (value) => Number.isSafeInteger(value) && value >= 0;

export function createWindRecalcStateRuntime() {
  let token = 0;
  let maneuverDatasetGeneration = null;
  let settledGeneration = null;
  let settledWindAngle = null;
  let inProgress = false;
  let activityGeneration = null;
  let debugDepth = 0;
  let pendingRefreshAfterLoad = false;
  let pendingRecalcAfterLoad = false;
  const listeners = new Set();
  let waiters = [];

  const isIdle = () => !inProgress && debugDepth === 0;

  function notify() {
    const snapshot = getSnapshot();
    for (const listener of listeners) {
      try {
        listener(snapshot);
      } catch {
        // a listener's failure is its own
      }
    }
    if (isIdle() && waiters.length > 0) {
      const released = waiters;
      waiters = [];
      for (const resolve of released) resolve(snapshot);
    }
  }

  function getSnapshot() {
    return Object.freeze({ token, maneuverDatasetGeneration, settledGeneration, settledWindAngle, inProgress, debugDepth,
      pendingRefreshAfterLoad, pendingRecalcAfterLoad, idle: isIdle() });
  }

  // A new generation: every older token stops being current.
  function invalidate() {
    token += 1;
    notify();
    return token;
  }

  function markManeuverDatasetReady(generation) {
    if (!isGeneration(generation) || generation !== token) return false;
    maneuverDatasetGeneration = generation;
    return true;
  }

  function markSettled(generation, windAngle) {
    if (generation !== token || maneuverDatasetGeneration !== generation) return false;
    settledGeneration = generation;
    settledWindAngle = Number(windAngle);
    notify();
    return true;
  }

  function rejectManeuverDatasetGeneration(generation) {
    let changed = false;
    if (maneuverDatasetGeneration === generation) {
      maneuverDatasetGeneration = null;
      changed = true;
    }
    if (settledGeneration === generation) {
      settledGeneration = null;
      settledWindAngle = null;
      changed = true;
    }
    return changed;
  }

  function setInProgress(value, generation = token) {
    inProgress = value === true;
    activityGeneration = inProgress ? generation : null;
    notify();
  }

  // Ends the running state only for the generation that started it.
  function finishActivity(generation) {
    if (!inProgress || activityGeneration !== generation) return false;
    inProgress = false;
    activityGeneration = null;
    notify();
    return true;
  }

  function enterDebug() {
    debugDepth += 1;
    notify();
    return debugDepth;
  }

  function leaveDebug() {
    debugDepth = Math.max(0, debugDepth - 1);
    notify();
    return debugDepth;
  }

  function markPending({ refresh = false, recalc = false } = {}) {
    if (refresh) pendingRefreshAfterLoad = true;
    if (recalc) pendingRecalcAfterLoad = true;
  }

  function consumePending() {
    const pending = { refresh: pendingRefreshAfterLoad, recalc: pendingRecalcAfterLoad };
    pendingRefreshAfterLoad = false;
    pendingRecalcAfterLoad = false;
    return pending;
  }

  function clearPending() {
    pendingRefreshAfterLoad = false;
    pendingRecalcAfterLoad = false;
  }

  function reset() {
    token += 1;
    maneuverDatasetGeneration = null;
    settledGeneration = null;
    settledWindAngle = null;
    inProgress = false;
    activityGeneration = null;
    debugDepth = 0;
    clearPending();
    notify();
  }

  function subscribeActivity(listener) {
    if (typeof listener !== 'function') throw new TypeError('Wind recalculation listener must be a function');
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  function waitForIdle() {
    if (isIdle()) return Promise.resolve(getSnapshot());
    return new Promise((resolve) => waiters.push(resolve));
  }

  return Object.freeze({
    invalidate,
    getToken: () => token,
    markManeuverDatasetReady,
    markSettled,
    rejectManeuverDatasetGeneration,
    setInProgress,
    finishActivity,
    enterDebug,
    leaveDebug,
    markPending,
    consumePending,
    clearPending,
    reset,
    getSnapshot,
    subscribeActivity,
    waitForIdle,
    isIdle,
    isManeuverDatasetReady: (generation = token) => maneuverDatasetGeneration !== null && maneuverDatasetGeneration === generation,
    isSettled: (generation = token) => settledGeneration !== null && settledGeneration === generation,
    isInProgress: () => inProgress,
  });
}
