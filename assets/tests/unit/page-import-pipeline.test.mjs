// The page's import road over a fake desktop bridge and host application: provider choice,
// native parse, stage, commit and registration; refused files, a second run of the same batch,
// a cancelled batch, and archives with skipped and oversized entries.
import assert from 'node:assert/strict';
import { deflateRawSync } from 'node:zlib';
import { test } from 'node:test';

import { createMemoryImportCatalog, createPageImportPipeline } from '../../js/imports/core/page-import-pipeline.js';
import { createDesktopImportRuntime } from '../../js/imports/base/native-import-bridge-runtime.js';
import { PARSES_IN_FLIGHT } from '../../js/imports/core/import-job-runtime.js';
import { buildImportCandidates } from '../../js/imports/core/import-action-runtime.js';
import { listZipEntries, readZipEntryBytes, ZIP_DAMAGED_MESSAGE } from '../../js/imports/archive/zip-archive-reader.js';
import { readSailGpCsvRaceColumns } from '../../js/imports/providers/sailgp/sailgp-csv-race-import-runtime.js';
import { answerSailGpRaceColumns } from '../../js/imports/worker/import-worker-core.js';
import { createFakeBridge, createFakeHostApplication, fileOf, sha, zipOf } from './support/import-fakes.mjs';

function pipelineWith(parse, extra = {}, onCommit = undefined) {
  const fake = createFakeBridge({ parse, onCommit });
  const host = createFakeHostApplication();
  const statuses = [];
  const failures = [];
  const pipeline = createPageImportPipeline({
    bridge: fake.bridge, hostApplication: host, indexedDb: null,
    setStatus: (line) => statuses.push(line), reportFileFailure: (label, message) => failures.push([label, message]),
    createWorker: () => { throw new Error('no worker in this test'); },
    ...extra,
  });
  return { fake, host, statuses, failures, pipeline };
}

const NOT_BUILT = 'FIT import is not available in this build.';

test('dropped logs are parsed natively, staged, committed and registered; other files are refused per file', async () => {
  const { fake, statuses, failures, pipeline } = pipelineWith((request) => {
    if (request.providerId === 'fit') throw new Error(NOT_BUILT);
    return { rows: 20 };
  });
  const result = await pipeline.importFiles([
    fileOf('BLUE_boat-12.gpx', '<gpx/>'), fileOf('irene.nmea', '$GPRMC'), fileOf('ride.fit', 'FIT'), fileOf('notes.pdf', '%PDF'),
  ], { reason: 'file_drop' });
  assert.equal(result.ok, true);
  assert.equal(result.added, 2);
  assert.equal(result.failed, 1);
  assert.deepEqual([...fake.entries.keys()].every((name) => /^import-[0-9a-f]{64}\.sw2$/.test(name)), true);
  assert.equal(fake.entries.size, 2);
  assert.equal(fake.stages.size, 0, 'no stage is left behind');
  const logs = pipeline.catalog.listLogs();
  assert.deepEqual(logs.map((l) => l.logName).sort(), ['BLUE_boat-12', 'irene']);
  const blue = logs.find((l) => l.originalFileName === 'BLUE_boat-12.gpx');
  assert.equal(blue.teamName, 'BLUE Boat');
  assert.equal(blue.boatNumber, 12);
  assert.ok(blue.catalogKey.startsWith('import:'));
  assert.equal(blue.points, 20);
  assert.ok(blue.thumbnail);
  assert.equal(failures.length, 1);
  assert.equal(failures[0][0], 'ride.fit');
  assert.match(failures[0][1], /FIT import is not available in this build\./);
  assert.equal(statuses.at(-1), 'Imported 2 new logs. 1 log could not be imported.');
  assert.deepEqual(fake.calls.filter((c) => c[0] === 'parseSource').map((c) => c[1]), ['gpx', 'nmea', 'fit']);

  const again = await pipeline.importFiles([fileOf('BLUE_boat-12.gpx', '<gpx/>'), fileOf('irene.nmea', '$GPRMC')], { reason: 'file_drop' });
  assert.equal(again.added, 0);
  assert.equal(again.existing, 2);
  assert.equal(statuses.at(-1), 'No new logs imported. 2 logs already exist in Tillerwise.');
  assert.equal(fake.entries.size, 2);
  assert.equal(pipeline.catalog.listLogs().length, 2);
  assert.equal(fake.stages.size, 0);
});

test('a batch where every file is refused stores nothing and says so', async () => {
  const { fake, statuses, pipeline } = pipelineWith(() => {
    throw new Error('NMEA has no valid rows: parsed sentences=500, invalid checksums=0, malformed lines=0.');
  });
  const result = await pipeline.importFiles([fileOf('gga.nmea', '$GPGGA'), fileOf('empty.gpx', '')], { reason: 'file_drop' });
  assert.equal(result.failed, 2);
  assert.equal(fake.entries.size, 0);
  assert.equal(fake.stages.size, 0);
  assert.equal(statuses.at(-1), 'Import failed. None of the selected logs were added. Try again, or use Help > Report a Problem if it keeps happening.');
  assert.deepEqual(result.failures, [
    'gga.nmea: NMEA import failed for gga.nmea: NMEA has no valid rows: parsed sentences=500, invalid checksums=0, malformed lines=0.',
    'empty.gpx: Unable to read empty.gpx',
  ]);
});

test('a cancelled batch keeps what was saved and leaves no staged file', async () => {
  let pipelineRef = null;
  const reveals = [];
  const held = createMemoryImportCatalog();
  const catalog = { ...held, revealLogs: (ids, options) => reveals.push([ids.length, options && options.final === true]) };
  const { fake, statuses, pipeline } = pipelineWith(() => ({ rows: 5 }), { catalog }, (entryName, count) => {
    if (count === 1) pipelineRef.cancel();
  });
  pipelineRef = pipeline;
  const result = await pipeline.importFiles([fileOf('first.gpx', 'a'), fileOf('second.gpx', 'b'), fileOf('third.gpx', 'c')]);
  assert.deepEqual([result.ok, result.reason, result.kept], [false, 'aborted', 1]);
  assert.deepEqual(reveals, [[0, false], [1, false], [1, true]], 'the list is held from before the first log is added; the kept log is revealed with the batch\'s final reveal');
  assert.equal(fake.entries.size, 1);
  assert.deepEqual(pipeline.catalog.listLogs().map((l) => l.logName), ['first']);
  assert.equal(fake.stages.size, 0, 'the outputs not saved are released');
  assert.equal(statuses.at(-1), 'Import stopped. 1 saved log was kept.');
  // A later import goes on normally and finds the kept log.
  const next = await pipeline.importFiles([fileOf('first.gpx', 'a'), fileOf('second.gpx', 'b')]);
  assert.deepEqual([next.ok, next.added, next.existing], [true, 1, 1]);
});

test('an identity review that is cancelled stops the batch; earlier batches stay', async () => {
  const reviews = [];
  const { fake, pipeline } = pipelineWith(() => ({ rows: 5 }), {
    dialogs: { identityReview: { open: async (items) => { reviews.push(items); return reviews.length === 1 ? { items } : null; } } },
  });
  const first = await pipeline.importFiles([fileOf('Red-4.gpx', 'a')]);
  assert.equal(first.added, 1);
  assert.equal(reviews[0][0].teamName, 'Red');
  assert.equal(reviews[0][0].boatNumber, 4);
  const second = await pipeline.importFiles([fileOf('Blue-5.gpx', 'b')]);
  assert.deepEqual([second.ok, second.reason], [false, 'aborted']);
  assert.equal(fake.entries.size, 1);
  assert.equal(pipeline.catalog.listLogs().length, 1);
  assert.equal(fake.stages.size, 0);
});

test('a possible duplicate asks the user; a new log gets a free name', async () => {
  const asked = [];
  let choice = 'create_another';
  const { fake, pipeline } = pipelineWith(() => ({ rows: 5 }), {
    dialogs: {
      duplicate: { open: async (label, existing) => { asked.push([label, existing && existing.logName]); return { action: choice }; } },
      meta: { open: async () => ({ title: 'Race' }) },
    },
  });
  await pipeline.importFiles([fileOf('day.gpx', 'same bytes')]);
  // The same bytes under the same name are the same log.
  const same = await pipeline.importFiles([fileOf('day.gpx', 'same bytes')]);
  assert.equal(same.existing, 1);
  assert.deepEqual(asked, []);
  // The same bytes read another way (another file name) may be a duplicate: the user decides.
  const dup = await pipeline.importFiles([fileOf('day-copy.gpx', 'same bytes')]);
  assert.equal(dup.added, 1);
  assert.deepEqual(asked, [['Race', 'Race']]);
  assert.deepEqual(pipeline.catalog.listLogs().map((l) => l.logName).sort(), ['Race', 'Race (2)']);
  choice = 'skip';
  const skipped = await pipeline.importFiles([fileOf('day-other.gpx', 'same bytes')]);
  assert.equal(skipped.added, 0);
  assert.equal(pipeline.catalog.listLogs().length, 2);
  choice = 'cancel';
  const cancelled = await pipeline.importFiles([fileOf('day-third.gpx', 'same bytes')]);
  assert.deepEqual([cancelled.ok, cancelled.reason], [false, 'aborted']);
  assert.equal(pipeline.catalog.listLogs().length, 2);
  assert.equal(fake.entries.size, 2);
  assert.equal(fake.stages.size, 0);
});

test('a log saved without an import identity is a possible duplicate only of the same boat over an overlapping time', async () => {
  // USA, boat 2, on 2025-01-19 in Auckland; the catalogue knows it from the cache folder only.
  const day = Date.UTC(2025, 0, 19, 3, 6);
  const cases = [
    { name: 'another day, the same boat number', file: 'USA-2.csv', meta: { firstTs: Date.UTC(2025, 10, 15, 14), lastTs: Date.UTC(2025, 10, 15, 15) }, asked: false },
    { name: 'the same time, another boat', file: 'NZL-4.csv', meta: { firstTs: day + 60000, lastTs: day + 120000 }, asked: false },
    { name: 'the same time, another team with the same number', file: 'Red-2.csv', meta: { firstTs: day, lastTs: day + 60000 }, asked: false },
    { name: 'the same boat over an overlapping time', file: 'usa-2.csv', meta: { firstTs: day + 1800000, lastTs: day + 7200000 }, asked: true },
    { name: 'the same boat right after it', file: 'USA-2.csv', meta: { firstTs: day + 3600001, lastTs: day + 7200000 }, asked: false },
  ];
  for (const c of cases) {
    const asked = [];
    const { pipeline } = pipelineWith(() => ({ rows: 5, meta: c.meta }), {
      dialogs: { duplicate: { open: async (label, existing) => { asked.push(existing && existing.logName); return { action: 'skip' }; } } },
    });
    pipeline.catalog.addLog({ logName: 'USA', teamName: 'USA', boatNumber: 2, startTs: day, endTs: day + 3600000, cacheEntryName: 'old.sw2' });
    const result = await pipeline.importFiles([fileOf(c.file, `Timestamp,Lat,Lon\n${c.name}`)]);
    assert.deepEqual(asked, c.asked ? ['USA'] : [], c.name);
    assert.equal(result.added, c.asked ? 0 : 1, c.name);
    assert.equal(pipeline.catalog.listLogs().length, c.asked ? 1 : 2, c.name);
  }
});

test('a ZIP with a CSV and a PDF imports the CSV and reports the skipped item', async () => {
  const csv = new TextEncoder().encode('Time,Lat,Lon\n2024-01-01T00:00:00Z,46.5,6.6\n');
  const zip = zipOf([['logs/race.csv', csv], ['logs/notes.pdf', new TextEncoder().encode('%PDF-1.4')], ['logs/', new Uint8Array(0), { store: true }]], deflateRawSync);
  const { fake, statuses, pipeline } = pipelineWith(() => ({ rows: 1 }));
  const result = await pipeline.importFiles([fileOf('day.zip', zip)], { reason: 'file_drop' });
  assert.equal(result.added, 1);
  assert.deepEqual(result.skipped.map((s) => [s.archivePath, s.reason]), [['logs/notes.pdf', 'unsupported_type'], ['logs/', 'directory']]);
  assert.equal(statuses.at(-1), 'Imported 1 new log. 1 unsupported or empty item was skipped.');
  const parse = fake.calls.find((c) => c[0] === 'parseSource');
  assert.deepEqual(parse.slice(1), ['generic-track-csv', 'race.csv']);
  assert.equal(pipeline.catalog.listLogs()[0].originalFileName, 'race.csv');
});

test('archive entries are inflated with a cap; a damaged ZIP is refused with its message', async () => {
  const big = new Uint8Array(64 * 1024).fill(65);
  const lying = zipOf([['a.csv', big, { declaredSize: 100 }]], deflateRawSync);
  const [entry] = await listZipEntries(fileOf('x.zip', lying));
  await assert.rejects(readZipEntryBytes(fileOf('x.zip', lying), entry, { cap: 4096 }), /inflates past the 0 MiB limit/);
  assert.equal((await readZipEntryBytes(fileOf('x.zip', lying), entry, { cap: 1 << 20 })).byteLength, big.byteLength);

  const declared = zipOf([['b.csv', big]], deflateRawSync);
  const { candidates, skipped } = await buildImportCandidates([fileOf('y.zip', declared)], { cap: 4096 });
  assert.equal(candidates.length, 0);
  assert.match(skipped[0].reason, /^b\.csv inflates past the/);

  const whole = zipOf([['c.csv', big]], deflateRawSync);
  const truncated = whole.subarray(0, whole.byteLength - 30);
  await assert.rejects(listZipEntries(fileOf('t.zip', truncated)), { message: ZIP_DAMAGED_MESSAGE });
  const { fake, statuses, pipeline } = pipelineWith(() => ({ rows: 1 }));
  const result = await pipeline.importFiles([fileOf('t.zip', truncated)]);
  assert.deepEqual([result.ok, result.reason], [false, 'no_candidates']);
  assert.equal(statuses.at(-1), 'No supported sailing logs were found in the selected file. Choose SW2, TIW, VKX, CSV, GPX, KML, NMA/NMEA, VTK, FIT, or ZIP.');
  assert.equal(fake.entries.size, 0);
});

test('the import entry: empty lists, unsupported files, a missing cache and queued imports', async () => {
  const { statuses, pipeline } = pipelineWith(() => ({ rows: 1 }));
  assert.deepEqual(await pipeline.importFiles([]), { ok: false, reason: 'empty' });
  const one = await pipeline.importFiles([fileOf('notes.pdf', 'x')]);
  assert.equal(one.reason, 'no_candidates');
  assert.equal(statuses.at(-1), '\u201cnotes.pdf\u201d isn\'t a supported sailing log. Choose SW2, TIW, VKX, CSV, GPX, KML, NMA/NMEA, VTK, FIT, or ZIP.');
  const order = [];
  const a = pipeline.importFiles([fileOf('a.gpx', 'a')]).then(() => order.push('a'));
  const b = pipeline.importFiles([fileOf('b.gpx', 'b')]).then(() => order.push('b'));
  await Promise.all([a, b]);
  assert.deepEqual(order, ['a', 'b']);

  const noCache = createPageImportPipeline({ bridge: null, hostApplication: createFakeHostApplication(), setStatus: (s) => statuses.push(s), indexedDb: null });
  assert.deepEqual(await noCache.importFiles([fileOf('a.gpx', 'a')]), { ok: false, reason: 'cache_permission_denied' });
  assert.equal(statuses.at(-1), 'Tillerwise needs permission to save imported logs. Choose a writable log storage folder and try again.');
});

test('a run that stopped after writing the cache file is picked up: the file is reused, not rewritten', async () => {
  const first = pipelineWith(() => ({ rows: 7 }));
  await first.pipeline.importFiles([fileOf('kept.gpx', 'k')]);
  assert.equal(first.fake.entries.size, 1);
  const absentStats = () => first.fake.calls.filter((c) => c[0] === 'statEntry' && !c[2]);
  assert.deepEqual(absentStats(), [], 'no entry is looked at before it exists');
  const [entryName] = first.fake.entries.keys();
  // The catalogue was lost (a new page), the cache file stayed.
  const statuses = [];
  const again = createPageImportPipeline({ bridge: first.fake.bridge, hostApplication: createFakeHostApplication(), indexedDb: null, setStatus: (s) => statuses.push(s) });
  const result = await again.importFiles([fileOf('kept.gpx', 'k')]);
  assert.equal(result.added, 1);
  assert.deepEqual([...first.fake.entries.keys()], [entryName]);
  assert.equal(again.catalog.listLogs()[0].cacheEntryName, entryName);
  assert.equal(again.catalog.listLogs()[0].points, 7);
  assert.equal(first.fake.stages.size, 0);

  // Other bytes left under the entry: kept when they read, replaced when they do not. An entry
  // is looked at only once the commit has found it.
  for (const [left, rows] of [[{ rowsCount: 3, headerTitle: 'earlier' }, 3], [{ rowsCount: 0 }, 7]]) {
    first.fake.entries.set(entryName, left);
    first.fake.calls.length = 0;
    const later = createPageImportPipeline({ bridge: first.fake.bridge, hostApplication: createFakeHostApplication(), indexedDb: null });
    const answer = await later.importFiles([fileOf('kept.gpx', 'k')]);
    assert.equal(answer.added, 1);
    assert.equal(first.fake.entries.get(entryName).rowsCount, rows);
    assert.equal(first.fake.stages.size, 0);
    assert.deepEqual(absentStats(), []);
  }
});

test('after a batch the integrity results of its logs are handed on when one needs review', async () => {
  const shown = [];
  const { fake, statuses, pipeline } = pipelineWith(() => ({ rows: 20 }), { openIntegrityResults: (items) => shown.push(items) });
  const stage = fake.bridge.cache.stageSw2V4Import;
  let staged = 0;
  fake.bridge.cache.stageSw2V4Import = async (...args) => {
    const answer = await stage(...args);
    staged += 1;
    if (staged !== 1) return answer;
    const gap = { code: 'time_gap', severity: 'warning', startTs: 1, endTs: 2 };
    return { ...answer, logIntegrity: { contractName: 'TillerwiseLogIntegrityResult', contractVersion: 1, issues: [gap], maxSeverity: 'warning' } };
  };
  await pipeline.importFiles([fileOf('first.gpx', '<gpx a/>'), fileOf('second.gpx', '<gpx b/>')], { reason: 'file_drop' });
  assert.equal(statuses.at(-1), 'Imported 2 new logs. 1 log needs review.');
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(shown.length, 1);
  assert.deepEqual(shown[0].map((item) => [item.fileName, item.backend, item.result.issues.length]).sort(),
    [['first.gpx', 'import', 1], ['second.gpx', 'import', 0]]);

  // A clean batch opens nothing.
  await pipeline.importFiles([fileOf('third.gpx', '<gpx c/>')], { reason: 'file_drop' });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(shown.length, 1);
});

test('finishing a reservation is tried again after a passing failure', async () => {
  const { host, statuses, pipeline } = pipelineWith(() => ({ rows: 20 }));
  const dispatch = host.dispatch;
  let refused = 0;
  host.dispatch = async (command) => {
    if (command.type === 'finish-import-output' && refused < 2) {
      refused += 1;
      throw new Error('host busy');
    }
    return dispatch(command);
  };
  const result = await pipeline.importFiles([fileOf('late.gpx', '<gpx/>')], { reason: 'file_drop' });
  assert.equal(result.added, 1);
  assert.equal(refused, 2);
  assert.equal(host.dispatched.filter((c) => c.type === 'finish-import-output').length, 1);
  assert.equal(statuses.at(-1), 'Imported 1 new log.');
});

test('with appending chosen, one team\'s segments are saved as one log and a lone segment unchanged', async () => {
  const { fake, statuses, pipeline } = pipelineWith(() => ({ rows: 10 }), {
    dialogs: { meta: { open: async () => ({ mergeSameTeamSegments: true }) } },
  });
  const result = await pipeline.importFiles([
    fileOf('Red-4-morning.gpx', '<gpx 1/>'), fileOf('Red-4-afternoon.gpx', '<gpx 2/>'), fileOf('Blue-7.gpx', '<gpx 3/>'),
  ], { reason: 'file_drop' });
  assert.equal(result.added, 2, JSON.stringify(result));
  assert.equal(statuses.at(-1), 'Imported 2 new logs.');
  assert.deepEqual(fake.calls.filter((c) => c[0] === 'mergeSources').map((c) => c[1]), [['Red-4-morning.gpx', 'Red-4-afternoon.gpx']]);
  const logs = pipeline.catalog.listLogs();
  assert.deepEqual(logs.map((log) => [log.teamName, log.points]).sort(), [['Blue', 10], ['Red', 20]]);
  assert.equal(fake.entries.size, 2);
  assert.equal(fake.stages.size, 0, 'the segments\' own stages are released');

  // The same segments again are found as the appended log.
  const again = await pipeline.importFiles([fileOf('Red-4-morning.gpx', '<gpx 1/>'), fileOf('Red-4-afternoon.gpx', '<gpx 2/>')]);
  assert.equal(again.added, 0, JSON.stringify(again));
  assert.equal(again.existing, 1);
  assert.equal(fake.entries.size, 2);
});

test('a failed append is reported for the team and stores nothing', async () => {
  const { fake, failures, pipeline } = pipelineWith(() => ({ rows: 10 }), {
    dialogs: { meta: { open: async () => ({ mergeSameTeamSegments: true }) } },
  });
  fake.bridge.imports.mergeSources = async () => { throw new Error('segments overlap in time'); };
  const result = await pipeline.importFiles([fileOf('Red-4-a.gpx', '<gpx 1/>'), fileOf('Red-4-b.gpx', '<gpx 2/>')]);
  assert.equal(result.added, 0);
  assert.equal(result.failed, 2);
  assert.match(failures.at(-1)[1], /^Appending 2 source files failed: .*segments overlap in time/);
  assert.equal(fake.entries.size, 0);
  assert.equal(fake.stages.size, 0);
  assert.equal(pipeline.catalog.listLogs().length, 0);
});

test('a batch of .tiw files asks for no details and, without their importer, is refused per file; a CSV whose mapping review is cancelled is passed over', async () => {
  const asked = [];
  const reviewed = [];
  const { fake, statuses, failures, pipeline } = pipelineWith(() => ({ rows: 10 }), {
    dialogs: {
      meta: { open: async (...args) => { asked.push(args); return {}; } },
      csvMapping: { open: async (inspection, { fileName }) => { reviewed.push([inspection.state, fileName]); return null; } },
    },
  });
  const tiw = await pipeline.importFiles([fileOf('old-race.tiw', 'TIW1'), fileOf('older-race.tiw', 'TIW2')]);
  assert.deepEqual([tiw.added, tiw.failed], [0, 2]);
  assert.equal(asked.length, 0);
  assert.match(failures[0][1], /^legacy TIW import failed for old-race\.tiw: Native import parser required for legacy-tiw/);
  assert.equal(fake.entries.size, 0);
  failures.length = 0;

  fake.bridge.imports.inspectUniversalCsv = async () => ({ state: 'needs_review', proposal: null });
  const mixed = await pipeline.importFiles([fileOf('odd.csv', 'alpha,beta,gamma\n1,2,3\n'), fileOf('keep.gpx', '<gpx keep/>')]);
  assert.equal(asked.length, 1);
  assert.deepEqual(reviewed, [['needs_review', 'odd.csv']]);
  assert.equal(mixed.added, 1, JSON.stringify(mixed));
  assert.equal(mixed.failed, 0);
  assert.equal(failures.length, 0);
  assert.equal(statuses.at(-1), 'Imported 1 new log.');
  assert.equal(fake.entries.size, 1);
});

test('each imported SailGP CSV reaches the race review with the Library log it was saved as, new or already held; a skipped one does not', async () => {
  const reviews = [];
  const { pipeline } = pipelineWith(() => ({ rows: 6 }), { reviewSailGpCsvImports: async (files) => reviews.push(files),
    dialogs: { duplicate: { open: async () => ({ action: 'skip' }) } } });
  const csv = (boat) => fileOf(`${boat}.csv`, `BOAT,DATETIME,LATITUDE_GPS_unk,LONGITUDE_GPS_unk,TRK_LEG_NUM_unk\n${boat},2025-01-19 03:06:01,-36.8,174.7,1\n`);
  const reviewed = async (count) => {
    for (let i = 0; i < 100 && reviews.length < count; i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
    return reviews[count - 1];
  };
  const first = await pipeline.importFiles([csv('USA'), csv('ITA')], { reason: 'file_drop' });
  assert.equal(first.added, 2);
  const logIdOf = (fileName) => pipeline.catalog.listLogs().find((l) => l.originalFileName === fileName).logId;
  assert.deepEqual((await reviewed(1)).map((f) => [f.fileName, f.logIds]), [['USA.csv', [logIdOf('USA.csv')]], ['ITA.csv', [logIdOf('ITA.csv')]]]);
  // The race columns come read with each file (while its save waits for the program), as the
  // review would read them from its bytes.
  for (const file of reviews[0]) assert.deepEqual(file.raceColumns, readSailGpCsvRaceColumns(file.bytes));
  assert.deepEqual(reviews[0][0].raceColumns.columns.trk_leg_num_unk, [1]);
  const again = await pipeline.importFiles([csv('ITA')], { reason: 'file_drop' });
  assert.equal(again.existing, 1);
  assert.deepEqual((await reviewed(2)).map((f) => [f.fileName, f.logIds]), [['ITA.csv', [logIdOf('ITA.csv')]]]);
  // A file whose log was already held (no save) has its columns read too.
  assert.deepEqual(reviews[1][0].raceColumns, readSailGpCsvRaceColumns(reviews[1][0].bytes));
  // The same recording under another name, skipped as a duplicate: only the other file is reviewed.
  const copy = fileOf('ITA copy.csv', await csv('ITA').text());
  const skipped = await pipeline.importFiles([copy, csv('CAN')], { reason: 'file_drop' });
  assert.deepEqual([skipped.added, skipped.existing], [1, 1]);
  assert.deepEqual((await reviewed(3)).map((f) => f.fileName), ['CAN.csv']);
  await pipeline.importFiles([copy], { reason: 'file_drop' });
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(reviews.length, 3, 'a batch of skipped files alone has nothing to review');
});

test('a dropped SailGP CSV\'s bytes move to the race columns worker, and are read again from the file when the worker fails', async () => {
  const posted = [];
  let failing = false;
  // A worker that answers race columns as the import worker does (or fails), keeping what it was handed.
  const createWorker = () => {
    const worker = {
      onmessage: null, onerror: null, terminate() {},
      postMessage(message, transfer = []) {
        posted.push({ bytes: message.bytes, transfer });
        const moved = structuredClone(message, { transfer });
        setTimeout(() => {
          if (failing) worker.onmessage({ data: { type: 'error', requestId: message.requestId, error: 'worker failed' } });
          else answerSailGpRaceColumns(moved.requestId, moved.bytes, (reply) => worker.onmessage({ data: reply }));
        }, 0);
      },
    };
    return worker;
  };
  const reviews = [];
  let merge = false;
  const { pipeline } = pipelineWith(() => ({ rows: 2 }), {
    createWorker, reviewSailGpCsvImports: async (files) => reviews.push(files),
    dialogs: { meta: { open: async () => ({ mergeSameTeamSegments: merge }) } },
  });
  const text = 'BOAT,DATETIME,LATITUDE_GPS_unk,LONGITUDE_GPS_unk,TRK_LEG_NUM_unk\nUSA,2025-01-19 03:06:01.5,-36.8,174.7,2\n';
  const expected = readSailGpCsvRaceColumns(text);
  const reviewed = async (count) => {
    for (let i = 0; i < 100 && reviews.length < count; i += 1) await new Promise((resolve) => setTimeout(resolve, 5));
    return reviews[count - 1][0];
  };
  assert.equal((await pipeline.importFiles([fileOf('USA.csv', text)], { reason: 'file_drop' })).added, 1);
  const moved = await reviewed(1);
  assert.equal(posted.length, 1);
  assert.ok(posted[0].bytes instanceof Uint8Array);
  assert.deepEqual(posted[0].transfer, [posted[0].bytes.buffer]);
  assert.equal(posted[0].bytes.byteLength, 0, 'the page no longer holds the bytes');
  assert.deepEqual(Array.from(moved.raceColumns.columns.trk_leg_num_unk), expected.columns.trk_leg_num_unk);
  assert.deepEqual(Array.from(moved.raceColumns.columns.ts), expected.columns.ts);

  failing = true;
  assert.equal((await pipeline.importFiles([fileOf('ITA.csv', text.replace('USA,', 'ITA,'))], { reason: 'file_drop' })).added, 1);
  assert.deepEqual((await reviewed(2)).raceColumns, expected);
  // Where one team's segments are appended, the append reads the bytes again: they stay the page's.
  failing = false;
  merge = true;
  assert.equal((await pipeline.importFiles([fileOf('CAN.csv', text.replace('USA,', 'CAN,'))], { reason: 'file_drop' })).added, 1);
  assert.deepEqual(Array.from((await reviewed(3)).raceColumns.columns.trk_leg_num_unk), [2]);
  assert.deepEqual(posted.at(-1).transfer, []);
  assert.equal(reviews[2][0].bytes.byteLength, text.length);
});

test('where the program stages what it parses, each file takes one call and its log file does not cross back', async () => {
  const road = (options, extra = {}) => {
    const fake = createFakeBridge({ stageInParse: true, ...options });
    const statuses = [];
    const failures = [];
    const pipeline = createPageImportPipeline({
      bridge: fake.bridge, hostApplication: createFakeHostApplication(), indexedDb: null,
      setStatus: (line) => statuses.push(line), reportFileFailure: (label, message) => failures.push([label, message]), ...extra,
    });
    return { fake, statuses, failures, pipeline };
  };
  const event = { dialogs: { meta: { open: async () => ({ eventName: 'Spring  Cup' }) } } };
  const { fake, statuses, failures, pipeline } = road({
    parse: () => ({ rows: 12 }), rewriteOnCommit: true,
    stageError: (request) => (request.fileName === 'full.nmea' ? 'No space left on device' : null),
  }, event);
  const result = await pipeline.importFiles([fileOf('Red-3.gpx', '<gpx/>'), fileOf('full.nmea', '$GPRMC'), fileOf('b.nmea', '$GPGGA')]);
  assert.equal(result.added, 2);
  assert.equal(statuses.at(-1), 'Imported 2 new logs. 1 log could not be imported.');
  assert.deepEqual(failures, [['full.nmea', 'No space left on device']]);
  assert.deepEqual(fake.calls.map((c) => c[0]), ['parseSourceToStage', 'parseSourceToStage', 'parseSourceToStage'],
    'no separate stage, the metadata goes with the commit, and its answer stands for a look at the entry');
  assert.equal(fake.entries.size, 2);
  assert.deepEqual([...fake.entries.values()].map((meta) => meta.eventName), ['Spring Cup', 'Spring Cup']);
  assert.equal(fake.stages.size, 0);
  const red = pipeline.catalog.listLogs().find((log) => log.originalFileName === 'Red-3.gpx');
  assert.equal(red.points, 12);
  assert.equal(red.boatNumber, 3);
  // The staging the program reported counts as staging, not as the parse.
  assert.equal(result.timings[0].stageMs, 3);
  assert.ok(result.timings[0].nativeParseMs >= 0);

  // Stopped right after the call: the stages it made are aborted, nothing is saved.
  let stopped = null;
  stopped = road({ afterStage: () => stopped.pipeline.cancel() });
  const answer = await stopped.pipeline.importFiles([fileOf('late.gpx', '<gpx/>')]);
  assert.equal(answer.ok, false);
  assert.equal(stopped.fake.entries.size, 0);
  assert.equal(stopped.fake.stages.size, 0, 'no stage is left behind');

  // A program without these parses, stages and rewrites the saved file, as before.
  const older = road({}, event);
  older.fake.bridge.imports.parseSourceToStage = async () => {
    throw new Error('Command stage_import_source_native not found');
  };
  assert.equal((await older.pipeline.importFiles([fileOf('old.gpx', '<gpx/>')])).added, 1);
  assert.deepEqual(older.fake.calls.map((c) => c[0]), ['parseSource', 'stage', 'rewrite']);
  assert.equal([...older.fake.entries.values()][0].eventName, 'Spring Cup');
});

test('a staging parse\'s digest of the source stands for the page\'s own, and names the same source', async () => {
  const content = 'x'.repeat(1000);
  let answered = (request) => sha(Buffer.from(request.bytes));
  const fake = createFakeBridge({ stageInParse: true, sourceDigest: (request) => answered(request) });
  const pipeline = createPageImportPipeline({ bridge: fake.bridge, hostApplication: createFakeHostApplication(), indexedDb: null });
  const digest = SubtleCrypto.prototype.digest;
  let pageDigests = 0;
  SubtleCrypto.prototype.digest = function countSourceDigests(algorithm, data) {
    if (data.byteLength === content.length) pageDigests += 1;
    return digest.call(this, algorithm, data);
  };
  try {
    // The program's digest, none, and one that is not a digest: the same source each time.
    for (const [given, added, existing, digestsOnPage] of [
      [answered, 1, 0, 0], [() => null, 0, 1, 1], [() => 'ABC', 0, 1, 2],
    ]) {
      answered = given;
      const result = await pipeline.importFiles([fileOf('a.gpx', content)]);
      assert.deepEqual([result.added, result.existing, pageDigests], [added, existing, digestsOnPage]);
    }
  } finally {
    SubtleCrypto.prototype.digest = digest;
  }
  assert.deepEqual(pipeline.catalog.listLogs().map((log) => log.importIdentity.sourceSha256), [sha(content)]);
});

test('the staged files are rewritten with their metadata a few at once ahead of their commits, which then only promote them', async () => {
  const fake = createFakeBridge({ stageInParse: true, rewriteOnCommit: true, rewriteStages: true });
  const rewrite = fake.bridge.cache.rewriteSw2V4ImportStageMetadata;
  let inFlight = 0;
  let most = 0;
  fake.bridge.cache.rewriteSw2V4ImportStageMetadata = async (...args) => {
    inFlight += 1;
    most = Math.max(most, inFlight);
    await new Promise((resolve) => setTimeout(resolve, 10));
    inFlight -= 1;
    return rewrite(...args);
  };
  const commits = [];
  const commit = fake.bridge.cache.commitSw2V4ImportStage;
  fake.bridge.cache.commitSw2V4ImportStage = async (...args) => {
    commits.push(args.length > 2 ? 'with metadata' : 'as it stands');
    return commit(...args);
  };
  const pipeline = createPageImportPipeline({
    bridge: fake.bridge, hostApplication: createFakeHostApplication(), indexedDb: null,
    dialogs: { meta: { open: async () => ({ eventName: 'Spring Cup' }) } },
  });
  const names = ['a.gpx', 'b.gpx', 'c.gpx', 'd.gpx', 'e.gpx'];
  const result = await pipeline.importFiles(names.map((name) => fileOf(name, `<gpx ${name}/>`)));
  assert.equal(result.added, 5);
  assert.deepEqual([...fake.entries.values()].map((meta) => meta.eventName), names.map(() => 'Spring Cup'));
  assert.deepEqual(commits, names.map(() => 'as it stands'));
  assert.ok(most > 1, 'rewrites run together');
  assert.deepEqual(pipeline.catalog.listLogs().map((log) => log.originalFileName), names);
  assert.equal(fake.stages.size, 0);
});

test('a staged parse of a split log hands each split output its own stage; a stage short of the outputs is a failure', async () => {
  const split = (logName) => ({ providerId: 'kml', bytes: [], meta: { logName }, logName, splitKind: 'kml_folder' });
  const answerWith = (stages) => ({
    result: { native: true, providerId: 'kml', bytes: [], meta: {}, summary: {}, diagnostics: {}, splitOutputs: [split('boat'), split('pin')] },
    stages, stageError: null, parseMs: 10, stageMs: 6,
  });
  let answer = answerWith([{ stageId: 's1' }, { stageId: 's2' }]);
  const runtime = createDesktopImportRuntime({ bridge: { imports: {
    parseSource: async () => { throw new Error('not this road'); },
    parseSourceToStage: async () => answer,
    mergeSources: async () => null,
    analyzeSw2Integrity: async () => null,
  } } });
  const request = { providerId: 'KML', fileName: 'race.kml', bytes: [1, 2], stageOutputs: true };
  const result = await runtime.parseImportSource(request);
  assert.deepEqual(result.splitOutputs.map((o) => [o.logName, o.staged.stageId]), [['boat', 's1'], ['pin', 's2']]);
  assert.equal(result.staged, undefined);
  assert.deepEqual(result.stageTiming, { parseMs: 10, stageMs: 6 });
  answer = answerWith([{ stageId: 's3' }]);
  const short = await runtime.parseImportSource(request);
  assert.equal(short.stageError, 'Native import staged no log file for each output.');
  assert.deepEqual(short.strayStageIds, ['s3']);
  assert.ok(short.splitOutputs.every((o) => !o.staged));
  await assert.rejects(runtime.parseImportSource({ ...request, stageOutputs: false }), /not this road/);
});

test('a few parses are sent together, the next once any of them answers, and their outputs are saved in the files\' order; a stop while they run leaves no staged file', async () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 5));
  const road = (parse) => {
    const fake = createFakeBridge({ stageInParse: true, parse });
    const pipeline = createPageImportPipeline({ bridge: fake.bridge, hostApplication: createFakeHostApplication(), indexedDb: null });
    return { fake, pipeline };
  };
  const until = async (check) => {
    for (let i = 0; i < 100 && !check(); i += 1) await settle();
    await settle();
  };
  const held = [];
  const { fake, pipeline } = road((request) => new Promise((resolve) => held.push({ name: request.fileName, answer: () => resolve({ rows: 5 }) })));
  const n = PARSES_IN_FLIGHT;
  const names = Array.from({ length: n + 2 }, (_, i) => `${String.fromCharCode(97 + i)}.gpx`);
  const importing = pipeline.importFiles(names.map((name) => fileOf(name, `<gpx ${name}/>`)));
  await until(() => held.length >= n);
  assert.deepEqual(held.map((h) => h.name), names.slice(0, n), `${n} parses in flight, the next waits`);
  // A parse ahead that answers lets the next file go while the first still runs.
  held[n - 1].answer();
  await until(() => held.length > n);
  assert.deepEqual(held.map((h) => h.name), names.slice(0, n + 1));
  // Answers that come out of order are taken in the files' order.
  for (let i = n - 2; i >= 1; i -= 1) held[i].answer();
  await settle();
  held[0].answer();
  await until(() => held.length === names.length);
  held.slice(n).forEach((h) => h.answer());
  const result = await importing;
  assert.equal(result.added, names.length);
  assert.deepEqual(result.timings.map((t) => t.file), names);
  const logs = pipeline.catalog.listLogs();
  assert.deepEqual(result.logIds.map((id) => logs.find((l) => l.logId === id).originalFileName), names);
  assert.equal(fake.stages.size, 0);

  // Stopped while the parses run: what they staged once they answer is aborted.
  const late = [];
  const stopped = road(() => new Promise((resolve) => late.push(() => resolve({ rows: 5 }))));
  const run = stopped.pipeline.importFiles(names.map((name) => fileOf(name, `<gpx ${name}/>`)));
  await until(() => late.length >= n);
  stopped.pipeline.cancel();
  late.forEach((answer) => answer());
  const answer = await run;
  assert.equal(answer.ok, false);
  assert.equal(late.length, n);
  assert.equal(stopped.fake.entries.size, 0);
  assert.equal(stopped.fake.stages.size, 0, 'no stage is left behind');
});

test('a file that fails while others are read ahead is reported with its own error and the rest are imported in order', async () => {
  const unreadable = (name) => ({ ...fileOf(name, '<gpx/>'), arrayBuffer: async () => { throw new Error('gone'); } });
  const cases = [
    { what: 'its parse fails at once', fail: 1, file: (name) => fileOf(name, '$GPRMC'), parse: () => { throw new Error('NMEA has no valid rows'); },
      message: /NMEA import failed for b\.nmea: NMEA has no valid rows/ },
    { what: 'its parse fails after the later ones answered', fail: 0, file: (name) => fileOf(name, '$GPRMC'),
      parse: () => new Promise((resolve, reject) => setTimeout(() => reject(new Error('NMEA has no valid rows')), 40)),
      message: /NMEA import failed for a\.nmea: NMEA has no valid rows/ },
    { what: 'its bytes cannot be read', fail: 2, file: unreadable, message: /Unable to read c\.gpx/ },
  ];
  for (const { what, fail, file, parse, message } of cases) {
    const names = Array.from({ length: PARSES_IN_FLIGHT + 3 }, (_, i) => `${String.fromCharCode(97 + i)}.${i === fail && parse ? 'nmea' : 'gpx'}`);
    const fake = createFakeBridge({ stageInParse: true, parse: (request) => (request.fileName === names[fail] ? parse() : { rows: 5 }) });
    const failures = [];
    const pipeline = createPageImportPipeline({
      bridge: fake.bridge, hostApplication: createFakeHostApplication(), indexedDb: null,
      reportFileFailure: (label, text) => failures.push([label, text]),
    });
    const result = await pipeline.importFiles(names.map((name, i) => (i === fail ? file(name) : fileOf(name, `<gpx ${name}/>`))), { reason: 'file_drop' });
    assert.deepEqual([result.ok, result.added, result.failed], [true, names.length - 1, 1], what);
    assert.equal(failures.length, 1, what);
    assert.equal(failures[0][0], names[fail], what);
    assert.match(failures[0][1], message, what);
    const logs = pipeline.catalog.listLogs();
    assert.deepEqual(result.logIds.map((id) => logs.find((l) => l.logId === id).originalFileName), names.filter((_, i) => i !== fail), what);
    assert.equal(fake.stages.size, 0, what);
  }
});

test('the next output is reserved while an output commits, commits once that commit answered and joins the catalogue once the output before has finished; one of the same source waits; a failed catalogue save stops the batch and undoes the next output', async () => {
  const road = ({ persist = async () => ({ ok: true }) } = {}) => {
    const memory = createMemoryImportCatalog();
    const catalog = { ...memory, persist };
    const run = pipelineWith(() => ({ rows: 20 }), { catalog });
    const events = [];
    const dispatch = run.host.dispatch;
    let release = () => {};
    const gate = new Promise((resolve) => {
      release = resolve;
      setTimeout(resolve, 300);
    });
    run.host.dispatch = async (command) => {
      if (command.type === 'reserve-import-output') events.push(`reserve ${command.itemId}`);
      if (command.type !== 'finish-import-output') return dispatch(command);
      // The first output's finish is held until the next output's commit answered (or 300 ms).
      if (command.itemId === '0:0') await gate;
      const answer = await dispatch(command);
      events.push(`finished ${command.itemId} (${memory.listLogs().length} in the catalogue)`);
      return answer;
    };
    const commit = run.fake.bridge.cache.commitSw2V4ImportStage;
    let answered = 0;
    run.fake.bridge.cache.commitSw2V4ImportStage = async (...args) => {
      events.push('commit');
      await new Promise((resolve) => setTimeout(resolve, 20));
      const answer = await commit(...args);
      answered += 1;
      events.push(`committed (${memory.listLogs().length} in the catalogue)`);
      if (answered === 2) release();
      return answer;
    };
    return { ...run, events, memory };
  };

  const apart = road();
  const saved = await apart.pipeline.importFiles([fileOf('a.gpx', '<gpx a/>'), fileOf('b.gpx', '<gpx b/>')], { reason: 'file_drop' });
  assert.equal(saved.added, 2);
  assert.deepEqual(apart.events.filter((e) => e !== 'reserve 1:0'), ['reserve 0:0', 'commit', 'committed (0 in the catalogue)', 'commit',
    'committed (1 in the catalogue)', 'finished 0:0 (1 in the catalogue)', 'finished 1:0 (2 in the catalogue)']);
  assert.ok(apart.events.indexOf('reserve 1:0') < apart.events.indexOf('committed (0 in the catalogue)'), apart.events.join(', '));
  assert.deepEqual(saved.logIds.map((id) => apart.memory.findLog(id).originalFileName), ['a.gpx', 'b.gpx']);

  // The same bytes twice: the second is admitted once the first has finished, and reused.
  const same = road();
  const twice = await same.pipeline.importFiles([fileOf('a.gpx', '<gpx a/>'), fileOf('a copy.gpx', '<gpx a/>')], { reason: 'file_drop' });
  assert.equal(twice.added, 1);
  assert.deepEqual(same.events.slice(0, 4), ['reserve 0:0', 'commit', 'committed (0 in the catalogue)', 'finished 0:0 (1 in the catalogue)']);
  assert.equal(same.events[4], 'reserve 1:0');

  // An output whose commit fails is reported and the ones after it are saved in their turn.
  const refused = road();
  const commitOf = refused.fake.bridge.cache.commitSw2V4ImportStage;
  let commits = 0;
  refused.fake.bridge.cache.commitSw2V4ImportStage = async (...args) => {
    commits += 1;
    if (commits === 2) throw new Error('disk unplugged');
    return commitOf(...args);
  };
  const partly = await refused.pipeline.importFiles(['a.gpx', 'b.gpx', 'c.gpx'].map((name) => fileOf(name, `<gpx ${name}/>`)), { reason: 'file_drop' });
  assert.deepEqual([partly.ok, partly.added, partly.failed], [true, 2, 1]);
  assert.match(refused.failures[0][1], /disk unplugged/);
  assert.deepEqual(partly.logIds.map((id) => refused.memory.findLog(id).originalFileName), ['a.gpx', 'c.gpx']);
  assert.equal(refused.fake.stages.size, 0);

  const persisted = [];
  const failing = road({ persist: async (request) => {
    persisted.push(request && request.reason);
    throw new Error('disk full');
  } });
  const names = ['a.gpx', 'b.gpx', 'c.gpx', 'd.gpx'];
  const stopped = await failing.pipeline.importFiles(names.map((name) => fileOf(name, `<gpx ${name}/>`)), { reason: 'file_drop' });
  assert.deepEqual([stopped.ok, stopped.error], [false, 'Imported log catalogue could not be saved. Retry to continue.']);
  assert.equal(persisted.filter((reason) => reason === 'import_or_catalog_mutation').length, 1, 'one log\'s catalogue save');
  assert.deepEqual(failing.memory.listLogs().map((l) => l.originalFileName), ['a.gpx'], 'no later output joins the catalogue');
  assert.equal(failing.fake.entries.size, 1, 'a later output committed meanwhile is removed again');
  assert.ok(failing.events.filter((e) => e.startsWith('reserve')).length < names.length, 'the last output is not reached');
  assert.equal(failing.fake.stages.size, 0);
});
