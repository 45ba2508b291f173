// The filters of the main page: the filter state kept as the host feature "filters", the "Legs"
// panel (`filtersPanel`) with one control per filter, and the leg picker (`legQuickOverlay`) with
// its leg buttons, the shared-day rows, the digit keys and the leg preview on the Track window.
import {
  COMMON_POLAR_CHOICES, FILTERS_FEATURE_CONTRACT, FILTERS_FEATURE_ID, FILTERS_FEATURE_VERSION, VALUE_FILTER_MODES,
  createFilterStateRuntime, featureValueWithFilters, normalizeMetricKey,
} from './filter-state.js';
import { collectLegOptions, createLegDigitEntry, dayChooserRows } from './leg-options.js';

const STYLE_ID = '__twFiltersStyles';
const STYLES = `
#filtersPanel{width:min(340px,90vw);max-height:78vh;overflow:auto}
#filtersPanel fieldset{border:1px solid var(--ui-panel-border);border-radius:6px;margin:6px 0;padding:4px 8px 6px}
#filtersPanel legend{color:var(--muted);font-size:11px;padding:0 4px}
#filtersPanel .filter-options{display:flex;flex-wrap:wrap;gap:2px 10px;font-size:12px}
#filtersPanel .filter-row{display:flex;align-items:center;gap:6px;margin:3px 0;font-size:12px}
#filtersPanel .filter-row>span:first-child{min-width:92px;color:var(--muted)}
#filtersPanel input[type=number],#filtersPanel input[type=text],#filtersPanel select{background:var(--bg);color:var(--text);border:1px solid var(--ui-panel-border);border-radius:4px;padding:1px 4px;font-size:12px}
#filtersPanel input[type=number]{width:64px}
#filtersPanel .value-filter-add{flex-wrap:wrap}
#filtersPanel .value-filter-add input[type=text]{width:72px}
#filtersPanel .value-filter-add input[type=number]{width:52px}
#filtersPanel .value-filter-list{list-style:none;margin:2px 0;padding:0;font-size:12px}
#filtersPanel .value-filter-list li{display:flex;justify-content:space-between;gap:6px}
#filtersPanel .filters-actions{display:flex;justify-content:flex-end;margin-top:6px}
.leg-quick-card{max-width:min(520px,92vw);max-height:80vh;overflow:auto;color:var(--text)}
.leg-quick-list{display:flex;flex-wrap:wrap;gap:6px;margin:8px 0}
.leg-quick-list button{padding:3px 10px}
.leg-quick-list button[aria-pressed=true],#legQuickAllBtn[aria-pressed=true]{outline:2px solid #7cc4ff}
.leg-quick-heading{color:var(--muted);font-size:11px;margin:6px 0 0}
.leg-quick-status{color:var(--muted);font-size:12px;min-height:16px}
.leg-quick-empty{color:var(--muted);font-size:12px}
`;

const CHOICE_LABELS = Object.freeze({
  legs: [['both', 'Both'], ['upwind', 'Upwind only'], ['downwind', 'Downwind only'], ['offset', 'Offset only']],
  tacks: [['both', 'Both tacks'], ['starboard', 'Starboard only'], ['port', 'Port only']],
  maneuvers: [['nofilter', 'No maneuver filter'], ['only', 'Maneuvers only'], ['remove', 'Remove maneuvers']],
  roundings: [['nofilter', 'No rounding filter'], ['only', 'Roundings only'], ['remove', 'Remove roundings']],
});
const SELECT_LABELS = Object.freeze({
  roundingMode: [['individual', 'Individual'], ['time', 'Time'], ['overall', 'Overall']],
  roundingSide: [['both', 'Both marks'], ['windward', 'Windward'], ['leeward', 'Leeward']],
  sailGpMode: [['none', 'Any'], ['h1', 'H1'], ['h2', 'H2'], ['foiling', 'Foiling']],
});
const COMMON_POLAR_LABELS = Object.freeze({
  mode: { cluster_radius: 'Cluster radius', density_threshold: 'Density threshold', top_percentage: 'Top percentage' },
  grouping: { global: 'Global', boat: 'Per boat' },
});
const TRANSITIONS = Object.freeze([['h1f', 'H1 → foiling'], ['h2f', 'H2 → foiling'], ['h2h1', 'H2 → H1']]);

function element(doc, tag, attrs = {}, text) {
  const node = doc.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === true) node.setAttribute(name, '');
    else if (value !== false && value !== undefined && value !== null) node.setAttribute(name, String(value));
  }
  if (text !== undefined) node.textContent = text;
  return node;
}

// options: documentRef, hostRuntime (readFeatureSettings, updateFeatureSettings), onChange(change),
// scheduler ({setTimeout, clearTimeout}), debugLog.
export function createPageFilters(options = {}) {
  const doc = options.documentRef;
  const debugLog = options.debugLog ?? (() => {});
  const host = options.hostRuntime ?? null;
  const scheduler = options.scheduler ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };
  const listeners = [];
  const on = (target, type, handler) => {
    target.addEventListener(type, handler);
    listeners.push(() => target.removeEventListener(type, handler));
  };
  let panelApi = null;
  let pickerApi = null;

  const state = createFilterStateRuntime({
    readStored: () => host?.readFeatureSettings?.(FILTERS_FEATURE_ID) ?? null,
    writeStored: (advanced) => {
      Promise.resolve(host?.updateFeatureSettings?.(FILTERS_FEATURE_ID, FILTERS_FEATURE_CONTRACT, FILTERS_FEATURE_VERSION,
        (current) => featureValueWithFilters(current, advanced))).catch((error) => debugLog(`[filters] not kept error=${error?.message ?? error}`, 'WARN'));
    },
    onChange: (change) => {
      panelApi?.sync();
      pickerApi?.render();
      options.onChange?.(change);
    },
  });

  if (doc && !doc.getElementById(STYLE_ID)) {
    const style = element(doc, 'style', { id: STYLE_ID });
    const nonce = doc.querySelector('style[nonce]')?.nonce;
    if (nonce) style.nonce = nonce;
    style.textContent = STYLES;
    doc.head.append(style);
  }

  // ---- the panel ---------------------------------------------------------------------------------
  function mountPanel(panel) {
    const body = panel?.querySelector('.popup-body');
    if (!body) return null;
    const controls = [];
    const radioGroup = (field, legend) => {
      const set = element(doc, 'fieldset', { 'data-filter': field });
      set.append(element(doc, 'legend', {}, legend));
      const row = element(doc, 'div', { class: 'filter-options' });
      for (const [value, label] of CHOICE_LABELS[field]) {
        const input = element(doc, 'input', { type: 'radio', name: `filter-${field}`, value });
        on(input, 'change', () => { if (input.checked) state.setAdvanced({ [field]: value }, { reason: `filter:${field}` }); });
        const wrap = element(doc, 'label');
        wrap.append(input, doc.createTextNode(` ${label}`));
        row.append(wrap);
        controls.push(() => { input.checked = state.getAdvancedFilters()[field] === value; });
      }
      set.append(row);
      return set;
    };
    const select = (entries, read, write, label) => {
      const row = element(doc, 'label', { class: 'filter-row' });
      const node = element(doc, 'select', { 'aria-label': label });
      for (const [value, text] of entries) node.append(element(doc, 'option', { value }, text));
      on(node, 'change', () => write(node.value));
      controls.push(() => { node.value = read(); });
      row.append(element(doc, 'span', {}, label), node);
      return row;
    };
    const number = (field, label, unit) => {
      const row = element(doc, 'label', { class: 'filter-row' });
      const node = element(doc, 'input', { type: 'number', min: '0', step: '1', 'aria-label': label });
      on(node, 'change', () => state.setAdvanced({ [field]: node.value === '' ? null : Number(node.value) }, { reason: `filter:${field}` }));
      controls.push(() => { node.value = String(state.getAdvancedFilters()[field]); });
      row.append(element(doc, 'span', {}, label), node, element(doc, 'span', {}, unit));
      return row;
    };
    const checkbox = (label, read, write) => {
      const row = element(doc, 'label', { class: 'filter-row' });
      const node = element(doc, 'input', { type: 'checkbox' });
      on(node, 'change', () => write(node.checked));
      controls.push(() => { node.checked = read(); });
      row.append(node, doc.createTextNode(` ${label}`));
      return row;
    };
    const advanced = () => state.getAdvancedFilters();
    const setField = (field) => (value) => state.setAdvanced({ [field]: value }, { reason: `filter:${field}` });

    const rounding = radioGroup('roundings', 'Roundings');
    rounding.append(
      select(SELECT_LABELS.roundingMode, () => advanced().roundingMode, setField('roundingMode'), 'Rounding mode'),
      select(SELECT_LABELS.roundingSide, () => advanced().roundingSide, setField('roundingSide'), 'Rounding side'),
      number('roundBeforeM', 'Before mark', 'm'), number('roundAfterM', 'After mark', 'm'), number('roundTimeSec', 'Time window', 's'),
    );

    const sailGp = element(doc, 'fieldset', { 'data-filter': 'sailgp' });
    sailGp.append(element(doc, 'legend', {}, 'SailGP'),
      select(SELECT_LABELS.sailGpMode, () => advanced().sailGpMode, setField('sailGpMode'), 'Mode'),
      checkbox('In race only', () => advanced().sailGpInRaceOnly, setField('sailGpInRaceOnly')));
    const transitions = element(doc, 'div', { class: 'filter-options' });
    for (const [value, label] of TRANSITIONS) {
      transitions.append(checkbox(label, () => advanced().sailGpTransitions.includes(value), (checked) => {
        const list = advanced().sailGpTransitions.filter((item) => item !== value);
        state.setAdvanced({ sailGpTransitions: checked ? [...list, value] : list }, { reason: 'filter:sailGpTransitions' });
      }));
    }
    sailGp.append(transitions);

    const moments = element(doc, 'fieldset', { 'data-filter': 'logMoments' });
    const momentsInput = element(doc, 'input', { type: 'text', placeholder: 'start, gun', 'aria-label': 'Log moments' });
    on(momentsInput, 'change', () => {
      const list = momentsInput.value.split(',').map((item) => item.trim()).filter((item) => item !== '')
        .map((item) => (item.toLowerCase().startsWith('moment:') ? item : `moment:${item}`));
      state.setAdvanced({ logMoments: list }, { reason: 'filter:logMoments' });
    });
    controls.push(() => { momentsInput.value = advanced().logMoments.map((item) => item.slice('moment:'.length)).join(', '); });
    const momentsRow = element(doc, 'label', { class: 'filter-row' });
    momentsRow.append(element(doc, 'span', {}, 'Moments'), momentsInput);
    moments.append(element(doc, 'legend', {}, 'Log moments'), momentsRow);

    const values = element(doc, 'fieldset', { 'data-filter': 'valueFilters' });
    const list = element(doc, 'ul', { class: 'value-filter-list' });
    const keyInput = element(doc, 'input', { type: 'text', placeholder: 'sog', 'aria-label': 'Value key', size: '8' });
    const modeSelect = element(doc, 'select', { 'aria-label': 'Value filter mode' });
    for (const mode of VALUE_FILTER_MODES) modeSelect.append(element(doc, 'option', { value: mode }, mode));
    const minInput = element(doc, 'input', { type: 'number', step: 'any', placeholder: 'min', 'aria-label': 'Minimum' });
    const maxInput = element(doc, 'input', { type: 'number', step: 'any', placeholder: 'max', 'aria-label': 'Maximum' });
    const addButton = element(doc, 'button', { type: 'button' }, 'Add');
    on(addButton, 'click', () => {
      const entry = { key: keyInput.value, mode: modeSelect.value };
      if (minInput.value !== '') entry.min = Number(minInput.value);
      if (maxInput.value !== '') entry.max = Number(maxInput.value);
      if (state.setAdvanced({ valueFilters: [...advanced().valueFilters, entry] }, { reason: 'filter:valueFilters' })) {
        keyInput.value = '';
        minInput.value = '';
        maxInput.value = '';
      }
    });
    controls.push(() => {
      list.replaceChildren(...advanced().valueFilters.map((entry, index) => {
        const item = element(doc, 'li');
        const bounds = entry.mode === 'between' ? `${entry.min} – ${entry.max}` : entry.mode === 'above' ? `≥ ${entry.min}` : `≤ ${entry.max}`;
        const remove = element(doc, 'button', { type: 'button', 'aria-label': `Remove ${entry.key} filter` }, '×');
        on(remove, 'click', () => state.setAdvanced({ valueFilters: advanced().valueFilters.filter((_, i) => i !== index) }, { reason: 'filter:valueFilters' }));
        item.append(element(doc, 'span', {}, `${normalizeMetricKey(entry.key)} ${bounds}`), remove);
        return item;
      }));
    });
    const addRow = element(doc, 'div', { class: 'filter-row value-filter-add' });
    addRow.append(keyInput, modeSelect, minInput, maxInput, addButton);
    values.append(element(doc, 'legend', {}, 'Value filters'), list, addRow);

    const polar = element(doc, 'fieldset', { 'data-filter': 'commonPolar' });
    const setPolar = (field) => (value) => state.setAdvanced({ commonPolar: { [field]: value } }, { reason: `filter:commonPolar.${field}` });
    const slider = element(doc, 'input', { type: 'range', min: '0', max: '100', step: '1', 'aria-label': 'Common polar share' });
    const sliderValue = element(doc, 'span', {});
    on(slider, 'change', () => setPolar('sliderPct')(Number(slider.value)));
    controls.push(() => {
      slider.value = String(advanced().commonPolar.sliderPct);
      sliderValue.textContent = `${Math.round(advanced().commonPolar.sliderPct)} %`;
    });
    const sliderRow = element(doc, 'label', { class: 'filter-row' });
    sliderRow.append(element(doc, 'span', {}, 'Share'), slider, sliderValue);
    polar.append(element(doc, 'legend', {}, 'Common polar'),
      checkbox('Common polar filter', () => advanced().commonPolar.enabled, setPolar('enabled')),
      select(COMMON_POLAR_CHOICES.mode.map((v) => [v, COMMON_POLAR_LABELS.mode[v]]), () => advanced().commonPolar.mode, setPolar('mode'), 'Method'),
      select(COMMON_POLAR_CHOICES.grouping.map((v) => [v, COMMON_POLAR_LABELS.grouping[v]]), () => advanced().commonPolar.grouping, setPolar('grouping'), 'Grouping'),
      sliderRow);

    const actions = element(doc, 'div', { class: 'filters-actions' });
    const reset = element(doc, 'button', { type: 'button', 'data-filters-reset': true, title: 'Reset all filters but the leg (R)' }, 'Reset (R)');
    on(reset, 'click', () => options.onReset?.());
    actions.append(reset);

    body.replaceChildren(radioGroup('legs', 'Legs'), radioGroup('tacks', 'Tacks'), radioGroup('maneuvers', 'Maneuvers'), rounding,
      values, polar, sailGp, moments, actions);
    const sync = () => {
      for (const apply of controls) apply();
    };
    sync();
    panelApi = Object.freeze({ sync });
    return panelApi;
  }

  // ---- the leg picker ----------------------------------------------------------------------------
  // context: getSession(), getTrackWindow(), isTrackVisible().
  function mountPicker(overlay, context = {}) {
    const card = overlay?.querySelector('.leg-quick-card');
    const allButton = overlay?.querySelector('#legQuickAllBtn');
    if (!card || !allButton) return null;
    const session = () => context.getSession?.() ?? null;
    const legList = element(doc, 'div', { class: 'leg-quick-list', 'data-leg-list': 'legs', role: 'group', 'aria-label': 'Legs' });
    const dayHeading = element(doc, 'p', { class: 'leg-quick-heading' }, 'Legs of the day');
    const sharedOnlyBox = element(doc, 'input', { type: 'checkbox' });
    const sharedOnly = element(doc, 'label', { class: 'leg-quick-heading' });
    sharedOnly.append(sharedOnlyBox, doc.createTextNode(' Sailed together only'));
    const dayList = element(doc, 'div', { class: 'leg-quick-list', 'data-leg-list': 'day', role: 'group', 'aria-label': 'Legs of the day' });
    const status = element(doc, 'p', { id: 'legDayPreviewStatus', class: 'leg-quick-status', role: 'status' });
    const typed = element(doc, 'p', { class: 'leg-quick-status', 'data-leg-typed': true });
    card.append(legList, dayHeading, sharedOnly, dayList, typed, status);
    let labels = new Map();

    const isOpen = () => overlay.classList.contains('visible');
    const openLogs = () => (session()?.getOpenLogIds?.() ?? []).map((logId) => ({ logId, projection: session()?.logStore?.get?.(logId) ?? null }));
    const legOptions = () => collectLegOptions(openLogs());
    const preview = () => {
      const track = context.getTrackWindow?.();
      if (!track || typeof track.createLegPreview !== 'function') return null;
      return track.createLegPreview({
        buildSelectionRequest: () => session()?.selectionRequestAdapter?.buildSelectionRequest?.(session().getWindSliderValue?.() ?? 0,
          { reason: 'day-leg-preview', skipFilterRefresh: false, allowFilterRebuild: true }) ?? null,
        isChooserVisible: isOpen,
        getOptionLabel: (id) => labels.get(id) ?? id,
        onStatusText: (text) => { status.textContent = text; },
      });
    };
    const close = () => {
      if (!isOpen()) return;
      overlay.classList.remove('visible');
      digits.reset();
      typed.textContent = '';
      preview()?.clear({ invalidate: true });
    };
    const choose = (value) => {
      state.setSelectedLeg(value, { reason: 'filter:leg' });
      close();
    };
    const digits = createLegDigitEntry({ getLegNumbers: () => legOptions().map((o) => o.legNo), choose, scheduler });
    const legButton = (value, label, extra = {}) => {
      const button = element(doc, 'button', { type: 'button', 'data-leg-value': value, 'aria-pressed': String(state.getSelectedLegFilter() === value), ...extra });
      button.textContent = label;
      labels.set(value, label);
      return button;
    };
    // One listener per event on the card: the buttons are made again on every render.
    const legOf = (event) => event.target?.closest?.('[data-leg-value]') ?? null;
    let hovered = null;
    on(card, 'click', (event) => {
      const button = legOf(event);
      if (button) choose(button.getAttribute('data-leg-value'));
    });
    on(card, 'pointerover', (event) => {
      const button = legOf(event);
      if (!button || button === hovered) return;
      hovered = button;
      if (context.isTrackVisible?.() !== false) preview()?.preview(button.getAttribute('data-leg-value'));
    });
    on(card, 'pointerout', (event) => {
      const button = legOf(event);
      if (!button || button !== hovered || button.contains(event.relatedTarget)) return;
      hovered = null;
      preview()?.clear();
    });
    function render() {
      labels = new Map();
      allButton.setAttribute('aria-pressed', String(state.getSelectedLegFilter() === 'all'));
      const legs = legOptions();
      legList.replaceChildren(...(legs.length > 0 ? legs.map((o) => legButton(o.value, o.label))
        : [element(doc, 'span', { class: 'leg-quick-empty' }, session()?.hasOpenLogs?.() ? 'No legs calculated yet.' : 'Open a log to choose its legs.')]));
      const day = dayChooserRows(session()?.getDayChooser?.() ?? null);
      const byId = new Map(day.rows.map((row) => [row.id, row]));
      const ids = sharedOnlyBox.checked ? day.sharedOrder : day.activityOrder;
      dayList.replaceChildren(...ids.map((id) => legButton(id, byId.get(id).label, { 'data-leg-category': byId.get(id).category })));
      const hasDay = day.rows.length > 0;
      dayHeading.hidden = !hasDay;
      sharedOnly.hidden = !hasDay;
      dayList.hidden = !hasDay;
    }
    on(sharedOnlyBox, 'change', render);
    on(allButton, 'click', () => choose('all'));
    pickerApi = Object.freeze({
      render,
      isOpen,
      open() {
        render();
        overlay.classList.add('visible');
      },
      close,
      toggle() {
        if (isOpen()) close();
        else this.open();
        return isOpen();
      },
      chooseAll: () => choose('all'),
      typeDigit(digit) {
        const outcome = digits.type(digit);
        typed.textContent = outcome.status === 'waiting' ? `Leg ${outcome.typed}\u2026`
          : outcome.status === 'none' ? `No leg ${outcome.typed}` : '';
        return outcome;
      },
      getPreview: preview,
    });
    return pickerApi;
  }

  // The leg kinds by leg number, for the rounding filters.
  function legTypeLabels(getSession) {
    const s = getSession?.();
    const logs = (s?.getOpenLogIds?.() ?? []).map((logId) => ({ logId, projection: s?.logStore?.get?.(logId) ?? null }));
    return Object.fromEntries(collectLegOptions(logs).filter((o) => o.kinds.length > 0).map((o) => [o.value, o.kinds[0]]));
  }

  return Object.freeze({
    state,
    mountPanel,
    mountPicker,
    legTypeLabels,
    getPanel: () => panelApi,
    getPicker: () => pickerApi,
    dispose: () => listeners.splice(0).reverse().forEach((remove) => remove()),
  });
}
