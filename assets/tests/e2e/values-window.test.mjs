// The Values window as a new user meets it, in Chromium against `tillerwise-beta --serve`: the
// three real NMEA logs are dropped and opened, the window opened from the Windows menu lists the
// logs' channels; a filter narrows the rows and a heading sorts them.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/values-window');
const DIALOGS = { timeout: 120000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  app = await startServedApp('values', { shots: SHOTS });
  assert.equal(new URL(app.server.url).hostname, '127.0.0.1');
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

const keysShown = (page) => page.$$eval('#valuesWindow tbody tr[data-values-key]', (rows) => rows.map((r) => r.dataset.valuesKey));

test('three real logs in the Values window: the channel inventory, a filter and a sort', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 90000 });
  await showWindowAlone(page, 'valuesWindow', { left: 2, top: 1, width: 80, height: 75 }, { toggle: '#showValues' });
  await page.waitForFunction(() => globalThis.__TW_APP__.valuesWindow.getStatus() === 'ready'
    && globalThis.__TW_APP__.valuesWindow.getShownRows().length > 3, null, { timeout: 90000 });
  const all = await keysShown(page);
  assert.ok(all.includes('sog'), JSON.stringify(all));
  assert.deepEqual(all, [...all].sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' })));
  const sog = await page.$$eval('#valuesWindow tbody tr[data-values-key="sog"] td', (cells) => cells.map((c) => c.textContent));
  assert.equal(sog[0], '3'); // all three logs hold speed over ground
  assert.match(sog[6], /^\d{1,3}(,\d{3})*$/);
  assert.match(await page.locator('#valuesWindow [data-values="summary"]').innerText(), /^\d+ shown \| \d+ total \| \d+ dense \| \d+ change-based \| \d+ mixed \| [\d.]+ (B|KB|MB)$/);
  await page.locator('#valuesWindow').screenshot({ path: join(SHOTS, 'values-window.png') });

  await page.fill('#valuesWindow [data-values="query"]', 'sog');
  const filtered = await keysShown(page);
  assert.ok(filtered.length >= 1 && filtered.length < all.length && filtered.every((k) => k.includes('sog')), JSON.stringify(filtered));
  await page.fill('#valuesWindow [data-values="query"]', 'no such channel');
  assert.equal(await page.locator('#valuesWindow tbody td').innerText(), 'No values match the current filters.');
  await page.fill('#valuesWindow [data-values="query"]', '');
  await page.click('#valuesWindow th[data-values-column="points"]');
  await page.click('#valuesWindow th[data-values-column="points"]');
  assert.equal(await page.getAttribute('#valuesWindow th[data-values-column="points"]', 'aria-sort'), 'descending');
  const points = await page.$$eval('#valuesWindow tbody tr[data-values-key] td:nth-child(7)', (cells) => cells.map((c) => Number(c.textContent.replace(/,/g, ''))));
  assert.deepEqual(points, [...points].sort((a, b) => b - a));
  await page.locator('#valuesWindow').screenshot({ path: join(SHOTS, 'values-sorted.png') });

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
