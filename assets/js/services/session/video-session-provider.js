// The video window's session provider: it owns the page's media workspace document, asks the
// resident session for the video window payload and for graph inspections at the cursor, and
// the in-page core's application reads for every workspace edit, playback projection and range
// history. It only builds requests, keeps the last context and drops answers that a newer load
// overtook; refusals of the session or of the reads pass through unchanged.

export const VIDEO_MEDIA_CONTRACT = 'TillerwiseVideoMediaAssociations';
export const VIDEO_MEDIA_CONTRACT_VERSION = 2;
export const VIDEO_DEFAULT_METRIC_KEYS = Object.freeze(['sog', 'vmg', 'heel']);
export const VIDEO_MAX_METRIC_KEYS = 6;
export const VIDEO_FEATURE_ID = 'video';
export const VIDEO_SAMPLE_VERSION = 1;

const READ_REQUEST = 'TillerwiseApplicationReadRequest';
const READ_RESULT = 'TillerwiseApplicationReadResult';
const INSPECTION_REQUEST = 'TillerwiseGraphInspectionRequest';
const INSPECTION_RESULT = 'TillerwiseGraphInspectionResult';
const ALIGNMENT_SAMPLES = 63;
const ALIGNMENT_SPAN_MS = 120000;
const MISSING_VALUE = '\u2013';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const finiteOr = (value, fallback) => (Number.isFinite(Number(value)) && value !== null && value !== '' ? Number(value) : fallback);
const text = (value) => (typeof value === 'string' ? value.trim() : '');

// The selected metric keys of a settings document: non-blank texts, once each, at most six.
export function videoMetricKeys(settings) {
  const keys = [];
  for (const key of Array.isArray(settings?.selectedMetricKeys) ? settings.selectedMetricKeys : VIDEO_DEFAULT_METRIC_KEYS) {
    if (typeof key !== 'string' || key.trim() === '' || keys.includes(key)) continue;
    keys.push(key);
    if (keys.length === VIDEO_MAX_METRIC_KEYS) break;
  }
  return keys;
}

function inspectionRequest({ requestId, timestampsMs, metricKeys, speedUnit, bearingReference, focusLogId, videoLogIds }) {
  return {
    contractName: INSPECTION_REQUEST,
    contractVersion: 1,
    requestId,
    timestampsMs,
    metricKeys: Array.isArray(metricKeys) ? [...metricKeys] : [],
    metricDisplayScales: {},
    smoothing: { windowSeconds: 0 },
    speedUnit: text(speedUnit) || 'kn',
    bearingReference: text(bearingReference) || 'true',
    focusLogId: text(focusLogId) || null,
    videoLogIds: Array.isArray(videoLogIds) ? [...videoLogIds] : [],
  };
}

function checkInspection(result, requestId, message) {
  if (result?.contractName !== INSPECTION_RESULT || Number(result?.contractVersion) !== 1 || result?.requestId !== requestId) {
    throw new Error(message);
  }
  return result;
}

// One graph time inspection at the cursor for the video window's data strip.
export async function inspectVideoGraphCursor(coreClient, { requestId, cursorTsMs, metricKeys, speedUnit, bearingReference,
  focusLogId, videoLogIds } = {}) {
  if (typeof coreClient?.inspectGraphTimes !== 'function') throw new Error('Video requires shared Core and application reads');
  const result = await coreClient.inspectGraphTimes(inspectionRequest({ requestId, timestampsMs: [Number(cursorTsMs)], metricKeys,
    speedUnit, bearingReference, focusLogId, videoLogIds }));
  return checkInspection(result, requestId, 'Unsupported Graph inspection result contract');
}

// The 64 times of an alignment inspection: the cursor, then 63 from a minute before it to a
// minute after it in equal steps.
export function videoAlignmentTimes(cursorTsMs) {
  const cursor = Number(cursorTsMs);
  const times = [cursor];
  for (let i = 0; i < ALIGNMENT_SAMPLES; i += 1) times.push(cursor - ALIGNMENT_SPAN_MS / 2 + (i * ALIGNMENT_SPAN_MS) / (ALIGNMENT_SAMPLES - 1));
  return times;
}

// Options: `coreClient` (the session host adapter: buildVideoWindowPayload, inspectGraphTimes),
// `applicationRead`(request) → the read's answer document (or its JSON text), `settingsStore`
// (readFeatureSettings(featureId), commitFeatureSettings(featureId, contract, version, value)),
// `onTimelineChange`, `getDisplayPreferences` → {speedUnit, bearingReference},
// `isSampleRaceOpen`, `getSelectedTimeRange` → {fromTsMs, toTsMs} or null, `getWindAngleDeg`,
// `getLogPresentation`(logId), `getMetricLabel`(key), `getMetricUnit`(key), `selectionActions`
// (commitTimeRange({fromTsMs, toTsMs}, {reason})).
export function createVideoSessionProvider(options = {}) {
  const { coreClient, applicationRead, settingsStore } = options;
  if (typeof coreClient?.buildVideoWindowPayload !== 'function' || typeof applicationRead !== 'function') {
    throw new Error('Video requires shared Core and application reads');
  }
  const call = (fn, ...args) => (typeof fn === 'function' ? fn(...args) : undefined);
  let settings = null;
  let context = null;
  let loadGeneration = 0;
  let catalogGeneration = 0;
  let timelineGeneration = 0;
  let requestCounter = 0;
  const nextRequestId = () => { requestCounter += 1; return requestCounter; };
  let queue = Promise.resolve();
  let sampleInstall = null;

  async function read(operation, fields = {}) {
    let answer = await applicationRead({ ...fields, contractName: READ_REQUEST, contractVersion: 1, operation });
    if (typeof answer === 'string') answer = JSON.parse(answer);
    if (answer?.contractName !== READ_RESULT || Number(answer?.contractVersion) !== 1 || answer?.operation !== operation) {
      throw new Error('Incompatible shared application read');
    }
    return answer.result;
  }

  const normalize = (current) => read('video-media', { action: 'normalize', current: current ?? null });

  async function storedSettings() {
    return normalize(await call(settingsStore?.readFeatureSettings?.bind(settingsStore), VIDEO_FEATURE_ID) ?? null);
  }

  async function commitPlan(plan) {
    if (typeof settingsStore?.commitFeatureSettings !== 'function') throw new Error('Video settings store is unavailable');
    const value = { ...plan.value };
    if (plan.expectedRevision !== undefined && plan.expectedRevision !== null) value.expectedRevision = plan.expectedRevision;
    await settingsStore.commitFeatureSettings(VIDEO_FEATURE_ID, VIDEO_MEDIA_CONTRACT, VIDEO_MEDIA_CONTRACT_VERSION, value);
    settings = await storedSettings();
    return settings;
  }

  // The sample race's clip, added once to a catalogue that never had it; loads share one run.
  function installSampleVideo(current) {
    if (sampleInstall === null) {
      sampleInstall = (async () => {
        const plan = await read('video-media', { action: 'install-sample-video', current, sampleRaceOpen: true });
        return plan?.changed ? commitPlan(plan) : current;
      })();
      sampleInstall.catch(() => { sampleInstall = null; });
    }
    return sampleInstall;
  }

  function analysisRange() {
    const range = call(options.getSelectedTimeRange);
    const fromTsMs = Number(range?.fromTsMs);
    const toTsMs = Number(range?.toTsMs);
    return Number.isFinite(fromTsMs) && Number.isFinite(toTsMs) ? { mode: 'fixed', fromTsMs, toTsMs } : null;
  }

  const presentationOf = (logId) => {
    const presentation = call(options.getLogPresentation, logId);
    return isObject(presentation) ? presentation : {};
  };

  function buildContext(payload) {
    const workspace = isObject(payload.mediaWorkspace) ? payload.mediaWorkspace : {};
    const merged = { ...payload, ...workspace, selectedMetricKeys: videoMetricKeys(settings) };
    merged.logs = (Array.isArray(workspace.logs) ? workspace.logs : []).map((log) => ({ ...log, ...presentationOf(log?.logId) }));
    return Object.freeze(merged);
  }

  // The playback projection over the current settings (or a plan's `current`) and the context's
  // log intervals.
  const playback = (fields = {}) => read('video-playback', { current: settings, intervals: context?.intervals ?? [], ...fields });

  async function refreshTimeline() {
    timelineGeneration += 1;
    const generation = timelineGeneration;
    const projection = await playback({});
    if (generation !== timelineGeneration) return null;
    const timeline = Object.freeze({
      media: Array.isArray(projection?.media) ? projection.media : [],
      sources: Array.isArray(settings?.groups) ? settings.groups : [],
      timeline: context?.timeline ?? null,
      analysisRange: context?.analysisRange ?? null,
    });
    call(options.onTimelineChange, timeline);
    return timeline;
  }

  async function loadContext(requestId) {
    loadGeneration += 1;
    const generation = loadGeneration;
    const catalog = catalogGeneration;
    let current = await storedSettings();
    if (call(options.isSampleRaceOpen) === true && current?.bundledSampleVideoVersion !== VIDEO_SAMPLE_VERSION) {
      current = await installSampleVideo(current);
    }
    if (generation !== loadGeneration || catalog !== catalogGeneration) return null;
    settings = current;
    const payload = await coreClient.buildVideoWindowPayload({
      contractName: 'TillerwiseVideoWindowRequest',
      contractVersion: 2,
      requestId: Number.isSafeInteger(requestId) && requestId >= 0 ? requestId : nextRequestId(),
      associations: [],
      workspace: current,
      windAngleDeg: finiteOr(call(options.getWindAngleDeg), 0),
      analysisRange: analysisRange(),
    });
    if (generation !== loadGeneration || catalog !== catalogGeneration) return null;
    if (isObject(payload?.mediaWorkspace?.settings)) settings = payload.mediaWorkspace.settings;
    context = buildContext(payload);
    await refreshTimeline();
    return generation === loadGeneration ? context : null;
  }

  // Only the overlay's look changes: nothing on the session's side depends on it.
  const displayOnly = (action, fields) => action === 'data' && isObject(fields)
    && Object.keys(fields).length > 0 && Object.keys(fields).every((key) => key === 'display');

  function enqueue(task) {
    const run = queue.then(task);
    queue = run.catch(() => undefined);
    return run;
  }

  async function applyPlan(plan, { display = false } = {}) {
    if (!plan?.changed) return context;
    await commitPlan(plan);
    try {
      if (display) {
        catalogGeneration += 1;
        if (context !== null) context = Object.freeze({ ...context, settings, display: settings?.display ?? null });
        return context;
      }
      return await loadContext(nextRequestId());
    } catch (error) {
      // The catalogue was stored; the caller must not offer to retry the edit.
      if (error && typeof error === 'object') error.catalogCommitted = true;
      throw error;
    }
  }

  const preview = (action, fields = {}) => read('video-media', { ...fields, action, current: settings });

  async function inspectCursor({ requestId, cursorTsMs } = {}) {
    const generation = loadGeneration;
    const preferences = call(options.getDisplayPreferences) ?? {};
    const keys = videoMetricKeys(settings);
    const result = await inspectVideoGraphCursor(coreClient, {
      requestId, cursorTsMs, metricKeys: keys, speedUnit: preferences.speedUnit, bearingReference: preferences.bearingReference,
      focusLogId: context?.referenceLogId ?? null, videoLogIds: context?.selectedLogIds ?? [],
    });
    if (generation !== loadGeneration) return null;
    const at = Array.isArray(result.timestamps) ? result.timestamps[0] : null;
    const logs = [];
    const trackSamples = [];
    for (const log of Array.isArray(at?.logs) ? at.logs : []) {
      const byKey = new Map((Array.isArray(log?.values) ? log.values : []).map((v) => [v?.metricKey, v]));
      const values = keys.map((key) => {
        const found = byKey.get(key);
        const named = call(options.getMetricLabel, key);
        const label = text(typeof named === 'object' ? named?.label : named) || text(found?.label) || key;
        const description = text(typeof named === 'object' ? named?.description : named) || label;
        const formatted = text(found?.formattedValue);
        return Object.freeze({
          key, label, description, value: Number.isFinite(found?.value) ? found.value : null,
          displayValue: formatted || MISSING_VALUE, unit: text(found?.unit) || text(call(options.getMetricUnit, key)),
        });
      });
      logs.push(Object.freeze({ logId: log.logId, ...presentationOf(log.logId), values: Object.freeze(values) }));
      const position = log?.position;
      if (Number.isFinite(position?.latitude) && Number.isFinite(position?.longitude)) {
        trackSamples.push(Object.freeze({ logId: log.logId, latitude: position.latitude, longitude: position.longitude,
          x: Number.isFinite(position.x) ? position.x : null, y: Number.isFinite(position.y) ? position.y : null }));
      }
    }
    return Object.freeze({ requestId, cursorTsMs: Number(cursorTsMs), timestampMs: at?.timestampMs ?? Number(cursorTsMs),
      logs: Object.freeze(logs), trackSamples: Object.freeze(trackSamples) });
  }

  async function inspectAlignment({ requestId, cursorTsMs, logId } = {}) {
    const preferences = call(options.getDisplayPreferences) ?? {};
    const one = text(logId);
    const reference = context?.referenceLogId ?? null;
    const logIds = one ? [one] : [...new Set([reference, ...(context?.selectedLogIds ?? [])].filter(Boolean))];
    const result = await coreClient.inspectGraphTimes(inspectionRequest({ requestId, timestampsMs: videoAlignmentTimes(cursorTsMs),
      metricKeys: videoMetricKeys(settings), speedUnit: preferences.speedUnit, bearingReference: preferences.bearingReference,
      focusLogId: one || reference, videoLogIds: logIds }));
    return checkInspection(result, requestId, 'Unsupported alignment inspection result');
  }

  async function setAnalysisRange({ fromTsMs, toTsMs, reason } = {}) {
    if (typeof options.selectionActions?.commitTimeRange !== 'function') throw new Error('Shared Time is unavailable');
    const from = Number(fromTsMs);
    const to = Number(toTsMs);
    const bounds = context?.timeline;
    if (!Number.isFinite(from) || !Number.isFinite(to) || !Number.isFinite(bounds?.fromTsMs) || !Number.isFinite(bounds?.toTsMs)
      || Math.min(from, to) < bounds.fromTsMs || Math.max(from, to) > bounds.toTsMs) {
      throw new Error('Video time range is outside the open log bounds');
    }
    await options.selectionActions.commitTimeRange({ fromTsMs: Math.min(from, to), toTsMs: Math.max(from, to) },
      { reason: text(reason) || 'time:video_drag_select' });
    return loadContext(nextRequestId());
  }

  return Object.freeze({
    loadContext,
    refreshTimeline,
    preview,
    commit: (plan) => enqueue(() => applyPlan(plan)),
    edit: (action, fields = {}) => enqueue(async () => applyPlan(await preview(action, fields), { display: displayOnly(action, fields) })),
    playback,
    inspectCursor,
    inspectAlignment,
    setAnalysisRange,
    rangeHistory: (fields = {}) => read('video-range-history', { ...fields, current: settings }),
    snapshot: () => Object.freeze({ settings, context }),
  });
}
