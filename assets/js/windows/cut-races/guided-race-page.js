// The guided race pane over the page: its bridge on the page session, the host's feature
// settings and application reads, and the pane's view of the open logs, the time slider and the
// wind. The Cut Races dialog mounts it into its "Guided" tab while the feature "guided_races" is on.
import { createGuidedRaceBridge } from './guided-race-bridge.js';
import { createGuidedRaceCutUi } from './race-cutter-guided-ui.js';
import { clockText } from './race-cutter-ui.js';

const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();

// deps: documentRef, container, getSession, hostRuntime, applicationRead(op, fields), getWindAngle(),
// runRaceCut({logs, options}) (the save runtime's), refreshLibrary(), scheduleWind(reason),
// getSelectedLine(kind), clearSelection(), closePane(), setStatus(text), openSavedLogs(receipts), debugLog.
export function mountGuidedRacePane(deps = {}) {
  const { documentRef, container, getSession = () => null, hostRuntime, applicationRead, getWindAngle = () => null, runRaceCut = null,
    refreshLibrary = () => {}, scheduleWind = () => {}, getSelectedLine = () => null, clearSelection = () => {}, closePane = () => {},
    setStatus = () => {}, openSavedLogs = null, debugLog = () => {} } = deps;
  const session = () => getSession() || {};
  const metaOf = (logId) => {
    const s = session();
    const store = s.leanLogStore || s.logStore;
    return store && typeof store.getMeta === 'function' ? store.getMeta(logId) || {} : {};
  };
  // Racing boats take part; mark, committee and support recordings are the search's evidence.
  const racing = (metadata) => {
    try {
      const answer = applicationRead('tuning-log-eligibility', { metadata: metadata || {} });
      return !answer || answer.eligible !== false;
    } catch {
      return true;
    }
  };
  const openEntries = () => {
    const s = session();
    return typeof s.getOpenRuntimeEntries === 'function' ? s.getOpenRuntimeEntries() : [];
  };
  const openIds = () => openEntries().map((entry) => entry.logId);
  const bridge = createGuidedRaceBridge({
    hostRuntime, applicationRead: async (operation, fields) => applicationRead(operation, fields), getSession, runRaceCut,
    refreshLibrary, refreshWindViews: (reason) => scheduleWind(reason), openSavedLogs, documentRef, debugLog,
  });
  const ui = createGuidedRaceCutUi({
    documentRef, container, bridge,
    // Times in the zone the page shows, named.
    formatTime: (ms) => (Number.isFinite(ms) ? clockText(ms, session().getDisplayTimeZone?.() || 'UTC') : '-'),
    context: {
      openLogs: () => openEntries().map((entry) => ({ logId: entry.logId, title: text(entry.boatLabel) || text(entry.title) || entry.logId, metadata: metaOf(entry.logId) }))
        .filter((log) => racing(log.metadata)),
      evidenceLogIds: () => openIds().filter((logId) => !racing(metaOf(logId))),
      sliderRange: () => (typeof session().getSelectedTimeRange === 'function' ? session().getSelectedTimeRange() : null),
      wholeRange: () => (typeof session().getOpenTimeDomain === 'function' ? session().getOpenTimeDomain() : null),
      windAngle: () => {
        const wind = Number(getWindAngle());
        if (Number.isFinite(wind)) return wind;
        const adapter = session().selectionRequestAdapter;
        const current = adapter && typeof adapter.getCurrentWindAngle === 'function' ? Number(adapter.getCurrentWindAngle()) : NaN;
        return Number.isFinite(current) ? current : null;
      },
      selectedLine: (kind) => getSelectedLine(kind),
      clearSelection,
      closePane,
      setWindowStatus: setStatus,
    },
  });
  return Object.freeze({ ...ui, bridge });
}
