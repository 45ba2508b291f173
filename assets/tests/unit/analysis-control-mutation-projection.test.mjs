import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createAnalysisControlMutationProjection,
  createAnalysisWindSettlementMutationProjection,
  isAnalysisControlMutationProjection,
} from '../../js/services/session/analysis-control-mutation-projection.js';
import { REVISION_KEYS } from './support/fake-core-session.mjs';

const revs = (model, extra = {}) => ({ ...Object.fromEntries(REVISION_KEYS.map((k) => [k, 0])), modelRevision: model, ...extra });
const record = (before, after, members = {}) => ({ contractName: 'TillerwiseMutationResult', contractVersion: 1, changed: true,
  revisions: { before, after }, ...members });
const batch = (before, after, members = {}) => ({ contractName: 'TillerwiseCoreSessionAtomicMutationBatchResult', contractVersion: 1,
  committed: true, failure: null, revisions: { before, after }, mutationResults: [record(before, after)], effects: [{ e: 1 }],
  changedLogIds: [], changedKeys: {}, ...members });

function settlement(overrides = {}) {
  return {
    contractName: 'TillerwiseAnalysisWindSettlementResult', contractVersion: 1, windCommitted: true, windDeg: 200,
    revisions: revs(3),
    windResult: { contractName: 'TillerwiseWindRecomputeResult', contractVersion: 1, windDeg: 200,
      mutation: batch(revs(1), revs(2), { changedLogIds: [10, 9], changedKeys: { derived: ['b', 'a'] } }) },
    autoDerivedResult: { contractName: 'TillerwiseAutoDerivedResult', contractVersion: 1,
      mutationBatch: batch(revs(2), revs(3), { committed: undefined, changedLogIds: ['a'], changedKeys: { derived: ['c'] } }) },
    ...overrides,
  };
}

test('receipts chain into one frozen projection', () => {
  const projection = createAnalysisWindSettlementMutationProjection(settlement(), revs(1));
  assert.ok(isAnalysisControlMutationProjection(projection));
  assert.ok(!isAnalysisControlMutationProjection({ ...projection }));
  assert.equal(projection.attemptedCount, 2);
  assert.deepEqual(projection.changedLogIds, ['10', '9', 'a']);
  assert.deepEqual(projection.changedKeys, { derived: ['a', 'b', 'c'] });
  assert.equal(projection.effects.length, 2);
  assert.ok(Object.isFrozen(projection.mutationResults));
});

test('refusals', () => {
  const cases = [
    [() => createAnalysisWindSettlementMutationProjection(settlement({ selection: null }), revs(1)), 'Calculation settlement must not commit Selection'],
    [() => createAnalysisWindSettlementMutationProjection(settlement(), (({ maneuverRevision, ...rest }) => rest)(revs(1))), 'Analysis mutation requires a complete admitted revision snapshot'],
    [() => createAnalysisWindSettlementMutationProjection(settlement(), { ...revs(1), extra: 0 }), 'Analysis mutation requires a complete admitted revision snapshot'],
    [() => createAnalysisWindSettlementMutationProjection(settlement({ windResult: { contractName: 'TillerwiseWindRecomputeResult', contractVersion: 1, windDeg: 200 }, autoDerivedResult: undefined }), revs(1)),
      'Analysis mutation omitted its committed receipts'],
    [() => createAnalysisWindSettlementMutationProjection(settlement({ autoDerivedResult: { contractName: 'TillerwiseAutoDerivedResult', contractVersion: 1,
      mutationBatch: batch(revs(1), revs(3)) } }), revs(1)), 'Analysis mutation component has an invalid modelRevision interval'],
    [() => createAnalysisWindSettlementMutationProjection(settlement({ revisions: revs(0) }), revs(1)), 'Analysis mutation decreased modelRevision'],
    [() => createAnalysisControlMutationProjection({ ...settlement(), contractName: 'TillerwiseAnalysisControlResult',
      selection: { contractName: 'TillerwiseSelectionResult', contractVersion: 1, windAngleDeg: 10 } }, revs(1)), 'Analysis mutation returned inconsistent Selection wind'],
  ];
  for (const [call, message] of cases) assert.throws(call, { message });
});
