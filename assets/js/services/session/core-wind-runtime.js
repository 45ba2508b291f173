// The resident wind runtime: per-log wind requests are served from one batched wind recompute
// over all open logs, and a settlement becomes one analysis wind settlement; the columns are
// read back from the read projection store once the session committed them.

import { canonicalWindPairs, createCoreManeuverConfig } from './core-session-production-model.js';

const canonical = (key) => String(key ?? '').trim().toLowerCase();
const canonicalList = (list) => [...new Set((list ?? []).map(canonical).filter(Boolean))].sort();
const finiteOrNull = (v) => (v === null || v === undefined || !Number.isFinite(Number(v)) ? null : Number(v));

// The request members a wind base batch is keyed by (the wind recompute request's own names).
function canonicalParameters(args = {}) {
  return {
    windDeg: finiteOrNull(args.windDeg) ?? 0,
    upRefY: finiteOrNull(args.upRefY),
    pointModeWindwardKeys: canonicalList(args.pointModeWindwardKeys),
    pointModeLegwiseKeys: canonicalList(args.pointModeLegwiseKeys),
    portstarboardPairs: canonicalWindPairs(args.portstarboardPairs),
    sailGpPortStarboardSource: canonical(args.sailGpPortStarboardSource),
    updistabsChangesMinPeak: finiteOrNull(args.updistabsChangesMinPeak),
    updistabsChangesMinTimeMs: finiteOrNull(args.updistabsChangesMinTimeMs),
    updistabsChangesFrequency: finiteOrNull(args.updistabsChangesFrequency),
  };
}

export function windBatchSignature(openLogIds, args) {
  return JSON.stringify({ openLogIds: [...new Set((openLogIds ?? []).map((id) => String(id).trim()).filter(Boolean))].sort(),
    ...canonicalParameters(args) });
}

// The leg options of a settlement as the analysis control intent names them.
export function analysisLegCalculation(args = {}) {
  const number = (value, fallback) => (finiteOrNull(value) ?? fallback);
  return {
    useSailGpSourceLegs: (args.legSource ?? 'sailgp_leg') !== 'leg',
    minLegDistM: number(args.minLegDistM, 200),
    minLegChangeMs: number(args.minLegChangeMs, 12000),
    offsetLegMode: typeof args.offsetLegMode === 'string' && args.offsetLegMode.trim() !== '' ? args.offsetLegMode.trim() : 'auto',
    markSearchWindowMs: number(args.markSearchWindowMs, 120000),
    minOffsetLengthBL: number(args.minOffsetLengthBL, 3),
    minLoopReachLengthM: number(args.minLoopReachLengthM, 100),
    offsetMarkOverrides: (args.manualOffsetLegOverrides ?? []).map((o) => ({ raceKey: o.raceKey, markType: o.markType, x: o.x, y: o.y,
      targetTs: o.targetTs ?? o.clusterTs ?? null })),
    manualReachStartM1Overrides: [...(args.manualReachStartM1Overrides ?? [])],
  };
}

export function createCoreWindRuntime(options = {}) {
  const { mutationRuntime, leanLogStore, getOpenLogIds } = options;
  for (const method of ['recomputeWind', 'beginGeneration', 'settleWind']) {
    if (typeof mutationRuntime?.[method] !== 'function') throw new TypeError(`Core wind runtime requires mutationRuntime.${method}()`);
  }
  if (typeof getOpenLogIds !== 'function') throw new TypeError('Core wind runtime requires getOpenLogIds()');
  const backend = options.backend ?? 'resident_core';
  const nowMs = typeof options.nowMs === 'function' ? options.nowMs : () => Date.now();
  let batchCounter = 0;
  let active = null; // {signature, promise, unserved}

  async function runBatch(batchId, openLogIds, args, signature) {
    const generation = mutationRuntime.beginGeneration('wind');
    const params = canonicalParameters(args);
    const result = await mutationRuntime.recomputeWind({ ...params, logIds: openLogIds }, {
      generation, workToken: batchId, isWorkTokenCurrent: () => !(args.isCancelled?.() === true),
      context: { reason: 'wind:resident_core', signature },
    });
    const outputs = new Map();
    for (const entry of result.logs ?? []) {
      const logId = entry.logId;
      const keys = (entry.outputKeys ?? entry.committedKeys ?? []).map(canonical);
      // The store may copy derived columns only when asked.
      await leanLogStore.ensureColumns?.(logId, keys.map((key) => ({ sourceKind: 'derived', key })));
      const projection = leanLogStore.get(logId);
      if (!projection) throw new Error(`Resident wind output is missing projected log ${logId}`);
      const columns = {};
      for (const key of keys) {
        const column = projection.derived?.[key];
        if (!column || column.length !== projection.length) {
          throw new Error(`Resident wind output ${logId}/${key} is missing from the committed projection`);
        }
        columns[key] = column;
      }
      outputs.set(logId, Object.freeze({ count: projection.length, columns, coreCommitted: true, committedKeys: Object.keys(columns),
        debug: { pairStats: [] }, profile: { backend, batchId } }));
    }
    const missing = openLogIds.filter((id) => !outputs.has(id));
    if (missing.length > 0) throw new Error(`Resident wind recompute omitted log(s): ${missing.join(',')}`);
    return outputs;
  }

  async function computeWindBaseForLog(args = {}) {
    const logId = args.leanLog?.meta?.logId ?? args.leanLog?.logId ?? args.logId;
    if (!logId) return null;
    const openLogIds = [...getOpenLogIds()];
    const signature = windBatchSignature(openLogIds, args);
    if (!active || active.signature !== signature || !active.unserved.has(logId)) {
      batchCounter += 1;
      const promise = runBatch(batchCounter, openLogIds, args, signature);
      promise.catch(() => {});
      active = { signature, promise, unserved: new Set(openLogIds) };
    }
    const batch = active;
    batch.unserved.delete(logId);
    const outputs = await batch.promise;
    return outputs.get(logId) ?? null;
  }

  async function settlePipeline(args = {}) {
    if (args.isCancelled?.() === true) return { ok: false, cancelled: true };
    const started = nowMs();
    try {
      const legCalculation = analysisLegCalculation({ ...(args.legOptions ?? {}), legSource: args.legSource,
        manualOffsetLegOverrides: args.manualOffsetLegOverrides ?? args.legOptions?.manualOffsetLegOverrides });
      const config = args.maneuverConfig ?? {};
      const request = {
        contractName: 'TillerwiseAnalysisWindSettlementRequest',
        contractVersion: 1,
        intent: {
          contractName: 'TillerwiseAnalysisControlIntent',
          contractVersion: 1,
          reason: args.reason ?? 'wind:resident_core',
          windDeg: args.windDeg,
          commitWind: true,
          legCalculation,
          recomputeCrossLog: true,
          autoDerivedScope: 'all',
          maneuverDetection: createCoreManeuverConfig(config),
          residentWind: {
            contractName: 'TillerwiseAnalysisResidentWindOptions',
            contractVersion: 1,
            calculation: {
              pointModeWindwardKeys: canonicalList([...(args.pointModeWindwardKeys ?? []), 'heel', 'heel_deg']),
              pointModeLegwiseKeys: canonicalList(args.pointModeLegwiseKeys),
              portstarboardPairs: canonicalWindPairs(args.portstarboardPairs),
              updistabsChangesMinPeak: legCalculation.minLegDistM,
              updistabsChangesMinTimeMs: 0,
              updistabsChangesFrequency: 1,
            },
            sharedDayLegs: args.sharedDayLegs === true,
            maneuverDataset: { datasetKey: String(config.key ?? ''), windKey: String(config.windKey ?? ''), generation: config.generation ?? 0,
              updatedAtMs: nowMs() },
          },
        },
      };
      const generation = mutationRuntime.beginGeneration('wind');
      const answer = await mutationRuntime.settleWind(request, { generation, workToken: config.generation ?? 0,
        isWorkTokenCurrent: () => !(args.isCancelled?.() === true), context: { reason: request.intent.reason } });
      if (answer?.canceled || args.isCancelled?.() === true || answer?.delivery?.acceptedForUi === false) return { ok: false, cancelled: true };
      if (answer?.contractName !== 'TillerwiseAnalysisWindSettlementResult' || answer.contractVersion !== 1 || answer.windCommitted !== true
        || !answer.publication) {
        throw new Error('Resident wind pipeline did not publish a qualified settlement');
      }
      const totalMs = Math.max(0, nowMs() - started);
      options.appendDebugLog?.(`[WindProfileProgress] resident_wind_settled logs=${answer.publication.changedLogIds.length} totalMs=${totalMs} timingScope=host_settlement_and_projection`);
      return {
        ok: true,
        effectsManagedByCore: true,
        changedLogIds: answer.publication.changedLogIds,
        mutationBatch: answer.publication,
        coreSettlement: answer,
        profile: { totalMs, stages: [{ stage: 'resident_settlement', deltaMs: totalMs, accounting: 'inclusive', timingScope: 'host_settlement_and_projection' }] },
      };
    } catch (cause) {
      const error = new Error(cause?.message || 'Resident wind pipeline failed', { cause });
      error.coreWindSettlementFailure = true;
      error.recoverable = cause?.code === 'core_rejected';
      throw error;
    }
  }

  return Object.freeze({ isSupported: () => true, computeWindBaseForLog, settlePipeline });
}
