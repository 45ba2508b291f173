// The MD4 pivot of the open SailGP logs: one row per boat with the last value of each configured
// metric inside the current selection.

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// The selected rows of one log's intervals, last first: index arrays by position from i1 - 1 down
// to i0, fromIdx/toIdx from the higher down to the lower, i0/i1 as rows; only rows inside the log.
function* rowsBackwards(intervals, length) {
  for (let k = intervals.length - 1; k >= 0; k -= 1) {
    const interval = intervals[k] || {};
    if (interval.indexes && typeof interval.indexes.length === 'number') {
      const idx = interval.indexes;
      const i0 = Math.max(0, finite(interval.i0) ? Math.round(interval.i0) : 0);
      const i1 = Math.min(idx.length, finite(interval.i1) ? Math.round(interval.i1) : idx.length);
      for (let i = i1 - 1; i >= i0; i -= 1) if (idx[i] >= 0 && idx[i] < length) yield idx[i];
    } else if (finite(interval.fromIdx) && finite(interval.toIdx)) {
      const hi = Math.max(interval.fromIdx, interval.toIdx);
      const lo = Math.min(interval.fromIdx, interval.toIdx);
      for (let r = hi; r >= lo; r -= 1) if (r >= 0 && r < length) yield r;
    } else {
      const i0 = Math.max(0, finite(interval.i0) ? Math.round(interval.i0) : 0);
      const i1 = finite(interval.i1) ? Math.round(interval.i1) : i0;
      for (let r = Math.min(i1, length) - 1; r >= i0; r -= 1) yield r;
    }
  }
}

export function countSelectedRows(intervals) {
  let n = 0;
  for (const interval of intervals || []) {
    if (!interval) continue;
    if (interval.indexes && typeof interval.indexes.length === 'number') {
      const i0 = Math.max(0, finite(interval.i0) ? Math.round(interval.i0) : 0);
      const i1 = Math.min(interval.indexes.length, finite(interval.i1) ? Math.round(interval.i1) : interval.indexes.length);
      n += Math.max(0, i1 - i0);
    } else if (finite(interval.fromIdx) && finite(interval.toIdx)) {
      n += Math.abs(interval.toIdx - interval.fromIdx) + 1;
    } else {
      const i0 = Math.max(0, finite(interval.i0) ? Math.round(interval.i0) : 0);
      n += Math.max(0, (finite(interval.i1) ? Math.round(interval.i1) : i0) - i0);
    }
  }
  return n;
}

// deps: openLogEntries(), intervalsByLog() (Map or object), logMetadata(logId), isSailGpLog(entry),
// normalizeHeader, resolveMetricKey(key), teamCodeOfBoatNumber(n), boatNumberOfCountry(code),
// md4Metrics(), getMetricSource(log, key), valueAtRowFromSource(source, row), debugLog.
export function createTableMd4ExportRuntime(deps = {}) {
  const normalize = deps.normalizeHeader || ((t) => String(t ?? '').trim().toLowerCase());
  function buildPivotFromCurrentSelection(options = {}) {
    const requested = [];
    for (const key of (Array.isArray(options.metricKeys) && options.metricKeys.length ? options.metricKeys : deps.md4Metrics?.() ?? [])) {
      const k = normalize(key);
      if (k && !requested.includes(k)) requested.push(k);
    }
    const byLog = deps.intervalsByLog?.() ?? new Map();
    const intervalsOf = (id) => (byLog instanceof Map ? byLog.get(id) : byLog[id]) || [];
    const entries = (deps.openLogEntries?.() ?? []).filter((e) => deps.isSailGpLog?.(e) ?? true);
    const rows = [];
    const withValue = new Set();
    let selectedSamples = 0;
    for (const entry of entries) {
      const id = String(entry?.logId ?? entry?.id ?? '');
      const log = entry?.log ?? entry;
      const length = Number(log?.length ?? entry?.length ?? 0);
      if (!id || !(length > 0) || typeof deps.getMetricSource !== 'function') continue;
      const intervals = intervalsOf(id);
      const selected = countSelectedRows(intervals);
      if (selected === 0) continue;
      selectedSamples += selected;
      const meta = deps.logMetadata?.(id) || {};
      const row = { boat: boatLabel(entry, meta, id) };
      let any = false;
      for (const key of requested) {
        const source = deps.getMetricSource(log, deps.resolveMetricKey ? deps.resolveMetricKey(key) : key);
        if (!source) continue;
        for (const r of rowsBackwards(intervals, length)) {
          const v = deps.valueAtRowFromSource(source, r);
          if (finite(v)) {
            row[key] = v;
            withValue.add(key);
            any = true;
            break;
          }
        }
      }
      if (any) rows.push(row);
    }
    const columns = ['boat', ...requested.filter((k) => withValue.has(k))];
    const stats = { sailGpLogs: entries.length, selectedSamples, rowsWithValues: rows.length, metricsRequested: requested.length, metricsWithValues: columns.length - 1 };
    deps.debugLog?.(`[TableMD4] build sailGpLogs=${stats.sailGpLogs} selectedSamples=${selectedSamples} rows=${rows.length} metrics=${stats.metricsWithValues}/${stats.metricsRequested}`);
    return { pivot: { columns, rows }, stats };
  }

  function boatLabel(entry, meta, id) {
    const number = Number(meta.boatNumber ?? entry?.boatNumber);
    if (Number.isInteger(number) && number > 0) {
      const code = deps.teamCodeOfBoatNumber?.(number);
      if (code) return code;
    }
    const candidates = [meta.teamName, entry?.teamName, entry?.boatKey, entry?.boatGroupKey, entry?.name, id]
      .map((t) => String(t ?? '').trim().toUpperCase()).filter(Boolean);
    const known = typeof deps.boatNumberOfCountry === 'function' ? candidates.find((c) => deps.boatNumberOfCountry(c)) : candidates[0];
    return known || candidates[0] || id || 'BOAT';
  }

  return Object.freeze({ buildPivotFromCurrentSelection });
}
