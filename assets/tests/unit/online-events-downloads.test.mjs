import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { test } from 'node:test';

import { canDownload, createOnlineEventsDownloads, DOWNLOAD_MESSAGES } from '../../js/imports/providers/online-events/online-events-downloads.js';
import { catalogHttpError, createOnlineEventsCatalogClient, searchTextOf, UNSUPPORTED_CATALOG } from '../../js/imports/providers/online-events/online-events-catalog-client.js';

const T0 = Date.UTC(2024, 4, 10, 12, 0, 0);
const FIELDS = ['ts', 'division', 'role', 'sail_number', 'latitude', 'longitude', 'sog'];

async function standIn(handler) {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams) });
    const answer = handler(url, req) || { status: 404, body: '' };
    res.writeHead(answer.status, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json', ...(answer.headers || {}) });
    res.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

// Telemetry of one race: boats 7 and 8 every 2 s for a minute; `speed` of boat 8 changes its data.
function telemetry(state) {
  return (url) => {
    if (url.pathname === '/telemetry/event-times/ev1') return { status: 200, body: { time_ranges: [{ division: 'J70', begin: T0, end: T0 + 60000 }] } };
    if (url.pathname === '/telemetry/racing-summary/ev1') {
      return { status: 200, body: { divisions: [{ division: 'J70', races: [{ race_number: 1, start_number: 1, begin: T0, end: T0 + 60000, start: T0 + 10000 }] }] } };
    }
    if (url.pathname === '/telemetry/event/ev1') {
      if (state.limited) return { status: 429, body: '', headers: { 'retry-after': '90' } };
      const rows = [];
      for (let s = 0; s <= 60; s += 2) for (const sail of ['7', '8']) rows.push([T0 + s * 1000, 'J70', 'competitor', sail, 46 + s * 1e-5, 6, sail === '8' ? state.speed : 5]);
      return { status: 200, body: { fields: FIELDS, rows } };
    }
    return null;
  };
}

// A library in memory whose save path records what it saves.
function library() {
  const logs = [];
  const saves = [];
  return {
    logs, saves,
    catalog: { listLogs: () => logs.map((l) => ({ ...l })) },
    registration: {
      async registerImportedParsedOutput(args) {
        saves.push(args);
        const log = { logId: `l${logs.length + 1}`, onlineEventSource: JSON.stringify(args.parsedMetaOverride.onlineEventSource), title: args.logName };
        logs.push(log);
        return { ok: true, logRef: log };
      },
    },
  };
}

const EVENT = (races) => ({ id: 'vakaros:ev1', sourceId: 'ev1', name: 'Spring Cup', provider: 'vakaros', location: 'Lake', country: 'CH', className: 'J70', races });
const RACE = { id: 'r1', name: 'Race 1', startTime: '2024-05-10T12:00:10Z', classIds: ['J70'], availability: 'available',
  download: { kind: 'vakaros', eventId: 'ev1', division: 'J70', raceNumber: 1, startNumber: 1 } };

function downloadsOver(origin, lib, clock = { t: 1e6, sleeps: [] }) {
  return createOnlineEventsDownloads({
    catalog: lib.catalog, registration: lib.registration, ensureWritableFolder: async () => true, fetch, telemetryBase: origin,
    now: () => clock.t, sleep: async (ms) => {
      clock.sleeps.push(ms);
      clock.t += ms;
    },
  });
}

test('a complete race is not fetched twice; a check reports only the tracks that changed; names from the SHA-256 of the selection', async () => {
  const state = { speed: 5 };
  const service = await standIn(telemetry(state));
  const lib = library();
  try {
    const downloads = downloadsOver(service.origin, lib);
    const first = await downloads.run({ event: EVENT([RACE]), races: [RACE] });
    assert.deepEqual([first.added, first.changed], [2, 0]);
    const sha = createHash('sha256').update(JSON.stringify(['vakaros:ev1', 'r1', 'J70', 'boat:7'])).digest('hex');
    assert.ok(lib.saves.some((s) => s.fileMeta.cacheEntryName === `online-vakaros-${sha}.sw2`), lib.saves.map((s) => s.fileMeta.cacheEntryName).join(' '));
    const meta = lib.saves[0].parsedMetaOverride;
    assert.equal(meta.headerTitle, 'Spring Cup · Race 1');
    assert.equal(meta.venueName, 'Lake, CH');
    assert.deepEqual(Object.keys(meta.onlineEventSource).sort(), ['classId', 'eventId', 'provider', 'raceId', 'role', 'trackCount', 'trackFingerprint', 'trackId', 'version']);
    assert.equal(downloads.status(EVENT([RACE]), RACE, '').complete, true);

    const asked = service.requests.length;
    assert.deepEqual(await downloads.run({ event: EVENT([RACE]), races: [RACE] }), { added: 0, changed: 0, logs: [] });
    assert.equal(service.requests.length, asked, 'nothing fetched for a complete race');
    assert.equal((await downloads.run({ event: EVENT([RACE]), races: [RACE], check: true })).changed, 0);
    state.speed = 6;
    const checked = await downloads.run({ event: EVENT([RACE]), races: [RACE], check: true });
    assert.deepEqual([checked.added, checked.changed], [0, 1]);
    assert.equal(lib.saves.length, 2);
  } finally {
    await service.close();
  }
});

test('refusals before any request: a ninth race, no folder, an unavailable or archived selection; the 429 back-off', async () => {
  const state = { speed: 5 };
  const service = await standIn(telemetry(state));
  const lib = library();
  try {
    const clock = { t: 1e6, sleeps: [] };
    const downloads = downloadsOver(service.origin, lib, clock);
    const nine = Array.from({ length: 9 }, (_, i) => ({ ...RACE, id: `r${i}` }));
    await assert.rejects(downloads.run({ event: EVENT(nine), races: nine }), { message: DOWNLOAD_MESSAGES.tooMany });
    await assert.rejects(createOnlineEventsDownloads({ ensureWritableFolder: async () => { throw new Error('no'); } }).run({ event: EVENT([RACE]), races: [RACE] }),
      { message: DOWNLOAD_MESSAGES.noFolder });
    await assert.rejects(downloads.run({ event: EVENT([RACE]), races: [{ ...RACE, availability: 'unavailable' }] }), { message: DOWNLOAD_MESSAGES.unavailable });
    await assert.rejects(downloads.run({ event: { ...EVENT([RACE]), provider: 'tractrac' }, races: [RACE] }), { message: DOWNLOAD_MESSAGES.unavailable });
    lib.logs.push({ logId: 'old', archived: true, onlineEventSource: { version: 1, provider: 'vakaros', eventId: 'vakaros:ev1', raceId: 'r1', classId: 'J70', trackId: 'boat:7', trackCount: 2 } });
    await assert.rejects(downloads.run({ event: EVENT([RACE]), races: [RACE] }), { message: DOWNLOAD_MESSAGES.archived });
    assert.equal(service.requests.length, 0);
    lib.logs.length = 0;

    // Requests 350 ms apart; a 429 starts a back-off of the answer's 90 s.
    state.limited = true;
    await assert.rejects(downloads.run({ event: EVENT([RACE]), races: [RACE] }), { message: DOWNLOAD_MESSAGES.limited });
    assert.deepEqual(clock.sleeps, [350, 350]);
    clock.t += 20000;
    await assert.rejects(downloads.run({ event: EVENT([RACE]), races: [RACE] }), { message: 'Vakaros is limiting downloads. Try again in about 70 seconds.' });
    assert.equal(service.requests.length, 3);
    // A failure after saved logs says so.
    state.limited = false;
    clock.t += 90000;
    const other = { ...RACE, id: 'r2', name: 'Race 1', startTime: '2024-05-10T12:00:10Z' };
    const broken = { ...RACE, id: 'r3', download: { ...RACE.download, raceNumber: 9 } };
    await assert.rejects(downloads.run({ event: EVENT([RACE, other, broken]), races: [RACE, broken] }),
      { message: `${DOWNLOAD_MESSAGES.vakarosChanged} Saved 2 logs before the failure.` });
    // Races of one name and date: the titles take the date and the race id's end.
    assert.equal(lib.saves[0].parsedMetaOverride.headerTitle, 'Spring Cup · Race 1 · 2024-05-10 · r1');
  } finally {
    await service.close();
  }
});

test('catalogue: the contract, HTTP errors, provider page addresses, descriptors that can be downloaded', async () => {
  const answers = [
    { status: 200, body: { contract: 'TillerwiseOnlineEvents', version: 1, events: [{ id: 'e1', name: 'Cup' }], total: 1 } },
    { status: 200, body: { contract: 'Other', version: 1 } },
    { status: 200, body: '<html>' },
    { status: 429, body: '' },
    { status: 500, body: '' },
  ];
  const service = await standIn(() => answers.shift());
  const hosts = { vakarosWeb: 'https://vakaros.com', tractracWeb: 'https://tractrac.com' };
  try {
    const client = createOnlineEventsCatalogClient({ fetch, origin: service.origin, hosts });
    assert.deepEqual((await client.searchEvents({ q: 'https://live.vakaros.com/watch/abc-1/race' })).events, [{ id: 'e1', name: 'Cup' }]);
    assert.deepEqual(service.requests[0].query, { action: 'events', q: 'abc-1', limit: '30' });
    for (const message of [UNSUPPORTED_CATALOG, UNSUPPORTED_CATALOG, catalogHttpError(429), catalogHttpError(500)]) {
      await assert.rejects(client.searchEvents({ q: 'x' }), { message });
    }
    assert.equal(catalogHttpError(429), 'Online Events is temporarily unavailable (HTTP 429). Please wait a minute before refreshing again.');
    assert.equal(catalogHttpError(503), 'Online Events is temporarily unavailable (HTTP 503). Try Refresh in a moment.');
  } finally {
    await service.close();
  }
  assert.deepEqual([
    'https://live.tractrac.com/event-page/spring-cup/4242', 'https://user@live.tractrac.com/event-page/a/1', 'http://live.tractrac.com/event-page/a/1',
    'https://tractrac.com:444/event-page/a/1', 'https://eviltractrac.com/event-page/a/1', 'https://vakaros.com/watch/ev_9', 'Spring cup',
  ].map((q) => searchTextOf(q, hosts)), ['4242', 'https://user@live.tractrac.com/event-page/a/1', 'http://live.tractrac.com/event-page/a/1',
    'https://tractrac.com:444/event-page/a/1', 'https://eviltractrac.com/event-page/a/1', 'ev_9', 'Spring cup']);
  assert.deepEqual([
    RACE, { ...RACE, download: { ...RACE.download, eventId: 'bad id' } }, { ...RACE, download: { ...RACE.download, division: ' ' } },
    { ...RACE, download: { kind: 'tractrac', paramsUrl: 'a', mtbUrl: 'b' } }, { ...RACE, download: { kind: 'tractrac', paramsUrl: 'a' } },
    { ...RACE, download: { kind: 'metasail' } },
  ].map(canDownload), [true, false, false, true, false, false]);
});
