// The page's copy of what the resident session holds: typed arrays of every open log's columns
// and values. A refresh reads the incremental projection, fetches only new or changed sources in
// batches under a byte budget, reuses everything else, and replaces the copy at once only when
// the session did not move meanwhile. With `keepAtOpen` a value, derived or change-only column,
// and a core column other than time, is copied only when that predicate keeps it or a reader asked
// for it (`ensureColumns` for one log, `askColumns` for every log); once asked for it is kept
// copied through later refreshes. `summarizeColumns(columns, length)` makes each log's
// `columnSummary` from its time and position columns, read whenever they change even when they are
// not kept.

export const DEFAULT_BATCH_BYTES = 16 * 1024 * 1024;
const INCREMENTAL_CONTRACT = 'TillerwiseCoreSessionIncrementalReadProjection';
const DESCRIPTOR_CONTRACT = 'TillerwiseCoreIncrementalLogReadDescriptor';
const BATCH_RESULT_CONTRACT = 'TillerwiseCoreProjectionSourceBatchReadResult';
const CORE_COLUMNS = Object.freeze({ ts: Float64Array, lat: Float64Array, lon: Float64Array, x: Float32Array, y: Float32Array, seq: Int32Array });
const SCALAR_ARRAYS = Object.freeze({ f64: Float64Array, f32: Float32Array, i32: Int32Array });
const GROUP_OF_KIND = Object.freeze({ core: 'columns', value: 'values', derived: 'derived', subset: 'subsets', multiscale: 'multiscale' });
const DETAIL_KINDS = new Set(['events', 'diagnostics', 'intervals']);
const ON_DEMAND_KINDS = new Set(['core', 'value', 'derived', 'subset']);
// Core columns every copy holds: the time column the page's readers take as they draw.
const HELD_CORE_KEYS = new Set(['ts']);
// The core columns a log's column summary reads.
const SUMMARY_CORE_KEYS = Object.freeze(['ts', 'lat', 'lon']);
const onDemandSource = (source) => ON_DEMAND_KINDS.has(source.sourceKind) && !(source.sourceKind === 'core' && HELD_CORE_KEYS.has(source.key));

const rejected = (reason, extra = {}) => Object.freeze({ accepted: false, reason, ...extra });
const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const emptyLogProjection = null;

function deepFreeze(value) {
  if (value !== null && typeof value === 'object' && !ArrayBuffer.isView(value) && !Object.isFrozen(value)) {
    for (const key of Object.keys(value)) deepFreeze(value[key]);
    Object.freeze(value);
  }
  return value;
}

function sourceIdentity(source) {
  return `${source.sourceKind}\u0000${source.key}`;
}

function checkUniqueSources(descriptor) {
  const seen = new Set();
  for (const source of descriptor?.metricSources ?? []) {
    const id = sourceIdentity(source);
    if (seen.has(id)) throw new Error('Previous Core source descriptors contain duplicate identities');
    seen.add(id);
  }
}

function holdsSource(projection, source) {
  const group = GROUP_OF_KIND[source.sourceKind];
  return Boolean(group && projection?.[group] && Object.prototype.hasOwnProperty.call(projection[group], source.key)
    && projection[group][source.key] !== undefined);
}

// Columns copied after their projection was built, by projection: {columns, values, derived, subsets: Map}.
const LATE_COLUMNS = new WeakMap();

// Numeric blocks whose values the store copied out of a projection-source answer, and the copy.
const OWNED_BLOCKS = new WeakSet();
const RANGE_MEMBERS = ['values', 'indexes', 'timestamps', 'rowIndexes'];

function ownedBlock(block) {
  if (!block || !ArrayBuffer.isView(block.values)) return block;
  const validity = ArrayBuffer.isView(block.validity) ? block.validity.slice() : block.validity;
  const owned = Object.freeze({ ...block, values: block.values.slice(), validity });
  OWNED_BLOCKS.add(owned);
  return owned;
}

// The batch answer with every numeric block copied into buffers of the store's own: run while
// the answer's typed arrays still view the transport's bytes.
export function ownProjectionSourceBlocks(answer) {
  if (!answer || !Array.isArray(answer.results)) return answer;
  const results = answer.results.map((result) => {
    if (!result || typeof result !== 'object') return result;
    const copy = { ...result };
    for (const member of RANGE_MEMBERS) copy[member] = ownedBlock(result[member]);
    return Object.freeze(copy);
  });
  return { ...answer, results: Object.freeze(results) };
}

// Copies a numeric block into an array of the store's own, checking type, length and validity.
// A typed copy of one answered buffer block (missing entries NaN where allowed), checked against
// its scalar type and length.
export function ownedArray(block, ArrayType, expectedLength, label, { allowMissing }) {
  if (!block || !block.values) throw new Error(`${label} has no values`);
  const expectedType = Object.keys(SCALAR_ARRAYS).find((t) => SCALAR_ARRAYS[t] === ArrayType);
  if (block.scalarType !== expectedType) throw new Error(`${label} has scalar type ${block.scalarType}, expected ${expectedType}`);
  if (block.values.length !== expectedLength) throw new Error(`${label} has ${block.values.length} values, expected ${expectedLength}`);
  if (block.validity === null || block.validity === undefined) {
    if (!(block.values instanceof ArrayType)) throw new Error(`${label} values are not a ${ArrayType.name}`);
    // A block the store copied out of its answer already is the store's own.
    return OWNED_BLOCKS.has(block) ? block.values : new ArrayType(block.values);
  }
  if (block.validity.length !== expectedLength) throw new Error(`${label} validity length does not match`);
  const out = new ArrayType(expectedLength);
  for (let i = 0; i < expectedLength; i += 1) {
    const valid = block.validity[i];
    if (valid !== 0 && valid !== 1) throw new Error(`${label} validity entry ${i} is ${valid}`);
    if (valid === 1) {
      const value = Number(block.values[i]);
      if (!Number.isFinite(value) || (ArrayType === Int32Array && (value | 0) !== value)) {
        throw new Error(`${label} value ${i} is not a valid number`);
      }
      out[i] = value;
    } else {
      if (!allowMissing) throw new Error(`${label} may not have missing values`);
      out[i] = Number.NaN;
    }
  }
  return out;
}

// The store's own copy of one answered source: a typed array, or for a change-only series
// {key, mode, idx, ts, val, length, meta}.
function copiedSource(source, result, length, label) {
  if (result.storageMode !== source.storageMode) throw new Error(`${label} storage mode does not match`);
  if (source.sourceKind === 'core') {
    return ownedArray(result.values, CORE_COLUMNS[source.key] ?? Float64Array, length, label, { allowMissing: source.key !== 'seq' });
  }
  if (source.sourceKind !== 'subset') return ownedArray(result.values, Float32Array, length, label, { allowMissing: true });
  const count = result.values?.values?.length ?? 0;
  return Object.freeze({
    key: source.key,
    mode: 'piecewise_constant',
    idx: ownedArray(result.indexes, Int32Array, count, `${label} indexes`, { allowMissing: false }),
    ts: ownedArray(result.timestamps, Float64Array, count, `${label} timestamps`, { allowMissing: false }),
    val: ownedArray(result.values, Float32Array, count, label, { allowMissing: true }),
    length: count,
    meta: result.metadata ?? source.metadata ?? null,
  });
}

export function createCoreReadProjectionStore({ coordinator, sourceBatchBytes = DEFAULT_BATCH_BYTES, keepAtOpen = null,
  summarizeColumns = null } = {}) {
  for (const method of ['beginGeneration', 'isCurrentGeneration', 'readIncrementalProjection', 'readProjectionSources',
    'snapshotState', 'readManeuverDetailV1']) {
    if (typeof coordinator?.[method] !== 'function') throw new TypeError(`Core read projection store requires coordinator.${method}()`);
  }
  if (!Number.isSafeInteger(sourceBatchBytes) || sourceBatchBytes <= 0) {
    throw new TypeError('Projection source batch budget must be positive bytes');
  }
  if (keepAtOpen !== null && typeof keepAtOpen !== 'function') throw new TypeError('keepAtOpen must be a function or null');
  if (summarizeColumns !== null && typeof summarizeColumns !== 'function') throw new TypeError('summarizeColumns must be a function or null');

  let revisions = Object.freeze({ modelRevision: 0 });
  let commonOrigin = null;
  let openLogIds = Object.freeze([]);
  let logs = new Map(); // logId → {projection, descriptor}
  const maneuverDetails = new Map();
  const asked = new Set(); // logId, kind and key of every column a reader asked for
  const askedEverywhere = new Map(); // kind and key of every column asked for every log → the model revision last asked at
  let epoch = 0;
  const askedId = (logId, source) => `${logId}\u0000${source.sourceKind}\u0000${source.key}`;
  const everywhereId = (source) => `${source.sourceKind}\u0000${source.key}`;

  // Whether a refresh leaves the source uncopied until a reader asks for it.
  function onDemand(descriptor, source) {
    if (keepAtOpen === null || !onDemandSource(source) || asked.has(askedId(descriptor.logId, source))
      || askedEverywhere.has(everywhereId(source))) return false;
    return keepAtOpen(source, descriptor.metadata ?? null) !== true;
  }

  const coordinatorRevisions = () => coordinator.snapshotState().revisions ?? {};
  const revisionsMatch = (answer) => {
    const current = coordinatorRevisions();
    return Object.keys({ ...current, ...answer }).every((k) => current[k] === answer[k]);
  };

  function checkAuxiliary(descriptor, previous) {
    const transfer = descriptor.auxiliaryTransfer ?? null;
    const annotations = transfer?.annotations ?? null;
    if (annotations?.mode === 'reuse') {
      const p = previous?.projection;
      if (!p || p.logHandle !== descriptor.logHandle || p.auxiliaryResidentIdentity !== transfer.residentIdentity
        || p.auxiliaryAnnotationRevision !== annotations.revision) {
        throw new Error(`Core log ${descriptor.logId} annotation reuse has no exact committed source`);
      }
    }
    const summary = descriptor.maneuverSummary ?? null;
    if (summary?.mode === 'reuse') {
      const p = previous?.projection;
      if (!p?.maneuverSummary || p.logHandle !== descriptor.logHandle || p.auxiliaryManeuverRevision !== summary.revision
        || p.auxiliaryResidentIdentity !== transfer?.residentIdentity) {
        throw new Error(`Core log ${descriptor.logId} maneuver summary reuse has no exact committed source`);
      }
    } else if (summary && (summary.mode === 'summary' || summary.mode === 'full')) {
      const data = summary.data ?? {};
      if (data.logHandle !== descriptor.logHandle || data.logId !== descriptor.logId
        || (transfer?.residentIdentity !== undefined && data.residentIdentity !== transfer.residentIdentity)
        || data.maneuverRevision !== summary.revision) {
        throw new Error(`Core log ${descriptor.logId} maneuver summary does not match its descriptor`);
      }
    }
  }

  function withoutAuxiliary(descriptor) {
    const { auxiliaryTransfer, maneuverSummary, ...rest } = descriptor ?? {};
    return rest;
  }

  function canReuseWhole(descriptor, previous, invalidations) {
    if (!previous) return false;
    const p = previous.projection;
    const transfer = descriptor.auxiliaryTransfer ?? null;
    if (p.logHandle !== descriptor.logHandle || p.length !== descriptor.length) return false;
    if (transfer?.annotations?.mode !== 'reuse' || p.auxiliaryResidentIdentity !== transfer.residentIdentity) return false;
    const summary = descriptor.maneuverSummary ?? null;
    if (!(summary === null && p.maneuverSummary === null) && summary?.mode !== 'reuse') return false;
    if (invalidations) return !invalidations.has(descriptor.logId);
    return sameJson(withoutAuxiliary(descriptor), withoutAuxiliary(previous.descriptor));
  }

  function sourceReusable(source, descriptor, previous, invalidations, sessionRevisions, requireHeld = true) {
    if (!previous) return false;
    const p = previous.projection;
    const prev = previous.descriptor;
    const transfer = descriptor.auxiliaryTransfer ?? null;
    if (p.logHandle !== descriptor.logHandle || p.length !== descriptor.length) return false;
    if (transfer && p.auxiliaryResidentIdentity !== transfer.residentIdentity) return false;
    const before = (prev.metricSources ?? []).find((s) => sourceIdentity(s) === sourceIdentity(source));
    if (!before || !sameJson(before, source) || (requireHeld && !holdsSource(p, source))) return false;
    if (invalidations) {
      const entry = invalidations.get(descriptor.logId);
      if (entry === undefined) return true;
      if (entry.whole) return false;
      return !(entry.groups[GROUP_OF_KIND[source.sourceKind]] ?? []).includes(source.key);
    }
    const logRevisions = descriptor.revisions ?? {};
    const prevLogRevisions = prev.revisions ?? {};
    const derivedSame = logRevisions.derivedRevision === prevLogRevisions.derivedRevision;
    switch (source.sourceKind) {
      case 'core': return logRevisions.projectionRevision === prevLogRevisions.projectionRevision;
      case 'value': return derivedSame || sessionRevisions.valueRevision === revisions.valueRevision;
      case 'derived': return derivedSame || sessionRevisions.derivedRevision === revisions.derivedRevision;
      case 'subset': return derivedSame || sessionRevisions.subsetRevision === revisions.subsetRevision;
      default: return false;
    }
  }

  // A metric source's query and its size against the batch budget.
  const sourceQuery = (descriptor, source, queryId) => ({
    query: { queryId, logHandle: descriptor.logHandle, sourceKind: source.sourceKind, key: source.key, levelId: null },
    size: 256 + 24 * (Number(source.sampleCount ?? source.rowCount ?? descriptor.length) || 0),
  });

  // {query, size} items split into batches of queries under the byte budget.
  function budgetBatches(items) {
    const batches = [];
    let current = [];
    let bytes = 0;
    for (const { query, size } of items) {
      if (current.length > 0 && bytes + size > sourceBatchBytes) {
        batches.push(current);
        current = [];
        bytes = 0;
      }
      current.push(query);
      bytes += size;
    }
    if (current.length > 0) batches.push(current);
    return batches;
  }

  const readSourceBatch = (queries) => coordinator.readProjectionSources({
    contractName: 'TillerwiseCoreProjectionSourceBatchReadRequest', contractVersion: 1, queries,
  }, { consume: ownProjectionSourceBlocks });

  // The entries of a batch's accepted answer, each with its query: [query, entry] pairs. An answer
  // that does not hold exactly one matching entry a query throws.
  function answeredEntries(batch, result) {
    if (result?.contractName !== BATCH_RESULT_CONTRACT || !Array.isArray(result.results) || result.results.length !== batch.length) {
      throw new Error('Core projection source batch answer does not hold one result per query');
    }
    const byId = new Map(batch.map((q) => [q.queryId, q]));
    const seen = new Set();
    return result.results.map((entry) => {
      const query = byId.get(entry?.queryId);
      if (!query || seen.has(entry.queryId)) throw new Error(`Core projection source answer ${entry?.queryId} is unknown or repeated`);
      seen.add(entry.queryId);
      if (entry.logHandle !== query.logHandle || entry.sourceKind !== query.sourceKind || entry.key !== query.key
        || (entry.levelId ?? null) !== (query.levelId ?? null)) {
        throw new Error(`Core projection source answer ${entry.queryId} does not match its query`);
      }
      return [query, entry];
    });
  }

  function planLog(descriptor, previous, invalidations, sessionRevisions) {
    if (previous) checkUniqueSources(previous.descriptor);
    const queries = [];
    const lazy = new Map(); // on-demand sources left uncopied: whether a previous copy would still be current
    const summarySources = (descriptor.metricSources ?? []).filter((s) => s.sourceKind === 'core' && SUMMARY_CORE_KEYS.includes(s.key));
    // The previous summary stands while the columns it read do; else they are read for it.
    const summaryCarried = summarizeColumns === null || (previous?.projection?.columnSummary !== undefined
      && summarySources.every((s) => sourceReusable(s, descriptor, previous, invalidations, sessionRevisions, false)));
    (descriptor.metricSources ?? []).forEach((source, index) => {
      if (source.residency === 'deferred') return;
      if (onDemand(descriptor, source)) {
        lazy.set(sourceIdentity(source), sourceReusable(source, descriptor, previous, invalidations, sessionRevisions, false));
        if (!summaryCarried && summarySources.includes(source)) queries.push(sourceQuery(descriptor, source, `${descriptor.logHandle}:summary:${index}`));
        return;
      }
      if (sourceReusable(source, descriptor, previous, invalidations, sessionRevisions)) return;
      queries.push(sourceQuery(descriptor, source, `${descriptor.logHandle}:metric:${index}`));
    });
    const transfer = descriptor.auxiliaryTransfer ?? null;
    (descriptor.multiscale ?? []).forEach((value, valueIndex) => {
      (value.levels ?? []).forEach((level, levelIndex) => {
        const held = previous?.projection?.multiscale?.values?.[value.key]?.levels?.[level.levelId];
        const prevValue = (previous?.descriptor?.multiscale ?? []).find((v) => v.key === value.key);
        const prevLevel = (prevValue?.levels ?? []).find((l) => l.levelId === level.levelId);
        const sameResident = previous && previous.projection.logHandle === descriptor.logHandle
          && (!transfer || previous.projection.auxiliaryResidentIdentity === transfer.residentIdentity);
        if (sameResident && held && prevLevel && sameJson(prevLevel, level)) return;
        queries.push({
          query: { queryId: `${descriptor.logHandle}:multiscale:${valueIndex}:${levelIndex}`, logHandle: descriptor.logHandle,
            sourceKind: 'multiscale', key: value.key, levelId: level.levelId },
          size: 256 + 24 * (Number(level.length) || 0),
        });
      });
    });
    return { queries, lazy, summaryCarried };
  }

  function buildLog(descriptor, previous, fetched, lazy, summaryCarried = true) {
    const length = descriptor.length;
    const p = previous?.projection ?? null;
    const columns = {};
    const values = {};
    const derived = {};
    const subsets = {};
    const late = { columns: new Map(), values: new Map(), derived: new Map(), subsets: new Map() };
    const passing = {}; // core columns read for the summary only
    const label = (source) => `Core log ${descriptor.logId} source ${source.sourceKind}/${source.key}`;
    for (const source of descriptor.metricSources ?? []) {
      if (source.rowCount !== undefined && source.rowCount !== length) throw new Error(`${label(source)} row count does not match the log`);
      const result = fetched.get(`${descriptor.logHandle}\u0000${source.sourceKind}\u0000${source.key}\u0000`);
      const group = GROUP_OF_KIND[source.sourceKind];
      const target = { core: columns, value: values, derived, subset: subsets }[source.sourceKind];
      if (!target) continue;
      if (lazy?.has(sourceIdentity(source))) {
        if (result) passing[source.key] = copiedSource(source, result, length, label(source));
        // Copied when a reader asks; a copy still current is carried over.
        const held = lazy.get(sourceIdentity(source)) && holdsSource(p, source) ? p[group][source.key] : undefined;
        if (held !== undefined) target[source.key] = held;
        else {
          const lateGroup = late[group];
          Object.defineProperty(target, source.key, { enumerable: true, get: () => lateGroup.get(source.key) });
        }
      } else if (result) {
        target[source.key] = copiedSource(source, result, length, label(source));
      } else if (source.residency !== 'deferred') {
        if (!p || !p[group] || !Object.prototype.hasOwnProperty.call(p[group], source.key)) {
          throw new Error(`${label(source)} was neither fetched nor held`);
        }
        target[source.key] = p[group][source.key];
      }
    }
    for (const key of Object.keys(CORE_COLUMNS)) {
      if (!(key in columns)) throw new Error(`Core log ${descriptor.logId} has no core column ${key}`);
    }
    let columnSummary;
    if (summarizeColumns !== null) {
      columnSummary = summaryCarried ? p.columnSummary : summarizeColumns(Object.freeze(Object.fromEntries(SUMMARY_CORE_KEYS
        .map((key) => [key, passing[key] ?? columns[key]]))), length);
    }
    const multiscale = { values: {} };
    for (const value of descriptor.multiscale ?? []) {
      const levels = {};
      for (const level of value.levels ?? []) {
        const result = fetched.get(`${descriptor.logHandle}\u0000multiscale\u0000${value.key}\u0000${level.levelId}`);
        if (result) {
          const n = level.length;
          const what = `Core log ${descriptor.logId} multiscale ${value.key}/${level.levelId}`;
          levels[level.levelId] = Object.freeze({
            levelId: level.levelId,
            stride: Math.max(1, Number(level.stride) || 1),
            ts: ownedArray(result.timestamps, Float64Array, n, `${what} timestamps`, { allowMissing: false }),
            val: ownedArray(result.values, Float32Array, n, what, { allowMissing: true }),
            rowIdx: ownedArray(result.rowIndexes, Int32Array, n, `${what} row indexes`, { allowMissing: false }),
            length: n,
            source: level.source || 'runtime',
            createdAt: level.createdAtMs ?? null,
          });
        } else {
          const held = p?.multiscale?.values?.[value.key]?.levels?.[level.levelId];
          if (!held) throw new Error(`Core log ${descriptor.logId} multiscale ${value.key}/${level.levelId} was neither fetched nor held`);
          levels[level.levelId] = held;
        }
      }
      multiscale.values[value.key] = Object.freeze({ levels: Object.freeze(levels), updatedAt: value.updatedAtMs ?? null });
    }
    const transfer = descriptor.auxiliaryTransfer ?? null;
    const annotations = transfer?.annotations?.mode === 'full' ? (transfer.annotations.data ?? [])
      : p?.auxiliaryAnnotations ?? [];
    const summaryTransfer = descriptor.maneuverSummary ?? null;
    const maneuverSummary = summaryTransfer === null ? null
      : summaryTransfer.mode === 'reuse' ? p?.maneuverSummary ?? null : deepFreeze(structuredClone(summaryTransfer.data));
    const projection = {
      meta: deepFreeze(structuredClone(descriptor.metadata ?? { logId: descriptor.logId })),
      length,
      columns: Object.freeze(columns),
      values: Object.freeze(values),
      derived: Object.freeze(derived),
      subsets: Object.freeze(subsets),
      multiscale: Object.freeze(multiscale),
      derivedGroups: deepFreeze(structuredClone(descriptor.derivedGroups ?? {})),
      derivedRevision: descriptor.revisions?.derivedRevision ?? 0,
      projectionRevision: descriptor.revisions?.projectionRevision ?? 0,
      valueKeys: Object.freeze([...(descriptor.valueKeys ?? [])]),
      createdAt: descriptor.createdAtMs ?? null,
      logHandle: descriptor.logHandle,
      maneuverSummary,
      auxiliaryAnnotations: deepFreeze(structuredClone(annotations)),
      auxiliaryResidentIdentity: transfer?.residentIdentity ?? null,
      auxiliaryManeuverRevision: summaryTransfer?.revision ?? null,
      auxiliaryAnnotationRevision: transfer?.annotations?.revision ?? null,
      ...(summarizeColumns === null ? {} : { columnSummary }),
    };
    for (const annotation of Array.isArray(annotations) ? annotations : []) {
      if (annotation && typeof annotation.key === 'string' && !(annotation.key in projection)) projection[annotation.key] = annotation.value;
    }
    if (keepAtOpen !== null) LATE_COLUMNS.set(projection, late);
    return Object.freeze(projection);
  }

  function invalidationsFor(raw, modelRevision, atRevision) {
    if (!raw || atRevision !== modelRevision) return null;
    const map = new Map();
    const entries = raw instanceof Map ? [...raw] : Object.entries(raw);
    for (const [logId, entry] of entries) {
      map.set(String(logId), { whole: entry?.whole === true, groups: entry?.groups ?? {} });
    }
    return map;
  }

  async function refresh({ onPhase, generationToken, sourceInvalidations, sourceInvalidationModelRevision } = {}) {
    const phaseReport = (name, extra) => {
      try { onPhase?.(name, extra); } catch { /* ignored */ }
    };
    const token = generationToken ?? coordinator.beginGeneration('session-read-projection');
    const startEpoch = epoch;
    const previousLogs = logs;
    phaseReport('descriptor_begin');
    const knownAuxiliary = [];
    for (const [logId, { projection }] of previousLogs) {
      if (projection.logHandle && projection.auxiliaryResidentIdentity) {
        knownAuxiliary.push({ logId, logHandle: projection.logHandle, residentIdentity: projection.auxiliaryResidentIdentity,
          maneuverRevision: projection.auxiliaryManeuverRevision ?? 0, annotationRevision: projection.auxiliaryAnnotationRevision ?? 0 });
      }
    }
    const read = await coordinator.readIncrementalProjection({
      contractName: 'TillerwiseCoreSessionIncrementalReadProjectionRequest', contractVersion: 2, knownAuxiliary,
      includeSourceFingerprints: false,
    });
    phaseReport('descriptor_done');
    if (!read?.accepted) return rejected(read?.reason && read.reason !== 'accepted' ? read.reason : 'descriptor_rejected');
    const answer = read.result;
    if (answer?.contractName !== INCREMENTAL_CONTRACT || answer?.contractVersion !== 2) {
      throw new Error('Core session read projection contract is invalid');
    }
    if (answer.revisions?.modelRevision !== read.modelRevision) {
      throw new Error('Core session read projection revision does not match the coordinator');
    }
    const invalidations = invalidationsFor(sourceInvalidations, answer.revisions.modelRevision, sourceInvalidationModelRevision);
    const plans = [];
    for (const descriptor of answer.logs ?? []) {
      if (descriptor?.contractName !== DESCRIPTOR_CONTRACT || descriptor?.contractVersion !== 2) {
        throw new Error(`Core log descriptor ${descriptor?.logId} contract is invalid`);
      }
      const previous = previousLogs.get(descriptor.logId) ?? null;
      checkAuxiliary(descriptor, previous);
      const whole = canReuseWhole(descriptor, previous, invalidations) && (keepAtOpen === null
        || (descriptor.metricSources ?? []).every((s) => !onDemandSource(s) || s.residency === 'deferred'
          || onDemand(descriptor, s) || holdsSource(previous.projection, s)));
      const { queries, lazy, summaryCarried } = whole ? { queries: [], lazy: null, summaryCarried: true }
        : planLog(descriptor, previous, invalidations, answer.revisions);
      if (!whole && queries.length === 0 && !previous) throw new Error(`Core log ${descriptor.logId} has no projection sources`);
      plans.push({ descriptor, previous, whole, queries, lazy, summaryCarried });
    }
    const batches = budgetBatches(plans.flatMap((p) => p.queries));

    const fetched = new Map();
    if (batches.length > 0) phaseReport('sources_begin', { batches: batches.length });
    for (const batch of batches) {
      if (epoch !== startEpoch || !coordinator.isCurrentGeneration(token)) return rejected('superseded');
      const sources = await readSourceBatch(batch);
      if (!sources?.accepted) return rejected(sources?.reason && sources.reason !== 'accepted' ? sources.reason : 'metric_rejected');
      if (sources.modelRevision !== answer.revisions.modelRevision) return rejected('model_revision_changed');
      if (!revisionsMatch(answer.revisions)) return rejected('component_revision_changed');
      for (const [query, entry] of answeredEntries(batch, sources.result)) {
        fetched.set(`${query.logHandle}\u0000${query.sourceKind}\u0000${query.key}\u0000${query.levelId ?? ''}`, entry);
      }
      phaseReport('source_batch_done', { queries: batch.length });
    }
    if (batches.length > 0) phaseReport('sources_done');

    const next = new Map();
    for (const plan of plans) {
      if (!coordinator.isCurrentGeneration(token)) return rejected('superseded');
      if (plan.whole) {
        next.set(plan.descriptor.logId, { projection: plan.previous.projection, descriptor: plan.descriptor });
        phaseReport('log_reused', { logId: plan.descriptor.logId });
      } else {
        next.set(plan.descriptor.logId, { projection: buildLog(plan.descriptor, plan.previous, fetched, plan.lazy, plan.summaryCarried), descriptor: plan.descriptor });
        phaseReport('log_built', { logId: plan.descriptor.logId });
      }
    }
    const state = coordinator.snapshotState();
    if (epoch !== startEpoch || state.revisions?.modelRevision !== answer.revisions.modelRevision) return rejected('model_revision_changed');
    if (!revisionsMatch(answer.revisions)) return rejected('component_revision_changed');
    revisions = Object.freeze({ ...answer.revisions });
    commonOrigin = answer.commonOrigin ? Object.freeze({ lat: answer.commonOrigin.lat, lon: answer.commonOrigin.lon }) : null;
    logs = next;
    openLogIds = Object.freeze([...next.keys()].filter((id) => next.get(id).projection.meta?.isOpen !== false).sort());
    for (const [key, entry] of maneuverDetails) {
      const held = [...logs.values()].find((l) => l.projection.logHandle === entry.request.logHandle);
      if (!held || held.projection.auxiliaryResidentIdentity !== entry.request.residentIdentity
        || held.projection.maneuverSummary?.maneuverRevision !== entry.request.maneuverRevision) {
        maneuverDetails.delete(key);
      }
    }
    return Object.freeze({ accepted: true, reason: 'accepted', modelRevision: revisions.modelRevision, openLogIds });
  }

  // Copies the asked columns ({sourceKind, key}) of a log that the store left uncopied, and keeps
  // them copied through later refreshes; a column the log does not have is passed over. Refused
  // when the log is not held or the session moved past the store's copy (the next refresh then
  // copies them).
  async function ensureColumns(logId, requested = []) {
    for (let attempt = 0; attempt < 3; attempt += 1) {
      const entry = logs.get(logId);
      if (!entry) return rejected('log_not_held');
      const late = LATE_COLUMNS.get(entry.projection);
      const missing = [];
      for (const item of requested) {
        const source = (entry.descriptor.metricSources ?? []).find((s) => s.sourceKind === item?.sourceKind && s.key === item?.key);
        if (!source || !onDemandSource(source) || source.residency === 'deferred') continue;
        asked.add(askedId(logId, source));
        if (late && !holdsSource(entry.projection, source) && !missing.includes(source)) missing.push(source);
      }
      if (missing.length === 0) return Object.freeze({ accepted: true, reason: 'accepted' });
      const { projection, descriptor } = entry;
      const startEpoch = epoch;
      const fetched = [];
      const items = missing.map((source, index) => sourceQuery(descriptor, source, `${descriptor.logHandle}:asked:${index}`));
      const sourceOf = new Map(items.map(({ query }, index) => [query.queryId, missing[index]]));
      let moved = false;
      for (const queries of budgetBatches(items)) {
        const sources = await readSourceBatch(queries);
        if (epoch !== startEpoch || logs.get(logId)?.projection !== projection) {
          moved = true;
          break;
        }
        if (!sources?.accepted) return rejected(sources?.reason && sources.reason !== 'accepted' ? sources.reason : 'metric_rejected');
        // The columns are the data of the store's model revision; the other revisions (the selection's ...) move
        // without changing them.
        if (sources.modelRevision !== revisions.modelRevision
          || coordinator.snapshotState().revisions?.modelRevision !== revisions.modelRevision) return rejected('model_revision_changed');
        for (const [query, result] of answeredEntries(queries, sources.result)) fetched.push([sourceOf.get(query.queryId), result]);
      }
      if (moved) continue;
      for (const [source, result] of fetched) {
        const what = `Core log ${descriptor.logId} source ${source.sourceKind}/${source.key}`;
        late[GROUP_OF_KIND[source.sourceKind]].set(source.key, copiedSource(source, result, descriptor.length, what));
      }
      return Object.freeze({ accepted: true, reason: 'accepted' });
    }
    return rejected('superseded');
  }

  // Asks for columns ({sourceKind, key}) of every log, held now or later, for a reader that draws
  // without waiting: they are copied for the held logs and kept copied through later refreshes.
  // The promise of the copy's answer (accepted when every held log's was, a bad answer refused
  // with its message); null when they were asked already at the store's model revision, so a
  // reader that finds them missing asks once a revision.
  function askColumns(requested = []) {
    const items = requested.filter((item) => ON_DEMAND_KINDS.has(item?.sourceKind) && typeof item?.key === 'string');
    const fresh = items.filter((item) => askedEverywhere.get(everywhereId(item)) !== revisions.modelRevision);
    if (fresh.length === 0) return null;
    for (const item of fresh) askedEverywhere.set(everywhereId(item), revisions.modelRevision);
    return Promise.all([...logs.keys()].map((logId) => ensureColumns(logId, items))).then((answers) => {
      const refused = answers.find((answer) => !answer.accepted);
      return refused ?? Object.freeze({ accepted: true, reason: 'accepted' });
    }, (error) => rejected('source_unreadable', { message: String(error?.message ?? error) }));
  }

  function clear() {
    epoch += 1;
    const releasedLogCount = logs.size;
    revisions = Object.freeze({ modelRevision: 0 });
    commonOrigin = null;
    openLogIds = Object.freeze([]);
    logs = new Map();
    maneuverDetails.clear();
    asked.clear();
    askedEverywhere.clear();
    return Object.freeze({ cleared: true, releasedLogCount });
  }

  function detailRequest({ logId, kind, types = [], fromTsMs = null, toTsMs = null, offset = 0, limit = null, sailGpFilter = null } = {}) {
    const projection = logs.get(logId)?.projection;
    const summary = projection?.maneuverSummary;
    if (!summary) return { refusal: rejected('summary_unavailable', { ready: false }) };
    if (!DETAIL_KINDS.has(kind)) throw new Error(`Unknown maneuver detail kind ${kind}`);
    const cleanTypes = [...new Set(types.map((t) => String(t).trim().toLowerCase()).filter(Boolean))].sort();
    for (const bound of [fromTsMs, toTsMs]) {
      if (bound !== null && !Number.isFinite(bound)) throw new Error('Maneuver detail bounds must be finite');
    }
    if (fromTsMs !== null && toTsMs !== null && fromTsMs > toTsMs) throw new Error('Maneuver detail bounds are reversed');
    let pageLimit = limit;
    if (kind === 'diagnostics') {
      pageLimit = limit === null || limit === undefined || limit === 0 ? 200 : limit;
      if (!Number.isSafeInteger(pageLimit) || pageLimit < 1 || pageLimit > 1000) throw new Error('Maneuver diagnostics limit must be 1 to 1000');
    }
    // Without a page size or SailGP filter the request leaves them out: the core's defaults apply.
    const request = {
      contractName: 'TillerwiseManeuverDetailReadRequest', contractVersion: 1,
      logHandle: summary.logHandle, residentIdentity: summary.residentIdentity ?? projection.auxiliaryResidentIdentity,
      maneuverRevision: summary.maneuverRevision, kind, types: cleanTypes, fromTsMs, toTsMs, offset,
      ...(pageLimit === null || pageLimit === undefined ? {} : { limit: pageLimit }),
      ...(sailGpFilter === null || sailGpFilter === undefined ? {} : { sailGpFilter }),
    };
    const key = [1, request.logHandle, request.residentIdentity, request.maneuverRevision, kind, cleanTypes.join(','), fromTsMs, toTsMs,
      offset, pageLimit, JSON.stringify(sailGpFilter ?? null)].join('|');
    return { request, key };
  }

  async function prepareManeuverDetail(args) {
    const { request, key, refusal } = detailRequest(args);
    if (refusal) return refusal;
    if (maneuverDetails.has(key)) return Object.freeze({ ready: true, reason: 'prepared', detail: maneuverDetails.get(key).detail });
    const startEpoch = epoch;
    const pages = [];
    let offset = request.offset ?? 0;
    let total = null;
    for (;;) {
      const read = await coordinator.readManeuverDetailV1({ ...request, offset });
      if (epoch !== startEpoch) return rejected('superseded', { ready: false });
      if (!read?.accepted) return rejected(read?.reason ?? 'detail_rejected', { ready: false });
      const page = read.result;
      if (page?.logHandle !== undefined && page.logHandle !== request.logHandle) return rejected('superseded', { ready: false });
      if (total !== null && page.total !== total) throw new Error('Maneuver detail total changed between pages');
      total = page.total ?? null;
      pages.push(page);
      const next = page.nextOffset;
      if (request.kind === 'diagnostics' || next === null || next === undefined) break;
      if (!(next > offset) || (total !== null && next > total)) throw new Error('Maneuver detail next offset does not advance');
      offset = next;
    }
    const detail = deepFreeze({ ...pages[0], items: pages.flatMap((p) => p.items ?? p.events ?? []), pageCount: pages.length });
    maneuverDetails.set(key, { request, detail });
    return Object.freeze({ ready: true, reason: 'prepared', detail });
  }

  function getManeuverDetail(args) {
    const { key, refusal } = detailRequest(args);
    if (refusal) return refusal;
    const held = maneuverDetails.get(key);
    return held ? Object.freeze({ ready: true, reason: 'prepared', detail: held.detail })
      : Object.freeze({ ready: false, reason: 'detail_unprepared' });
  }

  const projectionOf = (logId) => logs.get(logId)?.projection ?? emptyLogProjection;

  return Object.freeze({
    refresh,
    ensureColumns,
    askColumns,
    clear,
    get: projectionOf,
    getMeta: (logId) => projectionOf(logId)?.meta ?? null,
    listMetricSourceDescriptors: (logId) => Object.freeze([...(logs.get(logId)?.descriptor?.metricSources ?? [])]),
    getSubsetSeries: (logId, key) => projectionOf(logId)?.subsets?.[key] ?? null,
    hasSubsetSeries: (logId, key) => Boolean(projectionOf(logId)?.subsets?.[key]),
    getMultiscaleLevel: (logId, key, levelId) => projectionOf(logId)?.multiscale?.values?.[key]?.levels?.[levelId] ?? null,
    listMultiscaleLevelIds: (logId, key) => Object.keys(projectionOf(logId)?.multiscale?.values?.[key]?.levels ?? {}).sort(),
    listMultiscaleValueKeys: (logId) => Object.keys(projectionOf(logId)?.multiscale?.values ?? {}).sort(),
    getDerivedRevision: (logId) => projectionOf(logId)?.derivedRevision ?? 0,
    getOpenLogIds: () => openLogIds,
    getAllLogIds: () => Object.freeze([...logs.keys()].sort()),
    listOpenLeanLogs: () => Object.freeze(openLogIds.map((id) => projectionOf(id))),
    getProjectionRevision: () => revisions.modelRevision,
    getRevisionSnapshot: () => revisions,
    getCommonOrigin: () => commonOrigin,
    getManeuverDetail,
    prepareManeuverDetail,
  });
}
