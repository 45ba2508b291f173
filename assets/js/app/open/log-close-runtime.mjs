// Closing open logs: one atomic batch of "closeLog" commands (and "reconcileProjection" over no
// logs when nothing stays open), run as the host's "close" application operation; the pending
// edits of open logs, asked about before a close and written back to the saved copy.

import { listKeyOf, recordFromCacheEntry } from '../catalog/library-catalog-records.mjs';
import { buildSw2EncodeColumnarRequest } from '../../imports/catalog/parsed-sw2-catalog-import-runtime.js';

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const hex = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 16).toString(16)).join('');
const TEXT_FIELDS = ['logName', 'teamName', 'venueName', 'comments', 'sailingClass', 'raceType', 'eventName', 'season', 'timeZone'];

// Merges a patch into a record's pending edits, normalising each field.
export function mergePendingEdit(current, patch) {
  const out = { ...(current || {}) };
  for (const [key, value] of Object.entries(patch || {})) {
    if (key === 'boatNumber') {
      const n = Number(value);
      out.boatNumber = value === null || value === '' || !Number.isFinite(n) ? null : Math.round(n);
    } else if (key === 'raceNumber') {
      const n = Number(value);
      out.raceNumber = value !== null && value !== '' && Number.isFinite(n) && Math.round(n) > 0 ? Math.round(n) : null;
    } else if (key === 'gpsDeviceOffsetFromBowM') {
      const n = Number(value);
      out.gpsDeviceOffsetFromBowM = value !== null && value !== '' && Number.isFinite(n) && n >= 0 ? Math.round(n * 100) / 100 : null;
    } else if (key === 'timeOffsetMs') {
      const total = (Number(out.timeOffsetMs) || 0) + (Number(value) || 0);
      if (total === 0) delete out.timeOffsetMs;
      else out.timeOffsetMs = total;
    } else if (key === 'valueColumnChangedKeys') {
      out.valueColumnChangedKeys = [...new Set([...(out.valueColumnChangedKeys || []), ...(Array.isArray(value) ? value : [])].map(text).filter(Boolean))];
    } else if (TEXT_FIELDS.includes(key)) {
      out[key] = text(value);
    } else {
      out[key] = value;
    }
  }
  return out;
}

// Keys of a saved file's metadata summary that describe its payload, extent and thumbnail: the
// encoder writes them anew, so they are not handed to it.
const SUMMARY_META_KEYS = new Set(['tiwVersion', 'rowsCount', 'headerSize', 'valueCount', 'candidateCount', 'candidateKeys',
  'schemaColumns', 'timestampColumn', 'timestampIdx', 'changeBasedCount', 'payloadMode', 'payloadStoredLength', 'payloadRawLength',
  'firstTs', 'lastTs', 'firstLat', 'firstLon', 'unknownMetadataEntries']);
const EDIT_META_KEYS = Object.freeze({ logName: ['headerTitle', 'logName'], comments: ['headerComments'] });
const NOT_METADATA_EDITS = new Set(['valueColumnChangedKeys', 'locationRemovedIndexes', 'locationOriginalLength', 'timeOffsetMs']);

// The metadata a re-encoded saved file carries: the saved file's descriptive metadata with the
// metadata part of the pending edits applied.
export function editedFileMetadata(saved, edits) {
  const meta = {};
  for (const [key, value] of Object.entries(saved || {})) {
    if (!SUMMARY_META_KEYS.has(key) && !key.startsWith('thumbnail') && value !== null && value !== undefined) meta[key] = value;
  }
  for (const [key, value] of Object.entries(edits || {})) {
    if (NOT_METADATA_EDITS.has(key)) continue;
    for (const target of EDIT_META_KEYS[key] || [key]) meta[target] = value;
  }
  return meta;
}

const bytesOf = (value) => (value instanceof Uint8Array ? value : Array.isArray(value) ? Uint8Array.from(value) : null);
const parsed = (value) => (typeof value === 'string' ? JSON.parse(value) : value);

export const pendingEditKeyOf = (record) => text(record?.cacheEntryName) || text(record?.fileName) || text(record?.logId);

// deps: `session`, `catalog`, `hostRuntime`, `cache` (rewriteEntryMetadata), `confirm` (message ->
// true/false/null for cancel), `cancelOpenWork` (cancels the open in flight; answers once it has
// ended), `setStatus`, `onOpenSetChanged`, `debugLog`, `now`.
export function createLogCloseRuntime(deps = {}) {
  const {
    session, catalog, hostRuntime, cache = null, confirm = async () => false, cancelOpenWork = () => {}, setStatus = () => {},
    onOpenSetChanged = () => {}, onAllClosed = () => {}, debugLog = () => {}, now = () => Date.now(),
  } = deps;
  const pendingEdits = new Map();

  // The boat and the log's title ("USA \u00b7 Race 5"), as the windows name the open log.
  const labelOf = (record) => {
    const title = text(record?.logName) || text(record?.fileName) || text(record?.logId);
    const entries = typeof session?.getOpenRuntimeEntries === 'function' ? session.getOpenRuntimeEntries() : [];
    const boat = text(entries.find((e) => e.logId === text(record?.logId))?.boatLabel);
    if (boat === '' || boat.toLowerCase() === title.toLowerCase() || boat.includes(title)) return boat || title;
    return `${boat} \u00b7 ${title}`;
  };

  function recordPendingEdit(record, patch) {
    const key = pendingEditKeyOf(record);
    if (key === '') return null;
    const merged = mergePendingEdit(pendingEdits.get(key), patch);
    if (Object.keys(merged).length === 0) pendingEdits.delete(key);
    else pendingEdits.set(key, merged);
    return pendingEdits.get(key) ?? null;
  }

  // Edited values: the whole resident log is exported, encoded anew as SW2 version 4 with the
  // edited metadata, written over the saved copy and its metadata read back.
  async function saveEditedValues(record, edits) {
    const entry = text(record.cacheEntryName);
    if (!cache || entry === '' || typeof session.exportLogColumnar !== 'function' || typeof cache.encodeSw2Columnar !== 'function'
      || typeof cache.writeEntryBinary !== 'function' || typeof cache.scanEntryMeta !== 'function') {
      return { ok: false, reason: 'resident_value_export_unavailable' };
    }
    // The file's change-only series go along; without them the re-encode would drop them.
    const columnar = await session.exportLogColumnar(record.logId, { includeStoredSubsets: true }).catch(() => null);
    if (!columnar || !(columnar.rowCount > 0)) return { ok: false, reason: 'resident_value_export_unavailable' };
    if (edits.valueColumnChangedKeys.some((key) => !(key in columnar.valueColumnsByKey) && !(key in columnar.changeOnlySeriesByKey))) {
      return { ok: false, reason: 'edited_value_missing_from_export' };
    }
    let bytes = null;
    try {
      const saved = parsed(await cache.scanEntryMeta(entry));
      const answer = parsed(await cache.encodeSw2Columnar(buildSw2EncodeColumnarRequest(columnar, editedFileMetadata(saved, edits), 'raw')));
      bytes = answer && answer.formatVersion === 4 ? bytesOf(answer.bytes) : null;
    } catch (error) {
      debugLog(`[close] value encode failed entry=${entry} error=${error && error.message}`, 'WARN');
    }
    if (!bytes || bytes.length === 0) return { ok: false, reason: 'resident_value_encode_failed' };
    try {
      await cache.writeEntryBinary(entry, bytes);
    } catch (error) {
      return { ok: false, reason: 'resident_value_cache_write_failed', error };
    }
    let back;
    try {
      back = parsed(await cache.scanEntryMeta(entry));
    } catch (error) {
      return { ok: false, reason: 'resident_value_verify_failed', error };
    }
    if (!back || !(Number(back.rowsCount) === columnar.rowCount)) return { ok: false, reason: 'resident_value_verify_failed' };
    const rebuilt = recordFromCacheEntry({ entry_name: entry, meta: back, file_meta: { size: bytes.length, last_modified: now() } });
    catalog.upsert([{ ...record, ...rebuilt, thumbnail: rebuilt.thumbnail ?? record.thumbnail }], { reason: 'metadata_edit' });
    return { ok: true, saved: true };
  }

  // The log of a rewrite: the one given, else the catalogue log whose cache entry or file name
  // matches (trimmed, in any case).
  function findCachedLog(entryName, given) {
    if (given && typeof given === 'object') return given;
    const wanted = text(entryName).toLowerCase();
    if (wanted === '') return null;
    return catalog.list().find((record) => text(record.cacheEntryName).toLowerCase() === wanted)
      ?? catalog.list().find((record) => text(record.fileName).toLowerCase() === wanted) ?? null;
  }

  // Rewrites the saved copy's metadata with a patch, reads it back and rebuilds the catalogue
  // record from what was written; the catalogue itself is left to the caller.
  async function rewriteCachedMetadata(entryName, patch, { log = null } = {}) {
    const record = findCachedLog(entryName, log);
    if (!record) return { ok: false, reason: 'invalid_log' };
    const entry = text(record.cacheEntryName) || text(entryName) || text(record.fileName);
    if (!cache || typeof cache.rewriteEntryMetadata !== 'function' || typeof cache.scanEntryMeta !== 'function' || entry === '') {
      return { ok: false, reason: 'cache_write_failed' };
    }
    // The rewrite replaces the whole metadata: the saved copy's own, with the patch laid over it.
    let written;
    try {
      const saved = parsed(await cache.scanEntryMeta(entry));
      if (!saved || typeof saved !== 'object') throw new Error('saved metadata unavailable');
      written = await cache.rewriteEntryMetadata(entry, editedFileMetadata(saved, patch));
    } catch (error) {
      debugLog(`[ImportCatalog] edit save failed to write SW2 metadata cache=${JSON.stringify(entry)} error=${error && error.message}`, 'WARN');
      return { ok: false, reason: 'cache_write_failed', error };
    }
    let meta = null;
    try {
      meta = parsed(written);
    } catch {
      meta = null;
    }
    if (!meta || typeof meta !== 'object' || Array.isArray(meta)) meta = null;
    if (typeof cache.scanEntryMeta === 'function') {
      try {
        meta = parsed(await cache.scanEntryMeta(entry)) ?? meta;
      } catch {
        // the rewrite's own answer stands
      }
    }
    const rebuilt = meta && typeof meta === 'object' ? recordFromCacheEntry({ entry_name: entry, meta,
      file_meta: { size: record.fileSize, last_modified: now() } }) : null;
    if (!rebuilt || text(rebuilt.cacheEntryName) === '') {
      debugLog(`[ImportCatalog] edit save failed to rebuild SW2 catalog record cache=${JSON.stringify(entry)} file=${JSON.stringify(text(record.fileName))}`, 'WARN');
      return { ok: false, reason: 'metadata_verify_failed' };
    }
    const merged = { ...record, ...rebuilt, fileName: record.fileName || rebuilt.fileName, thumbnail: rebuilt.thumbnail ?? record.thumbnail };
    return { ok: true, log: record, parsedMeta: meta, meta, record: merged };
  }

  // Writes the pending edits back to the saved copy: edited values by a re-encode, metadata
  // alone through the cache's metadata rewrite. The catalogue and the pending edits change only
  // once the written copy was read back.
  async function saveEditedLogToCache(record) {
    const key = pendingEditKeyOf(record);
    const edits = pendingEdits.get(key);
    if (!edits) return { ok: true, skipped: true };
    if (Array.isArray(edits.valueColumnChangedKeys) && edits.valueColumnChangedKeys.length > 0) {
      const result = await saveEditedValues(record, edits);
      if (result.ok) pendingEdits.delete(key);
      return result;
    }
    const { valueColumnChangedKeys, locationRemovedIndexes, locationOriginalLength, timeOffsetMs, ...meta } = edits;
    const result = await rewriteCachedMetadata(record.cacheEntryName, meta, { log: record });
    if (!result.ok) return result;
    catalog.upsert([result.record], { reason: 'metadata_edit' });
    pendingEdits.delete(key);
    return { ok: true, saved: true, record: result.record };
  }

  // A location cleanup made lasting: the saved copy's metadata does not hold removed rows, so the
  // cleaned resident log is encoded anew over the saved copy (as edited values are) and read back
  // with the cleaned row count; the pending metadata edits go along.
  async function persistLocationCleanup(record, removedIndexes, originalLength) {
    const log = findCachedLog(record?.cacheEntryName, record && typeof record === 'object' ? record : null);
    if (!log || !Array.isArray(removedIndexes) || removedIndexes.length === 0) return { ok: false, reason: 'invalid_args' };
    if (text(log.cacheEntryName) === '') return { ok: false, reason: 'missing_runtime_source' };
    const pending = pendingEdits.get(pendingEditKeyOf(log)) || {};
    const result = await saveEditedValues({ ...log, logId: text(record.logId) || log.logId }, {
      ...pending, valueColumnChangedKeys: [], locationRemovedIndexes: removedIndexes.slice(),
      locationOriginalLength: Math.max(0, Math.round(Number(originalLength) || 0)),
    });
    if (!result.ok) return { ok: false, reason: result.reason, persisted: false, sessionUpdated: true, cacheUpdated: false };
    pendingEdits.delete(pendingEditKeyOf(log));
    return { ok: true, persisted: true, sessionUpdated: true, cacheUpdated: true };
  }

  // The saved copy's own metadata back in the catalogue, and the pending edits dropped; they are
  // put back when the saved metadata cannot be read.
  async function discardEditedLogFromCache(record) {
    const key = pendingEditKeyOf(record);
    const held = pendingEdits.get(key);
    if (!held) return { ok: true };
    pendingEdits.delete(key);
    const entry = text(record?.cacheEntryName);
    if (!cache || entry === '' || typeof cache.scanEntryMeta !== 'function') return { ok: true };
    let meta = null;
    try {
      meta = parsed(await cache.scanEntryMeta(entry));
    } catch {
      meta = null;
    }
    if (!meta || typeof meta !== 'object') {
      if (!pendingEdits.has(key)) pendingEdits.set(key, held);
      return { ok: false, reason: 'saved_metadata_unavailable' };
    }
    const rebuilt = recordFromCacheEntry({ entry_name: entry, meta, file_meta: { size: record.fileSize, last_modified: record.fileLastModified } });
    catalog.upsert([{ ...record, ...rebuilt, fileName: record.fileName || rebuilt.fileName, thumbnail: rebuilt.thumbnail ?? record.thumbnail }],
      { reason: 'discard_log_edits' });
    return { ok: true };
  }

  // The pending-edit step: answers the records that may close, or null when the user cancelled.
  async function settlePendingEdits(records) {
    const closable = [];
    for (const record of records) {
      if (!pendingEdits.has(pendingEditKeyOf(record))) {
        closable.push(record);
        continue;
      }
      const label = labelOf(record);
      const answer = await confirm(`Save log changes for "${label}" before closing?`);
      if (answer === null) return null;
      if (answer) {
        const saved = await saveEditedLogToCache(record);
        if (!saved.ok) {
          setStatus(`Failed to save log changes for ${label}. Log left open.`, true);
          continue;
        }
      } else {
        await discardEditedLogFromCache(record);
      }
      closable.push(record);
    }
    return closable;
  }

  // Closes open logs by id in one atomic batch; answers {closed, rejected}.
  async function closeLogIds(logIds, { transactionPrefix } = {}) {
    const ids = [...new Set((logIds || []).map(text).filter(Boolean))];
    if (ids.length === 0) return { closed: [], rejected: [] };
    const transactionId = ids.length === 1 && !transactionPrefix ? `close-log:${ids[0]}`
      : `${transactionPrefix || 'close-batch:'}${now()}${transactionPrefix ? '' : `-${hex(8)}`}`;
    const answer = await session.closeLogs(ids, { transactionId });
    const closed = answer.closedLogIds;
    const rejected = ids.filter((id) => !closed.includes(id));
    for (const id of rejected) debugLog(`[close] rejected logId=${id}`, 'WARN');
    for (const id of closed) {
      const record = catalog.findByLogId(id);
      if (record) catalog.markClosed(listKeyOf(record));
    }
    if (!session.hasOpenLogs()) onAllClosed();
    return { closed, rejected };
  }

  // Closes the logs an open's preflight detaches: the pending edits of each are settled first, and
  // an edited log that is not saved or discarded (a cancel, a failed save) stops the open with
  // the session kept as it is.
  async function closeDetachedLogs(logIds, options = {}) {
    const edited = [...new Set((logIds || []).map(text).filter(Boolean))].map((id) => catalog.findByLogId(id))
      .filter((record) => record && pendingEdits.has(pendingEditKeyOf(record)));
    if (edited.length > 0) {
      const closable = await settlePendingEdits(edited);
      if (closable === null || closable.length < edited.length) {
        throw new Error('Existing log edits could not be saved; the current session was kept.');
      }
    }
    return closeLogIds(logIds, { transactionPrefix: 'open-preflight-close-', ...options });
  }

  // Closes Library records as the host's "close" operation. A close is a newer action than an
  // open in flight: that open is cancelled first (what it attached goes again), then the records
  // still open are closed.
  async function closeImportedLogsBatch(records, { includeAllCanonicalOpenLogs = false } = {}) {
    await cancelOpenWork();
    const seen = new Set();
    const targets = [];
    for (const record of Array.isArray(records) ? records : [records]) {
      const key = listKeyOf(record);
      const held = key ? catalog.get(key) : null;
      if (!held || !held.isOpen || seen.has(key)) continue;
      seen.add(key);
      targets.push(held);
    }
    const closable = await settlePendingEdits(targets);
    if (closable === null) return { ok: false, canceled: true, closed: [], failed: [] };
    const itemIds = closable.map((record) => record.logId);
    if (includeAllCanonicalOpenLogs) {
      for (const id of session.getOpenLogIds()) if (!itemIds.includes(id)) itemIds.push(id);
    }
    if (itemIds.length === 0) return { ok: true, closed: [], failed: targets.filter((r) => !closable.includes(r)).map((r) => r.logId) };
    let batch = null;
    const outcomes = new Map();
    const adapter = async (effect) => {
      if (effect.type === 'core-detach') {
        if (!itemIds.includes(effect.itemId)) throw new Error('Close operation item is unavailable');
        if (!batch) {
          try {
            batch = await closeLogIds(itemIds);
            for (const id of batch.closed) outcomes.set(id, { ok: true });
            for (const id of batch.rejected) outcomes.set(id, { ok: false, error: new Error(`Log ${id} did not close`) });
          } catch (error) {
            batch = { closed: [], rejected: itemIds };
            for (const id of itemIds) outcomes.set(id, { ok: false, error });
          }
        }
        const outcome = outcomes.get(effect.itemId);
        if (!outcome) throw new Error('Close adapter did not record a detach outcome');
        if (!outcome.ok) throw outcome.error;
        return { logId: effect.itemId };
      }
      if (effect.type === 'refresh-workspace') onOpenSetChanged('close');
      return {};
    };
    await hostRuntime.executeApplicationOperation({ operationId: `web-close-${now()}-${hex(8)}`, operationType: 'close', itemIds }, adapter);
    if (!batch) batch = await closeLogIds(itemIds);
    const failed = [...itemIds.filter((id) => !batch.closed.includes(id)), ...targets.filter((r) => !closable.includes(r)).map((r) => r.logId)];
    onOpenSetChanged('close');
    return { ok: failed.length === 0, closed: batch.closed, failed };
  }

  return Object.freeze({
    closeImportedLog: (record, options) => closeImportedLogsBatch([record], options),
    closeImportedLogsBatch,
    closeLogIds,
    closeDetachedLogs,
    closePreflightLogs: (logIds) => closeLogIds(logIds, { transactionPrefix: 'open-preflight-close-' }),
    clearLoadedLogs: async () => {
      await cancelOpenWork();
      return closeLogIds(session.getOpenLogIds());
    },
    recordPendingEdit,
    getPendingEdit: (record) => pendingEdits.get(pendingEditKeyOf(record)) ?? null,
    // The metadata fields of the record's pending edits, or null.
    pendingMetadataOf(record) {
      const edits = pendingEdits.get(pendingEditKeyOf(record));
      const meta = edits ? Object.fromEntries(Object.entries(edits).filter(([key]) => !NOT_METADATA_EDITS.has(key))) : {};
      return Object.keys(meta).length > 0 ? meta : null;
    },
    saveEditedLogToCache,
    discardEditedLogFromCache,
    rewriteCachedMetadata,
    persistLocationCleanup,
  });
}
