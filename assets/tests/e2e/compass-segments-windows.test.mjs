// Compass Analytics and Segments as a new user meets them, in Chromium against
// `tillerwise-beta --serve`: the three real NMEA logs are dropped and opened; Compass Analytics
// checks irene-2014-06-11.nmea and draws its verdict, the sailing polar and the sector chart;
// Segments lists the best speed over 60 s and 600 s per boat, and a picked cell shown on Track
// draws its highlight over the track map, which had none before.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow, waitForStartupReady } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone, showWindowToo } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { colourCounts, decodePng, rgbOfKey } from './support/png-colours.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/compass-segments-windows');
const DIALOGS = { timeout: 120000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  // The map tile services point at a closed loopback port: the Track window draws on its sea colour.
  app = await startServedApp('compass-segments', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${await closedLoopbackPort()}`] });
  assert.equal(new URL(app.server.url).hostname, '127.0.0.1');
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

const coloursOf = (png) => {
  return [...colourCounts(decodePng(png)).keys()].map(rgbOfKey);
};
const hasColour = (colours, hex, tolerance = 10) => {
  const rgb = [1, 3, 5].map((o) => Number.parseInt(hex.slice(o, o + 2), 16));
  return colours.some((c) => c.every((v, i) => Math.abs(v - rgb[i]) <= tolerance));
};
// Pixels of the Track canvas in the highlight's white halo.
const trackWhitePixels = (page) => page.evaluate(() => {
  const canvas = document.getElementById('trackNewCanvas');
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let white = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i] >= 250 && data[i + 1] >= 250 && data[i + 2] >= 250) white += 1;
  return white;
});

test('three real logs: the compass check of one log, segments of speed highlighted on Track', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 90000 });

  // ---- Compass Analytics on irene-2014-06-11 ----
  await showWindowAlone(page, 'compassWindow', { left: 2, top: 1, width: 90, height: 92 }, { toggle: '#showCompass' });
  const logId = await page.evaluate(() => {
    const w = globalThis.__TW_APP__.compassWindow;
    const entry = w.getSnapshot().logs.find((l) => /2014-06-11/.test(l.title)) ?? null;
    return entry ? entry.logId : null;
  });
  assert.ok(logId, 'the 2014 log is offered');
  await page.selectOption('#compassWindow [data-compass="log"]', logId);
  await page.waitForFunction((id) => {
    const s = globalThis.__TW_APP__.compassWindow.getSnapshot();
    return s.logId === id && !s.busy && (s.payload !== null || s.error !== null);
  }, logId, { timeout: 120000 });
  const compass = await page.evaluate(() => {
    const s = globalThis.__TW_APP__.compassWindow.getSnapshot();
    const q = (selector) => document.querySelector(`#compassWindow ${selector}`);
    return { error: s.error, assessment: s.payload?.assessment, assessmentText: s.payload?.assessmentText, runs: s.payload?.runCount, points: s.payload?.points?.length,
      title: s.payload?.title, reasons: s.payload?.reasons ?? [], sectorsWithRuns: (s.payload?.sectors ?? []).filter((x) => x.runCount > 0).length,
      heading: q('[data-compass="assessment"] h3')?.textContent, evidence: q('[data-compass="evidence"]')?.textContent,
      reasonsShown: q('[data-compass="reasons"] summary')?.textContent, runsTitle: q('[data-compass="runs"] summary')?.textContent,
      foot: q('.compass-foot')?.textContent, polarSvg: Boolean(q('[data-compass="polar"] svg')), polarText: q('[data-compass="polar"] svg')?.textContent,
      sectorButtons: document.querySelectorAll('#compassWindow [data-compass-sector]').length,
      enabledSectors: document.querySelectorAll('#compassWindow [data-compass-sector]:not([disabled])').length };
  });
  // The core's verdict for this log, with its evidence and reasons as the page shows them.
  assert.equal(compass.error, null);
  assert.match(compass.title, /2014-06-11/);
  assert.ok(['insufficient_evidence', 'sector_evidence_only', 'no_clear_inconsistency', 'repeated_asymmetry'].includes(compass.assessment));
  assert.equal(compass.heading, compass.runs > 0 ? 'HDG − COG across sailed directions' : compass.assessmentText);
  assert.equal(compass.reasonsShown, `Evidence and exclusions (${compass.reasons.length})`);
  assert.ok(compass.reasons.length > 0);
  assert.match(compass.evidence, /^\d+\.\d sailing min · \d+ steady runs · \d+ tack pairs · \d+° compass coverage$/);
  assert.ok(compass.polarSvg);
  assert.equal(compass.sectorButtons, 12);
  assert.equal(compass.enabledSectors, compass.sectorsWithRuns);
  assert.equal(compass.runsTitle, `Steady sailing runs (${compass.runs})`);
  assert.equal(compass.foot.startsWith('Steady sailing above 4 kn · configured wind.'), true);
  const polarShot = await page.locator('#compassWindow [data-compass="polar"]').screenshot({ path: join(SHOTS, 'compass-polar.png') });
  assert.ok(coloursOf(polarShot).length > 1);
  if (compass.points > 0) {
    // The points are small and seen through their transparency: their hues are looked for.
    const colours = coloursOf(polarShot);
    assert.ok(compass.runs > 0, 'the magnetic headings with their logged variation reach true north');
    assert.ok(colours.some(([r, g, b]) => b - r > 70 && g - r > 40), 'COG points drawn');
    assert.ok(colours.some(([r, g, b]) => r - b > 70 && r > g && g > b), 'heading points drawn');
  } else {
    assert.match(compass.polarText, /^(Set a usable wind direction|No eligible paired observations)/);
  }
  const sectorShot = await page.locator('#compassWindow [data-compass="sectorChart"]').screenshot({ path: join(SHOTS, 'compass-sectors.png') });
  assert.ok(coloursOf(sectorShot).length > 1);
  if (compass.sectorsWithRuns > 0) {
    assert.ok(hasColour(coloursOf(sectorShot), '#e79238', 24), 'sector medians drawn');
    // A sector with runs narrows the runs table to its runs.
    await page.locator('#compassWindow [data-compass-sector]:not([disabled])').first().click();
    const narrowed = await page.evaluate(() => {
      const s = globalThis.__TW_APP__.compassWindow.getSnapshot();
      const rows = document.querySelectorAll('#compassWindow [data-compass="runs"] tr[data-compass-run]').length;
      const expected = s.payload.runs.filter((r) => (r.sectorIndices ?? [r.sectorIndex]).includes(s.selectedSector)).length;
      return { selected: s.selectedSector, rows, expected: Math.min(100, expected) };
    });
    assert.ok(Number.isInteger(narrowed.selected));
    assert.equal(narrowed.rows, narrowed.expected);
  }
  await page.locator('#compassWindow').screenshot({ path: join(SHOTS, 'compass-window.png') });
  // The title-bar settings popup: a valid minimum speed is committed as typed and checked again.
  const sentBefore = await page.evaluate(() => globalThis.__TW_APP__.compassWindow.getSnapshot().generation);
  await page.click('#compassSettingsBtn');
  const speedInput = page.locator('#compassSettingsPopup:not(.hidden) [data-compass-setting="minimumSpeedKn"]');
  assert.equal(await speedInput.inputValue(), '4');
  await speedInput.fill('4.3');
  assert.equal(await page.locator('#compassSettingsPopup [data-compass-setting="error"]').textContent(), 'Choose a valid minimum speed');
  await speedInput.fill('6');
  await page.waitForFunction((generation) => {
    const s = globalThis.__TW_APP__.compassWindow.getSnapshot();
    return s.generation > generation && !s.busy && s.payload?.minimumSpeedKn === 6;
  }, sentBefore, { timeout: 120000 });
  assert.equal(await page.locator('#compassSettingsPopup [data-compass-setting="error"]').textContent(), '');
  assert.match(await page.locator('#compassWindow .compass-foot').textContent(), /^Steady sailing above 6 kn · configured wind\./);
  await page.screenshot({ path: join(SHOTS, 'compass-settings-popup.png') });
  await page.click('[data-popup-close="compassSettingsPopup"]');
  // The finished check saves as an image of 1200 × 790.
  const download = page.waitForEvent('download');
  await page.click('#compassWindow [data-compass="export"]');
  const saved = await download;
  assert.equal(saved.suggestedFilename(), 'compass-analytics.png');
  const exported = decodePng(readFileSync(await saved.path()));
  assert.deepEqual([exported.width, exported.height], [1200, 790]);
  await saved.saveAs(join(SHOTS, 'compass-export.png'));
  // "Check compass" of the Edit Open Logs dialog: the window on another log, done when it closes.
  const other = await page.evaluate((id) => globalThis.__TW_APP__.compassWindow.getSnapshot().logs.find((l) => l.logId !== id).logId, logId);
  await page.evaluate((id) => {
    globalThis.__compassCheck = globalThis.__TW_APP__.compassWindow.openFromEditor([{ logId: id }]).then((answer) => `closed:${answer}`);
  }, other);
  await page.waitForFunction((id) => {
    const s = globalThis.__TW_APP__.compassWindow.getSnapshot();
    return s.logId === id && !s.busy && (s.payload !== null || s.error !== null);
  }, other, { timeout: 120000 });
  assert.equal(await page.locator('#compassWindow [data-compass="log"]').inputValue(), other);
  await page.click('[data-window-close="compassWindow"]');
  assert.equal(await page.evaluate(() => globalThis.__compassCheck), 'closed:true');

  // ---- Segments of speed for 60 s and 600 s, a cell shown on Track ----
  await showWindowAlone(page, 'trackNewWindow', { left: 1, top: 1, width: 55, height: 90 }, { toggle: '#showTrackNew' });
  await page.waitForFunction(() => {
    const canvas = document.getElementById('trackNewCanvas');
    return canvas && canvas.width > 0 && canvas.getContext('2d').getImageData(2, canvas.height - 2, 1, 1).data[3] === 255;
  }, null, { timeout: 90000 });
  await showWindowToo(page, 'segmentsWindow', { left: 57, top: 1, width: 42, height: 60 }, '#showSegments');
  await page.click('#segmentsSettingsBtn');
  await page.waitForSelector('#segmentsSettingsPopup:not(.hidden) [data-segments-setting="durationSeconds"]');
  await page.fill('#segmentsSettingsPopup [data-segments-setting="durationSeconds"]', '60, 600');
  await page.click('#segmentsSettingsPopup [data-segments="ok"]');
  await page.waitForFunction(() => {
    const a = globalThis.__TW_APP__.segmentsWindow.getAdapted();
    return a && !a.coreError && a.durations.map((d) => d.durationMs).join(',') === '60000,600000' && a.rows.length === 3;
  }, null, { timeout: 90000 });
  const table = await page.evaluate(() => {
    const a = globalThis.__TW_APP__.segmentsWindow.getAdapted();
    return { heads: [...document.querySelectorAll('#segmentsWindow th')].map((th) => th.textContent), colours: a.rows.map((r) => r.color),
      cells: document.querySelectorAll('#segmentsWindow [data-segments-cell]').length, title: document.querySelector('#segmentsWindow .window-title-text').textContent };
  });
  assert.deepEqual(table.heads.slice(1).map((h) => h.replace(/ [v^]$/, '')), ['60s', '600s']);
  assert.ok(table.cells >= 3, JSON.stringify(table));
  assert.match(table.title, /^Segments \(/);
  const segShot = await page.locator('#segmentsWindow [data-segments="table"]').screenshot({ path: join(SHOTS, 'segments-table.png') });
  const segColours = coloursOf(segShot);
  assert.ok(segColours.length > 1);
  for (const hex of new Set(table.colours)) assert.ok(hasColour(segColours, hex, 30), `row text in ${hex}`);

  const before = await trackWhitePixels(page);
  const cell = page.locator('#segmentsWindow [data-segments-cell]').last();
  await cell.click();
  assert.equal(await page.locator('#segmentsWindow [data-segments="status"]').textContent(), '1 selected');
  // Picking alone draws nothing on Track.
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.segmentsWindow.getTrackHighlights()), null);
  const paths = page.evaluate(() => new Promise((resolveCount) => {
    const off = globalThis.__TW_APP__.trackWindow.onPaint((diagnostics) => {
      if (diagnostics.segmentHighlightPathCount > 0) {
        off();
        resolveCount(diagnostics.segmentHighlightPathCount);
      }
    });
  }));
  await page.click('#segmentsWindow [data-segments="show"]');
  assert.ok(await paths > 0);
  await page.waitForFunction((base) => {
    const canvas = document.getElementById('trackNewCanvas');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let white = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] >= 250 && data[i + 1] >= 250 && data[i + 2] >= 250) white += 1;
    return white > base + 40;
  }, before, { timeout: 60000 });
  assert.equal(await page.locator('#segmentsWindow [data-segments="status"]').textContent(), '1 selected · shown on Track');
  await page.screenshot({ path: join(SHOTS, 'segments-on-track.png') });
  // Fit frames the map on the stretch once; later frames keep that view.
  await page.click('#segmentsWindow [data-segments="fit"]');
  await page.waitForFunction(() => globalThis.__TW_APP__.segmentsWindow.getTrackHighlights()?.fit === false, null, { timeout: 60000 });
  await page.screenshot({ path: join(SHOTS, 'segments-fit-on-track.png') });
  // Clear takes the highlight away again.
  await page.click('#segmentsWindow [data-segments="clear"]');
  await page.waitForFunction((base) => {
    const canvas = document.getElementById('trackNewCanvas');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let white = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] >= 250 && data[i + 1] >= 250 && data[i + 2] >= 250) white += 1;
    return white <= base + 40;
  }, before, { timeout: 60000 });

  // The compass minimum speed is still there after a reload.
  await page.reload();
  await waitForStartupReady(page);
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('compass')?.minimumSpeedKn), 6);
  await showWindowAlone(page, 'compassWindow', { left: 2, top: 1, width: 90, height: 92 }, { toggle: '#showCompass' });
  await page.click('#compassSettingsBtn');
  assert.equal(await page.locator('#compassSettingsPopup:not(.hidden) [data-compass-setting="minimumSpeedKn"]').inputValue(), '6');
  // Closing the window closes its settings too.
  await page.click('[data-window-close="compassWindow"]');
  await page.waitForSelector('#compassSettingsPopup.hidden', { state: 'attached' });

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
