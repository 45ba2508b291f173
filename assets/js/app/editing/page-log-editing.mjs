// The page's log metadata editing as the Library composes it: the metadata reader over the
// catalogue and the session, the "Edit Open Logs" dialog, the time shift and the edit runtime.

import { createBoatIdentityPrefs } from './boat-identity-prefs.mjs';
import { createLogMetadataRuntime } from '../../services/session/log-metadata-runtime.mjs';
import { createLogTimeOffsetRuntime } from '../../services/mutations/log-time-offset-runtime.js';
import { normalizeEventName, normalizeRaceType, normalizeTimeZoneName } from '../../shared/import-normalization-runtime.js';
import { loadSailingClassSpecs } from '../../shared/sailing-class-specs.js';
import { createLeanTimezoneAnchorUtils, ensureTimezoneLookupService } from '../../runtime/log-timezone-runtime.js';
import { createLogAlignDialog } from './log-align-dialog.mjs';
import { createLogMergeDialog } from './log-merge-dialog.mjs';
import { buildBatchRequest, matchBatchResults } from '../../services/integrity/log-integrity-results.js';
import { repairFromPositions } from './gps-fix.mjs';
import { createLogMetaDialog } from './log-meta-dialog.mjs';
import { createOpenLogMetaEditRuntime } from './log-meta-edit-runtime.mjs';
import { POSITION_COLUMNS } from '../../shared/log-column-sources.js';

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();

// deps: `documentRef`, `session`, `catalog`, `closeRuntime`, `cache` (the log folder),
// `openRecords` (records -> opened), `applicationRead` (operation, fields -> result), `tools` (the
// dialog's other data tools), `confirm` (text -> boolean), `hostRuntime` (the remembered boat
// identities), `setStatus`, `debugLog`, `afterChange`.
export function createPageLogEditing(deps = {}) {
  const { documentRef, session = null, catalog, closeRuntime = null, cache = null, openRecords = async () => {}, applicationRead,
    hostRuntime = null, setStatus = () => {}, debugLog = () => {}, afterChange = () => {}, confirm = async () => false } = deps;
  const boatIdentities = createBoatIdentityPrefs({ hostRuntime, debugLog });
  // The changed logs' team and boat number pairs, as the catalogue now holds them.
  const rememberBoatIdentities = (logIds, patch = {}) => boatIdentities.remember((logIds || []).map((logId) => {
    const record = catalog?.findByLogId?.(logId) || {};
    return { teamName: patch.teamName ?? record.teamName, boatNumber: patch.boatNumber ?? record.boatNumber };
  }));
  const tools = { ...(deps.tools || {}) };
  let classes = null;
  loadSailingClassSpecs().then((specs) => { classes = specs; }, (error) => debugLog(`[metadata] sailing classes unavailable error=${error && error.message}`, 'WARN'));
  const metadata = createLogMetadataRuntime({
    getCatalogLogs: () => catalog.list(),
    getLeanStore: () => session?.logStore ?? null,
    normalizeTimeZoneName,
    debugLog,
  });
  const readTimeOffset = (value) => {
    try {
      const answer = applicationRead('log-time-offset', { value });
      return answer && answer.offsetMs !== null && Number.isFinite(Number(answer.offsetMs)) ? Number(answer.offsetMs) : NaN;
    } catch {
      return NaN;
    }
  };
  const redraw = () => afterChange();
  const recordOf = (logId) => catalog.findByLogId?.(logId) ?? null;
  // Aligned copies go into the log folder as new entries and show in the Library.
  async function saveCopies(outputs) {
    if (!cache || typeof cache.stageSw2V4Import !== 'function') throw new Error('The log folder cannot take new logs.');
    const saved = [];
    for (const output of outputs) {
      const staged = await cache.stageSw2V4Import(output.bytes);
      const stageId = typeof staged === 'string' ? staged : staged.stageId;
      const entryName = `${output.kind || 'copy'}-${String(output.outputId).replace(/[^A-Za-z0-9-]/g, '')}.sw2`;
      await cache.commitSw2V4ImportStage(stageId, entryName);
      saved.push({ entryName, title: output.title });
    }
    if (typeof catalog.refreshFromCache === 'function') await catalog.refreshFromCache({ reason: `${outputs[0]?.kind || 'saved'}_copies` });
    return saved.map((s) => catalog.get(s.entryName) ?? { cacheEntryName: s.entryName, logName: s.title });
  }
  const getOpenLogs = () => session.getOpenLogIds().map((logId) => {
    const record = recordOf(logId);
    const boat = session.getOpenRuntimeEntries?.().find((e) => e.logId === logId)?.boatLabel;
    return { logId, label: text(boat) || text(record?.logName) || text(session.logStore.getMeta(logId)?.logName) || logId };
  });
  const readSource = async (logId) => {
    const record = recordOf(logId);
    if (!record || !cache || typeof cache.readEntryBinary !== 'function') throw new Error('A selected log is no longer open. Reopen it and try again.');
    const bytes = await cache.readEntryBinary(record.cacheEntryName);
    return bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  };
  const alignDialog = session ? createLogAlignDialog({
    documentRef,
    applicationRead: async (operation, fields) => applicationRead(operation, fields),
    getOpenLogs,
    readSource,
    saveCopies,
    openOutputs: (records) => openRecords(records),
    setStatus, debugLog,
  }) : null;
  if (alignDialog && typeof tools.align !== 'function') tools.align = (logs) => alignDialog.open(logs);
  // The keys among `keys` whose values are 360-degree angles, from the value registry.
  const angleKeys = async (keys) => {
    await session.initialize();
    const answer = await session.model.coordinator.readValueRegistry({ contractName: 'TillerwiseValueRegistryBatchReadRequest', contractVersion: 1,
      queries: keys.map((key, k) => ({ queryId: `merge-${k}`, key: text(key).toLowerCase() })) });
    const results = answer?.accepted && Array.isArray(answer.result?.results) ? answer.result.results : [];
    return keys.filter((key, k) => results[k]?.definition?.is360Degrees === true);
  };
  const mergeDialog = session ? createLogMergeDialog({
    documentRef,
    applicationRead: async (operation, fields) => applicationRead(operation, fields),
    getOpenLogs,
    readSource,
    angleKeys,
    saveCopies,
    setStatus, debugLog,
  }) : null;
  if (mergeDialog && typeof tools.merge !== 'function') tools.merge = (logs) => mergeDialog.open(logs);
  // The integrity batch over the dialog's open logs, shown in the integrity dialog.
  if (session && typeof tools.recheckIntegrity !== 'function') {
    tools.recheckIntegrity = async (logs) => {
      const entries = logs.filter((log) => text(log.logId) !== '' && log.isOpen !== false).map((log) => ({ logId: text(log.logId),
        logName: text(log.logName) || text(log.teamName) || text(log.logId) }));
      if (entries.length === 0) throw new Error('Open the log before checking its integrity.');
      await session.initialize();
      const built = await buildBatchRequest(entries, (logId) => session.model.coordinator.getLogHandle(logId), Date.now());
      const answer = built.request.queries.length > 0 ? await session.host.analyzeLogIntegrity(built.request) : { results: [] };
      const results = matchBatchResults(entries, built, answer);
      const { showLogIntegrityDialog } = await import('../../services/integrity/log-integrity-dialog.js');
      await showLogIntegrityDialog({ document: documentRef, items: entries.map((entry, k) => ({ result: results.get(k), logName: entry.logName })), manual: true });
    };
  }
  // Speed or course over ground repaired from the positions, one value column per changed log.
  const fixes = session ? {
    async fixMetric(logs, metric) {
      const changes = [];
      let pointsChanged = 0;
      let logsSkipped = 0;
      for (const log of logs) {
        const logId = text(log.logId);
        if (logId) await session.logStore.ensureColumns?.(logId, [{ sourceKind: 'value', key: metric }, ...POSITION_COLUMNS]);
        const projection = logId ? session.logStore.get(logId) : null;
        const columns = projection?.columns;
        const repaired = columns ? repairFromPositions({ ts: columns.ts, lat: columns.lat, lon: columns.lon, values: projection.values?.[metric] ?? null, metric }) : null;
        if (!repaired || !repaired.values) {
          logsSkipped += 1;
          continue;
        }
        if (repaired.changed === 0) continue;
        pointsChanged += repaired.changed;
        changes.push({ logId, values: repaired.values });
      }
      if (changes.length > 0) {
        await session.mutationRuntime.dispatchAtomic(changes.map(({ logId, values }) => ({ command: 'setValueColumn', request: { logId, key: metric, values } })),
          { transactionId: `gps-fix-${metric}` });
        for (const { logId } of changes) {
          const record = recordOf(logId);
          if (record) closeRuntime?.recordPendingEdit?.(record, { valueColumnChangedKeys: [metric] });
        }
        redraw();
      }
      return { pointsChanged, logsChanged: changes.length, logsSkipped };
    },
  } : null;
  if (fixes && typeof tools.fixes !== 'function') tools.fixes = () => fixes;
  // Location outliers: the core plans the rows of each log to remove, each changed log gets its
  // own "applyLocationCleanup", and the removal is written into its saved copy.
  const cleanup = session ? {
    async cleanupLocations(logs, thresholdKm) {
      await session.initialize();
      const entries = logs.map((log) => text(log.logId)).filter((logId) => logId !== '' && session.model.coordinator.getLogHandle(logId) !== null);
      const out = { pointsRemoved: 0, logsChanged: 0, persistFailed: 0, changedLogIds: [] };
      if (entries.length === 0) return out;
      const plan = await session.host.planLocationCleanup({ contractName: 'TillerwiseLocationCleanupPlanBatchRequest', contractVersion: 1,
        queries: entries.map((logId, i) => ({ queryId: `q${i}`, logHandle: session.model.coordinator.getLogHandle(logId), thresholdKm })) });
      const results = Array.isArray(plan?.results) ? plan.results : [];
      for (let i = 0; i < entries.length; i += 1) {
        const found = results.find((r) => r && r.queryId === `q${i}`);
        if (!found || found.changed !== true || !Array.isArray(found.removedIndexes) || found.removedIndexes.length === 0) continue;
        const logId = entries[i];
        await session.mutationRuntime.dispatch('applyLocationCleanup', { logId, removedIndexes: found.removedIndexes, expectedLength: found.expectedLength });
        out.pointsRemoved += found.removedIndexes.length;
        out.logsChanged += 1;
        out.changedLogIds.push(logId);
        const record = recordOf(logId);
        const saved = record && closeRuntime && typeof closeRuntime.persistLocationCleanup === 'function'
          ? await closeRuntime.persistLocationCleanup(record, found.removedIndexes, found.expectedLength).catch((error) => ({ ok: false, reason: error && error.message }))
          : { ok: false, reason: 'missing_runtime_source' };
        if (!saved.ok) {
          out.persistFailed += 1;
          debugLog(`[model.locationCleanup] persist failed log=${logId} reason=${saved.reason}`, 'WARN');
        }
      }
      if (out.logsChanged > 0) redraw();
      return out;
    },
  } : null;
  if (cleanup && typeof tools.cleanupLocations !== 'function') tools.cleanupLocations = () => cleanup;
  // A log's zone at the mean of up to 512 of its positions, through the page's zone lookup.
  const anchors = createLeanTimezoneAnchorUtils();
  const proposeTimezones = session ? async (log) => {
    const logId = text(log.logId);
    if (logId) await session.logStore.ensureColumns?.(logId, POSITION_COLUMNS);
    const columns = logId ? session.logStore.get(logId)?.columns : null;
    const anchor = columns ? anchors.buildLeanTimezoneAnchor({ lat: columns.lat, lon: columns.lon }, { maxSamples: 512 }) : null;
    if (!anchor) return null;
    const service = await ensureTimezoneLookupService(globalThis);
    const found = service && typeof service.find === 'function' ? service.find(anchor.lat, anchor.lon) : [];
    const zone = normalizeTimeZoneName(Array.isArray(found) ? found[0] : found, '');
    if (!zone) return null;
    return { current: session.logStore.getMeta(logId)?.timeZone ?? log.timeZone, proposed: zone, lat: anchor.lat, lon: anchor.lon, samples: anchor.sampleCount };
  } : null;
  if (proposeTimezones && typeof tools.fixTimezones !== 'function') tools.fixTimezones = () => true;
  const timeOffset = session ? createLogTimeOffsetRuntime({
    normalizeRuntimeEntriesInput: (logs) => (Array.isArray(logs) ? logs : [logs]),
    applicationRead,
    getCatalogLogFromRuntimeLike: (log) => log?.catalogLog ?? catalog.findByLogId?.(text(log?.logId)) ?? null,
    getLeanLog: (logId) => session.logStore.get(logId) ?? null,
    getLeanLogMeta: (logId) => session.logStore.getMeta(logId) ?? null,
    shiftLogTime: (request) => session.mutationRuntime.dispatch('shiftLogTime', request),
    shiftLogTimesAtomic: async (requests) => {
      const answer = await session.mutationRuntime.dispatchAtomic(requests.map((request) => ({ command: 'shiftLogTime', request })),
        { transactionId: 'open-log-time-offset' });
      return answer?.mutationResults ?? [];
    },
    buildRuntimeLogMetaSnapshot: (log, logId) => metadata.buildRuntimeLogMetaSnapshot(session.logStore.getMeta(logId) ?? log?.meta, logId),
    applyPerLogEffects: async ({ catalogLog, offsetMs }) => {
      if (catalogLog) closeRuntime?.recordPendingEdit?.(catalogLog, { timeOffsetMs: offsetMs });
    },
    applyBatchEffects: async () => redraw(),
  }) : null;
  // The dialog sees each log's metadata (runtime for open logs, the catalogue's for closed ones).
  const dialogLog = (entry) => ({ ...(entry.catalogLog || {}), ...(entry.runtimeMeta || {}), logId: entry.logId, isOpen: Boolean(entry.logId) });
  const dialog = createLogMetaDialog({
    documentRef,
    getKnownEvents: () => catalog.list().slice()
      .sort((a, b) => (Number(b.createdAt) || 0) - (Number(a.createdAt) || 0) || (Number(b.startTs) || 0) - (Number(a.startTs) || 0))
      .map((r) => r.eventName),
    classNames: () => (classes ? classes.classIdsByDisplayOrder : []),
    resolveClass: (klass, offset) => {
      if (!classes) return { max: 7, invalid: false, effective: 0, source: 'midpoint-default' };
      const spec = classes.resolveEffectiveSailingClassSpec(klass, offset);
      return { max: spec.maxGpsDeviceOffsetFromBowM, invalid: spec.invalidOverride, effective: spec.gpsDeviceOffsetFromBowM, source: spec.gpsSource };
    },
    classSpec: (klass) => (classes ? classes.resolveEffectiveSailingClassSpec(klass, null) : null),
    readTimeOffset,
    normalizeEventName,
    normalizeRaceType,
    normalizeSailingClassName: (value) => (classes ? classes.normalizeSailingClassName(value) : text(value)),
    tools,
    openLogCount: () => (session ? session.getOpenLogIds().length : 0),
    setStatus,
    boatIdentities,
  });
  const runtime = createOpenLogMetaEditRuntime({
    dispatchAtomic: (mutations, options) => session.mutationRuntime.dispatchAtomic(mutations, options),
    normalizeEventName,
    normalizeRaceType,
    normalizeSailingClassName: (value) => (classes ? classes.normalizeSailingClassName(value) : text(value)),
    normalizeTimeZoneName: (value) => normalizeTimeZoneName(value, 'UTC'),
    getOpenEntries: () => metadata.getOpenRuntimeEntries(),
    getLabel: (log) => text(log?.runtimeMeta?.logName) || text(log?.logName) || text(log?.runtimeMeta?.teamName) || text(log?.logId),
    closeRuntime,
    catalog,
    openDialog: (logs, options) => dialog.open(logs.map((log) => (log.runtimeMeta && log.catalogLog !== undefined && log.contractName ? dialogLog(log) : log)), options),
    shiftTime: timeOffset ? async (logs, ms) => {
      const result = await timeOffset.applyTimeOffsetToOpenLogs(logs, ms);
      return { changedLogs: result.changedLogs.length };
    } : null,
    getFixes: () => (typeof tools.fixes === 'function' ? tools.fixes() : null),
    rememberBoatIdentities,
    getCleanup: () => (typeof tools.cleanupLocations === 'function' ? tools.cleanupLocations() : null),
    proposeTimezones,
    confirm,
    afterBatch: () => {
      metadata.invalidateOpenRuntimeCache();
      redraw();
    },
    setStatus,
    debugLog,
  });
  return Object.freeze({ metadata, dialog, runtime, timeOffset, readTimeOffset, alignDialog, mergeDialog,
    editLibraryRecords: (records) => runtime.editSidebarImportedLogMetadata(records) });
}
