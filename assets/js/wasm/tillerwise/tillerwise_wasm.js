// The page's entry to the WebAssembly build of core and host: `await init()` once, then call
// the named exports. The emscripten factory and binary are built into this folder.
//
// Bytes answers of the session host and of the static functions are views of the module's
// memory (Uint8Array over HEAPU8), not copies: read them at once. A view is valid until the next
// call into the module (the next call frees or moves that memory), and a session host answer's
// view until releaseAnswer(); keep bytes with `.slice()`. A "pieces" answer is gathered into
// bytes of the page's own (isModuleMemory tells the two apart).

import createTillerwiseWasmModule from './tillerwise_wasm_glue.js';
import {
  CallArena,
  readText,
  takeOwnedBytes,
  viewBytes,
  withBytes,
  withScratch,
  withText,
} from './memory.js';

const WASM_FILE = 'tillerwise_wasm.wasm';
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });

let modulePromise = null;
let wasm = null;
let arena = null;

function requireModule() {
  if (wasm === null) {
    throw new Error('WASM Core module is not initialised; await init() first');
  }
  return wasm;
}

// Loads and instantiates the module once. `options.wasmUrl` overrides where the binary is read from.
export default function init(options = {}) {
  if (modulePromise === null) {
    const base = options.wasmUrl ? new URL(options.wasmUrl, import.meta.url) : new URL(WASM_FILE, import.meta.url);
    modulePromise = createTillerwiseWasmModule({
      locateFile: (path) => (path.endsWith('.wasm') ? base.href : new URL(path, import.meta.url).href),
    }).then((module) => {
      wasm = module;
      arena = new CallArena(module);
      // The page's map tile hosts, when a worker imported this module with them in its address.
      const hosts = new URL(import.meta.url).searchParams.get(MAP_TILE_HOSTS_PARAM);
      if (hosts) setTrackMapTileHosts(hosts);
      return module;
    }, (error) => {
      modulePromise = null;
      throw error;
    });
  }
  return modulePromise;
}

export function crc32c(bytes) {
  const module = requireModule();
  return withBytes(module, bytes, (ptr, size) => module._tw_crc32c(ptr, size) >>> 0);
}

const MAP_TILE_HOSTS_PARAM = 'mapTileHosts';

// Sets the tile hosts of the core's track window tile directories; false for text that is not
// a JSON object.
export function setTrackMapTileHosts(hosts) {
  const module = requireModule();
  const text = typeof hosts === 'string' ? hosts : JSON.stringify(hosts ?? {});
  return withText(module, text, (ptr, size) => module._tw_set_track_map_tile_hosts(ptr, size) === 1);
}

export function formatDouble(value) {
  const module = requireModule();
  return withScratch(module, 64, (out) => readText(module, out, module._tw_format_double(value, out)));
}

// Returns the double, or null when the text is not a number.
export function parseDouble(text) {
  const module = requireModule();
  return withText(module, text, (ptr, size) => withScratch(module, 4, (okPtr) => {
    const value = module._tw_parse_double(ptr, size, okPtr);
    return module.HEAPU32[okPtr >>> 2] === 1 ? value : null;
  }));
}

// The SailGP platform mode (1, 2 or 3) of a row from its windward heel (degrees) and leeward ride
// height (millimetres); null when the row cannot be classified.
export function sailGpPlatformModeValue(heelWindwardDeg, leewardRideHeightMm) {
  const module = requireModule();
  const value = module._tw_sail_gp_platform_mode_value(Number(heelWindwardDeg), Number(leewardRideHeightMm));
  return Number.isFinite(value) ? value : null;
}

function bytesTransform(name, bytes) {
  const module = requireModule();
  const fn = module[`_${name}`];
  return withBytes(module, bytes, (ptr, size) => withScratch(module, 4, (sizePtr) =>
    takeOwnedBytes(module, fn(ptr, size, sizePtr), sizePtr)));
}

function textTransform(name, text) {
  const module = requireModule();
  const fn = module[`_${name}`];
  return withText(module, text, (ptr, size) => withScratch(module, 4, (sizePtr) =>
    decoder.decode(takeOwnedBytes(module, fn(ptr, size, sizePtr), sizePtr))));
}

export function toLowerUnicode(text) {
  return textTransform('tw_to_lower_unicode', text);
}

export function trimUnicodeWhitespace(text) {
  return textTransform('tw_trim_unicode_whitespace', text);
}

// JSON bytes in; the value written back compactly with sorted keys, or "error: <text>".
export function jsonCanonical(bytes) {
  return decoder.decode(bytesTransform('tw_json_canonical', bytes));
}

// ---- the resident session host ------------------------------------------------------------------

const encoder = new TextEncoder();
const HOST_ERROR_CONTRACT = 'TillerwiseCoreSessionHostError';

// A refusal of the session host: the error record's six members, its JSON text as the message.
export class CoreSessionWasmHostError extends Error {
  constructor(recordText) {
    super(recordText);
    this.name = 'CoreSessionWasmHostError';
    let record = null;
    try {
      record = JSON.parse(recordText);
    } catch {
      record = null;
    }
    this.contractName = record?.contractName ?? HOST_ERROR_CONTRACT;
    this.contractVersion = record?.contractVersion ?? 1;
    this.operation = record?.operation ?? '';
    this.code = record?.code ?? '';
    this.detail = record?.detail ?? recordText;
    this.diagnostics = Array.isArray(record?.diagnostics) ? record.diagnostics : [];
  }
}

function toBytes(value, label) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  throw new TypeError(`${label} must be bytes`);
}

function toTextBytes(value, label) {
  if (typeof value !== 'string') throw new TypeError(`${label} must be a JSON text`);
  return encoder.encode(value);
}

const EMPTY = new Uint8Array(0);

function argumentBytes(request, args, method) {
  switch (request) {
    case 'none': return [EMPTY, EMPTY];
    case 'text': return [toTextBytes(args[0], method), EMPTY];
    case 'text2': return [toTextBytes(args[0], `${method} state`), toTextBytes(args[1], `${method} action`)];
    case 'bytes': return [toBytes(args[0], method), EMPTY];
    case 'bytes+text': return [toBytes(args[0], method), args[1] == null ? EMPTY : toTextBytes(args[1], method)];
    default: throw new Error(`Unknown session host request kind ${request}`);
  }
}

// An earlier answer passed back in is copied out first: the allocations of this call may move
// the module's memory from under its view.
function outsideModule(module, bytes) {
  return bytes.buffer === module.HEAPU8.buffer ? bytes.slice() : bytes;
}

// True when `bytes` is a view of the module's memory, false for bytes of the page's own.
export function isModuleMemory(bytes) {
  return wasm !== null && bytes?.buffer === wasm.HEAPU8.buffer;
}

// A "pieces" answer, a table of (address, length) words, gathered into one buffer of the page's.
function gatherPieces(module, tablePtr, tableBytes) {
  const table = module.HEAPU32.subarray(tablePtr >>> 2, (tablePtr + tableBytes) >>> 2);
  let total = 0;
  for (let i = 1; i < table.length; i += 2) total += table[i];
  const out = new Uint8Array(total);
  let at = 0;
  for (let i = 0; i < table.length; i += 2) {
    out.set(module.HEAPU8.subarray(table[i], table[i] + table[i + 1]), at);
    at += table[i + 1];
  }
  return out;
}

function readAnswer(answer, bytes) {
  if (answer === 'bytes') return bytes;
  const text = decoder.decode(bytes);
  if (answer === 'handle') return text === 'null' ? null : Number(text);
  return text;
}

// First arguments from this size on go through the host's input buffer; smaller ones are staged
// with the name and the second argument.
const INPUT_BUFFER_BYTES = 64 << 10;

// Calls `method` of the host at `hostPtr`; answers its result or throws CoreSessionWasmHostError.
// A large first argument is written once into the host's input buffer, which the call takes over
// (an attached file keeps it); the answer is read where the host keeps it.
function callSessionHost(module, hostPtr, { name, nameBytes, request, answer }, args) {
  const [given, second] = argumentBytes(request, args, name);
  const first = outsideModule(module, given);
  let firstPtr = 0;
  if (first.length >= INPUT_BUFFER_BYTES) {
    firstPtr = module._tw_session_host_input(hostPtr, first.length) >>> 0;
    if (firstPtr === 0) throw new Error(`WASM Core could not allocate ${first.length} bytes`);
    module.HEAPU8.set(first, firstPtr);
  }
  const staged = firstPtr === 0 ? [nameBytes, second, first] : [nameBytes, second];
  const { base, addresses: [namePtr, secondPtr, smallFirstPtr] } = arena.place(8, staged);
  if (firstPtr === 0) firstPtr = smallFirstPtr;
  const out = module._tw_session_host_call(hostPtr, namePtr, nameBytes.length, firstPtr, first.length,
    secondPtr, second.length, base, base + 4) >>> 0;
  const size = module.HEAPU32[base >>> 2];
  const status = module.HEAPU32[(base + 4) >>> 2];
  const bytes = viewBytes(module, out, size);
  if (status !== 0) throw new CoreSessionWasmHostError(decoder.decode(bytes));
  if (answer === 'pieces') return gatherPieces(module, out, size);
  return readAnswer(answer, bytes);
}

let sessionHostMethods = null;
let sessionHostMethodsByName = null;

function sessionHostMethodIndex(module) {
  if (sessionHostMethodsByName === null) {
    sessionHostMethodsByName = new Map(sessionHostMethodTable(module).map((m) => [m.name, m]));
  }
  return sessionHostMethodsByName;
}

function sessionHostMethodTable(module) {
  if (sessionHostMethods === null) {
    const text = decoder.decode(withScratch(module, 4, (sizePtr) =>
      takeOwnedBytes(module, module._tw_session_host_methods(sizePtr), sizePtr)));
    sessionHostMethods = text.split('\n').filter(Boolean).map((line) => {
      const [name, request, answer] = line.split(' ');
      return Object.freeze({ name, nameBytes: encoder.encode(name), request, answer });
    });
  }
  return sessionHostMethods;
}

// One resident session slot of the module, with one method per session operation under its
// "wasm" binding name; release the object with free().
export class CoreSessionWasmHost {
  #module;
  #ptr;

  constructor() {
    this.#module = requireModule();
    installSessionHostMethods(this.#module);
    this.#ptr = this.#module._tw_session_host_new();
  }

  free() {
    if (this.#ptr !== 0) {
      this.#module._tw_session_host_free(this.#ptr);
      this.#ptr = 0;
    }
  }

  call(method, ...args) {
    if (this.#ptr === 0) throw new Error('CoreSessionWasmHost has been freed');
    const entry = sessionHostMethodIndex(this.#module).get(method);
    if (!entry) throw new Error(`CoreSessionWasmHost has no method ${method}()`);
    return callSessionHost(this.#module, this.#ptr, entry, args);
  }

  // Frees the module's copy of the last call's answer once it has been read or copied: a view of
  // it must not be read after this.
  releaseAnswer() {
    if (this.#ptr !== 0) this.#module._tw_session_host_release_answer(this.#ptr);
  }
}

let sessionHostMethodsInstalled = false;

function installSessionHostMethods(module) {
  if (sessionHostMethodsInstalled) return;
  for (const { name } of sessionHostMethodTable(module)) {
    Object.defineProperty(CoreSessionWasmHost.prototype, name, {
      value(...args) { return this.call(name, ...args); },
      writable: false,
      configurable: false,
    });
  }
  sessionHostMethodsInstalled = true;
}

// ---- the in-page track window store ----------------------------------------------------------

// One in-page track window store: a track scene source ("TWTRS001" envelope) is installed once,
// then window payloads are prepared over it. Answers are copies; release the store with free().
export class TrackWindowSceneStore {
  #module;
  #ptr;

  constructor() {
    this.#module = requireModule();
    this.#ptr = this.#module._tw_track_scene_store_new();
  }

  // `pieces`: a status 0 answer is a table of pieces, gathered.
  #call(fn, bytes, pieces = false) {
    if (this.#ptr === 0) throw new Error('TrackWindowSceneStore has been freed');
    const module = this.#module;
    const input = outsideModule(module, bytes);
    return withBytes(module, input, (ptr, size) => withScratch(module, 8, (base) => {
      const out = fn(this.#ptr, ptr, size, base, base + 4) >>> 0;
      const length = module.HEAPU32[base >>> 2];
      const status = module.HEAPU32[(base + 4) >>> 2];
      if (pieces && status === 0) return { status, bytes: gatherPieces(module, out, length) };
      return { status, bytes: viewBytes(module, out, length).slice() };
    }));
  }

  // Installs a scene source envelope; answers the store's receipt text.
  install(envelope) {
    const { status, bytes } = this.#call(this.#module._tw_track_scene_store_install, toBytes(envelope, 'install'));
    if (status !== 0) throw new CoreSessionWasmHostError(decoder.decode(bytes));
    return decoder.decode(bytes);
  }

  // Requests of a generation below `generation` answer "superseded" from now on.
  cancelBefore(generation) {
    if (this.#ptr === 0) throw new Error('TrackWindowSceneStore has been freed');
    this.#module._tw_track_scene_store_cancel_before(this.#ptr, Number(generation));
  }

  // The "TWTRW002" payload envelope of a track window request, or {superseded} for a stale one.
  preparePacked(requestJson) {
    const { status, bytes } = this.#call(this.#module._tw_track_scene_store_prepare,
      toTextBytes(requestJson, 'preparePacked'), true);
    if (status === 2) return { superseded: JSON.parse(decoder.decode(bytes)) };
    if (status !== 0) throw new CoreSessionWasmHostError(decoder.decode(bytes));
    return { packed: bytes };
  }

  free() {
    if (this.#ptr !== 0) {
      this.#module._tw_track_scene_store_free(this.#ptr);
      this.#ptr = 0;
    }
  }
}

// The method names of the session host, as the module reports them.
export function sessionHostMethodNames() {
  return sessionHostMethodTable(requireModule()).map((m) => m.name);
}

// ---- the host's static functions (no resident session) -----------------------------------------

// Calls the static function `method`; answers its text or bytes (a view, see above), or throws
// CoreSessionWasmHostError.
function callHostStatic(method, answer, first = EMPTY, second = EMPTY) {
  const module = requireModule();
  const nameBytes = encoder.encode(method);
  // The first argument (a file, for some) is copied in for the call alone.
  return withBytes(module, outsideModule(module, first), (firstPtr, firstSize) => {
    const { base, addresses: [namePtr, secondPtr] } = arena.place(8, [nameBytes, second]);
    const out = module._tw_host_static_call(namePtr, nameBytes.length, firstPtr, firstSize, secondPtr, second.length,
      base, base + 4) >>> 0;
    const size = module.HEAPU32[base >>> 2];
    const status = module.HEAPU32[(base + 4) >>> 2];
    const bytes = viewBytes(module, out, size);
    if (status !== 0) throw new CoreSessionWasmHostError(decoder.decode(bytes));
    return answer === 'bytes' ? bytes : decoder.decode(bytes);
  });
}

const optionalText = (value, label) => (value == null ? EMPTY : toTextBytes(value, label));

// The binding manifest ("TillerwiseCoreHostSessionBinding") as JSON text.
export function core_session_host_manifest_json() {
  return callHostStatic('core_session_host_manifest_json', 'text');
}
export function sailingClassRegistryJson() {
  return callHostStatic('sailingClassRegistryJson', 'text');
}
export function resolveSailingClassesJson(requestJson) {
  return callHostStatic('resolveSailingClassesJson', 'text', toTextBytes(requestJson, 'resolveSailingClassesJson'));
}
export function cutSw2V4(bytes, requestJson) {
  return callHostStatic('cutSw2V4', 'bytes', toBytes(bytes, 'cutSw2V4'), optionalText(requestJson, 'cutSw2V4'));
}
export function inspectSavedLogOpen(bytes) {
  return callHostStatic('inspectSavedLogOpen', 'text', toBytes(bytes, 'inspectSavedLogOpen'));
}
export function prepareSavedLogOpen(bytes) {
  return callHostStatic('prepareSavedLogOpen', 'bytes', toBytes(bytes, 'prepareSavedLogOpen'));
}
export function renderLandSeaTilePng(bytes) {
  return callHostStatic('renderLandSeaTilePng', 'bytes', toBytes(bytes, 'renderLandSeaTilePng'));
}
export function editLogSource(bytes, requestJson) {
  return callHostStatic('editLogSource', 'bytes', toBytes(bytes, 'editLogSource'), optionalText(requestJson, 'editLogSource'));
}
export function applicationReadJson(requestJson) {
  return callHostStatic('applicationReadJson', 'text', toTextBytes(requestJson, 'applicationReadJson'));
}
export function preparePolarComparisonJson(requestJson) {
  return callHostStatic('preparePolarComparisonJson', 'text', toTextBytes(requestJson, 'preparePolarComparisonJson'));
}
export function boardCycleAllowanceJson(requestJson) {
  return callHostStatic('boardCycleAllowanceJson', 'text', toTextBytes(requestJson, 'boardCycleAllowanceJson'));
}
export function boardCycleJson(requestJson) {
  return callHostStatic('boardCycleJson', 'text', toTextBytes(requestJson, 'boardCycleJson'));
}
export function createLiveDirtyAirSessionJson(requestJson) {
  return callHostStatic('createLiveDirtyAirSessionJson', 'text', toTextBytes(requestJson, 'createLiveDirtyAirSessionJson'));
}
export function liveTimingsJson(requestJson) {
  return callHostStatic('liveTimingsJson', 'text', toTextBytes(requestJson, 'liveTimingsJson'));
}

// ---- the host application object and the module's heap ------------------------------------------

// The host application of the module (the page's hostApplication when no desktop bridge is
// present): load(registryJson, snapshotJson), dispatch(commandJson), snapshot(), runtimeState(),
// each answering JSON text or throwing CoreSessionWasmHostError; release it with free().
export class CoreSessionWasmHostApplication {
  #module;
  #ptr;

  constructor() {
    this.#module = requireModule();
    this.#ptr = this.#module._tw_host_application_new();
  }

  free() {
    if (this.#ptr !== 0) {
      this.#module._tw_host_application_free(this.#ptr);
      this.#ptr = 0;
    }
  }

  #call(method, first = EMPTY, second = EMPTY) {
    if (this.#ptr === 0) throw new Error('CoreSessionWasmHostApplication has been freed');
    const module = this.#module;
    const nameBytes = encoder.encode(method);
    const { base, addresses: [namePtr, firstPtr, secondPtr] } = arena.place(8, [nameBytes, first, second]);
    const out = module._tw_host_application_call(this.#ptr, namePtr, nameBytes.length, firstPtr, first.length,
      secondPtr, second.length, base, base + 4) >>> 0;
    const size = module.HEAPU32[base >>> 2];
    const status = module.HEAPU32[(base + 4) >>> 2];
    const text = decoder.decode(viewBytes(module, out, size));
    if (status !== 0) throw new CoreSessionWasmHostError(text);
    return text;
  }

  load(registryJson, snapshotJson = null) {
    return this.#call('load', toTextBytes(registryJson, 'hostApplication.load registry'),
      optionalText(snapshotJson, 'hostApplication.load snapshot'));
  }

  dispatch(commandJson) {
    return this.#call('dispatch', toTextBytes(commandJson, 'hostApplication.dispatch'));
  }

  snapshot() {
    return this.#call('snapshot');
  }

  runtimeState() {
    return this.#call('runtimeState');
  }
}

// {wasmAllocatedBytes, peakWasmAllocatedBytes, wasmHeapBytes}: the module's allocations now, the
// most so far, and the size of its memory.
export function memoryFigures() {
  const module = requireModule();
  return withScratch(module, 16, (out) => {
    module._tw_memory_figures(out);
    const view = new DataView(module.HEAPU8.buffer, out, 16);
    return {
      wasmAllocatedBytes: view.getFloat64(0, true),
      peakWasmAllocatedBytes: view.getFloat64(8, true),
      wasmHeapBytes: module.HEAPU8.length,
    };
  });
}

// ---- the wind base kernel without a session -----------------------------------------------------

const WIND_DIRECT_HEADER_BYTES = 20;

// The answer of compute_wind_base_columns_packed_direct over the module's response block: read
// its fields at once (packedBytes is a view of the module's memory), then free() it.
class WindBaseWasmPackedResponse {
  #module;
  #ptr;
  #lengths;

  constructor(module, ptr) {
    this.#module = module;
    this.#ptr = ptr;
    const words = [0, 1, 2, 3, 4].map((i) => module.HEAPU32[(ptr >>> 2) + i] >>> 0);
    this.rowCount = words[0];
    this.#lengths = words.slice(1);
  }

  #part(index) {
    if (this.#ptr === 0) throw new Error('Wind base response was freed');
    let offset = this.#ptr + WIND_DIRECT_HEADER_BYTES;
    for (let i = 0; i < index; i += 1) offset += this.#lengths[i];
    return viewBytes(this.#module, offset, this.#lengths[index]);
  }

  get columnsJson() { return decoder.decode(this.#part(0)); }
  get debugJson() { return decoder.decode(this.#part(1)); }
  get profileJson() { return decoder.decode(this.#part(2)); }
  get packedBytes() { return this.#part(3); }

  free() {
    if (this.#ptr !== 0) {
      this.#module._free(this.#ptr);
      this.#ptr = 0;
    }
  }
}

// Runs the wind base kernel on `payload` (the input columns' bytes) with `requestJson` (the
// request without packedBytes); a refusal throws an Error carrying the kernel's message.
export function compute_wind_base_columns_packed_direct(requestJson, payload) {
  const module = requireModule();
  const requestBytes = toTextBytes(requestJson, 'compute_wind_base_columns_packed_direct');
  const payloadBytes = outsideModule(module, payload == null ? EMPTY : toBytes(payload, 'compute_wind_base_columns_packed_direct'));
  return withBytes(module, payloadBytes, (payloadPtr, payloadSize) =>
    withBytes(module, requestBytes, (requestPtr, requestSize) =>
      withScratch(module, 8, (base) => {
        const out = module._tw_compute_wind_base_columns_packed_direct(requestPtr, requestSize, payloadPtr, payloadSize,
          base, base + 4) >>> 0;
        if (out === 0) throw new Error('WASM Core could not allocate the wind base response');
        const size = module.HEAPU32[base >>> 2];
        const status = module.HEAPU32[(base + 4) >>> 2];
        if (status !== 0) {
          const message = readText(module, out, size);
          module._free(out);
          throw new Error(message);
        }
        return new WindBaseWasmPackedResponse(module, out);
      })));
}

// ---- the cross-log kernel without a session ---------------------------------------------------

const CROSSLOG_DIRECT_HEADER_BYTES = 8;

// Runs the cross-log kernel on `packedBytes` with `requestJson` (the request without
// packedBytes): {responseJson (the response without packedBytes), packedBytes (a copy of the
// output bytes)}. A refusal throws an Error carrying the kernel's message.
export function compute_crosslog_derived_packed_direct(requestJson, packedBytes) {
  const module = requireModule();
  const requestBytes = toTextBytes(requestJson, 'compute_crosslog_derived_packed_direct');
  const inputBytes = outsideModule(module,
    packedBytes == null ? EMPTY : toBytes(packedBytes, 'compute_crosslog_derived_packed_direct'));
  return withBytes(module, inputBytes, (inputPtr, inputSize) =>
    withBytes(module, requestBytes, (requestPtr, requestSize) =>
      withScratch(module, 8, (base) => {
        const out = module._tw_compute_crosslog_derived_packed_direct(requestPtr, requestSize, inputPtr, inputSize,
          base, base + 4) >>> 0;
        if (out === 0) throw new Error('WASM Core could not allocate the cross-log response');
        const size = module.HEAPU32[base >>> 2];
        const status = module.HEAPU32[(base + 4) >>> 2];
        try {
          if (status !== 0) throw new Error(readText(module, out, size));
          const textLength = module.HEAPU32[out >>> 2] >>> 0;
          const bytesLength = module.HEAPU32[(out >>> 2) + 1] >>> 0;
          const responseJson = readText(module, out + CROSSLOG_DIRECT_HEADER_BYTES, textLength);
          const bytes = viewBytes(module, out + CROSSLOG_DIRECT_HEADER_BYTES + textLength, bytesLength).slice();
          return { responseJson, packedBytes: bytes };
        } finally {
          module._free(out);
        }
      })));
}

// The universal CSV inspection for import: `bytes` the source, `optionsJson` the JSON text of
// {sourceModifiedAtMs, csvMapping, savedMappings}. Answers the inspection document as JSON text;
// unreadable options throw an Error carrying the message.
export function inspectUniversalCsv(bytes, optionsJson) {
  const module = requireModule();
  const optionBytes = toTextBytes(optionsJson, 'inspectUniversalCsv');
  const sourceBytes = outsideModule(module, bytes == null ? EMPTY : toBytes(bytes, 'inspectUniversalCsv'));
  return withBytes(module, sourceBytes, (sourcePtr, sourceSize) =>
    withBytes(module, optionBytes, (optionsPtr, optionsSize) =>
      withScratch(module, 8, (base) => {
        const out = module._tw_inspect_universal_csv(sourcePtr, sourceSize, optionsPtr, optionsSize, base, base + 4) >>> 0;
        if (out === 0) throw new Error('WASM Core could not allocate the CSV inspection');
        const size = module.HEAPU32[base >>> 2];
        const status = module.HEAPU32[(base + 4) >>> 2];
        try {
          const text = readText(module, out, size);
          if (status !== 0) throw new Error(text);
          return text;
        } finally {
          module._free(out);
        }
      })));
}

// ---- the native import entry ----------------------------------------------------------------------

// Runs the native import entry on one source, as the import command does: `requestJson` is the
// command's request (its "bytes" member may be empty), `bytes` the source's bytes. Answers the
// command's answer object whose "bytes" members (the main output's and each split output's) are
// Uint8Array copies; a refusal throws an Error carrying the command's message.
export function parseNativeImportSource(requestJson, bytes) {
  const module = requireModule();
  const requestBytes = toTextBytes(requestJson, 'parseNativeImportSource');
  const sourceBytes = outsideModule(module, bytes == null ? EMPTY : toBytes(bytes, 'parseNativeImportSource'));
  return withBytes(module, sourceBytes, (sourcePtr, sourceSize) =>
    withBytes(module, requestBytes, (requestPtr, requestSize) =>
      withScratch(module, 8, (base) => {
        const out = module._tw_parse_native_import_source(requestPtr, requestSize, sourcePtr, sourceSize,
          base, base + 4) >>> 0;
        if (out === 0) throw new Error('WASM Core could not allocate the import answer');
        const size = module.HEAPU32[base >>> 2];
        const status = module.HEAPU32[(base + 4) >>> 2];
        try {
          if (status !== 0) throw new Error(readText(module, out, size));
          const block = viewBytes(module, out, size);
          const headerLength = new DataView(block.buffer, block.byteOffset, 4).getUint32(0, true);
          const header = JSON.parse(decoder.decode(block.subarray(4, 4 + headerLength)));
          const lengths = Array.isArray(header.byteLengths) ? header.byteLengths : [];
          let at = 4 + headerLength;
          const files = lengths.map((length) => {
            const file = block.slice(at, at + length);
            at += length;
            return file;
          });
          const result = header.result || {};
          result.bytes = files[0] || new Uint8Array(0);
          (Array.isArray(result.splitOutputs) ? result.splitOutputs : []).forEach((split, index) => {
            split.bytes = files[index + 1] || new Uint8Array(0);
          });
          return result;
        } finally {
          module._free(out);
        }
      })));
}
