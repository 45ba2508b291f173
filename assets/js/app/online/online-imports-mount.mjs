// The page's imports from outside services in the Settings popup: the Vakaros section over the
// import pipeline's save path.

import { readServiceHosts } from '../../shared/service-hosts.js';
import { createVakarosProviderRuntime } from '../../imports/providers/vakaros-online/vakaros-provider-runtime.js';
import { mountVakarosSettingsSection } from '../../imports/ui/vakaros-settings-section.js';
import { createOnlineImportSupport } from '../../imports/core/online-import-support.js';

export async function mountOnlineImports({ documentRef, root = globalThis, library, storage, setStatus, debugLog }) {
  const pipeline = library && library.importEntry ? library.importEntry.pipeline : null;
  if (!pipeline || !pipeline.registration) {
    debugLog('[online-imports] the import pipeline is unavailable', 'WARN');
    return null;
  }
  const hosts = readServiceHosts(documentRef);
  const support = createOnlineImportSupport({ pipeline, root });
  const vakaros = createVakarosProviderRuntime({
    storage, apiBase: hosts.regattaTelemetry, fetch: support.fetch, registration: pipeline.registration, catalog: pipeline.catalog,
    withImportLock: pipeline.withImportLock, ensureWritableFolder: support.ensureWritableFolder, resolveTimeZone: support.resolveTimeZone,
    loadClassNames: async () => (await support.classSpecs()).classIdsByDisplayOrder,
    askClass: typeof root.prompt === 'function' ? async (message, suggestion) => root.prompt(message, suggestion) : null,
    showIntegrity: pipeline.showIntegrityResults || null,
    afterImport: () => library.refreshFromCache('import_reconcile'),
    setStatus, debugLog,
  });
  const section = mountVakarosSettingsSection({ documentRef, popup: documentRef.getElementById('settingsPopup'), runtime: vakaros, setStatus });
  return Object.freeze({
    vakaros, section,
    dispose() {
      vakaros.cancel();
      if (section) section.dispose();
    },
  });
}
