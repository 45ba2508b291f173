// Fake transports and hosts of the resident session for the page session layer's unit tests.
import {
  CORE_OPERATION_REGISTRY_CONTRACT,
  CORE_OPERATION_REGISTRY_CONTRACT_VERSION,
  CORE_OPERATION_REGISTRY_FINGERPRINT,
  CORE_SESSION_HOST_BINDING_CONTRACT,
  CORE_SESSION_HOST_BINDING_CONTRACT_VERSION,
  CORE_SESSION_REQUIRED_TRANSPORT_METHODS,
} from '../../../js/services/transport/generated/core-operation-registry-v1.mjs';
import { encodePortableBinaryValue } from '../../../js/shared/portable-binary-value.js';

export const MANIFEST = Object.freeze({
  contractName: CORE_SESSION_HOST_BINDING_CONTRACT,
  contractVersion: CORE_SESSION_HOST_BINDING_CONTRACT_VERSION,
  operationRegistryContract: CORE_OPERATION_REGISTRY_CONTRACT,
  operationRegistryContractVersion: CORE_OPERATION_REGISTRY_CONTRACT_VERSION,
  operationRegistryFingerprint: CORE_OPERATION_REGISTRY_FINGERPRINT,
});

export const REVISION_KEYS = ['modelRevision', 'metadataRevision', 'valueRevision', 'derivedRevision', 'subsetRevision',
  'multiscaleRevision', 'maneuverRevision', 'selectionRevision', 'projectionRevision'];

export const zeroRevisions = (model = 0) => Object.fromEntries(REVISION_KEYS.map((k) => [k, k === 'modelRevision' ? model : 0]));

// A transport whose every required method rejects unless `answers` names it; calls are recorded.
export function fakeTransport(answers = {}, kind = 'wasm') {
  const calls = [];
  const transport = { kind, isSupported: () => true };
  for (const method of CORE_SESSION_REQUIRED_TRANSPORT_METHODS) {
    transport[method] = async (...args) => {
      calls.push({ method, args });
      if (!(method in answers)) throw new Error(`unexpected ${method}`);
      const answer = answers[method];
      return typeof answer === 'function' ? answer(...args) : answer;
    };
  }
  for (const method of Object.keys(answers)) {
    if (!(method in transport)) transport[method] = async (...args) => { calls.push({ method, args }); return answers[method](...args); };
  }
  return { transport, calls };
}

export const hostError = (operation, code, detail, diagnostics = []) => ({
  contractName: 'TillerwiseCoreSessionHostError', contractVersion: 1, operation, code, detail, diagnostics,
});

// An adapter-level fake host for the coordinator: logs by id with handles, revisions that move by
// one per committed batch. `hooks` may replace any method.
export function fakeHost(hooks = {}) {
  let model = 0;
  let nextHandle = 1;
  const logs = new Map();
  const calls = [];
  const record = (name, args) => calls.push({ name, args });
  const revisions = () => zeroRevisions(model);
  const base = {
    isSupported: () => true,
    manifest: async () => MANIFEST,
    loadSnapshot: async (snapshot) => {
      model = snapshot.revisions?.modelRevision ?? 1;
      return { contractName: 'TillerwiseCoreSessionLifecycleResult', contractVersion: 1, action: 'loaded', loaded: true,
        sessionInfo: { contractName: 'TillerwiseCoreSessionInfo', contractVersion: 1, revisions: revisions() } };
    },
    release: async () => ({ contractName: 'TillerwiseCoreSessionLifecycleResult', contractVersion: 1, action: 'released', loaded: false, sessionInfo: null }),
    sessionInfo: async () => ({ contractName: 'TillerwiseCoreSessionInfo', contractVersion: 1, revisions: revisions() }),
    logHandleForId: async (id) => logs.get(id) ?? null,
    applyAtomicMutationBatch: async (request) => {
      const before = revisions();
      const results = request.mutations.map((m) => {
        if (m.command === 'upsertLog' && !logs.has(m.logSnapshot.logId)) logs.set(m.logSnapshot.logId, nextHandle++);
        return { contractName: 'TillerwiseMutationResult', contractVersion: 1, command: m.command, changed: true,
          changedLogIds: m.logSnapshot ? [m.logSnapshot.logId] : [], changedKeys: {}, effects: [] };
      });
      model += 1;
      const after = revisions();
      for (const r of results) r.revisions = { before, after };
      return { contractName: 'TillerwiseCoreSessionAtomicMutationBatchResult', contractVersion: 1, transactionId: request.transactionId,
        committed: true, changed: true, attemptedCount: results.length, mutationResults: results, changedLogIds: [], changedKeys: {},
        revisions: { before, after }, diagnostics: [], effects: [{ kind: 'refresh' }], failure: null };
    },
    readMetrics: async (request) => ({ contractName: 'TillerwiseMetricBatchReadResult', contractVersion: 1, diagnostics: [],
      results: request.queries.map((q) => ({ queryId: q.queryId, logHandle: q.logHandle, requestedKey: q.requestedKey, values: [1, 2], validity: [1, 1] })) }),
  };
  for (const name of ['readSessionProjection', 'readManeuverDetailV1', 'readProjectionSources', 'aggregateMetrics', 'getSelectionResult',
    'computeAutoDerived', 'recomputeWind', 'recomputeManeuversV1', 'applyMutation', 'readValueRegistry', 'planLocationCleanup']) {
    base[name] = async () => { throw new Error(`unexpected ${name}`); };
  }
  const host = {};
  for (const [name, fn] of Object.entries({ ...base, ...hooks })) {
    host[name] = (...args) => { record(name, args); return fn(...args, { logs, bump: () => { model += 1; }, revisions }); };
  }
  return { host, calls, logs, setModel: (m) => { model = m; }, getModel: () => model };
}

// A module namespace shaped like tillerwise_wasm.js: a host class with every session method of
// the wasm binding (answering `sessionAnswers[name]` or the method name) and the static functions.
export async function fakeWasmModule({ sessionAnswers = {}, staticAnswers = {} } = {}) {
  const registry = await import('../../../js/services/transport/generated/core-operation-registry-v1.mjs');
  const log = [];
  // The host's answer releases, counted apart from the log of calls.
  const released = [];
  class CoreSessionWasmHost {
    constructor() { log.push('new'); }
    free() { log.push('free'); }
    releaseAnswer() { released.push(log.findLast((entry) => entry !== 'new' && entry !== 'free') ?? null); }
  }
  for (const method of registry.CORE_SESSION_WASM_HOST_METHODS) {
    CoreSessionWasmHost.prototype[method] = function call(...args) {
      log.push(method);
      const answer = sessionAnswers[method];
      return typeof answer === 'function' ? answer.apply(this, args) : answer ?? method;
    };
  }
  const module = { CoreSessionWasmHost, log, released };
  for (const method of registry.CORE_SESSION_WASM_STATIC_EXPORT_METHODS) {
    module[method] = (...args) => {
      const answer = staticAnswers[method];
      return typeof answer === 'function' ? answer(...args) : answer ?? method;
    };
  }
  module.core_session_host_manifest_json = staticAnswers.core_session_host_manifest_json ?? (() => JSON.stringify(MANIFEST));
  module.memoryFigures = () => ({ wasmAllocatedBytes: 10, peakWasmAllocatedBytes: 20 });
  module.CoreSessionWasmHostApplication = class {
    load(registryJson) { return `loaded:${registryJson}`; }
    dispatch(command) { return `dispatched:${command}`; }
    snapshot() { return 'snapshot'; }
    runtimeState() { return 'runtime'; }
    free() { log.push('app-free'); }
  };
  return module;
}

// A worker and its scope joined in memory: page posts reach the scope's listener and back, after
// a microtask each.
export function fakeWorkerPair() {
  const pageListeners = [];
  const scopeListeners = [];
  const pagePosts = [];
  const scopePosts = [];
  let terminated = false;
  const deliver = (listeners, data) => queueMicrotask(() => listeners.forEach((l) => l({ data })));
  const worker = {
    postMessage(data) { pagePosts.push(data); if (!terminated) deliver(scopeListeners, structuredClone(data)); },
    addEventListener(type, listener) { if (type === 'message') pageListeners.push(listener); },
    terminate() { terminated = true; },
    get terminated() { return terminated; },
  };
  const scope = {
    postMessage(data) { scopePosts.push(data); if (!terminated) deliver(pageListeners, structuredClone(data)); },
    addEventListener(type, listener) { if (type === 'message') scopeListeners.push(listener); },
    removeEventListener() {},
  };
  return { worker, scope, pagePosts, scopePosts, replyToPage: (data) => pageListeners.forEach((l) => l({ data })),
    sendToScope: (data) => scopeListeners.forEach((l) => l({ data })) };
}

// A projection-source envelope of `results` over `data`, with the data region at `dataOffset`
// (default: aligned).
export function projectionSourceEnvelope(results, data, { dataOffset, extra = 0, magic = 'TWPSB001', version = 1 } = {}) {
  const directory = encodePortableBinaryValue({ contractName: 'TillerwiseCoreProjectionSourceBatchPackedResult', contractVersion: 1, results, diagnostics: [] });
  const offset = dataOffset ?? Math.ceil((32 + directory.length) / 8) * 8;
  const out = new Uint8Array(offset + data.length + extra);
  out.set(new TextEncoder().encode(magic), 0);
  const view = new DataView(out.buffer);
  view.setUint32(8, version, true);
  view.setUint32(12, directory.length, true);
  view.setBigUint64(16, BigInt(offset), true);
  view.setBigUint64(24, BigInt(data.length), true);
  out.set(directory, 32);
  out.set(data, offset);
  return out;
}
