// The page debug log's cost per line with the Debug window closed: 100,000 mixed lines (topics
// old and new, untagged and runtime folders, the three levels, short and long messages) go
// through `appendDebugLog`; the cost per line while the log fills up to its 3,000 retained lines
// is set against the cost per line once it is full and every line evicts the oldest, in the same
// run, over several rounds (a warm-up log first). Usage: node bench/debug-log/run.mjs
// [--lines=N] [--rounds=N]. Target: full at most 1.5 x filling.
import { performance } from 'node:perf_hooks';

import { createDebugLogRuntime } from '../../assets/js/runtime/debug-log-runtime.mjs';
import { createdebugController } from '../../assets/js/windows/debug/controller.js';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const total = Math.max(10000, Number(args.lines) || 100000);
const rounds = Math.max(1, Number(args.rounds) || 7);
const CAPACITY = 3000;

const TEMPLATES = [
  (i) => [`[import] parsed rows=${i} provider=nmea0183`, 'DEBUG'],
  (i) => [`[Observability][Stall] waited ms=${i % 977}`, 'WARN'],
  (i) => [`[OPENRUNTIMEPERF] saved_open_preflight {"logId":"log-${i}","hostMs":${i % 31}}`, 'DEBUG'],
  (i) => [`[WIND][SWD_CALC] suggestion swd=${(i % 360).toFixed(1)} confidence=0.8`, 'DEBUG'],
  (i) => [`plain untagged line number ${i}`, 'INFO'],
  (i) => [`[TRACK][PERF] frame=${i} paintMs=${i % 17}`, 'WARN'],
  (i) => [`[library] reconcile entries=${i % 50} ${'x'.repeat(i % 400)}`, 'DEBUG'],
  (i) => [`[app][mystery] runtime folder ${i}`, 'WARN'],
  (i) => [`[IMPORT][ERROR] row ${i} could not be read`, 'ERROR'],
  (i) => [`Draw stage failed [grid]: canvas ${i} missing`, 'WARN'],
];
const lines = Array.from({ length: total }, (_, i) => TEMPLATES[(i * 7 + (i >> 3)) % TEMPLATES.length](i));

const quietScheduler = { setTimeout: () => 0, clearTimeout() {}, setInterval: () => 0, clearInterval() {} };
function makeLog() {
  const controller = createdebugController({ storage: null, scheduler: quietScheduler, isWindowOpen: () => false, logConsole: { info() {} } });
  return { controller, append: createDebugLogRuntime({ appendLog: controller.appendLog }).appendDebugLog };
}

function run() {
  const { controller, append } = makeLog();
  let i = 0;
  const t0 = performance.now();
  for (; i < CAPACITY; i += 1) append(lines[i][0], lines[i][1]);
  const t1 = performance.now();
  for (; i < total; i += 1) append(lines[i][0], lines[i][1]);
  const t2 = performance.now();
  if (controller.getRetainedCount() !== CAPACITY || controller.getEvictedCount() !== total - CAPACITY) throw new Error('unexpected retention');
  return { fillingUs: ((t1 - t0) * 1000) / CAPACITY, fullUs: ((t2 - t1) * 1000) / (total - CAPACITY) };
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
run();
const results = Array.from({ length: rounds }, run);
const filling = median(results.map((r) => r.fillingUs));
const full = median(results.map((r) => r.fullUs));
const ratio = full / filling;
console.log(`debug log, window closed, ${total} lines, ${rounds} rounds (median)`);
console.log(`  per line while filling (first ${CAPACITY}): ${filling.toFixed(3)} us`);
console.log(`  per line once full (evicting):            ${full.toFixed(3)} us`);
console.log(`  ratio full / filling: ${ratio.toFixed(2)} (target <= 1.5) ${ratio <= 1.5 ? 'PASS' : 'FAIL'}`);
process.exitCode = ratio <= 1.5 ? 0 : 1;
