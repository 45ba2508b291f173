// The TracTrac replay decoder's speed on a 48 MiB synthetic replay (position frames of long-time
// records, a mark frame and a passing frame between them), set against a DataView pass that reads
// every 32-bit word of the same bytes, in the same run, median of several rounds (a warm-up first).
// The decoder keeps each point's record offset; a track's columns are read when asked for, and that
// reading is timed on its own as well.
// Usage: node bench/tractrac-replay/run.mjs [--mib=N] [--rounds=N]. Target: the decoder at no
// less than a quarter of the DataView pass's speed (time ratio at most 4).
import { performance } from 'node:perf_hooks';

import { decodeReplaySource } from '../../assets/js/imports/providers/tractrac/tractrac-replay-decoder.js';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const size = Math.max(1, Number(args.mib) || 48) * 1024 * 1024;
const rounds = Math.max(1, Number(args.rounds) || 7);

const EVENT = Uint8Array.from({ length: 16 }, (_, i) => i + 1);
const RACE = Uint8Array.from({ length: 16 }, (_, i) => 0x40 + i);
const T0 = Date.UTC(2024, 5, 1, 12);

// Frames of 2,000 position records each (40 boats), until the replay reaches `size` bytes.
function makeReplay() {
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  let at = 0;
  let n = 0;
  const perFrame = 2000;
  while (at + 8 + 68 + 50 * perFrame <= size) {
    const body = at + 8;
    view.setUint32(at, 68 + 50 * perFrame);
    view.setUint32(at + 4, 6);
    bytes.set(EVENT, body);
    bytes.set(RACE, body + 16);
    view.setUint32(body + 32, 25);
    let r = body + 68;
    for (let i = 0; i < perFrame; i += 1, n += 1) {
      view.setUint32(r, 46);
      const rec = r + 4;
      bytes[rec] = 1;
      view.setUint32(rec + 5, Math.floor((T0 + n * 25) / 4294967296));
      view.setUint32(rec + 9, (T0 + n * 25) % 4294967296);
      bytes[rec + 13] = 0x10;
      bytes[rec + 28] = i % 40;
      view.setInt32(rec + 30, Math.round((6.1 + (n % 1000) * 1e-5) * 1e7));
      view.setInt32(rec + 34, Math.round((46.2 + (n % 997) * 1e-5) * 1e7));
      view.setFloat32(rec + 38, 12.5);
      view.setUint16(rec + 44, (n * 7) % 3600);
      r += 50;
    }
    at = r;
  }
  // The rest as one skipped frame of another kind.
  if (size - at >= 9) {
    view.setUint32(at, size - at - 8);
    view.setUint32(at + 4, 99);
    at = size;
  }
  return { bytes: bytes.subarray(0, at), records: n };
}

function wordPass(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let sum = 0;
  const end = bytes.byteLength - 3;
  for (let i = 0; i < end; i += 4) sum = (sum + view.getUint32(i)) | 0;
  return sum;
}

const { bytes, records } = makeReplay();
const uuid = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('').replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, '$1-$2-$3-$4-$5');
const options = { eventUuid: uuid(EVENT), raceUuid: uuid(RACE) };
const check = decodeReplaySource(bytes, options);
const points = [...check.tracks.values()].reduce((n, t) => n + t.length, 0);
if (points !== records) throw new Error(`decoded ${points} of ${records} points`);
wordPass(bytes);

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const decodeMs = [];
const passMs = [];
let sink = 0;
for (let round = 0; round < rounds; round += 1) {
  let t = performance.now();
  sink ^= wordPass(bytes);
  passMs.push(performance.now() - t);
  t = performance.now();
  sink ^= decodeReplaySource(bytes, options).byteLength;
  decodeMs.push(performance.now() - t);
}
// The points read out as columns too: every track's `columns()` after the decoding.
const fullMs = [];
for (let round = 0; round < rounds; round += 1) {
  const t = performance.now();
  for (const track of decodeReplaySource(bytes, options).tracks.values()) sink ^= track.columns().length;
  fullMs.push(performance.now() - t);
}
const decode = median(decodeMs);
const full = median(fullMs);
const pass = median(passMs);
const ratio = decode / pass;
const mib = bytes.byteLength / 1024 / 1024;
console.log(`TracTrac replay, ${mib.toFixed(1)} MiB, ${records} position records, ${rounds} rounds (median) ${sink === 0.5 ? '' : ''}`);
console.log(`  DataView pass over every 32-bit word: ${pass.toFixed(1)} ms (${(mib / (pass / 1000)).toFixed(0)} MiB/s)`);
console.log(`  decodeReplaySource:                   ${decode.toFixed(1)} ms (${(mib / (decode / 1000)).toFixed(0)} MiB/s)`);
console.log(`  decoding and every track's columns:    ${full.toFixed(1)} ms (ratio ${(full / pass).toFixed(2)}, not the target)`);
console.log(`  time ratio decode / pass: ${ratio.toFixed(2)} (target <= 4) ${ratio <= 4 ? 'PASS' : 'FAIL'}`);
process.exitCode = ratio <= 4 ? 0 : 1;
