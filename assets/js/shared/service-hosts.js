// The origins of the outside services the page reads from, by name. They are build settings (the
// serve mode may put one on a loopback origin): the shell writes them into the page's meta element
// `SERVICE_HOSTS_META`, and the content-security policy allows no other origin for them.

export const SERVICE_HOSTS_META = 'tillerwise-service-hosts';
export const DEFAULT_SERVICE_HOSTS = Object.freeze({
  sailGpRaceXml: 'https://racexml.sailgp.tech',
  crashReporting: 'https://*.ingest.sentry.io',
  diagnostics: 'https://tillerwise.app',
  sailGpInfluxQuery: 'https://data.sailgp.tech',
  sailGpTelemetryGateway: 'https://data.sailgp.tech',
  regattaTelemetry: 'https://telemetry.vakaros.com',
  onlineEvents: 'https://tillerwise.app',
  vakarosWeb: 'https://vakaros.com',
  tractracWeb: 'https://tractrac.com',
  messaging: 'https://api.telegram.org',
});

function originOf(text) {
  if (typeof text !== 'string' || text === '') return '';
  try {
    const url = new URL(text);
    if (url.protocol !== 'https:' && url.protocol !== 'http:') return '';
    return url.origin === text.replace(/\/+$/, '') ? url.origin : '';
  } catch {
    return '';
  }
}

// Every key of DEFAULT_SERVICE_HOSTS, each an origin or '' (a service left out).
export function normalizeServiceHosts(value) {
  const given = value && typeof value === 'object' ? value : DEFAULT_SERVICE_HOSTS;
  const out = {};
  for (const key of Object.keys(DEFAULT_SERVICE_HOSTS)) out[key] = originOf(given[key]);
  return Object.freeze(out);
}

// The hosts the shell wrote into `doc`; the built-in defaults where its placeholder is left.
export function readServiceHosts(doc = globalThis.document) {
  const content = doc?.querySelector?.(`meta[name="${SERVICE_HOSTS_META}"]`)?.getAttribute?.('content');
  if (typeof content !== 'string' || !content.startsWith('{')) return normalizeServiceHosts(DEFAULT_SERVICE_HOSTS);
  try {
    return normalizeServiceHosts(JSON.parse(content));
  } catch {
    return normalizeServiceHosts(null);
  }
}
