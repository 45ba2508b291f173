// The page's wrapper of the WebAssembly module names its static functions by hand: they are
// exactly the registry's static "wasm" methods, each calling the module function of its own name
// with the registry's request and answering in the registry's response kind.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import {
  CORE_SESSION_OPERATION_DESCRIPTORS,
  CORE_SESSION_WASM_STATIC_EXPORT_METHODS,
} from '../../js/services/transport/generated/core-operation-registry-v1.mjs';

// Exports of the wrapper that are not static host functions.
const MODULE_OWN_EXPORTS = [
  'default', 'crc32c', 'formatDouble', 'parseDouble', 'toLowerUnicode', 'trimUnicodeWhitespace', 'jsonCanonical',
  'CoreSessionWasmHostError', 'CoreSessionWasmHost', 'sessionHostMethodNames', 'CoreSessionWasmHostApplication', 'memoryFigures',
  'compute_wind_base_columns_packed_direct', 'compute_crosslog_derived_packed_direct',
  'parseNativeImportSource', 'inspectUniversalCsv', 'TrackWindowSceneStore', 'setTrackMapTileHosts', 'sailGpPlatformModeValue',
  'isModuleMemory',
];

// The wrapper is loaded beside a stand-in for the emscripten factory, whose module records the
// static calls and answers each with the bytes "ok".
const GLUE = `
export default async function createTillerwiseWasmModule() {
  const buffer = new ArrayBuffer(1 << 16);
  const heap = new Uint8Array(buffer);
  const words = new Uint32Array(buffer);
  let next = 8;
  const text = (ptr, size) => new TextDecoder().decode(heap.slice(ptr, ptr + size));
  const module = {
    HEAPU8: heap,
    HEAPU32: words,
    calls: [],
    _malloc(size) { const ptr = next; next += (size + 7) & ~7; return ptr; },
    _free() {},
    _tw_host_static_call(namePtr, nameSize, firstPtr, firstSize, secondPtr, secondSize, sizePtr, statusPtr) {
      module.calls.push({ name: text(namePtr, nameSize), first: heap.slice(firstPtr, firstPtr + firstSize),
        second: heap.slice(secondPtr, secondPtr + secondSize) });
      const out = module._malloc(2);
      heap.set([0x6f, 0x6b], out);
      words[sizePtr >>> 2] = 2;
      words[statusPtr >>> 2] = 0;
      return out;
    },
  };
  globalThis.__twFakeWasmModule = module;
  return module;
}
`;

const folder = mkdtempSync(join(tmpdir(), 'tw-wasm-wrapper-'));
after(() => rmSync(folder, { recursive: true, force: true }));

async function loadWrapper() {
  const source = fileURLToPath(new URL('../../js/wasm/tillerwise/', import.meta.url));
  for (const file of ['tillerwise_wasm.js', 'memory.js']) copyFileSync(join(source, file), join(folder, file));
  writeFileSync(join(folder, 'tillerwise_wasm_glue.js'), GLUE);
  const core = await import(pathToFileURL(join(folder, 'tillerwise_wasm.js')).href);
  await core.default();
  return core;
}

const sorted = (names) => [...names].sort();

test('the wrapper exports exactly the static wasm methods of the registry', async () => {
  const core = await loadWrapper();
  const exported = Object.keys(core).filter((name) => !MODULE_OWN_EXPORTS.includes(name));
  assert.deepEqual(sorted(exported), sorted(CORE_SESSION_WASM_STATIC_EXPORT_METHODS));
  for (const name of MODULE_OWN_EXPORTS) assert.ok(name in core, `${name} is exported`);
});

test('each static export calls its own module function with the registry transport', async () => {
  const core = await loadWrapper();
  const module = globalThis.__twFakeWasmModule;
  const bytes = new Uint8Array([1, 2, 3]);
  const json = '{"a":1}';
  const encoded = new TextEncoder().encode(json);
  const statics = CORE_SESSION_OPERATION_DESCRIPTORS.filter(
    (op) => op.supportedBindings.includes('wasm') && op.callShape.startsWith('static-'),
  );
  assert.equal(statics.length, CORE_SESSION_WASM_STATIC_EXPORT_METHODS.length);
  for (const op of statics) {
    const name = op.bindingMethods.wasm;
    assert.equal(typeof core[name], 'function', name);
    const request = op.transport.request;
    const args = { none: [], json: [json], binary: [bytes], 'binary+json': [bytes, json] }[request];
    assert.ok(args, `${name}: request kind ${request}`);
    module.calls.length = 0;
    const answer = core[name](...args);
    assert.equal(module.calls.length, 1, name);
    const [call] = module.calls;
    assert.equal(call.name, name);
    const expectFirst = request === 'json' ? encoded : request.startsWith('binary') ? bytes : new Uint8Array(0);
    const expectSecond = request === 'binary+json' ? encoded : new Uint8Array(0);
    assert.deepEqual([...call.first], [...expectFirst], `${name} first argument`);
    assert.deepEqual([...call.second], [...expectSecond], `${name} second argument`);
    if (op.transport.response === 'binary' || op.transport.response === 'packed') {
      assert.ok(answer instanceof Uint8Array, `${name} answers bytes`);
      assert.deepEqual([...answer], [0x6f, 0x6b]);
    } else {
      assert.equal(answer, 'ok', `${name} answers text`);
    }
  }
});
