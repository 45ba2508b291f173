// Dropping many logs at once in headless Chromium against `tillerwise-beta --serve` (TW_NATIVE_BUILD,
// else build/native): shifted copies of a real NMEA log are dropped on the workspace, imported through
// their dialogs as a user answers them and opened one by one from the Library. Per count it prints
// the time from the drop to all imported, to all open, and each open's time (first, last, slowest),
// so that the growth with the number of logs shows.
// node bench/many-logs/run.mjs [--counts=4,8,12,16,24] [--profile=DIR]
//   --profile writes per count into DIR a CPU profile of the page's main thread (CDP Profiler)
//   and the page's debug log with the time of each line since the drop.
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { importAndOpenLogs, openMainWindow } from '../../assets/tests/e2e/support/library-page.mjs';
import { startServedApp } from '../../assets/tests/e2e/support/harness.mjs';
import { ASSETS_ROOT } from '../../assets/tests/e2e/support/static-server.mjs';
import { shiftedNmea } from '../../assets/tests/e2e/support/shifted-nmea.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const COUNTS = String(args.counts || '4,8,12,16,24').split(',').map(Number).filter((n) => n > 0);
const PROFILE = args.profile ? resolve(args.profile) : null;
const LOG = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2014-06-11.nmea');
const text = readFileSync(LOG, 'utf8');
const WAIT = { timeout: 900000 };
if (PROFILE) mkdirSync(PROFILE, { recursive: true });

const seconds = (ms) => (ms / 1000).toFixed(1);
let failed = false;
for (const count of COUNTS) {
  const logs = Array.from({ length: count }, (_, i) => ({ name: `boat-${String(i + 1).padStart(2, '0')}.nmea`, bytes: Buffer.from(i === 0 ? text : shiftedNmea(text, 25 * i, 2 * i)) }));
  const app = await startServedApp(`many-logs-${count}`);
  try {
    const { page } = await openMainWindow(app.context, app.server.url);
    const cdp = PROFILE ? await app.context.newCDPSession(page) : null;
    let t0 = Date.now();
    const logFile = PROFILE ? join(PROFILE, `drop-${count}.log`) : null;
    if (logFile) writeFileSync(logFile, '');
    const lines = { push: (line) => (logFile ? appendFileSync(logFile, `${line}\n`) : undefined) };
    if (cdp) {
      await page.exposeFunction('__manyLogsLine', (line) => lines.push(`${String(Date.now() - t0).padStart(8)} ${line}`));
      await page.evaluate(() => {
        globalThis.__TW_APP__.debugController.subscribeLogEntries((entry) => globalThis.__manyLogsLine(`[${entry.level}] ${entry.message}`));
        // The status line and the dialog shown, when they change.
        let last = '';
        setInterval(() => {
          const dialog = document.querySelector('.modal.visible, .tw-integrity-backdrop, .app-confirm-dialog:not([hidden])');
          const now = `${document.getElementById('statusBottom')?.textContent ?? ''} | dialog=${dialog ? (dialog.getAttribute('aria-label') || dialog.className) : '-'}`;
          if (now !== last) globalThis.__manyLogsLine(`[STATUS] ${now}`);
          last = now;
        }, 200);
      });
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 1000 });
      await cdp.send('Profiler.start');
    }
    t0 = Date.now();
    let imported = 0;
    let last = Date.now();
    const opens = [];
    await importAndOpenLogs(page, logs, { ...WAIT,
      onImported: () => {
        imported = Date.now() - t0;
        last = Date.now();
      },
      onOpened: () => {
        opens.push(Date.now() - last);
        last = Date.now();
        lines.push(`${String(Date.now() - t0).padStart(8)} ---- open ${opens.length} done in ${opens.at(-1)} ms`);
      } });
    const total = Date.now() - t0;
    if (cdp) {
      const { profile } = await cdp.send('Profiler.stop');
      writeFileSync(join(PROFILE, `drop-${count}.cpuprofile`), JSON.stringify(profile));
    }
    const slowest = Math.max(...opens);
    console.log(`${String(count).padStart(2)} logs: imported ${seconds(imported)} s, all open ${seconds(total)} s`
      + ` (opens: first ${seconds(opens[0])} s, last ${seconds(opens.at(-1))} s, slowest ${seconds(slowest)} s, sum ${seconds(opens.reduce((a, b) => a + b, 0))} s)`);
  } catch (error) {
    failed = true;
    console.log(`${count} logs: failed: ${error.message}`);
  } finally {
    await app.stop();
  }
}
process.exitCode = failed ? 1 : 0;
