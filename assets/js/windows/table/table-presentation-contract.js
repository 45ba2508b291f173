// The Table window's presentation contract: defaults and limits of its settings, labels, rank
// pill and palette colours, layout constants and the export policy.

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

export const TABLE_PREFS_STORAGE_KEY = 'tillerwise_table_prefs_v1';
export const TABLE_SPECIAL_KEYS = Object.freeze(['!Time', '!StartRank', '!NetRank', '!EndRank', '!Dist', '!Progress', '!Mans']);
export const TABLE_DEFAULT_VALUES = Object.freeze(['!Time', '!StartRank', '!NetRank', '!Dist', '!Progress', '!Mans', 'sog', 'vmg', 'atw', 'heel', 'heeltravel', 'pitch', 'pitchtravel']);

export const TillerwiseTablePresentationContract = deepFreeze({
  contractName: 'TillerwiseTablePresentationContract',
  contractVersion: 3,
  defaults: {
    tableAggMode: 'avg', tableModeBucketSize: null, colorBestWorst: true, showFleetRank: true, tableShowPortStarboardSplit: false,
    tableSortMetric: null, tableSortOrder: 'best-left', tableFontSizePx: 14, tableNumberWeight: 520, tableTextColorMode: 'boat', tableAutoFit: true,
    tableAbsoluteMetricKeys: [],
  },
  limits: { fontSizePx: { min: 11, max: 24, step: 1 }, numberWeight: { min: 300, max: 900, step: 50 }, modeBucket: { min: 0.0001, step: 0.1, manualStart: 1 } },
  options: {
    aggregateModes: [
      { value: 'avg', label: 'Average' }, { value: 'median', label: 'Median' }, { value: 'mode', label: 'Mode' }, { value: 'stdev', label: 'Std Dev' },
    ],
    sortOrders: ['best-left', 'worst-left'],
    textColorModes: [{ value: 'boat', label: 'Boat colors' }, { value: 'monochrome', label: 'White / black' }],
  },
  labels: {
    title: 'Table Settings', values: 'Values', aggregate: 'Aggregate', modeBucket: 'Mode bucket', auto: 'Auto', manual: 'Manual',
    colorBestWorst: 'Color best/worst', showFleetRank: 'Show fleet rank', split: 'Show Port/Stbd split', typography: 'Table Typography',
    textSize: 'Text size', numberWeight: 'Number thickness', textColors: 'Text colors', fit: 'Fit (off: Scroll)', ok: 'OK',
    absolute: 'Absolute values', valueHeader: 'Value', unnamed: 'Unnamed',
    bestLeft: 'Best left', worstLeft: 'Worst left', editValue: 'Edit value', explainValue: 'Explain value',
    teamTooltip: 'Right-click for Edit log and Fleet Role', fleetRoleTooltip: 'Choose Fleet Role', editLog: 'Edit log',
  },
  specialLabels: { '!Time': 'Time', '!StartRank': 'Start rank', '!NetRank': 'Net rank', '!EndRank': 'End rank', '!Dist': 'Dist', '!Progress': 'VMG Progress', '!Mans': 'Mans' },
  fleetRoles: [
    { value: 'normal', label: '○ Normal' }, { value: 'watch', label: '◉ Watch' }, { value: 'focus', label: '★ Focus' }, { value: 'hidden', label: '⊘ Hidden' },
  ],
  layout: { headerLabelMaxChars: 7, metricColumnPx: 132, boatColumnPx: 92, headerPx: 42, metricRowPx: 40, maxFitScale: 1.4, sortMenuWidthPx: 220 },
  rankPill: { prefix: '#', topColor: '#067647', bottomColor: '#B42318', textColor: '#FFFFFF' },
  palettes: {
    dark: { surface: '#0B0F13', header: '#121A21', metricColumn: '#0F151C', best: '#26A04C47', worst: '#B8343447', monochromeText: '#FFFFFF' },
    light: { surface: '#F7FBFF', header: '#DCE9F5', metricColumn: '#EEF4FA', best: '#50AA624D', worst: '#C4585847', monochromeText: '#000000' },
  },
  export: {
    filePrefix: 'table', format: 'png', mimeType: 'image/png', layout: 'full-matrix-with-header', rows: 'all', boats: 'all', settingsSummary: true,
    actions: ['screenshot', 'pdf', 'html', 'csv'], nominalScale: 1, maximumLongEdgePx: 12000, maximumPixelCount: 12000000, background: 'solid',
  },
});
