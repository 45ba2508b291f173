// The track picture of a report: a snapshot render, the frame on screen, or a redraw at automatic
// zoom, stamped with the wind badge and footer lines and encoded by the page's export encoder. The
// window's wind control, colour configuration and visibility are always put back.
import { TRACK_DEFAULT_SEA_COLOR } from './controller.js';

const BADGE_FILL = 'rgba(8,16,22,0.72)';
const BADGE_TEXT = '#ffecc8';
const PALETTES = new Set(['green_red', 'white_black']);
const OTHER_WINDOWS_SKIPPED = Object.freeze({ skipPolar: true, skipTable: true, skipGraph: true, skipBoxplot: true, skipDistribution: true, skipXY: true, skipBoat: true, skipStart: true });
const TRACE_DETAILS = Object.freeze({
  source_sent: (r) => `sent Track source payload points=${count(r.points)}`,
  filters_sent: (r) => `sent Track filter payload points=${count(r.points)} logs=${count(r.logs)}`,
  source_acked: (r) => `Track source payload acknowledged after ${count(r.waitedMs)}ms`,
  filters_acked: (r) => `Track filter payload acknowledged after ${count(r.waitedMs)}ms`,
  snapshot_event_sent: (r) => `snapshot render event sent to Track worker sourcePoints=${count(r.sourcePoints)} filterPoints=${count(r.filterPoints)}`,
});

const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const count = (v) => Math.max(0, Math.round(Number(v) || 0));
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const fn = (f, fallback) => (typeof f === 'function' ? f : fallback);
const safe = (callback, value) => {
  try {
    callback?.(value);
  } catch {
    // a failing callback is the caller's
  }
};

export function createTrackNewReportExportController(deps = {}) {
  const constants = deps.constants ?? {};
  const elements = deps.elements ?? {};
  const state = deps.state ?? {};
  const runtimes = deps.runtimes ?? {};
  const style = deps.style ?? {};
  const actions = deps.actions ?? {};
  const formatters = deps.formatters ?? {};
  const profiler = deps.platformServices?.profiler;
  const doc = deps.documentRef ?? globalThis.document ?? null;
  const positive = (v) => (Number.isFinite(Number(v)) && Number(v) !== 0 ? Number(v) : 1);
  const scale = positive(constants.reportScreenshotScale);
  const sizeFactor = positive(constants.reportScreenshotSizeFactor);
  const now = () => (profiler && typeof profiler.now === 'function' ? Number(profiler.now()) || 0 : 0);
  const normalizeAngle = fn(formatters.normalizeAngle, (n) => (Number.isFinite(n) ? ((n % 360) + 360) % 360 : 0));
  const normalizeColorState = fn(formatters.normalizeTrackNewColorState, (s) => (s ? { ...s } : { enabled: false }));
  const cleanHeader = fn(formatters.cleanCsvHeader, (t) => String(t ?? '').trim());
  const formatBearing = fn(formatters.formatTrueBearing, (deg) => `${Math.round(normalizeAngle(deg))}\u00b0T`);
  const draw = fn(actions.draw, () => {});
  const waitForUiFrames = fn(actions.waitForUiFrames, async () => {});
  const debug = fn(actions.appendDebugLog, () => {});
  const setStatus = fn(actions.setStatus, () => {});
  const getController = fn(runtimes.getTrackNewController, () => null);
  const seaColor = () => {
    const given = fn(style.getTrackNewSeaColor, () => '')();
    const normalize = fn(style.normalizeTrackNewSeaColor, (c, fallback) => String(c ?? '').trim() || fallback || TRACK_DEFAULT_SEA_COLOR);
    return normalize(given, TRACK_DEFAULT_SEA_COLOR);
  };
  const prepareCanvas = fn(deps.prepareCanvas, (c) => c);

  function newCanvas(width, height) {
    const c = doc.createElement('canvas');
    c.width = Math.max(1, Math.floor(width));
    c.height = Math.max(1, Math.floor(height));
    return prepareCanvas(c) ?? c;
  }
  function copyCanvas(source) {
    const c = newCanvas(source.width, source.height);
    c.getContext('2d').drawImage(source, 0, 0);
    return c;
  }
  function bitmapToPicture(bitmap, width, height) {
    const c = newCanvas(width, height);
    const ctx = c.getContext('2d');
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = seaColor();
    ctx.fillRect(0, 0, c.width, c.height);
    try {
      ctx.drawImage(bitmap, 0, 0, c.width, c.height);
    } catch {
      // a bitmap that does not draw leaves the sea
    }
    try {
      bitmap.close?.();
    } catch {
      // closing is best effort
    }
    return c;
  }

  // The stamps are laid out in the picture's logical pixels (`k` device pixels each).
  function stampWindBadge(picture, wind, k = 1) {
    const c = copyCanvas(picture);
    const ctx = c.getContext('2d');
    ctx.setTransform(k, 0, 0, k, 0, 0);
    const width = c.width / k;
    const label = `Wind ${formatBearing(Math.round(wind))}`;
    ctx.font = '600 14px IBM Plex Sans, sans-serif';
    const boxW = Math.max(64, Math.ceil(ctx.measureText(label).width)) + 38;
    const boxH = 28;
    const x = Math.max(6, width - boxW - 10);
    const y = 10;
    ctx.fillStyle = BADGE_FILL;
    ctx.fillRect(x, y, boxW, boxH);
    ctx.fillStyle = BADGE_TEXT;
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    ctx.fillText(label, x + 8, y + boxH / 2);
    const sx = x + boxW - 14;
    const sy = y + boxH / 2;
    const a = ((wind - 90) * Math.PI) / 180;
    const tx = sx + Math.cos(a) * 9;
    const ty = sy + Math.sin(a) * 9;
    ctx.strokeStyle = BADGE_TEXT;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(sx, sy);
    ctx.lineTo(tx, ty);
    ctx.stroke();
    ctx.beginPath();
    ctx.moveTo(tx, ty);
    for (const side of [0.82, -0.82]) ctx.lineTo(tx + Math.cos(a + side * Math.PI) * 4, ty + Math.sin(a + side * Math.PI) * 4);
    ctx.closePath();
    ctx.fill();
    return c;
  }

  function stampFooter(picture, lines, k = 1) {
    const c = copyCanvas(picture);
    const ctx = c.getContext('2d');
    ctx.setTransform(k, 0, 0, k, 0, 0);
    ctx.font = '600 13px IBM Plex Sans, sans-serif';
    const boxW = Math.ceil(Math.max(...lines.map((l) => ctx.measureText(l).width))) + 16;
    const boxH = 15 * lines.length + 10;
    const x = Math.max(6, c.width / k - boxW - 10);
    const y = Math.max(6, c.height / k - boxH - 10);
    ctx.fillStyle = BADGE_FILL;
    ctx.fillRect(x, y, boxW, boxH);
    ctx.fillStyle = BADGE_TEXT;
    ctx.textBaseline = 'top';
    ctx.textAlign = 'left';
    lines.forEach((line, i) => ctx.fillText(line, x + 8, y + 5 + 15 * i));
    return c;
  }

  function selectedRange() {
    const range = fn(state.getSelectedTimeRange, () => null)();
    if (!range || !isFiniteNumber(range.fromTs) || !isFiniteNumber(range.toTs)) return null;
    return { fromTs: Math.min(range.fromTs, range.toTs), toTs: Math.max(range.fromTs, range.toTs) };
  }

  async function exportBlobForReport(mode = 'plain', options = {}) {
    if (!doc) throw new Error('Document unavailable');
    const encode = actions.buildExportBlobWithHeader;
    if (typeof encode !== 'function') throw new Error('Track report export encoder unavailable');
    const trackCanvas = elements.trackNewCanvasEl ?? null;
    const windowCanvas = elements.trackNewWindowCanvas ?? null;
    if (!trackCanvas && !windowCanvas) throw new Error('Track canvas missing');
    const colored = String(mode ?? '').toLowerCase() === 'colored';
    const started = now();
    const controller = getController();
    const slider = elements.windSlider ?? null;
    const windLabel = elements.windValue ?? null;
    const sliderValue = slider ? slider.value : null;
    const labelText = windLabel ? windLabel.textContent : null;
    const forced = isFiniteNumber(options.windDeg);
    const sliderNumber = Number(slider?.value);
    const wind = normalizeAngle(forced ? options.windDeg : (Number.isFinite(sliderNumber) ? sliderNumber : 0));
    const toggle = controller?.getToggle?.() ?? null;
    const windowEl = controller?.getWindow?.() ?? null;
    const toggleChecked = toggle ? toggle.checked : null;
    const displayStyle = windowEl ? windowEl.style.display : null;
    const getColor = fn(state.getTrackNewColorState, () => null);
    const setColor = fn(state.setTrackNewColorState, () => {});
    const savedColor = getColor();
    const workerOnly = options.snapshotOnly === true && isObject(options.trackNewSnapshot) && options.useCurrentRenderedTrack !== true;
    const suppressRestoreDraw = options.suppressRestoreDraw === true || workerOnly;
    const showForcedWind = () => {
      if (!forced) return;
      if (slider) slider.value = String(Math.round(wind));
      if (windLabel) windLabel.textContent = formatBearing(wind);
    };
    const perf = { total: 0, sourcePoints: 0, filterPoints: 0, sourceAck: 0, filtersAck: 0, dispatch: 0, wait: 0, encode: 0 };
    let snapshotRequest = null;
    try {
      if (!workerOnly) showForcedWind();
      const current = normalizeColorState(savedColor) ?? {};
      if (colored) {
        const key = cleanHeader(current.metricKey ?? 'vmg') || 'vmg';
        const forcedPalette = String(options.forceColorPalette ?? '').trim().toLowerCase();
        setColor(normalizeColorState({ ...current, enabled: true, metricKey: key,
          palette: PALETTES.has(forcedPalette) ? forcedPalette : (current.palette || 'white_black'), percentileScope: 'fleet' }));
      } else setColor(normalizeColorState({ ...current, enabled: false }));
      if (!workerOnly) {
        if (toggle) toggle.checked = true;
        if (windowEl) windowEl.style.display = '';
      }
      if (isObject(options.trackNewSnapshot)) snapshotRequest = options.trackNewSnapshot;
      else if (options.autoSnapshot !== false) snapshotRequest = selectedRange();
      let picture = null;

      if (options.useCurrentRenderedTrack !== true && snapshotRequest) {
        picture = await snapshotPath(snapshotRequest, { colored, wind, controller, trackCanvas, options, perf });
        if (options.snapshotOnly === true && !picture) throw new Error('snapshot render unavailable');
        safe(options.onTrackCaptureResult, { targetMode: colored ? 'colored' : 'plain', useCurrentRenderedTrack: false, coloredReady: colored ? Boolean(picture) : true });
      } else if (options.useCurrentRenderedTrack !== true) {
        safe(options.onTrackCaptureResult, { targetMode: colored ? 'colored' : 'plain', useCurrentRenderedTrack: false, coloredReady: !colored });
      }
      if (!picture && options.useCurrentRenderedTrack === true) {
        picture = await currentFramePath({ colored, wind, controller, trackCanvas, windowCanvas, options, snapshotRequest });
      }
      if (!picture) picture = await autoZoomPath({ controller, trackCanvas, windowCanvas, showForcedWind });
      const k = Math.max(1, Number(picture.__twPictureScale) || 1);
      if (options.forceWindBadge === true) picture = stampWindBadge(picture, wind, k);
      const footer = (Array.isArray(options.overlayFooterLines) ? options.overlayFooterLines : []).map((l) => String(l ?? '').trim()).filter(Boolean);
      if (footer.length > 0) picture = stampFooter(picture, footer, k);
      const encodeStart = now();
      const result = await encode(picture, 'track', 0.92, { scaleOverride: scale, sizeFactor, includeHeader: false });
      perf.encode = now() - encodeStart;
      const tag = String(snapshotRequest?.reasonTag ?? '');
      if (tag.includes('report:')) {
        const ms = (v) => (Number(v) || 0).toFixed(1);
        debug(`REPORTTRACKPERF reason=${tag} filter_points=${count(perf.filterPoints)} source_points=${count(perf.sourcePoints)} source_ack_ms=${ms(perf.sourceAck)} `
          + `filters_ack_ms=${ms(perf.filtersAck)} snapshot_event_wait_ms=${ms(perf.dispatch)} worker_wait_ms=${ms(perf.wait)} bitmap_draw_ms=${ms(perf.total)} `
          + `encode_blob_ms=${ms(perf.encode)} total_ms=${ms(now() - started)}`, 'DEBUG');
      }
      return result;
    } finally {
      if (!workerOnly && forced) {
        if (slider) slider.value = String(Math.round(normalizeAngle(Number(sliderValue))));
        if (windLabel) windLabel.textContent = labelText;
      }
      setColor(normalizeColorState(savedColor));
      if (!workerOnly) {
        if (toggle && toggleChecked !== null) toggle.checked = toggleChecked;
        if (windowEl && displayStyle !== null) windowEl.style.display = displayStyle;
      }
      if (!suppressRestoreDraw) draw({ reason: 'report:track_export_restore' });
    }
  }

  async function snapshotPath(request, { colored, wind, controller, trackCanvas, options, perf }) {
    const sizeOf = (given, client, intrinsic) => Math.max(1, Math.floor(Number(given) || Number(client) || Number(intrinsic) || 1));
    const width = sizeOf(request.width, trackCanvas?.clientWidth, trackCanvas?.width);
    const height = sizeOf(request.height, trackCanvas?.clientHeight, trackCanvas?.height);
    const snapshotRequestId = Math.max(1, Math.round(Number(request.snapshotRequestId) || now() * 1000));
    const record = {
      snapshotRequestId, fromTs: request.fromTs, toTs: request.toTs, windAngle: isFiniteNumber(request.windDeg) ? request.windDeg : wind, width, height,
      fitScalePct: request.fitScalePct, fitPaddingMeters: request.fitPaddingMeters ?? 35, boundsHint: isObject(request.boundsHint) ? request.boundsHint : {},
      autoFrame: isObject(request.autoFrame) ? request.autoFrame : undefined, allowColoredSnapshot: colored, colorMetricKey: request.colorMetricKey ?? '',
      reasonTag: request.reasonTag ?? 'report:track_snapshot',
    };
    // A scale factor renders the picture at that many device pixels per logical pixel.
    const scaleFactor = isFiniteNumber(request.scaleFactor) && request.scaleFactor > 0 ? request.scaleFactor : null;
    if (scaleFactor) record.scaleFactor = scaleFactor;
    if (isFiniteNumber(request.lineWidthMultiplier)) record.lineWidthMultiplier = request.lineWidthMultiplier;
    if (isFiniteNumber(request.lineWidth)) record.lineWidth = request.lineWidth;
    if (colored) record.boatDotRadiusMultiplier = request.boatDotRadiusMultiplier ?? 1;
    safe(options.onSnapshotRequest, record);
    if (!controller || typeof controller.renderSnapshotBitmap !== 'function') throw new Error('track_new_snapshot_renderer_missing');
    const traceTag = record.reasonTag;
    const waitStart = now();
    const trace = (row) => {
      const phase = row?.phase;
      if (phase === 'source_sent') perf.sourcePoints = Math.max(perf.sourcePoints, count(row.points));
      if (phase === 'filters_sent') perf.filterPoints = Math.max(perf.filterPoints, count(row.points));
      if (phase === 'source_acked') perf.sourceAck = Math.max(perf.sourceAck, count(row.waitedMs));
      if (phase === 'filters_acked') perf.filtersAck = Math.max(perf.filtersAck, count(row.waitedMs));
      if (phase === 'snapshot_event_sent') perf.dispatch = now() - waitStart;
      if (String(traceTag).includes('report:') && TRACE_DETAILS[phase]) {
        const detail = TRACE_DETAILS[phase](row);
        debug(`[ReportGen:TrackSnapshot] ${traceTag} ${detail}`, 'DEBUG');
        setStatus(`[ReportGen:TrackSnapshot] ${detail}`);
      }
      safe(options.onSnapshotTrace, row);
    };
    let result;
    try {
      result = await controller.renderSnapshotBitmap({ ...record, boatAnchorTs: request.boatAnchorTs, cx: request.cx ?? 0, cy: request.cy ?? 0,
        background: { type: 'solid', color: seaColor() }, snapshotCoreOverlay: isObject(request.snapshotCoreOverlay) ? { ...request.snapshotCoreOverlay } : undefined,
        noTimeout: request.noTimeout === true, timeoutMs: request.timeoutMs ?? 14000, trace });
    } catch (error) {
      safe(options.onSnapshotResult, { status: 'error', error: error?.message || 'snapshot error' });
      throw error;
    }
    const wait = now() - waitStart;
    perf.total = wait;
    perf.wait = wait - perf.dispatch;
    let transfer = 0;
    if (options.previewSnapshot === true && result?.bitmap) {
      const t0 = now();
      try {
        controller.presentSnapshotPreview?.(result.bitmap, String(options.previewLabel ?? '').trim());
      } catch {
        // a preview is optional
      }
      transfer = now() - t0;
    }
    safe(options.onSnapshotResult, { status: 'ok', snapshotRequestId, token: result?.token ?? snapshotRequestId, pass: result?.pass ?? 'slow',
      projection: result?.projection, stats: result?.stats, width, height,
      phaseMs: { snapshot_request_wait: wait, bitmap_transfer_decode: transfer, snapshot_attempt1_wait: wait, snapshot_retry_wait: 0, snapshot_used_retry: 0, snapshot_timeout_before_retry: 0 } });
    if (!result?.bitmap) return null;
    if (!scaleFactor) return bitmapToPicture(result.bitmap, width, height);
    const picture = bitmapToPicture(result.bitmap, Math.round(width * scaleFactor), Math.round(height * scaleFactor));
    picture.__twPictureScale = scaleFactor;
    return picture;
  }

  async function currentFramePath({ colored, wind, controller, trackCanvas, windowCanvas, options, snapshotRequest }) {
    draw({ reason: 'report:track_use_current_rendered' });
    await waitForUiFrames(2);
    const dispatch = isObject(options.currentRenderedDispatch) ? options.currentRenderedDispatch : null;
    let forcedToken = 0;
    if (dispatch && controller && typeof controller.postTrackNewEvent === 'function') {
      const range = isFiniteNumber(dispatch.fromTs) && isFiniteNumber(dispatch.toTs)
        ? { fromTs: Math.min(dispatch.fromTs, dispatch.toTs), toTs: Math.max(dispatch.fromTs, dispatch.toTs) } : selectedRange();
      const event = { eventType: 'time-change', forceDispatch: true, fastOnly: false, fastPreview: false,
        reasonTag: dispatch.reasonTag ?? (colored ? 'report:track_use_current_rendered_colored_refresh' : 'report:track_use_current_rendered_plain_refresh') };
      if (range) {
        Object.assign(event, range);
        if (isFiniteNumber(dispatch.fitScalePct)) event.fitScalePct = dispatch.fitScalePct;
        if (isFiniteNumber(dispatch.lineWidth)) event.lineWidth = dispatch.lineWidth;
        else if (isFiniteNumber(dispatch.lineWidthMultiplier)) event.lineWidthMultiplier = dispatch.lineWidthMultiplier;
        if (isObject(dispatch.boundsHint)) event.boundsHint = dispatch.boundsHint;
        if (isFiniteNumber(dispatch.cx)) event.cx = dispatch.cx;
        if (isFiniteNumber(dispatch.cy)) event.cy = dispatch.cy;
        event.view = dispatch.view ?? { autoFit: true, zoom: 1, panX: 0, panY: 0 };
      }
      try {
        forcedToken = count(controller.postTrackNewEvent(event));
      } catch {
        forcedToken = 0;
      }
    }
    if (colored && options.requireSlowFrame === true && forcedToken === 0) throw new Error('track slow render dispatch failed');
    const limit = options.currentRenderedWaitNoTimeout === true ? 0 : Math.max(100, Number(options.currentRenderedWaitMs ?? 9000) || 9000);
    let ready = !colored;
    let readyToken = 0;
    try {
      const result = await controller?.waitForLatestSlowFrame?.({ ...(forcedToken > 0 ? { targetToken: forcedToken } : {}), timeoutMs: limit });
      readyToken = count(result?.token);
      if (colored) {
        // Without a forced redraw the wait's outcome says whether the last settled frame is on screen.
        ready = forcedToken > 0 ? readyToken >= forcedToken : result?.status === 'presented' || result?.ok === true || result?.ok === 1;
      }
    } catch (error) {
      if (options.requireSlowFrame === true) throw error;
    }
    const frame = controller?.captureForReportCanvas?.() ?? trackCanvas ?? windowCanvas;
    let picture = frame && (!colored || ready || options.allowStaleCurrentRenderedTrack === true) ? frame : null;
    if (!picture && colored && options.requireSlowFrame === true) throw new Error('track slow frame not ready for colored export');
    if (!picture && colored && options.allowColoredSnapshotFallback !== false && controller?.renderSnapshotBitmap) {
      const range = snapshotRequest && isFiniteNumber(snapshotRequest.fromTs) && isFiniteNumber(snapshotRequest.toTs)
        ? { fromTs: Math.min(snapshotRequest.fromTs, snapshotRequest.toTs), toTs: Math.max(snapshotRequest.fromTs, snapshotRequest.toTs) } : selectedRange();
      if (range) {
        const width = Math.max(1, Math.floor(trackCanvas?.clientWidth || trackCanvas?.width || windowCanvas?.width || 1));
        const height = Math.max(1, Math.floor(trackCanvas?.clientHeight || trackCanvas?.height || windowCanvas?.height || 1));
        try {
          const result = await controller.renderSnapshotBitmap({ mode: 'report_track_tile', ...range, windAngle: wind, width, height,
            ...(isFiniteNumber(dispatch?.lineWidth) ? { lineWidth: dispatch.lineWidth } : {}),
            ...(isFiniteNumber(dispatch?.lineWidthMultiplier) ? { lineWidthMultiplier: dispatch.lineWidthMultiplier } : {}),
            fitPaddingMeters: 35, allowColoredSnapshot: true, reasonTag: 'report:track_use_current_rendered_colored_retry', timeoutMs: 14000 });
          safe(options.onSnapshotResult, { projection: result?.projection, stats: result?.stats, width, height });
          if (result?.bitmap) {
            picture = bitmapToPicture(result.bitmap, width, height);
            ready = true;
          }
        } catch {
          // a failing fallback leaves the automatic zoom
        }
      }
    }
    safe(options.onTrackCaptureResult, { targetMode: colored ? 'colored' : 'plain', useCurrentRenderedTrack: true, forcedToken,
      slowReady: ready, slowReadyToken: readyToken, coloredReady: colored ? ready : true });
    return picture;
  }

  async function autoZoomPath({ controller, trackCanvas, windowCanvas, showForcedWind }) {
    const view = controller?.getTrackNewViewSnapshot?.() ?? controller?.getViewSnapshot?.() ?? null;
    try {
      showForcedWind();
      (controller?.setTrackNewAutoZoom ?? (() => {}))(true);
      draw({ reason: 'report:track_new_export', ...OTHER_WINDOWS_SKIPPED });
      await waitForUiFrames(2);
      const capture = controller?.captureForReportCanvas?.();
      if (capture) return capture;
      if (!trackCanvas && windowCanvas) return windowCanvas;
      const c = newCanvas(trackCanvas.width || trackCanvas.clientWidth || 1, trackCanvas.height || trackCanvas.clientHeight || 1);
      const ctx = c.getContext('2d');
      ctx.fillStyle = seaColor();
      ctx.fillRect(0, 0, c.width, c.height);
      ctx.drawImage(trackCanvas, 0, 0);
      return c;
    } finally {
      if (view) (controller?.setTrackNewViewSnapshot ?? controller?.setViewSnapshot ?? (() => {}))(view);
    }
  }

  return Object.freeze({ exportBlobForReport });
}
