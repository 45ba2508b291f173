// The Start window on the window shell: the start scene (line, bias triangle, the boats' paths
// before the gun and their hulls to scale) over the boat table, which the session sorts. Texts
// from logs are set as text.
import { buildStartRequest, createStartCorePayloadRuntime, isStartCancellation } from './start-core-payload.js';
import { createAppRenderStartUtils } from './start-render.js';
import { createStartSettingsStore, createStartViewState, nextStartSort } from './start-settings.js';
import { TillerwiseStartPresentationContract as CONTRACT } from './start-presentation-contract.js';
import { buildStartTableExportSpec, buildStartTableHtml, buildStartTableProjection } from './start-table-export.js';
import { createStartExportPlotPainter } from './start-export-plot.js';
import { isTimeOnlyReason } from '../../services/render/draw-pipeline.mjs';
import { adoptWindowStyles, createElementFactory, windowMountContext, pageWindowOptions } from '../window-dom.js';

const STYLE_ID = '__twStartStyles';
const STYLES = `
.window-body.start-body{display:flex;flex-direction:column;padding:0;overflow:hidden;font-size:12px}
.start-toolbar{display:flex;flex-wrap:wrap;gap:8px;padding:3px 6px;align-items:center;font-size:11px}
.start-toolbar label{display:flex;gap:3px;align-items:center;white-space:nowrap}
.start-toolbar select,.start-toolbar input[type="number"]{font-size:11px;background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.start-toolbar input[type="number"]{width:44px}
.start-status{opacity:.8;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.start-canvas-box{position:relative;flex:1 1 55%;min-height:80px}
.start-canvas-box canvas{position:absolute;inset:0;width:100%;height:100%;touch-action:none;cursor:grab}
.start-table-box{flex:1 1 45%;min-height:60px;overflow:auto}
.start-table-box.start-fit{overflow:hidden}
.start-table{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}
.start-table th{position:sticky;top:0;background:#14202A;color:#D7E6F0;font-weight:600;padding:2px 5px;cursor:pointer;white-space:pre-line;line-height:1.15;text-align:center}
.start-table tr.start-groups th{cursor:default;top:0}
.start-table td{padding:2px 5px;white-space:nowrap;text-align:right;border-bottom:1px solid #FFFFFF12}
.start-table td.start-team{text-align:left;border-left:4px solid transparent}
.start-table.start-light td{border-bottom-color:#0000001A}
.start-table.start-light th{background:#E8F0F7;color:#132737}
`;
const speedUnitLabel = (unit) => ({ kn: 'kn', kmh: 'km/h', ms: 'm/s' }[unit] ?? 'kn');

// A header's text on two lines: at "@" when it has one, else after the first word.
export function startHeaderText(label) {
  const at = label.indexOf('@');
  if (at > 0) return `${label.slice(0, at).trim()}\n@${label.slice(at + 1).trim()}`;
  const space = label.indexOf(' ');
  return space > 0 ? `${label.slice(0, space)}\n${label.slice(space + 1)}` : label;
}

export function startCellText(row, column) {
  const value = row[column.key];
  if (column.format === 'text') {
    if (column.key === 'distanceBasisLabel') return typeof value === 'string' && value !== '' ? value : 'Device';
    return String(value ?? '');
  }
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(column.digits ?? 1) : '-';
}

// The columns shown: VMC only when some row starts on a reach or has a VMC.
export function startColumns(rows) {
  const reach = rows.some((row) => row.reachStart === true || Number.isFinite(row.vmcAtGun));
  return CONTRACT.columns.filter((column) => !column.reachOnly || reach);
}

// options: the page window options, getSpeedUnit, getBearingReference, getWindAngle.
export function mountStartWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, view, debugLog, session, getSurface, isVisible } = context;
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const hostCall = (request) => {
    const s = session();
    if (!s.host || typeof s.host.prepareStartWindowPayloadPacked !== 'function') return Promise.reject(new Error('No logs are open'));
    const run = () => s.host.prepareStartWindowPayloadPacked(request);
    return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
  };
  const core = createStartCorePayloadRuntime({ prepareStartWindowPayloadPacked: hostCall });
  const store = createStartSettingsStore(options.storage);
  const camera = createStartViewState();
  const painter = createAppRenderStartUtils();
  const labels = CONTRACT.options.labels;

  body.replaceChildren();
  body.classList.add('start-body');
  const toolbar = el('div', { class: 'start-toolbar', role: 'group', 'aria-label': 'Start settings' });
  const flag = (name) => {
    const input = el('input', { type: 'checkbox', 'data-start-setting': name });
    const wrap = el('label', {}, labels[name]);
    wrap.prepend(input);
    input.addEventListener('change', () => { store.update({ [name]: input.checked }); settingsChanged(name); });
    return [wrap, input];
  };
  const inputs = {};
  for (const name of ['showTeamNames', 'showValues', 'showDistanceLines', 'showHeadingHull', 'fitTableToArea']) {
    const [wrap, input] = flag(name);
    inputs[name] = input;
    toolbar.append(wrap);
  }
  const fontSize = el('input', { type: 'number', min: CONTRACT.options.fontSizePx.min, max: CONTRACT.options.fontSizePx.max, step: 1, 'data-start-setting': 'fontSizePx', 'aria-label': labels.fontSizePx });
  fontSize.addEventListener('change', () => { store.update({ fontSizePx: Number(fontSize.value) }); settingsChanged('fontSizePx'); });
  // The value at the gun: "sog" first, then the open logs' other values when the page offers them.
  const metric = el('select', { 'data-start-setting': 'valueMetricKey', 'aria-label': labels.valueMetricKey });
  const syncMetricOptions = () => {
    const current = store.get().valueMetricKey;
    const offered = (typeof options.getMetricOptions === 'function' ? options.getMetricOptions() : []) ?? [];
    const keys = ['sog', ...offered.filter((k) => typeof k === 'string' && k !== '' && k !== 'sog')];
    if (!keys.includes(current)) keys.push(current);
    metric.replaceChildren(...keys.map((k) => el('option', { value: k }, k)));
    metric.value = current;
  };
  metric.addEventListener('focus', syncMetricOptions);
  metric.addEventListener('change', () => {
    store.update({ valueMetricKey: metric.value });
    lastKey = null;
    refresh({ revision: passRevision, force: true });
  });
  const resetButton = el('button', { type: 'button', 'data-start': 'reset-view' }, labels.resetView);
  resetButton.addEventListener('click', () => { camera.reset(); paint(); });
  const status = el('span', { class: 'start-status', 'data-start': 'status' });
  toolbar.append(metric, fontSize, resetButton, status);
  const canvasBox = el('div', { class: 'start-canvas-box' });
  const canvas = el('canvas', { 'data-start': 'canvas', 'aria-label': 'Start scene' });
  canvasBox.append(canvas);
  const tableBox = el('div', { class: 'start-table-box' });
  const table = el('table', { class: 'start-table', 'data-start': 'table' });
  tableBox.append(table);
  body.append(toolbar, canvasBox, tableBox);

  let payload = null;
  let disposed = false;
  let lastKey = null;
  let lastDraw = { status: 'idle' };
  let passRevision = 0;
  let requestStatus = 'idle';

  function syncInputs() {
    const s = store.get();
    for (const [name, input] of Object.entries(inputs)) input.checked = s[name] === true;
    fontSize.value = String(s.fontSizePx);
    syncMetricOptions();
  }

  function paint() {
    const width = Math.max(1, Math.round(canvasBox.clientWidth));
    const height = Math.max(1, Math.round(canvasBox.clientHeight));
    const ratio = view.devicePixelRatio || 1;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const shown = payload ?? { rows: [], series: [], reference: null, windAngleDeg: 0 };
    const outcome = painter.drawStartWindow({ ctx, width, height, payload: shown, settings: store.get(), view: camera.get() });
    if (outcome.fit) camera.noteFit(outcome.fit);
    lastDraw = { status: outcome.status, boats: shown.series.length, rows: shown.rows.length };
  }

  function renderTable() {
    const s = store.get();
    const rows = payload ? payload.rows : [];
    const columns = startColumns(rows);
    const light = getSurface() === 'light';
    const colours = CONTRACT.palette.table[light ? 'light' : 'dark'];
    table.classList.toggle('start-light', light);
    const groups = el('tr', { class: 'start-groups' });
    const head = el('tr');
    let i = 0;
    while (i < columns.length) {
      const group = columns[i].group;
      let span = 1;
      while (group && columns[i + span]?.group === group) span += 1;
      groups.append(el('th', span > 1 ? { colspan: span } : {}, group ?? ''));
      i += span;
    }
    for (const column of columns) {
      const unit = column.format === 'speed' ? ` (${speedUnitLabel(options.getSpeedUnit?.())})` : '';
      const arrow = s.sortKey === column.key ? (s.sortDirection === 'asc' ? ' ▲' : ' ▼') : '';
      const th = el('th', { scope: 'col', 'data-start-column': column.key }, `${startHeaderText(column.label)}${unit}${arrow}`);
      if (s.sortKey === column.key) th.setAttribute('aria-sort', s.sortDirection === 'asc' ? 'ascending' : 'descending');
      th.addEventListener('click', () => {
        store.update(nextStartSort(store.get(), column.key));
        lastKey = null;
        refresh({ revision: passRevision });
      });
      head.append(th);
    }
    const thead = el('thead');
    thead.append(groups, head);
    const tbody = el('tbody');
    if (rows.length === 0) {
      const tr = el('tr');
      tr.append(el('td', { colspan: columns.length, style: 'text-align:left' }, payload?.emptyMessage || CONTRACT.texts.noRows));
      tbody.append(tr);
    }
    rows.forEach((row, index) => {
      const tr = el('tr', { 'data-log-id': row.logId });
      tr.style.background = index % 2 ? colours.alternate : colours.surface;
      tr.style.color = colours.text;
      for (const column of columns) {
        const td = el('td', column.key === 'team' ? { class: 'start-team' } : {}, startCellText(row, column));
        if (column.key === 'team') td.style.borderLeftColor = row.color;
        tr.append(td);
      }
      tbody.append(tr);
    });
    table.replaceChildren(thead, tbody);
    tableBox.classList.toggle('start-fit', s.fitTableToArea);
    table.style.fontSize = `${s.fontSizePx}px`;
    if (s.fitTableToArea) {
      const natural = table.offsetHeight || 1;
      const available = tableBox.clientHeight || natural;
      const r = CONTRACT.rendering;
      const scale = Math.min(r.tableScaleMax, Math.max(r.tableScaleMin, available / natural));
      table.style.fontSize = `${(s.fontSizePx * scale).toFixed(2)}px`;
    }
  }

  function settingsChanged(name) {
    if (name === 'fitTableToArea' || name === 'fontSizePx') renderTable();
    else paint();
  }

  // Every pass asks the session again (the lines, the logs or the wind may have changed), except a
  // time-only pass over the same inputs: the gun does not move with the time slider.
  async function refresh({ revision = 0, force = false, reason = '' } = {}) {
    if (disposed || !isVisible()) return;
    const s = session();
    if (!(typeof s.hasOpenLogs === 'function' && s.hasOpenLogs())) {
      payload = null;
      lastKey = null;
      requestStatus = 'idle';
      status.textContent = '';
      paint();
      renderTable();
      return;
    }
    const request = requestFor();
    const key = JSON.stringify([request, typeof s.getOpenLogIds === 'function' ? s.getOpenLogIds() : []]);
    if (!force && key === lastKey && isTimeOnlyReason(reason)) {
      paint();
      return;
    }
    lastKey = key;
    requestStatus = 'pending';
    try {
      payload = await core.prepare(request);
      requestStatus = payload.status;
      status.textContent = payload.status === 'ready' ? '' : payload.emptyMessage;
    } catch (error) {
      if (isStartCancellation(error)) return;
      const message = String(error?.message ?? error);
      debugLog(`[START] core_payload_failed error="${message.replace(/\s+/g, ' ')}"`, 'WARN');
      requestStatus = 'error';
      lastKey = null;
      status.textContent = message;
      return;
    }
    if (disposed) return;
    paint();
    renderTable();
  }

  // Camera: wheel zooms at the pointer, a drag pans; the first of either freezes the fitted view.
  canvas.addEventListener('wheel', (event) => {
    event.preventDefault();
    const box = canvas.getBoundingClientRect();
    if (camera.wheel(event.deltaY, event.clientX - box.left - box.width / 2, event.clientY - box.top - box.height / 2)) paint();
  }, { passive: false });
  let drag = null;
  canvas.addEventListener('pointerdown', (event) => {
    drag = { x: event.clientX, y: event.clientY };
    canvas.setPointerCapture?.(event.pointerId);
  });
  canvas.addEventListener('pointermove', (event) => {
    if (!drag) return;
    const dx = event.clientX - drag.x;
    const dy = event.clientY - drag.y;
    drag = { x: event.clientX, y: event.clientY };
    if ((dx !== 0 || dy !== 0) && camera.pan(dx, dy)) paint();
  });
  const endDrag = () => { drag = null; };
  canvas.addEventListener('pointerup', endDrag);
  canvas.addEventListener('pointercancel', endDrag);
  const resize = typeof view.ResizeObserver === 'function' ? new view.ResizeObserver(() => { if (isVisible()) { paint(); if (store.get().fitTableToArea) renderTable(); } }) : null;
  if (resize) resize.observe(canvasBox);

  syncInputs();
  paint();
  renderTable();
  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('start', (pass) => {
    passRevision = Number(pass?.revision) || 0;
    refresh({ revision: passRevision, reason: pass?.reason ?? '' });
  }) : () => {};
  if (options.drawPipeline?.registerWindowCanceller) options.drawPipeline.registerWindowCanceller('start', () => core.invalidate());

  const timeZone = () => (typeof session().getDisplayTimeZone === 'function' ? session().getDisplayTimeZone() : 'UTC');
  const requestFor = (over = {}) => ({
    windAngleDeg: Number(options.getWindAngle?.() ?? 0),
    valueMetricKey: store.get().valueMetricKey,
    sortKey: store.get().sortKey,
    sortDirection: store.get().sortDirection,
    speedUnit: options.getSpeedUnit?.() ?? 'kn',
    bearingReference: options.getBearingReference?.() ?? 'true',
    ...over,
  });
  // A separate road to the session for exports and reports, so that the window's own generation
  // is not overtaken.
  const reportCore = createStartCorePayloadRuntime({ prepareStartWindowPayloadPacked: hostCall });
  const exportSpec = () => buildStartTableExportSpec({
    payload, settings: store.get(), columns: startColumns(payload?.rows ?? []), cellText: startCellText, timeZone: timeZone(),
  });

  // The export picture of the scene: the current payload at the export size, fitted.
  const exportPainter = createStartExportPlotPainter();
  const plotOptions = () => {
    const s = store.get();
    return { showTeamNames: s.showTeamNames, showValues: s.showValues, showDistanceLines: s.showDistanceLines, showHeadingHull: s.showHeadingHull };
  };
  function renderExportScene() {
    if (!payload) return null;
    const picture = doc.createElement('canvas');
    const ctx = picture.getContext('2d');
    if (!ctx) return null;
    picture.width = exportPainter.width;
    picture.height = exportPainter.height;
    exportPainter.draw({ ctx, width: picture.width, height: picture.height, payload, options: plotOptions() });
    return picture;
  }

  return Object.freeze({
    key: 'start',
    exportPlotPainter: exportPainter,
    renderExportScene,
    // The plot settings the export document carries for its plot.
    getExportOptions: plotOptions,
    buildTableExportSpec: exportSpec,
    buildTableHtml: () => buildStartTableHtml(exportSpec()),
    buildTableProjection: () => buildStartTableProjection({
      columns: startColumns(payload?.rows ?? []),
      sortedRows: async (sortKey, sortDirection) => (await reportCore.prepare(requestFor({ sortKey, sortDirection }))).rows,
    }),
    // The report's rows: distance to the leader 60 s after the gun, largest first.
    prepareReportPayload: () => reportCore.prepare(requestFor({ sortKey: CONTRACT.export.reportSortKey, sortDirection: CONTRACT.export.reportSortDirection })),
    draw: () => refresh({ revision: passRevision, force: true }),
    cancelPending: () => core.invalidate(),
    resetView: () => { camera.reset(); paint(); },
    getPayload: () => payload,
    getStatus: () => ({ request: requestStatus, ...lastDraw, settings: store.get(), view: camera.get() }),
    getExportRequestSnapshot: () => ({ ...store.get(), windAngleDeg: Number(options.getWindAngle?.() ?? 0) }),
    // The window's request, from which the export document is built.
    getExportRequest: () => buildStartRequest(requestFor()),
    dispose() {
      disposed = true;
      core.dispose();
      reportCore.dispose();
      unregister();
      if (resize) resize.disconnect();
    },
  });
}

export const START_WINDOW = Object.freeze({
  key: 'start',
  windowId: 'startWindow',
  switchId: 'showStart',
  exports: [{ windowId: 'startWindow', menuId: 'startExportMenu', title: 'Start', documentWindowId: 'start', sceneSelector: 'canvas', includeRootText: false }],
  mount(page) {
    return mountStartWindow({
      ...pageWindowOptions(page, 'startWindow', 'startBody'),
      getWindAngle: () => page.getSession()?.getWindSliderValue?.() ?? 0,
      getMetricOptions: () => (page.capability('valueRows')?.() ?? []).map((row) => row.key),
    });
  },
});
