// Brings the library catalogue in line with what the log cache holds: entries derived from the
// cached files' metadata are added or merged, and, after a complete listing, catalogue entries
// whose file is gone are removed.

import { buildSw2CatalogRecord, mergeDerivedRecordOntoEntry } from './sw2-catalog-record-runtime.js';

const text = (value) => (value === undefined || value === null ? '' : String(value));
const lower = (value) => text(value).trim().toLowerCase();

function parseJson(value) {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch {
    return null;
  }
}

const sameFields = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export function createSw2SidebarCatalogReconcileRuntime(options = {}) {
  const { listEntryMeta, catalog, persistedRecords = () => [], renderSidebar = () => {}, now = () => Date.now() } = options;
  if (typeof listEntryMeta !== 'function') throw new Error('Catalog reconcile requires the log cache listing');
  if (!catalog || typeof catalog.listLogs !== 'function' || typeof catalog.addLog !== 'function') {
    throw new Error('Catalog reconcile requires the library catalogue');
  }

  async function reconcileCatalogWithCache({ limit = 0, deadlineMs = 0, forcePersist = false } = {}) {
    const listing = parseJson(await listEntryMeta({ limit, deadlineMs })) || {};
    const entries = Array.isArray(listing.entries) ? listing.entries : [];
    const index = new Map();
    for (const log of catalog.listLogs()) {
      for (const key of [log.cacheEntryName, log.fileName]) if (lower(key)) index.set(lower(key), log);
    }
    const persisted = new Map();
    for (const record of persistedRecords() || []) {
      for (const key of [record.cacheEntryName, record.fileName]) if (lower(key)) persisted.set(lower(key), record);
    }
    const counts = { added: 0, updated: 0, removed: 0, skipped: 0, missing: 0 };
    const present = new Set();
    for (const entry of entries) {
      const name = text(entry.entry_name || entry.entryName || (entry.file_meta && entry.file_meta.cache_entry_name));
      const meta = entry.meta;
      const rows = meta ? Number(meta.rowsCount) : 0;
      if (!name || !meta || !(rows > 0)) {
        counts.skipped += 1;
        continue;
      }
      present.add(lower(name));
      const fileMeta = entry.file_meta || entry.fileMeta || {};
      const derived = buildSw2CatalogRecord({
        meta, summary: entry.summary || {}, entryName: name,
        fileMeta: { size: fileMeta.size, lastModified: fileMeta.last_modified ?? fileMeta.lastModified },
        stored: persisted.get(lower(name)) || null, nowMs: now(),
      });
      const existing = index.get(lower(name));
      if (existing) {
        const merged = mergeDerivedRecordOntoEntry(existing, derived);
        if (!sameFields(merged, existing)) {
          catalog.updateLog(existing.logId, merged);
          counts.updated += 1;
        }
      } else {
        const stored = persisted.get(lower(name));
        derived.catalogKey = text(stored && stored.catalogKey) || `cache:${lower(name)}`;
        catalog.addLog(derived, { catalogKey: derived.catalogKey, importIdentity: stored ? stored.importIdentity || null : null, persist: false, reveal: false });
        counts.added += 1;
      }
    }
    const complete = listing.truncated !== true && Number(listing.scanned) > 0 && listing.native !== true;
    for (const log of catalog.listLogs()) {
      if (!(log.sourceType === 'file' || log.sourceType === 'influx') || log.isOpen === true) continue;
      if (present.has(lower(log.cacheEntryName || log.fileName))) continue;
      if (listing.truncated === true) continue;
      if (complete) {
        catalog.removeLog(log.logId);
        counts.removed += 1;
      } else if (Number(listing.scanned) > 0 || entries.length > 0 || listing.native === true) {
        counts.missing += 1;
      }
    }
    if (counts.added + counts.updated + counts.removed > 0 || forcePersist) {
      if (typeof catalog.dropDuplicates === 'function') catalog.dropDuplicates();
      if (typeof catalog.persist === 'function') await catalog.persist({ reason: 'reconcile' });
      renderSidebar();
    }
    return counts;
  }

  return Object.freeze({ reconcileCatalogWithCache });
}
