// A seeded mutation loop over a reader of outside bytes. The loop runs in a worker thread that the
// test ends when one input takes longer than its bound (a reader that never returns ends the loop
// too); every input must end in a value or in an error of one sentence (an Error of the reader's
// own, one line: no TypeError, RangeError or other fault of the engine). Input i of a seed is made
// from that seed and i alone, so one failing input is made again by its number.
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

import { seededRandom } from './seeded-random.mjs';

const ENGINE_ERRORS = [TypeError, RangeError, ReferenceError, SyntaxError, EvalError, URIError];
const utf8 = new TextEncoder();
const bytesOf = (value) => (typeof value === 'string' ? utf8.encode(value) : value);

export function isOneSentence(error) {
  if (!(error instanceof Error) || ENGINE_ERRORS.some((type) => error instanceof type)) return false;
  const message = String(error.message ?? '');
  return message.trim() !== '' && message.length <= 400 && !/[\r\n]/.test(message);
}

const BOUNDARY_VALUES = [0, 1, 2, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff];

// One mutated input: 1 to 4 of bit flips, boundary integers written big-endian (often at the
// reader's hot spots: table directories, headers), tokens inserted or repeated thousands of times,
// ranges deleted, copied or cut off, and pieces of another seed; at most `maxBytes`. `inPlace`
// keeps the bytes where they are (flips and integers, now and then a cut), as offsets into a
// binary file stay meaningful. Answers the bytes and the index of the seed they were made from.
export function mutate(random, seeds, { tokens = [], hotSpots = [], maxBytes = 1 << 18, inPlace = false } = {}) {
  const int = (n) => Math.floor(random() * n);
  const seedIndex = int(seeds.length);
  let bytes = Uint8Array.from(seeds[seedIndex]);
  const spots = hotSpots[seedIndex] ?? [];
  const at = () => (spots.length && random() < 0.5 ? Math.min(bytes.length, spots[int(spots.length)] + int(16)) : int(bytes.length + 1));
  const splice = (where, cut, inserted = new Uint8Array(0)) => {
    const from = Math.min(where, bytes.length);
    const removed = Math.min(cut, bytes.length - from);
    const out = new Uint8Array(bytes.length - removed + inserted.length);
    out.set(bytes.subarray(0, from), 0);
    out.set(inserted, from);
    out.set(bytes.subarray(from + removed), from + inserted.length);
    bytes = out;
  };
  const steps = 1 + int(4);
  for (let s = 0; s < steps; s += 1) {
    const op = inPlace ? [0, 0, 1, 1, 1, 1, 1, 6][int(8)] : int(8);
    if (op === 0 && bytes.length) {
      for (let k = 1 + int(4); k > 0; k -= 1) bytes[Math.min(bytes.length - 1, at())] ^= 1 << int(8);
    } else if (op === 1 && bytes.length >= 4) {
      const where = Math.min(bytes.length - 4, at());
      const value = BOUNDARY_VALUES[int(BOUNDARY_VALUES.length)] + (random() < 0.3 ? int(3) - 1 : 0);
      const width = [1, 2, 4][int(3)];
      for (let b = 0; b < width; b += 1) bytes[where + b] = (value >>> (8 * (width - 1 - b))) & 0xff;
    } else if (op === 2 && tokens.length) {
      splice(at(), 0, bytesOf(tokens[int(tokens.length)]));
    } else if (op === 3 && tokens.length) {
      // Mostly a few copies, sometimes thousands, now and then a run of up to `maxBytes` (where a
      // reader that is not linear shows it).
      const token = bytesOf(tokens[int(tokens.length)]);
      const roll = random();
      const length = roll < 0.03 ? (maxBytes >> 2) + int((maxBytes * 3) >> 2) : token.length * (1 + int(roll < 0.2 ? 20000 : 64));
      const run = new Uint8Array(Math.min(maxBytes, length));
      for (let o = 0; o + token.length <= run.length; o += token.length) run.set(token, o);
      splice(at(), 0, run);
    } else if (op === 4 && bytes.length) {
      splice(at(), 1 + int(256));
    } else if (op === 5 && bytes.length) {
      const from = int(bytes.length);
      const piece = bytes.slice(from, from + 1 + int(512));
      splice(at(), 0, piece);
    } else if (op === 6 && bytes.length) {
      bytes = bytes.slice(0, int(bytes.length));
    } else if (op === 7 && seeds.length > 1) {
      const other = seeds[int(seeds.length)];
      const from = int(other.length);
      splice(at(), int(64), other.slice(from, from + 1 + int(1024)));
    }
    if (bytes.length > maxBytes) bytes = bytes.slice(0, maxBytes);
  }
  return { bytes, seedIndex };
}

const inputRandom = (seed, index) => seededRandom((Math.imul(seed, 0x9e3779b1) ^ Math.imul(index + 1, 0x85ebca77)) >>> 0);

// In the worker: the reader `name` of `module` ({seeds(), read(bytes, random, seedIndex), tokens,
// hotSpots(seeds), maxBytes, inPlace}) over `count` inputs or until `budgetMs` has passed.
async function runLoop({ module, name, seed, count, budgetMs, progress }) {
  const reader = (await import(module)).readers[name];
  const seeds = (await reader.seeds()).map(bytesOf);
  const hotSpots = reader.hotSpots ? reader.hotSpots(seeds) : [];
  const shared = new Int32Array(progress);
  const started = performance.now();
  const summary = { inputs: 0, values: 0, errors: 0, slowestMs: 0, failures: [] };
  for (let i = 0; i < count && performance.now() - started < budgetMs; i += 1) {
    Atomics.store(shared, 0, i);
    const random = inputRandom(seed, i);
    const { bytes: input, seedIndex } = mutate(random, seeds, { tokens: reader.tokens, hotSpots, maxBytes: reader.maxBytes, inPlace: reader.inPlace });
    const t0 = performance.now();
    try {
      await reader.read(input, random, seedIndex);
      summary.values += 1;
    } catch (error) {
      summary.errors += 1;
      if (!isOneSentence(error) && summary.failures.length < 5) {
        summary.failures.push({ input: i, bytes: input.length, error: `${error?.name}: ${String(error?.message ?? error).slice(0, 300)}`,
          stack: String(error?.stack ?? '').split('\n').slice(1, 4).join(' | ') });
      }
    }
    summary.slowestMs = Math.max(summary.slowestMs, performance.now() - t0);
    summary.inputs += 1;
  }
  return summary;
}

if (!isMainThread && workerData?.mutationLoop) {
  runLoop(workerData).then((summary) => parentPort.postMessage({ summary }), (error) => parentPort.postMessage({ setupError: String(error?.stack ?? error) }));
}

// In the test: runs the loop in a worker; answers its summary, or rejects when an input takes
// longer than `perInputMs`, when the worker ends without one, or when the loop cannot start.
export function checkReader({ module, name, seed = 1, count = 3000, budgetMs = 10000, perInputMs = 3000 }) {
  const progress = new SharedArrayBuffer(4);
  const shared = new Int32Array(progress);
  Atomics.store(shared, 0, -1);
  const worker = new Worker(new URL(import.meta.url), { workerData: { mutationLoop: true, module, name, seed, count, budgetMs, progress } });
  return new Promise((resolve, reject) => {
    let seen = -1;
    let since = performance.now();
    let settled = false;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      clearInterval(watch);
      worker.terminate();
      fn(value);
    };
    const watch = setInterval(() => {
      const now = Atomics.load(shared, 0);
      if (now !== seen) {
        seen = now;
        since = performance.now();
      } else if (now >= 0 && performance.now() - since > perInputMs) {
        finish(reject, new Error(`${name}: input ${now} of seed ${seed} took longer than ${perInputMs} ms`));
      }
    }, 50);
    worker.on('message', (message) => {
      if (message.setupError) finish(reject, new Error(`${name}: ${message.setupError}`));
      else finish(resolve, message.summary);
    });
    worker.on('error', (error) => finish(reject, error));
    worker.on('exit', () => finish(reject, new Error(`${name}: input ${Atomics.load(shared, 0)} of seed ${seed} never settled`)));
  });
}
