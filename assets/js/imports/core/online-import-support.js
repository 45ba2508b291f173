// What the imports from online services share over the library's import pipeline: the page's
// fetch, the sailing-class specs (loaded once), the writable log folder and the time zone of a
// position.
import { loadSailingClassSpecs } from '../../shared/sailing-class-specs.js';

export function createOnlineImportSupport({ pipeline, root = globalThis }) {
  let specs = null;
  return Object.freeze({
    fetch: (...args) => root.fetch(...args),
    classSpecs: async () => {
      if (!specs) specs = await loadSailingClassSpecs();
      return specs;
    },
    ensureWritableFolder: async () => {
      if (!pipeline.cache || typeof pipeline.cache.getDirectoryState !== 'function') return false;
      await pipeline.cache.getDirectoryState();
      return true;
    },
    resolveTimeZone: async ({ lat, lon }) => (typeof pipeline.resolveImportedTimeZone === 'function'
      ? pipeline.resolveImportedTimeZone({ candidateTimeZone: '', lat, lon, fallbackTimeZone: 'UTC' }) : 'UTC'),
  });
}
