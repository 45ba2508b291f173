// The values window's presentation contract: defaults, state labels, layouts, options, rendering
// sizes, export policy and palette.

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

export const TillerwiseValuesPresentationContract = deepFreeze({
  contractName: 'TillerwiseValuesPresentationContract',
  contractVersion: 3,
  defaults: { query: '', logId: 'all', storage: 'all', derived: 'all', definedOnly: false, sortKey: 'key', sortDirection: 'asc' },
  stateLabels: {
    storage: { dense: 'Dense', change_based: 'Change-based', mixed: 'Mixed' },
    derived: { yes: 'Yes', no: 'No', mixed: 'Mixed' },
    residency: { resident: 'Resident', deferred: 'Deferred', mixed: 'Part deferred' },
    metadata: { defined: 'Defined', default: 'Default' },
  },
  layout: {
    phoneColumns: ['key', 'logs', 'storage', 'stored'],
    tabletColumns: ['logs', 'key', 'display', 'units', 'storage', 'derived', 'points', 'stored', 'memory', 'mode', 'flags'],
  },
  options: {
    applyBehavior: 'live',
    storageKinds: ['dense', 'change_based', 'mixed'],
    derivedKinds: ['yes', 'no', 'mixed'],
    labels: {
      title: 'Values Filters', filter: 'Filter values', team: 'Team', allTeams: 'All teams', storage: 'Storage', allStorage: 'All storage',
      derived: 'Derived', all: 'All', definedOnly: 'Defined only', done: 'Done',
    },
    columnLabels: {
      logs: 'Logs', key: 'Key', display: 'Display', units: 'Units', storage: 'Storage', derived: 'Derived', points: 'Points', stored: 'Stored',
      memory: 'Memory', mode: 'Mode', flags: 'Flags',
    },
  },
  rendering: {
    documentPaddingPx: 12, minExportWidthPx: 1280, headerRowPx: 34, rowPx: 30,
    columnWidthsPx: { logs: 72, key: 140, display: 150, units: 60, storage: 122, derived: 82, points: 90, stored: 90, memory: 90, mode: 100, flags: 170 },
  },
  export: {
    actions: ['screenshot', 'pdf', 'html', 'csv'], filePrefix: 'values', format: 'png', mimeType: 'image/png', layout: 'full-filtered-table-with-header',
    rows: 'all-filtered', columns: 'all', includeFilterSummary: true, headerPx: 104, nominalScale: 2.6, maxLongEdgePx: 8192, maxPixels: 16000000,
    background: 'solid',
  },
  palette: {
    dark: { surface: '#081018', header: '#14202A', activeHeader: '#1B2C39', text: '#D7E6F0', secondaryText: '#AEBFCB', divider: '#FFFFFF12' },
    light: { surface: '#EEF4F8', header: '#DCE8F0', activeHeader: '#CBDCE8', text: '#172936', secondaryText: '#486173', divider: '#18304224' },
  },
});

export default TillerwiseValuesPresentationContract;
