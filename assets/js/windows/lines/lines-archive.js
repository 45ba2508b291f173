// The lines archive: every line observation and the persisted selection in the page's indexed
// database "tillerwise-lines-v1" (stores "observations" and "state").
export const LINES_ARCHIVE_DB = 'tillerwise-lines-v1';
const DB_VERSION = 1;
const OBSERVATIONS = 'observations';
const STATE = 'state';
const DEFAULT_LIMIT = 2400;
const TOKEN_SLACK_MS = 10000;

// A query's read limit: rounded, 2,400 when absent, held within 201..10,000.
export function archiveLimit(limit) {
  const value = Number.isFinite(Number(limit)) && limit !== null && limit !== undefined ? Math.round(Number(limit)) : DEFAULT_LIMIT;
  return Math.min(10000, Math.max(201, value));
}

const revisionOf = (record) => Math.max(0, Math.round(Number(record?.revision)) || 0);
const updatedOf = (record) => (Number.isFinite(Number(record?.updatedAtMs)) ? Number(record.updatedAtMs) : -Infinity);

// Whether an incoming record replaces the stored one: none stored, a greater revision, or the
// same revision changed later.
export function replacesStored(stored, incoming) {
  if (!stored) return true;
  const a = revisionOf(incoming);
  const b = revisionOf(stored);
  return a > b || (a === b && updatedOf(incoming) > updatedOf(stored));
}

// The time of a page token ("T|rowId"), or null.
export function pageTokenTime(token) {
  if (typeof token !== 'string' || token === '') return null;
  const value = Number.parseInt(token.split('|')[0], 10);
  return Number.isFinite(value) ? value : null;
}

// Observations newest first, then by id.
export function orderObservations(records) {
  return records.sort((a, b) => (Number(b.tsMs) - Number(a.tsMs)) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

const hasId = (record) => Boolean(record && typeof record.id === 'string' && record.id !== '');

function requestPromise(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(new Error('IndexedDB request failed'));
  });
}

function transactionDone(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(new Error('IndexedDB transaction was aborted'));
    tx.onerror = () => undefined;
  });
}

// Walks an index from `upper` down to `lower`, calling `visit(record)` until it returns false.
function walkDown(index, lower, upper, visit, view) {
  return new Promise((resolve, reject) => {
    let range = null;
    try {
      const KeyRange = view.IDBKeyRange;
      if (lower !== null && upper !== null) range = KeyRange.bound(lower, upper);
      else if (upper !== null) range = KeyRange.upperBound(upper);
      else if (lower !== null) range = KeyRange.lowerBound(lower);
    } catch {
      resolve();
      return;
    }
    const request = index.openCursor(range, 'prev');
    request.onerror = () => reject(new Error('Lines archive cursor failed'));
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor) return resolve();
      if (visit(cursor.value) === false) return resolve();
      cursor.continue();
      return undefined;
    };
  });
}

export async function openLinesArchive({ indexedDB = globalThis.indexedDB, view = globalThis } = {}) {
  if (!indexedDB || typeof indexedDB.open !== 'function') throw new Error('Lines archive requires IndexedDB');
  const db = await new Promise((resolve, reject) => {
    let request;
    try {
      request = indexedDB.open(LINES_ARCHIVE_DB, DB_VERSION);
    } catch {
      reject(new Error('Unable to open the Lines archive'));
      return;
    }
    request.onupgradeneeded = () => {
      const base = request.result;
      if (!base.objectStoreNames.contains(OBSERVATIONS)) {
        const store = base.createObjectStore(OBSERVATIONS, { keyPath: 'id' });
        store.createIndex('timestamp', 'tsMs', { unique: false });
        store.createIndex('kind', 'kind', { unique: false });
        store.createIndex('side', 'side', { unique: false });
        store.createIndex('sourceIdentity', 'sourceIdentity', { unique: false });
      }
      if (!base.objectStoreNames.contains(STATE)) base.createObjectStore(STATE, { keyPath: 'key' });
    };
    request.onblocked = () => reject(new Error('Lines archive upgrade is blocked by another app window'));
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(new Error('Unable to open the Lines archive'));
  });

  async function run(stores, mode, body) {
    const tx = db.transaction(stores, mode);
    const done = transactionDone(tx);
    let value;
    try {
      value = await body(tx);
    } catch (error) {
      try {
        tx.abort();
      } catch {
        // already finished
      }
      await done.catch(() => undefined);
      throw error;
    }
    await done;
    return value;
  }

  function upsertInto(store, records) {
    let written = 0;
    let kept = 0;
    const work = [];
    for (const record of Array.isArray(records) ? records : []) {
      if (!hasId(record)) continue;
      work.push(requestPromise(store.get(record.id)).then((stored) => {
        if (replacesStored(stored, record)) {
          written += 1;
          return requestPromise(store.put(record));
        }
        kept += 1;
        return undefined;
      }));
    }
    return Promise.all(work).then(() => ({ written, kept }));
  }

  const readState = (key) => run([STATE], 'readonly', (tx) => requestPromise(tx.objectStore(STATE).get(key)).then((row) => (row ? row.value : null)));
  const writeState = (key, value) => run([STATE], 'readwrite', (tx) => requestPromise(tx.objectStore(STATE).put({ key, value })));

  // The observations of a query, at most `limit` (see archiveLimit), plus its pinned ids.
  async function queryObservations(query, limit) {
    const max = archiveLimit(limit);
    const tokenTime = pageTokenTime(query && query.pageToken);
    const ceiling = tokenTime === null ? null : tokenTime + TOKEN_SLACK_MS;
    return run([OBSERVATIONS], 'readonly', async (tx) => {
      const store = tx.objectStore(OBSERVATIONS);
      const index = store.index('timestamp');
      const found = new Map();
      const take = (record) => {
        if (found.size >= max) return false;
        if (hasId(record) && !found.has(record.id)) found.set(record.id, record);
        return found.size < max;
      };
      const ranges = query && !query.allHistory && Array.isArray(query.utcRanges) ? query.utcRanges : [];
      if (ranges.length === 0) {
        await walkDown(index, null, ceiling, take, view);
      } else {
        const normal = ranges.map((r) => {
          const a = Number(r?.fromTsMs);
          const b = Number(r?.toTsMs);
          return [Math.min(a, b), Math.max(a, b)];
        }).filter(([a, b]) => Number.isFinite(a) && Number.isFinite(b)).sort((x, y) => y[1] - x[1]);
        for (const [lower, upperEnd] of normal) {
          if (found.size >= max) break;
          const upper = ceiling === null ? upperEnd : Math.min(upperEnd, ceiling);
          if (upper < lower) continue;
          await walkDown(index, lower, upper, take, view);
        }
      }
      const pinned = Array.isArray(query?.pinnedObservationIds) ? query.pinnedObservationIds : [];
      for (const id of pinned) {
        if (typeof id !== 'string' || id === '' || found.has(id)) continue;
        const record = await requestPromise(store.get(id));
        if (record) found.set(id, record);
      }
      return orderObservations([...found.values()]);
    });
  }

  async function newestObservation() {
    try {
      return await run([OBSERVATIONS], 'readonly', async (tx) => {
        let newest = null;
        await walkDown(tx.objectStore(OBSERVATIONS).index('timestamp'), null, null, (record) => {
          newest = record;
          return false;
        }, view);
        return newest;
      });
    } catch {
      throw new Error('Unable to read the newest Line observation');
    }
  }

  // Commits a legacy migration in one transaction and verifies it there; a failed check aborts it.
  async function commitMigration({ upserts, selection, record }) {
    return run([OBSERVATIONS, STATE], 'readwrite', async (tx) => {
      const observations = tx.objectStore(OBSERVATIONS);
      const state = tx.objectStore(STATE);
      await upsertInto(observations, upserts);
      await requestPromise(state.put({ key: 'selection', value: selection }));
      await requestPromise(state.put({ key: 'legacyMigration', value: { ...record, verified: false } }));
      await verifyMigration(observations, state, { upserts, selection, record });
      await requestPromise(state.put({ key: 'legacyMigration', value: { ...record, verified: true } }));
    });
  }

  return Object.freeze({
    upsertObservations: (records) => run([OBSERVATIONS], 'readwrite', (tx) => upsertInto(tx.objectStore(OBSERVATIONS), records)),
    queryObservations,
    getObservation: (id) => run([OBSERVATIONS], 'readonly', (tx) => requestPromise(tx.objectStore(OBSERVATIONS).get(String(id ?? '')))),
    newestObservation,
    readSelection: () => readState('selection'),
    writeSelection: (selection) => writeState('selection', selection),
    readMigration: () => readState('legacyMigration'),
    writeMigration: (record) => writeState('legacyMigration', record),
    commitMigration,
    async recordLaunch() {
      const launch = await readState('launch');
      const count = (Number(launch?.count) || 0) + 1;
      await writeState('launch', { count });
      return count;
    },
    close: () => db.close(),
  });
}

const SAME_FIELDS = ['id', 'kind', 'side', 'tsMs', 'lat', 'lon', 'note', 'sourceIdentity', 'provider', 'sourceLogId', 'sourceAssetId',
  'sourceMode', 'participantName', 'imported', 'tombstone'];

function linesError(message) {
  const error = new Error(message);
  error.lines = true;
  return error;
}

async function verifyMigration(observations, state, { upserts, selection, record }) {
  const expected = Array.isArray(upserts) ? upserts : [];
  const ids = new Set(expected.map((o) => (hasId(o) ? o.id : '')));
  if (ids.has('') || ids.size !== expected.length || expected.length !== Number(record.convertedCount)) {
    throw linesError('Lines migration verification found an observation count or ID mismatch');
  }
  for (const want of expected) {
    const got = await requestPromise(observations.get(want.id));
    const same = got && SAME_FIELDS.every((key) => (got[key] ?? null) === (want[key] ?? null)) && revisionOf(got) === revisionOf(want);
    if (!same) throw linesError(`Lines migration verification could not reopen observation provenance for ${want.id}`);
  }
  const storedSelection = await requestPromise(state.get('selection'));
  const storedRecord = await requestPromise(state.get('legacyMigration'));
  if (JSON.stringify(storedSelection?.value ?? null) !== JSON.stringify(selection ?? null) || storedRecord?.value?.checksum !== record.checksum) {
    throw linesError('Lines migration verification failed for the selection or checksum');
  }
}
