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
const REGISTRY_PATH = '/js/services/transport/generated/core-operation-registry-v1.mjs';
const CORPUS_PATH = '/tests/e2e/support/session-parity-corpus.mjs';
const SNAPSHOT = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();

// Replays the page's calls against one native host: [status, answer hex] per call.
function nativeAnswers(calls) {
  const input = calls.map(({ method, first, second }) => `session ${method} ${first || '-'} ${second || '-'}\n`).join('');
  return runNativeProbe(input).map((line) => [Number.parseInt(line.slice(0, 2), 16), line.slice(2)]);
}

const env = useBrowserAndServer();

test('a session loaded and read through CoreSessionWasmHost answers as the native host', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await page.evaluate(async ({ modulePath, registryPath, corpusPath, snapshot }) => {
    const core = await import(modulePath);
    const { runSessionParityCorpus, runAnalysisParityCorpus, runManeuversListParityCorpus, runRaceWindowParityCorpus, runVideoWindowParityCorpus } = await import(corpusPath);
    await core.default();
    const utf8 = new TextEncoder();
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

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

    const marks = {};
    await runSessionParityCorpus({ call, mark: (name) => { marks[name] = calls.length; }, snapshot });
    await runAnalysisParityCorpus({ call, mark: (name) => { marks[name] = calls.length; } });
    await runManeuversListParityCorpus({ call, mark: (name) => { marks[name] = calls.length; } });
    await runRaceWindowParityCorpus({ call, mark: (name) => { marks[name] = calls.length; } });
    await runVideoWindowParityCorpus({ call, mark: (name) => { marks[name] = calls.length; } });
    const released = JSON.parse(call('release'));
    assert(released.loaded === false && released.sessionInfo === null, 'release answer');
    const empty = call('readSessionProjectionPacked');
    assert(empty.code === 'session_not_loaded' && empty.operation === 'readSessionProjectionPacked', 'empty slot');

    host.free();
    let freed = '';
    try { host.sessionInfoJson(); } catch (error) { freed = error.message; }
    const registry = await import(registryPath);
    return { calls, linesAt: marks.lines, selectionAt: marks.selection, summaryAt: marks.summary, analysisAt: marks.analysis, maneuversAt: marks['maneuvers-list'], raceAt: marks.race, exportAt: marks.export, freed, methods: core.sessionHostMethodNames(), registryMethods: [...registry.CORE_SESSION_WASM_HOST_METHODS] };
  }, { modulePath: MODULE_PATH, registryPath: REGISTRY_PATH, corpusPath: CORPUS_PATH, snapshot: SNAPSHOT });
  assert.deepEqual(errors, []);

  const expected = nativeAnswers(recorded.calls);
  assert.equal(expected.length, recorded.calls.length);
  const text = (h) => Buffer.from(h, 'hex').toString('utf8');
  // The analysis timing profile carries measured durations: compared without their figures.
  const timed = new Set(['applyAnalysisControlIntentJson', 'settleAnalysisWindJson', 'calculateLegsJson', 'recomputeManeuversV1Json']);
  const untimed = (h) => text(h).replace(/(\\"(?:totalMs|accountedMs|unattributedMs|durationMs)\\":)[-+.0-9e]+/g, '$10');
  recorded.calls.forEach((c, i) => {
    if (timed.has(c.method) && c.status === 0) {
      assert.equal(expected[i][0], 0, `call ${i}: ${c.method}`);
      assert.equal(untimed(c.answer), untimed(expected[i][1]), `call ${i}: ${c.method}`);
    } else {
      assert.deepEqual([c.status, c.answer], expected[i], `call ${i}: ${c.method}`);
    }
  });
  // Known answers, so that two equally wrong builds cannot pass.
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
  assert.equal(recorded.calls[15].code, 'invalid_json');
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

  const summary = recorded.calls.slice(recorded.summaryAt, recorded.summaryAt + 4);
  assert.deepEqual(summary.map((c) => JSON.parse(text(c.answer)).contractName), ['TillerwiseValuesWindowPayload',
    'TillerwiseBoxplotWindowPayload', 'TillerwiseCompassWindowPayload', 'TillerwiseSegmentsWindowPayload']);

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

  const analysis = (i) => recorded.calls[recorded.analysisAt + i];
  assert.equal(JSON.parse(text(analysis(0).answer)).windDeg, 330);
  assert.equal(analysis(2).code, 'invalid_json');
  const plain = JSON.parse(text(analysis(3).answer));
  assert.deepEqual(plain.operations, ['session:project', 'selection:commit']);
  assert.equal(plain.swdSeries, null);
  assert.equal(analysis(4).code, 'core_rejected');
  const committed = JSON.parse(text(analysis(5).answer));
  assert.equal(committed.windCommitted, true);
  assert.ok(committed.operations.includes('wind:commit') && committed.operations.includes('swd:recommend'));
  assert.equal(committed.swdRecommendation.contractName, 'TillerwiseSwdRecommendation');
  assert.equal(analysis(6).status, 0);
  assert.equal(JSON.parse(text(analysis(7).answer)).contractName, 'TillerwiseLegCalculationResult');
  assert.equal(analysis(9).code, 'core_rejected');
  assert.equal(analysis(11).status, 0);
  assert.deepEqual(JSON.parse(text(analysis(12).answer)).operations, ['session:project', 'selection:evaluate']);
  const settled = JSON.parse(text(analysis(13).answer));
  assert.equal(settled.contractName, 'TillerwiseAnalysisWindSettlementResult');
  assert.equal(settled.windDeg, 5);
  assert.deepEqual(JSON.parse(text(analysis(14).answer)).diagnostics.map((d) => d.code),
    ['analysis_wind_settlement_contract', 'analysis_wind_settlement_scope']);
  assert.equal(analysis(15).code, 'invalid_json');
  assert.equal(analysis(17).code, 'invalid_json');
  assert.deepEqual(JSON.parse(text(analysis(18).answer)).diagnostics.map((d) => d.code),
    ['maneuver_recompute_stamp', 'maneuver_recompute_stale_revision']);
  const receipt = JSON.parse(text(analysis(19).answer));
  assert.equal(receipt.contractName, 'TillerwiseManeuverRecomputeCommitReceipt');
  assert.equal(receipt.mutation.committed, true);
  assert.equal(receipt.summaries.length, 2);

  // The maneuvers list: payloads, reducer and detail reads (the same answers natively, above).
  const listed = (i) => recorded.calls[recorded.maneuversAt + i];
  assert.equal(JSON.parse(text(listed(0).answer)).contractName, 'TillerwiseManeuverRecomputeCommitReceipt');
  assert.equal(listed(1).status, 0, text(listed(1).answer));
  const firstList = JSON.parse(text(listed(2).answer));
  assert.equal(firstList.contractName, 'TillerwiseManeuversWindowPayload');
  assert.deepEqual([firstList.speedUnit, firstList.sortDirection], ['kmh', 'desc']);
  assert.ok(firstList.detailRows.length > 0, text(listed(2).answer).slice(0, 400));
  assert.equal(JSON.parse(text(listed(3).answer)).viewMode, 'overall');
  assert.equal(listed(4).code, 'core_rejected');
  assert.deepEqual(JSON.parse(text(listed(4).answer)).diagnostics.map((d) => d.code),
    ['maneuvers_window_request_contract_version', 'maneuvers_window_allowed_types']);
  assert.equal(listed(5).code, 'invalid_json');
  const all = JSON.parse(text(listed(6).answer));
  assert.equal(all.state.selectedDrawMode, 'selected_only');
  assert.equal(all.state.selectedEventIds.length, firstList.detailRows.length);
  const other = JSON.parse(text(listed(8).answer));
  assert.deepEqual([other.changed, other.state.contractVersion, other.diagnostics.map((d) => d.code)],
    [false, 2, ['maneuver_selection_state_contract']]);
  assert.equal(listed(9).operation, 'reduceManeuverSelection.state');
  assert.deepEqual([10, 11, 12].map((i) => listed(i).status), [0, 0, 0]);
  assert.deepEqual([13, 14].map((i) => JSON.parse(text(listed(i).answer)).diagnostics[0].code),
    ['maneuver_detail_stale', 'maneuver_detail_range']);
  assert.deepEqual([13, 14].map((i) => listed(i).operation), ['readManeuverDetailV1', 'readManeuverDetailV1']);
  assert.deepEqual([15, 16].map((i) => listed(i).code), ['invalid_binary', 'invalid_binary']);

  const race = (i) => recorded.calls[recorded.raceAt + i];
  const payload = JSON.parse(text(race(0).answer));
  assert.equal(payload.contractName, 'TillerwiseRaceWindowPayload');
  assert.equal(payload.logs.length, 2);
  assert.equal(payload.sections[0].id, 'race');
  const hidden = JSON.parse(text(race(1).answer));
  assert.deepEqual(hidden.logs.map((l) => l.logId), ['log-b']);
  assert.equal(hidden.fleetRoleRevision, 3);
  assert.equal(race(2).code, 'core_rejected');
  assert.deepEqual(JSON.parse(text(race(2).answer)).diagnostics.map((d) => d.code),
    ['race_window_contract_version', 'race_window_speed_unit', 'race_window_log_id']);
  assert.equal(race(3).code, 'invalid_json');

  const exported = (i) => recorded.calls[recorded.exportAt + i];
  const document = JSON.parse(text(exported(0).answer));
  assert.equal(document.contractName, 'TillerwiseExportDocument');
  assert.match(document.html, /Race &lt;1&gt;/);
  assert.deepEqual([1, 2, 3].map((i) => exported(i).status), [1, 1, 1]);
  assert.deepEqual([1, 2].map((i) => JSON.parse(text(exported(i).answer)).diagnostics.length), [1, 1]);

  assert.match(recorded.freed, /freed/);
  // The host object carries exactly the session methods that the operation registry gives the wasm binding.
  assert.deepEqual([...recorded.methods].sort(), [...recorded.registryMethods].sort());
  await page.close();
});
