// The replay player's model: loading errors, playback speeds, wind across north, short codes,
// focus names, presentation messages, the return link and the native reader's allow-list; and the
// replay document the Track window writes.
import assert from 'node:assert/strict';
import { gunzipSync, gzipSync } from 'node:zlib';
import { test } from 'node:test';

import {
  MESSAGES, REPLAY_SPEEDS, acceptPresentationMessage, applyPresentation, assignReplayCodes, boatStateAt, checkNativeBootstrap, localProjection,
  m1ArcSpan, normalizeReplayBoats, prepareWindSeries, readTimeline, replayTextFromBytes, replayTimeLabel, resolveFocusNames, safeReturnUrl, stepSpeed, windAt,
  initialReplayTime,
} from '../../js/replay-player/replay-core.mjs';
import { buildReplayDocument, startLineFromTrackPayload } from '../../js/windows/track-new/replay-document.js';

const bytes = (text) => new TextEncoder().encode(text);

test('loading: timelines, gzip behind .json, plain JSON behind .json.gz and no decompressor', async () => {
  for (const doc of [{}, { timeline: { minTs: 5, maxTs: 5 } }, { timeline: { minTs: 6, maxTs: 5 } }, { timeline: { minTs: 'a', maxTs: 9 } }, null]) {
    assert.throws(() => readTimeline(doc), (e) => e.message === MESSAGES.timeline);
  }
  assert.deepEqual(readTimeline({ timeline: { minTs: 1, maxTs: 2 } }), { minTs: 1, maxTs: 2 });
  const json = '{"timeline":{"minTs":1,"maxTs":2}}';
  const gz = new Uint8Array(gzipSync(json));
  assert.equal(await replayTextFromBytes(gz, { url: 'blob:x/replay.json', gunzip: (b) => new Uint8Array(gunzipSync(b)) }), json);
  assert.equal(await replayTextFromBytes(bytes(json), { url: '/r/replay.json' }), json);
  await assert.rejects(replayTextFromBytes(bytes(json), { url: '/r/replay.json.gz?x=1' }), (e) => e.message === MESSAGES.notGzip);
  await assert.rejects(replayTextFromBytes(gz, { url: '/r/replay.json' }), (e) => e.message === MESSAGES.noGzip);
});

test('speeds step through 0.25 … 200 and stop at both ends; the start time is clamped', () => {
  assert.deepEqual(REPLAY_SPEEDS, [0.25, 0.5, 1, 2, 4, 10, 25, 50, 100, 200]);
  let s = 0.25;
  const up = [];
  for (let i = 0; i < 11; i += 1) up.push((s = stepSpeed(s, 1)));
  assert.deepEqual(up, [0.5, 1, 2, 4, 10, 25, 50, 100, 200, 200, 200]);
  assert.equal(stepSpeed(0.25, -1), 0.25);
  assert.equal(stepSpeed(50, -1), 25);
  const timeline = { minTs: 1000, maxTs: 9000 };
  assert.equal(initialReplayTime(new URLSearchParams('at=10'), {}, timeline, 120), 1000);
  assert.equal(initialReplayTime(new URLSearchParams(''), { playback: { initialCurrentTime: 99999 } }, timeline, 120), 9000);
  assert.equal(initialReplayTime(new URLSearchParams(''), {}, timeline, 2), 3000);
});

test('wind from 350 to 10 passes through 0; before the series the static wind, after it the last value', () => {
  const series = prepareWindSeries({ windSeries: { values: [[0, 350], { ts: 1000, directionDeg: 10 }, [1000, 200]] } });
  assert.equal(series.length, 2);
  assert.ok(Math.abs(windAt(series, 90, 500) - 0) < 1e-9 || Math.abs(windAt(series, 90, 500) - 360) < 1e-9);
  assert.ok(Math.abs(windAt(series, 90, 250) - 355) < 1e-9);
  assert.equal(windAt(series, 90, -1), 90);
  assert.equal(windAt(series, 90, 5000), 10);
  assert.equal(windAt([], undefined, 5), 0);
});

test('codes: ALPH and ALP1 for names of the same four letters; given codes are cleaned; colours only as six hex digits', () => {
  assert.deepEqual(assignReplayCodes([{ teamName: 'Alpha One' }, { teamName: 'Alphabet' }, { name: '' }, { boatCode: ' nz  1x ' }]), ['ALPH', 'ALP1', 'BOAT', 'NZ1X']);
  const boats = normalizeReplayBoats({ boats: [{ logId: 'a', color: '#12ab9F', points: [{ lat: 1, lon: 2, ts: 5 }, { lat: 'x', lon: 2, ts: 1 }] },
    { logId: 'b', color: 'red;background:url(x)' }] });
  assert.equal(boats[0].color, '#12AB9F');
  assert.match(boats[1].color, /^#[0-9A-F]{6}$/);
  assert.equal(boats[0].points.length, 1);
});

test('focus names count only with exactly one match; presentation messages only from the parent at its origin', () => {
  const boats = normalizeReplayBoats({ boats: [{ logId: 'a', teamName: 'Blue' }, { logId: 'b', teamName: 'Blue' }, { logId: 'c', name: 'Red', teamName: 'Crimson' }] });
  assert.deepEqual(resolveFocusNames(boats, ['Blue', 'Red', 'c', 'nobody']), ['c']);
  const parent = {};
  const message = { type: 'TillerwiseReportPresentation/v1', hiddenLogIds: ['a'], focusLogIds: ['c', 'zz'] };
  const context = { parent, trustedOrigin: 'http://127.0.0.1:5000' };
  assert.equal(acceptPresentationMessage({ source: {}, origin: context.trustedOrigin, data: message }, context), null);
  assert.equal(acceptPresentationMessage({ source: parent, origin: 'http://evil.example', data: message }, context), null);
  assert.equal(acceptPresentationMessage({ source: parent, origin: context.trustedOrigin, data: { ...message, focusLogIds: ['x'.repeat(257)] } }, context), null);
  const accepted = acceptPresentationMessage({ source: parent, origin: context.trustedOrigin, data: message }, context);
  const shown = applyPresentation(boats, accepted);
  assert.deepEqual(shown.map((b) => [b.id, b.fleetRole]), [['b', 'normal'], ['c', 'focus']]);
});

test('the return link and the native bootstrap refuse what they must', () => {
  const page = 'http://127.0.0.1:4000/replay-player.html?src=x';
  assert.equal(safeReturnUrl('javascript:alert(1)', page), null);
  assert.equal(safeReturnUrl('data:text/html,hi', page), null);
  assert.equal(safeReturnUrl('/report.html#s', page), 'http://127.0.0.1:4000/report.html#s');
  assert.equal(safeReturnUrl('https://example.org/r', page), 'https://example.org/r');
  const entry = 'tillerwise-reports://bundle/r1/reader/replay-player.html';
  const good = { contractName: 'TillerwiseNativeReplayBootstrap', contractVersion: 1, entryURL: entry, allowedPayloadPaths: ['/r1/data/replay.json.gz'] };
  assert.equal(checkNativeBootstrap(good, { pageHref: `${entry}?src=../data/replay.json.gz`, src: '../data/replay.json.gz', data: null }),
    'tillerwise-reports://bundle/r1/data/replay.json.gz');
  const refused = [
    [good, { src: '../data/other.json' }],
    [good, { src: '../data/replay.json.gz', data: 'e30=' }],
    [{ ...good, allowedPayloadPaths: ['/r1/../x.json'] }, { src: '../data/replay.json.gz' }],
    [{ ...good, entryURL: 'https://example.org/r1/reader/replay-player.html' }, { src: '../data/replay.json.gz' }],
    [{ ...good, entryURL: 'http://127.0.0.1:8080/reader/replay-player.html' }, { src: '../data/replay.json.gz' }],
  ];
  for (const [bootstrap, input] of refused) {
    assert.throws(() => checkNativeBootstrap(bootstrap, { pageHref: `${entry}?src=x`, data: null, ...input }), (e) => e.message === MESSAGES.bootstrap);
  }
});

test('positions are interpolated along the segment, heading its bearing', () => {
  const proj = localProjection(50, 0);
  const [boat] = normalizeReplayBoats({ boats: [{ logId: 'a', points: [{ lat: 50, lon: 0, ts: 0 }, { lat: 50.001, lon: 0, ts: 10000 }] }] });
  const mid = boatStateAt(boat, 5000, proj);
  assert.ok(Math.abs(mid.lat - 50.0005) < 1e-12);
  assert.ok(mid.heading < 1e-6 || mid.heading > 360 - 1e-6);
  assert.ok(Math.abs(mid.speedKn - (111.2 / 10) * 1.9438) < 0.1);
});

test('the replay document of two logs holds the timeline, bounds, boats, wind and start line only', () => {
  const log = (id, offset, name) => ({ logId: id, name: `${name}.nmea`, teamName: name, sailingClass: '', color: '#ff2222', fleetRole: 'watch', fleetRoleOrder: 1,
    boatCode: 'IRE', ts: [0, 500, 1000, 2000, 3000].map((t) => t + offset), lat: [50, 50.1, 50.2, 0, 50.3], lon: [1, 1.1, 1.2, 0, 1.3] });
  const doc = buildReplayDocument({ logs: [log('a', 0, 'Irene'), log('b', 30000, 'Irene 2')], fromTs: 0, toTs: 40000, windDeg: -10,
    startLine: { port: { lat: 50, lon: 1 }, stbd: { lat: 50.01, lon: 1.01, extra: 1 } } });
  assert.deepEqual(Object.keys(doc).sort(), ['boats', 'bounds', 'startLine', 'timeline', 'windDeg']);
  assert.deepEqual(doc.timeline, { minTs: 0, maxTs: 33000 });
  assert.deepEqual(doc.bounds, { minLat: 50, maxLat: 50.3, minLon: 1, maxLon: 1.3 });
  assert.equal(doc.windDeg, 350);
  assert.deepEqual(doc.startLine, { port: { lat: 50, lon: 1 }, stbd: { lat: 50.01, lon: 1.01 } });
  assert.deepEqual(Object.keys(doc.boats[0]).sort(), ['boatCode', 'color', 'fleetRole', 'fleetRoleOrder', 'logId', 'name', 'points', 'teamName']);
  // Half-second samples are thinned to one a second and the 0,0 fix is dropped.
  assert.deepEqual(doc.boats[1].points.map((p) => p.ts), [30000, 31000, 33000]);
  assert.deepEqual(Object.keys(doc.boats[1].points[0]).sort(), ['lat', 'lon', 'ts']);
  assert.equal(doc.boats[0].color, '#FF2222');
  assert.doesNotThrow(() => readTimeline(doc));
});

test('the replay shows times in the zone of the page that opened it, named', () => {
  const doc = buildReplayDocument({ logs: [{ logId: 'a', ts: [0, 1000], lat: [50, 50.1], lon: [1, 1.1] }], timeZone: 'Pacific/Auckland' });
  assert.equal(doc.timeZone, 'Pacific/Auckland');
  const gun = Date.parse('2025-01-19T03:08:00Z');
  assert.match(replayTimeLabel(gun, { timeZone: doc.timeZone, short: true }), /^16:08:00 (NZDT|GMT\+13)$/);
  assert.match(replayTimeLabel(gun, { timeZone: doc.timeZone }), /^19\/01\/2025, 16:08:00 (NZDT|GMT\+13)$/);
  // A zone the viewer does not know falls back to its own clock.
  assert.match(replayTimeLabel(gun, { timeZone: 'Not/AZone', short: true }), /^\d{2}:\d{2}:\d{2}$/);
});

test('the start line of the track payload comes back in degrees through its turned local projection', () => {
  const local = { referenceLat: 50, referenceLon: 1, metersPerLat: 111000, metersPerLon: 71000, rotationDeg: 90 };
  // Turned by 90 degrees: (0, -710) in the frame is 710 m east.
  const line = startLineFromTrackPayload({ mapUnderlay: { localProjection: local },
    overlays: { startFinishLines: [{ kind: 'finish', aX: 9, aY: 9, bX: 9, bY: 9 }, { kind: 'Start', aX: 0, aY: 0, bX: 0, bY: -710 }] } });
  assert.deepEqual(line.port, { lat: 50, lon: 1 });
  assert.ok(Math.abs(line.stbd.lon - 1.01) < 1e-12 && Math.abs(line.stbd.lat - 50) < 1e-12);
  assert.equal(startLineFromTrackPayload({ overlays: { startFinishLines: [{ kind: 'start', aX: 0, aY: 0, bX: 1, bY: 1 }] } }), null);
});

test('M1 arcs share one span about the mean bearing, its half-width held to 50 … 100 degrees', () => {
  const narrow = m1ArcSpan([350, 10]);
  assert.ok(Math.abs(narrow.mean) < 1e-9 || Math.abs(narrow.mean - 360) < 1e-9);
  assert.equal(narrow.half, 50);
  assert.equal(narrow.angles[1] - narrow.angles[0], 3);
  assert.equal(m1ArcSpan([0, 60]).half, 50);
  assert.equal(m1ArcSpan([0, 120]).half, 80);
  assert.equal(m1ArcSpan([0, 200]).half, 100);
  assert.equal(m1ArcSpan([]), null);
});
