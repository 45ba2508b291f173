// The guided race pane in Chromium against `tillerwise-beta --serve` with a fresh home: the 2008
// race log and a copy of it 20 s later (and 40 m to the side) under another boat name are opened,
// the pane is mounted over the workspace as the Cut Races dialog hosts it, and the user finds the
// races, sets and confirms the wind and the gun, moves the end, previews and reviews the race,
// then sets up a second race with the wind estimated from the tracks.
// The preview is the track window's painting of both boats; texts from the logs are text.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { cacheDirOf, importAndOpenLogs, ipc, openMainWindow } from './support/library-page.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { keepRequestsOnLoopback, startServedApp } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng, distinctColours } from './support/png-colours.mjs';
import { shiftedNmea } from './support/shifted-nmea.mjs';

const LOG = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2008-06-18-race.nmea');
const SHOTS = process.env.TW_SHOTS ?? resolve(ASSETS_ROOT, '../test-results/e2e/guided-race-pane');
const DIALOGS = { timeout: 90000, shots: SHOTS };
const COPY_NAME = 'Rival <img src=x id=injected>-2.nmea';

let app;
const foreign = [];
before(async () => {
  app = await startServedApp('guided', { shots: SHOTS });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

const pane = (page, name) => page.locator(`#guidedTestHost [data-guided="${name}"]`);
const field = (page, name) => page.locator(`#guidedTestHost [data-guided-field="${name}"]`);
// Waits for the pane's status to match; a timeout names the status it shows instead.
const statusIs = (page, pattern) => page.waitForFunction((source) => new RegExp(source).test(
  document.querySelector('#guidedTestHost [data-guided="status"]')?.textContent || ''), pattern.source, { timeout: 60000 })
  .catch(async (error) => assert.fail(`${error.message}: the status is "${await pane(page, 'status').textContent().catch(() => '')}"`));

// "#rrggbb" or "rgb(r, g, b)" as [r, g, b].
const rgbOf = (css) => {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(css);
  if (hex) return hex.slice(1).map((h) => parseInt(h, 16));
  return (css.match(/\d+/g) || []).slice(0, 3).map(Number);
};
const pixelsNear = (image, [r, g, b], tolerance = 40) => {
  let n = 0;
  for (let y = 0; y < image.height; y += 1) {
    for (let x = 0; x < image.width; x += 1) {
      const [pr, pg, pb] = image.pixel(x, y);
      if (Math.abs(pr - r) + Math.abs(pg - g) + Math.abs(pb - b) <= tolerance) n += 1;
    }
  }
  return n;
};

test('find, set up, preview and review a guided race of two boats; a second race takes the estimated wind', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  const original = readFileSync(LOG, 'utf8');
  await importAndOpenLogs(page, [{ name: 'irene-2008-06-18-race.nmea', bytes: Buffer.from(original) },
    { name: COPY_NAME, bytes: Buffer.from(shiftedNmea(original, 40, 20)) }], DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });

  // The pane in a host element over the workspace, given the page's session and settings.
  await page.evaluate(async () => {
    const tw = globalThis.__TW_APP__;
    // The page's own module instances: in the scripts' folder of the page's entry, whose modules
    // the page imports without the entry's build query.
    const entry = new URL(document.querySelector('script[type="module"][src*="web-bootstrap"]').src);
    const base = entry.href.slice(0, entry.href.indexOf('/js/') + 4);
    const wasm = await import(`${base}wasm/tillerwise/tillerwise_wasm.js`);
    await wasm.default();
    const { createApplicationReads } = await import(`${base}services/render/draw-pipeline.mjs`);
    const { mountGuidedRacePane } = await import(`${base}windows/cut-races/guided-race-page.js`);
    const host = document.createElement('div');
    host.id = 'guidedTestHost';
    Object.assign(host.style, { position: 'fixed', left: '20px', top: '20px', width: '760px', maxHeight: '860px', overflow: 'auto',
      zIndex: '9000', background: '#ffffff', color: '#111111', padding: '8px', border: '1px solid #888', font: '13px sans-serif' });
    document.body.append(host);
    const reads = createApplicationReads((request) => wasm.applicationReadJson(request));
    globalThis.__guidedPane = mountGuidedRacePane({
      documentRef: document, container: host, getSession: () => tw.session, hostRuntime: tw.hostRuntime,
      applicationRead: reads.read, getWindAngle: () => tw.windControl?.getWindSliderValue?.() ?? null,
    });
    globalThis.__guidedPane.activate();
  });

  // Both boats are offered by their teams (the copy's named from its file), the markup as text.
  const boats = page.locator('#guidedTestHost [data-guided="boats"] label');
  await page.waitForFunction(() => document.querySelectorAll('#guidedTestHost [data-guided="boats"] label').length === 2);
  const boatTexts = await boats.allInnerTexts();
  assert.ok(boatTexts.some((t) => t.trim() === 'Irene') && boatTexts.some((t) => t.toLowerCase().includes('rival <img src=x id=injected>')),
    JSON.stringify(boatTexts));
  assert.equal(await page.locator('#injected').count(), 0);

  await pane(page, 'scope').selectOption('whole-logs');
  await pane(page, 'find').click();
  await statusIs(page, /recorded gun packets\. Confirm participating boats/);
  await page.waitForSelector('#guidedTestHost [data-guided-draft]');
  let ws = await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('guided_races'));
  assert.equal(ws.contractName, 'TillerwiseGuidedRaceWorkspace');
  assert.equal(ws.drafts.length, 1);
  assert.equal(ws.drafts[0].title, 'Race 1');
  assert.ok(ws.search && ws.search.scope.toTsMs > ws.search.scope.fromTsMs);

  // Wind "set" at 200°, then confirmed; the gun time confirmed.
  await field(page, 'windAngleDeg').fill('200');
  await field(page, 'windAngleDeg').dispatchEvent('change');
  await statusIs(page, /^Setup changed\. Preview and review this race again\.$/);
  await field(page, 'windConfirmed').check();
  await page.waitForFunction(() => document.querySelector('#guidedTestHost [data-guided-field="windConfirmed"]')?.checked);
  await field(page, 'startConfirmed').check();
  await page.waitForFunction(() => globalThis.__guidedPane.getWorkspace().drafts[0].startConfirmed === true);

  // The end moved before the last samples: preview at the middle of the scope, use that time.
  await pane(page, 'preview').click();
  await statusIs(page, /^Preview ready\./);
  const scope = ws.search.scope;
  await page.evaluate((ts) => globalThis.__guidedPane.setCursor(ts), scope.fromTsMs + (scope.toTsMs - scope.fromTsMs) * 0.6);
  await pane(page, 'use-end-time').click();
  await statusIs(page, /^Setup changed\./);
  await pane(page, 'preview').click();
  await statusIs(page, /^Preview ready\./);
  let evidence = await page.evaluate(() => globalThis.__guidedPane.getPreview());
  // A boat ending at its last sample is accepted as incomplete; a gap takes the interpolated point.
  for (const entry of evidence.perLog.filter((e) => e.status === 'review_required')) {
    await page.locator(`#guidedTestHost [data-guided-log="${entry.logId}"] [data-guided="incomplete"]`).check();
    await statusIs(page, /^Setup changed\./);
  }
  for (const entry of evidence.perLog.filter((e) => e.status === 'gap_review')) {
    await page.locator(`#guidedTestHost [data-guided-log="${entry.logId}"] [data-guided="gap-decision"]`).selectOption('interpolated');
    await statusIs(page, /^Setup changed\./);
  }
  await pane(page, 'preview').click();
  await statusIs(page, /^Preview ready\./);
  evidence = await page.evaluate(() => globalThis.__guidedPane.getPreview());
  assert.equal(evidence.contractName, 'TillerwiseGuidedRaceCutEvidence');
  assert.equal(evidence.wind.mode, 'set');
  assert.equal(evidence.wind.directionDeg, 200);
  assert.equal(evidence.canSave, true, JSON.stringify(evidence.perLog.map((e) => [e.status, e.endSource])));
  assert.equal(evidence.perLog.length, 2);

  // The preview: the track window's painting with each boat in its own colour.
  await page.waitForFunction(() => document.querySelectorAll('#guidedTestHost [data-guided="inspect"]').length === 2
    && [...document.querySelectorAll('#guidedTestHost [data-guided="inspect"]')].every((b) => b.style.color));
  const colours = await page.$$eval('#guidedTestHost [data-guided="inspect"]', (list) => list.map((b) => getComputedStyle(b).color));
  assert.notEqual(colours[0], colours[1]);
  const canvas = pane(page, 'preview-canvas');
  const shot = await canvas.screenshot({ path: join(SHOTS, 'guided-preview.png') });
  const image = decodePng(shot);
  assert.ok(image.width >= 260 && image.height >= 240, `${image.width}x${image.height}`);
  assert.ok(distinctColours(shot) > 2);
  for (const colour of colours) assert.ok(pixelsNear(image, rgbOf(colour)) > 20, `${colour} painted`);

  // Review: the plan id is kept with the draft, selected for saving.
  await pane(page, 'review').click();
  await statusIs(page, /^Race reviewed\. It is selected for saving\.$/);
  ws = await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('guided_races'));
  assert.match(ws.drafts[0].reviewedPlanId, /^guided-v1-[0-9a-f]{64}$/);
  assert.equal(ws.drafts[0].status, 'reviewed');
  await page.locator('#guidedTestHost').screenshot({ path: join(SHOTS, 'guided-pane.png') });
  assert.equal(await page.locator('#injected').count(), 0);

  // A second race with the wind estimated from the tracks: the estimate is accepted and confirmed.
  await pane(page, 'add').click();
  // The pane shows the new race once its workspace is stored; the wind mode is set on that race's fields.
  const second = await (await page.waitForFunction(() => globalThis.__guidedPane.getWorkspace().drafts[1]?.id)).jsonValue();
  await page.waitForSelector(`#guidedTestHost .guided-draft.selected[data-guided-draft="${second}"]`);
  await field(page, 'windMode').selectOption('auto');
  await statusIs(page, /^Setup changed\./);
  await pane(page, 'preview').click();
  await statusIs(page, /^Preview ready\./);
  const auto = await page.evaluate(() => globalThis.__guidedPane.getPreview());
  assert.equal(auto.wind.mode, 'auto');
  assert.equal(auto.wind.source, 'Detached canonical local SWD');
  assert.ok(Number.isFinite(auto.wind.directionDeg), JSON.stringify(auto.wind));
  await pane(page, 'use-estimate').click();
  await page.waitForFunction(() => globalThis.__guidedPane.getWorkspace().drafts[1].windConfirmed === true);
  const estimated = (await page.evaluate(() => globalThis.__guidedPane.getWorkspace())).drafts[1];
  assert.equal(estimated.windSource, 'Accepted detached local SWD estimate');
  assert.equal(estimated.windAngleDeg, auto.wind.directionDeg);

  assert.deepEqual(errors.map((e) => e.message), []);
  assert.deepEqual(foreign, []);
});

test('the Cut Races dialog\'s Guided tab saves the reviewed race as a new log of the library', async () => {
  const page = app.context.pages().at(-1);
  await page.evaluate(() => {
    globalThis.__guidedPane?.deactivate?.();
    document.getElementById('guidedTestHost')?.remove();
  });
  const before = await page.$$eval('#logSidebarList .library-row', (rows) => rows.length);
  // "Cut Races…" of the Start & Finish window, then the Guided tab.
  await showWindowAlone(page, 'linesWindow', { left: 2, top: 2, width: 60, height: 50 }, { toggle: '#showLines' });
  await page.click('#linesWindow [data-lines="cut-races"]');
  await page.locator('#raceCutModal.visible').waitFor();
  await page.click('#raceCutModal .race-cut-tab[data-tab="guided"]');
  const inDialog = (name) => page.locator(`#raceCutModal [data-guided="${name}"]`);
  await page.waitForFunction(() => document.querySelectorAll('#raceCutModal [data-guided-draft]').length >= 1, null, { timeout: 60000 });
  // The race reviewed in the pane before is still reviewed: save it.
  await inDialog('save').click();
  await page.waitForFunction(() => /^Selected races saved in Library\./.test(document.querySelector('#raceCutModal [data-guided="status"]')?.textContent || ''),
    null, { timeout: 180000 }).catch(async (error) => assert.fail(`${error.message}: ${await inDialog('status').textContent()}`));
  await page.locator('#raceCutModal .modal-card').screenshot({ path: join(SHOTS, 'guided-tab.png') });
  await page.waitForFunction((n) => document.querySelectorAll('#logSidebarList .library-row').length > n, before, { timeout: 60000 });
  const listed = await ipc(app.server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 });
  // Each saved race carries its guided cut record in the file's header.
  const races = listed.entries.filter((entry) => /^Race 1_/.test(entry.entry_name));
  assert.equal(races.length, 2, JSON.stringify(listed.entries.map((e) => e.entry_name)));
  for (const entry of races) {
    assert.ok(readFileSync(join(cacheDirOf(app.home), entry.entry_name)).includes('guidedRaceCut'), entry.entry_name);
  }
  assert.deepEqual(foreign, []);
});
