// The wind recalculation scheduler: classifies a request by its reason, admits it with a new
// generation, runs the resident wind settlement and then, while the generation is still the
// newest and the slider still shows its wind, applies the held effects, the derived values, the
// selection, the cross-log cache key and the redraw. A newer wind cancels it at whichever step it
// has reached.

export const WIND_FAILED_RECOVERABLE = 'Wind update failed. Adjust Wind or its calculation settings and try again; Debug has the error details.';
export const WIND_FAILED_RELOAD = 'Wind update failed. Reload the app to retry; Debug has the error details.';

const normalizeWind = (value) => {
  const n = Number(value);
  return Number.isFinite(n) ? ((n % 360) + 360) % 360 : 0;
};
const sameWind = (a, b) => Math.abs(normalizeWind(a) - normalizeWind(b)) < 1e-9;

export function normalizeRecalcOptions(options = {}) {
  return {
    redrawPolar: options.redrawPolar !== false,
    reason: typeof options.reason === 'string' && options.reason !== '' ? options.reason : 'wind:change',
    forceFullRecalc: options.forceFullRecalc === true,
    postRenderMode: options.postRenderMode === 'wind-staged' ? 'wind-staged' : '',
  };
}

export function classifyRecalcReason(reason) {
  if (reason === 'wind:close_log') return 'fleet';
  if (reason.startsWith('wind:')) return 'wind';
  if (reason.startsWith('open:')) return 'open';
  if (reason.startsWith('filter:')) return 'filter';
  return 'redraw';
}

class Cancelled extends Error {
  constructor(stage) {
    super(`wind recalculation cancelled at ${stage}`);
    this.stage = stage;
  }
}

// deps: state (createWindRecalcStateRuntime), pipeline ({run}) or null, getWindAngle(),
// hasOpenLogs(), isLogLoading(), waitForTrackPresented() (a promise), setInitialWindBarrier(active),
// bumpWindRevision(), ensureProjectionCurrent(), redraw({reason, redrawPolar, tableOnly, withoutPolar}),
// settleSelectionForWind(wind, options), autoDerived ({capturePreparedWork, acceptPreparedSettlement,
// runPendingOnOpen, runAfterWindRecalc}), resyncCrossLog(), handOverManeuvers(wind), effectCoordinator,
// refreshSwd(reason), showMessage(text), log(line, level), now(), setTimeout(fn, ms).
export function createWindRecalcRuntime(deps = {}) {
  const { state } = deps;
  if (!state || typeof state.invalidate !== 'function') throw new TypeError('Wind recalculation requires its state runtime');
  const log = (line, level = 'DEBUG') => deps.log?.(line, level);
  const now = () => Number(deps.now?.() ?? Date.now());
  const later = deps.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
  const call = async (name, ...args) => (typeof deps[name] === 'function' ? deps[name](...args) : undefined);
  let deferredOpen = null;

  function redraw(options, token) {
    const reason = options.reason;
    if (options.redrawPolar) {
      deps.redraw?.({ reason: options.postRenderMode === 'wind-staged' ? `${reason}:staged` : reason });
      return;
    }
    deps.redraw?.({ reason, skipPolar: true, skipTable: true });
    later(() => {
      if (state.getToken() === token) deps.redraw?.({ reason: `${reason}:table`, tableOnly: true });
    }, 90);
  }

  async function schedule(raw = {}) {
    const options = normalizeRecalcOptions(raw);
    const kind = classifyRecalcReason(options.reason);
    if (kind === 'open' && typeof deps.waitForTrackPresented === 'function' && !raw.trackPresented) {
      deps.setInitialWindBarrier?.(true);
      const waiting = { options: raw };
      deferredOpen = waiting;
      await deps.waitForTrackPresented();
      if (deferredOpen !== waiting) return { status: 'superseded', stage: 'open_deferral' };
      deferredOpen = null;
      return schedule({ ...raw, trackPresented: true });
    }
    state.enterDebug();
    try {
      return await admitAndRun(options, kind);
    } finally {
      state.leaveDebug();
    }
  }

  async function admitAndRun(options, kind) {
    if (kind === 'wind') deps.bumpWindRevision?.();
    if (kind === 'redraw') {
      deps.redraw?.({ reason: options.reason, skipPolar: true, skipTable: true });
      return { status: 'redrawn' };
    }
    if (kind === 'filter') {
      await call('settleSelectionForWind', deps.getWindAngle(), { reason: options.reason });
      deps.redraw?.({ reason: options.reason });
      return { status: 'filtered' };
    }
    if (deps.isLogLoading?.() === true) {
      state.markPending({ refresh: true, recalc: true });
      return { status: 'pending', reason: 'logs_loading' };
    }
    // Without open logs the wind only waits for the next opening.
    if (deps.hasOpenLogs?.() === false) return { status: 'no_open_logs' };
    const token = state.invalidate();
    const wind = normalizeWind(deps.getWindAngle());
    const opening = kind === 'open';
    const started = now();
    state.setInProgress(true, token);
    const effects = deps.effectCoordinator;
    effects?.begin(token, { defer: opening });
    const current = () => state.getToken() === token && sameWind(deps.getWindAngle(), wind);
    const check = (stage) => {
      if (!current()) throw new Cancelled(stage);
    };
    let ticket = null;
    // The apply stages' durations, for the settled line.
    const stages = [];
    let mark = started;
    const stage = (name) => {
      const at = now();
      stages.push(`${name}=${(at - mark).toFixed(1)}`);
      mark = at;
    };
    try {
      if (deps.pipeline) {
        await call('ensureProjectionCurrent');
        check('native_precommit');
        stage('projection');
        ticket = deps.autoDerived?.capturePreparedWork?.() ?? null;
        let outcome;
        try {
          outcome = await deps.pipeline.run({ windAngle: wind, generation: token, reason: options.reason, isCancelled: () => !current() });
        } catch (error) {
          if (!current()) throw new Cancelled('superseded_exception');
          throw error;
        }
        if (!outcome?.ok) throw new Cancelled(outcome?.cancelled ? 'superseded_settlement' : 'native_precommit');
        check('maneuver_dataset_generation');
        stage('settlement');
        state.markManeuverDatasetReady(token);
        effects?.flush(token, { reason: options.reason });
        const prepared = ticket && deps.autoDerived?.acceptPreparedSettlement?.(ticket, outcome.coreSettlement) === true;
        if (!prepared) await settleDerivedValues(outcome, check);
        check('auto_derived');
        stage('derived');
      } else {
        throw Object.assign(new Error('no pipeline runner'), { noPipeline: true });
      }
      await call('settleSelectionForWind', wind, { reason: options.reason, skipFilterRefresh: false, renderOwner: 'wind' });
      check('selection_settlement');
      check('selection_settlement_generation');
      stage('selection');
      await call('resyncCrossLog');
      stage('crosslog');
      if (!state.markSettled(token, wind)) throw new Cancelled('maneuver_handoff');
      await call('handOverManeuvers', wind);
      deps.setInitialWindBarrier?.(false);
      redraw(options, token);
      stage('redraw');
      if (opening) await call('refreshSwd', 'open:post_log_load');
      const elapsed = now() - started;
      if (elapsed >= 80 || kind === 'wind' || opening) {
        log(`[WIND] recalc_settled reason=${options.reason} wind=${wind} token=${token} ms=${elapsed.toFixed(1)} stages=${stages.join(',')}`);
      }
      return { status: 'settled', token, wind, elapsedMs: elapsed };
    } catch (error) {
      if (error instanceof Cancelled) {
        effects?.cancel(token);
        log(`[WIND] recalc_cancelled stage=${error.stage} reason=${options.reason} token=${token}`);
        return { status: 'cancelled', stage: error.stage, token };
      }
      if (error?.coreWindSettlementFailure) {
        state.rejectManeuverDatasetGeneration(token);
        effects?.cancel(token);
        deps.showMessage?.(error.recoverable ? WIND_FAILED_RECOVERABLE : WIND_FAILED_RELOAD);
        log(`[WIND] recalc_failed reason=${options.reason} error=${error.message}`, 'ERROR');
        throw error;
      }
      return fallbackSettlement(error, options, token, wind);
    } finally {
      state.finishActivity(token);
    }
  }

  async function settleDerivedValues(outcome, check) {
    const handled = await deps.autoDerived?.runPendingOnOpen?.();
    check('auto_derived');
    const exclude = Array.isArray(handled) ? handled : handled?.logIds ?? [];
    await deps.autoDerived?.runAfterWindRecalc?.(exclude);
  }

  // Any other failure of the pipeline: the page still settles what it can and says why.
  async function fallbackSettlement(error, options, token, wind) {
    state.rejectManeuverDatasetGeneration(token);
    deps.effectCoordinator?.flush(token, { reason: options.reason });
    const reason = error?.noPipeline ? '' : String(error?.message ?? error ?? '');
    try {
      await deps.autoDerived?.runAfterWindRecalc?.([]);
      await call('settleSelectionForWind', wind, { reason: options.reason });
    } catch (settleError) {
      log(`[WIND] fallback_settlement_failed error=${settleError?.message ?? settleError}`, 'WARN');
    }
    if (state.getToken() !== token) {
      log(`[WIND] recalc_cancelled stage=fallback_settlement reason=${options.reason} token=${token}`);
      return { status: 'cancelled', stage: 'fallback_settlement', token };
    }
    deps.setInitialWindBarrier?.(false);
    redraw(options, token);
    deps.showMessage?.(reason ? `Lean wind pipeline unavailable (${reason}); wind compute skipped` : 'Lean wind pipeline unavailable; wind compute skipped');
    return { status: 'fallback', token, reason };
  }

  // Work marked while logs loaded: one recalculation once they are in.
  function resumeAfterLoad(reason = 'open:post_log_load') {
    const pending = state.consumePending();
    if (!pending.recalc && !pending.refresh) return null;
    return schedule({ reason, redrawPolar: true });
  }

  return Object.freeze({ schedule, resumeAfterLoad, cancelDeferredOpen: () => { deferredOpen = null; } });
}
