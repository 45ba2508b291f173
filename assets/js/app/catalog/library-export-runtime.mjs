// The Library's "export": the saved copies of the selected logs, byte for byte as the log cache
// holds them, written under their entry names. In the desktop window each file goes through the
// shell's save dialog (the entry name offered); in serve and browser mode each file is one
// download. A log whose saved copy cannot be found is reported and stays selected; entry names
// that are not plain file names are refused before anything is written.

import { BROWSER_CACHE_UNAVAILABLE, validateCacheEntryName } from '../persistence/browser-log-cache-group.mjs';
import { listKeyOf } from './library-catalog-records.mjs';

export const SAVED_COPY_MISSING = 'saved copy missing';
export const NOT_A_FILE_NAME = 'saved copy name is not a plain file name';
const SW2_FILTER = Object.freeze({ name: 'SW2 logs', extensions: ['sw2'] });

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const errorText = (error) => text(error && error.message ? error.message : error) || 'the file could not be written';
const plural = (n) => (n === 1 ? 'log' : 'logs');

// The status line of one export: every log that was not written, each with its reason.
export function exportStatusText({ total, written, failures = [], canceled = false }) {
  if (failures.length === 0 && !canceled) return `Exported ${written} ${plural(written)}.`;
  const head = `Exported ${written} of ${total} ${plural(total)}`;
  const tail = failures.map(({ label, reason }) => `${label}: ${reason.replace(/\.+$/, '')}`).join('; ');
  if (canceled) return `${head}; export canceled.${tail ? ` ${tail}.` : ''}`;
  return `${head}. ${tail}.`;
}

// How the files leave the page: `save` (name, bytes) answers {canceled}.
export function createSavedCopyWriter({ documentRef = globalThis.document, bridge = null, shell = null } = {}) {
  const saves = bridge && bridge.saves && typeof bridge.saves.saveFile === 'function' && shell && shell.transport === 'desktop'
    ? bridge.saves : null;
  if (saves) {
    return Object.freeze({
      kind: 'save-dialog',
      save: async (name, bytes) => saves.saveFile({ defaultPath: name, filters: [SW2_FILTER], fileBytes: bytes }),
    });
  }
  const view = documentRef.defaultView || globalThis;
  return Object.freeze({
    kind: 'download',
    async save(name, bytes) {
      const url = view.URL.createObjectURL(new view.Blob([bytes], { type: 'application/octet-stream' }));
      const link = documentRef.createElement('a');
      link.href = url;
      link.download = name;
      link.hidden = true;
      documentRef.body.append(link);
      link.click();
      link.remove();
      // The download has taken the bytes well before this.
      view.setTimeout(() => view.URL.revokeObjectURL(url), 60000);
      return { canceled: false };
    },
  });
}

// deps: `cache` ({readEntryBinary, statEntry}), `save` (name, bytes -> {canceled}), `labelOf`
// (record -> the name shown), `debugLog`.
export function createLibraryExportRuntime({ cache, save, labelOf = (record) => text(record.logName) || text(record.fileName), debugLog = () => {} } = {}) {
  // The copy's bytes, or why there are none: an entry that cannot be found (or even looked up)
  // is a missing copy, unless the log folder as a whole is out of reach; any other failure keeps
  // its own text.
  async function readCopy(entryName) {
    try {
      return { bytes: await cache.readEntryBinary(entryName) };
    } catch (error) {
      const found = await Promise.resolve().then(() => cache.statEntry(entryName))
        .then((stat) => Boolean(stat) && stat.exists !== false, (statError) => errorText(statError) === BROWSER_CACHE_UNAVAILABLE);
      return { reason: found ? errorText(error) : SAVED_COPY_MISSING };
    }
  }

  // Answers {failedKeys, canceled, statusText, written}: `written` lists the entry names saved.
  async function exportRecords(records) {
    const list = Array.isArray(records) ? records : [];
    const failures = [];
    const fail = (record, entryName, reason) => failures.push({ key: listKeyOf(record), label: labelOf(record) || entryName || 'log', reason });
    const planned = [];
    for (const record of list) {
      const entryName = text(record && record.cacheEntryName);
      if (!cache || entryName === '') {
        fail(record, entryName, SAVED_COPY_MISSING);
        continue;
      }
      try {
        planned.push({ record, entryName: validateCacheEntryName(entryName) });
      } catch {
        fail(record, entryName, NOT_A_FILE_NAME);
      }
    }
    const written = [];
    let canceled = false;
    for (const { record, entryName } of planned) {
      const copy = await readCopy(entryName);
      if (!copy.bytes) {
        fail(record, entryName, copy.reason);
        continue;
      }
      try {
        const answer = await save(entryName, copy.bytes);
        if (answer && answer.canceled) {
          canceled = true;
          break;
        }
        written.push({ key: listKeyOf(record), entryName });
      } catch (error) {
        debugLog(`[library] export write failed entry=${entryName} error=${errorText(error)}`, 'WARN');
        fail(record, entryName, errorText(error));
      }
    }
    if (canceled && written.length === 0) return { canceled: true, failedKeys: [], written: [], statusText: 'Export canceled.' };
    const done = new Set(written.map((w) => w.key));
    const failedKeys = canceled ? list.map(listKeyOf).filter((key) => !done.has(key)) : failures.map((f) => f.key);
    return {
      canceled: false, failedKeys, written: written.map((w) => w.entryName),
      statusText: exportStatusText({ total: list.length, written: written.length, failures, canceled }),
    };
  }

  return Object.freeze({ exportRecords });
}
