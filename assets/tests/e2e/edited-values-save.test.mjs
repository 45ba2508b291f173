// A SailGP log's edited values saved on close, in Chromium against `tillerwise-beta --serve`:
// the boat's CSV imported and opened, one value zeroed in the value editor from a graph pane, the
// log closed from the Library with "Save"; the saved copy keeps the file's change-only series (the
// leg counter and the race number) with their changes, and the reopened log holds the zeroed value.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, test } from 'node:test';

import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { answerDialogsUntil, clickAnsweringDialogs, importAndOpenLogs, ipc, openMainWindow } from './support/library-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';
import { showWindowAlone } from './support/window-page.mjs';

const CSV = resolve(ASSETS_ROOT, '../test-data/real-logs/sailgp/USA.csv');
const SHOTS = process.env.TW_SHOTS ?? resolve(ASSETS_ROOT, '../test-results/e2e/edited-values-save');
const DIALOGS = { timeout: 240000, shots: SHOTS };
const CHANGE_ONLY = ['trk_leg_num_unk', 'trk_race_num_unk'];

let app;
let entry;
after(() => app?.stop());

const row = (key) => `#logSidebarList .library-row[data-key="${key}"]`;
const savedMeta = async () => (await ipc(app.server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 })).entries
  .find((listed) => listed.entry_name === entry)?.meta;
const graphReady = (page) => page.waitForFunction(() => {
  const graph = globalThis.__TW_APP__.graphWindow;
  return graph.getStatus() === 'ready' && graph.getDrawn()?.panes?.length > 0;
}, null, { timeout: 90000 });

// The open log's sources as the session lists them.
const openSources = (page) => page.evaluate(async (listKey) => {
  const s = globalThis.__TW_APP__.session;
  const logId = globalThis.__TW_APP__.library.catalog.get(listKey).logId;
  const read = await s.model.coordinator.readIncrementalProjection({ contractName: 'TillerwiseCoreSessionIncrementalReadProjectionRequest',
    contractVersion: 2, knownAuxiliary: [], includeSourceFingerprints: false });
  return read.result.logs.find((d) => d.logId === logId).metricSources.map((source) => `${source.sourceKind}:${source.key}`);
}, entry);
const subsets = (sources) => sources.filter((s) => s.startsWith('subset:')).sort();

// The open log's sources as the session lists them, its change-only series (changes as
// [row, value]) and the mean of the value `key` over its rows and over the selection.
const readOpenLog = (page, key) => page.evaluate(async ([listKey, value, series]) => {
  const s = globalThis.__TW_APP__.session;
  const logId = globalThis.__TW_APP__.library.catalog.get(listKey).logId;
  const read = await s.model.coordinator.readIncrementalProjection({ contractName: 'TillerwiseCoreSessionIncrementalReadProjectionRequest',
    contractVersion: 2, knownAuxiliary: [], includeSourceFingerprints: false });
  const descriptor = read.result.logs.find((d) => d.logId === logId);
  const exported = await s.exportLogColumnar(logId, { includeSubsets: true });
  const changes = Object.fromEntries(series.map((k) => [k, exported.changeOnlySeriesByKey[k]
    ? Array.from(exported.changeOnlySeriesByKey[k].idx, (i, n) => [i, exported.changeOnlySeriesByKey[k].val[n]]) : null]));
  const column = exported.valueColumnsByKey[value] ?? [];
  const finite = Array.from(column).filter(Number.isFinite);
  let selected = null;
  for (let i = 0; i < 60 && selected === null; i += 1) {
    try {
      await s.refreshSelectionForTimeCoordinator({ reason: 'test:edited-mean' });
      const result = await s.selectionRuntime.computeFilteredAverageResultForWind(s.selectionRequestAdapter.getCurrentWindAngle(), [value]);
      if (result) selected = result.byLog[logId]?.[value] ?? null;
    } catch {
      // the selection is being evaluated again
    }
    if (selected === null) await new Promise((done) => setTimeout(done, 500));
  }
  return {
    sources: descriptor.metricSources.map((source) => `${source.sourceKind}:${source.key}`),
    changes, rows: column.length, mean: finite.reduce((a, b) => a + b, 0) / finite.length, selectedMean: selected,
  };
}, [entry, key, CHANGE_ONLY]);

test('a SailGP log\'s zeroed value saved on close keeps its change-only series and the zeroed value', async () => {
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('edited-values-save', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  const foreign = [];
  await keepRequestsOnLoopback(app.context, foreign);
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, [{ name: 'USA.csv', bytes: readFileSync(CSV) }], DIALOGS);
  [entry] = await page.$$eval('#logSidebarList .library-row[data-key]', (rows) => rows.map((r) => r.dataset.key));
  const imported = await savedMeta();
  for (const key of CHANGE_ONLY) assert.ok(imported.schemaColumns.includes(key), `${key} in ${imported.schemaColumns}`);

  // The value editor from the graph pane's menu: Zero centres the pane's value on the selection.
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });
  await showWindowAlone(page, 'graphWindow', { left: 2, top: 1, width: 90, height: 70 });
  await graphReady(page);
  const pane = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn().panes[0]);
  const box = await page.locator('#graphBody canvas').first().boundingBox();
  await page.mouse.click(box.x + box.width * 0.5, box.y + (pane.top + pane.bottom) / 2, { button: 'right' });
  await page.click('#graphBody [data-graph-action="edit"]');
  await page.waitForSelector('#valueEditorModal.visible');
  const key = /\(([^()]+)\)$/.exec(await page.textContent('#valueEditorModal .modal-head h2'))?.[1];
  const original = await readOpenLog(page, key);
  assert.ok(Math.abs(original.mean) > 1, `${key} has a mean to zero (${original.mean})`);
  for (const series of CHANGE_ONLY) {
    assert.ok(original.sources.includes(`subset:${series}`), `${series} is a change-only series: ${original.sources}`);
    assert.ok(original.changes[series].length > 1, `${series} changes`);
  }
  await page.click('#valueEditorModal [data-value-editor-action="zero"]');
  await page.waitForFunction(() => /^Zeroed 1 log\.$/.test(document.querySelector('[data-value-editor="status"]')?.textContent || ''), null, { timeout: 90000 })
    .catch(async (error) => assert.fail(`Zero: ${await page.textContent('[data-value-editor="status"]')} (${error.message})`));
  await page.click('#valueEditorModal [data-value-editor-action="close"]');
  const zeroed = await readOpenLog(page, key);
  assert.ok(Math.abs(zeroed.selectedMean) < 1e-4, `selection mean of ${key} after Zero: ${zeroed.selectedMean}`);

  // Closing from the Library asks; "Save" writes the log anew.
  await page.click(row(entry));
  await page.waitForSelector('.app-confirm-dialog:not([hidden])', { timeout: 30000 });
  assert.equal(await page.textContent('.app-confirm-message'), `Save log changes for "${await page.textContent(`${row(entry)} .library-row-title`)}" before closing?`);
  assert.equal(await page.textContent('.app-confirm-ok'), 'Save');
  await page.click('.app-confirm-ok');
  await page.waitForFunction((s) => document.querySelector(s)?.dataset.state === 'closed', row(entry), { timeout: 120000 })
    .catch(async (error) => assert.fail(`close: ${await page.textContent('#statusBottom')} (${error.message})`));
  const saved = await savedMeta();
  for (const series of CHANGE_ONLY) assert.ok(saved.schemaColumns.includes(series), `${series} kept in ${saved.schemaColumns}`);
  assert.deepEqual([...saved.schemaColumns].sort(), [...imported.schemaColumns].sort(), 'every column is written again');
  assert.equal(saved.rowsCount, imported.rowsCount);

  // Opened again: the same sources, the change-only series with their changes, the zeroed value.
  await clickAnsweringDialogs(page, row(entry), DIALOGS);
  await answerDialogsUntil(page, (s) => document.querySelector(s)?.dataset.state === 'open', row(entry), DIALOGS);
  // The maneuver flags are derived again once the reopened log's analyses have run.
  const expected = subsets(original.sources);
  for (let tries = 0; tries < 120 && JSON.stringify(subsets(await openSources(page))) !== JSON.stringify(expected); tries += 1) {
    await new Promise((done) => setTimeout(done, 500));
  }
  const reopened = await readOpenLog(page, key);
  assert.deepEqual(subsets(reopened.sources), expected);
  assert.deepEqual(reopened.changes, original.changes);
  assert.equal(reopened.rows, original.rows);
  assert.ok(Math.abs(reopened.mean - zeroed.mean) < 1e-6, `${key} mean ${reopened.mean}, saved ${zeroed.mean}`);
  assert.ok(Math.abs(reopened.selectedMean) < 1e-4, `selection mean of ${key} after reopening: ${reopened.selectedMean}`);

  await showWindowAlone(page, 'graphWindow', { left: 2, top: 1, width: 90, height: 70 });
  await graphReady(page);
  const png = await page.screenshot({ path: join(SHOTS, 'reopened-graph.png') });
  assert.ok(distinctColours(png) > 4, 'the reopened log is drawn');
  assert.deepEqual(errors.map((e) => e.message), []);
  assert.deepEqual(foreign, []);
});
