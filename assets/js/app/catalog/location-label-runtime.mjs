// Location labels of logs from their first position: a quick "lat, lon" label at once, and a
// place name from the reverse-geocoding service when the build names one (no lookup without it).

const validCoordinate = (lat, lon) => Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180;

export function quickLocationLabel(lat, lon) {
  return validCoordinate(lat, lon) ? `${lat.toFixed(3)}, ${lon.toFixed(3)}` : '-';
}

// The place name of a reverse-geocoding reply: the first present of city, town, village, county,
// state, then ", " and the upper-cased country code; "" when there is none.
export function placeNameFromReply(reply) {
  const address = reply && typeof reply === 'object' && reply.address && typeof reply.address === 'object' ? reply.address : null;
  if (!address) return '';
  const place = ['city', 'town', 'village', 'county', 'state']
    .map((key) => address[key])
    .find((value) => typeof value === 'string' && value.trim() !== '');
  const country = typeof address.country_code === 'string' && address.country_code.trim() !== '' ? address.country_code.trim().toUpperCase() : '';
  return [place ? place.trim() : '', country].filter(Boolean).join(', ');
}

export function createLocationLabelRuntime({ endpoint = '', fetchImpl = globalThis.fetch } = {}) {
  const cache = new Map();
  const inFlight = new Map();
  const base = typeof endpoint === 'string' ? endpoint.trim() : '';

  async function lookup(lat, lon, quick) {
    if (base === '' || typeof fetchImpl !== 'function') return quick;
    let url;
    try {
      url = new URL(base);
    } catch {
      return quick;
    }
    url.searchParams.set('format', 'jsonv2');
    url.searchParams.set('zoom', '9');
    url.searchParams.set('lat', String(lat));
    url.searchParams.set('lon', String(lon));
    try {
      const response = await fetchImpl(url.href, { cache: 'default', credentials: 'omit' });
      if (!response || !response.ok) return quick;
      return placeNameFromReply(await response.json()) || quick;
    } catch {
      return quick;
    }
  }

  function resolve(lat, lon) {
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) return Promise.resolve('-');
    const key = `${lat.toFixed(2)},${lon.toFixed(2)}`;
    if (cache.has(key)) return Promise.resolve(cache.get(key));
    if (inFlight.has(key)) return inFlight.get(key);
    const pending = lookup(lat, lon, quickLocationLabel(lat, lon)).then((label) => {
      cache.set(key, label);
      inFlight.delete(key);
      return label;
    });
    inFlight.set(key, pending);
    return pending;
  }

  return Object.freeze({ quickLabel: quickLocationLabel, resolve, isEnabled: () => base !== '' });
}
