// The native build's answers to the WebAssembly module's exports (tillerwise_export_probe), for
// tests that compare both builds.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';

import { ASSETS_ROOT } from './static-server.mjs';

const NATIVE_BUILD = process.env.TW_NATIVE_BUILD ?? resolve(ASSETS_ROOT, '../build/native');
const PROBE = resolve(NATIVE_BUILD, 'tillerwise-session-host/tillerwise_export_probe');

// Runs the probe over the input text (lines each ending in a line feed); answers its output lines.
export function runNativeProbe(input) {
  assert.ok(existsSync(PROBE), `native probe missing at ${PROBE}; build the native tree first`);
  const run = spawnSync(PROBE, { input, encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.replace(/\n$/, '').split('\n');
}

// Sends the input lines to one probe run; answers its output lines.
export function nativeProbeLines(lines) {
  return runNativeProbe(lines.map((line) => `${line}\n`).join(''));
}

// Host calls ("session" or "static" functions), each {method, first, second} with hex arguments;
// answers [status, answer hex] per call.
export function nativeHostAnswers(kind, calls) {
  return nativeProbeLines(calls.map(({ method, first, second }) => `${kind} ${method} ${first || '-'} ${second || '-'}`))
    .map((line) => [Number.parseInt(line.slice(0, 2), 16), line.slice(2)]);
}

// Makes the calls on the page's WebAssembly session host: loads the snapshot, attaches the SW2 v4
// file (hex) when one is given, then each [method, text, second text] of `wire`; gives each call's arguments and answer as hex
// with its status (0 answered, 1 refused), ready for nativeHostAnswers.
export async function recordWasmHostCalls(page, { modulePath, snapshotText, file, wire }) {
  return page.evaluate(async ({ modulePath, snapshotText, file, wire }) => {
    const core = await import(modulePath);
    await core.default();
    const utf8 = new TextEncoder();
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const host = new core.CoreSessionWasmHost();
    const calls = [];
    const call = (method, ...args) => {
      const record = { method, first: hex(typeof args[0] === 'string' ? utf8.encode(args[0]) : args[0]),
        second: args[1] === undefined ? '' : hex(utf8.encode(args[1])) };
      try {
        const answer = host[method](...args);
        calls.push({ ...record, status: 0, answer: hex(typeof answer === 'string' ? utf8.encode(answer) : answer) });
      } catch (error) {
        if (!(error instanceof core.CoreSessionWasmHostError)) throw error;
        calls.push({ ...record, status: 1, answer: hex(utf8.encode(error.message)), code: error.code });
      }
    };
    call('loadSnapshotJson', snapshotText);
    if (file) call('attachSw2V4BytesPacked', Uint8Array.from(file.match(/../g), (h) => Number.parseInt(h, 16)), '{"logId":"attached"}');
    for (const [method, ...texts] of wire) call(method, ...texts);
    host.free();
    return calls;
  }, { modulePath, snapshotText, file, wire });
}
