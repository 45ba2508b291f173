// The universal CSV review dialog: the detected interpretations of a CSV sailing log, an editor
// of its time, position and measurement columns, and a preview that the inspection validates
// against the whole file after every change. It resolves {mapping, remember} or null and imports
// nothing itself. Every text that comes from the file goes into the page as text, never markup.

const SVG_NS = 'http://www.w3.org/2000/svg';
const RELATIVE_TIME_FORMATS = new Set(['time-only', 'hhmmss', 'elapsed-s', 'elapsed-ms']);
const CORE_FIELDS = Object.freeze([['timestamp', 'Time'], ['latitude', 'Latitude'], ['longitude', 'Longitude']]);
const MEASUREMENT_FIELDS = Object.freeze([
  ['cog', 'Course over ground'], ['heading', 'Heading'], ['heel', 'Heel / roll'], ['pitch', 'Pitch / trim'],
]);
const HEADING_REFERENCES = Object.freeze([['unknown', 'Unknown'], ['true', 'True north'], ['magnetic', 'Magnetic north']]);

const text = (value) => (value === undefined || value === null ? '' : String(value));
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

// JSON text with object keys sorted, so that equal documents compare equal.
export function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (isObject(value)) {
    return `{${Object.keys(value).sort().map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`).join(',')}}`;
  }
  return JSON.stringify(value === undefined ? null : value);
}

// The file name at the end of an import label ("day.zip::logs\\race.csv" gives "race.csv").
export function shortImportName(label) {
  let value = text(label);
  for (const marker of ['::', '->', '=>']) {
    const at = value.lastIndexOf(marker);
    if (at >= 0) value = value.slice(at + marker.length);
  }
  const pieces = value.replace(/\\/g, '/').split('/');
  const last = pieces[pieces.length - 1].trim();
  return last === '' ? 'file' : last;
}

const bindingColumns = (binding) => (isObject(binding) && Array.isArray(binding.columns)
  ? binding.columns.filter((c) => Number.isInteger(c) && c >= 0) : []);
const bindingFormat = (binding) => (isObject(binding) && typeof binding.format === 'string' ? binding.format : '');

export function columnLabel(columns, index) {
  const name = Array.isArray(columns) ? text(columns[index]) : '';
  return `${index + 1}: ${name === '' ? 'Unnamed column' : name}`;
}

export function describeBinding(columns, binding) {
  if (!isObject(binding)) return 'Not assigned';
  const used = bindingColumns(binding).map((c) => columnLabel(columns, c)).join(' + ');
  return `${used} (${bindingFormat(binding)})`;
}

export function describeMapping(columns, mapping, index) {
  const m = isObject(mapping) ? mapping : {};
  return `${index + 1}. Time ${describeBinding(columns, m.timestamp)}; latitude ${describeBinding(columns, m.latitude)}; `
    + `longitude ${describeBinding(columns, m.longitude)}`;
}

// The proposed mapping and the alternatives, without nulls and exact duplicates.
export function interpretationsOf(inspection) {
  const out = [];
  const seen = new Set();
  const add = (mapping) => {
    if (!isObject(mapping)) return;
    const key = canonicalJson(mapping);
    if (seen.has(key)) return;
    seen.add(key);
    out.push(mapping);
  };
  add(inspection && inspection.proposedMapping);
  for (const alt of Array.isArray(inspection && inspection.alternatives) ? inspection.alternatives : []) add(alt);
  return out;
}

// The usable and rejected row counts of an answer, or null when it has neither.
export function previewCounts(answer) {
  if (!isObject(answer)) return null;
  const validation = isObject(answer.validation) ? answer.validation : {};
  const diagnostics = isObject(validation.diagnostics) ? validation.diagnostics : {};
  const usable = Number.isFinite(answer.usableRows) ? answer.usableRows : validation.parsedRows;
  const rejected = Number.isFinite(answer.rejectedRows) ? answer.rejectedRows : diagnostics.rejectedRows;
  if (!Number.isFinite(usable) && !Number.isFinite(rejected)) return null;
  return { usable: Number.isFinite(usable) ? usable : 0, rejected: Number.isFinite(rejected) ? rejected : 0 };
}

export function timeNote(answer, mapping) {
  const assumption = text(answer && answer.timeAssumption);
  if (assumption !== '') return assumption;
  const format = bindingFormat(isObject(mapping) ? mapping.timestamp : null);
  return RELATIVE_TIME_FORMATS.has(format)
    ? 'Recording date/start is assumed from the source file time unless corrected. Times are shown in UTC.'
    : 'Times are shown in UTC. Source timezone offsets are honored; missing timezones use UTC.';
}

const isoTime = (ms) => new Date(ms).toISOString();

function localInputValue(ms) {
  if (!Number.isFinite(ms)) return '';
  return new Date(ms).toISOString().slice(0, 23);
}

function el(documentRef, tag, props = {}, children = []) {
  const node = documentRef.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'className') node.className = value;
    else if (key === 'style') Object.assign(node.style, value);
    else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role') node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) if (child) node.appendChild(typeof child === 'string' ? documentRef.createTextNode(child) : child);
  return node;
}

const FIELD_STYLE = Object.freeze({
  background: 'var(--bg, #0f1720)', color: 'var(--text, #e8eef5)', border: '1px solid var(--ui-panel-border, #44505c)',
  borderRadius: '6px', padding: '3px 6px', maxWidth: '100%',
});

function select(documentRef, field, entries, chosen) {
  const node = el(documentRef, 'select', { 'data-field': field, style: FIELD_STYLE });
  for (const entry of entries) {
    if (entry.group) {
      const group = el(documentRef, 'optgroup', { label: entry.group });
      for (const option of entry.options) group.appendChild(el(documentRef, 'option', { value: option.value, text: option.label }));
      node.appendChild(group);
    } else {
      node.appendChild(el(documentRef, 'option', { value: entry.value, text: entry.label }));
    }
  }
  node.value = chosen;
  return node;
}

function drawTrack(documentRef, points) {
  const svg = documentRef.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('width', '600');
  svg.setAttribute('height', '180');
  svg.setAttribute('viewBox', '0 0 600 180');
  svg.setAttribute('data-field', 'preview-track');
  svg.style.maxWidth = '100%';
  svg.style.background = 'rgba(127,127,127,0.08)';
  svg.style.borderRadius = '6px';
  const lats = points.map((p) => p.latitude);
  const lons = points.map((p) => p.longitude);
  const minLat = Math.min(...lats);
  const maxLat = Math.max(...lats);
  const minLon = Math.min(...lons);
  const maxLon = Math.max(...lons);
  // East-west degrees shrink with the latitude; the sketch is centred in its box.
  const east = Math.max(0.01, Math.cos((((minLat + maxLat) / 2) * Math.PI) / 180));
  const spanLon = (maxLon - minLon) * east;
  const spanLat = maxLat - minLat;
  const scale = Math.min(spanLon > 0 ? 560 / spanLon : Infinity, spanLat > 0 ? 140 / spanLat : Infinity);
  const k = Number.isFinite(scale) ? scale : 1;
  const left = 20 + (560 - spanLon * k) / 2;
  const bottom = 160 - (140 - spanLat * k) / 2;
  const xy = points.map((p) => [left + (p.longitude - minLon) * east * k, bottom - (p.latitude - minLat) * k]);
  const line = documentRef.createElementNS(SVG_NS, 'polyline');
  line.setAttribute('points', xy.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(' '));
  line.setAttribute('fill', 'none');
  line.setAttribute('stroke', 'var(--accent, #4fa3ff)');
  line.setAttribute('stroke-width', '2');
  svg.appendChild(line);
  const start = documentRef.createElementNS(SVG_NS, 'circle');
  start.setAttribute('cx', xy[0][0].toFixed(1));
  start.setAttribute('cy', xy[0][1].toFixed(1));
  start.setAttribute('r', '4');
  start.setAttribute('fill', 'var(--accent, #4fa3ff)');
  svg.appendChild(start);
  return svg;
}

// Options: `fileName` (the file's label), `inspect` (mapping -> promise of an inspection answer),
// `signal` (an AbortSignal that cancels), `documentRef`.
export function openUniversalCsvMappingModal(inspection, options = {}) {
  const documentRef = options.documentRef || globalThis.document;
  if (!documentRef || typeof documentRef.createElement !== 'function') return Promise.reject(new Error('CSV review is unavailable'));
  const doc = isObject(inspection) ? inspection : {};
  const columns = Array.isArray(doc.columns) ? doc.columns.map(text) : [];
  const fieldOptions = isObject(doc.fieldOptions) ? doc.fieldOptions : {};
  const fieldFormats = isObject(doc.fieldFormats) ? doc.fieldFormats : {};
  const interpretations = interpretationsOf(doc);
  let mapping = clone(interpretations[0] || (isObject(doc.proposedMapping) ? doc.proposedMapping : null));
  let answer = doc;
  let valid = false;
  let checking = false;
  let failure = '';
  let generation = 0;
  let formatOpen = false;
  let measurementsOpen = false;
  const sourceOpen = {};
  // Component columns chosen while a required one is still empty (the binding then has none).
  const pendingSlots = {};

  const backdrop = el(documentRef, 'div', { className: 'modal visible import-dialog csv-review-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Review CSV sailing log' });
  const card = el(documentRef, 'div', { className: 'modal-card import-dialog-card', style: { maxWidth: 'min(760px, 94vw)', maxHeight: '88vh', overflow: 'auto' } });
  card.appendChild(el(documentRef, 'div', { className: 'modal-head' }, [el(documentRef, 'h2', { text: 'Review CSV sailing log' })]));
  card.appendChild(el(documentRef, 'p', { className: 'csv-review-file', text: shortImportName(options.fileName), style: { margin: '0 0 4px', fontWeight: '600' } }));
  const reasonsLine = el(documentRef, 'p', { className: 'csv-review-reasons', style: { margin: '0 0 8px', fontSize: '12px', opacity: '0.85' } });
  const chooserArea = el(documentRef, 'div', { className: 'csv-review-interpretations' });
  const summaryArea = el(documentRef, 'div', { className: 'csv-review-summary', style: { margin: '8px 0', fontSize: '13px', lineHeight: '1.5' } });
  const editorArea = el(documentRef, 'div', { className: 'csv-review-editors' });
  const measurementArea = el(documentRef, 'div', { className: 'csv-review-measurements' });
  const previewArea = el(documentRef, 'div', { className: 'csv-review-preview', style: { marginTop: '10px', fontSize: '12px', lineHeight: '1.5' } });
  const remember = el(documentRef, 'input', { type: 'checkbox', checked: true, 'data-field': 'remember' });
  const cancel = el(documentRef, 'button', { type: 'button', text: 'Cancel' });
  const apply = el(documentRef, 'button', { type: 'button', text: 'Import log', className: 'primary', disabled: true });
  for (const node of [reasonsLine, chooserArea, summaryArea, editorArea, measurementArea, previewArea]) card.appendChild(node);
  card.appendChild(el(documentRef, 'label', { style: { display: 'block', marginTop: '10px' } }, [remember, ' Remember this format']));
  card.appendChild(el(documentRef, 'div', { className: 'modal-actions', style: { display: 'flex', gap: '8px', justifyContent: 'flex-end', marginTop: '12px' } }, [cancel, apply]));
  backdrop.appendChild(card);
  (documentRef.body || documentRef.documentElement).appendChild(backdrop);

  const binding = (field) => (isObject(mapping) ? mapping[field] : null);
  const setBinding = (field, value) => {
    if (!isObject(mapping)) mapping = { timestamp: null, latitude: null, longitude: null, optional: {} };
    if (value === null) mapping[field] = null;
    else mapping[field] = value;
  };
  const optionalBinding = (field) => (isObject(mapping) && isObject(mapping.optional) ? mapping.optional[field] : null);
  const setOptional = (field, value) => {
    if (!isObject(mapping)) mapping = { timestamp: null, latitude: null, longitude: null, optional: {} };
    const optional = isObject(mapping.optional) ? { ...mapping.optional } : {};
    if (value === null) delete optional[field];
    else optional[field] = value;
    mapping.optional = optional;
  };
  const descriptorsOf = (field) => (Array.isArray(fieldFormats[field]) ? fieldFormats[field].filter(isObject) : []);

  function renderChooser() {
    chooserArea.replaceChildren();
    if (interpretations.length <= 1) return;
    const current = mapping ? canonicalJson(mapping) : '';
    const index = interpretations.findIndex((m) => canonicalJson(m) === current);
    const entries = interpretations.map((m, i) => ({ value: String(i), label: describeMapping(columns, m, i) }));
    if (index < 0) entries.push({ value: 'custom', label: 'Custom mapping' });
    const chooser = select(documentRef, 'interpretation', entries, index < 0 ? 'custom' : String(index));
    chooser.addEventListener('change', () => {
      if (chooser.value === 'custom') return;
      mapping = clone(interpretations[Number(chooser.value)]);
      changed();
    });
    chooserArea.appendChild(el(documentRef, 'label', { style: { display: 'block' } }, ['Track interpretation ', chooser]));
  }

  function renderSummary() {
    summaryArea.replaceChildren();
    for (const [field, title] of CORE_FIELDS) {
      summaryArea.appendChild(el(documentRef, 'div', { 'data-field': `summary-${field}`, text: `${title}: ${describeBinding(columns, binding(field))}` }));
    }
  }

  function componentEditors(field, title, current, pending) {
    const box = el(documentRef, 'div', { style: { display: 'grid', gridTemplateColumns: 'auto 1fr', gap: '4px 8px', alignItems: 'center', margin: '4px 0 4px 12px' } });
    const descriptors = descriptorsOf(field);
    const format = bindingFormat(current);
    const formatChooser = select(documentRef, `${field}-format`,
      [{ value: '', label: 'Select format' }, ...descriptors.map((d) => ({ value: text(d.format), label: text(d.label) }))],
      descriptors.some((d) => d.format === format) ? format : '');
    formatChooser.addEventListener('change', () => {
      if (formatChooser.value === '') {
        setBinding(field, null);
      } else {
        const descriptor = descriptors.find((d) => d.format === formatChooser.value);
        const max = Number.isInteger(descriptor && descriptor.maximumColumns) ? descriptor.maximumColumns : 1;
        const min = Number.isInteger(descriptor && descriptor.minimumColumns) ? descriptor.minimumColumns : 1;
        const cols = bindingColumns(binding(field)).slice(0, max);
        if (cols.length < min) {
          pendingSlots[field] = Array.from({ length: max }, (_, i) => (i < cols.length ? cols[i] : null));
          setBinding(field, { columns: [], format: formatChooser.value });
        } else {
          delete pendingSlots[field];
          setBinding(field, { columns: cols, format: formatChooser.value });
        }
      }
      changed();
    });
    box.appendChild(el(documentRef, 'span', { text: 'Format ' }));
    box.appendChild(formatChooser);
    const descriptor = descriptors.find((d) => d.format === format);
    if (descriptor && isObject(current)) {
      const labels = Array.isArray(descriptor.componentLabels) ? descriptor.componentLabels.map(text) : [];
      const max = Math.min(labels.length, Number.isInteger(descriptor.maximumColumns) ? descriptor.maximumColumns : labels.length);
      const min = Number.isInteger(descriptor.minimumColumns) ? descriptor.minimumColumns : 1;
      const chosen = bindingColumns(current);
      // The binding's columns fill the components in order.
      const slots = Array.isArray(pending) ? Array.from({ length: max }, (_, i) => (pending[i] === undefined ? null : pending[i]))
        : Array.from({ length: max }, (_, i) => (i < chosen.length ? chosen[i] : null));
      for (let i = 0; i < max; i += 1) {
        const entries = [{ value: '', label: i < min ? 'Select column' : 'Not used' },
          ...columns.map((_, c) => ({ value: String(c), label: columnLabel(columns, c) }))];
        const chooser = select(documentRef, `${field}-column-${i}`, entries, slots[i] === null ? '' : String(slots[i]));
        chooser.disabled = i > 0 && slots[i - 1] === null && labels[i] !== 'Hemisphere';
        chooser.addEventListener('change', () => {
          const next = [...slots];
          next[i] = chooser.value === '' ? null : Number(chooser.value);
          if (next[i] === null) for (let j = i + 1; j < max; j += 1) if (labels[j] !== 'Hemisphere') next[j] = null;
          const requiredMissing = next.slice(0, min).some((c) => c === null);
          const cols = requiredMissing ? [] : next.filter((c) => c !== null);
          // A missing required component keeps the others for the editor but binds no column.
          setBinding(field, { ...binding(field), columns: cols });
          if (requiredMissing) pendingSlots[field] = next;
          else delete pendingSlots[field];
          changed();
        });
        box.appendChild(el(documentRef, 'span', { text: labels[i] }));
        box.appendChild(chooser);
      }
    }
    return box;
  }

  function timeParameters(current) {
    const box = el(documentRef, 'div', { style: { margin: '4px 0 4px 12px' } });
    const format = bindingFormat(current);
    if (RELATIVE_TIME_FORMATS.has(format)) {
      const input = el(documentRef, 'input', { type: 'datetime-local', step: '0.001', 'data-field': 'timestamp-anchor', style: FIELD_STYLE, value: localInputValue(current.anchorMs) });
      input.addEventListener('change', () => {
        const ms = Date.parse(`${input.value}Z`);
        const next = { ...binding('timestamp') };
        if (Number.isFinite(ms)) next.anchorMs = Math.round(ms);
        else delete next.anchorMs;
        setBinding('timestamp', next);
        changed();
      });
      box.appendChild(el(documentRef, 'label', {}, ['Recording date / start time (UTC) ', input]));
    } else if (format === 'custom') {
      for (const [key, label] of [['epochMs', 'Epoch (milliseconds since Unix start)'], ['unitMillis', 'Milliseconds per source unit']]) {
        const input = el(documentRef, 'input', { type: 'number', 'data-field': `timestamp-${key}`, style: FIELD_STYLE, value: Number.isFinite(current[key]) ? String(current[key]) : '' });
        input.addEventListener('change', () => {
          const next = { ...binding('timestamp') };
          const value = input.value.trim() === '' ? NaN : Number(input.value);
          if (Number.isFinite(value)) next[key] = value;
          else delete next[key];
          setBinding('timestamp', next);
          changed();
        });
        box.appendChild(el(documentRef, 'label', { style: { display: 'block' } }, [`${label} `, input]));
      }
    } else {
      return null;
    }
    return box;
  }

  function renderEditors() {
    editorArea.replaceChildren();
    const unassigned = CORE_FIELDS.some(([field]) => !isObject(binding(field)));
    const details = el(documentRef, 'details', { open: formatOpen || unassigned, 'data-field': 'change-format' });
    details.appendChild(el(documentRef, 'summary', { text: 'Change detected format' }));
    details.addEventListener('toggle', () => { formatOpen = details.open; });
    for (const [field, title] of CORE_FIELDS) {
      const current = binding(field);
      const list = Array.isArray(fieldOptions[field]) ? fieldOptions[field].filter(isObject) : [];
      if (list.length === 0 && !isObject(current)) continue;
      const all = isObject(current) && !list.some((b) => canonicalJson(b) === canonicalJson(current)) ? [current, ...list] : list;
      const groups = new Map();
      all.forEach((b, i) => {
        const label = bindingColumns(b).map((c) => columnLabel(columns, c)).join(' + ') || 'No column';
        if (!groups.has(label)) groups.set(label, []);
        groups.get(label).push({ value: String(i), label: bindingFormat(b) });
      });
      const currentIndex = isObject(current) ? all.findIndex((b) => canonicalJson(b) === canonicalJson(current)) : -1;
      const chooser = select(documentRef, field,
        [{ value: '', label: 'Select column and format' }, ...[...groups].map(([group, opts]) => ({ group, options: opts }))],
        currentIndex < 0 ? '' : String(currentIndex));
      chooser.addEventListener('change', () => {
        setBinding(field, chooser.value === '' ? null : clone(all[Number(chooser.value)]));
        delete pendingSlots[field];
        changed();
      });
      const block = el(documentRef, 'div', { style: { margin: '6px 0' } }, [el(documentRef, 'label', { style: { display: 'block' } }, [`${title} `, chooser])]);
      if (descriptorsOf(field).length > 0) {
        const open = sourceOpen[field] === true || bindingColumns(current).length > 1 || Boolean(pendingSlots[field]);
        const source = el(documentRef, 'details', { open, 'data-field': `${field}-source` });
        source.appendChild(el(documentRef, 'summary', { text: `${title}: source columns` }));
        source.addEventListener('toggle', () => { sourceOpen[field] = source.open; });
        source.appendChild(componentEditors(field, title, current, pendingSlots[field]));
        block.appendChild(source);
      }
      if (field === 'timestamp' && isObject(current)) {
        const params = timeParameters(current);
        if (params) block.appendChild(params);
      }
      details.appendChild(block);
    }
    editorArea.appendChild(details);
  }

  function renderMeasurements() {
    measurementArea.replaceChildren();
    const details = el(documentRef, 'details', { open: measurementsOpen, 'data-field': 'measurements' });
    details.appendChild(el(documentRef, 'summary', { text: 'Add measurements' }));
    details.addEventListener('toggle', () => { measurementsOpen = details.open; });
    const evidence = Array.isArray(doc.angularEvidence) ? doc.angularEvidence.filter(isObject) : [];
    if (evidence.length > 0) {
      details.appendChild(el(documentRef, 'p', { style: { fontSize: '12px' }, text: 'These columns agree with movement over the ground. This supports a course measurement, but heading can agree too.' }));
      for (const entry of evidence.slice(0, 4)) {
        const mean = Number(entry.meanCourseDifferenceDegrees);
        details.appendChild(el(documentRef, 'div', {
          'data-field': 'evidence', style: { fontSize: '12px' },
          text: `${describeBinding(columns, entry.field)}: ${text(entry.reason)} (${Number.isFinite(mean) ? mean.toFixed(1) : '?'}\u00b0 average difference across ${text(entry.movingSegments)} moving segments)`,
        }));
      }
    }
    for (const [field, title] of MEASUREMENT_FIELDS) {
      const list = Array.isArray(fieldOptions[field]) ? fieldOptions[field].filter(isObject) : [];
      const current = optionalBinding(field);
      const bare = (b) => ({ columns: bindingColumns(b), format: bindingFormat(b) });
      const index = isObject(current) ? list.findIndex((b) => canonicalJson(bare(b)) === canonicalJson(bare(current))) : -1;
      const all = isObject(current) && index < 0 ? [bare(current), ...list] : list;
      const at = isObject(current) ? (index < 0 ? 0 : index) : -1;
      const chooser = select(documentRef, field,
        [{ value: '', label: 'Not assigned' }, ...all.map((b, i) => ({ value: String(i), label: describeBinding(columns, b) }))],
        at < 0 ? '' : String(at));
      chooser.addEventListener('change', () => {
        if (chooser.value === '') {
          setOptional(field, null);
        } else {
          const next = clone(bare(all[Number(chooser.value)]));
          const previous = optionalBinding(field);
          if (field === 'heading' || field === 'cog') next.reference = isObject(previous) && typeof previous.reference === 'string' ? previous.reference : 'unknown';
          if ((field === 'heel' || field === 'pitch') && isObject(previous) && previous.sign === -1) next.sign = -1;
          setOptional(field, next);
        }
        changed();
      });
      const row = el(documentRef, 'div', { style: { margin: '4px 0' } }, [el(documentRef, 'label', {}, [`${title} `, chooser])]);
      if (field === 'heading' && isObject(current)) {
        const reference = select(documentRef, 'heading-reference', HEADING_REFERENCES.map(([value, label]) => ({ value, label })),
          HEADING_REFERENCES.some(([value]) => value === current.reference) ? current.reference : 'unknown');
        reference.addEventListener('change', () => {
          setOptional('heading', { ...optionalBinding('heading'), reference: reference.value });
          changed();
        });
        row.appendChild(el(documentRef, 'label', { style: { marginLeft: '10px' } }, ['Heading reference ', reference]));
      }
      if ((field === 'heel' || field === 'pitch') && isObject(current)) {
        const invert = el(documentRef, 'input', { type: 'checkbox', checked: current.sign === -1, 'data-field': `${field}-invert` });
        invert.addEventListener('change', () => {
          setOptional(field, { ...optionalBinding(field), sign: invert.checked ? -1 : 1 });
          changed();
        });
        row.appendChild(el(documentRef, 'label', { style: { marginLeft: '10px' } }, [invert, ` Invert ${title.toLowerCase()} sign`]));
      }
      details.appendChild(row);
    }
    measurementArea.appendChild(details);
  }

  function renderPreview() {
    previewArea.replaceChildren();
    if (checking) {
      previewArea.appendChild(el(documentRef, 'div', { 'data-field': 'preview-status', text: 'Checking selected format\u2026' }));
      return;
    }
    if (failure !== '') {
      previewArea.appendChild(el(documentRef, 'div', { 'data-field': 'preview-status', text: failure }));
      return;
    }
    const counts = previewCounts(answer);
    if (counts) previewArea.appendChild(el(documentRef, 'div', { 'data-field': 'preview-counts', text: `${counts.usable} usable rows \u00b7 ${counts.rejected} rejected rows` }));
    previewArea.appendChild(el(documentRef, 'div', { 'data-field': 'preview-time-note', text: timeNote(answer, mapping) }));
    const points = (Array.isArray(answer && answer.preview) ? answer.preview : [])
      .filter((p) => isObject(p) && Number.isFinite(p.latitude) && Number.isFinite(p.longitude));
    if (points.length === 0) return;
    previewArea.appendChild(drawTrack(documentRef, points));
    const range = isObject(answer.timeRange) ? answer.timeRange : {};
    const first = Number.isFinite(range.firstTimestampMs) ? range.firstTimestampMs : points[0].timestampMs;
    const last = Number.isFinite(range.lastTimestampMs) ? range.lastTimestampMs : points[points.length - 1].timestampMs;
    if (Number.isFinite(first) && Number.isFinite(last)) {
      previewArea.appendChild(el(documentRef, 'div', { 'data-field': 'preview-times', text: `UTC: ${isoTime(first)} to ${isoTime(last)}` }));
    }
    previewArea.appendChild(el(documentRef, 'div', { 'data-field': 'preview-first-position', text: `First position: ${points[0].latitude}, ${points[0].longitude}` }));
  }

  function render() {
    const reasons = Array.isArray(answer && answer.reasons) ? answer.reasons.map(text) : [];
    reasonsLine.textContent = reasons.join(' \u00b7 ');
    renderChooser();
    renderSummary();
    renderEditors();
    renderMeasurements();
    renderPreview();
    apply.disabled = !valid || checking;
  }

  async function validate() {
    if (typeof options.inspect !== 'function' || !isObject(mapping)) {
      render();
      return;
    }
    generation += 1;
    const mine = generation;
    valid = false;
    checking = true;
    failure = '';
    render();
    let reply = null;
    let error = null;
    try {
      reply = await options.inspect(clone(mapping));
    } catch (caught) {
      error = caught;
    }
    if (mine !== generation || closed) return;
    checking = false;
    if (error) {
      failure = error && error.message ? error.message : String(error);
    } else if (isObject(reply)) {
      answer = reply;
      valid = reply.state === 'ready';
      if (valid && isObject(reply.proposedMapping)) mapping = clone(reply.proposedMapping);
    } else {
      failure = 'CSV inspection is unavailable';
    }
    render();
  }

  function changed() {
    validate();
  }

  let closed = false;
  return new Promise((resolve) => {
    const finish = (result) => {
      if (closed) return;
      closed = true;
      documentRef.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      resolve(result);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        finish(null);
      }
    };
    documentRef.addEventListener('keydown', onKey, true);
    apply.addEventListener('click', () => {
      if (valid && !checking) finish({ mapping: clone(mapping), remember: remember.checked === true });
    });
    cancel.addEventListener('click', () => finish(null));
    if (options.signal) {
      if (options.signal.aborted) finish(null);
      else options.signal.addEventListener('abort', () => finish(null), { once: true });
    }
    validate();
  });
}
