// Entry module of the worker that runs the WebAssembly session for the page.
import { createWasmCoreSessionWorkerDispatcher } from './wasm-core-session-worker-dispatcher.js';

createWasmCoreSessionWorkerDispatcher({ scope: globalThis });
