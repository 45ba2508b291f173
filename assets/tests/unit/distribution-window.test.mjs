import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { adaptDistributionPayload, buildDistributionRequest, distributionMessage, sampleCountLines } from '../../js/windows/distribution/distribution-payload.js';
import { niceTicks, placeLabel, visibleDomain, formatValue } from '../../js/windows/distribution/distribution-render.js';
import { createDistributionState, DISTRIBUTION_STORAGE_KEY, distributionSettingsTitle, normalizeDistributionSettings } from '../../js/windows/distribution/distribution-state.js';
import { memoryStorage } from './support/memory-storage.mjs';

const golden = JSON.parse(readFileSync(new URL('./fixtures/distribution-window-golden.json', import.meta.url), 'utf8'));

test('core-written payloads adapt: curves per boat, the fleet in the neutral colour, sample counts', () => {
  const byBoat = adaptDistributionPayload(golden.byBoat.payload);
  assert.equal(byBoat.series.length, 2);
  assert.equal(byBoat.series[0].curve.grid.length, 50);
  assert.equal(byBoat.series[0].curve.density.length, 50);
  assert.equal(byBoat.series[0].color, '#FF2222');
  assert.equal(byBoat.series[0].label, 'Team');
  assert.deepEqual(byBoat.domain, { min: 0, max: 2.5 });
  assert.equal(distributionMessage(byBoat, 'v00'), '');
  assert.deepEqual(sampleCountLines(byBoat), ['Team: 6', 'Team: 6']);
  const fleet = adaptDistributionPayload(golden.fleet.payload, { theme: 'light' });
  assert.deepEqual(fleet.series.map((s) => [s.label, s.color]), [['Fleet combined', '#28445B']]);
  assert.equal(adaptDistributionPayload(golden.fleet.payload).series[0].color, '#DBE9F4');
  assert.throws(() => adaptDistributionPayload(golden.byBoat.payload, { colorFor: null }), { message: 'Density presentation requires the canonical color owner' });
});

test('messages instead of curves', () => {
  const sides = adaptDistributionPayload(golden.sides.payload);
  assert.equal(distributionMessage(sides, 'v00'), 'Port / Starboard needs tack data for the selected samples');
  assert.deepEqual(sampleCountLines(sides), ['Unclassified: 12']);
  assert.equal(distributionMessage(adaptDistributionPayload(golden.missing.payload), 'Nothing'), 'Nothing is unavailable in visible logs');
  const base = { ...golden.byBoat.payload };
  const cases = [
    [{ series: [], emptyReason: 'no_open_logs' }, 'No open logs'],
    [{ series: [], emptyReason: 'no_visible_logs' }, 'No visible boats'],
    [{ series: [], emptyReason: '', selectedSampleCount: 0 }, 'No selected Speed samples'],
    [{ maximumDensity: 0 }, 'No density domain for Speed'],
    [{ domainMinimum: null }, 'No density domain for Speed'],
  ];
  for (const [patch, text] of cases) assert.equal(distributionMessage(adaptDistributionPayload({ ...base, ...patch }), 'Speed'), text);
  assert.equal(adaptDistributionPayload({ ...base, series: [], emptyReason: '', selectedSampleCount: 0 }).emptyReason, 'no_selected_samples');
  assert.equal(distributionMessage({ coreError: true, errorMessage: '' }, 'x'), 'Density Core is unavailable');
  assert.equal(distributionMessage(null, 'x'), 'Density Core returned no payload');
});

test('state: normalisation, preview that a bad draft blocks, commit and persistence, picker metric', () => {
  assert.deepEqual(normalizeDistributionSettings({ layoutMode: 'sideways', cropLowPct: -4, bandwidthMultiplier: 9, manualGridPoints: 203, resolutionMode: 'manual' }), {
    layoutMode: 'standard', seriesMode: 'byBoat', showSampleCounts: false, cropLowPct: 0, cropHighPct: 99, bandwidthMultiplier: 5,
    resolutionMode: 'manual', manualGridPoints: 200,
  });
  const storage = memoryStorage();
  const { map } = storage;
  const picks = [];
  const hostRuntime = { readFeatureSettings: () => ({ pickers: { distributionValueKey: 'heel' } }),
    updateFeatureSettings: (id, name, version, update) => { picks.push(update({ pickers: { a: 1 } })); return Promise.resolve(); } };
  const state = createDistributionState({ storage, hostRuntime });
  assert.equal(state.restore().status, 'defaulted');
  assert.equal(state.getValueKey(), 'heel');
  assert.equal(state.setPreview({ cropLowPct: 60, cropHighPct: 40 }), 'Lower percentile must be below upper percentile');
  assert.equal(state.getPreview(), null);
  assert.equal(state.setPreview({ seriesMode: 'fleetCombined' }), '');
  assert.equal(state.getEffective().seriesMode, 'fleetCombined');
  assert.equal(state.getCommitted().seriesMode, 'byBoat');
  assert.equal(map.has(DISTRIBUTION_STORAGE_KEY), false);
  assert.equal(state.discardPreview(), true);
  assert.equal(state.getEffective().seriesMode, 'byBoat');
  assert.equal(state.commit({ layoutMode: 'portStarboard' }), '');
  assert.equal(JSON.parse(map.get(DISTRIBUTION_STORAGE_KEY)).layoutMode, 'portStarboard');
  state.setValueKey('sog');
  assert.deepEqual(picks, [{ v: 1, pickers: { a: 1, distributionValueKey: 'sog' } }]);
  assert.equal(state.getValueKey(), 'sog');
  assert.equal(buildDistributionRequest('sog', state.getEffective(), { bearingReference: 'magnetic' }).layoutMode, 'portStarboard');
  for (const [text, status] of [['{', 'rejected'], ['[]', 'rejected'], ['{"cropLowPct":70,"cropHighPct":20}', 'restored']]) {
    map.set(DISTRIBUTION_STORAGE_KEY, text);
    const s = createDistributionState({ storage });
    assert.equal(s.restore().status, status);
    assert.ok(s.getCommitted().cropLowPct < s.getCommitted().cropHighPct);
  }
  const settings = normalizeDistributionSettings({});
  assert.equal(distributionSettingsTitle(settings, 180), 'Density settings: 1-99%, smoothing x1.00, Auto (180 points)');
  assert.equal(distributionSettingsTitle({ ...settings, resolutionMode: 'manual', manualGridPoints: 120 }, 180), 'Density settings: 1-99%, smoothing x1.00, 120 points');
});

test('ticks, viewport and peak label placement', () => {
  assert.deepEqual(niceTicks(0, 2.5, 5), [0, 0.5, 1, 1.5, 2, 2.5]);
  assert.deepEqual(niceTicks(3, 17, 3), [5, 10, 15]);
  assert.equal(formatValue(370, [0, 90], true), '10');
  assert.deepEqual(visibleDomain({ min: 0, max: 10 }, { zoom: 2, center: 0.9 }), { min: 5, max: 10 });
  assert.deepEqual(visibleDomain({ min: 0, max: 10 }, { zoom: 50, center: 0.5 }), { min: 4.75, max: 5.25 });
  const bounds = { left: 0, right: 200, top: 0, bottom: 100 };
  const first = placeLabel({ x: 100, y: 80 }, 20, 12, [], bounds);
  assert.deepEqual(first, { x: 90, y: 64, w: 20, h: 12 });
  const second = placeLabel({ x: 100, y: 80 }, 20, 12, [first], bounds);
  assert.ok(second && (second.x + second.w + 2 <= first.x || second.x >= first.x + first.w + 2 || second.y + second.h + 2 <= first.y));
  assert.equal(placeLabel({ x: 5, y: 5 }, 20, 12, [], bounds), null);
});
