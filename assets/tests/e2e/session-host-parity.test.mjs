// The resident session host of the WebAssembly build, driven in Chromium through
// CoreSessionWasmHost, answers a load, reads and a release exactly as the native build does.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { runNativeProbe } from './support/native-probe.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const MODULE_PATH = '/js/wasm/tillerwise/tillerwise_wasm.js';
const REGISTRY_PATH = '/js/app/session/generated/core-operation-registry-v1.mjs';
const SNAPSHOT = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();

// Replays the page's calls against one native host: [status, answer hex] per call.
function nativeAnswers(calls) {
  const input = calls.map(({ method, first, second }) => `session ${method} ${first || '-'} ${second || '-'}\n`).join('');
  return runNativeProbe(input).map((line) => [Number.parseInt(line.slice(0, 2), 16), line.slice(2)]);
}

const env = useBrowserAndServer();

test('a session loaded and read through CoreSessionWasmHost answers as the native host', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await page.evaluate(async ({ modulePath, registryPath, snapshot }) => {
    const core = await import(modulePath);
    await core.default();
    const utf8 = new TextEncoder();
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

    // Portable binary value encoder (tags: 0 null, 1 false, 2 true, 3 f64, 5 u64, 6 string, 7 array, 8 object).
    const packValue = (value, out = []) => {
      const u32 = (n) => out.push(n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff);
      const text = (s) => { const b = utf8.encode(s); u32(b.length); out.push(...b); };
      if (value === null) out.push(0);
      else if (value === false) out.push(1);
      else if (value === true) out.push(2);
      else if (typeof value === 'number' && Number.isInteger(value) && value >= 0) {
        out.push(5);
        const view = new DataView(new ArrayBuffer(8));
        view.setBigUint64(0, BigInt(value), true);
        out.push(...new Uint8Array(view.buffer));
      } else if (typeof value === 'number') {
        out.push(3);
        const view = new DataView(new ArrayBuffer(8));
        view.setFloat64(0, value, true);
        out.push(...new Uint8Array(view.buffer));
      } else if (typeof value === 'string') { out.push(6); text(value); }
      else if (Array.isArray(value)) { out.push(7); u32(value.length); value.forEach((v) => packValue(v, out)); }
      else {
        const entries = Object.entries(value);
        out.push(8); u32(entries.length);
        for (const [k, v] of entries) { text(k); packValue(v, out); }
      }
      return out;
    };
    const packed = (value) => Uint8Array.from(packValue(value));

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
        assert(error instanceof core.CoreSessionWasmHostError, error);
        calls.push({ ...record, status: 1, answer: hex(utf8.encode(error.message)), code: error.code, operation: error.operation });
        return error;
      }
    };
    function assert(ok, what) { if (!ok) throw new Error(`page check failed: ${what}`); }

    call('sessionInfoJson');
    call('release');
    call('loadSnapshotJson', '{"contractName":');
    const loaded = JSON.parse(call('loadSnapshotJson', snapshot));
    call('loadSnapshotJson', snapshot);
    call('sessionInfoJson');
    const handle = call('logHandleForId', ' log-b\u00a0');
    assert(handle === loaded.sessionInfo.openLogHandles[1], 'handle of log-b');
    assert(call('logHandleForId', 'log-z') === null, 'unknown id');
    call('readMetricsJson', JSON.stringify({
      contractName: 'TillerwiseMetricBatchReadRequest', contractVersion: 1,
      queries: [{ queryId: 'q1', logHandle: handle, requestedKey: 'v01', spans: [{ startRow: 1, endRowExclusive: 5 }] },
        { queryId: 'q2', logHandle: handle, requestedKey: 'vmg', spans: [{ startRow: 0, endRowExclusive: 6 }] }],
    }));
    call('readMetricsJson', '{"contractName":"TillerwiseMetricBatchReadRequest","contractVersion":2,"queries":[]}');
    call('readValueRegistryJson', JSON.stringify({
      contractName: 'TillerwiseValueRegistryBatchReadRequest', contractVersion: 1,
      queries: [{ queryId: 'r', key: 'twd' }, { queryId: 's', key: 'Unknown Key' }],
    }));
    call('readSessionProjectionPacked');
    call('readIncrementalProjectionPacked', packed({
      contractName: 'TillerwiseCoreSessionIncrementalReadProjectionRequest', contractVersion: 2,
      knownAuxiliary: [], includeSourceFingerprints: false,
    }));
    call('readIncrementalProjectionPacked', utf8.encode('{}'));
    call('readProjectionSourcesPacked', packed({
      contractName: 'TillerwiseCoreProjectionSourceBatchReadRequest', contractVersion: 1,
      queries: [{ queryId: 'p', logHandle: handle, sourceKind: 'value', key: 'v00' },
        { queryId: 'm', logHandle: handle, sourceKind: 'multiscale', key: 'v00', levelId: 'l2' }],
    }));
    call('calculateLegsJson', '{}');
    call('reducePolarFilterStateJson', '{}', '{}');
    call('attachSw2V4BytesPacked', new Uint8Array([1, 2, 3]), '{"logId":"x","decodedCacheBudgetBytes":1024}');
    call('prepareXyWindowPayloadPacked', '{}');
    call('computeCrosslogDetachedPacked', Uint8Array.from([0x54, 0x57, 0x43, 0x4c, 0, 0, 0, 0]));
    const courseRequest = (action) => JSON.stringify({
      contractName: 'TillerwiseCourseEditorRequest', contractVersion: 1, action,
      expectedRevisions: loaded.sessionInfo.revisions,
    });
    call('courseEditorJson', courseRequest('review'));
    call('courseEditorJson', courseRequest('Apply'));
    call('detectOffsetMarksJson', JSON.stringify({
      contractName: 'TillerwiseOffsetDetectionRequest', contractVersion: 1, windDeg: 200, windowMs: 60000,
      minDistanceM: 0, applied: false,
      queries: [{ logId: 'log-a', raceKey: 'r', pivots: [1, 99999] }, { logId: 'log-b', raceKey: 'r', pivots: [] }],
    }));
    call('detectOffsetMarksJson', '{"contractName":"TillerwiseOffsetDetectionRequest","contractVersion":1,"windDeg":0,"windowMs":1,"minDistanceM":0,"applied":false,"queries":[]}');
    const linesAt = calls.length;
    const linesRequest = (members) => JSON.stringify({ contractName: 'TillerwiseLinesRequest', contractVersion: 1, ...members });
    call('applyLinesRequestJson', linesRequest({
      action: ' Project ', contextId: 'page', nowMs: 1000.5,
      observations: [{ contractName: 'TillerwiseLineObservation', contractVersion: 1, id: '00000000-0000-4000-8000-00000000000a',
        kind: 'start_line_end', side: 'P', tsMs: 1000.4, lat: 45.1, lon: -3.2 }],
    }));
    call('applyLinesRequestJson', linesRequest({
      action: 'select', observationId: '00000000-0000-4000-8000-00000000000a', selectionSlot: 'startPort', nowMs: 2000.5,
    }));
    call('applyLinesRequestJson', linesRequest({ action: 'race_snapshot', raceStartTime: 1500.5 }));
    call('applyLinesRequestJson', linesRequest({ action: 'bogus' }));
    // Selection: stored, reused, detached, projected, and refused without a change.
    const logs = JSON.parse(snapshot).logs;
    const selection = (extra = {}) => JSON.stringify({
      contractName: 'TillerwiseSelectionRequest', contractVersion: 1, reason: 'parity', windAngleDeg: 10,
      timeRange: { fromTsMs: null, toTsMs: null, key: 'k' },
      filters: {
        selectedRace: 'all', selectedLeg: 'all', raceLegsOnly: false, focusLogId: '',
        advanced: { valueFilters: [{ key: 'v00', min: 1 }] },
        polar: { stateKey: 'off', angleSource: 'atw', speedFilter: null },
        maneuver: { datasetKey: '', tack: [0, 0, 5], gybe: [0, 0, 5] },
      },
      revisions: { pointsRevision: 1 },
      logs: logs.map((l) => ({
        logId: l.logId, length: l.length, derivedRevision: l.revisions.derivedRevision,
        activeLegKey: 'leg', activeLegKindKey: 'leg_kind', boatKey: '', maneuverWindows: [],
      })),
      openLogIds: logs.map((l) => l.logId), legTypeLabels: [],
      options: { skipFilterRefresh: false, allowFilterRebuild: true, intervalsOnly: true },
      ...extra,
    });
    const selectionAt = calls.length;
    call('getSelectionResultJson', selection());
    call('getSelectionResultJson', selection({ reason: 'again' }));
    call('getSelectionResultJson', selection({ detached: true, filters: undefined }));
    call('getSelectionResultJson', selection({ detached: true, windAngleDeg: 200 }));
    call('prepareSelectionProjectionJson', selection({ detached: true, reason: '' }));
    call('prepareSelectionProjectionJson', selection());
    call('getSelectionResultJson', '{"contractName":');
    call('prepareSelectionProjectionJson', selection({ openLogIds: [] }));
    const released = JSON.parse(call('release'));
    assert(released.loaded === false && released.sessionInfo === null, 'release answer');
    const empty = call('readSessionProjectionPacked');
    assert(empty.code === 'session_not_loaded' && empty.operation === 'readSessionProjectionPacked', 'empty slot');

    host.free();
    let freed = '';
    try { host.sessionInfoJson(); } catch (error) { freed = error.message; }
    const registry = await import(registryPath);
    return { calls, linesAt, selectionAt, freed, methods: core.sessionHostMethodNames(), registryMethods: [...registry.CORE_SESSION_WASM_HOST_METHODS] };
  }, { modulePath: MODULE_PATH, registryPath: REGISTRY_PATH, snapshot: SNAPSHOT });
  assert.deepEqual(errors, []);

  const expected = nativeAnswers(recorded.calls);
  assert.equal(expected.length, recorded.calls.length);
  recorded.calls.forEach((c, i) => {
    assert.deepEqual([c.status, c.answer], expected[i], `call ${i}: ${c.method}`);
  });
  // Known answers, so that two equally wrong builds cannot pass.
  const text = (h) => Buffer.from(h, 'hex').toString('utf8');
  assert.deepEqual(JSON.parse(text(recorded.calls[0].answer)), {
    code: 'session_not_loaded', contractName: 'TillerwiseCoreSessionHostError', contractVersion: 1,
    detail: 'Load a resident session before calling this operation', diagnostics: [], operation: 'sessionInfo',
  });
  assert.equal(recorded.calls[2].code, 'invalid_json');
  assert.equal(recorded.calls[4].code, 'session_already_loaded');
  const info = JSON.parse(text(recorded.calls[5].answer));
  assert.equal(info.contractName, 'TillerwiseCoreSessionInfo');
  assert.equal(info.openLogHandles.length, 2);
  assert.match(text(recorded.calls[8].answer), /^\{"contractName":"TillerwiseMetricBatchReadResult"/);
  assert.equal(recorded.calls[9].code, 'core_rejected');
  assert.deepEqual([10, 11, 12].map((i) => recorded.calls[i].status), [0, 0, 0]);
  assert.equal(recorded.calls[13].code, 'invalid_binary');
  assert.equal(Buffer.from(recorded.calls[14].answer, 'hex').subarray(0, 8).toString('latin1'), 'TWPSB001');
  assert.equal(recorded.calls[15].code, 'session_unavailable');
  const selection = (i) => recorded.calls[recorded.selectionAt + i];
  const selected = JSON.parse(text(selection(0).answer));
  assert.equal(selected.contractName, 'TillerwiseSelectionResult');
  assert.equal(selected.changed, true);
  assert.equal(JSON.parse(text(selection(1).answer)).changed, false);
  assert.equal(selection(2).code, 'invalid_json');
  assert.equal(JSON.parse(text(selection(3).answer)).changed, true);
  assert.equal(JSON.parse(text(selection(4).answer)).contractName, 'TillerwiseSelectionProjectionResult');
  assert.equal(JSON.parse(text(selection(5).answer)).selection.changed, false);
  assert.equal(selection(6).code, 'invalid_json');
  assert.equal(selection(7).code, 'core_rejected');

  const lines = recorded.calls.slice(recorded.linesAt, recorded.linesAt + 4);
  assert.deepEqual(lines.map((c) => c.status), [0, 0, 0, 1]);
  const snapshot = JSON.parse(text(lines[2].answer));
  assert.equal(snapshot.raceLines.startPort.observationId, '00000000-0000-4000-8000-00000000000a');
  assert.equal(snapshot.raceLines.raceStartTime, 1501);
  assert.equal(lines[3].code, 'core_rejected');
  assert.match(text(lines[3].answer), /Unsupported Lines action bogus/);

  const course = recorded.calls.filter((c) => c.method === 'courseEditorJson');
  assert.equal(JSON.parse(text(course[0].answer)).contractName, 'TillerwiseCourseEditorResult');
  assert.equal(course[1].code, 'core_rejected');
  assert.equal(JSON.parse(text(course[1].answer)).diagnostics[0].code, 'course_request_rejected');
  const offset = recorded.calls.filter((c) => c.method === 'detectOffsetMarksJson');
  assert.match(text(offset[0].answer), /^\{"contractName":"TillerwiseOffsetDetectionResult","contractVersion":1,"revision":"joint_offset_v1"/);
  assert.equal(offset[1].code, 'core_rejected');

  assert.match(recorded.freed, /freed/);
  // The host object carries exactly the session methods that the operation registry gives the wasm binding.
  assert.deepEqual([...recorded.methods].sort(), [...recorded.registryMethods].sort());
  await page.close();
});
