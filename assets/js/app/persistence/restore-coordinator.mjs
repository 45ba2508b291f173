// The restore coordinator: runs every preference owner of the storage registry through the
// migration phase and then the restore phases, in a fixed order, never stopping at a failing
// owner; and the one-time migration of the old combined offline settings snapshot.

import { OFFLINE_METADATA_FIELDS, OFFLINE_SNAPSHOT_KEY, RESTORE_PHASES } from './persistence-registry.mjs';

export const RESTORE_STATUSES = Object.freeze(['restored', 'migrated', 'defaulted', 'rejected', 'unavailable', 'failed']);
const RESULT_CONTRACT = 'TillerwisePersistenceRestoreResult';

export function sanitizeToken(value) {
  const text = String(value === undefined || value === null ? '' : value).replace(/[^A-Za-z0-9_.:/-]+/g, '_').slice(0, 120);
  return text === '' ? '-' : text;
}

export function sanitizeReason(value) {
  return String(value === undefined || value === null ? '' : value)
    .replace(/[\t\r\n]/g, ' ')
    .replace(/ {2,}/g, ' ')
    .replace(/[^A-Za-z0-9_.:/ -]/g, '_')
    .slice(0, 180);
}

const isThenable = (value) => Boolean(value) && typeof value.then === 'function';
const versionOf = (value) => (Number.isInteger(value) && value >= 0 ? value : undefined);

function normalizeResult(raw, item, phase, operation) {
  const given = raw && typeof raw === 'object' ? raw : {};
  let status = given.status;
  if (!RESTORE_STATUSES.includes(status)) status = operation === 'migrate' ? 'migrated' : 'restored';
  const result = {
    ownerId: sanitizeToken(item.id),
    phase: sanitizeToken(phase),
    operation: sanitizeToken(operation),
    status: sanitizeToken(status),
    storageKey: sanitizeToken(given.storageKey !== undefined ? given.storageKey : item.storageKey),
    sourceVersion: versionOf(given.sourceVersion),
    targetVersion: versionOf(given.targetVersion) !== undefined ? given.targetVersion : item.schemaVersion,
    reason: given.reason === undefined || given.reason === null ? '' : sanitizeReason(given.reason),
  };
  return result;
}

function failedResult(error, item, phase, operation) {
  const reason = (error && (error.code || error.name !== 'Error' && error.name || error.message)) || 'owner_failed';
  return normalizeResult({ status: 'failed', reason: typeof error === 'string' ? error : reason }, item, phase, operation);
}

function publishDiagnostics(diagnostics, result) {
  const noteworthy = result.status === 'failed' || result.status === 'rejected' || result.status === 'unavailable'
    || (result.status === 'migrated' && (result.sourceVersion !== result.targetVersion || result.reason !== ''));
  if (!noteworthy) return;
  const level = result.status === 'failed' ? 'ERROR' : result.status === 'rejected' || result.status === 'unavailable' ? 'WARN' : 'DEBUG';
  const fields = [
    `phase=${result.phase}`, `owner=${result.ownerId}`, `operation=${result.operation}`, `status=${result.status}`,
    `key=${result.storageKey}`, `sourceVersion=${result.sourceVersion === undefined ? -1 : result.sourceVersion}`,
    `targetVersion=${result.targetVersion === undefined ? -1 : result.targetVersion}`,
  ];
  if (result.reason) fields.push(`reason=${result.reason}`);
  diagnostics(`owner_result ${fields.join(' ')}`, level, result);
}

export function createPersistenceRestoreCoordinator({ registry, owners = {}, diagnostics = () => {} } = {}) {
  const entries = Array.isArray(registry && registry.coordinatedEntries) ? registry.coordinatedEntries : [];
  for (const item of entries) {
    if (!RESTORE_PHASES.includes(item.restorePhase)) throw new Error(`invalid_restore_phase:${item.id}:${item.restorePhase}`);
  }
  const ownerFor = (item) => (owners instanceof Map ? owners.get(item.id) : owners[item.id]) || null;
  const migrations = entries
    .map((item, index) => ({ item, index }))
    .sort((a, b) => a.item.migrationOrder - b.item.migrationOrder || a.index - b.index)
    .map(({ item }) => item);

  let summary = null;
  let running = null;
  let syncDepth = 0;

  const report = (message, level, result) => {
    try {
      diagnostics(message, level, result);
    } catch {
      // diagnostics never stop a restore
    }
  };

  // The steps of a run: each answers a raw result (or a promise of one in an asynchronous run).
  function steps() {
    const list = [];
    for (const item of migrations) {
      const owner = ownerFor(item);
      if (!owner || typeof owner.migrate !== 'function') continue;
      list.push({ item, phase: 'migration', operation: 'migrate', call: (context) => owner.migrate(context, { ...item }, 'migration', 'migrate') });
    }
    for (const phase of RESTORE_PHASES.slice(1)) {
      for (const item of entries) {
        if (item.restorePhase !== phase) continue;
        const owner = ownerFor(item);
        if (!owner || typeof owner.restore !== 'function') {
          list.push({ item, phase, operation: 'restore', call: () => ({ status: 'unavailable', reason: 'owner_not_registered' }) });
          continue;
        }
        list.push({ item, phase, operation: 'restore', call: (context) => owner.restore(context, { ...item }, phase, 'restore') });
      }
    }
    return list;
  }

  function finish(results) {
    const counts = Object.fromEntries(RESTORE_STATUSES.map((status) => [status, 0]));
    for (const result of results) counts[result.status] = (counts[result.status] || 0) + 1;
    summary = {
      contractName: RESULT_CONTRACT,
      contractVersion: 1,
      registryContractName: registry && registry.contractName,
      registryContractVersion: registry && registry.contractVersion,
      reused: false,
      results,
      counts,
      ok: counts.failed === 0,
    };
    const line = [`ok=${summary.ok ? 1 : 0}`, 'reused=0', ...RESTORE_STATUSES.map((status) => `${status}=${counts[status]}`)].join(' ');
    report(`restore_summary ${line}`, summary.ok ? 'INFO' : 'WARN', summary);
    return copySummary(false);
  }

  function copySummary(reused) {
    const copy = JSON.parse(JSON.stringify(summary));
    copy.reused = reused;
    return copy;
  }

  function record(results, step, result) {
    results.push(result);
    publishDiagnostics(report, result);
  }

  async function run(context = {}) {
    if (summary) return copySummary(true);
    if (running) return running;
    running = (async () => {
      const results = [];
      for (const step of steps()) {
        let result;
        try {
          result = normalizeResult(await step.call(context), step.item, step.phase, step.operation);
        } catch (error) {
          result = failedResult(error, step.item, step.phase, step.operation);
        }
        record(results, step, result);
      }
      return finish(results);
    })();
    try {
      return await running;
    } finally {
      running = null;
    }
  }

  function runSync(context = {}) {
    if (summary) return copySummary(true);
    if (running) throw new Error('async_restore_in_progress');
    if (syncDepth > 0) throw new Error('sync_restore_reentry');
    syncDepth += 1;
    try {
      const results = [];
      for (const step of steps()) {
        let result;
        try {
          const raw = step.call(context);
          if (isThenable(raw)) {
            raw.then(undefined, () => {});
            result = normalizeResult({ status: 'failed', reason: 'async_owner_in_sync_restore' }, step.item, step.phase, step.operation);
          } else {
            result = normalizeResult(raw, step.item, step.phase, step.operation);
          }
        } catch (error) {
          result = failedResult(error, step.item, step.phase, step.operation);
        }
        record(results, step, result);
      }
      return finish(results);
    } finally {
      syncDepth -= 1;
    }
  }

  return Object.freeze({
    run,
    runSync,
    isComplete: () => summary !== null,
    getSummary: () => (summary ? copySummary(summary.reused) : null),
  });
}

// Turns what an owner's restore callback answered into a result.
export function restoreOutcome(answer, unavailableReason) {
  if (answer === undefined && unavailableReason) return { status: 'unavailable', reason: unavailableReason };
  if (answer && typeof answer === 'object' && typeof answer.status === 'string') return answer;
  if (answer === true) return { status: 'restored' };
  if (answer === false || answer === undefined || answer === null) return { status: 'defaulted' };
  return { status: 'restored' };
}

// The legacy offline settings snapshot: fields are migrated to their owners' own records and
// then removed from it.
export function createLegacyOfflineSettingsRuntime({ storage = null, key = OFFLINE_SNAPSHOT_KEY } = {}) {
  const answer = (status, reason, sourceVersion, extra = {}) => ({ status, reason, storageKey: key, sourceVersion, ...extra });

  function readSnapshot() {
    if (!storage) return { result: answer('unavailable', 'legacy_storage_unavailable') };
    let text;
    try {
      text = storage.getItem(key);
    } catch {
      return { result: answer('failed', 'legacy_read_failed') };
    }
    if (text === null || text === undefined) return { result: answer('defaulted', 'legacy_snapshot_missing') };
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return { result: answer('rejected', 'legacy_snapshot_invalid_json', 1) };
    }
    if (!value || typeof value !== 'object' || Array.isArray(value)) return { result: answer('rejected', 'legacy_snapshot_invalid_shape', 1) };
    return { snapshot: value, sourceVersion: Number.isInteger(value.v) && value.v >= 0 ? value.v : 1 };
  }

  function migrateFields(definition = {}) {
    const fields = Array.isArray(definition.fields) ? definition.fields : definition.field ? [definition.field] : [];
    const single = !Array.isArray(definition.fields);
    if (fields.length === 0 || typeof definition.apply !== 'function') return answer('rejected', 'invalid_migration_definition');
    const read = readSnapshot();
    if (read.result) return read.result;
    const { snapshot, sourceVersion } = read;
    const present = fields.filter((field) => Object.prototype.hasOwnProperty.call(snapshot, field));
    if (present.length === 0) return answer('defaulted', 'legacy_field_missing', sourceVersion);
    let value = single ? snapshot[present[0]] : Object.fromEntries(present.map((field) => [field, snapshot[field]]));
    const isValid = typeof definition.isValid === 'function' ? definition.isValid : () => true;
    const target = { targetVersion: definition.targetVersion };
    if (!isValid(value)) return answer('rejected', 'legacy_field_invalid_shape', sourceVersion, target);
    if (typeof definition.resolve === 'function') {
      value = definition.resolve(value);
      if (!isValid(value)) return answer('rejected', 'legacy_field_invalid_shape', sourceVersion, target);
    }
    let applied;
    try {
      applied = definition.apply(value);
    } catch {
      return answer('failed', 'canonical_write_failed', sourceVersion, target);
    }
    if (isThenable(applied)) {
      applied.then(undefined, () => {});
      return answer('failed', 'async_migration_not_supported', sourceVersion, target);
    }
    if (applied !== true) return answer('failed', 'canonical_write_failed', sourceVersion, target);
    for (const field of present) delete snapshot[field];
    try {
      storage.setItem(key, JSON.stringify(snapshot));
    } catch {
      return answer('migrated', 'legacy_scrub_failed_retry_safe', sourceVersion, target);
    }
    return answer('migrated', '', sourceVersion, target);
  }

  function removeIfOnlyMetadata(metadataFields = OFFLINE_METADATA_FIELDS) {
    const read = readSnapshot();
    if (read.result) return read.result;
    const remaining = Object.keys(read.snapshot).filter((field) => !metadataFields.includes(field));
    if (remaining.length > 0) return answer('defaulted', `legacy_snapshot_retained_fields_${remaining.length}`, read.sourceVersion);
    try {
      storage.removeItem(key);
    } catch {
      return answer('failed', 'legacy_delete_failed', read.sourceVersion);
    }
    return answer('migrated', 'legacy_snapshot_deleted', read.sourceVersion);
  }

  return Object.freeze({
    migrateField: (definition) => migrateFields({ ...definition, fields: undefined, field: definition && definition.field }),
    migrateFields,
    removeIfOnlyMetadata,
  });
}
