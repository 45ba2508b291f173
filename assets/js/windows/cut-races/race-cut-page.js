// The page's race cut: the save runtime over the session, the saved copies of the open logs and
// the library's import registration; the race cut bridge the Cut Races dialog talks to,
// published as `TillerwiseRaceCutBridge`.

import { createRaceCutterSaveRuntime } from './race-cutter-save-runtime.js';
import { createRaceCutBridge } from './race-cut-bridge.js';
import { buildSavedSw2FileName } from './saved-race-file-name.js';
import { clockText, openRaceCutDialog } from './race-cutter-ui.js';
import { mountGuidedRacePane } from './guided-race-page.js';
import { loadSailingClassSpecs } from '../../shared/sailing-class-specs.js';
import { normalizeTimeZoneName } from '../../runtime/log-timezone-runtime.js';
import { splitSavedLogOpenPreparation } from '../../services/transport/wasm-core-session-transport.js';

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// deps: `root`, `bridge` (the desktop bridge or null), `getSession`, `library`, `loadWasmModule`,
// `getSliderRange`, `getCurrentWind`, `isDeveloperMode`, `redraw`, `scheduleWind`, `setStatus`,
// `debugLog`, `loadSailingClassNames`, `getLineSelection` (the lines in force of the Start & Finish
// window: slots `startPort`, `startStarboard`, `finishPort`, `finishStarboard` with their `value`).
export function createPageRaceCut(deps = {}) {
  const {
    root = globalThis, bridge = null, getSession = () => null, library = null, loadWasmModule, getSliderRange = () => null,
    getCurrentWind = () => null, isDeveloperMode = () => false, redraw = () => {}, scheduleWind = () => {}, setStatus = () => {},
    debugLog = () => {}, loadSailingClassNames = async () => [], getLineSelection = () => null,
  } = deps;
  const host = () => {
    const session = getSession();
    if (!session || !session.host) throw new Error('Core session is unavailable.');
    return session.host;
  };
  const cache = () => (library && library.importEntry && library.importEntry.pipeline && library.importEntry.pipeline.cache) || (bridge && bridge.cache) || null;
  const registration = () => (library && library.importEntry && library.importEntry.pipeline ? library.importEntry.pipeline.registration : null);
  const catalogRecordOf = (logId) => (library && library.catalog && typeof library.catalog.findByLogId === 'function' ? library.catalog.findByLogId(logId) : null);
  const metaOf = (logId) => {
    const session = getSession();
    return session && session.logStore && typeof session.logStore.getMeta === 'function' ? session.logStore.getMeta(logId) || {} : {};
  };
  let sailingClassNames = [];
  let lastSailingClass = '';
  loadSailingClassNames().then((names) => {
    sailingClassNames = Array.isArray(names) ? names : [];
  }).catch(() => {});

  const saveRuntime = createRaceCutterSaveRuntime({
    planRaceCut: (request) => host().planRaceCut(request),
    logHandleForId: (logId) => host().logHandleForId(logId),
    cutSw2V4: async ({ entryName, bytes, request }) => {
      const native = bridge && bridge.coreSession && typeof bridge.coreSession.cutSw2V4CacheEntryPacked === 'function'
        ? bridge.coreSession.cutSw2V4CacheEntryPacked : null;
      const road = native && text(entryName) !== '' ? 'desktop' : 'wasm';
      debugLog(`[racecut] slice road=${road} entry=${text(entryName)}`, 'DEBUG');
      if (road === 'desktop') return native({ entryName, requestJson: JSON.stringify(request) });
      return host().cutSw2V4(entryName, bytes, request);
    },
    resolveRaceCutSource: async (logId) => {
      const record = catalogRecordOf(logId);
      const entryName = text(record && record.cacheEntryName);
      const group = cache();
      if (!record || entryName === '' || !group || typeof group.readEntryBinary !== 'function') return null;
      const raw = await group.readEntryBinary(entryName);
      const bytes = raw instanceof Uint8Array ? raw : new Uint8Array(raw);
      return { bytes, entryName, catalogLog: record, runtimeMeta: { ...record, ...metaOf(logId) } };
    },
    resolveRaceLines: async (raceStartTime) => {
      const answer = await host().applyLinesRequest({ contractName: 'TillerwiseLinesRequest', contractVersion: 1, action: 'race_snapshot',
        nowMs: Date.now(), raceStartTime });
      return isObject(answer) && isObject(answer.raceLines) ? answer.raceLines : null;
    },
    readSw2Metadata: async (bytes) => {
      const module = await loadWasmModule();
      const { response } = splitSavedLogOpenPreparation(module.prepareSavedLogOpen(bytes));
      if (!isObject(response) || !isObject(response.meta)) return null;
      const summary = isObject(response.summary) ? response.summary : {};
      return { ...response.meta, firstTs: response.meta.firstTs ?? summary.firstTs, lastTs: response.meta.lastTs ?? summary.lastTs,
        rowsCount: response.meta.rowsCount ?? summary.rows };
    },
    normalizeTimeZoneName,
    buildSavedSw2FileName,
    registerImportedParsedOutput: async (args) => {
      const runtime = registration();
      if (!runtime) return { ok: false, reason: 'save_unavailable' };
      return runtime.registerImportedParsedOutput(args);
    },
    getCurrentWind,
    debugLog,
    refreshLogList: () => library && library.list && library.list.refresh({ reason: 'race_cut_batch' }),
    revealLogs: (ids) => library && library.catalog && typeof library.catalog.revealLogs === 'function' && library.catalog.revealLogs(ids),
    redraw: () => redraw({ reason: 'race-cut-batch' }),
    scheduleWindRecalc: (reason) => scheduleWind(reason),
    scheduleHeavyRender: () => redraw({ reason: 'race-cut-batch:deferred' }),
    setTimer: (fn, ms) => root.setTimeout(fn, ms),
  });

  const openLogs = () => {
    const session = getSession();
    const ids = session && typeof session.getOpenLogIds === 'function' ? session.getOpenLogIds() : [];
    return ids.map((logId) => {
      const record = catalogRecordOf(logId) || {};
      const meta = metaOf(logId);
      const pick = (key) => text(meta[key]) || text(record[key]);
      return {
        ...record, ...meta, logId, logName: pick('logName'), teamName: pick('teamName'), venueName: pick('venueName'), eventName: pick('eventName'),
        timeZone: pick('timeZone') || 'UTC', fileSource: pick('fileSource'), fileName: text(record.fileName), color: text(meta.color || record.color),
      };
    });
  };

  // The lines in force, when the Start & Finish window has any; else the dialog takes the latest
  // ends of its entries.
  const linesInForce = () => {
    const selection = getLineSelection();
    if (!isObject(selection)) return null;
    const end = (slot) => {
      const value = isObject(selection[slot]) && isObject(selection[slot].value) ? selection[slot].value : null;
      return value && Number.isFinite(Number(value.lat)) && Number.isFinite(Number(value.lon)) ? { lat: Number(value.lat), lon: Number(value.lon) } : null;
    };
    const line = (port, stbd) => (end(port) && end(stbd) ? { port: end(port), stbd: end(stbd) } : null);
    const lines = { startLine: line('startPort', 'startStarboard'), finishLine: line('finishPort', 'finishStarboard') };
    return lines.startLine || lines.finishLine ? lines : null;
  };
  const raceCutBridge = createRaceCutBridge({
    getSession, getOpenLogs: openLogs, getSliderRange, saveRuntime, isDeveloperMode, getLines: linesInForce,
    getSailingClassNames: () => sailingClassNames,
    readSailingClass: () => lastSailingClass,
    writeSailingClass: (value) => {
      lastSailingClass = value;
    },
    referenceUpdistAvailable: (logs) => {
      const session = getSession();
      const store = session && session.logStore;
      if (!store || typeof store.listMetricSourceDescriptors !== 'function') return false;
      return logs.some((log) => store.listMetricSourceDescriptors(log.logId).some((d) => d && (d.key === 'updistabs' || d.metricKey === 'updistabs')));
    },
    formatLocalTimestamp: (ms, zone) => clockText(ms, zone),
    setStatus: (message) => setStatus(message),
    debugLog,
    bringPopupToFront: (element, level) => {
      if (element) element.style.zIndex = String(level);
    },
  });
  root.TillerwiseRaceCutBridge = raceCutBridge;
  return Object.freeze({ saveRuntime, bridge: raceCutBridge });
}

// The Cut Races dialog over the page, once the library is up: the Start & Finish window's
// "Cut Races…" opens it over that window's entries; its Guided tab finds, reviews and saves one
// race at a time through the same save road.
export const CUT_RACES_WINDOW = Object.freeze({
  key: 'cutRaces',
  publishAs: 'raceCut',
  mountAfter: 'library',
  mount(page) {
    const library = page.getLibrary();
    const wind = () => page.getWindControl();
    const raceCut = createPageRaceCut({
      root: page.root, bridge: page.bridge, getSession: page.getSession, library, loadWasmModule: page.loadWasmModule,
      getSliderRange: () => {
        const slider = page.getTimeSlider();
        return slider ? slider.getSelectedTimeRange() : null;
      },
      getCurrentWind: () => wind()?.getWindSliderValue?.() ?? null, isDeveloperMode: page.isDeveloperMode,
      redraw: (options) => page.drawPipeline?.draw(options), scheduleWind: (reason) => wind()?.schedule?.({ reason }),
      setStatus: page.setStatus, debugLog: page.debugLog, loadSailingClassNames: async () => (await loadSailingClassSpecs()).classIdsByDisplayOrder,
      getLineSelection: () => page.capability('lineSelection')?.() ?? null,
    });
    const openSavedRaceLogs = (receipts) => {
      const names = new Set(receipts.map((r) => String(r.cacheEntryName || '').toLowerCase()).filter(Boolean));
      const records = library.catalog.list().filter((r) => names.has(String(r.cacheEntryName || '').toLowerCase()));
      return library.openRuntime ? library.openRuntime.openTargets(records) : null;
    };
    const open = () => openRaceCutDialog({
      getStartEvents: () => page.capability('startEvents')?.() ?? [],
      createGuidedPane: ({ container, close }) => mountGuidedRacePane({
        documentRef: page.documentRef, container, getSession: page.getSession, hostRuntime: page.hostRuntime, applicationRead: page.applicationRead,
        getWindAngle: () => wind()?.getWindSliderValue?.() ?? null, runRaceCut: (request) => raceCut.saveRuntime.runRaceCut(request),
        refreshLibrary: () => library.list?.refresh?.({ reason: 'guided_race_cut' }), scheduleWind: (reason) => wind()?.schedule?.({ reason }),
        closePane: close, setStatus: page.setStatus, openSavedLogs: openSavedRaceLogs, debugLog: page.debugLog,
      }),
    });
    return Object.freeze({ ...raceCut, open, openRaceCutDialog });
  },
  provides: (cutRaces) => (cutRaces ? { openCutRaces: () => cutRaces.open(), raceCutSaveRuntime: () => cutRaces.saveRuntime } : null),
});
