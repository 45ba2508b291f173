// The imported-log catalogue on disk: one record per log in the record store
// "importedCatalogRecords" of the page's log cache database, written as record deltas or as full
// snapshots (debounced, or deferred), restored at start-up, and the two legacy places of the
// whole catalogue cleared after every successful write.

const LEGACY_STORAGE_KEY = 'tillerwise_imported_files_v1';
const LEGACY_SETTING_KEY = 'importedFileCatalog';
const DEBOUNCED_REASON_WORDS = ['import', 'reconcile', 'refresh', 'location'];
const DEFERRED_SNAPSHOT_REASONS = new Set(['import_or_catalog_mutation', 'location_label_refresh']);

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const reasonText = (value) => text(value).replace(/\s+/g, '_');
const errorText = (error) => String((error && (error.name && error.name !== 'Error' ? error.name : error.message)) || error || 'error')
  .replace(/\s+/g, '_').slice(0, 80);

export function createImportedCatalogPersistenceRuntime(deps = {}) {
  const {
    getCatalogLogs = () => [],
    normalizeCatalogState = () => {},
    buildRecord = (log) => ({ ...log }),
    keyOf,
    normalizeRecords = (records) => ({ records, changed: false }),
    thumbnailRuntime,
    store = {},
    putSetting,
    localStorage: storage = null,
    scheduler = null,
    debugLog = () => {},
    benchLog = () => {},
    now = () => (globalThis.performance && typeof globalThis.performance.now === 'function' ? globalThis.performance.now() : Date.now()),
    debounceMs = 250,
    deferredSnapshotMs = 2500,
  } = deps;
  if (!thumbnailRuntime || typeof thumbnailRuntime.canonicalizeRecord !== 'function') {
    throw new Error('Imported catalog persistence requires the Library thumbnail payload runtime');
  }
  if (typeof keyOf !== 'function') throw new Error('Imported catalog persistence requires a record key function');

  let debounced = null; // {timer, records, options}
  let deferred = null; // {timer, reason}

  const bench = (phase, extra = '') => benchLog(`catalog persist phase=${phase}${extra ? ` ${extra}` : ''}`);

  // Stored form: keyed, thumbnail canonical; a later record of one key is merged into the earlier.
  function storedForm(records) {
    const out = [];
    const at = new Map();
    for (const record of Array.isArray(records) ? records : []) {
      if (!record || typeof record !== 'object') continue;
      const key = keyOf(record);
      if (!key) continue;
      const stored = thumbnailRuntime.canonicalizeRecord({ ...record, catalogKey: key }, { allowLegacy: false });
      if (at.has(key)) {
        const earlier = out[at.get(key)];
        const merged = { ...earlier, ...stored };
        if (!thumbnailRuntime.isCurrent(stored.thumbnail) && thumbnailRuntime.isCurrent(earlier.thumbnail)) merged.thumbnail = earlier.thumbnail;
        out[at.get(key)] = merged;
      } else {
        at.set(key, out.length);
        out.push(stored);
      }
    }
    return out;
  }

  async function clearLegacy(reason) {
    try {
      if (storage && typeof storage.removeItem === 'function') storage.removeItem(LEGACY_STORAGE_KEY);
      bench('legacy_localStorage_clear', `reason=${reason}`);
    } catch (error) {
      bench('error', `ok=0 error=${errorText(error)}`);
    }
    try {
      if (typeof putSetting === 'function') await putSetting(LEGACY_SETTING_KEY, []);
      bench('legacy_indexedDb_clear', `reason=${reason}`);
    } catch (error) {
      bench('error', `ok=0 error=${errorText(error)}`);
    }
  }

  async function rewriteImportedCatalogSnapshot(records, { reason = 'snapshot' } = {}) {
    const started = now();
    const stored = storedForm(records);
    if (typeof store.rewriteCatalogRecords !== 'function') {
      bench('record_store_missing', `reason=${reasonText(reason)}`);
      return { ok: false, count: 0, error: 'record_store_missing' };
    }
    try {
      const answer = await store.rewriteCatalogRecords(stored);
      if (answer && answer.ok === false) throw new Error('record_store_snapshot_failed');
      await clearLegacy(reasonText(reason));
      const count = answer && Number.isInteger(answer.count) ? answer.count : stored.length;
      bench('record_store_snapshot', `ok=1 reason=${reasonText(reason)} count=${count}`);
      return { ok: true, count, totalMs: now() - started };
    } catch (error) {
      bench('record_store_snapshot', `ok=0 error=${errorText(error)}`);
      return { ok: false, count: stored.length, error: 'record_store_snapshot_failed' };
    }
  }

  function isDebouncedReason(reason) {
    const lower = reasonText(reason).toLowerCase();
    return lower === '' || lower === 'unknown' || DEBOUNCED_REASON_WORDS.some((word) => lower.includes(word));
  }

  function persistImportedCatalogRecords(records, options = {}) {
    const reason = reasonText(options.reason);
    if (options.immediate === true || !isDebouncedReason(reason) || !scheduler) {
      return rewriteImportedCatalogSnapshot(records, { reason: reason || 'snapshot' });
    }
    if (debounced) scheduler.clearTimeout(debounced.timer);
    const held = { records: [...(records || [])], options: { ...options, reason } };
    held.timer = scheduler.setTimeout(() => {
      if (debounced === held) debounced = null;
      rewriteImportedCatalogSnapshot(held.records, { reason: held.options.reason || 'snapshot' });
    }, debounceMs);
    debounced = held;
    bench('queued', `reason=${reason || 'unknown'}`);
    return Promise.resolve({ queued: true });
  }

  function currentRecords() {
    normalizeCatalogState();
    return (getCatalogLogs() || []).map((log) => buildRecord(log)).filter((record) => record && keyOf(record));
  }

  function persistCurrentCatalog({ reason, immediate } = {}) {
    let records;
    try {
      records = currentRecords();
      bench('build', `count=${records.length}`);
    } catch (error) {
      bench('error', `ok=0 error=${errorText(error)}`);
      return Promise.resolve({ ok: false, error: 'catalog_persist_failed' });
    }
    return persistImportedCatalogRecords(records, { reason, immediate }).then((answer) => {
      if (answer && answer.ok) debugLog(`[system.persistence] catalog ${JSON.stringify(summarizeSailGpMeta(records))}`, 'DEBUG');
      return answer;
    });
  }

  async function flushPendingPersist() {
    if (deferred) {
      scheduler.clearTimeout(deferred.timer);
      deferred = null;
      if (debounced) {
        scheduler.clearTimeout(debounced.timer);
        debounced = null;
      }
      return persistCurrentCatalog({ reason: 'flush_deferred_catalog_mutation', immediate: true });
    }
    if (debounced) {
      const held = debounced;
      scheduler.clearTimeout(held.timer);
      debounced = null;
      return rewriteImportedCatalogSnapshot(held.records, { reason: held.options.reason || 'snapshot' });
    }
    return { flushed: false };
  }

  async function persistImportedCatalogDelta(delta = {}) {
    const started = now();
    if (debounced || deferred) {
      const flushed = await flushPendingPersist();
      if (flushed && flushed.ok === false) return { ok: false, reason: 'pending_snapshot_failed' };
    }
    const puts = storedForm([...(delta.addRecords || delta.add || []), ...(delta.updateRecords || delta.update || [])]);
    const addCount = storedForm(delta.addRecords || delta.add || []).length;
    const removeKeys = [...new Set((delta.removeKeys || []).map(text).filter(Boolean))];
    if (typeof store.putCatalogRecords !== 'function' || typeof store.deleteCatalogRecords !== 'function') {
      bench('delta_store_missing');
      return { ok: false, reason: 'delta_store_missing' };
    }
    try {
      if (puts.length > 0) {
        const answer = await store.putCatalogRecords(puts);
        if (answer && answer.ok === false) throw new Error('put failed');
      }
      if (removeKeys.length > 0) {
        const answer = await store.deleteCatalogRecords(removeKeys);
        if (answer && answer.ok === false) throw new Error('delete failed');
      }
      await clearLegacy(reasonText(delta.reason) || 'delta');
      bench('record_delta', `ok=1 add=${addCount} update=${puts.length - addCount} remove=${removeKeys.length}`);
      return { ok: true, add: addCount, update: puts.length - addCount, remove: removeKeys.length, totalMs: now() - started };
    } catch (error) {
      bench('record_delta', `ok=0 error=${errorText(error)}`);
      return { ok: false, reason: 'record_delta_failed' };
    }
  }

  function recordsFor(logs) {
    const list = Array.isArray(logs) ? logs : [];
    const records = list.map((log) => buildRecord(log)).filter((record) => record && keyOf(record));
    if (records.length < list.length) bench('record_delta_partial_records', `logs=${list.length} records=${records.length}`);
    return records;
  }

  function persistCatalogMutationDelta(type, logs, { reason } = {}) {
    const kind = text(type).toLowerCase();
    const list = Array.isArray(logs) ? logs : [];
    if (list.length === 0 || !['add', 'update', 'remove'].includes(kind)) return false;
    let delta;
    if (kind === 'remove') {
      const keys = [...new Set(list.map((log) => keyOf(log)).filter(Boolean))];
      if (keys.length === 0) {
        bench('record_delta_missing_keys');
        return false;
      }
      delta = { removeKeys: keys, reason };
    } else {
      const records = recordsFor(list);
      if (records.length === 0) {
        bench('record_delta_missing_records');
        return false;
      }
      delta = kind === 'add' ? { addRecords: records, reason } : { updateRecords: records, reason };
    }
    persistImportedCatalogDelta(delta).catch(() => {});
    return true;
  }

  function deferFullSnapshot(reason, delayMs) {
    const why = reasonText(reason) || 'deferred_catalog_mutation';
    if (!scheduler) {
      persistCurrentCatalog({ reason: why, immediate: true });
      return;
    }
    if (deferred) scheduler.clearTimeout(deferred.timer);
    const held = { reason: why };
    held.timer = scheduler.setTimeout(() => {
      if (deferred === held) deferred = null;
      persistCurrentCatalog({ reason: held.reason });
    }, Number.isFinite(delayMs) ? delayMs : deferredSnapshotMs);
    deferred = held;
    bench('full_snapshot_deferred', `reason=${why}`);
  }

  function persistCatalogMutation(type, logs, { reason, immediate, delayMs } = {}) {
    if (persistCatalogMutationDelta(type, logs, { reason })) return true;
    const list = Array.isArray(logs) ? logs : [];
    const kind = text(type).toLowerCase();
    if (list.length >= 1 && list.length <= 10) debugLog('[system.persistence] catalog guard=small_mutation_full_snapshot', 'WARN');
    if (immediate !== true && (kind === 'add' || kind === 'update') && list.length > 0 && DEFERRED_SNAPSHOT_REASONS.has(text(reason))) {
      deferFullSnapshot(reason, delayMs);
    } else {
      persistCurrentCatalog({ reason, immediate });
    }
    return false;
  }

  async function persistCatalogMutationBatch(type, logs, { reason, maxAttempts = 2 } = {}) {
    const started = now();
    const kind = text(type).toLowerCase();
    const list = Array.isArray(logs) ? logs : [];
    if ((kind !== 'add' && kind !== 'update') || list.length === 0) {
      bench('batch_skip', `type=${kind}`);
      return { ok: true, skipped: true, logs: list.length, attempts: 0, totalMs: now() - started };
    }
    const records = recordsFor(list);
    bench('batch_records', `logs=${list.length} records=${records.length}`);
    const attempts = Math.min(2, Math.max(1, Math.trunc(Number(maxAttempts)) || 2));
    let last = null;
    if (records.length > 0) {
      for (let attempt = 1; attempt <= attempts; attempt += 1) {
        last = await persistImportedCatalogDelta(kind === 'add' ? { addRecords: records, reason } : { updateRecords: records, reason });
        if (last.ok) {
          bench('batch_complete', `attempts=${attempt}`);
          return { ...last, logs: list.length, records: records.length, attempts: attempt, totalMs: now() - started };
        }
        if (attempt < attempts) bench('batch_retry', `attempt=${attempt}`);
      }
    }
    bench('batch_snapshot_fallback', `reason=${reasonText(reason)}`);
    const snapshot = await persistCurrentCatalog({ reason: `${reasonText(reason) || 'batch'}_snapshot_fallback`, immediate: true });
    return { ...snapshot, ok: Boolean(snapshot && snapshot.ok), logs: list.length, records: records.length,
      attempts: records.length > 0 ? attempts + 1 : 1, fallback: 'full_snapshot', totalMs: now() - started, deltaResult: last };
  }

  async function loadNormalized() {
    let records;
    try {
      records = await store.readCatalogRecords();
    } catch {
      throw new Error('Catalog storage unavailable');
    }
    if (!Array.isArray(records)) throw new Error('Catalog storage unavailable');
    const before = storedForm(records);
    const normalized = normalizeRecords(records);
    const after = storedForm(normalized.records);
    const changed = Boolean(normalized.changed) && JSON.stringify(before) !== JSON.stringify(after);
    return { records: after, changed };
  }

  async function restoreImportedCatalogRecords() {
    const { records, changed } = await loadNormalized();
    if (records.length > 0) {
      if (changed) await rewriteImportedCatalogSnapshot(records, { reason: 'catalog_migration' });
      else await clearLegacy('record_store_present');
      return { source: 'indexedDbRecordStore', records, changed, migrated: false };
    }
    await clearLegacy('empty_catalog_cleanup');
    return { source: 'empty', records: [], changed: false };
  }

  async function loadPersistedCatalogRecords() {
    const { records, changed } = await loadNormalized();
    if (changed) await rewriteImportedCatalogSnapshot(records, { reason: 'catalog_migration' });
    return records;
  }

  function persistCatalogRecordSnapshot(records, { reason = 'snapshot', immediate = true } = {}) {
    const keyed = (records || []).filter((record) => record && keyOf(record));
    if (immediate === false) return persistImportedCatalogRecords(keyed, { reason });
    return rewriteImportedCatalogSnapshot(keyed, { reason });
  }

  function summarizeSailGpMeta(records) {
    const fields = ['sailGpVenue', 'sailGpWingType', 'sailGpBoardType', 'sailGpRudderType', 'sailGpFrequency', 'sailGpPolarNumber'];
    const filled = (record, key) => text(record && record[key]) !== '';
    const withMeta = (records || []).filter((record) => fields.some((key) => filled(record, key)));
    const count = (key) => withMeta.filter((record) => filled(record, key)).length;
    return { count: (records || []).length, sailGpMetaCount: withMeta.length, venueCount: count('sailGpVenue'),
      wingCount: count('sailGpWingType'), boardCount: count('sailGpBoardType'), rudderCount: count('sailGpRudderType'),
      frequencyCount: count('sailGpFrequency'), sample: withMeta.slice(0, 3) };
  }

  return Object.freeze({
    persistCurrentCatalog,
    persistCatalogMutation,
    persistCatalogMutationBatch,
    persistCatalogMutationDelta,
    persistCatalogRecordSnapshot,
    persistImportedCatalogRecords,
    persistImportedCatalogDelta,
    restoreImportedCatalogRecords,
    loadPersistedCatalogRecords,
    rewriteImportedCatalogSnapshot,
    summarizeSailGpMeta,
    flushPendingPersist,
  });
}
