// The "Merge Logs" dialog: copies into one open log the recorded fields of another that it lacks
// (or both ways), resampled onto its own times by the shared read "log-field-merge"; the merged
// copies are saved as new library logs and the sources stay unchanged.

import { base64Of, bytesOfBase64 } from './log-align-dialog.mjs';
import { createDialogElementFactory } from './dialog-dom.mjs';

export const MERGE_SOURCE_BYTES_LIMIT = 32 * 1024 * 1024;
const TOO_LARGE = 'Merge supports up to 32 MiB per source. Cut the required recording period first.';
const text = (value) => (value === undefined || value === null ? '' : String(value));
const METHOD_TEXT = Object.freeze({ linear: 'interpolated', angle: 'interpolated along the shorter arc', nearest: 'nearest sample within 2 s' });

// The selection's check before anything is read.
export function mergeSelectionError(openCount, firstId, secondId) {
  if (openCount < 2) return 'Open at least two logs before merging fields.';
  return text(firstId) === '' || firstId === secondId ? 'Choose two different open logs.' : '';
}

// One line per direction of the preview.
export function directionText(direction) {
  const columns = Array.isArray(direction.columns) ? direction.columns : [];
  const head = `Into ${text(direction.targetLabel)} from ${text(direction.sourceLabel)}: `;
  if (columns.length === 0) return `${head}no missing fields`;
  return head + columns.map((c) => `${text(c.key)} (${METHOD_TEXT[c.method] || text(c.method)})`).join(', ');
}

// deps: `documentRef`, `applicationRead` (operation, fields -> result), `getOpenLogs` ([{logId,
// label}]), `readSource` (logId -> bytes), `angleKeys` (keys -> the keys of 360-degree values),
// `saveCopies` (outputs -> saved), `setStatus`, `debugLog`, `newId`.
export function createLogMergeDialog(deps = {}) {
  const { documentRef = globalThis.document, applicationRead, getOpenLogs = () => [], readSource, angleKeys = async () => [],
    saveCopies = async () => [], setStatus = () => {}, debugLog = () => {}, newId = () => globalThis.crypto.randomUUID() } = deps;
  const modal = documentRef?.getElementById('logFieldMergeModal') ?? null;
  let running = null;

  const el = createDialogElementFactory(documentRef);

  async function encoded(ids) {
    const open = new Set(getOpenLogs().map((log) => log.logId));
    const out = [];
    for (const id of ids) {
      if (!open.has(id)) throw new Error('A selected log is no longer open. Reopen it and try again.');
      const bytes = await readSource(id);
      if (!bytes || bytes.length === 0 || bytes.length > MERGE_SOURCE_BYTES_LIMIT) throw new Error(TOO_LARGE);
      out.push(base64Of(bytes));
    }
    return out;
  }

  function open(preferred = []) {
    if (!modal) return Promise.resolve(null);
    if (running) return running.promise;
    const logs = getOpenLogs();
    const invalid = mergeSelectionError(logs.length, 'x', 'y');
    if (invalid) {
      setStatus(invalid);
      return Promise.resolve(null);
    }
    const preferredIds = (Array.isArray(preferred) ? preferred : []).map((p) => text(p?.logId ?? p)).filter((id) => logs.some((l) => l.logId === id));
    const state = {
      first: preferredIds[0] || logs[0].logId, second: '', twoWay: false, acknowledged: false,
      generation: 0, preview: null, sources: null, angles: [], creating: false, created: null,
    };
    state.second = preferredIds.find((id) => id !== state.first) || logs.find((l) => l.logId !== state.first).logId;
    let settle;
    const promise = new Promise((resolve) => { settle = resolve; });
    running = { promise };

    const body = modal.querySelector('.modal-body');
    modal.querySelector('.modal-card').classList.add('log-align-card');
    const selectOf = (name, label) => {
      const node = el('select', { 'data-merge': name, 'aria-label': label });
      for (const log of logs) node.append(el('option', { value: log.logId, text: log.label }));
      return node;
    };
    const first = selectOf('first', 'Copy into');
    const second = selectOf('second', 'Copy from');
    const direction = el('select', { 'data-merge': 'direction', 'aria-label': 'Direction' });
    direction.append(el('option', { value: 'one', text: 'One way: into the first log' }), el('option', { value: 'two', text: 'Two ways: each log gets the other\u2019s fields' }));
    const list = el('div', { className: 'log-meta-note', 'data-merge': 'columns' });
    const ack = el('input', { type: 'checkbox', 'data-merge': 'acknowledge' });
    const ackRow = el('label', { className: 'log-merge-acknowledge' }, [ack,
      el('span', { text: 'The logs were not recorded at the same times: the copied fields are resampled onto the receiving log\u2019s times.' })]);
    const error = el('div', { className: 'log-meta-error', 'data-merge': 'error', role: 'status' });
    const cancel = el('button', { type: 'button', 'data-merge-action': 'cancel', text: 'Cancel' });
    const create = el('button', { type: 'button', 'data-merge-action': 'create', text: 'Create merged copies' });
    body.replaceChildren(
      el('div', { className: 'log-meta-grid' }, [
        el('label', { className: 'log-meta-row' }, [el('span', { text: 'First log' }), first]),
        el('label', { className: 'log-meta-row' }, [el('span', { text: 'Second log' }), second]),
        el('label', { className: 'log-meta-row' }, [el('span', { text: 'Direction' }), direction]),
      ]),
      list, ackRow, error, el('div', { className: 'log-meta-actions' }, [cancel, create]));
    const controls = [first, second, direction, ack, create];
    const ids = () => [state.first, state.second];
    const options = () => ({ twoWay: state.twoWay, angleKeys: state.angles });
    const canCreate = () => Boolean(state.preview && state.preview.canCreate === true && (!state.preview.resamplingRequired || state.acknowledged));

    function render(preview) {
      list.replaceChildren(...preview.directions.map((d) => el('div', { 'data-merge-direction': String(d.targetIndex), text: directionText(d) })));
      ackRow.hidden = preview.resamplingRequired !== true;
      ackRow.style.display = ackRow.hidden ? 'none' : '';
      ack.checked = state.acknowledged;
      const n = preview.directions.filter((d) => d.columns.length > 0).length;
      error.textContent = preview.canCreate ? `${n} new merged ${n === 1 ? 'copy' : 'copies'}. Original recordings are retained.` : text(preview.unavailableReason);
      create.disabled = state.creating || !canCreate();
    }

    async function refresh() {
      state.generation += 1;
      const generation = state.generation;
      state.preview = null;
      state.acknowledged = false;
      create.disabled = true;
      first.value = state.first;
      second.value = state.second;
      direction.value = state.twoWay ? 'two' : 'one';
      list.replaceChildren();
      ackRow.hidden = true;
      ackRow.style.display = 'none';
      const invalid = mergeSelectionError(logs.length, state.first, state.second);
      if (invalid) {
        error.textContent = invalid;
        return;
      }
      error.textContent = 'Preparing merge preview\u2026';
      try {
        const sources = await encoded(ids());
        if (generation !== state.generation || !running) return;
        let result = await applicationRead('log-field-merge', { sources, options: options() });
        if (generation !== state.generation || !running) return;
        // The 360-degree values among the columns are interpolated along the shorter arc.
        const keys = result.preview.directions.flatMap((d) => d.columns.map((c) => c.key));
        const angles = keys.length > 0 ? await angleKeys(keys) : [];
        if (generation !== state.generation || !running) return;
        if (angles.length > 0 && angles.join('\n') !== state.angles.join('\n')) {
          state.angles = angles;
          result = await applicationRead('log-field-merge', { sources, options: options() });
          if (generation !== state.generation || !running) return;
        }
        state.preview = result.preview;
        render(result.preview);
      } catch (err) {
        if (generation !== state.generation || !running) return;
        const message = err && err.message ? err.message : String(err);
        error.textContent = message;
        debugLog(`merge_preview_failed ${message}`, 'DEBUG');
      }
    }

    function finish(value) {
      if (!running) return;
      running = null;
      modal.classList.remove('visible');
      modal.onkeydown = null;
      settle(value);
    }

    async function createCopies() {
      if (!canCreate() || state.creating) return;
      state.creating = true;
      for (const c of controls) c.disabled = true;
      error.textContent = 'Creating merged copies\u2026';
      try {
        const sources = await encoded(ids());
        const result = await applicationRead('log-field-merge', { sources, options: { ...options(), create: true, acknowledgeResampling: state.acknowledged,
          expectedSourceSha256: state.preview.sourceSha256, outputIds: state.preview.directions.map(() => newId()) } });
        const outputs = (result.outputs || []).map((o) => ({ ...o, kind: 'merged', bytes: bytesOfBase64(o.bytes) }));
        const saved = await saveCopies(outputs);
        const n = saved.length;
        const message = `Saved ${n} merged ${n === 1 ? 'copy' : 'copies'}. Original logs are unchanged.`;
        error.textContent = message;
        setStatus(message);
        state.created = saved;
        cancel.textContent = 'Close';
      } catch (err) {
        error.textContent = err && err.message ? err.message : String(err);
        for (const c of controls) c.disabled = false;
        create.disabled = !canCreate();
      } finally {
        state.creating = false;
        cancel.disabled = false;
      }
    }

    first.addEventListener('change', () => {
      if (first.value === state.second) state.second = state.first;
      state.first = first.value;
      refresh();
    });
    second.addEventListener('change', () => {
      if (second.value === state.first) state.first = state.second;
      state.second = second.value;
      refresh();
    });
    direction.addEventListener('change', () => { state.twoWay = direction.value === 'two'; refresh(); });
    ack.addEventListener('change', () => {
      state.acknowledged = ack.checked;
      create.disabled = state.creating || !canCreate();
    });
    cancel.addEventListener('click', () => { if (!state.creating) finish(state.created); });
    create.addEventListener('click', () => { createCopies(); });
    modal.onkeydown = (event) => { if (event.key === 'Escape' && !state.creating) finish(state.created); };
    modal.style.zIndex = '7000';
    modal.classList.add('visible');
    refresh();
    return promise;
  }

  return Object.freeze({ open, isOpen: () => running !== null });
}
