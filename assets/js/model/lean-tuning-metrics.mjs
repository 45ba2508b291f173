// The tuning VMG of one boat over a selection: the displacement from the selection's first row
// to its last projected on the wind, over the time sailed inside the selection's spans.

// Spans {i0, i1} (end exclusive) as whole row indexes inside [0, length]; empty spans dropped.
export function normalizeSpans(spans, length) {
  const n = Math.max(0, Math.trunc(Number(length) || 0));
  const out = [];
  for (const span of Array.isArray(spans) ? spans : []) {
    if (!span) continue;
    const a = Math.trunc(Number(span.i0));
    const b = Math.trunc(Number(span.i1));
    if (!Number.isFinite(a) || !Number.isFinite(b)) continue;
    const i0 = Math.min(n, Math.max(0, a));
    const i1 = Math.min(n, Math.max(i0, b));
    if (i1 > i0) out.push({ i0, i1 });
  }
  return out;
}

// The displacement (dx east, dy north) projected on the wind direction, metres.
export function computeProjectedUpdist(dx, dy, windAngle) {
  if (![dx, dy, windAngle].every(Number.isFinite)) return Number.NaN;
  const distance = Math.hypot(dx, dy);
  if (distance === 0) return 0;
  let heading = (Math.atan2(dx, dy) * 180) / Math.PI;
  if (heading < 0) heading += 360;
  return distance * Math.cos(((heading - windAngle) * Math.PI) / 180);
}

export function computeTuningSelectionMetrics(tsCol, xCol, yCol, spans, length, windAngle) {
  const empty = { totalTimeMs: 0, updist: Number.NaN, avgVmg: Number.NaN };
  if (!tsCol || !xCol || !yCol) return empty;
  const cut = normalizeSpans(spans, Math.min(length, tsCol.length, xCol.length, yCol.length));
  if (cut.length === 0) return empty;
  let totalTimeMs = 0;
  for (const { i0, i1 } of cut) {
    for (let k = i0 + 1; k < i1; k += 1) {
      const step = tsCol[k] - tsCol[k - 1];
      if (Number.isFinite(step) && step >= 0) totalTimeMs += step;
    }
  }
  const first = cut[0].i0;
  const last = cut[cut.length - 1].i1 - 1;
  const updist = computeProjectedUpdist(xCol[last] - xCol[first], yCol[last] - yCol[first], windAngle);
  const avgVmg = Number.isFinite(updist) && totalTimeMs > 0 ? updist / (totalTimeMs / 1000) : Number.NaN;
  return { totalTimeMs, updist, avgVmg };
}
