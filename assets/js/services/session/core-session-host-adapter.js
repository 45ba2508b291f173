// The page's one handle on the resident session: one asynchronous method per session operation
// over a transport (in-page WebAssembly, worker or desktop IPC). Requests become JSON text or
// portable binary bytes, every answer is checked against the contract the operation registry
// names, and host error records become CoreSessionHostError.

import {
  CORE_OPERATION_REGISTRY_CONTRACT,
  CORE_OPERATION_REGISTRY_CONTRACT_VERSION,
  CORE_OPERATION_REGISTRY_FINGERPRINT,
  CORE_SESSION_HOST_BINDING_CONTRACT,
  CORE_SESSION_HOST_BINDING_CONTRACT_VERSION,
  CORE_SESSION_HOST_ERROR_CONTRACT,
  CORE_SESSION_HOST_INFO_CONTRACT,
  CORE_SESSION_HOST_INFO_CONTRACT_VERSION,
  CORE_SESSION_HOST_LIFECYCLE_CONTRACT,
  CORE_SESSION_HOST_LIFECYCLE_CONTRACT_VERSION,
  CORE_SESSION_OPERATION_DESCRIPTORS,
  CORE_SESSION_REQUIRED_TRANSPORT_METHODS,
} from '../transport/generated/core-operation-registry-v1.mjs';
import { encodePackedAtomicMutationBatch } from './atomic-mutation-packed-runtime.js';
import { decodeProjectionSourcePackedResponse } from './projection-source-envelope.js';
import {
  createPortableBinaryEncodeCache,
  createPortableBinaryMemo,
  decodePortableBinaryValue,
  encodePortableBinaryValue,
} from '../../shared/portable-binary-value.js';

const utf8 = new TextEncoder();

function firstDiagnosticText(diagnostics) {
  const first = diagnostics[0];
  if (!first || typeof first !== 'object') return '';
  const code = typeof first.code === 'string' ? first.code : '';
  const message = typeof first.message === 'string' && first.message !== '' ? first.message
    : typeof first.detail === 'string' ? first.detail : '';
  return [code, message].filter((part) => part !== '').join(': ');
}

// A refusal of the resident session host, built from its error record.
export class CoreSessionHostError extends Error {
  constructor(record = {}) {
    const operation = typeof record.operation === 'string' ? record.operation : '';
    const code = typeof record.code === 'string' ? record.code : '';
    const detail = typeof record.detail === 'string' ? record.detail : undefined;
    const diagnostics = Object.freeze((Array.isArray(record.diagnostics) ? record.diagnostics : [])
      .map((d) => (d && typeof d === 'object' ? { ...d } : d)));
    const detailText = detail === undefined ? 'Resident session host rejected the operation' : detail === '' ? '-' : detail;
    let message = `Core session host operation=${operation || 'unknown_operation'} code=${code || 'unknown_error'} detail=${detailText}`;
    const diagnostic = firstDiagnosticText(diagnostics);
    if (diagnostic !== '') message += ` diagnostic=${diagnostic}`;
    super(message);
    this.name = 'CoreSessionHostError';
    this.contractName = CORE_SESSION_HOST_ERROR_CONTRACT;
    this.contractVersion = Number.isFinite(record.contractVersion) && record.contractVersion !== 0 ? record.contractVersion : 1;
    this.operation = operation;
    this.code = code;
    this.detail = detail ?? '';
    this.diagnostics = diagnostics;
  }

  toJSON() {
    return {
      contractName: this.contractName,
      contractVersion: this.contractVersion,
      operation: this.operation,
      code: this.code,
      detail: this.detail,
      diagnostics: this.diagnostics,
    };
  }
}

// A transport failure as the page sees it: host error records become CoreSessionHostError,
// everything else passes unchanged.
export function normalizeCoreSessionHostError(error) {
  if (error instanceof CoreSessionHostError) return error;
  if (error && typeof error === 'object' && error.contractName === CORE_SESSION_HOST_ERROR_CONTRACT) {
    return new CoreSessionHostError(error);
  }
  const text = typeof error === 'string' ? error : typeof error?.message === 'string' ? error.message : null;
  if (text !== null && text.trimStart().startsWith('{')) {
    try {
      const record = JSON.parse(text);
      if (record?.contractName === CORE_SESSION_HOST_ERROR_CONTRACT) return new CoreSessionHostError(record);
    } catch {
      // not a record
    }
  }
  return error;
}

// "native" for the desktop IPC transport, "worker" for a worker kind, else "page".
export function coreSessionExecutionContext(kind, explicit) {
  if (explicit === 'page' || explicit === 'worker' || explicit === 'native') return explicit;
  const text = String(kind ?? '');
  if (text === 'desktop-ipc' || text === 'native') return 'native';
  if (text.includes('worker')) return 'worker';
  return 'page';
}

const LABELS = Object.freeze({
  manifest: 'Core session host manifest',
  loadSnapshot: 'Core session load',
  release: 'Core session release',
  sessionInfo: 'Core session info',
  readMetrics: 'Core metric batch read',
  aggregateMetrics: 'Core metric aggregate',
  readValueRegistry: 'Core value registry read',
  attachSw2V4: 'Core SW2 v4 attach',
  cutSw2V4: 'Core Race Cut slicing',
  applyAtomicMutationBatch: 'Core atomic mutation batch',
  readSessionProjection: 'Core session read projection',
  readIncrementalProjection: 'Core incremental read projection',
  readManeuverDetailV1: 'Core maneuver detail read',
  readProjectionSources: 'Core projection source read',
});

// Answer contracts that the host writes under another name than the registry's response contract.
const ANSWER_CONTRACTS = Object.freeze({
  applyAtomicMutationBatchJson: ['TillerwiseCoreSessionAtomicMutationBatchResult', 1],
  applyAtomicMutationBatchPacked: ['TillerwiseCoreSessionAtomicMutationBatchResult', 1],
  readIncrementalProjectionPacked: ['TillerwiseCoreSessionIncrementalReadProjection', 2],
});

const TIMED = new Set([
  'recomputeWind', 'computeAutoDerived', 'calculateLegs', 'recomputeManeuversV1', 'applyAnalysisControlIntent',
  'settleAnalysisWind', 'getSelectionResult', 'prepareSelectionProjection', 'buildTableWindowPayload',
]);
const CALCULATIONS = new Set([
  'recomputeWind', 'computeAutoDerived', 'calculateLegs', 'recomputeManeuversV1', 'applyAnalysisControlIntent',
  'settleAnalysisWind', 'getSelectionResult', 'prepareSelectionProjection',
]);
// Operations whose answers every reader only reads (the read projection store, and the page
// layer's export, which copies what it hands on): a repeated part (unchanged log descriptors) or
// a repeated answer is the value answered before, frozen, not a copy.
const SHARED_ANSWERS = new Set(['readIncrementalProjection']);
const WINDOW_CONTRACT = /Window(Payload|Scene)|TrackSceneSource|ExportDocument|ManeuverDetail|ReportView|FrozenReportSources|RaceCutPlan/;

const camelWords = (text) => text.replace(/([a-z0-9])([A-Z])/g, '$1 $2');

function defaultLabel(name) {
  const words = camelWords(name).toLowerCase();
  return `Core ${words}`;
}

// "Track", "Polar", "Export Document": the contract without the product prefix and from "Window" on.
export function windowPreparationLabel(contractName) {
  let text = String(contractName ?? '').replace(/^Tillerwise/, '');
  const at = text.indexOf('Window');
  if (at >= 0) text = text.slice(0, at);
  return camelWords(text).trim();
}

function encodeRequest(request, label) {
  if (typeof request === 'string') return request;
  try {
    const text = JSON.stringify(request);
    if (text === undefined) throw new TypeError('value has no JSON form');
    return text;
  } catch (error) {
    throw new Error(`${label} must be JSON-serializable: ${error?.message ?? error}`);
  }
}

function checkContract(value, label, contract, version) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error(`${label} must return a JSON object`);
  if (contract) {
    if (value.contractName !== contract) throw new Error(`${label} returned ${value.contractName ?? 'missing contract'}`);
    if (value.contractVersion !== version) throw new Error(`${label} returned unsupported contract version ${value.contractVersion}`);
  }
  return value;
}

function parseAnswer(answer, label, contract, version) {
  let value = answer;
  if (typeof answer === 'string') {
    try {
      value = JSON.parse(answer);
    } catch (error) {
      throw new Error(`${label} returned invalid JSON: ${error?.message ?? error}`);
    }
  }
  return checkContract(value, label, contract, version);
}

function decodePacked(answer, label, contract, version, memo = null) {
  let value;
  try {
    value = decodePortableBinaryValue(answer, memo);
  } catch (error) {
    throw new Error(`${label} returned invalid portable binary: ${error?.message ?? error}`);
  }
  return checkContract(value, label, contract, version);
}

const byteLength = (value) => (typeof value === 'string' ? utf8.encode(value).length
  : value && typeof value.byteLength === 'number' ? value.byteLength : 0);
const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
const elapsed = (a, b) => Math.max(0, b - a);

// The operations the adapter offers, derived from the operation registry.
function adapterOperations() {
  const ops = new Map();
  for (const op of CORE_SESSION_OPERATION_DESCRIPTORS) {
    const method = op.bindingMethods?.javascript;
    if (!method || !op.supportedBindings.includes('javascript')) continue;
    const [contract, version] = ANSWER_CONTRACTS[method] ?? [op.responseContract, op.responseContractVersion];
    const base = { method, op, contract, version };
    const { request, response } = op.transport;
    if (method === 'manifestJson' || method === 'loadSnapshotJson' || method === 'release'
      || method === 'sessionInfoJson' || method === 'logHandleForId' || method === 'attachSw2V4'
      || method === 'cutSw2V4' || method === 'computeCrosslogDetachedPacked') {
      continue; // written out below
    }
    if (method === 'applyAtomicMutationBatchPacked') {
      ops.set('applyAtomicMutationBatch', { ...base, kind: 'atomic' });
    } else if (method === 'readProjectionSourcesPacked') {
      ops.set('readProjectionSources', { ...base, kind: 'sources' });
    } else if (response === 'portable-binary') {
      ops.set(method.replace(/Packed$/, ''), { ...base, kind: request === 'none' ? 'packed-none' : 'packed' });
    } else if (response === 'packed') {
      ops.set(method, { ...base, kind: 'bytes' });
    } else if (response === 'json' && request === 'none') {
      ops.set(method.replace(/Json$/, ''), { ...base, kind: 'json-none' });
    } else if (response === 'json' && request === 'packed') {
      ops.set(method, { ...base, kind: 'packed-json' });
    } else if (response === 'json' && request === 'json') {
      const name = method === 'applyAtomicMutationBatchJson' ? method : method.replace(/Json$/, '');
      ops.set(name, { ...base, kind: op.callShape === 'session-two-json-arguments' ? 'json2' : 'json' });
    }
  }
  return ops;
}

const OPERATIONS = adapterOperations();
// The run option of decoders that keep nothing of the answer's bytes.
const OWNED = Object.freeze({ owned: true });

export function createCoreSessionHostAdapter(options = {}) {
  const { transport } = options;
  if (transport === null || typeof transport !== 'object') throw new TypeError('Core session host adapter requires a transport');
  for (const method of CORE_SESSION_REQUIRED_TRANSPORT_METHODS) {
    if (typeof transport[method] !== 'function') throw new TypeError(`Core session host transport requires ${method}()`);
  }
  const now = typeof options.now === 'function' ? options.now : () => globalThis.performance?.now?.() ?? Date.now();
  const executionContext = coreSessionExecutionContext(transport.kind, options.executionContext);
  const { scheduler, publishTiming, publishCalculationProfile, publishBenchmarkEvent } = options;
  let sequence = 0;

  const quietly = (listener, value) => {
    if (typeof listener !== 'function') return;
    try {
      listener(value);
    } catch {
      // a listener cannot break a session call
    }
  };

  // Transport failures that carry a host error record become CoreSessionHostError.
  const rejectNormalized = (error) => { throw normalizeCoreSessionHostError(error); };
  // The in-page transport reads an answer where the module wrote it (`callAndRead`); the others
  // answer their own copies, which are read once they arrive.
  const readsInPlace = typeof transport.callAndRead === 'function';

  function invoke(method, args) {
    if (typeof transport[method] !== 'function') {
      return Promise.reject(new Error(`Core session host transport does not support ${method}()`));
    }
    try {
      return Promise.resolve(transport[method](...args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // The transport's answer read by `read`; `owned` says that `read` keeps nothing of the
  // answer's bytes (it decodes them into values of its own), so it may read them in place.
  function callAndRead(method, args, read, owned) {
    if (owned && readsInPlace) return transport.callAndRead(method, args, read, normalizeCoreSessionHostError);
    return invoke(method, args).then(read, rejectNormalized);
  }

  function throughScheduler(contract, method, task) {
    if (!scheduler || !WINDOW_CONTRACT.test(String(contract ?? ''))) return task();
    const label = windowPreparationLabel(contract);
    if (typeof scheduler === 'function') return scheduler(task, { label, method });
    if (typeof scheduler.schedule === 'function') return scheduler.schedule(task, { label, method });
    return task();
  }

  const recordingEnabled = () => typeof publishTiming === 'function' || typeof publishBenchmarkEvent === 'function';

  // Runs encode → call → decode, recording a timing record for timed operations. `owned`:
  // the decoder copies everything it answers out of the transport's answer.
  function run(name, method, encode, decode, { timed = false, request = null, owned = false } = {}) {
    const label = LABELS[name] ?? defaultLabel(name);
    if (!(timed && recordingEnabled())) {
      let args;
      try {
        args = encode(label);
      } catch (error) {
        return Promise.reject(error);
      }
      const answered = callAndRead(method, args, (answer) => decode(answer, label), owned);
      return timed && CALCULATIONS.has(name) ? answered.then((result) => { publishProfiles(name, request, result); return result; })
        : answered;
    }
    return runRecorded(name, method, label, encode, decode, request, owned);
  }

  async function runRecorded(name, method, label, encode, decode, request, owned) {
    const t0 = now();
    let workerTiming = null;
    let args;
    let requestBytes = 0;
    let t1 = t0;
    let t2 = t0;
    let answerBytes = 0;
    const read = (answer) => {
      t2 = now();
      answerBytes = byteLength(answer);
      return decode(answer, label);
    };
    try {
      args = encode(label);
      requestBytes = args.reduce((sum, a) => sum + byteLength(a), 0);
      t1 = now();
      let result;
      if (executionContext === 'worker' && typeof transport.callWithOperationTiming === 'function') {
        const answer = await transport.callWithOperationTiming(method, args, (timing) => { workerTiming = timing; })
          .catch(rejectNormalized);
        result = read(answer);
      } else {
        result = await callAndRead(method, args, read, owned);
      }
      record(name, method, t0, t1, t2, now(), requestBytes, answerBytes, workerTiming, null);
      if (CALCULATIONS.has(name)) publishProfiles(name, request, result);
      return result;
    } catch (error) {
      if (t2 === t0) t2 = now();
      record(name, method, t0, t1, t2, now(), requestBytes, answerBytes, workerTiming, error);
      throw error;
    }
  }

  function record(name, method, t0, t1, t2, t3, requestBytes, answerBytes, workerTiming, error) {
    const timing = Object.freeze({
      operation: name,
      method,
      executionContext,
      encodeMs: elapsed(t0, t1),
      hostMs: elapsed(t1, t2),
      decodeMs: elapsed(t2, t3),
      totalMs: elapsed(t0, t3),
      requestBytes,
      answerBytes,
      workerWaitMs: workerTiming?.workerWaitMs ?? null,
      workerExecutionMs: workerTiming?.executionMs ?? null,
      ok: error === null,
      failure: error === null ? null : String(error?.message ?? error).slice(0, 240),
    });
    quietly(publishTiming, timing);
    quietly(publishBenchmarkEvent, timing);
  }

  function publishProfiles(name, request, result) {
    if (typeof publishCalculationProfile !== 'function') return;
    const diagnostics = Array.isArray(result?.diagnostics) ? result.diagnostics : [];
    const profiles = diagnostics.filter((d) => d?.code === 'wind_calculation_profile');
    if (profiles.length === 0 && !Array.isArray(result?.calculationProfiles)) return;
    let parsedRequest = request;
    if (typeof request === 'string') {
      try { parsedRequest = JSON.parse(request); } catch { parsedRequest = null; }
    }
    sequence += 1;
    const context = Object.freeze({
      sequenceId: sequence,
      reason: typeof parsedRequest?.reason === 'string' && parsedRequest.reason !== '' ? parsedRequest.reason : 'wind:resident_core',
      windAngleDeg: parsedRequest?.windAngleDeg ?? parsedRequest?.windDeg ?? null,
      operation: name,
    });
    for (const profile of [...profiles.map((d) => d.message), ...(result.calculationProfiles ?? [])]) {
      quietly(publishCalculationProfile, { profile, context });
    }
  }

  const adapter = {
    kind: transport.kind,
    executionContext,
    isSupported: () => (typeof transport.isSupported === 'function' ? transport.isSupported() !== false : true),

    manifest: () => run('manifest', 'manifestJson', () => [], (answer, label) => {
      const manifest = parseAnswer(answer, label, CORE_SESSION_HOST_BINDING_CONTRACT, CORE_SESSION_HOST_BINDING_CONTRACT_VERSION);
      if (manifest.operationRegistryContract !== CORE_OPERATION_REGISTRY_CONTRACT
        || manifest.operationRegistryContractVersion !== CORE_OPERATION_REGISTRY_CONTRACT_VERSION
        || manifest.operationRegistryFingerprint !== CORE_OPERATION_REGISTRY_FINGERPRINT) {
        throw new Error('Core session host operation registry does not match this client');
      }
      return manifest;
    }, OWNED),

    loadSnapshot: (snapshot) => run('loadSnapshot', 'loadSnapshotJson', (label) => [encodeRequest(snapshot, label)], (answer, label) => {
      const result = parseAnswer(answer, label, CORE_SESSION_HOST_LIFECYCLE_CONTRACT, CORE_SESSION_HOST_LIFECYCLE_CONTRACT_VERSION);
      const info = result.sessionInfo;
      if (result.action !== 'loaded' || result.loaded !== true || info?.contractName !== CORE_SESSION_HOST_INFO_CONTRACT
        || info?.contractVersion !== CORE_SESSION_HOST_INFO_CONTRACT_VERSION) {
        throw new Error('Core session load returned an invalid lifecycle result');
      }
      return result;
    }, OWNED),

    release: () => run('release', 'release', () => [], (answer, label) => {
      const result = parseAnswer(answer, label, CORE_SESSION_HOST_LIFECYCLE_CONTRACT, CORE_SESSION_HOST_LIFECYCLE_CONTRACT_VERSION);
      if (result.action !== 'released' || result.loaded !== false || result.sessionInfo !== null) {
        throw new Error('Core session release returned an invalid lifecycle result');
      }
      return result;
    }, OWNED),

    sessionInfo: () => run('sessionInfo', 'sessionInfoJson', () => [], (answer, label) =>
      parseAnswer(answer, label, CORE_SESSION_HOST_INFO_CONTRACT, CORE_SESSION_HOST_INFO_CONTRACT_VERSION), OWNED),

    logHandleForId: (logId) => run('logHandleForId', 'logHandleForId', () => [String(logId ?? '').trim()], (answer) => {
      if (answer === null || answer === undefined) return null;
      const handle = typeof answer === 'string' ? Number(answer) : answer;
      if (!Number.isSafeInteger(handle) || handle <= 0) throw new Error('Core session host returned an invalid log handle');
      return handle;
    }, OWNED),

    attachSw2V4: (request) => {
      if (typeof transport.attachSw2V4 !== 'function') {
        return Promise.reject(new Error('Core session host transport does not support direct SW2 v4 attach'));
      }
      return run('attachSw2V4', 'attachSw2V4', () => [request], (answer, label) => {
        const result = decodePacked(answer, label, 'TillerwiseCoreSw2V4AttachResult', 1);
        if (result.mutation?.contractName !== 'TillerwiseMutationResult') {
          throw new Error(`${label} returned ${result.mutation?.contractName ?? 'missing contract'} as its mutation`);
        }
        return result;
      }, OWNED);
    },

    cutSw2V4: (entryName, bytes, request) => run('cutSw2V4', 'cutSw2V4',
      (label) => [String(entryName ?? '').trim(), bytes, encodeRequest(request, label)], (answer) => {
        if (!isBytes(answer)) throw new Error('Core Race Cut slicing returned invalid binary data');
        return answer;
      }),

    computeCrosslogDetachedPacked: (bytes) => run('computeCrosslogDetachedPacked', 'computeCrosslogDetachedPacked',
      () => [bytes], (answer) => answer),
  };

  for (const [name, entry] of OPERATIONS) {
    const { method, contract, version, kind } = entry;
    const timed = TIMED.has(name);
    let call;
    switch (kind) {
      case 'json':
        call = (request) => throughScheduler(contract, method, () => run(name, method,
          (label) => [encodeRequest(request, label)], (answer, label) => parseAnswer(answer, label, contract, version),
          { timed, request, owned: true }));
        break;
      case 'json-none':
        call = () => run(name, method, () => [], (answer, label) => parseAnswer(answer, label, contract, version), OWNED);
        break;
      case 'packed-json':
        call = (bytes) => run(name, method, () => [bytes], (answer, label) => parseAnswer(answer, label, contract, version), OWNED);
        break;
      case 'json2':
        call = (state, action) => run(name, method,
          (label) => [encodeRequest(state, label), encodeRequest(action, label)],
          (answer, label) => parseAnswer(answer, label, contract, version), OWNED);
        break;
      case 'packed': {
        // Each operation's answers repeat members (unchanged log descriptors) from call to call.
        const memo = createPortableBinaryMemo({ shared: SHARED_ANSWERS.has(name) });
        // A request encoded as the last one is sent as the same bytes, which no transport changes.
        const requests = createPortableBinaryEncodeCache();
        call = (request) => throughScheduler(contract, method, () => run(name, method,
          () => [isBytes(request) ? request : encodePortableBinaryValue(request, requests)],
          (answer, label) => decodePacked(answer, label, contract, version, memo), OWNED));
        break;
      }
      case 'packed-none': {
        const memo = createPortableBinaryMemo();
        call = () => run(name, method, () => [], (answer, label) => decodePacked(answer, label, contract, version, memo), OWNED);
        break;
      }
      case 'sources':
        // `consume`(decoded) reads the answer at once, while its typed arrays still view the
        // transport's answer (the module's memory, in the page); without it they view a copy.
        call = (request, { consume } = {}) => run(name, method,
          () => [isBytes(request) ? request : encodePortableBinaryValue(request)],
          (answer) => {
            if (typeof consume === 'function') return consume(decodeProjectionSourcePackedResponse(answer));
            return decodeProjectionSourcePackedResponse(readsInPlace ? answer.slice() : answer);
          }, OWNED);
        break;
      case 'atomic':
        call = (request) => run(name, method,
          () => [isBytes(request) ? request : encodePackedAtomicMutationBatch(request)],
          (answer, label) => decodePacked(answer, label, contract, version), OWNED);
        break;
      case 'bytes':
        call = (request) => throughScheduler(contract, method, () => run(name, method,
          (label) => [encodeRequest(request, label)], (answer) => answer));
        break;
      default:
        continue;
    }
    if (!(name in adapter)) adapter[name] = call;
  }
  return Object.freeze(adapter);
}

// The adapter's method names, and the adapter method of each transport method.
export const CORE_SESSION_HOST_ADAPTER_OPERATIONS = Object.freeze([...OPERATIONS.keys()]);
export const CORE_SESSION_HOST_ADAPTER_METHOD_BY_TRANSPORT = Object.freeze({
  manifestJson: 'manifest',
  loadSnapshotJson: 'loadSnapshot',
  release: 'release',
  sessionInfoJson: 'sessionInfo',
  logHandleForId: 'logHandleForId',
  attachSw2V4: 'attachSw2V4',
  cutSw2V4: 'cutSw2V4',
  computeCrosslogDetachedPacked: 'computeCrosslogDetachedPacked',
  ...Object.fromEntries([...OPERATIONS].map(([name, entry]) => [entry.method, name])),
});
