// The Segments window on the window shell: the boats-by-durations table of the resident
// session's segments payload, sorted by heading clicks; picked cells are highlighted on the
// Track window. Texts from logs are set as text.
import { createResidentCoreWindowClient, isResidentCoreStalePayload } from '../resident-core-window-client.js';
import { adaptSegmentsCorePayload, buildSegmentsRequest, segmentsCellKey, segmentsSortAfterClick } from './segments-payload.js';
import { createSegmentsWindowState, SEGMENTS_STORAGE_KEY } from './segments-state.js';
import { TillerwiseSegmentsPresentationContract as CONTRACT } from './segments-presentation-contract.js';
import { graphBoatColor } from '../../shared/boat-chart-color.js';
import { adoptWindowStyles, createElementFactory, windowMountContext, pageWindowOptions } from '../window-dom.js';

const STYLE_ID = '__twSegmentsStyles';
const STYLES = `
.window-body.segments-body{display:flex;flex-direction:column;overflow:hidden;padding:6px;font-size:12px}
.segments-toolbar{display:flex;flex-wrap:wrap;gap:6px 10px;align-items:center;margin-bottom:4px}
.segments-toolbar select{background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.segments-table-box{flex:1 1 auto;overflow:auto}
.segments-table{border-collapse:collapse}
.segments-table.segments-fit{width:100%;table-layout:fixed}
.segments-table th,.segments-table td{border-bottom:1px solid var(--segments-border,#2A3A47);padding:0 6px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.segments-table th{cursor:pointer;text-align:right;font-weight:600}
.segments-table th:first-child,.segments-table td:first-child{text-align:left}
.segments-table td{text-align:right}
.segments-table td button{all:unset;cursor:pointer;padding:2px 4px;border-radius:4px;font-variant-numeric:tabular-nums}
.segments-table td button[aria-pressed="true"]{outline:2px solid currentColor;background:var(--segments-selected,#2ADAFF33)}
.segments-dot{display:inline-block;width:9px;height:9px;border-radius:50%;margin-right:6px;vertical-align:middle}
.segments-message{padding:12px;opacity:.85}
.segments-footer{display:flex;flex-wrap:wrap;gap:6px;align-items:center;margin-top:4px}
.segments-status{opacity:.85;margin-left:auto}
.segments-settings{font-size:12px;padding:4px 2px}
.segments-settings label{display:flex;gap:6px;align-items:center;margin:3px 0}
.segments-settings input,.segments-settings select{background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.segments-settings .segments-error{color:#ff9a9a;min-height:1em}
.segments-settings .segments-actions{display:flex;gap:6px;justify-content:flex-end;margin-top:6px}
`;
const L = CONTRACT.options.labels;
const RENDER = CONTRACT.rendering;

// The settings owner over the host's "segments" feature settings, else the page's storage.
function createSettingsOwner(hostRuntime, storage, log) {
  const host = hostRuntime && typeof hostRuntime.readFeatureSettings === 'function' ? hostRuntime : null;
  return {
    read() {
      const stored = host?.readFeatureSettings?.('segments');
      if (stored) return stored;
      try {
        return JSON.parse(storage?.getItem?.(SEGMENTS_STORAGE_KEY) ?? 'null');
      } catch {
        return null;
      }
    },
    write(settings) {
      if (typeof host?.updateFeatureSettings === 'function') {
        host.updateFeatureSettings('segments', 'TillerwiseSegmentsWindowFeatureSettings', 1, (current) => ({ ...(current || {}), ...settings }))
          ?.catch?.((error) => log(`[segments] settings commit failed err=${error?.message ?? error}`));
        return;
      }
      try {
        storage?.setItem?.(SEGMENTS_STORAGE_KEY, JSON.stringify(settings));
      } catch {
        // the settings stay in memory
      }
    },
  };
}

// The picked cells and the intervals published to the Track window.
export function createSegmentsCellSelection() {
  const cells = new Map();
  let identity = null;
  let published = null;
  return {
    // A new result identity clears the choice; a vanished cell leaves it. True when the
    // published highlights changed.
    accept(nextIdentity, presentKeys) {
      if (identity !== nextIdentity) {
        const had = published !== null;
        cells.clear();
        published = null;
        identity = nextIdentity;
        return had;
      }
      for (const key of [...cells.keys()]) if (!presentKeys.has(key)) cells.delete(key);
      return false;
    },
    toggle(key, value) {
      if (cells.has(key)) cells.delete(key);
      else cells.set(key, { logId: value.logId, startTs: value.startTs, endTs: value.endTs });
    },
    has: (key) => cells.has(key),
    size: () => cells.size,
    // Publishes the picked intervals when they still belong to the current results.
    publish(currentIdentity, { fit = false } = {}) {
      if (currentIdentity !== identity) {
        cells.clear();
        published = null;
        identity = currentIdentity;
        return { ok: false, message: 'Results changed. Select cells again.' };
      }
      published = { keys: new Set(cells.keys()), intervals: [...cells.values()].map((c) => ({ ...c })), fit };
      return { ok: true };
    },
    clear() {
      cells.clear();
      published = null;
    },
    // The Track window fitted its map to the highlights: later frames keep the view.
    settleFit() {
      if (published) published.fit = false;
    },
    getPublished: () => (published ? { intervals: published.intervals.map((i) => ({ ...i })), fit: published.fit } : null),
    status() {
      const n = cells.size;
      const shown = published ? published.intervals.length : 0;
      const same = published !== null && published.keys.size === n && [...cells.keys()].every((k) => published.keys.has(k));
      if (n > 0) return `${n} selected${same ? ' · shown on Track' : ''}`;
      if (shown > 0) return `${shown} shown on Track`;
      return 'Select cells to compare on Track';
    },
  };
}

// options: documentRef, windowElement, body, storage, hostRuntime, getSession, windowShell,
// drawPipeline, settingsPopup, popups, fleetRoles, getSpeedUnit, getBearingReference, getSurface,
// onTrackHighlights() (the Track window redraws), debugLog.
export function mountSegmentsWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, view, debugLog, session, getSurface, isVisible } = context;
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const state = createSegmentsWindowState({ contract: CONTRACT, createSettingsOwner: () => createSettingsOwner(options.hostRuntime, options.storage, (m) => debugLog(m, 'WARN')) });
  state.restorePersistenceState();
  const selection = createSegmentsCellSelection();
  const client = createResidentCoreWindowClient({
    feature: 'segments',
    requestContractName: 'TillerwiseSegmentsWindowRequest', requestContractVersion: 1,
    payloadContractName: 'TillerwiseSegmentsWindowPayload', payloadContractVersion: 1,
    buildRequest: (input) => buildSegmentsRequest(input.state, input),
    invoke: (request) => {
      const s = session();
      if (!s.host || typeof s.host.buildSegmentsWindowPayload !== 'function') throw new Error('Segments Core is unavailable');
      const run = () => s.host.buildSegmentsWindowPayload(request);
      return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
    },
    adaptPayload: (payload, input) => adaptSegmentsCorePayload(payload, {
      state: input.state, surface: getSurface(),
      colorFor: (row, index, surface) => graphBoatColor((Number.isInteger(row.boatNumber) && row.boatNumber > 0 ? row.boatNumber : index + 1) - 1, surface),
      labelTeam: (row) => {
        const team = String(row.teamName ?? '').trim();
        return team && team !== 'Unnamed' ? team : String(row.title ?? '').trim();
      },
    }),
    createErrorPayload: (message) => ({ coreError: true, errorMessage: message || 'Segments Core is unavailable', rows: [], durations: [] }),
    appendDebugLog: debugLog,
  });

  body.replaceChildren();
  body.classList.add('segments-body');
  const toolbar = el('div', { class: 'segments-toolbar' });
  const valueSelect = el('select', { 'data-segments': 'value', 'aria-label': L.valuePickerTitle, title: L.valuePickerTitle });
  const modeSelect = el('select', { 'data-segments': 'mode', 'aria-label': 'Mode' });
  for (const o of CONTRACT.options.modes) modeSelect.append(el('option', { value: o.value }, o.label));
  toolbar.append(valueSelect, modeSelect);
  const tableBox = el('div', { class: 'segments-table-box', 'data-segments': 'table' });
  const footer = el('div', { class: 'segments-footer' });
  const showButton = el('button', { type: 'button', 'data-segments': 'show' }, L.showOnTrack);
  const fitButton = el('button', { type: 'button', 'data-segments': 'fit' }, L.fit);
  const clearButton = el('button', { type: 'button', 'data-segments': 'clear' }, L.clear);
  const status = el('span', { class: 'segments-status', 'data-segments': 'status' });
  footer.append(showButton, fitButton, clearButton, status);
  body.append(toolbar, tableBox, footer);
  const titleText = windowElement.querySelector('.window-title-text');

  let adapted = null;
  let lastKey = null;
  let disposed = false;
  let pipelineRevision = 0;
  let notice = '';

  const identityOf = (payload) => JSON.stringify([session().getOpenLogIds?.() ?? [], payload.modelRevision, payload.selectionRevision,
    payload.valueKey, payload.mode, (payload.durations ?? []).map((d) => d.durationMs)]);
  const trackChanged = () => {
    try {
      options.onTrackHighlights?.();
    } catch (error) {
      debugLog(`[segments] track highlight redraw failed err=${error?.message ?? error}`, 'WARN');
    }
  };
  function updateStatus() {
    status.textContent = notice || selection.status();
  }

  function paintTable() {
    const s = state.getSnapshot();
    const palette = RENDER.palettes[getSurface() === 'light' ? 'light' : 'dark'];
    body.style.setProperty('--segments-border', palette.border);
    body.style.setProperty('--segments-selected', palette.selected);
    const message = (text) => tableBox.replaceChildren(el('div', { class: 'segments-message', 'data-segments': 'message' }, text));
    if (!adapted) return message(typeof session().hasOpenLogs === 'function' && session().hasOpenLogs() ? 'Computing segments…' : 'No open logs');
    if (adapted.coreError) return message(adapted.errorMessage || 'Segments Core is unavailable');
    if (adapted.rows.length === 0) {
      return message(adapted.emptyReason === 'no_open_logs' ? 'No open logs' : adapted.emptyReason === 'no_visible_logs' ? 'No visible boats' : 'No segment data');
    }
    const table = el('table', { class: `segments-table${s.autoFit ? ' segments-fit' : ''}`, 'data-segments': 'grid' });
    table.style.fontSize = `${s.fontSizePx}px`;
    const cols = el('colgroup');
    cols.append(el('col', { style: `width:${RENDER.boatColumnPx}px` }));
    for (let i = 0; i < adapted.durations.length; i += 1) cols.append(el('col', { style: `width:${RENDER.durationColumnPx}px` }));
    table.append(cols);
    const head = el('tr', { style: `height:${RENDER.headerHeightPx}px` });
    const arrow = (active, direction) => (active ? (direction === 'asc' ? ' ^' : ' v') : '');
    const boatHead = el('th', { 'data-segments-sort': 'boat' }, `${L.boat}${arrow(s.sort.kind === 'boat', s.sort.direction)}`);
    boatHead.addEventListener('click', () => changeSort('boat'));
    head.append(boatHead);
    for (const d of adapted.durations) {
      const th = el('th', { 'data-segments-sort': d.durationMs }, `${d.label}${arrow(s.sort.kind === 'duration' && s.sort.durationMs === d.durationMs, s.sort.direction)}`);
      th.addEventListener('click', () => changeSort(d.durationMs));
      head.append(th);
    }
    table.append(head);
    const mono = s.textColorMode === 'monochrome';
    const monoText = RENDER.monochromeText[getSurface() === 'light' ? 'light' : 'dark'];
    for (const row of adapted.rows) {
      const tr = el('tr', { 'data-segments-row': row.logId, style: `height:${RENDER.rowHeightPx}px;color:${mono ? monoText : row.color}` });
      const name = el('td', { title: row.title });
      if (mono) name.append(el('span', { class: 'segments-dot', style: `background:${row.color}` }));
      const limit = Number(adapted.nameLimit);
      name.append(doc.createTextNode(Number.isInteger(limit) && limit > 0 && row.label.length > limit ? `${row.label.slice(0, limit - 1)}…` : row.label));
      tr.append(name);
      for (const cell of row.cells) {
        const td = el('td');
        if (cell.segment) {
          const key = segmentsCellKey(row.logId, cell.durationMs, cell.segment);
          const button = el('button', { type: 'button', 'data-segments-cell': key, 'aria-pressed': String(selection.has(key)) }, cell.text);
          button.style.fontWeight = String(s.numberWeight);
          button.addEventListener('click', () => {
            selection.toggle(key, { logId: row.logId, startTs: cell.segment.startTs, endTs: cell.segment.endTs });
            button.setAttribute('aria-pressed', String(selection.has(key)));
            notice = '';
            updateStatus();
          });
          td.append(button);
        } else td.textContent = '-';
        tr.append(td);
      }
      table.append(tr);
    }
    tableBox.replaceChildren(table);
    return true;
  }
  function paint() {
    const s = state.getSnapshot();
    modeSelect.value = s.mode;
    const keys = adapted && !adapted.coreError && Array.isArray(adapted.availableMetricKeys) && adapted.availableMetricKeys.length > 0
      ? adapted.availableMetricKeys : [s.valueKey];
    const offered = [...new Set([s.valueKey, ...keys])];
    if ([...valueSelect.options].map((o) => o.value).join('\n') !== offered.join('\n')) {
      valueSelect.replaceChildren(...offered.map((k) => el('option', { value: k }, k)));
    }
    valueSelect.value = s.valueKey;
    if (titleText) titleText.textContent = `Segments (${adapted?.metric?.label || s.valueKey})`;
    paintTable();
    updateStatus();
  }

  function changeSort(heading) {
    const s = state.getSnapshot();
    state.setState({ sort: segmentsSortAfterClick(s.sort, heading, s.mode) });
    redraw();
  }
  modeSelect.addEventListener('change', () => {
    state.setState({ mode: modeSelect.value });
    redraw();
  });
  valueSelect.addEventListener('change', () => {
    state.setPickerValueKey(valueSelect.value);
    redraw();
  });
  function publish(fit) {
    if (!adapted || adapted.coreError) return;
    const answer = selection.publish(identityOf(adapted), { fit });
    notice = answer.ok ? '' : answer.message;
    paintTable();
    updateStatus();
    trackChanged();
  }
  showButton.addEventListener('click', () => publish(false));
  fitButton.addEventListener('click', () => publish(true));
  clearButton.addEventListener('click', () => {
    const had = selection.getPublished() !== null;
    selection.clear();
    notice = '';
    paintTable();
    updateStatus();
    if (had) trackChanged();
  });

  // ---- settings popup ----------------------------------------------------------------------------
  const popup = options.settingsPopup || null;
  const popupBody = popup ? (popup.querySelector('.popup-body') || popup) : null;
  const panel = el('div', { class: 'segments-settings', 'data-segments': 'settings' });
  panel.append(el('div', { class: 'popup-title' }, L.title));
  const row = (text, control) => {
    const label = el('label', {}, text);
    label.append(control);
    panel.append(label);
    return control;
  };
  const secondsInput = row(L.seconds, el('input', { type: 'text', 'data-segments-setting': 'durationSeconds', size: 18 }));
  const colorSelect = row(L.textColors, el('select', { 'data-segments-setting': 'textColorMode' }));
  for (const o of CONTRACT.options.textColorModes) colorSelect.append(el('option', { value: o.value }, o.label));
  const R = CONTRACT.ranges;
  const sizeInput = row(L.textSize, el('input', { type: 'number', min: R.fontSizePx.min, max: R.fontSizePx.max, step: R.fontSizePx.step, 'data-segments-setting': 'fontSizePx' }));
  const weightInput = row(L.numberWeight, el('input', { type: 'number', min: R.numberWeight.min, max: R.numberWeight.max, step: R.numberWeight.step, 'data-segments-setting': 'numberWeight' }));
  const fitInput = row(L.autoFit, el('input', { type: 'checkbox', 'data-segments-setting': 'autoFit' }));
  const errorLine = el('div', { class: 'segments-error', 'data-segments': 'error' });
  const actions = el('div', { class: 'segments-actions' });
  const defaultButton = el('button', { type: 'button', 'data-segments': 'default' }, L.defaults);
  const okButton = el('button', { type: 'button', 'data-segments': 'ok' }, L.ok);
  actions.append(defaultButton, okButton);
  panel.append(errorLine, actions);
  if (popupBody) popupBody.prepend(panel);
  function syncControls() {
    const s = state.getSnapshot();
    secondsInput.value = s.durationSeconds.join(', ');
    colorSelect.value = s.textColorMode;
    sizeInput.value = String(s.fontSizePx);
    weightInput.value = String(s.numberWeight);
    fitInput.checked = s.autoFit;
    errorLine.textContent = '';
  }
  // Every valid edit applies at once: a changed duration list asks the core again, the rest repaints.
  function applyEdit() {
    const checked = state.validateDurationSecondsInput(secondsInput.value);
    errorLine.textContent = checked.ok ? '' : checked.message;
    const before = state.getSnapshot();
    const next = { textColorMode: colorSelect.value, fontSizePx: Number(sizeInput.value), numberWeight: Number(weightInput.value), autoFit: fitInput.checked };
    if (checked.ok) next.durationSeconds = checked.seconds;
    const after = state.setState(next);
    if (after.durationSeconds.join(',') !== before.durationSeconds.join(',')) redraw();
    else paint();
    return checked.ok;
  }
  for (const control of [secondsInput, colorSelect, sizeInput, weightInput, fitInput]) control.addEventListener('change', () => applyEdit());
  secondsInput.addEventListener('input', () => {
    const checked = state.validateDurationSecondsInput(secondsInput.value);
    errorLine.textContent = checked.ok ? '' : checked.message;
  });
  defaultButton.addEventListener('click', () => {
    const D = CONTRACT.defaults;
    secondsInput.value = D.durationSeconds.join(', ');
    colorSelect.value = D.textColorMode;
    sizeInput.value = String(D.fontSizePx);
    weightInput.value = String(D.numberWeight);
    fitInput.checked = D.autoFit;
    applyEdit();
  });
  okButton.addEventListener('click', () => {
    if (applyEdit()) options.popups?.close?.(popup?.id);
  });
  const popupObserver = popup && typeof view.MutationObserver === 'function' ? new view.MutationObserver(() => {
    if (!popup.classList.contains('hidden')) syncControls();
  }) : null;
  if (popupObserver) popupObserver.observe(popup, { attributes: true, attributeFilter: ['class'] });
  syncControls();

  // ---- drawing -----------------------------------------------------------------------------------
  const selectionKey = () => {
    const c = session().selectionRuntime?.getSelectionCache?.();
    return c ? `${c.selectedKey || ''}/${c.filterKey || ''}` : '';
  };
  const speedUnit = () => (typeof options.getSpeedUnit === 'function' ? options.getSpeedUnit() : 'kn') || 'kn';
  const bearing = () => (typeof options.getBearingReference === 'function' ? options.getBearingReference() : 'true') || 'true';
  async function request() {
    const s = state.getSnapshot();
    const input = { state: s, speedUnit: speedUnit(), bearingReference: bearing(), fleetRoleScope: options.fleetRoles?.getScope?.() ?? undefined };
    const key = JSON.stringify([pipelineRevision, selectionKey(), s.valueKey, s.mode, s.durationSeconds, s.sort, input.speedUnit, input.bearingReference, input.fleetRoleScope ?? null]);
    if (key === lastKey) return;
    lastKey = key;
    const answer = await client.request(input);
    if (disposed || isResidentCoreStalePayload(answer)) return;
    adapted = answer;
    if (!answer.coreError) {
      const present = new Set();
      for (const r of answer.rows) for (const c of r.cells) if (c.segment) present.add(segmentsCellKey(r.logId, c.durationMs, c.segment));
      const hadPublished = selection.getPublished() !== null;
      if (selection.accept(identityOf(answer), present) && hadPublished) trackChanged();
    }
    paint();
  }
  function redraw() {
    if (disposed || !isVisible()) return false;
    if (!(typeof session().hasOpenLogs === 'function' && session().hasOpenLogs())) {
      adapted = null;
      lastKey = null;
      client.invalidate();
      if (selection.getPublished() !== null) {
        selection.clear();
        trackChanged();
      }
      selection.clear();
      return paint();
    }
    request();
    return paint();
  }
  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('segments', (payload) => {
    if (payload && Number.isFinite(payload.revision)) pipelineRevision = payload.revision;
    redraw();
  }) : () => {};

  return Object.freeze({
    key: 'segments',
    getExportRequest: () => buildSegmentsRequest(state.getSnapshot(), { speedUnit: speedUnit(), bearingReference: bearing(), fleetRoleScope: options.fleetRoles?.getScope?.() ?? undefined }),
    draw: () => redraw(),
    getAdapted: () => adapted,
    getState: () => state.getSnapshot(),
    // The highlights the Track window draws: {intervals: [{logId, startTs, endTs}], fit}, or null.
    getTrackHighlights: () => selection.getPublished(),
    acceptTrackFit: () => selection.settleFit(),
    handleVisibility(visible) {
      if (visible) redraw();
      else {
        lastKey = null;
        client.invalidate();
      }
    },
    dispose() {
      disposed = true;
      client.dispose();
      unregister();
      if (popupObserver) popupObserver.disconnect();
    },
  });
}

export const SEGMENTS_WINDOW = Object.freeze({
  key: 'segments',
  windowId: 'segmentsWindow',
  switchId: 'showSegments',
  exports: [{ windowId: 'segmentsWindow', menuId: 'segmentsExportMenu', title: 'Segments', documentWindowId: 'segments' }],
  timeRefresh: 'secondary',
  mount(page) {
    return mountSegmentsWindow({
      ...pageWindowOptions(page, 'segmentsWindow', 'segmentsBody', 'segmentsSettingsPopup'),
      onTrackHighlights: () => page.capability('drawTrackMap')?.({ reason: 'segments:highlights' }),
    });
  },
  provides: (segments) => (segments ? {
    segmentHighlights: () => segments.getTrackHighlights?.(),
    acceptSegmentHighlightFit: () => segments.acceptTrackFit?.(),
    openValueSelections: () => ({ segmentsValueKey: segments.getState?.()?.valueKey }),
  } : null),
});
