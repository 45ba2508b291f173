// The Tuning window: finds tuning runs of a selected boat against the other offered boats,
// previews one interval, and keeps, rejects, trims, adds, applies and exports intervals. Every
// review lives in the tuning workspace (feature setting "tuning"), changed only through the host
// application read "tuning-workspace". Every text from logs and reviews is inserted as text.
import {
  TUNING_NOTES_LIMIT, TUNING_TEXT, detectionRequest, editorDefaults, fromLocalInputValue, geometryText, hostErrorMessage,
  isHistoricalPolicy, policyLine, previewRequest, rowSeparation, rowsShown, scopeOfRow, sensitivityLabel, separationText, toLocalInputValue,
} from './tuning-text.mjs';
import { drawTuningTraces } from './tuning-traces.mjs';
import { adoptTuningStyles } from './tuning-styles.mjs';
import { applyBoatColorHtml } from '../../shared/render/boat-readability-renderer.js';

export const TUNING_FEATURE_ID = 'tuning';
export const TUNING_WORKSPACE_CONTRACT = 'TillerwiseTuningWorkspace';

const DEFAULT_CONTROLS = Object.freeze({ focusLogId: '', rangeScope: 'time-selection', windMode: 'set', sensitivity: 0.5, referenceLengthM: null });
const FALLBACK_COLORS = ['#4fa3ff', '#ff8a3d', '#7bd88f', '#e06cdf'];

const fmtTime = (ms) => {
  if (!Number.isFinite(ms)) return '-';
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};
const SCREEN_LABELS = Object.freeze({
  'passes-provisional-screen': 'Provisional pass', 'wind-unassessed': 'Wind unassessed', 'does-not-qualify': 'Fails screen', incomplete: 'Incomplete',
});
const screenLabel = (geometry) => (geometry && SCREEN_LABELS[geometry.status]) || 'Not assessed';

// options: documentRef, body, hostRuntime, applicationRead(op, fields), source (the session
// facade: offeredLogs, detect, preview, context, primaryFocusLogId, isHidden, setTimeSelection,
// paintTrackPreview({canvas, row, preview, windAngleDeg}) resolving to the painted boats' colours
// by log id), isVisible(), palette, randomUUID(), download(fileName, text).
export function createTuningWindowRuntime(options = {}) {
  const doc = options.documentRef;
  const body = options.body;
  if (!doc || !body) throw new Error('Tuning window requires its body element');
  const host = options.hostRuntime;
  const source = options.source;
  const read = async (operation, fields) => options.applicationRead(operation, fields);
  const isVisible = typeof options.isVisible === 'function' ? options.isVisible : () => true;
  const palette = Array.isArray(options.palette) && options.palette.length >= 2 ? options.palette : FALLBACK_COLORS;
  const randomUUID = options.randomUUID ?? (() => globalThis.crypto.randomUUID());
  const download = options.download ?? ((name, text) => {
    const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    const a = doc.createElement('a');
    a.href = url;
    a.download = name;
    doc.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  });
  adoptTuningStyles(doc);

  let workspace = { contractName: TUNING_WORKSPACE_CONTRACT, contractVersion: 1, search: null, reviews: [] };
  let controls = { ...DEFAULT_CONTROLS };
  let focusChosen = false;
  let generation = 0;
  let stale = false;
  let statusText = '';
  let statusError = false;
  let selectedRowId = null;
  let preview = null;
  // The preview's track canvas, painted once per inspected record, and the boats' colours there.
  let previewTrack = null;
  let editor = null;
  let busy = false;

  const el = (tag, attrs = {}, text) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  };

  // ---- the static skeleton -------------------------------------------------------------------
  body.replaceChildren();
  const controlsRow = el('div', { class: 'tuning-controls' });
  const focusSelect = el('select', { 'data-tuning': 'focus', 'aria-label': 'Selected boat' });
  const scopeSelect = el('select', { 'data-tuning': 'scope', 'aria-label': 'Search range' });
  for (const [value, label] of [['time-selection', 'Time selection'], ['whole-logs', 'Whole logs']]) scopeSelect.append(el('option', { value }, label));
  const windSelect = el('select', { 'data-tuning': 'wind', 'aria-label': 'Wind' });
  for (const [value, label] of [['set', 'Configured wind'], ['auto', 'Estimate from tracks']]) windSelect.append(el('option', { value }, label));
  const sensitivityInput = el('input', { type: 'range', min: '0', max: '1', step: '0.05', 'data-tuning': 'sensitivity', 'aria-label': 'Sensitivity' });
  const sensitivityText = el('span', { 'data-tuning': 'sensitivity-label' });
  const lengthInput = el('input', { type: 'number', min: '0.5', max: '100', step: '0.1', 'data-tuning': 'length', 'aria-label': 'Selected boat length (m)', placeholder: 'class length' });
  const findButton = el('button', { type: 'button', 'data-tuning': 'find' }, 'Find runs');
  const addButton = el('button', { type: 'button', 'data-tuning': 'add' }, 'Add missed run');
  const exportButton = el('button', { type: 'button', 'data-tuning': 'export' }, 'Export JSON');
  const labelled = (text, input) => {
    const l = el('label');
    l.append(el('span', {}, text), input);
    return l;
  };
  controlsRow.append(labelled('Selected boat', focusSelect), labelled('Range', scopeSelect), labelled('Wind', windSelect),
    labelled('Sensitivity', sensitivityInput), sensitivityText, labelled('Boat length (m)', lengthInput), findButton, addButton, exportButton);
  const statusLine = el('div', { class: 'tuning-status', 'data-tuning': 'status', role: 'status' });
  const policyText = el('div', { class: 'tuning-policy', 'data-tuning': 'policy' });
  const main = el('div', { class: 'tuning-main' });
  const rowsBox = el('div', { class: 'tuning-rows', 'data-tuning': 'rows' });
  const previewBox = el('div', { class: 'tuning-preview', 'data-tuning': 'preview' });
  main.append(rowsBox, previewBox);
  const editorBox = el('div', { class: 'tuning-editor', 'data-tuning': 'editor', hidden: '' });
  body.append(controlsRow, statusLine, policyText, editorBox, main);

  // ---- state helpers ---------------------------------------------------------------------------
  const result = () => (workspace && workspace.search && typeof workspace.search === 'object' ? workspace.search : null);

  function offered() {
    const logs = (source.offeredLogs() || []).filter((log) => !source.isHidden(log.logId));
    return logs.map((log, i) => ({ ...log, color: palette[i % palette.length] }));
  }
  const colorOf = (logId) => (previewTrack && previewTrack.colors && previewTrack.colors[logId])
    || (offered().find((l) => l.logId === logId) || {}).color;

  function signatureOf(ctx) {
    return JSON.stringify({
      controls: { focusLogId: controls.focusLogId, rangeScope: controls.rangeScope, windMode: controls.windMode, sensitivity: controls.sensitivity, referenceLengthM: controls.referenceLengthM },
      context: { fromTsMs: ctx.fromTsMs ?? null, toTsMs: ctx.toTsMs ?? null, windAngleDeg: ctx.windAngleDeg ?? null, selectedRace: ctx.selectedRace ?? null, revisions: ctx.revisions ?? null },
    });
  }

  function setStatus(text, error = false) {
    statusText = text || '';
    statusError = error;
    statusLine.textContent = statusText;
    statusLine.classList.toggle('error', error);
  }

  async function persist(action) {
    const next = await read('tuning-workspace', { workspace, action });
    if (!next || typeof next !== 'object') throw new Error('The tuning workspace could not be updated');
    workspace = next;
    await host.commitFeatureSettings(TUNING_FEATURE_ID, TUNING_WORKSPACE_CONTRACT, 1, next);
    return next;
  }

  function changeControls(patch, { rerender = true } = {}) {
    controls = { ...controls, ...patch };
    generation += 1;
    if (result()) stale = true;
    if (stale) setStatus(TUNING_TEXT.stale);
    if (rerender) render();
  }

  // ---- rendering -------------------------------------------------------------------------------
  function renderControls() {
    const logs = offered();
    focusSelect.replaceChildren(...logs.map((log) => el('option', { value: log.logId }, log.boatLabel || log.title || log.logId)));
    if (!logs.some((l) => l.logId === controls.focusLogId) && logs.length > 0) {
      const primary = source.primaryFocusLogId();
      controls = { ...controls, focusLogId: logs.some((l) => l.logId === primary) ? primary : logs[0].logId };
    }
    focusSelect.value = controls.focusLogId;
    scopeSelect.value = controls.rangeScope;
    windSelect.value = controls.windMode;
    sensitivityInput.value = String(controls.sensitivity);
    sensitivityText.textContent = sensitivityLabel(controls.sensitivity);
    lengthInput.value = controls.referenceLengthM === null ? '' : String(controls.referenceLengthM);
    findButton.disabled = busy || logs.length < 2;
  }

  function titleOf(logId) {
    const log = offered().find((l) => l.logId === logId);
    return log ? (log.boatLabel || log.title || log.logId) : logId;
  }

  function renderRows() {
    const res = result();
    const rows = rowsShown(res, workspace, controls.focusLogId);
    policyText.textContent = res ? policyLine(res) : '';
    if (!res && rows.length === 0) {
      rowsBox.replaceChildren(el('p', { class: 'window-empty-state' }, 'Choose a boat and Find runs to propose tuning intervals.'));
      return;
    }
    if (rows.length === 0) {
      rowsBox.replaceChildren(el('p', { class: 'window-empty-state', 'data-tuning': 'empty' }, TUNING_TEXT.empty));
      return;
    }
    const table = el('table');
    const head = el('tr');
    for (const h of ['Start', 'End', 'Partner', 'Duration', 'Spacing', 'Status', 'Screen', 'Notes', '']) head.append(el('th', {}, h));
    table.append(head);
    for (const row of rows) {
      const tr = el('tr', { 'data-row-id': row.id, 'data-row-status': row.status });
      if (row.id === selectedRowId) tr.classList.add('selected');
      tr.append(el('td', {}, fmtTime(row.startMs)), el('td', {}, fmtTime(row.endMs)), el('td', {}, titleOf(row.partnerLogId)),
        el('td', {}, `${Math.round((row.endMs - row.startMs) / 1000)} s`),
        el('td', { 'data-tuning': 'separation' }, separationText(rowSeparation(row))),
        el('td', {}, row.status === 'suggested' ? `Suggested${row.overlapGroup ? ` (group ${row.overlapGroup})` : ''}` : row.status === 'kept' ? 'Kept' : 'Rejected'),
        el('td', { title: geometryText(row.geometry) }, screenLabel(row.geometry)), el('td', { 'data-tuning': 'notes' }, row.notes || ''));
      const actions = el('td');
      const box = el('div', { class: 'tuning-row-actions' });
      for (const [action, label] of [['inspect', 'Inspect'], ['keep', 'Keep'], ['reject', 'Reject'], ['trim', 'Trim / notes'], ['apply', 'Use this interval']]) {
        const b = el('button', { type: 'button', 'data-action': action }, label);
        b.addEventListener('click', () => onRowAction(action, row));
        box.append(b);
      }
      actions.append(box);
      tr.append(actions);
      table.append(tr);
    }
    rowsBox.replaceChildren(table);
  }

  // Paints the preview's track with the track window's painter once the canvas is laid out; the
  // boats then take the track's colours in the legend and the traces.
  function paintPreviewTrack(entry) {
    if (typeof source.paintTrackPreview !== 'function') return;
    Promise.resolve()
      .then(() => source.paintTrackPreview({ canvas: entry.canvas, row: preview.row, preview: entry.record, windAngleDeg: preview.windAngleDeg }))
      .then((colors) => {
        if (previewTrack !== entry || !colors) return;
        entry.colors = colors;
        renderPreview();
      }, () => {});
  }

  function renderPreview() {
    if (!preview) {
      previewTrack = null;
      previewBox.replaceChildren(el('p', { class: 'window-empty-state' }, 'Inspect an interval to preview it.'));
      return;
    }
    const p = preview.record;
    const fresh = !previewTrack || previewTrack.record !== p;
    if (fresh) previewTrack = { record: p, canvas: el('canvas', { class: 'tuning-track', 'data-tuning': 'track', 'aria-label': 'Track preview' }), colors: null };
    const colors = [colorOf(preview.row.focusLogId) || palette[0], colorOf(preview.row.partnerLogId) || palette[1]];
    const legend = el('div', { class: 'tuning-legend' });
    const a = el('span', {}, `\u25A0 ${titleOf(preview.row.focusLogId)}`);
    a.style.color = colors[0];
    const b = el('span', {}, `\u25A0 ${titleOf(preview.row.partnerLogId)}`);
    b.style.color = colors[1];
    legend.append(a, b);
    const wind = p.wind || {};
    const windText = el('div', { 'data-tuning': 'wind-evidence' },
      `Wind: ${typeof wind.directionDeg === 'number' ? `${wind.directionDeg.toFixed(0)}\u00b0` : 'none'} (${wind.source || ''}). ${wind.evidence || ''}`);
    const screenText = el('div', { 'data-tuning': 'screen' }, `${geometryText(p.geometry)} ${p.geometry && p.geometry.limitation ? p.geometry.limitation : ''}`);
    const interval = el('div', {}, `${fmtTime(p.startMs)} \u2013 ${fmtTime(p.endMs)} (context ${fmtTime(p.fromTsMs)} \u2013 ${fmtTime(p.toTsMs)})`);
    const traces = el('canvas', { class: 'tuning-traces', 'data-tuning': 'traces' });
    previewBox.replaceChildren(legend, interval, windText, screenText, previewTrack.canvas, traces);
    // The legend's boat colours keep their contrast rules on the window's surface.
    applyBoatColorHtml(legend);
    drawTuningTraces(traces, p, colors);
    if (fresh) paintPreviewTrack(previewTrack);
  }

  function renderEditor() {
    if (!editor) {
      editorBox.hidden = true;
      editorBox.replaceChildren();
      return;
    }
    editorBox.hidden = false;
    const res = result();
    const title = el('strong', {}, editor.row ? 'Trim interval and notes' : 'Add missed run');
    const partner = el('select', { 'data-tuning': 'editor-partner', 'aria-label': 'Comparison boat' });
    for (const scope of (res && res.pairScopes) || []) partner.append(el('option', { value: scope.partnerLogId }, titleOf(scope.partnerLogId)));
    partner.value = editor.partnerLogId;
    partner.disabled = Boolean(editor.row);
    const start = el('input', { type: 'datetime-local', step: '1', 'data-tuning': 'editor-start', 'aria-label': 'Start' });
    start.value = toLocalInputValue(editor.startMs);
    const end = el('input', { type: 'datetime-local', step: '1', 'data-tuning': 'editor-end', 'aria-label': 'End' });
    end.value = toLocalInputValue(editor.endMs);
    const notes = el('textarea', { maxlength: String(TUNING_NOTES_LIMIT), 'data-tuning': 'editor-notes', 'aria-label': 'Notes' });
    notes.value = editor.notes;
    const error = el('div', { class: 'tuning-editor-error', 'data-tuning': 'editor-error' }, editor.error || '');
    const save = el('button', { type: 'button', 'data-tuning': 'editor-save' }, 'Save');
    const cancel = el('button', { type: 'button', 'data-tuning': 'editor-cancel' }, 'Cancel');
    partner.addEventListener('change', () => { editor.partnerLogId = partner.value; });
    start.addEventListener('change', () => { editor.startMs = fromLocalInputValue(start.value); });
    end.addEventListener('change', () => { editor.endMs = fromLocalInputValue(end.value); });
    notes.addEventListener('input', () => { editor.notes = notes.value.slice(0, TUNING_NOTES_LIMIT); });
    save.addEventListener('click', () => { saveEditor().catch((e) => { if (editor) { editor.error = hostErrorMessage(e); renderEditor(); } }); });
    cancel.addEventListener('click', () => { editor = null; renderEditor(); });
    const row1 = el('div', { class: 'tuning-controls' });
    row1.append(labelled('Partner', partner), labelled('Start', start), labelled('End', end));
    const buttons = el('div', { class: 'tuning-controls' });
    buttons.append(save, cancel);
    editorBox.replaceChildren(title, row1, labelled('Notes', notes), error, buttons);
  }

  function render() {
    renderControls();
    statusLine.textContent = statusText;
    if (!statusText && result() && isHistoricalPolicy(result().policy)) statusLine.textContent = '';
    renderRows();
    renderPreview();
    renderEditor();
  }

  // ---- actions ---------------------------------------------------------------------------------
  async function currentContext() {
    return source.context();
  }

  async function isCurrent() {
    const res = result();
    if (!res || stale || typeof res.captureSignature !== 'string') return false;
    return res.captureSignature === signatureOf(await currentContext());
  }

  async function findRuns() {
    selectedRowId = null;
    preview = null;
    const gen = ++generation;
    busy = true;
    setStatus('Finding runs\u2026');
    render();
    try {
      const logs = offered();
      const ctx = await currentContext();
      const base = { controls, context: ctx, offeredLogIds: logs.map((l) => l.logId), primaryFocusLogId: source.primaryFocusLogId() };
      const inventory = await source.detect(detectionRequest({ ...base, sourceInventoryOnly: true }));
      if (gen !== generation) return;
      const resolution = await read('tuning-source-resolution', {
        workspace, sources: inventory.sources, requestedFocusLogId: controls.focusLogId,
        restorePreviousFocus: !focusChosen && Boolean(result()),
      });
      if (resolution.focusUnavailable) {
        setStatus(TUNING_TEXT.focusMissing, true);
        return;
      }
      workspace = resolution.workspace;
      if (resolution.focusLogId) controls = { ...controls, focusLogId: resolution.focusLogId };
      const signature = signatureOf(ctx);
      const request = detectionRequest({ ...base, controls });
      const answer = await source.detect(request);
      if (!isVisible() || gen !== generation || signature !== signatureOf(ctx)) return;
      stale = false;
      await persist({ type: 'capture', result: { ...answer, captureSignature: signature } });
      const count = Array.isArray(answer.candidates) ? answer.candidates.length : 0;
      setStatus(`${count} suggested interval${count === 1 ? '' : 's'} against ${request.partnerLogIds.length} boat${request.partnerLogIds.length === 1 ? '' : 's'}.`);
    } catch (error) {
      if (gen === generation) setStatus(hostErrorMessage(error), true);
    } finally {
      busy = false;
      if (gen === generation) render();
    }
  }

  async function inspect(row) {
    selectedRowId = row.id;
    if (!(await isCurrent())) {
      setStatus(TUNING_TEXT.notCurrent, true);
      render();
      return;
    }
    if (row.needsSourceReview === true) {
      setStatus(TUNING_TEXT.sourceChanged, true);
      render();
      return;
    }
    const gen = generation;
    try {
      const ctx = await currentContext();
      const answer = await source.preview(previewRequest({ row, baseRequest: result().request, context: ctx }));
      if (gen !== generation) return;
      preview = { row, record: answer.preview, windAngleDeg: ctx.windAngleDeg };
      setStatus('');
      render();
    } catch (error) {
      if (gen === generation) {
        setStatus(hostErrorMessage(error), true);
        render();
      }
    }
  }

  function openEditor(row) {
    const res = result();
    const defaults = editorDefaults(row, res);
    if (!defaults || (!row && !(res && Array.isArray(res.pairScopes) && res.pairScopes.length > 0)) || (row && !scopeOfRow(row, res))) {
      setStatus(TUNING_TEXT.noScope, true);
      return;
    }
    editor = { row, ...defaults, notes: row ? row.notes || '' : '', error: '' };
    renderEditor();
  }

  async function saveEditor() {
    const res = result();
    const e = editor;
    if (!e || !res) return;
    if (!Number.isFinite(e.startMs) || !Number.isFinite(e.endMs)) throw new Error('Choose a start and an end time.');
    if (e.notes.length > TUNING_NOTES_LIMIT) throw new Error('Notes are limited to 4,000 characters.');
    const ctx = await currentContext();
    const focusLogId = e.row ? e.row.focusLogId : controls.focusLogId;
    const row = e.row ?? { id: '', kind: 'manual', focusLogId, partnerLogId: e.partnerLogId };
    const validation = await source.preview(previewRequest({ row, baseRequest: res.request, context: ctx, startMs: e.startMs, endMs: e.endMs, partnerLogId: e.partnerLogId }));
    const status = e.row && e.row.status !== 'suggested' ? e.row.status : 'kept';
    if (e.row) {
      await persist({ type: 'review', id: e.row.id, startMs: e.startMs, endMs: e.endMs, notes: e.notes, status, validationPreview: validation });
    } else {
      const scope = (res.pairScopes || []).find((s) => s.partnerLogId === e.partnerLogId);
      await persist({ type: 'add', review: {
        id: `manual:${randomUUID()}`, focusLogId, partnerLogId: e.partnerLogId, startMs: e.startMs, endMs: e.endMs, notes: e.notes, status,
        scope: scope ? { fromTsMs: scope.fromTsMs, toTsMs: scope.toTsMs } : null, validationPreview: validation,
      } });
    }
    editor = null;
    setStatus(e.row ? 'Interval saved.' : 'Missed run added.');
    render();
  }

  async function onRowAction(action, row) {
    try {
      if (action === 'inspect') await inspect(row);
      else if (action === 'keep' || action === 'reject') {
        await persist({ type: 'review', id: row.id, status: action === 'keep' ? 'kept' : 'rejected' });
        render();
        const updated = rowsShown(result(), workspace, controls.focusLogId).find((r) => r.id === row.id);
        if (updated) await inspect(updated);
      } else if (action === 'trim') openEditor(row);
      else if (action === 'apply') {
        const applied = source.setTimeSelection(row.startMs, row.endMs);
        if (!applied) setStatus(TUNING_TEXT.outsideBounds, true);
        else setStatus('Time selection set to the interval.');
      }
    } catch (error) {
      setStatus(hostErrorMessage(error), true);
    }
  }

  // ---- events ----------------------------------------------------------------------------------
  const removers = [];
  const on = (target, type, handler) => {
    target.addEventListener(type, handler);
    removers.push(() => target.removeEventListener(type, handler));
  };
  on(focusSelect, 'change', () => {
    focusChosen = true;
    selectedRowId = null;
    preview = null;
    changeControls({ focusLogId: focusSelect.value, referenceLengthM: null });
  });
  on(scopeSelect, 'change', () => changeControls({ rangeScope: scopeSelect.value }));
  on(windSelect, 'change', () => changeControls({ windMode: windSelect.value }));
  on(sensitivityInput, 'input', () => {
    sensitivityText.textContent = sensitivityLabel(Number(sensitivityInput.value));
    changeControls({ sensitivity: Number(sensitivityInput.value) }, { rerender: false });
  });
  on(sensitivityInput, 'change', () => render());
  on(lengthInput, 'change', () => {
    const v = lengthInput.value === '' ? null : Number(lengthInput.value);
    changeControls({ referenceLengthM: Number.isFinite(v) ? v : null });
  });
  on(findButton, 'click', () => { findRuns(); });
  on(addButton, 'click', () => openEditor(null));
  on(exportButton, 'click', () => download(TUNING_TEXT.exportFileName, `${JSON.stringify(workspace, null, 2)}\n`));

  // ---- lifecycle -------------------------------------------------------------------------------
  async function restore() {
    try {
      const stored = host.readFeatureSettings(TUNING_FEATURE_ID);
      workspace = await read('tuning-workspace', { workspace: stored, action: { type: 'normalize' } });
      const req = result() && result().request;
      if (req) {
        controls = {
          focusLogId: typeof req.focusLogId === 'string' ? req.focusLogId : '',
          rangeScope: req.rangeScope === 'whole-logs' ? 'whole-logs' : 'time-selection',
          windMode: req.windMode === 'auto' ? 'auto' : 'set',
          sensitivity: Number.isFinite(req.sensitivity) ? req.sensitivity : 0.5,
          referenceLengthM: Number.isFinite(req.referenceLengthM) ? req.referenceLengthM : null,
        };
      }
    } catch (error) {
      setStatus(hostErrorMessage(error), true);
    }
    render();
  }

  return Object.freeze({
    restore,
    render,
    show: () => render(),
    hide: () => { generation += 1; },
    findRuns,
    getWorkspace: () => JSON.parse(JSON.stringify(workspace)),
    getControls: () => ({ ...controls }),
    dispose: () => { removers.splice(0).forEach((remove) => remove()); body.replaceChildren(); },
  });
}

// The window over the page: the session layer's open logs and consistent reads, the host's
// feature settings and (synchronous) application reads, the fleet roles and the time slider.
export function mountTuningWindow({ documentRef, hostRuntime, getSession, fleetRoles, applicationRead, getTimeSlider, drawPipeline, windowShell, palette, debugLog = () => {} }) {
  const doc = documentRef;
  const windowElement = doc.getElementById('tuningWindow');
  const body = doc.getElementById('tuningBody');
  if (!windowElement || !body) return null;
  const session = () => getSession() || {};
  const sessionRead = (name, request) => {
    const s = session();
    if (!s.host || !s.model || !s.model.coordinator) return Promise.reject(new Error('No logs are open'));
    return s.model.coordinator.runConsistentRead(() => s.host[name](request));
  };
  const source = {
    offeredLogs() {
      const s = session();
      const entries = typeof s.getOpenRuntimeEntries === 'function' ? s.getOpenRuntimeEntries() : [];
      return entries.filter((entry) => {
        const metadata = s.leanLogStore && typeof s.leanLogStore.getMeta === 'function' ? s.leanLogStore.getMeta(entry.logId) : null;
        try {
          const answer = applicationRead('tuning-log-eligibility', { metadata: metadata || {} });
          return !answer || answer.eligible !== false;
        } catch {
          return true;
        }
      });
    },
    detect: (request) => sessionRead('detectTuningRuns', request),
    preview: (request) => sessionRead('previewTuningRun', request),
    async context() {
      const s = session();
      const info = typeof s.sessionInfo === 'function' ? await s.sessionInfo() : null;
      const range = typeof s.getSelectedTimeRange === 'function' ? s.getSelectedTimeRange() : null;
      const adapter = s.selectionRequestAdapter;
      const wind = adapter && typeof adapter.getCurrentWindAngle === 'function' ? Number(adapter.getCurrentWindAngle()) : null;
      let race = null;
      try {
        const built = adapter && typeof adapter.buildSelectionRequest === 'function'
          ? adapter.buildSelectionRequest(Number.isFinite(wind) ? wind : 0, { reason: 'tuning:context' }) : null;
        const selected = built && built.filters ? built.filters.selectedRace : null;
        race = typeof selected === 'string' && selected !== '' ? selected : null;
      } catch {
        race = null;
      }
      return {
        fromTsMs: range && Number.isFinite(range.fromTs) ? range.fromTs : null,
        toTsMs: range && Number.isFinite(range.toTs) ? range.toTs : null,
        windAngleDeg: Number.isFinite(wind) ? wind : null,
        selectedRace: race,
        revisions: info && info.revisions ? info.revisions : null,
      };
    },
    primaryFocusLogId: () => {
      const scope = fleetRoles && typeof fleetRoles.getScope === 'function' ? fleetRoles.getScope() : null;
      return scope && scope.primaryFocusLogId ? scope.primaryFocusLogId : null;
    },
    isHidden: (logId) => Boolean(fleetRoles && typeof fleetRoles.isHiddenLogId === 'function' && fleetRoles.isHiddenLogId(logId)),
    setTimeSelection(fromTs, toTs) {
      const s = session();
      const domain = typeof s.getOpenTimeDomain === 'function' ? s.getOpenTimeDomain() : null;
      const slider = getTimeSlider();
      const view = slider && typeof slider.getView === 'function' ? slider.getView() : null;
      if (!domain || !view || !(fromTs >= domain.fromTs) || !(toTs <= domain.toTs) || !(toTs > fromTs)) return false;
      const span = domain.toTs - domain.fromTs;
      view.setPercents(((fromTs - domain.fromTs) / span) * 100, ((toTs - domain.fromTs) / span) * 100, 'tuning:use-interval');
      return true;
    },
    // The preview's track through the track window's own request, payload and painter: the two
    // boats, the preview's rows and time window, the preview's wind, no map, values, distance
    // lines, segment winners or podium; the interval strong and its context pale.
    async paintTrackPreview({ canvas, row, preview, windAngleDeg }) {
      const s = session();
      if (!s.host || typeof s.host.prepareTrackWindowPayloadPacked !== 'function' || !s.model || !s.model.coordinator) return null;
      const wind = preview.wind && typeof preview.wind.directionDeg === 'number' ? preview.wind.directionDeg : windAngleDeg;
      const timeWindow = { fromTsMs: preview.fromTsMs, toTsMs: preview.toTsMs };
      try {
        // The preview's memberships are painted as a leg preview's: the interval strong, the rest pale.
        // The detached track preview loads with the first preview.
        const { paintDetachedTrackPreview } = await import('../../services/track-scene/detached-preview.js');
        const drawn = await paintDetachedTrackPreview({
          canvas, session: s, debugLog,
          request: {
            purpose: 'tuning-preview',
            visibleLogIds: [row.focusLogId, row.partnerLogId],
            selectionSourceRangesByLog: preview.scopeSourceRangesByLog || {},
            timeWindow,
            windAngle: Number.isFinite(wind) ? wind : 0,
            width: Math.max(1, canvas.clientWidth || 320),
            height: Math.max(1, canvas.clientHeight || 220),
            scaleFactor: Math.max(1, Number(doc.defaultView && doc.defaultView.devicePixelRatio) || 1),
            settings: { showMap: false, showValues: false, showDistanceLines: false, showSegmentWinners: false, showLegPodium: false },
          },
          decorate: (payload) => ({ ...payload, legPreview: preview.trackPreview || null }),
          paintOptions: { legPreview: true },
        });
        return drawn ? drawn.colors : null;
      } catch (error) {
        debugLog(`[tuning] track preview unavailable error=${error && error.message}`, 'WARN');
        return null;
      }
    },
  };
  const runtime = createTuningWindowRuntime({
    documentRef: doc, body, hostRuntime, source, palette,
    applicationRead: async (operation, fields) => applicationRead(operation, fields),
    isVisible: () => (windowShell ? windowShell.isVisible('tuningWindow') : true),
  });
  let wasVisible = windowShell ? windowShell.isVisible('tuningWindow') : false;
  const observer = new doc.defaultView.MutationObserver(() => {
    const visible = windowShell ? windowShell.isVisible('tuningWindow') : true;
    if (visible === wasVisible) return;
    wasVisible = visible;
    if (visible) runtime.show();
    else runtime.hide();
  });
  observer.observe(windowElement, { attributes: true, attributeFilter: ['style', 'class'] });
  const unregister = drawPipeline ? drawPipeline.registerWindowRenderer('tuning', () => runtime.render()) : () => {};
  const unsubscribe = typeof session().subscribe === 'function' ? session().subscribe(() => { if (wasVisible) runtime.render(); }) : () => {};
  runtime.restore();
  return Object.freeze({ ...runtime, dispose: () => { observer.disconnect(); unregister(); unsubscribe(); runtime.dispose(); } });
}

// The Tuning window of the main page; it needs the draw pipeline.
export const TUNING_WINDOW = Object.freeze({
  key: 'tuning',
  windowId: 'tuningWindow',
  switchId: 'showTuning',
  mount: (page) => (page.drawPipeline ? mountTuningWindow({
    documentRef: page.documentRef, hostRuntime: page.hostRuntime, getSession: page.getSession, fleetRoles: page.fleetRoles,
    windowShell: page.windowShell, drawPipeline: page.drawPipeline, debugLog: page.debugLog, applicationRead: page.applicationRead,
    getTimeSlider: page.getTimeSlider, palette: page.palette,
  }) : null),
});
