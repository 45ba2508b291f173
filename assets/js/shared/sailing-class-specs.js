// The page's copy of the sailing-class registry, for drawing boats and for the GPS offset
// editor: the same document the core embeds (data/sailing-class-registry.json), its alias map,
// the class ids in display order, a spec per class, and the class-name resolvers.

const REGISTRY_URL = new URL('../../data/sailing-class-registry.json', import.meta.url);
const MIN_GPS_LENGTH_M = 0.5;

// Unicode White_Space.
const WHITE_SPACE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const LEADING = new RegExp(`^[${WHITE_SPACE}]+`, 'u');
const TRAILING = new RegExp(`[${WHITE_SPACE}]+$`, 'u');

function trimUnicode(text) {
  return String(text ?? '').replace(LEADING, '').replace(TRAILING, '');
}

// The ASCII letters and digits of a text, in order.
export function compactClassToken(text) {
  return String(text).replace(/[^A-Za-z0-9]/g, '');
}

// "fnv1a64:" and 16 hex digits of the 64-bit FNV-1a hash of the bytes. The hash is kept as two
// 32-bit halves; multiplying by the prime 2^40 + 435 is the product by 435 plus the low half
// shifted into the high one.
export function fnv1a64HashText(bytes) {
  let hi = 0xcbf29ce4;
  let lo = 0x84222325;
  for (let i = 0; i < bytes.length; i += 1) {
    lo = (lo ^ bytes[i]) >>> 0;
    const low = lo * 435;
    hi = (hi * 435 + Math.floor(low / 4294967296) + ((lo << 8) >>> 0)) >>> 0;
    lo = low >>> 0;
  }
  return `fnv1a64:${hi.toString(16).padStart(8, '0')}${lo.toString(16).padStart(8, '0')}`;
}

function freezeDeep(value) {
  if (value && typeof value === 'object') {
    for (const item of Object.values(value)) freezeDeep(item);
    Object.freeze(value);
  }
  return value;
}

function contains(haystack, needle) {
  return needle.length > 0 && haystack.includes(needle);
}

// `documentText` is the registry document as text; the hash is that of its UTF-8 bytes.
export function createSailingClassSpecs(documentText) {
  const registry = JSON.parse(documentText);
  const registryHash = fnv1a64HashText(new TextEncoder().encode(documentText));
  const classes = registry.classes;
  const byId = new Map(classes.map((c) => [c.id, c]));
  const byLowerId = new Map();
  const byCompactId = new Map();
  for (const c of classes) {
    byLowerId.set(c.id.toLowerCase(), c);
    byCompactId.set(compactClassToken(trimUnicode(c.id).toLowerCase()), c);
  }
  const aliases = Object.freeze({ ...registry.aliases });
  const unknownClass = byId.get(registry.unknownClassId);

  // Class candidates in document order, then alias candidates in document order; longest first.
  const candidates = [];
  for (const c of classes) {
    const id = c.id.toLowerCase();
    if (id === 'unknown' || id === 'other') continue;
    const plain = trimUnicode(c.id).toLowerCase();
    candidates.push({ plain, compact: compactClassToken(plain), spec: c });
  }
  for (const [key, target] of Object.entries(registry.aliases)) {
    const spec = byId.get(target);
    if (spec) candidates.push({ plain: '', compact: compactClassToken(trimUnicode(key).toLowerCase()), spec });
  }
  const length = (c) => Math.max(c.plain.length, c.compact.length);
  candidates.sort((a, b) => length(b) - length(a));

  function lookupDirect(text) {
    const trimmed = trimUnicode(text);
    if (trimmed === '') return null;
    const lowered = trimmed.toLowerCase();
    if (byLowerId.has(lowered)) return byLowerId.get(lowered);
    const compact = compactClassToken(lowered);
    if (Object.hasOwn(aliases, compact) && byId.has(aliases[compact])) return byId.get(aliases[compact]);
    return byCompactId.get(compact) ?? null;
  }

  function infer(text) {
    const lowered = trimUnicode(text).toLowerCase();
    if (lowered === '') return null;
    const compact = compactClassToken(lowered);
    const hit = candidates.find((c) => contains(lowered, c.plain) || contains(compact, c.compact));
    return hit ? hit.spec : null;
  }

  // The id a text names directly (exact in any case, alias, compact id), or ''.
  function resolveRegisteredSailingClassName(text) {
    return lookupDirect(text)?.id ?? '';
  }

  // The id a text names, else the trimmed text.
  function normalizeSailingClassName(text) {
    return resolveRegisteredSailingClassName(text) || trimUnicode(text);
  }

  // The id a text names or contains; a direct match of unknown or Other lets inference run.
  function inferSailingClassFromText(text) {
    const direct = lookupDirect(text);
    if (direct && direct.id !== registry.unknownClassId && direct.id.toLowerCase() !== 'other') return direct.id;
    return infer(text)?.id ?? '';
  }

  // The class spec with the GPS device position that applies: a custom offset when it is a
  // number from 0 to the boat's length (at least 0.5 m), rounded to centimetres; else the
  // class's own position or the mid-point.
  function resolveEffectiveSailingClassSpec(classText, gpsDeviceOffsetFromBowM = null) {
    const found = lookupDirect(classText);
    const spec = found ?? unknownClass;
    const lengthM = Math.max(spec.lengthM, MIN_GPS_LENGTH_M);
    const defaultOffset = spec.defaultGpsDeviceLocation.y * lengthM;
    const given = gpsDeviceOffsetFromBowM !== null && gpsDeviceOffsetFromBowM !== undefined;
    const applied =
      given && Number.isFinite(gpsDeviceOffsetFromBowM) && gpsDeviceOffsetFromBowM >= 0 && gpsDeviceOffsetFromBowM <= lengthM;
    const offset = applied ? Math.round(gpsDeviceOffsetFromBowM * 100) / 100 + 0 : defaultOffset;
    const dy = offset - defaultOffset;
    const shift = (polygons) => polygons.map((polygon) => polygon.map((p) => ({ x: p.x, y: p.y + dy })));
    return freezeDeep({
      ...spec,
      known: found !== null,
      gpsDeviceOffsetFromBowM: offset,
      maxGpsDeviceOffsetFromBowM: lengthM,
      gpsSource: applied ? 'custom' : spec.hasClassGpsDeviceLocation ? 'class-default' : 'midpoint-default',
      invalidOverride: given && !applied,
      gpsDevicePoint: applied || spec.hasClassGpsDeviceLocation ? { x: 0, y: 0 } : null,
      effectiveGpsDeviceLocation: { x: spec.defaultGpsDeviceLocation.x, y: offset / lengthM },
      hullPolygonsMeters: shift(spec.hullPolygonsMeters),
      appendagePolygonsMeters: shift(spec.appendagePolygonsMeters),
    });
  }

  const classIdsByDisplayOrder = Object.freeze(
    [...classes].sort((a, b) => a.displayOrder - b.displayOrder).map((c) => c.id),
  );
  const specs = freezeDeep(Object.fromEntries(classes.map((c) => [c.id, c])));
  return Object.freeze({
    registry: freezeDeep(registry),
    registryHash,
    aliases,
    classIdsByDisplayOrder,
    specs,
    resolveRegisteredSailingClassName,
    normalizeSailingClassName,
    inferSailingClassFromText,
    resolveEffectiveSailingClassSpec,
  });
}

async function fetchSailingClassSpecs(fetchImpl, url) {
  const response = await fetchImpl(url);
  if (!response.ok) throw new Error(`Sailing class registry could not be loaded (${response.status})`);
  return createSailingClassSpecs(await response.text());
}

// The page's own load of the registry, shared by its callers (the specs are frozen); a failed load
// is tried again by the next caller.
let pageSpecs = null;

// Fetches the registry document beside the page's scripts and builds the specs.
export function loadSailingClassSpecs({ fetchImpl = globalThis.fetch, url = REGISTRY_URL } = {}) {
  if (fetchImpl !== globalThis.fetch || url !== REGISTRY_URL) return fetchSailingClassSpecs(fetchImpl, url);
  if (!pageSpecs) {
    pageSpecs = fetchSailingClassSpecs(fetchImpl, url);
    pageSpecs.catch(() => { pageSpecs = null; });
  }
  return pageSpecs;
}
