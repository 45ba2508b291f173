// The page's draw pipeline: which windows a pass draws, in what order, what a stale pass, a
// loading page, a hidden window, the opening-track priority and a shown window do.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createDrawPipelineRuntime, createApplicationReads, isTimeOnlyReason, WINDOW_REFRESH_TARGETS } from '../../js/services/render/draw-pipeline.mjs';

const PHASES = { track: 'interactive-primary', graph: 'settled-analysis' };
const reads = { read: (operation, { keys }) => ({ phases: Object.fromEntries(keys.map((k) => [k, PHASES[k] || 'settled-secondary'])) }) };

function setup(over = {}) {
  const clock = { t: 1000, timers: [] };
  const visible = new Set(['trackNewWindow', 'polarWindow', 'graphWindow', 'tableWindow']);
  const drawn = [];
  const logs = [];
  const state = { loading: false, pointer: false, pending: [] };
  const pipeline = createDrawPipelineRuntime({
    applicationReads: reads,
    isWindowVisible: (id) => visible.has(id),
    now: () => clock.t,
    scheduler: {
      setTimeout: (fn, ms) => { clock.timers.push({ fn, at: clock.t + ms }); return clock.timers.length; },
      clearTimeout: (id) => { if (clock.timers[id - 1]) clock.timers[id - 1].fn = null; },
    },
    isLogLoading: () => state.loading,
    isPointerActive: () => state.pointer,
    markRefreshPending: (reason) => state.pending.push(reason),
    debugLog: (line, level) => logs.push([level, line]),
    ...over,
  });
  for (const key of Object.keys(WINDOW_REFRESH_TARGETS)) pipeline.registerWindowRenderer(key, (payload) => drawn.push([key, payload.reason]));
  const run = () => {
    for (;;) {
      const next = clock.timers.filter((entry) => entry.fn).sort((a, b) => a.at - b.at)[0];
      if (!next) return;
      clock.t = Math.max(clock.t, next.at);
      const { fn } = next;
      next.fn = null;
      fn();
    }
  };
  return { pipeline, visible, drawn, logs, state, clock, run };
}

test('a pass draws the visible windows in order, honours skips and stops when the user moves on', () => {
  const { pipeline, visible, drawn, state } = setup();
  const pass = pipeline.draw({ reason: 'startup:restore' });
  assert.equal(pass.status, 'completed');
  assert.deepEqual(drawn.map(([key]) => key), ['track', 'table', 'graph', 'polar']);
  assert.equal(pass.outcomes.boat, 'hidden');
  drawn.length = 0;
  visible.add('maneuversListWindow');
  pipeline.draw({ reason: 'x', skipTrack: true, skipTable: true });
  assert.deepEqual(drawn.map(([key]) => key), ['graph', 'polar', 'maneuvers']);

  // A user input during the table's draw ends the pass at the next checkpoint.
  drawn.length = 0;
  const undo = pipeline.registerWindowRenderer('table', () => { drawn.push(['table']); pipeline.markInteractiveInput({ reason: 'key' }); });
  const stale = pipeline.draw({ reason: 'wind:change' });
  assert.equal(stale.status, 'cancelled');
  assert.deepEqual(drawn.map(([key]) => key), ['track', 'table']);
  undo();

  // Loading logs: nothing draws, a refresh is left pending.
  drawn.length = 0;
  state.loading = true;
  assert.deepEqual(pipeline.draw({ reason: 'open:log' }), { status: 'pending', reason: 'open:log' });
  assert.deepEqual(drawn, []);
  assert.deepEqual(state.pending, ['open:log']);
  assert.equal(pipeline.draw({ reason: 'open:log', allowWhileLoading: true }).status, 'completed');
});

test('low latency and time-only reasons leave the settled windows out', () => {
  const { pipeline, visible, drawn, clock } = setup({ isTimeSliderDragging: () => true });
  visible.add('videoWindow');
  visible.add('compassWindow');
  pipeline.draw({ reason: 'time:slider' });
  assert.deepEqual(drawn.map(([key]) => key), ['compass', 'track', 'table', 'polar']);
  drawn.length = 0;
  pipeline.beginLowLatencyInteraction(10);
  clock.t += 59;
  assert.equal(pipeline.isLowLatencyInteractionActive(), true);
  pipeline.draw({ reason: 'wind:drag', interactionFastPreview: true });
  assert.deepEqual(drawn.map(([key]) => key), ['track', 'graph', 'polar']);
  clock.t += 1;
  assert.equal(pipeline.isLowLatencyInteractionActive(), false);
  assert.equal(isTimeOnlyReason('graph:time:zoom'), true);
  assert.equal(isTimeOnlyReason('wind:change'), false);
});

test('admission: opening-track priority and pointer activity defer windows, which stay dirty', () => {
  const opening = setup({ hasDrawableTrackInput: () => true });
  opening.pipeline.coordinator.beginOpeningTrackPriority(0, 'open_ui_unlock');
  assert.equal(opening.pipeline.coordinator.isOpeningTrackPriorityActive(), true);
  assert.deepEqual(opening.pipeline.registry.check('graph'), { key: 'graph', status: 'deferred', reason: 'opening_track_priority' });
  opening.pipeline.draw({ reason: 'open:log' });
  assert.deepEqual(opening.drawn.map(([key]) => key), ['track']);
  assert.deepEqual(opening.pipeline.registry.consumeDirtyKeys(), ['table', 'graph', 'polar']);

  const { pipeline, drawn, state } = setup();
  state.pointer = true;
  const pass = pipeline.draw({ reason: 'time:key_left' });
  assert.deepEqual(drawn.map(([key]) => key), ['track']);
  assert.equal(pass.outcomes.graph, 'deferred');
  assert.deepEqual(pipeline.registry.consumeDirtyKeys(), ['table', 'graph', 'polar']);
  assert.deepEqual(pipeline.registry.consumeDirtyKeys(), []);
  state.pointer = false;
  assert.equal(pipeline.registry.check('graph').status, 'accepted');
});

test('staged wind passes run through the pipeline, a failing window is logged once per second', () => {
  const { pipeline, drawn, logs, clock, run } = setup();
  pipeline.registerWindowRenderer('graph', () => { throw new Error('no graph data'); });
  pipeline.coordinator.scheduleWindChangePostCalcRender('wind:change');
  run();
  assert.deepEqual(drawn.map(([key, reason]) => `${key}@${reason}`), [
    'track@wind:change:track_normal', 'table@wind:change:secondary', 'polar@wind:change:secondary',
  ]);
  assert.deepEqual(logs.filter(([level]) => level === 'WARN').map(([, line]) => line), ['Draw stage failed [graph]: no graph data']);
  clock.t += 500;
  pipeline.draw({ reason: 'again' });
  assert.equal(logs.filter(([level]) => level === 'WARN').length, 1);
  clock.t += 1200;
  pipeline.draw({ reason: 'again' });
  assert.equal(logs.filter(([level]) => level === 'WARN').length, 2);
});

test('a shown window gets its own refresh; bad registrations and reads are refused', () => {
  const { pipeline, visible, drawn } = setup();
  visible.add('boatWindow');
  assert.equal(pipeline.handleWindowShown('boatWindow'), 'accepted');
  assert.deepEqual(drawn, [['boat', 'window:shown']]);
  assert.equal(pipeline.handleWindowShown('debugWindow'), null);
  assert.throws(() => pipeline.registerWindowRenderer('map', () => {}), /Unknown window refresh key: map/);
  assert.throws(() => createDrawPipelineRuntime({ applicationReads: reads }), /requires window visibility/);
  assert.throws(() => createDrawPipelineRuntime({ applicationReads: null, isWindowVisible: () => true }), /requires shared application reads/);

  const requests = [];
  const appReads = createApplicationReads((text) => {
    requests.push(JSON.parse(text));
    return JSON.stringify({ contractName: 'TillerwiseApplicationReadResult', contractVersion: 1, operation: 'refresh-policy', result: { phases: { track: 'interactive-primary' } } });
  });
  assert.deepEqual(appReads.read('refresh-policy', { keys: ['track'] }), { phases: { track: 'interactive-primary' } });
  assert.deepEqual(requests, [{ contractName: 'TillerwiseApplicationReadRequest', contractVersion: 1, operation: 'refresh-policy', keys: ['track'] }]);
});

test('a fleet-role change cancels, marks dirty and refreshes windows, and recomputes once', async () => {
  const { pipeline, drawn } = setup();
  const { createFleetRoleRefreshHandler, refreshKeyForSurface } = await import('../../js/services/render/draw-pipeline.mjs');
  const cancelled = [];
  pipeline.registerWindowCanceller('graph', (reason) => cancelled.push(['graph', reason]));
  const recomputes = [];
  const timers = [];
  const handler = createFleetRoleRefreshHandler({
    pipeline,
    recomputeAnalysis: (request) => recomputes.push(request),
    scheduler: { setTimeout: (fn) => timers.push(fn) && timers.length, clearTimeout: (id) => { timers[id - 1] = null; } },
  });
  const result = handler({ revision: 2 }, {
    effects: [
      { type: 'cancel-surface', surfaceId: 'graph' }, { type: 'refresh-surface', surfaceId: 'graph' },
      { type: 'mark-surface-dirty', surfaceId: 'boat', reason: 'fleet-role-change', revision: 2 },
      { type: 'mark-surface-dirty', surfaceId: 'graph', reason: 'fleet-role-change', revision: 2 },
      { type: 'cancel-surface', surfaceId: 'maneuvers-list' },
      { type: 'recompute-analysis-control', fleetRoleRevision: 2 },
    ],
  });
  assert.deepEqual(result, { cancelled: ['graph', 'maneuvers'], refreshed: ['graph'] });
  assert.deepEqual(cancelled, [['graph', 'fleet-role-change']]);
  assert.deepEqual(drawn, [['graph', 'fleet-role-change']]);
  assert.deepEqual(pipeline.registry.consumeDirtyKeys(), ['boat']);
  handler({}, { effects: [{ type: 'recompute-analysis-control', primaryFocusLogId: 'gbr', fleetRoleRevision: 3 }] });
  timers.filter(Boolean).forEach((fn) => fn());
  assert.deepEqual(recomputes, [{ primaryFocusLogId: 'gbr', fleetRoleRevision: 3 }]);
  assert.equal(refreshKeyForSurface('maneuvers-summary'), 'maneuvers');
  assert.equal(refreshKeyForSurface('file_info'), null);
});
