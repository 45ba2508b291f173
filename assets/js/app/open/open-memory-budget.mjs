// Whether a batch of Library logs fits in memory before any of it is opened. Each log is
// weighed by its Library record (its rows, and the value columns it will decode: the keep keys
// of a SailGP log, else every value it stores) against two budgets: what the session's
// WebAssembly module can still allocate (its columns live there), and what the machine can
// still give (the kernel's available memory less a reserve), which also carries the page's own
// copies of the columns and the program beside it. A batch that does not fit is refused whole,
// naming how many of its logs (in the order chosen) would fit.

// The module's memory cannot grow past 4 GiB (a 32-bit address space).
export const WASM_MEMORY_LIMIT_BYTES = 4 * 1024 ** 3;
// What is left to the rest of the machine when the kernel's available memory is counted.
export const MACHINE_RESERVE_BYTES = 768 * 1024 ** 2;
// The columns every attach decodes (time, position, speed and course) and those an open adds
// (the plane projection, the wind and the leg columns).
export const CORE_COLUMN_COUNT = 6;
export const DERIVED_COLUMN_COUNT = 12;
// The value columns of a log whose record does not say how many it stores.
export const UNKNOWN_VALUE_COLUMN_COUNT = 48;
// Bytes one cell of an open log costs: in the module (the session's column, the saved file it
// decodes deferred values from, the analyses' row copies) and in all (that, the page's copies of
// the columns the windows read, and the program's share). A 4-hour SailGP boat at 10 Hz (144,000
// rows, 60 columns) measured about 7.5 and 34 once drawn.
export const WASM_BYTES_PER_CELL = 10;
export const TOTAL_BYTES_PER_CELL = 40;
// A log's fixed cost beside its cells (its metadata, thumbnails, per-log stores).
export const BYTES_PER_LOG = 4 * 1024 ** 2;

const count = (value) => (value === null || value === undefined || value === '' || !Number.isFinite(Number(value)) || Number(value) < 0
  ? null : Math.floor(Number(value)));

// {wasmBytes, totalBytes} that opening `record` will hold; `keepKeys` as the open resolves them
// (a non-empty list: at most those values are decoded; [] or null: every value).
export function estimateLogOpenBytes(record, keepKeys = []) {
  const rows = count(record?.rowsCount) ?? count(record?.points) ?? 0;
  const stored = count(record?.valueCount) ?? (Array.isArray(record?.schemaColumns) ? record.schemaColumns.length : null);
  const kept = Array.isArray(keepKeys) && keepKeys.length > 0 ? keepKeys.length : null;
  const values = kept !== null && stored !== null ? Math.min(kept, stored) : kept ?? stored ?? UNKNOWN_VALUE_COLUMN_COUNT;
  const cells = rows * (CORE_COLUMN_COUNT + DERIVED_COLUMN_COUNT + values);
  return { wasmBytes: BYTES_PER_LOG + cells * WASM_BYTES_PER_CELL, totalBytes: BYTES_PER_LOG + cells * TOTAL_BYTES_PER_CELL };
}

// The budget from the machine's and the module's figures (either may be unknown):
// {machineBytes, wasmBytes}, null for an unknown one.
export function openMemoryBudget({ availableMemoryBytes = null, wasmAllocatedBytes = null } = {}) {
  const available = count(availableMemoryBytes);
  const allocated = count(wasmAllocatedBytes);
  return {
    machineBytes: available === null ? null : Math.max(0, available - MACHINE_RESERVE_BYTES),
    wasmBytes: allocated === null ? null : Math.max(0, WASM_MEMORY_LIMIT_BYTES - allocated),
  };
}

// How many of the `estimates` (in order) fit in `budget`: {fit, total, fits}.
export function decideOpenBatch(estimates, budget = {}) {
  const list = Array.isArray(estimates) ? estimates : [];
  let wasm = 0;
  let total = 0;
  let fit = 0;
  for (const estimate of list) {
    wasm += estimate.wasmBytes;
    total += estimate.totalBytes;
    if (budget.wasmBytes !== null && budget.wasmBytes !== undefined && wasm > budget.wasmBytes) break;
    if (budget.machineBytes !== null && budget.machineBytes !== undefined && total > budget.machineBytes) break;
    fit += 1;
  }
  return { fit, total: list.length, fits: fit === list.length };
}

// The refusal of a batch of `total` logs of which `fit` can be opened.
export function memoryRefusalMessage(total, fit) {
  if (total === 1) return 'There is not enough memory to open this log: close other logs first.';
  if (fit === 0) return `There is not enough memory to open ${total} logs: none of them can be opened until other logs are closed.`;
  return `There is not enough memory to open ${total} logs: only ${fit} of them can be opened now.`;
}

// The budget the page has now: the machine's available memory through `readSystemInfo` (the
// desktop's system information; null in a browser) and the module's allocations through
// `readMemoryFigures`. A figure that cannot be read is unknown, never a refusal.
export async function readOpenMemoryBudget({ readSystemInfo = null, readMemoryFigures = null, debugLog = () => {} } = {}) {
  const figure = async (read, name) => {
    if (typeof read !== 'function') return null;
    try {
      const value = await read();
      return value && typeof value === 'object' ? value[name] ?? null : null;
    } catch (error) {
      debugLog(`[OPEN_TRACE] memory figure unavailable name=${name} error=${error && error.message}`, 'WARN');
      return null;
    }
  };
  return openMemoryBudget({
    availableMemoryBytes: await figure(readSystemInfo, 'availableMemoryBytes'),
    wasmAllocatedBytes: await figure(readMemoryFigures, 'wasmAllocatedBytes'),
  });
}
