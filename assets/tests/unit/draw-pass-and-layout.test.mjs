// The factory layout, the window refresh registry's outcomes, the draw-pass coordinator's staged
// and deferred passes, and the adaptive preview, on a hand-driven clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { computeFactoryLayout, factoryLayoutPercent } from '../../js/app/window-shell/factory-layout.mjs';
import { createWindowRefreshRegistryRuntime } from '../../js/services/render/window-refresh-registry.mjs';
import { createDrawPassCoordinatorRuntime, DEFERRED_TABLE_PASS } from '../../js/services/render/draw-pass-coordinator.mjs';
import { createAdaptivePreviewRuntime } from '../../js/services/render/adaptive-preview.mjs';

test('factory layout table', () => {
  // width, height, dock -> track, table, polar, graph as [left, top, width, height]
  const rows = [
    [1000, 800, 132, {
      track: [10, 16, 323, 374], table: [441, 16, 210, 254], polar: [730, 16, 260, 260], graph: [10, 398, 980, 260],
    }],
    [1400, 900, 120, {
      track: [14, 18, 453, 484], table: [618, 18, 247, 329], polar: [1057, 18, 329, 329], graph: [14, 510, 1372, 260],
    }],
    [600, 400, undefined, {
      track: [6, 8, 280, 150], table: [294, 8, 210, 240], polar: [512, 8, 260, 220], graph: [6, 166, 588, 260],
    }],
  ];
  for (const [width, height, dockHeight, expected] of rows) {
    const layout = computeFactoryLayout({ width, height, dockHeight });
    const actual = Object.fromEntries(Object.entries(layout).map(([key, b]) => [key, [b.left, b.top, b.width, b.height].map((v) => Math.round(v))]));
    assert.deepEqual(actual, expected, `${width}x${height}`);
    // The graph keeps the host's minimum height, and where there is room it ends above the dock.
    assert.ok(layout.graph.height >= 260);
    if (height >= 800) assert.ok(layout.graph.top + layout.graph.height <= height - dockHeight - 10, `${width}x${height}`);
  }
  assert.equal(computeFactoryLayout({ width: 19, height: 500 }), null);
  assert.equal(computeFactoryLayout({ width: 500, height: 10 }), null);
  const pct = factoryLayoutPercent({ width: 1000, height: 800, dockHeight: 132 });
  assert.deepEqual(Object.keys(pct), ['trackNewWindow', 'tableWindow', 'polarWindow', 'graphWindow']);
  assert.ok(Math.abs(pct.trackNewWindow.width - 32.3) < 1e-9);
});

const reads = { read: (operation, { keys }) => ({ phases: Object.fromEntries(keys.map((k) => [k, k === 'track' ? 'interactive-primary' : 'settled-analysis'])) }) };

test('window refresh outcomes', async () => {
  const dirty = [];
  let visible = { track: true, graph: true, table: false, boat: true, xy: true };
  let deferGraph = false;
  const rendered = [];
  const registry = createWindowRefreshRegistryRuntime({
    applicationReads: reads,
    entries: ['track', 'graph', 'table', 'boat', 'xy'].map((key) => ({
      key,
      isVisible: () => visible[key],
      render: key === 'boat' ? () => { throw new Error('no boat data'); }
        : key === 'xy' ? async () => { rendered.push(key); throw new Error('late'); } : () => rendered.push(key),
    })),
    admit: (key) => (key === 'graph' && deferGraph ? false : key === 'track' && deferGraph ? { status: 'hidden', reason: 'custom' } : true),
    markDirty: (key, reason) => dirty.push([key, reason]),
    consumeDirty: () => ['graph', 'graph', 'ghost'],
  });
  assert.deepEqual(registry.request('map'), { status: 'failed', reason: 'unknown_window', key: 'map' });
  assert.deepEqual(registry.request('table'), { status: 'hidden', reason: 'window_hidden', key: 'table' });
  assert.deepEqual(registry.request('graph'), { status: 'accepted', key: 'graph' });
  assert.deepEqual(registry.request('boat'), { status: 'failed', reason: 'no boat data', key: 'boat' });
  const async = registry.request('xy');
  assert.equal(async.status, 'accepted_async');
  assert.equal(await async.completion, 'failed');
  deferGraph = true;
  assert.deepEqual(registry.request('graph', { reason: 'time:slider' }), { status: 'deferred', reason: 'admission_deferred', key: 'graph' });
  assert.deepEqual(registry.request('track'), { status: 'hidden', reason: 'custom', key: 'track' });
  assert.deepEqual(dirty, [['graph', 'time:slider']]);
  assert.deepEqual(rendered, ['graph', 'xy']);
  assert.deepEqual(registry.consumeDirtyKeys(), ['graph']);
  assert.deepEqual(registry.getKeysForPhase('interactive-primary'), ['track']);
  visible = {};
  assert.equal(registry.isVisible('graph'), false);

  const bad = (over) => () => createWindowRefreshRegistryRuntime({ applicationReads: reads, entries: [{ key: 'track', isVisible: () => true, render: () => {} }], ...over });
  assert.throws(bad({ applicationReads: null }), /requires shared application reads/);
  assert.throws(bad({ entries: [] }), /requires at least one entry/);
  assert.throws(bad({ entries: [{ key: 'a', isVisible() {}, render() {} }, { key: 'a', isVisible() {}, render() {} }] }), /invalid or duplicated: a/);
  assert.throws(bad({ applicationReads: { read: () => ({ phases: { track: 'soon' } }) } }), /phase is invalid for track/);
  assert.throws(bad({ entries: [{ key: 'track', render() {} }] }), /entry track requires isVisible and render/);
  const odd = createWindowRefreshRegistryRuntime({
    applicationReads: reads, entries: [{ key: 'graph', isVisible: () => true, render() {} }], admit: () => ({ status: 'maybe' }),
  });
  assert.throws(() => odd.request('graph'), /Invalid window refresh admission status: maybe/);
});

// A scheduler whose time moves only when the test says so.
function manualClock() {
  let now = 0;
  let id = 0;
  const timers = new Map();
  return {
    scheduler: {
      setTimeout(fn, ms) {
        id += 1;
        timers.set(id, { at: now + ms, fn });
        return id;
      },
      clearTimeout: (handle) => timers.delete(handle),
    },
    async advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = Array.from(timers.entries()).filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at || a[0] - b[0])[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await Promise.resolve();
      }
      now = until;
      await new Promise((done) => setImmediate(done));
    },
  };
}

test('staged wind render: a newer change cancels the older, an input supersedes the rest', async () => {
  const clock = manualClock();
  let revision = 1;
  const draws = [];
  const coordinator = createDrawPassCoordinatorRuntime({
    scheduler: clock.scheduler, getRevision: () => revision, draw: (options) => draws.push(options.reason),
  });
  const first = coordinator.scheduleWindChangePostCalcRender();
  await clock.advance(10);
  const second = coordinator.scheduleWindChangePostCalcRender('wind:slider');
  assert.equal(await first, 'canceled');
  await clock.advance(100);
  assert.equal(await second, 'admitted');
  assert.deepEqual(draws, ['wind:change:track_normal', 'wind:slider:track_normal', 'wind:slider:graph_xy', 'wind:slider:secondary']);

  draws.length = 0;
  const third = coordinator.scheduleWindChangePostCalcRender();
  await clock.advance(5);
  revision += 1;
  await clock.advance(100);
  assert.equal(await third, 'superseded');
  assert.deepEqual(draws, ['wind:change:track_normal']);

  const failing = createDrawPassCoordinatorRuntime({ scheduler: clock.scheduler, draw: () => { throw new Error('x'); } });
  failing.scheduleWindChangePostCalcRender();
  const waited = assert.rejects(failing.waitForLatestWindRenderAdmission(), /Wind views could not be prepared/);
  await clock.advance(100);
  await waited;
});

test('deferred passes wait for interaction to end and only mark pending while logs load', async () => {
  const clock = manualClock();
  const state = { loading: true, lowLatency: false, revision: 1 };
  const draws = [];
  const pending = [];
  const coordinator = createDrawPassCoordinatorRuntime({
    scheduler: clock.scheduler,
    getRevision: () => state.revision,
    isLogLoading: () => state.loading,
    isLowLatencyInteractionActive: () => state.lowLatency,
    markRefreshPending: (why) => pending.push(why),
    draw: (options) => draws.push(options),
  });
  assert.equal(coordinator.scheduleDeferredHeavy(), false);
  assert.deepEqual(pending, ['deferred_heavy']);
  state.loading = false;
  state.lowLatency = true;
  coordinator.scheduleDeferredHeavy();
  coordinator.scheduleDeferredTable();
  await clock.advance(200);
  assert.deepEqual(draws, []);
  state.lowLatency = false;
  await clock.advance(200);
  assert.deepEqual(draws, [{}, { ...DEFERRED_TABLE_PASS }]);
  draws.length = 0;
  coordinator.scheduleSelectionReadyDraw();
  state.revision += 1;
  await clock.advance(10);
  assert.deepEqual(draws, []);
});

test('opening-track priority: other windows wait until the track presents', async () => {
  const clock = manualClock();
  const draws = [];
  const work = [];
  const coordinator = createDrawPassCoordinatorRuntime({
    scheduler: clock.scheduler,
    getRevision: () => 7,
    isTrackVisible: () => true,
    hasDrawableTrackInput: () => true,
    draw: (options) => draws.push(options),
  });
  assert.equal(coordinator.beginOpeningTrackPriority(), true);
  assert.equal(coordinator.scheduleDeferredHeavy(), false);
  coordinator.deferOpeningWorkUntilTrackPresented('legs', () => work.push('old'));
  coordinator.deferOpeningWorkUntilTrackPresented('legs', () => work.push('legs'));
  coordinator.deferOpeningWorkUntilTrackPresented('race', () => work.push('race'));
  assert.equal(coordinator.handleOpeningTrackFrameEvent({ revision: 6, status: 'presented' }), false);
  assert.equal(coordinator.handleOpeningTrackFrameEvent({ revision: 7, status: 'superseded' }), false);
  assert.equal(coordinator.isOpeningTrackPriorityActive(), true);
  assert.equal(coordinator.handleOpeningTrackFrameEvent({ revision: 7, status: 'presented' }), true);
  await clock.advance(1);
  assert.deepEqual(work, ['legs', 'race']);
  assert.deepEqual(draws, [{ skipTrack: true, reason: 'pipeline:opening:after_track' }]);
});

test('adaptive preview averages frames and scores latency', () => {
  const preview = createAdaptivePreviewRuntime();
  assert.deepEqual([14, 40, 40].map((ms) => Math.round(preview.noteFrame(ms) * 1000) / 1000), [14, 17.9, 21.215]);
  preview.noteFrame(-5);
  preview.noteFrame(Number.NaN);
  assert.equal(Math.round(preview.getSnapshot().averageMs * 1000) / 1000, 21.215);
  assert.equal(preview.computeLatencyLevel(0, 1, false), 1);
  assert.equal(createAdaptivePreviewRuntime().computeLatencyLevel(0, 1, false), 0);
  assert.equal(createAdaptivePreviewRuntime().computeLatencyLevel(50000, 9, false), 2);
  assert.equal(createAdaptivePreviewRuntime().computeLatencyLevel(13000, 0, true), 1);
});
