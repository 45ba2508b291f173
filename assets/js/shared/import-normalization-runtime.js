// Normalisation shared by the page's import modules: CSV header keys and fields, angles, time
// zones, event names and sailing classes.

export function cleanCsvHeader(value) {
  return String(value === undefined || value === null ? '' : value)
    .trim()
    .toLowerCase()
    .replace(/\s+/g, '_')
    .replace(/[^\p{L}\p{N}_]/gu, '_')
    .replace(/_+/g, '_')
    .replace(/^_+|_+$/g, '');
}

// One CSV line split at `delimiter` outside double quotes; a doubled quote inside quotes is one quote.
export function splitCsvLine(line, delimiter = ',') {
  const text = String(line === undefined || line === null ? '' : line);
  const fields = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') {
      if (quoted && text[i + 1] === '"') {
        field += '"';
        i += 1;
      } else {
        quoted = !quoted;
      }
    } else if (c === delimiter && !quoted) {
      fields.push(field);
      field = '';
    } else {
      field += c;
    }
  }
  fields.push(field);
  return fields;
}

export function normalizeAngle(value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return Number.NaN;
  const out = number % 360;
  return out < 0 ? out + 360 : out + 0;
}

const zoneCache = new Map();
export function isValidTimeZoneName(name) {
  if (zoneCache.has(name)) return zoneCache.get(name);
  let valid = false;
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: name });
    valid = true;
  } catch {
    valid = false;
  }
  zoneCache.set(name, valid);
  return valid;
}

export function normalizeTimeZoneName(raw, fallback = 'UTC') {
  const text = raw === undefined || raw === null ? '' : String(raw).trim();
  if (text === '') return fallback;
  return isValidTimeZoneName(text) ? text : fallback;
}

export function normalizeEventName(value) {
  return String(value === undefined || value === null ? '' : value).replace(/[\r\n]+/g, ' ').replace(/\s+/g, ' ').trim();
}

export function normalizeRaceType(value) {
  return String(value === undefined || value === null ? '' : value).trim();
}

export function createImportNormalizationRuntime(options = {}) {
  const registry = options.sailingClassRegistry;
  if (!registry || typeof registry.normalizeSailingClassName !== 'function') {
    throw new Error('Import normalization requires the shared sailing-class registry');
  }
  return Object.freeze({
    cleanCsvHeader,
    splitCsvLine,
    normalizeAngle,
    normalizeTimeZoneName,
    normalizeEventName,
    normalizeRaceType,
    normalizeSailingClassName: (value) => registry.normalizeSailingClassName(value),
  });
}
