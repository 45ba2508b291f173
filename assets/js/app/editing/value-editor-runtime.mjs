// The value editor: the dialog that changes one value's definition (names, units, switches and
// change thresholds), keeps the saved edits as overrides in the page's storage, applies them
// again at every start, and runs the value's Create Travels / Changes / Rate and Zero / Gain.
// The drafts, the mutation documents and the outcome texts come from the shared read
// "value-editor"; the dialog only collects input and shows results.

import { createDialogElementFactory } from './dialog-dom.mjs';

export const VALUE_OVERRIDES_STORAGE_KEY = 'value_info_overrides_v1';
const SWITCHES = [['calctravel', 'Auto-calc Travel'], ['calcchanges', 'Auto-calc Changes'], ['calcrate', 'Auto-calc Rate (chrate)'],
  ['windrecalc', 'Wind Recalc'], ['is360degrees', '360 Degrees']];
const TEXTS = [['showname', 'Show Name'], ['abbreviation', 'Abbreviation'], ['units', 'Units'], ['pointmode', 'Point Mode']];
const CREATE_MODES = Object.freeze({ travel: 'calctravel', changes: 'calcchanges', rate: 'calcrate' });
const REQUIRED = ['applicationRead', 'getDefinition', 'commitDefinition', 'transformValue', 'applyValueInfoPatch'];

const text = (value) => (value === undefined || value === null ? '' : String(value));
// A switch counts as on when it is true or its text is "true" in any case.
export const switchOn = (value) => value === true || text(value).trim().toLowerCase() === 'true';

const rawMessage = (error) => text(error && error.message ? error.message : error).trim();
// A message for the user: one that is a sentence already stands as it is; a technical one says
// which action failed and that the session refused it (the detail goes to the debug log).
export function errorSentence(lead, error) {
  const message = rawMessage(error);
  const sentence = /^[A-Z][^]*[.!?]$/.test(message) && !/^Core\b/.test(message);
  const own = error?.lead || (sentence ? '' : lead || 'The value editor action failed');
  if (!own) return message;
  return sentence ? `${own}. ${message}` : `${own}: the session did not accept the change.`;
}

// Checks the shared read's frame and answers its result.
export function valueEditorRead(readJson, action, fields = {}) {
  const request = { contractName: 'TillerwiseApplicationReadRequest', contractVersion: 1, operation: 'value-editor', action, ...fields };
  const raw = readJson(JSON.stringify(request));
  const answer = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if (!answer || answer.contractName !== 'TillerwiseApplicationReadResult' || answer.contractVersion !== 1 || answer.operation !== 'value-editor') {
    throw new Error('Incompatible shared application read');
  }
  return answer.result;
}

// The draft the controls give: switches from their state, texts and numbers as typed, and the
// compare mode only when its switch was touched.
export function collectDraft(draft, controls, compareTouched) {
  const out = { ...(draft || {}) };
  for (const [key] of SWITCHES) if (controls[key]) out[key] = controls[key].checked === true;
  for (const [key] of TEXTS) if (controls[key]) out[key] = controls[key].value;
  for (const key of ['chgminpeak', 'chgmintime']) if (controls[key]) out[key] = controls[key].value;
  if (compareTouched && controls.lowerBetter) out.comparemode = controls.lowerBetter.checked ? 'lower' : 'higher';
  return out;
}

// The keys the picker offers: the table's keys without special and divider rows and without the
// derived travel, changes and change-rate keys.
export function createValueEditorRuntime(deps = {}) {
  for (const name of REQUIRED) if (typeof deps[name] !== 'function') throw new Error(`Value editor requires ${name}`);
  const {
    documentRef = globalThis.document, storage = null, applicationRead, getDefinition, commitDefinition, transformValue, applyValueInfoPatch,
    recomputeDerived = async () => null, refresh = () => {}, pickValue = null, setStatus = () => {}, debugLog = () => {},
    notice = async () => {}, getAvailableKeys = () => [], waitForSettledSelection = async () => {},
  } = deps;
  const read = (action, fields) => valueEditorRead(applicationRead, action, fields);
  const state = { key: '', definition: null, draft: null, generation: 0, busy: false, compareTouched: false, overrides: { entries: {} }, readResult: null };
  const modal = documentRef?.getElementById('valueEditorModal') ?? null;
  const gainModal = documentRef?.getElementById('valueEditorGainModal') ?? null;
  const controls = {};
  const buttons = {};
  let title = null;
  let badge = null;
  let statusLine = null;
  let gainInput = null;
  let gainError = null;
  let wired = false;

  const storedText = () => {
    try {
      return storage ? storage.getItem(VALUE_OVERRIDES_STORAGE_KEY) : null;
    } catch {
      return null;
    }
  };
  const writeStored = (value) => {
    if (!storage) return;
    if (value === null) storage.removeItem(VALUE_OVERRIDES_STORAGE_KEY);
    else storage.setItem(VALUE_OVERRIDES_STORAGE_KEY, value);
  };
  function parsedStored() {
    const raw = storedText();
    if (raw === null || raw === '') return {};
    try {
      return JSON.parse(raw);
    } catch {
      return {};
    }
  }

  const el = createDialogElementFactory(documentRef);

  function build() {
    if (wired || !modal) return;
    wired = true;
    const card = modal.querySelector('.modal-card');
    card.classList.add('value-editor-card');
    title = card.querySelector('.modal-head').querySelector('h2');
    badge = el('span', { className: 'value-editor-source', 'data-value-editor': 'source' });
    card.querySelector('.modal-head').append(badge);
    const body = card.querySelector('.modal-body');
    body.replaceChildren();
    const grid = el('div', { className: 'value-editor-grid' });
    const row = (label, input) => grid.append(el('label', { className: 'value-editor-row' }, [el('span', { text: label }), input]));
    controls.key = el('input', { type: 'text', readonly: '', 'data-value-editor': 'key' });
    row('Key', controls.key);
    for (const [key, label] of TEXTS) {
      controls[key] = el('input', { type: 'text', 'data-value-editor': key });
      row(label, controls[key]);
    }
    for (const [key, label] of SWITCHES) {
      controls[key] = el('input', { type: 'checkbox', 'data-value-editor': key });
      row(label, controls[key]);
    }
    controls.lowerBetter = el('input', { type: 'checkbox', 'data-value-editor': 'lowerbetter' });
    controls.lowerBetter.addEventListener('change', () => { state.compareTouched = true; });
    row('Lower ranks better', controls.lowerBetter);
    controls.chgminpeak = el('input', { type: 'number', step: '0.01', 'data-value-editor': 'chgminpeak' });
    row('Changes Min Peak', controls.chgminpeak);
    controls.chgmintime = el('input', { type: 'number', min: '0', step: '1', 'data-value-editor': 'chgmintime' });
    row('Changes Min Time (ms)', controls.chgmintime);
    const button = (id, label, run) => {
      buttons[id] = el('button', { type: 'button', 'data-value-editor-action': id, text: label });
      buttons[id].addEventListener('click', () => { run(); });
      return buttons[id];
    };
    const actions = el('div', { className: 'value-editor-actions' }, [
      button('pick', 'Pick Value', () => openPicker()), button('save', 'Save Defaults', () => guard(save, 'The value defaults could not be saved')),
      button('reset', 'Reset to CSV Defaults', () => guard(reset, 'The bundled defaults could not be read')),
    ]);
    const data = el('div', { className: 'value-editor-actions' }, [
      button('travel', 'Create Travels', () => guard(() => create('travel'), 'The travel values could not be created')),
      button('changes', 'Create Changes', () => guard(() => create('changes'), 'The changes values could not be created')),
      button('rate', 'Create Rate (chrate)', () => guard(() => create('rate'), 'The rate values could not be created')),
      button('zero', 'Zero', () => guard(() => transform('zero', 1), 'The value could not be zeroed')),
      button('gain', 'Gain', () => openGain()),
    ]);
    statusLine = el('div', { className: 'value-editor-status', 'data-value-editor': 'status', role: 'status' });
    const footer = el('div', { className: 'value-editor-actions value-editor-footer' }, [button('cancel', 'Cancel', () => close()), button('close', 'Close', () => close())]);
    body.append(grid, actions, data, statusLine, footer);
    modal.addEventListener('click', (event) => { if (event.target === modal) close(); });
    if (gainModal) {
      const gainBody = gainModal.querySelector('.modal-body');
      gainInput = el('input', { type: 'text', 'data-value-editor': 'gain', value: '1' });
      gainError = el('div', { className: 'value-editor-gain-error', 'data-value-editor': 'gain-error' });
      const ok = el('button', { type: 'button', 'data-value-editor-action': 'gain-ok', text: 'OK' });
      const cancel = el('button', { type: 'button', 'data-value-editor-action': 'gain-cancel', text: 'Cancel' });
      ok.addEventListener('click', () => gainOk());
      cancel.addEventListener('click', () => closeGain());
      gainInput.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') gainOk();
        if (event.key === 'Escape') closeGain();
      });
      gainModal.addEventListener('keydown', (event) => { if (event.key === 'Escape') closeGain(); });
      gainBody.replaceChildren(el('label', { className: 'value-editor-row' }, [el('span', { text: 'Multiply all values by' }), gainInput]),
        gainError, el('div', { className: 'value-editor-actions' }, [cancel, ok]));
    }
  }

  function availability() {
    const r = state.readResult || {};
    for (const id of ['travel', 'changes', 'rate']) if (buttons[id]) buttons[id].disabled = state.busy || r.canCreate !== true;
    for (const id of ['zero', 'gain']) if (buttons[id]) buttons[id].disabled = state.busy || r.canTransform !== true;
    if (controls.is360degrees) controls.is360degrees.disabled = r.circularLocked === true;
  }

  function fill(result) {
    state.readResult = result;
    state.draft = { ...(result.draft || {}) };
    state.compareTouched = false;
    if (!modal) return;
    title.textContent = `Edit Value: ${text(state.draft.showname)} (${state.key})`;
    badge.textContent = text(result.source);
    controls.key.value = state.key;
    for (const [key] of SWITCHES) controls[key].checked = switchOn(state.draft[key]);
    controls.lowerBetter.checked = text(state.draft.comparemode).toLowerCase().includes('lower');
    for (const [key] of TEXTS) controls[key].value = text(state.draft[key]);
    controls.chgminpeak.value = text(state.draft.chgminpeak);
    controls.chgmintime.value = text(state.draft.chgmintime);
    availability();
  }

  const showStatus = (message, error = false) => {
    if (statusLine) {
      statusLine.textContent = message;
      statusLine.classList.toggle('error', error);
    }
    setStatus(message, error);
  };

  // One action at a time; its error is shown as a sentence and the availability read again afterwards.
  async function guard(run, lead) {
    if (state.busy) return;
    state.busy = true;
    for (const b of Object.values(buttons)) b.disabled = true;
    try {
      await run();
    } catch (error) {
      const message = errorSentence(lead, error);
      showStatus(message, true);
      if (badge) badge.textContent = message;
      debugLog(`[value] editor_failed ${message} (${rawMessage(error)})`, 'ERROR');
    } finally {
      state.busy = false;
      for (const b of Object.values(buttons)) b.disabled = false;
      if (state.definition) {
        try {
          state.readResult = { ...read('read', { definition: state.definition, overrides: state.overrides }), draft: state.draft };
        } catch {
          // availability stays as it was
        }
      }
      availability();
    }
  }

  // Writes the overrides first and puts the stored text back when the session refuses the edit.
  // The refresh (which schedules the wind-related recomputation) runs after the derived values,
  // never beside them.
  async function saveDraft(draft, reason = 'value-editor:save', { refreshAfter = true } = {}) {
    const committed = read('commit', { definition: state.definition, draft, overrides: state.overrides });
    const before = storedText();
    writeStored(JSON.stringify(committed.overrides));
    try {
      await commitDefinition(committed.mutation);
    } catch (error) {
      writeStored(before);
      throw error;
    }
    state.overrides = committed.overrides;
    state.definition = committed.definition;
    applyValueInfoPatch(state.key, committed.draft);
    fill(committed);
    if (reason) {
      try {
        await recomputeDerived({ baseKeys: [state.key], reason });
      } catch (error) {
        throw Object.assign(new Error(rawMessage(error)),
          { lead: 'The value defaults were saved, but the values derived from them could not be recomputed' });
      }
    }
    if (refreshAfter) refresh();
    return committed;
  }

  async function save() {
    await saveDraft(collectDraft(state.draft, controls, state.compareTouched));
    showStatus('Value defaults saved.');
  }

  async function create(mode) {
    const draft = { ...collectDraft(state.draft, controls, state.compareTouched), [CREATE_MODES[mode]]: true };
    await saveDraft(draft, null, { refreshAfter: false });
    const outcome = await recomputeDerived({ baseKeys: [state.key], modes: [mode], reason: `value-editor:${mode}` });
    refresh();
    const result = outcome && Array.isArray(outcome.outputs) ? outcome : { outputs: [{ pointCountsByKey: outcome?.pointCountsByKey ?? {} }] };
    const { message } = read('outcome', { kind: mode, result });
    showStatus(message);
    await notice({ title: 'Value result', message, confirmLabel: 'OK', showCancel: false });
  }

  // Zero takes the mean over the selection, so it waits until the selection has settled.
  async function transform(action, factor) {
    if (action === 'zero') await waitForSettledSelection();
    const result = await transformValue(state.key, action, factor);
    const { message } = read('outcome', { kind: action, result });
    showStatus(message);
    refresh();
  }

  function reset() {
    fill(read('reset', { definition: state.definition, overrides: state.overrides }));
    showStatus('Bundled defaults staged. Save Defaults to keep them.');
  }

  function openGain() {
    if (state.busy || !gainModal) return;
    gainInput.value = '1';
    gainError.textContent = '';
    gainModal.style.zIndex = '7001';
    gainModal.classList.add('visible');
    gainInput.focus();
    gainInput.select();
  }
  const closeGain = () => gainModal?.classList.remove('visible');
  function gainOk() {
    const raw = gainInput.value.trim();
    const factor = Number(raw);
    if (raw === '' || !Number.isFinite(factor)) {
      gainError.textContent = 'Enter a finite number.';
      return;
    }
    closeGain();
    guard(() => transform('gain', factor), 'The value could not be multiplied');
  }

  async function openPicker(options = {}) {
    if (!pickValue) return;
    const keys = getAvailableKeys();
    const picked = await pickValue({ title: options.title || 'Pick Value to Edit', keys, defaultKey: options.defaultKey || state.key || 'cog' });
    if (picked) await open(picked);
  }

  async function open(key) {
    if (state.busy) return;
    build();
    state.generation += 1;
    const generation = state.generation;
    const definition = await getDefinition(key);
    if (generation !== state.generation) return;
    state.definition = definition;
    state.key = definition.key;
    fill(read('read', { definition, overrides: state.overrides }));
    if (statusLine) statusLine.textContent = '';
    if (modal) {
      modal.style.zIndex = '7000';
      modal.classList.add('visible');
    }
  }

  function close() {
    if (state.busy) return;
    state.generation += 1;
    state.definition = null;
    state.draft = null;
    closeGain();
    modal?.classList.remove('visible');
  }

  // The saved overrides are applied again: to the page's table, then to the session's registry.
  async function start() {
    state.overrides = read('migrate', { overrides: parsedStored() }).overrides;
    const entries = Object.entries(state.overrides.entries || {});
    for (const [key, draft] of entries) applyValueInfoPatch(key, draft);
    for (const [key, draft] of entries) {
      try {
        const definition = await getDefinition(key);
        const committed = read('commit', { definition, draft, overrides: state.overrides });
        await commitDefinition(committed.mutation);
      } catch (error) {
        debugLog(`[value] override_restore_failed key=${key} error=${error && error.message}`, 'WARN');
      }
    }
    build();
  }

  return Object.freeze({
    start, open, close, openPicker,
    isOpen: () => Boolean(modal && modal.classList.contains('visible')),
    getState: () => ({ key: state.key, busy: state.busy, generation: state.generation, draft: state.draft, overrides: state.overrides }),
  });
}
