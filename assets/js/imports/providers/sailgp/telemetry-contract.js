// The request and result contract of the SailGP telemetry stores: request validation with its
// limits, the columnar result batch, the error record, and the two ways a large request is cut
// (boat batches and series slices) with their sequential runners.

export const TELEMETRY_QUERY_CONTRACT = 'SailGpTelemetryQuery/v1';
export const TELEMETRY_BATCH_CONTRACT = 'SailGpTelemetryBatch/v1';
export const TELEMETRY_ERROR_CONTRACT = 'SailGpTelemetryError/v1';

export const DEFAULT_LIMITS = Object.freeze({
  maxBoats: 23,
  maxChannels: 128,
  maxEstimatedValues: 250000,
  maxResultRows: 250000,
});

export const SAILGP_TEAM_CODES = Object.freeze(['AUS', 'BRA', 'CAN', 'DEN', 'ESP', 'FRA', 'GBR', 'GER', 'ITA', 'JPN', 'NZL', 'SUI', 'SWE', 'USA']);
export const SAILGP_MARK_CODES = Object.freeze(['M1', 'SL1', 'SL2', 'WG1', 'WG2', 'LG1', 'LG2', 'FL1', 'FL2']);
const BOATS = new Set([...SAILGP_TEAM_CODES, ...SAILGP_MARK_CODES]);

const MINUTE = 60000;
const HOUR = 60 * MINUTE;
export const WINDOW_LIMIT_MS = Object.freeze({
  series: 6 * HOUR, rawSeries: 30 * MINUTE, latest: 5 * MINUTE, windowMedian: 5 * MINUTE, channelCatalog: 24 * HOUR, stateSnapshot: 6 * HOUR,
});
const AGGREGATION = Object.freeze({
  series: 'mean', rawSeries: 'raw', latest: 'latest', windowMedian: 'median', channelCatalog: 'catalog', stateSnapshot: 'stateSnapshot',
});
const RAW_SAMPLE_MS = 40;
const CHANNEL_NAME = /^[A-Za-z0-9_.-]{1,160}$/;

export class SailGpTelemetryError extends Error {
  constructor(message, { code = 'UPSTREAM', provider = '', retryable = false, status = 0 } = {}) {
    super(message);
    this.name = 'SailGpTelemetryError';
    this.contractId = TELEMETRY_ERROR_CONTRACT;
    this.code = code;
    this.provider = provider;
    this.retryable = retryable === true;
    this.status = Number.isFinite(status) ? status : 0;
  }
}

const invalid = (message) => new SailGpTelemetryError(message, { code: 'VALIDATION' });
export const isValidChannelName = (name) => typeof name === 'string' && CHANNEL_NAME.test(name);

function randomHex(bytes = 4) {
  const out = new Uint8Array(bytes);
  if (globalThis.crypto && typeof globalThis.crypto.getRandomValues === 'function') globalThis.crypto.getRandomValues(out);
  else for (let i = 0; i < bytes; i += 1) out[i] = Math.floor(Math.random() * 256);
  return Array.from(out, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Values a request is expected to return.
export function estimateValues(request, boatCount = request.boats.length) {
  const duration = request.stopMs - request.startMs;
  const channels = Math.max(1, request.channels.length);
  if (request.operation === 'series') return Math.ceil(duration / request.bucketMs) * boatCount * channels;
  if (request.operation === 'rawSeries') return Math.ceil(duration / RAW_SAMPLE_MS) * boatCount * channels;
  return boatCount * channels;
}

// The validated request, or a VALIDATION error. `skipEstimate` leaves the size check to a planner.
export function validateTelemetryRequest(input = {}, { limits = DEFAULT_LIMITS, now = () => Date.now(), skipEstimate = false } = {}) {
  const lim = { ...DEFAULT_LIMITS, ...(limits || {}) };
  const operation = input.operation === undefined || input.operation === null || input.operation === '' ? 'series' : String(input.operation);
  if (!Object.hasOwn(WINDOW_LIMIT_MS, operation)) throw invalid(`Unsupported telemetry operation: ${operation}`);
  const level = input.level === undefined || input.level === null || input.level === '' ? 'strm' : input.level;
  if (level !== 'strm' && level !== 'mdss') throw invalid('Telemetry level must be exactly strm or mdss.');
  const boats = [];
  for (const raw of Array.isArray(input.boats) ? input.boats : []) {
    const boat = String(raw ?? '').trim().toUpperCase();
    if (!boats.includes(boat)) boats.push(boat);
  }
  if (boats.length === 0) throw invalid('At least one SailGP boat is required.');
  if (boats.length > lim.maxBoats) throw invalid(`At most ${lim.maxBoats} boats are allowed.`);
  const badBoat = boats.find((boat) => !BOATS.has(boat));
  if (badBoat !== undefined) throw invalid(`Unsupported SailGP boat: ${badBoat}`);
  const channels = [];
  for (const raw of Array.isArray(input.channels) ? input.channels : []) {
    const channel = typeof raw === 'string' ? raw.trim() : raw;
    if (!channels.includes(channel)) channels.push(channel);
  }
  if (operation !== 'channelCatalog') {
    if (channels.length === 0) throw invalid('At least one SailGP telemetry channel is required.');
    if (channels.length > lim.maxChannels) throw invalid(`At most ${lim.maxChannels} channels are allowed.`);
  }
  const badChannel = channels.find((channel) => !isValidChannelName(channel));
  if (badChannel !== undefined) throw invalid(`Unsupported SailGP channel name: ${badChannel}`);
  if (operation === 'channelCatalog' && boats.length !== 1) throw invalid('Channel discovery requires exactly one boat.');
  let stateChannel = null;
  let stateValue = null;
  if (operation === 'stateSnapshot') {
    stateChannel = typeof input.stateChannel === 'string' ? input.stateChannel.trim() : '';
    if (!isValidChannelName(stateChannel)) throw invalid('State snapshots require a valid state channel.');
    if (!channels.includes(stateChannel)) throw invalid('State snapshot output channels must include the state channel.');
    if (input.stateValue !== undefined && input.stateValue !== null) {
      if (input.stateValue !== 0 && input.stateValue !== 1) throw invalid('State snapshot value must be exactly 0 or 1.');
      stateValue = input.stateValue;
    }
  }
  const startMs = Number(input.startMs);
  const stopMs = Number(input.stopMs);
  if (!Number.isFinite(startMs) || !Number.isFinite(stopMs) || !(startMs > 0) || !(startMs < stopMs)) {
    throw invalid('Telemetry queries require a valid UTC [start, stop) range.');
  }
  const maxWindowMs = WINDOW_LIMIT_MS[operation];
  if (stopMs - startMs > maxWindowMs) throw invalid(`${operation} window exceeds ${maxWindowMs}ms.`);
  let bucketMs = 0;
  if (operation === 'series') {
    const given = Number(input.bucketMs);
    bucketMs = Number.isFinite(given) && given > 0 ? Math.max(100, Math.round(given)) : 1000;
  }
  const request = {
    contractId: TELEMETRY_QUERY_CONTRACT,
    requestId: typeof input.requestId === 'string' && input.requestId.trim() !== '' ? input.requestId.trim() : `telemetry-${now()}-${randomHex()}`,
    operation, level, boats, channels, startMs: Math.round(startMs), stopMs: Math.round(stopMs), bucketMs,
    aggregation: AGGREGATION[operation], stateChannel, stateValue,
  };
  if (!skipEstimate) {
    const estimatedValues = estimateValues(request);
    if (estimatedValues > lim.maxEstimatedValues) {
      throw invalid(`Telemetry request estimates ${estimatedValues} values; maximum is ${lim.maxEstimatedValues}.`);
    }
  }
  return request;
}

// A provider's answer as the columnar result batch; misaligned or oversized answers are refused.
export function normalizeTelemetryBatch(raw, { provider = '', request = null, elapsedMs = 0, limits = DEFAULT_LIMITS } = {}) {
  const source = raw && typeof raw === 'object' ? raw : {};
  const arrayOf = (value) => (Array.isArray(value) || ArrayBuffer.isView(value) ? value : []);
  const timeMs = arrayOf(source.timeMs);
  const boat = arrayOf(source.boat);
  const channel = arrayOf(source.channel);
  const value = arrayOf(source.value);
  const n = timeMs.length;
  if (boat.length !== n || channel.length !== n || value.length !== n) {
    throw new SailGpTelemetryError('Telemetry provider returned misaligned columnar arrays.', { provider });
  }
  const maxRows = (limits && limits.maxResultRows) || DEFAULT_LIMITS.maxResultRows;
  if (n > maxRows) throw new SailGpTelemetryError(`Telemetry provider exceeded the ${DEFAULT_LIMITS.maxResultRows}-row safety limit.`, { provider });
  const out = { timeMs: new Array(n), boat: new Array(n), channel: new Array(n), value: new Array(n) };
  for (let i = 0; i < n; i += 1) {
    out.timeMs[i] = Math.round(Number(timeMs[i]));
    out.boat[i] = String(boat[i] ?? '').toUpperCase();
    out.channel[i] = String(channel[i] ?? '');
    const v = value[i] === null || value[i] === undefined || value[i] === '' ? NaN : Number(value[i]);
    out.value[i] = Number.isFinite(v) ? v : null;
  }
  const catalogChannels = [];
  for (const name of arrayOf(source.catalogChannels)) {
    if (isValidChannelName(name) && !catalogChannels.includes(name)) catalogChannels.push(name);
  }
  return {
    contractId: TELEMETRY_BATCH_CONTRACT,
    provider,
    requestId: request ? request.requestId : String(source.requestId ?? ''),
    operation: request ? request.operation : String(source.operation ?? ''),
    ...out,
    catalogChannels,
    rowCount: n,
    elapsedMs: Math.max(0, Math.round(Number(elapsedMs) || 0)),
    truncated: false,
  };
}

// Boat batches that each stay within the value limit.
export function planBoatBatches(input, { limits = DEFAULT_LIMITS, now } = {}) {
  const lim = { ...DEFAULT_LIMITS, ...(limits || {}) };
  const request = validateTelemetryRequest(input, { limits: lim, now, skipEstimate: true });
  const perBoatEstimatedValues = estimateValues(request, 1);
  if (perBoatEstimatedValues > lim.maxEstimatedValues) {
    throw invalid(`A single-boat telemetry request estimates ${perBoatEstimatedValues} values; maximum is ${lim.maxEstimatedValues}. Shorten the range or select fewer channels.`);
  }
  const perBatch = Math.max(1, Math.min(lim.maxBoats, Math.floor(lim.maxEstimatedValues / perBoatEstimatedValues)));
  const batches = [];
  for (let i = 0; i < request.boats.length; i += perBatch) {
    batches.push({ ...request, boats: request.boats.slice(i, i + perBatch), requestId: `${request.requestId}-batch-${batches.length + 1}` });
  }
  return { request, perBoatEstimatedValues, boatsPerBatch: perBatch, batches };
}

function throwIfCancelled(signal, provider = '') {
  if (signal && signal.aborted) throw new SailGpTelemetryError('Telemetry request was cancelled.', { code: 'CANCELLED', provider });
}

// Runs the planned requests one after another; `onPhase({phase, index, count, request, batch})`
// hears "plan", then "start" and "complete" of each.
async function runSequential(requests, run, { onPhase = () => {}, signal = null } = {}) {
  onPhase({ phase: 'plan', count: requests.length });
  const batches = [];
  for (let i = 0; i < requests.length; i += 1) {
    throwIfCancelled(signal);
    onPhase({ phase: 'start', index: i, count: requests.length, request: requests[i] });
    const batch = await run(requests[i], { signal });
    batches.push(batch);
    onPhase({ phase: 'complete', index: i, count: requests.length, request: requests[i], batch });
  }
  return batches;
}

export function executeSequential(plan, run, options = {}) {
  return runSequential(plan.batches, run, options);
}

// Series requests cut per boat, per channel group and per time slice; start and stop must lie on
// the bucket grid.
export function planSeriesSlices(input, { limits = DEFAULT_LIMITS, maxChannelsPerSlice = DEFAULT_LIMITS.maxChannels, targetValues = DEFAULT_LIMITS.maxEstimatedValues, now } = {}) {
  // Any number of channels: they are cut into groups below.
  const request = validateTelemetryRequest({ ...input, operation: 'series' }, { limits: { ...(limits || {}), maxChannels: Number.MAX_SAFE_INTEGER }, now, skipEstimate: true });
  if (request.startMs % request.bucketMs !== 0 || request.stopMs % request.bucketMs !== 0) {
    throw invalid('Series slices require start and stop on the bucket grid.');
  }
  const groupSize = Math.max(1, Math.min(DEFAULT_LIMITS.maxChannels, Math.floor(Number(maxChannelsPerSlice)) || DEFAULT_LIMITS.maxChannels));
  const target = Math.max(1, Math.floor(Number(targetValues)) || DEFAULT_LIMITS.maxEstimatedValues);
  const slices = [];
  request.boats.forEach((boat, b) => {
    for (let g = 0; g * groupSize < request.channels.length; g += 1) {
      const channels = request.channels.slice(g * groupSize, (g + 1) * groupSize);
      const buckets = Math.max(1, Math.min(Math.floor(target / channels.length), Math.floor(WINDOW_LIMIT_MS.series / request.bucketMs)));
      const span = buckets * request.bucketMs;
      let t = 0;
      for (let start = request.startMs; start < request.stopMs; start += span) {
        t += 1;
        slices.push({
          ...request, boats: [boat], channels, startMs: start, stopMs: Math.min(request.stopMs, start + span),
          requestId: `${request.requestId}-boat-${b + 1}-channels-${g + 1}-time-${t}`,
        });
      }
    }
  });
  return { request, slices };
}

export function executeSeriesSlicesSequential(plan, run, options = {}) {
  return runSequential(plan.slices, run, options);
}

export const SailGpTelemetryContract = Object.freeze({
  contractId: TELEMETRY_QUERY_CONTRACT,
  batchContractId: TELEMETRY_BATCH_CONTRACT,
  errorContractId: TELEMETRY_ERROR_CONTRACT,
  limits: DEFAULT_LIMITS,
  windowLimitMs: WINDOW_LIMIT_MS,
  validate: validateTelemetryRequest,
  normalizeBatch: normalizeTelemetryBatch,
  estimateValues,
  isValidChannelName,
});
