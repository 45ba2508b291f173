// The race window's tables: one collapsible block per section, one column per boat, one row per
// measurement; the summary, the values and settings controls. Texts from logs are set as text.
import { TillerwiseRacePresentationContract as CONTRACT } from './race-presentation-contract.js';
import { appliedRaceNumberWeight } from './race-prefs.js';
import { splitRaceClock } from './race-payload.js';

const T = CONTRACT.texts;
const C = CONTRACT.controls;
const CHEVRON_COLLAPSED = '\u203A';
const CHEVRON_EXPANDED = '\u2304';

// The boat order of a section: its own log ids, then every other log of the payload.
export function raceSectionBoatOrder(section, logs) {
  const known = new Set();
  const order = [];
  const ids = new Set(logs.map((log) => log.logId));
  for (const id of Array.isArray(section.logIds) ? section.logIds : []) {
    if (ids.has(id) && !known.has(id)) { known.add(id); order.push(id); }
  }
  for (const log of logs) if (!known.has(log.logId)) { known.add(log.logId); order.push(log.logId); }
  return order;
}

export const raceBoatName = (log) => (log?.shortName || log?.teamName || T.unnamed);
export const raceValuesLabel = (count) => (count > 0 ? `${C.values} ${count}` : C.values);

// elements: {root}; state: the window state; listeners: {on(target, type, fn)}; openValues():
// the values picker; readableTextColor(color, mode): the text colour of a boat colour.
// afterRender(content): the page's readability decoration of the drawn tables.
export function createRaceUi({ root, state, listeners, openValues = () => {}, readableTextColor = (color) => color, onSettingsChange = () => {}, afterRender = () => {}, documentRef }) {
  const doc = documentRef ?? root.ownerDocument;
  const el = (tag, attrs = {}, text) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  };
  let payload = null;
  let mounted = false;
  const toolbar = el('div', { class: 'race-toolbar' });
  const summary = el('div', { class: 'race-summary', 'data-race': 'summary' });
  const valuesButton = el('button', { type: 'button', 'data-race': 'values' }, C.values);
  const compactAll = el('button', { type: 'button', 'data-race': 'compact-all' }, C.compactAll);
  const expandAll = el('button', { type: 'button', 'data-race': 'expand-all' }, C.expandAll);
  const settingsButton = el('button', { type: 'button', 'data-race': 'settings', 'aria-expanded': 'false' }, C.settings);
  const settings = el('div', { class: 'race-settings', 'data-race': 'settings-panel', hidden: '' });
  const content = el('div', { class: 'race-content', 'data-race': 'content' });

  const help = (id) => CONTRACT.help.topics.find((t) => t.id === id);
  const fontInput = el('input', { type: 'number', 'data-race-setting': 'fontSize', min: CONTRACT.options.fontSize.min, max: CONTRACT.options.fontSize.max, step: CONTRACT.options.fontSize.step, title: help('fontSize').effect });
  const weightInput = el('input', { type: 'number', 'data-race-setting': 'numberWeight', min: CONTRACT.options.numberWeight.min, max: CONTRACT.options.numberWeight.max, step: CONTRACT.options.numberWeight.step, title: help('numberWeight').effect });
  const colorSelect = el('select', { 'data-race-setting': 'textColorMode', title: help('textColorMode').effect });
  for (const mode of CONTRACT.options.textColorModes) colorSelect.append(el('option', { value: mode.id }, mode.label));
  const labelled = (text, input) => {
    const label = el('label', {}, text);
    label.append(input);
    return label;
  };
  settings.append(labelled(help('fontSize').label, fontInput), labelled(help('numberWeight').label, weightInput), labelled(help('textColorMode').label, colorSelect));

  function applySettings() {
    const prefs = state.getFeatureSettings();
    if (!prefs) return;
    root.style.setProperty('--race-font-size', `${prefs.fontSize}px`);
    root.style.setProperty('--race-number-weight', String(appliedRaceNumberWeight(prefs.numberWeight)));
    fontInput.value = String(prefs.fontSize);
    weightInput.value = String(prefs.numberWeight);
    colorSelect.value = prefs.textColorMode;
  }
  const changeSetting = (patch) => {
    state.setFeatureSettings(patch);
    onSettingsChange();
    render();
  };

  function cellElement(row, cell, log, monochrome) {
    const td = el('td', { class: `race-value-cell race-cell-${cell.sign || 'empty'}${cell.baseline ? ' race-cell-baseline' : ''}`, 'data-log-id': log.logId });
    if (cell.title) td.title = cell.title;
    if (log.color) {
      td.style.borderLeftColor = log.color;
      if (!monochrome) {
        const text = readableTextColor(log.color);
        if (text) td.style.color = text;
      }
    }
    const split = row.format === 'time_delta' && cell.baseline ? splitRaceClock(cell.displayValue) : null;
    if (split) {
      td.append(el('span', { class: 'race-clock' }, split.clock), el('span', { class: 'race-clock-zone' }, split.rest));
    } else td.textContent = cell.displayValue ?? '';
    return td;
  }

  function sectionBlock(section, logs, monochrome) {
    const id = String(section.id);
    const collapsed = state.isSectionCollapsed(id);
    const block = el('section', { class: 'race-section', 'data-race-section': id });
    const toggle = el('button', { type: 'button', class: 'race-section-toggle', 'aria-expanded': collapsed ? 'false' : 'true', title: collapsed ? C.expand : C.compact },
      `${collapsed ? CHEVRON_COLLAPSED : CHEVRON_EXPANDED} ${section.title || T.sectionDefault}`);
    listeners.on(toggle, 'click', () => {
      state.setSectionCollapsed(id, !state.isSectionCollapsed(id));
      render();
    });
    block.append(toggle);
    if (collapsed) return block;
    const rows = Array.isArray(section.rows) ? section.rows : [];
    if (rows.length === 0) {
      block.append(el('p', { class: 'race-no-rows' }, T.noRows));
      return block;
    }
    const logOf = new Map(logs.map((log) => [log.logId, log]));
    const order = raceSectionBoatOrder(section, logs);
    const table = el('table', { class: 'race-table' });
    const head = el('tr');
    head.append(el('th', { class: 'race-corner' }));
    for (const logId of order) {
      const log = logOf.get(logId);
      const th = el('th', { scope: 'col', 'data-log-id': logId });
      th.title = log.teamName || '';
      const swatch = el('span', { class: 'race-swatch' });
      if (log.color) swatch.style.background = log.color;
      th.append(swatch, doc.createTextNode(raceBoatName(log)));
      head.append(th);
    }
    const thead = el('thead');
    thead.append(head);
    const tbody = el('tbody');
    for (const row of rows) {
      const tr = el('tr', { 'data-race-row': row.key });
      tr.append(el('th', { scope: 'row', class: 'race-row-label' }, row.label || row.key));
      const cells = Array.isArray(row.cells) ? row.cells : [];
      for (const logId of order) {
        const cell = cells.find((c) => c.logId === logId) ?? { logId, sign: 'empty', displayValue: '-', title: '' };
        tr.append(cellElement(row, cell, logOf.get(logId), monochrome));
      }
      tbody.append(tr);
    }
    table.append(thead, tbody);
    block.append(table);
    return block;
  }

  function render() {
    if (!mounted) return;
    applySettings();
    valuesButton.textContent = raceValuesLabel(state.getMetricKeys().length);
    const p = payload;
    summary.textContent = (p && typeof p.summaryText === 'string' && p.summaryText) || T.noData;
    const sections = Array.isArray(p?.sections) ? p.sections : [];
    const logs = Array.isArray(p?.logs) ? p.logs : [];
    state.retainSectionIds(sections.map((s) => s.id));
    if (p?.coreError) {
      content.replaceChildren(el('p', { class: 'race-message race-error', 'data-race': 'message' }, p.errorMessage || T.coreUnavailable));
      return;
    }
    if (logs.length === 0 || sections.length === 0) {
      content.replaceChildren(el('p', { class: 'race-message', 'data-race': 'message' }, (p && p.emptyReason) || T.noData));
      return;
    }
    const monochrome = state.getFeatureSettings()?.textColorMode === 'monochrome';
    content.replaceChildren(...sections.map((section) => sectionBlock(section, logs, monochrome)));
    afterRender(content);
  }

  return Object.freeze({
    mount() {
      if (mounted) return;
      mounted = true;
      toolbar.append(valuesButton, compactAll, expandAll, settingsButton);
      root.replaceChildren(toolbar, summary, settings, content);
      listeners.on(valuesButton, 'click', () => openValues(valuesButton));
      listeners.on(compactAll, 'click', () => { state.setAllSectionsCollapsed((payload?.sections ?? []).map((s) => s.id), true); render(); });
      listeners.on(expandAll, 'click', () => { state.setAllSectionsCollapsed((payload?.sections ?? []).map((s) => s.id), false); render(); });
      listeners.on(settingsButton, 'click', () => {
        const open = settings.hasAttribute('hidden');
        if (open) settings.removeAttribute('hidden'); else settings.setAttribute('hidden', '');
        settingsButton.setAttribute('aria-expanded', open ? 'true' : 'false');
      });
      listeners.on(fontInput, 'change', () => changeSetting({ fontSize: Number(fontInput.value) }));
      listeners.on(weightInput, 'change', () => changeSetting({ numberWeight: Number(weightInput.value) }));
      listeners.on(colorSelect, 'change', () => changeSetting({ textColorMode: colorSelect.value }));
      render();
    },
    update(next) {
      payload = next !== null && typeof next === 'object' ? next : null;
      render();
    },
    render,
    getPayload: () => payload,
    getExportSnapshot: (labels = []) => ({
      payload,
      lines: [summary.textContent, labels.length ? `Values: ${labels.join(', ')}` : ''].filter((line) => line !== ''),
      summaryElement: summary,
    }),
    unmount() {
      mounted = false;
      root.replaceChildren();
    },
  });
}
