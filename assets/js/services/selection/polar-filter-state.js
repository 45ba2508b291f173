// The page's polar filter state: the committed entries (speeds in knots, angles in degrees), the
// committed circle radius, the picked point and the circle preview; its state key goes with every
// selection request. Entries change only through reducer answers, restores and clearing. Also the
// filter label of the filters panel and the action queue that runs reducer calls one at a time.

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const finiteOrNull = (value) => {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : Number.NaN;
  return Number.isFinite(n) ? n : null;
};
const round1 = (value) => Math.round(value * 10) / 10;
const MODES = new Set(['above', 'below', 'strict_above', 'strict_below']);
export const DEFAULT_CIRCLE_RADIUS_KN = 1.5;

export const clampCircleRadius = (value) => {
  const n = finiteOrNull(value);
  return n === null ? DEFAULT_CIRCLE_RADIUS_KN : clamp(n, 0.2, 30);
};

// Page-side normalisation of one entry, or null.
export function normalizePolarFilterEntry(entry) {
  if (!isObject(entry)) return null;
  const type = typeof entry.type === 'string' ? entry.type.toLowerCase() : '';
  const mode = typeof entry.mode === 'string' && MODES.has(entry.mode.trim().toLowerCase()) ? entry.mode.trim().toLowerCase() : 'above';
  if (type === 'sog' || type === 'vmg') {
    const threshold = finiteOrNull(entry.thresholdKn ?? entry.threshold);
    return threshold === null ? null : { type, mode, thresholdKn: threshold };
  }
  if (type === 'atw') {
    const threshold = finiteOrNull(entry.thresholdAbsDeg ?? entry.threshold);
    return threshold === null ? null : { type, mode, thresholdAbsDeg: Math.abs(threshold) };
  }
  if (type === 'circle') {
    const atw = finiteOrNull(entry.centerAbsAtwDeg);
    const sog = finiteOrNull(entry.centerSogKn);
    const radius = finiteOrNull(entry.radiusKn);
    if (atw === null || sog === null || radius === null) return null;
    return { type, centerAbsAtwDeg: Math.abs(atw), centerSogKn: sog, radiusKn: Math.max(0.1, radius) };
  }
  return null;
}

const keyNumber = (value) => String(Number(value.toFixed(6)));

// The state key of a list of entries: "off" without entries.
export function polarFilterStateKey(filters) {
  if (!Array.isArray(filters) || filters.length === 0) return 'off';
  return filters.map((f) => (f.type === 'circle'
    ? `circle:${keyNumber(f.radiusKn)}:${keyNumber(f.centerAbsAtwDeg)}:${keyNumber(f.centerSogKn)}`
    : `${f.type}:${f.mode}:${keyNumber(f.type === 'atw' ? f.thresholdAbsDeg : f.thresholdKn)}`)).join('|');
}

const COMPARISON = Object.freeze({ strict_above: 'above', strict_below: 'below', below: 'at or below' });
const comparison = (mode) => COMPARISON[mode] ?? 'at or above';

// The filter label: speeds in the display unit (unitPerKnot: display units in one knot).
export function polarFilterLabel(snapshot, { unitLabel = 'kn', unitPerKnot = 1, angleLabel = 'ATW' } = {}) {
  const speed = (kn) => (kn * unitPerKnot).toFixed(2);
  const circle = (prefix, r, s, a) => `${prefix} r=${speed(Math.max(0.1, r))} ${unitLabel} @ ${speed(s)} ${unitLabel}, |${angleLabel}| ${a.toFixed(2)}°`;
  const preview = snapshot.previewCircle;
  const previewShown = preview && preview.visible && preview.centerAbsAtwDeg !== null && preview.centerSogKn !== null;
  const filters = Array.isArray(snapshot.filters) ? snapshot.filters : [];
  if (filters.length === 0) {
    return previewShown ? circle('Polar filter: circle preview', preview.radiusKn, preview.centerSogKn, preview.centerAbsAtwDeg) : 'Polar filter: off';
  }
  const parts = filters.map((f) => {
    if (f.type === 'circle') return circle('circle', f.radiusKn, f.centerSogKn, f.centerAbsAtwDeg);
    if (f.type === 'atw') return `${angleLabel} ${comparison(f.mode)} ${f.thresholdAbsDeg.toFixed(2)}°`;
    return `${f.type.toUpperCase()} ${comparison(f.mode)} ${speed(f.thresholdKn)} ${unitLabel}`;
  });
  if (previewShown) parts.push(circle('preview circle', preview.radiusKn, preview.centerSogKn, preview.centerAbsAtwDeg));
  return `Polar filter: ${parts.join(' + ')}`;
}

export function createPolarFilterState() {
  let filters = [];
  let circleRadiusKn = DEFAULT_CIRCLE_RADIUS_KN;
  let pickedAtw = null;
  let pickedSog = null;
  let previewCircle = { centerAbsAtwDeg: null, centerSogKn: null, radiusKn: DEFAULT_CIRCLE_RADIUS_KN, visible: false };
  const listeners = new Set();
  const notify = () => { for (const listener of listeners) listener(); };
  const normalizeAll = (list) => (Array.isArray(list) ? list.map(normalizePolarFilterEntry).filter(Boolean) : []);

  function setFilters(list) {
    filters = normalizeAll(list);
    notify();
  }
  function clearPreview() {
    previewCircle = { ...previewCircle, centerAbsAtwDeg: null, centerSogKn: null, visible: false };
  }
  function applySnapshot(snapshot) {
    const s = isObject(snapshot) ? snapshot : {};
    let list = normalizeAll(s.filters);
    const radius = finiteOrNull(s.circleRadius);
    if (radius !== null) {
      circleRadiusKn = round1(clamp(radius, 0.2, 30));
      previewCircle = { ...previewCircle, radiusKn: circleRadiusKn };
    }
    if (list.length === 0 && s.enabled === true) {
      const kind = typeof s.kind === 'string' ? s.kind : 'sog';
      const legacy = kind === 'circle'
        ? { type: 'circle', centerAbsAtwDeg: s.circleAtw, centerSogKn: s.circleSog,
          radiusKn: finiteOrNull(s.circleRadius) === null ? previewCircle.radiusKn : clamp(finiteOrNull(s.circleRadius), 0.2, 30) }
        : { type: 'sog', mode: typeof s.mode === 'string' ? s.mode : 'above', thresholdKn: s.threshold };
      list = normalizeAll([legacy]);
    }
    filters = list;
    pickedAtw = null;
    pickedSog = null;
    clearPreview();
    notify();
  }
  return Object.freeze({
    getFilters: () => filters.map((f) => ({ ...f })),
    setFilters,
    clearFilters({ keepPreview = false, clearPicked = false } = {}) {
      filters = [];
      if (!keepPreview) clearPreview();
      if (clearPicked) {
        pickedAtw = null;
        pickedSog = null;
      }
      notify();
    },
    hasActiveFilters: () => filters.length > 0,
    getStateKey: () => polarFilterStateKey(filters),
    setPickedPoint(atw, sog) {
      pickedAtw = finiteOrNull(atw);
      pickedSog = finiteOrNull(sog);
    },
    clearPickedPoint() {
      pickedAtw = null;
      pickedSog = null;
    },
    getPreviewCircle: () => ({ ...previewCircle }),
    setCirclePreview(preview) {
      const p = isObject(preview) ? preview : {};
      const atw = finiteOrNull(p.centerAbsAtwDeg);
      previewCircle = {
        centerAbsAtwDeg: atw === null ? previewCircle.centerAbsAtwDeg : Math.abs(atw),
        centerSogKn: finiteOrNull(p.centerSogKn) ?? previewCircle.centerSogKn,
        radiusKn: p.radiusKn === undefined ? previewCircle.radiusKn : clampCircleRadius(p.radiusKn),
        visible: p.visible === undefined ? previewCircle.visible : p.visible === true,
      };
    },
    commitCircleRadius(radius) {
      circleRadiusKn = round1(clampCircleRadius(radius));
    },
    getCircleRadiusKn: () => circleRadiusKn,
    clearPreview,
    getSnapshot: () => ({ filters: filters.map((f) => ({ ...f })), pickedAtw, pickedSog, previewCircle: { ...previewCircle } }),
    getPersistedSnapshot: () => ({ filters: filters.map((f) => ({ ...f })), circleRadius: circleRadiusKn }),
    applySnapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  });
}

// Reducer actions, one at a time in the order asked; each reads the committed entries when its
// turn comes. reduce(state, action) answers the "TillerwisePolarFilterResult".
export function createPolarFilterActions({ filterState, reduce, log = () => {} }) {
  let queue = Promise.resolve();
  const stateOf = (filters) => ({ contractName: 'TillerwisePolarFilterState', contractVersion: 2, filters });
  const actionOf = (fields) => ({ contractName: 'TillerwisePolarFilterAction', contractVersion: 2, ...fields });
  const accepted = (result) => isObject(result) && result.contractName === 'TillerwisePolarFilterResult' && result.contractVersion === 2
    && isObject(result.state) && Array.isArray(result.state.filters) && !(Array.isArray(result.diagnostics) && result.diagnostics.length > 0);

  // Answers {ok, result} once the action ran.
  function applyPolarFilterAction(fields) {
    const run = async () => {
      if (typeof reduce !== 'function') {
        log('polar_filter_reducer_unavailable');
        return { ok: false };
      }
      try {
        const result = await reduce(stateOf(filterState.getFilters()), actionOf(fields));
        if (!accepted(result)) {
          log(result?.diagnostics?.[0]?.code || 'polar_filter_reduce_failed');
          return { ok: false, result };
        }
        filterState.setFilters(result.state.filters);
        return { ok: true, result };
      } catch (error) {
        log(error?.diagnostics?.[0]?.code || 'polar_filter_reduce_failed');
        return { ok: false, error };
      }
    };
    const next = queue.then(run, run);
    queue = next.catch(() => {});
    return next;
  }

  // The picked point's inspection in knots, or null.
  async function inspectPolarPoint(sogKn, atwDeg) {
    if (typeof reduce !== 'function') return null;
    try {
      const result = await reduce(stateOf([]), actionOf({ actionId: 'inspect', sogKn, atwDeg }));
      if (!isObject(result) || (Array.isArray(result.diagnostics) && result.diagnostics.length > 0)) return null;
      return isObject(result.inspection) ? result.inspection : null;
    } catch {
      log('point:inspect');
      return null;
    }
  }
  return Object.freeze({ applyPolarFilterAction, inspectPolarPoint });
}
