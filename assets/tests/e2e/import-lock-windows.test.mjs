// The page's import lock in Chromium against `tillerwise-beta --serve` with a fresh home: two
// windows of the page import at once; the second waits (and says so) until the first is done,
// then finds the log the first saved and reports it as already there.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchPersistentBrowser } from './support/browser.mjs';
import { answerDialogsUntil, cacheEntryNames, dropFiles, openMainWindow, REAL_LOGS } from './support/library-page.mjs';
import { startServe } from './support/program.mjs';

let home;
let profile;

before(() => {
  home = mkdtempSync(join(tmpdir(), 'tw-import-lock-home-'));
  profile = mkdtempSync(join(tmpdir(), 'tw-import-lock-profile-'));
});

after(() => {
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

const statusOf = (page) => page.$eval('#statusBottom', (node) => node.textContent);

test('two windows importing the same log: one at a time, the second finds it saved', async () => {
  const server = await startServe({ home, port: 0 });
  const context = await launchPersistentBrowser(profile);
  try {
    const { page: first, errors: firstErrors } = await openMainWindow(context, server.url);
    const { page: second, errors: secondErrors } = await openMainWindow(context, server.url, { another: true });
    const gpx = [{ name: '24173415.gpx', bytes: readFileSync(join(REAL_LOGS, 'gpx/24173415.gpx')) }];

    // The first window holds the lock while its details dialog is open.
    await dropFiles(first, gpx);
    await first.waitForSelector('.modal.visible', { timeout: 30000 });
    await dropFiles(second, gpx);
    await second.waitForFunction((text) => document.getElementById('statusBottom').textContent === text,
      'Another Tillerwise window is importing logs. This import starts when that one ends.', { timeout: 30000 });
    assert.equal(await second.$('.modal.visible'), null, 'the second import has not started');

    await answerDialogsUntil(first, () => /^Imported 1 new log\./.test(document.getElementById('statusBottom').textContent || ''));
    assert.equal((await cacheEntryNames(server)).length, 1);

    // Now the second runs: the catalogue it reads under the lock holds the first window's log.
    await answerDialogsUntil(second, () => /in Tillerwise\.$/.test(document.getElementById('statusBottom').textContent || ''));
    assert.equal(await statusOf(second), 'No new logs imported. 1 log already exists in Tillerwise.');
    assert.equal((await cacheEntryNames(server)).length, 1);
    assert.deepEqual([...firstErrors, ...secondErrors], []);
  } finally {
    await context.close();
    await server.stop();
  }
});
