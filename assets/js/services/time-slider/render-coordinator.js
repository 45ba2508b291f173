// Turns the stream of time-slider moves into numbered interaction tokens: a fast track pass per
// animation frame and a paced fast graph pass for the newest token, then, once the user pauses or
// lets go, the settled selection refresh and the slower redraws of every visible window.

const TOKEN_HISTORY = 24;
const DEFAULT_SETTLED_MS = 500;
const MIN_SETTLED_MS = 16;
const TRACK_REFINEMENT_DELAY_MS = 48;
const GRAPH_BARRIER_MS = 24;
const GRAPH_INTERVAL_MS = Math.round(1000 / 30);
const GRAPH_INTERVAL_SHARED_MS = 24;
const SLOW_GRAPH_QUEUE_MS = 48;
const PERF_WARN_MS = 80;
const PERF_ERROR_MS = 1000;
const SETTLED_PHASES = Object.freeze(['settled-analysis', 'settled-secondary']);

export const TIME_RANGE_CHANGED_MESSAGE = 'The Time range changed. Open the clip preview again.';

export function parseTokenFromReason(reason) {
  const match = /(?:^|\W)tsc:t(\d+)/i.exec(String(reason ?? ''));
  return match ? Number.parseInt(match[1], 10) : null;
}

export function graphPassFromReason(reason) {
  const text = String(reason ?? '');
  if (text.includes('graph_fast')) return 'fast';
  if (text.includes('graph_slow')) return 'slow';
  return null;
}

// The registry as the coordinator sees it: windows that are not built yet are not visible.
export function restrictRegistryToBuiltWindows(registry, builtKeys) {
  const built = new Set(builtKeys);
  return Object.freeze({
    request: (key, payload) => (built.has(key) ? registry.request(key, payload) : { status: 'hidden', key }),
    isVisible: (key) => built.has(key) && registry.isVisible(key) === true,
    getKeysForPhase: (phase) => (registry.getKeysForPhase(phase) ?? []).filter((key) => built.has(key)),
    consumeDirtyKeys: () => (registry.consumeDirtyKeys() ?? []).filter((key) => built.has(key)),
  });
}

export function createTimeSliderRenderCoordinator(options = {}) {
  const registry = options.windowRefreshRegistry ?? options.registry;
  if (!registry || !['request', 'isVisible', 'getKeysForPhase', 'consumeDirtyKeys'].every((name) => typeof registry[name] === 'function')) {
    throw new Error('Time slider render coordinator requires the window refresh registry');
  }
  const frameContract = options.trackFrameEventContract;
  if (typeof frameContract?.assert !== 'function') throw new Error('Time slider render coordinator requires TillerwiseTrackFrameEvent/v1');
  const platform = options.platformServices ?? {};
  const scheduler = platform.scheduler ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };
  const now = typeof platform.profiler?.now === 'function' ? () => platform.profiler.now()
    : typeof platform.clock?.nowMs === 'function' ? () => platform.clock.nowMs() : () => Date.now();
  const requestFrame = options.requestAnimationFrame ?? platform.requestAnimationFrame
    ?? (typeof globalThis.requestAnimationFrame === 'function' ? (fn) => globalThis.requestAnimationFrame(fn) : (fn) => scheduler.setTimeout(fn, 16));
  const cancelFrame = options.cancelAnimationFrame ?? platform.cancelAnimationFrame
    ?? (typeof globalThis.cancelAnimationFrame === 'function' ? (id) => globalThis.cancelAnimationFrame(id) : (id) => scheduler.clearTimeout(id));
  const log = (text, level = 'DEBUG') => {
    try {
      options.debugLog?.(text, level);
    } catch {
      // logging cannot stop a draw
    }
  };
  const call = (name, ...args) => (typeof options[name] === 'function' ? options[name](...args) : undefined);
  const primaryMs = Math.max(MIN_SETTLED_MS, Number(options.settledDelayMs) || DEFAULT_SETTLED_MS);
  const secondaryMs = Math.max(primaryMs, Number(options.secondarySettledDelayMs) || DEFAULT_SETTLED_MS);

  let activeToken = 0;
  let pointerActive = false;
  let runCounter = 0;
  const runs = new Map();
  const tokens = new Map();
  let pendingFastTrack = null;
  let frameHandle = null;
  let pendingFastGraph = null;
  let graphTimer = null;
  let graphBarrierTimer = null;
  let lastFastGraphAt = -Infinity;
  let lastPresentedFastTrackToken = 0;
  let refinement = null;
  let refinementTimer = null;
  let primaryTimer = null;
  let secondaryTimer = null;
  let queuedSlowGraph = null;
  let settledReason = 'time:slider_move';
  const selectionWaiters = new Set();

  const isVisible = (key) => {
    try {
      return registry.isVisible(key) === true;
    } catch {
      return false;
    }
  };
  const reasonFor = (record, token, stage) => `${record?.baseReason ?? 'time:slider_move'}|tsc:t${token}|${stage}`;
  const clear = (id) => { if (id !== null && id !== undefined) scheduler.clearTimeout(id); return null; };

  function cancelRun(key, why) {
    const run = runs.get(key);
    if (!run) return;
    runs.delete(key);
    if (key === 'track') call('cancelTrackNew', why);
    else if (key === 'graph') call('cancelGraph', why);
    log(`Time coordinator cancel | window=${key} | reason=${why}`, 'WARN');
  }

  function dispatch(key, stage, token, payload) {
    const run = { runId: ++runCounter, token, stage, waitForCompletion: false };
    runs.set(key, run);
    let answer;
    try {
      answer = registry.request(key, payload);
    } catch (error) {
      runs.delete(key);
      log(`Time coordinator dispatch failed | window=${key} | stage=${stage} | msg=${error?.message ?? error}`, 'WARN');
      return null;
    }
    if (!answer || (answer.status !== 'accepted' && answer.status !== 'accepted_async')) {
      if (runs.get(key) === run) runs.delete(key);
      return null;
    }
    if (answer.completion && typeof answer.completion.then === 'function') {
      run.waitForCompletion = true;
      answer.completion.then(() => { if (runs.get(key) === run && key !== 'track') runs.delete(key); },
        (error) => {
          if (runs.get(key) === run) runs.delete(key);
          log(`Time coordinator dispatch failed | window=${key} | stage=${stage} | msg=${error?.message ?? error}`, 'WARN');
        });
    } else if (key !== 'track') {
      runs.delete(key);
    }
    return answer;
  }

  function recordOf(token) {
    return tokens.get(token) ?? null;
  }

  function runSettledSelection(token) {
    const record = recordOf(token);
    if (!record) return Promise.resolve(null);
    if (!record.selectionRan) {
      record.selectionRan = true;
      record.selectionPending = Promise.resolve()
        .then(() => call('refreshSelectionForTimeCoordinator', { token, reason: reasonFor(record, token, 'selection') }))
        .catch((error) => {
          log(`Time coordinator Selection refresh failed | token=${token} | msg=${error?.message ?? error}`, 'WARN');
          return null;
        });
      for (const waiter of [...selectionWaiters]) if (waiter.token === token) waiter.attach(record.selectionPending);
    }
    return record.selectionPending;
  }

  function perf(started, stages) {
    const total = now() - started;
    if (total < PERF_WARN_MS) return;
    const detail = stages.map(([name, ms]) => `${name}:${Math.round(ms)}`).join(' ');
    log(`TSCPERF total=${Math.round(total)}ms stages=${detail}`, total >= PERF_ERROR_MS ? 'ERROR' : 'WARN');
  }

  // Fast track: one per animation frame, for the newest pending token.
  function scheduleFastTrack(token) {
    pendingFastTrack = { token };
    if (frameHandle === null) frameHandle = requestFrame(() => { frameHandle = null; runFastTrack(); });
  }

  function runFastTrack() {
    const pendingPass = pendingFastTrack;
    pendingFastTrack = null;
    if (!pendingPass || pendingPass.token !== activeToken) return;
    const token = pendingPass.token;
    const record = recordOf(token);
    if (!isVisible('track')) {
      if (record) record.fastTrackDone = true;
      releaseGraphBarrier(token);
      return;
    }
    const snapshot = call('getTrackNewSnapshot');
    if (!snapshot || !snapshot.canvas || !(snapshot.pointCount > 0 || snapshot.hasPoints === true)) {
      if (snapshot && !(snapshot.pointCount > 0 || snapshot.hasPoints === true)) call('cancelTrackNew', 'no points');
      if (record) record.fastTrackDone = true;
      releaseGraphBarrier(token);
      return;
    }
    const answer = dispatch('track', 'track_fast', token, {
      eventType: 'time-change', revision: snapshot.revision ?? null, windAngleDeg: snapshot.windAngleDeg ?? null,
      timeRange: snapshot.timeRange ?? null, width: Math.max(1, Number(snapshot.width) || 1), height: Math.max(1, Number(snapshot.height) || 1),
      center: snapshot.center ?? null, fastPreviewOnly: true, pipelineToken: token, reason: reasonFor(record, token, 'track_fast'),
    });
    if (!answer && record) {
      record.fastTrackDone = true;
      releaseGraphBarrier(token);
    }
  }

  function graphPolicy() {
    const both = isVisible('track') && isVisible('graph');
    let policy = null;
    try {
      policy = call('getGraphPolicy', { bothVisible: both }) ?? null;
    } catch (error) {
      log(`Time coordinator graph policy failed | msg=${error?.message ?? error}`, 'WARN');
    }
    return { both, suspended: policy?.suspended === true, intervalMs: both ? GRAPH_INTERVAL_SHARED_MS : GRAPH_INTERVAL_MS,
      quality: both ? 'degraded' : 'normal', minLodFactor: both ? 18 : 1 };
  }

  function scheduleFastGraph(token) {
    pendingFastGraph = { token };
    pumpFastGraph();
  }

  function releaseGraphBarrier(token) {
    if (pendingFastGraph && pendingFastGraph.token === token) {
      graphBarrierTimer = clear(graphBarrierTimer);
      pumpFastGraph();
    }
  }

  function pumpFastGraph() {
    const pendingPass = pendingFastGraph;
    if (!pendingPass || graphTimer !== null) return;
    if (pendingPass.token !== activeToken) {
      pendingFastGraph = null;
      return;
    }
    const record = recordOf(pendingPass.token);
    if (!isVisible('graph')) {
      pendingFastGraph = null;
      if (record) record.fastGraphDone = true;
      return;
    }
    const policy = graphPolicy();
    if (policy.suspended) {
      pendingFastGraph = null;
      if (record) record.fastGraphDone = true;
      return;
    }
    // The graph waits for the track's fast frame, at most until 24 ms after the move.
    if (policy.both && record && !record.fastTrackDone && lastPresentedFastTrackToken !== pendingPass.token) {
      const waited = now() - record.moveAt;
      if (waited < GRAPH_BARRIER_MS) {
        if (graphBarrierTimer === null) {
          graphBarrierTimer = scheduler.setTimeout(() => { graphBarrierTimer = null; pumpFastGraph(); }, GRAPH_BARRIER_MS - waited);
        }
        return;
      }
    }
    const wait = lastFastGraphAt + policy.intervalMs - now();
    if (wait > 0) {
      graphTimer = scheduler.setTimeout(() => { graphTimer = null; pumpFastGraph(); }, wait);
      return;
    }
    pendingFastGraph = null;
    lastFastGraphAt = now();
    const token = pendingPass.token;
    dispatch('graph', 'graph_fast', token, { eventType: 'time-change', reason: reasonFor(record, token, 'graph_fast'), pipelineToken: token,
      cachedOnly: true, includeManeuverNumbers: false, quality: policy.quality, minLodFactor: policy.minLodFactor });
    if (record) record.fastGraphDispatched = true;
  }

  function dispatchSlowTrack(token) {
    const record = recordOf(token);
    if (!isVisible('track') || token !== activeToken) return;
    dispatch('track', 'track_slow', token, { eventType: 'time-change', fastPreviewOnly: false, pipelineToken: token,
      reason: reasonFor(record, token, 'track_slow') });
  }

  function dispatchSlowGraph(token) {
    queuedSlowGraph = clear(queuedSlowGraph);
    const record = recordOf(token);
    if (!isVisible('graph') || token !== activeToken) return;
    dispatch('graph', 'graph_slow', token, { eventType: 'time-change', reason: reasonFor(record, token, 'graph_slow'), pipelineToken: token,
      cachedOnly: false, includeManeuverNumbers: true, settledLod: true });
  }

  function armRefinement(token) {
    refinementTimer = clear(refinementTimer);
    if (pointerActive || token !== activeToken || lastPresentedFastTrackToken !== token) return;
    const record = recordOf(token);
    const snapshot = call('getTrackNewSnapshot');
    refinement = { token, baseReason: record?.baseReason, presentedAt: now(), signature: snapshot?.signature ?? null, done: false };
    const held = refinement;
    refinementTimer = scheduler.setTimeout(async () => {
      refinementTimer = null;
      if (refinement !== held || held.token !== activeToken || pointerActive) return;
      if ((call('getTrackNewSnapshot')?.signature ?? null) !== held.signature) return;
      await runSettledSelection(held.token);
      if (refinement === held && held.token === activeToken) dispatchSlowTrack(held.token);
    }, TRACK_REFINEMENT_DELAY_MS);
  }

  function armSettled(reason) {
    settledReason = reason ?? settledReason;
    primaryTimer = clear(primaryTimer);
    secondaryTimer = clear(secondaryTimer);
    if (pointerActive) {
      call('markSecondaryWindowsDirty');
      return;
    }
    const token = activeToken;
    if (isVisible('graph')) primaryTimer = scheduler.setTimeout(() => { primaryTimer = null; settlePrimary(token); }, primaryMs);
    secondaryTimer = scheduler.setTimeout(() => { secondaryTimer = null; settleSecondary(token); }, secondaryMs);
  }

  // Whether the settled passes of `token` are no longer the coordinator's to draw.
  const settledElsewhere = (token) => token !== activeToken || recordOf(token)?.settledBy != null;

  async function settlePrimary(token) {
    if (settledElsewhere(token) || pointerActive) return;
    const started = now();
    await runSettledSelection(token);
    const selectionMs = now() - started;
    if (settledElsewhere(token)) return;
    if (refinement && refinement.token === token && !refinement.done && runs.has('track')) {
      queuedSlowGraph = scheduler.setTimeout(() => dispatchSlowGraph(token), SLOW_GRAPH_QUEUE_MS);
    } else {
      dispatchSlowGraph(token);
    }
    perf(started, [['selection', selectionMs], ['graph_slow', now() - started - selectionMs]]);
  }

  async function settleSecondary(token) {
    if (settledElsewhere(token) || pointerActive) return;
    const started = now();
    await runSettledSelection(token);
    const selectionMs = now() - started;
    if (settledElsewhere(token)) return;
    const dirty = registry.consumeDirtyKeys() ?? [];
    const phaseKeys = SETTLED_PHASES.flatMap((phase) => registry.getKeysForPhase(phase) ?? []);
    const keys = (dirty.length > 0 ? phaseKeys.filter((key) => dirty.includes(key)) : phaseKeys).filter((key) => isVisible(key));
    const record = recordOf(token);
    for (const key of keys) dispatch(key, 'settled', token, { eventType: 'time-change', reason: reasonFor(record, token, 'settled'), pipelineToken: token });
    perf(started, [['selection', selectionMs], ['settled', now() - started - selectionMs]]);
  }

  function handleMove(reason = 'time:slider_move', opts = {}) {
    activeToken += 1;
    const token = activeToken;
    for (const key of [...tokens.keys()]) if (key < token - TOKEN_HISTORY) tokens.delete(key);
    tokens.set(token, { moveAt: now(), baseReason: String(reason || 'time:slider_move'), fastTrackDone: false, fastGraphDone: false,
      slowTrackDone: false, slowGraphDone: false, selectionRan: false, selectionPending: null });
    for (const waiter of [...selectionWaiters]) if (waiter.token < token) waiter.fail();
    refinement = null;
    refinementTimer = clear(refinementTimer);
    queuedSlowGraph = clear(queuedSlowGraph);
    for (const key of [...runs.keys()]) {
      const run = runs.get(key);
      if (key === 'track' && run.stage === 'track_fast') {
        runs.delete(key);
        call('cancelTrackNew', `new move token=${token}`);
      } else {
        cancelRun(key, `new move token=${token}`);
      }
    }
    armSettled(reason);
    if (opts?.suppressFastPass === true) {
      const record = recordOf(token);
      record.fastTrackDone = true;
      record.fastGraphDone = true;
      return token;
    }
    scheduleFastTrack(token);
    if (pointerActive && isVisible('track')) recordOf(token).fastGraphDone = true;
    else scheduleFastGraph(token);
    return token;
  }

  function handleRelease(reason = 'time:slider_release') {
    pointerActive = false;
    if (pendingFastTrack) {
      if (frameHandle !== null) cancelFrame(frameHandle);
      frameHandle = null;
      runFastTrack();
    }
    armRefinement(activeToken);
    armSettled(reason);
  }

  async function handleProgrammaticChange(reason = 'time:programmatic', opts = {}) {
    const token = handleMove(reason, { suppressFastPass: opts?.selectionFirst === true });
    handleRelease(`${reason}:release`);
    if (opts?.selectionFirst === true || opts?.graphSlowImmediate === true) {
      await runSettledSelection(token);
      if (token !== activeToken) return token;
      if (opts.selectionFirst === true) dispatchSlowTrack(token);
      dispatchSlowGraph(token);
    }
    return token;
  }

  // The settled passes of the newest move left to the caller, who redraws every window at that
  // move's settled selection (an opening's analysis); the fast passes are not touched. Answers
  // `resume(redrawn)`: true once that redraw was made, and nothing more is drawn for the move;
  // otherwise the passes are armed again (while the move is still the newest).
  function yieldSettledPasses() {
    const token = activeToken;
    const record = recordOf(token);
    if (!record) return () => {};
    primaryTimer = clear(primaryTimer);
    secondaryTimer = clear(secondaryTimer);
    queuedSlowGraph = clear(queuedSlowGraph);
    record.settledBy = 'caller';
    return (redrawn) => {
      if (record.settledBy !== 'caller') return;
      record.settledBy = redrawn === true ? 'redrawn' : null;
      if (redrawn !== true) {
        if (token === activeToken) armSettled(settledReason);
      } else if ([...selectionWaiters].some((waiter) => waiter.token === token)) {
        // Those waiting on the move's settled selection still get it.
        runSettledSelection(token);
      }
    };
  }

  function setPointerActive(active) {
    const next = active === true;
    if (next === pointerActive) return;
    pointerActive = next;
    if (next) {
      primaryTimer = clear(primaryTimer);
      secondaryTimer = clear(secondaryTimer);
      call('markSecondaryWindowsDirty');
    } else {
      handleRelease('time:pointer_inactive');
    }
  }

  function waitForSettledSelection() {
    const token = activeToken;
    return new Promise((resolve, reject) => {
      const waiter = {
        token,
        attach: (promise) => {
          promise.then((value) => {
            selectionWaiters.delete(waiter);
            if (token !== activeToken) reject(new Error(TIME_RANGE_CHANGED_MESSAGE));
            else resolve(value);
          });
        },
        fail: () => {
          selectionWaiters.delete(waiter);
          reject(new Error(TIME_RANGE_CHANGED_MESSAGE));
        },
      };
      selectionWaiters.add(waiter);
      const record = recordOf(token);
      if (record?.selectionRan) waiter.attach(record.selectionPending);
    });
  }

  // The track window's frame event carries this coordinator's token as its pipeline token.
  function onTrackNewFrameEvent(given) {
    const event = frameContract.assert(given);
    const token = event.pipelineToken > 0 ? event.pipelineToken : parseTokenFromReason(event.reason);
    if (token !== activeToken) return;
    const record = recordOf(token);
    const status = event.status ?? 'presented';
    if (status !== 'presented') {
      runs.delete('track');
      if (record && (event.pass === 'fast' || event.pass === 'fast_wind_drag')) record.fastTrackDone = true;
      releaseGraphBarrier(token);
      return;
    }
    if (event.pass === 'fast' || event.pass === 'fast_wind_drag') {
      if (record) record.fastTrackDone = true;
      lastPresentedFastTrackToken = token;
      runs.delete('track');
      releaseGraphBarrier(token);
      armRefinement(token);
    } else if (event.pass === 'slow') {
      if (record) record.slowTrackDone = true;
      runs.delete('track');
      if (refinement && refinement.token === token) refinement.done = true;
      if (queuedSlowGraph !== null) dispatchSlowGraph(token);
    }
  }

  function onGraphFrameEvent(event = {}) {
    const token = Number.isSafeInteger(event.token) ? event.token : parseTokenFromReason(event.reason);
    const pass = event.pass ?? graphPassFromReason(event.reason);
    const record = recordOf(token);
    if (!record) return;
    if (pass === 'fast') record.fastGraphDone = true;
    if (pass === 'slow') record.slowGraphDone = true;
    const run = runs.get('graph');
    if (run && run.token === token) runs.delete('graph');
  }

  function cancelAll(why = 'cancel all') {
    primaryTimer = clear(primaryTimer);
    secondaryTimer = clear(secondaryTimer);
    refinementTimer = clear(refinementTimer);
    graphTimer = clear(graphTimer);
    graphBarrierTimer = clear(graphBarrierTimer);
    queuedSlowGraph = clear(queuedSlowGraph);
    if (frameHandle !== null) cancelFrame(frameHandle);
    frameHandle = null;
    pendingFastTrack = null;
    pendingFastGraph = null;
    refinement = null;
    for (const key of [...runs.keys()]) cancelRun(key, why);
  }

  return Object.freeze({
    handleMove,
    handleRelease,
    handleProgrammaticChange,
    yieldSettledPasses,
    setPointerActive,
    isPointerActive: () => pointerActive,
    waitForSettledSelection,
    onTrackNewFrameEvent,
    onGraphFrameEvent,
    cancelAll,
    parseTokenFromReason,
    getActiveToken: () => activeToken,
  });
}
