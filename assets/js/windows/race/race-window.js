// The Race window on the window shell: the session's race payload drawn as one table per race
// and leg, with the values, collapse and number settings of the window. It has no refresh key:
// the draw pass draws it after the video window, outside low-latency and time-only passes.
import { createResidentCoreWindowClient, isResidentCoreStalePayload } from '../resident-core-window-client.js';
import { graphBoatColor } from '../../shared/boat-chart-color.js';
import { applyBoatColorHtml } from '../../shared/render/boat-readability-renderer.js';
import { adaptRaceCorePayload, adaptRaceExportDocument, buildRaceRequest, formatRaceClock } from './race-payload.js';
import { createRacePrefsRuntime } from './race-prefs.js';
import { createRaceUi } from './race-ui.js';
import { installSurfaceFit } from '../surface-fit.js';
import { cleanRaceMetricKey, createRaceWindowState } from './race-window-state.js';
import { TillerwiseRacePresentationContract as CONTRACT } from './race-presentation-contract.js';
import { adoptWindowStyles, createElementFactory, windowMountContext, pageWindowOptions } from '../window-dom.js';

const STYLE_ID = '__twRaceStyles';
const STYLES = `
.window-body.race-body{position:relative;display:flex;flex-direction:column;padding:0;overflow:auto;font-size:var(--race-font-size,14px)}
.race-toolbar{display:flex;flex-wrap:wrap;gap:6px;padding:4px 6px;font-size:12px;position:sticky;top:0;z-index:2;background:#0B1014}
.race-summary{padding:2px 8px;font-size:12px;color:#9EB7C9}
.race-settings{display:flex;flex-wrap:wrap;gap:10px;padding:4px 8px;font-size:12px}
.race-settings[hidden],.race-picker[hidden]{display:none}
.race-settings label{display:flex;gap:4px;align-items:center}
.race-settings input{width:60px}
.race-section{margin:4px 6px 10px}
.race-section-toggle{font:inherit;font-weight:600;background:#121A21;color:#F0F7FC;border:0;border-radius:4px;padding:4px 8px;cursor:pointer;text-align:left;width:100%}
.race-table{border-collapse:collapse;margin-top:2px;font-variant-numeric:tabular-nums}
.race-table th{background:#121A21;color:#F0F7FC;font-weight:600;padding:4px 8px;white-space:nowrap;min-width:84px}
.race-table th.race-row-label{text-align:left;min-width:138px;color:#9EB7C9;position:sticky;left:0}
.race-table th.race-corner{min-width:138px}
.race-swatch{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:5px;vertical-align:middle}
.race-table td{padding:3px 8px;text-align:right;white-space:nowrap;border-bottom:1px solid #FFFFFF14;border-left:3px solid transparent;font-weight:var(--race-number-weight,520);color:#F0F7FC}
.race-table td.race-cell-baseline{background:#FFFFFF0A}
.race-table td.race-cell-empty{opacity:.6}
.race-clock,.race-clock-zone{display:block}
.race-clock-zone{font-size:72%;opacity:.8}
.race-message{padding:8px;opacity:.85}
.race-no-rows{padding:4px 8px;opacity:.7}
.race-picker{position:absolute;z-index:5;max-height:60%;overflow:auto;background:#1b2733;color:#e6f0f8;border:1px solid #445;border-radius:4px;padding:6px;font-size:12px}
.race-picker label{display:block;white-space:nowrap}
body.app-light .race-toolbar{background:#FFFFFF}
body.app-light .race-section-toggle,body.app-light .race-table th{background:#E8F0F7;color:#132737}
body.app-light .race-table td{color:#132737;border-bottom-color:#12223024}
`;

const listenerRegistry = () => {
  const entries = [];
  return {
    on(target, type, fn) { target.addEventListener(type, fn); entries.push([target, type, fn]); },
    release() { for (const [t, type, fn] of entries.splice(0)) t.removeEventListener(type, fn); },
  };
};

const collapseSpaces = (text) => String(text ?? '').replace(/\s+/g, ' ').trim();

// deps: createLifecycle(name, hooks), createUi(args), client (the resident-core client),
// createListenerRegistry(), state; optional debugLog, openValuesModal(args), getTableValues(),
// getValueLabel(key), setStatus(text, kind), readableTextColor(color) (else the boat colour, made
// readable by the page's decoration), commitMetricKeys(keys).
export function createRaceWindowRuntime(deps = {}) {
  const need = (value, name) => { if (!value) throw new Error(`Race window requires ${name}`); };
  need(typeof deps.createLifecycle === 'function', 'feature lifecycle runtime');
  need(typeof deps.createUi === 'function', 'UI');
  need(deps.client && typeof deps.client.request === 'function', 'resident Core client');
  need(typeof deps.createListenerRegistry === 'function', 'listener registry');
  need(deps.state, 'canonical state owner');
  const { state, client } = deps;
  if (typeof state.getMetricKeys !== 'function' || typeof state.setMetricKeys !== 'function') {
    throw new Error('Race window requires its canonical metric state owner');
  }
  const debugLog = typeof deps.debugLog === 'function' ? deps.debugLog : () => {};
  const listeners = deps.createListenerRegistry();
  const ui = deps.createUi({ state, listeners, openValues: (anchor) => openMetricPicker(anchor), readableTextColor: deps.readableTextColor });
  let revision = 0;
  let visible = false;
  let drawnRevision = null;
  let lastResult = null;

  const warn = (hook, error) => debugLog(`runtime=race hook=${hook} error="${collapseSpaces(error?.message ?? error)}"`, 'WARN');

  async function redraw({ reason = 'race:redraw', revision: passRevision = revision } = {}) {
    revision = passRevision;
    let applied = 0;
    try {
      const answer = await client.request({ metricKeys: state.getMetricKeys() });
      if (!isResidentCoreStalePayload(answer)) {
        const payload = answer ?? { coreError: true, errorMessage: CONTRACT.texts.noPayload, logs: [], sections: [], selectedMetricKeys: state.getMetricKeys() };
        ui.update(payload);
        lastResult = payload;
        drawnRevision = passRevision;
        applied = 1;
      }
    } catch (error) {
      warn('redraw', error);
    }
    const p = lastResult ?? {};
    const d = p.raceDiagnostics ?? {};
    debugLog(`[race.window] redraw reason=${reason} rev=${passRevision} applied=${applied} logs=${(p.logs ?? []).length} sections=${(p.sections ?? []).length} `
      + `nextMarkTargets=${Number(d.nextMarkTargetCount) || 0} missingNextMarkTargets=${Number(d.missingNextMarkTargetCount) || 0}`, 'DEBUG');
    return lastResult;
  }

  function openMetricPicker(anchor) {
    const defaults = state.getDefaultMetricKeys();
    const table = typeof deps.getTableValues === 'function' ? deps.getTableValues() : [];
    const available = state.normalizeMetricKeys([...defaults, ...(Array.isArray(table) ? table : [])], { fallback: false });
    if (available.length === 0) {
      deps.setStatus?.(CONTRACT.texts.noValues, 'error');
      return false;
    }
    if (typeof deps.openValuesModal !== 'function') return false;
    deps.openValuesModal({
      mode: 'custom', title: CONTRACT.texts.pickerTitle, baseMode: 'graph', presetNamespace: 'race', anchor,
      available, initialValues: state.getMetricKeys(), defaultValues: defaults,
      onApply: (keys) => {
        const chosen = state.setMetricKeys(keys);
        deps.commitMetricKeys?.(chosen);
        redraw({ reason: 'race:values', revision });
      },
    });
    return true;
  }

  const getExportSnapshot = () => ui.getExportSnapshot(state.getMetricKeys().map((key) => deps.getValueLabel?.(key) || key));

  const lifecycle = deps.createLifecycle('race', {
    mount: () => ui.mount(),
    show: () => {
      visible = true;
      // Shown again after a pass it missed (or never drawn): draw now.
      if (drawnRevision !== revision || lastResult === null) return redraw({ reason: 'race:shown', revision });
      return null;
    },
    hide: () => { visible = false; },
    invalidate: () => client.invalidate?.(),
    dispose: () => {
      client.dispose?.();
      listeners.release();
      ui.unmount();
    },
    onError: warn,
  });

  return Object.freeze({
    ...lifecycle,
    redraw,
    isVisible: () => visible,
    getState: () => state,
    openMetricPicker,
    getExportSnapshot,
    // The export document with the shown presentation. A refusal redraws the table: the session's
    // change may have come in a low-latency or time-only pass, which skips this window, and no
    // later pass need come.
    adaptExportDocument: (document) => {
      try {
        return adaptRaceExportDocument(document, getExportSnapshot());
      } catch (error) {
        if (error?.message === CONTRACT.texts.changed) redraw({ reason: 'race:export_stale', revision });
        throw error;
      }
    },
    getPayload: () => ui.getPayload(),
  });
}

// The shell's lifecycle of a feature: hooks run guarded, errors reported to onError.
function createFeatureLifecycle(name, hooks) {
  const guard = (hook) => (...args) => {
    try {
      return hooks[hook]?.(...args);
    } catch (error) {
      hooks.onError?.(hook, error);
      return null;
    }
  };
  return { name, mount: guard('mount'), show: guard('show'), hide: guard('hide'), invalidate: guard('invalidate'), dispose: guard('dispose') };
}

// A small checkbox list under the Values button; Apply hands the checked keys back.
function createValuesPopup(doc, host) {
  const el = createElementFactory(doc);
  return function openValuesModal({ title, available, initialValues, onApply }) {
    host.querySelector('.race-picker')?.remove();
    const box = el('div', { class: 'race-picker', role: 'dialog', 'aria-label': title, 'data-race': 'picker' });
    box.append(el('strong', {}, title));
    const chosen = new Set(initialValues);
    const inputs = available.map((key) => {
      const input = el('input', { type: 'checkbox', value: key });
      input.checked = chosen.has(key);
      const label = el('label', {}, ` ${key}`);
      label.prepend(input);
      box.append(label);
      return input;
    });
    const apply = el('button', { type: 'button', 'data-race': 'picker-apply' }, 'Apply');
    const cancel = el('button', { type: 'button' }, 'Cancel');
    apply.addEventListener('click', () => { box.remove(); onApply(inputs.filter((i) => i.checked).map((i) => i.value)); });
    cancel.addEventListener('click', () => box.remove());
    box.append(apply, cancel);
    host.append(box);
  };
}

// options: the page window options, getWindAngle, getLegSource, getValueLabels, getTableValues.
export function mountRaceWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, debugLog, session, getSurface, isVisible } = context;
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  body.replaceChildren();
  body.classList.add('race-body');
  const hostRuntime = options.hostRuntime;
  const prefs = createRacePrefsRuntime({ storage: options.storage ?? null });
  prefs.restore();
  // The table window's ranking entries, as the cleaner leaves them.
  const special = new Set(['!Time', '!StartRank', '!NetRank', '!EndRank', '!Dist', '!Progress', '!Mans'].map(cleanRaceMetricKey));
  const state = createRaceWindowState({
    prefs, cleanKey: cleanRaceMetricKey, isSpecialKey: (key) => special.has(key), isDividerKey: (key) => /^divider(_|$)/.test(key),
  });
  const stored = hostRuntime?.readFeatureSettings?.('picker')?.pickers?.raceValues;
  if (Array.isArray(stored)) state.setMetricKeys(stored);
  const logMeta = (logId) => session().logStore?.getMeta?.(logId) ?? null;
  const buildWindowRequest = (input) => {
    const s = session();
    const ids = typeof s.getOpenLogIds === 'function' ? s.getOpenLogIds() : [];
    return buildRaceRequest({
      logs: ids.map((logId) => {
        const meta = logMeta(logId);
        const sources = s.logStore?.listMetricSourceDescriptors?.(logId) ?? [];
        return {
          logId,
          isSailGp: meta?.isSailGpCsv === true || String(meta?.sourceType ?? '').trim().toLowerCase() === 'influx',
          hasSailGpLegs: sources.some((source) => source?.key === 'sailgp_leg'),
        };
      }),
      legSource: options.getLegSource?.() ?? 'sailgp_leg',
      metricKeys: input.metricKeys,
      windDegrees: options.getWindAngle?.(),
      speedUnit: options.getSpeedUnit?.(),
      bearingReference: options.getBearingReference?.(),
    });
  };
  const client = createResidentCoreWindowClient({
    feature: 'race',
    requestContractName: 'TillerwiseRaceWindowRequest', requestContractVersion: 2,
    payloadContractName: 'TillerwiseRaceWindowPayload', payloadContractVersion: 2,
    buildRequest: (input) => buildWindowRequest(input),
    invoke: (request) => {
      const s = session();
      if (!s.host || typeof s.host.buildRaceWindowPayload !== 'function') throw new Error(CONTRACT.texts.noPayload);
      const run = () => s.host.buildRaceWindowPayload(request);
      return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
    },
    adaptPayload: (payload) => adaptRaceCorePayload(payload, {
      resolveBoatColor: (boatNumber, mode, log) => {
        const index = (payload.logs ?? []).indexOf(log);
        const n = Number(boatNumber);
        return graphBoatColor((Number.isInteger(n) && n > 0 ? n : index + 1) - 1, mode);
      },
      formatTime: (value, log) => formatRaceClock(value, log?.timeZone),
      isLightRenderMode: () => getSurface() === 'light',
    }),
    createErrorPayload: (message) => ({ coreError: true, errorMessage: message || CONTRACT.texts.noPayload, logs: [], sections: [], selectedMetricKeys: state.getMetricKeys() }),
    appendDebugLog: debugLog,
  });
  const runtime = createRaceWindowRuntime({
    createLifecycle: createFeatureLifecycle,
    createUi: (args) => createRaceUi({ root: body, documentRef: doc, afterRender: (content) => applyBoatColorHtml(content), ...args }),
    client,
    createListenerRegistry: listenerRegistry,
    state,
    debugLog,
    openValuesModal: createValuesPopup(doc, body),
    getTableValues: options.getTableValues,
    getValueLabel: (key) => options.getValueLabels?.()?.[key] ?? key,
    setStatus: options.setStatus,
    readableTextColor: (color) => color,
    commitMetricKeys: (keys) => hostRuntime?.updateFeatureSettings?.('picker', 'TillerwisePickerState', 1,
      (current) => ({ v: 1, ...(current || {}), pickers: { ...(current?.pickers ?? {}), raceValues: keys } })),
  });
  runtime.mount();
  if (isVisible()) runtime.show();
  // Fit zooms the race tables to the window's width and keeps the scroll position.
  const surfaceFit = installSurfaceFit({
    id: 'race', hostRuntime, documentRef: doc, area: body, widthOnly: true, debugLog,
    content: () => body.querySelector('[data-race="content"]'),
    place: (choice) => body.querySelector('.race-toolbar')?.append(choice),
  });

  let passRevision = 0;
  const unregister = options.drawPipeline && typeof options.drawPipeline.registerPassWindow === 'function'
    ? options.drawPipeline.registerPassWindow('race', { isVisible, render: (pass) => {
      passRevision = Number(pass?.revision) || 0;
      runtime.redraw({ reason: pass?.reason || 'race:redraw', revision: passRevision });
    } }) : () => {};

  return Object.freeze({
    key: 'race',
    draw: () => runtime.redraw({ reason: 'race:redraw', revision: passRevision }),
    handleVisibility: (shown) => (shown ? runtime.show() : runtime.hide()),
    getPayload: () => runtime.getPayload(),
    getState: () => state,
    openMetricPicker: () => runtime.openMetricPicker(body.querySelector('[data-race="values"]')),
    getExportSnapshot: () => runtime.getExportSnapshot(),
    // The window's request for an export document (the export adds the fleet-role scope).
    getExportRequest: () => buildWindowRequest({ metricKeys: state.getMetricKeys() }),
    // The session's export document with the window's presentation, refused once the table moved on.
    adaptExportDocument: (document) => runtime.adaptExportDocument(document),
    getSurfaceFit: () => surfaceFit,
    dispose() {
      unregister();
      surfaceFit?.dispose();
      runtime.dispose();
    },
  });
}

export const RACE_WINDOW = Object.freeze({
  key: 'race',
  windowId: 'raceWindow',
  switchId: 'showRace',
  exports: [{ windowId: 'raceWindow', menuId: 'raceExportMenu', title: 'Race', documentWindowId: 'race', includeAllTables: true, includeRootText: false }],
  mount(page) {
    return mountRaceWindow({
      ...pageWindowOptions(page, 'raceWindow', 'raceBody'),
      setStatus: page.setStatus,
      getWindAngle: () => page.getSession()?.getWindSliderValue?.() ?? 0,
      getTableValues: () => {
        const rows = page.capability('valueRows')?.();
        return Array.isArray(rows) ? rows.map((row) => row.key) : [];
      },
    });
  },
});
