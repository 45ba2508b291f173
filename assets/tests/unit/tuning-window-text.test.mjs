import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  TUNING_TEXT, detectionRequest, editorDefaults, fromLocalInputValue, geometryText, isHistoricalPolicy, policyLine, previewRequest,
  rowSeparation, rowsShown, sensitivityLabel, separationText, toLocalInputValue,
} from '../../js/windows/tuning/tuning-text.mjs';
import { traceRange } from '../../js/windows/tuning/tuning-traces.mjs';

const policy = { version: 2, minimumSeconds: 60, maximumLengths: 20, cogDifferenceDeg: 10, relativeSpeedDifference: 0.15,
  minimumLateralLengths: 1, maximumRungLengths: 2, coverBaseLengths: 1, coverExpansionPerDownwindM: 0.25 };

test('sensitivity, policy and screen texts', () => {
  assert.equal(sensitivityLabel(0.5), 'Balanced');
  assert.equal(sensitivityLabel(0.25), '0.25');
  assert.equal(sensitivityLabel(1), '1.00');
  assert.equal(isHistoricalPolicy(policy), false);
  const { minimumLateralLengths, ...older } = policy;
  assert.equal(minimumLateralLengths, 1);
  assert.equal(isHistoricalPolicy(older), true);
  assert.equal(isHistoricalPolicy({ ...policy, version: 1 }), true);
  assert.equal(policyLine({ policy: older }), TUNING_TEXT.historicalPolicy);
  assert.match(policyLine({ policy, referenceLengthM: 10, lengthSource: 'reviewed override', referenceClass: 'Unknown' }),
    /^At least 60 s side by side within 20\.0 boat lengths, courses within 10\.0° and speeds within 15%.*10\.00 m \(reviewed override/);
  assert.equal(geometryText(undefined), TUNING_TEXT.historicalRow);
  assert.equal(geometryText({ status: 'passes-provisional-screen', windAssessed: true }), 'Provisional position screen passed; possible-cover corridor excluded.');
  assert.equal(geometryText({ status: 'incomplete', windAssessed: true }), 'Position screen incomplete: missing observations.');
  assert.ok(geometryText({ status: 'wind-unassessed', windAssessed: false, minimumLateralLengths: 2 })
    .endsWith(' Wind ladder rungs and possible cover unassessed: no usable wind estimate. This is not a qualified clean-wind comparison.'));
});

test('rows: unreviewed candidates plus resolved reviews of the selected boat, by start then partner', () => {
  const result = { candidates: [
    { id: 'c1', focusLogId: 'a', partnerLogId: 'c', startMs: 50, endMs: 90 },
    { id: 'c2', focusLogId: 'a', partnerLogId: 'b', startMs: 50, endMs: 80 },
    { id: 'c3', focusLogId: 'a', partnerLogId: 'b', startMs: 10, endMs: 20 },
  ] };
  const workspace = { reviews: [
    { id: 'c3', focusLogId: 'a', partnerLogId: 'b', startMs: 12, endMs: 20, status: 'kept' },
    { id: 'old', focusLogId: 'a', partnerLogId: 'b', startMs: 1, endMs: 2, status: 'kept', needsSourceReview: true },
    { id: 'moved', focusLogId: 'x', partnerLogId: 'y', startMs: 5, endMs: 6, status: 'rejected', needsSourceReview: false, resolvedFocusLogId: 'a', resolvedPartnerLogId: 'd' },
    { id: 'other', focusLogId: 'b', partnerLogId: 'a', startMs: 0, endMs: 9, status: 'kept' },
  ] };
  const rows = rowsShown(result, workspace, 'a');
  assert.deepEqual(rows.map((r) => [r.id, r.partnerLogId, r.status]), [
    ['moved', 'd', 'rejected'], ['c3', 'b', 'kept'], ['c2', 'b', 'suggested'], ['c1', 'c', 'suggested'],
  ]);
});

test('requests: focus fallback, partners, preview with the candidate encounter only when unchanged', () => {
  const controls = { focusLogId: 'gone', rangeScope: 'time-selection', windMode: 'set', sensitivity: 0.5, referenceLengthM: null };
  const context = { fromTsMs: 1, toTsMs: 2, windAngleDeg: 10, selectedRace: 'all', revisions: { modelRevision: 3 } };
  const r = detectionRequest({ controls, context, offeredLogIds: ['a', 'b', 'c'], primaryFocusLogId: 'b' });
  assert.equal(r.focusLogId, 'b');
  assert.deepEqual(r.partnerLogIds, ['a', 'c']);
  assert.equal(r.windSource, 'Current Time / Wind control (origin not recorded)');
  assert.equal(detectionRequest({ controls, context, offeredLogIds: ['a', 'c'], primaryFocusLogId: 'b' }).focusLogId, 'a');
  const inv = detectionRequest({ controls, context, offeredLogIds: ['a', 'b'], primaryFocusLogId: null, sourceInventoryOnly: true });
  assert.equal(inv.rangeScope, 'whole-logs');
  const row = { id: 'c', kind: 'candidate', focusLogId: 'a', partnerLogId: 'b', startMs: 10000, endMs: 70000,
    wind: { encounterStartMs: 10000, encounterEndMs: 70000 } };
  const p = previewRequest({ row, baseRequest: r, context });
  assert.deepEqual(p.preview, { partnerLogId: 'b', startMs: 10000, endMs: 70000, windEncounterStartMs: 10000, windEncounterEndMs: 70000 });
  assert.deepEqual(p.partnerLogIds, ['b']);
  assert.deepEqual(previewRequest({ row, baseRequest: r, context, startMs: 11000 }).preview, { partnerLogId: 'b', startMs: 11000, endMs: 70000 });
});

test('editor defaults round inwards to whole seconds; local input values round-trip', () => {
  assert.deepEqual(editorDefaults({ startMs: 1500, endMs: 9700, partnerLogId: 'b' }, null), { startMs: 2000, endMs: 9000, partnerLogId: 'b' });
  assert.deepEqual(editorDefaults(null, { pairScopes: [{ partnerLogId: 'c', fromTsMs: 100, toTsMs: 500000 }] }), { startMs: 1000, endMs: 60000, partnerLogId: 'c' });
  assert.deepEqual(editorDefaults(null, { pairScopes: [{ partnerLogId: 'c', fromTsMs: 100, toTsMs: 30500 }] }).endMs, 30000);
  assert.equal(editorDefaults(null, { pairScopes: [] }), null);
  const t = Date.UTC(2014, 5, 11, 10, 20, 30);
  assert.equal(fromLocalInputValue(toLocalInputValue(t)), t);
  assert.ok(Number.isNaN(fromLocalInputValue('<b>x</b>')));
});

test('trace rows widen a flat range and skip gaps', () => {
  const points = [{ timestampMs: 0, gap: true }, { timestampMs: 1, focus: { speedKn: 6 }, partner: { speedKn: 6.2 } }];
  assert.deepEqual(traceRange(points, 'speedKn'), { lo: 5.75, hi: 6.45 });
  assert.equal(traceRange(points, 'vmgKn'), null);
});

test('separation of rows: the candidate\'s own, a trimmed review\'s from its validation preview, else the unchanged candidate\'s', () => {
  // Partner 0.0009° of latitude north (about 100 m), then 0.0018°, 0.0027° and 0.0036° (200 to 400 m).
  const at = (k, inside = true) => ({ timestampMs: k * 1000, inside, focus: { lat: 50, lon: 8 }, partner: { lat: 50 + 0.0009 * k, lon: 8 } });
  const points = [at(1), at(2), at(3), at(4), at(9, false), { timestampMs: 5000, gap: true }];
  const validationPreview = { referenceLengthM: 10, preview: { points, geometry: { referenceLengthM: 10 } } };
  const trimmed = rowSeparation({ kind: 'review', startMs: 1000, endMs: 4000, validationPreview });
  // Four inside seconds: the upper middle of 100, 200, 300 and 400 m; the outside second is not counted.
  assert.ok(Math.abs(trimmed.separationM - 300.2) < 0.5, String(trimmed.separationM));
  assert.ok(Math.abs(trimmed.separationLengths - trimmed.separationM / 10) < 1e-9);
  assert.equal(separationText(trimmed), '30.0 L \u00b7 300 m');
  const candidate = { id: 'c', startMs: 10, endMs: 20, separationM: 42.4, separationLengths: 4.24 };
  assert.deepEqual(rowSeparation({ ...candidate, kind: 'candidate' }), { separationM: 42.4, separationLengths: 4.24 });
  const kept = { kind: 'review', startMs: 10, endMs: 20, original: { candidate } };
  assert.equal(separationText(rowSeparation(kept)), '4.2 L \u00b7 42 m');
  // A review whose boundaries left the candidate's, without a preview, has no figure.
  assert.equal(rowSeparation({ ...kept, startMs: 11 }), null);
  assert.equal(separationText(null), '-');
  assert.equal(rowSeparation({ kind: 'review', validationPreview: { preview: { points: [{ gap: true }] } } }), null);
});
