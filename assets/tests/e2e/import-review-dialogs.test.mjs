// The import's review dialogs in Chromium: the possible-duplicate question and its answers, the
// identity review's boat palette, its validation and its warning, and the import details
// dialog's stored choices.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const env = useBrowserAndServer();
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/import-review-dialogs');

async function load(page) {
  await page.evaluate(async () => {
    window.dialogs = await import('/js/imports/ui/import-review-dialogs.js');
  });
}

test('the possible-duplicate dialog names both logs and answers skip, a new log or cancel', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  await load(page);
  const ask = () => page.evaluate(() => {
    window.answer = window.dialogs.createImportDuplicateModalController().open('day.gpx', { logName: '<b>Race</b>' });
  });
  await ask();
  assert.equal(await page.textContent('.import-duplicate-message'),
    '\u201cday.gpx\u201d may already be in Tillerwise as \u201c<b>Race</b>\u201d. Import it as a new log or skip it.');
  assert.equal(await page.$('.import-duplicate-message b'), null, 'names are text');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'import-skip primary');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.answer), { action: 'skip' });
  for (const [selector, action] of [['.import-create-another', 'create_another'], ['.import-cancel', 'cancel']]) {
    await ask();
    await page.click(selector);
    assert.deepEqual(await page.evaluate(() => window.answer), { action });
  }
  await ask();
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.answer), { action: 'cancel' });
  assert.equal(await page.$('.import-dialog'), null);
  assert.deepEqual(errors, []);
});

test('the identity review refuses a log without a boat number, warns on shared numbers and applies edits', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  await page.setViewportSize({ width: 1000, height: 760 });
  await load(page);
  await page.evaluate(() => {
    const items = [
      { id: 'a', sourceLabel: 'Blue-7.gpx', logName: 'Blue', teamName: 'Blue', boatNumber: 7, rows: 601, startTs: Date.UTC(2024, 5, 1, 10), durationMs: 600000 },
      { id: 'b', sourceLabel: 'Red.gpx', logName: 'Red', teamName: 'Red', boatNumber: null, rows: 10, startTs: null, durationMs: null },
      { id: 'c', sourceLabel: 'kept.sw2', logName: 'Kept', teamName: 'Old', boatNumber: 7, rows: 5, readOnly: true, startTs: 0, durationMs: 3723000 },
    ];
    window.answer = window.dialogs.createImportIdentityReviewModalController().open(items, {});
  });
  const details = await page.$$eval('.import-review-details', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(details, [
    'Blue-7.gpx \u00b7 Start 2024-06-01 10:00:00 UTC \u00b7 Duration 10:00 \u00b7 Avg 1.0 Hz \u00b7 601 rows',
    'Red.gpx \u00b7 Start \u2014 \u00b7 Duration \u2014 \u00b7 10 rows',
    'kept.sw2 \u00b7 Start 1970-01-01 00:00:00 UTC \u00b7 Duration 1:02:03 \u00b7 Avg 0.0 Hz \u00b7 5 rows \u00b7 Identity preserved from SW2',
  ]);
  assert.equal(await page.textContent('.import-review-summary'), '3 logs: 2 editable, 1 preserved from SW2.');
  assert.equal(await page.isDisabled('.import-review-row[data-item-id="c"] .import-review-team'), true);
  await page.click('.import-dialog .import-apply');
  assert.equal(await page.textContent('.import-review-message'), 'Each editable log needs a valid positive boat number.');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.import-review-row').dataset.itemId), 'b');
  await page.click('.import-review-row[data-item-id="b"] .import-review-boat');
  await page.click('.import-review-row[data-item-id="b"] .import-review-swatch[data-boat-number="7"]');
  assert.equal(await page.textContent('.import-review-row[data-item-id="b"] .import-review-boat'), 'Boat 7');
  assert.equal(await page.textContent('.import-review-message'), 'Warning: duplicate boat numbers: #7. You can still import.');
  await page.fill('.import-review-row[data-item-id="a"] .import-review-team', 'Navy');
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, 'identity-review.png') });
  await page.click('.import-dialog .import-apply');
  const answer = await page.evaluate(() => window.answer);
  assert.deepEqual(answer.items.map((i) => [i.id, i.teamName, i.boatNumber, i.numberSource]), [
    ['a', 'Navy', 7, 'fallback'], ['b', 'Red', 7, 'user'], ['c', 'Old', 7, 'fallback'],
  ]);
  assert.deepEqual(errors, []);
});

test('the import details dialog keeps the chosen class and event, and forgets an emptied event', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  await load(page);
  const open = () => page.evaluate(() => {
    const controller = window.dialogs.createImportMetaModalController({ storage: localStorage, sailingClasses: ['ILCA 7', '49er'] });
    window.answer = controller.open(2, {});
  });
  await open();
  assert.equal(await page.textContent('.import-dialog h2'), 'Import 2 files');
  await page.selectOption('#importMetaClass', '49er');
  await page.fill('#importMetaEvent', ' Worlds\n2024 ');
  await page.fill('#importMetaBoat', '1x2');
  assert.equal(await page.inputValue('#importMetaBoat'), '12');
  assert.equal(await page.textContent('.import-boat-color'), 'Boat 12 color');
  await page.press('#importMetaTitle', 'Enter');
  const first = await page.evaluate(() => window.answer);
  assert.deepEqual([first.sailingClass, first.eventName, first.boatNumber], ['49er', 'Worlds 2024', 12]);
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('tiw:lastImportClass'), localStorage.getItem('tiw:lastImportEvent')]), ['49er', 'Worlds 2024']);
  await open();
  assert.equal(await page.inputValue('#importMetaEvent'), 'Worlds 2024');
  assert.equal(await page.inputValue('#importMetaClass'), '49er');
  await page.fill('#importMetaEvent', '');
  await page.click('.import-dialog .import-apply');
  assert.equal(await page.evaluate(() => localStorage.getItem('tiw:lastImportEvent')), null);
  await open();
  await page.click('.import-dialog .import-cancel');
  assert.equal(await page.evaluate(() => window.answer), null);
  assert.deepEqual(errors, []);
});
