// The density window's request and the adapted payload: series in painter order with their team
// labels, colours and curves, and the message shown instead of curves.
import { graphBoatColor } from '../../shared/boat-chart-color.js';

export function buildDistributionRequest(valueKey, settings, { bearingReference = 'true', speedUnit = 'kn' } = {}) {
  return {
    contractName: 'TillerwiseDistributionWindowRequest', contractVersion: 3, metricKey: valueKey || 'sog',
    layoutMode: settings.layoutMode, seriesMode: settings.seriesMode, cropLowPct: settings.cropLowPct, cropHighPct: settings.cropHighPct,
    bandwidthMultiplier: settings.bandwidthMultiplier, resolutionMode: settings.resolutionMode, manualGridPoints: settings.manualGridPoints,
    bearingReference: bearingReference === 'magnetic' ? 'magnetic' : 'true',
    speedUnit: speedUnit || 'kn',
  };
}

const teamLabel = (name) => (typeof name === 'string' && name.trim() !== '' ? name.trim() : 'Unnamed');
const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// colorFor(slot, theme): the boat-colour service.
export function adaptDistributionPayload(payload, { theme = 'dark', colorFor = graphBoatColor } = {}) {
  if (typeof colorFor !== 'function') throw new Error('Density presentation requires the canonical color owner');
  const fleet = payload.seriesMode === 'fleetCombined';
  const grid = Array.isArray(payload.gridValues) ? payload.gridValues.map(Number) : [];
  const series = (Array.isArray(payload.series) ? payload.series : [])
    .map((s, index) => ({ s, index }))
    .sort((a, b) => (Number(a.s.fleetRoleOrder) || 0) - (Number(b.s.fleetRoleOrder) || 0) || a.index - b.index)
    .map(({ s, index }) => {
      const number = Math.round(Number(s.boatNumber));
      const color = fleet ? (theme === 'light' ? '#28445B' : '#DBE9F4') : colorFor((Number.isFinite(number) ? number : index + 1) - 1, theme);
      return {
        logId: s.logId, label: teamLabel(s.teamName), tack: s.tack, fleetRole: s.fleetRole, fleetRoleOrder: Number(s.fleetRoleOrder) || 0, color,
        sampleCount: Number(s.sampleCount) || 0, croppedSampleCount: Number(s.croppedSampleCount) || 0,
        curve: { grid, density: Array.isArray(s.densityValues) ? s.densityValues.map(Number) : [], peakValue: finiteOrNull(s.peakValue),
          maximumDensity: Number(s.maximumDensity) || 0, bandwidth: finiteOrNull(s.bandwidth) },
      };
    });
  const metric = payload.metric ?? {};
  const selectedCount = Number(payload.selectedSampleCount) || 0;
  let emptyReason = typeof payload.emptyReason === 'string' ? payload.emptyReason : '';
  if (series.length === 0 && selectedCount === 0 && emptyReason === '') emptyReason = 'no_selected_samples';
  return {
    valueKey: metric.key || 'sog', displayKey: metric.displayKey || metric.key || 'sog', metric, layoutMode: payload.layoutMode, seriesMode: payload.seriesMode,
    selectedCount, visibleLogCount: Number(payload.visibleLogCount) || 0, unavailableValueLogs: Number(payload.unavailableMetricLogCount) || 0,
    classifiedSampleCount: Number(payload.classifiedSampleCount) || 0, unclassifiedSampleCount: Number(payload.unclassifiedSampleCount) || 0,
    emptyReason, domain: { min: finiteOrNull(payload.domainMinimum), max: finiteOrNull(payload.domainMaximum) },
    maxDensity: Number(payload.maximumDensity) || 0, gridPoints: Number(payload.gridPoints) || null, theme, series,
    availableMetricKeys: Array.isArray(payload.availableMetricKeys) ? payload.availableMetricKeys : [],
  };
}

// The text shown instead of curves, or "" when there are curves to draw.
export function distributionMessage(adapted, label) {
  if (!adapted) return 'Density Core returned no payload';
  if (adapted.coreError) return adapted.errorMessage || 'Density Core is unavailable';
  if (adapted.series.length === 0) {
    const reason = adapted.emptyReason;
    if (reason === 'no_open_logs') return 'No open logs';
    if (reason === 'no_visible_logs') return 'No visible boats';
    if (reason === 'tack_unavailable') return 'Port / Starboard needs tack data for the selected samples';
    if (reason === 'value_unavailable') return `${label} is unavailable in visible logs`;
    return `No selected ${label} samples`;
  }
  if (adapted.domain.min === null || adapted.domain.max === null || !(adapted.maxDensity > 0)) return `No density domain for ${label}`;
  return '';
}

// The sample-count lines (also the export legend).
export function sampleCountLines(adapted) {
  const sides = adapted.layoutMode === 'portStarboard';
  const lines = adapted.series.map((s) => `${s.label}${sides ? (s.tack === 'port' ? ' · Port' : s.tack === 'starboard' ? ' · Starboard' : '') : ''}: ${s.sampleCount}`);
  if (sides) lines.push(`Unclassified: ${adapted.unclassifiedSampleCount}`);
  return lines;
}
