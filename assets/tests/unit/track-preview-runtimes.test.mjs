// The track window's preview runtimes with fakes: the leg preview (delayed request, two cached
// payloads, clearing by a normal repaint, failures) and the wind drag preview (unwrapped angles,
// release and settle, wind mismatch, timeout).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createDayLegPreviewRuntime, dayLegPreviewStatusText } from '../../js/windows/track-new/day-leg-preview-runtime.js';
import { createTrackNewWindPreviewRuntime, windDeltaDeg } from '../../js/windows/track-new/wind-preview-runtime.js';
import { createFakeDocument } from './support/fake-dom.mjs';

function fakeScheduler() {
  let time = 0;
  let next = 1;
  const timers = new Map();
  return {
    setTimeout(fn, ms) { const id = next++; timers.set(id, { fn, at: time + ms }); return id; },
    clearTimeout(id) { timers.delete(id); },
    get pending() { return timers.size; },
    now: () => time,
    async advance(ms) {
      const end = time + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        time = due[1].at;
        due[1].fn(time);
        await new Promise((r) => setImmediate(r));
      }
      time = end;
      await new Promise((r) => setImmediate(r));
    },
  };
}

function legPreviewHarness({ fail = false } = {}) {
  const scheduler = fakeScheduler();
  const requests = [];
  // Payloads with bytes of their own, as the payload runtime decodes them; `hold` keeps the answers back.
  const made = [];
  const forgotten = [];
  const held = { hold: false, answers: [] };
  const paints = [];
  const statuses = [];
  const debug = [];
  let invalidations = 0;
  const qualification = { state: 1 };
  const canvas = { hidden: true, attributes: {}, setAttribute(k, v) { this.attributes[k] = v; } };
  const runtime = createDayLegPreviewRuntime({
    scheduler, canvas,
    normalScene: {
      getLastPayload: () => ({ purpose: 'settled' }),
      getLastResult: () => ({ camera: { zoom: 2, centerXM: 10, centerYM: 20, pixelsPerMeter: 3 } }),
      getLastPaintArgs: () => ({ windAngleDeg: 45, viewport: { widthPx: 10 } }),
      createDetachedRequest: (args, epoch) => ({ ...args, epoch }),
    },
    payloadRuntime: {
      async prepare(request) {
        requests.push(request);
        if (fail) throw new Error('no legs here');
        if (held.hold) await new Promise((go) => held.answers.push(go));
        made.push({ purpose: 'leg-preview', timeWindow: { fromTsMs: 1, toTsMs: 2 }, logs: [{}], packedBytes: new Uint8Array(8), ownedByCore: true,
          legPreview: { scopeLabel: 'Leg 2', memberships: [{ logId: 'a' }, { logId: 'a' }, { logId: 'b' }], boats: [{ logId: 'a' }] } });
        return made.at(-1);
      },
      invalidate() { invalidations += 1; },
    },
    painter: { paint(payload, options) { paints.push(options); return { diagnostics: { lodNumber: 0 }, camera: { zoom: 2 } }; },
      forget: (payload) => forgotten.push(payload) },
    buildSelectionRequest: () => ({ selection: 'now' }),
    getQualification: () => qualification,
    isTrackVisible: () => true,
    isChooserVisible: () => true,
    onStatus: (status) => statuses.push(status),
    debug: (line) => debug.push(line),
  });
  return { runtime, scheduler, requests, paints, statuses, debug, canvas, qualification, invalidations: () => invalidations, made, forgotten, held };
}

test('leg preview: one delayed request for repeated pointing, the same view, painted as a preview', async () => {
  const h = legPreviewHarness();
  h.runtime.preview(2);
  await h.scheduler.advance(30);
  h.runtime.preview(2);
  assert.equal(h.requests.length, 0);
  await h.scheduler.advance(60);
  assert.equal(h.requests.length, 1);
  const [request] = h.requests;
  assert.equal(request.purpose, 'leg-preview');
  assert.equal(request.legPreviewValue, '2');
  assert.equal(request.legPreviewKind, 'ordinary');
  assert.equal(request.legPreviewSelectionJson, '{"selection":"now"}');
  assert.deepEqual(request.viewState, { mode: 'manual', zoom: 2, centerXM: 10, centerYM: 20, pixelsPerMeter: 3 });
  assert.equal(request.windAngleDeg, 45);
  assert.deepEqual(h.paints[0], { windAngleDeg: 45, viewport: { widthPx: 10 }, purpose: 'leg-preview', timeWindow: { fromTsMs: 1, toTsMs: 2 },
    transient: false, legPreview: true });
  assert.equal(h.canvas.hidden, false);
  assert.equal(dayLegPreviewStatusText(h.statuses.at(-1), 'Leg 2 upwind'), 'Track preview · Leg 2 upwind · Leg 2');
  const state = h.runtime.getState();
  assert.deepEqual(state.diagnostics.membershipLogIds, ['a', 'b']);
  assert.equal(state.diagnostics.membershipCount, 3);
  assert.equal(state.timings.cached, false);
  // Pointing again at the shown leg with the same qualification does nothing.
  h.runtime.preview(2);
  assert.equal(h.scheduler.pending, 0);
  // A day episode id asks for a day preview.
  h.runtime.preview('day:2024-05-01');
  await h.scheduler.advance(60);
  assert.equal(h.requests.at(-1).legPreviewKind, 'day');
});

test('leg preview: two cached payloads, a third evicts the oldest; a normal repaint clears and empties the cache', async () => {
  const h = legPreviewHarness();
  for (const id of [1, 2, 1, 3, 1]) {
    h.runtime.preview(id);
    await h.scheduler.advance(60);
  }
  // 1, 2 requested; 1 cached; 3 evicts 1; 1 requested again.
  assert.deepEqual(h.requests.map((r) => r.legPreviewValue), ['1', '2', '3', '1']);
  assert.equal(h.runtime.getState().cacheSize, 2);
  h.runtime.preview(2);
  h.runtime.onNormalPaint();
  await h.scheduler.advance(100);
  assert.equal(h.requests.length, 4, 'the pending preview is cancelled');
  assert.equal(h.runtime.getState().cacheSize, 0);
  assert.equal(h.invalidations(), 1);
  assert.equal(h.canvas.hidden, true);
  assert.equal(h.statuses.at(-1), null);
});

test('leg preview: a payload leaving the cache or coming too late for it is forgotten and released; the one shown stays', async () => {
  const h = legPreviewHarness();
  const released = () => h.made.map((p) => p.packedBytes.byteLength === 0);
  for (const id of [1, 2, 3]) {
    h.runtime.preview(id);
    await h.scheduler.advance(60);
  }
  assert.deepEqual([released(), h.forgotten], [[true, false, false], [h.made[0]]], '1 evicted by 3, which is shown');
  h.held.hold = true;
  h.runtime.preview(4);
  await h.scheduler.advance(60);
  h.runtime.preview(2);
  h.held.answers.splice(0).forEach((go) => go());
  await h.scheduler.advance(0);
  assert.deepEqual(released(), [true, false, false, true], 'the answer for 4 came after the pointer left');
  h.held.hold = false;
  await h.scheduler.advance(60);
  assert.equal(h.requests.length, 4, '2 from the cache');
  h.runtime.onNormalPaint();
  assert.deepEqual(released(), [true, true, true, true]);
  assert.equal(h.forgotten.length, 4);
});

test('leg preview: a failure clears and reports the preview unavailable; a changed qualification drops the answer', async () => {
  const h = legPreviewHarness({ fail: true });
  h.runtime.preview(4);
  await h.scheduler.advance(60);
  assert.deepEqual(h.statuses.at(-1), { id: '4', unavailable: true });
  assert.equal(dayLegPreviewStatusText(h.statuses.at(-1)), 'No preview available');
  assert.deepEqual(h.debug, ['day_leg_preview unavailable reason=no legs here']);

  const g = legPreviewHarness();
  g.runtime.preview(5);
  await g.scheduler.advance(59);
  g.qualification.state = 2;
  await g.scheduler.advance(1);
  assert.equal(g.paints.length, 1, 'the qualification read when the run starts');
  g.runtime.clear({ invalidate: true });
  g.runtime.preview('');
  assert.equal(g.runtime.getState().id, null);
});

function windHarness() {
  const scheduler = fakeScheduler();
  const doc = createFakeDocument();
  const frames = [];
  const perf = [];
  const logs = [];
  const host = doc.createElement('div');
  const contexts = new Map();
  const originalCreate = doc.createElement.bind(doc);
  doc.createElement = (tag) => {
    const element = originalCreate(tag);
    if (tag === 'canvas') {
      const ctx = { save() {}, restore() {}, setTransform() {}, clearRect() {}, drawImage(b) { (ctx.images ??= []).push(b); }, fillText() {},
        beginPath() {}, moveTo() {}, lineTo() {}, stroke() {}, fill() {}, closePath() {}, fillRect() {}, measureText: () => ({ width: 10 }) };
      contexts.set(element, ctx);
      element.getContext = () => ctx;
    }
    element.style ??= {};
    return element;
  };
  const runtime = createTrackNewWindPreviewRuntime({
    documentRef: doc, viewport: host, now: scheduler.now,
    requestAnimationFrame: (fn) => { frames.push(fn); return frames.length; },
    cancelAnimationFrame: (id) => { frames[id - 1] = null; },
    setTimeout: scheduler.setTimeout, clearTimeout: scheduler.clearTimeout,
    emitPerf: (event) => perf.push(event), log: (...args) => logs.push(args),
  });
  const runFrames = async (count, stepMs = 16) => {
    for (let i = 0; i < count; i += 1) {
      await scheduler.advance(stepMs);
      const pending = frames.map((f, k) => [f, k]).filter(([f]) => f);
      for (const [f, k] of pending) {
        frames[k] = null;
        f(scheduler.now());
      }
    }
  };
  const bitmap = (name) => ({ name, closed: false, close() { this.closed = true; } });
  const bundle = (windDeg) => ({ world: bitmap('world'), grid: bitmap('grid'), path: bitmap('path'), width: 400, height: 300, scaleFactor: 1, windDeg, gridStepM: 50 });
  return { runtime, scheduler, perf, logs, runFrames, bundle, host };
}

test('wind preview: cold until primed; a drag over north turns the picture 20 degrees, not 340', async () => {
  const h = windHarness();
  assert.deepEqual(h.runtime.beginWindPreview({ windDeg: 10 }), { started: false, reason: 'prepared_cold' });
  const b = h.bundle(350);
  assert.deepEqual(h.runtime.acceptSettledWindFrame({ bundle: b, windDeg: 350, token: 7 }), { accepted: true, primed: true });
  assert.equal(b.world.closed && b.grid.closed && b.path.closed, true);
  assert.equal(h.runtime.beginWindPreview({ windDeg: 350, source: 'pointer' }).started, true);
  for (const wind of [355, 0, 5, 10]) h.runtime.updateWindPreview({ windDeg: wind });
  const update = h.runtime.updateWindPreview({ windDeg: 10 });
  assert.equal(update.targetDeltaDeg, 20);
  await h.runFrames(60);
  const snapshot = h.runtime.getWindPreviewSnapshot();
  assert.equal(snapshot.phase, 'dragging');
  assert.equal(snapshot.displayedWindDeg - snapshot.baselineWindDeg, 20);
  assert.equal(snapshot.framePending, false);
  const layer = h.host.childNodes[0];
  const world = layer.childNodes[0];
  assert.equal(world.style.transform, 'rotate(-20deg)');
  assert.equal(layer.style.display, 'block');
  assert.equal(windDeltaDeg(350, 10), 20);
  assert.equal(windDeltaDeg(10, 190), 180);
  assert.equal(windDeltaDeg(190, 10), 180);
});

test('wind preview: a settled frame within 0.51 degrees of the release fades in; others are dropped', async () => {
  const h = windHarness();
  h.runtime.acceptSettledWindFrame({ bundle: h.bundle(30), windDeg: 30 });
  h.runtime.beginWindPreview({ windDeg: 40 });
  assert.deepEqual(h.runtime.acceptSettledWindFrame({ bundle: h.bundle(40), windDeg: 40 }), { accepted: false, reason: 'drag_active' });
  assert.deepEqual(h.runtime.releaseWindPreview({ windDeg: 45 }), { released: true, session: 1, windDeg: 45 });
  assert.equal(h.runtime.getWindPreviewSnapshot().phase, 'awaiting_settle');
  assert.deepEqual(h.runtime.acceptSettledWindFrame({ bundle: h.bundle(45.6), windDeg: 45.6 }), { accepted: false, reason: 'wind_mismatch' });
  assert.deepEqual(h.runtime.acceptSettledWindFrame({ bundle: h.bundle(45.4), windDeg: 45.4 }), { accepted: true, crossfading: true });
  assert.equal(h.runtime.getWindPreviewSnapshot().phase, 'crossfading');
  await h.scheduler.advance(105);
  const snapshot = h.runtime.getWindPreviewSnapshot();
  assert.equal(snapshot.phase, 'primed');
  assert.equal(snapshot.baselineWindDeg, 45.4);
  assert.deepEqual(h.perf.map((e) => e.status).filter((s) => s !== 'presented'),
    ['primed', 'began', 'stale_drop', 'released', 'stale_drop', 'settled']);
  assert.equal(h.logs.length, 0, 'no settle timeout after the settled frame');
});

test('wind preview: without a settled frame the release times out after 3 s and keeps waiting; cancel resets', async () => {
  const h = windHarness();
  h.runtime.acceptSettledWindFrame({ bundle: h.bundle(0), windDeg: 0 });
  h.runtime.updateWindPreview({ windDeg: 12.34 });
  h.runtime.releaseWindPreview({});
  await h.scheduler.advance(2999);
  assert.equal(h.logs.length, 0);
  await h.scheduler.advance(1);
  assert.deepEqual(h.logs, [['wind preview settle timeout wind=12.3', 'WARN', 'wind_preview_timeout']]);
  assert.equal(h.runtime.getWindPreviewSnapshot().phase, 'awaiting_settle');
  assert.equal(h.runtime.cancelWindPreview('user'), true);
  assert.equal(h.runtime.getWindPreviewSnapshot().phase, 'primed');
  assert.equal(h.runtime.cancelWindPreview('user', { clearPrepared: true }), false);
  assert.equal(h.runtime.getWindPreviewSnapshot().phase, 'cold');
  h.runtime.dispose();
  assert.equal(h.host.childNodes.length, 0);
});

test('benchmark start-up: nothing without a configured run; one shared run; a failed load may be tried again', async () => {
  const { createTrackBenchmarkStartupRuntime, TRACK_BENCHMARK_FACTORY } = await import('../../js/windows/track-new/benchmark-startup-runtime.js');
  const page = {};
  let loads = 0;
  let runs = 0;
  let config = { enabled: false };
  const startup = createTrackBenchmarkStartupRuntime({
    globalObj: page,
    desktopCalculations: { getTrackBenchmarkConfig: async () => config },
    loadScript: async () => {
      loads += 1;
      if (loads === 1) throw new Error('script 404');
      page[TRACK_BENCHMARK_FACTORY] = () => ({ runIfRequested: async (c) => { runs += 1; return { experiment: c.experimentName }; } });
    },
  });
  assert.equal(await startup.runIfRequested(), null);
  assert.equal(loads, 0);
  assert.equal(await createTrackBenchmarkStartupRuntime({ globalObj: {}, desktopCalculations: {} }).runIfRequested(), null);
  config = { enabled: true, experimentName: 'fleet' };
  await assert.rejects(startup.runIfRequested(), /script 404/);
  const [a, b] = [startup.runIfRequested(), startup.runIfRequested()];
  assert.equal(a, b);
  assert.deepEqual(await a, { experiment: 'fleet' });
  assert.equal(runs, 1);
  assert.equal(loads, 2);
  const missing = createTrackBenchmarkStartupRuntime({ globalObj: {}, desktopCalculations: { getTrackBenchmarkConfig: () => ({ enabled: true }) },
    loadScript: () => {} });
  await assert.rejects(missing.runIfRequested(), /^Error: Track benchmark factory did not register$/);
});

test('benchmark runtime: fast-path p95 per fleet size, failures as texts, the result written under a safe name', async () => {
  await import('../../js/windows/track-new/benchmark-runtime.js');
  const { p95, safeBenchmarkName, trackBenchmarkFailures } = globalThis.TillerwiseTrackBenchmark;
  assert.equal(p95([5, 1, 3, 2, 4, Number.NaN]), 5);
  assert.equal(p95(Array.from({ length: 100 }, (_, i) => i + 1)), 95);
  assert.equal(p95([]), null);
  assert.equal(safeBenchmarkName('../fleet run 1'), 'fleet_run_1');
  assert.equal(safeBenchmarkName(''), 'run');
  const summary = { dispatchP95Ms: 6, lookupP95Ms: 1.5, drawP95Ms: 3, presentGapP95Ms: 21 };
  assert.deepEqual(trackBenchmarkFailures(summary, { inputToFastP95Ms: 10 }, 24, {}), ['fast present gap p95 21.00 ms exceeds 20 ms']);
  assert.equal(trackBenchmarkFailures(summary, {}, 3, {}).length, 4);
  assert.deepEqual(trackBenchmarkFailures(summary, {}, 3, { maxFastDispatchP95Ms: 10, maxFastLookupP95Ms: 2, maxFastDrawP95Ms: 5, maxFastPresentGapP95Ms: 30 }), []);

  const written = [];
  const stages = [];
  const listeners = {};
  let time = 0;
  const runtime = globalThis.createTillerwiseTrackBenchmarkRuntime({
    now: () => time,
    sleep: async (ms) => { time += ms; },
    fetch: async (url) => ({
      json: async () => ({ defaultFixture: 'fleet', fixtures: { fleet: { files: ['a.nmea', 'b.nmea'] } } }),
      arrayBuffer: async () => new TextEncoder().encode(url).buffer,
    }),
    postProgress: async (record) => stages.push(record.stage),
    findCatalogEntry: async () => null,
    importFiles: async (files) => files.map((f) => f.name),
    openLogs: async () => {},
    getOpenLogCount: () => 2,
    onFrameEvent: (fn) => { listeners.frame = fn; return () => { listeners.frame = null; }; },
    onFastFrame: (fn) => { listeners.fast = fn; return () => {}; },
    openTrackWindow: async () => listeners.frame({ contractName: 'TillerwiseTrackFrameEvent', contractVersion: 1, status: 'presented' }),
    moveTime: async () => listeners.fast({ dispatchMs: 1, lookupMs: 0.5, drawMs: 1, presentGapMs: 5, inputToFastMs: 30 }),
    writeResult: async (name, text) => written.push([name, JSON.parse(text)]),
  });
  assert.equal(await runtime.runIfRequested({ enabled: false }), null);
  const result = await runtime.runIfRequested({ enabled: true, experimentName: 'base line', moveCount: 4, pausedMoveCount: 2, expectedLogCount: 2 });
  assert.equal(result.fast.count, 5);
  assert.deepEqual(result.failures, ['paused input to fast presentation p95 30.00 ms exceeds 20 ms']);
  assert.equal(written[0][0], 'track-benchmark-fleet-base_line.json');
  assert.ok(['start', 'fixtures_fetched', 'import_done', 'track_window_open_done', 'move_done', 'result_written'].every((s) => stages.includes(s)));
  assert.equal(listeners.frame, null, 'frame events unhooked');
  // A frame event of another contract fails the run, which still writes its result.
  const failing = globalThis.createTillerwiseTrackBenchmarkRuntime({
    sleep: async () => {}, fetch: async () => ({ json: async () => ({ fixtures: { f: { files: [] } } }) }), postProgress: async () => {},
    importFiles: async () => [], openLogs: async () => {}, onFrameEvent: (fn) => { listeners.frame = fn; return () => {}; },
    openTrackWindow: async () => listeners.frame({ contractName: 'Other', contractVersion: 1 }), writeResult: async (name, text) => written.push([name, JSON.parse(text)]),
  });
  const failed = await failing.runIfRequested({ enabled: true });
  assert.deepEqual(failed.failures, ['Expected TillerwiseTrackFrameEvent/v1']);
  assert.equal(written.at(-1)[0], 'track-benchmark-f-run.json');
});

test('benchmark page services: one fast frame per presented fast pass after a move, timed from the move and the transient paint', async () => {
  const { createTrackBenchmarkPageServices } = await import('../../js/windows/track-new/benchmark-page-services.js');
  let clock = 100;
  const paints = new Set();
  const frames = new Set();
  const moves = [];
  const view = { endInput: { value: '0' }, refresh() {}, setPercents: (s, e, reason) => moves.push(['set', s, e, reason]) };
  const coordinator = { setPointerActive: (on) => moves.push(['pointer', on]), handleMove: (reason) => moves.push(['move', reason]), handleRelease: (r) => moves.push(['release', r]) };
  const services = createTrackBenchmarkPageServices({
    root: { performance: { now: () => clock } },
    trackWindow: { onPaint: (l) => (paints.add(l), () => paints.delete(l)), onFrameEvent: (l) => (frames.add(l), () => frames.delete(l)) },
    getTimeSlider: () => ({ getView: () => view, coordinator }),
  });
  const fast = [];
  services.onFastFrame((f) => fast.push(f));
  const paint = (diagnostics, transient) => { for (const l of paints) l(diagnostics, { transient }); };
  const frame = (event) => { for (const l of frames) l(event); };

  frame({ pass: 'fast', status: 'presented' });
  assert.equal(fast.length, 0, 'no frame without a move');
  await services.moveTime(0.5, { reason: 'benchmark:move' });
  assert.equal(view.endInput.value, '50');
  clock = 104;
  paint({ totalMs: 3, lookupMs: 1, drawMs: 2, lodNumber: 1 }, false);
  paint({ totalMs: 3, lookupMs: 1, drawMs: 2, lodNumber: 2 }, true);
  clock = 106;
  frame({ pass: 'slow', status: 'presented' });
  frame({ pass: 'fast', status: 'superseded' });
  frame({ pass: 'fast', status: 'presented' });
  frame({ pass: 'fast', status: 'presented' });
  assert.deepEqual(fast, [{ dispatchMs: 1, lookupMs: 1, drawMs: 2, presentGapMs: 2, inputToFastMs: 6, lodNumber: 2 }]);
  await services.releaseTime();
  assert.deepEqual(moves.map((m) => m[0]), ['pointer', 'move', 'pointer', 'release']);
  assert.deepEqual(moves[2], ['pointer', false]);
});
