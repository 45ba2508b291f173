// The in-page transport over the WebAssembly build of core and host: one method per registry
// operation (its "javascript" name), session operations strictly one after another on one
// CoreSessionWasmHost, static operations straight on the module, and the module's host
// application object. Byte answers of the methods are copied out of the module's memory before
// they leave; `callAndRead` instead hands the answer, as it lies in the module's memory, to a
// reader that runs before any other call reaches the module. Once an answer is copied or read,
// the host frees its own copy of it.
//
// An operation that finds the transport idle runs at once, in the caller's turn, and answers a
// settled promise; one that finds another still running waits for it in a queue.

import {
  CORE_SESSION_OPERATION_DESCRIPTORS,
  CORE_SESSION_WASM_HOST_METHODS,
  CORE_SESSION_WASM_STATIC_EXPORT_METHODS,
} from './generated/core-operation-registry-v1.mjs';
import {
  decodeCrosslogSessionEnvelope,
  encodeCrosslogSessionEnvelope,
  requireCrosslogSessionResult,
} from './crosslog-session-packed-runtime.js';

export const WASM_CORE_SESSION_TRANSPORT_KIND = 'wasm';
const DISPOSED = 'WASM Core session transport is disposed';

// The attach options every transport builds from the page's attach request; `emptyKeys` is what
// an absent key list becomes ([] for the WebAssembly transports, null for the desktop one).
export function normalizeAttachOptions(request = {}, emptyKeys = []) {
  const logId = typeof request.logId === 'string' && request.logId.trim() !== '' ? request.logId.trim() : null;
  const budget = request.decodedCacheBudgetBytes;
  const decodedCacheBudgetBytes = budget === null || budget === undefined || !Number.isFinite(Number(budget))
    ? null : Math.max(0, Math.round(Number(budget)));
  let keepKeys = emptyKeys;
  if (Array.isArray(request.keepKeys)) {
    const seen = new Set();
    keepKeys = [];
    for (const key of request.keepKeys) {
      const clean = String(key ?? '').trim().toLowerCase();
      if (clean === '' || seen.has(clean)) continue;
      seen.add(clean);
      keepKeys.push(clean);
    }
  }
  return { logId, decodedCacheBudgetBytes, keepKeys };
}

const copyBytes = (value) => (value instanceof Uint8Array ? value.slice() : value);
// A module's answer copied out of its memory; bytes already the page's own are kept as they are.
const ownBytesOf = (loaded) => (value) => (
  typeof loaded?.isModuleMemory === 'function' && value instanceof Uint8Array && !loaded.isModuleMemory(value) ? value : copyBytes(value));

function toUint8(value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return null;
}

// {responseJson, response, bytes} of the packed saved-log preparation: a u32 header length, the
// header JSON, then the prepared bytes.
export function splitSavedLogOpenPreparation(packed) {
  const bytes = toUint8(packed);
  if (bytes === null || bytes.length < 4) throw new Error('Invalid saved-log preparation envelope.');
  const length = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, true);
  if (length > bytes.length - 4) throw new Error('Invalid saved-log metadata length.');
  const responseJson = new TextDecoder('utf-8').decode(bytes.subarray(4, 4 + length));
  const response = JSON.parse(responseJson);
  if (response?.contractName !== 'TillerwiseSavedLogOpenPreparation' || response?.contractVersion !== 1) {
    throw new Error('Unsupported saved-log preparation contract.');
  }
  return { responseJson, response, bytes: bytes.slice(4 + length) };
}

// Session and static operations of the registry that the page calls by their "javascript" name.
function registryCalls() {
  const session = new Map();
  const statics = new Map();
  for (const op of CORE_SESSION_OPERATION_DESCRIPTORS) {
    const wasm = op.bindingMethods?.wasm;
    if (!wasm || !op.supportedBindings.includes('wasm')) continue;
    const name = op.bindingMethods.javascript ?? wasm;
    const entry = { name, wasm, op, bytesAnswer: ['packed', 'portable-binary', 'binary'].includes(op.transport.response) };
    (op.callShape.startsWith('static-') ? statics : session).set(name, entry);
  }
  return { session, statics };
}

const CALLS = registryCalls();

// Options: `module` (an initialised module namespace) or `loadModule` (answers one).
export function createWasmCoreSessionTransport(options = {}) {
  const loadModule = options.module ? () => options.module : options.loadModule;
  if (typeof loadModule !== 'function') throw new TypeError('WASM Core session transport requires a module or loadModule');
  let modulePromise = null;
  let loadedModule = null;
  let host = null;
  let hostApplicationObject = null;
  let chain = Promise.resolve();
  // Session operations queued or running; the queue is bypassed only when it is empty.
  let pending = 0;
  let disposed = false;
  let disposing = false;
  let crosslogRequestId = 0;

  function module() {
    if (modulePromise === null) {
      modulePromise = Promise.resolve().then(loadModule).then((loaded) => {
        if (typeof loaded?.CoreSessionWasmHost !== 'function') throw new Error('WASM Core session module is missing CoreSessionWasmHost');
        for (const method of CORE_SESSION_WASM_STATIC_EXPORT_METHODS) {
          if (typeof loaded[method] !== 'function') throw new Error(`WASM Core session module is missing ${method}`);
        }
        loadedModule = loaded;
        return loaded;
      });
      modulePromise.catch(() => { modulePromise = null; });
    }
    return modulePromise;
  }

  function sessionHost(loaded) {
    if (host !== null) return host;
    const created = new loaded.CoreSessionWasmHost();
    for (const method of [...CORE_SESSION_WASM_HOST_METHODS, 'releaseAnswer']) {
      if (typeof created[method] !== 'function') {
        created.free?.();
        throw new Error(`WASM Core session host is missing ${method}()`);
      }
    }
    host = created;
    return host;
  }

  // Operations queued before a dispose still run; none starts after it.
  const ensureActive = () => {
    if (disposed) throw new Error(DISPOSED);
  };

  const isThenable = (value) => value !== null && (typeof value === 'object' || typeof value === 'function')
    && typeof value.then === 'function';
  // `read` applied to an answer, or to what an answered promise settles to.
  const readOf = (answer, read) => (isThenable(answer) ? Promise.resolve(answer).then(read) : read(answer));

  // Calls the host and hands its answer to `read`; once it is read (the promise `read` answers,
  // settled), the host frees its own copy of the answer, or of its error record.
  function readReleased(h, call, read) {
    let value;
    try {
      const answer = call();
      value = readOf(answer, read);
    } catch (error) {
      h.releaseAnswer();
      throw error;
    }
    if (!isThenable(value)) {
      h.releaseAnswer();
      return value;
    }
    return Promise.resolve(value).finally(() => h.releaseAnswer());
  }

  function enqueue(run) {
    pending += 1;
    chain = run.then(() => { pending -= 1; }, () => { pending -= 1; });
    return run;
  }

  const same = (error) => error;
  // `promise`, its rejection mapped by mapError.
  const mapped = (promise, mapError) => (mapError === same ? promise : promise.catch((error) => { throw mapError(error); }));

  // Runs `task(host, module)` after every earlier session operation ended; a failure rejects
  // with mapError(error).
  function sessionOperation(task, mapError = same) {
    if (disposed || disposing) return Promise.reject(mapError(new Error(DISPOSED)));
    if (pending === 0 && loadedModule !== null) {
      let value;
      try {
        value = task(sessionHost(loadedModule), loadedModule);
      } catch (error) {
        return Promise.reject(mapError(error));
      }
      // A host whose answer is still to come keeps the queue until it settles.
      return isThenable(value) ? mapped(enqueue(Promise.resolve(value)), mapError) : Promise.resolve(value);
    }
    return mapped(enqueue(chain.then(async () => {
      ensureActive();
      const loaded = await module();
      return task(sessionHost(loaded), loaded);
    })), mapError);
  }

  function staticOperation(task, mapError = same) {
    if (disposed || disposing) return Promise.reject(mapError(new Error(DISPOSED)));
    if (loadedModule !== null) {
      try {
        return Promise.resolve(task(loadedModule));
      } catch (error) {
        return Promise.reject(mapError(error));
      }
    }
    return mapped(module().then((loaded) => {
      ensureActive();
      return task(loaded);
    }), mapError);
  }

  const transport = {
    kind: WASM_CORE_SESSION_TRANSPORT_KIND,
    isSupported: () => !disposed && typeof WebAssembly === 'object',
  };

  for (const [name, { wasm, bytesAnswer }] of CALLS.session) {
    transport[name] = (...args) => sessionOperation((h, loaded) => readReleased(h, () => h[wasm](...args),
      bytesAnswer ? ownBytesOf(loaded) : (answer) => answer));
  }
  for (const [name, { wasm, bytesAnswer }] of CALLS.statics) {
    transport[name] = (...args) => staticOperation((m) => {
      const answer = m[wasm](...args);
      return bytesAnswer ? copyBytes(answer) : answer;
    });
  }

  transport.release = () => sessionOperation((h) => {
    try {
      return h.release();
    } finally {
      h.free();
      if (host === h) host = null;
    }
  });

  function attachCall(request = {}, read, mapError = same) {
    const bytes = toUint8(request.bytes);
    if (bytes === null || bytes.length === 0) {
      return Promise.reject(mapError(new Error('WASM Core SW2 v4 attach requires non-empty bytes')));
    }
    const attachOptions = JSON.stringify(normalizeAttachOptions(request, []));
    return sessionOperation((h) => readReleased(h, () => h.attachSw2V4BytesPacked(bytes, attachOptions), read), mapError);
  }

  transport.attachSw2V4 = (request) => attachCall(request, copyBytes);

  // Calls the transport method `method` and answers read(answer): the answer of a registry
  // operation (or of the attach) is read where the module wrote it, before anything else runs
  // on the module, so `read` must copy what it keeps of a byte answer. Other methods answer
  // their own copies. A failure (of the call or of `read`) rejects with mapError(error).
  transport.callAndRead = (method, args, read, mapError = same) => {
    const list = Array.isArray(args) ? args : [];
    if (method === 'attachSw2V4') return attachCall(list[0], read, mapError);
    const session = CALLS.session.get(method);
    if (session !== undefined && method !== 'release') {
      return sessionOperation((h) => readReleased(h, () => h[session.wasm](...list), read), mapError);
    }
    const statics = CALLS.statics.get(method);
    if (statics !== undefined) return staticOperation((m) => readOf(m[statics.wasm](...list), read), mapError);
    if (typeof transport[method] !== 'function') {
      return Promise.reject(mapError(new Error(`WASM Core session transport has no ${method}()`)));
    }
    return mapped(transport[method](...list).then(read), mapError);
  };

  transport.cutSw2V4 = (entryName, bytes, requestJson) => staticOperation((m) => copyBytes(m.cutSw2V4(bytes, requestJson)));

  transport.prepareSavedLogOpen = (bytes) => staticOperation((m) => splitSavedLogOpenPreparation(m.prepareSavedLogOpen(bytes)));

  transport.crosslogPacked = (requestText, bytes) => {
    let parsed;
    try {
      parsed = typeof requestText === 'string' ? JSON.parse(requestText) : { ...requestText };
    } catch (error) {
      return Promise.reject(error);
    }
    const { sessionContext, forceFreshTimeline, ...rest } = parsed ?? {};
    if (!sessionContext?.expectedRevisions || !sessionContext?.expectedLogIdentities) {
      return Promise.reject(new Error('Crosslog resident session context missing'));
    }
    crosslogRequestId += 1;
    const directory = {
      contractName: 'TillerwiseCrossLogDetachedRequest',
      contractVersion: 1,
      requestId: crosslogRequestId,
      ...sessionContext,
      forceFresh: forceFreshTimeline === true,
      request: rest,
    };
    const envelope = encodeCrosslogSessionEnvelope(directory, bytes);
    return sessionOperation((h) => {
      const answer = decodeCrosslogSessionEnvelope(copyBytes(h.computeCrosslogDetachedPacked(envelope)));
      requireCrosslogSessionResult(answer.metadata, directory);
      return { responseJson: answer.responseJson, packedBytes: answer.packedBytes };
    });
  };

  // The module's host application: the four operations of the desktop bridge's group.
  const hostApplicationCall = (task) => staticOperation((m) => {
    if (hostApplicationObject === null) hostApplicationObject = new m.CoreSessionWasmHostApplication();
    return task(hostApplicationObject);
  });
  transport.hostApplication = Object.freeze({
    load: (registryJson, snapshotJson = null) => hostApplicationCall((a) => a.load(registryJson, snapshotJson)),
    dispatch: (commandJson) => hostApplicationCall((a) => a.dispatch(commandJson)),
    snapshot: () => hostApplicationCall((a) => a.snapshot()),
    runtimeState: () => hostApplicationCall((a) => a.runtimeState()),
  });

  transport.memoryFigures = () => staticOperation((m) => (typeof m.memoryFigures === 'function' ? m.memoryFigures() : null));

  // The resident host object when one exists (for tools that reach it directly).
  transport.getResidentHost = () => host;

  transport.dispose = async () => {
    if (disposed || disposing) return;
    disposing = true;
    await chain;
    disposed = true;
    let firstError = null;
    const attempt = (fn) => {
      try {
        fn();
      } catch (error) {
        firstError ??= error;
      }
    };
    if (hostApplicationObject !== null) attempt(() => hostApplicationObject.free());
    hostApplicationObject = null;
    if (host !== null) {
      const h = host;
      host = null;
      attempt(() => {
        try {
          h.release();
        } catch (error) {
          if (error?.code !== 'session_not_loaded') throw error;
        }
      });
      attempt(() => h.free());
    }
    if (firstError !== null) throw firstError;
  };

  return Object.freeze(transport);
}
