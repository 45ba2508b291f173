// The storage registry, the restore coordinator's phases and status words, the legacy offline
// snapshot migration and the page exit.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  COORDINATED_ENTRIES,
  PERSISTENCE_REGISTRY,
  entry,
  findOwnerByStorageKey,
  validate,
} from '../../js/app/persistence/persistence-registry.mjs';
import {
  createLegacyOfflineSettingsRuntime,
  createPersistenceRestoreCoordinator,
  restoreOutcome,
  sanitizeReason,
  sanitizeToken,
} from '../../js/app/persistence/restore-coordinator.mjs';
import { createPageLifecycleRuntime } from '../../js/app/persistence/page-lifecycle-runtime.mjs';
import { createAppearancePrefsRuntime } from '../../js/app/shell/appearance-prefs-runtime.mjs';
import { memoryStorage } from './support/memory-storage.mjs';


test('the shipped registry validates and answers owners by key', () => {
  const result = validate();
  assert.deepEqual(result.errors, []);
  assert.equal(result.ok, true);
  assert.equal(result.entryCount, 45);
  assert.equal(findOwnerByStorageKey('IndexedDB:tillerwise-xml-course-library').id, 'xml-course-library');
  assert.equal(findOwnerByStorageKey('tiw:windowLayout:default:v1').id, 'window-shell');
  assert.equal(findOwnerByStorageKey('tiw:offlineSettingsSnapshot:v1'), null);
  assert.equal(COORDINATED_ENTRIES.length, 34);

  const broken = validate({
    coordinated: [
      entry({ id: 'a', owner: 'a', storageKey: 'k1', fields: ['f'] }),
      entry({ id: 'a', owner: 'a', storageKey: 'k1', fields: ['f', ''], restorePhase: 'late' }),
      entry({ id: 'c', storageKey: 'k3', restoreStrategy: 'independent-store', legacySources: [{}] }),
    ],
    independent: [],
    offlineFieldOwners: { wind: 'ghost' },
  });
  assert.equal(broken.ok, false);
  assert.deepEqual(broken.errors, [
    'a:invalid_restore_phase', 'a:duplicate_id:a', 'a:duplicate_storage_key:k1:a', 'a:duplicate_field:f:a', 'a:empty_field',
    'c:missing_owner', 'c:independent_phase_mismatch', 'c:legacy_0:missing_storage_key', 'offline_v1:wind:unknown_owner:ghost',
  ]);
});

const registry = (entries) => ({ contractName: 'TillerwiseAppPersistenceOwnership', contractVersion: 2, coordinatedEntries: entries });
const owners = [
  entry({ id: 'late-migrator', owner: 'x', storageKey: 'k:late', migrationOrder: 1000, restorePhase: 'layout' }),
  entry({ id: 'early', owner: 'x', storageKey: 'k:early', restorePhase: 'app', schemaVersion: 3 }),
  entry({ id: 'feature-thrower', owner: 'x', storageKey: 'k:feature' }),
  entry({ id: 'picker', owner: 'x', storageKey: 'k:picker', restorePhase: 'picker' }),
  entry({ id: 'orphan', owner: 'x', storageKey: 'k:orphan', restorePhase: 'layout' }),
];

test('the coordinator runs migrations by order, then each phase, and never stops at a failure', async () => {
  const order = [];
  const lines = [];
  const coordinator = createPersistenceRestoreCoordinator({
    registry: registry(owners),
    owners: {
      'late-migrator': {
        migrate: () => order.push('migrate late') && { status: 'migrated', sourceVersion: 0 },
        restore: () => order.push('restore late') && restoreOutcome(false),
      },
      early: {
        migrate: () => order.push('migrate early') && { status: 'defaulted', reason: 'legacy_snapshot_missing' },
        restore: async () => order.push('restore early') && { status: 'weird', sourceVersion: 2 },
      },
      'feature-thrower': { restore: () => { throw Object.assign(new Error('boom'), { code: 'disk\tgone now' }); } },
      picker: { restore: () => order.push('restore picker') && restoreOutcome({ status: 'rejected', reason: 'bad shape!' }) },
    },
    diagnostics: (line, level) => lines.push(`${level} ${line}`),
  });
  const summary = await coordinator.run({});
  assert.deepEqual(order, ['migrate early', 'migrate late', 'restore early', 'restore picker', 'restore late']);
  assert.deepEqual(summary.results.map((r) => [r.ownerId, r.phase, r.operation, r.status]), [
    ['early', 'migration', 'migrate', 'defaulted'],
    ['late-migrator', 'migration', 'migrate', 'migrated'],
    ['early', 'app', 'restore', 'restored'],
    ['feature-thrower', 'feature', 'restore', 'failed'],
    ['picker', 'picker', 'restore', 'rejected'],
    ['late-migrator', 'layout', 'restore', 'defaulted'],
    ['orphan', 'layout', 'restore', 'unavailable'],
  ]);
  assert.equal(summary.results[2].targetVersion, 3);
  assert.equal(summary.results[2].sourceVersion, 2);
  assert.equal(summary.results[3].reason, 'disk gone now');
  assert.equal(summary.results[4].reason, 'bad shape_');
  assert.equal(summary.results[6].reason, 'owner_not_registered');
  assert.deepEqual(summary.counts, { restored: 1, migrated: 1, defaulted: 2, rejected: 1, unavailable: 1, failed: 1 });
  assert.equal(summary.ok, false);
  assert.equal(summary.reused, false);
  assert.deepEqual(lines, [
    'DEBUG owner_result phase=migration owner=late-migrator operation=migrate status=migrated key=k:late sourceVersion=0 targetVersion=1',
    'ERROR owner_result phase=feature owner=feature-thrower operation=restore status=failed key=k:feature sourceVersion=-1 targetVersion=1 reason=disk gone now',
    'WARN owner_result phase=picker owner=picker operation=restore status=rejected key=k:picker sourceVersion=-1 targetVersion=1 reason=bad shape_',
    'WARN owner_result phase=layout owner=orphan operation=restore status=unavailable key=k:orphan sourceVersion=-1 targetVersion=1 reason=owner_not_registered',
    'WARN restore_summary ok=0 reused=0 restored=1 migrated=1 defaulted=2 rejected=1 unavailable=1 failed=1',
  ]);
  order.length = 0;
  const again = await coordinator.run({});
  assert.equal(again.reused, true);
  assert.deepEqual(order, []);
  assert.deepEqual(coordinator.runSync().results, summary.results);
});

test('runSync fails async owners, refuses re-entry, and concurrent runs share one', async () => {
  let inner = null;
  const sync = createPersistenceRestoreCoordinator({
    registry: registry([owners[1], owners[3]]),
    owners: {
      early: { restore: async () => true },
      picker: { restore: () => { try { sync.runSync(); } catch (error) { inner = error.message; } return true; } },
    },
  });
  const summary = sync.runSync();
  assert.deepEqual(summary.results.map((r) => [r.status, r.reason]), [['failed', 'async_owner_in_sync_restore'], ['restored', '']]);
  assert.equal(inner, 'sync_restore_reentry');

  let calls = 0;
  let release;
  const gate = new Promise((done) => { release = done; });
  const shared = createPersistenceRestoreCoordinator({
    registry: registry([owners[1]]),
    owners: { early: { restore: async () => { calls += 1; await gate; return true; } } },
  });
  const a = shared.run();
  const b = shared.run();
  assert.throws(() => shared.runSync(), /async_restore_in_progress/);
  release();
  assert.equal(await a, await b);
  assert.equal(calls, 1);
  assert.throws(() => createPersistenceRestoreCoordinator({ registry: registry([{ ...owners[0], restorePhase: 'late' }]) }),
    /invalid_restore_phase:late-migrator:late/);
});

test('result texts are sanitised', () => {
  assert.equal(sanitizeToken(''), '-');
  assert.equal(sanitizeToken('a b<>c'), 'a_b_c');
  assert.equal(sanitizeToken('x'.repeat(200)).length, 120);
  assert.equal(sanitizeReason('a\tb\n\n  c#d'), 'a b c_d');
  assert.equal(sanitizeReason('y'.repeat(300)).length, 180);
});

test('legacy offline fields move to their owners, and the snapshot goes when only metadata is left', () => {
  const missing = createLegacyOfflineSettingsRuntime({ storage: memoryStorage() });
  assert.deepEqual([missing.migrateField({ field: 'wind', apply: () => true }).status, missing.migrateField({ field: 'wind', apply: () => true }).reason],
    ['defaulted', 'legacy_snapshot_missing']);
  assert.equal(createLegacyOfflineSettingsRuntime({ storage: null }).migrateField({ field: 'w', apply: () => true }).reason, 'legacy_storage_unavailable');
  assert.equal(createLegacyOfflineSettingsRuntime({ storage: memoryStorage({ 'tiw:offlineSettingsSnapshot:v1': '{' }) })
    .migrateField({ field: 'w', apply: () => true }).reason, 'legacy_snapshot_invalid_json');

  const storage = memoryStorage({
    'tiw:offlineSettingsSnapshot:v1': JSON.stringify({ v: 2, savedAt: 1, wind: 12, timeStartPct: 5, timeEndPct: 'x', polarDotAlpha: 0.3 }),
  });
  const legacy = createLegacyOfflineSettingsRuntime({ storage });
  const written = [];
  const together = legacy.migrateFields({
    fields: ['wind', 'timeStartPct', 'timeEndPct', 'timeLockEnabled'],
    ownerId: 'analysis-session',
    targetVersion: 1,
    isValid: (value) => typeof value === 'object',
    apply: (value) => written.push(value) > 0,
  });
  assert.deepEqual([together.status, together.sourceVersion], ['migrated', 2]);
  assert.deepEqual(written, [{ wind: 12, timeStartPct: 5, timeEndPct: 'x' }]);
  assert.equal(legacy.removeIfOnlyMetadata().reason, 'legacy_snapshot_retained_fields_1');
  assert.equal(legacy.migrateField({ field: 'polarDotAlpha', isValid: (v) => typeof v === 'string', apply: () => true }).reason,
    'legacy_field_invalid_shape');
  assert.equal(legacy.migrateField({ field: 'polarDotAlpha', apply: async () => true }).reason, 'async_migration_not_supported');
  assert.equal(legacy.migrateField({ field: 'polarDotAlpha', apply: () => 'yes' }).reason, 'canonical_write_failed');
  assert.equal(legacy.migrateField({ field: 'polarDotAlpha', apply: () => true }).status, 'migrated');
  assert.deepEqual([legacy.removeIfOnlyMetadata().status, storage.map.has('tiw:offlineSettingsSnapshot:v1')], ['migrated', false]);
});

test('appearance: restore status words and the legacy migration', () => {
  const body = { classList: { set: new Set(), toggle(name, on) { if (on) this.set.add(name); else this.set.delete(name); } } };
  const cases = [
    [null, 'unavailable', 'canonical_storage_unavailable', false],
    [memoryStorage(), 'defaulted', undefined, false],
    [memoryStorage({ 'tiw:appearance:v1': '{oops' }), 'rejected', 'canonical_snapshot_invalid_json', false],
    [memoryStorage({ 'tiw:appearance:v1': '{"v":1,"appLightMode":"yes"}' }), 'rejected', 'canonical_snapshot_invalid_shape', false],
    [memoryStorage({ 'tiw:appearance:v1': '{"v":1,"appLightMode":true}' }), 'restored', undefined, true],
  ];
  for (const [storage, status, reason, light] of cases) {
    body.classList.set.clear();
    const appearance = createAppearancePrefsRuntime({ storage, body });
    const result = appearance.restorePersistenceState();
    assert.deepEqual([result.status, result.reason, body.classList.set.has('app-light')], [status, reason, light]);
  }

  const storage = memoryStorage({
    'tiw:exportScreenshots:v1': '{"appLightMode":true,"scale":2}',
    'tiw:offlineSettingsSnapshot:v1': '{"v":1,"appLightModeEnabled":false}',
  });
  const appearance = createAppearancePrefsRuntime({ storage, body });
  const migrated = appearance.migrateLegacyState({ legacyOffline: createLegacyOfflineSettingsRuntime({ storage }) });
  assert.equal(migrated.status, 'migrated');
  assert.deepEqual(JSON.parse(storage.getItem('tiw:appearance:v1')), { v: 1, appLightMode: true });
  assert.deepEqual(JSON.parse(storage.getItem('tiw:exportScreenshots:v1')), { scale: 2 });
});

test('page exit runs once, in phase order, recording failures and pending work', async () => {
  const published = [];
  const ran = [];
  let failLater;
  const logged = [];
  const lifecycle = createPageLifecycleRuntime({
    phases: {
      release: [{ name: 'core_model', run: () => ran.push('release') }],
      flush: [{ name: 'catalog', run: ({ eventType }) => ran.push(`flush ${eventType}`) }, () => ran.push('flush 2')],
      cancel: [{ name: 'timers', run: () => { throw new Error('no timers'); } }],
      dispose: [{ name: 'window_shell', run: () => new Promise((_, reject) => { failLater = reject; }) }],
    },
    publish: (snapshot) => published.push(snapshot),
    logError: (...args) => logged.push(args[0]),
  });
  const snapshot = lifecycle.handleExit('beforeunload');
  assert.deepEqual(ran, ['flush beforeunload', 'flush 2', 'release']);
  assert.deepEqual(snapshot.executed, ['flush:catalog', 'flush:flush_2', 'dispose:window_shell', 'release:core_model']);
  assert.deepEqual(snapshot.errors, [{ phase: 'cancel', name: 'timers', message: 'no timers' }]);
  assert.deepEqual(snapshot.pending, [{ phase: 'dispose', name: 'window_shell' }]);
  assert.equal(lifecycle.handleExit('pagehide'), snapshot);
  assert.equal(published.length, 1);
  failLater(new Error('late'));
  await new Promise((done) => setTimeout(done, 0));
  assert.deepEqual(logged, ['[page-lifecycle] dispose window_shell']);
  assert.equal(PERSISTENCE_REGISTRY.contractVersion, 2);
});

test('the log cache database without IndexedDB answers empty results, and the catalogue read fails', async () => {
  const { createLogCacheDbRuntime, fileCacheKey } = await import('../../js/app/persistence/log-cache-db.mjs');
  const db = createLogCacheDbRuntime({ indexedDb: undefined });
  assert.equal(await db.getSetting('folder'), undefined);
  assert.equal(await db.putSetting('folder', {}), false);
  assert.deepEqual(await db.putCatalogRecords([]), { ok: true, count: 0 });
  assert.deepEqual(await db.deleteCatalogRecords([' ', '']), { ok: true, count: 0 });
  assert.deepEqual(await db.putCatalogRecords([{ catalogKey: 'a' }]), { ok: false, count: 0 });
  await assert.rejects(db.readCatalogRecords(), /Catalog storage unavailable/);
  assert.equal(fileCacheKey({ name: 'a.sw2', size: 10, lastModified: 5 }), 'a.sw2|10|5');
  assert.deepEqual(db.getStoreNames(), ['logs', 'settings', 'importedCatalogRecords']);
  let opened = 0;
  const counting = createLogCacheDbRuntime({ indexedDb: { open() { opened += 1; throw new Error('x'); } } });
  assert.deepEqual(await counting.putCatalogRecords([{ catalogKey: '  ' }]), { ok: true, count: 0 });
  assert.equal(opened, 0, 'an empty put opens nothing');
});
