// The draw-pass coordinator: decides when the controller's draw entry point runs. It stages the
// redraws after a wind change, defers heavy and table redraws while the user interacts, and gives
// the track map priority while logs open. A timer whose interaction revision is no longer
// current draws nothing.

export const DEFERRED_TABLE_PASS = Object.freeze({
  skipTrack: true, skipPolar: true, skipGraph: true, skipBoxplot: true, skipDistribution: true,
  skipXY: true, skipBoat: true, skipStart: true, reason: 'pipeline:table:deferred',
});
export const OPENING_AFTER_TRACK_PASS = Object.freeze({ skipTrack: true, reason: 'pipeline:opening:after_track' });

const WIND_STAGES = Object.freeze([
  {
    delay: 0, stage: 'track_normal', cancelTrack: true,
    options: { skipPolar: true, skipTable: true, skipGraph: true, skipBoxplot: true, skipDistribution: true, skipXY: true, skipBoat: true, skipStart: true },
  },
  {
    delay: 18, stage: 'graph_xy',
    options: { skipTrack: true, skipPolar: true, skipStart: true, skipTable: true, skipBoxplot: true, skipDistribution: true, skipBoat: true, forceNormalPolar: true, forceNormalXY: true },
  },
  { delay: 44, stage: 'secondary', options: { skipTrack: true, skipGraph: true, skipXY: true } },
]);
const TERMINAL_FRAME_STATUSES = Object.freeze(['presented', 'failed', 'skipped', 'cancelled']);

export function createDrawPassCoordinatorRuntime({
  scheduler = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) },
  profiler = { now: () => Date.now() },
  getRevision = () => 0,
  isLowLatencyInteractionActive = () => false,
  isPrimarySliderInteracting = () => false,
  isLogLoading = () => false,
  isReportCaptureActive = () => false,
  isTrackVisible = () => false,
  hasDrawableTrackInput = () => false,
  draw = () => {},
  cancelTrackPreparedWork = () => {},
  markRefreshPending = () => {},
  dispatchOpeningPresentation = () => {},
  onOpeningTerminal = () => {},
  report = () => {},
} = {}) {
  const timers = { heavy: null, table: null, selectionReady: null, afterTrack: null };
  let selectionReadyRevision = null;
  const opening = { active: false, generation: 0, revision: null, startedAt: 0, presentationRequested: -1 };
  const deferredOpeningWork = new Map();
  let windCycle = null;

  const clear = (name) => {
    if (timers[name] !== null) {
      scheduler.clearTimeout(timers[name]);
      timers[name] = null;
    }
  };

  function cancelStagedWindRender(status = 'canceled') {
    if (!windCycle) return;
    const cycle = windCycle;
    windCycle = null;
    for (const id of cycle.timers) scheduler.clearTimeout(id);
    cycle.resolve(status);
  }

  function scheduleWindChangePostCalcRender(reason = 'wind:change') {
    cancelStagedWindRender('canceled');
    const revision = getRevision();
    let resolve;
    const promise = new Promise((done) => {
      resolve = done;
    });
    const cycle = { promise, resolve, pending: WIND_STAGES.length, timers: [], status: 'admitted', revision };
    windCycle = cycle;
    const settleStage = () => {
      cycle.pending -= 1;
      if (cycle.pending === 0) {
        if (windCycle === cycle) windCycle = null;
        cycle.resolve(cycle.status);
      }
    };
    for (const stage of WIND_STAGES) {
      cycle.timers.push(scheduler.setTimeout(() => {
        if (windCycle !== cycle || getRevision() !== cycle.revision) {
          if (cycle.status === 'admitted') cycle.status = 'superseded';
          report('wind_stage_cancelled', { stage: stage.stage });
          settleStage();
          return;
        }
        if (cycle.status === 'admitted') {
          try {
            if (stage.cancelTrack) cancelTrackPreparedWork();
            draw({ ...stage.options, reason: `${reason}:${stage.stage}` });
          } catch (error) {
            cycle.status = 'failed';
            report('wind_stage_failed', { stage: stage.stage, error: error && error.message });
          }
        }
        settleStage();
      }, stage.delay));
    }
    return promise;
  }

  async function waitForLatestWindRenderAdmission() {
    let status = 'admitted';
    while (windCycle) {
      const cycle = windCycle;
      status = await cycle.promise;
      if (windCycle === cycle) break;
    }
    if (status === 'failed') throw new Error('Wind views could not be prepared');
    return status;
  }

  function scheduleDeferredHeavy(delay = 120) {
    if (opening.active) return false;
    if (isLogLoading()) {
      markRefreshPending('deferred_heavy');
      return false;
    }
    clear('heavy');
    const revision = getRevision();
    const fire = () => {
      timers.heavy = null;
      if (getRevision() !== revision) return;
      if (isLowLatencyInteractionActive()) {
        timers.heavy = scheduler.setTimeout(fire, 90);
        return;
      }
      if (isPrimarySliderInteracting()) {
        timers.heavy = scheduler.setTimeout(fire, 120);
        return;
      }
      if (getRevision() === revision) draw({});
    };
    timers.heavy = scheduler.setTimeout(fire, delay);
    return true;
  }

  function scheduleDeferredTable(delay = 120) {
    if (opening.active || isReportCaptureActive()) return false;
    if (isLogLoading()) {
      markRefreshPending('deferred_table');
      return false;
    }
    clear('table');
    const fire = () => {
      timers.table = null;
      if (isReportCaptureActive()) return;
      if (isLowLatencyInteractionActive() || isPrimarySliderInteracting()) {
        timers.table = scheduler.setTimeout(fire, 90);
        return;
      }
      draw({ ...DEFERRED_TABLE_PASS });
    };
    timers.table = scheduler.setTimeout(fire, delay);
    return true;
  }

  function scheduleSelectionReadyDraw(reason = 'selection:ready') {
    if (opening.active) return false;
    clear('selectionReady');
    const revision = getRevision();
    selectionReadyRevision = revision;
    timers.selectionReady = scheduler.setTimeout(() => {
      timers.selectionReady = null;
      if (selectionReadyRevision === revision && getRevision() === revision) draw({ reason });
    }, 0);
    return true;
  }

  function cancelAll() {
    cancelStagedWindRender('canceled');
    clear('heavy');
    clear('table');
    clear('selectionReady');
    clear('afterTrack');
    deferredOpeningWork.clear();
    selectionReadyRevision = null;
  }

  function beginOpeningTrackPriority(revision, reason = 'opening') {
    if (!isTrackVisible() || !hasDrawableTrackInput() || opening.active) return false;
    cancelAll();
    opening.active = true;
    opening.generation += 1;
    opening.revision = revision === undefined || revision === null ? getRevision() : revision;
    opening.startedAt = profiler.now();
    report('opening_track_priority_started', { reason, generation: opening.generation });
    return true;
  }

  function cancelOpeningTrackPriority(reason = 'cancelled') {
    if (!opening.active) return false;
    opening.active = false;
    clear('afterTrack');
    deferredOpeningWork.clear();
    report('opening_track_priority_cancelled', { reason });
    return true;
  }

  function deferOpeningWorkUntilTrackPresented(key, callback, reason = 'opening') {
    if (typeof callback !== 'function') return false;
    deferredOpeningWork.delete(key);
    deferredOpeningWork.set(key, { callback, reason });
    return true;
  }

  function handleOpeningTrackFrameEvent(event) {
    if (!opening.active || !event || typeof event !== 'object') return false;
    if (event.revision !== opening.revision || !TERMINAL_FRAME_STATUSES.includes(event.status)) return false;
    const presented = event.status === 'presented';
    opening.active = false;
    report(presented ? 'opening_track_priority_presented' : 'opening_track_priority_fail_open', {
      status: event.status, elapsedMs: profiler.now() - opening.startedAt,
    });
    if (!presented) report('warning', { message: `opening track did not present: ${event.status}` });
    try {
      onOpeningTerminal(event);
    } catch (error) {
      report('opening_terminal_failed', { error: error && error.message });
    }
    const generation = opening.generation;
    clear('afterTrack');
    timers.afterTrack = scheduler.setTimeout(() => {
      timers.afterTrack = null;
      if (opening.active || opening.generation !== generation) return;
      const work = Array.from(deferredOpeningWork.entries());
      deferredOpeningWork.clear();
      for (const [key, { callback }] of work) {
        try {
          callback();
        } catch (error) {
          report('deferred_opening_work_failed', { key, error: error && error.message });
        }
      }
      draw(presented ? { ...OPENING_AFTER_TRACK_PASS } : { ...OPENING_AFTER_TRACK_PASS, openingTrackFailOpen: true });
    }, 0);
    return true;
  }

  function requestOpeningTrackPresentation(reason = 'opening') {
    if (!opening.active || opening.presentationRequested === opening.generation) return false;
    opening.presentationRequested = opening.generation;
    const revision = opening.revision;
    queueMicrotask(() => {
      try {
        dispatchOpeningPresentation({ reason, revision });
      } catch {
        handleOpeningTrackFrameEvent({
          revision, status: 'failed', pass: 'slow', eventType: 'opening',
          reason: 'opening_presentation_dispatch_failed', lastValidFrameRetained: true,
        });
      }
    });
    return true;
  }

  return Object.freeze({
    scheduleWindChangePostCalcRender,
    cancelStagedWindRender: () => cancelStagedWindRender('canceled'),
    waitForLatestWindRenderAdmission,
    scheduleDeferredHeavy,
    scheduleDeferredTable,
    cancelDeferredHeavy: () => clear('heavy'),
    scheduleSelectionReadyDraw,
    beginOpeningTrackPriority,
    cancelOpeningTrackPriority,
    isOpeningTrackPriorityActive: () => opening.active,
    deferOpeningWorkUntilTrackPresented,
    requestOpeningTrackPresentation,
    handleOpeningTrackFrameEvent,
    cancel: cancelAll,
    resetForInteraction: cancelAll,
    getSnapshot: () => ({
      timers: Object.fromEntries(Object.entries(timers).map(([name, id]) => [name, id !== null])),
      selectionReadyRevision,
      opening: { ...opening },
      deferredOpeningWork: Array.from(deferredOpeningWork.keys()),
      windCycle: windCycle ? { status: windCycle.status, pending: windCycle.pending } : null,
    }),
  });
}
