// The time slider as a new user meets it, in Chromium against `tillerwise-beta --serve` with a
// fresh home: two real sailing logs dropped on the window and opened from the Library put the
// slider in the controls dock; dragging a thumb sends one selection request to the resident
// session per settle, the committed time range follows the thumbs, and the session's selection
// keeps exactly the rows in that range. The slider is photographed.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { answerDialogsUntil, importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';

const LOG_DIR = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/time-slider-page');
const DIALOGS = { timeout: 60000, shots: SHOTS };

let server;
let context;

let app;
before(async () => {
  app = await startServedApp('slider', { shots: SHOTS });
  ({ server, context } = app);
});
after(() => app?.stop());

// Keeps answering the page's dialogs until `until` holds: the suggested choice, and "Keep existing
// and open" when a log opens beside another.
// Counts the resident session's selection calls from now on, at the module's session host.
function countSessionSelectionCalls(page) {
  return page.evaluate(async () => {
    const url = performance.getEntriesByType('resource').map((e) => e.name).find((name) => /\/tillerwise_wasm\.js(\?|$)/.test(name));
    const { CoreSessionWasmHost } = await import(url);
    const original = CoreSessionWasmHost.prototype.call;
    const calls = [];
    CoreSessionWasmHost.prototype.call = function call(method, ...args) {
      if (method === 'getSelectionResultJson' || method === 'prepareSelectionProjectionJson') calls.push(method);
      return original.call(this, method, ...args);
    };
    globalThis.__TW_SELECTION_CALLS__ = calls;
  });
}

// The slider's range, the committed selection and, per open log, the selected rows against the
// rows whose time lies in the range.
function selectionFacts(page) {
  return page.evaluate(() => {
    const { session, timeSlider } = globalThis.__TW_APP__;
    const view = timeSlider.getView();
    const range = view.getSelectedTimeRange();
    const committed = session.selectionRuntime.getCommittedSelection()?.result;
    const perLog = session.getOpenLogIds().map((logId) => {
      const ts = session.logStore.get(logId).columns.ts;
      const entry = committed?.intervalsByLog.find((e) => e.logId === logId);
      const selected = [];
      for (const run of entry?.intervals ?? []) for (let row = run.startIndex; row < run.endIndexExclusive; row += 1) selected.push(row);
      const inRange = [];
      for (let row = 0; row < ts.length; row += 1) if (ts[row] >= range.fromTs && ts[row] <= range.toTs) inRange.push(row);
      const cached = session.selectionRuntime.getCurrentSelectionIntervalsForLog(logId).reduce((n, i) => n + i.count, 0);
      return { logId, rows: ts.length, selected: selected.length, inRange: inRange.length,
        same: JSON.stringify(selected) === JSON.stringify(inRange), cached };
    });
    return { range, committedRange: committed?.timeRange ?? null, perLog, calls: globalThis.__TW_SELECTION_CALLS__.length,
      percents: view.getPercents(), domain: session.getOpenTimeDomain(), zone: session.getDisplayTimeZone() };
  });
}

const settle = (page) => page.waitForTimeout(900);

test('two dropped logs opened from the Library: each settle of a thumb drag is one selection of exactly the rows in the range', async () => {
  const { page, errors } = await openMainWindow(context, server.url);
  assert.equal(await page.locator('.time-slider-track').count(), 0, 'no slider before a log is open');
  // Imported, then opened from the Library, one click each.
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(LOG_DIR, name)) })), DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });
  await countSessionSelectionCalls(page);
  await settle(page);
  const start = await selectionFacts(page);
  assert.equal(start.perLog.length, 2);
  assert.ok(start.perLog.every((l) => l.rows > 1000), JSON.stringify(start.perLog));
  assert.deepEqual([start.range.fromTs, start.range.toTs], [start.domain.fromTs, start.domain.toTs], 'the slider spans the open logs');
  assert.deepEqual(start.percents, { start: 0, end: 100 });
  const callsBefore = start.calls;

  // Drag the start thumb from the left end to about 40 % in small steps, as a hand does.
  const track = await page.locator('.time-slider-track').boundingBox();
  const y = track.y + track.height / 2;
  const startX = track.x + 12;
  await page.mouse.move(startX, y);
  await page.mouse.down();
  for (let i = 1; i <= 30; i += 1) {
    await page.mouse.move(startX + (track.width * 0.4 * i) / 30, y);
    await page.waitForTimeout(15);
  }
  await page.mouse.up();
  await settle(page);
  let facts = await selectionFacts(page);
  assert.equal(facts.calls - callsBefore, 1, 'one selection request for the whole drag');
  assert.ok(facts.percents.start > 30 && facts.percents.start < 45, JSON.stringify(facts.percents));
  assert.equal(facts.percents.end, 100);
  assert.deepEqual(facts.committedRange && [facts.committedRange.fromTsMs, facts.committedRange.toTsMs], [facts.range.fromTs, facts.range.toTs]);
  const [earlier, later] = [...facts.perLog].sort((a, b) => a.inRange - b.inRange);
  assert.equal(earlier.selected, 0, 'the earlier log lies before the range');
  assert.equal(later.selected, later.rows, 'the later log lies wholly in the range');
  assert.ok(facts.perLog.every((l) => l.same && l.cached === l.selected), JSON.stringify(facts.perLog));

  // The logs lie a year apart, so the later one fills only the last sliver of the slider: the end
  // thumb one key step (0.01 %) left, after a step there and back, ends the range inside it.
  await page.locator('.time-slider-end').focus();
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  await settle(page);
  facts = await selectionFacts(page);
  assert.equal(facts.calls - callsBefore, 2, 'three quick key presses settle once');
  assert.equal(facts.percents.end, 99.99);
  assert.deepEqual([facts.committedRange.fromTsMs, facts.committedRange.toTsMs], [facts.range.fromTs, facts.range.toTs]);
  const partial = facts.perLog.find((l) => l.selected > 0);
  assert.ok(partial && partial.selected < partial.rows, JSON.stringify(facts.perLog));
  assert.ok(facts.perLog.every((l) => l.same && l.cached === l.selected), JSON.stringify(facts.perLog));

  // The page's arrow shortcut, away from the slider: Shift+Right moves the end on by 15 s, here at
  // least one slider step, back to the end of the logs; the range settles once more.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Shift+ArrowRight');
  await settle(page);
  const moved = await selectionFacts(page);
  assert.equal(moved.percents.end, 100);
  assert.ok(moved.calls > facts.calls, 'the moved range is selected');
  await page.keyboard.press('ArrowLeft');
  await settle(page);
  facts = await selectionFacts(page);
  assert.equal(facts.percents.end, 99.99);
  assert.ok(facts.perLog.every((l) => l.same && l.cached === l.selected), JSON.stringify(facts.perLog));

  // A photograph of the slider: each thumb drawn where its value says, none elsewhere.
  const dock = page.locator('#analysisDock');
  const png = decodePng(await dock.screenshot({ path: join(SHOTS, 'time-slider.png') }));
  const dockBox = await dock.boundingBox();
  const trackBox = await page.locator('.time-slider-track').boundingBox();
  const ring = ([r, g, b]) => Math.abs(r - 0x7c) < 40 && Math.abs(g - 0xc4) < 40 && Math.abs(b - 0xff) < 40;
  const ringPixelsNear = (pct) => {
    const cx = Math.round(trackBox.x - dockBox.x + 12 + ((trackBox.width - 24) * pct) / 100);
    const cy = Math.round(trackBox.y - dockBox.y + trackBox.height / 2);
    let n = 0;
    for (let x = cx - 14; x <= cx + 14; x += 1) for (let yy = cy - 14; yy <= cy + 14; yy += 1) {
      if (x >= 0 && yy >= 0 && x < png.width && yy < png.height && ring(png.pixel(x, yy))) n += 1;
    }
    return n;
  };
  assert.ok(ringPixelsNear(facts.percents.start) > 20, 'the start thumb is drawn at its value');
  assert.ok(ringPixelsNear(facts.percents.end) > 20, 'the end thumb is drawn at its value');
  assert.equal(ringPixelsNear(15), 0, 'no thumb where there is none');
  const labels = await page.locator('.time-slider-labels').innerText();
  assert.ok(labels.includes(facts.zone), `${labels} names ${facts.zone}`);

  // With both logs closed from the Library the dock shows its hint again.
  for (const key of await page.$$eval('#logSidebarList .library-row', (rows) => rows.map((row) => row.dataset.key))) {
    await page.click(`#logSidebarList .library-row[data-key="${key}"]`);
    await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state !== 'open', key, DIALOGS);
  }
  await page.waitForFunction(() => !document.querySelector('.time-slider-track'), null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.session.getOpenTimeDomain()), null);
  assert.deepEqual(errors, []);
});
