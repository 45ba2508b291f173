// The portable binary form of a JSON value, as the core reads it: one tag byte and its body,
// little-endian, no header.
//   0 null  1 false  2 true  3 f64 (finite)  4 i64  5 u64
//   6 string: u32 byte length, UTF-8 bytes   7 array: u32 count, items
//   8 object: u32 count, members {u32 key length, key bytes, value}
// Members keep the object's own order. Integral numbers that are safe integers (and not -0)
// are written as integers, every other number as f64; undefined, functions and symbols are
// left out of objects and written as null in arrays, as JSON text would have them.

const MAX_DEPTH = 64;
const MAX_CONTAINER_ITEMS = 268_435_456;
const MAX_STRING_BYTES = 268_435_456;
const I64_MIN = -(2n ** 63n);
const U64_MAX = 2n ** 64n - 1n;

const utf8 = new TextEncoder();
const TWO_POW_32 = 4294967296;

function isOmitted(value) {
  return value === undefined || typeof value === 'function' || typeof value === 'symbol';
}

// The bytes being written: one buffer kept between values (a value's bytes are copied out at
// the end), its view, and the length written so far.
const KEPT_SINK_BYTES = 64 << 10;
let sink = new Uint8Array(1024);
let sinkView = new DataView(sink.buffer);
let written = 0;
let encoding = false;

function reserve(extra) {
  if (written + extra <= sink.length) return;
  let size = sink.length * 2;
  while (size < written + extra) size *= 2;
  const next = new Uint8Array(size);
  next.set(sink.subarray(0, written));
  sink = next;
  sinkView = new DataView(next.buffer);
}

function putU32(at, value) {
  sink[at] = value;
  sink[at + 1] = value >>> 8;
  sink[at + 2] = value >>> 16;
  sink[at + 3] = value >>> 24;
}

// A tag and a u32 (a count or length).
function tagAndU32(tag, value) {
  reserve(5);
  sink[written] = tag;
  putU32(written + 1, value);
  written += 5;
}

// A safe integer as tag 4 (negative) or 5 and its 64 bits.
function integerValue(value) {
  reserve(9);
  const high = Math.floor(value / TWO_POW_32);
  const low = value - high * TWO_POW_32;
  sink[written] = value < 0 ? 4 : 5;
  putU32(written + 1, low);
  putU32(written + 5, high);
  written += 9;
}

function bigIntegerValue(value) {
  reserve(9);
  sink[written] = value < 0n ? 4 : 5;
  sinkView.setBigUint64(written + 1, BigInt.asUintN(64, value), true);
  written += 9;
}

// A u32 byte length and the UTF-8 bytes; plain ASCII is written as it is read.
function textBody(value, what) {
  const count = value.length;
  reserve(4 + count);
  const start = written + 4;
  let i = 0;
  while (i < count) {
    const code = value.charCodeAt(i);
    if (code >= 0x80) break;
    sink[start + i] = code;
    i += 1;
  }
  if (i === count) {
    if (count > MAX_STRING_BYTES) throw new RangeError(`Portable binary ${what} is too large`);
    putU32(written, count);
    written = start + count;
    return;
  }
  const encoded = utf8.encode(value);
  if (encoded.length > MAX_STRING_BYTES) throw new RangeError(`Portable binary ${what} is too large`);
  reserve(4 + encoded.length);
  putU32(written, encoded.length);
  sink.set(encoded, written + 4);
  written += 4 + encoded.length;
}

function writeValue(value, depth) {
  if (depth > MAX_DEPTH) throw new RangeError('Portable binary value exceeds maximum depth');
  if (value === null || isOmitted(value)) {
    reserve(1);
    sink[written++] = 0;
  } else if (value === false || value === true) {
    reserve(1);
    sink[written++] = value ? 2 : 1;
  } else if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw new RangeError('Portable binary number must be finite');
    if (Number.isSafeInteger(value) && !Object.is(value, -0)) {
      integerValue(value);
    } else {
      reserve(9);
      sink[written] = 3;
      sinkView.setFloat64(written + 1, value, true);
      written += 9;
    }
  } else if (typeof value === 'bigint') {
    if (value < I64_MIN || value > U64_MAX) throw new RangeError('Portable binary integer is out of range');
    bigIntegerValue(value);
  } else if (typeof value === 'string') {
    reserve(1);
    sink[written++] = 6;
    textBody(value, 'string');
  } else if (Array.isArray(value) || (ArrayBuffer.isView(value) && !(value instanceof DataView))) {
    const items = Array.isArray(value) ? value : Array.from(value);
    if (items.length > MAX_CONTAINER_ITEMS) throw new RangeError('Portable binary array is too large');
    tagAndU32(7, items.length);
    for (const item of items) writeValue(item, depth + 1);
  } else if (typeof value === 'object') {
    // The count is written once the members left out are known.
    const at = written + 1;
    tagAndU32(8, 0);
    let count = 0;
    for (const key of Object.keys(value)) {
      const member = value[key];
      if (isOmitted(member)) continue;
      textBody(key, 'object key');
      writeValue(member, depth + 1);
      count += 1;
    }
    if (count > MAX_CONTAINER_ITEMS) throw new RangeError('Portable binary object is too large');
    putU32(at, count);
  } else {
    throw new TypeError(`Portable binary cannot encode a ${typeof value}`);
  }
}

// For encodePortableBinaryValue: the bytes it answered last with this cache, and a copy of the
// plain data they were written from (null when the value held anything else).
export function createPortableBinaryEncodeCache() {
  return { bytes: null, plain: null };
}

// Values up to this size keep a copy of their plain data in the cache.
const PLAIN_COPY_MAX_BYTES = 16 << 10;
// The copy's mark of a member left out (undefined, a function or a symbol).
const LEFT_OUT = Object.freeze({});
const PLAIN_OBJECT = Object.prototype;

// A copy of `value` made of plain objects, arrays and primitives, members left out marked; null
// when it holds anything else (typed arrays, class instances) or nests too deep.
function plainCopy(value, depth) {
  if (value === null || typeof value !== 'object') return isOmitted(value) ? LEFT_OUT : value;
  if (depth > MAX_DEPTH) return null;
  if (Array.isArray(value)) {
    const out = new Array(value.length);
    for (let i = 0; i < value.length; i += 1) {
      const item = plainCopy(value[i], depth + 1);
      if (item === null && value[i] !== null) return null;
      out[i] = item;
    }
    return out;
  }
  const proto = Object.getPrototypeOf(value);
  if (proto !== PLAIN_OBJECT && proto !== null) return null;
  const keys = Object.keys(value);
  const values = new Array(keys.length);
  for (let i = 0; i < keys.length; i += 1) {
    const member = value[keys[i]];
    const copy = plainCopy(member, depth + 1);
    if (copy === null && member !== null) return null;
    values[i] = copy;
  }
  return { keys, values };
}

// The value of a copy made by plainCopy: objects without a prototype (a "__proto__" member is
// one like any other), members left out undefined.
function fromPlain(copy) {
  if (copy === LEFT_OUT) return undefined;
  if (copy === null || typeof copy !== 'object') return copy;
  if (Array.isArray(copy)) return copy.map(fromPlain);
  const out = Object.create(null);
  for (let i = 0; i < copy.keys.length; i += 1) out[copy.keys[i]] = fromPlain(copy.values[i]);
  return out;
}

// Whether `value` holds the same data as the copy `plain` (see plainCopy): the same members in
// the same order, numbers alike to their sign of zero, so that it writes the same bytes.
function samePlain(value, plain, depth) {
  if (value === null || typeof value !== 'object') {
    if (isOmitted(value)) return plain === LEFT_OUT;
    return value === plain ? value !== 0 || Object.is(value, plain) : false;
  }
  if (plain === null || typeof plain !== 'object' || plain === LEFT_OUT || depth > MAX_DEPTH) return false;
  if (Array.isArray(value)) {
    if (!Array.isArray(plain) || plain.length !== value.length) return false;
    for (let i = 0; i < value.length; i += 1) if (!samePlain(value[i], plain[i], depth + 1)) return false;
    return true;
  }
  if (Array.isArray(plain)) return false;
  const proto = Object.getPrototypeOf(value);
  if (proto !== PLAIN_OBJECT && proto !== null) return false;
  const keys = Object.keys(value);
  const known = plain.keys;
  if (keys.length !== known.length) return false;
  for (let i = 0; i < keys.length; i += 1) {
    if (keys[i] !== known[i] || !samePlain(value[keys[i]], plain.values[i], depth + 1)) return false;
  }
  return true;
}

// The written bytes: the cache's bytes when they are the same (so that a request sent again is
// not copied again), else a copy, which the cache keeps.
function writtenBytes(cache) {
  if (cache === null) return sink.slice(0, written);
  const kept = cache.bytes;
  if (kept !== null && kept.length === written) {
    let i = 0;
    while (i < written && kept[i] === sink[i]) i += 1;
    if (i === written) return kept;
  }
  cache.bytes = sink.slice(0, written);
  return cache.bytes;
}

// The bytes of one value; throws a RangeError or TypeError for a value the form cannot hold.
// With `cache` (createPortableBinaryEncodeCache), bytes equal to those it answered last are the
// same array: their holders must not change them. A value of plain data equal to the one encoded
// last with the cache is not encoded again (a value of plain data is read once, into the copy
// that is then written).
export function encodePortableBinaryValue(value, cache = null) {
  if (cache === null) return encodeValue(value, null);
  if (cache.plain !== null && samePlain(value, cache.plain, 0)) return cache.bytes;
  const plain = plainCopy(value, 0);
  const bytes = encodeValue(plain === null ? value : fromPlain(plain), cache);
  cache.plain = plain !== null && bytes.length <= PLAIN_COPY_MAX_BYTES ? plain : null;
  return bytes;
}

function encodeValue(value, cache) {
  // A getter of the value that encodes another value writes it into a buffer of its own.
  const outer = encoding ? { sink, sinkView, written } : null;
  if (outer !== null) {
    sink = new Uint8Array(256);
    sinkView = new DataView(sink.buffer);
  }
  encoding = true;
  written = 0;
  try {
    writeValue(value, 0);
    return writtenBytes(cache);
  } finally {
    if (outer !== null) {
      ({ sink, sinkView, written } = outer);
    } else {
      encoding = false;
      if (sink.length > KEPT_SINK_BYTES) {
        sink = new Uint8Array(1024);
        sinkView = new DataView(sink.buffer);
      }
    }
  }
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
const BIG_MIN_SAFE = BigInt(Number.MIN_SAFE_INTEGER);
const BIG_MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

// Plain ASCII strings up to this length are answered from a cache of the strings decoded last,
// by a hash of their bytes: session answers repeat their member names and most of their short
// texts, and a string met before needs no new one (nor the text decoder, which takes far longer
// to start on a short string).
const CACHED_ASCII = 96;
const TEXT_CACHE_SLOTS = 4096;
const TEXT_CACHE = new Array(TEXT_CACHE_SLOTS).fill('');
// The bytes of each cached string, CACHED_ASCII bytes a slot (compared faster than its chars).
const TEXT_CACHE_BYTES = new Uint8Array(TEXT_CACHE_SLOTS * CACHED_ASCII);

// The value being decoded: its bytes, the read position and the end. Decoding runs no code of
// the caller's, so one value is decoded at a time.
let source = new Uint8Array(0);
let at = 0;
let end = 0;
// A view of the bytes, made at the first f64 of a value.
let sourceView = null;

function truncated() {
  return new RangeError('Portable binary value is truncated');
}

function u32() {
  if (at + 4 > end) throw truncated();
  const b = source;
  const i = at;
  at = i + 4;
  return (b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24)) >>> 0;
}

function asciiText(start, stop) {
  const b = source;
  let text = '';
  for (let i = start; i < stop; i += 1) text += String.fromCharCode(b[i]);
  return text;
}

// The engine's own copy of a string (the one it keeps for property names): an object member
// named by it is found and stored without hashing the string again.
function internalized(value) {
  const holder = {};
  holder[value] = 0;
  for (const key in holder) return key;
  return value;
}

function sameText(slot, cached, start, length) {
  if (cached.length !== length) return false;
  const b = source;
  const pool = TEXT_CACHE_BYTES;
  const base = slot * CACHED_ASCII - start;
  const stop = start + length;
  let i = start;
  while (i < stop && pool[base + i] === b[i]) i += 1;
  return i === stop;
}

function remember(slot, value, start, length) {
  TEXT_CACHE[slot] = value;
  TEXT_CACHE_BYTES.set(source.subarray(start, start + length), slot * CACHED_ASCII);
}

function text(what) {
  const length = u32();
  if (length > MAX_STRING_BYTES) throw new RangeError(`Portable binary ${what} is too large`);
  if (at + length > end) throw truncated();
  const start = at;
  const stop = start + length;
  at = stop;
  if (length === 0) return '';
  if (length <= CACHED_ASCII) {
    // A hash of the length and some of the bytes picks two slots; the whole text is compared.
    const b = source;
    const last = stop - 1;
    let hash = Math.imul(length, 0x9e3779b1) ^ (b[start] | (b[last] << 8) | (b[start + (length >>> 1)] << 16));
    const step = length > 8 ? length >>> 3 : 1;
    for (let i = start + 1; i < last; i += step) hash = Math.imul(hash ^ b[i], 0x01000193);
    const slot = (hash ^ (hash >>> 15)) & (TEXT_CACHE_SLOTS - 2);
    const first = TEXT_CACHE[slot];
    if (sameText(slot, first, start, length)) return first;
    const second = TEXT_CACHE[slot + 1];
    if (sameText(slot + 1, second, start, length)) return second;
    let i = start;
    while (i < stop && b[i] < 0x80) i += 1;
    if (i === stop) {
      // The newest string takes the first slot, the one it held the second.
      const made = internalized(asciiText(start, stop));
      if (first.length > 0) TEXT_CACHE_BYTES.copyWithin((slot + 1) * CACHED_ASCII, slot * CACHED_ASCII, slot * CACHED_ASCII + first.length);
      TEXT_CACHE[slot + 1] = first;
      remember(slot, made, start, length);
      return made;
    }
  }
  try {
    return strictUtf8.decode(source.subarray(start, stop));
  } catch {
    throw new RangeError(`Portable binary ${what} is not UTF-8`);
  }
}

// A 64-bit integer (signed for tag 4): a number while it is a safe integer, else a BigInt.
function integer(signed) {
  if (at + 8 > end) throw truncated();
  const b = source;
  const i = at;
  at = i + 8;
  const low = (b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24)) >>> 0;
  const word = b[i + 4] | (b[i + 5] << 8) | (b[i + 6] << 16) | (b[i + 7] << 24);
  const high = signed ? word : word >>> 0;
  if (high >= -0x200000 && high < 0x200000) {
    const value = high * TWO_POW_32 + low;
    if (Number.isSafeInteger(value)) return value;
  }
  const view = new DataView(b.buffer, b.byteOffset + i, 8);
  const big = signed ? view.getBigInt64(0, true) : view.getBigUint64(0, true);
  return big >= BIG_MIN_SAFE && big <= BIG_MAX_SAFE ? Number(big) : big;
}

function float() {
  if (at + 8 > end) throw truncated();
  sourceView ??= new DataView(source.buffer, source.byteOffset, source.byteLength);
  const value = sourceView.getFloat64(at, true);
  at += 8;
  return value;
}

// The members of top-level objects decoded last (see createPortableBinaryMemo), while a decode
// with a memo runs; `sharing`: the memo answers frozen values, repeated ones shared.
let memo = null;
let sharing = false;
const MEMO_MIN_BYTES = 256;
const MEMO_MAX_BYTES = 128 << 10;
const MEMO_ENTRIES = 2;

// A copy of a decoded value: its objects and arrays new, strings, numbers and BigInts shared.
export function copyDecodedValue(value) {
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) {
    const out = value.slice();
    for (let i = 0; i < out.length; i += 1) {
      const item = out[i];
      if (item !== null && typeof item === 'object') out[i] = copyDecodedValue(item);
    }
    return out;
  }
  const out = { ...value };
  for (const key in out) {
    const member = out[key];
    if (member !== null && typeof member === 'object') out[key] = copyDecodedValue(member);
  }
  return out;
}

const isContainer = (value) => value !== null && typeof value === 'object';

// `value` and every object and array it holds frozen; parts frozen already are left as they are.
function deepFrozen(value) {
  if (!isContainer(value) || Object.isFrozen(value)) return value;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i += 1) deepFrozen(value[i]);
  } else {
    for (const key in value) deepFrozen(value[key]);
  }
  return Object.freeze(value);
}

// A memo entry's value once its bytes repeat: shared (the decoded value itself, deep-frozen) or
// kept as a copy with a copier built for it.
function rememberRepeat(entry, value, sharing) {
  if (sharing) {
    entry.value = deepFrozen(value);
  } else {
    entry.value = copyDecodedValue(value);
    entry.copy = copierFor(entry.value);
  }
}

// What a remembered entry hands out: the shared value, or a fresh copy of it.
function recalled(entry, sharing) {
  return sharing ? entry.value : entry.copy(entry.value);
}

// A function that copies `value` as copyDecodedValue does, made for that one value (which is
// never changed): it visits only the objects and arrays it holds.
function copierFor(value) {
  if (Array.isArray(value)) {
    const at = [];
    const copiers = [];
    value.forEach((item, index) => {
      if (!isContainer(item)) return;
      at.push(index);
      copiers.push(copierFor(item));
    });
    if (at.length === 0) return (v) => v.slice();
    return (v) => {
      const out = v.slice();
      for (let i = 0; i < at.length; i += 1) out[at[i]] = copiers[i](v[at[i]]);
      return out;
    };
  }
  const keys = [];
  const copiers = [];
  for (const key in value) {
    if (!isContainer(value[key])) continue;
    keys.push(key);
    copiers.push(copierFor(value[key]));
  }
  if (keys.length === 0) return (v) => ({ ...v });
  return (v) => {
    const out = { ...v };
    for (let i = 0; i < keys.length; i += 1) out[keys[i]] = copiers[i](v[keys[i]]);
    return out;
  };
}

// Bytes kept for a later comparison with the bytes being decoded: a buffer of their own whose
// offset has the same remainder modulo 4 as their address where they were read, so that most
// comparisons run over aligned 32-bit words of both.
function keptBytes(start, stop) {
  const shift = (source.byteOffset + start) & 3;
  const length = stop - start;
  // Room to move the bytes to any remainder (see sameBytesHere), and for a little more bytes
  // (see refill).
  const buffer = new ArrayBuffer((length + (length >>> 3) + 8) & ~3);
  const bytes = new Uint8Array(buffer, shift, length);
  bytes.set(source.subarray(start, stop));
  return { bytes, words: new Int32Array(buffer) };
}

// `kept` holding the bytes from `start` to `stop` instead, in its own buffer while they fit.
function refill(kept, start, stop) {
  const shift = (source.byteOffset + start) & 3;
  const length = stop - start;
  if (length + 3 > kept.words.buffer.byteLength) return keptBytes(start, stop);
  const bytes = new Uint8Array(kept.words.buffer, shift, length);
  bytes.set(source.subarray(start, stop));
  return { bytes, words: kept.words };
}

// Long runs of bytes are compared by a small WebAssembly module of their own (both runs copied
// into its memory, then compared 8 bytes a step), far faster than a loop here; its text form:
//   (module (memory (export "m") 1)
//     (func (export "eq") (param $a i32) (param $b i32) (param $n i32) (result i32) (local $i i32)
//       (block $words (loop $w
//         (br_if $words (i32.gt_u (i32.add (local.get $i) (i32.const 8)) (local.get $n)))
//         (if (i64.ne (i64.load (i32.add (local.get $a) (local.get $i))) (i64.load (i32.add (local.get $b) (local.get $i))))
//           (then (return (i32.const 0))))
//         (local.set $i (i32.add (local.get $i) (i32.const 8))) (br $w)))
//       (block $bytes (loop $t
//         (br_if $bytes (i32.ge_u (local.get $i) (local.get $n)))
//         (if (i32.ne (i32.load8_u (i32.add (local.get $a) (local.get $i))) (i32.load8_u (i32.add (local.get $b) (local.get $i))))
//           (then (return (i32.const 0))))
//         (local.set $i (i32.add (local.get $i) (i32.const 1))) (br $t)))
//       (i32.const 1)))
const COMPARER_MODULE = Uint8Array.of(
  0, 97, 115, 109, 1, 0, 0, 0, 1, 8, 1, 96, 3, 127, 127, 127, 1, 127, 3, 2, 1, 0, 5, 3,
  1, 0, 1, 7, 10, 2, 1, 109, 2, 0, 2, 101, 113, 0, 0, 10, 103, 1, 101, 1, 1, 127, 2, 64,
  3, 64, 32, 3, 65, 8, 106, 32, 2, 75, 13, 1, 32, 0, 32, 3, 106, 41, 3, 0, 32, 1, 32, 3,
  106, 41, 3, 0, 82, 4, 64, 65, 0, 15, 11, 32, 3, 65, 8, 106, 33, 3, 12, 0, 11, 0, 11, 2,
  64, 3, 64, 32, 3, 32, 2, 79, 13, 1, 32, 0, 32, 3, 106, 45, 0, 0, 32, 1, 32, 3, 106, 45,
  0, 0, 71, 4, 64, 65, 0, 15, 11, 32, 3, 65, 1, 106, 33, 3, 12, 0, 11, 0, 11, 65, 1, 11);
const COMPARER_MIN_BYTES = 512;
// {memory, eq, bytes} once made; null where WebAssembly is not at hand.
let comparer;

function byteComparer() {
  if (comparer !== undefined) return comparer;
  comparer = null;
  try {
    if (typeof WebAssembly === 'object') {
      const { exports } = new WebAssembly.Instance(new WebAssembly.Module(COMPARER_MODULE));
      comparer = { memory: exports.m, eq: exports.eq, bytes: new Uint8Array(exports.m.buffer) };
    }
  } catch {
    comparer = null;
  }
  return comparer;
}

// Whether the `length` bytes at the read position are `bytes`, compared by `c`.
function sameBytesCompared(c, bytes, length) {
  if (c.bytes.length < 2 * length) {
    c.memory.grow(Math.ceil((2 * length - c.bytes.length) / 65536));
    c.bytes = new Uint8Array(c.memory.buffer);
  }
  c.bytes.set(bytes, 0);
  c.bytes.set(source.subarray(at, at + length), length);
  return c.eq(0, length, length) === 1;
}

// 32-bit words over the decoded value's whole buffer, made once per buffer.
let wordsBuffer = null;
let wordsView = null;

// `kept` (see keptBytes) holds the bytes at the read position.
function sameBytesHere(kept) {
  const length = kept.bytes.length;
  if (length > end - at) return false;
  if (length >= COMPARER_MIN_BYTES) {
    const c = byteComparer();
    if (c !== null) {
      try {
        return sameBytesCompared(c, kept.bytes, length);
      } catch {
        comparer = null; // its memory could not grow: the loop below from now on
      }
    }
  }
  const b = source;
  const from = at;
  const base = b.byteOffset + from;
  const remainder = base & 3;
  const words = kept.words;
  if (kept.bytes.byteOffset !== remainder && length >= 64) {
    // Bytes met again at another remainder are moved to it within their buffer.
    const shift = kept.bytes.byteOffset;
    new Uint8Array(words.buffer).copyWithin(remainder, shift, shift + length);
    kept.bytes = new Uint8Array(words.buffer, remainder, length);
  }
  const bytes = kept.bytes;
  const shift = bytes.byteOffset;
  let i = 0;
  if (remainder === shift) {
    if (wordsBuffer !== b.buffer) {
      wordsBuffer = b.buffer;
      wordsView = new Int32Array(wordsBuffer, 0, wordsBuffer.byteLength >>> 2);
    }
    const head = Math.min(length, (4 - shift) & 3);
    for (; i < head; i += 1) if (bytes[i] !== b[from + i]) return false;
    const count = (length - i) >>> 2;
    const mine = (shift + i) >>> 2;
    const theirs = (base + i) >>> 2;
    const theirWords = wordsView;
    // Four words a step, their differences or-ed (fewer branches), then the rest one by one.
    let w = 0;
    for (; w + 4 <= count; w += 4) {
      const m = mine + w;
      const t = theirs + w;
      if (((words[m] ^ theirWords[t]) | (words[m + 1] ^ theirWords[t + 1]) | (words[m + 2] ^ theirWords[t + 2])
        | (words[m + 3] ^ theirWords[t + 3])) !== 0) return false;
    }
    for (; w < count; w += 1) if (words[mine + w] !== theirWords[theirs + w]) return false;
    i += count << 2;
  }
  for (; i < length; i += 1) if (bytes[i] !== b[from + i]) return false;
  return true;
}

// A member of a top-level object. One whose bytes are those of a member of the same name decoded
// before is a copy of that member's value (the form delimits itself, so equal bytes from here on
// are the same value); one met for the first time keeps its bytes, and its value once it comes
// again (a copy: the decoder's objects of many members are slow to copy, copies are not).
function rememberedMember(key) {
  if (at >= end) throw truncated();
  const tag = source[at];
  if (tag !== 7 && tag !== 8) return readValue(1);
  const entries = memo.get(key);
  if (entries !== undefined) {
    for (const entry of entries) {
      if (!sameBytesHere(entry.kept)) continue;
      if (entry.value !== null) {
        at += entry.kept.bytes.length;
        return recalled(entry, sharing);
      }
      const value = readValue(1);
      rememberRepeat(entry, value, sharing);
      return value;
    }
  }
  const start = at;
  const value = readValue(1);
  const length = at - start;
  if (length >= MEMO_MIN_BYTES && length <= MEMO_MAX_BYTES) {
    const list = entries ?? [];
    // The entry dropped lends its buffer to the new one.
    const dropped = list.length >= MEMO_ENTRIES ? list.pop() : null;
    list.unshift({ kept: dropped === null ? keptBytes(start, at) : refill(dropped.kept, start, at), value: null, copy: null });
    if (entries === undefined) memo.set(key, list);
  }
  return value;
}

function readValue(depth) {
  if (depth > MAX_DEPTH) throw new RangeError('Portable binary value exceeds maximum depth');
  if (at >= end) throw truncated();
  const tag = source[at];
  at += 1;
  switch (tag) {
    case 0: return null;
    case 1: return false;
    case 2: return true;
    case 3: return float();
    case 4: return integer(true);
    case 5: return integer(false);
    case 6: return text('string');
    case 7: {
      const count = u32();
      if (count > MAX_CONTAINER_ITEMS) throw new RangeError('Portable binary array is too large');
      const items = [];
      for (let i = 0; i < count; i += 1) items.push(readValue(depth + 1));
      return items;
    }
    case 8: {
      const count = u32();
      if (count > MAX_CONTAINER_ITEMS) throw new RangeError('Portable binary object is too large');
      const object = {};
      for (let i = 0; i < count; i += 1) {
        const key = text('object key');
        const value = depth === 0 && memo !== null ? rememberedMember(key) : readValue(depth + 1);
        // "__proto__" is an own member like any other, never the object's prototype.
        if (key === '__proto__') {
          Object.defineProperty(object, key, { value, enumerable: true, writable: true, configurable: true });
        } else {
          object[key] = value;
        }
      }
      return object;
    }
    default:
      throw new RangeError(`Portable binary tag ${tag} is unknown`);
  }
}

// The memo's record of the last whole answer: {kept, value, copy} as a member's entry.
const WHOLE_ANSWER = Object.freeze({});

// The memo's mark of a memo that shares its values.
const SHARED_VALUES = Object.freeze({});

// A memo for decodePortableBinaryValue: answers of one operation that repeat members of their
// top-level object byte for byte (a session's unchanged log descriptors) decode those as copies,
// and an answer that repeats the last one whole is a copy of its value. With `shared`, a repeated
// member or answer is instead the very value answered before, frozen through and through (from
// the first repeat on): for answers that their readers never change.
export function createPortableBinaryMemo({ shared = false } = {}) {
  const created = new Map();
  if (shared === true) created.set(SHARED_VALUES, true);
  return created;
}

// The value at the read position, the whole of the bytes, with the memo `memo`.
function rememberedAnswer() {
  const whole = memo.get(WHOLE_ANSWER);
  if (whole !== undefined && whole.kept.bytes.length === end && sameBytesHere(whole.kept)) {
    if (whole.value !== null) {
      at = end;
      return recalled(whole, sharing);
    }
    const value = readValue(0);
    if (at === end) rememberRepeat(whole, value, sharing);
    return value;
  }
  const value = readValue(0);
  if (at === end && end >= MEMO_MIN_BYTES && end <= MEMO_MAX_BYTES && isContainer(value)) {
    memo.set(WHOLE_ANSWER, { kept: whole === undefined ? keptBytes(0, end) : refill(whole.kept, 0, end), value: null, copy: null });
  }
  return value;
}

// The value of one portable binary form, which must fill the bytes exactly; throws a RangeError
// for bytes that are no such value. `withMemo`: a memo of createPortableBinaryMemo.
export function decodePortableBinaryValue(bytes, withMemo = null) {
  const view = bytes instanceof Uint8Array ? bytes
    : ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength)
      : bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : null;
  if (view === null) throw new TypeError('Portable binary value must be bytes');
  source = view;
  sourceView = null;
  at = 0;
  end = view.length;
  memo = withMemo instanceof Map ? withMemo : null;
  sharing = memo !== null && memo.get(SHARED_VALUES) === true;
  try {
    const value = memo === null ? readValue(0) : rememberedAnswer();
    if (at !== end) throw new RangeError('Portable binary value has trailing bytes');
    return value;
  } finally {
    source = EMPTY_SOURCE;
    sourceView = null;
    memo = null;
    sharing = false;
  }
}
const EMPTY_SOURCE = new Uint8Array(0);
