// The Library's catalogue: thumbnail payload checks, record keys and merges, the reconcile
// with the cache folder's listing, and the persistence of records as deltas and snapshots.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { catalogKeyOf, mergeCatalogRecords, normalizeCatalogRecords, recordFromCacheEntry } from '../../js/app/catalog/library-catalog-records.mjs';
import { createLibraryCatalogRuntime, refreshStatusText } from '../../js/app/catalog/library-catalog-runtime.mjs';
import { createLibraryThumbnailPayloadRuntime, thumbnailFromFlatFields, validateLibraryThumbnailPayload } from '../../js/app/catalog/library-thumbnail-payload.mjs';
import { createImportedCatalogPersistenceRuntime } from '../../js/app/imported-catalog-persistence-runtime.js';
import { createImportCatalogAdapter } from '../../js/app/library-controller.mjs';

const payload = (fields) => ({ contractVersion: 1, schemaVersion: 1, algorithm: 'movement_lod_v1', maxPoints: 200, pointCount: 2,
  viewBoxWidth: 100, viewBoxHeight: 60, points: '0,0 100,60', ...fields });

test('a thumbnail payload is kept only when every rule holds', () => {
  const cases = [
    [{}, true],
    [{ pointCount: 1, points: '5,5' }, false],
    [{ maxPoints: 201 }, false],
    [{ maxPoints: 11 }, false],
    [{ points: '101,5 3,3' }, false],
    [{ points: '1,5' }, false],
    [{ points: '1,5 2,x' }, false],
    [{ viewBoxWidth: 120 }, false],
    [{ algorithm: 'other' }, false],
    [{ pointCount: 0, points: '' }, false],
    [{ pointCount: 0, points: '', emptyReason: 'no_positions' }, true],
  ];
  for (const [fields, valid] of cases) {
    assert.equal(validateLibraryThumbnailPayload(payload(fields)) !== null, valid, JSON.stringify(fields));
  }
  assert.equal(validateLibraryThumbnailPayload(payload({ source: 'embedded' })).source, 'embedded');
  assert.equal(validateLibraryThumbnailPayload(payload({ source: 'elsewhere' })).source, 'unknown');
});

test('flat thumbnail fields of old records and of log metadata become one payload', () => {
  const fromLatLon = thumbnailFromFlatFields({ thumbnailLatLon: [[50, 1], [50.01, 1.02], [50.02, 1.01]] }, 'embedded');
  assert.equal(fromLatLon.pointCount, 3);
  assert.equal(fromLatLon.maxPoints, 200);
  assert.equal(fromLatLon.source, 'embedded');
  for (const pair of fromLatLon.points.split(' ')) {
    const [x, y] = pair.split(',').map(Number);
    assert.ok(x >= 0 && x <= 100 && y >= 0 && y <= 60, pair);
  }
  assert.equal(thumbnailFromFlatFields({ thumbPoints: '4,4' }), null, 'one point is no track');
  // A log's own points text is kept as written: opening the log leaves its record as it was.
  assert.equal(thumbnailFromFlatFields({ thumbnailPoints: '96.0,48.2  95.4,48.4' }, 'embedded').points, '96.0,48.2 95.4,48.4');
  assert.equal(thumbnailFromFlatFields({ thumbnailPoints: '96.04,48.2 120,48.4' }).points, '96.0,48.2 100.0,48.4', 'out of the box: clamped');
  const long = Array.from({ length: 500 }, (_, i) => [10 + i * 0.001, 20 + Math.sin(i / 30) * 0.01]);
  assert.equal(thumbnailFromFlatFields({ thumbLatLon: long, thumbnailMaxPoints: 40 }).pointCount, 40);

  const { records, changed } = normalizeCatalogRecords([{ fileName: 'a.sw2', sourceType: 'file', boatNumber: '7', thumbPoints: '1,1 9,9',
    thumbnailPointCount: 2 }]);
  assert.ok(changed);
  assert.equal(records[0].cacheEntryName, 'a.sw2');
  assert.equal(records[0].boatNumber, 7);
  assert.equal(records[0].thumbnail.points, '1,1 9,9');
  assert.equal('thumbPoints' in records[0] || 'thumbnailPointCount' in records[0], false);
});

test('record keys follow their rules in order, and records of one entry merge', () => {
  assert.equal(catalogKeyOf({ catalogKey: '  import:abc ' }), 'import:abc');
  assert.equal(catalogKeyOf({ sourceType: 'File', fileName: 'Race.GPX', fileSize: 10, fileLastModified: 20.5 }), 'src:file|race.gpx|10|20.5');
  assert.equal(catalogKeyOf({ sourceType: 'file', fileName: 'Race.sw2', cacheEntryName: 'Race.SW2' }), 'cache:race.sw2');
  assert.equal(catalogKeyOf({ sourceType: 'upload', name: 'Race.csv', size: 10.4, lastModified: 99.6 }), 'file:upload|Race.csv|10|100');
  assert.equal(catalogKeyOf({ fileName: 'x' }), '');

  const { records } = mergeCatalogRecords([
    { cacheEntryName: 'Log.sw2', logName: 'First', teamName: '' },
    { cacheEntryName: 'log.SW2', logName: 'Second', teamName: 'Blue', eventName: 'Cup' },
  ]);
  assert.deepEqual(records, [{ cacheEntryName: 'Log.sw2', logName: 'First', teamName: 'Blue', eventName: 'Cup' }]);
});

function listingEntry(name, meta = {}, size = 100, lastModified = 1000) {
  return { entry_name: name, handle_name: name, file_meta: { name, file_name: name, cache_entry_name: name, size, last_modified: lastModified },
    meta: { headerTitle: '', firstTs: 1718100000000, lastTs: 1718103600000, ...meta } };
}

test('a refresh from the cache keeps a record whose saved copy vanished behind the page and says so', async () => {
  let entries = [listingEntry('a.sw2', { headerTitle: 'Alpha', teamName: 'Blue' }), listingEntry('b.sw2', { originalFileName: 'beta.gpx' })];
  const snapshots = [];
  const catalog = createLibraryCatalogRuntime({
    cache: { listEntryMeta: async () => ({ entries, scanned: entries.length, native: true }) },
    persistence: { persistCatalogRecordSnapshot: (records, options) => snapshots.push({ records, options }), persistCatalogMutation: () => true },
  });
  const first = await catalog.refreshFromCache();
  assert.deepEqual([first.added, first.updated, first.missing], [2, 0, 0]);
  assert.deepEqual(catalog.list().map((r) => [r.cacheEntryName, r.logName, r.catalogKey]).sort(),
    [['a.sw2', 'Alpha', 'cache:a.sw2'], ['b.sw2', 'beta', 'cache:b.sw2']]);
  assert.equal(snapshots.length, 1);
  assert.equal(refreshStatusText(first), 'Logs refreshed: 2 added, 0 updated, 0 removed.');

  entries = entries.filter((e) => e.entry_name !== 'b.sw2');
  const second = await catalog.refreshFromCache();
  assert.deepEqual([second.added, second.updated, second.removed, second.missing], [0, 0, 0, 1]);
  assert.equal(catalog.list().length, 2, 'the record stays');
  assert.equal(catalog.get('b.sw2').cacheMissing, true);
  assert.equal(refreshStatusText(second), 'Logs refreshed. 1 saved copies could not be found; their Library entries have been kept. '
    + 'Import the original files again to reopen them.');

  entries = [listingEntry('a.sw2', { headerTitle: 'Alpha renamed', teamName: 'Blue' }, 100, 2000)];
  const third = await catalog.refreshFromCache();
  assert.equal(third.updated, 1);
  assert.equal(catalog.get('a.sw2').logName, 'Alpha renamed');
  assert.equal(refreshStatusText({ ok: true, added: 0, updated: 0, removed: 0, missing: 0 }), 'Logs refreshed. Your Library entries have been kept.');
  assert.equal(refreshStatusText({ ok: false }), 'Logs could not be refreshed. Try again.');

  // An edit made in the session and not yet saved in the copy stays shown over the copy's title.
  const edited = createLibraryCatalogRuntime({ cache: { listEntryMeta: async () => ({ entries, scanned: entries.length, native: true }) },
    editedFieldsOf: (record) => (record.cacheEntryName === 'a.sw2' ? { logName: 'Alpha edited' } : null) });
  await edited.refreshFromCache();
  edited.upsert([{ ...edited.get('a.sw2'), logName: 'Alpha edited' }]);
  await edited.refreshFromCache();
  assert.equal(edited.get('a.sw2').logName, 'Alpha edited');
});

test('an import batch\'s logs are told to the list together: the first at once, the rest at the final reveal', () => {
  const catalog = createLibraryCatalogRuntime({});
  const told = [];
  catalog.subscribe((change) => told.push([change.type, ...(change.keys || [])]));
  const imports = createImportCatalogAdapter(catalog);
  const add = (name) => imports.addLog({ cacheEntryName: name, fileName: name, logName: name }, { catalogKey: `import:${name}` });
  const first = add('a.sw2');
  imports.revealLogs([first.logId], { batchId: 'import-1' });
  imports.revealLogs([add('b.sw2').logId], { batchId: 'import-1' });
  imports.revealLogs([add('c.sw2').logId], { batchId: 'import-1' });
  catalog.forget('c.sw2');
  assert.deepEqual(told, [['upsert', 'a.sw2'], ['delete', 'c.sw2']], 'a removal is told at once');
  assert.equal(catalog.list().length, 2, 'the catalogue holds the logs meanwhile');
  imports.revealLogs(['a.sw2', 'b.sw2'], { final: true });
  assert.deepEqual(told.at(-1), ['upsert', 'b.sw2', 'c.sw2']);
  imports.revealLogs([], { final: true });
  add('d.sw2');
  assert.deepEqual(told.at(-1), ['upsert', 'd.sw2'], 'after the batch a change is told at once');
  assert.equal(told.length, 4);
});

test('the records of a batch of opens are marked opening and back as one change each way', () => {
  const catalog = createLibraryCatalogRuntime({});
  catalog.upsert(['a.sw2', 'b.sw2', 'c.sw2'].map((name) => ({ cacheEntryName: name, fileName: name, logName: name })));
  const told = [];
  catalog.subscribe((change) => told.push([change.type, ...(change.keys || [change.key])]));
  assert.equal(catalog.markOpening(['a.sw2', 'gone.sw2', 'c.sw2'], true), 2);
  assert.deepEqual(catalog.list().map((r) => r.isOpening === true), [true, false, true]);
  catalog.markOpening(['a.sw2', 'c.sw2'], false);
  catalog.markOpening('b.sw2', true);
  assert.deepEqual(told, [['state', 'a.sw2', 'c.sw2'], ['state', 'a.sw2', 'c.sw2'], ['state', 'b.sw2']]);
  assert.deepEqual(catalog.list().map((r) => r.isOpening === true), [false, true, false]);
  assert.equal(catalog.markOpening([], true), 0);
  assert.equal(told.length, 3, 'an empty batch tells nothing');
});

test('a cache listing entry becomes a record with its name, date and thumbnail', () => {
  const record = recordFromCacheEntry(listingEntry('import-k.sw2', { originalFileName: 'race.gpx', boatNumber: 0, sailingClass: 'J70',
    thumbnailLatLon: [[50, 1], [50.01, 1.02]] }));
  assert.equal(record.logName, 'race');
  assert.equal(record.boatNumber, 1);
  assert.equal(record.startTs, 1718100000000);
  assert.equal(record.sailingClass, 'J70');
  assert.equal(record.thumbnail.source, 'embedded');
});

function fakeScheduler() {
  let next = 1;
  const timers = new Map();
  return {
    setTimeout: (fn, ms) => {
      timers.set(next, { fn, ms });
      return next++;
    },
    clearTimeout: (id) => timers.delete(id),
    pending: () => [...timers.values()],
    fire() {
      const list = [...timers.entries()];
      timers.clear();
      for (const [, t] of list) t.fn();
    },
  };
}

function fakeStore({ failPuts = 0 } = {}) {
  const calls = [];
  let puts = 0;
  const rows = new Map();
  return {
    calls,
    rows,
    rewriteCatalogRecords: async (records) => {
      calls.push(['rewrite', records.map((r) => r.catalogKey)]);
      rows.clear();
      for (const r of records) rows.set(r.catalogKey, r);
      return { ok: true, count: records.length };
    },
    putCatalogRecords: async (records) => {
      puts += 1;
      calls.push(['put', records.map((r) => r.catalogKey)]);
      if (puts <= failPuts) return { ok: false };
      for (const r of records) rows.set(r.catalogKey, r);
      return { ok: true, count: records.length };
    },
    deleteCatalogRecords: async (keys) => {
      calls.push(['delete', keys]);
      return { ok: true, count: keys.length };
    },
    readCatalogRecords: async () => [...rows.values()],
  };
}

function persistenceWith(store, extra = {}) {
  const legacy = [];
  const warnings = [];
  const runtime = createImportedCatalogPersistenceRuntime({
    keyOf: catalogKeyOf,
    normalizeRecords: normalizeCatalogRecords,
    thumbnailRuntime: createLibraryThumbnailPayloadRuntime(),
    store,
    putSetting: async (key, value) => legacy.push([key, value]),
    localStorage: { removeItem: (key) => legacy.push(['removed', key]) },
    debugLog: (line, level) => warnings.push([level, line]),
    ...extra,
  });
  return { runtime, legacy, warnings };
}

const settle = () => new Promise((done) => setImmediate(done));

test('catalogue persistence: deltas, deferred and debounced snapshots, batch fallback, restore', async () => {
  const keyed = (n) => Array.from({ length: n }, (_, i) => ({ catalogKey: `k${i}`, logName: `L${i}` }));

  // Three keyed logs updated for a location label: one delta of three records, no snapshot.
  let store = fakeStore();
  let scheduler = fakeScheduler();
  let { runtime } = persistenceWith(store, { scheduler });
  assert.equal(runtime.persistCatalogMutation('update', keyed(3), { reason: 'location_label_refresh' }), true);
  await settle();
  assert.deepEqual(store.calls, [['put', ['k0', 'k1', 'k2']]]);

  // Keyless logs: the warning and a full snapshot 2,500 ms later; a second one restarts the wait.
  store = fakeStore();
  scheduler = fakeScheduler();
  const catalogLogs = keyed(2);
  const made = persistenceWith(store, { scheduler, getCatalogLogs: () => catalogLogs });
  assert.equal(made.runtime.persistCatalogMutation('update', [{ logName: 'no key' }], { reason: 'location_label_refresh' }), false);
  assert.ok(made.warnings.some(([level, line]) => level === 'WARN' && line.includes('guard=small_mutation_full_snapshot')));
  made.runtime.persistCatalogMutation('update', [{ logName: 'no key' }], { reason: 'location_label_refresh' });
  assert.deepEqual(scheduler.pending().map((t) => t.ms), [2500]);
  scheduler.fire();
  assert.deepEqual(scheduler.pending().map((t) => t.ms), [250], 'the reason contains "location": debounced');
  scheduler.fire();
  await settle();
  assert.deepEqual(store.calls, [['rewrite', ['k0', 'k1']]]);

  // A "remove" batch is skipped; two failing delta attempts fall back to a full snapshot.
  store = fakeStore({ failPuts: 2 });
  ({ runtime } = persistenceWith(store, { getCatalogLogs: () => keyed(1) }));
  assert.deepEqual(await runtime.persistCatalogMutationBatch('remove', keyed(1)).then((a) => [a.ok, a.skipped, a.attempts]), [true, true, 0]);
  const fallback = await runtime.persistCatalogMutationBatch('add', keyed(1), { reason: 'import' });
  assert.deepEqual([fallback.ok, fallback.attempts, fallback.fallback], [true, 3, 'full_snapshot']);
  assert.deepEqual(store.calls.map(([kind]) => kind), ['put', 'put', 'rewrite']);

  // A reason with a blank is used with an underscore and debounced; "import_or_catalog_mutation"
  // written immediately goes at once.
  store = fakeStore();
  scheduler = fakeScheduler();
  ({ runtime } = persistenceWith(store, { scheduler }));
  assert.deepEqual(await runtime.persistImportedCatalogRecords(keyed(1), { reason: 'Import Batch' }), { queued: true });
  assert.equal((await runtime.persistImportedCatalogRecords(keyed(2), { reason: 'import_or_catalog_mutation', immediate: true })).ok, true);
  assert.deepEqual(store.calls, [['rewrite', ['k0', 'k1']]]);

  // Two records of one key are stored once, with the later one's fields.
  await runtime.rewriteImportedCatalogSnapshot([{ catalogKey: 'same', logName: 'old', teamName: 'T' }, { catalogKey: 'same', logName: 'new' }]);
  assert.deepEqual(store.rows.get('same'), { catalogKey: 'same', logName: 'new', teamName: 'T' });

  // Restoring from an empty store clears both legacy places.
  const empty = persistenceWith(fakeStore());
  assert.deepEqual(await empty.runtime.restoreImportedCatalogRecords(), { source: 'empty', records: [], changed: false });
  assert.deepEqual(empty.legacy, [['removed', 'tillerwise_imported_files_v1'], ['importedFileCatalog', []]]);
  const broken = persistenceWith({ readCatalogRecords: async () => { throw new Error('x'); } });
  await assert.rejects(broken.runtime.restoreImportedCatalogRecords(), /Catalog storage unavailable/);
  assert.throws(() => createImportedCatalogPersistenceRuntime({ keyOf: catalogKeyOf }), /Library thumbnail payload runtime/);
});
