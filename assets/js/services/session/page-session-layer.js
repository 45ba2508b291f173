// The page's session layer as the main controller composes it: the production model over the
// route's WebAssembly transport, and the few operations the open, close and library flows use
// (attach a verified saved log, remove or close logs in one atomic batch, the open set, the
// session info and the statistics line of the open logs), and the selection runtime the time
// slider and the windows read: the open logs' time domain, the display time zone and the
// selection refresh the time coordinator asks for. The race, leg and advanced filters come from
// the page's filter state; a change of leg goes through the leg time view.

import { isUtcLikeTimeZoneName, normalizeTimeZoneName } from '../../runtime/log-timezone-runtime.js';
import { copyDecodedValue } from '../../shared/portable-binary-value.js';
import { createLeanSelectionContractUtils } from '../selection/selection-contract.js';
import { createAppSelectionRequestAdapterUtils } from '../selection/selection-request-adapter.js';
import { createTimeSliderTimezoneRuntime } from '../time-slider/range-change.js';
import { DEFAULT_BATCH_BYTES, ownedArray, ownProjectionSourceBlocks } from './core-read-projection-store.js';
import { createCoreSelectionRuntime } from './core-selection-runtime.js';
import { createCoreSessionProductionModel } from './core-session-production-model.js';
import { createCoreSessionLateCommitRuntime } from './core-session-late-commit-runtime.js';
import { ownLogTitle } from './log-metadata-runtime.mjs';
import { createVideoSessionProvider } from './video-session-provider.js';
import { createWasmCoreSessionTransport } from '../transport/wasm-core-session-transport.js';

export const PAGE_SESSION_LAYER_CONTRACT = 'TillerwisePageSession';
export const SW2_V4_DECODED_CACHE_BUDGET_BYTES = 134217728;

// The value registry an empty session starts from: the default definition and no rows.
export const EMPTY_VALUE_REGISTRY = Object.freeze({
  contractName: 'TillerwiseValueRegistrySnapshot',
  contractVersion: 1,
  keyNormalization: 'clean_csv_header_v1',
  defaultDefinition: Object.freeze({
    key: 'defaultvalues', showName: '', abbreviation: '', units: '', pointMode: 'normal', compareMode: 'higher', digitsShow: 0, addGain: 1,
    changeMinPeak: 1, changeMinTimeMs: 1000, calcTravel: false, calcChanges: false, calcRate: false, windRecalc: false, is360Degrees: false,
    absolute: false, changeOnly: false, windward: false, legwise: false, fastTreeBase: false, extensionFields: Object.freeze([]),
  }),
  rows: Object.freeze([]),
});

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();

const VALUE_REGISTRY_DEFAULTS_URL = new URL('../../../data/value-registry.defaults.json', import.meta.url);
const DEFINITION_TEXTS = ['showName', 'abbreviation', 'units', 'pointMode', 'compareMode'];

// The registry a session starts from: the default definition and one row per value of the
// defaults document (its names, units and the 360-degree flag; every other field the default's).
export function valueRegistryFromDefaults(document) {
  const base = EMPTY_VALUE_REGISTRY.defaultDefinition;
  const rows = new Map();
  for (const given of Array.isArray(document?.definitions) ? document.definitions : []) {
    const key = text(given?.key);
    if (key === '' || rows.has(key) || key === base.key) continue;
    const row = { ...base, key, showName: key, extensionFields: [] };
    for (const field of DEFINITION_TEXTS) if (typeof given[field] === 'string') row[field] = given[field].trim();
    if (typeof given.is360Degrees === 'boolean') row.is360Degrees = given.is360Degrees;
    rows.set(key, row);
  }
  const sorted = [...rows.values()].sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  return { ...EMPTY_VALUE_REGISTRY, defaultDefinition: { ...base, extensionFields: [] }, rows: sorted };
}

// The packaged defaults; the empty registry when they cannot be read (the session still opens).
export async function loadDefaultValueRegistry({ fetchImpl = globalThis.fetch, debugLog = () => {} } = {}) {
  try {
    const response = await fetchImpl(VALUE_REGISTRY_DEFAULTS_URL);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return valueRegistryFromDefaults(await response.json());
  } catch (error) {
    debugLog(`[value-registry] defaults_unavailable error=${error && error.message ? error.message : String(error)}`, 'WARN');
    return JSON.parse(JSON.stringify(EMPTY_VALUE_REGISTRY));
  }
}

const RAD = Math.PI / 180;

// Nautical miles between two positions in degrees, given the cosines of their latitudes (a walk
// passes each point's on to the next step).
function haversineNm(lat1, lon1, lat2, lon2, cos1, cos2) {
  const dLat = (lat2 - lat1) * RAD;
  const dLon = (lon2 - lon1) * RAD;
  const a = Math.sin(dLat / 2) ** 2 + cos1 * cos2 * Math.sin(dLon / 2) ** 2;
  return (2 * 6371008.8 * Math.asin(Math.min(1, Math.sqrt(a)))) / 1852;
}

// Points, time range and sailed distance of one projected log. The loop keeps only plain numbers
// (NaN for none yet), so a long log allocates nothing per row.
export function summarizeProjectedLog(projection) {
  const length = Number.isSafeInteger(projection?.length) ? projection.length : 0;
  const ts = projection?.columns?.ts;
  const lat = projection?.columns?.lat;
  const lon = projection?.columns?.lon;
  let first = NaN;
  let last = NaN;
  let distanceNm = 0;
  let prevLat = NaN;
  let prevLon = NaN;
  let prevCos = NaN;
  for (let i = 0; i < length; i += 1) {
    const t = ts ? ts[i] : NaN;
    if (Number.isFinite(t)) {
      if (!(t >= first)) first = t;
      if (!(t <= last)) last = t;
    }
    const la = lat ? lat[i] : NaN;
    const lo = lon ? lon[i] : NaN;
    if (Number.isFinite(la) && Number.isFinite(lo) && Math.abs(la) <= 90 && Math.abs(lo) <= 180) {
      const cos = Math.cos(la * RAD);
      if (prevLat === prevLat) {
        const step = haversineNm(prevLat, prevLon, la, lo, prevCos, cos);
        if (step < 50) distanceNm += step;
      }
      prevLat = la;
      prevLon = lo;
      prevCos = cos;
    }
  }
  const found = first === first;
  return { points: length, startTs: found ? first : null, endTs: found ? last : null, durationMs: found ? last - first : 0, distanceNm };
}

function formatDuration(ms) {
  const minutes = Math.round(Math.max(0, ms) / 60000);
  const hours = Math.floor(minutes / 60);
  return hours > 0 ? `${hours} h ${String(minutes % 60).padStart(2, '0')} min` : `${minutes} min`;
}

// The statistics line: "No log loaded", or the open logs' title (or count), points, duration
// and distance.
export function formatOpenStatistics(summaries) {
  const list = Array.isArray(summaries) ? summaries : [];
  if (list.length === 0) return 'No log loaded';
  const points = list.reduce((sum, s) => sum + (s.points || 0), 0);
  const starts = list.map((s) => s.startTs).filter(Number.isFinite);
  const ends = list.map((s) => s.endTs).filter(Number.isFinite);
  const span = starts.length && ends.length ? Math.max(...ends) - Math.min(...starts) : 0;
  const distance = list.reduce((sum, s) => sum + (s.distanceNm || 0), 0);
  const head = list.length === 1 ? (text(list[0].title) || '1 log') : `${list.length} logs`;
  return `${head} \u00b7 ${points.toLocaleString('en-US')} points \u00b7 ${formatDuration(span)} \u00b7 ${distance.toFixed(1)} NM`;
}

// First and last finite time of one projected log, or null.
export function projectedTimeSpan(projection) {
  const length = Number.isSafeInteger(projection?.length) ? projection.length : 0;
  const ts = projection?.columns?.ts;
  let fromTs = NaN;
  let toTs = NaN;
  for (let i = 0; ts && i < length; i += 1) {
    const t = ts[i];
    if (!Number.isFinite(t)) continue;
    if (!(t >= fromTs)) fromTs = t;
    if (!(t <= toTs)) toTs = t;
  }
  return fromTs === fromTs ? { fromTs, toTs } : null;
}

// The earliest start and latest end over the spans; null without any.
export function timeDomainOfSpans(spans) {
  const usable = (Array.isArray(spans) ? spans : []).filter((s) => s && Number.isFinite(s.fromTs) && Number.isFinite(s.toTs));
  if (usable.length === 0) return null;
  return { fromTs: Math.min(...usable.map((s) => s.fromTs)), toTs: Math.max(...usable.map((s) => s.toTs)) };
}

// The whole resident log (every row) as a columnar form: the time and position columns and every
// value column with its metadata, and with `includeSubsets` the change-only series ({idx, ts, val})
// too, with `residentOnly` leaving out the columns not decoded yet; null when the session does not
// hold the log or its sources changed while they were read. `includeStoredSubsets` adds only the
// change-only series that the log's file holds (its value keys), not those the session made, and
// lists them in the schema as change-only, so that an encode of the export keeps the whole file.
// `coordinator` is an initialised session's coordinator.
export async function exportResidentLogColumnar(coordinator, logId, { includeSubsets = false, includeStoredSubsets = false, residentOnly = false } = {}) {
  const id = text(logId);
  const read = await coordinator.readIncrementalProjection({
    contractName: 'TillerwiseCoreSessionIncrementalReadProjectionRequest', contractVersion: 2, knownAuxiliary: [], includeSourceFingerprints: false,
  });
  const descriptor = read?.accepted ? (read.result?.logs ?? []).find((d) => d?.logId === id) : null;
  if (!descriptor) return null;
  const length = Number(descriptor.length) || 0;
  const storedKeys = new Set(Array.isArray(descriptor.valueKeys) ? descriptor.valueKeys : []);
  const subsetWanted = (s) => includeSubsets || (includeStoredSubsets && storedKeys.has(s.key));
  const sources = (descriptor.metricSources ?? []).filter((s) => (s.sourceKind === 'core' && ['ts', 'lat', 'lon'].includes(s.key))
    || ((s.sourceKind === 'value' || (s.sourceKind === 'subset' && subsetWanted(s))) && !(residentOnly && s.residency === 'deferred')));
  const batches = [];
  let bytes = Infinity;
  sources.forEach((source, index) => {
    const size = 256 + 24 * length;
    if (bytes + size > DEFAULT_BATCH_BYTES) {
      batches.push([]);
      bytes = 0;
    }
    batches.at(-1).push({ queryId: `export:${index}`, logHandle: descriptor.logHandle, sourceKind: source.sourceKind, key: source.key, levelId: null });
    bytes += size;
  });
  const columns = {};
  const valueColumnsByKey = {};
  const changeOnlySeriesByKey = {};
  for (const queries of batches) {
    const answer = await coordinator.readProjectionSources({ contractName: 'TillerwiseCoreProjectionSourceBatchReadRequest', contractVersion: 1, queries },
      { consume: ownProjectionSourceBlocks });
    if (!answer?.accepted || answer.modelRevision !== read.modelRevision) return null;
    const byId = new Map((answer.result?.results ?? []).map((entry) => [entry.queryId, entry]));
    for (const query of queries) {
      const entry = byId.get(query.queryId);
      if (!entry) return null;
      const label = `Core log ${id} source ${query.sourceKind}/${query.key}`;
      if (query.sourceKind === 'core') columns[query.key] = ownedArray(entry.values, Float64Array, length, label, { allowMissing: true });
      else if (query.sourceKind === 'subset') {
        const count = entry.values?.values?.length ?? 0;
        changeOnlySeriesByKey[query.key] = {
          idx: ownedArray(entry.indexes, Int32Array, count, `${label} indexes`, { allowMissing: false }),
          ts: ownedArray(entry.timestamps, Float64Array, count, `${label} timestamps`, { allowMissing: false }),
          val: ownedArray(entry.values, Float32Array, count, label, { allowMissing: true }),
        };
      } else valueColumnsByKey[query.key] = ownedArray(entry.values, Float32Array, length, label, { allowMissing: true });
    }
  }
  if (!columns.ts || !columns.lat || !columns.lon) return null;
  const keys = Object.keys(valueColumnsByKey);
  const changeKeys = includeStoredSubsets ? Object.keys(changeOnlySeriesByKey) : [];
  return {
    parseMode: 'resident_log_export', rowCount: length, columns, valueColumnsByKey, changeOnlySeriesByKey, schemaColumns: [...keys, ...changeKeys],
    valueCount: keys.length + changeKeys.length,
    storageModeByKey: Object.fromEntries([...keys.map((key) => [key, 'dense']), ...changeKeys.map((key) => [key, 'change'])]),
    meta: copyDecodedValue(descriptor.metadata ?? {}),
  };
}

// context: `loadModule` (the page's WebAssembly module loader), `transport` (a ready transport,
// tests), `timeSlider` (the page's slider facade: `getSelectedTimeRange`, `refresh`, `getView`),
// `filters` (the page's filter state), `polarFilter` ({getStateKey, getSpeedFilter, getAngleSource}:
// the polar filter of the selection), `trackColoring` ({isEnabled, setEnabled}, the track's
// percentile colouring), `redraw` (draws the windows: {reason, skipPolar ...}), `platform` (the page's
// platform services), `keepColumnAtOpen` ((source, metadata) => whether the page's copy takes a value
// or derived column at open; the others are copied when a reader asks; null copies every one),
// `debugLog`.
export function createPageSession(context = {}) {
  const debugLog = typeof context.debugLog === 'function' ? context.debugLog : () => {};
  let selectionRuntime = null;
  const transport = context.model ? null : context.transport ?? createWasmCoreSessionTransport({ loadModule: context.loadModule });
  const model = context.model ?? createCoreSessionProductionModel({
    applyMutationEffects: (event) => {
      selectionRuntime?.invalidateForMutation(event);
      return context.applyMutationEffects?.(event);
    },
    // A mutation the session committed after the page moved on is reconciled in the next batch.
    queueLatestAfterLateCommit: (event) => lateCommits.queue(event),
    transport,
    appPlatform: context.route?.appPlatform ?? 'browser',
    owner: context.route?.owner,
    snapshotValueRegistry: context.snapshotValueRegistry ?? (() => loadDefaultValueRegistry({ debugLog })),
    keepColumnAtOpen: context.keepColumnAtOpen ?? null,
    // Each log's points, time range and distance, made as its store copy reads its positions.
    summarizeColumns: (columns, length) => Object.freeze(summarizeProjectedLog({ length, columns })),
    publishDebug: (event) => {
      if (event && (event.level === 'WARN' || event.level === 'ERROR')) {
        debugLog(`[${event.topic ?? 'model.coreSession'}] ${event.message ?? JSON.stringify(event)}`, event.level);
      }
    },
  });
  const { mutationRuntime, logStore, host } = model;
  // Late commits: the read projection brought to the session's revision, the selection invalidated
  // per commit, the listeners told and the windows redrawn without the polar plot.
  const lateCommits = createCoreSessionLateCommitRuntime({
    refreshReadProjection: () => mutationRuntime.refreshProjection(model.coordinator.snapshotState().revisions.modelRevision),
    invalidateSelection: (event) => selectionRuntime?.invalidateForMutation(event),
    renderLogList: () => notify(),
    redraw: (options) => context.redraw?.({ reason: 'late_commit', ...options }),
    log: (line) => debugLog(line, 'WARN'),
  });
  const filters = context.filters ?? null;
  const titles = new Map();
  const listeners = new Set();
  // While a hold is taken (a batch of opens), the listeners are told once, when the last hold ends.
  let holds = 0;
  let heldNotice = false;
  const notify = () => {
    if (holds > 0) {
      heldNotice = true;
      return;
    }
    try {
      context.timeSlider?.refresh?.();
    } catch (error) {
      debugLog(`[app] time slider refresh failed error=${error && error.message}`, 'WARN');
    }
    for (const listener of listeners) {
      try {
        listener();
      } catch {
        // a listener's failure is its own
      }
    }
  };

  // Answers the release: after the last release the listeners hear of what changed meanwhile.
  function holdNotifications() {
    holds += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      holds -= 1;
      if (holds === 0 && heldNotice) {
        heldNotice = false;
        notify();
      }
    };
  }

  const openLogIds = () => [...logStore.getOpenLogIds()];
  // The open logs as the page's one reader of log metadata answers them, once the Library gives it;
  // until then the ids with their attach titles.
  let metadataRuntime = null;
  const openRuntimeEntries = () => (metadataRuntime
    ? metadataRuntime.getOpenRuntimeEntries()
    : openLogIds().map((logId) => ({ logId, title: titles.get(logId) ?? logId })));

  // Spans are kept per time column: a log's new time column is measured again.
  const spanCache = new Map();
  function getOpenTimeDomain() {
    const open = openLogIds();
    for (const logId of spanCache.keys()) if (!open.includes(logId)) spanCache.delete(logId);
    const spans = open.map((logId) => {
      const projection = logStore.get(logId);
      const ts = projection?.columns?.ts ?? null;
      const length = projection?.length;
      const cached = spanCache.get(logId);
      if (cached && ts !== null && cached.ts === ts && cached.length === length) return cached.span;
      const span = projectedTimeSpan(projection);
      spanCache.set(logId, { ts, length, span });
      return span;
    });
    return timeDomainOfSpans(spans);
  }

  const zones = createTimeSliderTimezoneRuntime({
    getLogTimeZone: (entry) => logStore.getMeta(entry?.logId)?.timeZone,
    isUtcLikeTimeZoneName,
    normalizeTimeZoneName: (raw) => normalizeTimeZoneName(raw, 'UTC'),
  });
  const getSelectedTimeRange = () => context.timeSlider?.getSelectedTimeRange?.() ?? null;
  // The wind control's slider and settlement state; 0 and false before it exists.
  const windSliderValue = () => {
    const value = Number(context.wind?.getWindSliderValue?.());
    return Number.isFinite(value) ? ((value % 360) + 360) % 360 : 0;
  };
  const windSettlementActive = () => context.wind?.isWindSettlementActive?.() === true;

  const selectionContract = createLeanSelectionContractUtils();
  const selectionRequestAdapter = createAppSelectionRequestAdapterUtils().createSelectionRequestAdapter({
    selectionContract,
    getWindSliderValue: windSliderValue,
    getOpenRuntimeEntries: openRuntimeEntries,
    sharedLeanReadRuntimeUtils: { getLeanLog: (store, logId) => store.get(logId) },
    leanLogStore: logStore,
    getSelectedTimeRange,
    getTimeSelectionKey: () => {
      const range = getSelectedTimeRange();
      return range ? `${range.fromTs}-${range.toTs}` : '';
    },
    getActiveLegKeyForLog: () => 'leg',
    getActiveLegKindKeyForLog: () => 'leg_kind',
    getSelectedLegFilter: () => filters?.getSelectedLegFilter() ?? 'all',
    getSelectedRaceFilter: () => filters?.getSelectedRaceFilter() ?? 'all',
    getRaceLegsOnly: () => filters?.getRaceLegsOnly() === true,
    getAdvancedFilters: () => filters?.getAdvancedFilters() ?? {},
    normalizeAdvancedFilters: (raw) => (filters ? filters.normalizeAdvancedFilters(raw) : raw),
    getLogBoatKeyById: (logId) => text(logStore.getMeta(logId)?.teamName) || logId,
    getLegTypeLabelByValue: () => context.getLegTypeLabelByValue?.() ?? {},
    getSpeedFilterStateKey: () => context.polarFilter?.getStateKey?.() ?? 'off',
    getSpeedFilter: () => context.polarFilter?.getSpeedFilter?.() ?? {},
    getPolarAngleSource: () => context.polarFilter?.getAngleSource?.() ?? 'atw',
  });
  // The core's time view for a new leg: fit the leg, or the full span keeping the selection.
  function applyTimeViewDirective(directive) {
    const view = context.timeSlider?.getView?.();
    const domain = getOpenTimeDomain();
    if (!view || !directive || !domain || !(domain.toTs > domain.fromTs)) return;
    const pct = (ts) => Math.min(100, Math.max(0, ((ts - domain.fromTs) / (domain.toTs - domain.fromTs)) * 100));
    if (directive.action === 'fit_leg' && Number.isFinite(directive.fromTsMs) && Number.isFinite(directive.toTsMs)) {
      view.setPercents(pct(Math.min(directive.fromTsMs, directive.toTsMs)), pct(Math.max(directive.fromTsMs, directive.toTsMs)), 'time:leg-view');
    } else if (directive.action === 'restore_full_preserving_selection') {
      view.setPercents(0, 100, 'time:leg-view');
    }
  }
  selectionRuntime = createCoreSelectionRuntime({
    coordinator: model.coordinator,
    selectionContract,
    selectionRequestAdapter,
    leanLogStore: logStore,
    owner: 'time-coordinator',
    isWindSettlementActive: windSettlementActive,
    ensureProjectionCurrent: (lease) => mutationRuntime.refreshProjection(undefined, { lease }),
    platformServices: context.platform,
    appendDebugLog: debugLog,
    applyTimeViewDirective,
  });

  async function attachSavedLog({ logId, bytes, keepKeys = [], title = '' } = {}) {
    const id = text(logId);
    if (id === '') throw new TypeError('A saved-log attach needs a log id');
    const answer = await mutationRuntime.attachSw2V4({
      logId: id, bytes, decodedCacheBudgetBytes: SW2_V4_DECODED_CACHE_BUDGET_BYTES, keepKeys: Array.isArray(keepKeys) ? keepKeys : [],
    });
    if (answer?.delivery?.acceptedForUi && text(title) !== '') titles.set(id, text(title));
    notify();
    // The statistics line walks each log's points once; a new log's are walked in a task of its
    // own now, while a batch open waits for its next log, not at the batch's end.
    setTimeout(() => {
      const projection = logStore.get(id);
      if (projection) summaryOf(projection);
    }, 0);
    return answer;
  }

  async function removeLog(logId) {
    const answer = await mutationRuntime.dispatch('removeLog', { logId: text(logId) });
    titles.delete(text(logId));
    notify();
    return answer;
  }

  // A metadata patch of one open log in the session only (its saved copy is not touched).
  async function updateOpenLogMeta(logId, patch) {
    const answer = await mutationRuntime.dispatch('updateMeta', { logId: text(logId), metadataPatch: patch && typeof patch === 'object' ? patch : {} });
    notify();
    return answer;
  }

  // One atomic batch: a "closeLog" per log and, when nothing stays open, "reconcileProjection"
  // over no logs.
  async function closeLogs(logIds, { transactionId } = {}) {
    const open = new Set(openLogIds());
    const closing = [...new Set((logIds ?? []).map(text).filter((id) => id !== '' && open.has(id)))];
    if (closing.length === 0) return { mutations: [], mutationResults: [], closedLogIds: [] };
    const mutations = closing.map((logId) => ({ command: 'closeLog', request: { logId } }));
    if (closing.length === open.size) mutations.push({ command: 'reconcileProjection', request: { logIds: [] } });
    const answer = await mutationRuntime.dispatchAtomic(mutations, { transactionId });
    const results = Array.isArray(answer?.mutationResults) ? answer.mutationResults : [];
    if (results.length !== mutations.length) {
      throw new Error(`Atomic close returned ${results.length}/${mutations.length} mutation results`);
    }
    const closedLogIds = closing.filter((id, i) => results[i]?.changed === true);
    for (const id of closedLogIds) titles.delete(id);
    notify();
    return { mutations: mutations.map((m) => m.command), mutationResults: results, closedLogIds };
  }

  // Each open log's projection stamp, handle and time column, as the store holds them (null when
  // one is missing): its core columns are copied again, the time column with the positions,
  // whenever they change, so the same logs with the same stamps project to the same plane.
  const projectedState = (logIds) => {
    const state = [];
    for (const id of logIds) {
      const p = logStore.get(id);
      if (!p?.columns?.ts) return null;
      state.push([id, p.projectionRevision, p.logHandle, p.columns.ts]);
    }
    return state;
  };
  const sameProjectedState = (a, b) => a !== null && b !== null && a.length === b.length
    && a.every((entry, i) => entry.every((part, j) => part === b[i][j]));
  // What the last finalisation that applied left; a batch open finalises at its last display and
  // again when it ends, the second time over the same logs.
  let finalized = null;

  // Brings the open logs to one projection about a common origin, so that their x/y columns (the
  // plane of the track map) exist; listeners hear of it unless it changed nothing. Nothing is
  // sent when the open set and its positions are as the last finalisation left them.
  async function finalizeOpenProjection() {
    const logIds = openLogIds();
    if (logIds.length === 0) return null;
    if (sameProjectedState(finalized, projectedState(logIds))) return { changed: false, current: true };
    finalized = null;
    const answer = await mutationRuntime.dispatch('finalizeOpenProjection', { logIds });
    if (answer?.changed === true) finalized = projectedState(logIds);
    if (answer?.changed !== false) notify();
    return answer;
  }

  // The whole resident log (every row) as a columnar form (null when the session does not hold it).
  async function exportLogColumnar(logId, options = {}) {
    await mutationRuntime.initialize();
    return exportResidentLogColumnar(model.coordinator, logId, options);
  }

  // The selection lane of the analysis control intent, after the session has started.
  async function applyAnalysisControlIntent(intent, options = {}) {
    await mutationRuntime.initialize();
    return model.coordinator.applyAnalysisControlIntent(intent, options);
  }

  // "analysis.read-wind": reads only, between the lane's commits.
  async function readAnalysisWind(intent) {
    await mutationRuntime.initialize();
    return model.coordinator.runConsistentRead(() => host.readAnalysisWind(intent));
  }

  // The fleet roles' primary focus changed: the attached selection is evaluated again for it.
  async function recomputeAnalysisControl({ primaryFocusLogId = null } = {}) {
    if (openLogIds().length === 0) return { accepted: false, reason: 'no_open_logs', result: null, revisionsChanged: false };
    const wind = windSliderValue();
    const request = selectionRequestAdapter.buildSelectionRequest(wind, { reason: 'fleet-role-primary-focus' });
    const range = request?.timeRange ?? {};
    const before = JSON.stringify(model.coordinator.snapshotState().revisions);
    const answer = await applyAnalysisControlIntent({
      contractName: 'TillerwiseAnalysisControlIntent', contractVersion: 1, reason: 'fleet-role-primary-focus', windDeg: wind,
      fromTsMs: Number.isFinite(range.fromTsMs) ? range.fromTsMs : null, toTsMs: Number.isFinite(range.toTsMs) ? range.toTsMs : null,
      commitWind: false, recommendSwd: false, recomputeCrossLog: false,
      ...(primaryFocusLogId ? { focusLogId: primaryFocusLogId } : {}),
      ...(request?.filters ? { filters: request.filters } : {}), legTypeLabels: request?.legTypeLabels ?? [],
      ...(request?.options ? { selectionOptions: request.options } : {}),
    });
    const revisionsChanged = JSON.stringify(model.coordinator.snapshotState().revisions) !== before;
    if (answer?.accepted && revisionsChanged) context.onAnalysisChanged?.('fleet-role-primary-focus');
    return { ...answer, revisionsChanged };
  }

  // The core's derived values of these logs; without a resident handle an empty result, unsent.
  async function computeAutoDerived({ logIds = [], windOnly = false, baseKeys = [], modes = [], reason = 'auto-derived' } = {}) {
    await mutationRuntime.initialize();
    const ids = [...new Set((logIds ?? []).map(text))].filter((id) => model.coordinator.getLogHandle(id) !== null);
    if (ids.length === 0) {
      return { contractName: 'TillerwiseAutoDerivedResult', contractVersion: 1, scope: windOnly ? 'wind_dependent' : 'all', reason,
        outputs: [], registryKeysAdded: [], mutationBatch: null, diagnostics: [] };
    }
    const answer = await mutationRuntime.computeAutoDerived({ logIds: ids, windOnly, baseKeys, modes, reason });
    if (answer?.delivery?.canceledBeforeDispatch || answer?.contractName !== 'TillerwiseAutoDerivedResult') {
      throw new Error('Core auto-derived values did not commit');
    }
    return answer;
  }

  // A change of the filter state: a new leg queues its time view; the refresh goes through the
  // page's filter route (the wind control) when there is one, else the selection and a redraw.
  async function applyFilterChange({ reason = 'filter:change', previousSelectedLeg } = {}) {
    if (previousSelectedLeg !== undefined) selectionRuntime.queueLegTimeView(previousSelectedLeg);
    if (openLogIds().length === 0) return null;
    const routed = context.routeFilterRefresh?.(reason);
    if (routed) return routed;
    const result = await selectionRuntime.refreshSelectionForWind(windSliderValue(), { reason });
    context.onAnalysisChanged?.(reason);
    return result;
  }

  // The C and R shortcuts as the host planned them: the filter patch (the chosen leg stays) and
  // the track's percentile colouring.
  function applyAnalysisShortcutPlan(plan) {
    if (!plan || plan.handled !== true) return false;
    const patch = plan.filterPatch && typeof plan.filterPatch === 'object' ? plan.filterPatch : {};
    if (filters && Object.keys(patch).length > 0) {
      const changed = filters.applyPatch(patch, { reason: plan.recomputeWind === true ? 'wind:filters_reset' : 'filter:shortcut' });
      if (!changed && plan.recomputeWind === true) applyFilterChange({ reason: 'wind:filters_reset' });
    }
    if (typeof plan.percentileColoringEnabled === 'boolean') context.trackColoring?.setEnabled?.(plan.percentileColoringEnabled);
    return true;
  }

  // A log's summary is the store's when it made one; else it walks every point, kept per time
  // column, so a new projection of a log whose time and position columns stay (a metadata patch,
  // new derived values) pays nothing more.
  const summaryCache = new WeakMap();
  function summaryOf(projection) {
    if (projection?.columnSummary) return projection.columnSummary;
    const columns = projection?.columns;
    if (!columns || typeof columns.ts !== 'object' || columns.ts === null) return summarizeProjectedLog(projection);
    const held = summaryCache.get(columns.ts);
    if (held && held.lat === columns.lat && held.lon === columns.lon && held.length === projection.length) return held.summary;
    const summary = summarizeProjectedLog(projection);
    summaryCache.set(columns.ts, { lat: columns.lat, lon: columns.lon, length: projection.length, summary });
    return summary;
  }
  function openSummaries() {
    // The metadata's title follows edits; the attach title stands for a file without one.
    return openLogIds().map((id) => ({ logId: id, title: ownLogTitle(logStore.getMeta(id)) || titles.get(id) || id, ...summaryOf(logStore.get(id)) }));
  }

  return Object.freeze({
    contractName: PAGE_SESSION_LAYER_CONTRACT,
    contractVersion: 1,
    model,
    mutationRuntime,
    logStore,
    host,
    initialize: () => mutationRuntime.initialize(),
    attachSavedLog,
    removeLog,
    updateOpenLogMeta,
    closeLogs,
    finalizeOpenProjection,
    getOpenLogIds: openLogIds,
    hasOpenLogs: () => openLogIds().length > 0,
    getOpenRuntimeEntries: openRuntimeEntries,
    // The page's team label of a team name (empty without the metadata reader).
    teamLabelOf: (teamName) => (metadataRuntime && typeof metadataRuntime.getRuntimeLogLabel === 'function' && text(teamName) !== ''
      ? metadataRuntime.getRuntimeLogLabel({ meta: { teamName: text(teamName) } }) : ''),
    useMetadataRuntime: (runtime) => {
      metadataRuntime = runtime && typeof runtime.getOpenRuntimeEntries === 'function' ? runtime : null;
    },
    leanLogStore: logStore,
    selectionRuntime,
    selectionContract,
    selectionRequestAdapter,
    getOpenTimeDomain,
    getDisplayTimeZone: () => zones.chooseDisplayTimeZone(openRuntimeEntries()),
    getSelectedTimeRange,
    // The time coordinator's settled refresh: the current request, owned by the time coordinator.
    refreshSelectionForTimeCoordinator: ({ reason } = {}) => selectionRuntime.refreshSelectionForWind(
      selectionRequestAdapter.getCurrentWindAngle(), { reason: reason || 'time-slider', renderOwner: 'time-coordinator' }),
    openSummaries,
    exportLogColumnar,
    applyAnalysisControlIntent,
    readAnalysisWind,
    recomputeAnalysisControl,
    computeAutoDerived,
    getWindSliderValue: windSliderValue,
    isWindSettlementActive: windSettlementActive,
    applyFilterChange,
    applyAnalysisShortcutPlan,
    isPercentileColoringEnabled: () => context.trackColoring?.isEnabled?.() === true,
    // The shared-day chooser of the last leg calculation that made one, or null.
    getDayChooser: () => mutationRuntime.getSharedDayLegs?.()?.chooser ?? null,
    // The video window's provider over this session: the session host adapter, the shared time
    // selection and, unless `options` name others, the module's application reads.
    createVideoSessionProvider: (options = {}) => createVideoSessionProvider({
      coreClient: host,
      applicationRead: typeof transport?.applicationReadJson === 'function'
        ? (request) => transport.applicationReadJson(JSON.stringify(request)) : undefined,
      getSelectedTimeRange: () => {
        const range = getSelectedTimeRange();
        return range ? { fromTsMs: range.fromTs, toTsMs: range.toTs } : null;
      },
      ...options,
    }),
    statisticsText: () => formatOpenStatistics(openSummaries()),
    // The resident session's info, with the ids of its open logs beside their handles.
    async sessionInfo() {
      await mutationRuntime.initialize();
      const info = await host.sessionInfo();
      const handles = new Set(Array.isArray(info?.openLogHandles) ? info.openLogHandles : []);
      const openLogIds = [];
      for (const logId of logStore.getAllLogIds()) {
        const handle = await host.logHandleForId(logId);
        if (handles.has(typeof handle === 'object' && handle !== null ? handle.logHandle : handle)) openLogIds.push(logId);
      }
      return { ...info, openLogIds };
    },
    holdNotifications,
    subscribe(listener) {
      if (typeof listener !== 'function') throw new TypeError('Session listener must be a function');
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispose: () => model.release().catch(() => {}),
  });
}

globalThis.TillerwisePageSessionLayer = Object.freeze({ createPageSession });
