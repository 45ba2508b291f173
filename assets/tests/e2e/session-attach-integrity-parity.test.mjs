// SW2 v4 attach and the log integrity batch through CoreSessionWasmHost in Chromium answer
// exactly as the native host does, on the same file bytes and the same call sequence.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { nativeHostAnswers, nativeProbeLines } from './support/native-probe.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const MODULE_PATH = '/js/wasm/tillerwise/tillerwise_wasm.js';
const SNAPSHOT = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();
const hexOf = (text) => Buffer.from(text, 'utf8').toString('hex');
// A small sealed SW2 v4 file (90 rows, "sog", "cog", change-stored "heel") written by the native encoder.
const [FILE_HEX] = nativeProbeLines([`sw2v4_fixture ${hexOf('Attached log')}`]);

const env = useBrowserAndServer();

test('SW2 v4 attach and log integrity through CoreSessionWasmHost answer as the native host', async () => {
  assert.ok(FILE_HEX.startsWith(hexOf('TWLV2LE!')), 'fixture is an SW2 file');
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await page.evaluate(async ({ modulePath, snapshot, fileHex }) => {
    const core = await import(modulePath);
    await core.default();
    const utf8 = new TextEncoder();
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const file = Uint8Array.from(fileHex.match(/../g), (h) => Number.parseInt(h, 16));

    const host = new core.CoreSessionWasmHost();
    const calls = [];
    const call = (method, ...args) => {
      const wire = args.map((a) => hex(typeof a === 'string' ? utf8.encode(a) : a));
      const record = { method, first: wire[0] ?? '', second: wire[1] ?? '' };
      try {
        const answer = host[method](...args);
        const bytes = typeof answer === 'string' ? utf8.encode(answer)
          : answer instanceof Uint8Array ? answer : utf8.encode(answer === null ? 'null' : String(answer));
        calls.push({ ...record, status: 0, answer: hex(bytes) });
        return answer;
      } catch (error) {
        if (!(error instanceof core.CoreSessionWasmHostError)) throw error;
        calls.push({ ...record, status: 1, answer: hex(utf8.encode(error.message)), code: error.code, operation: error.operation });
        return error;
      }
    };
    const integrityRequest = (queries) => JSON.stringify({
      contractName: 'TillerwiseLogIntegrityBatchRequest', contractVersion: 1, nowMs: 1.8e12, queries,
    });

    call('attachSw2V4BytesPacked', file, '{}');
    call('analyzeLogIntegrityJson', integrityRequest([]));
    call('loadSnapshotJson', snapshot);
    call('attachSw2V4BytesPacked', file, '{"logId":"attached-a"}');
    call('attachSw2V4BytesPacked', file, '{"logId":"attached-b","keepKeys":["SOG"],"decodedCacheBudgetBytes":65536}');
    call('attachSw2V4BytesPacked', Uint8Array.from([0x54, 0x57, 0x4c, 0x56, 1, 2, 3]), '{"logId":"broken"}');
    call('attachSw2V4BytesPacked', file, '{"logId":');
    call('sessionInfoJson');
    const a = call('logHandleForId', 'attached-a');
    const b = call('logHandleForId', 'attached-b');
    const snapshotLog = call('logHandleForId', 'log-a');
    call('readSessionProjectionPacked');
    call('readMetricsJson', JSON.stringify({
      contractName: 'TillerwiseMetricBatchReadRequest', contractVersion: 1,
      queries: [{ queryId: 'h', logHandle: b, requestedKey: 'heel', spans: [{ startRow: 25, endRowExclusive: 35 }] }],
    }));
    call('analyzeLogIntegrityJson', integrityRequest([
      { queryId: 'a', logHandle: a },
      { queryId: 'b', logHandle: b, ignoreLargeTimeGaps: true },
      { queryId: 's', logHandle: snapshotLog },
    ]));
    call('analyzeLogIntegrityJson', integrityRequest([{ queryId: 'x', logHandle: 987654 }]));
    call('analyzeLogIntegrityJson', '{"contractName":"TillerwiseLogIntegrityBatchRequest"');
    call('release');
    host.free();
    return { calls };
  }, { modulePath: MODULE_PATH, snapshot: SNAPSHOT, fileHex: FILE_HEX });
  assert.deepEqual(errors, []);

  const expected = nativeHostAnswers('session', recorded.calls);
  assert.equal(expected.length, recorded.calls.length);
  recorded.calls.forEach((c, i) => {
    assert.deepEqual([c.status, c.answer], expected[i], `call ${i}: ${c.method}`);
  });

  // Known answers, so that two equally wrong builds cannot pass.
  const calls = recorded.calls;
  const text = (i) => Buffer.from(calls[i].answer, 'hex').toString('utf8');
  assert.deepEqual([calls[0].code, calls[0].operation], ['session_not_loaded', 'attachSw2V4Packed']);
  assert.deepEqual([calls[1].code, calls[1].operation], ['session_not_loaded', 'analyzeLogIntegrity']);
  for (const i of [3, 4]) {
    assert.equal(calls[i].status, 0);
    assert.ok(Buffer.from(calls[i].answer, 'hex').includes('TillerwiseCoreSw2V4AttachResult'), `attach ${i}`);
  }
  assert.deepEqual([calls[5].code, calls[5].operation], ['session_unavailable', 'attachSw2V4']);
  assert.deepEqual([calls[6].code, calls[6].operation], ['invalid_json', 'attachSw2V4Packed']);
  assert.equal(JSON.parse(text(7)).openLogHandles.length, 4);
  assert.match(text(12), /^\{"contractName":"TillerwiseMetricBatchReadResult"/);
  const integrity = JSON.parse(text(13));
  assert.equal(integrity.contractName, 'TillerwiseLogIntegrityBatchResult');
  assert.deepEqual(integrity.results.map((r) => [r.queryId, r.logId]),
    [['a', 'attached-a'], ['b', 'attached-b'], ['s', 'log-a']]);
  assert.equal(integrity.results[0].integrity.contractName, 'TillerwiseLogIntegrityResult');
  assert.equal(integrity.results[0].integrity.checkedPoints, 90);
  assert.deepEqual([calls[14].code, calls[14].operation], ['core_rejected', 'analyzeLogIntegrity']);
  assert.equal(calls[15].code, 'invalid_json');
  await page.close();
});
