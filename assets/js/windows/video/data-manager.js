// The Data Manager: which boats, values and events the video window shows and how its overlay
// looks. Every choice is stored at once as a "data" edit of the media workspace; the overlay's
// look is a display-only edit that needs no new payload.
import { createElementFactory } from '../window-dom.js';

const COLOR_RE = /^#[0-9a-fA-F]{6}$/;
const COLOR_STORE_DELAY_MS = 150;
export const TEXT_SWATCHES = Object.freeze([
  ['White', '#ffffff'], ['Pale yellow (default)', '#f3e6a0'], ['Yellow', '#ffff00'], ['Gold', '#ffc000'], ['Orange', '#ff9900'],
  ['Coral', '#ff7f50'], ['Red', '#ff0000'], ['Dark red', '#c00000'], ['Pink', '#ff66cc'], ['Magenta', '#ff00ff'],
  ['Lavender', '#ccccff'], ['Purple', '#7030a0'], ['Light blue', '#9dc3e6'], ['Sky blue', '#00b0f0'], ['Cyan', '#00ffff'],
  ['Teal', '#008080'], ['Blue', '#0070c0'], ['Light green', '#92d050'], ['Lime', '#00ff00'], ['Green', '#00b050'],
  ['Olive', '#808000'], ['Mint', '#98ff98'], ['Silver', '#c0c0c0'], ['Light grey', '#d9d9d9'], ['Grey', '#808080'],
  ['Dark grey', '#404040'], ['Black', '#000000'], ['Brown', '#996633'], ['Tan', '#d2b48c'], ['Navy', '#002060'],
]);

// The text colour typed or picked: lower-cased "#rrggbb", or null when it is not one.
export function textColorValue(text) {
  const value = typeof text === 'string' ? text.trim() : '';
  return COLOR_RE.test(value) ? value.toLowerCase() : null;
}

export function mountDataManager(mount, api) {
  const windowElement = mount.windowElement;
  const body = windowElement?.querySelector('.window-body');
  if (!windowElement || !body) return null;
  const doc = api.documentRef;
  const view = doc.defaultView;
  const el = createElementFactory(doc);
  let tab = 'data';
  let colorTimer = null;
  let pendingColor = null;

  body.replaceChildren();
  body.classList.add('vm-body');
  body.style.cssText = 'display:flex;flex-direction:column;gap:6px;padding:6px;overflow:auto;font-size:12px';
  const tabs = el('div', { role: 'tablist', style: 'display:flex;gap:4px' });
  const dataTab = el('button', { type: 'button', role: 'tab', 'data-dm': 'tab-data' }, 'Data');
  const eventsTab = el('button', { type: 'button', role: 'tab', 'data-dm': 'tab-events' }, 'Events');
  tabs.append(dataTab, eventsTab);
  const content = el('div', { 'data-dm': 'content', style: 'display:flex;flex-direction:column;gap:6px' });
  const statusLine = el('div', { role: 'status', 'data-dm': 'status', style: 'color:#aebfcb;min-height:14px' });
  body.append(tabs, content, statusLine);

  const settings = () => api.getSettings() ?? {};
  const logs = () => api.getContext()?.logs ?? [];
  const say = (text, error = false) => { statusLine.textContent = text || ''; statusLine.style.color = error ? '#ff8a80' : '#aebfcb'; };

  async function store(fields) {
    try {
      await api.provider.edit('data', fields);
    } catch (error) {
      if (!error?.catalogCommitted) { say(error?.message ?? String(error), true); return; }
    }
    await api.afterEdit();
  }
  const display = () => ({ showData: true, showClock: true, textSize: 'medium', background: 'clear', textColor: '#f3e6a0', ...(settings().display ?? {}) });
  const storeDisplay = (patch) => {
    const next = { ...display(), ...patch };
    api.previewDisplay(next);
    return store({ display: next }).finally(() => api.previewDisplay(null));
  };

  function checkbox(label, checked, onChange, attrs = {}) {
    const input = el('input', { type: 'checkbox', ...attrs });
    input.checked = checked;
    input.addEventListener('change', () => onChange(input.checked));
    const wrap = el('label', { style: 'display:flex;gap:6px;align-items:center' });
    wrap.append(input, el('span', {}, label));
    return wrap;
  }
  function heading(text) { return el('div', { style: 'font-weight:600;margin-top:6px' }, text); }
  function choiceMap(key, value) {
    const map = {};
    for (const log of logs()) map[log.logId] = value;
    return { [key]: map };
  }

  function renderData() {
    const s = settings();
    const boats = s.boatChoices ?? {};
    const nodes = [heading('Boats')];
    const tools = el('div', { style: 'display:flex;gap:4px' });
    const all = el('button', { type: 'button', 'data-dm': 'boats-all' }, 'All');
    const none = el('button', { type: 'button', 'data-dm': 'boats-none' }, 'None');
    all.addEventListener('click', () => store(choiceMap('boatChoices', true)));
    none.addEventListener('click', () => store(choiceMap('boatChoices', false)));
    tools.append(all, none);
    nodes.push(tools);
    for (const log of logs()) {
      nodes.push(checkbox(log.label || log.logId, boats[log.logId] !== false,
        (checked) => store({ boatChoices: { ...boats, [log.logId]: checked } }), { 'data-dm-boat': log.logId }));
    }
    nodes.push(heading('Reference boat'));
    const reference = el('select', { 'aria-label': 'Reference boat', 'data-dm': 'reference' });
    const selectedLogs = logs().filter((log) => log.selected !== false);
    reference.append(...selectedLogs.map((log) => el('option', { value: log.logId }, log.label || log.logId)));
    reference.value = api.getContext()?.referenceLogId ?? '';
    reference.addEventListener('change', () => store({ referenceLogId: reference.value }));
    nodes.push(reference);
    nodes.push(heading('Values'));
    const chosenKeys = Array.isArray(s.selectedMetricKeys) ? s.selectedMetricKeys : [];
    nodes.push(el('div', { 'data-dm': 'values' }, chosenKeys.join(', ') || 'None'));
    const choose = el('button', { type: 'button', 'data-dm': 'choose-values' }, 'Choose values…');
    choose.addEventListener('click', () => chooseValues());
    const appearance = el('button', { type: 'button', 'data-dm': 'appearance' }, 'Appearance…');
    appearance.addEventListener('click', () => openAppearance());
    nodes.push(choose, appearance);
    content.replaceChildren(...nodes);
  }

  function renderEvents() {
    const s = settings();
    const events = s.timelineEvents ?? {};
    const choices = api.getContext()?.timelineEventChoices ?? [];
    const nodes = [heading('Events on the timeline')];
    for (const choice of choices) {
      nodes.push(checkbox(choice.label, events[choice.key] !== false,
        (checked) => store({ timelineEvents: { ...events, [choice.key]: checked } }), { 'data-dm-event': choice.key }));
    }
    nodes.push(heading('Events of these boats'));
    const tools = el('div', { style: 'display:flex;gap:4px' });
    const all = el('button', { type: 'button', 'data-dm': 'events-all' }, 'Select all');
    const none = el('button', { type: 'button', 'data-dm': 'events-none' }, 'None');
    all.addEventListener('click', () => store(choiceMap('eventBoatChoices', true)));
    none.addEventListener('click', () => store(choiceMap('eventBoatChoices', false)));
    tools.append(all, none);
    nodes.push(tools);
    const choicesByLog = s.eventBoatChoices ?? {};
    for (const log of logs()) {
      nodes.push(checkbox(log.label || log.logId, choicesByLog[log.logId] !== false,
        (checked) => store({ eventBoatChoices: { ...choicesByLog, [log.logId]: checked } }), { 'data-dm-event-boat': log.logId }));
    }
    content.replaceChildren(...nodes);
  }

  function render() {
    dataTab.setAttribute('aria-selected', String(tab === 'data'));
    eventsTab.setAttribute('aria-selected', String(tab === 'events'));
    if (tab === 'events') renderEvents();
    else renderData();
  }

  function modal(title, nodes, onClose) {
    const root = el('div', { class: 'modal visible video-modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': title });
    const card = el('div', { class: 'modal-card video-dialog' });
    const head = el('div', { class: 'modal-head' });
    head.append(el('h2', {}, title));
    const close = el('button', { type: 'button', 'data-dm': 'dialog-close' }, 'Close');
    const finish = () => { root.remove(); onClose?.(); };
    close.addEventListener('click', finish);
    root.addEventListener('keydown', (event) => { if (event.key === 'Escape') finish(); });
    card.append(head, ...nodes, close);
    root.append(card);
    (doc.fullscreenElement ?? doc.body).append(root);
    card.tabIndex = -1;
    card.focus({ preventScroll: true });
    return { root, finish };
  }

  function chooseValues() {
    const available = api.getContext()?.availableMetricKeys ?? [];
    const chosen = new Set(Array.isArray(settings().selectedMetricKeys) ? settings().selectedMetricKeys : []);
    const note = el('div', { class: 'note' }, 'Up to 6 values.');
    const list = el('div', { style: 'display:grid;grid-template-columns:repeat(3,minmax(120px,1fr));gap:2px;max-height:50vh;overflow:auto' });
    for (const key of available) {
      list.append(checkbox(key, chosen.has(key), (checked) => {
        if (checked) chosen.add(key); else chosen.delete(key);
        if (chosen.size > 6) { chosen.delete(key); note.textContent = 'Up to 6 values.'; render(); return; }
        const ordered = [...(settings().selectedMetricKeys ?? []).filter((k) => chosen.has(k)), ...[...chosen].filter((k) => !(settings().selectedMetricKeys ?? []).includes(k))];
        store({ selectedMetricKeys: ordered });
      }, { 'data-dm-value': key }));
    }
    modal('Choose values', [note, list], () => render());
  }

  function openAppearance() {
    const d = display();
    const nodes = [];
    nodes.push(checkbox('Show data', d.showData, (v) => storeDisplay({ showData: v }), { 'data-dm': 'show-data' }));
    nodes.push(checkbox('Show clock', d.showClock, (v) => storeDisplay({ showClock: v }), { 'data-dm': 'show-clock' }));
    const size = el('select', { 'aria-label': 'Text size', 'data-dm': 'text-size' });
    size.append(...[['small', 'Small'], ['medium', 'Medium'], ['large', 'Large']].map(([v, l]) => el('option', { value: v }, l)));
    size.value = d.textSize;
    size.addEventListener('change', () => storeDisplay({ textSize: size.value }));
    const background = el('select', { 'aria-label': 'Background', 'data-dm': 'background' });
    background.append(...[['clear', 'Clear'], ['subtle', 'Subtle'], ['strong', 'Strong']].map(([v, l]) => el('option', { value: v }, l)));
    background.value = d.background;
    background.addEventListener('change', () => storeDisplay({ background: background.value }));
    nodes.push(el('label', {}, 'Text size'), size, el('label', {}, 'Background'), background);
    const swatches = el('div', { style: 'display:grid;grid-template-columns:repeat(10,22px);gap:3px' });
    const hex = el('input', { 'aria-label': 'Text colour', value: d.textColor, 'data-dm': 'text-color' });
    const sliders = ['Red', 'Green', 'Blue'].map((name) => el('input', { type: 'range', min: '0', max: '255', 'aria-label': name }));
    const setSliders = (value) => { sliders.forEach((s, i) => { s.value = String(parseInt(value.slice(1 + i * 2, 3 + i * 2), 16)); }); };
    setSliders(d.textColor);
    const changeColor = (text, from) => {
      const value = textColorValue(text);
      if (!value) return;
      if (from !== 'hex') hex.value = value;
      if (from !== 'sliders') setSliders(value);
      pendingColor = value;
      api.previewDisplay({ ...display(), textColor: value });
      view.clearTimeout(colorTimer);
      colorTimer = view.setTimeout(flushColor, COLOR_STORE_DELAY_MS);
    };
    for (const [name, value] of TEXT_SWATCHES) {
      const swatch = el('button', { type: 'button', title: name, 'aria-label': name, style: `width:22px;height:22px;padding:0;background:${value}` });
      swatch.addEventListener('click', () => changeColor(value, 'swatch'));
      swatches.append(swatch);
    }
    hex.addEventListener('input', () => changeColor(hex.value, 'hex'));
    sliders.forEach((s) => s.addEventListener('input', () => changeColor(`#${sliders.map((x) => Number(x.value).toString(16).padStart(2, '0')).join('')}`, 'sliders')));
    nodes.push(el('label', {}, 'Text colour'), swatches, ...sliders, hex);
    modal('Appearance', nodes, () => { flushColor(); render(); });
  }

  function flushColor() {
    view.clearTimeout(colorTimer);
    colorTimer = null;
    if (!pendingColor) return;
    const value = pendingColor;
    pendingColor = null;
    storeDisplay({ textColor: value });
  }
  doc.addEventListener('visibilitychange', () => { if (doc.visibilityState === 'hidden') flushColor(); });

  dataTab.addEventListener('click', () => { tab = 'data'; render(); });
  eventsTab.addEventListener('click', () => { tab = 'events'; render(); });
  const isOpen = () => Boolean(mount.windowShell?.isVisible?.(windowElement.id));
  const observer = new view.MutationObserver(() => { if (isOpen()) render(); });
  observer.observe(windowElement, { attributes: true, attributeFilter: ['style', 'class'] });
  render();
  return Object.freeze({
    render,
    isOpen,
    open({ tab: which } = {}) {
      if (which) tab = which;
      if (!isOpen()) doc.getElementById('showDataManager')?.click();
      render();
    },
    close() { if (isOpen()) doc.getElementById('showDataManager')?.click(); },
    openAppearance,
    dispose() { observer.disconnect(); flushColor(); },
  });
}
