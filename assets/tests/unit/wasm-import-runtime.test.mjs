// The fallback import runtime over its worker: the providers it offers, the call messages and
// moved buffers, the saved-log preparation, the backend marker, failures, crashes and disposal,
// and the combined bridge that sends "legacy-tiw" to it when the desktop runtime is present.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createWasmImportRuntime } from '../../js/imports/wasm/wasm-import-runtime.js';
import { createNativeImportBridge } from '../../js/imports/base/native-import-bridge-runtime.js';

function fakeWorkers(answer) {
  const made = [];
  const spawn = () => {
    const worker = {
      posted: [],
      terminated: false,
      postMessage(message, transfer) {
        worker.posted.push({ message, transfer });
        if (answer) queueMicrotask(() => answer(worker, message));
      },
      terminate() { worker.terminated = true; },
    };
    made.push(worker);
    return worker;
  };
  return { made, spawn };
}

const sw2 = (n) => new Uint8Array([0x54, 0x57, 0x4c, 0x56, 0x32, 0x4c, 0x45, 0x21, n]);

test('a parse goes to the worker with its request apart from its moved bytes; every result is marked', async () => {
  const { made, spawn } = fakeWorkers((worker, message) => {
    worker.onmessage({ data: { type: 'result', requestId: message.requestId, result: {
      native: true, providerId: 'legacy-tiw', bytes: sw2(1), meta: { logName: 'day2' }, summary: { rows: 2 }, diagnostics: { tiwVersion: 2 },
      splitOutputs: [{ providerId: 'legacy-tiw', bytes: sw2(2), meta: {}, diagnostics: null, logName: ' PIN ' }],
    } } });
  });
  const runtime = createWasmImportRuntime({ createWorker: spawn });
  assert.ok(runtime.offers('Legacy_TIW'));
  assert.ok(runtime.offers('vtk'));
  assert.ok(!runtime.offers('vkx'), 'VKX files go through the page parser');
  const source = new Uint8Array([1, 2, 3]);
  const result = await runtime.parseImportSource({ providerId: 'LEGACY_TIW', fileName: ' logs\\day2.tiw ', bytes: source, metadataPatch: 7 });
  const { message, transfer } = made[0].posted[0];
  assert.equal(message.type, 'call');
  assert.equal(message.method, 'parseImportSource');
  const [{ request, bytes }] = message.args;
  assert.deepEqual(request, {
    providerId: 'legacy-tiw', fileName: 'logs\\day2.tiw', sourceModifiedAtMs: null, metadataPatch: {}, payloadMode: 'raw', addGainByKey: {}, csvMapping: null,
  });
  assert.deepEqual([...bytes], [1, 2, 3]);
  assert.deepEqual(transfer, [bytes.buffer]);
  assert.deepEqual([...source], [1, 2, 3], 'the caller keeps its own bytes');
  assert.equal(result.native, true);
  assert.deepEqual(result.diagnostics, { tiwVersion: 2, backend: 'wasm' });
  assert.deepEqual(result.splitOutputs[0].diagnostics, { backend: 'wasm' });
  assert.equal(result.splitOutputs[0].logName, 'PIN');
  assert.equal(result.splitOutputs[0].splitKind, 'provider_split');
});

test('saved-open-v1 takes the saved-log preparation', async () => {
  const { made, spawn } = fakeWorkers((worker, message) => {
    worker.onmessage({ data: { type: 'result', requestId: message.requestId, result: {
      response: { contractName: 'TillerwiseSavedLogOpenPreparation', native: true, providerId: 'sw2', meta: { a: 1 }, summary: {}, diagnostics: {} },
      bytes: sw2(3),
    } } });
  });
  const runtime = createWasmImportRuntime({ createWorker: spawn });
  const result = await runtime.parseImportSource({ providerId: 'sw2', fileName: 'x.sw2', bytes: sw2(0), payloadMode: ' Saved-Open-V1 ' });
  assert.equal(made[0].posted[0].message.method, 'prepareSavedLogOpen');
  assert.deepEqual(result.meta, { a: 1 });
  assert.equal(result.bytes[8], 3);
  assert.equal(result.diagnostics.backend, 'wasm');
});

test('refusals, worker errors, a crash and disposal', async () => {
  const quiet = fakeWorkers();
  const runtime = createWasmImportRuntime({ createWorker: quiet.spawn });
  assert.equal(await runtime.parseImportSource({ providerId: 'vkx', bytes: [1] }), null);
  await assert.rejects(runtime.parseImportSource({ providerId: 'vkx', bytes: [1], requireNative: true }),
    /^Error: Native import parser required for vkx: unsupported provider\.$/);
  await assert.rejects(runtime.parseImportSource({ providerId: 'legacy-tiw', bytes: [] }), /^Error: Native import source bytes are empty\.$/);

  const one = runtime.parseImportSource({ providerId: 'legacy-tiw', bytes: [1] });
  const two = runtime.parseImportSource({ providerId: 'gpx', bytes: [2] });
  quiet.made[0].onerror({ message: 'wasm trap' });
  await assert.rejects(one, /^Error: wasm trap$/);
  await assert.rejects(two, /^Error: wasm trap$/);
  assert.ok(quiet.made[0].terminated);
  const three = runtime.parseImportSource({ providerId: 'legacy-tiw', bytes: [3] });
  assert.equal(quiet.made.length, 2, 'the worker is started afresh');
  const { requestId } = quiet.made[1].posted[0].message;
  quiet.made[1].onmessage({ data: { type: 'error', requestId, error: 'Legacy TIW file is too short.' } });
  await assert.rejects(three, /^Error: Legacy TIW file is too short\.$/);
  const four = runtime.parseImportSource({ providerId: 'legacy-tiw', bytes: [4] });
  quiet.made[1].onmessage({ data: { type: 'result', requestId: quiet.made[1].posted[1].message.requestId, result: { bytes: [] } } });
  await assert.rejects(four, /^Error: Native import returned empty SW2 bytes\.$/);

  const five = runtime.parseImportSource({ providerId: 'legacy-tiw', bytes: [5] });
  runtime.dispose();
  await assert.rejects(five, /disposed/);
  await assert.rejects(runtime.parseImportSource({ providerId: 'legacy-tiw', bytes: [6] }), /disposed/);
  assert.ok(!runtime.offers('legacy-tiw'));
});

test('with the desktop runtime present, "legacy-tiw" is served by the fallback and the desktop error wins elsewhere', async () => {
  const desktopCalls = [];
  const bridge = { imports: {
    parseSource: async (request) => {
      desktopCalls.push(request.providerId);
      throw new Error('FIT decode failed for lezyne-bad-endian.fit: file CRC mismatch');
    },
    mergeSources: async () => null,
    analyzeSw2Integrity: async () => null,
  } };
  const { made, spawn } = fakeWorkers((worker, message) => {
    if (message.args[0].request.providerId === 'fit') {
      worker.onmessage({ data: { type: 'error', requestId: message.requestId, error: 'wasm says no' } });
      return;
    }
    worker.onmessage({ data: { type: 'result', requestId: message.requestId, result: { providerId: 'legacy-tiw', bytes: sw2(9) } } });
  });
  const combined = createNativeImportBridge({ bridge, fallbackRuntime: createWasmImportRuntime({ createWorker: spawn }) });
  const tiw = await combined.parseNativeImportSource({ providerId: 'legacy_tiw', fileName: 'a.tiw', bytes: [1], requireNative: true });
  assert.equal(tiw.diagnostics.backend, 'wasm');
  assert.deepEqual(desktopCalls, []);
  await assert.rejects(combined.parseNativeImportSource({ providerId: 'fit', fileName: 'lezyne-bad-endian.fit', bytes: [1] }),
    /^Error: FIT decode failed for lezyne-bad-endian\.fit: file CRC mismatch$/);
  assert.deepEqual(desktopCalls, ['fit']);
  assert.equal(made[0].posted.length, 2);
});
