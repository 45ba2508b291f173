// SailGP race courses: the race XML and latest geometry parsers, their join, the service fetches
// against a stand-in fetch, names and gates, the source runtime, the overlay and the library.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  DANGER_ZONE_COLOR, DEFAULT_BOUNDARY_COLOR, MARK_COLOR, boundaryLayerKey, createAppSailGpXmlUtils, gateBias,
  joinLatestGeometryWithRacePlan, markLayerKey, normalizeXmlColor, parseLatestXmlOverlay, parseRaceXmlOverlay,
  RACE_XML_MESSAGES, parseRaceXmlOverlayInSlices, pickLocalPlannedXml, raceIdRequestDigits, runInSlices, scanXmlElements, windAxisFromMarks,
  windFromFileName,
} from '../../js/imports/providers/sailgp-xml/sailgp-xml-utils.js';
import { createLiveXmlOverlayRuntime, createLiveXmlRuntime, raceIdFromRows, sourceLabel } from '../../js/imports/providers/sailgp-xml/live-xml-runtime.js';
import { courseModes, createSailGpXmlCourseLibrary, groupCourses } from '../../js/imports/providers/sailgp-xml/course-library.js';
import { bearingDeg as bearing, haversineM } from '../../js/shared/geo-distance.js';
import { XmlDomParser } from './support/xml-dom-parser.mjs';

const REAL_XML = readFileSync(new URL('../../../test-data/real-logs/sailgp/race-25011905.xml', import.meta.url), 'utf8');
const dom = { DOMParser: XmlDomParser };

test('the real race XML: boundaries, marks, compound marks, sequence, start line, settings and start time', () => {
  for (const options of [dom, { DOMParser: null }]) {
    const course = parseRaceXmlOverlay(REAL_XML, options);
    assert.equal(course.source, 'racexml');
    assert.equal(course.raceId, '25011905');
    assert.deepEqual(course.boundaries.map((b) => [b.name, b.color, b.points.length]),
      [['Boundary', '#0000ff', 12], ['Exclusion Zone', '#000000', 18], ['AY', '#ff00ff', 6], ['BYOB', '#ff0000', 10]]);
    assert.deepEqual([course.boundaries[0].draw, course.boundaries[0].avoid, course.boundaries[0].fill, course.boundaries[1].lock], [true, false, true, true]);
    assert.equal(course.marks.length, 14);
    assert.deepEqual(course.marks[0], { name: 'SL1', color: MARK_COLOR, lat: -36.834644, lon: 174.769757, seqId: 1, sourceId: '401' });
    assert.deepEqual(course.compoundMarks.map((c) => c.id), ['1', '2', '3', '4', '5', '6', '7', '8']);
    assert.equal(course.compoundMarks[0].marks[1].positionSource, 'xml_target_compound');
    assert.deepEqual(course.courseSequence.map((c) => [c.seqId, c.compoundMarkId, c.rounding]).slice(0, 3), [[1, '1', 'SP'], [2, '2', 'Port'], [3, '3', 'PS']]);
    assert.deepEqual(course.startLine.map((p) => p.name), ['SL1', 'SL2']);
    assert.deepEqual(course.settings, { wing: 'LAW', daggerboard: 'LAB', rudder: 'LARW' });
    assert.equal(course.raceStartTime, '2025-01-19T16:08:00+13:00');
  }
});

test('race XML of other shapes: names by local name, attributes in any case, unnamed limits, colours, fallback scan', () => {
  const xml = `<?xml version="1.0"?>
<r:Race xmlns:r="urn:x"><r:RaceID>77</r:RaceID>
  <r:CourseLimit colour="#12ab34"><r:Limit LAT="1" LON="2"/><r:Limit lat="1.1" lon="2.1"/></r:CourseLimit>
  <r:CourseLimit NAME="Danger   ZONE north" COLOR="ff0000"><r:Limit Latitude="1" Longitude="2"/><r:Limit lat="1" lng="2.2"/></r:CourseLimit>
  <r:CourseLimit name="Alpha" colour="80ABCDEF"/>
  <r:CourseLimit name="Eight" colour="#ABCDEF80"/>
  <r:CourseLimit name="Bad" colour="#12345"/>
  <r:Course>
    <r:CompoundMark CompoundMarkID="9" Name="G" SeqID="2"><r:Mark SeqID="2" Name="B" Lat="1" Lon="2"/><r:Mark SeqID="1" Name="A" TargetLat="1.5" TargetLng="2.5" Lat="9" Lon="9"/></r:CompoundMark>
    <r:CompoundMark CompoundMarkID="3" Name="Start" SeqID="1"><r:Mark Name="P" lat="1" lon="3"/><r:Mark Name="Q" lat="1.01" lon="3"/></r:CompoundMark>
    <r:CompoundMark Name="no id"><r:Mark Name="Z" Lat="1" Lon="1"/></r:CompoundMark>
    <r:CompoundMark CompoundMarkID="4"><r:Mark Name="unplaced"/></r:CompoundMark>
  </r:Course>
  <r:CompoundMarkSequence><r:Corner SeqID="2" CompoundMarkID="9"/><r:Corner SeqID="1" CompoundMarkID="3" Rounding="SP" ZoneSize="3"/></r:CompoundMarkSequence>
</r:Race>`;
  const course = parseRaceXmlOverlay(xml, dom);
  assert.equal(course.raceId, '77');
  assert.deepEqual(course.boundaries.map((b) => [b.name, b.color, b.points.length]),
    [['Danger   ZONE north', DANGER_ZONE_COLOR, 2], ['Alpha', '#abcdef', 0], ['Eight', '#abcdef80', 0], ['Bad', DEFAULT_BOUNDARY_COLOR, 0]]);
  assert.deepEqual(course.compoundMarks.map((c) => [c.id, c.marks.map((m) => `${m.name}:${m.positionSource}`)]),
    [['3', ['P:xml_compound_position', 'Q:xml_compound_position']], ['9', ['A:xml_target_compound', 'B:xml_compound_position']]]);
  assert.deepEqual(course.compoundMarks[1].marks[0], { name: 'A', lat: 1.5, lon: 2.5, seqId: 1, sourceId: null, positionSource: 'xml_target_compound' });
  assert.deepEqual(course.courseSequence, [{ seqId: 1, compoundMarkId: '3', rounding: 'SP', zoneSize: 3 }, { seqId: 2, compoundMarkId: '9', rounding: null, zoneSize: null }]);
  // No compound mark named SL1: the first of the sequence gives the start line.
  assert.deepEqual(course.startLine, [{ name: 'P', lat: 1, lon: 3 }, { name: 'Q', lat: 1.01, lon: 3 }]);
  assert.equal(course.marks.find((m) => m.name === 'unplaced'), undefined);

  // Not well formed: the plain-text scan reads what it can; text without elements is refused.
  const broken = '<Race><CourseLimit name="B" colour="00FF00"><Limit Lat="1" Lon="2"/><Limit Lat="1.2" Lon="2"/></CourseLimit><Mark Name="M&amp;1" Lat="1" Lon="2"><oops></Race>';
  const scanned = parseRaceXmlOverlay(broken, dom);
  assert.deepEqual(scanned.boundaries.map((b) => [b.name, b.color, b.points.length]), [['B', '#00ff00', 2]]);
  assert.deepEqual(scanned.marks.map((m) => m.name), ['M&1']);
  assert.throws(() => parseRaceXmlOverlay('just words, no XML', dom), /Not an XML document/);
  // A long run of unclosed tags is read in one pass.
  const hostile = `<Race>${'<Mark Name="x" Lat="1" Lon="2"'.repeat(40000)}`;
  assert.equal(parseRaceXmlOverlay(hostile, dom).marks.length, 0);
  assert.equal(parseRaceXmlOverlay(`<Race>${'<Mark Lat="1" Lon="2"/>'.repeat(20000)}</Race>`, { DOMParser: null }).marks.length, 20000);

  for (const [given, want] of [['#AbCdEf', '#abcdef'], ['FFabcdef', '#abcdef'], ['abcdef', '#abcdef'], ['#abcdef12', '#abcdef12'], ['red', DEFAULT_BOUNDARY_COLOR], ['', DEFAULT_BOUNDARY_COLOR], [null, DEFAULT_BOUNDARY_COLOR], ['#abcdefg', DEFAULT_BOUNDARY_COLOR]]) {
    assert.equal(normalizeXmlColor(given), want, String(given));
  }
});

test('wind: normalised keys name the axis and speed, the last 12 candidates are kept', () => {
  const filler = Array.from({ length: 15 }, (_, i) => `<Wind_Speed>${i}</Wind_Speed>`).join('');
  const xml = `<Race><Weather TWD_deg="-10" TWS="n/a"/><Conditions wind-speed-kn="14.5"/>${filler}<Other Wind_From="99"/></Race>`;
  const course = parseRaceXmlOverlay(xml, dom);
  assert.equal(course.windAxisDeg, 350);
  assert.equal(course.windSpeedKn, 14.5);
  assert.equal(course.windCandidates.length, 12);
  assert.deepEqual(course.windCandidates.at(-1), { key: 'Other.Wind_From', normalizedKey: 'otherwindfrom', value: '99' });
  const axis = parseRaceXmlOverlay('<Race><Course WindAxis="400"/></Race>', dom);
  assert.equal(axis.windAxisDeg, 40);
  assert.equal(parseRaceXmlOverlay('<Race><Course Window="5" Direction="7"/></Race>', dom).windAxisDeg, null);
});

const feature = (type, coordinates, properties = {}) => ({ type: 'Feature', properties, geometry: { type, coordinates } });

test('latest geometry: the best collection gives the boundaries, race id and wind; marks joined and de-duplicated', () => {
  const rich = { type: 'FeatureCollection', properties: { RaceID: '25011905', TWD: 215 }, features: [
    feature('Polygon', [[[174.75, -36.83], [174.76, -36.83], [174.76, -36.84], [174.75, -36.83]]], { name: 'Boundary', colour: '000000FF' }),
    feature('LineString', [[174.75, -36.835], [174.751, -36.835]], { name: 'Danger Zone', type: 'zone' }),
    feature('LineString', [[174.752, -36.836], [174.753, -36.836], [174.9, -36.9]], { name: 'SL', type: 'start' }),
    feature('LineString', [[174.752, -36.836], [174.753, -36.836]], { type: 'gate' }),
    feature('Point', [174.7652701, -36.8297131], { name: 'm1' }),
    feature('Point', ['174.7', -36.8], { name: 'text coordinates' }),
    feature('Polygon', [[[174.75, -36.83], [174.76, -36.83]]], {}),
    feature('Circle', [174.7, -36.8], { name: 'odd' }),
    { type: 'Feature', properties: { name: 'no geometry' } },
  ] };
  const poor = { type: 'FeatureCollection', properties: { RaceID: '1', TWD: 10 }, features: [
    feature('Point', [174.7652702, -36.8297132], { name: 'M1' }),
    feature('Point', [174.77, -36.83], { name: 'M2' }),
  ] };
  const latest = parseLatestXmlOverlay({ v: [poor, rich] });
  assert.equal(latest.raceId, '25011905');
  assert.equal(latest.windAxisDeg, 215);
  assert.deepEqual(latest.boundaries.map((b) => [b.name, b.color, b.points.length]), [['Boundary', '#0000ff', 4], ['Danger Zone', DANGER_ZONE_COLOR, 2]]);
  assert.deepEqual(latest.marks.map((m) => m.name), ['M1', 'M2', 'SL1', 'SL2', 'L1', 'L2']);
  assert.deepEqual(parseLatestXmlOverlay(JSON.stringify({ v: poor })).marks.map((m) => m.name), ['M1', 'M2']);
  assert.equal(parseLatestXmlOverlay(rich).boundaries.length, 2);
  assert.throws(() => parseLatestXmlOverlay({ v: 'nothing' }), /No XML geometry in response/);
  assert.throws(() => parseLatestXmlOverlay('{'), /not JSON/);
});

test('the latest geometry joined with the race plan, and each join error', () => {
  const plan = parseRaceXmlOverlay(REAL_XML, dom);
  const latest = parseLatestXmlOverlay({ v: [{ type: 'FeatureCollection', properties: { RaceID: 25011905, TWS: 12 }, features: [feature('Point', [174.76, -36.83], { name: 'M1' })] }] });
  const joined = joinLatestGeometryWithRacePlan(latest, plan);
  assert.deepEqual(joined.marks.map((m) => m.name), ['M1']);
  assert.equal(joined.courseSequence.length, 8);
  assert.deepEqual(joined.startLine.map((p) => p.name), ['SL1', 'SL2']);
  assert.equal(joined.windSpeedKn, 12);
  assert.equal(joined.raceStartTime, plan.raceStartTime);
  assert.throws(() => joinLatestGeometryWithRacePlan({ ...latest, raceId: null }, plan), { message: 'Latest SailGP geometry has no RaceID' });
  assert.throws(() => joinLatestGeometryWithRacePlan({ ...latest, raceId: '25011906' }, plan), { message: 'Race plan 25011905 does not match latest geometry 25011906' });
  assert.throws(() => joinLatestGeometryWithRacePlan(latest, { ...plan, courseSequence: [] }), { message: 'Race plan 25011905 has no course sequence' });
});

// Answers by path: a number is an HTTP status, a function makes the answer, anything else is JSON.
function standInFetch(answers) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init });
    const answer = answers[new URL(url).pathname];
    if (typeof answer === 'function') return answer(init);
    if (answer === undefined || typeof answer === 'number') return new Response('{}', { status: answer ?? 404 });
    return new Response(JSON.stringify(answer), { status: 200, headers: { 'content-type': 'application/json' } });
  };
  return { fetch, calls };
}

test('fetch by race id: the request path, the newest entry with geometry, and each error', async () => {
  const older = REAL_XML.replace('<RaceID>25011905</RaceID>', '<RaceID>25011905</RaceID><Season>5</Season>');
  const { fetch, calls } = standInFetch({
    '/xml/25011905': { xmls: [
      { xml: older, time: '2025-01-19T03:00:00Z', race_id: 25011905 },
      { xml: REAL_XML, time: '2025-01-19T03:05:00Z' },
      { xml: '<Race><RaceID>25011905</RaceID></Race>', time: '2025-01-19T04:00:00Z' },
      { xml: older.replace('<Season>5</Season>', ''), time: '2025-01-19T02:00:00Z' },
    ] },
    '/xml/1': { xmls: [{ xml: REAL_XML }, { xml: older }] },
    '/xml/2': { xmls: [{ time: 'x' }] },
    '/xml/3': { xmls: [{ xml: '<Race><RaceID>3</RaceID></Race>' }] },
    '/xml/4': { xmls: [{ xml: 'not xml at all' }] },
    '/xml/5': 503,
    '/latest/json': { v: [{ type: 'FeatureCollection', properties: { RaceID: '9' }, features: [feature('Point', [1, 2], { name: 'M' })] }] },
  });
  const utils = createAppSailGpXmlUtils({ fetch, serviceOrigin: 'http://127.0.0.1:9/', DOMParser: XmlDomParser });
  const newest = await utils.fetchRaceXmlById('2025011905');
  assert.equal(calls[0].url, 'http://127.0.0.1:9/xml/25011905');
  assert.equal(calls[0].init.cache, 'no-store');
  assert.equal(newest.revisionTime, '2025-01-19T03:05:00Z');
  assert.equal(newest.meta.season, null);
  // Without times the later entry wins.
  assert.equal((await utils.fetchRaceXmlById('1')).meta.season, '5');
  for (const [id, message] of [['', 'RaceID missing'], ['race', 'RaceID missing'], ['2', 'No xml in response'], ['3', 'No XML geometry in response'],
    ['4', 'No parseable XML entries'], ['5', 'The race XML service answered HTTP 503.'], ['6', 'The race XML service answered HTTP 404.']]) {
    await assert.rejects(utils.fetchRaceXmlById(id), { message }, id);
  }
  assert.equal((await utils.fetchLatestXml()).raceId, '9');
  assert.equal(calls.at(-1).url, 'http://127.0.0.1:9/latest/json');
  // Only the digits reach the path; ten digits starting "20" lose those two.
  for (const [id, path] of [['2025011905', '25011905'], ['25011905', '25011905'], ['1925011905', '1925011905'], ['202501190', '202501190'],
    ['../20/25011905?x', '25011905'], ['12a3', '123']]) {
    assert.equal(raceIdRequestDigits(id), path, id);
  }
  // No proxy in this build: one failed request is the answer.
  const proxied = standInFetch({});
  const withProxy = createAppSailGpXmlUtils({ fetch: proxied.fetch, serviceOrigin: 'http://127.0.0.1:9', proxyPrefix: 'http://127.0.0.1:8/p', DOMParser: XmlDomParser });
  await assert.rejects(withProxy.fetchLatestXml(), { message: 'The race XML service answered HTTP 404.' });
  assert.deepEqual(proxied.calls.map((c) => c.url), ['http://127.0.0.1:9/latest/json', 'http://127.0.0.1:8/p/latest/json']);
});

test('the race XML service: each failure is one sentence, a hung service times out, a huge answer is cut off', async () => {
  let pulled = 0;
  const endless = () => new Response(new ReadableStream({
    pull(controller) {
      pulled += 1;
      controller.enqueue(new Uint8Array(64 * 1024).fill(0x20));
    },
  }), { status: 200 });
  const { fetch, calls } = standInFetch({
    '/xml/1': (init) => new Promise((resolve, reject) => init.signal.addEventListener('abort', () => reject(init.signal.reason))),
    '/xml/2': endless,
    '/xml/3': () => new Response('<html><script>location="/login"</script></html>', { status: 200, headers: { 'content-type': 'text/html' } }),
    '/xml/4': () => new Response('xmls: none', { status: 200 }),
    '/xml/5': () => Promise.reject(new TypeError('Failed to fetch')),
    '/xml/6': () => new Response(null, { status: 302, headers: { location: 'http://127.0.0.1:7/elsewhere' } }),
    '/xml/7': () => new Response(JSON.stringify({ xmls: [{ xml: REAL_XML }] }), { status: 200, headers: { 'content-length': String(600 * 1024 * 1024) } }),
  });
  const utils = createAppSailGpXmlUtils({ fetch, serviceOrigin: 'http://127.0.0.1:9', DOMParser: XmlDomParser, timeoutMs: 50, maxBytes: 1024 * 1024 });
  for (const [id, message] of [
    ['1', RACE_XML_MESSAGES.timedOut], ['2', RACE_XML_MESSAGES.tooLarge], ['3', RACE_XML_MESSAGES.webPage], ['4', RACE_XML_MESSAGES.notJson],
    ['5', RACE_XML_MESSAGES.unreachable], ['6', RACE_XML_MESSAGES.redirected], ['7', RACE_XML_MESSAGES.tooLarge],
  ]) {
    await assert.rejects(utils.fetchRaceXmlById(id), { message }, id);
  }
  assert.ok(pulled < 40, `the endless body was read on after the cap (${pulled} chunks)`);
  assert.deepEqual([calls[0].init.credentials, calls[0].init.redirect, calls[0].init.cache], ['omit', 'error', 'no-store']);
  await assert.rejects(createAppSailGpXmlUtils({ fetch }).fetchLatestXml(), { message: RACE_XML_MESSAGES.notConfigured });
  for (const message of Object.values(RACE_XML_MESSAGES)) assert.match(message, /^The race XML service [^.]*\.$/);
});

test('the plain-text scan: hostile shapes read in one pass, the answers they always had', () => {
  const scan = { DOMParser: null };
  // Closing tags that close nothing, under thousands of open elements.
  const deep = parseRaceXmlOverlay(`${'<a>'.repeat(5000)}${'</b>'.repeat(5000)}<RaceID>7</RaceID><Mark Lat="1" Lon="2"/>`, scan);
  assert.deepEqual([deep.raceId, deep.marks.length], ['7', 1]);
  let node = scanXmlElements('<a>'.repeat(5000));
  let depth = 0;
  while (node.children.length) [node, depth] = [node.children[0], depth + 1];
  assert.equal(depth, 5000);
  // Long names without "=", an unclosed tag, an unclosed quote: passed over, the rest is read.
  for (const [xml, marks] of [
    [`<Race><Mark ${'x'.repeat(200000)}/><Mark Lat="1" Lon="2"/></Race>`, 1],
    [`<Race><Mark Lat="1" Lon="2"/><Mark${'x'.repeat(200000)}`, 1],
    [`<Race><Mark Lat="1" Lon="2"/><Mark ${'a="'.repeat(60000)}/></Race>`, 1],
    [`<Race><Mark Lat="1" Lon="2"/>${'<a '.repeat(60000)}`, 1],
    [`<Race>${'<!x'.repeat(60000)}<Mark Lat="1" Lon="2"/></Race>`, 1],
  ]) {
    assert.equal(parseRaceXmlOverlay(xml, scan).marks.length, marks, xml.slice(0, 40));
  }
  // Attributes found in a garbled tag, closing tags of another case, a self-closing tag.
  const tree = scanXmlElements('<Race><Mark x"Lat="1" Lon = \'2\' Name="a&amp;b"b="c" z="open/><mark/></MARK><RaceID>9</RaceID></race>');
  assert.deepEqual(tree.children[0].children.map((c) => [c.name, c.attrs]),
    [['Mark', ['Lat', '1', 'Lon', '2', 'Name', 'a&b', 'b', 'c']], ['mark', []], ['RaceID', []]]);
});

test('the document parser is asked only where its view may differ and it reads the document at once', () => {
  let asked = 0;
  class CountingParser extends XmlDomParser {
    parseFromString(text, type) {
      asked += 1;
      return super.parseFromString(text, type);
    }
  }
  const marks = (n, extra = '') => `<Race>${extra}${'<Mark Name="M" Lat="1" Lon="2"/>'.repeat(n)}</Race>`;
  for (const [xml, parses, why] of [
    [REAL_XML, 0, 'well formed with nothing the scan reads otherwise'],
    [`<Race><Mark ${'x'.repeat(5000)}/></Race>`, 0, 'an attribute without a value'],
    [`${'<a>'.repeat(3000)}${'</b>'.repeat(3000)}`, 0, 'closing tags that close nothing'],
    [marks(3, '<!-- planned -->'), 1, 'a comment'],
    [marks(3, '<![CDATA[x]]>'), 1, 'a CDATA section'],
    [marks(3).replace('<Race>', '<r:Race xmlns:r="urn:x">').replace('</Race>', '</r:Race>'), 1, 'a namespace prefix'],
    [marks(3).replace('Name="M"', 'Name="M\nN"'), 1, 'a line break in a value'],
    [marks(5000, '<!-- planned -->'), 0, 'more elements than the parser reads at once'],
    [`${'<a>'.repeat(300)}<!---->${'</a>'.repeat(300)}`, 0, 'deeper than the parser reads at once'],
  ]) {
    asked = 0;
    parseRaceXmlOverlay(xml, { DOMParser: CountingParser });
    assert.equal(asked, parses, why);
  }
  // A simple document gives what the document parser gives.
  assert.deepEqual(parseRaceXmlOverlay(REAL_XML, { DOMParser: CountingParser }), parseRaceXmlOverlay(`${REAL_XML}<!-- -->`, dom));
});

test('a parse in slices gives the answer of a parse at once, pausing between slices', async () => {
  const xml = REAL_XML.replace('</Race>', `${Array.from({ length: 3000 }, (_, i) => `<Mark Name="X${i}" Lat="1.${i}" Lon="2"/>`).join('')}</Race>`);
  for (const options of [dom, { DOMParser: null }]) {
    let clock = 0;
    let pauses = 0;
    const sliced = await parseRaceXmlOverlayInSlices(xml, { ...options, sliceMs: 5, now: () => (clock += 1), pause: async () => { pauses += 1; } });
    assert.deepEqual(sliced, parseRaceXmlOverlay(xml, options));
    assert.ok(pauses > 5, `pauses ${pauses}`);
  }
  await assert.rejects(parseRaceXmlOverlayInSlices('no markup', dom), { message: 'Not an XML document' });
  // A run stopped during a pause answers undefined and takes no further step.
  let clock = 0;
  let taken = 0;
  let atPause = null;
  const endless = (function* () { for (;;) { taken += 1; yield; } })();
  assert.equal(await runInSlices(endless, { sliceMs: 5, now: () => (clock += 1), pause: async () => { atPause = taken; }, stopped: () => atPause !== null }), undefined);
  assert.equal(taken, atPause);
  const utils = createAppSailGpXmlUtils({ DOMParser: XmlDomParser });
  assert.equal((await utils.parseRaceXmlOverlay(REAL_XML)).marks.length, 14);
  assert.equal((await utils.pickLocalPlannedXml([{ name: 'a.xml', text: '<Race/>' }, { name: 'b.xml', text: REAL_XML }])).name, 'b.xml');
});

test('local planned XML: box-closed names win, then boundary points and marks', () => {
  const small = '<Race><Mark Name="M" Lat="1" Lon="2"/></Race>';
  assert.equal(pickLocalPlannedXml([{ name: 'a.xml', text: small }, { name: 'b.xml', text: REAL_XML }], dom).name, 'b.xml');
  assert.equal(pickLocalPlannedXml([{ name: 'b.xml', text: REAL_XML }, { name: 'race box_closed.xml', text: small }], dom).name, 'race box_closed.xml');
  assert.equal(pickLocalPlannedXml([{ name: 'b.xml', text: REAL_XML }, { name: 'BoxClosed.xml', text: small }], dom).name, 'BoxClosed.xml');
  assert.equal(pickLocalPlannedXml([{ name: 'b.xml', text: REAL_XML }, { name: 'box__closed.xml', text: small }], dom).name, 'b.xml');
  assert.throws(() => pickLocalPlannedXml([{ name: 'n.txt', text: 'plain text' }], dom), { message: 'No local planned XML found' });
});

test('wind from file names and from the marks; gate bias', () => {
  assert.deepEqual(windFromFileName('20250119_235_14_race.xml'), { axisDeg: 235, speedKn: 14 });
  assert.deepEqual(windFromFileName('Auckland-090.xml'), { axisDeg: 90, speedKn: null });
  assert.equal(windFromFileName('race-25011905.xml'), null);
  assert.equal(windFromFileName('20250119.xml'), null);
  assert.equal(windFromFileName('course 400 box.xml'), null);

  const course = parseRaceXmlOverlay(REAL_XML, dom);
  const gates = windAxisFromMarks(course.marks);
  assert.ok(gates > 50 && gates < 80, String(gates));
  const lw = windAxisFromMarks([{ name: 'L1', lat: 0, lon: 0 }, { name: 'W1', lat: 0.01, lon: 0.01 }, { name: 'M', lat: 5, lon: 5 }]);
  assert.ok(Math.abs(lw - 45) < 0.01, String(lw));
  assert.equal(windAxisFromMarks([{ name: 'M1', lat: 0, lon: 0 }]), null);

  // Gate marks 10 m apart along a north wind: bias 20 m; square to the wind: nothing.
  const a = { lat: 0, lon: 0 };
  const north = { lat: 10 / 110574, lon: 0.0001 };
  const bias = gateBias(a, north, 0);
  assert.equal(Math.round(bias.meters), 20);
  assert.match(bias.label, /^20 m [LR]$/);
  assert.equal(bias.favoured, 1);
  const top = gateBias(a, north, 0, { top: true });
  assert.equal(top.favoured, 0);
  assert.notEqual(top.side, undefined);
  assert.equal(gateBias(a, { lat: 0.2 / 110574, lon: 0.0001 }, 0), null);
  assert.equal(gateBias(a, north, NaN), null);

  // The real gates: twice the along-wind separation of the marks (what the favoured mark saves on
  // the leg in and again on the leg out), measured here on the sphere; the leeward gate favours its
  // more upwind mark, the windward gate its more downwind one, whichever mark comes first.
  const mark = (name) => course.marks.find((m) => m.name === name);
  const alongWind = (p, q, axis) => haversineM(p.lat, p.lon, q.lat, q.lon) * Math.cos((bearing(p.lat, p.lon, q.lat, q.lon) - axis) * Math.PI / 180);
  for (const [first, second, axis, top, upwindFirst] of [['LG1', 'LG2', gates, false, true], ['WG1', 'WG2', 90, true, true],
    ['LG2', 'LG1', gates, false, false]]) {
    const [p, q] = [mark(first), mark(second)];
    const along = alongWind(p, q, axis);
    assert.equal(along < 0, upwindFirst, `${first} lies upwind of ${second}`);
    const shown = gateBias(p, q, axis, { top });
    assert.ok(Math.abs(shown.meters - 2 * Math.abs(along)) < 0.01 * shown.meters, `${first}: ${shown.meters} against ${along}`);
    assert.equal(shown.favoured, upwindFirst !== top ? 0 : 1, first);
    assert.equal(shown.label, `${Math.round(shown.meters)} m ${shown.side}`);
  }
  assert.equal(gateBias(mark('LG1'), mark('LG2'), gates).label, '206 m L');
});

test('layer keys, the overlay of the visible layers and its change notices', () => {
  assert.equal(boundaryLayerKey({ name: 'Exclusion Zone' }), 'b:exclusion zone');
  assert.equal(markLayerKey({ name: 'SL1' }), 'm:sl1');
  assert.equal(markLayerKey({ lat: 1.5, lon: 2 }), 'm:mark 1.50000,2.00000');
  assert.equal(boundaryLayerKey({ points: [{ lat: 1, lon: 2 }] }), 'b:boundary 1.00000,2.00000');
  let changes = 0;
  const overlay = createLiveXmlOverlayRuntime({ onChange: () => { changes += 1; } });
  assert.deepEqual(overlay.getWorkspaceOverlays(), { enabled: false, xmlBoundaries: [], xmlMarks: [] });
  overlay.setCourse(parseRaceXmlOverlay(REAL_XML, dom), 'static 25011905');
  let shown = overlay.getWorkspaceOverlays();
  assert.equal(shown.xmlBoundaries.length, 4);
  assert.equal(shown.xmlMarks.length, 9, 'repeated marks of the compound marks are drawn once');
  overlay.setLayerVisible('b:ay', false);
  overlay.setLayerVisible('m:lg1', false);
  overlay.setLayerVisible('m:lg1', false);
  shown = overlay.getWorkspaceOverlays();
  assert.deepEqual(shown.xmlBoundaries.map((b) => b.name), ['Boundary', 'Exclusion Zone', 'BYOB']);
  assert.ok(!shown.xmlMarks.some((m) => m.name === 'LG1'));
  assert.equal(changes, 3);
  overlay.setCourse({ boundaries: [{ name: 'One point', points: [{ lat: 1, lon: 2 }] }], marks: [{ name: '<b>x</b>', lat: 1, lon: 2 }] });
  assert.deepEqual(overlay.getWorkspaceOverlays().xmlBoundaries, []);
  assert.equal(overlay.getWorkspaceOverlays().xmlMarks[0].label, '<b>x</b>');
});

test('the Track course source reads the focused boat first and keeps its choice across reloads', async () => {
  const { catalogRaceNumberResolver, createTrackCourseSource, raceIdRowsOfSession } = await import('../../js/windows/track-new/course-source.js');
  // The saved logs' single-precision columns: 25011905 reads back as 25011904.
  const t0 = 1.7e12;
  const log = (race) => ({ projection: { values: { trk_race_num_unk: Float32Array.of(NaN, race) }, columns: { ts: Float64Array.of(t0, t0 + 1000) } } });
  const logs = { a: log(25011905), b: log(25011906), c: { projection: { values: {}, columns: { ts: Float64Array.of(1) } } } };
  const session = { getOpenLogIds: () => ['a', 'b', 'c'], leanLogStore: { get: (id) => logs[id] } };
  const races = [{ fromTs: t0, toTs: t0 + 5000, rawRaceNumbers: [25011905, 25011906] }, { fromTs: 0, toTs: 1, rawRaceNumbers: [25011904] }];
  const resolve = catalogRaceNumberResolver(races);
  assert.deepEqual(raceIdRowsOfSession(session, 'b', resolve).focused, { trk_race_num_unk: 25011906, ts: t0 });
  assert.deepEqual(raceIdRowsOfSession(session, 'b', resolve).selected.map((r) => r.trk_race_num_unk), [25011905],
    "the catalogued race of that time gives the exact number back, not the other day's 25011904");
  assert.equal(raceIdRowsOfSession(session, null, resolve).focused, null, 'without a focused boat the boats are all selected');
  assert.deepEqual(raceIdRowsOfSession(session, 'a').selected, [], 'a number not exact in single precision is not guessed');
  const stored = new Map();
  const storage = { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, v) };
  const fetched = [];
  const utils = { fetchRaceXmlById: async (id) => { fetched.push(id); return { marks: [], boundaries: [] }; }, fetchLatestXml: async () => ({}) };
  const library = { listCourses: async () => [], getCourse: async () => null };
  let focus = 'b';
  const options = { getSession: () => session, getFocusedLogId: () => focus, resolveRaceNumber: resolve, storage, utils, library, documentRef: { defaultView: {} } };
  const first = createTrackCourseSource(options);
  await first.setChoice('auto');
  assert.deepEqual(fetched, ['25011906']);
  // A new page of the same profile starts from the kept choice; a change of focus loads the other race.
  const again = createTrackCourseSource(options);
  assert.equal(again.getChoice(), 'auto');
  await again.reload();
  focus = 'a';
  await again.refreshForBoats();
  await again.refreshForBoats();
  assert.deepEqual(fetched, ['25011906', '25011906', '25011905']);
  await again.setRaceId('25011907');
  assert.equal(createTrackCourseSource(options).getRaceId(), '25011907');
});

test('source modes, labels and race ids from the boats rows', async () => {
  const time = Date.parse('2025-01-19T03:06:01Z');
  assert.equal(raceIdFromRows({ focused: { trk_race_id_unk: 11905, ts: time } }), '25011905');
  assert.equal(raceIdFromRows({ focused: { raceId: 'NaN' }, selected: [{ pc_xml_id: '25011905.0' }] }), '25011905');
  assert.equal(raceIdFromRows({ selected: [{}, { RaceID: 7, ts: Date.parse('2024-06-01T00:00:00Z') }] }), '24000007');
  assert.equal(raceIdFromRows({ focused: { race_id: 123, trk_race_id: 2501190501, ts: time } }), '2501190501');
  assert.equal(raceIdFromRows({ focused: { xmlId: 42 } }), '42');
  assert.equal(raceIdFromRows({}), null);
  // The tracker's race number of SailGP telemetry is the race id; a plain race number is not one.
  assert.equal(raceIdFromRows({ focused: { trk_race_num_unk: 25011905, ts: time } }), '25011905');
  assert.equal(raceIdFromRows({ focused: { trk_race_num_unk: 3, ts: time }, selected: [{ trk_race_num_unk: 25011906 }] }), '25011906');
  assert.equal(raceIdFromRows({ focused: { trk_race_num_unk: 5, ts: time } }), null);
  assert.equal(raceIdFromRows({ focused: { trk_race_id_unk: 11905, trk_race_num_unk: 25011907, ts: time } }), '25011905');
  assert.equal(sourceLabel({ kind: 'custom', customName: 'Auckland start' }), 'custom:Auckland start');
  assert.equal(sourceLabel({ kind: 'race', mode: 'static', raceId: '25011905' }), 'static 25011905');
  assert.equal(sourceLabel({ kind: 'race', mode: 'anything' }), 'auto');
  assert.equal(sourceLabel({ kind: 'latest' }), 'latest');

  const fetched = [];
  let rows = { focused: { trk_race_id_unk: 11905, ts: time } };
  const runtime = createLiveXmlRuntime({
    utils: { fetchRaceXmlById: async (id) => { fetched.push(id); return { raceId: id, marks: [] }; }, fetchLatestXml: async () => ({ source: 'latest' }) },
    library: { getCourse: async (id) => (id === 'k' ? { course: { source: 'saved' } } : null) },
    getRows: () => rows,
  });
  runtime.setSource({ kind: 'race', mode: 'weird' });
  assert.equal(runtime.getSource().mode, 'auto');
  assert.deepEqual(await runtime.load(), { label: 'auto 25011905', course: { raceId: '25011905', marks: [] }, error: null });
  rows = {};
  assert.equal((await runtime.load()).error, 'RaceID missing');
  runtime.setSource({ kind: 'race', mode: 'static', raceId: ' 25011906 ' });
  assert.equal((await runtime.load()).label, 'static 25011906');
  runtime.setSource({ kind: 'latest' });
  assert.equal((await runtime.load()).course.source, 'latest');
  runtime.setSource({ kind: 'custom', customId: 'k', customName: 'Mine' });
  assert.equal((await runtime.load()).course.source, 'saved');
  runtime.setSource({ kind: 'custom', customId: 'gone', customName: 'Gone' });
  assert.equal((await runtime.load()).error, 'The saved course is no longer there');
  const pending = runtime.load();
  runtime.setSource({ kind: 'off' });
  assert.equal((await pending).stale, true);
  assert.deepEqual(fetched, ['25011905', '25011906']);
});

function memoryStore() {
  const rows = new Map();
  return { rows, getAll: async () => [...rows.values()].map((r) => structuredClone(r)), get: async (id) => structuredClone(rows.get(id)),
    put: async (r) => { rows.set(r.id, structuredClone(r)); }, delete: async (id) => { rows.delete(id); } };
}

test('the course library: refusals, reuse, metadata, modes and groups newest first', async () => {
  let clock = 1000;
  let ids = 0;
  const store = memoryStore();
  const library = createSailGpXmlCourseLibrary({ store, now: () => (clock += 10), makeId: () => `c${(ids += 1)}` });
  await assert.rejects(library.addCourse({ name: 'empty.xml', text: '<Race/>', course: parseRaceXmlOverlay('<Race/>', dom) }), { message: 'No course marks or boundary points' });
  await assert.rejects(library.addCourse({ name: 'none.xml' }), { message: 'No course marks or boundary points' });
  const real = parseRaceXmlOverlay(REAL_XML, dom);
  const first = await library.addCourse({ name: 'race-25011905.xml', text: REAL_XML, course: real });
  assert.equal(first.reused, false);
  assert.deepEqual(first.modes, ['race']);
  assert.ok(first.metadata.windAxisDeg > 50 && first.metadata.windAxisDeg < 80);
  assert.equal((await library.addCourse({ name: 'race-25011905.xml', text: REAL_XML, course: real })).id, first.id);
  assert.equal((await library.addCourse({ name: 'other name.xml', text: `${REAL_XML} `, source: 'file', course: real })).reused, true, 'same source and geometry');
  assert.equal(store.rows.size, 1);

  const named = (name, marks, extra = '') => {
    const text = `<Race><RaceID>25011905</RaceID>${extra}${marks.map((m) => `<Mark Name="${m}" Lat="${1 + marks.indexOf(m) / 1000}" Lon="2"/>`).join('')}</Race>`;
    return { name, text, course: parseRaceXmlOverlay(text, dom) };
  };
  assert.deepEqual(courseModes(named('x.xml', ['SL1', 'SL2']).course, 'x.xml'), ['start']);
  assert.deepEqual(courseModes(named('x.xml', ['WG1', 'LG2']).course, 'x.xml'), ['race']);
  assert.deepEqual(courseModes(named('x.xml', ['SL1', 'SL2', 'WG1', 'LG1']).course, 'x.xml'), ['start', 'race']);
  assert.deepEqual(courseModes(named('x.xml', ['SL1', 'SL2']).course, 'Box Closed.xml'), ['race']);
  assert.deepEqual(courseModes(named('x.xml', ['M1']).course, 'x.xml'), []);

  const startA = await library.addCourse(named('20250119 season 5 start.xml', ['SL1', 'SL2'], '<Venue>Auckland</Venue>'));
  const raceA = await library.addCourse(named('20250119 season 5 race.xml', ['WG1', 'WG2', 'LG1', 'LG2'], '<Venue>Auckland</Venue>'));
  const raceB = await library.addCourse(named('20250120 season 5 race.xml', ['WG1', 'WG2', 'LG1', 'LG2', 'M9'], '<Venue>Auckland</Venue>'));
  assert.deepEqual(startA.metadata, { date: '2025-01-19', season: '5', place: 'Auckland', windAxisDeg: null });
  const groups = await library.listGroups();
  assert.deepEqual(groups.map((g) => g.entries.map((e) => e.id)), [[raceB.id], [raceA.id, startA.id], [first.id]]);
  assert.deepEqual(groups[1].modes, ['race', 'start']);
  assert.deepEqual(groupCourses([]), []);
  await library.removeCourse(raceB.id);
  assert.equal(await library.getCourse(raceB.id), null);
});

test('the viewer renderer: the view, layers drawn as text, exclusion zones, gates, grid, readiness and the screenshot name', async () => {
  const { courseDrawing, createCourseView, drawCourse, courseGates, xmlScreenshotFileName, START_LINE_COLOR, GATE_COLOR } = await import('../../js/imports/providers/sailgp-xml/xml-viewer-renderer.js');
  const { portTackReadiness } = await import('../../js/imports/providers/sailgp-xml/xml-viewer.js');
  const { createRecordingCanvas } = await import('./support/fake-canvas-2d.mjs');
  const course = parseRaceXmlOverlay(REAL_XML.replace('Name="M1" TargetLat', 'Name="&lt;img src=x&gt;" TargetLat'), dom);
  const view = createCourseView(course, 800, 600);
  const sl1 = view.toScreen(course.startLine[0].lat, course.startLine[0].lon);
  const back = view.fromScreen(sl1.x, sl1.y);
  assert.ok(Math.abs(back.lat - course.startLine[0].lat) < 1e-9 && Math.abs(back.lon - course.startLine[0].lon) < 1e-9);
  const request = view.mapRequest({ label: 'x', url: 'http://127.0.0.1:1/{z}/{x}/{y}.png' });
  assert.equal(request.projection.width, 800);
  assert.ok(Math.abs(request.latLonTransform.ax * course.startLine[0].lon + request.latLonTransform.cx - view.localOf(0, course.startLine[0].lon).x) < 1e-6);
  assert.deepEqual(courseGates(course).map((g) => [g.name, g.top]), [['LG', false], ['WG', true]]);

  const { context, calls } = createRecordingCanvas(800, 600);
  const drawn = drawCourse(context, course, view, { showGrid: true });
  assert.equal(drawn.grid, true);
  assert.deepEqual([drawn.boundaries, drawn.exclusionZones, drawn.startLine, drawn.marks], [3, 1, true, 9]);
  assert.match(drawn.gates[0].bias, /^\d+ m [LR]$/);
  const texts = calls.filter((c) => c.op === 'fillText').map((c) => c.text);
  assert.ok(texts.includes('<img src=x>') && texts.includes('Start'), texts.join('|'));
  assert.ok(calls.some((c) => c.op === 'stroke' && c.strokeStyle === START_LINE_COLOR));
  assert.ok(calls.some((c) => c.op === 'stroke' && c.strokeStyle === GATE_COLOR));
  // Exclusion zones first, under the course's own boundaries.
  const strokes = calls.filter((c) => c.op === 'stroke' && c.dash.length === 0 && c.strokeStyle === '#0000ff');
  const dashed = calls.findIndex((c) => c.op === 'stroke' && c.dash.length > 0 && c.strokeStyle === '#000000');
  assert.ok(dashed >= 0 && dashed < calls.indexOf(strokes[0]));
  const hidden = drawCourse(createRecordingCanvas(800, 600).context, course, view,
    { showGrid: false, showExclusionZones: false, hiddenLayers: new Set(['b:ay', 'm:sl1']), boundaryKey: boundaryLayerKey, markKey: markLayerKey });
  assert.deepEqual([hidden.grid, hidden.boundaries, hidden.exclusionZones, hidden.marks], [false, 2, 0, 8]);
  // In steps, a course of many marks pauses between them and draws what it draws at once.
  const many = { ...course, marks: Array.from({ length: 2000 }, (_, i) => ({ name: `M${i}`, lat: course.marks[0].lat + i * 1e-5, lon: course.marks[0].lon })) };
  const atOnce = createRecordingCanvas(800, 600);
  const inSteps = createRecordingCanvas(800, 600);
  const steps = courseDrawing(inSteps.context, many, view);
  let pauses = 0;
  let step = steps.next();
  for (; !step.done; step = steps.next()) pauses += 1;
  assert.ok(pauses > 10, `pauses ${pauses}`);
  assert.deepEqual(step.value, drawCourse(atOnce.context, many, view));
  assert.deepEqual(inSteps.calls, atOnce.calls);
  assert.equal(createCourseView({ boundaries: [], marks: [] }, 800, 600), null);

  assert.equal(xmlScreenshotFileName('uw', new Date('2025-01-19T03:06:01.250Z')), 'tillerwise-xml-upwind-2025-01-19T03-06-01-250Z.png');
  assert.equal(xmlScreenshotFileName('dw', new Date('2025-01-19T03:06:01.250Z')), 'tillerwise-xml-downwind-2025-01-19T03-06-01-250Z.png');
  assert.equal(portTackReadiness({}).text, 'Not ready: From2, Tack, To2 are missing.');
  assert.equal(portTackReadiness({ From2: { lat: 1, lon: 2 }, To2: { lat: 1, lon: 2 } }).text, 'Not ready: Tack is missing (set: From2, To2).');
});

test('the port-tack durations: approach and departure at the boat speed, the tack, their total', async () => {
  const { portTackReadiness, portTackDurations, formatPortTackDuration } = await import('../../js/imports/providers/sailgp-xml/xml-viewer.js');
  const { haversineM } = await import('../../js/shared/geo-distance.js');
  const points = { From2: { lat: -36.84, lon: 174.76 }, Tack: { lat: -36.83, lon: 174.76 }, To2: { lat: -36.83, lon: 174.775 } };
  const speedKn = 20;
  const mps = (speedKn * 1852) / 3600;
  const approach = haversineM(-36.84, 174.76, -36.83, 174.76) / mps;
  const departure = haversineM(-36.83, 174.76, -36.83, 174.775) / mps;
  const d = portTackDurations(points, { speedKn, tackSeconds: 7 });
  assert.ok(Math.abs(d.approach - approach) < 1e-9 && Math.abs(d.departure - departure) < 1e-9, JSON.stringify(d));
  assert.equal(d.tack, 7);
  assert.ok(Math.abs(d.total - (approach + 7 + departure)) < 1e-9);
  assert.ok(approach > 100 && approach < 110, `about 1112 m at 10.3 m/s: ${approach}`);
  const ready = portTackReadiness(points, { speedKn, tackSeconds: 7 });
  assert.equal(ready.ready, true);
  assert.equal(ready.text, `Total ${formatPortTackDuration(d.total)} · approach ${formatPortTackDuration(approach)} · tack 0:07.0 · departure ${formatPortTackDuration(departure)}`);
  assert.deepEqual([formatPortTackDuration(86.46), formatPortTackDuration(59.96), formatPortTackDuration(0)], ['1:26.5', '1:00.0', '0:00.0']);
  // Without a speed above 0, or with a negative tack, nothing is measured; a point missing says so.
  for (const measure of [{ speedKn: 0, tackSeconds: 6 }, { speedKn: 20, tackSeconds: -1 }, { speedKn: Number.NaN, tackSeconds: 6 }]) {
    assert.equal(portTackReadiness(points, measure).text, 'Not ready: set a boat speed above 0 kn and a tack time of 0 s or more.', JSON.stringify(measure));
  }
  assert.equal(portTackReadiness({ From2: points.From2, Tack: points.Tack }).text, 'Not ready: To2 is missing (set: From2, Tack).');
});
