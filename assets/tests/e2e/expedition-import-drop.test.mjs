// An Expedition log dropped on the window as a new user does, in Chromium against
// `tillerwise-beta --serve` with a fresh home: the page recognises the keyed log before any
// other CSV profile, the native import cuts one log per boat, and both reach the Library.
import assert from 'node:assert/strict';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { cacheEntryNames, dropFiles, topDialog } from './support/library-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { startServedApp } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/expedition-import');

// Two boats racing side by side for ten minutes at 1 Hz, written the way Expedition writes a
// keyed log: a header, the channel line, the version and log lines, then sparse lines of
// (code, value) pairs. Boat 3's BSP comes on lines of its own, between its positions.
function keyedLogOfTwoBoats() {
  const epochTicks = 116444736000000000n;
  const start = 1718100000000;  // 2024-06-11T10:00:00Z
  const ticks = (ms) => String(BigInt(ms) * 10000n + epochTicks);
  const lines = ['!Boat,Utc,BSP,AWS,Lat,Lon,COG,SOG', '!boat,!utc,1,3,48,49,50,51', '!v11.4.2', '!Log=V3'];
  for (let s = 0; s < 600; s += 1) {
    const ms = start + s * 1000;
    const lat1 = 50.76 + s * 0.00002;
    const lon1 = -1.30 + Math.sin(s / 60) * 0.002;
    lines.push(`1,${ticks(ms)},48,${lat1.toFixed(7)},49,${lon1.toFixed(7)},50,${(10 + s % 7).toFixed(1)},51,6.2,1,6.0,3,14.5`);
    lines.push(`3,${ticks(ms + 200)},48,${(lat1 + 0.001).toFixed(7)},49,${(lon1 + 0.0015).toFixed(7)},50,12.0,51,5.9`);
    if (s % 5 === 0) lines.push(`3,${ticks(ms + 600)},1,5.7`);
  }
  return Buffer.from(`${lines.join('\r\n')}\r\n`, 'utf8');
}

let server;
let context;
let page;
let errors;

let app;
before(async () => {
  app = await startServedApp('expedition', { shots: SHOTS, open: true });
  ({ server, context, page, errors } = app);
});
after(() => app?.stop());

const statusLine = () => page.$eval('#statusBottom', (node) => node.textContent || '');

// Drops the files and answers the import dialogs with their suggested choices until the status
// line reports the batch; answers the status line and the titles of the dialogs met.
async function dropAndImport(files, dialogs) {
  await page.evaluate(() => { document.getElementById('statusBottom').textContent = ''; });
  await dropFiles(page, files);
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline) {
    const dialog = await topDialog(page, '.modal.visible, .tw-integrity-backdrop');
    if (!dialog) {
      const status = await statusLine();
      if (/^(Imported |No new logs imported|Import failed)/.test(status)) return status;
    } else {
      const title = await dialog.$eval('h2, h3, .modal-title', (node) => node.textContent).catch(() => '');
      if (!dialogs.includes(title)) {
        dialogs.push(title);
        const png = await page.screenshot({ path: join(SHOTS, `dialog-${dialogs.length}.png`) });
        assert.ok(distinctColours(png) > 50, 'the import dialog is drawn');
      }
      for (const selector of ['.import-apply', '.import-skip', 'button.primary:not([disabled])', '.tw-integrity-done']) {
        const button = await dialog.$(selector);
        if (button) {
          await button.click().catch(() => {});
          break;
        }
      }
    }
    await page.waitForTimeout(250);
  }
  throw new Error(`the import did not finish in time: ${await statusLine()}`);
}

test('a keyed Expedition log of two boats dropped on the page gives two logs in the Library', async () => {
  const bytes = keyedLogOfTwoBoats();
  // The page's detection picks the Expedition provider before any other CSV profile.
  const detected = await page.evaluate(async (base64) => {
    // The page's own copy of the registry module, beside the page under its build folder.
    const url = new URL('js/imports/providers/csv/csv-format-registry-runtime.js', document.baseURI).href;
    const { defaultCsvFormatRegistry } = await import(url);
    const registry = await defaultCsvFormatRegistry();
    const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const found = registry.detectFromBuffer(data, 'Race 4.csv');
    return { providerId: found.providerId, subtype: found.subtype, version: found.version };
  }, bytes.toString('base64'));
  assert.deepEqual(detected, { providerId: 'expedition-csv', subtype: 'expedition_keyed_csv', version: 'v11.4.2' });

  const cacheBefore = (await cacheEntryNames(server)).length;
  const dialogs = [];
  const status = await dropAndImport([{ name: 'Race 4.csv', bytes }], dialogs);
  assert.match(status, /^Imported 2 new logs\./);
  assert.equal((await cacheEntryNames(server)).length, cacheBefore + 2);
  const records = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().map((record) => ({
    name: record.logName || record.fileName, startTs: record.startTs, thumbnail: Boolean(record.thumbnail),
  })));
  assert.equal(records.length, 2, JSON.stringify(records));
  for (const record of records) assert.ok(Number.isFinite(record.startTs) && record.thumbnail, JSON.stringify(record));
  const titles = await page.$$eval('#logSidebarList .library-row .library-row-title', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(titles.map((title) => title.replace(/^.* - /, '')).sort(), ['Boat 1', 'Boat 3'], JSON.stringify(titles));
  await page.waitForTimeout(500);
  const png = await page.screenshot({ path: join(SHOTS, 'library-after-expedition.png') });
  assert.ok(distinctColours(png) > 200, 'the Library window is not blank');
  assert.deepEqual(errors, []);
});
