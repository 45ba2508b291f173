// The wind control of the main page, in the controls dock beside the time slider: the wind input,
// the recalculation of the analysis through the resident session, the SWD readouts and the Fill
// SWD popup, and the wind the open logs bring (their stored or logged wind, else an estimate
// whose upwind end the speeds or the heel told); a wind left from logs no longer open is flagged.

import { createCoreWindRuntime } from '../../services/session/core-wind-runtime.js';
import { createCoreManeuverConfig } from '../../services/session/core-session-production-model.js';
import { createAutoDerivedRuntime } from '../../services/mutations/auto-derived-runtime.js';
import { createCrossLogDemandRuntime, readCrossLogDemand } from '../../services/session/crosslog-demand-runtime.js';
import { createAutoDerivedMutationEffects, createSwdSubsetMutationEffects, createWindPipelineMutationEffects } from '../../services/mutations/mutation-effect-adapters.js';
import { createMutationEffectRunner } from '../../services/mutations/mutation-effect-runner.js';
import { createWindRecalcStateRuntime } from './wind-recalc-state.js';
import { createWindRecalcRuntime } from './wind-recalc-runtime.js';
import { createWindPipelineAppRuntime } from './wind-pipeline-app-runtime.js';
import { createPointModeRegistryRuntime } from './point-mode-registry.js';
import { createPortstarboardPairRuntime } from './portstarboard-pairs.js';
import { createInitialWindEffectCoordinator } from './initial-wind-effects.js';
import { createWindInputRuntime, createWindEventsBinder, ORIENTED_WIND_SOURCES } from './wind-input-runtime.js';
import { createWindBenchmarkEventPublisher, windCalculationProfileLines, windCalculationProfiles } from './wind-profile-lines.js';
import { createSwdPolicyRuntime, swdSelectionKeys } from './swd-policy-runtime.js';
import { createAppSwdRuntimeUtils } from './swd-requests.js';
import { createAppSwdFillRuntimeUtils, createAppSwdPopupRuntimeUtils } from './swd-fill.js';
import { writeSwdSubsets } from './swd-series.js';
import { POSITION_COLUMNS } from '../../shared/log-column-sources.js';

const STYLE_ID = '__twWindControlStyles';
const STYLES = `
.dock-body.dock-split{display:flex;gap:14px;align-items:stretch}
.dock-body.dock-split>.dock-time{flex:1;min-width:0}
.dock-body.dock-split>.dock-wind{flex:none;width:min(380px,42%)}
.wind-control{display:flex;flex-direction:column;gap:6px;font-size:12px}
.wind-row{display:flex;align-items:center;gap:6px;min-height:26px}
.wind-row .wind-label{color:var(--muted);min-width:34px}
.wind-row input[type=range]{flex:1;min-width:60px;accent-color:#7cc4ff}
.wind-row button{padding:1px 8px;min-width:26px;flex:none;white-space:nowrap}
/* the estimate's buttons go to a second line rather than being squeezed */
.wind-row.wind-swd{flex-wrap:wrap;row-gap:2px}
.wind-readout{min-width:48px;text-align:right;font-variant-numeric:tabular-nums;font-weight:600}
.wind-status{color:#7cc4ff;white-space:nowrap}
.wind-status[hidden],.wind-sgp[hidden],.wind-notice[hidden],.wind-row button[hidden]{display:none}
.wind-notice{color:#ffb454}
.wind-swd-readout{font-variant-numeric:tabular-nums;white-space:nowrap}
.wind-sgp{display:flex;align-items:center;gap:6px}
.swd-fill-row{display:flex;justify-content:space-between;align-items:center;gap:8px;padding:3px 0}
.swd-fill-row input{width:90px;background:var(--bg);color:var(--text);border:1px solid var(--ui-panel-border);border-radius:4px;padding:2px 4px}
.swd-fill-actions{display:flex;gap:8px;justify-content:flex-end;margin:8px 0 4px}
.swd-fill-help{margin:0 0 6px;color:var(--muted)}
.swd-fill-status{color:var(--muted);font-size:12px;overflow-wrap:anywhere}
`;
const TRACK_PRESENT_WAIT_MS = 5000;

const wrap360 = (v) => ((v % 360) + 360) % 360;
const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

function el(doc, tag, attrs = {}, text) {
  const node = doc.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  return node;
}

function buildElements(doc, container) {
  const root = el(doc, 'div', { class: 'wind-control', 'data-wind-control': '' });
  const windRow = el(doc, 'div', { class: 'wind-row' });
  const stepDown = el(doc, 'button', { type: 'button', title: 'Wind -1\u00b0', 'aria-label': 'Wind -1\u00b0', 'data-wind': 'down' }, '\u2212');
  const slider = el(doc, 'input', { type: 'range', min: '0', max: '360', step: '1', value: '0', 'aria-label': 'Wind direction', 'data-wind': 'slider' });
  const stepUp = el(doc, 'button', { type: 'button', title: 'Wind +1\u00b0', 'aria-label': 'Wind +1\u00b0', 'data-wind': 'up' }, '+');
  const readout = el(doc, 'span', { class: 'wind-readout', 'data-wind': 'readout' }, '0\u00b0T');
  const status = el(doc, 'span', { class: 'wind-status', role: 'status', 'data-wind': 'status' });
  status.hidden = true;
  windRow.append(el(doc, 'span', { class: 'wind-label' }, 'Wind'), stepDown, slider, stepUp, readout);
  const swdRow = el(doc, 'div', { class: 'wind-row wind-swd' });
  const swdReadout = el(doc, 'span', { class: 'wind-swd-readout', 'data-wind': 'swd' }, 'SWD: Calculating\u2026');
  const swdButton = el(doc, 'button', { type: 'button', 'data-wind': 'suggest', 'aria-label': 'Apply the suggested wind' }, 'Apply');
  // An estimate whose upwind end is not known: one button per end of its axis.
  const swdEndButtons = [0, 1].map((end) => el(doc, 'button', { type: 'button', 'data-wind': `suggest-end-${end}` }));
  for (const button of swdEndButtons) button.hidden = true;
  const notice = el(doc, 'div', { class: 'wind-row wind-notice', role: 'status', 'data-wind': 'notice' });
  notice.hidden = true;
  const sgpGroup = el(doc, 'span', { class: 'wind-sgp', 'data-wind': 'sgp' });
  const sgpReadout = el(doc, 'span', { class: 'wind-swd-readout', 'data-wind': 'sgp-swd' }, 'SGP SWD: -');
  const sgpButton = el(doc, 'button', { type: 'button', 'data-wind': 'suggest-gp', 'aria-label': 'Apply the SailGP suggested wind' }, 'Apply');
  sgpGroup.append(sgpReadout, sgpButton);
  sgpGroup.hidden = true;
  swdRow.append(swdReadout, swdButton, ...swdEndButtons, sgpGroup, status);
  root.append(windRow, swdRow, notice);
  container.replaceChildren(root);
  return { root, slider, stepDown, stepUp, readout, status, swdReadout, swdButton, swdEndButtons, notice, sgpReadout, sgpButton, sgpGroup };
}

// options: documentRef, container, getSession(), drawPipeline, getTrackWindow(), platform,
// popups ({open, close}), fillPopup (the "Fill SWD" element), presentation (bearing presentation),
// applicationRead(operation, fields), hostRuntime, getLegSettings() (the leg calculation's manual
// overrides), onWindChange(wind, reason), onWindPreview(wind) (the
// slider moved under the pointer or keys, before it settles), setStatus, debugLog.
export function createPageWindControl(options = {}) {
  const doc = options.documentRef;
  if (!doc || !options.container) throw new Error('Wind control requires the controls dock');
  if (!doc.getElementById(STYLE_ID)) {
    const style = el(doc, 'style', { id: STYLE_ID });
    const nonce = doc.querySelector('style[nonce]')?.nonce;
    if (nonce) style.nonce = nonce;
    style.textContent = STYLES;
    doc.head.append(style);
  }
  const debugLog = options.debugLog ?? (() => {});
  const session = () => options.getSession?.() ?? null;
  const track = () => options.getTrackWindow?.() ?? null;
  const platform = options.platform ?? {};
  const scheduler = platform.scheduler ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };
  const view = doc.defaultView ?? globalThis;
  const now = () => platform.profiler?.now?.() ?? Date.now();
  const bench = createWindBenchmarkEventPublisher({ root: view, now: () => view.performance?.now?.() ?? Date.now() });
  const elements = buildElements(doc, options.container);
  const openLogIds = () => [...(session()?.getOpenLogIds?.() ?? [])];
  const metaOf = (logId) => session()?.logStore?.getMeta?.(logId) ?? null;
  const projectionOf = (logId) => session()?.logStore?.get?.(logId) ?? null;
  const hasSailGpLogs = () => openLogIds().some((id) => metaOf(id)?.isSailGpCsv === true);
  let barrier = false;
  let windRevision = 0;
  // Whose wind the slider holds: the logs open when it was last set or taken from logs. A wind
  // none of whose logs is open any more is not these logs' wind, and the control says so.
  let windOwner = { logIds: [], source: 'none' };
  let takingLogsWind = false;
  let lastOpenIds = [];
  const windIsStale = () => {
    const ids = openLogIds();
    return ids.length > 0 && !windOwner.logIds.some((id) => ids.includes(id));
  };

  // ---- formatting -------------------------------------------------------------------------------
  // A true bearing in the chosen reference, with the first open log's time and place as context;
  // where the magnetic declination is unknown (no log, or a date the model does not cover) the
  // true bearing is shown beside the missing magnetic one.
  function formatBearing(trueDeg) {
    const presentation = options.presentation;
    const trueText = `${Math.round(wrap360(trueDeg)) % 360}\u00b0T`;
    if (!presentation || presentation.getTargetReference() === 'true') return trueText;
    const logId = openLogIds()[0];
    const length = projectionOf(logId)?.length ?? 0;
    const text = logId ? presentation.formatBearingText({ logId, key: 'twd', sourceReference: 'true', value: trueDeg, row: Math.floor(length / 2), digits: 0 }) : '-';
    return text === '-' ? `\u2013\u00b0M (${trueText})` : text.replace(/^360/, '0');
  }

  // ---- the recalculation ------------------------------------------------------------------------
  const state = createWindRecalcStateRuntime();
  const effectRunner = createMutationEffectRunner();
  const windEffects = createWindPipelineMutationEffects();
  const swdEffects = createSwdSubsetMutationEffects();
  const autoDerivedEffects = createAutoDerivedMutationEffects();
  const redraw = (reason, extra = {}) => options.drawPipeline?.draw?.({ reason, ...extra });
  const effectCallbacks = {
    refreshValuePresence: () => {},
    invalidateSelection: () => {},
    publishDebug: (input) => debugLog(`[WIND] ${input?.name ?? 'mutation'} ${JSON.stringify(input?.context ?? {})}`.slice(0, 600), 'DEBUG'),
  };
  const lazy = {};
  const coreWind = () => {
    const s = session();
    if (!s) return null;
    if (!lazy.coreWind || lazy.coreWindSession !== s) {
      lazy.coreWind = createCoreWindRuntime({ mutationRuntime: s.mutationRuntime, leanLogStore: s.logStore, getOpenLogIds: s.getOpenLogIds,
        appendDebugLog: (line) => debugLog(line, 'DEBUG') });
      lazy.coreWindSession = s;
    }
    return lazy.coreWind;
  };
  const metricKeysOf = (ids) => {
    const keys = new Set();
    for (const id of ids) {
      const p = projectionOf(id);
      for (const key of p?.valueKeys ?? []) keys.add(key);
      for (const key of Object.keys(p?.values ?? {})) keys.add(key);
    }
    return [...keys];
  };
  const pairs = createPortstarboardPairRuntime({ getMetricKeys: metricKeysOf });
  let recalc = null;
  const pointModes = createPointModeRegistryRuntime({ schedule: (o) => recalc?.schedule(o) });
  const pipeline = createWindPipelineAppRuntime({
    windRuntime: { settlePipeline: (args) => coreWind().settlePipeline(args) },
    pairRuntime: pairs, pointModes, getOpenLogIds: openLogIds, getLogMetadata: metaOf,
    getManeuverConfig: (wind, generation) => options.getManeuverConfig?.(wind, generation)
      ?? ({ ...createCoreManeuverConfig({}), key: 'wind-maneuvers', windKey: `wind:${wind}`, generation }),
    // The race setup's shared-day legs (on unless the user turned them off).
    getSharedDayLegs: () => options.hostRuntime?.readFeatureSettings?.('race_setup')?.sharedDayLegs !== false,
    getLegSettings: () => options.getLegSettings?.() ?? null,
    windEffects, effectRunner, callbacks: effectCallbacks, log: debugLog,
  });
  const effects = createInitialWindEffectCoordinator({
    apply: ({ results, context }) => pipeline.applyResidentMutationEffects({ mutationResults: results, context }),
    isBarrierActive: () => barrier,
  });
  const derivedRows = new Map();
  const autoDerived = createAutoDerivedRuntime({
    platformServices: { profiler: { now } },
    cleanKey: (key) => String(key ?? '').trim().toLowerCase(),
    ensureDerivedRow: (key, info) => {
      const had = derivedRows.has(key);
      derivedRows.set(key, info);
      return !had;
    },
    invalidateRegistryPresence: () => {},
    // The page keeps no value registry of its own: the core's registry decides the calculations.
    isCalcTravelEnabled: () => false,
    isCalcChangesEnabled: () => false,
    isCalcRateEnabled: () => false,
    isWindDependentAutoDerivedKey: (key) => key.split('_').some((part) => part === 'ww' || part === 'lw'),
    getOpenLogIds: openLogIds,
    getAvailableValueKeys: metricKeysOf,
    computeAutoDerivedForLogs: (request) => session().computeAutoDerived(request),
    applyMutationBatches: (batches) => autoDerivedEffects.applyBatches({ mutationEffectRunner: effectRunner, batches, callbacks: effectCallbacks }),
    publishPerf: (channel, name, fields) => debugLog(`[${channel}] ${name} ${JSON.stringify(fields ?? {})}`, 'DEBUG'),
  });
  const readDemand = () => readCrossLogDemand({ read: (operation, fields) => options.applicationRead(operation, fields) }, {
    logs: openLogIds().map((logId) => ({ logId, raceType: metaOf(logId)?.raceType ?? '', isSailGpCsv: metaOf(logId)?.isSailGpCsv === true })),
    state: { windows: [] }, metricKeys: [],
  });
  const crossLog = createCrossLogDemandRuntime({
    readDemand,
    isWindRecomputeRunning: () => state.isInProgress(),
    pointsRevision: () => session()?.model?.coordinator?.snapshotState?.().revisions?.modelRevision ?? 0,
    windDeg: () => input.getWind(),
    setSelectionCacheKey: (key) => session()?.selectionRuntime?.setCrossLogDerivedCacheKey?.(key),
    requestDraw: (reason) => redraw(reason),
    bench: (line) => debugLog(`[WIND_PERF] ${line}`, 'DEBUG'),
    log: debugLog,
    schedule: (fn, ms) => scheduler.setTimeout(fn, ms),
  });

  function waitForTrackPresented() {
    const t = track();
    const shown = t && options.isTrackVisible?.() !== false;
    if (!shown || t.getLastFrameEvent?.()?.status === 'presented') return Promise.resolve();
    return new Promise((resolve) => {
      let off = () => {};
      const timer = scheduler.setTimeout(() => { off(); resolve(); }, TRACK_PRESENT_WAIT_MS);
      off = t.onFrameEvent((event) => {
        if (event?.status !== 'presented') return;
        scheduler.clearTimeout(timer);
        off();
        resolve();
      });
    });
  }

  // The Track window's latest settled frame, drawn or given up, while the window is shown.
  function waitForTrackSlowFrame() {
    const controller = track()?.controller;
    if (!controller?.waitForLatestSlowFrame || options.isTrackVisible?.() === false) return Promise.resolve();
    return controller.waitForLatestSlowFrame({ timeoutMs: TRACK_PRESENT_WAIT_MS }).catch(() => {});
  }

  recalc = createWindRecalcRuntime({
    state, pipeline,
    getWindAngle: () => input.getWind(),
    hasOpenLogs: () => openLogIds().length > 0,
    isLogLoading: () => false,
    waitForTrackPresented,
    setInitialWindBarrier: (active) => { barrier = active === true; },
    bumpWindRevision: () => { windRevision += 1; },
    ensureProjectionCurrent: () => session()?.mutationRuntime?.refreshProjection?.(),
    redraw: ({ reason, skipPolar, skipTable, tableOnly }) => {
      track()?.syncWindAngle?.(input.getWind());
      if (tableOnly) return;
      redraw(reason, { ...(skipPolar ? { skipPolar: true } : {}), ...(skipTable ? { skipTable: true } : {}), forceSettledTrack: true });
      bench.publish('presentation', { window: 'track', reason, wind: input.getWind() });
    },
    settleSelectionForWind: (wind, o) => session()?.selectionRuntime?.refreshSelectionForWind(wind, o),
    autoDerived,
    // The settlement recomputed the cross-log values: the selection's cache key follows the wind.
    resyncCrossLog: async () => {
      try {
        crossLog.syncCache(await readDemand());
      } catch (error) {
        debugLog(`[WIND] cross-log demand unavailable error=${error?.message ?? error}`, 'WARN');
      }
    },
    effectCoordinator: effects,
    refreshSwd: () => swdPolicy.scheduleRefresh({ reason: 'open:post_log_load', force: true }),
    showMessage: (text) => options.setStatus?.(text),
    log: debugLog,
    now,
    setTimeout: (fn, ms) => scheduler.setTimeout(fn, ms),
  });

  // ---- SWD -----------------------------------------------------------------------------------
  const buildSelection = (wind, reason = 'swd:recommend') => session()?.selectionRequestAdapter?.buildSelectionRequest?.(wind, { reason }) ?? null;
  const swdRequests = createAppSwdRuntimeUtils({
    applyIntent: (intent) => session().applyAnalysisControlIntent(intent),
    buildSelection,
    getWind: () => input.getWind(),
    log: debugLog,
  });
  const workPolicy = () => {
    try {
      const operation = options.hostRuntime?.readApplicationSession?.()?.operation ?? null;
      const answer = options.applicationRead?.('analysis-work-policy', { applicationOperation: operation });
      return { automaticAnalysisAllowed: answer?.automaticAnalysisAllowed !== false, operationId: answer?.operationId ?? null };
    } catch {
      return { automaticAnalysisAllowed: true, operationId: null };
    }
  };
  function swdSnapshot() {
    const ids = openLogIds();
    const range = session()?.getSelectedTimeRange?.() ?? session()?.getOpenTimeDomain?.() ?? null;
    const cache = session()?.selectionRuntime?.getSelectionCache?.() ?? {};
    return {
      openLogCount: ids.length, openLogIds: ids, windAngle: input.getWind(), fromTs: range?.fromTs ?? null, toTs: range?.toTs ?? null,
      pointsRevision: session()?.model?.coordinator?.snapshotState?.().revisions?.modelRevision ?? 0,
      selectedKey: cache.selectedKey ?? '', filterKey: cache.filterKey ?? '', ...workPolicy(),
    };
  }
  const swdPolicy = createSwdPolicyRuntime({
    readSnapshot: swdSnapshot,
    recommend: (snapshot) => {
      bench.publish('swd', { phase: 'request' });
      return swdRequests.recommend(snapshot.windAngle);
    },
    // The wind recalculation idle, then the track's settled frame drawn: the suggestion's request
    // never holds up the track of an opening.
    waitForPresentationReady: async () => {
      await state.waitForIdle();
      await waitForTrackSlowFrame();
    },
    repaint: () => input.syncSuggestionUi(),
    log: debugLog,
    setTimeout: (fn, ms) => scheduler.setTimeout(fn, ms),
    clearTimeout: (id) => scheduler.clearTimeout(id),
    now,
  });
  let popup = null;
  const fill = createAppSwdFillRuntimeUtils({
    requests: swdRequests,
    getWind: () => input.getWind(),
    writeSubsets: (points, intervalMs) => writeSwdSubsets(points, {
      logIds: openLogIds(), intervalMs,
      getTimes: (logId) => projectionOf(logId)?.columns?.ts ?? null,
      dispatchAtomic: (list, o) => session().mutationRuntime.dispatchAtomic(list, o),
    }),
    applyEffects: (mutationResults) => {
      const outcome = swdEffects.applyFill({ mutationEffectRunner: effectRunner, mutationResults, callbacks: {
        ...effectCallbacks, drawUpdate: () => redraw('swd:fill'),
      } });
      return { renderRan: outcome.executed.some((step) => step.name === 'draw_filled_swd_update') };
    },
    requestQuietRedraw: () => redraw('swd:fill:quiet'),
    setPageStatus: (text) => options.setStatus?.(text),
    setValues: (values) => swdPolicy.setValues(values),
    onStatus: () => popup?.refreshSummary(),
    now,
    setTimeout: (fn, ms) => scheduler.setTimeout(fn, ms),
    clearTimeout: (id) => scheduler.clearTimeout(id),
  });
  if (options.fillPopup && options.popups) {
    popup = createAppSwdPopupRuntimeUtils({
      documentRef: doc, popup: options.fillPopup, button: elements.swdButton, fillRuntime: fill,
      open: (node) => options.popups.open(node.id), close: (node) => options.popups.close(node.id),
      formatTime: (ts) => platform.timezoneResolver?.formatDateTimeMs?.(ts, session()?.getDisplayTimeZone?.() ?? 'UTC') ?? new Date(ts).toISOString(),
      setTimeout: (fn, ms) => scheduler.setTimeout(fn, ms), clearTimeout: (id) => scheduler.clearTimeout(id),
    });
  }

  // ---- the input -------------------------------------------------------------------------------
  const trackController = () => track()?.controller ?? null;
  const input = createWindInputRuntime({
    elements,
    schedule: (o) => {
      bench.publish('host-operation', { phase: 'settle', reason: o.reason, wind: input.getWind() });
      return recalc.schedule(o).then((outcome) => {
        bench.publish('host-operation', { phase: outcome?.status ?? 'done', reason: o.reason, wind: input.getWind() });
        return outcome;
      });
    },
    state,
    hasOpenLogs: () => openLogIds().length > 0,
    hasSailGpLogs,
    formatBearing,
    trackPreview: {
      update: (wind, source) => {
        options.onWindPreview?.(wind);
        return trackController()?.updateWindPreview?.({ windDeg: wind, source: source === 'pointer' ? 'pointer' : 'keyboard' });
      },
      release: (wind) => trackController()?.releaseWindPreview?.({ windDeg: wind }),
      cancel: (reason) => trackController()?.cancelWindPreview?.(reason),
    },
    swd: {
      getValues: () => swdPolicy.getValues(),
      applySuggestion: (o) => swdRequests.applySuggestion(o),
      setValues: (values) => swdPolicy.setValues(values),
      consumeLongPressTrigger: () => popup?.consumeLongPressTrigger() === true,
      getSelectionKey: () => swdSelectionKeys(swdSnapshot()).stateKey,
    },
    onWindChange: (wind, reason) => {
      if (!reason.startsWith('wind:suggest')) swdPolicy.scheduleRefresh({ reason });
      windOwner = { logIds: openLogIds(), source: takingLogsWind ? 'logs' : 'user' };
      syncNotice();
      options.onWindChange?.(wind, reason);
    },
    requestAnimationFrame: (fn) => view.requestAnimationFrame(fn),
    cancelAnimationFrame: (id) => view.cancelAnimationFrame(id),
    setTimeout: (fn, ms) => scheduler.setTimeout(fn, ms),
    clearTimeout: (id) => scheduler.clearTimeout(id),
    log: debugLog,
  });
  const unbind = createWindEventsBinder({ elements, input });
  const trustedStep = () => bench.publish('trusted-input', { phase: 'click', control: 'wind-up', wind: input.getWind() });
  elements.stepUp.addEventListener('click', trustedStep);
  input.syncSuggestionUi();

  // ---- session events --------------------------------------------------------------------------
  // A committed wind settlement's mutation effects: held while the opening's first wind settles.
  function handleMutationEvent(event) {
    if (event?.request?.contractName !== 'TillerwiseAnalysisWindSettlementRequest') return;
    if (effects.deferCoreEvent(event)) return;
    try {
      pipeline.applyResidentMutationEffects(event);
    } catch (error) {
      debugLog(`[WIND] mutation effects failed error=${error?.message ?? error}`, 'ERROR');
    }
    // The timing profiles are written once the settlement's work is done.
    scheduler.setTimeout(() => {
      for (const profile of windCalculationProfiles(event.result)) {
        for (const line of windCalculationProfileLines(profile, { reason: event.request?.intent?.reason })) debugLog(line, 'DEBUG');
      }
    }, 0);
  }

  function syncNotice() {
    const stale = windIsStale();
    elements.notice.hidden = !stale;
    const text = stale ? `Wind ${formatBearing(input.getWind())} is not from the open logs: choose the suggestion's upwind end or set the wind.` : '';
    if (elements.notice.textContent !== text) elements.notice.textContent = text;
  }

  // The wind the open logs bring: their own (stored, or logged in a true wind column) when the
  // logs that have one agree, as the core resolves it; else an estimate from their tracks whose
  // upwind end the speeds, the heel or the wind angle told; none otherwise (the suggestion then
  // shows both ends of its axis).
  async function resolveOpenLogsWind() {
    const s = session();
    const slider = input.getWind();
    const stored = await s.readAnalysisWind({ contractName: 'TillerwiseAnalysisControlIntent', contractVersion: 1, reason: 'open:stored_wind',
      windDeg: slider, commitWind: false, recommendSwd: false, useStoredWind: true, detached: true, recomputeCrossLog: false, recomputeManeuvers: false });
    if (stored?.storedWindApplied === true && isFiniteNumber(stored.windDeg)) return { windDeg: wrap360(stored.windDeg), source: 'stored' };
    const recommendation = await swdRequests.recommend(slider).catch((error) => {
      debugLog(`[WIND] initial estimate unavailable error=${error?.message ?? error}`, 'WARN');
      return null;
    });
    if (isFiniteNumber(recommendation?.swdDeg) && ORIENTED_WIND_SOURCES.has(recommendation.orientationSource)) {
      return { windDeg: wrap360(recommendation.swdDeg), source: 'estimate' };
    }
    return null;
  }

  // Logs closed: when none of the logs the wind came from is open any more, the remaining logs'
  // own wind takes over; without one the wind stays, flagged.
  async function retakeWindAfterClose() {
    if (!windIsStale() || state.isInProgress()) return;
    const own = await resolveOpenLogsWind().catch(() => null);
    if (!own || !windIsStale()) return;
    takingLogsWind = true;
    try {
      input.commitInput(Math.round(own.windDeg) % 360, 'wind:open_logs', { delayMs: 0, settleReason: 'wind:open_logs' });
    } finally {
      takingLogsWind = false;
    }
    debugLog(`[WIND] open logs' wind=${input.getWind()} source=${own.source}`, 'INFO');
  }

  function refreshOpenSet() {
    const ids = openLogIds();
    if (ids.length === 0) {
      swdPolicy.invalidate('no_open_logs');
      autoDerived.cancelPendingOnOpen();
    }
    input.refreshDisplayedWind();
    syncNotice();
    // Only closing retakes the wind here; an opening settles its wind itself.
    const closed = ids.length < lastOpenIds.length && ids.every((id) => lastOpenIds.includes(id));
    lastOpenIds = ids;
    if (closed && ids.length > 0) {
      retakeWindAfterClose().catch((error) => debugLog(`[WIND] open logs' wind failed error=${error?.message ?? error}`, 'WARN'));
    }
  }

  // The analysis of logs just opened: the open logs' wind (when the batch began empty), their
  // derived values queued, and one recalculation with an "open:" reason.
  async function initializeAnalysis(logIds, { useStoredWind = false, reason = 'application-session:open' } = {}) {
    if (useStoredWind) {
      const own = await resolveOpenLogsWind();
      if (own) {
        input.applyDisplayedWind(Math.round(own.windDeg) % 360);
        track()?.syncWindAngle?.(input.getWind());
        windOwner = { logIds: openLogIds(), source: 'logs' };
        options.onWindChange?.(input.getWind(), `open:${own.source}`);
      }
      syncNotice();
      debugLog(`[WIND] initial wind=${input.getWind()} source=${own?.source ?? 'kept'} logs=${logIds.length}`, 'INFO');
    } else if (windIsStale()) {
      // A restored session brings its wind back with its logs.
      windOwner = { logIds: openLogIds(), source: 'restored' };
      syncNotice();
    }
    for (const id of logIds) autoDerived.queuePendingOnOpen(id);
    swdPolicy.invalidate('open');
    const outcome = await recalc.schedule({ reason: `open:${reason}`, redrawPolar: true });
    return outcome;
  }

  return Object.freeze({
    elements,
    input,
    state,
    swd: swdPolicy,
    fill,
    popup,
    autoDerived,
    getWindSliderValue: () => input.getWind(),
    metadataOf: metaOf,
    // A core or value column's value at a row of an open log, for the bearing presentation.
    // Positions the store has not copied yet are asked for and drawn again once there.
    valueAt: (logId, key, row) => {
      const p = projectionOf(logId);
      const column = p?.columns?.[key] ?? p?.values?.[key] ?? p?.derived?.[key];
      if (!column && p && (key === 'lat' || key === 'lon')) {
        session()?.logStore?.askColumns?.(POSITION_COLUMNS)?.then(() => redraw('positions-copied'));
      }
      return column && row >= 0 && row < column.length ? Number(column[row]) : Number.NaN;
    },
    isWindSettlementActive: () => state.isInProgress(),
    getWindRevision: () => windRevision,
    applyWind: (deg) => {
      const shown = input.applyDisplayedWind(deg);
      if (shown) track()?.syncWindAngle?.(input.getWind());
      return shown;
    },
    schedule: (o) => recalc.schedule(o),
    initializeAnalysis,
    resolveOpenLogsWind,
    applySuggestedWind: () => input.applySuggestedWind(),
    handleMutationEvent,
    refreshOpenSet,
    // A finished draw may change the suggestion.
    afterDraw: (reason) => {
      if (openLogIds().length > 0 && !state.isInProgress() && !input.isPointerActive()) swdPolicy.scheduleRefresh({ reason });
    },
    refreshReadouts: () => input.refreshDisplayedWind(),
    dispose() {
      input.dispose();
      unbind();
      elements.stepUp.removeEventListener('click', trustedStep);
      swdPolicy.dispose();
      fill.dispose();
      popup?.dispose();
    },
  });
}
