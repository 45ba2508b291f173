// The density window's presentation contract: layout, defaults, limits, option labels, export
// policy and palette.

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

export const TillerwiseDistributionPresentationContract = deepFreeze({
  contractName: 'TillerwiseDistributionPresentationContract',
  contractVersion: 3,
  layout: { insetLeading: 48, insetTrailing: 16, insetTop: 24, insetBottom: 34, maxLegendEntries: 8, targetTickSpacingPx: 90, densityTickCount: 4 },
  defaults: {
    layoutMode: 'standard', seriesMode: 'byBoat', showSampleCounts: false, cropLowPct: 1, cropHighPct: 99, bandwidthMultiplier: 1,
    resolutionMode: 'auto', manualGridPoints: 200,
  },
  limits: { gridPoints: { min: 50, max: 500 }, bandwidthMultiplier: { min: 0.2, max: 5 } },
  options: {
    panelTitle: 'Density Settings',
    applyBehavior: 'live-preview-confirmed-commit',
    previewDebounceMs: 150,
    crop: { min: 0, max: 100, step: 0.5 },
    smoothing: { min: 0.2, max: 5, step: 0.1 },
    curvePoints: { min: 50, max: 500, step: 10 },
    seriesModes: [{ value: 'byBoat', label: 'By boat' }, { value: 'fleetCombined', label: 'Fleet combined' }],
    layouts: [{ value: 'standard', label: 'Standard' }, { value: 'portStarboard', label: 'Port / Starboard' }],
    resolutionModes: [{ value: 'auto', label: 'Auto' }, { value: 'manual', label: 'Manual' }],
    labels: {
      title: 'Density', value: 'Value', layout: 'Layout', curves: 'Curves', sampleCounts: 'Sample counts', densityValue: 'Density Value',
      lowerPercentile: 'Lower percentile', upperPercentile: 'Upper percentile', smoothing: 'Smoothing', advanced: 'Advanced',
      curveResolution: 'Curve resolution', curvePoints: 'Curve points',
      curvePointsHelp: 'Curve points control drawing precision and calculation cost, not the underlying samples.',
      restoreDefaults: 'Restore Defaults', cancel: 'Cancel', ok: 'OK',
    },
  },
  export: {
    filePrefix: 'density', format: 'png', layout: 'chart-with-header-and-legend', boats: 'all-visible', includePeakLabels: true,
    includeSettingsSummary: true, logicalWidthPx: 900, logicalHeightPx: 600, headerPx: 64, nominalScale: 3, maxLongEdgePx: 8192,
    maxPixels: 16000000, background: 'solid',
  },
  palette: {
    dark: { surface: '#0F1720', grid: '#ADCBE329', text: '#DBE9F4', secondaryText: '#90A6B8', axis: '#BED7EB59' },
    light: { surface: '#F4F8FD', grid: '#34495E2E', text: '#28445B', secondaryText: '#65798A', axis: '#28445B73' },
  },
});

export default TillerwiseDistributionPresentationContract;
