// "Cut SailGP Races" from the library's selection bar in Chromium against `tillerwise-beta
// --serve`, over two real SailGP boat logs imported and opened: offered for them, refused while
// the SailGP features are off, and, once on, answered from the logs' resident data.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailgp');
const SHOTS = process.env.TW_SHOTS ?? resolve(ASSETS_ROOT, '../test-results/e2e/sailgp-race-cut');
const DIALOGS = { timeout: 240000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('sailgp-cut', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

const statusIs = (page, text) => page.waitForFunction((t) => document.getElementById('statusBottom').textContent === t, text, { timeout: 60000 })
  .catch(async () => assert.fail(`status: ${await page.textContent('#statusBottom')}`));

test('Cut SailGP Races: offered for SailGP logs, refused while the SailGP features are off', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, ['USA.csv', 'ITA.csv'].map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  const keys = await page.$$eval('#logSidebarList .library-row[data-key]', (rows) => rows.map((r) => r.dataset.key));
  assert.equal(keys.length, 2);
  await page.click('.library-select-toggle');
  assert.equal(await page.locator('.library-selection-sailgp-race-cut').count(), 0, 'nothing selected, nothing offered');
  for (const key of keys) await page.click(`#logSidebarList .library-row[data-key="${key}"]`);
  await page.locator('.library-selection-sailgp-race-cut').click();
  await statusIs(page, 'Cut SailGP Races is unavailable in this build.');
  assert.equal(await page.locator('#sailGpRaceCutModal.visible').count(), 0);

  // On, the resident logs are planned; their saved copies keep no official leg counter.
  await page.evaluate(() => globalThis.__TW_APP__.sessionFeatures.setSessionFeatureEnabled('sailgp', true));
  await page.locator('.library-selection-sailgp-race-cut').click();
  await statusIs(page, 'Cut SailGP Races: selected SailGP logs do not contain sailgp_leg/trk_leg_num_unk leg data.');
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
