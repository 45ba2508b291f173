// The table's exported HTML page as a user opens it from disk in Chromium: a team name that
// holds markup reads literally (the page runs no script of the data), the divider spans the
// table, and clicking a metric label sorts the boat columns of every row together.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const PAGE = resolve(ASSETS_ROOT, 'tests/e2e/fixtures/table-export/table-export.html');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/table-export');

let browser;
before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  browser = await launchBrowser();
});
after(async () => browser?.close());

const headers = (page) => page.$$eval('thead th', (cells) => cells.map((c) => c.textContent));
const rowTexts = (page, label) => page.$$eval('tbody tr', (rows, wanted) => {
  const row = rows.find((r) => r.querySelector('th')?.textContent === wanted);
  return row ? [...row.children].slice(1).map((c) => c.textContent) : null;
}, label);

test('the exported table page shows data literally and sorts boat columns', async () => {
  const page = await browser.newPage({ viewport: { width: 900, height: 360 } });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(pathToFileURL(PAGE).href);
  assert.equal(await page.title(), '', 'no script of the data ran');
  assert.deepEqual(await headers(page), ['Value', "Alpha <script>document.title='x'</script>", 'Bravo, "B"', 'Charlie #3']);
  assert.equal(await page.$$eval('tr.divider-row th', (ths) => ths[0].getAttribute('colspan')), '4');
  await page.screenshot({ path: resolve(SHOTS, 'table-export.png') });

  // Speed: 12.5, 10.25, 11 -> descending keeps Alpha first, then Charlie, then Bravo.
  await page.click('th[data-sort-key="sog"]');
  assert.deepEqual((await headers(page)).slice(1), ["Alpha <script>document.title='x'</script>", 'Charlie #3', 'Bravo, "B"']);
  assert.deepEqual(await rowTexts(page, 'Elapsed'), ['#21:05', '-', '#11:00'], 'whole columns move together');
  assert.equal(await page.getAttribute('tr.table-metric-row', 'data-sort-dir'), 'desc');
  // Again: ascending.
  await page.click('th[data-sort-key="sog"]');
  assert.deepEqual((await headers(page)).slice(1), ['Bravo, "B"', 'Charlie #3', "Alpha <script>document.title='x'</script>"]);
  // Elapsed: the boat without a value stays last in both directions.
  await page.click('th[data-sort-key="!Time"]');
  assert.deepEqual((await headers(page)).slice(1), ["Alpha <script>document.title='x'</script>", 'Bravo, "B"', 'Charlie #3']);
  await page.click('th[data-sort-key="!Time"]');
  assert.deepEqual((await headers(page)).slice(1), ['Bravo, "B"', "Alpha <script>document.title='x'</script>", 'Charlie #3']);
  assert.equal(await page.$$eval('tr.divider-row th', (ths) => ths.length), 1);
  await page.screenshot({ path: resolve(SHOTS, 'table-export-sorted.png') });
  assert.deepEqual(errors, []);
  await page.close();
});
