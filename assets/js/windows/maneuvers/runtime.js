// Keeps the maneuver track and graph windows in step with the selection, the wind and the list:
// decides when their payloads are requested, drops answers a newer request overtook, holds the
// graph and track settings and persists them under the version-2 settings key.
import { TillerwiseManeuversPresentationContract as CONTRACT } from './presentation-contract.js';

export const SETTINGS_KEY_V2 = 'tiw:maneuverWindows:v2';
export const SETTINGS_KEY_V1 = 'tiw:maneuverWindows:v1';
const SETTINGS_CONTRACT = 'TillerwiseManeuversWindowFeatureSettings';
const KINDS = Object.freeze(['track', 'graph']);

const num = (value) => {
  if (value === null || value === undefined || value === '' || typeof value === 'boolean') return NaN;
  const n = Number(value);
  return Number.isFinite(n) ? n : NaN;
};
export const clampOpacity = (v) => {
  const n = num(v);
  return Number.isFinite(n) && n !== 0 ? Math.min(1, Math.max(0.05, n)) : 0.45;
};
export const clampSmoothing = (v, fallback) => {
  const n = num(v);
  return Number.isFinite(n) ? Math.min(30, Math.max(0, Math.round(n))) : fallback;
};
export const clampFont = (v) => {
  const n = num(v);
  return Number.isFinite(n) ? Math.min(22, Math.max(10, Math.round(n))) : 12;
};
export const clampThickness = (v, fallback = 1) => {
  const n = num(v);
  return Number.isFinite(n) ? Math.min(8, Math.max(0.5, Math.round(n * 10) / 10)) : fallback;
};

// The persisted document of the current state.
export function maneuverSettingsDocument(state, activeType) {
  const { list, track, graph } = state;
  return {
    contractName: SETTINGS_CONTRACT, contractVersion: 2,
    activeType: activeType || 'tack', viewMode: list.viewMode, aggregateMode: list.aggregateMode, sortKey: list.sortKey, sortDirection: list.sortDir,
    selectedDrawMode: list.selectedDrawMode, fontSizePx: list.fontSizePx,
    track: {
      showThinTracks: track.showThinTracks, showTypicalTrack: track.showTypicalTrack, showPerBoatTypical: track.showPerBoatTypical,
      showFleetTypical: track.showFleetTypical, showCheckedTypical: track.showSelectedTypical, sameSide: track.typicalSameSide,
      thinSmoothingSeconds: track.thinSmoothSec, typicalSmoothingSeconds: track.typicalSmoothSec, thinOpacity: track.thinTrackOpacity,
      lineThicknessPx: track.lineThickness,
    },
    graph: {
      showThinTracks: graph.showThinTracks, showTypicalTrack: graph.showTypicalTrack, clipTravelSpan: graph.thinTracksClipTravelSpan,
      thinSmoothingSeconds: graph.thinSmoothSec, typicalSmoothingSeconds: graph.typicalSmoothSec, thinOpacity: graph.thinTrackOpacity,
      lineThicknessPx: graph.lineThickness,
    },
  };
}

// A version-2 document as the flat field names of the earlier form.
function flatOf(doc) {
  const t = doc.track || {};
  const g = doc.graph || {};
  return {
    maneuverType: doc.activeType, maneuverListViewMode: doc.viewMode, maneuverListAggregateMode: doc.aggregateMode,
    maneuverListSortKey: doc.sortKey, maneuverListSortDirection: doc.sortDirection,
    maneuverSelectedDrawMode: doc.selectedDrawMode, maneuverTableFontSizePx: doc.fontSizePx,
    maneuverTrackShowThinTracks: t.showThinTracks, maneuverTrackShowTypicalTrack: t.showTypicalTrack, maneuverTrackShowPerBoatTypical: t.showPerBoatTypical,
    maneuverTrackShowFleetTypical: t.showFleetTypical, maneuverTrackShowSelectedTypical: t.showCheckedTypical, maneuverTypicalSameSide: t.sameSide,
    maneuverTrackThinSmoothSec: t.thinSmoothingSeconds, maneuverTypicalTrackSmoothSec: t.typicalSmoothingSeconds, maneuverThinTrackOpacity: t.thinOpacity,
    maneuverTrackLineThickness: t.lineThicknessPx,
    maneuverGraphShowThinTracks: g.showThinTracks, maneuverGraphShowTypicalTrack: g.showTypicalTrack, maneuverGraphThinTracksClipTravelSpan: g.clipTravelSpan,
    maneuverGraphSmoothSec: g.thinSmoothingSeconds, maneuverGraphTypicalSmoothSec: g.typicalSmoothingSeconds, maneuverGraphThinTrackOpacity: g.thinOpacity,
    maneuverGraphLineThickness: g.lineThicknessPx,
  };
}

// Applies every present, valid field of a flat settings object with the limits; answers the
// active type when one was given.
export function applyFlatManeuverSettings(state, flat) {
  const { list, track, graph } = state;
  const bool = (key, target, field) => { if (typeof flat[key] === 'boolean') target[field] = flat[key]; };
  const has = (key) => flat[key] !== undefined && flat[key] !== null;
  if (has('maneuverSelectedDrawMode') || has('maneuverGraphSelectedDrawMode')) {
    const mode = String(flat.maneuverSelectedDrawMode ?? flat.maneuverGraphSelectedDrawMode).trim().toLowerCase();
    list.selectedDrawMode = mode === 'selected_only' || mode === 'selected' ? 'selected_only' : 'emphasize';
  }
  if (has('maneuverTableFontSizePx')) list.fontSizePx = clampFont(flat.maneuverTableFontSizePx);
  if (has('maneuverListViewMode')) list.viewMode = String(flat.maneuverListViewMode).trim().toLowerCase() === 'overall' ? 'overall' : 'detail';
  if (has('maneuverListAggregateMode')) list.aggregateMode = String(flat.maneuverListAggregateMode).trim().toLowerCase() === 'average' ? 'average' : 'median';
  if (typeof flat.maneuverListSortKey === 'string' && flat.maneuverListSortKey.trim() !== '') list.sortKey = flat.maneuverListSortKey.trim();
  if (has('maneuverListSortDirection')) list.sortDir = String(flat.maneuverListSortDirection).trim().toLowerCase() === 'desc' ? 'desc' : 'asc';
  if (typeof flat.maneuverBoatFilterLogId === 'string' && flat.maneuverBoatFilterLogId !== '') track.boatFilterLogId = flat.maneuverBoatFilterLogId;
  if (typeof flat.maneuverGraphBoatFilterLogId === 'string' && flat.maneuverGraphBoatFilterLogId !== '') graph.boatFilterLogId = flat.maneuverGraphBoatFilterLogId;
  if (has('maneuverGraphSmoothSec')) graph.thinSmoothSec = clampSmoothing(flat.maneuverGraphSmoothSec, graph.thinSmoothSec);
  if (has('maneuverGraphTypicalSmoothSec')) graph.typicalSmoothSec = clampSmoothing(flat.maneuverGraphTypicalSmoothSec, graph.typicalSmoothSec);
  if (has('maneuverTrackThinSmoothSec')) track.thinSmoothSec = clampSmoothing(flat.maneuverTrackThinSmoothSec, track.thinSmoothSec);
  if (has('maneuverTypicalTrackSmoothSec')) track.typicalSmoothSec = clampSmoothing(flat.maneuverTypicalTrackSmoothSec, track.typicalSmoothSec);
  if (has('maneuverTrackLineThickness')) track.lineThickness = clampThickness(flat.maneuverTrackLineThickness, track.lineThickness);
  if (has('maneuverGraphLineThickness')) graph.lineThickness = clampThickness(flat.maneuverGraphLineThickness, graph.lineThickness);
  if (has('maneuverThinTrackOpacity')) track.thinTrackOpacity = clampOpacity(flat.maneuverThinTrackOpacity);
  if (has('maneuverGraphThinTrackOpacity')) graph.thinTrackOpacity = clampOpacity(flat.maneuverGraphThinTrackOpacity);
  const clip = flat.maneuverGraphThinTracksClipTravelSpan ?? flat.maneuverThinTracksClipTravelSpan;
  if (typeof clip === 'boolean') graph.thinTracksClipTravelSpan = clip;
  bool('maneuverGraphShowThinTracks', graph, 'showThinTracks');
  bool('maneuverGraphShowTypicalTrack', graph, 'showTypicalTrack');
  bool('maneuverTrackShowThinTracks', track, 'showThinTracks');
  bool('maneuverTrackShowTypicalTrack', track, 'showTypicalTrack');
  bool('maneuverTrackShowPerBoatTypical', track, 'showPerBoatTypical');
  bool('maneuverTrackShowFleetTypical', track, 'showFleetTypical');
  bool('maneuverTrackShowSelectedTypical', track, 'showSelectedTypical');
  bool('maneuverTypicalSameSide', track, 'typicalSameSide');
  return typeof flat.maneuverType === 'string' && flat.maneuverType.trim() !== '' ? flat.maneuverType.trim().toLowerCase() : null;
}

// Reads the version-2 key, else migrates the version-1 key; answers a restore status.
export function restoreManeuverSettings(storage, state, { setActiveType = () => {} } = {}) {
  if (!storage || typeof storage.getItem !== 'function') return { status: 'unavailable', reason: 'canonical_storage_unavailable' };
  let v2;
  let v1;
  try {
    v2 = storage.getItem(SETTINGS_KEY_V2);
    v1 = v2 === null ? storage.getItem(SETTINGS_KEY_V1) : null;
  } catch {
    return { status: 'failed', reason: 'canonical_read_failed' };
  }
  const text = v2 ?? v1;
  if (text === null || text === undefined) return { status: 'defaulted', reason: 'nothing_stored' };
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { status: 'rejected', reason: 'canonical_snapshot_invalid_json' };
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { status: 'rejected', reason: 'canonical_snapshot_invalid_shape' };
  const versionTwo = v2 !== null && parsed.contractVersion === 2;
  const type = applyFlatManeuverSettings(state, versionTwo ? flatOf(parsed) : parsed);
  if (type) setActiveType(type);
  if (v2 === null) {
    try {
      storage.setItem(SETTINGS_KEY_V2, JSON.stringify(maneuverSettingsDocument(state, type)));
      storage.removeItem(SETTINGS_KEY_V1);
    } catch {
      return { status: 'failed', reason: 'canonical_write_failed' };
    }
    return { status: 'migrated', sourceVersion: 1 };
  }
  return { status: 'restored', sourceVersion: 2 };
}

// deps: state (createManeuverWindowsState), prepare(kind, context) → adapted payload,
// draw(kind, payload|null), isVisible(kind), getContext() → {preparedKey, viewKey, revision},
// runWindowPreparation (optional), appendDebugLog, scheduler.
export function createManeuverPayloadCoordinator(deps = {}) {
  const state = deps.state;
  if (!state) return null;
  const log = deps.appendDebugLog || (() => {});
  let current = null;
  let tokens = 0;

  const entry = () => current;
  function cancelWindowPreparation(kind) {
    if (!current) return;
    const kinds = kind ? [kind] : KINDS;
    for (const k of kinds) {
      current[`${k}Abort`]?.abort?.();
      delete current[`${k}Pending`];
      delete current[`${k}Request`];
      delete current[`${k}Abort`];
    }
  }

  function isCurrent(kind, token, payload) {
    return current === payload && payload[`${kind}Request`] === token && deps.isVisible(kind)
      && payload.revision === state.payload.refreshRevision;
  }

  function launch(kind, payload) {
    if (payload[kind] || payload[`${kind}Pending`] || !deps.isVisible(kind)) return;
    tokens += 1;
    const token = tokens;
    const abort = typeof AbortController === 'function' ? new AbortController() : null;
    payload[`${kind}Request`] = token;
    payload[`${kind}Abort`] = abort;
    const task = () => deps.prepare(kind, payload.context, abort?.signal);
    const run = typeof deps.runWindowPreparation === 'function'
      ? deps.runWindowPreparation(task, { label: kind === 'track' ? 'Maneuver track' : 'Maneuver graph', isCurrent: () => isCurrent(kind, token, payload), signal: abort?.signal })
      : Promise.resolve().then(task);
    const pending = Promise.resolve(run).then((result) => {
      if (!isCurrent(kind, token, payload)) {
        log(`[maneuverpayload] core prepare reject window=${kind} reason=superseded token=${token}`, 'WARN');
        return;
      }
      if (!result || result.state?.kind === 'loading') throw new Error('Maneuver preparation returned no completed result');
      payload[kind] = result;
    }).catch((error) => {
      if (!isCurrent(kind, token, payload)) return;
      log(`[maneuverpayload] window=${kind} stage=prepare error=${error?.message ?? error}`, 'WARN', { diagnostic: { code: `maneuver.${kind}.failed`, stage: 'prepare' } });
      payload[kind] = { state: { kind: 'unavailable', reason: 'prepare_failed' }, preparedEventCount: 0, eventDescriptors: [], series: [], failed: true,
        errorMessage: String(error?.message ?? error) };
    }).finally(() => {
      if (payload[`${kind}Request`] === token) {
        delete payload[`${kind}Pending`];
        delete payload[`${kind}Request`];
        delete payload[`${kind}Abort`];
      }
      if (current === payload) drawAll();
    });
    payload[`${kind}Pending`] = pending;
  }

  function drawAll() {
    for (const kind of KINDS) if (deps.isVisible(kind)) deps.draw(kind, current ? current[kind] ?? null : null);
  }

  // Draws the windows from the committed payload, launching what is missing; a new prepared key,
  // view key or revision starts afresh (pending requests cancelled, late answers dropped).
  function renderCommitted(options = {}) {
    const context = deps.getContext();
    if (!context) return false;
    const revision = state.payload.refreshRevision;
    if (!current || current.preparedKey !== context.preparedKey || current.viewKey !== context.viewKey || current.revision !== revision || options.force) {
      cancelWindowPreparation();
      current = { revision, preparedKey: context.preparedKey, viewKey: context.viewKey, context };
      state.payload.current = current;
      state.payload.currentRevision = revision;
    }
    for (const kind of KINDS) launch(kind, current);
    drawAll();
    return true;
  }

  function requestPreparedRefresh(reason) {
    invalidatePendingRefresh();
    log(`[maneuverpayload] refresh reason=${reason || '-'}`);
    return renderCommitted();
  }

  function invalidatePendingRefresh() {
    cancelWindowPreparation();
    return state.bumpRefreshRevision();
  }

  async function prepareExport(kind) {
    if (!KINDS.includes(kind)) throw new Error('Unknown maneuver export');
    renderCommitted();
    const payload = current;
    if (payload && payload[`${kind}Pending`]) await payload[`${kind}Pending`];
    if (payload !== current) throw new Error('Maneuver selection changed. Export the current plot again.');
    assertExportReady(kind);
    return current[kind];
  }

  function assertExportReady(kind) {
    const payload = current;
    if (!payload || payload[`${kind}Pending`] || !payload[kind] || payload.revision !== state.payload.refreshRevision) {
      throw new Error('Maneuvers are still updating. Wait for the plot before exporting.');
    }
    if (payload[kind].failed || payload[kind].state?.reason === 'prepare_failed') {
      throw new Error('Maneuver preparation failed. Change the selection to try again before exporting.');
    }
  }

  return Object.freeze({
    prepareExport, assertExportReady, cancelWindowPreparation, invalidatePendingRefresh,
    renderCommitted, requestPreparedRefresh,
    requestViewRedraw: () => renderCommitted(),
    redrawNow: () => renderCommitted(),
    rebuildAndCommit: (options = {}) => renderCommitted({ force: options.forceRebuild === true }),
    getCurrent: entry,
  });
}

// The graph's metric list: the values input (else the picker keys), fallback the type's values.
export function maneuverGraphValueKeys(input, fallback, { cleanKey = (k) => k.trim().toLowerCase(), isSpecial = () => false } = {}) {
  const entries = String(input ?? '').split(',').map((e) => e.trim()).filter((e) => e !== '')
    .map((e) => (e.startsWith('!') ? e : cleanKey(e))).filter((e) => e !== '' && (e.startsWith('!') || !isSpecial(e)));
  const unique = [...new Set(entries)];
  return unique.length > 0 ? unique : [...fallback];
}

export function canCloseManeuverGraphValue(keys, key) {
  const metrics = keys.filter((k) => !k.startsWith('!'));
  return metrics.length >= 2 && metrics.includes(key);
}

export function createManeuverWindowsCoordinator(deps = {}) {
  const payloads = createManeuverPayloadCoordinator(deps);
  const state = deps.state;
  let persistTimer = null;
  const persist = () => {
    persistTimer = null;
    try {
      deps.storage?.setItem(SETTINGS_KEY_V2, JSON.stringify(maneuverSettingsDocument(state, deps.getActiveType?.())));
      return true;
    } catch {
      return false;
    }
  };
  const schedulePersist = (delay = 120) => {
    if (persistTimer) clearTimeout(persistTimer);
    persistTimer = setTimeout(persist, delay);
  };
  return Object.freeze({
    ...payloads,
    persist,
    schedulePersist,
    flushPendingPersist: () => {
      if (persistTimer) {
        clearTimeout(persistTimer);
        persist();
      }
    },
    getSettingsSnapshot: () => maneuverSettingsDocument(state, deps.getActiveType?.()),
    getPersistenceSnapshot: () => maneuverSettingsDocument(state, deps.getActiveType?.()),
    restorePersistenceState: () => restoreManeuverSettings(deps.storage, state, { setActiveType: deps.setActiveType }),
    migrateLegacyState: () => ({ status: 'unavailable', reason: 'legacy_offline_runtime_unavailable' }),
    applySettingsSnapshot: (doc) => {
      if (!doc || typeof doc !== 'object') return null;
      return applyFlatManeuverSettings(state, doc.contractVersion === 2 ? flatOf(doc) : doc);
    },
    canCloseManeuverGraphValue,
    getDefaults: () => CONTRACT.defaults,
  });
}
