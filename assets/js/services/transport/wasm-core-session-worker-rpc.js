// The worker RPC envelope ("TillerwiseWasmCoreSessionWorkerRpc" v3) and the core progress record
// ("TillerwiseCoreOperationProgress" v1) that both sides of the worker route check.

export const WORKER_RPC_CONTRACT = 'TillerwiseWasmCoreSessionWorkerRpc';
export const WORKER_RPC_VERSION = 3;
export const WORKER_NAME = 'tillerwise-wasm-core-session';
export const MAX_WORKER_EPOCH = 536870911;
export const PROGRESS_CONTRACT = 'TillerwiseCoreOperationProgress';

const KINDS = new Set(['request', 'result', 'error', 'progress']);
const PROGRESS_STAGES = new Set(['queued', 'running', 'copying-result']);
const STAGE_PATTERN = /^[a-z][a-z0-9-]{0,95}$/;

const isId = (value) => Number.isSafeInteger(value) && value >= 1;
const isCount = (value) => Number.isSafeInteger(value) && value >= 0;

export function isWorkerEpoch(value) {
  return Number.isSafeInteger(value) && value >= 1 && value <= MAX_WORKER_EPOCH;
}

// A random epoch from 1 to 536,870,911.
export function randomWorkerEpoch(random = Math.random) {
  return 1 + Math.floor(random() * MAX_WORKER_EPOCH) % MAX_WORKER_EPOCH;
}

// True for a well-formed core progress record.
export function isCoreProgressRecord(record) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return false;
  if (record.contractName !== PROGRESS_CONTRACT || record.contractVersion !== 1) return false;
  if (typeof record.stage !== 'string' || !STAGE_PATTERN.test(record.stage)) return false;
  if (record.logId !== undefined && record.logId !== null && (typeof record.logId !== 'string' || record.logId.length > 512)) {
    return false;
  }
  const hasCompleted = record.completed !== undefined && record.completed !== null;
  const hasTotal = record.total !== undefined && record.total !== null;
  if (hasCompleted !== hasTotal) return false;
  if (hasCompleted && (!isCount(record.completed) || !isCount(record.total) || record.completed > record.total)) return false;
  return true;
}

// True for a well-formed envelope of the contract; progress envelopes also need a valid stage
// and, while running, a valid detail record when one is given.
export function isWorkerEnvelope(message) {
  if (message === null || typeof message !== 'object') return false;
  if (message.contractName !== WORKER_RPC_CONTRACT || message.contractVersion !== WORKER_RPC_VERSION) return false;
  if (!KINDS.has(message.kind) || !isId(message.id) || !isWorkerEpoch(message.epoch)) return false;
  if (message.generation !== message.id || typeof message.operation !== 'string' || message.operation === '') return false;
  if (message.kind === 'progress') {
    if (!PROGRESS_STAGES.has(message.stage)) return false;
    if (message.detail !== undefined && message.detail !== null && !isCoreProgressRecord(message.detail)) return false;
  }
  if (message.kind === 'error' && (message.error === null || typeof message.error !== 'object')) return false;
  return true;
}

export function envelope(kind, id, epoch, operation, members = {}) {
  return {
    contractName: WORKER_RPC_CONTRACT,
    contractVersion: WORKER_RPC_VERSION,
    kind,
    id,
    epoch,
    generation: id,
    operation,
    ...members,
  };
}

// The byte buffers among the values (for a transfer list), each once.
export function transferablesOf(values) {
  const out = new Set();
  const visit = (value, depth) => {
    if (depth > 4 || value === null || typeof value !== 'object') return;
    if (value instanceof ArrayBuffer) {
      out.add(value);
    } else if (ArrayBuffer.isView(value)) {
      out.add(value.buffer);
    } else if (Array.isArray(value)) {
      value.forEach((v) => visit(v, depth + 1));
    } else if (Object.getPrototypeOf(value) === Object.prototype) {
      Object.values(value).forEach((v) => visit(v, depth + 1));
    }
  };
  visit(values, 0);
  return [...out].filter((buffer) => !(typeof SharedArrayBuffer === 'function' && buffer instanceof SharedArrayBuffer));
}

// A copy of a call's arguments whose byte arrays own their buffers (so they can be transferred).
export function copyArguments(args) {
  const copy = (value, depth) => {
    if (value instanceof ArrayBuffer) return value.slice(0);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength).slice();
    if (depth > 4 || value === null || typeof value !== 'object') return value;
    if (Array.isArray(value)) return value.map((v) => copy(v, depth + 1));
    if (Object.getPrototypeOf(value) === Object.prototype) {
      return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, copy(v, depth + 1)]));
    }
    return structuredClone(value);
  };
  return args.map((a) => copy(a, 0));
}

export function byteCount(values) {
  return transferablesOf(values).reduce((sum, buffer) => sum + buffer.byteLength, 0);
}
