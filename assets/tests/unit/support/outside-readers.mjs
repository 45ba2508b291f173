// The page's readers of outside bytes as the mutation loop drives them: each with its seeds (real
// or well-formed inputs), the tokens its format is made of, and `read(bytes, random, seedIndex)`,
// which hands the bytes to the reader the way the page does and walks what it gives.
import { readFileSync } from 'node:fs';

import { boundaryLayerKey, createAppSailGpXmlUtils, markLayerKey, parseRaceXmlOverlay, windAxisFromMarks } from '../../../js/imports/providers/sailgp-xml/sailgp-xml-utils.js';
import { courseMetadata, courseModes } from '../../../js/imports/providers/sailgp-xml/course-library.js';
import { createLiveXmlOverlayRuntime } from '../../../js/imports/providers/sailgp-xml/live-xml-runtime.js';
import { courseGates, createCourseView } from '../../../js/imports/providers/sailgp-xml/xml-viewer-renderer.js';
import { createOnlineEventsCatalogClient } from '../../../js/imports/providers/online-events/online-events-catalog-client.js';
import { createVakarosApiImportUtils } from '../../../js/imports/providers/vakaros-online/vakaros-api-import-utils.js';
import { decodeReplaySource, trackRows } from '../../../js/imports/providers/tractrac/tractrac-replay-decoder.js';
import { parseInfluxTelemetryCsv } from '../../../js/imports/providers/sailgp/telemetry-adapters.js';
import { parseIntervalCsv } from '../../../js/imports/providers/sailgp/interval-import.js';
import { TillerwiseMediaMetadata } from '../../../js/windows/video/media-metadata-reader.js';
import { buildPdfFontUse, parseTrueTypeFont } from '../../../js/shared/export/pdf-writer.js';
import * as F from '../fixtures/media-metadata-fixtures.mjs';
import { frame, record, uuid } from './tractrac-frames.mjs';
import { XmlDomParser } from './xml-dom-parser.mjs';

const ROOT = new URL('../../../../', import.meta.url);
const REAL_XML = readFileSync(new URL('test-data/real-logs/sailgp/race-25011905.xml', ROOT), 'utf8');
const decoder = new TextDecoder();
const text = (bytes) => decoder.decode(bytes);
const pick = (random, list) => list[Math.floor(random() * list.length)];

// ---- course XML ------------------------------------------------------------------------------

const SMALL_COURSE = `<?xml version="1.0"?><Race><RaceID>8061801</RaceID><Settings><Yacht Wing="A" Daggerboard="B" Rudder="C"/></Settings>
<Course><CompoundMark CompoundMarkID="1" Name="LG1"><Mark SeqID="1" Name="LG1" TargetLat="46.1" TargetLng="6.1"/><Mark SeqID="2" Name="LG2" Lat="46.1" Lon="6.101"/></CompoundMark>
<CompoundMark CompoundMarkID="2" Name="WG1"><Mark SeqID="1" Name="WG1" TargetLat="46.11" TargetLng="6.1"/><Mark SeqID="2" Name="WG2" TargetLat="46.11" TargetLng="6.101"/></CompoundMark></Course>
<CompoundMarkSequence><Corner SeqID="1" CompoundMarkID="1" Rounding="Port" ZoneSize="3"/><Corner SeqID="2" CompoundMarkID="2"/></CompoundMarkSequence>
<CourseLimit name="Lake box" colour="FF00FFD0" draw="1"><Limit SeqID="1" Lat="46.09" Lon="6.09"/><Limit SeqID="2" Lat="46.12" Lon="6.09"/><Limit SeqID="3" Lat="46.12" Lon="6.12"/></CourseLimit>
<Wind TWD_deg="215" TWS="12.5"/><RaceStartTime Start="2025-01-19T16:08:00+13:00"/></Race>`;
const XML_TOKENS = ['<', '>', '/>', '</', '"', "'", '=', ' ', '\n', '<Mark ', '<Mark Name="LG3" Lat="46.1" Lon="6.1"/>', '</Mark>', '<CourseLimit name="Danger zone">',
  '<Limit Lat="1" Lon="2"/>', '</CourseLimit>', '<CompoundMark CompoundMarkID="9" Name="SL1">', '</CompoundMark>', '<Corner SeqID="0" CompoundMarkID="9"/>',
  '<!--', '-->', '<![CDATA[', ']]>', '<?x ?>', '<!DOCTYPE r>', '&amp;', '&#x41;', '&#99999999;', '&', 'TWD="', 'WindAxis="400" ', 'Lat="1e308" ', '"NaN"', '-0',
  'LG', 'WG', '1', 'x', 'r:', 'xmlns:r="urn:x" ', '\u0000', '\uFFFD', 'danger   zone', '<a>', '</b>', '<Mark xxxxxxxx', 'a="'];

// A course as the page uses one: drawn, listed as layers, saved with its metadata.
function walkCourse(course) {
  const overlay = createLiveXmlOverlayRuntime();
  overlay.setCourse(course);
  overlay.layers();
  overlay.getWorkspaceOverlays();
  courseGates(course);
  createCourseView(course, 800, 600);
  courseMetadata(course, 'course 215 race.xml');
  courseModes(course, 'course.xml');
  windAxisFromMarks(course.marks);
  for (const b of course.boundaries) boundaryLayerKey(b);
  for (const m of course.marks) markLayerKey(m);
  return course;
}

// ---- online answers ----------------------------------------------------------------------------

const T0 = Date.UTC(2024, 4, 10, 12, 0, 0);
const LATEST = JSON.stringify({ v: [{ type: 'FeatureCollection', properties: { RaceID: '25011905', TWD: 60 }, features: [
  { type: 'Feature', properties: { name: 'Latest boundary', colour: 'FF7CFC00' }, geometry: { type: 'Polygon', coordinates: [[[174.752, -36.83], [174.77, -36.8285], [174.771, -36.8345], [174.752, -36.83]]] } },
  { type: 'Feature', properties: { name: 'SL', type: 'start' }, geometry: { type: 'LineString', coordinates: [[174.75, -36.83], [174.751, -36.83]] } },
  { type: 'Feature', properties: { name: 'M1' }, geometry: { type: 'Point', coordinates: [174.76527, -36.829713] } },
] }] });
const RACE_ANSWER = JSON.stringify({ xmls: [{ xml: SMALL_COURSE, time: '2025-01-19T02:00:00Z', race_id: 25011905 }, { xml: REAL_XML, time: '2025-01-19T03:00:00Z' }] });
const CATALOG = JSON.stringify({ contract: 'TillerwiseOnlineEvents', version: 1, total: 2, events: [{ id: 'e1', name: 'Cup', races: [] }],
  event: { id: 'e1', name: 'Cup', provider: 'vakaros', races: [{ id: 'r1', name: 'Race 1', startTime: T0, download: { kind: 'vakaros', eventId: 'ev1', division: 'J70' } }] } });
const VAKAROS_FIELDS = ['ts', 'division', 'role', 'sail_number', 'device_number', 'latitude', 'longitude', 'sog', 'cog', 'race_stage'];
const VAKAROS_PAGE = JSON.stringify({ Fields: VAKAROS_FIELDS, Rows: Array.from({ length: 40 }, (_, s) => [T0 + s * 1000, 'J70', s % 7 ? 'competitor' : 'pin',
  String(s % 3), '', 46.1 + s * 1e-5, 6.1, 5, s % 2 ? null : 90, s < 20 ? 'pre-start' : 'In Progress']) });
const VAKAROS_TIMES = JSON.stringify({ time_ranges: [{ division: 'J70', begin: T0, end: T0 + 300000 }, { division: '', start: T0, end: T0 - 1 }] });
const VAKAROS_SUMMARY = JSON.stringify({ divisions: [{ division: 'J70', races: [{ race_number: 4, start_number: 1, begin: T0, end: T0 + 200000, start: T0 + 61000 }] }] });
const INFLUX = [',result,table,_time,_value,_measurement,boat', ...Array.from({ length: 30 }, (_, s) => `,_result,0,${new Date(T0 + s * 1000).toISOString()},${47.5 + s * 1e-5},LATITUDE_GPS_unk,GBR`),
  '', '#datatype,string,long,dateTime:RFC3339,double,string,string', ',result,table,_time,_value,_measurement,boat', `,_result,1,${new Date(T0).toISOString()},"4,5",HEEL_deg,nzl`,
  'boat,timestamp,latitude_gps_unk,longitude_gps_unk', `GBR,${T0},47.5,8.2`].join('\n');

// TracTrac replay bytes: position, mark and passing frames.
const EVENT = '0c1d2e3f-4a5b-4c6d-8e7f-901234567890';
const RACE = 'a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d';
const BOAT = '11112222-3333-4444-8555-666677778888';
function replayBytes() {
  const positions = Array.from({ length: 20 }, (_, s) => {
    const r = Buffer.alloc(46);
    r[0] = 1;
    r.writeBigUInt64BE(BigInt(T0 + s * 1000), 5);
    uuid(BOAT).copy(r, 13);
    r.writeInt32BE(Math.round((6 + s * 1e-5) * 1e7), 30);
    r.writeInt32BE(Math.round(46 * 1e7), 34);
    r.writeFloatBE(18.5, 38);
    r.writeUInt16BE(900, 44);
    return record(r);
  });
  const head = Buffer.alloc(68);
  uuid(EVENT).copy(head, 0);
  uuid(RACE).copy(head, 16);
  head.writeUInt32BE(25, 32);
  const markHead = Buffer.alloc(52);
  markHead.writeUInt32BE(26, 16);
  const mark = Buffer.alloc(50);
  mark[0] = 1;
  mark.writeBigUInt64BE(BigInt(T0), 5);
  uuid(BOAT).copy(mark, 13);
  mark.writeInt32BE(6e7, 34);
  mark.writeInt32BE(46e7, 38);
  const passHead = Buffer.alloc(36);
  passHead.writeUInt32BE(34, 32);
  const passing = Buffer.alloc(24);
  uuid(RACE).copy(passing, 0);
  passing.writeBigUInt64BE(BigInt(T0 + 5000), 16);
  return Buffer.concat([frame(6, Buffer.concat([head, ...positions])), frame(2, Buffer.concat([markHead, record(mark)])),
    frame(5, Buffer.concat([passHead, record(Buffer.concat([uuid(BOAT), Buffer.alloc(8), passing]))])), frame(77, Buffer.alloc(3))]);
}

// A JSON seed with 1 to 3 of its values replaced: other types, extremes, long texts, long lists.
function mutatedJson(seed, random) {
  const root = JSON.parse(seed);
  const slots = [];
  const walk = (value) => {
    if (!value || typeof value !== 'object') return;
    for (const key of Object.keys(value)) {
      slots.push([value, key]);
      walk(value[key]);
    }
  };
  walk(root);
  // One value grows (copies of a list's first element, or a value twice) at most.
  const others = [null, true, false, 0, -1, 1.5, 1e308, -1e308, 2 ** 53 + 1, '', ' ', 'NaN', '2025-13-45T99:99:99Z', 'x'.repeat(5000), [], {}, [[]], { '': null }];
  let grown = false;
  for (let k = 1 + Math.floor(random() * 3); k > 0 && slots.length; k -= 1) {
    const [holder, key] = pick(random, slots);
    const roll = random();
    if (roll < 0.6 || (grown && roll >= 0.75)) holder[key] = pick(random, others);
    else if (roll < 0.75) delete holder[key];
    else if (Array.isArray(holder[key]) && holder[key].length) {
      // Up to 5,000 copies of the first element, about a megabyte at most.
      const most = Math.max(1, Math.min(5000, Math.floor(1e6 / JSON.stringify(holder[key][0] ?? null).length)));
      holder[key] = Array.from({ length: 1 + Math.floor(random() * most) }, () => holder[key][0]);
      grown = true;
    } else {
      holder[key] = [holder[key], holder[key]];
      grown = true;
    }
  }
  return JSON.stringify(root);
}

const jsonAnswer = (body) => new Response(body, { status: 200, headers: { 'content-type': 'application/json' } });
const noPause = { sliceMs: 1e9 };

// Each online reader: its seed and how an answer of those bytes reaches it.
const ONLINE = [
  { seed: RACE_ANSWER, read: (bytes) => createAppSailGpXmlUtils({ fetch: async () => jsonAnswer(bytes), serviceOrigin: 'http://127.0.0.1:9', DOMParser: null, ...noPause })
    .fetchRaceXmlById('25011905').then(walkCourse) },
  { seed: LATEST, read: (bytes) => createAppSailGpXmlUtils({ fetch: async () => jsonAnswer(bytes), serviceOrigin: 'http://127.0.0.1:9', ...noPause })
    .fetchLatestXml().then(walkCourse) },
  { seed: CATALOG, read: async (bytes, random) => {
    const client = createOnlineEventsCatalogClient({ fetch: async () => jsonAnswer(bytes), origin: 'http://127.0.0.1:9' });
    return random() < 0.5 ? client.searchEvents({ q: 'cup' }) : client.getEvent('e1');
  } },
  { seed: VAKAROS_PAGE, read: async (bytes) => {
    let asked = 0;
    const utils = createVakarosApiImportUtils({ fetch: async () => jsonAnswer((asked += 1) === 1 ? bytes : '{"Rows":[]}'), apiBase: 'http://127.0.0.1:9', retries: 0 });
    return utils.downloadWindow('ev1', { division: 'J70', begin: T0, end: T0 + 300000, raceNumber: null, startNumber: null, position: 1 });
  } },
  { seed: VAKAROS_TIMES, read: (bytes) => createVakarosApiImportUtils({ fetch: async () => jsonAnswer(bytes), apiBase: 'http://127.0.0.1:9', retries: 0 }).loadEventTimes('ev1') },
  { seed: VAKAROS_SUMMARY, read: (bytes) => createVakarosApiImportUtils({ fetch: async () => jsonAnswer(bytes), apiBase: 'http://127.0.0.1:9', retries: 0 }).loadRacingSummary('ev1') },
  { seed: replayBytes(), read: (bytes) => {
    const replay = decodeReplaySource(bytes, { eventUuid: EVENT, raceUuid: RACE });
    for (const track of replay.tracks.values()) trackRows(track);
    return replay;
  } },
  { seed: INFLUX, read: (bytes) => [parseInfluxTelemetryCsv(text(bytes)), parseIntervalCsv(text(bytes))] },
];

// ---- media metadata ------------------------------------------------------------------------------

function mediaSeeds() {
  const { be32, box, concat, gpmfNest, gpmfText, keysMeta, klv, mac, mvhd, trak, tiff, jpeg, heic } = F;
  const gpmd = gpmfNest('DEVC', gpmfText('DVNM', 'HERO12 Black'), gpmfNest('STRM', klv('STMP', 'J', 8, 1, concat(be32(0), be32(987654321))), klv('TSMP', 'L', 4, 1, be32(3600))));
  const moov = (at) => box('moov', mvhd({ creation: mac(Date.parse('2025-07-01T10:00:00Z')), timescale: 1000, duration: 120120 }),
    trak({ handler: 'vide', codec: 'hvc1', width: 3840, height: 2160, timescale: 30000, stts: [[30, 1001]], samples: Array.from({ length: 30 }, (_, i) => ({ offset: at + i * 16, size: 16 })) }),
    trak({ handler: 'meta', codec: 'gpmd', timescale: 1000, stts: [[1, 1001]], samples: [{ offset: at, size: gpmd.length }] }),
    keysMeta([['com.apple.quicktime.creationdate', '2025-07-01T12:00:00+02:00']]),
    box('udta', box('GPMF', gpmfNest('DEVC', gpmfText('MINF', 'HERO12 Black'), gpmfText('FMWR', 'H23.01.01.10.00')))));
  const ftyp = box('ftyp', 'mp41', be32(0x20130618), 'mp41');
  const mdat = box('mdat', gpmd, new Uint8Array(480));
  const exif = tiff({ ifd0: [[0x010f, 2, 'DJI'], [0x0110, 2, 'FC3582']], exif: [[0x9003, 2, '2025:07:01 12:00:00'], [0x9011, 2, '+02:00'], [0xa002, 4, 4000]] });
  return [
    { name: 'GX010001.MP4', type: 'video/mp4', bytes: concat(ftyp, mdat, moov(ftyp.length + 8)) },
    { name: 'DJI_0001.JPG', type: 'image/jpeg', bytes: jpeg(exif) },
    { name: 'IMG_0001.HEIC', type: 'image/heic', bytes: heic(exif) },
  ];
}
const MEDIA = mediaSeeds();

// ---- TrueType ------------------------------------------------------------------------------------

const FONTS = ['IBMPlexSans-Medium.ttf', 'IBMPlexSans-SemiBold.ttf'].map((f) => readFileSync(new URL(`assets/fonts/${f}`, ROOT)));
// The table directory, and the head of each table it names.
function fontHotSpots(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const spots = [0, 4];
  const count = view.getUint16(4);
  for (let i = 0; i < count; i += 1) spots.push(12 + i * 16 + 8, view.getUint32(12 + i * 16 + 8));
  return spots;
}
const ASCII = Array.from({ length: 0x7f - 0x20 }, (_, i) => 0x20 + i);
const WIDE = [0xe9, 0x20ac, 0x2013, 0xfb01, 0xffff, 0x1f600, 0x10ffff];

export const readers = {
  courseXml: {
    seeds: () => [REAL_XML, SMALL_COURSE, REAL_XML.replace('</Course>', '<oops></Course>'), '<Race/>'],
    tokens: XML_TOKENS,
    read: (bytes, random) => walkCourse(parseRaceXmlOverlay(text(bytes), { DOMParser: random() < 0.5 ? null : XmlDomParser })),
  },
  onlineAnswers: {
    // An input goes to the reader of the seed it was made from.
    seeds: () => ONLINE.map((o) => o.seed),
    tokens: [...XML_TOKENS, '{', '}', '[', ']', ',', ':', '"', 'null', 'true', '-1e309', '1e21', '"ts"', '"Rows":[', '"xmls":[', '"v":', '"features":[',
      '"coordinates":[', '\\u0000', '\\"', ',_result,0,', '\r\n', '#', '"a,b"', '""'],
    read: (bytes, random, seedIndex) => {
      const { seed, read } = ONLINE[seedIndex];
      // JSON answers: half of the inputs keep the JSON well formed and change its values.
      const json = typeof seed === 'string' && seed.startsWith('{');
      return read(json && random() < 0.5 ? new TextEncoder().encode(mutatedJson(seed, random)) : bytes, random);
    },
  },
  mediaMetadata: {
    seeds: () => MEDIA.map((m) => m.bytes),
    hotSpots: (seeds) => seeds.map((bytes) => {
      // Box heads of the ISO BMFF files (size and type every box starts with), the JPEG's markers.
      const spots = [];
      for (let i = 0; i + 8 <= bytes.length; i += 1) {
        const type = String.fromCharCode(bytes[i + 4], bytes[i + 5], bytes[i + 6], bytes[i + 7]);
        if (/^[a-z]{4}$/i.test(type) && ((bytes[i] << 24) | (bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3]) >>> 0 <= bytes.length) spots.push(i);
        if (bytes[i] === 0xff && bytes[i + 1] >= 0xc0) spots.push(i);
      }
      return spots;
    }),
    tokens: ['\u0000\u0000\u0000\u0008free', '\u0000\u0000\u0000\u0001mdat', 'moov', 'trak', 'stco', 'co64', 'stsz', 'meta', 'keys', 'ilst', 'udta', 'GPMF',
      'DEVC', 'STRM', '\u00ff\u00e1', 'Exif\u0000\u0000', 'II*\u0000', 'MM\u0000*', '\u00ff\u00ff\u00ff\u00ff'],
    read: async (bytes, random, seedIndex) => {
      const like = random() < 0.8 ? MEDIA[seedIndex] : pick(random, MEDIA);
      const size = random() < 0.1 ? 4 * 1024 * 1024 * 1024 : bytes.length;
      const file = new F.CheckedFile(bytes, { name: like.name, type: random() < 0.8 ? like.type : '', size, fill: (from, to) => {
        const out = new Uint8Array(to - from);
        if (from < bytes.length) out.set(bytes.subarray(from, Math.min(to, bytes.length)));
        return out.buffer;
      } });
      return TillerwiseMediaMetadata.extract(file);
    },
  },
  trueType: {
    seeds: () => FONTS,
    hotSpots: (seeds) => seeds.map((bytes) => fontHotSpots(new Uint8Array(bytes))),
    maxBytes: 1 << 20,
    inPlace: true,
    read: (bytes, random) => {
      const font = parseTrueTypeFont(bytes, 'F1');
      for (const cp of [...WIDE, Math.floor(random() * 0x110000)]) font.advanceWidth(font.glyphOf(cp));
      return buildPdfFontUse(font, random() < 0.5 ? ASCII : [...ASCII, ...WIDE.slice(0, 4)]);
    },
  },
};
