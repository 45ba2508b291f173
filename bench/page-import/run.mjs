// The page's import road in headless Chromium against `tillerwise-beta --serve`, beside the
// native parse of the same files called directly on the same program in the same run:
// 1. the 3 sailing NMEA logs through the page's import pipeline: per file the page's own time
//    (detection, staging, registration and the rest around the parse call; a file parsed beside
//    the one before counts from the end of that one's step), the page's call of
//    `parse_import_source_native` and the direct native call; and the batch's page wall less the
//    3 direct native calls, over them;
// 2. 11 SailGP boat CSVs (the 3 real boats and copies under other boat codes) dropped on the
//    main window with every dialog answered at once: drop to the first dialog and drop to
//    "Imported", against the direct native parse of the 11 files.
// Usage: node bench/page-import/run.mjs [--rounds=N] [--program=PATH] [--trace=DIR] [--road=old]
// --trace writes a CPU profile (.cpuprofile) and the IPC timeline of the first round of each.
// --road=old has the page take its earlier IPC road for comparison: the parse and the staging
// of each file as two calls, a look at each entry after its commit, and the rewrite of its
// metadata after that.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(fileURLToPath(new URL('../../', import.meta.url)));
const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const rounds = Math.max(1, Number(args.rounds) || 3);
if (args.program) process.env.TW_NATIVE_BUILD = resolve(args.program, '../..');
const traceDir = args.trace ? resolve(args.trace) : null;
const oldRoad = args.road === 'old';

// In the page, before its scripts: the parse-and-stage command answers as a program without it
// does, the commit is sent without the metadata to write and its answer leaves out the entry's
// size.
function takeOldRoad() {
  const send = globalThis.fetch;
  const json = (value, status) => new Response(JSON.stringify(value), { status, headers: { 'content-type': 'application/json' } });
  globalThis.fetch = async (input, init) => {
    const url = String(input && input.url ? input.url : input);
    if (url.includes('/ipc/stage_import_source_native')) return json('Command stage_import_source_native not found', 404);
    if (url.includes('/ipc/commit_sw2_v4_import_stage') && init && typeof init.body === 'string') {
      const { patchedMeta, ...rest } = JSON.parse(init.body);
      init = { ...init, body: JSON.stringify(rest) };
    }
    const response = await send(input, init);
    if (!url.includes('/ipc/commit_sw2_v4_import_stage') || !response.ok) return response;
    const { size, ...rest } = await response.json();
    return json(rest, 200);
  };
}

const { startServe } = await import(join(ROOT, 'assets/tests/e2e/support/program.mjs'));
const { launchBrowser } = await import(join(ROOT, 'assets/tests/e2e/support/browser.mjs'));

const LOGS = process.env.TW_REAL_LOGS ?? join(ROOT, 'test-data/real-logs');
const nmeaFolder = join(LOGS, 'sailing-nmea');
const nmea = readdirSync(nmeaFolder).filter((n) => n.endsWith('.nmea')).sort().map((name) => ({ name, bytes: readFileSync(join(nmeaFolder, name)) }));

// The three real boats and eight copies of the two full days under other boat codes.
function sailGpFleet() {
  const real = ['CAN', 'ITA', 'USA'].map((boat) => ({ boat, text: readFileSync(join(LOGS, 'sailgp', `${boat}.csv`), 'utf8') }));
  const fleet = real.map(({ boat, text }) => ({ name: `${boat}.csv`, bytes: Buffer.from(text) }));
  ['AUS', 'DEN', 'ESP', 'FRA', 'GBR', 'NZL', 'SUI', 'GER'].forEach((boat, i) => {
    const { boat: from, text } = real[1 + (i % 2)];
    fleet.push({ name: `${boat}.csv`, bytes: Buffer.from(text.replace(new RegExp(`^${from},`, 'gm'), `${boat},`)) });
  });
  return fleet;
}
const sailgp = sailGpFleet();

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length % 2 ? sorted[(sorted.length - 1) >> 1] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
};
const range = (values, digits = 1) => `${Math.min(...values).toFixed(digits)}-${Math.max(...values).toFixed(digits)}`;

// The byte envelope of the import commands: the request's JSON beside its bytes.
function envelope(request, bytes) {
  const json = Buffer.from(JSON.stringify({ request: { ...request, bytes: [] } }));
  const head = Buffer.alloc(20);
  head.write('TWIPC001', 0, 'latin1');
  head.writeUInt32LE(json.length, 8);
  head.writeUInt32LE(1, 12);
  head.writeUInt32LE(bytes.length, 16);
  return Buffer.concat([head, json, bytes]);
}

// The native parse of one file, called directly: `form` "envelope" (raw body) or "json".
async function nativeParse(server, providerId, file, form) {
  const request = { providerId, fileName: file.name, sourceModifiedAtMs: null, metadataPatch: {}, payloadMode: 'raw', addGainByKey: {}, csvMapping: null };
  const raw = form === 'envelope';
  const body = raw ? envelope(request, file.bytes) : JSON.stringify({ request: { ...request, bytes: Array.from(file.bytes) } });
  const started = performance.now();
  const response = await fetch(`${server.origin}/ipc/parse_import_source_native`, {
    method: 'POST', body,
    headers: { 'x-tillerwise-ipc': '1', authorization: `Bearer ${server.token}`, 'content-type': raw ? 'application/octet-stream' : 'application/json' },
  });
  await response.arrayBuffer();
  if (!response.ok) throw new Error(`${file.name}: the native parse answered ${response.status}`);
  return performance.now() - started;
}

// The direct anchor takes the raw body where the program accepts it (the JSON form otherwise).
let anchorForm = 'envelope';
async function anchorParse(server, providerId, file) {
  try {
    return await nativeParse(server, providerId, file, anchorForm);
  } catch (error) {
    if (anchorForm === 'json') throw error;
    anchorForm = 'json';
    console.log('the program takes no byte envelope: the native anchor is the JSON form');
    return nativeParse(server, providerId, file, anchorForm);
  }
}

const startHome = async () => {
  const home = mkdtempSync(join(tmpdir(), 'tw-page-import-bench-'));
  const server = await startServe({ home, port: 0 });
  return { home, server, stop: async () => {
    await server.stop();
    rmSync(home, { recursive: true, force: true });
  } };
};

const browser = await launchBrowser();
try {
  // 1. The NMEA logs through the pipeline.
  const served = await startHome();
  try {
    const page = await browser.newPage();
    if (oldRoad) await page.addInitScript(takeOldRoad);
    await page.goto(served.server.url);
    await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready' && globalThis.__TW_APP__, null, { timeout: 60000 });
    await page.evaluate(async (list) => {
      const app = performance.getEntriesByType('resource').map((e) => e.name).find((n) => /\/js\/app\.js(\?|$)/.test(n));
      const { createPageImportPipeline } = await import(new URL('./imports/core/page-import-pipeline.js', app).href);
      globalThis.__bench = {
        files: list.map(({ name, base64 }) => ({ name, bytes: Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)) })),
        lines: [],
        make: () => createPageImportPipeline({
          bridge: globalThis.TillerwiseDesktopBridge, hostApplication: globalThis.__TW_APP__.hostRuntime, dialogs: {}, overlay: null,
          debugLog: (line) => globalThis.__bench.lines.push(line),
        }),
      };
    }, nmea.map((f) => ({ name: f.name, base64: f.bytes.toString('base64') })));

    const overhead = new Map(nmea.map((f) => [f.name, []]));
    const parts = new Map(nmea.map((f) => [f.name, { stage: [], register: [] }]));
    const pageCall = new Map(nmea.map((f) => [f.name, []]));
    const direct = new Map(nmea.map((f) => [f.name, []]));
    const directJson = new Map(nmea.map((f) => [f.name, []]));
    const batchOverhead = [];
    for (let round = 0; round < rounds; round += 1) {
      // A fresh pipeline and file times per round, so each round imports anew.
      const trace = traceDir && round === 0 ? await startTrace(page) : null;
      const result = await page.evaluate(async (r) => {
        const pipeline = globalThis.__bench.make();
        const list = globalThis.__bench.files.map((f) => new File([f.bytes], f.name, { lastModified: 1700000000000 + r }));
        const started = performance.now();
        const answer = await pipeline.importFiles(list, { reason: 'file_drop' });
        return { answer, wallMs: performance.now() - started };
      }, round);
      if (trace) await trace.stop(join(traceDir, 'nmea-pipeline'), { wallMs: result.wallMs });
      if (!result.answer.ok || result.answer.added !== nmea.length) {
        console.log(await page.evaluate(() => globalThis.__bench.lines.join('\n')));
        throw new Error(`round ${round} imported ${JSON.stringify(result.answer)}`);
      }
      for (const t of result.answer.timings) {
        overhead.get(t.file).push(t.readAndPrepareMs + t.registerMs - t.nativeParseMs);
        pageCall.get(t.file).push(t.nativeParseMs);
        parts.get(t.file).stage.push(t.stageMs);
        parts.get(t.file).register.push(t.registerMs);
      }
      let native = 0;
      for (const f of nmea) {
        const ms = await anchorParse(served.server, 'nmea', f);
        native += ms;
        direct.get(f.name).push(ms);
        directJson.get(f.name).push(await nativeParse(served.server, 'nmea', f, 'json'));
      }
      batchOverhead.push((result.wallMs - native) / native);
      console.log(`nmea round ${round + 1}: page wall ${result.wallMs.toFixed(1)} ms for ${nmea.length} files`);
    }
    let worstOverhead = 0;
    let worstCall = 0;
    for (const f of nmea) {
      const native = median(direct.get(f.name));
      const own = median(overhead.get(f.name));
      const call = median(pageCall.get(f.name));
      worstOverhead = Math.max(worstOverhead, own / native);
      worstCall = Math.max(worstCall, call / native);
      console.log(`${f.name}: ${(f.bytes.length / 1024).toFixed(0)} KiB, native parse ${native.toFixed(1)} ms `
        + `(JSON form ${median(directJson.get(f.name)).toFixed(1)} ms), the page's call ${call.toFixed(1)} ms (${(call / native).toFixed(2)}x), `
        + `page overhead ${own.toFixed(1)} ms (${(own / native).toFixed(2)}x: staging ${median(parts.get(f.name).stage).toFixed(1)}, `
        + `registration ${median(parts.get(f.name).register).toFixed(1)}, the rest ${(own - median(parts.get(f.name).stage) - median(parts.get(f.name).register)).toFixed(1)})`);
    }
    console.log(`worst page call / native parse: ${worstCall.toFixed(2)}x (target at most 1.2x)`);
    console.log(`worst page overhead / native parse, per file: ${worstOverhead.toFixed(2)}x`);
    console.log(`the batch's page overhead (its wall less the native parses) / the native parses: ${median(batchOverhead).toFixed(2)}x `
      + `(${range(batchOverhead, 2)}; target at most 1x)`);
    await page.close();
  } finally {
    await served.stop();
  }

  // 2. The SailGP fleet dropped on the main window.
  const toDialog = [];
  const toImported = [];
  const natives = [];
  for (let round = 0; round < rounds; round += 1) {
    const run = await startHome();
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    try {
      const page = await context.newPage();
      if (oldRoad) await page.addInitScript(takeOldRoad);
      await page.goto(run.server.url);
      await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready' && globalThis.__TW_APP__?.library, null, { timeout: 60000 });
      await page.evaluate((list) => {
        globalThis.__benchDrop = list.map(({ name, base64 }) => new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name, { lastModified: 1737255961000 }));
      }, sailgp.map((f) => ({ name: f.name, base64: f.bytes.toString('base64') })));
      const trace = traceDir && round === 0 ? await startTrace(page) : null;
      const times = await page.evaluate(() => new Promise((done, fail) => {
        const marks = { firstDialogMs: null };
        const started = performance.now();
        const status = document.getElementById('statusBottom');
        // The dialogs that came up, found from what changed (a look through the whole document
        // on every change costs the page's thread more than the changes themselves).
        const DIALOG = '.modal.visible, .tw-integrity-backdrop';
        const shown = new Set();
        const answer = (records) => {
          for (const record of records || []) {
            if (record.target.nodeType === 1) {
              const around = record.target.closest(DIALOG);
              if (around) shown.add(around);
            }
            for (const added of record.addedNodes || []) {
              if (added.nodeType !== 1) continue;
              const found = added.closest(DIALOG) || added.querySelector(DIALOG);
              if (found) shown.add(found);
            }
          }
          for (const seen of shown) if (!seen.isConnected || !seen.matches(DIALOG)) shown.delete(seen);
          let dialog = shown.values().next().value || null;
          if (!dialog && /^Imported /.test(status.textContent || '')) dialog = document.querySelector(DIALOG);
          if (dialog) {
            if (marks.firstDialogMs === null) marks.firstDialogMs = performance.now() - started;
            for (const selector of ['.import-apply', '.import-skip', 'button.primary:not([disabled])', '.tw-integrity-done']) {
              const button = dialog.querySelector(selector);
              if (button) {
                button.click();
                break;
              }
            }
          }
          if (/^Imported /.test(status.textContent || '') && !dialog) {
            observer.disconnect();
            done({ ...marks, importedMs: performance.now() - started, status: status.textContent });
          } else if (/failed|couldn/i.test(status.textContent || '')) {
            observer.disconnect();
            fail(new Error(status.textContent));
          }
        };
        // Woken by what a dialog or the status line changes (nodes, classes, a button's disabled
        // state, the status text), not by every style and text of the progress overlay: the
        // answering is the harness's own work on the page's thread.
        const observer = new MutationObserver(answer);
        observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'disabled'] });
        observer.observe(status, { subtree: true, childList: true, characterData: true });
        const transfer = new DataTransfer();
        for (const file of globalThis.__benchDrop) transfer.items.add(file);
        const target = document.getElementById('workspace');
        for (const type of ['dragenter', 'dragover', 'drop']) target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
      }));
      if (trace) await trace.stop(join(traceDir, 'sailgp-drop'), times);
      let native = 0;
      for (const f of sailgp) native += await anchorParse(run.server, 'sailgp-csv', f);
      toDialog.push(times.firstDialogMs);
      toImported.push(times.importedMs);
      natives.push(native);
      console.log(`sailgp round ${round + 1}: first dialog ${times.firstDialogMs.toFixed(1)} ms, "Imported" ${times.importedMs.toFixed(1)} ms, `
        + `native parse of the ${sailgp.length} files ${native.toFixed(1)} ms (${times.status})`);
    } finally {
      await context.close();
      await run.stop();
    }
  }
  const megabytes = sailgp.reduce((sum, f) => sum + f.bytes.length, 0) / 1048576;
  const own = toImported.map((ms, i) => (ms - natives[i]) / natives[i]);
  console.log(`sailgp ${sailgp.length} files (${megabytes.toFixed(1)} MiB): drop to first dialog ${median(toDialog).toFixed(1)} ms (${range(toDialog)}; target at most 300 ms), `
    + `drop to "Imported" ${median(toImported).toFixed(1)} ms (${range(toImported)}), native parse ${median(natives).toFixed(1)} ms, `
    + `page overhead / native parse ${median(own).toFixed(2)}x (${range(own)}; target at most 1x)`);
} finally {
  await browser.close();
}

// A CPU profile and the IPC calls of the page from now until stop(folder, marks).
async function startTrace(page) {
  const session = await page.context().newCDPSession(page);
  const calls = new Map();
  const done = [];
  session.on('Network.requestWillBeSent', ({ requestId, request, timestamp }) => {
    const match = /\/ipc\/([^?]+)/.exec(request.url);
    if (match) calls.set(requestId, { command: decodeURIComponent(match[1]), start: timestamp, sent: request.postData ? request.postData.length : null });
  });
  session.on('Network.loadingFinished', ({ requestId, timestamp, encodedDataLength }) => {
    const call = calls.get(requestId);
    if (call) done.push({ ...call, end: timestamp, received: encodedDataLength });
  });
  await session.send('Network.enable');
  await session.send('Profiler.enable');
  await session.send('Profiler.setSamplingInterval', { interval: 200 });
  await session.send('Profiler.start');
  const origin = (await session.send('Runtime.evaluate', { expression: 'performance.timeOrigin + performance.now()', returnByValue: true })).result.value;
  return {
    async stop(prefix, marks) {
      const { profile } = await session.send('Profiler.stop');
      mkdirSync(resolve(prefix, '..'), { recursive: true });
      writeFileSync(`${prefix}.cpuprofile`, JSON.stringify(profile));
      // Self time per function, from the samples.
      const byId = new Map(profile.nodes.map((node) => [node.id, node]));
      const self = new Map();
      profile.samples.forEach((id, i) => {
        const node = byId.get(id);
        const frame = node.callFrame;
        const key = `${frame.functionName || '(anonymous)'} ${frame.url.split('/').pop()}:${frame.lineNumber + 1}`;
        self.set(key, (self.get(key) || 0) + (profile.timeDeltas[i] || 0) / 1000);
      });
      const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25);
      const first = Math.min(...done.map((c) => c.start));
      const byCommand = new Map();
      for (const call of done) {
        const entry = byCommand.get(call.command) || { count: 0, ms: 0 };
        entry.count += 1;
        entry.ms += (call.end - call.start) * 1000;
        byCommand.set(call.command, entry);
      }
      const lines = [
        `marks (ms from the drop): ${JSON.stringify(marks)}`,
        `profile wall ${((profile.endTime - profile.startTime) / 1000).toFixed(1)} ms; page clock at start ${origin.toFixed(0)}`,
        'self time by function (ms):',
        ...top.map(([key, ms]) => `  ${ms.toFixed(1).padStart(8)}  ${key}`),
        'IPC commands (count, total ms):',
        ...[...byCommand.entries()].sort((a, b) => b[1].ms - a[1].ms).map(([command, e]) => `  ${String(e.count).padStart(4)} ${e.ms.toFixed(1).padStart(9)}  ${command}`),
        `IPC timeline (start ms after the first call, ${((first * 1e6 - profile.startTime) / 1000).toFixed(1)} ms into the profile; duration ms; command):`,
        ...done.sort((a, b) => a.start - b.start).map((c) => `  ${((c.start - first) * 1000).toFixed(1).padStart(9)} ${((c.end - c.start) * 1000).toFixed(1).padStart(8)}  ${c.command}`),
      ];
      writeFileSync(`${prefix}.txt`, `${lines.join('\n')}\n`);
      console.log(`trace: ${prefix}.cpuprofile, ${prefix}.txt`);
      await session.detach();
    },
  };
}
