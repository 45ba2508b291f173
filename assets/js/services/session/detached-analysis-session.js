// A detached analysis session beside the page's own: its own resident host on the WebAssembly
// module, filled with logs by "upsertLog" or with saved logs attached, analysed by the wind and
// maneuver settlement and read through the maneuver detail reads or as whole columns; `release()`
// frees it. For reports over logs that never join the page's open set.

import { createWasmCoreSessionTransport } from '../transport/wasm-core-session-transport.js';
import { createCoreManeuverConfig, createCoreSessionProductionModel } from './core-session-production-model.js';
import { analysisLegCalculation } from './core-wind-runtime.js';
import { EMPTY_VALUE_REGISTRY, exportResidentLogColumnar, SW2_V4_DECODED_CACHE_BUDGET_BYTES } from './page-session-layer.js';

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));
function hexOf(typed) {
  const bytes = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
  const parts = new Array(bytes.length);
  for (let i = 0; i < bytes.length; i += 1) parts[i] = HEX[bytes[i]];
  return parts.join('');
}
const packed = (id, scalarType, typed) => ({
  contractName: 'TillerwisePackedBuffer', contractVersion: 1, id, scalarType, byteOrder: 'little', length: typed.length,
  byteLength: typed.byteLength, ownership: 'owned_copy', encoding: 'hex', dataHex: hexOf(typed),
});
const dense = (key, sourceKind, rowCount, id) => ({
  contractName: 'TillerwiseMetricSourceDescriptor', contractVersion: 1, key, sourceKind, storageMode: 'dense', rowCount, sampleCount: rowCount,
  buffers: { values: id, indexes: null, timestamps: null }, metadata: null,
});

const METADATA_DEFAULTS = Object.freeze({
  contractName: 'TillerwiseLogMetadata', contractVersion: 1, logName: '', eventName: '', season: '', venueName: '', raceNumber: null, teamName: '',
  boatNumber: null, fileSource: '', headerTwd: null, raceType: '', raceStartTime: null, portStartLat: null, portStartLon: null, stbdStartLat: null,
  stbdStartLon: null, raceLines: null, importedStartEvents: null, bearingSourceMetadata: null, timeZone: 'UTC', sourceType: 'file',
  originalFileName: '', metadataSchemaVersion: null, sw2MetadataSignature: '', sailingClass: 'unknown', gpsDeviceOffsetFromBowM: null, comments: '',
  vakarosRaceIdentity: null, isSailGpCsv: false, sailGpSessionId: '', sailGpConfigId: '', sailGpVenue: '', sailGpSessionType: '',
  sailGpPerformancePolarId: '', sailGpFrequency: '', sailGpPolarNumber: '', sailGpWingType: '', sailGpBoardType: '', sailGpRudderType: '',
  sailGpWingConfigNumber: null, sailGpBoardSelectionNumber: null, sailGpRudderSelectionNumber: null, sailGpTwsKmhMedian: null,
  sailGpTwsKmhP125: null, sailGpTwsKmhP875: null, sailGpTwsKmhBuckets: [], sailGpTwsKmhBucketSummary: '', loadMode: '', createdAt: null,
  startTs: null, endTs: null, isOpen: true,
});

// The lean log snapshot of columns {ts, lat, lon, key: values...} (null or NaN for no value).
export function buildLeanLogSnapshot({ logId, meta = {}, columns }) {
  const n = columns.ts.length;
  const f64 = (values) => Float64Array.from(values, (v) => (v === null || v === undefined ? NaN : Number(v)));
  const f32 = (values) => Float32Array.from(values, (v) => (v === null || v === undefined ? NaN : Number(v)));
  const buffers = [
    packed('core:ts:values', 'f64', f64(columns.ts)), packed('core:lat:values', 'f64', f64(columns.lat)),
    packed('core:lon:values', 'f64', f64(columns.lon)), packed('core:x:values', 'f32', new Float32Array(n)),
    packed('core:y:values', 'f32', new Float32Array(n)), packed('core:seq:values', 'i32', Int32Array.from({ length: n }, (_, i) => i)),
  ];
  const sources = ['ts', 'lat', 'lon', 'x', 'y', 'seq'].map((key) => dense(key, 'core', n, `core:${key}:values`));
  const valueKeys = Object.keys(columns).filter((key) => !['ts', 'lat', 'lon', 'x', 'y', 'seq'].includes(key)).map((k) => k.toLowerCase()).sort();
  for (const key of [...new Set(valueKeys)]) {
    const values = columns[key] ?? columns[Object.keys(columns).find((k) => k.toLowerCase() === key)];
    buffers.push(packed(`value:${key}:values`, 'f32', f32(values)));
    sources.push(dense(key, 'value', n, `value:${key}:values`));
  }
  buffers.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return {
    contractName: 'TillerwiseLeanLogSnapshot', contractVersion: 1, logId, length: n,
    metadata: { ...METADATA_DEFAULTS, ...meta, logId, isOpen: true },
    revisions: { derivedRevision: 0, projectionRevision: 0 }, createdAtMs: Date.now(), valueKeys: [...new Set(valueKeys)], metricSources: sources,
    multiscale: [], derivedGroups: [], auxiliaryState: { maneuverData: null, annotations: [] }, buffers,
  };
}

const errorOf = (error) => ({ ok: false, code: error && error.code ? String(error.code) : 'rejected', detail: error && error.message ? error.message : String(error) });

// options: loadModule (the page's WebAssembly module loader), owner.
export function createDetachedAnalysisSession({ loadModule, owner = 'detached-analysis' } = {}) {
  const transport = createWasmCoreSessionTransport({ loadModule });
  const model = createCoreSessionProductionModel({ transport, appPlatform: 'browser', transportKind: 'wasm', owner,
    snapshotValueRegistry: () => JSON.parse(JSON.stringify(EMPTY_VALUE_REGISTRY)) });
  const runtime = model.mutationRuntime;
  const logIds = [];
  let released = false;

  async function upsertLog({ logId, meta, columns }) {
    try {
      await runtime.dispatch('upsertLog', { logSnapshot: buildLeanLogSnapshot({ logId, meta, columns }) });
      logIds.push(logId);
      return { ok: true };
    } catch (error) {
      return errorOf(error);
    }
  }

  // A saved SW2 v4 log attached as it was stored.
  async function attachSavedLog({ logId, bytes }) {
    try {
      const answer = await runtime.attachSw2V4({ logId, bytes, decodedCacheBudgetBytes: SW2_V4_DECODED_CACHE_BUDGET_BYTES, keepKeys: [] });
      if (answer?.logId !== logId || !(Number(answer.rowCount) > 0)) return { ok: false, code: 'rejected', detail: 'The saved log could not be attached.' };
      logIds.push(logId);
      return { ok: true };
    } catch (error) {
      return errorOf(error);
    }
  }

  // Every row of an attached log: time, position and value columns (null when not held).
  async function exportLogColumnar(logId, options = {}) {
    await runtime.initialize();
    return exportResidentLogColumnar(model.coordinator, logId, options);
  }

  async function reproject() {
    await runtime.dispatch('recomputeCommonOrigin', { logIds });
    await runtime.dispatch('reprojectLogs', { logIds });
  }

  // The wind settlement with leg and maneuver detection over the detached logs.
  async function detect(options = {}) {
    const windDeg = Number(options.windDeg) || 0;
    const config = { ...createCoreManeuverConfig(options.maneuverConfig ?? {}), key: `${owner}-maneuvers`, windKey: `wind:${windDeg}`, generation: 1 };
    const legCalculation = analysisLegCalculation({ legSource: options.legSource, minLegDistM: options.minLegDistanceM, offsetLegMode: options.offsetLegMode,
      minOffsetLengthBL: options.minOffsetLengthBoatLengths, minLoopReachLengthM: options.minLoopReachLengthM, markSearchWindowMs: options.markSearchWindowMs });
    const request = {
      contractName: 'TillerwiseAnalysisWindSettlementRequest', contractVersion: 1,
      intent: {
        contractName: 'TillerwiseAnalysisControlIntent', contractVersion: 1, reason: options.reason ?? owner, windDeg, commitWind: true, legCalculation,
        recomputeCrossLog: options.recomputeCrossLog === true, autoDerivedScope: 'all', maneuverDetection: createCoreManeuverConfig(config),
        residentWind: {
          contractName: 'TillerwiseAnalysisResidentWindOptions', contractVersion: 1,
          calculation: { pointModeWindwardKeys: ['heel', 'heel_deg'], pointModeLegwiseKeys: [], portstarboardPairs: [],
            updistabsChangesMinPeak: legCalculation.minLegDistM, updistabsChangesMinTimeMs: 0, updistabsChangesFrequency: 1 },
          sharedDayLegs: false,
          maneuverDataset: { datasetKey: config.key, windKey: config.windKey, generation: config.generation, updatedAtMs: Date.now() },
        },
      },
    };
    try {
      const answer = await runtime.settleWind(request, { generation: runtime.beginGeneration('wind'), workToken: 1, isWorkTokenCurrent: () => !released, context: { reason: request.intent.reason } });
      if (answer?.canceled) return { ok: false, error: 'canceled' };
      return { ok: answer?.windCommitted === true, error: answer?.windCommitted === true ? null : 'Lean maneuver detector failed.' };
    } catch (error) {
      return { ok: false, error: error && error.message ? error.message : String(error) };
    }
  }

  async function readDetail(logId, kind, sailGpFilter) {
    const answer = await model.logStore.prepareManeuverDetail({ logId, kind, types: ['tack'], ...(sailGpFilter ? { sailGpFilter } : {}) });
    if (!answer.ready) throw new Error(`Maneuver detail of ${logId} unavailable (${answer.reason})`);
    return answer.detail.items ?? [];
  }

  return Object.freeze({
    upsertLog,
    attachSavedLog,
    exportLogColumnar,
    reproject,
    detect,
    readTacks: (logId, sailGpFilter) => readDetail(logId, 'events', sailGpFilter),
    readDiagnostics: (logId) => readDetail(logId, 'diagnostics', null),
    async release() {
      if (released) return;
      released = true;
      try {
        await model.release();
      } finally {
        if (typeof transport.dispose === 'function') await transport.dispose();
      }
    },
  });
}

// Every row of a saved log's bytes (any SW2 version) as columns, its change-only series among
// them, read in a detached session that is released afterwards; null when the bytes do not
// prepare or attach.
export async function readSavedLogColumnar({ loadModule, bytes, owner = 'saved-log-columns' }) {
  const transport = createWasmCoreSessionTransport({ loadModule });
  let prepared;
  try {
    prepared = await transport.prepareSavedLogOpen(bytes);
  } catch {
    return null;
  } finally {
    if (typeof transport.dispose === 'function') await transport.dispose();
  }
  if (!prepared || !(prepared.bytes?.length > 0)) return null;
  const session = createDetachedAnalysisSession({ loadModule, owner });
  try {
    const logId = 'saved-log';
    if (!(await session.attachSavedLog({ logId, bytes: prepared.bytes })).ok) return null;
    const columnar = await session.exportLogColumnar(logId, { includeSubsets: true });
    return columnar ? { ...columnar, meta: { ...(prepared.response?.meta ?? {}), ...(columnar.meta ?? {}) } } : null;
  } finally {
    await session.release();
  }
}
