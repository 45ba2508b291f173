import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';
import { createTrackSettingsPanel } from '../../js/windows/track-new/settings-panel.js';
import { createTrackFeatureSettingsRuntime } from '../../js/windows/track-new/feature-settings-runtime.js';
import { TillerwiseTrackPresentationContract as CONTRACT } from '../../js/services/track-scene/presentation-contract.js';

function mountPanel(overrides = {}) {
  const doc = createFakeDocument();
  const mount = doc.createElement('div');
  doc.body.append(mount);
  let saves = 0;
  const storage = { getItem: () => null, setItem: () => { saves += 1; }, removeItem() {} };
  const owner = createTrackFeatureSettingsRuntime({ storage });
  const changes = [];
  const panel = createTrackSettingsPanel({ documentRef: doc, mount, owner, onChange: (id, event) => changes.push([id, event]), ...overrides });
  return { doc, mount, owner, panel, changes, saves: () => saves };
}
const change = (doc, id, value) => {
  const input = doc.getElementById(id);
  if (typeof value === 'boolean') input.checked = value;
  else input.value = String(value);
  input.dispatchEvent(new FakeEvent('change'));
};

test('the panel follows the contract: rows, visibility rules and the panel value rules', () => {
  const { doc, mount, owner, panel, changes } = mountPanel();
  assert.equal(panel.render(), true);
  const titles = mount.querySelectorAll('[class="track-options-section-title"]').map((t) => t.textContent);
  assert.deepEqual(titles, [...CONTRACT.settingsSections.map((s) => s.label), 'Developer']);
  const row = (id) => mount.querySelector(`[data-track-control-id="${id}"]`);
  assert.equal(row('teamNameAbbreviationMaxChars').hidden, false, 'abbreviation limits shown for the default mode');
  assert.equal(row('teamNameFullMaxChars').hidden, true);
  change(doc, 'trackNewTeamNameModeWindow', 'full');
  assert.equal(row('teamNameAbbreviationMaxChars').hidden, true);
  assert.equal(doc.getElementById('trackNewTeamNameAbbreviationMaxWindow').disabled, true);
  assert.equal(row('teamNameFullMaxChars').hidden, false);
  assert.deepEqual(changes.at(-1), ['teamNameMode', 'track_new:core_overlay_toggle']);
  change(doc, 'trackNewTeamNameModeWindow', 'abbreviation');
  change(doc, 'trackNewTeamNameAbbreviationMaxWindow', 20);
  assert.equal(owner.getFeatureSettings().teamNameAbbreviationMaxChars, 8, 'the panel stops at 8');
  change(doc, 'trackNewSegmentCountInputWindow', 0);
  assert.equal(owner.getFeatureSettings().segmentWinnersSegmentCount, 10, 'zero counts as no number');
  change(doc, 'trackNewSegmentCountInputWindow', 50);
  assert.equal(owner.getFeatureSettings().segmentWinnersSegmentCount, 30);
  change(doc, 'trackNewGateBiasModeWindow', 'ON');
  assert.equal(owner.getFeatureSettings().gateBiasMode, 'show');
  change(doc, 'trackNewHighlightTop3ToggleWindow', true);
  assert.deepEqual(changes.at(-1), ['showLegPodium', 'track_new:top3_toggle']);
  change(doc, 'trackNewColorEnableWindow', true);
  assert.deepEqual(changes.at(-1), ['percentileColoringEnabled', 'track_new:color_overlay_toggle']);
  change(doc, 'trackNewOverlayTextScaleInputWindow', 300);
  assert.equal(owner.getFeatureSettings().overlayTextScale, 2);
  owner.setFeatureSettings({ showMap: false, lineThickness: 3.4 });
  panel.syncCoreOverlayUi();
  assert.equal(doc.getElementById('trackNewShowMapToggleWindow').checked, false);
  assert.equal(doc.getElementById('trackNewThicknessValueWindow').textContent, '3.4');
});

test('two quick changes save once; a broken contract section stops rendering', async () => {
  const { doc, panel, saves } = mountPanel();
  panel.render();
  change(doc, 'trackNewCoreShowBoatsToggleWindow', false);
  change(doc, 'trackNewCoreShowBoatsToggleWindow', true);
  await new Promise((r) => setTimeout(r, 120));
  assert.equal(saves(), 1);
  const broken = { ...CONTRACT, settingsSections: [{ id: 'x', label: 'X', controlIds: ['nope'] }] };
  assert.throws(() => mountPanel({ contract: broken }).panel.render(), { message: 'Track section x references missing control nope' });
  const unadapted = { ...CONTRACT, settingsSections: [{ id: 'y', label: 'Y', controlIds: ['zz'] }], controls: [...CONTRACT.controls, { id: 'zz', kind: 'toggle', label: 'Z' }] };
  assert.throws(() => mountPanel({ contract: unadapted }).panel.render(), { message: 'Track control zz has no web adapter' });
  assert.throws(() => mountPanel({ contract: { ...CONTRACT, contractVersion: 6 } }), { message: 'Track settings schema requires TillerwiseTrackPresentationContract/v7' });
});
