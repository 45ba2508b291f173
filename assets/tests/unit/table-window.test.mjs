import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  adaptTablePayload, buildTableRequest, explainTableValue, intervalSpans, normalizeTablePrefs, orderBoats, rankBandCount, renderTableHtml, visibleTableRows,
} from '../../js/windows/table/table-model.js';
import { createTableRedrawScheduler } from '../../js/windows/table/table-redraw-scheduler.js';
import { tableSortDescending, toSharedExportDocument } from '../../js/windows/table/export-controller.js';
import { exportTextMatches } from '../../js/shared/export/dom-table-export.js';
import { resolveTableScreenshotRenderScale } from '../../js/windows/table/export-image-runtime.js';

const payloadOf = (values, { mode = 'higher', key = 'sog', teams } = {}) => ({
  contractName: 'TillerwiseTableWindowPayload', contractVersion: 2, comparisonModes: { [key]: mode },
  columns: [{ key, label: 'SOG', units: 'kn', supportsPortStarboardSplit: true }],
  rows: values.map((v, i) => {
    const ranked = values.map((x, j) => ({ x, j })).filter((e) => e.x !== null).sort((a, b) => (mode === 'lower' ? a.x - b.x : b.x - a.x));
    const rank = ranked.findIndex((e) => e.j === i) + 1;
    return {
      logId: `log-${i}`, title: `Log ${i}`, teamName: teams ? teams[i] : `T${String(i).padStart(2, '0')}`, boatNumber: i + 1, fleetRole: 'normal',
      values: [{ key, value: v, displayValue: v === null ? '-' : v.toFixed(1), fleetRank: v === null ? null : rank,
        comparisonKind: rank === 1 ? 'best' : rank === ranked.length ? 'worst' : 'none' }],
      splitValues: { [key]: { portDisplayValue: '1.0', starboardDisplayValue: '2.0' } },
    };
  }),
});

test('selection spans: index runs split where rows jump; first and last index give a half-open span; the request carries unit and absolute keys', () => {
  assert.deepEqual(intervalSpans([{ indexes: [3, 4, 5, 9, 10, 20], i0: 0, i1: 6 }, { fromIdx: 40, toIdx: 42 }, { fromIdx: 7, toIdx: 7 }]),
    [{ startRow: 3, endRowExclusive: 6 }, { startRow: 9, endRowExclusive: 11 }, { startRow: 20, endRowExclusive: 21 }, { startRow: 40, endRowExclusive: 43 }, { startRow: 7, endRowExclusive: 8 }]);
  assert.deepEqual(intervalSpans([{ indexes: [1, 2, 3], i0: 1, i1: 1 }]), []);
  const prefs = normalizeTablePrefs({ tableSortMetric: 'heel', tableAggMode: 'MODE', tableModeBucketSize: 0.5 });
  const request = buildTableRequest({ selectedValues: ['!updist', 'divider:Speed', ' sog ', 'sog'], prefs, speedUnit: 'kmh', absoluteMetricKeys: ['heel'],
    intervalsByLog: { a: [{ fromIdx: 0, toIdx: 9 }] } });
  assert.deepEqual(request.metricKeys, ['!Progress', 'sog', 'heel']);
  assert.equal(request.aggregateMode, 'mode');
  assert.equal(request.modeBucketSize, 0.5);
  assert.equal(request.speedUnit, 'kmh');
  assert.deepEqual(request.absoluteMetricKeys, ['heel']);
  assert.equal(request.sortMetricKey, undefined, 'the window sorts its columns itself');
  assert.deepEqual(request.selectionLogs, [{ logId: 'a', spans: [{ startRow: 0, endRowExclusive: 10 }] }]);
});

test('stored settings fall back to defaults and clamp', () => {
  const prefs = normalizeTablePrefs({ tableAggMode: 'bogus', tableFontSizePx: 40, tableNumberWeight: 333, tableSortOrder: 'sideways', tableTextColorMode: 'x', tableModeBucketSize: -2 });
  assert.equal(prefs.tableAggMode, 'avg');
  assert.equal(prefs.tableFontSizePx, 24);
  assert.equal(prefs.tableNumberWeight, 350);
  assert.equal(prefs.tableSortOrder, 'best-left');
  assert.equal(prefs.tableTextColorMode, 'boat');
  assert.equal(prefs.tableModeBucketSize, null);
});

test('rank pills: 3 at each end of 12 boats, 4 of 20; none without two distinct values', () => {
  assert.deepEqual([1, 2, 5, 6, 10, 11, 13, 14, 20, 21].map(rankBandCount), [0, 1, 1, 2, 2, 3, 3, 3, 4, 5]);
  const adapted = adaptTablePayload(payloadOf(Array.from({ length: 12 }, (_, i) => 10 + i)));
  const rows = visibleTableRows(['sog'], adapted.boats);
  const { html } = renderTableHtml({ boats: adapted.boats, rows, columns: adapted.columns, comparisonModes: adapted.comparisonModes, showFleetRank: true, colorBestWorst: true });
  assert.equal((html.match(/fleet-rank-top/g) || []).length, 3);
  assert.equal((html.match(/fleet-rank-bottom/g) || []).length, 3);
  assert.equal((html.match(/class="fleet-rank"/g) || []).length, 6);
  assert.equal((html.match(/metric-best/g) || []).length, 1);
  assert.match(html, /data-pill-color="#067647" style="--fleet-rank-pill-bg:#067647">#1</);
  const same = adaptTablePayload({ ...payloadOf([5, 5, 5]), rows: payloadOf([5, 5, 5]).rows.map((r) => ({ ...r, values: [{ ...r.values[0], comparisonKind: 'none' }] })) });
  const flat = renderTableHtml({ boats: same.boats, rows: visibleTableRows(['sog'], same.boats), columns: same.columns, comparisonModes: same.comparisonModes, showFleetRank: true });
  assert.equal((flat.html.match(/fleet-rank-edge/g) || []).length, 0);
});

test('boat order: worst-left of a lower metric puts the highest left, boats without value stay right, ties by team then log id', () => {
  const adapted = adaptTablePayload(payloadOf([3, null, 7, 5, 7], { mode: 'lower', teams: ['A', 'B', 'D', 'C', 'C'] }));
  const order = (sortOrder) => orderBoats(adapted.boats, { sortMetric: 'sog', sortOrder, comparisonMode: 'lower' }).map((b) => b.logId);
  assert.deepEqual(order('worst-left'), ['log-2', 'log-4', 'log-3', 'log-0', 'log-1']);
  assert.deepEqual(order('best-left'), ['log-0', 'log-3', 'log-4', 'log-2', 'log-1']);
  assert.deepEqual(orderBoats(adapted.boats, { sortMetric: null }).map((b) => b.logId), ['log-0', 'log-1', 'log-2', 'log-3', 'log-4']);
  // The export request puts the best boat first.
  assert.deepEqual([['best-left', 'higher'], ['best-left', 'lower'], ['worst-left', 'lower'], ['worst-left', undefined]].map(([o, m]) => tableSortDescending(o, m)), [true, false, true, false]);
});

test('dividers show only before a visible metric; markup in team names is escaped; the split shows port/starboard', () => {
  const payload = payloadOf([1, 2], { teams: ['<img src=x onerror=alert(1)>', 'B"&'] });
  payload.columns.push({ key: 'heel', label: 'Heel', units: '°' });
  payload.rows[1].logId = 'x"><script>1</script>';
  const adapted = adaptTablePayload(payload);
  const rows = visibleTableRows(['divider:Empty', 'heel', 'divider:A', 'divider:Speed', 'sog', 'divider:Tail'], adapted.boats);
  assert.deepEqual(rows.map((r) => r.label ?? r.key), ['Speed', 'sog']);
  const { html } = renderTableHtml({ boats: adapted.boats, rows, columns: adapted.columns, comparisonModes: adapted.comparisonModes, split: true, unsplit: new Set() });
  assert.ok(!html.includes('<img') && !html.includes('<script'));
  assert.match(html, />&lt;img sr<\/button>/, 'header labels are cut to 7 characters, escaped');
  assert.match(html, /data-log-id="x&quot;&gt;&lt;script&gt;1&lt;\/script&gt;"/);
  assert.match(html, /B&quot;&amp;/);
  assert.match(html, /<span class="metric-value">1\.0\/2\.0<\/span>/);
  assert.throws(() => renderTableHtml({ boats: [], rows: [], comparisonSource: 'other' }), /Unsupported Table comparison source/);
});

test('redraws coalesce: one runs, one waits, newer waiting requests replace older ones, repeats are skipped', async () => {
  const renders = [];
  let release;
  const scheduler = createTableRedrawScheduler({
    render: (request) => {
      renders.push(request.renderKey);
      return new Promise((resolve) => { release = resolve; });
    },
    setTimer: (f) => setTimeout(f, 0), clearTimer: clearTimeout,
  });
  const first = scheduler.request({ renderKey: 'a', immediate: true });
  await new Promise((r) => setTimeout(r, 5));
  const superseded = [scheduler.request({ renderKey: 'b' }), scheduler.request({ renderKey: 'c' })].map((p) => p.catch((e) => e.message));
  const last = scheduler.request({ renderKey: 'd' });
  assert.equal(await scheduler.request({ renderKey: 'a' }), false, 'equal to the running one');
  release(true);
  assert.equal(await first, true);
  assert.deepEqual(await Promise.all(superseded), ['table render superseded by newer request', 'table render superseded by newer request']);
  await new Promise((r) => setTimeout(r, 5));
  release(true);
  assert.equal(await last, true);
  assert.deepEqual(renders, ['a', 'd']);
  assert.equal(await scheduler.request({ renderKey: 'd' }), false, 'equal to the last rendered one');
  assert.equal(await scheduler.request({ renderKey: 'e', source: 'bg_avg_ready', completedKey: 'x', expectedKey: 'y' }), false);
});

test('projection texts: units, ranks, dashes and separators read alike; a different number does not', () => {
  const cases = [
    ['12.5', '12.5 kn', { units: 'kn' }, true],
    ['12.6', '12.5 kn', { units: 'kn' }, false],
    ['14.1', '#2 14.1', { hasRank: true }, true],
    ['-', '', {}, true],
    ['1,234', '1234', {}, true],
    ['Port-Tack', 'port tack', {}, true],
    ['\u22123.0', '-3.0', {}, true],
  ];
  for (const [shown, documentText, options, ok] of cases) assert.equal(exportTextMatches(shown, documentText, options).ok, ok, `${shown} vs ${documentText}`);
});

test('the table document in the shared form: boat columns, ranks in front of texts, tokens from best/worst', () => {
  const doc = toSharedExportDocument({
    headerLines: ['Time'], aggregationSummary: 'Aggregation: Average', boatHeaders: ['ITA', ''], showFleetRank: true, colorBestWorst: true,
    tablePayload: { rows: [{ boatNumber: 2 }, {}] },
    matrixRows: [{ kind: 'divider', label: 'Speed', cells: [] }, { kind: 'metric', label: 'SOG', units: 'kn', cells: [{ text: '12.5', fleetRank: 3, comparisonKind: 'best' }, { text: '-', comparisonKind: 'none' }] }],
  }, { boatColor: (n) => `#boat${n}` });
  assert.deepEqual(doc.headerLines, ['Time', 'Aggregation: Average']);
  assert.deepEqual(doc.sections[0].columns.map((c) => [c.key, c.label, c.textColor ?? '']), [['metric', 'Metric', ''], ['boat-1', 'ITA', '#boat2'], ['boat-2', 'Boat 2', '']]);
  assert.deepEqual(doc.sections[0].rows[1].cells.map((c) => [c.text, c.token]), [['SOG (kn)', 'label'], ['#3 12.5', 'best'], ['-', 'none']]);
  assert.equal(doc.sections[0].rows[0].kind, 'divider');
});

test('image scale: within 12,000,000 pixels and 12,000 px on the long edge', () => {
  const capped = resolveTableScreenshotRenderScale(3000, 5000, 2);
  assert.ok(Math.abs(capped.scale - Math.sqrt(12000000 / 15000000)) < 1e-9 && capped.capped);
  assert.equal(resolveTableScreenshotRenderScale(100, 20000, 1).scale, 0.6);
  assert.deepEqual(resolveTableScreenshotRenderScale(800, 600, 5), { scale: 2, capped: false });
});

test('a value explanation: the aggregate of the settings, the better end, the source columns and the boats without value', () => {
  const payload = payloadOf([7.5, null, 6.25], { mode: 'lower', teams: ['Alpha', 'Bravo', 'Charlie'] });
  payload.rows[0].values[0].source = { key: 'sog_windward', sourceKind: 'derived', storageMode: 'dense' };
  payload.rows[2].values[0].source = { key: 'sog', sourceKind: 'core', storageMode: 'piecewise_constant' };
  const adapted = adaptTablePayload(payload);
  const explain = (key, prefs) => explainTableValue(key, { columns: adapted.columns, comparisonModes: adapted.comparisonModes, boats: adapted.boats, prefs });
  const sog = explain('sog', { tableAggMode: 'mode', tableModeBucketSize: null, tableShowPortStarboardSplit: true });
  assert.equal(sog.title, 'SOG');
  assert.deepEqual(sog.message.split('\n'), [
    'SOG (key: sog)', 'Units: kn', "Each boat's cell is the most frequent value (bucket automatic) of the selected rows of its log.",
    'With the tack split the cell reads port/starboard.', 'Lower values are better: rank #1 is the lowest.',
    'Read from the column sog_windward (derived, dense) for Alpha.', 'Read from the column sog (core, piecewise constant) for Charlie.',
    'No value for Bravo.',
  ]);
  // An unknown aggregate reads as the average; a special key is a leg computation, higher is better when unknown.
  assert.match(explain('sog', { tableAggMode: 'bogus' }).message, /the time-weighted average of the selected rows/);
  const mans = explain('!Mans', {}).message.split('\n');
  assert.equal(mans[1], "Each boat's cell is the number of maneuvers in the selection, computed from the log's legs.");
  assert.equal(mans[2], 'Higher values are better: rank #1 is the highest.');
});
