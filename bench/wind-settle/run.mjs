// The wind control's settle time in headless Chromium against `tillerwise-beta --serve`: two
// logs of 100,000 rows each (synthetic NMEA of two boats sailing windward-leeward legs, imported
// through the program's own commands) are opened; then, per round, the wind slider's thumb is
// dragged with the mouse and released, and the time from the release to the settled
// recalculation is set against the settlement's own duration as its timing profile reports it
// (the resident settlement's one-stage profile: the host call with the projection of its result),
// and beside it against the core's own "settleAnalysisWind" profile. Usage:
// node bench/wind-settle/run.mjs [--rounds=N] [--rows=N] [--program=PATH]; TW_BENCH_TRACE=1 adds
// each round's apply stages. Target: release to settled at most 1.3 x the settlement.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(fileURLToPath(new URL('../../', import.meta.url)));
const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const rounds = Math.max(1, Number(args.rounds) || 7);
const rows = Math.max(1000, Number(args.rows) || 100000);
if (args.program) process.env.TW_NATIVE_BUILD = resolve(args.program, '../..');

const { startServe } = await import(join(ROOT, 'assets/tests/e2e/support/program.mjs'));
const { launchBrowser } = await import(join(ROOT, 'assets/tests/e2e/support/browser.mjs'));
const { ipc } = await import(join(ROOT, 'assets/tests/e2e/support/library-page.mjs'));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length % 2 ? sorted[(sorted.length - 1) >> 1] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
};

// One boat's RMC sentences at 1 Hz: legs of 10 minutes up and down a wind from 200 degrees,
// tacking and gybing every 2 minutes, starting `offsetM` metres east of the other boat.
function syntheticNmea(count, offsetM, seed) {
  const checksum = (body) => [...body].reduce((x, c) => x ^ c.charCodeAt(0), 0).toString(16).toUpperCase().padStart(2, '0');
  const p = (n, w = 2) => String(n).padStart(w, '0');
  const t0 = Date.UTC(2025, 5, 14, 10, 0, 0);
  let lat = 43.2;
  let lon = 5.3 + offsetM / (111320 * Math.cos((lat * Math.PI) / 180));
  const lines = [];
  for (let i = 0; i < count; i += 1) {
    const leg = Math.floor(i / 600) % 2;
    const side = Math.floor(i / 120) % 2;
    const wobble = Math.sin((i + seed) / 17) * 3;
    const course = ((leg === 0 ? 200 + (side ? 42 : -42) : 20 + (side ? 25 : -25)) + wobble + 360) % 360;
    const speedKn = (leg === 0 ? 6.5 : 8.5) + Math.sin((i + seed) / 40) * 0.6;
    const metres = speedKn * 0.514444;
    lat += (metres * Math.cos((course * Math.PI) / 180)) / 111320;
    lon += (metres * Math.sin((course * Math.PI) / 180)) / (111320 * Math.cos((lat * Math.PI) / 180));
    const d = new Date(t0 + i * 1000);
    const latDeg = Math.floor(lat);
    const lonDeg = Math.floor(lon);
    const body = `GPRMC,${p(d.getUTCHours())}${p(d.getUTCMinutes())}${p(d.getUTCSeconds())}.00,A,${p(latDeg)}${((lat - latDeg) * 60).toFixed(4).padStart(7, '0')},N,`
      + `${p(lonDeg, 3)}${((lon - lonDeg) * 60).toFixed(4).padStart(7, '0')},E,${speedKn.toFixed(2)},${course.toFixed(1)},`
      + `${p(d.getUTCDate())}${p(d.getUTCMonth() + 1)}${p(d.getUTCFullYear() % 100)},,,A`;
    lines.push(`$${body}*${checksum(body)}`);
  }
  return Buffer.from(`${lines.join('\r\n')}\r\n`);
}

async function saveSynthetic(server, name, bytes) {
  const parsed = await ipc(server, 'parse_import_source_native', {
    request: { providerId: 'nmea', fileName: name, bytes: Array.from(bytes), sourceModifiedAtMs: 1718100000000, metadataPatch: { logName: name } },
  });
  const staged = await ipc(server, 'stage_sw2_v4_import', Uint8Array.from(parsed.bytes));
  await ipc(server, 'commit_sw2_v4_import_stage', { stageId: typeof staged === 'string' ? staged : staged.stageId, entryName: `import-${name}.sw2` });
}

const home = mkdtempSync(join(tmpdir(), 'tw-wind-settle-bench-'));
const server = await startServe({ home, port: 0 });
const browser = await launchBrowser();
try {
  await saveSynthetic(server, 'boat-a.nmea', syntheticNmea(rows, 0, 1));
  await saveSynthetic(server, 'boat-b.nmea', syntheticNmea(rows, 60, 7));
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(server.url);
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready' && globalThis.__TW_APP__?.windControl, null, { timeout: 60000 });
  // Both logs opened as one batch, as the Library's "Open" of a selection does.
  await page.waitForFunction(() => globalThis.__TW_APP__.library.catalog.catalogLogs().length === 2, null, { timeout: 60000 });
  const openedBatch = await page.evaluate(async () => {
    const { library } = globalThis.__TW_APP__;
    return library.openRuntime.openTargets(library.catalog.catalogLogs());
  });
  if (!openedBatch.ok) throw new Error(`open failed: ${JSON.stringify(openedBatch)}`);
  const idle = () => page.waitForFunction(() => {
    const wind = globalThis.__TW_APP__.windControl;
    return !wind.state.isInProgress() && !wind.input.hasPendingSettle() && wind.state.getSnapshot().settledGeneration !== null;
  }, null, { timeout: 300000 });
  await idle();
  const opened = await page.evaluate(() => globalThis.__TW_APP__.session.getOpenLogIds().map((id) => globalThis.__TW_APP__.session.logStore.get(id).length));
  console.log(`open logs: ${opened.join(' + ')} rows`);
  // The release and the settled moment in the page's clock; the settlement's own profile.
  await page.evaluate(() => {
    const wind = globalThis.__TW_APP__.windControl;
    globalThis.__bench = { release: null, settled: null, lastSettled: wind.state.getSnapshot().settledGeneration, events: [] };
    // The page's benchmark hook: host operations, presentations and suggestions, stamped.
    globalThis.__TW_WIND_BENCHMARK_HOOK__ = (event) => globalThis.__bench.events.push([event.type, event.phase ?? event.window, performance.now()]);
    wind.elements.slider.ownerDocument.addEventListener('pointerup', () => { globalThis.__bench.release = performance.now(); }, true);
    wind.state.subscribeActivity((s) => {
      if (s.settledGeneration !== null && s.settledGeneration !== globalThis.__bench.lastSettled) {
        globalThis.__bench.lastSettled = s.settledGeneration;
        globalThis.__bench.settled = performance.now();
      }
    });
  });
  const slider = page.locator('[data-wind="slider"]');
  const box = await slider.boundingBox();
  const xOf = (v) => box.x + 8 + ((box.width - 16) * v) / 360;
  const rowsOut = [];
  for (let round = 0; round < rounds; round += 1) {
    const from = await slider.evaluate((input) => Number(input.value));
    const to = (from + 40 + round * 7) % 330;
    const linesBefore = await page.evaluate(() => globalThis.__TW_APP__.debugLines.length);
    await page.evaluate(() => { globalThis.__bench.settled = null; globalThis.__bench.release = null; globalThis.__bench.events = []; });
    await page.mouse.move(xOf(from), box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(xOf(to), box.y + box.height / 2, { steps: 10 });
    await page.mouse.up();
    await page.waitForFunction(() => globalThis.__bench.settled !== null, null, { timeout: 300000 });
    await idle();
    await page.waitForTimeout(50);
    // The settlement's profile as the page's resident runtime reports it (host call and projection),
    // and the core's own "settleAnalysisWind" profile inside it.
    const measured = await page.evaluate((n) => {
      const lines = globalThis.__TW_APP__.debugLines.slice(Math.max(0, n - 500));
      const number = (pattern) => Number((pattern.exec(lines.filter((l) => pattern.test(l)).at(-1) ?? '') ?? [])[1]);
      const t0 = globalThis.__bench.release;
      return {
        releaseToSettledMs: globalThis.__bench.settled - t0,
        settlementMs: number(/resident_wind_settled logs=\d+ totalMs=([0-9.]+)/),
        coreMs: number(/operation=settleAnalysisWind .*summary totalMs=([0-9.]+)/),
        stages: (lines.filter((l) => l.includes('recalc_settled')).at(-1) ?? '').replace(/^.* stages=/, ''),
        events: globalThis.__bench.events.filter((e) => e[2] >= t0).map(([a, b, t]) => `${a}:${b}@${(t - t0).toFixed(1)}`).join(' '),
      };
    }, linesBefore);
    if (![measured.settlementMs, measured.coreMs, measured.releaseToSettledMs].every(Number.isFinite)) throw new Error(`round ${round}: ${JSON.stringify(measured)}`);
    rowsOut.push(measured);
    console.log(`round ${round + 1}: wind ${from} -> ${await slider.evaluate((input) => Number(input.value))}, release to settled ${measured.releaseToSettledMs.toFixed(1)} ms,`
      + ` settlement ${measured.settlementMs.toFixed(1)} ms (core ${measured.coreMs.toFixed(1)} ms),`
      + ` ratio ${(measured.releaseToSettledMs / measured.settlementMs).toFixed(3)} (to the core's ${(measured.releaseToSettledMs / measured.coreMs).toFixed(3)})`
      + `${process.env.TW_BENCH_TRACE ? ` stages ${measured.stages} ${measured.events}` : ''}`);
  }
  const ratio = median(rowsOut.map((r) => r.releaseToSettledMs / r.settlementMs));
  const coreRatio = median(rowsOut.map((r) => r.releaseToSettledMs / r.coreMs));
  console.log(`median release to settled ${median(rowsOut.map((r) => r.releaseToSettledMs)).toFixed(1)} ms, settlement ${median(rowsOut.map((r) => r.settlementMs)).toFixed(1)} ms,`
    + ` ratio ${ratio.toFixed(3)} (target at most 1.3); to the core's own settleAnalysisWind profile (${median(rowsOut.map((r) => r.coreMs)).toFixed(1)} ms) ${coreRatio.toFixed(3)}`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(home, { recursive: true, force: true });
}
