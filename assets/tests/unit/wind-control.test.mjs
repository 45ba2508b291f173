// The wind control's page runtimes with a fake clock and animation frames: the input's settle
// delays, steps and status, the recalculation's generations (supersession at each stage, work
// asked while logs load, the two core-refusal messages), the point-mode signature, the
// port/starboard pairs, the held effects of an opening and the wind effects' completeness.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createWindInputRuntime, createWindEventsBinder, settleReasonFor } from '../../js/app/wind/wind-input-runtime.js';
import { createWindRecalcStateRuntime } from '../../js/app/wind/wind-recalc-state.js';
import { createWindRecalcRuntime, WIND_FAILED_RECOVERABLE, WIND_FAILED_RELOAD } from '../../js/app/wind/wind-recalc-runtime.js';
import { createPointModeRegistryRuntime, pointModeSignature, toBaseMetricKey } from '../../js/app/wind/point-mode-registry.js';
import { buildPortStarboardPairs, createPortstarboardPairRuntime } from '../../js/app/wind/portstarboard-pairs.js';
import { createInitialWindEffectCoordinator } from '../../js/app/wind/initial-wind-effects.js';
import { windCalculationProfileLines, windCalculationProfiles } from '../../js/app/wind/wind-profile-lines.js';
import { createWindPipelineMutationEffects } from '../../js/services/mutations/mutation-effect-adapters.js';
import { createMutationEffectRunner } from '../../js/services/mutations/mutation-effect-runner.js';
import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';

// Timers and animation frames that run only when the test advances the clock.
function fakeClock() {
  let now = 0;
  let seq = 0;
  const timers = new Map();
  const frames = new Map();
  const clock = {
    now: () => now,
    setTimeout: (fn, ms) => { seq += 1; timers.set(seq, { fn, at: now + Math.max(0, ms) }); return seq; },
    clearTimeout: (id) => timers.delete(id),
    requestAnimationFrame: (fn) => { seq += 1; frames.set(seq, fn); return seq; },
    cancelAnimationFrame: (id) => frames.delete(id),
    frame() {
      const due = [...frames.values()];
      frames.clear();
      due.forEach((fn) => fn(now));
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const next = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!next) break;
        timers.delete(next[0]);
        now = next[1].at;
        next[1].fn();
      }
      now = end;
    },
  };
  return clock;
}

function inputHarness({ openLogs = true } = {}) {
  const doc = createFakeDocument();
  const el = (tag) => doc.body.appendChild(doc.createElement(tag));
  const elements = { slider: el('input'), stepDown: el('button'), stepUp: el('button'), readout: el('span'), status: el('span'),
    swdReadout: el('span'), swdButton: el('button'), swdEndButtons: [el('button'), el('button')], sgpReadout: el('span'),
    sgpButton: el('button'), sgpGroup: el('span') };
  elements.slider.value = '0';
  const clock = fakeClock();
  const scheduled = [];
  const previews = [];
  const state = createWindRecalcStateRuntime();
  const input = createWindInputRuntime({
    elements, state, schedule: async (options) => scheduled.push(options), hasOpenLogs: () => openLogs,
    trackPreview: { update: (w, s) => previews.push(['update', w, s]), release: (w) => previews.push(['release', w]), cancel: (r) => previews.push(['cancel', r]) },
    ...clock,
  });
  const unbind = createWindEventsBinder({ elements, input });
  return { doc, elements, clock, scheduled, previews, state, input, unbind };
}

test('the input settles 140 ms after a step, 40 ms after a release and at once on a change; a burst settles once', () => {
  const h = inputHarness();
  h.elements.stepUp.click();
  assert.equal(h.elements.slider.value, '1');
  assert.equal(h.elements.status.hidden, false);
  assert.equal(h.elements.status.textContent, 'Updating\u2026');
  h.clock.frame();
  h.clock.advance(139);
  assert.equal(h.scheduled.length, 0);
  h.clock.advance(1);
  assert.deepEqual(h.scheduled.map((o) => o.reason), ['wind:settle_after_wind:step']);
  assert.equal(h.elements.status.hidden, true);

  // A drag: nothing settles while the pointer is down; the release settles once, 40 ms later.
  h.elements.slider.dispatchEvent(new FakeEvent('pointerdown'));
  for (let v = 10; v < 60; v += 1) {
    h.elements.slider.value = String(v);
    h.elements.slider.dispatchEvent(new FakeEvent('input'));
  }
  h.clock.frame();
  h.clock.advance(1000);
  assert.equal(h.scheduled.length, 1);
  assert.deepEqual(h.previews.at(-1), ['update', 59, 'pointer']);
  h.doc.dispatchEvent(new FakeEvent('pointerup'));
  h.clock.frame();
  h.clock.advance(39);
  assert.equal(h.scheduled.length, 1);
  h.clock.advance(1);
  assert.equal(h.scheduled.length, 2);
  assert.equal(h.scheduled[1].reason, settleReasonFor('wind:slider_input'));
  assert.equal(h.scheduled[1].reason, 'wind:settle_after_wind:slider_input');
  assert.equal(h.scheduled[1].postRenderMode, 'wind-staged');

  // A change event replaces a pending settle and settles at once.
  h.elements.slider.value = '200';
  h.elements.slider.dispatchEvent(new FakeEvent('input'));
  h.elements.slider.dispatchEvent(new FakeEvent('change'));
  h.clock.frame();
  h.clock.advance(0);
  assert.deepEqual(h.scheduled.slice(2).map((o) => o.reason), ['wind:slider_change']);
  h.clock.advance(500);
  assert.equal(h.scheduled.length, 3);
  h.unbind();
});

test('a step up from 359 gives 0, values that are not numbers change nothing, and steps drop the track preview', () => {
  const h = inputHarness();
  h.input.commitInput(359, 'wind:input_commit');
  h.elements.stepUp.click();
  assert.equal(h.input.getWind(), 0);
  assert.equal(h.elements.readout.textContent, '0\u00b0T');
  h.elements.stepDown.click();
  assert.equal(h.input.getWind(), 359);
  for (const bad of ['', 'abc', NaN, Infinity, null, undefined]) assert.equal(h.input.commitInput(bad), false);
  assert.equal(h.input.getWind(), 359);
  assert.ok(h.previews.every(([kind]) => kind === 'cancel'));
  // Without open logs the status stays hidden while a settle waits.
  const idle = inputHarness({ openLogs: false });
  idle.elements.stepUp.click();
  assert.equal(idle.elements.status.hidden, true);
});

test('the SWD readouts show the suggestion, its reason and the SailGP value', () => {
  let values = { swd: null, diagnostics: { reason: 'not_requested' } };
  const h = inputHarness();
  const input = createWindInputRuntime({ elements: h.elements, schedule: async () => {}, hasSailGpLogs: () => true,
    swd: { getValues: () => values }, ...h.clock });
  input.syncSuggestionUi();
  assert.equal(h.elements.swdReadout.textContent, 'SWD: Calculating\u2026');
  assert.equal(h.elements.swdButton.title, 'Calculate a wind suggestion for the current selection');
  assert.equal(h.elements.sgpGroup.hidden, false);
  assert.equal(h.elements.sgpReadout.textContent, 'SGP SWD: -');
  values = { swd: 62.6, swdGp: 63.2, confidence: 0.81, orientationSource: 'heel', diagnostics: { reason: 'ok' } };
  input.syncSuggestionUi();
  assert.equal(h.elements.swdReadout.textContent, 'SWD: 63\u00b0T');
  assert.equal(h.elements.swdReadout.title, 'SWD v2 confidence 81%; orientation heel');
  assert.equal(h.elements.sgpButton.title, 'Apply SailGP suggested wind');
  assert.deepEqual(h.elements.swdEndButtons.map((b) => b.hidden), [true, true]);
  values = { swd: null, diagnostics: { reason: 'one_tack' } };
  input.syncSuggestionUi();
  assert.equal(h.elements.swdReadout.textContent, 'SWD: \u2013');
  assert.equal(h.elements.swdReadout.title, 'SWD v2 unavailable: one_tack');
});

test('an estimate that knows only its axis shows both ends and applies the one the user picks', () => {
  const h = inputHarness();
  for (const orientationSource of ['anchor', 'ambiguous_default']) {
    const values = { swd: 89.9, axisDeg: 89.9, confidence: 0.32, orientationSource, diagnostics: { reason: 'ok' } };
    const input = createWindInputRuntime({ elements: h.elements, schedule: async (o) => h.scheduled.push(o), ...h.clock,
      swd: { getValues: () => values } });
    input.syncSuggestionUi();
    assert.equal(h.elements.swdReadout.textContent, 'SWD: 90\u00b0T or 270\u00b0T?', orientationSource);
    assert.equal(h.elements.swdButton.hidden, true);
    assert.deepEqual(h.elements.swdEndButtons.map((b) => [b.hidden, b.textContent]), [[false, '90\u00b0T'], [false, '270\u00b0T']]);
    assert.equal(input.applySuggestedEnd(1), true);
    assert.equal(input.getWind(), 270);
    h.clock.frame();
    h.clock.advance(0);
    assert.equal(h.scheduled.at(-1).reason, 'wind:suggest');
  }
});

test('an applied suggestion commits its wind at once; a long press and a changed wind apply nothing', async () => {
  const h = inputHarness();
  let longPress = false;
  let resets = [];
  const input = createWindInputRuntime({ elements: h.elements, state: h.state, schedule: async (o) => h.scheduled.push(o), ...h.clock,
    swd: {
      applySuggestion: async ({ resetSwdAction }) => {
        resets.push(resetSwdAction);
        return { windDeg: 224.6, recommendation: { swdDeg: 224.6 } };
      },
      consumeLongPressTrigger: () => longPress,
      setValues: () => {},
    } });
  assert.deepEqual(await input.events.handleSuggestClick(false), { applied: true, windDeg: 225 });
  h.clock.frame();
  h.clock.advance(0);
  assert.equal(h.scheduled.at(-1).reason, 'wind:suggest');
  assert.equal(input.getResetSwdAction(), false);
  longPress = true;
  assert.equal((await input.events.handleSuggestClick(false)).reason, 'long_press');
  longPress = false;
  await input.applySuggestedWind();
  assert.deepEqual(resets, [true, false]);
  input.commitInput(10, 'wind:step');
  await input.applySuggestedWind();
  assert.deepEqual(resets, [true, false, true], 'a wind change not made by a suggestion resets the anchors');
});

// A recalculation harness: the pipeline answers when the test says so.
function recalcHarness(overrides = {}) {
  const calls = [];
  const state = createWindRecalcStateRuntime();
  let wind = 0;
  let loading = false;
  const waits = [];
  const gate = () => new Promise((resolve) => waits.push(resolve));
  const deps = {
    state,
    getWindAngle: () => wind,
    isLogLoading: () => loading,
    pipeline: { run: async (args) => { calls.push(['run', args.windAngle, args.generation]); await gate(); return { ok: true, coreSettlement: {} }; } },
    settleSelectionForWind: async (w) => { calls.push(['selection', w]); await gate(); },
    autoDerived: { capturePreparedWork: () => ({}), acceptPreparedSettlement: () => true },
    resyncCrossLog: async () => calls.push(['crosslog']),
    redraw: (o) => calls.push(['redraw', o.reason]),
    showMessage: (text) => calls.push(['message', text]),
    setTimeout: (fn) => fn(),
    ...overrides,
  };
  return { runtime: createWindRecalcRuntime(deps), state, calls, setWind: (w) => { wind = w; }, setLoading: (v) => { loading = v; },
    release: async () => { await new Promise((r) => setImmediate(r)); waits.shift()?.(); await new Promise((r) => setImmediate(r)); } };
}

test('a newer wind cancels a recalculation at the stage it reached; the newer one settles', async () => {
  const h = recalcHarness();
  h.setWind(100);
  const first = h.runtime.schedule({ reason: 'wind:settle_after_wind:step' });
  await h.release(); // the pipeline answers
  h.setWind(101);
  const second = h.runtime.schedule({ reason: 'wind:settle_after_wind:step' });
  await h.release(); // the first's selection answers: superseded there
  assert.deepEqual(await first, { status: 'cancelled', stage: 'selection_settlement', token: 1 });
  await h.release();
  await h.release();
  const settled = await second;
  assert.equal(settled.status, 'settled');
  assert.equal(h.state.isSettled(settled.token), true);
  assert.equal(h.state.getSnapshot().settledWindAngle, 101);
  assert.ok(h.calls.some(([kind, reason]) => kind === 'redraw' && reason.startsWith('wind:')));
  assert.equal(h.state.isIdle(), true);

  // Superseded while the pipeline runs: the settlement never lands.
  const early = recalcHarness();
  early.setWind(5);
  const running = early.runtime.schedule({ reason: 'wind:step' });
  await new Promise((resolve) => setImmediate(resolve));
  early.setWind(6);
  await early.release();
  assert.equal((await running).stage, 'maneuver_dataset_generation');
});

test('work asked while logs load runs once they are in; the core refusals show their messages', async () => {
  const h = recalcHarness();
  h.setLoading(true);
  assert.deepEqual(await h.runtime.schedule({ reason: 'wind:step' }), { status: 'pending', reason: 'logs_loading' });
  h.setLoading(false);
  const resumed = h.runtime.resumeAfterLoad();
  for (let i = 0; i < 3; i += 1) await h.release();
  assert.equal((await resumed).status, 'settled');
  assert.equal(h.runtime.resumeAfterLoad(), null);

  for (const [recoverable, message] of [[true, WIND_FAILED_RECOVERABLE], [false, WIND_FAILED_RELOAD]]) {
    const failing = recalcHarness({ pipeline: { run: async () => { throw Object.assign(new Error('refused'), { coreWindSettlementFailure: true, recoverable }); } } });
    await assert.rejects(failing.runtime.schedule({ reason: 'wind:step' }), { message: 'refused' });
    assert.deepEqual(failing.calls.filter(([k]) => k === 'message'), [['message', message]]);
    assert.equal(failing.state.isInProgress(), false);
  }
  const other = recalcHarness({ pipeline: { run: async () => { throw new Error('no module'); } }, settleSelectionForWind: async () => {} });
  assert.equal((await other.runtime.schedule({ reason: 'wind:step' })).status, 'fallback');
  assert.deepEqual(other.calls.filter(([k]) => k === 'message'), [['message', 'Lean wind pipeline unavailable (no module); wind compute skipped']]);
  const empty = recalcHarness({ hasOpenLogs: () => false });
  assert.deepEqual(await empty.runtime.schedule({ reason: 'wind:step' }), { status: 'no_open_logs' });
  assert.deepEqual(empty.calls, [], 'without logs the core is not asked');
  // Only a redraw for a reason that is neither a wind, an opening nor a filter.
  const redraw = recalcHarness();
  assert.equal((await redraw.runtime.schedule({ reason: 'table:refresh' })).status, 'redrawn');
});

test('the recalculation state accepts only the current generation', async () => {
  const state = createWindRecalcStateRuntime();
  const token = state.invalidate();
  assert.equal(state.markSettled(token, 10), false, 'settling needs the maneuver dataset first');
  assert.equal(state.markManeuverDatasetReady(token + 1), false);
  assert.equal(state.markManeuverDatasetReady(token), true);
  assert.equal(state.markSettled(token, 10), true);
  state.setInProgress(true, token);
  const idle = state.waitForIdle();
  const newer = state.invalidate();
  assert.equal(state.finishActivity(newer), false);
  assert.equal(state.finishActivity(token), true);
  assert.equal((await idle).idle, true);
  assert.equal(state.rejectManeuverDatasetGeneration(token), true);
  assert.equal(state.isSettled(token), false);
});

test('point-mode keys and their signature; a registry change with the same signature schedules nothing', () => {
  assert.equal(toBaseMetricKey('Heel_WW travel'), 'heel_ww_');
  assert.equal(toBaseMetricKey('heelchrate'), 'heel');
  assert.equal(pointModeSignature(['heel_deg', 'heel', 'twa'], ['vmg']), 'windward:heel,heel_deg,twa|legwise:vmg');
  const scheduled = [];
  let table = ['bsp', 'TWA', 'vmg_target'];
  const registry = createPointModeRegistryRuntime({ getTableKeys: () => table, isWindwardKey: (k) => k === 'twa', isLegwiseKey: (k) => k === 'vmg_target',
    schedule: (o) => scheduled.push(o) });
  assert.deepEqual(registry.getRequiredWindwardKeys(), ['heel', 'heel_deg', 'twa']);
  assert.deepEqual(registry.getRequiredLegwiseKeys(), ['vmg', 'vmg_target']);
  assert.equal(registry.resolveWindowMetricLeanKey('TWA'), 'twa_windward');
  assert.equal(registry.resolveWindowMetricLeanKey('vmg_target'), 'vmg_target_legwise');
  assert.equal(registry.resolveWindowMetricLeanKey('twatravel'), 'twatravel');
  assert.equal(registry.scheduleRecalc(), true);
  table = ['TWA', 'bsp', 'vmg_target', 'divider'];
  assert.equal(registry.scheduleRecalc(), false);
  assert.deepEqual(scheduled, [{ reason: 'open:pointmode_registry_update', redrawPolar: false }]);
});

test('port/starboard pairs follow the naming rules; the SailGP leeward ride height is kept from one side', () => {
  assert.deepEqual(buildPortStarboardPairs(['Rudder_P', 'rudder_s', 'length_rh_p_mm', 'foil_port', 'foil stbd', 'but_x_p', 'but_x_s', 'lone_p']), [
    { portKey: 'foil_port', stbdKey: 'foil_stbd', wwKey: 'foil_ww', lwKey: 'foil_lw' },
    { portKey: 'length_rh_p_mm', stbdKey: 'length_rh_s_mm', wwKey: 'length_rh_ww_mm', lwKey: 'length_rh_lw_mm' },
    { portKey: 'rudder_p', stbdKey: 'rudder_s', wwKey: 'rudder_ww', lwKey: 'rudder_lw' },
  ]);
  const runtime = createPortstarboardPairRuntime({ getMetricKeys: () => ['a_p', 'a_s'] });
  assert.equal(runtime.rebuild(['x']).length, 1);
  runtime.reset();
  assert.deepEqual(runtime.getPairs(), []);
});

test('an opening holds its wind effects until its token flushes them; another token is stale', () => {
  const applied = [];
  let barrier = true;
  const coordinator = createInitialWindEffectCoordinator({ apply: (batch) => applied.push(batch), isBarrierActive: () => barrier });
  assert.equal(coordinator.deferCoreEvent({ mutationResults: [{ changed: true }] }), false, 'nothing is held before begin');
  coordinator.begin(4, { defer: true });
  assert.equal(coordinator.deferCoreEvent({ mutationResults: [{ changed: true, changedLogIds: ['b'] }, { changed: false }] }), true);
  assert.equal(coordinator.deferPipelineBatch({ effects: [{ type: 'needsRenderRefresh' }], changedLogIds: ['a'] }), true);
  assert.deepEqual(coordinator.flush(3), { stale: true, applied: 0 });
  assert.deepEqual(coordinator.cancel(3), { stale: true, dropped: 0 });
  assert.deepEqual(coordinator.flush(4), { stale: false, applied: 2, logIds: ['a', 'b'] });
  assert.equal(applied.length, 1);
  assert.equal(applied[0].results[1].synthetic, true);
  coordinator.begin(5, { defer: true });
  barrier = false;
  assert.equal(coordinator.deferCoreEvent({ mutationResults: [{ changed: true }] }), false, 'after the barrier effects apply at once');
  coordinator.begin(6, { defer: true });
  barrier = true;
  coordinator.deferCoreEvent({ mutationResults: [{ changed: true }] });
  assert.deepEqual(coordinator.cancel(6), { stale: false, dropped: 1 });
});

test('a changed wind batch whose effects leave a step out fails as incomplete', () => {
  const effects = createWindPipelineMutationEffects();
  const runner = createMutationEffectRunner();
  const seen = [];
  const callbacks = { refreshValuePresence: () => seen.push('presence'), invalidateSelection: () => seen.push('selection'), publishDebug: () => seen.push('debug') };
  const all = [{ type: 'needsRenderRefresh' }, { type: 'needsSelectionRefresh' }, { type: 'needsDebugPublish' }];
  effects.applyPipeline({ mutationEffectRunner: runner, batch: { mutationResults: [{ changed: true, effects: all }] }, callbacks });
  assert.deepEqual(seen, ['presence', 'selection', 'debug']);
  assert.throws(() => effects.applyPipeline({ mutationEffectRunner: runner, batch: { mutationResults: [{ changed: true, effects: all.slice(0, 1) }] }, callbacks }),
    { message: 'Wind pipeline mutation effects incomplete (invalidate_wind_selection,publish_wind_mutation_debug)' });
});

test('timing profiles of a settlement and its parts become grouped debug lines', () => {
  const profile = (operation, stages) => ({ code: 'wind_calculation_profile', message: JSON.stringify({ contractName: 'TillerwiseWindOperationTiming',
    contractVersion: 1, operation, totalMs: 12, accountedMs: 10, unattributedMs: 2, stages }) });
  const result = {
    diagnostics: [profile('settleAnalysisWind', [
      { stage: 'wind_base', values: [], logId: 'a', rows: 10, durationMs: 3, accounting: 'step', details: { x: 1 } },
      { stage: 'wind_base', values: [], logId: 'b', rows: 5, durationMs: 4, accounting: 'step', details: null },
      { stage: 'wind_base', values: [], logId: 'c', rows: 5, durationMs: 1, accounting: 'step', details: null },
      { stage: 'swd_source', values: [], logId: null, rows: 0, durationMs: 0, accounting: 'cached', details: null },
    ]), { code: 'other', message: '{}' }],
    windResult: { diagnostics: [profile('recomputeWind', []), { code: 'wind_calculation_profile', message: 'not json' }] },
  };
  const profiles = windCalculationProfiles(result);
  assert.deepEqual(profiles.map((p) => p.operation), ['settleAnalysisWind', 'recomputeWind']);
  const lines = windCalculationProfileLines(profiles[0], { reason: 'wind:step' });
  assert.ok(lines.some((line) => line.includes('stage=wind_base') && line.includes('log=fleet') && line.includes('rows=10') && line.includes('ms=5.000')), lines.join('\n'));
  assert.ok(lines.some((line) => line.includes('log=a') && line.includes('ms=3.000')));
  assert.match(lines.at(-1), /summary totalMs=12\.000 accountedMs=10\.000 unattributedMs=2\.000 .* cached=swd_source/);
});
