// Axis ticks and tick labels of the chart windows.

// Round ticks over [lo, hi], about `count` of them.
export function niceTicks(lo, hi, count) {
  if (!Number.isFinite(lo) || !Number.isFinite(hi) || !(hi > lo)) return [];
  const raw = (hi - lo) / Math.max(1, count);
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * power).find((s) => s >= raw) ?? raw;
  const out = [];
  for (let v = Math.ceil(lo / step - 1e-9) * step; v <= hi + step * 1e-9; v += step) out.push(Math.round(v / step) * step + 0);
  return out;
}

export function formatValue(value, ticks, isBearing, minDigits = 0) {
  let v = isBearing ? ((value % 360) + 360) % 360 : value;
  let digits = minDigits;
  const exact = (t, d) => Math.abs(Math.round(t * 10 ** d) - t * 10 ** d) < 1e-6;
  while (digits < 4 && !(ticks.length ? ticks : [v]).every((t) => exact(t, digits))) digits += 1;
  v = Number(v.toFixed(digits));
  return Object.is(v, -0) ? (0).toFixed(digits) : v.toFixed(digits);
}
