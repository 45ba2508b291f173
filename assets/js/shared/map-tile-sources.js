// The built-in web-map tile services on the tile hosts this build is configured with. The hosts
// are build settings (the serve mode may put them on one loopback origin): the page reads them
// from its own document, and the content-security policy allows no other tile origin. A service
// whose host is not configured is left out.

export const DEFAULT_MAP_TILE_HOSTS = Object.freeze({
  openStreetMap: 'https://tile.openstreetmap.org',
  openStreetMapHot: 'https://a.tile.openstreetmap.fr',
  carto: 'https://basemaps.cartocdn.com',
  esri: 'https://server.arcgisonline.com',
  openSeaMap: 'https://tiles.openseamap.org',
  landSea: '',
});

export const MAP_TILE_HOSTS_META = 'tillerwise-map-tile-hosts';
// The address parameter with which a worker hands the hosts on to the core module it loads.
export const MAP_TILE_HOSTS_PARAM = 'mapTileHosts';

const SOURCE_ROWS = Object.freeze([
  ['Carto Light', 'carto', '/light_all/{z}/{x}/{y}.png', '&copy; OpenStreetMap contributors &copy; CARTO', 20],
  ['OpenStreetMap', 'openStreetMap', '/{z}/{x}/{y}.png', '&copy; OpenStreetMap contributors'],
  ['OpenStreetMap HOT', 'openStreetMapHot', '/hot/{z}/{x}/{y}.png', '&copy; OpenStreetMap contributors'],
  ['Esri Satellite', 'esri', '/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}', 'Tiles &copy; Esri'],
  ['Esri Ocean', 'esri', '/ArcGIS/rest/services/Ocean/World_Ocean_Base/MapServer/tile/{z}/{y}/{x}', 'Tiles &copy; Esri'],
  ['Esri Topographic', 'esri', '/ArcGIS/rest/services/World_Topo_Map/MapServer/tile/{z}/{y}/{x}', 'Tiles &copy; Esri'],
  ['OpenSeaMap Seamarks', 'openSeaMap', '/seamark/{z}/{x}/{y}.png', '&copy; OpenSeaMap contributors'],
]);

const LAND_SEA_ROW = Object.freeze(['Land & Sea', 'landSea', '/planet/latest/{z}/{x}/{y}.pbf',
  'OpenFreeMap &copy; OpenMapTiles &copy; OpenStreetMap contributors', 14]);

const GROUPS = Object.freeze({
  normal: [['Carto Light'], ['OpenStreetMap'], ['OpenStreetMap HOT']],
  satellite: [['Esri Satellite'], ['OpenStreetMap']],
});

const XML_UNDERLAYS = Object.freeze({
  light: [['Carto Light', 0.9]],
  street: [['OpenStreetMap', 0.9]],
  satellite: [['Esri Satellite', 0.92]],
  satelliteseamarks: [['Esri Satellite', 0.9], ['OpenSeaMap Seamarks', 0.95]],
  ocean: [['Esri Ocean', 0.94]],
  nautical: [['OpenStreetMap', 0.92], ['OpenSeaMap Seamarks', 0.95]],
  topo: [['Esri Topographic', 0.92]],
});

// An origin ("scheme://host[:port]") of http or https, or '' when the text is not one.
export function mapTileOrigin(text) {
  if (typeof text !== 'string' || text === '') return '';
  try {
    const url = new URL(text);
    if (url.protocol !== 'https:' && url.protocol !== 'http:') return '';
    return url.origin === text.replace(/\/+$/, '') ? url.origin : '';
  } catch {
    return '';
  }
}

// The configured hosts: every key of DEFAULT_MAP_TILE_HOSTS, each an origin or ''.
export function normalizeMapTileHosts(value) {
  const out = {};
  const given = value && typeof value === 'object' ? value : DEFAULT_MAP_TILE_HOSTS;
  for (const key of Object.keys(DEFAULT_MAP_TILE_HOSTS)) out[key] = mapTileOrigin(given[key]);
  return Object.freeze(out);
}

// The hosts that the shell wrote into the page (the meta element `MAP_TILE_HOSTS_META`); the
// built-in defaults where the page was not served by the shell (its placeholder left in place).
export function readMapTileHosts(doc = globalThis.document) {
  const meta = doc?.querySelector?.(`meta[name="${MAP_TILE_HOSTS_META}"]`);
  const content = meta?.getAttribute?.('content');
  if (typeof content !== 'string' || !content.startsWith('{')) return normalizeMapTileHosts(DEFAULT_MAP_TILE_HOSTS);
  try {
    return normalizeMapTileHosts(JSON.parse(content));
  } catch {
    return normalizeMapTileHosts(null);
  }
}

// `url` (a worker's or the core module's address) carrying the hosts for the core's track
// window tile directories.
export function withMapTileHosts(url, hosts = readMapTileHosts()) {
  const out = new URL(url);
  out.searchParams.set(MAP_TILE_HOSTS_PARAM, JSON.stringify(normalizeMapTileHosts(hosts)));
  return out.href;
}

// The hosts a worker was started with (its own address), or null.
export function mapTileHostsOfAddress(url) {
  try {
    const text = new URL(url).searchParams.get(MAP_TILE_HOSTS_PARAM);
    return text ? normalizeMapTileHosts(JSON.parse(text)) : null;
  } catch {
    return null;
  }
}

// True when `url` lies on one of the configured tile origins.
export function isConfiguredTileUrl(url, hosts) {
  let origin = '';
  try {
    origin = new URL(url).origin;
  } catch {
    return false;
  }
  return Object.values(hosts || {}).some((host) => host !== '' && host === origin);
}

function sourceOf(row, hosts) {
  const [label, hostKey, path, attribution, maxZoom] = row;
  const host = hosts[hostKey];
  if (!host) return null;
  const source = { label, url: host + path, attribution };
  if (maxZoom != null) source.options = { maxZoom };
  return source;
}

// Fresh copies of the built-in sources and groups: {sources, normal, satellite, xmlUnderlays,
// landSea (the vector land and sea source or null), hosts}.
export function createTillerwiseMapTileSources(options = {}) {
  const hosts = options.hosts ? normalizeMapTileHosts(options.hosts) : readMapTileHosts(options.document);
  const byLabel = new Map();
  const sources = [];
  for (const row of SOURCE_ROWS) {
    const source = sourceOf(row, hosts);
    if (source) {
      byLabel.set(source.label, source);
      sources.push(source);
    }
  }
  const pick = (rows) => rows.map(([label, alpha]) => {
    const found = byLabel.get(label);
    if (!found) return null;
    const copy = { ...found, options: found.options ? { ...found.options } : undefined };
    if (copy.options === undefined) delete copy.options;
    if (alpha != null) copy.alpha = alpha;
    return copy;
  }).filter(Boolean);
  const xmlUnderlays = {};
  for (const [key, rows] of Object.entries(XML_UNDERLAYS)) xmlUnderlays[key] = pick(rows);
  return {
    hosts,
    sources: pick(SOURCE_ROWS.map(([label]) => [label])),
    normal: pick(GROUPS.normal),
    satellite: pick(GROUPS.satellite),
    xmlUnderlays,
    landSea: sourceOf(LAND_SEA_ROW, hosts),
  };
}

if (typeof globalThis === 'object' && globalThis) globalThis.createTillerwiseMapTileSources = createTillerwiseMapTileSources;
