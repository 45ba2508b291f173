// Constants of the graph window: defaults, option labels, limits and drawing sizes.
function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

export const TillerwiseGraphPresentationContract = deepFreeze({
  contractName: 'TillerwiseGraphPresentationContract',
  contractVersion: 4,
  defaultMetricKeys: ['sog'],
  defaults: {
    smoothingSeconds: 0, lineThickness: 1, hoverDisplayMode: 'time_data', showLegChangeLines: true,
    showManeuverLines: true, showManeuverNumbers: true, maneuverNumberMetricMode: 'updist',
  },
  options: {
    applyBehavior: 'live',
    smoothing: { min: 0, max: 30, step: 1, presets: [0, 1, 2, 3, 5, 8, 12, 20, 30] },
    lineThickness: { min: 0.5, max: 4, step: 0.1 },
    hoverModes: [{ value: 'time_data', label: 'Time + data' }, { value: 'time_only', label: 'Time only' }],
    maneuverNumberModes: [{ value: 'updist', label: 'Updist' }, { value: 'loss', label: 'Loss' }],
    labels: {
      title: 'Graph Settings', smoothing: 'Smoothing', lineThickness: 'Line thickness', hoverInfo: 'Hover info',
      showLegLines: 'Show leg lines', showManeuverLines: 'Show maneuver lines', showManeuverNumbers: 'Show maneuver numbers',
      maneuverNumbers: 'Maneuver numbers', autoHidden: 'Auto-hidden for this log set', values: 'Values', ok: 'OK',
    },
  },
  openingOverlayPolicy: {
    plotInsetPx: 16, legLineMinSpacingPx: 12, maneuverLineMinSpacingPx: 10, maneuverNumberMinSpacingPx: 28,
    maneuverNumberRows: 2, label: 'Auto-hidden for this log set', evaluation: 'first-ready-render-per-log-set',
  },
  interactionModes: [{ value: 'crosshair', label: 'Inspect' }, { value: 'range', label: 'Select range' }],
  contextGesture: { holdMs: 500, maxMovePx: 10 },
  contextActions: [
    { id: 'change', label: 'Change this graph value' },
    { id: 'close', label: 'Close this value' },
    { id: 'edit', label: 'Edit this value' },
    { id: 'start', label: 'Move start slider here' },
    { id: 'end', label: 'Move end slider here' },
    { id: 'events', label: 'Event details' },
    { id: 'newEvent', label: 'New event' },
  ],
  rendering: {
    maxPoints: 80000, interactiveMaxPoints: 12000, axisTickCount: 6, paneGapPx: 10, minPaneHeightPx: 66,
    topPaddingPx: 22, bottomPaddingPx: 30, focusLineWidth: 2.8, fleetLineWidth: 1.6,
    legChange: { width: 1.8, opacity: 0.64, dash: [7, 5] },
    maneuver: { width: 2, opacity: 0.88, labelFontPx: 11, maxLabelRows: 2, rowStepPx: 10, topPaddingPx: 3, lineGapPx: 17, labelGapPx: 3 },
    startEvents: {
      line: '#F4F8FC', lineOpacity: 0.44, port: '#FF3B2F', starboard: '#22C55E', inactive: '#8F99A3', active: '#F6F8FB',
      iconSpacingPx: 14, iconSizePx: 10,
    },
  },
  timeAxis: {
    targetGridLines: 10, labelEvery: 2,
    precisionBands: [{ id: 'centisecond', fromMs: 0 }, { id: 'second', fromMs: 1000, aligned: true }, { id: 'minute', fromMs: 60000, aligned: true }],
  },
  inspection: {
    valueLayout: 'adaptive-columns', minColumnWidthPx: 44, maxPanelWidthPx: 240, maxPanelHeightPx: 200, touchDismissMs: 3000,
    summaryFields: ['min', 'average', 'max'], summaryFromBoats: 2,
    rangeSummary: { fields: ['start', 'end', 'duration'], labels: { title: 'Selection', start: 'Start', end: 'End', duration: 'Duration' } },
  },
  palette: {
    dark: { surface: '#0F1720', grid: '#FFFFFF1F', text: '#CEE2F2EB', empty: '#DCEEFCE0' },
    light: { surface: '#F4F8FD', grid: '#42627E38', text: '#1A2E40F0', empty: '#223A4EE0' },
  },
  export: {
    format: 'png', mimeType: 'image/png', filePrefix: 'tillerwise-graph', layout: 'all-panes-with-summary', logicalWidthPx: 1200,
    paneHeightPx: 220, headerPx: 72, paddingPx: 16, nominalScale: 3, maxEdgePx: 8192, maxPixels: 16000000,
  },
});

export default TillerwiseGraphPresentationContract;
