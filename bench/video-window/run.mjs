// The video window in headless Chromium against `tillerwise-beta --serve` (TW_NATIVE_BUILD, else
// build/native): shifted copies of a real NMEA log are imported and opened, a 1280 x 720 VP8/Opus
// WebM clip made here with ffmpeg is added with the Media Manager and played.
//  1. While it plays, the time spent in the window's cursor inspections (the host's graph
//     inspection awaited by the session provider) and in the overlay table's redraws (the table
//     replaced and laid out) is summed as a union of intervals and set against the wall time of
//     the play (target at most 15%).
//  2. A 30 s section of the clip is exported with the overlay through the export dialog: the time
//     from Export to the saved file over the section length (target at most 1.5).
// node bench/video-window/run.mjs [--logs=24] [--play=60] [--values=6] [--section=30]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { importAndOpenLogs, openMainWindow } from '../../assets/tests/e2e/support/library-page.mjs';
import { startServedApp } from '../../assets/tests/e2e/support/harness.mjs';
import { showWindowAlone, showWindowToo } from '../../assets/tests/e2e/support/window-page.mjs';
import { ASSETS_ROOT } from '../../assets/tests/e2e/support/static-server.mjs';
import { shiftedNmea } from '../../assets/tests/e2e/support/shifted-nmea.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const LOGS = Math.max(1, Number(args.logs) || 24);
const PLAY_S = Math.max(5, Number(args.play) || 60);
const VALUES = Math.max(1, Math.min(6, Number(args.values) || 6));
const SECTION_S = Math.max(5, Number(args.section) || 30);
const CLIP_S = Math.max(PLAY_S, SECTION_S) + 12;
const LOG = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2014-06-11.nmea');
const T0 = Date.UTC(2014, 5, 11, 17, 10, 0); // inside the log (16:59:19 – 18:10:14 UTC)
const WAIT = { timeout: 300000 };
// Values with data in the NMEA log first.
const PREFERRED = ['sog', 'cog', 'vmg', 'tws', 'twa', 'twd', 'aws', 'awa', 'stw', 'hdg'];

const scratch = mkdtempSync(join(tmpdir(), 'tw-video-bench-'));
const clipPath = join(scratch, 'bow.webm');
let t = Date.now();
execFileSync('/usr/bin/ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=1280x720:rate=30', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
  '-t', String(CLIP_S), '-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '2M', '-c:a', 'libopus', clipPath]);
console.log(`clip: ${CLIP_S} s, 1280x720 VP8/Opus WebM, made in ${((Date.now() - t) / 1000).toFixed(1)} s`);

const text = readFileSync(LOG, 'utf8');
const logs = Array.from({ length: LOGS }, (_, i) => ({ name: `boat-${String(i + 1).padStart(2, '0')}.nmea`, bytes: Buffer.from(i === 0 ? text : shiftedNmea(text, 25 * i, 2 * i)) }));

const app = await startServedApp('video-bench');
let failed = false;
try {
  const { page } = await openMainWindow(app.context, app.server.url);
  t = Date.now();
  await importAndOpenLogs(page, logs, { timeout: 600000 });
  console.log(`${LOGS} logs imported and opened in ${((Date.now() - t) / 1000).toFixed(1)} s`);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, WAIT);
  await showWindowAlone(page, 'videoWindow', { left: 1, top: 1, width: 70, height: 80 }, { toggle: '#showVideo' });
  await page.waitForFunction(() => globalThis.__TW_APP__.videoWindow.getSnapshot().range !== null, null, WAIT);
  await page.evaluate(({ t0, ms }) => globalThis.__TW_APP__.videoWindow.useMetadataReader(async (file) => (file.name === 'bow.webm'
    ? { captureTimestampMs: t0, durationMs: ms, source: 'quicktime-mvhd', deviceName: 'Action cam' } : null)), { t0: T0, ms: CLIP_S * 1000 });

  await showWindowToo(page, 'mediaManagerWindow', { left: 72, top: 1, width: 27, height: 50 }, '#showMediaManager');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', WAIT), page.click('#mediaManagerWindow [data-media="add"]')]);
  await chooser.setFiles([clipPath]);
  const dialog = page.getByRole('dialog', { name: 'Add media' });
  await dialog.waitFor(WAIT);
  await page.waitForFunction(() => document.querySelectorAll('[data-media-review]').length === 1, null, WAIT);
  await dialog.locator('[data-media="review-source-name"]').fill('Bow').catch(() => {});
  await dialog.locator('[data-action="review-add"]').click();
  await page.waitForFunction(() => globalThis.__TW_APP__.videoWindow.getSnapshot().media.length === 1, null, WAIT);
  const id = await page.evaluate(() => globalThis.__TW_APP__.videoWindow.getSnapshot().media[0].id);
  await page.click(`#mediaManagerWindow [data-media-item="${id}"] [data-media="open-in-video"]`);
  await page.waitForFunction((t0) => {
    const s = globalThis.__TW_APP__.videoWindow.getSnapshot();
    return s.cursor === t0 && s.boundVideoId !== '' && document.querySelector('#videoWindow [data-video="player"]').readyState >= 2
      && document.querySelectorAll('#videoWindow [data-video="table"] tr[data-video-metric]').length > 0;
  }, T0, WAIT);

  // The values shown: up to VALUES of the log's values chosen in the Data Manager, one at a time.
  await showWindowToo(page, 'dataManagerWindow', { left: 72, top: 52, width: 27, height: 40 }, '#showDataManager');
  // Clicked in the page: with many logs the controls dock can lie over the window.
  await page.$eval('#dataManagerWindow [data-dm="tab-data"]', (b) => b.click());
  await page.$eval('#dataManagerWindow [data-dm="choose-values"]', (b) => b.click());
  await page.waitForSelector('[data-dm-value]', WAIT);
  const available = await page.$$eval('[data-dm-value]', (boxes) => boxes.map((b) => b.dataset.dmValue));
  const chosenKeys = () => page.evaluate(() => globalThis.__TW_APP__.videoWindow.getSnapshot().settings?.selectedMetricKeys ?? []);
  const setValue = async (key, on) => {
    const box = page.locator(`[data-dm-value="${key}"]`);
    if ((await box.isChecked()) === on) return;
    const before = (await chosenKeys()).length;
    await box.evaluate((b) => b.click());
    await page.waitForFunction(({ n }) => (globalThis.__TW_APP__.videoWindow.getSnapshot().settings?.selectedMetricKeys ?? []).length === n,
      { n: before + (on ? 1 : -1) }, WAIT);
  };
  for (const key of await chosenKeys()) if (!PREFERRED.includes(key) && available.includes(key)) await setValue(key, false);
  for (const key of [...PREFERRED.filter((k) => available.includes(k)), ...available.filter((k) => !PREFERRED.includes(k))]) {
    if ((await chosenKeys()).length >= VALUES) break;
    await setValue(key, true);
  }
  await page.$eval('[data-dm="dialog-close"]', (b) => b.click());
  await page.waitForFunction(() => !document.querySelector('.modal.visible[aria-label="Choose values"]'), null, WAIT);
  await page.waitForFunction((n) => document.querySelectorAll('#videoWindow [data-video="table"] tr[data-video-metric]').length >= Math.min(n, 1)
    && (globalThis.__TW_APP__.videoWindow.getSnapshot().inspection?.logs?.[0]?.values?.length ?? 0) === n, VALUES, WAIT)
    .catch(() => {});

  // The overlay table's replacement is laid out at once, so that its layout falls inside the
  // window's redraw in the profile; the redraws are counted.
  await page.evaluate(() => {
    const table = document.querySelector('#videoWindow [data-video="table"]');
    const overlay = document.querySelector('#videoWindow [data-video="overlay"]');
    const bench = { redraws: 0 };
    globalThis.__videoBench = bench;
    const replace = table.replaceChildren.bind(table);
    table.replaceChildren = (...nodes) => {
      replace(...nodes);
      overlay.getBoundingClientRect();
      bench.redraws += 1;
    };
  });
  const shown = await page.evaluate(() => ({
    rows: document.querySelectorAll('#videoWindow [data-video="table"] tr[data-video-metric]').length,
    columns: document.querySelectorAll('#videoWindow [data-video="table"] tr:first-child th').length - 1,
  }));

  // The main thread sampled every 0.1 ms while it plays: a sample counts as inspection when the
  // window's `inspect` or the provider's `inspectCursor` is on its stack, as redraw when the
  // window's `renderTable` is (also inside `inspect`); the timeline strip's redraws
  // (`renderTimeline` outside an inspection) are reported apart.
  const cdp = await app.context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await page.evaluate(() => { globalThis.__videoBench.redraws = 0; });
  await cdp.send('Profiler.start');
  await page.click('#videoWindow [data-video="play"]');
  await page.waitForFunction(({ t0, ms }) => globalThis.__TW_APP__.videoWindow.getSnapshot().cursor >= t0 + ms, { t0: T0, ms: PLAY_S * 1000 },
    { timeout: PLAY_S * 1000 * 4 + 60000, polling: 250 });
  const { profile } = await cdp.send('Profiler.stop');
  const counted = await page.evaluate(() => ({ redraws: globalThis.__videoBench.redraws, videoTime: globalThis.__TW_APP__.videoWindow.getSnapshot().videoTime }));
  const parent = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const kindOf = new Map();
  const classify = (id) => {
    if (kindOf.has(id)) return kindOf.get(id);
    const { functionName } = byId.get(id).callFrame;
    const file = byId.get(id).callFrame.url.split('?')[0].split('/').pop();
    const up = parent.has(id) ? classify(parent.get(id)) : null;
    let kind = up;
    if (functionName === 'renderTable' && file === 'video-window.js') kind = 'redraw';
    else if (up === null && ((functionName === 'inspect' && file === 'video-window.js') || (functionName === 'inspectCursor' && file === 'video-session-provider.js'))) kind = 'inspect';
    else if (up === null && functionName === 'renderTimeline' && file === 'video-window.js') kind = 'timeline';
    kindOf.set(id, kind);
    return kind;
  };
  const spent = { inspect: 0, redraw: 0, timeline: 0 };
  profile.samples.forEach((id, i) => {
    const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    const kind = classify(id);
    if (kind) spent[kind] += dt;
  });
  if (args.functions) {
    const self = new Map();
    profile.samples.forEach((id, i) => {
      const { functionName, url } = byId.get(id).callFrame;
      const key = `${functionName} ${url.split('/').pop()} [${kindOf.get(id)}]`;
      self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i + 1] ?? 0) / 1000);
    });
    for (const [key, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  self ${ms.toFixed(1)} ms ${key}`);
  }
  const play = { wallMs: (profile.endTime - profile.startTime) / 1000, inspectMs: spent.inspect, redrawMs: spent.redraw, timelineMs: spent.timeline,
    busyMs: spent.inspect + spent.redraw, ...counted };
  await page.click('#videoWindow [data-video="play"]');
  await page.locator('#videoWindow').screenshot({ path: join(scratch, 'playing.png') }).catch(() => {});
  const share = play.busyMs / play.wallMs;
  console.log(`play of ${(play.wallMs / 1000).toFixed(1)} s wall (video at ${play.videoTime.toFixed(1)} s) with ${shown.columns} logs and ${shown.rows} values shown:`);
  console.log(`  inspections: ${play.inspectMs.toFixed(0)} ms; overlay redraws (${play.redraws}): ${play.redrawMs.toFixed(0)} ms; together ${play.busyMs.toFixed(0)} ms`);
  console.log(`  apart: the timeline strip redrawn on each frame: ${play.timelineMs.toFixed(0)} ms (${((play.timelineMs / play.wallMs) * 100).toFixed(2)}% of wall time)`);
  console.log(`  share of wall time: ${(share * 100).toFixed(2)}% (target at most 15%) ${share <= 0.15 ? 'PASS' : 'FAIL'}`);

  // The export of a SECTION_S section from 00:05.
  await page.click('#videoWindow [data-video="export"]');
  const exportDialog = page.getByRole('dialog', { name: 'Export video with overlay' });
  await exportDialog.locator('[data-video="export-start"]').fill('00:05.000');
  await exportDialog.locator('[data-video="export-end"]').fill(`00:${String(5 + SECTION_S).padStart(2, '0')}.000`);
  t = Date.now();
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: SECTION_S * 1000 * 6 + 60000 }), exportDialog.locator('[data-action="export-run"]').click()]);
  const exportMs = Date.now() - t;
  const out = join(scratch, download.suggestedFilename());
  await download.saveAs(out);
  const probe = JSON.parse(execFileSync('/usr/bin/ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', out]).toString());
  const picture = probe.streams.find((s) => s.codec_type === 'video');
  const ratio = exportMs / (SECTION_S * 1000);
  console.log(`export of a ${SECTION_S} s section: ${(exportMs / 1000).toFixed(2)} s to the saved file (${download.suggestedFilename()}, ${picture?.width}x${picture?.height}, ${Number(probe.format.duration).toFixed(2)} s)`);
  console.log(`  ratio to the section length: ${ratio.toFixed(3)} (target at most 1.5) ${ratio <= 1.5 ? 'PASS' : 'FAIL'}`);
  failed = !(share <= 0.15 && ratio <= 1.5);
  if (args.keep) console.log(`kept ${scratch}`);
} finally {
  await app.stop();
  if (!args.keep) rmSync(scratch, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;
