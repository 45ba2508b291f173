// The Track window on the window shell: the canvas with its toolbar and settings panel, driven by
// the track window controller over the session's track window operation (or the track scene
// worker), painted by the track scene painter; a map underlay is drawn under the tracks where the
// map runtime and a tile service are there, else the sea colour stays.
import { trackLogColor } from '../../services/track-scene/track-colors.js';
import { createTrackNewCameraRenderRuntime } from './camera-render-runtime.js';
import { createTrackCorePayloadRuntime, sessionLogTimes } from '../../services/track-scene/core-payload.js';
import { createTrackWindowCoreSceneRuntime } from '../../services/track-scene/core-scene-runtime.js';
import { TRACK_DEFAULT_SEA_COLOR, TRACK_SEGMENT_WINNER_LIMITS, createTrackNewWindowController } from './controller.js';
import { createTrackFeatureSettingsRuntime, createTrackOptionsRuntime, createTrackStyleRuntime } from './feature-settings-runtime.js';
import { TillerwiseTrackFrameEventContract } from '../../shared/contracts/frame-event-contract.js';
import { createTrackNewInteractionEventsConfigRuntime } from './interaction-events-config-runtime.js';
import { TillerwiseTrackPresentationContract as CONTRACT } from '../../services/track-scene/presentation-contract.js';
import { createDayLegPreviewRuntime, dayLegPreviewStatusText } from './day-leg-preview-runtime.js';
import { createTrackWindowSceneWorkerRuntime } from './scene-worker-runtime.js';
import { createTrackSettingsPanel } from './settings-panel.js';
import { catalogRaceNumberResolver, createTrackCourseSource } from './course-source.js';
import { createTrackCourseHost } from './course-host.js';
import { createTrackViewStateRuntime } from './view-state-runtime.js';
import { createTrackNewReportExportController } from './report-export-controller.js';
import { buildReplayDocument, startLineFromTrackPayload } from './replay-document.js';
import { adoptWindowStyles, createElementFactory } from '../window-dom.js';
import { createTrackNewPopupController } from './popup-controller.js';
import { createTrackBenchmarkStartupRuntime } from './benchmark-startup-runtime.js';
import { createTrackBenchmarkPageServices } from './benchmark-page-services.js';
import { formatSliderTime } from '../../services/time-slider/time-slider-view.js';
import { timeZoneShortName } from '../../shared/export/export-module.js';

const STYLE_ID = '__twTrackStyles';
const STYLES = `
.window-body.track-body{position:relative;display:flex;flex-direction:column;padding:0;overflow:hidden}
.track-toolbar{display:flex;gap:4px;align-items:center;padding:2px 4px;font-size:11px}
.track-toolbar button{font-size:11px;padding:1px 6px;min-width:22px}
.track-toolbar .track-camera-mode{opacity:.75;margin-left:4px}
.track-toolbar .track-status{margin-left:auto;opacity:.75;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.track-canvas-box{position:relative;flex:1;min-height:0}
.track-canvas-box canvas{position:absolute;inset:0;width:100%;height:100%;touch-action:none;cursor:grab}
.track-canvas-box canvas.day-leg-track-preview{pointer-events:none}
.track-course-markers{position:absolute;inset:0;pointer-events:none;overflow:hidden}
.course-marker{position:absolute;width:12px;height:12px;margin:-6px 0 0 -6px;border-radius:50%;background:#ffe16e;border:2px solid #143643;pointer-events:auto;cursor:move}
.course-marker.selected{background:#ff9d3b}
.course-marker-label{position:absolute;left:8px;top:-20px;white-space:nowrap;font:600 11px IBM Plex Sans,sans-serif;color:#143643;background:rgba(255,255,255,.85);border-radius:3px;padding:0 4px;pointer-events:none}
#coursePanel{width:340px}
#coursePanel .course-toolbar{display:flex;flex-wrap:wrap;gap:4px;margin-bottom:6px}
#coursePanel .course-status{min-height:16px;font-size:12px;color:var(--muted);margin:2px 0 6px;overflow-wrap:anywhere}
#coursePanel .course-status.error{color:#ff8a80}
#coursePanel .course-form{display:grid;grid-template-columns:1fr 1fr;gap:4px 8px;margin-bottom:6px;font-size:12px}
#coursePanel .course-field{display:flex;flex-direction:column;gap:2px}
#coursePanel select,#coursePanel input[type=number]{background:var(--bg);color:var(--text);border:1px solid var(--ui-panel-border);border-radius:4px;padding:2px 4px}
#coursePanel .course-sequence{list-style:none;margin:0;padding:0;display:flex;flex-direction:column;gap:2px;font-size:12px}
#coursePanel .course-sequence button{text-align:left;background:transparent;border-color:transparent;padding:1px 4px}
#coursePanel .course-sequence button[aria-pressed=true]{border-color:var(--ui-panel-border);background:var(--bg)}
#coursePanel .course-leg{padding-left:14px;color:var(--muted)}
#coursePanel .course-visit{display:flex;justify-content:space-between;align-items:center;gap:6px}
#coursePanel .course-visit-state{font-size:11px;color:var(--muted)}
#coursePanel .course-details{margin-top:8px;border-top:1px solid var(--ui-panel-border);padding-top:6px;font-size:12px;display:flex;flex-direction:column;gap:3px}
#coursePanel .course-details-title{font-weight:600}
#coursePanel .course-tools{display:flex;flex-wrap:wrap;gap:4px;margin-top:4px}
.course-marker-radius{position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);border:1px dashed #ffe16e;border-radius:50%;pointer-events:none}
/* the empty state covers any earlier frame with the sea, its text light on it in either theme */
.track-empty{position:absolute;inset:0;display:flex;align-items:center;justify-content:center;pointer-events:none;background:${TRACK_DEFAULT_SEA_COLOR};color:#dceef2}
.track-empty[hidden]{display:none}
.track-toolbar .track-line-label{margin-left:6px;opacity:.75}
.track-core-settings-popup .track-options-section-title{font-weight:600;margin:8px 0 2px}
.track-core-settings-popup .row{display:flex;flex-direction:column;gap:2px;margin:3px 0;font-size:12px}
.track-core-settings-popup .row.inline{flex-direction:row;align-items:center;gap:6px}
.track-core-settings-popup .row[hidden]{display:none}
.track-core-settings-popup .help{opacity:.75;font-size:11px}
.track-core-settings-popup{max-height:70vh;overflow:auto}
.track-core-settings-popup select,.track-core-settings-popup input[type=number]{background:var(--bg);color:var(--text);border:1px solid var(--ui-panel-border);border-radius:4px;padding:2px 4px}
.track-core-settings-popup select option{background:var(--bg);color:var(--text)}
.track-core-settings-popup select:disabled,.track-core-settings-popup input:disabled{opacity:.5}
`;
const MODULES = Object.freeze({
  painter: '../../services/track-scene/core-scene-painter.js',
  windPreview: './wind-preview-runtime.js',
  map: '../../shared/map-underlay-runtime.js',
  landSea: '../../shared/land-sea-tile.js',
});
const SPECIAL_KEYS = new Set(['seq', 'ts', 'x', 'y', 'lat', 'lon', 'time', 'timestamp']);

async function optionalModule(path) {
  try {
    return await import(new URL(path, import.meta.url).href);
  } catch {
    return null;
  }
}

// options: documentRef, windowElement, toggle, popup (settings popup), storage, getSession, fleetRoles,
// windowShell, drawPipeline, getTimeSlider, debugLog, isDeveloperMode, displayPreferences (speed unit and bearing
// reference), getWorkspaceOverlays (the course boundaries and marks over the tracks), courseSource (the
// course source of the settings panel; its changes redraw), getSegmentHighlights (the segment
// intervals drawn over the tracks: {intervals: [{logId, startTs, endTs}], fit}), onHighlightFit (a
// frame fitted the map to them once), modules (test overrides).
export async function mountTrackWindow(options = {}) {
  const doc = options.documentRef;
  const windowElement = options.windowElement;
  const body = windowElement?.querySelector('.window-body');
  if (!doc || !windowElement || !body) return null;
  const debugLog = options.debugLog || (() => {});
  const session = () => (typeof options.getSession === 'function' ? options.getSession() : null) || {};
  const isVisible = () => (options.windowShell ? options.windowShell.isVisible(windowElement.id) : true);
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const modules = options.modules ?? {};
  const [painterModule, windModule, mapModule, landSeaModule] = await Promise.all([
    modules.painter !== undefined ? modules.painter : optionalModule(MODULES.painter),
    modules.windPreview !== undefined ? modules.windPreview : optionalModule(MODULES.windPreview),
    modules.map !== undefined ? modules.map : optionalModule(MODULES.map),
    modules.landSea !== undefined ? modules.landSea : optionalModule(MODULES.landSea),
  ]);

  // ---- skeleton --------------------------------------------------------------------------------
  body.replaceChildren();
  body.classList.add('track-body');
  const toolbar = el('div', { class: 'track-toolbar', 'data-track': 'toolbar' });
  const button = (id, label, title) => el('button', { type: 'button', 'data-track-action': id, title, 'aria-label': title }, label);
  const zoomOut = button('zoom-out', '\u2212', 'Zoom out');
  const autoFit = button('auto-fit', 'Fit', 'Fit the tracks (automatic zoom)');
  const zoomIn = button('zoom-in', '+', 'Zoom in');
  const cameraMode = el('span', { class: 'track-camera-mode', 'data-track': 'camera-mode' }, 'Auto');
  const lineLabel = el('span', { class: 'track-line-label' }, 'Line');
  const thinner = button('line-thickness-down', '\u2212', 'Thinner lines');
  const thicknessValue = el('span', { 'data-track': 'thickness' }, '2.0');
  const thicker = button('line-thickness-up', '+', 'Thicker lines');
  const status = el('span', { class: 'track-status', 'data-track': 'status', role: 'status' });
  const screenshot = el('button', { type: 'button', 'data-track-action': 'screenshot', 'data-window-screenshot': '', title: 'Save the track picture as a PNG image',
    'aria-label': 'Save the track picture as a PNG image' }, 'PNG');
  const replay = button('replay', 'Replay', 'Replay the open logs over the selected time');
  toolbar.append(zoomOut, autoFit, zoomIn, cameraMode, lineLabel, thinner, thicknessValue, thicker, screenshot, replay, status);
  const box = el('div', { class: 'track-canvas-box' });
  const canvas = el('canvas', { id: 'trackNewCanvas', 'data-track': 'canvas', 'aria-label': 'Track' });
  const empty = el('div', { class: 'track-empty', 'data-track': 'empty' }, 'Open a log to see its track.');
  const markerLayer = el('div', { class: 'track-course-markers', 'data-track': 'course-markers' });
  box.append(canvas, markerLayer, empty);
  body.append(toolbar, box);

  // ---- settings --------------------------------------------------------------------------------
  const owner = createTrackFeatureSettingsRuntime({ storage: options.storage ?? null });
  const restored = owner.restorePersistenceState();
  if (restored.status === 'defaulted' || restored.status === 'rejected') owner.migrateLegacyState();
  debugLog(`[track] settings restore status=${restored.status}${restored.reason ? ` reason=${restored.reason}` : ''}`, 'DEBUG');
  const metricKeys = { boatLabelValueKey: 'sog', trackColorValueKey: 'vmg' };
  const optionsRuntime = createTrackOptionsRuntime({ owner, getBoatLabelValueKey: () => metricKeys.boatLabelValueKey,
    getTrackColorValueKey: () => metricKeys.trackColorValueKey });
  const style = createTrackStyleRuntime({ getSeaColor: () => TRACK_DEFAULT_SEA_COLOR });
  let windAngle = 0;
  let road = 'native';

  // ---- payload roads ---------------------------------------------------------------------------
  const host = () => session().host ?? null;
  const consistent = (task) => (session().model?.coordinator?.runConsistentRead ? session().model.coordinator.runConsistentRead(task) : task());
  const workerRuntime = createTrackWindowSceneWorkerRuntime({
    residentHost: { prepareTrackWindowSceneSourcePacked: (text) => host().prepareTrackWindowSceneSourcePacked(text) },
    getSourceState: () => ({ logs: session().getOpenLogIds?.() ?? [] }),
    debugLog: (text, fields) => debugLog(`[track] ${text} ${JSON.stringify(fields ?? {})}`, 'DEBUG'),
  });
  const payloadRuntime = createTrackCorePayloadRuntime({
    getTransport: () => (host() && typeof host().prepareTrackWindowPayloadPacked === 'function' ? host() : null),
    getWorkerRuntime: () => (road === 'worker' ? workerRuntime : null),
    getRequestState: () => ({ road, logs: session().getOpenLogIds?.() ?? [] }),
    getLogTimes: (logId) => sessionLogTimes(session(), logId),
    debugLog,
  });
  // Listeners of each paint's timings (the developer benchmark).
  const paintListeners = new Set();
  const painter = painterModule?.createTrackWindowCoreScenePainter
    ? painterModule.createTrackWindowCoreScenePainter({ canvas, resolveLogColor: trackLogColor, getSeaColor: () => TRACK_DEFAULT_SEA_COLOR,
      rendering: CONTRACT.rendering, canPaintDeveloperOverlay: () => options.isDeveloperMode?.() === true,
      onPaint: (output, _payload, paintOptions) => {
        legPreview?.onNormalPaint();
        for (const listener of paintListeners) listener(output.diagnostics, paintOptions);
      } })
    : null;
  if (!painter) debugLog('[track] painter unavailable', 'WARN');
  const sceneRuntime = createTrackWindowCoreSceneRuntime({
    payloadRuntime, painter,
    getFeatureSettings: () => controller?.getLiveSettings(),
    getViewState: () => controller?.getViewSnapshot(),
    getRevisions: () => session().model?.coordinator?.snapshotState?.().revisions ?? {},
    runConsistentRead: consistent,
    getSpeedUnit: () => options.displayPreferences?.getSpeedUnit?.() ?? 'kn',
    getBearingReference: () => options.displayPreferences?.getBearingReference?.() ?? 'true',
    getWorkspaceOverlays: typeof options.getWorkspaceOverlays === 'function' ? () => options.getWorkspaceOverlays() : undefined,
    getSegmentHighlights: typeof options.getSegmentHighlights === 'function' ? () => options.getSegmentHighlights() : undefined,
    onHighlightFit: typeof options.onHighlightFit === 'function' ? (camera, fitted) => options.onHighlightFit(camera, fitted) : undefined,
    debugLog,
    createSnapshotCanvas: (width, height) => {
      const c = doc.createElement('canvas');
      c.width = width;
      c.height = height;
      return c;
    },
    createSnapshotPainter: (c) => painterModule?.createTrackWindowCoreScenePainter?.({ canvas: c, resolveLogColor: trackLogColor,
      getSeaColor: () => TRACK_DEFAULT_SEA_COLOR, rendering: CONTRACT.rendering }) ?? null,
  });
  let mapRuntime = null;
  try {
    // Vector land and sea tiles (".pbf") are rendered by the in-page core; raster tiles decode as images.
    const decodeTileBitmap = typeof landSeaModule?.createLandSeaTileDecoder === 'function' ? landSeaModule.createLandSeaTileDecoder() : undefined;
    mapRuntime = mapModule?.createTillerwiseMapUnderlayRuntime
      ? mapModule.createTillerwiseMapUnderlayRuntime(decodeTileBitmap ? { decodeTileBitmap } : {}) : null;
  } catch (error) {
    debugLog(`[track] map runtime unavailable error=${error && error.message}`, 'WARN');
  }
  let windPreview = null;
  try {
    windPreview = windModule?.createTrackNewWindPreviewRuntime
      ? windModule.createTrackNewWindPreviewRuntime({ documentRef: doc, settledCanvas: canvas, viewport: box, getBackgroundColor: () => TRACK_DEFAULT_SEA_COLOR })
      : null;
  } catch (error) {
    debugLog(`[track] wind preview unavailable error=${error && error.message}`, 'WARN');
  }

  const frameListeners = new Set();
  let lastEvent = null;
  let legPreview = null;
  let panel = null;
  const visibleLogIds = () => {
    const ids = session().getOpenLogIds?.() ?? [];
    return ids.filter((id) => !(options.fleetRoles?.isHiddenLogId?.(id)));
  };
  const timeWindow = () => {
    const range = options.getTimeSlider?.()?.getSelectedTimeRange?.() ?? null;
    return range && Number.isFinite(range.fromTs) && Number.isFinite(range.toTs) ? { fromTsMs: range.fromTs, toTsMs: range.toTs } : null;
  };
  const controller = createTrackNewWindowController({
    canvas, windowElement, toggle: options.toggle ?? null, documentRef: doc, settingsOwner: owner, optionsRuntime,
    createViewState: (o) => createTrackViewStateRuntime({ ...o, minZoom: 0.2, maxZoom: 64 }),
    frameEventContract: TillerwiseTrackFrameEventContract,
    sceneRuntime, mapRuntime, windPreview,
    getOpenLogIds: visibleLogIds,
    getWindAngle: () => windAngle,
    getTimeWindow: timeWindow,
    getInteractionRevision: () => options.drawPipeline?.getRevision?.() ?? 0,
    isWindowVisible: isVisible,
    isDeveloperMode: () => options.isDeveloperMode?.() === true,
    isBoardMovementsChecked: () => panel?.isBoardMovementsChecked() === true,
    getSeaColor: () => TRACK_DEFAULT_SEA_COLOR,
    getControlUpdateMode: (id) => CONTRACT.controls.find((c) => c.id === id)?.updateMode ?? 'core',
    onFrameEvent: (event) => {
      lastEvent = event;
      updateStatus(event);
      for (const listener of frameListeners) {
        try {
          listener(event);
        } catch {
          // a listener's failure is its own
        }
      }
    },
    debugLog,
  });

  const setStatusText = (value) => { status.textContent = value; };
  function updateStatus(event) {
    const snapshot = controller.getViewSnapshot();
    cameraMode.textContent = snapshot.autoFit ? 'Auto' : `Manual \u00d7${snapshot.zoom.toFixed(2)}`;
    thicknessValue.textContent = controller.getLineThickness().toFixed(1);
    const hasLogs = visibleLogIds().length > 0;
    empty.hidden = hasLogs && controller.hasPayloadOnScreen();
    if (!hasLogs) empty.textContent = 'Open a log to see its track.';
    else if (!painter) empty.textContent = 'The track painter is not available in this build.';
    else if (!controller.hasPayloadOnScreen()) empty.textContent = 'Preparing the track\u2026';
    if (event && event.status === 'failed') status.textContent = 'Track could not be drawn';
    else if (event && event.status === 'presented') {
      const map = controller.getLastPayload()?.mapUnderlay;
      const mapState = controller.getMapStatus().status;
      status.textContent = map?.enabled && (!mapRuntime || mapState === 'error') ? 'Map unavailable' : '';
    }
  }

  // ---- panel -----------------------------------------------------------------------------------
  const popup = options.popup ?? null;
  if (popup) {
    const sections = el('div', { id: 'trackNewOptionsSections' });
    const popupBody = popup.querySelector('.popup-body') ?? popup;
    popupBody.replaceChildren(el('div', { class: 'popup-title' }, 'Track Settings'), sections);
    const availableMetrics = () => {
      const keys = new Set();
      for (const id of session().getOpenLogIds?.() ?? []) {
        const projection = session().leanLogStore?.get?.(id);
        const p = projection && (projection.projection || projection);
        for (const key of Array.isArray(p?.valueKeys) ? p.valueKeys : []) if (typeof key === 'string' && !SPECIAL_KEYS.has(key)) keys.add(key);
        for (const group of ['values', 'derived']) for (const key of Object.keys(p?.[group] ?? {})) if (!SPECIAL_KEYS.has(key)) keys.add(key);
      }
      return [...keys].sort();
    };
    panel = createTrackSettingsPanel({
      documentRef: doc, mount: sections, windowElement, owner, contract: CONTRACT,
      limits: { segmentWinnersMinCount: TRACK_SEGMENT_WINNER_LIMITS.minimumCount, segmentWinnersMaxCount: TRACK_SEGMENT_WINNER_LIMITS.maximumCount,
        segmentWinnersDefaultCount: TRACK_SEGMENT_WINNER_LIMITS.defaultCount },
      getMetricLists: () => ({ color: availableMetrics(), value: availableMetrics() }),
      getMetricKeys: () => ({ ...metricKeys }),
      setMetricKey: (id, value) => {
        metricKeys[id] = value;
        if (id === 'trackColorValueKey') optionsRuntime.setColorConfig({ metricKey: value });
      },
      isDeveloperMode: () => options.isDeveloperMode?.() === true,
      courseSource: options.courseSource ?? null,
      onOpenCourse: typeof options.onOpenCourse === 'function' ? () => options.onOpenCourse() : undefined,
      onChange: (id) => {
        const mode = id === 'boardMovements' || id === 'boatLabelValueKey' || id === 'trackColorValueKey' ? 'core' : undefined;
        controller.handleSettingsChange(id, mode ? { updateMode: mode } : {});
        updateStatus(null);
      },
    });
    try {
      panel.render();
    } catch (error) {
      debugLog(`[track] settings panel failed error=${error && error.message}`, 'WARN');
    }
  }
  // Opening the panel writes the current settings into its controls.
  const popupObserver = popup ? new doc.defaultView.MutationObserver(() => {
    const open = !popup.classList.contains('hidden');
    windowElement.classList.toggle('track-options-open', open);
    if (open) panel?.syncCoreOverlayUi();
  }) : null;
  popupObserver?.observe(popup, { attributes: true, attributeFilter: ['class'] });

  // ---- input -----------------------------------------------------------------------------------
  const scheduler = doc.defaultView;
  const camera = createTrackNewCameraRenderRuntime({
    platformServices: { requestAnimationFrame: (fn) => scheduler.requestAnimationFrame(fn), cancelAnimationFrame: (id) => scheduler.cancelAnimationFrame(id) },
    getDispatchContext: () => ({ canDraw: controller.canDraw(false), canvas, hasPoints: visibleLogIds().length > 0 }),
    dispatchSettled: (context) => {
      controller.postTrackNewEvent({ eventType: 'camera', reason: context.reasonTag });
      updateStatus(null);
    },
  });
  const input = createTrackNewInteractionEventsConfigRuntime({ controller, cameraRender: camera, normalizeLineThickness: style.normalizeTrackLineThickness,
    showThickness: (text) => { thicknessValue.textContent = text; } });
  const listeners = [];
  const on = (target, type, handler, opts) => {
    target.addEventListener(type, handler, opts);
    listeners.push(() => target.removeEventListener(type, handler, opts));
  };
  on(zoomIn, 'click', () => input.onZoomIn());
  on(zoomOut, 'click', () => input.onZoomOut());
  on(autoFit, 'click', () => input.onAutoZoom());
  on(thinner, 'click', () => input.onThicknessDown());
  on(thicker, 'click', () => input.onThicknessUp());
  on(screenshot, 'click', () => {
    saveTrackPicture().then(() => setStatusText(''), (error) => {
      debugLog(`[track] picture failed error=${error && error.message}`, 'WARN');
      setStatusText('The track picture could not be saved');
    });
  });
  on(replay, 'click', () => {
    openReplay().catch((error) => {
      debugLog(`[track] replay failed error=${error && error.message}`, 'WARN');
      setStatusText('The replay could not be opened');
    });
  });
  on(canvas, 'wheel', (event) => input.onWheel(event), { passive: false });
  on(canvas, 'mousedown', (event) => input.onMouseDown(event));
  on(doc.defaultView, 'mousemove', (event) => input.onWindowMouseMove(event));
  on(doc.defaultView, 'mouseup', (event) => input.onWindowMouseUp(event));
  on(canvas, 'touchstart', (event) => input.onTouchStart(event), { passive: true });
  on(canvas, 'touchmove', (event) => input.onTouchMove(event), { passive: false });
  on(canvas, 'touchend', (event) => input.onTouchEnd(event));
  // A tap that places a course position is the Course panel's, not the camera's.
  on(canvas, 'click', (event) => options.onTrackTap?.(event));

  // ---- report picture and replay ------------------------------------------------------------------
  const encodePng = (picture) => new Promise((resolve, reject) => {
    picture.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('The track picture could not be encoded'))), 'image/png');
  });
  const reportExport = createTrackNewReportExportController({
    documentRef: doc,
    elements: { trackNewCanvasEl: canvas },
    state: {
      getSelectedTimeRange: () => options.getTimeSlider?.()?.getSelectedTimeRange?.() ?? null,
      getTrackNewColorState: () => optionsRuntime.getColorConfig(),
      setTrackNewColorState: (next) => optionsRuntime.setColorConfig(next),
    },
    runtimes: { getTrackNewController: () => controller },
    style: { getTrackNewSeaColor: () => TRACK_DEFAULT_SEA_COLOR },
    actions: { draw: (source) => draw(source ?? {}), waitForUiFrames: (n = 1) => new Promise((resolve) => {
      let left = Math.max(1, n);
      const step = () => (--left <= 0 ? resolve() : scheduler.requestAnimationFrame(step));
      scheduler.requestAnimationFrame(step);
    }), buildExportBlobWithHeader: (picture) => encodePng(picture), appendDebugLog: debugLog },
    formatters: { formatTrueBearing: options.formatBearing },
    platformServices: { profiler: doc.defaultView.performance },
  });
  // The picture of the window's view at print size (the contract's scale within its size limits),
  // its time range in the page's time zone, named.
  async function saveTrackPicture() {
    const colored = owner.getFeatureSettings().percentileColoringEnabled === true;
    const range = timeWindow();
    const zone = session().getDisplayTimeZone?.() || 'UTC';
    const footer = range ? [`${formatSliderTime(range.fromTsMs, zone)} \u2013 ${formatSliderTime(range.toTsMs, zone)} ${timeZoneShortName(range.fromTsMs, zone)}`] : [];
    const { width, height } = controller.getLogicalViewportSize();
    const E = CONTRACT.export;
    const scaleFactor = Math.min(E.nominalScale, E.maximumLongEdgePx / Math.max(width, height), Math.sqrt(E.maximumPixelCount / (width * height)));
    const blob = await reportExport.exportBlobForReport(colored ? 'colored' : 'plain', { windDeg: windAngle, forceWindBadge: true, overlayFooterLines: footer,
      ...(range ? { trackNewSnapshot: { fromTs: range.fromTsMs, toTs: range.toTsMs, width, height, scaleFactor, reasonTag: 'track:picture' } } : {}) });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const name = `track-${new Date().toISOString().slice(0, 19).replace(/[:T]/g, '-')}.png`;
    if (typeof options.saveFile === 'function') await options.saveFile(name, bytes, 'image/png');
    return { name, bytes: bytes.length };
  }
  async function openReplay() {
    const ids = visibleLogIds();
    if (ids.length === 0 || typeof session().exportLogColumnar !== 'function') return null;
    const range = options.getTimeSlider?.()?.getSelectedTimeRange?.() ?? null;
    const slots = new Map((controller.getLastPayload()?.logs ?? []).map((log, i) => [log?.logId, trackLogColor(log?.identity ?? {}, i)]));
    const logs = [];
    for (const [index, id] of ids.entries()) {
      const columnar = await session().exportLogColumnar(id);
      if (!columnar) continue;
      const meta = columnar.meta ?? {};
      const n = Number(meta.boatNumber);
      const color = slots.get(id) ?? trackLogColor({ colorSlot: Number.isInteger(n) && n >= 1 ? n - 1 : index }, index);
      const role = options.fleetRoles?.getRoleForLogId?.(id);
      logs.push({ logId: id, name: meta.logName ?? '', teamName: meta.teamName ?? '', sailingClass: meta.sailingClass ?? '', color,
        fleetRole: role === 'watch' || role === 'focus' ? role : 'normal', fleetRoleOrder: options.fleetRoles?.getPainterOrderForLogId?.(id) ?? 0,
        ts: columnar.columns.ts, lat: columnar.columns.lat, lon: columnar.columns.lon });
    }
    if (typeof options.createBoatCodeRuntime === 'function') {
      const codes = options.createBoatCodeRuntime({ getOpenRuntimeEntries: () => logs, getLogBoatLabel: (log) => log.teamName || log.name || log.logId });
      for (const log of logs) log.boatCode = codes.getBoatCodeForLog(log);
    }
    const replayDocument = buildReplayDocument({ logs, fromTs: range?.fromTs, toTs: range?.toTs, windDeg: windAngle,
      startLine: startLineFromTrackPayload(controller.getLastPayload()), timeZone: session().getDisplayTimeZone?.() || '' });
    if (replayDocument.boats.length === 0) return null;
    const url = doc.defaultView.URL.createObjectURL(new doc.defaultView.Blob([JSON.stringify(replayDocument)], { type: 'application/json' }));
    options.openPageFrame?.(`replay-player.html?src=${encodeURIComponent(url)}`, 'Replay', () => doc.defaultView.URL.revokeObjectURL(url));
    return replayDocument;
  }

  // ---- drawing ---------------------------------------------------------------------------------
  function resize() {
    controller.resizeIfNeeded(true);
  }
  function draw(source = {}) {
    if (!controller.canDraw(false)) return 0;
    resize();
    if (visibleLogIds().length === 0) {
      controller.postTrackNewCancel('no_visible_logs');
      controller.clear();
      updateStatus(null);
      return 0;
    }
    const fast = source.fastPreviewOnly === true;
    const token = controller.postTrackNewEvent({ ...source, fastPreview: fast, timeWindow: timeWindow(),
      fleetRoleScope: options.fleetRoles?.getScope?.() ?? undefined });
    updateStatus(null);
    return token;
  }
  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('track', (payload) => { draw(payload ?? {}); }) : () => {};
  const unsubscribe = typeof session().subscribe === 'function' ? session().subscribe(() => { if (isVisible()) draw({ reason: 'session' }); }) : () => {};
  const unsubscribeRoles = options.fleetRoles && typeof options.fleetRoles.subscribe === 'function'
    ? options.fleetRoles.subscribe(() => { if (isVisible()) draw({ reason: 'fleet-roles' }); }) : () => {};
  // The speed unit and the bearing reference are part of every frame's request.
  const unsubscribeDisplay = typeof options.displayPreferences?.subscribe === 'function'
    ? options.displayPreferences.subscribe(() => {
      sceneRuntime.invalidate();
      if (isVisible()) draw({ reason: 'display-preferences' });
    }) : () => {};
  // A new course or layer is part of the next frame's request.
  const courseRedraw = () => {
    sceneRuntime.invalidate();
    if (isVisible()) draw({ reason: 'course-overlay' });
  };
  const unsubscribeCourse = typeof options.subscribeWorkspaceOverlays === 'function' ? options.subscribeWorkspaceOverlays(courseRedraw) : () => {};
  // A window narrower than the wide layout, yet wide and landscape, lays its panel out compactly.
  const responsive = CONTRACT.responsive ?? {};
  const layoutClass = () => {
    const rect = windowElement.getBoundingClientRect();
    const compact = rect.width < (responsive.wideMinimumWidth ?? 680) && rect.width >= (responsive.compactLandscapeMinimumWidth ?? 648)
      && rect.width > rect.height;
    windowElement.classList.toggle('track-options-compact-landscape', compact);
  };
  const resizeObserver = new doc.defaultView.ResizeObserver(() => {
    layoutClass();
    if (!isVisible()) return;
    resize();
    if (controller.hasPayloadOnScreen() && !controller.isViewportDrawn()) camera.request('resize');
  });
  resizeObserver.observe(box);
  let wasVisible = isVisible();
  const visibilityObserver = new doc.defaultView.MutationObserver(() => {
    const visible = isVisible();
    if (visible === wasVisible) return;
    wasVisible = visible;
    controller.handleShellToggle(visible, () => draw({ reason: 'track_new:toggle_show' }));
  });
  visibilityObserver.observe(windowElement, { attributes: true, attributeFilter: ['style', 'class'] });
  updateStatus(null);
  if (isVisible()) draw({ reason: 'mount' });

  return Object.freeze({
    controller,
    sceneRuntime,
    draw,
    getMetricKeys: () => ({ ...metricKeys }),
    getSnapshot: () => {
      const size = controller.getLogicalViewportSize();
      const payload = controller.getLastPayload();
      const pointCount = (payload?.logs ?? []).reduce((sum, log) => sum + (Number(log?.selectedSourcePointCount) || 0), 0);
      return { canvas, width: size.width, height: size.height, windAngleDeg: windAngle, timeRange: timeWindow(), pointCount,
        hasPoints: pointCount > 0, revision: options.drawPipeline?.getRevision?.() ?? null,
        signature: JSON.stringify([payload?.sessionRevision ?? null, payload?.selectionRevision ?? null, windAngle]) };
    },
    cancel: (why) => controller.postTrackNewCancel(why),
    onFrameEvent(listener) {
      frameListeners.add(listener);
      return () => frameListeners.delete(listener);
    },
    onPaint(listener) {
      paintListeners.add(listener);
      return () => paintListeners.delete(listener);
    },
    getLastFrameEvent: () => lastEvent,
    getCourseMarkerLayer: () => markerLayer,
    reportExport,
    saveTrackPicture,
    openReplay,
    // The leg chooser's preview of one leg, drawn over the track on a canvas of its own; made once.
    // options: buildSelectionRequest(), isChooserVisible(), getOptionLabel(id), onStatusText(text).
    createLegPreview(previewOptions = {}) {
      if (legPreview) return legPreview;
      const previewCanvas = el('canvas', { class: 'day-leg-track-preview', 'aria-hidden': 'true', 'data-track': 'leg-preview' });
      previewCanvas.hidden = true;
      box.insertBefore(previewCanvas, empty);
      const previewPainter = painterModule?.createTrackWindowCoreScenePainter?.({ canvas: previewCanvas, resolveLogColor: trackLogColor,
        getSeaColor: () => TRACK_DEFAULT_SEA_COLOR, rendering: CONTRACT.rendering }) ?? null;
      if (!previewPainter) return null;
      const previewPayloads = createTrackCorePayloadRuntime({
        getTransport: () => (host() && typeof host().prepareTrackWindowPayloadPacked === 'function' ? host() : null),
        getWorkerRuntime: () => null,
        getRequestState: () => ({ road: 'native', logs: session().getOpenLogIds?.() ?? [], purpose: 'leg-preview' }),
        getLogTimes: (logId) => sessionLogTimes(session(), logId),
        debugLog,
      });
      const buildSelection = () => previewOptions.buildSelectionRequest?.() ?? null;
      legPreview = createDayLegPreviewRuntime({
        scheduler: { setTimeout: (fn, ms) => scheduler.setTimeout(fn, ms), clearTimeout: (id) => scheduler.clearTimeout(id) },
        canvas: previewCanvas, payloadRuntime: previewPayloads, painter: previewPainter,
        // The normal frame's request arguments under its paint arguments: the preview keeps its viewport.
        normalScene: { ...sceneRuntime, getLastPaintArgs: () => ({ ...(sceneRuntime.getLastRenderArgs() ?? {}), ...(sceneRuntime.getLastPaintArgs() ?? {}) }) },
        buildSelectionRequest: buildSelection,
        getQualification: () => {
          const payload = sceneRuntime.getLastPayload();
          return { state: session().model?.coordinator?.snapshotState?.() ?? null, selection: buildSelection(),
            geometry: payload?.geometryRevision ?? null, camera: sceneRuntime.getLastResult()?.camera ?? null,
            viewport: payload?.viewport ?? null, settings: payload?.settings ?? null };
        },
        isTrackVisible: isVisible,
        isChooserVisible: () => previewOptions.isChooserVisible?.() !== false,
        onStatus: (statusValue) => previewOptions.onStatusText?.(dayLegPreviewStatusText(statusValue,
          statusValue ? previewOptions.getOptionLabel?.(statusValue.id) : null)),
        debug: (line) => debugLog(`[track] ${line}`, 'DEBUG'),
      });
      return legPreview;
    },
    getLegPreview: () => legPreview,
    // The A shortcut: automatic or fixed zoom.
    toggleAutoZoom: () => input.onAutoZoom(),
    // The H shortcut: the leg podium on and off, redrawn.
    toggleLegPodium() {
      const next = owner.getFeatureSettings().showLegPodium !== true;
      owner.setFeatureSettings({ showLegPodium: next });
      controller.handleSettingsChange('showLegPodium');
      return next;
    },
    isPercentileColoringEnabled: () => owner.getFeatureSettings().percentileColoringEnabled === true,
    setPercentileColoringEnabled(enabled) {
      optionsRuntime.setColorConfig({ enabled: enabled === true });
      controller.handleSettingsChange('percentileColoringEnabled');
      return owner.getFeatureSettings().percentileColoringEnabled === true;
    },
    getWindAngle: () => windAngle,
    setWindAngle(deg) {
      const value = Number(deg);
      windAngle = Number.isFinite(value) ? ((value % 360) + 360) % 360 : 0;
      return draw({ reason: 'wind' });
    },
    // The analysis wind, for the next frame (the page's redraw follows).
    syncWindAngle(deg) {
      const value = Number(deg);
      if (Number.isFinite(value)) windAngle = ((value % 360) + 360) % 360;
      return windAngle;
    },
    setRoad(next) {
      road = next === 'worker' ? 'worker' : 'native';
      sceneRuntime.invalidate();
      return road;
    },
    getRoad: () => road,
    hasPainter: () => Boolean(painter),
    hasMapRuntime: () => Boolean(mapRuntime),
    courseSource: options.courseSource ?? null,
    settings: owner,
    panel,
    dispose() {
      unregister();
      unsubscribe();
      if (typeof unsubscribeRoles === 'function') unsubscribeRoles();
      unsubscribeDisplay();
      unsubscribeCourse();
      resizeObserver.disconnect();
      visibilityObserver.disconnect();
      popupObserver?.disconnect();
      for (const remove of listeners.splice(0)) remove();
      camera.dispose();
      panel?.flushPendingPersist();
      panel?.dispose();
      controller.dispose();
      workerRuntime.dispose();
    },
  });
}

// The Track window of the main page; its presented frames reach the time coordinator.
export const TRACK_WINDOW = Object.freeze({
  key: 'track',
  windowId: 'trackNewWindow',
  switchId: 'showTrackNew',
  timeRefresh: 'primary',
  async mount(page) {
    const doc = page.documentRef;
    const courseChanged = new Set();
    const announceCourse = () => { for (const listener of courseChanged) listener(); };
    // The SailGP races the imports catalogued give the boats' single-precision race numbers back exactly.
    let catalogRaces = [];
    const readCatalogRaces = () => Promise.resolve(page.getLibrary?.()?.sailGpCatalog?.())
      .then((catalog) => { catalogRaces = catalog?.snapshot?.()?.races ?? catalogRaces; }, () => {});
    const course = createTrackCourseSource({ documentRef: doc, getSession: page.getSession, onChange: announceCourse, storage: page.storage,
      getFocusedLogId: () => page.fleetRoles?.getScope?.()?.primaryFocusLogId ?? null,
      resolveRaceNumber: (value, ts) => catalogRaceNumberResolver(catalogRaces)(value, ts) });
    // The kept choice is loaded once there are boats; the automatic source follows the open boats
    // and the focus.
    const followBoats = () => readCatalogRaces().then(() => course.refreshForBoats()).catch(() => {});
    const unsubscribeBoats = page.getSession?.()?.subscribe?.(followBoats) ?? (() => {});
    const unsubscribeFocus = page.fleetRoles?.subscribe?.(followBoats) ?? (() => {});
    if (course.getChoice() !== 'off') readCatalogRaces().then(() => course.reload()).catch(() => {});
    let mounted = null;
    const courseHost = createTrackCourseHost(page, () => mounted);
    mounted = await mountTrackWindow({
      documentRef: doc, windowElement: doc.getElementById('trackNewWindow'), toggle: doc.getElementById('showTrackNew'),
      popup: doc.getElementById('trackNewCoreSettingsPopup'), storage: page.storage, getSession: page.getSession, fleetRoles: page.fleetRoles,
      windowShell: page.windowShell, drawPipeline: page.drawPipeline, getTimeSlider: page.getTimeSlider, debugLog: page.debugLog,
      isDeveloperMode: page.isDeveloperMode, displayPreferences: page.displayPreferences,
      getWorkspaceOverlays: () => courseHost.withManualMarks(course.getWorkspaceOverlays()), courseSource: course,
      getSegmentHighlights: () => courseHost.withCourseHighlights(page.capability('segmentHighlights')?.() ?? null),
      onHighlightFit: () => page.capability('acceptSegmentHighlightFit')?.(),
      saveFile: page.saveFile, openPageFrame: page.openPageFrame, createBoatCodeRuntime: page.createBoatCodeRuntime,
      formatBearing: page.formatTrueBearing,
      subscribeWorkspaceOverlays: (listener) => {
        courseChanged.add(listener);
        return () => courseChanged.delete(listener);
      },
      onOpenCourse: () => courseHost.panel?.show(),
      onTrackTap: (event) => courseHost.handleTrackTap(event),
    });
    if (!mounted) {
      courseHost.dispose();
      return null;
    }
    mounted.onFrameEvent((event) => {
      const slider = page.getTimeSlider();
      if (slider) slider.coordinator.onTrackNewFrameEvent(event);
      if (event?.status === 'presented') courseHost.panel?.redrawMarkers();
    });
    const unsubscribeMarks = courseHost.store.subscribe(announceCourse);
    const unsubscribeHighlights = courseHost.subscribeHighlights(announceCourse);
    const base = mounted;
    mounted = Object.freeze({
      ...base,
      courseHost,
      openCoursePanel: () => courseHost.panel?.show() ?? null,
      // A course file that came with the logs: into the course library and onto this window.
      async importCourseFile(file) {
        const answer = await course.importFile(file);
        if (answer.ok && !page.windowShell.isVisible('trackNewWindow')) page.windowShell.setVisible('trackNewWindow', true, { reason: 'course_file' });
        return answer;
      },
      addOrMoveManualCourseMarkAtClick: courseHost.addOrMoveManualCourseMarkAtClick,
      clearManualM1: courseHost.clearManualM1,
      getCourseMarkMenuState: courseHost.getCourseMarkMenuState,
      getManualCourseMarkLegSettings: courseHost.getLegSettings,
      pickPointFromClientPoint: (x, y, radius) => base.controller.pickPointFromClientPoint(x, y, radius),
      dispose() {
        unsubscribeMarks();
        unsubscribeHighlights();
        if (typeof unsubscribeBoats === 'function') unsubscribeBoats();
        if (typeof unsubscribeFocus === 'function') unsubscribeFocus();
        courseHost.dispose();
        base.dispose();
      },
    });
    return mounted;
  },
  provides: (track, page) => ({
    trackMapVisible: () => page.windowShell.isVisible('trackNewWindow'),
    ...(track ? trackCapabilities(track, page) : {}),
  }),
  connect: (track, page) => {
    const menu = mountTrackContextMenu(track, page);
    startTrackBenchmark(track, page);
    return { name: 'track_menu', dispose: () => menu.destroy() };
  },
});

// What the mounted Track window offers the page and the other windows.
function trackCapabilities(track, page) {
  return {
    // The analysis dock's controls (wind, leg picker, shortcuts) drive the map itself.
    trackMap: track,
    onTrackFrame: (listener) => track.onFrameEvent(listener),
    trackSnapshot: () => track.getSnapshot(),
    cancelTrackFrame: (why) => track.cancel(why),
    drawTrackMap: (options) => track.draw?.(options),
    percentileColoring: Object.freeze({
      isEnabled: () => track.isPercentileColoringEnabled() === true,
      setEnabled: (on) => track.setPercentileColoringEnabled(on),
    }),
    manualCourseLegSettings: () => track.getManualCourseMarkLegSettings?.() ?? null,
    // Race course XML files among dropped or opened logs.
    courseFiles: Object.freeze({
      isCourseFile: (file) => /\.xml$/i.test(String(file?.name ?? '')),
      importCourseFile: (file) => track.importCourseFile(file),
    }),
    visibleTrackController: () => (page.windowShell.isVisible('trackNewWindow') ? track.controller : null),
    showVideoCursor: (message) => track.showVideoCursor?.(message),
    openValueSelections: () => {
      const keys = track.getMetricKeys?.() ?? {};
      return { trackColorValueKey: keys.trackColorValueKey, boatLabelValueKey: keys.boatLabelValueKey };
    },
  };
}

// The Track window's context menu on its canvas; it closes the window headers' menu. The rows
// carried out by the Start & Finish window are there only when the page offers them.
function mountTrackContextMenu(track, page) {
  const doc = page.documentRef;
  const lineRows = {};
  for (const [hook, name] of [['onAddTrackMarkEvent', 'addTrackMarkEvent'], ['onOpenEventDetails', 'openEventDetails'], ['onNewEvent', 'newEvent']]) {
    if (page.capability(name)) lineRows[hook] = (...args) => page.capability(name)(...args);
  }
  return createTrackNewPopupController({
    workspace: page.workspace, canvas: track.controller.getCanvas(),
    getWindow: () => doc.getElementById('trackNewWindow'), bringWindowToFront: (element) => page.windowShell.bringToFront(element.id),
    bringPopupToFront: (element, level) => { element.style.zIndex = String(level); },
    formatUiTimestamp: (ms) => formatSliderTime(ms, page.getSession()?.getDisplayTimeZone?.() ?? 'UTC', true),
    getGeoFromClientPoint: (x, y) => track.controller.clientPointToLatLon(x, y),
    getRotatedXYFromClientPoint: (x, y) => track.controller.clientPointToRotatedMeters(x, y),
    pickPointFromClientPoint: (x, y, radius) => track.pickPointFromClientPoint(x, y, radius),
    onOpenCourse: () => track.openCoursePanel(),
    ...lineRows,
    onAddOrMoveCourseMark: (type, click) => track.addOrMoveManualCourseMarkAtClick(type, click),
    onClearCourseMark: () => track.clearManualM1(),
    getCourseMarkMenuState: () => track.getCourseMarkMenuState(),
    onOpen: () => page.hideContextMenu(),
  });
}

// The developer track benchmark: the shell of a test build may configure one run, which starts
// on the next turn of the event loop; elsewhere nothing is loaded.
function startTrackBenchmark(track, page) {
  const { root, documentRef: doc, bridge, debugLog } = page;
  const calculations = bridge ? bridge.nativeCalculations : null;
  const startup = createTrackBenchmarkStartupRuntime({
    globalObj: root, documentRef: doc, desktopCalculations: calculations,
    loadScript: () => page.loadOnDemandScript('track-benchmark-runtime'),
    createRuntime: (factory) => factory(createTrackBenchmarkPageServices({
      root, documentRef: doc, calculations, library: page.getLibrary(), getSession: page.getSession, trackWindow: track,
      windowShell: page.windowShell, getTimeSlider: page.getTimeSlider, debugLog,
      onDebugLine: (listener) => page.debugController.subscribeLogEntries((entry) => listener(`[${entry.level}] ${entry.message}`)),
    })),
  });
  root.setTimeout(() => {
    startup.runIfRequested().catch((error) => {
      const message = error && error.message ? error.message : String(error);
      debugLog(`[track-benchmark] run failed error=${message}`, 'ERROR');
      page.setStatus(`Track benchmark failed: ${message}`);
    });
  }, 0);
}
