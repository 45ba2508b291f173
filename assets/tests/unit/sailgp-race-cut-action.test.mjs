import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createSailGpLegRaceCutPlanner } from '../../js/imports/providers/sailgp/leg-race-cut-planner.js';
import { createSailGpRaceCutActionRuntime, denseChangeSeries, hasSailGpRaceCutIdentity, SAILGP_RACE_TYPE } from '../../js/imports/providers/sailgp/sailgp-race-cut-action-runtime.mjs';

const T0 = Date.UTC(2024, 4, 18, 13, 0, 0);
// One boat's day: leg 0 until `start` minutes, legs 1 to 3 for ten minutes each, then 0 again.
function day(start, { legColumn = 'sailgp_leg', rows = 80 } = {}) {
  const ts = Float64Array.from({ length: rows }, (_, i) => T0 + i * 60000);
  const legs = Float32Array.from(ts, (t, i) => (i < start || i >= start + 30 ? 0 : 1 + Math.floor((i - start) / 10)));
  return { columns: { ts, [legColumn]: legs }, rowCount: rows };
}

const record = (id, extra = {}) => ({ logId: id, cacheEntryName: `${id}.sw2`, logName: `Day ${id}`, teamName: `Team ${id}`, isSailGpCsv: true, isOpen: true, ...extra });

function harness({ lean = {}, buffers = {}, review = (plan) => ({ canceled: false, groups: plan.groups.map((g) => ({ ...g, enabled: true })) }), save, overrides = {} } = {}) {
  const statuses = [];
  const runs = [];
  const refreshed = [];
  const saveRuntime = save === null ? null : {
    runRaceCut: async (args) => (runs.push(args), save ? save(args) : { ok: true, added: args.options.explicitCuts.length, existing: 0, failed: 0, skipped: 0 }),
    afterRaceCutBatch: () => refreshed.push(true),
  };
  const deps = {
    setStatus: (message, error) => statuses.push([message, error]),
    getPlanner: () => createSailGpLegRaceCutPlanner(),
    getSaveRuntime: () => saveRuntime,
    normalizeRecords: (records) => records,
    hasRaceCutIdentity: (r) => hasSailGpRaceCutIdentity(r),
    openModal: async (plan) => review(plan),
    debugLog: () => {},
    raceType: SAILGP_RACE_TYPE,
    worker: {
      leanLogAdapter: { buildLeanLogFromColumns: (columnar) => (columnar.broken ? null : { columns: columnar.columns, rowCount: columnar.rowCount }) },
      getOpenRuntimeEntryById: (id) => (lean[id] ? { logId: id } : null),
      getLeanLogById: (id) => lean[id] || null,
      buildRuntimeMetaSnapshot: (id) => ({ logName: `Day ${id}`, teamName: `Team ${id}`, venueName: 'Taranto' }),
      getDiskCachedBuffer: (r) => buffers[r.logId] || null,
      parseTrustedColumnar: (bytes) => (bytes.columnar ? bytes.columnar : null),
      buildCatalogMetadataSnapshot: (r) => ({ logName: r.logName, teamName: r.teamName }),
      normalizeEventName: (v) => v, normalizeRaceType: (v) => v, normalizeTimeZoneName: (v) => v || 'UTC', normalizeSailingClassName: (v) => v,
    },
    ...overrides,
  };
  return { action: createSailGpRaceCutActionRuntime(deps), statuses, runs, refreshed, deps };
}

test('creation names the first missing dependency', () => {
  const { deps } = harness();
  for (const [change, name] of [[{ openModal: undefined }, 'openModal'], [{ raceType: '' }, 'raceType'],
    [{ worker: { ...deps.worker, leanLogAdapter: {} } }, 'worker.leanLogAdapter.buildLeanLogFromColumns'],
    [{ worker: { ...deps.worker, getDiskCachedBuffer: null } }, 'worker.getDiskCachedBuffer']]) {
    assert.throws(() => createSailGpRaceCutActionRuntime({ ...deps, ...change }), { message: `SailGP race-cut action runtime requires ${name}` });
  }
});

test('the action\'s failures: each sets its text as an error status and answers its reason', async () => {
  const bytes = (columnar) => Object.assign(new Uint8Array(4), { columnar });
  const cases = [
    [{ overrides: { getPlanner: () => null } }, [record('a')], 'Cut SailGP Races planner unavailable.', 'planner_unavailable'],
    [{ save: null }, [record('a')], 'Cut SailGP Races save runtime unavailable.', 'save_runtime_unavailable'],
    [{}, [{ logId: 'x', logName: 'Dinghy', sailingClass: 'ILCA 7' }], 'Cut SailGP Races: no SailGP logs selected.', 'no_logs'],
    [{}, [record('a', { isOpen: false })], 'Cut SailGP Races: open the selected cached log first. Closed-log cutting needs browser SW2 buffer access.', 'no_readable_logs'],
    [{ buffers: { a: bytes(null) } }, [record('a', { isOpen: false })], 'Cut SailGP Races: no readable SailGP logs found.', 'no_readable_logs'],
    [{ lean: { a: day(10, { legColumn: 'leg' }) } }, [record('a')], 'Cut SailGP Races: selected SailGP logs do not contain sailgp_leg/trk_leg_num_unk leg data.', 'missing_sailgp_leg'],
    [{ lean: { a: day(200) } }, [record('a')], 'Cut SailGP Races: no leg-1 race candidates found.', 'no_candidates'],
    [{ lean: { a: day(10) }, review: () => ({ canceled: true, groups: [] }) }, [record('a')], 'Cut SailGP Races canceled.', 'canceled'],
    [{ lean: { a: day(10) }, review: (plan) => ({ canceled: false, groups: plan.groups.map((g) => ({ ...g, enabled: false })) }) }, [record('a')],
      'Cut SailGP Races: no races selected.', 'no_selected_races'],
    [{ lean: { a: day(10) }, save: () => ({ ok: false, reason: 'save_unavailable', added: 0, existing: 0, failed: 0 }) }, [record('a')],
      'Cut SailGP Races failed: save_unavailable', 'save_unavailable'],
  ];
  for (const [setup, records, message, reason] of cases) {
    const { action, statuses } = harness(setup);
    const answer = await action.cutFromSidebarRecords(records);
    assert.deepEqual([answer.ok, answer.reason], [false, reason], message);
    assert.deepEqual(statuses.at(-1), [message, true]);
  }
});

test('two boats of one fleet race, one open and one closed, become explicit cuts saved with the SailGP race type', async () => {
  const closed = Object.assign(new Uint8Array(8), { columnar: { ...day(11), meta: { venueName: 'Taranto' } } });
  const { action, statuses, runs, refreshed } = harness({
    lean: { a: day(10) }, buffers: { a: new Uint8Array(8), b: closed },
    save: (args) => ({ ok: false, added: 1, existing: 0, failed: 1, skipped: 0, args }),
  });
  const answer = await action.cutFromSidebarRecords([record('a'), record('A'), record('b', { isOpen: false })]);
  assert.equal(runs.length, 1);
  const { logs, options } = runs[0];
  assert.deepEqual(logs.map((l) => l.logId), ['a', 'b']);
  assert.equal(options.raceType, SAILGP_RACE_TYPE);
  assert.equal(options.keepOwnWind, true, 'the race logs keep their logged wind, not the slider\'s');
  assert.equal(options.headerTwdOverride, undefined);
  assert.deepEqual(options.explicitCuts.map((c) => [c.logId, c.startTs, c.endTs, c.raceType, c.comments]),
    [['a', T0 + 7 * 60000, T0 + 39 * 60000, SAILGP_RACE_TYPE, ''], ['b', T0 + 8 * 60000, T0 + 40 * 60000, SAILGP_RACE_TYPE, '']]);
  assert.match(options.explicitCuts[0].cutId, /^group_1:a:0$/);
  assert.equal(refreshed.length, 1);
  assert.deepEqual(statuses.at(-1), ['Cut SailGP Races created 1 log, failed 1.', true]);
  assert.equal(answer.added, 1);
});

test('a SailGP race-cut identity', () => {
  for (const [given, expected] of [[{ schemaColumns: ['ts', 'TRK Leg Num UNK'] }, true], [{ sailGpVenue: 'Taranto' }, true], [{ fileSource: 'SailGP CSV' }, true],
    [{ sailingClass: 'f50' }, true], [{ sailingClass: 'J70', schemaColumns: ['leg'] }, false], [null, false]]) {
    assert.equal(hasSailGpRaceCutIdentity(given, (v) => String(v ?? '').toUpperCase()), expected, JSON.stringify(given));
  }
});

test('races reviewed elsewhere (an import\'s review) are saved under their confirmed titles and numbers; none enabled saves nothing', async () => {
  const plan = createSailGpLegRaceCutPlanner().buildRaceCutPlanForEntries([{ logId: 'usa', teamName: 'USA', venueName: 'Auckland', ...day(10) }]);
  const { action, statuses, runs, refreshed } = harness();
  const logs = [{ logId: 'usa', sourceBytes: new Uint8Array(8), catalogLog: { cacheEntryName: 'import-usa.sw2' }, runtimeMeta: {} }];
  const groups = plan.groups.map((g) => ({ ...g, enabled: true, raceNumber: 2025011905, title: 'Race 5 Auckland' }));
  const answer = await action.saveReviewedRaces({ logs, groups });
  assert.equal(answer.ok, true);
  assert.deepEqual(runs[0].logs, logs);
  assert.deepEqual(runs[0].options.explicitCuts.map((c) => [c.logId, c.title, c.raceNumber, c.venueName, c.raceType]),
    [['usa', 'Race 5 Auckland', 2025011905, 'Auckland', SAILGP_RACE_TYPE]]);
  assert.deepEqual(statuses.map(([m]) => m), ['Cut SailGP Races: creating 1 race log...', 'Cut SailGP Races created 1 log.']);
  assert.equal(refreshed.length, 1);

  const none = await action.saveReviewedRaces({ logs, groups: groups.map((g) => ({ ...g, enabled: false })) });
  assert.deepEqual([none.ok, none.reason, runs.length], [false, 'no_selected_races', 1]);
});

test('a leg counter held as a change-only series under its recorded name is planned like a dense one', async () => {
  assert.deepEqual(Array.from(denseChangeSeries({ idx: Int32Array.of(3, 7), val: Float32Array.of(10, NaN) }, 10)),
    [NaN, NaN, NaN, 10, 10, 10, 10, NaN, NaN, NaN]);
  const { columns: { ts, sailgp_leg: legs }, rowCount } = day(10);
  const changes = [...legs.keys()].filter((i) => i === 0 || legs[i] !== legs[i - 1]);
  const series = { idx: Int32Array.from(changes), ts: Float64Array.from(changes, (i) => ts[i]), val: Float32Array.from(changes, (i) => legs[i]) };
  const { action, runs } = harness({ lean: { a: { columns: { ts }, valueColumnsByKey: {}, changeOnlySeriesByKey: { TRK_LEG_NUM_unk: series }, rowCount } } });
  const answer = await action.cutFromSidebarRecords([record('a')]);
  assert.equal(answer.ok, true, answer.message);
  assert.deepEqual(runs[0].options.explicitCuts.map((c) => [c.startTs, c.endTs]), [[T0 + 7 * 60000, T0 + 39 * 60000]]);
});
