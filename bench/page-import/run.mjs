// The page's import overhead: the 3 sailing NMEA logs dropped at once through the page's import
// pipeline in headless Chromium against `tillerwise-beta --serve`, the page's own time per file
// (detection, staging, registration and the rest of the page's work around the native parse)
// next to the native `parse_import_source_native` time of the same files, called in the same
// run. Usage: node bench/page-import/run.mjs [--rounds=N] [--program=PATH]
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(fileURLToPath(new URL('../../', import.meta.url)));
const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const rounds = Math.max(1, Number(args.rounds) || 3);
if (args.program) process.env.TW_NATIVE_BUILD = resolve(args.program, '../..');

const { startServe } = await import(join(ROOT, 'assets/tests/e2e/support/program.mjs'));
const { launchBrowser } = await import(join(ROOT, 'assets/tests/e2e/support/browser.mjs'));

const LOGS = process.env.TW_REAL_LOGS ?? join(ROOT, 'test-data/real-logs');
const folder = join(LOGS, 'sailing-nmea');
const files = readdirSync(folder).filter((n) => n.endsWith('.nmea')).sort().map((name) => ({ name, bytes: readFileSync(join(folder, name)) }));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length % 2 ? sorted[(sorted.length - 1) >> 1] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
};

const home = mkdtempSync(join(tmpdir(), 'tw-page-import-bench-'));
const server = await startServe({ home, port: 0 });
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(server.url);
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
  }, files.map((f) => ({ name: f.name, base64: f.bytes.toString('base64') })));

  const page_overhead = new Map(files.map((f) => [f.name, []]));
  const page_parse = new Map(files.map((f) => [f.name, []]));
  const native = new Map(files.map((f) => [f.name, []]));
  for (let round = 0; round < rounds; round += 1) {
    // A fresh pipeline and file times per round, so each round imports anew.
    const result = await page.evaluate(async (r) => {
      const pipeline = globalThis.__bench.make();
      const list = globalThis.__bench.files.map((f) => new File([f.bytes], f.name, { lastModified: 1700000000000 + r }));
      const started = performance.now();
      const answer = await pipeline.importFiles(list, { reason: 'file_drop' });
      return { answer, wallMs: performance.now() - started };
    }, round);
    if (!result.answer.ok || result.answer.added !== files.length) {
      console.log(await page.evaluate(() => globalThis.__bench.lines.join('\n')));
      throw new Error(`round ${round} imported ${JSON.stringify(result.answer)}`);
    }
    for (const t of result.answer.timings) {
      const pageMs = t.readAndPrepareMs + t.registerMs - t.nativeParseMs;
      page_overhead.get(t.file).push(pageMs);
      page_parse.get(t.file).push(t.nativeParseMs);
    }
    // The native parse of the same files, called directly on the same program.
    for (const f of files) {
      const body = JSON.stringify({ request: {
        providerId: 'nmea', fileName: f.name, bytes: Array.from(f.bytes), sourceModifiedAtMs: null, metadataPatch: {}, payloadMode: 'raw',
        addGainByKey: {}, csvMapping: null,
      } });
      const started = performance.now();
      const response = await fetch(`${server.origin}/ipc/parse_import_source_native`, {
        method: 'POST', headers: { 'x-tillerwise-ipc': '1', authorization: `Bearer ${server.token}`, 'content-type': 'application/json' }, body,
      });
      await response.arrayBuffer();
      native.get(f.name).push(performance.now() - started);
    }
    console.log(`round ${round + 1}: page wall ${result.wallMs.toFixed(1)} ms for ${files.length} files`);
  }
  let worst = 0;
  for (const f of files) {
    const overhead = median(page_overhead.get(f.name));
    const parse = median(native.get(f.name));
    const ratio = overhead / parse;
    worst = Math.max(worst, ratio);
    const inPage = median(page_parse.get(f.name));
    console.log(`${f.name}: ${(f.bytes.length / 1024).toFixed(0)} KiB, page overhead ${overhead.toFixed(1)} ms, native parse ${parse.toFixed(1)} ms `
      + `(the page's call of it ${inPage.toFixed(1)} ms), overhead/native ${ratio.toFixed(2)}x, `
      + `with the page's extra call time ${((overhead + inPage - parse) / parse).toFixed(2)}x`);
  }
  console.log(`worst page overhead / native parse: ${worst.toFixed(2)}x (target at most 1x)`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(home, { recursive: true, force: true });
}
