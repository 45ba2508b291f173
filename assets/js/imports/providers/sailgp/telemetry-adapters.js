// The two SailGP telemetry stores behind the request contract: the InfluxDB adapter (Flux over
// HTTP, CSV answers) and the Timescale adapter (the telemetry gateway), and the provider runtime
// that picks one, validates each query, runs it and normalises the answer.
//
// The InfluxDB token is read from `getToken()` for each request and goes only into the
// Authorization header: never into a message, a debug line or storage.

import { splitCsvLine } from '../../../shared/import-normalization-runtime.js';
import {
  SailGpTelemetryError, normalizeTelemetryBatch, validateTelemetryRequest,
} from './telemetry-contract.js';

export const INFLUX_QUERY_PATH = '/api/v2/query?org=sailgp';
export const TIMESCALE_QUERY_PATH = '/v1/telemetry/query';
export const TIMESCALE_STATUS_PATH = '/v1/telemetry/status';
const ANSWER_EXCERPT = 180;

const errorText = (error) => (error && error.message ? error.message : String(error));
const isAbort = (error, signal) => Boolean((signal && signal.aborted) || (error && error.name === 'AbortError'));

// A Flux string literal: backslash, double quote and the start of an interpolation escaped.
export function fluxString(value) {
  return `"${String(value ?? '').replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\$\{/g, '\\${')}"`;
}

// `r.<column> == "a" or r.<column> == "b"` over the values.
export function fluxAnyOf(column, values) {
  return values.map((value) => `r.${column} == ${fluxString(value)}`).join(' or ');
}

const nanoseconds = (ms) => `${Math.round(ms)}000000`;
export const fluxAbsoluteRange = (startMs, stopMs) => `range(start: time(v: ${nanoseconds(startMs)}), stop: time(v: ${nanoseconds(stopMs)}))`;

// ---- Influx CSV ---------------------------------------------------------------------------------

let cachedDayKey = '';
let cachedDayMs = 0;
const digit = (s, i) => s.charCodeAt(i) - 48;
const two = (s, i) => digit(s, i) * 10 + digit(s, i + 1);

// RFC 3339 text ("2008-06-18T10:00:00.123456789Z", offsets allowed) in UTC milliseconds.
function parseRfc3339(s) {
  if (s.length < 20 || s.charCodeAt(4) !== 45 || s.charCodeAt(7) !== 45 || s.charCodeAt(13) !== 58) {
    const parsed = Date.parse(s);
    return Number.isFinite(parsed) ? parsed : NaN;
  }
  const dayKey = s.slice(0, 10);
  if (dayKey !== cachedDayKey) {
    const y = digit(s, 0) * 1000 + digit(s, 1) * 100 + two(s, 2);
    cachedDayMs = Date.UTC(y, two(s, 5) - 1, two(s, 8));
    cachedDayKey = dayKey;
  }
  let ms = cachedDayMs + ((two(s, 11) * 60 + two(s, 14)) * 60 + two(s, 17)) * 1000;
  let i = 19;
  if (s.charCodeAt(i) === 46) {
    let scale = 100;
    i += 1;
    while (i < s.length) {
      const c = s.charCodeAt(i);
      if (c < 48 || c > 57) break;
      ms += (c - 48) * scale;
      scale /= 10;
      i += 1;
    }
  }
  const zone = s.charCodeAt(i);
  if (zone === 43 || zone === 45) {
    const offset = (two(s, i + 1) * 60 + two(s, i + 4)) * 60000;
    ms += zone === 43 ? -offset : offset;
  } else if (zone !== 90 && zone !== 122) {
    return NaN;
  }
  return Number.isFinite(ms) ? ms : NaN;
}

// A time of an answer: RFC 3339, or a number (above 10^16 nanoseconds, above 10^12
// milliseconds, above 10^9 seconds); NaN otherwise.
export function parseTelemetryTime(value) {
  let s = typeof value === 'string' ? value.trim() : String(value ?? '');
  if (s === '') return NaN;
  // A date and time without a zone is UTC.
  if (s.length >= 19 && s.length <= 29 && (s.charCodeAt(10) === 32 || s.charCodeAt(10) === 84) && /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(\.\d+)?$/.test(s)) {
    s = `${s.slice(0, 10)}T${s.slice(11)}Z`;
  }
  const c = s.charCodeAt(0);
  if (c >= 48 && c <= 57 && s.length >= 20 && s.charCodeAt(4) === 45) return parseRfc3339(s);
  const n = Number(s);
  if (Number.isFinite(n)) {
    if (n > 1e16) return n / 1e6;
    if (n > 1e12) return n;
    if (n > 1e9) return n * 1000;
    return NaN;
  }
  return parseRfc3339(s);
}

// Walks the records of an (annotated) Influx CSV answer: comment and empty lines are skipped, a
// line naming both "_measurement" and "result" (or the first line when no header came yet)
// starts a new table header. `onHeader(columns)` answers whether the table's records are wanted;
// `onRecord(fields, lineIndex)` gets each record's fields.
export function forEachInfluxCsvRecord(text, { onHeader, onRecord }) {
  const body = String(text ?? '');
  let start = 0;
  let header = null;
  let wanted = false;
  let lineIndex = 0;
  const length = body.length;
  while (start < length) {
    let end = body.indexOf('\n', start);
    if (end < 0) end = length;
    let line = body.slice(start, end);
    start = end + 1;
    if (line.length > 0 && line.charCodeAt(line.length - 1) === 13) line = line.slice(0, -1);
    if (line.length === 0 || line.charCodeAt(0) === 35) continue;
    const fields = line.indexOf('"') >= 0 ? splitCsvLine(line) : line.split(',');
    if (header === null || (fields.includes('_measurement') && fields.includes('result'))) {
      header = fields.map((f) => f.trim());
      wanted = onHeader(header) !== false;
      continue;
    }
    if (wanted) onRecord(fields, lineIndex);
    lineIndex += 1;
  }
}

// An Influx CSV answer of (time, measurement, value, boat) records as the columnar arrays.
export function parseInfluxTelemetryCsv(text) {
  const out = { timeMs: [], boat: [], channel: [], value: [], catalogChannels: [] };
  let at = null;
  forEachInfluxCsvRecord(text, {
    onHeader(columns) {
      at = {
        time: columns.indexOf('_time'), measurement: columns.indexOf('_measurement'), value: columns.indexOf('_value'),
        boat: columns.indexOf('boat'),
      };
      return true;
    },
    onRecord(fields) {
      // A distinct-measurement listing: the names stand in `_value`, without time or boat.
      if (at.time < 0 && at.boat < 0) {
        const name = (fields[at.value >= 0 ? at.value : at.measurement] ?? '').trim();
        if (name !== '') out.catalogChannels.push(name);
        return;
      }
      const channel = at.measurement >= 0 ? (fields[at.measurement] ?? '').trim() : '';
      const boat = at.boat >= 0 ? (fields[at.boat] ?? '').trim() : '';
      const time = at.time >= 0 ? parseTelemetryTime(fields[at.time] ?? '') : NaN;
      if (channel === '' || boat === '' || !Number.isFinite(time)) return;
      const raw = at.value >= 0 ? (fields[at.value] ?? '').trim() : '';
      const value = raw === '' ? null : Number(raw);
      out.timeMs.push(time);
      out.boat.push(boat.toUpperCase());
      out.channel.push(channel);
      out.value.push(Number.isFinite(value) ? value : null);
    },
  });
  return out;
}

// ---- InfluxDB adapter ---------------------------------------------------------------------------

// The Flux text of a validated request.
export function buildTelemetryFlux(request) {
  const lines = [
    'from(bucket: "sailgp")',
    `  |> ${fluxAbsoluteRange(request.startMs, request.stopMs)}`,
    '  |> filter(fn: (r) => r._field == "value")',
    `  |> filter(fn: (r) => r.level == ${fluxString(request.level)})`,
    `  |> filter(fn: (r) => ${fluxAnyOf('boat', request.boats)})`,
  ];
  if (request.channels.length > 0) lines.push(`  |> filter(fn: (r) => ${fluxAnyOf('_measurement', request.channels)})`);
  const keep = '  |> keep(columns: ["_time", "_measurement", "_value", "boat"])';
  switch (request.operation) {
    case 'series':
      lines.push(`  |> aggregateWindow(every: ${request.bucketMs}ms, fn: mean, createEmpty: false)`, keep);
      break;
    case 'rawSeries':
      lines.push(keep);
      break;
    case 'latest':
      lines.push('  |> group(columns: ["boat", "_measurement"])', '  |> last()', keep);
      break;
    case 'windowMedian':
      lines.push('  |> group(columns: ["boat", "_measurement"])', '  |> median()',
        `  |> map(fn: (r) => ({r with _time: time(v: ${nanoseconds(request.stopMs)})}))`, keep);
      break;
    case 'channelCatalog':
      lines.push('  |> keep(columns: ["_measurement"])', '  |> group()', '  |> distinct(column: "_measurement")');
      break;
    case 'stateSnapshot': {
      const stateFilter = request.stateValue === null ? '(r._value == 0.0 or r._value == 1.0)' : `r._value == ${request.stateValue}.0`;
      const base = lines.join('\n');
      return [
        `data = ${base}`,
        `anchors = data |> filter(fn: (r) => r._measurement == ${fluxString(request.stateChannel)} and ${stateFilter})`,
        '  |> group(columns: ["boat"]) |> last() |> keep(columns: ["boat", "_time"]) |> rename(columns: {_time: "anchor"})',
        'join(tables: {d: data, a: anchors}, on: ["boat"])',
        '  |> filter(fn: (r) => r._time <= r.anchor)',
        '  |> group(columns: ["boat", "_measurement"])',
        '  |> last()',
        keep,
      ].join('\n');
    }
    default:
      break;
  }
  return lines.join('\n');
}

// POSTs Flux text to the query address and answers the CSV text; errors are telemetry errors
// with the answer's first characters (never the token).
export async function postFluxQuery({ fetchImpl, queryUrl, token, query, signal = null, provider = 'influx', httpPrefix = 'Influx HTTP' }) {
  if (!queryUrl || !token) throw new SailGpTelemetryError('Influx telemetry credentials are unavailable.', { code: 'AUTH', provider });
  let response;
  try {
    response = await fetchImpl(queryUrl, {
      method: 'POST',
      headers: { Authorization: `Token ${token}`, 'Content-Type': 'application/json', Accept: 'application/csv' },
      body: JSON.stringify({ query, type: 'flux' }),
      cache: 'no-store',
      signal,
    });
  } catch (error) {
    if (isAbort(error, signal)) throw new SailGpTelemetryError('Influx telemetry request was cancelled.', { code: 'CANCELLED', provider });
    throw new SailGpTelemetryError('Influx request failed before a response. Check browser origin and network access.', { provider, retryable: true });
  }
  const body = await response.text().catch(() => '');
  if (!response.ok) {
    const status = response.status;
    const excerpt = body.split(token).join('[token]').replace(/\s+/g, ' ').trim().slice(0, ANSWER_EXCERPT);
    throw new SailGpTelemetryError(`${httpPrefix} ${status}${excerpt ? `: ${excerpt}` : ''}`, {
      code: status === 401 || status === 403 ? 'AUTH' : 'UPSTREAM', provider, status, retryable: status >= 500 || status === 429,
    });
  }
  return body;
}

export function createInfluxTelemetryAdapter({ queryUrl = '', getToken = () => '', fetchImpl = globalThis.fetch?.bind(globalThis) } = {}) {
  return Object.freeze({
    provider: 'influx',
    isAvailable: () => Boolean(queryUrl),
    async query(request, { signal = null } = {}) {
      const text = await postFluxQuery({ fetchImpl, queryUrl, token: getToken(), query: buildTelemetryFlux(request), signal });
      return parseInfluxTelemetryCsv(text);
    },
  });
}

// ---- Timescale adapter --------------------------------------------------------------------------

export function createTimescaleTelemetryAdapter({ gatewayOrigin = '', fetchImpl = globalThis.fetch?.bind(globalThis) } = {}) {
  const base = String(gatewayOrigin || '').replace(/\/+$/, '');
  const unavailable = () => new SailGpTelemetryError('Timescale transport is unavailable on this platform.', { code: 'UPSTREAM', provider: 'timescale' });
  async function call(path, init, signal) {
    if (!base || typeof fetchImpl !== 'function') throw unavailable();
    try {
      return await fetchImpl(`${base}${path}`, { ...init, cache: 'no-store', signal });
    } catch (error) {
      if (isAbort(error, signal)) throw new SailGpTelemetryError('Timescale gateway request was cancelled.', { code: 'CANCELLED', provider: 'timescale' });
      throw new SailGpTelemetryError('Timescale gateway request failed before a response. Check browser origin and network access.',
        { provider: 'timescale', retryable: true });
    }
  }
  return Object.freeze({
    provider: 'timescale',
    isAvailable: () => Boolean(base),
    async query(request, { signal = null } = {}) {
      const response = await call(TIMESCALE_QUERY_PATH, {
        method: 'POST', headers: { 'Content-Type': 'application/json', Accept: 'application/json' }, body: JSON.stringify(request),
      }, signal);
      const body = await response.text().catch(() => '');
      let answer = null;
      try {
        answer = body ? JSON.parse(body) : null;
      } catch {
        answer = null;
      }
      const failure = answer && typeof answer === 'object' ? (answer.error && typeof answer.error === 'object' ? answer.error : null) : null;
      if (!response.ok || failure) {
        if (failure && (failure.message || failure.code)) {
          const details = [failure.stage ? `stage=${failure.stage}` : '', failure.upstreamCode ? `upstreamCode=${failure.upstreamCode}` : ''].filter(Boolean).join(' ');
          const code = ['VALIDATION', 'AUTH', 'UPSTREAM', 'CANCELLED'].includes(failure.code) ? failure.code : 'UPSTREAM';
          throw new SailGpTelemetryError(`${String(failure.message || failure.code)}${details ? ` (${details})` : ''}`, {
            code, provider: 'timescale', status: response.status, retryable: failure.retryable === true || response.status >= 500,
          });
        }
        throw new SailGpTelemetryError(`Timescale gateway HTTP ${response.status}`, {
          provider: 'timescale', status: response.status, retryable: response.status >= 500 || response.status === 429,
        });
      }
      return answer && typeof answer === 'object' && answer.result && typeof answer.result === 'object' ? answer.result : answer;
    },
    async status({ signal = null } = {}) {
      const response = await call(TIMESCALE_STATUS_PATH, { method: 'GET', headers: { Accept: 'application/json' } }, signal);
      const answer = await response.json().catch(() => null);
      return { ok: response.ok && Boolean(answer && answer.ok), configured: Boolean(answer && answer.configured) };
    },
  });
}

// ---- provider runtime ---------------------------------------------------------------------------

export function createSailGpTelemetryProviderRuntime({ adapters = {}, debugLog = () => {}, now = () => Date.now(), limits } = {}) {
  const adapterOf = (provider) => {
    const adapter = adapters[provider];
    return adapter && (typeof adapter.isAvailable !== 'function' || adapter.isAvailable()) ? adapter : null;
  };
  const recommendedProvider = () => (adapterOf('timescale') ? 'timescale' : 'influx');
  const resolveProvider = (override) => (override === 'influx' || override === 'timescale' ? override : recommendedProvider());

  async function query(input, { provider: override = null, signal = null } = {}) {
    const provider = resolveProvider(override);
    const started = now();
    let stage = 'validate';
    try {
      const request = validateTelemetryRequest(input, { limits, now });
      debugLog(`[telemetry.query] start provider=${provider} request=${request.requestId} operation=${request.operation} boats=${request.boats.length} channels=${request.channels.length}`, 'DEBUG');
      stage = 'adapter';
      const adapter = adapterOf(provider);
      if (!adapter) throw new SailGpTelemetryError(`${provider} telemetry adapter is unavailable.`, { code: 'UPSTREAM', provider });
      stage = 'query';
      const raw = await adapter.query(request, { signal });
      stage = 'normalize';
      const batch = normalizeTelemetryBatch(raw, { provider, request, elapsedMs: now() - started, limits });
      debugLog(`[telemetry.query] finish provider=${provider} request=${request.requestId} rows=${batch.rowCount} ms=${batch.elapsedMs}`, 'DEBUG');
      return batch;
    } catch (error) {
      debugLog(`[telemetry.query] failed provider=${provider} stage=${stage} code=${error && error.code ? error.code : '-'} error=${errorText(error)}`, 'WARN');
      if (error instanceof SailGpTelemetryError) {
        if (!error.provider) error.provider = provider;
        throw error;
      }
      throw new SailGpTelemetryError(errorText(error), { provider });
    }
  }

  return Object.freeze({ query, recommendedProvider, resolveProvider, adapterOf });
}
