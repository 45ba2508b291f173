// The guided race pane's bridge: the guided race workspace (feature setting "guided_races" and
// the host read "guided-race-workspace"), the guided race cut plan through the session layer,
// the guided road of the race cut save runtime and the pane's track preview, painted with the
// track window's own payload request and scene painter.

export const GUIDED_FEATURE_ID = 'guided_races';
export const GUIDED_WORKSPACE_CONTRACT = 'TillerwiseGuidedRaceWorkspace';
export const GUIDED_PREVIEW_MIN_WIDTH = 260;
export const GUIDED_PREVIEW_MIN_HEIGHT = 240;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();

function line(value) {
  if (!isObject(value) || !isObject(value.port) || !isObject(value.stbd)) return null;
  const n = [value.port.lat, value.port.lon, value.stbd.lat, value.stbd.lon];
  if (!n.every((x) => typeof x === 'number' && Number.isFinite(x))) return null;
  return { port: { lat: n[0], lon: n[1] }, stbd: { lat: n[2], lon: n[3] } };
}

// Log ids to session log handles: ids trimmed, empty ids skipped, only safe positive handles,
// duplicates dropped.
export async function logHandlesOf(ids, logHandleForId) {
  const out = [];
  for (const id of Array.isArray(ids) ? ids : []) {
    const trimmed = text(id);
    if (!trimmed) continue;
    const handle = await logHandleForId(trimmed);
    if (Number.isSafeInteger(handle) && handle > 0 && !out.includes(handle)) out.push(handle);
  }
  return out;
}

// The race cut plan request of guided options (the options' `guided` member names its evidence
// logs by id; the call-local members `nowMs`, `isCurrent` and `savedOutputIds` are not sent).
export async function guidedPlanRequest(logs, options, logHandleForId) {
  const guided = isObject(options.guided) ? options.guided : {};
  const { evidenceLogIds = [], nowMs, isCurrent, savedOutputIds, ...member } = guided;
  const reference = text(options.referenceLogId);
  const referenceHandle = reference ? await logHandleForId(reference) : null;
  const prestart = finite(options.prestartMinutes);
  return {
    contractName: 'TillerwiseRaceCutPlanRequest',
    contractVersion: 1,
    logHandles: await logHandlesOf(logs.map((l) => (isObject(l) ? l.logId : l)), logHandleForId),
    sliderStartTs: options.sliderStartTs,
    sliderEndTs: options.sliderEndTs,
    nowMs: finite(nowMs) ?? finite(options.guidedSavedAtMs) ?? 0,
    guided: { ...member, evidenceLogHandles: await logHandlesOf(evidenceLogIds, logHandleForId) },
    startSource: text(options.startSource) || 'slider',
    previewStartSelection: guided.inventoryOnly === true,
    prestartMinutes: prestart === null ? 2 : Math.max(0, prestart),
    finishMethod: text(options.finishMethod) || 'reference_updist',
    lineGeometryMode: text(options.lineGeometryMode) || 'segment_plus_extension',
    lineMode: text(options.lineMode) || 'nearest',
    lineDirection: text(options.lineDirection) || 'any',
    referenceLogHandle: Number.isSafeInteger(referenceHandle) && referenceHandle > 0 ? referenceHandle : null,
    startLine: line(options.startLine),
    finishLine: line(options.finishLine),
    reason: 'web_race_cut',
    gapDecisions: Array.isArray(options.gapDecisions) ? options.gapDecisions.filter((d) => isObject(d) && text(d.key) && text(d.choice)) : [],
  };
}

// Canvas pixels of a position on the painted projection, and back. The scene's metres are east
// and north of the reference turned by the rotation: x = e·cos r − n·sin r, y = e·sin r + n·cos r.
export function projectionConverters(projection) {
  const local = projection && projection.localProjection;
  if (!projection || !local || !(Math.abs(local.metersPerLat) > 1e-12) || !(Math.abs(local.metersPerLon) > 1e-12)) return null;
  const rot = ((Number(local.rotationDeg) || 0) * Math.PI) / 180;
  const ppm = projection.pixelsPerMeter;
  const { width, height, centerXM: cx, centerYM: cy } = projection;
  const toPixel = ({ lat, lon }) => {
    const e = (lon - local.referenceLon) * local.metersPerLon;
    const n = (lat - local.referenceLat) * local.metersPerLat;
    const x = e * Math.cos(rot) - n * Math.sin(rot);
    const y = e * Math.sin(rot) + n * Math.cos(rot);
    return { x: width / 2 + (x - cx) * ppm, y: height / 2 - (y - cy) * ppm };
  };
  const toLatLon = (px, py) => {
    const x = cx + (px - width / 2) / ppm;
    const y = cy - (py - height / 2) / ppm;
    const e = x * Math.cos(rot) + y * Math.sin(rot);
    const n = -x * Math.sin(rot) + y * Math.cos(rot);
    return { lat: local.referenceLat + n / local.metersPerLat, lon: local.referenceLon + e / local.metersPerLon };
  };
  return { toPixel, toLatLon };
}

// deps: hostRuntime (readFeatureSettings, commitFeatureSettings), applicationRead(op, fields),
// getSession() (the page session: host, model.coordinator), runRaceCut({logs, options}),
// refreshLibrary(), refreshWindViews(reason), openSavedLogs(receipts), documentRef, debugLog.
export function createGuidedRaceBridge(deps = {}) {
  const { hostRuntime, applicationRead, getSession = () => null, runRaceCut = null, refreshLibrary = () => {}, refreshWindViews = () => {},
    openSavedLogs = null, documentRef = globalThis.document, debugLog = () => {} } = deps;
  const session = () => {
    const s = getSession();
    if (!s || !s.host || !s.model || !s.model.coordinator) throw new Error('No logs are open');
    return s;
  };
  const handleOf = (id) => session().host.logHandleForId(id);

  return Object.freeze({
    read: () => (hostRuntime && typeof hostRuntime.readFeatureSettings === 'function' ? hostRuntime.readFeatureSettings(GUIDED_FEATURE_ID) : null),
    reduce: async (workspace, action) => {
      const next = await applicationRead('guided-race-workspace', { workspace, action });
      if (!isObject(next)) throw new Error('The guided race workspace could not be updated');
      return next;
    },
    commit: async (workspace) => {
      if (!hostRuntime || typeof hostRuntime.commitFeatureSettings !== 'function') return;
      await hostRuntime.commitFeatureSettings(GUIDED_FEATURE_ID, GUIDED_WORKSPACE_CONTRACT, 1, workspace);
    },
    revisions: async () => {
      const info = await session().host.sessionInfo();
      return info && info.revisions ? info.revisions : null;
    },
    preview: async (logs, options) => {
      const s = session();
      const request = await guidedPlanRequest(logs, options, handleOf);
      return s.model.coordinator.runConsistentRead(() => s.host.planRaceCut(request));
    },
    save: async (logs, options) => {
      const reviewed = options && isObject(options.guided) ? text(options.guided.reviewedPlanId) : '';
      if (!reviewed) return { ok: false, reason: 'core_plan_failed', error: 'Review this Guided race before saving.', receipts: [] };
      if (typeof runRaceCut !== 'function') return { ok: false, reason: 'save_unavailable', error: 'Race saving is unavailable.', receipts: [] };
      // The save runtime takes the boats as log records.
      return runRaceCut({ logs: (Array.isArray(logs) ? logs : []).map((log) => (isObject(log) ? log : { logId: text(log) })), options });
    },
    // The selected boats from the scope start to the cursor, restricted to the scope's rows,
    // without map, values, numbers or distance lines.
    paint: async ({ canvas, logIds, scope, sourceRangesByLog, cursorTsMs, windAngleDeg }) => {
      const s = session();
      const to = finite(cursorTsMs) ?? scope.toTsMs;
      const timeWindow = { fromTsMs: scope.fromTsMs, toTsMs: Math.max(scope.fromTsMs, Math.min(scope.toTsMs, to)) };
      // The detached track preview loads with the first preview.
      const { paintDetachedTrackPreview } = await import('../../services/track-scene/detached-preview.js');
      const drawn = await paintDetachedTrackPreview({
        canvas, session: s, debugLog,
        request: {
          purpose: 'guided-race-preview',
          visibleLogIds: logIds,
          selectionSourceRangesByLog: sourceRangesByLog || {},
          timeWindow,
          windAngle: finite(windAngleDeg) ?? 0,
          width: Math.max(GUIDED_PREVIEW_MIN_WIDTH, canvas.clientWidth || 0),
          height: Math.max(GUIDED_PREVIEW_MIN_HEIGHT, canvas.clientHeight || 0),
          scaleFactor: Math.max(1, Number(documentRef && documentRef.defaultView && documentRef.defaultView.devicePixelRatio) || 1),
          settings: { showMap: false, showValues: false, showNumbers: false, showDistanceLines: false, showSegmentWinners: false, showLegPodium: false },
        },
      });
      if (!drawn) return null;
      const projection = drawn.painted ? drawn.painted.projection : null;
      const converters = projectionConverters(projection);
      return { projection, colors: drawn.colors, toLatLon: converters ? converters.toLatLon : null, toPixel: converters ? converters.toPixel : null };
    },
    finishBatch: async () => {
      try {
        await refreshLibrary();
      } finally {
        refreshWindViews('wind:race_cut_batch');
      }
    },
    openSaved: async (receipts) => {
      if (typeof openSavedLogs !== 'function') throw new Error('Saved races cannot be opened here.');
      return openSavedLogs((Array.isArray(receipts) ? receipts : []).filter((r) => r && (r.ok || r.existing)));
    },
  });
}
