// The page's entry to the WebAssembly build of core and host: `await init()` once, then call
// the named exports. The emscripten factory and binary are built into this folder.

import createTillerwiseWasmModule from './tillerwise_wasm_glue.js';
import {
  readText,
  takeOwnedBytes,
  withBytes,
  withScratch,
  withText,
} from './memory.js';

const WASM_FILE = 'tillerwise_wasm.wasm';
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });

let modulePromise = null;
let wasm = null;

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
