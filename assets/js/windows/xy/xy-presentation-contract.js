// The XY window's presentation contract: rendering constants, defaults, option labels, palette
// and export policy.

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

export const TillerwiseXYPresentationContract = deepFreeze({
  contractName: 'TillerwiseXYPresentationContract',
  contractVersion: 3,
  rendering: {
    renderCadenceHz: 2, dotSizePx: 4, dotAlpha: 0.4, trendThicknessPx: 1.8, heatmapGridWidth: 224, heatmapGridHeight: 192, heatmapRadiusCells: 3,
    fleetHeatmapIntensityPower: 0.5, boatHeatmapIntensityPower: 0.38,
  },
  defaults: {
    displayMode: 'dots', dotSizePx: 4, dotAlpha: 0.4, trendThicknessPx: 1.8,
    showBoatTrendLines: true, showOverallTrendLine: true, showBoatCorrelation: true, showOverallCorrelation: true,
  },
  options: {
    displayModes: [{ value: 'dots', label: 'Dots' }, { value: 'heatmap', label: 'Heat Map' }, { value: 'boat_heatmap', label: 'Boat Heat Map' }],
    dotSizePx: { min: 1, max: 12, step: 1, label: 'Dot size' },
    dotAlpha: { min: 0.05, max: 1, step: 0.05, label: 'Dot / heat-map alpha' },
    trendThicknessPx: { min: 0.6, max: 6, step: 0.1, label: 'Trend thickness' },
    labels: {
      xValue: 'X Value', yValue: 'Y Value', display: 'Display', appearance: 'Appearance', overlays: 'Overlays',
      showBoatTrendLines: 'Boat trend lines', showOverallTrendLine: 'Overall trend line', showBoatCorrelation: 'Boat correlations',
      showOverallCorrelation: 'Overall correlation', restoreDefaults: 'Restore Defaults',
    },
  },
  palette: {
    dark: { surface: '#0F1720', grid: '#FFFFFF1F', axis: '#92B8D259', text: '#CEE2F2EB', empty: '#DCEEFCE0', correlation: '#F0F7FFF2',
      overallTrend: '#AFB9C3', heatmap: '#2ADAFF', heatmapBaseAlpha: 220 },
    light: { surface: '#F4F8FD', grid: '#42627E38', axis: '#3A58725C', text: '#1A2E40F0', empty: '#223A4EE0', correlation: '#122230F2',
      overallTrend: '#6C7A8A', heatmap: '#0048A8', heatmapBaseAlpha: 200 },
  },
  export: {
    chartActions: ['screenshot'], correlationActions: ['pdf', 'html', 'csv'], filePrefix: 'xy', format: 'png', mimeType: 'image/png',
    layout: 'chart-with-header', includeAxisLabels: true, includeTrendLines: true, includeCorrelations: false, includeSettingsSummary: true,
    logicalWidthPx: 900, logicalHeightPx: 600, headerPx: 64, nominalScale: 3, maxLongEdgePx: 8192, maxPixels: 16000000, background: 'solid',
    appearance: 'screenshot-appearance-preference',
  },
});

export default TillerwiseXYPresentationContract;
