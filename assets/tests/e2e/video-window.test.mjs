// The video window as a new user meets it, in Chromium against `tillerwise-beta --serve`: a real
// NMEA log is dropped and opened, two camera clips, a photo and a sound recording made here with
// ffmpeg (one more clip outside the log) are added with the Media Manager, played, switched and
// followed by the time slider; the overlay agrees with a graph inspection; an alignment is applied;
// a screenshot and a 10-second overlay video are exported; a reload brings the catalogue back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow, waitForStartupReady } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone, showWindowToo, placeWindow, runVideoUserPath } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { distinctColours } from './support/png-colours.mjs';

const LOG = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2014-06-11.nmea');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/video-window');
const T0 = Date.UTC(2014, 5, 11, 17, 10, 0); // inside the log (16:59:19 – 18:10:14 UTC)
const WAIT = { timeout: 90000 };

let app;
let media;
const foreign = [];
const ffmpeg = (args) => execFileSync('/usr/bin/ffmpeg', ['-y', '-loglevel', 'error', ...args]);

before(async () => {
  media = mkdtempSync(join(tmpdir(), 'tw-video-media-'));
  const clip = (name, source, tone, seconds) => ffmpeg(['-f', 'lavfi', '-i', `${source}=size=320x240:rate=30`, '-f', 'lavfi', '-i', `sine=frequency=${tone}:sample_rate=48000`,
    // One encoder thread: libvpx's many threads spin on a large machine and take 20 times the CPU.
    '-t', String(seconds), '-c:v', 'libvpx', '-b:v', '300k', '-threads', '1', '-c:a', 'libopus', join(media, name)]);
  clip('bow.webm', 'testsrc', 440, 20);
  clip('stern.webm', 'testsrc2', 660, 20);
  clip('outside.webm', 'smptebars', 330, 6);
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=880:sample_rate=44100', '-t', '30', join(media, 'recorder.wav')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', join(media, 'deck.jpg')]);
  app = await startServedApp('video', { shots: SHOTS });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(async () => {
  await app?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

// What the stand-in metadata reader says of each file (the real reader is built beside this window).
const METADATA = {
  'bow.webm': { captureTimestampMs: T0, durationMs: 20000, source: 'quicktime-mvhd', deviceName: 'Action cam' },
  'recorder.wav': { captureTimestampMs: T0 + 2000, durationMs: 30000, source: 'filename-local-time', deviceName: 'Action cam' },
  'stern.webm': { captureTimestampMs: T0 + 5000, durationMs: 20000, source: 'quicktime-mvhd', deviceName: 'Phone' },
  'deck.jpg': { captureTimestampMs: T0 + 12000, durationMs: 0, source: 'exif-original', deviceName: 'Phone' },
  'outside.webm': { captureTimestampMs: Date.UTC(2014, 5, 12, 10, 0, 0), durationMs: 6000, source: 'quicktime-mvhd', deviceName: 'Phone' },
};

const snapshot = (page) => page.evaluate(() => {
  const s = globalThis.__TW_APP__.videoWindow.getSnapshot();
  return { ...s, media: s.media.map((m) => ({ id: m.id, name: m.fileRef?.name, kind: m.kind, groupId: m.groupId, mappedStartTsMs: m.mappedStartTsMs,
    overlapsLogs: m.overlapsLogs, individualOffsetMs: m.individualOffsetMs })), settings: null, context: null, inspection: null };
});
const idOf = (snap, name) => snap.media.find((m) => m.name === name)?.id;

async function addWithManager(page, files, sourceName) {
  // Serve mode has no system file dialog: the page's own file input takes the files.
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', WAIT), page.click('#mediaManagerWindow [data-media="add"]')]);
  await chooser.setFiles(files.map((name) => join(media, name)));
  const dialog = page.getByRole('dialog', { name: 'Add media' });
  await dialog.waitFor(WAIT);
  await page.waitForFunction((n) => document.querySelectorAll('[data-media-review]').length === n, files.length, WAIT);
  assert.equal(await dialog.locator('[data-media="review-source"]').inputValue(), '__new__'); // all files name one device
  await dialog.locator('[data-media="review-source-name"]').fill(sourceName);
  return dialog;
}

test('media added with the Media Manager play in step with the log, follow the slider and export with the overlay', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await runVideoUserPath(page, SHOTS, () => runUserPath(page, errors));
});

async function runUserPath(page, errors) {
  await importAndOpenLogs(page, [{ name: 'irene-2014-06-11.nmea', bytes: readFileSync(LOG) }], { timeout: 120000, shots: SHOTS });
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, WAIT);
  await showWindowAlone(page, 'videoWindow', { left: 1, top: 1, width: 62, height: 74 }, { toggle: '#showVideo' });
  await page.waitForFunction(() => globalThis.__TW_APP__.videoWindow.getSnapshot().range !== null, null, WAIT);
  await page.evaluate((table) => globalThis.__TW_APP__.videoWindow.useMetadataReader(async (file) => table[file.name] ?? null), METADATA);
  await showWindowToo(page, 'mediaManagerWindow', { left: 64, top: 1, width: 35, height: 50 }, '#showMediaManager');

  let dialog = await addWithManager(page, ['bow.webm', 'recorder.wav'], 'Bow');
  assert.match(await dialog.locator('[data-media="review-counts"]').innerText(), /^1 videos · 0 images · 1 audio$/);
  await page.screenshot({ path: join(SHOTS, 'media-review.png') });
  await dialog.locator('[data-action="review-add"]').click();
  await page.waitForFunction(() => globalThis.__TW_APP__.videoWindow.getSnapshot().media.length === 2, null, WAIT);
  dialog = await addWithManager(page, ['stern.webm', 'deck.jpg', 'outside.webm'], 'Stern');
  await dialog.locator('[data-action="review-add"]').click();
  await page.waitForFunction(() => globalThis.__TW_APP__.videoWindow.getSnapshot().media.length === 5, null, WAIT);
  let snap = await snapshot(page);
  assert.equal(snap.media.find((m) => m.name === 'bow.webm').mappedStartTsMs, T0);
  assert.deepEqual(snap.media.map((m) => [m.name, m.overlapsLogs]).sort(), [['bow.webm', true], ['deck.jpg', true], ['outside.webm', false], ['recorder.wav', true], ['stern.webm', true]]);
  // The outside clip is listed only with "All imported media".
  assert.equal(await page.locator('#mediaManagerWindow [data-media-item]').count(), 4);
  await page.selectOption('#mediaManagerWindow [data-media="scope"]', 'all');
  assert.equal(await page.locator('#mediaManagerWindow [data-media-item]').count(), 5);
  await page.waitForFunction(() => document.querySelectorAll('#mediaManagerWindow [data-media-status]').length === 5
    && [...document.querySelectorAll('#mediaManagerWindow [data-media-status]')].every((n) => n.textContent === 'session-only'), null, WAIT);
  await page.locator('#mediaManagerWindow').screenshot({ path: join(SHOTS, 'media-manager.png') });

  // Open the bow clip: the cursor goes to its start and it plays there.
  await page.click(`#mediaManagerWindow [data-media-item="${idOf(snap, 'bow.webm')}"] [data-media="open-in-video"]`);
  await page.waitForFunction((t) => {
    const s = globalThis.__TW_APP__.videoWindow.getSnapshot();
    return s.cursor === t && s.boundVideoId !== '' && document.querySelector('#videoWindow [data-video="player"]').readyState >= 2;
  }, T0, WAIT);
  await page.click('#videoWindow [data-video="play"]');
  await page.waitForFunction((t) => {
    const s = globalThis.__TW_APP__.videoWindow.getSnapshot();
    return s.playing && s.videoTime > 1.5 && s.cursor > t + 1500;
  }, T0, WAIT);
  snap = await snapshot(page);
  assert.ok(Math.abs(snap.cursor - (T0 + snap.videoTime * 1000)) < 400, `cursor ${snap.cursor - T0} video ${snap.videoTime}`);
  await page.locator('#videoWindow').screenshot({ path: join(SHOTS, 'video-playing.png') });
  await page.click('#videoWindow [data-video="play"]');

  // Cameras: at T0 + 8 s both clips cover the cursor; Auto takes the first source, then Stern.
  await page.evaluate((t) => globalThis.__TW_APP__.videoWindow.setCursor(t), T0 + 8000);
  snap = await snapshot(page);
  assert.equal(snap.boundVideoId, idOf(snap, 'bow.webm'));
  const stern = snap.media.find((m) => m.name === 'stern.webm');
  await page.selectOption('#videoWindow [data-video="camera"]', stern.groupId);
  await page.waitForFunction((id) => globalThis.__TW_APP__.videoWindow.getSnapshot().boundVideoId === id, stern.id, WAIT);
  await page.waitForFunction(() => Math.abs(globalThis.__TW_APP__.videoWindow.getSnapshot().videoTime - 3) < 0.05, null, WAIT);
  // Sound: the recorder of the bow source silences the camera; Mute silences both.
  const recorder = snap.media.find((m) => m.name === 'recorder.wav');
  await page.selectOption('#videoWindow [data-video="sound"]', recorder.groupId);
  await page.waitForFunction((id) => {
    const s = globalThis.__TW_APP__.videoWindow.getSnapshot();
    return s.boundAudioId === id && s.videoMuted && !s.audioMuted && Math.abs(s.audioTime - 6) < 0.05;
  }, recorder.id, WAIT);
  assert.equal(await page.locator('#videoWindow [data-video="sound-line"]').innerText(), 'Sound: recorder.wav');
  await page.selectOption('#videoWindow [data-video="sound"]', 'mute');
  await page.waitForFunction(() => {
    const s = globalThis.__TW_APP__.videoWindow.getSnapshot();
    return s.videoMuted && (s.boundAudioId === '' || s.audioMuted);
  }, null, WAIT);
  assert.equal(await page.locator('#videoWindow [data-video="sound-line"]').innerText(), 'Muted');
  await page.selectOption('#videoWindow [data-video="sound"]', 'camera');

  // The overlay shows what a graph inspection gives at the cursor.
  await page.waitForFunction(() => document.querySelectorAll('#videoWindow [data-video="table"] tr[data-video-metric]').length > 0, null, WAIT);
  const shown = await page.$$eval('#videoWindow [data-video="table"] tr[data-video-metric="sog"] td', (cells) => cells.map((c) => c.textContent));
  const inspected = await page.evaluate(async (t) => {
    const session = globalThis.__TW_APP__.session;
    const result = await session.host.inspectGraphTimes({ contractName: 'TillerwiseGraphInspectionRequest', contractVersion: 1, requestId: 9001, timestampsMs: [t],
      metricKeys: ['sog'], metricDisplayScales: {}, smoothing: { windowSeconds: 0 }, speedUnit: 'kn', bearingReference: 'true', focusLogId: null, videoLogIds: session.getOpenLogIds() });
    return result.timestamps[0].logs.map((log) => log.values.find((v) => v.metricKey === 'sog').formattedValue);
  }, T0 + 8000);
  assert.equal(shown.length, 2, JSON.stringify(shown));
  assert.deepEqual(shown.slice(1), inspected);
  assert.match(await page.locator('#videoWindow [data-video="clock"]').innerText(), /^\d\d:10:08$/);
  await page.locator('#videoWindow [data-video="timeline"]').screenshot({ path: join(SHOTS, 'video-timeline.png') });

  // The time slider moves past the cursor: the cursor follows its start and the video follows it.
  const span = await page.evaluate(() => globalThis.__TW_APP__.session.getOpenTimeDomain());
  await page.evaluate((percent) => globalThis.__TW_APP__.timeSlider.getView().setPercents(percent, 100, 'time:slider'), ((T0 + 10000 - span.fromTs) / (span.toTs - span.fromTs)) * 100);
  await page.waitForFunction(({ t, id }) => {
    const s = globalThis.__TW_APP__.videoWindow.getSnapshot();
    return s.range && Math.abs(s.range.fromTsMs - t) < 2000 && s.cursor === s.range.fromTsMs && s.boundVideoId === id
      && Math.abs(s.videoTime - (s.cursor - (t - 5000)) / 1000) < 0.05;
  }, { t: T0 + 10000, id: stern.id }, WAIT);

  // Data Manager: tacks off the timeline, large text; both stored at once.
  await showWindowToo(page, 'dataManagerWindow', { left: 64, top: 52, width: 35, height: 40 }, '#showDataManager');
  await page.click('#dataManagerWindow [data-dm="tab-events"]');
  await page.locator('#dataManagerWindow [data-dm-event="tacks"] ').uncheck();
  await page.waitForFunction(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('video')?.timelineEvents?.tacks === false, null, WAIT);
  await page.click('#dataManagerWindow [data-dm="tab-data"]');
  await page.locator('#dataManagerWindow').screenshot({ path: join(SHOTS, 'data-manager.png') });

  // Alignment: one second later for the stern clip.
  await page.click('#videoWindow [data-video="match"]');
  const align = page.locator('[data-align="dialog"]');
  await align.waitFor(WAIT);
  await page.waitForFunction(() => /no correction/.test(document.querySelector('[data-align="direction"]')?.textContent ?? ''), null, WAIT);
  await align.locator('[data-align-nudge="1000"]').click();
  await page.waitForFunction(() => document.querySelector('[data-align="direction"]').textContent === '1.000 s later', null, WAIT);
  await page.waitForFunction(() => document.querySelectorAll('[data-align-value]').length > 0, null, WAIT);
  await page.screenshot({ path: join(SHOTS, 'alignment.png') });
  await align.locator('[data-action="align-apply"]').click();
  await page.waitForFunction(({ id, t }) => globalThis.__TW_APP__.videoWindow.getSnapshot().media.find((m) => m.id === id)?.mappedStartTsMs === t, { id: stern.id, t: T0 + 6000 }, { ...WAIT, polling: 200 })
    .catch(async () => { throw new Error(JSON.stringify((await snapshot(page)).media)); });

  // Screenshot of the frame with the overlay.
  const [shot] = await Promise.all([page.waitForEvent('download', WAIT), page.click('#videoWindow [data-video="screenshot"]')]);
  assert.equal(shot.suggestedFilename(), 'video-frame.png');
  const shotPath = join(SHOTS, 'video-frame.png');
  await shot.saveAs(shotPath);
  assert.ok(distinctColours(readFileSync(shotPath)) > 20);
  assert.equal(await page.locator('#videoWindow [data-video="status"]').innerText(), 'Video screenshot saved.');

  // A 10-second overlay export of the stern clip with its sound.
  await page.click('#videoWindow [data-video="export"]');
  const exportDialog = page.getByRole('dialog', { name: 'Export video with overlay' });
  await exportDialog.locator('[data-video="export-start"]').fill('00:02.000');
  await exportDialog.locator('[data-video="export-end"]').fill('00:12.000');
  const [video] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }), exportDialog.locator('[data-action="export-run"]').click()]);
  assert.match(video.suggestedFilename(), /^stern-overlay\.(webm|mp4)$/);
  const videoPath = join(media, video.suggestedFilename());
  await video.saveAs(videoPath);
  const probe = JSON.parse(execFileSync('/usr/bin/ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', videoPath]).toString());
  const duration = Number(probe.format.duration);
  assert.ok(Math.abs(duration - 10) <= 0.5, `duration ${duration}`);
  const picture = probe.streams.find((s) => s.codec_type === 'video');
  assert.deepEqual([picture.width, picture.height], [320, 240]);
  assert.ok(probe.streams.some((s) => s.codec_type === 'audio'));
  await page.keyboard.press('Escape');

  // A reload brings the catalogue, the sources and the choices back.
  await page.reload();
  await waitForStartupReady(page);
  const stored = await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.readFeatureSettings('video'));
  assert.deepEqual(stored.associations.map((a) => a.fileRef.name).sort(), ['bow.webm', 'deck.jpg', 'outside.webm', 'recorder.wav', 'stern.webm']);
  assert.deepEqual(stored.groups.map((g) => g.name), ['Bow', 'Stern']);
  assert.equal(stored.timelineEvents.tacks, false);
  assert.equal(stored.associations.find((a) => a.fileRef.name === 'stern.webm').individualOffsetMs, 1000);

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
}
