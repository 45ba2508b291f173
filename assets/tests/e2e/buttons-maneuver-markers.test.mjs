// The Buttons window's maneuver and rounding markers in Chromium against `tillerwise-beta
// --serve`: a real sailing log attached to the page's resident session has its wind, legs and
// maneuvers computed through the session layer; its crew presses arrive as a button column of a
// SailGP log; the window reads the stored maneuver dataset through the read projection store and
// draws a line across the lanes for every tack and gybe (solid) and rounding (dashed).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { startServedApp } from './support/harness.mjs';
import { nativeProbeLines } from './support/native-probe.mjs';
import { decodePng } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { instrumentWind } from './support/nmea-wind.mjs';

const LOG = 'irene-2014-06-11.nmea';
const LOG_DIR = resolve(process.env.TW_REAL_LOGS ?? resolve(ASSETS_ROOT, '../test-data/real-logs'), 'sailing-nmea');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/buttons-markers');
const SNAPSHOT = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();

let app;
let file;
let windDeg;

before(async () => {
  const raw = readFileSync(resolve(LOG_DIR, LOG));
  windDeg = instrumentWind(raw.toString('latin1'));
  const [hex] = nativeProbeLines([`nmea_sw2v4 ${raw.toString('hex')}`]);
  assert.ok(!hex.startsWith('!'), hex);
  file = Buffer.from(hex, 'hex').toString('base64');
  app = await startServedApp('buttons-markers', { shots: SHOTS });
});

after(async () => {
  await app?.stop();
});

test('the Buttons window marks the detected tacks, gybes and roundings of a real log across its lanes', async () => {
  const page = await app.context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(app.server.url);
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
  const result = await page.evaluate(async ({ base64, snapshot, wind }) => {
    const route = await import('./js/services/transport/core-session-route.js');
    const { createCoreSessionHostAdapter } = await import('./js/services/session/core-session-host-adapter.js');
    const { createCoreSessionCoordinator } = await import('./js/services/session/core-session-coordinator.js');
    const { createCoreReadProjectionStore } = await import('./js/services/session/core-read-projection-store.js');
    const { createButtonsWindowDataSource, createButtonsWindowRuntime } = await import('./js/windows/buttons/buttons-window.js');

    const sessionRuntime = route.createWasmCoreSessionRuntime({ route: route.resolveCoreSessionRoute({}) });
    const host = createCoreSessionHostAdapter({ transport: sessionRuntime.transport });
    const coordinator = createCoreSessionCoordinator({ host, applyMutationEffects: async () => {}, applySelectionEffects: async () => {},
      queueLatestAfterLateCommit: () => {}, publishDebug: () => {} });
    await coordinator.initialize({ snapshot: { ...JSON.parse(snapshot), logs: [] } });
    const bytes = Uint8Array.from(atob(base64), (ch) => ch.charCodeAt(0));
    await coordinator.attachSw2V4({ bytes, logId: 'irene' });
    const handle = coordinator.getLogHandle('irene');
    const committed = (outcome, what) => {
      if (!outcome?.committed) throw new Error(`${what} did not commit: ${JSON.stringify(outcome)?.slice(0, 300)}`);
    };
    // The analysis as the page applies it: the open projection, the wind committed, the legs,
    // then the maneuvers.
    const analysis = await coordinator.dispatchAnalysisSettlement({ contractName: 'TillerwiseAnalysisControlIntent',
      contractVersion: 1, reason: 'wind:settings_apply', windDeg: wind, windAngleDeg: wind, commitWind: true, legCalculation: {},
      recomputeManeuvers: true });
    committed(analysis, 'analysis');

    const store = createCoreReadProjectionStore({ coordinator });
    await store.refresh();
    const ts = store.get('irene').columns.ts;
    // The crew's presses: a SailGP log with a helm trim button pressed every 90 rows.
    const presses = Array.from(ts, (_, i) => (i % 90 === 45 ? 1 : 0));
    committed(await coordinator.dispatchMutation({ contractName: 'TillerwiseCoreSessionMutationRequest', contractVersion: 1,
      command: 'updateMeta', logHandle: handle, key: '', metadataPatch: { isSailGpCsv: true, teamName: 'Irene' } }), 'metadata');
    committed(await coordinator.dispatchMutation({ contractName: 'TillerwiseCoreSessionMutationRequest', contractVersion: 1,
      command: 'setValueColumn', logHandle: handle, key: 'but_hlm_trim_s', values: presses }), 'presses');
    await store.refresh();
    const summary = store.get('irene').maneuverSummary;

    const app = globalThis.__TW_APP__;
    app.windowShell.setVisible('buttonsWindow', true, { reason: 'test' });
    const range = { fromTs: ts[0], toTs: ts[ts.length - 1] };
    let runtime = null;
    const rendered = [];
    runtime = createButtonsWindowRuntime({
      documentRef: document, windowElement: document.getElementById('buttonsWindow'), popupElement: document.getElementById('buttonsSettingsPopup'),
      hostRuntime: app.hostRuntime,
      getDataSource: createButtonsWindowDataSource({
        getOpenRuntimeEntries: () => ['irene'], leanLogStore: store, getSelectedTimeRange: () => range, getTimeZone: () => 'Europe/Zurich',
        palette: ['#3FA7F5'], requestRender: () => rendered.push(runtime.render('buttons:maneuver_markers')),
      }),
    });
    const first = runtime.render('test');
    const deadline = Date.now() + 30000;
    while (rendered.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const payload = runtime.getPayload();
    const detail = store.getManeuverDetail({ logId: 'irene', kind: 'intervals', types: ['tack', 'gybe', 'roundup', 'bearaway', 'reachtodw'] });
    const lane = payload.groups[0]?.logs[0];
    return {
      firstMarkers: first.summary.markerCount, firstMissing: first.summary.markerHelpersMissing,
      counts: summary?.eventCounts ?? null,
      groups: payload.groups.map((g) => g.key),
      markers: (lane?.markers ?? []).map((m) => [m.kind, m.timestampMs]),
      detailTimes: (detail.detail?.items ?? []).map((i) => [i.type, i.eventTs]),
      maneuverMarkerCount: payload.summary.maneuverMarkerCount, roundingMarkerCount: payload.summary.roundingMarkerCount,
      summaryText: document.querySelector('#buttonsWindow .buttons-summary').textContent,
    };
  }, { base64: file, snapshot: SNAPSHOT, wind: windDeg });

  // The first draw starts the read; the markers arrive with the redraw it asks for.
  assert.equal(result.firstMarkers, 0);
  assert.deepEqual(result.firstMissing, []);
  assert.deepEqual(result.groups, ['but_hlm_trim_lw', 'but_hlm_trim_ww']);
  const sideChanges = (result.counts.tack ?? 0) + (result.counts.gybe ?? 0);
  const roundings = ['roundup', 'bearaway', 'reachtodw'].reduce((n, t) => n + (result.counts[t] ?? 0), 0);
  assert.ok(result.counts.tack >= 3, JSON.stringify(result.counts));
  assert.equal(result.maneuverMarkerCount, sideChanges);
  assert.equal(result.roundingMarkerCount, roundings);
  const kindOf = (type) => (type === 'tack' || type === 'gybe' ? 'maneuver' : 'rounding');
  assert.deepEqual(result.markers, result.detailTimes.map(([type, t]) => [kindOf(type), t]));
  assert.match(result.summaryText, /^\d+ presses \| 2 rows \| 1 sources/);

  const shot = decodePng(await page.locator('#buttonsWindow').screenshot({ path: join(SHOTS, 'buttons-maneuver-markers.png') }));
  const colours = new Set();
  for (let y = 0; y < shot.height; y += 2) for (let x = 0; x < shot.width; x += 2) colours.add(shot.rgb(x, y));
  assert.ok(colours.size > 20, `the window is drawn (${colours.size} colours)`);
  assert.deepEqual(errors, []);
  await page.close();
});
