// The Segments window's presentation contract: defaults, limits, labels, rendering and export.
const deepFreeze = (value) => {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
};

export const TillerwiseSegmentsPresentationContract = deepFreeze({
  contractName: 'TillerwiseSegmentsPresentationContract',
  contractVersion: 4,
  defaults: {
    valueKey: 'sog',
    mode: 'max',
    textColorMode: 'boat',
    durationSeconds: [0, 5, 10, 20, 30, 60],
    sort: { kind: 'duration', durationMs: 0, direction: 'desc' },
    fontSizePx: 14,
    numberWeight: 520,
    autoFit: true,
  },
  ranges: {
    fontSizePx: { min: 11, max: 24, step: 1 },
    numberWeight: { min: 300, max: 900, step: 50 },
  },
  limits: { maximumDurationSeconds: 3600, maximumColumns: 24 },
  options: {
    labels: {
      title: 'Segments Settings',
      valuePickerTitle: 'Segments Value',
      seconds: 'Seconds',
      textColors: 'Text colors',
      textSize: 'Text size',
      numberWeight: 'Number thickness',
      autoFit: 'Fit table to window',
      defaults: 'Default',
      ok: 'OK',
      showOnTrack: 'Show on Track',
      fit: 'Fit',
      clear: 'Clear',
      boat: 'Boat',
    },
    modes: [{ value: 'max', label: 'Maximum' }, { value: 'min', label: 'Minimum' }],
    directions: [{ value: 'asc', label: 'Ascending' }, { value: 'desc', label: 'Descending' }],
    textColorModes: [{ value: 'boat', label: 'Boat colors' }, { value: 'monochrome', label: 'White / black' }],
  },
  rendering: {
    monochromeText: { dark: '#FFFFFF', light: '#000000' },
    missingValue: '–',
    boatColumnPx: 170,
    durationColumnPx: 92,
    headerHeightPx: 42,
    rowHeightPx: 42,
    palettes: {
      dark: { background: '#111D27', header: '#17232E', border: '#2A3A47', text: '#E6F0F8', selected: '#2ADAFF33' },
      light: { background: '#FFFFFF', header: '#EEF2F5', border: '#C9D3DB', text: '#101820', selected: '#0077AA33' },
    },
  },
  export: { actions: ['screenshot', 'pdf', 'html', 'csv'], filePrefix: 'segments', imageFormat: 'png' },
  help: {
    schema: 'TillerwiseSettingDocumentation/v1',
    topic: 'segments',
    seconds: 'Durations in seconds, one column each: the best (or worst) stretch of that length per boat. 0 is the single best sample.',
    textColors: 'Boat colors colour each row in its boat colour; White / black shows a colour dot beside the name.',
  },
});
