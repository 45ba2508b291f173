import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createTrackNewWindowController, mapTrackRuntimeStatus } from '../../js/windows/track-new/controller.js';
import { TillerwiseTrackFrameEventContract as FRAMES } from '../../js/shared/contracts/frame-event-contract.js';
import { createTrackViewStateRuntime } from '../../js/windows/track-new/view-state-runtime.js';
import { createTrackFeatureSettingsRuntime, createTrackOptionsRuntime } from '../../js/windows/track-new/feature-settings-runtime.js';
import { createTrackNewInteractionEventsConfigRuntime } from '../../js/windows/track-new/interaction-events-config-runtime.js';
import { TRACK_CORE_PAYLOAD_SUPERSEDED } from '../../js/services/track-scene/core-payload.js';

function fakeCanvas() {
  const context = { save() {}, restore() {}, setTransform() {}, fillRect() {}, beginPath() {}, arc() {}, fill() {}, drawImage() {} };
  return { width: 400, height: 300, clientWidth: 400, clientHeight: 300, getContext: () => context,
    getBoundingClientRect: () => ({ left: 0, top: 0, width: 400, height: 300 }) };
}
function fakeClock() {
  let now = 0;
  let seq = 0;
  const timers = new Map();
  return {
    scheduler: { setTimeout: (fn, ms) => { seq += 1; timers.set(seq, { fn, at: now + ms }); return seq; }, clearTimeout: (id) => timers.delete(id) },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now && timers.has(id)) {
          timers.delete(id);
          t.fn();
        }
      }
    },
    pending: () => timers.size,
  };
}
const payload = { logs: [{ selectedSourcePointCount: 3, identity: { logId: 'a' }, lods: [] }], mapUnderlay: { enabled: false }, grid: { stepMeters: 50 } };

// A scene runtime whose settled frames wait for the test to settle them.
function fakeScene() {
  const calls = [];
  const repaints = [];
  let invalidations = 0;
  return {
    calls, repaints, invalidations: () => invalidations,
    render(args) {
      if (args.purpose === 'interactive-time') {
        calls.push({ args, sync: true });
        return { token: calls.length, status: 'presented', payload, result: { projection: { width: 400, height: 300 } } };
      }
      let resolve;
      let reject;
      const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
      calls.push({ args, resolve, reject });
      return { token: calls.length, status: 'preparing', promise };
    },
    repaint(args) {
      repaints.push(args);
      return { projection: { width: 400, height: 300 } };
    },
    invalidate() { invalidations += 1; },
    dispose() {},
    preparePayload: async () => payload,
  };
}

function makeController(overrides = {}) {
  const events = [];
  const clock = fakeClock();
  const scene = overrides.sceneRuntime ?? fakeScene();
  const owner = createTrackFeatureSettingsRuntime();
  const controller = createTrackNewWindowController({
    canvas: fakeCanvas(), windowElement: {}, toggle: { checked: true }, settingsOwner: owner, optionsRuntime: createTrackOptionsRuntime({ owner }),
    createViewState: (o) => createTrackViewStateRuntime(o), frameEventContract: FRAMES, sceneRuntime: scene, scheduler: clock.scheduler,
    getOpenLogIds: () => ['a', 'b', 'a'], onFrameEvent: (event) => events.push(event), devicePixelRatio: () => 1,
    getControlUpdateMode: (id) => ({ showSegmentWinners: 'core', percentileColoringEnabled: 'painter' })[id] ?? 'core',
    ...overrides,
  });
  return { controller, events, clock, scene, owner };
}
const tick = () => new Promise((r) => setImmediate(r));

test('creation needs its canvas, settings owner, view state and frame events', () => {
  const owner = createTrackFeatureSettingsRuntime();
  const base = { canvas: fakeCanvas(), settingsOwner: owner, createViewState: createTrackViewStateRuntime, frameEventContract: FRAMES };
  for (const [patch, message] of [[{ canvas: null }, 'Track Core scene host requires a canvas'], [{ settingsOwner: null }, 'Track feature-settings owner is unavailable'],
    [{ createViewState: null }, 'Track view-state runtime is unavailable'], [{ frameEventContract: null }, 'TillerwiseTrackFrameEvent/v1 contract is unavailable']]) {
    assert.throws(() => createTrackNewWindowController({ ...base, ...patch }), { message });
  }
  assert.deepEqual(['superseded', 'canceled', 'disposed', 'error', 'awaiting_settled_scene', 'skipped', 'presented'].map(mapTrackRuntimeStatus),
    ['superseded', 'cancelled', 'cancelled', 'failed', 'skipped', 'skipped', null]);
});

test('the wind preview is primed by every settled frame at once and by fast passes once they pause', async () => {
  const primed = [];
  const { controller, clock, scene } = makeController({ windPreview: { acceptSettledWindFrame: ({ token }) => primed.push(token) } });
  const fast = [1, 2, 3].map(() => controller.postTrackNewFastPreviewEvent({}));
  assert.deepEqual(primed, []);
  clock.advance(100);
  assert.deepEqual(primed, []);
  clock.advance(100);
  assert.deepEqual(primed, [fast[2]]);
  // A settled frame primes at once and drops a fast priming still waiting.
  controller.postTrackNewFastPreviewEvent({});
  const slow = controller.postTrackNewEvent({});
  scene.calls.at(-1).resolve({ status: 'presented', token: slow, payload, result: { projection: { width: 400, height: 300 } } });
  await tick();
  clock.advance(200);
  assert.deepEqual(primed, [fast[2], slow]);
});

test('requests: supersession before dispatch, refusals, fast purpose and the rejected snapshot', async () => {
  const { controller, events, scene } = makeController({ initialWindReady: false });
  assert.equal(controller.postTrackNewEvent({}), 0);
  assert.equal(events.at(-1).reason, 'initial_wind_barrier');
  assert.ok(controller.postTrackNewEvent({ allowBeforeInitialWindReady: true }) > 0, 'allowed before the initial wind');
  controller.releaseInitialWindBarrier();
  const first = controller.postTrackNewEvent({ pipelineToken: 4 });
  const callsBefore = scene.calls.length;
  const second = controller.postTrackNewEvent({});
  const ended = events.find((e) => e.token === first);
  assert.deepEqual([ended.status, ended.reason, ended.pipelineToken], ['superseded', 'newer_request_accepted', 4]);
  assert.equal(scene.calls.length, callsBefore + 1, 'the first ended before the second was dispatched');
  assert.deepEqual(scene.calls.at(-1).args.visibleLogIds, ['a', 'b']);
  scene.calls.at(-1).resolve({ status: 'presented', payload, result: { projection: { width: 400, height: 300 } } });
  await tick();
  assert.deepEqual([events.at(-1).token, events.at(-1).status, events.at(-1).pass, events.at(-1).drawnLogCount], [second, 'presented', 'slow', 1]);
  assert.equal(controller.postTrackNewEvent({ mode: 'snapshot' }), 0);
  assert.equal(events.at(-1).reason, 'parallel_snapshot_rejected');
  const fast = controller.postTrackNewEvent({ fastPreview: true, purpose: 'report' });
  assert.equal(scene.calls.at(-1).args.purpose, 'interactive-time');
  assert.deepEqual([events.at(-1).token, events.at(-1).pass, events.at(-1).eventType], [fast, 'fast', 'time-change']);
  const empty = makeController({ getOpenLogIds: () => [] });
  assert.equal(empty.controller.postTrackNewEvent({}), 0);
  assert.equal(empty.events.at(-1).reason, 'no_visible_logs');
});

test('every accepted token ends in exactly one terminal frame event', async () => {
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  for (let round = 0; round < 20; round += 1) {
    const scene = fakeScene();
    const { controller, events } = makeController({ sceneRuntime: scene });
    const accepted = [];
    for (let step = 0; step < 40; step += 1) {
      const r = random();
      if (r < 0.35) accepted.push(controller.postTrackNewEvent({}));
      else if (r < 0.5) accepted.push(controller.postTrackNewFastPreviewEvent({}));
      else if (r < 0.6) controller.postTrackNewCancel('test');
      else {
        const open = scene.calls.filter((c) => c.resolve && !c.done);
        const call = open[Math.floor(random() * open.length)];
        if (call) {
          call.done = true;
          const kind = random();
          if (kind < 0.4) call.resolve({ status: 'presented', payload, result: { projection: { width: 1, height: 1 } } });
          else if (kind < 0.55) call.resolve({ status: 'superseded' });
          else if (kind < 0.7) call.resolve({ status: 'error', error: new Error('x') });
          else if (kind < 0.8) call.resolve({ status: 'presented', payload, result: {} });
          else call.reject(new Error('boom'));
        }
      }
      await tick();
    }
    if (random() < 0.5) controller.dispose();
    for (const call of scene.calls) if (call.resolve && !call.done) call.resolve({ status: 'presented', payload, result: { projection: {} } });
    await tick();
    await tick();
    const ids = accepted.filter((t) => t > 0);
    const byToken = new Map();
    for (const event of events) if (event.token > 0) byToken.set(event.token, (byToken.get(event.token) ?? 0) + 1);
    for (const token of ids) assert.equal(byToken.get(token) ?? 0, controller.getPendingTokens().includes(token) ? 0 : 1, `round ${round} token ${token}`);
    assert.ok([...byToken.values()].every((n) => n === 1));
  }
  const throwingScene = { render() { throw new Error('no'); }, invalidate() {}, dispose() {} };
  const { controller, events } = makeController({ sceneRuntime: throwingScene });
  const token = controller.postTrackNewEvent({});
  assert.deepEqual([events.at(-1).token, events.at(-1).status, events.at(-1).reason], [token, 'failed', 'render_dispatch_failed']);
  const current = makeController();
  const t = current.controller.postTrackNewEvent({});
  current.scene.calls.at(-1).resolve({ status: 'superseded' });
  await tick();
  assert.deepEqual([current.events.at(-1).token, current.events.at(-1).reason], [t, 'runtime_superseded_without_replacement']);
  current.controller.postTrackNewEvent({});
  current.scene.calls.at(-1).resolve({ status: 'presented', payload, result: {} });
  await tick();
  assert.equal(current.events.at(-1).reason, 'missing_projection');
});

test('settings: segment winners switch on schedules one rebuild, percentile colouring repaints at once', async () => {
  const { controller, clock, scene, owner } = makeController();
  const settled = controller.postTrackNewEvent({});
  scene.calls.at(-1).resolve({ status: 'presented', payload, result: { projection: { width: 400, height: 300 } } });
  await tick();
  assert.ok(settled > 0);
  const calls = scene.calls.length;
  owner.setFeatureSettings({ showSegmentWinners: true });
  assert.equal(controller.handleSettingsChange('showSegmentWinners').rebuildScheduled, true);
  assert.equal(scene.repaints.length, 1, 'repainted at once from the last payload');
  clock.advance(100);
  controller.handleSettingsChange('showSegmentWinners');
  clock.advance(100);
  assert.equal(scene.calls.length, calls, 'a newer change restarts the 150 ms rebuild');
  clock.advance(60);
  assert.equal(scene.calls.length, calls + 1);
  assert.equal(scene.calls.at(-1).args.settings.showSegmentWinners, true, 'the rebuild asks for the winners');
  owner.setFeatureSettings({ percentileColoringEnabled: true });
  assert.equal(controller.handleSettingsChange('percentileColoringEnabled').rebuildScheduled, false);
  assert.equal(scene.repaints.at(-1).settings.percentileColoringEnabled, true);
  clock.advance(500);
  assert.equal(scene.calls.length, calls + 1, 'no rebuild for a painter setting');
});

test('waiting for the latest slow frame, warm-up and cancel', async () => {
  const { controller, scene, events } = makeController();
  controller.postTrackNewEvent({});
  const waiting = controller.waitForLatestSlowFrame({ timeoutMs: 0 });
  const later = controller.postTrackNewEvent({});
  scene.calls.at(-1).resolve({ status: 'presented', payload, result: { projection: { width: 1, height: 1 } } });
  const outcome = await waiting;
  assert.deepEqual([outcome.status, outcome.token], ['presented', later]);
  controller.postTrackNewEvent({});
  const cancelled = controller.postTrackNewCancel('close_all');
  assert.equal(events.at(-1).status, 'cancelled');
  assert.ok(cancelled > later);
  assert.equal((await controller.warmOpeningGeometryCacheNow({})).status, 'ready');
  const unstable = makeController({ sceneRuntime: { ...fakeScene(), preparePayload: async () => { throw new Error(TRACK_CORE_PAYLOAD_SUPERSEDED); } } });
  assert.equal((await unstable.controller.warmOpeningGeometryCacheNow({})).reason, 'opening_generation_unstable');
  const wind = controller.beginWindPreview({ windDeg: 10 });
  assert.equal(wind.started, false);
});

test('a settled frame pending or drawn at the canvas size makes a redraw for that size needless', async () => {
  const canvas = fakeCanvas();
  let rect = { left: 0, top: 0, width: 400, height: 300 };
  canvas.getBoundingClientRect = () => rect;
  const present = (call) => call.resolve({ status: 'presented', payload, result: { projection: { width: 400, height: 300 } } });
  const { controller, scene } = makeController({ canvas });
  assert.equal(controller.isViewportDrawn(), false, 'nothing drawn yet');
  controller.postTrackNewEvent({});
  assert.equal(controller.isViewportDrawn(), true, 'the pending frame has this size');
  present(scene.calls.at(-1));
  await tick();
  assert.equal(controller.isViewportDrawn(), true);
  controller.postTrackNewFastPreviewEvent({});
  assert.equal(controller.isViewportDrawn(), true, 'a fast pass keeps the settled frame');
  rect = { ...rect, width: 500 };
  await tick();
  assert.equal(controller.isViewportDrawn(), false, 'a wider box');
  controller.resizeIfNeeded(true);
  controller.postTrackNewEvent({});
  assert.equal(controller.isViewportDrawn(), true);
  controller.postTrackNewCancel('test');
  assert.equal(controller.isViewportDrawn(), false, 'the cancelled frame never came');
  controller.postTrackNewEvent({});
  scene.calls.at(-1).resolve({ status: 'error', error: new Error('x') });
  await tick();
  assert.equal(controller.isViewportDrawn(), false, 'nor did the failed one');
  controller.postTrackNewEvent({});
  present(scene.calls.at(-1));
  await tick();
  canvas.width = 1000;
  assert.equal(controller.isViewportDrawn(), false, 'the canvas itself resized (and cleared)');
  controller.postTrackNewEvent({});
  present(scene.calls.at(-1));
  await tick();
  controller.handleShellToggle(false);
  assert.equal(controller.isViewportDrawn(), false, 'a hidden window clears its canvas');
});

test('input: wheel and button zooms, pinch limits and line thickness', () => {
  const { controller } = makeController();
  const requested = [];
  const flushed = [];
  const input = createTrackNewInteractionEventsConfigRuntime({ controller, cameraRender: { request: (r) => requested.push(r), flush: (r) => flushed.push(r) } });
  controller.setViewSnapshot({ autoFit: false, zoom: 1 });
  input.onWheel({ deltaY: 5, clientX: 200, clientY: 150, preventDefault() {} });
  assert.equal(controller.getViewSnapshot().zoom, 0.89);
  input.onZoomIn();
  assert.ok(Math.abs(controller.getViewSnapshot().zoom - 0.89 * 1.12) < 1e-12);
  assert.deepEqual([requested, flushed], [['wheel'], ['zoom_in']]);
  controller.setViewSnapshot({ autoFit: false, zoom: 40 });
  input.onTouchStart({ touches: [{ clientX: 0, clientY: 0 }, { clientX: 10, clientY: 0 }] });
  input.onTouchMove({ touches: [{ clientX: 0, clientY: 0 }, { clientX: 20, clientY: 0 }], preventDefault() {} });
  assert.equal(controller.getViewSnapshot().zoom, 64);
  assert.equal(requested.at(-1), 'pinch');
  assert.equal(input.onThicknessUp(), 2.2);
  assert.equal(input.onThicknessChange({ target: { value: '9' } }), 8);
  assert.equal(input.onThicknessInput({ target: { value: '0.1' } }), 0.8);
});

test('camera: zooming an automatic view freezes it from the painter projection', async () => {
  const { controller, scene, clock } = makeController();
  controller.postTrackNewEvent({});
  const projection = { width: 400, height: 300, scale: 2, pixelsPerMeter: 2, centerXM: 10, centerYM: 20, minX: -90, maxX: 110, minY: -55, maxY: 95, zoom: 1,
    camera: { minimumViewSpanM: 1 } };
  scene.calls.at(-1).resolve({ status: 'presented', payload, result: { projection } });
  await tick();
  const zoomed = controller.applyZoomAtPoint(2);
  assert.deepEqual([zoomed.autoFit, zoomed.zoom, zoomed.pixelsPerMeter, zoomed.centerXM, zoomed.centerYM], [false, 2, 4, 10, 20]);
  assert.deepEqual(zoomed.manualBoundsHint, { explicitBounds: { minX: -90, maxX: 110, minY: -55, maxY: 95 } });
  controller.postTrackNewEvent({});
  assert.deepEqual(scene.calls.at(-1).args.viewState, controller.getViewSnapshot(), 'the next request carries the manual view');
  clock.advance(100);
  assert.equal(controller.toggleTrackNewAutoZoomShortcut().autoFit, true);
});

test('map underlay: a ready map repaints under the tracks, a failed one leaves the sea colour and says so', async () => {
  const mapped = { ...payload, mapUnderlay: { enabled: true, zoom: 12, source: { label: 'Test', attribution: '&copy; Test' },
    tiles: [{ url: 'http://127.0.0.1:1/1/2/3.png', cacheKey: 'k', patches: [] }] } };
  const requests = [];
  for (const [answer, status] of [[{ status: 'ready', key: 'm', bitmap: {}, attribution: '© Test' }, 'ready'], [{ status: 'error', reason: 'map_tile_http_0' }, 'error']]) {
    const mapRuntime = { prepareProjectionMap: async (request) => { requests.push(request); return answer; }, dispose() {} };
    const { controller, scene } = makeController({ mapRuntime });
    controller.postTrackNewEvent({});
    scene.calls.at(-1).resolve({ status: 'presented', payload: mapped, result: { projection: { width: 400, height: 300, pixelsPerMeter: 2, centerXM: 1, centerYM: 2 } } });
    await tick();
    await tick();
    assert.deepEqual(controller.getMapStatus(), { status, reason: answer.reason ?? null, available: true });
    assert.equal(scene.repaints.length, status === 'ready' ? 1 : 0);
    if (status === 'ready') assert.deepEqual(scene.repaints[0].mapUnderlay, { bitmap: {}, attribution: '© Test' });
  }
  assert.deepEqual([requests[0].projection, requests[0].seaColor, requests[0].tileDirectory.zoom], [{ pixelsPerMeter: 2, centerXM: 1, centerYM: 2 }, '#0b2536', 12]);
});

test('picking the nearest track point and report snapshots', async () => {
  const level = { pointCount: 3, columns: { x: Float32Array.from([0, 10, 20]), y: Float32Array.from([0, 0, 10]), ts: Float64Array.from([1000, 2000, 3000]) } };
  const picked = { logs: [{ identity: { logId: 'boat' }, selectedSourcePointCount: 3, lods: [level] }],
    mapUnderlay: { enabled: false, localProjection: { referenceLat: 50, referenceLon: 8, metersPerLat: 111000, metersPerLon: 71000, rotationDeg: 0 } } };
  const snapshots = [];
  const scene = { ...fakeScene(), renderSnapshot: async (args) => { snapshots.push(args); return { token: 1, bitmap: null, projection: null }; } };
  const { controller } = makeController({ sceneRuntime: scene });
  controller.postTrackNewEvent({});
  scene.calls.at(-1).resolve({ status: 'presented', payload: picked, result: { projection: { width: 400, height: 300, pixelsPerMeter: 2, centerXM: 10, centerYM: 0 } } });
  await tick();
  // Point 2 (20, 10) sits at screen (220, 130).
  const hit = controller.pickPoint(223, 128);
  assert.deepEqual([hit.logId, hit.timestampMs], ['boat', 3000]);
  assert.ok(Math.abs(hit.lat - (50 + 10 / 111000)) < 1e-12 && Math.abs(hit.lon - (8 + 20 / 71000)) < 1e-12);
  assert.equal(controller.pickPoint(260, 40), null, 'nothing within 14 px');
  assert.equal(controller.pickPoint(226, 130, 1)?.logId, undefined, 'a radius below 2 counts as 2');
  await controller.renderSnapshotBitmap({ snapshotOverlay: { showValues: false }, width: 800 });
  assert.deepEqual([snapshots[0].purpose, snapshots[0].settings.showValues, snapshots[0].transparent, snapshots[0].width, snapshots[0].backgroundColor],
    ['snapshot', false, true, 800, '#0b2536']);
});

test('a payload on screen that the scene releases gives way to the scene\'s kept one, its picks with it', async () => {
  const level = { pointCount: 1, columns: { x: Float32Array.from([20]), y: Float32Array.from([10]), ts: Float64Array.from([3000]) } };
  const shown = { logs: [{ identity: { logId: 'boat' }, selectedSourcePointCount: 1, lods: [level] }], mapUnderlay: { enabled: false } };
  const kept = { logs: [], mapUnderlay: { enabled: false } };
  const listeners = new Set();
  let stopped = 0;
  const scene = { ...fakeScene(), getLastPayload: () => kept,
    onPayloadReleased: (fn) => { listeners.add(fn); return () => { stopped += 1; listeners.delete(fn); }; } };
  const { controller } = makeController({ sceneRuntime: scene });
  controller.postTrackNewEvent({});
  scene.calls.at(-1).resolve({ status: 'presented', payload: shown, result: { projection: { width: 400, height: 300, pixelsPerMeter: 2, centerXM: 10, centerYM: 0 } } });
  await tick();
  assert.equal(controller.pickPoint(220, 130)?.logId, 'boat');
  for (const fn of listeners) fn({ logs: [] });
  assert.equal(controller.getLastPayload(), shown, 'another payload released: the one on screen stays');
  for (const fn of listeners) fn(shown);
  assert.deepEqual([controller.getLastPayload(), controller.pickPoint(220, 130)], [kept, null]);
  controller.dispose();
  assert.equal(stopped, 1);
});

test('a frame turned by the wind: picks give the point\'s own place and places map back onto the canvas', async () => {
  // Local point (east 10 m, north 20 m) on a frame turned by 90 degrees sits at (-20, 10) on screen metres.
  const level = { pointCount: 1, columns: { x: Float32Array.from([-20]), y: Float32Array.from([10]), ts: Float64Array.from([1000]) } };
  const turned = { logs: [{ identity: { logId: 'boat' }, selectedSourcePointCount: 1, lods: [level] }],
    mapUnderlay: { enabled: false, localProjection: { referenceLat: 50, referenceLon: 8, metersPerLat: 111000, metersPerLon: 71000, rotationDeg: 90 } } };
  const { controller, scene } = makeController();
  controller.postTrackNewEvent({});
  scene.calls.at(-1).resolve({ status: 'presented', payload: turned, result: { projection: { width: 400, height: 300, pixelsPerMeter: 2, centerXM: 0, centerYM: 0 } } });
  await tick();
  const hit = controller.pickPoint(160, 130);
  assert.ok(Math.abs(hit.lat - (50 + 20 / 111000)) < 1e-9 && Math.abs(hit.lon - (8 + 10 / 71000)) < 1e-9, JSON.stringify(hit));
  const back = controller.latLonToCanvasPoint(hit.lat, hit.lon);
  assert.ok(Math.abs(back.x - 160) < 1e-6 && Math.abs(back.y - 130) < 1e-6, JSON.stringify(back));
});
