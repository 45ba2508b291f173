// The main window's composition root: accepts or refuses the desktop bridge, builds the platform
// services, loads the host application, lays out the workspace through the window shell, restores
// the appearance and wires the menus, popups and native menu commands.
import { createHostApplicationRuntime } from './app/window-shell/host-application-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createWindowShellRuntime } from './app/window-shell/window-shell-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { factoryLayoutPercent } from './app/window-shell/factory-layout.mjs?twbuild=__TW_ASSET_VERSION__';
import { APPEARANCE_STORAGE_KEY, createAppearancePrefsRuntime } from './app/shell/appearance-prefs-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createSettingsEditSession } from './app/shell/settings-edit-session.mjs?twbuild=__TW_ASSET_VERSION__';
import { createSettingsPanelRuntime } from './app/shell/settings-panel-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createSessionFeatureToggles } from './app/shell/session-feature-toggles.mjs?twbuild=__TW_ASSET_VERSION__';
import { createPlatformServices, acceptDesktopBridge, createCoreSessionRoute, createInactiveNativeSessionGuard } from './app/shell/platform-services.mjs?twbuild=__TW_ASSET_VERSION__';
import { createStartupMonitor, STARTUP_PHASES } from './app/shell/startup-monitor.mjs?twbuild=__TW_ASSET_VERSION__';
import { createAppMenuCommandRuntime } from './runtime/app-menu-command-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createDesktopUpdateRuntime } from './runtime/desktop-update-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createObservabilityRuntime } from './runtime/observability-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createPageDiagnostics } from './runtime/diagnostics-surface-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createReliabilityOperationAdapter } from './runtime/reliability-operation-adapter.mjs?twbuild=__TW_ASSET_VERSION__';
import { createPageLifecycleRuntime } from './app/persistence/page-lifecycle-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { PERSISTENCE_REGISTRY } from './app/persistence/persistence-registry.mjs?twbuild=__TW_ASSET_VERSION__';
import { createLegacyOfflineSettingsRuntime, createPersistenceRestoreCoordinator } from './app/persistence/restore-coordinator.mjs?twbuild=__TW_ASSET_VERSION__';
import { createAppConfirmDialogRuntime } from './app/shell/confirm-dialog-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createCanvasLayoutRuntime } from './app/shell/canvas-layout-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createHelpPanelRuntime } from './app/shell/help-panel-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createContextMenuRuntime } from './services/menus/context-menu-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createPageFrameHost } from './app/shell/page-frame-host.mjs?twbuild=__TW_ASSET_VERSION__';
import { createFleetRoleRuntime } from './app/window-shell/fleet-role-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createKeyboardShortcutRuntime, runAnalysisShortcut, shiftSelectionEnd } from './app/shell/keyboard-shortcuts.mjs?twbuild=__TW_ASSET_VERSION__';
import { createFleetRoleEditorRuntime } from './app/window-shell/fleet-role-editor.mjs?twbuild=__TW_ASSET_VERSION__';
import { installWindowSettingsButtons, positionPopupNearButton, WINDOW_SETTINGS_POPUPS, windowSettingsTarget } from './app/window-shell/window-settings-buttons.mjs?twbuild=__TW_ASSET_VERSION__';
import { createLocationLabelRuntime } from './app/catalog/location-label-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createApplicationReads, createDrawPipelineRuntime, createFleetRoleRefreshHandler } from './services/render/draw-pipeline.mjs?twbuild=__TW_ASSET_VERSION__';
import { BUTTONS_WINDOW } from './windows/buttons/buttons-window.js?twbuild=__TW_ASSET_VERSION__';
import { createdebugController, DEBUG_WINDOW } from './windows/debug/debug-window.js?twbuild=__TW_ASSET_VERSION__';
import { createDebugLogRuntime, withOperationProgress } from './runtime/debug-log-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createWasmCoreSessionTransport } from './services/transport/wasm-core-session-transport.js';
import { TillerwiseBoatColorPolicy } from './shared/boat-color-policy.js?twbuild=__TW_ASSET_VERSION__';
import { installBoatReadability } from './shared/boat-readability.js?twbuild=__TW_ASSET_VERSION__';
import { readMapTileHosts } from './shared/map-tile-sources.js?twbuild=__TW_ASSET_VERSION__';
import { createPageTimeSlider } from './services/time-slider/page-time-slider.js?twbuild=__TW_ASSET_VERSION__';
import { createPageAnalysisControls } from './app/wind/page-analysis-controls.js?twbuild=__TW_ASSET_VERSION__';
import { createLogCacheDbRuntime } from './app/persistence/log-cache-db.mjs?twbuild=__TW_ASSET_VERSION__';
import { createLibraryController } from './app/library-controller.mjs?twbuild=__TW_ASSET_VERSION__';
import { mountOnlineImports } from './app/online/online-imports-mount.mjs?twbuild=__TW_ASSET_VERSION__';
import { createPageValueEditor } from './app/editing/page-value-editor.mjs?twbuild=__TW_ASSET_VERSION__';
import { TUNING_WINDOW } from './windows/tuning/tuning-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { GRAPH_WINDOW } from './windows/graph/graph-window.js?twbuild=__TW_ASSET_VERSION__';
import { TRACK_WINDOW } from './windows/track-new/track-window.js?twbuild=__TW_ASSET_VERSION__';
import { POLAR_WINDOW } from './windows/polar/polar-window.js?twbuild=__TW_ASSET_VERSION__';
import { XY_WINDOW } from './windows/xy/xy-window.js?twbuild=__TW_ASSET_VERSION__';
import { DISTRIBUTION_WINDOW } from './windows/distribution/distribution-window.js?twbuild=__TW_ASSET_VERSION__';
import { VALUES_WINDOW } from './windows/values/values-window.js?twbuild=__TW_ASSET_VERSION__';
import { START_WINDOW } from './windows/start/start-window.js?twbuild=__TW_ASSET_VERSION__';
import { RACE_WINDOW } from './windows/race/race-window.js?twbuild=__TW_ASSET_VERSION__';
import { BOXPLOT_WINDOW } from './windows/boxplot/boxplot-window.js?twbuild=__TW_ASSET_VERSION__';
import { COMPASS_WINDOW, openCompassWindowOnLog } from './windows/compass/compass-window.js?twbuild=__TW_ASSET_VERSION__';
import { SEGMENTS_WINDOW } from './windows/segments/segments-window.js?twbuild=__TW_ASSET_VERSION__';
import { MANEUVERS_WINDOW, sailGpTackFilterOfDetection } from './windows/maneuvers/maneuvers-window.js?twbuild=__TW_ASSET_VERSION__';
import { VIDEO_WINDOW } from './windows/video/video-window.js?twbuild=__TW_ASSET_VERSION__';
import { TABLE_WINDOW } from './windows/table/table-window.js?twbuild=__TW_ASSET_VERSION__';
import { createExportServices, getExportHeaderLines } from './shared/export/export-module.js?twbuild=__TW_ASSET_VERSION__';
import { createDomTableExportRuntime } from './shared/export/dom-table-export.js?twbuild=__TW_ASSET_VERSION__';
import { documentExportActions, installWindowExportMenu } from './shared/export/window-exports.js?twbuild=__TW_ASSET_VERSION__';
import { LINES_WINDOW } from './windows/lines/lines-window.js?twbuild=__TW_ASSET_VERSION__';
import { BOAT_WINDOW } from './windows/boat/runtime.js?twbuild=__TW_ASSET_VERSION__';
import { createPolarFilterState } from './services/selection/polar-filter-state.js?twbuild=__TW_ASSET_VERSION__';
import { TillerwiseTrackFrameEventContract } from './shared/contracts/frame-event-contract.js?twbuild=__TW_ASSET_VERSION__';
import { createTrackBenchmarkStartupRuntime } from './windows/track-new/benchmark-startup-runtime.js?twbuild=__TW_ASSET_VERSION__';
import { createTrackBenchmarkPageServices } from './windows/track-new/benchmark-page-services.js?twbuild=__TW_ASSET_VERSION__';
import { createTrackNewPopupController } from './windows/track-new/popup-controller.js?twbuild=__TW_ASSET_VERSION__';
import { formatSliderTime } from './services/time-slider/time-slider-view.js?twbuild=__TW_ASSET_VERSION__';
import { WEB_ON_DEMAND_SCRIPT_NODES } from './bootstrap/web-script-manifest.mjs?twbuild=__TW_ASSET_VERSION__';
import { loadClassicScript } from './bootstrap/classic-script-loader.mjs?twbuild=__TW_ASSET_VERSION__';
import { createPageFilters } from './app/filters/page-filters.js?twbuild=__TW_ASSET_VERSION__';
import { createPageRaceCut } from './windows/cut-races/race-cut-page.js?twbuild=__TW_ASSET_VERSION__';
import { openRaceCutDialog } from './windows/cut-races/race-cutter-ui.js?twbuild=__TW_ASSET_VERSION__';
import { mountGuidedRacePane } from './windows/cut-races/guided-race-page.js?twbuild=__TW_ASSET_VERSION__';
import { loadSailingClassSpecs } from './shared/sailing-class-specs.js?twbuild=__TW_ASSET_VERSION__';
import './services/session/page-session-layer.js';
import { createBoatCodeRuntime } from './services/session/boat-code-runtime.mjs?twbuild=__TW_ASSET_VERSION__';

// The track menu's rows carried out by the Start & Finish window: present only when its API offers them.
function trackMenuLinesHooks(getLines) {
  const api = getLines();
  const hooks = {};
  if (typeof api?.addLineEndAtTrackClick === 'function') hooks.onAddTrackMarkEvent = (type, position) => getLines()?.addLineEndAtTrackClick(type, position);
  if (typeof api?.openFocused === 'function') hooks.onOpenEventDetails = (at) => getLines()?.openFocused(at);
  if (typeof api?.openEntryEditor === 'function') hooks.onNewEvent = (fields) => getLines()?.openEntryEditor(fields);
  return hooks;
}

// The page's windows, mounted in this order: each row is a window folder's descriptor ({key,
// windowId, switchId, timeRefresh, mount(page), canvasEntries?(window, page)}).
const PAGE_WINDOWS = Object.freeze([BUTTONS_WINDOW, TUNING_WINDOW, GRAPH_WINDOW, TRACK_WINDOW, DEBUG_WINDOW, POLAR_WINDOW, XY_WINDOW, DISTRIBUTION_WINDOW, VALUES_WINDOW, RACE_WINDOW, BOXPLOT_WINDOW, COMPASS_WINDOW, SEGMENTS_WINDOW, MANEUVERS_WINDOW, VIDEO_WINDOW, START_WINDOW, TABLE_WINDOW, LINES_WINDOW, BOAT_WINDOW]);
// Every window's export menu: the table brings its own actions, the others export the core's
// document of their window (`documentWindowId`), their tables and scene canvas read by selector.
const EXPORT_WINDOWS = Object.freeze([
  { key: 'table', windowId: 'tableWindow', menuId: 'tableExportMenu', title: 'Table', own: true },
  { key: 'values', windowId: 'valuesWindow', menuId: 'valuesExportMenu', title: 'Values', documentWindowId: 'values', tableSelector: 'table.values-table', project: false, includeRootText: false },
  { key: 'segments', windowId: 'segmentsWindow', menuId: 'segmentsExportMenu', title: 'Segments', documentWindowId: 'segments' },
  { key: 'maneuvers', windowId: 'maneuversListWindow', menuId: 'maneuvers-listExportMenu', title: 'Maneuvers', documentWindowId: 'maneuvers-list', requestOf: 'list' },
  { key: 'maneuvers', windowId: 'maneuversSummaryWindow', menuId: 'maneuvers-summaryExportMenu', title: 'Maneuver Summary', documentWindowId: 'maneuvers-summary', requestOf: 'summary' },
  { key: 'start', windowId: 'startWindow', menuId: 'startExportMenu', title: 'Start', documentWindowId: 'start', sceneSelector: 'canvas', includeRootText: false },
  { key: 'race', windowId: 'raceWindow', menuId: 'raceExportMenu', title: 'Race', documentWindowId: 'race', includeAllTables: true, includeRootText: false },
]);
// Windows with a title-bar settings button that consume no fleet roles.
const SETTINGS_ONLY_WINDOWS = Object.freeze([{ id: 'compass', title: 'Compass Analytics', web: { windowId: 'compassWindow' } }]);

const root = globalThis;
const doc = root.document;
const $ = (id) => doc.getElementById(id);

// The page debug log: kept from the first line on by the Debug window's controller, which draws
// it once its window is mounted and shown. Its ERROR lines go to diagnostics sharing and its
// context comes from the observability runtime once they are there.
let pageBridge = null;
let pageObservability = null;
let pageDiagnostics = null;
// The page's figures that the debug context names (open logs, selected range, transports).
let readDebugContext = () => ({});
let pageWindowShell = null;
// Whether the user is dragging the time slider's thumbs (the slider comes up during start-up).
let isTimeDragging = () => false;
const debugController = createdebugController({
  storage: safeStorage(),
  root,
  setStatus,
  isWindowOpen: () => Boolean(pageWindowShell && pageWindowShell.isVisible('debugWindow')),
  copyText: async (text) => {
    const clipboard = root.navigator ? root.navigator.clipboard : null;
    if (!clipboard || typeof clipboard.writeText !== 'function') throw new Error('clipboard unavailable');
    await clipboard.writeText(text);
  },
  downloadTextFile: (name, text) => saveTextFile(name, text),
  onError: (entry) => {
    if (pageDiagnostics) pageDiagnostics.recordDebugError(entry).catch(() => undefined);
  },
  globalErrorsReported: () => Boolean(pageObservability && pageObservability.ownsGlobalErrors()),
  getDiagnosticContext: () => (pageObservability ? pageObservability.formatDebugContext() : ''),
});
const { appendDebugLog } = createDebugLogRuntime({ appendLog: debugController.appendLog, console: root.console, isTimeDragging: () => isTimeDragging() });
function debugLog(message, level = 'DEBUG', context = undefined) {
  return appendDebugLog(message, level, context);
}
// The retained lines as "[LEVEL] message", oldest first.
const debugLines = () => debugController.getLogSnapshot().entries.map((entry) => entry.raw.slice(13));

// The SailGP online imports (the "SailGP Data" section of the Settings popup); null when its
// modules do not load.
async function startSailGpOnline({ library, bridge, storage, sessionFeatures, getWindDeg, getTackFilter }) {
  try {
    const [{ createSailGpOnlineRuntime }, { readServiceHosts }, { createDetachedAnalysisSession }] = await Promise.all([
      import('./imports/providers/sailgp/sailgp-online-runtime.js'), import('./shared/service-hosts.js'),
      import('./services/session/detached-analysis-session.js')]);
    return createSailGpOnlineRuntime({
      documentRef: doc, popup: $('settingsPopup'), storage, serviceHosts: readServiceHosts(doc), library, hasBridge: Boolean(bridge),
      isEnabled: () => sessionFeatures.isPrivateFeatureEnabled('sailgp'), debugLog, getWindDeg, getTackFilter,
      createTemporarySession: async () => createDetachedAnalysisSession({ loadModule: loadWasmModule, owner: 'sailgp-invert-timing' }),
      platformMode: async () => {
        const wasm = await loadWasmModule();
        return (heel, rideHeight) => wasm.sailGpPlatformModeValue(heel, rideHeight);
      },
      download: (name, text, type) => saveTextFile(name, text, { type, extension: 'csv', filterName: 'CSV' }),
    });
  } catch (error) {
    debugLog(`[sailgp.online] unavailable error=${error && error.message}`, 'WARN');
    return null;
  }
}

// A text file out of the page: the save dialog in the desktop program, a download in a browser.
async function saveTextFile(name, text, { type = 'text/plain', extension = 'txt', filterName = 'Text' } = {}) {
  return saveFile(name, new TextEncoder().encode(text), { type, extension, filterName });
}

// A file out of the page (text or image bytes): the save dialog in the desktop program, a
// download in serve and browser mode. `kind` is a MIME type or { type, extension, filterName }.
async function saveFile(name, bytes, kind) {
  const { type, extension, filterName } = typeof kind === 'string'
    ? (kind === 'image/png' ? { type: kind, extension: 'png', filterName: 'PNG image' } : { type: kind, extension: 'txt', filterName: 'Text' })
    : kind;
  const shell = root.__TILLERWISE_SHELL__ || null;
  if (pageBridge && pageBridge.saves && typeof pageBridge.saves.saveFile === 'function' && shell && shell.transport === 'desktop') {
    return pageBridge.saves.saveFile({ defaultPath: name, filters: [{ name: filterName, extensions: [extension] }], fileBytes: bytes });
  }
  const url = root.URL.createObjectURL(new root.Blob([bytes], { type }));
  const link = doc.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  doc.body.append(link);
  link.click();
  link.remove();
  root.setTimeout(() => root.URL.revokeObjectURL(url), 60000);
  return { canceled: false };
}

// Once the program refused this tab's session (it was started again), the notice stays the page's
// one message.
let sessionEndedNotice = null;
function setStatus(text) {
  if (sessionEndedNotice) return;
  const status = $('statusBottom');
  if (status) status.textContent = String(text === undefined || text === null ? '' : text);
}

// Serve mode: when the program that served this tab was started again, the page says so once and
// every later call fails at once (the shell stops asking).
function watchServedSession() {
  const shell = root.__TILLERWISE_SHELL__;
  if (!shell || typeof shell.onSessionEnded !== 'function') return;
  shell.onSessionEnded((ended) => {
    if (sessionEndedNotice) return;
    setStatus('');
    const workspace = $('workspace');
    sessionEndedNotice = doc.createElement('div');
    sessionEndedNotice.id = 'sessionEndedNotice';
    sessionEndedNotice.className = 'startup-error';
    sessionEndedNotice.setAttribute('role', 'alert');
    sessionEndedNotice.textContent = ended && ended.message ? ended.message : 'Tillerwise was restarted.';
    (workspace || doc.body).appendChild(sessionEndedNotice);
    debugLog('[shell] serve session ended: the program was started again');
  });
}

function showStartupError(message) {
  const workspace = $('workspace');
  if (!workspace || sessionEndedNotice) return;
  let box = $('startupError');
  if (!box) {
    box = doc.createElement('div');
    box.id = 'startupError';
    box.className = 'startup-error';
    box.setAttribute('role', 'alert');
    workspace.appendChild(box);
  }
  box.textContent = `Tillerwise could not start: ${message}`;
}

// The browser-mode host application: the WebAssembly module's holder behind the same four
// asynchronous operations as the bridge's group.
let wasmModule = null;
async function loadWasmModule() {
  if (!wasmModule) {
    wasmModule = import('./wasm/tillerwise/tillerwise_wasm.js?twbuild=__TW_ASSET_VERSION__').then(async (wasm) => {
      await wasm.default();
      // The core's track window tile directories name the page's tile hosts.
      wasm.setTrackMapTileHosts?.(readMapTileHosts(document));
      loadedWasm = wasm;
      return wasm;
    });
  }
  return wasmModule;
}

// The host application reads of the loaded module (the draw pipeline loads it first).
function wasmApplicationRead(request) {
  if (!loadedWasm) throw new Error('The WebAssembly module is not loaded');
  return loadedWasm.applicationReadJson(request);
}
let loadedWasm = null;

async function createWasmHostCapability() {
  const wasm = await loadWasmModule();
  const host = new wasm.CoreSessionWasmHostApplication();
  const call = (fn) => new Promise((resolve) => resolve(fn()));
  return Object.freeze({
    load: (registryJson, snapshotJson) => call(() => host.load(registryJson, snapshotJson === undefined ? null : snapshotJson)),
    dispatch: (commandJson) => call(() => host.dispatch(commandJson)),
    snapshot: () => call(() => host.snapshot()),
    runtimeState: () => call(() => host.runtimeState()),
  });
}

// The page's session layer is composed elsewhere; the controller reaches it through this seam.
function resolveSessionLayer(context) {
  const layer = root.TillerwisePageSessionLayer;
  if (!layer || typeof layer.createPageSession !== 'function') return null;
  try {
    return layer.createPageSession(context);
  } catch (error) {
    debugLog(`[app] session layer failed to start error=${error && error.message}`, 'WARN');
    return null;
  }
}

const OPEN_POPUPS = '.floating-popup:not(.hidden), .track-core-settings-popup:not(.hidden)';

// The floating popups: open ones stack in the order they were opened; `onChange` hears every
// popup that opens or closes.
function createPopupController({ onChange = () => {} } = {}) {
  let level = 6200;
  const isOpen = (id) => {
    const element = $(id);
    return Boolean(element && !element.classList.contains('hidden'));
  };
  const notify = (id, open) => {
    try {
      onChange(id, open);
    } catch (error) {
      debugLog(`[popups] change handler failed id=${id} error=${error && error.message}`, 'WARN');
    }
  };
  const open = (id) => {
    const element = $(id);
    if (!element) return false;
    const wasOpen = isOpen(id);
    element.classList.remove('hidden');
    level += 1;
    element.style.zIndex = String(level);
    if (!wasOpen) notify(id, true);
    return true;
  };
  const close = (id) => {
    const element = $(id);
    if (!element || element.classList.contains('hidden')) return;
    element.classList.add('hidden');
    notify(id, false);
  };
  const toggle = (id) => (isOpen(id) ? (close(id), false) : open(id));
  const topmostOpen = () => {
    let best = null;
    let bestLevel = -Infinity;
    for (const element of doc.querySelectorAll(OPEN_POPUPS)) {
      const z = Number.parseInt(element.style.zIndex, 10) || 6200;
      if (z >= bestLevel) {
        best = element.id;
        bestLevel = z;
      }
    }
    return best;
  };
  // From the native menu a popup always opens, alone, at the top of the workspace.
  const openAlone = (id) => {
    for (const element of doc.querySelectorAll(OPEN_POPUPS)) {
      if (element.id !== id) close(element.id);
    }
    const element = $(id);
    if (element) element.style.top = '14px';
    return open(id);
  };
  return Object.freeze({ open, openAlone, close, toggle, isOpen, topmostOpen });
}

async function start() {
  const monitor = createStartupMonitor({ storage: safeStorage(), onPhase: (phase) => setStatus(phase === 'Ready' ? '' : phase) });
  root.__TW_STARTUP_MONITOR__ = monitor;
  watchServedSession();
  try {
    const elements = { workspace: $('workspace'), layout: $('appLayout'), body: doc.body };
    if (!elements.workspace) throw new Error('Workspace element is unavailable');
    const bridge = acceptDesktopBridge(root.TillerwiseDesktopBridge);
    pageBridge = bridge;
    const platform = createPlatformServices({ root, bridge });
    const route = createCoreSessionRoute(bridge);
    const nativeSessionGuard = createInactiveNativeSessionGuard({ bridge, route, debugLog });
    const storage = safeStorage();
    const hadHostSnapshot = Boolean(storage && storage.getItem('tiw:hostSnapshot:v1') !== null);

    const capability = bridge ? bridge.hostApplication : await createWasmHostCapability();
    // The settings panels' edit session owns the host's settings families when the module's
    // application reads are there.
    const applicationReads = await loadApplicationReads();
    // Boat colours keep their contrast rules wherever the readability decorators draw them.
    if (applicationReads) installBoatReadability({ computeStyle: (request) => applicationReads.read('boat-color-style', request) });
    const settingsEdit = createSettingsEditSession({ debugLog });
    const hostRuntime = await createHostApplicationRuntime({
      capability, storage, debugLog,
      ...(applicationReads ? { settingsEditing: settingsEdit, applicationRead: (operation, fields) => applicationReads.read(operation, fields) } : {}),
    });

    monitor.phase(STARTUP_PHASES.initializing);
    let session = null;
    const fleetRoles = createFleetRoleRuntime({
      hostApplication: hostRuntime,
      getOpenRuntimeEntries: () => (session && typeof session.getOpenRuntimeEntries === 'function' ? session.getOpenRuntimeEntries() : []),
    });
    const releaseInfo = root.__TILLERWISE_RELEASE_INFO__ || {};
    const locationLabels = createLocationLabelRuntime({ endpoint: typeof releaseInfo.geocodingEndpoint === 'string' ? releaseInfo.geocodingEndpoint : '' });
    // The time slider comes up after the draw pipeline; the session layer reaches it through this facade.
    let pageTimeSlider = null;
    const timeSlider = Object.freeze({
      getSelectedTimeRange: () => (pageTimeSlider ? pageTimeSlider.getSelectedTimeRange() : null),
      refresh: () => (pageTimeSlider ? pageTimeSlider.refresh() : false),
      waitForSettledSelection: () => (pageTimeSlider ? pageTimeSlider.waitForSettledSelection() : Promise.resolve(null)),
      getView: () => (pageTimeSlider ? pageTimeSlider.getView() : null),
    });
    // The analysis controls: display preferences, the dock's wind control and the analysis preferences.
    const analysis = createPageAnalysisControls({ root, debugLog });
    const { displayPreferences, bearingPresentation } = await analysis.prepare({ hostRuntime, storage,
      stage: (id, value) => (settingsPanel ? settingsPanel.stage(id, value) : false) });
    // The filter state: its changes refresh the selection through the wind control's filter route.
    const filters = createPageFilters({ documentRef: doc, hostRuntime, debugLog, scheduler: platform.scheduler,
      onChange: (change) => session?.applyFilterChange?.(change), onReset: () => {
        // The filters panel's reset also clears the polar filter.
        windows.get('polar')?.clearFilters();
        bindings?.runAnalysisShortcut('r');
      } });
    filters.state.restore();
    // The session's core calls report their progress to the Debug window's status line.
    const sessionTransport = withOperationProgress(createWasmCoreSessionTransport({ loadModule: loadWasmModule }),
      (event) => debugController.setOperationProgress(event),
      { source: 'core-session', operationName: (name, args) => (name === 'callAndRead' && typeof args[0] === 'string' ? args[0] : name) });
    // The polar filter of the page's selection: its entries, state key and the polar window's angle source.
    const polarFilter = createPolarFilterState();
    session = resolveSessionLayer({ route, platform, hostRuntime, fleetRoles, debugLog, timeSlider, loadModule: loadWasmModule, transport: sessionTransport,
      polarFilter: { getStateKey: polarFilter.getStateKey, getSpeedFilter: () => ({ filters: polarFilter.getFilters() }),
        getAngleSource: () => windows.get('polar')?.getAngleSource() ?? 'atw' },
      ...analysis.sessionHooks, onAnalysisChanged: (reason) => drawPipeline?.draw({ reason }), filters: filters.state,
      routeFilterRefresh: (reason) => (windControl ? windControl.schedule({ reason }) : null),
      getLegTypeLabelByValue: () => filters.legTypeLabels(() => session),
      trackColoring: { isEnabled: () => trackWindow?.isPercentileColoringEnabled() === true, setEnabled: (on) => trackWindow?.setPercentileColoringEnabled(on) } });
    readDebugContext = () => {
      const range = timeSlider.getSelectedTimeRange();
      const iso = (ms) => (Number.isFinite(ms) ? new Date(ms).toISOString() : '?');
      const start = range && (range.startMs ?? range.start);
      const end = range && (range.endMs ?? range.end);
      return {
        openLogCount: session && typeof session.getOpenRuntimeEntries === 'function' ? session.getOpenRuntimeEntries().length : undefined,
        timeRange: range ? `${iso(start)} to ${iso(end)}` : undefined,
        storageTransport: bridge ? 'desktop' : 'browser',
        coreTransport: bridge ? 'native' : 'wasm',
      };
    };
    let drawPipeline = null;
    let windControl = null;
    let trackWindow = null;
    let bindings = null;
    const windows = new Map();
    const windowShell = createWindowShellRuntime({
      documentRef: doc,
      workspace: elements.workspace,
      hostRuntime,
      debugLog,
      getSafeBottomPx: () => dockTopInWorkspace(elements.workspace),
      onVisibilityChange: (id, visible) => {
        if (visible && drawPipeline) drawPipeline.handleWindowShown(id);
        for (const entry of PAGE_WINDOWS) {
          if (entry.windowId === id) windows.get(entry.key)?.handleVisibility?.(visible);
        }
      },
    });
    windowShell.init();
    pageWindowShell = windowShell;
    debugController.installGlobalHooks(root);
    // The page's own start-up visibility and stacking, for "Reset window layout".
    const skeletonLayout = windowShell.getLayout();
    drawPipeline = await createPageDrawPipeline(windowShell);
    const dockSlots = $('analysisDock') ? analysis.splitDock($('analysisDock').querySelector('.dock-body'), doc) : null;
    pageTimeSlider = drawPipeline && dockSlots ? createPageTimeSlider({
      dockBody: dockSlots.timeSlot,
      getInitialRange: () => analysis.initialTimeRange(),
      onRangeChange: () => analysis.noteTimeRange(),
      registry: drawPipeline.registry,
      builtWindowKeys: PAGE_WINDOWS.filter((entry) => entry.timeRefresh).map((entry) => entry.key),
      trackFrameEventContract: TillerwiseTrackFrameEventContract,
      getTrackNewSnapshot: () => (windows.get('track') ? windows.get('track').getSnapshot() : null),
      cancelTrackNew: (why) => (windows.get('track') ? windows.get('track').cancel(why) : undefined),
      platformServices: platform,
      debugLog,
      getDomain: () => (session && typeof session.getOpenTimeDomain === 'function' ? session.getOpenTimeDomain() : null),
      getTimeZone: () => (session && typeof session.getDisplayTimeZone === 'function' ? session.getDisplayTimeZone() : 'UTC'),
      refreshSelection: (args) => (session && typeof session.refreshSelectionForTimeCoordinator === 'function'
        ? session.refreshSelectionForTimeCoordinator(args) : null),
      markSecondaryWindowsDirty: () => {
        for (const entry of PAGE_WINDOWS) if (entry.timeRefresh === 'secondary') drawPipeline.markWindowDirty(entry.key);
      },
    }) : null;
    if (pageTimeSlider) {
      pageTimeSlider.refresh();
      isTimeDragging = () => pageTimeSlider.coordinator.isPointerActive() === true;
    }
    const unsubscribeFleetRefresh = drawPipeline
      ? hostRuntime.subscribeFleetRoles(createFleetRoleRefreshHandler({
        pipeline: drawPipeline,
        recomputeAnalysis: (request) => {
          if (session && typeof session.recomputeAnalysisControl === 'function') session.recomputeAnalysisControl(request);
        },
      }))
      : () => {};
    let settingsPanel = null;
    // At most one settings panel is open: the Settings popup or one window's settings popup.
    const settingsPanels = new Set(['settingsPopup', ...Object.values(WINDOW_SETTINGS_POPUPS)]);
    const popups = createPopupController({
      onChange: (id, open) => {
        if (open && settingsPanels.has(id)) {
          for (const other of settingsPanels) if (other !== id && popups.isOpen(other)) popups.close(other);
        }
        if (id === 'settingsPopup' && settingsPanel) {
          settingsPanel.handleVisibility(open).then(() => analysis.getDisplayPreferences()?.refresh(), () => {});
        }
      },
    });
    const contextMenu = createContextMenuRuntime({ popup: $('contextMenuPopup'), workspace: elements.workspace });
    // Pages that stand alone are shown over the workspace: "XML Viewer Tab" opens the course viewer.
    const pageFrames = createPageFrameHost({ documentRef: doc, container: elements.workspace });
    $('openXmlViewerTabFromWindowsBtn')?.addEventListener('click', () => {
      for (const element of doc.querySelectorAll(OPEN_POPUPS)) popups.close(element.id);
      pageFrames.open('xml-viewer-standalone.html', 'SailGP course viewer');
    });
    // The value editor comes up after the windows; their "edit value" commands reach it here.
    let valueEditor = null;
    // The export services every window's export actions use.
    const exportServices = Object.freeze({
      ...createExportServices({ saveFile, documentRef: doc, debugLog, getScreenshotPreferences: () => hostRuntime.readFeatureSettings?.('screenshotAppearance') || {} }),
      getExportHeaderLines,
    });
    const domExport = createDomTableExportRuntime({ documentRef: doc, exportCanvasWithHeader: exportServices.exportCanvasWithHeader, debugLog,
      includeExportDataContext: () => exportServices.getScreenshotPreferences()?.includeDataContext !== false });
    // The Cut Races dialog, when the page has one.
    let cutRacesDialog = null;
    // What every window's mount is given.
    const pageContext = Object.freeze({
      exportServices, domExport,
      openValueEditor: (key) => (valueEditor ? valueEditor.open(key) : null),
      documentRef: doc, storage, hostRuntime, fleetRoles, windowShell, drawPipeline, popups, debugLog, setStatus, debugController,
      getSession: () => session,
      getTimeSlider: () => pageTimeSlider,
      getWindow: (key) => windows.get(key) || null,
      applicationRead: createApplicationReads((request) => wasmApplicationRead(request)).read,
      palette: TillerwiseBoatColorPolicy.palette, displayPreferences, bearingPresentation, polarFilter,
      getWindControl: () => windControl,
      saveFile,
      openPageFrame: (path, title, onClose) => pageFrames.open(path, title, onClose),
      createBoatCodeRuntime,
      openContextMenu: (title, items, x, y) => contextMenu.open(title, items, x, y),
      hideContextMenu: () => contextMenu.hide(),
      // Both come up after the windows: the library's saved copies and the confirmation dialog.
      getLibrary: () => library,
      confirm: (request) => confirmDialog.confirm(request),
      isDeveloperMode: () => Boolean($('developerModeToggle') && $('developerModeToggle').checked),
      getLibrary: () => library,
      // The lines window's "Cut Races…": the Cut Races dialog, once the page has one.
      onCutRaces: () => cutRacesDialog?.open?.(),
    });
    await mountPageWindows(PAGE_WINDOWS, pageContext, windows);
    mountWindowExports(EXPORT_WINDOWS, { ...pageContext, windows, popups });
    trackWindow = windows.get('track') || null;
    windControl = dockSlots ? analysis.mount({
      windSlot: dockSlots.windSlot, documentRef: doc, getSession: () => session, drawPipeline, getTrackWindow: () => trackWindow,
      isTrackVisible: () => windowShell.isVisible('trackNewWindow'), platform, popups, fillPopup: $('swdFillPopup'), hostRuntime,
      applicationRead: pageContext.applicationRead, setStatus, debugLog, storage, scheduler: platform.scheduler,
      getTimeSliderView: () => (pageTimeSlider ? pageTimeSlider.getView() : null),
      onWindPreview: (wind) => windows.get('polar')?.previewWind(wind),
      // The maneuver windows' detection settings and dataset key ride on every wind settlement.
      getManeuverConfig: (wind, generation) => windows.get('maneuvers')?.buildDetectionConfig(wind, generation) ?? null,
      // The manual course marks of the Track window ride on every leg calculation.
      getLegSettings: () => trackWindow?.getManualCourseMarkLegSettings?.() ?? null,
    }) : null;
    filters.mountPanel($('filtersPanel'));
    const legPicker = filters.mountPicker($('legQuickOverlay'), { getSession: () => session, getTrackWindow: () => trackWindow,
      isTrackVisible: () => windowShell.isVisible('trackNewWindow') });
    if (session && typeof session.subscribe === 'function') {
      session.subscribe(() => {
        if (!session.hasOpenLogs()) filters.state.resetChoice();
        if (legPicker?.isOpen()) legPicker.render();
      });
    }
    if (windControl) {
      if (session && typeof session.subscribe === 'function') session.subscribe(() => windControl.refreshOpenSet());
      if (trackWindow) trackWindow.onFrameEvent((event) => { if (event && event.status === 'presented' && event.pass === 'slow') windControl.afterDraw('track:presented'); });
    }
    const confirmDialog = createAppConfirmDialogRuntime({ documentRef: doc, debugLog });
    // The Track window's context menu on its canvas; it closes the window headers' menu.
    const trackMenu = trackWindow ? createTrackNewPopupController({
      workspace: elements.workspace, canvas: trackWindow.controller.getCanvas(),
      getWindow: () => $('trackNewWindow'), bringWindowToFront: (element) => windowShell.bringToFront(element.id),
      bringPopupToFront: (element, level) => { element.style.zIndex = String(level); },
      formatUiTimestamp: (ms) => formatSliderTime(ms, session?.getDisplayTimeZone?.() ?? 'UTC', true),
      getGeoFromClientPoint: (x, y) => trackWindow.controller.clientPointToLatLon(x, y),
      getRotatedXYFromClientPoint: (x, y) => trackWindow.controller.clientPointToRotatedMeters(x, y),
      pickPointFromClientPoint: (x, y, radius) => trackWindow.pickPointFromClientPoint(x, y, radius),
      onOpenCourse: () => trackWindow.openCoursePanel(),
      ...trackMenuLinesHooks(() => windows.get('lines') ?? null),
      onAddOrMoveCourseMark: (type, click) => trackWindow.addOrMoveManualCourseMarkAtClick(type, click),
      onClearCourseMark: () => trackWindow.clearManualM1(),
      getCourseMarkMenuState: () => trackWindow.getCourseMarkMenuState(),
      onOpen: () => contextMenu.hide(),
    }) : null;
    let library = null;
    valueEditor = session ? createPageValueEditor({
      documentRef: doc, storage, readJson: (request) => wasmApplicationRead(request), getSession: () => session,
      getAutoDerived: () => windControl?.autoDerived ?? null, getLibrary: () => library, getTimeSlider: () => pageTimeSlider,
      refresh: () => {
        if (session.hasOpenLogs() && windControl) windControl.schedule({ reason: 'value-editor' });
        else drawPipeline?.draw({ reason: 'value-editor' });
      },
      notice: (request) => confirmDialog.confirm(request), setStatus, debugLog,
    }) : null;
    if (valueEditor) valueEditor.start().catch((error) => debugLog(`[value] editor start failed error=${error && error.message}`, 'WARN'));
    const fleetRoleEditor = createFleetRoleEditorRuntime({
      documentRef: doc,
      fleetRoles,
      dismissSettings: () => {
        for (const element of doc.querySelectorAll(OPEN_POPUPS)) popups.close(element.id);
      },
      resolveSettingsTarget: windowSettingsTarget,
      positionPopupNearButton: (popup, button) => positionPopupNearButton(popup, button, elements.workspace),
      bringPopupToFront: (popup, level) => {
        popup.style.zIndex = String(level);
      },
      onError: (error) => setStatus(error && error.message ? error.message : String(error)),
    });
    // Every consuming window's settings button, and "Fleet Roles…" in its settings popup.
    const consumerDescriptors = hostRuntime.getFleetRoleConsumerDescriptors();
    const removeSettingsButtons = installWindowSettingsButtons({
      documentRef: doc, descriptors: [...consumerDescriptors, ...SETTINGS_ONLY_WINDOWS], togglePopup: (id) => popups.toggle(id), workspace: elements.workspace,
    });
    try {
      fleetRoleEditor.installEntryPoints({ consumerDescriptors });
    } catch (error) {
      debugLog(`[fleet-roles] entry points unavailable error=${error && error.message}`, 'WARN');
    }
    const appearance = createAppearancePrefsRuntime({ storage, body: elements.body, onApply: (light) => {
      const toggle = $('appLightModeToggle');
      if (toggle) toggle.checked = light;
    } });
    settingsEdit.registerOwner({
      id: APPEARANCE_STORAGE_KEY,
      read: () => appearance.getState(),
      preview: (value) => appearance.setAppLightMode(Boolean(value && value.appLightMode === true), false),
      persist: (value) => {
        if (!appearance.setAppLightMode(Boolean(value && value.appLightMode === true), true)) throw new Error('the theme could not be stored');
      },
    });
    settingsPanel = createSettingsPanelRuntime({
      documentRef: doc, popup: $('settingsPopup'), session: settingsEdit, close: () => popups.close('settingsPopup'), setStatus, debugLog,
    });
    analysis.mountSettings(doc, $('settingsPopup'));
    const sessionFeatures = createSessionFeatureToggles({
      documentRef: doc,
      controls: { developerMode: $('developerModeToggle'), sailgp: $('sailgpFeatureToggle') },
      stage: (id, value) => settingsPanel.stage(id, value),
      setStatus,
      debugLog,
    });
    settingsEdit.registerOwner(sessionFeatures.owner);

    monitor.phase(STARTUP_PHASES.binding);
    // The build's diagnostics settings (written by the asset packer; a page served otherwise has none).
    await loadClassicScript({ id: 'observability-config', src: './js/runtime/observability-config.js?twbuild=__TW_ASSET_VERSION__' }, doc).catch(() => undefined);
    const observability = createPageObservability({ bridge, storage, releaseInfo });
    const reliability = createReliabilityOperationAdapter(() => pageObservability);
    const updates = createDesktopUpdateRuntime({
      isPackaged: bridge !== null,
      bridge,
      debugLog: (message, level) => debugLog(`[SYSTEM][UPDATE] ${message}`, level),
      ...reliability,
    });
    const help = createHelpPanelRuntime({
      documentRef: doc,
      container: elements.workspace,
      releaseInfo,
      checkForUpdates: () => updates.checkNow(),
      getDiagnosticsText: () => diagnosticsText(releaseInfo),
      diagnostics: pageDiagnostics ? {
        consentState: () => pageDiagnostics.consentState(),
        setChoices: (choices) => observability.setDiagnosticsChoices(choices),
        submitIssue: (input) => observability.submitProblemReport(input),
      } : null,
      bringToFront: (element) => popups.open(element.id),
      debugLog,
    });
    bindings = bindPageEvents({
      popups, help, skeletonLayout, windowShell, appearance, settingsPanel, sessionFeatures, elements, contextMenu, confirmDialog, hostRuntime, getSession: () => session,
      legPicker, getTrackWindow: () => trackWindow,
      applySuggestedWind: () => analysis.applySuggestedWind(),
      getTimeSliderView: () => (pageTimeSlider ? pageTimeSlider.getView() : null),
    });
    const menuRuntime = createAppMenuCommandRuntime({
      host: root,
      importLogs: () => $('importLogsBtn') && $('importLogsBtn').click(),
      openWindowsList: () => popups.openAlone('windowsPopup'),
      openSettings: () => popups.openAlone('settingsPopup'),
      openAbout: () => help.open('about'),
      openGettingStarted: () => help.open('getting_started'),
      checkForUpdates: () => help.checkForUpdates(),
      openReportProblem: () => help.open('report_problem'),
      openPrivacy: () => help.open('privacy'),
      openReleaseNotes: () => help.open('release_notes'),
      debugLog,
    });
    menuRuntime.install();

    monitor.phase(STARTUP_PHASES.restoringStart);
    applyReleaseChrome();

    monitor.phase(STARTUP_PHASES.restoringLayout);
    const legacyOffline = createLegacyOfflineSettingsRuntime({ storage });
    const restoreOwners = {
      'analysis-session': analysis.restoreOwner,
      'bearing-reference': analysis.bearingRestoreOwner,
      debug: {
        migrate: () => debugController.migrateLegacyState({ legacyOffline }),
        restore: () => debugController.restorePersistenceState(),
      },
      appearance: {
        migrate: () => appearance.migrateLegacyState({ legacyOffline }),
        restore: () => {
          const result = appearance.restorePersistenceState();
          if (result.status !== 'restored') appearance.applyToBody();
          return result;
        },
      },
      polar: {
        migrate: () => windows.get('polar')?.migrateLegacyState({ legacyOffline }) ?? { status: 'unavailable', reason: 'owner_not_mounted' },
        restore: () => windows.get('polar')?.getRestoreResult() ?? { status: 'unavailable', reason: 'owner_not_mounted' },
      },
      'maneuver-windows': {
        restore: () => windows.get('maneuvers')?.restorePersistenceState() ?? { status: 'unavailable', reason: 'owner_not_mounted' },
      },
      'window-shell': {
        restore: () => {
          if (hostRuntime.hadStoredSnapshot && hadHostSnapshot) {
            const layout = hostRuntime.readCurrentState();
            windowShell.applyLayout(layout);
            return { status: 'restored', sourceVersion: layout && Number.isInteger(layout.version) ? layout.version : undefined };
          }
          applyFactoryLayout(windowShell, elements.workspace);
          return { status: 'defaulted', reason: 'layout_snapshot_missing' };
        },
      },
    };
    const restoreCoordinator = createPersistenceRestoreCoordinator({
      registry: PERSISTENCE_REGISTRY,
      owners: restoreOwners,
      diagnostics: (line, level) => debugLog(`[system.persistence] ${line}`, level === 'ERROR' ? 'WARN' : 'DEBUG'),
    });
    const restoreSummary = restoreCoordinator.runSync({ reason: 'startup' });
    const observabilityStarted = observability.init().catch((error) => debugLog(`[SYSTEM][OBSERVABILITY] init failed err=${error && error.message}`, 'WARN'));
    // A stored layout from a larger window, or windows placed under the dock, come back above it.
    windowShell.fitVisibleWindows({ reason: 'restore_fit' });
    hostRuntime.subscribeWebLayout((layout) => windowShell.applyLayout(layout, { fromHost: true }));

    monitor.phase(STARTUP_PHASES.restoringCatalog);
    const stats = $('stats');
    if (stats && !session) stats.textContent = 'No log loaded';
    const logCacheDb = createLogCacheDbRuntime({
      diagnostics: (line) => debugLog(`[system.persistence] ${line}`, 'DEBUG'),
    });
    let raceCut = null;
    library = await createLibraryController({
      root, documentRef: doc, bridge, session, hostRuntime, logCacheDb, confirmDialog, setStatus, debugLog, storage,
      applicationReadSync: pageContext.applicationRead,
      isSailGpEnabled: () => sessionFeatures.isPrivateFeatureEnabled('sailgp'),
      getRaceCutSaveRuntime: () => (raceCut ? raceCut.saveRuntime : null),
      getHeaderTwdOverride: () => windControl?.getWindSliderValue?.() ?? null,
      readOpenValueSelections: () => readOpenValueSelections(hostRuntime, windows),
      onLogsEdited: () => drawPipeline?.draw({ reason: 'log-meta-edit' }),
      // The Edit dialog's "Check compass calibration": the compass window on that log.
      editTools: { compass: windows.get('compass') ? (log) => openCompassWindowOnLog(pageContext, log?.logId) : undefined },
      initializeAnalysis: (logIds, options) => analysis.initializeAnalysis(logIds, options),
      applicationRead: async (operation, fields) => {
        const wasm = await loadWasmModule();
        return createApplicationReads((request) => wasm.applicationReadJson(request)).read(operation, fields);
      },
      savedLogPreflight: async (bytes) => (await loadWasmModule()).inspectSavedLogOpen(bytes),
      readSavedLogColumnar: async (bytes) => (await import('./services/session/detached-analysis-session.js'))
        .readSavedLogColumnar({ loadModule: loadWasmModule, bytes }),
      eventsCsv: windows.get('lines') ? {
        isEventsCsvFile: (file) => windows.get('lines').isEventsCsvFile(file),
        importEventsCsv: (file) => windows.get('lines').importEventsCsv(file),
      } : null,
      reliability,
      editLogSource: async (bytes, request) => (await loadWasmModule()).editLogSource(bytes, request),
      isBusy: () => confirmDialog.isOpen() || Boolean(doc.querySelector('.modal.visible'))
        || Boolean($('workspaceLoadOverlay') && $('workspaceLoadOverlay').classList.contains('visible')),
    });
    bindImportPicker(library);
    await library.start();
    const sailGpOnline = await startSailGpOnline({ library, bridge, storage, sessionFeatures, getWindDeg: () => windControl?.getWindSliderValue?.() ?? 0,
      getTackFilter: () => sailGpTackFilterOfDetection(hostRuntime.readFeatureSettings?.('maneuver_detection')) });
    // The race cut save and the bridge the Cut Races dialog talks to.
    raceCut = createPageRaceCut({
      root, bridge, getSession: () => session, library, loadWasmModule,
      getSliderRange: () => timeSlider.getSelectedTimeRange(), getCurrentWind: () => windControl?.getWindSliderValue?.() ?? null,
      isDeveloperMode: () => Boolean($('developerModeToggle') && $('developerModeToggle').checked),
      redraw: (options) => drawPipeline?.draw(options), scheduleWind: (reason) => windControl?.schedule?.({ reason }),
      setStatus, debugLog, loadSailingClassNames: async () => (await loadSailingClassSpecs()).classIdsByDisplayOrder,
      getLineSelection: () => windows.get('lines')?.getEffectiveSelection?.() ?? null,
    });
    // The Start & Finish window's "Cut Races…" opens the dialog over the window's entries.
    // Its Guided tab finds, reviews and saves one race at a time through the same save road.
    const openSavedRaceLogs = (receipts) => {
      const names = new Set(receipts.map((r) => String(r.cacheEntryName || '').toLowerCase()).filter(Boolean));
      const records = library.catalog.list().filter((r) => names.has(String(r.cacheEntryName || '').toLowerCase()));
      return library.openRuntime ? library.openRuntime.openTargets(records) : null;
    };
    cutRacesDialog = { open: () => openRaceCutDialog({
      getStartEvents: () => windows.get('lines')?.getRows?.() ?? [],
      createGuidedPane: ({ container, close }) => mountGuidedRacePane({
        documentRef: doc, container, getSession: () => session, hostRuntime, applicationRead: pageContext.applicationRead,
        getWindAngle: () => windControl?.getWindSliderValue?.() ?? null, runRaceCut: (request) => raceCut.saveRuntime.runRaceCut(request),
        refreshLibrary: () => library.list?.refresh?.({ reason: 'guided_race_cut' }), scheduleWind: (reason) => windControl?.schedule?.({ reason }),
        closePane: close, setStatus, openSavedLogs: openSavedRaceLogs, debugLog,
      }),
    }) };
    const onlineImports = await mountOnlineImports({ documentRef: doc, root, library, windowShell, hostRuntime, storage, setStatus, debugLog, bridge })
      .catch((error) => {
        debugLog(`[online-imports] unavailable error=${error && error.message}`, 'WARN');
        return null;
      });

    monitor.phase(STARTUP_PHASES.finalizing);
    // The canvases follow their windows' sizes and the display's pixel ratio.
    const canvasLayout = createCanvasLayoutRuntime({
      entries: PAGE_WINDOWS.flatMap((entry) => (windows.get(entry.key) && entry.canvasEntries
        ? entry.canvasEntries(windows.get(entry.key), pageContext) : [])),
      redraw: () => {
        if (drawPipeline) drawPipeline.draw({ reason: 'canvas:resize' });
      },
    });
    canvasLayout.resize(false);
    const lifecycle = createPageLifecycleRuntime({
      phases: {
        flush: [{ name: 'settings_edit', run: () => (settingsEdit.isActive() ? settingsEdit.accept() : undefined) },
          { name: 'window_layout', run: () => hostRuntime.flush() }, { name: 'catalog', run: () => library.flush() },
          { name: 'analysis_session', run: () => analysis.flush() },
          { name: 'debug_prefs', run: () => debugController.flushPendingPersist() },
          { name: 'maneuver_windows', run: () => windows.get('maneuvers')?.flushPendingPersist() }],
        cancel: [{ name: 'draw_passes', run: () => (drawPipeline ? drawPipeline.dispose() : undefined) }],
        dispose: [
          { name: 'public_help', run: () => help.dispose() },
          { name: 'desktop_update', run: () => updates.dispose() },
          { name: 'app_events', run: () => { menuRuntime.dispose(); bindings.dispose(); settingsPanel.dispose(); } },
          { name: 'window_shell', run: () => { canvasLayout.dispose(); windowShell.dispose(); } },
          { name: 'fleet_roles', run: () => { unsubscribeFleetRefresh(); fleetRoleEditor.dispose(); removeSettingsButtons(); } },
          { name: 'track_menu', run: () => trackMenu?.destroy() },
          ...PAGE_WINDOWS.map((entry) => ({ name: `${entry.key}_window`, run: () => windows.get(entry.key)?.dispose() })),
          { name: 'time_slider', run: () => (pageTimeSlider ? pageTimeSlider.dispose() : undefined) },
          { name: 'wind_control', run: () => analysis.dispose() },
          { name: 'sailgp_online', run: () => (sailGpOnline ? sailGpOnline.dispose() : undefined) },
          { name: 'online_imports', run: () => onlineImports?.dispose() },
          { name: 'library', run: () => library.dispose() },
          { name: 'filters', run: () => filters.dispose() },
          { name: 'debug_log', run: () => debugController.dispose() },
          { name: 'observability', run: ({ eventType }) => observability.dispose(eventType || 'page_exit') },
        ],
        release: [{ name: 'core_model', run: () => (session && typeof session.dispose === 'function' ? session.dispose() : undefined) }],
      },
      publish: (snapshot) => {
        root.__TW_PAGE_EXIT_SNAPSHOT__ = snapshot;
      },
    });
    root.addEventListener('beforeunload', () => lifecycle.handleExit('beforeunload'));
    root.addEventListener('pagehide', () => lifecycle.handleExit('pagehide'));

    root.SailData = Object.freeze({
      getViewState: () => ({ layout: windowShell.getLayout(), appearance: appearance.getState() }),
      getSelectedTimeRange: () => timeSlider.getSelectedTimeRange() || { fromTs: 0, toTs: 0 },
    });
    root.__TW_APP__ = Object.freeze({
      hostRuntime, windowShell, drawPipeline, appearance, popups, settingsEdit, settingsPanel, sessionFeatures, updates, menuRuntime, contextMenu, confirmDialog, fleetRoles, fleetRoleEditor, shortcuts: bindings.shortcuts, locationLabels, platform, route, nativeSessionGuard, session,
      restoreSummary, get debugLines() { return debugLines(); }, debugController, sailGpOnline, canvasLayout, help, timeSlider: pageTimeSlider, library, onlineImports, windControl, displayPreferences, filters, pageFrames, valueEditor,
      raceCut: { ...raceCut, openRaceCutDialog },
      ...Object.fromEntries(PAGE_WINDOWS.map((entry) => [`${entry.key}Window`, windows.get(entry.key) || null])),
    });
    if (drawPipeline) drawPipeline.draw({ reason: 'startup:restore' });
    observabilityStarted.then(() => observability.markReady());
    monitor.phase(STARTUP_PHASES.ready);
    root.setTimeout(() => {
      updates.start().catch((error) => debugLog(`[SYSTEM][UPDATE] startup_failed err=${error && error.message}`, 'WARN'));
    }, 0);
    startTrackBenchmark({ bridge, library, getSession: () => session, trackWindow, windowShell, getTimeSlider: () => pageTimeSlider });
  } catch (error) {
    const message = error && error.message ? error.message : String(error);
    monitor.fail(message);
    showStartupError(message);
    throw error;
  }
}

// The developer track benchmark: the shell of a test build may configure one run, which starts
// on the next turn of the event loop; elsewhere nothing is loaded.
function startTrackBenchmark({ bridge, library, getSession, trackWindow, windowShell, getTimeSlider }) {
  const calculations = bridge ? bridge.nativeCalculations : null;
  const node = WEB_ON_DEMAND_SCRIPT_NODES.find((entry) => entry.id === 'track-benchmark-runtime');
  const startup = createTrackBenchmarkStartupRuntime({
    globalObj: root, documentRef: doc, desktopCalculations: calculations,
    loadScript: () => loadClassicScript(node, doc),
    createRuntime: (factory) => factory(createTrackBenchmarkPageServices({
      root, documentRef: doc, calculations, library, getSession, trackWindow, windowShell, getTimeSlider, debugLog,
      onDebugLine: (listener) => debugController.subscribeLogEntries((entry) => listener(`[${entry.level}] ${entry.message}`)),
    })),
  });
  root.setTimeout(() => {
    startup.runIfRequested().catch((error) => {
      const message = error && error.message ? error.message : String(error);
      debugLog(`[track-benchmark] run failed error=${message}`, 'ERROR');
      setStatus(`Track benchmark failed: ${message}`);
    });
  }, 0);
}

// What the windows show now, for the value keys a SailGP log decodes at open: the committed
// picker selections with each mounted window's own current keys.
function readOpenValueSelections(hostRuntime, windows) {
  const pickers = hostRuntime?.readFeatureSettings?.('picker')?.pickers ?? {};
  const list = (value) => (Array.isArray(value) ? value : typeof value === 'string' ? [value] : []);
  const graph = windows.get('graph')?.getSettings?.();
  const table = windows.get('table');
  const boxplot = windows.get('boxplot')?.getState?.()?.committed;
  const track = windows.get('track')?.getMetricKeys?.() ?? {};
  return {
    defaultOpenValues: list(pickers.sailGpDefaultOpenValues),
    tableValues: [...list(pickers.tableValues), ...list(table?.getSelectedValues?.())],
    graphValues: [...list(pickers.graphValues), ...list(graph?.metricKeys)],
    boxplotValues: [...list(pickers.boxplotValues), ...list(boxplot?.valueKeys)],
    boxplotSortValueKey: [...list(pickers.boxplotSortValueKey), ...list(boxplot?.sortValueKey)],
    distributionValueKey: [...list(pickers.distributionValueKey), ...list(windows.get('distribution')?.getState?.()?.valueKey)],
    segmentsValueKey: [...list(pickers.segmentsValueKey), ...list(windows.get('segments')?.getState?.()?.valueKey)],
    xyXValueKey: list(pickers.xyXValueKey),
    xyYValueKey: list(pickers.xyYValueKey),
    trackColorValueKey: [...list(pickers.trackColorValueKey), ...list(track.trackColorValueKey)],
    boatLabelValueKey: [...list(pickers.boatLabelValueKey), ...list(track.boatLabelValueKey)],
    tableSortKey: list(table?.getPrefs?.()?.tableSortMetric),
  };
}

// The module's shared application reads, or null when the module cannot load or has no settings
// policy.
async function loadApplicationReads() {
  try {
    const wasm = await loadWasmModule();
    const reads = createApplicationReads((request) => wasm.applicationReadJson(request));
    reads.read('settings-edit-policy', {});
    return reads;
  } catch (error) {
    debugLog(`[app] application reads unavailable error=${error && error.message}`, 'WARN');
    return null;
  }
}

// The draw passes need the host's refresh policy; without the module the windows keep their
// empty states and the page still starts.
async function createPageDrawPipeline(windowShell) {
  try {
    const wasm = await loadWasmModule();
    return createDrawPipelineRuntime({
      applicationReads: createApplicationReads((request) => wasm.applicationReadJson(request)),
      isWindowVisible: (id) => windowShell.isVisible(id),
      debugLog,
    });
  } catch (error) {
    debugLog(`[render] draw pipeline unavailable error=${error && error.message}`, 'WARN');
    return null;
  }
}

// Mounts each window of `table` in order into `windows` (key -> window); a window that cannot
// mount is left out and the page goes on.
// The export menu and screenshot button of every window in `table` (EXPORT_WINDOWS).
function mountWindowExports(table, page) {
  const headerLines = (kind) => {
    const session = page.getSession();
    const range = session?.getSelectedTimeRange?.();
    return getExportHeaderLines(kind, { range: range ? { start: range.fromTs, end: range.toTs } : null, timeZone: session?.getDisplayTimeZone?.() ?? 'UTC' });
  };
  const documentPage = {
    documentRef: page.documentRef, getSession: page.getSession, services: page.exportServices, domExport: page.domExport, headerLines, debugLog,
    getWindow: (key) => page.windows.get(key) || null,
  };
  for (const entry of table) {
    try {
      const actions = entry.own ? page.windows.get(entry.key)?.exportActions
        : documentExportActions({ ...entry, getRequestKey: entry.requestOf }, {
          ...documentPage,
          getWindow: (key) => {
            const mounted = page.windows.get(key) || null;
            if (!mounted || !entry.requestOf) return mounted;
            return { getExportRequest: () => mounted.getExportRequest?.(entry.requestOf), getExportSnapshot: () => null };
          },
        });
      installWindowExportMenu({ documentRef: page.documentRef, windowId: entry.windowId, menuId: entry.menuId, title: entry.title, actions,
        services: page.exportServices, popups: page.popups, setStatus: page.setStatus, debugLog });
    } catch (error) {
      debugLog(`[export] ${entry.menuId} unavailable error=${error && error.message}`, 'WARN');
    }
  }
}

async function mountPageWindows(table, page, windows) {
  for (const entry of table) {
    try {
      const mounted = await entry.mount(page);
      if (mounted) windows.set(entry.key, mounted);
    } catch (error) {
      debugLog(`[${entry.key}] window unavailable error=${error && error.message}`, 'WARN');
    }
  }
}

// First start: the page's own start-up visibility with the factory geometry, written to the host.
function applyFactoryLayout(windowShell, workspace, base = null, reason = 'factory_layout') {
  const layout = base ? JSON.parse(JSON.stringify(base)) : windowShell.getLayout();
  const box = workspace.getBoundingClientRect();
  const dock = $('analysisDock');
  const factory = factoryLayoutPercent({
    width: workspace.clientWidth || box.width,
    height: workspace.clientHeight || box.height,
    dockHeight: dock ? dock.getBoundingClientRect().height : undefined,
  });
  if (factory) {
    for (const [id, geometry] of Object.entries(factory)) {
      if (layout.windows[id]) Object.assign(layout.windows[id], geometry);
    }
  }
  windowShell.applyLayout(layout, { write: true, reason });
}

// "Import logs": the system's file picker, its files through the page's import.
function bindImportPicker(library) {
  const button = $('importLogsBtn');
  if (!button) return;
  const input = doc.createElement('input');
  input.type = 'file';
  input.multiple = true;
  input.hidden = true;
  input.id = 'importLogsInput';
  doc.body.appendChild(input);
  button.addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    const files = Array.from(input.files || []);
    input.value = '';
    if (files.length > 0) library.importFiles(files, { reason: 'file_picker' }).catch((error) => setStatus(error && error.message, true));
  });
}

// The control dock's top edge in the workspace's coordinates, less a small gap; null without a dock.
function dockTopInWorkspace(workspace) {
  const dock = $('analysisDock');
  if (!dock || !workspace) return null;
  const box = dock.getBoundingClientRect();
  if (!(box.height > 0)) return null;
  const area = workspace.getBoundingClientRect();
  return box.top - area.top - (workspace.clientTop || 0) - 2;
}

// The observability runtime over diagnostics sharing (only with the host's consent command): the
// error transport to the crash-reporting service, usage and problem reports to the diagnostics
// service; published as `TillerwiseObservability`.
function createPageObservability({ bridge, storage, releaseInfo }) {
  const config = root.__TILLERWISE_OBSERVABILITY_CONFIG__ || {};
  const log = (message, level) => debugLog(message, level);
  const diagnostics = createPageDiagnostics({ root, doc, bridge, storage, config, appVersion: releaseInfo.version, debugLog: log });
  const runtime = createObservabilityRuntime({
    root, config: { ...config, sentryDsn: '' }, releaseInfo, bridge, sharing: diagnostics, storage, debugLog: log, context: () => readDebugContext(),
  });
  pageDiagnostics = diagnostics;
  pageObservability = runtime;
  root.TillerwiseObservability = runtime;
  return runtime;
}

// What a problem report carries: the build, the browser and the recent debug lines.
function diagnosticsText(releaseInfo) {
  const info = releaseInfo && typeof releaseInfo === 'object' ? releaseInfo : {};
  const build = info.release || [info.productName || 'Tillerwise', info.version, info.commit].filter(Boolean).join(' ');
  const agent = root.navigator && root.navigator.userAgent ? root.navigator.userAgent : 'unknown';
  return [`Build: ${build || 'development build'}`, `Browser: ${agent}`, '', ...debugLines().slice(-40)].join('\n');
}

function safeStorage() {
  try {
    return root.localStorage || null;
  } catch {
    return null;
  }
}

function applyReleaseChrome() {
  const info = root.__TILLERWISE_RELEASE_INFO__;
  const badge = $('appBuildBadge');
  if (!badge || !info || typeof info !== 'object') return;
  const version = info.version || info.appVersion;
  if (typeof version === 'string' && version !== '') {
    badge.textContent = `v${version.replace(/^v/, '')}${info.channel ? ` ${info.channel}` : ''}`;
  }
}

function bindPageEvents({ popups, help, skeletonLayout, windowShell, appearance, settingsPanel, sessionFeatures, elements, contextMenu, confirmDialog, hostRuntime, getSession, getTimeSliderView, applySuggestedWind, legPicker, getTrackWindow }) {
  const removers = [];
  const on = (target, type, handler, options) => {
    if (!target) return;
    target.addEventListener(type, handler, options);
    removers.push(() => target.removeEventListener(type, handler, options));
  };
  on($('openWindowsMenuBtn'), 'click', () => popups.toggle('windowsPopup'));
  on($('openSettingsBtn'), 'click', () => popups.toggle('settingsPopup'));
  on($('openHelpBtn'), 'click', () => (help.isOpen() ? popups.close('helpPanel') : help.open('getting_started')));
  on($('windowsAppSettingsBtn'), 'click', () => popups.open('settingsPopup'));
  on($('windowsPopupCloseBtn'), 'click', () => popups.close('windowsPopup'));
  on($('windowsControlsBtn'), 'click', () => {
    const dock = $('analysisDock');
    if (dock) dock.style.zIndex = '3000';
  });
  on(doc, 'click', (event) => {
    const closer = event.target && event.target.closest ? event.target.closest('[data-popup-close]') : null;
    if (closer) popups.close(closer.getAttribute('data-popup-close'));
    if (contextMenu.isVisible() && !contextMenu.handleClick(event)) {
      const popup = $('contextMenuPopup');
      if (!popup || !popup.contains(event.target)) contextMenu.hide();
    }
  });
  // A right click on a window's header offers the window's own actions.
  on(elements.workspace, 'contextmenu', (event) => {
    const header = event.target && event.target.closest ? event.target.closest('.window-header') : null;
    const element = header ? header.closest('.window[id]') : null;
    if (!element) return;
    event.preventDefault();
    const box = elements.workspace.getBoundingClientRect();
    const title = element.getAttribute('data-window-title') || element.id;
    contextMenu.open(title, [
      { label: 'Bring to front', action: 'bring_to_front', onClick: () => windowShell.bringToFront(element.id) },
      { label: 'Close window', action: 'close_window', onClick: () => windowShell.setVisible(element.id, false, { reason: 'close' }) },
    ], event.clientX - box.left, event.clientY - box.top);
  });
  // A smaller page keeps the windows above the dock.
  let fitFrame = null;
  on(root, 'resize', () => {
    if (fitFrame !== null) return;
    fitFrame = root.requestAnimationFrame(() => {
      fitFrame = null;
      windowShell.fitVisibleWindows({ reason: 'viewport_resize' });
    });
  });
  on($('resetWindowLayoutBtn'), 'click', () => {
    applyFactoryLayout(windowShell, elements.workspace, skeletonLayout, 'reset_layout');
    windowShell.fitVisibleWindows({ reason: 'reset_layout' });
    setStatus('Window layout reset.');
  });
  on($('developerModeToggle'), 'change', (event) => sessionFeatures.setSessionFeatureEnabled('developerMode', event.target.checked === true));
  on($('sailgpFeatureToggle'), 'change', (event) => sessionFeatures.setSessionFeatureEnabled('sailgp', event.target.checked === true));
  on($('appLightModeToggle'), 'change', (event) => {
    const light = event.target.checked === true;
    if (!settingsPanel || !settingsPanel.stage(APPEARANCE_STORAGE_KEY, { v: 1, appLightMode: light })) appearance.setAppLightMode(light, true);
  });
  on($('hideRightBtn'), 'click', () => {
    elements.layout.classList.add('hide-right');
    doc.body.classList.add('sidebar-hidden');
  });
  on($('restoreRightBtn'), 'click', () => {
    elements.layout.classList.remove('hide-right');
    doc.body.classList.remove('sidebar-hidden');
  });
  // Keyboard shortcuts: Escape closes what is in front (a modal handles its own); F and L toggle
  // the filters panel and the leg picker, whose digits type a leg; C and R are planned by the host;
  // M, A and H act on the filters and the track window.
  const shortcuts = createKeyboardShortcutRuntime({
    documentRef: doc,
    isModalOpen: () => Boolean(doc.querySelector('.modal.visible')) || confirmDialog.isOpen(),
    debugLog,
    handleEscape: () => {
      if (confirmDialog.isOpen() || doc.querySelector('.modal.visible')) return false;
      if (contextMenu.isVisible()) {
        contextMenu.hide();
      } else if (popups.topmostOpen()) {
        popups.close(popups.topmostOpen());
      } else if (legPicker && legPicker.isOpen()) {
        legPicker.close();
      } else {
        return false;
      }
      return true;
    },
  });
  shortcuts.setOwner('f', () => {
    popups.toggle('filtersPanel');
    return true;
  });
  shortcuts.setOwner('l', () => {
    if (!legPicker) return false;
    legPicker.toggle();
    return true;
  });
  // 0-9: a leg number typed in the open picker.
  shortcuts.setOwner('digit', (shortcut) => Boolean(legPicker && legPicker.isOpen()) && legPicker.typeDigit(shortcut.key).status !== 'ignored');
  // M: roundings only, with the filters panel in front.
  shortcuts.setOwner('m', () => {
    if (popups.topmostOpen() !== 'filtersPanel') return false;
    const session = getSession();
    return session && session.hasOpenLogs() ? (session.applyAnalysisShortcutPlan({ handled: true, filterPatch: { roundings: 'only' } }), true) : false;
  });
  // H: the leg podium on the track map.
  shortcuts.setOwner('h', () => {
    const track = getTrackWindow();
    if (!track) return false;
    track.toggleLegPodium();
    return true;
  });
  const analysisShortcut = (key) => () => {
    const session = getSession();
    runAnalysisShortcut(key, {
      hostRuntime,
      facts: {
        hasOpenLogs: Boolean(session && typeof session.hasOpenLogs === 'function' && session.hasOpenLogs()),
        filtersForeground: popups.topmostOpen() === 'filtersPanel',
        trackVisible: windowShell.isVisible('trackNewWindow'),
        percentileColoringEnabled: Boolean(session && typeof session.isPercentileColoringEnabled === 'function' && session.isPercentileColoringEnabled()),
      },
      applyPlan: (plan) => {
        if (plan.dismissFilters) popups.close('filtersPanel');
        if (session && typeof session.applyAnalysisShortcutPlan === 'function') session.applyAnalysisShortcutPlan(plan);
      },
    }).catch((error) => debugLog(`[shortcuts] ${key} failed error=${error && error.message}`, 'WARN'));
    return true;
  };
  // Left / Right: the end of the time selection by 1 s, 15 s with Shift.
  shortcuts.setOwner('arrow', (shortcut) => {
    const view = getTimeSliderView();
    const session = getSession();
    const domain = session && typeof session.getOpenTimeDomain === 'function' ? session.getOpenTimeDomain() : null;
    if (!view) return false;
    const step = (shortcut.shift ? 15000 : 1000) * (shortcut.key === 'ArrowLeft' ? -1 : 1);
    const next = shiftSelectionEnd(view.getPercents(), domain, step, { locked: view.isLocked() });
    if (next) view.setPercents(next.start, next.end, 'time:keyboard');
    return next !== null;
  });
  // A: all legs while the leg picker is open, else the track map's automatic or fixed zoom.
  shortcuts.setOwner('a', () => {
    if (legPicker && legPicker.isOpen()) {
      legPicker.chooseAll();
      return true;
    }
    const session = getSession();
    const track = getTrackWindow();
    if (!track || !session || !session.hasOpenLogs() || !windowShell.isVisible('trackNewWindow')) return false;
    track.toggleAutoZoom();
    return true;
  });
  // X: the screenshot of the frontmost visible window that offers one.
  shortcuts.setOwner('x', () => {
    const ids = windowShell.getZOrder().reverse();
    for (const id of ids) {
      if (!windowShell.isVisible(id)) continue;
      const button = $(id) && $(id).querySelector('[data-window-screenshot]');
      if (button && !button.disabled) {
        button.click();
        return true;
      }
    }
    return false;
  });
  // S: apply the wind-direction suggestion.
  shortcuts.setOwner('s', () => applySuggestedWind());
  shortcuts.setOwner('c', analysisShortcut('c'));
  shortcuts.setOwner('r', analysisShortcut('r'));
  removers.push(() => shortcuts.dispose());
  return { shortcuts, runAnalysisShortcut: (key) => analysisShortcut(key)(), dispose: () => removers.splice(0).reverse().forEach((remove) => remove()) };
}

await start();
