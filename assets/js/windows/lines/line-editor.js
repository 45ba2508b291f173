// The Start & Finish entry editor in `lineEditorModal`: type, note, time (the selection's start
// or end, or a custom time) and location (an open boat's position at that time, or custom
// coordinates). Texts from logs and entries are set as text.
import { LINE_TYPES, LINE_TYPE_NAMES, dayNumberInZone, dayUtcRange, usableZone } from './lines-model.js';
import { formatCoordinate, formatLineTime, parseLocationText } from './lines-format.js';

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// A typed or pasted time: epoch milliseconds, an ISO text with a zone, "YYYY-MM-DD HH:MM[:SS[.mmm]]"
// in the display zone, or "HH:MM[:SS[.mmm]]" on the day of `aroundMs` in that zone. NaN when none.
export function parseFlexibleTime(value, { aroundMs, zone = 'UTC' } = {}) {
  const textValue = String(value ?? '').trim();
  if (textValue === '') return Number.NaN;
  if (/^\d{11,14}$/.test(textValue)) return Number(textValue);
  if (/[zZ]$|[+-]\d{2}:?\d{2}$/.test(textValue) && /^\d{4}-\d{2}-\d{2}[T ]/.test(textValue)) {
    const ms = Date.parse(textValue.replace(' ', 'T'));
    return Number.isFinite(ms) ? ms : Number.NaN;
  }
  const name = usableZone(zone);
  const full = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/.exec(textValue);
  const clock = /^(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/.exec(textValue);
  let day;
  let parts;
  if (full) {
    day = Math.floor(Date.UTC(Number(full[1]), Number(full[2]) - 1, Number(full[3])) / 86400000);
    parts = full.slice(4);
  } else if (clock && finite(aroundMs)) {
    day = dayNumberInZone(aroundMs, name);
    parts = clock.slice(1);
  } else return Number.NaN;
  const [h, m, sec = '0', frac = '0'] = parts.map((p) => p ?? undefined);
  const hours = Number(h);
  const minutes = Number(m);
  const seconds = Number(sec ?? 0);
  if (hours > 23 || minutes > 59 || seconds > 59) return Number.NaN;
  const millis = Number(String(frac ?? '0').padEnd(3, '0'));
  const midnight = dayUtcRange(day, name).fromTsMs;
  // Wall-clock offset from midnight; days with a clock change are out by that change at most.
  return midnight + ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
}

// options: documentRef, modal, getBoats() → [{logId, name}], positionAt(logId, tsMs) →
// {lat, lon} | null, getRange() → {fromTs, toTs} | null, getZone(), meanPosition(tsMs) → {lat, lon} | null,
// save(fields, {editing}) → Promise.
export function createLineEditor(options) {
  const doc = options.documentRef;
  const modal = options.modal;
  let current = null;

  function el(tag, attrs = {}, textValue) {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (textValue !== undefined) e.textContent = String(textValue);
    return e;
  }

  function close() {
    if (!modal) return;
    modal.classList.remove('visible');
    modal.onkeydown = null;
    current?.resolve(false);
    current = null;
  }

  // Opens the editor: `editing` is the row to edit, or null for a new entry; `seed` gives
  // {tsMs, lat, lon, logId, from: 'graph' | 'track'}.
  function open({ editing = null, seed = {} } = {}) {
    if (!modal) return Promise.resolve(false);
    if (current) close();
    const body = modal.querySelector('.modal-body');
    const title = modal.querySelector('.modal-head h2');
    if (title) title.textContent = editing ? 'Edit Start & Finish Entry' : 'New Start & Finish Entry';
    const range = options.getRange() || null;
    const zone = options.getZone();
    const boats = options.getBoats();

    const typeSelect = el('select', { 'data-line-editor': 'type', 'aria-label': 'Marker type' });
    for (const name of LINE_TYPE_NAMES) typeSelect.append(el('option', { value: name }, LINE_TYPES[name].label));
    const note = el('input', { type: 'text', 'data-line-editor': 'note', 'aria-label': 'Note', maxlength: 400 });
    const timeMode = el('select', { 'data-line-editor': 'time-mode', 'aria-label': 'Time' });
    timeMode.append(el('option', { value: 'start' }, 'Selection start'), el('option', { value: 'end' }, 'Selection end'), el('option', { value: 'custom' }, 'Custom time'));
    const customTime = el('input', { type: 'text', 'data-line-editor': 'custom-time', 'aria-label': 'Custom time', placeholder: 'YYYY-MM-DD HH:MM:SS.mmm' });
    const locationMode = el('select', { 'data-line-editor': 'location-mode', 'aria-label': 'Location' });
    locationMode.append(el('option', { value: 'boat' }, 'Boat position'), el('option', { value: 'custom' }, 'Custom coordinates'));
    const boatSelect = el('select', { 'data-line-editor': 'boat', 'aria-label': 'Boat' });
    if (boats.length === 0) boatSelect.append(el('option', { value: '' }, 'No open boats'));
    for (const boat of boats) boatSelect.append(el('option', { value: boat.logId }, boat.name));
    const customLocation = el('input', { type: 'text', 'data-line-editor': 'custom-location', 'aria-label': 'Custom coordinates', placeholder: 'lat, lon' });
    const preview = el('div', { class: 'line-editor-preview', 'data-line-editor': 'preview' });
    const message = el('div', { class: 'line-editor-message', 'data-line-editor': 'message', role: 'status' });
    const ok = el('button', { type: 'button', 'data-line-editor': 'ok' }, 'OK');
    const cancel = el('button', { type: 'button', 'data-line-editor': 'cancel' }, 'Cancel');

    // Defaults: from the entry edited, a graph click, a track click, or the selection start.
    typeSelect.value = editing && LINE_TYPES[editing.type] ? editing.type : (LINE_TYPES[seed.type] ? seed.type : 'start_time');
    note.value = editing ? editing.text || '' : '';
    if (editing && finite(editing.tsMs)) {
      timeMode.value = 'custom';
      customTime.value = formatLineTime(editing.tsMs, zone).replace(/ \S+$/, '');
    } else if (seed.from === 'graph' && finite(seed.tsMs)) {
      timeMode.value = 'custom';
      customTime.value = formatLineTime(seed.tsMs, zone).replace(/ \S+$/, '');
    } else timeMode.value = seed.from === 'track' ? 'end' : 'start';
    const seededPosition = editing && finite(editing.lat) && finite(editing.lon) ? { lat: editing.lat, lon: editing.lon }
      : finite(seed.lat) && finite(seed.lon) ? { lat: seed.lat, lon: seed.lon } : null;
    if (seededPosition) {
      locationMode.value = 'custom';
      customLocation.value = `${formatCoordinate(seededPosition.lat)}, ${formatCoordinate(seededPosition.lon)}`;
    } else locationMode.value = boats.length > 0 ? 'boat' : 'custom';
    if (seed.logId && boats.some((b) => b.logId === seed.logId)) boatSelect.value = seed.logId;
    let customLocationTouched = Boolean(seededPosition);

    function selectedTime() {
      if (timeMode.value === 'custom') {
        const t = parseFlexibleTime(customTime.value, { aroundMs: range ? range.fromTs : Number.NaN, zone });
        return Number.isFinite(t) ? { tsMs: t } : { error: 'Invalid custom time.' };
      }
      const t = range ? (timeMode.value === 'end' ? range.toTs : range.fromTs) : Number.NaN;
      return finite(t) ? { tsMs: t } : { error: 'Time is not available.' };
    }

    // The entry's fields, or {error}.
    function evaluate() {
      if (!current) return { error: 'Line editor is not active.' };
      const type = typeSelect.value;
      const time = selectedTime();
      if (time.error) return time;
      const fields = { type, tsMs: Math.round(time.tsMs), note: note.value, lat: null, lon: null, logId: '', boatName: '' };
      if (LINE_TYPES[type].kind === 'start_signal') return { fields };
      if (locationMode.value === 'boat') {
        const boat = boats.find((b) => b.logId === boatSelect.value);
        if (!boat) return { error: 'Select a boat for location.' };
        const position = options.positionAt(boat.logId, fields.tsMs);
        if (!position) return { error: 'Selected boat has no position at selected time.' };
        return { fields: { ...fields, lat: position.lat, lon: position.lon, logId: boat.logId, boatName: boat.name } };
      }
      const position = parseLocationText(customLocation.value);
      if (!position) return { error: 'Invalid location coordinates.' };
      const fromTrack = seed.from === 'track' && seed.logId ? boats.find((b) => b.logId === seed.logId) : null;
      return { fields: { ...fields, ...position, ...(fromTrack && !editing ? { logId: fromTrack.logId, boatName: fromTrack.name } : {}) } };
    }

    function refresh() {
      const lineEnd = LINE_TYPES[typeSelect.value].kind !== 'start_signal';
      customTime.hidden = timeMode.value !== 'custom';
      locationMode.disabled = !lineEnd;
      boatSelect.hidden = !lineEnd || locationMode.value !== 'boat';
      customLocation.hidden = !lineEnd || locationMode.value !== 'custom';
      if (lineEnd && locationMode.value === 'custom' && !customLocationTouched) {
        const time = selectedTime();
        const mean = time.tsMs !== undefined ? options.meanPosition(time.tsMs) : null;
        if (mean) customLocation.value = `${formatCoordinate(mean.lat)}, ${formatCoordinate(mean.lon)}`;
        customLocationTouched = Boolean(mean);
      }
      const result = evaluate();
      if (result.error) {
        preview.replaceChildren();
        message.textContent = result.error;
        ok.disabled = true;
        return;
      }
      message.textContent = '';
      ok.disabled = false;
      const f = result.fields;
      preview.replaceChildren(
        el('div', {}, `Time: ${formatLineTime(f.tsMs, zone)}`),
        el('div', {}, lineEnd ? `Location: ${formatCoordinate(f.lat)}, ${formatCoordinate(f.lon)}` : 'Location: Not used for Start Time'),
      );
    }

    customLocation.addEventListener('paste', (event) => {
      const pasted = event.clipboardData ? event.clipboardData.getData('text') : '';
      if (!parseLocationText(pasted)) {
        event.preventDefault();
        message.textContent = 'Clipboard location not recognized.';
      }
    });
    customLocation.addEventListener('input', () => { customLocationTouched = true; refresh(); });
    for (const input of [typeSelect, note, timeMode, customTime, locationMode, boatSelect]) {
      input.addEventListener('input', refresh);
      input.addEventListener('change', refresh);
    }

    const row = (label, ...controls) => {
      const wrap = el('label', { class: 'line-editor-row' });
      wrap.append(el('span', {}, label), ...controls);
      return wrap;
    };
    const actions = el('div', { class: 'line-editor-actions' });
    actions.append(cancel, ok);
    body.replaceChildren(row('Type', typeSelect), row('Note', note), row('Time', timeMode, customTime),
      row('Location', locationMode, boatSelect, customLocation), preview, message, actions);

    const promise = new Promise((resolve) => {
      current = { resolve };
    });
    cancel.addEventListener('click', () => close());
    ok.addEventListener('click', async () => {
      const result = evaluate();
      if (result.error) return;
      ok.disabled = true;
      const resolve = current.resolve;
      modal.classList.remove('visible');
      modal.onkeydown = null;
      current = null;
      const stored = await options.save(result.fields, { editing });
      resolve(stored || false);
    });
    modal.onkeydown = (event) => { if (event.key === 'Escape') close(); };
    modal.style.zIndex = '7000';
    modal.classList.add('visible');
    refresh();
    typeSelect.focus();
    return promise;
  }

  return Object.freeze({ open, close, isOpen: () => current !== null });
}
