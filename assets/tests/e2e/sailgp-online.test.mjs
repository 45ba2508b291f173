// SailGP online imports in Chromium against `tillerwise-beta --serve`, as a new user meets them. The
// InfluxDB query service is this test's own stand-in on 127.0.0.1 (--service-origin), answering
// annotated CSV made from a real NMEA log: the log as boat GBR and a copy 20 s later as NZL, with
// a leg channel 1, 2, 3, 0, 1, 2 laid over it; every request off 127.0.0.1 fails the test. (a) With
// the SailGP features on, the "SailGP Data" section takes the token, the boats and the window;
// "Influx -> SW2" shows its progress in the bottom status line and adds GBR and NZL to the
// Library; opened, both are drawn on the Track window. (b) A SailGP CSV of two races dropped on
// the page proposes both races in "Cut SailGP Races"; confirmed, each becomes a log of its own.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { answerDialogsUntil, cacheDirOf, clickAnsweringDialogs, dropFiles, topDialog } from './support/library-page.mjs';
import { decodePng } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';
import { afterTwoFrames, showWindowAlone } from './support/window-page.mjs';

const NMEA = readFileSync(resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2008-06-18-race.nmea'), 'utf8');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/sailgp-online');
const DIALOGS = { timeout: 180000, shots: SHOTS };
const TOKEN = 'test-token-7f3a91c2';

// The RMC fixes of the log: UTC time, position, course and speed.
function rmcFixes(text) {
  const fixes = [];
  for (const line of text.split(/\r?\n/)) {
    const f = line.split(',');
    if (!/^\$..RMC$/.test(f[0]) || f[2] !== 'A') continue;
    const deg = (value, hemi, width) => {
      const v = Number(value.slice(0, width)) + Number(value.slice(width)) / 60;
      return hemi === 'S' || hemi === 'W' ? -v : v;
    };
    const [hh, mm, ss] = [f[1].slice(0, 2), f[1].slice(2, 4), f[1].slice(4, 6)].map(Number);
    const [dd, mo, yy] = [f[9].slice(0, 2), f[9].slice(2, 4), f[9].slice(4, 6)].map(Number);
    const ts = Date.UTC(2000 + yy, mo - 1, dd, hh, mm, ss);
    if (fixes.length > 0 && fixes.at(-1).ts >= ts) continue;
    fixes.push({ ts, lat: deg(f[3], f[4], 2), lon: deg(f[5], f[6], 3), sog: Number(f[7]), cog: Number(f[8]) });
  }
  return fixes;
}
const FIXES = rmcFixes(NMEA);
const LEGS = [1, 2, 3, 0, 1, 2];

// The store's answer: one annotated CSV table per boat and channel, long records.
function influxAnswer() {
  const lines = ['#datatype,string,long,dateTime:RFC3339,double,string,string', '#group,false,false,false,false,true,true', '#default,_result,,,,,'];
  let table = 0;
  for (const [boat, shift] of [['GBR', 0], ['NZL', 20000]]) {
    const channels = {
      LATITUDE_GPS_unk: (f) => f.lat, LONGITUDE_GPS_unk: (f) => f.lon, GPS_COG_deg: (f) => f.cog, BOAT_SPEED_km_h_1: (f) => f.sog * 1.852,
      TRK_LEG_NUM_unk: (f, i) => LEGS[Math.min(LEGS.length - 1, Math.floor((i * LEGS.length) / FIXES.length))],
    };
    for (const [channel, valueOf] of Object.entries(channels)) {
      lines.push(',result,table,_time,_value,_measurement,boat');
      FIXES.forEach((fix, i) => lines.push(`,_result,${table},${new Date(fix.ts + shift).toISOString()},${valueOf(fix, i)},${channel},${boat}`));
      lines.push('');
      table += 1;
    }
  }
  return lines.join('\r\n');
}
const ANSWER = influxAnswer();
const TWD = 225;
const wrap180 = (v) => ((((v + 180) % 360) + 360) % 360) - 180;

// The raw answer of the invert timing report: the nine channels of both boats, with the wind
// angle from the course and a foil cant that follows its side 3 s later; the track is drawn five
// times larger about its first fix, so that its tacks clear an F50's lateral distance.
function invertAnswer() {
  const [lat0, lon0] = [FIXES[0].lat, FIXES[0].lon];
  const scaled = FIXES.map((f) => ({ ...f, lat: lat0 + (f.lat - lat0) * 5, lon: lon0 + (f.lon - lon0) * 5 }));
  const lines = [',result,table,_time,_measurement,_field,_value,boat,team'];
  let table = 0;
  for (const [boat, shift] of [['GBR', 0], ['NZL', 20000]]) {
    const twa = FIXES.map((f) => wrap180(f.cog - TWD));
    const channels = {
      TWA_SGP_deg: (f, i) => twa[i].toFixed(2), ANGLE_CA1_deg: (f, i) => (Math.sign(twa[Math.max(0, i - 2)]) * 8).toFixed(1),
      LATITUDE_GPS_unk: (f) => f.lat, LONGITUDE_GPS_unk: (f) => f.lon, GPS_COG_deg: (f) => f.cog, BOAT_SPEED_km_h_1: (f) => (f.sog * 1.852).toFixed(2),
      HEEL_deg: (f, i) => (Math.sign(twa[i]) * 4).toFixed(1), LENGTH_RH_P_mm: () => 420, LENGTH_RH_S_mm: () => 380,
    };
    for (const [channel, valueOf] of Object.entries(channels)) {
      scaled.forEach((fix, i) => lines.push(`,_result,${table},${new Date(fix.ts + shift).toISOString()},${channel},value,${valueOf(fix, i)},,${boat}`));
      table += 1;
    }
  }
  return lines.join('\n');
}
const INVERT_ANSWER = invertAnswer();

function startInfluxStandIn() {
  const queries = [];
  const refused = [];
  const server = createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'authorization, content-type, accept', 'Access-Control-Allow-Methods': 'POST' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    let body = '';
    req.on('data', (chunk) => {
      body += chunk;
    });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (req.method !== 'POST' || url.pathname !== '/api/v2/query' || req.headers.authorization !== `Token ${TOKEN}`) {
        refused.push({ method: req.method, path: url.pathname, auth: Boolean(req.headers.authorization) });
        res.writeHead(401, { ...cors, 'Content-Type': 'application/json' });
        res.end('{"code":"unauthorized","message":"unauthorized access"}');
        return;
      }
      const query = JSON.parse(body);
      queries.push(query);
      res.writeHead(200, { ...cors, 'Content-Type': 'text/csv; charset=utf-8' });
      res.end(/r\.team == /.test(query.query) ? INVERT_ANSWER : ANSWER);
    });
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done({
    origin: `http://127.0.0.1:${server.address().port}`, queries, refused, close: () => new Promise((r) => server.close(r)),
  })));
}

async function shot(locator, name) {
  const png = await locator.screenshot({ path: join(SHOTS, `${name}.png`) });
  const image = decodePng(png);
  const colours = new Set();
  for (let y = 0; y < image.height; y += 2) for (let x = 0; x < image.width; x += 2) colours.add(image.rgb(x, y));
  assert.ok(colours.size > 1, `${name} shows more than one colour`);
  return colours.size;
}

let app;
let influx;
const foreign = [];
before(async () => {
  influx = await startInfluxStandIn();
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('sailgp-online', { shots: SHOTS, open: true,
    serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`, `--service-origin=sailGpInfluxQuery=${influx.origin}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(async () => {
  await app?.stop();
  await influx?.close();
});

test('an Influx window of two boats is imported, listed and drawn on the Track window', async () => {
  const { page, errors } = app;
  await page.click('#openSettingsBtn');
  await page.waitForSelector('#settingsPopup:not(.hidden)');
  assert.equal(await page.isVisible('#sailgpDataSection'), false, 'the section waits for the SailGP features');
  await page.check('#sailgpFeatureToggle');
  await page.waitForSelector('#sailgpDataSection:not([hidden])');
  await afterTwoFrames(page);
  await page.fill('#sailgpInfluxToken', TOKEN);
  await page.check('.sailgp-boat-check[data-boat="GBR"]');
  await page.check('.sailgp-boat-check[data-boat="NZL"]');
  await page.selectOption('#sailgpTimeMode', 'custom');
  await page.fill('#sailgpTimeZone', 'UTC');
  await page.fill('#sailgpStartInput', '2008-06-18T17:00:00');
  await page.fill('#sailgpDurationInput', '3600');
  await page.dispatchEvent('#sailgpDurationInput', 'change');
  assert.equal(await page.textContent('#sailgpImportBtn'), 'Influx -> SW2');
  await page.locator('#sailgpDataSection').scrollIntoViewIfNeeded();
  await shot(page.locator('#sailgpDataSection'), 'sailgp-data-panel');

  await page.click('#sailgpImportBtn');
  await page.waitForFunction(() => /done: 2 added/.test(document.getElementById('influxStatusBottomText')?.textContent || ''), null, { timeout: 180000 });
  assert.equal(await page.isVisible('#influxStatusBottom'), true);
  await shot(page.locator('#influxStatusBottom'), 'influx-status-line');
  assert.equal(influx.queries.length, 1, JSON.stringify(influx.refused));
  const flux = influx.queries[0];
  assert.equal(flux.type, 'flux');
  assert.match(flux.query, /r\._measurement == "LATITUDE_GPS_unk"/);
  assert.match(flux.query, /r\.boat == "GBR" or r\.boat == "NZL"/);
  assert.match(flux.query, /range\(start: time\(v: 1213808400000000000\), stop: time\(v: 1213812000000000000\)\)/);

  // The token is in no storage, no debug line and no status text.
  const leaks = await page.evaluate((token) => {
    const found = [];
    for (const store of [localStorage, sessionStorage]) {
      for (let i = 0; i < store.length; i += 1) if (String(store.getItem(store.key(i))).includes(token)) found.push(store.key(i));
    }
    if (globalThis.__TW_APP__.debugLines.some((line) => line.includes(token))) found.push('debug');
    if (document.getElementById('influxStatusBottom').textContent.includes(token)) found.push('status');
    return found;
  }, TOKEN);
  assert.deepEqual(leaks, []);

  const records = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list()
    .map((r) => ({ key: r.cacheEntryName, team: r.teamName, source: r.sourceType, sailingClass: r.sailingClass })));
  assert.deepEqual(records.map((r) => r.team).sort(), ['GBR', 'NZL'], JSON.stringify(records));
  for (const record of records) {
    assert.deepEqual([record.source, record.sailingClass], ['influx', 'F50'], JSON.stringify(record));
    assert.match(record.key, new RegExp(`^influx_20080618-170000_influx_${record.team}_60m\\.sw2$`));
  }
  await page.click('#settingsDoneBtn');

  // The two logs share the window's title: one group of two in the Library, GBR and NZL inside.
  await page.waitForSelector('#logSidebarList .library-group[data-members="2"]');
  await page.click('#logSidebarList .library-group .library-group-expand');
  await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-row:not(.library-group)').length === 2);
  const listed = await page.$$eval('#logSidebarList .library-row:not(.library-group)', (rows) => rows.map((row) => row.textContent));
  assert.ok(listed.some((t) => t.includes('GBR')) && listed.some((t) => t.includes('NZL')), JSON.stringify(listed));
  await shot(page.locator('#logSidebarRoot'), 'library-gbr-nzl');
  await clickAnsweringDialogs(page, '#logSidebarList .library-group .library-row-title', DIALOGS);
  await answerDialogsUntil(page, () => globalThis.__TW_APP__.library.catalog.list().every((r) => r.isOpen === true), null, DIALOGS);
  await page.evaluate(() => {
    globalThis.__trackEvents = [];
    globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__trackEvents.push(event));
  });
  await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 72 }, { toggle: '#showTrackNew' });
  await page.waitForFunction(() => (globalThis.__trackEvents ?? []).some((e) => e.pass === 'slow' && e.status === 'presented' && e.drawnLogCount === 2), null, { timeout: 120000 });
  const drawn = await page.evaluate(() => {
    const payload = globalThis.__TW_APP__.trackWindow.controller.getLastPayload();
    return payload.logs.map((log) => log.selectedSourcePointCount);
  });
  assert.equal(drawn.length, 2);
  assert.ok(drawn.every((n) => n >= FIXES.length - 20), JSON.stringify(drawn));
  await page.waitForFunction(() => {
    const canvas = document.getElementById('trackNewCanvas');
    return canvas.getContext('2d').getImageData(2, canvas.height - 2, 1, 1).data[3] === 255;
  }, null, { timeout: 60000 });
  const colours = await shot(page.locator('#trackNewWindow'), 'track-two-boats');
  assert.ok(colours > 4, `the Track window draws tracks over the sea (${colours} colours)`);
  assert.deepEqual(errors.map((e) => e.message), []);
  assert.deepEqual(foreign, []);
});

// A SailGP CSV of one boat and two races: the log's fixes an hour later (another recording than
// the Influx window's GBR, which a re-import would skip) with the leg counter 1, 2, 3, 0, 1, 2 and
// the date-coded race numbers of the day.
function sailGpCsv() {
  const later = 3600000;
  const lines = ['BOAT,DATETIME,LATITUDE_GPS_unk,LONGITUDE_GPS_unk,BOAT_SPEED_km_h_1,GPS_COG_deg,TRK_LEG_NUM_unk,TRK_RACE_NUM_unk,SESSION_ID,VENUE'];
  FIXES.forEach((fix, i) => {
    const leg = LEGS[Math.min(LEGS.length - 1, Math.floor((i * LEGS.length) / FIXES.length))];
    const race = leg === 0 ? '' : i < FIXES.length / 2 ? '2008061801' : '2008061802';
    lines.push(`GBR,${new Date(fix.ts + later).toISOString().slice(0, 19).replace('T', ' ')},${fix.lat.toFixed(7)},${fix.lon.toFixed(7)},${(fix.sog * 1.852).toFixed(2)},${fix.cog},${leg},${race},S20080618,Portsmouth`);
  });
  return `${lines.join('\n')}\n`;
}

test('a dropped SailGP CSV of two races proposes both races in "Cut SailGP Races", and the confirmed races become logs', async () => {
  const { page, errors } = app;
  await dropFiles(page, [{ name: 'GBR.csv', bytes: Buffer.from(sailGpCsv()) }]);
  // The import's own dialogs are answered; the race review is left for the test.
  const deadline = Date.now() + 180000;
  while (!(await page.isVisible('#sailGpRaceCutModal.visible'))) {
    assert.ok(Date.now() < deadline, await page.textContent('#statusBottom'));
    const dialog = await topDialog(page, '.modal.visible:not(#sailGpRaceCutModal), .tw-integrity-backdrop');
    const button = dialog ? await dialog.$('.import-apply, button.primary:not([disabled]), .tw-integrity-done') : null;
    if (button) await button.click({ timeout: 5000 }).catch(() => {});
    await page.waitForTimeout(250);
  }
  const review = await page.evaluate(() => {
    const modal = document.getElementById('sailGpRaceCutModal');
    return {
      summary: modal.querySelector('.sailgp-race-cut-summary')?.textContent,
      rows: Array.from(modal.querySelectorAll('.sailgp-race-cut-row'), (row) => ({
        checked: row.querySelector('.sailgp-race-cut-enabled').checked, number: row.querySelector('.sailgp-race-cut-number').value,
        title: row.querySelector('.sailgp-race-cut-title').value, hint: row.querySelector('.sailgp-race-cut-hint').textContent,
      })),
      zIndex: getComputedStyle(modal).zIndex,
    };
  });
  assert.equal(review.summary, 'Found 2 SailGP race candidates across 1 full-day log. Edit race numbers or titles, then choose which races to cut.');
  assert.deepEqual(review.rows.map((r) => [r.checked, r.number, r.title]), [[true, '2008061801', 'Race 1'], [true, '2008061802', 'Race 2']]);
  assert.match(review.rows[0].hint, /1 boat \| raw 2008061801 \| legs 1, 2, 3 \| teams GBR/);
  assert.equal(review.zIndex, '7200');
  await shot(page.locator('#sailGpRaceCutModal .modal-card'), 'cut-sailgp-races');
  await page.fill('#sailGpRaceCutModal .sailgp-race-cut-row:nth-child(2) .sailgp-race-cut-number', '2008061803a');
  assert.equal(await page.inputValue('#sailGpRaceCutModal .sailgp-race-cut-row:nth-child(2) .sailgp-race-cut-number'), '2008061803');
  await page.click('#sailGpRaceCutModal .sailgp-race-cut-apply');
  await page.waitForFunction(() => globalThis.__TW_APP__.debugLines.some((l) => /race_review file=GBR\.csv races=2 /i.test(l)), null, { timeout: 60000 })
    .catch(async (error) => assert.fail(`${error.message}: ${(await page.evaluate(() => globalThis.__TW_APP__.debugLines.filter((l) => /sailgp/i.test(l)))).join('\n')}`));
  assert.equal(await page.isVisible('#sailGpRaceCutModal.visible'), false);
  // Each confirmed race is cut from the saved log as a log of its own, titled and numbered as confirmed.
  await page.waitForFunction(() => document.getElementById('statusBottom').textContent === 'Cut SailGP Races created 2 logs.', null, { timeout: 120000 })
    .catch(async () => assert.fail(`status: ${await page.textContent('#statusBottom')}`));
  const races = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().filter((r) => /^Race /.test(r.logName))
    .map((r) => [r.logName, r.teamName, r.raceNumber]).sort());
  assert.deepEqual(races, [['Race 1', 'GBR', 2008061801], ['Race 2', 'GBR', 2008061803]]);
  // The catalogue of sessions and races is mirrored beside the logs.
  const mirror = join(cacheDirOf(app.home), 'sailgp-session-race-catalog.json');
  const deadlineMirror = Date.now() + 30000;
  while (!existsSync(mirror) && Date.now() < deadlineMirror) await page.waitForTimeout(200);
  assert.ok(existsSync(mirror), (await page.evaluate(() => globalThis.__TW_APP__.debugLines.filter((l) => /sailgp\.catalog/.test(l)))).join('\n'));
  const mirrored = JSON.parse(readFileSync(mirror, 'utf8'));
  assert.deepEqual(mirrored.races.map((r) => r.raceNumber).sort(), [2008061801, 2008061803]);
  assert.equal(mirrored.sessions[0]?.venue, 'Portsmouth');
  assert.deepEqual(errors.map((e) => e.message), []);
  assert.deepEqual(foreign, []);
});

test('"Invert timings" saves the tack report of the window as CSV', async () => {
  const { page, errors } = app;
  await page.evaluate((twd) => globalThis.__TW_APP__.windControl.applyWind(twd), TWD);
  await page.click('#openSettingsBtn');
  await page.waitForSelector('#sailgpDataSection:not([hidden])');
  await afterTwoFrames(page);
  const download = page.waitForEvent('download', { timeout: 240000 });
  download.catch(() => {});
  await page.click('#sailgpInvertBtn');
  await page.waitForFunction(() => /invert timings (complete|error|canceled)|no raw points/.test(document.getElementById('influxStatusBottomText')?.textContent || ''), null, { timeout: 240000 });
  const status = await page.textContent('#influxStatusBottomText');
  const match = /^Influx invert timings complete: (\d+) tack rows\.$/.exec(status);
  assert.ok(match, status);
  const file = await download;
  assert.match(file.suggestedFilename(), /^influx_invert_timings_\d{8}-\d{6}\.csv$/);
  const text = readFileSync(await file.path(), 'utf8');
  writeFileSync(join(SHOTS, 'invert-timings.csv'), text);
  const lines = text.trim().split('\n');
  assert.equal(lines[0], 'team,eventIso,eventLocal,eventMs,twaFlipMs,ca1FlipMs,invertTimeSec,filterMode,sourceIndex,fromTack,toTack,ca1Source,invertTwaSource,maneuverStartMs,maneuverEndMs,modeSummaryReason,mode1Ms,mode2Ms,mode3Ms,allMode3');
  assert.equal(lines.length - 1, Number(match[1]));
  const teams = lines.slice(1).map((line) => line.split(',')[0]);
  assert.deepEqual(teams, [...teams].sort(), 'rows by boat code');
  assert.ok(lines.length > 1, `the tacks of the window are found: ${(await page.evaluate(() => globalThis.__TW_APP__.debugLines.filter((l) => /invert|maneuver|WARN|ERROR/i.test(l)).slice(-15))).join('\n')}`);
  await page.click('#settingsDoneBtn');
  // The platform mode of a row comes from the core's classifier in the WebAssembly build.
  const modes = await page.evaluate(async () => {
    const wasm = await import(new URL('js/wasm/tillerwise/tillerwise_wasm.js', document.baseURI).href);
    await wasm.default();
    return [[2, 300], [6, 300], [12, 800], [Number.NaN, 300]].map(([heel, rh]) => wasm.sailGpPlatformModeValue(heel, rh));
  });
  assert.deepEqual(modes, [1, 2, 3, null]);
  assert.deepEqual(errors.map((e) => e.message), []);
  assert.deepEqual(foreign, []);
});
