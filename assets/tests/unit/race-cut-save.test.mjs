import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createRaceCutterSaveRuntime } from '../../js/windows/cut-races/race-cutter-save-runtime.js';
import { buildSavedSw2FileName } from '../../js/windows/cut-races/saved-race-file-name.js';
import { createRaceCutBridge, vkxPlanNumbers, EXPERIMENTAL_DEVELOPER_MODE } from '../../js/windows/cut-races/race-cut-bridge.js';
import { nearestStartEvent, raceNumberFromTitle, sharedVenue } from '../../js/windows/cut-races/race-cutter-ui.js';
import { validateCacheEntryName } from '../../js/app/persistence/browser-log-cache-group.mjs';

const SW2 = () => Uint8Array.from([0x54, 0x57, 0x4c, 0x56, 0x32, 0x4c, 0x45, 0x21, 4, 0, 0, 0, 9, 9]);
const HANDLES = { a: 11, b: 12, c: 13 };

// A save runtime over fakes: the plan answered is `plan`, cuts of the log ids in `failCut` throw.
function harness({ plan, failCut = [], wind = 215, sourceMeta = {} } = {}) {
  const calls = { plans: [], cuts: [], registered: [] };
  const runtime = createRaceCutterSaveRuntime({
    planRaceCut: async (request) => {
      calls.plans.push(request);
      return plan;
    },
    logHandleForId: async (id) => HANDLES[id] ?? null,
    resolveRaceCutSource: async (logId) => ({ bytes: SW2(), entryName: `${logId}.sw2`, catalogLog: { logName: `Log ${logId}`, teamName: `Team ${logId}` },
      runtimeMeta: { logName: `Log ${logId}`, teamName: `Team ${logId}`, sailingClass: 'J70', timeZone: 'Europe/London', ...sourceMeta } }),
    cutSw2V4: async ({ entryName, request }) => {
      calls.cuts.push({ entryName, request });
      if (failCut.some((id) => entryName.startsWith(id))) throw new Error('slice refused');
      return Uint8Array.from([1, 2, 3]);
    },
    readSw2Metadata: async () => ({ firstTs: 1000, lastTs: 2000, rowsCount: 5, firstLat: 50, firstLon: -1 }),
    buildSavedSw2FileName,
    registerImportedParsedOutput: async (args) => {
      validateCacheEntryName(args.fileMeta.cacheEntryName);
      calls.registered.push(args);
      return { ok: true, existing: false, logRef: { logId: `saved-${calls.registered.length}` } };
    },
    getCurrentWind: () => wind,
    now: () => 1700000000000,
  });
  return { runtime, calls };
}

const planOf = (perLog, extra = {}) => ({ contractName: 'TillerwiseRaceCutPlanResult', startTsSelected: 5000, cutStartTs: 4000,
  resolvedStartLine: null, raceLines: { contractName: 'TillerwiseRaceLines' }, perLog, skipped: [], ...extra });
const entry = (logId, finishGap = null) => ({ logHandle: HANDLES[logId], logId, label: logId, startTs: 4000, endTs: 9000, finishGap });

test('an undecided recording gap saves nothing and returns the plan for the review', async () => {
  const plan = planOf([entry('a'), entry('b', { key: 'g1', beforeTs: 8000, afterTs: 12000, estimatedTs: 9000, requiresDecision: true })]);
  const { runtime, calls } = harness({ plan });
  const result = await runtime.runRaceCut({ logs: [{ logId: 'a' }, { logId: 'b' }], options: { finishMethod: 'finish_line' } });
  assert.equal(result.ok, false);
  assert.equal(result.reason, 'gap_decisions_required');
  assert.equal(result.plan, plan);
  assert.equal(calls.cuts.length, 0);
  assert.equal(calls.registered.length, 0);
});

test('the plan request: one handle per log id, the reference handle, lines only when whole, the defaults', async () => {
  const { runtime, calls } = harness({ plan: planOf([]) });
  await runtime.runRaceCut({
    logs: [{ logId: ' a ' }, { logId: 'a' }, { logId: '' }, { logId: 'b' }, { logId: 'nowhere' }],
    options: { sliderStartTs: 100, sliderEndTs: 900, referenceLogId: ' b ', startEventWindowMs: 0, prestartMinutes: -3,
      startLine: { port: { lat: 1, lon: 2 }, stbd: { lat: 3, lon: 4 } }, finishLine: { port: { lat: 1, lon: 2 }, stbd: { lat: 3 } },
      gapDecisions: [{ key: 'g', choice: 'last_point' }] },
  });
  const [request] = calls.plans;
  assert.deepEqual(request.logHandles, [11, 12]);
  assert.equal(request.referenceLogHandle, 12);
  assert.equal(request.prestartMinutes, 0);
  assert.equal('startEventWindowMs' in request, false);
  assert.deepEqual(request.startLine, { port: { lat: 1, lon: 2 }, stbd: { lat: 3, lon: 4 } });
  assert.equal(request.finishLine, null);
  assert.deepEqual([request.startSource, request.finishMethod, request.lineGeometryMode, request.lineMode, request.lineDirection, request.reason],
    ['slider', 'reference_updist', 'segment_plus_extension', 'nearest', 'any', 'web_race_cut']);
  assert.deepEqual(request.gapDecisions, [{ key: 'g', choice: 'last_point' }]);
});

test('the metadata of a planned race: a blank title takes the source name, the source class kept, no wind when it is not a number', async () => {
  const gap = { key: 'g1', beforeTs: 8000, afterTs: 12000, estimatedTs: 9000, choice: 'last_point', requiresDecision: false };
  const { runtime, calls } = harness({ plan: planOf([entry('a', gap)]), wind: 'calm', sourceMeta: { logName: '   ' } });
  const result = await runtime.runRaceCut({ logs: [{ logId: 'a' }], options: { title: '   ', sailingClass: '__source__', raceNumber: 3.6, comments: '' } });
  assert.equal(result.ok, true);
  assert.equal(result.added, 1);
  const { request } = calls.cuts[0];
  assert.deepEqual([request.contractName, request.fromTsMs, request.toTsMs], ['TillerwiseRaceCutSliceRequest', 4000, 9000]);
  const patch = request.metadata;
  assert.equal(patch.title, 'Log a');
  assert.equal(patch.sailingClass, 'J70');
  assert.equal(patch.raceNumber, 4);
  assert.equal(patch.headerTwd, null);
  assert.equal(patch.raceType, 'WW/LW');
  assert.equal(patch.timeZone, 'Europe/London');
  assert.equal(patch.raceStartTime, 5000);
  assert.deepEqual(patch.finishBoundary, gap);
  assert.equal(calls.registered[0].fileMeta.startTs, 4000);
});

test('a title of spaces over a source without a name becomes "Race"', async () => {
  const calls = { cuts: [], registered: [] };
  const bare = createRaceCutterSaveRuntime({
    planRaceCut: async () => planOf([entry('a')]), logHandleForId: async () => 11,
    resolveRaceCutSource: async () => ({ bytes: SW2(), entryName: 'a.sw2', catalogLog: {}, runtimeMeta: {} }),
    cutSw2V4: async ({ request }) => {
      calls.cuts.push({ request });
      return Uint8Array.from([1]);
    },
    readSw2Metadata: async () => ({ rowsCount: 1 }), buildSavedSw2FileName,
    registerImportedParsedOutput: async (args) => {
      calls.registered.push(args);
      return { ok: true };
    },
  });
  await bare.runRaceCut({ logs: [{ logId: 'a' }], options: { title: '  \n ' } });
  assert.equal(calls.cuts.at(-1).request.metadata.title, 'Race');
  assert.equal(calls.registered.at(-1).logName, 'Race');
  assert.match(calls.registered.at(-1).fileMeta.cacheEntryName, /^Race_.*\.sw2$/);
});

test('one failing cut in a batch of three leaves two new logs and reports the failure', async () => {
  const { runtime, calls } = harness({ plan: planOf([entry('a'), entry('b'), entry('c')]), failCut: ['b'] });
  const progress = [];
  const result = await runtime.runRaceCut({ logs: [{ logId: 'a' }, { logId: 'b' }, { logId: 'c' }], options: {}, onProgress: (p) => progress.push(p.done) });
  assert.deepEqual([result.ok, result.added, result.existing, result.failed], [false, 2, 0, 1]);
  assert.equal(calls.registered.length, 2);
  assert.deepEqual(result.receipts.map((r) => [r.logId, r.ok]), [['a', true], ['b', false], ['c', true]]);
  assert.equal(result.receipts[1].reason, 'slice refused');
  assert.deepEqual(progress, [0, 1, 2, 3]);
});

test('a failing plan and missing services answer reasons, never throw', async () => {
  const failing = createRaceCutterSaveRuntime({ planRaceCut: async () => { throw new Error('core_rejected: no lines'); }, logHandleForId: async () => 11 });
  const failed = await failing.runRaceCut({ logs: [{ logId: 'a' }], options: {} });
  assert.deepEqual([failed.ok, failed.reason, failed.error], [false, 'core_plan_failed', 'core_rejected: no lines']);
  const noPlanner = await createRaceCutterSaveRuntime({}).runRaceCut({ logs: [{ logId: 'a' }] });
  assert.deepEqual([noPlanner.reason, noPlanner.error], ['core_planner_unavailable', 'Core Race Cut planner unavailable.']);
  const noLookup = await createRaceCutterSaveRuntime({ planRaceCut: async () => planOf([]) }).runRaceCut({ logs: [{ logId: 'a' }] });
  assert.equal(noLookup.error, 'Core Race Cut log-handle lookup is unavailable.');
  assert.equal((await createRaceCutterSaveRuntime({}).runRaceCut({ logs: [] })).reason, 'no_logs');
});

test('file names from titles stay one cache entry inside the cache folder', () => {
  for (const [title, team] of [['../x', ''], ['..\\..\\evil', 'a/b'], ['\u0000\u0007', ''], ['Race 7 <b>Cowes</b>', 'Team \u00c5'], ['x'.repeat(400), '']]) {
    const name = buildSavedSw2FileName({ title, teamName: team, startTs: Date.UTC(2024, 5, 1, 12, 30), timeZone: 'UTC' });
    assert.equal(validateCacheEntryName(name), name, title);
    assert.doesNotMatch(name, /[/\\]|^\./);
  }
  assert.equal(buildSavedSw2FileName({ title: '../x', startTs: Date.UTC(2024, 5, 1, 12, 30) }), 'x_2024-06-01_1230.sw2');
  assert.equal(buildSavedSw2FileName({ title: 'R1', teamName: 'GBR', startTs: Date.UTC(2024, 5, 1, 12, 30), timeZone: 'Europe/London' }), 'R1_GBR_2024-06-01_1330.sw2');
});

test('explicit cuts use the bytes handed in with their logs and the cut\'s own fields', async () => {
  const { runtime, calls } = harness({ plan: null, wind: 180 });
  const result = await runtime.runRaceCut({
    logs: [{ logId: 'a', sourceBytes: SW2(), catalogLog: { cacheEntryName: 'held-a.sw2', logName: 'Day' } }],
    options: { explicitCuts: [{ cutId: 'k1', logId: 'a', startTs: 10, endTs: 20, title: 'Race 2', raceType: 'SailGP WW/LW Reaching Start', raceStartTime: 15 }] },
  });
  assert.equal(result.added, 1);
  assert.equal(calls.plans.length, 0);
  assert.equal(calls.cuts[0].entryName, 'held-a.sw2');
  assert.deepEqual([calls.cuts[0].request.metadata.raceType, calls.cuts[0].request.metadata.headerTwd, calls.cuts[0].request.metadata.sailingClass],
    ['SailGP WW/LW Reaching Start', 180, 'unknown']);
  assert.deepEqual(result.plan.explicitCuts.map((c) => c.cutId), ['k1']);
  // Cuts that keep their own logged wind store none of the page's.
  await runtime.runRaceCut({
    logs: [{ logId: 'a', sourceBytes: SW2(), catalogLog: { cacheEntryName: 'held-a.sw2', logName: 'Day' } }],
    options: { keepOwnWind: true, explicitCuts: [{ cutId: 'k2', logId: 'a', startTs: 10, endTs: 20, title: 'Race 3' }] },
  });
  assert.equal(calls.cuts[1].request.metadata.headerTwd, null);
});

test('VKX plan numbers: race numbers rounded up from 1, prestart at least 0', () => {
  for (const [given, race, prestart] of [[{ startingRaceNumber: 2.6, prestartMinutes: 2 }, 3, 2], [{ startingRaceNumber: -4, prestartMinutes: -1 }, 1, 0],
    [{ startingRaceNumber: 'seven', prestartMinutes: 'x' }, 1, 0], [{ startingRaceNumber: '4', prestartMinutes: '1.5' }, 4, 1.5], [{}, 1, 0]]) {
    assert.deepEqual(vkxPlanNumbers(given), { startingRaceNumber: race, prestartMinutes: prestart }, JSON.stringify(given));
  }
});

test('the VKX bridge: no open log asks nothing; an unknown dataset gives no cuts; experimental needs developer mode', async () => {
  const sent = [];
  const plan = { datasets: [{ id: 'd1', races: [{}] }], explicitCuts: [{ datasetId: 'd1', logId: 'a' }, { datasetId: 'd2', logId: 'b' }], counts: { boats: 2 } };
  let logs = [];
  let developer = false;
  const session = { host: { logHandleForId: async (id) => HANDLES[id], planVkxRaceCut: async (request) => (sent.push(request), plan) } };
  const bridge = createRaceCutBridge({ getSession: () => session, getOpenLogs: () => logs, isDeveloperMode: () => developer });
  assert.deepEqual((await bridge.loadVkxAutoPlan({ startingRaceNumber: 1, prestartMinutes: 2 })).datasets, []);
  assert.equal(sent.length, 0);
  logs = [{ logId: 'a', fileName: 'boat.vkx' }, { logId: 'b' }];
  await bridge.loadVkxAutoPlan({ startingRaceNumber: 2.6, prestartMinutes: -1 });
  assert.deepEqual(sent[0], { contractName: 'TillerwiseVkxRaceCutPlanRequest', contractVersion: 1, logHandles: [11, 12], startingRaceNumber: 3,
    prestartMinutes: 0, reason: 'web_vkx_race_cut', experimental: null });
  assert.deepEqual(await bridge.buildVkxExplicitCuts('nope', {}), []);
  assert.deepEqual((await bridge.buildVkxExplicitCuts('d1', {})).map((c) => c.logId), ['a']);
  assert.equal(bridge.getRaceCutContext().experimentalEligible, false);
  await assert.rejects(bridge.loadExperimentalRacePlan({}), { message: EXPERIMENTAL_DEVELOPER_MODE });
  developer = true;
  assert.equal(bridge.getRaceCutContext().experimentalEligible, true);
  await bridge.loadExperimentalRacePlan({ laps: 2, windward: 'gate' });
  assert.deepEqual([sent.at(-1).startingRaceNumber, sent.at(-1).prestartMinutes, sent.at(-1).experimental], [1, 2, { laps: 2, windward: 'gate' }]);
});

test('the dialog defaults: race number from a title, the nearest start entry, the shared venue', () => {
  for (const [title, number] of [['race7', 7], ['R 12', 12], ['Race 7 Cowes', 7], ['race_03', 3], ['race 1234', null], ['Heat-5', 5],
    ['Day 2 practice', null], ['Sprint R', null], ['Worlds 2024', null], ['Race 0', null], ['Qualifier r2 Cowes', 2], ['Cowes 9', 9]]) {
    assert.equal(raceNumberFromTitle(title), number, title);
  }
  const t0 = Date.UTC(2024, 0, 1, 12);
  const at = (minutes, id, type = 'start_time') => ({ id, type, tsMs: t0 + minutes * 60000 });
  assert.equal(nearestStartEvent([at(4, 'x'), at(-4, 'a'), at(1, 'p', 'port_end')], t0).id, 'a');
  assert.equal(nearestStartEvent([at(6, 'x')], t0), null);
  assert.equal(sharedVenue([{ venueName: 'Cowes' }, { venueName: ' Cowes ' }]), 'Cowes');
  assert.equal(sharedVenue([{ venueName: 'Cowes' }, { venueName: 'Hamble' }]), '');
  assert.equal(sharedVenue([{ venueName: 'Cowes' }, {}]), '');
});
