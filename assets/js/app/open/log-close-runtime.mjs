// Closing open logs: one atomic batch of "closeLog" commands (and "reconcileProjection" over no
// logs when nothing stays open), run as the host's "close" application operation; the pending
// edits of open logs, asked about before a close and written back to the saved copy.

import { listKeyOf } from '../catalog/library-catalog-records.mjs';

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

export const pendingEditKeyOf = (record) => text(record?.cacheEntryName) || text(record?.fileName) || text(record?.logId);

// deps: `session`, `catalog`, `hostRuntime`, `cache` (rewriteEntryMetadata), `confirm` (message ->
// true/false/null for cancel), `cancelOpenWork`, `setStatus`, `onOpenSetChanged`, `debugLog`, `now`.
export function createLogCloseRuntime(deps = {}) {
  const {
    session, catalog, hostRuntime, cache = null, confirm = async () => false, cancelOpenWork = () => {}, setStatus = () => {},
    onOpenSetChanged = () => {}, onAllClosed = () => {}, debugLog = () => {}, now = () => Date.now(),
  } = deps;
  const pendingEdits = new Map();

  const labelOf = (record) => text(record?.logName) || text(record?.fileName) || text(record?.logId);

  function recordPendingEdit(record, patch) {
    const key = pendingEditKeyOf(record);
    if (key === '') return null;
    const merged = mergePendingEdit(pendingEdits.get(key), patch);
    if (Object.keys(merged).length === 0) pendingEdits.delete(key);
    else pendingEdits.set(key, merged);
    return pendingEdits.get(key) ?? null;
  }

  // Writes metadata edits back through the cache's metadata rewrite.
  async function saveEditedLogToCache(record) {
    const key = pendingEditKeyOf(record);
    const edits = pendingEdits.get(key);
    if (!edits) return { ok: true, saved: false };
    if (Array.isArray(edits.valueColumnChangedKeys) && edits.valueColumnChangedKeys.length > 0) {
      return { ok: false, reason: 'resident_value_encode_failed' };
    }
    if (!cache || typeof cache.rewriteEntryMetadata !== 'function') return { ok: false, reason: 'metadata_verify_failed' };
    const { valueColumnChangedKeys, locationRemovedIndexes, locationOriginalLength, ...meta } = edits;
    try {
      await cache.rewriteEntryMetadata(text(record.cacheEntryName), meta);
    } catch (error) {
      return { ok: false, reason: 'metadata_verify_failed', error };
    }
    catalog.upsert([{ ...record, ...meta }], { reason: 'metadata_edit' });
    pendingEdits.delete(key);
    return { ok: true, saved: true };
  }

  function discardEditedLogFromCache(record) {
    pendingEdits.delete(pendingEditKeyOf(record));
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
        discardEditedLogFromCache(record);
      }
      closable.push(record);
    }
    return closable;
  }

  // Closes open logs by id in one atomic batch; answers {closed, rejected}.
  async function closeLogIds(logIds, { transactionPrefix } = {}) {
    const ids = [...new Set((logIds || []).map(text).filter(Boolean))];
    if (ids.length === 0) return { closed: [], rejected: [] };
    cancelOpenWork();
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

  // Closes Library records as the host's "close" operation.
  async function closeImportedLogsBatch(records, { includeAllCanonicalOpenLogs = false } = {}) {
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
    closePreflightLogs: (logIds) => closeLogIds(logIds, { transactionPrefix: 'open-preflight-close-' }),
    clearLoadedLogs: () => closeLogIds(session.getOpenLogIds()),
    recordPendingEdit,
    getPendingEdit: (record) => pendingEdits.get(pendingEditKeyOf(record)) ?? null,
    saveEditedLogToCache,
    discardEditedLogFromCache,
  });
}
