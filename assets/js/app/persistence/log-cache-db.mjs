// The page's log cache database (IndexedDB "tillerwise-log-cache-v1", version 3): parsed logs by
// source file, settings that local storage cannot hold, and the imported-log catalogue records.
// Without IndexedDB every operation answers its empty result; only the catalogue read fails.

export const LOG_CACHE_DB_NAME = 'tillerwise-log-cache-v1';
export const LOG_CACHE_DB_VERSION = 3;
const STORES = Object.freeze([
  ['logs', 'key'],
  ['settings', 'key'],
  ['importedCatalogRecords', 'catalogKey'],
]);

// The cache key of a source file: its name, size and last-modified time joined by "|".
export function fileCacheKey(file) {
  const given = file || {};
  return [given.name, given.size, given.lastModified].map((part) => (part === undefined || part === null ? '' : String(part))).join('|');
}

const blank = (value) => typeof value !== 'string' || value.trim() === '';

export function createLogCacheDbRuntime({ indexedDb = globalThis.indexedDB, diagnostics = () => {}, now = () => Date.now() } = {}) {
  let opening = null;

  const report = (operation, error) => {
    try {
      diagnostics(operation, error && error.message ? error.message : String(error), 'WARN');
    } catch {
      // diagnostics are advisory
    }
  };

  function openDatabase() {
    if (opening) return opening;
    opening = new Promise((resolve) => {
      if (!indexedDb || typeof indexedDb.open !== 'function') {
        resolve(null);
        return;
      }
      let request;
      try {
        request = indexedDb.open(LOG_CACHE_DB_NAME, LOG_CACHE_DB_VERSION);
      } catch (error) {
        report('open', error);
        resolve(null);
        return;
      }
      request.onupgradeneeded = () => {
        const db = request.result;
        for (const [name, keyPath] of STORES) {
          if (!db.objectStoreNames.contains(name)) db.createObjectStore(name, { keyPath });
        }
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => {
        report('open', request.error || new Error('open failed'));
        resolve(null);
      };
    });
    return opening;
  }

  // Runs `work(store)` in one transaction; resolves with its result once the transaction completes.
  async function transact(storeName, mode, operation, work, fallback) {
    const db = await openDatabase();
    if (!db || !db.objectStoreNames.contains(storeName)) return fallback;
    return new Promise((resolve) => {
      let result;
      try {
        const tx = db.transaction(storeName, mode);
        const request = work(tx.objectStore(storeName));
        if (request) request.onsuccess = () => { result = request.result; };
        tx.oncomplete = () => resolve(result === undefined ? true : result);
        tx.onerror = () => {
          report(operation, tx.error || new Error(`${operation} failed`));
          resolve(fallback);
        };
        tx.onabort = tx.onerror;
      } catch (error) {
        report(operation, error);
        resolve(fallback);
      }
    });
  }

  async function getSetting(key) {
    const db = await openDatabase();
    if (!db || !db.objectStoreNames.contains('settings')) return undefined;
    return new Promise((resolve) => {
      try {
        const request = db.transaction('settings', 'readonly').objectStore('settings').get(key);
        request.onsuccess = () => resolve(request.result ? request.result.value : undefined);
        request.onerror = () => {
          report('setting_get', request.error);
          resolve(undefined);
        };
      } catch (error) {
        report('setting_get', error);
        resolve(undefined);
      }
    });
  }

  const completed = (answer) => answer !== false;

  async function readCatalogRecords() {
    const db = await openDatabase();
    if (!db || !db.objectStoreNames.contains('importedCatalogRecords')) throw new Error('Catalog storage unavailable');
    const records = await new Promise((resolve, reject) => {
      try {
        const request = db.transaction('importedCatalogRecords', 'readonly').objectStore('importedCatalogRecords').getAll();
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => {
          report('catalog_read', request.error);
          reject(new Error('Catalog storage unavailable'));
        };
      } catch (error) {
        report('catalog_read', error);
        reject(new Error('Catalog storage unavailable'));
      }
    });
    if (!Array.isArray(records)) throw new Error('Catalog storage returned invalid records');
    return records;
  }

  async function writeRecords(operation, records, clearFirst) {
    const list = (Array.isArray(records) ? records : []).filter((record) => record && !blank(record.catalogKey));
    if (list.length === 0 && !clearFirst) return { ok: true, count: 0 };
    const savedAt = now();
    const done = await transact('importedCatalogRecords', 'readwrite', operation, (store) => {
      if (clearFirst) store.clear();
      for (const record of list) store.put({ ...record, savedAt });
      return null;
    }, false);
    return { ok: completed(done), count: completed(done) ? list.length : 0 };
  }

  return Object.freeze({
    openDatabase,
    getSetting,
    putSetting: async (key, value) => completed(await transact('settings', 'readwrite', 'setting_put',
      (store) => store.put({ key, value, savedAt: now() }), false)),
    deleteSetting: async (key) => completed(await transact('settings', 'readwrite', 'setting_delete', (store) => store.delete(key), false)),
    deleteParsedLog: async (file) => completed(await transact('logs', 'readwrite', 'parsed_log_delete',
      (store) => store.delete(fileCacheKey(file)), false)),
    readCatalogRecords,
    putCatalogRecords: (records) => writeRecords('catalog_put', records, false),
    rewriteCatalogRecords: (records) => writeRecords('catalog_rewrite', records, true),
    async deleteCatalogRecords(keys) {
      const distinct = Array.from(new Set((Array.isArray(keys) ? keys : []).filter((key) => !blank(key))));
      if (distinct.length === 0) return { ok: true, count: 0 };
      const done = await transact('importedCatalogRecords', 'readwrite', 'catalog_delete', (store) => {
        for (const key of distinct) store.delete(key);
        return null;
      }, false);
      return { ok: completed(done), count: completed(done) ? distinct.length : 0 };
    },
    fileCacheKey,
    getStoreNames: () => STORES.map(([name]) => name),
  });
}
