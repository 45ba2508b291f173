// The developer track benchmark through its real road, in Chromium against the test build of
// `tillerwise-beta --serve`: the three real NMEA logs are imported as a user would, the shell is
// given a benchmark configuration, and after a reload the page's start-up asks the shell, loads
// the benchmark script, reuses the import, opens the Track window, moves the time cursor on the
// fast path and writes its JSON result through the shell into the one result folder. The test
// checks the run and its file, not its timings (those are the benchmark's business).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { APP_IDENTIFIER, importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp } from './support/harness.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/track-benchmark');
const FIXTURE = 'sailing-nmea-3';

let app;
const foreign = [];
before(async () => {
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('track-benchmark', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  await app.context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.protocol === 'data:' || url.protocol === 'blob:') return route.continue();
    if (url.hostname !== '127.0.0.1') {
      foreign.push(url.href);
      return route.abort();
    }
    // The benchmark host's fixture folder.
    if (url.pathname === '/test-fixtures/fixtures.manifest.json') {
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ defaultFixture: FIXTURE, fixtures: { [FIXTURE]: { files: LOGS } } }) });
    }
    if (url.pathname.startsWith('/test-fixtures/')) {
      const name = decodeURIComponent(url.pathname.slice('/test-fixtures/'.length));
      if (!LOGS.includes(name)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ contentType: 'application/octet-stream', body: readFileSync(join(REAL, name)) });
    }
    return route.continue();
  });
});
after(() => app?.stop());

test('a configured benchmark run starts with the page, reuses the import and writes its result through the shell', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  // Without a configuration nothing runs.
  assert.equal(await page.evaluate(() => globalThis.TillerwiseDesktopBridge.nativeCalculations.getTrackBenchmarkConfig()).then((c) => c.enabled), false);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), { timeout: 180000, shots: SHOTS });

  const folder = join(app.home, '.local/share', APP_IDENTIFIER, 'track-benchmark');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'config.json'), JSON.stringify({
    enabled: true, experimentName: 'e2e smoke/1', expectedLogCount: 3, moveCount: 16, moveDelayMs: 30,
    pausedMoveCount: 3, pauseMs: 300, settleMs: 500,
  }));
  await page.reload();
  await page.waitForFunction(() => globalThis.__TW_TRACK_BENCHMARK_RESULT__, null, { timeout: 240000 });
  const result = await page.evaluate(() => globalThis.__TW_TRACK_BENCHMARK_RESULT__);
  assert.equal(result.fixture, FIXTURE);
  assert.equal(result.logCount, 3, JSON.stringify(result));
  assert.ok(!result.failures.some((f) => /expected 3 open logs|did not settle|failed|not in|unavailable/.test(f)), JSON.stringify(result.failures));
  assert.ok(result.fast.count > 0 && result.paused.count > 0, JSON.stringify(result));
  for (const key of ['drawP95Ms', 'lookupP95Ms', 'inputToFastP95Ms']) assert.ok(Number.isFinite(result.fast[key]), `${key} ${JSON.stringify(result.fast)}`);
  for (const key of ['trackWindowOpen', 'canonicalOpen', 'fixtureFetch']) assert.ok(Number.isFinite(result.timings[key]), key);

  const results = join(folder, 'results');
  const name = 'track-benchmark-sailing-nmea-3-e2e_smoke_1.json';
  assert.ok(readdirSync(results).includes(name), readdirSync(results).join(','));
  const written = JSON.parse(readFileSync(join(results, name), 'utf8'));
  writeFileSync(join(SHOTS, 'result.json'), JSON.stringify(written, null, 2));
  assert.deepEqual(written.failures, result.failures);
  assert.equal(written.fast.count, result.fast.count);
  assert.equal(JSON.parse(readFileSync(join(results, 'track-benchmark-progress.json'), 'utf8')).stage, 'result_written');
  // The same run is not started twice on the page.
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.debugLines.filter((l) => /\[track-benchmark\] result /.test(l)).length), 1);
  assert.ok(!(await page.evaluate(() => globalThis.__TW_APP__.debugLines.some((l) => /track-benchmark\] run failed/.test(l)))));

  const png = await page.locator('#trackNewWindow').screenshot({ path: join(SHOTS, 'after-run.png') });
  const decoded = decodePng(png);
  const colours = new Set();
  for (let y = 0; y < decoded.height; y += 3) for (let x = 0; x < decoded.width; x += 3) colours.add(decoded.rgb(x, y));
  assert.ok(colours.size > 1, 'the track window shows more than one colour');
  assert.deepEqual(foreign, []);
  assert.deepEqual(errors.filter((e) => !/map_tile|ERR_CONNECTION_REFUSED|Failed to load resource/.test(e)), []);
});
