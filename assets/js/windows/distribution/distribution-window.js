// The Density window on the window shell: one smoothed histogram per boat (or for the fleet) of
// one metric, across the value axis or split by tack. Its settings popup previews every edit and
// commits with OK. Texts from logs are set as text.
import { createResidentCoreWindowClient, isResidentCoreStalePayload } from '../resident-core-window-client.js';
import { adaptDistributionPayload, buildDistributionRequest, distributionMessage, sampleCountLines } from './distribution-payload.js';
import { drawDistribution } from './distribution-render.js';
import { createDistributionState, distributionSettingsTitle } from './distribution-state.js';
import { TillerwiseDistributionPresentationContract as CONTRACT } from './distribution-presentation-contract.js';
import { adoptWindowStyles, createElementFactory, displayPreferencesOf, windowMountContext, pageWindowOptions } from '../window-dom.js';

const STYLE_ID = '__twDistributionStyles';
const STYLES = `
.window-body.distribution-body{position:relative;display:flex;flex-direction:column;padding:0;overflow:hidden}
.distribution-toolbar{display:flex;gap:4px;padding:2px 4px;font-size:11px;align-items:center}
.distribution-toolbar select,.distribution-settings select{font-size:11px;background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.distribution-toolbar button{font-size:11px;padding:1px 6px}
.distribution-canvas-box{position:relative;flex:1;min-height:0}
.distribution-canvas-box canvas{position:absolute;inset:0;width:100%;height:100%;touch-action:none}
.distribution-counts{position:absolute;right:6px;bottom:40px;max-height:40%;overflow:auto;z-index:2;font-size:11px;background:rgba(15,23,32,.88);color:#DBE9F4;border:1px solid #445;border-radius:4px;padding:3px 6px}
.distribution-counts[hidden],.distribution-settings [hidden]{display:none}
.distribution-settings{font-size:12px;padding:4px 2px}
.distribution-settings label{display:flex;gap:6px;align-items:center;margin:3px 0}
.distribution-settings .distribution-error{color:#ff9a9a;min-height:1em}
.distribution-settings .distribution-help{opacity:.75;font-size:11px}
.distribution-settings .distribution-actions{display:flex;gap:6px;justify-content:flex-end;margin-top:6px}
`;

// options: documentRef, windowElement, body, storage, hostRuntime, getSession, windowShell,
// drawPipeline, settingsPopup, popups ({open, close, isOpen}), getBearingReference, getSurface,
// debugLog.
export function mountDistributionWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, view, debugLog, session, getSurface, isVisible } = context;
  if (CONTRACT.contractVersion !== 3) throw new Error('Density runtime requires presentation contract v3');
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const state = createDistributionState({ storage: options.storage || null, hostRuntime: options.hostRuntime || null, log: (m) => debugLog(m, 'WARN') });
  const restored = state.restore();
  if (restored.status === 'rejected') debugLog(`[distribution] settings restore rejected reason=${restored.reason}`, 'WARN');
  const client = createResidentCoreWindowClient({
    feature: 'distribution',
    requestContractName: 'TillerwiseDistributionWindowRequest', requestContractVersion: 3,
    payloadContractName: 'TillerwiseDistributionWindowPayload', payloadContractVersion: 4,
    buildRequest: (input) => buildDistributionRequest(input.valueKey, input.settings, { bearingReference: input.bearingReference, speedUnit: input.speedUnit }),
    invoke: (request) => {
      const s = session();
      if (!s.host || typeof s.host.buildDistributionWindowPayload !== 'function') throw new Error('Density Core is unavailable');
      const run = () => s.host.buildDistributionWindowPayload(request);
      return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
    },
    adaptPayload: (payload) => adaptDistributionPayload(payload, { theme: getSurface() }),
    appendDebugLog: debugLog,
  });

  body.replaceChildren();
  body.classList.add('distribution-body');
  const toolbar = el('div', { class: 'distribution-toolbar' });
  const valueSelect = el('select', { 'data-distribution': 'value', 'aria-label': CONTRACT.options.labels.densityValue });
  const fit = el('button', { type: 'button', 'data-distribution': 'fit' }, 'Fit');
  toolbar.append(valueSelect, fit);
  const box = el('div', { class: 'distribution-canvas-box' });
  const canvas = el('canvas', { 'data-distribution': 'canvas', 'aria-label': 'Density' });
  const counts = el('div', { class: 'distribution-counts', 'data-distribution': 'counts', hidden: '' });
  box.append(canvas, counts);
  body.append(toolbar, box);

  // ---- settings popup --------------------------------------------------------------------------
  const labels = CONTRACT.options.labels;
  const panel = el('div', { class: 'distribution-settings', 'data-distribution': 'settings' });
  panel.append(el('div', { class: 'popup-title' }, CONTRACT.options.panelTitle));
  const row = (text, control) => {
    const label = el('label', {}, text);
    label.append(control);
    panel.append(label);
    return label;
  };
  const selectOf = (key, list) => {
    const s = el('select', { 'data-distribution-setting': key });
    for (const o of list) s.append(el('option', { value: o.value }, o.label));
    return s;
  };
  const range = (key, spec) => el('input', { type: 'range', min: spec.min, max: spec.max, step: spec.step, 'data-distribution-setting': key });
  const controls = {
    layoutMode: selectOf('layoutMode', CONTRACT.options.layouts),
    seriesMode: selectOf('seriesMode', CONTRACT.options.seriesModes),
    showSampleCounts: el('input', { type: 'checkbox', 'data-distribution-setting': 'showSampleCounts' }),
    cropLowPct: range('cropLowPct', CONTRACT.options.crop),
    cropHighPct: range('cropHighPct', CONTRACT.options.crop),
    bandwidthMultiplier: range('bandwidthMultiplier', CONTRACT.options.smoothing),
    resolutionMode: selectOf('resolutionMode', CONTRACT.options.resolutionModes),
    manualGridPoints: range('manualGridPoints', CONTRACT.options.curvePoints),
  };
  const readouts = { cropLowPct: el('span'), cropHighPct: el('span'), bandwidthMultiplier: el('span'), manualGridPoints: el('span') };
  row(labels.layout, controls.layoutMode);
  row(labels.curves, controls.seriesMode);
  row(labels.sampleCounts, controls.showSampleCounts);
  row(labels.lowerPercentile, controls.cropLowPct).append(readouts.cropLowPct);
  row(labels.upperPercentile, controls.cropHighPct).append(readouts.cropHighPct);
  row(labels.smoothing, controls.bandwidthMultiplier).append(readouts.bandwidthMultiplier);
  panel.append(el('div', { class: 'popup-title' }, labels.advanced));
  row(labels.curveResolution, controls.resolutionMode);
  row(labels.curvePoints, controls.manualGridPoints).append(readouts.manualGridPoints);
  panel.append(el('div', { class: 'distribution-help' }, labels.curvePointsHelp));
  const errorLine = el('div', { class: 'distribution-error', 'data-distribution': 'error' });
  const actions = el('div', { class: 'distribution-actions' });
  const restoreButton = el('button', { type: 'button', 'data-distribution': 'restore' }, labels.restoreDefaults);
  const cancelButton = el('button', { type: 'button', 'data-distribution': 'cancel' }, labels.cancel);
  const okButton = el('button', { type: 'button', 'data-distribution': 'ok' }, labels.ok);
  actions.append(restoreButton, cancelButton, okButton);
  panel.append(errorLine, actions);
  const popup = options.settingsPopup || null;
  const popupBody = popup ? (popup.querySelector('.popup-body') || popup) : null;
  if (popupBody) popupBody.replaceChildren(panel);

  let adapted = null;
  let lastKey = null;
  let status = 'idle';
  let lastFrame = null;
  let disposed = false;
  let pipelineRevision = 0;
  let viewport = { zoom: 1, center: 0.5 };
  let running = false;
  let queued = false;
  let requestCount = 0;
  let previewTimer = null;
  let draft = null;

  const label = () => adapted?.metric?.label || state.getValueKey();
  const size = () => {
    const rect = box.getBoundingClientRect();
    return { width: Math.max(0, Math.floor(rect.width)), height: Math.max(0, Math.floor(rect.height)) };
  };
  const selectionKey = () => {
    const c = session().selectionRuntime?.getSelectionCache?.();
    return c ? `${c.selectedKey || ''}/${c.filterKey || ''}` : '';
  };
  const bearing = () => displayPreferencesOf(options).bearingReference;
  const speedUnit = () => displayPreferencesOf(options).speedUnit;
  const requestKey = () => JSON.stringify([pipelineRevision, selectionKey(), state.getValueKey(), state.getEffective(), bearing(), speedUnit()]);

  function syncControls(settings = state.getEffective()) {
    for (const [key, control] of Object.entries(controls)) {
      if (control.type === 'checkbox') control.checked = settings[key] === true;
      else control.value = String(settings[key]);
    }
    readouts.cropLowPct.textContent = `${settings.cropLowPct}%`;
    readouts.cropHighPct.textContent = `${settings.cropHighPct}%`;
    readouts.bandwidthMultiplier.textContent = `x${settings.bandwidthMultiplier.toFixed(1)}`;
    readouts.manualGridPoints.textContent = String(settings.manualGridPoints);
    const manual = settings.resolutionMode === 'manual';
    controls.manualGridPoints.disabled = !manual;
    const gear = doc.getElementById('distributionSettingsBtn');
    if (gear) gear.title = distributionSettingsTitle(state.getCommitted(), state.getGridPoints());
  }

  function syncValues() {
    const keys = [...new Set([state.getValueKey(), ...(adapted?.availableMetricKeys ?? [])])];
    if (valueSelect.options.length !== keys.length || [...valueSelect.options].some((o, i) => o.value !== keys[i])) {
      valueSelect.replaceChildren(...keys.map((k) => el('option', { value: k }, k)));
    }
    valueSelect.value = state.getValueKey();
  }

  function paint() {
    const { width, height } = size();
    if (width < 8 || height < 8) return false;
    const ratio = Math.min(3, Math.max(1, view.devicePixelRatio || 1));
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const hasLogs = typeof session().hasOpenLogs === 'function' && session().hasOpenLogs();
    const message = !hasLogs ? 'No open logs' : status === 'pending' && !adapted ? 'Computing density...' : distributionMessage(adapted, label());
    const result = drawDistribution(ctx, adapted, { width, height, surface: getSurface(), label: label(), message, view: viewport });
    lastFrame = result;
    const lines = adapted && !adapted.coreError && state.getEffective().showSampleCounts ? sampleCountLines(adapted) : [];
    counts.hidden = lines.length === 0;
    counts.replaceChildren(...(lines.length ? [el('div', { style: 'font-weight:600' }, 'Sample counts')] : []), ...lines.map((line) => el('div', {}, line)));
    return true;
  }

  // One request at a time; a pending one is sent when the running one ends.
  async function request() {
    if (running) {
      queued = true;
      return;
    }
    running = true;
    requestCount += 1;
    const key = requestKey();
    status = 'pending';
    try {
      const answer = await client.request({ valueKey: state.getValueKey(), settings: state.getEffective(), bearingReference: bearing(), speedUnit: speedUnit() });
      if (disposed || isResidentCoreStalePayload(answer)) return;
      adapted = answer;
      lastKey = key;
      status = answer.coreError ? 'error' : 'ready';
      if (!answer.coreError) state.setGridPoints(answer.gridPoints);
      syncValues();
      syncControls();
      paint();
    } finally {
      running = false;
      if (queued && !disposed) {
        queued = false;
        request();
      }
    }
  }

  function redraw() {
    if (disposed || !isVisible()) return false;
    const hasLogs = typeof session().hasOpenLogs === 'function' && session().hasOpenLogs();
    if (!hasLogs) {
      adapted = null;
      lastKey = null;
      client.invalidate();
      status = 'idle';
      return paint();
    }
    if (lastKey !== requestKey()) request();
    return paint();
  }

  // ---- the popup's draft: preview on every edit, commit with OK --------------------------------
  function readDraft() {
    const out = {};
    for (const [key, control] of Object.entries(controls)) {
      if (control.type === 'checkbox') out[key] = control.checked;
      else if (control.type === 'range') out[key] = Number(control.value);
      else out[key] = control.value;
    }
    return out;
  }
  function previewDraft({ immediate = false } = {}) {
    draft = readDraft();
    const message = state.setPreview(draft);
    errorLine.textContent = message;
    syncControls({ ...state.getEffective(), ...draft });
    if (message) return;
    if (previewTimer !== null) view.clearTimeout(previewTimer);
    previewTimer = null;
    if (immediate) redraw();
    else {
      previewTimer = view.setTimeout(() => {
        previewTimer = null;
        redraw();
      }, CONTRACT.options.previewDebounceMs);
    }
  }
  for (const control of Object.values(controls)) {
    if (control.type === 'range') {
      control.addEventListener('input', () => previewDraft());
      control.addEventListener('change', () => previewDraft({ immediate: true }));
    } else control.addEventListener('change', () => previewDraft({ immediate: true }));
  }
  const layoutChanged = (before) => before !== state.getEffective().layoutMode;
  controls.layoutMode.addEventListener('change', () => { viewport = { zoom: 1, center: 0.5 }; });
  function cancelEdit() {
    if (previewTimer !== null) view.clearTimeout(previewTimer);
    previewTimer = null;
    errorLine.textContent = '';
    const before = state.getEffective().layoutMode;
    if (state.discardPreview()) {
      if (layoutChanged(before)) viewport = { zoom: 1, center: 0.5 };
      redraw();
    }
    syncControls();
  }
  okButton.addEventListener('click', () => {
    const message = state.commit(readDraft());
    errorLine.textContent = message;
    if (message) return;
    syncControls();
    redraw();
    options.popups?.close?.(popup?.id);
  });
  cancelButton.addEventListener('click', () => {
    cancelEdit();
    options.popups?.close?.(popup?.id);
  });
  restoreButton.addEventListener('click', () => {
    syncControls({ ...CONTRACT.defaults });
    previewDraft({ immediate: true });
  });
  // The popup closed any other way (its close button, the title-bar toggle) cancels the edit.
  const popupObserver = popup && typeof view.MutationObserver === 'function' ? new view.MutationObserver(() => {
    if (popup.classList.contains('hidden') && state.getPreview()) cancelEdit();
  }) : null;
  if (popupObserver) popupObserver.observe(popup, { attributes: true, attributeFilter: ['class'] });

  valueSelect.addEventListener('change', () => {
    state.setValueKey(valueSelect.value);
    viewport = { zoom: 1, center: 0.5 };
    redraw();
  });

  // ---- viewport: wheel and pinch zoom, drag pan, double-click and Fit reset ---------------------
  const resetView = () => {
    viewport = { zoom: 1, center: 0.5 };
    paint();
  };
  const clampCenter = (zoom, center) => Math.min(1 - 0.5 / zoom, Math.max(0.5 / zoom, center));
  canvas.addEventListener('wheel', (event) => {
    event.preventDefault();
    const zoom = Math.min(20, Math.max(1, viewport.zoom * Math.exp(-0.002 * event.deltaY)));
    viewport = { zoom, center: clampCenter(zoom, viewport.center) };
    paint();
  }, { passive: false });
  const pointers = new Map();
  let pinch = null;
  canvas.addEventListener('pointerdown', (event) => {
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    try {
      canvas.setPointerCapture(event.pointerId);
    } catch {
      // capture is a convenience
    }
    if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      pinch = { distance: Math.hypot(a.x - b.x, a.y - b.y), zoom: viewport.zoom };
    }
  });
  canvas.addEventListener('pointermove', (event) => {
    const previous = pointers.get(event.pointerId);
    if (!previous) return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pinch && pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      const zoom = Math.min(20, Math.max(1, pinch.zoom * (Math.hypot(a.x - b.x, a.y - b.y) / Math.max(1, pinch.distance))));
      viewport = { zoom, center: clampCenter(zoom, viewport.center) };
    } else {
      const sides = state.getEffective().layoutMode === 'portStarboard';
      const { width, height } = size();
      const delta = sides ? (event.clientY - previous.y) / Math.max(1, height) : -(event.clientX - previous.x) / Math.max(1, width);
      viewport = { zoom: viewport.zoom, center: clampCenter(viewport.zoom, viewport.center + delta / viewport.zoom) };
    }
    paint();
  });
  const release = (event) => {
    pointers.delete(event.pointerId);
    if (pointers.size < 2) pinch = null;
  };
  canvas.addEventListener('pointerup', release);
  canvas.addEventListener('pointercancel', release);
  canvas.addEventListener('dblclick', resetView);
  fit.addEventListener('click', resetView);

  syncControls();
  syncValues();
  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('distribution', (payload) => {
    if (payload && Number.isFinite(payload.revision)) pipelineRevision = payload.revision;
    redraw();
  }) : () => {};
  const resizeObserver = typeof view.ResizeObserver === 'function' ? new view.ResizeObserver(() => paint()) : null;
  if (resizeObserver) resizeObserver.observe(box);

  return Object.freeze({
    key: 'distribution',
    draw: () => redraw(),
    getStatus: () => status,
    getAdapted: () => adapted,
    getLastFrame: () => lastFrame,
    getViewport: () => ({ ...viewport }),
    getRequestCount: () => requestCount,
    getState: () => ({ valueKey: state.getValueKey(), committed: state.getCommitted(), preview: state.getPreview() }),
    // Hiding the window cancels an open edit.
    hide: () => cancelEdit(),
    dispose() {
      disposed = true;
      if (previewTimer !== null) view.clearTimeout(previewTimer);
      client.dispose();
      unregister();
      if (resizeObserver) resizeObserver.disconnect();
      if (popupObserver) popupObserver.disconnect();
      adapted = null;
    },
  });
}

export const DISTRIBUTION_WINDOW = Object.freeze({
  key: 'distribution',
  windowId: 'distributionWindow',
  switchId: 'showDistribution',
  timeRefresh: 'secondary',
  mount(page) {
    return mountDistributionWindow(pageWindowOptions(page, 'distributionWindow', 'distributionBody', 'distributionSettingsPopup'));
  },
  provides: (distribution) => (distribution ? {
    openValueSelections: () => ({ distributionValueKey: distribution.getState?.()?.valueKey }),
  } : null),
});
