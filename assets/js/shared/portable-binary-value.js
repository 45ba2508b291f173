// The portable binary form of a JSON value, as the core reads it: one tag byte and its body,
// little-endian, no header.
//   0 null  1 false  2 true  3 f64 (finite)  4 i64  5 u64
//   6 string: u32 byte length, UTF-8 bytes   7 array: u32 count, items
//   8 object: u32 count, members {u32 key length, key bytes, value}
// Members keep the object's own order. Integral numbers that are safe integers (and not -0)
// are written as integers, every other number as f64; undefined, functions and symbols are
// left out of objects and written as null in arrays, as JSON text would have them.

const MAX_DEPTH = 64;
const MAX_CONTAINER_ITEMS = 1_000_000;
const MAX_STRING_BYTES = 268_435_456;
const I64_MIN = -(2n ** 63n);
const U64_MAX = 2n ** 64n - 1n;

const utf8 = new TextEncoder();

function isOmitted(value) {
  return value === undefined || typeof value === 'function' || typeof value === 'symbol';
}

class ByteSink {
  constructor() {
    this.bytes = new Uint8Array(256);
    this.view = new DataView(this.bytes.buffer);
    this.length = 0;
  }

  reserve(extra) {
    if (this.length + extra <= this.bytes.length) return;
    let size = this.bytes.length * 2;
    while (size < this.length + extra) size *= 2;
    const next = new Uint8Array(size);
    next.set(this.bytes.subarray(0, this.length));
    this.bytes = next;
    this.view = new DataView(next.buffer);
  }

  tag(tag) {
    this.reserve(1);
    this.bytes[this.length++] = tag;
  }

  u32(value) {
    this.reserve(4);
    this.view.setUint32(this.length, value, true);
    this.length += 4;
  }

  u64(value) {
    this.reserve(8);
    this.view.setBigUint64(this.length, BigInt.asUintN(64, BigInt(value)), true);
    this.length += 8;
  }

  f64(value) {
    this.reserve(8);
    this.view.setFloat64(this.length, value, true);
    this.length += 8;
  }

  text(value, what) {
    const encoded = utf8.encode(value);
    if (encoded.length > MAX_STRING_BYTES) throw new RangeError(`Portable binary ${what} is too large`);
    this.u32(encoded.length);
    this.reserve(encoded.length);
    this.bytes.set(encoded, this.length);
    this.length += encoded.length;
  }
}

function writeValue(sink, value, depth) {
  if (depth > MAX_DEPTH) throw new RangeError('Portable binary value exceeds maximum depth');
  if (value === null || isOmitted(value)) {
    sink.tag(0);
  } else if (value === false || value === true) {
    sink.tag(value ? 2 : 1);
  } else if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw new RangeError('Portable binary number must be finite');
    if (Number.isSafeInteger(value) && !Object.is(value, -0)) {
      sink.tag(value < 0 ? 4 : 5);
      sink.u64(value);
    } else {
      sink.tag(3);
      sink.f64(value);
    }
  } else if (typeof value === 'bigint') {
    if (value < I64_MIN || value > U64_MAX) throw new RangeError('Portable binary integer is out of range');
    sink.tag(value < 0n ? 4 : 5);
    sink.u64(value);
  } else if (typeof value === 'string') {
    sink.tag(6);
    sink.text(value, 'string');
  } else if (Array.isArray(value) || (ArrayBuffer.isView(value) && !(value instanceof DataView))) {
    const items = Array.isArray(value) ? value : Array.from(value);
    if (items.length > MAX_CONTAINER_ITEMS) throw new RangeError('Portable binary array is too large');
    sink.tag(7);
    sink.u32(items.length);
    for (const item of items) writeValue(sink, item, depth + 1);
  } else if (typeof value === 'object') {
    const keys = Object.keys(value).filter((key) => !isOmitted(value[key]));
    if (keys.length > MAX_CONTAINER_ITEMS) throw new RangeError('Portable binary object is too large');
    sink.tag(8);
    sink.u32(keys.length);
    for (const key of keys) {
      sink.text(key, 'object key');
      writeValue(sink, value[key], depth + 1);
    }
  } else {
    throw new TypeError(`Portable binary cannot encode a ${typeof value}`);
  }
}

// The bytes of one value; throws a RangeError or TypeError for a value the form cannot hold.
export function encodePortableBinaryValue(value) {
  const sink = new ByteSink();
  writeValue(sink, value, 0);
  return sink.bytes.slice(0, sink.length);
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
const TWO_POW_32 = 4294967296;
// Strings up to this length that are plain ASCII are built from their char codes: most keys and
// texts of session answers, which the text decoder would take far longer to start on.
const SHORT_ASCII = 64;
const BIG_MIN_SAFE = BigInt(Number.MIN_SAFE_INTEGER);
const BIG_MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

function asciiText(bytes, start, end) {
  let text = '';
  for (let i = start; i < end; i += 1) text += String.fromCharCode(bytes[i]);
  return text;
}

// The member names of the last objects decoded, by a hash of their bytes: objects of one kind
// repeat their names, and a name met before needs no new string.
const KEY_CACHE = new Array(1024);

function cachedKey(bytes, start, length, hash) {
  const slot = hash & 1023;
  const cached = KEY_CACHE[slot];
  if (cached !== undefined && cached.length === length) {
    let i = 0;
    while (i < length && cached.charCodeAt(i) === bytes[start + i]) i += 1;
    if (i === length) return cached;
  }
  const text = asciiText(bytes, start, start + length);
  KEY_CACHE[slot] = text;
  return text;
}

// Integers outside the safe range stay exact as BigInt.
const integerValue = (big) => (big >= BIG_MIN_SAFE && big <= BIG_MAX_SAFE ? Number(big) : big);

class ByteSource {
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.offset = 0;
    this.length = bytes.length;
  }

  need(count) {
    if (this.offset + count > this.length) throw new RangeError('Portable binary value is truncated');
  }

  u8() {
    this.need(1);
    return this.bytes[this.offset++];
  }

  u32() {
    this.need(4);
    const value = this.view.getUint32(this.offset, true);
    this.offset += 4;
    return value;
  }

  // A 64-bit integer (signed for tag 4): a number while it is a safe integer, else a BigInt.
  integer(signed) {
    this.need(8);
    const at = this.offset;
    this.offset += 8;
    const low = this.view.getUint32(at, true);
    const high = signed ? this.view.getInt32(at + 4, true) : this.view.getUint32(at + 4, true);
    if (high >= -0x200000 && high < 0x200000) {
      const value = high * TWO_POW_32 + low;
      if (Number.isSafeInteger(value)) return value;
    }
    return integerValue(signed ? this.view.getBigInt64(at, true) : this.view.getBigUint64(at, true));
  }

  // `key`: an object member name, answered from the key cache when it is short ASCII.
  text(what, key = false) {
    const length = this.u32();
    if (length > MAX_STRING_BYTES) throw new RangeError(`Portable binary ${what} is too large`);
    this.need(length);
    const start = this.offset;
    const end = start + length;
    this.offset = end;
    if (length <= SHORT_ASCII) {
      const bytes = this.bytes;
      let hash = length;
      let i = start;
      for (; i < end; i += 1) {
        const byte = bytes[i];
        if (byte >= 0x80) break;
        hash = (Math.imul(hash, 31) + byte) | 0;
      }
      if (i === end) return key ? cachedKey(bytes, start, length, hash) : asciiText(bytes, start, end);
    }
    try {
      return strictUtf8.decode(this.bytes.subarray(start, end));
    } catch {
      throw new RangeError(`Portable binary ${what} is not UTF-8`);
    }
  }
}

function readValue(source, depth) {
  if (depth > MAX_DEPTH) throw new RangeError('Portable binary value exceeds maximum depth');
  const tag = source.u8();
  switch (tag) {
    case 0: return null;
    case 1: return false;
    case 2: return true;
    case 3: {
      source.need(8);
      const value = source.view.getFloat64(source.offset, true);
      source.offset += 8;
      return value;
    }
    case 4: return source.integer(true);
    case 5: return source.integer(false);
    case 6: return source.text('string');
    case 7: {
      const count = source.u32();
      if (count > MAX_CONTAINER_ITEMS) throw new RangeError('Portable binary array is too large');
      const items = [];
      for (let i = 0; i < count; i += 1) items.push(readValue(source, depth + 1));
      return items;
    }
    case 8: {
      const count = source.u32();
      if (count > MAX_CONTAINER_ITEMS) throw new RangeError('Portable binary object is too large');
      const object = {};
      for (let i = 0; i < count; i += 1) {
        const key = source.text('object key', true);
        const value = readValue(source, depth + 1);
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

// The value of one portable binary form, which must fill the bytes exactly; throws a RangeError
// for bytes that are no such value.
export function decodePortableBinaryValue(bytes) {
  const view = bytes instanceof Uint8Array ? bytes
    : ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength)
      : bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : null;
  if (view === null) throw new TypeError('Portable binary value must be bytes');
  const source = new ByteSource(view);
  const value = readValue(source, 0);
  if (source.offset !== view.length) throw new RangeError('Portable binary value has trailing bytes');
  return value;
}
