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
