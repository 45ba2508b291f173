// The track window controller: turns the page's redraw requests into track window requests with a
// purpose, hands them to the scene runtime and reports one terminal frame event per accepted token;
// it owns the window's live settings, camera, map underlay, wind preview, picking and snapshots.
import { TRACK_CORE_PAYLOAD_SUPERSEDED } from '../../services/track-scene/core-payload.js';
import { TRACK_DEFAULT_SEA_COLOR } from '../../services/track-scene/track-colors.js';

export { TRACK_DEFAULT_SEA_COLOR };

export const TRACK_SEGMENT_WINNER_LIMITS = Object.freeze({ defaultCount: 10, minimumCount: 3, maximumCount: 30 });
const ZOOM_FIT_SCALE = 0.85;
const ZOOM_DENOMINATOR = 0.95;
const REBUILD_DELAY_MS = 150;
const PERSIST_DELAY_MS = 80;
const FAST_WIND_PRIME_DELAY_MS = 150;
const PICK_POINT_LIMIT = 12000;
const OPENING_ATTEMPTS = 3;

const messageOf = (error) => (error && error.message ? error.message : String(error));
const lower = (value) => String(value ?? '').trim().toLowerCase();
const clampRound = (value, lo, hi, fallback) => (Number.isFinite(Number(value)) ? Math.min(hi, Math.max(lo, Math.round(Number(value)))) : fallback);

export function mapTrackRuntimeStatus(status) {
  const s = lower(status);
  if (s === 'superseded') return 'superseded';
  if (s === 'cancelled' || s === 'canceled' || s === 'disposed') return 'cancelled';
  if (s === 'failed' || s === 'error') return 'failed';
  if (s === 'skipped' || s.startsWith('awaiting_')) return 'skipped';
  return null;
}

// options: canvas, windowElement, toggle, documentRef, settingsOwner, optionsRuntime, createViewState,
// frameEventContract, sceneRuntime (or createSceneRuntime(controllerApi)), mapRuntime, windPreview,
// getOpenLogIds, getPainterPriority, isDeveloperMode, isBoardMovementsChecked, getWindAngle,
// getInteractionRevision, isWindowVisible, onFrameEvent, onPreparedState, onSlowFramePresented,
// requestDraw, getSeaColor, scheduler, devicePixelRatio, initialWindReady, debugLog, getControlUpdateMode.
export function createTrackNewWindowController(options = {}) {
  const canvas = options.canvas;
  if (!canvas || typeof canvas.getContext !== 'function' || !canvas.getContext('2d')) throw new Error('Track Core scene host requires a canvas');
  const owner = options.settingsOwner;
  if (!owner || typeof owner.getFeatureSettings !== 'function') throw new Error('Track feature-settings owner is unavailable');
  if (typeof options.createViewState !== 'function') throw new Error('Track view-state runtime is unavailable');
  const frames = options.frameEventContract;
  if (!frames || typeof frames.create !== 'function') throw new Error('TillerwiseTrackFrameEvent/v1 contract is unavailable');
  const scheduler = options.scheduler ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };
  const debugLog = (text, level = 'DEBUG') => {
    try {
      options.debugLog?.(text, level);
    } catch {
      // logging never stops a frame
    }
  };
  const hook = (name, fallback, ...args) => {
    if (typeof options[name] !== 'function') return fallback;
    try {
      const value = options[name](...args);
      return value === undefined ? fallback : value;
    } catch (error) {
      debugLog(`[track] hook ${name} failed error=${messageOf(error)}`, 'WARN');
      return fallback;
    }
  };
  const view = options.createViewState({ initial: owner.getView?.() });
  const optionsRuntime = options.optionsRuntime ?? null;

  let sequence = 0;
  let currentToken = 0;
  const accepted = new Map();
  const terminal = new Set();
  let lastProjection = null;
  let lastRequest = null;
  let lastPayloadOnScreen = null;
  let lastSlowToken = 0;
  let lastSlowPromise = null;
  let lastPresentedSlowToken = 0;
  // The viewport of the latest settled frame, on screen or on its way: {width, height,
  // scaleFactor, canvasWidth, canvasHeight}; null once none is.
  let slowViewport = null;
  let persistTimer = null;
  let rebuildTimer = null;
  let fastPrimeTimer = null;
  let rebuildRevision = 0;
  let windBarrierClosed = options.initialWindReady === false;
  let pickCache = null;
  let disposed = false;
  let lastCanDraw = null;
  let thickness = null;
  let readyMap = null;
  let mapStatus = { status: 'off', reason: null };

  const sceneRuntime = typeof options.createSceneRuntime === 'function' ? options.createSceneRuntime() : options.sceneRuntime ?? null;
  // The payload on screen goes with its bytes: the scene's kept payload (the one replacing it) takes its place.
  const stopReleases = sceneRuntime?.onPayloadReleased?.((payload) => {
    if (payload !== lastPayloadOnScreen) return;
    lastPayloadOnScreen = sceneRuntime.getLastPayload?.() ?? null;
    pickCache = null;
  }) ?? (() => {});
  const mapRuntime = options.mapRuntime ?? null;
  const windPreview = options.windPreview ?? null;
  const seaColor = () => {
    const given = hook('getSeaColor', null);
    return typeof given === 'string' && given.trim() !== '' ? given.trim() : TRACK_DEFAULT_SEA_COLOR;
  };
  const ratio = () => Math.max(0.5, Number(hook('devicePixelRatio', null) ?? options.documentRef?.defaultView?.devicePixelRatio ?? 1) || 1);
  // The canvas box is measured at most once a task (each draw measures it afresh): reading it lays
  // the page out again whenever anything changed since, such as the status line a frame writes.
  let measured = null;
  const measureBox = () => {
    const rect = typeof canvas.getBoundingClientRect === 'function' ? canvas.getBoundingClientRect() : null;
    measured = {
      box: rect ?? { width: canvas.clientWidth, height: canvas.clientHeight },
      size: { width: Math.max(1, Math.floor(Number(rect && rect.width > 0 ? rect.width : canvas.clientWidth) || 0)),
        height: Math.max(1, Math.floor(Number(rect && rect.height > 0 ? rect.height : canvas.clientHeight) || 0)) },
    };
    const held = measured;
    queueMicrotask(() => { if (measured === held) measured = null; });
    return measured;
  };
  const logicalSize = () => ({ ...(measured ?? measureBox()).size });

  function emit(token, status, record, fields = {}) {
    let event;
    try {
      event = frames.create({
        token, status, pass: record?.pass ?? 'slow', pipelineToken: record?.pipelineToken ?? 0,
        interactionRevision: record?.interactionRevision ?? 0, eventType: record?.eventType ?? 'settled',
        drawnLogCount: fields.drawnLogCount ?? 0, reason: fields.reason ?? '', retainedLastValidFrame: lastPayloadOnScreen !== null,
      });
    } catch (error) {
      debugLog(`[track] frame event invalid error=${messageOf(error)}`, 'WARN');
      return null;
    }
    hook('onFrameEvent', null, event);
    return event;
  }

  // Ends a token exactly once.
  function finish(token, status, fields = {}) {
    if (token <= 0 || terminal.has(token)) return false;
    const record = accepted.get(token);
    if (!record) return false;
    accepted.delete(token);
    terminal.add(token);
    if (token === lastSlowToken && status !== 'presented') slowViewport = null;
    if (terminal.size > 512) terminal.delete(terminal.values().next().value);
    emit(token, status, record, fields);
    record.resolve?.({ status, token, ...fields });
    return true;
  }

  const refuse = (record, reason) => {
    emit(0, 'skipped', record, { reason });
    return 0;
  };

  function visibleLogIds(given) {
    const ids = Array.isArray(given) ? given : hook('getOpenLogIds', []);
    const unique = [...new Set((ids ?? []).map((id) => String(id ?? '')).filter((id) => id !== ''))];
    const priority = hook('getPainterPriority', null, unique);
    return Array.isArray(priority) ? priority : unique;
  }

  function liveSettings() {
    const s = { ...owner.getFeatureSettings() };
    const color = optionsRuntime?.getColorConfig?.() ?? null;
    s.showPodiumBadges = s.showPodiumBadges !== false;
    s.gateBiasMode = s.gateBiasMode || 'auto';
    s.maneuverNumberMetricMode = s.maneuverNumberMetricMode || 'updist';
    s.lineThickness = Math.max(0.8, Number(thickness ?? s.lineThickness ?? 2) || 2);
    if (color) {
      s.percentileColoringEnabled = color.enabled;
      s.percentilePalette = color.palette;
      s.percentileScope = color.percentileScope;
      s.percentileRankDirection = color.rankDirection;
      s.percentileIdentityMode = color.identityMode;
    }
    s.percentileShades = clampRound(s.percentileShades, 3, 20, 10);
    s.percentileSmoothing = clampRound(s.percentileSmoothing, 0, 100, 0);
    return s;
  }

  function coreArgs(source = {}, purpose = 'settled') {
    const size = logicalSize();
    const scope = lower(source.sourceRangeScope) || 'filtered';
    const boardMovements = hook('isDeveloperMode', false) === true && hook('isBoardMovementsChecked', false) === true;
    return {
      ...source,
      visibleLogIds: visibleLogIds(source.visibleLogIds),
      purpose,
      developerOverlay: { enabled: false, boardMovementsEnabled: boardMovements },
      revision: source.revision ?? hook('getInteractionRevision', 0),
      width: Number(source.width) > 0 ? Number(source.width) : size.width,
      height: Number(source.height) > 0 ? Number(source.height) : size.height,
      scaleFactor: Math.max(0.5, Number(source.scaleFactor) || ratio()),
      sourceRangeScope: scope,
      windAngle: Number.isFinite(source.windAngle) ? source.windAngle : Number(hook('getWindAngle', 0)) || 0,
      valueMetricKey: source.valueMetricKey || optionsRuntime?.getState?.().boatLabelValueKey || 'sog',
      colorMetricKey: source.colorMetricKey || optionsRuntime?.getColorConfig?.().metricKey || 'vmg',
      backgroundColor: seaColor(),
      settings: source.settings ?? liveSettings(),
      viewState: source.viewState ?? view.getSnapshot(),
      timeWindow: source.timeWindow ?? hook('getTimeWindow', null),
    };
  }

  function canDraw(skipTrack = false, canOptions = {}) {
    let reason = 'ready';
    if (skipTrack) reason = 'skipTrack';
    else if (!isWindowVisible()) reason = 'window_hidden';
    else if (windBarrierClosed && canOptions.allowBeforeInitialWindReady !== true) reason = 'initial_wind_barrier';
    if (reason !== lastCanDraw) {
      lastCanDraw = reason;
      debugLog(`[track] canDraw=${reason === 'ready'} reason=${reason}`);
    }
    return reason === 'ready';
  }

  function isWindowVisible() {
    const answer = hook('isWindowVisible', null);
    if (typeof answer === 'boolean') return answer;
    return Boolean(options.windowElement) && (options.toggle ? options.toggle.checked === true : true);
  }

  function mapRequestFor(payload, projection, size) {
    const map = payload?.mapUnderlay;
    if (!mapRuntime || !map || map.enabled !== true || !Array.isArray(map.tiles) || map.tiles.length === 0 || !projection) return null;
    const camera = projection.camera ?? payload.camera ?? {};
    const ppm = Number(projection.pixelsPerMeter ?? projection.scale ?? camera.pixelsPerMeter);
    const centerXM = Number(projection.centerX ?? projection.centerXM ?? camera.centerXM);
    const centerYM = Number(projection.centerY ?? projection.centerYM ?? camera.centerYM);
    return {
      enabled: true,
      width: size.width, height: size.height,
      projection: { pixelsPerMeter: ppm, centerXM, centerYM },
      opacity: 1, filter: 'none', seaColor: seaColor(),
      // The view as the user set it: tiles that failed are asked for again once it changes.
      viewKey: JSON.stringify([map.source?.label ?? '', size.width, size.height, view.getSnapshot()]),
      tileDirectory: { source: { label: map.source?.label ?? '', attribution: map.source?.attribution ?? '', opacity: map.source?.opacity ?? 1 },
        zoom: map.zoom, tiles: map.tiles },
    };
  }

  function primeWind(token, record, result, mapUnderlay = null) {
    if (!windPreview || typeof windPreview.acceptSettledWindFrame !== 'function') return;
    const size = logicalSize();
    try {
      windPreview.acceptSettledWindFrame({
        token, windDeg: record.args.windAngle, mapUnderlay,
        bundle: { token, width: result?.projection?.width ?? size.width, height: result?.projection?.height ?? size.height,
          scaleFactor: ratio(), windDeg: record.args.windAngle, gridStepM: result?.grid?.stepMeters ?? record.payload?.grid?.stepMeters ?? null,
          path: canvas, attribution: mapUnderlay?.attribution ?? '', mapBaked: Boolean(mapUnderlay) },
      });
    } catch (error) {
      debugLog(`[track] wind preview prime failed error=${messageOf(error)}`, 'WARN');
    }
  }

  // While the time is dragged, the wind preview is primed once the fast passes pause, with the
  // frame still on screen, rather than copying the canvas after every fast pass.
  function cancelFastWindPrime() {
    if (fastPrimeTimer !== null) scheduler.clearTimeout(fastPrimeTimer);
    fastPrimeTimer = null;
  }

  function primeWindAfterFastPasses(token, record, result) {
    cancelFastWindPrime();
    if (!windPreview) return;
    fastPrimeTimer = scheduler.setTimeout(() => {
      fastPrimeTimer = null;
      if (!disposed && token === currentToken) primeWind(token, record, result, readyMap?.underlay ?? null);
    }, FAST_WIND_PRIME_DELAY_MS);
  }

  async function addMap(token, record, outcome) {
    const request = mapRequestFor(outcome.payload, outcome.result?.projection, logicalSize());
    if (!request) {
      readyMap = null;
      mapStatus = { status: mapRuntime && outcome.payload?.mapUnderlay?.enabled ? 'empty' : 'off', reason: null };
      return;
    }
    let map;
    try {
      map = await mapRuntime.prepareProjectionMap(request);
    } catch (error) {
      debugLog(`[track] map underlay failed error=${messageOf(error)}`, 'WARN');
      mapStatus = { status: 'error', reason: 'map_prepare_failed' };
      return;
    }
    if (token === currentToken) mapStatus = { status: map?.status ?? 'error', reason: map?.reason ?? null };
    if (disposed || token !== currentToken || map?.status !== 'ready' || !map.bitmap) return;
    readyMap = { key: map.key, underlay: { bitmap: map.bitmap, attribution: map.attribution ?? '' } };
    try {
      sceneRuntime.repaint({ mapUnderlay: readyMap.underlay, transient: record.pass === 'fast' });
      primeWind(token, record, outcome.result, readyMap.underlay);
    } catch (error) {
      debugLog(`[track] map repaint failed error=${messageOf(error)}`, 'WARN');
    }
  }

  function present(token, record, outcome) {
    if (disposed) return finish(token, 'cancelled', { reason: 'disposed' });
    if (token !== currentToken) return finish(token, 'superseded', { reason: 'newer_request_accepted' });
    const projection = outcome?.result?.projection ?? null;
    if (!projection) return finish(token, 'failed', { reason: 'missing_projection' });
    lastProjection = projection;
    lastRequest = record.args;
    lastPayloadOnScreen = outcome.payload ?? lastPayloadOnScreen;
    if (record.pass === 'slow') {
      lastPresentedSlowToken = token;
      if (slowViewport) slowViewport = { ...slowViewport, canvasWidth: canvas.width, canvasHeight: canvas.height };
    }
    pickCache = null;
    if (record.pass === 'fast') {
      primeWindAfterFastPasses(token, record, outcome.result);
    } else {
      cancelFastWindPrime();
      primeWind(token, record, outcome.result, readyMap?.underlay ?? null);
    }
    const logs = Array.isArray(outcome.payload?.logs) ? outcome.payload.logs : [];
    if (record.pass === 'slow') {
      hook('onSlowFramePresented', null, {
        sessionRevision: outcome.payload?.sessionRevision ?? null, selectionRevision: outcome.payload?.selectionRevision ?? null,
        pointCount: logs.reduce((sum, log) => sum + (Number(log?.selectedSourcePointCount) || 0), 0), logCount: logs.length,
        status: logs.length > 0 ? 'presented' : 'empty', generation: outcome.payload?.generation ?? null, requestIdentity: token,
      });
    }
    return finish(token, 'presented', { drawnLogCount: logs.length });
  }

  function postCore(source = {}, fast = false) {
    const pass = fast ? 'fast' : 'slow';
    const purpose = fast ? 'interactive-time' : (source.purpose && lower(source.purpose) !== 'interactive-time' ? source.purpose : 'settled');
    const record = {
      pass, pipelineToken: Number(source.pipelineToken) || 0, interactionRevision: Number(source.revision ?? hook('getInteractionRevision', 0)) || 0,
      eventType: source.eventType ?? (fast ? 'time-change' : 'settled'),
    };
    if (disposed) return refuse(record, 'disposed');
    if (!sceneRuntime) return refuse(record, 'runtime_unavailable');
    if (windBarrierClosed && source.allowBeforeInitialWindReady !== true) return refuse(record, 'initial_wind_barrier');
    const args = coreArgs(source, purpose);
    if (args.visibleLogIds.length === 0) return refuse(record, 'no_visible_logs');
    for (const pending of [...accepted.keys()]) finish(pending, 'superseded', { reason: 'newer_request_accepted' });
    sequence += 1;
    const token = sequence;
    currentToken = token;
    let resolve;
    const completion = new Promise((r) => { resolve = r; });
    accepted.set(token, { ...record, args, resolve });
    if (!fast) {
      lastSlowToken = token;
      lastSlowPromise = completion;
      slowViewport = { width: args.width, height: args.height, scaleFactor: args.scaleFactor, canvasWidth: canvas.width, canvasHeight: canvas.height };
    }
    let answer;
    try {
      answer = sceneRuntime.render(args);
    } catch (error) {
      debugLog(`[track] render dispatch failed error=${messageOf(error)}`, 'WARN');
      finish(token, 'failed', { reason: 'render_dispatch_failed' });
      return token;
    }
    const settle = (outcome) => {
      const mapped = mapTrackRuntimeStatus(outcome?.status);
      if (mapped === 'superseded' && token === currentToken) return finish(token, 'failed', { reason: 'runtime_superseded_without_replacement' });
      if (mapped) {
        if (mapped === 'failed') debugLog(`[track] frame failed error=${messageOf(outcome?.error ?? outcome?.status)}`, 'WARN');
        return finish(token, mapped, { reason: outcome?.reason ?? (mapped === 'superseded' ? 'newer_request_accepted' : lower(outcome?.status)) });
      }
      const record2 = accepted.get(token);
      if (!record2) return false;
      record2.payload = outcome?.payload ?? null;
      const done = present(token, record2, outcome ?? {});
      if (done && token === currentToken && outcome?.payload) {
        addMap(token, record2, outcome).catch(() => {});
      }
      return done;
    };
    const fail = (error) => {
      debugLog(`[track] preparation failed error=${messageOf(error)}`, 'WARN');
      finish(token, 'failed', { reason: 'preparation_failed' });
    };
    if (answer && answer.promise && typeof answer.promise.then === 'function') answer.promise.then(settle, fail);
    else if (answer && typeof answer.then === 'function') answer.then(settle, fail);
    else settle(answer);
    return token;
  }

  function postTrackNewCancel(reason = 'cancel') {
    for (const pending of [...accepted.keys()]) finish(pending, 'cancelled', { reason: String(reason) });
    sequence += 1;
    currentToken = sequence;
    sceneRuntime?.invalidate?.();
    return currentToken;
  }

  function clearCanvas() {
    slowViewport = null;
    const context = canvas.getContext('2d');
    context.save();
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.fillStyle = seaColor();
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.restore();
  }

  // ---- settings --------------------------------------------------------------------------------
  function schedulePersist(delay = PERSIST_DELAY_MS) {
    if (persistTimer !== null) scheduler.clearTimeout(persistTimer);
    persistTimer = scheduler.setTimeout(() => {
      persistTimer = null;
      persistSettings();
    }, delay);
  }
  function persistSettings() {
    owner.setView?.(view.getSnapshot());
    return owner.persist?.() ?? false;
  }
  function flushPersist() {
    if (persistTimer === null) return false;
    scheduler.clearTimeout(persistTimer);
    persistTimer = null;
    return persistSettings();
  }
  function scheduleRebuild(reason = 'settings') {
    rebuildRevision += 1;
    const mine = rebuildRevision;
    if (rebuildTimer !== null) scheduler.clearTimeout(rebuildTimer);
    rebuildTimer = scheduler.setTimeout(() => {
      rebuildTimer = null;
      if (mine !== rebuildRevision || disposed) return;
      try {
        postCore({ reason: `track_new:rebuild:${reason}` }, false);
      } catch (error) {
        debugLog(`[track] settings rebuild failed error=${messageOf(error)}`, 'WARN');
      }
    }, REBUILD_DELAY_MS);
  }
  function repaintLive() {
    try {
      return sceneRuntime?.repaint?.({ settings: liveSettings(), ...(readyMap ? { mapUnderlay: readyMap.underlay } : {}) }) ?? null;
    } catch (error) {
      debugLog(`[track] settings repaint failed error=${messageOf(error)}`, 'WARN');
      return null;
    }
  }
  function handleSettingsChange(controlId, changeOptions = {}) {
    if (changeOptions.persist !== false) owner.persist?.();
    const result = repaintLive();
    if (result?.projection) lastProjection = result.projection;
    const mode = changeOptions.updateMode ?? hook('getControlUpdateMode', 'core', controlId) ?? 'core';
    if (mode === 'core' || changeOptions.rebuild === true) scheduleRebuild(controlId);
    return { repainted: Boolean(result), rebuildScheduled: mode === 'core' || changeOptions.rebuild === true };
  }

  // ---- camera ----------------------------------------------------------------------------------
  const freezeOptions = { fitScale: ZOOM_FIT_SCALE, zoomDenominator: ZOOM_DENOMINATOR };
  // The painter's projection in the form the view state freezes from: the visible bounds, no
  // offsets, the centre under both names.
  const viewProjection = () => (lastProjection ? {
    xOffset: 0, yOffset: 0, ...lastProjection,
    centerX: lastProjection.centerX ?? lastProjection.centerXM ?? lastProjection.camera?.centerXM,
    centerY: lastProjection.centerY ?? lastProjection.centerYM ?? lastProjection.camera?.centerYM,
    scale: lastProjection.scale ?? lastProjection.pixelsPerMeter,
  } : null);
  const cameraChanged = (snapshot) => {
    schedulePersist();
    return snapshot;
  };

  // ---- picking ---------------------------------------------------------------------------------
  let hoverDots = [];
  // Index of the sample nearest t in a time column sorted ascending, or -1 when t lies outside it.
  function nearestTimeIndex(ts, count, t) {
    if (!ts || !(count > 0) || t < ts[0] || t > ts[count - 1]) return -1;
    let lo = 0;
    let hi = count - 1;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (ts[mid] <= t) lo = mid;
      else hi = mid;
    }
    return t - ts[lo] <= ts[hi] - t ? lo : hi;
  }
  function screenPoint(projection, x, y) {
    const camera = projection.camera ?? {};
    const ppm = Number(projection.pixelsPerMeter ?? projection.scale ?? camera.pixelsPerMeter);
    const cx = Number(projection.centerX ?? projection.centerXM ?? camera.centerXM);
    const cy = Number(projection.centerY ?? projection.centerYM ?? camera.centerYM);
    return { x: projection.width / 2 + (x - cx) * ppm, y: projection.height / 2 - (y - cy) * ppm };
  }
  function clientToRotatedMeters(clientX, clientY) {
    const projection = lastProjection;
    if (!projection) return null;
    const rect = canvas.getBoundingClientRect?.() ?? { left: 0, top: 0 };
    const camera = projection.camera ?? {};
    const ppm = Number(projection.pixelsPerMeter ?? projection.scale ?? camera.pixelsPerMeter);
    const cx = Number(projection.centerX ?? projection.centerXM ?? camera.centerXM);
    const cy = Number(projection.centerY ?? projection.centerYM ?? camera.centerYM);
    if (!(ppm > 0) || !Number.isFinite(cx) || !Number.isFinite(cy)) return null;
    const sx = clientX - rect.left;
    const sy = clientY - rect.top;
    return { x: cx + (sx - projection.width / 2) / ppm, y: cy - (sy - projection.height / 2) / ppm };
  }
  function metersToLatLon(point) {
    const local = lastPayloadOnScreen?.mapUnderlay?.localProjection;
    if (!local || !point) return null;
    // The frame on screen is the local plane turned by the rotation: turned back here.
    const rot = (Number(local.rotationDeg) || 0) * Math.PI / 180;
    const x = point.x * Math.cos(rot) + point.y * Math.sin(rot);
    const y = -point.x * Math.sin(rot) + point.y * Math.cos(rot);
    if (!(Math.abs(local.metersPerLat) > 1e-12) || !(Math.abs(local.metersPerLon) > 1e-12)) return null;
    return { lat: local.referenceLat + y / local.metersPerLat, lon: local.referenceLon + x / local.metersPerLon };
  }
  // The session's local reference of the frame on screen: {lat, lon, metersPerLat, metersPerLon, rotationDeg}.
  function localReference() {
    const local = lastPayloadOnScreen?.mapUnderlay?.localProjection;
    if (!local || !(Math.abs(local.metersPerLat) > 1e-12) || !(Math.abs(local.metersPerLon) > 1e-12)) return null;
    if (!Number.isFinite(local.referenceLat) || !Number.isFinite(local.referenceLon)) return null;
    return { lat: local.referenceLat, lon: local.referenceLon, metersPerLat: local.metersPerLat, metersPerLon: local.metersPerLon,
      rotationDeg: Number(local.rotationDeg) || 0 };
  }
  // A geographic point on the canvas (logical pixels from its top left), or null.
  function latLonToCanvasPoint(lat, lon) {
    const ref = localReference();
    if (!ref || !lastProjection || !Number.isFinite(lat) || !Number.isFinite(lon)) return null;
    const x = (lon - ref.lon) * ref.metersPerLon;
    const y = (lat - ref.lat) * ref.metersPerLat;
    const rot = ref.rotationDeg * Math.PI / 180;
    return screenPoint(lastProjection, x * Math.cos(rot) - y * Math.sin(rot), x * Math.sin(rot) + y * Math.cos(rot));
  }
  function pickCandidates() {
    if (pickCache) return pickCache;
    const payload = lastPayloadOnScreen;
    const projection = lastProjection;
    const points = [];
    if (payload && projection) {
      const total = payload.logs.reduce((sum, log) => sum + (log.lods?.[0]?.pointCount ?? 0), 0);
      const stride = Math.max(1, Math.ceil(total / PICK_POINT_LIMIT));
      payload.logs.forEach((log) => {
        const level = log.lods?.[0];
        if (!level) return;
        const { x, y, ts } = level.columns;
        for (let i = 0; i < level.pointCount; i += stride) {
          if (!Number.isFinite(x[i]) || !Number.isFinite(y[i])) continue;
          const s = screenPoint(projection, x[i], y[i]);
          points.push({ sx: s.x, sy: s.y, x: x[i], y: y[i], ts: ts[i], logId: log.identity?.logId ?? null });
        }
      });
    }
    pickCache = points;
    return points;
  }
  function pickPoint(screenX, screenY, radius = 14) {
    const limit = Math.max(2, Number(radius) || 14);
    let best = null;
    let bestDistance = limit * limit;
    for (const p of pickCandidates()) {
      const d = (p.sx - screenX) ** 2 + (p.sy - screenY) ** 2;
      if (d <= bestDistance) {
        best = p;
        bestDistance = d;
      }
    }
    if (!best) return null;
    const geo = metersToLatLon(best);
    return { logId: best.logId, timestampMs: best.ts, lat: geo?.lat ?? null, lon: geo?.lon ?? null, x: best.x, y: best.y };
  }

  // ---- waits, warm-up, snapshots -----------------------------------------------------------------
  async function waitForLatestSlowFrame(waitOptions = {}) {
    const timeoutMs = Number(waitOptions.timeoutMs ?? 3000);
    const started = Date.now();
    let seen = null;
    for (;;) {
      if (disposed) return { status: 'disposed' };
      const promise = lastSlowPromise;
      if (!promise) return { status: 'presented', token: lastPresentedSlowToken };
      if (promise === seen) break;
      seen = promise;
      const remaining = timeoutMs > 0 ? timeoutMs - (Date.now() - started) : Infinity;
      if (remaining <= 0) return { status: 'timeout', token: lastPresentedSlowToken };
      let timer = null;
      const outcome = await Promise.race([promise, new Promise((r) => {
        if (Number.isFinite(remaining)) timer = scheduler.setTimeout(() => r({ status: 'timeout', token: lastPresentedSlowToken }), remaining);
      })]);
      if (timer !== null) scheduler.clearTimeout(timer);
      if (outcome?.status === 'timeout') return outcome;
      if (lastSlowPromise === promise) return outcome;
    }
    return { status: 'presented', token: lastPresentedSlowToken };
  }

  async function warmOpeningGeometryCacheNow(source = {}) {
    const purpose = source.basic === true ? 'opening-basic' : 'opening-warm';
    const args = coreArgs(source, purpose);
    if (args.visibleLogIds.length === 0) return { status: 'skipped', reason: 'no_visible_logs' };
    if (source.present === true) return { status: 'posted', token: postCore({ ...source, purpose }, false) };
    for (let attempt = 1; attempt <= OPENING_ATTEMPTS; attempt += 1) {
      try {
        const payload = await sceneRuntime.preparePayload(args);
        return { status: 'ready', payload, attempt };
      } catch (error) {
        if (messageOf(error) === TRACK_CORE_PAYLOAD_SUPERSEDED) continue;
        debugLog(`[track] opening warm-up failed error=${messageOf(error)}`, 'WARN');
        return { status: 'failed', reason: 'opening_preparation_failed', error: messageOf(error) };
      }
    }
    return { status: 'failed', reason: 'opening_generation_unstable', error: 'Track opening scene did not reach a stable generation' };
  }

  async function renderSnapshotBitmap(snapshotOptions = {}) {
    const settings = { ...liveSettings(), ...(snapshotOptions.snapshotOverlay ?? {}), ...(snapshotOptions.settings ?? {}) };
    const size = logicalSize();
    const showMap = settings.showMap === true;
    const args = coreArgs({ ...snapshotOptions, settings, width: snapshotOptions.width ?? size.width, height: snapshotOptions.height ?? size.height }, 'snapshot');
    const background = snapshotOptions.background ?? seaColor();
    const result = await sceneRuntime.renderSnapshot({ ...args, backgroundColor: background, transparent: showMap });
    if (!showMap || !result?.projection || !result.bitmap || !mapRuntime) return result;
    const request = mapRequestFor(result.payload, result.projection, { width: args.width, height: args.height });
    const map = request ? await mapRuntime.prepareProjectionMap(request).catch(() => null) : null;
    const doc = options.documentRef ?? globalThis.document;
    const composed = doc?.createElement?.('canvas');
    if (map?.status !== 'ready' || !map.bitmap || !composed) return result;
    const scale = args.scaleFactor;
    composed.width = Math.round(args.width * scale);
    composed.height = Math.round(args.height * scale);
    const context = composed.getContext('2d');
    context.setTransform(scale, 0, 0, scale, 0, 0);
    if (background && typeof background === 'object' && background.type === 'linear_vertical') {
      const gradient = context.createLinearGradient(0, 0, 0, args.height);
      gradient.addColorStop(0, background.top);
      gradient.addColorStop(1, background.bottom);
      context.fillStyle = gradient;
    } else {
      context.fillStyle = typeof background === 'string' ? background : seaColor();
    }
    context.fillRect(0, 0, args.width, args.height);
    context.drawImage(map.bitmap, 0, 0, args.width, args.height);
    context.drawImage(result.bitmap, 0, 0, args.width, args.height);
    const attribution = String(map.attribution ?? '').trim();
    if (attribution !== '') {
      context.font = '500 9px IBM Plex Sans, sans-serif';
      context.fillStyle = 'rgba(35,45,54,0.88)';
      context.textAlign = 'right';
      context.textBaseline = 'alphabetic';
      context.fillText(attribution, args.width - 6, args.height - 5);
    }
    return { ...result, bitmap: composed, map };
  }

  const noWind = (record) => () => record;
  const wind = (name, fallback) => (windPreview && typeof windPreview[name] === 'function'
    ? (...args) => {
      try {
        return windPreview[name](...args);
      } catch (error) {
        debugLog(`[track] wind preview ${name} failed error=${messageOf(error)}`, 'WARN');
        return fallback;
      }
    } : noWind(fallback));

  return Object.freeze({
    canvas,
    getCanvas: () => canvas,
    getWindow: () => options.windowElement ?? null,
    getToggle: () => options.toggle ?? null,
    getLogicalViewportSize: logicalSize,
    getSeaColor: seaColor,
    getLiveSettings: liveSettings,
    buildCoreArgs: coreArgs,
    postTrackNewEvent(source = {}) {
      if (source.snapshotMode === true || lower(source.mode) === 'snapshot') {
        emit(0, 'skipped', { pass: 'slow', eventType: source.eventType ?? 'settled' }, { reason: 'parallel_snapshot_rejected' });
        return 0;
      }
      if (source.fastPreview === true || source.fastOnly === true || lower(source.mode) === 'interactive-time') return postCore(source, true);
      return postCore(source, false);
    },
    postTrackNewFastPreviewEvent: (source = {}) => postCore(source, true),
    postTrackNewCancel,
    canDraw,
    preClear(canDrawTrack, skipTrack) {
      if (!canDrawTrack && !skipTrack) {
        postTrackNewCancel('pre_clear');
        if (!lastPayloadOnScreen) clearCanvas();
      }
      return logicalSize();
    },
    applyVisibility(setVisible, isEmptyMode) {
      const show = (options.toggle ? options.toggle.checked === true : true) && !isEmptyMode;
      if (typeof setVisible === 'function') setVisible(show);
      if (!show) postTrackNewCancel(isEmptyMode ? 'empty_mode' : 'hidden');
      return show;
    },
    resizeIfNeeded(shouldResize, resizeCanvas) {
      if (!shouldResize) return false;
      const { box } = measureBox();
      if (!(box.width > 8 && box.height > 8)) return false;
      const width = Math.floor(box.width * ratio());
      const height = Math.floor(box.height * ratio());
      if (typeof resizeCanvas === 'function') resizeCanvas(width, height);
      else if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      }
      return true;
    },
    handleShellToggle(visible, draw) {
      if (!visible) {
        postTrackNewCancel('hidden');
        clearCanvas();
        return false;
      }
      if (typeof draw === 'function') draw({ reason: 'track_new:toggle_show', skipPolar: true, skipGraph: true, skipTable: true });
      return true;
    },
    closeAll() {
      hook('closeSettingsPopups', null);
      if (options.toggle) options.toggle.checked = false;
      postTrackNewCancel('close_all');
    },
    releaseInitialWindBarrier(reason = 'initial_wind_ready') {
      windBarrierClosed = false;
      hook('onPreparedState', null, { generation: currentToken, reason, allowBeforeInitialWindReady: true });
    },
    getTrackNewRevisionSnapshot: () => ({
      geometryRevision: lastPayloadOnScreen?.geometryRevision ?? null, sourceRevision: lastPayloadOnScreen?.sessionRevision ?? null,
      projectionRevision: 0, viewKey: JSON.stringify(view.getSnapshot()),
    }),
    getTrackNewSlowFrameWaiterSnapshot: () => ({ latestToken: lastSlowToken, lastPresentedSlowToken }),
    getVisualLodCacheStatus: () => ({ status: lastPayloadOnScreen ? 'ready' : 'empty', owner: 'core_scene' }),
    getClipTrackSnapshot: () => ({ ...coreArgs({ viewState: view.getSnapshot() }, 'snapshot'), background: seaColor() }),
    getLastProjection: () => lastProjection,
    getMapStatus: () => ({ ...mapStatus, available: mapRuntime !== null }),
    getLastRequest: () => lastRequest,
    getLastPayload: () => lastPayloadOnScreen,
    hasPayloadOnScreen: () => lastPayloadOnScreen !== null,
    getCurrentToken: () => currentToken,
    // Whether the latest settled frame, drawn or on its way, has the canvas's present size: a
    // redraw for the size would draw the same frame again.
    isViewportDrawn() {
      const size = logicalSize();
      return slowViewport !== null && slowViewport.width === size.width && slowViewport.height === size.height
        && slowViewport.scaleFactor === ratio() && slowViewport.canvasWidth === canvas.width && slowViewport.canvasHeight === canvas.height;
    },
    getPendingTokens: () => [...accepted.keys()],
    // camera
    getViewSnapshot: () => view.getSnapshot(),
    setViewSnapshot: (snapshot) => cameraChanged(view.setSnapshot(snapshot)),
    toggleTrackNewAutoZoomShortcut: () => cameraChanged(view.toggleAutoZoom(viewProjection(), freezeOptions)),
    setTrackNewAutoZoom: (auto = true) => cameraChanged(auto ? view.setAutoZoom() : (view.freezeManualFromProjection(viewProjection(), freezeOptions), view.getSnapshot())),
    resetTrackNewViewForFirstOpen: () => view.setAutoZoom(),
    applyZoomAtPoint: (factor, anchor) => cameraChanged(view.applyZoomAtPoint(factor, logicalSize(), anchor, viewProjection(), freezeOptions)),
    beginPan: (x, y) => view.beginPan(x, y),
    movePan: (x, y) => view.movePan(x, y, viewProjection(), freezeOptions),
    endPan: () => {
      const snapshot = view.endPan();
      if (snapshot.moved) schedulePersist();
      return snapshot;
    },
    isPanning: () => view.isPanning(),
    getProjectionSnapshot: () => (lastProjection ? { ...lastProjection } : null),
    // line thickness of the web toolbar
    getLineThickness: () => liveSettings().lineThickness,
    setLineThickness(value, { persist = true } = {}) {
      const next = optionsRuntime?.setLineThickness ? optionsRuntime.setLineThickness(value) : owner.setFeatureSettings({ lineThickness: value }).featureSettings.lineThickness;
      thickness = null;
      if (persist) schedulePersist();
      repaintLive();
      return next;
    },
    // graph hover dots: samples in the logs' plane ({x, y}); without samples, the points of the
    // track on screen nearest the given time
    drawGraphHoverDots(samples = [], { timestampMs = NaN } = {}) {
      const result = repaintLive();
      const projection = result?.projection ?? lastProjection;
      hoverDots = [];
      if (!projection) return false;
      const rot = (Number(projection.windDeg) || 0) * Math.PI / 180;
      const list = Array.isArray(samples) ? samples : [];
      for (const sample of list) {
        if (!Number.isFinite(sample?.x) || !Number.isFinite(sample?.y)) continue;
        const x = sample.x * Math.cos(rot) - sample.y * Math.sin(rot);
        const y = sample.x * Math.sin(rot) + sample.y * Math.cos(rot);
        hoverDots.push({ logId: sample.logId ?? null, ...screenPoint(projection, x, y) });
      }
      if (list.length === 0 && Number.isFinite(timestampMs)) {
        for (const log of lastPayloadOnScreen?.logs ?? []) {
          const level = log.lods?.[0];
          const i = level ? nearestTimeIndex(level.columns.ts, level.pointCount, timestampMs) : -1;
          if (i < 0 || !Number.isFinite(level.columns.x[i]) || !Number.isFinite(level.columns.y[i])) continue;
          hoverDots.push({ logId: log.identity?.logId ?? null, ...screenPoint(projection, level.columns.x[i], level.columns.y[i]) });
        }
      }
      const context = canvas.getContext('2d');
      context.save();
      context.fillStyle = '#000000';
      context.strokeStyle = '#FFFFFF';
      context.lineWidth = 1.2;
      for (const s of hoverDots) {
        context.beginPath();
        context.arc(s.x, s.y, 3.5, 0, Math.PI * 2);
        context.fill();
        context.stroke();
      }
      context.restore();
      return true;
    },
    getGraphHoverDots: () => hoverDots.map((dot) => ({ ...dot })),
    clientPointToRotatedMeters: clientToRotatedMeters,
    clientPointToLatLon: (clientX, clientY) => metersToLatLon(clientToRotatedMeters(clientX, clientY)),
    pickPoint,
    pickPointFromClientPoint(clientX, clientY, radius) {
      const rect = canvas.getBoundingClientRect?.() ?? { left: 0, top: 0 };
      return pickPoint(clientX - rect.left, clientY - rect.top, radius);
    },
    latLonToCanvasPoint,
    getLocalReference: localReference,
    // Metres to logical pixels at the scale on screen.
    metersToPixels(meters) {
      const camera = lastProjection?.camera ?? {};
      const ppm = Number(lastProjection?.pixelsPerMeter ?? lastProjection?.scale ?? camera.pixelsPerMeter);
      return ppm > 0 && Number.isFinite(meters) ? meters * ppm : 0;
    },
    // settings
    getSettingsSnapshot: () => ({ coreOverlay: owner.getFeatureSettings(), view: view.getSnapshot() }),
    persistSettings,
    schedulePersist,
    flushPendingPersist: flushPersist,
    migrateSettings: () => owner.migrateLegacyState?.(),
    restoreSettings() {
      const result = owner.restorePersistenceState?.() ?? { status: 'unavailable' };
      if (result.status === 'restored' || result.status === 'migrated') view.setSnapshot(owner.getView?.());
      return result;
    },
    handleSettingsChange,
    scheduleRebuild,
    repaint: repaintLive,
    // wind preview
    beginWindPreview: wind('beginWindPreview', { started: false, reason: 'wind_preview_unavailable' }),
    updateWindPreview: wind('updateWindPreview', { updated: false }),
    releaseWindPreview: wind('releaseWindPreview', { released: false }),
    acceptSettledWindFrame: wind('acceptSettledWindFrame', { accepted: false }),
    cancelWindPreview: (reason, cancelOptions = {}) => {
      const answer = wind('cancelWindPreview', false)(reason, cancelOptions);
      if (cancelOptions.clearPrepared) sceneRuntime?.invalidate?.();
      return answer;
    },
    getWindPreviewSnapshot: wind('getWindPreviewSnapshot', { phase: 'unavailable' }),
    renderSnapshotBitmap,
    waitForLatestSlowFrame,
    warmOpeningGeometryCacheNow,
    warmVisualLodCacheNow: (source = {}) => sceneRuntime.preparePayload(coreArgs(source, 'warm')),
    buildTrackNewDeveloperOverlayInspectionPayload: (source = {}) => sceneRuntime.preparePayload(coreArgs(source, 'settled')),
    warmOpeningRenderWorkerNow: () => ({ status: 'ready' }),
    invalidateFastPreparedState: () => { pickCache = null; sceneRuntime?.invalidate?.(); },
    refreshFastPreparedFilters: () => { pickCache = null; sceneRuntime?.invalidate?.(); },
    resetTrackNewBitmapCache: () => sceneRuntime?.invalidate?.(),
    clear: clearCanvas,
    captureForReportCanvas() {
      const doc = options.documentRef ?? globalThis.document;
      const copy = doc?.createElement?.('canvas');
      if (!copy) return null;
      copy.width = canvas.width;
      copy.height = canvas.height;
      copy.getContext('2d').drawImage(canvas, 0, 0);
      return copy;
    },
    dispose() {
      if (disposed) return;
      flushPersist();
      if (rebuildTimer !== null) scheduler.clearTimeout(rebuildTimer);
      rebuildTimer = null;
      cancelFastWindPrime();
      try {
        windPreview?.dispose?.();
        mapRuntime?.dispose?.();
      } catch {
        // disposal continues
      }
      for (const pending of [...accepted.keys()]) finish(pending, 'cancelled', { reason: 'disposed' });
      disposed = true;
      sceneRuntime?.dispose?.();
      stopReleases();
    },
  });
}
