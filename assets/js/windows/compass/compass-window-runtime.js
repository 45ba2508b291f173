// The Compass Analytics window's runtime: turns the window state into a compass request, sends
// one request at a time, keeps only the latest reply and hands snapshots to its UI.
import { TillerwiseCompassPresentationContract as CONTRACT } from './compass-presentation-contract.js';

export const COMPASS_INVALID_RESULT = 'Compass Analytics received an invalid Core result';
export const COMPASS_DEFAULT_MINIMUM_SPEED_KN = 4;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const choice = (value, list, fallback) => (list.some((o) => o.value === value) ? value : fallback);

// The compass feature settings as the window uses them.
export function normalizeCompassSettings(raw) {
  // Only a stored number counts: Number(null) or Number('') would read as 0 kn.
  const value = isObject(raw) && typeof raw.minimumSpeedKn === 'number' ? raw.minimumSpeedKn : NaN;
  return { minimumSpeedKn: Number.isFinite(value) && value >= 0 && value <= 100 ? value : COMPASS_DEFAULT_MINIMUM_SPEED_KN };
}

// The message that refuses a typed minimum speed, or "".
export function validateCompassMinimumSpeed(text) {
  const trimmed = String(text ?? '').trim();
  const value = Number(trimmed);
  if (trimmed === '' || !Number.isFinite(value) || value < 0 || value > 100 || Math.round(value * 2) !== value * 2) return 'Choose a valid minimum speed';
  return '';
}

export function buildCompassRequest(context, state) {
  return {
    ...(isObject(context?.requestContext) ? context.requestContext : {}),
    contractName: 'TillerwiseCompassWindowRequest',
    contractVersion: 1,
    logId: state.logId,
    rangeScope: state.rangeScope,
    sailingMode: state.sailingMode,
    minimumSpeedKn: normalizeCompassSettings(state.settings).minimumSpeedKn,
  };
}

// deps: prepare(request, {signal}) -> payload, getLogs() -> [{logId, title}], getContext() ->
// {revisionKey, requestContext, settings, speedUnit, speedScale}, createUi(runtime) -> UI.
export function createCompassWindowRuntime(deps = {}) {
  if (typeof deps.prepare !== 'function' || typeof deps.getLogs !== 'function' || typeof deps.getContext !== 'function') {
    throw new Error('Compass Analytics requires Core preparation, log inventory and revision context');
  }
  if (typeof deps.createUi !== 'function') throw new Error('Compass Analytics requires its UI');
  const D = CONTRACT.defaults;
  const state = {
    visible: false, disposed: false, generation: 0, logId: null, rangeScope: D.rangeScope, sailingMode: D.sailingMode,
    selectedSector: null, payload: null, pendingKey: null, preparedKey: null, busy: false, error: null,
    settings: normalizeCompassSettings(null),
  };
  const appearance = { transparency: D.transparency, headingOnTop: D.headingOnTop };
  let controller = null;
  let ui = null;
  let mounted = false;
  let lastContext = null;
  let lastLogs = [];
  const hiddenListeners = new Set();

  const logs = () => {
    const list = deps.getLogs();
    return Array.isArray(list) ? list.filter((l) => l && typeof l.logId === 'string' && l.logId !== '') : [];
  };
  function abortPending() {
    controller?.abort?.();
    controller = null;
    state.pendingKey = null;
    state.busy = false;
  }
  function invalidate() {
    abortPending();
    state.generation += 1;
  }
  function requestKey(context) {
    state.settings = normalizeCompassSettings(context?.settings);
    const request = buildCompassRequest(context, state);
    return { request, key: JSON.stringify({ request, revision: context?.revisionKey ?? '' }) };
  }
  function snapshot() {
    const context = lastContext ?? {};
    return {
      visible: state.visible, logId: state.logId, logs: lastLogs.map((l) => ({ ...l })), rangeScope: state.rangeScope,
      sailingMode: state.sailingMode, selectedSector: state.selectedSector, payload: state.payload, busy: state.busy,
      error: state.error, settings: { ...state.settings }, generation: state.generation,
      stale: state.payload !== null && (state.busy || state.error !== null || state.pendingKey !== null),
      speedUnit: context.speedUnit ?? 'kn', speedScale: Number.isFinite(context.speedScale) ? context.speedScale : 1,
      appearance: { ...appearance },
    };
  }
  function render() {
    if (ui && mounted) ui.render(snapshot());
  }
  function mount() {
    if (state.disposed) return false;
    if (!ui) ui = deps.createUi(api);
    if (!mounted) {
      ui.mount?.();
      mounted = true;
    }
    return true;
  }
  function accept(reply, key) {
    state.pendingKey = null;
    state.busy = false;
    controller = null;
    if (!isObject(reply) || reply.contractName !== 'TillerwiseCompassWindowPayload' || reply.contractVersion !== 1 || reply.logId !== state.logId) {
      state.error = COMPASS_INVALID_RESULT;
      state.preparedKey = null;
    } else {
      state.payload = reply;
      state.preparedKey = key;
      state.error = null;
    }
    render();
  }
  function fail(error) {
    state.pendingKey = null;
    state.busy = false;
    controller = null;
    state.error = String(error?.message ?? error ?? '').trim() || 'Analysis could not finish';
    render();
  }
  function draw(reason = 'draw') {
    if (state.disposed || !state.visible) return false;
    mount();
    lastLogs = logs();
    if (!lastLogs.some((l) => l.logId === state.logId)) {
      const next = lastLogs.length > 0 ? lastLogs[0].logId : null;
      if (next !== state.logId) {
        state.logId = next;
        state.payload = null;
        state.selectedSector = null;
        state.preparedKey = null;
        state.error = null;
        invalidate();
      }
    }
    if (state.logId === null) {
      invalidate();
      state.payload = null;
      state.preparedKey = null;
      state.error = null;
      ui?.dismissSettings?.();
      render();
      return true;
    }
    lastContext = deps.getContext() ?? {};
    const { request, key } = requestKey(lastContext);
    if (key === state.preparedKey || key === state.pendingKey) {
      render();
      return true;
    }
    invalidate();
    const generation = state.generation;
    state.pendingKey = key;
    state.busy = true;
    const own = typeof AbortController === 'function' ? new AbortController() : null;
    controller = own;
    render();
    const isStale = () => state.disposed || !state.visible || generation !== state.generation || state.pendingKey !== key;
    // Sent after the current task: changes made in the same task send one request.
    const dropped = {};
    Promise.resolve()
      .then(() => (isStale() ? dropped : deps.prepare(request, { signal: own?.signal, reason })))
      .then((reply) => {
        if (reply === dropped || isStale()) return;
        // A reply for a request whose inputs changed meanwhile is dropped and asked again.
        lastContext = deps.getContext() ?? {};
        if (requestKey(lastContext).key !== key) {
          abortPending();
          draw('changed');
          return;
        }
        accept(reply, key);
      }, (error) => {
        if (isStale()) return;
        fail(error);
      });
    return true;
  }
  function changeChoice(patch) {
    Object.assign(state, patch);
    state.payload = null;
    state.selectedSector = null;
    state.preparedKey = null;
    state.error = null;
    invalidate();
    return draw('choice');
  }
  function show(options) {
    if (state.disposed) return false;
    const logId = typeof options === 'string' ? options : isObject(options) && typeof options.logId === 'string' ? options.logId : null;
    if (logId !== null && logId !== state.logId) {
      state.logId = logId;
      state.payload = null;
      state.selectedSector = null;
      state.preparedKey = null;
      state.error = null;
      invalidate();
    }
    state.visible = true;
    return draw('show');
  }
  function hide() {
    if (!state.visible) return false;
    state.visible = false;
    invalidate();
    ui?.dismissSettings?.();
    for (const listener of [...hiddenListeners]) listener();
    return true;
  }

  const api = Object.freeze({
    mount,
    show,
    hide,
    draw,
    redraw: draw,
    invalidate,
    dismissSettings: () => ui?.dismissSettings?.(),
    resize: () => render(),
    isVisible: () => state.visible,
    getSnapshot: snapshot,
    exportCanvas: () => ui?.exportCanvas?.(snapshot()),
    setLog: (logId) => changeChoice({ logId: String(logId) }),
    setRangeScope: (value) => changeChoice({ rangeScope: choice(value, CONTRACT.options.rangeScopes, D.rangeScope) }),
    setSailingMode: (value) => changeChoice({ sailingMode: choice(value, CONTRACT.options.sailingModes, D.sailingMode) }),
    // Selecting the selected sector again, or a sector without runs, clears the choice.
    selectSector(index) {
      const sector = state.payload?.sectors?.find?.((s) => s.index === index);
      state.selectedSector = sector && sector.runCount > 0 && state.selectedSector !== index ? index : null;
      render();
      return state.selectedSector;
    },
    clearSector() {
      state.selectedSector = null;
      render();
    },
    setAppearance(patch) {
      if (isObject(patch) && Number.isFinite(Number(patch.transparency))) appearance.transparency = Math.min(100, Math.max(0, Number(patch.transparency)));
      if (isObject(patch) && typeof patch.headingOnTop === 'boolean') appearance.headingOnTop = patch.headingOnTop;
      render();
    },
    settingsCommitted: () => draw('settings'),
    retry() {
      state.preparedKey = null;
      state.error = null;
      return draw('retry');
    },
    onHidden(listener) {
      hiddenListeners.add(listener);
      return () => hiddenListeners.delete(listener);
    },
    dispose() {
      if (state.disposed) return;
      invalidate();
      state.disposed = true;
      state.visible = false;
      ui?.dispose?.();
      hiddenListeners.clear();
    },
  });
  return api;
}
