// The page's cross-log comparison: the packed kernel request built from the open logs'
// columns, the answer turned back into seven float32 series per log, and the three transports
// (the in-page WebAssembly kernel, the desktop's native command, the resident session's
// detached operation in a WebAssembly worker) with the router that tries them in order.

export const CROSSLOG_OUTPUT_KEYS = Object.freeze(['toturn', 'currentlegsailed', 'vmc', 'dtl', 'ttl', 'leader', 'rank']);
export const CROSSLOG_KERNEL_REVISION = 'crosslog_interpolated_progress_v3';
export const CROSSLOG_PROFILE_SCHEMA_VERSION = 3;

// Trimmed, lower-cased; every run of characters other than a-z, 0-9 and "_" becomes one "_".
export function cleanCrossLogKey(value) {
  return String(value ?? '').trim().toLowerCase().replace(/[^a-z0-9_]+/g, '_');
}

// A response from a kernel build this page understands.
export function isExpectedCrossLogKernel(profile) {
  return Number(profile?.profileSchemaVersion) >= CROSSLOG_PROFILE_SCHEMA_VERSION &&
    profile?.kernelRevision === CROSSLOG_KERNEL_REVISION;
}

const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const hasLength = (value) => value != null && typeof value.length === 'number';

export function createCrossLogTransportRuntime(deps = {}) {
  const transport = deps.packedTransport;
  if (!transport || typeof transport.createPacker !== 'function' || typeof transport.appendColumn !== 'function') {
    throw new Error('Packed native transport runtime is unavailable');
  }
  const nowMs = () => {
    const value = deps.platformServices?.profiler?.now?.() ?? deps.nowMs?.();
    return typeof value === 'number' && Number.isFinite(value) ? value : 0;
  };

  function seriesParts(series) {
    const idx = series?.idx;
    const val = series?.val;
    if (!hasLength(idx) || !hasLength(val) || val.length < idx.length) return null;
    const outIdx = new Int32Array(idx.length);
    for (let i = 0; i < idx.length; i += 1) outIdx[i] = Math.round(Number(idx[i]));
    const outVal = new Float32Array(idx.length);
    for (let i = 0; i < idx.length; i += 1) {
      const v = Number(val[i]);
      outVal[i] = Number.isFinite(v) ? v : NaN;
    }
    return { idx: outIdx, val: outVal };
  }

  // `entries`: log id -> {length, ts, x, y, updistabs, leg {idx, val}, legKind {idx, val},
  // isRaceLog, raceStartTime}. Returns {request, packMs} or null when no log is usable.
  function prepareCrossLogRequest(args = {}) {
    const started = nowMs();
    const openLogIds = Array.isArray(args.openLogIds) ? args.openLogIds.map(String) : [];
    const entries = args.entries ?? {};
    const packer = transport.createPacker();
    const append = (values, logId, name) =>
      transport.appendColumn(packer, values, `${logId}.${name}`, { cleanKey: cleanCrossLogKey });
    const out = [];
    for (const logId of openLogIds) {
      const entry = entries instanceof Map ? entries.get(logId) : entries[logId];
      const length = Number(entry?.length);
      if (!entry || !Number.isInteger(length) || length <= 0) continue;
      if (!hasLength(entry.ts) || entry.ts.length < length || !hasLength(entry.updistabs) ||
        entry.updistabs.length < length) continue;
      const dense = (values) => (hasLength(values) && values.length >= length ? values : new Float32Array(length).fill(NaN));
      const record = {
        logId,
        length,
        ts: append(entry.ts, logId, 'ts'),
        x: append(dense(entry.x), logId, 'x'),
        y: append(dense(entry.y), logId, 'y'),
        updistabs: append(entry.updistabs, logId, 'updistabs'),
        isRaceLog: entry.isRaceLog === true,
        raceStartTime: finiteOrNull(entry.raceStartTime),
      };
      for (const [name, field, source] of [['leg', 'legSeries', entry.leg], ['leg_kind', 'legKindSeries', entry.legKind]]) {
        const parts = seriesParts(source);
        if (!parts) continue;
        record[field] = {
          idx: append(parts.idx, logId, `${name}.idx`),
          val: append(parts.val, logId, `${name}.val`),
        };
      }
      out.push(record);
    }
    if (out.length === 0) return null;
    const request = {
      entries: out,
      openLogIds,
      crossLogOpenLogIds: Array.isArray(args.crossLogOpenLogIds) ? args.crossLogOpenLogIds.map(String) : openLogIds,
      detailedProfiling: args.detailedProfiling === true,
      packedBytes: transport.finishPackedBytes(packer),
    };
    if (typeof args.maxGapMs === 'number' && Number.isFinite(args.maxGapMs)) request.maxGapMs = args.maxGapMs;
    return { request, packMs: Math.max(0, nowMs() - started) };
  }

  // Map log id -> {toturn, ..., rank} as Float32Array, with the merged profile.
  function rehydrateCrossLogResponse(response, prepared, timings = {}) {
    const started = nowMs();
    const bytes = transport.toUint8Array(response?.packedBytes);
    const series = new Map();
    for (const output of response?.outputs ?? []) {
      const logId = String(output?.logId ?? '');
      if (!logId) continue;
      const columns = {};
      for (const key of CROSSLOG_OUTPUT_KEYS) {
        const ref = output?.[key];
        const offset = Number(ref?.bytes?.offset);
        const byteLength = Number(ref?.bytes?.byteLength);
        const inside = Number.isInteger(offset) && Number.isInteger(byteLength) && offset >= 0 && byteLength >= 0 &&
          offset + byteLength <= bytes.length && byteLength % 4 === 0;
        columns[key] = inside ? new Float32Array(bytes.slice(offset, offset + byteLength).buffer) : new Float32Array(0);
      }
      series.set(logId, columns);
    }
    const parts = {
      packMs: prepared?.packMs ?? 0,
      marshalBytesMs: timings.marshalBytesMs ?? 0,
      invokeMs: timings.invokeMs ?? 0,
      rehydrateMs: Math.max(0, nowMs() - started),
      transportMetadataMs: timings.transportMetadataMs ?? 0,
      transportDecodeMs: timings.transportDecodeMs ?? 0,
    };
    const profile = {
      ...(response?.profile ?? {}),
      ...parts,
      totalWithIpcMs: Object.values(parts).reduce((sum, value) => sum + value, 0),
      native: true,
      backend: timings.backend ?? 'unknown',
    };
    return { series, profile };
  }

  return {
    nowMs,
    prepareCrossLogRequest,
    rehydrateCrossLogResponse,
    requestWithoutPackedBytes: (request) => transport.requestWithoutPackedBytes(request),
    toUint8Array: (value) => transport.toUint8Array(value),
  };
}

const warnOnce = (deps) => {
  let warned = false;
  return (message) => {
    if (warned) return;
    warned = true;
    deps.logDebug?.(message, 'WARN');
  };
};

// The desktop's native kernel (IPC command compute_crosslog_derived_packed, no session). The
// bytes go as a typed array; a bridge that refuses them gets a plain array of numbers from then on.
export function createDesktopCrossLogRuntime(deps = {}) {
  const runtime = deps.transportRuntime;
  const native = deps.nativeCalculations;
  const warn = warnOnce(deps);
  let plainArrays = false;

  const isSupported = () => typeof native?.computeCrossLogDerivedPacked === 'function' && runtime != null;

  async function compute(args = {}) {
    if (!isSupported()) return null;
    const prepared = runtime.prepareCrossLogRequest(args);
    if (!prepared) return null;
    const call = async (plain) => {
      const marshal = runtime.nowMs();
      const bytes = runtime.toUint8Array(prepared.request.packedBytes);
      const request = { ...prepared.request, packedBytes: plain ? Array.from(bytes) : bytes };
      const marshalBytesMs = Math.max(0, runtime.nowMs() - marshal);
      const invoke = runtime.nowMs();
      const answer = await native.computeCrossLogDerivedPacked(request);
      return { answer, marshalBytesMs, invokeMs: Math.max(0, runtime.nowMs() - invoke) };
    };
    let result;
    if (plainArrays) {
      result = await call(true);
    } else {
      try {
        result = await call(false);
      } catch {
        result = await call(true);
        plainArrays = true;
      }
    }
    const response = typeof result.answer === 'string' ? JSON.parse(result.answer) : result.answer;
    if (!isExpectedCrossLogKernel(response?.profile)) {
      warn('Desktop cross-log kernel is stale');
      return null;
    }
    const out = runtime.rehydrateCrossLogResponse(response, prepared, { ...result, backend: 'desktop' });
    if (out.series.size === 0) {
      warn('Desktop cross-log kernel returned no outputs');
      return null;
    }
    return out;
  }

  return { isSupported, compute, usesPlainArrays: () => plainArrays };
}

async function defaultCrossLogModuleLoader() {
  return import('../../wasm/tillerwise/tillerwise_wasm.js');
}

// The WebAssembly kernel: directly through the module's export, or, when `sessionTransport` is
// given (the resident session in a worker), through its detached operation with the session
// context. A decode failure or a stale kernel switches the transport off for good.
export function createWasmCrossLogRuntime(deps = {}) {
  const runtime = deps.transportRuntime;
  const session = deps.sessionTransport ?? null;
  const warn = warnOnce(deps);
  let off = false;
  let loading = null;

  const switchOff = (message) => {
    off = true;
    warn(message);
    return null;
  };

  function isSupported() {
    if (!runtime || off) return false;
    if (session) return typeof session.crosslogPacked === 'function';
    return deps.module != null || typeof globalThis.WebAssembly === 'object';
  }

  function loadModule() {
    if (!loading) {
      loading = (async () => {
        const module = deps.module ?? (await (deps.loadModule ?? deps.wasmLoader?.load ?? defaultCrossLogModuleLoader)());
        if (typeof module?.default === 'function') await module.default();
        else if (typeof module?.init === 'function') await module.init();
        return module;
      })();
    }
    return loading;
  }

  const sameContext = (a, b) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

  async function compute(args = {}) {
    if (!isSupported()) return null;
    const prepared = runtime.prepareCrossLogRequest(args);
    if (!prepared) return null;
    const bytes = runtime.toUint8Array(prepared.request.packedBytes);
    const body = runtime.requestWithoutPackedBytes(prepared.request);
    let answer;
    const invoke = runtime.nowMs();
    if (session) {
      const context = deps.readSessionContext?.() ?? null;
      const text = JSON.stringify({ ...body, sessionContext: context, forceFreshTimeline: args.forceFreshTimeline === true });
      if (args.isCancelled?.() === true || !sameContext(context, deps.readSessionContext?.() ?? null)) return null;
      try {
        answer = await session.crosslogPacked(text, bytes);
      } catch (error) {
        if (/Crosslog (session envelope|detached result)/.test(String(error?.message ?? ''))) {
          return switchOff(`WASM cross-log session transport failed (${error.message})`);
        }
        throw error;
      }
      if (args.isCancelled?.() === true || !sameContext(context, deps.readSessionContext?.() ?? null)) return null;
    } else {
      let module;
      try {
        module = await loadModule();
      } catch (error) {
        return switchOff(`WASM cross-log runtime unavailable (${error?.message ?? error})`);
      }
      if (typeof module?.compute_crosslog_derived_packed_direct !== 'function') {
        return switchOff('WASM cross-log runtime missing direct compute export');
      }
      answer = module.compute_crosslog_derived_packed_direct(JSON.stringify(body), bytes);
    }
    const invokeMs = Math.max(0, runtime.nowMs() - invoke);
    const decode = runtime.nowMs();
    let response;
    try {
      response = { ...JSON.parse(answer.responseJson), packedBytes: answer.packedBytes };
    } catch (error) {
      return switchOff(`WASM cross-log response could not be decoded (${error?.message ?? error})`);
    }
    if (!isExpectedCrossLogKernel(response.profile)) return switchOff('WASM cross-log kernel is stale');
    return runtime.rehydrateCrossLogResponse(response, prepared, {
      invokeMs,
      transportDecodeMs: Math.max(0, runtime.nowMs() - decode),
      backend: session ? 'wasm-session' : 'wasm',
    });
  }

  return { isSupported, compute };
}

// With a worker session only its WebAssembly transport is used; otherwise the in-page kernel,
// then the desktop command, each when supported; the first result that is a map wins.
export function createCrossLogTransportRouter(deps = {}) {
  const log = (message) => deps.logDebug?.(message, 'WARN');
  async function compute(args = {}) {
    if (deps.workerSession) return deps.workerSession.compute(args);
    const attempts = [];
    for (const [name, transport] of [['wasm', deps.wasm], ['desktop', deps.desktop]]) {
      if (!transport?.isSupported?.()) continue;
      try {
        const result = await transport.compute(args);
        attempts.push({ transport: name, ok: result?.series instanceof Map });
        if (result?.series instanceof Map) {
          result.profile = { ...(result.profile ?? {}), router: true, attempts };
          return result;
        }
        log(`Cross-log ${name} transport returned nothing`);
      } catch (error) {
        attempts.push({ transport: name, ok: false, error: String(error?.message ?? error) });
        log(`Cross-log ${name} transport failed: ${error?.message ?? error}`);
      }
    }
    return null;
  }
  return { compute };
}
