// The main controller's draw pipeline: the interaction revision, the low-latency interaction
// window, the window refresh registry over the workspace's windows, the draw-pass coordinator,
// and the one draw entry point that walks the windows in a fixed order. Windows attach their
// renderers by refresh key; a window with none keeps its empty state.
import { createWindowRefreshRegistryRuntime } from './window-refresh-registry.mjs';
import { createDrawPassCoordinatorRuntime } from './draw-pass-coordinator.mjs';
import { createAdaptivePreviewRuntime } from './adaptive-preview.mjs';

// Refresh key -> the workspace windows it draws (visible when any of them is).
export const WINDOW_REFRESH_TARGETS = Object.freeze({
  track: ['trackNewWindow'],
  graph: ['graphWindow'],
  video: ['videoWindow'],
  tuning: ['tuningWindow'],
  compass: ['compassWindow'],
  polar: ['polarWindow'],
  xy: ['xyWindow'],
  boxplot: ['boxplotWindow'],
  distribution: ['distributionWindow'],
  table: ['tableWindow'],
  segments: ['segmentsWindow'],
  boat: ['boatWindow'],
  start: ['startWindow'],
  buttons: ['buttonsWindow'],
  maneuvers: ['maneuversTrackWindow', 'maneuversGraphWindow', 'maneuversListWindow', 'maneuversSummaryWindow'],
});

const SKIP_FLAG = Object.freeze({
  track: 'skipTrack', polar: 'skipPolar', table: 'skipTable', graph: 'skipGraph', boxplot: 'skipBoxplot',
  distribution: 'skipDistribution', segments: 'skipSegments', xy: 'skipXY', boat: 'skipBoat', start: 'skipStart',
});
// The order of a pass after the compass and the track map; a checkpoint key ends a stale pass.
const PASS_ORDER = Object.freeze(['table', 'video', 'race', 'tuning', 'buttons', 'graph', 'boxplot', 'distribution', 'segments', 'xy', 'boat', 'start', 'polar', 'maneuvers']);
const CHECKPOINTS = new Set(['table', 'race', 'buttons', 'graph', 'boxplot', 'distribution', 'segments', 'xy', 'boat']);
const TIME_ONLY_PARTS = Object.freeze(['time:slider', 'time:key_', 'time:graph_drag', 'time:input_', 'time:zoom']);
const STAGE_ERROR_DEBOUNCE_MS = 1200;

export const isTimeOnlyReason = (reason) => typeof reason === 'string'
  && (reason.startsWith('time:') || TIME_ONLY_PARTS.some((part) => reason.includes(part)));

const errorText = (error) => (error && error.message ? error.message : String(error));

export function createDrawPipelineRuntime({
  applicationReads,
  isWindowVisible,
  scheduler = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) },
  now = () => Date.now(),
  isLogLoading = () => false,
  isPrimarySliderInteracting = () => false,
  isTimeSliderDragging = () => false,
  isPointerActive = () => false,
  hasDrawableTrackInput = () => false,
  markRefreshPending = () => {},
  debugLog = () => {},
} = {}) {
  if (typeof isWindowVisible !== 'function') throw new Error('Draw pipeline requires window visibility');
  let revision = 0;
  let lowLatencyUntil = 0;
  let passes = 0;
  let lastPass = null;
  const renderers = new Map();
  const cancellers = new Map();
  const dirty = [];
  const stageErrors = new Map();
  const adaptive = createAdaptivePreviewRuntime();
  let coordinator = null;

  const keyVisible = (key) => WINDOW_REFRESH_TARGETS[key].some((id) => isWindowVisible(id) === true);
  const isLowLatencyInteractionActive = () => now() < lowLatencyUntil;

  const registry = createWindowRefreshRegistryRuntime({
    applicationReads,
    entries: Object.keys(WINDOW_REFRESH_TARGETS).map((key) => ({
      key,
      isVisible: () => keyVisible(key),
      render: (payload) => {
        const render = renderers.get(key);
        return render ? render(payload) : undefined;
      },
    })),
    admit: (key, phase) => {
      if (key !== 'track' && coordinator && coordinator.isOpeningTrackPriorityActive()) {
        return { status: 'deferred', reason: 'opening_track_priority' };
      }
      if (phase !== 'interactive-primary' && isPointerActive()) return { status: 'deferred', reason: 'pointer_active' };
      return true;
    },
    markDirty: (key) => dirty.push(key),
    consumeDirty: () => dirty.splice(0),
    debug: (event, fields) => debugLog(`[render] ${event} ${JSON.stringify(fields)}`, 'DEBUG'),
  });

  function logStageError(stage, message) {
    const id = `${stage}\u0000${message}`;
    const at = now();
    const last = stageErrors.get(id);
    if (last !== undefined && at - last < STAGE_ERROR_DEBOUNCE_MS) return;
    stageErrors.set(id, at);
    debugLog(`Draw stage failed [${stage}]: ${message}`, 'WARN');
  }

  // One window of a pass: a deferred window is marked dirty by the registry; a failed one is logged.
  function drawWindow(key, reason, outcomes) {
    let outcome;
    try {
      outcome = registry.request(key, { reason, revision });
    } catch (error) {
      outcome = { status: 'failed', reason: errorText(error), key };
    }
    if (outcome.status === 'failed') logStageError(key, outcome.reason);
    if (outcome.status === 'accepted_async') {
      outcome.completion.then((done) => {
        if (done === 'failed') logStageError(key, 'asynchronous render failed');
      });
    }
    outcomes[key] = outcome.status;
  }

  // Windows drawn by the pass without a refresh key ("values", "race"): {isVisible(), render(payload)}.
  const passWindows = new Map();
  function drawPassWindow(name, reason, outcomes) {
    const entry = passWindows.get(name);
    if (!entry || entry.isVisible() !== true) return;
    try {
      entry.render({ reason, revision });
      outcomes[name] = 'accepted';
    } catch (error) {
      logStageError(name, errorText(error));
      outcomes[name] = 'failed';
    }
  }

  function draw(options = {}) {
    const reason = typeof options.reason === 'string' && options.reason !== '' ? options.reason : 'draw';
    if (isLogLoading() && !options.allowWhileLoading) {
      markRefreshPending(reason);
      return { status: 'pending', reason };
    }
    const started = now();
    const startRevision = revision;
    const fastPreview = options.interactionFastPreview === true;
    const lowLatency = fastPreview || (isLowLatencyInteractionActive() && !options.forceSettledTrack);
    const timeOnly = isTimeOnlyReason(reason);
    const skipped = (key) => SKIP_FLAG[key] !== undefined && options[SKIP_FLAG[key]] === true;
    const outcomes = {};
    let status = 'completed';
    passes += 1;
    if (!lowLatency) drawWindow('compass', reason, outcomes);
    if (!skipped('track')) drawWindow('track', reason, outcomes);
    for (const key of PASS_ORDER) {
      if (CHECKPOINTS.has(key) && revision !== startRevision) {
        status = 'cancelled';
        break;
      }
      if (key === 'table') {
        if (!skipped(key) && !lowLatency) drawWindow(key, reason, outcomes);
        // The values window has no refresh key: it draws after the table, outside low-latency
        // and time-only passes.
        if (!lowLatency && !timeOnly) drawPassWindow('values', reason, outcomes);
        continue;
      }
      // Nor has the race window: after the video window, outside low-latency and time-only passes.
      if (key === 'race') {
        if (options.skipRace !== true && !lowLatency && !timeOnly) drawPassWindow('race', reason, outcomes);
        continue;
      }
      if (skipped(key)) continue;
      if ((key === 'table' || key === 'buttons') && lowLatency) continue;
      if (key === 'video' && (lowLatency || timeOnly)) continue;
      if (key === 'graph' && isTimeSliderDragging() && timeOnly && !fastPreview && !options.forceGraphDrawWhileSliderActive) continue;
      if (key === 'start' && fastPreview) continue;
      drawWindow(key, reason, outcomes);
    }
    if (lowLatency) adaptive.noteFrame(now() - started);
    lastPass = { reason, revision: startRevision, status, outcomes };
    return lastPass;
  }

  coordinator = createDrawPassCoordinatorRuntime({
    scheduler,
    profiler: { now },
    getRevision: () => revision,
    isLowLatencyInteractionActive,
    isPrimarySliderInteracting,
    isLogLoading,
    isTrackVisible: () => keyVisible('track'),
    hasDrawableTrackInput,
    draw,
    markRefreshPending,
    report: (event, fields) => debugLog(`[render] ${event} ${JSON.stringify(fields || {})}`, 'DEBUG'),
  });

  function markInteractiveInput({ reason = 'input' } = {}) {
    revision += 1;
    coordinator.resetForInteraction();
    return { revision, reason };
  }

  // A window that comes into view gets its own refresh at once.
  function handleWindowShown(windowId, reason = 'window:shown') {
    const key = Object.keys(WINDOW_REFRESH_TARGETS).find((k) => WINDOW_REFRESH_TARGETS[k].includes(windowId));
    if (!key) return null;
    const outcomes = {};
    drawWindow(key, reason, outcomes);
    return outcomes[key];
  }

  return Object.freeze({
    draw,
    registry,
    coordinator,
    adaptivePreview: adaptive,
    registerWindowRenderer: (key, render) => {
      if (!Object.hasOwn(WINDOW_REFRESH_TARGETS, key)) throw new Error(`Unknown window refresh key: ${key}`);
      if (typeof render !== 'function') throw new Error(`Window renderer for ${key} must be a function`);
      renderers.set(key, render);
      return () => {
        if (renderers.get(key) === render) renderers.delete(key);
      };
    },
    handleWindowShown,
    // A window the pass draws without a refresh key ("values" after the table, "race" after the video).
    registerPassWindow: (name, { isVisible, render }) => {
      if (typeof isVisible !== 'function' || typeof render !== 'function') throw new Error(`Pass window ${name} needs isVisible and render`);
      const entry = { isVisible, render };
      passWindows.set(name, entry);
      return () => {
        if (passWindows.get(name) === entry) passWindows.delete(name);
      };
    },
    registerWindowCanceller: (key, cancel) => {
      if (!Object.hasOwn(WINDOW_REFRESH_TARGETS, key)) throw new Error(`Unknown window refresh key: ${key}`);
      cancellers.set(key, cancel);
    },
    cancelWindowWork: (key, reason) => {
      const cancel = cancellers.get(key);
      if (typeof cancel === 'function') cancel(reason);
    },
    markWindowDirty: (key) => {
      if (Object.hasOwn(WINDOW_REFRESH_TARGETS, key)) dirty.push(key);
    },
    refreshWindow: (key, reason) => {
      const outcomes = {};
      drawWindow(key, reason, outcomes);
      return outcomes[key];
    },
    markInteractiveInput,
    getRevision: () => revision,
    beginLowLatencyInteraction: (duration = 240) => {
      lowLatencyUntil = Math.max(lowLatencyUntil, now() + Math.max(60, Number(duration) || 0));
    },
    endLowLatencyInteraction: () => {
      lowLatencyUntil = 0;
    },
    isLowLatencyInteractionActive,
    dispose: () => coordinator.cancel(),
    getSnapshot: () => ({ revision, passes, lastPass, keys: registry.getKeys(), coordinator: coordinator.getSnapshot() }),
  });
}

// The shared application reads over the module's synchronous host entry point.
export function createApplicationReads(readJson) {
  return Object.freeze({
    read: (operation, fields = {}) => {
      const text = readJson(JSON.stringify({ contractName: 'TillerwiseApplicationReadRequest', contractVersion: 1, operation, ...fields }));
      const answer = JSON.parse(text);
      return answer && typeof answer === 'object' ? answer.result : null;
    },
  });
}

// A host surface id as a window refresh key ("maneuvers-list" draws with "maneuvers").
export function refreshKeyForSurface(surfaceId) {
  const id = typeof surfaceId === 'string' ? surfaceId.trim() : '';
  if (id.startsWith('maneuvers')) return 'maneuvers';
  return Object.hasOwn(WINDOW_REFRESH_TARGETS, id) ? id : null;
}

// The windows' answer to a fleet-role change: cancel, then mark dirty the windows that are not
// refreshed, then refresh, then (on a zero-delay timer, latest request wins) recompute the analysis.
export function createFleetRoleRefreshHandler({
  pipeline,
  recomputeAnalysis = () => {},
  scheduler = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) },
} = {}) {
  let recomputeTimer = null;
  return function handleFleetRoleTransition(fleetRoles, transition) {
    const effects = Array.isArray(transition && transition.effects) ? transition.effects : [];
    const keysOf = (type) => {
      const keys = [];
      for (const effect of effects) {
        const key = effect && effect.type === type ? refreshKeyForSurface(effect.surfaceId) : null;
        if (key && !keys.includes(key)) keys.push(key);
      }
      return keys;
    };
    const refreshed = keysOf('refresh-surface');
    for (const key of keysOf('cancel-surface')) pipeline.cancelWindowWork(key, 'fleet-role-change');
    for (const key of keysOf('mark-surface-dirty')) if (!refreshed.includes(key)) pipeline.markWindowDirty(key);
    for (const key of refreshed) pipeline.refreshWindow(key, 'fleet-role-change');
    const recompute = effects.filter((effect) => effect && effect.type === 'recompute-analysis-control').pop();
    if (recompute) {
      if (recomputeTimer !== null) scheduler.clearTimeout(recomputeTimer);
      const request = {
        primaryFocusLogId: typeof recompute.primaryFocusLogId === 'string' && recompute.primaryFocusLogId !== '' ? recompute.primaryFocusLogId : null,
        fleetRoleRevision: recompute.fleetRoleRevision,
      };
      recomputeTimer = scheduler.setTimeout(() => {
        recomputeTimer = null;
        recomputeAnalysis(request);
      }, 0);
    }
    return { cancelled: keysOf('cancel-surface'), refreshed };
  };
}
