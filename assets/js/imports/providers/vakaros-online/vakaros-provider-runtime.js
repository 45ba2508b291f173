// The page side of the Vakaros panel: its stored state, "Find Races" on the page, and the import in
// the Vakaros worker, whose class, time zone and save requests it answers (saving through the
// application's save path for parsed logs, one import at a time under the import lock).

import { createWorkerCalls } from '../../../shared/worker-calls.js';
import {
  closestSailingClass, columnarOfRows, createVakarosApiImportUtils, VAKAROS_MESSAGES,
} from './vakaros-api-import-utils.js';

export const VAKAROS_STATE_KEYS = Object.freeze({
  raceId: 'tiw:vakarosRaceId',
  selectedRace: 'tiw:vakarosSelectedRace',
  prestartMin: 'tiw:vakarosPrestartMin',
  inProgressStage: 'tiw:vakarosInProgressStage',
});
export const VAKAROS_NO_FOLDER = 'Vakaros import canceled. Select a log folder before importing.';
const DEFAULT_WORKER_URL = new URL('./vakaros-import-worker.js', import.meta.url);

const text = (value) => (value === undefined || value === null ? '' : String(value));
const errorText = (error) => (error && error.message ? error.message : String(error));

// The prestart minutes kept: a whole number 0 to 30, else 2.
export function prestartMinutesOf(value) {
  const n = Number(value);
  return Number.isInteger(n) && n >= 0 && n <= 30 ? n : 2;
}

// The class of a division with no fixed class: the closest known one, else the user's answer.
export async function chooseDivisionClass(division, { classNames = [], lastClass = '', ask = null } = {}) {
  const hit = closestSailingClass(division, classNames);
  if (hit) return hit.className;
  if (typeof ask !== 'function') return lastClass || 'Star';
  const answer = await ask(`No class match for division ${division}. Enter class name.\nKnown classes: ${classNames.join(', ')}`, lastClass || 'Star');
  return text(answer).trim() || lastClass || 'Star';
}

// Options: `storage`, `apiBase`, `fetch`, `registration` (the save path), `catalog` (the import's
// catalogue view), `withImportLock`, `ensureWritableFolder()`, `resolveTimeZone({lat, lon})`,
// `loadClassNames()`, `askClass(message, suggestion)`, `createWorker`, `showIntegrity(items)`,
// `afterImport()`, `setStatus`, `debugLog`.
export function createVakarosProviderRuntime(options = {}) {
  const storage = options.storage || null;
  const setStatus = typeof options.setStatus === 'function' ? options.setStatus : () => {};
  const debugLog = typeof options.debugLog === 'function' ? options.debugLog : () => {};
  const withImportLock = typeof options.withImportLock === 'function' ? options.withImportLock : (work) => work();
  const ensureWritableFolder = typeof options.ensureWritableFolder === 'function' ? options.ensureWritableFolder : async () => true;
  const resolveTimeZone = typeof options.resolveTimeZone === 'function' ? options.resolveTimeZone : async () => 'UTC';
  const loadClassNames = typeof options.loadClassNames === 'function' ? options.loadClassNames : async () => [];
  const spawn = typeof options.createWorker === 'function' ? options.createWorker
    : () => new Worker(options.workerUrl || DEFAULT_WORKER_URL, { type: 'module', name: 'Tillerwise Vakaros import' });
  let running = null;
  let lastClass = '';
  let jobCounter = 0;

  const read = (key, fallback) => {
    try {
      const value = storage ? storage.getItem(key) : null;
      return value === null || value === undefined ? fallback : value;
    } catch {
      return fallback;
    }
  };
  const write = (key, value) => {
    try {
      if (storage) storage.setItem(key, text(value));
    } catch {
      // the panel state is a convenience
    }
  };
  function getState() {
    return {
      raceId: read(VAKAROS_STATE_KEYS.raceId, ''),
      selectedRace: read(VAKAROS_STATE_KEYS.selectedRace, 'all') || 'all',
      prestartMinutes: prestartMinutesOf(read(VAKAROS_STATE_KEYS.prestartMin, '2')),
      inProgressStage: read(VAKAROS_STATE_KEYS.inProgressStage, 'in_progress') || 'in_progress',
    };
  }
  function setState(patch = {}) {
    if (patch.raceId !== undefined) write(VAKAROS_STATE_KEYS.raceId, text(patch.raceId).trim());
    if (patch.selectedRace !== undefined) write(VAKAROS_STATE_KEYS.selectedRace, text(patch.selectedRace) || 'all');
    if (patch.prestartMinutes !== undefined) write(VAKAROS_STATE_KEYS.prestartMin, String(prestartMinutesOf(patch.prestartMinutes)));
    if (patch.inProgressStage !== undefined) write(VAKAROS_STATE_KEYS.inProgressStage, text(patch.inProgressStage).trim() || 'in_progress');
    return getState();
  }

  // The event's race windows and the lines "Find Races" shows.
  async function findRaces(eventId) {
    const id = text(eventId).trim();
    if (!id) throw new Error('Enter a Vakaros event id.');
    const utils = createVakarosApiImportUtils({ fetch: options.fetch, apiBase: options.apiBase, retries: 1 });
    const { ranges, windows } = await utils.loadRaceOptions(id);
    const divisions = [...new Set(windows.map((w) => w.division))];
    const lines = [`${ranges.length} ranges, ${divisions.length} divisions, ${windows.length} races`];
    for (const division of divisions) {
      const own = windows.filter((w) => w.division === division);
      lines.push(`${division}: ${own.map((w) => (w.raceNumber === null ? 'whole range' : `Race ${w.raceNumber}`)).join(', ')}`);
    }
    return { windows, lines };
  }

  // Saves one log the worker cut; answers {status, logId, integrityResult, error}.
  async function saveLog(log, meta, rows) {
    const catalog = options.catalog;
    const catalogKey = `vakaros:${log.fileName.toLowerCase()}`;
    const held = catalog && typeof catalog.listLogs === 'function' ? catalog.listLogs().find((l) => l.catalogKey === catalogKey) : null;
    if (held && held.archived !== true) return { status: 'existing', logId: held.logId };
    if (held && held.archived === true && typeof catalog.updateLog === 'function') {
      catalog.updateLog(held.logId, { archived: false });
      return { status: 'restored', logId: held.logId };
    }
    const entryName = `import-${log.fileName.replace(/\.tiw$/i, '').toLowerCase()}.sw2`;
    const registered = await options.registration.registerImportedParsedOutput({
      fileMeta: { name: log.fileName, originalFileName: log.fileName, cacheEntryName: entryName, size: 0, lastModified: Date.now() },
      columnarSw2Override: columnarOfRows(rows),
      parsedMetaOverride: meta,
      importAdmission: { action: 'import' },
      catalogKey,
      logName: log.title, applyTitle: true, comments: log.comments, applyComments: true,
      sailingClass: log.className, timeZone: meta.timeZone, raceNumber: log.raceNumber,
      reviewedBoatIdentity: { teamName: log.teamName, boatNumber: log.boatNumber },
      persistCatalog: false,
    });
    if (!registered || registered.ok !== true) return { status: 'failed', error: registered ? registered.error : 'not saved' };
    return { status: 'added', logId: registered.logRef && registered.logRef.logId, integrityResult: registered.integrityResult || null, logName: log.title };
  }

  async function answer(message, saves, classNames, integrity) {
    switch (message.action) {
      case 'class': {
        const className = await chooseDivisionClass(message.division, { classNames, lastClass, ask: options.askClass || null });
        lastClass = className;
        return { className };
      }
      case 'timezone':
        return { timeZone: text(await resolveTimeZone({ lat: message.lat, lon: message.lon })) || 'UTC' };
      case 'saveBegin': {
        const saveId = `save-${saves.size + 1}-${Date.now().toString(36)}`;
        saves.set(saveId, { log: message.log, meta: message.meta, rows: [] });
        return { saveId };
      }
      case 'saveEnd': {
        const save = saves.get(message.saveId);
        if (!save) throw new Error('unknown save');
        saves.delete(message.saveId);
        const result = await saveLog(save.log, save.meta, save.rows);
        if (result.integrityResult) integrity.push({ result: result.integrityResult, backend: 'import', logName: save.log.title, fileName: save.log.fileName });
        return { result: { status: result.status, logId: result.logId || null, error: result.error || null } };
      }
      default:
        throw new Error(`unknown request action: ${message.action}`);
    }
  }

  // Imports the event in the worker; answers {ok, summary, counts} or {ok: false, error}.
  async function importEvent(eventId, { selectedRaceKey } = {}) {
    if (running) return { ok: false, error: 'A Vakaros import is already running.' };
    const state = getState();
    const id = text(eventId || state.raceId).trim();
    if (!id) return { ok: false, error: 'Enter a Vakaros event id.' };
    let writable = false;
    try {
      writable = await ensureWritableFolder();
    } catch {
      writable = false;
    }
    if (!writable) {
      setStatus(VAKAROS_NO_FOLDER, true);
      return { ok: false, error: VAKAROS_NO_FOLDER };
    }
    const classNames = await loadClassNames().catch(() => []);
    const saves = new Map();
    const integrity = [];
    let worker = null;
    const jobId = ++jobCounter;
    const calls = createWorkerCalls({
      spawn: () => {
        worker = spawn();
        return worker;
      },
      idField: 'job',
      crashMessage: 'Vakaros import worker crashed',
      onMessage(message, request, settle) {
        if (message.type === 'status') setStatus(text(message.text));
        else if (message.type === 'debug') debugLog(`[vakaros] ${text(message.text)}`, 'DEBUG');
        else if (message.type === 'saveChunk') {
          const save = saves.get(message.saveId);
          if (save && Array.isArray(message.rows)) save.rows.push(...message.rows);
        } else if (message.type === 'request') {
          answer(message, saves, classNames, integrity).then(
            (fields) => worker && worker.postMessage({ type: 'response', reqId: message.reqId, ok: true, ...fields }),
            (error) => worker && worker.postMessage({ type: 'response', reqId: message.reqId, ok: false, error: errorText(error) }),
          );
        } else if (message.type === 'done') settle.resolve(message.result);
        else if (message.type === 'error') settle.reject(new Error(text(message.error)));
      },
    });
    const job = { calls };
    running = job;
    return withImportLock(async () => {
      if (running !== job) return { ok: false, canceled: true, error: VAKAROS_MESSAGES.canceled };
      let result;
      try {
        const done = await calls.send(jobId, { type: 'start', job: jobId, eventId: id, options: {
          apiBase: options.apiBase, retries: 1, prestartMinutes: state.prestartMinutes, inProgressStage: state.inProgressStage,
          selectedRaceKey: selectedRaceKey || state.selectedRace || 'all',
        } });
        result = { ok: true, ...done };
      } catch (error) {
        result = job.canceled ? { ok: false, canceled: true, error: VAKAROS_MESSAGES.canceled } : { ok: false, error: errorText(error) };
      }
      calls.drop();
      if (running === job) running = null;
      if (typeof options.afterImport === 'function') await Promise.resolve(options.afterImport()).catch(() => {});
      setStatus(result.ok ? result.summary : result.error, !result.ok);
      const review = integrity.filter((item) => item.result && (item.result.status === 'issues' || item.result.status === 'warning'
        || (Array.isArray(item.result.issues) && item.result.issues.length > 0)));
      if (review.length > 0 && typeof options.showIntegrity === 'function') {
        Promise.resolve().then(() => options.showIntegrity(integrity)).catch(() => {});
      }
      return result;
    }).finally(() => {
      if (running === job) running = null;
    });
  }

  function cancel() {
    if (!running) return false;
    const job = running;
    running = null;
    job.canceled = true;
    job.calls.rejectAll(VAKAROS_MESSAGES.canceled);
    job.calls.drop();
    setStatus(VAKAROS_MESSAGES.canceled);
    return true;
  }

  return Object.freeze({ getState, setState, findRaces, importEvent, cancel, isRunning: () => running !== null, saveLog });
}
