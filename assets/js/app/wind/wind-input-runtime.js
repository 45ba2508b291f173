// The wind control: the slider (true wind, whole degrees), the -1°/+1° buttons, the readout in the
// chosen bearing reference, the "Updating…" status and the SWD readouts with their suggestion
// buttons. Every input previews at once; a recalculation is asked once the input has settled.

export const WIND_SETTLE_DELAY_MS = 140;
export const WIND_RELEASE_DELAY_MS = 40;

export const normalizeWindInput = (value) => {
  const usable = typeof value === 'number' || (typeof value === 'string' && value.trim() !== '');
  const n = usable ? Number(value) : Number.NaN;
  return Number.isFinite(n) ? ((n % 360) + 360) % 360 : null;
};

// Orientation sources of an estimate whose upwind end the speeds, the heel or the apparent wind
// angle told; any other estimate ("anchor", "ambiguous_default") knows only its axis.
export const ORIENTED_WIND_SOURCES = new Set(['speed_halves', 'heel', 'apparent_wind', 'fill_slider_anchor']);

export const settleReasonFor = (reason) => `wind:settle_after_${String(reason ?? '').replace(/[^A-Za-z0-9:_-]/g, '_')}`;

const setText = (element, text) => {
  if (element && element.textContent !== text) element.textContent = text;
};

// elements: slider, stepDown, stepUp, readout, status, swdReadout, swdButton, swdEndButtons (one
// per end of an unoriented estimate's axis), sgpReadout, sgpButton, sgpGroup. deps: schedule(options), state (recalc state), hasOpenLogs(),
// hasSailGpLogs(), formatBearing(trueDeg), trackPreview ({update(wind, source), release(wind),
// cancel(reason)}), cancelDeferred(), swd ({getValues, applySuggestion({sailGp, resetSwdAction}),
// setValues(values), consumeLongPressTrigger(), getSelectionKey()}), onWindChange(wind, reason),
// requestAnimationFrame, setTimeout, clearTimeout, log.
export function createWindInputRuntime({ elements = {}, ...deps } = {}) {
  if (typeof deps.schedule !== 'function') throw new TypeError('Wind input requires schedule()');
  const raf = deps.requestAnimationFrame ?? ((fn) => setTimeout(fn, 16));
  const caf = deps.cancelAnimationFrame ?? ((id) => clearTimeout(id));
  const setTimer = deps.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimeout ?? ((id) => clearTimeout(id));
  const log = (line, level = 'DEBUG') => deps.log?.(line, level);
  const formatBearing = deps.formatBearing ?? ((deg) => `${Math.round(deg) % 360}\u00b0T`);
  let wind = normalizeWindInput(elements.slider?.value) ?? 0;
  let inputGeneration = 0;
  let pointerActive = false;
  let pending = null; // {frame, timer, options}
  let resetSwdAction = true;
  let suggesting = false;
  let lastDrawReason = '';
  let disposed = false;
  const unsubscribe = deps.state?.subscribeActivity ? deps.state.subscribeActivity(() => syncStatus()) : () => {};

  function cancelPending() {
    if (!pending) return false;
    if (pending.frame !== null) caf(pending.frame);
    if (pending.timer !== null) clearTimer(pending.timer);
    pending = null;
    syncStatus();
    return true;
  }

  function showWind() {
    if (elements.slider && Number(elements.slider.value) !== wind) elements.slider.value = String(wind);
    setText(elements.readout, formatBearing(wind));
    elements.readout?.setAttribute?.('data-wind-deg', String(wind));
  }

  function syncStatus() {
    const busy = deps.hasOpenLogs?.() === true && (pending !== null || deps.state?.isInProgress?.() === true);
    if (elements.status) {
      elements.status.hidden = !busy;
      setText(elements.status, busy ? 'Updating\u2026' : '');
    }
  }

  function settle(options, delayMs) {
    cancelPending();
    const entry = { frame: null, timer: null, options };
    pending = entry;
    entry.frame = raf(() => {
      entry.frame = null;
      entry.timer = setTimer(() => {
        if (pending !== entry) return;
        pending = null;
        deps.cancelDeferred?.();
        syncStatus();
        Promise.resolve(deps.schedule(options)).catch((error) => log(`[WIND] settle failed error=${error?.message ?? error}`, 'WARN'))
          .finally(syncStatus);
      }, Math.max(0, delayMs));
    });
    syncStatus();
  }

  // A new wind from any source: shown at once, previewed, and settled after its delay.
  function commitInput(degrees, reason = 'wind:input_commit', options = {}) {
    if (disposed) return false;
    const value = normalizeWindInput(degrees);
    if (value === null) {
      showWind();
      return false;
    }
    inputGeneration += 1;
    wind = Math.round(value) % 360;
    lastDrawReason = reason;
    showWind();
    if (options.keepAnchors !== true) resetSuggestionAnchors();
    const source = options.source ?? (reason === 'wind:slider_input' ? 'slider' : 'other');
    if (source === 'slider') deps.trackPreview?.update?.(wind, pointerActive ? 'pointer' : 'keyboard');
    else if (source === 'slider_change') deps.trackPreview?.release?.(wind);
    else deps.trackPreview?.cancel?.('wind_input');
    deps.onWindChange?.(wind, reason);
    if (source === 'slider' && pointerActive) {
      cancelPending();
      syncStatus();
      return true;
    }
    const settleOptions = { ...(options.recalcOptions ?? {}), redrawPolar: true, postRenderMode: 'wind-staged',
      reason: options.settleReason || settleReasonFor(reason) };
    settle(settleOptions, options.delayMs ?? WIND_SETTLE_DELAY_MS);
    return true;
  }

  function resetSuggestionAnchors() {
    resetSwdAction = true;
  }

  // The slider's own events.
  function handleSliderInput() {
    commitInput(elements.slider?.value, 'wind:slider_input', { source: 'slider' });
  }
  function handleSliderChange() {
    commitInput(elements.slider?.value, 'wind:slider_change', { source: 'slider_change', delayMs: 0, settleReason: 'wind:slider_change' });
  }
  function handlePointerDown() {
    pointerActive = true;
    cancelPending();
  }
  function handlePointerUp() {
    if (!pointerActive) return;
    pointerActive = false;
    deps.trackPreview?.release?.(wind);
    settle({ redrawPolar: true, postRenderMode: 'wind-staged', reason: settleReasonFor('wind:slider_input') }, WIND_RELEASE_DELAY_MS);
  }
  const step = (delta) => commitInput(wind + delta, 'wind:step');

  async function applySuggested(sailGp) {
    if (suggesting || typeof deps.swd?.applySuggestion !== 'function') return { applied: false, reason: 'busy' };
    suggesting = true;
    try {
      const before = wind;
      await deps.state?.waitForIdle?.();
      if (wind !== before) return { applied: false, reason: 'wind_changed' };
      const selectionKey = deps.swd.getSelectionKey?.() ?? '';
      const answer = await deps.swd.applySuggestion({ sailGp, resetSwdAction });
      if (wind !== before || (deps.swd.getSelectionKey?.() ?? '') !== selectionKey) return { applied: false, reason: 'selection_changed' };
      const r = answer?.recommendation;
      if (r) deps.swd.setValues?.({ swd: r.swdDeg, axisDeg: r.axisDeg, confidence: r.confidence, orientationSource: r.orientationSource,
        diagnostics: r.diagnostics, swdGp: r.sailGpSwdDeg, swdGpAnchor: r.sailGpSwdDeg, key: selectionKey });
      if (!Number.isFinite(answer?.windDeg)) return { applied: false, reason: 'no_suggestion' };
      commitInput(answer.windDeg, sailGp ? 'wind:suggest_gp' : 'wind:suggest', { keepAnchors: true, delayMs: 0,
        settleReason: sailGp ? 'wind:suggest_gp' : 'wind:suggest' });
      resetSwdAction = false;
      return { applied: true, windDeg: wind };
    } catch (error) {
      log(`[WIND] suggestion failed error=${error?.message ?? error}`, 'WARN');
      return { applied: false, reason: 'failed', error };
    } finally {
      suggesting = false;
    }
  }

  // One end of an estimate's axis, chosen by the user: the wind at once.
  function applySuggestedEnd(end) {
    const ends = suggestionEnds(deps.swd?.getValues?.() ?? null);
    if (!ends || disposed) return false;
    return commitInput(ends[end], 'wind:suggest', { keepAnchors: true, delayMs: 0, settleReason: 'wind:suggest' });
  }

  // Both ends of an estimate that knows only its axis (the one nearer the slider first); null
  // for an oriented one or none.
  function suggestionEnds(v) {
    if (!Number.isFinite(v?.swd) || ORIENTED_WIND_SOURCES.has(v.orientationSource)) return null;
    const first = ((Math.round(v.swd) % 360) + 360) % 360;
    return [first, (first + 180) % 360];
  }

  function handleSuggestClick(sailGp) {
    if (!sailGp && deps.swd?.consumeLongPressTrigger?.() === true) return Promise.resolve({ applied: false, reason: 'long_press' });
    return applySuggested(sailGp);
  }

  // The readouts from the SWD values.
  function syncSuggestionUi(values = deps.swd?.getValues?.() ?? null) {
    const v = values ?? {};
    const reason = v.diagnostics?.reason;
    const calculating = reason === 'not_requested' || reason === 'invalidated';
    const has = Number.isFinite(v.swd);
    const ends = suggestionEnds(v);
    const shown = ends ? `${formatBearing(ends[0])} or ${formatBearing(ends[1])}?` : has ? formatBearing(v.swd) : calculating ? 'Calculating\u2026' : '\u2013';
    setText(elements.swdReadout, `SWD: ${shown}`);
    if (elements.swdReadout) {
      elements.swdReadout.title = ends ? `SWD v2 confidence ${Math.round((v.confidence ?? 0) * 100)}%: the tracks give the wind's axis but not which end it blows from`
        : has ? `SWD v2 confidence ${Math.round((v.confidence ?? 0) * 100)}%; orientation ${v.orientationSource}`
          : calculating ? 'Calculating a wind suggestion for the current selection' : `SWD v2 unavailable: ${reason ?? 'unavailable'}`;
    }
    if (elements.swdButton) {
      elements.swdButton.hidden = ends !== null;
      elements.swdButton.title = has ? 'Apply calculated wind recommendation' : 'Calculate a wind suggestion for the current selection';
    }
    (elements.swdEndButtons ?? []).forEach((button, i) => {
      button.hidden = ends === null;
      if (!ends) return;
      setText(button, formatBearing(ends[i]));
      button.title = `The wind blows from ${formatBearing(ends[i])}: apply it`;
      button.setAttribute('aria-label', button.title);
    });
    const sailGp = deps.hasSailGpLogs?.() === true;
    if (elements.sgpGroup) elements.sgpGroup.hidden = !sailGp;
    const hasGp = Number.isFinite(v.swdGp);
    setText(elements.sgpReadout, `SGP SWD: ${hasGp ? formatBearing(v.swdGp) : '-'}`);
    if (elements.sgpButton) elements.sgpButton.title = hasGp ? 'Apply SailGP suggested wind' : 'SGP SWD unavailable for current selection';
  }

  // A wind set from elsewhere (restore, opening): shown, not settled.
  function applyDisplayedWind(degrees) {
    const value = normalizeWindInput(degrees);
    if (value === null) return false;
    wind = Math.round(value) % 360;
    showWind();
    return true;
  }

  function refreshDisplayedWind() {
    showWind();
    syncStatus();
    syncSuggestionUi();
  }

  showWind();
  syncStatus();

  return Object.freeze({
    commitInput,
    applyDisplayedWind,
    applySuggestedWind: () => applySuggested(false),
    applySuggestedSailGpWind: () => applySuggested(true),
    syncSuggestionUi,
    refreshDisplayedWind,
    resetSuggestionAnchors,
    cancelPending,
    getWind: () => wind,
    isPointerActive: () => pointerActive,
    hasPendingSettle: () => pending !== null,
    getInputGeneration: () => inputGeneration,
    getLastDrawReason: () => lastDrawReason,
    getResetSwdAction: () => resetSwdAction,
    applySuggestedEnd,
    events: Object.freeze({ handleSliderInput, handleSliderChange, handlePointerDown, handlePointerUp, handleSuggestClick,
      handleSuggestEnd: applySuggestedEnd, stepDown: () => step(-1), stepUp: () => step(1) }),
    dispose() {
      disposed = true;
      cancelPending();
      unsubscribe();
    },
  });
}

// The DOM events of the wind control onto its runtime; answers the function that removes them.
export function createWindEventsBinder({ elements = {}, input }) {
  const removers = [];
  const on = (target, type, handler, options) => {
    if (!target) return;
    target.addEventListener(type, handler, options);
    removers.push(() => target.removeEventListener(type, handler, options));
  };
  const e = input.events;
  on(elements.stepDown, 'click', e.stepDown);
  on(elements.stepUp, 'click', e.stepUp);
  on(elements.slider, 'input', e.handleSliderInput);
  on(elements.slider, 'pointerdown', e.handlePointerDown);
  on(elements.slider, 'pointerup', e.handlePointerUp);
  on(elements.slider?.ownerDocument, 'pointerup', e.handlePointerUp);
  on(elements.slider, 'touchstart', e.handlePointerDown, { passive: true });
  on(elements.slider, 'touchend', e.handlePointerUp, { passive: true });
  on(elements.slider, 'change', e.handleSliderChange);
  on(elements.swdButton, 'click', () => { e.handleSuggestClick(false); });
  on(elements.sgpButton, 'click', () => { e.handleSuggestClick(true); });
  (elements.swdEndButtons ?? []).forEach((button, i) => on(button, 'click', () => { e.handleSuggestEnd(i); }));
  return () => removers.splice(0).reverse().forEach((remove) => remove());
}
