// Edited values of an open log written back to its saved copy, in Chromium against
// `tillerwise-beta --serve` with a fresh home: the values are changed in the page's session, the
// close asks whether to save, the saved copy is encoded anew with the edited title, and opening
// it again shows the changed values.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchPersistentBrowser } from './support/browser.mjs';
import { ipc, openMainWindow, saveInCache } from './support/library-page.mjs';
import { startServe } from './support/program.mjs';

let home;
let profile;

before(() => {
  home = mkdtempSync(join(tmpdir(), 'tw-value-save-home-'));
  profile = mkdtempSync(join(tmpdir(), 'tw-value-save-profile-'));
});

after(() => {
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

const ENTRY = 'import-irene.sw2';
const row = `#logSidebarList .library-row[data-key="${ENTRY}"]`;
const stateIs = (page, state) => page.waitForFunction(([selector, wanted]) => document.querySelector(selector)?.dataset.state === wanted,
  [row, state], { timeout: 30000 });

test('edited values of an open log are saved into its saved copy when it closes', async () => {
  const server = await startServe({ home, port: 0 });
  const context = await launchPersistentBrowser(profile);
  try {
    await saveInCache(server, 'sailing-nmea/irene-2008-06-18-race.nmea', 'nmea', ENTRY, { headerTitle: 'Irene race' });
    const before = (await ipc(server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 })).entries[0].meta;
    const { page, errors } = await openMainWindow(context, server.url);
    await page.waitForSelector(row, { timeout: 30000 });
    await page.click(row);
    await stateIs(page, 'open');

    // Double one value column in the session and note the edit, as a value editor does.
    const edited = await page.evaluate(async (entry) => {
      const app = globalThis.__TW_APP__;
      const record = app.library.catalog.get(entry);
      const listed = app.session.logStore.get(record.logId);
      const key = 'sog' in listed.values ? 'sog' : Object.keys(listed.values)[0];
      // The page's copy takes a value column when a reader asks for it, once the copy has caught up with the session.
      let asked = null;
      for (let i = 0; i < 100 && !asked?.accepted; i += 1) {
        if (i > 0) await new Promise((resolve) => { setTimeout(resolve, 50); });
        asked = await app.session.logStore.ensureColumns(record.logId, [{ sourceKind: 'value', key }]);
      }
      if (!asked.accepted) throw new Error(`the value column was not copied (${asked.reason})`);
      const projection = app.session.logStore.get(record.logId);
      const values = Array.from(projection.values[key], (v) => (Number.isFinite(v) ? v * 2 : null));
      await app.session.mutationRuntime.dispatch('setValueColumn', { logId: record.logId, key, values });
      app.library.closeRuntime.recordPendingEdit(record, { valueColumnChangedKeys: [key], logName: 'Irene race (edited)' });
      return { key, values: values.map((v) => (v === null ? null : Math.fround(v))) };
    }, ENTRY);
    assert.ok(edited.values.filter((v) => v !== null && v !== 0).length > 100, `${edited.key} holds values to edit`);

    // Closing asks first; saving writes the log anew.
    await page.click(row);
    await page.waitForSelector('.app-confirm-dialog:not([hidden])');
    assert.equal(await page.textContent('.app-confirm-message'), 'Save log changes for "Irene race" before closing?');
    await page.click('.app-confirm-ok');
    await stateIs(page, 'closed');
    assert.equal(await page.$eval(`${row} .library-row-title`, (node) => node.textContent), 'Irene race (edited)');
    const listing = await ipc(server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 });
    const saved = listing.entries.find((entry) => entry.entry_name === ENTRY);
    assert.equal(saved.meta.headerTitle, 'Irene race (edited)');
    assert.equal(saved.meta.tiwVersion, 4);
    assert.equal(saved.meta.rowsCount, edited.values.length);
    assert.equal(saved.meta.valueCount, before.valueCount, 'every value column is written again');
    assert.equal(saved.meta.firstTs, before.firstTs);

    // Opened again, the log holds the saved values.
    await page.click(row);
    await stateIs(page, 'open');
    const reopened = await page.evaluate(async ([entry, key]) => {
      const app = globalThis.__TW_APP__;
      const logId = app.library.catalog.get(entry).logId;
      let asked = null;
      for (let i = 0; i < 100 && !asked?.accepted; i += 1) {
        if (i > 0) await new Promise((resolve) => { setTimeout(resolve, 50); });
        asked = await app.session.logStore.ensureColumns(logId, [{ sourceKind: 'value', key }]);
      }
      if (!asked.accepted) throw new Error(`the value column was not copied (${asked.reason})`);
      const values = app.session.logStore.get(logId).values[key];
      return Array.from(values, (v) => (Number.isFinite(v) ? v : null));
    }, [ENTRY, edited.key]);
    assert.deepEqual(reopened, edited.values);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
  }
});
