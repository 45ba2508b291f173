// The memory a batch of Library logs would take, against the machine's and the module's budget.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { BYTES_PER_LOG, CORE_COLUMN_COUNT, DERIVED_COLUMN_COUNT, decideOpenBatch, estimateLogOpenBytes, MACHINE_RESERVE_BYTES,
  memoryRefusalMessage, openMemoryBudget, readOpenMemoryBudget, TOTAL_BYTES_PER_CELL, UNKNOWN_VALUE_COLUMN_COUNT, WASM_BYTES_PER_CELL,
  WASM_MEMORY_LIMIT_BYTES } from '../../js/app/open/open-memory-budget.mjs';

const FIXED = CORE_COLUMN_COUNT + DERIVED_COLUMN_COUNT;

test('a log is weighed by its rows and the value columns it will decode', () => {
  const cases = [
    // record, keep keys, value columns counted
    [{ rowsCount: 1000, valueCount: 40 }, [], 40],
    [{ rowsCount: 1000, valueCount: 40 }, null, 40],
    [{ rowsCount: 1000, valueCount: 40 }, ['a', 'b', 'c'], 3],
    [{ rowsCount: 1000, valueCount: 2 }, ['a', 'b', 'c'], 2],
    [{ rowsCount: 1000, schemaColumns: ['a', 'b'] }, [], 2],
    [{ rowsCount: 1000 }, ['a', 'b', 'c'], 3],
    [{ rowsCount: 1000 }, [], UNKNOWN_VALUE_COLUMN_COUNT],
    [{ points: 1000, valueCount: 'x' }, [], UNKNOWN_VALUE_COLUMN_COUNT],
  ];
  for (const [record, keep, values] of cases) {
    const cells = 1000 * (FIXED + values);
    assert.deepEqual(estimateLogOpenBytes(record, keep), { wasmBytes: BYTES_PER_LOG + cells * WASM_BYTES_PER_CELL,
      totalBytes: BYTES_PER_LOG + cells * TOTAL_BYTES_PER_CELL }, JSON.stringify([record, keep]));
  }
  // A record without rows (or with nonsense) costs only its fixed part.
  for (const record of [{}, null, { rowsCount: -5 }, { rowsCount: 'many' }]) {
    assert.deepEqual(estimateLogOpenBytes(record), { wasmBytes: BYTES_PER_LOG, totalBytes: BYTES_PER_LOG });
  }
});

test('a batch fits while both budgets hold every log in order; an unknown budget never refuses', () => {
  const log = { wasmBytes: 10, totalBytes: 30 };
  const big = { wasmBytes: 50, totalBytes: 60 };
  const cases = [
    // estimates, budget, fit
    [[log, log, log], { machineBytes: 100, wasmBytes: 100 }, 3],
    [[log, log, log], { machineBytes: 89, wasmBytes: 100 }, 2],
    [[log, log, log], { machineBytes: 90, wasmBytes: 100 }, 3],
    [[log, log, log], { machineBytes: 1000, wasmBytes: 25 }, 2],
    [[big, log], { machineBytes: 59, wasmBytes: 100 }, 0],
    [[log, big, log], { machineBytes: 1000, wasmBytes: 55 }, 1],
    [[log, log], { machineBytes: null, wasmBytes: null }, 2],
    [[log, log], {}, 2],
    [[], { machineBytes: 0, wasmBytes: 0 }, 0],
  ];
  for (const [estimates, budget, fit] of cases) {
    assert.deepEqual(decideOpenBatch(estimates, budget), { fit, total: estimates.length, fits: fit === estimates.length },
      JSON.stringify([estimates, budget]));
  }
});

test('the budget is the available memory less a reserve and what the module can still allocate', async () => {
  const gib = 1024 ** 3;
  assert.deepEqual(openMemoryBudget({ availableMemoryBytes: 8 * gib, wasmAllocatedBytes: gib }),
    { machineBytes: 8 * gib - MACHINE_RESERVE_BYTES, wasmBytes: WASM_MEMORY_LIMIT_BYTES - gib });
  assert.deepEqual(openMemoryBudget({ availableMemoryBytes: 1, wasmAllocatedBytes: 5 * gib }), { machineBytes: 0, wasmBytes: 0 });
  assert.deepEqual(openMemoryBudget({}), { machineBytes: null, wasmBytes: null });
  const lines = [];
  const read = await readOpenMemoryBudget({ readSystemInfo: async () => ({ availableMemoryBytes: 2 * gib, memoryBytes: 16 * gib }),
    readMemoryFigures: async () => { throw new Error('module gone'); }, debugLog: (line) => lines.push(line) });
  assert.deepEqual(read, { machineBytes: 2 * gib - MACHINE_RESERVE_BYTES, wasmBytes: null });
  assert.match(lines[0], /memory figure unavailable name=wasmAllocatedBytes error=module gone/);
  assert.deepEqual(await readOpenMemoryBudget({ readSystemInfo: async () => ({ availableMemoryBytes: null }) }), { machineBytes: null, wasmBytes: null });
});

test('the refusal names how many of the chosen logs can be opened', () => {
  assert.equal(memoryRefusalMessage(12, 7), 'There is not enough memory to open 12 logs: only 7 of them can be opened now.');
  assert.equal(memoryRefusalMessage(3, 0), 'There is not enough memory to open 3 logs: none of them can be opened until other logs are closed.');
  assert.equal(memoryRefusalMessage(1, 0), 'There is not enough memory to open this log: close other logs first.');
});
