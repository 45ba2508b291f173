// The page's rules around the maneuver windows: type specifications and time windows, the
// detection thresholds, the dataset and prepared keys that say when data must be rebuilt, the
// selection identity, the SailGP filter of a type and the side-change overlay types.

const FALLBACK_COLUMNS = ['time', 'boat', 'dir', 'updistm', 'lossm', 'benchmarkvmg', 'maneuvervmg', 'prevmg', 'postvmg', 'entrySpeed', 'minSpeed'];
const BUILT_IN_TYPES = ['tack', 'gybe', 'h2h1', 'h1f', 'h2f', 'roundup', 'bearaway', 'reachtodw'];

const norm = (value) => (value === undefined || value === null ? '' : String(value)).trim().toLowerCase();
const finite = (value) => {
  if (value === null || value === undefined || value === '') return NaN;
  const n = Number(value);
  return Number.isFinite(n) ? n : NaN;
};
const orDefault = (value, fallback) => (Number.isFinite(finite(value)) ? finite(value) : fallback);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// A wind angle rounded to 2 decimals and reduced into [0, 360) ("na" when not a number).
export function normalizedWindKey(angle) {
  const n = finite(angle);
  if (!Number.isFinite(n)) return 'na';
  const rounded = Math.round(n * 100) / 100;
  return (((rounded % 360) + 360) % 360).toFixed(2);
}

export function fallbackTypeSpec(type) {
  const gybe = norm(type) === 'gybe';
  return {
    type: gybe ? 'gybe' : norm(type) || 'tack', family: 'side_change', label: gybe ? 'Gybes' : 'Tacks', shortLabel: gybe ? 'Gybe' : 'Tack',
    crossLabel: gybe ? 'DDW' : 'HTW', defaultGraphValues: ['sog', 'vmg', 'heel', 'pitch'],
    defaultWindowSec: { start: -15, end: 25, focusStart: -5, focusEnd: 15 }, listColumnOrder: [...FALLBACK_COLUMNS],
    supportsTypicalTrack: true, supportsSameSideMirror: true,
  };
}

// A log is a SailGP log when its metadata says so or it came from Influx.
export function isSailGpLog(meta) {
  if (!meta || typeof meta !== 'object') return false;
  const flag = meta.isSailGpCsv;
  if (flag === true || flag === 1) return true;
  if (typeof flag === 'string' && ['true', '1', 'yes'].includes(flag.trim().toLowerCase())) return true;
  return norm(meta.sourceType) === 'influx';
}

export function normalizeManeuverSailGpFilterModeForType(type, tackMode, gybeMode) {
  const t = norm(type);
  if (t === 'tack') {
    const m = norm(tackMode);
    return m === 'mode3_only' || m === 'touch_and_go' ? m : 'off';
  }
  if (t === 'gybe') return norm(gybeMode) === 'mode3_only' ? 'mode3_only' : 'off';
  return 'off';
}

export function sailGpFilterLabel(mode) {
  if (mode === 'mode3_only') return 'Foiling';
  if (mode === 'touch_and_go') return 'Touch-and-go';
  return '';
}

// deps: portstarboardSourceUtils {resolveSailGpPortStarboardSource}, geoUtils {createLocalProjection},
// optional typeSpecsUtils, getSettings().
export function createManeuverProjectionRuntimeUtils(deps = {}) {
  if (!deps.portstarboardSourceUtils || typeof deps.portstarboardSourceUtils.resolveSailGpPortStarboardSource !== 'function') {
    throw new Error('Maneuver projection requires the Core port/starboard source policy');
  }
  if (!deps.geoUtils || typeof deps.geoUtils.createLocalProjection !== 'function') throw new Error('Maneuver projection requires canonical geoUtils');
  const specs = deps.typeSpecsUtils || deps.typeSpecs || null;
  const resolveSource = (settings) => String(deps.portstarboardSourceUtils.resolveSailGpPortStarboardSource(settings?.sailGpPortStarboardSource) ?? '');

  function normalizeManeuverType(type, fallback = 'tack') {
    const t = norm(type);
    if (t.startsWith('moment:')) return t;
    if (specs) return specs.normalizeType(t, fallback);
    return t === 'gybe' ? 'gybe' : fallback;
  }
  const getManeuverTypeSpec = (type, runtimeSpecs) => (specs ? specs.getSpec(normalizeManeuverType(type), runtimeSpecs) : fallbackTypeSpec(type));

  function getManeuverWindowSecForType(type, settings = {}, runtimeSpecs = undefined) {
    const spec = getManeuverTypeSpec(type, runtimeSpecs);
    if (spec.family !== 'side_change') {
      const w = spec.defaultWindowSec || {};
      return { pre: Math.max(0, Math.abs(orDefault(w.focusStart, orDefault(w.start, 0)))), post: Math.max(0, orDefault(w.focusEnd, orDefault(w.end, 0))) };
    }
    const gybe = spec.type === 'gybe';
    const pick = (value, fallback) => {
      const n = finite(value);
      return clamp(Number.isFinite(n) && n !== 0 ? n : fallback, 0, 60);
    };
    return {
      pre: pick(gybe ? settings.maneuverGybePreSec : settings.maneuverTackPreSec, 5),
      post: pick(gybe ? settings.maneuverGybePostSec : settings.maneuverTackPostSec, 15),
    };
  }
  const getManeuverMinAngleForType = (type, settings = {}) => (normalizeManeuverType(type) === 'gybe'
    ? clamp(orDefault(settings.maneuverGybeMinAngleDeg, 20), 5, 90) : clamp(orDefault(settings.maneuverTackMinAngleDeg, 45), 5, 90));
  const getManeuverMinLateralDistForType = (type, settings = {}) => clamp(orDefault(normalizeManeuverType(type) === 'gybe'
    ? settings.maneuverGybeMinLateralDistBL : settings.maneuverTackMinLateralDistBL, 1), 0, 20);

  function buildManeuverDatasetKey(windAngle, settings = {}) {
    const s = settings;
    const r = (v, d) => String(Math.round(orDefault(v, d)));
    const one = (v, d) => orDefault(v, d).toFixed(1);
    return [
      `w:${normalizedWindKey(windAngle)}`,
      `ta:${r(s.maneuverTackMinAngleDeg, 45)}`, `tl:${one(s.maneuverTackMinLateralDistBL, 1)}`,
      `ga:${r(s.maneuverGybeMinAngleDeg, 20)}`, `gl:${one(s.maneuverGybeMinLateralDistBL, 1)}`,
      `ge:${s.maneuverGybeEnabled === false ? 0 : 1}`,
      `tg:${r(s.maneuverTackMinGapSec, 5)}`, `gg:${r(s.maneuverGybeMinGapSec, 5)}`,
      `tp:${r(s.maneuverTackPreSec, 5)}`, `tq:${r(s.maneuverTackPostSec, 15)}`, `tsb:${r(s.maneuverTackSailBeforeSec, 20)}`, `tsa:${r(s.maneuverTackSailAfterSec, 20)}`,
      `gp:${r(s.maneuverGybePreSec, 5)}`, `gq:${r(s.maneuverGybePostSec, 15)}`, `gsb:${r(s.maneuverGybeSailBeforeSec, 20)}`, `gsa:${r(s.maneuverGybeSailAfterSec, 20)}`,
      `rp:${r(s.maneuverRoundingPreSec, 10)}`, `rq:${r(s.maneuverRoundingPostSec, 10)}`,
      `stp:${r(s.maneuverSailGpTransitionPreSec, 5)}`, `stq:${r(s.maneuverSailGpTransitionPostSec, 5)}`,
      `sgpps:${resolveSource(s)}`,
    ].join('|');
  }

  // The selection identity: per log its id, selected rows, first and last time and ranges.
  function buildSelectionIdentity(selectionPayload) {
    const logs = Array.isArray(selectionPayload?.logs) ? selectionPayload.logs : [];
    if (logs.length === 0) return 'logs:0';
    const t = (v) => (Number.isFinite(finite(v)) ? String(Math.round(finite(v))) : 'na');
    return logs.map((log) => {
      const ranges = Array.isArray(log.selectedTsRanges) ? log.selectedTsRanges : [];
      return [log.logId || '-', `n:${Math.round(orDefault(log.selectedCount, 0))}`, `t0:${t(log.minTs)}`, `t1:${t(log.maxTs)}`, `r:${ranges.length}`,
        `r0:${t(ranges[0]?.[0] ?? ranges[0]?.fromTs)}`, `r1:${t(ranges[ranges.length - 1]?.[1] ?? ranges[ranges.length - 1]?.toTs)}`].join('|');
    }).join(',');
  }

  function buildManeuverPreparedKey({ pointsRevision, selectedKey, selectionPayload, windAngle, activeType, boatFilterLogId, settings = {} } = {}) {
    const s = settings;
    const type = normalizeManeuverType(activeType);
    const identity = buildSelectionIdentity(selectionPayload);
    const win = getManeuverWindowSecForType(type, s);
    const gap = orDefault(type === 'gybe' ? s.maneuverGybeMinGapSec : s.maneuverTackMinGapSec, 5);
    const one = (v, d) => orDefault(v, d).toFixed(1);
    const wind = finite(windAngle);
    return [
      String(orDefault(pointsRevision, 0)), `sel:${selectedKey || identity}`, `payload:${identity}`, `w:${Number.isFinite(wind) ? Math.round(wind) : 'na'}`,
      `type:${type}`, `boat:${boatFilterLogId || '__all'}`, `a:${getManeuverMinAngleForType(type, s)}`, `l:${getManeuverMinLateralDistForType(type, s).toFixed(1)}`,
      `ge:${s.maneuverGybeEnabled === false ? 0 : 1}`, `gap:${Math.max(1000, gap * 1000)}`, `pre:${win.pre}`, `post:${win.post}`,
      `sgpf:${normalizeManeuverSailGpFilterModeForType(type, s.maneuverSailGpSideChangeFilterMode, s.maneuverSailGpGybeFilterMode)}`,
      `tgahtw:${s.maneuverTouchAndGoMode2AfterHtwOnly === false ? 0 : 1}`,
      `tgm2min:${one(s.maneuverTouchAndGoMode2MinSec, 1)}`, `tgm2:${one(s.maneuverTouchAndGoMode2MaxSec, 3)}`,
      `tgm3exit:${one(s.maneuverTouchAndGoMode3ExitSec, 5)}`, `tgforgive:${one(s.maneuverTouchAndGoQuickChangeForgivenessSec, 1)}`,
      `sgpps:${resolveSource(s)}`,
    ].join('|');
  }

  function getAvailableManeuverTypes(summaries = [], { gybeEnabled = true } = {}) {
    const runtime = {};
    for (const summary of summaries) {
      for (const [k, v] of Object.entries(summary?.typeSpecs || {})) runtime[norm(k)] = v;
    }
    const ids = specs ? specs.getAllSpecs(runtime).map((s) => s.type) : [...BUILT_IN_TYPES];
    const out = [];
    for (const id of ids.map((t) => normalizeManeuverType(t))) {
      if (!id || out.includes(id) || (id === 'gybe' && !gybeEnabled)) continue;
      out.push(id);
    }
    return out;
  }

  function getSideChangeOverlayTypes(type = 'all_side_change', { gybeEnabled = true } = {}) {
    const t = norm(type) || 'all_side_change';
    if (['all', 'both', 'all_side_change', 'side_change'].includes(t)) return gybeEnabled ? ['tack', 'gybe'] : ['tack'];
    if (t === 'gybe' && !gybeEnabled) return [];
    return [normalizeManeuverType(t)];
  }

  return Object.freeze({
    getManeuverWindowSecForType, getManeuverMinAngleForType, getManeuverMinLateralDistForType,
    buildManeuverDatasetKey, buildManeuverPreparedKey, buildSelectionIdentity, getSideChangeOverlayTypes,
    normalizeManeuverType, getManeuverTypeSpec, getAvailableManeuverTypes, isSailGpLog,
  });
}
