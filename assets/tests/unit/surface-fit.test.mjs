// The Fit / Scroll choice of the windows' table areas: the scale rule and the stored choice per
// window beside the other windows' choices.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readSurfaceAutoFit, surfaceFitScale, writeSurfaceAutoFit } from '../../js/windows/surface-fit.js';

test('the fit scale: the smaller side ratio, at most 1.4, the width alone when asked; 1 for unknown sizes', () => {
  const cases = [
    [{ naturalWidth: 400, naturalHeight: 200, availableWidth: 200, availableHeight: 400 }, 0.5],
    [{ naturalWidth: 400, naturalHeight: 800, availableWidth: 200, availableHeight: 200 }, 0.25],
    [{ naturalWidth: 100, naturalHeight: 100, availableWidth: 1000, availableHeight: 1000 }, 1.4],
    [{ naturalWidth: 400, naturalHeight: 4000, availableWidth: 600, availableHeight: 100, widthOnly: true }, 1.4],
    [{ naturalWidth: 800, naturalHeight: 4000, availableWidth: 600, availableHeight: 100, widthOnly: true }, 0.75],
    [{ naturalWidth: 0, naturalHeight: 100, availableWidth: 600, availableHeight: 100 }, 1],
    [{ naturalWidth: 100, naturalHeight: 100, availableWidth: 600, availableHeight: Number.NaN }, 1],
  ];
  for (const [input, expected] of cases) assert.equal(surfaceFitScale(input), expected, JSON.stringify(input));
});

test('the choice: defaults per window, a stored choice read back, writes keep the other windows and settings', async () => {
  let stored = null;
  const commits = [];
  const host = {
    readFeatureSettings: (id) => (id === 'table' ? stored : null),
    updateFeatureSettings: async (id, contract, version, update) => {
      commits.push([id, contract, version]);
      stored = update(stored ? structuredClone(stored) : {});
    },
  };
  assert.deepEqual(['race', 'maneuvers-list', 'maneuvers-summary', 'values', 'lines', 'xy'].map((id) => readSurfaceAutoFit(host, id)),
    [true, true, true, false, false, false]);
  stored = { fontSizePx: 16, surfaceAutoFit: { race: 'yes', values: true } };
  assert.equal(readSurfaceAutoFit(host, 'race'), true); // not a flag: the default
  assert.equal(readSurfaceAutoFit(host, 'values'), true);
  await writeSurfaceAutoFit(host, 'race', false);
  await writeSurfaceAutoFit(host, 'xy', true);
  assert.deepEqual(commits[0], ['table', 'TillerwiseTableWindowFeatureSettings', 1]);
  assert.deepEqual(stored, { fontSizePx: 16, surfaceAutoFit: { race: false, 'maneuvers-list': true, 'maneuvers-summary': true, segments: true, values: true, lines: false, xy: true } });
  assert.equal(readSurfaceAutoFit({ readFeatureSettings: () => { throw new Error('no host'); } }, 'lines'), false);
  assert.equal(await writeSurfaceAutoFit(null, 'race', true), false);
});
