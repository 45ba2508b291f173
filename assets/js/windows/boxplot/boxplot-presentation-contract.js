// The boxplot window's presentation contract: defaults, ranges, labels, layout, rendering and export.

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

export const TillerwiseBoxplotPresentationContract = deepFreeze({
  contractName: 'TillerwiseBoxplotPresentationContract',
  contractVersion: 4,
  defaults: {
    valueKeys: ['sog', 'vmg', 'atw', 'heel'], gridColumns: 2, boatLayoutMode: 'fit', boxLowPct: 12.5, boxHighPct: 87.5, whiskerLowPct: 5,
    whiskerHighPct: 95, medianPct: 50, zoomMode: 'whiskers', sortEnabled: true, sortMode: 'each_section', sortValueKey: 'vmg',
    sortStatistic: 'median', sortDirection: 'desc',
  },
  ranges: { maxValueKeys: 24, gridColumns: { min: 1, max: 6 }, percent: { min: 0, max: 100, step: 0.5 } },
  options: {
    boatLayoutModes: [{ value: 'fit', label: 'Fit' }, { value: 'scroll', label: 'Scroll' }],
    zoomModes: [{ value: 'box', label: 'Box' }, { value: 'whiskers', label: 'Whiskers' }, { value: 'full', label: 'Full range' }],
    sortModes: [{ value: 'each_section', label: 'Each section' }, { value: 'selected_metric', label: 'Selected value' }],
    sortStatistics: [{ value: 'median', label: 'Median' }, { value: 'average', label: 'Average' }, { value: 'box_size', label: 'Box size' }],
    sortDirections: [{ value: 'desc', label: 'Descending' }, { value: 'asc', label: 'Ascending' }],
    labels: {
      title: 'Boxplot Settings', values: 'Values', columns: 'Columns', boats: 'Boats', box: 'Box', whiskers: 'Whiskers', zoom: 'Zoom',
      sort: 'Sort', sortBy: 'Sort by', statistic: 'Statistic', direction: 'Direction', ok: 'OK', cancel: 'Cancel',
    },
  },
  layout: { axisTickTarget: 6, axisPaddingRatio: 0.02, plotHeightPx: 150, axisLabelWidthPx: 52, minCardWidthPx: 300, minBoatColumnPx: 72 },
  rendering: {
    boatLabelFontPx: 10, boatLabelGapPx: 4, boatLabelOffsetPx: 4, boatLabelLanePx: 12,
    median: { widthPx: 2, haloPx: 4, light: '#14212B', dark: '#F8FAFC' },
    average: { widthPx: 2, dash: [5, 3], haloPx: 4, light: '#007C91', dark: '#67E8F9' },
    palette: { dark: { surface: '#0F1720', card: '#111D27' }, light: { surface: '#F4F8FD', card: '#FFFFFF' } },
  },
  export: {
    filePrefix: 'boxplot', format: 'png', layout: 'fit', metrics: 'all-selected', boats: 'all-visible', headerSections: ['time', 'filters', 'boxplot'],
    headerPx: 108, nominalScale: 2, maxLongEdgePx: 8192, maxPixels: 16000000, background: 'solid',
  },
});

export default TillerwiseBoxplotPresentationContract;
