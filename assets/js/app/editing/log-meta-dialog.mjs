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

// The GPS preview: the boat from above, bow up, with a yellow marker at `offsetM` from the bow
// on the centre line. Of several classes the shortest boat is drawn. Logical size 352 x 476.
const PREVIEW_W = 352;
const PREVIEW_H = 476;
export function drawGpsPreview(canvas, specs, offsetM) {
  const spec = [...specs].sort((a, b) => (Number(a.lengthM) || 0) - (Number(b.lengthM) || 0))[0] || null;
  const polygons = spec ? [...(spec.hullPolygonsMeters || []), ...(spec.appendagePolygonsMeters || [])].filter((p) => Array.isArray(p) && p.length >= 3) : [];
  const lengthM = Number(spec?.lengthM) || 0;
  const context = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  if (!context) return { lengthM };
  const ratio = Math.min(3, Math.max(1, Number(globalThis.devicePixelRatio) || 1));
  canvas.width = Math.round(PREVIEW_W * ratio);
  canvas.height = Math.round(PREVIEW_H * ratio);
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.fillStyle = '#0f1b2a';
  context.fillRect(0, 0, PREVIEW_W, PREVIEW_H);
  const points = polygons.flat();
  if (points.length === 0) return { lengthM };
  const xs = points.map((p) => Number(p.x));
  const ys = points.map((p) => Number(p.y));
  const [minX, maxX, minY, maxY] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
  const scale = Math.min((PREVIEW_W - 60) / Math.max(0.1, maxX - minX), (PREVIEW_H - 90) / Math.max(0.1, maxY - minY));
  const cx = PREVIEW_W / 2 - ((minX + maxX) / 2) * scale;
  const top = 45;
  const toScreen = (p) => ({ x: cx + Number(p.x) * scale, y: top + (maxY - Number(p.y)) * scale });
  polygons.forEach((polygon, i) => {
    context.beginPath();
    polygon.forEach((p, j) => {
      const q = toScreen(p);
      if (j === 0) context.moveTo(q.x, q.y);
      else context.lineTo(q.x, q.y);
    });
    context.closePath();
    context.fillStyle = i < (spec.hullPolygonsMeters || []).length ? '#c9d4e0' : 'rgba(201,212,224,0.55)';
    context.fill();
    context.strokeStyle = 'rgba(0,0,0,0.45)';
    context.stroke();
  });
  context.fillStyle = '#e6edf5';
  context.font = '600 13px sans-serif';
  context.textAlign = 'center';
  context.fillText('BOW', PREVIEW_W / 2, 28);
  context.fillText('STERN', PREVIEW_W / 2, PREVIEW_H - 16);
  if (Number.isFinite(offsetM)) {
    const y = top + Math.min(maxY - minY, Math.max(0, offsetM)) * scale;
    context.strokeStyle = '#ffd400';
    context.lineWidth = 2;
    context.beginPath();
    context.moveTo(cx + minX * scale - 12, y);
    context.lineTo(cx + maxX * scale + 12, y);
    context.stroke();
    context.fillStyle = '#ffd400';
    context.beginPath();
    context.arc(cx, y, 6, 0, Math.PI * 2);
    context.fill();
  }
  return { lengthM };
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
// remembered boats), `classSpec` (class -> the class record the GPS preview draws, or null).
export function createLogMetaDialog(deps = {}) {
  const { documentRef = globalThis.document, getKnownEvents = () => [], classNames = [], resolveClass = () => ({ max: DEFAULT_MAX_OFFSET_M, invalid: false, effective: 0, source: 'midpoint-default' }),
    readTimeOffset = () => NaN, tools = {}, openLogCount = () => 0, setStatus = () => {}, boatIdentities = null, classSpec = () => null } = deps;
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
    // The slider spans the common valid range and follows the offset shown.
    const gpsSlider = el('input', { type: 'range', 'data-log-meta': 'gps-slider', min: '0', step: '0.01', 'aria-label': 'GPS device offset from the bow' });
    const gpsNote = el('div', { className: 'log-meta-note', 'data-log-meta': 'gps-note' });
    const gpsError = el('div', { className: 'log-meta-error', 'data-log-meta': 'gps-error' });
    const gpsState = () => gpsOffsetState(gpsRows, { ...gps, stagedClass: klass.value }, resolveClass);
    const gpsPreview = el('canvas', { className: 'log-meta-gps-preview', 'data-log-meta': 'gps-preview' });
    const gpsPreviewLabel = el('div', { className: 'log-meta-note', 'data-log-meta': 'gps-preview-label' });
    const renderGps = () => {
      const state = gpsState();
      gpsBadge.textContent = state.summary;
      gpsNote.textContent = state.note;
      gpsError.textContent = state.error;
      const klassOf = (row) => trim(klass.value) || trim(row.sailingClass) || 'unknown';
      const offset = state.intent.value ?? resolveClass(klassOf(gpsRows[0] || {}), gps.mode === 'default' ? null : roundedOffset(gpsRows[0]?.offset)).effective;
      const preview = drawGpsPreview(gpsPreview, state.classes.map((c) => classSpec(c)).filter(Boolean), offset);
      gpsSlider.max = String(state.max);
      if (gps.mode !== 'custom' && Number.isFinite(offset)) gpsSlider.value = String(Math.min(state.max, Math.max(0, offset)));
      gpsPreviewLabel.textContent = state.classes.length > 1 ? 'Multiple classes \u2022 generic boat'
        : `${state.classes[0] || 'unknown'} \u2022 ${two(preview.lengthM)} m LOA`;
    };
    gpsInput.addEventListener('input', () => { gps.mode = 'custom'; gps.typed = gpsInput.value; renderGps(); });
    gpsDefault.addEventListener('click', () => { gps.mode = 'default'; gpsInput.value = ''; renderGps(); });
    gpsSlider.addEventListener('input', () => {
      gps.mode = 'custom';
      gpsInput.value = two(Number(gpsSlider.value));
      gps.typed = gpsInput.value;
      renderGps();
    });
    klass.addEventListener('change', renderGps);
    row('GPS position', gpsBadge, gpsInput, gpsDefault);
    grid.append(gpsNote, gpsError, el('div', { className: 'log-meta-gps-figure' }, [gpsPreview, el('div', { className: 'log-meta-gps-side' }, [gpsSlider, gpsPreviewLabel])]));

    const sections = [grid];
    let cleanupThreshold = null;
    if (!metadataOnly) {
      const tools2 = el('div', { className: 'log-meta-grid' });
      inputs.timeOffset = el('input', { type: 'text', 'data-log-meta': 'timeOffset', placeholder: 'seconds, mm:ss.sss or hh:mm:ss.sss' });
      tools2.append(el('label', { className: 'log-meta-row' }, [el('span', { text: 'Time offset' }), inputs.timeOffset]));
      cleanupThreshold = el('input', { type: 'text', inputMode: 'decimal', 'data-log-meta': 'cleanupThreshold', value: '25', placeholder: '25' });
      tools2.append(el('label', { className: 'log-meta-row' }, [el('span', { text: 'Location cleanup threshold (km)' }), cleanupThreshold]));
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
      tool('cleanup_locations', 'Cleanup Locations', { enabled: typeof tools.cleanupLocations === 'function',
        title: 'Remove positions farther than the threshold from the log\'s centre', run: () => {
          const typed = trim(cleanupThreshold.value);
          const thresholdKm = typed === '' ? 25 : Number(typed);
          if (!Number.isFinite(thresholdKm) || thresholdKm <= 0) {
            error.textContent = 'Invalid location cleanup threshold.';
            cleanupThreshold.focus();
            return;
          }
          finish({ action: 'cleanup_locations', thresholdKm });
        } });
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
