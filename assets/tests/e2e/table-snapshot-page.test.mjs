// The report's table snapshot as a reader opens it in Chromium: a team name holding markup reads
// literally, and clicking a metric label sorts the boat columns by that row, best first, then the
// other way; a boat without a value stays last both times.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { createTableSnapshotRuntime } from '../../js/windows/table/table-snapshot-runtime.js';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/table-snapshot');
let browser;
before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  browser = await launchBrowser();
});
after(async () => browser?.close());

const boat = (i, team, values) => ({
  logId: `log-${i}`, title: team, teamName: team, boatNumber: i + 1, fleetRole: 'normal', split: {},
  cells: Object.fromEntries(Object.entries(values).map(([k, v]) => [k, { value: v, text: v === null ? '-' : v.toFixed(1), rank: null, kind: 'none' }])),
});

test('the snapshot page shows team markup as text and sorts boat columns by a clicked metric', async () => {
  const runtime = createTableSnapshotRuntime({
    tableRuntime: {
      computeTableRowsForIntervalsAsync: async () => ({
        status: 'ok', comparisonModes: { sog: 'higher', '!Time': 'lower' }, hiddenTableValues: [], unsplitTableValues: [],
        columns: new Map([['sog', { key: 'sog', label: 'SOG', units: 'kn' }]]),
        rows: [boat(0, '<img src=x onerror=document.title=1>', { sog: 10.5, '!Time': 70 }), boat(1, 'USA', { sog: 12.5, '!Time': null }), boat(2, 'GBR', { sog: 11, '!Time': 60 })],
      }),
    },
  });
  const snapshot = await runtime.buildTableSnapshot({ intervalsByLog: { a: [{ i0: 0, i1: 10 }] }, values: ['sog', '!Time'], showFleetRank: true, colorBestWorst: true, exportHeaderLines: ['Race 3'] });
  const page = await browser.newPage({ viewport: { width: 700, height: 300 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.setContent(`<!doctype html><html><head><title></title></head><body>${snapshot.html}</body></html>`);
  const headers = () => page.$$eval('thead th', (ths) => ths.slice(1).map((th) => th.textContent));
  assert.deepEqual(await headers(), ['<img sr', 'USA', 'GBR']);
  assert.equal(await page.title(), '');
  await page.click('tr[data-sort-key="sog"] > td:first-child');
  assert.deepEqual(await headers(), ['USA', 'GBR', '<img sr']);
  await page.screenshot({ path: resolve(SHOTS, 'snapshot-sorted.png') });
  await page.click('tr[data-sort-key="sog"] > td:first-child');
  assert.deepEqual(await headers(), ['<img sr', 'GBR', 'USA']);
  // Time: lower is better; the boat without a time stays last both ways.
  await page.click('tr[data-sort-key="!Time"] > td:first-child');
  assert.deepEqual(await headers(), ['GBR', '<img sr', 'USA']);
  await page.click('tr[data-sort-key="!Time"] > td:first-child');
  assert.deepEqual(await headers(), ['<img sr', 'GBR', 'USA']);
  assert.equal(await page.getAttribute('tr[data-sort-key="!Time"]', 'data-sort-dir'), 'desc');
  assert.equal(await page.$$eval('tr[data-sort-dir]', (rows) => rows.length), 1);
  assert.deepEqual(errors, []);
});
