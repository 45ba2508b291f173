import assert from 'node:assert/strict';
import { test } from 'node:test';

import { TillerwiseSegmentsPresentationContract as CONTRACT } from '../../js/windows/segments/segments-presentation-contract.js';
import { adaptSegmentsCorePayload, buildSegmentsRequest, segmentsCellKey, segmentsSortAfterClick } from '../../js/windows/segments/segments-payload.js';
import { createSegmentsWindowState, formatDurationColumnLabel, normalizeSegmentsDurationSeconds, normalizeSegmentsState, validateDurationSecondsInput } from '../../js/windows/segments/segments-state.js';
import { createSegmentsCellSelection } from '../../js/windows/segments/segments-window.js';

test('segments seconds: normalised lists and the editor check', () => {
  for (const [input, seconds] of [
    ['30, 10, 10.0004 word', [10, 30]],
    [[5, -1, 4000, NaN, 0.0004, 0], [0, 5]],
    [12, [12]],
    ['', CONTRACT.defaults.durationSeconds],
    ['x y', CONTRACT.defaults.durationSeconds],
    [Array.from({ length: 30 }, (_, i) => 30 - i), Array.from({ length: 24 }, (_, i) => i + 1)],
  ]) assert.deepEqual(normalizeSegmentsDurationSeconds(input), seconds, JSON.stringify(input));
  for (const [text, answer] of [
    ['30, 10, 10.0004 word', { ok: false, message: 'Seconds must be non-negative numbers up to 3600.' }],
    ['30 10 10.0004', { ok: false, message: 'Seconds must be unique.' }],
    ['  ', { ok: false, message: 'Enter at least one second value.' }],
    ['-1', { ok: false, message: 'Seconds must be non-negative numbers up to 3600.' }],
    [Array.from({ length: 25 }, (_, i) => i).join(','), { ok: false, message: 'Use 24 or fewer columns.' }],
    ['600, 60', { ok: true, seconds: [60, 600] }],
  ]) assert.deepEqual(validateDurationSecondsInput(text), answer, text);
  assert.deepEqual([0, 60000, 1500, 10000.4, 1234.6].map(formatDurationColumnLabel), ['0s', '60s', '1.5s', '10s', '1.235s']);
});

test('segments sort: normalisation, heading clicks and the mode switch', () => {
  const s = normalizeSegmentsState({ mode: 'MIN', durationSeconds: [60, 600], sort: { kind: 'duration', durationMs: 5000 } });
  assert.deepEqual([s.mode, s.sort], ['min', { kind: 'duration', durationMs: 60000, direction: 'asc' }]);
  assert.deepEqual(normalizeSegmentsState({ sort: { kind: 'boat' } }).sort, { kind: 'boat', direction: 'asc' });
  assert.deepEqual(normalizeSegmentsState({ sort: { kind: 'boat', direction: 'desc' } }).sort, { kind: 'boat', direction: 'desc' });
  assert.deepEqual([normalizeSegmentsState({ fontSizePx: 99, numberWeight: 333, textColorMode: 'x' })].map((v) => [v.fontSizePx, v.numberWeight, v.textColorMode]), [[24, 350, 'boat']]);
  const desc = { kind: 'duration', durationMs: 0, direction: 'desc' };
  assert.deepEqual(segmentsSortAfterClick(desc, 0, 'max'), { kind: 'duration', durationMs: 0, direction: 'asc' });
  assert.deepEqual(segmentsSortAfterClick(desc, 60000, 'min'), { kind: 'duration', durationMs: 60000, direction: 'asc' });
  assert.deepEqual(segmentsSortAfterClick(desc, 'boat', 'max'), { kind: 'boat', direction: 'asc' });
  assert.deepEqual(segmentsSortAfterClick({ kind: 'boat', direction: 'asc' }, 'boat', 'max'), { kind: 'boat', direction: 'desc' });

  const stored = {};
  const state = createSegmentsWindowState({ contract: CONTRACT, createSettingsOwner: () => ({ read: () => ({ valueKey: 'bsp', durationSeconds: [60, 600], mode: 'max' }), write: (v) => Object.assign(stored, v) }) });
  state.setPickerValueKey('awa');
  // The stored metric key is not restored.
  assert.equal(state.restorePersistenceState().valueKey, 'awa');
  state.setState({ sort: { kind: 'duration', durationMs: 600000, direction: 'desc' } });
  assert.deepEqual(state.setState({ mode: 'min' }).sort, { kind: 'duration', durationMs: 60000, direction: 'asc' });
  assert.deepEqual([stored.mode, stored.valueKey, stored.durationSeconds], ['min', undefined, [60, 600]]);
  assert.throws(() => createSegmentsWindowState({ contract: { ...CONTRACT, contractVersion: 3 }, createSettingsOwner: () => ({}) }), /TillerwiseSegmentsPresentationContract\/v4/);
  assert.deepEqual(buildSegmentsRequest(state.getSnapshot(), { speedUnit: 'kmh', bearingReference: 'magnetic' }), {
    contractName: 'TillerwiseSegmentsWindowRequest', contractVersion: 1, metricKey: 'awa', mode: 'min', durationSeconds: [60, 600],
    sort: { kind: 'duration', durationMs: 60000, direction: 'asc' }, speedUnit: 'kmh', bearingReference: 'magnetic' });
});

test('segments payload cells and the track highlight selection', () => {
  const payload = { contractName: 'TillerwiseSegmentsWindowPayload', contractVersion: 1, metric: { key: 'sog', displayKey: 'sog_kmh', label: 'SOG' },
    durations: [{ durationMs: 60000, label: '60s' }, { durationMs: 600000, label: '600s' }], unavailableMetricLogCount: 1,
    rows: [{ logId: 'a', title: 'Irene', teamName: 'Unnamed', boatNumber: 2, cells: [
      { durationMs: 60000, segment: { startTs: 1000, endTs: 61000, value: 7.25, displayValue: '7.3' } },
      { durationMs: 600000, segment: { startTs: 0, endTs: 600000, value: null, displayValue: '' } }] }] };
  assert.throws(() => adaptSegmentsCorePayload(payload, {}), /^Error: Segments presentation requires the canonical color owner$/);
  const a = adaptSegmentsCorePayload(payload, { colorFor: (row) => `#00000${row.boatNumber}`, labelTeam: (row) => (row.teamName === 'Unnamed' ? row.title : row.teamName) });
  assert.deepEqual([a.valueKey, a.displayValueKey, a.unavailableValueLogs], ['sog', 'sog_kmh', 1]);
  assert.deepEqual(a.rows[0].cells.map((c) => c.text), ['7.3', '-']);
  assert.deepEqual([a.rows[0].label, a.rows[0].color], ['Irene', '#000002']);

  const sel = createSegmentsCellSelection();
  const key = segmentsCellKey('a', 60000, a.rows[0].cells[0].segment);
  sel.accept('r1', new Set([key]));
  assert.equal(sel.status(), 'Select cells to compare on Track');
  sel.toggle(key, { logId: 'a', startTs: 1000, endTs: 61000 });
  assert.equal(sel.status(), '1 selected');
  assert.equal(sel.getPublished(), null);
  assert.deepEqual(sel.publish('r1', { fit: true }), { ok: true });
  assert.deepEqual(sel.getPublished(), { intervals: [{ logId: 'a', startTs: 1000, endTs: 61000 }], fit: true });
  assert.equal(sel.status(), '1 selected · shown on Track');
  // Once the Track window fitted its map, later frames keep their view.
  sel.settleFit();
  assert.equal(sel.getPublished().fit, false);
  sel.toggle(key, {});
  assert.equal(sel.status(), '1 shown on Track');
  sel.toggle(key, { logId: 'a', startTs: 1000, endTs: 61000 });
  // Results of another identity: the choice is cleared instead of shown.
  assert.deepEqual(sel.publish('r2'), { ok: false, message: 'Results changed. Select cells again.' });
  assert.equal(sel.size(), 0);
  sel.toggle(key, { logId: 'a', startTs: 1000, endTs: 61000 });
  sel.publish('r2');
  assert.equal(sel.accept('r2', new Set()), false);
  assert.equal(sel.size(), 0);
  assert.equal(sel.accept('r3', new Set()), true);
  assert.equal(sel.getPublished(), null);
});
