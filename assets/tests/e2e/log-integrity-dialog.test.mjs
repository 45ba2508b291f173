// The integrity results dialog in Chromium, fed with a fixture batch result.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';

const fixture = JSON.parse(readFileSync(new URL('../fixtures/log-integrity-batch-result.json', import.meta.url)));
const env = useBrowserAndServer();

async function showDialog(page, items, options) {
  return page.evaluate(async ({ items, options }) => {
    const { showLogIntegrityDialog } = await import('/js/services/integrity/log-integrity-dialog.js');
    window.dialogDone = showLogIntegrityDialog({ document, items, formatTime: (ms) => `T${ms}`, ...options });
    window.dialogDone.then((r) => { window.closedWith = r; });
  }, { items, options });
}

test('cards show logs that need review, names as text, and the dialog closes on Escape', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const items = [
    { result: fixture.results[0].integrity, fileName: 'clean.sw2' },
    { result: fixture.results[1].integrity, fileName: '<img src=x onerror="window.injected=1">gappy.sw2', backend: 'resident-core-session' },
    { result: { ...fixture.results[0].integrity, checkFailed: true, failureReason: '<b>no points</b>', maxSeverity: 'error' }, logName: 'Broken' },
  ];
  await showDialog(page, items, { manual: true });
  assert.equal(await page.textContent('.tw-integrity-title'), 'Log Integrity');
  assert.equal(await page.textContent('.tw-integrity-summary'), '2 of 3 logs need review. No data was changed.');
  const titles = await page.$$eval('.tw-integrity-card-title', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(titles, ['Broken', '<img src=x onerror="window.injected=1">gappy.sw2']);
  assert.equal(await page.textContent('.tw-integrity-failed'), 'Integrity check could not run: <b>no points</b>');
  assert.equal(await page.$('.tw-integrity-card img, .tw-integrity-card b'), null);
  const labels = await page.$$eval('.tw-integrity-issue-label', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(labels, ['Frozen GPS while moving \u00b7 Duration: 0:30', 'Large time gap']);
  const ranges = await page.$$eval('.tw-integrity-issue-range', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(ranges, ['points 11\u201341', 'T1700000099000\u2013T1700000399000']);
  assert.equal(await page.textContent('.tw-integrity-omitted'), '3 additional issue ranges omitted.');

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.closedWith !== undefined);
  assert.deepEqual(await page.evaluate(() => window.closedWith), { needReview: 2, total: 3, shown: true });
  assert.equal(await page.$('.tw-integrity-backdrop'), null);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

test('after an import the dialog names the import and closes from the backdrop; a clean batch shows nothing', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  await showDialog(page, [{ result: fixture.results[1].integrity, fileName: 'a.sw2' }], { imported: true });
  assert.equal(await page.textContent('.tw-integrity-title'), 'Imported Log Integrity');
  assert.equal(await page.textContent('.tw-integrity-summary'),
    '1 of 1 imported logs need review. Import completed and no data was changed.');
  assert.equal(await page.textContent('.tw-integrity-backend'), 'import');
  await page.mouse.click(3, 3);
  await page.waitForFunction(() => window.closedWith !== undefined);
  assert.equal(await page.$('.tw-integrity-backdrop'), null);

  await page.evaluate(() => { window.closedWith = undefined; });
  await showDialog(page, [{ result: fixture.results[0].integrity }], { manual: false });
  await page.waitForFunction(() => window.closedWith !== undefined);
  assert.deepEqual(await page.evaluate(() => window.closedWith), { needReview: 0, total: 1, shown: false });
  await showDialog(page, [{ result: fixture.results[0].integrity }], { manual: true });
  assert.equal(await page.textContent('.tw-integrity-summary'), 'No significant issues found.');
  await page.click('.tw-integrity-done');
  assert.deepEqual(errors, []);
  await page.close();
});
