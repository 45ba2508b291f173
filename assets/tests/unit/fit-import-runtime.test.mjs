import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createFitImportRuntime } from '../../js/imports/providers/fit/fit-import-runtime.js';

test('parseFitBuffer always rejects towards the native import path', async () => {
  const runtime = createFitImportRuntime();
  for (const input of [new Uint8Array([14, 0x20]), new ArrayBuffer(0), undefined]) {
    await assert.rejects(runtime.parseFitBuffer(input), /native import path/);
  }
});
