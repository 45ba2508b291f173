// While logs open, the mutation effects of their first wind recalculation are held back and
// applied at once when it settles: each collected event or pipeline batch keeps its changed
// results (or one stand-in carrying its effects) and its changed log ids.

const isObject = (value) => value !== null && typeof value === 'object';
const textOf = (value) => (value === undefined || value === null ? '' : String(value)).trim();

function collectedResults(event) {
  const results = Array.isArray(event?.mutationResults) ? event.mutationResults
    : Array.isArray(event?.batch?.mutationResults) ? event.batch.mutationResults : [];
  const changed = results.filter((r) => isObject(r) && r.changed === true);
  if (changed.length > 0) return changed;
  const effects = Array.isArray(event?.effects) ? event.effects : Array.isArray(event?.mutationProjection?.effects) ? event.mutationProjection.effects : [];
  const logIds = Array.isArray(event?.changedLogIds) ? event.changedLogIds
    : Array.isArray(event?.mutationProjection?.changedLogIds) ? event.mutationProjection.changedLogIds : [];
  return [{ changed: true, effects: effects.filter(isObject), changedLogIds: logIds.map(textOf).filter(Boolean), synthetic: true }];
}

// apply({results, logIds, token, context}) applies the collected effects; isBarrierActive()
// says whether the opening's first wind is still pending.
export function createInitialWindEffectCoordinator({ apply, isBarrierActive = () => true } = {}) {
  if (typeof apply !== 'function') throw new TypeError('Initial wind effect coordinator requires apply()');
  let token = null;
  let collecting = false;
  let results = [];
  let logIds = new Set();

  function begin(nextToken, { defer = false } = {}) {
    token = nextToken;
    collecting = defer === true;
    results = [];
    logIds = new Set();
    return collecting;
  }

  function collect(event) {
    if (!collecting || !isBarrierActive()) return false;
    for (const result of collectedResults(event)) {
      results.push(result);
      for (const id of Array.isArray(result.changedLogIds) ? result.changedLogIds : []) if (textOf(id)) logIds.add(textOf(id));
    }
    return true;
  }

  function cancel(forToken) {
    if (forToken !== token) return { stale: true, dropped: 0 };
    const dropped = results.length;
    collecting = false;
    results = [];
    logIds = new Set();
    return { stale: false, dropped };
  }

  function flush(forToken, context = {}) {
    if (forToken !== token) return { stale: true, applied: 0 };
    const taken = results;
    const ids = [...logIds].sort();
    collecting = false;
    results = [];
    logIds = new Set();
    if (taken.length > 0) apply({ results: taken, logIds: ids, token: forToken, context });
    return { stale: false, applied: taken.length, logIds: ids };
  }

  return Object.freeze({
    begin,
    deferCoreEvent: collect,
    deferPipelineBatch: collect,
    cancel,
    flush,
    snapshot: () => Object.freeze({ token, collecting, count: results.length, logIds: [...logIds].sort() }),
  });
}
