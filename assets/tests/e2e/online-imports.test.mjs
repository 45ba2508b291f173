// Regattas imported without a file, in Chromium against `tillerwise-beta --serve`, as a new user
// meets them; the regatta telemetry service and the online-events service are stand-ins of this
// test on 127.0.0.1 (--service-origin), and every request off 127.0.0.1 fails the test. (a) Settings
// > Vakaros: Find Races and Import add two boat logs and the mark log; the two boats drawn in the
// Track window cover the extent of the same NMEA log imported directly. (b) "Online Events…":
// search, open the event, download the TracTrac race, download it again with and without Check;
// the Track window draws the downloaded boat.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { answerDialogsUntil, clickAnsweringDialogs, dropFiles, libraryRows, openMainWindow } from './support/library-page.mjs';
import { decodePng } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { nmeaFixes, startOnlineEventsService, startTelemetryService, tracTracReplay } from './support/online-services.mjs';

const NMEA_NAME = 'irene-2008-06-18-race.nmea';
const NMEA = readFileSync(resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea', NMEA_NAME));
const FIXES = nmeaFixes(NMEA.toString('latin1'));
const SHOTS = resolve('/tmp/online-imports-1/e2e');
const DIALOGS = { timeout: 180000, shots: SHOTS };
const EVENT_ID = 'irene-regatta-2008';
const START = Math.round((FIXES[0].ts + 5 * 60000) / 60000) * 60000;
const TRACTRAC = {
  eventUuid: '0c1d2e3f-4a5b-4c6d-8e7f-901234567890', raceUuid: 'a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d',
  competitorUuid: '11112222-3333-4444-8555-666677778888',
};

let tiles;
let telemetry;
let events;
const foreign = [];

async function served(name) {
  const app = await startServedApp(name, { shots: SHOTS, serveArgs: [`--map-tile-origin=${tiles}`,
    `--service-origin=regattaTelemetry=${telemetry.origin}`, `--service-origin=onlineEvents=${events.origin}`] });
  await keepRequestsOnLoopback(app.context, foreign);
  return app;
}

before(async () => {
  tiles = `http://127.0.0.1:${await closedLoopbackPort()}`;
  telemetry = await startTelemetryService({
    eventId: EVENT_ID, division: 'J70', start: START,
    boats: [{ sail: '101', fixes: FIXES }, { sail: '202', fixes: FIXES.map((f) => ({ ...f, ts: f.ts + 20000 })) }],
    marks: [{ name: 'Pin end', lat: FIXES[0].lat, lon: FIXES[0].lon }],
  });
  const raceId = TRACTRAC.raceUuid;
  const base = `https://em.event.tractrac.com/events/${TRACTRAC.eventUuid}`;
  events = await startOnlineEventsService({
    events: [{
      id: 'tractrac:4242', name: 'Irene Lake Cup', provider: 'tractrac', location: 'Lake Geneva', country: 'CH', startTime: '2008-06-18T17:00:00Z',
      sourceUrl: 'https://live.tractrac.com/event-page/irene-lake-cup/4242',
      races: [{ id: raceId, name: 'Race 1', startTime: '2008-06-18T17:07:00Z', classIds: ['j70'], availability: 'available',
        download: { kind: 'tractrac', paramsUrl: `${base}/races/${raceId}.json`, mtbUrl: `${base}/datafiles/${raceId}.mtb`, raceId, eventUuid: TRACTRAC.eventUuid } }],
    }],
    recordings: {
      [raceId]: {
        metadata: { raceId, eventId: TRACTRAC.eventUuid, timeZone: 'Europe/Zurich', allowKml: false,
          competitors: [{ id: TRACTRAC.competitorUuid, name: 'Irene', sailNumber: 'SUI 7', classId: 'j70', className: 'J70' }], course: [] },
        mtb: tracTracReplay({ ...TRACTRAC, fixes: FIXES }),
      },
    },
  });
});
after(async () => {
  await telemetry?.close();
  await events?.close();
  assert.deepEqual(foreign, [], 'no request left 127.0.0.1');
});

async function shotWithColours(locator, name) {
  const png = await locator.screenshot({ path: join(SHOTS, `${name}.png`) });
  const image = decodePng(png);
  const colours = new Set();
  for (let y = 0; y < image.height; y += 3) for (let x = 0; x < image.width; x += 3) colours.add(image.rgb(x, y));
  assert.ok(colours.size > 1, `${name} shows more than one colour`);
  return png;
}

// The Track window after a slow pass that draws `count` logs.
async function trackFrame(page, action, count) {
  await page.evaluate(() => {
    globalThis.__trackEvents = [];
    globalThis.__trackOff?.();
    globalThis.__trackOff = globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__trackEvents.push(event));
  });
  await action();
  await page.waitForFunction((n) => (globalThis.__trackEvents ?? []).some((e) => e.pass === 'slow' && e.status === 'presented' && e.drawnLogCount === n), count, { timeout: 120000 });
  await page.waitForFunction(() => {
    const canvas = document.getElementById('trackNewCanvas');
    return canvas.getContext('2d').getImageData(2, canvas.height - 2, 1, 1).data[3] === 255;
  }, null, { timeout: 60000 });
}

// The bounding box of the canvas pixels drawn in a boat colour.
function boatPixelBox(page) {
  return page.evaluate(async () => {
    const { TillerwiseBoatColorPolicy } = await import(new URL('js/shared/boat-color-policy.js', document.baseURI).href);
    const palette = TillerwiseBoatColorPolicy.palette.slice(0, 4).map((hex) => {
      const probe = new OffscreenCanvas(1, 1).getContext('2d');
      probe.fillStyle = hex;
      probe.fillRect(0, 0, 1, 1);
      return probe.getImageData(0, 0, 1, 1).data;
    });
    const canvas = document.getElementById('trackNewCanvas');
    const { data, width, height } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    const box = { left: width, top: height, right: -1, bottom: -1, n: 0 };
    for (let y = 0; y < height; y += 1) {
      for (let x = 0; x < width; x += 1) {
        const i = (y * width + x) * 4;
        if (!palette.some((c) => Math.abs(c[0] - data[i]) < 24 && Math.abs(c[1] - data[i + 1]) < 24 && Math.abs(c[2] - data[i + 2]) < 24)) continue;
        box.n += 1;
        box.left = Math.min(box.left, x);
        box.right = Math.max(box.right, x);
        box.top = Math.min(box.top, y);
        box.bottom = Math.max(box.bottom, y);
      }
    }
    return box;
  });
}

const waitStatus = (page, pattern) => page.waitForFunction((source) => new RegExp(source).test(document.getElementById('statusBottom')?.textContent || ''),
  pattern.source, { timeout: 180000 });

async function openRows(page, keys) {
  for (const key of keys) {
    await clickAnsweringDialogs(page, `#logSidebarList .library-row[data-key="${key}"]`, DIALOGS);
    await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open', key, DIALOGS);
  }
}

test('(a) Settings > Vakaros: Find Races and Import add the boats and the marks; the tracks cover the NMEA log', async (t) => {
  const app = await served('vakaros');
  t.after(() => app.stop());
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await page.click('#openSettingsBtn');
  await page.waitForSelector('#settingsPopup:not(.hidden) #vakarosSettingsSection');
  await page.fill('#vakarosRaceIdInput', EVENT_ID);
  await page.click('#vakarosFindRacesBtn');
  await page.waitForFunction(() => /1 ranges, 1 divisions, 1 races/.test(document.getElementById('vakarosRaceLines').textContent));
  assert.deepEqual(await page.$$eval('#vakarosRaceSelect option', (o) => o.map((x) => x.textContent)), ['All races', 'J70 | Race 1 | Start 1']);
  await page.locator('#vakarosSettingsSection').scrollIntoViewIfNeeded();
  await shotWithColours(page.locator('#settingsPopup'), 'vakaros-section');
  await page.click('#vakarosImportBtn');
  await answerDialogsUntil(page, () => /^Vakaros import complete\. Added 3, existing 0\.$/.test(document.getElementById('statusBottom').textContent || '')
    && globalThis.__TW_APP__.library.catalog.list().length === 3, null, DIALOGS);
  await page.click('#openSettingsBtn');
  // The library: the mark log kept as a mark (listed with "Show marks"), the two boats in their race's group.
  const records = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().map((r) => ({ title: r.logName || r.headerTitle, kind: r.logKind, team: r.teamName })));
  assert.deepEqual(records.map((r) => `${r.kind}:${r.team}`).sort(), ['boat:101', 'boat:202', 'mark:Pin end'], JSON.stringify(records));
  const expand = page.locator('#logSidebarList .library-group-expand');
  if (await expand.count()) await expand.first().click();
  await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-row:not(.library-group)').length === 2);
  const rows = (await libraryRows(page)).filter((r) => r.key);
  await shotWithColours(page.locator('#logSidebarRoot'), 'vakaros-library');
  // The telemetry pages were asked from the window's begin on, the second from the first's end.
  const pages = telemetry.requests.filter((r) => r.path === `/telemetry/event/${EVENT_ID}`);
  assert.ok(pages.length >= 2 && pages[1].query.after > pages[0].query.after, JSON.stringify(pages.map((p) => p.query)));

  await openRows(page, rows.map((r) => r.key));
  await trackFrame(page, () => showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 72 }, { toggle: '#showTrackNew' }), 2);
  await shotWithColours(page.locator('#trackNewWindow'), 'vakaros-track');
  const boats = await boatPixelBox(page);

  // The same log imported directly, alone on the Track window.
  for (const row of rows) await page.click(`#logSidebarList .library-row[data-key="${row.key}"]`);
  await page.waitForFunction(() => !document.querySelector('#logSidebarList .library-row[data-state="open"]'), null, { timeout: 60000 });
  await dropFiles(page, [{ name: NMEA_NAME, bytes: NMEA }]);
  await answerDialogsUntil(page, () => globalThis.__TW_APP__.library.catalog.list().length === 4
    && /^Imported /.test(document.getElementById('statusBottom').textContent || ''), null, DIALOGS);
  const nmeaKey = (await libraryRows(page)).find((r) => r.key && !rows.some((v) => v.key === r.key)).key;
  await trackFrame(page, () => openRows(page, [nmeaKey]), 1);
  const direct = await boatPixelBox(page);
  await shotWithColours(page.locator('#trackNewWindow'), 'nmea-track');
  assert.ok(boats.n > 100 && direct.n > 100, JSON.stringify({ boats, direct }));
  for (const side of ['left', 'top', 'right', 'bottom']) assert.ok(Math.abs(boats[side] - direct[side]) <= 6, `${side}: ${JSON.stringify({ boats, direct })}`);
  assert.deepEqual(errors, []);
});

test('(b) "Online Events…": search, open the event, download the TracTrac race, again without and with Check; the Track window draws the boat', async (t) => {
  const app = await served('online-events');
  t.after(() => app.stop());
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await page.click('#openOnlineEventsBtn');
  await page.waitForSelector('#onlineEventsWindow #onlineEventsQuery', { state: 'visible' });
  await page.fill('#onlineEventsQuery', 'irene');
  await page.click('#onlineEventsSearchBtn');
  await page.waitForSelector('#onlineEventsResults .online-events-event');
  assert.equal(await page.textContent('#onlineEventsResults .online-events-event-name'), 'Irene Lake Cup');
  await page.click('#onlineEventsResults .online-events-event');
  await page.waitForSelector('#onlineEventsRaces .online-events-race');
  const statusOf = () => page.textContent('#onlineEventsRaces .online-events-race-status');
  assert.equal(await statusOf(), 'Not saved');
  await page.check('#onlineEventsRaces .online-events-race input[type="checkbox"]');
  await page.click('#onlineEventsDownloadBtn');
  await page.waitForFunction(() => /^Download complete\. Added 1\.$|TracTrac|Choose|unavailable|not/.test(document.getElementById('onlineEventsStatus').textContent)
    && !/^Getting|^Downloading/.test(document.getElementById('onlineEventsStatus').textContent), null, { timeout: 120000 });
  assert.equal(await page.textContent('#onlineEventsStatus'), 'Download complete. Added 1.');
  await page.waitForFunction(() => document.querySelector('#onlineEventsRaces .online-events-race-status')?.textContent === 'Saved');
  await shotWithColours(page.locator('#onlineEventsWindow'), 'online-events-window');
  const saved = await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().map((r) => ({ key: r.catalogKey, title: r.logName, team: r.teamName })));
  assert.equal(saved.length, 1);
  assert.equal(saved[0].title, 'Irene Lake Cup · Race 1');
  const mtbAsked = () => events.requests.filter((r) => r.query.action === 'recording-mtb').length;
  const asked = mtbAsked();

  // Again without Check: nothing fetched, nothing saved; with Check: no change reported.
  await page.check('#onlineEventsRaces .online-events-race input[type="checkbox"]');
  await page.click('#onlineEventsDownloadBtn');
  await page.waitForFunction(() => document.getElementById('onlineEventsStatus').textContent === 'Download complete. Added 0.', null, { timeout: 60000 });
  assert.equal(mtbAsked(), asked);
  await page.check('#onlineEventsRaces .online-events-race input[type="checkbox"]');
  await page.click('#onlineEventsCheckBtn');
  await page.waitForFunction(() => document.getElementById('onlineEventsStatus').textContent === 'Check complete. Added 0, changed 0.', null, { timeout: 120000 });
  assert.equal(mtbAsked(), asked + 1);
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.library.catalog.list().length), 1);

  await page.click('#onlineEventsWindow [data-window-close="onlineEventsWindow"]');
  const key = (await libraryRows(page)).find((r) => r.key).key;
  await trackFrame(page, async () => {
    await openRows(page, [key]);
    await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 72 }, { toggle: '#showTrackNew' });
  }, 1);
  await shotWithColours(page.locator('#trackNewWindow'), 'online-events-track');
  const drawn = await boatPixelBox(page);
  assert.ok(drawn.n > 100 && drawn.right - drawn.left > 100, JSON.stringify(drawn));
  assert.deepEqual(errors, []);
});
