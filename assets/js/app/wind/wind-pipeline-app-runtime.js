// One wind recalculation's core work: the open logs' port/starboard pairs and point-mode keys,
// the maneuver configuration for the wind, and the resident settlement of the analysis pipeline;
// and the page side of a settled batch's mutation effects.

import { describeWindBatch } from '../../services/mutations/mutation-effect-adapters.js';

export const WIND_SETTLEMENT_FAILURE = 'maneuver configuration unavailable';

const DEFAULT_LEG_SETTINGS = Object.freeze({
  sailGpLegSource: 'sailgp_leg', minLegDistM: 200, offsetLegMode: 'auto', markSearchWindowMs: 120000, minOffsetLengthBL: 3,
  minLoopReachLengthM: 100, manualOffsetLegOverrides: [], manualReachStartM1Overrides: [],
});

// deps: windRuntime (settlePipeline), pairRuntime, pointModes, getOpenLogIds(), getLogMetadata(id),
// getManeuverConfig(windDeg, generation), getLegSettings(), getSharedDayLegs(),
// windEffects ({applyPipeline}), effectRunner, callbacks (refreshValuePresence, invalidateSelection,
// publishDebug), effectCoordinator, log(line, level).
export function createWindPipelineAppRuntime(deps = {}) {
  const { windRuntime, pairRuntime, pointModes } = deps;
  if (typeof windRuntime?.settlePipeline !== 'function') throw new TypeError('Wind pipeline requires the resident wind runtime');
  const log = typeof deps.log === 'function' ? deps.log : () => {};

  async function run({ windAngle, generation, reason, isCancelled = () => false } = {}) {
    const logIds = [...(deps.getOpenLogIds?.() ?? [])];
    const pairs = pairRuntime ? pairRuntime.rebuild(logIds) : [];
    const windwardKeys = pointModes ? pointModes.getRequiredWindwardKeys() : ['heel', 'heel_deg'];
    const legwiseKeys = pointModes ? pointModes.getRequiredLegwiseKeys() : ['vmg'];
    pointModes?.noteSignature();
    const config = deps.getManeuverConfig?.(windAngle, generation) ?? null;
    if (!config) {
      const error = new Error(WIND_SETTLEMENT_FAILURE);
      error.coreWindSettlementFailure = true;
      error.recoverable = false;
      throw error;
    }
    const legs = { ...DEFAULT_LEG_SETTINGS, ...(deps.getLegSettings?.() ?? {}) };
    const outcome = await windRuntime.settlePipeline({
      logIds,
      windDeg: windAngle,
      calculationId: `wind-${generation}`,
      reason,
      isCancelled,
      legSource: legs.sailGpLegSource,
      portstarboardPairs: pairs,
      sharedDayLegs: deps.getSharedDayLegs?.() === true,
      legOptions: legs,
      manualOffsetLegOverrides: legs.manualOffsetLegOverrides,
      importedMetadata: Object.fromEntries(logIds.map((id) => [id, deps.getLogMetadata?.(id) ?? null])),
      pointModeWindwardKeys: windwardKeys,
      pointModeLegwiseKeys: legwiseKeys,
      maneuverConfig: config,
    });
    if (outcome?.ok && !outcome.effectsManagedByCore && outcome.mutationBatch) {
      if (!deps.effectCoordinator?.deferPipelineBatch(outcome.mutationBatch)) applyBatch(outcome.mutationBatch, reason);
    }
    return outcome;
  }

  function applyBatch(batch, reason) {
    if (!deps.windEffects || !deps.effectRunner) return null;
    const outcome = deps.windEffects.applyPipeline({ mutationEffectRunner: deps.effectRunner, batch, callbacks: deps.callbacks ?? {},
      context: { reason } });
    const counts = describeWindBatch(batch);
    log(`[WIND] mutation_effects reason=${reason} attempted=${counts.attemptedCommands} changed=${counts.changedCommands}`
      + ` unchanged=${counts.unchangedCommands} rejected=${counts.rejectedCommands}`, 'DEBUG');
    return outcome;
  }

  // A resident core event (the settlement's committed projection) applied like a pipeline batch.
  function applyResidentMutationEffects(event = {}) {
    const reason = event.request?.intent?.reason ?? event.request?.reason ?? event.context?.reason ?? 'wind:resident_core';
    const results = event.mutationProjection?.mutationResults ?? event.mutationResults ?? [];
    return applyBatch({ mutationResults: results }, reason);
  }

  return Object.freeze({ run, applyResidentMutationEffects });
}
