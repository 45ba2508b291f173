// The user's special-moment definitions as the page keeps and sends them: normalised the way the
// core normalises them again, signed for the maneuver dataset key, and presented as "moment:"
// types. Detection itself runs only in the core.

const SIDE_PART = /_(ww|lw)(_|$)/;

const num = (value) => (typeof value === 'number' ? value : (typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN));
const text = (value) => (value === undefined || value === null ? '' : String(value));

// The shortest decimal form of a finite number, "-" otherwise.
const shortest = (value) => (Number.isFinite(value) ? String(value) : '-');

function roundHalfUp(value, digits) {
  const scale = 10 ** digits;
  return Math.floor(value * scale + 0.5) / scale;
}

function titleWords(key) {
  return key.split('_').filter((w) => w !== '').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(' ');
}

export function createSpecialMomentDefinitionUtils() {
  const cleanKey = (value, deps = {}) => {
    if (typeof deps.cleanCsvHeader === 'function') return text(deps.cleanCsvHeader(text(value)));
    return text(value).trim().toLowerCase();
  };

  const clamp = (value, min, max, fallback) => {
    const n = num(value);
    if (!Number.isFinite(n)) return fallback;
    return Math.min(max, Math.max(min, n));
  };

  const normalizeId = (value, index) => {
    const id = text(value).trim().toLowerCase().replace(/[^a-z0-9_:-]+/g, '_').replace(/^_+|_+$/g, '');
    if (id !== '') return id;
    const i = Number.isFinite(Number(index)) ? Math.round(Number(index)) : 0;
    return `sm_${Math.max(1, i + 1)}`;
  };

  const isMomentType = (type) => text(type).trim().toLowerCase().startsWith('moment:');
  const normalizeKind = (value) => (text(value).trim().toLowerCase() === 'travel' ? 'travel' : 'threshold');
  const normalizeTravelDirection = (value) => {
    const v = text(value).trim().toLowerCase();
    return v === 'rising' || v === 'falling' ? v : 'either';
  };

  const formatDefinitionValue = (metricKey, value, deps = {}) => {
    if (typeof deps.formatDefinitionValue === 'function') {
      const shown = text(deps.formatDefinitionValue(metricKey, value));
      if (shown !== '') return shown;
    }
    const n = num(value);
    if (!Number.isFinite(n)) return '0';
    return String(roundHalfUp(n, Math.abs(n) >= 100 ? 1 : 2));
  };

  const hasSidePart = (key) => SIDE_PART.test(key);

  function registryRow(key, deps) {
    if (typeof deps.getValueInfoRowMeta !== 'function' || key === '') return null;
    const row = deps.getValueInfoRowMeta(key);
    return row && typeof row === 'object' ? row : null;
  }

  function windDependencyOf({ metricKey, compareKey, compareMode }, deps) {
    if (metricKey === '') return 'stable';
    const recalc = typeof deps.getWindRecalcValues === 'function' ? deps.getWindRecalcValues() : null;
    const inRecalc = (key) => Boolean(recalc && typeof recalc.has === 'function' && recalc.has(key));
    const projected = hasSidePart(compareKey);
    const recalculated = inRecalc(compareKey) || inRecalc(metricKey);
    if (compareMode !== 'original') return projected || recalculated ? 'dependent' : 'stable';
    const row = registryRow(metricKey, deps) || registryRow(compareKey, deps);
    const pointmode = text(row?.pointmode).toLowerCase();
    const isWindward = typeof deps.isWindwardValue === 'function'
      && (deps.isWindwardValue(metricKey) === true || deps.isWindwardValue(compareKey) === true);
    const windwardLike = pointmode.includes('windward') || pointmode.includes('wwlw') || isWindward || compareKey.endsWith('_windward');
    return windwardLike || projected || recalculated ? 'dependent' : 'stable';
  }

  function buildTypeSpec(definition) {
    const d = definition && typeof definition === 'object' ? definition : {};
    const metricKey = text(d.metricKey);
    const pre = Number.isFinite(d.preSec) ? d.preSec : 10;
    const post = Number.isFinite(d.postSec) ? d.postSec : 10;
    const column = metricKey === '' ? 'value' : metricKey;
    const columns = ['time', 'boat', 'transition', column];
    if (d.kind === 'travel') columns.push('traveldurationsec', 'traveltimeoutsec');
    return {
      type: text(d.type),
      family: 'special_moment',
      label: text(d.label) || 'Special Moment',
      shortLabel: text(d.shortLabel) || 'Moment',
      crossLabel: '',
      defaultGraphValues: metricKey === '' ? ['sog'] : [metricKey],
      defaultWindowSec: { start: -pre, end: post, focusStart: -Math.min(pre, 5), focusEnd: Math.min(post, 15) },
      listColumnOrder: columns,
      supportsTypicalTrack: true,
      supportsSameSideMirror: false,
    };
  }

  function normalizeDefinition(raw, deps = {}, index = 0) {
    if (!raw || typeof raw !== 'object') return null;
    const metricKey = cleanKey(raw.metricKey, deps);
    if (metricKey === '') return null;
    const kind = normalizeKind(raw.kind);
    const mode = text(raw.compareMode).trim().toLowerCase();
    const compareMode = mode === 'normal' || mode === 'absolute' ? mode : 'original';
    const dir = text(raw.direction).trim().toLowerCase();
    const direction = dir === 'rising' || dir === 'falling' ? dir : 'either';
    const travelDirection = normalizeTravelDirection(raw.travelDirection);
    let compareKey;
    if (compareMode === 'original') {
      const resolved = typeof deps.resolveWindowMetricLeanKey === 'function' ? deps.resolveWindowMetricLeanKey(metricKey) : metricKey;
      compareKey = cleanKey(resolved, deps);
    } else if (hasSidePart(metricKey)) {
      compareKey = metricKey;
    } else {
      compareKey = metricKey.replace(/_(windward|legwise)$/, '');
    }
    const row = registryRow(metricKey, deps);
    const metricLabel = text(row?.showname).trim() || text(row?.abbreviation).trim() || titleWords(metricKey);
    const unitLabel = typeof deps.getDefinitionValueUnitLabel === 'function' ? text(deps.getDefinitionValueUnitLabel(metricKey)).trim() : '';
    const def = {
      id: normalizeId(raw.id, index),
      kind, enabled: raw.enabled !== false, metricKey, metricLabel, unitLabel, compareMode, direction, travelDirection,
      threshold: 0, thresholdDisplay: '', startValue: NaN, endValue: NaN, startValueDisplay: '', endValueDisplay: '', timeoutSec: 0,
      preSec: clamp(raw.preSec, 0, 60, 10), postSec: clamp(raw.postSec, 0, 60, 10),
      guardEnabled: raw.guardEnabled === true,
      guardBeforeSec: clamp(raw.guardBeforeSec, 0, 60, 10), guardAfterSec: clamp(raw.guardAfterSec, 0, 60, 10),
      compareKey, windDependency: 'stable',
    };
    const prefix = `${metricLabel}${compareMode === 'absolute' ? ' abs' : ''}`;
    if (kind === 'travel') {
      let start = num(raw.startValue);
      let end = num(raw.endValue);
      const timeout = num(raw.timeoutSec);
      if (!Number.isFinite(start) || !Number.isFinite(end) || Math.abs(start - end) <= 1e-9 || !(timeout > 0)) return null;
      if ((travelDirection === 'rising' && start > end) || (travelDirection === 'falling' && start < end)) [start, end] = [end, start];
      def.startValue = start;
      def.endValue = end;
      def.timeoutSec = clamp(timeout, 0.1, 600, 10);
      def.startValueDisplay = formatDefinitionValue(metricKey, start, deps);
      def.endValueDisplay = formatDefinitionValue(metricKey, end, deps);
      def.label = `${prefix} ${def.startValueDisplay}${travelDirection === 'either' ? '<->' : '->'}${def.endValueDisplay} travel`;
    } else {
      const threshold = num(raw.threshold);
      def.threshold = Number.isFinite(threshold) ? threshold : 0;
      def.thresholdDisplay = formatDefinitionValue(metricKey, def.threshold, deps);
      const sign = direction === 'rising' ? '>' : direction === 'falling' ? '<' : '@';
      def.label = `${prefix}${sign}${def.thresholdDisplay} cross`;
    }
    const configured = text(raw.label).trim();
    if (configured !== '') def.label = configured;
    def.shortLabel = text(raw.shortLabel).trim() || def.label;
    def.windDependency = windDependencyOf(def, deps);
    def.type = `moment:${def.id}`;
    def.typeSpec = buildTypeSpec(def);
    return def;
  }

  function normalizeDefinitions(list, deps = {}) {
    const out = [];
    const seen = new Set();
    (Array.isArray(list) ? list : []).forEach((raw, index) => {
      const def = normalizeDefinition(raw, deps, index);
      if (!def || seen.has(def.id)) return;
      seen.add(def.id);
      out.push(def);
    });
    return out;
  }

  const signatureOf = (d) => [d.id, d.kind, d.enabled ? '1' : '0', d.metricKey, d.compareMode, d.direction, d.travelDirection,
    shortest(d.threshold), shortest(d.startValue), shortest(d.endValue), shortest(Number.isFinite(d.timeoutSec) ? d.timeoutSec : 0),
    shortest(d.preSec), shortest(d.postSec), d.guardEnabled ? '1' : '0', shortest(d.guardBeforeSec), shortest(d.guardAfterSec),
    d.windDependency].join(':');

  function buildSignature(definitions, options = {}) {
    const dependency = options.dependency;
    const all = normalizeDefinitions(definitions, options.deps || {});
    const kept = dependency === 'stable' || dependency === 'dependent' ? all.filter((d) => d.windDependency === dependency) : all;
    return kept.map(signatureOf).sort().join('|');
  }

  return Object.freeze({
    cleanKey, clamp, normalizeId, isMomentType, normalizeKind, normalizeTravelDirection, formatDefinitionValue,
    normalizeDefinition, normalizeDefinitions, buildSignature, buildTypeSpec,
  });
}
