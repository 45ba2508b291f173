// The suggested wind direction (SWD) as the page keeps it: the current values (replaced as a
// whole), the request key of the selection they answer, and the automatic refresh that asks the
// core again after a draw when the key changed, dropping every answer a newer request overtook.

const INITIAL = Object.freeze({ swd: null, swdGp: null, swdGpAnchor: null, axisDeg: null, confidence: 0, orientationSource: 'unavailable',
  diagnostics: Object.freeze({ reason: 'not_requested' }), elapsedMs: null, key: '' });
const REFRESH_DELAY_MS = 150;

const finiteOrNull = (v) => (v === null || v === undefined || v === '' || !Number.isFinite(Number(v)) ? null : Number(v));
const wrap360 = (v) => ((v % 360) + 360) % 360;
const bearingOrNull = (v) => (finiteOrNull(v) === null ? null : wrap360(Number(v)));
const round = (v) => (Number.isFinite(Number(v)) ? Math.round(Number(v)) : 0);

export function normalizeSwdValues(raw = {}, previous = INITIAL) {
  const has = (name) => Object.prototype.hasOwnProperty.call(raw ?? {}, name);
  const diagnostics = raw?.diagnostics && typeof raw.diagnostics === 'object' ? raw.diagnostics : { reason: 'not_requested' };
  const confidence = finiteOrNull(raw?.confidence);
  return Object.freeze({
    swd: bearingOrNull(raw?.swd),
    swdGp: has('swdGp') ? bearingOrNull(raw.swdGp) : previous.swdGp,
    swdGpAnchor: has('swdGpAnchor') ? bearingOrNull(raw.swdGpAnchor) : previous.swdGpAnchor,
    axisDeg: bearingOrNull(raw?.axisDeg),
    confidence: confidence === null ? 0 : Math.min(1, Math.max(0, confidence)),
    orientationSource: typeof raw?.orientationSource === 'string' && raw.orientationSource !== '' ? raw.orientationSource : 'unavailable',
    diagnostics: Object.freeze({ ...diagnostics }),
    elapsedMs: finiteOrNull(raw?.elapsedMs),
    key: typeof raw?.key === 'string' ? raw.key : '',
  });
}

// The keys of one selection snapshot: {pointsRevision, fromTs, toTs, openLogIds, windAngle,
// selectedKey, filterKey, raceFilter, legFilter, raceLegsOnly, speedFilterKey, polarAngleSource}.
export function swdSelectionKeys(snapshot = {}) {
  const race = snapshot.raceFilter ?? 'all';
  const leg = snapshot.legFilter ?? 'all';
  const raceLegs = snapshot.raceLegsOnly === true ? 1 : 0;
  const speed = snapshot.speedFilterKey || 'off';
  const polar = snapshot.polarAngleSource || 'atw';
  const wind = round(wrap360(Number(snapshot.windAngle) || 0)) % 360;
  const from = round(snapshot.fromTs);
  const to = round(snapshot.toTs);
  const rev = snapshot.pointsRevision ?? 0;
  const periodKey = `swd-period-v2|rev:${rev}|from:${from}|to:${to}|race:${race}|leg:${leg}|racelegs:${raceLegs}|logs:${(snapshot.openLogIds ?? []).join(',')}`;
  const filterKey = `${snapshot.selectedKey ?? ''}|${snapshot.filterKey ?? ''}|${speed}|${polar}|${round(snapshot.windAngle)}`;
  const stateKey = `${periodKey}|filters:${filterKey}`;
  const requestKey = `rev:${rev}|from:${from}|to:${to}|sel:${stateKey}|swdsel:${periodKey}|flt:${filterKey}|race:${race}|leg:${leg}`
    + `|rl:${raceLegs}|spd:${speed}|wind:${wind}|polar:${polar}`;
  return { periodKey, filterKey, stateKey, requestKey };
}

// deps: readSnapshot() (the selection snapshot, with openLogCount, automaticAnalysisAllowed and
// operationId), recommend(snapshot) (the core's recommendation), waitForPresentationReady(),
// repaint(), log(line, level), setTimeout/clearTimeout, now().
export function createSwdPolicyRuntime(deps = {}) {
  if (typeof deps.readSnapshot !== 'function' || typeof deps.recommend !== 'function') {
    throw new TypeError('SWD policy runtime requires readSnapshot() and recommend()');
  }
  const log = (line, level) => deps.log?.(line, level);
  const setTimer = deps.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimeout ?? ((id) => clearTimeout(id));
  const now = () => Number(deps.now?.() ?? Date.now());
  let values = INITIAL;
  let lastKey = '';
  let token = 0;
  let timer = null;
  let lastOutcome = null;
  let disposed = false;
  const loggedUnavailable = new Set();
  const repaint = () => {
    try {
      deps.repaint?.(values);
    } catch (error) {
      log(`[WIND][SWD_CALC] repaint failed error=${error?.message ?? error}`, 'WARN');
    }
  };

  function setValues(raw) {
    token += 1;
    values = normalizeSwdValues(raw, values);
    repaint();
    return values;
  }

  function invalidate(reason = 'invalidated') {
    token += 1;
    lastKey = '';
    values = normalizeSwdValues({ diagnostics: { reason: 'invalidated', cause: reason } }, INITIAL);
    repaint();
  }

  function noteUnavailable(answer, key) {
    if (answer.swd !== null) return;
    const id = JSON.stringify({ reason: answer.diagnostics?.reason ?? null, key, diagnostics: answer.diagnostics });
    if (loggedUnavailable.has(id)) return;
    loggedUnavailable.add(id);
    log(`[WIND][SWD_CALC] unavailable ${id}`, 'DEBUG');
  }

  // One refresh: its outcome, and `owed` when it ended unanswered because an application
  // operation ran or ended meanwhile, with no newer request to answer instead.
  async function attempt({ reason = 'draw', force = false } = {}) {
    const done = (outcome, owed = false) => {
      lastOutcome = outcome;
      return { outcome, owed };
    };
    if (disposed) return done('disposed');
    let snapshot = deps.readSnapshot();
    if (snapshot?.automaticAnalysisAllowed === false) return done('lifecycle_busy', true);
    if (!(snapshot?.openLogCount > 0)) {
      invalidate('no_open_logs');
      return done('no_open_logs');
    }
    const key = swdSelectionKeys(snapshot).requestKey;
    if (key === lastKey && !force) return done('skipped_same_key');
    lastKey = key;
    token += 1;
    const mine = token;
    const operationId = snapshot.operationId ?? null;
    const waitStarted = now();
    await deps.waitForPresentationReady?.();
    const waitedMs = now() - waitStarted;
    const stale = () => {
      const current = deps.readSnapshot();
      return disposed || mine !== token || (current?.operationId ?? null) !== operationId || current?.automaticAnalysisAllowed === false
        || swdSelectionKeys(current).requestKey !== key;
    };
    const dropped = () => {
      if (disposed || mine !== token) return done('stale');
      lastKey = '';
      return done('stale', true);
    };
    if (stale()) return dropped();
    snapshot = deps.readSnapshot();
    const started = now();
    try {
      const recommendation = await deps.recommend(snapshot);
      if (stale()) return dropped();
      const elapsedMs = now() - started;
      values = normalizeSwdValues({ swd: recommendation?.swdDeg, axisDeg: recommendation?.axisDeg, confidence: recommendation?.confidence,
        orientationSource: recommendation?.orientationSource, diagnostics: recommendation?.diagnostics ?? { reason: 'unavailable' },
        swdGp: recommendation?.sailGpSwdDeg, swdGpAnchor: recommendation?.sailGpSwdDeg, elapsedMs, key }, values);
      const d = recommendation?.diagnostics ?? {};
      log(`[WIND][SWD_CALC] suggestion reason=${reason} swd=${values.swd ?? 'none'} confidence=${values.confidence.toFixed(3)}`
        + ` orientation=${values.orientationSource} samples=${d.retainedSamples ?? '-'} boats=${d.retainedBoats ?? '-'}`
        + ` speedBins=${d.speedBinCount ?? '-'} elapsedMs=${elapsedMs.toFixed(1)} scope=host_request waitMs=${waitedMs.toFixed(1)}`,
      values.swd !== null ? 'DEBUG' : 'WARN');
      noteUnavailable(values, key);
      repaint();
      return done('updated');
    } catch (error) {
      if (stale()) return done('stale');
      values = normalizeSwdValues({ diagnostics: { reason: 'calculation_failed', error: String(error?.message ?? error) } }, INITIAL);
      lastKey = '';
      log(`[WIND][SWD_CALC] suggestion failed reason=${reason} error=${error?.message ?? error}`, 'ERROR');
      repaint();
      return done('failed');
    }
  }

  async function refresh(options = {}) {
    return (await attempt(options)).outcome;
  }

  // A newer request within the delay replaces the older one. A request that an application
  // operation put off or overtook is asked again after the delay: once the operation has ended,
  // nothing else may ask.
  function scheduleRefresh(options = {}) {
    if (disposed) return;
    if (timer !== null) clearTimer(timer);
    timer = setTimer(() => {
      timer = null;
      attempt(options).then(({ owed }) => {
        if (owed && timer === null) scheduleRefresh(options);
      }).catch((error) => log(`[WIND][SWD_CALC] refresh failed error=${error?.message ?? error}`, 'ERROR'));
    }, REFRESH_DELAY_MS);
  }

  return Object.freeze({
    getValues: () => values,
    setValues,
    invalidate,
    refresh,
    scheduleRefresh,
    getLastOutcome: () => lastOutcome,
    getRequestKey: () => lastKey,
    dispose() {
      disposed = true;
      token += 1;
      if (timer !== null) clearTimer(timer);
      timer = null;
    },
  });
}
