import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { createAppBoxplotStatsUtils } from '../../js/windows/boxplot/app-boxplot-stats.js';
import { adaptBoxplotCorePayload, boxplotScale, buildBoxplotRequest, orderBoxplotBoats } from '../../js/windows/boxplot/boxplot-payload.js';
import { boatLabelLanes } from '../../js/windows/boxplot/boxplot-render.js';
import { createBoxplotWindowState, normalizeBoxplotSettings, normalizeBoxplotValueKeys } from '../../js/windows/boxplot/boxplot-state.js';
import { niceTicks } from '../../js/windows/distribution/distribution-render.js';
import { memoryStorage } from './support/memory-storage.mjs';

const golden = JSON.parse(readFileSync(new URL('./fixtures/boxplot-window-golden.json', import.meta.url), 'utf8'));

test('the core-written payload adapts per boat and metric, and the request carries the settings', () => {
  const a = adaptBoxplotCorePayload(golden.payload);
  assert.deepEqual(a.boats.map((b) => [b.logId, b.shortLabel, b.color]), [['log-a', 'Tea', '#FF2222'], ['log-b', 'Tea', '#FF2222']]);
  assert.deepEqual(a.metrics.map((m) => m.key), ['v00', 'v01', 'heel_deg']);
  assert.deepEqual(a.stats('log-a', 'v00'), { count: 6, min: 0, max: 2.5, q1: 0.3125, q3: 2.1875, median: 1.25, avg: 1.25, wMin: 0.125, wMax: 2.375 });
  assert.equal(a.stats('log-a', 'nope'), null);
  const settings = normalizeBoxplotSettings({ valueKeys: ['v00', 'v01', 'heel_deg'], sortValueKey: 'v00' });
  assert.deepEqual(buildBoxplotRequest(settings, ['v00', 'v01', 'heel_deg']), golden.request);
  // The page's statistics agree with the core's percentile rule.
  const stats = createAppBoxplotStatsUtils().buildStatsForSortedValues([0, 0.5, 1, 1.5, 2, 2.5]);
  assert.deepEqual([stats.q1, stats.q3, stats.median, stats.wMin, stats.wMax], [0.3125, 2.1875, 1.25, 0.125, 2.375]);
});

test('settings: 24 unique keys, sort key among them, percentiles, preview and commit', () => {
  const many = Array.from({ length: 30 }, (_, i) => `k${i % 26}`);
  assert.equal(normalizeBoxplotValueKeys(many).length, 24);
  assert.deepEqual(normalizeBoxplotValueKeys([]), ['sog', 'vmg', 'atw', 'heel']);
  assert.equal(normalizeBoxplotSettings({ valueKeys: ['a', 'b'], sortValueKey: 'zz' }).sortValueKey, 'a');
  assert.deepEqual([normalizeBoxplotSettings({ gridColumns: 9, boxLowPct: 12.3, zoomMode: 'x' })].map((s) => [s.gridColumns, s.boxLowPct, s.zoomMode]), [[6, 12.5, 'whiskers']]);
  const storage = memoryStorage();
  const state = createBoxplotWindowState({ storage });
  state.restore();
  assert.match(state.setPreview({ boxLowPct: 90 }), /^Box lower percentile must be below its upper percentile$/);
  assert.equal(state.getPreview(), null);
  assert.equal(state.setPreview({ gridColumns: 3 }), '');
  assert.equal(state.getCommitted().gridColumns, 2);
  assert.equal(state.commit(), '');
  assert.equal(JSON.parse(storage.map.get('tiw:boxplot:v1')).gridColumns, 3);
  assert.deepEqual(state.resolveValueKeys(['vmg', 'x']), ['vmg']);
  assert.deepEqual(state.resolveValueKeys(['x']), []);
  const writes = [];
  const host = { readFeatureSettings: (id) => (id === 'picker' ? { pickers: { boxplotValues: ['heel', 'heel', 'sog'] } } : { gridColumns: 4 }),
    updateFeatureSettings: (id, name, v, update) => { writes.push([id, update({})]); return Promise.resolve(); } };
  const hosted = createBoxplotWindowState({ hostRuntime: host });
  assert.deepEqual([hosted.restore().valueKeys, hosted.getCommitted().gridColumns], [['heel', 'sog'], 4]);
  hosted.commit();
  assert.deepEqual(writes.map((w) => w[0]), ['picker', 'boxplot']);
  assert.deepEqual(writes[0][1].pickers, { boxplotValues: ['heel', 'sog'], boxplotSortValueKey: 'heel' });
  assert.equal('valueKeys' in writes[1][1], false);
});

test('ordering, scales and label lanes', () => {
  const stats = { a: { count: 3, median: 2, avg: 5, q1: 1, q3: 4 }, b: { count: 3, median: 7, avg: 1, q1: 6, q3: 6.5 }, c: { count: 0 }, d: { count: 2, median: 2, avg: 2, q1: 0, q3: 9 } };
  const of = (id) => stats[id];
  assert.deepEqual(orderBoxplotBoats(['c', 'a', 'b', 'd'], of, 'median', 'desc'), ['b', 'a', 'd', 'c']);
  assert.deepEqual(orderBoxplotBoats(['c', 'a', 'b', 'd'], of, 'average', 'asc'), ['b', 'd', 'a', 'c']);
  assert.deepEqual(orderBoxplotBoats(['c', 'a', 'b', 'd'], of, 'box_size', 'desc'), ['d', 'a', 'b', 'c']);
  const flat = boxplotScale([3, 3, 3], niceTicks);
  assert.ok(Math.abs(flat.min - 2.48) < 1e-9 && Math.abs(flat.max - 3.52) < 1e-9);
  assert.equal(boxplotScale([Number.NaN], niceTicks), null);
  assert.deepEqual(boatLabelLanes([10, 20, 40, 80], [20, 20, 20, 20]), [0, 1, 0, 0]);
  assert.deepEqual(boatLabelLanes([10, 20, 30], [20, 20, 20]), [0, 1, 2]);
});
