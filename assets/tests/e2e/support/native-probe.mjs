// The native build's answers to the module's export calls (tests/probe/export_probe.cpp), for
// the tests that compare the WebAssembly build with it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';

import { ASSETS_ROOT } from './static-server.mjs';

const NATIVE_BUILD = process.env.TW_NATIVE_BUILD ?? resolve(ASSETS_ROOT, '../build/native');
const PROBE = resolve(NATIVE_BUILD, 'tillerwise-session-host/tillerwise_export_probe');

// Runs the probe over the input lines (each ending in a line feed) and answers its output lines.
export function runNativeProbe(input) {
  assert.ok(existsSync(PROBE), `native probe missing at ${PROBE}; build the native tree first`);
  const run = spawnSync(PROBE, { input, encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.replace(/\n$/, '').split('\n');
}
