// The track window's settings panel, built from the presentation contract's sections and controls:
// one page element per control, visibility rules, the panel's own value rules when it is read,
// and change notifications to the controller. Metric names are set as text.
import { TillerwiseTrackPresentationContract } from '../../services/track-scene/presentation-contract.js';

export const TRACK_CONTROL_ELEMENTS = Object.freeze({
  showBoatShapes: { id: 'trackNewCoreShowBoatsToggleWindow' },
  boatRotationMode: { id: 'trackNewBoatRotationModeWindow' },
  teamNameMode: { id: 'trackNewTeamNameModeWindow' },
  teamNameAbbreviationMinChars: { id: 'trackNewTeamNameAbbreviationMinWindow' },
  teamNameAbbreviationMaxChars: { id: 'trackNewTeamNameAbbreviationMaxWindow' },
  teamNameFullMaxChars: { id: 'trackNewTeamNameFullMaxWindow' },
  showValuesAlongTrack: { id: 'trackValuesAlongTrackToggle' },
  valuesAlongTrackMetricKey: { id: 'trackValuesAlongTrackMetric', valueId: 'trackValuesAlongTrackCurrent' },
  valuesAlongTrackDensityPercent: { id: 'trackValuesAlongTrackDensity', valueId: 'trackValuesAlongTrackDensityValue', input: 'range', scale: 1, suffix: '%' },
  showValues: { id: 'trackNewCoreShowValuesToggleWindow' },
  boatLabelStyle: { id: 'trackNewBoatLabelStyleWindow' },
  boatLabelValueKey: { id: 'trackNewValueMetricBtnWindow', valueId: 'trackNewValueMetricCurrentWindow' },
  showStartLineDistance: { id: 'trackNewStartLineDistanceWindow' },
  showDistanceLines: { id: 'trackNewCoreShowDistanceToggleWindow' },
  distanceLineScope: { id: 'trackNewDistanceLineScopeWindow' },
  showManeuverNumbers: { id: 'trackNewCoreShowManeuverNumbersToggleWindow' },
  maneuverNumberMetricMode: { id: 'trackNewCoreManeuverNumberMetricModeSelect' },
  showSegmentWinners: { id: 'trackNewSegmentWinnersToggleWindow' },
  segmentWinnersSegmentCount: { id: 'trackNewSegmentCountInputWindow' },
  showLegPodium: { id: 'trackNewHighlightTop3ToggleWindow' },
  showPodiumBadges: { id: 'trackNewPodiumBadgesToggleWindow' },
  podiumHaloStyle: { id: 'trackNewPodiumHaloStyleWindow' },
  gateBiasMode: { id: 'trackNewGateBiasModeWindow' },
  percentileColoringEnabled: { id: 'trackNewColorEnableWindow' },
  trackColorValueKey: { id: 'trackNewColorMetricBtnWindow', valueId: 'trackNewColorMetricCurrentWindow' },
  percentilePalette: { id: 'trackNewColorPaletteSelectWindow' },
  percentileScope: { id: 'trackNewColorScopeSelectWindow' },
  percentileRankDirection: { id: 'trackNewColorDirectionSelectWindow' },
  percentileShades: { id: 'trackNewColorStepsInputWindow' },
  percentileSmoothing: { id: 'trackNewColorSmoothingInputWindow', valueId: 'trackNewColorSmoothingValueWindow', input: 'range', scale: 1, suffix: '%' },
  percentileIdentityMode: { id: 'trackNewColorIdentityModeWindow' },
  lineThickness: { id: 'trackNewThicknessInputWindow', valueId: 'trackNewThicknessValueWindow', input: 'range', scale: 1, suffix: ' px' },
  overlayTextScale: { id: 'trackNewOverlayTextScaleInputWindow', valueId: 'trackNewOverlayTextScaleValueWindow', input: 'range', scale: 100, suffix: '%' },
  showMap: { id: 'trackNewShowMapToggleWindow' },
  mapStyle: { id: 'trackNewMapStyleWindow' },
});
const PICKER_KEYS = new Set(['boatLabelValueKey', 'trackColorValueKey', 'valuesAlongTrackMetricKey']);
const PAINTER_EVENTS = Object.freeze({
  showLegPodium: 'track_new:top3_toggle', showPodiumBadges: 'track_new:podium_badges', podiumHaloStyle: 'track_new:podium_halo_style',
});
const MAP_CONTROLS = new Set(['showMap', 'mapStyle']);
const TOGGLE_MISSING_DEFAULT = Object.freeze({ showBoatShapes: true, showValues: true, showDistanceLines: true, showManeuverNumbers: true });

const int = (value) => {
  const number = Number.parseInt(String(value ?? ''), 10);
  return Number.isFinite(number) && number !== 0 ? number : null;
};
const clampInt = (value, lo, hi, fallback) => {
  const n = int(value);
  return n === null ? fallback : Math.min(hi, Math.max(lo, n));
};

// options: documentRef, mount (the element "trackNewOptionsSections"), windowElement, owner (settings
// store), contract, limits {segmentWinnersMinCount, segmentWinnersMaxCount, segmentWinnersDefaultCount},
// getMetricLists () => {color: [...], value: [...]}, getMetricKeys/setMetricKey, onChange(controlId, event),
// isDeveloperMode, onOpenCourse ("Course…" opens the Course panel), courseSource (the window's course source: its choices, race id, file loading and
// status, shown in a "Course" section).
export function createTrackSettingsPanel(options = {}) {
  const doc = options.documentRef;
  const contract = options.contract ?? TillerwiseTrackPresentationContract;
  if (!contract || contract.contractName !== 'TillerwiseTrackPresentationContract' || contract.contractVersion !== 7) {
    throw new Error('Track settings schema requires TillerwiseTrackPresentationContract/v7');
  }
  const owner = options.owner;
  if (!owner || typeof owner.getFeatureSettings !== 'function') throw new Error('Track feature-settings owner is unavailable');
  const limits = { segmentWinnersMinCount: 3, segmentWinnersMaxCount: 30, segmentWinnersDefaultCount: 10, ...(options.limits ?? {}) };
  const mount = options.mount;
  const controls = new Map((contract.controls ?? []).map((control) => [control.id, control]));
  const onChange = (id, event) => {
    try {
      options.onChange?.(id, event);
    } catch {
      // the change itself is stored
    }
  };
  const byId = (id) => mount?.querySelector(`[id="${id}"]`) ?? doc.getElementById(id);
  const el = (tag, attrs = {}, text) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  };
  const metricKeys = () => options.getMetricKeys?.() ?? {};
  let persistTimer = null;

  function render() {
    if (!mount) return false;
    const r = contract.responsive ?? {};
    const win = options.windowElement;
    if (typeof win?.style?.setProperty === 'function') {
      const set = (name, value, fallback) => win.style.setProperty(name, `${Number.isFinite(value) ? value : fallback}px`);
      set('--track-inspector-preferred-width', r.inspectorPreferredWidth, 340);
      set('--track-inspector-minimum-width', r.inspectorMinimumWidth, 320);
      set('--track-inspector-maximum-width', r.inspectorMaximumWidth, 360);
      set('--track-canvas-minimum-width', r.minimumCanvasWidth, 320);
      set('--track-canvas-minimum-height', r.minimumCanvasHeight, 240);
    }
    const rows = [];
    for (const section of contract.settingsSections ?? []) {
      rows.push(el('div', { class: 'track-options-section-title' }, section.label));
      for (const controlId of section.controlIds ?? []) {
        const control = controls.get(controlId);
        if (!control) throw new Error(`Track section ${section.id} references missing control ${controlId}`);
        const adapter = TRACK_CONTROL_ELEMENTS[controlId];
        if (!adapter) throw new Error(`Track control ${controlId} has no web adapter`);
        rows.push(renderRow(control, adapter));
      }
    }
    if (options.courseSource) rows.push(renderCourseSection(options.courseSource));
    const developer = el('div', { 'data-private-feature': 'developerMode' });
    developer.hidden = options.isDeveloperMode?.() !== true;
    developer.append(el('div', { class: 'track-options-section-title' }, 'Developer'));
    const boardRow = el('div', { class: 'row inline' });
    const board = el('input', { type: 'checkbox', id: 'trackNewBoardMovementsToggleWindow' });
    const boardLabel = el('label', { for: 'trackNewBoardMovementsToggleWindow' }, 'Board movement markers (300 mm)');
    board.addEventListener('change', () => onChange('boardMovements', 'track_new:board_movements'));
    boardRow.append(board, boardLabel);
    developer.append(boardRow);
    rows.push(developer);
    mount.replaceChildren(...rows);
    writeSettings(owner.getFeatureSettings());
    return true;
  }

  let courseUnsubscribe = null;
  // The course source row: the source select, the race id of the "static" source, a course file
  // and the status of the last load. Names are set as text.
  function renderCourseSection(source) {
    const section = el('div', { 'data-track-course': 'section' });
    section.append(el('div', { class: 'track-options-section-title' }, 'Course'));
    const row = el('div', { class: 'row', 'data-track-control-id': 'courseSource' });
    row.append(el('label', { for: 'trackNewCourseSourceWindow' }, 'Course source'));
    const select = el('select', { id: 'trackNewCourseSourceWindow' });
    const raceRow = el('div', { class: 'row inline' });
    const raceInput = el('input', { type: 'text', id: 'trackNewCourseRaceIdWindow', inputmode: 'numeric', placeholder: 'Race id', size: '12' });
    raceRow.append(el('label', { for: 'trackNewCourseRaceIdWindow' }, 'Race id'), raceInput);
    const fileRow = el('div', { class: 'row inline' });
    const file = el('input', { type: 'file', id: 'trackNewCourseFileWindow', accept: '.xml,application/xml,text/xml' });
    fileRow.append(el('label', { for: 'trackNewCourseFileWindow' }, 'Course file'), file);
    const statusLine = el('div', { class: 'help', 'data-track-course': 'status', role: 'status' });
    const layers = el('div', { 'data-track-course': 'layers' });
    row.append(select, raceRow, fileRow, statusLine, layers);
    section.append(row);
    if (typeof options.onOpenCourse === 'function') {
      const open = el('button', { type: 'button', 'data-track-course': 'open-panel' }, 'Course\u2026');
      open.addEventListener('click', () => options.onOpenCourse());
      section.append(el('div', { class: 'row inline' }).appendChild(open).parentNode);
    }
    const sync = () => {
      const choices = source.getChoices();
      const value = source.getChoice();
      select.replaceChildren(...choices.map((c) => {
        const option = el('option', { value: c.value }, c.label);
        if (c.value === value) option.selected = true;
        return option;
      }));
      select.value = value;
      raceRow.hidden = value !== 'static';
      if (doc.activeElement !== raceInput) raceInput.value = source.getRaceId();
      statusLine.textContent = source.getStatus();
      // One switch per boundary and mark of the course.
      layers.replaceChildren(...(source.overlay?.layers() ?? []).map((layer, index) => {
        const id = `trackNewCourseLayer${index}`;
        const line = el('div', { class: 'row inline' });
        const box = el('input', { type: 'checkbox', id, 'data-track-course-layer': layer.key });
        box.checked = layer.visible;
        box.addEventListener('change', () => source.overlay.setLayerVisible(layer.key, box.checked));
        line.append(box, el('label', { for: id }, layer.name));
        return line;
      }));
    };
    select.addEventListener('change', () => {
      source.setChoice(select.value);
      sync();
    });
    raceInput.addEventListener('change', () => source.setRaceId(raceInput.value));
    file.addEventListener('change', () => {
      const picked = file.files?.[0];
      if (picked) source.loadFile(picked).finally(() => { file.value = ''; });
    });
    courseUnsubscribe?.();
    courseUnsubscribe = source.subscribe(sync);
    sync();
    source.refreshSaved?.();
    return section;
  }

  function renderRow(control, adapter) {
    const row = el('div', { class: control.kind === 'toggle' ? 'row inline' : 'row', 'data-track-control-id': control.id });
    if (control.visibleWhen) {
      row.setAttribute('data-track-visible-key', control.visibleWhen.key);
      row.setAttribute('data-track-visible-value', String(control.visibleWhen.equals));
    }
    const defaults = contract.defaults ?? {};
    if (control.kind === 'toggle') {
      const input = el('input', { type: 'checkbox', id: adapter.id });
      input.checked = defaults[control.id] === true;
      input.addEventListener('change', () => handleChange(control));
      row.append(input, el('label', { for: adapter.id }, control.label));
      return row;
    }
    if (control.kind === 'metricPicker') {
      const button = el('button', { type: 'button', class: 'window-btn', id: adapter.id }, control.label);
      const current = el('div', { class: 'help', id: adapter.valueId }, '\u2014');
      const picker = el('select', { 'data-track-picker': control.id, 'aria-label': control.label });
      picker.hidden = true;
      button.addEventListener('click', () => openPicker(control.id, picker));
      picker.addEventListener('change', () => {
        picker.hidden = true;
        pickMetric(control.id, picker.value);
      });
      row.append(button, current, picker);
      return row;
    }
    const label = el('label', { for: adapter.id });
    label.append(doc.createTextNode(control.label));
    if (adapter.valueId) {
      label.append(doc.createTextNode(': '));
      label.append(el('span', { id: adapter.valueId }));
      if (adapter.suffix) label.append(doc.createTextNode(adapter.suffix));
    }
    row.append(label);
    const list = Array.isArray(contract.options?.[control.optionsKey]) ? contract.options[control.optionsKey] : null;
    if (list) {
      const select = el('select', { id: adapter.id });
      for (const option of list) select.append(el('option', { value: option.value }, option.label));
      select.value = String(defaults[control.id] ?? '');
      select.addEventListener('change', () => handleChange(control));
      row.append(select);
    } else {
      const range = contract.options?.[control.optionsKey] ?? {};
      const scale = adapter.scale ?? 1;
      const input = el('input', { type: adapter.input ?? 'number', id: adapter.id, min: (range.minimum ?? 0) * scale,
        max: (range.maximum ?? 100) * scale, step: (range.step ?? 1) * scale });
      if ((adapter.input ?? 'number') === 'number') input.style.width = '72px';
      input.value = String((defaults[control.id] ?? 0) * scale);
      input.addEventListener('input', () => showValue(control.id));
      input.addEventListener('change', () => handleChange(control));
      row.append(input);
    }
    return row;
  }

  function showValue(controlId) {
    const adapter = TRACK_CONTROL_ELEMENTS[controlId];
    const input = byId(adapter.id);
    const target = adapter.valueId ? byId(adapter.valueId) : null;
    if (target && input && !PICKER_KEYS.has(controlId)) target.textContent = input.value;
  }

  function availableMetrics(controlId) {
    const lists = options.getMetricLists?.() ?? {};
    const clean = (list) => [...new Set((Array.isArray(list) ? list : []).map((k) => String(k ?? '').trim()).filter((k) => k !== ''))];
    if (controlId === 'trackColorValueKey') return clean(lists.color).length > 0 ? clean(lists.color) : ['vmg'];
    const values = clean(lists.value).map((k) => k.toLowerCase());
    return values.length > 0 ? [...new Set(values)] : ['sog'];
  }

  function openPicker(controlId, picker) {
    const list = availableMetrics(controlId);
    picker.replaceChildren(...list.map((key) => el('option', { value: key }, key)));
    picker.value = currentMetric(controlId) ?? list[0];
    picker.hidden = !picker.hidden;
  }

  function currentMetric(controlId) {
    if (controlId === 'valuesAlongTrackMetricKey') return owner.getFeatureSettings().valuesAlongTrackMetricKey || null;
    return metricKeys()[controlId] ?? null;
  }

  function pickMetric(controlId, value) {
    const list = availableMetrics(controlId);
    const previous = currentMetric(controlId);
    if (value === previous || !list.includes(value)) return false;
    if (controlId === 'valuesAlongTrackMetricKey') {
      owner.setFeatureSettings({ valuesAlongTrackMetricKey: value }, { persist: true });
      onChange(controlId, 'track_new:values_along_track_metric');
    } else {
      options.setMetricKey?.(controlId, value, previous);
      onChange(controlId, controlId === 'trackColorValueKey' ? 'track_new:color_metric' : 'track_new:value_metric');
    }
    syncPickers();
    return true;
  }

  function syncPickers() {
    for (const controlId of PICKER_KEYS) {
      const target = byId(TRACK_CONTROL_ELEMENTS[controlId].valueId);
      if (target) target.textContent = currentMetric(controlId) || '\u2014';
    }
  }

  // The panel read back into a settings snapshot, by the panel's own value rules.
  function readCoreOverlaySnapshot() {
    const stored = owner.getFeatureSettings();
    const value = (id) => byId(TRACK_CONTROL_ELEMENTS[id].id)?.value;
    const checked = (id, fallback) => {
      const input = byId(TRACK_CONTROL_ELEMENTS[id].id);
      return input ? input.checked === true : fallback;
    };
    const pick = (id, allowed, fallback) => (allowed.includes(value(id)) ? value(id) : fallback);
    const abbreviationMax = clampInt(value('teamNameAbbreviationMaxChars'), 1, 8, 3);
    const mapStyles = (contract.options.mapStyles ?? []).map((o) => o.value);
    const gate = String(value('gateBiasMode') ?? '').trim().toLowerCase();
    const textScale = Number(value('overlayTextScale')) / 100;
    const snapshot = {
      ...stored,
      showBoatShapes: checked('showBoatShapes', TOGGLE_MISSING_DEFAULT.showBoatShapes),
      showValues: checked('showValues', true),
      showDistanceLines: checked('showDistanceLines', true),
      showManeuverNumbers: checked('showManeuverNumbers', true),
      showValuesAlongTrack: checked('showValuesAlongTrack', false),
      showStartLineDistance: checked('showStartLineDistance', false),
      showMap: checked('showMap', false),
      showSegmentWinners: checked('showSegmentWinners', false),
      showLegPodium: checked('showLegPodium', stored.showLegPodium),
      showPodiumBadges: checked('showPodiumBadges', stored.showPodiumBadges),
      percentileColoringEnabled: checked('percentileColoringEnabled', stored.percentileColoringEnabled),
      boatRotationMode: pick('boatRotationMode', ['heading', 'both'], 'cog'),
      teamNameMode: pick('teamNameMode', ['hidden', 'abbreviation', 'full'], 'abbreviation'),
      teamNameAbbreviationMaxChars: abbreviationMax,
      teamNameAbbreviationMinChars: clampInt(value('teamNameAbbreviationMinChars'), 1, abbreviationMax, Math.min(2, abbreviationMax)),
      teamNameFullMaxChars: clampInt(value('teamNameFullMaxChars'), 3, 24, 6),
      boatLabelStyle: value('boatLabelStyle') === 'neutral_dot' ? 'neutral_dot' : 'boat_color',
      distanceLineScope: value('distanceLineScope') === 'leader' ? 'leader' : 'all',
      mapStyle: mapStyles.includes(value('mapStyle')) ? value('mapStyle') : 'normal',
      overlayTextScale: Number.isFinite(textScale) && value('overlayTextScale') !== '' ? Math.min(2, Math.max(0.75, textScale)) : 1,
      segmentWinnersSegmentCount: clampInt(value('segmentWinnersSegmentCount'), limits.segmentWinnersMinCount, limits.segmentWinnersMaxCount,
        limits.segmentWinnersDefaultCount),
      gateBiasMode: gate === 'on' ? 'show' : ['show', 'hide', 'auto'].includes(gate) ? gate : 'auto',
      lineThickness: Number(value('lineThickness')) || stored.lineThickness,
      valuesAlongTrackDensityPercent: Number(value('valuesAlongTrackDensityPercent')),
      maneuverNumberMetricMode: value('maneuverNumberMetricMode') || stored.maneuverNumberMetricMode,
      podiumHaloStyle: value('podiumHaloStyle') || stored.podiumHaloStyle,
      percentilePalette: value('percentilePalette') || stored.percentilePalette,
      percentileScope: value('percentileScope') || stored.percentileScope,
      percentileRankDirection: value('percentileRankDirection') || stored.percentileRankDirection,
      percentileShades: clampInt(value('percentileShades'), 3, 20, 10),
      percentileSmoothing: Math.min(100, Math.max(0, Math.round(Number(value('percentileSmoothing')) || 0))),
      percentileIdentityMode: value('percentileIdentityMode') || stored.percentileIdentityMode,
    };
    if (!snapshot.valuesAlongTrackMetricKey && snapshot.showValuesAlongTrack) snapshot.valuesAlongTrackMetricKey = metricKeys().boatLabelValueKey || 'sog';
    if (!snapshot.showValuesAlongTrack && !stored.valuesAlongTrackMetricKey) snapshot.valuesAlongTrackMetricKey = '';
    return snapshot;
  }

  // A settings record written into the controls.
  function writeSettings(settings) {
    const s = { ...settings };
    if (s.teamNameMode === undefined && typeof s.showTeamNames === 'boolean') s.teamNameMode = s.showTeamNames ? 'full' : 'hidden';
    for (const [controlId, adapter] of Object.entries(TRACK_CONTROL_ELEMENTS)) {
      if (PICKER_KEYS.has(controlId) || s[controlId] === undefined) continue;
      const input = byId(adapter.id);
      if (!input) continue;
      if (input.getAttribute('type') === 'checkbox') input.checked = s[controlId] === true;
      else input.value = String(Number(s[controlId]) === s[controlId] ? s[controlId] * (adapter.scale ?? 1) : s[controlId]);
      showValue(controlId);
    }
    syncPickers();
    syncDependentControls();
  }

  function controlValue(controlId) {
    const input = byId(TRACK_CONTROL_ELEMENTS[controlId]?.id);
    if (!input) return undefined;
    return input.getAttribute('type') === 'checkbox' ? String(input.checked) : String(input.value);
  }

  function syncDependentControls() {
    if (!mount) return;
    for (const row of mount.querySelectorAll('[data-track-visible-key]')) {
      const shown = controlValue(row.getAttribute('data-track-visible-key')) === row.getAttribute('data-track-visible-value');
      row.hidden = !shown;
      for (const tag of ['input', 'select', 'button']) for (const input of row.querySelectorAll(tag)) input.disabled = !shown;
    }
  }

  function schedulePersist(delay = 80) {
    if (persistTimer !== null) clearTimeout(persistTimer);
    persistTimer = setTimeout(() => {
      persistTimer = null;
      owner.persist();
    }, delay);
  }

  function handleChange(control) {
    const snapshot = readCoreOverlaySnapshot();
    owner.setFeatureSettings(snapshot);
    writeSettings(owner.getFeatureSettings());
    const id = control.id;
    if (PAINTER_EVENTS[id]) {
      schedulePersist(0);
      onChange(id, PAINTER_EVENTS[id]);
    } else if (id.startsWith('percentile')) {
      schedulePersist();
      onChange(id, 'track_new:color_overlay_toggle');
    } else if (MAP_CONTROLS.has(id)) {
      schedulePersist();
      onChange(id, 'track_new:map_change');
    } else {
      schedulePersist();
      onChange(id, 'track_new:core_overlay_toggle');
    }
  }

  return Object.freeze({
    render,
    readCoreOverlaySnapshot,
    syncCoreOverlayUi() {
      const developer = mount?.querySelector('[data-private-feature="developerMode"]');
      if (developer) developer.hidden = options.isDeveloperMode?.() !== true;
      writeSettings(owner.getFeatureSettings());
    },
    restoreCoreOverlaySnapshot: writeSettings,
    syncDependentControls,
    pickMetric,
    flushPendingPersist() {
      if (persistTimer === null) return false;
      clearTimeout(persistTimer);
      persistTimer = null;
      return owner.persist();
    },
    isBoardMovementsChecked: () => byId('trackNewBoardMovementsToggleWindow')?.checked === true,
    dispose() {
      if (persistTimer !== null) clearTimeout(persistTimer);
      persistTimer = null;
      courseUnsubscribe?.();
      courseUnsubscribe = null;
    },
  });
}
