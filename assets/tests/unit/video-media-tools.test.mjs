// The Media Manager's GoPro chapter repair and its Media info panel, without the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { goproChapterOf, isGoproItem, planGoproRepair } from '../../js/windows/video/gopro-chapters.js';
import {
  DJI_CLOCK_NOTE, NOT_KNOWN, durationText, exposureText, fileSizeText, mediaInfoSections, metadataIsStale,
} from '../../js/windows/video/media-info.js';

const T = Date.UTC(2025, 6, 1, 10, 0, 0);

test('GoPro chapter names: old and new numbering, the recording number and the chapter counted from 1', () => {
  const cases = [
    ['GX010042.MP4', { series: 'GX', recording: '0042', chapter: 1 }],
    ['gx030042.mp4', { series: 'GX', recording: '0042', chapter: 3 }],
    ['media/GH020007.MP4', { series: 'GH', recording: '0007', chapter: 2 }],
    ['GS010001.MP4', { series: 'GS', recording: '0001', chapter: 1 }],
    ['GOPR0042.MP4', { series: 'GP', recording: '0042', chapter: 1 }],
    ['GP010042.MP4', { series: 'GP', recording: '0042', chapter: 2 }],
    ['GX000042.MP4', null],
    ['GL010042.LRV', null],
    ['GX01004.MP4', null],
    ['VID_20250601_120000.mp4', null],
  ];
  for (const [name, want] of cases) assert.deepEqual(goproChapterOf(name), want, name);
  assert.equal(isGoproItem({ kind: 'video', fileRef: { name: 'race.mp4' }, sourceMetadata: { deviceFamily: 'gopro' } }), true);
  assert.equal(isGoproItem({ kind: 'video', fileRef: { name: 'GX010042.MP4' } }), true);
  assert.equal(isGoproItem({ kind: 'photo', fileRef: { name: 'GOPR0042.JPG' }, sourceMetadata: { deviceFamily: 'gopro' } }), false);
  assert.equal(isGoproItem({ kind: 'video', fileRef: { name: 'IMG_0001.MOV' }, sourceMetadata: { deviceFamily: 'iphone' } }), false);
});

// One chapter file: the catalogue item and what its file says when read again.
function chapter(name, { time = T, durationMs = 60000, clockUs, serial, family = 'gopro', item = {} } = {}) {
  return {
    item: { id: `id-${name}`, kind: 'video', fileRef: { name }, durationMs, captureTimestampMs: null, ...item },
    metadata: { deviceFamily: family, captureTimestampMs: time, durationMs, ...(clockUs === undefined ? {} : { gopro: { clockUs } }), ...(serial ? { serialNumber: serial } : {}) },
  };
}
const placed = (plan) => Object.fromEntries(plan.repairs.map((r) => [r.id.slice(3), r.captureTimestampMs - T]));

test('chapters stamped with one recording time are placed one after another', () => {
  const cases = [
    ['by the camera clock, in any input order',
      [chapter('GX030042.MP4', { durationMs: 30000, clockUs: 120066000 }), chapter('GX010042.MP4', { clockUs: 0 }), chapter('GX020042.MP4', { clockUs: 60033000 })],
      { 'GX010042.MP4': 0, 'GX020042.MP4': 60033, 'GX030042.MP4': 120066 }, /camera's clock/],
    ['by the lengths without a clock',
      [chapter('GX010042.MP4', { durationMs: 61500 }), chapter('GX020042.MP4'), chapter('GX030042.MP4')],
      { 'GX010042.MP4': 0, 'GX020042.MP4': 61500, 'GX030042.MP4': 121500 }, /lengths of the chapters/],
    ['by the lengths when the clock jumps',
      [chapter('GX010042.MP4', { clockUs: 5000000 }), chapter('GX020042.MP4', { clockUs: 1000000 })],
      { 'GX010042.MP4': 0, 'GX020042.MP4': 60000 }, /lengths/],
    ['the old numbering, GOPR first',
      [chapter('GP010042.MP4'), chapter('GOPR0042.MP4', { durationMs: 45000 })],
      { 'GOPR0042.MP4': 0, 'GP010042.MP4': 45000 }, /chapter 2: placed after chapter 1/],
    ['a missing chapter: the clock still places the next, else its own time stays',
      [chapter('GH010001.MP4', { clockUs: 0 }), chapter('GH030001.MP4', { clockUs: 120000000, time: T + 3 }), chapter('GH010002.MP4', { time: T + 500000 }), chapter('GH030002.MP4', { time: T + 620007 })],
      { 'GH010001.MP4': 0, 'GH030001.MP4': 120000, 'GH010002.MP4': 500000, 'GH030002.MP4': 620007 }, /an earlier chapter is missing/],
  ];
  for (const [name, entries, want, reason] of cases) {
    const plan = planGoproRepair(entries);
    assert.deepEqual(placed(plan), want, name);
    assert.deepEqual(plan.unplaced, [], name);
    assert.ok(plan.repairs.some((r) => reason.test(r.reason)), `${name}: ${plan.repairs.map((r) => r.reason).join(' | ')}`);
    for (const r of plan.repairs) assert.equal(r.sourceMetadata, entries.find((e) => e.item.id === r.id).metadata);
  }
});

test('files the repair cannot chain keep their own time, or are left out without one', () => {
  // Two cameras both wrote recording 0042: their serial numbers keep the recordings apart.
  const apart = planGoproRepair([chapter('GX010042.MP4', { serial: 'A' }), chapter('GX020042.MP4', { serial: 'A' }),
    { ...chapter('GX010042.MP4', { serial: 'B', time: T + 7000 }), item: { id: 'id-B1', kind: 'video', fileRef: { name: 'GX010042.MP4' } } }]);
  assert.deepEqual(placed(apart), { 'GX010042.MP4': 0, 'GX020042.MP4': 60000, B1: 7000 });
  // Without serials the same chapter twice cannot be chained.
  const twice = planGoproRepair([chapter('GX010042.MP4'), { ...chapter('GX010042.MP4', { time: T + 9000 }), item: { id: 'id-copy', kind: 'video', fileRef: { name: 'GX010042.MP4' } } }]);
  assert.deepEqual(placed(twice), { 'GX010042.MP4': 0, copy: 9000 });
  assert.match(twice.repairs[0].reason, /appears more than once/);
  // A first chapter without any time leaves its recording unplaced; the item's stored End time counts.
  const timeless = planGoproRepair([chapter('GX010042.MP4', { time: null }), chapter('GX020042.MP4'),
    chapter('GX010050.MP4', { time: null, item: { captureTimestampMs: T + 90000, timestampReference: 'end', durationMs: 60000 } })]);
  assert.deepEqual(timeless.unplaced.map((u) => u.id), ['id-GX010042.MP4', 'id-GX020042.MP4']);
  assert.match(timeless.unplaced[0].reason, /^GoPro recording 0042, chapter 1: no recording time/);
  assert.deepEqual(placed(timeless), { 'GX010050.MP4': 30000 });
  // Other cameras take no part; a renamed GoPro file keeps its own time.
  const mixed = planGoproRepair([chapter('GX010042.MP4', { family: 'iphone' }), chapter('race.mp4', { time: T + 1 })]);
  assert.deepEqual(placed(mixed), { 'race.mp4': 1 });
  assert.equal(mixed.repairs[0].reason, 'GoPro recording time read from the file.');
  assert.deepEqual(planGoproRepair([]), { repairs: [], unplaced: [] });
});

const dateText = (ms) => new Date(ms).toISOString().replace('T', ' ').slice(0, 19);
const rowsOf = (sections) => Object.fromEntries(sections.map((s) => [s.title, Object.fromEntries(s.rows)]));

test('Media info of a GoPro chapter: device, file, tracks, recording time and embedded fields', () => {
  const item = {
    id: 'm1', kind: 'video', groupId: 'cam', durationMs: 61500.4, captureTimestampMs: T, mappedStartTsMs: T + 1500, individualOffsetMs: -500,
    timestampReference: 'start', timestampSourceMode: 'auto', captureMetadataSource: 'quicktime-mvhd', timestampDefaultMode: 'auto',
    fileRef: { name: 'GX010042.MP4', relativePath: 'GX010042.MP4', size: 12345678, type: 'video/mp4', persistenceKind: 'session-only' },
    timestampDecision: { reason: 'GoPro recording 0042, chapter 1: time read from the file.', confidence: 'high', profileId: 'gopro-hero' },
  };
  const fields = Object.fromEntries(Array.from({ length: 45 }, (_, i) => [`device.field${i}`, i === 0 ? 29.970029830932617 : `v${i}`]));
  const metadata = {
    metadataVersion: 3, deviceName: 'GoPro HERO12 Black', deviceEvidence: 'embedded make/model', make: 'GoPro', model: 'HERO12 Black',
    serialNumber: 'C3471325012345', firmware: 'H23.01.01.10.00', fileType: 'video/mp4', containerBrand: 'mp41', timezoneEvidence: 'container UTC epoch',
    containerCreationTimestampMs: T, filenameTimestampMs: null, metadataFields: fields,
    tracks: [{ type: 'video', codec: 'hvc1', width: 3840, height: 2160, averageFrameRate: 59.94005994 }, { type: 'audio', codec: 'mp4a', channels: 2, sampleRateHz: 48000 },
      { type: 'metadata', codec: 'gpmd' }],
  };
  const sections = mediaInfoSections({ item, metadata, status: 'session-only', source: { name: 'Bow GoPro', offsetMs: 2000 }, formatTime: dateText, formatUtc: dateText });
  assert.deepEqual(sections.map((s) => s.title), ['File name', 'Device', 'File', 'Video track', 'Audio track', 'Recording time', 'Embedded fields']);
  const rows = rowsOf(sections);
  assert.deepEqual(rows.Device, {
    'Camera or recorder': 'GoPro HERO12 Black', 'Detection evidence': 'embedded make/model', 'File-name hint': NOT_KNOWN, Make: 'GoPro',
    Model: 'HERO12 Black', 'Serial number': 'C3471325012345', Software: NOT_KNOWN, Firmware: 'H23.01.01.10.00',
  });
  assert.deepEqual(rows.File, {
    Type: 'video/mp4', Format: 'MP4 video', Size: '12.3 MB (12,345,678 bytes)', Location: 'GX010042.MP4 (this session only)', 'File access': 'session-only',
    Container: 'mp41', Duration: '1:01.500', Resolution: '3840 × 2160',
  });
  assert.deepEqual(rows['Video track'], { Codec: 'HEVC (hvc1)', Resolution: '3840 × 2160', 'Average frame rate': '59.94 fps' });
  assert.deepEqual(rows['Audio track'], { Codec: 'AAC (mp4a)', Channels: 'stereo', 'Sample rate': '48 kHz' });
  assert.deepEqual(rows['Recording time'], {
    'Original capture time': '2025-07-01 10:00:00', 'Import time choice': 'Metadata first; filename if missing', 'Timing source': 'Movie header (UTC)',
    'Time-zone evidence': 'container UTC epoch', 'Timestamp basis': 'Start', 'Basis evidence': 'GoPro recording 0042, chapter 1: time read from the file.',
    Confidence: 'high', Profile: 'gopro-hero', 'Source group': 'Bow GoPro', 'Group correction': '+2.000 s', 'Individual correction': '-0.500 s',
    'Corrected timeline time': '2025-07-01 10:00:01', 'File-name time': NOT_KNOWN, 'Container creation time': '2025-07-01 10:00:00',
  });
  const further = sections.at(-1).rows;
  assert.equal(further.length, 40);
  assert.deepEqual(further[0], ['device.field0', '29.97003']);
  for (const s of sections) for (const [label, value] of s.rows) assert.equal(typeof value, 'string', `${s.title} ${label}`);
});

test('Media info of a photo and a drone clip; a file-name hint; stale metadata', () => {
  const photo = mediaInfoSections({
    item: { kind: 'photo', fileRef: { name: 'deck.jpg', size: 512 }, timestampReference: 'end' },
    metadata: { metadataVersion: 3, lensModel: 'iPhone back camera 6.86mm f/1.78', iso: 64, exposureSeconds: 0.004, aperture: 1.78, focalLengthMm: 6.86, orientation: 6, width: 4032, height: 3024 },
    formatTime: dateText, formatUtc: dateText,
  });
  const p = rowsOf(photo);
  assert.deepEqual(p['Photo details'], { Lens: 'iPhone back camera 6.86mm f/1.78', ISO: '64', Exposure: '1/250 s', Aperture: 'f/1.8', 'Focal length': '6.9 mm', Orientation: 'Rotated 90° clockwise' });
  assert.equal(p.File.Duration, NOT_KNOWN);
  assert.equal(p.File.Size, '512 bytes');
  assert.equal(p.File.Resolution, '4032 × 3024');
  assert.equal(p['Recording time']['Timestamp basis'], 'End');

  const drone = rowsOf(mediaInfoSections({
    item: { kind: 'video', fileRef: { name: 'DJI_0042.MP4' } },
    metadata: { dji: { position: { latitude: 43.50813312, longitude: -16.4401934 }, positionTimestampMs: Date.UTC(2025, 7, 9, 10, 11, 12, 345) } },
    formatTime: dateText, formatUtc: (ms) => `${new Date(ms).toISOString()} UTC`,
  }));
  assert.deepEqual(drone['DJI recording location'], { Latitude: '43.508133', Longitude: '-16.440193', 'Sample time (UTC)': '2025-08-09T10:11:12.345Z UTC', Note: DJI_CLOCK_NOTE });

  // Without metadata of its own the item's stored metadata is shown.
  const hinted = rowsOf(mediaInfoSections({ item: { kind: 'video', fileRef: { name: 'GX010123.MP4' }, sourceMetadata: { deviceSuggestion: 'GoPro (filename hint)' } }, formatTime: dateText, formatUtc: dateText }));
  assert.equal(hinted.Device['File-name hint'], 'GoPro (filename hint)');
  assert.equal(hinted.Device['Camera or recorder'], NOT_KNOWN);
  assert.equal(hinted['Recording time']['Original capture time'], NOT_KNOWN);

  assert.deepEqual([metadataIsStale(null), metadataIsStale({ metadataVersion: 2 }), metadataIsStale({}), metadataIsStale({ metadataVersion: 3 })], [true, true, true, false]);
  assert.deepEqual([fileSizeText(999), fileSizeText(1500), fileSizeText(3.2e9)], ['999 bytes', '1.5 kB (1,500 bytes)', '3.2 GB (3,200,000,000 bytes)']);
  assert.deepEqual([durationText(59999.6), durationText(3725004), durationText(-1)], ['1:00.000', '1:02:05.004', '']);
  assert.deepEqual([exposureText(2), exposureText(1 / 3), exposureText(0)], ['2 s', '1/3 s', '']);
});
