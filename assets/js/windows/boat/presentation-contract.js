// The boat window's presentation contract: section defaults, cameras and drawing constants (from
// the boat policy), layout, palettes, option labels, export and help texts.
import { TillerwiseBoatPolicy as POLICY } from './boat-policy.js';

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

const clone = (value) => JSON.parse(JSON.stringify(value));

export const TillerwiseBoatPresentationContract = deepFreeze({
  contractName: 'TillerwiseBoatPresentationContract',
  contractVersion: 3,
  defaults: { showHeel: true, showPitch: true, showVmg: true },
  viewport: clone(POLICY.viewport),
  rendering: clone(POLICY.rendering),
  layout: {
    outerInsetPx: 18, panelGapPx: 8, pitchTopFraction: 0.32, bottomColumns: [0.38, 0.62], compactBreakpointPx: 300,
    compactPanelOrder: ['pitch', 'heel', 'vmg'],
  },
  palette: {
    dark: { surface: '#0F1720', panel: '#070E148C', grid: '#A6C4D647', text: '#DCEEF2F2', secondaryText: '#B4CDDFD1', water: '#1C78BC33', wind: '#D22626' },
    light: { surface: '#F4F8FD', panel: '#E9F2FAF0', grid: '#2A485E4D', text: '#122230F5', secondaryText: '#243A4EDB', water: '#BCD4E86B', wind: '#D22626' },
  },
  options: {
    labels: { panelTitle: 'Boat sections', done: 'Done', showHeel: 'Heel', showPitch: 'Pitch', showVmg: 'SOG / VMG / ATW', reset: 'Fit', zoomIn: 'Zoom in', zoomOut: 'Zoom out' },
    applyBehavior: 'live',
  },
  export: {
    filePrefix: 'boat', format: 'png', mimeType: 'image/png', layout: 'three-panel-with-header', includePanels: ['pitch', 'heel', 'vmg'],
    viewport: 'visible-sections-current-camera', logicalWidth: 900, logicalHeight: 600, headerHeight: 64, nominalScale: 2.6,
    maximumLongEdgePx: 8192, maximumPixelCount: 16000000, solidBackground: true, appearance: 'shared-screenshot-appearance-preference',
  },
  help: {
    schema: 'TillerwiseSettingDocumentation/v1',
    settings: {
      showHeel: { text: 'Show Heel includes the heel section. Keep at least one Boat section visible.', topicId: 'boat' },
      showPitch: { text: 'Show Pitch includes the pitch section. Each section has its own zoom, pan and Fit controls.', topicId: 'boat' },
      showVmg: { text: 'Show SOG / VMG / ATW includes the combined performance section.', topicId: 'boat' },
    },
    optionEffects: {},
    native: {
      surfaceId: 'boat',
      platforms: ['ipad', 'iphone', 'android-tablet', 'android-phone'],
      path: ['Library', 'Views', 'Boat', 'Show Boat controls (\u22ef)', 'Options'],
      commit: 'Changes preview while editing. OK, outside click, another panel, or Back/Escape keeps valid changes. Cancel restores the panel\u2019s opening settings, including accepted child-picker choices. Restore Defaults is previewed and Cancel can undo it. Invalid input or a failed save keeps Settings open.',
      qualification: 'Native source review qualifies settings and confirmation behavior. Pictures are independently qualified per host; missing pictures do not hide verified facts.',
      evidence: ['ipad:boat-view', 'iphone:boat-view', 'android-tablet:boat-view', 'android-phone:boat-view'],
    },
  },
});

if (typeof globalThis === 'object' && globalThis) globalThis.TillerwiseBoatPresentationContract = TillerwiseBoatPresentationContract;

export default TillerwiseBoatPresentationContract;
