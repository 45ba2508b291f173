// One-time moves of the page's older picker and per-feature settings keys into the host's shared
// feature settings. Each key is removed only once its feature reads back as applied.

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const finiteOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const firstDefined = (...values) => values.find((value) => value !== undefined);
const withoutUndefined = (record) => Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined));

export const PICKER_STATE_KEY = 'tiw:pickerState:v1';
export const POLAR_SETTINGS_KEY = 'tiw:polarSettings:v1';
export const FILTER_PREFS_KEY = 'tiw:filterPrefs:v1';

const RACE_FIELDS = Object.freeze(['sharedDayLegs', 'minLegDistM', 'minLegChangeMs', 'offsetLegMode', 'markSearchWindowMs',
  'minOffsetLengthBL', 'minLoopReachLengthM', 'sailGpLegSource']);
const MANEUVER_KIND_FIELDS = Object.freeze(['minAngleDeg', 'minLateralDistBL', 'preSec', 'postSec', 'sailBeforeSec', 'sailAfterSec']);
const MANEUVER_COPIED = Object.freeze(['maneuverType', 'sailGpPortStarboardSource', 'maneuverUseSailGpTwaCrossing',
  'maneuverSailGpSideChangeFilterMode', 'maneuverRequireSailGpMode3Only', 'maneuverSailGpGybeFilterMode',
  'maneuverTouchAndGoMode2AfterHtwOnly', 'maneuverTouchAndGoMode2MinSec', 'maneuverTouchAndGoMode2MaxSec',
  'maneuverTouchAndGoMode3ExitSec', 'maneuverTouchAndGoQuickChangeForgivenessSec']);
const COMMON_POLAR_MODES = Object.freeze(['cluster_radius', 'density_threshold', 'top_percentage']);

export function mapDisplayPreferences({ speed, bearing, screenshots }) {
  return withoutUndefined({
    speedUnit: speed ? firstDefined(speed.speedUnit, speed.userSpeedUnit) : undefined,
    bearingReference: bearing ? bearing.bearingReference : undefined,
    screenshotLightMode: screenshots ? screenshots.lightMode === true : undefined,
  });
}

export function mapRaceCalculation(stored) {
  const out = { windAngleSource: 'atw' };
  for (const field of RACE_FIELDS) if (stored[field] !== undefined) out[field] = stored[field];
  return out;
}

export function mapManeuverDetection(stored) {
  const kind = (name, prefix) => {
    const nested = isObject(stored[name]) ? stored[name] : {};
    return withoutUndefined(Object.fromEntries(MANEUVER_KIND_FIELDS.map((field) => [
      field, firstDefined(stored[`${prefix}${field[0].toUpperCase()}${field.slice(1)}`], nested[field]),
    ])));
  };
  const out = withoutUndefined({
    minTimeBetweenTacksSec: firstDefined(stored.minTimeBetweenTacksSec, stored.maneuverTackMinGapSec, stored.maneuverMinGapSec),
    minTimeBetweenGybesSec: firstDefined(stored.minTimeBetweenGybesSec, stored.maneuverGybeMinGapSec, stored.maneuverMinGapSec),
    gybeEnabled: firstDefined(stored.maneuverGybeEnabled, stored.gybeEnabled),
    tack: kind('tack', 'maneuverTack'),
    gybe: kind('gybe', 'maneuverGybe'),
    roundingPreSec: firstDefined(stored.maneuverRoundingPreSec, stored.roundingPreSec),
    roundingPostSec: firstDefined(stored.maneuverRoundingPostSec, stored.roundingPostSec),
    specialMoments: firstDefined(stored.maneuverSpecialMoments, stored.specialMoments),
  });
  for (const field of MANEUVER_COPIED) if (stored[field] !== undefined) out[field] = stored[field];
  return out;
}

export function mapPolarSettings(stored) {
  const speedFilter = isObject(stored.speedFilter) ? stored.speedFilter : {};
  return {
    displayMode: typeof stored.polarDisplayMode === 'string' && stored.polarDisplayMode !== '' ? stored.polarDisplayMode : 'dots',
    dotSizePx: finiteOr(stored.dotSizePx, 3.2),
    dotAlpha: finiteOr(stored.dotAlpha, 0.32),
    lowSpeedCutoffPercent: finiteOr(stored.lowSpeedCutoffPercent, 5),
    targetDotsEnabled: stored.targetDotsEnabled === true,
    circleRadiusKn: finiteOr(speedFilter.circleRadius, 1.5),
  };
}

const commonPolarMode = (mode) => (COMMON_POLAR_MODES.includes(mode) ? mode : 'top_percentage');
const commonPolarGrouping = (grouping) => (grouping === 'global' ? 'global' : 'boat');

export function mapAnalysisFilters(filterPrefs, polar) {
  const advanced = isObject(filterPrefs.advancedFilters) ? filterPrefs.advancedFilters : {};
  const common = isObject(advanced.commonPolar) ? advanced.commonPolar : {};
  const speedFilter = polar && isObject(polar.speedFilter) ? polar.speedFilter : {};
  return {
    polar: { filters: Array.isArray(speedFilter.filters) ? speedFilter.filters : [] },
    commonPolar: {
      enabled: common.enabled === true,
      mode: commonPolarMode(common.mode),
      grouping: commonPolarGrouping(common.grouping),
      sliderPct: finiteOr(common.sliderPct, 25),
    },
    commonPolarDefaults: {
      mode: commonPolarMode(filterPrefs.commonPolarDefaultMode),
      grouping: commonPolarGrouping(filterPrefs.commonPolarDefaultGrouping),
    },
  };
}

// The object stored as JSON text under `key`, or null (no storage, no text, not JSON, not an object).
export function readJsonObject(storage, key) {
  if (!storage) return null;
  try {
    const text = storage.getItem(key);
    if (text === null || text === undefined) return null;
    const value = JSON.parse(text);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

// Runs during loading, before anything else is queued: `commit` sends one command directly and
// `read` is the runtime's committed value of a feature (null while not applied).
export async function migrateLegacySettings({ storage, snapshot, read, commit, log }) {
  if (!storage) return;
  const picker = readJsonObject(storage, PICKER_STATE_KEY);
  const pickerRevision = finiteOr(snapshot().pickerState && snapshot().pickerState.revision, 0);
  if (picker && pickerRevision === 0) {
    await commit('picker', 'TillerwisePickerState', 1, picker);
    storage.removeItem(PICKER_STATE_KEY);
    log('[host-application] migrated picker state into the shared snapshot', 'INFO');
  }

  const owners = [];
  const speed = readJsonObject(storage, 'tiw:speedUnit:v1');
  const bearing = readJsonObject(storage, 'tiw:bearingReference:v1');
  const screenshots = readJsonObject(storage, 'tiw:exportScreenshots:v1');
  const plans = [];
  if (speed || bearing || screenshots) {
    plans.push({ id: 'display', contract: 'TillerwiseDisplayPreferences', version: 1,
      keys: ['tiw:speedUnit:v1', 'tiw:bearingReference:v1', 'tiw:exportScreenshots:v1'], value: mapDisplayPreferences({ speed, bearing, screenshots }) });
  }
  const race = readJsonObject(storage, 'tillerwise_leg_calc_prefs_v1');
  if (race) {
    plans.push({ id: 'race_setup', contract: 'TillerwiseRaceCalculationSettings', version: 1,
      keys: ['tillerwise_leg_calc_prefs_v1'], value: mapRaceCalculation(race) });
  }
  const maneuvers = readJsonObject(storage, 'tiw:maneuverAnalysis:v1');
  if (maneuvers) {
    plans.push({ id: 'maneuver_detection', contract: 'TillerwiseManeuverDetectionSettings', version: 1,
      keys: ['tiw:maneuverAnalysis:v1'], value: mapManeuverDetection(maneuvers) });
  }
  for (const plan of plans) {
    await commit(plan.id, plan.contract, plan.version, { ...(read(plan.id) || {}), ...plan.value });
    if (read(plan.id) !== null) {
      for (const key of plan.keys) storage.removeItem(key);
      owners.push(plan.id);
    }
  }
  if (owners.length > 0) log(`[host-application] migrated shared app settings owners=${owners.join(',')}`, 'INFO');

  const polar = readJsonObject(storage, POLAR_SETTINGS_KEY);
  const filters = readJsonObject(storage, FILTER_PREFS_KEY);
  if (!polar && !filters) return;
  if (polar && read('polar') === null) {
    await commit('polar', 'TillerwisePolarWindowFeatureSettings', 2, mapPolarSettings(polar));
  }
  if (read('filters') === null) {
    await commit('filters', 'TillerwiseAnalysisFiltersFeatureSettings', 2, mapAnalysisFilters(filters || {}, polar));
  }
  if (read('polar') === null || read('filters') === null) return;
  if (polar) storage.removeItem(POLAR_SETTINGS_KEY);
  if (filters) {
    const rest = { ...filters };
    delete rest.commonPolarDefaultMode;
    delete rest.commonPolarDefaultGrouping;
    if (isObject(rest.advancedFilters)) {
      rest.advancedFilters = { ...rest.advancedFilters };
      delete rest.advancedFilters.commonPolar;
    }
    storage.setItem(FILTER_PREFS_KEY, JSON.stringify(rest));
  }
  log('[host-application] migrated Polar and Common Polar settings into shared feature settings', 'INFO');
}
