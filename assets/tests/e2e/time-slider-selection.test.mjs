// The time slider in Chromium against `tillerwise-beta --serve`, over two real sailing logs
// attached to the page's resident session: dragging a thumb sends one selection request per
// settle, the committed time range follows the thumbs, and the session keeps exactly the rows in
// that range. The slider is shown in the controls dock and photographed.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { nativeProbeLines } from './support/native-probe.mjs';
import { startServe } from './support/program.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';

const LOGS = ['irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const LOG_DIR = resolve(process.env.TW_REAL_LOGS ?? resolve(ASSETS_ROOT, '../test-data/real-logs'), 'sailing-nmea');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/time-slider');
const SNAPSHOT = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();

let home;
let server;
let browser;
let files;

before(async () => {
  const source = LOGS.map((name) => readFileSync(resolve(LOG_DIR, name)));
  files = nativeProbeLines(source.map((bytes) => `nmea_sw2v4 ${bytes.toString('hex')}`)).map((hex) => {
    assert.ok(!hex.startsWith('!'), hex);
    return Buffer.from(hex, 'hex').toString('base64');
  });
  home = mkdtempSync(join(tmpdir(), 'tw-time-slider-'));
  mkdirSync(SHOTS, { recursive: true });
  server = await startServe({ home, port: 0 });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

// Composes the session layer in the page over the two attached logs, and mounts the slider.
async function composeSlider(page) {
  return page.evaluate(async ({ files: given, snapshot }) => {
    const route = await import('./js/services/transport/core-session-route.js');
    const { createCoreSessionHostAdapter } = await import('./js/services/session/core-session-host-adapter.js');
    const { createCoreSessionCoordinator } = await import('./js/services/session/core-session-coordinator.js');
    const { createCoreReadProjectionStore } = await import('./js/services/session/core-read-projection-store.js');
    const { createCoreSelectionRuntime } = await import('./js/services/session/core-selection-runtime.js');
    const { createLeanSelectionContractUtils } = await import('./js/services/selection/selection-contract.js');
    const { createAppSelectionRequestAdapterUtils } = await import('./js/services/selection/selection-request-adapter.js');
    const { createPageTimeSlider } = await import('./js/services/time-slider/page-time-slider.js');

    const sessionRuntime = route.createWasmCoreSessionRuntime({ route: route.resolveCoreSessionRoute({}) });
    const adapterHost = createCoreSessionHostAdapter({ transport: sessionRuntime.transport });
    const sent = [];
    const host = { ...adapterHost };
    for (const name of ['prepareSelectionProjection', 'getSelectionResult']) {
      host[name] = (request) => {
        sent.push({ name, request: JSON.parse(JSON.stringify(request)) });
        return adapterHost[name](request);
      };
    }
    const coordinator = createCoreSessionCoordinator({ host, applyMutationEffects: async () => {}, applySelectionEffects: async () => {},
      queueLatestAfterLateCommit: () => {}, publishDebug: () => {} });
    await coordinator.initialize({ snapshot: { ...JSON.parse(snapshot), logs: [] } });
    const logIds = [];
    for (const [index, base64] of given.entries()) {
      const bytes = Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0));
      const logId = `irene-${index + 1}`;
      await coordinator.attachSw2V4({ bytes, logId });
      logIds.push(logId);
    }
    const store = createCoreReadProjectionStore({ coordinator });
    await store.refresh();
    const spans = logIds.map((id) => {
      const ts = store.get(id).columns.ts;
      return { fromTs: ts[0], toTs: ts[ts.length - 1] };
    });
    const domain = { fromTs: Math.min(...spans.map((s) => s.fromTs)), toTs: Math.max(...spans.map((s) => s.toTs)) };

    const contract = createLeanSelectionContractUtils();
    let view = null;
    const selectionRequestAdapter = createAppSelectionRequestAdapterUtils().createSelectionRequestAdapter({
      selectionContract: contract,
      getWindSliderValue: () => 0,
      getOpenRuntimeEntries: () => logIds.map((logId) => ({ logId })),
      sharedLeanReadRuntimeUtils: { getLeanLog: (leanStore, id) => leanStore.get(id) },
      leanLogStore: store,
      getSelectedTimeRange: () => view?.getSelectedTimeRange() ?? null,
      getTimeSelectionKey: () => {
        const range = view?.getSelectedTimeRange();
        return range ? `${range.fromTs}-${range.toTs}` : '';
      },
      getActiveLegKeyForLog: () => 'leg',
      getActiveLegKindKeyForLog: () => 'leg_kind',
    });
    const ready = [];
    const selection = createCoreSelectionRuntime({
      coordinator, selectionContract: contract, selectionRequestAdapter, leanLogStore: store, owner: 'time-coordinator',
      isWindSettlementActive: () => false, ensureProjectionCurrent: async () => {},
      platformServices: { scheduler: { setTimeout: (fn, ms) => setTimeout(fn, ms) } },
      onSelectionReady: (event) => ready.push(event.request.timeRange),
    });
    // The page's own composition of the slider, as the main controller makes it.
    const app = globalThis.__TW_APP__;
    const slider = createPageTimeSlider({
      dockBody: document.querySelector('#analysisDock .dock-body'),
      registry: app.drawPipeline.registry,
      builtWindowKeys: ['buttons'],
      getDomain: () => domain,
      getTimeZone: () => 'Europe/Zurich',
      refreshSelection: ({ reason }) => selection.refreshSelectionForWind(0, { reason, renderOwner: 'time-coordinator' }),
    });
    if (!slider.refresh()) throw new Error('the slider did not mount');
    view = slider.getView();
    globalThis.__TW_SLIDER_TEST__ = { view, selection, store, coordinator, sent, ready, domain, logIds, slider };
    return { domain, logIds, lengths: logIds.map((id) => store.get(id).length) };
  }, { files, snapshot: SNAPSHOT });
}

// The committed range, the session's selected rows per log and the rows that lie in the range.
function selectionFacts(page) {
  return page.evaluate(() => {
    const { view, selection, store, logIds, sent, ready } = globalThis.__TW_SLIDER_TEST__;
    const range = view.getSelectedTimeRange();
    const committed = selection.getCommittedSelection()?.result;
    const perLog = logIds.map((logId) => {
      const ts = store.get(logId).columns.ts;
      const entry = committed?.intervalsByLog.find((e) => e.logId === logId);
      const selected = [];
      for (const run of entry?.intervals ?? []) for (let row = run.startIndex; row < run.endIndexExclusive; row += 1) selected.push(row);
      const inRange = [];
      for (let row = 0; row < ts.length; row += 1) if (ts[row] >= range.fromTs && ts[row] <= range.toTs) inRange.push(row);
      const cached = selection.getCurrentSelectionIntervalsForLog(logId).reduce((n, i) => n + i.count, 0);
      return { logId, selected: selected.length, inRange: inRange.length, same: JSON.stringify(selected) === JSON.stringify(inRange), cached };
    });
    return { range, committedRange: committed?.timeRange ?? null, perLog, sentCount: sent.length, readyCount: ready.length,
      percents: view.getPercents() };
  });
}

const settle = (page) => page.waitForTimeout(900);

test('dragging a thumb sends one selection request per settle and the session keeps exactly the rows in the range', async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(server.url);
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
  const composed = await composeSlider(page);
  assert.deepEqual(composed.logIds, ['irene-1', 'irene-2']);
  assert.ok(composed.lengths.every((n) => n > 1000), JSON.stringify(composed.lengths));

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
  assert.equal(facts.sentCount, 1, 'one selection request for the whole drag');
  assert.ok(facts.percents.start > 30 && facts.percents.start < 45, JSON.stringify(facts.percents));
  assert.equal(facts.percents.end, 100);
  assert.deepEqual(facts.committedRange && [facts.committedRange.fromTsMs, facts.committedRange.toTsMs], [facts.range.fromTs, facts.range.toTs]);
  assert.deepEqual(facts.perLog.map((l) => [l.logId, l.selected === 0, l.same]), [['irene-1', true, true], ['irene-2', false, true]]);
  assert.equal(facts.perLog[1].selected, composed.lengths[1], 'the later log lies wholly in the range');

  // The end thumb one key step (0.01 %) left, after a step there and back: the range now ends
  // inside the later log.
  await page.locator('.time-slider-end').focus();
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowLeft');
  await settle(page);
  facts = await selectionFacts(page);
  assert.equal(facts.sentCount, 2, 'three quick key presses settle once');
  assert.equal(facts.percents.end, 99.99);
  const later = facts.perLog[1];
  assert.ok(later.selected > 0 && later.selected < composed.lengths[1], JSON.stringify(later));
  assert.ok(later.same, 'the selected rows are exactly the rows in the range');
  assert.equal(later.cached, later.selected, 'the runtime holds the same rows for the windows');
  assert.deepEqual([facts.committedRange.fromTsMs, facts.committedRange.toTsMs], [facts.range.fromTs, facts.range.toTs]);

  // A photograph of the slider: not blank, with each thumb where its value says.
  const dock = page.locator('#analysisDock');
  const shot = await dock.screenshot({ path: join(SHOTS, 'time-slider.png') });
  const png = decodePng(shot);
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
  // Locked, the end thumb carries the whole span.
  await page.getByLabel('Lock time span').check();
  const before = (await selectionFacts(page)).percents;
  await page.locator('.time-slider-end').focus();
  await page.keyboard.press('PageDown');
  await settle(page);
  const locked = await selectionFacts(page);
  assert.equal(locked.percents.end, Math.round((before.end - 10) * 100) / 100);
  assert.ok(Math.abs((locked.percents.end - locked.percents.start) - (before.end - before.start)) < 1e-6, JSON.stringify([before, locked.percents]));
  assert.equal(locked.sentCount, 3);
  assert.ok(locked.perLog.every((l) => l.same));
  await dock.screenshot({ path: join(SHOTS, 'time-slider-locked.png') });
  const labels = await page.locator('.time-slider-labels').innerText();
  assert.match(labels, /20\d\d.*\d\d:\d\d:\d\d[\s\S]*Europe\/Zurich[\s\S]*2014.*\d\d:\d\d:\d\d/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the Buttons window draws the presses of SailGP boats per button and boat, and its settings', async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(server.url);
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
  const result = await page.evaluate(async () => {
    const { createButtonsWindowRuntime } = await import('./js/windows/buttons/buttons-window.js');
    const app = globalThis.__TW_APP__;
    app.windowShell.setVisible('buttonsWindow', true, { reason: 'test' });
    const ts = Float64Array.from({ length: 600 }, (_, i) => Date.UTC(2024, 4, 11, 13, 0, 0) + i * 1000);
    const column = (every, offset) => Float64Array.from(ts, (_, i) => (i % every === offset ? 1 : 0));
    const tack = Float64Array.from(ts, (_, i) => (Math.floor(i / 150) % 2 === 0 ? 1 : -1));
    const boat = (logId, logName, columns, extra = {}) => ({ logId, logName, length: ts.length, meta: { isSailGpCsv: true, logName, ...extra }, columns });
    const logs = [
      boat('nzl', 'NZL <b>Black Foils</b>', { but_hlm_trim_s: column(37, 3), but_hlm_mode: column(90, 10), starboard: tack }),
      boat('gbr', 'GBR', { but_hlm_trim_s: column(53, 7), but_hlm_mode: column(120, 30), starboard: tack }),
      boat('aus', 'AUS', { but_hlm_trim_s: column(20, 1), starboard: tack }),
    ];
    const roles = { nzl: 'focus', aus: 'hidden' };
    const runtime = createButtonsWindowRuntime({
      documentRef: document, windowElement: document.getElementById('buttonsWindow'), popupElement: document.getElementById('buttonsSettingsPopup'),
      hostRuntime: app.hostRuntime,
      fleetRoles: { getRoleForLogId: (id) => roles[id] ?? 'normal', getPainterOrderForLogId: (id) => (id === 'nzl' ? 1 : 0), getScope: () => ({ revision: 1 }) },
      getDataSource: () => ({
        openLogs: logs, fromTs: ts[0], toTs: ts[ts.length - 1], timeZone: 'Europe/Zurich',
        columnReader: { getTs: () => ts, listColumns: (log) => Object.keys(log.columns).map((key) => ({ key, sourceKind: 'value' })),
          getColumn: (log, key) => (log.columns[key] ? { values: log.columns[key] } : null) },
        resolveColor: (log) => ({ nzl: '#FF2222', gbr: '#0000FF', aus: '#22AA22' })[log.logId],
      }),
    });
    const payload = runtime.render('test');
    runtime.openSettings();
    return { summary: document.querySelector('#buttonsWindow .buttons-summary').textContent, groups: payload.groups.map((g) => [g.key, g.logs.map((l) => l.logId)]),
      popup: document.querySelector('#buttonsSettingsPopup .popup-body').innerText, hidden: document.getElementById('buttonsSettingsPopup').classList.contains('hidden') };
  });
  assert.deepEqual(result.groups, [['but_hlm_mode', ['gbr', 'nzl']], ['but_hlm_trim_lw', ['gbr', 'nzl']], ['but_hlm_trim_ww', ['gbr', 'nzl']]]);
  assert.match(result.summary, /^\d+ presses \| 3 rows \| 4 sources$/);
  assert.equal(result.hidden, false);
  assert.match(result.popup, /Button Values/);
  const window = page.locator('#buttonsWindow');
  const shot = decodePng(await window.screenshot({ path: join(SHOTS, 'buttons-window.png') }));
  const colours = new Set();
  for (let y = 0; y < shot.height; y += 3) for (let x = 0; x < shot.width; x += 3) colours.add(shot.rgb(x, y));
  assert.ok(colours.size > 20, `the window is drawn (${colours.size} colours)`);
  await page.locator('#buttonsSettingsPopup').screenshot({ path: join(SHOTS, 'buttons-settings.png') });
  assert.deepEqual(errors, []);
  await page.close();
});
