// The "Cut Races" dialog: the manual cut driven by the time slider (start, prestart, finish
// method and line controls, race details), the review of recording gaps at a finish, the VKX Auto
// tab over the RaceSense plan and, in developer mode, the experimental pane. The dialog plans and
// saves through the application's race cut bridge; every text it draws is set as text.

import { createRaceCutElementFactory } from './race-cut-dom.js';
import { createExperimentalRaceCutUi } from './race-cutter-experimental-ui.js';

const text = (value) => (value === undefined || value === null ? '' : String(value));
const oneLine = (value) => text(value).replace(/[\r\n]+/g, ' ').trim();
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const errorText = (error) => (error && error.message ? error.message : '');
const NEAREST_EVENT_WINDOW_MS = 300000;
const SVG = 'http://www.w3.org/2000/svg';

const FINISH_METHODS = [['reference_updist', 'Reference boat progress'], ['start_line', 'Start line'], ['finish_line', 'Finish line']];
const LINE_MODES = [['nearest', 'Nearest crossing'], ['previous', 'Previous crossing'], ['next', 'Next crossing']];
const LINE_DIRECTIONS = [['starting', 'Starting direction'], ['opposite', 'Opposite direction'], ['any', 'Any direction']];
const REFERENCE_DIRECTIONS = [['same_reference', 'Same as reference'], ['opposite_reference', 'Opposite to reference'], ['any', 'Any direction']];
const GEOMETRIES = [['segment_plus_extension', 'Line and its extension'], ['segment_only', 'Between the ends only']];
const RACE_TYPES = ['WW/LW', 'Reaching Start', 'Coastal', 'Other'];
const GAP_CHOICES = [['last_point', 'Last recorded point'], ['next_point', 'Next recorded point'], ['interpolated', 'Estimated crossing']];

// The race number a title names: "race" or "r" then one to three digits (whole words), else one
// to three digits that end the title after its start, a space, an underscore or a dash.
export function raceNumberFromTitle(title) {
  const value = text(title);
  const patterns = [/(?<![\p{L}\p{N}_])race[\s_-]*(\d{1,3})(?![\p{L}\p{N}_])/iu, /(?<![\p{L}\p{N}_])r[\s_-]*(\d{1,3})(?![\p{L}\p{N}_])/iu, /(?:^|[\s_-])(\d{1,3})$/u];
  for (const pattern of patterns) {
    const match = pattern.exec(value);
    if (match && Number(match[1]) > 0) return Number(match[1]);
  }
  return null;
}

// The "start_time" entry nearest to the slider start within five minutes; ties to the smaller id.
export function nearestStartEvent(events, sliderStartTs) {
  let best = null;
  let bestDistance = Infinity;
  for (const row of Array.isArray(events) ? events : []) {
    if (!isObject(row) || row.type !== 'start_time' || !Number.isFinite(Number(row.tsMs)) || !Number.isFinite(sliderStartTs)) continue;
    const distance = Math.abs(Number(row.tsMs) - sliderStartTs);
    if (distance > NEAREST_EVENT_WINDOW_MS) continue;
    if (distance < bestDistance || (distance === bestDistance && text(row.id) < text(best.id))) {
      best = row;
      bestDistance = distance;
    }
  }
  return best;
}

// The venue every open log shares, else empty.
export function sharedVenue(logs) {
  const venues = (Array.isArray(logs) ? logs : []).map((log) => oneLine(log && log.venueName));
  if (venues.length === 0 || venues.some((v) => v === '')) return '';
  return venues.every((v) => v === venues[0]) ? venues[0] : '';
}

// Hours, minutes and seconds in the zone (UTC when unknown), with the zone's short name.
export function clockText(ms, timeZone = 'UTC') {
  if (!Number.isFinite(ms)) return 'unconfirmed';
  const format = (zone) => new Intl.DateTimeFormat('en-GB', { timeZone: zone, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZoneName: 'short' }).format(new Date(ms));
  try {
    return format(timeZone || 'UTC');
  } catch {
    return format('UTC');
  }
}

// The finish method of the dialog's defaults, or null.
export function defaultFinishMethod(context) {
  const recommended = context.lineProximity && context.lineProximity.recommendedFinishMethod;
  const available = (method) => (method === 'finish_line' ? Boolean(context.finishLine)
    : method === 'start_line' ? Boolean(context.startLine) : method === 'reference_updist' ? context.referenceUpdistAvailable === true : false);
  if (recommended && available(recommended)) return recommended;
  return ['finish_line', 'start_line', 'reference_updist'].find(available) || null;
}

// deps: `documentRef`, `modalId`, `getBridge` (default: the page's global race cut bridge).
export function createRaceCutterUI(deps = {}) {
  const documentRef = deps.documentRef || globalThis.document;
  const modalId = deps.modalId || 'raceCutModal';
  const state = {
    lastLineGeometryMode: 'segment_plus_extension', lastLineMode: 'nearest', lastLineDirection: 'starting',
    referenceMode: 'nearest', referenceDirection: 'same_reference', raceNumberTyped: false, tab: 'manual',
    pendingGapRequest: null, gapChoices: new Map(), lastSailingClass: '', running: false,
  };
  let ui = null;
  let bridge = null;
  let context = null;
  let experimental = null;
  // The guided pane, made on the first visit of its tab when the page gives a maker.
  let guided = null;
  const createGuidedPane = typeof deps.createGuidedPane === 'function' ? deps.createGuidedPane : null;
  let restoreDisabled = null;

  const el = createRaceCutElementFactory(documentRef);
  const option = (value, label) => el('option', { value, text: label });
  const labelled = (label, control, className = '') => el('label', { className: `race-cut-row ${className}`.trim() }, [el('span', { className: 'race-cut-label', text: label }), control]);
  const fillSelect = (select, entries) => select.replaceChildren(...entries.map(([value, label]) => option(value, label)));

  function build() {
    const modal = documentRef.getElementById(modalId);
    if (!modal) return null;
    const card = modal.querySelector('.modal-card') || modal;
    card.classList.add('race-cut-card');
    const head = card.querySelector('.modal-head');
    const body = card.querySelector('.modal-body') || card;
    const topClose = el('button', { type: 'button', className: 'race-cut-close-top', 'aria-label': 'Close Cut Races', title: 'Close', text: '\u00d7' });
    if (head) {
      head.querySelector('.race-cut-close-top')?.remove();
      head.append(topClose);
    }
    const u = { modal, card, body, topClose };
    u.error = el('div', { className: 'race-cut-error', role: 'alert', hidden: true });
    u.tabManual = el('button', { type: 'button', className: 'race-cut-tab', 'data-tab': 'manual', role: 'tab', text: 'Manual' });
    u.tabVkx = el('button', { type: 'button', className: 'race-cut-tab', 'data-tab': 'vkx', role: 'tab', text: 'VKX Auto' });
    u.tabExperimental = el('button', { type: 'button', className: 'race-cut-tab', 'data-tab': 'experimental', role: 'tab', text: 'Experimental RaceSense' });
    u.tabGuided = el('button', { type: 'button', className: 'race-cut-tab', 'data-tab': 'guided', role: 'tab', text: 'Guided', hidden: !createGuidedPane });
    u.tabs = el('div', { className: 'race-cut-tabs', role: 'tablist' }, [u.tabManual, u.tabVkx, u.tabGuided, u.tabExperimental]);

    // Manual tab
    u.startEvent = el('input', { type: 'radio', name: 'raceCutStartSource', value: 'event', className: 'race-cut-start-event' });
    u.startSlider = el('input', { type: 'radio', name: 'raceCutStartSource', value: 'slider', className: 'race-cut-start-slider' });
    u.startHint = el('span', { className: 'race-cut-start-hint' });
    u.prestart = el('input', { type: 'number', min: '0', step: '0.5', className: 'race-cut-prestart' });
    u.finishMethod = el('select', { className: 'race-cut-finish-method' });
    fillSelect(u.finishMethod, FINISH_METHODS);
    u.reference = el('select', { className: 'race-cut-reference' });
    u.referenceDot = el('span', { className: 'race-cut-reference-dot', 'aria-hidden': 'true' });
    u.geometry = el('select', { className: 'race-cut-geometry' });
    fillSelect(u.geometry, GEOMETRIES);
    u.lineMode = el('select', { className: 'race-cut-line-mode' });
    fillSelect(u.lineMode, LINE_MODES);
    u.direction = el('select', { className: 'race-cut-direction' });
    u.raceType = el('select', { className: 'race-cut-race-type' });
    fillSelect(u.raceType, RACE_TYPES.map((t) => [t, t]));
    u.sailingClass = el('select', { className: 'race-cut-sailing-class' });
    u.title = el('input', { type: 'text', className: 'race-cut-title', placeholder: 'e.g. Race 3' });
    u.raceNumber = el('input', { type: 'number', min: '1', step: '1', className: 'race-cut-race-number' });
    u.venue = el('input', { type: 'text', className: 'race-cut-venue' });
    u.comments = el('textarea', { className: 'race-cut-comments', rows: 2 });
    u.referenceRow = labelled('Reference boat', el('span', { className: 'race-cut-reference-wrap' }, [u.referenceDot, u.reference]), 'race-cut-reference-row');
    u.geometryRow = labelled('Line geometry', u.geometry, 'race-cut-geometry-row');
    u.lineModeRow = labelled('Crossing', u.lineMode, 'race-cut-line-mode-row');
    u.directionRow = labelled('Direction', u.direction, 'race-cut-direction-row');
    u.manual = el('div', { className: 'race-cut-pane race-cut-manual', role: 'tabpanel' }, [
      el('fieldset', { className: 'race-cut-start' }, [
        el('legend', { text: 'Start' }),
        el('label', { className: 'race-cut-choice' }, [u.startEvent, el('span', { text: 'Nearest start event' }), u.startHint]),
        el('label', { className: 'race-cut-choice' }, [u.startSlider, el('span', { text: 'Start slider time' })]),
        labelled('Prestart (minutes)', u.prestart),
      ]),
      el('fieldset', { className: 'race-cut-finish' }, [
        el('legend', { text: 'Finish' }),
        labelled('Finish method', u.finishMethod), u.referenceRow, u.geometryRow, u.lineModeRow, u.directionRow,
      ]),
      el('fieldset', { className: 'race-cut-details' }, [
        el('legend', { text: 'Race' }),
        labelled('Title', u.title), labelled('Race number', u.raceNumber), labelled('Venue', u.venue),
        labelled('Race type', u.raceType), labelled('Class', u.sailingClass), labelled('Comments', u.comments),
      ]),
    ]);

    // VKX tab
    u.vkxDataset = el('select', { className: 'race-cut-vkx-dataset' });
    u.vkxDatasetRow = labelled('Start line', u.vkxDataset, 'race-cut-vkx-dataset-row');
    u.vkxRaceNumber = el('input', { type: 'number', min: '1', step: '1', className: 'race-cut-vkx-race-number' });
    u.vkxPrestart = el('input', { type: 'number', min: '0', step: '0.5', className: 'race-cut-vkx-prestart' });
    u.vkxPreview = el('div', { className: 'race-cut-vkx-preview' });
    u.vkx = el('div', { className: 'race-cut-pane race-cut-vkx', role: 'tabpanel', hidden: true }, [
      u.vkxDatasetRow, labelled('Starting race number', u.vkxRaceNumber), labelled('Prestart (minutes)', u.vkxPrestart), u.vkxPreview,
    ]);

    u.experimentalPane = el('div', { className: 'race-cut-pane race-cut-experimental', role: 'tabpanel', hidden: true });
    u.guidedPane = el('div', { className: 'race-cut-pane race-cut-guided', role: 'tabpanel', hidden: true });
    u.gapReview = el('section', { className: 'race-cut-gap-review', hidden: true });
    u.status = el('div', { className: 'race-cut-status', role: 'status', 'aria-live': 'polite' });
    u.cancel = el('button', { type: 'button', className: 'race-cut-cancel', text: 'Cancel' });
    u.cancelGaps = el('button', { type: 'button', className: 'race-cut-cancel-gaps', text: 'Cancel gap review', hidden: true });
    u.run = el('button', { type: 'button', className: 'primary race-cut-run', text: 'Cut Races' });
    u.actions = el('div', { className: 'race-cut-actions' }, [u.cancel, u.cancelGaps, u.run]);
    body.replaceChildren(u.error, u.tabs, u.manual, u.vkx, u.guidedPane, u.experimentalPane, u.gapReview, u.status, u.actions);
    u.manualControls = [u.startEvent, u.startSlider, u.prestart, u.finishMethod, u.reference, u.geometry, u.lineMode, u.direction,
      u.raceType, u.sailingClass, u.title, u.raceNumber, u.venue, u.comments, u.tabVkx, u.tabGuided, u.tabExperimental];

    topClose.addEventListener('click', () => close());
    u.cancel.addEventListener('click', () => close());
    modal.addEventListener('click', (event) => {
      if (event.target === modal) close();
    });
    for (const tab of [u.tabManual, u.tabVkx, u.tabGuided, u.tabExperimental]) tab.addEventListener('click', () => selectTab(tab.dataset.tab));
    u.finishMethod.addEventListener('change', () => showFinishRows());
    u.lineMode.addEventListener('change', () => rememberPick());
    u.direction.addEventListener('change', () => rememberPick());
    u.reference.addEventListener('change', () => paintReferenceDot());
    u.title.addEventListener('input', () => {
      if (state.raceNumberTyped) return;
      const number = raceNumberFromTitle(u.title.value);
      if (number !== null) u.raceNumber.value = String(number);
    });
    u.raceNumber.addEventListener('input', () => {
      state.raceNumberTyped = u.raceNumber.value !== '';
    });
    u.vkxDataset.addEventListener('change', () => renderVkxPreview());
    u.vkxRaceNumber.addEventListener('input', () => renderVkxPreview());
    u.run.addEventListener('click', () => {
      if (state.tab === 'vkx') runVkx();
      else if (state.tab === 'manual') runManual();
    });
    u.cancelGaps.addEventListener('click', () => {
      endGapReview();
      setLocalStatus('Cut cancelled. No race logs were saved.');
    });
    experimental = createExperimentalRaceCutUi({
      pane: u.experimentalPane, documentRef, getBridge: () => bridge, getContext: () => context, setStatus: (message) => setLocalStatus(message),
    });
    return u;
  }

  const setLocalStatus = (message) => {
    if (ui) ui.status.textContent = text(message);
  };
  const appStatus = (message) => {
    if (bridge && typeof bridge.setStatus === 'function') bridge.setStatus(message, true);
  };
  const debug = (message, level) => {
    if (bridge && typeof bridge.appendDebug === 'function') bridge.appendDebug(message, level);
  };
  const zone = () => {
    const logs = context && Array.isArray(context.openLogs) ? context.openLogs : [];
    return oneLine(logs[0] && logs[0].timeZone) || 'UTC';
  };
  const formatTime = (ms) => (bridge && typeof bridge.formatLocalTimestamp === 'function'
    ? text(bridge.formatLocalTimestamp(ms, zone())) : clockText(ms, zone()));

  function showModal(focus) {
    ui.modal.classList.add('visible');
    ui.modal.removeAttribute('hidden');
    if (bridge && typeof bridge.bringPopupToFront === 'function') bridge.bringPopupToFront(ui.modal, 7000);
    else ui.modal.style.zIndex = '7000';
    if (focus && typeof focus.focus === 'function') focus.focus();
  }

  function hideBody(hidden) {
    ui.tabs.hidden = hidden;
    ui.manual.hidden = hidden;
    ui.vkx.hidden = true;
    ui.experimentalPane.hidden = true;
    ui.guidedPane.hidden = true;
    ui.run.hidden = hidden;
  }

  function failOpen(reason) {
    const message = `Could not open Cut Races. ${reason}`;
    hideBody(true);
    ui.error.hidden = false;
    ui.error.textContent = message;
    debug(message, 'ERROR');
    appStatus(message);
    showModal(ui.topClose);
  }

  async function open(givenBridge) {
    if (!ui) ui = build();
    if (!ui) return false;
    endGapReview();
    ui.error.hidden = true;
    ui.error.textContent = '';
    setLocalStatus('');
    bridge = givenBridge || globalThis.TillerwiseRaceCutBridge || null;
    if (!bridge || typeof bridge.getRaceCutContext !== 'function') {
      failOpen('The race cutting controls are unavailable. Restart Tillerwise and try again.');
      return false;
    }
    try {
      context = await bridge.getRaceCutContext();
    } catch (error) {
      context = null;
      debug(`Race cut context failed: ${errorText(error)}`, 'WARN');
    }
    if (!context || !Array.isArray(context.openLogs) || context.openLogs.length === 0) {
      failOpen('Open a log and try again.');
      return false;
    }
    hideBody(false);
    applyDefaults();
    state.tab = 'manual';
    prepareVkxTab();
    showModal(ui.title);
    loadVkxPlan();
    return true;
  }

  async function loadVkxPlan() {
    if (typeof bridge.loadVkxAutoPlan !== 'function') return;
    const asked = context;
    appStatus('Checking VKX RaceSense data...');
    try {
      const plan = await bridge.loadVkxAutoPlan({ startingRaceNumber: 1, prestartMinutes: 2 });
      if (context !== asked) return;
      context.vkxAutoPlan = isObject(plan) ? plan : { datasets: [], explicitCuts: [], counts: {} };
      if (state.tab !== 'experimental') prepareVkxTab();
    } catch (error) {
      debug(`VKX Core plan failed: ${errorText(error) || 'unknown'}`, 'ERROR');
    }
    appStatus('');
  }

  function applyDefaults() {
    const c = context;
    const nearest = nearestStartEvent(c.startEvents, Number(c.sliderStartTs));
    if (nearest) {
      ui.startHint.textContent = `(nearest: ${formatTime(Number(nearest.tsMs))})`;
      ui.startEvent.disabled = false;
      ui.startEvent.checked = true;
    } else {
      ui.startHint.textContent = '(no event within 5 min)';
      ui.startEvent.disabled = true;
      ui.startSlider.checked = true;
    }
    if (ui.prestart.value === '') ui.prestart.value = '2';
    const method = defaultFinishMethod(c);
    if (method === 'start_line' || method === 'finish_line') {
      state.lastLineGeometryMode = 'segment_plus_extension';
      state.lastLineMode = 'next';
      state.lastLineDirection = 'any';
    }
    ui.geometry.value = state.lastLineGeometryMode;
    for (const opt of ui.finishMethod.options) {
      const available = opt.value === 'reference_updist' ? c.referenceUpdistAvailable === true
        : opt.value === 'start_line' ? Boolean(c.startLine) : Boolean(c.finishLine);
      opt.disabled = !available;
      opt.hidden = opt.value === 'reference_updist' && !available;
    }
    ui.finishMethod.value = method || '';
    ui.raceType.value = 'WW/LW';
    const names = [];
    for (const raw of Array.isArray(c.sailingClassNames) ? c.sailingClassNames : []) {
      const name = oneLine(raw);
      if (name !== '' && !names.includes(name)) names.push(name);
    }
    fillSelect(ui.sailingClass, [['__source__', 'Keep source class'], ...names.map((n) => [n, n])]);
    const lastClass = oneLine(c.raceCutSailingClass) || state.lastSailingClass;
    ui.sailingClass.value = names.includes(lastClass) ? lastClass : '__source__';
    state.lastSailingClass = ui.sailingClass.value;
    ui.title.value = '';
    ui.raceNumber.value = '';
    state.raceNumberTyped = false;
    ui.venue.value = sharedVenue(c.openLogs);
    ui.comments.value = '';
    const boats = c.openLogs.filter((log) => oneLine(log.logId) !== '');
    ui.reference.replaceChildren(...boats.map((log) => {
      const opt = option(oneLine(log.logId), oneLine(log.teamName) || 'Unnamed');
      opt.dataset.color = text(log.color);
      return opt;
    }));
    if (boats.length > 0) ui.reference.selectedIndex = 0;
    paintReferenceDot();
    state.referenceMode = 'nearest';
    state.referenceDirection = 'same_reference';
    showFinishRows();
  }

  function paintReferenceDot() {
    const selected = ui.reference.selectedOptions[0];
    ui.referenceDot.style.background = selected ? selected.dataset.color || 'transparent' : 'transparent';
  }

  function firstEnabledMethod() {
    const selected = ui.finishMethod.selectedOptions[0];
    if (selected && !selected.disabled) return;
    const first = [...ui.finishMethod.options].find((o) => !o.disabled);
    ui.finishMethod.value = first ? first.value : '';
  }

  function showFinishRows() {
    firstEnabledMethod();
    const method = ui.finishMethod.value;
    const reference = method === 'reference_updist';
    const line = method === 'start_line' || method === 'finish_line';
    ui.referenceRow.hidden = !reference;
    ui.geometryRow.hidden = !line;
    ui.lineModeRow.hidden = !(reference || line);
    ui.directionRow.hidden = !(reference || line);
    fillSelect(ui.direction, reference ? REFERENCE_DIRECTIONS : LINE_DIRECTIONS);
    ui.lineMode.value = reference ? state.referenceMode : state.lastLineMode;
    ui.direction.value = reference ? state.referenceDirection : state.lastLineDirection;
    ui.geometry.value = state.lastLineGeometryMode;
  }

  function rememberPick() {
    if (ui.finishMethod.value === 'reference_updist') {
      state.referenceMode = ui.lineMode.value;
      state.referenceDirection = ui.direction.value;
    } else {
      state.lastLineMode = ui.lineMode.value;
      state.lastLineDirection = ui.direction.value;
    }
  }

  function datasets() {
    const plan = context && isObject(context.vkxAutoPlan) ? context.vkxAutoPlan : null;
    return plan && Array.isArray(plan.datasets) ? plan.datasets.filter(isObject) : [];
  }

  // The VKX tab from the context's plan; the dialog returns to the manual tab.
  function prepareVkxTab() {
    const sets = datasets();
    ui.tabVkx.hidden = sets.length === 0;
    ui.tabExperimental.hidden = context.experimentalEligible !== true;
    ui.tabs.hidden = sets.length === 0 && context.experimentalEligible !== true && !createGuidedPane;
    ui.vkxDatasetRow.hidden = sets.length <= 1;
    ui.vkxDataset.replaceChildren(...sets.map((d) => option(text(d.id), oneLine(d.label) || text(d.id))));
    if (ui.vkxRaceNumber.value === '') ui.vkxRaceNumber.value = '1';
    if (ui.vkxPrestart.value === '') ui.vkxPrestart.value = '2';
    renderVkxPreview();
    selectTab('manual');
  }

  function renderVkxPreview() {
    const dataset = datasets().find((d) => text(d.id) === ui.vkxDataset.value) || datasets()[0];
    const typed = Number(ui.vkxRaceNumber.value);
    const first = Number.isFinite(typed) && ui.vkxRaceNumber.value !== '' ? Math.max(1, Math.round(typed)) : 1;
    const races = dataset && Array.isArray(dataset.races) ? dataset.races : [];
    ui.vkxPreview.replaceChildren(...races.map((race, i) => {
      const lines = [
        `Race ${first + i} \u2014 gun ${formatTime(Number(race.gunTs))}; end ${formatTime(Number(race.endTs))}`,
        `Boats ${race.boatCoverage ?? 0}/${race.boatTotal ?? 0}; PIN ${Number(race.pinOffsetSeconds ?? 0).toFixed(3)}s; RC ${Number(race.rcOffsetSeconds ?? 0).toFixed(3)}s; finish extension ${Math.round(Number(race.finishLineExtensionMeters ?? 0))}m/side${Number(race.finishFallbackCount) > 0 ? `; EOF fallback ${race.finishFallbackCount}` : ''}`,
      ];
      const skipped = (Array.isArray(race.skippedBoats) ? race.skippedBoats : []).map((b) => oneLine(isObject(b) ? (b.teamName || b.logId) : b)).filter(Boolean);
      if (skipped.length > 0) lines.push(`Skipped: ${skipped.join(', ')}`);
      return el('div', { className: 'race-cut-vkx-race' }, lines.map((line) => el('div', { text: line })));
    }));
  }

  function selectTab(tab) {
    if (state.pendingGapRequest && tab !== 'manual') endGapReview();
    const previous = state.tab;
    state.tab = tab;
    for (const button of [ui.tabManual, ui.tabVkx, ui.tabGuided, ui.tabExperimental]) {
      const active = button.dataset.tab === tab;
      button.classList.toggle('active', active);
      button.setAttribute('aria-selected', active ? 'true' : 'false');
    }
    ui.manual.hidden = tab !== 'manual';
    ui.vkx.hidden = tab !== 'vkx';
    ui.experimentalPane.hidden = tab !== 'experimental';
    ui.guidedPane.hidden = tab !== 'guided';
    ui.run.hidden = tab === 'experimental' || tab === 'guided';
    ui.run.textContent = tab === 'vkx' ? 'Cut VKX Races' : 'Cut Races';
    ui.run.disabled = state.running;
    if (tab === 'experimental' && previous !== 'experimental') experimental.activate();
    if (tab !== 'experimental' && previous === 'experimental') experimental.deactivate();
    if (tab === 'guided' && previous !== 'guided') {
      if (!guided) guided = createGuidedPane({ container: ui.guidedPane, close: () => close() });
      guided?.activate?.();
    }
    if (tab !== 'guided' && previous === 'guided') guided?.deactivate?.();
  }

  function close() {
    endGapReview();
    if (experimental) experimental.cancel();
    if (ui) {
      ui.modal.classList.remove('visible');
      if (state.tab === 'experimental' || state.tab === 'guided') selectTab('manual');
    }
  }

  function manualRequest() {
    const method = ui.finishMethod.value;
    return {
      openLogs: context.openLogs,
      sliderStartTs: Number(context.sliderStartTs),
      sliderEndTs: Number(context.sliderEndTs),
      startEvents: (context.startEvents || []).filter((row) => row.type === 'start_time'),
      prestartMinutes: Number(ui.prestart.value),
      startSource: ui.startEvent.checked && !ui.startEvent.disabled ? 'event' : 'slider',
      finishMethod: method,
      lineGeometryMode: ui.geometry.value,
      lineMode: ui.lineMode.value,
      lineDirection: ui.direction.value,
      referenceLogId: ui.reference.value,
      startLine: context.startLine || null,
      finishLine: context.finishLine || null,
    };
  }

  async function runManual() {
    if (state.running) return;
    const failed = (local, application) => {
      setLocalStatus(local);
      appStatus(application);
    };
    if (!context || !Array.isArray(context.openLogs) || context.openLogs.length === 0) {
      failed('No open logs.', 'Race cut: no open logs.');
      return;
    }
    let request;
    if (state.pendingGapRequest) {
      request = { ...state.pendingGapRequest, gapDecisions: [...state.gapChoices].filter(([, choice]) => choice !== '').map(([key, choice]) => ({ key, choice })) };
    } else {
      let raceNumber = null;
      if (ui.raceNumber.value.trim() !== '') {
        raceNumber = Math.round(Number(ui.raceNumber.value));
        if (!Number.isFinite(raceNumber) || raceNumber <= 0) {
          failed('Race number must be a positive whole number.', 'Race cut failed: invalid race number.');
          return;
        }
      } else {
        raceNumber = raceNumberFromTitle(ui.title.value);
      }
      const venue = oneLine(ui.venue.value);
      let title = oneLine(ui.title.value);
      if (title === '' && raceNumber !== null) title = `Race ${raceNumber}${venue ? ` ${venue}` : ''}`;
      if (!bridge || typeof bridge.runRaceCut !== 'function') {
        failed('Race Cut is unavailable.', 'Race cut failed: Core unavailable.');
        return;
      }
      const method = ui.finishMethod.selectedOptions[0];
      if (!method || method.disabled || ui.finishMethod.value === '') {
        failed('No finish method is available for the current open logs.', 'Race cut failed: no finish method available.');
        return;
      }
      request = {
        ...manualRequest(), title, venueName: venue, raceNumber, comments: oneLine(ui.comments.value), raceType: ui.raceType.value,
        sailingClass: ui.sailingClass.value === '__source__' ? '' : ui.sailingClass.value,
      };
    }
    state.running = true;
    ui.run.disabled = true;
    setLocalStatus('Preparing race cut...');
    state.lastLineGeometryMode = request.lineGeometryMode || state.lastLineGeometryMode;
    if (request.finishMethod === 'reference_updist') {
      state.referenceMode = request.lineMode;
      state.referenceDirection = request.lineDirection;
    } else {
      state.lastLineMode = request.lineMode;
      state.lastLineDirection = request.lineDirection;
    }
    let result;
    try {
      setLocalStatus('Cutting race logs in Core...');
      result = await bridge.runRaceCut(request, {
        onProgress: (progress) => {
          const done = Number(progress && (progress.done ?? progress.completed));
          const total = Number(progress && progress.total);
          if (total > 0 && Number.isFinite(done)) setLocalStatus(`Encoding ${done}/${total}...`);
        },
      });
    } catch (error) {
      const message = errorText(error) || 'Core Race Cut unavailable.';
      state.running = false;
      setLocalStatus(message);
      debug(`Core Race Cut failed: ${message}`, 'ERROR');
      appStatus(`Race cut failed: ${message}`);
      refreshRunButton();
      return;
    }
    state.running = false;
    const r = isObject(result) ? result : {};
    if (r.reason === 'gap_decisions_required') {
      startGapReview(request, r.plan);
      setLocalStatus('Review each recording gap. Nothing has been saved.');
      return;
    }
    if (state.pendingGapRequest) endGapReview();
    if (r.reason === 'incomplete_start_cancelled') {
      setLocalStatus('Cut cancelled. No race logs were saved.');
    } else if (r.ok === false && r.reason === 'core_plan_failed') {
      const error = text(r.error) || 'unknown';
      failed(`Cannot cut: ${error}`, `Race cut failed: ${error}`);
    } else {
      if (ui.sailingClass.value !== state.lastSailingClass && typeof bridge.commitRaceCutSailingClass === 'function') {
        bridge.commitRaceCutSailingClass(ui.sailingClass.value === '__source__' ? '' : ui.sailingClass.value);
        state.lastSailingClass = ui.sailingClass.value;
      }
      const failedPart = Number(r.failed) > 0 ? `, failed ${r.failed}` : '';
      const message = `Race cut done. Added ${r.added ?? 0}, existing ${r.existing ?? 0}, skipped ${r.skipped ?? 0}${failedPart}.`;
      setLocalStatus(message);
      appStatus(message);
    }
    refreshRunButton();
  }

  function refreshRunButton() {
    if (state.pendingGapRequest) {
      const gaps = [...state.gapChoices.values()];
      ui.run.disabled = state.running || gaps.some((choice) => choice === '');
    } else {
      ui.run.disabled = state.running;
    }
  }

  function sketch(gap) {
    const svg = documentRef.createElementNS(SVG, 'svg');
    svg.setAttribute('width', '300');
    svg.setAttribute('height', '170');
    svg.setAttribute('viewBox', '0 0 300 170');
    svg.setAttribute('class', 'race-cut-gap-sketch');
    const route = (Array.isArray(gap.route) ? gap.route : []).filter((p) => isObject(p) && Number.isFinite(Number(p.lat)) && Number.isFinite(Number(p.lon)));
    const estimated = isObject(gap.estimatedPoint) && Number.isFinite(Number(gap.estimatedPoint.lat)) ? gap.estimatedPoint : null;
    const all = [...route, ...(estimated ? [estimated] : [])];
    if (all.length === 0) return svg;
    const lats = all.map((p) => Number(p.lat));
    const lons = all.map((p) => Number(p.lon));
    const minLat = Math.min(...lats);
    const minLon = Math.min(...lons);
    const latRange = Math.max(...lats) - minLat || 1;
    const lonRange = Math.max(...lons) - minLon || 1;
    const x = (p) => 20 + (260 * (Number(p.lon) - minLon)) / lonRange;
    const y = (p) => 150 - (130 * (Number(p.lat) - minLat)) / latRange;
    const polyline = (points, attrs) => {
      if (points.length < 2) return;
      const line = documentRef.createElementNS(SVG, 'polyline');
      line.setAttribute('points', points.map((p) => `${x(p).toFixed(1)},${y(p).toFixed(1)}`).join(' '));
      for (const [k, v] of Object.entries(attrs)) line.setAttribute(k, v);
      svg.append(line);
    };
    const solid = { fill: 'none', stroke: 'currentColor', 'stroke-width': '2' };
    polyline(route.filter((p) => Number(p.ts) <= Number(gap.beforeTs)), solid);
    polyline(route.filter((p) => Number(p.ts) >= Number(gap.afterTs)), solid);
    const ends = [gap.beforePoint, gap.afterPoint].filter((p) => isObject(p) && Number.isFinite(Number(p.lat)) && Number.isFinite(Number(p.lon)));
    polyline(ends, { fill: 'none', stroke: '#f28c28', 'stroke-width': '2', 'stroke-dasharray': '6 4' });
    if (estimated) {
      const dot = documentRef.createElementNS(SVG, 'circle');
      dot.setAttribute('cx', x(estimated).toFixed(1));
      dot.setAttribute('cy', y(estimated).toFixed(1));
      dot.setAttribute('r', '5');
      dot.setAttribute('fill', '#f28c28');
      svg.append(dot);
    }
    return svg;
  }

  function labelOf(entry) {
    const log = context.openLogs.find((l) => oneLine(l.logId) === oneLine(entry.logId));
    return oneLine(log && log.teamName) || oneLine(entry.label) || 'Unnamed';
  }

  function startGapReview(request, plan) {
    const gaps = (plan && Array.isArray(plan.perLog) ? plan.perLog : [])
      .filter((entry) => isObject(entry) && isObject(entry.finishGap) && entry.finishGap.requiresDecision === true);
    if (!state.pendingGapRequest) {
      restoreDisabled = ui.manualControls.map((control) => [control, control.disabled]);
      for (const control of ui.manualControls) control.disabled = true;
    }
    state.pendingGapRequest = request;
    const previous = state.gapChoices;
    state.gapChoices = new Map();
    const cards = gaps.map((entry) => {
      const gap = entry.finishGap;
      const key = text(gap.key);
      state.gapChoices.set(key, previous.get(key) || '');
      const seconds = ((Number(gap.afterTs) - Number(gap.beforeTs)) / 1000).toFixed(1);
      const before = clockText(Number(gap.beforeTs), zone());
      const after = clockText(Number(gap.afterTs), zone());
      const select = el('select', { className: 'race-cut-gap-choice', 'data-gap-key': key, 'aria-label': `Finish boundary for ${labelOf(entry)}` });
      select.append(option('', 'Choose a boundary\u2026'),
        option('last_point', `${GAP_CHOICES[0][1]} \u00b7 ${before}`),
        option('next_point', `${GAP_CHOICES[1][1]} \u00b7 ${after}`),
        option('interpolated', `${GAP_CHOICES[2][1]} \u00b7 ${clockText(Number(gap.estimatedTs), zone())}`));
      select.value = state.gapChoices.get(key);
      select.addEventListener('change', () => {
        state.gapChoices.set(key, select.value);
        refreshRunButton();
      });
      return el('div', { className: 'race-cut-gap-card', 'data-gap-key': key }, [
        el('div', { className: 'race-cut-gap-boat', text: labelOf(entry) }),
        el('div', { className: 'race-cut-gap-span', text: `${seconds}s gap \u00b7 ${before}\u2013${after}` }),
        el('div', { className: 'race-cut-gap-advice', text: gap.recommendation === 'interpolated'
          ? 'Route and speed agree before and after the gap. Interpolation is suggested; confirm your choice.'
          : 'The route through the gap is uncertain. Inspect the preview before choosing.' }),
        sketch(gap),
        el('div', { className: 'race-cut-gap-caption', text: 'Dashed: missing route \u00b7 dot: estimated crossing' }),
        select,
      ]);
    });
    ui.gapReview.replaceChildren(
      el('h3', { text: 'Review recording gaps before saving' }),
      el('p', { text: 'No race logs have been saved. Choose a finish boundary for each boat. Estimated points contain position and time only; finish timing remains uncertain.' }),
      ...cards,
    );
    ui.gapReview.hidden = false;
    ui.cancelGaps.hidden = false;
    ui.run.textContent = 'Confirm boundaries and cut';
    refreshRunButton();
    if (typeof ui.gapReview.scrollIntoView === 'function') ui.gapReview.scrollIntoView({ block: 'nearest' });
  }

  function endGapReview() {
    if (!ui) return;
    if (restoreDisabled) {
      for (const [control, disabled] of restoreDisabled) control.disabled = disabled;
      restoreDisabled = null;
    }
    state.pendingGapRequest = null;
    state.gapChoices = new Map();
    ui.gapReview.hidden = true;
    ui.gapReview.replaceChildren();
    ui.cancelGaps.hidden = true;
    if (state.tab !== 'experimental') ui.run.textContent = state.tab === 'vkx' ? 'Cut VKX Races' : 'Cut Races';
    ui.run.disabled = state.running;
  }

  async function runVkx() {
    if (state.running) return;
    const startingRaceNumber = Number(ui.vkxRaceNumber.value);
    const prestartMinutes = Number(ui.vkxPrestart.value);
    if (!(Number.isFinite(startingRaceNumber) && startingRaceNumber >= 1 && Number.isFinite(prestartMinutes) && prestartMinutes >= 0)) {
      setLocalStatus('Starting race number and prestart must be valid positive values.');
      return;
    }
    if (!bridge || typeof bridge.buildVkxExplicitCuts !== 'function' || typeof bridge.runRaceCut !== 'function') {
      setLocalStatus('VKX race cutter unavailable.');
      return;
    }
    const fail = (message) => {
      setLocalStatus(message);
      appStatus(`VKX race cut failed: ${message}`);
    };
    state.running = true;
    ui.run.disabled = true;
    try {
      const datasetId = ui.vkxDataset.value || text(datasets()[0] && datasets()[0].id);
      const cuts = await bridge.buildVkxExplicitCuts(datasetId, { startingRaceNumber, prestartMinutes });
      const list = Array.isArray(cuts) ? cuts : [];
      if (list.length === 0) {
        setLocalStatus('No eligible VKX boat races to cut.');
        return;
      }
      const ids = new Set(list.map((cut) => oneLine(cut.logId)));
      const logs = context.openLogs.filter((log) => ids.has(oneLine(log.logId)));
      setLocalStatus(`Cutting ${list.length} VKX boat race logs...`);
      const r = await bridge.runRaceCut({ openLogs: logs, explicitCuts: list });
      if (!r || r.ok === false && !(r.added > 0 || r.existing > 0)) {
        fail(text(r && (r.error || r.reason)) || 'VKX Race Cut failed.');
        return;
      }
      const message = `VKX race cut done. Added ${r.added ?? 0}, existing ${r.existing ?? 0}, skipped ${r.skipped ?? 0}${Number(r.failed) > 0 ? `, failed ${r.failed}` : ''}.`;
      setLocalStatus(message);
      appStatus(message);
    } catch (error) {
      const message = errorText(error) || 'VKX race cut failed.';
      debug(`VKX race cut failed: ${message}`, 'WARN');
      fail(message);
    } finally {
      state.running = false;
      refreshRunButton();
    }
  }

  return Object.freeze({ open, close, isOpen: () => Boolean(ui && ui.modal.classList.contains('visible')) });
}

let pageDialog = null;

// Opens the Cut Races dialog over the page's race cut bridge (or `options.bridge`); the start and
// finish entries come from `options.getStartEvents` when given.
export function openRaceCutDialog(options = {}) {
  const bridge = options.bridge || globalThis.TillerwiseRaceCutBridge || null;
  if (bridge && typeof options.getStartEvents === 'function' && typeof bridge.setStartEventsSource === 'function') {
    bridge.setStartEventsSource(options.getStartEvents);
  }
  if (!pageDialog) pageDialog = createRaceCutterUI({ documentRef: options.documentRef || globalThis.document, createGuidedPane: options.createGuidedPane });
  return pageDialog.open(bridge || undefined);
}

globalThis.createRaceCutterUI = createRaceCutterUI;
