// The worker side of the worker route: admits request envelopes of one epoch with strictly
// increasing ids, runs them one at a time on an in-page transport inside the worker, and
// answers result, error and progress envelopes. The core's progress reaches the page through the
// worker-global hook `__TW_CORE_OPERATION_PROGRESS__`.

import {
  CORE_OPERATION_REGISTRY_CONTRACT,
  CORE_OPERATION_REGISTRY_CONTRACT_VERSION,
  CORE_OPERATION_REGISTRY_FINGERPRINT,
  CORE_SESSION_HOST_BINDING_CONTRACT,
  CORE_SESSION_HOST_BINDING_CONTRACT_VERSION,
  CORE_SESSION_OPERATION_DESCRIPTORS,
} from './generated/core-operation-registry-v1.mjs';
import { createWasmCoreSessionTransport } from './wasm-core-session-transport.js';
import {
  WORKER_RPC_CONTRACT,
  WORKER_RPC_VERSION,
  envelope,
  isCoreProgressRecord,
  isWorkerEpoch,
  transferablesOf,
} from './wasm-core-session-worker-rpc.js';

const PROGRESS_HOOK = '__TW_CORE_OPERATION_PROGRESS__';
const PROGRESS_REPEAT_MS = 100;
const HOST_APPLICATION_OPERATIONS = new Set(['load', 'dispatch', 'snapshot', 'runtimeState']);
const EXTRA_OPERATIONS = new Set(['release', 'attachSw2V4', 'cutSw2V4', 'prepareSavedLogOpen', 'crosslogPacked', 'memoryFigures']);

const WASM_OPERATIONS = new Set(CORE_SESSION_OPERATION_DESCRIPTORS
  .filter((op) => op.supportedBindings.includes('wasm'))
  .map((op) => op.bindingMethods.javascript ?? op.bindingMethods.wasm));

function errorRecord(error, fallbackCode = 'worker_operation_failed') {
  const record = {
    name: String(error?.name ?? 'Error'),
    code: typeof error?.code === 'string' && error.code !== '' ? error.code : fallbackCode,
    message: String(error?.message ?? error),
    stack: typeof error?.stack === 'string' ? error.stack : '',
  };
  for (const key of ['contractName', 'contractVersion', 'operation', 'detail', 'diagnostics']) {
    if (error?.[key] !== undefined) record[key] = structuredClone(error[key]);
  }
  return record;
}

function coded(code, message) {
  const error = new Error(message);
  error.code = code;
  return error;
}

// Options: `scope` (the worker global, with postMessage and addEventListener), `module` or
// `importModule` (url → initialised module namespace), `now`.
export function createWasmCoreSessionWorkerDispatcher(options = {}) {
  const scope = options.scope ?? globalThis;
  const now = typeof options.now === 'function' ? options.now : () => globalThis.performance?.now?.() ?? Date.now();
  const importModule = options.module ? () => options.module
    : options.importModule ?? (async (url) => {
      const loaded = await import(url);
      await loaded.default();
      return loaded;
    });
  let epoch = null;
  let highestId = 0;
  let disposed = false;
  let transport = null;
  let manifestChecked = null;
  let queue = Promise.resolve();
  let running = null; // {id, operation, startedAt}
  let lastProgress = null; // {stage, logId, at}

  const post = (message, transfer = []) => scope.postMessage(message, transfer);

  scope[PROGRESS_HOOK] = (text) => {
    if (running === null) return;
    let record;
    try {
      record = JSON.parse(text);
    } catch {
      return;
    }
    if (!isCoreProgressRecord(record)) return;
    const at = now();
    const complete = record.total !== undefined && record.total !== null && record.completed === record.total;
    const logId = record.logId ?? null;
    if (!complete && lastProgress && lastProgress.stage === record.stage && lastProgress.logId === logId
      && at - lastProgress.at < PROGRESS_REPEAT_MS) {
      return;
    }
    lastProgress = { stage: record.stage, logId, at };
    post(envelope('progress', running.id, epoch, running.operation, { stage: 'running', detail: record,
      elapsedMs: Math.max(0, at - running.startedAt) }));
  };

  function sessionTransport(moduleUrl) {
    if (transport === null) transport = createWasmCoreSessionTransport({ loadModule: () => importModule(moduleUrl) });
    return transport;
  }

  async function checkManifest(t) {
    if (manifestChecked === null) {
      manifestChecked = (async () => {
        const manifest = JSON.parse(await t.manifestJson());
        if (manifest?.contractName !== CORE_SESSION_HOST_BINDING_CONTRACT
          || manifest?.contractVersion !== CORE_SESSION_HOST_BINDING_CONTRACT_VERSION) {
          throw new Error('WASM Core worker returned an incompatible host manifest');
        }
        if (manifest.operationRegistryContract !== CORE_OPERATION_REGISTRY_CONTRACT
          || manifest.operationRegistryContractVersion !== CORE_OPERATION_REGISTRY_CONTRACT_VERSION
          || manifest.operationRegistryFingerprint !== CORE_OPERATION_REGISTRY_FINGERPRINT) {
          throw new Error('WASM Core worker operation registry does not match this client');
        }
      })();
      manifestChecked.catch(() => { manifestChecked = null; });
    }
    return manifestChecked;
  }

  async function dispatch(message) {
    const t = sessionTransport(message.moduleUrl);
    await checkManifest(t);
    const { operation, args } = message;
    if (operation.startsWith('hostApplication.')) {
      const name = operation.slice('hostApplication.'.length);
      if (!HOST_APPLICATION_OPERATIONS.has(name)) throw coded('unsupported_operation', `Unsupported WASM Core worker operation ${operation}`);
      return t.hostApplication[name](...args);
    }
    if (!(WASM_OPERATIONS.has(operation) || EXTRA_OPERATIONS.has(operation)) || typeof t[operation] !== 'function') {
      throw coded('unsupported_operation', `Unsupported WASM Core worker operation ${operation}`);
    }
    return t[operation](...args);
  }

  async function run(message, receivedAt) {
    const startedAt = now();
    running = { id: message.id, operation: message.operation, startedAt };
    lastProgress = null;
    const base = { operation: message.operation, workerWaitMs: Math.max(0, startedAt - receivedAt), ...(message.timing ?? {}) };
    post(envelope('progress', message.id, epoch, message.operation, { stage: 'running', elapsedMs: 0 }));
    try {
      const result = await dispatch(message);
      const executed = now();
      post(envelope('progress', message.id, epoch, message.operation, { stage: 'copying-result',
        elapsedMs: Math.max(0, executed - startedAt) }));
      const transfer = transferablesOf(result);
      const timing = {
        ...base,
        executionMs: Math.max(0, executed - startedAt),
        outputCopyMs: Math.max(0, now() - executed),
        outputTransferBytes: transfer.reduce((sum, b) => sum + b.byteLength, 0),
        memory: await memory(),
      };
      post(envelope('result', message.id, epoch, message.operation, { result, timing }), transfer);
    } catch (error) {
      const timing = { ...base, executionMs: Math.max(0, now() - startedAt), outputCopyMs: 0, outputTransferBytes: 0,
        memory: await memory() };
      post(envelope('error', message.id, epoch, message.operation, { error: errorRecord(error), timing }));
    } finally {
      running = null;
    }
  }

  async function memory() {
    let figures = null;
    try {
      figures = transport ? await transport.memoryFigures() : null;
    } catch {
      figures = null;
    }
    return {
      wasmAllocatedBytes: figures?.wasmAllocatedBytes ?? null,
      peakWasmAllocatedBytes: figures?.peakWasmAllocatedBytes ?? null,
      workerJsHeapBytes: globalThis.performance?.memory?.usedJSHeapSize ?? null,
      sampledAtMs: now(),
    };
  }

  function refuse(message, code, text) {
    const id = Number.isSafeInteger(message?.id) && message.id >= 1 ? message.id : 1;
    const replyEpoch = isWorkerEpoch(message?.epoch) ? message.epoch : (epoch ?? 1);
    const operation = typeof message?.operation === 'string' && message.operation !== '' ? message.operation : 'unknown';
    post(envelope('error', id, replyEpoch, operation, { error: errorRecord(coded(code, text), code) }));
  }

  function onMessage(event) {
    const message = event?.data;
    const receivedAt = now();
    if (disposed && message?.operation !== 'dispose') return;
    if (message === null || typeof message !== 'object' || message.contractName !== WORKER_RPC_CONTRACT
      || message.contractVersion !== WORKER_RPC_VERSION || message.kind !== 'request'
      || !Number.isSafeInteger(message.id) || message.id < 1 || message.generation !== message.id
      || !isWorkerEpoch(message.epoch) || !Array.isArray(message.args)
      || typeof message.operation !== 'string' || message.operation === '') {
      refuse(message, 'malformed_envelope', 'Malformed WASM Core worker request envelope');
      return;
    }
    if (epoch === null) epoch = message.epoch;
    if (message.epoch !== epoch) {
      refuse(message, 'stale_epoch', `WASM Core worker request of epoch ${message.epoch} is stale`);
      return;
    }
    if (message.id <= highestId) {
      refuse(message, 'duplicate_request_id', `WASM Core worker request id ${message.id} was already admitted`);
      return;
    }
    highestId = message.id;
    if (message.operation === 'dispose') {
      disposed = true;
      queue = queue.then(async () => {
        try {
          await transport?.dispose();
        } catch {
          // the worker ends anyway
        }
        transport = null;
      });
      return;
    }
    post(envelope('progress', message.id, epoch, message.operation, { stage: 'queued', elapsedMs: 0 }));
    queue = queue.then(() => run(message, receivedAt));
  }

  scope.addEventListener('message', onMessage);
  return Object.freeze({
    handleMessage: onMessage,
    dispose: () => {
      disposed = true;
      scope.removeEventListener?.('message', onMessage);
      return transport?.dispose();
    },
  });
}
