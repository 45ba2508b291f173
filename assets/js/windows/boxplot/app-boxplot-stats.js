// Boxplot statistics of plain arrays, with the chart windows' percentile rule: percent clamped to
// 0-100, rank = percent / 100 × (count − 1), linear between neighbours.

export function createAppBoxplotStatsUtils() {
  function percentileSorted(sorted, percent) {
    if (!Array.isArray(sorted) && !ArrayBuffer.isView(sorted)) return null;
    if (sorted.length === 0) return null;
    const p = Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0));
    const rank = (p / 100) * (sorted.length - 1);
    const lo = Math.floor(rank);
    const hi = Math.ceil(rank);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - lo);
  }
  function averageFinite(values) {
    let sum = 0;
    let n = 0;
    for (const v of values) {
      if (!Number.isFinite(v)) continue;
      sum += v;
      n += 1;
    }
    return n === 0 ? null : sum / n;
  }
  function buildStatsForSortedValues(sorted, { boxLowPct = 12.5, boxHighPct = 87.5, whiskerLowPct = 5, whiskerHighPct = 95, medianPct = 50 } = {}) {
    if (!sorted || sorted.length === 0) return { count: 0, min: null, max: null, q1: null, q3: null, median: null, avg: null, wMin: null, wMax: null };
    return {
      count: sorted.length, min: sorted[0], max: sorted[sorted.length - 1], q1: percentileSorted(sorted, boxLowPct), q3: percentileSorted(sorted, boxHighPct),
      median: percentileSorted(sorted, medianPct), avg: averageFinite(sorted), wMin: percentileSorted(sorted, whiskerLowPct), wMax: percentileSorted(sorted, whiskerHighPct),
    };
  }
  return Object.freeze({ percentileSorted, averageFinite, buildStatsForSortedValues });
}
