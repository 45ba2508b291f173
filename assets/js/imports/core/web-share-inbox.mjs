// The browser's share inbox: batches of shared files kept in IndexedDB until the page has imported
// them. One database per page scope; used by the page and by its share worker.

export const WEB_SHARE_INBOX_DB_PREFIX = 'tillerwise-incoming-files-v1:';
export const WEB_SHARE_INBOX_SAVE_FAILED = 'Shared files could not be saved locally.';
const STORE = 'batches';

// The folder that holds the page, or two levels above it when that folder is a versioned build
// folder ("build/<stamp>/").
export function webShareBasePath(pathname) {
  const path = String(pathname || '/');
  const root = path.slice(0, path.lastIndexOf('/') + 1) || '/';
  const versioned = /^(.*\/)build\/[0-9a-f]{9}-[^/]+\/$/.exec(root);
  return versioned ? versioned[1] : root;
}

const requestDone = (request) => new Promise((resolve, reject) => {
  request.onsuccess = () => resolve(request.result);
  request.onerror = () => reject(request.error || new Error('Share inbox request failed.'));
});

const transactionDone = (tx) => new Promise((resolve, reject) => {
  tx.oncomplete = () => resolve();
  tx.onabort = () => reject(tx.error || new Error('Share inbox transaction aborted.'));
  tx.onerror = () => reject(tx.error || new Error('Share inbox transaction failed.'));
});

function openDatabase(indexedDb, name) {
  return new Promise((resolve, reject) => {
    let request;
    try {
      request = indexedDb.open(name, 1);
    } catch (error) {
      reject(error);
      return;
    }
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE, { keyPath: 'id' });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error || new Error('Share inbox could not be opened.'));
    request.onblocked = () => reject(new Error('Share inbox is blocked by another window.'));
  });
}

// Opens the inbox of `scopePath`: {list, get, put, remove, close}. A batch is {id, files,
// receivedAt}; list answers {id, receivedAt, fileCount} by receivedAt, then id.
export async function openWebShareInbox({ indexedDb = globalThis.indexedDB, scopePath = '/', now = () => Date.now() } = {}) {
  if (!indexedDb || typeof indexedDb.open !== 'function') throw new Error('IndexedDB is unavailable.');
  const db = await openDatabase(indexedDb, WEB_SHARE_INBOX_DB_PREFIX + String(scopePath));
  let closed = false;
  const store = (mode) => {
    if (closed) throw new Error('Share inbox is closed.');
    const tx = db.transaction(STORE, mode);
    return { tx, store: tx.objectStore(STORE) };
  };
  return Object.freeze({
    async list() {
      const { store: batches } = store('readonly');
      const all = await requestDone(batches.getAll());
      return all
        .map((batch) => ({
          id: String(batch.id),
          receivedAt: Number(batch.receivedAt) || 0,
          fileCount: Array.isArray(batch.files) ? batch.files.length : 0,
        }))
        .sort((a, b) => a.receivedAt - b.receivedAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    },
    async get(id) {
      const { store: batches } = store('readonly');
      const batch = await requestDone(batches.get(String(id)));
      return batch && Array.isArray(batch.files) ? batch.files : null;
    },
    async put(batch) {
      const id = String(batch?.id ?? '');
      if (id === '') throw new Error(WEB_SHARE_INBOX_SAVE_FAILED);
      const record = {
        id,
        files: Array.isArray(batch.files) ? [...batch.files] : [],
        receivedAt: Number.isFinite(batch.receivedAt) ? batch.receivedAt : now(),
      };
      try {
        const { tx, store: batches } = store('readwrite');
        batches.put(record);
        await transactionDone(tx);
      } catch {
        throw new Error(WEB_SHARE_INBOX_SAVE_FAILED);
      }
      return { id, receivedAt: record.receivedAt, fileCount: record.files.length };
    },
    async remove(id) {
      const { tx, store: batches } = store('readwrite');
      batches.delete(String(id));
      await transactionDone(tx);
    },
    close() {
      if (closed) return;
      closed = true;
      db.close();
    },
  });
}
