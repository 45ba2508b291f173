// Pointer, click and key handling on the time slider's two range inputs: which thumb a gesture
// moves, the custom drag of overlapping thumbs, track clicks and keys, one release per gesture.

const DEFAULT_OVERLAP_EPSILON_PCT = 0.0001;
const DEFAULT_DIRECTION_THRESHOLD_PCT = 0.2;
const MIN_DIRECTION_THRESHOLD_PCT = 0.01;
const DEFAULT_CLICK_SUPPRESS_MS = 350;
const KEY_STEPS = Object.freeze({ ArrowLeft: -0.01, ArrowDown: -0.01, ArrowRight: 0.01, ArrowUp: 0.01, PageDown: -10, PageUp: 10 });

export function readSliderPct(input) {
  const n = Number.parseFloat(input?.value);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0;
}

export function chooseThumbForPct(pct, startPct, endPct) {
  const toStart = Math.abs(pct - startPct);
  const toEnd = Math.abs(pct - endPct);
  if (toStart < toEnd) return 'start';
  if (toEnd < toStart) return 'end';
  return pct <= (startPct + endPct) / 2 ? 'start' : 'end';
}

export function createTimeSliderThumbInteraction(options = {}) {
  const { container, startInput, endInput } = options;
  if (!container || !startInput || !endInput) return undefined;
  const hasPoints = typeof options.hasPoints === 'function' ? options.hasPoints : () => true;
  const isLocked = typeof options.isLocked === 'function' ? options.isLocked : () => false;
  const noop = () => {};
  const onSync = options.onSync ?? noop;
  const onMove = options.onMove ?? noop;
  const onRelease = options.onRelease ?? noop;
  const onPointerActiveChange = options.onPointerActiveChange ?? noop;
  const epsilon = Math.max(DEFAULT_OVERLAP_EPSILON_PCT, Number(options.overlapEpsilonPct) || DEFAULT_OVERLAP_EPSILON_PCT);
  const threshold = Math.max(MIN_DIRECTION_THRESHOLD_PCT, Number.isFinite(Number(options.directionThresholdPct))
    ? Number(options.directionThresholdPct) : DEFAULT_DIRECTION_THRESHOLD_PCT);
  const suppressMs = Number.isFinite(Number(options.clickSuppressMs)) ? Math.max(0, Number(options.clickSuppressMs)) : DEFAULT_CLICK_SUPPRESS_MS;
  const platform = options.platformServices ?? {};
  const clockNow = typeof platform.clock?.nowMs === 'function' ? () => platform.clock.nowMs()
    : typeof platform.profiler?.now === 'function' ? () => platform.profiler.now() : null;
  const view = container.ownerDocument?.defaultView ?? globalThis;
  const inputOf = { start: startInput, end: endInput };

  const state = {
    activeThumb: null, lastResolvedThumb: 'end', nativeDrag: null, customDrag: null, pendingInputSerial: 0, gestureSerial: 0,
    lastReleasedSerial: 0, ignoreClicksUntil: -Infinity,
  };
  const removers = [];
  const listen = (target, type, handler, opts) => {
    target.addEventListener(type, handler, opts);
    removers.push(() => target.removeEventListener(type, handler, opts));
  };

  const values = () => ({ start: readSliderPct(startInput), end: readSliderPct(endInput) });
  const overlapping = () => {
    const { start, end } = values();
    return Math.abs(start - end) <= epsilon;
  };
  const eventTime = (event) => (clockNow ? clockNow() : Number(event?.timeStamp) || 0);

  function refresh() {
    let startZ = 3;
    let endZ = 3;
    const top = state.activeThumb ?? (overlapping() ? state.lastResolvedThumb : null);
    if (top === 'start') startZ = 4;
    if (top === 'end') endZ = 4;
    startInput.style.zIndex = String(startZ);
    endInput.style.zIndex = String(endZ);
  }

  function chooseThumbForTrackPct(pct) {
    const { start, end } = values();
    return chooseThumbForPct(pct, start, end);
  }

  function pctFromClientX(clientX) {
    const box = container.getBoundingClientRect();
    if (!(box.width > 2)) return null;
    return Math.min(100, Math.max(0, ((clientX - box.left) / box.width) * 100));
  }

  function applyValue(thumb, pct, reason, event) {
    inputOf[thumb].value = String(pct);
    state.lastResolvedThumb = thumb;
    onSync(thumb, { interaction: true, labelDelayMs: 80 });
    onMove(reason, { eventTimeMs: eventTime(event) });
  }

  function release(serial, reason) {
    if (serial === state.lastReleasedSerial) return;
    state.lastReleasedSerial = serial;
    state.activeThumb = null;
    refresh();
    onRelease(reason);
  }

  function endCustomDrag(event, cancelled) {
    const drag = state.customDrag;
    if (!drag || (event && event.pointerId !== drag.pointerId)) return;
    state.customDrag = null;
    try {
      container.releasePointerCapture?.(drag.pointerId);
    } catch {
      // the capture may already be gone
    }
    onPointerActiveChange(false);
    if (drag.released) return;
    drag.released = true;
    if (drag.moved) {
      if (!cancelled && clockNow) state.ignoreClicksUntil = clockNow() + suppressMs;
      release(drag.serial, 'time:slider_release');
    } else {
      state.activeThumb = null;
      refresh();
    }
  }

  function onCustomMove(event) {
    const drag = state.customDrag;
    if (!drag || event.pointerId !== drag.pointerId) return;
    const pct = pctFromClientX(event.clientX);
    if (pct === null) return;
    if (!drag.activeThumb) {
      const delta = pct - drag.originPct;
      if (Math.abs(delta) < threshold) return;
      drag.activeThumb = delta < 0 ? 'start' : 'end';
      state.activeThumb = drag.activeThumb;
      refresh();
    }
    drag.lastPct = pct;
    drag.moved = true;
    event.preventDefault?.();
    applyValue(drag.activeThumb, pct, `time:slider_${drag.activeThumb}`, event);
  }

  function startCustomDrag(event, thumb) {
    const origin = pctFromClientX(event.clientX);
    state.gestureSerial += 1;
    state.customDrag = { pointerId: event.pointerId, originPct: origin ?? 0, lastPct: origin ?? 0, activeThumb: thumb, moved: false,
      released: false, serial: state.gestureSerial };
    state.activeThumb = thumb;
    refresh();
    event.preventDefault?.();
    try {
      container.setPointerCapture?.(event.pointerId);
    } catch {
      // a synthetic pointer cannot be captured
    }
    onPointerActiveChange(true);
  }

  function onThumbPointerDown(thumb, event) {
    if (!hasPoints() || state.customDrag) return;
    if (overlapping() && !isLocked()) {
      startCustomDrag(event, null);
      return;
    }
    if (options.preferCustomDrag === true) {
      startCustomDrag(event, thumb);
      return;
    }
    state.gestureSerial += 1;
    state.nativeDrag = { thumb, released: false, serial: state.gestureSerial };
    state.activeThumb = thumb;
    state.lastResolvedThumb = thumb;
    refresh();
    onPointerActiveChange(true);
  }

  function endNativeDrag(thumb) {
    const drag = state.nativeDrag;
    if (!drag || drag.released) return;
    drag.released = true;
    state.nativeDrag = null;
    // The click that ends a drag off the thumb lands on the track; it is not a jump.
    if (clockNow) state.ignoreClicksUntil = clockNow() + suppressMs;
    onPointerActiveChange(false);
    release(drag.serial, 'time:slider_release');
  }

  function onNativeInput(thumb, event) {
    if (state.customDrag) return;
    state.pendingInputSerial = state.nativeDrag ? state.nativeDrag.serial : state.gestureSerial + 1;
    state.lastResolvedThumb = thumb;
    onSync(thumb, { interaction: true, labelDelayMs: 80 });
    onMove(`time:slider_${thumb}`, { eventTimeMs: eventTime(event) });
    if (!state.nativeDrag) {
      state.gestureSerial += 1;
      state.nativeDrag = { thumb, released: false, serial: state.gestureSerial };
    }
  }

  function onKeyDown(thumb, event) {
    if (event.altKey || event.ctrlKey || event.metaKey || !hasPoints()) return;
    let next;
    if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = 100;
    else if (KEY_STEPS[event.key] !== undefined) next = readSliderPct(inputOf[thumb]) + KEY_STEPS[event.key];
    else return;
    event.preventDefault?.();
    state.gestureSerial += 1;
    const serial = state.gestureSerial;
    applyValue(thumb, Math.min(100, Math.max(0, Math.round(next * 10000) / 10000)), `time:slider_key_${thumb}`, event);
    release(serial, 'time:slider_release');
  }

  function onTrackClick(event) {
    if (event.target === startInput || event.target === endInput || !hasPoints()) return;
    if (clockNow && clockNow() < state.ignoreClicksUntil) return;
    const pct = pctFromClientX(event.clientX);
    if (pct === null) return;
    const thumb = chooseThumbForTrackPct(pct);
    state.gestureSerial += 1;
    const serial = state.gestureSerial;
    applyValue(thumb, pct, `time:slider_click_${thumb}`, event);
    release(serial, `time:slider_click_${thumb}:release`);
  }

  for (const thumb of ['start', 'end']) {
    const input = inputOf[thumb];
    listen(input, 'pointerdown', (event) => onThumbPointerDown(thumb, event));
    listen(input, 'input', (event) => onNativeInput(thumb, event));
    listen(input, 'pointerup', () => endNativeDrag(thumb));
    listen(input, 'change', () => endNativeDrag(thumb));
    listen(input, 'pointercancel', () => endNativeDrag(thumb));
    listen(input, 'keydown', (event) => onKeyDown(thumb, event));
  }
  listen(view, 'pointermove', onCustomMove);
  listen(view, 'pointerup', (event) => endCustomDrag(event, false));
  listen(view, 'pointercancel', (event) => endCustomDrag(event, true));
  listen(container, 'click', onTrackClick);
  refresh();

  return Object.freeze({
    refresh,
    chooseThumbForTrackPct,
    destroy: () => removers.splice(0).forEach((remove) => remove()),
  });
}
