// The application's race cut bridge that the Cut Races dialog talks to: the dialog's context
// (open logs, time slider range, start and finish entries, the lines they make), the manual run
// through the save runtime, and the VKX plans of the open logs with their explicit cuts.

const text = (value) => (value === undefined || value === null ? '' : String(value));
const trimmed = (value) => text(value).trim();
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const noop = () => {};

export const EXPERIMENTAL_DEVELOPER_MODE = 'Experimental RaceSense requires developer mode.';
export const REVIEW_REPLACED = 'Review cancelled or replaced. Preview again before saving.';

export const emptyVkxPlan = () => ({ datasets: [], explicitCuts: [], counts: { boats: 0, pins: 0, rcs: 0, completeRaceClusters: 0 } });

// The starting race number and prestart as the VKX plan request takes them.
export function vkxPlanNumbers(options = {}) {
  const toNumber = (value) => (typeof value === 'string' && value.trim() !== '' ? Number(value) : value);
  const race = toNumber(options.startingRaceNumber);
  const prestart = toNumber(options.prestartMinutes);
  return {
    startingRaceNumber: typeof race === 'number' && Number.isFinite(race) ? Math.max(1, Math.round(race)) : 1,
    prestartMinutes: typeof prestart === 'number' && Number.isFinite(prestart) ? Math.max(0, prestart) : 0,
  };
}

const point = (row) => {
  const lat = Number(row && row.lat);
  const lon = Number(row && row.lon);
  return Number.isFinite(lat) && Number.isFinite(lon) ? { lat, lon } : null;
};

// The start and finish lines of the entries: the latest end of each side that has a position.
export function linesOfStartEvents(events) {
  const latest = new Map();
  for (const row of Array.isArray(events) ? events : []) {
    if (!isObject(row) || !point(row)) continue;
    const held = latest.get(row.type);
    if (!held || Number(row.tsMs) >= Number(held.tsMs)) latest.set(row.type, row);
  }
  const line = (port, stbd) => (latest.has(port) && latest.has(stbd) ? { port: point(latest.get(port)), stbd: point(latest.get(stbd)) } : null);
  return { startLine: line('port_end', 'stbd_end'), finishLine: line('finish_port', 'finish_stbd') };
}

// deps: `getSession`, `getOpenLogs` (the dialog's open-log rows), `getSliderRange` ({fromTs, toTs}),
// `getStartEvents` (rows of the Start & Finish window), `getLines` (optional {startLine, finishLine}),
// `saveRuntime`, `isDeveloperMode`, `getSailingClassNames`, `readSailingClass`, `writeSailingClass`,
// `referenceUpdistAvailable`, `formatLocalTimestamp`, `setStatus`, `debugLog`, `bringPopupToFront`.
export function createRaceCutBridge(deps = {}) {
  const {
    getSession = () => null, getOpenLogs = () => [], getSliderRange = () => null, getLines = null, saveRuntime = null,
    isDeveloperMode = () => false, getSailingClassNames = () => [], readSailingClass = () => '', writeSailingClass = noop,
    referenceUpdistAvailable = () => false, formatLocalTimestamp = (ms) => new Date(ms).toISOString(), setStatus = noop,
    debugLog = noop, bringPopupToFront = noop,
  } = deps;
  let startEventsSource = typeof deps.getStartEvents === 'function' ? deps.getStartEvents : () => [];

  const host = () => {
    const session = getSession();
    return session && session.host ? session.host : null;
  };
  const openLogs = () => (Array.isArray(getOpenLogs()) ? getOpenLogs() : []).filter(isObject);
  const startEvents = () => {
    try {
      const rows = startEventsSource();
      return Array.isArray(rows) ? rows.filter(isObject) : [];
    } catch (error) {
      debugLog(`[racecut] start events unavailable error=${error && error.message}`, 'WARN');
      return [];
    }
  };

  function experimentalEligible(logs) {
    if (!isDeveloperMode()) return false;
    return logs.some((log) => /vakaros|vkx/i.test(trimmed(log.fileSource) || trimmed(log.fileName)));
  }

  function getRaceCutContext() {
    const logs = openLogs();
    const range = getSliderRange() || {};
    const events = startEvents();
    const given = typeof getLines === 'function' ? getLines() : null;
    const lines = isObject(given) ? given : linesOfStartEvents(events);
    return {
      openLogs: logs,
      sliderStartTs: Number(range.fromTs),
      sliderEndTs: Number(range.toTs),
      startEvents: events.map((row) => ({ ...row, id: text(row.id), type: text(row.type), tsMs: Number(row.tsMs), lat: Number(row.lat), lon: Number(row.lon) })),
      startLine: lines.startLine || null,
      finishLine: lines.finishLine || null,
      referenceUpdistAvailable: referenceUpdistAvailable(logs) === true,
      lineProximity: null,
      sailingClassNames: getSailingClassNames() || [],
      raceCutSailingClass: readSailingClass() || '',
      experimentalEligible: experimentalEligible(logs),
      vkxAutoPlan: emptyVkxPlan(),
    };
  }

  async function handlesOfOpenLogs() {
    const h = host();
    const handles = [];
    if (!h || typeof h.logHandleForId !== 'function') return handles;
    for (const log of openLogs()) {
      const id = trimmed(log.logId);
      if (id === '') continue;
      const answer = await h.logHandleForId(id);
      const handle = isObject(answer) ? answer.logHandle : answer;
      if (Number.isSafeInteger(handle) && handle > 0 && !handles.includes(handle)) handles.push(handle);
    }
    return handles;
  }

  async function buildVkxAutoPlan(options = {}) {
    const logHandles = await handlesOfOpenLogs();
    if (logHandles.length === 0) return emptyVkxPlan();
    const h = host();
    if (!h || typeof h.planVkxRaceCut !== 'function') throw new Error('VKX race cutter unavailable.');
    const plan = await h.planVkxRaceCut({
      contractName: 'TillerwiseVkxRaceCutPlanRequest', contractVersion: 1, logHandles, ...vkxPlanNumbers(options),
      reason: 'web_vkx_race_cut', experimental: isObject(options.experimental) ? options.experimental : null,
    });
    const counts = isObject(plan && plan.counts) ? plan.counts : emptyVkxPlan().counts;
    const datasets = Array.isArray(plan && plan.datasets) ? plan.datasets : [];
    debugLog(`[racecut.vkx] plan boats=${counts.boats ?? 0} pins=${counts.pins ?? 0} rcs=${counts.rcs ?? 0} clusters=${counts.completeRaceClusters ?? 0} datasets=${datasets.length}`, 'DEBUG');
    return isObject(plan) ? plan : { ...emptyVkxPlan(), counts };
  }

  async function buildVkxExplicitCuts(datasetId, options = {}) {
    const plan = await buildVkxAutoPlan(options);
    const dataset = (plan.datasets || []).find((d) => isObject(d) && d.id === datasetId);
    if (!dataset) return [];
    const cuts = (plan.explicitCuts || []).filter((cut) => isObject(cut) && cut.datasetId === datasetId);
    const races = Array.isArray(dataset.races) ? dataset.races : [];
    const skippedOf = (race) => (Array.isArray(race.skippedBoats) ? race.skippedBoats : []);
    const numbers = vkxPlanNumbers(options);
    debugLog(`[racecut.vkx] dataset=${trimmed(dataset.label) || dataset.id} races=${races.length} cuts=${cuts.length} skipped=${races.reduce((n, r) => n + skippedOf(r).length, 0)} startingRaceNumber=${numbers.startingRaceNumber} prestartMinutes=${numbers.prestartMinutes}`, 'INFO');
    races.forEach((race, i) => {
      const skipped = skippedOf(race).map((b) => trimmed(b && b.teamName) || trimmed(b && b.logId) || trimmed(b)).filter(Boolean);
      debugLog(`[racecut.vkx] race=${i + 1} gun=${race.gunTs} end=${race.endTs} boats=${race.boatCoverage}/${race.boatTotal} pin=${race.pinOffsetSeconds} rc=${race.rcOffsetSeconds} finish=${race.finishDirection} extension=${race.finishLineExtensionMeters} fallback=${race.finishFallbackCount} skipped=${skipped.join(',') || 'none'}`,
        skipped.length > 0 ? 'WARN' : 'DEBUG');
    });
    return cuts;
  }

  function experimentalOptions(options = {}) {
    if (!isDeveloperMode()) throw new Error(EXPERIMENTAL_DEVELOPER_MODE);
    const { prestartMinutes = 2, startingRaceNumber = 1, ...experimental } = isObject(options) ? options : {};
    return { prestartMinutes, startingRaceNumber, experimental };
  }

  async function loadExperimentalRacePlan(options = {}) {
    return buildVkxAutoPlan(experimentalOptions(options));
  }

  async function saveExperimentalRacePlan(options = {}, isCurrent = () => true) {
    const plan = await buildVkxAutoPlan(experimentalOptions(options));
    if (typeof isCurrent === 'function' && !isCurrent()) throw new Error(REVIEW_REPLACED);
    return runRaceCut({ openLogs: getRaceCutContext().openLogs, explicitCuts: plan.explicitCuts || [] });
  }

  // The dialog's request to the save runtime's options.
  async function runRaceCut(request = {}, { onProgress = noop } = {}) {
    if (!saveRuntime || typeof saveRuntime.runRaceCut !== 'function') throw new Error('Core Race Cut unavailable.');
    const { openLogs: logs = [], ...options } = isObject(request) ? request : {};
    const summary = await saveRuntime.runRaceCut({ logs, options, onProgress });
    if (summary && (summary.added > 0 || summary.existing > 0 || summary.failed > 0) && typeof saveRuntime.afterRaceCutBatch === 'function') {
      try {
        saveRuntime.afterRaceCutBatch();
      } catch (error) {
        debugLog(`[racecut] refresh after batch failed error=${error && error.message}`, 'WARN');
      }
    }
    return summary;
  }

  return Object.freeze({
    getRaceCutContext,
    runRaceCut,
    buildVkxAutoPlan,
    loadVkxAutoPlan: (options) => buildVkxAutoPlan(options),
    buildVkxExplicitCuts,
    loadExperimentalRacePlan,
    saveExperimentalRacePlan,
    commitRaceCutSailingClass: (value) => writeSailingClass(trimmed(value)),
    formatLocalTimestamp,
    setStatus: (message) => setStatus(text(message)),
    appendDebug: (message, level = 'DEBUG') => debugLog(text(message), level),
    bringPopupToFront,
    // The rows the dialog's start events come from (the Start & Finish window's).
    setStartEventsSource(source) {
      if (typeof source === 'function') startEventsSource = source;
    },
  });
}
