// The main controller's Library part: the catalogue and its persistence, the sidebar list, the
// open and close runtimes over the page's session and the host, the statistics line, and the
// two ways logs arrive from outside (received batches and dropped files) into the page's import.

import { createImportedCatalogPersistenceRuntime } from './imported-catalog-persistence-runtime.js';
import { catalogKeyOf, listKeyOf, normalizeCatalogRecords } from './catalog/library-catalog-records.mjs';
import { createLibraryCatalogRuntime, refreshStatusText } from './catalog/library-catalog-runtime.mjs';
import { createLibraryThumbnailPayloadRuntime } from './catalog/library-thumbnail-payload.mjs';
import { createLibraryListRuntime } from './sidebar/library-list-runtime.mjs';
import { createLogOpenRuntime, OPEN_MESSAGES } from './open/log-open-runtime.mjs';
import { createLogCloseRuntime } from './open/log-close-runtime.mjs';
import { resolveOpenKeepKeys } from './open/sailgp-keep-keys.mjs';
import { installIncomingLogHandlers } from '../imports/core/incoming-log-runtime.mjs';
import { installFileDropHandlers } from '../imports/core/file-drop-runtime.mjs';
import { createCacheFolderAppRuntime, createNativeCacheHandleRuntime } from './cache-folder-app-runtime.mjs';
import { createBrowserLogCacheGroup } from './persistence/browser-log-cache-group.mjs';
import { createVideoMediaFileAccess } from '../services/platform/video-media-file-access.mjs';
import { createLibraryExportRuntime, createSavedCopyWriter } from './catalog/library-export-runtime.mjs';
import { createPageLogEditing } from './editing/page-log-editing.mjs';
import { createBoatIdentityPrefs } from './editing/boat-identity-prefs.mjs';
import { createSailGpRaceCutActionRuntime, hasSailGpRaceCutIdentity, SAILGP_RACE_CUT_UNAVAILABLE, SAILGP_RACE_TYPE } from '../imports/providers/sailgp/sailgp-race-cut-action-runtime.mjs';

const MEDIA_EXTENSIONS = ['mov', 'mp4', 'm4v', 'webm', 'jpg', 'jpeg', 'png', 'heic', 'heif', 'mp3', 'm4a', 'aac', 'wav', 'ogg'];
const LOG_EXTENSIONS = ['gpx', 'kml', 'nmea', 'nmea0183', 'txt', 'log', 'csv', 'fit', 'sw2', 'tiw', 'vkx', 'vtk', 'zip', 'gz', 'tgz', 'tar', 'json', 'xml'];

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const extensionOf = (name) => {
  const match = /\.([^./\\]+)$/.exec(String(name ?? '').trim().toLowerCase());
  return match ? match[1] : '';
};
export const supportsMediaName = (name) => MEDIA_EXTENSIONS.includes(extensionOf(name));

// The import's view of the Library catalogue: records addressed by their list key.
export function createImportCatalogAdapter(catalog) {
  const pending = new Map();
  const held = new Map();
  let counter = 0;
  const withId = (record) => (record ? { ...record, logId: listKeyOf(record) } : null);
  return Object.freeze({
    listLogs: () => catalog.list().map(withId),
    findLog: (logId) => withId(catalog.get(logId)) ?? (pending.has(logId) ? { ...pending.get(logId) } : null),
    addLog(record, { catalogKey, importIdentity } = {}) {
      const full = { ...record, ...(catalogKey ? { catalogKey } : {}), ...(importIdentity ? { importIdentity } : {}) };
      if (listKeyOf(full) === '') {
        counter += 1;
        const logId = `pending-import-${counter}`;
        pending.set(logId, { ...full, logId });
        return { ...full, logId };
      }
      const [added] = catalog.upsert([{ sourceType: 'file', ...full }], { reason: 'import_or_catalog_mutation' });
      return withId(added);
    },
    updateLog(logId, record) {
      if (pending.has(logId)) {
        const next = { ...pending.get(logId), ...record };
        if (listKeyOf(next) === '') {
          pending.set(logId, next);
          return { ...next };
        }
        pending.delete(logId);
        const { logId: dropped, ...rest } = next;
        return withId(catalog.upsert([{ sourceType: 'file', ...rest }])[0]);
      }
      const held = catalog.get(logId);
      if (!held) return null;
      const { logId: ignored, ...rest } = record || {};
      return withId(catalog.upsert([{ ...held, ...rest }])[0]);
    },
    removeLog: (logId) => (pending.delete(logId) || catalog.forget(logId)),
    // A batch's logs are shown together when the batch is done: once a log of the batch is shown,
    // the list is told of the others at the batch's final reveal.
    revealLogs: (ids, { batchId = null, final = false } = {}) => {
      if (batchId && !held.has(batchId) && typeof catalog.holdUpserts === 'function') held.set(batchId, catalog.holdUpserts());
      if (final) {
        for (const release of held.values()) release();
        held.clear();
      }
    },
    persist: async () => ({ ok: true }),
  });
}

// The page's import entry: the import pipeline's `importFiles` when its module is present, else
// an entry that answers that the import is unavailable.
async function loadImportEntry(context) {
  const fallbackSupports = (name) => LOG_EXTENSIONS.includes(extensionOf(name));
  try {
    const module = await import('../imports/core/page-import-pipeline.js');
    if (typeof module.createPageImportPipeline !== 'function') return { importFiles: null, supportsLog: fallbackSupports };
    const sailGpLists = await import('../imports/providers/sailgp/interval-import.js').catch(() => null);
    const shared = context.browserImports ? { fallbackRuntime: await context.browserImports() } : {};
    const pipeline = module.createPageImportPipeline({
      ...shared,
      bridge: context.bridge, cache: context.cache, hostApplication: context.hostRuntime, catalog: createImportCatalogAdapter(context.catalog),
      setStatus: context.setStatus, debugLog: context.debugLog, dialogs: context.dialogs,
      reviewSailGpCsvImports: context.reviewSailGpCsvImports || null,
      readIgnoredSailGpValues: () => (sailGpLists ? sailGpLists.readIgnoredImportValues(context.storage) : []),
      boatIdentityPrefs: createBoatIdentityPrefs({ hostRuntime: context.hostRuntime, debugLog: context.debugLog }),
      reportFileFailure: (label, message) => context.reportFileFailure(label, message),
      // Under the import lock: what another window saved meanwhile is in the catalogue first.
      refreshPersistedCatalog: async () => {
        if (context.cache) await context.catalog.refreshFromCache({ reason: 'import_lock_reconcile' });
      },
    });
    const supportsLog = typeof pipeline.isSupportedTopLevelImportType === 'function'
      ? (name) => pipeline.isSupportedTopLevelImportType(name) : fallbackSupports;
    return { importFiles: (files, options) => pipeline.importFiles(files, options), supportsLog, pipeline };
  } catch (error) {
    context.debugLog(`[IMPORT] import pipeline unavailable error=${error && error.message}`, 'DEBUG');
    return { importFiles: null, supportsLog: fallbackSupports };
  }
}

export async function createLibraryController(deps = {}) {
  const {
    root = globalThis, documentRef = globalThis.document, bridge = null, session = null, hostRuntime, logCacheDb = null,
    applicationRead = null, confirmDialog = null, setStatus = () => {}, debugLog = () => {}, storage = null, isBusy = () => false,
    savedLogPreflight = null,
    reliability = null,
    applicationReadSync = null, editTools = {}, onLogsEdited = () => {},
    // {isEventsCsvFile(file), importEventsCsv(file)}: the Start & Finish window's events CSV road.
    eventsCsv = null,
    // () -> {isCourseFile(file), importCourseFile(file) -> {ok, message}}: the Track window's
    // road for race course XML files, or null.
    getCourseFiles = () => null,
    isSailGpEnabled = () => false, getRaceCutSaveRuntime = () => null, getHeaderTwdOverride = () => null,
    // The windows' current value selections, for the value keys a SailGP log decodes at open.
    readOpenValueSelections = () => ({}),
    // bytes -> the saved log's every row as columns (or null): closed logs read for Cut SailGP Races.
    readSavedLogColumnar = null,
    // () -> {machineBytes, wasmBytes}: the memory a batch of opens may still take (open-memory-budget).
    readMemoryBudget = null,
  } = deps;
  const $ = (id) => documentRef.getElementById(id);
  const thumbnailRuntime = createLibraryThumbnailPayloadRuntime();
  const scheduler = { setTimeout: (fn, ms) => root.setTimeout(fn, ms), clearTimeout: (id) => root.clearTimeout(id) };
  const cacheFolder = createCacheFolderAppRuntime({
    documentRef, windowRef: root, platformServices: { storage },
    nativeCacheHandleRuntime: bridge ? createNativeCacheHandleRuntime(bridge, root) : null,
    elements: { value: $('cacheFolderValue'), button: $('cacheFolderBtn'), warning: $('cacheFolderWarning') },
    actions: {
      appendDebugLog: debugLog, setStatus,
      getCacheSetting: logCacheDb ? (key) => logCacheDb.getSetting(key) : undefined,
      putCacheSetting: logCacheDb ? (key, value) => logCacheDb.putSetting(key, value) : undefined,
      deleteCacheSetting: logCacheDb ? (key) => logCacheDb.deleteSetting(key) : undefined,
    },
  });
  // Without the desktop bridge the logs live in the browser's log folder (a picked folder or
  // the browser's private file storage), prepared by the WebAssembly build's import worker.
  let wasmImports = null;
  const browserCache = !bridge && cacheFolder.isBrowserSupported() ? createBrowserLogCacheGroup({
    resolveHandle: async ({ write = false, ask = false } = {}) => {
      const ready = ask ? await cacheFolder.requestSelection('Choose the folder where Tillerwise will store imported logs...',
        { reason: 'cache_folder_required' }) : (cacheFolder.hasHandle() || await cacheFolder.restoreHandle().catch(() => false));
      cacheFolder.updateUi();
      return ready && await cacheFolder.ensurePermission(write) ? cacheFolder.getHandle() : null;
    },
    prepareSavedLog: async (bytes) => (await browserImports()).prepareSavedLogOpen(bytes),
    editLogSource: typeof deps.editLogSource === 'function' ? deps.editLogSource : null,
  }) : null;
  // One import worker serves the browser's imports and the preparation of its saved logs.
  async function browserImports() {
    if (!wasmImports) {
      const module = await import('../imports/wasm/wasm-import-runtime.js');
      wasmImports = wasmImports || module.createWasmImportRuntime();
    }
    return wasmImports;
  }
  const cacheGroup = bridge ? bridge.cache : browserCache;
  let catalog = null;
  const persistence = createImportedCatalogPersistenceRuntime({
    getCatalogLogs: () => (catalog ? catalog.catalogLogs() : []),
    keyOf: catalogKeyOf,
    normalizeRecords: normalizeCatalogRecords,
    thumbnailRuntime,
    store: logCacheDb ?? {},
    putSetting: logCacheDb ? (key, value) => logCacheDb.putSetting(key, value) : undefined,
    localStorage: storage,
    scheduler,
    debugLog,
    benchLog: (line) => debugLog(`[BENCH] ${line}`, 'DEBUG'),
  });
  // Made below, over the catalogue.
  let closeRuntime = null;
  catalog = createLibraryCatalogRuntime({ cache: cacheGroup, persistence, debugLog,
    editedFieldsOf: (record) => closeRuntime?.pendingMetadataOf(record) ?? null });

  const stats = $('stats');
  const renderStatistics = () => {
    if (!stats) return;
    stats.textContent = session ? session.statisticsText() : 'No log loaded';
    stats.title = stats.textContent;
  };
  let list = null;
  const onOpenSetChanged = () => {
    renderStatistics();
  };

  closeRuntime = session ? createLogCloseRuntime({
    session, catalog, hostRuntime, cache: cacheGroup,
    cancelOpenWork: () => (openRuntime ? openRuntime.abort() : null),
    confirm: async (message) => (confirmDialog ? confirmDialog.confirm({ title: 'Close log', message, confirmLabel: 'Save', cancelLabel: 'Discard' }) : false),
    setStatus, onOpenSetChanged, debugLog,
    onAllClosed: () => renderStatistics(),
  }) : null;
  // The metadata editing of Library logs, open or closed.
  const editing = session && applicationReadSync ? createPageLogEditing({
    documentRef, session, catalog, closeRuntime, cache: cacheGroup, applicationRead: applicationReadSync, tools: editTools, hostRuntime, setStatus, debugLog,
    confirm: async (message) => (confirmDialog ? confirmDialog.confirm({ title: 'Fix Time Zones', message, confirmLabel: 'Apply', cancelLabel: 'Cancel' }) : false),
    openRecords: (records) => (openRuntime ? openRuntime.openTargets(records) : null),
    afterChange: () => {
      renderStatistics();
      onLogsEdited();
    },
  }) : null;
  if (editing && typeof session.useMetadataRuntime === 'function') session.useMetadataRuntime(editing.metadata);
  const ensureCacheFolder = async () => {
    const ready = await cacheFolder.requestSelection('Choose the folder where Tillerwise stored your logs...', {
      reason: 'open_missing_cache', message: 'Choose the log folder you used before so Tillerwise can reopen this log.' });
    return ready && cacheFolder.ensurePermission(false);
  };
  const openRuntime = session ? createLogOpenRuntime({
    ensureCacheFolder, savedLogPreflight,
    cache: cacheGroup, session, catalog, hostRuntime,
    closeLogIds: (ids, options) => closeRuntime.closeLogIds(ids, options),
    closeDetachedLogs: (ids, options) => closeRuntime.closeDetachedLogs(ids, options),
    confirmChoice: async (presentation) => {
      if (!confirmDialog) return 'cancel';
      const choices = presentation.choices.map((c) => ({ id: c.id, label: c.label, role: c.role }));
      const details = (presentation.details || []).map((d) => `${d.incomingTitle} / ${d.existingTitle}`).join('\n');
      return confirmDialog.confirm({ title: presentation.title || 'Open logs', message: [presentation.message, details].filter(Boolean).join('\n\n'),
        choices: true, ownedChoices: choices });
    },
    initializeAnalysis: typeof deps.initializeAnalysis === 'function' ? deps.initializeAnalysis : null,
    yieldSettledRedraws: typeof deps.yieldSettledRedraws === 'function' ? deps.yieldSettledRedraws : null,
    resolveKeepKeys: (record) => resolveOpenKeepKeys(record, { storage, readSelections: readOpenValueSelections }),
    readMemoryBudget,
    setStatus, onOpenSetChanged, debugLog,
    // The open lock shows on the list; its open and race-cut actions wait for it.
    onLockChange: (locked) => {
      const element = $('logSidebarList');
      if (!element) return;
      if (locked) element.setAttribute('aria-busy', 'true');
      else element.removeAttribute('aria-busy');
    },
  }) : null;
  const openLocked = () => Boolean(openRuntime && openRuntime.isLocked());

  // A record's main action: open it when closed, close it when open; an opening record's close
  // cancels its open.
  async function toggle(record) {
    if (!record || !openRuntime) return null;
    if (record.isOpen || record.isOpening) return closeRuntime.closeImportedLog(record);
    return openRuntime.openTargets([record]);
  }

  const labelOfRecord = (record) => text(record.logName) || text(record.fileName);
  function fileInfoText(record) {
    const lines = [`File: ${record.fileName}`];
    if (text(record.originalFileName) && record.originalFileName !== record.fileName) lines.push(`Original file: ${record.originalFileName}`);
    if (Number.isFinite(Number(record.startTs)) && record.startTs !== null) lines.push(`Start: ${new Date(Number(record.startTs)).toISOString().replace('T', ' ').slice(0, 19)} UTC`);
    if (Number.isFinite(Number(record.rowsCount)) && record.rowsCount !== null) lines.push(`Points: ${record.rowsCount}`);
    for (const [key, title] of [['eventName', 'Event'], ['venueName', 'Venue'], ['teamName', 'Team'], ['boatNumber', 'Boat number'],
      ['sailingClass', 'Class'], ['timeZone', 'Time zone'], ['fileSource', 'Source']]) {
      if (text(record[key]) !== '') lines.push(`${title}: ${record[key]}`);
    }
    if (Number.isFinite(Number(record.fileSize)) && Number(record.fileSize) > 0) lines.push(`Saved copy: ${Math.max(1, Math.round(Number(record.fileSize) / 1024))} KiB`);
    if (record.cacheMissing) lines.push('The saved copy could not be found.');
    return lines.join('\n');
  }

  // A record's menu actions: its file info, open or close, and delete (after a confirmation).
  async function rowAction(action, record) {
    if (action === 'toggle') {
      await toggle(record);
      return;
    }
    if (!confirmDialog) return;
    if (action === 'info') {
      await confirmDialog.confirm({ title: labelOfRecord(record), message: fileInfoText(record), showCancel: false, confirmLabel: 'Close',
        reason: 'library_file_info' });
      return;
    }
    if (action !== 'delete') return;
    const go = await confirmDialog.confirm({ title: 'Delete log', destructive: true, confirmLabel: 'Delete', reason: 'library_delete',
      message: `Delete "${labelOfRecord(record)}" from the Library? Its saved copy is removed from the log folder.` });
    if (!go) return;
    const result = await catalog.deleteRecords([listKeyOf(record)], { closeLogs: (records) => closeRuntime.closeImportedLogsBatch(records) });
    if (result.reason === 'close_failed') setStatus(`${labelOfRecord(record)} could not close. It was not deleted.`, true);
    else setStatus(`Deleted 1 log. Cache removed ${result.deleted}${result.failed > 0 ? `, cache failures ${result.failed}` : ''}.`, !result.ok);
  }

  // A title group's main action: open its closed members, or close them all.
  async function groupAction(action, records) {
    if (!openRuntime) return;
    if (action === 'open') await openRuntime.openTargets(records);
    else await closeRuntime.closeImportedLogsBatch(records);
  }

  const stillOpen = (records, wanted) => records.filter((r) => (catalog.get(listKeyOf(r))?.isOpen === true) !== wanted).map(listKeyOf);

  // Archive and restore as the shared read "library-management-plan" plans them.
  async function archiveOrRestore(action, records) {
    const keys = records.map(listKeyOf);
    let plan;
    try {
      plan = await applicationRead('library-management-plan', { action, itemIds: keys,
        records: records.map((r) => ({ logId: listKeyOf(r), archived: r.archived === true, isOpen: r.isOpen === true })) });
    } catch (error) {
      setStatus(error && error.message ? error.message : String(error), true);
      return { failedKeys: keys };
    }
    const closing = (plan.closeLogIds || []).map((key) => catalog.get(key)).filter(Boolean);
    if (closing.length > 0) {
      const go = confirmDialog ? await confirmDialog.confirm({ title: 'Archive logs', message: plan.confirmationMessage, confirmLabel: 'Archive' }) : false;
      if (!go) return { canceled: true };
      await closeRuntime.closeImportedLogsBatch(closing);
      if (closing.some((r) => catalog.get(listKeyOf(r))?.isOpen)) {
        setStatus('Some logs could not close. They were not archived.', true);
        return { failedKeys: keys };
      }
    }
    const changed = catalog.setArchived(plan.logIds || keys, action === 'archive');
    const n = changed.length;
    if (n === 0) setStatus(action === 'archive' ? 'Selected logs are already archived.' : 'Selected logs are already active.');
    else setStatus(`${action === 'archive' ? 'Archived' : 'Restored'} ${n} ${n === 1 ? 'log' : 'logs'}.`);
    return { failedKeys: [] };
  }

  const exporter = createLibraryExportRuntime({
    cache: cacheGroup, labelOf: labelOfRecord, debugLog,
    save: createSavedCopyWriter({ documentRef, bridge, shell: root.__TILLERWISE_SHELL__ || null }).save,
  });

  async function selectionAction(action, records) {
    const keys = records.map(listKeyOf);
    switch (action) {
      case 'export': {
        const result = await exporter.exportRecords(records);
        setStatus(result.statusText, result.failedKeys.length > 0);
        return result;
      }
      case 'open': {
        const result = await openRuntime.openTargets(records);
        return result.canceled ? { canceled: true } : { failedKeys: stillOpen(records, true) };
      }
      case 'close': {
        const result = await closeRuntime.closeImportedLogsBatch(records);
        return result.canceled ? { canceled: true } : { failedKeys: stillOpen(records, false) };
      }
      case 'edit': {
        if (!editing) return { failedKeys: keys };
        const result = await editing.editLibraryRecords(records);
        return result.canceled ? { canceled: true } : { failedKeys: result.failedKeys || [] };
      }
      case 'archive':
      case 'restore':
        return archiveOrRestore(action, records);
      case 'delete': {
        const label = records.length === 1 ? `"${labelOfRecord(records[0])}"` : `${records.length} logs`;
        const go = confirmDialog ? await confirmDialog.confirm({ title: 'Delete logs', destructive: true, confirmLabel: 'Delete',
          message: `Delete ${label} from the Library? Their saved copies are removed from the log folder.` }) : false;
        if (!go) return { canceled: true };
        const result = await catalog.deleteRecordsInBackground(keys, { closeLogs: (open) => closeRuntime.closeImportedLogsBatch(open), setStatus });
        if (result.reason === 'close_failed') {
          setStatus('Some logs could not close. They were not deleted.', true);
          return { failedKeys: keys };
        }
        return { failedKeys: [] };
      }
      case 'sailgp-race-cut': {
        if (openLocked()) {
          setStatus(OPEN_MESSAGES.busy, true);
          return { failedKeys: keys };
        }
        if (!isSailGpEnabled()) {
          setStatus(SAILGP_RACE_CUT_UNAVAILABLE, true);
          return { failedKeys: keys };
        }
        const result = await (await sailGpRaceCutAction()).cutFromSidebarRecords(records);
        return result.reason === 'canceled' ? { canceled: true } : { failedKeys: result.ok ? [] : keys };
      }
      default:
        return { failedKeys: keys };
    }
  }

  // "Cut SailGP Races": the leg-counter planner, the review dialog and the race cut save over the
  // open logs' resident data and the closed logs' saved copies.
  let sailGpRaceCut = null;
  // An open record seen with its resident metadata (its value and change-only columns among them).
  const withResidentMeta = (record) => {
    const meta = record && record.isOpen === true && session ? session.logStore.getMeta(record.logId) : null;
    if (!meta) return record;
    const values = session.logStore.listMetricSourceDescriptors(record.logId).filter((d) => d && (d.sourceKind === 'value' || d.sourceKind === 'subset'))
      .map((d) => d.key);
    return { ...meta, ...record, schemaColumns: [...(Array.isArray(meta.schemaColumns) ? meta.schemaColumns : []), ...values] };
  };
  async function sailGpRaceCutAction() {
    if (!sailGpRaceCut) {
      const [{ createSailGpLegRaceCutPlanner }, modules] = await Promise.all([import('../imports/providers/sailgp/leg-race-cut-planner.js'), sailGpModules()]);
      const planner = createSailGpLegRaceCutPlanner({ prestartLeadMs: 180000, groupToleranceMs: 120000 });
      const { normalizeEventName, normalizeTimeZoneName } = await import('../shared/import-normalization-runtime.js');
      const same = (value) => text(value);
      sailGpRaceCut = createSailGpRaceCutActionRuntime({
        setStatus, debugLog, getPlanner: () => planner, getSaveRuntime: getRaceCutSaveRuntime, getHeaderTwdOverride,
        normalizeRecords: (records) => records.map(withResidentMeta), hasRaceCutIdentity: (record) => hasSailGpRaceCutIdentity(record),
        openModal: (plan, options) => modules.modal.open(plan, options), raceType: SAILGP_RACE_TYPE,
        worker: {
          leanLogAdapter: {
            buildLeanLogFromColumns: (columnar) => (columnar && columnar.columns ? { columns: columnar.columns, valueColumnsByKey: columnar.valueColumnsByKey || {},
              changeOnlySeriesByKey: columnar.changeOnlySeriesByKey || {}, rowCount: columnar.rowCount } : null),
          },
          getOpenRuntimeEntryById: (logId) => (session && session.getOpenLogIds().includes(logId) ? { logId } : null),
          getLeanLogById: (logId) => (session ? session.exportLogColumnar(logId, { includeSubsets: true, residentOnly: true }) : null),
          buildRuntimeMetaSnapshot: (logId) => (session ? session.logStore.getMeta(logId) : null),
          getDiskCachedBuffer: async (record) => (cacheGroup && text(record.cacheEntryName)
            ? new Uint8Array(await cacheGroup.readEntryBinary(record.cacheEntryName)) : null),
          parseTrustedColumnar: async (bytes) => (typeof readSavedLogColumnar === 'function' ? readSavedLogColumnar(bytes) : null),
          buildCatalogMetadataSnapshot: (record) => ({ ...record }),
          normalizeEventName, normalizeRaceType: same, normalizeTimeZoneName, normalizeSailingClassName: same,
        },
      });
    }
    return sailGpRaceCut;
  }

  const listElement = $('logSidebarList');
  if (listElement && applicationRead) {
    list = createLibraryListRuntime({
      documentRef, container: listElement, searchInput: $('librarySearchInput'), catalog, storage,
      readLogMeta: editing ? (record) => editing.metadata.buildCatalogLogMetadataSnapshot(record) : null,
      applicationRead: async (operation, fields) => applicationRead(operation, fields), onToggle: (record) => {
        toggle(record).catch((error) => setStatus(`Failed to reopen ${record.logName || record.fileName}: ${error && error.message}`, true));
      },
      onRowAction: (action, record) => {
        rowAction(action, record).catch((error) => debugLog(`[library] ${action} failed error=${error && error.message}`, 'WARN'));
      },
      onGroupAction: (action, records) => {
        groupAction(action, records).catch((error) => setStatus(`Failed to ${action} the logs: ${error && error.message}`, true));
      },
      onSelectionAction: (action, records) => selectionAction(action, records),
      onRefresh: cacheGroup ? async () => setStatus((await refreshFromCache('library_refresh')).statusText) : null,
      showSailGpFacets: Boolean(bridge),
      canCutSailGpRaces: (records) => records.some((record) => hasSailGpRaceCutIdentity(withResidentMeta(record))),
      scheduler, debugLog,
    });
  }

  // A browser's log folder that the user has not chosen yet has nothing to reconcile with.
  async function refreshFromCache(reason = 'cache_reconcile') {
    if (!bridge && !cacheFolder.hasHandle() && !(await cacheFolder.restoreHandle().catch(() => false))) {
      const result = { ok: false, added: 0, updated: 0, removed: 0, missing: 0, reason: 'no_log_folder' };
      return { ...result, statusText: refreshStatusText(result) };
    }
    const result = await catalog.refreshFromCache({ reason });
    return { ...result, statusText: refreshStatusText(result) };
  }

  // The Settings row's button: the desktop's log folder shown in the file browser, or a browser
  // folder chosen (and its logs listed).
  const folderButton = $('cacheFolderBtn');
  const onFolderButton = () => {
    (async () => {
      if (cacheFolder.isNativeSupported()) {
        await cacheFolder.openNativeFolder();
      } else if (await cacheFolder.pickWithNativePicker('Choose the folder where Tillerwise will store imported logs...')) {
        await refreshFromCache('cache_folder_selected');
      }
    })().catch((error) => debugLog(`[CACHE] log folder action failed error=${error && error.message}`, 'WARN'));
  };
  if (folderButton) folderButton.addEventListener('click', onFolderButton);

  // The SailGP catalogue of sessions and races, and the race review of imported SailGP CSV files.
  let sailGp = null;
  async function sailGpModules() {
    if (!sailGp) {
      const [catalogModule, raceModule, uiModule] = await Promise.all([
        import('../imports/providers/sailgp/sailgp-catalog-runtime.js'),
        import('../imports/providers/sailgp/sailgp-csv-race-import-runtime.js'),
        import('../imports/providers/sailgp/leg-race-cut-ui.js'),
      ]);
      sailGp = {
        catalog: catalogModule.createSailGpCatalogRuntime({
          storage, logCacheDb, debugLog,
          writeMirror: cacheGroup && typeof cacheGroup.writeSideFile === 'function'
            ? (json) => cacheGroup.writeSideFile(catalogModule.SAILGP_CATALOG_FILE, new TextEncoder().encode(json)) : null,
        }),
        races: raceModule.createSailGpCsvRaceImportRuntime(),
        modal: uiModule.createSailGpRaceCutModalController({ documentRef }),
      };
    }
    return sailGp;
  }
  async function restoreSailGpCatalog() {
    try {
      const modules = await sailGpModules();
      await modules.catalog.restore();
      await modules.catalog.reconcile(catalog.list());
    } catch (error) {
      debugLog(`[sailgp.catalog] restore failed error=${error && error.message}`, 'WARN');
    }
  }
  // The imported SailGP CSV files of a batch: their races planned from the leg counter and
  // grouped across the boats that started together, reviewed in "Cut SailGP Races", each file's
  // session with its confirmed races kept in the SailGP catalogue, and each confirmed race of a
  // saved file cut out of its log as a new log.
  async function reviewSailGpCsvImports(files) {
    const modules = await sailGpModules();
    const logs = files.map((file, index) => {
      const meta = file.meta || {};
      const { columns, rowCount } = file.raceColumns || modules.races.readCsvColumns(file.bytes);
      // The Library log the file was saved as names its races; a file saved as none keeps a name
      // of its own and has nothing to cut.
      const savedAs = (Array.isArray(file.logIds) ? file.logIds : []).map(text).find((id) => id !== '' && catalog.get(id));
      return { logId: savedAs || `${index}:${text(meta.logName) || file.fileName}`, saved: Boolean(savedAs), columns, rowCount, meta, fileName: file.fileName };
    });
    const plan = modules.races.planLogs(logs);
    debugLog(`[sailgp.catalog] race_review logs=${logs.length} groups=${plan.groups.length} candidates=${plan.diagnostics.candidateCount} skipped=${plan.skipped.length}`, 'DEBUG');
    // Recordings without a race have nothing to review: their sessions alone are kept.
    const answer = plan.groups.length === 0 ? { canceled: false, groups: [] } : await modules.modal.open(plan, { logCount: logs.length });
    if (answer.canceled) {
      debugLog('[sailgp.catalog] race_review canceled', 'INFO');
      return { canceled: true };
    }
    let catalogued = 0;
    for (const log of logs) {
      const ranges = modules.races.raceRanges(answer.groups, log.logId);
      const span = modules.races.timeSpanOf(log.columns.ts || [], log.rowCount);
      const payload = modules.races.catalogPayload({ meta: log.meta, ranges, firstTs: span.firstTs, lastTs: span.lastTs });
      const saved = await modules.catalog.upsertFromImport(payload, { reason: 'sailgp_csv_import' });
      if (saved.ok) catalogued += 1;
      debugLog(`[sailgp.catalog] race_review file=${log.fileName} races=${ranges.length} catalogued=${saved.ok ? 'yes' : saved.reason}`, 'INFO');
    }
    const races = answer.groups.filter((g) => g.enabled).length;
    const cut = await cutConfirmedSailGpRaces(logs.filter((log) => log.saved), answer.groups);
    return { canceled: false, races, catalogued, cut };
  }
  // The confirmed races of the saved files, each boat's race cut from its saved copy.
  async function cutConfirmedSailGpRaces(savedLogs, groups) {
    const ids = new Set(savedLogs.map((log) => log.logId));
    const reviewed = groups.filter((g) => g.enabled !== false)
      .map((g) => ({ ...g, assignments: g.assignments.filter((a) => ids.has(a.logId)) })).filter((g) => g.assignments.length > 0);
    if (reviewed.length === 0 || !cacheGroup) return null;
    const sources = [];
    for (const log of savedLogs) {
      const record = catalog.get(log.logId);
      const raw = record && text(record.cacheEntryName) ? await cacheGroup.readEntryBinary(record.cacheEntryName).catch(() => null) : null;
      if (!raw) {
        debugLog(`[import.sailgpRaceCut] skipped log=${log.fileName} reason=closed_sw2_buffer_unavailable`, 'WARN');
        continue;
      }
      sources.push({ logId: log.logId, sourceBytes: raw instanceof Uint8Array ? raw : new Uint8Array(raw), catalogLog: record,
        runtimeMeta: { ...log.meta, ...record } });
    }
    const readable = new Set(sources.map((source) => source.logId));
    const cuttable = reviewed.map((g) => ({ ...g, assignments: g.assignments.filter((a) => readable.has(a.logId)) })).filter((g) => g.assignments.length > 0);
    if (cuttable.length === 0) return null;
    return (await sailGpRaceCutAction()).saveReviewedRaces({ logs: sources, groups: cuttable });
  }

  // Restore at start, then bring the catalogue in line with the cache folder.
  async function start() {
    try {
      await catalog.restore();
    } catch (error) {
      debugLog(`[catalog] restore failed error=${error && error.message}`, 'WARN');
    }
    if (list) await list.refresh({ reason: 'startup' });
    if (cacheGroup) await refreshFromCache('startup_reconcile');
    await restoreSailGpCatalog();
    if (!cacheFolder.hasHandle()) await cacheFolder.restoreHandle().catch(() => false);
    cacheFolder.updateUi();
    renderStatistics();
  }

  // The files an import refused, each with its message, shown above the list until dismissed or
  // until the next import.
  const refused = [];
  const renderRefused = () => {
    const notice = $('libraryImportNotice');
    if (!notice) return;
    notice.replaceChildren();
    notice.hidden = refused.length === 0;
    if (refused.length === 0) return;
    const head = documentRef.createElement('div');
    head.className = 'library-import-notice-head';
    const heading = documentRef.createElement('span');
    heading.textContent = refused.length === 1 ? '1 file was not imported' : `${refused.length} files were not imported`;
    const dismiss = documentRef.createElement('button');
    dismiss.type = 'button';
    dismiss.className = 'library-import-notice-dismiss';
    dismiss.textContent = 'Dismiss';
    dismiss.addEventListener('click', () => {
      refused.length = 0;
      renderRefused();
    });
    head.append(heading, dismiss);
    const items = documentRef.createElement('ul');
    for (const { label, message } of refused) {
      const item = documentRef.createElement('li');
      item.textContent = `${label}: ${message}`;
      items.append(item);
    }
    notice.append(head, items);
  };
  let importsRunning = 0;
  // A refused file is also one failed import operation for the page's diagnostics (which keep
  // only the fixed words of its message, never the file's name).
  const reportFileFailure = (label, message) => {
    refused.push({ label: String(label || 'file'), message: String(message || 'could not be imported') });
    if (reliability && typeof reliability.reportOperationFailure === 'function') {
      reliability.reportOperationFailure({ operation: 'import', stage: 'parse', errorCode: 'IMPORT_RUNTIME_FAILED', count: 1,
        error: new Error(String(message || 'import failed')) });
    }
  };
  const importEntry = await loadImportEntry({ bridge, cache: cacheGroup, browserImports: browserCache && typeof root.Worker === 'function' ? browserImports : null, catalog, hostRuntime, session, confirmDialog, setStatus, debugLog, documentRef, root,
    persistence, openRuntime, reportFileFailure, reviewSailGpCsvImports, storage });
  // Offered ".csv" files are tried as events CSV first; the others go on to the log import.
  // Null when every file was an events CSV.
  async function takeEventsCsvFiles(given) {
    const files = Array.from(given || []);
    if (!eventsCsv || typeof eventsCsv.isEventsCsvFile !== 'function' || !files.some((file) => /\.csv$/i.test(String(file?.name ?? '')))) return files;
    const rest = [];
    let taken = 0;
    let added = 0;
    // The files are looked at together (each reads its head), then taken in order.
    const checks = files.map((file) => Promise.resolve().then(() => eventsCsv.isEventsCsvFile(file)).catch((error) => {
      debugLog(`[IMPORT] events CSV check failed file=${JSON.stringify(String(file?.name ?? ''))} error=${error && error.message}`, 'WARN');
      return false;
    }));
    for (const [index, file] of files.entries()) {
      const recognized = await checks[index];
      if (!recognized) {
        rest.push(file);
        continue;
      }
      taken += 1;
      const result = await eventsCsv.importEventsCsv(file);
      if (result && result.ok) added += Number(result.imported) || 0;
      else setStatus(result && result.message ? result.message : 'Events CSV import failed.', true);
    }
    if (taken > 0 && rest.length === 0) {
      setStatus(`Events imported: ${added} new from ${taken} ${taken === 1 ? 'file' : 'files'}.`);
      return null;
    }
    return rest;
  }
  // Race course files go to the Track window's course library, one line each; the rest are logs.
  async function takeCourseFiles(given) {
    const files = Array.from(given || []);
    const road = getCourseFiles();
    if (!road || typeof road.isCourseFile !== 'function' || !files.some((file) => road.isCourseFile(file))) return files;
    const rest = [];
    for (const file of files) {
      if (!road.isCourseFile(file)) {
        rest.push(file);
        continue;
      }
      const answer = await road.importCourseFile(file).catch((error) => ({ ok: false, message: error && error.message ? error.message : String(error) }));
      setStatus(answer.message, !answer.ok);
      debugLog(`[IMPORT] course_file file=${JSON.stringify(String(file?.name ?? ''))} ok=${answer.ok ? 1 : 0} far=${answer.far ? 1 : 0}`, answer.ok ? 'INFO' : 'WARN');
    }
    return rest.length > 0 ? rest : null;
  }
  // Every import ends with the catalogue brought in line with the cache folder.
  const importFiles = async (given, options) => {
    const logs = await takeCourseFiles(given);
    if (logs === null) return { ok: true, courseFiles: true };
    const files = await takeEventsCsvFiles(logs);
    if (files === null) return { ok: true, eventsCsv: true };
    if (!importEntry.importFiles) {
      setStatus('Importing logs is not available in this build yet.', true);
      return { ok: false, reason: 'import_worker_runtime_unavailable' };
    }
    if (importsRunning === 0) {
      refused.length = 0;
      renderRefused();
    }
    importsRunning += 1;
    const operation = reliability ? reliability.startReliabilityOperation('import', 'prepare') : null;
    try {
      const result = await importEntry.importFiles(files, options);
      if (operation && result && result.ok === true) reliability.finishReliabilityOperation(operation);
      return result;
    } finally {
      importsRunning -= 1;
      renderRefused();
      await refreshFromCache('import_reconcile');
    }
  };

  const mediaFileAccess = createVideoMediaFileAccess({
    windowRef: root, desktopBridge: bridge,
    getSetting: logCacheDb ? (key) => logCacheDb.getSetting(key) : null,
    putSetting: logCacheDb ? (key, value) => logCacheDb.putSetting(key, value) : null,
    deleteSetting: logCacheDb ? (key) => logCacheDb.deleteSetting(key) : null,
  });
  const handlers = [];
  try {
    handlers.push(await installIncomingLogHandlers({
      windowRef: root, desktopBridge: bridge, importFiles, debugLog,
      reportError: (error) => {
        setStatus('Shared logs could not be received. Keep the originals and try Import in Library.', true);
        debugLog(`[IMPORT][ERROR] External file acquisition failed error=${error && error.message}`, 'ERROR');
      },
    }));
  } catch (error) {
    debugLog(`[IMPORT][ERROR] External file handler unavailable error=${error && error.message}`, 'ERROR');
  }
  try {
    const shell = root.__TILLERWISE_SHELL__;
    handlers.push(await installFileDropHandlers({
      windowRef: root, desktopBridge: bridge, mediaFileAccess,
      supportsLog: (name) => importEntry.supportsLog(name) || getCourseFiles()?.isCourseFile?.({ name }) === true,
      supportsMedia: (file) => supportsMediaName(file && file.name), importLogs: importFiles,
      importMedia: async () => setStatus('The video window is not available in this build yet.', true),
      isBusy, setStatus,
      nativeDrops: Boolean(shell && shell.transport === 'desktop'),
      reportError: (error) => {
        setStatus('Dropped files could not be imported. Keep the originals and try Import or Add files again.', true);
        debugLog(`[IMPORT][ERROR] File drop failed error=${error && error.message}`, 'ERROR');
      },
    }));
  } catch (error) {
    debugLog(`[IMPORT][ERROR] File drop handler unavailable error=${error && error.message}`, 'ERROR');
  }

  return Object.freeze({
    catalog,
    persistence,
    list,
    openRuntime,
    closeRuntime,
    // The log cache (desktop bridge or browser storage) for writers that restore earlier bytes.
    cache: cacheGroup,
    editing,
    importFiles,
    importEntry,
    mediaFileAccess,
    cacheFolder,
    start,
    refreshFromCache,
    sailGpCatalog: async () => (await sailGpModules()).catalog,
    toggle,
    renderStatistics,
    flush: () => persistence.flushPendingPersist(),
    dispose() {
      if (folderButton) folderButton.removeEventListener('click', onFolderButton);
      for (const handler of handlers.splice(0)) handler.dispose();
      if (list) list.dispose();
      if (wasmImports) wasmImports.dispose();
    },
  });
}
