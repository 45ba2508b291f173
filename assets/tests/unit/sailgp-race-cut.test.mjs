// SailGP race cutting: races from the leg counter, fleet grouping, the date-coded proposals and
// titles, the review's entries, equipment names, the CSV race import and the SailGP catalogue.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createSailGpLegRaceCutPlanner } from '../../js/imports/providers/sailgp/leg-race-cut-planner.js';
import { reviewedRaceNumber, reviewedTitle } from '../../js/imports/providers/sailgp/leg-race-cut-ui.js';
import {
  createSailGpConfigRuntimeUtils, createSailGpCsvRaceImportRuntime, createSailGpImportRuntimeUtils, readSailGpCsvRaceColumns,
} from '../../js/imports/providers/sailgp/sailgp-csv-race-import-runtime.js';
import { createSailGpCatalogRuntime, SAILGP_CATALOG_STORAGE_KEY } from '../../js/imports/providers/sailgp/sailgp-catalog-runtime.js';

const T0 = Date.UTC(2026, 3, 15, 2, 0, 0);  // 12:00 in Sydney
const planner = createSailGpLegRaceCutPlanner();
// A log whose rows are 10 s apart from `start`, with the given legs and race numbers.
const log = (logId, legs, { start = T0, races = null, teamName = logId, venueName = 'Sydney', timeZone = 'Australia/Sydney' } = {}) => ({
  logId, teamName, venueName, timeZone, logName: `${logId} day`,
  columns: { ts: legs.map((_, i) => start + i * 10000), trk_leg_num_unk: legs, ...(races ? { trk_race_num_unk: races } : {}) },
});

test('races from the leg counter', () => {
  const cases = [
    [[1, 2, 3, 0, 1, 2], [[0, 3], [4, 6]]],
    [[1, 2, 1, 2], [[0, 2], [2, 4]]],
    [[1, 1, 2, 1, 2], [[0, 3], [3, 5]]],
    [[2, 3], []],
    [[0, NaN, 1, 1, 1], [[2, 5]]],
  ];
  for (const [legs, ranges] of cases) {
    const { candidates } = planner.buildRaceCandidatesForLeanLog(log('GBR', legs));
    assert.deepEqual(candidates.map((c) => [c.startIdx, c.endIdxExclusive]), ranges, JSON.stringify(legs));
  }
  const [first] = planner.buildRaceCandidatesForLeanLog(log('GBR', [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2], { races: Array(22).fill(2026041503) })).candidates;
  assert.deepEqual([first.candidateId, first.raceStartTime, first.fromTs, first.toTs, first.rawRaceNumbers, first.rawRaceSuffixes, first.legNumbers],
    ['GBR:race_1', T0 + 200000, T0 + 20000, T0 + 210000, [2026041503], [3], [1, 2]]);
  assert.equal(planner.buildRaceCandidatesForLeanLog({ logId: 'x', columns: { ts: [1, 2] } }).skipped, 'missing_sailgp_leg');
  assert.equal(planner.buildRaceCandidatesForLeanLog({ logId: 'x', columns: { trk_leg_num_unk: [1] } }).skipped, 'missing_time_columns');
});

test('fleet groups: 90 s apart share a group, 150 s apart do not', () => {
  const plan = (gap) => planner.buildRaceCutPlanForEntries([log('GBR', [1, 2]), log('NZL', [1, 2], { start: T0 + gap })]);
  const together = plan(90000);
  assert.equal(together.groups.length, 1);
  assert.deepEqual(together.groups[0].teams, ['GBR', 'NZL']);
  assert.equal(plan(150000).groups.length, 2);
  assert.equal(createSailGpLegRaceCutPlanner({ groupToleranceMs: 200000 }).buildRaceCutPlanForEntries([log('GBR', [1]), log('NZL', [1], { start: T0 + 150000 })]).groups.length, 1);
});

test('proposed race numbers and titles', () => {
  const group = (entries) => planner.buildRaceCutPlanForEntries(entries).groups;
  // Date-coded for its own local day with the suffix 3: proposed as it stands.
  const [dated] = group([log('GBR', [1, 2], { races: [2026041503, 2026041503] })]);
  assert.deepEqual([dated.proposedRaceNumber, dated.displayRaceNumber, dated.title], [2026041503, '3', 'Race 3 Sydney']);
  // No raw numbers: the third group of the day gets the day's date and 03.
  const three = group([0, 1, 2].map((k) => log(`B${k}`, [1, 2], { start: T0 + k * 3600000 })));
  assert.deepEqual(three.map((g) => g.proposedRaceNumber), [2026041501, 2026041502, 2026041503]);
  // A start dated the next day: the day's date with the plain suffix, unless a date-coded number disagrees.
  const nextDay = T0 + 86400000;
  assert.equal(group([log('GBR', [1, 2], { start: nextDay, races: [7, 7] })])[0].proposedRaceNumber, 2026041607);
  assert.equal(group([log('GBR', [1, 2], { start: nextDay, races: [2026041507, 2026041507] })])[0].proposedRaceNumber, 2026041601);
  // Two groups with one proposal are told apart.
  const twins = group([log('GBR', [1, 2], { races: [5, 5] }), log('NZL', [1, 2], { start: T0 + 3600000, races: [5, 5] })]);
  assert.deepEqual(twins.map((g) => g.title), ['Race 5 Sydney Fleet 1', 'Race 5 Sydney Fleet 2']);
  // The review keeps digits; an empty or non-positive entry falls back to the group's number.
  for (const [typed, expected] of [['12a', 12], ['', 2026041503], ['0', 2026041503], ['-4', 4]]) assert.equal(reviewedRaceNumber(typed, dated), expected, typed);
  assert.equal(reviewedTitle(' a\nb ', dated), 'a b');
  assert.equal(reviewedTitle('', { title: '' }), 'Race');
});

test('equipment names, the equipment comment and the event name', () => {
  const config = createSailGpConfigRuntimeUtils();
  assert.deepEqual([9, 11, 15, 143, 7].map(config.wingType), ['HAW', 'APW', 'LAW', 'LAW2', 'Wing7']);
  assert.deepEqual([1, 2, 3, 4, 6].map(config.boardType), ['LAB', 'HSB', 'HSB2', 'LAB2', 'Db6']);
  assert.deepEqual([1, 2, 3, 4, 6].map(config.rudderType), ['LARW', 'HSRW', 'HSRW2', 'LARW2', 'Rud6']);
  assert.deepEqual(config.parsePolarId('SYD_2026_m12_LAW_HSB_LARW'), { polarNumber: 'm12', wingType: 'LAW', boardType: 'HSB', rudderType: 'LARW' });
  assert.equal(config.parsePolarId('a_b_c'), null);
  assert.equal(config.equipmentFromMeta({ sailGpWingConfigNumber: 15, sailGpBoardSelectionNumber: 2 }).wingType, 'LAW');
  const utils = createSailGpImportRuntimeUtils();
  assert.equal(utils.equipmentComment({ wing_config_unk: [0, 0, 15, 15], md4_sel_db_unk: [NaN, 2, 2, 2], md4_sel_rud_unk: [NaN, NaN, NaN, 1] }, 4), 'Wing: 15, Rud: 1, Db: 2');
  assert.equal(utils.equipmentComment({ md4_sel_db_unk: [3] }, 1), 'Wing: -1, Rud: -1, Db: 3');
  assert.equal(utils.commentsWithEquipment('Wing: 15, Rud: 1, Db: 2', 'Wing: 9, Rud: 1, Db: 1\nmy note'), 'Wing: 15, Rud: 1, Db: 2\nmy note');
  assert.equal(utils.eventName({ firstTs: T0, venue: 'sydney harbour' }), 'SailGP 2026 Sydney Harbour');
  assert.equal(utils.eventName({ firstTs: 5, sessionId: 'S2025-07' }), 'SailGP 2025');
  assert.equal(utils.eventName({}), 'SailGP');
});

test('the race columns of a SailGP CSV: line ends, quoted and short lines, blank and comment lines', () => {
  const text = [
    '# exported', '', 'BOAT,"DATETIME",LAT,TRK_LEG_NUM_unk,TRK_RACE_NUM_unk\r',
    'ITA,2025-01-19 03:06:01,-36.8, 3 ,25011905.0\r',
    '  ', '#note',
    'ITA,"2025-01-19 03:06:02",-36.8,"4",',
    'ITA,2025-01-19T03:06:03.5Z',
    'ITA,bad,-36.8,x,7,extra\r',
  ].join('\n');
  const { columns, rowCount } = readSailGpCsvRaceColumns(new TextEncoder().encode(text));
  assert.equal(rowCount, 4);
  const t = Date.UTC(2025, 0, 19, 3, 6, 1);
  assert.deepEqual(columns.ts, [t, t + 1000, t + 2500, NaN]);
  assert.deepEqual(columns.trk_leg_num_unk, [3, 4, NaN, NaN]);
  assert.deepEqual(columns.trk_race_num_unk, [25011905, NaN, NaN, 7]);
  assert.deepEqual(readSailGpCsvRaceColumns('# only\n\n'), { columns: { ts: [] }, rowCount: 0 });
  assert.deepEqual(readSailGpCsvRaceColumns('BOAT,LAT\nA,1\n'), { columns: {}, rowCount: 0 });
});

test('the race columns read from bytes are those of the text: cells read from the bytes, and those left to Number and the time reader', () => {
  const cells = [
    ['2025-01-19 03:06:00.1', '7'], ['2025-01-19T03:06:00', '-0'], ['2025-01-19 03:06:00.', '+5'], ['2025-13-40 25:61:61.999', '.5'],
    [' 2025-01-19 03:06:00', '5.'], ['2025-01-19 03:06:00.123456789', '-'], ['1737255960', '1e5'], ['2025-01-19T03:06:03.5Z', '0x10'],
    ['', '00.10'], ['x', '123456789012345.6'], ['2025-01-19 03:06:00', '1234567890123456789'], ['2025-01-19 03:06:00', '\u00a07'],
    ['2025-01-19 03:06:00', 'é'], ['2025-01-19 03:06:00', ' 3 '], ['2025-01-19 03:06:00', '0.1234567890123456789'],
  ];
  const text = ['\ufeffBOAT,DATETIME,TRK_LEG_NUM_unk,TRK_RACE_NUM_unk', ...cells.map(([t, n], i) => `B,${t},${n},${i}${i % 3 === 0 ? '\r' : ''}`),
    'B,2025-01-19 03:06:09', '\ufeffB,2025-01-19 03:06:10,1,2', 'B,2025-01-19 03:06:11,"3",4', 'B,2025-01-19 03:06:12,5,6,'].join('\n');
  const fromBytes = readSailGpCsvRaceColumns(new TextEncoder().encode(text));
  assert.deepStrictEqual(fromBytes, readSailGpCsvRaceColumns(text.slice(1)));
  assert.equal(fromBytes.rowCount, cells.length + 4);
  assert.deepStrictEqual(fromBytes.columns.trk_leg_num_unk.slice(0, 4), [7, -0, 5, 0.5]);
  assert.deepStrictEqual(fromBytes.columns.ts.slice(0, 2), [Date.UTC(2025, 0, 19, 3, 6, 0) + 100, Date.UTC(2025, 0, 19, 3, 6, 0)]);
  // A damaged byte reads as the text's replacement character does.
  const damaged = new TextEncoder().encode('BOAT,DATETIME,TRK_LEG_NUM_unk\nB,2025-01-19 03:06:00,1\nB,2025-01-19 03:06:01,2');
  damaged[damaged.length - 1] = 0xff;
  assert.deepStrictEqual(readSailGpCsvRaceColumns(damaged).columns.trk_leg_num_unk, [1, NaN]);
  assert.throws(() => readSailGpCsvRaceColumns(42), TypeError);
});

test('a SailGP CSV of two races gives two race ranges and the catalogue payload', () => {
  const lines = ['timestamp,latitude,longitude,trk_leg_num_unk,trk_race_num_unk,wing_config_unk'];
  const legs = [0, 1, 2, 3, 0, 0, 1, 2, 3];
  legs.forEach((leg, i) => lines.push(`${new Date(T0 + i * 600000).toISOString()},-33.85,151.2,${leg},${leg > 0 ? (i < 4 ? 2026041501 : 2026041502) : ''},15`));
  const { columns, rowCount } = readSailGpCsvRaceColumns(new TextEncoder().encode(lines.join('\n')));
  assert.equal(rowCount, 9);
  const runtime = createSailGpCsvRaceImportRuntime();
  const meta = { logName: 'GBR day', teamName: 'GBR', timeZone: 'Australia/Sydney', sailGpVenue: 'sydney', sailGpSessionId: 'S1', sailGpConfigId: 'C1' };
  const derived = runtime.deriveFromColumns({ logId: 'gbr', columns, rowCount, meta, importedAt: 5 });
  assert.deepEqual(derived.ranges.map((r) => [r.raceNumber, r.title, r.startIdx, r.endIdxExclusive]),
    [[2026041501, 'Race 1 sydney', 1, 4], [2026041502, 'Race 2 sydney', 6, 9]]);
  assert.deepEqual(derived.catalog.races.map((r) => r.raceLabel), ['Race 1 sydney', 'Race 2 sydney']);
  assert.equal(derived.catalog.session.startTs, T0);
  assert.equal(derived.equipmentComment, 'Wing: 15, Rud: -1, Db: -1');
  const fromColumnar = runtime.deriveFromColumnar({ rowCount, columns: { ts: columns.ts }, valueColumnsByKey: { TRK_LEG_NUM_unk: columns.trk_leg_num_unk } }, meta);
  assert.equal(fromColumnar.plan.groups.length, 2);
});

test('the catalogue: upsert keeps the first import and merges teams, reconciles from the library, mirrors and survives bad stores', async () => {
  const map = new Map([[SAILGP_CATALOG_STORAGE_KEY, '{not json']]);
  const storage = { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, v) };
  const db = new Map([['sailgpCatalog:v1', 'also not json']]);
  const logCacheDb = { getSetting: async (k) => db.get(k) ?? null, putSetting: async (k, v) => db.set(k, v) };
  const mirrors = [];
  let clock = 1000;
  const catalog = createSailGpCatalogRuntime({ storage, logCacheDb, writeMirror: async (json) => mirrors.push(json), now: () => clock });
  assert.deepEqual((await catalog.restore()).sessions, []);
  const session = { sessionId: 'S1', venue: 'sydney', sessionType: 'Race', startTs: T0, endTs: T0 + 3600000, timeZone: 'Australia/Sydney' };
  assert.equal((await catalog.upsertFromImport({ session: { ...session, teams: ['GBR'], importedAt: 1 }, races: [{ raceNumber: 2026041501, fromTs: T0, toTs: T0 + 60000 }] })).ok, true);
  clock = 2000;
  await catalog.upsertFromImport({ session: { ...session, teams: ['nzl', 'gbr'], importedAt: 2 }, races: [{ raceNumber: 2026041501, fromTs: T0, toTs: T0 + 60000 }] });
  assert.equal((await catalog.upsertFromImport({ session: { teams: ['X'] } })).reason, 'no_source_signature');
  const state = catalog.snapshot();
  assert.equal(state.sessions.length, 1);
  assert.deepEqual([state.sessions[0].firstImportedAt, state.sessions[0].lastImportedAt, state.sessions[0].participatingTeams], [1, 2, ['gbr', 'nzl']]);
  assert.equal(state.sessions[0].sessionLabel, 'Sydney Race');
  assert.equal(state.sessions[0].eventKey, '2026|sydney|2026-04-15');
  assert.equal(state.races.length, 1);
  assert.ok(state.races[0].raceKey.startsWith(`${state.sessions[0].sessionKey}|2026041501|`));
  assert.deepEqual(JSON.parse(mirrors.at(-1)), JSON.parse(map.get(SAILGP_CATALOG_STORAGE_KEY)));
  assert.match(mirrors.at(-1), /\n {2}"sessions"/);
  // The library's logs bring back a missing session and one race per coverage key.
  const reconciled = await catalog.reconcile([
    { isSailGpCsv: true, sailGpSessionId: 'S2', sailGpVenue: 'auckland', startTs: T0, endTs: T0 + 10, raceNumber: 3, teamName: 'GBR' },
    { isSailGpCsv: true, sailGpSessionId: 'S2', sailGpVenue: 'auckland', startTs: T0, endTs: T0 + 10, raceNumber: 3, teamName: 'NZL' },
    { isSailGpCsv: false, sailGpSessionId: 'S3' },
  ]);
  assert.equal(reconciled.added, 2);
  assert.equal(catalog.snapshot().races.length, 2);
  const again = createSailGpCatalogRuntime({ storage, logCacheDb });
  assert.equal((await again.restore()).sessions.length, 2);
});
