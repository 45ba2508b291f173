// The leg picker and the "Legs" filters panel as a new user meets them, in Chromium against
// `tillerwise-beta --serve` (every request off 127.0.0.1 fails the test), with a real keelboat race
// log once its wind has settled: L shows one button per leg, pointing at leg 2 paints its preview
// over the Track window, the digit 2 chooses it (every selected row is on leg 2, the Track window
// draws less of the track, the time slider and the Graph window fit the leg); F opens the panel,
// "Upwind only" keeps only upwind rows and R brings every row back, "Remove maneuvers" narrows
// the selection and C clears it; H and A act on the Track window.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, REAL_LOGS } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { openWindowsMenu, showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/filters-leg-picker');
const DIALOGS = { timeout: 180000, shots: SHOTS };
const IRENE = 'irene-2008-06-18-race.nmea';

let app;
const foreign = [];
before(async () => {
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('filters', { shots: SHOTS, open: true, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  assert.equal(new URL(app.server.url).hostname, '127.0.0.1');
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

const waitIdle = (page) => page.waitForFunction(() => {
  const wind = globalThis.__TW_APP__.windControl;
  return !wind.state.isInProgress() && !wind.input.hasPendingSettle();
}, null, { timeout: 120000 });

// The committed selection once settled: its leg filter, the rows per log with their leg and leg kind.
async function settledSelection(page, check) {
  await page.waitForFunction((c) => {
    const s = globalThis.__TW_APP__.session;
    const runtime = s.selectionRuntime;
    const wind = s.getWindSliderValue();
    if (!runtime.hasSettledSelectionForWind(wind)) {
      runtime.getSelectionResultForWind(wind);
      return false;
    }
    const request = s.selectionRequestAdapter.buildSelectionRequest(wind, { reason: 'test' });
    return request.filters.selectedLeg === c.leg && (request.filters.advanced.legs ?? 'both') === c.legs;
  }, check, { timeout: 120000, polling: 250 });
  return page.evaluate(async () => {
    const s = globalThis.__TW_APP__.session;
    for (const id of s.getOpenLogIds()) await s.logStore.ensureColumns(id, [{ sourceKind: 'subset', key: 'leg_kind' }]);
    const at = (series, row) => {
      if (!series) return null;
      let value = null;
      for (let i = 0; i < series.length && series.idx[i] <= row; i += 1) value = series.val[i];
      return value;
    };
    let count = 0;
    const legs = new Set();
    const kinds = new Set();
    for (const id of s.getOpenLogIds()) {
      const p = s.logStore.get(id);
      for (const run of s.selectionRuntime.getCurrentSelectionIntervalsForLog(id)) {
        for (let k = run.i0; k < run.i1; k += 1) {
          const row = run.idxArr[k];
          count += 1;
          if (k % 7 === 0 || k === run.i0 || k === run.i1 - 1) {
            legs.add(at(p.subsets.leg, row));
            kinds.add(at(p.subsets.leg_kind, row));
          }
        }
      }
    }
    return { count, legs: [...legs].sort(), kinds: [...kinds].sort() };
  });
}

// The Track window's next settled frame presented after `action`.
async function trackFrameAfter(page, action) {
  await page.evaluate(() => {
    globalThis.__frames = [];
    globalThis.__framesOff?.();
    globalThis.__framesOff = globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__frames.push(event));
  });
  await action();
  await page.waitForFunction(() => globalThis.__frames.some((e) => e.pass === 'slow' && e.status === 'presented'), null, { timeout: 90000 });
}

async function shot(page, selector, name) {
  const png = await page.locator(selector).screenshot({ path: join(SHOTS, `${name}.png`) });
  const colours = distinctColours(png);
  assert.ok(colours > 1, `${name} shows more than one colour`);
  return colours;
}

// The race setup without shared-day legs: a log without a race type then keeps its own course
// legs, which this test is about (shared-day legs are on by default).
const withoutSharedDayLegs = (page) => page.evaluate(() => globalThis.__TW_APP__.hostRuntime.updateFeatureSettings('race_setup',
  'TillerwiseRaceCalculationSettings', 1, (current) => ({ ...current, sharedDayLegs: false })));

test('a new user picks leg 2 of a race with L and the digits, then narrows the race to its upwind legs and resets', async () => {
  const { page, errors } = app;
  await withoutSharedDayLegs(page);
  await importAndOpenLogs(page, [{ name: IRENE, bytes: readFileSync(join(REAL_LOGS, 'sailing-nmea', IRENE)) }], DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });
  await showWindowAlone(page, 'trackNewWindow', { left: 1, top: 1, width: 50, height: 66 }, { toggle: '#showTrackNew' });
  await openWindowsMenu(page);
  await page.locator('#showGraph').check({ force: true });
  await page.click('#windowsPopupCloseBtn');
  await page.evaluate(() => {
    const shell = globalThis.__TW_APP__.windowShell;
    const layout = shell.getLayout();
    Object.assign(layout.windows.graphWindow, { left: 52, top: 1, width: 46, height: 66 });
    shell.applyLayout(layout, { write: true, reason: 'test_resize' });
  });
  await waitIdle(page);
  // The wind settlement calculated the legs.
  await page.waitForFunction(() => {
    const s = globalThis.__TW_APP__.session;
    const p = s.logStore.get(s.getOpenLogIds()[0]);
    return (p?.auxiliaryAnnotations ?? []).some((a) => a.key === 'legList' && Array.isArray(a.value) && a.value.some((r) => r.legNo === 2));
  }, null, { timeout: 120000 });
  const all = await settledSelection(page, { leg: 'all', legs: 'both' });
  assert.ok(all.count > 0);
  assert.ok(all.legs.length > 2, JSON.stringify(all));
  await trackFrameAfter(page, () => page.evaluate(() => globalThis.__TW_APP__.trackWindow.draw({ reason: 'test' })));
  const pointsAll = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.getSnapshot().pointCount);
  const graphAll = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn()?.domain ?? null);

  // L: one button per leg, and "All legs (A)" chosen.
  await page.locator('body').click({ position: { x: 2, y: 2 } }).catch(() => {});
  await page.keyboard.press('l');
  await page.waitForSelector('#legQuickOverlay.visible');
  const buttons = await page.$$eval('#legQuickOverlay [data-leg-value]', (list) => list.map((b) => [b.dataset.legValue, b.textContent]));
  assert.ok(buttons.length >= 2, JSON.stringify(buttons));
  assert.deepEqual(buttons.map((b) => b[0]), buttons.map((_, i) => String(i + 1)));
  assert.match(buttons[1][1], /^Leg 2/);
  assert.equal(await page.getAttribute('#legQuickAllBtn', 'aria-pressed'), 'true');

  // Pointing at leg 2 paints its preview over the Track window.
  await page.hover('#legQuickOverlay [data-leg-value="2"]');
  await page.waitForFunction(() => {
    const canvas = document.querySelector('#trackNewWindow canvas.day-leg-track-preview');
    if (!canvas || canvas.hidden || !(canvas.width > 0)) return false;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let painted = 0;
    for (let i = 3; i < data.length; i += 4 * 13) if (data[i] > 0) painted += 1;
    return painted > 100;
  }, null, { timeout: 60000 }).catch(async (error) => {
    const seen = await page.evaluate(() => ({
      state: globalThis.__TW_APP__.trackWindow.getLegPreview()?.getState() ?? null,
      status: document.getElementById('legDayPreviewStatus')?.textContent,
      lines: globalThis.__TW_APP__.debugLines.filter((l) => /preview|track\]/.test(l)).slice(-8),
    }));
    throw new Error(`no leg preview: ${JSON.stringify(seen)} (${error.message})`);
  });
  assert.match(await page.textContent('#legDayPreviewStatus'), /^Track preview · Leg 2/);
  await shot(page, '#legQuickOverlay .leg-quick-card', 'leg-picker');
  await page.screenshot({ path: join(SHOTS, 'leg-picker-preview.png') });
  await shot(page, '#trackNewWindow', 'leg-preview-track');

  // A number no log has keeps the picker open with nothing chosen; the digit 2 chooses leg 2.
  await page.mouse.move(2, 2);
  await page.keyboard.press('9');
  await page.keyboard.press('9');
  assert.equal(await page.isVisible('#legQuickOverlay.visible'), true);
  assert.match(await page.textContent('#legQuickOverlay [data-leg-typed]'), /No leg 9/);
  await trackFrameAfter(page, () => page.keyboard.press('2'));
  await page.waitForSelector('#legQuickOverlay:not(.visible)', { state: 'attached' });
  const leg2 = await settledSelection(page, { leg: '2', legs: 'both' });
  assert.deepEqual(leg2.legs, [2], JSON.stringify(leg2));
  assert.ok(leg2.count < all.count);
  await page.waitForFunction((n) => globalThis.__TW_APP__.trackWindow.getSnapshot().pointCount < n, pointsAll, { timeout: 60000 });
  // The time slider shows the leg's time view, and the Graph window follows it.
  const percents = await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().getPercents());
  assert.ok(percents.end - percents.start < 100, JSON.stringify(percents));
  await page.waitForFunction((before) => {
    const domain = globalThis.__TW_APP__.graphWindow.getDrawn()?.domain;
    return domain && before && JSON.stringify(domain) !== JSON.stringify(before);
  }, graphAll, { timeout: 60000 });
  await shot(page, '#trackNewWindow', 'track-leg-2');

  // L then A: every leg again, over the whole race.
  await page.keyboard.press('l');
  await page.waitForSelector('#legQuickOverlay.visible');
  assert.equal(await page.getAttribute('#legQuickOverlay [data-leg-value="2"]', 'aria-pressed'), 'true');
  await page.keyboard.press('a');
  await page.waitForSelector('#legQuickOverlay:not(.visible)', { state: 'attached' });
  const back = await settledSelection(page, { leg: 'all', legs: 'both' });
  await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().setPercents(0, 100, 'time:test'));
  const full = await settledSelection(page, { leg: 'all', legs: 'both' });
  assert.ok(back.count > leg2.count);

  // F: the panel; "Upwind only" keeps the upwind rows; R brings every row back and closes the panel.
  await page.keyboard.press('f');
  await page.waitForSelector('#filtersPanel:not(.hidden)');
  await page.getByLabel('Upwind only').check();
  const upwind = await settledSelection(page, { leg: 'all', legs: 'upwind' });
  assert.deepEqual(upwind.kinds, [1], JSON.stringify(upwind));
  assert.ok(upwind.count > 0 && upwind.count < full.count, `${upwind.count} of ${full.count}`);
  await shot(page, '#filtersPanel', 'filters-panel');
  const stored = await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('filters'));
  assert.equal(stored.legs, 'upwind');
  await page.locator('body').click({ position: { x: 2, y: 2 } }).catch(() => {});
  await page.evaluate(() => document.activeElement?.blur?.());
  await page.keyboard.press('r');
  const reset = await settledSelection(page, { leg: 'all', legs: 'both' });
  assert.equal(reset.count, full.count);
  await page.waitForSelector('#filtersPanel.hidden', { state: 'attached' });

  // "Remove maneuvers" narrows the selection; C in front of the panel clears it again.
  await page.keyboard.press('f');
  await page.getByLabel('Remove maneuvers').check();
  await page.waitForFunction(() => globalThis.__TW_APP__.filters.state.getAdvancedFilters().maneuvers === 'remove');
  const removed = await settledSelection(page, { leg: 'all', legs: 'both' });
  await page.evaluate(() => document.activeElement?.blur?.());
  await page.keyboard.press('c');
  await page.waitForFunction(() => globalThis.__TW_APP__.filters.state.getAdvancedFilters().maneuvers === 'nofilter');
  const cleared = await settledSelection(page, { leg: 'all', legs: 'both' });
  assert.ok(removed.count < cleared.count, `${removed.count} of ${cleared.count}`);
  assert.equal(cleared.count, full.count);

  // H turns the leg podium of the track map on; A, with the picker closed, fixes the zoom and frees it again.
  await page.evaluate(() => document.activeElement?.blur?.());
  const podium = () => page.evaluate(() => globalThis.__TW_APP__.trackWindow.settings.getFeatureSettings().showLegPodium);
  const before = await podium();
  await page.keyboard.press('h');
  assert.equal(await podium(), !before);
  assert.equal(await page.textContent('[data-track="camera-mode"]'), 'Auto');
  await page.keyboard.press('a');
  await page.waitForFunction(() => document.querySelector('[data-track="camera-mode"]').textContent.startsWith('Manual'));
  await page.keyboard.press('a');
  await page.waitForFunction(() => document.querySelector('[data-track="camera-mode"]').textContent === 'Auto');

  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
});
