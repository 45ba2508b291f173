// A log's local time zone on the page: zone-name checks, the zone of a position with a bounded
// wait, the position anchor of an opened log and the one zone shown for several open logs.

import { normalizeTimeZoneName } from '../shared/import-normalization-runtime.js';

export { normalizeTimeZoneName };

export function isUtcLikeTimeZoneName(raw) {
  const value = raw === undefined || raw === null ? '' : String(raw).trim();
  if (value === '') return true;
  if (/^(utc|gmt|z)$/i.test(value)) return true;
  if (/^etc\/(utc|gmt)$/i.test(value) || /^etc\/gmt[+-]\d+$/i.test(value)) return true;
  return /^(utc|gmt)[+-]0{1,2}(:?00)?$/i.test(value);
}

export function isUsableLatLon(lat, lon) {
  return Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) > 1e-9 && Math.abs(lon) > 1e-9
    && Math.abs(lat) <= 90 && Math.abs(lon) <= 180;
}

export function createTimezoneResolutionRuntime(options = {}) {
  const scheduler = options.platformServices && options.platformServices.scheduler;
  if (!scheduler || typeof scheduler.setTimeout !== 'function' || typeof scheduler.clearTimeout !== 'function') {
    throw new Error('Timezone resolution runtime requires platformServices.scheduler setTimeout/clearTimeout');
  }
  for (const name of ['normalizeTimeZoneName', 'lookupTimeZone', 'onLookupTimeout', 'onLookupError']) {
    if (typeof options[name] !== 'function') throw new Error(`Timezone resolution runtime requires ${name}`);
  }
  if (!(Number.isFinite(options.timeoutMs) && options.timeoutMs > 0)) throw new Error('Timezone resolution runtime requires a positive timeoutMs');
  const { normalizeTimeZoneName: normalize, lookupTimeZone, onLookupTimeout, onLookupError, timeoutMs } = options;

  function lookupBounded(lat, lon) {
    return new Promise((resolve) => {
      let settled = false;
      const timer = scheduler.setTimeout(() => {
        if (settled) return;
        settled = true;
        onLookupTimeout(lat, lon);
        resolve('');
      }, timeoutMs);
      Promise.resolve().then(() => lookupTimeZone(lat, lon)).then((answer) => {
        if (settled) return;
        settled = true;
        scheduler.clearTimeout(timer);
        const first = Array.isArray(answer) ? answer[0] : answer;
        resolve(normalize(first, ''));
      }, (error) => {
        if (settled) return;
        settled = true;
        scheduler.clearTimeout(timer);
        onLookupError(error, lat, lon);
        resolve('');
      });
    });
  }

  async function resolveImportedTimeZone({ candidateTimeZone, lat, lon, fallbackTimeZone } = {}) {
    const fallback = normalize(fallbackTimeZone, 'UTC');
    const candidate = normalize(candidateTimeZone, '');
    if (candidate !== '' && !isUtcLikeTimeZoneName(candidate)) return candidate;
    if (isUsableLatLon(lat, lon)) {
      const found = await lookupBounded(lat, lon);
      if (found) return found;
    }
    return candidate !== '' ? candidate : fallback;
  }

  return Object.freeze({
    resolveImportedTimeZone,
    resolveImportedTimeZoneValues: (candidateTimeZone, lat, lon, fallbackTimeZone = 'UTC') => resolveImportedTimeZone({ candidateTimeZone, lat, lon, fallbackTimeZone }),
    isUtcLikeTimeZoneName,
  });
}

export function createTimeSliderTimezoneRuntime(options = {}) {
  for (const name of ['getLogTimeZone', 'isUtcLikeTimeZoneName', 'normalizeTimeZoneName']) {
    if (typeof options[name] !== 'function') throw new Error(`Time slider timezone runtime requires ${name}`);
  }
  const { getLogTimeZone, isUtcLikeTimeZoneName: utcLike, normalizeTimeZoneName: normalize } = options;
  return Object.freeze({
    chooseDisplayTimeZone(entries) {
      const list = Array.isArray(entries) ? entries : [];
      if (list.length === 0) return 'UTC';
      const counts = new Map();
      for (const entry of list) {
        const zone = normalize(getLogTimeZone(entry), 'UTC');
        counts.set(zone, (counts.get(zone) || 0) + 1);
      }
      let leader = null;
      let best = -1;
      for (const [zone, count] of counts) {
        if (count > best || (count === best && utcLike(leader) && !utcLike(zone))) {
          leader = zone;
          best = count;
        }
      }
      return normalize(leader, 'UTC');
    },
  });
}

export function createLeanTimezoneAnchorUtils() {
  function buildLeanTimezoneAnchor(log, { maxSamples } = {}) {
    const lat = log && log.lat;
    const lon = log && log.lon;
    if (!lat || !lon) return null;
    const length = Number.isFinite(log.length) ? log.length : Math.min(lat.length, lon.length);
    const n = Math.min(length, lat.length, lon.length);
    if (!(n > 0)) return null;
    const samples = Math.max(16, Number.isFinite(maxSamples) ? Math.round(maxSamples) : 512);
    const stride = Math.max(1, Math.floor(n / samples));
    let sumLat = 0;
    let sumLon = 0;
    let count = 0;
    for (let i = 0; i < n; i += stride) {
      if (isUsableLatLon(lat[i], lon[i])) {
        sumLat += lat[i];
        sumLon += lon[i];
        count += 1;
      }
    }
    if (count === 0 && stride > 1) {
      for (let i = 0; i < n; i += 1) {
        if (isUsableLatLon(lat[i], lon[i])) {
          sumLat = lat[i];
          sumLon = lon[i];
          count = 1;
          break;
        }
      }
    }
    if (count === 0) return null;
    const anchor = { lat: sumLat / count, lon: sumLon / count, sampleCount: count, stride, checkedCount: n };
    return isUsableLatLon(anchor.lat, anchor.lon) ? anchor : null;
  }
  return Object.freeze({ buildLeanTimezoneAnchor, isUsableLatLon });
}

const TZ_LOOKUP_URL = new URL('../vendor/third-party/tz-lookup/tz.js', import.meta.url);
let zoneServiceLoad = null;

// The page's zone lookup service over the vendored tz-lookup script, loaded on first use.
export function ensureTimezoneLookupService(root = globalThis) {
  if (root.TillerwiseTimezoneLookup) return Promise.resolve(root.TillerwiseTimezoneLookup);
  if (!root.document || typeof root.document.createElement !== 'function') return Promise.resolve(null);
  if (!zoneServiceLoad) {
    zoneServiceLoad = new Promise((resolve) => {
      const script = root.document.createElement('script');
      script.src = TZ_LOOKUP_URL.href;
      script.async = true;
      script.addEventListener('load', () => {
        const lookup = root.tzlookup;
        if (typeof lookup === 'function' && !root.TillerwiseTimezoneLookup) {
          root.TillerwiseTimezoneLookup = Object.freeze({
            find(lat, lon) {
              try {
                const zone = lookup(lat, lon);
                return zone ? [zone] : [];
              } catch {
                return [];
              }
            },
          });
        }
        resolve(root.TillerwiseTimezoneLookup || null);
      }, { once: true });
      script.addEventListener('error', () => {
        script.remove();
        zoneServiceLoad = null;
        resolve(null);
      }, { once: true });
      (root.document.head || root.document.documentElement).appendChild(script);
    });
  }
  return zoneServiceLoad;
}

// The application's wiring: the page's zone lookup service, 1.5 s at most, warnings to the log.
export function createApplicationTimezoneResolution({ root = globalThis, debugLog = () => {}, scheduler = root } = {}) {
  return createTimezoneResolutionRuntime({
    platformServices: { scheduler: { setTimeout: (fn, ms) => scheduler.setTimeout(fn, ms), clearTimeout: (id) => scheduler.clearTimeout(id) } },
    normalizeTimeZoneName,
    lookupTimeZone: async (lat, lon) => {
      const service = root.TillerwiseTimezoneLookup || await ensureTimezoneLookupService(root);
      return service && typeof service.find === 'function' ? service.find(lat, lon) : [];
    },
    onLookupTimeout: (lat, lon) => debugLog(`[timezone] timezone_lookup_timeout lat=${lat} lon=${lon}`, 'WARN'),
    onLookupError: (error, lat, lon) => debugLog(`[timezone] timezone_lookup_failed lat=${lat} lon=${lon} err=${error && error.message ? error.message : 'unknown'}`, 'WARN'),
    timeoutMs: 1500,
  });
}
