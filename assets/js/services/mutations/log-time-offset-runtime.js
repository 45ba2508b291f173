// The time shift command of the page: parses the typed offset through the core's reader, sends
// one "shiftLogTime" request per open log (one atomic batch for several logs) and brings the page
// in line through the time-offset effect adapter calls it is given.

const REQUIRED_DEPS = [
  'normalizeRuntimeEntriesInput',
  'applicationRead',
  'getCatalogLogFromRuntimeLike',
  'getLeanLog',
  'getLeanLogMeta',
  'shiftLogTime',
  'shiftLogTimesAtomic',
  'buildRuntimeLogMetaSnapshot',
  'applyPerLogEffects',
  'applyBatchEffects',
];

const SNAPSHOT_FIELDS = ['raceStartTime', 'startTs', 'endTs'];

const isObject = (value) => value !== null && typeof value === 'object';
const textOf = (value) => (value === undefined || value === null ? '' : String(value)).trim();

function firstDiagnosticCode(result) {
  const diagnostics = Array.isArray(result?.diagnostics) ? result.diagnostics : [];
  return textOf(diagnostics.find(isObject)?.code);
}

export function createLogTimeOffsetRuntime(deps = {}) {
  for (const name of REQUIRED_DEPS) {
    if (typeof deps[name] !== 'function') throw new Error(`Log time-offset runtime requires ${name}`);
  }

  function parseFlexibleTimeOffsetToMs(text) {
    try {
      const answer = deps.applicationRead('log-time-offset', { value: text });
      const offset = Number(answer?.offsetMs);
      return answer?.offsetMs === null || answer?.offsetMs === undefined || !Number.isFinite(offset) ? Number.NaN : offset;
    } catch {
      return Number.NaN;
    }
  }

  const logIdOf = (log) => {
    const catalogLog = deps.getCatalogLogFromRuntimeLike(log);
    return textOf(log?.logId) || textOf(catalogLog?.logId) || (typeof log === 'string' ? textOf(log) : '');
  };

  // The core checks the snapshot: only finite values are sent, absent ones are left out.
  function metadataSnapshotOf(log, logId) {
    const source = deps.buildRuntimeLogMetaSnapshot(log, logId);
    const snapshot = {};
    for (const field of SNAPSHOT_FIELDS) {
      const value = source?.[field];
      if (typeof value === 'number' && Number.isFinite(value)) snapshot[field] = value;
    }
    return snapshot;
  }

  function buildRequest(log, logId, offsetMs, resident) {
    const request = { logId, offsetMs, metadataSnapshot: metadataSnapshotOf(log, logId) };
    const length = Number(resident?.length);
    if (resident && Number.isFinite(length)) request.expectedLength = Math.max(0, Math.round(length));
    return request;
  }

  function perLogArgs(log, logId, offsetMs, mutationResult) {
    return {
      log,
      logId,
      offsetMs,
      mutationResult,
      catalogLog: deps.getCatalogLogFromRuntimeLike(log),
      canonicalMeta: deps.getLeanLogMeta(logId),
    };
  }

  async function applyTimeOffsetToOpenLog(log, offset, options = {}) {
    const offsetMs = Math.round(Number(offset));
    const logId = logIdOf(log);
    if (!logId || !Number.isFinite(offsetMs) || offsetMs === 0) return { changed: false, reason: 'invalid_offset' };
    const request = buildRequest(log, logId, offsetMs, deps.getLeanLog(logId));
    const mutationResult = await deps.shiftLogTime(request);
    if (mutationResult?.changed !== true) {
      return { changed: false, reason: firstDiagnosticCode(mutationResult) || 'time_offset_not_applied', mutationResult };
    }
    await deps.applyPerLogEffects(perLogArgs(log, logId, offsetMs, mutationResult));
    if (options?.refresh !== false) {
      await deps.applyBatchEffects({ mutationResults: [mutationResult], logIds: [logId], offsetMs });
    }
    return { changed: true, offsetMs, mutationResult };
  }

  async function applyTimeOffsetToOpenLogs(logs, offset) {
    const offsetMs = Math.round(Number(offset));
    if (!Number.isFinite(offsetMs) || offsetMs === 0) return { changedLogs: [], offsetMs };
    const entries = deps.normalizeRuntimeEntriesInput(logs);
    const pending = [];
    for (const log of Array.isArray(entries) ? entries : []) {
      const logId = logIdOf(log);
      const resident = logId ? deps.getLeanLog(logId) : null;
      if (!logId || !resident) continue;
      pending.push({ log, logId, request: buildRequest(log, logId, offsetMs, resident) });
    }
    if (pending.length === 0) return { changedLogs: [], offsetMs };
    const answer = await deps.shiftLogTimesAtomic(pending.map((p) => p.request));
    const results = Array.isArray(answer) ? answer : Array.isArray(answer?.results) ? answer.results : [];
    const changedLogs = [];
    const changedResults = [];
    for (let i = 0; i < pending.length; i += 1) {
      const mutationResult = results[i];
      if (mutationResult?.changed !== true) continue;
      const { log, logId } = pending[i];
      await deps.applyPerLogEffects(perLogArgs(log, logId, offsetMs, mutationResult));
      changedLogs.push(log);
      changedResults.push(mutationResult);
    }
    if (changedResults.length > 0) {
      await deps.applyBatchEffects({
        mutationResults: changedResults,
        logIds: changedLogs.map((log) => logIdOf(log)),
        offsetMs,
      });
    }
    return { changedLogs, offsetMs };
  }

  return { parseFlexibleTimeOffsetToMs, applyTimeOffsetToOpenLog, applyTimeOffsetToOpenLogs };
}
