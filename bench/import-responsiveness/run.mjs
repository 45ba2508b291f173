// How long the page's main thread is held while a large file is imported: a 30 MB file of random
// bytes named ".csv" (refused: it is no text) and a 30 MB valid track CSV, both made here, each
// chosen through "Import logs" in headless Chromium against `tillerwise-beta --serve` of the native
// build, the import dialogs answered as a user does. Per file it prints the outcome, the wall time
// and the longest main-thread task (long-task entries) and the longest gap between two frames.
// Usage: node bench/import-responsiveness/run.mjs [--mb=30] [--program=PATH]
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(fileURLToPath(new URL('../../', import.meta.url)));
const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const megabytes = Math.max(1, Number(args.mb) || 30);
if (args.program) process.env.TW_NATIVE_BUILD = resolve(args.program, '../..');

const { startServe } = await import(join(ROOT, 'assets/tests/e2e/support/program.mjs'));
const { launchBrowser } = await import(join(ROOT, 'assets/tests/e2e/support/browser.mjs'));
const { answerDialogsUntil } = await import(join(ROOT, 'assets/tests/e2e/support/library-page.mjs'));

const SIZE = megabytes * 1024 * 1024;
const work = mkdtempSync(join(tmpdir(), 'tw-import-responsiveness-'));

// A 1 Hz track going round a 1 km circle from 2024-06-01 10:00 UTC, as many rows as fill SIZE.
function trackCsv() {
  const lines = ['timestamp,latitude,longitude,sog,cog'];
  let bytes = lines[0].length + 1;
  const start = Date.UTC(2024, 5, 1, 10, 0, 0);
  for (let i = 0; bytes < SIZE; i += 1) {
    const a = (i / 600) * 2 * Math.PI;
    const line = `${new Date(start + i * 1000).toISOString()},${(46.5 + 0.009 * Math.sin(a)).toFixed(7)},`
      + `${(6.6 + 0.013 * Math.cos(a)).toFixed(7)},${(6 + Math.sin(i / 50)).toFixed(2)},${(((a * 180) / Math.PI + 90) % 360).toFixed(1)}`;
    lines.push(line);
    bytes += line.length + 1;
  }
  return `${lines.join('\n')}\n`;
}

const files = [
  { name: 'random-bytes.csv', path: join(work, 'random-bytes.csv'), expect: /Convert this file to UTF-8 or UTF-16\./ },
  { name: 'track-30mb.csv', path: join(work, 'track-30mb.csv'), expect: /^Imported 1 new log/ },
];
writeFileSync(files[0].path, randomBytes(SIZE));
writeFileSync(files[1].path, trackCsv());

const home = mkdtempSync(join(tmpdir(), 'tw-import-responsiveness-home-'));
const server = await startServe({ home, port: 0 });
const browser = await launchBrowser();
let worst = 0;
try {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(server.url);
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready' && globalThis.__TW_APP__?.library, null, { timeout: 60000 });
  // Long tasks and frame gaps, from the moment the file is chosen.
  await page.evaluate(() => {
    const watch = { tasks: [], lastFrame: performance.now(), maxGap: 0, running: false };
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) if (watch.running) watch.tasks.push(entry.duration);
    }).observe({ type: 'longtask' });
    const frame = (now) => {
      if (watch.running) watch.maxGap = Math.max(watch.maxGap, now - watch.lastFrame);
      watch.lastFrame = now;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    globalThis.__responsiveness = watch;
  });
  for (const file of files) {
    await page.evaluate(() => {
      const watch = globalThis.__responsiveness;
      Object.assign(watch, { tasks: [], maxGap: 0, running: true, lastFrame: performance.now() });
      document.getElementById('statusBottom').textContent = '';
    });
    const started = Date.now();
    await page.setInputFiles('#importLogsInput', file.path);
    await answerDialogsUntil(page, () => {
      const text = document.getElementById('statusBottom').textContent || '';
      const notice = document.getElementById('libraryImportNotice');
      return /^(Imported|No new logs|Import failed)/.test(text) || Boolean(notice && !notice.hidden && notice.textContent.trim());
    }, null, { timeout: 600000 });
    const wallMs = Date.now() - started;
    const seen = await page.evaluate(() => {
      const watch = globalThis.__responsiveness;
      watch.running = false;
      const notice = document.getElementById('libraryImportNotice');
      return {
        longest: Math.max(0, ...watch.tasks), tasks: watch.tasks.length, maxGap: watch.maxGap,
        status: document.getElementById('statusBottom').textContent, notice: notice && !notice.hidden ? notice.textContent : '',
      };
    });
    const outcome = `${seen.status} ${seen.notice}`.replace(/\s+/g, ' ').trim();
    if (!file.expect.test(seen.status) && !file.expect.test(seen.notice)) throw new Error(`${file.name}: unexpected outcome: ${outcome}`);
    worst = Math.max(worst, seen.longest);
    console.log(`${file.name}: ${megabytes} MB, ${(wallMs / 1000).toFixed(1)} s, longest main-thread task ${seen.longest.toFixed(0)} ms `
      + `(${seen.tasks} over 50 ms), longest frame gap ${seen.maxGap.toFixed(0)} ms; ${outcome}`);
  }
  console.log(`longest main-thread task of both imports: ${worst.toFixed(0)} ms (target at most 100 ms)`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
