// The Cut Races dialog in Chromium against `tillerwise-beta --serve`: its defaults and the
// recording-gap review over a bridge the test hands in, the experimental pane's generation
// counter, and a real cut of a recorded race at a finish line laid across its track.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, ipc, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const RACE = 'irene-2008-06-18-race.nmea';
const SHOTS = process.env.TW_SHOTS ?? resolve(ASSETS_ROOT, '../test-results/e2e/cut-races');
const DIALOGS = { timeout: 180000, shots: SHOTS };
const MARKUP = '<img src=x onerror="globalThis.__markup=1">';

let app;
const foreign = [];
before(async () => {
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('racecut', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

async function shotWithColours(locator, name) {
  const png = await locator.screenshot({ path: join(SHOTS, `${name}.png`) });
  const image = decodePng(png);
  const colours = new Set();
  for (let y = 0; y < image.height; y += 3) for (let x = 0; x < image.width; x += 3) colours.add(image.rgb(x, y));
  assert.ok(colours.size > 1, `${name} shows more than one colour`);
}

test('the dialog over a given bridge: defaults, two venues, the gap review, markup set as text, the experimental counter', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await page.waitForFunction(() => Boolean(globalThis.__TW_APP__?.raceCut), null, { timeout: 60000 });
  // A bridge with two open logs of two venues, start entries at `minutes` from the slider start,
  // and a plan whose two boats finish in recording gaps.
  await page.evaluate((markup) => {
    const t0 = Date.UTC(2024, 5, 1, 12, 0, 0);
    const route = (lat0) => Array.from({ length: 12 }, (_, i) => ({ ts: t0 + i * 10000, lat: lat0 + i * 0.0002, lon: -1.3 + i * 0.0003 }));
    const gap = (key, recommendation) => ({ key, beforeTs: t0 + 50000, afterTs: t0 + 62500, estimatedTs: t0 + 56000, recommendation, requiresDecision: true,
      beforePoint: { lat: 50.001, lon: -1.2985 }, afterPoint: { lat: 50.0014, lon: -1.2979 }, estimatedPoint: { lat: 50.0012, lon: -1.2982 }, route: route(50) });
    globalThis.__runs = [];
    globalThis.__minutes = 4;
    globalThis.__bridge = {
      getRaceCutContext: () => ({
        openLogs: [
          { logId: 'a', logName: markup, teamName: markup, venueName: 'Cowes', color: '#e11d48', timeZone: 'Europe/London' },
          { logId: 'b', logName: 'Boat B', teamName: 'Blue', venueName: 'Hamble', color: '#2563eb', timeZone: 'Europe/London' },
        ],
        sliderStartTs: t0, sliderEndTs: t0 + 3600000,
        startEvents: [{ id: 's1', type: 'start_time', tsMs: t0 + globalThis.__minutes * 60000, lat: 50, lon: -1.3, text: markup }],
        startLine: { port: { lat: 50, lon: -1.3 }, stbd: { lat: 50.001, lon: -1.3 } }, finishLine: null,
        referenceUpdistAvailable: false, sailingClassNames: ['J70', markup], raceCutSailingClass: '', experimentalEligible: true,
        vkxAutoPlan: { datasets: [], explicitCuts: [], counts: {} },
      }),
      loadVkxAutoPlan: async () => ({ datasets: [], explicitCuts: [], counts: {} }),
      runRaceCut: async (request) => {
        globalThis.__runs.push(request);
        if (!request.gapDecisions) {
          return { ok: false, reason: 'gap_decisions_required', plan: { perLog: [
            { logId: 'a', label: markup, finishGap: gap('g-a', 'interpolated') }, { logId: 'b', label: 'Blue', finishGap: gap('g-b', 'uncertain') }] } };
        }
        return { ok: true, added: 2, existing: 0, skipped: 0, failed: 0 };
      },
      loadExperimentalRacePlan: async () => new Promise(() => {}),
      setStatus: () => {}, appendDebug: () => {}, formatLocalTimestamp: (ms) => new Date(ms).toISOString().slice(11, 19),
    };
  }, MARKUP);
  const open = () => page.evaluate(() => globalThis.__TW_APP__.raceCut.openRaceCutDialog({ bridge: globalThis.__bridge }));
  await open();
  const modal = page.locator('#raceCutModal.visible');
  await modal.waitFor();
  assert.equal(await page.locator('.race-cut-start-event').isChecked(), true);
  assert.equal(await page.locator('.race-cut-start-hint').innerText(), '(nearest: 12:04:00)');
  assert.equal(await page.locator('.race-cut-venue').inputValue(), '');
  assert.equal(await page.locator('.race-cut-finish-method').inputValue(), 'start_line');
  assert.deepEqual([await page.locator('.race-cut-line-mode').inputValue(), await page.locator('.race-cut-direction').inputValue()], ['next', 'any']);
  assert.equal(await page.locator('.race-cut-reference-row').isHidden(), true);
  await page.fill('.race-cut-title', 'Race 7 Cowes');
  assert.equal(await page.locator('.race-cut-race-number').inputValue(), '7');
  await page.fill('.race-cut-race-number', '9');
  await page.fill('.race-cut-title', 'Race 3 Cowes');
  assert.equal(await page.locator('.race-cut-race-number').inputValue(), '9');
  await shotWithColours(page.locator('#raceCutModal .modal-card'), 'dialog');

  await page.click('.race-cut-run');
  await page.locator('.race-cut-gap-review:not([hidden])').waitFor();
  assert.equal(await page.locator('.race-cut-status').innerText(), 'Review each recording gap. Nothing has been saved.');
  assert.equal(await page.locator('.race-cut-run').innerText(), 'Confirm boundaries and cut');
  assert.equal(await page.locator('.race-cut-title').isDisabled(), true);
  assert.deepEqual(await page.locator('.race-cut-gap-span').allInnerTexts(), Array(2).fill('12.5s gap \u00b7 13:00:50 BST\u201313:01:02 BST'));
  assert.match(await page.locator('.race-cut-gap-advice').first().innerText(), /Interpolation is suggested/);
  const run = page.locator('.race-cut-run');
  assert.equal(await run.isDisabled(), true);
  await page.selectOption('.race-cut-gap-choice[data-gap-key="g-a"]', 'interpolated');
  assert.equal(await run.isDisabled(), true);
  await page.selectOption('.race-cut-gap-choice[data-gap-key="g-b"]', 'last_point');
  assert.equal(await run.isDisabled(), false);
  await page.selectOption('.race-cut-gap-choice[data-gap-key="g-b"]', '');
  assert.equal(await run.isDisabled(), true);
  await page.selectOption('.race-cut-gap-choice[data-gap-key="g-b"]', 'next_point');
  await shotWithColours(page.locator('#raceCutModal .modal-card'), 'gap-review');
  await run.click();
  await page.waitForFunction(() => document.querySelector('.race-cut-status').textContent.startsWith('Race cut done'));
  assert.equal(await page.locator('.race-cut-status').innerText(), 'Race cut done. Added 2, existing 0, skipped 0.');
  const runs = await page.evaluate(() => globalThis.__runs);
  assert.deepEqual(runs[1].gapDecisions, [{ key: 'g-a', choice: 'interpolated' }, { key: 'g-b', choice: 'next_point' }]);
  assert.deepEqual([runs[0].title, runs[0].raceNumber, runs[0].startSource, runs[0].finishMethod], ['Race 3 Cowes', 9, 'event', 'start_line']);
  assert.equal(await page.locator('.race-cut-gap-review').isHidden(), true);
  assert.equal(await page.locator('.race-cut-title').isDisabled(), false);
  // Markup in names, labels and class names was drawn as text.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#raceCutModal img').length), 0);
  assert.ok((await page.locator('.race-cut-reference option').first().textContent()).includes('<img'));

  // The experimental pane: each find and each change of an option makes a new generation.
  await page.click('.race-cut-tab[data-tab="experimental"]');
  assert.equal(await page.locator('.race-cut-run').isHidden(), true);
  const generation = () => page.evaluate(() => Number(document.querySelector('.race-cut-exp-generation').textContent));
  const g0 = await generation();
  await page.click('.race-cut-exp-find');
  assert.equal(await generation(), g0 + 1);
  assert.equal(await page.locator('.race-cut-exp-status').innerText(), 'Finding RaceSense races\u2026');
  await page.fill('.race-cut-exp-laps', '3');
  await page.locator('.race-cut-exp-laps').dispatchEvent('change');
  assert.equal(await generation(), g0 + 2);
  assert.equal(await page.locator('.race-cut-exp-status').innerText(), 'Course options changed. Find races again before saving.');
  assert.equal(await page.locator('.race-cut-exp-save').isDisabled(), true);
  // A preview whose texts carry markup; a cut held back only by a recording gap is offered once
  // its boundary is chosen, and saved.
  await page.evaluate((markup) => {
    const t0 = Date.UTC(2024, 5, 1, 12, 0, 0);
    const route = Array.from({ length: 20 }, (_, i) => ({ ts: t0 + i * 10000, lat: 50 + 0.0003 * Math.sin(i / 3), lon: -1.3 + i * 0.0002 }));
    globalThis.__bridge.loadExperimentalRacePlan = async () => ({ experimentalPlan: { planId: 'p1', limitations: [markup], races: [{ gunTs: t0, cuts: [{
      cutId: 'c1', label: markup, status: 'needs_review', laps: 2, finishTs: t0 + 190000, route,
      startLine: { port: { lat: 50.0005, lon: -1.3 }, stbd: { lat: 49.9995, lon: -1.3 } }, finishLine: { port: { lat: 50.0005, lon: -1.2962 }, stbd: { lat: 49.9995, lon: -1.2962 } },
      reviewReasons: [`Finish crossing lies in a recording gap ${markup}`], evidence: [markup], alternatives: [{ note: markup }],
      visits: [{ kind: markup, lat: 50.0002, lon: -1.298, ts: t0 + 90000 }],
      finishGap: { key: 'gx', beforeTs: t0 + 180000, afterTs: t0 + 195000, estimatedTs: t0 + 188000, requiresDecision: true } }] }] } });
    globalThis.__bridge.saveExperimentalRacePlan = async (options) => {
      globalThis.__expSave = options;
      return { ok: true, added: 1, failed: 0 };
    };
  }, MARKUP);
  await page.click('.race-cut-exp-find');
  await page.waitForFunction(() => document.querySelector('.race-cut-exp-status').textContent === 'Review 1 races before saving.');
  const cutBox = page.locator('input.race-cut-exp-cut[data-cut-id="c1"]');
  assert.deepEqual([await cutBox.isDisabled(), await cutBox.isChecked()], [true, false]);
  await page.selectOption('select.race-cut-exp-gap', 'interpolated');
  assert.deepEqual([await cutBox.isDisabled(), await cutBox.isChecked(), await page.locator('.race-cut-exp-save').isDisabled()], [false, true, false]);
  await page.click('.race-cut-exp-details summary');
  await shotWithColours(page.locator('#raceCutModal .modal-card'), 'experimental-pane');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#raceCutModal img').length), 0);
  assert.match(await page.locator('.race-cut-exp-alternatives').textContent(), /"note": "<img src=x/);
  await page.click('.race-cut-exp-save');
  await page.waitForFunction(() => document.querySelector('.race-cut-exp-status').textContent === 'Saved 1 new race logs. 0 failed.');
  const saved = await page.evaluate(() => globalThis.__expSave);
  assert.deepEqual([saved.reviewedPlanId, saved.selectedCutIds, saved.gapDecisions, saved.laps], ['p1', ['c1'], [{ key: 'gx', choice: 'interpolated' }], 3]);
  await page.click('.race-cut-close-top');
  assert.equal(await page.locator('#raceCutModal.visible').count(), 0);

  // Six minutes away the start entry is out of reach.
  await page.evaluate(() => { globalThis.__minutes = 6; });
  await open();
  await modal.waitFor();
  assert.equal(await page.locator('.race-cut-start-event').isDisabled(), true);
  assert.equal(await page.locator('.race-cut-start-slider').isChecked(), true);
  assert.equal(await page.locator('.race-cut-start-hint').innerText(), '(no event within 5 min)');
  await page.click('.race-cut-cancel');
  assert.equal(await page.evaluate(() => globalThis.__markup), undefined);
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});

test('a real race cut at a finish line 15 minutes in: one new log that ends there and draws less of the track', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, [{ name: RACE, bytes: readFileSync(join(REAL, RACE)) }], DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 60000 });
  // The finish entries: a 200 m line across the track where it is 15 minutes in; the slider ends
  // a minute before it.
  const laid = await page.evaluate(async () => {
    const session = globalThis.__TW_APP__.session;
    const [logId] = session.getOpenLogIds();
    // The page's copy takes the positions when a reader asks for them.
    await session.logStore.ensureColumns(logId, [{ sourceKind: 'core', key: 'lat' }, { sourceKind: 'core', key: 'lon' }]);
    const { columns, length } = session.logStore.get(logId);
    const ts = columns.ts;
    const first = ts[0];
    let i = 0;
    while (i < length - 1 && ts[i] < first + 15 * 60000) i += 1;
    const a = [columns.lat[i - 3], columns.lon[i - 3]];
    const b = [columns.lat[i + 3], columns.lon[i + 3]];
    const mid = [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
    const cos = Math.cos((mid[0] * Math.PI) / 180);
    const east = (b[1] - a[1]) * cos;
    const north = b[0] - a[0];
    const norm = Math.hypot(east, north);
    const half = 100 / 111320; // 100 m in degrees of latitude
    const across = [(-north / norm) * half, (east / norm) * half / cos];
    const domain = session.getOpenTimeDomain();
    const view = globalThis.__TW_APP__.timeSlider.getView();
    view.setPercents(0, ((first + 14 * 60000 - domain.fromTs) / (domain.toTs - domain.fromTs)) * 100, 'test');
    return {
      logId, crossingTs: (ts[i - 3] + ts[i + 3]) / 2, sampleMs: ts[i + 1] - ts[i], lastTs: ts[length - 1], rowCount: length,
      rows: [
        { id: 'f1', type: 'finish_port', tsMs: first + 15 * 60000, lat: mid[0] + across[0], lon: mid[1] + across[1], text: 'Finish port', boatNames: [] },
        { id: 'f2', type: 'finish_stbd', tsMs: first + 15 * 60000, lat: mid[0] - across[0], lon: mid[1] - across[1], text: 'Finish stbd', boatNames: [] },
      ],
    };
  });
  await page.evaluate((rows) => globalThis.__TW_APP__.raceCut.openRaceCutDialog({ getStartEvents: () => rows }), laid.rows);
  await page.locator('#raceCutModal.visible').waitFor();
  assert.equal(await page.locator('.race-cut-finish-method').inputValue(), 'finish_line');
  await page.fill('.race-cut-title', 'Evening race 1');
  await page.click('.race-cut-run');
  await page.waitForFunction(() => /^(Race cut done|Cannot cut|Race Cut|No )/.test(document.querySelector('.race-cut-status').textContent), null, { timeout: 120000 });
  assert.equal(await page.locator('.race-cut-status').innerText(), 'Race cut done. Added 1, existing 0, skipped 0.');
  await shotWithColours(page.locator('#raceCutModal .modal-card'), 'cut-done');
  await page.click('.race-cut-close-top');
  // "Cut Races…" of the Start & Finish window opens the same dialog.
  await showWindowAlone(page, 'linesWindow', { left: 2, top: 1, width: 60, height: 60 }, { toggle: '#showLines' });
  await page.click('#linesWindow [data-lines="cut-races"]');
  await page.locator('#raceCutModal.visible').waitFor();
  assert.equal(await page.locator('.race-cut-run').isVisible(), true);
  await page.click('.race-cut-close-top');

  const records = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().map((r) => ({ key: r.cacheEntryName, name: r.logName, endTs: r.endTs, startTs: r.startTs })));
  assert.equal(records.length, 2, JSON.stringify(records));
  const cut = records.find((r) => r.endTs < laid.lastTs - 60000);
  assert.ok(cut, JSON.stringify({ records, laid }));
  assert.equal(cut.name, 'Evening race 1');
  assert.ok(Math.abs(cut.endTs - laid.crossingTs) <= laid.sampleMs * 1.5, JSON.stringify({ cut, laid }));
  // Without the desktop's cut command the page cuts through its WebAssembly module: the same range
  // gives an SW2 file there too.
  const wasmRows = await page.evaluate(async ({ entry, fromTsMs, toTsMs }) => {
    const app = globalThis.__TW_APP__;
    const bytes = new Uint8Array(await app.library.importEntry.pipeline.cache.readEntryBinary(entry));
    const out = await app.session.host.cutSw2V4(entry, bytes, { contractName: 'TillerwiseRaceCutSliceRequest', contractVersion: 1, fromTsMs, toTsMs,
      metadata: { title: 'wasm cut', venueName: '', comments: '', raceType: 'WW/LW', sailingClass: 'unknown', eventName: '', timeZone: 'UTC', raceNumber: null,
        raceStartTime: fromTsMs, startLine: null, headerTwd: null, raceLines: null, finishBoundary: null, guidedProvenance: null, experimentalProvenance: null } });
    return { length: out.byteLength, magic: new TextDecoder().decode(new Uint8Array(out.buffer ?? out, out.byteOffset ?? 0, 8)) };
  }, { entry: records.find((r) => r !== cut).key, fromTsMs: cut.startTs, toTsMs: cut.endTs });
  assert.ok(wasmRows.length > 0 && wasmRows.magic === 'TWLV2LE!', JSON.stringify(wasmRows));
  const rowKeys = await page.$$eval('#logSidebarList .library-row', (rows) => rows.map((row) => row.dataset.key));
  assert.ok(rowKeys.includes(cut.key.toLowerCase()), JSON.stringify({ rowKeys, cut }));

  // Opened alone, the Track window draws the race: fewer track pixels than the whole day at the same view.
  await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 72 }, { toggle: '#showTrackNew' });
  // The share of the canvas painted off the sea colour, leaving out rows that a line crosses whole.
  const paintedShare = () => page.evaluate(async () => {
    const { TRACK_DEFAULT_SEA_COLOR } = await import(new URL('js/windows/track-new/controller.js', document.baseURI).href);
    const probe = new OffscreenCanvas(1, 1).getContext('2d');
    probe.fillStyle = TRACK_DEFAULT_SEA_COLOR;
    probe.fillRect(0, 0, 1, 1);
    const sea = probe.getImageData(0, 0, 1, 1).data;
    const canvas = document.getElementById('trackNewCanvas');
    const { width, height } = canvas;
    const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    let painted = 0;
    for (let y = 0; y < height; y += 1) {
      let row = 0;
      for (let x = 0; x < width; x += 1) {
        const i = 4 * (y * width + x);
        if (data[i] > 150 && data[i] - data[i + 2] > 80 && Math.abs(data[i] - sea[0]) > 60) row += 1;
      }
      if (row < width * 0.4) painted += row;
    }
    return painted / (width * height);
  });
  const shown = (count) => page.waitForFunction((n) => {
    const p = globalThis.__TW_APP__.trackWindow.controller.getLastPayload();
    return p && p.logs && p.logs.length === 1 && p.logs[0].selectedSourcePointCount === n;
  }, count, { timeout: 90000 });
  const pointsShown = () => page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload().logs[0].selectedSourcePointCount);
  await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().setPercents(0, 100, 'test'));


  await shown(laid.rowCount);
  const view = await page.evaluate(() => {
    globalThis.__TW_APP__.trackWindow.controller.setTrackNewAutoZoom(false);
    return globalThis.__TW_APP__.trackWindow.controller.getViewSnapshot();
  });
  await page.waitForTimeout(1000);
  const whole = { share: await paintedShare(), points: await pointsShown() };
  await page.locator('#trackNewWindow').screenshot({ path: join(SHOTS, 'whole-track.png') });
  await page.click(`#logSidebarList .library-row[data-state="open"]`);
  await page.waitForFunction(() => globalThis.__TW_APP__.session.getOpenLogIds().length === 0, null, { timeout: 60000 });
  await page.click(`#logSidebarList .library-row[data-key="${cut.key.toLowerCase()}"]`);
  await page.waitForFunction((k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open', cut.key.toLowerCase(), { timeout: 90000 });
  const cutRows = await page.evaluate(() => {
    const session = globalThis.__TW_APP__.session;
    return session.logStore.get(session.getOpenLogIds()[0]).length;
  });
  await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().setPercents(0, 100, 'test'));
  await shown(cutRows);
  await page.evaluate((snapshot) => globalThis.__TW_APP__.trackWindow.controller.setViewSnapshot(snapshot), view);
  await page.waitForTimeout(1000);
  const race = { share: await paintedShare(), points: await pointsShown() };
  await page.locator('#trackNewWindow').screenshot({ path: join(SHOTS, 'race-track.png') });
  assert.ok(race.points < whole.points, JSON.stringify({ race, whole }));
  assert.ok(race.share < whole.share, JSON.stringify({ race, whole }));
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});

test('Cleanup Locations in Edit Open Logs: a refused threshold, then the far positions removed from the open log and its saved copy', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await page.waitForSelector('#logSidebarList .library-row[data-key]', { timeout: 60000 });
  const key = await page.$$eval('#logSidebarList .library-row[data-key]', (rows) => rows.map((r) => r.dataset.key).find((k) => k.startsWith('evening')));
  assert.ok(key, 'the race cut of the last test is in the library');
  if (await page.getAttribute(`#logSidebarList .library-row[data-key="${key}"]`, 'data-state') !== 'open') {
    await page.click(`#logSidebarList .library-row[data-key="${key}"]`);
    await page.waitForFunction((k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open', key, { timeout: 90000 });
  }
  const rowsOf = () => page.evaluate(() => {
    const session = globalThis.__TW_APP__.session;
    return session.logStore.get(session.getOpenLogIds()[0]).length;
  });
  const before = await rowsOf();
  await page.click('.library-select-toggle');
  await page.click(`#logSidebarList .library-row[data-key="${key}"]`);
  await page.click('.library-selection-edit');
  await page.waitForSelector('#editOpenLogsModal.visible');
  const threshold = '#editOpenLogsModal [data-log-meta="cleanupThreshold"]';
  assert.equal(await page.inputValue(threshold), '25');
  await page.fill(threshold, '-1');
  await page.click('#editOpenLogsModal [data-log-meta-action="cleanup_locations"]');
  assert.equal(await page.textContent('#editOpenLogsModal [data-log-meta="error"]'), 'Invalid location cleanup threshold.');
  await page.fill(threshold, '0.25');
  await page.click('#editOpenLogsModal [data-log-meta-action="cleanup_locations"]');
  await page.waitForFunction(() => /^(Cleaned|No location)/.test(document.getElementById('statusBottom').textContent || ''), null, { timeout: 60000 });
  const status = await page.textContent('#statusBottom');
  const match = /^Cleaned (\d+) location point\(s\) from '.+'\.$/.exec(status);
  assert.ok(match, status);
  await page.waitForFunction((n) => {
    const session = globalThis.__TW_APP__.session;
    return session.logStore.get(session.getOpenLogIds()[0])?.length === n;
  }, before - Number(match[1]), { timeout: 60000 });
  // The saved copy carries the removal.
  const entries = (await ipc(app.server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 })).entries;
  const saved = entries.find((e) => e.entry_name.toLowerCase() === key);
  assert.equal(saved?.meta?.rowsCount, before - Number(match[1]), JSON.stringify(saved?.meta?.rowsCount ?? entries.map((e) => e.entry_name)));
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
