// The SWD panel's page runtimes: the policy's refresh outcomes and request keys, the requesters'
// intents, the filled series per log (a point holds for one interval), the fill's settings, the
// 550 ms long press that opens the popup and the watchdog that unlocks a stuck fill.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createSwdPolicyRuntime, swdSelectionKeys } from '../../js/app/wind/swd-policy-runtime.js';
import { createAppSwdRuntimeUtils, swdIntent } from '../../js/app/wind/swd-requests.js';
import { buildSwdSubsetSeries, normalizeSwdFillSettings, writeSwdSubsets } from '../../js/app/wind/swd-series.js';
import { createAppSwdFillRuntimeUtils, createAppSwdPopupRuntimeUtils, LONG_PRESS_MS } from '../../js/app/wind/swd-fill.js';
import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';

const tick = () => new Promise((resolve) => setImmediate(resolve));

test('a refresh waits for allowed analysis, open logs and a new key; a newer request makes an answer stale', async () => {
  let snapshot = { openLogCount: 2, openLogIds: ['a', 'b'], windAngle: 10, fromTs: 1000.4, toTs: 5000, pointsRevision: 3, automaticAnalysisAllowed: true };
  const asked = [];
  let answer = { swdDeg: 225.5, axisDeg: 45, confidence: 1.4, orientationSource: 'heel', diagnostics: { reason: 'ok' }, sailGpSwdDeg: 63 };
  let hold = null;
  const repaints = [];
  const policy = createSwdPolicyRuntime({
    readSnapshot: () => snapshot,
    recommend: async (s) => { asked.push(s.windAngle); if (hold) await hold; return answer; },
    repaint: (values) => repaints.push(values),
  });
  assert.equal(policy.getValues().diagnostics.reason, 'not_requested');
  snapshot = { ...snapshot, automaticAnalysisAllowed: false };
  assert.equal(await policy.refresh(), 'lifecycle_busy');
  snapshot = { ...snapshot, automaticAnalysisAllowed: true };
  assert.equal(await policy.refresh(), 'updated');
  assert.deepEqual([policy.getValues().swd, policy.getValues().confidence, policy.getValues().swdGp], [225.5, 1, 63]);
  assert.equal(await policy.refresh(), 'skipped_same_key', 'a redraw with unchanged inputs asks nothing');
  assert.equal(await policy.refresh({ force: true }), 'updated');
  snapshot = { ...snapshot, windAngle: 11 };
  assert.equal(await policy.refresh(), 'updated', 'one degree of wind is another question');
  assert.deepEqual(asked, [10, 10, 11]);

  // The key changes while the core answers: the answer is dropped and the next refresh asks again.
  let release;
  hold = new Promise((resolve) => { release = resolve; });
  snapshot = { ...snapshot, windAngle: 12 };
  const pending = policy.refresh();
  await tick();
  snapshot = { ...snapshot, windAngle: 13 };
  release();
  assert.equal(await pending, 'stale');
  hold = null;
  answer = { swdDeg: null, diagnostics: { reason: 'one_tack' } };
  assert.equal(await policy.refresh(), 'updated');
  assert.equal(policy.getValues().swdGp, null, 'an answer without a SailGP direction has none');
  policy.setValues({ swd: 7, swdGp: 64 });
  policy.setValues({ swd: 8 });
  assert.deepEqual([policy.getValues().swd, policy.getValues().swdGp], [8, 64], 'values set without their SailGP member keep it');

  snapshot = { ...snapshot, openLogCount: 0, openLogIds: [] };
  assert.equal(await policy.refresh(), 'no_open_logs');
  assert.equal(policy.getValues().diagnostics.reason, 'invalidated');
  snapshot = { ...snapshot, openLogCount: 1, openLogIds: ['a'], windAngle: 20 };
  const failing = createSwdPolicyRuntime({ readSnapshot: () => snapshot, recommend: async () => { throw new Error('core down'); } });
  assert.equal(await failing.refresh(), 'failed');
  assert.deepEqual(failing.getValues().diagnostics, { reason: 'calculation_failed', error: 'core down' });
  assert.ok(repaints.length > 0);
});

test('a scheduled refresh put off or overtaken by an application operation asks again once the operation has ended', async () => {
  let snapshot = { openLogCount: 1, openLogIds: ['a'], windAngle: 10, pointsRevision: 1, automaticAnalysisAllowed: false, operationId: 'open-1' };
  const timers = new Map();
  let seq = 0;
  const fire = async () => {
    const [id, timer] = [...timers][0];
    timers.delete(id);
    timer.fn();
    for (let i = 0; i < 5; i += 1) await tick();
  };
  let presented = null;
  const asked = [];
  const policy = createSwdPolicyRuntime({
    readSnapshot: () => snapshot,
    recommend: async (s) => { asked.push(s.windAngle); return { swdDeg: 200, orientationSource: 'heel', diagnostics: { reason: 'ok' } }; },
    waitForPresentationReady: () => presented,
    setTimeout: (fn, ms) => { seq += 1; timers.set(seq, { fn, ms }); return seq; },
    clearTimeout: (id) => timers.delete(id),
  });
  policy.scheduleRefresh({ reason: 'open:post_log_load', force: true });
  await fire();
  assert.equal(policy.getLastOutcome(), 'lifecycle_busy');
  assert.equal(timers.size, 1, 'asked again while the operation runs');
  await fire();
  assert.equal(timers.size, 1);
  snapshot = { ...snapshot, automaticAnalysisAllowed: true, operationId: null };
  await fire();
  assert.deepEqual([policy.getLastOutcome(), policy.getValues().swd, asked, timers.size], ['updated', 200, [10], 0]);

  // The operation begins while the refresh waits for the presentation: the answer is dropped, then asked for after it.
  let release;
  presented = new Promise((resolve) => { release = resolve; });
  snapshot = { ...snapshot, windAngle: 11 };
  policy.scheduleRefresh({ reason: 'draw' });
  await fire();
  snapshot = { ...snapshot, automaticAnalysisAllowed: false, operationId: 'open-2' };
  release();
  for (let i = 0; i < 5; i += 1) await tick();
  presented = null;
  assert.deepEqual([policy.getLastOutcome(), timers.size], ['stale', 1]);
  snapshot = { ...snapshot, automaticAnalysisAllowed: true, operationId: null };
  await fire();
  assert.deepEqual([policy.getLastOutcome(), asked, timers.size], ['updated', [10, 11], 0]);

  // A newer request replaces the one put off; a disposed policy asks nothing more.
  snapshot = { ...snapshot, automaticAnalysisAllowed: false, operationId: 'open-3', windAngle: 12 };
  policy.scheduleRefresh({ reason: 'draw' });
  await fire();
  policy.scheduleRefresh({ reason: 'wind:input_commit' });
  assert.equal(timers.size, 1);
  policy.dispose();
  assert.equal(timers.size, 0);
});

test('request keys name the revision, the time range, the filters and the rounded wind', () => {
  const keys = swdSelectionKeys({ pointsRevision: 4, fromTs: 10.6, toTs: 20.2, openLogIds: ['a', 'b'], windAngle: 359.6, selectedKey: 's', filterKey: 'f' });
  assert.equal(keys.periodKey, 'swd-period-v2|rev:4|from:11|to:20|race:all|leg:all|racelegs:0|logs:a,b');
  assert.equal(keys.filterKey, 's|f|off|atw|360');
  assert.equal(keys.requestKey, `rev:4|from:11|to:20|sel:${keys.stateKey}|swdsel:${keys.periodKey}|flt:${keys.filterKey}|race:all|leg:all|rl:0|spd:off|wind:0|polar:atw`);
});

test('the requesters send detached intents and answer what the core preferred', async () => {
  const sent = [];
  let result = { windDeg: 224, swdRecommendation: { swdDeg: 224.2, sailGpSwdDeg: null, diagnostics: { reason: 'ok' } }, swdSeries: [] };
  const requests = createAppSwdRuntimeUtils({
    applyIntent: async (intent) => { sent.push(intent); return { accepted: true, result }; },
    buildSelection: () => ({ timeRange: { fromTsMs: 1, toTsMs: 2 }, filters: { x: 1 }, options: { y: 2 }, legTypeLabels: [] }),
    getWind: () => 30,
  });
  assert.deepEqual(await requests.applySuggestion({ resetSwdAction: true }), { windDeg: 224, recommendation: result.swdRecommendation });
  assert.deepEqual(await requests.applySuggestion({ sailGp: true }), { windDeg: null, recommendation: result.swdRecommendation });
  assert.deepEqual(sent.map((i) => [i.reason, i.applySwd, i.applySailGpSwd, i.resetSwdAction, i.detached, i.commitWind, i.windDeg]), [
    ['wind:suggest', true, false, true, true, false, 30], ['wind:suggest_gp', false, true, true, true, false, 30]]);
  assert.deepEqual([sent[0].fromTsMs, sent[0].filters, sent[0].selectionOptions], [1, { x: 1 }, { y: 2 }]);
  const fill = await requests.fillSeries({ settings: { windowSec: 300, intervalSec: 10, maxDeviationDeg: 20 }, anchorDeg: -10 });
  assert.equal(fill.anchor, 350);
  assert.deepEqual(sent.at(-1).fillSwdSettings, { windowSec: 300, intervalSec: 10, maxDeviationDeg: 20 });
  await assert.rejects(requests.fillSeries({ settings: {}, anchorDeg: NaN }), { message: 'Fill SWD requires a valid wind anchor' });
  result = { windDeg: 0 };
  await assert.rejects(requests.fillSeries({ settings: {}, anchorDeg: 1 }), { message: 'Core did not return the calculated SWD series' });
  assert.equal(swdIntent('swd:recommend', null, NaN).windDeg, 0);
  await assert.rejects(createAppSwdRuntimeUtils({}).recommend(), { message: 'Canonical SWD is unavailable' });
});

test('a filled point holds for one interval: a row exactly one interval later has no SWD', () => {
  const times = [0, 5000, 9999, 10000, 15000, 20000, Number.NaN, 30000];
  const series = buildSwdSubsetSeries([{ ts: 20000, v: 370 }, { ts: 0, v: 100 }, { ts: 5000, v: Number.NaN }], times, { intervalMs: 10000 });
  assert.deepEqual(Array.from(series.idx), [0, 3, 5, 7]);
  assert.deepEqual(Array.from(series.ts), [0, 10000, 20000, 30000]);
  assert.deepEqual(Array.from(series.val).map((v) => (Number.isNaN(v) ? 'none' : v)), [100, 'none', 10, 'none']);
  assert.deepEqual(series.meta, { source: 'fill_swd', sparse: true, storageMode: 'sparse', commonScope: 'open_logs', fillIntervalMs: 10000 });
  assert.equal(series.length, 8);
  assert.equal(buildSwdSubsetSeries([{ ts: 0, v: 1 }], [0, 500, 999, 1000], { intervalMs: 0 }).idx.length, 2, 'the interval is at least one second');
  for (const [raw, expected] of [
    [{ intervalSec: 0 }, { windowSec: 300, intervalSec: 1, maxDeviationDeg: 20 }],
    [{ windowSec: 10 }, { windowSec: 30, intervalSec: 10, maxDeviationDeg: 20 }],
    [{ maxDeviationDeg: 45, windowSec: 'x' }, { windowSec: 300, intervalSec: 10, maxDeviationDeg: 20 }],
    [{ maxDeviationDeg: 0.2, intervalSec: 12.6 }, { windowSec: 300, intervalSec: 13, maxDeviationDeg: 1 }],
  ]) assert.deepEqual(normalizeSwdFillSettings(raw), expected);
});

test('the series goes into every open log with rows in one batch; a batch that changes nothing fails', async () => {
  const batches = [];
  const times = { a: Float64Array.from([0, 1000]), b: new Float64Array(0) };
  const write = (changed) => writeSwdSubsets([{ ts: 0, v: 5 }], {
    logIds: ['a', 'b'], getTimes: (id) => times[id], intervalMs: 1000,
    dispatchAtomic: async (list, options) => { batches.push({ list, options }); return { mutationResults: list.map(() => ({ changed })) }; },
  });
  const summary = await write(true);
  assert.deepEqual([summary.attempted, summary.changed, summary.skipped, summary.updatedCells], [1, 1, 1, 1]);
  assert.equal(batches[0].options.transactionId, 'write-swd-subsets');
  assert.deepEqual(batches[0].list[0].request.indexes, [0, 1]);
  await assert.rejects(write(false), { message: 'Atomic SWD subset replacement changed no open logs' });
});

test('a fill reports its counters, writes the series, and the watchdog unlocks a stuck one', async () => {
  const timers = [];
  let series = [];
  const written = [];
  const values = [];
  const fill = createAppSwdFillRuntimeUtils({
    requests: { fillSeries: async () => ({ series, stats: { windows: 4, kept: series.length, skipOutsideAnchor: 3, skipOneTack: 1, skipFewPoints: 0 } }) },
    getWind: () => 200,
    writeSubsets: async (points, intervalMs) => { written.push(intervalMs); return { mutationResults: [{ changed: true }] }; },
    applyEffects: () => ({ renderRan: true }),
    setValues: (v) => values.push(v),
    setTimeout: (fn, ms) => timers.push({ fn, ms }) && timers.length, clearTimeout: () => {},
  });
  assert.equal((await fill.fill({})).status, 'empty');
  assert.equal(fill.getStatus(), 'Fill SWD: no valid v2 windows; existing SWD kept (anchor:200deg +/-20deg, outside-anchor:3, one-tack:1, low-points:0).');
  series = [{ ts: 1000, v: 201, confidence: 0.5 }, { ts: 2000, v: 202, confidence: 0.7 }];
  assert.equal((await fill.fill({ intervalSec: 5 })).status, 'filled');
  assert.deepEqual(written, [5000]);
  assert.match(fill.getStatus(), /^Fill SWD v2 done \(w:300s i:5s anchor:200deg max-from-slider:20deg; keep:2\/4; outside-anchor:3; one-tack:1\)$/);
  assert.deepEqual([values[0].swd, values[0].orientationSource], [202, 'fill_slider_anchor']);
  assert.equal(fill.summaryLine((ts) => String(ts)), `${fill.getStatus()} | points: 2 (1000 -> 2000)`);

  const stuck = createAppSwdFillRuntimeUtils({ requests: { fillSeries: () => new Promise(() => {}) }, getWind: () => 1,
    setTimeout: (fn, ms) => timers.push({ fn, ms }) && timers.length, clearTimeout: () => {} });
  stuck.fill({});
  assert.equal(stuck.isRunning(), true);
  assert.equal((await stuck.fill({})).status, 'busy');
  timers.filter((t) => t.ms === 30000).at(-1).fn();
  assert.equal(stuck.isRunning(), false);
  assert.equal(stuck.getStatus(), 'Fill SWD: auto-unlocked (watchdog).');
  const noWind = createAppSwdFillRuntimeUtils({ requests: {}, getWind: () => NaN, setTimeout: () => 0, clearTimeout: () => {} });
  await noWind.fill({});
  assert.equal(noWind.getStatus(), 'Fill SWD failed: Fill SWD requires a valid slider wind anchor');
});

test('a 550 ms press of the suggest button opens the popup and its click applies nothing', () => {
  const doc = createFakeDocument();
  const popup = doc.body.appendChild(doc.createElement('div'));
  popup.id = 'swdFillPopup';
  popup.classList.add('hidden');
  popup.appendChild(doc.createElement('div')).classList.add('popup-body');
  const button = doc.body.appendChild(doc.createElement('button'));
  const timers = new Map();
  let seq = 0;
  const fillRuntime = { getSettings: () => ({ windowSec: 300, intervalSec: 10, maxDeviationDeg: 20 }), summaryLine: () => 'No SWD series generated.',
    isRunning: () => false, fill: async () => {} };
  const runtime = createAppSwdPopupRuntimeUtils({ documentRef: doc, popup, button, fillRuntime,
    open: (node) => node.classList.remove('hidden'), close: (node) => node.classList.add('hidden'),
    setTimeout: (fn, ms) => { seq += 1; timers.set(seq, { fn, ms }); return seq; }, clearTimeout: (id) => timers.delete(id) });
  // A short press is a click.
  button.dispatchEvent(new FakeEvent('pointerdown', { button: 0 }));
  button.dispatchEvent(new FakeEvent('pointerup'));
  assert.equal(timers.size, 0);
  assert.equal(runtime.consumeLongPressTrigger(), false);
  button.dispatchEvent(new FakeEvent('pointerdown', { button: 2 }));
  assert.equal(timers.size, 0, 'only the primary button');
  button.dispatchEvent(new FakeEvent('pointerdown', { button: 0 }));
  const [[, press]] = [...timers];
  assert.equal(press.ms, LONG_PRESS_MS);
  press.fn();
  assert.equal(runtime.isOpen(), true);
  assert.equal(popup.querySelector('[data-swd-fill="windowSec"]').value, '300');
  const menu = new FakeEvent('contextmenu');
  button.dispatchEvent(menu);
  assert.equal(menu.defaultPrevented, true);
  assert.equal(runtime.consumeLongPressTrigger(), true);
  assert.equal(runtime.consumeLongPressTrigger(), false);
  doc.dispatchEvent(new FakeEvent('mousedown', { target: doc.body }));
  assert.equal(runtime.isOpen(), false);
  runtime.dispose();
});
