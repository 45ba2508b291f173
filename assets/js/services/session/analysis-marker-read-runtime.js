// The graph window's analysis marker reads: a graph window request with no metric keys and
// marker options, sent through the packed graph preparation, cached (16 entries) by request.

const MAX_ENTRIES = 16;

const uniqueIds = (list) => [...new Set((list ?? []).map((id) => String(id ?? '').trim()).filter(Boolean))];

export function createAnalysisMarkerReadRuntime({ preparePacked, decode, getRevisions, getLog, getLogHandle } = {}) {
  for (const [name, fn] of Object.entries({ preparePacked, decode, getRevisions, getLog, getLogHandle })) {
    if (typeof fn !== 'function') throw new TypeError(`Analysis marker reads require ${name}()`);
  }
  const cache = new Map();
  const latestByOptions = new Map();

  function buildRequest(options = {}) {
    const logIds = uniqueIds(options.logIds ?? options.visibleLogIds);
    const logs = logIds.map((logId) => {
      const log = getLog(logId);
      const handle = getLogHandle(logId);
      const residentIdentity = log?.auxiliaryResidentIdentity ?? null;
      if (!log || !handle || !residentIdentity) throw new Error(`Core marker log unavailable: ${logId}`);
      return { logId, logHandle: handle, residentIdentity, derivedRevision: log.derivedRevision ?? 0, length: log.length ?? 0 };
    });
    const ranges = {};
    for (const [logId, list] of Object.entries(options.selectedTsRangesByLogId ?? {})) {
      ranges[logId] = (list ?? []).map((r) => ({ startMs: r.startMs, endMs: r.endMs }));
    }
    return {
      contractName: 'TillerwiseGraphWindowRequest',
      contractVersion: 1,
      metricKeys: [],
      analysisMarkerOptions: {
        revisions: getRevisions(),
        logs,
        fromTsMs: options.fromTsMs ?? options.minTimeMs ?? null,
        toTsMs: options.toTsMs ?? options.maxTimeMs ?? null,
        maneuverType: options.maneuverType ?? 'all_side_change',
        gybeEnabled: options.gybeEnabled ?? true,
        labelMetricMode: options.labelMetricMode ?? 'updist',
        sailGpFilter: options.sailGpFilter ?? { mode: 'off' },
        includeManeuvers: options.includeManeuvers ?? true,
        includeLegChanges: options.includeLegChanges ?? true,
        selectedTsRangesByLogId: ranges,
      },
    };
  }

  const optionsKey = (options) => JSON.stringify(uniqueIds(options?.logIds ?? options?.visibleLogIds));

  async function prepare(options = {}) {
    const request = buildRequest(options);
    const key = JSON.stringify(request);
    if (cache.has(key)) return { ready: true, reason: 'prepared', items: cache.get(key), detailKey: key };
    const slot = optionsKey(options);
    latestByOptions.set(slot, key);
    let payload;
    try {
      payload = decode(await preparePacked(request));
    } catch (error) {
      if (latestByOptions.get(slot) !== key) return { ready: false, reason: 'superseded', items: [] };
      throw error;
    }
    if (latestByOptions.get(slot) !== key) return { ready: false, reason: 'superseded', items: [] };
    const markers = payload?.analysisMarkers ?? payload?.metadata?.analysisMarkers;
    if (!markers) throw new Error('Core analysis marker payload is unavailable');
    cache.set(key, markers);
    while (cache.size > MAX_ENTRIES) cache.delete(cache.keys().next().value);
    return { ready: true, reason: 'prepared', items: markers, detailKey: key };
  }

  function getPrepared(options = {}) {
    const key = JSON.stringify(buildRequest(options));
    return cache.has(key) ? { ready: true, reason: 'prepared', items: cache.get(key), detailKey: key }
      : { ready: false, reason: 'detail_unprepared', items: [] };
  }

  return Object.freeze({ prepare, getPrepared, invalidate: () => { cache.clear(); latestByOptions.clear(); } });
}
