import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';

import {
  buildRaceWindows, closestSailingClass, createVakarosApiImportUtils, fixedDivisionClass, orderVakarosLogs, parseRacingSummary,
  parseTelemetryPage, pointOfRow, raceStartOf, rowsOfLog, vakarosFileName, VAKAROS_MESSAGES,
} from '../../js/imports/providers/vakaros-online/vakaros-api-import-utils.js';
import { createVakarosWorkerProtocol, postRowChunks } from '../../js/imports/providers/vakaros-online/vakaros-worker-protocol.js';
import { createVakarosProviderRuntime, prestartMinutesOf } from '../../js/imports/providers/vakaros-online/vakaros-provider-runtime.js';

const FIELDS = ['ts', 'division', 'role', 'sail_number', 'device_number', 'latitude', 'longitude', 'sog', 'cog', 'race_stage'];
const T0 = Date.UTC(2024, 4, 10, 12, 0, 0);

// A telemetry stand-in on 127.0.0.1: `routes(path, query)` answers {status, body}; requests recorded.
async function standIn(routes) {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const query = Object.fromEntries(url.searchParams);
    requests.push({ path: url.pathname, query });
    const answer = routes(url.pathname, query) || { status: 404, body: '' };
    res.writeHead(answer.status, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' });
    res.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

// Two boats every second for `seconds` in one division (boat 2 by device number only) and a pin.
function fleetRows(division, seconds, { start = T0 + 60000 } = {}) {
  const rows = [];
  for (let s = 0; s < seconds; s += 1) {
    const ts = T0 + s * 1000;
    const stage = ts < start ? 'pre-start' : 'In Progress';
    rows.push([ts, division, 'competitor', '7', '', 46.1 + s * 1e-5, 6.1, 5, null, stage]);
    rows.push([ts, division, 'competitor', '', 'D-42', 46.1, 6.1 + s * 1e-5, 5, 90, stage]);
    rows.push([ts, division, 'competitor', '', '', 46.2, 6.2, 5, 90, stage]);
    if (s % 10 === 0) rows.push([ts, division, 'pin', '', '', 46.11, 6.11, null, null, '']);
  }
  return rows;
}

const pageRoute = (rows, pageSize) => (path, q) => {
  if (path === '/telemetry/event-times/ev1') return { status: 200, body: { time_ranges: [{ division: 'J70', begin: T0, end: T0 + 300000 }] } };
  if (path === '/telemetry/racing-summary/ev1') return { status: 404, body: '' };
  if (path === '/telemetry/event/ev1') {
    const page = rows.filter((r) => r[0] >= Number(q.after) && r[0] <= Number(q.before)).slice(0, Math.min(pageSize, Number(q.limit)));
    return { status: 200, body: { Fields: FIELDS, Rows: page } };
  }
  return null;
};

test('a 404 summary imports by time ranges; pages that meet on one timestamp repeat nothing; teams from sail or device numbers', async () => {
  const rows = fleetRows('J70', 200);
  const service = await standIn(pageRoute(rows, 250));
  try {
    const utils = createVakarosApiImportUtils({ fetch, apiBase: service.origin, retries: 0 });
    const saved = [];
    const result = await utils.importRaceId('ev1', {
      resolveClass: async () => assert.fail('J70 is a fixed class'),
      saveLog: async (log, meta) => {
        saved.push({ log, meta });
        return { status: 'added' };
      },
    });
    assert.equal(result.summary, 'Vakaros import complete. Added 3, existing 0.');
    const boats = saved.filter((s) => !s.log.isMark);
    assert.deepEqual(boats.map((s) => s.log.teamName).sort(), ['7', 'D-42']);
    for (const { log } of boats) {
      const rows = rowsOfLog(log);
      assert.equal(rows.length, 200, `${log.teamName}: every second once`);
      assert.equal(new Set(rows.map((r) => r.ts)).size, 200);
    }
    // Pages of 250 rows meet on one timestamp: the next page starts there.
    const pages = service.requests.filter((r) => r.path === '/telemetry/event/ev1');
    assert.ok(pages.length >= 3);
    assert.equal(pages[0].query.after, String(T0));
    assert.equal(pages[0].query.limit, '100000');
    assert.equal(pages[0].query.division, 'J70');
    // The race start came from the stage turning to racing, rounded to the minute.
    assert.equal(saved[0].meta.raceStartTime, T0 + 60000);
    assert.deepEqual(result.startSources, { racing_summary: 0, race_stage: 1, status: 0, first_point: 0 });
    // Missing course over ground filled from the bearing to the previous point: north.
    const seven = rowsOfLog(boats.find((s) => s.log.teamName === '7').log);
    assert.ok(Math.abs(seven[5].cog) < 0.01 || Math.abs(seven[5].cog - 360) < 0.01, String(seven[5].cog));
    // Save order: boats before marks, boat numbers 1.. then the marks after.
    assert.deepEqual(saved.map((s) => [s.log.isMark, s.log.boatNumber]), [[false, 7], [false, 1], [true, 2]]);
    const mark = saved[2];
    assert.equal(mark.log.fileName, 'vakaros_ev1_J70_rX_sX_marks_Mark.tiw');
    assert.equal(mark.log.title, 'Marks J70 Race X');
    assert.match(mark.log.comments, /\| Mark: Mark \| .* \| Marks until \+1min$/);
    // Mark points: two minutes before the start to a minute after.
    const markRows = rowsOfLog(mark.log);
    assert.ok(markRows.length === 13 && markRows.every((r) => r.ts >= T0 && r.ts <= T0 + 120000), JSON.stringify(markRows.map((r) => r.ts - T0)));
    assert.equal(saved[0].log.comments, 'RaceID: ev1 | Division: J70 | Boat: 7 | Race: X | Start: X');
    assert.equal(saved[0].meta.fileSource, 'Vakaros API');
  } finally {
    await service.close();
  }
});

test('a later page where a boat new on it goes back in time and a row repeats is read again by time, run after run', async () => {
  const rows = fleetRows('J70', 200);
  const at = rows.findIndex((r) => r[0] === T0 + 121000);
  // Boat 99 first appears on the second page, its 121 s row before its 120 s one; boat 7's 121 s row twice.
  rows.splice(at, 0, [T0 + 121000, 'J70', 'competitor', '99', '', 46.3, 6.3, 5, 90, 'In Progress'],
    [T0 + 120000, 'J70', 'competitor', '99', '', 46.3, 6.3001, 5, 90, 'In Progress']);
  rows.splice(at + 3, 0, [...rows[at + 2]]);
  assert.equal(rows[at + 2][3], '7');
  const service = await standIn(pageRoute(rows, 250));
  try {
    for (let run = 0; run < 2; run += 1) {
      const saved = [];
      await createVakarosApiImportUtils({ fetch, apiBase: service.origin, retries: 0 }).importRaceId('ev1', {
        saveLog: async (log) => {
          saved.push(log);
          return { status: 'added' };
        },
      });
      const byTeam = new Map(saved.filter((l) => !l.isMark).map((l) => [l.teamName, rowsOfLog(l).map((r) => r.ts - T0)]));
      assert.deepEqual(byTeam.get('99'), [120000, 121000]);
      assert.equal(byTeam.get('7').length, 200);
      assert.ok(byTeam.get('7').every((ts, i) => ts === i * 1000));
      assert.equal(byTeam.get('D-42').length, 200);
    }
  } finally {
    await service.close();
  }
});

test('telemetry page errors: no rows, no "ts", a page that does not advance; a 4xx ends the retries', async () => {
  for (const [body, message] of [[{ fields: FIELDS }, VAKAROS_MESSAGES.invalidPage], [{ fields: ['time'], rows: [[1]] }, VAKAROS_MESSAGES.invalidPage]]) {
    assert.throws(() => parseTelemetryPage(body), { message });
  }
  const stuck = Array.from({ length: 150 }, () => [T0, 'J70', 'competitor', '7', '', 46, 6, 1, 1, 'racing']).map((r, i) => [...r.slice(0, 5), 46 + i * 1e-6, ...r.slice(6)]);
  const service = await standIn(pageRoute(stuck, 1000));
  let forbidden = 0;
  const limited = await standIn(() => {
    forbidden += 1;
    return { status: 403, body: '{}' };
  });
  const failing = await standIn(() => ({ status: 503, body: '' }));
  try {
    const utils = createVakarosApiImportUtils({ fetch, apiBase: service.origin, retries: 0 });
    await assert.rejects(utils.importRaceId('ev1', { saveLog: async () => ({ status: 'added' }) }), { message: VAKAROS_MESSAGES.repeatedPage });
    await assert.rejects(createVakarosApiImportUtils({ fetch, apiBase: limited.origin, retries: 3 }).loadEventTimes('ev1'), /HTTP 403/);
    assert.equal(forbidden, 1, 'a 4xx is final');
    await assert.rejects(createVakarosApiImportUtils({ fetch, apiBase: failing.origin, retries: 2, sleep: async () => {} }).loadEventTimes('ev1'), /HTTP 503/);
    assert.equal(failing.requests.length, 3, '1 + retries attempts, no proxy route');
  } finally {
    await Promise.all([service.close(), limited.close(), failing.close()]);
  }
});

test('race windows, keys, labels, classes, start sources and file names', () => {
  const b = (n) => T0 + n;
  const ranges = [{ division: 'Melges 24 Open', begin: b(1000), end: b(9000) }, { division: 'ILCA', begin: b(500), end: b(800) }];
  const summary = parseRacingSummary({ divisions: [{ division: 'Melges 24 Open', races: [
    { race_number: 2, start_number: 1, begin: b(5000), end: b(9000), start: b(5400) }, { race_number: 1, begin: new Date(b(1000)).toISOString(), end: b(4000) }] }] });
  const windows = buildRaceWindows(ranges, summary);
  assert.deepEqual(windows.map((w) => [w.key, w.label]), [
    [`ILCA__rx__sx__b${b(500)}__e${b(800)}`, 'ILCA | Race 1'],
    [`Melges 24 Open__r1__sx__b${b(1000)}__e${b(4000)}`, 'Melges 24 Open | Race 1'],
    [`Melges 24 Open__r2__s1__b${b(5000)}__e${b(9000)}`, 'Melges 24 Open | Race 2 | Start 1'],
  ]);
  assert.deepEqual(['j70 gold', 'MELGES_24', 'VX1 fleet', 'm20', 'Open M32', 'Star'].map(fixedDivisionClass), ['J70', 'Melges24', 'VxOne', 'Melges 20', 'M32', '']);
  assert.equal(closestSailingClass('ILCA 7 Men', ['Star', 'ILCA', 'Nacra 17']).className, 'ILCA');
  assert.equal(closestSailingClass('49erFX women', ['49erFX', 'Star']).className, '49erFX');
  assert.equal(closestSailingClass('zzz', ['Star', 'ILCA']), null);
  // Boats' racing flags and statuses by time; the turn is looked for over all of them in time order.
  const series = (racing, status, from = 20000) => ({ ts: racing.map((_, i) => from + 60000 * i), racing, status });
  assert.deepEqual(raceStartOf({ start: 125000, begin: 0 }, []), { start: 120000, source: 'racing_summary' });
  assert.deepEqual(raceStartOf({ start: NaN, begin: 0 }, [series([0, 1, 1], [0, 1, 1]), series([0], [0], 0)]), { start: 60000, source: 'race_stage' });
  assert.deepEqual(raceStartOf({ start: NaN, begin: 0 }, [series([1, 1], [0, 1]), series([0, 1], [0, 0], 50000)]), { start: 60000, source: 'race_stage' });
  assert.deepEqual(raceStartOf({ start: NaN, begin: 0 }, [series([0, 0, 0], [0, 0, 1])]), { start: 120000, source: 'status' });
  assert.deepEqual(raceStartOf({ start: NaN, begin: 0 }, [series([0, 0], [0, 0])]), { start: 0, source: 'first_point' });
  assert.equal(vakarosFileName({ eventId: 'ev 1', division: 'J/70', raceNumber: 3, startNumber: null, team: 'Sail #9' }), 'vakaros_ev_1_J_70_r3_sX_Sail_9.tiw');
  const point = pointOfRow({ ts: 1e12, role: 'competitor', sail_number: '', device_number: 'D1', latitude: 1, longitude: 2, roll: -4, race_stage: 'Race-Complete', status: 5 });
  assert.deepEqual(point.values, { ts: 1e12, lat: 1, lon: 2, heel: -4, vakaros_race_completed: 1, vakaros_status: 5 });
  assert.equal(pointOfRow({ ts: 1, role: 'competitor', latitude: 1, longitude: 2 }), null);
  const mark = pointOfRow({ ts: 1, role: 'race_committee', device_id: 'X9', latitude: 1, longitude: 2 });
  assert.equal(mark.teamName, 'Mark X9');
  const order = orderVakarosLogs([
    { raceStart: 2, raceNumber: 1, startNumber: 1, isMark: false, fileName: 'b', teamName: 'b' },
    { raceStart: 1, raceNumber: 1, startNumber: 1, isMark: true, fileName: 'a', teamName: 'm' },
    { raceStart: 1, raceNumber: 1, startNumber: 1, isMark: false, fileName: 'z', teamName: 'z', boatNumber: 9 },
  ]);
  assert.deepEqual(order.map((l) => [l.fileName, l.boatNumber]), [['z', 9], ['a', 2], ['b', 1]]);
  assert.deepEqual([0, 30, 31, -1, 2.5, 'x'].map(prestartMinutesOf), [0, 30, 2, 2, 2, 2]);
});

test('the worker protocol: class, time zone and save requests, rows in chunks halved when a post fails, done', async () => {
  const rows = fleetRows('Star Worlds', 120);
  const service = await standIn((path, q) => (path === '/telemetry/racing-summary/ev1'
    ? { status: 200, body: { divisions: [{ division: 'Star Worlds', races: [{ race_number: 4, start_number: 1, begin: T0, end: T0 + 200000, start: T0 + 61000 }] }] } }
    : path === '/telemetry/event-times/ev1' ? { status: 200, body: { time_ranges: [{ division: 'Star Worlds', begin: T0, end: T0 + 300000 }] } }
      : pageRoute(rows, 100000)(path, q)));
  const toPage = [];
  let protocol;
  const chunks = new Map();
  const post = (message) => {
    if (message.type === 'saveChunk' && message.rows.length > 40) throw new Error('DataCloneError');
    toPage.push(message);
    if (message.type === 'saveChunk') chunks.set(message.saveId, [...(chunks.get(message.saveId) || []), message.rows.length]);
    if (message.type !== 'request') return;
    const answer = { class: { className: 'Star' }, timezone: { timeZone: 'Europe/Zurich' }, saveBegin: { saveId: `s${message.reqId}` },
      saveEnd: { result: { status: 'added' } } }[message.action];
    queueMicrotask(() => protocol.onMessage({ type: 'response', reqId: message.reqId, ok: Boolean(answer), ...(answer || { error: 'unknown request action' }) }));
  };
  try {
    protocol = createVakarosWorkerProtocol({ post, fetch, chunkRows: 64 });
    protocol.onMessage({ type: 'start', eventId: 'ev1', options: { apiBase: service.origin, retries: 0, prestartMinutes: 0 } });
    await new Promise((resolve, reject) => {
      const timer = setInterval(() => {
        if (toPage.some((m) => m.type === 'done' || m.type === 'error')) {
          clearInterval(timer);
          resolve();
        }
      }, 10);
      setTimeout(() => reject(new Error('no answer')), 10000).unref();
    });
    const end = toPage.find((m) => m.type === 'done' || m.type === 'error');
    assert.equal(end.type, 'done', JSON.stringify(end));
    assert.equal(end.result.summary, 'Vakaros import complete. Added 3, existing 0.');
    assert.ok(toPage.some((m) => m.type === 'status' && /^Vakaros 1\/1 Star Worlds Race 4: 0% \(page 1\)$/.test(m.text)));
    const begin = toPage.filter((m) => m.action === 'saveBegin');
    assert.equal(begin[0].meta.timeZone, 'Europe/Zurich');
    assert.equal(begin[0].meta.raceStartTime, T0 + 60000);
    assert.equal(begin[0].log.title, 'Star Race 4');
    // 64 failed, 32-row chunks went through: 120 rows as 32 + 32 + 32 + 24.
    assert.deepEqual(chunks.get(begin[0].reqId ? `s${begin[0].reqId}` : ''), [32, 32, 32, 24]);
    assert.throws(() => postRowChunks(() => { throw new Error('no'); }, 's', new Array(40).fill({}), 32), /could not be handed to the page/);
  } finally {
    await service.close();
  }
});

test('the provider runtime: no log folder, unknown request actions, cancel terminates the worker', async () => {
  const statuses = [];
  const runtime = createVakarosProviderRuntime({ ensureWritableFolder: async () => false, setStatus: (line) => statuses.push(line) });
  assert.deepEqual(await runtime.importEvent('ev1'), { ok: false, error: 'Vakaros import canceled. Select a log folder before importing.' });
  let terminated = 0;
  let workerRef = null;
  const fake = {
    postMessage(message) {
      if (message.type === 'start') setTimeout(() => fake.onmessage({ data: { type: 'request', job: message.job, reqId: 1, action: 'bogus' } }), 0);
      if (message.type === 'response') fake.answer = message;
    },
    terminate: () => { terminated += 1; },
  };
  const live = createVakarosProviderRuntime({
    ensureWritableFolder: async () => true, createWorker: () => { workerRef = fake; return fake; }, setStatus: (line) => statuses.push(line),
  });
  const running = live.importEvent('ev1');
  await new Promise((r) => setTimeout(r, 30));
  assert.equal(workerRef, fake);
  assert.deepEqual(fake.answer, { type: 'response', reqId: 1, ok: false, error: 'unknown request action: bogus' });
  assert.equal(live.isRunning(), true);
  assert.equal(live.cancel(), true);
  const result = await running;
  assert.equal(result.error, 'Vakaros import canceled.');
  assert.equal(terminated, 1);
  assert.equal(live.isRunning(), false);
});
