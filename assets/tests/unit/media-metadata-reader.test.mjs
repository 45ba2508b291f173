import assert from 'node:assert/strict';
import test from 'node:test';

import { TillerwiseMediaMetadata as M } from '../../js/windows/video/media-metadata-reader.js';
import {
  CheckedFile, be16, be32, box, concat, djiSample, fullBox, gpmfNest, gpmfText, heic, jpeg, keysMeta, klv, mac, mp4, mvhd,
  qtText, tiff, trak,
} from './fixtures/media-metadata-fixtures.mjs';
import { seededRandom as mulberry32 } from './support/seeded-random.mjs';

// The display zone of these tests: UTC-3 ("YYYY-MM-DD hh:mm:ss" read three hours later in UTC).
const calls = [];
const displayZone = {
  parseTimestamp(text, now) {
    calls.push([text, now]);
    const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text);
    return m ? Date.UTC(+m[1], m[2] - 1, +m[3], +m[4] + 3, +m[5], +m[6]) : null;
  },
};
const utc = (text) => Date.parse(text);

async function read(bytes, name, options = displayZone, type = '') {
  const file = new CheckedFile(bytes, { name, type });
  const result = await M.extract(file, options);
  assert.deepEqual(file.violations, [], 'every slice lies inside the file');
  return { result, file };
}

const videoTrak = (extra = {}) => trak({
  handler: 'vide', codec: 'avc1', width: 1920, height: 1080, timescale: 30000, duration: 60060, stts: [[60, 1001]], ...extra,
});
const audioTrak = () => trak({ handler: 'soun', codec: 'mp4a', channels: 2, sampleRate: 48000, timescale: 48000, stts: [[94, 1024]] });

function iphoneClip(creationDate) {
  return mp4({
    brand: 'qt  ',
    moov: () => [
      mvhd({ creation: mac(utc('2025-06-01T09:59:58Z')), timescale: 600, duration: 1201 }),
      videoTrak(),
      audioTrak(),
      trak({ handler: 'mebx', codec: 'mebx' }),
      keysMeta([
        ['com.apple.quicktime.make', 'Apple'],
        ['com.apple.quicktime.model', 'iPhone 15 Pro'],
        ['com.apple.quicktime.software', '18.5'],
        ['com.apple.quicktime.creationdate', creationDate],
        ['com.apple.quicktime.location.ISO6709', '+43.5+016.4/'],
        ['com.apple.quicktime.full-frame-rate-playback-intent', 0],
        ['com.apple.quicktime.camera.lens_model', 'back camera'],
        ['com.android.capture.fps', 29.97],
      ]),
    ],
  });
}

test('an iPhone clip: creation date with and without its zone, identity, tracks and raw fields', async () => {
  const { result } = await read(iphoneClip('2025-06-01T12:00:00+0200'), 'IMG_0001.MOV');
  assert.equal(result.captureTimestampMs, utc('2025-06-01T10:00:00Z'));
  assert.equal(result.embeddedTimestampMs, result.captureTimestampMs);
  assert.equal(result.embeddedTimestampSource, 'quicktime-creationdate');
  assert.equal(result.source, 'quicktime-creationdate');
  assert.equal(result.timezoneEvidence, 'embedded-offset');
  assert.equal(result.containerCreationTimestampMs, utc('2025-06-01T09:59:58Z'));
  assert.ok(Math.abs(result.durationMs - 2001.667) < 0.01);
  assert.equal(result.timestampReference, 'start');
  assert.equal(result.containerBrand, 'qt');
  assert.equal(result.metadataVersion, 3);
  assert.equal(result.fileType, 'mov');
  assert.deepEqual([result.make, result.model, result.deviceFamily, result.deviceName, result.deviceEvidence],
    ['Apple', 'iPhone 15 Pro', 'iphone', 'Apple iPhone 15 Pro', 'embedded make/model']);
  assert.deepEqual(result.tracks, [
    { type: 'video', codec: 'avc1', width: 1920, height: 1080, averageFrameRate: 30000 / 1001 },
    { type: 'audio', codec: 'mp4a', channels: 2, sampleRateHz: 48000 },
    { type: 'metadata', codec: 'mebx' },
  ]);
  assert.deepEqual(Object.keys(result.metadataFields), [
    'com.apple.quicktime.make', 'com.apple.quicktime.model', 'com.apple.quicktime.software', 'com.apple.quicktime.creationdate',
    'com.apple.quicktime.camera.lens_model', 'com.android.capture.fps',
  ]);
  assert.ok(Math.abs(result.metadataFields['com.android.capture.fps'] - 29.97) < 1e-5, 'type 23 is a float');

  calls.length = 0;
  const local = (await read(iphoneClip('2025-06-01T12:00:00'), 'IMG_0001.MOV')).result;
  assert.equal(local.captureTimestampMs, utc('2025-06-01T15:00:00Z'), 'read in the display zone');
  assert.equal(local.timezoneEvidence, 'display-timezone');
  assert.equal(calls[0][0], '2025-06-01 12:00:00');
  assert.ok(Math.abs(calls[0][1] - Date.now()) < 60000, 'the current time is the reference');
});

test('the movie header: 32- and 64-bit times, a 1904 zero, the file-name fallback', async () => {
  const cases = [
    { header: { creation: mac(utc('2024-05-06T07:08:09Z')), timescale: 1000, duration: 1500 }, name: 'clip.mp4', time: utc('2024-05-06T07:08:09Z'), source: 'quicktime-mvhd', zone: 'container UTC epoch', duration: 1500 },
    { header: { version: 1, creation: mac(utc('2031-01-02T03:04:05Z')), timescale: 90000, duration: 90000 * 7200 }, name: 'clip.mp4', time: utc('2031-01-02T03:04:05Z'), source: 'quicktime-mvhd', zone: 'container UTC epoch', duration: 7200000 },
    { header: { creation: 0, timescale: 1000, duration: 2000 }, name: 'VID_20250601_120000.mp4', time: utc('2025-06-01T15:00:00Z'), source: 'video-filename-local-time', zone: 'display-timezone', duration: 2000, embedded: null },
    { header: { creation: 0, timescale: 0, duration: 2000 }, name: 'clip.mp4', time: null, source: 'unknown', duration: undefined, embedded: null },
  ];
  for (const c of cases) {
    const { result } = await read(mp4({ moov: () => [mvhd(c.header)] }), c.name);
    assert.equal(result.captureTimestampMs, c.time, c.name);
    assert.equal(result.source, c.source);
    assert.equal(result.timezoneEvidence, c.zone);
    assert.equal(result.durationMs, c.duration);
    if ('embedded' in c) {
      assert.equal(result.embeddedTimestampMs, null);
      assert.equal(result.embeddedTimestampSource, 'unknown');
      assert.equal(result.containerCreationTimestampMs, undefined);
    }
  }
});

test('user-data atoms give make, model, software, firmware and serial number', async () => {
  const cases = [
    { atoms: [qtText('\u00a9mak', 'Sony'), qtText('\u00a9mod', 'ILCE-7M4'), qtText('\u00a9swr', 'v2.0'), box('FIRM', 'FW1.2'), box('slno', 'SN-77')],
      want: ['Sony', 'ILCE-7M4', 'v2.0', 'FW1.2', 'SN-77', 'Sony ILCE-7M4', 'unknown'] },
    { atoms: [box('manu', be32(0), be16(0x55c4), 'samsung'), box('modl', be32(0), be16(0x55c4), 'SM-S918B')],
      want: ['samsung', 'SM-S918B', '', '', '', 'samsung SM-S918B', 'samsung'] },
    { atoms: [box('@mak', 'Panasonic'), box('cmnm', 'DC-GH6')], want: ['Panasonic', 'DC-GH6', '', '', '', 'Panasonic DC-GH6', 'unknown'] },
    { atoms: [qtText('\u00a9mak', 'GoPro'), qtText('\u00a9mod', 'GoPro HERO11\u0001 Black')],
      want: ['GoPro', 'GoPro HERO11 Black', '', '', '', 'GoPro HERO11 Black', 'gopro'] },
  ];
  for (const c of cases) {
    const { result } = await read(mp4({ moov: () => [mvhd(), box('udta', ...c.atoms)] }), 'a.mp4');
    assert.deepEqual([result.make, result.model, result.software, result.firmware, result.serialNumber, result.deviceName, result.deviceFamily], c.want);
  }
  const { result: named } = await read(mp4({ moov: () => [mvhd(), box('udta', box('manu', be32(0), be16(0), 'samsung'))] }), '20250601_120000.mp4');
  assert.equal(named.filenameClockEvidence, 'samsung-camera-filename');
  assert.equal(named.source, 'video-filename-local-time');
});

const muid = concat(...[1, 2, 3, 4, 5, 6, 7, 8].map((v) => be32(v * 0x01010101)));
function goproClip() {
  const udtaGpmf = box('GPMF', gpmfNest('DEVC', gpmfText('FMWR', 'H23.01.01.10.00'), gpmfText('CASN', 'C3471325012345'),
    klv('MUID', 'L', 4, 8, muid), gpmfText('MINF', 'HERO12 Black')));
  const stmp = concat(be32(0), be32(123456789));
  const sample = gpmfNest('DEVC', gpmfText('DVNM', 'Camera'), gpmfNest('STRM', klv('STMP', 'J', 8, 1, stmp), klv('TSMP', 'L', 4, 1, be32(1234)),
    klv('SHUT', 'f', 4, 24, new Uint8Array(96))));
  return mp4({
    brand: 'mp41',
    samples: [sample],
    moov: ([s]) => [mvhd({ creation: mac(utc('2025-07-01T10:00:00Z')), timescale: 1000, duration: 1001 }), videoTrak(),
      trak({ handler: 'meta', codec: 'gpmd', timescale: 1000, stts: [[1, 1001]], samples: [s] }), box('udta', udtaGpmf)],
  });
}

test('a GoPro clip: GPMF identity in user data and the clock of the first gpmd sample', async () => {
  const bytes = goproClip();
  const { result, file } = await read(bytes, 'GX010123.MP4');
  assert.deepEqual([result.make, result.model, result.deviceFamily, result.firmware, result.serialNumber],
    ['GoPro', 'HERO12 Black', 'gopro', 'H23.01.01.10.00', 'C3471325012345']);
  assert.deepEqual(result.gopro, { clockUs: 123456789, totalFrames: 1234, sampleFrames: 24, mediaId: Array.from(muid, (v) => v.toString(16).padStart(2, '0')).join('') });
  assert.equal(result.deviceSuggestion, undefined, 'no hint once the device is known');
  assert.ok(file.bytesRead < bytes.length + 64);

  const bare = (await read(mp4({ moov: () => [mvhd()] }), 'GX010123.MP4')).result;
  assert.equal(bare.deviceSuggestion, 'GoPro (filename hint)');
  assert.equal(bare.deviceName, '');
  assert.equal(bare.deviceEvidence, '');
  assert.equal((await read(mp4({ moov: () => [mvhd()] }), 'DJI_0042.MP4')).result.deviceSuggestion, 'DJI (filename hint)');
});

function djiClip(samples, { creationDate = null, stts = [[samples.length, 1001]] } = {}) {
  return mp4({
    samples,
    moov: (offsets) => [
      mvhd({ creation: mac(utc('2025-08-09T10:11:12Z')), timescale: 1000, duration: 5000 }),
      videoTrak(),
      trak({ handler: 'meta', codec: 'djmd', timescale: 30000, stts, samples: offsets, co64: true }),
      box('udta', box('\u00a9dji', 'x')),
      ...(creationDate ? [keysMeta([['com.apple.quicktime.creationdate', creationDate]], { fullMeta: true })] : []),
    ],
  });
}

test('a DJI clip: protocol, model, position units, sample time and the UTC start', async () => {
  const deg = { lat: 43.508133, lon: 16.440193 };
  const rad = { lat: (deg.lat * Math.PI) / 180, lon: (deg.lon * Math.PI) / 180 };
  const mavic = djiClip([
    djiSample({ protocol: 'dvtm_Mavic4.proto', model: 'Mavic 4 Pro' }),
    djiSample({ protocol: 'dvtm_Mavic4.proto', model: 'Mavic 4 Pro', position: deg }),
  ]);
  const { result } = await read(mavic, 'DJI_20250809121112_0001_D.MP4');
  assert.equal(result.make, 'DJI');
  assert.equal(result.model, 'Mavic 4 Pro');
  assert.equal(result.deviceFamily, 'dji');
  assert.equal(result.deviceEvidence, 'embedded DJI metadata track');
  assert.equal(result.source, 'dji-metadata-utc');
  assert.equal(result.captureTimestampMs, utc('2025-08-09T10:11:12Z'));
  assert.equal(result.timezoneEvidence, 'DJI embedded UTC; no local-time shift');
  assert.equal(result.filenameTimestampMs, utc('2025-08-09T15:11:12Z'));
  assert.equal(result.dji.protocol, 'dvtm_Mavic4.proto');
  assert.deepEqual(result.dji.position, { latitude: deg.lat, longitude: deg.lon }, 'degrees by default');
  assert.equal(result.dji.sampleTimeSeconds, 1001 / 30000, 'the second sample');
  assert.equal(result.dji.utcSource, 'quicktime-mvhd');
  assert.equal(result.dji.gpsTimeKind, 'container-derived');
  assert.equal(result.dji.positionTimestampMs, utc('2025-08-09T10:11:12Z') + (1001 / 30000) * 1000);

  const air = djiClip([djiSample({ protocol: 'dvtm_Air3.proto', model: 'Air 3', position: rad, clockUs: 98765432 })],
    { creationDate: '2025-08-09T12:11:00+02:00' });
  const a = (await read(air, 'x.mp4')).result;
  assert.ok(Math.abs(a.dji.position.latitude - deg.lat) < 1e-9 && Math.abs(a.dji.position.longitude - deg.lon) < 1e-9, 'radians by default');
  assert.equal(a.dji.deviceClockSeconds, 98.765432);
  assert.equal(a.dji.utcStartTimestampMs, utc('2025-08-09T10:11:00Z'));
  assert.equal(a.dji.utcSource, 'quicktime-creationdate');

  const cases = [
    [{ protocol: 'dvtm_AVATA2.proto', path: [3, 4, 4, 1], position: { ...deg, unit: 1 } }, deg.lat],
    [{ protocol: 'dvtm_ac203.proto', path: [3, 4, 2, 1], position: rad }, deg.lat],
    [{ protocol: 'dvtm_Mini5Pro.proto', position: { lat: 91, lon: 0 } }, undefined],
    [{ protocol: 'dvtm_Air3.proto', position: { ...deg, unit: 7 } }, undefined],
    [{ protocol: 'dvtm_unknown.proto', position: deg }, undefined],
    [{ protocol: 'not a proto', position: deg }, undefined],
  ];
  for (const [sample, latitude] of cases) {
    const r = (await read(djiClip([djiSample(sample)]), 'x.mp4')).result;
    assert.equal(r.dji.position?.latitude === undefined ? undefined : Math.round(r.dji.position.latitude * 1e6) / 1e6, latitude, sample.protocol);
    assert.equal(r.dji.protocol, sample.protocol === 'not a proto' ? undefined : sample.protocol);
  }
});

test('an Insta360 clip is named by its inst box', async () => {
  const { result } = await read(mp4({ moov: () => [mvhd()], top: [box('inst', new Uint8Array(12))] }), 'VID_20250601_120000_00_001.insv.mp4');
  assert.deepEqual([result.make, result.deviceFamily, result.deviceName], ['Insta360', 'insta360', 'Insta360']);
});

const exifTags = (date, offset) => ({
  ifd0: [[271, 2, 'Canon'], [272, 2, 'Canon EOS R5'], [274, 3, 6], [305, 2, 'Firmware 1.8'], [306, 2, '2024:01:01 00:00:00']],
  exif: [
    ...(date ? [[36867, 2, date]] : []), ...(offset ? [[36881, 2, offset]] : []),
    [40962, 4, 8192], [40963, 4, 5464], [34855, 3, 200], [33434, 5, [1, 250]], [33437, 5, [56, 10]], [37386, 5, [35, 1]],
    [42036, 2, 'RF24-70mm F2.8 L IS USM'], [42033, 2, '012345678901'],
  ],
});

test('EXIF in JPEG and HEIC: zoned and local dates, photo details, byte orders', async () => {
  const cases = [
    { bytes: jpeg(tiff(exifTags('2024:07:14 15:30:00', '+01:00'))), name: 'IMG_1.JPG', time: utc('2024-07-14T14:30:00Z'), source: 'exif-original', zone: true },
    { bytes: jpeg(tiff({ little: false, ...exifTags('2024:07:14 15:30:00', '-0430') })), name: 'p.jpeg', time: utc('2024-07-14T20:00:00Z'), source: 'exif-original', zone: true },
    { bytes: jpeg(tiff(exifTags(null, '+01:00'))), name: 'p.jpg', time: utc('2024-01-01T03:00:00Z'), source: 'exif-original-local-zone', zone: false },
    { bytes: heic(tiff(exifTags('2024:07:14 15:30:00', '')), { noise: concat('MM', Uint8Array.of(0, 42, 0, 0, 0, 99), 'II', Uint8Array.of(42, 0)) }), name: 'IMG_2.HEIC', time: utc('2024-07-14T18:30:00Z'), source: 'heic-exif-local-zone', zone: false },
    { bytes: heic(tiff(exifTags('2024:07:14 15:30:00', '+02:00'))), name: 'photo', type: 'image/heif', time: utc('2024-07-14T13:30:00Z'), source: 'heic-exif', zone: true },
  ];
  for (const c of cases) {
    const { result } = await read(c.bytes, c.name, displayZone, c.type);
    assert.equal(result.captureTimestampMs, c.time, c.name);
    assert.equal(result.source, c.source);
    assert.equal(result.embeddedTimestampSource, c.source);
    assert.equal(result.hasExplicitZone, c.zone);
    assert.equal(result.durationMs, 0);
    assert.deepEqual([result.make, result.model, result.deviceName, result.deviceEvidence], ['Canon', 'Canon EOS R5', 'Canon EOS R5', 'EXIF make/model']);
    assert.deepEqual([result.width, result.height, result.orientation, result.iso, result.exposureSeconds, result.aperture, result.focalLengthMm],
      [8192, 5464, 6, 200, 0.004, 5.6, 35]);
    assert.equal(result.lensModel, 'RF24-70mm F2.8 L IS USM');
    assert.equal(result.serialNumber, '012345678901');
    assert.equal(result.software, 'Firmware 1.8');
  }
  const inner = await M.readJpegMetadata(new CheckedFile(jpeg(tiff(exifTags('2024:07:14 15:30:00', '+01:00')))), displayZone);
  assert.equal(inner.metadataVersion, 2);
  const none = (await read(jpeg(null), '20250601_120000.jpg')).result;
  assert.equal(none.source, 'filename-local-time');
  assert.equal(none.embeddedTimestampMs, null);
  assert.equal(none.deviceName, '');
});

test('EXIF and file-name dates', () => {
  const dates = [
    ['2024:07:14 15:30:00', '+01:00', utc('2024-07-14T14:30:00Z')],
    ['2024:07:14 15:30:00', '+0530', utc('2024-07-14T10:00:00Z')],
    ['2024:07:14 15:30:00', '', utc('2024-07-14T18:30:00Z')],
    ['2024:07:14 15:30:00', 'junk', utc('2024-07-14T18:30:00Z')],
    ['2024:02:30 10:00:00', '+01:00', null],
    ['0000:00:00 00:00:00', '', null],
    ['2024-07-14', '', null],
    [undefined, undefined, null],
  ];
  for (const [date, offset, want] of dates) assert.equal(M.parseExifDate(date, offset, displayZone), want, `${date} ${offset}`);

  const names = [
    ['VID_20250601_120000.mp4', utc('2025-06-01T15:00:00Z')],
    ['20250601_120000.jpg', utc('2025-06-01T15:00:00Z')],
    ['VID-20250601-120000-123.MOV', utc('2025-06-01T15:00:00Z')],
    ['/media/card/VID 20250601 120000.webm', utc('2025-06-01T15:00:00Z')],
    ['C:\\rec\\20250601_235959_01.wav', utc('2025-06-02T02:59:59Z')],
    ['DJI_20250809121112_0001_D.MP4', utc('2025-08-09T15:11:12Z')],
    ['DJI-20250809121112-12.mov', utc('2025-08-09T15:11:12Z')],
    ['VID_20251301_120000.mp4', null],
    ['VID_20250431_120000.mp4', null],
    ['VID_20250601_250000.mp4', null],
    ['DJI_20250809121112_0001_D.JPG', null],
    ['VID_20250601_120000.txt', null],
    ['IMG_20250601_120000x.mp4', null],
    ['GX010123.MP4', null],
  ];
  for (const [name, want] of names) assert.equal(M.parseVideoFilenameTimestamp(name, displayZone), want, name);
  assert.equal(M.parseVideoFilenameTimestamp('VID_20250601_120000.mp4', {}), new Date(2025, 5, 1, 12, 0, 0).getTime(), 'host zone without the option');
  assert.equal(M.parseVideoFilenameTimestamp('VID_20250601_120000.mp4', { parseTimestamp: () => { throw new Error('x'); } }), null);
});

test('dispatch, unreadable files and damaged sizes end in a result, never an exception', async () => {
  assert.equal(await M.extract(null), null);
  assert.equal(await M.extract({ size: 10 }), null);
  const wav = (await read(new Uint8Array(44), '20250601_120000.wav', displayZone, 'audio/wav')).result;
  assert.deepEqual([wav.captureTimestampMs, wav.source, wav.timezoneEvidence, wav.durationMs, wav.fileType, wav.deviceFamily],
    [utc('2025-06-01T15:00:00Z'), 'filename-local-time', 'display-timezone', null, 'audio/wav', 'unknown']);
  const failing = { name: 'a.mp4', size: 100, slice: () => ({ arrayBuffer: async () => { throw new Error('gone'); } }) };
  assert.equal((await M.extract(failing)).source, 'unknown');

  const good = iphoneClip('2025-06-01T12:00:00Z');
  // mdat claims more bytes than the file holds: the walk ends before the moov.
  const longMdat = good.slice();
  new DataView(longMdat.buffer).setUint32(findBox(longMdat, 'mdat'), 0x7fffffff, false);
  const r1 = (await read(longMdat, 'VID_20250601_120000.mp4')).result;
  assert.equal(r1.source, 'filename-local-time');
  assert.equal(r1.containerBrand, undefined);

  // A moov over 64 MiB gives no reader result, without reading it.
  const big = concat(box('ftyp', 'isom', be32(0)), be32(67108872), 'moov');
  const bigFile = new CheckedFile(big, { name: 'a.mp4', size: 67108872 + big.length - 8, fill: (from, to) => new Uint8Array(to - from).buffer });
  bigFile.bytes = big;
  const r2 = await M.extract(bigFile);
  assert.equal(r2.source, 'unknown');
  assert.ok(bigFile.bytesRead < 100);

  // A keys box declaring more than 10,000 entries names no item; HEIC files over 48 MiB are not read.
  const manyKeys = mp4({ moov: () => [mvhd(), keysMeta([['com.apple.quicktime.make', 'Apple']])] });
  new DataView(manyKeys.buffer).setUint32(Buffer.from(manyKeys).indexOf('keys') + 8, 10001, false);
  assert.equal((await read(manyKeys, 'x.mp4')).result.make, '');
  const hugeHeic = new CheckedFile(heic(tiff(exifTags('2024:07:14 15:30:00', ''))), { name: 'a.heic', size: 50331649 });
  assert.equal(await M.readHeicMetadata(hugeHeic), null);
  assert.equal(hugeHeic.bytesRead, 0);

  // A damaged track leaves the movie header and metadata readable.
  const broken = mp4({ moov: () => [mvhd({ creation: mac(utc('2024-05-06T07:08:09Z')), timescale: 1000, duration: 1500 }),
    concat(be32(400), 'trak', box('mdia', be32(99999), 'hdlr')), box('udta', qtText('\u00a9mak', 'Sony'))] });
  const r3 = (await read(broken, 'x.mp4')).result;
  assert.equal(r3.captureTimestampMs, utc('2024-05-06T07:08:09Z'));
  assert.equal(r3.durationMs, 1500);

  // size 0 runs to the end of the file; size 1 carries a 64-bit size.
  const tail = mp4({ moov: () => [mvhd({ creation: mac(utc('2024-05-06T07:08:09Z')), timescale: 1000, duration: 1500 })] });
  const zeroSized = tail.slice();
  const at = findBox(zeroSized, 'moov');
  new DataView(zeroSized.buffer).setUint32(at, 0, false);
  assert.equal((await read(zeroSized, 'x.mp4')).result.durationMs, 1500);
  const moovBody = tail.subarray(at + 8);
  const wide = concat(tail.subarray(0, at), be32(1), 'moov', be32(0), be32(moovBody.length + 16), moovBody);
  assert.equal((await read(wide, 'x.mp4')).result.durationMs, 1500);
});

function findBox(bytes, type) {
  let at = 0;
  while (at + 8 <= bytes.length) {
    const size = new DataView(bytes.buffer, bytes.byteOffset).getUint32(at, false);
    if (String.fromCharCode(...bytes.subarray(at + 4, at + 8)) === type) return at;
    at += size;
  }
  return -1;
}


test('mutated files never throw and are never read outside', async () => {
  const exif = tiff(exifTags('2024:07:14 15:30:00', '+01:00'));
  const seeds = [
    [iphoneClip('2025-06-01T12:00:00+0200'), 'a.mov'],
    [goproClip(), 'GX010001.MP4'],
    [djiClip([djiSample({ protocol: 'dvtm_Mavic4.proto', model: 'M', position: { lat: 1, lon: 2 } })]), 'DJI_0001.MP4'],
    [djiClip([djiSample({ protocol: 'dvtm_Air3.proto', model: 'A', position: { lat: 0.1, lon: 0.2 }, clockUs: 5 })]), 'DJI_0002.MOV'],
    [jpeg(exif), 'a.jpg'],
    [jpeg(tiff({ little: false, ...exifTags('2024:07:14 15:30:00', '') })), 'b.jpeg'],
    [heic(exif), 'a.heic'],
  ];
  const random = mulberry32(20250601);
  const pick = (n) => Math.floor(random() * n);
  const interesting = [0, 1, 7, 8, 16, 0x7fffffff, 0xffffffff, 0xfffffff8, 67108864];
  for (let round = 0; round < 1500; round += 1) {
    const [seed, name] = seeds[round % seeds.length];
    let bytes = seed.slice();
    const edits = 1 + pick(4);
    for (let e = 0; e < edits; e += 1) {
      const kind = pick(4);
      const at = pick(bytes.length);
      if (bytes.length < 8) break;
      if (kind === 0) bytes[at] = pick(256);
      else if (kind === 1) new DataView(bytes.buffer).setUint32(Math.min(at, bytes.length - 4), interesting[pick(interesting.length)], false);
      else if (kind === 2) bytes = bytes.slice(0, at);
      else bytes[at] ^= 1 << pick(8);
    }
    const file = new CheckedFile(bytes, { name });
    let result;
    try {
      result = await M.extract(file, displayZone);
    } catch (error) {
      assert.fail(`round ${round} threw ${error}`);
    }
    assert.ok(result && typeof result === 'object', `round ${round}`);
    assert.equal(result.timestampReference, 'start');
    assert.deepEqual(file.violations, [], `round ${round}`);
  }
});
