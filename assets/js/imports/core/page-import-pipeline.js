// The page's import pipeline put together over the desktop bridge: file detection with the CSV
// registry, the native import bridge, the import worker, registration into the catalogue, the
// import job and the queued import entry (`importFiles`).

import { createCsvFormatSignatureRuntime } from '../providers/csv/csv-format-signature-runtime.js';
import { createCsvFormatRegistryRuntime } from '../providers/csv/csv-format-registry-runtime.js';
import { createExpeditionCsvRuntime } from '../providers/csv/expedition-csv-runtime.js';
import { splitCsvLine } from '../../shared/import-normalization-runtime.js';
import { createImportFileDetectRuntime } from '../base/import-file-detect-runtime.js';
import { createNativeImportBridge } from '../base/native-import-bridge-runtime.js';
import { createImportJobRuntime } from './import-job-runtime.js';
import { createImportActionRuntime, createImportLock, IMPORT_LOCK_WAIT_MESSAGE } from './import-action-runtime.js';
import { createImportContentIdentity } from './import-content-identity.js';
import { createMemoryImportStagingStore, openImportStagingStore } from './import-staging-store.js';
import { createParsedSw2CatalogImportRuntime } from '../catalog/parsed-sw2-catalog-import-runtime.js';
import { createImportWorkerClient } from '../worker/import-worker-client.js';
import { createWasmImportRuntime } from '../wasm/wasm-import-runtime.js';
import { createApplicationTimezoneResolution, ensureTimezoneLookupService } from '../../runtime/log-timezone-runtime.js';
import { loadSailingClassSpecs } from '../../shared/sailing-class-specs.js';
import {
  createImportDuplicateModalController, createImportIdentityReviewModalController, createImportMetaModalController,
  createImportProgressOverlay, openUniversalCsvMappingModal,
} from '../ui/import-review-dialogs.js';

const text = (value) => (value === undefined || value === null ? '' : String(value));

// A catalogue in memory with the operations the import uses; the library's own catalogue
// offers the same.
export function createMemoryImportCatalog({ now = () => Date.now() } = {}) {
  const logs = new Map();
  let counter = 0;
  const revealed = [];
  return Object.freeze({
    listLogs: () => [...logs.values()].map((log) => ({ ...log })),
    findLog: (logId) => (logs.has(text(logId)) ? { ...logs.get(text(logId)) } : null),
    addLog(record, { catalogKey, importIdentity } = {}) {
      counter += 1;
      const logId = `log-${now().toString(36)}-${counter}`;
      const log = { ...record, logId, catalogKey: catalogKey || record.catalogKey, importIdentity: importIdentity || record.importIdentity || null };
      logs.set(logId, log);
      return { ...log };
    },
    updateLog(logId, record) {
      const current = logs.get(text(logId));
      if (!current) return null;
      const next = { ...current, ...record, logId: current.logId };
      logs.set(current.logId, next);
      return { ...next };
    },
    removeLog: (logId) => logs.delete(text(logId)),
    revealLogs: (ids) => revealed.push(...ids),
    revealed: () => [...revealed],
    persist: async () => ({ ok: true }),
  });
}

// The dialogs of a page: import details, possible duplicate, identity review and CSV review.
export function createDefaultImportDialogs({
  documentRef = globalThis.document, storage = null, catalog = null, inspect = null, loadSailingClasses = () => loadSailingClassSpecs(),
  boatIdentityPrefs = null,
} = {}) {
  if (!documentRef) return {};
  let meta = null;
  // Made once, on the first batch (which asks for it as it begins, before its files are looked at).
  const metaController = () => {
    meta ||= Promise.resolve().then(loadSailingClasses).catch(() => null).then((specs) => createImportMetaModalController({
      documentRef, storage, catalog,
      sailingClasses: specs ? specs.classIdsByDisplayOrder : [],
      normalizeSailingClassName: specs ? (value) => specs.normalizeSailingClassName(value) : (value) => value,
    })).catch((error) => {
      meta = null;
      throw error;
    });
    return meta;
  };
  return {
    meta: { open: async (count, opts) => (await metaController()).open(count, opts), prepare: () => metaController() },
    duplicate: createImportDuplicateModalController({ documentRef }),
    identityReview: createImportIdentityReviewModalController({ documentRef, boatIdentityPrefs }),
    csvMapping: { open: (inspection, opts) => openUniversalCsvMappingModal(inspection, { documentRef, inspect, ...opts }) },
  };
}

// The integrity results of an import batch, in the page's integrity dialog; shown only when a log
// needs review. The dialog's module is loaded as a batch begins, so that the dialog comes up with
// the batch's outcome, not some time after it.
let integrityDialogModule = null;
const loadIntegrityDialog = () => {
  integrityDialogModule ||= import('../../services/integrity/log-integrity-dialog.js').catch((error) => {
    integrityDialogModule = null;
    throw error;
  });
  return integrityDialogModule;
};
async function showImportedLogIntegrity(items) {
  const { showLogIntegrityDialog } = await loadIntegrityDialog();
  return showLogIntegrityDialog({ document: globalThis.document, items, imported: true });
}

// Options: `bridge` (the desktop bridge), `hostApplication` (the page's host runtime) and
// `catalog`, the library catalogue: listLogs(), findLog(logId), addLog(record, {catalogKey,
// importIdentity}) answering the added log with its logId, updateLog(logId, record),
// removeLog(logId), revealLogs(logIds), persist({reason}). In a page the import dialogs and the
// progress overlay are on unless `dialogs` / `overlay` are given; with the page's dialogs, logs whose
// integrity check found issues are shown in the integrity dialog after the batch. `fallbackRuntime`
// is the in-page import runtime behind the desktop one (null: none); where the page can start
// workers it defaults to the WebAssembly build's, whose worker starts on its first call. `locks` is
// the lock manager of the page's import lock (default: the browser's; null: no lock). `cache` is the
// log cache group where there is no desktop bridge (the browser's, over its log folder).
export function createPageImportPipeline(options = {}) {
  const {
    bridge = null,
    hostApplication,
    catalog = createMemoryImportCatalog(),
    setStatus = () => {},
    debugLog = () => {},
    dialogs = undefined,
    overlay = undefined,
    storage = (() => {
      try {
        return globalThis.localStorage || null;
      } catch {
        return null;
      }
    })(),
    indexedDb = globalThis.indexedDB || null,
    workerUrl = null,
    createWorker = null,
    resolveImportedTimeZone = undefined,
    reportFileFailure = () => {},
    reportOperationFailure = () => {},
    showLoading = () => {},
    hideLoading = () => {},
    refreshPersistedCatalog = async () => {},
    openIntegrityResults = undefined,
    fallbackRuntime = undefined,
    locks = undefined,
    cache: givenCache = null,
    reviewSailGpCsvImports = null,
    readIgnoredSailGpValues = () => [],
    boatIdentityPrefs = null,
  } = options;
  const cacheGroup = givenCache || (bridge && bridge.cache ? bridge.cache : null);
  const signatureRuntime = createCsvFormatSignatureRuntime();
  const expeditionSignature = createExpeditionCsvRuntime({ cleanCsvHeader: signatureRuntime.cleanCsvHeader, splitCsvLine });
  const csvFormatRegistry = createCsvFormatRegistryRuntime({ signatureRuntime, expeditionSignature });
  const fallback = fallbackRuntime === undefined
    ? (typeof globalThis.Worker === 'function' ? createWasmImportRuntime() : null) : fallbackRuntime;
  const nativeImports = createNativeImportBridge({ bridge, fallbackRuntime: fallback });
  const detector = createImportFileDetectRuntime({ csvFormatRegistry, debugLog, nativeProviderOffered: (id) => nativeImports.offers(id) });
  const unavailable = () => Promise.reject(new Error('Tillerwise desktop shell is unavailable'));
  const cache = cacheGroup || {
    stageSw2V4Import: unavailable, commitSw2V4ImportStage: unavailable, abortSw2V4ImportStage: unavailable,
  };
  const zones = resolveImportedTimeZone === undefined ? createApplicationTimezoneResolution({ debugLog }).resolveImportedTimeZone : resolveImportedTimeZone;
  const registration = createParsedSw2CatalogImportRuntime({
    cache, catalog, debugLog, resolveImportedTimeZone: zones,
    analyzeSw2Integrity: async () => null,
  });
  const workerClient = createImportWorkerClient({ workerUrl, createWorker, debugLog });
  // Bytes read whole from a dropped file: the worker is handed the file, which it reads itself,
  // rather than a copy of the bytes made on the page's thread.
  const sourceFiles = new WeakMap();
  const workerInput = (bytes) => {
    const file = sourceFiles.get(bytes);
    return file && typeof Blob === 'function' && file instanceof Blob && file.size === bytes.byteLength ? file : bytes;
  };
  let action = null;
  const readCsvProfiles = () => {
    try {
      const settings = hostApplication && typeof hostApplication.readFeatureSettings === 'function'
        ? hostApplication.readFeatureSettings('csv_import_profiles') : null;
      return settings && Array.isArray(settings.profiles) ? settings.profiles : [];
    } catch {
      return [];
    }
  };
  const appendCsvProfile = async (mapping) => {
    if (!hostApplication || typeof hostApplication.updateFeatureSettings !== 'function') return;
    await hostApplication.updateFeatureSettings('csv_import_profiles', 'TillerwiseCsvImportProfiles', 1, (current) => ({
      contractName: 'TillerwiseCsvImportProfiles',
      contractVersion: 1,
      profiles: [...(current && Array.isArray(current.profiles) ? current.profiles : []), mapping.mapping || mapping],
    }));
  };
  const pageDialogs = dialogs === undefined ? createDefaultImportDialogs({ storage, catalog, boatIdentityPrefs }) : dialogs;
  const integrityResults = openIntegrityResults === undefined
    ? (dialogs === undefined && globalThis.document ? showImportedLogIntegrity : null) : openIntegrityResults;
  const pageOverlay = overlay === undefined ? (globalThis.document ? createImportProgressOverlay() : null) : overlay;
  const job = createImportJobRuntime({
    hostApplication, nativeImports, detector, registration, cache, catalog,
    identity: createImportContentIdentity(), workerClient, dialogs: pageDialogs, setStatus, debugLog, overlay: pageOverlay, reportFileFailure,
    currentWorkToken: () => (action ? action.currentWorkToken() : null),
    createStagingStore: async (runId) => {
      if (indexedDb) {
        try {
          return await openImportStagingStore({ indexedDb, runId });
        } catch (error) {
          debugLog(`[import] staging_store_unavailable error=${error && error.message ? error.message : String(error)}`, 'WARN');
        }
      }
      return createMemoryImportStagingStore(runId);
    },
    readCsvProfiles, appendCsvProfile, openIntegrityResults: integrityResults, reviewSailGpCsvImports, readIgnoredSailGpValues,
    rememberSourceBlob: (bytes, file) => {
      sourceFiles.set(bytes, file);
      if (bridge && bridge.imports && typeof bridge.imports.rememberSourceBlob === 'function') bridge.imports.rememberSourceBlob(bytes, file);
    },
    // Read in the import worker, off the page's thread; where no worker runs, on the page. Bytes
    // handed over go to the worker as they are (their buffer moves there), else it is handed the
    // dropped file, which it reads itself.
    readSailGpRaceColumns: async (bytes, { handOver = false } = {}) => {
      const file = sourceFiles.get(bytes);
      const whole = handOver && bytes instanceof Uint8Array && bytes.byteLength > 0 && bytes.byteOffset === 0
        && bytes.byteLength === bytes.buffer.byteLength;
      try {
        return await (whole ? workerClient.readSailGpRaceColumns(bytes, [bytes.buffer]) : workerClient.readSailGpRaceColumns(workerInput(bytes)));
      } catch (error) {
        if (error && error.importAborted) throw error;
        // Bytes that went to a worker that failed are read again from their file.
        const again = whole && bytes.byteLength === 0 && file && typeof file.arrayBuffer === 'function' ? new Uint8Array(await file.arrayBuffer()) : bytes;
        return (await import('../providers/sailgp/sailgp-csv-race-import-runtime.js')).readSailGpCsvRaceColumns(again);
      }
    },
  });
  // The desktop's cache folder is asked for its state as soon as the pipeline exists: the first
  // answer runs the folder's one-time repair, which a drop then need not wait for. The first
  // import takes that answer; later ones ask again.
  let folderState = cacheGroup && bridge && cacheGroup === bridge.cache && typeof cacheGroup.getDirectoryState === 'function'
    ? cacheGroup.getDirectoryState().then(() => true, () => false) : null;
  const withImportLock = createImportLock({ ...(locks === undefined ? {} : { locks }), onWait: () => setStatus(IMPORT_LOCK_WAIT_MESSAGE) });
  action = createImportActionRuntime({
    importJob: job, setStatus, debugLog, reportOperationFailure, showLoading, hideLoading, refreshPersistedCatalog, withImportLock,
    ensureCacheWritable: async () => {
      if (!cacheGroup || typeof cacheGroup.getDirectoryState !== 'function') return false;
      const asked = folderState;
      folderState = null;
      if (asked && await asked) return true;
      await cacheGroup.getDirectoryState();
      return true;
    },
  });
  return Object.freeze({
    importFiles: (...args) => {
      if (integrityResults === showImportedLogIntegrity) loadIntegrityDialog().catch(() => {});
      if (pageDialogs && pageDialogs.meta && typeof pageDialogs.meta.prepare === 'function') pageDialogs.meta.prepare().catch(() => {});
      // The zone lookup every saved log asks loads while the batch's details are asked.
      if (resolveImportedTimeZone === undefined) ensureTimezoneLookupService().catch(() => {});
      return action.importFiles(...args);
    },
    cancel: action.cancel,
    registration,
    buildImportCandidates: action.buildImportCandidates,
    isSupportedTopLevelImportType: detector.isSupportedTopLevelImportType,
    detector,
    nativeImports,
    job,
    catalog,
    // What imports from outside services save through: the save path, the log cache, the lock.
    registration,
    cache: cacheGroup,
    withImportLock,
    resolveImportedTimeZone: zones,
    showIntegrityResults: integrityResults,
    dispose() {
      action.cancel('__import_disposed__');
      job.dispose();
      workerClient.dispose();
      if (fallback && typeof fallback.dispose === 'function') fallback.dispose();
    },
  });
}
