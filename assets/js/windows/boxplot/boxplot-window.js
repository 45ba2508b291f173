// The Boxplot window on the window shell: one card per metric with one box per boat, from the
// boxplot payload of the resident session. Its settings popup previews every edit and commits
// with OK. Texts from logs are set as text.
import { createResidentCoreWindowClient, isResidentCoreStalePayload } from '../resident-core-window-client.js';
import { adaptBoxplotCorePayload, buildBoxplotRequest } from './boxplot-payload.js';
import { drawBoxplotCard } from './boxplot-render.js';
import { createBoxplotWindowState } from './boxplot-state.js';
import { TillerwiseBoxplotPresentationContract as CONTRACT } from './boxplot-presentation-contract.js';
import { adoptWindowStyles, createElementFactory, displayPreferencesOf, windowMountContext, pageWindowOptions } from '../window-dom.js';

const STYLE_ID = '__twBoxplotStyles';
const STYLES = `
.window-body.boxplot-body{position:relative;overflow:auto;padding:6px;font-size:12px}
.boxplot-grid{display:grid;gap:8px}
.boxplot-card{position:relative;border-radius:6px;overflow:hidden;background:#111D27}
.boxplot-scroll{overflow-x:auto;position:relative}
.boxplot-card canvas{display:block}
.boxplot-axis{position:absolute;left:0;top:0;pointer-events:none}
.boxplot-message{padding:12px;opacity:.85}
.boxplot-settings{font-size:12px;padding:4px 2px}
.boxplot-settings label{display:flex;gap:6px;align-items:center;margin:3px 0}
.boxplot-settings select,.boxplot-settings input[type="number"]{background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.boxplot-settings .boxplot-values{display:flex;flex-wrap:wrap;gap:2px 10px;max-height:120px;overflow:auto}
.boxplot-settings .boxplot-error{color:#ff9a9a;min-height:1em}
.boxplot-settings .boxplot-actions{display:flex;gap:6px;justify-content:flex-end;margin-top:6px}
`;
const LAYOUT = CONTRACT.layout;

// options: documentRef, windowElement, body, storage, hostRuntime, getSession, windowShell,
// drawPipeline, settingsPopup, popups, getBearingReference, getSurface, debugLog.
export function mountBoxplotWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, view, debugLog, session, getSurface, isVisible } = context;
  if (CONTRACT.contractVersion !== 4) throw new Error('Boxplot runtime requires presentation contract v4');
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const state = createBoxplotWindowState({ hostRuntime: options.hostRuntime || null, storage: options.storage || null, log: (m) => debugLog(m, 'WARN') });
  state.restore();
  let available = [];
  const client = createResidentCoreWindowClient({
    feature: 'boxplot',
    requestContractName: 'TillerwiseBoxplotWindowRequest', requestContractVersion: 1,
    payloadContractName: 'TillerwiseBoxplotWindowPayload', payloadContractVersion: 2,
    buildRequest: (input) => buildBoxplotRequest(input.settings, input.metricKeys, { bearingReference: input.bearingReference, speedUnit: input.speedUnit }),
    invoke: (request) => {
      const s = session();
      if (!s.host || typeof s.host.buildBoxplotWindowPayload !== 'function') throw new Error('Boxplot Core is unavailable');
      const run = () => s.host.buildBoxplotWindowPayload(request);
      return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
    },
    adaptPayload: (payload) => adaptBoxplotCorePayload(payload, { theme: getSurface() }),
    createErrorPayload: (message) => ({ coreError: true, errorMessage: message || 'Boxplot Core is unavailable' }),
    appendDebugLog: debugLog,
  });

  body.replaceChildren();
  body.classList.add('boxplot-body');
  const grid = el('div', { class: 'boxplot-grid', 'data-boxplot': 'grid' });
  body.append(grid);

  // ---- settings popup ----------------------------------------------------------------------------
  const labels = CONTRACT.options.labels;
  const panel = el('div', { class: 'boxplot-settings', 'data-boxplot': 'settings' });
  panel.append(el('div', { class: 'popup-title' }, labels.title));
  const valuesBox = el('div', { class: 'boxplot-values', 'data-boxplot': 'values' });
  panel.append(el('div', {}, labels.values), valuesBox);
  const row = (text, control) => {
    const label = el('label', {}, text);
    label.append(control);
    panel.append(label);
    return control;
  };
  const selectOf = (key, list) => {
    const s = el('select', { 'data-boxplot-setting': key });
    for (const o of list) s.append(el('option', { value: o.value }, o.label));
    return s;
  };
  const number = (key, min, max, step) => el('input', { type: 'number', min, max, step, 'data-boxplot-setting': key });
  const controls = {
    gridColumns: row(labels.columns, number('gridColumns', 1, 6, 1)),
    boatLayoutMode: row(labels.boats, selectOf('boatLayoutMode', CONTRACT.options.boatLayoutModes)),
    boxLowPct: row(`${labels.box} low %`, number('boxLowPct', 0, 100, 0.5)),
    boxHighPct: row(`${labels.box} high %`, number('boxHighPct', 0, 100, 0.5)),
    whiskerLowPct: row(`${labels.whiskers} low %`, number('whiskerLowPct', 0, 100, 0.5)),
    whiskerHighPct: row(`${labels.whiskers} high %`, number('whiskerHighPct', 0, 100, 0.5)),
    zoomMode: row(labels.zoom, selectOf('zoomMode', CONTRACT.options.zoomModes)),
    sortEnabled: row(labels.sort, el('input', { type: 'checkbox', 'data-boxplot-setting': 'sortEnabled' })),
    sortMode: row(labels.sort, selectOf('sortMode', CONTRACT.options.sortModes)),
    sortValueKey: row(labels.sortBy, el('select', { 'data-boxplot-setting': 'sortValueKey' })),
    sortStatistic: row(labels.statistic, selectOf('sortStatistic', CONTRACT.options.sortStatistics)),
    sortDirection: row(labels.direction, selectOf('sortDirection', CONTRACT.options.sortDirections)),
  };
  const errorLine = el('div', { class: 'boxplot-error', 'data-boxplot': 'error' });
  const actions = el('div', { class: 'boxplot-actions' });
  const cancelButton = el('button', { type: 'button', 'data-boxplot': 'cancel' }, labels.cancel);
  const okButton = el('button', { type: 'button', 'data-boxplot': 'ok' }, labels.ok);
  actions.append(cancelButton, okButton);
  panel.append(errorLine, actions);
  const popup = options.settingsPopup || null;
  const popupBody = popup ? (popup.querySelector('.popup-body') || popup) : null;
  if (popupBody) popupBody.replaceChildren(panel);

  let adapted = null;
  let status = 'idle';
  let lastKey = null;
  let disposed = false;
  let pipelineRevision = 0;
  let previewTimer = null;
  let lastFrames = [];

  function syncControls(settings = state.getEffective()) {
    const offered = [...new Set([...settings.valueKeys, ...available])];
    valuesBox.replaceChildren(...offered.map((key) => {
      const label = el('label', {}, key);
      const box = el('input', { type: 'checkbox', 'data-boxplot-value': key });
      box.checked = settings.valueKeys.includes(key);
      box.addEventListener('change', () => edit({ immediate: true }));
      label.prepend(box);
      return label;
    }));
    controls.sortValueKey.replaceChildren(...settings.valueKeys.map((k) => el('option', { value: k }, k)));
    for (const [key, control] of Object.entries(controls)) {
      if (control.type === 'checkbox') control.checked = settings[key] === true;
      else control.value = String(settings[key]);
    }
  }
  function readDraft() {
    const draft = { valueKeys: [...valuesBox.querySelectorAll('[data-boxplot-value]')].filter((b) => b.checked).map((b) => b.getAttribute('data-boxplot-value')) };
    for (const [key, control] of Object.entries(controls)) {
      if (control.type === 'checkbox') draft[key] = control.checked;
      else if (control.type === 'number') draft[key] = Number(control.value);
      else draft[key] = control.value;
    }
    return draft;
  }
  function edit({ immediate = false } = {}) {
    const message = state.setPreview(readDraft());
    errorLine.textContent = message;
    if (message) return;
    if (previewTimer !== null) view.clearTimeout(previewTimer);
    previewTimer = null;
    if (immediate) redraw();
    else previewTimer = view.setTimeout(() => { previewTimer = null; redraw(); }, 150);
  }
  for (const control of Object.values(controls)) {
    control.addEventListener('input', () => edit());
    control.addEventListener('change', () => edit({ immediate: true }));
  }
  function cancelEdit() {
    if (previewTimer !== null) view.clearTimeout(previewTimer);
    previewTimer = null;
    errorLine.textContent = '';
    if (state.cancelPreview()) redraw();
    syncControls();
  }
  okButton.addEventListener('click', () => {
    const message = state.commit();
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
  const popupObserver = popup && typeof view.MutationObserver === 'function' ? new view.MutationObserver(() => {
    if (popup.classList.contains('hidden') && state.getPreview()) cancelEdit();
    else if (!popup.classList.contains('hidden')) syncControls();
  }) : null;
  if (popupObserver) popupObserver.observe(popup, { attributes: true, attributeFilter: ['class'] });

  // ---- cards -----------------------------------------------------------------------------------
  function message(text) {
    grid.replaceChildren(el('div', { class: 'boxplot-message', 'data-boxplot': 'message' }, text));
    lastFrames = [];
  }
  function paint() {
    const settings = state.getEffective();
    const hasLogs = typeof session().hasOpenLogs === 'function' && session().hasOpenLogs();
    if (!hasLogs) return message('No open logs');
    if (!adapted) return message(status === 'pending' ? 'Computing boxplot...' : 'No open logs');
    if (adapted.coreError) return message(adapted.errorMessage);
    if (adapted.metrics.length === 0) return message('No boxplot values selected');
    if (adapted.boats.length === 0) return message('No open logs');
    const bodyWidth = Math.max(200, body.clientWidth - 12);
    const boatsColumns = adapted.boats.length >= 10 ? 1 : adapted.boats.length >= 7 ? 2 : adapted.boats.length >= 5 ? 3 : 4;
    const portrait = view.innerHeight > view.innerWidth;
    const viewportColumns = portrait && view.innerWidth <= 640 ? 1 : view.innerWidth <= 960 ? 2 : 4;
    const columns = Math.max(1, Math.min(settings.gridColumns, adapted.metrics.length, boatsColumns, viewportColumns));
    grid.style.gridTemplateColumns = `repeat(${columns}, minmax(0, 1fr))`;
    const cardWidth = Math.max(LAYOUT.minCardWidthPx / 2, Math.floor((bodyWidth - (columns - 1) * 8) / columns));
    const ratio = Math.min(3, Math.max(1, view.devicePixelRatio || 1));
    const height = 26 + LAYOUT.plotHeightPx + 4 + 12 * Math.max(1, Math.min(4, adapted.boats.length)) + 6;
    const scroll = settings.boatLayoutMode === 'scroll';
    const cards = [];
    lastFrames = adapted.metrics.map((metric) => {
      const card = el('div', { class: 'boxplot-card', 'data-boxplot-card': metric.key });
      const width = scroll ? Math.max(cardWidth, LAYOUT.axisLabelWidthPx + adapted.boats.length * LAYOUT.minBoatColumnPx + 8) : cardWidth;
      const canvas = el('canvas', { 'aria-label': metric.label });
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
      canvas.style.width = `${width}px`;
      canvas.style.height = `${height}px`;
      const ctx = canvas.getContext('2d');
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      let axisCtx = null;
      if (scroll) {
        // The axis stays in place while the boats scroll.
        const scroller = el('div', { class: 'boxplot-scroll' });
        scroller.append(canvas);
        const axis = el('canvas', { class: 'boxplot-axis', 'aria-hidden': 'true' });
        axis.width = Math.round(LAYOUT.axisLabelWidthPx * ratio);
        axis.height = Math.round(height * ratio);
        axis.style.width = `${LAYOUT.axisLabelWidthPx}px`;
        axis.style.height = `${height}px`;
        axisCtx = axis.getContext('2d');
        axisCtx.setTransform(ratio, 0, 0, ratio, 0, 0);
        axisCtx.fillStyle = getSurface() === 'light' ? '#FFFFFF' : '#111D27';
        axisCtx.fillRect(0, 22, LAYOUT.axisLabelWidthPx, height - 22);
        card.append(scroller, axis);
      } else card.append(canvas);
      cards.push(card);
      return { key: metric.key, width, ...drawBoxplotCard(ctx, adapted, metric, { width, height, settings, surface: getSurface(), axisCtx }) };
    });
    grid.replaceChildren(...cards);
    return true;
  }

  const bearing = () => displayPreferencesOf(options).bearingReference;
  const speedUnit = () => displayPreferencesOf(options).speedUnit;
  const selectionKey = () => {
    const c = session().selectionRuntime?.getSelectionCache?.();
    return c ? `${c.selectedKey || ''}/${c.filterKey || ''}` : '';
  };
  async function request() {
    const settings = state.getEffective();
    const metricKeys = state.resolveValueKeys(available);
    const key = JSON.stringify([pipelineRevision, selectionKey(), settings, metricKeys, bearing(), speedUnit()]);
    if (key === lastKey) return;
    lastKey = key;
    status = 'pending';
    if (!adapted) paint();
    const answer = await client.request({ settings, metricKeys, bearingReference: bearing(), speedUnit: speedUnit() });
    if (disposed || isResidentCoreStalePayload(answer)) return;
    adapted = answer;
    status = answer.coreError ? 'error' : 'ready';
    if (!answer.coreError && answer.availableMetricKeys.length > 0) {
      const before = available.join(',');
      available = answer.availableMetricKeys;
      if (before !== available.join(',') && popup && !popup.classList.contains('hidden')) syncControls();
    }
    paint();
  }
  function redraw() {
    if (disposed || !isVisible()) return false;
    if (!(typeof session().hasOpenLogs === 'function' && session().hasOpenLogs())) {
      adapted = null;
      lastKey = null;
      client.invalidate();
      status = 'idle';
      return paint();
    }
    request();
    return paint();
  }
  syncControls();
  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('boxplot', (payload) => {
    if (payload && Number.isFinite(payload.revision)) pipelineRevision = payload.revision;
    redraw();
  }) : () => {};
  const resizeObserver = typeof view.ResizeObserver === 'function' ? new view.ResizeObserver(() => { if (adapted) paint(); }) : null;
  if (resizeObserver) resizeObserver.observe(body);

  return Object.freeze({
    key: 'boxplot',
    draw: () => redraw(),
    getStatus: () => status,
    getAdapted: () => adapted,
    getFrames: () => lastFrames,
    getState: () => ({ committed: state.getCommitted(), preview: state.getPreview() }),
    dispose() {
      disposed = true;
      if (previewTimer !== null) view.clearTimeout(previewTimer);
      client.dispose();
      unregister();
      if (resizeObserver) resizeObserver.disconnect();
      if (popupObserver) popupObserver.disconnect();
    },
  });
}

export const BOXPLOT_WINDOW = Object.freeze({
  key: 'boxplot',
  windowId: 'boxplotWindow',
  switchId: 'showBoxplot',
  timeRefresh: 'secondary',
  mount(page) {
    return mountBoxplotWindow(pageWindowOptions(page, 'boxplotWindow', 'boxplotBody', 'boxplotSettingsPopup'));
  },
  provides: (boxplot) => (boxplot ? {
    openValueSelections: () => {
      const committed = boxplot.getState?.()?.committed;
      return { boxplotValues: committed?.valueKeys, boxplotSortValueKey: committed?.sortValueKey };
    },
  } : null),
});
