// The Graph window on the window shell: stacked panes of every open boat's metrics against
// time, a hover read-out backed by graph inspection, a dragged time range that moves the time
// sliders and a context menu per pane. Texts from logs are set as text.
import { GRAPH_DISPOSED, GRAPH_SUPERSEDED, createGraphCorePayloadRuntime } from './graph-core-payload.js';
import { createGraphHoverRuntime, graphHoverPanelModel, graphManeuverLabelPanelModel, hitGraphManeuverLabel } from './graph-hover.js';
import { createFastLevelOfDetail, drawGraph, evaluateOpeningOverlayPolicy, formatGraphClock, graphExportFileName, graphExportLayout, graphSeriesJob, graphXToTime } from './graph-render.js';
import { creategraphWorkerBridge } from './graph-worker-bridge.js';
import { createGraphSettingsRuntime } from './graph-settings.js';
import { GRAPH_INSPECTION_EVENT, createGraphTrackHoverRuntime } from './graph-track-hover.js';
import { TillerwiseGraphPresentationContract as CONTRACT } from './graph-presentation-contract.js';
import { adoptWindowStyles, createElementFactory, displayPreferencesOf, pageDisplayPreferences } from '../window-dom.js';

const STYLE_ID = '__twGraphStyles';
// Adopted as a constructed style sheet (no inline style element).
const STYLES = `
.window-body.graph-body{position:relative;display:flex;flex-direction:column;padding:0;overflow:hidden}
.graph-toolbar{display:flex;gap:4px;padding:2px 4px;font-size:11px}
.graph-toolbar button{font-size:11px;padding:1px 6px}
.graph-toolbar button[aria-pressed="true"]{outline:1px solid currentColor}
.graph-canvas-box{position:relative;flex:1;min-height:0}
.graph-canvas-box canvas{position:absolute;inset:0;width:100%;height:100%;touch-action:none}
.graph-hover-panel{position:absolute;pointer-events:none;max-width:240px;max-height:200px;overflow:hidden;font-size:11px;line-height:1.3;padding:4px 6px;border-radius:4px;background:rgba(15,23,32,.9);color:#CEE2F2;z-index:2}
.graph-hover-panel .graph-hover-pane{font-weight:600;margin-top:2px}
.graph-hover-panel.graph-hover-columns{width:240px;column-count:2;column-gap:8px}
.graph-hover-panel>div{break-inside:avoid}
.graph-hover-panel .graph-hover-summary,.graph-hover-panel .graph-hover-empty{opacity:.75}
.graph-menu{position:absolute;z-index:3;min-width:180px;font-size:12px;background:#1b2733;color:#e6f0f8;border:1px solid #445;border-radius:4px;padding:3px 0}
.graph-menu .graph-menu-title{padding:3px 10px;opacity:.75}
.graph-menu button{display:block;width:100%;text-align:left;background:none;border:0;color:inherit;padding:3px 10px;font:inherit}
.graph-menu button:hover:not([disabled]){background:#2c3e50}
.graph-menu button[disabled]{opacity:.45}
.graph-settings{position:absolute;right:4px;top:4px;z-index:3;width:240px;max-height:calc(100% - 8px);overflow:auto;font-size:12px;background:#1b2733;color:#e6f0f8;border:1px solid #445;border-radius:4px;padding:6px 8px}
.graph-settings label{display:flex;gap:6px;align-items:center;margin:2px 0}
.graph-settings .graph-settings-summary{opacity:.75;margin-top:4px}
.graph-settings select,.graph-menu select{background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px;padding:1px 4px}
.graph-settings select option,.graph-menu select option{background:var(--bg,#0f1720);color:var(--text,#e6f0f8)}
.graph-settings.graph-settings-popup{position:static;width:auto;max-height:none;border:0;background:none;color:inherit;padding:0 0 6px}
#graphSettingsPopup{width:320px}
.graph-menu select{margin:3px 10px;max-width:calc(100% - 20px)}
`;
// The time slider's step, in percent of the open logs' time domain.
const SLIDER_STEP_PCT = 0.01;
const SPECIAL_KEYS = new Set(['seq', 'ts', 'x', 'y', 'lat', 'lon', 'time', 'timestamp']);

// options: documentRef, windowElement, body, storage, getSession, fleetRoles, windowShell,
// drawPipeline, settingsPopup and closeSettingsPopup (the window's settings popup), getTimeSlider, actions ({edit(key), events(t), newEvent(t)}: the page's value editor
// and event windows), getTrackController (the open track window's controller or null),
// onFrameEvent ({reason, pass}: a frame presented for the time coordinator), getSurface, debugLog.
export function mountGraphWindow(options) {
  const doc = options.documentRef;
  const windowElement = options.windowElement;
  const body = options.body;
  if (!doc || !windowElement || !body) return null;
  const debugLog = options.debugLog || (() => {});
  const session = () => (typeof options.getSession === 'function' ? options.getSession() : null) || {};
  const getSurface = options.getSurface || (() => (doc.body && doc.body.classList.contains('app-light') ? 'light' : 'dark'));
  const isVisible = () => (options.windowShell ? options.windowShell.isVisible(windowElement.id) : true);
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);

  const settings = createGraphSettingsRuntime({ storage: options.storage || null });
  const sessionRead = (name, request) => {
    const s = session();
    if (!s.host || typeof s.host[name] !== 'function') return Promise.reject(new Error('No logs are open'));
    const run = () => s.host[name](request);
    return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
  };
  const fleetScope = () => (options.fleetRoles && typeof options.fleetRoles.getScope === 'function' ? options.fleetRoles.getScope() : null);
  const core = createGraphCorePayloadRuntime({
    prepareGraphWindowPayloadPacked: (request) => sessionRead('prepareGraphWindowPayloadPacked', request),
    inspectGraphTimesJson: (request) => sessionRead('inspectGraphTimes', request),
    getFleetRoleScope: fleetScope,
    getSurface,
  });

  // ---- skeleton --------------------------------------------------------------------------------
  body.replaceChildren();
  body.classList.add('graph-body');
  const toolbar = el('div', { class: 'graph-toolbar', 'data-graph': 'toolbar' });
  const modeButtons = CONTRACT.interactionModes.map((mode) => {
    const b = el('button', { type: 'button', 'data-graph-mode': mode.value, 'aria-pressed': mode.value === 'crosshair' ? 'true' : 'false' }, mode.label);
    toolbar.append(b);
    return b;
  });
  // The settings live in the window's settings popup (opened by its title-bar button) when the
  // page has one, else in a panel over the canvas opened from the toolbar.
  const popup = options.settingsPopup || null;
  const settingsButton = popup ? null : el('button', { type: 'button', 'data-graph': 'settings-toggle', 'aria-expanded': 'false' }, CONTRACT.options.labels.title);
  if (settingsButton) toolbar.append(settingsButton);
  const exportButton = el('button', { type: 'button', 'data-graph': 'export', 'data-window-screenshot': '', title: 'Export the graph as a PNG image' }, 'Export PNG');
  toolbar.append(exportButton);
  const settingsPanel = el('div', { class: popup ? 'graph-settings graph-settings-popup' : 'graph-settings', 'data-graph': 'settings' });
  if (!popup) settingsPanel.hidden = true;
  const box = el('div', { class: 'graph-canvas-box' });
  const canvas = el('canvas', { 'data-graph': 'canvas', 'aria-label': 'Graph' });
  const panel = el('div', { class: 'graph-hover-panel', 'data-graph': 'hover', hidden: '' });
  const menu = el('div', { class: 'graph-menu', 'data-graph': 'menu', hidden: '', role: 'menu' });
  box.append(canvas, panel, menu);
  if (popup) (popup.querySelector('.popup-body') || popup).prepend(settingsPanel);
  else box.append(settingsPanel);
  body.append(toolbar, box);
  const titleMode = doc.getElementById('graphSettingsTitleMode');

  let graph = null;
  let drawn = null;
  let frameId = 0;
  let renderRevision = 0;
  let mode = 'crosshair';
  let drag = null;
  let hoverX = null;
  let overlayFingerprint = null;
  let suppressed = { legLines: false, maneuverLines: false, maneuverNumbers: false };
  let lastWarning = 0;
  let lastInspection = null;
  let status = 'idle';
  let fastFrame = false;
  const lod = createFastLevelOfDetail();
  const workerBridge = options.seriesWorker === false ? null
    : (options.workerBridge || (typeof doc.defaultView.OffscreenCanvas === 'function' ? creategraphWorkerBridge({ Worker: doc.defaultView.Worker }) : null));
  let seriesCache = null;
  let seriesRequested = null;
  let workerFailures = 0;
  let lastSeriesSource = 'main';

  const size = () => {
    const rect = box.getBoundingClientRect();
    return { width: Math.max(0, Math.floor(rect.width)), height: Math.max(0, Math.floor(rect.height)) };
  };
  const inspectionState = () => {
    const s = settings.get();
    const scope = fleetScope();
    return { metricKeys: s.metricKeys, smoothingSeconds: s.smoothSec, focusLogId: scope && scope.primaryFocusLogId ? scope.primaryFocusLogId : null, ...display() };
  };
  const timeZone = () => (typeof session().getDisplayTimeZone === 'function' ? session().getDisplayTimeZone() : 'UTC');
  // The display preferences every request of the window follows.
  const display = () => displayPreferencesOf(options);

  function paint() {
    const { width, height } = size();
    if (width === 0 || height === 0) return;
    const ratio = doc.defaultView.devicePixelRatio || 1;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const s = settings.get();
    const overlays = {
      legLines: s.showLegChangeLines && !suppressed.legLines,
      maneuverLines: s.showManeuverLines && !suppressed.maneuverLines,
      maneuverNumbers: s.showManeuverNumbers && !suppressed.maneuverNumbers,
      maneuverNumberMode: s.maneuverNumberMetricMode,
    };
    const range = drag && drag.moved ? { startX: drag.startX, endX: drag.endX } : null;
    const surface = getSurface();
    // Repaints of the same frame (hover, drag) reuse the worker's bitmap of the series.
    const seriesKey = `${frameId}|${canvas.width}x${canvas.height}|${s.lineThickness}|${surface}|${fastFrame}`;
    const cached = seriesCache && seriesCache.key === seriesKey ? seriesCache : null;
    drawn = drawGraph(ctx, graph, { width, height, thickness: s.lineThickness, fast: fastFrame, surface, timeZone: timeZone(), overlays, range, hoverX,
      seriesBitmap: cached ? { bitmap: cached.bitmap, ratio } : null });
    lastSeriesSource = cached ? 'worker' : 'main';
    if (!cached && graph && graph.pointCount > 0 && seriesRequested !== seriesKey && workerBridge && workerBridge.available && workerFailures < 3) {
      seriesRequested = seriesKey;
      const job = graphSeriesJob(graph, { width, height, thickness: s.lineThickness, fast: fastFrame, surface });
      workerBridge.draw({ ...job, ratio }).then((bitmap) => {
        if (seriesRequested !== seriesKey) {
          bitmap.close?.();
          return;
        }
        seriesCache?.bitmap.close?.();
        seriesCache = { key: seriesKey, bitmap };
      }, (error) => {
        workerFailures += 1;
        if (seriesRequested === seriesKey) seriesRequested = null;
        debugLog(`[graph] series worker error=${error && error.message}`, 'WARN');
      });
    }
  }

  function applyOverlayPolicy() {
    if (!graph || graph.pointCount === 0) return;
    const fingerprint = graph.logs.map((l) => l.logId).sort().join('\u0000');
    const { width } = size();
    if (fingerprint === overlayFingerprint || !(width > 0)) return;
    overlayFingerprint = fingerprint;
    const numbers = graph.maneuverMarkers.filter((m) => Number.isFinite(m[settings.get().maneuverNumberMetricMode === 'loss' ? 'lossLabel' : 'updistLabel'])).length;
    const verdict = evaluateOpeningOverlayPolicy({ canvasWidth: width, legChangeCount: graph.legChangeMarkers.length, maneuverCount: graph.maneuverMarkers.length, maneuverNumberCount: numbers });
    suppressed = { legLines: verdict.hideLegLines, maneuverLines: verdict.hideManeuverLines, maneuverNumbers: verdict.hideManeuverNumbers };
  }

  function updateTitle() {
    const s = settings.get();
    if (titleMode) titleMode.textContent = `${s.smoothSec}s / ${s.lineThickness.toFixed(1)}px`;
  }

  async function render(reason = 'render') {
    updateTitle();
    if (!isVisible()) return;
    const mine = ++renderRevision;
    const s = session();
    if (!s.host || typeof s.hasOpenLogs !== 'function' || !s.hasOpenLogs()) {
      graph = { state: { kind: 'empty', message: 'Open a log to view Graph.' }, pointCount: 0, panes: [], logs: [], drawOrder: [] };
      status = 'empty';
      paint();
      return;
    }
    const st = settings.get();
    // Redraws while the time slider moves are fast: a smaller point budget, lowered further by the
    // level of detail while frames run late.
    const fast = typeof reason === 'string' && reason.includes('|graph_fast');
    const started = doc.defaultView.performance.now();
    try {
      status = 'loading';
      const budget = fast ? Math.max(1000, Math.round(CONTRACT.rendering.interactiveMaxPoints / lod.redrawFactor)) : undefined;
      const next = await core.prepare({ metricKeys: st.metricKeys, smoothingSeconds: st.smoothSec, fast, maxPoints: budget, ...display() });
      if (mine !== renderRevision || !isVisible()) {
        if (fast) lod.superseded();
        return;
      }
      // A fast frame without points keeps the last full frame.
      if (!(fast && !(next.pointCount > 0) && graph && graph.pointCount > 0)) {
        graph = next;
        fastFrame = fast;
        frameId += 1;
        hover.invalidate();
        applyOverlayPolicy();
      }
      status = 'ready';
      paint();
      if (fast) lod.presented(doc.defaultView.performance.now() - started);
      if (typeof options.onFrameEvent === 'function') options.onFrameEvent({ reason, pass: fast ? 'fast' : 'slow' });
    } catch (error) {
      const message = error && error.message;
      if (fast && message === GRAPH_SUPERSEDED) lod.superseded();
      if (message === GRAPH_SUPERSEDED || message === GRAPH_DISPOSED || mine !== renderRevision) return;
      debugLog(`[graph] prepare failed reason=${reason} error=${message}`, 'WARN');
      graph = { state: { kind: 'unavailable', message: 'Graph prepare unavailable' }, pointCount: 0, panes: [], logs: [], drawOrder: [] };
      status = 'failed';
      paint();
    }
  }

  // ---- hover -----------------------------------------------------------------------------------
  function showPanel(rows, x) {
    panel.replaceChildren(...rows.map((row) => {
      const line = el('div', { class: `graph-hover-${row.kind}` });
      if (row.kind === 'value') {
        const dot = el('span', {}, '\u25cf ');
        dot.style.color = row.color;
        line.append(dot, doc.createTextNode(`${row.label}: ${row.text}`));
      } else line.textContent = row.text;
      return line;
    }));
    panel.hidden = false;
    const { width, height } = size();
    // The read-out stays inside the window: in a short window it moves up, at most fills it, and
    // sets its rows in two columns when one does not hold them.
    panel.style.maxHeight = `${Math.max(0, Math.min(200, height - 8))}px`;
    panel.classList.remove('graph-hover-columns');
    if (panel.scrollHeight > panel.clientHeight + 1) panel.classList.add('graph-hover-columns');
    const panelWidth = Math.min(240, panel.offsetWidth || 160);
    const panelHeight = panel.offsetHeight || 0;
    panel.style.left = `${x + 12 + panelWidth > width ? Math.max(0, x - 12 - panelWidth) : x + 12}px`;
    panel.style.top = `${Math.max(4, Math.min(24, height - panelHeight - 4))}px`;
  }

  const trackHover = createGraphTrackHoverRuntime({
    documentRef: doc,
    getTrackController: options.getTrackController,
    getHoverTime: () => (hover.active && Number.isFinite(hoverX) ? timeAt(hoverX) : NaN),
  });

  const hover = createGraphHoverRuntime({
    inspect: (t) => core.inspect(inspectionState(), t),
    onResult: (entry) => {
      lastInspection = entry;
      if (!drag) showPanel(graphHoverPanelModel(graph, entry, { mode: settings.get().hoverDisplayMode, timeZone: timeZone() }), hoverX ?? 0);
      doc.dispatchEvent(new doc.defaultView.CustomEvent(GRAPH_INSPECTION_EVENT, { detail: { active: true, ...entry } }));
    },
    onError: (error) => {
      const now = Date.now();
      if (now - lastWarning < 1200) return;
      lastWarning = now;
      debugLog(`[graph] inspection failed error=${error && error.message}`, 'WARN');
    },
  });

  const pointerX = (event) => event.clientX - canvas.getBoundingClientRect().left;
  const pointerY = (event) => event.clientY - canvas.getBoundingClientRect().top;
  const timeAt = (x) => (drawn && drawn.domain ? graphXToTime(x, drawn.domain.startMs, drawn.domain.endMs, size().width) : NaN);
  const clampX = (x) => Math.min(size().width - 8, Math.max(8, x));

  function endHover() {
    hover.end();
    hoverX = null;
    panel.hidden = true;
    doc.dispatchEvent(new doc.defaultView.CustomEvent(GRAPH_INSPECTION_EVENT, { detail: { active: false } }));
  }

  function rangeSummary() {
    const a = timeAt(drag.startX);
    const b = timeAt(drag.endX);
    const [from, to] = a <= b ? [a, b] : [b, a];
    const labels = CONTRACT.inspection.rangeSummary.labels;
    const seconds = Math.round((to - from) / 1000);
    return [
      { kind: 'time', text: labels.title },
      { kind: 'pane', text: `${labels.start} ${formatGraphClock(from, timeZone())}` },
      { kind: 'pane', text: `${labels.end} ${formatGraphClock(to, timeZone())}` },
      { kind: 'pane', text: `${labels.duration} ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}` },
    ];
  }

  function moveSliders(fromTs, toTs, reason) {
    const domain = typeof session().getOpenTimeDomain === 'function' ? session().getOpenTimeDomain() : null;
    const slider = typeof options.getTimeSlider === 'function' ? options.getTimeSlider() : null;
    const view = slider && typeof slider.getView === 'function' ? slider.getView() : null;
    if (!domain || !view || !(domain.toTs > domain.fromTs)) return false;
    const span = domain.toTs - domain.fromTs;
    const pct = (t) => Math.min(100, Math.max(0, ((t - domain.fromTs) / span) * 100));
    const current = typeof slider.getSelectedTimeRange === 'function' ? slider.getSelectedTimeRange() : null;
    const a = fromTs === null ? pct(current && Number.isFinite(current.fromTs) ? current.fromTs : domain.fromTs) : pct(fromTs);
    const b = toTs === null ? pct(current && Number.isFinite(current.toTs) ? current.toTs : domain.toTs) : pct(toTs);
    // Rounded outwards to the slider's step, and never empty, so the chosen times stay selected.
    let lo = Math.floor(Math.min(a, b) / SLIDER_STEP_PCT + 1e-9) * SLIDER_STEP_PCT;
    let hi = Math.ceil(Math.max(a, b) / SLIDER_STEP_PCT - 1e-9) * SLIDER_STEP_PCT;
    if (hi - lo < SLIDER_STEP_PCT) {
      if (hi + SLIDER_STEP_PCT <= 100) hi = lo + SLIDER_STEP_PCT;
      else lo = hi - SLIDER_STEP_PCT;
    }
    view.setPercents(Number(lo.toFixed(2)), Number(hi.toFixed(2)), reason);
    return true;
  }

  canvas.addEventListener('pointermove', (event) => {
    if (hold && Math.hypot(pointerX(event) - hold.x0, pointerY(event) - hold.y0) > CONTRACT.contextGesture.maxMovePx) cancelHold();
    if (!menu.hidden) return;
    const x = clampX(pointerX(event));
    if (drag) {
      drag.endX = x;
      drag.moved = drag.moved || Math.abs(drag.endX - drag.startX) >= 2;
      showPanel(rangeSummary(), x);
      paint();
      return;
    }
    hoverX = x;
    paint();
    if (!graph || !drawn || !drawn.domain) {
      showPanel([{ kind: 'empty', text: 'No rendered graph data' }], x);
      return;
    }
    const label = hitGraphManeuverLabel(drawn, x, pointerY(event), { topPaddingPx: CONTRACT.rendering.maneuver.topPaddingPx, rowStepPx: CONTRACT.rendering.maneuver.rowStepPx });
    if (label) {
      hover.end();
      showPanel(graphManeuverLabelPanelModel(label, { timeZone: timeZone(), field: settings.get().maneuverNumberMetricMode === 'loss' ? 'lossLabel' : 'updistLabel' }), x);
      return;
    }
    hover.hover(timeAt(x), frameId);
    trackHover.hoverMoved();
  });
  // A lifted finger leaves its read-out up for a while; a mouse that leaves hides it at once.
  let touchDismiss = null;
  const cancelTouchDismiss = () => {
    if (touchDismiss) doc.defaultView.clearTimeout(touchDismiss);
    touchDismiss = null;
  };
  const scheduleTouchDismiss = () => {
    cancelTouchDismiss();
    touchDismiss = doc.defaultView.setTimeout(() => {
      touchDismiss = null;
      endHover();
      paint();
    }, CONTRACT.inspection.touchDismissMs);
  };
  canvas.addEventListener('pointerleave', (event) => {
    if (drag) return;
    if (event.pointerType === 'touch') {
      scheduleTouchDismiss();
      return;
    }
    endHover();
    paint();
  });
  // Touch and pen open the menu by holding still; a mouse has its right button for that.
  let hold = null;
  const cancelHold = () => {
    if (hold) doc.defaultView.clearTimeout(hold.timer);
    hold = null;
  };
  canvas.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    cancelTouchDismiss();
    closeMenu();
    cancelHold();
    if (event.pointerType === 'touch' || event.pointerType === 'pen') {
      const x0 = pointerX(event);
      const y0 = pointerY(event);
      hold = { x0, y0, timer: doc.defaultView.setTimeout(() => {
        hold = null;
        drag = null;
        endHover();
        openMenu(x0, y0);
        paint();
      }, CONTRACT.contextGesture.holdMs) };
    }
    if (mode !== 'range' || !drawn || !drawn.domain) return;
    const x = clampX(pointerX(event));
    drag = { startX: x, endX: x, moved: false };
    try {
      canvas.setPointerCapture?.(event.pointerId);
    } catch {
      // the pointer is already gone; the drag goes on without capture
    }
  });
  canvas.addEventListener('pointercancel', cancelHold);
  canvas.addEventListener('pointerup', (event) => {
    cancelHold();
    if (event.pointerType === 'touch' && !drag) scheduleTouchDismiss();
    if (!drag) return;
    const finished = drag;
    drag = null;
    if (Math.abs(finished.endX - finished.startX) >= 2) {
      const a = timeAt(finished.startX);
      const b = timeAt(finished.endX);
      moveSliders(Math.min(a, b), Math.max(a, b), 'time:graph_drag_select');
    }
    panel.hidden = true;
    paint();
  });
  const onKey = (event) => {
    if (event.key === 'Escape' && drag) {
      drag = null;
      panel.hidden = true;
      paint();
    } else if (event.key === 'Escape') closeMenu();
  };
  doc.addEventListener('keydown', onKey);
  for (const b of modeButtons) {
    b.addEventListener('click', () => {
      mode = b.dataset.graphMode;
      for (const other of modeButtons) other.setAttribute('aria-pressed', other === b ? 'true' : 'false');
    });
  }

  // ---- export ----------------------------------------------------------------------------------
  // Every pane at its export height under a header with the time range, the boats and the
  // settings summary; leg and maneuver lines are drawn whatever the window shows.
  function renderExportCanvas() {
    if (!graph || !(graph.pointCount > 0)) return null;
    const layout = graphExportLayout(graph.panes.length);
    const E = CONTRACT.export;
    const out = doc.createElement('canvas');
    out.width = layout.pixelWidth;
    out.height = layout.pixelHeight;
    const ctx = out.getContext('2d');
    if (!ctx) return null;
    const surface = getSurface();
    const palette = CONTRACT.palette[surface === 'light' ? 'light' : 'dark'];
    const s = settings.get();
    ctx.setTransform(layout.scale, 0, 0, layout.scale, 0, 0);
    ctx.fillStyle = palette.surface;
    ctx.fillRect(0, 0, layout.width, layout.height);
    ctx.fillStyle = palette.text;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'alphabetic';
    ctx.font = '600 16px sans-serif';
    const domain = graph.timeDomain;
    ctx.fillText(`Graph ${formatGraphDateTime(domain.startMs)} – ${formatGraphDateTime(domain.endMs)}`, E.paddingPx, E.paddingPx + 14);
    ctx.font = '12px sans-serif';
    let x = E.paddingPx;
    for (const logId of graph.drawOrder) {
      const log = graph.logs.find((l) => l.logId === logId);
      if (!log) continue;
      ctx.fillStyle = log.color;
      ctx.fillText(`● ${log.teamLabel}`, x, E.paddingPx + 34);
      x += ctx.measureText(`● ${log.teamLabel}`).width + 14;
      if (x > layout.width - 120) break;
    }
    ctx.fillStyle = palette.text;
    ctx.fillText(summaryText(s), E.paddingPx, E.paddingPx + 52);
    ctx.translate(0, layout.graphTop);
    drawGraph(ctx, graph, { width: layout.width, height: layout.graphHeight, thickness: s.lineThickness, surface, timeZone: timeZone(),
      overlays: { legLines: true, maneuverLines: true, maneuverNumbers: s.showManeuverNumbers && !suppressed.maneuverNumbers, maneuverNumberMode: s.maneuverNumberMetricMode } });
    return out;
  }
  function formatGraphDateTime(ms) {
    try {
      return new Intl.DateTimeFormat('en-CA', { timeZone: timeZone(), year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false }).format(new Date(ms));
    } catch {
      return new Date(ms).toISOString().slice(0, 16).replace('T', ' ');
    }
  }
  async function exportImage() {
    const out = renderExportCanvas();
    if (!out) return { status: 'empty' };
    const blob = await new Promise((resolve, reject) => out.toBlob((b) => (b ? resolve(b) : reject(new Error('empty image'))), CONTRACT.export.mimeType));
    const name = graphExportFileName(Date.now());
    if (typeof options.saveImage === 'function') return { status: (await options.saveImage(blob, name)) === false ? 'cancelled' : 'saved', name };
    const link = doc.createElement('a');
    link.href = doc.defaultView.URL.createObjectURL(blob);
    link.download = name;
    link.click();
    doc.defaultView.setTimeout(() => doc.defaultView.URL.revokeObjectURL(link.href), 0);
    return { status: 'saved', name };
  }
  exportButton.addEventListener('click', () => {
    exportImage().catch((error) => debugLog(`[graph] export failed error=${error && error.message}`, 'WARN'));
  });

  // ---- settings panel ---------------------------------------------------------------------------
  const L = CONTRACT.options.labels;
  function summaryText(s) {
    const numbers = s.showManeuverNumbers ? `numbers ${s.maneuverNumberMetricMode === 'loss' ? 'Loss' : 'Updist'}` : 'numbers off';
    const parts = [`Smooth ${s.smoothSec}s`, `Lines ${s.lineThickness.toFixed(1)}px`, s.showLegChangeLines ? 'legs on' : 'legs off',
      s.showManeuverLines ? 'maneuver lines on' : 'maneuver lines off', numbers, `hover ${s.hoverDisplayMode === 'time_only' ? 'time only' : 'time + data'}`];
    let text = parts.join(' | ');
    const hidden = [suppressed.legLines && 'leg lines', suppressed.maneuverLines && 'maneuver lines', suppressed.maneuverNumbers && 'maneuver numbers'].filter(Boolean);
    if (hidden.length > 0) text += ` | ${L.autoHidden}: ${hidden.join(', ')}`;
    return text;
  }
  function change(patch) {
    if (patch.showLegChangeLines === true) suppressed = { ...suppressed, legLines: false };
    if (patch.showManeuverLines === true) suppressed = { ...suppressed, maneuverLines: false };
    if (patch.showManeuverNumbers === true) suppressed = { ...suppressed, maneuverNumbers: false };
    const before = settings.get();
    settings.update(patch);
    buildSettingsPanel();
    if (patch.smoothSec !== undefined && patch.smoothSec !== before.smoothSec) render('graph:settings');
    else if (patch.metricKeys) render('graph:values');
    else { updateTitle(); paint(); }
  }
  function buildSettingsPanel() {
    if (settingsPanel.hidden) return;
    const s = settings.get();
    const presets = CONTRACT.options.smoothing.presets;
    const smoothButton = el('button', { type: 'button', 'data-graph-setting': 'smoothing' }, `${L.smoothing}: ${s.smoothSec}s`);
    smoothButton.addEventListener('click', () => {
      const next = presets.find((p) => p > s.smoothSec);
      change({ smoothSec: next === undefined ? 0 : next });
    });
    const slider = el('input', { type: 'range', min: '0', max: '30', step: '1', value: String(s.smoothSec), 'aria-label': L.smoothing });
    slider.addEventListener('change', () => change({ smoothSec: Number(slider.value) }));
    const thinner = el('button', { type: 'button', 'aria-label': 'Thinner' }, '−');
    const thicker = el('button', { type: 'button', 'aria-label': 'Thicker' }, '+');
    thinner.addEventListener('click', () => change({ lineThickness: Math.round((s.lineThickness - 0.1) * 10) / 10 }));
    thicker.addEventListener('click', () => change({ lineThickness: Math.round((s.lineThickness + 0.1) * 10) / 10 }));
    const thickness = el('label', {}, `${L.lineThickness} ${s.lineThickness.toFixed(1)}px `);
    thickness.append(thinner, thicker);
    const hoverMode = el('select', { 'aria-label': L.hoverInfo });
    for (const option of CONTRACT.options.hoverModes) hoverMode.append(el('option', { value: option.value }, option.label));
    hoverMode.value = s.hoverDisplayMode;
    hoverMode.addEventListener('change', () => change({ hoverDisplayMode: hoverMode.value }));
    const hoverLabel = el('label', {}, L.hoverInfo);
    hoverLabel.append(hoverMode);
    const toggle = (label, key) => {
      const input = el('input', { type: 'checkbox' });
      input.checked = s[key];
      input.addEventListener('change', () => change({ [key]: input.checked }));
      const l = el('label');
      l.append(input, doc.createTextNode(label));
      return l;
    };
    const numberMode = el('select', { 'aria-label': L.maneuverNumbers });
    for (const option of CONTRACT.options.maneuverNumberModes) numberMode.append(el('option', { value: option.value }, option.label));
    numberMode.value = s.maneuverNumberMetricMode;
    numberMode.addEventListener('change', () => change({ maneuverNumberMetricMode: numberMode.value }));
    const numberLabel = el('label', {}, L.maneuverNumbers);
    numberLabel.append(numberMode);
    const values = el('div', { 'data-graph': 'values' });
    values.append(el('div', {}, L.values));
    for (const key of availableValues()) {
      const input = el('input', { type: 'checkbox', 'data-graph-value': key });
      input.checked = s.metricKeys.includes(key);
      input.addEventListener('change', () => {
        const current = settings.get().metricKeys;
        const next = input.checked ? [...current, key] : current.filter((k) => k !== key);
        if (next.length === 0) { input.checked = true; return; }
        change({ metricKeys: next });
      });
      const l = el('label');
      l.append(input, doc.createTextNode(key));
      values.append(l);
    }
    const ok = el('button', { type: 'button', 'data-graph-setting': 'ok' }, L.ok);
    ok.addEventListener('click', () => toggleSettings(false));
    settingsPanel.replaceChildren(...(popup ? [] : [el('div', {}, L.title)]), smoothButton, slider, thickness, hoverLabel,
      toggle(L.showLegLines, 'showLegChangeLines'), toggle(L.showManeuverLines, 'showManeuverLines'), toggle(L.showManeuverNumbers, 'showManeuverNumbers'),
      numberLabel, values, el('div', { class: 'graph-settings-summary', 'data-graph': 'summary' }, summaryText(s)), ok);
  }
  function toggleSettings(open = settingsPanel.hidden) {
    if (popup) {
      if (!open && typeof options.closeSettingsPopup === 'function') options.closeSettingsPopup();
      return;
    }
    settingsPanel.hidden = !open;
    settingsButton.setAttribute('aria-expanded', open ? 'true' : 'false');
    buildSettingsPanel();
  }
  if (settingsButton) settingsButton.addEventListener('click', () => toggleSettings());
  // The popup's panel is rebuilt each time it opens, so its values list follows the open logs.
  const popupObserver = popup ? new doc.defaultView.MutationObserver(() => { if (!popup.classList.contains('hidden')) buildSettingsPanel(); }) : null;
  if (popupObserver) {
    popupObserver.observe(popup, { attributes: true, attributeFilter: ['class'] });
    buildSettingsPanel();
  }

  // ---- context menu ----------------------------------------------------------------------------
  function availableValues() {
    const s = session();
    const keys = new Set();
    const ids = typeof s.getOpenLogIds === 'function' ? s.getOpenLogIds() : [];
    for (const id of ids) {
      const log = s.leanLogStore && typeof s.leanLogStore.get === 'function' ? s.leanLogStore.get(id) : null;
      const projection = log && (log.projection || log);
      for (const key of Array.isArray(projection && projection.valueKeys) ? projection.valueKeys : []) if (typeof key === 'string' && !SPECIAL_KEYS.has(key)) keys.add(key);
      for (const group of ['values', 'derived']) {
        for (const key of Object.keys((projection && projection[group]) || {})) if (!SPECIAL_KEYS.has(key)) keys.add(key);
      }
    }
    for (const key of settings.get().metricKeys) keys.add(key);
    return [...keys].sort();
  }
  // The page's value editor and event windows, where the page has them.
  const hasAction = (id) => Boolean(options.actions && typeof options.actions[id] === 'function');
  function closeMenu() {
    menu.hidden = true;
    menu.replaceChildren();
  }
  function openMenu(x, y) {
    const t = timeAt(x);
    if (!Number.isFinite(t)) return;
    const pane = drawn && drawn.panes.find((p) => y >= p.top && y <= p.bottom);
    const keys = settings.get().metricKeys;
    menu.replaceChildren(el('div', { class: 'graph-menu-title' }, `Graph @ ${formatGraphClock(t, timeZone())}${pane ? ` | ${pane.label}` : ''}`));
    for (const action of CONTRACT.contextActions) {
      if (action.id === 'close' && (!pane || keys.length < 2)) continue;
      const b = el('button', { type: 'button', role: 'menuitem', 'data-graph-action': action.id }, action.label);
      const enabled = { change: Boolean(pane), close: true, start: true, end: true, edit: Boolean(pane) && hasAction('edit'),
        events: hasAction('events'), newEvent: hasAction('newEvent') }[action.id] === true;
      if (!enabled) b.disabled = true;
      b.addEventListener('click', () => runAction(action.id, pane, t));
      menu.append(b);
    }
    menu.hidden = false;
    const { width, height } = size();
    menu.style.left = `${Math.max(0, Math.min(x, width - 190))}px`;
    menu.style.top = `${Math.max(0, Math.min(y, height - menu.offsetHeight))}px`;
  }
  function runAction(id, pane, t) {
    const keys = settings.get().metricKeys;
    if (id === 'close' && pane && keys.length >= 2) {
      closeMenu();
      settings.update({ metricKeys: keys.filter((_, i) => i !== pane.index) });
      render('graph:close-pane');
    } else if (id === 'start' || id === 'end') {
      closeMenu();
      moveSliders(id === 'start' ? t : null, id === 'end' ? t : null, `time:graph_context_${id}`);
    } else if (id === 'edit' && pane && hasAction('edit')) {
      closeMenu();
      options.actions.edit(keys[pane.index] || pane.key);
    } else if ((id === 'events' || id === 'newEvent') && hasAction(id)) {
      closeMenu();
      options.actions[id](t);
    } else if (id === 'change' && pane) {
      const select = el('select', { 'data-graph': 'value-picker', 'aria-label': 'Graph value' });
      const fallback = CONTRACT.defaultMetricKeys[pane.index] || 'sog';
      for (const key of availableValues()) select.append(el('option', { value: key }, key));
      select.value = keys[pane.index] || fallback;
      select.addEventListener('change', () => {
        const next = keys.slice();
        next[pane.index] = select.value;
        closeMenu();
        settings.update({ metricKeys: next });
        render('graph:change-pane');
      });
      menu.append(select);
      select.focus();
    }
  }
  canvas.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    endHover();
    openMenu(pointerX(event), pointerY(event));
  });
  const onDocPointer = (event) => { if (!menu.hidden && !menu.contains(event.target)) closeMenu(); };
  doc.addEventListener('pointerdown', onDocPointer, true);

  // ---- wiring ----------------------------------------------------------------------------------
  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('graph', (payload) => { render(payload && payload.reason); }) : () => {};
  const unsubscribe = typeof session().subscribe === 'function' ? session().subscribe(() => render('session')) : () => {};
  const unsubscribeRoles = options.fleetRoles && typeof options.fleetRoles.subscribe === 'function' ? options.fleetRoles.subscribe(() => render('fleet-roles')) : () => {};
  const resize = new doc.defaultView.ResizeObserver(() => { if (isVisible()) paint(); });
  resize.observe(box);
  render('mount');

  return Object.freeze({
    render,
    getSettings: () => settings.get(),
    setMetricKeys(keys) {
      settings.update({ metricKeys: keys });
      return render('graph:set-metrics');
    },
    updateSettings(patch) {
      settings.update(patch);
      return render('graph:settings');
    },
    getPrepared: () => graph,
    getDrawn: () => drawn,
    getStatus: () => status,
    getLastInspection: () => lastInspection,
    renderExportCanvas,
    getSeriesSource: () => lastSeriesSource,
    getFastLevelOfDetail: () => lod.factor,
    exportImage,
    inspect: (t) => core.inspect(inspectionState(), t),
    dispose() {
      cancelTouchDismiss();
      unregister();
      unsubscribe();
      if (typeof unsubscribeRoles === 'function') unsubscribeRoles();
      resize.disconnect();
      if (popupObserver) popupObserver.disconnect();
      settingsPanel.remove();
      cancelHold();
      doc.removeEventListener('keydown', onKey);
      doc.removeEventListener('pointerdown', onDocPointer, true);
      core.dispose();
      workerBridge?.dispose();
      seriesCache?.bitmap.close?.();
      trackHover.dispose();
      body.replaceChildren();
    },
  });
}

// The Graph window of the main page; a range drag or hover reaches the Track window while it is shown.
export const GRAPH_WINDOW = Object.freeze({
  key: 'graph',
  windowId: 'graphWindow',
  switchId: 'showGraph',
  timeRefresh: 'secondary',
  mount(page) {
    const doc = page.documentRef;
    return mountGraphWindow({
      documentRef: doc, windowElement: doc.getElementById('graphWindow'), body: doc.getElementById('graphBody'), storage: page.storage,
      getSession: page.getSession, fleetRoles: page.fleetRoles, windowShell: page.windowShell, drawPipeline: page.drawPipeline,
      getTimeSlider: page.getTimeSlider, debugLog: page.debugLog,
      ...pageDisplayPreferences(page),
      actions: {
        ...(typeof page.openValueEditor === 'function' ? { edit: (key) => page.openValueEditor(key) } : {}),
        // "Event details" and "New event": the Start & Finish window at that time.
        events: (t) => page.capability('openEventsAtTime')?.(t),
        newEvent: (t) => page.capability('openEventsAtTime')?.(t, { newEntry: true }),
      },
      getTrackController: () => page.capability('visibleTrackController')?.() ?? null,
      settingsPopup: doc.getElementById('graphSettingsPopup'), closeSettingsPopup: () => page.popups.close('graphSettingsPopup'),
      onFrameEvent: (event) => {
        const slider = page.getTimeSlider();
        return slider ? slider.coordinator.onGraphFrameEvent(event) : undefined;
      },
    });
  },
  provides: (graph) => (graph ? { openValueSelections: () => ({ graphValues: graph.getSettings?.()?.metricKeys }) } : null),
});
