// The page side of the import worker: started on the first job and kept; a crash rejects every
// pending job and the worker is started afresh for the next one; cancelling terminates it.

import { createWorkerCalls } from '../../shared/worker-calls.js';

const DEFAULT_WORKER_URL = new URL('./import-jobs-worker.js', import.meta.url);

export function createImportWorkerClient({ workerUrl = null, createWorker = null, debugLog = () => {} } = {}) {
  const spawn = typeof createWorker === 'function' ? createWorker
    : () => new Worker(workerUrl || DEFAULT_WORKER_URL, { type: 'module', name: 'Tillerwise import jobs' });
  let nextId = 1;
  let disposed = false;
  const calls = createWorkerCalls({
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

  // A request about a file's bytes (copied to the worker) or the file itself (which the worker
  // reads), answered with its result.
  function askAbout(type, bytes) {
    if (disposed) return Promise.reject(new Error('Import worker is disposed'));
    const requestId = nextId;
    nextId += 1;
    return calls.send(requestId, { type, requestId, bytes });
  }

  return Object.freeze({
    runJob(payload, { onProgress = () => {} } = {}) {
      if (disposed) return Promise.reject(new Error('Import worker is disposed'));
      const requestId = nextId;
      nextId += 1;
      const transfer = payload && payload.buffer instanceof ArrayBuffer ? [payload.buffer] : [];
      return calls.send(requestId, { type: 'run_import_job', requestId, payload }, transfer, { onProgress });
    },
    // A SailGP CSV's race review columns ({columns: name -> Float64Array, rowCount}) of its bytes
    // or of the file itself.
    readSailGpRaceColumns: (bytes) => askAbout('read_sailgp_race_columns', bytes),
    cancelAll(reason = '__import_aborted__') {
      calls.rejectAll(reason);
      calls.drop();
    },
    dispose() {
      disposed = true;
      calls.rejectAll('__import_disposed__');
      calls.drop();
    },
    pendingCount: calls.pendingCount,
  });
}
