// The page's owner of the track window settings: normalisation by the page's rules, the stored
// document "tiw:trackWindowSettings:v5" with its view, migration of the older keys, the colour
// configuration view of the percentile settings and the line-thickness and sea-colour style.
import { TillerwiseTrackPresentationContract } from '../../services/track-scene/presentation-contract.js';

export const TRACK_SETTINGS_STORAGE_KEY = 'tiw:trackWindowSettings:v5';
export const TRACK_SETTINGS_CONTRACT = 'TillerwiseTrackWindowFeatureSettings';
export const TRACK_SETTINGS_VERSION = 5;
export const TRACK_SETTINGS_LEGACY_KEYS = Object.freeze([
  'tiw:trackWindowSettings:v4', 'tiw:trackWindowSettings:v3', 'tiw:trackWindowSettings:v2',
  'tiw:trackNewSettings:v1', 'tiw:trackNewColor:v1', 'tiw:trackDistance:v1', 'tiw:mapStyle:v1',
]);
const CONTRACT_UNAVAILABLE = 'Tillerwise Track presentation contract v7 is unavailable';

export function requireTrackPresentationContract(contract = TillerwiseTrackPresentationContract) {
  if (!contract || contract.contractName !== 'TillerwiseTrackPresentationContract' || contract.contractVersion !== 7
    || !contract.defaults || !contract.options) {
    throw new Error(CONTRACT_UNAVAILABLE);
  }
  return contract;
}

const CHOICE_OPTIONS = Object.freeze({
  boatRotationMode: 'boatRotationModes', boatLabelStyle: 'boatLabelStyles', distanceLineScope: 'distanceLineScopes',
  maneuverNumberMetricMode: 'maneuverNumberMetricModes', percentileScope: 'percentileScopes', teamNameMode: 'teamNameModes',
  podiumHaloStyle: 'podiumHaloStyles', gateBiasMode: 'gateBiasModes', percentilePalette: 'percentilePalettes',
  percentileRankDirection: 'percentileRankDirections', percentileIdentityMode: 'percentileIdentityModes', mapStyle: 'mapStyles',
});
const FLAGS_DEFAULT_ON = ['showValues', 'showDistanceLines', 'showMap', 'showManeuverNumbers', 'showSegmentWinners', 'showLegPodium'];
const DENSITIES = ['sparse', 'balanced', 'dense'];

const lowerTrim = (value) => (typeof value === 'string' ? value.trim().toLowerCase() : '');
const has = (object, key) => object !== null && typeof object === 'object' && Object.hasOwn(object, key) && object[key] !== undefined;
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// options: contract (default the page's frozen copy).
export function createTrackSettingsRules(contract = TillerwiseTrackPresentationContract) {
  const c = requireTrackPresentationContract(contract);
  const defaults = Object.freeze(Object.fromEntries(Object.entries(c.defaults).filter(([key]) => key !== 'zoom')));
  const values = (optionsKey) => (Array.isArray(c.options[optionsKey]) ? c.options[optionsKey].map((o) => o.value) : []);
  const choice = (value, field, fallback) => {
    const text = lowerTrim(value);
    return values(CHOICE_OPTIONS[field]).includes(text) ? text : fallback;
  };
  const alias = (field, text) => c.migration?.valueAliases?.[field]?.[text] ?? text;
  const range = (field) => c.options[field] ?? {};
  const clampRange = (value, field) => {
    const r = range(field);
    if (!finite(value)) return defaults[field];
    return Math.min(finite(r.maximum) ? r.maximum : value, Math.max(finite(r.minimum) ? r.minimum : value, value));
  };
  const clampRound = (value, field) => Math.round(clampRange(value, field));
  const flagOn = (source, key) => (has(source, key) ? source[key] !== false : defaults[key]);
  const zoomRange = c.options.zoom ?? { minimum: 0.2, maximum: 64 };
  const defaultZoom = finite(c.defaults.zoom) ? c.defaults.zoom : 1;
  const fitScale = finite(c.rendering?.fitScale) ? c.rendering.fitScale : 0.94;

  function normalizeFeatureSettings(input) {
    const s = input && typeof input === 'object' ? input : {};
    const oldPodium = typeof s.podiumStyle === 'string' ? c.migration?.podiumStyle?.[lowerTrim(s.podiumStyle)] ?? null : null;
    const out = {};
    out.showBoatShapes = has(s, 'showBoatShapes') ? s.showBoatShapes !== false : has(s, 'showBoats') ? s.showBoats !== false : defaults.showBoatShapes;
    for (const field of ['boatRotationMode', 'boatLabelStyle', 'distanceLineScope', 'maneuverNumberMetricMode', 'percentileScope']) {
      out[field] = choice(s[field], field, defaults[field]);
    }
    out.teamNameMode = choice(s.teamNameMode, 'teamNameMode', s.showTeamNames === false ? 'hidden' : defaults.teamNameMode);
    out.teamNameAbbreviationMaxChars = clampRound(s.teamNameAbbreviationMaxChars, 'teamNameAbbreviationMaxChars');
    out.teamNameAbbreviationMinChars = Math.min(clampRound(s.teamNameAbbreviationMinChars, 'teamNameAbbreviationMinChars'), out.teamNameAbbreviationMaxChars);
    out.teamNameFullMaxChars = clampRound(s.teamNameFullMaxChars, 'teamNameFullMaxChars');
    out.segmentWinnersSegmentCount = clampRound(s.segmentWinnersSegmentCount, 'segmentWinnersSegmentCount');
    out.showValuesAlongTrack = s.showValuesAlongTrack === true;
    out.showStartLineDistance = s.showStartLineDistance === true;
    out.valuesAlongTrackMetricKey = typeof s.valuesAlongTrackMetricKey === 'string' ? s.valuesAlongTrackMetricKey.trim() : '';
    for (const field of ['valuesAlongTrackDensityPercent', 'lineThickness', 'overlayTextScale']) out[field] = clampRange(s[field], field);
    const density = lowerTrim(s.valuesAlongTrackDensity);
    out.valuesAlongTrackDensity = DENSITIES.includes(density) ? density : 'balanced';
    for (const field of FLAGS_DEFAULT_ON) out[field] = flagOn(s, field);
    out.showPodiumBadges = has(s, 'showPodiumBadges') ? s.showPodiumBadges !== false
      : oldPodium && typeof oldPodium.showPodiumBadges === 'boolean' ? oldPodium.showPodiumBadges : defaults.showPodiumBadges;
    out.podiumHaloStyle = choice(s.podiumHaloStyle, 'podiumHaloStyle', oldPodium?.podiumHaloStyle ?? defaults.podiumHaloStyle);
    out.gateBiasMode = choice(alias('gateBiasMode', has(s, 'gateBiasMode') ? lowerTrim(s.gateBiasMode) : 'auto'), 'gateBiasMode', defaults.gateBiasMode);
    out.percentileColoringEnabled = has(s, 'percentileColoringEnabled') ? s.percentileColoringEnabled === true
      : has(s, 'enabled') ? s.enabled === true : defaults.percentileColoringEnabled;
    out.percentilePalette = choice(s.percentilePalette ?? s.palette, 'percentilePalette', defaults.percentilePalette);
    out.percentileRankDirection = choice(s.percentileRankDirection ?? s.rankDirection, 'percentileRankDirection', defaults.percentileRankDirection);
    out.percentileShades = clampRound(s.percentileShades ?? s.steps, 'percentileShades');
    out.percentileSmoothing = clampRound(s.percentileSmoothing ?? s.smoothing, 'percentileSmoothing');
    out.percentileIdentityMode = choice(alias('percentileIdentityMode', lowerTrim(s.percentileIdentityMode ?? s.identityMode)),
      'percentileIdentityMode', defaults.percentileIdentityMode);
    const provider = typeof s.mapProvider === 'string' ? s.mapProvider.trim() : '';
    out.mapProvider = provider === '' ? defaults.mapProvider : provider;
    out.mapStyle = choice(s.mapStyle, 'mapStyle', defaults.mapStyle);
    return out;
  }

  function normalizeView(input) {
    const v = input && typeof input === 'object' ? input : {};
    if (v.autoFit !== false) {
      return { autoFit: true, zoom: defaultZoom, panX: 0, panY: 0, manualBoundsHint: null, manualFitScalePct: null,
        centerXM: null, centerYM: null, pixelsPerMeter: null };
    }
    const zoom = finite(v.zoom) ? Math.min(zoomRange.maximum, Math.max(zoomRange.minimum, v.zoom)) : defaultZoom;
    const pct = v.manualFitScalePct;
    const centerX = v.centerXM ?? v.centerX;
    const centerY = v.centerYM ?? v.centerY;
    return {
      autoFit: false,
      zoom,
      panX: finite(v.panX) ? v.panX : 0,
      panY: finite(v.panY) ? v.panY : 0,
      manualBoundsHint: v.manualBoundsHint && typeof v.manualBoundsHint === 'object' ? JSON.parse(JSON.stringify(v.manualBoundsHint)) : null,
      manualFitScalePct: pct === null || pct === undefined ? null : finite(pct) ? Math.min(1, Math.max(0.05, pct)) : fitScale,
      centerXM: finite(centerX) ? centerX : null,
      centerYM: finite(centerY) ? centerY : null,
      pixelsPerMeter: finite(v.pixelsPerMeter) && v.pixelsPerMeter > 0 ? v.pixelsPerMeter : null,
    };
  }

  return Object.freeze({ contract: c, defaults, normalizeFeatureSettings, normalizeView });
}

export const TillerwiseTrackWindowFeatureSettingsDefaults = createTrackSettingsRules().defaults;

const parseJson = (text) => {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false, value: null };
  }
};

// options: storage, storageKey, initialSettings, initialView, contract, migrationService.
export function createTrackFeatureSettingsRuntime(options = {}) {
  const rules = createTrackSettingsRules(options.contract);
  const storage = options.storage ?? null;
  const storageKey = options.storageKey ?? TRACK_SETTINGS_STORAGE_KEY;
  let featureSettings = rules.normalizeFeatureSettings(options.initialSettings);
  let view = rules.normalizeView(options.initialView);

  const getState = () => ({ featureSettings: { ...featureSettings }, view: { ...view } });
  const getPersistenceSnapshot = () => ({
    contractName: TRACK_SETTINGS_CONTRACT, contractVersion: TRACK_SETTINGS_VERSION,
    featureSettings: { ...featureSettings }, view: { ...view },
  });

  function persist() {
    if (!storage || typeof storage.setItem !== 'function') return false;
    try {
      storage.setItem(storageKey, JSON.stringify(getPersistenceSnapshot()));
    } catch {
      return false;
    }
    for (const key of TRACK_SETTINGS_LEGACY_KEYS) {
      try {
        storage.removeItem?.(key);
      } catch {
        // a legacy key that cannot be removed is read again next time
      }
    }
    return true;
  }

  function applySnapshot(snapshot, { keepView = false } = {}) {
    const s = snapshot && typeof snapshot === 'object' ? snapshot : {};
    featureSettings = rules.normalizeFeatureSettings(s.featureSettings ?? s);
    if (!keepView && s.view !== undefined) view = rules.normalizeView(s.view);
    return getState();
  }

  const status = (fields) => ({ storageKey, targetVersion: TRACK_SETTINGS_VERSION, sourceVersion: null, ...fields });
  // A legacy entry as JSON; the old map style may also be stored as plain text.
  const readLegacy = (key) => {
    try {
      const text = storage.getItem(key);
      if (text === null || text === undefined) return null;
      const parsed = parseJson(text);
      if (parsed.ok) return parsed.value;
      return key === 'tiw:mapStyle:v1' ? String(text) : null;
    } catch {
      return null;
    }
  };

  function restorePersistenceState() {
    if (!storage || typeof storage.getItem !== 'function') return status({ status: 'unavailable', reason: 'canonical_storage_unavailable' });
    let text;
    try {
      text = storage.getItem(storageKey);
    } catch {
      return status({ status: 'failed', reason: 'canonical_read_failed' });
    }
    if (text === null || text === undefined) return status({ status: 'defaulted' });
    const parsed = parseJson(text);
    if (!parsed.ok) return status({ status: 'rejected', reason: 'canonical_snapshot_invalid_json' });
    const doc = parsed.value;
    if (!doc || typeof doc !== 'object' || doc.contractName !== TRACK_SETTINGS_CONTRACT || doc.contractVersion !== TRACK_SETTINGS_VERSION
      || !doc.featureSettings || typeof doc.featureSettings !== 'object') {
      const version = doc && typeof doc === 'object' && Number.isFinite(doc.contractVersion) ? doc.contractVersion : null;
      return status({ status: 'rejected', reason: 'canonical_snapshot_invalid_contract', sourceVersion: version });
    }
    featureSettings = rules.normalizeFeatureSettings(doc.featureSettings);
    view = rules.normalizeView(doc.view);
    const oldStyle = readLegacy('tiw:mapStyle:v1');
    const oldStyleValue = typeof oldStyle === 'string' ? oldStyle : oldStyle?.mapStyle;
    if (oldStyleValue !== undefined && oldStyleValue !== null) {
      featureSettings = rules.normalizeFeatureSettings({ ...featureSettings, mapStyle: oldStyleValue });
      return persist() ? status({ status: 'migrated', sourceVersion: 1 })
        : status({ status: 'failed', reason: 'legacy_map_style_write_failed', sourceVersion: 1 });
    }
    return status({ status: 'restored', sourceVersion: TRACK_SETTINGS_VERSION });
  }

  function migrateLegacyState() {
    if (!storage || typeof storage.getItem !== 'function') return status({ status: 'unavailable', reason: 'canonical_storage_unavailable' });
    try {
      if (storage.getItem(storageKey) !== null && storage.getItem(storageKey) !== undefined) {
        return status({ status: 'defaulted', reason: 'canonical_snapshot_present' });
      }
    } catch {
      return status({ status: 'failed', reason: 'canonical_read_failed' });
    }
    const versioned = ['tiw:trackWindowSettings:v4', 'tiw:trackWindowSettings:v3', 'tiw:trackWindowSettings:v2']
      .map(readLegacy).find((doc) => doc && typeof doc === 'object' && doc.featureSettings && typeof doc.featureSettings === 'object');
    const v1 = readLegacy('tiw:trackNewSettings:v1');
    const coreOverlay = versioned?.featureSettings ?? (v1 && typeof v1.coreOverlay === 'object' ? v1.coreOverlay : null);
    const legacyView = versioned?.view ?? (v1 && typeof v1.view === 'object' ? v1.view : null);
    const color = readLegacy('tiw:trackNewColor:v1');
    const distance = readLegacy('tiw:trackDistance:v1');
    const oldStyle = readLegacy('tiw:mapStyle:v1');
    const styleValue = lowerTrim(typeof oldStyle === 'string' ? oldStyle : oldStyle?.mapStyle);
    const mapStyles = (rules.contract.options.mapStyles ?? []).map((o) => o.value);
    const parts = { trackNewCoreOverlay: coreOverlay, trackNewView: legacyView, trackNewColorState: color, trackDistanceState: distance };
    if (options.migrationService && typeof options.migrationService.migrate === 'function') {
      try {
        const result = options.migrationService.migrate({ owner: 'track-window-settings', targetVersion: TRACK_SETTINGS_VERSION,
          fields: Object.keys(parts), preferred: parts });
        if (result && (result.status === 'migrated' || result.status === 'failed')) return result;
      } catch {
        // the direct parts below still apply
      }
    }
    if (!coreOverlay && !legacyView && !color && !distance && !mapStyles.includes(styleValue)) return status({ status: 'defaulted' });
    const merged = { ...(coreOverlay ?? {}) };
    if (distance && typeof distance === 'object') {
      for (const key of ['showLegPodium', 'podiumStyle', 'gateBiasMode']) if (has(distance, key)) merged[key] = distance[key];
    }
    if (color && typeof color === 'object') {
      const names = { enabled: 'percentileColoringEnabled', palette: 'percentilePalette', percentileScope: 'percentileScope',
        rankDirection: 'percentileRankDirection', steps: 'percentileShades', smoothing: 'percentileSmoothing', identityMode: 'percentileIdentityMode' };
      for (const [from, to] of Object.entries(names)) if (has(color, from)) merged[to] = color[from];
    }
    if (mapStyles.includes(styleValue)) merged.mapStyle = styleValue;
    featureSettings = rules.normalizeFeatureSettings(merged);
    if (legacyView) view = rules.normalizeView(legacyView);
    return persist() ? status({ status: 'migrated', sourceVersion: 1 }) : status({ status: 'failed', reason: 'canonical_write_failed', sourceVersion: 1 });
  }

  const owner = Object.freeze({
    storageKey,
    normalizeFeatureSettings: rules.normalizeFeatureSettings,
    normalizeView: rules.normalizeView,
    getFeatureSettings: () => ({ ...featureSettings }),
    getView: () => ({ ...view }),
    getState,
    setFeatureSettings(patch, { persist: save = false } = {}) {
      featureSettings = rules.normalizeFeatureSettings({ ...featureSettings, ...(patch ?? {}) });
      if (save) persist();
      return getState();
    },
    setView(next, { persist: save = false } = {}) {
      view = rules.normalizeView(next);
      if (save) {
        if (typeof storage?.updateOutsideSettings === 'function') {
          try {
            storage.updateOutsideSettings(storageKey, (doc) => ({ ...(doc ?? {}), view: { ...view } }));
          } catch {
            // the save below writes the view too
          }
        }
        persist();
      }
      return getState();
    },
    getPersistenceSnapshot,
    persist,
    applySnapshot,
    restorePersistenceState,
    migrateLegacyState,
  });
  if (typeof storage?.registerSettings === 'function') {
    storage.registerSettings(storageKey, { read: getPersistenceSnapshot, preview: (snapshot) => applySnapshot(snapshot, { keepView: true }) });
  }
  return owner;
}

// The percentile colour settings as one colour configuration, beside the two metric keys.
export function createTrackOptionsRuntime(options = {}) {
  const owner = options.owner;
  if (!owner || typeof owner.getFeatureSettings !== 'function') throw new Error('Track feature-settings owner is unavailable');
  const cleanKey = (value) => (typeof value === 'string' ? value.trim().toLowerCase() : '');
  const boatLabelValueKey = () => cleanKey(options.getBoatLabelValueKey?.()) || 'sog';
  const trackColorValueKey = () => cleanKey(options.getTrackColorValueKey?.()) || 'vmg';
  let colorMetricKey = null;

  function normalizeColorConfig(input) {
    const c = input && typeof input === 'object' ? input : {};
    const round = (value, lo, hi, fallback) => (Number.isFinite(value) ? Math.min(hi, Math.max(lo, Math.round(value))) : fallback);
    return {
      enabled: c.enabled === true,
      metricKey: cleanKey(c.metricKey) || trackColorValueKey() || 'vmg',
      palette: c.palette === 'green_red' ? 'green_red' : 'white_black',
      percentileScope: c.percentileScope === 'fleet' ? 'fleet' : 'per_boat',
      rankDirection: c.rankDirection === 'lower_better' ? 'lower_better' : 'higher_better',
      steps: round(c.steps, 3, 20, 10),
      smoothing: round(c.smoothing, 0, 100, 0),
      identityMode: ['outline', 'dots', 'off'].includes(c.identityMode) ? c.identityMode : 'outline',
    };
  }
  function getColorConfig() {
    const s = owner.getFeatureSettings();
    return normalizeColorConfig({ enabled: s.percentileColoringEnabled, metricKey: colorMetricKey ?? trackColorValueKey(),
      palette: s.percentilePalette, percentileScope: s.percentileScope, rankDirection: s.percentileRankDirection,
      steps: s.percentileShades, smoothing: s.percentileSmoothing, identityMode: s.percentileIdentityMode });
  }
  return Object.freeze({
    getState: () => ({ featureSettings: owner.getFeatureSettings(), boatLabelValueKey: boatLabelValueKey(), trackColorValueKey: trackColorValueKey() }),
    getFeatureSettings: () => owner.getFeatureSettings(),
    setFeatureSettings: (patch, opts) => owner.setFeatureSettings(patch, opts),
    getColorConfig,
    normalizeColorConfig,
    setColorConfig(patch, opts = {}) {
      const next = normalizeColorConfig({ ...getColorConfig(), ...(patch ?? {}) });
      colorMetricKey = next.metricKey;
      owner.setFeatureSettings({ percentileColoringEnabled: next.enabled, percentilePalette: next.palette, percentileScope: next.percentileScope,
        percentileRankDirection: next.rankDirection, percentileShades: next.steps, percentileSmoothing: next.smoothing,
        percentileIdentityMode: next.identityMode }, opts);
      return getColorConfig();
    },
    getLineThickness: () => owner.getFeatureSettings().lineThickness,
    setLineThickness: (value, opts) => owner.setFeatureSettings({ lineThickness: value }, opts).featureSettings.lineThickness,
    persist: () => owner.persist(),
  });
}

// Line thickness and sea colour of the track window.
export function createTrackStyleRuntime(options = {}) {
  const contract = requireTrackPresentationContract(options.contract);
  const defaultSeaColor = contract.rendering?.seaBackground ?? '#9fd4e1';
  const range = contract.options.lineThickness ?? { minimum: 0.8, maximum: 8 };
  const normalizeTrackLineThickness = (value) => (typeof value === 'number' && Number.isFinite(value)
    ? Math.min(range.maximum, Math.max(range.minimum, value)) : contract.defaults.lineThickness);
  const normalizeTrackNewSeaColor = (value, fallback = defaultSeaColor) => {
    const text = typeof value === 'string' ? value.trim() : '';
    return text === '' ? fallback : text;
  };
  return Object.freeze({
    defaultSeaColor,
    normalizeTrackLineThickness,
    normalizeTrackNewSeaColor,
    style: Object.freeze({
      getSeaColor: () => {
        let given = null;
        try {
          given = typeof options.getSeaColor === 'function' ? options.getSeaColor() : null;
        } catch {
          given = null;
        }
        return normalizeTrackNewSeaColor(given, defaultSeaColor);
      },
    }),
  });
}
