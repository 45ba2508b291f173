// A whole fleet at 10 Hz in headless Chromium against `tillerwise-beta --serve` of the release build
// (TW_NATIVE_BUILD, else build/app; no map tiles: their origin is a closed loopback port). The
// boats are made from the real SailGP logs (boats.mjs) into a temporary folder, then, as a user
// does: dropped on the workspace with the import dialogs answered, all opened from the Library's
// selection, the Track window shown, and the time slider's end dragged one move per frame.
// Printed: drop -> "Imported", open all, Track window -> every boat drawn, the total, pointer move
// -> fast frame presented (split at the move's dispatch to the page) and -> that frame rendered
// (p50 / p95), the peak resident memory of the
// program and of the page's renderer, and each boat's native parse as a whole process (`tw_import_file sailgp-csv`, from
// TW_IMPORT_FILE, else build/app/bench or build/bench/bench; skipped when neither is built).
// node bench/fleet/run.mjs [--boats=3] [--hours=4] [--moves=150] [--timeout=SECONDS a step] [--keep-shots=DIR] (screenshots,
//   and the Track canvas of every 30th fast frame of the drag)
//   [--keep-log=FILE] (the page's debug lines of the run written to FILE)
//   [--import-profile=FILE], [--open-profile=FILE] (a CPU profile of the page during the import, during open all,
//   written to FILE for Chrome's DevTools)
//   [--track-profile=FILE] (a CPU profile of the page from showing the Track window to every boat drawn, written to
//   FILE, and its self time by function printed)
//   [--keep-cache=DIR] (the log cache's SW2 files after the import, and the Library's records in library.json)
//   [--heap-snapshots=DIR] (the page's JavaScript heap written to DIR after the import and after the open)
//   [--trace=FILE] (a Chromium trace of the drag written to FILE, and the renderer main thread's time a
//   move by event name printed)
//   [--alloc-sampling] (the page's JavaScript allocations from the drop to every boat drawn, collected ones too,
//   sampled by V8's heap profiler: the sites that allocated most printed by their own bytes; with `=drag`, those of
//   the drag's moves instead)
//   [--canvases] (after each step, the page's canvases made by document.createElement still alive, by the
//   functions that made them: count and bitmap bytes)
//   [--canvas-calls] (the 2D contexts' calls a move of the drag, by method)
//   [--idle-snapshot] (what the page holds 11 s after the settled frame that follows the drag as well)
//   [--memory-dumps] (after each step, the renderer's memory by Chromium's memory-infra allocator dump, largest first,
//   after a collection; with `=live`, without one)
//   [--memory-growth[=stages]] (each call of the page's WebAssembly module that grew its memory: the call, the
//   memory and the allocations before and after, and the progress report after which the most was allocated;
//   with `stages` every report of the call with the allocations and memory then)
//   [--keep-track-request=FILE] (the Track window's first request to the page's module written to FILE, for
//   BM_TrackWindowFleetLogsFirstRequest's TW_TRACK_FLEET_REQUEST; with --memory-growth)
//   [--keep-selection-requests=FILE] (the page's analysis control intents to its module, one a line in turn, written
//   to FILE, for BM_SelectionFleetLogsPageRequests' TW_SELECTION_FLEET_REQUESTS; with --memory-growth)
//   [--store-census] (after the open and after the drag, the store's arrays of the first open boat: group, key, type and
//   bytes, a buffer held under two keys marked)
//   [--page-cores=N] (the cores the page is told it has, `navigator.hardwareConcurrency`: the page's parses and rewrites
//   sent at once as on a machine of N cores, the program still on the cores it is given)
//   [--payload-census] (the Track window payloads the page holds: after each step, the payloads whose bytes are
//   still there and the most of them at any time since the step before, the largest made in the step by column and by
//   level; after the drag, those reachable after a collection)
//   [--devtools-copies] (leave Playwright's network inspector keeping its copy of every fetched body in the renderer,
//   which a page without an inspector does not hold: the figures as measured before it was turned off)
import { spawnSync } from 'node:child_process';
import { closeSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { writeFleet } from './boats.mjs';
import { printProfileSummary } from './cpu-profile.mjs';

const ROOT = resolve(fileURLToPath(new URL('../../', import.meta.url)));
const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const BOATS = Math.max(1, Number(args.boats) || 3);
const HOURS = Math.max(0.1, Number(args.hours) || 4);
const MOVES = Math.max(10, Number(args.moves) || 150);
const SHOTS = args['keep-shots'] ? resolve(args['keep-shots']) : null;
const KEEP_LOG = args['keep-log'] ? resolve(args['keep-log']) : null;
const IMPORT_PROFILE = args['import-profile'] ? resolve(args['import-profile']) : null;
const OPEN_PROFILE = args['open-profile'] ? resolve(args['open-profile']) : null;
const TRACK_PROFILE = args['track-profile'] ? resolve(args['track-profile']) : null;
const KEEP_CACHE = args['keep-cache'] ? resolve(args['keep-cache']) : null;
const HEAP_SNAPSHOTS = args['heap-snapshots'] ? resolve(args['heap-snapshots']) : null;
const TRACE = args.trace ? resolve(args.trace) : null;
const MEMORY_GROWTH = 'memory-growth' in args;
const PAGE_CORES = Number(args['page-cores']) || 0;
const KEEP_TRACK_REQUEST = args['keep-track-request'] ? resolve(args['keep-track-request']) : null;
const KEEP_SELECTION_REQUESTS = args['keep-selection-requests'] ? resolve(args['keep-selection-requests']) : null;
const ALLOC_SAMPLING = 'alloc-sampling' in args;
const DRAG_ALLOC_SAMPLING = args['alloc-sampling'] === 'drag';
const PAYLOAD_CENSUS = 'payload-census' in args;
const CANVASES = 'canvases' in args;
const MEMORY_DUMPS = 'memory-dumps' in args;
const IDLE_SNAPSHOT = 'idle-snapshot' in args;
const CANVAS_CALLS = 'canvas-calls' in args;
const STORE_CENSUS = 'store-census' in args;
const DEVTOOLS_COPIES = 'devtools-copies' in args;
const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'gpu', 'skia',
  'disabled-by-default-devtools.timeline.frame', 'v8.execute'].join(',');
process.env.TW_NATIVE_BUILD ??= join(ROOT, 'build/app');

const { startServedApp } = await import(join(ROOT, 'assets/tests/e2e/support/harness.mjs'));
const { keepNoResponseCopies } = await import(join(ROOT, 'assets/tests/e2e/support/browser.mjs'));
const { answerDialogsUntil, answerDialogsUntilImported, cacheDirOf, dropFilePaths, openMainWindow } = await import(join(ROOT, 'assets/tests/e2e/support/library-page.mjs'));
const { stopRunningPrograms } = await import(join(ROOT, 'assets/tests/e2e/support/program.mjs'));
const { closedLoopbackPort } = await import(join(ROOT, 'assets/tests/e2e/support/tile-server.mjs'));
const { showWindowAlone } = await import(join(ROOT, 'assets/tests/e2e/support/window-page.mjs'));

const WAIT = { timeout: 1000 * (Number(args.timeout) || 1800), shots: SHOTS };
const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;
const mib = (bytes) => `${(bytes / 1048576).toFixed(0)} MiB`;
const began = Date.now();
// What the run does now, on stderr (the figures go to stdout).
let currentStep = 'start';
const phase = (text) => {
  currentStep = text;
  process.stderr.write(`[${seconds(Date.now() - began)}] ${text}\n`);
};
const quantile = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * q))];

// Resident memory of a process, in bytes (0 once it is gone).
function rssOf(pid) {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  } catch {
    return 0;
  }
}
// A process's resident memory by kind, in bytes: anonymous (its heaps), shared memory (the
// compositor's tiles and the buffers it shares with the browser) and mapped files (mostly
// Chromium's own code, shared with every process of the browser); zeros once it is gone.
function residentKindsOf(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kB = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? 0) * 1024;
    return { anon: kB('RssAnon'), shmem: kB('RssShmem'), file: kB('RssFile') };
  } catch {
    return { anon: 0, shmem: 0, file: 0 };
  }
}
const residentKinds = (k) => `anonymous ${mib(k.anon)}, shared memory ${mib(k.shmem)}, files ${mib(k.file)}`;
// The renderer holding the most: its pid and resident bytes (0 for none).
function largestRenderer(pids) {
  let largest = { pid: null, rss: 0 };
  for (const pid of pids) {
    const rss = rssOf(pid);
    if (rss > largest.rss) largest = { pid, rss };
  }
  return largest;
}
// The renderer processes of the browser whose profile is `profile`: the descendants of its main
// process that are renderers.
function rendererPids(profile) {
  const procs = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      // Chromium's children rewrite their command line into one string.
      const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ');
      const ppid = Number(/PPid:\s+(\d+)/.exec(readFileSync(`/proc/${name}/status`, 'utf8'))[1]);
      procs.push({ pid: Number(name), ppid, cmdline });
    } catch {
      // gone meanwhile
    }
  }
  const family = new Set(procs.filter((p) => p.cmdline.includes(profile)).map((p) => p.pid));
  for (let grew = true; grew;) {
    grew = false;
    for (const p of procs) if (family.has(p.ppid) && !family.has(p.pid)) { family.add(p.pid); grew = true; }
  }
  return procs.filter((p) => family.has(p.pid) && /--type=renderer(\s|$)/.test(p.cmdline)).map((p) => p.pid);
}

// The typed arrays the page's store holds for its first open boat, largest first: a buffer seen
// under an earlier key is marked as the same bytes.
async function printStoreCensus(page, label) {
  const census = await page.evaluate(() => {
    const store = globalThis.__TW_APP__?.session?.logStore;
    const id = store?.getOpenLogIds?.()[0];
    const p = id ? store.get(id) : null;
    if (!p) return null;
    const rows = [];
    const seen = new Map();
    const add = (name, array) => {
      if (!ArrayBuffer.isView(array)) return;
      rows.push({ name, type: array.constructor.name, bytes: array.buffer.byteLength, same: seen.get(array.buffer) ?? null });
      if (!seen.has(array.buffer)) seen.set(array.buffer, name);
    };
    for (const group of ['columns', 'values', 'derived']) for (const [k, v] of Object.entries(p[group] ?? {})) add(`${group}.${k}`, v);
    for (const [k, s] of Object.entries(p.subsets ?? {})) for (const m of ['idx', 'ts', 'val']) add(`subsets.${k}.${m}`, s?.[m]);
    for (const [k, v] of Object.entries(p.multiscale?.values ?? {})) {
      for (const [l, level] of Object.entries(v.levels ?? {})) for (const m of ['ts', 'val', 'rowIdx']) add(`multiscale.${k}.${l}.${m}`, level[m]);
    }
    return { id, length: p.length, rows };
  }).catch((e) => ({ error: e.message }));
  if (!census?.rows) {
    console.log(`store census at "${label}": ${census?.error ?? 'no open boat'}`);
    return;
  }
  const total = census.rows.filter((r) => !r.same).reduce((sum, r) => sum + r.bytes, 0);
  console.log(`store census at "${label}": ${census.id}, ${census.length} rows, ${(total / 1048576).toFixed(2)} MiB in ${census.rows.length} arrays`);
  for (const r of census.rows.sort((a, b) => b.bytes - a.bytes)) {
    console.log(`  ${(r.bytes / 1048576).toFixed(3).padStart(8)} MiB  ${r.type.padEnd(13)} ${r.name}${r.same ? ` (same bytes as ${r.same})` : ''}`);
  }
}

// The renderer's allocator dumps of one memory-infra dump: the size of each dump two levels deep
// (e.g. "partition_alloc/partitions", "canvas/ResourceProvider"), largest first.
async function printMemoryDump(page, label) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['disabled-by-default-memory-infra'], memoryDumpConfig: { triggers: [] } },
    transferMode: 'ReportEvents' });
  await cdp.send('Tracing.requestMemoryDump', { deterministic: args['memory-dumps'] !== 'live', levelOfDetail: 'detailed' });
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.end');
  await done;
  await cdp.detach();
  const size = (dump) => Number.parseInt(dump?.attrs?.size?.value ?? '0', 16) || 0;
  for (const event of events.filter((e) => e.ph === 'v' && e.args?.dumps?.allocators)) {
    const allocators = event.args.dumps.allocators;
    const sums = new Map();
    for (const [name, dump] of Object.entries(allocators)) {
      const parts = name.split('/');
      // Sizes of the dumps two levels deep, or of the top one where it has no such children.
      if (parts.length === 2 || (parts.length === 1 && !Object.keys(allocators).some((n) => n.startsWith(`${name}/`)))) {
        const key = parts.slice(0, 2).join('/').replace(/0x[0-9a-f]+/g, '*');
        sums.set(key, (sums.get(key) ?? 0) + size(dump));
      }
    }
    const top = [...sums].sort((a, b) => b[1] - a[1]).filter(([, bytes]) => bytes >= 1048576).slice(0, 18);
    if (top.length === 0) continue;
    console.log(`memory dump at "${label}" (pid ${event.pid}): ${top.map(([n, b]) => `${n} ${mib(b)}`).join(', ')}`);
  }
}

// Each boat's import as a whole native process: wall time and peak memory.
function nativeParses(files) {
  const candidates = [process.env.TW_IMPORT_FILE, join(ROOT, 'build/app/bench/tw_import_file'), join(ROOT, 'build/bench/bench/tw_import_file')];
  const cli = candidates.find((path) => path && existsSync(path));
  if (!cli) return null;
  const work = mkdtempSync(join(tmpdir(), 'tw-fleet-native-'));
  try {
    return files.map((file) => {
      const peakFile = join(work, 'peak');
      const t0 = process.hrtime.bigint();
      const run = spawnSync(cli, ['sailgp-csv', file.path, '/dev/null'], { env: { ...process.env, TW_PEAK_RSS_FILE: peakFile }, encoding: 'utf8' });
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (run.status !== 0) throw new Error(`${cli} ${file.path}: ${run.stderr || run.status}`);
      const peak = existsSync(peakFile) ? Number(readFileSync(peakFile, 'utf8').trim().split(/\s+/)[0]) : 0;
      return { ms, peak };
    });
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// A CPU profile of the page (0.5 ms samples) from now; the answer writes it to `path` (nothing
// without a path).
async function profilePage(page, path) {
  if (!path) return async () => {};
  const stop = await startPageProfile(page);
  return async () => writeFileSync(path, JSON.stringify(await stop()));
}

// The page's JavaScript allocations sampled from now on, every 64 KiB on average, those a collection
// freed too; the function it gives stops it and prints the sites by the bytes they allocated.
async function startAllocationSampling(page, what = 'from the drop to every boat drawn') {
  if (!ALLOC_SAMPLING) return async () => {};
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.startSampling', { samplingInterval: 65536, includeObjectsCollectedByMajorGC: true,
    includeObjectsCollectedByMinorGC: true });
  return async () => {
    const { profile } = await cdp.send('HeapProfiler.stopSampling');
    await cdp.detach();
    const own = new Map();
    let total = 0;
    const walk = (node) => {
      const f = node.callFrame;
      const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop().split('?')[0]}:${f.lineNumber + 1}`;
      own.set(name, (own.get(name) ?? 0) + node.selfSize);
      total += node.selfSize;
      for (const child of node.children) walk(child);
    };
    walk(profile.head);
    console.log(`page JavaScript allocations ${what} (sampled): ${mib(total)}, by site:`);
    for (const [name, bytes] of [...own].sort((a, b) => b[1] - a[1]).slice(0, 30)) console.log(`  ${name.padEnd(70)} ${mib(bytes)}`);
  };
}

// The log cache's SW2 files, copied into `into`.
function copySavedLogs(cacheDir, into) {
  mkdirSync(into, { recursive: true });
  for (const name of readdirSync(cacheDir)) if (name.endsWith('.sw2')) copyFileSync(join(cacheDir, name), join(into, name));
}

// Every Track window payload the page's module answers, followed through a weak reference: its
// buffer's bytes until it is collected or detached. A sampler in the page keeps the most at once.
async function startPayloadCensus(page, url) {
  await page.evaluate(async (moduleUrl) => {
    const wasm = await import(moduleUrl);
    const census = { refs: [], made: 0, most: { count: 0, bytes: 0 } };
    census.now = () => {
      census.refs = census.refs.filter((ref) => ref.deref() !== undefined);
      const held = census.refs.map((ref) => ref.deref().byteLength).filter((n) => n > 0);
      return { count: held.length, bytes: held.reduce((a, b) => a + b, 0), objects: census.refs.length };
    };
    census.sample = () => {
      const now = census.now();
      if (now.bytes > census.most.bytes) census.most = now;
      return now;
    };
    // The largest answer's packed bytes by column key over its levels and by level.
    census.largest = null;
    census.describe = (bytes) => {
      if (census.largest && census.largest.bytes >= bytes.byteLength) return;
      try {
        const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        const metadata = JSON.parse(new TextDecoder().decode(bytes.subarray(16, 16 + view.getUint32(8, true))));
        const byKey = {};
        const byLevel = {};
        for (const log of metadata.logs ?? []) {
          for (const level of log.lods ?? []) {
            for (const [group, columns] of [['', level.columns], ['bounds.', level.bounds]]) {
              for (const [key, column] of Object.entries(columns ?? {})) {
                const n = Number(column?.bytes?.byteLength);
                if (!Number.isFinite(n)) continue;
                byKey[group + key] = (byKey[group + key] ?? 0) + n;
                byLevel[level.lod] = (byLevel[level.lod] ?? 0) + n;
              }
            }
          }
        }
        census.largest = { bytes: bytes.byteLength, packed: view.getUint32(12, true), byKey, byLevel };
      } catch {
        // an answer that is not an envelope is counted, not described
      }
    };
    const inner = wasm.CoreSessionWasmHost.prototype.call;
    wasm.CoreSessionWasmHost.prototype.call = function counted(...list) {
      const answer = inner.apply(this, list);
      if (list[0] === 'prepareTrackWindowPayloadPacked' && answer?.buffer) {
        census.made += 1;
        census.refs.push(new WeakRef(answer.buffer));
        census.describe(answer);
        queueMicrotask(census.sample);
      }
      return answer;
    };
    setInterval(census.sample, 50);
    globalThis.__TW_PAYLOAD_CENSUS__ = census;
  }, url);
}

async function takePayloadCensus(page, label, collect) {
  const mibOf = (n) => `${(n / 1048576).toFixed(1)} MiB`;
  const before = await page.evaluate(() => {
    const c = globalThis.__TW_PAYLOAD_CENSUS__;
    const now = c.sample();
    const most = c.most;
    c.most = { count: 0, bytes: 0 };
    const largest = c.largest;
    c.largest = null;
    return { now, most, made: c.made, largest };
  });
  const line = `${label.padEnd(12)} made ${before.made}; now ${before.now.count} (${mibOf(before.now.bytes)}), `
    + `most ${before.most.count} (${mibOf(before.most.bytes)})`;
  const big = before.largest;
  let detail = '';
  if (big) {
    const parts = (o) => Object.entries(o).sort((a, b) => b[1] - a[1]).map(([k, n]) => `${k} ${mibOf(n)}`).join(', ');
    detail = `\n    largest made ${mibOf(big.bytes)} (packed ${mibOf(big.packed)}): by column ${parts(big.byKey)}; by level ${parts(big.byLevel)}`;
  }
  // A collection would change what the later steps hold: only after the last one.
  if (!collect) return line + detail;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.detach();
  const after = await page.evaluate(() => new Promise((done) => setTimeout(() => done(globalThis.__TW_PAYLOAD_CENSUS__.now()), 0)));
  return `${line}; reachable after a collection ${after.count} (${mibOf(after.bytes)})${detail}`;
}

// The page's JavaScript heap, after a collection, as DevTools writes it.
async function writeHeapSnapshot(page, path) {
  const cdp = await page.context().newCDPSession(page);
  const out = openSync(path, 'w');
  try {
    cdp.on('HeapProfiler.addHeapSnapshotChunk', ({ chunk }) => writeSync(out, chunk));
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  } finally {
    closeSync(out);
    await cdp.detach();
  }
}

// The renderer main thread's complete events of a trace, summed by name (self time: each event less
// the events nested in it), a move's share of the 20 largest.
function printTraceSummary(events, moves) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain'
    && events.some((x) => x.pid === e.pid && x.name === 'FireAnimationFrame'));
  if (!main) return;
  const spans = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur > 0)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  for (const e of spans) {
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    if (stack.length) self.set(stack.at(-1).name, (self.get(stack.at(-1).name) ?? 0) - e.dur);
    self.set(e.name, (self.get(e.name) ?? 0) + e.dur);
    stack.push(e);
  }
  console.log('renderer main thread during the drag, self time a move by event:');
  for (const [name, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`  ${name.padEnd(40)} ${(us / 1000 / moves).toFixed(2)} ms`);
}

// A CPU profile of the page, 0.5 ms samples: started now, stopped (and its profile returned) by the function it gives.
async function startPageProfile(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
  await cdp.send('Profiler.start');
  return async () => {
    const { profile } = await cdp.send('Profiler.stop');
    await cdp.detach();
    return profile;
  };
}

const work = mkdtempSync(join(tmpdir(), 'tw-fleet-'));
let app = null;
// Stopped from outside, the program, the browser and the files go too.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    // A program still starting has no `app` yet.
    stopRunningPrograms();
    await app?.stop().catch(() => {});
    rmSync(work, { recursive: true, force: true });
    process.exit(130);
  });
}
try {
  const t0 = Date.now();
  const files = writeFleet(join(ROOT, 'test-data/real-logs/sailgp'), work, { boats: BOATS, hours: HOURS });
  const bytes = files.reduce((sum, f) => sum + statSync(f.path).size, 0);
  console.log(`${BOATS} boats x ${HOURS} h at 10 Hz: ${files[0].rows} rows a boat, ${mib(bytes)} of CSV, written in ${seconds(Date.now() - t0)}`);
  phase('native parses');
  const native = nativeParses(files);
  if (native) {
    const ms = native.map((n) => n.ms);
    console.log(`native parse a boat (tw_import_file sailgp-csv, whole process): median ${seconds(quantile(ms, 0.5))}, `
      + `slowest ${seconds(Math.max(...ms))}, peak ${mib(Math.max(...native.map((n) => n.peak)))}`);
  } else {
    console.log('native parse: tw_import_file not built (cmake -S . -B build/app -DTW_BUILD_BENCH=ON, then its target tw_import_file)');
  }

  const tilePort = await closedLoopbackPort();
  app = await startServedApp('fleet-bench', { serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  const peaks = { program: 0, page: 0, atOnce: 0 };
  // The peaks of each step, in the order the steps came.
  const stepPeaks = new Map();
  let renderers = [];
  let samples = 0;
  const sample = () => {
    if (samples % 10 === 0) renderers = rendererPids(app.profile);
    samples += 1;
    const program = rssOf(app.server.pid);
    const { pid: pagePid, rss: pageRss } = largestRenderer(renderers);
    peaks.program = Math.max(peaks.program, program);
    if (pageRss > peaks.page) peaks.pageKinds = residentKindsOf(pagePid);
    peaks.page = Math.max(peaks.page, pageRss);
    peaks.atOnce = Math.max(peaks.atOnce, program + pageRss);
    const atStep = stepPeaks.get(currentStep) ?? { program: 0, page: 0 };
    stepPeaks.set(currentStep, { program: Math.max(atStep.program, program), page: Math.max(atStep.page, pageRss) });
  };
  const sampler = setInterval(sample, 200);
  if (CANVAS_CALLS) {
    await app.context.addInitScript(() => {
      const calls = new Map();
      const proto = CanvasRenderingContext2D.prototype;
      for (const name of Object.getOwnPropertyNames(proto)) {
        const d = Object.getOwnPropertyDescriptor(proto, name);
        if (typeof d.value !== 'function' || name === 'constructor') continue;
        const original = d.value;
        proto[name] = function counted(...rest) {
          if (globalThis.__twCountCalls) calls.set(name, (calls.get(name) ?? 0) + 1);
          return original.apply(this, rest);
        };
      }
      globalThis.__twCanvasCalls = () => [...calls].sort((a, b) => b[1] - a[1]);
    });
  }
  if (PAGE_CORES > 0) {
    await app.context.addInitScript((n) => {
      Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { get: () => n });
    }, PAGE_CORES);
  }
  if (CANVASES) {
    await app.context.addInitScript(() => {
      const made = [];
      const create = Document.prototype.createElement;
      Document.prototype.createElement = function createElementCounted(name, ...rest) {
        const element = create.call(this, name, ...rest);
        if (String(name).toLowerCase() === 'canvas') {
          const callers = (new Error().stack ?? '').split('\n').slice(2, 6)
            .map((line) => line.trim().replace(/^at /, '').replace(/\s*\(?\S*\/([^/]+?):(\d+):\d+\)?$/, '@$1:$2')).join(' < ');
          made.push({ ref: new WeakRef(element), callers });
        }
        return element;
      };
      globalThis.__twCanvasCensus = () => {
        const by = new Map();
        for (const { ref, callers } of made) {
          const canvas = ref.deref();
          if (!canvas) continue;
          const entry = by.get(callers) ?? { callers, count: 0, bytes: 0 };
          entry.count += 1;
          entry.bytes += canvas.width * canvas.height * 4;
          by.set(callers, entry);
        }
        return [...by.values()].sort((a, b) => b.bytes - a.bytes);
      };
    });
  }
  if (!DEVTOOLS_COPIES && !(await keepNoResponseCopies(app.context))) {
    console.log('network inspector copies: Playwright\'s sessions not reached, the page\'s figures hold them');
  }
  const { page } = await openMainWindow(app.context, app.server.url);
  // Where the memory is after each step: the program's and the page's resident memory, and in the
  // page the WebAssembly module's allocations (the session's logs) and the JavaScript heap.
  const held = [];
  // The module as the page imported it: in the scripts' folder of the page's entry, without the
  // entry's build query.
  const moduleUrl = await page.evaluate(() => {
    const boot = document.querySelector('script[type="module"][src*="web-bootstrap.mjs"]')?.src;
    return boot ? new URL('../wasm/tillerwise/tillerwise_wasm.js', boot).href.split('?')[0] : null;
  });
  const snapshot = async (label) => {
    const inPage = await page.evaluate(async (url) => {
      let figures = null;
      try { figures = url ? (await import(url)).memoryFigures?.() : null; } catch { /* not loaded yet */ }
      // The typed arrays of the page's store of the open logs' columns, each buffer counted once.
      const store = globalThis.__TW_APP__?.session?.logStore;
      const buffers = new Set();
      const add = (array) => { if (ArrayBuffer.isView(array)) buffers.add(array.buffer); };
      for (const id of store?.getAllLogIds?.() ?? []) {
        const p = store.get(id);
        for (const group of [p?.columns, p?.values, p?.derived]) Object.values(group ?? {}).forEach(add);
        // A series the store has not copied yet reads undefined.
        for (const s of Object.values(p?.subsets ?? {})) if (s) [s.idx, s.ts, s.val].forEach(add);
        for (const v of Object.values(p?.multiscale?.values ?? {})) {
          for (const l of Object.values(v.levels ?? {})) [l.ts, l.val, l.rowIdx].forEach(add);
        }
      }
      const storeBytes = [...buffers].reduce((sum, b) => sum + b.byteLength, 0);
      return { wasm: figures?.wasmAllocatedBytes ?? 0, wasmHeap: figures?.wasmHeapBytes ?? 0, js: performance.memory?.usedJSHeapSize ?? 0, store: storeBytes };
    }, moduleUrl).catch((e) => { phase(`snapshot: ${e.message}`); return { wasm: 0, wasmHeap: 0, js: 0, store: 0 }; });
    if (CANVASES) {
      const census = await page.evaluate(() => globalThis.__twCanvasCensus?.() ?? []).catch(() => []);
      const total = census.reduce((sum, c) => sum + c.bytes, 0);
      console.log(`canvases alive at "${label}": ${census.reduce((n, c) => n + c.count, 0)}, ${mib(total)}`);
      for (const c of census) console.log(`  ${String(c.count).padStart(4)} ${mib(c.bytes).padStart(8)}  ${c.callers}`);
    }
    if (MEMORY_DUMPS) await printMemoryDump(page, label);
    if (STORE_CENSUS && (label === 'opened' || label === 'settled')) await printStoreCensus(page, label);
    renderers = rendererPids(app.profile);
    const largest = largestRenderer(renderers);
    held.push({ label, program: rssOf(app.server.pid), page: largest.rss, pageKinds: residentKindsOf(largest.pid), ...inPage });
    if (PAYLOAD_CENSUS && label !== 'start') censusLines.push(await takePayloadCensus(page, label, label === 'scrubbed'));
    if (HEAP_SNAPSHOTS && label !== 'start') await writeHeapSnapshot(page, join(HEAP_SNAPSHOTS, `${label.replaceAll(' ', '-')}.heapsnapshot`));
  };
  const censusLines = [];
  await snapshot('start');
  if (PAYLOAD_CENSUS) await startPayloadCensus(page, moduleUrl);
  if (MEMORY_GROWTH) {
    // Wraps the calls of the module's session host and track scene store: a call after which the
    // module's memory is larger is recorded with the figures before and after it.
    await page.evaluate(async (url) => {
      const wasm = await import(url);
      const growth = [];
      globalThis.__TW_MEMORY_GROWTH__ = growth;
      // The module's progress reports during a call, each with the figures then: the report after
      // which the most was allocated, and the first after which the memory had grown.
      let reports = null;
      let hook = globalThis.__TW_CORE_OPERATION_PROGRESS__;
      Object.defineProperty(globalThis, '__TW_CORE_OPERATION_PROGRESS__', {
        configurable: true,
        get: () => (text) => {
          if (reports) {
            try {
              const f = wasm.memoryFigures();
              const stage = (() => { try { const r = JSON.parse(text); return [r.phase ?? r.stage ?? r.step, r.logId].filter(Boolean).join(' '); } catch { return text.slice(0, 60); } })();
              reports.push({ stage, allocated: f.wasmAllocatedBytes, heap: f.wasmHeapBytes });
            } catch { /* not loaded */ }
          }
          return typeof hook === 'function' ? hook(text) : undefined;
        },
        set: (value) => { hook = value; },
      });
      const wrap = (owner, name, label) => {
        const inner = owner[name];
        owner[name] = function wrapped(...list) {
          let before;
          try { before = wasm.memoryFigures(); } catch { return inner.apply(this, list); }
          if (list[0] === 'prepareTrackWindowPayloadPacked') {
            const text = typeof list[1] === 'string' ? list[1] : new TextDecoder().decode(list[1]);
            if (globalThis.__TW_FIRST_TRACK_REQUEST__ === undefined) globalThis.__TW_FIRST_TRACK_REQUEST__ = text;
            (globalThis.__TW_TRACK_REQUESTS__ ??= []).push(text);
          }
          if (list[0] === 'applyAnalysisControlIntentJson') {
            const text = typeof list[1] === 'string' ? list[1] : new TextDecoder().decode(list[1]);
            (globalThis.__TW_SELECTION_REQUESTS__ ??= []).push(text);
          }
          const outer = reports;
          reports = [];
          try {
            return inner.apply(this, list);
          } finally {
            const after = wasm.memoryFigures();
            const seen = reports;
            reports = outer;
            if (after.wasmHeapBytes > before.wasmHeapBytes) {
              const most = seen.reduce((m, r) => (m && m.allocated >= r.allocated ? m : r), null);
              const grown = seen.find((r) => r.heap > before.wasmHeapBytes) ?? null;
              growth.push({ call: label(list), heapBefore: before.wasmHeapBytes, heapAfter: after.wasmHeapBytes,
                allocatedBefore: before.wasmAllocatedBytes, allocatedAfter: after.wasmAllocatedBytes, most, grown,
                stages: seen.map((r) => `${r.stage} ${(r.allocated / 1048576).toFixed(0)}/${(r.heap / 1048576).toFixed(0)}`) });
            }
          }
        };
      };
      wrap(wasm.CoreSessionWasmHost.prototype, 'call', (list) => `session ${list[0]}`);
      for (const name of ['install', 'preparePacked']) wrap(wasm.TrackWindowSceneStore.prototype, name, () => `track store ${name}`);
    }, moduleUrl);
  }
  // The map's tile requests, which all fail: how many one drag asks for.
  let tileRequests = 0;
  let allTileRequests = 0;
  let counting = false;
  const tileOrigin = `http://127.0.0.1:${tilePort}`;
  app.context.on('request', (request) => {
    if (!request.url().startsWith(tileOrigin)) return;
    allTileRequests += 1;
    if (counting) tileRequests += 1;
  });

  phase('drop');
  const endAllocationSampling = DRAG_ALLOC_SAMPLING ? async () => {} : await startAllocationSampling(page);
  const endImportProfile = await profilePage(page, IMPORT_PROFILE);
  const drop = Date.now();
  await dropFilePaths(page, files.map((f) => f.path));
  await answerDialogsUntilImported(page, BOATS, WAIT);
  const imported = Date.now() - drop;
  await endImportProfile();
  await snapshot('imported');
  if (KEEP_CACHE) {
    copySavedLogs(cacheDirOf(app.home), KEEP_CACHE);
    const records = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.catalogLogs());
    writeFileSync(join(KEEP_CACHE, 'library.json'), JSON.stringify(records, null, 1));
  }

  phase('open all');
  const seqBeforeOpen = await page.evaluate(() => globalThis.__TW_APP__.debugController.getLogSnapshot().nextSeq - 1);
  const endOpenProfile = await profilePage(page, OPEN_PROFILE);
  const openStart = Date.now();
  await page.click('.library-select-toggle');
  await page.click('.library-select-all');
  await page.click('.library-selection-open');
  await answerDialogsUntil(page, (n) => {
    const app = globalThis.__TW_APP__;
    return app.session.getOpenLogIds().length === n && !document.querySelector('#logSidebarList .library-row[data-state="opening"]')
      && !app.windControl.state.isInProgress();
  }, BOATS, WAIT);
  const opened = Date.now() - openStart;
  await endOpenProfile();
  // The wind settlements of the opening (its debug lines since it began).
  const settlements = await page.evaluate((afterSeq) => globalThis.__TW_APP__.debugController.getLogSnapshot({ afterSeq }).entries
    .filter((entry) => entry.raw.includes('resident_wind_settled')).length, seqBeforeOpen);
  await page.click('.library-select-toggle');
  await snapshot('opened');
  if (SHOTS) {
    // The windows' redraws after the analysis settled.
    await page.waitForTimeout(2000);
    await page.screenshot({ path: join(SHOTS, 'fleet-opened.png') });
  }

  // The Track window shown alone; done when a settled frame draws every boat.
  await page.evaluate(() => {
    globalThis.__fleetFrames = [];
    globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__fleetFrames.push({ ...event, at: performance.now() }));
  });
  phase('Track window');
  const stopTrackProfile = TRACK_PROFILE ? await startPageProfile(page) : null;
  // With the profile, the in-page core's progress records (each a stage's start) are timed too.
  if (TRACK_PROFILE) {
    await page.evaluate(() => {
      const records = [];
      globalThis.__fleetStages = records;
      globalThis.__TW_CORE_OPERATION_PROGRESS__ = (text) => {
        try { records.push({ at: performance.now(), stage: JSON.parse(text).stage }); } catch { /* not a record */ }
      };
    });
  }
  const trackStart = Date.now();
  await showWindowAlone(page, 'trackNewWindow', { left: 1, top: 1, width: 70, height: 80 }, { toggle: '#showTrackNew' });
  await page.waitForFunction((n) => globalThis.__fleetFrames.some((e) => e.pass === 'slow' && e.status === 'presented' && e.drawnLogCount === n),
    BOATS, { timeout: WAIT.timeout });
  const drawn = Date.now() - trackStart;
  await endAllocationSampling();
  if (stopTrackProfile) {
    const profile = await stopTrackProfile();
    writeFileSync(TRACK_PROFILE, JSON.stringify(profile));
    printProfileSummary(profile, `page CPU profile of the Track window's first draw (workers: ${page.workers().map((w) => w.url().split('/').pop().split('?')[0]).join(', ') || 'none'}), self time by function`);
    // Each stage's time: from its record to the next one (gaps of a second or more are left out).
    const stages = await page.evaluate(() => {
      delete globalThis.__TW_CORE_OPERATION_PROGRESS__;
      const sums = new Map();
      const list = globalThis.__fleetStages;
      for (let i = 0; i + 1 < list.length; i += 1) {
        const gap = list[i + 1].at - list[i].at;
        if (gap < 1000) sums.set(list[i].stage, (sums.get(list[i].stage) ?? 0) + gap);
      }
      return { count: list.length, sums: [...sums].sort((a, b) => b[1] - a[1]), list };
    });
    writeFileSync(TRACK_PROFILE.replace(/(\.cpuprofile)?$/, '.stages.json'), JSON.stringify(stages.list));
    console.log(`in-page core stages of the Track window's first draw (${stages.count} progress records), time to the next record:`);
    for (const [stage, ms] of stages.sums.slice(0, 20)) console.log(`  ${stage.padEnd(40)} ${ms.toFixed(1)} ms`);
  }
  await snapshot('track drawn');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'fleet-track.png') });

  // The time slider's end thumb dragged leftwards, one pointer move per frame. Each move's time runs
  // from its event to the next fast frame presented (its paint done), and to the end of the task
  // that painted it: the fast frames are painted in an animation frame, whose rendering update then
  // rasterises the canvases it changed (the track canvas and the layers the browser composites under it).
  // Each move's time is also split where the page first sees it: the browser holds a pointer move
  // until the input of the next frame it starts, then the page paints the fast frame.
  // With --keep-shots, the Track canvas of a few fast frames is kept as well, named by the end
  // thumb's value, so that the frames of two builds can be compared pixel by pixel.
  await page.evaluate((keep) => {
    const watch = { pending: null, dispatched: 0, times: [], waits: [], own: [], rendered: [], missed: 0, frames: [], settled: 0 };
    const endInput = document.querySelector('input[aria-label="End time"]');
    const after = new MessageChannel();
    const waiting = [];
    after.port1.onmessage = () => {
      const since = waiting.shift();
      if (since !== undefined) watch.rendered.push(performance.now() - since);
    };
    window.addEventListener('pointermove', (event) => {
      if (watch.pending !== null) watch.missed += 1;
      watch.pending = event.timeStamp;
      watch.dispatched = performance.now();
    }, { capture: true });
    globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => {
      if (event.pass === 'slow' && event.status === 'presented') watch.settled += 1;
      if (event.pass !== 'fast' || event.status !== 'presented' || watch.pending === null) return;
      watch.times.push(performance.now() - watch.pending);
      watch.waits.push(watch.dispatched - watch.pending);
      watch.own.push(performance.now() - watch.dispatched);
      if (keep && watch.times.length % 30 === 0) {
        watch.frames.push({ end: endInput.value, png: document.getElementById('trackNewCanvas').toDataURL('image/png') });
      }
      waiting.push(watch.pending);
      after.port2.postMessage(0);
      watch.pending = null;
    });
    globalThis.__fleetScrub = watch;
  }, Boolean(SHOTS));
  const box = await page.locator('input[aria-label="End time"]').boundingBox();
  const y = box.y + box.height / 2;
  let x = box.x + box.width - 6;
  phase('scrub');
  const tracing = TRACE ? await page.context().newCDPSession(page) : null;
  const traceEvents = [];
  if (tracing) {
    tracing.on('Tracing.dataCollected', ({ value }) => traceEvents.push(...value));
    await tracing.send('Tracing.start', { traceConfig: { includedCategories: TRACE_CATEGORIES.split(',') }, transferMode: 'ReportEvents' });
    await tracing.send('Profiler.enable');
    await tracing.send('Profiler.setSamplingInterval', { interval: 200 });
    await tracing.send('Profiler.start');
  }
  counting = true;
  if (CANVAS_CALLS) await page.evaluate(() => { globalThis.__twCountCalls = true; });
  await page.mouse.move(x, y);
  await page.mouse.down();
  const endDragSampling = DRAG_ALLOC_SAMPLING ? await startAllocationSampling(page, `of the drag's ${MOVES} moves`) : async () => {};
  const step = (box.width * 0.7) / MOVES;
  for (let k = 0; k < MOVES; k += 1) {
    x -= step;
    await page.mouse.move(x, y);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
  }
  const settledBefore = await page.evaluate(() => globalThis.__fleetScrub.settled);
  await endDragSampling();
  if (CANVAS_CALLS) {
    const calls = await page.evaluate(() => { globalThis.__twCountCalls = false; return globalThis.__twCanvasCalls(); });
    console.log(`2D context calls a move of the drag: ${calls.map(([n, c]) => `${n} ${(c / MOVES).toFixed(1)}`).join(', ')}`);
  }
  // What the page holds with the thumb still held, after the last move's frame.
  await snapshot('dragging');
  await page.mouse.up();
  await page.waitForTimeout(500);
  counting = false;
  if (tracing) {
    const { profile } = await tracing.send('Profiler.stop');
    writeFileSync(TRACE.replace(/(\.json)?$/, '.cpuprofile'), JSON.stringify(profile));
    printProfileSummary(profile, 'page CPU profile of the drag, self time a move by function', MOVES);
    const done = new Promise((r) => tracing.once('Tracing.tracingComplete', r));
    await tracing.send('Tracing.end');
    await done;
    writeFileSync(TRACE, JSON.stringify({ traceEvents }));
    printTraceSummary(traceEvents, MOVES);
  }
  const scrub = await page.evaluate(() => globalThis.__fleetScrub);
  await snapshot('scrubbed');
  if (SHOTS) {
    await page.screenshot({ path: join(SHOTS, 'fleet-scrubbed.png') });
    for (const { end, png } of scrub.frames) {
      writeFileSync(join(SHOTS, `fleet-drag-${end}.png`), Buffer.from(png.slice(png.indexOf(',') + 1), 'base64'));
    }
  }
  // The settled frame that follows the drag, and what the page holds then.
  phase('settled');
  await page.waitForFunction((before) => globalThis.__fleetScrub.settled > before, settledBefore, { timeout: 15000 })
    .catch(() => phase('no settled frame after the drag'));
  await snapshot('settled');
  if (IDLE_SNAPSHOT) {
    phase('idle');
    await page.waitForTimeout(11000);
    await snapshot('idle');
  }
  sample();
  clearInterval(sampler);
  if (KEEP_LOG) writeFileSync(KEEP_LOG, `${(await page.evaluate(() => globalThis.__TW_APP__.debugController.getLogSnapshot().entries.map((e) => e.raw))).join('\n')}\n`);

  console.log(`drop -> "Imported" ${seconds(imported)}, open all ${seconds(opened)}, Track window -> all drawn ${seconds(drawn)}, `
    + `total ${seconds(imported + opened + drawn)}`);
  console.log(`open all: ${settlements} wind settlement${settlements === 1 ? '' : 's'}`);
  if (native) {
    const perBoat = imported / BOATS;
    console.log(`import a boat through the page (drop -> "Imported" over the boats) ${seconds(perBoat)}, `
      + `${(perBoat / quantile(native.map((n) => n.ms), 0.5)).toFixed(2)}x the native parse`);
  }
  console.log(`scrub: ${MOVES} pointer moves, ${scrub.times.length} fast frames (${scrub.missed} moves without their own), `
    + `pointer move -> frame p50 ${quantile(scrub.times, 0.5).toFixed(0)} ms / p95 ${quantile(scrub.times, 0.95).toFixed(0)} ms, `
    + `-> frame rendered p50 ${quantile(scrub.rendered, 0.5).toFixed(0)} ms / p95 ${quantile(scrub.rendered, 0.95).toFixed(0)} ms; `
    + `tile requests during the drag ${tileRequests} (${allTileRequests} in the run)`);
  console.log(`  of which the browser holds the move until its frame's input p50 ${quantile(scrub.waits, 0.5).toFixed(0)} ms / `
    + `p95 ${quantile(scrub.waits, 0.95).toFixed(0)} ms, and the page takes from its dispatch to the fast frame p50 `
    + `${quantile(scrub.own, 0.5).toFixed(0)} ms / p95 ${quantile(scrub.own, 0.95).toFixed(0)} ms`);
  console.log(`peak resident memory: program ${mib(peaks.program)}, page (renderer) ${mib(peaks.page)}, `
    + `together ${mib((peaks.program + peaks.page) / BOATS)} a boat; both at one sample ${mib(peaks.atOnce)}, `
    + `${mib(peaks.atOnce / BOATS)} a boat`);
  if (peaks.pageKinds) console.log(`  the page's peak by kind: ${residentKinds(peaks.pageKinds)}`);
  console.log(`  by step (program / page): ${[...stepPeaks].map(([name, p]) => `${name} ${mib(p.program)} / ${mib(p.page)}`).join(', ')}`);
  console.log('held after each step (resident program / page; in the page: module allocations / module memory / JavaScript heap / '
    + 'the store\'s column arrays):');
  for (const h of held) {
    console.log(`  ${h.label.padEnd(12)} program ${mib(h.program)}, page ${mib(h.page)}; module ${mib(h.wasm)} of ${mib(h.wasmHeap)}, `
      + `JavaScript ${mib(h.js)}, store ${mib(h.store)}`);
  }
  console.log(`the page by kind (resident): ${held.map((h) => `${h.label} ${residentKinds(h.pageKinds)}`).join('; ')}`);
  if (MEMORY_GROWTH) {
    const growth = await page.evaluate(() => globalThis.__TW_MEMORY_GROWTH__ ?? []);
    if (KEEP_TRACK_REQUEST) {
      writeFileSync(KEEP_TRACK_REQUEST, await page.evaluate(() => globalThis.__TW_FIRST_TRACK_REQUEST__ ?? ''));
      // Every Track request in turn, one a line.
      writeFileSync(`${KEEP_TRACK_REQUEST}.all`, (await page.evaluate(() => globalThis.__TW_TRACK_REQUESTS__ ?? [])).join('\n'));
    }
    if (KEEP_SELECTION_REQUESTS) {
      writeFileSync(KEEP_SELECTION_REQUESTS, (await page.evaluate(() => globalThis.__TW_SELECTION_REQUESTS__ ?? [])).join('\n'));
    }
    console.log('calls that grew the module\'s memory (memory before -> after; allocations before -> after):');
    for (const g of growth) {
      console.log(`  ${g.call.padEnd(44)} ${mib(g.heapBefore)} -> ${mib(g.heapAfter)}; ${mib(g.allocatedBefore)} -> ${mib(g.allocatedAfter)}`
        + (g.most ? `; most allocated at a report ${mib(g.most.allocated)} (${g.most.stage})` : '')
        + (g.grown ? `; first report after the growth: ${g.grown.stage}` : ''));
      if (args['memory-growth'] === 'stages') console.log(`    ${g.stages.join(', ')}`);
    }
  }
  if (PAYLOAD_CENSUS) {
    console.log('Track window payloads in the page (with bytes now / most at once since the step before; after the last, those reachable after a collection):');
    for (const line of censusLines) console.log(`  ${line}`);
  }
  const [first, last] = [held[0], held.find((h) => h.label === 'track drawn') ?? held.at(-1)];
  console.log(`a boat once drawn (over the start): program ${mib((last.program - first.program) / BOATS)}, page ${mib((last.page - first.page) / BOATS)} `
    + `(module ${mib((last.wasm - first.wasm) / BOATS)}, JavaScript ${mib((last.js - first.js) / BOATS)}, `
    + `store ${mib((last.store - first.store) / BOATS)})`);
} finally {
  await app?.stop();
  rmSync(work, { recursive: true, force: true });
}
