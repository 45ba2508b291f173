// Many logs dropped at once: the Library lists more logs than its virtual list draws at a time;
// every one is imported, and opened from the list as a user scrolls down to it.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { startServedApp } from './support/harness.mjs';
import { REAL_LOGS, importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { shiftedNmea } from './support/shifted-nmea.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/library-many-logs');

// The first ten minutes of a real NMEA log, as eighteen boats a little apart.
const TEN_MINUTES = readFileSync(join(REAL_LOGS, 'sailing-nmea/irene-2014-06-11.nmea'), 'utf8').split('\n').slice(0, 6000).join('\n');
const LOGS = Array.from({ length: 18 }, (_, i) => ({ name: `boat-${String(i + 1).padStart(2, '0')}.nmea`, bytes: Buffer.from(shiftedNmea(TEN_MINUTES, 25 * i, 2 * i)) }));

let app;
before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  app = await startServedApp('library-many-logs');
});
after(async () => {
  await app?.stop();
});

test('eighteen dropped logs are all listed and all open from the scrolled list', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS, { timeout: 240000, shots: SHOTS });
  const drawn = await page.$$eval('#logSidebarList .library-row', (rows) => rows.length);
  assert.ok(drawn < LOGS.length, `the list draws ${drawn} rows at a time`);
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.session.getOpenLogIds().length), LOGS.length);
  await page.$eval('#logSidebarList', (list) => list.scrollTo(0, 0));
  await page.waitForFunction(() => document.querySelector('#logSidebarList .library-day-count')?.textContent === '18 logs');
  await page.screenshot({ path: join(SHOTS, 'all-open.png') });
  assert.deepEqual(errors, []);
});
