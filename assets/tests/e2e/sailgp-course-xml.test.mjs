// SailGP race courses in Chromium against `tillerwise-beta --serve`, as a new user meets them; the
// race XML service and the map tiles are stand-ins of this test on 127.0.0.1 (--service-origin and
// --map-tile-origin), and every request off 127.0.0.1 fails the test. (a) A real NMEA log on the
// Track window: a course file laid around its track, picked in the Track settings, draws its
// boundary colour and mark labels over the track (none before); a fixed race id is fetched from
// the service by its digits. (b) The real SailGP boats USA and ITA under their race's course,
// fetched by race id: the tracks round its marks. (c) "XML Viewer Tab" opens the course viewer
// over the workspace: the real race XML, the saved course and the latest geometry are drawn with
// boundaries, exclusion zones, marks, gates with bias, the start line and the 100 m grid over the
// map; its screenshot is a PNG file named by the mode and the UTC time.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { decodePng } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { startTileServer } from './support/tile-server.mjs';
import { showWindowAlone } from './support/window-page.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs');
const NMEA = 'irene-2008-06-18-race.nmea';
const RACE_XML = readFileSync(join(REAL, 'sailgp/race-25011905.xml'), 'utf8');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/sailgp-course-xml');
const DIALOGS = { timeout: 180000, shots: SHOTS };
// The fixture's boundary colour ("AARRGGBB": alpha first) and the colour it is drawn in.
const FIXTURE_COLOUR = [0x00, 0xff, 0xd0];

// The first and last fixes of an NMEA log's RMC sentences.
function firstAndLastFixes(text) {
  const fixes = [];
  for (const line of text.split(/\r?\n/)) {
    const f = line.split(',');
    if (!/^\$..RMC$/.test(f[0]) || f[2] !== 'A') continue;
    const degrees = (value, hemisphere, width) => {
      const whole = Number(value.slice(0, width));
      const minutes = Number(value.slice(width));
      const v = whole + minutes / 60;
      return hemisphere === 'S' || hemisphere === 'W' ? -v : v;
    };
    fixes.push({ lat: degrees(f[3], f[4], 2), lon: degrees(f[5], f[6], 3) });
  }
  return [fixes[0], fixes.at(-1)];
}

// A course whose box boundary and two marks lie around the log's first and last fixes.
function fixtureCourse() {
  const [first, last] = firstAndLastFixes(readFileSync(join(REAL, 'sailing-nmea', NMEA), 'utf8'));
  const pad = 0.0015;
  const south = Math.min(first.lat, last.lat) - pad;
  const north = Math.max(first.lat, last.lat) + pad;
  const west = Math.min(first.lon, last.lon) - pad;
  const east = Math.max(first.lon, last.lon) + pad;
  const limit = (i, lat, lon) => `<Limit SeqID="${i}" Lat="${lat.toFixed(7)}" Lon="${lon.toFixed(7)}"/>`;
  return `<?xml version="1.0" encoding="utf-8"?>
<Race><RaceID>8061801</RaceID>
<Course>
  <CompoundMark CompoundMarkID="1" Name="Pin A"><Mark SeqID="1" Name="Pin A" TargetLat="${first.lat.toFixed(7)}" TargetLng="${first.lon.toFixed(7)}"/></CompoundMark>
  <CompoundMark CompoundMarkID="2" Name="Pin B"><Mark SeqID="1" Name="Pin B" TargetLat="${last.lat.toFixed(7)}" TargetLng="${last.lon.toFixed(7)}"/></CompoundMark>
</Course>
<CompoundMarkSequence><Corner SeqID="1" CompoundMarkID="1"/><Corner SeqID="2" CompoundMarkID="2"/></CompoundMarkSequence>
<CourseLimit name="Lake box" colour="FF00FFD0">${limit(1, south, west)}${limit(2, north, west)}${limit(3, north, east)}${limit(4, south, east)}</CourseLimit>
</Race>`;
}
const FIXTURE = fixtureCourse();
const FIXTURE_NAME = 'irene lake course.xml';

// The race XML service stand-in: race XML by race id and the latest geometry; records paths.
function startXmlService() {
  const requests = [];
  const latest = { v: [{ type: 'FeatureCollection', properties: { RaceID: '25011905', TWD: 60 }, features: [
    { type: 'Feature', properties: { name: 'Latest boundary', colour: 'FF7CFC00' }, geometry: { type: 'Polygon', coordinates: [[[174.752, -36.8300], [174.770, -36.8285], [174.771, -36.8345], [174.753, -36.8365], [174.752, -36.8300]]] } },
    { type: 'Feature', properties: { name: 'M1' }, geometry: { type: 'Point', coordinates: [174.76527, -36.829713] } },
  ] }] };
  const answers = {};
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    requests.push(path);
    const headers = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store', 'Content-Type': 'application/json' };
    // A path given its own answer for a while: {status, headers, body}.
    if (answers[path]) {
      const given = answers[path];
      res.writeHead(given.status, { ...headers, ...given.headers });
      res.end(given.body);
      return;
    }
    let body = null;
    if (path === '/xml/25011905') body = { xmls: [{ xml: RACE_XML.replace('<Course>', '<Course Broken="1">'), time: '2025-01-19T02:00:00Z' }, { xml: RACE_XML, time: '2025-01-19T03:00:00Z', race_id: 25011905 }] };
    else if (path === '/latest/json') body = latest;
    res.writeHead(body ? 200 : 404, headers);
    res.end(body ? JSON.stringify(body) : '{}');
  });
  return new Promise((resolveServer) => server.listen(0, '127.0.0.1', () => {
    resolveServer({ origin: `http://127.0.0.1:${server.address().port}`, requests, answers, close: () => new Promise((r) => server.close(r)) });
  }));
}

let app;
let tiles;
let service;
const foreign = [];
before(async () => {
  tiles = await startTileServer();
  service = await startXmlService();
  app = await startServedApp('sailgp-xml', { shots: SHOTS,
    serveArgs: [`--map-tile-origin=${tiles.origin}`, `--service-origin=sailGpRaceXml=${service.origin}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(async () => {
  await app?.stop();
  await tiles?.close();
  await service?.close();
});

// The track window's overlays of a settled frame after `action`, once `ready` (a page function
// of the last payload) holds.
async function frameAfter(page, action, ready) {
  await page.evaluate(() => {
    globalThis.__trackEvents = [];
    globalThis.__trackOff?.();
    globalThis.__trackOff = globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__trackEvents.push(event));
  });
  await action();
  await page.waitForFunction(() => (globalThis.__trackEvents ?? []).some((e) => e.pass === 'slow' && e.status === 'presented'), null, { timeout: 90000 });
  await page.waitForFunction(ready, null, { timeout: 90000 });
  return page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload().overlays);
}

// Pixels of `png` within `tolerance` of `rgb` on every channel.
function pixelsOf(png, rgb, tolerance = 16) {
  const image = decodePng(png);
  let n = 0;
  for (let y = 0; y < image.height; y += 1) {
    for (let x = 0; x < image.width; x += 1) {
      const p = image.pixel(x, y);
      if (Math.abs(p[0] - rgb[0]) <= tolerance && Math.abs(p[1] - rgb[1]) <= tolerance && Math.abs(p[2] - rgb[2]) <= tolerance) n += 1;
    }
  }
  return n;
}
const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));

test('(a) a course file picked in the Track settings draws its boundary and marks over the track', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, [{ name: NMEA, bytes: readFileSync(join(REAL, 'sailing-nmea', NMEA)) }], DIALOGS);
  const before = await frameAfter(page, () => showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 72 }, { toggle: '#showTrackNew' }),
    () => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.logs?.length === 1);
  assert.deepEqual([before.xmlBoundaries.length, before.xmlMarks.length], [0, 0]);
  const canvas = page.locator('#trackNewCanvas');
  assert.equal(pixelsOf(await canvas.screenshot({ path: join(SHOTS, 'track-before-course.png') }), FIXTURE_COLOUR), 0);

  await page.click('#trackNewSettingsBtn');
  await page.waitForSelector('#trackNewCoreSettingsPopup:not(.hidden) #trackNewCourseSourceWindow');
  const drawn = await frameAfter(page, () => page.setInputFiles('#trackNewCourseFileWindow',
    { name: FIXTURE_NAME, mimeType: 'application/xml', buffer: Buffer.from(FIXTURE) }),
    () => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.overlays?.xmlBoundaries?.length === 1);
  assert.deepEqual(drawn.xmlMarks.map((m) => m.label).sort(), ['Pin A', 'Pin B']);
  assert.equal(drawn.xmlBoundaries[0].length, 4);
  assert.match(await page.textContent('[data-track-course="status"]'), /^custom:irene lake course\.xml$/);
  await page.locator('[data-track-course="section"]').scrollIntoViewIfNeeded();
  await page.locator('[data-track-course="section"]').screenshot({ path: join(SHOTS, 'track-settings-course.png') });
  await page.click('#trackNewSettingsBtn');
  await page.waitForSelector('#trackNewCoreSettingsPopup.hidden', { state: 'attached' });
  await page.waitForTimeout(300);
  const shot = await canvas.screenshot({ path: join(SHOTS, 'track-with-course.png') });
  assert.ok(pixelsOf(shot, FIXTURE_COLOUR) > 200, `fixture colour pixels ${pixelsOf(shot, FIXTURE_COLOUR)}`);
  await page.locator('#trackNewWindow').screenshot({ path: join(SHOTS, 'track-window-with-course.png') });

  // A layer switched off leaves the frame; the marks stay.
  await page.click('#trackNewSettingsBtn');
  const layerOff = await frameAfter(page, () => page.uncheck('[data-track-course-layer="b:lake box"]'),
    () => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.overlays?.xmlBoundaries?.length === 0);
  assert.equal(layerOff.xmlMarks.length, 2);

  // A fixed race id: its digits reach the service (ten digits starting "20" lose those two).
  await page.selectOption('#trackNewCourseSourceWindow', 'static');
  await page.fill('#trackNewCourseRaceIdWindow', '20-25011905');
  await page.press('#trackNewCourseRaceIdWindow', 'Tab');
  await page.waitForFunction(() => document.querySelector('[data-track-course="status"]').textContent === 'static 20-25011905');
  assert.ok(service.requests.includes('/xml/25011905'), service.requests.join(' '));
  // No race id in the NMEA log's rows: the automatic source says so.
  await page.selectOption('#trackNewCourseSourceWindow', 'auto');
  await page.waitForFunction(() => document.querySelector('[data-track-course="status"]').textContent === 'auto: RaceID missing');
  await page.selectOption('#trackNewCourseSourceWindow', 'off');
  await page.click('#trackNewSettingsBtn');
  assert.deepEqual(errors, []);
  await page.close();
});

test('(b) the real SailGP boats under their race course fetched by race id', async (t) => {
  // A home of its own: only the two boats are open.
  const boats = await startServedApp('sailgp-xml-boats', { shots: SHOTS,
    serveArgs: [`--map-tile-origin=${tiles.origin}`, `--service-origin=sailGpRaceXml=${service.origin}`] });
  t.after(() => boats.stop());
  await keepRequestsOnLoopback(boats.context, foreign);
  const { page, errors } = await openMainWindow(boats.context, boats.server.url);
  await importAndOpenLogs(page, ['USA.csv', 'ITA.csv'].map((name) => ({ name, bytes: readFileSync(join(REAL, 'sailgp', name)) })), DIALOGS);
  await frameAfter(page, () => showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 70, height: 80 }, { toggle: '#showTrackNew' }),
    () => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.logs?.length === 2);
  await page.click('#trackNewSettingsBtn');
  const overlays = await frameAfter(page, async () => {
    await page.selectOption('#trackNewCourseSourceWindow', 'static');
    await page.fill('#trackNewCourseRaceIdWindow', '25011905');
    await page.press('#trackNewCourseRaceIdWindow', 'Tab');
  }, () => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.overlays?.xmlBoundaries?.length === 4);
  assert.deepEqual([...new Set(overlays.xmlMarks.map((m) => m.label))].sort(), ['FL1', 'FL2', 'LG1', 'LG2', 'M1', 'SL1', 'SL2', 'WG1', 'WG2']);
  await page.click('#trackNewSettingsBtn');
  await page.waitForTimeout(300);
  const shot = await page.locator('#trackNewCanvas').screenshot({ path: join(SHOTS, 'sailgp-boats-under-course.png') });
  // The AY zone's magenta, which no boat colour is near.
  assert.ok(pixelsOf(shot, [0xff, 0x00, 0xff], 8) > 50, `course pixels ${pixelsOf(shot, [0xff, 0x00, 0xff], 8)}`);
  // The boats round the marks: each track passes within 60 m of the leeward and windward gate marks.
  const near = await page.evaluate(() => {
    const p = globalThis.__TW_APP__.trackWindow.controller.getLastPayload();
    const marks = p.overlays.xmlMarks.filter((m) => /^(LG|WG)/.test(m.label));
    return (p.logs ?? []).map((log) => {
      const level = (log.lods ?? []).reduce((a, b) => ((b.columns?.x?.length ?? 0) > (a?.columns?.x?.length ?? 0) ? b : a), null);
      const xs = level?.columns?.x ?? [];
      const ys = level?.columns?.y ?? [];
      return Object.fromEntries(marks.map((m) => {
        let best = Infinity;
        for (let i = 0; i < xs.length; i += 1) {
          const d = Math.hypot(xs[i] - m.x, ys[i] - m.y);
          if (d < best) best = d;
        }
        return [m.label, Math.round(best)];
      }));
    });
  });
  writeFileSync(join(SHOTS, 'sailgp-mark-distances.json'), JSON.stringify(near));
  assert.equal(near.length, 2);
  for (const boat of near) {
    assert.ok(Math.min(boat.LG1, boat.LG2) < 60 && Math.min(boat.WG1, boat.WG2) < 60, JSON.stringify(boat));
  }
  assert.deepEqual(errors, []);
  await page.close();
});

// The course viewer's frame, opened from the Windows menu.
async function openViewer(page) {
  await page.click('#openWindowsMenuBtn');
  await page.click('#openXmlViewerTabFromWindowsBtn');
  await page.waitForSelector('.page-frame-host iframe');
  const frame = await (await page.$('.page-frame-host iframe')).contentFrame();
  await frame.waitForFunction(() => Boolean(globalThis.__TW_XML_VIEWER__));
  return frame;
}

test('(c) the course viewer over the workspace: files, the saved course, the latest geometry and a screenshot', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  const frame = await openViewer(page);
  const state = () => frame.evaluate(() => {
    const s = globalThis.__TW_XML_VIEWER__.getState();
    return { name: s.courseName, status: s.status, drawn: s.drawn, mode: s.mode, courseMode: s.courseMode, mapStyle: s.mapStyle, readiness: s.readiness.text };
  });
  const start = await state();
  assert.deepEqual([start.mode, start.courseMode, start.mapStyle], ['uw', 'race', 'nautical']);

  // The real race XML, picked.
  await frame.setInputFiles('[data-xmlv="file"]', { name: 'race-25011905.xml', mimeType: 'application/xml', buffer: Buffer.from(RACE_XML) });
  await frame.waitForFunction(() => globalThis.__TW_XML_VIEWER__.getState().courseName === 'race-25011905.xml');
  await page.waitForFunction(() => true);
  await frame.waitForFunction(() => document.querySelector('[data-xmlv="attribution"]').textContent !== '', null, { timeout: 30000 });
  const race = await state();
  assert.equal(race.drawn.grid, true);
  assert.equal(race.drawn.boundaries, 3);
  assert.equal(race.drawn.exclusionZones, 1);
  assert.equal(race.drawn.startLine, true);
  assert.equal(race.drawn.marks, 9);
  assert.ok(race.drawn.gates.some((g) => g.bias !== null), JSON.stringify(race.drawn.gates));
  assert.ok(tiles.requests.some((p) => p.startsWith('/seamark/')), 'the nautical underlay asked for seamarks');
  await page.locator('.page-frame-host').screenshot({ path: join(SHOTS, 'viewer-race-25011905.png') });
  const viewerShot = await frame.locator('[data-xmlv="stage"]').screenshot();
  for (const colour of ['#0000ff', '#ff00ff', '#ff0000', '#ffd740', '#ff9e40', '#aee9ff']) {
    assert.ok(pixelsOf(viewerShot, hex(colour), 10) > 15, `${colour} pixels ${pixelsOf(viewerShot, hex(colour), 10)}`);
  }
  // The port-tack measurement tells which points are missing.
  assert.match(race.readiness, /^Not ready: From2, Tack, To2 are missing/);
  await frame.click('[data-point="Tack"]');
  const box = await frame.locator('[data-xmlv="canvas"]').boundingBox();
  await frame.locator('[data-xmlv="canvas"]').click({ position: { x: box.width / 2, y: box.height / 2 } });
  assert.match((await state()).readiness, /^Not ready: From2, To2 are missing \(set: Tack\)/);

  // The screenshot file: "tillerwise-xml-upwind-" + the UTC time with ":" and "." as "-".
  const [download] = await Promise.all([page.waitForEvent('download'), frame.click('[data-xmlv="screenshot"]')]);
  assert.match(download.suggestedFilename(), /^tillerwise-xml-upwind-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.png$/);
  const saved = join(SHOTS, download.suggestedFilename().replace(/-\d{4}-.*$/, '-download.png'));
  await download.saveAs(saved);
  assert.ok(pixelsOf(readFileSync(saved), hex('#ff00ff'), 10) > 15);

  // The course saved from the Track window is in the library; loaded, it is drawn.
  await frame.evaluate(() => globalThis.__TW_XML_VIEWER__.refreshSaved());
  const option = await frame.$$eval('[data-xmlv="saved"] option', (list, name) => list.find((o) => o.textContent.startsWith(name))?.value ?? null, FIXTURE_NAME);
  assert.notEqual(option, null);
  await frame.selectOption('[data-xmlv="saved"]', option);
  await frame.click('[data-xmlv="load-saved"]');
  await frame.waitForFunction((n) => globalThis.__TW_XML_VIEWER__.getState().courseName === n, FIXTURE_NAME);
  await page.waitForTimeout(300);
  await page.locator('.page-frame-host').screenshot({ path: join(SHOTS, 'viewer-saved-course.png') });
  const savedShot = await frame.locator('[data-xmlv="stage"]').screenshot();
  assert.ok(pixelsOf(savedShot, FIXTURE_COLOUR, 10) > 50);

  // A file that is not XML is refused with its name; the course stays.
  await frame.setInputFiles('[data-xmlv="file"]', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('no markup here') });
  await frame.waitForFunction(() => globalThis.__TW_XML_VIEWER__.getState().status === 'notes.txt: Not an XML document');
  assert.equal((await state()).name, FIXTURE_NAME);
  // XML without marks or boundary points holds no course; the course stays.
  await frame.setInputFiles('[data-xmlv="file"]', { name: 'empty.xml', mimeType: 'application/xml', buffer: Buffer.from('<Race><RaceID>1</RaceID></Race>') });
  await frame.waitForFunction(() => globalThis.__TW_XML_VIEWER__.getState().status === 'empty.xml holds no course: it has no marks and no boundary points.');
  assert.equal((await state()).name, FIXTURE_NAME);

  // Hostile 256 KB files (an endless tag, closing tags that close nothing) are read without
  // holding the page: no task of the page near a second, and the page answers meanwhile.
  await frame.evaluate(() => {
    globalThis.__longTasks = [];
    new PerformanceObserver((list) => globalThis.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
  });
  for (const [name, xml] of [['endless-tag.xml', `<Race><Mark ${'x'.repeat(256 * 1024)}/></Race>`],
    ['unmatched.xml', `${'<a>'.repeat(32 * 1024)}${'</b>'.repeat(32 * 1024)}`]]) {
    const loading = frame.setInputFiles('[data-xmlv="file"]', { name, mimeType: 'application/xml', buffer: Buffer.from(xml) });
    assert.equal(await frame.evaluate(() => 1 + 1), 2);
    await loading;
    await frame.waitForFunction((n) => globalThis.__TW_XML_VIEWER__.getState().status === `${n} holds no course: it has no marks and no boundary points.`, name, { timeout: 30000 });
  }
  const longest = await frame.evaluate(() => Math.max(0, ...globalThis.__longTasks));
  assert.ok(longest < 1000, `longest task ${longest} ms`);
  assert.equal((await state()).name, FIXTURE_NAME);

  // The service's failures are sentences: a web page instead of data, a redirect it is not let follow.
  for (const [answer, message] of [
    [{ status: 200, headers: { 'Content-Type': 'text/html' }, body: '<html><script>location="/login"</script></html>' }, 'The race XML service answered with a web page instead of race data.'],
    [{ status: 302, headers: { Location: 'http://127.0.0.1:9/elsewhere' }, body: '' }, 'The race XML service could not be reached (it may be down, or it redirected the request, which is not followed).'],
  ]) {
    service.answers['/latest/json'] = answer;
    await frame.click('[data-xmlv="latest"]');
    await frame.waitForFunction((m) => globalThis.__TW_XML_VIEWER__.getState().status === `Latest XML: ${m}`, message);
  }
  delete service.answers['/latest/json'];
  await page.locator('.page-frame-host').screenshot({ path: join(SHOTS, 'viewer-service-failure.png') });

  // A race XML file dropped on the map; the latest geometry of the same race joins its plan.
  await frame.evaluate((text) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([text], 'dropped-race.xml', { type: 'application/xml' }));
    const stage = document.querySelector('[data-xmlv="stage"]');
    for (const type of ['dragover', 'drop']) stage.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
  }, RACE_XML);
  await frame.waitForFunction(() => globalThis.__TW_XML_VIEWER__.getState().courseName === 'dropped-race.xml');
  await frame.click('[data-xmlv="latest"]');
  await frame.waitForFunction(() => globalThis.__TW_XML_VIEWER__.getState().status === 'Loaded the latest XML');
  assert.equal(await frame.evaluate(() => globalThis.__TW_XML_VIEWER__.getState().course.source), 'joined');
  assert.ok(service.requests.includes('/latest/json'));
  await page.waitForTimeout(300);
  await page.locator('.page-frame-host').screenshot({ path: join(SHOTS, 'viewer-latest.png') });
  const latestShot = await frame.locator('[data-xmlv="stage"]').screenshot();
  assert.ok(pixelsOf(latestShot, [0x7c, 0xfc, 0x00], 10) > 50);

  await page.click('.page-frame-host-close');
  assert.equal(await page.$('.page-frame-host'), null);
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});

// `n` marks M0, M1, ... in rows of 52, about 10 m apart (discs apart from one another on the view).
function manyMarks(n) {
  const marks = Array.from({ length: n }, (_, i) => `<Mark SeqID="${i}" Name="M${i}" TargetLat="${(46 + Math.floor(i / 52) * 1e-4).toFixed(6)}" TargetLng="${(6 + (i % 52) * 1.4e-4).toFixed(6)}"/>`);
  return `<Race><RaceID>25011905</RaceID>\n${marks.join('\n')}\n</Race>`;
}

test('(d) a course of 2,600 marks in the viewer: only whole drawings on the stage, every mark listed, a later course stops the listing', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  const frame = await openViewer(page);
  const state = () => frame.evaluate(() => {
    const s = globalThis.__TW_XML_VIEWER__.getState();
    return { status: s.status, marks: s.drawn?.marks, layers: [...document.querySelectorAll('[data-layer]')].map((b) => [b.getAttribute('data-layer'), b.parentElement.textContent, b.checked]) };
  });
  // The stage's pixels of the discs' colour, counted in every animation frame.
  await frame.evaluate(() => {
    const canvas = document.querySelector('[data-xmlv="canvas"]');
    const ctx = canvas.getContext('2d');
    globalThis.__discPixels = [];
    const sample = () => {
      const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
      let n = 0;
      for (let i = 0; i < data.length; i += 4) if (Math.abs(data[i] - 0xae) + Math.abs(data[i + 1] - 0xe9) + Math.abs(data[i + 2] - 0xff) < 12) n += 1;
      globalThis.__discPixels.push(n);
      if (!globalThis.__stopSampling) requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
  });
  const big = Buffer.from(manyMarks(2600));
  await frame.setInputFiles('[data-xmlv="file"]', { name: 'marks-2600.xml', mimeType: 'application/xml', buffer: big });
  await frame.waitForFunction(() => globalThis.__TW_XML_VIEWER__.getState().status === 'Loaded marks-2600.xml'
    && document.querySelectorAll('[data-layer]').length === 2600, null, { timeout: 60000 });
  await page.waitForTimeout(500);
  const seen = await frame.evaluate(() => {
    globalThis.__stopSampling = true;
    return globalThis.__discPixels;
  });
  await page.locator('.page-frame-host').screenshot({ path: join(SHOTS, 'viewer-2600-marks.png') });
  // Every frame showed the empty stage or the whole course (the map underlay arriving moves a
  // few edge pixels), never a part of its marks.
  const whole = seen.at(-1);
  assert.ok(whole > 1000, `disc pixels ${whole}`);
  assert.deepEqual(seen.filter((n) => n !== 0 && Math.abs(n - whole) > whole * 0.05), [], `disc pixels by frame ${seen.join(' ')}`);
  const listed = await state();
  assert.equal(listed.marks, 2600);
  assert.deepEqual(listed.layers, Array.from({ length: 2600 }, (_, i) => [`m:m${i}`, `M${i}`, true]));

  // A row far out of sight is scrolled to and unticked: its mark leaves the drawing.
  await frame.uncheck('[data-layer="m:m2599"]');
  await frame.waitForFunction(() => globalThis.__TW_XML_VIEWER__.getState().drawn.marks === 2599);

  // A course dropped while the marks are being listed again: its own layers alone, its drawing.
  await frame.evaluate((text) => {
    const box = document.querySelector('[data-xmlv="layers"]');
    const watch = new MutationObserver(() => {
      const rows = box.querySelectorAll('[data-layer]').length;
      if (globalThis.__TW_XML_VIEWER__.getState().courseName !== 'marks-again.xml' || rows === 0 || rows >= 2600) return;
      watch.disconnect();
      globalThis.__rowsAtDrop = rows;
      const transfer = new DataTransfer();
      transfer.items.add(new File([text], 'race-25011905.xml', { type: 'application/xml' }));
      const stage = document.querySelector('[data-xmlv="stage"]');
      for (const type of ['dragover', 'drop']) stage.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    });
    watch.observe(box, { childList: true, subtree: true });
  }, RACE_XML);
  await frame.setInputFiles('[data-xmlv="file"]', { name: 'marks-again.xml', mimeType: 'application/xml', buffer: big });
  await frame.waitForFunction(() => globalThis.__TW_XML_VIEWER__.getState().status === 'Loaded race-25011905.xml', null, { timeout: 60000 });
  assert.ok((await frame.evaluate(() => globalThis.__rowsAtDrop)) > 0);
  await page.waitForTimeout(1000);
  const race = await state();
  assert.equal(race.marks, 9);
  assert.ok(race.layers.length > 9 && race.layers.length < 30, JSON.stringify(race.layers));
  assert.deepEqual(race.layers.filter(([key]) => /^m:m\d{3,}$/.test(key)), []);
  assert.deepEqual(errors, []);
  await page.click('.page-frame-host-close');
});
