// The Start & Finish window's state with a fake session and a fake archive: the requests each
// action sends, the query's days, the queue's error texts, the archive's limits and replace
// rule, Save to Race's grouping and restore order, and the table's texts and row window.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildLinesQuery, dayUtcRange, linesContextId, openLogDayRanges, projectionToRows } from '../../js/windows/lines/lines-model.js';
import { archiveLimit, orderObservations, replacesStored } from '../../js/windows/lines/lines-archive.js';
import { createLinesState } from '../../js/windows/lines/lines-state.js';
import { chooseRaceGroup, createSaveToRace } from '../../js/windows/lines/save-to-race.js';
import { rowWindow, sourceText, statusLine } from '../../js/windows/lines/lines-format.js';
import { parseFlexibleTime } from '../../js/windows/lines/line-editor.js';
import { linesBiasText } from '../../js/windows/lines/lines-window.js';

const DAY = 86400000;
const T0 = Date.UTC(2024, 5, 18, 12, 0, 0);

function fakeArchive(initial = []) {
  const store = new Map(initial.map((o) => [o.id, o]));
  const state = new Map();
  const calls = [];
  return {
    store, state, calls,
    async upsertObservations(list) {
      for (const o of list || []) if (o && o.id && replacesStored(store.get(o.id), o)) store.set(o.id, o);
    },
    async queryObservations(query, limit) {
      calls.push({ query, limit });
      return orderObservations([...store.values()]).slice(0, archiveLimit(limit));
    },
    async getObservation(id) { return store.get(id) ?? null; },
    async newestObservation() { return orderObservations([...store.values()])[0] ?? null; },
    async readSelection() { return state.get('selection') ?? null; },
    async writeSelection(v) { state.set('selection', v); },
    async readMigration() { return state.get('legacyMigration') ?? null; },
    async writeMigration(v) { state.set('legacyMigration', v); },
    async commitMigration({ upserts, selection, record }) {
      for (const o of upserts) store.set(o.id, o);
      state.set('selection', selection);
      state.set('legacyMigration', { ...record, verified: true });
    },
    async recordLaunch() { state.set('launch', { count: (state.get('launch')?.count ?? 0) + 1 }); },
  };
}

const projection = (rows = [], extra = {}) => ({ contractName: 'TillerwiseLinesProjection', contractVersion: 1, rows, effectiveSelection: null, statuses: [], warnings: [], ...extra });

// A session that answers every action; `answer[action]` may override or throw.
function fakeSession(answer = {}) {
  const requests = [];
  const apply = async (request) => {
    requests.push(structuredClone(request));
    const custom = answer[request.action];
    if (custom) return custom(request);
    return { action: request.action, upserts: [], persistedSelection: request.persistedSelection, projection: projection(), summary: [] };
  };
  return { requests, apply, actions: () => requests.map((r) => r.action) };
}

const observation = (id, extra = {}) => ({
  contractName: 'TillerwiseLineObservation', contractVersion: 1, id, kind: 'start_line_end', side: 'port', tsMs: T0, lat: 43.1, lon: 5.9,
  note: '', revision: 1, updatedAtMs: 1, tombstone: false, ...extra,
});

test('the context id and the query: no open logs, the newest stored day, a log of 400 days and a chosen day', async () => {
  assert.equal(linesContextId([]), 'open:none');
  assert.equal(linesContextId(['b', '', 'a']), 'open:a|b');

  const session = fakeSession();
  const archive = fakeArchive([observation('o1', { tsMs: T0 })]);
  const state = createLinesState({ applyLinesRequest: session.apply, archive, getOpenLogs: () => [], getDisplayTimeZone: () => 'UTC', now: () => 5 });
  await state.restore();
  const project = session.requests.find((r) => r.action === 'project');
  assert.equal(project.contextId, 'open:none');
  assert.deepEqual(project.query.utcRanges, [{ fromTsMs: Math.floor(T0 / DAY) * DAY, toTsMs: Math.floor(T0 / DAY) * DAY + DAY - 1 }]);
  assert.equal(project.query.pageSize, 200);
  assert.equal(project.observations.length, 1);
  assert.equal(archive.state.get('launch').count, 1);

  const long = openLogDayRanges([{ startTs: T0, endTs: T0 + 400 * DAY, timeZone: 'UTC' }]);
  assert.equal(long.length, 370);
  // Two logs on the same day in the same zone give one range; another zone gives its own.
  const days = openLogDayRanges([{ startTs: T0, endTs: T0 + 1000, timeZone: 'Europe/Paris' }, { startTs: T0 + 5, endTs: T0 + 9, timeZone: 'Europe/Paris' },
    { startTs: T0, endTs: T0 + 1, timeZone: 'Nope/Zone' }]);
  assert.deepEqual(days, [{ fromTsMs: Date.UTC(2024, 5, 17, 22), toTsMs: Date.UTC(2024, 5, 18, 22) - 1 }, dayUtcRange(Math.floor(T0 / DAY), 'UTC')]);
  const chosen = buildLinesQuery({ selectedDay: '2024-06-18', displayZone: 'America/New_York', openLogs: [{ startTs: 0, endTs: 1 }] });
  assert.deepEqual(chosen.utcRanges, [{ fromTsMs: Date.UTC(2024, 5, 18, 4), toTsMs: Date.UTC(2024, 5, 19, 4) - 1 }]);
  const all = buildLinesQuery({ allHistory: true, openLogs: [{ startTs: 0, endTs: 1 }], pinnedSelection: { startPort: { observationId: ' p ' }, finishPort: { observationId: '' } } });
  assert.deepEqual([all.utcRanges, all.allHistory, all.pinnedObservationIds], [[], true, ['p']]);
});

test('archive limits and the replace rule', () => {
  for (const [limit, want] of [[50, 201], [100000, 10000], [undefined, 2400], [null, 2400], [300.4, 300], [Number.NaN, 2400]]) {
    assert.equal(archiveLimit(limit), want, String(limit));
  }
  const stored = { id: 'a', revision: 2, updatedAtMs: 100 };
  for (const [incoming, replaces] of [
    [{ id: 'a', revision: 2, updatedAtMs: 99 }, false], [{ id: 'a', revision: 2, updatedAtMs: 100 }, false],
    [{ id: 'a', revision: 2, updatedAtMs: 101 }, true], [{ id: 'a', revision: 3, updatedAtMs: 0 }, true], [{ id: 'a', revision: 1.4, updatedAtMs: 999 }, false],
  ]) assert.equal(replacesStored(stored, incoming), replaces, JSON.stringify(incoming));
  assert.equal(replacesStored(undefined, { id: 'a' }), true);
});

test('a track-click line end is normalised, stored, used at once and projected; a refused one sends nothing', async () => {
  const session = fakeSession({
    normalize_observation: (r) => ({ upserts: [{ ...r.observation, tsMs: Math.round(r.observation.tsMs) }], persistedSelection: r.persistedSelection, projection: projection() }),
    select: (r) => ({ upserts: [], persistedSelection: { ...r.persistedSelection, revision: 1, finishPort: { observationId: r.observationId } }, projection: projection() }),
  });
  const archive = fakeArchive();
  const state = createLinesState({ applyLinesRequest: session.apply, archive, getOpenLogs: () => [{ logId: 'L1', startTs: T0, endTs: T0 + 1000 }], now: () => 7, uuid: () => 'u-1' });
  await state.restore();
  session.requests.length = 0;
  const stored = await state.createTrackClickEntry({ type: 'finish_port', tsMs: T0, lat: 43.2, lon: 5.8, note: 'Finish Port', logId: 'L1', boatName: ' Irene ' });
  assert.equal(stored.id, 'u-1');
  assert.deepEqual(session.actions(), ['normalize_observation', 'select', 'project']);
  const [normalize, select] = session.requests;
  assert.equal(normalize.contextId, 'open:L1');
  assert.deepEqual({ ...normalize.observation }, {
    contractName: 'TillerwiseLineObservation', contractVersion: 1, id: 'u-1', kind: 'finish_line_end', side: 'port', tsMs: T0, lat: 43.2, lon: 5.8,
    note: 'Finish Port', sourceIdentity: 'u-1', provider: 'manual', sourceLogId: 'L1', sourceAssetId: '', sourceMode: 'track_click', participantName: 'Irene',
    imported: false, createdAtMs: 7, updatedAtMs: 7, revision: 1, tombstone: false,
  });
  assert.deepEqual([select.observationId, select.selectionSlot, select.active, select.observations.map((o) => o.id)], ['u-1', 'finishPort', true, ['u-1']]);
  assert.equal(archive.store.get('u-1').sourceMode, 'track_click');
  assert.equal(archive.state.get('selection').finishPort.observationId, 'u-1');

  // An edit is a new observation; it is used at once only when the edited row was in use.
  let uuid = 1;
  const inUse = (id) => projection([{ rowId: `r-${id}`, kind: 'finish_line_end', side: 'port', tsMs: T0, observationIds: [id], usingSlots: ['finishPort'] }],
    { effectiveSelection: { finishPort: { observationId: id, value: {} } } });
  const editSession = fakeSession({
    normalize_observation: (r) => ({ upserts: [r.observation], projection: projection() }),
    select: (r) => ({ persistedSelection: r.persistedSelection, projection: inUse(r.observationId) }),
    project: (r) => ({ persistedSelection: r.persistedSelection, projection: r.persistedSelection.revision ? inUse('e-1') : projection() }),
  });
  const edited = createLinesState({ applyLinesRequest: editSession.apply, archive, now: () => 8, uuid: () => `e-${uuid++}` });
  await edited.restore();
  editSession.requests.length = 0;
  await edited.saveEditorEntry({ type: 'finish_port', tsMs: T0, lat: 1, lon: 2 }, { editing: { id: 'not-used', type: 'finish_port' } });
  assert.deepEqual(editSession.actions(), ['normalize_observation', 'project']);
  assert.equal(editSession.requests[0].observation.sourceMode, 'editor');
  await edited.setActiveEntry('finish_port', { id: 'e-1', observationId: 'e-1', type: 'finish_port' });
  assert.deepEqual(edited.getActive(), { finish_port: 'e-1' });
  editSession.requests.length = 0;
  await edited.saveEditorEntry({ type: 'finish_port', tsMs: T0 + 1, lat: 1, lon: 2, note: '  ' }, { editing: { id: 'e-1', type: 'finish_port' } });
  assert.deepEqual(editSession.actions(), ['normalize_observation', 'select', 'project']);
  assert.equal(editSession.requests[1].observationId, 'e-2');
  assert.ok(archive.store.has('e-1') && archive.store.has('e-2'));

  session.requests.length = 0;
  assert.equal(await state.createTrackClickEntry({ type: 'port_end', tsMs: T0, lat: Number.NaN, lon: 1 }), null);
  assert.equal(await state.saveEditorEntry({ type: 'nope', tsMs: T0 }), null);
  assert.equal(await state.saveEditorEntry({ type: 'start_time', tsMs: Number.POSITIVE_INFINITY }), null);
  await state.useNearestStart(Number.NaN);
  assert.deepEqual(session.actions(), []);
});

test('the queue: a failure becomes "{label} failed: {message}", drops the provisional row and the next action still runs', async () => {
  const session = fakeSession({
    normalize_observation: () => ({ upserts: [], projection: projection() }),
    select: () => { throw new Error('The selected Line observation is unavailable.'); },
  });
  const logs = [];
  const state = createLinesState({ applyLinesRequest: session.apply, archive: fakeArchive(), now: () => 1, uuid: () => 'u-2', debugLog: (m, l) => logs.push([m, l]) });
  await state.restore();
  const pending = state.saveEditorEntry({ type: 'start_time', tsMs: T0, note: '' });
  assert.equal(state.getRows()[0].id, 'u-2');
  assert.equal(await pending, null);
  assert.equal(state.getLastError(), 'create manual Line failed: Core did not return the Start & Finish entry');
  assert.equal(state.getRows().length, 0);
  await state.setActiveEntry('port_end', { id: 'x', observationId: 'x', type: 'port_end' });
  assert.equal(state.getLastError(), 'select line end failed: The selected Line observation is unavailable.');
  assert.ok(logs.some(([m, l]) => l === 'WARN' && m.includes('select line end failed')));
  await state.setAllHistory(true);
  assert.equal(state.getLastError(), '');
  assert.equal(session.requests.at(-1).query.allHistory, true);
  assert.throws(() => createLinesState({ archive: fakeArchive() }), /lines request command/);
  assert.throws(() => createLinesState({ applyLinesRequest: session.apply }), /requires IndexedDB/);
});

test('hiding a row of three observations sends three requests; restoring skips visible ones', async () => {
  const hidden = (o) => ({ ...o, tombstone: true, revision: o.revision + 1 });
  const session = fakeSession({
    hide_observation: (r) => ({ upserts: [hidden(r.observation)], persistedSelection: r.persistedSelection, projection: projection() }),
    restore_observation: (r) => ({ upserts: [{ ...r.observation, tombstone: false, revision: r.observation.revision + 1 }], projection: projection() }),
  });
  const archive = fakeArchive(['a', 'b', 'c', 'd'].map((id) => observation(id)));
  const state = createLinesState({ applyLinesRequest: session.apply, archive, now: () => 1 });
  await state.restore();
  session.requests.length = 0;
  const ids = await state.hideRow({ observationIds: ['a', 'b', 'c', 'a', 'zz'] });
  assert.deepEqual(ids, ['a', 'b', 'c']);
  assert.deepEqual(session.actions(), ['hide_observation', 'hide_observation', 'hide_observation', 'project', 'project_hidden']);
  assert.deepEqual(session.requests.slice(0, 3).map((r) => [r.observationId, r.observation.id]), [['a', 'a'], ['b', 'b'], ['c', 'c']]);
  assert.equal(session.requests.at(-1).query.allHistory, true);
  assert.equal(archive.store.get('b').tombstone, true);

  session.requests.length = 0;
  assert.equal(await state.restoreIds(['a', 'd', 'missing']), 1);
  assert.deepEqual(session.actions(), ['restore_observation', 'project', 'project_hidden']);
  assert.equal(archive.store.get('a').tombstone, false);
});

test('the legacy Events list migrates once; a corrupt source is kept and retried; the backup goes at the next start', async () => {
  const storage = new Map([['tiw:startEvents:v2', '{"events":[1]}'], ['tiw:startEventsActive:v1', '{"port_end":"x"}']]);
  const local = { getItem: (k) => (storage.has(k) ? storage.get(k) : null), removeItem: (k) => storage.delete(k) };
  const selection = { contractName: 'TillerwiseLineSelection', contractVersion: 1, revision: 3 };
  const session = fakeSession({
    migrate_legacy: (r) => ({ upserts: [observation('m1')], persistedSelection: selection, projection: projection(),
      migration: { checksum: 'c', sourceCount: 2, convertedCount: 1, skippedCount: 1 }, legacy: r.legacyState }),
  });
  const archive = fakeArchive();
  await createLinesState({ applyLinesRequest: session.apply, archive, storage: local }).restore();
  const migrate = session.requests.find((r) => r.action === 'migrate_legacy');
  assert.deepEqual([migrate.legacyState, migrate.legacyActive], [{ events: [1] }, { port_end: 'x' }]);
  assert.deepEqual(archive.state.get('legacyMigration'), { checksum: 'c', sourceCount: 2, convertedCount: 1, skippedCount: 1, backupLaunchesRemaining: 1, verified: true });
  assert.ok(storage.has('tiw:startEvents:v2'));
  session.requests.length = 0;
  await createLinesState({ applyLinesRequest: session.apply, archive, storage: local }).restore();
  assert.equal(session.actions().includes('migrate_legacy'), false);
  assert.equal(storage.size, 0);
  assert.equal(archive.state.get('legacyMigration').legacyBackupRemoved, true);
  assert.equal(archive.state.get('legacyMigration').backupLaunchesRemaining, 0);

  const corrupt = new Map([['tiw:startEvents:v1', '{not json']]);
  const logs = [];
  const fresh = fakeSession();
  await createLinesState({ applyLinesRequest: fresh.apply, archive: fakeArchive(), storage: { getItem: (k) => corrupt.get(k) ?? null },
    debugLog: (m) => logs.push(m) }).restore();
  assert.deepEqual(fresh.actions(), ['project']);
  assert.ok(logs.some((m) => m.includes('legacy Lines source is corrupt and will be retried unchanged: ')));
  assert.equal(corrupt.get('tiw:startEvents:v1'), '{not json');
});

test('events CSV: only .csv names are inspected, over 5 MB is refused unread, an unrecognised import fails', async () => {
  const session = fakeSession({
    inspect_events_csv: (r) => ({ eventsCsv: { recognized: r.eventsCsvText.startsWith('type,') } }),
    import_events_csv: (r) => (r.eventsCsvText.startsWith('type,')
      ? { upserts: [observation('e1')], eventsCsv: { recognized: true, imported: 1, duplicates: 0, skipped: 2 }, summary: ['Events CSV: imported 1, skipped 0 duplicates, ignored 2 unsupported or invalid rows.'], projection: projection() }
      : { eventsCsv: { recognized: false } }),
  });
  const archive = fakeArchive();
  const state = createLinesState({ applyLinesRequest: session.apply, archive });
  const file = (name, body, size = body.length) => ({ name, size, slice: (a, b) => ({ text: async () => body.slice(a, b) }), text: async () => body });
  const header = 'type,timestamp_utc,latitude,longitude,text,Start_Offset_Min\n';
  assert.equal(await state.isEventsCsvFile(file('EVENTS.CSV', header)), true);
  assert.equal(await state.isEventsCsvFile(file('other.csv', `ts,${header}`)), false, 'asked, not recognised');
  assert.equal(await state.isEventsCsvFile(file('events.txt', header)), false);
  // A head without the start offset column is no events CSV and is not asked about.
  assert.equal(await state.isEventsCsvFile(file('track.csv', 'type,timestamp_utc,latitude,longitude,text\n')), false);
  assert.deepEqual(session.requests.filter((r) => r.action === 'inspect_events_csv').map((r) => r.eventsCsvText), [header, `ts,${header}`]);
  session.requests.length = 0;
  let read = false;
  const big = { name: 'a.csv', size: 5 * 1024 * 1024 + 1, text: async () => { read = true; return ''; } };
  assert.deepEqual(await state.importEventsCsv(big), { ok: false, message: 'Events CSV is larger than 5 MB.' });
  assert.equal(read, false);
  assert.deepEqual(session.actions(), []);
  assert.deepEqual(await state.importEventsCsv(file('x.csv', 'nope')), { ok: false, message: 'Events CSV admission unavailable.' });
  assert.equal(state.getLastError(), 'import Events CSV failed: Events CSV admission unavailable.');
  assert.deepEqual(await state.importEventsCsv(file('x.csv', 'type,time')), { ok: true, imported: 1, duplicates: 0, skipped: 2 });
  assert.ok(archive.store.has('e1'));
  assert.equal(archive.calls.find((c) => c.limit === 10000).query.allHistory, true);
  assert.match(state.getLastSummary()[0], /^Events CSV: imported 1/);
});

test('projection rows: the in-use row takes the slot id and source mode; rows of no type are dropped', () => {
  const rows = projectionToRows(projection([
    { rowId: 'r1', kind: 'start_line_end', side: 'starboard', tsMs: 5, lat: null, lon: 2, note: 'RC', observationIds: ['b', 'c'], provenanceCount: 2,
      providers: ['manual', 'vkx'], participantNames: ['A'], usingSlots: ['startStarboard'], pinned: true },
    { rowId: 'r2', kind: 'start_signal', tsMs: 6, observationIds: ['d'], providers: [], usingSlots: ['startPort'] },
    { rowId: 'r3', kind: 'mark', tsMs: 7, observationIds: ['e'] },
  ], { effectiveSelection: { startStarboard: { observationId: 'c', value: { sourceMode: 'editor' } } } }));
  assert.deepEqual(rows.map((r) => [r.id, r.type, r.inUse, r.sourceMode, r.lat]), [['c', 'stbd_end', true, 'editor', null], ['d', 'start_time', false, '', null]]);
  assert.equal(sourceText(rows[0]), 'Manual + VKX · A');
});

test('source labels, the status line and the row window', () => {
  for (const [origins, boats, want] of [
    [[{ provider: 'selection_snapshot' }], [], 'Saved line'],
    [[{ provider: 'vakaros', source: 'Imported Start-Events' }], [], 'VKX'],
    [[{ provider: 'vakaros' }], ['A', 'B', 'C'], 'Vakaros API · 3 boats'],
    [[{ provider: 'x', sourceMode: 'vtk_snapshot' }, { provider: 'racesense' }], [], 'VTK + VKX'],
    [[{ provider: 'ovtkx' }], [], 'Imported metadata'],
    [[{ provider: 'a.vtk' }, { provider: 'TF35' }, { provider: 'Expedition' }], [], 'VTK + TF35 + Expedition'],
  ]) assert.equal(sourceText({ origins, boatNames: boats }), want);
  assert.equal(statusLine({ lastError: 'e failed: x', projection: { statuses: ['Start line set.', 'Start line set.'], warnings: ['W.'] }, summary: ['S.'] }),
    'e failed: x Start line set. W. S.');
  assert.equal(statusLine({ hiddenView: true, projection: { statuses: ['no'] } }), 'Hidden entries can be restored at any time.');

  assert.deepEqual(rowWindow({ count: 240, viewportHeight: 260 }), { windowed: false, start: 0, end: 240, scrollTop: null });
  const first = rowWindow({ count: 241, viewportHeight: 260, scrollTop: 0 });
  assert.deepEqual([first.windowed, first.start, first.end], [true, 0, 12 + 2 * 9]);
  const deep = rowWindow({ count: 1000, viewportHeight: 520, scrollTop: 26 * 501 });
  assert.deepEqual([deep.start, deep.end], [500 - 15, 500 - 15 + 20 + 30]);
  const focused = rowWindow({ count: 1000, viewportHeight: 520, scrollTop: 0, focusIndex: 700 });
  assert.equal(focused.scrollTop, (700 - 10) * 26);
  assert.equal(rowWindow({ count: 5000, fitViewport: true }).windowed, false);
});

test('custom times of the editor', () => {
  const around = Date.UTC(2008, 5, 18, 10, 0, 0);
  for (const [input, zone, want] of [
    ['12:34:56.789', 'UTC', Date.UTC(2008, 5, 18, 12, 34, 56, 789)],
    ['2008-06-18 12:34', 'Europe/Helsinki', Date.UTC(2008, 5, 18, 9, 34)],
    ['2008-06-18T12:34:00Z', 'Europe/Helsinki', Date.UTC(2008, 5, 18, 12, 34)],
    ['1213792496000', 'UTC', 1213792496000],
    ['25:00', 'UTC', Number.NaN], ['noon', 'UTC', Number.NaN], ['', 'UTC', Number.NaN],
  ]) assert.equal(parseFlexibleTime(input, { aroundMs: around, zone }), want, input);
});

const raceLog = (logId, event, race, start, cached = true, extra = {}) => ({
  logId, title: `T-${logId}`, meta: { eventName: event, raceNumber: race, raceStartTime: start, ...extra },
  record: cached ? { cacheEntryName: `${logId}.sw2`, fileName: `${logId}.sw2` } : null,
});

test('Save to Race: the race group, its conflicts and the restore in reverse order when the third of four writes fails', async () => {
  assert.deepEqual(chooseRaceGroup([raceLog('a', 'E', 1, null)]), { error: 'Open a cut race before using Save to Race.' });
  assert.deepEqual(chooseRaceGroup([raceLog('a', 'E', 1, 5), raceLog('b', 'E', 1, 5, false)]), { error: 'Open a cut race before using Save to Race.' });
  assert.match(chooseRaceGroup([raceLog('a', 'E', 1, 5), raceLog('b', ' e ', '1', 5.2), raceLog('c', 'E', 2, 5), raceLog('d', 'E', 2, 5)]).error,
    /^Multiple open race groups conflict\. Close the other race/);
  const larger = chooseRaceGroup([raceLog('a', 'E', 1, 5), raceLog('b', 'E', 1, 5), raceLog('c', 'E', 1, 5), raceLog('d', 'F', 1, 9), raceLog('e', 'F', 1, 9)]);
  assert.deepEqual(larger.group.logs.map((l) => l.logId), ['a', 'b', 'c']);
  // The race lines' start wins over the log's own.
  assert.equal(chooseRaceGroup([raceLog('a', 'E', 1, 5, true, { raceLines: { raceStartTime: 77 } })]).group.raceStartTime, 77);

  const written = [];
  const logs = ['a', 'b', 'c', 'd'].map((id) => raceLog(id, 'E', 1, 1000));
  const snapshot = { contractName: 'TillerwiseRaceLines', raceStartTime: 1000, startPort: { value: { lat: 1, lon: 2 } }, startStarboard: null, startComplete: false, finishComplete: true };
  const deps = (failAt) => ({
    getOpenLogs: () => logs,
    raceSnapshot: async (t) => (t === 1000 ? snapshot : null),
    readEntryBytes: async (entry) => `orig:${entry}`,
    writeEntryBytes: async (entry, bytes) => { written.push([entry, bytes]); if (entry === 'a.sw2' && failAt === 'restore') throw new Error('disk'); },
    rewriteMetadata: async (entry, patch) => {
      written.push([entry, patch]);
      if (entry === 'c.sw2') return failAt === 'verify' ? { ok: true, meta: { raceLines: null }, record: {} } : { ok: false, reason: 'metadata_verify_failed' };
      return { ok: true, meta: { raceLines: patch.raceLines }, record: { cacheEntryName: entry } };
    },
    commitCatalog: async () => { throw new Error('not reached'); },
  });
  await assert.rejects(createSaveToRace(deps('rebuild')).save(), { message: 'Could not rebuild T-c after verification.' });
  assert.deepEqual(written.map(([e, v]) => `${e}:${typeof v === 'string' ? 'restore' : 'write'}`),
    ['a.sw2:write', 'b.sw2:write', 'c.sw2:write', 'c.sw2:restore', 'b.sw2:restore', 'a.sw2:restore']);
  assert.deepEqual(written[0][1], { raceLines: snapshot, raceStartTime: 1000, portStartLat: 1, portStartLon: 2, stbdStartLat: null, stbdStartLon: null });
  written.length = 0;
  await assert.rejects(createSaveToRace(deps('restore')).save(), { message: 'Could not rebuild T-c after verification. Original bytes could not be restored for: T-a.' });
  await assert.rejects(createSaveToRace(deps('verify')).save(), { message: 'Could not verify T-c.' });

  let update = null;
  const ok = await createSaveToRace({ ...deps(), getOpenLogs: () => logs.slice(0, 2), commitCatalog: async (u) => { update = u; } }).save();
  assert.deepEqual([ok.ok, ok.fileCount, ok.startComplete, ok.finishComplete], [true, 2, false, true]);
  assert.deepEqual([update.type, update.reason, update.persist, update.logs.length], ['update', 'save_lines_to_race', true, 2]);
  await assert.rejects(createSaveToRace({ ...deps(), getOpenLogs: () => [raceLog('z', 'E', 1, 1)] }).save(), { message: 'Core could not prepare Start & Finish for the race.' });
  await assert.rejects(createSaveToRace({ ...deps(), readEntryBytes: async () => null }).save(), { message: 'Could not stage T-a: metadata rewrite failed' });
});

test('the footer: start line bias at the analysis wind and the gate bias of each line in force', () => {
  const end = (lat, lon) => ({ value: { lat, lon } });
  const start = { startPort: end(60, 24.999), startStarboard: end(60, 25.001) };
  const both = { ...start, finishPort: end(60.01, 24.999), finishStarboard: end(60.01, 25.001) };
  for (const [selection, wind, want] of [
    [start, 0, 'Start line: 111 m, bias 0.0° (0.0 m) | Start gate bias: - | Finish gate bias: -'],
    [both, 10, 'Start line: 111 m, bias 10.0° (19.3 m) | Start gate bias: 39L | Finish gate bias: 39L'],
    [start, Number.NaN, 'Start line: 111 m | Start gate bias: - | Finish gate bias: -'],
    [{ startPort: end(60, 25), startStarboard: end(60, 25) }, 10, 'Start line: - | Start gate bias: - | Finish gate bias: -'],
    [null, 10, 'Start line: - | Start gate bias: - | Finish gate bias: -'],
  ]) assert.equal(linesBiasText(selection, wind), want);
});
