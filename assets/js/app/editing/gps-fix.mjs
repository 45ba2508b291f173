// Speed and course over ground from the recorded positions, for the rows where the recorded
// value is missing or implausible: each from the positions of the rows before and after it
// (the great-circle distance over the time between them, the initial bearing from the one to
// the other). A course is only derived while the boat moves (0.3 kn or more).

import { haversineM, bearingDeg } from '../../shared/geo-distance.js';

export { haversineM, bearingDeg };

export const MAX_PLAUSIBLE_SOG_KN = 60;
const MIN_COURSE_SPEED_KN = 0.3;
const METRES_PER_NM = 1852;

const usable = (lat, lon) => Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180 && !(lat === 0 && lon === 0);

export function isImplausible(metric, value) {
  if (!Number.isFinite(value)) return true;
  return metric === 'sog' ? value < 0 || value > MAX_PLAUSIBLE_SOG_KN : value < 0 || value > 360;
}

// {values, changed}: the metric's values with the repaired rows; `values` null for a log
// without two usable positions.
export function repairFromPositions({ ts, lat, lon, values = null, metric }) {
  const n = ts ? ts.length : 0;
  const out = Array.from({ length: n }, (_, i) => (values && i < values.length && Number.isFinite(values[i]) ? values[i] : null));
  let changed = 0;
  let positions = 0;
  for (let i = 0; i < n; i += 1) if (usable(lat[i], lon[i]) && Number.isFinite(ts[i])) positions += 1;
  if (positions < 2) return { values: null, changed: 0 };
  for (let i = 0; i < n; i += 1) {
    if (!isImplausible(metric, out[i] ?? NaN)) continue;
    let a = i - 1;
    while (a >= 0 && !(usable(lat[a], lon[a]) && Number.isFinite(ts[a]))) a -= 1;
    let b = i + 1;
    while (b < n && !(usable(lat[b], lon[b]) && Number.isFinite(ts[b]))) b += 1;
    if (usable(lat[i], lon[i]) && Number.isFinite(ts[i])) {
      if (a < 0) a = i;
      else if (b >= n) b = i;
    }
    if (a < 0 || b >= n || a === b || !(ts[b] > ts[a])) continue;
    const knots = (haversineM(lat[a], lon[a], lat[b], lon[b]) / METRES_PER_NM) / ((ts[b] - ts[a]) / 3600000);
    if (!Number.isFinite(knots) || knots > MAX_PLAUSIBLE_SOG_KN) continue;
    let next;
    if (metric === 'sog') next = knots;
    else if (knots >= MIN_COURSE_SPEED_KN) next = bearingDeg(lat[a], lon[a], lat[b], lon[b]);
    else continue;
    out[i] = Math.fround(next);
    changed += 1;
  }
  return { values: out, changed };
}
