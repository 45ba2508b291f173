// The page side of the worker route: every transport call becomes one request envelope to a
// module worker that runs the WebAssembly session, and waits for the reply with its id. A reply
// that breaks the envelope, names another epoch or an unknown id fails the transport for good.

import {
  CORE_SESSION_OPERATION_DESCRIPTORS,
} from './generated/core-operation-registry-v1.mjs';
import {
  WORKER_NAME,
  byteCount,
  copyArguments,
  envelope,
  isWorkerEnvelope,
  isWorkerEpoch,
  randomWorkerEpoch,
  transferablesOf,
} from './wasm-core-session-worker-rpc.js';

export const WASM_WORKER_TRANSPORT_KIND = 'wasm-worker';
const DEFAULT_WORKER_URL = new URL('./wasm-core-session-worker.js', import.meta.url).href;
const DEFAULT_MODULE_URL = new URL('../../wasm/tillerwise/tillerwise_wasm.js', import.meta.url).href;

function workerError(code, message) {
  const error = new Error(message);
  error.code = code;
  return error;
}

// The transport method names: every operation the in-page transport carries.
function transportMethodNames() {
  const names = new Set();
  for (const op of CORE_SESSION_OPERATION_DESCRIPTORS) {
    if (!op.supportedBindings.includes('wasm')) continue;
    names.add(op.bindingMethods.javascript ?? op.bindingMethods.wasm);
  }
  for (const extra of ['release', 'attachSw2V4', 'cutSw2V4', 'prepareSavedLogOpen', 'crosslogPacked', 'memoryFigures']) {
    names.add(extra);
  }
  return [...names];
}

const METHODS = transportMethodNames();

// Options: `worker` or `workerFactory` (answers a worker), `workerUrl`, `moduleUrl`, `epoch`, `now`.
export function createWasmCoreSessionWorkerTransport(options = {}) {
  const now = typeof options.now === 'function' ? options.now : () => globalThis.performance?.now?.() ?? Date.now();
  const epoch = options.epoch === undefined ? randomWorkerEpoch() : options.epoch;
  if (!isWorkerEpoch(epoch)) throw new TypeError('WASM Core worker epoch must be a safe integer from 1 to 536870911');
  const moduleUrl = String(options.moduleUrl ?? DEFAULT_MODULE_URL);
  const worker = options.worker
    ?? (typeof options.workerFactory === 'function' ? options.workerFactory()
      : new Worker(options.workerUrl ?? DEFAULT_WORKER_URL, { type: 'module', name: WORKER_NAME }));
  if (!worker || typeof worker.postMessage !== 'function') throw new TypeError('WASM Core worker transport requires a worker');

  let state = 'active';
  let nextId = 0;
  const pending = new Map();
  const progressListeners = new Set();
  const timingListeners = new Set();

  function failAll(code, message) {
    for (const [, call] of pending) call.reject(workerError(code, message));
    pending.clear();
  }

  function fail(reason) {
    if (state !== 'active') return;
    state = 'failed';
    failAll('worker_terminated', `WASM Core worker failed: ${reason}`);
    try {
      worker.terminate?.();
    } catch {
      // already gone
    }
  }

  function onMessage(event) {
    if (state !== 'active') return;
    const message = event?.data;
    if (!isWorkerEnvelope(message) || message.kind === 'request') return fail('malformed reply');
    if (message.epoch !== epoch) return fail(`reply of foreign epoch ${message.epoch}`);
    const call = pending.get(message.id);
    if (!call || call.operation !== message.operation) return fail(`reply for unknown request ${message.id}`);
    if (message.kind === 'progress') {
      for (const listener of progressListeners) {
        try {
          listener({ id: message.id, operation: message.operation, stage: message.stage, detail: message.detail ?? null,
            elapsedMs: message.elapsedMs ?? null });
        } catch {
          // listeners cannot break the route
        }
      }
      return undefined;
    }
    pending.delete(message.id);
    const timing = { ...(message.timing ?? {}), receivedAtMs: now() };
    call.onTiming?.(timing);
    for (const listener of timingListeners) {
      try {
        listener(timing);
      } catch {
        // ignored
      }
    }
    if (message.kind === 'result') {
      call.resolve(message.result);
    } else {
      const error = new Error(String(message.error.message ?? 'WASM Core worker operation failed'));
      error.name = String(message.error.name ?? 'Error');
      error.code = String(message.error.code ?? 'worker_operation_failed');
      if (message.error.stack) error.stack = String(message.error.stack);
      for (const key of ['contractName', 'contractVersion', 'operation', 'detail', 'diagnostics']) {
        if (message.error[key] !== undefined) error[key] = message.error[key];
      }
      call.reject(error);
    }
    return undefined;
  }

  if (typeof worker.addEventListener === 'function') {
    worker.addEventListener('message', onMessage);
    worker.addEventListener('error', () => fail('worker error'));
    worker.addEventListener('messageerror', () => fail('undecodable reply'));
  } else {
    worker.onmessage = onMessage;
  }

  function send(operation, args, onTiming) {
    if (state !== 'active') {
      return Promise.reject(workerError('transport_inactive', `WASM Core worker transport is ${state}`));
    }
    nextId += 1;
    const id = nextId;
    const started = now();
    const copied = copyArguments(args);
    const copiedAt = now();
    const transfer = transferablesOf(copied);
    const inputTransferBytes = transfer.reduce((sum, b) => sum + b.byteLength, 0);
    return new Promise((resolve, reject) => {
      pending.set(id, { operation, resolve, reject, onTiming });
      const timing = { sentAtMs: started, inputCopyMs: Math.max(0, copiedAt - started), inputTransferBytes,
        serializationBytes: byteCount(copied) };
      try {
        worker.postMessage(envelope('request', id, epoch, operation, { args: copied, moduleUrl, timing }), transfer);
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }

  const transport = {
    kind: WASM_WORKER_TRANSPORT_KIND,
    epoch,
    isSupported: () => state === 'active',
    state: () => state,
    onProgress(listener) {
      progressListeners.add(listener);
      return () => progressListeners.delete(listener);
    },
    onTiming(listener) {
      timingListeners.add(listener);
      return () => timingListeners.delete(listener);
    },
    callWithOperationTiming: (method, args, listener) => send(method, args, listener),
  };
  for (const method of METHODS) transport[method] = (...args) => send(method, args);
  transport.manifestJson = () => send('manifestJson', []);
  transport.hostApplication = Object.freeze({
    load: (registryJson, snapshotJson = null) => send('hostApplication.load', [registryJson, snapshotJson]),
    dispatch: (commandJson) => send('hostApplication.dispatch', [commandJson]),
    snapshot: () => send('hostApplication.snapshot', []),
    runtimeState: () => send('hostApplication.runtimeState', []),
  });
  transport.dispose = async () => {
    if (state === 'disposed') return;
    const wasActive = state === 'active';
    state = 'disposed';
    if (wasActive) {
      nextId += 1;
      try {
        worker.postMessage(envelope('request', nextId, epoch, 'dispose', { args: [], moduleUrl }));
      } catch {
        // the worker goes anyway
      }
    }
    try {
      worker.terminate?.();
    } catch {
      // already gone
    }
    failAll('transport_disposed', 'WASM Core worker transport is disposed');
  };
  return Object.freeze(transport);
}
