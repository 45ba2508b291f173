// The wind base columns of one page log computed by the in-page WebAssembly build of the core:
// the transport packs the log's input columns into one payload with a JSON request and turns
// the answer back into named float32 arrays; the runtime loads the module and makes the call.

const PAIR_KEYS = ['portKey', 'stbdKey', 'wwKey', 'lwKey'];
const COURSE_KEYS = ['cog', 'gps_cog_deg', 'heading_deg', 'heading', 'hdg', 'hdgtrue'];

// Trimmed, lower-cased; every run of characters other than a-z, 0-9 and "_" becomes one "_".
export function cleanWindKey(value) {
  return String(value ?? '').trim().toLowerCase().replace(/[^a-z0-9_]+/g, '_');
}

const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

function isSailGpIdentityLog(leanLog) {
  const meta = leanLog?.metadata ?? leanLog?.meta ?? {};
  if (meta.isSailGpCsv === true) return true;
  return String(meta.sourceType ?? '').trim().toLowerCase() === 'influx';
}

export function createWindBaseTransportRuntime(deps = {}) {
  const sourceUtils = deps.portstarboardSourceUtils;
  if (typeof sourceUtils?.resolveSailGpPortStarboardSource !== 'function') {
    throw new Error('Wind base transport requires the Core port/starboard source policy');
  }
  const transport = deps.packedTransport;
  if (!transport || typeof transport.createPacker !== 'function' || typeof transport.appendColumn !== 'function') {
    throw new Error('Packed native transport runtime is unavailable');
  }
  const getValueColumn = typeof deps.getValueColumn === 'function' ? deps.getValueColumn : null;
  const nowMs = () => {
    const value = deps.platformServices?.profiler?.now?.();
    return typeof value === 'number' && Number.isFinite(value) ? value : 0;
  };
  const cleanKey = cleanWindKey;
  const toUint8Array = (value) => transport.toUint8Array(value);
  const requestWithoutPackedBytes = (request) => transport.requestWithoutPackedBytes(request);

  function column(leanLog, key) {
    const values = getValueColumn(leanLog, key);
    return values && typeof values.length === 'number' && values.length > 0 ? values : null;
  }

  function prepareWindBaseRequest(args = {}) {
    const started = nowMs();
    const { leanLog } = args;
    const rowCount = Number(leanLog?.length);
    if (!getValueColumn || !Number.isInteger(rowCount) || rowCount <= 0) return null;
    const ts = column(leanLog, 'ts');
    const x = column(leanLog, 'x');
    const y = column(leanLog, 'y');
    if (!ts || !x || !y) return null;

    const packer = transport.createPacker();
    const append = (values, key) => transport.appendColumn(packer, values, key, { cleanKey });
    const coreColumns = { ts: append(ts, 'ts'), x: append(x, 'x'), y: append(y, 'y') };
    const optionalColumns = { sog: null, cog: null, sailGpSide: null, heel: null, heelDeg: null };
    const sog = column(leanLog, 'sog');
    if (sog) optionalColumns.sog = append(sog, 'sog');
    for (const key of COURSE_KEYS) {
      const course = column(leanLog, key);
      if (course) {
        optionalColumns.cog = append(course, key);
        break;
      }
    }
    const heel = column(leanLog, 'heel');
    if (heel) optionalColumns.heel = append(heel, 'heel');
    const heelDeg = column(leanLog, 'heel_deg');
    if (heelDeg) optionalColumns.heelDeg = append(heelDeg, 'heel_deg');

    const isSailGpIdentity = isSailGpIdentityLog(leanLog);
    if (isSailGpIdentity) {
      const source = cleanKey(sourceUtils.resolveSailGpPortStarboardSource(args));
      if (source && source !== 'atw') {
        const side = column(leanLog, source);
        if (side) optionalColumns.sailGpSide = append(side, source);
      }
    }

    const computed = (key) => ({ key, type: 'float32', bytes: { offset: 0, byteLength: 0 }, length: rowCount });
    const windwardColumns = [];
    for (const raw of args.pointModeWindwardKeys ?? []) {
      const key = cleanKey(raw);
      if (!key || key === 'heel' || key === 'heel_deg') continue;
      if (key === 'atw') {
        windwardColumns.push(computed('atw'));
        continue;
      }
      const values = column(leanLog, key);
      if (values) windwardColumns.push(append(values, key));
    }
    const legwiseColumns = [];
    for (const raw of args.pointModeLegwiseKeys ?? []) {
      const key = cleanKey(raw);
      if (!key) continue;
      if (key === 'vmg') {
        legwiseColumns.push(computed('vmg'));
        continue;
      }
      const values = column(leanLog, key);
      if (values) legwiseColumns.push(append(values, key));
    }
    const portstarboardPairs = [];
    for (const pair of args.portstarboardPairs ?? []) {
      const keys = Object.fromEntries(PAIR_KEYS.map((name) => [name, cleanKey(pair?.[name])]));
      if (PAIR_KEYS.every((name) => !keys[name])) continue;
      const port = keys.portKey ? column(leanLog, keys.portKey) : null;
      const stbd = keys.stbdKey ? column(leanLog, keys.stbdKey) : null;
      portstarboardPairs.push({
        ...keys,
        port: port ? append(port, keys.portKey) : null,
        stbd: stbd ? append(stbd, keys.stbdKey) : null,
      });
    }

    const upRefY = finiteOrNull(args.upRefY);
    const request = {
      rowCount,
      windDeg: typeof args.windDeg === 'number' && !Number.isNaN(args.windDeg) ? args.windDeg : 0,
      upRefY,
      isSailGpIdentity,
      updistabsChangesMinPeak: finiteOrNull(args.updistabsChangesMinPeak),
      updistabsChangesMinTimeMs: finiteOrNull(args.updistabsChangesMinTimeMs),
      updistabsChangesFrequency: finiteOrNull(args.updistabsChangesFrequency),
      coreColumns,
      optionalColumns,
      windwardColumns,
      legwiseColumns,
      portstarboardPairs,
      packedBytes: transport.finishPackedBytes(packer),
    };
    return { request, payload: request.packedBytes, rowCount, upRefY, packMs: Math.max(0, nowMs() - started) };
  }

  // The prepared request with its payload as a plain array of byte values (for transports that
  // carry bytes inside JSON).
  function requestWithArrayBytes(prepared) {
    const started = nowMs();
    const request = { ...prepared.request, packedBytes: Array.from(toUint8Array(prepared.request.packedBytes)) };
    return { request, marshalBytesMs: Math.max(0, nowMs() - started) };
  }

  function rehydrateWindBaseResponse(response, prepared, timings = {}) {
    const started = nowMs();
    const bytes = toUint8Array(response.packedBytes);
    const columns = {};
    for (const entry of response.columns ?? []) {
      const key = cleanKey(entry?.key);
      if (!key) continue;
      const offset = Number(entry?.bytes?.offset);
      const byteLength = Number(entry?.bytes?.byteLength);
      const inside = Number.isInteger(offset) && Number.isInteger(byteLength) && offset >= 0 && byteLength >= 0 &&
        offset + byteLength <= bytes.length && byteLength % 4 === 0;
      columns[key] = inside ? new Float32Array(bytes.slice(offset, offset + byteLength).buffer) : new Float32Array(0);
    }
    const rehydrateMs = Math.max(0, nowMs() - started);
    const parts = {
      packMs: prepared?.packMs ?? 0,
      marshalBytesMs: timings.marshalBytesMs ?? 0,
      invokeMs: timings.invokeMs ?? 0,
      rehydrateMs,
      transportMetadataMs: timings.transportMetadataMs ?? 0,
      transportDecodeMs: timings.transportDecodeMs ?? 0,
    };
    const profile = {
      ...(response.profile ?? {}),
      native: true,
      backend: 'wasm',
      abi: 'direct',
      ...parts,
      totalWithIpcMs: Object.values(parts).reduce((sum, value) => sum + value, 0),
    };
    return { columns, count: response.rowCount, upRefY: prepared?.upRefY ?? null, debug: response.debug ?? {}, profile };
  }

  return {
    cleanKey,
    nowMs,
    prepareWindBaseRequest,
    requestWithArrayBytes,
    requestWithoutPackedBytes,
    rehydrateWindBaseResponse,
    toUint8Array,
  };
}

async function defaultModuleLoader() {
  const module = await import('../../wasm/tillerwise/tillerwise_wasm.js');
  return module;
}

// {isSupported, computeWindBaseForLog}; `deps` may inject `module`, `loadModule` (or the page's
// shared `wasmLoader`), `logDebug` and the transport's own dependencies (or a `transport`).
export function createWasmWindBaseRuntime(deps = {}) {
  let transport = deps.transport ?? null;
  if (!transport) {
    try {
      transport = createWindBaseTransportRuntime(deps);
    } catch {
      transport = null;
    }
  }
  let unsupported = false;
  let warned = false;
  let loading = null;
  const log = (message, level = 'WARN') => {
    if (warned) return;
    warned = true;
    if (typeof deps.logDebug === 'function') deps.logDebug(message, level);
  };
  const fail = (message) => {
    unsupported = true;
    log(message);
    return null;
  };

  function isSupported() {
    if (!transport || unsupported) return false;
    return deps.module != null || typeof globalThis.WebAssembly === 'object';
  }

  function loadModule() {
    if (!loading) {
      loading = (async () => {
        const loader = deps.loadModule ?? deps.wasmLoader?.load ?? defaultModuleLoader;
        const module = deps.module ?? (await loader());
        if (typeof module?.default === 'function') await module.default();
        else if (typeof module?.init === 'function') await module.init();
        return module;
      })();
    }
    return loading;
  }

  async function computeWindBaseForLog(args = {}) {
    if (!isSupported()) return null;
    const prepared = transport.prepareWindBaseRequest(args);
    if (!prepared) return null;
    let module;
    try {
      module = await loadModule();
    } catch (error) {
      return fail(`WASM wind base runtime unavailable (${error?.message ?? error})`);
    }
    if (unsupported) return null;
    if (typeof module?.compute_wind_base_columns_packed_direct !== 'function') {
      return fail('WASM wind base runtime missing direct compute export');
    }
    const t0 = transport.nowMs();
    const requestJson = JSON.stringify(transport.requestWithoutPackedBytes(prepared.request));
    const t1 = transport.nowMs();
    let response;
    try {
      response = module.compute_wind_base_columns_packed_direct(requestJson, prepared.payload);
    } catch (error) {
      return fail(`WASM wind base compute failed (${error?.message ?? error})`);
    }
    const t2 = transport.nowMs();
    try {
      let decoded;
      try {
        const rowCount = Number(response.rowCount);
        decoded = {
          columns: JSON.parse(response.columnsJson ?? '[]'),
          debug: JSON.parse(response.debugJson ?? '{}'),
          profile: JSON.parse(response.profileJson ?? '{}'),
          rowCount: Number.isFinite(rowCount) && rowCount > 0 ? rowCount : prepared.rowCount,
          packedBytes: transport.toUint8Array(response.packedBytes),
        };
      } catch (error) {
        return fail(`WASM wind base response decode failed (${error?.message ?? error})`);
      }
      const t3 = transport.nowMs();
      // Rehydrated (copied out) before the response, whose bytes may be module memory, is freed.
      return transport.rehydrateWindBaseResponse(decoded, prepared, {
        marshalBytesMs: 0,
        invokeMs: Math.max(0, t2 - t1),
        transportMetadataMs: Math.max(0, t1 - t0),
        transportDecodeMs: Math.max(0, t3 - t2),
      });
    } finally {
      response?.free?.();
    }
  }

  return { isSupported, computeWindBaseForLog };
}
