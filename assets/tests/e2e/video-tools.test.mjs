// The video window's GoPro chapter repair, Media info and full screen, in Chromium against
// `tillerwise-beta --serve`: two chapter files of one GoPro recording, both stamped with the
// recording's start as GoPro chapters can be, are added with the Media Manager and read by the
// page's own metadata reader; Repair GoPro chapters puts the second after the first; Media info
// shows what the files say; full screen docks the managers inside the window and Escape or
// "Exit full screen" gives the layout back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone, showWindowToo, runVideoUserPath } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { box, concat, gpmfNest, gpmfText } from '../unit/fixtures/media-metadata-fixtures.mjs';

const LOG = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2014-06-11.nmea');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/video-tools');
const T0 = Date.UTC(2014, 5, 11, 17, 10, 0); // inside the log (16:59:19 – 18:10:14 UTC)
const WAIT = { timeout: 90000 };
const CHAPTERS = ['GX010042.MP4', 'GX020042.MP4'];

let app;
let media;
const foreign = [];

// A GoPro's identity in the movie's user data, as the camera writes it (GPMF).
function asGoPro(path) {
  const bytes = new Uint8Array(readFileSync(path));
  const view = new DataView(bytes.buffer);
  let at = 0;
  let moov = -1;
  while (at + 8 <= bytes.length) {
    const size = view.getUint32(at);
    if (String.fromCharCode(...bytes.subarray(at + 4, at + 8)) === 'moov') moov = at;
    if (size < 8) break;
    at += size;
  }
  assert.ok(moov > 0 && at === bytes.length, 'the movie box comes last');
  const udta = box('udta', box('GPMF', gpmfNest('DEVC', gpmfText('MINF', 'HERO12 Black'), gpmfText('CASN', 'C3471325012345'),
    gpmfText('FMWR', 'H23.01.01.10.00'))));
  writeFileSync(path, concat(bytes.subarray(0, moov), box('moov', bytes.subarray(moov + 8), udta)));
}

before(async () => {
  media = mkdtempSync(join(tmpdir(), 'tw-video-tools-'));
  CHAPTERS.forEach((name, i) => {
    const path = join(media, name);
    execFileSync('/usr/bin/ffmpeg', ['-y', '-loglevel', 'error', '-f', 'lavfi', '-i', `${i === 0 ? 'testsrc' : 'testsrc2'}=size=320x240:rate=30`,
      '-f', 'lavfi', '-i', `sine=frequency=${440 + i * 220}:sample_rate=48000`, '-t', i === 0 ? '6' : '4', '-c:v', 'libvpx-vp9', '-b:v', '300k',
      '-deadline', 'realtime', '-c:a', 'libopus', '-metadata', 'creation_time=2014-06-11T17:10:00Z', path]);
    asGoPro(path);
  });
  app = await startServedApp('video-tools', { shots: SHOTS });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(async () => {
  await app?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

const mediaRows = (page) => page.evaluate(() => globalThis.__TW_APP__.videoWindow.getSnapshot().media
  .map((m) => ({ id: m.id, name: m.fileRef?.name, groupId: m.groupId, mappedStartTsMs: m.mappedStartTsMs, durationMs: m.durationMs, reason: m.timestampDecision?.reason })));
const infoField = (dialog, section, field) => dialog.locator(`[data-info-section="${section}"] [data-info-field="${field}"]`).innerText();

// Holds the page's metadata reader until `__releaseReading()`; every other file reads as usual.
const holdReading = (page) => page.evaluate(() => {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  globalThis.__releaseReading = release;
  globalThis.__TW_APP__.videoWindow.useMetadataReader(async (file, options) => {
    await gate;
    return globalThis.TillerwiseMediaMetadata.extract(file, options);
  });
});

test('GoPro chapters are repaired, described in Media info, and the managers dock in full screen', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await runVideoUserPath(page, SHOTS, () => runUserPath(page, errors));
});

async function runUserPath(page, errors) {
  await importAndOpenLogs(page, [{ name: 'irene-2014-06-11.nmea', bytes: readFileSync(LOG) }], { timeout: 120000, shots: SHOTS });
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, WAIT);
  await showWindowAlone(page, 'videoWindow', { left: 1, top: 1, width: 50, height: 74 }, { toggle: '#showVideo' });
  await page.waitForFunction(() => globalThis.__TW_APP__.videoWindow.getSnapshot().range !== null, null, WAIT);
  await showWindowToo(page, 'mediaManagerWindow', { left: 52, top: 1, width: 47, height: 60 }, '#showMediaManager');

  // Both chapters come in with the recording's start: they lie on top of each other.
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', WAIT), page.click('#mediaManagerWindow [data-media="add"]')]);
  await chooser.setFiles(CHAPTERS.map((name) => join(media, name)));
  const review = page.getByRole('dialog', { name: 'Add media' });
  await review.waitFor(WAIT);
  await page.waitForFunction(() => document.querySelectorAll('[data-media-review]').length === 2, null, WAIT);
  assert.equal(await review.locator('[data-media="review-source-name"]').inputValue(), 'GoPro HERO12 Black');
  await review.locator('[data-action="review-add"]').click();
  await page.waitForFunction(() => globalThis.__TW_APP__.videoWindow.getSnapshot().media.length === 2, null, WAIT);
  let rows = await mediaRows(page);
  assert.deepEqual(rows.map((r) => r.mappedStartTsMs), [T0, T0]);
  const [first, second] = CHAPTERS.map((name) => rows.find((r) => r.name === name));
  assert.ok(Math.abs(first.durationMs - 6000) < 40, `chapter 1 lasts ${first.durationMs} ms`);

  // Cancel reading: nothing is stored.
  const repairButton = page.locator(`#mediaManagerWindow [data-media-source="${first.groupId}"] [data-media="repair-gopro"]`);
  await holdReading(page);
  await repairButton.click();
  const cancel = page.locator('#mediaManagerWindow [data-media="cancel-reading"]');
  await cancel.waitFor(WAIT);
  assert.match(await page.locator('#mediaManagerWindow [data-media="progress"]').innerText(), /^Reading GoPro chapters 1 of 2: GX010042\.MP4/);
  await cancel.click(); // while the first file is still being read
  await page.waitForFunction(() => document.querySelector('#mediaManagerWindow [data-media="status"]').textContent === 'Reading cancelled.', null, WAIT);
  await page.evaluate(() => globalThis.__releaseReading());
  assert.equal(await page.getByRole('dialog', { name: 'Repair GoPro chapters' }).count(), 0);

  // The catalogue changes while the files are read (another window stores a correction).
  await holdReading(page);
  await repairButton.click();
  await cancel.waitFor(WAIT);
  await page.evaluate(async (id) => {
    const host = globalThis.__TW_APP__.hostRuntime;
    const stored = host.readFeatureSettings('video');
    const associations = stored.associations.map((a) => (a.id === id ? { ...a, individualOffsetMs: 250 } : a));
    await host.commitFeatureSettings('video', 'TillerwiseVideoMediaAssociations', 2,
      { ...stored, associations, catalogRevision: stored.catalogRevision + 1, expectedRevision: stored.catalogRevision });
  }, second.id);
  await page.evaluate(() => globalThis.__releaseReading());
  await page.waitForFunction(() => document.querySelector('#mediaManagerWindow [data-media="status"]').textContent
    === 'Media changed while reading. Repair GoPro chapters again.', null, WAIT);
  await page.evaluate(() => globalThis.__TW_APP__.videoWindow.useMetadataReader(null));
  await page.waitForFunction((id) => globalThis.__TW_APP__.videoWindow.getSnapshot().media.find((m) => m.id === id)?.mappedStartTsMs === Date.UTC(2014, 5, 11, 17, 10, 0, 250),
    second.id, WAIT);

  // Repair: the second chapter follows the first by its length; the source's correction stays.
  await repairButton.click();
  const dialog = page.getByRole('dialog', { name: 'Repair GoPro chapters' });
  await dialog.waitFor(WAIT);
  const lines = await dialog.locator('[data-media-repair]').allInnerTexts();
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^GX010042\.MP4: \S+ \d\d:10:00 → \S+ \d\d:10:00 · GoPro recording 0042, chapter 1: time read from the file\.$/);
  assert.match(lines[1], /^GX020042\.MP4: \S+ \d\d:10:00 → \S+ \d\d:10:06 · GoPro recording 0042, chapter 2: placed after chapter 1 by the lengths of the chapters before it\.$/);
  assert.match(await dialog.innerText(), /Source clock corrections are kept, and the original files are unchanged\./);
  await page.screenshot({ path: join(SHOTS, 'repair-gopro.png') });
  await dialog.locator('[data-action="repair-apply"]').click();
  await page.waitForFunction(({ id, t }) => Math.abs((globalThis.__TW_APP__.videoWindow.getSnapshot().media.find((m) => m.id === id)?.mappedStartTsMs ?? 0) - t) < 1,
    { id: second.id, t: T0 + first.durationMs + 250 }, WAIT);
  rows = await mediaRows(page);
  assert.equal(rows.find((r) => r.id === first.id).mappedStartTsMs, T0);
  assert.match(rows.find((r) => r.id === second.id).reason, /chapter 2: placed after chapter 1/);
  assert.equal(await page.locator('#mediaManagerWindow [data-media="status"]').innerText(), '2 GoPro files repaired.');
  const stored = await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('video'));
  assert.equal(stored.associations.find((a) => a.id === second.id).captureTimestampMs, T0 + first.durationMs);
  await page.locator('#mediaManagerWindow').screenshot({ path: join(SHOTS, 'media-manager-repaired.png') });

  // Media info of the second chapter.
  await page.click(`#mediaManagerWindow [data-media-item="${second.id}"] [data-media="media-info"]`);
  const info = page.getByRole('dialog', { name: 'Media info' });
  await info.waitFor(WAIT);
  const expect = {
    'File name': { 'File name': 'GX020042.MP4' },
    Device: { 'Camera or recorder': 'GoPro HERO12 Black', 'Detection evidence': 'embedded make/model', 'File-name hint': '—', Make: 'GoPro', Model: 'HERO12 Black',
      'Serial number': 'C3471325012345', Firmware: 'H23.01.01.10.00' },
    File: { Type: 'video/mp4', Format: 'MP4 video', 'File access': 'session-only', Container: 'isom', Duration: '0:04.000', Resolution: '320 × 240' },
    'Video track': { Codec: 'VP9 (vp09)', Resolution: '320 × 240', 'Average frame rate': '30.00 fps' },
    'Audio track': { Codec: 'Opus', Channels: 'mono', 'Sample rate': '48 kHz' },
    'Recording time': { 'Timing source': 'Movie header (UTC)', 'Time-zone evidence': 'container UTC epoch', 'Timestamp basis': 'Start',
      'Source group': 'GoPro HERO12 Black', 'Group correction': '0.000 s', 'Individual correction': '+0.250 s' },
  };
  for (const [section, fields] of Object.entries(expect)) {
    for (const [field, value] of Object.entries(fields)) assert.equal(await infoField(info, section, field), value, `${section} / ${field}`);
  }
  assert.match(await infoField(info, 'File', 'Size'), /^\d+\.\d kB \([\d,]+ bytes\)$/);
  assert.match(await infoField(info, 'Recording time', 'Corrected timeline time'), /^2014-06-11 \d\d:10:06 /);
  await page.screenshot({ path: join(SHOTS, 'media-info.png') });
  await info.locator('[data-action="info-close"]').click();

  // Full screen: the Media Manager docks inside the window; Escape closes it, then leaves.
  const placeOf = () => page.evaluate(() => ['mediaManagerWindow', 'dataManagerWindow'].map((id) => {
    const w = document.getElementById(id);
    return { id, parent: w.parentElement.id, next: w.nextElementSibling?.id, left: w.style.left, top: w.style.top, width: w.style.width, height: w.style.height };
  }));
  const layoutBefore = await placeOf();
  await page.click('#videoWindow [data-video="fullscreen"]');
  await page.waitForFunction(() => document.fullscreenElement?.id === 'videoWindow'
    && document.getElementById('mediaManagerWindow').closest('#videoWindow [data-video="dock"]') !== null, null, WAIT);
  assert.equal(await page.locator('#videoWindow [data-video="fullscreen"]').innerText(), 'Exit full screen');
  const boxes = await page.evaluate(() => Object.fromEntries(['videoWindow', 'mediaManagerWindow'].map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return [id, { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width }];
  })));
  assert.deepEqual([boxes.videoWindow.left, boxes.videoWindow.top, boxes.videoWindow.width], [0, 0, await page.evaluate(() => window.innerWidth)]);
  assert.ok(boxes.mediaManagerWindow.right <= boxes.videoWindow.right && boxes.mediaManagerWindow.left > boxes.videoWindow.width / 2, JSON.stringify(boxes));
  await page.click('#videoWindow [data-video="events"]');
  await page.waitForFunction(() => getComputedStyle(document.getElementById('dataManagerWindow')).display !== 'none'
    && document.getElementById('dataManagerWindow').closest('[data-video="dock"]') !== null, null, WAIT);
  // The timeline spans the wider window.
  await page.waitForFunction(() => {
    const line = document.querySelector('#videoWindow [data-video="timeline"]').getBoundingClientRect();
    const ticks = [...document.querySelectorAll('#videoWindow .video-tl-tick')].map((t) => t.getBoundingClientRect().right);
    return line.width > window.innerWidth / 2 && ticks.length === 5 && Math.max(...ticks) > line.right - 80;
  }, null, WAIT);
  const shotPath = join(SHOTS, 'full-screen.png');
  await page.screenshot({ path: shotPath });
  assert.ok(distinctColours(readFileSync(shotPath)) > 20);
  // A dialog opened in full screen shows inside it.
  await page.click('#videoWindow [data-video="keys"]');
  await page.waitForFunction(() => document.querySelector('[aria-label="Video keyboard shortcuts"]')?.closest('#videoWindow') !== null, null, WAIT);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('[aria-label="Video keyboard shortcuts"]'), null, WAIT);
  assert.equal(await page.evaluate(() => document.fullscreenElement?.id), 'videoWindow', 'closing the dialog keeps full screen');

  await page.locator('#videoWindow [data-video="frame"]').click({ position: { x: 20, y: 60 } });
  const foremost = await page.evaluate(() => {
    const order = globalThis.__TW_APP__.windowShell.getZOrder();
    return order.indexOf('dataManagerWindow') > order.indexOf('mediaManagerWindow') ? 'dataManagerWindow' : 'mediaManagerWindow';
  });
  const other = foremost === 'dataManagerWindow' ? 'mediaManagerWindow' : 'dataManagerWindow';
  await page.keyboard.press('Escape');
  await page.waitForFunction((id) => getComputedStyle(document.getElementById(id)).display === 'none', foremost, WAIT);
  assert.equal(await page.evaluate(() => document.fullscreenElement?.id), 'videoWindow', 'Escape closes the foremost manager first');
  assert.notEqual(await page.evaluate((id) => getComputedStyle(document.getElementById(id)).display, other), 'none');
  await page.click('#videoWindow [data-video="fullscreen"]');
  await page.waitForFunction(() => document.fullscreenElement === null && !document.querySelector('#videoWindow.video-fullscreen'), null, WAIT);
  assert.deepEqual(await placeOf(), layoutBefore, 'the managers are back in their places of the layout');
  assert.equal(await page.locator('#videoWindow [data-video="fullscreen"]').innerText(), 'Full screen');
  assert.equal(await page.locator('#videoWindow [data-video="dock"]').count(), 0);
  await page.screenshot({ path: join(SHOTS, 'after-full-screen.png') });

  // Again in full screen with the other manager docked: Escape closes it, a second Escape leaves.
  await page.click('#videoWindow [data-video="fullscreen"]');
  await page.waitForFunction((id) => document.fullscreenElement?.id === 'videoWindow' && document.getElementById(id).closest('[data-video="dock"]') !== null, other, WAIT);
  await page.locator('#videoWindow [data-video="frame"]').click({ position: { x: 20, y: 60 } });
  await page.keyboard.press('Escape');
  await page.waitForFunction((id) => getComputedStyle(document.getElementById(id)).display === 'none', other, WAIT);
  assert.equal(await page.evaluate(() => document.fullscreenElement?.id), 'videoWindow');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.fullscreenElement === null && !document.querySelector('#videoWindow.video-fullscreen'), null, WAIT);

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
}
