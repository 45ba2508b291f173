// The Library's catalogue in the page: the records of every saved log, restored at start,
// kept in line with the log cache folder's listing, with each record's open state, and the
// deletion of logs. Every change is persisted through the imported-catalogue persistence.

import { catalogKeyOf, listKeyOf, mergeCatalogRecords, recordFromCacheEntry } from './library-catalog-records.mjs';

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const STATE_FIELDS = new Set(['logId', 'isOpen', 'isOpening', 'everOpened', 'archived', 'archivedAt', 'catalogKey', 'cacheMissing']);
const CACHE_FIELDS_COMPARED = ['fileSize', 'fileLastModified', 'logName', 'teamName', 'boatNumber', 'eventName', 'venueName',
  'raceNumber', 'sailingClass', 'startTs', 'endTs', 'timeZone', 'originalFileName', 'raceType', 'comments'];

// The status line of a refresh from the cache folder.
export function refreshStatusText(result) {
  if (!result || result.ok === false) return 'Logs could not be refreshed. Try again.';
  if (result.missing > 0) {
    return `Logs refreshed. ${result.missing} saved copies could not be found; their Library entries have been kept. `
      + 'Import the original files again to reopen them.';
  }
  if (result.added + result.updated + result.removed > 0) {
    return `Logs refreshed: ${result.added} added, ${result.updated} updated, ${result.removed} removed.`;
  }
  return 'Logs refreshed. Your Library entries have been kept.';
}

// deps: `cache` (the bridge's cache group: listEntryMeta, removeEntry), `persistence` (the
// imported-catalogue persistence), `debugLog`, `now`, `editedFieldsOf` (record -> the metadata
// fields edited in the session and not yet saved in its copy, or null).
export function createLibraryCatalogRuntime(deps = {}) {
  const { cache = null, persistence = null, debugLog = () => {}, now = () => Date.now(), editedFieldsOf = () => null } = deps;
  let records = [];
  let importCounter = 0;
  const listeners = new Set();
  // While held, additions and updates are told once, when the last hold is released.
  let holds = 0;
  let heldKeys = null;

  const notify = (change) => {
    if (holds > 0 && change && change.type === 'upsert') {
      for (const key of change.keys || []) heldKeys.add(key);
      return;
    }
    for (const listener of listeners) {
      try {
        listener(change);
      } catch (error) {
        debugLog(`[catalog] listener failed error=${error && error.message}`, 'WARN');
      }
    }
  };
  const indexOfKey = (key) => records.findIndex((record) => listKeyOf(record) === key);
  const withOrder = (record) => {
    importCounter += 1;
    return { ...record, importOrder: Number.isFinite(record.importOrder) ? record.importOrder : importCounter };
  };

  function storedRecord(record) {
    const out = { ...record };
    delete out.isOpen;
    delete out.isOpening;
    delete out.logId;
    return out;
  }

  function persist(type, changed, reason) {
    if (!persistence) return;
    if (type === 'snapshot') {
      persistence.persistCatalogRecordSnapshot(records.map(storedRecord), { reason, immediate: true });
      return;
    }
    persistence.persistCatalogMutation(type, changed.map(storedRecord), { reason });
  }

  async function restore() {
    if (!persistence) return { source: 'empty', records: [] };
    const answer = await persistence.restoreImportedCatalogRecords();
    const restored = [];
    for (const record of answer.records || []) {
      const sourceType = text(record.sourceType).toLowerCase();
      if (sourceType !== 'file' && sourceType !== 'influx') continue;
      restored.push(record);
    }
    const merged = mergeCatalogRecords(restored);
    records = merged.records.map((record) => withOrder({ ...record, isOpen: false, isOpening: false }));
    if (merged.changed) persist('snapshot', [], 'catalog_dedupe');
    notify({ type: 'restore' });
    return { source: answer.source, records: records.slice() };
  }

  // Reconciles the catalogue with the cache folder's listing (no limit, no budget). A record
  // whose saved copy is missing is kept and counted; nothing is removed.
  async function refreshFromCache({ reason = 'cache_reconcile' } = {}) {
    if (!cache || typeof cache.listEntryMeta !== 'function') return { ok: false, added: 0, updated: 0, removed: 0, missing: 0 };
    let listing;
    try {
      listing = await cache.listEntryMeta({ limit: 0, deadlineMs: 0 });
    } catch (error) {
      debugLog(`[catalog] cache listing failed error=${error && error.message}`, 'WARN');
      return { ok: false, added: 0, updated: 0, removed: 0, missing: 0, error };
    }
    const entries = Array.isArray(listing && listing.entries) ? listing.entries : [];
    const seen = new Set();
    const added = [];
    const updated = [];
    for (const entry of entries.slice().reverse()) {
      const fresh = recordFromCacheEntry(entry);
      const key = listKeyOf(fresh);
      if (key === '' || seen.has(key)) continue;
      seen.add(key);
      const at = indexOfKey(key);
      if (at < 0) {
        const record = withOrder({ ...fresh, catalogKey: `cache:${key}`, isOpen: false, isOpening: false });
        records.push(record);
        added.push(record);
        continue;
      }
      const held = records[at];
      // A saved copy does not hold the edits made since it was saved: they stay shown.
      Object.assign(fresh, editedFieldsOf(held) ?? {});
      const differs = CACHE_FIELDS_COMPARED.some((field) => JSON.stringify(held[field] ?? null) !== JSON.stringify(fresh[field] ?? null))
        || (fresh.thumbnail && !held.thumbnail) || held.cacheMissing === true;
      if (differs) {
        const next = { ...held };
        for (const [field, value] of Object.entries(fresh)) if (!STATE_FIELDS.has(field)) next[field] = value;
        if (!fresh.thumbnail && held.thumbnail) next.thumbnail = held.thumbnail;
        delete next.cacheMissing;
        records[at] = next;
        updated.push(next);
      }
    }
    let missing = 0;
    for (let i = 0; i < records.length; i += 1) {
      const record = records[i];
      if (text(record.cacheEntryName) === '' || seen.has(listKeyOf(record))) continue;
      missing += 1;
      if (record.cacheMissing !== true) records[i] = { ...record, cacheMissing: true };
    }
    if (added.length + updated.length > 0) persist('snapshot', [], reason);
    notify({ type: 'refresh', added: added.length, updated: updated.length, missing });
    return { ok: true, added: added.length, updated: updated.length, removed: 0, missing, scanned: entries.length };
  }

  function patch(key, fields, { persistReason = null } = {}) {
    const at = indexOfKey(key);
    if (at < 0) return null;
    records[at] = { ...records[at], ...fields };
    if (persistReason) persist('update', [records[at]], persistReason);
    notify({ type: 'state', key });
    return records[at];
  }

  // Adds or updates records (an import's registrations, a saved-log edit).
  function upsert(list, { reason = 'import_or_catalog_mutation' } = {}) {
    const changed = [];
    for (const given of Array.isArray(list) ? list : [list]) {
      const key = listKeyOf(given);
      if (!given || key === '') continue;
      const at = indexOfKey(key);
      const next = at < 0 ? withOrder({ isOpen: false, isOpening: false, ...given }) : { ...records[at], ...given };
      if (!catalogKeyOf(next)) next.catalogKey = `cache:${key}`;
      if (at < 0) records.push(next);
      else records[at] = next;
      changed.push(next);
    }
    if (changed.length > 0) {
      persist('update', changed, reason);
      notify({ type: 'upsert', keys: changed.map(listKeyOf) });
    }
    return changed;
  }

  const targetsOf = (keys) => [...new Set((Array.isArray(keys) ? keys : [keys]).map((key) => text(key).toLowerCase()))]
    .map((key) => records[indexOfKey(key)]).filter(Boolean);

  // Closes the open ones of the records first; answers whether all closed.
  async function closeOpen(targets, closeLogs) {
    const open = targets.filter((record) => record.isOpen);
    if (open.length === 0) return true;
    const closed = await closeLogs(open);
    return !(closed && (closed.canceled || (Array.isArray(closed.failed) && closed.failed.length > 0)));
  }

  async function removeCopy(record) {
    const entry = text(record.cacheEntryName);
    if (entry === '' || !cache || typeof cache.removeEntry !== 'function') return 'skipped';
    try {
      await cache.removeEntry(entry);
      return 'deleted';
    } catch (error) {
      debugLog(`[catalog] cache entry delete failed entry=${entry} error=${error && error.message}`, 'WARN');
      return 'failed';
    }
  }

  function dropRecords(targets) {
    const removed = new Set(targets.map(listKeyOf));
    records = records.filter((record) => !removed.has(listKeyOf(record)));
    if (persistence) persistence.persistCatalogMutation('remove', targets.map(storedRecord), { reason: 'library_delete' });
    notify({ type: 'delete', keys: [...removed] });
    return removed.size;
  }

  // Deletes logs: the open ones are closed first (`closeLogs`), each saved copy removed from the
  // cache (a failure is counted, the rest go on), then the records removed and persisted.
  async function deleteRecords(keys, { closeLogs = async () => ({ failed: [] }) } = {}) {
    const targets = targetsOf(keys);
    if (!(await closeOpen(targets, closeLogs))) return { ok: false, deleted: 0, failed: 0, removed: 0, reason: 'close_failed' };
    let deleted = 0;
    let failed = 0;
    for (const record of targets) {
      const outcome = await removeCopy(record);
      if (outcome === 'deleted') deleted += 1;
      if (outcome === 'failed') failed += 1;
    }
    const removed = dropRecords(targets);
    return { ok: failed === 0, deleted, failed, removed };
  }

  // The background variant: the records go first, then the saved copies in chunks (12 by
  // default, 4 to 40), with the progress in the status line after each chunk.
  async function deleteRecordsInBackground(keys, { closeLogs = async () => ({ failed: [] }), setStatus = () => {}, chunkSize = 12,
    yieldToPage = () => new Promise((resolve) => { setTimeout(resolve, 0); }) } = {}) {
    const targets = targetsOf(keys);
    if (!(await closeOpen(targets, closeLogs))) return { ok: false, deleted: 0, failed: 0, removed: 0, reason: 'close_failed' };
    const label = targets.length === 1 ? 'log' : 'logs';
    const chunk = Math.min(40, Math.max(4, Math.round(Number(chunkSize)) || 12));
    const removed = dropRecords(targets);
    setStatus(`Deleting ${targets.length} ${label} in background...`);
    let deleted = 0;
    let failed = 0;
    for (let at = 0; at < targets.length; at += chunk) {
      const outcomes = await Promise.all(targets.slice(at, at + chunk).map(removeCopy));
      deleted += outcomes.filter((o) => o === 'deleted').length;
      failed += outcomes.filter((o) => o === 'failed').length;
      const done = Math.min(targets.length, at + chunk);
      setStatus(`Deleting ${label} cache: ${Math.round((done / targets.length) * 100)}% (${done}/${targets.length})...`);
      await yieldToPage();
    }
    setStatus(`Deleted ${targets.length} ${label}. Cache removed ${deleted}${failed > 0 ? `, cache failures ${failed}` : ''}.`, failed > 0);
    return { ok: failed === 0, deleted, failed, removed };
  }

  // Archives or restores records; answers the records that changed.
  function setArchived(keys, archived) {
    const changed = [];
    for (const record of targetsOf(keys)) {
      if ((record.archived === true) === (archived === true)) continue;
      const at = indexOfKey(listKeyOf(record));
      records[at] = { ...record, archived: archived === true, archivedAt: archived === true ? now() : null };
      changed.push(records[at]);
    }
    if (changed.length > 0) {
      persist('update', changed, archived ? 'sidebar_archive_logs' : 'sidebar_restore_logs');
      notify({ type: 'upsert', keys: changed.map(listKeyOf) });
    }
    return changed;
  }

  return Object.freeze({
    restore,
    refreshFromCache,
    upsert,
    deleteRecords,
    deleteRecordsInBackground,
    setArchived,
    list: () => records.slice(),
    get: (key) => records[indexOfKey(text(key).toLowerCase())] ?? null,
    findByLogId: (logId) => records.find((record) => record.isOpen && record.logId === logId) ?? null,
    // One key, or a list of them told as one change (a batch of opens).
    markOpening: (keys, opening) => {
      if (!Array.isArray(keys)) return patch(keys, { isOpening: opening === true });
      const marked = [];
      for (const key of keys) {
        const at = indexOfKey(key);
        if (at < 0) continue;
        records[at] = { ...records[at], isOpening: opening === true };
        marked.push(key);
      }
      if (marked.length > 0) notify({ type: 'state', keys: marked });
      return marked.length;
    },
    // `opening`: attached while its open goes on (the record reads as opening until that ends).
    // `persist` false leaves a first open's stored record as it was: a batch persists its first
    // opens at once (`persistOpened`), and one that never gets there leaves them unopened on disk.
    markOpen: (key, logId, { opening = false, persist = true } = {}) => {
      const held = records[indexOfKey(key)];
      const first = held && held.everOpened !== true;
      return patch(key, { isOpen: true, isOpening: opening === true, logId, everOpened: true },
        { persistReason: first && persist !== false ? 'log_opened' : null });
    },
    // The records of `keys` that are open, persisted as one update; answers how many.
    persistOpened: (keys, { reason = 'log_opened' } = {}) => {
      const opened = [...new Set(keys ?? [])].map((key) => records[indexOfKey(key)]).filter((record) => record?.isOpen === true);
      if (opened.length > 0) persist('update', opened, reason);
      return opened.length;
    },
    // `everOpened` false (a cancelled first open) puts the record back as never opened.
    markClosed: (key, { everOpened } = {}) => {
      const held = records[indexOfKey(key)];
      const undoFirstOpen = everOpened === false && held?.everOpened === true;
      return patch(key, { isOpen: false, isOpening: false, logId: undefined, ...(undoFirstOpen ? { everOpened: false } : {}) },
        { persistReason: undoFirstOpen ? 'log_open_canceled' : null });
    },
    // Drops a record without touching its saved copy (an import that gave its output up).
    forget(key) {
      const at = indexOfKey(text(key).toLowerCase());
      if (at < 0) return false;
      const [gone] = records.splice(at, 1);
      if (persistence) persistence.persistCatalogMutation('remove', [storedRecord(gone)], { reason: 'import_rollback' });
      notify({ type: 'delete', keys: [listKeyOf(gone)] });
      return true;
    },
    catalogLogs: () => records.map(storedRecord),
    // Holds the telling of additions and updates (an import batch saving its logs one by one);
    // the answer releases the hold.
    holdUpserts() {
      holds += 1;
      if (!heldKeys) heldKeys = new Set();
      let released = false;
      return () => {
        if (released) return;
        released = true;
        holds -= 1;
        if (holds > 0) return;
        const keys = [...heldKeys];
        heldKeys = null;
        if (keys.length > 0) notify({ type: 'upsert', keys });
      };
    },
    subscribe(listener) {
      if (typeof listener !== 'function') throw new TypeError('Catalog listener must be a function');
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    now,
  });
}
