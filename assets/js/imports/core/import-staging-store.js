// The temporary store of one import batch's buffered outputs: an IndexedDB database keyed by
// [runId, key], cleared of other runs' stale records when opened and of this run's on dispose.

export const STAGING_DB_NAME = 'TillerwiseImportStaging-v1';
export const STAGING_DB_VERSION = 2;
export const DEFAULT_STALE_AGE_MS = 604800000;

const requestDone = (request) => new Promise((resolve, reject) => {
  request.onsuccess = () => resolve(request.result);
  request.onerror = () => reject(request.error || new Error('Import staging transaction failed.'));
});

function transactionDone(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(new Error('Import staging transaction aborted.'));
    tx.onerror = () => reject(new Error('Import staging transaction failed.'));
  });
}

function openDatabase(indexedDb) {
  return new Promise((resolve, reject) => {
    let request;
    try {
      request = indexedDb.open(STAGING_DB_NAME, STAGING_DB_VERSION);
    } catch {
      reject(new Error('Unable to open import staging storage.'));
      return;
    }
    request.onupgradeneeded = () => {
      const db = request.result;
      if (db.objectStoreNames.contains('records')) db.deleteObjectStore('records');
      const store = db.createObjectStore('records', { keyPath: ['runId', 'key'] });
      store.createIndex('byCreatedAtMs', 'createdAtMs');
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(new Error('Unable to open import staging storage.'));
    request.onblocked = () => reject(new Error('Import staging storage is blocked by another window.'));
  });
}

export async function openImportStagingStore({ indexedDb, runId, staleAgeMs = DEFAULT_STALE_AGE_MS, now = () => Date.now() } = {}) {
  if (!indexedDb || typeof indexedDb.open !== 'function') throw new Error('Import staging requires an injected IndexedDB implementation.');
  const run = String(runId === undefined || runId === null ? '' : runId).trim();
  if (run === '') throw new Error('Import staging requires a non-empty run id.');
  const staleAge = Math.max(60000, Number.isFinite(staleAgeMs) ? staleAgeMs : DEFAULT_STALE_AGE_MS);
  const db = await openDatabase(indexedDb);
  let disposed = false;

  {
    const tx = db.transaction('records', 'readwrite');
    const index = tx.objectStore('records').index('byCreatedAtMs');
    const cursorRequest = index.openCursor(IDBKeyRangeUpperBound(now() - staleAge));
    cursorRequest.onsuccess = () => {
      const cursor = cursorRequest.result;
      if (!cursor) return;
      if (cursor.value && cursor.value.runId !== run) cursor.delete();
      cursor.continue();
    };
    await transactionDone(tx);
  }

  const checkKey = (key) => {
    if (disposed) throw new Error('Import staging run is disposed.');
    const text = String(key === undefined || key === null ? '' : key).trim();
    if (text === '') throw new Error('Import staging requires a non-empty record key.');
    return text;
  };

  async function inStore(mode, work) {
    const tx = db.transaction('records', mode);
    const result = work(tx.objectStore('records'));
    await transactionDone(tx);
    return result ? result.result : undefined;
  }

  return Object.freeze({
    runId: run,
    async put(key, record) {
      const k = checkKey(key);
      await inStore('readwrite', (store) => store.put({ runId: run, key: k, createdAtMs: now(), record }));
    },
    async get(key) {
      const k = checkKey(key);
      const tx = db.transaction('records', 'readonly');
      const value = await requestDone(tx.objectStore('records').get([run, k]));
      return value ? value.record : undefined;
    },
    async delete(key) {
      const k = checkKey(key);
      await inStore('readwrite', (store) => store.delete([run, k]));
    },
    async dispose() {
      if (disposed) return;
      disposed = true;
      try {
        const tx = db.transaction('records', 'readwrite');
        tx.objectStore('records').delete(IDBKeyRangeBound([run, ''], [run, '\uffff']));
        await transactionDone(tx);
      } finally {
        db.close();
      }
    },
  });
}

function IDBKeyRangeUpperBound(value) {
  return globalThis.IDBKeyRange.upperBound(value);
}
function IDBKeyRangeBound(low, high) {
  return globalThis.IDBKeyRange.bound(low, high);
}

// The same operations in memory, for pages without IndexedDB.
export function createMemoryImportStagingStore(runId) {
  const run = String(runId === undefined || runId === null ? '' : runId).trim();
  if (run === '') throw new Error('Import staging requires a non-empty run id.');
  const records = new Map();
  let disposed = false;
  const checkKey = (key) => {
    if (disposed) throw new Error('Import staging run is disposed.');
    const text = String(key === undefined || key === null ? '' : key).trim();
    if (text === '') throw new Error('Import staging requires a non-empty record key.');
    return text;
  };
  return Object.freeze({
    runId: run,
    put: async (key, record) => {
      records.set(checkKey(key), record);
    },
    get: async (key) => records.get(checkKey(key)),
    delete: async (key) => {
      records.delete(checkKey(key));
    },
    dispose: async () => {
      disposed = true;
      records.clear();
    },
  });
}
