// The boat window's lifecycle: its resident-core client, its settings popup and its draws, mounted
// on first use for the draw pipeline's "boat" key.
import { createResidentCoreWindowClient, isResidentCoreStalePayload } from '../resident-core-window-client.js';
import { adoptWindowStyles, pageWindowOptions, windowMountContext } from '../window-dom.js';
import { loadSailingClassSpecs } from '../../shared/sailing-class-specs.js';
import { TillerwiseBoatPresentationContract as CONTRACT } from './presentation-contract.js';
import { createBoatWindowState } from './state.js';
import { createboatUi, drawBoatExportCanvas } from './ui.js';
import {
  BOAT_PAYLOAD_CONTRACT, BOAT_REQUEST_CONTRACT, adaptBoatCorePayload, boatColorForSlot, boatColorSlot, buildBoatWindowRequest,
} from './core-presentation.js';

const STYLE_ID = '__twBoatStyles';
const STYLES = `
.window-body.boat-body{position:relative;padding:0;overflow:hidden}
.boat-body canvas{position:absolute;inset:0;width:100%;height:100%;touch-action:none}
.boat-panel-buttons{position:absolute;display:flex;gap:2px}
.boat-panel-buttons[hidden]{display:none}
.boat-panel-buttons button{font-size:11px;padding:0 6px;min-width:22px}
.boat-export{position:absolute;top:2px;right:4px;z-index:2;font-size:11px;padding:0 6px}
.boat-settings-sections label{display:flex;gap:6px;align-items:center;margin:3px 0;font-size:12px}
`;
const SECTIONS = Object.freeze(['showPitch', 'showHeel', 'showVmg']);

// A lifecycle of one window: requests its payload while shown, draws it, and drops stale answers.
export function createBoatWindowLifecycle({ feature, isVisible, requestPayload, fallbackPayload, cancel, render, debugLog = () => {} }) {
  let generation = 0;
  let visible = true;
  return Object.freeze({
    async redraw(reason = 'redraw') {
      if (!visible || !isVisible()) return false;
      const mine = ++generation;
      let payload;
      try {
        payload = await requestPayload({ reason });
      } catch (error) {
        debugLog(`[${feature}] payload failed error=${error && error.message}`, 'WARN');
        payload = null;
      }
      if (mine !== generation || isResidentCoreStalePayload(payload)) return false;
      return render(payload ?? fallbackPayload);
    },
    show: () => { visible = true; },
    hide: () => { visible = false; generation += 1; cancel(); },
    invalidate: () => { generation += 1; cancel(); },
    isVisible: () => visible && isVisible(),
  });
}

// options: createLifecycle, createUi, createState, coreClient, hostApplication, storage, canvas,
// documentRef, getSurface, settingsBody, requestRedraw(reason), debugLog.
export function createBoatWindowRuntime(options = {}) {
  const required = { createLifecycle: 'createBoatWindowLifecycle', createUi: 'createboatUi', createState: 'createBoatWindowState' };
  for (const [key, name] of Object.entries(required)) {
    if (typeof options[key] !== 'function') throw new Error(`Boat window requires ${name}`);
  }
  if (!options.coreClient || typeof options.coreClient.request !== 'function') throw new Error('Boat window requires its resident Core client');
  const doc = options.documentRef;
  const debugLog = options.debugLog ?? (() => {});
  const state = options.createState({ hostApplication: options.hostApplication, storage: options.storage });
  state.migrateLegacyState();
  const checkboxes = new Map();
  function refreshSettingsUi() {
    const snapshot = state.getSnapshot();
    const checked = SECTIONS.filter((key) => snapshot[key] !== false);
    for (const [key, box] of checkboxes) {
      box.checked = snapshot[key] !== false;
      box.disabled = box.checked && checked.length <= 1;
    }
  }
  const ui = options.createUi({ documentRef: doc, canvas: options.canvas, getSurface: options.getSurface, getSettings: () => state.getSnapshot(), refreshSettingsUi });
  const lifecycle = options.createLifecycle({
    feature: 'boat',
    isVisible: options.isVisible ?? (() => true),
    requestPayload: (input) => options.coreClient.request(input),
    fallbackPayload: { coreError: true, errorMessage: 'Boat Core returned no payload', rows: [] },
    cancel: () => options.coreClient.invalidate?.(),
    render: (payload) => ui.update(payload),
    debugLog,
  });
  const listeners = [];
  function mountSettings() {
    const body = options.settingsBody;
    if (!body || !doc) return;
    const section = doc.createElement('div');
    section.className = 'boat-settings-sections';
    section.dataset.boatSettings = 'sections';
    const title = doc.createElement('div');
    title.className = 'popup-title';
    title.textContent = CONTRACT.options.labels.panelTitle;
    section.append(title);
    for (const key of SECTIONS) {
      const label = doc.createElement('label');
      const box = doc.createElement('input');
      box.type = 'checkbox';
      box.dataset.boatSection = key;
      label.title = CONTRACT.help.settings[key].text;
      label.append(box, doc.createTextNode(CONTRACT.options.labels[key]));
      const onChange = async () => {
        const next = { ...state.getSnapshot(), [key]: box.checked };
        if (!SECTIONS.some((k) => next[k] !== false)) {
          refreshSettingsUi();
          return;
        }
        try {
          await state.setState({ [key]: box.checked });
        } catch (error) {
          debugLog(`[boat] settings save failed error=${error && error.message}`, 'WARN');
        }
        refreshSettingsUi();
        ui.redraw();
        options.requestRedraw?.('boat:visibility_changed');
      };
      box.addEventListener('change', onChange);
      listeners.push(() => box.removeEventListener('change', onChange));
      checkboxes.set(key, box);
      section.append(label);
    }
    body.prepend(section);
    listeners.push(() => section.remove());
    refreshSettingsUi();
  }
  return Object.freeze({
    mount() {
      ui.mount();
      mountSettings();
    },
    show: () => lifecycle.show(),
    hide: () => lifecycle.hide(),
    redraw: (reason) => lifecycle.redraw(reason),
    invalidate: () => lifecycle.invalidate(),
    dispose() {
      lifecycle.invalidate();
      for (const remove of listeners.splice(0)) remove();
      ui.unmount();
    },
    isVisible: () => lifecycle.isVisible(),
    getState: () => state.getSnapshot(),
    persistState: () => state.persistState(),
    restoreState() {
      const result = state.restoreState();
      refreshSettingsUi();
      return result;
    },
    migrateLegacyState: () => state.migrateLegacyState(),
    ui,
  });
}

// options: documentRef, windowElement, body, hostRuntime, storage, getSession, fleetRoles,
// windowShell, drawPipeline, settingsPopup, getWindAngle(), saveFile(name, bytes, kind), debugLog.
export function mountBoatWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, debugLog, session, isVisible, getSurface } = context;
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  body.replaceChildren();
  body.classList.add('boat-body');
  const canvas = doc.createElement('canvas');
  canvas.id = 'boatCanvas';
  canvas.setAttribute('aria-label', 'Boat');
  const exportButton = doc.createElement('button');
  exportButton.type = 'button';
  exportButton.className = 'boat-export';
  exportButton.textContent = 'PNG';
  exportButton.title = 'Save the boat sections as a PNG image';
  exportButton.setAttribute('aria-label', exportButton.title);
  exportButton.setAttribute('data-window-screenshot', '');
  body.append(canvas, exportButton);
  let classSpecs = null;
  loadSailingClassSpecs().then((specs) => { classSpecs = specs; }, () => {});
  const classSpec = (text) => {
    try {
      return classSpecs && text ? classSpecs.resolveEffectiveSailingClassSpec(String(text)) : null;
    } catch {
      return null;
    }
  };
  const coreClient = createResidentCoreWindowClient({
    feature: 'boat',
    requestContractName: BOAT_REQUEST_CONTRACT.name, requestContractVersion: BOAT_REQUEST_CONTRACT.version,
    payloadContractName: BOAT_PAYLOAD_CONTRACT.name, payloadContractVersion: BOAT_PAYLOAD_CONTRACT.version,
    buildRequest: () => buildBoatWindowRequest({ windAngleDeg: options.getWindAngle?.() ?? 0, fleetRoleScope: options.fleetRoles?.getScope?.() ?? null,
      speedUnit: options.getSpeedUnit?.() ?? 'kn' }),
    invoke: (request) => {
      const s = session();
      if (!s.host || typeof s.host.buildBoatWindowPayload !== 'function') throw new Error('Boat Core returned no payload');
      const run = () => s.host.buildBoatWindowPayload(request);
      return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
    },
    adaptPayload: (payload) => adaptBoatCorePayload(payload, {
      resolveColor: (boatNumber, index, surface) => boatColorForSlot(boatColorSlot(boatNumber, index), surface),
      getColorSurface: getSurface,
      classSpec,
      teamLabel: (team) => session().teamLabelOf?.(team) ?? '',
    }),
    createErrorPayload: (message) => ({ coreError: true, errorMessage: message || 'Boat Core returned no payload', rows: [] }),
    appendDebugLog: debugLog,
  });
  const runtime = createBoatWindowRuntime({
    createLifecycle: createBoatWindowLifecycle, createUi: createboatUi, createState: createBoatWindowState, coreClient,
    hostApplication: options.hostRuntime, storage: options.storage, canvas, documentRef: doc, getSurface,
    settingsBody: options.settingsPopup ? (options.settingsPopup.querySelector('.popup-body') ?? options.settingsPopup) : null,
    isVisible, debugLog,
    requestRedraw: (reason) => redraw(reason),
  });
  runtime.mount();
  const hasLogs = () => typeof session().hasOpenLogs === 'function' && session().hasOpenLogs();
  function redraw(reason = 'redraw') {
    if (!isVisible()) return Promise.resolve(false);
    if (!hasLogs()) {
      runtime.invalidate();
      return Promise.resolve(runtime.ui.update({ rows: [], chartPreparation: null }));
    }
    return runtime.redraw(reason);
  }
  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('boat', (payload) => { redraw(payload?.reason); }) : () => {};
  const unsubscribe = typeof session().subscribe === 'function' ? session().subscribe(() => redraw('session')) : () => {};
  const unsubscribeRoles = typeof options.fleetRoles?.subscribe === 'function' ? options.fleetRoles.subscribe(() => redraw('fleet-roles')) : () => {};
  const resize = new doc.defaultView.ResizeObserver(() => { if (isVisible()) runtime.ui.redraw(); });
  resize.observe(body);
  let wasVisible = isVisible();
  const shown = new doc.defaultView.MutationObserver(() => {
    const now = isVisible();
    if (now === wasVisible) return;
    wasVisible = now;
    if (now) redraw('boat:shown');
    else runtime.invalidate();
  });
  shown.observe(windowElement, { attributes: true, attributeFilter: ['style', 'class'] });
  // The picture: the shown sections at their current cameras on the contract's logical canvas
  // under its header (the title, the page's export lines and the legend of team labels), at the
  // nominal scale within the long-edge and pixel limits, on a solid surface of the shared
  // screenshot appearance.
  function renderExportCanvas() {
    if (!runtime.ui.hasRows()) throw new Error('No boat data in current selection');
    const surface = options.exportServices?.getScreenshotPreferences?.()?.lightMode === false ? 'dark' : 'light';
    const lines = typeof options.exportHeaderLines === 'function' ? options.exportHeaderLines('boat') ?? [] : [];
    const picture = doc.createElement('canvas');
    drawBoatExportCanvas(picture, {
      surface, title: CONTRACT.options.labels.panelTitle, lines, legend: runtime.ui.getLegend(surface),
      paint: (ctx, width, height) => runtime.ui.paintSections(ctx, width, height, surface),
    });
    return picture;
  }
  const exportFailure = (prefix, error) => ({ ok: false, message: `${prefix}: ${error && error.message ? error.message : 'Unknown error'}` });
  async function exportImage() {
    if (!isVisible()) return { ok: false, message: '' };
    try {
      const picture = renderExportCanvas();
      if (options.exportServices) {
        const result = await options.exportServices.exportCanvasWithHeader(picture, { kind: 'boat', name: CONTRACT.export.filePrefix, headerLines: [] });
        if (result.canceled) return { ok: true, message: 'Boat image export canceled.' };
        return result.ok ? { ok: true, message: '' } : { ok: false, message: `Export Boat failed: ${result.message}` };
      }
      const blob = await new Promise((resolve, reject) => picture.toBlob((b) => (b ? resolve(b) : reject(new Error('empty image'))), CONTRACT.export.mimeType));
      const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '_');
      if (typeof options.saveFile === 'function') {
        await options.saveFile(`${CONTRACT.export.filePrefix}_${stamp}.${CONTRACT.export.format}`, new Uint8Array(await blob.arrayBuffer()), CONTRACT.export.mimeType);
      }
      return { ok: true, message: '' };
    } catch (error) {
      return exportFailure('Export Boat failed', error);
    }
  }
  async function sendTelegram() {
    if (!isVisible() || !options.exportServices) return { ok: false, message: '' };
    try {
      const blob = await options.exportServices.buildTelegramScreenshot(renderExportCanvas(), { headerLines: [] });
      await options.exportServices.sendTelegramScreenshot({ blob, fileName: 'tillerwise-boat', caption: 'Boat' });
      return { ok: true, message: 'Boat screenshot sent to Telegram.' };
    } catch (error) {
      debugLog(`[telegram/export] Boat screenshot send failed: ${error && error.message}`, 'ERROR');
      return exportFailure('Telegram export failed', error);
    }
  }
  exportButton.addEventListener('click', () => {
    exportImage().then((result) => {
      if (result.message) options.setStatus?.(result.message, !result.ok);
    }, (error) => debugLog(`[boat] export failed error=${error && error.message}`, 'WARN'));
  });
  redraw('mount');
  return Object.freeze({
    key: 'boat',
    canvas,
    runtime,
    draw: (reason) => redraw(reason),
    exportImage,
    renderExportCanvas,
    exportActions: Object.freeze({ exportImage, sendTelegram }),
    getLastPresentation: () => canvas.__twBoatLastPresentation ?? null,
    dispose() {
      unregister();
      unsubscribe();
      if (typeof unsubscribeRoles === 'function') unsubscribeRoles();
      resize.disconnect();
      shown.disconnect();
      coreClient.dispose();
      runtime.dispose();
    },
  });
}

export const BOAT_WINDOW = Object.freeze({
  key: 'boat',
  windowId: 'boatWindow',
  switchId: 'showBoat',
  timeRefresh: 'secondary',
  exports: [{ windowId: 'boatWindow', menuId: 'boatExportMenu', title: 'Boat', own: true }],
  mount(page) {
    return mountBoatWindow({
      ...pageWindowOptions(page, 'boatWindow', 'boatBody', 'boatSettingsPopup'),
      getWindAngle: () => page.getSession()?.getWindSliderValue?.() ?? 0,
      saveFile: page.saveFile,
      exportServices: page.exportServices || null,
      exportHeaderLines: (kind) => page.exportHeaderLines?.(kind) ?? [],
      setStatus: page.setStatus,
    });
  },
});
