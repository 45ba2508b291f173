// The main page's analysis controls as one piece for the composition root: the display
// preferences (speed unit and bearing reference) with the bearing presentation the windows use,
// the wind control in the controls dock, and the analysis session preferences (wind and time
// range) kept between runs. Until the wind control is mounted, the session reads wind 0 and no
// running settlement.

import { createDisplayPreferencesRuntime } from '../shell/display-preferences-runtime.mjs';
import { createBearingReferenceUtils } from '../../model/bearing-reference.js';
import { createBearingReferencePreferenceRuntime, createBearingReferenceUiRuntime } from './bearing-preference-runtime.js';
import { createBearingPresentationRuntime } from './bearing-presentation-runtime.js';
import { createAnalysisSessionPrefsRuntime } from '../../services/session/analysis-session-prefs-runtime.js';
import { createPageWindControl } from './page-wind-control.js';

const WMM_ASSET = './wmm2025-model.json';

async function loadBearingUtils(fetchImpl, debugLog) {
  try {
    const response = await fetchImpl(new URL(WMM_ASSET, import.meta.url).href);
    if (!response.ok) throw new Error(`WMM model failed to load (${response.status})`);
    return createBearingReferenceUtils({ model: await response.json() });
  } catch (error) {
    debugLog(`[bearing] magnetic conversion unavailable error=${error && error.message}`, 'WARN');
    return null;
  }
}

export function createPageAnalysisControls({ root = globalThis, debugLog = () => {} } = {}) {
  let wind = null;
  let display = null;
  let bearingPreference = null;
  let presentation = null;
  let prefs = null;
  let time = { start: 0, end: 100, locked: false, gap: 100 };
  let timeView = () => null;
  const changeListeners = new Set();

  // What the session layer reads and hears before and after the wind control exists.
  const sessionHooks = Object.freeze({
    wind: Object.freeze({
      getWindSliderValue: () => (wind ? wind.getWindSliderValue() : 0),
      isWindSettlementActive: () => Boolean(wind && wind.isWindSettlementActive()),
    }),
    applyMutationEffects: (event) => wind?.handleMutationEvent(event),
  });

  // The display preferences and the bearing presentation; `stage` is the Settings popup's edit.
  async function prepare({ hostRuntime, storage, stage, fetchImpl = root.fetch?.bind(root) }) {
    display = createDisplayPreferencesRuntime({ hostRuntime, stage, debugLog,
      onChange: () => {
        bearingPreference?.restorePersistenceState();
        wind?.refreshReadouts();
        for (const listener of changeListeners) listener();
      } });
    bearingPreference = createBearingReferencePreferenceRuntime({
      storage: storage ?? { getItem: () => null, setItem: () => {} },
      initialState: () => display.get(),
      restoreState: () => display.get(),
      persistState: ({ bearingReference }) => {
        display.set({ bearingReference }).catch(() => {});
        return true;
      },
    });
    const utils = fetchImpl ? await loadBearingUtils(fetchImpl, debugLog) : null;
    presentation = utils ? createBearingPresentationRuntime({ bearingReferenceUtils: utils, preferenceRuntime: bearingPreference,
      getLogMetadata: (logId) => wind?.metadataOf?.(logId) ?? null, readMetricValueAtRow: (logId, key, row) => wind?.valueAt?.(logId, key, row) ?? Number.NaN }) : null;
    return { displayPreferences: display, bearingPresentation: presentation };
  }

  // The Settings section "Display", before the popup's Layout section.
  function mountSettings(documentRef, popup) {
    const body = popup?.querySelector('.popup-body');
    if (!display || !body) return;
    const layout = documentRef.getElementById('settingsLayoutHeading')?.closest('section') ?? null;
    display.mountSettingsSection(documentRef, body, layout, { bindBearing: false });
    const select = documentRef.getElementById('displayBearingReferenceSelect');
    if (select) {
      const ui = createBearingReferenceUiRuntime({ preferenceRuntime: bearingPreference, elements: { select } });
      select.addEventListener('change', () => ui.handleChange());
    }
  }

  // The controls dock: the time slider in its first slot, the wind control in the second.
  function splitDock(dockBody, documentRef) {
    const timeSlot = documentRef.createElement('div');
    timeSlot.className = 'dock-time';
    timeSlot.append(...dockBody.childNodes);
    const windSlot = documentRef.createElement('div');
    windSlot.className = 'dock-wind';
    dockBody.classList.add('dock-split');
    dockBody.append(timeSlot, windSlot);
    return { timeSlot, windSlot };
  }

  function readState() {
    const view = timeView();
    if (view) {
      const { start, end } = view.getPercents();
      time = { start, end, locked: view.isLocked(), gap: view.isLocked() ? end - start : time.gap };
    }
    return { wind: wind ? wind.getWindSliderValue() : undefined, timeStartPct: time.start, timeEndPct: time.end,
      timeLockEnabled: time.locked, timeLockGapPct: time.gap };
  }

  function applyState(state) {
    wind?.applyWind(state.wind);
    time = { start: state.timeStartPct, end: state.timeEndPct, locked: state.timeLockEnabled, gap: state.timeLockGapPct };
    const view = timeView();
    if (view) {
      view.setPercents(time.start, time.end, 'time:restore');
      view.setLocked(time.locked);
    }
  }

  function mount({ windSlot, getTimeSliderView, storage, scheduler, ...options }) {
    timeView = typeof getTimeSliderView === 'function' ? getTimeSliderView : () => null;
    wind = createPageWindControl({ ...options, container: windSlot, presentation,
      onWindChange: () => prefs?.schedulePersist() });
    if (storage) {
      prefs = createAnalysisSessionPrefsRuntime({ storage, scheduler, readState, applyState });
    }
    return wind;
  }

  return Object.freeze({
    sessionHooks,
    prepare,
    mountSettings,
    splitDock,
    mount,
    getWindControl: () => wind,
    getDisplayPreferences: () => display,
    getBearingPresentation: () => presentation,
    // The time slider's range when its view is made, and each change of it.
    initialTimeRange: () => ({ start: time.start, end: time.end, locked: time.locked }),
    noteTimeRange: () => prefs?.schedulePersist(),
    onDisplayChange(listener) {
      changeListeners.add(listener);
      return () => changeListeners.delete(listener);
    },
    restoreOwner: Object.freeze({
      restore: () => (prefs ? prefs.restorePersistenceState() : { status: 'unavailable', reason: 'storage_unavailable' }),
    }),
    bearingRestoreOwner: Object.freeze({
      restore: () => (bearingPreference ? bearingPreference.restorePersistenceState() : { status: 'unavailable', reason: 'display_unavailable' }),
    }),
    initializeAnalysis: (logIds, options) => (wind ? wind.initializeAnalysis(logIds, options) : undefined),
    applySuggestedWind: () => {
      if (!wind) return false;
      wind.applySuggestedWind();
      return true;
    },
    flush: () => (prefs ? prefs.flushPendingPersist() || prefs.persist() : false),
    dispose: () => wind?.dispose(),
  });
}
