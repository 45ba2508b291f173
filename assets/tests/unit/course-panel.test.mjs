// The Course panel over a fake course editor read and commit: review, draft, undo and redo, the
// discard confirmation, placing gate members, apply with its reload, and the commit's order (the
// stored corrections are written only after the batch committed).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';
import { createCourseCommit, createCoursePanel, EVIDENCE_CHANGED, localTimeNear, NO_COMMIT_PLAN, PLACE_A_FIRST, UNSAVED_COURSE, visitStateText } from '../../js/windows/track-new/course-panel.js';

const baseCourse = () => ({ version: 1, family: 'ww-lw', familyConfirmed: true, laps: 1, finish: 'downwind', top: 'mark', bottom: 'gate',
  positions: {}, removedOffsets: [], passages: {} });
const VISITS = [
  { id: 'start:1', markId: 'start', label: 'Start', kind: 'line', incoming: '', lap: 1 },
  { id: 'top:1', markId: 'top', label: 'Windward 1', kind: 'mark', incoming: 'upwind', lap: 1 },
  { id: 'bottom:1', markId: 'bottom', label: 'Leeward gate 1', kind: 'gate', incoming: 'downwind', lap: 1 },
];

// A fake editor: answers with the course it was sent, counts requests, and can be told to fail,
// to list incompatible edits once, or to hold an answer.
function fakeEditor() {
  const requests = [];
  const editor = {
    requests, fail: null, incompatibleOnce: null, hasCorrections: false,
    async read(request) {
      requests.push(JSON.parse(JSON.stringify(request)));
      if (editor.fail) throw new Error(editor.fail);
      const course = request.course ? JSON.parse(JSON.stringify(request.course)) : baseCourse();
      const answer = { contractName: 'TillerwiseCourseEditorResult', contractVersion: 1, raceKey: 'race-1', revisions: { modelRevision: 7 },
        sources: [{ logId: 'a' }], races: [{ key: 'race-1', label: 'Race 1', startTsMs: 1000 }], visits: VISITS, course,
        hasCorrections: editor.hasCorrections, recordedEvidence: [],
        boats: [{ logId: 'a', label: '<b>Boat</b>', passages: [{ visitId: 'top:1', ts: 5000, status: 'estimated', issue: '<img src=x>', candidates: [] }],
          committedLegs: [{ legNo: 1, startTsMs: 1000, endTsMs: 5000 }] }],
        atomicPlan: request.action === 'apply' || request.action === 'automatic'
          ? { contractName: 'TillerwiseCoreSessionAtomicMutationBatchRequest', contractVersion: 1,
            mutations: [{ command: 'updateMeta', metadataPatch: { courseCorrections: request.action === 'apply' ? course : null } }] } : null };
      if (editor.incompatibleOnce && request.action === 'preview' && request.discardIncompatible !== true) {
        answer.incompatibleEdits = editor.incompatibleOnce;
      }
      return answer;
    },
  };
  return editor;
}

function mountPanel(editor, extra = {}) {
  const doc = createFakeDocument();
  const element = doc.createElement('div');
  element.setAttribute('id', 'coursePanel');
  const body = doc.createElement('div');
  body.classList.add('popup-body');
  element.append(body);
  doc.body.append(element);
  const commits = [];
  const confirmations = [];
  const panel = createCoursePanel({
    documentRef: doc, element, read: (r) => editor.read(r),
    commit: async (answer) => { commits.push(answer); },
    getRevisions: () => ({ modelRevision: 7 }), getWindDeg: () => 215,
    confirmDiscard: async (ids) => { confirmations.push(ids); return extra.confirm ?? false; },
    ...extra.options,
  });
  return { doc, element, body, panel, commits, confirmations };
}

const click = (root, action) => {
  const button = root.querySelector(`[data-course-action="${action}"]`);
  assert.ok(button, `button ${action}`);
  button.dispatchEvent(new FakeEvent('click', { target: button }));
};

test('opening reviews the race with the current revisions and wind; every text lands as text', async () => {
  const editor = fakeEditor();
  const { panel, body } = mountPanel(editor);
  await panel.show();
  assert.deepEqual(editor.requests[0], { contractName: 'TillerwiseCourseEditorRequest', contractVersion: 1, action: 'review', raceKey: null,
    expectedRevisions: { modelRevision: 7 }, windDeg: 215 });
  panel.selectVisit('top:1');
  assert.match(body.textContent, /<b>Boat<\/b> · Estimated .* · <img src=x>/);
  assert.equal(body.querySelectorAll('b').length, 0);
  assert.equal(body.querySelectorAll('img').length, 0);
  // One race: no race list; "Return to automatic" needs saved corrections.
  assert.equal(body.querySelector('[data-course-field="race"]'), null);
  assert.equal(body.querySelector('[data-course-action="automatic"]').disabled, true);
});

test('draft changes, undo and redo send previews and move the drafts between the stacks', async () => {
  const editor = fakeEditor();
  const { panel } = mountPanel(editor);
  await panel.show();
  panel.edit();
  assert.equal(await panel.change({ ...baseCourse(), laps: 2 }), true);
  assert.equal(await panel.change({ ...baseCourse(), laps: 3 }), true);
  const preview = editor.requests.at(-1);
  assert.equal(preview.action, 'preview');
  assert.equal(preview.previousCourse.laps, 2);
  assert.deepEqual(preview.expectedSources, [{ logId: 'a' }]);
  assert.equal(preview.raceKey, 'race-1');
  assert.equal(panel.getSnapshot().undoDepth, 2);
  assert.equal(await panel.undo(), true);
  assert.equal(editor.requests.at(-1).previousCourse, undefined);
  assert.equal(panel.getSnapshot().draft.laps, 2);
  assert.deepEqual([panel.getSnapshot().undoDepth, panel.getSnapshot().redoDepth], [1, 1]);
  assert.equal(await panel.redo(), true);
  assert.equal(panel.getSnapshot().draft.laps, 3);
  // A failed request leaves the draft and the stacks as they were and shows the message.
  editor.fail = 'Race recordings changed. Reopen Course.';
  assert.equal(await panel.change({ ...baseCourse(), laps: 4 }), false);
  assert.equal(panel.getSnapshot().draft.laps, 3);
  assert.equal(panel.getSnapshot().undoDepth, 2);
  assert.equal(panel.getSnapshot().error, 'Race recordings changed. Reopen Course.');
});

test('incompatible edits: declining keeps the draft, confirming resends with the discard', async () => {
  for (const confirm of [false, true]) {
    const editor = fakeEditor();
    const { panel, confirmations } = mountPanel(editor, { confirm });
    await panel.show();
    panel.edit();
    editor.incompatibleOnce = [{ visitId: 'top:2' }, { visitId: 'bottom:2' }];
    const changed = await panel.change({ ...baseCourse(), laps: 1, family: 'outer' });
    assert.deepEqual(confirmations, [['top:2', 'bottom:2']]);
    assert.equal(changed, confirm);
    assert.equal(panel.getSnapshot().undoDepth, confirm ? 1 : 0);
    assert.equal(panel.getSnapshot().draft.family, confirm ? 'outer' : 'ww-lw');
    assert.equal(editor.requests.at(-1).discardIncompatible, confirm ? true : undefined);
  }
});

test('placing a gate: B first is refused, A makes a confirmed position of radius 40, the whole gate moves together', async () => {
  const editor = fakeEditor();
  const { panel } = mountPanel(editor);
  await panel.show();
  panel.edit();
  panel.selectVisit('bottom:1');
  panel.arm('b');
  panel.handleTrackTap({ lat: 10, lon: 20 });
  assert.equal(panel.getSnapshot().error, PLACE_A_FIRST);
  assert.equal(editor.requests.length, 1);
  panel.arm('a');
  panel.handleTrackTap({ lat: 10, lon: 20 });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(panel.getSnapshot().draft.positions['bottom:1'], { a: { lat: 10, lon: 20 }, b: null, radiusM: 40, status: 'confirmed' });
  panel.arm('b');
  await panel.handleTrackTap({ lat: 10, lon: 21 });
  await new Promise((r) => setImmediate(r));
  panel.setWholeGate(true);
  panel.arm('a');
  panel.handleTrackTap({ lat: 11, lon: 20.5 });
  await new Promise((r) => setImmediate(r));
  const gate = panel.getSnapshot().draft.positions['bottom:1'];
  assert.deepEqual([gate.a, gate.b], [{ lat: 11, lon: 20.5 }, { lat: 11, lon: 21.5 }]);
  assert.equal(visitStateText(VISITS[2], gate), 'Confirmed');
  assert.equal(visitStateText(VISITS[2], { a: { lat: 1, lon: 1 }, b: null, status: 'confirmed' }), 'Review needed');
  assert.equal(visitStateText(VISITS[1], { a: { lat: 1, lon: 1 }, status: 'estimated' }), 'Estimated');
});

test('Apply commits the answer, clears the draft and reloads with a review', async () => {
  const editor = fakeEditor();
  const { panel, commits, element } = mountPanel(editor);
  await panel.show();
  panel.edit();
  await panel.change({ ...baseCourse(), laps: 2 });
  assert.equal(await panel.apply(), true);
  assert.equal(commits.length, 1);
  assert.equal(commits[0].atomicPlan.mutations[0].metadataPatch.courseCorrections.laps, 2);
  assert.deepEqual(editor.requests.slice(-2).map((r) => r.action), ['apply', 'review']);
  assert.equal(panel.getSnapshot().editing, false);
  assert.equal(panel.getSnapshot().undoDepth, 0);
  // Highlights of a selected leg outside editing: the committed leg.
  panel.selectLeg(1);
  assert.deepEqual(panel.getHighlights(), [{ logId: 'a', startTs: 1000, endTs: 5000 }]);
  panel.hide();
  assert.equal(element.classList.contains('hidden'), true);
  // A saved copy that could not take the course is named after the reload.
  const failing = mountPanel(editor, { options: { commit: async () => ({ committed: true, unsavedLogIds: ['a'] }) } });
  await failing.panel.show();
  assert.equal(await failing.panel.apply(), true);
  assert.equal(failing.panel.getSnapshot().error, `${UNSAVED_COURSE} a`);
  assert.deepEqual(panel.getHighlights(), []);
});

test('commit: the batch first, then the stored corrections, the projection and the recalculation', async () => {
  const plan = { mutations: [{ command: 'updateMeta', metadataPatch: { courseCorrections: { laps: 2 } } }] };
  const answer = { atomicPlan: plan, boats: [{ logId: 'a' }, { logId: 'b' }] };
  const run = async (committed) => {
    const calls = [];
    const commit = createCourseCommit({
      dispatchBatch: async () => { calls.push('batch'); return { committed }; },
      saveBoatMetadata: async (logId, patch) => { calls.push(`save:${logId}:${patch.courseCorrections.laps}`); return { ok: true }; },
      refreshProjection: async () => { calls.push('refresh'); },
      scheduleRecalc: (reason) => calls.push(reason),
    });
    let error = null;
    await commit(answer).catch((e) => { error = e.message; });
    return { calls, error };
  };
  assert.deepEqual(await run(true), { calls: ['batch', 'save:a:2', 'save:b:2', 'refresh', 'wind:course_editor_apply'], error: null });
  // A refused batch leaves the stored metadata as it was.
  assert.deepEqual(await run(false), { calls: ['batch'], error: EVIDENCE_CHANGED });
  const none = createCourseCommit({ dispatchBatch: async () => assert.fail('no batch without a plan') });
  await assert.rejects(none({ atomicPlan: null, boats: [] }), { message: NO_COMMIT_PLAN });
});

test('an answer that arrives after a newer request or after closing is dropped', async () => {
  const editor = fakeEditor();
  const { panel } = mountPanel(editor);
  await panel.show();
  panel.edit();
  let release;
  const slow = editor.read;
  editor.read = (r) => new Promise((resolve) => { release = () => resolve(slow(r)); });
  const first = panel.change({ ...baseCourse(), laps: 5 });
  editor.read = slow;
  await panel.change({ ...baseCourse(), laps: 6 });
  release();
  assert.equal(await first, false);
  assert.equal(panel.getSnapshot().draft.laps, 6);
});

test('a typed passage time is the instant nearest the boat\'s passage that shows it', async () => {
  // A clock two hours ahead of UTC.
  const clock = (ms) => new Date(ms + 7200000).toISOString().slice(11, 19);
  const ref = Date.UTC(2008, 5, 18, 21, 59, 30, 250);
  const cases = [
    ['23:59:40', Date.UTC(2008, 5, 18, 21, 59, 40)],
    ['00:00:10', Date.UTC(2008, 5, 18, 22, 0, 10)],
    ['23:50', Date.UTC(2008, 5, 18, 21, 50, 0)],
    ['24:00:00', null], ['12:3', null], ['', null],
  ];
  for (const [text, want] of cases) assert.equal(localTimeNear(text, ref, clock), want, text);
  const editor = fakeEditor();
  const { panel, body } = mountPanel(editor, { options: { formatTime: (ms) => new Date(ms).toISOString().slice(11, 19) } });
  await panel.show();
  panel.edit();
  panel.selectVisit('top:1');
  const input = body.querySelector('[data-course-field="passage-time"]');
  input.value = '00:00:07';
  input.dispatchEvent(new FakeEvent('change', { target: input }));
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(panel.getSnapshot().draft.passages, { a: { 'top:1': 7000 } });
});

test('Escape cancels an armed placement first, then closes the panel', async () => {
  const editor = fakeEditor();
  const { panel, doc } = mountPanel(editor);
  await panel.show();
  panel.edit();
  panel.selectVisit('top:1');
  panel.arm('a');
  doc.dispatchEvent(new FakeEvent('keydown', { key: 'Escape' }));
  assert.deepEqual([panel.getSnapshot().visible, panel.getSnapshot().placing], [true, null]);
  doc.dispatchEvent(new FakeEvent('keydown', { key: 'Escape' }));
  assert.equal(panel.getSnapshot().visible, false);
  assert.equal(panel.getSnapshot().draft, null);
});
