// One track canvas on the page: builds the track window request from the window's arguments,
// obtains the payload through the payload runtime, paints it with the track painter and keeps the
// last good payload for repaints and time-scrubbing previews. It owns the payloads it obtains: one
// that is replaced or dropped is forgotten by the painter and the listeners, then released (its
// bytes freed at once).
import { isTrackPayloadReleased, releaseTrackPayload, TRACK_CORE_PAYLOAD_SUPERSEDED, trackPayloadEmptyReason } from './core-payload.js';

export const TRACK_SNAPSHOT_SUPERSEDED = '__track_core_snapshot_superseded__';
const SETTLED_ATTEMPTS = 3;
const SEGMENT_WINNER_MODES = new Set(['auto', 'none', 'leg', 'start', 'rounding']);
const DEVELOPER_PURPOSES = new Set(['settled', 'interactive-time']);

const finiteOrNull = (value) => {
  const number = typeof value === 'string' && value.trim() === '' ? NaN : Number(value);
  return value !== null && value !== undefined && Number.isFinite(number) ? number : null;
};
const lower = (value) => String(value ?? '').trim().toLowerCase();
const messageOf = (error) => (error && error.message ? error.message : String(error));

export function buildTrackViewState(view) {
  const v = view && typeof view === 'object' ? view : {};
  const requested = lower(v.mode);
  const manual = requested !== '' ? requested === 'manual' : v.autoFit === false;
  const zoomValue = Number(v.zoom);
  const zoom = Number.isFinite(zoomValue) ? Math.min(64, Math.max(0.2, zoomValue)) : 1;
  if (!manual) return { mode: 'auto', zoom, centerXM: null, centerYM: null, pixelsPerMeter: null };
  return { mode: 'manual', zoom, centerXM: finiteOrNull(v.centerXM ?? v.centerX), centerYM: finiteOrNull(v.centerYM ?? v.centerY),
    pixelsPerMeter: finiteOrNull(v.pixelsPerMeter) };
}

export function buildTrackWorkspaceOverlays(source, highlights) {
  const s = source && typeof source === 'object' ? source : {};
  const enabled = s.enabled !== false;
  const boundaries = enabled && Array.isArray(s.xmlBoundaries) ? s.xmlBoundaries : [];
  const marks = enabled && Array.isArray(s.xmlMarks) ? s.xmlMarks : [];
  const point = (p) => ({ lat: Number(p?.lat), lon: Number(p?.lon) });
  const h = highlights && typeof highlights === 'object' ? highlights : {};
  const intervals = Array.isArray(h) ? h : Array.isArray(h.intervals) ? h.intervals : [];
  return {
    xmlBoundaries: boundaries.map((b) => ({ name: typeof b?.name === 'string' && b.name !== '' ? b.name : 'Boundary', color: String(b?.color ?? ''),
      points: (Array.isArray(b?.points) ? b.points : []).map(point).filter((p) => Number.isFinite(p.lat) && Number.isFinite(p.lon)) }))
      .filter((b) => b.points.length >= 2),
    xmlMarks: marks.map((m) => ({ name: typeof m?.name === 'string' && m.name !== '' ? m.name : 'Mark', label: String(m?.label ?? ''),
      color: String(m?.color ?? ''), lat: Number(m?.lat), lon: Number(m?.lon) })).filter((m) => Number.isFinite(m.lat) && Number.isFinite(m.lon)),
    segmentHighlights: intervals,
    fitSegmentHighlights: h.fit === true || h.fitSegmentHighlights === true,
  };
}

// options: payloadRuntime, painter, getFeatureSettings, getViewState, getRevisions, runConsistentRead,
// getWorkspaceOverlays, getSpeedUnit, getBearingReference, getSegmentHighlights, onHighlightFit,
// waitForAnalysisReady, debugLog, createSnapshotCanvas, createSnapshotPainter, lane.
export function createTrackWindowCoreSceneRuntime(options = {}) {
  const payloadRuntime = options.payloadRuntime;
  if (payloadRuntime?.requestContract?.version !== 4) throw new Error('Canonical Track Core request contract is unavailable');
  const painter = options.painter ?? null;
  const call = (name, ...args) => (typeof options[name] === 'function' ? options[name](...args) : undefined);
  const debugLog = (...args) => {
    try {
      options.debugLog?.(...args);
    } catch {
      // logging never stops a frame
    }
  };
  const runConsistentRead = typeof options.runConsistentRead === 'function' ? options.runConsistentRead : (task) => task();
  let token = 0;
  let invalidation = 0;
  let disposed = false;
  let lastPayload = null;
  let lastResult = null;
  let lastPaintArgs = null;
  let lastRenderArgs = null;
  const releaseListeners = new Set();

  // Lets every holder of a payload the runtime obtained drop it, then frees its bytes; never the
  // payload kept for repaints.
  function release(payload) {
    if (!payload || payload === lastPayload || payload.ownedByCore !== true || isTrackPayloadReleased(payload)) return;
    try {
      painter?.forget?.(payload);
    } catch {
      // a painter that cannot forget still loses the bytes
    }
    for (const listener of releaseListeners) {
      try {
        listener(payload);
      } catch {
        // a listener's failure does not keep the bytes
      }
    }
    releaseTrackPayload(payload);
  }

  // The payload kept for repaints from now on; the one before is released.
  function keep(payload) {
    if (payload === lastPayload) return;
    const before = lastPayload;
    lastPayload = payload;
    release(before);
  }
  // The payload kept, or null once its bytes went elsewhere.
  const kept = () => (lastPayload && isTrackPayloadReleased(lastPayload) ? null : lastPayload);

  function buildRequest(args = {}, requestToken = token) {
    const purpose = String(args.purpose ?? args.mode ?? 'settled');
    const purposeKey = lower(purpose);
    const developer = args.developerOverlay ?? {};
    const gated = DEVELOPER_PURPOSES.has(purposeKey);
    const scope = lower(args.sourceRangeScope ?? 'filtered');
    if (scope !== 'filtered' && scope !== 'full-log') throw new TypeError('Track Core sourceRangeScope must be filtered or full-log');
    const revisions = call('getRevisions') ?? {};
    const from = finiteOrNull(args.timeWindow?.fromTsMs ?? args.fromTsMs);
    const to = finiteOrNull(args.timeWindow?.toTsMs ?? args.toTsMs);
    const request = {
      purpose,
      developerOverlay: { enabled: developer.enabled === true && gated, boardMovementsEnabled: developer.boardMovementsEnabled === true && gated },
      generation: requestToken,
      visibleLogIds: (Array.isArray(args.visibleLogIds) ? args.visibleLogIds : []).map((id) => String(id ?? '')).filter((id) => id !== ''),
      sourceRangeScope: scope,
      legPreviewValue: args.legPreviewValue ?? null,
      legPreviewKind: args.legPreviewKind ?? null,
      legPreviewSelectionJson: args.legPreviewSelectionJson ?? null,
      selectionSourceRangesByLog: args.selectionSourceRangesByLog && typeof args.selectionSourceRangesByLog === 'object' ? args.selectionSourceRangesByLog : {},
      viewport: {
        widthPx: Math.max(1, Number(args.width) || 0),
        heightPx: Math.max(1, Number(args.height) || 0),
        scaleFactor: Math.max(0.5, Number(args.scaleFactor) || 1),
      },
      timeWindow: from !== null && to !== null ? { fromTsMs: from, toTsMs: to } : null,
      viewState: buildTrackViewState(args.viewState ?? call('getViewState')),
      autoFrame: { includeStartLine: args.autoFrame?.includeStartLine === true, paddingMeters: Math.max(0, Number(args.autoFrame?.paddingMeters) || 0) },
      pointBudget: Math.max(2, Math.trunc(Number(args.pointBudget ?? 80000)) || 80000),
      settings: args.settings && typeof args.settings === 'object' ? args.settings : (call('getFeatureSettings') ?? {}),
      valueMetricKey: args.valueMetricKey || 'sog',
      colorMetricKey: args.colorMetricKey || 'vmg',
      windAngleDeg: typeof args.windAngle === 'number' && Number.isFinite(args.windAngle) ? args.windAngle
        : typeof args.windAngleDeg === 'number' && Number.isFinite(args.windAngleDeg) ? args.windAngleDeg : 0,
      speedUnit: args.speedUnit || call('getSpeedUnit') || 'kn',
      bearingReference: args.bearingReference || call('getBearingReference') || 'true',
      revisions: {
        sessionRevision: finiteOrNull(revisions.modelRevision ?? revisions.sessionRevision),
        selectionRevision: finiteOrNull(revisions.selectionRevision),
        windRevision: finiteOrNull(args.windRevision ?? revisions.windRevision),
        settingsRevision: finiteOrNull(revisions.settingsRevision),
      },
      workspaceOverlays: buildTrackWorkspaceOverlays(call('getWorkspaceOverlays'), args.segmentHighlights ?? call('getSegmentHighlights')),
    };
    const mode = lower(args.segmentWinnerMode);
    if (SEGMENT_WINNER_MODES.has(mode)) request.segmentWinnerMode = mode;
    if (args.fleetRoleScope) request.fleetRoleScope = args.fleetRoleScope;
    return request;
  }

  const superseded = () => new Error(TRACK_CORE_PAYLOAD_SUPERSEDED);

  async function prepareQualified(args, myToken) {
    if (lower(args.purpose) !== 'opening-basic') await call('waitForAnalysisReady');
    let seenInvalidation = invalidation;
    let request = null;
    let pending = null;
    await runConsistentRead(async () => {
      if (disposed || myToken !== token) throw superseded();
      seenInvalidation = invalidation;
      request = buildRequest(args, myToken);
      if (typeof payloadRuntime.beginPrepare === 'function') pending = await payloadRuntime.beginPrepare(request);
      else pending = await payloadRuntime.prepare(request);
    });
    const payload = typeof pending === 'function' ? await pending() : pending;
    return { payload, request, invalidated: seenInvalidation !== invalidation };
  }

  function paintArgsFor(args, payload, transient) {
    const from = finiteOrNull(args.timeWindow?.fromTsMs ?? args.fromTsMs);
    const to = finiteOrNull(args.timeWindow?.toTsMs ?? args.toTsMs);
    return {
      purpose: args.purpose ?? payload?.purpose ?? 'settled',
      timeWindow: from !== null && to !== null ? { fromTsMs: from, toTsMs: to } : payload?.timeWindow ?? null,
      backgroundColor: args.backgroundColor ?? null,
      mapUnderlay: args.mapUnderlay ?? null,
      transparent: args.transparent === true,
      transient: transient === true,
      ...(args.isLogVisible ? { isLogVisible: args.isLogVisible } : {}),
      ...(args.focusLogIds ? { focusLogIds: args.focusLogIds } : {}),
      ...(args.showCourseLines === false ? { showCourseLines: false } : {}),
    };
  }

  function paint(payload, paintArgs) {
    if (!painter || typeof painter.paint !== 'function') return null;
    const result = painter.paint(payload, paintArgs);
    lastPaintArgs = paintArgs;
    lastResult = result ?? null;
    return result;
  }

  function describe(payload) {
    const logs = Array.isArray(payload?.logs) ? payload.logs : [];
    return {
      selectedSourcePoints: logs.reduce((sum, log) => sum + (Number(log?.selectedSourcePointCount) || 0), 0),
      selectedPaths: logs.reduce((sum, log) => sum + (Array.isArray(log?.selectedPaths) ? log.selectedPaths.length : 0), 0),
      boatAnchors: logs.filter((log) => log?.boatAnchor).length,
      startLines: Array.isArray(payload?.overlays?.startFinishLines) ? payload.overlays.startFinishLines.length : 0,
      logs: logs.length,
      recommendedLod: payload?.lod?.recommendedLod ?? null,
      emptyReason: trackPayloadEmptyReason(payload),
    };
  }

  function renderSettled(args = {}) {
    token += 1;
    const myToken = token;
    const promise = (async () => {
      let lastError = null;
      for (let attempt = 1; attempt <= SETTLED_ATTEMPTS; attempt += 1) {
        if (disposed || myToken !== token) return { status: 'superseded', token: myToken };
        try {
          const { payload, request, invalidated } = await prepareQualified(args, myToken);
          if (disposed || myToken !== token) {
            release(payload);
            return { status: 'superseded', token: myToken };
          }
          if (invalidated) {
            release(payload);
            lastError = new Error('Track settled scene did not reach a stable generation');
            continue;
          }
          keep(payload);
          lastRenderArgs = args;
          if (request.workspaceOverlays.fitSegmentHighlights) call('onHighlightFit', payload.camera, payload.overlays?.fitSegmentHighlights === true);
          const result = paint(payload, paintArgsFor(args, payload, false));
          debugLog(`[track] settled frame ${JSON.stringify(describe(payload))}`, 'DEBUG');
          return { status: 'presented', token: myToken, payload, result, attempt };
        } catch (error) {
          lastError = error;
          if (messageOf(error) === TRACK_CORE_PAYLOAD_SUPERSEDED && !disposed && myToken === token) continue;
          if (messageOf(error) === TRACK_CORE_PAYLOAD_SUPERSEDED) return { status: 'superseded', token: myToken };
          break;
        }
      }
      const error = lastError ?? new Error('Track settled scene did not reach a stable generation');
      if (messageOf(error) === TRACK_CORE_PAYLOAD_SUPERSEDED) return { status: 'superseded', token: myToken };
      debugLog(`[track] prepare failed code=track.prepare.failed stage=prepare error=${messageOf(error)}`, 'WARN');
      return { status: 'error', token: myToken, error, retainedLastValidFrame: kept() !== null };
    })();
    return { token: myToken, status: 'preparing', promise };
  }

  function renderPreview(args = {}) {
    const payload = kept();
    if (!payload) return { token: 0, status: 'awaiting_settled_scene' };
    token += 1;
    const result = paint(payload, paintArgsFor({ ...(lastPaintArgs ?? {}), ...args }, payload, true));
    return { token, status: 'presented', payload, result };
  }

  async function renderSnapshot(args = {}) {
    if (disposed) throw new Error('Track Core scene runtime is disposed');
    if (!payloadRuntime || typeof payloadRuntime.prepare !== 'function') throw new Error('Track Core payload runtime is unavailable');
    token += 1;
    const myToken = token;
    const { payload } = await prepareQualified({ ...args, purpose: 'snapshot' }, myToken).catch((error) => {
      if (messageOf(error) === TRACK_CORE_PAYLOAD_SUPERSEDED) throw new Error(TRACK_SNAPSHOT_SUPERSEDED);
      throw error;
    });
    // A snapshot's payload is painted once: its bytes go once it is (its metadata stays readable).
    let result;
    let canvas = null;
    try {
      if (myToken !== token) throw new Error(TRACK_SNAPSHOT_SUPERSEDED);
      const width = Math.max(1, Math.round(Number(args.width) || payload?.viewport?.widthPx || 1));
      const height = Math.max(1, Math.round(Number(args.height) || payload?.viewport?.heightPx || 1));
      canvas = call('createSnapshotCanvas', width, height);
      if (!canvas) throw new Error('Track Core snapshot canvas is unavailable');
      const snapshotPainter = call('createSnapshotPainter', canvas);
      if (!snapshotPainter || typeof snapshotPainter.paint !== 'function') throw new Error('Track Core snapshot painter is unavailable');
      result = snapshotPainter.paint(payload, { purpose: 'snapshot', timeWindow: payload?.timeWindow ?? null,
        backgroundColor: args.backgroundColor ?? null, transparent: args.transparent === true });
    } finally {
      release(payload);
    }
    let bitmap = canvas;
    if (typeof globalThis.createImageBitmap === 'function') {
      try {
        bitmap = await globalThis.createImageBitmap(canvas);
      } catch {
        bitmap = canvas;
      }
    }
    return { token: myToken, bitmap, canvas, projection: result?.projection ?? null, payload, result };
  }

  return Object.freeze({
    render: (args = {}) => (lower(args.purpose) === 'interactive-time' ? renderPreview(args) : renderSettled(args)),
    renderPreview,
    renderSettled,
    renderSnapshot,
    async preparePayload(args = {}) {
      token += 1;
      const { payload } = await prepareQualified(args, token);
      keep(payload);
      return payload;
    },
    repaint(args = {}) {
      const held = kept();
      if (!held) return null;
      const base = { ...(lastPaintArgs ?? {}), ...args };
      const payload = args.settings ? { ...held, settings: { ...held.settings, ...args.settings } } : held;
      if (args.settings) {
        Object.defineProperty(payload, 'ownedByCore', { value: true, enumerable: false });
      }
      return paint(payload, { ...paintArgsFor(base, payload, base.transient), ...(args.mapUnderlay !== undefined ? { mapUnderlay: args.mapUnderlay } : {}) });
    },
    invalidate() {
      invalidation += 1;
      payloadRuntime.invalidate?.();
    },
    dispose() {
      disposed = true;
      invalidation += 1;
      payloadRuntime.invalidate?.();
      payloadRuntime.dispose?.();
      keep(null);
    },
    // Calls `listener(payload)` before the bytes of a payload this runtime obtained are released:
    // a holder lets it go there. Answers the function that stops the calls.
    onPayloadReleased(listener) {
      releaseListeners.add(listener);
      return () => releaseListeners.delete(listener);
    },
    createDetachedRequest: (args, detachedToken) => buildRequest(args, detachedToken),
    getLastPaintArgs: () => lastPaintArgs,
    // The arguments of the last presented settled frame (viewport, logs, settings).
    getLastRenderArgs: () => lastRenderArgs,
    getLastPayload: () => kept(),
    getLastResult: () => lastResult,
    getProjection: () => (typeof painter?.getProjection === 'function' ? painter.getProjection() : null) ?? lastResult?.projection ?? null,
    getToken: () => token,
  });
}
