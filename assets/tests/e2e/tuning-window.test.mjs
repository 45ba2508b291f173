// The Tuning window as a new user meets it, in Chromium against `tillerwise-beta --serve` with a
// fresh home: the 2014 sailing log and a copy of it moved 25 m to the side and 2 s later are
// dropped and opened; the user finds runs, inspects, keeps, rejects, trims, adds, exports and
// uses an interval, and everything kept is still there after a reload. The traces are
// photographed; texts from the logs and the notes are shown as text, never as markup.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { backgroundAndForeground, decodePng, distinctColours } from './support/png-colours.mjs';
import { shiftedNmea } from './support/shifted-nmea.mjs';
import { showWindowAlone, showWindowToo } from './support/window-page.mjs';

const LOG = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2014-06-11.nmea');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/tuning-window');
const DIALOGS = { timeout: 90000, shots: SHOTS };
const COPY_NAME = 'copy <b id="injected">x</b>.nmea';

let server;
let context;

let app;
before(async () => {
  app = await startServedApp('tuning', { shots: SHOTS });
  ({ server, context } = app);
});
after(() => app?.stop());

// A datetime-local value in the browser's zone (the test and the browser share it), and back.
const localText = (ms) => {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};
const fromLocal = (text) => new Date(text).getTime();

const tuning = (page, name) => page.locator(`#tuningBody [data-tuning="${name}"]`);
const workspace = (page) => page.evaluate(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('tuning'));
const statusText = (page) => tuning(page, 'status').innerText();

async function showTuningWindow(page) {
  // The other windows of the factory layout are closed, as a user makes room.
  for (const id of await page.$$eval('.window[id]', (list) => list.filter((w) => w.id !== 'tuningWindow' && getComputedStyle(w).display !== 'none').map((w) => w.id))) {
    await page.click(`[data-window-close="${id}"]`);
  }
  // "Show and bring forward" from the Windows list.
  await page.click('#openWindowsMenuBtn');
  await page.click('[data-window-select="tuningWindow"]');
  if (await page.locator('#windowsPopup').isVisible()) await page.click('#openWindowsMenuBtn');
  await page.waitForFunction(() => globalThis.__TW_APP__.windowShell.isVisible('tuningWindow'));
  await page.click('#tuningWindow .window-title-text');
  // The window is moved up clear of the controls dock.
  await page.evaluate(() => {
    const shell = globalThis.__TW_APP__.windowShell;
    const layout = shell.getLayout();
    Object.assign(layout.windows.tuningWindow, { top: 1, height: 72 });
    shell.applyLayout(layout, { write: true, reason: 'test_resize' });
  });
}

test('find, inspect, keep, reject, trim, add, export and use tuning runs of a real track and its shifted copy', async () => {
  const { page, errors } = await openMainWindow(context, server.url);
  const original = readFileSync(LOG, 'utf8');
  await importAndOpenLogs(page, [{ name: 'irene-2014-06-11.nmea', bytes: Buffer.from(original) }, { name: COPY_NAME, bytes: Buffer.from(shiftedNmea(original, 25, 2)) }], DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });
  await showTuningWindow(page);

  // The boats are offered by their titles, the copy's markup as text.
  const options = await tuning(page, 'focus').locator('option').allInnerTexts();
  assert.equal(options.length, 2, JSON.stringify(options));
  const focusValue = await tuning(page, 'focus').locator('option', { hasText: 'irene' }).first().getAttribute('value');
  await tuning(page, 'focus').selectOption(focusValue);
  assert.equal(await page.locator('#injected').count(), 0);
  assert.equal(await tuning(page, 'sensitivity-label').innerText(), 'Balanced');

  // Without a class length the search asks for one; with 10 m it finds runs.
  await tuning(page, 'find').click();
  await page.waitForFunction(() => /Unknown class/.test(document.querySelector('#tuningBody [data-tuning="status"]').textContent));
  await tuning(page, 'length').fill('10');
  await tuning(page, 'length').dispatchEvent('change');
  await tuning(page, 'find').click();
  await page.waitForFunction(() => /suggested interval/.test(document.querySelector('#tuningBody [data-tuning="status"]').textContent), null, { timeout: 60000 });
  const rows = page.locator('#tuningBody tr[data-row-id]');
  const count = await rows.count();
  assert.ok(count >= 1, await statusText(page));
  assert.match(await tuning(page, 'policy').innerText(), /^At least 60 s side by side/);
  let ws = await workspace(page);
  assert.equal(ws.contractName, 'TillerwiseTuningWorkspace');
  assert.equal(ws.search.candidates.length, count);
  assert.equal(ws.search.lengthSource, 'reviewed override');

  // Inspect: the preview's traces are drawn.
  await rows.first().locator('[data-action="inspect"]').click();
  await page.waitForSelector('#tuningBody canvas[data-tuning="traces"]');
  await page.evaluate(() => document.querySelector('#tuningBody [data-tuning="traces"]').scrollIntoView({ block: 'start' }));
  const shot = await tuning(page, 'traces').screenshot({ path: join(SHOTS, 'traces.png') });
  const traces = decodePng(shot);
  assert.ok(traces.width >= 300 && traces.height >= 200, `${traces.width}x${traces.height}`);
  assert.ok(distinctColours(shot) > 8, 'the traces are not blank');
  await page.locator('#tuningWindow').screenshot({ path: join(SHOTS, 'tuning-window.png') });

  // The preview's track is the Track window's painting: its sea, both boats in the track's colours.
  await page.waitForFunction(() => {
    const legend = [...document.querySelectorAll('#tuningBody .tuning-legend span')].map((n) => getComputedStyle(n).color);
    return legend.length === 2 && document.querySelector('#tuningBody canvas[data-tuning="track"]').width > 300;
  });
  await page.evaluate(() => document.querySelector('#tuningBody [data-tuning="track"]').scrollIntoView({ block: 'start' }));
  const trackPng = await tuning(page, 'track').screenshot({ path: join(SHOTS, 'track-preview.png') });
  const track = decodePng(trackPng);
  const { background } = backgroundAndForeground(track);
  assert.deepEqual(background, [11, 37, 54], 'the track painter\'s sea');
  const legend = await page.$$eval('#tuningBody .tuning-legend span', (nodes) => nodes.map((n) => getComputedStyle(n).color.match(/\d+/g).slice(0, 3).map(Number)));
  for (const colour of legend) {
    let seen = 0;
    for (let y = 0; y < track.height; y += 1) {
      for (let x = 0; x < track.width; x += 1) {
        const p = track.pixel(x, y);
        if (Math.hypot(p[0] - colour[0], p[1] - colour[1], p[2] - colour[2]) < 40) seen += 1;
      }
    }
    assert.ok(seen > 50, `a boat drawn in its colour ${colour}: ${seen} pixels`);
  }
  // Every row shows its separation, as boat lengths and metres.
  const separations = await page.$$eval('#tuningBody tr[data-row-id] [data-tuning="separation"]', (cells) => cells.map((c) => c.textContent));
  assert.ok(separations.length > 0 && separations.every((text) => /^\d+\.\d L \u00b7 \d+ m$/.test(text)), JSON.stringify(separations));

  // Keep the first row; reject it again; keep it.
  const firstId = await rows.first().getAttribute('data-row-id');
  const row = (id) => page.locator(`#tuningBody tr[data-row-id="${id}"]`);
  await row(firstId).locator('[data-action="keep"]').click();
  await page.waitForFunction((id) => document.querySelector(`#tuningBody tr[data-row-id="${id}"]`)?.dataset.rowStatus === 'kept', firstId);
  await row(firstId).locator('[data-action="reject"]').click();
  await page.waitForFunction((id) => document.querySelector(`#tuningBody tr[data-row-id="${id}"]`)?.dataset.rowStatus === 'rejected', firstId);
  ws = await workspace(page);
  assert.deepEqual(ws.reviews.map((r) => [r.id, r.status]), [[firstId, 'rejected']]);

  // Trim by five seconds at the start and write a note holding markup.
  const before = ws.reviews[0];
  await row(firstId).locator('[data-action="trim"]').click();
  const start = await tuning(page, 'editor-start').inputValue();
  await tuning(page, 'editor-start').fill(localText(fromLocal(start) + 5000));
  await tuning(page, 'editor-start').dispatchEvent('change');
  await tuning(page, 'editor-notes').fill('<img id="injected-note" src="x"> upwind, same sails');
  await tuning(page, 'editor-save').click();
  await page.waitForFunction(() => document.querySelector('#tuningBody [data-tuning="editor"]').hidden);
  ws = await workspace(page);
  assert.equal(ws.reviews[0].startMs, Math.ceil(before.startMs / 1000) * 1000 + 5000);
  assert.equal(ws.reviews[0].notes, '<img id="injected-note" src="x"> upwind, same sails');
  assert.equal(ws.reviews[0].status, 'rejected');
  assert.ok(ws.reviews[0].validationPreview?.preview, 'the trim was validated by a preview');
  assert.equal(await page.locator('#injected-note').count(), 0);
  assert.match(await row(firstId).locator('[data-tuning="notes"]').innerText(), /^<img id="injected-note"/);
  // The trimmed review's separation comes from its validation preview.
  assert.match(await row(firstId).locator('[data-tuning="separation"]').innerText(), /^\d+\.\d L \u00b7 \d+ m$/);

  // A trim outside the captured scope is refused in the dialog.
  await row(firstId).locator('[data-action="trim"]').click();
  await tuning(page, 'editor-end').fill('2030-01-01T00:00:00');
  await tuning(page, 'editor-end').dispatchEvent('change');
  await tuning(page, 'editor-save').click();
  await page.waitForFunction(() => /captured search scope/.test(document.querySelector('#tuningBody [data-tuning="editor-error"]').textContent));
  await tuning(page, 'editor-cancel').click();

  // Add a missed run: the editor offers the pair scope's first minute; where the recording does
  // not cover it the dialog says so and the user picks a stretch the boats sailed.
  await tuning(page, 'add').click();
  const offered = [fromLocal(await tuning(page, 'editor-start').inputValue()), fromLocal(await tuning(page, 'editor-end').inputValue())];
  assert.ok(offered[1] - offered[0] <= 60000 && offered[1] > offered[0], JSON.stringify(offered));
  const second = ws.search.candidates[1] ?? ws.search.candidates[0];
  await tuning(page, 'editor-start').fill(localText(second.startMs + 10000));
  await tuning(page, 'editor-start').dispatchEvent('change');
  await tuning(page, 'editor-end').fill(localText(second.startMs + 50000));
  await tuning(page, 'editor-end').dispatchEvent('change');
  await tuning(page, 'editor-notes').fill('missed by the search');
  await tuning(page, 'editor-save').click();
  await page.waitForFunction(() => document.querySelector('#tuningBody [data-tuning="editor"]').hidden, null, { timeout: 30000 })
    .catch(async (error) => { throw new Error(`${error.message}: ${await tuning(page, 'editor-error').innerText()}`); });
  ws = await workspace(page);
  const manual = ws.reviews.find((r) => r.manual);
  assert.match(manual.id, /^manual:[0-9a-f-]{36}$/);
  assert.equal(manual.endMs - manual.startMs, 40000);
  assert.equal(manual.status, 'kept');
  assert.equal(manual.notes, 'missed by the search');
  assert.match(await row(manual.id).locator('[data-tuning="separation"]').innerText(), /^\d+\.\d L \u00b7 \d+ m$/);

  // Export: the workspace as indented JSON.
  const [download] = await Promise.all([page.waitForEvent('download'), tuning(page, 'export').click()]);
  assert.equal(download.suggestedFilename(), 'tillerwise-tuning-reviews.json');
  const exported = readFileSync(await download.path(), 'utf8');
  assert.ok(exported.startsWith('{\n  "'), exported.slice(0, 40));
  assert.deepEqual(JSON.parse(exported).reviews.map((r) => r.id), ws.reviews.map((r) => r.id));

  // Use this interval: the time selection follows the row.
  const kept = ws.reviews.find((r) => r.id === firstId);
  await row(firstId).locator('[data-action="apply"]').click();
  await page.waitForTimeout(500);
  const range = await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().getSelectedTimeRange());
  const domain = await page.evaluate(() => globalThis.__TW_APP__.session.getOpenTimeDomain());
  const step = (domain.toTs - domain.fromTs) / 10000;
  assert.ok(Math.abs(range.fromTs - kept.startMs) <= step && Math.abs(range.toTs - kept.endMs) <= step, JSON.stringify({ range, kept }));

  // A changed control makes the result stale; inspecting asks to find runs again.
  await tuning(page, 'wind').selectOption('auto');
  assert.equal(await statusText(page), 'Results are stale. Find runs again; saved reviews are retained.');
  await row(firstId).locator('[data-action="inspect"]').click();
  await page.waitForFunction(() => /Find runs again to check these intervals/.test(document.querySelector('#tuningBody [data-tuning="status"]').textContent));

  // A historical search shows the historical-policy sentence.
  const historical = await page.evaluate(async () => {
    const app = globalThis.__TW_APP__;
    const current = app.hostRuntime.readFeatureSettings('tuning');
    const search = { ...current.search, policy: { version: 1, minimumSeconds: 60, maximumLengths: 20, cogDifferenceDeg: 10, relativeSpeedDifference: 0.15 } };
    await app.hostRuntime.commitFeatureSettings('tuning', 'TillerwiseTuningWorkspace', 1, { ...current, search });
    await app.tuningWindow.restore();
    const text = document.querySelector('#tuningBody [data-tuning="policy"]').textContent;
    await app.hostRuntime.commitFeatureSettings('tuning', 'TillerwiseTuningWorkspace', 1, current);
    await app.tuningWindow.restore();
    return text;
  });
  assert.equal(historical, 'This historical search did not assess sideways spacing, ladder rungs or possible wind cover. Find runs again to apply the current position rules; saved originals are retained.');

  // After a reload the reviews are still there and shown.
  await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.flush());
  await page.reload();
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready' && Boolean(globalThis.__TW_APP__?.tuningWindow), null, { timeout: 60000 });
  const reloaded = await workspace(page);
  assert.deepEqual(reloaded.reviews.map((r) => [r.id, r.status, r.notes]), ws.reviews.map((r) => [r.id, r.status, r.notes]));
  if (!(await page.evaluate(() => globalThis.__TW_APP__.windowShell.isVisible('tuningWindow')))) await showTuningWindow(page);
  await page.waitForSelector(`#tuningBody tr[data-row-id="${firstId}"][data-row-status="rejected"]`, { timeout: 30000 });
  await page.locator('#tuningWindow').screenshot({ path: join(SHOTS, 'after-reload.png') });
  assert.equal(await page.locator('#injected, #injected-note').count(), 0);
  assert.deepEqual(errors, []);
});

test('the Tuning window comes forward over the Track window, by its switch row and by its title', async () => {
  const page = context.pages()[0];
  const find = page.locator('#tuningBody [data-tuning="find"]');
  const hit = async () => {
    const box = await find.boundingBox();
    return page.evaluate(({ x, y }) => {
      const at = document.elementFromPoint(x, y);
      return at && at.closest('.window[id]') ? at.closest('.window[id]').id : null;
    }, { x: box.x + box.width / 2, y: box.y + box.height / 2 });
  };
  // The Track window, shown after, covers the Tuning window's buttons (not its title).
  await showWindowAlone(page, 'tuningWindow', { left: 5, top: 2, width: 80, height: 70 });
  await showWindowToo(page, 'trackNewWindow', { left: 1, top: 7, width: 97, height: 60 }, '#showTrackNew');
  await page.click('#trackNewWindow .window-title-text');
  assert.equal(await hit(), 'trackNewWindow');

  // "Show and bring forward": the Tuning window is in front, also once the host has the layout.
  await page.click('#openWindowsMenuBtn');
  await page.click('[data-window-select="tuningWindow"]');
  if (await page.locator('#windowsPopup').isVisible()) await page.click('#windowsPopupCloseBtn');
  await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.flush());
  await page.waitForTimeout(500);
  assert.equal(await hit(), 'tuningWindow');
  await page.screenshot({ path: join(SHOTS, 'tuning-in-front.png') });

  // The Track window's title brings it forward, the Tuning window's title brings Tuning back.
  await page.click('#trackNewWindow .window-title-text');
  assert.equal(await hit(), 'trackNewWindow');
  await page.click('#tuningWindow .window-title-text');
  await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.flush());
  await page.waitForTimeout(500);
  assert.equal(await hit(), 'tuningWindow');
  assert.deepEqual(await page.evaluate(() => globalThis.__TW_APP__.windowShell.getZOrder().slice(-2)), ['trackNewWindow', 'tuningWindow']);
});
