// The online event catalogue of the application's web service: search, one event, refresh. Every
// answer must be the catalogue's contract; a provider page address typed as the search text is
// turned into that provider's event id.

import { fetchBounded, decodeUtf8 } from '../../../shared/bounded-fetch.js';

export const ONLINE_EVENTS_CONTRACT = 'TillerwiseOnlineEvents';
export const ONLINE_EVENTS_PATH = '/api/online-events';
export const PROVIDER_NAMES = Object.freeze({ vakaros: 'Vakaros', tractrac: 'TracTrac', metasail: 'MetaSail' });
export const UNSUPPORTED_CATALOG = 'Online Events returned an unsupported catalog. Try Refresh or update Tillerwise.';
export const SEARCH_LIMIT = 30;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));

// The catalogue's HTTP error text.
export function catalogHttpError(status) {
  const detail = status === 429 ? 'Please wait a minute before refreshing again.' : 'Try Refresh in a moment.';
  return `Online Events is temporarily unavailable (HTTP ${status}). ${detail}`;
}

// Whether `url` is an https address on `origin`'s host (or a subdomain) with no user, password or
// port; the configured origin itself also counts.
function onHost(url, origin) {
  let base;
  try {
    base = new URL(origin);
  } catch {
    return false;
  }
  if (url.username || url.password) return false;
  if (url.origin === base.origin) return true;
  return url.protocol === 'https:' && !url.port && (url.hostname === base.hostname || url.hostname.endsWith(`.${base.hostname}`));
}

// The search text as sent: a Vakaros "/watch/ID" page gives ID, a TracTrac
// "/event-page/NAME/DIGITS" page gives the digits; other text is sent as typed.
export function searchTextOf(typed, hosts = {}) {
  const raw = text(typed).trim();
  let url = null;
  try {
    url = /^[a-z][a-z0-9+.-]*:\/\//i.test(raw) ? new URL(raw) : null;
  } catch {
    url = null;
  }
  if (!url) return raw;
  if (hosts.vakarosWeb && onHost(url, hosts.vakarosWeb)) {
    const m = /^\/watch\/([^/]+)/.exec(url.pathname);
    if (m) return decodeURIComponent(m[1]);
  }
  if (hosts.tractracWeb && onHost(url, hosts.tractracWeb)) {
    const m = /^\/event-page\/[^/]+\/(\d+)\/?$/.exec(url.pathname);
    if (m) return m[1];
  }
  return raw;
}

// Options: `fetch`, `origin` (the service's origin; '' when not configured), `hosts` (provider web
// hosts), `timeoutMs`.
export function createOnlineEventsCatalogClient(options = {}) {
  const origin = text(options.origin).replace(/\/+$/, '');
  const endpoint = origin ? `${origin}${ONLINE_EVENTS_PATH}` : '';
  const timeoutMs = Number.isFinite(options.timeoutMs) ? options.timeoutMs : 20000;

  async function call(action, params = {}, method = 'GET') {
    if (!endpoint) throw new Error('Online Events is not configured in this build.');
    const query = new URLSearchParams({ action });
    for (const [key, value] of Object.entries(params)) if (text(value) !== '') query.set(key, text(value));
    const answer = await fetchBounded(options.fetch || globalThis.fetch, `${endpoint}?${query}`, { method, timeoutMs, maxBytes: 8 * 1024 * 1024, signal: options.signal || null });
    if (!answer.ok) throw new Error(catalogHttpError(answer.status));
    let body;
    try {
      body = JSON.parse(decodeUtf8(answer.bytes));
    } catch {
      throw new Error(UNSUPPORTED_CATALOG);
    }
    if (!isObject(body) || body.contract !== ONLINE_EVENTS_CONTRACT || body.version !== 1) throw new Error(UNSUPPORTED_CATALOG);
    return body;
  }

  return Object.freeze({
    endpoint,
    searchText: (typed) => searchTextOf(typed, options.hosts || {}),
    async searchEvents({ q = '', provider = '', classId = '', year = '', state = '', offset = 0 } = {}) {
      const body = await call('events', { q: searchTextOf(q, options.hosts || {}), provider, class: classId, year, state, limit: SEARCH_LIMIT, offset: offset || '' });
      return { events: Array.isArray(body.events) ? body.events.filter(isObject) : [], total: Number(body.total) || 0 };
    },
    async getEvent(id) {
      const body = await call('event', { id });
      if (!isObject(body.event)) throw new Error(UNSUPPORTED_CATALOG);
      return body.event;
    },
    async refreshEvent(id) {
      const body = await call('refresh', { id }, 'POST');
      return isObject(body.event) ? body.event : null;
    },
  });
}
