// When the page needs cross-log values: the shared application read "cross-log-demand" decides
// from the open logs and what the visible windows show; the runtime keeps the demand revision,
// the selection cache key and one deferred run at a time.

export const CROSSLOG_DEMAND_RESULT_CONTRACT = 'TillerwiseCrossLogDemandResult';

// The demand read's answer, checked; throws on another contract.
export async function readCrossLogDemand(applicationReadRuntime, { logs = [], state = {}, metricKeys = [] } = {}) {
  const answer = await applicationReadRuntime.read('cross-log-demand', {
    logs: logs.map((log) => ({
      logId: String(log?.logId ?? ''),
      raceType: typeof log?.raceType === 'string' ? log.raceType : '',
      isSailGpCsv: log?.isSailGpCsv === true,
    })),
    state,
    metricKeys,
  });
  if (answer?.contractName !== CROSSLOG_DEMAND_RESULT_CONTRACT || answer?.contractVersion !== 1) {
    throw new Error('Incompatible Core cross-log demand result');
  }
  return answer;
}

function normalizedWindDeg(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return '0.00';
  return (((n % 360) + 360) % 360).toFixed(2);
}

// The selection cache key of a demand answer.
export function crossLogSelectionCacheKey(demand, { pointsRevision = 0, windDeg = 0, demandRevision = 0 } = {}) {
  const eligibility = demand?.eligibility ?? {};
  const ids = (eligibility.openLogIds ?? []).join(',');
  if (eligibility.eligible !== true) {
    const mode = eligibility.hasAnyRaceOpenLog !== true ? 'no_race_open_log'
      : eligibility.hasAnyNonRaceOpenLog === true ? 'non_race_open_log_present'
        : 'single_open_log';
    return `${mode}|open:${ids}`;
  }
  const points = Math.max(0, Number(pointsRevision) || 0);
  return `v:${points}|w:${normalizedWindDeg(windDeg)}|open:${ids}|drv:${demandRevision}|lean:1`;
}

// deps: readDemand() -> the demand answer (or its promise), isWindRecomputeRunning(),
// pointsRevision(), windDeg(), setSelectionCacheKey(key), requestDraw(reason), bench(line),
// log(message, level), schedule(fn, ms), nowMs().
export function createCrossLogDemandRuntime(deps = {}) {
  let revision = 0;
  let dirty = false;
  let queued = false;
  const schedule = deps.schedule ?? ((fn, ms) => setTimeout(fn, ms));
  const nowMs = () => Number(deps.nowMs?.() ?? Date.now());

  async function shouldRun() {
    if (deps.isWindRecomputeRunning?.() === true || !dirty) return null;
    const demand = await deps.readDemand();
    return demand?.shouldRunNow === true ? demand : null;
  }

  function syncCache(demand) {
    const key = crossLogSelectionCacheKey(demand, {
      pointsRevision: deps.pointsRevision?.() ?? 0,
      windDeg: deps.windDeg?.() ?? 0,
      demandRevision: revision,
    });
    deps.setSelectionCacheKey?.(key);
    return key;
  }

  async function queueDeferred(reason = 'wind:deferred_crosslog') {
    if (queued) return false;
    const started = nowMs();
    try {
      if (!(await shouldRun())) return false;
    } catch (error) {
      deps.log?.(`${reason} failed after ${nowMs() - started}ms: ${error?.message ?? error}`, 'ERROR');
      return false;
    }
    queued = true;
    return new Promise((resolve) => {
      schedule(async () => {
        try {
          const demand = await shouldRun();
          if (!demand) return resolve(false);
          revision += 1;
          syncCache(demand);
          dirty = false;
          deps.bench?.(`${reason} ${Math.max(0, nowMs() - started)}ms`);
          deps.requestDraw?.('wind:deferred_crosslog:draw');
          resolve(true);
        } catch (error) {
          deps.log?.(`${reason} failed after ${nowMs() - started}ms: ${error?.message ?? error}`, 'ERROR');
          resolve(false);
        } finally {
          queued = false;
        }
      }, 0);
    });
  }

  return {
    markDirty() { dirty = true; },
    isDirty: () => dirty,
    isQueued: () => queued,
    revision: () => revision,
    syncCache,
    queueDeferred,
  };
}
