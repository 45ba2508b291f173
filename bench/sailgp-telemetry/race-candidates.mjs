// Race candidates of a SailGP day at 10 Hz (864,000 rows: prestart, six races of five legs with
// gaps of leg 0, race numbers date-coded) and of two such days in one log (1,728,000 rows); the
// larger must stay within 2.2 x the smaller (linear work). Usage:
// node bench/sailgp-telemetry/race-candidates.mjs [--rounds=N]. Target: larger / smaller <= 2.2.
import { performance } from 'node:perf_hooks';

import { createSailGpLegRaceCutPlanner } from '../../assets/js/imports/providers/sailgp/leg-race-cut-planner.js';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const rounds = Math.max(1, Number(args.rounds) || 7);
const DAY_ROWS = 864000;
const T0 = Date.UTC(2026, 3, 15, 0);

function day(rows, days) {
  const n = rows * days;
  const ts = new Float64Array(n);
  const leg = new Float32Array(n);
  const race = new Float64Array(n);
  for (let i = 0; i < n; i += 1) {
    ts[i] = T0 + i * 100;
    const inDay = i % rows;
    const slot = Math.floor(inDay / (rows / 8));  // eight slots: a prestart, six races, a tail
    const within = (inDay % (rows / 8)) / (rows / 8);
    leg[i] = slot >= 1 && slot <= 6 && within < 0.8 ? 1 + Math.floor(within * 6.25) : 0;
    race[i] = leg[i] > 0 ? 2026041500 + slot : NaN;
  }
  return { logId: `day-${days}`, teamName: 'GBR', timeZone: 'Australia/Sydney', venueName: 'Sydney', rowCount: n,
    columns: { ts, trk_leg_num_unk: leg, trk_race_num_unk: race } };
}

const planner = createSailGpLegRaceCutPlanner();
const small = day(DAY_ROWS, 1);
const large = day(DAY_ROWS, 2);
const timed = (entry) => {
  const t0 = performance.now();
  const plan = planner.buildRaceCutPlanForEntries([entry]);
  return [performance.now() - t0, plan];
};
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
timed(small);
timed(large);
const smallMs = [];
const largeMs = [];
let counts = null;
for (let r = 0; r < rounds; r += 1) {
  const [s, sp] = timed(small);
  const [l, lp] = timed(large);
  smallMs.push(s);
  largeMs.push(l);
  counts = [sp.diagnostics.candidateCount, lp.diagnostics.candidateCount];
}
const s = median(smallMs);
const l = median(largeMs);
const ratio = l / s;
console.log(`SailGP race candidates at 10 Hz, ${rounds} rounds (median); candidates ${counts.join(' / ')}`);
console.log(`  one day (${DAY_ROWS} rows):       ${s.toFixed(1)} ms`);
console.log(`  two days (${2 * DAY_ROWS} rows):    ${l.toFixed(1)} ms`);
console.log(`  ratio two / one: ${ratio.toFixed(2)} (target <= 2.2) ${ratio <= 2.2 ? 'PASS' : 'FAIL'}`);
process.exitCode = ratio <= 2.2 ? 0 : 1;
