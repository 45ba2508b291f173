// The main window's composition root: accepts or refuses the desktop bridge, builds the platform
// services, loads the host application, lays out the workspace through the window shell, mounts the
// windows of the window table, wires the menus, popups, shortcuts and native menu commands, and
// restores the appearance, the layout and the library.
import { createHostApplicationRuntime } from './app/window-shell/host-application-runtime.mjs';
import { createWindowShellRuntime } from './app/window-shell/window-shell-runtime.mjs';
import { factoryLayoutPercent } from './app/window-shell/factory-layout.mjs';
import {
  connectPageWindows, createPageCapabilities, mountPageWindows, mountWindowExports, publishedWindows, settingsOnlyWindows, windowFlushSteps,
  windowRestoreOwners,
} from './app/window-shell/page-windows.mjs';
import { APPEARANCE_STORAGE_KEY, createAppearancePrefsRuntime } from './app/shell/appearance-prefs-runtime.mjs';
import { createSettingsEditSession } from './app/shell/settings-edit-session.mjs';
import { createSettingsPanelRuntime } from './app/shell/settings-panel-runtime.mjs';
import { createSessionFeatureToggles } from './app/shell/session-feature-toggles.mjs';
import { createPlatformServices, acceptDesktopBridge } from './app/shell/platform-services.mjs';
import { createStartupMonitor, STARTUP_PHASES } from './app/shell/startup-monitor.mjs';
import { createFloatingPopups, OPEN_POPUPS } from './app/shell/floating-popups.mjs';
import { bindPageEvents } from './app/shell/page-bindings.mjs';
import { createAppMenuCommandRuntime } from './runtime/app-menu-command-runtime.mjs';
import { createDesktopUpdateRuntime } from './runtime/desktop-update-runtime.mjs';
import { createObservabilityRuntime } from './runtime/observability-runtime.mjs';
import { createPageDiagnostics } from './runtime/diagnostics-surface-runtime.mjs';
import { createReliabilityOperationAdapter } from './runtime/reliability-operation-adapter.mjs';
import { createPageLifecycleRuntime } from './app/persistence/page-lifecycle-runtime.mjs';
import { PERSISTENCE_REGISTRY } from './app/persistence/persistence-registry.mjs';
import { createLegacyOfflineSettingsRuntime, createPersistenceRestoreCoordinator } from './app/persistence/restore-coordinator.mjs';
import { createAppConfirmDialogRuntime } from './app/shell/confirm-dialog-runtime.mjs';
import { createCanvasLayoutRuntime } from './app/shell/canvas-layout-runtime.mjs';
import { createHelpPanelRuntime } from './app/shell/help-panel-runtime.mjs';
import { createContextMenuRuntime } from './services/menus/context-menu-runtime.mjs';
import { createPageFrameHost } from './app/shell/page-frame-host.mjs';
import { createFleetRoleRuntime } from './app/window-shell/fleet-role-runtime.mjs';
import { createFleetRoleEditorRuntime } from './app/window-shell/fleet-role-editor.mjs';
import { installWindowSettingsButtons, positionPopupNearButton, WINDOW_SETTINGS_POPUPS, windowSettingsTarget } from './app/window-shell/window-settings-buttons.mjs';
import { createLocationLabelRuntime } from './app/catalog/location-label-runtime.mjs';
import { createApplicationReads, createDrawPipelineRuntime, createFleetRoleRefreshHandler } from './services/render/draw-pipeline.mjs';
import { createDebugLogRuntime, withOperationProgress } from './runtime/debug-log-runtime.mjs';
import { startCoreSessionRoute } from './services/transport/core-session-route.js';
import { TillerwiseBoatColorPolicy } from './shared/boat-color-policy.js';
import { installBoatReadability } from './shared/boat-readability.js';
import { readMapTileHosts } from './shared/map-tile-sources.js';
import { createPageTimeSlider } from './services/time-slider/page-time-slider.js';
import { createPolarFilterState } from './services/selection/polar-filter-state.js';
import { createPageAnalysisControls } from './app/wind/page-analysis-controls.js';
import { createLogCacheDbRuntime } from './app/persistence/log-cache-db.mjs';
import { createLibraryController } from './app/library-controller.mjs';
import { readOpenMemoryBudget } from './app/open/open-memory-budget.mjs';
import { mountOnlineImports } from './app/online/online-imports-mount.mjs';
import { createPageValueEditor } from './app/editing/page-value-editor.mjs';
import { createExportServices, getExportHeaderLines } from './shared/export/export-module.js';
import { createDomTableExportRuntime } from './shared/export/dom-table-export.js';
import { documentExportActions, installWindowExportMenu } from './shared/export/window-exports.js';
import { WEB_ON_DEMAND_SCRIPT_NODES } from './bootstrap/web-script-manifest.mjs';
import { loadClassicScript } from './bootstrap/classic-script-loader.mjs';
import { createPageFilters } from './app/filters/page-filters.js';
import './services/session/page-session-layer.js';
import { createBoatCodeRuntime } from './services/session/boat-code-runtime.mjs';
// The windows: one descriptor each.
import { BUTTONS_WINDOW } from './windows/buttons/buttons-window.js';
import { BUTTON_PREFIXES, defaultCleanButtonKey } from './windows/buttons/buttons-payload.js';
import { RACE_ROW_KEYS } from './imports/providers/sailgp-xml/live-xml-runtime.js';
import { createdebugController, DEBUG_WINDOW } from './windows/debug/debug-window.js';
import { TUNING_WINDOW } from './windows/tuning/tuning-runtime.mjs';
import { GRAPH_WINDOW } from './windows/graph/graph-window.js';
import { TRACK_WINDOW } from './windows/track-new/track-window.js';
import { POLAR_WINDOW } from './windows/polar/polar-window.js';
import { XY_WINDOW } from './windows/xy/xy-window.js';
import { DISTRIBUTION_WINDOW } from './windows/distribution/distribution-window.js';
import { VALUES_WINDOW } from './windows/values/values-window.js';
import { START_WINDOW } from './windows/start/start-window.js';
import { RACE_WINDOW } from './windows/race/race-window.js';
import { BOXPLOT_WINDOW } from './windows/boxplot/boxplot-window.js';
import { COMPASS_WINDOW } from './windows/compass/compass-window.js';
import { SEGMENTS_WINDOW } from './windows/segments/segments-window.js';
import { MANEUVERS_WINDOW } from './windows/maneuvers/maneuvers-window.js';
import { VIDEO_WINDOW } from './windows/video/video-window.js';
import { TABLE_WINDOW } from './windows/table/table-window.js';
import { LINES_WINDOW } from './windows/lines/lines-window.js';
import { BOAT_WINDOW } from './windows/boat/runtime.js';
import { CUT_RACES_WINDOW } from './windows/cut-races/race-cut-page.js';
import { ONLINE_EVENTS_WINDOW } from './windows/online-events/online-events-window.js';

// The window table: the page's windows, mounted in this order (those with `mountAfter` once the
// library is up); each row is a window folder's descriptor (app/window-shell/page-windows.mjs).
const PAGE_WINDOWS = Object.freeze([BUTTONS_WINDOW, TUNING_WINDOW, GRAPH_WINDOW, TRACK_WINDOW, DEBUG_WINDOW, POLAR_WINDOW, XY_WINDOW,
  DISTRIBUTION_WINDOW, VALUES_WINDOW, RACE_WINDOW, BOXPLOT_WINDOW, COMPASS_WINDOW, SEGMENTS_WINDOW, MANEUVERS_WINDOW, VIDEO_WINDOW, START_WINDOW,
  TABLE_WINDOW, LINES_WINDOW, BOAT_WINDOW, CUT_RACES_WINDOW, ONLINE_EVENTS_WINDOW]);

// The value keys a SailGP log decodes at open, by the host's picker entry that holds each one's
// committed selection (null: none); the windows add their own current keys ("openValueSelections").
const OPEN_VALUE_PICKERS = Object.freeze({
  defaultOpenValues: 'sailGpDefaultOpenValues', tableValues: 'tableValues', graphValues: 'graphValues', boxplotValues: 'boxplotValues',
  boxplotSortValueKey: 'boxplotSortValueKey', distributionValueKey: 'distributionValueKey', segmentsValueKey: 'segmentsValueKey',
  xyXValueKey: 'xyXValueKey', xyYValueKey: 'xyYValueKey', trackColorValueKey: 'trackColorValueKey', boatLabelValueKey: 'boatLabelValueKey',
  tableSortKey: null,
});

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
    wasmModule = import('./wasm/tillerwise/tillerwise_wasm.js').then(async (wasm) => {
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

async function start() {
  const monitor = createStartupMonitor({ storage: safeStorage(), onPhase: (phase) => setStatus(phase === 'Ready' ? '' : phase) });
  root.__TW_STARTUP_MONITOR__ = monitor;
  watchServedSession();
  try {
    const app = await startPlatform();
    await startHostApplication(app);
    monitor.phase(STARTUP_PHASES.initializing);
    await startWorkspace(app);
    await startWindows(app);
    startSettings(app);
    monitor.phase(STARTUP_PHASES.binding);
    await startMenusAndShortcuts(app);
    monitor.phase(STARTUP_PHASES.restoringStart);
    applyReleaseChrome();
    monitor.phase(STARTUP_PHASES.restoringLayout);
    restoreLayout(app);
    monitor.phase(STARTUP_PHASES.restoringCatalog);
    await restoreLibrary(app);
    monitor.phase(STARTUP_PHASES.finalizing);
    finishStart(app);
    monitor.phase(STARTUP_PHASES.ready);
    root.setTimeout(() => {
      app.updates.start().catch((error) => debugLog(`[SYSTEM][UPDATE] startup_failed err=${error && error.message}`, 'WARN'));
    }, 0);
  } catch (error) {
    const message = error && error.message ? error.message : String(error);
    monitor.fail(message);
    showStartupError(message);
    throw error;
  }
}

// Platform: the desktop bridge accepted or refused, the platform services, the session route (the
// WebAssembly build, in the page or in a worker, verified; the native session group guarded) and
// the page's storage. Answers the start-up's shared record, which the later phases fill.
async function startPlatform() {
  const elements = { workspace: $('workspace'), layout: $('appLayout'), body: doc.body };
  if (!elements.workspace) throw new Error('Workspace element is unavailable');
  const bridge = acceptDesktopBridge(root.TillerwiseDesktopBridge);
  pageBridge = bridge;
  const { route, guard, runtime } = await startCoreSessionRoute({ desktopBridge: bridge, loadModule: loadWasmModule,
    publishDebug: (event) => debugLog(`[${event.topic}] ${event.message}`, event.level) });
  const storage = safeStorage();
  const releaseInfo = root.__TILLERWISE_RELEASE_INFO__ || {};
  return {
    elements, bridge, route, storage, releaseInfo,
    platform: createPlatformServices({ root, bridge }),
    nativeSessionGuard: guard,
    sessionTransport: runtime.transport,
    hadHostSnapshot: Boolean(storage && storage.getItem('tiw:hostSnapshot:v1') !== null),
    locationLabels: createLocationLabelRuntime({ endpoint: typeof releaseInfo.geocodingEndpoint === 'string' ? releaseInfo.geocodingEndpoint : '' }),
    // What the windows offer the page and each other, by name (filled as they mount).
    capabilities: createPageCapabilities(),
    windows: new Map(),
    // Set by later phases; the page's callbacks read them when they run.
    session: null, drawPipeline: null, windControl: null, bindings: null, settingsPanel: null, pageTimeSlider: null, library: null,
    valueEditor: null, confirmDialog: null,
  };
}

// Host application: the bridge's host application or the WebAssembly module's, the settings edit
// session over the module's application reads, the fleet roles and the analysis preferences.
async function startHostApplication(app) {
  const capability = app.bridge ? app.bridge.hostApplication : await createWasmHostCapability();
  // The settings panels' edit session owns the host's settings families when the module's
  // application reads are there.
  const applicationReads = await loadApplicationReads();
  // Boat colours keep their contrast rules wherever the readability decorators draw them.
  if (applicationReads) installBoatReadability({ computeStyle: (request) => applicationReads.read('boat-color-style', request) });
  app.settingsEdit = createSettingsEditSession({ debugLog });
  app.hostRuntime = await createHostApplicationRuntime({
    capability, storage: app.storage, debugLog,
    ...(applicationReads ? { settingsEditing: app.settingsEdit, applicationRead: (operation, fields) => applicationReads.read(operation, fields) } : {}),
  });
  app.fleetRoles = createFleetRoleRuntime({
    hostApplication: app.hostRuntime,
    getOpenRuntimeEntries: () => (app.session && typeof app.session.getOpenRuntimeEntries === 'function' ? app.session.getOpenRuntimeEntries() : []),
  });
  // The analysis controls: display preferences, the dock's wind control and the analysis preferences.
  app.analysis = createPageAnalysisControls({ root, debugLog });
  const { displayPreferences, bearingPresentation } = await app.analysis.prepare({ hostRuntime: app.hostRuntime, storage: app.storage,
    stage: (id, value) => (app.settingsPanel ? app.settingsPanel.stage(id, value) : false) });
  Object.assign(app, { displayPreferences, bearingPresentation });
}

// Workspace: the filters, the page's session layer, the window shell with the draw pipeline and the
// time slider in the dock, the popups, the context menu and the export services.
async function startWorkspace(app) {
  const { capabilities, hostRuntime, platform, elements } = app;
  // The time slider comes up after the draw pipeline; the session layer reaches it through this facade.
  app.timeSlider = Object.freeze({
    getSelectedTimeRange: () => (app.pageTimeSlider ? app.pageTimeSlider.getSelectedTimeRange() : null),
    refresh: () => (app.pageTimeSlider ? app.pageTimeSlider.refresh() : false),
    waitForSettledSelection: () => (app.pageTimeSlider ? app.pageTimeSlider.waitForSettledSelection() : Promise.resolve(null)),
    getView: () => (app.pageTimeSlider ? app.pageTimeSlider.getView() : null),
  });
  // The filter state: its changes refresh the selection through the wind control's filter route;
  // the filters panel's reset also clears the polar filter.
  app.filters = createPageFilters({ documentRef: doc, hostRuntime, debugLog, scheduler: platform.scheduler,
    onChange: (change) => app.session?.applyFilterChange?.(change), onReset: () => {
      capabilities.capability('clearPolarFilter')?.();
      app.bindings?.runAnalysisShortcut('r');
    } });
  app.filters.state.restore();
  // The polar filter of the page's selection: its entries, state key and angle source.
  app.polarFilter = createPolarFilterState();
  app.session = startSessionLayer(app);
  app.windowShell = createWindowShellRuntime({
    documentRef: doc, workspace: elements.workspace, hostRuntime, debugLog, getSafeBottomPx: () => dockTopInWorkspace(elements.workspace),
    onVisibilityChange: (id, visible) => {
      if (visible && app.drawPipeline) app.drawPipeline.handleWindowShown(id);
      for (const entry of PAGE_WINDOWS) {
        if (entry.windowId === id) app.windows.get(entry.key)?.handleVisibility?.(visible);
      }
    },
  });
  app.windowShell.init();
  pageWindowShell = app.windowShell;
  debugController.installGlobalHooks(root);
  // The page's own start-up visibility and stacking, for "Reset window layout".
  app.skeletonLayout = app.windowShell.getLayout();
  app.drawPipeline = await createPageDrawPipeline(app.windowShell);
  // A new speed unit or bearing reference is drawn by every window at once.
  if (app.drawPipeline) app.analysis.onDisplayChange(() => app.drawPipeline.draw({ reason: 'display-preferences' }));
  app.dockSlots = $('analysisDock') ? app.analysis.splitDock($('analysisDock').querySelector('.dock-body'), doc) : null;
  app.pageTimeSlider = startTimeSlider(app);
  app.unsubscribeFleetRefresh = app.drawPipeline
    ? hostRuntime.subscribeFleetRoles(createFleetRoleRefreshHandler({
      pipeline: app.drawPipeline,
      recomputeAnalysis: (request) => {
        if (app.session && typeof app.session.recomputeAnalysisControl === 'function') app.session.recomputeAnalysisControl(request);
      },
    }))
    : () => {};
  startPopups(app);
}

// The columns the page's copy of the session takes at open besides time: those the windows read
// as they draw: the race ids of the Track window's course, the Buttons window's presses and side,
// the declinations bearings are converted with and the legs the leg picker offers. Readers ask for
// the others (the positions, the map's x/y and the row numbers among them).
const DRAWN_COLUMN_KEYS = new Set([...RACE_ROW_KEYS, 'starboard'].map((key) => key.toLowerCase()));
function keepColumnAtOpen(source, metadata) {
  if (source?.sourceKind === 'core') return false;
  const key = String(source?.key ?? '').trim().toLowerCase();
  if (source?.sourceKind === 'subset' && key === 'leg') return true;
  const buttonKey = defaultCleanButtonKey(source?.key);
  if (DRAWN_COLUMN_KEYS.has(key) || buttonKey === 'starboard' || BUTTON_PREFIXES.some((prefix) => buttonKey.startsWith(prefix))) return true;
  const bearings = metadata?.bearingSourceMetadata?.values;
  return Array.isArray(bearings) && bearings.some((entry) => String(entry?.declinationKey ?? '').trim().toLowerCase() === key);
}

// The page's session layer, its core calls reporting their progress to the Debug window's status
// line; the debug context names its figures.
function startSessionLayer(app) {
  const { capabilities, bridge, filters, polarFilter } = app;
  const transport = withOperationProgress(app.sessionTransport,
    (event) => debugController.setOperationProgress(event),
    { source: 'core-session', operationName: (name, args) => (name === 'callAndRead' && typeof args[0] === 'string' ? args[0] : name) });
  const session = resolveSessionLayer({ route: app.route, platform: app.platform, hostRuntime: app.hostRuntime, fleetRoles: app.fleetRoles, debugLog,
    timeSlider: app.timeSlider, loadModule: loadWasmModule, transport, keepColumnAtOpen,
    polarFilter: { getStateKey: polarFilter.getStateKey, getSpeedFilter: () => ({ filters: polarFilter.getFilters() }),
      getAngleSource: () => capabilities.capability('polarAngleSource')?.() ?? 'atw' },
    ...app.analysis.sessionHooks, onAnalysisChanged: (reason) => app.drawPipeline?.draw({ reason }), redraw: (options) => app.drawPipeline?.draw(options),
    filters: filters.state,
    routeFilterRefresh: (reason) => (app.windControl ? app.windControl.schedule({ reason }) : null),
    getLegTypeLabelByValue: () => filters.legTypeLabels(() => app.session),
    trackColoring: {
      isEnabled: () => capabilities.capability('percentileColoring')?.isEnabled() === true,
      setEnabled: (on) => capabilities.capability('percentileColoring')?.setEnabled(on),
    } });
  readDebugContext = () => {
    const range = app.timeSlider.getSelectedTimeRange();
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
  return session;
}

// The time slider in the dock, once the draw pipeline is there; null without one.
function startTimeSlider(app) {
  const { drawPipeline, dockSlots, capabilities, analysis } = app;
  if (!drawPipeline || !dockSlots) return null;
  const session = () => app.session;
  const slider = createPageTimeSlider({
    dockBody: dockSlots.timeSlot,
    getInitialRange: () => analysis.initialTimeRange(),
    onRangeChange: () => analysis.noteTimeRange(),
    registry: drawPipeline.registry,
    builtWindowKeys: PAGE_WINDOWS.filter((entry) => entry.timeRefresh).map((entry) => entry.key),
    getTrackNewSnapshot: () => capabilities.capability('trackSnapshot')?.() ?? null,
    cancelTrackNew: (why) => capabilities.capability('cancelTrackFrame')?.(why),
    platformServices: app.platform,
    debugLog,
    getDomain: () => (session() && typeof session().getOpenTimeDomain === 'function' ? session().getOpenTimeDomain() : null),
    getOpenLogIds: () => (session() && typeof session().getOpenLogIds === 'function' ? session().getOpenLogIds() : []),
    getTimeZone: () => (session() && typeof session().getDisplayTimeZone === 'function' ? session().getDisplayTimeZone() : 'UTC'),
    refreshSelection: (args) => (session() && typeof session().refreshSelectionForTimeCoordinator === 'function'
      ? session().refreshSelectionForTimeCoordinator(args) : null),
    markSecondaryWindowsDirty: () => {
      for (const entry of PAGE_WINDOWS) if (entry.timeRefresh === 'secondary') drawPipeline.markWindowDirty(entry.key);
    },
  });
  slider.refresh();
  isTimeDragging = () => slider.coordinator.isPointerActive() === true;
  return slider;
}

// The floating popups (at most one settings panel open: the Settings popup or one window's), the
// context menu, the pages shown over the workspace and the export services.
function startPopups(app) {
  const settingsPanels = new Set(['settingsPopup', ...Object.values(WINDOW_SETTINGS_POPUPS)]);
  const popups = createFloatingPopups({
    documentRef: doc, debugLog,
    onChange: (id, open) => {
      if (open && settingsPanels.has(id)) {
        for (const other of settingsPanels) if (other !== id && popups.isOpen(other)) popups.close(other);
      }
      if (id === 'settingsPopup' && app.settingsPanel) {
        app.settingsPanel.handleVisibility(open).then(() => app.analysis.getDisplayPreferences()?.refresh(), () => {});
      }
    },
  });
  app.popups = popups;
  app.contextMenu = createContextMenuRuntime({ popup: $('contextMenuPopup'), workspace: app.elements.workspace });
  // Pages that stand alone are shown over the workspace: "XML Viewer Tab" opens the course viewer.
  app.pageFrames = createPageFrameHost({ documentRef: doc, container: app.elements.workspace });
  $('openXmlViewerTabFromWindowsBtn')?.addEventListener('click', () => {
    popups.closeAll();
    app.pageFrames.open('xml-viewer-standalone.html', 'SailGP course viewer');
  });
  app.exportServices = Object.freeze({
    ...createExportServices({ saveFile, documentRef: doc, debugLog,
      getScreenshotPreferences: () => app.hostRuntime.readFeatureSettings?.('screenshotAppearance') || {} }),
    getExportHeaderLines,
  });
  app.domExport = createDomTableExportRuntime({ documentRef: doc, exportCanvasWithHeader: app.exportServices.exportCanvasWithHeader, debugLog,
    includeExportDataContext: () => app.exportServices.getScreenshotPreferences()?.includeDataContext !== false });
}

// What every window's mount is given.
function createPageContext(app) {
  const { capabilities } = app;
  return Object.freeze({
    root, bridge: app.bridge, documentRef: doc, workspace: app.elements.workspace, storage: app.storage, hostRuntime: app.hostRuntime,
    fleetRoles: app.fleetRoles, windowShell: app.windowShell, drawPipeline: app.drawPipeline, popups: app.popups, debugLog, setStatus, debugController,
    exportServices: app.exportServices, domExport: app.domExport,
    getSession: () => app.session,
    getTimeSlider: () => app.pageTimeSlider,
    getWindControl: () => app.windControl,
    // Both come up after the windows: the library's saved copies and the confirmation dialog.
    getLibrary: () => app.library,
    confirm: (request) => app.confirmDialog.confirm(request),
    // The value editor comes up after the windows; their "edit value" commands reach it here.
    openValueEditor: (key) => (app.valueEditor ? app.valueEditor.open(key) : null),
    applicationRead: createApplicationReads((request) => wasmApplicationRead(request)).read,
    loadWasmModule,
    palette: TillerwiseBoatColorPolicy.palette, displayPreferences: app.displayPreferences, bearingPresentation: app.bearingPresentation,
    polarFilter: app.polarFilter,
    getSelectedLegFilter: () => app.filters?.state?.getSelectedLegFilter?.() ?? 'all',
    // The export menus' lines of the page for an export of `kind`.
    exportHeaderLines: (kind) => exportHeaderLines(app.session, kind),
    saveFile,
    openPageFrame: (path, title, onClose) => app.pageFrames.open(path, title, onClose),
    createBoatCodeRuntime,
    openContextMenu: (title, items, x, y) => app.contextMenu.open(title, items, x, y),
    hideContextMenu: () => app.contextMenu.hide(),
    isDeveloperMode: () => Boolean($('developerModeToggle') && $('developerModeToggle').checked),
    loadOnDemandScript: (id) => loadClassicScript(WEB_ON_DEMAND_SCRIPT_NODES.find((entry) => entry.id === id), doc),
    // What the windows offer by name ("segmentHighlights", "previewWind" ...): null when none does.
    capability: capabilities.capability,
  });
}

// Windows: the window table mounted with its export menus, then what stands on the windows: the
// dock's wind control, the filters panel and leg picker, the confirmation dialog, the value editor
// and the fleet roles' settings buttons.
async function startWindows(app) {
  const { capabilities, windows, windowShell, session, filters } = app;
  app.pageContext = createPageContext(app);
  await mountPageWindows(PAGE_WINDOWS, app.pageContext, { windows, capabilities, debugLog });
  mountWindowExports(PAGE_WINDOWS, app.pageContext, { windows, installWindowExportMenu, documentExportActions, debugLog,
    headerLines: (kind) => exportHeaderLines(app.session, kind) });
  const trackMap = () => capabilities.capability('trackMap');
  const isTrackVisible = () => capabilities.capability('trackMapVisible')?.() ?? false;
  app.windControl = app.dockSlots ? app.analysis.mount({
    windSlot: app.dockSlots.windSlot, documentRef: doc, getSession: () => app.session, drawPipeline: app.drawPipeline, getTrackWindow: trackMap,
    isTrackVisible, platform: app.platform, popups: app.popups, fillPopup: $('swdFillPopup'), hostRuntime: app.hostRuntime,
    applicationRead: app.pageContext.applicationRead, setStatus, debugLog, storage: app.storage, scheduler: app.platform.scheduler,
    getTimeSliderView: () => (app.pageTimeSlider ? app.pageTimeSlider.getView() : null),
    onWindPreview: (wind) => { for (const preview of capabilities.each('previewWind')) preview(wind); },
    // The maneuver windows' detection settings and dataset key ride on every wind settlement.
    getManeuverConfig: (wind, generation) => capabilities.capability('maneuverDetectionConfig')?.(wind, generation) ?? null,
    // The manual course marks of the Track window ride on every leg calculation.
    getLegSettings: () => capabilities.capability('manualCourseLegSettings')?.() ?? null,
  }) : null;
  filters.mountPanel($('filtersPanel'));
  app.legPicker = filters.mountPicker($('legQuickOverlay'), { getSession: () => app.session, getTrackWindow: trackMap, isTrackVisible });
  if (session && typeof session.subscribe === 'function') {
    session.subscribe(() => {
      if (!session.hasOpenLogs()) filters.state.resetChoice();
      if (app.legPicker?.isOpen()) app.legPicker.render();
    });
  }
  if (app.windControl) {
    const windControl = app.windControl;
    if (session && typeof session.subscribe === 'function') session.subscribe(() => windControl.refreshOpenSet());
    capabilities.capability('onTrackFrame')?.((event) => { if (event && event.status === 'presented' && event.pass === 'slow') windControl.afterDraw('track:presented'); });
  }
  app.confirmDialog = createAppConfirmDialogRuntime({ documentRef: doc, debugLog });
  app.valueEditor = startValueEditor(app);
  startFleetRoleEntries(app);
}

// The export menus' lines of the page: the selected range and the display time zone.
function exportHeaderLines(session, kind) {
  const range = session?.getSelectedTimeRange?.();
  return getExportHeaderLines(kind, { range: range ? { start: range.fromTs, end: range.toTs } : null, timeZone: session?.getDisplayTimeZone?.() ?? 'UTC' });
}

// The value editor over the session, once there is one.
function startValueEditor(app) {
  const { session } = app;
  if (!session) return null;
  const editor = createPageValueEditor({
    documentRef: doc, storage: app.storage, readJson: (request) => wasmApplicationRead(request), getSession: () => session,
    getAutoDerived: () => app.windControl?.autoDerived ?? null, getLibrary: () => app.library, getTimeSlider: () => app.pageTimeSlider,
    refresh: () => {
      if (session.hasOpenLogs() && app.windControl) app.windControl.schedule({ reason: 'value-editor' });
      else app.drawPipeline?.draw({ reason: 'value-editor' });
    },
    notice: (request) => app.confirmDialog.confirm(request), setStatus, debugLog,
  });
  editor.start().catch((error) => debugLog(`[value] editor start failed error=${error && error.message}`, 'WARN'));
  return editor;
}

// Every consuming window's settings button (and the settings-only windows'), and "Fleet Roles…" in
// its settings popup.
function startFleetRoleEntries(app) {
  const { popups, elements } = app;
  app.fleetRoleEditor = createFleetRoleEditorRuntime({
    documentRef: doc,
    fleetRoles: app.fleetRoles,
    dismissSettings: () => popups.closeAll(),
    resolveSettingsTarget: windowSettingsTarget,
    positionPopupNearButton: (popup, button) => positionPopupNearButton(popup, button, elements.workspace),
    bringPopupToFront: (popup, level) => {
      popup.style.zIndex = String(level);
    },
    onError: (error) => setStatus(error && error.message ? error.message : String(error)),
  });
  const consumerDescriptors = app.hostRuntime.getFleetRoleConsumerDescriptors();
  app.removeSettingsButtons = installWindowSettingsButtons({
    documentRef: doc, descriptors: [...consumerDescriptors, ...settingsOnlyWindows(PAGE_WINDOWS)], togglePopup: (id) => popups.toggle(id),
    workspace: elements.workspace,
  });
  try {
    app.fleetRoleEditor.installEntryPoints({ consumerDescriptors });
  } catch (error) {
    debugLog(`[fleet-roles] entry points unavailable error=${error && error.message}`, 'WARN');
  }
}

// The appearance, the Settings popup and the session feature toggles, owners of the settings edit
// session.
function startSettings(app) {
  const { settingsEdit } = app;
  let shownLight = null;
  app.appearance = createAppearancePrefsRuntime({ storage: app.storage, body: app.elements.body, onApply: (light) => {
    const toggle = $('appLightModeToggle');
    if (toggle) toggle.checked = light;
    // The windows' pictures are drawn in the theme's colours: a switch draws them again (the
    // theme applied at start comes before their first drawing).
    if (shownLight !== null && shownLight !== light) app.drawPipeline?.draw({ reason: 'theme' });
    shownLight = light;
  } });
  const { appearance } = app;
  settingsEdit.registerOwner({
    id: APPEARANCE_STORAGE_KEY,
    read: () => appearance.getState(),
    preview: (value) => appearance.setAppLightMode(Boolean(value && value.appLightMode === true), false),
    persist: (value) => {
      if (!appearance.setAppLightMode(Boolean(value && value.appLightMode === true), true)) throw new Error('the theme could not be stored');
    },
  });
  app.settingsPanel = createSettingsPanelRuntime({
    documentRef: doc, popup: $('settingsPopup'), session: settingsEdit, close: () => app.popups.close('settingsPopup'), setStatus, debugLog,
  });
  app.analysis.mountSettings(doc, $('settingsPopup'));
  app.sessionFeatures = createSessionFeatureToggles({
    documentRef: doc,
    controls: { developerMode: $('developerModeToggle'), sailgp: $('sailgpFeatureToggle') },
    stage: (id, value) => app.settingsPanel.stage(id, value),
    setStatus,
    debugLog,
  });
  settingsEdit.registerOwner(app.sessionFeatures.owner);
}

// Menus and shortcuts: the diagnostics, the desktop updates, the help panel, the page's buttons
// and keyboard shortcuts, and the native menu's commands.
async function startMenusAndShortcuts(app) {
  const { bridge, storage, releaseInfo, popups, capabilities } = app;
  // The build's diagnostics settings (written by the asset packer; a page served otherwise has none).
  await loadClassicScript({ id: 'observability-config', src: './js/runtime/observability-config.js?twbuild=__TW_ASSET_VERSION__' }, doc).catch(() => undefined);
  app.observability = createPageObservability({ bridge, storage, releaseInfo });
  app.reliability = createReliabilityOperationAdapter(() => pageObservability);
  app.updates = createDesktopUpdateRuntime({
    isPackaged: bridge !== null,
    bridge,
    debugLog: (message, level) => debugLog(`[SYSTEM][UPDATE] ${message}`, level),
    ...app.reliability,
  });
  app.help = createHelpPanelRuntime({
    documentRef: doc,
    container: app.elements.workspace,
    releaseInfo,
    checkForUpdates: () => app.updates.checkNow(),
    getDiagnosticsText: () => diagnosticsText(releaseInfo),
    diagnostics: pageDiagnostics ? {
      consentState: () => pageDiagnostics.consentState(),
      setChoices: (choices) => app.observability.setDiagnosticsChoices(choices),
      submitIssue: (input) => app.observability.submitProblemReport(input),
    } : null,
    bringToFront: (element) => popups.open(element.id),
    debugLog,
  });
  app.bindings = bindPageEvents({
    documentRef: doc, root, popups, help: app.help, windowShell: app.windowShell, appearance: app.appearance, settingsPanel: app.settingsPanel,
    sessionFeatures: app.sessionFeatures, elements: app.elements, contextMenu: app.contextMenu, confirmDialog: app.confirmDialog,
    hostRuntime: app.hostRuntime, getSession: () => app.session, legPicker: app.legPicker, setStatus, debugLog,
    getTrackWindow: () => capabilities.capability('trackMap'), isTrackVisible: () => capabilities.capability('trackMapVisible')?.() ?? false,
    resetLayout: () => applyFactoryLayout(app.windowShell, app.elements.workspace, app.skeletonLayout, 'reset_layout'),
    applySuggestedWind: () => app.analysis.applySuggestedWind(),
    getTimeSliderView: () => (app.pageTimeSlider ? app.pageTimeSlider.getView() : null),
  });
  app.menuRuntime = createAppMenuCommandRuntime({
    host: root,
    importLogs: () => $('importLogsBtn') && $('importLogsBtn').click(),
    openWindowsList: () => popups.openAlone('windowsPopup'),
    openSettings: () => popups.openAlone('settingsPopup'),
    openAbout: () => app.help.open('about'),
    openGettingStarted: () => app.help.open('getting_started'),
    checkForUpdates: () => app.help.checkForUpdates(),
    openReportProblem: () => app.help.open('report_problem'),
    openPrivacy: () => app.help.open('privacy'),
    openReleaseNotes: () => app.help.open('release_notes'),
    debugLog,
  });
  app.menuRuntime.install();
}

// Restore: every preference owner of the storage registry (the windows' own from the window table),
// the layout, then the observability runtime; a later layout from the host is applied as it comes.
function restoreLayout(app) {
  const { windowShell, hostRuntime, appearance, analysis } = app;
  const legacyOffline = createLegacyOfflineSettingsRuntime({ storage: app.storage });
  const owners = {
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
    ...windowRestoreOwners(PAGE_WINDOWS, app.windows, { legacyOffline }),
    'window-shell': {
      restore: () => {
        if (hostRuntime.hadStoredSnapshot && app.hadHostSnapshot) {
          const layout = hostRuntime.readCurrentState();
          windowShell.applyLayout(layout);
          return { status: 'restored', sourceVersion: layout && Number.isInteger(layout.version) ? layout.version : undefined };
        }
        applyFactoryLayout(windowShell, app.elements.workspace);
        return { status: 'defaulted', reason: 'layout_snapshot_missing' };
      },
    },
  };
  const restoreCoordinator = createPersistenceRestoreCoordinator({
    registry: PERSISTENCE_REGISTRY,
    owners,
    diagnostics: (line, level) => debugLog(`[system.persistence] ${line}`, level === 'ERROR' ? 'WARN' : 'DEBUG'),
  });
  app.restoreSummary = restoreCoordinator.runSync({ reason: 'startup' });
  app.observabilityStarted = app.observability.init().catch((error) => debugLog(`[SYSTEM][OBSERVABILITY] init failed err=${error && error.message}`, 'WARN'));
  // A stored layout from a larger window, or windows placed under the dock, come back above it.
  windowShell.fitVisibleWindows({ reason: 'restore_fit' });
  hostRuntime.subscribeWebLayout((layout) => windowShell.applyLayout(layout, { fromHost: true }));
}

// The library: the log catalogue over the log cache, its import picker, then what stands on it:
// the SailGP online imports, the Settings popup's online imports and the windows that mount after it.
async function restoreLibrary(app) {
  const { session, hostRuntime, capabilities, bridge, storage } = app;
  const stats = $('stats');
  if (stats && !session) stats.textContent = 'No log loaded';
  const logCacheDb = createLogCacheDbRuntime({
    diagnostics: (line) => debugLog(`[system.persistence] ${line}`, 'DEBUG'),
  });
  app.library = await createLibraryController({
    root, documentRef: doc, bridge, session, hostRuntime, logCacheDb, confirmDialog: app.confirmDialog, setStatus, debugLog, storage,
    applicationReadSync: app.pageContext.applicationRead,
    isSailGpEnabled: () => app.sessionFeatures.isPrivateFeatureEnabled('sailgp'),
    getRaceCutSaveRuntime: () => capabilities.capability('raceCutSaveRuntime')?.() ?? null,
    getHeaderTwdOverride: () => app.windControl?.getWindSliderValue?.() ?? null,
    readOpenValueSelections: () => readOpenValueSelections(hostRuntime, capabilities),
    onLogsEdited: () => app.drawPipeline?.draw({ reason: 'log-meta-edit' }),
    // The Edit dialog's "Check compass calibration".
    editTools: { compass: capabilities.capability('checkCompassCalibration') ?? undefined },
    initializeAnalysis: (logIds, options) => app.analysis.initializeAnalysis(logIds, options),
    // The time slider's settled redraws of the opening's new span, left to the analysis's redraw.
    yieldSettledRedraws: () => app.pageTimeSlider?.yieldSettledPasses() ?? null,
    applicationRead: async (operation, fields) => {
      const wasm = await loadWasmModule();
      return createApplicationReads((request) => wasm.applicationReadJson(request)).read(operation, fields);
    },
    savedLogPreflight: async (bytes) => (await loadWasmModule()).inspectSavedLogOpen(bytes),
    readMemoryBudget: () => readOpenMemoryBudget({ debugLog,
      readSystemInfo: bridge?.observability?.getSystemInfo ? () => bridge.observability.getSystemInfo() : null,
      readMemoryFigures: app.sessionTransport?.memoryFigures ? () => app.sessionTransport.memoryFigures() : null }),
    readSavedLogColumnar: async (bytes) => (await import('./services/session/detached-analysis-session.js'))
      .readSavedLogColumnar({ loadModule: loadWasmModule, bytes }),
    eventsCsv: capabilities.capability('eventsCsv'),
    getCourseFiles: () => capabilities.capability('courseFiles') ?? null,
    reliability: app.reliability,
    editLogSource: async (bytes, request) => (await loadWasmModule()).editLogSource(bytes, request),
    isBusy: () => app.confirmDialog.isOpen() || Boolean(doc.querySelector('.modal.visible'))
      || Boolean($('workspaceLoadOverlay') && $('workspaceLoadOverlay').classList.contains('visible')),
  });
  const { library } = app;
  bindImportPicker(library);
  await library.start();
  app.sailGpOnline = await startSailGpOnline({ library, bridge, storage, sessionFeatures: app.sessionFeatures,
    getWindDeg: () => app.windControl?.getWindSliderValue?.() ?? 0, getTackFilter: () => capabilities.capability('sailGpTackFilter')?.() });
  await mountPageWindows(PAGE_WINDOWS, app.pageContext, { windows: app.windows, capabilities, debugLog, stage: 'library' });
  app.onlineImports = await mountOnlineImports({ documentRef: doc, root, library, storage, setStatus, debugLog })
    .catch((error) => {
      debugLog(`[online-imports] unavailable error=${error && error.message}`, 'WARN');
      return null;
    });
}

// The canvases sized to their windows, the windows' wiring, the page's exit phases, the page's
// test surface and the first draw.
function finishStart(app) {
  const { windows, drawPipeline, pageContext } = app;
  // The canvases follow their windows' sizes and the display's pixel ratio.
  app.canvasLayout = createCanvasLayoutRuntime({
    entries: PAGE_WINDOWS.flatMap((entry) => (windows.get(entry.key) && entry.canvasEntries
      ? entry.canvasEntries(windows.get(entry.key), pageContext) : [])),
    redraw: () => {
      if (drawPipeline) drawPipeline.draw({ reason: 'canvas:resize' });
    },
  });
  app.canvasLayout.resize(false);
  const connections = connectPageWindows(PAGE_WINDOWS, pageContext, { windows, debugLog });
  const lifecycle = createPageLifecycleRuntime({ phases: exitPhases(app, connections), publish: (snapshot) => {
    root.__TW_PAGE_EXIT_SNAPSHOT__ = snapshot;
  } });
  root.addEventListener('beforeunload', () => lifecycle.handleExit('beforeunload'));
  root.addEventListener('pagehide', () => lifecycle.handleExit('pagehide'));
  root.SailData = Object.freeze({
    getViewState: () => ({ layout: app.windowShell.getLayout(), appearance: app.appearance.getState() }),
    getSelectedTimeRange: () => app.timeSlider.getSelectedTimeRange() || { fromTs: 0, toTs: 0 },
  });
  root.__TW_APP__ = Object.freeze({
    hostRuntime: app.hostRuntime, windowShell: app.windowShell, drawPipeline, appearance: app.appearance, popups: app.popups, settingsEdit: app.settingsEdit,
    settingsPanel: app.settingsPanel, sessionFeatures: app.sessionFeatures, updates: app.updates, menuRuntime: app.menuRuntime, contextMenu: app.contextMenu,
    confirmDialog: app.confirmDialog, fleetRoles: app.fleetRoles, fleetRoleEditor: app.fleetRoleEditor, shortcuts: app.bindings.shortcuts,
    locationLabels: app.locationLabels, platform: app.platform, route: app.route, nativeSessionGuard: app.nativeSessionGuard, session: app.session,
    restoreSummary: app.restoreSummary, get debugLines() { return debugLines(); }, debugController, sailGpOnline: app.sailGpOnline,
    canvasLayout: app.canvasLayout, help: app.help, timeSlider: app.pageTimeSlider, library: app.library, onlineImports: app.onlineImports,
    windControl: app.windControl, displayPreferences: app.displayPreferences, filters: app.filters, pageFrames: app.pageFrames, valueEditor: app.valueEditor,
    ...publishedWindows(PAGE_WINDOWS, windows),
  });
  if (drawPipeline) drawPipeline.draw({ reason: 'startup:restore' });
  app.observabilityStarted.then(() => app.observability.markReady());
}

// The page's exit: flush what is pending, cancel the draw passes, dispose in order, release the
// session.
function exitPhases(app, connections) {
  const { windows, drawPipeline } = app;
  return {
    flush: [{ name: 'settings_edit', run: () => (app.settingsEdit.isActive() ? app.settingsEdit.accept() : undefined) },
      { name: 'window_layout', run: () => app.hostRuntime.flush() }, { name: 'catalog', run: () => app.library.flush() },
      { name: 'analysis_session', run: () => app.analysis.flush() },
      { name: 'debug_prefs', run: () => debugController.flushPendingPersist() },
      ...windowFlushSteps(PAGE_WINDOWS, windows)],
    cancel: [{ name: 'draw_passes', run: () => (drawPipeline ? drawPipeline.dispose() : undefined) }],
    dispose: [
      { name: 'public_help', run: () => app.help.dispose() },
      { name: 'desktop_update', run: () => app.updates.dispose() },
      { name: 'app_events', run: () => { app.menuRuntime.dispose(); app.bindings.dispose(); app.settingsPanel.dispose(); } },
      { name: 'window_shell', run: () => { app.canvasLayout.dispose(); app.windowShell.dispose(); } },
      { name: 'fleet_roles', run: () => { app.unsubscribeFleetRefresh(); app.fleetRoleEditor.dispose(); app.removeSettingsButtons(); } },
      ...connections.map((connection) => ({ name: connection.name, run: () => connection.dispose() })),
      ...PAGE_WINDOWS.map((entry) => ({ name: `${entry.key}_window`, run: () => windows.get(entry.key)?.dispose?.() })),
      { name: 'time_slider', run: () => (app.pageTimeSlider ? app.pageTimeSlider.dispose() : undefined) },
      { name: 'wind_control', run: () => app.analysis.dispose() },
      { name: 'sailgp_online', run: () => (app.sailGpOnline ? app.sailGpOnline.dispose() : undefined) },
      { name: 'online_imports', run: () => app.onlineImports?.dispose() },
      { name: 'library', run: () => app.library.dispose() },
      { name: 'filters', run: () => app.filters.dispose() },
      { name: 'debug_log', run: () => debugController.dispose() },
      { name: 'observability', run: ({ eventType }) => app.observability.dispose(eventType || 'page_exit') },
    ],
    release: [{ name: 'core_model', run: () => (app.session && typeof app.session.dispose === 'function' ? app.session.dispose() : undefined) }],
  };
}

// What the windows show now, for the value keys a SailGP log decodes at open: the committed
// picker selections with each mounted window's own current keys.
function readOpenValueSelections(hostRuntime, capabilities) {
  const pickers = hostRuntime?.readFeatureSettings?.('picker')?.pickers ?? {};
  const list = (value) => (Array.isArray(value) ? value : typeof value === 'string' ? [value] : []);
  const shown = capabilities.each('openValueSelections').map((read) => read() ?? {});
  return Object.fromEntries(Object.entries(OPEN_VALUE_PICKERS).map(([key, picker]) => [key,
    [...(picker ? list(pickers[picker]) : []), ...shown.flatMap((own) => list(own[key]))]]));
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

await start();
