// The metadata reader against ffprobe and exiftool on files those tools' companions made.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';

import { TillerwiseMediaMetadata as M } from '../../js/windows/video/media-metadata-reader.js';
import { CheckedFile } from './fixtures/media-metadata-fixtures.mjs';

const has = (tool, arg) => spawnSync(tool, [arg], { stdio: 'ignore' }).status === 0;
const haveFfmpeg = has('ffmpeg', '-version') && has('ffprobe', '-version');
const haveExiftool = has('exiftool', '-ver');

function run(tool, args) {
  const out = spawnSync(tool, args, { encoding: 'utf8', timeout: 60000 });
  assert.equal(out.status, 0, `${tool} ${args.join(' ')}: ${out.stderr}`);
  return out.stdout;
}

async function extractFile(path, name, options = {}) {
  const file = new CheckedFile(new Uint8Array(readFileSync(path)), { name });
  const result = await M.extract(file, options);
  assert.deepEqual(file.violations, []);
  return result;
}

const SOURCES = ['-f', 'lavfi', '-i', 'testsrc=size=96x64:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100'];

test('ffmpeg clips: creation times, durations and tracks agree with ffprobe', { skip: haveFfmpeg ? false : 'ffmpeg and ffprobe are not installed' }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-media-meta-'));
  try {
    const mp4 = join(dir, 'clip.mp4');
    run('ffmpeg', ['-v', 'error', ...SOURCES, '-t', '1.6', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '1',
      '-metadata', 'creation_time=2024-05-06T07:08:09.000000Z', mp4]);
    const mov = join(dir, 'phone.mov');
    run('ffmpeg', ['-v', 'error', ...SOURCES, '-t', '1.2', '-c:v', 'mpeg4', '-c:a', 'aac', '-ac', '2', '-movflags', 'use_metadata_tags',
      '-metadata', 'com.apple.quicktime.creationdate=2024-05-06T09:08:09+0200', '-metadata', 'com.apple.quicktime.make=Apple',
      '-metadata', 'com.apple.quicktime.model=iPhone 13 mini', '-metadata', 'creation_time=2024-05-06T07:00:00Z', mov]);
    const m4a = join(dir, 'memo.m4a');
    run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=300:sample_rate=48000', '-t', '2.3', '-c:a', 'aac',
      '-metadata', 'creation_time=2024-05-06T07:10:00Z', m4a]);

    for (const [path, name] of [[mp4, 'clip.mp4'], [mov, 'phone.mov'], [m4a, 'memo.m4a']]) {
      const probe = JSON.parse(run('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-of', 'json', path]));
      const ours = await extractFile(path, name);
      const tags = probe.format.tags ?? {};
      assert.ok(Math.abs(ours.durationMs - Number(probe.format.duration) * 1000) <= 1, `${name}: ${ours.durationMs} vs ${probe.format.duration}`);
      assert.equal(ours.containerCreationTimestampMs, Date.parse(tags.creation_time), name);
      const want = tags['com.apple.quicktime.creationdate'] ? Date.parse(tags['com.apple.quicktime.creationdate'].replace(/(\d\d)(\d\d)$/, '$1:$2')) : Date.parse(tags.creation_time);
      assert.equal(ours.captureTimestampMs, want, name);
      assert.equal(ours.source, tags['com.apple.quicktime.creationdate'] ? 'quicktime-creationdate' : 'quicktime-mvhd');
      assert.equal(ours.containerBrand, tags.major_brand.trim());
      const streams = probe.streams.map((s) => (s.codec_type === 'video'
        ? { type: 'video', codec: s.codec_tag_string, width: s.width, height: s.height, fps: s.avg_frame_rate.split('/').reduce((a, b) => a / b) }
        : { type: 'audio', codec: s.codec_tag_string, channels: s.channels, sampleRateHz: Number(s.sample_rate) }));
      const tracks = ours.tracks.filter((t) => t.type !== 'metadata').map((t) => (t.type === 'video'
        ? { type: 'video', codec: t.codec, width: t.width, height: t.height, fps: t.averageFrameRate }
        : t));
      assert.equal(tracks.length, streams.length, name);
      for (let i = 0; i < streams.length; i += 1) {
        const { fps, ...rest } = streams[i];
        const { fps: ourFps, ...ourRest } = tracks[i];
        assert.deepEqual(ourRest, rest, name);
        if (fps !== undefined) assert.ok(Math.abs(ourFps - fps) < 0.01, `${name} ${ourFps} vs ${fps}`);
      }
      const viaBlob = await M.extract(new File([readFileSync(path)], name));
      assert.deepEqual(viaBlob, ours, `${name}: a real File reads as the checked one`);
      if (name === 'phone.mov') {
        assert.deepEqual([ours.make, ours.model, ours.deviceFamily, ours.timezoneEvidence], [tags['com.apple.quicktime.make'], tags['com.apple.quicktime.model'], 'iphone', 'embedded-offset']);
        assert.equal(ours.metadataFields['com.apple.quicktime.creationdate'], tags['com.apple.quicktime.creationdate']);
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('photos tagged with exiftool: our EXIF values agree with exiftool', { skip: haveFfmpeg && haveExiftool ? false : 'ffmpeg or exiftool is not installed' }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-media-meta-'));
  try {
    const cases = [
      { file: 'zoned.jpg', tags: ['-DateTimeOriginal=2024:07:14 15:30:00', '-OffsetTimeOriginal=+01:00'] },
      { file: 'local.jpg', tags: ['-ModifyDate=2024:07:14 16:45:10'] },
    ];
    for (const c of cases) {
      const path = join(dir, c.file);
      run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=96x64', '-frames:v', '1', path]);
      run('exiftool', ['-q', '-overwrite_original', '-Make=NIKON CORPORATION', '-Model=NIKON Z 6', '-Software=Ver.03.00', '-ISO=400',
        '-ExposureTime=1/500', '-FNumber=4', '-FocalLength=50', '-LensModel=NIKKOR Z 24-70mm f/4 S', '-Orientation#=6',
        '-ExifImageWidth=96', '-ExifImageHeight=64', '-SerialNumber=6012345', ...c.tags, path]);
      const [tool] = JSON.parse(run('exiftool', ['-j', '-n', '-Make', '-Model', '-Software', '-ISO', '-ExposureTime', '-FNumber', '-FocalLength',
        '-LensModel', '-Orientation', '-ExifImageWidth', '-ExifImageHeight', '-SerialNumber', '-DateTimeOriginal', '-OffsetTimeOriginal', '-ModifyDate', path]));
      const zone = { parseTimestamp: (text) => Date.parse(`${text.replace(' ', 'T')}Z`) };
      const ours = await extractFile(path, c.file, zone);
      assert.deepEqual(
        [ours.make, ours.model, ours.software, ours.iso, ours.exposureSeconds, ours.aperture, ours.focalLengthMm, ours.lensModel, ours.orientation, ours.width, ours.height, ours.serialNumber],
        [tool.Make, tool.Model, tool.Software, tool.ISO, tool.ExposureTime, tool.FNumber, tool.FocalLength, tool.LensModel, tool.Orientation, tool.ExifImageWidth, tool.ExifImageHeight, String(tool.SerialNumber)],
        c.file,
      );
      const date = (tool.DateTimeOriginal ?? tool.ModifyDate).replace(/^(\d{4}):(\d{2}):(\d{2}) /, '$1-$2-$3T');
      assert.equal(ours.captureTimestampMs, Date.parse(`${date}${tool.OffsetTimeOriginal ?? 'Z'}`), c.file);
      assert.equal(ours.source, tool.OffsetTimeOriginal ? 'exif-original' : 'exif-original-local-zone');
      assert.equal(ours.durationMs, 0);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the sample race clip tool writes a clip the reader places at the given start', { skip: haveFfmpeg ? false : 'ffmpeg and ffprobe are not installed' }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tw-media-meta-'));
  try {
    const out = join(dir, 'sample-race-track-test.mp4');
    run('python3', [new URL('../../../tools/make-sample-race-video', import.meta.url).pathname, '--start=2024-05-11T12:58:00+02:00', '--seconds=2', `--out=${out}`]);
    const probe = JSON.parse(run('ffprobe', ['-v', 'error', '-show_format', '-of', 'json', out]));
    const ours = await extractFile(out, 'sample-race-track-test.mp4');
    assert.equal(ours.captureTimestampMs, Date.parse('2024-05-11T10:58:00Z'));
    assert.equal(ours.source, 'quicktime-mvhd');
    assert.ok(Math.abs(ours.durationMs - Number(probe.format.duration) * 1000) <= 1 && Math.abs(ours.durationMs - 2000) < 50);
    assert.deepEqual(ours.tracks.map((t) => [t.type, t.codec, t.width ?? t.channels]), [['video', 'avc1', 640], ['audio', 'mp4a', 2]]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
