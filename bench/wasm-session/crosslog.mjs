// The cross-log kernel in headless Chromium (the WebAssembly build's direct export) beside the
// native build (tillerwise_bench BM_CrossLogKernelRequestFile) on the same request: 10 boats of
// 10,800 rows, 10 s apart. Compares the kernel's own coreMs, median of the samples.
//
//   node bench/wasm-session/crosslog.mjs [--samples=N] [--rows=N] [--step-ms=MS] [--in-step]
//
// --rows and --step-ms set each boat's rows and their spacing (10,800 and 2,000 unless given;
// 144,000 and 100 are 4 hours at 10 Hz); --in-step puts every boat at the same instants.
//
// Needs the wasm module in assets/ (make wasm) and build/bench (make bench, Release).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';

const ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const BENCH = join(resolve(ROOT, process.env.TW_BENCH_BUILD ?? 'build/bench'), 'bench/tillerwise_bench');
const option = (name, fallback) => {
  const found = process.argv.find((a) => a.startsWith(`--${name}=`));
  return found ? Number(found.slice(name.length + 3)) : fallback;
};
const SAMPLES = option('samples', 15);
const ROWS = option('rows', 10800);
const STEP_MS = option('step-ms', 2000);
const IN_STEP = process.argv.includes('--in-step');

function fleetRequest(boats = 10, rows = ROWS) {
  const parts = [];
  let total = 0;
  const column = (typed) => {
    const bytes = new Uint8Array(typed.buffer);
    parts.push(bytes);
    const ref = { type: typed instanceof Int32Array ? 'int32' : 'float64', bytes: { offset: total, byteLength: bytes.length }, length: typed.length };
    total += bytes.length;
    return ref;
  };
  const entries = [];
  const legRows = 600;
  for (let b = 0; b < boats; b += 1) {
    const ts = Float64Array.from({ length: rows }, (_, i) => 1.7e12 + (IN_STEP ? 0 : 10000 * b) + STEP_MS * i);
    const up = Float64Array.from({ length: rows }, (_, i) => {
      const inLeg = i % legRows;
      return (Math.floor(i / legRows) % 2 === 0 ? 3 * inLeg : 3 * (legRows - inLeg)) + 2 * Math.sin(i / 5);
    });
    const x = Float64Array.from({ length: rows }, (_, i) => 40 * Math.sin(i / 30));
    const legs = Math.ceil(rows / legRows);
    const idx = Int32Array.from({ length: legs }, (_, k) => k * legRows);
    entries.push({
      logId: `boat${b}`, length: rows, ts: column(ts), x: column(x), y: column(up), updistabs: column(up),
      legSeries: { idx: column(idx), val: column(Float64Array.from({ length: legs }, (_, k) => k + 1)) },
      legKindSeries: { idx: column(Int32Array.from(idx)), val: column(Float64Array.from({ length: legs }, (_, k) => (k % 2 ? -1 : 1))) },
      isRaceLog: true,
    });
  }
  const packed = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    packed.set(p, at);
    at += p.length;
  }
  return { request: { entries, openLogIds: entries.map((e) => e.logId) }, packed };
}

const { request, packed } = fleetRequest();
const dir = mkdtempSync(join(tmpdir(), 'tw-crosslog-bench-'));
writeFileSync(join(dir, 'request.json'), JSON.stringify(request));
writeFileSync(join(dir, 'request.bin'), packed);

const native = spawnSync(BENCH, ['--benchmark_filter=BM_CrossLogKernelRequestFile', '--benchmark_format=json'], {
  env: { ...process.env, TW_CROSSLOG_REQUEST: join(dir, 'request') }, maxBuffer: 64 << 20,
});
if (native.status !== 0) throw new Error(`native bench failed: ${native.stderr}`);
const nativeMs = JSON.parse(native.stdout.toString()).benchmarks[0].core_ms;

const server = await startStaticServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.origin);
  const wasmMs = await page.evaluate(async ({ json, base64, samples }) => {
    const core = await import('/js/wasm/tillerwise/tillerwise_wasm.js');
    await core.default();
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const run = () => JSON.parse(core.compute_crosslog_derived_packed_direct(json, bytes).responseJson).profile.coreMs;
    const start = performance.now();
    while (performance.now() - start < 3000) run();  // let the engine optimise the module first
    const out = [];
    for (let i = 0; i < samples; i += 1) out.push(run());
    out.sort((a, b) => a - b);
    return out[out.length >> 1];
  }, { json: JSON.stringify(request), base64: Buffer.from(packed).toString('base64'), samples: SAMPLES });
  console.log(`cross-log kernel, 10 boats x ${ROWS} rows${IN_STEP ? ' in step' : ''}: wasm ${wasmMs.toFixed(2)} ms, native ${nativeMs.toFixed(2)} ms, ` +
    `ratio ${(wasmMs / nativeMs).toFixed(2)} (target at most 2)`);
} finally {
  await browser.close();
  await server.close();
  rmSync(dir, { recursive: true, force: true });
}
