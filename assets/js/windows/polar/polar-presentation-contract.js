// The polar window's presentation contract: defaults, option labels, limits, settings controls,
// palette, rendering constants, filter actions, export constants and help texts.

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

export const TillerwisePolarPresentationContract = deepFreeze({
  contractName: 'TillerwisePolarPresentationContract',
  contractVersion: 5,
  defaults: { displayMode: 'dots', dotSizePx: 3.2, dotAlpha: 0.32, lowSpeedCutoffPercent: 5, targetDotsEnabled: false, circleRadiusKn: 1.5 },
  options: {
    applyBehavior: 'live',
    displayModes: [
      { value: 'dots', label: 'Dots' },
      { value: 'heatmap', label: 'Heat map' },
      { value: 'boat_heatmap', label: 'Boat heat map' },
    ],
    dotSizePx: { min: 1, max: 12, step: 0.2 },
    dotAlpha: { min: 0.05, max: 1, step: 0.01 },
    lowSpeedCutoffPercent: { min: 0, max: 25, step: 0.5 },
    circleRadiusKn: { min: 0.2, max: 30, step: 0.1, default: 1.5 },
    labels: {
      title: 'Polar Settings', displayMode: 'Display', dotSizePx: 'Dot size', dotAlpha: 'Dot / heat map transparency',
      lowSpeedCutoffPercent: 'Low-speed cutoff', targetDotsEnabled: 'Show SailGP target polar dots', filter: 'Polar filter',
      filterHint: 'Long press on polar to add filters', filterCount: '{count} Polar filter{plural} active', circleRadius: 'Circle radius',
      applyCircle: 'Apply circle', cancel: 'Cancel', close: 'Close',
    },
    filterActions: [
      { id: 'circle', compactLabel: 'Circle', labelTemplate: 'Circle around point…', commitPolicy: 'stagedRadius' },
      { id: 'sog-above', compactLabel: 'SOG above', labelTemplate: 'SOG above {speedKn} kn', commitPolicy: 'immediate' },
      { id: 'sog-below', compactLabel: 'SOG below', labelTemplate: 'SOG below {speedKn} kn', commitPolicy: 'immediate' },
      { id: 'vmg-above', compactLabel: 'VMG above', labelTemplate: 'VMG above', commitPolicy: 'immediate' },
      { id: 'vmg-below', compactLabel: 'VMG below', labelTemplate: 'VMG below', commitPolicy: 'immediate' },
      { id: 'atw-above', compactLabel: 'ATW above', labelTemplate: '|ATW| above {absoluteAngleDeg}°', commitPolicy: 'immediate' },
      { id: 'atw-below', compactLabel: 'ATW below', labelTemplate: '|ATW| below {absoluteAngleDeg}°', commitPolicy: 'immediate' },
      { id: 'clear', compactLabel: 'Remove filters', labelTemplate: 'Remove all Polar filters', commitPolicy: 'immediate', destructive: true, onlyWhenActive: true },
    ],
    pickSummaryTemplate: 'SOG {speedKn} kn · |ATW| {absoluteAngleDeg}°',
    filterPreviewStyle: {
      pickedPoint: { radiusPx: 5, fill: '#FFFFFF', outline: '#142434', outlineWidthPx: 2 },
      circle: { stroke: '#FFFFFFE6', widthPx: 2, dash: [7, 5] },
      speedRing: { stroke: '#FFFFFFC7', widthPx: 2 },
      excludedFromScreenshots: true,
    },
  },
  settingsSections: [
    {
      id: 'display-data', label: 'Display & Data',
      controls: [
        { key: 'displayMode', kind: 'choice', shownWhen: 'always', updateMode: 'prepared', commitPolicy: 'immediate' },
        { key: 'dotSizePx', kind: 'number-slider', shownWhen: 'dots', updateMode: 'painter', commitPolicy: 'liveSettled' },
        { key: 'dotAlpha', kind: 'number-slider', shownWhen: 'always', updateMode: 'painter', commitPolicy: 'liveSettled' },
        { key: 'targetDotsEnabled', kind: 'toggle', shownWhen: 'dots', updateMode: 'targetOverlay', commitPolicy: 'immediate' },
        { key: 'lowSpeedCutoffPercent', kind: 'number-slider', shownWhen: 'always', updateMode: 'prepared', commitPolicy: 'debouncedSettled' },
      ],
    },
  ],
  responsive: {
    inspectorMinWidthPx: 280, inspectorMaxWidthPx: 360, inspectorPreferredWidthPx: 320, gapPx: 8,
    compactMaxViewportWidthPx: 720, compactLandscape: { widthPx: 980, heightPx: 480 }, splitRatio: 0.5, plotMinHeightPx: 180,
  },
  rendering: {
    renderCadenceHz: 2, maxPoints: 60000, dotSizePx: 3.2, dotAlpha: 0.32, lowSpeedCutoffPercent: 5, plotPadPercent: 0.04,
    radialStepDegrees: 45, targetDotRadiusPx: 2, heatmapGridSize: 128, heatmapRadiusCells: 2,
    fleetHeatmapIntensityPower: 0.5, boatHeatmapIntensityPower: 0.38,
  },
  palette: {
    dark: { surface: '#0F1720', grid: '#FFFFFF1C', radial: '#FFFFFF21', text: '#FFFFFF94', empty: '#D6E8F6DB', wind: '#D22626',
      target: '#FFFFFFF5', targetOutline: '#000000C7', heatmap: '#2ADAFF', heatmapBaseAlpha: 220 },
    light: { surface: '#F4F8FD', grid: '#14243433', radial: '#14243438', text: '#142434AD', empty: '#142434DB', wind: '#D22626',
      target: '#FFFFFFF5', targetOutline: '#0C1622B8', heatmap: '#0048A8', heatmapBaseAlpha: 200 },
  },
  export: {
    format: 'png', mimeType: 'image/png', filePrefix: 'tillerwise-polar', layout: 'square-plot-with-summary', logicalPlotSizePx: 1200,
    headerPx: 72, paddingPx: 16, nominalScale: 2.6, maxLongEdgePx: 8192, maxPixels: 16000000, appearance: 'screenshot-appearance-preference',
  },
  help: {
    displayMode: 'Choose how samples are drawn: one dot per sample, a fleet heat map of where the boats sailed, or a heat map coloured by boat.',
    dotSizePx: 'Size of each dot in pixels (Dots mode only).',
    dotAlpha: 'Opacity of the dots or the heat map.',
    lowSpeedCutoffPercent: 'Leave out samples slower than this share of the fastest speed shown.',
    targetDotsEnabled: 'Show the SailGP target boat speed for each sample beside its dot (Dots mode, SailGP logs only).',
    circleRadiusKn: 'Radius of the circle filter drawn around a picked point.',
    modes: {
      dots: 'Every kept sample is one dot in its boat colour.',
      heatmap: 'Density of all boats together; brighter means more time spent there.',
      boat_heatmap: 'Density per boat, mixed in the boat colours.',
    },
  },
});

export default TillerwisePolarPresentationContract;
