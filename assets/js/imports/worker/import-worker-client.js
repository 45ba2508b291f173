// The page side of the import worker: started on the first job and kept; a crash rejects every
// pending job and the worker is started afresh for the next one; cancelling terminates it. The
// race columns of SailGP files are read by a few workers of their own, side by side, each
// stopped once it has nothing left to read.

import { createWorkerCalls } from '../../shared/worker-calls.js';

const DEFAULT_WORKER_URL = new URL('./import-jobs-worker.js', import.meta.url);
// Race column reads at once: each holds a file and its text.
const RACE_COLUMN_READERS = Math.max(1, Math.min(3, (Number(globalThis.navigator?.hardwareConcurrency) || 2) - 1));

export function createImportWorkerClient({ workerUrl = null, createWorker = null, debugLog = () => {} } = {}) {
  const spawn = typeof createWorker === 'function' ? createWorker
    : () => new Worker(workerUrl || DEFAULT_WORKER_URL, { type: 'module', name: 'Tillerwise import jobs' });
  let nextId = 1;
  let disposed = false;
  const workerCalls = () => createWorkerCalls({
    spawn,
    crashMessage: 'Import jobs worker crashed',
    rejection: (message) => Object.assign(new Error(message), { importAborted: message.startsWith('__import_') }),
    unavailable: (error) => new Error(`Import worker unavailable: ${error && error.message ? error.message : String(error)}`),
    onMessage(message, job, settle) {
      if (message.type === 'progress') job.onProgress(message);
      else if (message.type === 'debug') debugLog(`[import-worker] ${message.message}`, message.level || 'INFO');
      else if (message.type === 'result') settle.resolve(message.payload);
      else if (message.type === 'error') {
        settle.reject(Object.assign(new Error(message.error || 'import worker failed'), { stage: message.stage }));
      }
    },
  });
  const calls = workerCalls();
  const readers = [];
  // The reader with the fewest reads waiting, a new one while there are fewer than the limit.
  const reader = () => {
    const idle = readers.reduce((best, r) => (!best || r.pendingCount() < best.pendingCount() ? r : best), null);
    if (idle && (idle.pendingCount() === 0 || readers.length >= RACE_COLUMN_READERS)) return idle;
    readers.push(workerCalls());
    return readers[readers.length - 1];
  };

  // A request about a file's bytes (copied to the worker, or moved there with `transfer`, their
  // buffers) or the file itself (which the worker reads), answered with its result.
  function askAbout(type, bytes, transfer = []) {
    if (disposed) return Promise.reject(new Error('Import worker is disposed'));
    const requestId = nextId;
    nextId += 1;
    const chosen = reader();
    const asked = chosen.send(requestId, { type, requestId, bytes }, transfer);
    // A reader with nothing left to read stops, so that what its reads left does not stay.
    const stopIdle = () => {
      if (chosen.pendingCount() > 0 || !readers.includes(chosen)) return;
      readers.splice(readers.indexOf(chosen), 1);
      chosen.drop();
    };
    asked.then(stopIdle, stopIdle);
    return asked;
  }

  // Every worker's pending calls rejected with `reason`, and the workers stopped.
  const stopAll = (reason) => {
    for (const c of [calls, ...readers]) {
      c.rejectAll(reason);
      c.drop();
    }
  };

  return Object.freeze({
    runJob(payload, { onProgress = () => {} } = {}) {
      if (disposed) return Promise.reject(new Error('Import worker is disposed'));
      const requestId = nextId;
      nextId += 1;
      const transfer = payload && payload.buffer instanceof ArrayBuffer ? [payload.buffer] : [];
      return calls.send(requestId, { type: 'run_import_job', requestId, payload }, transfer, { onProgress });
    },
    // A SailGP CSV's race review columns ({columns: name -> Float64Array, rowCount}) of its bytes
    // or of the file itself; `transfer`: the bytes' buffers, moved to the worker.
    readSailGpRaceColumns: (bytes, transfer = []) => askAbout('read_sailgp_race_columns', bytes, transfer),
    cancelAll(reason = '__import_aborted__') {
      stopAll(reason);
    },
    dispose() {
      disposed = true;
      stopAll('__import_disposed__');
    },
    pendingCount: () => [calls, ...readers].reduce((sum, c) => sum + c.pendingCount(), 0),
  });
}
