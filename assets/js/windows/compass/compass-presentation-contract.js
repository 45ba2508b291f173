// The Compass Analytics window's presentation contract: defaults, options, controls and help.
const deepFreeze = (value) => {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
};

export const TillerwiseCompassPresentationContract = deepFreeze({
  contractName: 'TillerwiseCompassPresentationContract',
  contractVersion: 1,
  defaults: { transparency: 25, headingOnTop: true, rangeScope: 'whole-log', sailingMode: 'all' },
  options: {
    rangeScopes: [
      { value: 'whole-log', label: 'Whole log', effect: 'Checks every steady run of the log.' },
      { value: 'current-selection', label: 'Current selection', effect: 'Checks only the steady runs inside the selected time.' },
    ],
    sailingModes: [
      { value: 'all', label: 'All sailing', effect: 'Keeps upwind and downwind runs.' },
      { value: 'upwind', label: 'Upwind', effect: 'Keeps runs sailed closer than a beam reach.' },
      { value: 'downwind', label: 'Downwind', effect: 'Keeps runs sailed deeper than a beam reach.' },
    ],
  },
  controls: [
    { id: 'log', label: 'Log', selector: '[data-compass="log"]', effect: 'The log whose compass is checked.' },
    { id: 'rangeScope', label: 'Range', selector: '[data-compass="rangeScope"]', effect: 'The whole log or the current selection.' },
    { id: 'sailingMode', label: 'Sailing', selector: '[data-compass="sailingMode"]', effect: 'Which points of sail are kept.' },
    { id: 'transparency', label: 'Transparency', selector: '[data-compass="transparency"]', effect: 'Transparency of the points in the sailing polar.' },
    { id: 'headingOnTop', label: 'HDG on top', selector: '[data-compass="headingOnTop"]', effect: 'Draws the heading points above the COG points.' },
    { id: 'minimumSpeedKn', label: 'Minimum speed (kn)', selector: '[data-compass="minimumSpeedKn"]', effect: 'Steady sailing below this speed is ignored.' },
    { id: 'settings', label: 'Settings', selector: '[data-compass="settings"]', effect: 'Opens the minimum speed setting.' },
    { id: 'apply', label: 'OK', selector: '[data-compass="apply"]', effect: 'Keeps the minimum speed and checks again.' },
    { id: 'cancel', label: 'Cancel', selector: '[data-compass="cancel"]', effect: 'Closes the setting unchanged.' },
    { id: 'sector', label: 'Sector', selector: '[data-compass-sector]', effect: 'Shows only the runs of one heading sector.' },
    { id: 'clearSector', label: 'Show all', selector: '[data-compass="clearSector"]', effect: 'Shows the runs of every sector.' },
    { id: 'runs', label: 'Runs', selector: '[data-compass="runs"]', effect: 'The steady sailing runs.' },
    { id: 'exclusions', label: 'Evidence and exclusions', selector: '[data-compass="reasons"]', effect: 'Why data was left out.' },
    { id: 'retry', label: 'Try again', selector: '[data-compass="retry"]', effect: 'Runs the check again.' },
  ],
  colors: { cog: '#249aca', heading: '#e79238', text: '#87939e', grid: '#87939e40' },
  help: {
    schema: 'TillerwiseSettingDocumentation/v1',
    topic: 'compass',
    title: 'Compass Analytics',
    text: 'Compares the recorded heading with the course over ground on steady runs of both tacks. Leeway changes sign with the tack; a difference that keeps its sign on both tacks points at the compass.',
  },
});

if (typeof globalThis === 'object' && globalThis) globalThis.TillerwiseCompassPresentationContract = TillerwiseCompassPresentationContract;
