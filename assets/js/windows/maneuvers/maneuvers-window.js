// The four maneuver windows on the window shell: "Maneuvers List", "Maneuver Summary",
// "Maneuver Graph" and "Maneuver Track", their options popups, the special moments editor and
// the PNG export. The tables come through the resident core window client, the graph and the
// track as binary envelopes; the detection settings feed the page's maneuver recompute.
import { createResidentCoreWindowClient } from '../resident-core-window-client.js';
import { adoptWindowStyles, createElementFactory, pageDisplayPreferences } from '../window-dom.js';
import { createPickerSelectionHelpers } from '../../services/selection/value-picker-lists.js';
import { graphBoatColor } from '../../shared/boat-chart-color.js';
import { TillerwiseManeuversPresentationContract as CONTRACT } from './presentation-contract.js';
import { createManeuverTypeSpecsUtils } from './maneuver-type-specs.js';
import { createSpecialMomentDefinitionUtils } from './special-moment-definition-runtime.js';
import { createManeuverCorePayloadRuntime } from './core-payload.js';
import { createAppRenderManeuversUtils } from './render.js';
import { createManeuverWindowsState } from './state.js';
import { createManeuverProjectionRuntimeUtils, normalizeManeuverSailGpFilterModeForType } from './projection-runtime.js';
import { createManeuverAppPolicyRuntime } from './app-policy-runtime.mjs';
import { buildManeuversListRequest, createManeuversEventsConfigRuntime, createManeuversListWindowsRuntime, createManeuverUiRuntime } from './list-runtime.js';
import { canCloseManeuverGraphValue, clampOpacity, clampSmoothing, clampThickness, createManeuverWindowsCoordinator, maneuverGraphValueKeys } from './runtime.js';
import { createManeuverGraphContextMenuRuntime } from './graph-context-menu-runtime.js';
import { fitManeuverExportSize, renderManeuverExportPng } from './export.js';
import { createSpecialMomentEditor } from './special-moment-editor.js';
import { installSurfaceFit } from '../surface-fit.js';

const STYLE_ID = '__twManeuverStyles';
const STYLES = `
.window-body.maneuver-body{display:flex;flex-direction:column;padding:0;overflow:hidden;font-size:12px;position:relative}
.maneuver-toolbar{display:flex;flex-wrap:wrap;gap:4px;padding:4px 6px;align-items:center}
.maneuver-toolbar select,.maneuver-toolbar input,.maneuver-settings-row select,.maneuver-settings-row input[type="text"],.maneuver-settings-row input[type="number"]{font-size:12px;background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.maneuver-toolbar button{font-size:12px}
.maneuver-scroll{flex:1;min-height:0;overflow:auto}
.maneuver-canvas-host{flex:1;min-height:0;position:relative;overflow:auto}
.maneuver-canvas-host canvas{display:block;width:100%}
.maneuver-track-host canvas{height:100%}
.maneuvers-table{border-collapse:collapse;width:100%}
.maneuvers-table th,.maneuvers-table td{padding:var(--mv-pad,4px 6px);white-space:nowrap;border-bottom:1px solid #FFFFFF14}
.maneuvers-table th{position:sticky;top:0;background:#14202A;color:#D7E6F0;text-align:left;font-weight:600}
.maneuvers-table th.sortable{cursor:pointer}
.maneuvers-table tbody tr{cursor:pointer}
.maneuvers-meta,.maneuvers-note,.maneuver-info{padding:2px 6px;opacity:.85}
.maneuver-quick-menu{position:absolute;display:flex;flex-direction:column;gap:2px;padding:4px;background:#14202A;border:1px solid #445;border-radius:4px;min-width:150px}
.maneuver-quick-menu.hidden{display:none}
.maneuver-tack-list{max-height:30%;overflow:auto;padding:2px 6px;font-size:11px}
.maneuver-settings-row{display:flex;gap:6px;align-items:center;margin:4px 0}
`;

const WINDOW_IDS = Object.freeze({ track: 'maneuversTrackWindow', graph: 'maneuversGraphWindow', list: 'maneuversListWindow', summary: 'maneuversSummaryWindow' });
const SMOOTHING_PRESETS = [0, 1, 2, 3, 5, 8, 12];
const PORT_STARBOARD_SOURCES = new Set(['auto', 'twa', 'heel', 'sgp_twa', 'sgp_heel']);

// Host feature "maneuver_detection" as the flat page setting names, and back.
function detectionToFlat(doc) {
  const d = doc && typeof doc === 'object' ? doc : {};
  const flat = {};
  const kind = (name, prefix) => {
    const k = d[name] && typeof d[name] === 'object' ? d[name] : {};
    for (const field of ['minAngleDeg', 'minLateralDistBL', 'preSec', 'postSec', 'sailBeforeSec', 'sailAfterSec']) {
      if (k[field] !== undefined) flat[`${prefix}${field[0].toUpperCase()}${field.slice(1)}`] = k[field];
    }
  };
  kind('tack', 'maneuverTack');
  kind('gybe', 'maneuverGybe');
  if (d.minTimeBetweenTacksSec !== undefined) flat.maneuverTackMinGapSec = d.minTimeBetweenTacksSec;
  if (d.minTimeBetweenGybesSec !== undefined) flat.maneuverGybeMinGapSec = d.minTimeBetweenGybesSec;
  if (typeof d.gybeEnabled === 'boolean') flat.maneuverGybeEnabled = d.gybeEnabled;
  if (d.roundingPreSec !== undefined) flat.maneuverRoundingPreSec = d.roundingPreSec;
  if (d.roundingPostSec !== undefined) flat.maneuverRoundingPostSec = d.roundingPostSec;
  if (Array.isArray(d.specialMoments)) flat.maneuverSpecialMoments = d.specialMoments;
  for (const [key, value] of Object.entries(d)) if (key.startsWith('maneuver') || key === 'sailGpPortStarboardSource') flat[key] = value;
  return flat;
}

// The SailGP filter of one maneuver type with the touch-and-go settings of the flat detection
// settings; a missing setting takes the value the prepared key and the core's filter default
// both use (1, 3, 5, 1 s).
function sailGpFilterForType(d, type) {
  const n = (v, fallback) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : fallback);
  return {
    mode: normalizeManeuverSailGpFilterModeForType(type, d.maneuverSailGpSideChangeFilterMode, d.maneuverSailGpGybeFilterMode),
    mode2AfterHtwOnly: d.maneuverTouchAndGoMode2AfterHtwOnly !== false,
    mode2MinSeconds: n(d.maneuverTouchAndGoMode2MinSec, 1), mode2MaxSeconds: n(d.maneuverTouchAndGoMode2MaxSec, 3),
    mode3ExitSeconds: n(d.maneuverTouchAndGoMode3ExitSec, 5), quickChangeForgivenessSeconds: n(d.maneuverTouchAndGoQuickChangeForgivenessSec, 1),
  };
}

// The tack filter of the stored maneuver detection settings, as the SailGP invert report reads it.
export function sailGpTackFilterOfDetection(detectionDoc) {
  const filter = sailGpFilterForType(detectionToFlat(detectionDoc), 'tack');
  return { mode: filter.mode, settings: filter };
}

export function mountManeuverWindows(options) {
  const doc = options.documentRef;
  const shell = options.windowShell;
  const win = Object.fromEntries(Object.entries(WINDOW_IDS).map(([k, id]) => [k, doc.getElementById(id)]));
  if (!win.track || !win.graph || !win.list || !win.summary) return null;
  const debugLog = options.debugLog || (() => {});
  const session = () => (typeof options.getSession === 'function' ? options.getSession() : null) || {};
  const hostRuntime = options.hostRuntime || null;
  const isVisibleId = (id) => (shell ? shell.isVisible(id) : true);
  const light = () => Boolean(doc.body && doc.body.classList.contains('app-light'));
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);

  // ---- page state and rules ------------------------------------------------------------------
  const state = createManeuverWindowsState();
  const typeSpecs = createManeuverTypeSpecsUtils();
  const moments = createSpecialMomentDefinitionUtils();
  const picker = createPickerSelectionHelpers();
  let activeType = CONTRACT.defaults.activeType;
  const detection = () => detectionToFlat(hostRuntime?.readFeatureSettings?.('maneuver_detection'));
  const projection = createManeuverProjectionRuntimeUtils({
    portstarboardSourceUtils: { resolveSailGpPortStarboardSource: (v) => (PORT_STARBOARD_SOURCES.has(String(v ?? '').trim().toLowerCase()) ? String(v).trim().toLowerCase() : 'auto') },
    geoUtils: { createLocalProjection: () => null },
    typeSpecsUtils: typeSpecs,
  });
  let runtimeSpecs = {};
  const policy = createManeuverAppPolicyRuntime({
    projectionUtils: projection, typeSpecsUtils: typeSpecs, specialMomentUtils: moments,
    actions: {
      normalizePortStarboardSource: (v) => (PORT_STARBOARD_SOURCES.has(String(v ?? '').trim().toLowerCase()) ? String(v).trim().toLowerCase() : 'auto'),
      getSettings: detection, getRuntimeTypeSpecs: () => runtimeSpecs,
      isPrivateFeatureEnabled: () => Boolean(doc.getElementById('sailgpFeatureToggle')?.checked),
    },
  });
  const windAngle = () => {
    const s = session();
    const v = Number(typeof s.getWindSliderValue === 'function' ? s.getWindSliderValue() : 0);
    return Number.isFinite(v) ? v : 0;
  };
  // Boat colours: the colour slots the visual payloads name for each log.
  const slotByLog = new Map();
  const surface = () => (light() ? 'light' : 'dark');
  const logColor = (logId) => (slotByLog.has(logId) ? graphBoatColor(slotByLog.get(logId), surface()) : '');
  const learnSlots = (payload) => {
    let learned = false;
    for (const series of payload?.corePayload?.series || []) {
      if (series.seriesKind !== 'thin' || !series.logId || series.colorSlot === undefined || slotByLog.get(series.logId) === series.colorSlot) continue;
      slotByLog.set(series.logId, series.colorSlot);
      learned = true;
    }
    if (learned) list.drawTables();
  };
  // Event times in the page's time zone (the one the time slider shows), else the log's.
  const timeZone = (row) => session().getDisplayTimeZone?.() || row?.timeZone || 'UTC';
  const formatTime = (ts, row) => {
    try {
      return new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZone: timeZone(row) }).format(new Date(ts));
    } catch {
      return new Date(ts).toISOString().slice(11, 19);
    }
  };
  const hostCall = (name, ...args) => {
    const s = session();
    if (!s.host || typeof s.host[name] !== 'function') return Promise.reject(new Error('No logs are open'));
    const run = () => s.host[name](...args);
    return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
  };

  // ---- DOM -------------------------------------------------------------------------------------
  const typeSelects = [];
  const makeTypeSelect = () => {
    const select = el('select', { 'aria-label': 'Maneuver type', 'data-maneuver': 'type' });
    select.append(el('option', { value: activeType }, 'Tacks'));
    select.addEventListener('change', () => config.maneuverType(select.value));
    typeSelects.push(select);
    return select;
  };
  const bodyOf = (w) => {
    const body = w.querySelector('.window-body');
    body.replaceChildren();
    body.classList.add('maneuver-body');
    return body;
  };
  const screenshotButton = (kind) => {
    const button = el('button', { type: 'button', 'data-window-screenshot': '', 'data-maneuver': 'export', title: `Export the maneuver ${kind} as a PNG image` }, 'PNG');
    button.addEventListener('click', () => exportPng(kind));
    return button;
  };
  // List.
  const listBody = bodyOf(win.list);
  const listBar = el('div', { class: 'maneuver-toolbar' });
  const buttonAll = el('button', { type: 'button', 'data-maneuver': 'select-all' }, 'All');
  const buttonNone = el('button', { type: 'button', 'data-maneuver': 'select-none' }, 'None');
  const buttonInvert = el('button', { type: 'button', 'data-maneuver': 'select-invert' }, 'Invert');
  listBar.append(makeTypeSelect(), buttonAll, buttonNone, buttonInvert, screenshotButton('list'));
  const listHost = el('div', { class: 'maneuver-scroll', 'data-maneuver': 'list-table' });
  const quickMenu = el('div', { class: 'maneuver-quick-menu hidden', 'data-maneuver': 'quick-menu', role: 'menu' });
  listBody.append(listBar, listHost, quickMenu);
  // Summary.
  const summaryBody = bodyOf(win.summary);
  const summaryBar = el('div', { class: 'maneuver-toolbar' });
  summaryBar.append(makeTypeSelect(), screenshotButton('summary'));
  const summaryHost = el('div', { class: 'maneuver-scroll', 'data-maneuver': 'summary-table' });
  summaryBody.append(summaryBar, summaryHost);
  // Graph.
  const graphBody = bodyOf(win.graph);
  const graphBar = el('div', { class: 'maneuver-toolbar' });
  const graphBoat = el('select', { 'aria-label': 'Boat', 'data-maneuver': 'graph-boat', id: 'maneuverGraphBoat' });
  const valuesInput = el('input', { type: 'text', 'aria-label': 'Graph values', 'data-maneuver': 'graph-values', placeholder: 'sog, vmg, heel, pitch', size: '18' });
  graphBar.append(makeTypeSelect(), graphBoat, valuesInput, screenshotButton('graph'));
  const graphInfo = el('div', { class: 'maneuver-info', 'data-maneuver': 'graph-info' });
  const graphHost = el('div', { class: 'maneuver-canvas-host', 'data-maneuver': 'graph-host' });
  const graphCanvas = el('canvas', { 'data-maneuver': 'graph-canvas', id: 'maneuversGraphCanvas' });
  graphHost.append(graphCanvas);
  const tackList = el('div', { class: 'maneuver-tack-list', 'data-maneuver': 'tack-list' });
  graphBody.append(graphBar, graphInfo, graphHost, tackList);
  // Track.
  const trackBody = bodyOf(win.track);
  const trackBar = el('div', { class: 'maneuver-toolbar' });
  const trackBoat = el('select', { 'aria-label': 'Boat', 'data-maneuver': 'track-boat', id: 'maneuverTrackBoat' });
  trackBar.append(makeTypeSelect(), trackBoat, screenshotButton('track'));
  const trackHost = el('div', { class: 'maneuver-canvas-host maneuver-track-host', 'data-maneuver': 'track-host' });
  const trackCanvas = el('canvas', { 'data-maneuver': 'track-canvas', id: 'maneuversTrackCanvas' });
  trackHost.append(trackCanvas);
  trackBody.append(trackBar, trackHost);

  // ---- runtimes --------------------------------------------------------------------------------
  const painters = createAppRenderManeuversUtils({ profiler: { now: () => performance.now() } });
  const ui = createManeuverUiRuntime({ documentRef: doc });
  const core = createManeuverCorePayloadRuntime({ residentHost: () => session().host, resolveColorSlot: (slot) => graphBoatColor(slot, surface()) });
  let listPayload = null;
  let lastGraph = null;
  let lastTrack = null;
  const listClient = createResidentCoreWindowClient({
    feature: 'maneuvers',
    requestContractName: 'TillerwiseManeuversWindowRequest', requestContractVersion: 1,
    payloadContractName: 'TillerwiseManeuversWindowPayload', payloadContractVersion: 1,
    buildRequest: () => buildManeuversListRequest({ listState: state.list, activeType, speedUnit: options.getSpeedUnit?.() ?? 'kn' }),
    invoke: (request) => hostCall('buildManeuversWindowPayload', request),
    createErrorPayload: (message) => ({ coreError: true, errorMessage: message || CONTRACT.copy.error }),
    appendDebugLog: debugLog,
  });
  const list = createManeuversListWindowsRuntime({
    documentRef: doc, listState: state.list,
    elements: { listHost, summaryHost, quickMenu, area: listBody },
    windowClient: listClient,
    reduceCoreSelection: (selectionState, action) => hostCall('reduceManeuverSelection', selectionState, action),
    isVisible: isVisibleId, formatTime, logColor, debugLog,
    onChanged: (reason) => redraw(reason),
    scheduleSoon: () => setTimeout(() => redraw('maneuvers:selection_soon'), 30),
    onPayload: (payload) => {
      listPayload = payload;
      runtimeSpecs = {};
      activeType = payload.activeType || activeType;
      // The types the open logs' maneuver summaries hold.
      const held = new Set(['tack', 'gybe']);
      for (const id of session().getOpenLogIds?.() ?? []) {
        for (const key of Object.keys(session().logStore?.get?.(id)?.maneuverSummary?.typeSpecs ?? {})) held.add(String(key).toLowerCase());
      }
      ui.refreshTypeOptions(typeSelects, (payload.typeOptions || []).filter((t) => held.has(t.type) || Number(t.eventCount) > 0), activeType, {
        gybeEnabled: detection().maneuverGybeEnabled !== false, privateEnabled: Boolean(doc.getElementById('sailgpFeatureToggle')?.checked),
        labelOf: (t) => t.label || typeSpecs.getSpec(t.type).label,
      });
      refreshBoats();
      visuals.renderCommitted();
    },
  });
  const config = createManeuversEventsConfigRuntime({
    listState: state.list,
    setActiveType: (type) => {
      activeType = type;
      for (const select of typeSelects) select.value = type;
      syncSettingsUi();
    },
    hideQuickMenu: () => list.hideQuickMenu(),
    schedulePersist: (ms) => visuals.schedulePersist(ms),
    rebuild: (reason) => redraw(reason),
    redraw: (reason) => redraw(reason),
    isPrivateEnabled: () => Boolean(doc.getElementById('sailgpFeatureToggle')?.checked),
  });
  buttonAll.addEventListener('click', () => list.applyCoreSelectionAction('select_all'));
  buttonNone.addEventListener('click', () => list.applyCoreSelectionAction('select_none'));
  buttonInvert.addEventListener('click', () => list.applyCoreSelectionAction('select_invert'));

  function refreshBoats() {
    const s = session();
    const ids = typeof s.getOpenLogIds === 'function' ? s.getOpenLogIds() : [];
    const logs = ids.map((id) => {
      const meta = s.logStore?.getMeta?.(id) || {};
      return { logId: id, teamLabel: meta.teamLabel, teamName: String(meta.teamName ?? '').trim() || meta.logName };
    });
    state.graph.boatFilterLogId = ui.refreshBoatOptions([graphBoat], logs, state.graph.boatFilterLogId);
    state.track.boatFilterLogId = ui.refreshBoatOptions([trackBoat], logs, state.track.boatFilterLogId);
  }
  graphBoat.addEventListener('change', () => { state.graph.boatFilterLogId = graphBoat.value; visuals.schedulePersist(); redraw('maneuvers:graph_boat'); });
  trackBoat.addEventListener('change', () => { state.track.boatFilterLogId = trackBoat.value; visuals.schedulePersist(); redraw('maneuvers:track_boat'); });

  // Graph metric list: the values input, else the picker's maneuver values, else the type's values.
  const pickerValues = () => {
    const list0 = hostRuntime?.readFeatureSettings?.('picker')?.pickers?.maneuverValues;
    return Array.isArray(list0) ? picker.normalizeValueSelectionList(list0, 'maneuvers') : [];
  };
  const graphValueKeys = () => maneuverGraphValueKeys(valuesInput.value.trim() || pickerValues().join(','),
    typeSpecs.getSpec(activeType, runtimeSpecs).defaultGraphValues || ['sog', 'vmg', 'heel', 'pitch']);
  function commitGraphValues(keys) {
    valuesInput.value = keys.join(', ');
    hostRuntime?.updateFeatureSettings?.('picker', 'TillerwisePickerState', 1, (current) => ({ v: 1, ...(current || {}), pickers: { ...(current?.pickers ?? {}), maneuverValues: keys } }))
      ?.catch?.((error) => debugLog(`[maneuvers] values not stored error=${error?.message}`, 'WARN'));
    state.graph.lastPaneLayout = [];
    redraw('maneuvers:graph_values');
  }
  valuesInput.addEventListener('change', () => commitGraphValues(graphValueKeys()));

  const windowVisible = (kind) => isVisibleId(WINDOW_IDS[kind]);
  const viewKey = () => [
    `values:${graphValueKeys().join(',')}`, `tableFont:${state.list.fontSizePx}`, `emphasis:${[...state.list.selectedIds].sort().join(',')}`,
    `alternateColors:${[...state.list.alternateColorIds].sort().join(',')}`, `selectedMode:${state.list.selectedDrawMode}`,
    `graphBoat:${state.graph.boatFilterLogId}`, `graphThinSmooth:${state.graph.thinSmoothSec}`, `graphTypicalSmooth:${state.graph.typicalSmoothSec}`,
    `graphClipTravel:${state.graph.thinTracksClipTravelSpan ? 1 : 0}`, `graphShowTypical:${state.graph.showTypicalTrack ? 1 : 0}`,
    `graphShowThin:${state.graph.showThinTracks ? 1 : 0}`, `graphThinOpacity:${Math.round(state.graph.thinTrackOpacity * 100)}`,
    `trackBoat:${state.track.boatFilterLogId}`, `trackThinSmooth:${state.track.thinSmoothSec}`, `trackTypicalSmooth:${state.track.typicalSmoothSec}`,
    `trackSameSide:${state.track.typicalSameSide ? 1 : 0}`, `trackShowTypical:${state.track.showTypicalTrack ? 1 : 0}`,
    `trackPerBoatTypical:${state.track.showPerBoatTypical ? 1 : 0}`, `trackFleetTypical:${state.track.showFleetTypical ? 1 : 0}`,
    `trackSelectedTypical:${state.track.showSelectedTypical ? 1 : 0}`, `trackShowThin:${state.track.showThinTracks ? 1 : 0}`,
    `trackThinOpacity:${Math.round(state.track.thinTrackOpacity * 100)}`,
  ].join('|');
  const sailGpFilterOf = (d) => sailGpFilterForType(d, activeType);
  const requestOptions = () => {
    const r = listPayload || {};
    return {
      activeType, allowedTypeIds: CONTRACT.types.map((t) => t.type), allowedTypePrefixes: [CONTRACT.dynamicTypeDefaults.prefix || 'moment:'],
      selectedEventIds: [...state.list.selectedIds], alternateColorEventIds: [...state.list.alternateColorIds], selectedDrawMode: state.list.selectedDrawMode,
      windAngle: windAngle(), useSailGpTwaCrossing: detection().maneuverUseSailGpTwaCrossing === true,
      sailGpFilter: sailGpFilterOf(detection()),
      revisions: { modelRevision: r.modelRevision, selectionRevision: r.selectionRevision, windRevision: r.windRevision, maneuverRevision: r.maneuverRevision },
      graphState: state.graph, trackState: state.track,
      metricEntries: graphValueKeys(), metricDisplayScales: Object.fromEntries(graphValueKeys().filter((k) => !k.startsWith('!')).map((k) => [k, 1])),
      bearingReference: options.bearingPresentation?.getReference?.() === 'magnetic' ? 'magnetic' : 'true',
    };
  };

  function sizeCanvas(canvas, host, height) {
    const ratio = Math.min(3, Math.max(1, doc.defaultView.devicePixelRatio || 1));
    const w = Math.max(1, Math.floor(host.clientWidth));
    const h = Math.max(1, Math.floor(height ?? host.clientHeight));
    canvas.style.height = `${h}px`;
    if (canvas.width !== Math.round(w * ratio)) canvas.width = Math.round(w * ratio);
    if (canvas.height !== Math.round(h * ratio)) canvas.height = Math.round(h * ratio);
    return { w, h, ratio };
  }
  // The visual windows' empty state: no open log means no points in the selection.
  const selectionPayload = () => ({ selectedCount: typeof session().hasOpenLogs === 'function' && session().hasOpenLogs() ? 1 : 0 });
  function graphArgs(canvas, ctx, payload, size) {
    return {
      targetGraphCanvas: canvas, targetGraphCtx: ctx, graphPayload: payload, selectionPayload: selectionPayload(),
      hostHeight: size.h, hostWidth: size.w, pixelRatio: size.ratio, isLightRenderMode: light,
      maneuverShowThinTracks: state.graph.showThinTracks, maneuverShowTypicalTrack: state.graph.showTypicalTrack,
      maneuverThinTrackOpacity: state.graph.thinTrackOpacity, maneuverGraphLineThickness: state.graph.lineThickness,
      maneuverSelectedDrawMode: state.list.selectedDrawMode, getManeuverWindowSecForType: (t) => policy.getWindowSecForType(t),
      maneuversInfo: canvas === graphCanvas ? graphInfo : null,
      renderManeuverTackList: canvas === graphCanvas ? (events) => ui.renderTackList(tackList, events.map((e) => ({ ...e, ...(eventDetails.get(e.eventId) || {}) })), {
        typeLabel: payload?.kindLabel, formatTime: (ts, e) => (Number.isFinite(Number(ts)) ? formatTime(Number(ts), e) : '-'), colorOf: (e) => logColor(e.logId),
      }) : () => {},
      setManeuverGraphPaneLayout: canvas === graphCanvas ? (layout) => { state.graph.lastPaneLayout = layout; } : () => {},
    };
  }
  function trackArgs(canvas, ctx, payload) {
    return {
      targetTrackCanvas: canvas, targetTrackCtx: ctx, trackPayload: payload, selectionPayload: selectionPayload(), isLightRenderMode: light,
      maneuverShowThinTracks: state.track.showThinTracks, maneuverShowTypicalTrack: state.track.showTypicalTrack,
      maneuverTrackShowPerBoatTypical: state.track.showPerBoatTypical, maneuverTrackShowFleetTypical: state.track.showFleetTypical,
      maneuverTrackShowSelectedTypical: state.track.showSelectedTypical, maneuverTypicalSameSide: state.track.typicalSameSide,
      maneuverSelectedDrawMode: state.list.selectedDrawMode, maneuverThinTrackOpacity: state.track.thinTrackOpacity,
      maneuverTrackLineThickness: state.track.lineThickness,
    };
  }
  // Direction and times of the listed events, for the tack list.
  const eventDetails = new Map();
  function drawGraph(payload) {
    lastGraph = payload;
    learnSlots(payload);
    for (const row of listPayload?.detailRows || []) {
      const dir = (row.cells || []).find((c) => c.key === 'dir')?.textValue || '';
      const [fromTack, toTack] = dir.includes('->') ? dir.split('->') : ['', ''];
      const up = (row.cells || []).find((c) => c.key === 'updistm')?.numericValue;
      eventDetails.set(row.eventId, { eventTs: row.eventTs, fromTack, toTack, timeZone: row.timeZone, values: { updistm: up ?? null } });
    }
    const size = sizeCanvas(graphCanvas, graphHost, graphHost.clientHeight);
    painters.drawManeuverGraph(graphArgs(graphCanvas, graphCanvas.getContext('2d'), payload, size));
  }
  function drawTrack(payload) {
    lastTrack = payload;
    learnSlots(payload);
    sizeCanvas(trackCanvas, trackHost);
    painters.drawManeuverAlignedTrack(trackArgs(trackCanvas, trackCanvas.getContext('2d'), payload));
  }

  const visuals = createManeuverWindowsCoordinator({
    state, storage: options.storage || null,
    getActiveType: () => activeType,
    setActiveType: (type) => { activeType = type; },
    isVisible: windowVisible,
    getContext: () => {
      if (!listPayload) return null;
      return { preparedKey: policy.buildPreparedKey({ selectedKey: `${listPayload.modelRevision}:${listPayload.selectionRevision}:${listPayload.maneuverRevision}`,
        windAngle: windAngle(), activeType, boatFilterLogId: `${state.graph.boatFilterLogId}/${state.track.boatFilterLogId}` }), viewKey: viewKey() };
    },
    prepare: (kind) => (kind === 'graph' ? core.prepareGraph(requestOptions()) : core.prepareTrack(requestOptions())),
    draw: (kind, payload) => (kind === 'graph' ? drawGraph(payload) : drawTrack(payload)),
    runWindowPreparation: typeof globalThis.runWindowPreparation === 'function' ? globalThis.runWindowPreparation : null,
    appendDebugLog: debugLog,
  });

  // Context menu of the graph: close the metric of the pane under the pointer.
  const contextMenu = createManeuverGraphContextMenuRuntime({
    workspace: doc.getElementById('workspace'),
    openContextMenu: options.openContextMenu,
    hideContextMenu: options.hideContextMenu,
    getPaneAt: (clientY) => {
      const box = graphCanvas.getBoundingClientRect();
      const y = clientY - box.top;
      return state.graph.lastPaneLayout.find((p) => y >= p.y0 && y <= p.y1) || null;
    },
    canClose: (key) => canCloseManeuverGraphValue(graphValueKeys(), key),
    close: (key) => {
      const keys = graphValueKeys();
      const at = keys.indexOf(key);
      if (at >= 0) keys.splice(at, 1);
      commitGraphValues(keys);
    },
    valueLabel: (key) => lastGraph?.panes?.find((p) => p.key === key)?.label || key,
  });
  graphCanvas.addEventListener('contextmenu', (event) => contextMenu.onContextMenu(event));

  // ---- settings popups -------------------------------------------------------------------------
  const popupBody = (id) => doc.getElementById(id)?.querySelector('.popup-body') || null;
  const settingsControls = [];
  // `disabled` (optional): when the switch cannot act.
  function check(label, get, set, reason, disabled = () => false) {
    const input = el('input', { type: 'checkbox', 'data-maneuver-setting': label });
    const row = el('label', { class: 'maneuver-settings-row' });
    row.append(input, doc.createTextNode(label));
    settingsControls.push(() => {
      input.checked = get() === true;
      input.disabled = disabled() === true;
    });
    input.addEventListener('change', () => { set(input.checked); visuals.schedulePersist(); syncSettingsUi(); redraw(reason); });
    return row;
  }
  function select(label, choices, get, set, reason) {
    const input = el('select', { 'aria-label': label, 'data-maneuver-setting': label });
    input.append(...choices.map((c) => el('option', { value: c.value }, c.label)));
    const row = el('label', { class: 'maneuver-settings-row' });
    row.append(doc.createTextNode(label), input);
    settingsControls.push(() => { input.value = get(); });
    input.addEventListener('change', () => { set(input.value); visuals.schedulePersist(); syncSettingsUi(); redraw(reason); });
    return row;
  }
  // `atLimit(d)` (optional): the step d (-1 or +1) would leave the range.
  function stepper(label, get, step, reason, atLimit = () => false) {
    const text = el('span', {});
    const minus = el('button', { type: 'button', 'aria-label': `${label} down` }, '−');
    const plus = el('button', { type: 'button', 'aria-label': `${label} up` }, '+');
    const row = el('div', { class: 'maneuver-settings-row' });
    row.append(doc.createTextNode(label), minus, text, plus);
    settingsControls.push(() => {
      text.textContent = get();
      minus.disabled = atLimit(-1) === true;
      plus.disabled = atLimit(1) === true;
    });
    minus.addEventListener('click', () => { step(-1); visuals.schedulePersist(); syncSettingsUi(); redraw(reason); });
    plus.addEventListener('click', () => { step(1); visuals.schedulePersist(); syncSettingsUi(); redraw(reason); });
    return row;
  }
  const stepPreset = (v, d) => (d > 0 ? SMOOTHING_PRESETS.find((p) => p > v) ?? 0 : [...SMOOTHING_PRESETS].reverse().find((p) => p < v) ?? 0);
  const visualPopup = (id, s, prefix) => {
    const body = popupBody(id);
    if (!body) return;
    body.replaceChildren(
      check('Show individual paths', () => s.showThinTracks, (v) => { s.showThinTracks = v; }, `maneuvers:${prefix}_show_thin`),
      check('Show typical', () => s.showTypicalTrack, (v) => { s.showTypicalTrack = v; }, `maneuvers:${prefix}_show_typical`),
      ...(prefix === 'track' ? [
        check('Per-boat typical', () => s.showPerBoatTypical, (v) => { s.showPerBoatTypical = v; }, 'maneuvers:track_per_boat_typical', () => !s.showTypicalTrack),
        check('Fleet typical', () => s.showFleetTypical, (v) => { s.showFleetTypical = v; }, 'maneuvers:track_fleet_typical', () => !s.showTypicalTrack),
        check('Checked maneuvers typical', () => s.showSelectedTypical, (v) => { s.showSelectedTypical = v; }, 'maneuvers:track_checked_typical',
          () => !s.showTypicalTrack || state.list.selectedDrawMode === 'selected_only'),
        check('Same side', () => s.typicalSameSide, (v) => { s.typicalSameSide = v; }, 'maneuvers:track_same_side'),
      ] : []),
      stepper('Thin', () => `Thin ${s.thinSmoothSec}s`, (d) => { s.thinSmoothSec = clampSmoothing(stepPreset(s.thinSmoothSec, d), 0); }, `maneuvers:${prefix}_thin_smooth`,
        (d) => (d < 0 ? s.thinSmoothSec <= 0 : s.thinSmoothSec >= 30)),
      stepper('Typical', () => `Typical ${s.typicalSmoothSec}s`, (d) => { s.typicalSmoothSec = clampSmoothing(stepPreset(s.typicalSmoothSec, d), 2); }, `maneuvers:${prefix}_typical_smooth`,
        (d) => (d < 0 ? s.typicalSmoothSec <= 0 : s.typicalSmoothSec >= 30)),
      stepper('Opacity', () => `${Math.round(s.thinTrackOpacity * 100)}%`, (d) => { s.thinTrackOpacity = clampOpacity(Math.max(0.05, Math.round((s.thinTrackOpacity + d * 0.05) * 100) / 100)); }, `maneuvers:${prefix}_opacity`,
        (d) => (d < 0 ? s.thinTrackOpacity <= 0.05 : s.thinTrackOpacity >= 1)),
      stepper('Line thickness', () => s.lineThickness.toFixed(1), (d) => { s.lineThickness = Math.max(0.5, Math.min(4, Math.round((s.lineThickness + d * 0.1) * 10) / 10)); }, `maneuvers:${prefix}_thickness`,
        (d) => (d < 0 ? s.lineThickness <= 0.5 : s.lineThickness >= 4)),
    );
  };
  visualPopup('maneuversTrackSettingsPopup', state.track, 'track');
  visualPopup('maneuversGraphSettingsPopup', state.graph, 'graph');
  // Clipping to the travel span: only for a travel special moment, else kept off.
  const isTravelMoment = () => {
    if (!moments.isMomentType(activeType)) return false;
    const id = activeType.slice('moment:'.length);
    return moments.normalizeDefinitions(detection().maneuverSpecialMoments).some((d) => d.id === id && d.kind === 'travel');
  };
  const clipRow = check('Clip to travel span', () => state.graph.thinTracksClipTravelSpan, (v) => { state.graph.thinTracksClipTravelSpan = v && isTravelMoment(); },
    'maneuvers:graph_clip_travel');
  settingsControls.push(() => {
    const travel = isTravelMoment();
    clipRow.hidden = !travel;
    if (!travel) state.graph.thinTracksClipTravelSpan = false;
  });
  popupBody('maneuversGraphSettingsPopup')?.append(clipRow);
  const listPopup = popupBody('maneuversListSettingsPopup');
  if (listPopup) {
    listPopup.replaceChildren(
      select('Mode', CONTRACT.options.viewModes, () => state.list.viewMode, (v) => config.viewMode(v), 'maneuvers:list_view_mode'),
      select('Overall Values', CONTRACT.options.aggregateModes, () => state.list.aggregateMode, (v) => config.aggregateMode(v), 'maneuvers:list_aggregate_mode'),
      select('Checked rows', CONTRACT.options.selectedDrawModes, () => state.list.selectedDrawMode, (v) => { state.list.selectedDrawMode = v === 'selected_only' ? 'selected_only' : 'emphasize'; }, 'maneuvers:selected_draw_mode'),
      stepper('Text size', () => `${state.list.fontSizePx}px`, (d) => { state.list.fontSizePx = Math.min(22, Math.max(10, state.list.fontSizePx + d)); }, 'maneuvers:table_font',
        (d) => (d < 0 ? state.list.fontSizePx <= 10 : state.list.fontSizePx >= 22)),
    );
    // Detection: the thresholds and windows of tacks and gybes, kept in the host's detection
    // settings; a change asks for a new detection.
    const DETECTION_FIELDS = [
      ['Tack min angle (°)', 'tack', 'minAngleDeg', 45, 5, 90], ['Tack min gap (s)', null, 'minTimeBetweenTacksSec', 5, 1, 60],
      ['Tack pre (s)', 'tack', 'preSec', 5, 0, 60], ['Tack post (s)', 'tack', 'postSec', 15, 0, 60],
      ['Gybe min angle (°)', 'gybe', 'minAngleDeg', 20, 5, 90], ['Gybe min gap (s)', null, 'minTimeBetweenGybesSec', 5, 1, 60],
      ['Gybe pre (s)', 'gybe', 'preSec', 5, 0, 60], ['Gybe post (s)', 'gybe', 'postSec', 15, 0, 60],
    ];
    const detectionBox = el('div', { 'data-maneuver': 'detection' });
    const detectionInputs = [];
    const readDetection = () => hostRuntime?.readFeatureSettings?.('maneuver_detection') || {};
    for (const [label, group, field, fallback, min, max] of DETECTION_FIELDS) {
      const input = el('input', { type: 'number', min: String(min), max: String(max), step: '1', 'data-detection': `${group ? `${group}.` : ''}${field}`, 'aria-label': label, size: '4' });
      const row = el('label', { class: 'maneuver-settings-row' });
      row.append(doc.createTextNode(label), input);
      detectionBox.append(row);
      detectionInputs.push({ input, group, field, fallback, min, max });
    }
    const gybeToggle = el('input', { type: 'checkbox', 'data-detection': 'gybeEnabled' });
    const gybeRow = el('label', { class: 'maneuver-settings-row' });
    gybeRow.append(gybeToggle, doc.createTextNode('Detect gybes'));
    detectionBox.append(gybeRow);
    settingsControls.push(() => {
      const d = readDetection();
      for (const { input, group, field, fallback } of detectionInputs) {
        const value = group ? d[group]?.[field] : d[field];
        input.value = String(Number.isFinite(Number(value)) && value !== null ? value : fallback);
      }
      gybeToggle.checked = d.gybeEnabled !== false;
    });
    const commitDetection = (reason) => {
      const patch = {};
      for (const { input, group, field, fallback, min, max } of detectionInputs) {
        const n = Number(input.value);
        const value = Number.isFinite(n) && input.value.trim() !== '' ? Math.min(max, Math.max(min, n)) : fallback;
        input.value = String(value);
        if (group) patch[group] = { ...(readDetection()[group] || {}), ...(patch[group] || {}), [field]: value };
        else patch[field] = value;
      }
      patch.gybeEnabled = gybeToggle.checked;
      saveDetection(patch, reason);
    };
    for (const { input } of detectionInputs) input.addEventListener('change', () => commitDetection('wind:maneuver_settings_tab'));
    gybeToggle.addEventListener('change', () => commitDetection('wind:gybe_toggle'));
    listPopup.append(detectionBox);
    const momentsButton = el('button', { type: 'button', 'data-maneuver': 'special-moments' }, 'Special moments…');
    momentsButton.addEventListener('click', () => {
      momentsEditor?.load();
      options.popups?.open('specialMomentSettingsPopup');
    });
    listPopup.append(momentsButton);
  }
  const momentsEditor = createSpecialMomentEditor({
    documentRef: doc, body: popupBody('specialMomentSettingsPopup'), utils: moments,
    read: () => detection().maneuverSpecialMoments || [],
    write: (definitions) => saveDetection({ specialMoments: definitions }, 'wind:maneuver_settings_tab'),
  });
  function syncSettingsUi() {
    for (const sync of settingsControls) sync();
  }
  syncSettingsUi();

  // Detection settings: stored in the host feature and a new detection asked for.
  async function saveDetection(patch, reason) {
    await hostRuntime?.updateFeatureSettings?.('maneuver_detection', 'TillerwiseManeuverDetectionSettings', 1, (current) => ({ ...(current || {}), ...patch }));
    return recomputeManeuvers(reason);
  }
  // A new detection: the wind control's settlement, which sends the detection configuration of
  // these settings (else the session's maneuver recompute directly).
  async function recomputeManeuvers(reason) {
    const s = session();
    if (!s.hasOpenLogs?.()) return null;
    const control = typeof options.getWindControl === 'function' ? options.getWindControl() : null;
    if (control && typeof control.schedule === 'function') {
      try {
        const outcome = await control.schedule({ reason });
        redraw(reason);
        return outcome;
      } catch (error) {
        debugLog(`[maneuvers] detection failed reason=${reason} error=${error?.message ?? error}`, 'WARN');
        return null;
      }
    }
    if (!s.model || typeof s.model.recomputeManeuvers !== 'function') return null;
    const wind = windAngle();
    const cfg = policy.buildDetectionConfig(wind, { generation: 0 });
    try {
      const answer = await s.model.recomputeManeuvers({ windDeg: wind, config: cfg, datasetKey: cfg.key, windKey: cfg.windKey, generation: 0, updatedAtMs: Date.now(), reason });
      redraw(reason);
      return answer;
    } catch (error) {
      debugLog(`[maneuvers] detection failed reason=${reason} error=${error?.message ?? error}`, 'WARN');
      return null;
    }
  }

  // ---- drawing and export ----------------------------------------------------------------------
  const anyVisible = () => Object.values(WINDOW_IDS).some(isVisibleId);
  function redraw(reason = 'maneuvers:redraw') {
    if (!anyVisible()) return false;
    if (!(typeof session().hasOpenLogs === 'function' && session().hasOpenLogs())) {
      listPayload = null;
      for (const host of [listHost, summaryHost]) host.replaceChildren(el('div', { class: 'maneuvers-note' }, CONTRACT.copy.noManeuvers));
      if (windowVisible('graph')) drawGraph(null);
      if (windowVisible('track')) drawTrack(null);
      return true;
    }
    debugLog(`[maneuvers] redraw reason=${reason}`);
    return list.render();
  }

  async function exportPng(kind) {
    try {
      let canvas;
      if (kind === 'graph' || kind === 'track') {
        const payload = await visuals.prepareExport(kind);
        canvas = renderManeuverExportPng({
          documentRef: doc, kind, scale: CONTRACT.export.nominalScale,
          width: (kind === 'graph' ? graphHost : trackHost).clientWidth, height: kind === 'graph' ? Math.max(graphHost.clientHeight, 200) : trackHost.clientHeight,
          paint: (target, ctx, size) => (kind === 'graph' ? painters.drawManeuverGraph(graphArgs(target, ctx, payload, size))
            : painters.drawManeuverAlignedTrack(trackArgs(target, ctx, payload))),
          background: light() ? '#f5f9fd' : '#0f1720', light: light(),
        });
      } else {
        canvas = renderManeuverExportPng({ documentRef: doc, kind, scale: CONTRACT.export.nominalScale, table: kind === 'list' ? listHost : summaryHost,
          background: light() ? '#f5f9fd' : '#0f1720', light: light() });
      }
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      if (!blob) throw new Error('The PNG could not be written');
      const prefix = kind === 'track' ? CONTRACT.export.trackFilePrefix : kind === 'graph' ? CONTRACT.export.graphFilePrefix : `tillerwise-maneuvers-${kind}`;
      const name = `${prefix}-${new Date().toISOString().slice(0, 19).replace(/[:T]/g, '-')}.png`;
      await options.saveFile?.(name, new Uint8Array(await blob.arrayBuffer()), 'image/png');
      options.setStatus?.(`Saved ${name}`);
    } catch (error) {
      options.setStatus?.(error?.message ?? String(error));
      debugLog(`[maneuvers] export failed window=${kind} error=${error?.message ?? error}`, 'WARN');
    }
  }

  const unregister = options.drawPipeline && typeof options.drawPipeline.registerPassWindow === 'function'
    ? options.drawPipeline.registerPassWindow('maneuvers', { isVisible: anyVisible, render: (payload) => redraw(payload?.reason || 'maneuvers:pass') })
    : () => {};
  const view = doc.defaultView;
  const observer = typeof view.MutationObserver === 'function' ? new view.MutationObserver(() => { if (anyVisible()) redraw('maneuvers:shown'); }) : null;
  if (observer) for (const w of Object.values(win)) observer.observe(w, { attributes: true, attributeFilter: ['style', 'class'] });
  // A new theme repaints the pictures already prepared, in its colours.
  let wasLight = light();
  const theme = typeof view.MutationObserver === 'function' && doc.body ? new view.MutationObserver(() => {
    if (light() === wasLight) return;
    wasLight = light();
    if (windowVisible('graph') && lastGraph) drawGraph(lastGraph);
    if (windowVisible('track') && lastTrack) drawTrack(lastTrack);
  }) : null;
  theme?.observe(doc.body, { attributes: true, attributeFilter: ['class'] });
  const resize = typeof view.ResizeObserver === 'function' ? new view.ResizeObserver(() => {
    if (windowVisible('graph') && lastGraph !== undefined) drawGraph(lastGraph);
    if (windowVisible('track') && lastTrack !== undefined) drawTrack(lastTrack);
  }) : null;
  if (resize) { resize.observe(graphHost); resize.observe(trackHost); }
  // Fit: the list zooms to the window's width and keeps its scroll position; the summary is
  // scaled into its area.
  const surfaceFits = [
    installSurfaceFit({ id: 'maneuvers-list', hostRuntime, documentRef: doc, area: listHost, widthOnly: true, debugLog,
      content: () => listHost.querySelector('table'), place: (choice) => listBar.append(choice) }),
    installSurfaceFit({ id: 'maneuvers-summary', hostRuntime, documentRef: doc, area: summaryHost, debugLog,
      content: () => summaryHost.querySelector('table'), place: (choice) => summaryBar.append(choice) }),
  ];
  redraw('maneuvers:mount');

  return Object.freeze({
    key: 'maneuvers',
    // The export of the list or the summary ("list", "summary"): the list's request (the summary's
    // in its overall view), its lines, the event times as the list shows them, the time column
    // headed by their zone and the columns by the list's headings.
    getExportRequest: (kind) => buildManeuversListRequest({ listState: kind === 'summary' ? { ...state.list, viewMode: 'overall' } : state.list,
      activeType, speedUnit: options.getSpeedUnit?.() ?? 'kn' }),
    getExportSnapshot: (kind) => ({ lines: [kind === 'summary' ? 'Maneuvers Summary' : 'Maneuvers List', `Values: ${state.list.aggregateMode || 'median'}`] }),
    getExportOptions: () => ({ timeLabelsByEventId: Object.fromEntries((listPayload?.detailRows ?? [])
      .filter((row) => row.eventId && Number.isFinite(Number(row.eventTs)) && row.eventTs !== null).map((row) => [row.eventId, formatTime(Number(row.eventTs), row)])) }),
    adaptExportDocument: (document) => ({
      ...document,
      sections: (document.sections ?? []).map((section) => ({
        ...section,
        columns: (section.columns ?? []).map((column) => {
          if (column.key === 'time') return { ...column, units: timeZone(listPayload?.detailRows?.[0]) };
          return column.key === 'alternateColor' ? { ...column, label: 'Alternate line colour' } : column;
        }),
      })),
    }),
    draw: () => redraw('maneuvers:draw'),
    redraw,
    state,
    list,
    visuals,
    policy,
    momentsEditor,
    getActiveType: () => activeType,
    setActiveType: (type) => config.maneuverType(type),
    getListPayload: () => listPayload,
    getGraphPayload: () => lastGraph,
    getTrackPayload: () => lastTrack,
    getGraphValueKeys: graphValueKeys,
    buildDetectionConfig: (wind, generation) => {
      const cfg = policy.buildDetectionConfig(wind, { generation });
      return { ...cfg, key: cfg.key, windKey: cfg.windKey, generation };
    },
    recomputeManeuvers,
    exportPng,
    fitExportSize: fitManeuverExportSize,
    restorePersistenceState: () => {
      const result = visuals.restorePersistenceState();
      syncSettingsUi();
      for (const s of typeSelects) s.value = activeType;
      return result;
    },
    flushPendingPersist: () => visuals.flushPendingPersist(),
    getSurfaceFits: () => surfaceFits,
    dispose() {
      for (const fit of surfaceFits) fit?.dispose();
      visuals.flushPendingPersist();
      visuals.cancelWindowPreparation();
      list.dispose();
      unregister();
      observer?.disconnect();
      resize?.disconnect();
      theme?.disconnect();
    },
  });
}

export const MANEUVERS_WINDOW = Object.freeze({
  key: 'maneuvers',
  windowId: 'maneuversListWindow',
  switchId: 'showManeuversListWindow',
  exports: [
    { windowId: 'maneuversListWindow', menuId: 'maneuvers-listExportMenu', title: 'Maneuvers', documentWindowId: 'maneuvers-list', requestOf: 'list' },
    { windowId: 'maneuversSummaryWindow', menuId: 'maneuvers-summaryExportMenu', title: 'Maneuver Summary', documentWindowId: 'maneuvers-summary',
      requestOf: 'summary' },
  ],
  timeRefresh: 'secondary',
  mount(page) {
    return mountManeuverWindows({
      documentRef: page.documentRef, windowShell: page.windowShell, drawPipeline: page.drawPipeline, getSession: page.getSession,
      hostRuntime: page.hostRuntime, storage: page.storage, debugLog: page.debugLog, setStatus: page.setStatus,
      getSpeedUnit: pageDisplayPreferences(page).getSpeedUnit, bearingPresentation: page.bearingPresentation,
      popups: page.popups, getWindControl: page.getWindControl, saveFile: page.saveFile, openContextMenu: page.openContextMenu, hideContextMenu: page.hideContextMenu,
    });
  },
  provides: (maneuvers, page) => ({
    // The tack filter of the stored detection settings, with or without the windows.
    sailGpTackFilter: () => sailGpTackFilterOfDetection(page.hostRuntime.readFeatureSettings?.('maneuver_detection')),
    ...(maneuvers ? { maneuverDetectionConfig: (wind, generation) => maneuvers.buildDetectionConfig(wind, generation) } : {}),
  }),
  persistence: { 'maneuver-windows': { restore: (maneuvers) => maneuvers.restorePersistenceState() } },
  flush: { name: 'maneuver_windows', run: (maneuvers) => maneuvers.flushPendingPersist() },
});
