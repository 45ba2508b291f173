// The "Edit Open Logs" dialog: the shared metadata of one or several logs, the GPS device
// position on the boat, the time shift and the data tools of open logs. It only collects input:
// it resolves with the answer the edit runtime applies, or null. Every name from a log is set as
// text.

import { numberFieldIntent, textFieldIntent } from './log-meta-edit-runtime.mjs';
import { createDialogElementFactory } from './dialog-dom.mjs';
import { boatNumberColor } from '../../imports/ui/import-review-dialogs.js';

export const RACE_TYPES = Object.freeze(['none', 'WW/LW', 'WW/LW Offset', 'WW/LW Reaching Start', 'SailGP WW/LW Reaching Start', 'Outer/Inner Loop']);
const DEFAULT_MAX_OFFSET_M = 7;
const text = (value) => (value === undefined || value === null ? '' : String(value));
const trim = (value) => text(value).trim();
const two = (n) => Number(n).toFixed(2);
const roundedOffset = (value) => {
  const n = value === null || value === undefined || value === '' ? NaN : Number(value);
  return Number.isFinite(n) && n >= 0 ? Math.round(n * 100) / 100 : null;
};

// The shared trimmed text of a field over the logs, or '' when they differ.
export function sharedValue(logs, field) {
  const list = Array.isArray(logs) ? logs : [];
  if (list.length === 0) return '';
  const first = trim(list[0]?.[field]);
  return list.every((log) => trim(log?.[field]) === first) ? first : '';
}

// The GPS offset editor's state over its rows ({sailingClass, offset}): the intent, the error,
// the badge, the note and the preview label. `resolve` (class, offset) answers {max, invalid,
// effective, source} as the page's sailing-class resolver does.
export function gpsOffsetState(rows, { mode = 'unchanged', typed = '', stagedClass = '' } = {}, resolve) {
  const list = (Array.isArray(rows) ? rows : []).map((row) => ({ sailingClass: trim(row.sailingClass) || 'unknown', offset: roundedOffset(row.offset) }));
  const classOf = (row) => trim(stagedClass) || row.sailingClass;
  const typedNumber = trim(typed) === '' ? NaN : Number(typed);
  const resolved = list.map((row) => {
    const offset = mode === 'default' ? null : mode === 'custom' ? (Number.isFinite(typedNumber) ? typedNumber : null) : row.offset;
    return { row, klass: classOf(row), ...resolve(classOf(row), offset) };
  });
  const maxima = resolved.map((r) => (Number.isFinite(r.max) ? r.max : DEFAULT_MAX_OFFSET_M));
  const max = maxima.length > 0 ? Math.min(...maxima) : DEFAULT_MAX_OFFSET_M;
  const classes = [...new Set(resolved.map((r) => r.klass))];
  let error = '';
  if (mode === 'custom') {
    if (!Number.isFinite(typedNumber)) error = 'Enter an offset in meters.';
    else if (typedNumber < 0 || typedNumber > max) error = `Offset must be between 0 and ${two(max)} m.`;
  } else if (mode === 'unchanged' && resolved.some((r) => r.row.offset !== null && r.invalid)) {
    error = `The existing custom offset does not fit the staged class. Use 0\u2013${two(max)} m or restore the class default.`;
  }
  let summary;
  if (mode === 'custom') {
    summary = error ? 'Custom \u2022 invalid' : `Custom \u2022 ${two(typedNumber)} m`;
  } else if (mode === 'default' || resolved.every((r) => r.row.offset === null)) {
    const effective = [...new Set(resolved.map((r) => two(r.effective)))];
    const sources = [...new Set(resolved.map((r) => r.source))];
    summary = effective.length === 1 && sources.length === 1
      ? `${sources[0] === 'midpoint-default' ? 'Midpoint default' : 'Class default'} \u2022 ${effective[0]} m` : 'Class defaults vary';
  } else {
    const offsets = [...new Set(resolved.map((r) => r.row.offset))];
    summary = offsets.length === 1 ? `Custom \u2022 ${two(offsets[0])} m` : 'Mixed';
  }
  const note = classes.length > 1 ? `Multiple classes \u2022 common valid range 0\u2013${two(max)} m. Generic preview uses the shortest LOA.`
    : `Valid range 0\u2013${two(max)} m.`;
  const value = mode === 'custom' && !error ? Math.round(typedNumber * 100) / 100 : null;
  const changed = mode !== 'unchanged' && list.some((row) => (row.offset === null ? value !== null : value === null || Math.abs(row.offset - value) >= 1e-6));
  return { error, summary, note, max, classes, intent: { changed, value, valid: error === '', message: error } };
}

// Checks the typed fields in the order Apply checks them; answers {error, field} or the answer.
export function readMetaForm(form, logs, { readTimeOffset = () => NaN, normalizeEventName = trim, normalizeSailingClassName = trim, normalizeRaceType = trim,
  gps = { changed: false, value: null, valid: true } } = {}) {
  const single = logs.length === 1;
  if (!gps.valid) return { error: gps.message || 'Invalid GPS device offset.', field: 'gps' };
  const raceNumber = numberFieldIntent(form.raceNumber, sharedValue(logs, 'raceNumber'));
  if (raceNumber.invalid) return { error: 'Invalid race number.', field: 'raceNumber' };
  const boatNumber = numberFieldIntent(form.boatNumber, sharedValue(logs, 'boatNumber'), { integerOnly: true });
  if (boatNumber.invalid) return { error: 'Invalid boat number.', field: 'boatNumber' };
  let timeOffsetMs = null;
  if (trim(form.timeOffset) !== '') {
    const ms = readTimeOffset(trim(form.timeOffset));
    if (!Number.isFinite(ms)) return { error: 'Invalid time offset. Use seconds, mm:ss.sss, or hh:mm:ss.sss.', field: 'timeOffset' };
    timeOffsetMs = ms === 0 ? null : Math.round(ms);
  }
  const textIntent = (field, input, normalize) => textFieldIntent(input, sharedValue(logs, field), { single, normalize });
  const klass = trim(form.sailingClass);
  const raceType = trim(form.raceType);
  return {
    answer: {
      action: 'apply_meta',
      fields: {
        eventName: textIntent('eventName', form.eventName, normalizeEventName),
        logName: textIntent('logName', form.logName),
        venueName: textIntent('venueName', form.venueName),
        raceNumber,
        teamName: textIntent('teamName', form.teamName),
        boatNumber,
        comments: textIntent('comments', form.comments),
        sailingClass: klass === '' ? { changed: false, value: '' } : textIntent('sailingClass', klass, normalizeSailingClassName),
        gpsDeviceOffsetFromBowM: { changed: gps.changed === true, value: gps.value },
        raceType: raceType === '' ? { changed: false, value: '' } : textIntent('raceType', raceType, normalizeRaceType),
      },
      timeOffsetMs,
    },
  };
}

// deps: `documentRef`, `getKnownEvents` (names, newest first), `classNames` (a list, or a function
// answering it when the dialog opens), `resolveClass`,
// `readTimeOffset`, normalisers, `tools` ({recheckIntegrity, align, merge, compass}: each may be
// missing), `openLogCount`, `setStatus`, `boatIdentities` ({list, boatNumberForTeam}: the
// remembered boats).
export function createLogMetaDialog(deps = {}) {
  const { documentRef = globalThis.document, getKnownEvents = () => [], classNames = [], resolveClass = () => ({ max: DEFAULT_MAX_OFFSET_M, invalid: false, effective: 0, source: 'midpoint-default' }),
    readTimeOffset = () => NaN, tools = {}, openLogCount = () => 0, setStatus = () => {}, boatIdentities = null } = deps;
  const modal = documentRef?.getElementById('editOpenLogsModal') ?? null;
  let settle = null;

  const el = createDialogElementFactory(documentRef);

  function finish(value) {
    if (!settle) return;
    const done = settle;
    settle = null;
    modal.classList.remove('visible');
    done(value);
  }

  function open(logs, options = {}) {
    const list = Array.isArray(logs) ? logs : [];
    if (!modal) return Promise.resolve(null);
    if (list.length === 0) {
      setStatus('No open logs to edit.');
      return Promise.resolve(null);
    }
    finish(null);
    const metadataOnly = options.metadataOnly === true;
    const first = list[0];
    const heading = modal.querySelector('.modal-head').querySelector('h2');
    heading.textContent = list.length === 1 ? `Edit Log: ${trim(first.logName) || trim(first.teamName) || trim(first.logId)}` : 'Edit Open Logs';
    const head = modal.querySelector('.modal-head');
    head.querySelector('.log-meta-top-cancel')?.remove();
    const topCancel = el('button', { type: 'button', className: 'log-meta-top-cancel', 'data-log-meta': 'top-cancel', text: 'Cancel' });
    topCancel.addEventListener('click', () => finish(null));
    head.append(topCancel);
    modal.querySelector('.modal-card').classList.add('log-meta-card');
    const body = modal.querySelector('.modal-body');
    const inputs = {};
    const grid = el('div', { className: 'log-meta-grid' });
    const row = (label, ...controls) => grid.append(el('label', { className: 'log-meta-row' }, [el('span', { text: label }), ...controls]));
    const input = (field, value, extra = {}) => {
      inputs[field] = el('input', { type: 'text', 'data-log-meta': field, ...extra });
      inputs[field].value = value;
      inputs[field].addEventListener('input', () => {
        if (/[\r\n]/.test(inputs[field].value)) inputs[field].value = inputs[field].value.replace(/[\r\n]+/g, ' ');
      });
      return inputs[field];
    };
    const events = el('select', { 'data-log-meta': 'existingEvents', 'aria-label': 'Existing Events' });
    events.append(el('option', { value: '', text: 'Existing Events' }));
    const seen = new Set();
    for (const name of getKnownEvents()) {
      const key = trim(name).toLowerCase();
      if (key === '' || seen.has(key)) continue;
      seen.add(key);
      events.append(el('option', { value: trim(name), text: trim(name) }));
    }
    row('Event', input('eventName', sharedValue(list, 'eventName')), events);
    events.addEventListener('change', () => { if (events.value) inputs.eventName.value = events.value; });
    row('Title', input('logName', sharedValue(list, 'logName')));
    row('Venue', input('venueName', sharedValue(list, 'venueName')));
    row('Race number', input('raceNumber', sharedValue(list, 'raceNumber'), { inputmode: 'numeric' }));
    // Team names remembered with their boat numbers are offered while typing; naming one fills
    // its number unless the user set the number himself.
    const remembered = boatIdentities && typeof boatIdentities.list === 'function' ? boatIdentities.list() : [];
    const teamList = el('datalist', { id: 'logMetaRememberedBoats', 'aria-label': 'Remembered boats' },
      remembered.map((b) => el('option', { value: b.teamName, label: `Boat ${b.boatNumber}` })));
    row('Team', input('teamName', sharedValue(list, 'teamName'), { list: 'logMetaRememberedBoats', autocomplete: 'off' }), teamList);
    const boatInput = input('boatNumber', sharedValue(list, 'boatNumber'), { inputmode: 'numeric' });
    const swatch = el('button', { type: 'button', className: 'log-meta-boat-swatch', 'data-log-meta': 'boat-swatch' });
    const palette = el('div', { className: 'log-meta-boat-palette', 'data-log-meta': 'boat-palette', hidden: '' });
    let boatTouched = false;
    const paintSwatch = () => {
      const n = Number(boatInput.value.trim());
      const color = Number.isInteger(n) && n > 0 ? boatNumberColor(n) : null;
      swatch.style.background = color || 'transparent';
      swatch.title = color ? `Boat ${n} color` : 'Choose boat';
      swatch.setAttribute('aria-label', swatch.title);
    };
    for (let n = 1; n <= 20; n += 1) {
      const pick = el('button', { type: 'button', className: 'log-meta-boat-pick', 'data-boat-number': String(n), title: `Boat ${n} color`, text: String(n) });
      pick.style.background = boatNumberColor(n);
      pick.addEventListener('click', () => {
        boatInput.value = String(n);
        boatTouched = true;
        palette.hidden = true;
        paintSwatch();
      });
      palette.append(pick);
    }
    swatch.addEventListener('click', () => { palette.hidden = !palette.hidden; });
    boatInput.addEventListener('input', () => { boatTouched = true; paintSwatch(); });
    inputs.teamName.addEventListener('input', () => {
      const saved = boatIdentities && typeof boatIdentities.boatNumberForTeam === 'function' ? boatIdentities.boatNumberForTeam(inputs.teamName.value) : null;
      if (saved && !boatTouched) {
        boatInput.value = String(saved);
        paintSwatch();
      }
    });
    paintSwatch();
    row('Boat number', boatInput, swatch);
    grid.append(palette);
    const klass = el('select', { 'data-log-meta': 'sailingClass' });
    klass.append(el('option', { value: '', text: '(do not change)' }));
    for (const name of (typeof classNames === 'function' ? classNames() : classNames)) klass.append(el('option', { value: name, text: name }));
    row('Class', klass);
    const raceType = el('select', { 'data-log-meta': 'raceType' });
    raceType.append(el('option', { value: '', text: '(do not change)' }));
    for (const name of RACE_TYPES) raceType.append(el('option', { value: name, text: name }));
    row('Race type', raceType);
    const comments = el('textarea', { 'data-log-meta': 'comments', rows: '2' });
    comments.value = sharedValue(list, 'comments');
    row('Comments', comments);

    // GPS device position on the boat.
    const gpsRows = list.map((log) => ({ sailingClass: log.sailingClass, offset: log.gpsDeviceOffsetFromBowM }));
    const gps = { mode: 'unchanged', typed: '' };
    const gpsBadge = el('span', { className: 'log-meta-gps-badge', 'data-log-meta': 'gps-summary' });
    const gpsInput = el('input', { type: 'text', 'data-log-meta': 'gpsOffset', inputmode: 'decimal', placeholder: 'metres from bow' });
    const gpsDefault = el('button', { type: 'button', 'data-log-meta': 'gps-default', text: 'Use class default' });
    const gpsNote = el('div', { className: 'log-meta-note', 'data-log-meta': 'gps-note' });
    const gpsError = el('div', { className: 'log-meta-error', 'data-log-meta': 'gps-error' });
    const gpsState = () => gpsOffsetState(gpsRows, { ...gps, stagedClass: klass.value }, resolveClass);
    const renderGps = () => {
      const state = gpsState();
      gpsBadge.textContent = state.summary;
      gpsNote.textContent = state.note;
      gpsError.textContent = state.error;
    };
    gpsInput.addEventListener('input', () => { gps.mode = 'custom'; gps.typed = gpsInput.value; renderGps(); });
    gpsDefault.addEventListener('click', () => { gps.mode = 'default'; gpsInput.value = ''; renderGps(); });
    klass.addEventListener('change', renderGps);
    row('GPS position', gpsBadge, gpsInput, gpsDefault);
    grid.append(gpsNote, gpsError);

    const sections = [grid];
    if (!metadataOnly) {
      const tools2 = el('div', { className: 'log-meta-grid' });
      inputs.timeOffset = el('input', { type: 'text', 'data-log-meta': 'timeOffset', placeholder: 'seconds, mm:ss.sss or hh:mm:ss.sss' });
      tools2.append(el('label', { className: 'log-meta-row' }, [el('span', { text: 'Time offset' }), inputs.timeOffset]));
      sections.push(tools2);
    }
    const error = el('div', { className: 'log-meta-error', 'data-log-meta': 'error', role: 'alert' });
    const toolbar = el('div', { className: 'log-meta-actions log-meta-tools' });
    const tool = (id, label, { enabled = true, title = '', run } = {}) => {
      const b = el('button', { type: 'button', 'data-log-meta-action': id, text: label, title: title || undefined, disabled: !enabled });
      if (run) b.addEventListener('click', () => run(b));
      toolbar.append(b);
      return b;
    };
    // A tool that runs its own dialog: this one is hidden meanwhile and shown again afterwards.
    const aside = (failure, fn) => async () => {
      modal.classList.remove('visible');
      try {
        await fn(list);
      } catch (err) {
        error.textContent = `${failure}${err && err.message ? err.message : String(err)}`;
      } finally {
        if (settle) modal.classList.add('visible');
      }
    };
    if (!metadataOnly) {
      tool('fix_sog', 'Fix SOG', { run: () => finish({ action: 'fix_sog' }) });
      tool('fix_cog', 'Fix COG', { run: () => finish({ action: 'fix_cog' }) });
      tool('fix_timezones', 'Fix Time Zones', { enabled: typeof tools.fixTimezones === 'function', run: () => finish({ action: 'fix_timezones' }) });
      tool('cleanup_locations', 'Cleanup Locations', { enabled: false, title: 'Not available yet' });
    }
    const firstOpen = list[0]?.isOpen !== false && trim(list[0]?.logId) !== '';
    tool('compass', 'Check compass calibration', { enabled: firstOpen && typeof tools.compass === 'function',
      title: firstOpen ? 'Compare recorded heading and course over ground' : 'Open this log before checking its compass',
      run: aside('Compass check failed: ', (logs2) => tools.compass(logs2[0])) });
    const twoOpen = openLogCount() >= 2;
    const pairTitle = twoOpen ? 'Create copies with missing recorded fields from another open log' : 'Open at least two logs before merging fields';
    tool('align', 'Align Logs\u2026', { enabled: twoOpen && typeof tools.align === 'function', title: pairTitle, run: aside('Alignment failed: ', (logs2) => tools.align(logs2)) });
    tool('merge', 'Merge Logs\u2026', { enabled: twoOpen && typeof tools.merge === 'function', title: pairTitle, run: aside('Merge failed: ', (logs2) => tools.merge(logs2)) });
    if (typeof tools.recheckIntegrity === 'function') {
      tool('integrity', 'Recheck integrity', { run: async (button) => {
        const label = button.textContent;
        button.textContent = 'Checking\u2026';
        button.disabled = true;
        try {
          await tools.recheckIntegrity(list);
        } catch (err) {
          error.textContent = `Integrity recheck failed: ${err && err.message ? err.message : String(err)}`;
        } finally {
          button.textContent = label;
          button.disabled = false;
        }
      } });
    }
    const footer = el('div', { className: 'log-meta-actions' });
    const cancel = el('button', { type: 'button', 'data-log-meta-action': 'cancel', text: 'Cancel' });
    const apply = el('button', { type: 'button', 'data-log-meta-action': 'apply', text: 'Apply' });
    cancel.addEventListener('click', () => finish(null));
    apply.addEventListener('click', () => {
      const form = Object.fromEntries(Object.entries(inputs).map(([k, node]) => [k, node.value]));
      form.comments = comments.value;
      form.sailingClass = klass.value;
      form.raceType = raceType.value;
      const read = readMetaForm(form, list, { ...deps, readTimeOffset, gps: gpsState().intent });
      if (read.error) {
        error.textContent = read.error;
        (read.field === 'gps' ? gpsInput : inputs[read.field])?.focus();
        return;
      }
      finish(read.answer);
    });
    footer.append(cancel, apply);
    body.replaceChildren(...sections, toolbar, error, footer);
    renderGps();
    modal.onclick = (event) => { if (event.target === modal) finish(null); };
    modal.style.zIndex = '7000';
    modal.classList.add('visible');
    inputs.teamName.focus();
    return new Promise((resolve) => { settle = resolve; });
  }

  return Object.freeze({ open, close: () => finish(null), isOpen: () => settle !== null });
}
