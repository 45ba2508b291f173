// The Align Logs dialog's limits: 2 to 8 logs, the 64 MiB bound on the encoded sources, and a
// preview that a newer setting has superseded.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { copiesText, createLogAlignDialog, fitsSourceBound, laneHeading, selectionError, SOURCE_BASE64_LIMIT } from '../../js/app/editing/log-align-dialog.mjs';
import { createFakeDocument, FakeEvent } from './support/fake-dom.mjs';

test('selection and size limits, and the texts of a preview', () => {
  assert.deepEqual([1, 2, 8, 9].map(selectionError), ['Choose a reference and one to seven other logs.', '', '', 'Choose a reference and one to seven other logs.']);
  assert.equal(SOURCE_BASE64_LIMIT, 89478520);
  const mib = 1024 * 1024;
  assert.equal(fitsSourceBound(0, 64 * mib), true);
  assert.equal(fitsSourceBound(4 * Math.ceil(32 * mib / 3), 32 * mib), true);
  assert.equal(fitsSourceBound(4 * Math.ceil(32 * mib / 3), 32 * mib + 30), false);
  assert.equal(laneHeading({ label: 'A', offsetMs: -1500 }, false), 'A \u2014 1.500 seconds earlier');
  assert.equal(laneHeading({ label: 'B', offsetMs: 0 }, true), 'B \u2014 Reference, unchanged');
  assert.equal(copiesText(1), '1 new aligned copy. Original recordings are retained.');
});

function page() {
  const doc = createFakeDocument();
  const modal = doc.createElement('div');
  modal.setAttribute('id', 'logAlignModal');
  const card = doc.createElement('div');
  card.className = 'modal-card';
  const body = doc.createElement('div');
  body.className = 'modal-body';
  card.append(body);
  modal.append(card);
  doc.body.append(modal);
  return doc;
}

const lane = (label, offsetMs) => ({ label, startTs: 0, endTs: 1000, offsetMs, metrics: [{ key: 'sog', label: 'sog', units: '' }], metric: 'sog',
  points: [[0, 1], [1000, 2]], anchorTs: null, track: [] });

test('a slow preview that a newer setting supersedes is dropped; sources too large are refused', async () => {
  const doc = page();
  const logs = [{ logId: 'a', label: 'A' }, { logId: 'b', label: 'B' }];
  const pending = [];
  const dialog = createLogAlignDialog({ documentRef: doc, getOpenLogs: () => logs, readSource: async () => new Uint8Array(10),
    applicationRead: (operation, fields) => new Promise((resolve) => pending.push({ fields, resolve })) });
  dialog.open(['a']);
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(pending.length, 1);
  const method = doc.body.querySelector('[data-align="method"]');
  method.value = 'offset';
  method.dispatchEvent(new FakeEvent('change', { target: method }));
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(pending.length, 2);
  assert.equal(pending[1].fields.options.method, 'offset');
  // The newer answer first, then the slow one: only the newer is drawn.
  pending[1].resolve({ preview: { lanes: [lane('A', 0), lane('B', 2000)], canCreate: true, unavailableReason: '', sourceSha256: 'x', comparisonPositions: false } });
  await new Promise((resolve) => setTimeout(resolve, 0));
  pending[0].resolve({ preview: { lanes: [lane('A', 0), lane('B', -9000)], canCreate: false, unavailableReason: 'old', sourceSha256: 'y', comparisonPositions: false } });
  await new Promise((resolve) => setTimeout(resolve, 0));
  const heads = doc.body.querySelectorAll('.log-align-lane-head').map((n) => n.textContent);
  assert.deepEqual(heads, ['A \u2014 Reference, unchanged', 'B \u2014 2.000 seconds later']);
  assert.equal(doc.body.querySelector('[data-align="error"]').textContent, '1 new aligned copy. Original recordings are retained.');

  // Two sources of 40 MiB: the second would pass the bound, so nothing is read for a preview.
  const bigDoc = page();
  const big = createLogAlignDialog({ documentRef: bigDoc, getOpenLogs: () => logs, readSource: async () => new Uint8Array(40 * 1024 * 1024),
    applicationRead: async () => assert.fail('no read over the bound') });
  big.open(['a']);
  for (let i = 0; i < 50 && !/exceed/.test(bigDoc.body.querySelector('[data-align="error"]').textContent); i += 1) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(bigDoc.body.querySelector('[data-align="error"]').textContent, 'Selected sources exceed 64 MiB. Cut a shorter period first.');
});
