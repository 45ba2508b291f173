// The page's session route in Chromium: the parity corpus through the in-page transport at the
// default module address, through the worker route (testPlatform=1&coreWorker=1) and through the
// session host adapter answers as the native host does.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { test } from 'node:test';

import { decodeProjectionSourcePackedResponse } from '../../js/services/session/projection-source-envelope.js';
import { decodePortableBinaryValue } from '../../js/shared/portable-binary-value.js';
import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { nativeHostAnswers } from './support/native-probe.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SNAPSHOT = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();
const env = useBrowserAndServer();

// Runs the corpus in the page through the route's transport (or the adapter on it); answers the
// recorded calls with the hex of what the host was sent and answered.
async function runThroughRoute(page, { viaAdapter = false } = {}) {
  return page.evaluate(async ({ snapshot, viaAdapter }) => {
    const route = await import('/js/services/transport/core-session-route.js');
    const { normalizeAttachOptions } = await import('/js/services/transport/wasm-core-session-transport.js');
    const { createCoreSessionHostAdapter, CORE_SESSION_HOST_ADAPTER_METHOD_BY_TRANSPORT } = await import('/js/services/session/core-session-host-adapter.js');
    const registry = await import('/js/services/transport/generated/core-operation-registry-v1.mjs');
    const { runSessionParityCorpus } = await import('/tests/e2e/support/session-parity-corpus.mjs');
    const runtime = route.createWasmCoreSessionRuntime({ route: route.resolveCoreSessionRoute({}) });
    const transport = runtime.transport;
    const adapter = viaAdapter ? createCoreSessionHostAdapter({ transport }) : null;
    const utf8 = new TextEncoder();
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const jsName = Object.fromEntries(registry.CORE_SESSION_OPERATION_DESCRIPTORS.filter((op) => op.bindingMethods.wasm)
      .map((op) => [op.bindingMethods.wasm, op.bindingMethods.javascript ?? op.bindingMethods.wasm]));
    const calls = [];
    const marks = {};
    const call = async (method, ...args) => {
      let invoke;
      let sent = args;
      if (method === 'attachSw2V4BytesPacked') {
        const options = normalizeAttachOptions(JSON.parse(args[1] ?? '{}'), []);
        sent = [args[0], JSON.stringify(options)];
        invoke = () => (adapter ?? transport).attachSw2V4({ bytes: args[0], ...options });
      } else if (adapter) {
        const name = CORE_SESSION_HOST_ADAPTER_METHOD_BY_TRANSPORT[jsName[method]];
        invoke = () => adapter[name](...args);
      } else {
        invoke = () => transport[jsName[method]](...args);
      }
      const wire = sent.map((a) => hex(typeof a === 'string' ? utf8.encode(a) : a));
      const record = { method, first: wire[0] ?? '', second: wire[1] ?? '' };
      try {
        const answer = await invoke();
        const out = typeof answer === 'string' ? { text: answer }
          : answer instanceof Uint8Array ? { hex: hex(answer) }
            : answer === null || typeof answer === 'number' ? { text: String(answer) } : { value: JSON.stringify(answer) };
        calls.push({ ...record, status: 0, ...out });
        // The corpus reads the text answers of the load and the handle.
        if (adapter && method === 'loadSnapshotJson') return JSON.stringify(answer);
        return answer;
      } catch (error) {
        calls.push({ ...record, status: 1, error: viaAdapter ? JSON.stringify(error.toJSON?.() ?? { message: error.message }) : error.message,
          name: error.name, code: error.code ?? null });
        return error;
      }
    };
    await runSessionParityCorpus({ call, mark: (name) => { marks[name] = calls.length; }, snapshot });
    const execution = runtime.execution;
    await runtime.dispose();
    return { calls, execution, moduleUrl: runtime.moduleUrl };
  }, { snapshot: SNAPSHOT, viaAdapter });
}

function compareBytes(recorded) {
  const expected = nativeHostAnswers('session', recorded.calls);
  recorded.calls.forEach((c, i) => {
    const answer = c.status === 0 ? (c.hex ?? Buffer.from(c.text, 'utf8').toString('hex')) : Buffer.from(c.error, 'utf8').toString('hex');
    assert.deepEqual([c.status, answer], expected[i], `call ${i}: ${c.method}`);
  });
}

test('the in-page route at the default module address answers the corpus byte for byte as native', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await runThroughRoute(page);
  assert.deepEqual(errors, []);
  assert.equal(recorded.execution, 'in-process');
  assert.equal(new URL(recorded.moduleUrl).pathname, '/js/wasm/tillerwise/tillerwise_wasm.js');
  assert.ok(recorded.calls.length > 30);
  compareBytes(recorded);
  await page.close();
});

test('the worker route (testPlatform=1&coreWorker=1) answers the corpus byte for byte as native', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin, '/tests/e2e/support/blank.html?testPlatform=1&coreWorker=1');
  const recorded = await runThroughRoute(page);
  assert.deepEqual(errors, []);
  assert.equal(recorded.execution, 'worker');
  compareBytes(recorded);
  assert.ok(recorded.calls.some((c) => c.status === 1 && c.name === 'CoreSessionWasmHostError'));
  await page.close();
});

test('through the adapter every answer passes its contract check and decodes to the native answer', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await runThroughRoute(page, { viaAdapter: true });
  assert.deepEqual(errors, []);
  const expected = nativeHostAnswers('session', recorded.calls);
  recorded.calls.forEach((c, i) => {
    const [status, answerHex] = expected[i];
    const bytes = Buffer.from(answerHex, 'hex');
    assert.equal(c.status, status, `call ${i}: ${c.method} ${c.error ?? ''}`);
    if (status === 1) {
      assert.equal(c.name, 'CoreSessionHostError', `call ${i}: ${c.method}`);
      assert.deepEqual(JSON.parse(c.error), JSON.parse(bytes.toString('utf8')), `call ${i}: ${c.method}`);
    } else if (c.value !== undefined) {
      let native;
      if (c.method === 'readProjectionSourcesPacked') {
        native = decodeProjectionSourcePackedResponse(new Uint8Array(bytes));
      } else {
        try {
          native = JSON.parse(bytes.toString('utf8'));
        } catch {
          native = decodePortableBinaryValue(bytes);
        }
      }
      assert.deepEqual(JSON.parse(c.value), JSON.parse(JSON.stringify(native)), `call ${i}: ${c.method}`);
    } else {
      assert.equal(c.hex ?? Buffer.from(c.text, 'utf8').toString('hex'), answerHex, `call ${i}: ${c.method}`);
    }
  });
  await page.close();
});
