// The Track window's course tools on the page: the manual course marks (their store, the track
// action and their drawing as workspace marks), the Course panel with its read through the
// session's course editor and its commit, and the state the track context menu asks for.
import { createCourseCommit, createCoursePanel } from './course-panel.js';
import { createManualCourseMarkAction, createManualCourseMarkStore } from './manual-course-marks.js';

export const MANUAL_M1_CLEAR_REASON = 'wind:reach_start_manual_m1_clear';
const MARK_COLORS = Object.freeze({ W: '#ffe16e', O: '#ff9d3b', M1: '#ffe16e' });

const raceTypeText = (value) => String(value ?? '').trim().toLowerCase().replace(/\s+/g, ' ');

// Whether an open log is a generic windward/leeward race with a reaching start.
export function hasGenericReachingStart(metas) {
  return (metas ?? []).some((meta) => meta && meta.isSailGpCsv !== true && !/sailgp/i.test(String(meta.fileSource ?? ''))
    && raceTypeText(meta.raceType) === 'ww/lw reaching start');
}

// page: the page context (documentRef, storage, getSession, getWindControl, getLibrary, confirm,
// popups, setStatus, debugLog, getTimeSlider); getTrack(): the mounted Track window.
export function createTrackCourseHost(page, getTrack) {
  const doc = page.documentRef;
  const session = () => page.getSession?.() ?? null;
  const openLogIds = () => [...(session()?.getOpenLogIds?.() ?? [])];
  const controller = () => getTrack()?.controller ?? null;
  const projectionOf = (logId) => {
    const held = session()?.leanLogStore?.get?.(logId);
    return held ? held.projection ?? held : null;
  };
  const metaOf = (logId) => session()?.logStore?.getMeta?.(logId) ?? projectionOf(logId)?.meta ?? null;
  const schedule = (reason) => {
    const wind = page.getWindControl?.();
    if (wind) return wind.schedule({ reason });
    page.drawPipeline?.draw?.({ reason });
    return null;
  };
  const setStatus = (text, isError) => {
    page.setStatus?.(text);
    page.debugLog?.(`[COURSE] status ${text}`, isError ? 'WARN' : 'DEBUG');
  };

  const store = createManualCourseMarkStore({ storage: page.storage ?? null, getOpenLogIds: openLogIds });
  const addOrMove = createManualCourseMarkAction({
    store, getOpenLogIds: openLogIds, getProjection: projectionOf,
    getReferenceLocation: () => controller()?.getLocalReference?.() ?? null,
    getSelectedTimeRange: () => page.getTimeSlider?.()?.getSelectedTimeRange?.() ?? null,
    hasReachingStartRace: () => hasGenericReachingStart(openLogIds().map(metaOf)),
    scheduleRecalc: schedule, setStatus,
  });

  const highlightListeners = new Set();
  const panelElement = doc.getElementById('coursePanel');
  const commit = createCourseCommit({
    dispatchBatch: (plan) => session().model.coordinator.dispatchAtomicMutationBatch(plan),
    saveBoatMetadata: async (logId, patch) => {
      const library = page.getLibrary?.();
      const record = library?.catalog?.findByLogId?.(logId);
      if (!record || !library.closeRuntime?.rewriteCachedMetadata) return { ok: false, reason: 'invalid_log' };
      const result = await library.closeRuntime.rewriteCachedMetadata(record.cacheEntryName, patch, { log: record });
      if (result.ok) library.catalog.upsert([result.record], { reason: 'metadata_edit' });
      return result;
    },
    refreshProjection: () => session().mutationRuntime?.refreshProjection?.(),
    scheduleRecalc: schedule,
  });
  const panel = panelElement ? createCoursePanel({
    documentRef: doc, element: panelElement,
    read: async (request) => {
      const s = session();
      if (!s?.host?.courseEditor) throw new Error('The course editor is not available.');
      await s.initialize?.();
      return s.model.coordinator.runConsistentRead(() => s.host.courseEditor(request));
    },
    commit,
    openElement: () => page.popups?.open?.('coursePanel'),
    getRevisions: () => session()?.model?.coordinator?.snapshotState?.().revisions ?? { modelRevision: 0 },
    getWindDeg: () => page.getWindControl?.()?.getWindSliderValue?.() ?? 0,
    confirmDiscard: (ids) => (page.confirm ? page.confirm({ title: 'Review course changes', confirmLabel: 'Remove listed edits',
      cancelLabel: 'Keep current course',
      message: `These edits do not match the new course and will be removed from the draft: ${ids.join(', ')}. Continue?` }) : false),
    formatTime: (ms) => {
      const zone = session()?.getDisplayTimeZone?.() ?? 'UTC';
      try {
        return new Intl.DateTimeFormat('en-GB', { timeZone: zone, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date(ms));
      } catch {
        return new Date(ms).toISOString().slice(11, 19);
      }
    },
    diagnostic: (stage, context) => page.debugLog?.(`[COURSE] ${stage} ${JSON.stringify(context ?? {})}`,
      stage === 'error' ? 'ERROR' : 'DEBUG', { topic: 'ui.course' }),
    dismissPopups: () => {
      for (const open of doc.querySelectorAll('.track-core-settings-popup:not(.hidden), #settingsPopup:not(.hidden)')) {
        if (page.popups?.close) page.popups.close(open.id);
        else open.classList.add('hidden');
      }
    },
    getViewSnapshot: () => controller()?.getViewSnapshot?.() ?? null,
    restoreView: (snapshot) => controller()?.setViewSnapshot?.(snapshot),
    getMarkerLayer: () => getTrack()?.getCourseMarkerLayer?.() ?? null,
    project: (p) => controller()?.latLonToCanvasPoint?.(p.lat, p.lon) ?? null,
    metersToPixels: (m) => controller()?.metersToPixels?.(m) ?? 0,
    geoFromClientPoint: (x, y) => controller()?.clientPointToLatLon?.(x, y) ?? null,
    onHighlights: () => { for (const listener of highlightListeners) listener(); },
    isDialogOpen: () => Boolean(doc.querySelector('.modal.visible, dialog[open]')),
  }) : null;

  // The marks of the open logs as workspace marks, placed from their local metres.
  function manualMarkOverlays() {
    const ref = controller()?.getLocalReference?.();
    if (!ref) return [];
    return store.list().map((m) => ({ name: `Manual ${m.label || m.markType}`, label: m.label || m.markType,
      color: MARK_COLORS[m.markType] ?? '#ffe16e', lat: ref.lat + m.y / ref.metersPerLat, lon: ref.lon + m.x / ref.metersPerLon }))
      .filter((m) => Number.isFinite(m.lat) && Number.isFinite(m.lon));
  }

  return Object.freeze({
    store,
    panel,
    addOrMoveManualCourseMarkAtClick: (type, click) => addOrMove(type, click),
    clearManualM1() {
      const removed = store.clearReachStartM1();
      schedule(MANUAL_M1_CLEAR_REASON);
      setStatus('Manual M1 cleared.', false);
      return removed;
    },
    getCourseMarkMenuState: () => ({
      showReachStartM1: hasGenericReachingStart(openLogIds().map(metaOf)),
      canClearReachStartM1: store.hasReachStartM1(),
    }),
    // The leg calculation's manual overrides.
    getLegSettings: () => ({
      manualOffsetLegOverrides: store.getManualOffsetLegOverridesForPipeline(),
      manualReachStartM1Overrides: store.getManualReachStartM1OverridesForPipeline(),
    }),
    withManualMarks(overlays) {
      const marks = manualMarkOverlays();
      if (marks.length === 0) return overlays;
      const base = overlays && typeof overlays === 'object' ? overlays : {};
      const on = base.enabled !== false;
      return { ...base, enabled: true, xmlBoundaries: on ? base.xmlBoundaries ?? [] : [], xmlMarks: [...(on ? base.xmlMarks ?? [] : []), ...marks] };
    },
    // The Course panel's highlights, when it has any, else the given ones.
    withCourseHighlights(given) {
      const mine = panel?.getHighlights?.() ?? [];
      return mine.length > 0 ? { intervals: mine, fit: false } : given;
    },
    subscribeHighlights(listener) {
      highlightListeners.add(listener);
      return () => highlightListeners.delete(listener);
    },
    handleTrackTap(event) {
      if (!panel?.isPlacing()) return false;
      const geo = controller()?.clientPointToLatLon?.(event.clientX, event.clientY);
      return geo ? panel.handleTrackTap(geo) : false;
    },
    dispose: () => panel?.dispose(),
  });
}
