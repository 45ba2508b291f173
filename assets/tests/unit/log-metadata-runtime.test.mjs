// The page's log metadata reader: identity keys and duplicate records, projections and their
// signatures, the open runtime entries and the time-zone warnings.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { catalogIdentitySignature, createLogMetadataRuntime, dedupeImportedLogs, importedLogIdentityKeys, getImportedCatalogRecordKey }
  from '../../js/services/session/log-metadata-runtime.mjs';

test('identity keys, record keys and the merge of duplicates', () => {
  const cached = { sourceType: 'file', cacheEntryName: 'Race.SW2', fileName: 'race.nmea', fileSize: 10, fileLastModified: 5, logName: 'Race one', timeZone: 'UTC' };
  const plain = { sourceType: 'file', fileName: 'RACE.nmea', fileSize: 10, fileLastModified: 5, logName: 'Other', timeZone: 'Europe/Paris', teamName: 'Blue', archived: true, archivedAt: 9 };
  assert.deepEqual(importedLogIdentityKeys(cached), ['ce:race.sw2', 'src:file|race.nmea|10|5']);
  assert.deepEqual(importedLogIdentityKeys({ fileName: 'a.tiw' }), ['src:file|a.tiw||', 'ce:a.tiw']);
  assert.deepEqual(importedLogIdentityKeys({ sourceType: 'vakaros', fileName: 'a' }), [], 'only file and influx records have identities');
  assert.equal(getImportedCatalogRecordKey(cached), 'src:file|race.nmea|10|5');
  assert.equal(getImportedCatalogRecordKey({ catalogKey: 'k', cacheEntryName: 'x' }), 'k');

  const { records, dropped } = dedupeImportedLogs([cached, { sourceType: 'file', cacheEntryName: 'z.sw2' }, plain]);
  assert.equal(dropped, 1);
  assert.equal(records.length, 2);
  assert.equal(records[0].logName, 'Race one', 'the kept record keeps its values');
  assert.equal(records[0].timeZone, 'Europe/Paris', 'a UTC zone is filled from the duplicate');
  assert.equal(records[0].teamName, 'Blue');
  assert.deepEqual([records[0].archived, records[0].archivedAt], [true, 9]);
});

test('projections are frozen deep copies of their fields and the identity signature is typed', () => {
  const meta = { logId: 'L1', logName: 'A', raceLines: { start: [1, 2] }, extra: 'not projected', timeZone: 'UTC' };
  const runtime = createLogMetadataRuntime({});
  const projection = runtime.buildRuntimeLogMetaSnapshot(meta, 'L1');
  assert.equal(projection.contractName, 'TillerwiseOpenRuntimeMetadataProjection');
  assert.equal(projection.contractVersion, 1);
  assert.ok(Object.isFrozen(projection) && Object.isFrozen(projection.raceLines) && Object.isFrozen(projection.raceLines.start));
  assert.equal(projection.extra, undefined);
  meta.raceLines.start[0] = 99;
  assert.equal(projection.raceLines.start[0], 1, 'a copy, not the live object');
  assert.equal(catalogIdentitySignature(null), '-');
  const signature = catalogIdentitySignature({ logId: 'ab', fileSize: -0, isOpen: true, archivedAt: new Date(0) });
  assert.ok(signature.startsWith('logId=s2:ab;sourceType=null;'), signature);
  assert.match(signature, /fileSize=n:-0;/);
  assert.match(signature, /isOpen=b:1;/);
  assert.match(signature, /archivedAt=o:Date;/);
});

test('open entries are rebuilt only when their signature changes; warnings are written once', () => {
  const lines = [];
  const catalog = [{ logId: 'L1', cacheEntryName: 'a.sw2', isOpen: true, timeZone: 'Europe/Paris', teamName: 'Blue' }];
  const metas = new Map([['L1', { logId: 'L1', teamName: 'Blue', timeZone: 'UTC' }]]);
  const store = { getOpenLogIds: () => [...metas.keys()], getMeta: (id) => metas.get(id), get: () => null };
  const runtime = createLogMetadataRuntime({ getCatalogLogs: () => catalog, getLeanStore: () => store,
    normalizeTimeZoneName: (raw, fallback) => (['Europe/Paris'].includes(raw) ? raw : fallback), debugLog: (line, level) => lines.push([line, level]) });
  const first = runtime.getOpenRuntimeEntries();
  assert.equal(runtime.getOpenRuntimeEntries(), first, 'unchanged inputs give the same entries');
  assert.equal(first[0].runtimeMeta.teamName, 'Blue');
  metas.set('L1', { logId: 'L1', teamName: 'Red', timeZone: 'UTC' });
  assert.notEqual(runtime.getOpenRuntimeEntries(), first, 'a new metadata object rebuilds them');
  runtime.invalidateOpenRuntimeCache();
  const again = runtime.getOpenRuntimeEntries();
  assert.equal(again[0].runtimeMeta.teamName, 'Red');
  // The windows list a log by its current title, else its id.
  assert.deepEqual([again[0].title, again[0].teamName], ['L1', 'Red']);
  metas.set('L1', { logId: 'L1', logName: 'Evening race', teamName: 'Red', timeZone: 'UTC' });
  assert.equal(runtime.getOpenRuntimeEntries()[0].title, 'Evening race');
  assert.equal(runtime.sharedOpenLogFieldValue([again[0], { runtimeMeta: { contractName: 'x', teamName: ' Red ' } }], 'teamName'), 'Red');

  for (let i = 0; i < 3; i += 1) {
    assert.equal(runtime.getRuntimeLogTimeZone(again[0]), 'UTC');
    assert.equal(runtime.getOpenLogFieldValue(again[0], 'notAField'), undefined);
  }
  assert.deepEqual(lines, [
    ['[timezone] runtime_catalog_mismatch logId=L1 runtime=UTC catalog=Europe/Paris', 'WARN'],
    ['[metadata] unknown_runtime_metadata_field field=notAField', 'WARN'],
  ]);
  assert.equal(runtime.normalizeTimeZone('Mars/Olympus'), 'UTC');
  assert.equal(runtime.getRuntimeLogLabel({ runtimeMeta: { contractName: 'x', teamName: '' } }), 'Unnamed');
});

test('open logs are named by their team, with a title that is no reader placeholder where two share it', () => {
  // A saved file can keep a reader's placeholder name beside the title the Library shows.
  const catalog = [
    { logId: 'L1', logName: 'irene-2014-06-11', isOpen: true },
    { logId: 'L2', logName: 'irene-2013-training', isOpen: true },
    { logId: 'L3', logName: 'No Title', isOpen: true },
    { logId: 'L4', logName: 'Evening race', isOpen: true },
  ];
  const metas = new Map([
    ['L1', { logId: 'L1', logName: 'No Title', teamName: 'Irene' }],
    ['L2', { logId: 'L2', logName: 'Training (edited)', teamName: 'Irene' }],
    ['L3', { logId: 'L3', logName: 'No Title', teamName: 'Rival' }],
    ['L4', { logId: 'L4', logName: 'No Title', teamName: '' }],
  ]);
  const store = { getOpenLogIds: () => [...metas.keys()], getMeta: (id) => metas.get(id), get: () => null };
  const runtime = createLogMetadataRuntime({ getCatalogLogs: () => catalog, getLeanStore: () => store });
  const entries = runtime.getOpenRuntimeEntries();
  assert.deepEqual(entries.map((e) => e.title), ['irene-2014-06-11', 'Training (edited)', 'No Title', 'Evening race']);
  assert.deepEqual(entries.map((e) => e.boatLabel), ['Irene · irene-2014-06-11', 'Irene · Training (edited)', 'Rival', 'Evening race']);
});
