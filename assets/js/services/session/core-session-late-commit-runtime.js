// Late commits: mutations the session committed after the page had moved on. Their events are
// collected and reconciled in batches from a zero-delay task, so the page catches up with the
// session's latest state once per batch instead of once per event.

const STEPS = ['refreshReadProjection', 'invalidateSelection', 'invalidateOpenLogMetadata', 'syncImportedLogsOpenState',
  'updateGeoProjection', 'refreshStatistics', 'renderLogList', 'redraw'];

const reasonOf = (error) => String(error?.message ?? error);

// options: the reconcile steps (each optional; `invalidateSelection` runs once per event, `redraw`
// receives {skipPolar: true}), `log` (one text argument) and `schedule` (runs a function later).
export function createCoreSessionLateCommitRuntime(options = {}) {
  for (const name of [...STEPS, 'log', 'schedule']) {
    if (options[name] !== undefined && typeof options[name] !== 'function') {
      throw new TypeError(`createCoreSessionLateCommitRuntime option ${name} must be a function`);
    }
  }
  const step = (name) => options[name] ?? (() => {});
  const log = options.log ?? ((line) => console.warn(line));
  const schedule = options.schedule ?? ((fn) => setTimeout(fn, 0));

  let pending = [];
  let draining = null;

  async function reconcile(batch) {
    await step('refreshReadProjection')(batch);
    for (const event of batch) await step('invalidateSelection')(event);
    await step('invalidateOpenLogMetadata')(batch);
    await step('syncImportedLogsOpenState')(batch);
    await step('updateGeoProjection')(batch);
    await step('refreshStatistics')(batch);
    await step('renderLogList')(batch);
    await step('redraw')({ skipPolar: true });
  }

  async function drain() {
    try {
      while (pending.length > 0) {
        const batch = pending;
        pending = [];
        try {
          await reconcile(batch);
        } catch (error) {
          try { log(`[CoreSession] late_commit_reconcile_failed err=${reasonOf(error)}`); } catch { /* keep draining */ }
        }
      }
    } finally {
      draining = null;
    }
  }

  function queue(event) {
    if (event === null || typeof event !== 'object') {
      return Object.freeze({ queued: false, reason: 'Late commit event must be an object' });
    }
    const command = typeof event.request?.command === 'string' && event.request.command !== '' ? event.request.command : 'atomic';
    pending.push(event);
    if (!draining) {
      draining = new Promise((resolve) => {
        schedule(() => { drain().finally(resolve); });
      });
    }
    return Object.freeze({ queued: true, command });
  }

  return Object.freeze({
    queue,
    queueLatestAfterLateCommit: queue,
    pendingCount: () => pending.length,
    // Resolves once every queued event has been reconciled.
    whenIdle: () => draining ?? Promise.resolve(),
  });
}

export default createCoreSessionLateCommitRuntime;
