// The Start & Finish window: the lines state's rows as a windowed table with per-row actions,
// the list controls, a status line, the undo bar of hidden entries and the entry editor. Every
// change goes through the lines state; the view keeps only the undo list and the focus. Texts
// from logs, entries and files are set as text.
import { openLinesArchive } from './lines-archive.js';
import { LINE_TYPES, usableZone } from './lines-model.js';
import { createLinesState, EVENTS_CSV_MAX_BYTES } from './lines-state.js';
import { ROW_HEIGHT_PX, formatCoordinate, formatLineTime, orderRows, rowWindow, sourceText, statusLine } from './lines-format.js';
import { createLineEditor } from './line-editor.js';
import { createSaveToRace } from './save-to-race.js';
import { adoptWindowStyles, createElementFactory, windowMountContext } from '../window-dom.js';
import { createRaceCalcsUtils } from '../../shared/race-calcs.js';
import { bearingDeg, haversineM, offsetM } from '../../shared/geo-distance.js';
import { installSurfaceFit } from '../surface-fit.js';
import { POSITION_COLUMNS } from '../../shared/log-column-sources.js';

const STYLE_ID = '__twLinesStyles';
const STYLES = `
.window-body.lines-body{display:flex;flex-direction:column;padding:0;overflow:hidden;font-size:12px}
.lines-controls{display:flex;flex-wrap:wrap;gap:4px 6px;padding:4px 6px;align-items:center}
.lines-controls button,.lines-table button,.lines-undo button{font-size:11px;padding:1px 6px}
.lines-controls input[type="date"]{font-size:11px;background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.lines-status{padding:2px 6px;min-height:16px;opacity:.85}
.lines-undo{display:flex;gap:8px;align-items:center;padding:2px 6px;background:#2c3e50;color:#e6f0f8}
.lines-undo[hidden],.lines-body [hidden]{display:none}
.lines-scroll{flex:1;min-height:0;overflow:auto}
.lines-table{border-collapse:collapse;width:100%}
.lines-table th{position:sticky;top:0;z-index:1;background:#14202A;color:#D7E6F0;text-align:left;font-weight:600;height:26px;padding:0 6px;white-space:nowrap}
.lines-table td{height:25px;padding:0 6px;border-bottom:1px solid #FFFFFF12;white-space:nowrap}
.lines-table tr.lines-focused td{background:#1f3a50}
.lines-table tr.lines-spacer td{padding:0;border:0}
.lines-table td.lines-note{max-width:220px;overflow:hidden;text-overflow:ellipsis}
.lines-table td.lines-actions{display:flex;gap:3px;align-items:center}
.lines-table button.lines-using{background:#22c55e33;border-color:#22c55e}
.lines-table details{display:inline}
.lines-footer{padding:2px 6px;border-top:1px solid #FFFFFF18;opacity:.85;min-height:16px}
.lines-empty{padding:10px 6px;opacity:.8}
#lineEditorModal .modal-card{width:min(560px,94vw)}
#lineEditorModal input,#lineEditorModal select{background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:6px;padding:4px 6px;font:inherit;min-width:0}
#lineEditorModal input[type="text"]{flex:1}
#lineEditorModal .line-editor-row{display:flex;gap:8px;align-items:center;margin:6px 0}
#lineEditorModal .line-editor-row>span{min-width:70px}
#lineEditorModal .line-editor-message{color:#fca5a5;min-height:16px;margin-top:4px}
#lineEditorModal .line-editor-preview{opacity:.85;margin-top:6px}
#lineEditorModal .line-editor-actions{display:flex;gap:8px;justify-content:flex-end;margin-top:10px}
`;
const COLUMNS = [
  ['marker', 'Marker', 'Visual marker for the observation'],
  ['time', 'Date / Time', 'Observation date and time, newest first'],
  ['lat', 'Latitude', 'Observed latitude'],
  ['lon', 'Longitude', 'Observed longitude'],
  ['kind', 'Start / Finish', 'Start or finish point and its side'],
  ['source', 'Source', 'Provider and number of contributing boats'],
  ['note', 'Note', 'Imported or manually entered note'],
  ['actions', 'Actions', 'Use, range, edit, and hide controls'],
];
export const LINE_ROW_ACTIONS = Object.freeze({
  use: 'Use selects this Start & Finish entry for the current race context. Using marks the currently selected entry. It does not move a time slider or save a race copy.',
  start: 'Start moves the beginning of the analysis time selection to this entry’s timestamp. It does not create or save a start-line entry.',
  end: 'End moves the end of the analysis time selection to this entry’s timestamp. It does not create or save a finish-line entry.',
  edit: 'Edit opens the selected Start & Finish entry’s location, time, marker type and note. OK confirms the edit; Cancel preserves the previous entry.',
  hide: 'Hide removes this entry from the visible Start & Finish history. Undo reverses the latest hide; Hidden history also offers Restore. It does not delete a sailing recording.',
  restore: 'Restore returns this hidden Start & Finish history entry to the visible list. Use Hidden to leave the hidden-history view afterward.',
});
const TRACK_NOTES = Object.freeze({ port_end: 'PIN', stbd_end: 'RC', finish_port: 'Finish Port', finish_stbd: 'Finish Starboard' });
const UNDO_MS = 8000;
const raceCalcs = createRaceCalcsUtils({
  distance: (a, b) => haversineM(a.lat, a.lon, b.lat, b.lon),
  bearing: (a, b) => bearingDeg(a.lat, a.lon, b.lat, b.lon),
  offset: (from, to) => offsetM(from.lat, from.lon, to.lat, to.lon),
});

const tenths = (value) => (Math.abs(value) < 0.05 ? 0 : value).toFixed(1);

// The footer: the start line's length and bias and the gate bias of each line in force, at the
// analysis wind. Gate texts read "-" where a line is missing or square to the wind.
export function linesBiasText(selection, windDeg) {
  const end = (slot) => {
    const value = selection && selection[slot] && selection[slot].value;
    return value && Number.isFinite(value.lat) && Number.isFinite(value.lon) ? { lat: value.lat, lon: value.lon, twd: windDeg } : null;
  };
  const sp = end('startPort');
  const ss = end('startStarboard');
  const fp = end('finishPort');
  const fs = end('finishStarboard');
  const mid = (a, b) => (a && b ? { lat: (a.lat + b.lat) / 2, lon: (a.lon + b.lon) / 2 } : null);
  const info = raceCalcs.computeStartLineBiasInfo(sp, ss, windDeg);
  const parts = [];
  if (info.lineLength === null) parts.push('Start line: -');
  else if (info.biasAngle === null) parts.push(`Start line: ${Math.round(info.lineLength)} m`);
  else parts.push(`Start line: ${Math.round(info.lineLength)} m, bias ${tenths(info.biasAngle)}° (${tenths(info.lineBiasDistance)} m)`);
  parts.push(`Start gate bias: ${raceCalcs.calcGateBiasText(sp, ss, mid(fp, fs), false)}`);
  parts.push(`Finish gate bias: ${raceCalcs.calcGateBiasText(fp, fs, mid(sp, ss), true)}`);
  return parts.join(' | ');
}
const SVG = 'http://www.w3.org/2000/svg';

function markerSvg(doc, type, inUse) {
  const svg = doc.createElementNS(SVG, 'svg');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('data-lines-marker', type);
  const shape = (tag, attrs) => {
    const node = doc.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    svg.append(node);
  };
  const side = LINE_TYPES[type]?.side;
  const colour = side === 'port' ? '#ff3b2f' : '#22c55e';
  if (type === 'port_end' || type === 'stbd_end') {
    shape('path', { d: 'M4 12 L8 3 L12 12 Z', fill: inUse ? colour : 'none', stroke: colour, 'stroke-width': 1.6 });
    shape('line', { x1: 3, y1: 13, x2: 13, y2: 13, stroke: colour, 'stroke-width': 1.6 });
  } else if (type === 'finish_port' || type === 'finish_stbd') {
    shape('line', { x1: 4, y1: 2, x2: 4, y2: 15, stroke: inUse ? '#e6f0f8' : '#8a97a3', 'stroke-width': 1.6 });
    shape('path', { d: 'M4.5 2.5 L13 5 L4.5 8 Z', fill: colour });
  } else {
    const ink = inUse ? '#e6f0f8' : '#8a97a3';
    shape('circle', { cx: 8, cy: 9, r: 5.5, fill: 'none', stroke: ink, 'stroke-width': 1.5 });
    shape('line', { x1: 8, y1: 9, x2: 8, y2: 5.5, stroke: ink, 'stroke-width': 1.5 });
    shape('line', { x1: 6.5, y1: 1.8, x2: 9.5, y2: 1.8, stroke: ink, 'stroke-width': 1.5 });
  }
  return svg;
}

// options: documentRef, windowElement, body, editorModal, getSession, windowShell, storage,
// getTimeSlider, debugLog, setStatus, onCutRaces, indexedDB, applyLinesRequest (default: the
// session host's), library (the log library, for Save to Race), getWindDeg() (the analysis wind).
export async function mountLinesWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, debugLog, session, isVisible } = context;
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const view = doc.defaultView;
  const archive = await openLinesArchive({ indexedDB: options.indexedDB ?? view.indexedDB, view });

  const zone = () => usableZone(typeof session().getDisplayTimeZone === 'function' ? session().getDisplayTimeZone() : 'UTC');
  const openLogIds = () => (typeof session().getOpenLogIds === 'function' ? session().getOpenLogIds() : []);
  const metaOf = (logId) => session().logStore?.getMeta?.(logId) ?? null;
  const columnsOf = (logId) => session().logStore?.get?.(logId)?.columns ?? null;
  // The store copies the positions when asked; the rows and the editor's seeds read them once there.
  const askPositions = () => session().logStore?.askColumns?.(POSITION_COLUMNS)?.then(() => scheduleRender());
  const positionColumnsOf = (logId) => {
    const columns = columnsOf(logId);
    if (columns && (!columns.lat || !columns.lon)) askPositions();
    return columns;
  };
  const boatName = (logId) => {
    const meta = metaOf(logId);
    return String(meta?.teamName || meta?.logName || logId);
  };
  const slider = () => (typeof options.getTimeSlider === 'function' ? options.getTimeSlider() : null);
  const selectedRange = () => {
    const range = slider()?.getSelectedTimeRange?.() ?? null;
    return range && Number.isFinite(range.fromTs) && Number.isFinite(range.toTs) ? range : null;
  };

  function openLogs() {
    return openLogIds().map((logId) => {
      const span = session().getOpenTimeDomain && columnsOf(logId) ? spanOf(columnsOf(logId)) : null;
      const meta = metaOf(logId);
      return { logId, startTs: span ? span.fromTs : Number.NaN, endTs: span ? span.toTs : Number.NaN, timeZone: meta?.timeZone || 'UTC' };
    });
  }

  let inForceKey = 'null';
  const state = createLinesState({
    applyLinesRequest: options.applyLinesRequest ?? (async (request) => {
      const current = session();
      const host = current.host;
      if (!host || typeof host.applyLinesRequest !== 'function') throw new Error('Core session does not answer Lines requests');
      // A page without open logs has not loaded its resident session yet.
      if (typeof current.initialize === 'function') await current.initialize();
      return host.applyLinesRequest(request);
    }),
    archive, getOpenLogs: openLogs, getDisplayTimeZone: zone, storage: options.storage ?? view.localStorage, debugLog,
    onChange: () => {
      scheduleRender();
      // The other windows redraw when the lines in force change.
      const key = JSON.stringify(state?.getEffectiveSelection() ?? null);
      if (key !== inForceKey) {
        inForceKey = key;
        options.onLinesChanged?.();
      }
    },
  });

  // Positions: the nearest sample with a position within the log's time span.
  function positionAt(logId, tsMs) {
    const columns = positionColumnsOf(logId);
    const ts = columns?.ts;
    if (!ts || !columns.lat || !columns.lon || ts.length === 0 || !Number.isFinite(tsMs)) return null;
    const span = spanOf(columns);
    if (!span || tsMs < span.fromTs || tsMs > span.toTs) return null;
    let lo = 0;
    let hi = ts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (ts[mid] < tsMs) lo = mid + 1;
      else hi = mid;
    }
    for (let d = 0; d < 50; d += 1) {
      for (const i of [lo - d, lo + d]) {
        if (i < 0 || i >= ts.length) continue;
        const lat = columns.lat[i];
        const lon = columns.lon[i];
        if (Number.isFinite(lat) && Number.isFinite(lon) && !(lat === 0 && lon === 0)) return { lat, lon };
      }
    }
    return null;
  }
  function meanPosition(tsMs) {
    const found = openLogIds().map((id) => positionAt(id, tsMs)).filter(Boolean);
    const list = found.length > 0 ? found : openLogIds().map((id) => firstPosition(positionColumnsOf(id))).filter(Boolean);
    if (list.length === 0) return null;
    return { lat: list.reduce((a, p) => a + p.lat, 0) / list.length, lon: list.reduce((a, p) => a + p.lon, 0) / list.length };
  }

  const editor = createLineEditor({
    documentRef: doc, modal: options.editorModal,
    getBoats: () => openLogIds().map((logId) => ({ logId, name: boatName(logId) })),
    positionAt, meanPosition, getRange: selectedRange, getZone: zone,
    save: (fields, { editing }) => state.saveEditorEntry(fields, { editing }),
  });

  // The DOM.
  body.replaceChildren();
  body.classList.add('lines-body');
  const controls = el('div', { class: 'lines-controls', role: 'toolbar', 'aria-label': 'Start & Finish' });
  const addButton = el('button', { type: 'button', 'data-lines': 'add' }, 'Add…');
  const importButton = el('button', { type: 'button', 'data-lines': 'import' }, 'Import events');
  const importInput = el('input', { type: 'file', accept: '.csv,text/csv', hidden: '', 'data-lines': 'import-file' });
  const nearestButton = el('button', { type: 'button', 'data-lines': 'nearest' }, 'Use Nearest Start');
  const saveButton = el('button', { type: 'button', 'data-lines': 'save-race' }, 'Save to Race');
  const cutButton = el('button', { type: 'button', 'data-lines': 'cut-races' }, 'Cut Races…');
  const dayInput = el('input', { type: 'date', 'data-lines': 'day', 'aria-label': 'Day' });
  const allHistory = el('input', { type: 'checkbox', 'data-lines': 'all-history' });
  const allHistoryLabel = el('label', {}, 'All history');
  allHistoryLabel.prepend(allHistory);
  const hiddenButton = el('button', { type: 'button', 'data-lines': 'hidden' }, 'Hidden');
  controls.append(addButton, importButton, importInput, nearestButton, saveButton, cutButton, dayInput, allHistoryLabel, hiddenButton);
  const status = el('div', { class: 'lines-status', 'data-lines': 'status', role: 'status' });
  const undoBar = el('div', { class: 'lines-undo', 'data-lines': 'undo', hidden: '' });
  const undoText = el('span', { 'data-lines': 'undo-text' });
  const undoButton = el('button', { type: 'button', 'data-lines': 'undo-button' }, 'Undo');
  undoBar.append(undoText, undoButton);
  const scroll = el('div', { class: 'lines-scroll', 'data-lines': 'scroll' });
  const table = el('table', { class: 'lines-table', 'data-lines': 'table' });
  const thead = el('thead');
  const tbody = el('tbody');
  table.append(thead, tbody);
  const empty = el('div', { class: 'lines-empty', 'data-lines': 'empty', hidden: '' });
  const loadMore = el('button', { type: 'button', 'data-lines': 'load-more', hidden: '' }, 'Load more');
  scroll.append(table, empty, loadMore);
  const footer = el('div', { class: 'lines-footer', 'data-lines': 'footer' });
  body.append(controls, status, undoBar, scroll, footer);

  let disposed = false;
  let focusId = null;
  let focusPending = false;
  let ordered = [];
  let fitViewport = false;
  let transientStatus = '';
  let undo = null;
  let renderQueued = false;
  let lastBuilt = 0;

  function renderHead(hiddenView) {
    const tr = el('tr');
    for (const [key, label, help] of COLUMNS) {
      const tip = key === 'actions' && hiddenView ? 'Restore control' : help;
      tr.append(el('th', { scope: 'col', title: tip, 'data-lines-column': key }, label));
    }
    thead.replaceChildren(tr);
  }

  function actionButton(id, label, title, run) {
    const button = el('button', { type: 'button', 'data-lines-action': id, title }, label);
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      run();
    });
    return button;
  }

  function buildRow(row, hiddenView) {
    const tr = el('tr', { 'data-lines-row': row.id, 'data-lines-type': row.type });
    if (row.id === focusId) tr.classList.add('lines-focused');
    const inUse = !hiddenView && row.inUse;
    const marker = el('td');
    marker.append(markerSvg(doc, row.type, inUse));
    const source = el('td');
    source.textContent = sourceText(row);
    if (row.boatNames.length > 1) {
      const details = el('details');
      details.append(el('summary', {}, 'Boats'), ...row.boatNames.map((name) => el('div', {}, name)));
      source.append(' ', details);
    }
    const actions = el('td', { class: 'lines-actions' });
    if (hiddenView) {
      actions.append(actionButton('restore', 'Restore', LINE_ROW_ACTIONS.restore, () => state.restoreIds(row.observationIds)));
    } else {
      const use = actionButton('use', inUse ? 'Using' : 'Use', LINE_ROW_ACTIONS.use, () => useRow(row));
      if (inUse) use.classList.add('lines-using');
      actions.append(use,
        actionButton('start', 'Start', LINE_ROW_ACTIONS.start, () => moveSelection(row.tsMs, 'start')),
        actionButton('end', 'End', LINE_ROW_ACTIONS.end, () => moveSelection(row.tsMs, 'end')),
        actionButton('edit', 'Edit', LINE_ROW_ACTIONS.edit, () => openEditor({ editing: row })),
        actionButton('hide', 'Hide', 'Hide this entry; restore it from Hidden history', () => hideRow(row)));
    }
    tr.append(marker, el('td', {}, formatLineTime(row.tsMs, zone())), el('td', {}, formatCoordinate(row.lat)), el('td', {}, formatCoordinate(row.lon)),
      el('td', {}, LINE_TYPES[row.type].label), source, el('td', { class: 'lines-note', title: row.text || '' }, row.text || '—'), actions);
    tr.addEventListener('click', () => {
      focusId = row.id;
      render();
    });
    return tr;
  }

  function spacer(rows) {
    const tr = el('tr', { class: 'lines-spacer', 'aria-hidden': 'true', 'data-lines-spacer': rows });
    tr.append(el('td', { colspan: COLUMNS.length, style: `height:${rows * ROW_HEIGHT_PX}px` }));
    return tr;
  }

  function renderRows() {
    const started = view.performance.now();
    const hiddenView = state.getViewMode() === 'hidden';
    ordered = orderRows(hiddenView ? state.getHiddenRows() : state.getRows());
    const sorted = view.performance.now();
    empty.hidden = ordered.length > 0;
    empty.textContent = hiddenView ? 'No hidden start or finish entries' : 'No start or finish entries for these days';
    const focusIndex = focusPending && focusId ? ordered.findIndex((row) => row.id === focusId) : -1;
    const win = rowWindow({ count: ordered.length, scrollTop: scroll.scrollTop, viewportHeight: scroll.clientHeight, fitViewport, focusIndex });
    const built = [];
    if (win.start > 0) built.push(spacer(win.start));
    for (let i = win.start; i < win.end; i += 1) built.push(buildRow(ordered[i], hiddenView));
    if (win.end < ordered.length) built.push(spacer(ordered.length - win.end));
    tbody.replaceChildren(...built);
    lastBuilt = win.end - win.start;
    if (win.scrollTop !== null) scroll.scrollTop = win.scrollTop;
    if (focusPending && focusIndex >= 0) {
      focusPending = false;
      const rowElement = [...tbody.querySelectorAll('tr[data-lines-row]')].find((tr) => tr.dataset.linesRow === focusId);
      if (rowElement) {
        // Vertically only: the list keeps its horizontal place.
        const top = rowElement.offsetTop - thead.offsetHeight;
        const bottom = rowElement.offsetTop + rowElement.offsetHeight;
        if (top < scroll.scrollTop) scroll.scrollTop = Math.max(0, top);
        else if (bottom > scroll.scrollTop + scroll.clientHeight) scroll.scrollTop = bottom - scroll.clientHeight;
      }
    }
    const done = view.performance.now();
    if (done - started >= 50 || sorted - started >= 20 || done - sorted >= 35) {
      debugLog(`[lines] slow render rows=${ordered.length} sortMs=${(sorted - started).toFixed(1)} buildMs=${(done - sorted).toFixed(1)}`);
    }
  }

  function render() {
    if (disposed) return;
    if (isVisible()) askPositions();
    const hiddenView = state.getViewMode() === 'hidden';
    renderHead(hiddenView);
    const pending = state.takePendingFocus();
    if (pending) {
      focusId = pending;
      focusPending = true;
    }
    renderRows();
    hiddenButton.textContent = hiddenView ? 'Entries' : 'Hidden';
    for (const control of [dayInput, allHistory, nearestButton]) control.disabled = hiddenView;
    saveButton.disabled = hiddenView || saving;
    allHistory.checked = state.getAllHistory();
    if (dayInput.value !== state.getSelectedDay()) dayInput.value = state.getSelectedDay();
    loadMore.hidden = !state.getNextPageToken();
    const line = statusLine({ lastError: state.getLastError(), hiddenView, projection: state.getProjection(), summary: state.getLastSummary() });
    status.textContent = [transientStatus, line].filter(Boolean).join(' ');
    const wind = typeof options.getWindDeg === 'function' ? Number(options.getWindDeg()) : Number.NaN;
    footer.textContent = linesBiasText(state.getEffectiveSelection() ?? state.getPersistedSelection(), wind);
  }

  function scheduleRender() {
    if (renderQueued || disposed) return;
    renderQueued = true;
    view.queueMicrotask(() => {
      renderQueued = false;
      render();
    });
  }

  scroll.addEventListener('scroll', () => {
    if (ordered.length > 240) renderRows();
  });

  function moveSelection(tsMs, edge) {
    const viewSlider = slider()?.getView?.();
    const domain = typeof session().getOpenTimeDomain === 'function' ? session().getOpenTimeDomain() : null;
    if (!viewSlider || !domain || !(domain.toTs > domain.fromTs) || !Number.isFinite(tsMs)) return false;
    const pct = (t) => Math.min(100, Math.max(0, ((t - domain.fromTs) / (domain.toTs - domain.fromTs)) * 100));
    const now = viewSlider.getPercents();
    const target = Number(pct(tsMs).toFixed(4));
    if (edge === 'start') viewSlider.setPercents(target, Math.max(target, now.end), 'time:lines_start');
    else viewSlider.setPercents(Math.min(target, now.start), target, 'time:lines_end');
    return true;
  }

  async function useRow(row) {
    await state.toggleActiveEntry(row);
    await state.persist();
  }

  function hideRow(row) {
    return state.hideRow(row).then((ids) => {
      if (ids.length === 0) return ids;
      if (undo) view.clearTimeout(undo.timer);
      undo = { ids, timer: view.setTimeout(clearUndo, UNDO_MS) };
      undoText.textContent = ids.length === 1 ? '1 entry hidden.' : `${ids.length} entries hidden.`;
      undoBar.hidden = false;
      return ids;
    });
  }
  function clearUndo() {
    if (undo) view.clearTimeout(undo.timer);
    undo = null;
    undoBar.hidden = true;
    undoText.textContent = '';
  }
  undoButton.addEventListener('click', () => {
    const ids = undo ? undo.ids : [];
    clearUndo();
    if (ids.length > 0) state.restoreIds(ids);
  });

  function openEditor({ editing = null, seed = {} } = {}) {
    return editor.open({ editing, seed });
  }

  addButton.addEventListener('click', () => openEditor());
  importButton.addEventListener('click', () => importInput.click());
  importInput.addEventListener('change', async () => {
    const file = importInput.files && importInput.files[0];
    if (!file) return;
    importButton.disabled = true;
    try {
      await importEventsCsv(file);
    } finally {
      importButton.disabled = false;
      importInput.value = '';
      render();
    }
  });
  async function importEventsCsv(file) {
    const result = await state.importEventsCsv(file);
    transientStatus = result.ok ? '' : result.message;
    render();
    return result;
  }
  nearestButton.addEventListener('click', () => {
    const range = selectedRange();
    state.useNearestStart(range ? range.fromTs : Number.NaN);
  });
  let saving = false;
  const saveRuntime = createSaveToRace({
    getOpenLogs: () => openLogIds().map((logId) => {
      const record = options.library?.catalog?.list?.().find((r) => r.logId === logId && String(r.cacheEntryName || '') !== '') ?? null;
      return { logId, title: String(metaOf(logId)?.logName || record?.fileName || logId), meta: metaOf(logId), record };
    }),
    raceSnapshot: (t) => state.raceSnapshot(t),
    readEntryBytes: (entry) => options.library.cache.readEntryBinary(entry),
    writeEntryBytes: (entry, bytes) => options.library.cache.writeEntryBinary(entry, bytes),
    rewriteMetadata: (entry, patch, extra) => options.library.closeRuntime.rewriteCachedMetadata(entry, patch, extra),
    commitCatalog: ({ logs, reason }) => options.library.catalog.upsert(logs, { reason }),
  });
  saveButton.addEventListener('click', () => saveToRace());
  async function saveToRace() {
    saving = true;
    saveButton.disabled = true;
    try {
      if (!options.library?.closeRuntime || !options.library?.cache) throw new Error('Save to Race did not complete.');
      const result = await saveRuntime.save();
      if (!result || !result.ok) throw new Error('Save to Race did not complete.');
      transientStatus = result.fileCount === 1 ? 'Saved Start & Finish to 1 race file.' : `Saved Start & Finish to ${result.fileCount} race files.`;
      return result;
    } catch (error) {
      const message = error && error.message ? error.message : '';
      debugLog(`[lines] Save to Race failed: ${message}`, 'WARN');
      transientStatus = message || 'Save to Race failed.';
      return { ok: false, message: transientStatus };
    } finally {
      saving = false;
      render();
    }
  }
  cutButton.addEventListener('click', () => {
    if (typeof options.onCutRaces === 'function') options.onCutRaces();
  });
  dayInput.addEventListener('change', () => { transientStatus = ''; state.setSelectedDay(dayInput.value); });
  allHistory.addEventListener('change', () => { transientStatus = ''; state.setAllHistory(allHistory.checked); });
  hiddenButton.addEventListener('click', () => {
    transientStatus = '';
    state.setViewMode(state.getViewMode() === 'hidden' ? 'active' : 'hidden');
  });
  loadMore.addEventListener('click', () => state.loadNextPage());

  // A line end at a track click: the selection end's time, used at once.
  // `place` is the clicked {lat, lon} and, when the click was on a boat's track, its logId.
  async function addLineEndAtTrackClick(type, place = {}) {
    const lat = place ? place.lat : null;
    const lon = place ? place.lon : null;
    const logId = place && typeof place.logId === 'string' ? place.logId : '';
    if (!TRACK_NOTES[type]) return { ok: false, message: 'Failed to create line end.' };
    const range = selectedRange();
    const fail = (message) => {
      transientStatus = message;
      render();
      return { ok: false, message };
    };
    if (!range) return fail('Cannot add line end: end slider time is not available.');
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) return fail('Cannot add line end: clicked location is not available.');
    const stored = await state.createTrackClickEntry({ type, tsMs: Math.round(range.toTs), lat, lon, note: TRACK_NOTES[type], logId,
      boatName: logId ? boatName(logId) : '' });
    if (!stored) return fail('Failed to create line end.');
    transientStatus = `${LINE_TYPES[type].label} saved and set to Use @ ${formatLineTime(stored.tsMs, zone())}.`;
    render();
    return { ok: true, observation: stored, message: transientStatus };
  }

  function show() {
    options.windowShell?.setVisible?.(windowElement.id, true, { front: true, reason: 'lines-open' });
    state.restore();
    scheduleRender();
  }

  // Reveals the window focused on the row nearest a position, else a time.
  async function openFocused({ lat, lon, tsMs } = {}) {
    const started = view.performance.now();
    show();
    await state.restore();
    await state.whenIdle();
    const row = state.findClosestRow({ lat, lon, tsMs });
    if (row) {
      focusId = row.id;
      focusPending = true;
    }
    render();
    const ms = view.performance.now() - started;
    if (ms >= 50) debugLog(`[lines] open focused took ${ms.toFixed(0)} ms`);
    return row;
  }

  // The track menu's "New event": the editor at the selection end and the clicked position.
  function openEntryEditor(fields = {}) {
    show();
    return openEditor({ seed: { from: 'track', tsMs: fields.tsMs, lat: fields.lat, lon: fields.lon, logId: typeof fields.logId === 'string' ? fields.logId : '' } });
  }

  // The graph pane's "Event details" and "New event".
  async function openAtTime(tsMs, { newEntry = false } = {}) {
    const row = await openFocused({ tsMs });
    if (newEntry) return openEditor({ seed: { from: 'graph', tsMs } });
    if (row) return openEditor({ editing: row });
    return openEditor({ seed: { from: 'graph', tsMs } });
  }

  // The open logs changed: their imported entries, then the rows.
  let lastOpenKey = null;
  const unsubscribe = typeof session().subscribe === 'function' ? session().subscribe(() => {
    const key = openLogIds().slice().sort().join('|');
    if (key === lastOpenKey) return;
    lastOpenKey = key;
    if (state.isInitialized()) state.refreshOpenContext();
  }) : () => {};

  const shownObserver = typeof view.MutationObserver === 'function' ? new view.MutationObserver(() => {
    if (isVisible()) {
      state.restore();
      scheduleRender();
    }
  }) : null;
  if (shownObserver) shownObserver.observe(windowElement, { attributes: true, attributeFilter: ['style', 'class'] });
  if (isVisible()) state.restore();
  // Fit shows every row (no windowing) scaled into the area.
  const surfaceFit = installSurfaceFit({ id: 'lines', hostRuntime: options.hostRuntime, documentRef: doc, area: scroll, content: table, debugLog,
    place: (choice) => controls.append(choice), onChange: (fit) => {
      fitViewport = fit;
      scheduleRender();
    } });
  render();

  const api = Object.freeze({
    key: 'lines',
    getSurfaceFit: () => surfaceFit,
    state,
    show,
    hide: () => options.windowShell?.setVisible?.(windowElement.id, false, { reason: 'lines-close' }),
    redraw: render,
    renderIfVisible: () => (isVisible() ? render() : undefined),
    draw: () => (isVisible() ? render() : undefined),
    openEditor,
    openEntryEditor,
    openFocused,
    openAtTime,
    focusRow: (id) => {
      focusId = id;
      focusPending = true;
      render();
    },
    addLineEndAtTrackClick,
    saveToRace,
    isEventsCsvFile: (file) => state.isEventsCsvFile(file),
    importEventsCsv,
    setFitViewport: (on) => {
      fitViewport = Boolean(on);
      render();
    },
    restore: () => state.restore(),
    persist: () => state.persist(),
    commitAndRefresh: () => state.project(),
    getRows: () => state.getRows(),
    getActive: () => state.getActive(),
    getEffectiveSelection: () => state.getEffectiveSelection(),
    getBuiltRowCount: () => lastBuilt,
    whenIdle: () => state.whenIdle(),
    maxEventsCsvBytes: EVENTS_CSV_MAX_BYTES,
    dispose() {
      disposed = true;
      clearUndo();
      unsubscribe();
      if (shownObserver) shownObserver.disconnect();
      surfaceFit?.dispose();
      editor.close();
      archive.close();
    },
  });
  return api;
}

function spanOf(columns) {
  const ts = columns?.ts;
  if (!ts || ts.length === 0) return null;
  let fromTs = Infinity;
  let toTs = -Infinity;
  for (let i = 0; i < ts.length; i += 1) {
    const t = ts[i];
    if (!Number.isFinite(t)) continue;
    if (t < fromTs) fromTs = t;
    if (t > toTs) toTs = t;
  }
  return fromTs <= toTs ? { fromTs, toTs } : null;
}

function firstPosition(columns) {
  if (!columns?.lat || !columns?.lon) return null;
  for (let i = 0; i < columns.lat.length; i += 1) {
    const lat = columns.lat[i];
    const lon = columns.lon[i];
    if (Number.isFinite(lat) && Number.isFinite(lon) && !(lat === 0 && lon === 0)) return { lat, lon };
  }
  return null;
}

export const LINES_WINDOW = Object.freeze({
  key: 'lines',
  windowId: 'linesWindow',
  switchId: 'showLines',
  mount(page) {
    const doc = page.documentRef;
    const windowElement = doc.getElementById('linesWindow');
    const body = windowElement ? windowElement.querySelector('.window-body') : null;
    if (body && !body.id) body.id = 'linesBody';
    return mountLinesWindow({
      documentRef: doc, windowElement, body, editorModal: doc.getElementById('lineEditorModal'), getSession: page.getSession,
      windowShell: page.windowShell, storage: page.storage, getTimeSlider: page.getTimeSlider, debugLog: page.debugLog, setStatus: page.setStatus,
      onCutRaces: () => page.capability('openCutRaces')?.(),
      get library() {
        return typeof page.getLibrary === 'function' ? page.getLibrary() : null;
      },
      getWindDeg: () => page.getWindControl?.()?.getWindSliderValue?.() ?? Number.NaN,
      onLinesChanged: () => page.drawPipeline?.draw?.({ reason: 'lines:changed' }),
    });
  },
  provides: (lines) => (lines ? linesCapabilities(lines) : null),
});

// What the Start & Finish window offers the page and the other windows: its rows of the track
// menu, its events at a time, its line selection and rows for the race cut, and its events CSV.
function linesCapabilities(lines) {
  const offered = {
    openEventsAtTime: (t, options) => (options === undefined ? lines.openAtTime(t) : lines.openAtTime(t, options)),
    lineSelection: () => lines.getEffectiveSelection?.() ?? null,
    startEvents: () => lines.getRows?.() ?? [],
    eventsCsv: Object.freeze({ isEventsCsvFile: (file) => lines.isEventsCsvFile(file), importEventsCsv: (file) => lines.importEventsCsv(file) }),
  };
  if (typeof lines.addLineEndAtTrackClick === 'function') offered.addTrackMarkEvent = (type, position) => lines.addLineEndAtTrackClick(type, position);
  if (typeof lines.openFocused === 'function') offered.openEventDetails = (at) => lines.openFocused(at);
  if (typeof lines.openEntryEditor === 'function') offered.newEvent = (fields) => lines.openEntryEditor(fields);
  return offered;
}
