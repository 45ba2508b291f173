// The module worker "Tillerwise import": runs the in-page build of the core's import functions.
// The page posts {type "call", requestId, method, args}; the worker answers {type "result",
// requestId, result}, moving every byte buffer of the result, or {type "error", requestId, error}.

import init, { inspectUniversalCsv, parseNativeImportSource, prepareSavedLogOpen } from '../../wasm/tillerwise/tillerwise_wasm.js';
import { splitSavedLogOpenPreparation } from '../../services/transport/wasm-core-session-transport.js';

let ready = null;
const loaded = () => {
  if (ready === null) {
    ready = init().catch((error) => {
      ready = null;
      throw error;
    });
  }
  return ready;
};

const METHODS = Object.freeze({
  // {request (the import command's request without its bytes), bytes}
  parseImportSource: ({ request, bytes }) => parseNativeImportSource(JSON.stringify({ ...request, bytes: [] }), bytes),
  // {bytes}: {response, bytes} of the saved-log preparation.
  prepareSavedLogOpen: ({ bytes }) => {
    const { response, bytes: prepared } = splitSavedLogOpenPreparation(prepareSavedLogOpen(bytes));
    return { response, bytes: prepared };
  },
  // {bytes, optionsJson}: the universal CSV inspection document as JSON text.
  inspectUniversalCsv: ({ bytes, optionsJson }) => inspectUniversalCsv(bytes, optionsJson),
});

function buffersOf(result) {
  const buffers = [];
  const add = (value) => {
    if (value instanceof Uint8Array && value.byteOffset === 0 && value.byteLength === value.buffer.byteLength) buffers.push(value.buffer);
  };
  if (result && typeof result === 'object') {
    add(result.bytes);
    for (const split of Array.isArray(result.splitOutputs) ? result.splitOutputs : []) add(split && split.bytes);
  }
  return [...new Set(buffers)];
}

self.addEventListener('message', async (event) => {
  const message = event.data || {};
  if (message.type !== 'call') return;
  const { requestId, method } = message;
  try {
    const call = METHODS[method];
    if (!call) throw new Error(`Tillerwise import worker has no method ${method}`);
    await loaded();
    const result = call(...(Array.isArray(message.args) ? message.args : []));
    self.postMessage({ type: 'result', requestId, result }, buffersOf(result));
  } catch (error) {
    self.postMessage({ type: 'error', requestId, error: error && error.message ? error.message : String(error) });
  }
});
