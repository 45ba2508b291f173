// The start window's fixed settings: defaults, option ranges, table columns, rendering
// constants, palette and the export policy.
const deepFreeze = (value) => {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
};

export const TillerwiseStartPresentationContract = deepFreeze({
  contractName: 'TillerwiseStartPresentationContract',
  contractVersion: 1,
  storageKeys: { settings: 'tiw:startWindowSettings:v1', legacyState: 'tiw:startWindowState:v1' },
  defaults: {
    showTeamNames: true, showValues: true, fitTableToArea: false, fontSizePx: 14, showDistanceLines: false,
    showHeadingHull: false, valueMetricKey: 'sog', sortKey: 'dtlAt30sTimeSec', sortDirection: 'asc',
  },
  options: {
    fontSizePx: { min: 11, max: 24, step: 1 },
    sortDirections: ['asc', 'desc'],
    labels: {
      showTeamNames: 'Show team names', showValues: 'Show values', fitTableToArea: 'Fit (off: Scroll)', fontSizePx: 'Font size',
      showDistanceLines: 'Distance to Start Line', showHeadingHull: 'Show heading hull', valueMetricKey: 'Value', resetView: 'Reset view',
    },
  },
  view: { autoFit: true, zoom: 1, zoomMin: 0.2, zoomMax: 16, panX: 0, panY: 0, wheelIn: 1.12, wheelOut: 0.89, freezeDivisor: 0.95 },
  // Columns in table order; `first` is the direction a first click on the header sorts.
  columns: [
    { key: 'team', label: 'Boat', format: 'text', first: 'asc' },
    { key: 'lineDistAtGunCog', label: 'COG', group: 'Line Dist', format: 'm', digits: 1, first: 'desc' },
    { key: 'lineDistAtGunHdg', label: 'HDG', group: 'Line Dist', format: 'm', digits: 1, first: 'desc' },
    { key: 'distanceBasisLabel', label: 'Basis', format: 'text', first: 'asc' },
    { key: 'lineTimeSec', label: 'Line Time', format: 's', digits: 1, first: 'desc' },
    { key: 'dtlAt0', label: 'Gun', group: 'Distance to leader (m)', format: 'm', digits: 1, first: 'desc' },
    { key: 'dtlAt30s', label: '+30 s', group: 'Distance to leader (m)', format: 'm', digits: 0, first: 'desc' },
    { key: 'dtlAt60s', label: '+60 s', group: 'Distance to leader (m)', format: 'm', digits: 0, first: 'desc' },
    { key: 'biasUsedM', label: 'Bias Used', format: 'm', digits: 1, first: 'desc' },
    { key: 'sogAtGun', label: 'SOG @0', format: 'speed', digits: 1, first: 'desc' },
    { key: 'vmgAtGun', label: 'VMG @0', format: 'speed', digits: 1, first: 'desc' },
    { key: 'vmcAtGun', label: 'VMC @0', format: 'speed', digits: 1, first: 'desc', reachOnly: true },
  ],
  // Keys whose first click sorts ascending; every other key starts descending.
  ascendingFirstKeys: ['team', 'distanceBasisLabel', 'dtlAt30sTimeSec', 'dtlAt60sTimeSec'],
  rendering: {
    pathFromGunSeconds: -10, pathToGunSeconds: 0, maxPathPoints: 20000, minimumMaxPathPoints: 1000,
    fitFraction: 0.85, paddingM: 35, pathLineWidthPx: 2, pathAlpha: 0.78, lineWidthPx: 3, fallbackDotRadiusPx: 4,
    labelFontPx: 11, teamLabelMaxChars: 6, headingHullAlpha: 0.3, markRadiusPx: 4, reachMarkRadiusPx: 6,
    tableScaleMin: 10 / 14, tableScaleMax: 1.4,
  },
  palette: {
    sea: '#9EC8EA', line: '#0C1A26F0', labelSurface: '#081016D1', labelText: '#FFFFFF', distanceAlpha: 0.42,
    reachMark: '#62EF87', reachMarkText: '#10321B', windSurface: '#081016BD', windText: '#FFECC8', windArrow: '#ff3c2c',
    biasFill: 'rgba(12,26,38,0.08)', biasStroke: 'rgba(12,26,38,0.7)', port: '#ff3c2c', starboard: '#34c759', fallbackBoat: '#2ADAFF',
    table: {
      dark: { surface: '#0B0F13', alternate: '#121A21', text: '#F0F7FC' },
      light: { surface: '#D6D8DC', alternate: '#CFD3D9', text: '#0F1216' },
    },
  },
  texts: { noLine: 'No start line data', noRows: 'No boats at the gun.' },
  export: {
    title: 'Start', prefix: 'start_table', scope: 'Scope: Start at the gun', reportSortKey: 'dtlAt60s', reportSortDirection: 'desc',
    logicalPlotWidth: 1200, logicalPlotHeight: 760,
  },
});

export default TillerwiseStartPresentationContract;
