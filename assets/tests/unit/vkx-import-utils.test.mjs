import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  createVkxImportUtils, parseVkxBuffer, startLineMidpoint,
} from '../../js/imports/providers/vkx/vkx-import-utils.js';

// The geo utilities on the sphere of the native reader (diameter 12,742,017.6 m).
const RAD = Math.PI / 180;
const wrap = (d) => {
  let v = (d + 180) % 360;
  if (v < 0) v += 360;
  return v - 180;
};
const geoUtils = {
  haversineMeters(lat1, lon1, lat2, lon2) {
    const p1 = lat1 * RAD;
    const p2 = lat2 * RAD;
    const dl = wrap(lon2 - lon1) * RAD;
    const a = Math.sin((p2 - p1) / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin(dl / 2) ** 2;
    return 12742017.6 * Math.asin(Math.min(Math.sqrt(a), 1));
  },
  greatCircleBearingDegrees(lat1, lon1, lat2, lon2) {
    const p1 = lat1 * RAD;
    const p2 = lat2 * RAD;
    const dl = wrap(lon2 - lon1) * RAD;
    const b = Math.atan2(Math.sin(dl) * Math.cos(p2), Math.cos(p1) * Math.sin(p2) - Math.sin(p1) * Math.cos(p2) * Math.cos(dl)) / RAD;
    return ((b % 360) + 360) % 360;
  },
};
const { parseVkxBuffer: parse } = createVkxImportUtils({ geoUtils });

const golden = JSON.parse(readFileSync(new URL('./fixtures/vkx-native-golden.json', import.meta.url), 'utf8'));
const bytesOf = (hex) => Uint8Array.from(hex.match(/../g).map((h) => parseInt(h, 16)));

// Equal numbers, or floats that agree once rounded to f32 (within two f32 steps for the angles
// that the two sides compute with different libraries).
function near(actual, expected, path) {
  if (Number.isInteger(expected) && Number.isInteger(actual)) {
    assert.equal(actual, expected, path);
    return;
  }
  const a = Math.fround(actual);
  const e = Math.fround(expected);
  assert.ok(Math.abs(a - e) <= 2.5e-7 * Math.max(1, Math.abs(e)), `${path}: ${actual} vs ${expected}`);
}

function deepNear(actual, expected, path = '') {
  if (typeof expected === 'number') {
    assert.equal(typeof actual, 'number', path);
    near(actual, expected, path);
  } else if (Array.isArray(expected)) {
    assert.ok(Array.isArray(actual), path);
    assert.equal(actual.length, expected.length, `${path}.length`);
    expected.forEach((v, i) => deepNear(actual[i], v, `${path}[${i}]`));
  } else if (expected && typeof expected === 'object') {
    assert.deepEqual(Object.keys(actual ?? {}).sort(), Object.keys(expected).sort(), path);
    for (const k of Object.keys(expected)) deepNear(actual[k], expected[k], `${path}.${k}`);
  } else {
    assert.equal(actual, expected, path);
  }
}

test('the page parser agrees with the native reader on the golden fixtures', () => {
  assert.ok(golden.length >= 4);
  for (const c of golden) {
    const r = parse(bytesOf(c.bytes));
    // Rows: the same times and positions; each native value present (null natively absent).
    assert.equal(r.rows.length, c.rows.length, c.name);
    r.rows.forEach((row, i) => {
      const expected = c.rows[i];
      assert.equal(row.atw, null);
      assert.equal(row.twd, null);
      for (const [k, v] of Object.entries(row)) {
        if (!(k in expected)) assert.equal(v, null, `${c.name} row ${i} ${k}`);
      }
      for (const [k, v] of Object.entries(expected)) near(row[k], v, `${c.name} row ${i} ${k}`);
    });
    const series = r.changeOnlySeriesByKey.inrace;
    assert.deepEqual([...series.idx], c.inrace.idx, c.name);
    assert.deepEqual([...series.ts], c.inrace.ts, c.name);
    assert.deepEqual([...series.val], c.inrace.val, c.name);
    assert.equal(series.length, c.inrace.length);
    assert.deepEqual(r.schemaColumns, ['inrace']);
    assert.deepEqual(r.storageModeByKey, { inrace: 'change' });
    deepNear(r.vkxStartEvents, c.vkxStartEvents, `${c.name}.vkxStartEvents`);
    for (const k of ['raceStartTime', 'portStartLat', 'portStartLon', 'stbdStartLat', 'stbdStartLon']) {
      assert.equal(r[k], c[k], `${c.name} ${k}`);
    }
    // The statistics, with the page's own break reason for a record cut short.
    const stats = { ...c.vkxEventStats };
    if (stats.breakReason === 'truncated_record') stats.breakReason = '';
    assert.equal(Object.keys(r.vkxEventStats).length, 24);
    deepNear(r.vkxEventStats, stats, `${c.name}.vkxEventStats`);
    deepNear(r.valueRegistryPatches, c.valueRegistryPatches, `${c.name}.valueRegistryPatches`);
    assert.equal(r.raceSenseMarkLogs.length, c.markRows.length, c.name);
    r.raceSenseMarkLogs.forEach((mark, i) => {
      assert.equal(mark.rows.length, c.markRows[i].length);
      mark.rows.forEach((row, j) => {
        for (const [k, v] of Object.entries(c.markRows[i][j])) {
          if (v === null) assert.equal(row[k], null, `${c.name} mark ${i} row ${j} ${k}`);
          else near(row[k], v, `${c.name} mark ${i} row ${j} ${k}`);
        }
      });
    });
  }
});

test('RaceSense mark logs carry their titles, team names and boat numbers', () => {
  const r = parse(bytesOf(golden.find((c) => c.name === 'racesense').bytes));
  assert.deepEqual(r.raceSenseMarkLogs.map((m) => [m.side, m.endpointType, m.teamName, m.boatNumber, m.headerTitle]), [
    ['port', 'port_end', 'PIN', 1, 'RaceSense Start Line PIN'],
    ['stbd', 'stbd_end', 'RC', 2, 'RaceSense Start Line RC'],
  ]);
  assert.equal(r.fileSource, 'Vakaros VKX');
  assert.notEqual(r.vkxStartEvents.defaultStartSet, r.vkxStartEvents.raceSense[0]);  // a copy
  assert.deepEqual(r.vkxStartEvents.defaultStartSet, r.vkxStartEvents.raceSense[0]);
});

// Writes VKX records with the layouts of the record table.
function records(...parts) {
  return Uint8Array.from(parts.flatMap((p) => [...p]));
}
function record(key, length, fill) {
  const b = new Uint8Array(length);
  const v = new DataView(b.buffer);
  b[0] = key;
  fill(v);
  return b;
}
const position = (ts, lat, lon) => record(2, 45, (v) => {
  v.setBigUint64(1, BigInt(ts), true);
  v.setInt32(9, Math.round(lat * 1e7), true);
  v.setInt32(13, Math.round(lon * 1e7), true);
  v.setFloat32(29, 1, true);
});
const load = (ts, name, value) => record(15, 21, (v) => {
  v.setBigUint64(1, BigInt(ts), true);
  [...name].forEach((c, i) => v.setUint8(9 + i, c.charCodeAt(0)));
  v.setFloat32(13, value, true);
});

test('content never fails: empty, cut short, loads', () => {
  const empty = parse(new Uint8Array(0));
  assert.deepEqual(empty.rows, []);
  assert.deepEqual(empty.schemaColumns, []);
  assert.deepEqual(empty.changeOnlySeriesByKey, {});
  assert.deepEqual(empty.storageModeByKey, {});
  assert.equal(empty.vkxEventStats.breakReason, '');
  assert.equal(empty.vkxEventStats.unknownHeaderPos, -1);

  const cut = records(position(1000, 1, 2), position(2000, 1, 2), position(3000, 1, 2).subarray(0, 30));
  const r = parse(cut);
  assert.equal(r.rows.length, 2);
  assert.equal(r.vkxEventStats.breakReason, '');

  const loads = parse(records(position(1000, 1, 2), load(1000, 'ab-1', 5), load(1000, '    ', 1), load(1000, 'cd', Number.NaN)));
  assert.deepEqual(loads.valueRegistryPatches.map((p) => [p.key, p.patch.abbreviation]), [['load_ab_1', 'LDAB']]);
  assert.equal(loads.rows[0].load_ab_1, 5);
  assert.equal('load_cd' in loads.rows[0], false);
  assert.equal(parse(records(position(1000, 1, 2), Uint8Array.of(9, 0))).vkxEventStats.unknownHeaderPos, 45);
});

test('geo utilities are required', () => {
  assert.throws(() => createVkxImportUtils({}), { message: 'VKX import utilities require canonical geoUtils' });
  assert.throws(() => parseVkxBuffer(new Uint8Array(0), {}), { message: 'VKX parsing requires canonical geoUtils' });
});

test('start-line midpoint takes the shorter arc across the antimeridian', () => {
  for (const [a, b, mid] of [[179.9, -179.9, -180], [-170, 160, 175], [8.25, 8.5, 8.375], [-90, 90, 0], [0, 180, 90]]) {
    assert.ok(Math.abs(startLineMidpoint(10, a, 20, b).lon - mid) < 1e-9, `${a} ${b}`);
  }
});

// A small deterministic generator: random and cut buffers, and real fixtures with bytes flipped.
function* randomBuffers() {
  let seed = 0x9e3779b9;
  const next = () => {
    seed ^= seed << 13; seed >>>= 0;
    seed ^= seed >>> 17;
    seed ^= seed << 5; seed >>>= 0;
    return seed;
  };
  const keys = [1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 14, 15, 16, 32, 33, 254, 255, 0, 9, 200];
  for (let i = 0; i < 300; i += 1) {
    const n = next() % 400;
    const b = new Uint8Array(n);
    for (let j = 0; j < n; j += 1) b[j] = next() & 255;
    if (n > 0 && i % 2 === 0) b[0] = keys[next() % keys.length];
    yield b;
  }
  for (const c of golden) {
    const bytes = bytesOf(c.bytes);
    for (let i = 0; i < 40; i += 1) {
      const b = bytes.slice(0, next() % (bytes.length + 1));
      for (let k = 0; k < 3 && b.length > 0; k += 1) b[next() % b.length] = next() & 255;
      yield b;
    }
  }
}

test('random and damaged buffers never throw', () => {
  for (const b of randomBuffers()) {
    const r = parse(b);
    assert.ok(Array.isArray(r.rows));
    assert.equal(Object.keys(r.vkxEventStats).length, 24);
    for (let i = 1; i < r.rows.length; i += 1) assert.ok(r.rows[i].ts > r.rows[i - 1].ts);
  }
});
