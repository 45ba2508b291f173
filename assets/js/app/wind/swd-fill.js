// The "Fill SWD" popup that a long press of the suggest button opens, and the fill it runs: the
// core's rolling-window SWD series around the slider wind, written into every open log as "swd".

import { normalizeSwdFillSettings, SWD_FILL_DEFAULTS } from './swd-series.js';

export const LONG_PRESS_MS = 550;
const WATCHDOG_MS = 30000;
const STALE_PROGRESS_MS = 3000;

const wrap360 = (v) => ((v % 360) + 360) % 360;

// deps: requests ({fillSeries}), getWind(), writeSubsets(points, intervalMs) -> summary,
// applyEffects(mutationResults) -> {renderRan}, requestQuietRedraw(), setPageStatus(text),
// setValues(values), onStatus(text), now(), setTimeout/clearTimeout.
export function createAppSwdFillRuntimeUtils(deps = {}) {
  const now = () => Number(deps.now?.() ?? Date.now());
  const setTimer = deps.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimeout ?? ((id) => clearTimeout(id));
  let settings = { ...SWD_FILL_DEFAULTS };
  let generated = null;
  let status = 'No SWD series generated.';
  let running = false;
  let lastProgressAt = 0;
  let watchdog = null;

  const setStatus = (text) => {
    status = text;
    lastProgressAt = now();
    deps.onStatus?.(text, { running });
  };

  function unlock() {
    running = false;
    if (watchdog !== null) clearTimer(watchdog);
    watchdog = null;
    deps.onStatus?.(status, { running });
  }

  async function fill(rawSettings = {}) {
    if (running && !(now() - lastProgressAt > STALE_PROGRESS_MS || status === 'running 100%')) return { status: 'busy' };
    running = true;
    if (watchdog !== null) clearTimer(watchdog);
    watchdog = setTimer(() => {
      watchdog = null;
      status = 'Fill SWD: auto-unlocked (watchdog).';
      unlock();
    }, WATCHDOG_MS);
    settings = normalizeSwdFillSettings(rawSettings, settings);
    setStatus('Fill SWD: running...');
    let mutationResults = [];
    try {
      const wind = Number(deps.getWind?.());
      if (!Number.isFinite(wind)) throw new Error('Fill SWD requires a valid slider wind anchor');
      const anchor = wrap360(wind);
      const { series, stats } = await deps.requests.fillSeries({ settings, anchorDeg: anchor });
      const counters = `outside-anchor:${stats.skipOutsideAnchor ?? 0}, one-tack:${stats.skipOneTack ?? 0}, low-points:${stats.skipFewPoints ?? 0}`;
      if (series.length === 0) {
        setStatus(`Fill SWD: no valid v2 windows; existing SWD kept (anchor:${anchor}deg +/-${settings.maxDeviationDeg}deg, ${counters}).`);
        return { status: 'empty', settings };
      }
      const intervalMs = Math.max(1000, settings.intervalSec * 1000);
      const summary = await deps.writeSubsets(series, intervalMs);
      mutationResults = summary.mutationResults ?? [];
      generated = series.map((p) => ({ ts: p.ts, v: p.v, confidence: p.confidence }));
      const last = generated[generated.length - 1];
      deps.setValues?.({ swd: last.v, confidence: last.confidence, orientationSource: 'fill_slider_anchor', diagnostics: { reason: 'filled', ...stats } });
      setStatus(`Fill SWD v2 done (w:${settings.windowSec}s i:${settings.intervalSec}s anchor:${anchor}deg max-from-slider:${settings.maxDeviationDeg}deg;`
        + ` keep:${stats.kept ?? generated.length}/${stats.windows ?? generated.length}; outside-anchor:${stats.skipOutsideAnchor ?? 0};`
        + ` one-tack:${stats.skipOneTack ?? 0})`);
      deps.setPageStatus?.(`Fill SWD v2: generated ${generated.length} points within ${settings.maxDeviationDeg}deg of slider wind ${anchor}deg`
        + ` (window ${settings.windowSec}s, interval ${settings.intervalSec}s).`);
      return { status: 'filled', settings, summary };
    } catch (error) {
      mutationResults = error?.summary?.mutationResults ?? mutationResults;
      setStatus(`Fill SWD failed: ${error?.message ?? error}`);
      return { status: 'failed', error };
    } finally {
      let renderRan = false;
      if (mutationResults.length > 0) {
        try {
          renderRan = deps.applyEffects?.(mutationResults)?.renderRan === true;
        } catch (error) {
          setStatus(`Fill SWD model refresh failed: ${error?.message ?? error}`);
        }
      }
      if (!renderRan) deps.requestQuietRedraw?.();
      unlock();
    }
  }

  function summaryLine(formatTime = (ts) => new Date(ts).toISOString()) {
    if (!generated || generated.length === 0) return status;
    return `${status} | points: ${generated.length} (${formatTime(generated[0].ts)} -> ${formatTime(generated[generated.length - 1].ts)})`;
  }

  return Object.freeze({
    fill,
    getSettings: () => ({ ...settings }),
    getGeneratedSeries: () => (generated ? generated.map((p) => ({ ...p })) : null),
    getStatus: () => status,
    isRunning: () => running,
    summaryLine,
    dispose: () => {
      if (watchdog !== null) clearTimer(watchdog);
      watchdog = null;
    },
  });
}

// The popup and the long press that opens it. elements: popup (its .popup-body is filled),
// button (the suggest button); deps: fillRuntime, open(popup) / close(popup) (the page's popup
// stack), formatTime(ts), setTimeout/clearTimeout.
export function createAppSwdPopupRuntimeUtils({ documentRef, popup, button, fillRuntime, open, close, formatTime, setTimeout: setTimer = (fn, ms) => setTimeout(fn, ms), clearTimeout: clearTimer = (id) => clearTimeout(id) } = {}) {
  if (!documentRef || !popup || !button || !fillRuntime) throw new Error('SWD popup requires its document, popup, button and fill runtime');
  const body = popup.querySelector('.popup-body') ?? popup;
  const el = (tag, attrs = {}, text) => {
    const node = documentRef.createElement(tag);
    for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const field = (label, name, min, max) => {
    const row = el('label', { class: 'swd-fill-row' });
    const input = el('input', { type: 'number', 'data-swd-fill': name, min: String(min), ...(max ? { max: String(max) } : {}), step: '1' });
    row.append(el('span', {}, label), input);
    return { row, input };
  };
  const windowField = field('Window (sec)', 'windowSec', 30);
  const intervalField = field('Interval (sec)', 'intervalSec', 1);
  const deviationField = field('Max from slider (deg)', 'maxDeviationDeg', 1, 20);
  const fillButton = el('button', { type: 'button', 'data-swd-fill': 'run' }, 'Fill wind');
  const closeButton = el('button', { type: 'button', 'data-swd-fill': 'close' }, 'Close');
  const status = el('div', { class: 'swd-fill-status', role: 'status', 'data-swd-fill': 'status' });
  const actions = el('div', { class: 'swd-fill-actions' });
  actions.append(fillButton, closeButton);
  body.replaceChildren(el('p', { class: 'swd-fill-help' }, 'Suggested Wind Direction from rolling windows.'), windowField.row,
    intervalField.row, deviationField.row, actions, status);

  let pressTimer = null;
  let longPressConsumed = false;
  const isOpen = () => !popup.classList.contains('hidden');

  function refreshInputs() {
    const settings = fillRuntime.getSettings();
    windowField.input.value = String(settings.windowSec);
    intervalField.input.value = String(settings.intervalSec);
    deviationField.input.value = String(settings.maxDeviationDeg);
  }
  function refreshSummary() {
    status.textContent = fillRuntime.summaryLine(formatTime);
    fillButton.textContent = fillRuntime.isRunning() ? 'Running...' : 'Fill wind';
    fillButton.disabled = fillRuntime.isRunning();
  }

  // Opened beside the button, above it (the controls dock lies at the bottom), inside the workspace.
  function show() {
    refreshInputs();
    refreshSummary();
    open(popup);
    const box = button.getBoundingClientRect();
    const area = popup.offsetParent;
    const parent = area?.getBoundingClientRect?.() ?? { left: 0, top: 0 };
    const room = (area?.clientWidth ?? 0) - (popup.offsetWidth ?? 0) - 4;
    popup.style.left = `${Math.max(4, Math.min(box.left - parent.left, room))}px`;
    popup.style.right = 'auto';
    popup.style.top = 'auto';
    popup.style.bottom = `${Math.max(4, (area?.clientHeight ?? 0) - (box.top - parent.top) + 6)}px`;
  }
  const hide = () => close(popup);

  const stopPress = () => {
    if (pressTimer !== null) clearTimer(pressTimer);
    pressTimer = null;
  };
  const onPointerDown = (event) => {
    if (event.button !== 0) return;
    stopPress();
    longPressConsumed = false;
    pressTimer = setTimer(() => {
      pressTimer = null;
      longPressConsumed = true;
      show();
    }, LONG_PRESS_MS);
  };
  const onContextMenu = (event) => {
    if (longPressConsumed) event.preventDefault();
  };
  const onDocumentDown = (event) => {
    if (!isOpen()) return;
    if (popup.contains(event.target) || button.contains(event.target)) return;
    hide();
  };
  const onFill = async () => {
    const running = fillRuntime.fill({ windowSec: windowField.input.value, intervalSec: intervalField.input.value,
      maxDeviationDeg: deviationField.input.value });
    refreshInputs();
    refreshSummary();
    await running;
    refreshInputs();
    refreshSummary();
  };
  const listeners = [
    [button, 'pointerdown', onPointerDown], [button, 'pointerup', stopPress], [button, 'pointercancel', stopPress],
    [button, 'pointerleave', stopPress], [button, 'contextmenu', onContextMenu], [documentRef, 'mousedown', onDocumentDown],
    [fillButton, 'click', onFill], [closeButton, 'click', hide],
  ];
  for (const [target, type, handler] of listeners) target.addEventListener(type, handler);

  return Object.freeze({
    show,
    hide,
    isOpen,
    refreshSummary,
    // True once for the click that ends a long press, which must not apply a suggestion.
    consumeLongPressTrigger() {
      const consumed = longPressConsumed;
      longPressConsumed = false;
      return consumed;
    },
    dispose() {
      stopPress();
      for (const [target, type, handler] of listeners) target.removeEventListener(type, handler);
    },
  });
}
