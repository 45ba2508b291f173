// The page's import entry: every arrival of files (Open dialog, drop, received files) becomes one
// queued import of candidates that the import job runs. Imports never run in parallel.

import { detectTopLevelImportType, isSupportedTopLevelImportType, SUPPORTED_IMPORT_TYPES_TEXT } from '../base/import-file-detect-runtime.js';
import { isImportAbort } from './import-job-runtime.js';
import { listZipEntries, readZipEntryBytes } from '../archive/zip-archive-reader.js';
import { readTarGzCsvParts } from '../archive/tar-gz-archive-reader.js';
import { ARCHIVE_ENTRY_CAP_BYTES } from '../archive/bounded-inflate.js';

export const CACHE_PERMISSION_MESSAGE = 'Tillerwise needs permission to save imported logs. Choose a writable log storage folder and try again.';
export const UNEXPECTED_FAILURE_MESSAGE = 'Import couldn\u2019t be completed. Try again, or use Help > Report a Problem if it keeps happening.';

const text = (value) => (value === undefined || value === null ? '' : String(value));
const errorText = (error) => (error && error.message ? error.message : String(error));

export function noCandidatesStatus(files, skipped) {
  if (files.length === 1 && skipped.length === 1 && skipped[0].reason === 'unsupported_type' && !skipped[0].archivePath) {
    return `\u201c${text(files[0].name)}\u201d isn't a supported sailing log. Choose ${SUPPORTED_IMPORT_TYPES_TEXT}.`;
  }
  if (skipped.length > 0) {
    return `No supported sailing logs were found in the selected ${files.length === 1 ? 'file' : 'files'}. Choose ${SUPPORTED_IMPORT_TYPES_TEXT}.`;
  }
  return `No supported sailing logs were selected. Choose ${SUPPORTED_IMPORT_TYPES_TEXT}.`;
}

const fileMetaOf = (file) => ({
  name: text(file.name),
  size: Number(file.size) || 0,
  lastModified: Number(file.lastModified) || 0,
});

// The candidates of one selection and the archive entries skipped beside them.
export async function buildImportCandidates(files, { checkToken = () => {}, cap = ARCHIVE_ENTRY_CAP_BYTES, onProgress = () => {} } = {}) {
  const candidates = [];
  const skipped = [];
  for (const file of Array.isArray(files) ? files : []) {
    checkToken();
    const name = text(file && file.name);
    const lower = name.toLowerCase();
    if (lower.endsWith('.tar.gz')) {
      const csvName = `${name.slice(0, -'.tar.gz'.length)}.csv`;
      candidates.push({
        sourceKind: 'tar-gz-entry', fileMeta: { ...fileMetaOf(file), name: csvName, archiveName: name, archivePath: csvName },
        file, parseName: csvName, label: name, rawBuffer: null, retainRawBuffer: false,
        async readSourceBytes() {
          const bytes = new Uint8Array(await file.arrayBuffer());
          const joined = await readTarGzCsvParts(bytes, { cap, name });
          if (!joined) throw new Error(`${name} holds no CSV parts.`);
          return joined;
        },
      });
      continue;
    }
    if (lower.endsWith('.zip')) {
      onProgress({ label: name, step: 'reading archive directory' });
      let entries;
      try {
        entries = await listZipEntries(file);
      } catch (error) {
        skipped.push({ archiveName: name, archivePath: '', reason: errorText(error) });
        continue;
      }
      for (const entry of entries) {
        if (entry.directory) {
          skipped.push({ archiveName: name, archivePath: entry.path, reason: 'directory' });
          continue;
        }
        if (!isSupportedTopLevelImportType(entry.name) || ['zip', 'tar.gz'].includes(detectTopLevelImportType(entry.name))) {
          skipped.push({ archiveName: name, archivePath: entry.path, reason: 'unsupported_type' });
          continue;
        }
        if (entry.size === 0) {
          skipped.push({ archiveName: name, archivePath: entry.path, reason: 'empty_entry' });
          continue;
        }
        if (entry.size > cap || entry.encrypted) {
          skipped.push({
            archiveName: name, archivePath: entry.path,
            reason: entry.encrypted ? `${entry.path} is encrypted and cannot be read.` : `${entry.path} inflates past the ${Math.round(cap / 1048576)} MiB limit and was skipped.`,
          });
          continue;
        }
        candidates.push({
          sourceKind: 'zip-entry',
          fileMeta: {
            name: entry.name, size: entry.size, lastModified: Number(file.lastModified) || 0, archiveName: name, archivePath: entry.path,
            archiveEntryId: `${name}::${entry.path}`, archiveIndex: entry.index,
          },
          file: null, parseName: entry.name, label: `${name}/${entry.path}`, rawBuffer: null, retainRawBuffer: false,
          readSourceBytes: () => readZipEntryBytes(file, entry, { cap }),
        });
      }
      continue;
    }
    if (isSupportedTopLevelImportType(name)) {
      candidates.push({
        sourceKind: 'file', fileMeta: fileMetaOf(file), file, parseName: name, label: name, rawBuffer: null, retainRawBuffer: true,
        readSourceBytes: async () => new Uint8Array(await file.arrayBuffer()),
      });
      continue;
    }
    skipped.push({ archiveName: '', archivePath: '', name, reason: 'unsupported_type' });
  }
  return { candidates, skipped };
}

export const IMPORT_LOCK_NAME = 'tillerwise-import';
export const IMPORT_LOCK_WAIT_MESSAGE = 'Another Tillerwise window is importing logs. This import starts when that one ends.';

// The page's import lock: one import at a time across every window of the page's origin (the
// browser's lock manager); without one, the work runs at once. `onWait` is told when another
// window holds the lock.
export function createImportLock({ locks = globalThis.navigator ? globalThis.navigator.locks : null, name = IMPORT_LOCK_NAME, onWait = () => {} } = {}) {
  if (!locks || typeof locks.request !== 'function') return (work) => work();
  return async (work) => {
    let ran = false;
    let outcome;
    await locks.request(name, { mode: 'exclusive', ifAvailable: true }, async (lock) => {
      if (!lock) return;
      ran = true;
      outcome = await work();
    });
    if (ran) return outcome;
    onWait();
    return locks.request(name, { mode: 'exclusive' }, () => work());
  };
}

export function createImportActionRuntime(options = {}) {
  const {
    importJob,
    setStatus = () => {},
    showLoading = () => {},
    hideLoading = () => {},
    ensureCacheWritable = async () => true,
    refreshPersistedCatalog = async () => {},
    eventsImporter = null,
    reportOperationFailure = () => {},
    debugLog = () => {},
    withImportLock = (work) => work(),
    archiveEntryCap = ARCHIVE_ENTRY_CAP_BYTES,
  } = options;
  if (!importJob || typeof importJob.runImportCandidates !== 'function') throw new Error('Import action requires the import job');
  let queue = Promise.resolve();
  let generation = 0;
  let workToken = 0;

  function importFiles(files, callOptions = {}) {
    const queuedGeneration = generation;
    const run = queue.then(async () => {
      if (queuedGeneration !== generation) return { ok: false, reason: 'aborted' };
      workToken += 1;
      const token = workToken;
      const checkToken = () => {
        if (token !== workToken) throw Object.assign(new Error('__import_aborted__'), { importAborted: true });
      };
      let list = Array.from(files || []).filter(Boolean);
      if (list.length === 0) return { ok: false, reason: 'empty' };
      const selection = list.length === 1 ? text(list[0].name) : `${list.length} files`;
      setStatus(`Importing ${selection} \u2014 preparing source\u2026`);
      showLoading();
      try {
        if (eventsImporter && typeof eventsImporter.recognizes === 'function') {
          const eventFiles = list.filter((file) => eventsImporter.recognizes(file));
          if (eventFiles.length > 0) {
            const imported = await eventsImporter.importEvents(eventFiles);
            list = list.filter((file) => !eventFiles.includes(file));
            if (list.length === 0) {
              const added = Number(imported && imported.added) || 0;
              setStatus(`Events imported: ${added} new from ${eventFiles.length} file${eventFiles.length === 1 ? '' : 's'}.`);
              return { ok: true, events: imported };
            }
          }
        }
        let writable = false;
        try {
          writable = (await ensureCacheWritable()) === true;
        } catch {
          writable = false;
        }
        if (!writable) {
          setStatus(CACHE_PERMISSION_MESSAGE, true);
          return { ok: false, reason: 'cache_permission_denied' };
        }
        return await withImportLock(async () => {
          await refreshPersistedCatalog();
          const { candidates, skipped } = await buildImportCandidates(list, {
            checkToken, cap: archiveEntryCap,
            onProgress: (state) => setStatus(`Importing ${state.label} \u2014 ${state.step}\u2026`),
          });
          if (candidates.length === 0) {
            setStatus(noCandidatesStatus(list, skipped), true);
            return { ok: false, reason: 'no_candidates', skipped };
          }
          const result = await importJob.runImportCandidates({
            candidates, requireReview: callOptions.requireReview === true, workToken: token, skipped,
          });
          if (result && result.canceled) return { ok: false, reason: 'aborted', ...result };
          return { ok: true, reason: text(callOptions.reason), skipped, ...result };
        });
      } catch (error) {
        if (isImportAbort(error)) return { ok: false, reason: 'aborted' };
        debugLog(`[import] import_failed reason=${text(callOptions.reason)} error=${errorText(error)}`, 'ERROR');
        if (!(error && error.statusShown)) setStatus(UNEXPECTED_FAILURE_MESSAGE, true);
        reportOperationFailure({ code: 'IMPORT_RUNTIME_FAILED', message: errorText(error) });
        return { ok: false, reason: 'failed', error: errorText(error) };
      } finally {
        hideLoading();
      }
    });
    queue = run.catch(() => {});
    return run;
  }

  return Object.freeze({
    importFiles,
    buildImportCandidates: (files, opts) => buildImportCandidates(files, { cap: archiveEntryCap, ...opts }),
    currentWorkToken: () => workToken,
    cancel(reason = '__import_aborted__') {
      generation += 1;
      workToken += 1;
      if (typeof importJob.cancelActiveJobs === 'function') importJob.cancelActiveJobs(reason);
    },
  });
}
