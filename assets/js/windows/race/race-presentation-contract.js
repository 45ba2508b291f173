// The race window's fixed settings and texts.
const deepFreeze = (value) => {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
};

export const TillerwiseRacePresentationContract = deepFreeze({
  contractName: 'TillerwiseRacePresentationContract',
  contractVersion: 3,
  defaults: { metricKeys: ['sog', 'vmg', 'atw'], fontSize: 14, numberWeight: 520, textColorMode: 'boat', sectionsExpanded: true },
  options: {
    fontSize: { min: 11, max: 24, step: 1 },
    numberWeight: { min: 300, max: 1200, step: 10 },
    textColorModes: [{ id: 'boat', label: 'Boat colors' }, { id: 'monochrome', label: 'White / black' }],
  },
  controls: { values: 'Values', compact: 'Compact', expand: 'Expand', settings: 'Race settings', compactAll: 'Compact All', expandAll: 'Expand All' },
  collapse: { scope: 'race-and-every-leg', default: 'expanded', persistence: 'current-app-session', export: 'all-sections-expanded' },
  layout: { phoneStyle: 'vertical-sections-horizontal-boats', tabletStyle: 'fleet-comparison-tables', minimumBoatColumnWidth: 84, metricColumnWidth: 138 },
  rendering: {
    boatColorSource: 'generated-boat-color-host-projection', baselineStyle: 'reference-boat', comparisonStyle: 'signed-delta',
    numericStyle: 'tabular', boatTextColorSource: 'table-readable-boat-text-color',
  },
  export: {
    actionOrder: ['screenshot', 'pdf', 'html', 'csv'], format: 'png', mimeType: 'image/png', filePrefix: 'tillerwise-race',
    layout: 'all-sections-fleet-tables', minimumLogicalWidth: 900, documentPadding: 16, headerHeight: 72, sectionTitleHeight: 40,
    tableHeaderHeight: 44, rowHeight: 36, sectionGap: 18, nominalScale: 2.6, maximumLongEdgePx: 8192, maximumPixelCount: 16000000,
    appearance: 'shared-screenshot-appearance-preference',
  },
  palette: {
    dark: { surface: '#0B1014', header: '#121A21', primaryText: '#F0F7FC', secondaryText: '#9EB7C9', divider: '#FFFFFF14' },
    light: { surface: '#FFFFFF', header: '#E8F0F7', primaryText: '#132737', secondaryText: '#4F667A', divider: '#12223024' },
  },
  help: {
    schema: 'TillerwiseSettingDocumentation/v1',
    topics: [
      { id: 'values', label: 'Values', effect: 'Chooses the measurements shown as rows under every race and leg.' },
      { id: 'fontSize', label: 'Font size', effect: 'Sets the size of the table text.' },
      { id: 'numberWeight', label: 'Number thickness', effect: 'Sets how bold the numbers are drawn.' },
      { id: 'textColorMode', label: 'Text colors', effect: 'Draws the numbers in the boat colours or in plain white / black.' },
      { id: 'compactAll', label: 'Compact All', effect: 'Collapses every race and leg section.' },
      { id: 'expandAll', label: 'Expand All', effect: 'Expands every race and leg section.' },
    ],
  },
  texts: {
    noData: 'No race data.', coreUnavailable: 'Race Core is unavailable.', noPayload: 'Race Core returned no payload', noRows: 'No rows.',
    noValues: 'No Race values available.', changed: 'Race presentation changed. Wait for the table to update and export again.',
    pickerTitle: 'Race Values', sectionDefault: 'Race', unnamed: 'Unnamed', noDataTitle: 'No data',
  },
});

export default TillerwiseRacePresentationContract;
