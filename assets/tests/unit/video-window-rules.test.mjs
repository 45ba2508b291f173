// The video window's pure rules: the playback clock, when a bound player seeks, the dropped-frame
// monitor's windows, export section parsing, the Media Manager's listing and source names.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clockTime, seekNeeded, createQualityMonitor, codecFamily, qualityLine, soundLineText } from '../../js/windows/video/playback.js';
import { exportSection, formatTime, parseTime, exportFileName, videoBitRate, chooseRecorderType } from '../../js/windows/video/overlay-export.js';
import { listMediaSections, proposeSourceName, mediaKindOf, isSupportedMediaName, NEEDS_TIME_HEADING, recoveryActions } from '../../js/windows/video/media-manager-model.js';
import { textColorValue } from '../../js/windows/video/data-manager.js';
import { correctionDirection, frameStepMs } from '../../js/windows/video/alignment.js';

const clip = { id: 'a', mappedStartTsMs: 10000, mappedEndTsMs: 20000 };
const player = (fields) => ({ itemId: 'a', seeking: false, readyState: 4, ended: false, currentTime: 0, ...fields });

test('the playback clock follows the player that shows the chosen item', () => {
  const cases = [
    ['no player: elapsed × rate', { cursorTsMs: 1000, elapsedMs: 40, rate: 2 }, 1080],
    ['playing: the player position', { cursorTsMs: 12000, elapsedMs: 40, item: clip, player: player({ currentTime: 2.5 }) }, 12500],
    ['seeking: stays', { cursorTsMs: 12000, elapsedMs: 40, item: clip, player: player({ seeking: true, currentTime: 9 }) }, 12000],
    ['no data yet: stays', { cursorTsMs: 12000, elapsedMs: 40, item: clip, player: player({ readyState: 1 }) }, 12000],
    ['ended: runs on past the end', { cursorTsMs: 19990, elapsedMs: 40, item: clip, player: player({ ended: true, readyState: 1 }) }, 20040],
    ['ended with the cursor already past the end', { cursorTsMs: 25000, elapsedMs: 40, item: clip, player: player({ ended: true }) }, 25040],
    ['the player shows another item', { cursorTsMs: 12000, elapsedMs: 40, item: clip, player: player({ itemId: 'b', currentTime: 7 }) }, 12040],
  ];
  for (const [name, input, expected] of cases) assert.equal(clockTime(input), expected, name);
});

test('a bound player seeks on a new item, on any drift when paused or forced, and only past 0.25 s while playing', () => {
  const cases = [
    [{ currentTimeS: 5, targetS: 5.2, playing: true }, false],
    [{ currentTimeS: 5, targetS: 5.3, playing: true }, true],
    [{ currentTimeS: 5, targetS: 5.001, playing: false }, true],
    [{ currentTimeS: 5, targetS: 5.00005, playing: false }, false],
    [{ currentTimeS: 5, targetS: 5.01, playing: true, forced: true }, true],
    [{ currentTimeS: 5, targetS: 5, playing: true, itemChanged: true }, true],
  ];
  for (const [input, expected] of cases) assert.equal(seekNeeded(input), expected, JSON.stringify(input));
});

test('the sound line names the sound heard, or why it is not', () => {
  const track = { id: 'a', name: 'deck.m4a' };
  const clip = { id: 'v', name: 'bow.mp4' };
  const line = (fields, status = {}) => soundLineText({ nameOf: (item) => item.name, statusOf: (item) => status[item.id], ...fields });
  assert.equal(line({ muted: true, soundItem: track, video: clip }), 'Muted');
  assert.equal(line({ soundItem: track, video: clip }, { a: 'available' }), 'Sound: deck.m4a');
  assert.equal(line({ soundItem: track }, { a: 'playback-error' }), 'Sound unavailable \u2014 press Play to retry');
  assert.equal(line({ soundItem: track }, { a: 'permission-unavailable' }), 'Sound unavailable \u2014 restore access in Media Manager');
  assert.equal(line({ soundItem: track }, { a: 'missing' }), 'Sound unavailable \u2014 restore access in Media Manager');
  assert.equal(line({ video: clip }, { v: 'available' }), 'Camera sound');
  assert.equal(line({ video: clip }, { v: 'playback-error' }), 'Sound unavailable \u2014 press Play to retry', "the camera's own sound");
  assert.equal(line({}), '');
});

test('the quality monitor reports a degraded five-second window once a minute', () => {
  const monitor = createQualityMonitor();
  const read = (nowMs, decoded, dropped, extra = {}) => monitor.sample({ nowMs, itemId: 'v', visible: true, paused: false, seeking: false, ended: false,
    hasData: true, decoded, dropped, width: 1280, height: 720, fps: 29.97003, codec: 'avc1', ...extra });
  assert.equal(read(0, 0, 0), null); // starts a window
  assert.equal(read(500, 10, 5), null); // read at most once a second
  assert.equal(read(4000, 100, 20), null); // window still open
  const report = read(5000, 150, 20);
  assert.deepEqual({ ...report }, { width: 1280, height: 720, fps: 29.97, codec: 'h264', decoded: 150, dropped: 20, windowMs: 5000 });
  assert.equal(qualityLine(report), '[video] playback quality degraded dropped=20/150 windowMs=5000 resolution=1280x720 fps=29.97 codec=h264');
  assert.equal(read(10000, 300, 60), null, 'degraded again within 60 s: no report');
  // A pause drops the window; the next reading starts a new one.
  assert.equal(read(11000, 330, 60, { paused: true }), null);
  assert.equal(read(12000, 340, 60), null);
  assert.equal(read(16000, 400, 65), null, 'window not yet 5 s long');
  // Counts going backwards start again; a healthy window does not report.
  assert.equal(read(17000, 10, 0), null);
  assert.equal(read(23000, 400, 5), null);
  // A new item forgets the last report.
  const other = (nowMs, decoded, dropped) => monitor.sample({ nowMs, itemId: 'w', visible: true, hasData: true, decoded, dropped, codec: 'vp08' });
  assert.equal(other(24000, 0, 0), null);
  assert.equal(other(29000, 100, 30).codec, 'vp8');
  assert.deepEqual(['hev1', 'VP09', 'av01', 'mjpg', undefined].map(codecFamily), ['hevc', 'vp9', 'av1', 'unknown', 'unknown']);
});

test('export sections: mm:ss.sss within the recording, the formatted duration meaning the true end', () => {
  assert.equal(formatTime(0), '00:00.000');
  assert.equal(formatTime(754.5), '12:34.500');
  assert.equal(formatTime(6000), '100:00.000');
  const parsed = ['00:10', '1:05.5', '02:03.125', '12:60', '1:5', '00:01.1234', 'abc', '-0:01', ''].map(parseTime);
  assert.deepEqual(parsed.slice(0, 3), [10, 65.5, 123.125]);
  assert.ok(parsed.slice(3).every(Number.isNaN), JSON.stringify(parsed));
  const duration = 20.0416667;
  assert.deepEqual(exportSection('00:00.000', formatTime(duration), duration), { startS: 0, endS: duration });
  assert.deepEqual(exportSection('00:02.000', '00:12.000', duration), { startS: 2, endS: 12 });
  for (const [start, end] of [['00:05.000', '00:05.000'], ['00:06.000', '00:05.000'], ['00:00.000', '00:21.000'], ['x', '00:05.000']]) {
    assert.equal(exportSection(start, end, duration).error, 'Choose a start and end in mm:ss.sss within this recording.', `${start}-${end}`);
  }
  assert.equal(exportFileName('GX010123.MP4', 'video/webm;codecs=vp8,opus'), 'GX010123-overlay.webm');
  assert.equal(exportFileName('clip.v2.mov', 'video/mp4'), 'clip.v2-overlay.mp4');
  assert.deepEqual([videoBitRate(320, 240), videoBitRate(1920, 1080), videoBitRate(7680, 4320)], [2000000, 7464960, 60000000]);
  assert.equal(chooseRecorderType((t) => t.startsWith('video/webm')), 'video/webm;codecs=vp8,opus');
  assert.equal(chooseRecorderType(() => false), null);
});

test('the Media Manager lists by source, time and date, with a filter and a needs-time run', () => {
  const day = (h, m = 0) => Date.UTC(2014, 5, 11, h, m);
  const media = [
    { id: 'b', kind: 'video', groupId: 'cam', fileRef: { name: 'Stern.webm' }, mappedStartTsMs: day(17, 5), overlapsLogs: true },
    { id: 'a', kind: 'video', groupId: 'cam', fileRef: { name: 'bow.webm' }, mappedStartTsMs: day(17, 5), overlapsLogs: true },
    { id: 'c', kind: 'photo', groupId: 'cam', fileRef: { name: 'deck.jpg' }, mappedStartTsMs: null, overlapsLogs: false },
    { id: 'd', kind: 'video', groupId: 'cam', fileRef: { name: 'next-day.webm' }, mappedStartTsMs: day(41), overlapsLogs: false },
    { id: 'e', kind: 'audio', groupId: 'gone', fileRef: { name: 'rec.wav' }, mappedStartTsMs: day(17), overlapsLogs: true },
  ];
  const groups = [{ id: 'cam', name: 'Camera' }];
  const ids = (sections) => sections.map((s) => [s.source.id, s.runs.map((r) => [r.heading, r.items.map((i) => i.id)])]);
  assert.deepEqual(ids(listMediaSections({ media, groups, filter: { scope: 'all' } })), [
    ['unassigned', [['2014-06-11', ['e']]]],
    ['cam', [['2014-06-11', ['a', 'b']], ['2014-06-12', ['d']], [NEEDS_TIME_HEADING, ['c']]]],
  ]);
  // Overlapping scope keeps items without a time; with no log open it shows everything.
  assert.deepEqual(ids(listMediaSections({ media, groups }))[1], ['cam', [['2014-06-11', ['a', 'b']], [NEEDS_TIME_HEADING, ['c']]]]);
  assert.equal(listMediaSections({ media, groups, logsOpen: false })[1].count, 4);
  assert.deepEqual(ids(listMediaSections({ media, groups, filter: { scope: 'all', type: 'video', query: 'STERN' } }))[1], ['cam', [['2014-06-11', ['b']]]]);
  assert.equal(listMediaSections({ media, groups, filter: { scope: 'all', type: 'audio' } })[0].count, 1);
});

test('file kinds, source names proposed for new sources, recovery buttons and colours', () => {
  assert.deepEqual(['a.MOV', 'b.jpeg', 'c.heic', 'd.m4a', 'e.ogg', 'f.txt'].map(isSupportedMediaName), [true, true, true, true, true, false]);
  assert.deepEqual([['x.webm', ''], ['x.bin', 'image/png'], ['x.WAV', ''], ['x', 'audio/ogg'], ['x.mp4', 'video/mp4']].map(([n, t]) => mediaKindOf(n, t)),
    ['video', 'photo', 'audio', 'audio', 'video']);
  const groups = [{ name: 'Pixel 7' }, { name: 'Pixel 7 2' }];
  assert.equal(proposeSourceName(['Pixel 7', 'Pixel 7', 'Pixel 7'], groups), 'Pixel 7 3');
  assert.equal(proposeSourceName(['GoPro HERO9'], groups), 'GoPro HERO9');
  assert.equal(proposeSourceName(['GoPro HERO9', 'Pixel 7'], groups), '');
  assert.equal(proposeSourceName(['', ''], groups), '');
  assert.deepEqual(recoveryActions('missing'), ['Relink', 'Remove']);
  assert.deepEqual(recoveryActions('session-only'), ['Open file']);
  assert.deepEqual(recoveryActions('available'), []);
  assert.deepEqual(['#A0B1C2', ' #a0b1c2 ', '#a0b1c', 'a0b1c2', '#a0b1cg'].map(textColorValue), ['#a0b1c2', '#a0b1c2', null, null, null]);
  assert.deepEqual([-1500, 250, 0].map(correctionDirection), ['1.500 s earlier', '0.250 s later', '0.000 s · no correction']);
  assert.equal(frameStepMs({ sourceMetadata: { tracks: [{ type: 'audio' }, { type: 'video', averageFrameRate: 25 }] } }), 40);
  assert.equal(frameStepMs({}), 1000 / 30);
});
