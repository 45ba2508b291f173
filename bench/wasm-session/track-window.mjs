// The track window's in-page road in headless Chromium beside the native payload, on 24 logs of
// 36,000 rows in a 1,000 x 700 px viewport: the page's resident host (WebAssembly) builds the scene
// source, the track scene worker installs it in its in-page store and cuts the packed payload;
// natively the resident session slot answers the same requests (tillerwise_bench
// BM_TrackWindowNativeRoad). Requests alternate between wind angles 0 and 225, so each one turns
// the geometry again. Prints the median time of one payload on each side and their ratio, and the
// page's median time in the resident host's scene source call.
//
//   node bench/wasm-session/track-window.mjs [--samples=N]
//
// Needs the wasm module in assets/ (make wasm) and build/bench (make bench, Release).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';

const ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const BENCH = join(resolve(ROOT, process.env.TW_BENCH_BUILD ?? 'build/bench'), 'bench/tillerwise_bench');
const found = process.argv.find((a) => a.startsWith('--samples='));
const SAMPLES = found ? Number(found.slice(10)) : 11;

function native(filter, dir) {
  const done = spawnSync(BENCH, [`--benchmark_filter=${filter}`, '--benchmark_format=json'], {
    env: { ...process.env, TW_TRACK_WINDOW_INPUTS: dir }, maxBuffer: 64 << 20,
  });
  if (done.status !== 0) throw new Error(`native bench failed: ${done.stderr}`);
  const [result] = JSON.parse(done.stdout.toString()).benchmarks;
  if (!result || result.error_occurred) throw new Error(`native bench ${filter}: ${result?.error_message}`);
  return result;
}

const dir = mkdtempSync(join(tmpdir(), 'tw-track-window-bench-'));
const overrides = new Map();
const server = await startStaticServer(undefined, overrides);
const browser = await launchBrowser();
try {
  native('BM_TrackWindowRoadInputs', dir);
  const snapshot = readFileSync(join(dir, 'snapshot.json'));
  overrides.set('/bench-input/snapshot.json', ['application/json', snapshot]);
  const { page } = await openPage(browser, server.origin);
  const recorded = await page.evaluate(async ({ samples }) => {
    const core = await import('/js/wasm/tillerwise/tillerwise_wasm.js');
    await core.default();
    const { createTrackWindowSceneWorkerRuntime } = await import('/js/windows/track-new/scene-worker-runtime.js');
    const text = await (await fetch('/bench-input/snapshot.json')).text();
    const host = new core.CoreSessionWasmHost();
    host.loadSnapshotJson(text);
    const info = JSON.parse(host.sessionInfoJson());
    const requests = [];
    let sourceMs = 0;
    const runtime = createTrackWindowSceneWorkerRuntime({
      residentHost: {
        prepareTrackWindowSceneSourcePacked(t) {
          const start = performance.now();
          const answer = host.prepareTrackWindowSceneSourcePacked(t).slice();
          sourceMs += performance.now() - start;
          return answer;
        },
      },
      adaptRequest: (request) => { requests.push(JSON.stringify(request)); return request; },
      getSourceState: () => ({ session: 'bench' }),
    });
    const base = {
      purpose: 'settled', viewport: { widthPx: 1000, heightPx: 700, scaleFactor: 1 },
      revisions: { sessionRevision: info.revisions?.modelRevision ?? 1, selectionRevision: info.revisions?.selectionRevision ?? 1 },
      valueMetricKey: 'vmg', colorMetricKey: 'boat_speed', speedUnit: 'kn', bearingReference: 'true',
      settings: { showMap: false },
    };
    let turn = 0;
    let bytes = 0;
    const sources = [];
    const once = async () => {
      sourceMs = 0;
      const start = performance.now();
      const answer = await runtime.preparePacked({ ...base, windAngleDeg: turn++ % 2 ? 225 : 0 });
      bytes = answer.byteLength;
      sources.push(sourceMs);
      return performance.now() - start;
    };
    // Let the engine optimise the module (both sides of the worker) before the samples.
    const warmStart = performance.now();
    do await once(); while (performance.now() - warmStart < 4000 || turn < 4);
    const times = [];
    for (let i = 0; i < samples; i += 1) times.push(await once());
    const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
    runtime.dispose();
    host.free();
    return { ms: median(times), sourceMs: median(sources.slice(-samples)), bytes, requests: requests.slice(0, 2) };
  }, { samples: SAMPLES });
  recorded.requests.forEach((r, i) => writeFileSync(join(dir, `request-${i}.json`), r));
  const nativeResult = native('BM_TrackWindowNativeRoad', dir);
  const nativeMs = nativeResult.road_ms;
  console.log(`track window, 24 logs x 36,000 rows, 1,000 x 700 px: in-page road ${recorded.ms.toFixed(1)} ms, ` +
    `native ${nativeMs.toFixed(1)} ms, ratio ${(recorded.ms / nativeMs).toFixed(2)} (target at most 2); ` +
    `payload ${(recorded.bytes / 1e6).toFixed(1)} MB in the page, ${nativeResult.payload_mb.toFixed(1)} MB natively; ` +
    `of the page's time, the scene source ${recorded.sourceMs.toFixed(1)} ms (median)`);
} finally {
  await browser.close();
  await server.close();
  rmSync(dir, { recursive: true, force: true });
}
