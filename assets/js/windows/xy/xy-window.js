// The XY window on the window shell: one metric against another for every open log, as dots or a
// heat map with least-squares trend lines, and a movable correlation table. Texts from logs are
// set as text.
import { adaptXyPayload, createXyCorePayloadRuntime, formatCorrelation, nextDecimationBoost, xyCorrelationRows, XY_DISPOSED, XY_SUPERSEDED } from './xy-core-payload.js';
import { drawXy } from './xy-render.js';
import { paintHeatmapLayer } from '../../shared/render/heatmap-utils.js';
import { createXyStateStore } from './xy-settings.js';
import { TillerwiseXYPresentationContract as CONTRACT } from './xy-presentation-contract.js';
import { adoptWindowStyles, createElementFactory, displayPreferencesOf, windowMountContext, pageWindowOptions } from '../window-dom.js';
import { installSurfaceFit } from '../surface-fit.js';
import { applyBoatColorHtml } from '../../shared/render/boat-readability-renderer.js';

const STYLE_ID = '__twXyStyles';
const STYLES = `
.window-body.xy-body{position:relative;display:flex;flex-direction:column;padding:0;overflow:hidden}
.xy-canvas-box{position:relative;flex:1;min-height:0}
.xy-canvas-box canvas{position:absolute;inset:0;width:100%;height:100%}
.xy-canvas-box canvas.xy-heat-layer{inset:auto;pointer-events:none}
.xy-correlation{position:absolute;z-index:2;font-size:11px;background:rgba(15,23,32,.88);color:#F0F7FF;border:1px solid #445;border-radius:4px;padding:3px 6px;min-width:120px;max-width:260px;cursor:move;outline-offset:1px}
.xy-correlation[hidden],.xy-settings [hidden]{display:none}
.xy-correlation{max-height:calc(100% - 40px);overflow:auto}
.xy-correlation.surface-fit-on{max-width:none;overflow:hidden}
.xy-correlation table{border-collapse:collapse;width:100%}
.xy-correlation td{padding:1px 4px;white-space:nowrap}
.xy-correlation td.xy-num{text-align:right}
.xy-correlation .xy-swatch{display:inline-block;width:8px;height:8px;border-radius:4px;margin-right:4px}
.xy-correlation button{font:inherit;font-size:10px;padding:0 4px;margin-left:6px}
.xy-settings label{display:flex;gap:6px;align-items:center;margin:3px 0;font-size:12px}
.xy-settings select{background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px;max-width:160px}
.xy-settings fieldset{border:0;padding:0;margin:4px 0}
.xy-settings legend{font-weight:600;font-size:12px}
`;
const errorText = (error) => (error && error.message ? error.message : String(error));
const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

// options: documentRef, windowElement, body, storage, hostRuntime, getSession, windowShell,
// drawPipeline, settingsPopup, getDisplayScale(key), getSurface, debugLog.
export function mountXyWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, view, debugLog, session, getSurface, isVisible } = context;
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const hostCall = (name, request) => {
    const s = session();
    if (!s.host || typeof s.host[name] !== 'function') return Promise.reject(new Error('No logs are open'));
    const run = () => s.host[name](request);
    return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
  };
  const core = createXyCorePayloadRuntime({ prepareXyWindowPayloadPacked: (request) => hostCall('prepareXyWindowPayloadPacked', request) });
  const store = createXyStateStore({ storage: options.storage || null, hostRuntime: options.hostRuntime || null, log: (m) => debugLog(m, 'WARN') });
  const restored = store.restore();
  if (restored.status === 'rejected') debugLog(`[xy] state restore rejected reason=${restored.reason}`, 'WARN');

  body.replaceChildren();
  body.classList.add('xy-body');
  const box = el('div', { class: 'xy-canvas-box' });
  const canvas = el('canvas', { 'data-xy': 'canvas', 'aria-label': 'XY' });
  const panel = el('div', { class: 'xy-correlation', 'data-xy': 'correlation', tabindex: '0', role: 'group', 'aria-label': 'Correlations', hidden: '' });
  const panelHead = el('div', { 'data-xy': 'correlation-summary' });
  const summaryText = el('span');
  const collapse = el('button', { type: 'button', 'data-xy': 'correlation-collapse' });
  panelHead.append(summaryText, collapse);
  const table = el('table');
  const tbody = el('tbody');
  table.append(tbody);
  panel.append(panelHead, table);
  // The heat map's own canvas of the grid's size, scaled over the plot under the main canvas.
  const heatLayer = el('canvas', { class: 'xy-heat-layer', 'data-xy': 'heatLayer', 'aria-hidden': 'true' });
  heatLayer.hidden = true;
  box.append(heatLayer, canvas, panel);
  body.append(box);

  // Settings in the window's settings popup.
  const settingsPanel = el('div', { class: 'xy-settings', 'data-xy': 'settings' });
  const labels = CONTRACT.options.labels;
  const group = (title) => {
    const fs = el('fieldset');
    fs.append(el('legend', {}, title));
    settingsPanel.append(fs);
    return fs;
  };
  const row = (parent, text, control) => {
    const label = el('label', {}, text);
    label.append(control);
    parent.append(label);
    return control;
  };
  const values = group(labels.display);
  const xSelect = row(values, labels.xValue, el('select', { 'data-xy-setting': 'xKey' }));
  const ySelect = row(values, labels.yValue, el('select', { 'data-xy-setting': 'yKey' }));
  const modeSelect = row(values, labels.display, el('select', { 'data-xy-setting': 'displayMode' }));
  for (const m of CONTRACT.options.displayModes) modeSelect.append(el('option', { value: m.value }, m.label));
  const looks = group(labels.appearance);
  const slider = (key) => el('input', { type: 'range', min: CONTRACT.options[key].min, max: CONTRACT.options[key].max, step: CONTRACT.options[key].step, 'data-xy-setting': key });
  const dotSize = row(looks, CONTRACT.options.dotSizePx.label, slider('dotSizePx'));
  const dotAlpha = row(looks, CONTRACT.options.dotAlpha.label, slider('dotAlpha'));
  const trend = row(looks, CONTRACT.options.trendThicknessPx.label, slider('trendThicknessPx'));
  const overlays = group(labels.overlays);
  const toggles = ['showBoatTrendLines', 'showOverallTrendLine', 'showBoatCorrelation', 'showOverallCorrelation']
    .map((key) => [key, row(overlays, labels[key], el('input', { type: 'checkbox', 'data-xy-setting': key }))]);
  const restoreButton = el('button', { type: 'button', 'data-xy': 'restore-defaults' }, labels.restoreDefaults);
  settingsPanel.append(restoreButton);
  const popupBody = options.settingsPopup ? (options.settingsPopup.querySelector('.popup-body') || options.settingsPopup) : null;
  if (popupBody) popupBody.replaceChildren(settingsPanel);

  let cache = null;
  let pendingKey = null;
  let status = 'idle';
  let lastError = null;
  let lastFrame = null;
  let disposed = false;
  let pipelineRevision = 0;
  let boost = 1;
  let available = [];
  let rasterFailureKey = null;

  const size = () => {
    const rect = box.getBoundingClientRect();
    return { width: Math.max(0, Math.floor(rect.width)), height: Math.max(0, Math.floor(rect.height)) };
  };
  const selectionKey = () => {
    const c = session().selectionRuntime?.getSelectionCache?.();
    return c ? `${c.selectedKey || ''}/${c.filterKey || ''}` : '';
  };
  const requestKey = () => {
    const s = store.get();
    return ['xy-core-v2', pipelineRevision, selectionKey(), s.xKey, s.yKey, s.displayMode, ...Object.values(display())].join('|');
  };
  const display = () => displayPreferencesOf(options);

  function syncControls() {
    const s = store.get();
    const keys = [...new Set(['sog', 'vmg', ...available, s.xKey, s.yKey])];
    for (const [select, value] of [[xSelect, s.xKey], [ySelect, s.yKey]]) {
      if (select.options.length !== keys.length || [...select.options].some((o, i) => o.value !== keys[i])) {
        select.replaceChildren(...keys.map((k) => el('option', { value: k }, k)));
      }
      select.value = value;
    }
    modeSelect.value = s.displayMode;
    dotSize.value = String(s.dotSizePx);
    dotAlpha.value = String(s.dotAlpha);
    trend.value = String(s.trendThicknessPx);
    for (const [key, input] of toggles) input.checked = s[key];
  }

  function renderPanel() {
    const s = store.get();
    const { rows, summary } = cache ? xyCorrelationRows(cache.prepared, s) : { rows: [], summary: '' };
    panel.hidden = rows.length === 0;
    summaryText.textContent = summary;
    collapse.textContent = s.correlationPanelCollapsed ? 'Expand correlations' : 'Collapse correlations';
    table.hidden = s.correlationPanelCollapsed;
    const build = (row) => {
      const tr = el('tr');
      const name = el('td');
      if (row.color) {
        const swatch = el('span', { class: 'xy-swatch' });
        swatch.style.background = row.color;
        name.append(swatch);
      }
      name.append(doc.createTextNode(row.label));
      tr.append(name, el('td', { class: 'xy-num' }, formatCorrelation(row.correlation)), el('td', { class: 'xy-num' }, String(Math.round(row.count) || 0)));
      return tr;
    };
    // Swatches over the panel keep the boat colours' readable style (the rows must be in the page).
    const shown = (list) => {
      for (const tr of list) if (tr.querySelector('.xy-swatch')) applyBoatColorHtml(tr);
    };
    const first = rows.slice(0, 40).map(build);
    tbody.replaceChildren(...first);
    shown(first);
    // Further rows 80 per animation frame.
    let at = 40;
    const more = () => {
      if (at >= rows.length) return;
      const next = rows.slice(at, at + 80).map(build);
      tbody.append(...next);
      shown(next);
      at += 80;
      view.requestAnimationFrame(more);
    };
    if (rows.length > 40) view.requestAnimationFrame(more);
    placePanel();
  }

  // The panel's place: ratios of its free travel (minimum x 8, minimum y 32, 8-pixel margins).
  function placePanel() {
    if (panel.hidden) return;
    const s = store.get();
    const area = box.getBoundingClientRect();
    const freeX = Math.max(0, area.width - panel.offsetWidth - 16);
    const freeY = Math.max(0, area.height - panel.offsetHeight - 40);
    panel.style.left = `${Math.round(8 + freeX * s.correlationPanelXRatio)}px`;
    panel.style.top = `${Math.round(32 + freeY * s.correlationPanelYRatio)}px`;
  }
  function movePanelBy(dx, dy) {
    const area = box.getBoundingClientRect();
    const freeX = Math.max(1, area.width - panel.offsetWidth - 16);
    const freeY = Math.max(1, area.height - panel.offsetHeight - 40);
    const left = (Number.parseFloat(panel.style.left) || 8) - 8 + dx;
    const top = (Number.parseFloat(panel.style.top) || 32) - 32 + dy;
    store.patch({ correlationPanelXRatio: clamp(left / freeX, 0, 1), correlationPanelYRatio: clamp(top / freeY, 0, 1) });
    placePanel();
  }
  collapse.addEventListener('click', (event) => {
    event.stopPropagation();
    store.patch({ correlationPanelCollapsed: !store.get().correlationPanelCollapsed });
    renderPanel();
  });
  panel.addEventListener('keydown', (event) => {
    const step = event.shiftKey ? 32 : 12;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    if (event.key === 'Home') {
      store.patch({ correlationPanelXRatio: 1, correlationPanelYRatio: 0 });
      placePanel();
    } else if (moves[event.key]) movePanelBy(...moves[event.key]);
    else return;
    event.preventDefault();
  });
  let drag = null;
  panel.addEventListener('pointerdown', (event) => {
    if (event.target === collapse || event.target.closest?.('.surface-fit-choice')) return;
    drag = { x: event.clientX, y: event.clientY };
    try {
      panel.setPointerCapture(event.pointerId);
    } catch {
      // capture is a convenience
    }
  });
  panel.addEventListener('pointermove', (event) => {
    if (!drag) return;
    movePanelBy(event.clientX - drag.x, event.clientY - drag.y);
    drag = { x: event.clientX, y: event.clientY };
  });
  panel.addEventListener('pointerup', () => { drag = null; });

  function paint({ fast = false } = {}) {
    const { width, height } = size();
    if (width < 8 || height < 8) return false;
    const ratio = Math.min(3, Math.max(1, view.devicePixelRatio || 1));
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const started = view.performance.now();
    const s = store.get();
    let layered = false;
    const placeHeatLayer = (grid, style, rect, background) => {
      layered = paintHeatmapLayer(heatLayer, grid, style);
      if (!layered) return false;
      Object.assign(heatLayer.style, { left: `${rect.x}px`, top: `${rect.y}px`, width: `${rect.width}px`, height: `${rect.height}px`, background });
      return true;
    };
    const result = drawXy(ctx, cache ? cache.prepared : null, { width, height, surface: getSurface(), settings: s, fast, step: fast ? Math.round(boost) : 1,
      xKey: s.xKey, yKey: s.yKey, documentRef: doc, heatLayer: placeHeatLayer });
    heatLayer.hidden = !layered;
    if (fast) boost = nextDecimationBoost(boost, { ms: view.performance.now() - started });
    if (result.status === 'unpainted' && cache && rasterFailureKey !== cache.key) {
      rasterFailureKey = cache.key;
      debugLog('[xy] xy_raster_render_unavailable', 'WARN');
    }
    lastFrame = { status: result.status, plot: result.plot ?? null, fast };
    return true;
  }

  function request(key) {
    if (pendingKey === key) return;
    pendingKey = key;
    status = 'pending';
    const s = store.get();
    const scale = (k) => (typeof options.getDisplayScale === 'function' ? options.getDisplayScale(k) : 1);
    core.prepare({ xKey: s.xKey, yKey: s.yKey, xDisplayScale: scale(s.xKey), yDisplayScale: scale(s.yKey), displayMode: s.displayMode, maxPoints: 60000, ...display() }).then((decoded) => {
      if (disposed || pendingKey !== key) return;
      pendingKey = null;
      cache = { key, prepared: adaptXyPayload(decoded, { surface: getSurface() }) };
      available = cache.prepared.availableMetricKeys;
      status = 'ready';
      lastError = null;
      syncControls();
      renderPanel();
      redraw();
    }, (error) => {
      const message = errorText(error);
      if (message === XY_SUPERSEDED || message === XY_DISPOSED) return;
      if (pendingKey === key) pendingKey = null;
      lastError = message;
      status = 'error';
      cache = null;
      debugLog(`[xy] xy:resident_core_error error=${message}`, 'WARN');
      renderPanel();
      paint();
    });
  }

  function redraw({ fast = false } = {}) {
    if (disposed || !isVisible()) return false;
    const s = session();
    if (!(typeof s.hasOpenLogs === 'function' && s.hasOpenLogs())) {
      cache = null;
      pendingKey = null;
      core.invalidate();
      status = 'idle';
      renderPanel();
      return paint();
    }
    const key = requestKey();
    if (!cache || cache.key !== key) request(key);
    return paint({ fast });
  }

  function change(patch) {
    const changed = store.patch(patch);
    syncControls();
    if (changed.length === 0) return;
    renderPanel();
    if (changed.some((k) => k === 'xKey' || k === 'yKey' || k === 'displayMode')) redraw();
    else paint();
  }
  xSelect.addEventListener('change', () => change({ xKey: xSelect.value }));
  ySelect.addEventListener('change', () => change({ yKey: ySelect.value }));
  modeSelect.addEventListener('change', () => change({ displayMode: modeSelect.value }));
  dotSize.addEventListener('input', () => change({ dotSizePx: Number(dotSize.value) }));
  dotAlpha.addEventListener('input', () => change({ dotAlpha: Number(dotAlpha.value) }));
  trend.addEventListener('input', () => change({ trendThicknessPx: Number(trend.value) }));
  for (const [key, input] of toggles) input.addEventListener('change', () => change({ [key]: input.checked }));
  restoreButton.addEventListener('click', () => {
    const before = store.get().displayMode;
    store.restoreDefaults();
    syncControls();
    renderPanel();
    if (store.get().displayMode !== before) redraw();
    else paint();
  });
  syncControls();

  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('xy', (payload) => {
    if (payload && Number.isFinite(payload.revision)) pipelineRevision = payload.revision;
    redraw();
  }) : () => {};
  const resizeObserver = typeof view.ResizeObserver === 'function' ? new view.ResizeObserver(() => {
    paint();
    placePanel();
  }) : null;
  if (resizeObserver) resizeObserver.observe(box);
  // Fit zooms the correlation table so that the panel fits in the plot; Scroll keeps its size and
  // the panel scrolls.
  const surfaceFit = installSurfaceFit({
    id: 'xy', hostRuntime: options.hostRuntime, documentRef: doc, area: panel, content: table, method: 'zoom', debugLog,
    available: () => ({ width: box.clientWidth - 16 - (panel.offsetWidth - panel.clientWidth) - 12, height: box.clientHeight - 40 - panelHead.offsetHeight - 8 }),
    place: (choice) => panelHead.append(choice),
  });
  const panelObserver = typeof view.ResizeObserver === 'function' ? new view.ResizeObserver(() => placePanel()) : null;
  if (panelObserver) panelObserver.observe(panel);

  return Object.freeze({
    key: 'xy',
    draw: () => redraw(),
    getStatus: () => status,
    getPrepared: () => (cache ? cache.prepared : null),
    getLastFrame: () => lastFrame,
    getLastError: () => lastError,
    getState: () => store.get(),
    patchState: change,
    getSurfaceFit: () => surfaceFit,
    dispose() {
      disposed = true;
      core.dispose();
      unregister();
      if (resizeObserver) resizeObserver.disconnect();
      panelObserver?.disconnect();
      surfaceFit?.dispose();
      cache = null;
      tbody.replaceChildren();
    },
  });
}

export const XY_WINDOW = Object.freeze({
  key: 'xy',
  windowId: 'xyWindow',
  switchId: 'showXY',
  timeRefresh: 'secondary',
  mount(page) {
    return mountXyWindow(pageWindowOptions(page, 'xyWindow', 'xyBody', 'xySettingsPopup'));
  },
});
