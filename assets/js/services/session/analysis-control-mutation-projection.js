// One mutation record, shaped like a batch result, for a compound analysis call (an analysis
// control intent that commits wind, or a wind settlement): the stages' commit receipts must
// chain up exactly between the revisions held before the call and those after it.

export const ANALYSIS_CONTROL_MUTATION_PROJECTION_CONTRACT = 'TillerwiseAnalysisControlMutationProjection';

const BATCH_RESULT = 'TillerwiseCoreSessionAtomicMutationBatchResult';
const MUTATION_RESULT = 'TillerwiseMutationResult';
const STAGES = [
  ['projectionResult', MUTATION_RESULT, null],
  ['windResult', 'TillerwiseWindRecomputeResult', 'mutation'],
  ['legCalculationResult', 'TillerwiseLegCalculationResult', 'mutationBatch'],
  ['crossLogResult', 'TillerwiseCrossLogRecomputeResult', 'mutation'],
  ['maneuverDetectionResult', 'TillerwiseManeuverDetectionResult', 'mutation'],
  ['autoDerivedResult', 'TillerwiseAutoDerivedResult', 'mutationBatch'],
];

const projections = new WeakSet();
const has = (object, key) => object !== null && typeof object === 'object' && Object.prototype.hasOwnProperty.call(object, key);
const present = (value) => value !== null && value !== undefined;

function requireContract(value, name) {
  if (value?.contractName !== name || value?.contractVersion !== 1) throw new Error(`Analysis mutation requires ${name} v1`);
  return value;
}

function validateSnapshot(value, keys, label) {
  if (value === null || typeof value !== 'object') {
    throw new Error(`Analysis mutation ${label} must preserve all nine revision components`);
  }
  const own = Object.keys(value).sort();
  if (own.length !== keys.length || own.some((k, i) => k !== keys[i])) {
    throw new Error(`Analysis mutation ${label} must preserve all nine revision components`);
  }
  for (const key of keys) {
    if (!Number.isSafeInteger(value[key]) || value[key] < 0) throw new Error(`Analysis mutation ${label}.${key} is invalid`);
  }
  return value;
}

function build(result, beforeRaw) {
  if (result.windCommitted !== true || !Number.isFinite(result.windDeg)) {
    throw new Error('Analysis mutation must report a committed wind settlement');
  }
  if (result.windResult?.contractName !== 'TillerwiseWindRecomputeResult' || result.windResult?.contractVersion !== 1
    || result.windResult.windDeg !== result.windDeg) {
    throw new Error('Analysis mutation returned inconsistent wind results');
  }
  const keys = beforeRaw !== null && typeof beforeRaw === 'object' ? Object.keys(beforeRaw).sort() : [];
  if (keys.length !== 9 || !keys.includes('modelRevision')) {
    throw new Error('Analysis mutation requires a complete admitted revision snapshot');
  }
  const before = validateSnapshot(beforeRaw, keys, 'before');
  const after = validateSnapshot(result.revisions, keys, 'after');
  for (const key of keys) {
    if (after[key] < before[key]) throw new Error(`Analysis mutation decreased ${key}`);
  }

  const receipts = [];
  for (const [member, contract, receiptMember] of STAGES) {
    if (!present(result[member])) continue;
    requireContract(result[member], contract);
    if (receiptMember === null) {
      receipts.push(result[member]);
    } else if (present(result[member][receiptMember])) {
      receipts.push(requireContract(result[member][receiptMember], BATCH_RESULT));
    }
  }
  if (receipts.length === 0) throw new Error('Analysis mutation omitted its committed receipts');

  let previous = before;
  const mutationResults = [];
  const effects = [];
  const changedLogIds = new Set();
  const changedKeys = new Map();
  let attemptedCount = 0;
  receipts.forEach((receipt, index) => {
    if (receipt.committed === false || present(receipt.failure)) {
      throw new Error('Analysis mutation includes a failed component receipt');
    }
    const componentBefore = validateSnapshot(receipt.revisions?.before, keys, 'component before');
    const componentAfter = validateSnapshot(receipt.revisions?.after, keys, 'component after');
    for (const key of keys) {
      if (componentBefore[key] < previous[key] || componentAfter[key] < componentBefore[key] || componentAfter[key] > after[key]) {
        throw new Error(`Analysis mutation component has an invalid ${key} interval`);
      }
      if (index === 0 && componentBefore[key] !== before[key]) {
        throw new Error(`Analysis mutation component started outside admitted ${key}`);
      }
    }
    previous = componentAfter;
    const records = receipt.contractName === MUTATION_RESULT ? [receipt] : receipt.mutationResults;
    if (!Array.isArray(records) || !Array.isArray(receipt.effects) || !Array.isArray(receipt.changedLogIds)) {
      throw new Error('Analysis mutation has an incomplete component receipt');
    }
    for (const record of records) {
      requireContract(record, MUTATION_RESULT);
      const recordBefore = validateSnapshot(record.revisions?.before, keys, 'record before');
      const recordAfter = validateSnapshot(record.revisions?.after, keys, 'record after');
      for (const key of keys) {
        if (!(componentBefore[key] <= recordBefore[key] && recordBefore[key] <= recordAfter[key]
          && recordAfter[key] <= componentAfter[key])) {
          throw new Error(`Analysis mutation record has an invalid ${key} interval`);
        }
      }
      mutationResults.push(record);
    }
    attemptedCount += Number.isSafeInteger(receipt.attemptedCount) ? receipt.attemptedCount : records.length;
    effects.push(...receipt.effects);
    receipt.changedLogIds.forEach((id) => changedLogIds.add(String(id)));
    const groups = receipt.changedKeys ?? {};
    for (const [group, list] of Object.entries(groups)) {
      if (!Array.isArray(list)) throw new Error('Analysis mutation changed-key groups must be arrays');
      if (!changedKeys.has(group)) changedKeys.set(group, new Set());
      list.forEach((key) => changedKeys.get(group).add(key));
    }
  });

  const projection = Object.freeze({
    contractName: ANALYSIS_CONTROL_MUTATION_PROJECTION_CONTRACT,
    contractVersion: 1,
    committed: true,
    changed: mutationResults.some((r) => r.changed === true),
    attemptedCount,
    mutationResults: Object.freeze(mutationResults),
    effects: Object.freeze(effects),
    changedLogIds: Object.freeze([...changedLogIds].sort()),
    changedKeys: Object.freeze(Object.fromEntries([...changedKeys].map(([g, set]) => [g, Object.freeze([...set].sort())]))),
    revisions: Object.freeze({ before: Object.freeze({ ...before }), after: Object.freeze({ ...after }) }),
  });
  projections.add(projection);
  return projection;
}

export function createAnalysisControlMutationProjection(result, beforeRaw) {
  requireContract(result, 'TillerwiseAnalysisControlResult');
  requireContract(result.selection, 'TillerwiseSelectionResult');
  if (result.selection.windAngleDeg !== result.windDeg) throw new Error('Analysis mutation returned inconsistent Selection wind');
  return build(result, beforeRaw);
}

export function createAnalysisWindSettlementMutationProjection(result, beforeRaw) {
  requireContract(result, 'TillerwiseAnalysisWindSettlementResult');
  if (has(result, 'selection') || result.revisions?.selectionRevision !== beforeRaw?.selectionRevision) {
    throw new Error('Calculation settlement must not commit Selection');
  }
  return build(result, beforeRaw);
}

export function isAnalysisControlMutationProjection(value) {
  return value !== null && typeof value === 'object' && projections.has(value);
}
