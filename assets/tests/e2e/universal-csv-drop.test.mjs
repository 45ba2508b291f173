// A CSV sailing log that no profile recognises, dropped on the window as a new user does, in
// Chromium against `tillerwise-beta --serve` with a fresh home: its decimal degrees also read as
// "nmea", so the review dialog asks; confirmed with "Remember this format" it imports and shows
// in the Library; a second file of the same layout then imports without the dialog.
import assert from 'node:assert/strict';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { dropFiles, libraryRows, topDialog } from './support/library-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { startServedApp } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/universal-csv-drop');

// A boat sailing about 5 m/s north-east from near 52.1 N, 4.3 E, one row a second.
function track(start, rows) {
  const lines = ['Zeitpunkt;Breite;Laenge;Fahrt'];
  for (let i = 0; i < rows; i += 1) {
    lines.push(`${start + i};${(52.1 + 0.00004 * i).toFixed(6)};${(4.3 + 0.00005 * i).toFixed(6)};${(9 + (i % 7) / 10).toFixed(1)}`);
  }
  return Buffer.from(`${lines.join('\n')}\n`, 'utf8');
}

let server;
let context;
let page;
let errors;

let app;
before(async () => {
  app = await startServedApp('csv', { shots: SHOTS, open: true });
  ({ server, context, page, errors } = app);
});
after(() => app?.stop());

const statusLine = () => page.$eval('#statusBottom', (node) => node.textContent || '');

// Drops the files and answers the import details dialog with its suggested choices and the CSV
// review with "Import log" once it is enabled; answers the status line and the CSV reviews seen.
async function dropAndImport(files, shot) {
  await page.evaluate(() => { document.getElementById('statusBottom').textContent = ''; });
  await dropFiles(page, files);
  const reviews = [];
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline) {
    const review = await page.$('.csv-review-dialog');
    if (review) {
      const enabled = await review.$('button.primary:not([disabled])');
      if (enabled) {
        const options = await review.$$eval('select[data-field="interpretation"] option', (nodes) => nodes.map((n) => n.textContent));
        reviews.push({ options, reasons: await review.$eval('.csv-review-reasons', (n) => n.textContent), remember: await review.$eval('[data-field="remember"]', (n) => n.checked) });
        if (shot) {
          const png = await page.screenshot({ path: join(SHOTS, shot) });
          assert.ok(distinctColours(png) > 50, 'the review dialog is drawn');
          shot = null;
        }
        await enabled.click();
      }
    } else {
      const dialog = await topDialog(page, '.modal.visible, .tw-integrity-backdrop');
      // A CSV review that appeared since the check above is left to the next round, which counts it.
      const review = dialog && await dialog.evaluate((node) => node.matches('.csv-review-dialog') || Boolean(node.querySelector('.csv-review-dialog')));
      if (dialog && !review) {
        for (const selector of ['.import-apply', '.import-skip', 'button.primary:not([disabled])', '.tw-integrity-done']) {
          const button = await dialog.$(selector);
          if (button) {
            await button.click().catch(() => {});
            break;
          }
        }
      } else if (!dialog) {
        const status = await statusLine();
        if (/^(Imported |No new logs imported|Import failed)/.test(status)) return { status, reviews };
      }
    }
    await page.waitForTimeout(250);
  }
  throw new Error(`the import did not finish in time: ${await statusLine()}`);
}

test('an unrecognised CSV imports through the review dialog and its remembered format serves the next file', async () => {
  const first = await dropAndImport([{ name: 'harbour-evening.csv', bytes: track(1718090000, 240) }], 'csv-review-dialog.png');
  assert.match(first.status, /^Imported 1 new log\./, first.status);
  assert.equal(first.reviews.length, 1);
  assert.ok(first.reviews[0].options.length > 1, JSON.stringify(first.reviews));
  assert.ok(first.reviews[0].options[0].startsWith('1. Time 1: Zeitpunkt (unix-s); latitude 2: Breite (degrees); longitude 3: Laenge (degrees)'), JSON.stringify(first.reviews));
  assert.equal(first.reviews[0].reasons, 'Selected interpretation validated against the whole file.');
  assert.equal(first.reviews[0].remember, true);
  const rows = await libraryRows(page);
  assert.equal(rows.length, 1, JSON.stringify(rows));
  assert.ok(rows[0].thumbnailPoints > 1, JSON.stringify(rows));

  const second = await dropAndImport([{ name: 'harbour-morning.csv', bytes: track(1718150000, 180) }], null);
  assert.match(second.status, /^Imported 1 new log\./, second.status);
  assert.equal(second.reviews.length, 0, 'the remembered format needs no review');
  assert.equal((await libraryRows(page)).length, 2);
  await page.waitForTimeout(500);
  const png = await page.screenshot({ path: join(SHOTS, 'library-after-csv.png') });
  assert.ok(distinctColours(png) > 200, 'the Library is drawn');
  assert.deepEqual(errors, []);
});

test('a file of random bytes named .csv is refused on its first bytes: the reason shown, nothing sent, nothing saved', async () => {
  const sent = [];
  const watch = (request) => {
    if (/\/ipc\/(inspect_universal_csv_native|parse_import_source_native)$/.test(new URL(request.url()).pathname)) sent.push(request.url());
  };
  page.on('request', watch);
  let seed = 74;
  const noise = Buffer.from(Uint8Array.from({ length: 2 * 1024 * 1024 }, () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 24)));
  const before = (await libraryRows(page)).length;
  const refused = await dropAndImport([{ name: 'noise.csv', bytes: noise }], null);
  page.off('request', watch);
  assert.match(refused.status, /^Import failed\./, refused.status);
  await page.waitForSelector('#libraryImportNotice:not([hidden])');
  assert.match(await page.textContent('#libraryImportNotice'), /noise\.csv: Convert this file to UTF-8 or UTF-16\./);
  assert.deepEqual(sent, [], 'neither the inspection nor the import was asked for');
  assert.equal((await libraryRows(page)).length, before);
  assert.deepEqual(errors, []);
});
