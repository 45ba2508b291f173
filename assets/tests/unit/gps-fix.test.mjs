// Speed and course over ground repaired from positions where the recorded value is missing or
// implausible.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { bearingDeg, repairFromPositions } from '../../js/app/editing/gps-fix.mjs';

// A boat heading due east along the equator at 6 knots, one fix a second.
const ROWS = 5;
const ts = Array.from({ length: ROWS }, (_, i) => 1e12 + i * 1000);
const lat = new Array(ROWS).fill(0.001);
const lon = Array.from({ length: ROWS }, (_, i) => i * (6 * 1852 / 3600) / (6371008.8 * Math.PI / 180));

test('only missing or implausible rows are replaced, from the neighbouring positions', () => {
  const sog = repairFromPositions({ ts, lat, lon, values: [5.9, NaN, -1, 99, 6.1], metric: 'sog' });
  assert.equal(sog.changed, 3);
  assert.equal(sog.values[0], 5.9);
  assert.equal(sog.values[4], 6.1);
  for (const i of [1, 2, 3]) assert.ok(Math.abs(sog.values[i] - 6) < 0.01, `row ${i}: ${sog.values[i]}`);
  const cog = repairFromPositions({ ts, lat, lon, values: [90, 400, null, 91, 90], metric: 'cog' });
  assert.equal(cog.changed, 2);
  assert.ok(Math.abs(cog.values[1] - 90) < 0.01 && Math.abs(cog.values[2] - 90) < 0.01);
  assert.ok(Math.abs(bearingDeg(0, 0, 1, 0)) < 1e-9 && Math.abs(bearingDeg(0, 0, 0, -1) - 270) < 1e-9);
});

test('no positions, no movement or a jump leave the values as they are', () => {
  assert.deepEqual(repairFromPositions({ ts, lat: new Array(ROWS).fill(NaN), lon, values: null, metric: 'sog' }), { values: null, changed: 0 });
  const still = repairFromPositions({ ts, lat, lon: new Array(ROWS).fill(0.5), values: new Array(ROWS).fill(null), metric: 'cog' });
  assert.equal(still.changed, 0, 'a course needs a moving boat');
  const jump = lon.slice();
  jump[1] = 5;
  const sog = repairFromPositions({ ts, lat, lon: jump, values: [6, 6, NaN, 6, 6], metric: 'sog' });
  assert.equal(sog.values[2], null, 'a speed above 60 kn from a bad fix is not written');
});
