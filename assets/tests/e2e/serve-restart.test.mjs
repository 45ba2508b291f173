// A tab left open while `tillerwise-beta --serve` is started again (same port, same home, a new
// token), in Chromium: the page says once that the program was restarted and that the page must be
// opened again from the printed address, stops asking the program, and the Library's refresh does
// not offer "Try again".
import assert from 'node:assert/strict';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { startServedApp } from './support/harness.mjs';
import { startServe } from './support/program.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/serve-restart');
const MESSAGE = 'Tillerwise was restarted. Open this page again from the address Tillerwise printed when it started.';

let app;
before(async () => {
  app = await startServedApp('restart', { shots: SHOTS, open: true, restartable: true });
});
after(() => app?.stop());

test('after a restart the old tab says so once and stops asking', async () => {
  const { page, errors } = app;
  const port = app.server.port;
  await app.server.stop();
  app.server = await startServe({ home: app.home, port });

  // The event stream meets the new program first.
  await page.waitForSelector('#sessionEndedNotice', { timeout: 30000 });
  assert.equal(await page.textContent('#sessionEndedNotice'), MESSAGE);
  const asked = [];
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (path.startsWith('/ipc/') || path === '/events') asked.push(path);
  });

  // The user tries the Library's refresh: no request leaves, no "Try again".
  await page.click('.library-refresh');
  await page.waitForTimeout(6000);
  assert.deepEqual(asked, []);
  assert.equal(await page.locator('#sessionEndedNotice, #startupError').count(), 1);
  assert.doesNotMatch(await page.textContent('#statusBottom'), /Try again/);
  assert.equal(await page.locator(`text=${MESSAGE}`).count(), 1);

  // The notice is drawn where it can be read: a box of its own inside the window.
  const box = await page.locator('#sessionEndedNotice').boundingBox();
  const view = page.viewportSize();
  assert.ok(box && box.width > 200 && box.height > 20 && box.y >= 0 && box.y + box.height <= view.height, JSON.stringify(box));
  const shot = decodePng(await page.locator('#sessionEndedNotice').screenshot({ path: join(SHOTS, 'session-ended.png') }));
  assert.ok(shot.width > 200);
  assert.deepEqual(errors, []);
});
