// The filled SWD series written into the open logs: each point {ts, v} of the core's rolling-window
// series holds its direction for one fill interval from its time; a log row takes the value of
// the last point at or before it while inside that span, else none. Stored per log as a
// change-only subset series "swd", all logs in one atomic batch.

export const SWD_SERIES_KEY = 'swd';
export const SWD_WRITE_TRANSACTION = 'write-swd-subsets';
export const SWD_FILL_DEFAULTS = Object.freeze({ windowSec: 300, intervalSec: 10, maxDeviationDeg: 20 });

const wrap360 = (v) => ((v % 360) + 360) % 360;

// Whole seconds of at least 30, at least 1, and whole degrees from 1 to 20; anything that is not
// a number takes the previous value, then the default.
export function normalizeSwdFillSettings(raw = {}, previous = SWD_FILL_DEFAULTS) {
  const pick = (name) => {
    for (const candidate of [raw?.[name], previous?.[name], SWD_FILL_DEFAULTS[name]]) {
      const n = typeof candidate === 'string' && candidate.trim() === '' ? Number.NaN : Number(candidate);
      if (Number.isFinite(n)) return n;
    }
    return SWD_FILL_DEFAULTS[name];
  };
  return {
    windowSec: Math.max(30, Math.round(pick('windowSec'))),
    intervalSec: Math.max(1, Math.round(pick('intervalSec'))),
    maxDeviationDeg: Math.min(20, Math.max(1, Math.round(pick('maxDeviationDeg')))),
  };
}

// The points reduced to [0, 360), without non-finite ones, sorted by time.
export function cleanSwdPoints(points) {
  return (Array.isArray(points) ? points : [])
    .filter((p) => p && Number.isFinite(Number(p.ts)) && Number.isFinite(Number(p.v)))
    .map((p) => ({ ts: Number(p.ts), v: wrap360(Number(p.v)), confidence: Number.isFinite(Number(p.confidence)) ? Number(p.confidence) : null }))
    .sort((a, b) => a.ts - b.ts);
}

// One log's change-only series over its time column: a change entry wherever a value starts,
// changes or ends (NaN marks "no value from here on").
export function buildSwdSubsetSeries(points, times, { intervalMs, storageMode = 'sparse' } = {}) {
  const span = Math.max(1000, Number(intervalMs) || 0);
  const list = cleanSwdPoints(points);
  const length = times?.length ?? 0;
  const idx = [];
  const ts = [];
  const val = [];
  let current = Number.NaN;
  let at = -1;
  for (let row = 0; row < length; row += 1) {
    const t = Number(times[row]);
    if (!Number.isFinite(t)) continue;
    while (at + 1 < list.length && list[at + 1].ts <= t) at += 1;
    const value = at >= 0 && t < list[at].ts + span ? list[at].v : Number.NaN;
    const same = Number.isNaN(value) ? Number.isNaN(current) : value === current;
    if (!same) {
      idx.push(row);
      ts.push(t);
      val.push(value);
      current = value;
    }
  }
  return {
    key: SWD_SERIES_KEY,
    mode: 'piecewise_constant',
    idx: Int32Array.from(idx),
    ts: Float64Array.from(ts),
    val: Float32Array.from(val),
    length,
    meta: { source: 'fill_swd', sparse: true, storageMode: storageMode === 'dense' ? 'dense' : 'sparse', commonScope: 'open_logs', fillIntervalMs: span },
  };
}

// Writes the series into every open log with a time column and rows, in one atomic batch;
// answers the write summary. deps: logIds, getTimes(logId), resolveKey(key), dispatchAtomic(list, options).
export async function writeSwdSubsets(points, { logIds, getTimes, resolveKey = (key) => key, dispatchAtomic, intervalMs }) {
  const key = resolveKey(SWD_SERIES_KEY) || SWD_SERIES_KEY;
  const commands = [];
  const skipped = [];
  for (const logId of logIds) {
    const times = getTimes(logId);
    if (!times || !(times.length > 0)) {
      skipped.push(logId);
      continue;
    }
    const series = buildSwdSubsetSeries(points, times, { intervalMs });
    commands.push({ logId, series, command: 'setSubsetSeries', request: { logId, key, values: Array.from(series.val),
      indexes: Array.from(series.idx), timestamps: Array.from(series.ts), subsetMetadata: series.meta } });
  }
  const summary = { operation: 'write_swd_subsets', attempted: commands.length, changed: 0, skipped: skipped.length, updatedCells: 0,
    diagnostics: [], mutationResults: [] };
  if (commands.length === 0) throw new Error('Atomic SWD subset replacement changed no open logs');
  const answer = await dispatchAtomic(commands.map(({ command, request }) => ({ command, request })), { transactionId: SWD_WRITE_TRANSACTION });
  const results = Array.isArray(answer?.mutationResults) ? answer.mutationResults : [];
  summary.mutationResults = results;
  commands.forEach(({ logId, series }, i) => {
    const result = results[i];
    if (result?.changed === true) {
      summary.changed += 1;
      summary.updatedCells += Array.from(series.val).filter(Number.isFinite).length;
    } else if (Array.isArray(result?.diagnostics) && result.diagnostics.length > 0) {
      summary.diagnostics.push(...result.diagnostics);
    } else {
      summary.diagnostics.push({ level: 'warning', code: 'swd_subset_mutation_not_applied', message: 'SWD subset mutation was not applied', logId, key });
    }
  });
  if (summary.changed === 0) throw Object.assign(new Error('Atomic SWD subset replacement changed no open logs'), { summary });
  return summary;
}
