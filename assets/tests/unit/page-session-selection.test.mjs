// The page session layer's selection members over a fake production model: the open logs' time
// domain, the display time zone, and the time coordinator's refresh reaching the session once
// with the slider's range; its listeners held through a batch and its statistics line.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createPageSession, projectedTimeSpan, summarizeProjectedLog, timeDomainOfSpans } from '../../js/services/session/page-session-layer.js';

function fakeModel({ logs, zones }) {
  const requests = [];
  let openIds = Object.keys(logs);
  const coordinator = {
    beginGeneration: (channel) => ({ channel }),
    getCommittedSelection: () => null,
    runConsistentRead: (fn) => Promise.resolve().then(() => fn({ lease: true })),
    async requestSelection(request) {
      requests.push(request);
      const intervalsByLog = request.logs.map(({ logId }) => {
        const ts = logs[logId].columns.ts;
        const rows = [...ts.keys()].filter((i) => ts[i] >= request.timeRange.fromTsMs && ts[i] <= request.timeRange.toTsMs);
        return { logId, intervals: rows.length ? [{ startIndex: rows[0], endIndexExclusive: rows.at(-1) + 1 }] : [] };
      });
      return { accepted: true, result: { request, changed: true, selectedKey: 'k', filterKey: 'f', intervalsByLog, effects: [] },
        filterProjection: { filterKey: 'f', intervalsByLog } };
    },
  };
  return {
    requests,
    setOpen: (ids) => { openIds = ids; },
    model: {
      coordinator,
      mutationRuntime: { initialize: async () => {}, refreshProjection: async () => 1 },
      logStore: { getOpenLogIds: () => openIds, get: (id) => logs[id] ?? null, getMeta: (id) => ({ timeZone: zones[id] }) },
      host: {},
      release: async () => {},
    },
  };
}

const log = (ts) => ({ length: ts.length, derivedRevision: 0, columns: { ts: Float64Array.from(ts) } });

test('time spans skip missing times, and the domain covers every open log', () => {
  assert.deepEqual(projectedTimeSpan(log([NaN, 5, 3, 9, NaN])), { fromTs: 3, toTs: 9 });
  assert.equal(projectedTimeSpan(log([NaN])), null);
  assert.equal(projectedTimeSpan(null), null);
  assert.equal(timeDomainOfSpans([null, { fromTs: 10, toTs: 20 }, { fromTs: 5, toTs: 15 }]).fromTs, 5);
  assert.deepEqual(timeDomainOfSpans([{ fromTs: 10, toTs: 20 }, { fromTs: 5, toTs: 15 }]), { fromTs: 5, toTs: 20 });
  assert.equal(timeDomainOfSpans([]), null);
});

test('a log summary: times out of order, positions off the globe and jumps of 50 NM or more left out of the distance', () => {
  const nm = 1 / 60;  // a degree of latitude is about 60 NM
  const summary = summarizeProjectedLog({ length: 6, columns: {
    ts: Float64Array.from([NaN, 50, 20, 90, NaN, 60]),
    lat: Float64Array.from([0, nm, 95, 2 * nm, 60, 60 + nm]),
    lon: Float64Array.from([0, 0, 0, 0, 0, 0]),
  } });
  assert.deepEqual({ ...summary, distanceNm: Number(summary.distanceNm.toFixed(3)) },
    { points: 6, startTs: 20, endTs: 90, durationMs: 70, distanceNm: 3.002 });
  assert.deepEqual(summarizeProjectedLog({ length: 2, columns: { ts: Float64Array.from([NaN, NaN]) } }),
    { points: 2, startTs: null, endTs: null, durationMs: 0, distanceNm: 0 });
  assert.deepEqual(summarizeProjectedLog(null), { points: 0, startTs: null, endTs: null, durationMs: 0, distanceNm: 0 });
});

test('display zone: the most common log zone, a named zone before UTC on a tie, UTC without logs', () => {
  const cases = [
    [{ a: 'Europe/Zurich', b: 'Europe/Zurich', c: 'UTC' }, 'Europe/Zurich'],
    [{ a: 'UTC', b: 'Europe/Zurich' }, 'Europe/Zurich'],
    [{ a: 'Not/AZone', b: 'UTC' }, 'UTC'],
    [{}, 'UTC'],
  ];
  for (const [zones, expected] of cases) {
    const logs = Object.fromEntries(Object.keys(zones).map((id) => [id, log([1, 2])]));
    const session = createPageSession({ model: fakeModel({ logs, zones }).model });
    assert.equal(session.getDisplayTimeZone(), expected, JSON.stringify(zones));
  }
});

test('the time coordinator refresh sends the slider range once and the selection keeps the rows in it', async () => {
  const logs = { a: log([100, 200, 300, 400]), b: log([NaN, 350, 500, 600]) };
  const fake = fakeModel({ logs, zones: { a: 'UTC', b: 'UTC' } });
  let range = { fromTs: 250, toTs: 500 };
  let sliderRefreshes = 0;
  const session = createPageSession({ model: fake.model, timeSlider: { getSelectedTimeRange: () => range, refresh: () => { sliderRefreshes += 1; } } });
  assert.deepEqual(session.getOpenTimeDomain(), { fromTs: 100, toTs: 600 });
  assert.deepEqual(session.getSelectedTimeRange(), range);
  await Promise.all([
    session.refreshSelectionForTimeCoordinator({ token: 1, reason: 'time:settled:1' }),
    session.refreshSelectionForTimeCoordinator({ token: 1, reason: 'time:settled:1b' }),
  ]);
  assert.equal(fake.requests.length, 1, 'one session call for one semantic request');
  assert.deepEqual([fake.requests[0].timeRange.fromTsMs, fake.requests[0].timeRange.toTsMs], [250, 500]);
  assert.deepEqual(fake.requests[0].logs.map((l) => [l.logId, l.length]), [['a', 4], ['b', 4]]);
  const rows = (id) => session.selectionRuntime.getCurrentSelectionIntervalsForLog(id).flatMap((r) => [...r.idxArr.subarray(r.i0, r.i1)]);
  assert.deepEqual([rows('a'), rows('b')], [[2, 3], [1, 2]]);
  range = { fromTs: 100, toTs: 150 };
  await session.refreshSelectionForTimeCoordinator({ token: 2, reason: 'time:settled:2' });
  assert.equal(fake.requests.length, 2);
  assert.deepEqual([rows('a'), rows('b')], [[0], []]);

  // A change of the open set refreshes the slider and moves the domain.
  fake.setOpen(['b']);
  assert.deepEqual(session.getOpenTimeDomain(), { fromTs: 350, toTs: 600 });
  fake.model.mutationRuntime.dispatch = async () => ({});
  await session.removeLog('a');
  assert.ok(sliderRefreshes >= 1);
});

test('the selection follows the wind control; a primary focus change is one attached intent; no handle sends no derived values', async () => {
  const logs = { a: log([100, 200]) };
  const fake = fakeModel({ logs, zones: { a: 'UTC' } });
  const intents = [];
  let revision = 4;
  fake.model.coordinator.snapshotState = () => ({ revisions: { modelRevision: revision } });
  fake.model.coordinator.applyAnalysisControlIntent = async (intent) => {
    intents.push(intent);
    revision += 1;
    return { accepted: true, reason: 'accepted', result: {} };
  };
  fake.model.coordinator.getLogHandle = () => null;
  const changed = [];
  const session = createPageSession({ model: fake.model, timeSlider: { getSelectedTimeRange: () => ({ fromTs: 100, toTs: 200 }) },
    wind: { getWindSliderValue: () => 370, isWindSettlementActive: () => true }, onAnalysisChanged: (reason) => changed.push(reason) });
  assert.equal(session.getWindSliderValue(), 10);
  assert.equal(session.isWindSettlementActive(), true);
  assert.equal(session.selectionRequestAdapter.buildSelectionRequest(session.getWindSliderValue(), { reason: 'x' }).windAngleDeg, 10);
  const answer = await session.recomputeAnalysisControl({ primaryFocusLogId: 'a' });
  assert.equal(answer.revisionsChanged, true);
  assert.deepEqual([intents[0].reason, intents[0].windDeg, intents[0].focusLogId, intents[0].commitWind, intents[0].fromTsMs, intents[0].toTsMs],
    ['fleet-role-primary-focus', 10, 'a', false, 100, 200]);
  assert.deepEqual(changed, ['fleet-role-primary-focus']);
  const empty = await session.computeAutoDerived({ logIds: ['a'], windOnly: true, reason: 'wind-recalc:dependent' });
  assert.deepEqual(empty, { contractName: 'TillerwiseAutoDerivedResult', contractVersion: 1, scope: 'wind_dependent', reason: 'wind-recalc:dependent',
    outputs: [], registryKeysAdded: [], mutationBatch: null, diagnostics: [] });
});

test('held listeners hear of a batch once, after its last hold; the statistics and the domain follow new columns', async () => {
  const track = (ts, lon) => ({ ...log(ts), columns: { ts: Float64Array.from(ts), lat: new Float64Array(ts.length), lon: Float64Array.from(lon) } });
  const logs = { a: track([0, 60000], [0, 1 / 60]) };
  const fake = fakeModel({ logs, zones: { a: 'UTC' } });
  fake.model.mutationRuntime.dispatch = async () => ({});
  let refreshes = 0;
  const session = createPageSession({ model: fake.model, timeSlider: { refresh: () => { refreshes += 1; } } });
  let heard = 0;
  session.subscribe(() => { heard += 1; });
  const outer = session.holdNotifications();
  const inner = session.holdNotifications();
  await session.updateOpenLogMeta('a', { boatNumber: 2 });
  await session.removeLog('a');
  inner();
  assert.deepEqual([heard, refreshes], [0, 0]);
  outer();
  outer();
  assert.deepEqual([heard, refreshes], [1, 1], 'one telling, a second release changes nothing');
  session.holdNotifications()();
  assert.equal(heard, 1, 'a hold without changes tells nothing');

  assert.equal(session.statisticsText(), 'a \u00b7 2 points \u00b7 1 min \u00b7 1.0 NM');
  // A new projection of the same columns reads the same; new positions or times are read again.
  logs.a = { ...logs.a, meta: { boatNumber: 2 } };
  assert.equal(session.statisticsText(), 'a \u00b7 2 points \u00b7 1 min \u00b7 1.0 NM');
  logs.a = { ...logs.a, columns: { ...logs.a.columns, lon: Float64Array.from([0, 2 / 60]) } };
  assert.equal(session.statisticsText(), 'a \u00b7 2 points \u00b7 1 min \u00b7 2.0 NM');
  assert.deepEqual(session.getOpenTimeDomain(), { fromTs: 0, toTs: 60000 });
  logs.a = track([0, 120000], [0, 2 / 60]);
  assert.equal(session.statisticsText(), 'a \u00b7 2 points \u00b7 2 min \u00b7 2.0 NM');
  assert.deepEqual(session.getOpenTimeDomain(), { fromTs: 0, toTs: 120000 });
});
