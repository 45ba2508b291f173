// Expedition instrument logs on the page: the detection that routes a dropped CSV file to the
// native "expedition-csv" import before any other CSV profile is tried, and a reduced row parser
// for the import worker's row pipeline (per-boat carried values, no joined feeds, no merging,
// no interpolation, no derived speed or course).

const REQUIRED_FLAT_COLUMNS = Object.freeze(['utc', 'lat', 'lon']);
const ANGLE_KEYS = Object.freeze(['cog', 'hdg', 'heading2', 'heading', 'twd', 'twd_plus_90', 'twd_minus_90', 'twdg', 'twg']);
const KEYED_FIELD_NAME_FALLBACKS = Object.freeze({
  18: 'Heel', 19: 'Trim', 48: 'Lat', 49: 'Lon', 50: 'COG', 51: 'SOG', 161: 'Mk Lat', 162: 'Mk Lon',
  163: 'Port lat', 164: 'Port lon', 165: 'Stbd lat', 166: 'Stbd lon', 204: 'TmToGun',
});
const SUBTYPES = Object.freeze({ keyed: 'expedition_keyed_csv', flat: 'expedition_flat_csv' });
const DEFAULT_MAX_BYTES = 65536;
const PROGRESS_EVERY_ROWS = 5000;
const EPOCH_TICKS = 116444736000000000n;  // 100 ns ticks from 1601-01-01 to 1970-01-01
const LAST_V3_MS = 4102444800000;  // 2100-01-01T00:00:00Z
const VALUE_KEY_RENAMES = Object.freeze({
  utc: 'expedition_utc', gps_time: 'expedition_utc', boat: 'expedition_boat',
  pitch_deg: 'pitch', heel_deg: 'heel', roll_deg: 'roll',
});
const START_LINE_NAMES = Object.freeze({
  'Port lat': ['port', 'lat'], 'Port lon': ['port', 'lon'], 'Stbd lat': ['stbd', 'lat'], 'Stbd lon': ['stbd', 'lon'],
});

function defaultCleanCsvHeader(text) {
  return String(text ?? '').trim().toLowerCase().replace(/[^a-z0-9_]+/g, '_').replace(/^_+|_+$/g, '');
}

function defaultSplitCsvLine(line) {
  return String(line ?? '').split(',');
}

function defaultNormalizeAngle(x) {
  return Number.isFinite(x) ? ((x % 360) + 360) % 360 : 0;
}

function defaultIsValidPosition(lat, lon) {
  return Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180 && !(lat === 0 && lon === 0);
}

function toBytes(buffer) {
  if (buffer instanceof Uint8Array) return buffer;
  if (buffer instanceof ArrayBuffer) return new Uint8Array(buffer);
  if (ArrayBuffer.isView(buffer)) return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  return null;
}

function decodeText(buffer, maxBytes = Infinity) {
  const bytes = toBytes(buffer);
  if (!bytes) return '';
  try {
    const end = Number.isFinite(maxBytes) ? Math.max(0, maxBytes) : bytes.byteLength;
    return new TextDecoder('utf-8', { fatal: false }).decode(bytes.subarray(0, end));
  } catch {
    return '';
  }
}

function cutLines(text) {
  return String(text ?? '').split('\n').map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
}

// The page's number conversion: empty text is no number.
function toNumber(text) {
  const trimmed = String(text ?? '').trim();
  return trimmed === '' ? NaN : Number(trimmed);
}

export function createExpeditionCsvRuntime(deps = {}) {
  const cleanCsvHeader = typeof deps.cleanCsvHeader === 'function' ? deps.cleanCsvHeader : defaultCleanCsvHeader;
  const splitCsvLine = typeof deps.splitCsvLine === 'function' ? deps.splitCsvLine : defaultSplitCsvLine;
  const normalizeAngle = typeof deps.normalizeAngle === 'function' ? deps.normalizeAngle : defaultNormalizeAngle;
  const isValidPosition = typeof deps.isValidPosition === 'function' ? deps.isValidPosition : defaultIsValidPosition;
  const gapOption = Number(deps.maxCarryForwardGapMs);
  const maxCarryForwardGapMs = Number.isFinite(gapOption) ? Math.max(0, Math.round(gapOption)) : 300000;
  const angleKeys = new Set(ANGLE_KEYS);

  const headerKey = (name) => cleanCsvHeader(String(name ?? '').replace(/\+/g, '_plus_').replace(/-/g, '_minus_'));
  const valueKey = (name) => {
    const key = headerKey(name);
    return Object.prototype.hasOwnProperty.call(VALUE_KEY_RENAMES, key) ? VALUE_KEY_RENAMES[key] : key;
  };
  const fieldsOf = (line) => splitCsvLine(line).map((field) => String(field ?? '').trim());

  function detectFromText(text) {
    // Every header this reads holds one of these: a text without them is not walked.
    if (typeof text === 'string' && !text.includes('Utc,') && !text.includes('!Boat')) return null;
    let header = null;
    let mapping = null;
    let versionLine = null;
    let logVersion = null;
    for (const raw of cutLines(text)) {
      const line = raw.trim();
      if (line === '') continue;
      if (header === null && (/^!Boat\s*,/.test(line) || line.startsWith('Boat,Utc,') || line.startsWith('Utc,'))) {
        header = line;
        continue;
      }
      const lower = line.toLowerCase();
      if (mapping === null && /^!boat\s*,/.test(lower)) mapping = line;
      else if (versionLine === null && lower.startsWith('!v')) versionLine = line;
      else if (logVersion === null && lower.startsWith('!log=')) logVersion = line.slice(5).trim().toLowerCase();
      if (header !== null && mapping !== null && versionLine !== null && logVersion !== null) break;
    }
    if (header === null) return null;
    const headerFields = fieldsOf(header);
    const normalizedHeaders = headerFields.map(headerKey);
    let version = 'unversioned';
    if (versionLine !== null) {
      const first = fieldsOf(versionLine)[0];
      if (first !== undefined && first !== '') version = first.replace(/^!+/, '').trim();
    }
    const keyed = mapping !== null;
    if (!keyed && !REQUIRED_FLAT_COLUMNS.every((column) => normalizedHeaders.includes(column))) return null;
    const signature = {
      subtype: keyed ? SUBTYPES.keyed : SUBTYPES.flat,
      version,
      logVersion,
      headerLine: header,
      mappingLine: mapping,
      versionLine,
      headerFields,
      normalizedHeaders,
    };
    if (!keyed) signature.utcIndex = normalizedHeaders.indexOf('utc');
    return signature;
  }

  function detectFromBuffer(buffer, maxBytes = DEFAULT_MAX_BYTES) {
    const limit = Number.isFinite(maxBytes) && maxBytes > 0 ? maxBytes : DEFAULT_MAX_BYTES;
    return detectFromText(decodeText(buffer, limit));
  }

  function buildExpeditionFileSource(signature) {
    const label = signature && signature.subtype === SUBTYPES.keyed ? 'Expedition Keyed CSV' : 'Expedition Flat CSV';
    const version = signature && signature.version ? String(signature.version) : '';
    return version === '' ? label : `${label} ${version}`;
  }

  function isExpeditionSubtype(subtype) {
    const value = String(subtype ?? '').trim().toLowerCase();
    return value === SUBTYPES.keyed || value === SUBTYPES.flat;
  }

  function timeOf(text, v3) {
    const trimmed = String(text ?? '').trim();
    if (v3) {
      if (!/^\d+$/.test(trimmed)) return NaN;
      const ms = Number(BigInt(trimmed) - EPOCH_TICKS) / 10000;
      return ms >= 0 && ms <= LAST_V3_MS ? Math.round(ms) : NaN;
    }
    const days = toNumber(trimmed);
    return Number.isFinite(days) ? Math.round(days * 86400000 - 2209161600000) : NaN;
  }

  function gainOf(gains, key) {
    const gain = gains && Object.prototype.hasOwnProperty.call(gains, key) ? Number(gains[key]) : 1;
    return Number.isFinite(gain) && Math.abs(gain - 1) > 1e-9 ? gain : 1;
  }

  function failure(message) {
    return { parseError: message, rows: [], headerLines: [], timeZone: 'UTC' };
  }

  function parseBuffer(buffer, options = {}) {
    const onProgress = typeof options.onProgress === 'function' ? options.onProgress : null;
    const onStage = typeof options.onStage === 'function' ? options.onStage : null;
    const gains = options.addGainByKey && typeof options.addGainByKey === 'object' ? options.addGainByKey : {};
    const text = decodeText(buffer);
    const signature = detectFromText(text);
    if (!signature) return failure('Expedition CSV signature not found.');
    if (signature.logVersion !== null && signature.logVersion !== 'v3') {
      return failure(`Unsupported Expedition log version: ${signature.logVersion}.`);
    }
    if (onStage) onStage('expedition_signature');
    const keyed = signature.subtype === SUBTYPES.keyed;
    const v3 = signature.logVersion === 'v3';
    const headerValueKeys = signature.headerFields.map(valueKey);
    const headerHasPitch = headerValueKeys.includes('pitch');
    const headerHasHeel = headerValueKeys.includes('heel');

    const channels = new Map();
    if (keyed) {
      const mapping = fieldsOf(signature.mappingLine);
      for (let i = 0; i < mapping.length && i < signature.headerFields.length; i += 1) {
        const code = toNumber(mapping[i]);
        if (!Number.isFinite(code)) continue;
        const name = Object.prototype.hasOwnProperty.call(KEYED_FIELD_NAME_FALLBACKS, code)
          ? KEYED_FIELD_NAME_FALLBACKS[code] : signature.headerFields[i];
        if (String(name ?? '').trim() === '') continue;
        channels.set(code, name);
      }
    }
    const nameOfCode = (code) => {
      if (channels.has(code)) return channels.get(code);
      return Object.prototype.hasOwnProperty.call(KEYED_FIELD_NAME_FALLBACKS, code) ? KEYED_FIELD_NAME_FALLBACKS[code] : null;
    };

    const counts = { sourceDataRows: 0, skippedInvalidCoreRows: 0, skippedOutOfBoundsRows: 0, metadataRows: 0 };
    const boats = new Map();
    const stateOf = (boatId) => {
      let state = boats.get(boatId);
      if (!state) {
        state = {
          boatId, carried: new Map(), lastTs: null, raceStartTime: null, rows: [],
          portStartLat: null, portStartLon: null, stbdStartLat: null, stbdStartLon: null,
        };
        boats.set(boatId, state);
      }
      return state;
    };
    const lines = cutLines(text);
    const skip = new Set([signature.headerLine, signature.mappingLine, signature.versionLine].filter((line) => line !== null));
    for (let index = 0; index < lines.length; index += 1) {
      const line = lines[index].trim();
      if (line === '' || line.startsWith('!') || skip.has(line)) continue;
      const fields = fieldsOf(line);
      if (fields.length < 2) continue;
      counts.sourceDataRows += 1;
      const boatId = keyed ? (fields[0] === '' ? '0' : fields[0]) : '0';
      const timeText = keyed ? fields[1] : (signature.utcIndex < fields.length ? fields[signature.utcIndex] : '');
      const ts = timeOf(timeText, v3);

      const values = new Map();
      const start = { port: {}, stbd: {} };
      let tmToGun = null;
      const put = (name, value) => {
        if (!Number.isFinite(value)) return;
        if (Object.prototype.hasOwnProperty.call(START_LINE_NAMES, name)) {
          const [end, axis] = START_LINE_NAMES[name];
          start[end][axis] = value;
          return;
        }
        if (name === 'TmToGun') {
          tmToGun = value;
          return;
        }
        values.set(valueKey(name), value);
      };
      const utc = toNumber(timeText);
      if (Number.isFinite(utc)) values.set('expedition_utc', utc);
      if (keyed) {
        for (let p = 2; p + 1 < fields.length; p += 2) {
          const code = toNumber(fields[p]);
          if (!Number.isFinite(code) || fields[p + 1] === '') continue;
          const name = nameOfCode(code);
          if (name === null) continue;
          put(name, toNumber(fields[p + 1]));
        }
      } else {
        for (let c = 0; c < signature.headerFields.length && c < fields.length; c += 1) {
          put(signature.headerFields[c], toNumber(fields[c]));
        }
      }

      const state = stateOf(boatId);
      if (Number.isFinite(ts) && state.lastTs !== null && (ts < state.lastTs || ts - state.lastTs > maxCarryForwardGapMs)) {
        state.carried.clear();
      }
      const hasPosition = values.has('lat') && values.has('lon');
      if (!keyed && hasPosition) {
        if (!values.has('sog')) state.carried.delete('sog');
        if (!values.has('cog')) state.carried.delete('cog');
      }
      if (values.has('heel')) values.set('heel', -values.get('heel'));
      if (!headerHasPitch && !values.has('pitch') && values.has('trim')) values.set('pitch', values.get('trim'));
      if (!headerHasHeel && !values.has('heel') && values.has('roll')) values.set('heel', -values.get('roll'));
      for (const [key, value] of values) state.carried.set(key, value);
      for (const end of ['port', 'stbd']) {
        if (Number.isFinite(start[end].lat) && Number.isFinite(start[end].lon)) {
          state[`${end}StartLat`] = start[end].lat;
          state[`${end}StartLon`] = start[end].lon;
        }
      }
      if (state.raceStartTime === null && tmToGun !== null && Number.isFinite(ts)) {
        state.raceStartTime = Math.round(ts + 1000 * tmToGun);
      }
      if (Number.isFinite(ts)) state.lastTs = ts;

      if (!hasPosition) {
        counts.metadataRows += 1;
        if (!Number.isFinite(ts)) counts.skippedInvalidCoreRows += 1;
      } else {
        const lat = state.carried.get('lat');
        const lon = state.carried.get('lon');
        const sog = state.carried.get('sog');
        const cog = state.carried.get('cog');
        if (Number.isFinite(ts) && Number.isFinite(sog) && Number.isFinite(cog) && isValidPosition(lat, lon)) {
          const row = { ts: Math.round(ts), lat, lon };
          for (const [key, value] of state.carried) {
            if (key === 'lat' || key === 'lon' || !Number.isFinite(value)) continue;
            const scaled = value * gainOf(gains, key);
            row[key] = angleKeys.has(key) ? normalizeAngle(scaled) : scaled;
          }
          state.rows.push(row);
        } else if (Number.isFinite(lat) && Number.isFinite(lon) && !isValidPosition(lat, lon)) {
          counts.skippedOutOfBoundsRows += 1;
        } else {
          counts.skippedInvalidCoreRows += 1;
        }
      }
      if (onProgress && counts.sourceDataRows % PROGRESS_EVERY_ROWS === 0) {
        onProgress({ rows: counts.sourceDataRows, ratio: lines.length > 0 ? index / lines.length : 1 });
      }
    }
    if (onProgress) onProgress({ rows: counts.sourceDataRows, ratio: 1 });

    const byTs = (a, b) => a.ts - b.ts;
    const withRows = [...boats.values()].filter((state) => state.rows.length > 0);
    const single = withRows.length === 1 ? withRows[0] : null;
    const startFields = (state) => ({
      portStartLat: state ? state.portStartLat : null, portStartLon: state ? state.portStartLon : null,
      stbdStartLat: state ? state.stbdStartLat : null, stbdStartLon: state ? state.stbdStartLon : null,
      raceStartTime: state ? state.raceStartTime : null,
    });
    const boatIdValue = (id) => (/^[+-]?\d+$/.test(id) && Number.isSafeInteger(Number(id)) ? Number(id) : id);
    const parseDiagnostics = { ...counts, splitBoats: withRows.length };
    if (keyed && single) parseDiagnostics.boatId = boatIdValue(single.boatId);
    const common = {
      headerLines: keyed
        ? [signature.headerLine, signature.mappingLine, signature.versionLine].filter((line) => line !== null)
        : [signature.headerLine, signature.versionLine].filter((line) => line !== null),
      headerTitle: null,
      headerComments: '',
      fileSource: buildExpeditionFileSource(signature),
      raceType: null,
      eventName: null,
      sailingClass: null,
      timeZone: 'UTC',
      expeditionSubtype: signature.subtype,
      expeditionVersion: signature.version,
      expeditionLogVersion: signature.logVersion,
      parseWarnings: [],
    };
    const rows = withRows.flatMap((state) => state.rows).sort(byTs);
    const result = {
      rows,
      ...common,
      ...startFields(!keyed || single ? single : null),
      parseDiagnostics,
      splitOutputs: [],
      replaceMainOutputWithSplitOutputs: false,
    };
    if (rows.length === 0) result.parseError = 'No valid Expedition telemetry rows found.';
    if (keyed && withRows.length > 1) {
      result.splitOutputs = withRows.map((state) => ({
        boatId: state.boatId,
        logName: '',
        parsed: {
          rows: state.rows.slice().sort(byTs),
          ...common,
          ...startFields(state),
          headerTitle: null,
          boatNumber: null,
          parseDiagnostics: { ...parseDiagnostics, boatId: boatIdValue(state.boatId), splitRowCount: state.rows.length },
        },
      }));
      result.replaceMainOutputWithSplitOutputs = true;
    }
    return result;
  }

  return Object.freeze({
    REQUIRED_FLAT_COLUMNS,
    ANGLE_KEYS,
    KEYED_FIELD_NAME_FALLBACKS,
    detectFromText,
    detectFromBuffer,
    buildExpeditionFileSource,
    isExpeditionSubtype,
    parseBuffer,
    // The registry's detection hook: a signature or null.
    detect: (text) => detectFromText(text),
  });
}

if (typeof globalThis === 'object' && globalThis) globalThis.createExpeditionCsvRuntime = createExpeditionCsvRuntime;
