// The page's copy of the bearing utilities: which reference (true, magnetic) a log's bearing
// columns use, the World Magnetic Model 2025 declination at a time and place (the same
// coefficient document the core embeds, loaded as a JSON asset), and the conversion of bearings
// between true and magnetic north, so that the page converts values it already holds.

export const WMM_MODEL_CONTRACT = 'TillerwiseWmmModel';
export const BEARING_SOURCE_CONTRACT = 'TillerwiseBearingSourceMetadata';
export const BEARING_CONVERSION_CONTRACT = 'TillerwiseBearingConversionResult';
const MODEL_REFUSED = 'Bearing reference service requires TillerwiseWmmModel/v1';
const MAX_DEGREE = 12;
const DEGREE = Math.PI / 180;
const DAY_MS = 86400000;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const table = () => Array.from({ length: MAX_DEGREE + 1 }, () => new Float64Array(MAX_DEGREE + 1));

export function normalizeDegrees(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return Number.NaN;
  let a = n % 360;
  if (a < 0) a += 360;
  return a >= 360 ? 0 : a;
}

export const normalizeReference = (value) => String(value ?? '').trim().toLowerCase();
const knownReference = (value) => {
  const r = normalizeReference(value);
  return r === 'true' || r === 'magnetic' ? r : 'unknown';
};

// Metric keys as the page cleans them: lower case, every run of non-word characters one "_".
export const cleanBearingKey = (key) => String(key ?? '').trim().toLowerCase().replace(/[^a-z0-9_]+/g, '_').replace(/_+/g, '_')
  .replace(/^_+|_+$/g, '');

// Days from 1970-01-01 to the first of January of a proleptic Gregorian year.
function daysToYearStart(year) {
  const y = year - 1;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const doy = 306; // 1 January counted from 1 March of the year before
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

// The UTC calendar year holding the instant plus the elapsed share of it; NaN when not finite.
export function decimalYearFromTimestamp(timestampMs) {
  const t = Number(timestampMs);
  if (!Number.isFinite(t)) return Number.NaN;
  const yearMs = 365.2425 * DAY_MS;
  if (Math.abs(t) > 1e17) return 1970 + t / yearMs;
  const start = (y) => daysToYearStart(y) * DAY_MS;
  let year = 1970 + Math.floor(t / yearMs);
  while (start(year) > t) year -= 1;
  while (start(year + 1) <= t) year += 1;
  const begin = start(year);
  return year + (t - begin) / (start(year + 1) - begin);
}

function decodeModel(doc) {
  if (!doc || doc.contractName !== WMM_MODEL_CONTRACT || doc.contractVersion !== 1 || !Array.isArray(doc.coefficients)
    || !(doc.maxDegree >= 1 && doc.maxDegree <= MAX_DEGREE)) {
    throw new Error(MODEL_REFUSED);
  }
  const maxDegree = doc.maxDegree;
  const c = table();
  const cd = table();
  const k = table();
  const snorm = table();
  const fn = new Float64Array(MAX_DEGREE + 1);
  const fm = new Float64Array(MAX_DEGREE + 1);
  for (const row of doc.coefficients) {
    const [nd, md] = row;
    if (!(nd >= 0 && md >= 0 && md <= nd && nd <= maxDegree) || nd !== Math.floor(nd) || md !== Math.floor(md)) continue;
    c[md][nd] = row[2];
    cd[md][nd] = row[4];
    if (md > 0) {
      c[nd][md - 1] = row[3];
      cd[nd][md - 1] = row[5];
    }
  }
  snorm[0][0] = 1;
  for (let n = 1; n <= maxDegree; n += 1) {
    snorm[0][n] = snorm[0][n - 1] * (2 * n - 1) / n;
    let j = 2;
    for (let m = 0; m <= n; m += 1) {
      k[m][n] = ((n - 1) * (n - 1) - m * m) / ((2 * n - 1) * (2 * n - 3));
      if (m > 0) {
        snorm[m][n] = snorm[m - 1][n] * Math.sqrt((n - m + 1) * j / (n + m));
        j = 1;
        c[n][m - 1] *= snorm[m][n];
        cd[n][m - 1] *= snorm[m][n];
      }
      c[m][n] *= snorm[m][n];
      cd[m][n] *= snorm[m][n];
    }
    fn[n] = n + 1;
    fm[n] = n;
  }
  return { epoch: doc.epoch, validBefore: doc.validBeforeDecimalYear, maxDegree, radius: doc.referenceRadiusKm,
    a: doc.wgs84SemiMajorAxisKm, b: doc.wgs84SemiMinorAxisKm, c, cd, k, fn, fm, name: doc.modelName };
}

export function createBearingReferenceUtils({ model } = {}) {
  const wmm = decodeModel(model);

  // The field at a geodetic point and altitude (km); null outside the model's validity.
  function calculateWmmField(decimalYear, latitudeDeg, longitudeDeg, altitudeKm = 0) {
    if (!finite(decimalYear) || decimalYear < wmm.epoch || decimalYear >= wmm.validBefore) return null;
    if (!finite(latitudeDeg) || latitudeDeg < -90 || latitudeDeg > 90) return null;
    if (!finite(longitudeDeg) || longitudeDeg < -180 || longitudeDeg > 180) return null;
    if (!finite(altitudeKm)) return null;
    const { maxDegree, c, cd, k, fn, fm } = wmm;
    const dt = decimalYear - wmm.epoch;
    const rlat = latitudeDeg * DEGREE;
    const rlon = longitudeDeg * DEGREE;
    const srlat = Math.sin(rlat);
    const crlat = Math.cos(rlat);
    const srlat2 = srlat * srlat;
    const crlat2 = crlat * crlat;
    const h = altitudeKm;
    const a2 = wmm.a * wmm.a;
    const b2 = wmm.b * wmm.b;
    const c2 = a2 - b2;
    const a4 = a2 * a2;
    const c4 = a4 - b2 * b2;
    const q = Math.sqrt(a2 - c2 * srlat2);
    const q1 = h * q;
    const q2 = ((q1 + a2) / (q1 + b2)) * ((q1 + a2) / (q1 + b2));
    const ct = srlat / Math.sqrt(q2 * crlat2 + srlat2);
    const st = Math.sqrt(1 - ct * ct);
    const r = Math.sqrt(h * h + 2 * q1 + (a4 - c4 * srlat2) / (q * q));
    const d = Math.sqrt(a2 * crlat2 + b2 * srlat2);
    const ca = (h + d) / r;
    const sa = c2 * crlat * srlat / (r * d);
    const sp = new Float64Array(MAX_DEGREE + 1);
    const cp = new Float64Array(MAX_DEGREE + 1);
    cp[0] = 1;
    sp[1] = Math.sin(rlon);
    cp[1] = Math.cos(rlon);
    for (let m = 2; m <= maxDegree; m += 1) {
      sp[m] = sp[1] * cp[m - 1] + cp[1] * sp[m - 1];
      cp[m] = cp[1] * cp[m - 1] - sp[1] * sp[m - 1];
    }
    const p = table();
    const dp = table();
    const pp = new Float64Array(MAX_DEGREE + 1);
    p[0][0] = 1;
    pp[0] = 1;
    const aor = wmm.radius / r;
    let ar = aor * aor;
    let br = 0;
    let bt = 0;
    let bp = 0;
    let bpp = 0;
    for (let n = 1; n <= maxDegree; n += 1) {
      ar *= aor;
      for (let m = 0; m <= n; m += 1) {
        if (n === m) {
          p[m][n] = st * p[m - 1][n - 1];
          dp[m][n] = st * dp[m - 1][n - 1] + ct * p[m - 1][n - 1];
        } else if (n === 1 && m === 0) {
          p[m][n] = ct * p[m][n - 1];
          dp[m][n] = ct * dp[m][n - 1] - st * p[m][n - 1];
        } else {
          const p2 = m > n - 2 ? 0 : p[m][n - 2];
          const dp2 = m > n - 2 ? 0 : dp[m][n - 2];
          p[m][n] = ct * p[m][n - 1] - k[m][n] * p2;
          dp[m][n] = ct * dp[m][n - 1] - st * p[m][n - 1] - k[m][n] * dp2;
        }
        const g = c[m][n] + dt * cd[m][n];
        const hh = m === 0 ? 0 : c[n][m - 1] + dt * cd[n][m - 1];
        const par = ar * p[m][n];
        const temp1 = g * cp[m] + hh * sp[m];
        const temp2 = g * sp[m] - hh * cp[m];
        bt -= ar * temp1 * dp[m][n];
        bp += fm[m] * temp2 * par;
        br += fn[n] * temp1 * par;
        if (st === 0 && m === 1) {
          pp[n] = n === 1 ? pp[n - 1] : ct * pp[n - 1] - k[m][n] * pp[n - 2];
          bpp += fm[m] * temp2 * ar * pp[n];
        }
      }
    }
    bp = st === 0 ? bpp : bp / st;
    const northNt = -bt * ca - br * sa;
    const eastNt = bp;
    const verticalNt = bt * sa - br * ca;
    const horizontalNt = Math.hypot(northNt, eastNt);
    return {
      northNt, eastNt, verticalNt, horizontalNt, totalNt: Math.hypot(horizontalNt, verticalNt),
      declinationDeg: Math.atan2(eastNt, northNt) / DEGREE, inclinationDeg: Math.atan2(verticalNt, horizontalNt) / DEGREE,
    };
  }

  const unavailableDeclination = (reason) => ({ available: false, declinationDeg: null, source: 'unavailable', reason });

  function calculateDeclination(request = {}) {
    if (finite(request.declinationDeg)) return { available: true, declinationDeg: request.declinationDeg, source: 'logged', reason: null };
    let year = finite(request.decimalYear) ? request.decimalYear : Number.NaN;
    if (!finite(year) && request.timestampMs !== undefined && request.timestampMs !== null) year = decimalYearFromTimestamp(request.timestampMs);
    if (!finite(year) || !(year >= wmm.epoch && year < wmm.validBefore)) return unavailableDeclination('date_outside_wmm2025');
    const lat = request.latitudeDeg;
    const lon = request.longitudeDeg;
    if (lat === undefined || lat === null || lon === undefined || lon === null || !finite(lat) || !finite(lon)) {
      return unavailableDeclination('position_unavailable');
    }
    const field = calculateWmmField(year, lat, lon, 0);
    if (!field) return unavailableDeclination('wmm2025_input_invalid');
    return { available: true, declinationDeg: field.declinationDeg, source: 'wmm2025', reason: null };
  }

  function convertBearing(request = {}) {
    const base = { contractName: BEARING_CONVERSION_CONTRACT, contractVersion: 1, sourceReference: knownReference(request.sourceReference),
      targetReference: knownReference(request.targetReference) };
    const unavailable = (reason) => ({ ...base, available: false, valueDeg: null, declinationDeg: null, declinationSource: 'unavailable', reason });
    const value = request.valueDeg;
    if (!finite(value)) return unavailable('bearing_unavailable');
    if (base.targetReference === 'unknown') return unavailable('target_reference_invalid');
    if (base.sourceReference === 'unknown') return unavailable('source_reference_unknown');
    if (base.sourceReference === base.targetReference) {
      return { ...base, available: true, valueDeg: normalizeDegrees(value), declinationDeg: 0, declinationSource: 'not_required', reason: null };
    }
    const declination = calculateDeclination(request);
    if (!declination.available) return unavailable(declination.reason ?? 'wmm2025_input_invalid');
    const d = declination.declinationDeg;
    return { ...base, available: true, valueDeg: normalizeDegrees(base.sourceReference === 'magnetic' ? value + d : value - d),
      declinationDeg: d, declinationSource: declination.source, reason: null };
  }

  // Each request converted; the diagnostics count the outcomes.
  function convertBearingSeries(requests = []) {
    const diagnostics = { count: 0, converted: 0, unavailable: 0, loggedDeclination: 0, wmm2025Declination: 0, notRequired: 0 };
    const values = [];
    for (const request of requests) {
      const result = convertBearing(request);
      diagnostics.count += 1;
      if (!result.available) {
        diagnostics.unavailable += 1;
        values.push(Number.NaN);
        continue;
      }
      diagnostics.converted += 1;
      if (result.declinationSource === 'logged') diagnostics.loggedDeclination += 1;
      else if (result.declinationSource === 'wmm2025') diagnostics.wmm2025Declination += 1;
      else diagnostics.notRequired += 1;
      values.push(result.valueDeg);
    }
    return { values, diagnostics };
  }

  // The canonical source metadata, or null without values; throws the core's messages.
  function normalizeSourceMetadata(metadata) {
    if (metadata === null || metadata === undefined) return null;
    if (metadata.contractName !== BEARING_SOURCE_CONTRACT || metadata.contractVersion !== 1) {
      throw new Error('Bearing source metadata must use TillerwiseBearingSourceMetadata/v1');
    }
    const byKey = new Map();
    for (const raw of Array.isArray(metadata.values) ? metadata.values : []) {
      const key = cleanBearingKey(raw?.key);
      if (key === '') throw new Error('Bearing source metadata contains an empty value key');
      const reference = normalizeReference(raw?.reference);
      if (!['true', 'magnetic', 'unknown'].includes(reference)) throw new Error(`Bearing source metadata has invalid reference for ${key}`);
      const declinationKey = cleanBearingKey(raw?.declinationKey) || null;
      const held = byKey.get(key);
      if (held) {
        if (held.reference !== reference || held.declinationKey !== declinationKey) {
          throw new Error(`Bearing source metadata contains conflicting entries for ${key}`);
        }
        continue;
      }
      byKey.set(key, { key, reference, declinationKey });
    }
    if (byKey.size === 0) return null;
    const values = [...byKey.keys()].sort().map((key) => {
      const entry = byKey.get(key);
      return entry.declinationKey ? { ...entry } : { key: entry.key, reference: entry.reference };
    });
    return { contractName: BEARING_SOURCE_CONTRACT, contractVersion: 1, values };
  }

  const buildSourceMetadata = (values) => normalizeSourceMetadata({ contractName: BEARING_SOURCE_CONTRACT, contractVersion: 1, values });

  function getSourceEntry(metadata, key) {
    const wanted = cleanBearingKey(key);
    if (!wanted || !metadata || !Array.isArray(metadata.values)) return null;
    return metadata.values.find((entry) => cleanBearingKey(entry?.key) === wanted) ?? null;
  }

  const getSourceReference = (metadata, key) => knownReference(getSourceEntry(metadata, key)?.reference);

  return Object.freeze({
    contractNames: Object.freeze({ model: WMM_MODEL_CONTRACT, source: BEARING_SOURCE_CONTRACT, conversion: BEARING_CONVERSION_CONTRACT }),
    normalizeDegrees,
    normalizeReference,
    decimalYearFromTimestamp,
    normalizeSourceMetadata,
    buildSourceMetadata,
    getSourceEntry,
    getSourceReference,
    calculateWmmField,
    calculateDeclination,
    convertBearing,
    convertBearingSeries,
    modelInfo: Object.freeze({ name: wmm.name, epoch: wmm.epoch, validBeforeDecimalYear: wmm.validBefore, maxDegree: wmm.maxDegree }),
  });
}
