// The guided race pane over a fake bridge: find, add, edit, preview, review and save, the
// answers that a newer action overtook, and the refusals the user sees.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { coupledPatch, createGuidedRaceCutUi, guidedOptions, GUIDED_TEXT } from '../../js/windows/cut-races/race-cutter-guided-ui.js';
import { guidedPlanRequest } from '../../js/windows/cut-races/guided-race-bridge.js';
import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';

const T0 = Date.UTC(2008, 5, 18, 12, 0, 0);
const REVISIONS = { modelRevision: 3 };
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
async function settle() {
  for (let i = 0; i < 20; i += 1) await tick();
}

// The workspace actions as far as the pane relies on them.
function reduce(ws, action) {
  const next = JSON.parse(JSON.stringify(ws && ws.drafts ? ws : { contractName: 'TillerwiseGuidedRaceWorkspace', contractVersion: 1, search: null, drafts: [] }));
  const draft = next.drafts.find((d) => d.id === action.draftId);
  if (action.type === 'capture') next.search = action.evidence;
  if (action.type === 'add') next.drafts.push({ ...action.draft, status: 'draft', reviewedPlanId: null, receipts: [], scope: next.search.scope, resolvedLogIds: {} });
  if (action.type === 'edit') Object.assign(draft, action.patch, { status: 'draft', reviewedPlanId: null });
  if (action.type === 'review') Object.assign(draft, { status: 'reviewed', reviewedPlanId: action.evidence.planId, selected: true });
  if (action.type === 'saved') Object.assign(draft, { status: action.failureCount ? 'partial' : 'saved', receipts: action.receipts });
  return next;
}

const perLog = (logId, extra = {}) => ({ logId, startTs: T0 + 60000, endTs: T0 + 1800000, endSource: 'reference_updist', status: 'ready',
  finishGap: null, startPoint: { lat: 1, lon: 2, estimated: false }, endPoint: { lat: 1, lon: 2, estimated: false }, outputId: `out-${logId}`, ...extra });

function fakeBridge(overrides = {}) {
  const calls = { preview: [], save: [], commits: 0, finish: 0, reduce: [] };
  const bridge = {
    calls,
    pending: null,
    read: () => null,
    reduce: async (ws, action) => { calls.reduce.push(action.type); return reduce(ws, action); },
    commit: async () => { calls.commits += 1; },
    revisions: async () => REVISIONS,
    preview: async (logs, options) => {
      calls.preview.push({ logs, options });
      if (bridge.pending) return bridge.pending(logs, options);
      if (options.guided.inventoryOnly) {
        return { guided: { scope: { fromTsMs: T0, toTsMs: T0 + 3600000 }, sources: [{ logId: 'a' }, { logId: 'b' }],
          startEvents: [{ id: 'g1', tsMs: T0 + 600000, sourceLogId: 'a' }, { id: 'g2', tsMs: T0 + 3600000, sourceLogId: 'a' }] } };
      }
      return { guided: { scope: { fromTsMs: T0, toTsMs: T0 + 3600000 }, perLog: logs.map((id) => perLog(id)), skipped: [], canSave: true,
        planId: `guided-v1-${calls.preview.length}`, startStatus: 'confirmed', wind: { directionDeg: 200 }, scopeSourceRangesByLog: {} } };
    },
    save: async (logs, options) => {
      calls.save.push({ logs, options, current: options.guided.isCurrent() });
      return { ok: true, added: logs.length, failed: 0, receipts: logs.map((id) => ({ logId: id, outputId: `out-${id}`, ok: true })) };
    },
    paint: async () => null,
    finishBatch: async () => { calls.finish += 1; },
    openSaved: async () => {},
    ...overrides,
  };
  return bridge;
}

function mount(bridge, { logs } = {}) {
  const doc = createFakeDocument();
  const container = doc.createElement('div');
  doc.body.append(container);
  const open = logs || [{ logId: 'a', title: 'Irene', metadata: { eventName: 'Regatta', venueName: 'Bay' } }, { logId: 'b', title: 'Irene shifted', metadata: {} }];
  const pane = createGuidedRaceCutUi({
    documentRef: doc, container, bridge, randomUUID: (() => { let n = 0; return () => `d${(n += 1)}`; })(), now: () => 42,
    formatTime: (ms) => new Date(ms).toISOString().slice(11, 19),
    context: {
      openLogs: () => open, evidenceLogIds: () => ['mark'], sliderRange: () => ({ fromTs: T0, toTs: T0 + 3600000 }),
      wholeRange: () => ({ fromTs: T0 - 3600000, toTs: T0 + 7200000 }), windAngle: () => 190,
    },
  });
  pane.activate();
  const $ = (selector) => container.querySelector(selector);
  const status = () => $('[data-guided="status"]').textContent;
  const change = (selector, value) => {
    const node = $(selector);
    if (typeof value === 'boolean') node.checked = value;
    else node.value = value;
    node.dispatchEvent(new FakeEvent('change', { target: node }));
  };
  return { pane, container, $, status, change, doc };
}

test('find races asks for an inventory, lists the guns and adds the first draft; adding needs an inventory inside the scope', async () => {
  const bridge = fakeBridge();
  const { pane, status, container, change } = mount(bridge);
  pane.addRace();
  await settle();
  assert.equal(status(), GUIDED_TEXT.findFirst);

  assert.deepEqual(bridge.calls.reduce, ['normalize', 'resolve']);
  pane.find();
  await settle();
  const inventory = bridge.calls.preview[1];
  assert.deepEqual(inventory.logs, ['a', 'b']);
  assert.equal(inventory.options.guided.inventoryOnly, true);
  assert.deepEqual(inventory.options.guided.expectedRevisions, REVISIONS);
  assert.deepEqual([inventory.options.sliderStartTs, inventory.options.sliderEndTs], [T0, T0 + 3600000]);
  assert.deepEqual(bridge.calls.reduce.slice(2), ['capture', 'resolve', 'add']);
  assert.equal(status(), `2 ${GUIDED_TEXT.found}`);
  const [draft] = pane.getWorkspace().drafts;
  assert.deepEqual({ ...draft }, {
    ...draft, id: 'd1', savedAtMs: 42, logIds: ['a', 'b'], sliderStartTs: T0, sliderEndTs: T0 + 3600000, referenceLogId: 'a', startConfirmed: false,
    windConfirmed: false, windAngleDeg: 190, windMode: 'set', windSource: GUIDED_TEXT.defaultWindSource, prestartMinutes: 2,
    finishMethod: 'reference_updist', recordedGun: null, title: 'Race 1', raceNumber: 1, eventName: 'Regatta', venueName: 'Bay', sailingClass: '__source__',
    finishLeg: 'unknown', laps: null, windward: 'single', leeward: 'gate', lineMode: 'nearest', lineDirection: 'same_reference',
    lineGeometryMode: 'segment_plus_extension', incompleteLogIds: [],
  });
  assert.equal(container.querySelectorAll('[data-guided-gun]').length, 2);

  // A gun at the scope end is refused; one inside becomes the next draft's start.
  container.querySelector('[data-guided-gun="g2"]').querySelector('button').click();
  await settle();
  assert.equal(status(), GUIDED_TEXT.gunBeyondScope);
  container.querySelector('[data-guided-gun="g1"]').querySelector('button').click();
  await settle();
  const second = pane.getWorkspace().drafts[1];
  assert.deepEqual([second.title, second.sliderStartTs, second.recordedGun.id], ['Race 2', T0 + 600000, 'g1']);

  // A new scope drops the inventory with a message; a new choice of boats drops it silently.
  change('[data-guided="scope"]', 'whole-logs');
  assert.equal(status(), GUIDED_TEXT.scopeChanged);
  pane.addRace();
  await settle();
  assert.equal(status(), GUIDED_TEXT.findFirst);
  pane.find();
  await settle();
  assert.deepEqual([bridge.calls.preview.at(-1).options.sliderStartTs], [T0 - 3600000]);
  change('[data-guided-boat="b"]', false);
  assert.equal(status(), `2 ${GUIDED_TEXT.found}`);
  pane.addRace();
  await settle();
  assert.equal(status(), GUIDED_TEXT.findFirst);
});

test('field edits drop the preview and make the coupled changes', async () => {
  assert.deepEqual(coupledPatch({ windAngleDeg: 10 }), { windAngleDeg: 10, windConfirmed: false, windMode: 'set', windSource: GUIDED_TEXT.manualWindSource });
  assert.deepEqual(coupledPatch({ sliderStartTs: 5 }), { sliderStartTs: 5, startConfirmed: false });
  assert.deepEqual(coupledPatch({ finishMethod: 'start_line' }), { finishMethod: 'start_line', lineDirection: 'any' });
  assert.deepEqual(coupledPatch({ finishMethod: 'reference_updist' }), { finishMethod: 'reference_updist', lineDirection: 'same_reference' });

  const bridge = fakeBridge();
  const { pane, status, $, change } = mount(bridge);
  pane.find();
  await settle();
  change('[data-guided-field="startConfirmed"]', true);
  change('[data-guided-field="windConfirmed"]', true);
  await settle();
  pane.preview();
  await settle();
  assert.equal(status(), GUIDED_TEXT.previewReady);
  assert.equal(pane.isPreviewCurrent(), true);
  change('[data-guided-field="windAngleDeg"]', '225');
  await settle();
  assert.equal(status(), GUIDED_TEXT.setupChanged);
  assert.equal(pane.isPreviewCurrent(), false);
  assert.equal(pane.getPreview(), null);
  let draft = pane.getWorkspace().drafts[0];
  assert.deepEqual([draft.windAngleDeg, draft.windConfirmed, draft.windMode, draft.windSource], [225, false, 'set', GUIDED_TEXT.manualWindSource]);
  assert.equal(draft.startConfirmed, true);

  pane.edit({ sliderStartTs: T0 + 61500 });
  await settle();
  $('[data-guided="snap-minute"]').click();
  await settle();
  draft = pane.getWorkspace().drafts[0];
  assert.deepEqual([draft.sliderStartTs, draft.startConfirmed], [T0 + 60000, false]);
  change('[data-guided-field="finishMethod"]', 'finish_line');
  await settle();
  assert.equal(pane.getWorkspace().drafts[0].lineDirection, 'any');
});

test('an answer that a newer action overtook is dropped', async () => {
  const bridge = fakeBridge();
  const { pane, status } = mount(bridge);
  pane.find();
  await settle();
  let release;
  bridge.pending = () => new Promise((resolve) => { release = resolve; });
  pane.preview();
  await settle();
  pane.edit({ title: 'Renamed' });
  await settle();
  release({ guided: { perLog: [perLog('a')], canSave: true, planId: 'old', scope: { fromTsMs: T0, toTsMs: T0 + 1 } } });
  await settle();
  assert.equal(pane.getPreview(), null);
  assert.equal(status(), GUIDED_TEXT.setupChanged);
});

test('review stores the reviewed plan, save sends it and records the receipts; unreviewed and failed saves say so', async () => {
  const bridge = fakeBridge();
  const { pane, status, $, container } = mount(bridge);
  pane.find();
  await settle();
  $('[data-guided="save"]').click();
  await settle();
  pane.saveSelected();
  await settle();
  assert.equal(status(), GUIDED_TEXT.reviewFirst);
  assert.equal(bridge.calls.save.length, 0);

  pane.edit({ startConfirmed: true });
  await settle();
  pane.preview();
  await settle();
  assert.equal($('[data-guided="review"]').disabled, false);
  $('[data-guided="review"]').click();
  await settle();
  assert.equal(status(), GUIDED_TEXT.reviewed);
  const reviewed = pane.getWorkspace().drafts[0];
  const planId = `guided-v1-${bridge.calls.preview.length}`;
  assert.equal(reviewed.reviewedPlanId, planId);
  assert.equal(reviewed.selected, true);
  assert.equal(bridge.calls.preview.at(-1).options.guided.reviewedPlanId, null);

  $('[data-guided="save"]').click();
  await settle();
  const [save] = bridge.calls.save;
  assert.deepEqual(save.logs, ['a', 'b']);
  assert.equal(save.options.guided.reviewedPlanId, planId);
  assert.equal(save.options.guided.nowMs, 42);
  assert.equal(save.options.guidedSavedAtMs, 42);
  assert.equal(save.options.headerTwdOverride, 190);
  assert.equal(save.current, true);
  assert.equal(status(), GUIDED_TEXT.allSaved);
  assert.equal(bridge.calls.finish, 1);
  assert.equal(pane.getWorkspace().drafts[0].status, 'saved');
  assert.ok(container.querySelector('[data-guided-field="title"]'));

  // A second reviewed race: one boat fails; the retry would skip the saved output.
  const partial = fakeBridge({ save: async (logs) => ({ ok: false, added: 1, failed: 1, error: 'disk full',
    receipts: [{ logId: logs[0], outputId: 'o1', ok: true }, { logId: logs[1], outputId: 'o2', ok: false }] }) });
  const second = mount(partial);
  second.pane.find();
  await settle();
  second.pane.edit({ startConfirmed: true });
  await settle();
  second.pane.review();
  await settle();
  second.pane.review();
  await settle();
  second.pane.saveSelected();
  await settle();
  assert.equal(second.status(), 'Race 1: saved 1; 1 failed. disk full');
  const retry = guidedOptions(second.pane.getWorkspace().drafts[0], { scope: { fromTsMs: 0, toTsMs: 1 }, searchedLogIds: [], revisions: null });
  assert.deepEqual(retry.options.guidedSavedOutputIds, ['o1']);

  const none = fakeBridge({ save: async () => ({ ok: false, reason: 'core_plan_failed', error: 'The reviewed race changed or has unresolved boundaries. Review it again before saving.', receipts: [] }) });
  const third = mount(none);
  third.pane.find();
  await settle();
  third.pane.edit({ startConfirmed: true });
  await settle();
  third.pane.preview();
  await settle();
  third.pane.review();
  await settle();
  third.pane.saveSelected();
  await settle();
  assert.equal(third.status(), 'The reviewed race changed or has unresolved boundaries. Review it again before saving.');
  assert.equal(third.pane.getWorkspace().drafts[0].status, 'reviewed');
  assert.equal(none.calls.finish, 1);
});

test('a boat that ends at its last sample can be saved as incomplete; its gap decision and id mapping reach the request', async () => {
  const bridge = fakeBridge();
  const gap = { key: 'gap-b', requiresDecision: true };
  bridge.pending = (logs, options) => (options.guided.inventoryOnly ? null : { guided: { scope: { fromTsMs: T0, toTsMs: T0 + 3600000 }, canSave: false,
    planId: 'p', perLog: [perLog('a', { endSource: 'last_available_in_scope', status: 'review_required' }), perLog('b', { status: 'gap_review', finishGap: gap })],
    skipped: [{ logId: 'c', reason: 'No samples <b>here</b>' }] } });
  const { pane, container, change } = mount(bridge);
  bridge.pending = ((plan) => (logs, options) => (options.guided.inventoryOnly
    ? { guided: { scope: { fromTsMs: T0, toTsMs: T0 + 3600000 }, sources: [], startEvents: [] } } : plan(logs, options)))(bridge.pending);
  pane.find();
  await settle();
  pane.preview();
  await settle();
  assert.equal(container.querySelector('[data-guided="review"]').disabled, true);
  const row = container.querySelector('[data-guided-log="a"]');
  assert.ok(row.textContent.includes(GUIDED_TEXT.incomplete));
  assert.equal(container.querySelector('[data-guided-log="b"]').querySelector('[data-guided="incomplete"]'), null);
  assert.equal(container.querySelector('[data-guided-skipped="c"]').textContent, 'c: No samples <b>here</b>');
  change('[data-guided="incomplete"]', true);
  await settle();
  pane.preview();
  await settle();
  change('[data-guided="gap-decision"]', 'interpolated');
  await settle();
  const draft = pane.getWorkspace().drafts[0];
  assert.deepEqual(draft.incompleteLogIds, ['a']);
  assert.deepEqual(draft.gapDecisions, [{ key: 'gap-b', choice: 'interpolated' }]);

  // Reopened logs under new ids: the request maps the draft's boats through the resolution.
  const { logs, options } = guidedOptions({ ...draft, resolvedLogIds: { a: 'a2' } }, { scope: { fromTsMs: 0, toTsMs: 1 }, searchedLogIds: ['x'], revisions: REVISIONS });
  assert.deepEqual(logs, ['a2', 'b']);
  assert.deepEqual(options.guided.incompleteLogIds, ['a2']);
  assert.equal(options.referenceLogId, 'a2');
  const request = await guidedPlanRequest(logs, options, async (id) => ({ a2: 7, b: 8 })[id] ?? null);
  assert.deepEqual(request.logHandles, [7, 8]);
  assert.deepEqual(request.gapDecisions, [{ key: 'gap-b', choice: 'interpolated' }]);
  assert.equal(request.referenceLogHandle, 7);
  assert.equal(request.previewStartSelection, false);
  assert.equal(request.nowMs, 42);
  assert.deepEqual([request.guided.evidenceLogHandles, 'isCurrent' in request.guided, 'nowMs' in request.guided], [[], false, false]);
  assert.deepEqual(request.guided.outputMetadata, { title: 'Race 1', eventName: 'Regatta', venueName: 'Bay', raceNumber: 1, comments: '',
    sailingClass: '__source__', raceType: '', windSource: GUIDED_TEXT.defaultWindSource });
});

test('a draft whose recordings are gone is refused before planning', async () => {
  const bridge = fakeBridge();
  const { pane, status } = mount(bridge);
  pane.find();
  await settle();
  const ws = pane.getWorkspace();
  bridge.read = () => ({ ...ws, drafts: [{ ...ws.drafts[0], needsSourceReview: true }] });
  pane.activate();
  await settle();
  const before = bridge.calls.preview.length;
  pane.selectDraft('d1');
  await settle();
  assert.equal(status(), GUIDED_TEXT.sourceReview);
  pane.preview();
  await settle();
  assert.equal(status(), GUIDED_TEXT.sourcesMissing);
  assert.equal(bridge.calls.preview.length, before);
});

test('the bridge plans as a consistent read, refuses an unreviewed save and refreshes after a batch', async () => {
  const { createGuidedRaceBridge } = await import('../../js/windows/cut-races/guided-race-bridge.js');
  const sent = [];
  const refreshed = [];
  let consistent = 0;
  const host = { logHandleForId: async (id) => ({ a: 1, b: 2, mark: 3 })[id] ?? null, planRaceCut: async (request) => { sent.push(request); return { guided: {} }; } };
  const session = { host, model: { coordinator: { runConsistentRead: async (task) => { consistent += 1; return task(); } } } };
  const cuts = [];
  const bridge = createGuidedRaceBridge({
    getSession: () => session, applicationRead: () => ({}), runRaceCut: async (args) => { cuts.push(args); return { ok: true, receipts: [] }; },
    refreshLibrary: async () => refreshed.push('library'), refreshWindViews: (reason) => refreshed.push(reason),
  });
  const { logs, options } = guidedOptions(null, { scope: { fromTsMs: 10, toTsMs: 20 }, searchedLogIds: ['a', 'b', 'a'], evidenceLogIds: ['mark', 'gone'],
    revisions: REVISIONS, inventoryOnly: true, windMode: 'set', windAngleDeg: 190 });
  await bridge.preview(logs, options);
  assert.equal(consistent, 1);
  assert.deepEqual([sent[0].logHandles, sent[0].guided.evidenceLogHandles, sent[0].previewStartSelection], [[1, 2], [3], true]);
  assert.deepEqual([sent[0].sliderStartTs, sent[0].sliderEndTs, sent[0].guided.fromTsMs, sent[0].guided.toTsMs], [10, 20, 10, 20]);

  assert.deepEqual(await bridge.save(logs, options), { ok: false, reason: 'core_plan_failed', error: GUIDED_TEXT.reviewFirst, receipts: [] });
  assert.equal(cuts.length, 0);
  options.guided.reviewedPlanId = 'guided-v1-x';
  await bridge.save(logs, options);
  assert.equal(cuts.length, 1);
  assert.deepEqual(cuts[0].logs, [{ logId: 'a' }, { logId: 'b' }, { logId: 'a' }]);
  assert.equal(cuts[0].options.guided.reviewedPlanId, 'guided-v1-x');
  await bridge.finishBatch();
  assert.deepEqual(refreshed, ['library', 'wind:race_cut_batch']);
});

test('the preview projection puts a recorded position where the track scene has it, and back', async () => {
  const { projectionConverters } = await import('../../js/windows/cut-races/guided-race-bridge.js');
  // A sample of the 2008 race log: its position and the scene metres of the wind-up (200°) track.
  const localProjection = { referenceLat: 46.49695, referenceLon: 6.670760833333333, metersPerLat: 111165.59527380382,
    metersPerLon: 76766.83290420963, rotationDeg: 200 };
  const projection = { width: 400, height: 300, pixelsPerMeter: 0.5, centerXM: 10, centerYM: -20, localProjection };
  const { toPixel, toLatLon } = projectionConverters(projection);
  const sceneX = -18.815793991088867;
  const sceneY = -6.848389148712158;
  const p = toPixel({ lat: 46.49695, lon: 6.671021666666666 });
  assert.ok(Math.abs(p.x - (200 + (sceneX - 10) * 0.5)) < 0.01, JSON.stringify(p));
  assert.ok(Math.abs(p.y - (150 - (sceneY + 20) * 0.5)) < 0.01, JSON.stringify(p));
  const back = toLatLon(p.x, p.y);
  assert.ok(Math.abs(back.lat - 46.49695) < 1e-9 && Math.abs(back.lon - 6.671021666666666) < 1e-9, JSON.stringify(back));
  assert.equal(projectionConverters({ ...projection, localProjection: null }), null);
});

test('copy the previous setup, use the estimated wind and draw a start line on the preview', async () => {
  const bridge = fakeBridge({
    paint: async () => ({ projection: { scale: 1 }, colors: {}, toPixel: ({ lat, lon }) => ({ x: lon, y: lat }), toLatLon: (x, y) => ({ lat: y, lon: x }) }),
  });
  const { pane, $, container } = mount(bridge);
  pane.find();
  await settle();
  assert.equal($('[data-guided="copy-previous"]').disabled, true);
  pane.edit({ raceType: 'WW/LW', laps: 3, windward: 'offset', finishMethod: 'start_line', windAngleDeg: 15 });
  await settle();
  container.querySelectorAll('[data-guided-gun]')[0].querySelector('button').click();
  await settle();
  $('[data-guided="copy-previous"]').click();
  await settle();
  const second = pane.getWorkspace().drafts[1];
  assert.deepEqual([second.raceType, second.laps, second.windward, second.finishMethod, second.lineDirection, second.windAngleDeg, second.windSource],
    ['WW/LW', 3, 'offset', 'start_line', 'any', 15, GUIDED_TEXT.manualWindSource]);
  assert.equal(second.reviewedPlanId, null);

  // The estimate is offered in auto mode once a preview has one; taking it confirms the wind.
  pane.edit({ windMode: 'auto' });
  await settle();
  pane.preview();
  await settle();
  assert.equal($('[data-guided="use-estimate"]').disabled, false);
  $('[data-guided="use-estimate"]').click();
  await settle();
  const estimated = pane.getWorkspace().drafts[1];
  assert.deepEqual([estimated.windAngleDeg, estimated.windConfirmed, estimated.windSource], [200, true, GUIDED_TEXT.estimatedWindSource]);

  pane.preview();
  await settle();
  $('[data-guided="draw-start"]').click();
  await settle();
  const canvas = $('[data-guided="preview-canvas"]');
  canvas.dispatchEvent(new FakeEvent('click', { target: canvas, clientX: 10, clientY: 20 }));
  await settle();
  canvas.dispatchEvent(new FakeEvent('click', { target: canvas, clientX: 30, clientY: 40 }));
  await settle();
  assert.deepEqual(pane.getWorkspace().drafts[1].startLine, { port: { lat: 20, lon: 10 }, stbd: { lat: 40, lon: 30 } });
  assert.equal(pane.getStatus(), GUIDED_TEXT.setupChanged);
});
