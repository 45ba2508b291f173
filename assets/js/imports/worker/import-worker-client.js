// The page side of the import worker: started on the first job and kept; a crash rejects every
// pending job and the worker is started afresh for the next one; cancelling terminates it.

const DEFAULT_WORKER_URL = new URL('./import-jobs-worker.js', import.meta.url);

export function createImportWorkerClient({ workerUrl = null, createWorker = null, debugLog = () => {} } = {}) {
  const spawn = typeof createWorker === 'function' ? createWorker
    : () => new Worker(workerUrl || DEFAULT_WORKER_URL, { type: 'module', name: 'Tillerwise import jobs' });
  let worker = null;
  let nextId = 1;
  let disposed = false;
  const pending = new Map();

  function rejectAll(message) {
    for (const job of pending.values()) job.reject(Object.assign(new Error(message), { importAborted: message.startsWith('__import_') }));
    pending.clear();
  }

  function drop() {
    if (worker) {
      try {
        worker.terminate();
      } catch {
        // already gone
      }
    }
    worker = null;
  }

  function ensureWorker() {
    if (worker) return worker;
    worker = spawn();
    worker.onmessage = (event) => {
      const message = event.data || {};
      const job = pending.get(message.requestId);
      if (!job) return;
      if (message.type === 'progress') job.onProgress(message);
      else if (message.type === 'debug') debugLog(`[import-worker] ${message.message}`, message.level || 'INFO');
      else if (message.type === 'result') {
        pending.delete(message.requestId);
        job.resolve(message.payload);
      } else if (message.type === 'error') {
        pending.delete(message.requestId);
        job.reject(Object.assign(new Error(message.error || 'import worker failed'), { stage: message.stage }));
      }
    };
    worker.onerror = (event) => {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      rejectAll((event && event.message) || 'Import jobs worker crashed');
      drop();
    };
    return worker;
  }

  return Object.freeze({
    runJob(payload, { onProgress = () => {} } = {}) {
      if (disposed) return Promise.reject(new Error('Import worker is disposed'));
      const requestId = nextId;
      nextId += 1;
      return new Promise((resolve, reject) => {
        pending.set(requestId, { resolve, reject, onProgress });
        let target;
        try {
          target = ensureWorker();
        } catch (error) {
          pending.delete(requestId);
          reject(new Error(`Import worker unavailable: ${error && error.message ? error.message : String(error)}`));
          return;
        }
        const transfer = payload && payload.buffer instanceof ArrayBuffer ? [payload.buffer] : [];
        target.postMessage({ type: 'run_import_job', requestId, payload }, transfer);
      });
    },
    cancelAll(reason = '__import_aborted__') {
      rejectAll(reason);
      drop();
    },
    dispose() {
      disposed = true;
      rejectAll('__import_disposed__');
      drop();
    },
    pendingCount: () => pending.size,
  });
}
