import assert from 'node:assert/strict';
import { test } from 'node:test';

import { resolveTimeSliderRangeChange, TIME_RANGE_INTERACTION, createTimeSliderTimezoneRuntime } from '../../js/services/time-slider/range-change.js';
import { chooseThumbForPct, createTimeSliderThumbInteraction } from '../../js/services/time-slider/thumb-interaction.js';
import {
  createTimeSliderRenderCoordinator, parseTokenFromReason, TIME_RANGE_CHANGED_MESSAGE,
} from '../../js/services/time-slider/render-coordinator.js';
import { TillerwiseTrackFrameEventContract as FRAMES } from '../../js/shared/contracts/frame-event-contract.js';

test('range changes, unlocked and locked', () => {
  const interaction = TIME_RANGE_INTERACTION;
  for (const [args, expected] of [
    [{ start: 0.2, end: 0.6, changed: 'start', target: 0.9 }, { start: 0.6, end: 0.6, lockedSpan: 0 }],
    [{ start: 0.2, end: 0.6, changed: 'start', target: -1 }, { start: 0, end: 0.6, lockedSpan: 0.6 }],
    [{ start: 0.2, end: 0.6, changed: 'end', target: 0.1 }, { start: 0.2, end: 0.2, lockedSpan: 0 }],
    [{ start: 0.2, end: 0.6, changed: 'end', target: 5 }, { start: 0.2, end: 1, lockedSpan: 0.8 }],
    [{ domainMin: 0, domainMax: 100, start: 20, end: 50, changed: 'end', target: 10, isLocked: true, lockedSpan: 30, interaction },
      { start: 0, end: 10, lockedSpan: 10 }],
    [{ domainMin: 0, domainMax: 100, start: 20, end: 50, changed: 'end', target: 80, isLocked: true, interaction }, { start: 50, end: 80, lockedSpan: 30 }],
    [{ domainMin: 0, domainMax: 100, start: 20, end: 50, changed: 'start', target: 30, isLocked: true, interaction }, { start: 30, end: 50, lockedSpan: 20 }],
    [{ domainMin: 0, domainMax: 100, start: 'x', end: Number.NaN, changed: 'end', target: 40, isLocked: true, lockedSpan: -5, interaction },
      { start: 40, end: 40, lockedSpan: 0 }],
  ]) assert.deepEqual(resolveTimeSliderRangeChange(args), expected, JSON.stringify(args));
  assert.throws(() => resolveTimeSliderRangeChange({ domainMin: 5, domainMax: 5 }), /Time slider domain must be increasing/);
  for (const bad of [undefined, { ...interaction, lockedEndThumb: 'resize-start-fixed' }, { ...interaction, contractVersion: 2 }]) {
    assert.throws(() => resolveTimeSliderRangeChange({ start: 0.1, end: 0.2, changed: 'start', target: 0, isLocked: true, interaction: bad }),
      { message: 'TillerwiseTimeRangeInteraction/v1 is missing or unsupported' });
  }
});

test('display time zones: most open logs win; on a tie a real zone beats a UTC-like one', () => {
  const runtime = createTimeSliderTimezoneRuntime({
    getLogTimeZone: (entry) => entry.zone,
    isUtcLikeTimeZoneName: (zone) => /^(utc|gmt|etc\/utc|z)$/i.test(zone),
    normalizeTimeZoneName: (zone) => (typeof zone === 'string' ? zone.trim() : ''),
  });
  for (const [zones, expected] of [
    [[], 'UTC'],
    [['Europe/Paris', 'UTC', 'Europe/Paris'], 'Europe/Paris'],
    [['UTC', 'America/New_York'], 'America/New_York'],
    [['America/New_York', 'UTC'], 'America/New_York'],
    [['Europe/Paris', 'America/New_York'], 'Europe/Paris'],
    [['UTC', 'UTC', 'Asia/Tokyo'], 'UTC'],
    [[undefined, ' '], 'UTC'],
  ]) assert.equal(runtime.chooseDisplayTimeZone(zones.map((zone) => ({ zone }))), expected, zones.join(','));
  assert.throws(() => createTimeSliderTimezoneRuntime({ getLogTimeZone() {} }), { message: 'Time slider timezone runtime requires isUtcLikeTimeZoneName' });
});

// A DOM just large enough for the thumb interaction: a 200 px track at x = 100.
class FakeElement extends EventTarget {
  constructor(ownerDocument) {
    super();
    this.style = {};
    this.value = '0';
    this.ownerDocument = ownerDocument;
    this.captured = [];
  }
  getBoundingClientRect() { return { left: 100, width: 200, top: 0, height: 20 }; }
  setPointerCapture(id) { this.captured.push(id); }
  releasePointerCapture() {}
}

function fakeSlider({ start = 20, end = 60, locked = false, clock = { t: 0 }, ...extra } = {}) {
  const view = new EventTarget();
  const doc = { defaultView: view };
  const container = new FakeElement(doc);
  const startInput = new FakeElement(doc);
  const endInput = new FakeElement(doc);
  startInput.value = String(start);
  endInput.value = String(end);
  const calls = [];
  const interaction = createTimeSliderThumbInteraction({
    container, startInput, endInput, isLocked: () => locked,
    onSync: (thumb) => calls.push(['sync', thumb]),
    onMove: (reason) => calls.push(['move', reason]),
    onRelease: (reason) => calls.push(['release', reason]),
    onPointerActiveChange: (active) => calls.push(['pointer', active]),
    platformServices: { clock: { nowMs: () => clock.t } },
    ...extra,
  });
  const fire = (target, type, props = {}) => {
    const event = new Event(type, { cancelable: true });
    Object.assign(event, props);
    target.dispatchEvent(event);
    return event;
  };
  return { interaction, container, startInput, endInput, view, calls, fire, clock };
}

test('thumb choice, stacking at the overlap epsilon, and no interaction without elements', () => {
  for (const [p, s, e, thumb] of [[10, 20, 60, 'start'], [50, 20, 60, 'end'], [40, 20, 60, 'start'], [40.01, 20, 60, 'end'], [30, 30, 30, 'start'], [31, 30, 30, 'end']]) {
    assert.equal(chooseThumbForPct(p, s, e), thumb, `${p} ${s} ${e}`);
  }
  assert.equal(createTimeSliderThumbInteraction({}), undefined);
  const { interaction, startInput, endInput, fire } = fakeSlider({ start: 50, end: 50.00005 });
  assert.deepEqual([startInput.style.zIndex, endInput.style.zIndex], ['3', '4'], 'overlapping: the last resolved thumb (end) is on top');
  fire(startInput, 'keydown', { key: 'ArrowLeft' });
  assert.deepEqual([startInput.style.zIndex, endInput.style.zIndex], ['3', '3'], 'apart: both at 3');
  startInput.value = '50.00015';
  endInput.value = '50.0002';
  interaction.refresh();
  assert.deepEqual([startInput.style.zIndex, endInput.style.zIndex], ['4', '3'], 'the start thumb was resolved last');
  endInput.value = '50.0003';
  interaction.refresh();
  assert.deepEqual([startInput.style.zIndex, endInput.style.zIndex], ['3', '3'], 'more than the epsilon apart');
  fire(endInput, 'pointerdown', { pointerId: 1, clientX: 200 });
  assert.deepEqual([startInput.style.zIndex, endInput.style.zIndex], ['3', '4'], 'the active thumb is on top');
});

test('overlapping thumbs: a drag picks its thumb by direction past the threshold; a click after it is ignored for 350 ms', () => {
  const { startInput, endInput, container, view, calls, fire, clock } = fakeSlider({ start: 50, end: 50 });
  fire(endInput, 'pointerdown', { pointerId: 7, clientX: 200 });
  assert.deepEqual(container.captured, [7]);
  fire(view, 'pointermove', { pointerId: 7, clientX: 199.8 });
  fire(view, 'pointermove', { pointerId: 8, clientX: 150 });
  assert.deepEqual([startInput.value, endInput.value], ['50', '50'], 'a 0.1 % drag moves nothing');
  fire(view, 'pointermove', { pointerId: 7, clientX: 199.4 });
  assert.equal(Number(startInput.value), 49.7);
  assert.equal(endInput.value, '50');
  fire(view, 'pointermove', { pointerId: 7, clientX: 180 });
  assert.equal(Number(startInput.value), 40);
  clock.t = 1000;
  fire(view, 'pointerup', { pointerId: 7, clientX: 180 });
  assert.deepEqual(calls, [['pointer', true], ['sync', 'start'], ['move', 'time:slider_start'], ['sync', 'start'], ['move', 'time:slider_start'],
    ['pointer', false], ['release', 'time:slider_release']]);
  calls.length = 0;
  clock.t = 1349;
  fire(container, 'click', { clientX: 280 });
  assert.deepEqual(calls, [], 'clicks are suppressed for 350 ms');
  clock.t = 1350;
  fire(container, 'click', { clientX: 280 });
  assert.deepEqual(calls, [['sync', 'end'], ['move', 'time:slider_click_end'], ['release', 'time:slider_click_end:release']]);
  assert.equal(Number(endInput.value), 90);

  const right = fakeSlider({ start: 50, end: 50 });
  right.fire(right.startInput, 'pointerdown', { pointerId: 2, clientX: 200 });
  right.fire(right.view, 'pointermove', { pointerId: 2, clientX: 200.6 });
  assert.equal(Number(right.endInput.value), 50.3);
  assert.equal(right.startInput.value, '50');
  const locked = fakeSlider({ start: 50, end: 50, locked: true });
  locked.fire(locked.endInput, 'pointerdown', { pointerId: 3, clientX: 200 });
  assert.deepEqual(locked.calls, [['pointer', true]], 'locked: a native drag of the pressed thumb');
  locked.fire(locked.endInput, 'change');
  locked.fire(locked.endInput, 'pointerup');
  assert.deepEqual(locked.calls, [['pointer', true], ['pointer', false], ['release', 'time:slider_release']], 'one release per gesture');
  locked.fire(locked.container, 'click', { clientX: 120 });
  assert.equal(locked.calls.length, 3, 'the click that ends a native drag is no jump');
});

test('keys move a thumb by their step and release at once; modifiers and empty logs are ignored', () => {
  const { startInput, endInput, calls, fire } = fakeSlider({ start: 20, end: 60 });
  for (const [key, thumb, expected] of [['ArrowRight', 'start', 20.01], ['ArrowDown', 'start', 20], ['PageUp', 'end', 70], ['PageDown', 'end', 60],
    ['Home', 'start', 0], ['End', 'end', 100], ['ArrowUp', 'end', 100]]) {
    const input = thumb === 'start' ? startInput : endInput;
    const event = fire(input, 'keydown', { key });
    assert.equal(Number(input.value), expected, key);
    assert.equal(event.defaultPrevented, true);
  }
  assert.deepEqual(calls.slice(0, 3), [['sync', 'start'], ['move', 'time:slider_key_start'], ['release', 'time:slider_release']]);
  assert.equal(calls.filter((c) => c[0] === 'release').length, 7);
  calls.length = 0;
  fire(startInput, 'keydown', { key: 'Home', ctrlKey: true });
  fire(startInput, 'keydown', { key: 'a' });
  assert.deepEqual(calls, []);
  const empty = fakeSlider({ hasPoints: () => false });
  empty.fire(empty.startInput, 'keydown', { key: 'Home' });
  empty.fire(empty.container, 'click', { clientX: 150 });
  empty.fire(empty.startInput, 'pointerdown', { pointerId: 1, clientX: 150 });
  assert.deepEqual(empty.calls, []);
});

// Fake timers and animation frames for the coordinator.
function fakeClock() {
  let t = 0;
  let nextId = 1;
  const timers = new Map();
  const frames = new Map();
  return {
    now: () => t,
    scheduler: {
      setTimeout: (fn, ms) => { const id = nextId++; timers.set(id, { at: t + Math.max(0, ms), fn }); return id; },
      clearTimeout: (id) => timers.delete(id),
    },
    requestAnimationFrame: (fn) => { const id = nextId++; frames.set(id, fn); return id; },
    cancelAnimationFrame: (id) => frames.delete(id),
    frame() {
      const due = [...frames.values()];
      frames.clear();
      due.forEach((fn) => fn());
    },
    async advance(ms) {
      const end = t + ms;
      for (;;) {
        const next = [...timers.entries()].sort((a, b) => a[1].at - b[1].at)[0];
        if (!next || next[1].at > end) break;
        timers.delete(next[0]);
        t = next[1].at;
        await next[1].fn();
        await new Promise((r) => setImmediate(r));
      }
      t = end;
      await new Promise((r) => setImmediate(r));
    },
    pendingTimers: () => timers.size,
  };
}

function makeCoordinator({ visible = { track: true, graph: true, table: true, polar: false }, dirty = [], selection } = {}) {
  const clock = fakeClock();
  const requests = [];
  const logs = [];
  const selections = [];
  const cancels = [];
  const registry = {
    request: (key, payload) => { requests.push({ key, ...payload, at: clock.now() }); return { status: 'accepted', value: {}, completion: null }; },
    isVisible: (key) => visible[key] === true,
    getKeysForPhase: (phase) => (phase === 'settled-analysis' ? ['table', 'polar'] : []),
    consumeDirtyKeys: () => dirty.splice(0),
  };
  const coordinator = createTimeSliderRenderCoordinator({
    windowRefreshRegistry: registry, trackFrameEventContract: FRAMES,
    platformServices: { scheduler: clock.scheduler, profiler: { now: clock.now } },
    requestAnimationFrame: clock.requestAnimationFrame, cancelAnimationFrame: clock.cancelAnimationFrame,
    getTrackNewSnapshot: () => ({ canvas: {}, pointCount: 10, width: 0, height: 300, revision: 4, signature: 'sig' }),
    cancelTrackNew: (why) => cancels.push(['track', why]),
    cancelGraph: (why) => cancels.push(['graph', why]),
    refreshSelectionForTimeCoordinator: selection ?? (async (args) => { selections.push(args); }),
    markSecondaryWindowsDirty: () => logs.push('dirty'),
    debugLog: (line, level) => logs.push(`${level} ${line}`),
  });
  return { coordinator, clock, requests, logs, selections, cancels };
}

test('three moves in one animation frame give one fast track request, for the third token; the settled work follows after 500 ms', async () => {
  const { coordinator, clock, requests, selections } = makeCoordinator({ visible: { track: true, graph: false, table: true, polar: false } });
  coordinator.handleMove('time:slider_end');
  coordinator.handleMove('time:slider_end');
  coordinator.handleMove('time:slider_end');
  clock.frame();
  const fast = requests.filter((r) => r.key === 'track');
  assert.equal(fast.length, 1);
  assert.equal(fast[0].reason, 'time:slider_end|tsc:t3|track_fast');
  assert.deepEqual([fast[0].fastPreviewOnly, fast[0].pipelineToken, fast[0].width, fast[0].eventType], [true, 3, 1, 'time-change']);
  await clock.advance(499);
  assert.equal(selections.length, 0);
  await clock.advance(1);
  assert.deepEqual(selections, [{ token: 3, reason: 'time:slider_end|tsc:t3|selection' }]);
  assert.deepEqual(requests.filter((r) => r.key === 'table').map((r) => r.reason), ['time:slider_end|tsc:t3|settled']);
  assert.equal(requests.some((r) => r.key === 'polar'), false, 'hidden windows are not asked');
  assert.equal(parseTokenFromReason('x|TSC:t12|graph_fast'), 12);
  assert.equal(parseTokenFromReason('xtsc:t12'), null);
});

test('a new move cancels running draws and re-arms the settled timers; a held pointer defers them to the release', async () => {
  const { coordinator, clock, requests, selections, logs, cancels } = makeCoordinator();
  coordinator.handleMove();
  clock.frame();
  coordinator.onTrackNewFrameEvent(FRAMES.create({ status: 'presented', pass: 'fast', token: 7, pipelineToken: 1 }));
  await clock.advance(30);
  assert.equal(requests.filter((r) => r.key === 'graph').length, 1, 'the graph followed the presented track frame');
  await clock.advance(100);
  assert.equal(requests.filter((r) => r.reason?.endsWith('track_slow')).length, 1, 'the track refinement ran 48 ms after the fast frame');
  await clock.advance(300);
  coordinator.handleMove('time:slider_start');
  assert.deepEqual(cancels.at(-1), ['track', 'new move token=2'], 'the running slow track pass is cancelled');
  await clock.advance(400);
  assert.equal(selections.length, 1);
  assert.equal(selections[0].token, 1, 'the first settle ran for token 1 only');
  await clock.advance(200);
  assert.deepEqual(selections.map((s) => s.token), [1, 2]);
  const slowGraph = requests.filter((r) => r.reason?.endsWith('graph_slow'));
  assert.equal(slowGraph.at(-1).reason, 'time:slider_start|tsc:t2|graph_slow');

  coordinator.setPointerActive(true);
  coordinator.handleMove('time:slider_end');
  clock.frame();
  assert.ok(logs.includes('dirty'));
  const graphsBefore = requests.filter((r) => r.key === 'graph').length;
  await clock.advance(2000);
  assert.equal(selections.length, 2, 'no settle while the pointer is held');
  assert.equal(requests.filter((r) => r.key === 'graph').length, graphsBefore, 'no fast graph pass while dragging with the track visible');
  coordinator.handleRelease('time:slider_release');
  await clock.advance(500);
  assert.deepEqual(selections.map((s) => s.token), [1, 2, 3]);
  assert.ok(logs.some((l) => l.startsWith('WARN Time coordinator cancel | window=track | reason=new move token=2')));
});

test('waitForSettledSelection resolves with the settle and fails after a newer move; a failing refresh is logged and the draws go on', async () => {
  const { coordinator, clock } = makeCoordinator();
  coordinator.handleMove();
  const waiting = coordinator.waitForSettledSelection();
  await clock.advance(500);
  await waiting;
  coordinator.handleMove();
  const stale = coordinator.waitForSettledSelection();
  coordinator.handleMove();
  await assert.rejects(stale, { message: TIME_RANGE_CHANGED_MESSAGE });

  const failing = makeCoordinator({ selection: async () => { throw new Error('boom'); } });
  failing.coordinator.handleRelease();
  failing.coordinator.handleMove();
  await failing.clock.advance(500);
  assert.ok(failing.logs.some((l) => l === 'WARN Time coordinator Selection refresh failed | token=1 | msg=boom'));
  assert.ok(failing.requests.some((r) => r.key === 'table'));
  assert.throws(() => createTimeSliderRenderCoordinator({}), { message: 'Time slider render coordinator requires the window refresh registry' });
  assert.throws(() => createTimeSliderRenderCoordinator({ windowRefreshRegistry: { request() {}, isVisible() {}, getKeysForPhase() {}, consumeDirtyKeys() {} } }),
    { message: 'Time slider render coordinator requires TillerwiseTrackFrameEvent/v1' });
  assert.throws(() => coordinator.onTrackNewFrameEvent({ pass: 'fast', pipelineToken: 1 }), { message: 'Expected TillerwiseTrackFrameEvent/v1' });
});

test('a programmatic change with selection first draws only after the selection refresh', async () => {
  const order = [];
  const { coordinator, clock, requests } = makeCoordinator({ selection: async () => { order.push('selection'); } });
  const done = coordinator.handleProgrammaticChange('time:leg', { selectionFirst: true });
  clock.frame();
  assert.equal(requests.filter((r) => r.reason?.includes('fast')).length, 0);
  await done;
  assert.deepEqual(order, ['selection']);
  assert.deepEqual(requests.map((r) => r.reason), ['time:leg|tsc:t1|track_slow', 'time:leg|tsc:t1|graph_slow']);
  await clock.advance(600);
  assert.deepEqual(order, ['selection'], 'the settled timers do not refresh the same token again');
});

test('settled passes yielded to a caller that redraws: skipped once it has, armed again when it has not, newer moves unaffected', async () => {
  const settledOf = (requests) => requests.filter((r) => /\|(graph_slow|settled)$/.test(r.reason ?? '')).map((r) => r.reason);
  const redrawn = makeCoordinator();
  redrawn.coordinator.handleProgrammaticChange('time:log-open');
  redrawn.clock.frame();
  const resume = redrawn.coordinator.yieldSettledPasses();
  const waiting = redrawn.coordinator.waitForSettledSelection();
  await redrawn.clock.advance(2000);
  resume(true);
  await redrawn.clock.advance(2000);
  await waiting;
  assert.deepEqual(redrawn.selections.map((s) => s.token), [1], 'a waiter still gets the settled selection');
  assert.deepEqual(settledOf(redrawn.requests), []);
  assert.ok(redrawn.requests.some((r) => r.reason === 'time:log-open|tsc:t1|graph_fast'), 'the fast passes still ran');
  redrawn.coordinator.handleMove('time:slider_end');
  await redrawn.clock.advance(500);
  assert.deepEqual(settledOf(redrawn.requests), ['time:slider_end|tsc:t2|graph_slow', 'time:slider_end|tsc:t2|settled']);

  const notRedrawn = makeCoordinator();
  notRedrawn.coordinator.handleProgrammaticChange('time:log-open');
  const giveBack = notRedrawn.coordinator.yieldSettledPasses();
  await notRedrawn.clock.advance(1000);
  giveBack(false);
  giveBack(true);
  await notRedrawn.clock.advance(500);
  assert.deepEqual(settledOf(notRedrawn.requests), ['time:log-open|tsc:t1|graph_slow', 'time:log-open|tsc:t1|settled']);

  // Passes whose timers fired and wait on the selection refresh do not draw once yielded.
  let finish;
  const pending = makeCoordinator({ selection: () => new Promise((done) => { finish = done; }) });
  pending.coordinator.handleProgrammaticChange('time:log-open');
  await pending.clock.advance(500);
  const resumePending = pending.coordinator.yieldSettledPasses();
  finish();
  await pending.clock.advance(100);
  resumePending(true);
  await pending.clock.advance(1000);
  assert.deepEqual(settledOf(pending.requests), []);
});

test('windows that are not built yet are not visible to the coordinator', async () => {
  const { restrictRegistryToBuiltWindows } = await import('../../js/services/time-slider/render-coordinator.js');
  const asked = [];
  const registry = {
    request: (key) => { asked.push(key); return { status: 'accepted', key }; },
    isVisible: () => true,
    getKeysForPhase: () => ['table', 'buttons'],
    consumeDirtyKeys: () => ['graph', 'buttons'],
  };
  const restricted = restrictRegistryToBuiltWindows(registry, ['buttons']);
  assert.deepEqual([restricted.isVisible('graph'), restricted.isVisible('buttons')], [false, true]);
  assert.deepEqual(restricted.request('graph', {}), { status: 'hidden', key: 'graph' });
  assert.equal(restricted.request('buttons', {}).status, 'accepted');
  assert.deepEqual(asked, ['buttons']);
  assert.deepEqual(restricted.getKeysForPhase('settled-analysis'), ['buttons']);
  assert.deepEqual(restricted.consumeDirtyKeys(), ['buttons']);
});
