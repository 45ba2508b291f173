// The page's imports from outside services: the Vakaros section of the Settings popup and the
// Online Events window with its library button, over the import pipeline's save path.

import { readServiceHosts } from '../../shared/service-hosts.js?twbuild=__TW_ASSET_VERSION__';
import { loadSailingClassSpecs } from '../../shared/sailing-class-specs.js?twbuild=__TW_ASSET_VERSION__';
import { createVakarosProviderRuntime } from '../../imports/providers/vakaros-online/vakaros-provider-runtime.js?twbuild=__TW_ASSET_VERSION__';
import { mountVakarosSettingsSection } from '../../imports/ui/vakaros-settings-section.js?twbuild=__TW_ASSET_VERSION__';
import { mountOnlineEventsWindow } from '../../windows/online-events/online-events-window.js?twbuild=__TW_ASSET_VERSION__';

export async function mountOnlineImports({ documentRef, root = globalThis, library, windowShell, hostRuntime, storage, setStatus, debugLog, bridge }) {
  const pipeline = library && library.importEntry ? library.importEntry.pipeline : null;
  if (!pipeline || !pipeline.registration) {
    debugLog('[online-imports] the import pipeline is unavailable', 'WARN');
    return null;
  }
  const hosts = readServiceHosts(documentRef);
  const fetchImpl = (...args) => root.fetch(...args);
  let specs = null;
  const classSpecs = async () => {
    if (!specs) specs = await loadSailingClassSpecs();
    return specs;
  };
  const ensureWritableFolder = async () => {
    if (!pipeline.cache || typeof pipeline.cache.getDirectoryState !== 'function') return false;
    await pipeline.cache.getDirectoryState();
    return true;
  };
  const resolveTimeZone = async ({ lat, lon }) => (typeof pipeline.resolveImportedTimeZone === 'function'
    ? pipeline.resolveImportedTimeZone({ candidateTimeZone: '', lat, lon, fallbackTimeZone: 'UTC' }) : 'UTC');
  const vakaros = createVakarosProviderRuntime({
    storage, apiBase: hosts.regattaTelemetry, fetch: fetchImpl, registration: pipeline.registration, catalog: pipeline.catalog,
    withImportLock: pipeline.withImportLock, ensureWritableFolder, resolveTimeZone,
    loadClassNames: async () => (await classSpecs()).classIdsByDisplayOrder,
    askClass: typeof root.prompt === 'function' ? async (message, suggestion) => root.prompt(message, suggestion) : null,
    showIntegrity: pipeline.showIntegrityResults || null,
    afterImport: () => library.refreshFromCache('import_reconcile'),
    setStatus, debugLog,
  });
  const section = mountVakarosSettingsSection({ documentRef, popup: documentRef.getElementById('settingsPopup'), runtime: vakaros, setStatus });
  const onlineEvents = await mountOnlineEventsWindow({
    documentRef, root, windowShell, hostRuntime, library, pipeline, hosts, fetch: fetchImpl, classSpecs, ensureWritableFolder,
    resolveTimeZone, setStatus, debugLog, bridge,
  });
  return Object.freeze({
    vakaros, section, onlineEvents,
    dispose() {
      vakaros.cancel();
      if (section) section.dispose();
      if (onlineEvents) onlineEvents.dispose();
    },
  });
}
