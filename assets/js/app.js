// The main window's composition root: accepts or refuses the desktop bridge, builds the platform
// services, loads the host application, lays out the workspace through the window shell, restores
// the appearance and wires the menus, popups and native menu commands.
import { createHostApplicationRuntime } from './app/window-shell/host-application-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createWindowShellRuntime } from './app/window-shell/window-shell-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { factoryLayoutPercent } from './app/window-shell/factory-layout.mjs?twbuild=__TW_ASSET_VERSION__';
import { createAppearancePrefsRuntime } from './app/shell/appearance-prefs-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createPlatformServices, acceptDesktopBridge, createCoreSessionRoute, createInactiveNativeSessionGuard } from './app/shell/platform-services.mjs?twbuild=__TW_ASSET_VERSION__';
import { createStartupMonitor, STARTUP_PHASES } from './app/shell/startup-monitor.mjs?twbuild=__TW_ASSET_VERSION__';
import { createAppMenuCommandRuntime } from './runtime/app-menu-command-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createDesktopUpdateRuntime } from './runtime/desktop-update-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createPageLifecycleRuntime } from './app/persistence/page-lifecycle-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { PERSISTENCE_REGISTRY } from './app/persistence/persistence-registry.mjs?twbuild=__TW_ASSET_VERSION__';
import { createLegacyOfflineSettingsRuntime, createPersistenceRestoreCoordinator } from './app/persistence/restore-coordinator.mjs?twbuild=__TW_ASSET_VERSION__';
import { createAppConfirmDialogRuntime } from './app/shell/confirm-dialog-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createContextMenuRuntime } from './app/shell/context-menu-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createFleetRoleRuntime } from './app/window-shell/fleet-role-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createKeyboardShortcutRuntime, runAnalysisShortcut } from './app/shell/keyboard-shortcuts.mjs?twbuild=__TW_ASSET_VERSION__';
import { createFleetRoleEditorRuntime } from './app/window-shell/fleet-role-editor.mjs?twbuild=__TW_ASSET_VERSION__';
import { createLocationLabelRuntime } from './app/catalog/location-label-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import { createApplicationReads, createDrawPipelineRuntime, createFleetRoleRefreshHandler } from './app/render/draw-pipeline.mjs?twbuild=__TW_ASSET_VERSION__';
import { createButtonsWindowDataSource, createButtonsWindowRuntime } from './windows/buttons/buttons-window.js?twbuild=__TW_ASSET_VERSION__';
import { TillerwiseBoatColorPolicy } from './shared/boat-color-policy.js?twbuild=__TW_ASSET_VERSION__';
import { createPageTimeSlider } from './app/time-slider/page-time-slider.js?twbuild=__TW_ASSET_VERSION__';
import { createLogCacheDbRuntime } from './app/persistence/log-cache-db.mjs?twbuild=__TW_ASSET_VERSION__';
import { createLibraryController } from './app/library-controller.mjs?twbuild=__TW_ASSET_VERSION__';
import { mountTuningWindow } from './windows/tuning/tuning-runtime.mjs?twbuild=__TW_ASSET_VERSION__';
import './app/session/page-session-layer.js';

const root = globalThis;
const doc = root.document;
const $ = (id) => doc.getElementById(id);

const UPDATE_CHECK_MESSAGES = Object.freeze({
  no_update: 'You\u2019re up to date.',
  available: 'An update is available. Follow the update prompt to install it.',
  install_failed: 'An update is available, but the last install attempt failed. Use the update prompt to try again.',
  browser_skipped: 'Update checks are available in the installed Tillerwise Beta app.',
  downloading: 'The update is already in progress.',
  installing: 'The update is already in progress.',
  restarting: 'The update is already in progress.',
  disposed: 'Update checking is unavailable because Tillerwise is closing.',
});
const UPDATE_CHECK_FAILED_MESSAGE = 'Tillerwise couldn\u2019t check for updates. Check your internet connection and try again.';

const debugLines = [];
function debugLog(message, level = 'INFO') {
  const line = `[${level}] ${message}`;
  debugLines.push(line);
  if (debugLines.length > 500) debugLines.shift();
  if (level === 'WARN' || level === 'ERROR') console.warn(line);
}

function setStatus(text) {
  const status = $('statusBottom');
  if (status) status.textContent = String(text === undefined || text === null ? '' : text);
}

function showStartupError(message) {
  const workspace = $('workspace');
  if (!workspace) return;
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

// The floating popups: open ones stack in the order they were opened.
function createPopupController() {
  let level = 6200;
  const isOpen = (id) => {
    const element = $(id);
    return Boolean(element && !element.classList.contains('hidden'));
  };
  const open = (id) => {
    const element = $(id);
    if (!element) return false;
    element.classList.remove('hidden');
    level += 1;
    element.style.zIndex = String(level);
    return true;
  };
  const close = (id) => {
    const element = $(id);
    if (element) element.classList.add('hidden');
  };
  const toggle = (id) => (isOpen(id) ? (close(id), false) : open(id));
  const topmostOpen = () => {
    let best = null;
    let bestLevel = -Infinity;
    for (const element of doc.querySelectorAll('.floating-popup:not(.hidden)')) {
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
    for (const element of doc.querySelectorAll('.floating-popup:not(.hidden)')) {
      if (element.id !== id) element.classList.add('hidden');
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
  try {
    const elements = { workspace: $('workspace'), layout: $('appLayout'), body: doc.body };
    if (!elements.workspace) throw new Error('Workspace element is unavailable');
    const bridge = acceptDesktopBridge(root.TillerwiseDesktopBridge);
    const platform = createPlatformServices({ root, bridge });
    const route = createCoreSessionRoute(bridge);
    const nativeSessionGuard = createInactiveNativeSessionGuard({ bridge, route, debugLog });
    const storage = safeStorage();
    const hadHostSnapshot = Boolean(storage && storage.getItem('tiw:hostSnapshot:v1') !== null);

    const capability = bridge ? bridge.hostApplication : await createWasmHostCapability();
    const hostRuntime = await createHostApplicationRuntime({ capability, storage, debugLog });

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
    });
    session = resolveSessionLayer({ route, platform, hostRuntime, fleetRoles, debugLog, timeSlider, loadModule: loadWasmModule });
    let drawPipeline = null;
    const windowShell = createWindowShellRuntime({
      documentRef: doc,
      workspace: elements.workspace,
      hostRuntime,
      debugLog,
      onVisibilityChange: (id, visible) => {
        if (visible && drawPipeline) drawPipeline.handleWindowShown(id);
      },
    });
    windowShell.init();
    drawPipeline = await createPageDrawPipeline(windowShell);
    pageTimeSlider = drawPipeline && $('analysisDock') ? createPageTimeSlider({
      dockBody: $('analysisDock').querySelector('.dock-body'),
      registry: drawPipeline.registry,
      builtWindowKeys: ['buttons'],
      platformServices: platform,
      debugLog,
      getDomain: () => (session && typeof session.getOpenTimeDomain === 'function' ? session.getOpenTimeDomain() : null),
      getTimeZone: () => (session && typeof session.getDisplayTimeZone === 'function' ? session.getDisplayTimeZone() : 'UTC'),
      refreshSelection: (args) => (session && typeof session.refreshSelectionForTimeCoordinator === 'function'
        ? session.refreshSelectionForTimeCoordinator(args) : null),
      markSecondaryWindowsDirty: () => drawPipeline.markWindowDirty('buttons'),
    }) : null;
    if (pageTimeSlider) pageTimeSlider.refresh();
    const unsubscribeFleetRefresh = drawPipeline
      ? hostRuntime.subscribeFleetRoles(createFleetRoleRefreshHandler({
        pipeline: drawPipeline,
        recomputeAnalysis: (request) => {
          if (session && typeof session.recomputeAnalysisControl === 'function') session.recomputeAnalysisControl(request);
        },
      }))
      : () => {};
    const popups = createPopupController();
    const contextMenu = createContextMenuRuntime({ popup: $('contextMenuPopup'), workspace: elements.workspace });
    const buttonsWindow = createPageButtonsWindow({ hostRuntime, fleetRoles, popups, drawPipeline, getSession: () => session });
    const tuningWindow = drawPipeline ? mountTuningWindow({
      documentRef: doc, hostRuntime, getSession: () => session, fleetRoles, windowShell, drawPipeline, debugLog,
      applicationRead: createApplicationReads((request) => wasmApplicationRead(request)).read,
      getTimeSlider: () => pageTimeSlider, palette: TillerwiseBoatColorPolicy.palette,
    }) : null;
    const confirmDialog = createAppConfirmDialogRuntime({ documentRef: doc, debugLog });
    const fleetRoleEditor = createFleetRoleEditorRuntime({
      documentRef: doc,
      fleetRoles,
      dismissSettings: () => {
        for (const element of doc.querySelectorAll('.floating-popup:not(.hidden)')) popups.close(element.id);
      },
      onError: (error) => setStatus(error && error.message ? error.message : String(error)),
    });
    const appearance = createAppearancePrefsRuntime({ storage, body: elements.body, onApply: (light) => {
      const toggle = $('appLightModeToggle');
      if (toggle) toggle.checked = light;
    } });

    monitor.phase(STARTUP_PHASES.binding);
    const updates = createDesktopUpdateRuntime({
      isPackaged: bridge !== null,
      bridge,
      debugLog: (message, level) => debugLog(`[SYSTEM][UPDATE] ${message}`, level),
    });
    const unavailable = (what) => () => setStatus(`${what} is not available in this build yet.`);
    const bindings = bindPageEvents({
      popups, windowShell, appearance, elements, contextMenu, confirmDialog, hostRuntime, getSession: () => session,
    });
    const menuRuntime = createAppMenuCommandRuntime({
      host: root,
      importLogs: () => $('importLogsBtn') && $('importLogsBtn').click(),
      openWindowsList: () => popups.openAlone('windowsPopup'),
      openSettings: () => popups.openAlone('settingsPopup'),
      openAbout: unavailable('About'),
      openGettingStarted: unavailable('Getting Started'),
      checkForUpdates: async () => {
        setStatus('Checking for updates\u2026');
        let phase = '';
        try {
          phase = (await updates.checkNow()).phase;
        } catch {
          phase = '';
        }
        setStatus(UPDATE_CHECK_MESSAGES[phase] || UPDATE_CHECK_FAILED_MESSAGE);
      },
      openReportProblem: unavailable('Report a Problem'),
      openPrivacy: unavailable('Privacy'),
      openReleaseNotes: unavailable('Release Notes'),
      debugLog,
    });
    menuRuntime.install();

    monitor.phase(STARTUP_PHASES.restoringStart);
    applyReleaseChrome();

    monitor.phase(STARTUP_PHASES.restoringLayout);
    const legacyOffline = createLegacyOfflineSettingsRuntime({ storage });
    const restoreOwners = {
      appearance: {
        migrate: () => appearance.migrateLegacyState({ legacyOffline }),
        restore: () => {
          const result = appearance.restorePersistenceState();
          if (result.status !== 'restored') appearance.applyToBody();
          return result;
        },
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
    hostRuntime.subscribeWebLayout((layout) => windowShell.applyLayout(layout, { fromHost: true }));

    monitor.phase(STARTUP_PHASES.restoringCatalog);
    const stats = $('stats');
    if (stats && !session) stats.textContent = 'No log loaded';
    const logCacheDb = createLogCacheDbRuntime({
      diagnostics: (line) => debugLog(`[system.persistence] ${line}`, 'DEBUG'),
    });
    const library = await createLibraryController({
      root, documentRef: doc, bridge, session, hostRuntime, logCacheDb, confirmDialog, setStatus, debugLog, storage,
      applicationRead: async (operation, fields) => {
        const wasm = await loadWasmModule();
        return createApplicationReads((request) => wasm.applicationReadJson(request)).read(operation, fields);
      },
      isBusy: () => confirmDialog.isOpen() || Boolean(doc.querySelector('.modal.visible'))
        || Boolean($('workspaceLoadOverlay') && $('workspaceLoadOverlay').classList.contains('visible')),
    });
    bindImportPicker(library);
    await library.start();

    monitor.phase(STARTUP_PHASES.finalizing);
    const lifecycle = createPageLifecycleRuntime({
      phases: {
        flush: [{ name: 'window_layout', run: () => hostRuntime.flush() }, { name: 'catalog', run: () => library.flush() }],
        cancel: [{ name: 'draw_passes', run: () => (drawPipeline ? drawPipeline.dispose() : undefined) }],
        dispose: [
          { name: 'desktop_update', run: () => updates.dispose() },
          { name: 'app_events', run: () => { menuRuntime.dispose(); bindings.dispose(); } },
          { name: 'window_shell', run: () => windowShell.dispose() },
          { name: 'fleet_roles', run: () => { unsubscribeFleetRefresh(); fleetRoleEditor.dispose(); } },
          { name: 'buttons_window', run: () => (buttonsWindow ? buttonsWindow.dispose() : undefined) },
          { name: 'tuning_window', run: () => (tuningWindow ? tuningWindow.dispose() : undefined) },
          { name: 'time_slider', run: () => (pageTimeSlider ? pageTimeSlider.dispose() : undefined) },
          { name: 'library', run: () => library.dispose() },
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
      hostRuntime, windowShell, drawPipeline, appearance, popups, updates, menuRuntime, contextMenu, confirmDialog, fleetRoles, fleetRoleEditor, shortcuts: bindings.shortcuts, locationLabels, platform, route, nativeSessionGuard, session,
      restoreSummary, debugLines, buttonsWindow, timeSlider: pageTimeSlider, library, tuningWindow,
    });
    if (drawPipeline) drawPipeline.draw({ reason: 'startup:restore' });
    monitor.phase(STARTUP_PHASES.ready);
    root.setTimeout(() => {
      updates.start().catch((error) => debugLog(`[SYSTEM][UPDATE] startup_failed err=${error && error.message}`, 'WARN'));
    }, 0);
  } catch (error) {
    const message = error && error.message ? error.message : String(error);
    monitor.fail(message);
    showStartupError(message);
    throw error;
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

// The Buttons window over the session layer's open logs and selection; it draws through the
// draw pipeline's "buttons" renderer.
function createPageButtonsWindow({ hostRuntime, fleetRoles, popups, drawPipeline, getSession }) {
  const windowElement = $('buttonsWindow');
  if (!windowElement) return null;
  const session = () => getSession() || {};
  const runtime = createButtonsWindowRuntime({
    documentRef: doc,
    windowElement,
    popupElement: $('buttonsSettingsPopup'),
    hostRuntime,
    fleetRoles,
    setStatus,
    debugLog,
    openPopup: (id) => popups.open(id),
    closePopup: (id) => popups.close(id),
    getDataSource: () => createButtonsWindowDataSource({
      getOpenRuntimeEntries: () => (typeof session().getOpenRuntimeEntries === 'function' ? session().getOpenRuntimeEntries() : []),
      leanLogStore: session().leanLogStore,
      selectionRuntime: session().selectionRuntime,
      getSelectedTimeRange: () => (typeof session().getSelectedTimeRange === 'function' ? session().getSelectedTimeRange() : null),
      getTimeZone: () => (typeof session().getDisplayTimeZone === 'function' ? session().getDisplayTimeZone() : 'UTC'),
      palette: TillerwiseBoatColorPolicy.palette,
    })(),
  });
  const unregister = drawPipeline ? drawPipeline.registerWindowRenderer('buttons', (payload) => runtime.render(payload && payload.reason)) : () => {};
  return Object.freeze({ ...runtime, dispose: () => { unregister(); runtime.dispose(); } });
}

// First start: the page's own start-up visibility with the factory geometry, written to the host.
function applyFactoryLayout(windowShell, workspace) {
  const layout = windowShell.getLayout();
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
  windowShell.applyLayout(layout, { write: true, reason: 'factory_layout' });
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

function bindPageEvents({ popups, windowShell, appearance, elements, contextMenu, confirmDialog, hostRuntime, getSession }) {
  const removers = [];
  const on = (target, type, handler, options) => {
    if (!target) return;
    target.addEventListener(type, handler, options);
    removers.push(() => target.removeEventListener(type, handler, options));
  };
  on($('openWindowsMenuBtn'), 'click', () => popups.toggle('windowsPopup'));
  on($('openSettingsBtn'), 'click', () => popups.toggle('settingsPopup'));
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
  on($('appLightModeToggle'), 'change', (event) => appearance.setAppLightMode(event.target.checked === true, true));
  on($('hideRightBtn'), 'click', () => {
    elements.layout.classList.add('hide-right');
    doc.body.classList.add('sidebar-hidden');
  });
  on($('restoreRightBtn'), 'click', () => {
    elements.layout.classList.remove('hide-right');
    doc.body.classList.remove('sidebar-hidden');
  });
  // Keyboard shortcuts: Escape closes what is in front (a modal handles its own); F and L toggle
  // the filters panel and the leg picker; C and R are planned by the host. Windows and features
  // register owners for the other keys.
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
      } else if ($('legQuickOverlay') && $('legQuickOverlay').classList.contains('visible')) {
        $('legQuickOverlay').classList.remove('visible');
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
    const overlay = $('legQuickOverlay');
    if (!overlay) return false;
    overlay.classList.toggle('visible');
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
  shortcuts.setOwner('c', analysisShortcut('c'));
  shortcuts.setOwner('r', analysisShortcut('r'));
  removers.push(() => shortcuts.dispose());
  return { shortcuts, dispose: () => removers.splice(0).reverse().forEach((remove) => remove()) };
}

await start();
