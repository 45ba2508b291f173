// The cross-log kernel through the desktop command (tillerwise-beta --serve) and through the
// WebAssembly function in Chromium: the same request gives the same outputs, byte for byte.
import assert from 'node:assert/strict';
import { request as httpRequest } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { startServe } from './support/program.mjs';

// Relative to the served page's build folder.
const MODULE_PATH = 'js/wasm/tillerwise/tillerwise_wasm.js';

// Three boats on one windward-leeward course, 6 s and 15 s apart, with a gap and a NaN.
function fleetRequest() {
  const parts = [];
  let total = 0;
  const column = (typed) => {
    const bytes = new Uint8Array(typed.buffer);
    parts.push(bytes);
    const ref = { type: typed instanceof Int32Array ? 'int32' : 'float64', bytes: { offset: total, byteLength: bytes.length }, length: typed.length };
    total += bytes.length;
    return ref;
  };
  const entries = [];
  for (const [logId, delay] of [['a', 0], ['b', 6000], ['c', 15000]]) {
    const n = 120;
    const ts = Float64Array.from({ length: n }, (_, i) => 1.7e12 + delay + 1000 * i + (i > 80 ? 3000 : 0));
    const y = Float64Array.from({ length: n }, (_, i) => (i < 60 ? 4 * i + Math.sin(i) : 4 * (119 - i)));
    const x = Float64Array.from({ length: n }, (_, i) => 20 * Math.sin(i / 7));
    if (logId === 'b') y[30] = Number.NaN;
    entries.push({
      logId,
      length: n,
      ts: column(ts),
      x: column(x),
      y: column(y),
      updistabs: column(y),
      legSeries: { idx: column(Int32Array.from([0, 60])), val: column(Float64Array.from([1, 2])) },
      legKindSeries: { idx: column(Int32Array.from([0, 60])), val: column(Float64Array.from([1, -1])) },
      isRaceLog: true,
      raceStartTime: 1.7e12 + 2000,
    });
  }
  const packed = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    packed.set(p, at);
    at += p.length;
  }
  return { request: { entries, openLogIds: ['a', 'b', 'c'] }, packed };
}

function ipc(server, command, body) {
  const { hostname, port } = new URL(server.origin);
  const text = JSON.stringify(body);
  return new Promise((done, fail) => {
    const req = httpRequest({
      hostname, port, method: 'POST', path: `/ipc/${encodeURIComponent(command)}`,
      headers: { 'content-type': 'application/json', 'x-tillerwise-ipc': '1', authorization: `Bearer ${server.token}` },
    }, (res) => {
      let out = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { out += chunk; });
      res.on('end', () => done({ status: res.statusCode, body: out }));
    });
    req.on('error', fail);
    req.end(text);
  });
}

// Outputs and profile counters without the timings.
const stable = (response) => ({
  outputs: response.outputs,
  counters: Object.fromEntries(Object.entries(response.profile).filter(([k]) => !k.endsWith('Ms'))),
});

let home;
let server;
let browser;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tw-crosslog-'));
  server = await startServe({ home, port: 0 });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(home, { recursive: true, force: true });
});

test('the desktop command and the WebAssembly function answer the same bytes', async () => {
  const { request, packed } = fleetRequest();
  const reply = await ipc(server, 'compute_crosslog_derived_packed', { request: { ...request, packedBytes: Array.from(packed) } });
  assert.equal(reply.status, 200, reply.body);
  const native = JSON.parse(reply.body);
  assert.equal(native.transportMode, 'packed');
  assert.equal(native.outputs.length, 3);

  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(server.url);
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status), null, {
    timeout: 60000,
  });
  const wasm = await page.evaluate(async ({ modulePath, requestJson, bytes }) => {
    const core = await import(new URL(modulePath, location.href).href);
    await core.default();
    const out = core.compute_crosslog_derived_packed_direct(requestJson, Uint8Array.from(bytes));
    let refused = '';
    try {
      core.compute_crosslog_derived_packed_direct(requestJson, new Uint8Array(8));
    } catch (error) {
      refused = error.message;
    }
    return { responseJson: out.responseJson, packedBytes: Array.from(out.packedBytes), refused };
  }, { modulePath: MODULE_PATH, requestJson: JSON.stringify(request), bytes: Array.from(packed) });
  const response = JSON.parse(wasm.responseJson);
  assert.equal('packedBytes' in response, false);
  assert.deepEqual(wasm.packedBytes, native.packedBytes);
  assert.deepEqual(stable(response), stable(native));
  assert.ok(response.profile.ttlWritten > 0 && response.profile.hasTemporalOverlap);
  assert.match(wasm.refused, /^Current-leg packed byte range 0\.\.960 for a\.ts exceeds payload length 8\.$/);

  const refusedNative = await ipc(server, 'compute_crosslog_derived_packed', { request: { ...request, packedBytes: [1, 2] } });
  assert.notEqual(refusedNative.status, 200);
  assert.match(refusedNative.body, /Current-leg packed byte range 0\.\.960 for a\.ts exceeds payload length 2\./);
  assert.deepEqual(errors, []);
  await page.close();
});
