// The page module of the earlier .tiw format. The page reads no .tiw files (the core does, through
// the in-page import runtime); this module is the client of the travel worker, which computes
// travel patches for value rows: one worker, started on the first request and kept.

import { createWorkerCalls } from '../../../shared/worker-calls.js';

export const TIW_ABORT_MESSAGE = '__import_aborted__';
const TRAVEL_WORKER_SCRIPT = './travels-worker.js';
const REFRESH_SCOPE = 'tiw_worker_refresh';

const keyList = (value) => (Array.isArray(value) ? value.map(String) : []);
const clampRatio = (value) => {
  const number = Number(value);
  if (!Number.isFinite(number)) return 0;
  return Math.min(1, Math.max(0, number));
};
const abortError = () => new Error(TIW_ABORT_MESSAGE);

// Dependencies: `idGenerator` ({nextId(scope)}, optional) and `Worker` (a worker constructor,
// default the page's); `workerBaseUrl` is where the worker script is resolved from.
export function createTiwRuntime({ idGenerator = null, Worker: WorkerCtor = globalThis.Worker, workerBaseUrl = import.meta.url } = {}) {
  let refreshToken = null;
  let counter = 0;

  const nextScopedId = (scope, fallback) => {
    try {
      const id = idGenerator && typeof idGenerator.nextId === 'function' ? idGenerator.nextId(scope) : '';
      return id ? String(id) : fallback;
    } catch {
      return fallback;
    }
  };

  function workerUrl() {
    if (refreshToken === null) refreshToken = nextScopedId(REFRESH_SCOPE, `${REFRESH_SCOPE}_0`);
    const url = new URL(TRAVEL_WORKER_SCRIPT, workerBaseUrl);
    url.searchParams.set('twwb', refreshToken);
    return url.href;
  }

  function spawn() {
    if (typeof WorkerCtor !== 'function') throw new Error('Travel worker unavailable');
    try {
      return new WorkerCtor(workerUrl());
    } catch {
      throw new Error('Travel worker unavailable');
    }
  }

  const calls = createWorkerCalls({
    spawn,
    idField: 'id',
    crashMessage: 'Travel worker crashed',
    onMessage(message, request, settle) {
      if (message.type === 'progress') {
        if (request.shouldAbort()) cancel();
        else request.onProgress(clampRatio(message.ratio));
        return;
      }
      if (message.type === 'result') settle.resolve(message.patches);
      else settle.reject(new Error(message.error ? String(message.error) : 'Travel worker failed'));
    },
  });

  function computeTravels(rows, options = {}) {
    const onProgress = typeof options.onProgress === 'function' ? options.onProgress : () => {};
    const shouldAbort = typeof options.shouldAbort === 'function' ? () => options.shouldAbort() === true : () => false;
    if (shouldAbort()) return Promise.reject(abortError());
    counter += 1;
    const id = `travel_${counter}`;
    return calls.send(id, {
      type: 'computeTravels',
      id,
      rows,
      mode: options.mode ? String(options.mode) : 'all',
      calcTravelKeys: keyList(options.calcTravelKeys),
      requiredTravelKeys: keyList(options.requiredTravelKeys),
      windRecalcKeys: keyList(options.windRecalcKeys),
      is360Keys: keyList(options.is360Keys),
    }, [], { onProgress, shouldAbort });
  }

  // Rejects every pending request as aborted and stops the worker.
  function cancel() {
    calls.rejectAll(TIW_ABORT_MESSAGE);
    calls.drop();
  }

  const isAbortError = (error) => error === TIW_ABORT_MESSAGE || Boolean(error && error.message === TIW_ABORT_MESSAGE);

  return Object.freeze({ computeTravels, cancel, isAbortError });
}

if (typeof globalThis === 'object' && globalThis && !globalThis.TiwRuntime) {
  globalThis.TiwRuntime = Object.freeze({ createTiwRuntime });
}
