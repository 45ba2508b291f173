import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  cleanWindKey,
  createWasmWindBaseRuntime,
  createWindBaseTransportRuntime,
} from '../../js/services/transport/wind-base-wasm-runtime.js';

// A packed transport with the page's interface: raw bytes of typed arrays, plain arrays as float64.
function fakePackedTransport() {
  const kind = (values) => (values instanceof Float32Array ? 'float32' : values instanceof Int32Array ? 'int32'
    : values instanceof Uint8Array ? 'uint8' : 'float64');
  const toUint8Array = (value) => {
    if (value instanceof Uint8Array) return value;
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (Array.isArray(value)) return Uint8Array.from(value);
    return new Uint8Array(0);
  };
  return {
    createPacker: () => ({ parts: [], length: 0 }),
    appendColumn(packer, values, key, options) {
      const typed = ArrayBuffer.isView(values) ? values : Float64Array.from(values);
      const bytes = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
      const descriptor = { type: kind(values), bytes: { offset: packer.length, byteLength: bytes.length }, length: values.length,
        key: options.cleanKey(key) };
      packer.parts.push(bytes);
      packer.length += bytes.length;
      return descriptor;
    },
    finishPackedBytes(packer) {
      const out = new Uint8Array(packer.length);
      let at = 0;
      for (const part of packer.parts) { out.set(part, at); at += part.length; }
      return out;
    },
    requestWithoutPackedBytes: ({ packedBytes, ...rest }) => rest,
    toUint8Array,
  };
}

const baseDeps = (columns, extra = {}) => ({
  getValueColumn: (log, key) => log.columns[key] ?? null,
  portstarboardSourceUtils: { resolveSailGpPortStarboardSource: () => 'twa_sgp_deg' },
  packedTransport: fakePackedTransport(),
  ...extra,
});

const log = (columns, metadata = {}) => ({ length: columns.ts?.length ?? 0, columns, metadata });

test('key cleaning and the factory requirements', () => {
  assert.equal(cleanWindKey('  Heel Deg (Port) '), 'heel_deg_port_');
  assert.equal(cleanWindKey('A__b'), 'a__b');
  assert.throws(() => createWindBaseTransportRuntime({ packedTransport: fakePackedTransport() }),
    { message: 'Wind base transport requires the Core port/starboard source policy' });
  assert.throws(() => createWindBaseTransportRuntime({ portstarboardSourceUtils: { resolveSailGpPortStarboardSource() {} } }),
    { message: 'Packed native transport runtime is unavailable' });
});

test('request preparation follows the log and the key lists', () => {
  const transport = createWindBaseTransportRuntime(baseDeps());
  assert.equal(transport.prepareWindBaseRequest({ leanLog: log({ ts: [1, 2], y: [0, 1] }) }), null);
  assert.equal(transport.prepareWindBaseRequest({ leanLog: { length: 0, columns: {} } }), null);
  const columns = {
    ts: [0, 1000], x: new Float32Array([1, 2]), y: [3, 4], hdgtrue: [10, 20], heel_deg: new Int32Array([5, 6]),
    rudder: [1, 1], twa_sgp_deg: [1, -1], rake_p: [7, 8],
  };
  const prepared = transport.prepareWindBaseRequest({
    leanLog: log(columns, { sourceType: ' Influx ' }),
    windDeg: 'north',
    upRefY: NaN,
    pointModeWindwardKeys: [' Heel ', 'heel_deg ', 'ATW', 'rudder', 'absent'],
    pointModeLegwiseKeys: ['vmg', 'rudder', ''],
    portstarboardPairs: [{ portKey: 'Rake_P', stbdKey: 'rake_s', wwKey: 'rake_ww', lwKey: 'rake_lw' }, {}],
    updistabsChangesFrequency: 4,
  });
  const r = prepared.request;
  assert.equal(r.windDeg, 0);
  assert.equal(r.upRefY, null);
  assert.equal(r.updistabsChangesFrequency, 4);
  assert.equal(r.updistabsChangesMinPeak, null);
  assert.equal(r.isSailGpIdentity, true);
  assert.equal(r.optionalColumns.cog.key, 'hdgtrue');
  assert.equal(r.optionalColumns.heelDeg.type, 'int32');
  assert.equal(r.optionalColumns.sog, null);
  assert.equal(r.optionalColumns.sailGpSide.key, 'twa_sgp_deg');
  assert.deepEqual(r.windwardColumns.map((c) => c.key), ['atw', 'rudder']);
  assert.deepEqual(r.windwardColumns[0], { key: 'atw', type: 'float32', bytes: { offset: 0, byteLength: 0 }, length: 2 });
  assert.deepEqual(r.legwiseColumns.map((c) => c.key), ['vmg', 'rudder']);
  assert.equal(r.portstarboardPairs.length, 1);
  assert.equal(r.portstarboardPairs[0].port.key, 'rake_p');
  assert.equal(r.portstarboardPairs[0].stbd, null);
  assert.deepEqual(r.coreColumns.x, { type: 'float32', bytes: { offset: 16, byteLength: 8 }, length: 2, key: 'x' });
  assert.equal(prepared.payload.length, r.portstarboardPairs[0].port.bytes.offset + 16);
  // A source naming "atw" sends no side column.
  const atwDeps = baseDeps();
  atwDeps.portstarboardSourceUtils = { resolveSailGpPortStarboardSource: () => 'atw' };
  const atw = createWindBaseTransportRuntime(atwDeps).prepareWindBaseRequest({
    leanLog: log({ ...columns, atw: [1, 1] }, { isSailGpCsv: true }),
  });
  assert.equal(atw.request.optionalColumns.sailGpSide, null);
  assert.deepEqual(transport.requestWithArrayBytes({ request: { packedBytes: new Uint8Array([1, 2]) } }).request.packedBytes,
    [1, 2]);
});

function fakeModule(calls, answer) {
  return {
    compute_wind_base_columns_packed_direct(json, payload) {
      calls.push({ request: JSON.parse(json), payload });
      return answer(JSON.parse(json));
    },
  };
}

function packedAnswer(columns) {
  const bytes = new Uint8Array(columns.reduce((n, [, values]) => n + 4 * values.length, 0));
  const directory = [];
  let at = 0;
  for (const [key, values] of columns) {
    bytes.set(new Uint8Array(Float32Array.from(values).buffer), at);
    directory.push({ key, bytes: { offset: at, byteLength: 4 * values.length } });
    at += 4 * values.length;
  }
  let freed = 0;
  return {
    rowCount: 2,
    columnsJson: JSON.stringify(directory),
    debugJson: '{"tackPortCount":1}',
    profileJson: '{"totalMs":3,"native":true}',
    packedBytes: bytes,
    free: () => { freed += 1; },
    get freed() { return freed; },
  };
}

test('the WebAssembly call: request without payload, columns rehydrated, profile extended', async () => {
  const calls = [];
  let response;
  const module = fakeModule(calls, () => (response = packedAnswer([['atw', [45, -45]], ['Bad Key', [1, 2]], ['', [0]]])));
  const runtime = createWasmWindBaseRuntime(baseDeps({}, { module }));
  assert.equal(runtime.isSupported(), true);
  assert.equal(await runtime.computeWindBaseForLog({ leanLog: log({ ts: [1], y: [1] }) }), null);
  assert.equal(calls.length, 0);
  const out = await runtime.computeWindBaseForLog({ leanLog: log({ ts: [0, 1], x: [0, 0], y: [0, 1], cog: [315, 45] }), windDeg: 0 });
  assert.equal(calls.length, 1);
  assert.equal('packedBytes' in calls[0].request, false);
  assert.equal(calls[0].payload.length, 64);
  assert.deepEqual([...out.columns.atw], [45, -45]);
  assert.deepEqual([...out.columns.bad_key], [1, 2]);
  assert.equal(out.count, 2);
  assert.deepEqual(out.debug, { tackPortCount: 1 });
  assert.equal(out.profile.backend, 'wasm');
  assert.equal(out.profile.abi, 'direct');
  assert.equal(out.profile.totalMs, 3);
  assert.equal(typeof out.profile.totalWithIpcMs, 'number');
  assert.equal(response.freed, 1);
});

test('failures mark the runtime unsupported and log once', async () => {
  const logs = [];
  const cases = [
    [{ loadModule: async () => { throw new Error('no wasm'); } }, 'WASM wind base runtime unavailable (no wasm)'],
    [{ module: {} }, 'WASM wind base runtime missing direct compute export'],
    [{ module: fakeModule([], () => { throw new Error('Wind row count must be greater than zero.'); }) },
      'WASM wind base compute failed (Wind row count must be greater than zero.)'],
    [{ module: fakeModule([], () => ({ columnsJson: '[', free() {} })) }, 'WASM wind base response decode failed'],
  ];
  for (const [extra, message] of cases) {
    logs.length = 0;
    const runtime = createWasmWindBaseRuntime(baseDeps({}, { ...extra, logDebug: (text, level) => logs.push([text, level]) }));
    const args = { leanLog: log({ ts: [0, 1], x: [0, 0], y: [0, 1] }) };
    assert.equal(await runtime.computeWindBaseForLog(args), null);
    assert.equal(runtime.isSupported(), false);
    assert.equal(await runtime.computeWindBaseForLog(args), null);
    assert.equal(logs.length, 1, message);
    assert.ok(logs[0][0].startsWith(message), logs[0][0]);
    assert.equal(logs[0][1], 'WARN');
  }
});
