import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  adaptValuesCorePayload, adaptValuesExportDocument, buildValuesRequest, filterValuesRows, formatMemory, sortValuesRows, valuesCellText, valuesExportLines,
  valuesExportOptions, valuesSummary,
} from '../../js/windows/values/values-payload.js';
import { withExportTexts } from '../../js/shared/export/document-text.js';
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

test('the Values export holds the rows the screen shows, filtered and in its order, with its texts', () => {
  const rows = adaptValuesCorePayload({
    logOptions: [{ logId: 'a', label: 'Alpha' }, { logId: 'b', label: 'Bravo' }],
    rows: [
      { key: 'awa_10', logIds: ['b'], displayName: 'AWA 10', storage: 'dense', derived: 'no', points: 1200, storedCount: 1200, memoryBytes: 3 * 1024 * 1024, flags: [] },
      { key: 'awa_9', logIds: ['a', 'b'], displayName: 'AWA 9', storage: 'change_based', derived: 'yes', points: 12000, memoryBytes: 1536, flags: ['a,b'] },
      { key: 'sog', logIds: ['a'], displayName: 'Speed', units: 'kn', storage: 'dense', derived: 'no', points: 80, storedCount: 80, memoryBytes: 512, flags: [] },
    ],
  }).rows;
  const filters = { query: 'awa', logId: 'b', storage: 'all', derived: 'all', definedOnly: false, sortKey: 'key', sortDirection: 'desc' };
  assert.deepEqual(valuesExportOptions(filters), filters);
  const shown = sortValuesRows(filterValuesRows(rows, filters), filters.sortKey, filters.sortDirection);
  // The session's document lists every value in its own order and texts.
  const session = { contractName: 'TillerwiseExportDocument', contractVersion: 1, windowId: 'values', title: 'Values', headerLines: ['Search: awa'],
    sections: [{ id: 'values', title: '', columns: [{ key: 'key', label: 'Key', units: '' }], rows: rows.map((r) => ({ kind: 'data', cells: [{ text: r.key, token: 'text' }] })) }],
    csv: 'Section,key', html: '' };
  const exported = withExportTexts(adaptValuesExportDocument(session, shown));
  // Numeric collation, as on screen: awa_10 sorts after awa_9, so descending puts it first.
  assert.deepEqual(exported.sections[0].rows.map((r) => r.cells[1].text), ['awa_10', 'awa_9']);
  const lines = exported.csv.split('\r\n');
  assert.equal(lines[0], 'Section,Logs,Key,Display,Units,Storage,Derived,Points,Stored,Memory,Mode,Flags');
  assert.deepEqual(lines.slice(1), [
    'values,1,awa_10,AWA 10,-,Dense,No,"1,200","1,200",3.00 MB,-,Default',
    'values,2,awa_9,AWA 9,-,Change-based,Yes,"12,000",—,1.5 KB,-,"Default, a,b"',
  ]);
  assert.deepEqual(exported.sections[0].rows[1].cells.map((c) => c.sortValue).filter((v) => v !== undefined), [2, 12000, 1536]);
  assert.equal(exported.html.match(/<tr>/g).length, 3);
  assert.ok(exported.html.includes('<div>Search: awa</div>') && !exported.html.includes('sog'));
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
