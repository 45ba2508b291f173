// The Library list's model and batch upkeep: stored sidebar preferences and their migration,
// grouping by title and by day, the group's main action and tracks, the background delete in
// chunks and archiving.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  activeFilterCount, DEFAULT_FILTERS, groupAction, groupDay, groupTracks, layoutRows, LEGACY_PREFS_KEY, loadLibraryPrefs, PREFS_KEY,
  presentationStateOf, queryFilters, recordsById,
} from '../../js/app/sidebar/library-list-model.mjs';
import { isDayKey } from '../../js/app/sidebar/library-list-runtime.mjs';
import { createLibraryCatalogRuntime } from '../../js/app/catalog/library-catalog-runtime.mjs';
import { memoryStorage } from './support/memory-storage.mjs';


test('sidebar preferences: defaults, the older key migrated once, bad values dropped', () => {
  assert.deepEqual(loadLibraryPrefs(memoryStorage()), { compactByTitleDay: true, compactDates: false, logTypeMode: 'all' });
  const old = memoryStorage({ [LEGACY_PREFS_KEY]: JSON.stringify({ compactByTitleDay: false, compactDates: true, logTypeMode: 'sailgp' }) });
  assert.deepEqual(loadLibraryPrefs(old), { compactByTitleDay: false, compactDates: true, logTypeMode: 'sailgp' });
  assert.deepEqual(old.keys(), [PREFS_KEY]);
  const bad = memoryStorage({ [PREFS_KEY]: JSON.stringify({ compactByTitleDay: 'yes', logTypeMode: 'influx' }), [LEGACY_PREFS_KEY]: '{"compactDates":true}' });
  assert.deepEqual(loadLibraryPrefs(bad), { compactByTitleDay: true, compactDates: false, logTypeMode: 'all' }, 'the current key wins');
  assert.deepEqual(presentationStateOf({ compactByTitleDay: false, compactDates: true, logTypeMode: 'all' }),
    { contractName: 'TillerwiseLibraryPresentationState', contractVersion: 1, compactByTitleDay: false, compactDates: true });
});

test('filters as the read takes them, and how many narrow the list', () => {
  const prefs = { compactByTitleDay: true, compactDates: false, logTypeMode: 'sailgp' };
  const filters = { ...DEFAULT_FILTERS, dateFrom: '2024-06-01', facets: { class: ['J70', 'ILCA'], team: [] } };
  assert.deepEqual(queryFilters(filters, prefs), { openState: 'all', showMarks: false, archivedView: false, logType: 'sailgp',
    facets: { class: ['J70', 'ILCA'] }, dateFrom: '2024-06-01' });
  assert.equal(activeFilterCount(filters, prefs), 4);
  assert.equal(activeFilterCount(DEFAULT_FILTERS, { ...prefs, logTypeMode: 'all' }), 0);
  for (const [value, valid] of [['2024-02-29', true], ['2023-02-29', false], ['2024-6-01', false], ['', false]]) {
    assert.equal(isDayKey(value), valid, value);
  }
});

const rec = (key, title, extra = {}) => ({ cacheEntryName: key, logName: title, ...extra });

test('grouping by title joins one day\'s logs of one trimmed title; days collapse unless a filter is on', () => {
  const records = [rec('a', 'Race 1'), rec('b', 'Race 1 '), rec('c', 'Practice'), rec('d', 'Race 1'), rec('e', 'Race 1')];
  const byId = recordsById(records);
  assert.deepEqual(groupDay('2024-06-11', ['a', 'c', 'b'], byId).map((i) => (i.kind === 'group' ? i.ids : i.id)), [['a', 'b'], 'c']);
  assert.deepEqual(groupDay('2024-06-11', ['a', 'c', 'b'], byId, { groupByTitle: false }).map((i) => i.id), ['a', 'c', 'b']);
  const sections = [{ dateKey: '2024-06-11', ids: ['a', 'c', 'b'] }, { dateKey: '2024-06-10', ids: ['d'] }, { dateKey: '2024-06-09', ids: ['e', 'gone'] }];
  const plain = layoutRows(sections, byId);
  assert.deepEqual(plain.rows.map((r) => [r.kind, r.top, r.height]), [
    ['day', 0, 46], ['group', 46, 78], ['log', 124, 78], ['day', 202, 46], ['log', 248, 78], ['day', 326, 46], ['log', 372, 78],
  ]);
  assert.equal(plain.height, 450);
  const expanded = layoutRows(sections, byId, { expandedGroups: new Set([plain.rows[1].key]) });
  assert.deepEqual(expanded.rows.slice(1, 4).map((r) => [r.kind, r.id ?? r.ids, r.member === true]), [['group', ['a', 'b'], false],
    ['log', 'a', true], ['log', 'b', true]]);
  const collapsed = layoutRows(sections, byId, { collapseDays: true, expandedDays: new Set(['2024-06-10']) });
  assert.deepEqual(collapsed.rows.map((r) => [r.kind, r.dateKey ?? r.id, r.open]), [['day', '2024-06-11', false], ['day', '2024-06-10', true],
    ['log', 'd', undefined], ['day', '2024-06-09', false]]);
  assert.equal(layoutRows(sections, byId, { collapseDays: true, filtered: true }).rows.filter((r) => r.kind !== 'day').length, 4);
});

test('a group opens its closed members, or closes all when all are open; it draws up to sixteen tracks', () => {
  const open = { cacheEntryName: 'a', isOpen: true };
  const closed = { cacheEntryName: 'b' };
  assert.deepEqual(groupAction([open, closed]), { action: 'open', records: [closed] });
  assert.deepEqual(groupAction([open, { ...closed, isOpen: true }]), { action: 'close', records: [open, { ...closed, isOpen: true }] });
  const many = Array.from({ length: 20 }, (_, i) => ({ thumbnail: { points: `${i},0 ${i},60` } }));
  const tracks = groupTracks([{ thumbnail: null }, ...many]);
  assert.equal(tracks.length, 16);
  assert.deepEqual([tracks[0].opacity, tracks[1].opacity, tracks[0].points], [0.95, 0.56, '0,0 0,60']);
});

function catalogWithRecords(count, { failing = new Set() } = {}) {
  const removed = [];
  const cache = {
    listEntryMeta: async () => ({ entries: Array.from({ length: count }, (_, i) => ({ entry_name: `log-${i}.sw2`, meta: { headerTitle: `Log ${i}`, firstTs: 1718100000000 + i, rowsCount: 5 }, file_meta: { size: 10, last_modified: 1 } })) }),
    removeEntry: async (name) => {
      if (failing.has(name)) throw new Error('busy');
      removed.push(name);
    },
  };
  const deltas = [];
  const persistence = { persistCatalogMutation: (type, logs, { reason }) => deltas.push([type, logs.length, reason]), persistCatalogRecordSnapshot: () => {} };
  return { catalog: createLibraryCatalogRuntime({ cache, persistence, now: () => 42 }), removed, deltas };
}

test('the background delete removes the records first, then the saved copies in chunks, counting failures', async () => {
  const { catalog, removed, deltas } = catalogWithRecords(30, { failing: new Set(['log-7.sw2']) });
  await catalog.refreshFromCache();
  const statuses = [];
  let recordsWhenCopiesGo = null;
  const keys = catalog.list().map((r) => r.cacheEntryName);
  const result = await catalog.deleteRecordsInBackground(keys, {
    chunkSize: 2, setStatus: (line, isError = false) => statuses.push([line, isError]),
    yieldToPage: async () => {
      if (recordsWhenCopiesGo === null) recordsWhenCopiesGo = catalog.list().length;
    },
  });
  assert.deepEqual(result, { ok: false, deleted: 29, failed: 1, removed: 30 });
  assert.equal(recordsWhenCopiesGo, 0);
  assert.equal(removed.length, 29);
  assert.deepEqual(deltas.at(-1), ['remove', 30, 'library_delete']);
  assert.equal(statuses[0][0], 'Deleting 30 logs in background...');
  assert.deepEqual(statuses.slice(1, -1).map(([line]) => line), ['Deleting logs cache: 13% (4/30)...', 'Deleting logs cache: 27% (8/30)...',
    'Deleting logs cache: 40% (12/30)...', 'Deleting logs cache: 53% (16/30)...', 'Deleting logs cache: 67% (20/30)...',
    'Deleting logs cache: 80% (24/30)...', 'Deleting logs cache: 93% (28/30)...', 'Deleting logs cache: 100% (30/30)...'], 'a chunk holds at least 4');
  assert.deepEqual(statuses.at(-1), ['Deleted 30 logs. Cache removed 29, cache failures 1.', true]);

  const open = catalogWithRecords(3);
  await open.catalog.refreshFromCache();
  open.catalog.markOpen('log-1.sw2', 'log-1');
  const refused = await open.catalog.deleteRecordsInBackground(['log-1.sw2', 'log-2.sw2'], { closeLogs: async () => ({ failed: ['log-1'] }) });
  assert.equal(refused.reason, 'close_failed');
  assert.equal(open.catalog.list().length, 3, 'nothing is deleted when an open log does not close');
});

test('archiving sets the flag and time once; restoring clears both', async () => {
  const { catalog, deltas } = catalogWithRecords(2);
  await catalog.refreshFromCache();
  assert.equal(catalog.setArchived(['log-0.sw2', 'LOG-1.sw2'], true).length, 2);
  assert.deepEqual(catalog.list().map((r) => [r.archived, r.archivedAt]), [[true, 42], [true, 42]]);
  assert.deepEqual(deltas.at(-1), ['update', 2, 'sidebar_archive_logs']);
  assert.equal(catalog.setArchived(['log-0.sw2'], true).length, 0, 'already archived');
  assert.equal(catalog.setArchived(['log-0.sw2'], false).length, 1);
  assert.deepEqual([catalog.get('log-0.sw2').archived, catalog.get('log-0.sw2').archivedAt], [false, null]);
  assert.deepEqual(deltas.at(-1), ['update', 1, 'sidebar_restore_logs']);
});
