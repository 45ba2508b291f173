import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildReportRankPresentation, createTableSnapshotRuntime, validateTableProjection } from '../../js/windows/table/table-snapshot-runtime.js';
import { countSelectedRows, createTableMd4ExportRuntime } from '../../js/windows/table/export-md4-runtime.js';

const boat = (i, values) => ({
  logId: `log-${i}`, title: `Log ${i}`, teamName: ['<b>ITA</b>', 'USA', 'GBR'][i], boatNumber: i + 1, fleetRole: 'normal',
  cells: Object.fromEntries(Object.entries(values).map(([k, v]) => [k, { value: v, text: v === null ? '-' : String(v).replace('.', ','), rank: null, kind: 'none' }])),
  split: {},
});
const computed = (calls) => ({
  computeTableRowsForIntervalsAsync: async (intervals, options) => {
    calls.push({ intervals, options });
    return {
      status: 'ok', rows: [boat(0, { boat_speed: 12.5, '!Progress': 300 }), boat(1, { boat_speed: 10.25, '!Progress': 100 }), boat(2, { boat_speed: null, '!Progress': 200 })],
      hiddenTableValues: [], unsplitTableValues: [], comparisonModes: { boat_speed: 'higher', '!Progress': 'higher' }, profile: { coreMs: 1 },
      columns: new Map([['boat_speed', { key: 'boat_speed', label: 'Boat Speed', units: 'kn' }]]),
    };
  },
});
const normalizeHeader = (t) => String(t).trim().toLowerCase().replace(/\s+/g, '_');

test('a snapshot checks its selection, adds the sort metric once and renders, ranks and writes CSV from the values', async () => {
  const calls = [];
  const runtime = createTableSnapshotRuntime({ tableRuntime: computed(calls), normalizeHeader });
  const intervalsByLog = { 'log-0': [{ i0: 0, i1: 300 }], 'log-1': [{ fromIdx: 0, toIdx: 198 }] };
  await assert.rejects(runtime.buildTableSnapshot({ intervalsByLog, expectedSelectedCount: 500, values: ['boat_speed'] }),
    { message: 'Table snapshot interval count mismatch: expected 500, got 499.' });
  await assert.rejects(runtime.buildTableSnapshot({ intervalsByLog: { a: [{ i0: 10, i1: 10 }] } }), { message: 'Table snapshot received an empty interval selection.' });
  await assert.rejects(createTableSnapshotRuntime({}).buildTableSnapshot({ intervalsByLog }), { message: 'Table snapshot runtime requires computeTableRowsForIntervalsAsync.' });

  const snapshot = await runtime.buildTableSnapshot({
    intervalsByLog, values: ['divider:Speed', 'boat_speed', '!Progress'], sortMetric: 'Boat Speed', showFleetRank: true, colorBestWorst: true,
    exportHeaderLines: ['Time: 12:00', 'time: 12:00'], rankingPolicy: (key) => (key === '!Progress' ? 'lower' : null),
  });
  assert.deepEqual(calls.at(-1).options.values, ['divider:Speed', 'boat_speed', '!Progress']);
  assert.equal(snapshot.settings.renderSortMetric, 'boat_speed');
  assert.equal(snapshot.intervalSummary.selectedCount, 499);
  // "!Progress" ranks by the report's policy (lower is better) though the core says higher.
  const progress = snapshot.projection.metrics.findIndex((m) => m.key === '!Progress');
  assert.equal(snapshot.projection.metrics[progress].rankingDirection, 'asc');
  assert.deepEqual(snapshot.projection.cells[progress].map((c) => [c.rank, c.bestWorst]), [[3, 'worst'], [1, 'best'], [2, 'none']]);
  assert.deepEqual(snapshot.projection.sortPermutations.boat_speed, { asc: ['log-1', 'log-0', 'log-2'], desc: ['log-0', 'log-1', 'log-2'] });
  assert.ok(validateTableProjection(snapshot.projection));
  const ranks = buildReportRankPresentation(snapshot.projection);
  assert.equal(ranks.cellStyles[progress][1].edgeKind, 'top');
  assert.equal(ranks.cellStyles[progress][1].backgroundColor, '#067647');
  // Markup in a team name stays text; the metadata lines lose their case-insensitive repeat.
  assert.ok(!snapshot.html.includes('<b>ITA</b>'));
  assert.match(snapshot.html, /<div class="tw-table-export-meta">Time: 12:00<br>Aggregation: Average<\/div>/);
  assert.match(snapshot.html, /data-interactive-sort="1"/);
  // CSV: the summary line, a blank line, the header, then rows; "12,5" is quoted.
  const lines = snapshot.csv.split('\r\n');
  assert.equal(lines[0], 'Aggregation: Average,,,');
  assert.equal(lines[1], ',,,');
  assert.equal(lines[2], 'Value,<b>ITA<,USA,GBR');
  assert.equal(lines[3], 'Speed,,,');
  assert.equal(lines[4], 'Boat Speed,"12,5","10,25",-');
});

test('the projection check names the first fault', () => {
  const good = {
    contractName: 'TillerwiseReportTableProjection', contractVersion: 1, orientation: 'metrics-as-rows', boats: [{ logId: 'a' }, { logId: 'b' }], sourceOrder: ['b', 'a'],
    metrics: [{ key: 'd', divider: true }, { key: 'sog' }], cells: [[], [{ formattedText: '1', sortValue: 1 }, { formattedText: '-', sortValue: null }]],
    sortPermutations: { sog: { asc: ['a', 'b'], desc: ['a', 'b'] } },
  };
  assert.ok(validateTableProjection(good));
  const cases = [
    [{ contractVersion: 2 }, 'Unsupported report table projection'],
    [{ orientation: 'diagonal' }, 'Invalid report table orientation'],
    [{ boats: [{ logId: 'a' }, { logId: 'a' }] }, 'Invalid report table boat identities'],
    [{ sourceOrder: ['a'] }, 'Incomplete report table source order'],
    [{ cells: [[]] }, 'Invalid report table dimensions'],
    [{ cells: [[{ formattedText: 'x', sortValue: 1 }], good.cells[1]] }, 'Invalid table divider cells'],
    [{ cells: [[], [{ formattedText: '1', sortValue: Infinity }, { formattedText: '-', sortValue: null }]] }, 'Invalid report table cells'],
    [{ sortPermutations: { sog: { asc: ['a'], desc: ['a', 'b'] } } }, 'Incomplete report table sort permutation'],
  ];
  for (const [patch, message] of cases) assert.throws(() => validateTableProjection({ ...good, ...patch }), { message });
});

test('the MD4 pivot takes the last finite value of each metric inside the selection', () => {
  assert.deepEqual([[{ i0: 10, i1: 10 }], [{ fromIdx: 10, toIdx: 10 }], [{ indexes: [4, 5, 6], i0: 1 }]].map(countSelectedRows), [0, 1, 2]);
  const columns = { heel: [1, 2, 3, NaN, NaN, NaN, 9], tws: [NaN, NaN, NaN, NaN, NaN, NaN, NaN] };
  const logs = [{ logId: 'a', length: 7, teamName: 'gbr' }, { logId: 'b', length: 7, teamName: 'usa' }, { logId: 'c', length: 7 }];
  const lines = [];
  const runtime = createTableMd4ExportRuntime({
    openLogEntries: () => logs, isSailGpLog: (e) => e.logId !== 'c',
    intervalsByLog: () => new Map([['a', [{ fromIdx: 0, toIdx: 5 }]], ['b', [{ i0: 3, i1: 3 }]]]),
    logMetadata: (id) => (id === 'a' ? { boatNumber: 7 } : {}), teamCodeOfBoatNumber: (n) => (n === 7 ? 'GBR' : ''),
    md4Metrics: () => ['Heel', 'heel', 'TWS'], normalizeHeader: (t) => t.toLowerCase(),
    getMetricSource: (log, key) => columns[key] ?? null, valueAtRowFromSource: (source, row) => source[row], debugLog: (l) => lines.push(l),
  });
  const { pivot, stats } = runtime.buildPivotFromCurrentSelection();
  assert.deepEqual(pivot, { columns: ['boat', 'heel'], rows: [{ boat: 'GBR', heel: 3 }] });
  assert.deepEqual(stats, { sailGpLogs: 2, selectedSamples: 6, rowsWithValues: 1, metricsRequested: 2, metricsWithValues: 1 });
  assert.deepEqual(lines, ['[TableMD4] build sailGpLogs=2 selectedSamples=6 rows=1 metrics=1/2']);
});
