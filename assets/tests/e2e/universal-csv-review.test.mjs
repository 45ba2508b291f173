// The universal CSV review dialog in Chromium with an inspection that the test answers: the
// interpretations without duplicates, "Custom mapping" for an edit that matches none, a stale
// validation answer ignored, a degrees-hemisphere latitude that lacks its second column, texts
// from the file shown as text, and the answers of "Import log", "Cancel" and Escape.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const env = useBrowserAndServer();
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/universal-csv-review');

const b = (columns, format) => ({ columns, format });
const base = { contractVersion: 1, sourceFingerprint: 'f'.repeat(64), layoutFingerprint: 'a'.repeat(64), delimiter: ',', headerRow: 0, dataStartRow: 1, optional: {} };
const M1 = { ...base, timestamp: b([0], 'unix-s'), latitude: b([1], 'degrees'), longitude: b([2], 'degrees') };
const M2 = { ...M1, latitude: b([1], 'nmea') };
const M3 = { ...M1, longitude: b([2], 'nmea') };
const descriptor = (format, componentLabels = ['Source column'], minimumColumns = 1, maximumColumns = 1) => ({
  format, label: format.replace(/-/g, ' '), componentLabels, minimumColumns, maximumColumns,
});
const angle = [b([3], 'degrees'), b([3], 'radians')];
const INSPECTION = {
  contractName: 'TillerwiseCsvInspection', contractVersion: 1, state: 'needs-resolution',
  columns: ['<b>Zeit</b>', 'Breite', 'Laenge', 'Kurs'],
  fieldOptions: {
    timestamp: [b([0], 'unix-s'), b([0], 'unix-ms')], latitude: [b([1], 'degrees'), b([1], 'nmea')],
    longitude: [b([2], 'degrees'), b([2], 'nmea')], cog: angle, heading: angle, heel: angle, pitch: angle,
  },
  fieldFormats: {
    timestamp: [descriptor('unix-ms'), descriptor('unix-s')],
    latitude: [descriptor('degrees'), descriptor('degrees-hemisphere', ['Degrees', 'Hemisphere'], 2, 2), descriptor('nmea')],
    longitude: [descriptor('degrees'), descriptor('nmea')],
    cog: [descriptor('degrees'), descriptor('radians')],
  },
  angularEvidence: [{ field: b([3], 'degrees'), meanCourseDifferenceDegrees: 1.26, movingSegments: 29, reason: 'Agrees with position-derived course; may be COG or heading.' }],
  proposedMapping: M1, alternatives: [M1, M2, M3],
  reasons: ['More than one interpretation fits. Choose the correct track and time format.'],
  preview: [], timeRange: { firstTimestampMs: null, lastTimestampMs: null }, timeAssumption: '',
};
const readyAnswer = (mapping) => ({
  ...INSPECTION, state: 'ready', proposedMapping: mapping, reasons: ['Selected interpretation validated against the whole file.'],
  usableRows: 30, rejectedRows: 2, timeRange: { firstTimestampMs: 1700000000000, lastTimestampMs: 1700000029000 },
  preview: Array.from({ length: 12 }, (_, i) => ({ timestampMs: 1700000000000 + 1000 * i, latitude: 52.1 + 0.0001 * i, longitude: 4.3 + 0.00015 * i * i / 12 })),
});

async function open(page, inspection = INSPECTION, fileName = 'logs/a<i>b.csv') {
  await page.evaluate(async ({ given, name }) => {
    const { openUniversalCsvMappingModal } = await import('/js/imports/ui/import-panels.js');
    window.calls = [];
    window.answer = undefined;
    window.result = openUniversalCsvMappingModal(given, {
      fileName: name,
      inspect: (mapping) => new Promise((resolveCall) => { window.calls.push({ mapping, resolve: resolveCall }); }),
    }).then((value) => { window.answer = value; });
  }, { given: inspection, name: fileName });
}

const callCount = (page) => page.evaluate(() => window.calls.length);
const sent = (page, i) => page.evaluate((n) => window.calls[n].mapping, i);
const answerCall = (page, i, reply) => page.evaluate(({ n, value }) => window.calls[n].resolve(value), { n: i, value: reply });
const importEnabled = (page) => page.$eval('.csv-review-dialog button.primary', (node) => !node.disabled);
const textOf = (page, selector) => page.$eval(selector, (node) => node.textContent);

test('the review dialog lists the interpretations, validates every change and keeps only the newest answer', async () => {
  mkdirSync(SHOTS, { recursive: true });
  const { page, errors } = await openPage(env.browser, env.server.origin);
  await page.setViewportSize({ width: 1100, height: 900 });
  await open(page);
  // Opening validates the proposed mapping.
  assert.equal(await callCount(page), 1);
  assert.deepEqual(await sent(page, 0), M1);
  assert.equal(await textOf(page, '[data-field="preview-status"]'), 'Checking selected format\u2026');
  assert.equal(await importEnabled(page), false);
  const options = await page.$$eval('select[data-field="interpretation"] option', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(options, [
    '1. Time 1: <b>Zeit</b> (unix-s); latitude 2: Breite (degrees); longitude 3: Laenge (degrees)',
    '2. Time 1: <b>Zeit</b> (unix-s); latitude 2: Breite (nmea); longitude 3: Laenge (degrees)',
    '3. Time 1: <b>Zeit</b> (unix-s); latitude 2: Breite (degrees); longitude 3: Laenge (nmea)',
  ]);
  assert.equal(await page.$('.csv-review-dialog b, .csv-review-dialog i'), null, 'labels and names are text');
  assert.equal(await textOf(page, '.csv-review-file'), 'a<i>b.csv');

  await answerCall(page, 0, readyAnswer(M1));
  await page.waitForFunction(() => !document.querySelector('.csv-review-dialog button.primary').disabled);
  assert.equal(await textOf(page, '[data-field="preview-counts"]'), '30 usable rows \u00b7 2 rejected rows');
  assert.equal(await textOf(page, '[data-field="preview-times"]'), 'UTC: 2023-11-14T22:13:20.000Z to 2023-11-14T22:13:49.000Z');
  assert.equal(await textOf(page, '[data-field="preview-first-position"]'), 'First position: 52.1, 4.3');
  assert.equal(await textOf(page, '[data-field="summary-latitude"]'), 'Latitude: 2: Breite (degrees)');
  await page.click('[data-field="measurements"] summary');
  assert.match(await textOf(page, '[data-field="evidence"]'), /^4: Kurs \(degrees\): Agrees with .* \(1\.3\u00b0 average difference across 29 moving segments\)$/);
  const shot = await page.screenshot({ path: join(SHOTS, 'review-dialog.png') });
  assert.ok(distinctColours(shot) > 50, 'the dialog is drawn');

  // Two quick edits: the second interpretation, then an edit that matches none of them.
  await page.selectOption('select[data-field="interpretation"]', '1');
  await page.click('[data-field="change-format"] summary');
  await page.selectOption('select[data-field="longitude"]', { label: 'nmea' });
  assert.equal(await callCount(page), 3);
  const custom = await sent(page, 2);
  assert.deepEqual([custom.latitude, custom.longitude], [b([1], 'nmea'), b([2], 'nmea')]);
  assert.equal(await page.$eval('select[data-field="interpretation"]', (n) => n.selectedOptions[0].textContent), 'Custom mapping');
  await answerCall(page, 2, readyAnswer(custom));
  await page.waitForFunction(() => !document.querySelector('.csv-review-dialog button.primary').disabled);
  await answerCall(page, 1, { ...INSPECTION, reasons: ['stale answer'] });
  await page.waitForTimeout(100);
  assert.equal(await importEnabled(page), true, 'the older answer is ignored');
  assert.equal(await textOf(page, '.csv-review-reasons'), 'Selected interpretation validated against the whole file.');

  // Back to a listed interpretation: it is selected again instead of "Custom mapping".
  await page.selectOption('select[data-field="longitude"]', { label: 'degrees' });
  assert.equal(await page.$eval('select[data-field="interpretation"]', (n) => n.selectedOptions[0].textContent),
    '2. Time 1: <b>Zeit</b> (unix-s); latitude 2: Breite (nmea); longitude 3: Laenge (degrees)');
  await answerCall(page, 3, readyAnswer(await sent(page, 3)));
  await page.waitForFunction(() => !document.querySelector('.csv-review-dialog button.primary').disabled);

  await page.click('.csv-review-dialog button.primary');
  await page.waitForFunction(() => window.answer !== undefined);
  const answer = await page.evaluate(() => window.answer);
  assert.equal(answer.remember, true);
  assert.deepEqual(answer.mapping.latitude, b([1], 'nmea'));
  assert.equal(await page.$('.csv-review-dialog'), null);
  assert.deepEqual(errors, []);
});

test('a degrees-hemisphere latitude without its hemisphere column binds no column and cannot import', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  await page.setViewportSize({ width: 1100, height: 900 });
  await open(page);
  await answerCall(page, 0, readyAnswer(M1));
  await page.waitForFunction(() => !document.querySelector('.csv-review-dialog button.primary').disabled);
  await page.click('[data-field="change-format"] summary');
  await page.click('[data-field="latitude-source"] summary');
  await page.selectOption('select[data-field="latitude-format"]', 'degrees-hemisphere');
  assert.deepEqual((await sent(page, 1)).latitude, b([], 'degrees-hemisphere'));
  await answerCall(page, 1, { ...INSPECTION, reasons: ['Timestamp and position require separate source columns.'] });
  await page.waitForFunction(() => document.querySelector('.csv-review-reasons').textContent.startsWith('Timestamp'));
  assert.equal(await importEnabled(page), false);
  assert.equal(await page.$eval('select[data-field="latitude-column-0"]', (n) => n.value), '1');
  assert.equal(await page.$eval('select[data-field="latitude-column-1"]', (n) => n.disabled), false, 'the hemisphere can be chosen');
  const shot = await page.screenshot({ path: join(SHOTS, 'review-dialog-hemisphere.png') });
  assert.ok(distinctColours(shot) > 50, 'the dialog is drawn');
  // Choosing the hemisphere column completes the binding.
  await page.selectOption('select[data-field="latitude-column-1"]', '3');
  assert.deepEqual((await sent(page, 2)).latitude, b([1, 3], 'degrees-hemisphere'));
  // Escape cancels.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.answer !== undefined);
  assert.equal(await page.evaluate(() => window.answer), null);
  await open(page);
  await page.click('.csv-review-dialog button:not(.primary)');
  await page.waitForFunction(() => window.answer !== undefined);
  assert.equal(await page.evaluate(() => window.answer), null);
  assert.deepEqual(errors, []);
});
