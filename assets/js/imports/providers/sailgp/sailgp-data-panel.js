// The "SailGP Data" section of the Settings popup (shown with the SailGP features): the store,
// the access token, the boats and their groups, the value lists and the query window, with its two
// actions, the interval import and the invert timing report, and the bottom status line with its
// Cancel. One request runs at a time.
//
// The token lives in this closure for the page's life: it is never stored, logged or shown.

import { SAILGP_TEAM_CODES } from './telemetry-contract.js';
import {
  DEFAULT_VALUE_KEYS, buildQueryWindow, normalizeValueKeyList, readIgnoredImportValues, readInfluxPrefs, readOpenValueMode,
  readTeamGroups, sourceLabelOf, writeIgnoredImportValues, writeInfluxPrefs, writeOpenValueMode, zonedParts,
} from './interval-import.js';

const HIDE_AFTER_MS = 4500;

function element(doc, tag, props = {}, children = []) {
  const node = doc.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'className') node.className = value;
    else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'for' || key === 'autocomplete' || key === 'spellcheck') node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) node.append(child);
  return node;
}

// options: documentRef, popup (the Settings popup), storage, isEnabled() (the SailGP features),
// runImport({provider, window, boats, valueKeys, aggregationMs, token, signal, setStatus}) and
// runInvert(same) -> {message, hideAfterMs}, debugLog, scheduler.
export function createSailGpDataPanel(options = {}) {
  const {
    documentRef: doc, popup, storage = null, isEnabled = () => true, runImport, runInvert = null, debugLog = () => {},
    scheduler = { setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms), clearTimeout: (id) => globalThis.clearTimeout(id) },
    now = () => Date.now(),
  } = options;
  if (!doc || !popup) throw new Error('SailGP data panel requires the document and the Settings popup');
  let token = '';
  let running = null;
  let hideTimer = null;
  const prefs = readInfluxPrefs(storage);

  const section = element(doc, 'section', { className: 'settings-section sailgp-data-section', id: 'sailgpDataSection', 'data-session-feature': 'sailgp', 'aria-labelledby': 'sailgpDataHeading' });
  section.hidden = !isEnabled();
  const row = (labelText, control) => element(doc, 'label', { className: 'settings-row sailgp-data-row' }, [element(doc, 'span', { className: 'sailgp-data-label', text: labelText }), control]);
  const provider = element(doc, 'select', { id: 'sailgpProviderSelect' }, [
    element(doc, 'option', { value: 'influx', text: 'Influx' }), element(doc, 'option', { value: 'timescale', text: 'Timescale' })]);
  provider.value = prefs.provider === 'timescale' ? 'timescale' : 'influx';
  const tokenInput = element(doc, 'input', { id: 'sailgpInfluxToken', type: 'password', autocomplete: 'off', spellcheck: 'false', placeholder: 'InfluxDB token' });
  const timeMode = element(doc, 'select', { id: 'sailgpTimeMode' }, [
    element(doc, 'option', { value: 'custom', text: 'Start time' }), element(doc, 'option', { value: 'fromnow', text: 'Last minutes' })]);
  timeMode.value = prefs.mode === 'fromnow' ? 'fromnow' : 'custom';
  const timeZone = element(doc, 'input', { id: 'sailgpTimeZone', type: 'text', value: typeof prefs.timeZone === 'string' ? prefs.timeZone : 'UTC', spellcheck: 'false' });
  const start = element(doc, 'input', { id: 'sailgpStartInput', type: 'text', placeholder: 'YYYY-MM-DDTHH:MM:SS', value: typeof prefs.start === 'string' ? prefs.start : '', spellcheck: 'false' });
  const duration = element(doc, 'input', { id: 'sailgpDurationInput', type: 'number', min: '1', step: '1', value: Number.isFinite(prefs.durationSec) ? String(prefs.durationSec) : '1800' });
  const back = element(doc, 'input', { id: 'sailgpBackInput', type: 'number', min: '1', step: '1', value: Number.isFinite(prefs.backSec) ? String(prefs.backSec) : '' });
  const bucket = element(doc, 'input', { id: 'sailgpBucketInput', type: 'number', min: '100', step: '100', value: Number.isFinite(prefs.bucketMs) ? String(prefs.bucketMs) : '1000' });
  const valueKeys = element(doc, 'textarea', { id: 'sailgpValueKeys', rows: 3, spellcheck: 'false' });
  valueKeys.value = normalizeValueKeyList(Array.isArray(prefs.valueKeys) && prefs.valueKeys.length > 0 ? prefs.valueKeys : DEFAULT_VALUE_KEYS).join(', ');
  const ignored = element(doc, 'textarea', { id: 'sailgpIgnoredValues', rows: 2, spellcheck: 'false' });
  ignored.value = readIgnoredImportValues(storage).join(', ');
  const openMode = element(doc, 'select', { id: 'sailgpOpenValueMode' }, [
    element(doc, 'option', { value: 'selected', text: 'Default values' }), element(doc, 'option', { value: 'all', text: 'All values' })]);
  openMode.value = readOpenValueMode(storage);

  const chosen = new Set(Array.isArray(prefs.boats) ? prefs.boats.filter((b) => SAILGP_TEAM_CODES.includes(b)) : []);
  const boatChecks = SAILGP_TEAM_CODES.map((code) => {
    const box = element(doc, 'input', { type: 'checkbox', value: code, className: 'sailgp-boat-check', checked: chosen.has(code) });
    box.dataset.boat = code;
    return element(doc, 'label', { className: 'sailgp-boat' }, [box, doc.createTextNode(code)]);
  });
  const boatInputs = () => boatChecks.map((label) => label.querySelector('input'));
  const groups = readTeamGroups(storage);
  const groupButton = (name) => {
    const button = element(doc, 'button', { type: 'button', className: 'sailgp-group-btn', text: `Group ${name}` });
    button.dataset.group = name;
    button.title = groups[name].join(', ');
    button.addEventListener('click', () => {
      for (const box of boatInputs()) box.checked = groups[name].includes(box.value);
      savePrefs();
    });
    return button;
  };
  const importButton = element(doc, 'button', { type: 'button', id: 'sailgpImportBtn', className: 'primary' });
  const invertButton = element(doc, 'button', { type: 'button', id: 'sailgpInvertBtn', text: 'Invert timings' });
  const panelStatus = element(doc, 'div', { className: 'sailgp-data-status', id: 'sailgpDataStatus', role: 'status' });

  section.append(
    element(doc, 'h3', { id: 'sailgpDataHeading', text: 'SailGP Data' }),
    row('Store', provider), row('Token', tokenInput),
    element(doc, 'div', { className: 'settings-row sailgp-boats' }, [...boatChecks, groupButton('A'), groupButton('B')]),
    row('Window', timeMode), row('Venue time zone', timeZone), row('Start', start), row('Duration (s)', duration),
    row('Last (s)', back), row('Bucket (ms)', bucket), row('Values', valueKeys), row('Ignored values', ignored), row('Open values', openMode),
    element(doc, 'div', { className: 'settings-row sailgp-actions' }, [importButton, invertButton]), panelStatus,
  );
  const body = popup.querySelector('.popup-body') || popup;
  const footer = body.querySelector('.settings-edit-actions');
  body.insertBefore(section, footer || null);

  const bottom = doc.getElementById('influxStatusBottom');
  const bottomText = doc.getElementById('influxStatusBottomText');
  const cancelButton = doc.getElementById('influxCancelBtn');

  const label = () => sourceLabelOf(provider.value);
  const syncButtons = () => {
    importButton.textContent = `${label()} -> SW2`;
    importButton.disabled = running !== null;
    invertButton.disabled = running !== null;
    provider.disabled = running !== null;
    if (cancelButton) cancelButton.hidden = running === null;
  };

  function savePrefs() {
    writeInfluxPrefs(storage, {
      provider: provider.value, mode: timeMode.value, timeZone: timeZone.value.trim(), start: start.value.trim(),
      durationSec: Number(duration.value), backSec: back.value === '' ? null : Number(back.value), bucketMs: Number(bucket.value),
      valueKeys: normalizeValueKeyList(valueKeys.value), boats: boatInputs().filter((b) => b.checked).map((b) => b.value),
    });
  }
  for (const control of [provider, timeMode, timeZone, start, duration, back, bucket, valueKeys, ...boatInputs()]) {
    control.addEventListener('change', () => {
      savePrefs();
      syncButtons();
    });
  }
  ignored.addEventListener('change', () => {
    writeIgnoredImportValues(storage, ignored.value);
    ignored.value = readIgnoredImportValues(storage).join(', ');
  });
  openMode.addEventListener('change', () => writeOpenValueMode(storage, openMode.value));
  tokenInput.addEventListener('input', () => {
    token = tokenInput.value;
  });

  function setStatus(message, { error = false } = {}) {
    const line = String(message ?? '');
    if (bottomText) bottomText.textContent = line;
    if (bottom) {
      bottom.hidden = false;
      bottom.classList.toggle('error', error === true);
    }
    panelStatus.textContent = line;
  }
  function hideLater(ms) {
    if (hideTimer !== null) scheduler.clearTimeout(hideTimer);
    hideTimer = scheduler.setTimeout(() => {
      hideTimer = null;
      if (running === null && bottom) bottom.hidden = true;
    }, ms);
  }

  const currentWindow = () => buildQueryWindow({
    mode: timeMode.value, timeZone: timeZone.value, startInput: start.value,
    durationInput: Number(duration.value) * 1000, backSecondsInput: back.value === '' ? NaN : Number(back.value),
    lastStartMs: Number.isFinite(prefs.lastStartMs) ? prefs.lastStartMs : null, now: now(),
  });

  async function run(kind) {
    if (running !== null) return null;
    const action = kind === 'invert' ? runInvert : runImport;
    if (typeof action !== 'function') return null;
    const controller = new AbortController();
    running = { kind, controller };
    if (hideTimer !== null) scheduler.clearTimeout(hideTimer);
    syncButtons();
    const window = currentWindow();
    if (window && window.mode !== 'custom') start.value = zonedParts(window.startMs, window.timeZone).input;
    if (window) prefs.lastStartMs = window.startMs;
    savePrefs();
    let result = null;
    try {
      result = await action({
        provider: provider.value, window, boats: boatInputs().filter((b) => b.checked).map((b) => b.value),
        valueKeys: normalizeValueKeyList(valueKeys.value), aggregationMs: Number(bucket.value), ignoredValues: readIgnoredImportValues(storage),
        getToken: () => token, signal: controller.signal, setStatus,
        writeBackStart: (ms) => {
          start.value = zonedParts(ms, window ? window.timeZone : 'UTC').input;
          savePrefs();
        },
      });
    } catch (error) {
      setStatus(`${label()} error: ${error && error.message ? error.message : String(error)}`, { error: true });
      debugLog(`[sailgp.panel] ${kind} failed error=${error && error.message}`, 'WARN');
      result = { hideAfterMs: 6500 };
    } finally {
      running = null;
      syncButtons();
    }
    const state = result && result.state;
    hideLater(result && Number.isFinite(result.hideAfterMs) ? result.hideAfterMs : state === 'canceled' ? 4200 : state === 'error' ? 6500 : HIDE_AFTER_MS);
    return result;
  }

  const onImport = () => run('import');
  const onInvert = () => run('invert');
  const onCancel = () => {
    if (running) running.controller.abort();
  };
  importButton.addEventListener('click', onImport);
  invertButton.addEventListener('click', onInvert);
  if (cancelButton) cancelButton.addEventListener('click', onCancel);
  syncButtons();

  return Object.freeze({
    section,
    runImport: onImport,
    runInvert: onInvert,
    cancel: onCancel,
    isRunning: () => running !== null,
    setStatus,
    dispose() {
      onCancel();
      importButton.removeEventListener('click', onImport);
      invertButton.removeEventListener('click', onInvert);
      if (cancelButton) cancelButton.removeEventListener('click', onCancel);
      section.remove();
      token = '';
    },
  });
}
