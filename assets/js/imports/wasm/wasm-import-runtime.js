// The fallback import runtime: the in-page build of the core's import functions, run in the
// module worker "Tillerwise import". It offers the desktop providers and "legacy-tiw"; a request
// with payload mode "saved-open-v1" takes the saved-log preparation instead of the import. Every
// result's diagnostics carry the marker "backend": "wasm".

import {
  FALLBACK_IMPORT_PROVIDERS, buildNativeImportSourceRequest, normalizeNativeImportResult, requiredParserMessage,
} from '../base/native-import-bridge-runtime.js';
import { normalizeProviderId } from '../base/import-file-detect-runtime.js';
import { createWorkerCalls } from '../../shared/worker-calls.js';

const DEFAULT_WORKER_URL = new URL('./wasm-import-worker.js', import.meta.url);
export const WASM_IMPORT_WORKER_NAME = 'Tillerwise import';
export const WASM_IMPORT_BACKEND = 'wasm';
const SAVED_OPEN_PAYLOAD_MODE = 'saved-open-v1';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const withBackend = (diagnostics) => ({ ...(isObject(diagnostics) ? diagnostics : {}), backend: WASM_IMPORT_BACKEND });

// Options: `createWorker` (answers a worker; the default starts the module worker) and `workerUrl`.
export function createWasmImportRuntime({ createWorker = null, workerUrl = null } = {}) {
  const spawn = typeof createWorker === 'function' ? createWorker
    : () => new Worker(workerUrl || DEFAULT_WORKER_URL, { type: 'module', name: WASM_IMPORT_WORKER_NAME });
  let nextId = 1;
  let disposed = false;
  const calls = createWorkerCalls({
    spawn,
    crashMessage: 'Tillerwise import worker crashed',
    unavailable: (error) => new Error(`Tillerwise import worker unavailable: ${error && error.message ? error.message : String(error)}`),
    onMessage(message, _call, settle) {
      if (message.type === 'result') settle.resolve(message.result);
      else settle.reject(new Error(message.error || 'Tillerwise import worker failed'));
    },
  });

  function call(method, args, transfer = []) {
    if (disposed) return Promise.reject(new Error('Tillerwise import runtime is disposed'));
    const requestId = nextId;
    nextId += 1;
    return calls.send(requestId, { type: 'call', requestId, method, args }, transfer);
  }

  const offers = (id) => !disposed && FALLBACK_IMPORT_PROVIDERS.has(normalizeProviderId(id));

  async function parseImportSource(given = {}) {
    const { bytes, ...request } = buildNativeImportSourceRequest(given);
    if (!FALLBACK_IMPORT_PROVIDERS.has(request.providerId)) {
      if (given.requireNative === true) throw new Error(requiredParserMessage(request.providerId, 'unsupported provider'));
      return null;
    }
    if (bytes.length === 0) throw new Error('Native import source bytes are empty.');
    // The source is copied for the worker: the caller keeps its bytes for a later append.
    const source = bytes.slice();
    if (request.payloadMode === SAVED_OPEN_PAYLOAD_MODE) {
      const prepared = await call('prepareSavedLogOpen', [{ bytes: source }], [source.buffer]);
      const response = isObject(prepared && prepared.response) ? prepared.response : {};
      const result = normalizeNativeImportResult({ ...response, bytes: prepared && prepared.bytes }, request.providerId);
      if (result.bytes.length === 0) throw new Error('Native import returned empty SW2 bytes.');
      return { ...result, diagnostics: withBackend(result.diagnostics) };
    }
    const answer = await call('parseImportSource', [{ request, bytes: source }], [source.buffer]);
    const result = normalizeNativeImportResult(answer, request.providerId);
    if (result.bytes.length === 0 && result.splitOutputs.length === 0) throw new Error('Native import returned empty SW2 bytes.');
    return {
      ...result,
      diagnostics: withBackend(result.diagnostics),
      splitOutputs: result.splitOutputs.map((output) => ({ ...output, diagnostics: withBackend(output.diagnostics) })),
    };
  }

  // The inspection of the desktop's IPC command, in the worker: {bytes, sourceModifiedAtMs,
  // csvMapping, savedMappings} to the inspection document.
  async function inspectUniversalCsv(given = {}) {
    const source = given.bytes instanceof Uint8Array ? given.bytes.slice() : new Uint8Array(given.bytes || []);
    const optionsJson = JSON.stringify({
      sourceModifiedAtMs: Number.isFinite(given.sourceModifiedAtMs) && given.sourceModifiedAtMs > 0 ? Math.round(given.sourceModifiedAtMs) : null,
      csvMapping: given.csvMapping === undefined ? null : given.csvMapping,
      savedMappings: Array.isArray(given.savedMappings) ? given.savedMappings : [],
    });
    const text = await call('inspectUniversalCsv', [{ bytes: source, optionsJson }], [source.buffer]);
    if (typeof text !== 'string') throw new Error('CSV inspection is unavailable. Please update Tillerwise.');
    return JSON.parse(text);
  }

  // The saved-log preparation of SW2 bytes, in the worker: {response (its header), bytes}.
  async function prepareSavedLogOpen(bytes) {
    const source = bytes instanceof Uint8Array ? bytes.slice() : new Uint8Array(bytes || []);
    return call('prepareSavedLogOpen', [{ bytes: source }], [source.buffer]);
  }

  return Object.freeze({
    present: true,
    offers,
    parseImportSource,
    inspectUniversalCsv,
    prepareSavedLogOpen,
    pendingCount: calls.pendingCount,
    dispose() {
      disposed = true;
      calls.rejectAll('Tillerwise import runtime is disposed');
      calls.drop();
    },
  });
}
