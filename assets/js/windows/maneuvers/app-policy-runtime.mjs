// The page settings turned into the maneuver detection configuration and its dataset key, and the
// type rules the maneuver windows apply on top of the projection runtime.
import { normalizedWindKey } from './projection-runtime.js';

const SAILGP_TRANSITIONS = new Set(['h2h1', 'h1f', 'h2f']);
const ROUNDINGS = new Set(['roundup', 'bearaway', 'reachtodw']);
// The fields a special-moment definition carries to the core.
const MOMENT_FIELDS = ['id', 'kind', 'enabled', 'metricKey', 'metricLabel', 'unitLabel', 'compareMode', 'direction', 'travelDirection', 'threshold',
  'thresholdDisplay', 'startValue', 'endValue', 'startValueDisplay', 'endValueDisplay', 'timeoutSec', 'preSec', 'postSec', 'guardEnabled',
  'guardBeforeSec', 'guardAfterSec', 'compareKey', 'windDependency', 'label', 'shortLabel'];

const norm = (value) => (value === undefined || value === null ? '' : String(value)).trim().toLowerCase();
const num = (value, fallback) => {
  if (value === null || value === undefined || value === '') return fallback;
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
};
const halfSeconds = (value, fallback) => Math.min(60, Math.max(0, Math.round(num(value, fallback) * 2) / 2));

export function momentConfigOf(definition) {
  const out = {};
  for (const key of MOMENT_FIELDS) {
    const value = definition[key];
    if (typeof value === 'number' && !Number.isFinite(value)) continue;
    if (value !== undefined) out[key] = value;
  }
  if (definition.kind !== 'travel') {
    delete out.timeoutSec;
    delete out.startValueDisplay;
    delete out.endValueDisplay;
  }
  return out;
}

// deps: projectionUtils, actions {normalizePortStarboardSource, getSettings, getRuntimeTypeSpecs,
// isPrivateFeatureEnabled}, optional typeSpecsUtils, specialMomentUtils, specialMomentDeps().
export function createManeuverAppPolicyRuntime(deps = {}) {
  const p = deps.projectionUtils;
  if (!p || typeof p.getManeuverTypeSpec !== 'function') throw new Error('Maneuver app policy requires the projection runtime');
  if (typeof p.buildManeuverDatasetKey !== 'function') throw new Error('Maneuver app policy requires the projection dataset-key owner');
  if (typeof p.buildManeuverPreparedKey !== 'function') throw new Error('Maneuver app policy requires the prepared-key projection owner');
  const actions = deps.actions || {};
  if (typeof actions.normalizePortStarboardSource !== 'function') throw new Error('Maneuver app policy requires the Core port/starboard source policy');
  const settings = () => (typeof actions.getSettings === 'function' ? actions.getSettings() : null) || {};
  const runtimeSpecs = () => (typeof actions.getRuntimeTypeSpecs === 'function' ? actions.getRuntimeTypeSpecs() : null) || {};
  const moments = deps.specialMomentUtils || null;
  const momentDeps = () => (typeof deps.specialMomentDeps === 'function' ? deps.specialMomentDeps() : {}) || {};

  function normalizeType(type, fallback = 'tack') {
    const t = norm(type);
    if (t.startsWith('moment:')) return t;
    if (deps.typeSpecsUtils) return deps.typeSpecsUtils.normalizeType(t, fallback, runtimeSpecs());
    return t || norm(fallback) || 'tack';
  }
  const getRuntimeTypeSpec = (type) => runtimeSpecs()[normalizeType(type)] || null;
  const getTypeSpec = (type) => p.getManeuverTypeSpec(normalizeType(type), runtimeSpecs());
  const isSailGpTransitionType = (type) => getTypeSpec(type).family === 'sailgp_transition';
  const filterPrivateTypes = (types) => (actions.isPrivateFeatureEnabled?.() === true ? [...types] : types.filter((t) => !isSailGpTransitionType(typeof t === 'string' ? t : t.type)));

  function getWindowSecForType(type) {
    const t = normalizeType(type);
    const s = settings();
    if (SAILGP_TRANSITIONS.has(t)) return { pre: halfSeconds(s.maneuverSailGpTransitionPreSec, 5), post: halfSeconds(s.maneuverSailGpTransitionPostSec, 5) };
    if (ROUNDINGS.has(t)) return { pre: halfSeconds(s.maneuverRoundingPreSec, 10), post: halfSeconds(s.maneuverRoundingPostSec, 10) };
    return p.getManeuverWindowSecForType(t, s, runtimeSpecs());
  }
  const getMinAngleForType = (type) => p.getManeuverMinAngleForType(normalizeType(type), settings());
  const getMinLateralDistForType = (type) => p.getManeuverMinLateralDistForType(normalizeType(type), settings());
  const getMinGapSecForType = (type) => {
    const s = settings();
    return Math.min(60, Math.max(1, Math.round(num(normalizeType(type) === 'gybe' ? s.maneuverGybeMinGapSec : s.maneuverTackMinGapSec, 5))));
  };

  const normalizedMoments = () => (moments ? moments.normalizeDefinitions(settings().maneuverSpecialMoments, momentDeps()) : []);

  function buildSpecialMomentSignature(dependency, windAngle) {
    if (!moments) return '';
    const signature = moments.buildSignature(settings().maneuverSpecialMoments, { dependency, deps: momentDeps() });
    return dependency === 'dependent' ? `${signature}|w:${normalizedWindKey(windAngle)}` : signature;
  }

  const buildDatasetKey = (windAngle) => [p.buildManeuverDatasetKey(windAngle, { ...settings(), sailGpPortStarboardSource: actions.normalizePortStarboardSource(settings().sailGpPortStarboardSource) }),
    `sms:${buildSpecialMomentSignature('stable', windAngle)}`, `smd:${buildSpecialMomentSignature('dependent', windAngle)}`].join('|');

  function buildDetectionConfig(windAngle, options = {}) {
    const s = settings();
    const n = (key, fallback) => num(s[key], fallback);
    const type = (prefix) => ({
      minAngleDeg: n(`maneuver${prefix}MinAngleDeg`, prefix === 'Tack' ? 45 : 20),
      minLateralDistBL: n(`maneuver${prefix}MinLateralDistBL`, 1),
      preSec: n(`maneuver${prefix}PreSec`, 5),
      postSec: n(`maneuver${prefix}PostSec`, 15),
      sailBeforeSec: n(`maneuver${prefix}SailBeforeSec`, 20),
      sailAfterSec: n(`maneuver${prefix}SailAfterSec`, 20),
    });
    return Object.freeze({
      key: buildDatasetKey(windAngle),
      windKey: normalizedWindKey(windAngle),
      generation: Math.max(0, Math.round(num(options.generation, 0))),
      minTimeBetweenTacksSec: n('maneuverTackMinGapSec', 5),
      minTimeBetweenGybesSec: n('maneuverGybeMinGapSec', 5),
      tack: type('Tack'),
      gybe: { enabled: s.maneuverGybeEnabled !== false, ...type('Gybe') },
      roundingPreSec: n('maneuverRoundingPreSec', 10),
      roundingPostSec: n('maneuverRoundingPostSec', 10),
      sailGpTransitionPreSec: n('maneuverSailGpTransitionPreSec', 5),
      sailGpTransitionPostSec: n('maneuverSailGpTransitionPostSec', 5),
      sailGpTransitionPreStableSec: n('maneuverSailGpTransitionPreStableSec', 5),
      sailGpTransitionPreHiccupMaxSec: n('maneuverSailGpTransitionPreHiccupMaxSec', 3),
      sailGpPortStarboardSource: actions.normalizePortStarboardSource(s.sailGpPortStarboardSource),
      useSailGpTwaCrossing: s.maneuverUseSailGpTwaCrossing === true,
      specialMoments: normalizedMoments().map(momentConfigOf),
    });
  }

  const buildPreparedKey = (args = {}) => p.buildManeuverPreparedKey({ ...args, settings: { ...settings(), sailGpPortStarboardSource: actions.normalizePortStarboardSource(settings().sailGpPortStarboardSource) } });

  return Object.freeze({
    buildDetectionConfig, buildDatasetKey, buildPreparedKey, buildSpecialMomentSignature, filterPrivateTypes,
    getMergedRuntimeTypeSpecs: () => (deps.typeSpecsUtils ? deps.typeSpecsUtils.getMergedSpecs(runtimeSpecs()) : { ...runtimeSpecs() }),
    getMinAngleForType, getMinGapSecForType, getMinLateralDistForType, getRuntimeTypeSpec, getTypeSpec, getWindowSecForType,
    isSailGpTransitionType, normalizeType,
  });
}
