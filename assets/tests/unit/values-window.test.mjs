import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  adaptValuesCorePayload, buildValuesRequest, filterValuesRows, formatMemory, sortValuesRows, valuesCellText, valuesExportLines, valuesSummary,
} from '../../js/windows/values/values-payload.js';
import { createDrawPipelineRuntime } from '../../js/services/render/draw-pipeline.mjs';

const golden = JSON.parse(readFileSync(new URL('./fixtures/values-window-golden.json', import.meta.url), 'utf8'));

test('the core-written inventory adapts with labels and search text', () => {
  assert.deepEqual(buildValuesRequest({}), golden.request);
  const adapted = adaptValuesCorePayload(golden.payload);
  assert.equal(adapted.totals.rows, 10);
  const heel = adapted.rows.find((r) => r.key === 'heel_deg');
  assert.deepEqual([heel.storageLabel, heel.derivedLabel, heel.metadataLabel, heel.teamLabels], ['Change-based', 'No', 'Default', ['Team', 'Team']]);
  assert.match(heel.searchText, /^team team heel_deg heel_deg change-based no default$/);
  const odd = adaptValuesCorePayload({ logOptions: [{ logId: 'a', label: ' ' }], rows: [{ key: 'k', logIds: ['a', '', 'zz'], storage: 'Weird', derived: 'MAYBE', residency: '?' }] }).rows[0];
  assert.deepEqual([odd.storage, odd.derived, odd.residency, odd.logCount, odd.teamLabels], ['dense', 'no', 'resident', 2, ['Unnamed', 'Unnamed']]);
});

test('filtering, sorting, cells and summary', () => {
  const rows = adaptValuesCorePayload({
    logOptions: [{ logId: 'a', label: 'Alpha' }, { logId: 'b', label: 'Bravo' }],
    rows: [
      { key: 'sog', logIds: ['a', 'b'], displayName: 'Speed', storage: 'dense', derived: 'no', points: 1200, storedCount: 1200, memoryBytes: 1536, defined: true, flags: [] },
      { key: 'twa', logIds: ['b'], displayName: 'TWA', storage: 'change_based', derived: 'yes', points: 10, memoryBytes: 150 * 1024, defined: false, flags: ['windward'] },
      { key: 'aaa', logIds: ['a'], displayName: 'Item 10', storage: 'mixed', derived: 'mixed', points: 5, storedCount: 3, memoryBytes: 3 * 1024 * 1024, residency: 'deferred', defined: true, flags: [] },
    ],
  }).rows;
  const f = (patch) => filterValuesRows(rows, { query: '', logId: 'all', storage: 'all', derived: 'all', definedOnly: false, ...patch }).map((r) => r.key);
  assert.deepEqual(f({ query: ' BRAVO ' }), ['sog', 'twa']);
  assert.deepEqual(f({ logId: 'a', definedOnly: true }), ['sog', 'aaa']);
  assert.deepEqual(f({ storage: 'change_based' }), ['twa']);
  assert.deepEqual(sortValuesRows(rows, 'stored', 'asc').map((r) => r.key), ['twa', 'aaa', 'sog']);
  assert.deepEqual(sortValuesRows(rows, 'stored', 'desc').map((r) => r.key), ['sog', 'aaa', 'twa']);
  assert.deepEqual(sortValuesRows(rows, 'logs', 'desc').map((r) => r.key), ['sog', 'aaa', 'twa']);
  assert.deepEqual([1536, 150 * 1024, 3 * 1024 * 1024, 1000, 200 * 1024 * 1024].map(formatMemory), ['1.5 KB', '150 KB', '3.00 MB', '1000 B', '200 MB']);
  const twa = rows[1];
  assert.deepEqual(['points', 'stored', 'units', 'mode', 'flags'].map((c) => valuesCellText(twa, c)), ['10', '—', '-', '-', 'Default, windward']);
  assert.equal(valuesCellText(rows[0], 'points'), '1,200');
  assert.equal(valuesSummary(rows, 3), '3 shown | 3 total | 1 dense | 1 change-based | 1 mixed | 3.15 MB');
  assert.deepEqual(valuesExportLines({ query: '', sortKey: 'key', sortDirection: 'desc', logId: 'all', storage: 'all', derived: 'yes', definedOnly: true }, 'S', ''),
    ['S', 'Search: none', 'Sorted by key descending', 'Team: All teams', 'Storage: All storage | Derived: yes | Defined only: on']);
});

test('the draw pass draws the values window after the table, never in low latency or time-only passes', () => {
  const order = [];
  const reads = { read: (operation, { keys }) => ({ phases: Object.fromEntries(keys.map((k) => [k, k === 'track' ? 'interactive-primary' : 'settled-secondary'])) }) };
  const pipeline = createDrawPipelineRuntime({ isWindowVisible: () => true, applicationReads: reads });
  pipeline.registerWindowRenderer('table', () => { order.push('table'); });
  pipeline.registerWindowRenderer('graph', () => { order.push('graph'); });
  pipeline.registerPassWindow('values', { isVisible: () => true, render: () => { order.push('values'); } });
  pipeline.draw({ reason: 'test' });
  assert.deepEqual(order.filter((k) => ['table', 'values', 'graph'].includes(k)), ['table', 'values', 'graph']);
  order.length = 0;
  pipeline.draw({ reason: 'time:slider' });
  assert.equal(order.includes('values'), false);
  pipeline.draw({ reason: 'x', interactionFastPreview: true });
  assert.equal(order.includes('values'), false);
  assert.throws(() => pipeline.registerWindowRenderer('values', () => {}), { message: 'Unknown window refresh key: values' });
});
