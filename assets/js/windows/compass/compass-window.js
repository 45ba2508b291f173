// The Compass Analytics window on the window shell: its application runtime builds the revision
// key and the request context, sends the compass request through the session's consistent read,
// keeps the "compass" feature settings and saves the exported image.
import { createCompassWindowRuntime, normalizeCompassSettings } from './compass-window-runtime.js';
import { createCompassWindowUi } from './compass-ui.js';
import { knotsPerUnit } from '../../shared/speed-units.js';
import { windowMountContext, pageWindowOptions } from '../window-dom.js';

const SETTINGS_CONTRACT = ['TillerwiseCompassWindowFeatureSettings', 1];

// deps: documentRef, body, getSession, hostRuntime, drawPipeline, displayPreferences, getWindAngle,
// saveImage(blob, name), setStatus, debugLog, settingsPopup, popups, createUi (tests).
export function createCompassAppRuntime(deps = {}) {
  const session = () => (typeof deps.getSession === 'function' ? deps.getSession() : null) || {};
  const debugLog = deps.debugLog || (() => {});
  const host = deps.hostRuntime && typeof deps.hostRuntime.readFeatureSettings === 'function' ? deps.hostRuntime : null;
  let settings = normalizeCompassSettings(host?.readFeatureSettings?.('compass'));
  const speedUnit = () => deps.displayPreferences?.getSpeedUnit?.() ?? 'kn';
  const windAngle = () => {
    const value = Number(typeof deps.getWindAngle === 'function' ? deps.getWindAngle() : NaN);
    return Number.isFinite(value) ? value : null;
  };
  function getContext() {
    const s = session();
    const logStore = s.logStore ?? s.leanLogStore;
    const ids = typeof s.getOpenLogIds === 'function' ? s.getOpenLogIds() : [];
    const revisionKey = JSON.stringify({
      coordinator: s.model?.coordinator?.snapshotState?.() ?? null,
      logs: ids.map((id) => [id, logStore?.getMeta?.(id) ?? null]),
      interaction: deps.drawPipeline?.getRevision?.() ?? 0,
      windAngleDeg: windAngle(),
      speedUnit: speedUnit(),
    });
    const wind = windAngle();
    return {
      revisionKey,
      requestContext: wind === null ? { windSource: 'configured' } : { windAngleDeg: wind, windSource: 'configured' },
      settings,
      speedUnit: speedUnit(),
      speedScale: 1 / knotsPerUnit(speedUnit()),
    };
  }
  const runtime = createCompassWindowRuntime({
    getContext,
    getLogs: () => {
      const s = session();
      return typeof s.getOpenRuntimeEntries === 'function' ? s.getOpenRuntimeEntries() : [];
    },
    prepare: (request) => {
      const s = session();
      if (!s.host || typeof s.host.prepareCompassWindow !== 'function') throw new Error('Compass Core is unavailable');
      const run = () => s.host.prepareCompassWindow(request);
      return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
    },
    createUi: deps.createUi ?? ((api) => createCompassWindowUi({
      documentRef: deps.documentRef, body: deps.body, runtime: api, settingsPopup: deps.settingsPopup, getSettings: () => settings,
      closeSettingsPopup: () => deps.popups?.close?.(deps.settingsPopup?.id),
      commitSettings: (minimumSpeedKn) => {
        settings = normalizeCompassSettings({ minimumSpeedKn });
        host?.updateFeatureSettings?.('compass', ...SETTINGS_CONTRACT, (current) => ({ ...(current || {}), minimumSpeedKn }))
          ?.catch?.((error) => debugLog(`[compass] settings commit failed err=${error?.message ?? error}`, 'WARN'));
        api.settingsCommitted();
        return '';
      },
      onExport: () => exportImage(),
    })),
  });

  async function exportImage() {
    const snapshot = runtime.getSnapshot();
    if (!snapshot.payload || snapshot.busy || snapshot.stale) {
      deps.setStatus?.('Finish the compass check before exporting its charts.');
      return { status: 'refused' };
    }
    try {
      const canvas = await runtime.exportCanvas();
      const blob = await new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('empty image'))), 'image/png'));
      const name = 'compass-analytics.png';
      if (typeof deps.saveImage === 'function') return { status: (await deps.saveImage(blob, name)) === false ? 'cancelled' : 'saved', name };
      const doc = deps.documentRef;
      const link = doc.createElement('a');
      link.href = doc.defaultView.URL.createObjectURL(blob);
      link.download = name;
      link.click();
      doc.defaultView.setTimeout(() => doc.defaultView.URL.revokeObjectURL(link.href), 0);
      return { status: 'saved', name };
    } catch (error) {
      deps.setStatus?.(`Compass export failed: ${error?.message ?? error}`);
      return { status: 'failed' };
    }
  }

  return Object.freeze({
    runtime,
    exportImage,
    // Opens the window on the first entry's log; resolves when the window is hidden again.
    openFromEditor(entries, { showWindow } = {}) {
      const first = Array.isArray(entries) ? entries.find((e) => e && typeof e.logId === 'string') : null;
      if (!first) return Promise.resolve(false);
      return new Promise((resolve) => {
        const off = runtime.onHidden(() => {
          off();
          resolve(true);
        });
        showWindow?.();
        runtime.show({ logId: first.logId });
      });
    },
  });
}

export function mountCompassWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body } = context;
  const isVisible = () => (options.windowShell ? options.windowShell.isVisible(windowElement.id) : false);
  const app = createCompassAppRuntime({ ...options, body });
  const { runtime } = app;
  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('compass', () => {
    if (isVisible()) runtime.show();
  }) : () => {};
  if (isVisible()) runtime.show();
  const resizeObserver = typeof doc.defaultView.ResizeObserver === 'function' ? new doc.defaultView.ResizeObserver(() => runtime.resize()) : null;
  if (resizeObserver) resizeObserver.observe(body);
  return Object.freeze({
    key: 'compass',
    runtime,
    handleVisibility(visible) {
      if (visible) runtime.show();
      else runtime.hide();
    },
    draw: () => (isVisible() ? runtime.show() : false),
    getSnapshot: () => runtime.getSnapshot(),
    exportImage: () => app.exportImage(),
    openFromEditor: (entries) => app.openFromEditor(entries, {
      showWindow: () => options.windowShell?.setVisible?.(windowElement.id, true, { front: true, reason: 'compass-check' }),
    }),
    dispose() {
      unregister();
      if (resizeObserver) resizeObserver.disconnect();
      runtime.dispose();
    },
  });
}

// The Edit Open Logs dialog's "Check compass": the compass window on one log.
export function openCompassWindowOnLog(page, logId) {
  const mounted = page?.getWindow?.('compass');
  if (!mounted || typeof logId !== 'string' || logId === '') return Promise.resolve(false);
  return mounted.openFromEditor([{ logId }]);
}

export const COMPASS_WINDOW = Object.freeze({
  key: 'compass',
  windowId: 'compassWindow',
  switchId: 'showCompass',
  title: 'Compass Analytics',
  settingsOnly: true,
  timeRefresh: 'secondary',
  mount(page) {
    return mountCompassWindow({
      ...pageWindowOptions(page, 'compassWindow', 'compassBody', 'compassSettingsPopup'),
      displayPreferences: page.displayPreferences,
      setStatus: page.setStatus,
      getWindAngle: () => page.getSession()?.getWindSliderValue?.() ?? null,
    });
  },
  // The log editor's "Check compass calibration": this window on that log.
  provides: (compass) => (compass ? { checkCompassCalibration: (log) => openCompassWindowOnLog({ getWindow: () => compass }, log?.logId) } : null),
});
