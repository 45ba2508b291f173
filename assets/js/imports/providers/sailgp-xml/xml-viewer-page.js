// The standalone course viewer page: the viewer over the page's race XML service and map tile
// hosts (no underlay without tile hosts).
import { createTillerwiseMapUnderlayRuntime } from '../../../shared/map-underlay-runtime.js';
import { readServiceHosts } from '../../../shared/service-hosts.js';
import { createPageDiagnostics, installDiagnosticsSurface } from '../../../runtime/diagnostics-surface-runtime.mjs';
import { createSailGpXmlSubsystem } from './xml-viewer.js';

const doc = globalThis.document;
// Uncaught errors of this page are reported while error reports are on (with the desktop bridge).
const storage = (() => {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
})();
installDiagnosticsSurface({ storage, diagnostics: createPageDiagnostics({ doc, bridge: globalThis.TillerwiseDesktopBridge || null, storage }) });
let mapRuntime = null;
try {
  mapRuntime = createTillerwiseMapUnderlayRuntime({ tileRequestCacheMode: 'default' });
} catch {
  mapRuntime = null;
}
globalThis.__TW_XML_VIEWER__ = createSailGpXmlSubsystem({
  documentRef: doc,
  root: doc.getElementById('xmlViewerRoot'),
  serviceOrigin: readServiceHosts(doc).sailGpRaceXml,
  mapRuntime,
});
