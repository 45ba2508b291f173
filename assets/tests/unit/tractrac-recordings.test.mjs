import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';

import { decodeReplaySource, trackRows } from '../../js/imports/providers/tractrac/tractrac-replay-decoder.js';
import { prepareTracTracRace, sailFromDatasheet, TRACTRAC_MESSAGES } from '../../js/imports/providers/tractrac/tractrac-race-runtime.js';
import { frame, record, u32, uuid } from './support/tractrac-frames.mjs';

const EVENT = '0c1d2e3f-4a5b-4c6d-8e7f-901234567890';
const RACE = 'a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d';
const BOAT = '11112222-3333-4444-8555-666677778888';
const MARK = '99998888-7777-4666-8555-444433332222';
const CONTROL = 'cccccccc-3333-4444-8555-666677778888';
const T = Date.UTC(2024, 5, 1, 12);


// A position record: marker 1 (u64 ms, length 46) or marker 3 (u32 s, length 41/42/43).
function position({ marker = 1, ms, id = BOAT, lat, lon, kmh = 18.52, course = 900, length = marker === 1 ? 46 : 41 }) {
  const r = Buffer.alloc(length);
  r[0] = marker;
  if (marker === 1) {
    r.writeBigUInt64BE(BigInt(ms), 5);
    uuid(id).copy(r, 13);
  } else {
    r.writeUInt32BE(((ms / 1000) | 0x80000000) >>> 0, 5);
    uuid(id).copy(r, 9);
  }
  r.writeInt32BE(Math.round(lon * 1e7), length - 16);
  r.writeInt32BE(Math.round(lat * 1e7), length - 12);
  r.writeFloatBE(kmh, length - 8);
  r.writeUInt16BE(course, length - 2);
  return record(r);
}
function positionFrame(records, { event = EVENT, race = RACE } = {}) {
  const head = Buffer.alloc(68);
  uuid(event).copy(head, 0);
  uuid(race).copy(head, 16);
  head.writeUInt32BE(25, 32);
  return frame(6, Buffer.concat([head, ...records]));
}
function markFrame(points) {
  const head = Buffer.alloc(52);
  head.writeUInt32BE(26, 16);
  return frame(2, Buffer.concat([head, ...points.map(({ ms, lat, lon }) => {
    const r = Buffer.alloc(50);
    r[0] = 1;
    r.writeBigUInt64BE(BigInt(ms), 5);
    uuid(MARK).copy(r, 13);
    r.writeInt32BE(Math.round(lon * 1e7), 34);
    r.writeInt32BE(Math.round(lat * 1e7), 38);
    return record(r);
  })]));
}
function passingFrame(entries) {
  const head = Buffer.alloc(36);
  head.writeUInt32BE(34, 32);
  const r = Buffer.concat([uuid(BOAT), Buffer.alloc(8), ...entries.map(({ control, ms }) => {
    const e = Buffer.alloc(24);
    uuid(control).copy(e, 0);
    e.writeBigUInt64BE(BigInt(ms), 16);
    return e;
  })]);
  return frame(5, Buffer.concat([head, record(r)]));
}

test('the decoder reads every frame kind, keeps the points in time and place, counts unknown kinds', () => {
  const bytes = Buffer.concat([
    positionFrame([
      position({ ms: T + 2000, lat: 46.2, lon: 6.1 }),
      position({ marker: 3, ms: T + 1000, lat: 46.1, lon: 6.0, course: 3600, length: 42 }),
      position({ ms: T + 3000, lat: 0, lon: 0 }),
      position({ ms: Date.UTC(1999, 11, 31), lat: 46, lon: 6 }),
      position({ ms: T + 4000, lat: 91, lon: 6 }),
      position({ ms: T + 5000, lat: 46.3, lon: 6.2, kmh: -1, course: 3601 }),
    ]),
    positionFrame([position({ ms: T, lat: 1, lon: 1 })], { race: BOAT }),
    passingFrame([{ control: CONTROL, ms: T + 9000 }, { control: CONTROL, ms: Date.UTC(1999, 0, 1) }]),
    markFrame([{ ms: T + 1000, lat: 46.15, lon: 6.05 }, { ms: T, lat: 46.14, lon: 6.04 }]),
    frame(77, Buffer.alloc(3)),
  ]);
  const out = decodeReplaySource(bytes, { eventUuid: EVENT, raceUuid: RACE });
  const track = trackRows(out.tracks.get(BOAT));
  assert.deepEqual(track.map((p) => p.ts), [T + 1000, T + 2000, T + 5000]);
  assert.equal(track[0].cog, 0);
  assert.ok(Math.abs(track[1].sog - 10) < 1e-6 && track[1].cog === 90);
  assert.equal(track[2].sog, undefined);
  assert.equal(track[2].cog, undefined);
  assert.ok(Math.abs(track[0].lat - 46.1) < 1e-7);
  assert.deepEqual(out.passings.get(BOAT), [{ controlId: CONTROL, ts: T + 9000 }]);
  assert.deepEqual(out.marks.get(MARK).map((p) => p.ts), [T, T + 1000]);
  assert.deepEqual(out.frameCounts, { 2: 1, 5: 1, 6: 2, 77: 1 });
  assert.equal(out.byteLength, bytes.length);
  assert.equal(decodeReplaySource(bytes, { skipPositions: true }).tracks.size, 0);
});

test('the decoder errors name the offset; random bytes give only its own messages', () => {
  const good = positionFrame([position({ ms: T, lat: 46, lon: 6 })]);
  const cases = [
    [Buffer.concat([u32(9999), u32(6), Buffer.alloc(4)]), /^Malformed TracTrac frame at 0$/],
    [Buffer.concat([u32(0), u32(6)]), /^Malformed TracTrac frame at 0$/],
    [Buffer.concat([good, Buffer.alloc(5)]), new RegExp(`^TracTrac replay tail at ${good.length}$`)],
    [positionFrame([position({ marker: 3, ms: T, lat: 46, lon: 6, length: 43 })]), /^Unsupported TracTrac position at 76$/],
    [positionFrame([Buffer.concat([u32(500), Buffer.alloc(10)])]), /^Malformed TracTrac record at 76$/],
  ];
  for (const [bytes, message] of cases) assert.throws(() => decodeReplaySource(bytes), { message });
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const own = /^(Malformed TracTrac (frame|record|passing) at \d+|TracTrac replay tail at \d+|Unsupported TracTrac position at \d+)$/;
  for (let i = 0; i < 300; i += 1) {
    const bytes = Buffer.from(Array.from({ length: 8 + Math.floor(random() * 300) }, () => Math.floor(random() * 256)));
    if (i % 3 === 0) bytes.writeUInt32BE(bytes.length - 8, 0);
    if (i % 3 === 0) bytes.writeUInt32BE([2, 5, 6][i % 9 / 3], 4);
    try {
      decodeReplaySource(bytes);
    } catch (error) {
      assert.match(error.message, own);
    }
  }
});

// The online-events stand-in for one TracTrac race.
async function recordingService({ metadata, mtb = null, kml = {} }) {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(Object.fromEntries(url.searchParams));
    const action = url.searchParams.get('action');
    let body = null;
    if (action === 'recording-metadata') body = JSON.stringify({ contract: 'TillerwiseOnlineEvents', version: 1, ...metadata });
    if (action === 'recording-mtb') body = mtb;
    if (action === 'recording-kml') body = kml[url.searchParams.get('competitor')] || null;
    res.writeHead(body ? 200 : 404, { 'Access-Control-Allow-Origin': '*' });
    res.end(body || '');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { endpoint: `http://127.0.0.1:${server.address().port}/api/online-events`, requests, close: () => new Promise((r) => server.close(r)) };
}

const DESCRIPTOR = {
  kind: 'tractrac', raceId: RACE, eventUuid: EVENT,
  paramsUrl: `https://em.event.tractrac.com/events/${EVENT}/races/${RACE}.json`, mtbUrl: `https://em.event.tractrac.com/events/${EVENT}/datafiles/${RACE}.mtb`,
};
const boats = (n, extra = {}) => Array.from({ length: n }, (_, i) => ({ id: `${String(i).padStart(8, '0')}-3333-4444-8555-666677778888`, name: `Boat ${i}`, classId: 'j70', ...extra }));

test('prepare: boats of the class from the replay with marks; descriptor and metadata checks; the KML refusals', async () => {
  const mtb = Buffer.concat([positionFrame([position({ ms: T, lat: 46, lon: 6 }), position({ ms: T + 1000, lat: 46.001, lon: 6 })]),
    markFrame([{ ms: T, lat: 46.1, lon: 6.1 }, { ms: T + 1000, lat: 46.1, lon: 6.1 }])]);
  const service = await recordingService({ mtb, metadata: { raceId: RACE, eventId: EVENT, timeZone: 'Europe/Zurich', raceStart: new Date(T).toISOString(),
    competitors: [{ id: BOAT, name: '', sailNumber: '', datasheet: 'Skipper = A\nSail No = SUI 12', classId: 'j70' }, { id: MARK.replace(/^9/, '1'), name: 'Other', classId: 'ilca' },
      { id: 'not-a-uuid', name: 'Bad' }, { id: BOAT.replace(/^1/, '2'), name: 'Coach', nonCompeting: true, classId: 'j70' }],
    course: [{ id: MARK, name: 'Pin' }] } });
  const base = { fetch, endpoint: service.endpoint, providerOrigin: 'https://tractrac.com', eventId: 'tractrac:4242', classId: 'j70', className: 'J70' };
  try {
    const tracks = await prepareTracTracRace(DESCRIPTOR, base);
    assert.deepEqual(tracks.map((t) => [t.id, t.teamName, t.boatNumber, t.isMark, t.rows.length, t.timeZone]), [
      [BOAT, 'SUI 12', 1, false, 2, 'Europe/Zurich'], [`mark:${MARK}`, 'Pin', 3, true, 2, 'Europe/Zurich']]);
    assert.equal(tracks[0].fileSource, 'TracTrac MTB');
    assert.deepEqual(service.requests.map((r) => [r.action, r.id, r.race]), [['recording-metadata', '4242', RACE], ['recording-mtb', '4242', RACE]]);
    const bad = [
      [{ ...DESCRIPTOR, raceId: 'x' }, TRACTRAC_MESSAGES.identity],
      [{ ...DESCRIPTOR, mtbUrl: DESCRIPTOR.mtbUrl.replace('https:', 'http:') }, TRACTRAC_MESSAGES.address],
      [{ ...DESCRIPTOR, mtbUrl: DESCRIPTOR.mtbUrl.replace('em.event.tractrac.com', 'tractrac.com.evil.example') }, TRACTRAC_MESSAGES.address],
      [{ ...DESCRIPTOR, mtbUrl: DESCRIPTOR.mtbUrl.replace('https://', 'https://user:pw@') }, TRACTRAC_MESSAGES.address],
      [{ ...DESCRIPTOR, mtbUrl: DESCRIPTOR.mtbUrl.replace('.com/', '.com:8443/') }, TRACTRAC_MESSAGES.address],
      [{ ...DESCRIPTOR, paramsUrl: `${DESCRIPTOR.paramsUrl}?x=1` }, TRACTRAC_MESSAGES.address],
      [{ ...DESCRIPTOR, paramsUrl: DESCRIPTOR.paramsUrl.replace('/races/', '/other/') }, TRACTRAC_MESSAGES.address],
      [{ ...DESCRIPTOR, mtbUrl: DESCRIPTOR.mtbUrl.replace(RACE, BOAT) }, TRACTRAC_MESSAGES.mismatch],
      [{ ...DESCRIPTOR, eventUuid: BOAT }, TRACTRAC_MESSAGES.mismatch],
    ];
    for (const [descriptor, message] of bad) await assert.rejects(prepareTracTracRace(descriptor, base), { message }, JSON.stringify(descriptor));
    await assert.rejects(prepareTracTracRace(DESCRIPTOR, { ...base, eventId: 'tractrac:x' }), { message: TRACTRAC_MESSAGES.identity });
    await assert.rejects(prepareTracTracRace(DESCRIPTOR, { ...base, classId: 'star', className: 'Star' }), { message: TRACTRAC_MESSAGES.noBoats });
  } finally {
    await service.close();
  }
  const kmlCase = async (metadata, options = {}) => {
    const s = await recordingService({ metadata: { raceId: RACE, eventId: EVENT, allowKml: true, ...metadata } });
    try {
      return await prepareTracTracRace(DESCRIPTOR, { ...base, endpoint: s.endpoint, ...options });
    } finally {
      await s.close();
    }
  };
  // No replay: each boat's KML export through the KML import, with the boat's metadata as patch;
  // a KML without usable rows is skipped.
  const kml = { [boats(2)[0].id]: '<kml>one</kml>', [boats(2)[1].id]: '<kml>empty</kml>' };
  const kmlService = await recordingService({ metadata: { raceId: RACE, eventId: EVENT, allowKml: true, kmlRemaining: 5, competitors: boats(2) }, kml });
  try {
    const patches = [];
    const tracks = await prepareTracTracRace(DESCRIPTOR, { ...base, endpoint: kmlService.endpoint, parseKml: async ({ bytes, metadataPatch }) => {
      patches.push(metadataPatch);
      return { rowCount: Buffer.from(bytes).toString().includes('one') ? 40 : 0, bytes: new Uint8Array([1]) };
    } });
    assert.deepEqual(tracks.map((t) => [t.id, t.teamName, t.fileSource, t.rowCount, Buffer.from(t.kml).toString()]), [[boats(2)[0].id, 'Boat 0', 'TracTrac KML', 40, '<kml>one</kml>']]);
    assert.deepEqual(patches.map((p) => [p.teamName, p.boatNumber, p.fileSource]), [['Boat 0', 1, 'TracTrac KML'], ['Boat 1', 2, 'TracTrac KML']]);
    assert.deepEqual(kmlService.requests.filter((r) => r.action === 'recording-kml').map((r) => r.competitor), boats(2).map((b) => b.id));
  } finally {
    await kmlService.close();
  }
  await assert.rejects(kmlCase({ competitors: boats(33) }), { message: TRACTRAC_MESSAGES.tooManyKml });
  await assert.rejects(kmlCase({ competitors: boats(5), kmlRemaining: 4 }), { message: TRACTRAC_MESSAGES.dailyLimit });
  await assert.rejects(kmlCase({ competitors: boats(2), allowKml: false }), { message: TRACTRAC_MESSAGES.noRecording });
  await assert.rejects(kmlCase({ eventId: BOAT, competitors: boats(1) }), { message: TRACTRAC_MESSAGES.metadataMismatch });
  assert.deepEqual(['sail = 7', 'SAIL NUMBER=GBR 1', 'sailor = x'].map(sailFromDatasheet), ['7', 'GBR 1', '']);
});

test('prepare: oversized and failing answers of the service', async () => {
  const big = createServer((req, res) => {
    const action = new URL(req.url, 'http://127.0.0.1').searchParams.get('action');
    if (action === 'recording-metadata') {
      res.writeHead(200);
      res.write(`{"contract":"TillerwiseOnlineEvents","version":1,"pad":"`);
      res.end(`${'x'.repeat(2 * 1024 * 1024)}"}`);
    } else {
      res.writeHead(429);
      res.end();
    }
  });
  await new Promise((r) => big.listen(0, '127.0.0.1', r));
  try {
    const endpoint = `http://127.0.0.1:${big.address().port}/api/online-events`;
    await assert.rejects(prepareTracTracRace(DESCRIPTOR, { fetch, endpoint, providerOrigin: 'https://tractrac.com', eventId: 'tractrac:1' }), { message: TRACTRAC_MESSAGES.tooLarge });
  } finally {
    await new Promise((r) => big.close(r));
  }
});
