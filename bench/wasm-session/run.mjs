// The wasm/native comparison of the resident session on one 1,000,000-row SW2 v4 log: attach,
// incremental projection read and projection sources read, timed in headless Chromium through
// CoreSessionWasmHost and natively through the session slot (tillerwise_wasm_session_bench), on
// the same bytes; the incremental read twice, as the benchmark's fixed request (with source
// fingerprints) and as the read projection store's first request. Prints the median of each side
// and the wasm/native ratio per operation. The same calls also run through the page's session
// layer (the in-page transport and the session host adapter, the store's request passed as a
// value, answers decoded into page values, projection sources read at once where they lie), with
// the JS decoding (alone, and as the adapter does it with the memo of the operation's earlier
// answers), the copy of the log into the wasm heap, the store's copy of the projection sources and
// the wasm heap reported apart.
//
//   node bench/wasm-session/run.mjs [--no-build] [--samples=N] [--rounds=N]
//
// Without --no-build it first builds the wasm module (tools/build-wasm build/wasm) and the native
// program (build/bench, Release). TW_BENCH_BUILD and TW_WASM_BUILD override the build folders.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';

const ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const BENCH_BUILD = resolve(ROOT, process.env.TW_BENCH_BUILD ?? 'build/bench');
const WASM_BUILD = resolve(ROOT, process.env.TW_WASM_BUILD ?? 'build/wasm');
const NATIVE_PROGRAM = join(BENCH_BUILD, 'bench/tillerwise_wasm_session_bench');
const JOBS = process.env.JOBS ?? '3';

const flag = (name) => process.argv.includes(`--${name}`);
const option = (name, fallback) => {
  const found = process.argv.find((a) => a.startsWith(`--${name}=`));
  return found ? Number(found.slice(name.length + 3)) : fallback;
};
const SAMPLES = option('samples', 15);

function run(command, args, options = {}) {
  const done = spawnSync(command, args, { cwd: ROOT, stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 64 << 20, ...options });
  if (done.status !== 0) throw new Error(`${command} ${args.join(' ')} failed with status ${done.status}`);
  return done.stdout?.toString() ?? '';
}

function build() {
  run('tools/build-wasm', [WASM_BUILD], { env: { ...process.env, JOBS }, stdio: 'inherit' });
  run('cmake', ['-S', '.', '-B', BENCH_BUILD, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DTW_BUILD_SHELL=OFF',
    '-DTW_BUILD_TESTS=OFF', '-DTW_FUZZ_REPLAY=OFF', '-DTW_BUILD_BENCH=ON']);
  run('cmake', ['--build', BENCH_BUILD, '-j', JOBS, '--target', 'tillerwise_wasm_session_bench'], { stdio: 'inherit' });
}

// The page's half: every figure in milliseconds per call, median over `samples` samples; a sample
// of a fast call times enough calls in a row to last at least 20 ms (the page's clock counts in
// steps of 0.1 ms).
async function pageTimings(page, samples) {
  return page.evaluate(async ({ samples }) => {
    const core = await import('/js/wasm/tillerwise/tillerwise_wasm.js');
    await core.default();
    const fetchBytes = async (name) => new Uint8Array(await (await fetch(`/bench-input/${name}`)).arrayBuffer());
    const log = await fetchBytes('log.sw2');
    const snapshot = new TextDecoder().decode(await fetchBytes('snapshot.json'));
    const attachOptions = new TextDecoder().decode(await fetchBytes('attach.json'));
    const incremental = await fetchBytes('incremental.bin');
    const storeIncremental = await fetchBytes('store-incremental.bin');
    const sources = await fetchBytes('sources.bin');

    const median = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      const m = s.length >> 1;
      return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
    };
    const spread = (xs) => {
      const mean = xs.reduce((a, b) => a + b, 0) / xs.length;
      return Math.sqrt(xs.reduce((a, b) => a + (b - mean) ** 2, 0) / xs.length) / mean;
    };
    const summary = (xs, extra = {}) => ({ ms: median(xs), cv: spread(xs), samples: xs.length, ...extra });
    // Reads an answer as the page would at once: its length and the envelope's first word.
    let sink = 0;
    const read = (answer) => {
      sink += answer.length + (answer.length >= 4 ? new DataView(answer.buffer, answer.byteOffset, 4).getUint32(0, true) : 0);
    };
    // Reads a decoded projection-source answer at once: the first value of every range.
    const readSources = (decoded) => {
      for (const result of decoded.results) sink += result.values.values[0] + result.values.values.length;
      return decoded;
    };

    // The engine compiles hot functions again, optimised, in the background: every operation first
    // runs long enough that its samples time the optimised code.
    const warm = async (call, ms = 2000) => {
      const start = performance.now();
      do await call(); while (performance.now() - start < ms);
    };
    // Fast calls in batches; `call` may answer a promise, which is awaited before the next call.
    const batched = async (call) => {
      await warm(call);
      let perSample = 1;
      for (;;) {
        const start = performance.now();
        for (let i = 0; i < perSample; ++i) await call();
        if (performance.now() - start >= 20 || perSample >= 1 << 20) break;
        perSample *= 2;
      }
      const times = [];
      for (let s = 0; s < samples; ++s) {
        const start = performance.now();
        for (let i = 0; i < perSample; ++i) await call();
        times.push((performance.now() - start) / perSample);
      }
      return summary(times, { callsPerSample: perSample });
    };
    // Slow calls one per sample; `prepare` and `finish` run untimed around each.
    const single = async (call, { prepare = () => {}, finish = () => {}, warmups = 3 } = {}) => {
      const times = [];
      for (let i = 0; i < warmups + samples; ++i) {
        await prepare();
        const start = performance.now();
        await call();
        const stop = performance.now();
        await finish();
        if (i >= warmups) times.push(stop - start);
      }
      return summary(times);
    };

    const host = new core.CoreSessionWasmHost();
    const figures = {};

    // Attach: the load of the empty snapshot and the release are untimed.
    let fileHandle = null;
    const attachOnce = () => {
      host.loadSnapshotJson(snapshot);
      const start = performance.now();
      read(host.attachSw2V4BytesPacked(log, attachOptions));
      const stop = performance.now();
      fileHandle = host.logHandleForId('bench');
      host.release();
      return stop - start;
    };
    {
      const start = performance.now();
      do attachOnce(); while (performance.now() - start < 4000);
      const times = [];
      for (let i = 0; i < samples; ++i) times.push(attachOnce());
      figures.attach = summary(times, { fileMiB: log.length / 1048576, handle: fileHandle });
    }

    host.loadSnapshotJson(snapshot);
    host.attachSw2V4BytesPacked(log, attachOptions);
    let projectionBytes = 0;
    figures.incrementalProjection = await batched(() => {
      const answer = host.readIncrementalProjectionPacked(incremental);
      projectionBytes = answer.length;
      read(answer);
    });
    figures.incrementalProjection.answerBytes = projectionBytes;
    figures.storeIncrementalProjection = await batched(() => read(host.readIncrementalProjectionPacked(storeIncremental)));
    let sourceBytes = 0;
    figures.projectionSources = await batched(() => {
      const answer = host.readProjectionSourcesPacked(sources);
      sourceBytes = answer.length;
      read(answer);
    });
    figures.projectionSources.answerMiB = sourceBytes / 1048576;
    host.release();
    host.free();

    // The page's session layer over its own module instance: the in-page transport and the
    // session host adapter, answers decoded into page values.
    const { createWasmCoreSessionTransport } = await import('/js/services/transport/wasm-core-session-transport.js');
    const { createCoreSessionHostAdapter } = await import('/js/services/session/core-session-host-adapter.js');
    const { ownProjectionSourceBlocks } = await import('/js/services/session/core-read-projection-store.js');
    const { createPortableBinaryMemo, decodePortableBinaryValue } = await import('/js/shared/portable-binary-value.js');
    const { decodeProjectionSourcePackedResponse } = await import('/js/services/session/projection-source-envelope.js');
    const transport = createWasmCoreSessionTransport({ module: core });
    const adapter = createCoreSessionHostAdapter({ transport });
    const options = JSON.parse(attachOptions);
    figures.layerAttach = await single(() => adapter.attachSw2V4({ bytes: log, ...options }), {
      prepare: () => transport.loadSnapshotJson(snapshot),
      finish: () => transport.release(),
    });
    await transport.loadSnapshotJson(snapshot);
    await adapter.attachSw2V4({ bytes: log, ...options });
    figures.layerIncrementalProjection = await batched(() => adapter.readIncrementalProjection(incremental));
    // The store's request as the store passes it: a value, encoded by the adapter.
    const storeRequest = decodePortableBinaryValue(storeIncremental);
    figures.layerStoreIncrementalProjection = await batched(() => adapter.readIncrementalProjection(storeRequest));
    figures.layerProjectionSources = await batched(() => adapter.readProjectionSources(sources, { consume: readSources }));
    figures.memory = await transport.memoryFigures();

    // The layer's incremental read in steps, each timed alone over the same instance: the
    // request's encoding (the store's request, with the adapter's cache), the module's call as
    // the transport makes it (the wrapper and the module, answer read in place), the transport's
    // call around it, and the decoding with a memo as the adapter keeps it.
    const { createPortableBinaryEncodeCache, encodePortableBinaryValue } = await import('/js/shared/portable-binary-value.js');
    const resident = transport.getResidentHost();
    const encodeCache = createPortableBinaryEncodeCache();
    figures.splitEncodeStoreRequest = await batched(() => { sink += encodePortableBinaryValue(storeRequest, encodeCache).length; });
    const storeRequestBytes = encodePortableBinaryValue(storeRequest, encodeCache);
    for (const [name, request] of [['Incremental', incremental], ['StoreIncremental', storeRequestBytes]]) {
      figures[`split${name}ModuleCall`] = await batched(() => read(resident.readIncrementalProjectionPacked(request)));
      figures[`split${name}TransportCall`] = await batched(() => transport.callAndRead('readIncrementalProjectionPacked', [request], read));
      const memo = createPortableBinaryMemo({ shared: true });
      figures[`split${name}ModuleCallAndDecode`] = await batched(() =>
        decodePortableBinaryValue(resident.readIncrementalProjectionPacked(request), memo));
    }

    // Apart: decoding the answers in JS; the copy of the log's bytes into the module's memory
    // (one block copy into memory the module holds, as the wrapper does); the store's copy of a
    // projection-source answer into arrays of its own (fresh memory each time).
    const incrementalAnswer = await transport.readIncrementalProjectionPacked(incremental);
    const storeIncrementalAnswer = await transport.readIncrementalProjectionPacked(storeIncremental);
    const sourcesAnswer = await transport.readProjectionSourcesPacked(sources);
    figures.decodeIncrementalProjection = await batched(() => decodePortableBinaryValue(incrementalAnswer));
    figures.decodeStoreIncrementalProjection = await batched(() => decodePortableBinaryValue(storeIncrementalAnswer));
    // The adapter's decoding, with the memo of the operation's earlier answers: two answers in
    // turn (the fixed request's answers differ in their timing diagnostics).
    const rememberedDecoding = async (first, second) => {
      const memo = createPortableBinaryMemo({ shared: true });
      let turn = 0;
      return batched(() => decodePortableBinaryValue((turn++ & 1) === 0 ? first : second, memo));
    };
    figures.rememberedDecodeIncrementalProjection = await rememberedDecoding(incrementalAnswer,
      await transport.readIncrementalProjectionPacked(incremental));
    figures.rememberedDecodeStoreIncrementalProjection = await rememberedDecoding(storeIncrementalAnswer,
      await transport.readIncrementalProjectionPacked(storeIncremental));
    figures.decodeProjectionSources = await batched(() => readSources(decodeProjectionSourcePackedResponse(sourcesAnswer)));
    const heapCopy = new Uint8Array(log.length);
    figures.copyLogIntoHeap = await single(() => heapCopy.set(log));
    const decodedSources = decodeProjectionSourcePackedResponse(sourcesAnswer);
    figures.storeCopyProjectionSources = await single(() => readSources(ownProjectionSourceBlocks(decodedSources)));
    await transport.dispose();
    figures.sink = sink;
    return figures;
  }, { samples });
}

function nativeTimings(samples) {
  const out = run(NATIVE_PROGRAM, [`--benchmark_repetitions=${samples}`, '--benchmark_report_aggregates_only=true',
    '--benchmark_min_time=0.2', '--benchmark_format=json']);
  const report = JSON.parse(out);
  const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
  const figure = (name) => {
    const rows = report.benchmarks.filter((b) => b.run_name.startsWith(`BM_WasmSession${name}`));
    const median = rows.find((b) => b.aggregate_name === 'median');
    const cv = rows.find((b) => b.aggregate_name === 'cv');
    if (!median) throw new Error(`native benchmark ${name} gave no median`);
    return { ms: median.real_time * toMs[median.time_unit], cv: cv ? cv.real_time : NaN };
  };
  return { attach: figure('Attach'), incrementalProjection: figure('IncrementalProjection'),
    storeIncrementalProjection: figure('StoreIncrementalProjection'), projectionSources: figure('ProjectionSources') };
}

const OPERATIONS = ['attach', 'incrementalProjection', 'storeIncrementalProjection', 'projectionSources'];
const middle = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

async function main() {
  if (!flag('no-build')) build();
  const rounds = option('rounds', 3);
  const dir = mkdtempSync(join(tmpdir(), 'tw-wasm-session-'));
  try {
    run(NATIVE_PROGRAM, [`--write-inputs=${dir}`]);
    const overrides = new Map();
    for (const name of ['log.sw2', 'snapshot.json', 'attach.json', 'incremental.bin', 'store-incremental.bin', 'sources.bin']) {
      overrides.set(`/bench-input/${name}`, ['application/octet-stream', readFileSync(join(dir, name))]);
    }
    const server = await startStaticServer(undefined, overrides);
    const browser = await launchBrowser();
    // Rounds alternate the two sides, so that a change of the machine's load falls on both.
    const results = [];
    try {
      for (let r = 0; r < rounds; ++r) {
        const { page, errors } = await openPage(browser, server.origin);
        const wasm = await pageTimings(page, SAMPLES);
        if (errors.length > 0) throw errors[0];
        await page.close();
        results.push({ wasm, native: nativeTimings(SAMPLES) });
      }
    } finally {
      await browser.close();
      await server.close();
    }
    const { wasm } = results[0];
    console.log(`SW2 v4 log: 1,000,000 rows, ${wasm.attach.fileMiB.toFixed(1)} MiB; ` +
      `projection sources answer ${wasm.projectionSources.answerMiB.toFixed(1)} MiB, ` +
      `incremental projection answer ${wasm.incrementalProjection.answerBytes} bytes`);
    console.log('round operation                   wasm ms (cv)        native ms (cv)      wasm/native');
    const cell = (f) => `${f.ms.toPrecision(4)} (${(100 * f.cv).toFixed(1)}%)`.padEnd(20);
    results.forEach(({ wasm: w, native: n }, r) => {
      for (const name of OPERATIONS) {
        console.log(`${String(r + 1).padEnd(6)}${name.padEnd(28)}${cell(w[name])}${cell(n[name])}` +
          `${(w[name].ms / n[name].ms).toFixed(2)}x`);
      }
    });
    console.log('median ratio over the rounds:');
    for (const name of OPERATIONS) {
      const ratio = middle(results.map(({ wasm: w, native: n }) => w[name].ms / n[name].ms));
      console.log(`      ${name.padEnd(28)}${ratio.toFixed(2)}x`);
    }
    console.log('through the page session layer (in-page transport + adapter, answers decoded):');
    const LAYER = [['layerAttach', 'attach'], ['layerIncrementalProjection', 'incrementalProjection'],
      ['layerStoreIncrementalProjection', 'storeIncrementalProjection'], ['layerProjectionSources', 'projectionSources']];
    const DECODE = { incrementalProjection: 'rememberedDecodeIncrementalProjection',
      storeIncrementalProjection: 'rememberedDecodeStoreIncrementalProjection', projectionSources: 'decodeProjectionSources' };
    console.log('      operation                   layer ms    x native   without JS decoding   x native per round');
    for (const [layer, name] of LAYER) {
      const ms = middle(results.map(({ wasm: w }) => w[layer].ms));
      const ratio = middle(results.map(({ wasm: w, native: n }) => w[layer].ms / n[name].ms));
      const decode = DECODE[name];
      const bare = decode ? middle(results.map(({ wasm: w, native: n }) => (w[layer].ms - w[decode].ms) / n[name].ms)) : null;
      const rounds = results.map(({ wasm: w, native: n }) => `${(w[layer].ms / n[name].ms).toFixed(2)}x`).join(' ');
      console.log(`      ${name.padEnd(28)}${ms.toPrecision(4).padEnd(12)}${(ratio.toFixed(2) + 'x').padEnd(11)}` +
        `${(bare === null ? '' : bare.toFixed(2) + 'x').padEnd(22)}${rounds}`);
    }
    console.log('apart:');
    for (const name of ['decodeIncrementalProjection', 'decodeStoreIncrementalProjection', 'rememberedDecodeIncrementalProjection',
      'rememberedDecodeStoreIncrementalProjection', 'decodeProjectionSources', 'copyLogIntoHeap', 'storeCopyProjectionSources']) {
      console.log(`      ${name.padEnd(44)}${middle(results.map(({ wasm: w }) => w[name].ms)).toPrecision(4)} ms`);
    }
    console.log('the layer\'s incremental read in steps (ms per call, median over the rounds):');
    const split = (name) => middle(results.map(({ wasm: w }) => w[name].ms));
    console.log(`      store's request encoding                    ${split('splitEncodeStoreRequest').toPrecision(4)} ms`);
    for (const [name, label] of [['Incremental', 'fixed request'], ['StoreIncremental', 'store\'s request']]) {
      const layer = split(`layer${name}Projection`);
      const moduleCall = split(`split${name}ModuleCall`);
      const transportCall = split(`split${name}TransportCall`);
      const decoded = split(`split${name}ModuleCallAndDecode`);
      console.log(`      ${label.padEnd(16)} module call ${moduleCall.toPrecision(3)}, transport +${(transportCall - moduleCall).toPrecision(2)}, ` +
        `decoding +${(decoded - moduleCall).toPrecision(2)}, adapter's rest +${(layer - transportCall - (decoded - moduleCall)).toPrecision(2)} ` +
        `(layer ${layer.toPrecision(3)})`);
    }
    const memory = results.at(-1).wasm.memory;
    console.log(`      wasm heap with the log attached: ${(memory.wasmAllocatedBytes / 1048576).toFixed(1)} MiB allocated, ` +
      `peak ${(memory.peakWasmAllocatedBytes / 1048576).toFixed(1)} MiB, memory ${(memory.wasmHeapBytes / 1048576).toFixed(1)} MiB`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

await main();
