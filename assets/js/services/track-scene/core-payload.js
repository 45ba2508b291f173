// The track window payload on the page: the "TWTRW002" envelope checked and its column
// descriptors turned into typed views of the packed bytes (no copy), its release (the bytes
// detached at once), and the payload runtime that numbers requests, drops late answers and reports
// empty results.
import { readTrackPayloadEnvelope, releaseEnvelopeBytes } from '../../shared/core-payload-envelope.js';

export const TRACK_CORE_PAYLOAD_SUPERSEDED = '__track_core_payload_superseded__';
export const TRACK_CORE_PAYLOAD_DISPOSED = '__track_core_payload_disposed__';
export const TRACK_WINDOW_REQUEST_CONTRACT = Object.freeze({ name: 'TillerwiseTrackWindowRequest', version: 4 });
export const TRACK_FRAME_PLAN_LAYERS = Object.freeze(['map-underlay', 'grid', 'course-background', 'fleet-tracks', 'fleet-overlays',
  'course-foreground', 'developer-overlay', 'hud', 'map-attribution']);
const POINT_COLUMNS = ['x', 'y', 'ts', 'sourceIndex', 'cog', 'heading', 'value', 'colorRank'];
const BOUNDS_COLUMNS = ['minX', 'maxX', 'minY', 'maxY', 'finiteCount'];
const ARRAY_TYPES = Object.freeze({ float32: Float32Array, float64: Float64Array, int32: Int32Array, uint32: Uint32Array, uint8: Uint8Array });
const PAYLOAD_TAG = Symbol.for('tillerwise.trackPayloadRequest');

// A typed view of one column descriptor over the packed bytes.
export function adaptTrackColumn(descriptor, packed, label) {
  const type = descriptor?.type;
  const ArrayType = Object.hasOwn(ARRAY_TYPES, type) ? ARRAY_TYPES[type] : null;
  if (!ArrayType) throw new Error(`Track Core ${label} has unsupported column type ${typeof type === 'string' && type !== '' ? type : '-'}`);
  const size = ArrayType.BYTES_PER_ELEMENT;
  const offset = Number(descriptor?.bytes?.offset);
  const byteLength = Number(descriptor?.bytes?.byteLength);
  const length = Number(descriptor?.length);
  if (![offset, byteLength, length].every(Number.isSafeInteger) || offset < 0 || length < 0 || byteLength !== length * size
    || offset + byteLength > packed.byteLength) {
    throw new Error(`Track Core ${label} column directory exceeds packed data`);
  }
  if ((packed.byteOffset + offset) % size !== 0) throw new Error(`Track Core ${label} column is not ${size}-byte aligned`);
  return new ArrayType(packed.buffer, packed.byteOffset + offset, length);
}

// Where `count` rows from row `from` end: null unless they are whole numbers within `rows` rows.
function rowsEndWithin(from, count, rows) {
  const end = from + count;
  return Number.isSafeInteger(from) && from >= 0 && Number.isSafeInteger(count) && Number.isSafeInteger(rows) && end <= rows
    ? end : null;
}

// A level's times: the log's own (`times`, the page's copy of the log's time column) from the
// row the level names, else the level's ts column.
function levelTimes(level, packed, label, times, pointCount) {
  if (level?.logTimeFromRow === undefined || level?.logTimeFromRow === null) return adaptTrackColumn(level?.columns?.ts, packed, `${label}.columns.ts`);
  const from = Number(level.logTimeFromRow);
  if (!(times instanceof Float64Array)) throw new Error(`Track Core ${label} reads its log's times, which the page does not hold`);
  if (rowsEndWithin(from, pointCount, times.length) === null) throw new Error(`Track Core ${label}.logTimeFromRow exceeds its log's rows`);
  return times.subarray(from, from + pointCount);
}

// The row numbers 0, 1, 2, ... as long as the longest level that counted its rows so far, shared
// by every such level of every payload (never released with one).
let countedRows = new Int32Array(0);

// `count` row numbers from `from` on, a view of the shared counted rows.
export function countedRowsFrom(from, count) {
  const end = from + count;
  if (end > countedRows.length) {
    const rows = new Int32Array(end);
    for (let i = 0; i < end; i += 1) rows[i] = i;
    countedRows = rows;
  }
  return countedRows.subarray(from, end);
}

const countsRows = (level) => level?.sourceIndexFromRow !== undefined && level?.sourceIndexFromRow !== null;

// Where the counted rows of a level that names its first row end: null unless they lie within its
// log's `rowCount` rows (and an Int32Array's).
const countedRowsEnd = (level, rowCount) => rowsEndWithin(Number(level.sourceIndexFromRow), Number(level.pointCount),
  Math.min(rowCount, 0x7fffffff));

// Grows the shared counted rows once to the longest counted level of a payload's logs, so that all
// of its levels view one buffer (a level out of its bounds is refused where it is adapted).
function reserveCountedRows(logs) {
  let longest = 0;
  for (const log of logs) {
    const rowCount = Number(log?.sourcePointCount);
    for (const level of Array.isArray(log?.lods) ? log.lods : []) {
      if (countsRows(level)) longest = Math.max(longest, countedRowsEnd(level, rowCount) ?? 0);
    }
  }
  if (longest > countedRows.length) countedRowsFrom(0, longest);
}

// A level's source rows: counted on from the row the level names, else its sourceIndex column.
// `rowCount`: the rows of the level's log.
function levelRows(level, packed, label, rowCount, pointCount) {
  if (!countsRows(level)) return adaptTrackColumn(level?.columns?.sourceIndex, packed, `${label}.columns.sourceIndex`);
  if (countedRowsEnd(level, rowCount) === null) throw new Error(`Track Core ${label}.sourceIndexFromRow exceeds its log's rows`);
  return countedRowsFrom(Number(level.sourceIndexFromRow), pointCount);
}

// `times`: the page's time column of the level's log (read by levels whose times are the log's);
// `rowCount`: the rows of that log (bounds the rows a level counts).
export function adaptTrackLevel(level, packed, label, times = null, rowCount = times?.length ?? 0) {
  const pointCount = Number(level?.pointCount);
  const columns = {};
  for (const key of POINT_COLUMNS) {
    const view = key === 'ts' ? levelTimes(level, packed, label, times, pointCount)
      : key === 'sourceIndex' ? levelRows(level, packed, label, rowCount, pointCount)
        : adaptTrackColumn(level?.columns?.[key], packed, `${label}.columns.${key}`);
    if (view.length !== pointCount) throw new Error(`Track Core ${label}.columns.${key} column lengths do not match pointCount`);
    columns[key] = view;
  }
  let bounds = null;
  if (level?.bounds) {
    bounds = { ...level.bounds };
    for (const key of BOUNDS_COLUMNS) {
      const view = adaptTrackColumn(level.bounds[key], packed, `${label}.bounds.${key}`);
      if (view.length !== Number(level.bounds.nodeCount)) throw new Error(`Track Core ${label}.bounds.${key} bounds column lengths do not match nodeCount`);
      bounds[key] = view;
    }
  }
  for (const list of ['runs', 'selectedRuns']) {
    (Array.isArray(level?.[list]) ? level[list] : []).forEach((run, index) => {
      const end = Number(run?.pointOffset) + Number(run?.pointCount);
      if (!(Number.isFinite(end) && run.pointOffset >= 0 && run.pointCount >= 0 && end <= pointCount)) {
        throw new Error(`Track Core ${label}.${list}[${index}] exceeds pointCount`);
      }
    });
  }
  const pathBreaks = (Array.isArray(level?.pathBreaks) ? level.pathBreaks : []).map((value) => Math.trunc(Number(value)) || 0);
  return { ...level, columns, bounds, pathBreaks, runs: level?.runs ?? [], selectedRuns: level?.selectedRuns ?? [] };
}

export function assertTrackFramePlan(plan) {
  if (plan?.contractName !== 'TillerwiseTrackFramePlan' || plan?.contractVersion !== 1) throw new Error('Unsupported Track Core frame-plan contract');
  const layers = Array.isArray(plan.layers) ? plan.layers : [];
  if (layers.length !== TRACK_FRAME_PLAN_LAYERS.length || layers.some((layer, i) => layer !== TRACK_FRAME_PLAN_LAYERS[i])) {
    throw new Error('Track Core frame-plan layer order is unsupported');
  }
  return plan;
}

// The envelope as the adapted payload: every level's columns and bounds as typed views, every
// other field as received. `logTimes(logId)`: the page's time column of a log (a Float64Array),
// which levels at their log's own times view instead of carrying a ts column. A level whose rows
// count on from one it names views the shared counted rows instead of a sourceIndex column.
export function decodeTrackWindowPayload(bytes, { logTimes = () => null } = {}) {
  const envelope = readTrackPayloadEnvelope(bytes);
  const packed = envelope.payload;
  const metadata = envelope.metadata;
  const received = Array.isArray(metadata.logs) ? metadata.logs : [];
  reserveCountedRows(received);
  const logs = received.map((log, logIndex) => {
    const levels = Array.isArray(log?.lods) ? log.lods : [];
    const times = levels.some((level) => level?.logTimeFromRow != null) ? logTimes(log?.identity?.logId) : null;
    const rowCount = Number(log?.sourcePointCount);
    return { ...log, lods: levels.map((level, levelIndex) => adaptTrackLevel(level, packed, `logs[${logIndex}].lods[${levelIndex}]`, times, rowCount)) };
  });
  assertTrackFramePlan(metadata.framePlan);
  return { ...metadata, logs, packedBytes: packed };
}

// Frees a decoded payload's bytes at once: every column view of it reads as empty, its metadata
// stays readable. False when there was nothing to free or the bytes cannot be detached.
export function releaseTrackPayload(payload) {
  return releaseEnvelopeBytes(payload?.packedBytes);
}

// True once a payload's bytes are released: it is painted and read as no payload.
export function isTrackPayloadReleased(payload) {
  const buffer = payload?.packedBytes?.buffer;
  return Boolean(buffer) && buffer.byteLength === 0;
}

export function trackPayloadEmptyReason(payload) {
  const logs = Array.isArray(payload?.logs) ? payload.logs : [];
  if (logs.length === 0) return 'no_visible_logs';
  const selected = logs.reduce((sum, log) => sum + (Number(log?.selectedSourcePointCount) || 0), 0);
  return selected > 0 ? 'none' : 'no_selected_points';
}

export function getTrackPayloadRequestIdentity(payload) {
  return payload && payload[PAYLOAD_TAG] ? payload[PAYLOAD_TAG] : null;
}

// A session's time column of a log, as getLogTimes reads it: its read projection store's.
export function sessionLogTimes(session, logId) {
  const store = session?.logStore ?? session?.model?.logStore ?? null;
  const ts = store && typeof store.get === 'function' ? store.get(logId)?.columns?.ts : null;
  return ts instanceof Float64Array ? ts : null;
}

const DEVELOPER_PURPOSES = new Set(['settled', 'interactive-time']);

// options: transport ({prepareTrackWindowPayloadPacked(request)} or a function), workerRuntime
// (the scene worker runtime, used when it is supported and `useWorker` says so), getRequestState,
// getLogTimes(logId) (the page's time column of a log), decode, debugLog.
export function createTrackCorePayloadRuntime(options = {}) {
  const logTimes = (logId) => (typeof options.getLogTimes === 'function' ? options.getLogTimes(logId) : null);
  const decode = options.decode ?? ((bytes) => decodeTrackWindowPayload(bytes, { logTimes }));
  const debugLog = options.debugLog ?? (() => {});
  const getRequestState = options.getRequestState ?? (() => null);
  let generation = 0;
  let disposed = false;
  let stateKey = null;

  const transport = () => {
    const t = typeof options.getTransport === 'function' ? options.getTransport() : options.transport;
    if (typeof t === 'function') return t;
    if (t && typeof t.prepareTrackWindowPayloadPacked === 'function') return (request) => t.prepareTrackWindowPayloadPacked(request);
    return null;
  };
  const worker = () => {
    const w = typeof options.getWorkerRuntime === 'function' ? options.getWorkerRuntime() : options.workerRuntime;
    return w && typeof w.isSupported === 'function' && w.isSupported() ? w : null;
  };

  function buildRequest(given, mine) {
    const request = { ...(given ?? {}) };
    const scope = String(request.sourceRangeScope ?? 'filtered').trim().toLowerCase();
    if (scope !== 'filtered' && scope !== 'full-log') throw new TypeError('Track Core sourceRangeScope must be filtered or full-log');
    const purpose = String(request.purpose ?? 'settled').trim().toLowerCase();
    const developer = request.developerOverlay ?? {};
    const gated = DEVELOPER_PURPOSES.has(purpose);
    const own = Number(request.generation);
    return {
      ...request,
      contractName: TRACK_WINDOW_REQUEST_CONTRACT.name,
      contractVersion: TRACK_WINDOW_REQUEST_CONTRACT.version,
      sourceRangeScope: scope,
      developerOverlay: { enabled: developer.enabled === true && gated, boardMovementsEnabled: developer.boardMovementsEnabled === true && gated },
      generation: Number.isFinite(own) ? Math.max(0, Math.trunc(own)) : mine,
    };
  }

  async function start(given, { begin = false } = {}) {
    if (disposed) throw new Error(TRACK_CORE_PAYLOAD_DISPOSED);
    generation += 1;
    const mine = generation;
    const snapshot = getRequestState();
    const snapshotKey = JSON.stringify(snapshot ?? null);
    stateKey = snapshotKey;
    const request = buildRequest(given, mine);
    const road = worker();
    const send = road ? null : transport();
    if (!road && !send) throw new Error('Resident Track Core payload service is unavailable');
    const current = () => !disposed && mine === generation && stateKey === snapshotKey;
    let stage = 'prepare';
    const finish = async (bytesPromise) => {
      try {
        const bytes = await bytesPromise;
        if (!current()) {
          // A late answer is the page's own copy: its bytes go at once.
          releaseEnvelopeBytes(bytes);
          throw new Error(TRACK_CORE_PAYLOAD_SUPERSEDED);
        }
        stage = 'decode';
        const payload = decode(bytes);
        Object.defineProperty(payload, PAYLOAD_TAG, { value: Object.freeze({ generation: mine, state: snapshot, request }), enumerable: false });
        Object.defineProperty(payload, 'ownedByCore', { value: true, enumerable: false });
        return Object.freeze(payload);
      } catch (error) {
        const message = error?.message ?? String(error);
        if (message !== TRACK_CORE_PAYLOAD_SUPERSEDED && message !== TRACK_CORE_PAYLOAD_DISPOSED) {
          debugLog(`[track] prepare failed code=track.prepare.failed stage=${stage} error=${message}`, 'WARN');
        }
        throw error;
      }
    };
    if (road) {
      const run = await road.beginPacked(request);
      if (!current()) throw new Error(TRACK_CORE_PAYLOAD_SUPERSEDED);
      if (begin) return { request, run: () => finish(run()) };
      return finish(run());
    }
    if (begin) {
      // The host call is the core part: it runs before the caller's consistent read ends.
      const answer = await Promise.resolve(send(request)).then((bytes) => ({ bytes }), (error) => ({ error }));
      return { request, run: () => finish(answer.error ? Promise.reject(answer.error) : Promise.resolve(answer.bytes)) };
    }
    return finish(send(request));
  }

  return Object.freeze({
    requestContract: TRACK_WINDOW_REQUEST_CONTRACT,
    prepare: (request) => start(request),
    // Starts a request; resolves once the core part is under way, to a function giving the payload.
    async beginPrepare(request) {
      const started = await start(request, { begin: true });
      return started.run;
    },
    invalidate() {
      generation += 1;
      worker()?.invalidate?.();
    },
    getGeneration: () => generation,
    dispose() {
      disposed = true;
      generation += 1;
    },
  });
}
