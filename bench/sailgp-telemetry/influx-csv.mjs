// Reading a 250,000-line Influx CSV answer (long records of four boats and twelve channels at
// 10 Hz) into per-boat rows, set against the anchor of splitting the same text into lines and
// fields with `Number` conversion of the value. Usage:
// node bench/sailgp-telemetry/influx-csv.mjs [--lines=N] [--rounds=N]. Target: within 3 x the anchor.
import { performance } from 'node:perf_hooks';

import { parseIntervalCsv } from '../../assets/js/imports/providers/sailgp/interval-import.js';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const total = Math.max(10000, Number(args.lines) || 250000);
const rounds = Math.max(1, Number(args.rounds) || 7);
const BOATS = ['GBR', 'NZL', 'AUS', 'USA'];
const CHANNELS = ['LATITUDE_GPS_unk', 'LONGITUDE_GPS_unk', 'GPS_COG_deg', 'BOAT_SPEED_km_h_1', 'HEEL_deg', 'PITCH_deg',
  'TWS_SGP_km_h_1', 'TWD_SGP_deg', 'AWA_SGP_deg', 'TRK_LEG_NUM_unk', 'LENGTH_RH_P_mm', 'LENGTH_RH_S_mm'];
const T0 = Date.UTC(2026, 3, 15, 2);

function answer() {
  const lines = ['#datatype,string,long,dateTime:RFC3339,double,string,string', ',result,table,_time,_value,_measurement,boat'];
  const perTable = Math.ceil(total / (BOATS.length * CHANNELS.length));
  let table = 0;
  for (const boat of BOATS) {
    for (const channel of CHANNELS) {
      for (let i = 0; i < perTable && lines.length < total + 2; i += 1) {
        lines.push(`,_result,${table},${new Date(T0 + i * 100).toISOString()},${(Math.sin(i / 50) * 40 + 47).toFixed(6)},${channel},${boat}`);
      }
      table += 1;
    }
  }
  return lines.join('\r\n');
}
const TEXT = answer();

// The anchor: lines and fields, the value as a number.
function anchor(text) {
  let sum = 0;
  for (const line of text.split('\n')) {
    if (line.charCodeAt(0) === 35) continue;
    const v = Number(line.split(',')[4]);
    if (Number.isFinite(v)) sum += v;
  }
  return sum;
}

function timed(fn) {
  const t0 = performance.now();
  const out = fn();
  return [performance.now() - t0, out];
}
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
anchor(TEXT);
parseIntervalCsv(TEXT);
const anchorMs = [];
const parseMs = [];
let rows = 0;
for (let r = 0; r < rounds; r += 1) {
  anchorMs.push(timed(() => anchor(TEXT))[0]);
  const [ms, byBoat] = timed(() => parseIntervalCsv(TEXT));
  parseMs.push(ms);
  rows = [...byBoat.values()].reduce((n, m) => n + m.size, 0);
}
const a = median(anchorMs);
const p = median(parseMs);
const ratio = p / a;
console.log(`Influx CSV answer, ${total} lines, ${BOATS.length} boats, ${rows} rows, ${rounds} rounds (median)`);
console.log(`  anchor (lines, fields, Number): ${a.toFixed(1)} ms`);
console.log(`  per-boat rows:                 ${p.toFixed(1)} ms`);
console.log(`  ratio rows / anchor: ${ratio.toFixed(2)} (target <= 3) ${ratio <= 3 ? 'PASS' : 'FAIL'}`);
process.exitCode = ratio <= 3 ? 0 : 1;
