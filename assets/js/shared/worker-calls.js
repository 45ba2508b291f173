// Request bookkeeping for a page worker: the worker is started on the first request and kept; a
// crash rejects every pending request and the next request starts it afresh.

// Options: `spawn` (answers a new worker, may throw), `idField` (the message member that carries the
// request id), `crashMessage`, `rejection(message)` (the error for rejectAll), `unavailable(error)`
// (the error when the worker cannot be started or posted to) and `onMessage(message, request, settle)`,
// which handles a message of a pending request and settles it through `settle.resolve/reject`.
export function createWorkerCalls({
  spawn, idField = 'requestId', crashMessage = 'Worker crashed', rejection = (message) => new Error(message),
  unavailable = (error) => error, onMessage,
}) {
  let worker = null;
  const pending = new Map();

  function rejectAll(message) {
    for (const request of pending.values()) request.reject(rejection(message));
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
      const message = (event && event.data) || {};
      const id = message[idField];
      const request = pending.get(id);
      if (!request) return;
      const settled = (fn) => (value) => {
        pending.delete(id);
        fn(value);
      };
      onMessage(message, request, { resolve: settled(request.resolve), reject: settled(request.reject) });
    };
    worker.onerror = (event) => {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      rejectAll((event && event.message) || crashMessage);
      drop();
    };
    return worker;
  }

  // Posts `message` for request `id`; `extra` members (progress callbacks...) reach `onMessage`.
  function send(id, message, transfer = [], extra = {}) {
    return new Promise((resolve, reject) => {
      pending.set(id, { ...extra, resolve, reject });
      try {
        ensureWorker().postMessage(message, transfer);
      } catch (error) {
        pending.delete(id);
        reject(unavailable(error));
      }
    });
  }

  return Object.freeze({ send, rejectAll, drop, pendingCount: () => pending.size });
}
