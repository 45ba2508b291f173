// The Merge Logs dialog: the acknowledgement of resampling gates the copies, the create request
// carries the previewed digest and one output id per direction, the 360-degree keys reach the
// read, and sources over 32 MiB are refused before any read.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createLogMergeDialog, directionText, mergeSelectionError } from '../../js/app/editing/log-merge-dialog.mjs';
import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';

function page() {
  const doc = createFakeDocument();
  const modal = doc.createElement('div');
  modal.setAttribute('id', 'logFieldMergeModal');
  const card = doc.createElement('div');
  card.className = 'modal-card';
  const body = doc.createElement('div');
  body.className = 'modal-body';
  card.append(body);
  modal.append(card);
  doc.body.append(modal);
  return doc;
}
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
const logs = [{ logId: 'a', label: 'Boat' }, { logId: 'b', label: 'Mast' }];

test('selection checks and the text of a direction', () => {
  assert.equal(mergeSelectionError(1, 'a', 'b'), 'Open at least two logs before merging fields.');
  assert.equal(mergeSelectionError(2, 'a', 'a'), 'Choose two different open logs.');
  assert.equal(mergeSelectionError(2, 'a', 'b'), '');
  assert.equal(directionText({ targetLabel: 'Boat', sourceLabel: 'Mast', columns: [{ key: 'twd', method: 'angle' }, { key: 'mode', method: 'nearest' }] }),
    'Into Boat from Mast: twd (interpolated along the shorter arc), mode (nearest sample within 2 s)');
  assert.equal(directionText({ targetLabel: 'Mast', sourceLabel: 'Boat', columns: [] }), 'Into Mast from Boat: no missing fields');
});

test('resampling must be acknowledged; the copies are made from the previewed sources', async () => {
  const doc = page();
  const reads = [];
  const saved = [];
  const preview = (twoWay, angles) => ({
    twoWay, resamplingRequired: true, canCreate: true, unavailableReason: '', sourceSha256: `sha-${twoWay}`,
    directions: [{ targetIndex: 0, sourceIndex: 1, targetLabel: 'Boat', sourceLabel: 'Mast', resamplingRequired: true,
      columns: [{ key: 'twd', method: angles.includes('twd') ? 'angle' : 'linear' }] },
    ...(twoWay ? [{ targetIndex: 1, sourceIndex: 0, targetLabel: 'Mast', sourceLabel: 'Boat', resamplingRequired: true, columns: [{ key: 'sog', method: 'linear' }] }] : [])],
  });
  let id = 0;
  const dialog = createLogMergeDialog({ documentRef: doc, getOpenLogs: () => logs, readSource: async (logId) => new Uint8Array([logId === 'a' ? 1 : 2]),
    angleKeys: async (keys) => keys.filter((k) => k === 'twd'), newId: () => `id-${(id += 1)}`,
    saveCopies: async (outputs) => { saved.push(...outputs); return outputs; },
    applicationRead: async (operation, fields) => {
      reads.push(fields);
      if (fields.options.create) return { outputs: fields.options.outputIds.map((outputId) => ({ outputId, bytes: 'AQI=', title: 'Boat (merged)' })) };
      return { preview: preview(fields.options.twoWay, fields.options.angleKeys) };
    } });
  const closed = dialog.open(['a', 'b']);
  for (let i = 0; i < 10; i += 1) await tick();
  const q = (s) => doc.body.querySelector(s);
  // The second preview carries the angle keys the registry named.
  assert.deepEqual(reads.map((r) => r.options.angleKeys), [[], ['twd']]);
  assert.equal(q('[data-merge="columns"]').textContent, 'Into Boat from Mast: twd (interpolated along the shorter arc)');
  const create = q('[data-merge-action="create"]');
  assert.equal(create.disabled, true);
  const direction = q('[data-merge="direction"]');
  direction.value = 'two';
  direction.dispatchEvent(new FakeEvent('change', { target: direction }));
  for (let i = 0; i < 10; i += 1) await tick();
  assert.equal(q('[data-merge="error"]').textContent, '2 new merged copies. Original recordings are retained.');
  const ack = q('[data-merge="acknowledge"]');
  ack.checked = true;
  ack.dispatchEvent(new FakeEvent('change', { target: ack }));
  assert.equal(create.disabled, false);
  create.dispatchEvent(new FakeEvent('click', { target: create }));
  for (let i = 0; i < 10; i += 1) await tick();
  const made = reads.at(-1).options;
  assert.deepEqual([made.create, made.twoWay, made.acknowledgeResampling, made.expectedSourceSha256, made.outputIds], [true, true, true, 'sha-true', ['id-1', 'id-2']]);
  assert.deepEqual(saved.map((o) => [o.kind, Array.from(o.bytes)]), [['merged', [1, 2]], ['merged', [1, 2]]]);
  assert.equal(q('[data-merge="error"]').textContent, 'Saved 2 merged copies. Original logs are unchanged.');
  const cancel = q('[data-merge-action="cancel"]');
  cancel.dispatchEvent(new FakeEvent('click', { target: cancel }));
  assert.equal((await closed).length, 2);

  const bigDoc = page();
  const big = createLogMergeDialog({ documentRef: bigDoc, getOpenLogs: () => logs, readSource: async () => new Uint8Array(32 * 1024 * 1024 + 1),
    applicationRead: async () => assert.fail('no read over the bound') });
  big.open(['a', 'b']);
  for (let i = 0; i < 20; i += 1) await tick();
  assert.equal(bigDoc.body.querySelector('[data-merge="error"]').textContent, 'Merge supports up to 32 MiB per source. Cut the required recording period first.');
});
