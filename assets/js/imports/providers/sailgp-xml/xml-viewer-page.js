// The standalone course viewer page: the viewer over the page's race XML service and map tile
// hosts (no underlay without tile hosts).
import { createTillerwiseMapUnderlayRuntime } from '../../../shared/map-underlay-runtime.js';
import { readServiceHosts } from '../../../shared/service-hosts.js';
import { createSailGpXmlSubsystem } from './xml-viewer.js';

const doc = globalThis.document;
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
