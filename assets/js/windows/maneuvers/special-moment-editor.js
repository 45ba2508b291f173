// The special moments editor of the "Special Moments" popup: one row per definition, added,
// changed and removed by the user; "Apply" normalises the list and hands it to `write`.
// User-typed ids and labels are set as values and text, never markup.

const KINDS = [['threshold', 'Threshold'], ['travel', 'Travel']];
const MODES = [['original', 'Original'], ['normal', 'Normal'], ['absolute', 'Absolute']];
const DIRECTIONS = [['either', 'Either'], ['rising', 'Rising'], ['falling', 'Falling']];

export function createSpecialMomentEditor({ documentRef: doc, body, utils, read, write, deps = () => ({}) }) {
  if (!doc || !body) return null;
  const make = (tag, attrs = {}, text) => {
    const node = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    if (text !== undefined) node.textContent = String(text);
    return node;
  };
  const choice = (name, options, value) => {
    const select = make('select', { 'data-moment-field': name, 'aria-label': name });
    for (const [v, label] of options) select.append(make('option', { value: v }, label));
    select.value = value;
    return select;
  };
  const field = (name, value, type = 'text', size = 8) => {
    const input = make('input', { type, 'data-moment-field': name, 'aria-label': name, size: String(size) });
    input.value = value === undefined || value === null || (typeof value === 'number' && !Number.isFinite(value)) ? '' : String(value);
    return input;
  };
  const rowsHost = make('div', { 'data-moment': 'rows' });
  const status = make('div', { class: 'maneuvers-note', 'data-moment': 'status' });
  const add = make('button', { type: 'button', 'data-moment': 'add' }, 'Add moment');
  const apply = make('button', { type: 'button', 'data-moment': 'apply' }, 'Apply');
  const bar = make('div', { class: 'maneuver-settings-row' });
  bar.append(add, apply);
  body.replaceChildren(rowsHost, bar, status);

  function addRow(def = {}) {
    const row = make('div', { class: 'maneuver-settings-row', 'data-moment': 'row' });
    const enabled = make('input', { type: 'checkbox', 'data-moment-field': 'enabled', 'aria-label': 'enabled' });
    enabled.checked = def.enabled !== false;
    const remove = make('button', { type: 'button', 'data-moment': 'remove', 'aria-label': 'Remove moment' }, '×');
    remove.addEventListener('click', () => row.remove());
    row.append(enabled, field('id', def.id, 'text', 8), field('metricKey', def.metricKey, 'text', 10), choice('kind', KINDS, def.kind === 'travel' ? 'travel' : 'threshold'),
      choice('compareMode', MODES, def.compareMode || 'original'), choice('direction', DIRECTIONS, def.direction || 'either'),
      field('threshold', def.threshold, 'number', 6), field('startValue', def.startValue, 'number', 6), field('endValue', def.endValue, 'number', 6),
      field('timeoutSec', def.kind === 'travel' ? def.timeoutSec : '', 'number', 5), field('label', def.label, 'text', 12), remove);
    rowsHost.append(row);
    return row;
  }

  function collect() {
    return [...rowsHost.querySelectorAll('[data-moment="row"]')].map((row) => {
      const value = (name) => row.querySelector(`[data-moment-field="${name}"]`);
      const out = { enabled: value('enabled').checked };
      for (const name of ['id', 'metricKey', 'kind', 'compareMode', 'direction', 'label']) out[name] = value(name).value;
      for (const name of ['threshold', 'startValue', 'endValue', 'timeoutSec']) {
        const text = value(name).value.trim();
        if (text !== '') out[name] = Number(text);
      }
      out.travelDirection = out.direction;
      return out;
    });
  }

  function load() {
    rowsHost.replaceChildren();
    for (const def of utils.normalizeDefinitions(read(), deps())) addRow(def);
    status.textContent = '';
  }

  async function applyNow() {
    const raw = collect();
    const normalized = utils.normalizeDefinitions(raw, deps());
    const dropped = raw.length - normalized.length;
    await write(normalized.map((d) => ({
      id: d.id, kind: d.kind, enabled: d.enabled, metricKey: d.metricKey, compareMode: d.compareMode, direction: d.direction,
      travelDirection: d.travelDirection, ...(d.kind === 'travel' ? { startValue: d.startValue, endValue: d.endValue, timeoutSec: d.timeoutSec } : { threshold: d.threshold }),
      preSec: d.preSec, postSec: d.postSec, guardEnabled: d.guardEnabled, guardBeforeSec: d.guardBeforeSec, guardAfterSec: d.guardAfterSec,
      label: raw.find((r) => utils.normalizeId(r.id, raw.indexOf(r)) === d.id)?.label?.trim() || '',
    })));
    load();
    status.textContent = dropped > 0 ? `${normalized.length} moments kept, ${dropped} left out (no metric, no travel span or repeated id).` : `${normalized.length} moments applied.`;
    return normalized;
  }

  add.addEventListener('click', () => addRow({}));
  apply.addEventListener('click', () => { applyNow(); });
  load();
  return Object.freeze({ load, collect, apply: applyNow, addRow });
}
