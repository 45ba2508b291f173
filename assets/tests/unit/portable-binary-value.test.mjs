import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  copyDecodedValue,
  createPortableBinaryEncodeCache,
  createPortableBinaryMemo,
  decodePortableBinaryValue,
  encodePortableBinaryValue,
} from '../../js/shared/portable-binary-value.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');

test('tags and bodies', () => {
  const cases = [
    [null, '00'],
    [false, '01'],
    [true, '02'],
    [7, '050700000000000000'],
    [-2, '04feffffffffffffff'],
    [1.5, '03000000000000f83f'],
    [-0, '030000000000000080'],
    [2 ** 53, '030000000000004043'], // not a safe integer: a double
    [2n ** 64n - 1n, '05ffffffffffffffff'],
    ['é', '0602000000c3a9'],
    [[1, undefined], '0702000000050100000000000000' + '00'],
    [{ b: 1, a: undefined, c: null }, '0802000000' + '0100000062050100000000000000' + '010000006300'],
  ];
  for (const [value, expected] of cases) assert.equal(hex(encodePortableBinaryValue(value)), expected, String(value));
});

test('values the form cannot hold', () => {
  assert.throws(() => encodePortableBinaryValue(NaN), { message: 'Portable binary number must be finite' });
  assert.throws(() => encodePortableBinaryValue([Infinity]), { message: 'Portable binary number must be finite' });
  assert.throws(() => encodePortableBinaryValue(2n ** 64n), { message: 'Portable binary integer is out of range' });
  let deep = 1;
  for (let i = 0; i < 65; i += 1) deep = [deep];
  assert.throws(() => encodePortableBinaryValue(deep), { message: 'Portable binary value exceeds maximum depth' });
  let limit = 1;
  for (let i = 0; i < 64; i += 1) limit = [limit];
  assert.doesNotThrow(() => encodePortableBinaryValue(limit));
});

test('decoding gives the value back; integers outside the safe range stay exact', () => {
  const long = 'x'.repeat(200);
  const cases = [
    null, true, false, 0, 7, -2, 1.5, -0, 2 ** 53 - 1, -(2 ** 53 - 1), 2 ** 40 + 3, -(2 ** 40) - 3,
    2n ** 64n - 1n, -(2n ** 63n), 2n ** 53n, -(2n ** 53n), 'é', '', long, `${long}é`, 'a\u0000b',
    [1, 'two', [3]], { b: 1, a: { c: [null] } },
  ];
  for (const value of cases) {
    assert.deepEqual(decodePortableBinaryValue(encodePortableBinaryValue(value)), value, String(value));
  }
  const proto = decodePortableBinaryValue(Uint8Array.from(Buffer.from('0801000000' + '090000005f5f70726f746f5f5f' + '02', 'hex')));
  assert.equal(Object.getPrototypeOf(proto), Object.prototype);
  assert.deepEqual(Object.keys(proto), ['__proto__']);
  assert.equal(Object.getOwnPropertyDescriptor(proto, '__proto__').value, true);
});

test('decoding refuses bytes that are no value', () => {
  const cases = [
    ['05010000', 'Portable binary value is truncated'],
    ['0602000000c3', 'Portable binary value is truncated'],
    ['0601000000ff', 'Portable binary string is not UTF-8'],
    ['0601000000c3', 'Portable binary string is not UTF-8'],
    ['0900', 'Portable binary tag 9 is unknown'],
    ['0000', 'Portable binary value has trailing bytes'],
  ];
  for (const [hexText, message] of cases) {
    assert.throws(() => decodePortableBinaryValue(Uint8Array.from(Buffer.from(hexText, 'hex'))), { message }, hexText);
  }
});

test('a memo decodes repeated top-level members as fresh copies and changed ones anew', () => {
  const descriptor = (revision) => ({
    logId: 'a',
    metadata: Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`field${i}`, i % 3 ? `text ${i}` : null])),
    sources: Array.from({ length: 6 }, (_, i) => ({ key: `value_${i}`, rows: 1_000_000, big: 2n ** 60n })),
    revision,
  });
  const answers = [
    { revisions: { model: 1 }, logs: [descriptor(0)], note: 'x'.repeat(300) },
    { revisions: { model: 2 }, logs: [descriptor(0)], note: 'x'.repeat(300) },
    { revisions: { model: 3 }, logs: [descriptor(0)], note: 'y'.repeat(300) },
    { revisions: { model: 3 }, logs: [descriptor(1)], note: 'y'.repeat(300) },
    { revisions: { model: 4 }, logs: [descriptor(0)], note: 'x'.repeat(300) },
    { revisions: { model: 4 }, logs: [descriptor(0)], note: 'x'.repeat(300) },
    { logs: [descriptor(0)] },
  ];
  const memo = createPortableBinaryMemo();
  let previous = null;
  for (const [index, answer] of answers.entries()) {
    const decoded = decodePortableBinaryValue(encodePortableBinaryValue(answer), memo);
    assert.deepEqual(decoded, answer, `answer ${index}`);
    if (previous !== null) {
      assert.notEqual(decoded.logs, previous.logs);
      assert.notEqual(decoded.logs[0].metadata, previous.logs[0].metadata);
      // What the page does with one answer does not reach the next.
      previous.logs[0].metadata.field1 = 'changed';
      previous.logs[0].sources.pop();
    }
    previous = decoded;
  }
  assert.throws(() => decodePortableBinaryValue(encodePortableBinaryValue(answers[0]).subarray(0, 600), memo),
    { message: 'Portable binary value is truncated' });
});

test('a memo answers a repeated whole answer as fresh copies, at any alignment of its bytes', () => {
  const answer = {
    revisions: { model: 7, wind: 2 },
    logs: [{ logId: 'a', metadata: Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`f${i}`, i % 2 ? i : `t${i}`])) }],
    note: 'z'.repeat(50),
  };
  const bytes = encodePortableBinaryValue(answer);
  const memo = createPortableBinaryMemo();
  const seen = [];
  for (let turn = 0; turn < 9; turn += 1) {
    const shift = (turn * 3) % 4;
    const held = new Uint8Array(bytes.length + 8);
    held.set(bytes, shift);
    const decoded = decodePortableBinaryValue(held.subarray(shift, shift + bytes.length), memo);
    assert.deepEqual(decoded, answer, `turn ${turn}`);
    for (const earlier of seen) {
      assert.notEqual(decoded, earlier);
      assert.notEqual(decoded.logs[0].metadata, earlier.logs[0].metadata);
    }
    decoded.revisions.model = -1;
    decoded.logs[0].metadata.f0 = 'changed';
    seen.push(decoded);
  }
  // One byte changed anywhere (here near the end) is a new answer.
  const changed = bytes.slice();
  changed[changed.length - 1] = 'y'.charCodeAt(0);
  const decoded = decodePortableBinaryValue(changed, memo);
  assert.equal(decoded.note, `${'z'.repeat(49)}y`);
  assert.deepEqual(decodePortableBinaryValue(bytes, memo), answer);
  // A remembered member met again at another offset modulo 4.
  for (let n = 0; n < 10; n += 1) {
    const moved = { a: 'x'.repeat(n % 5), logs: answer.logs };
    const decodedMoved = decodePortableBinaryValue(encodePortableBinaryValue(moved), memo);
    assert.deepEqual(decodedMoved, moved);
    decodedMoved.logs[0].metadata.f1 = 'changed';
  }
});

test('a sharing memo gives a repeated member or answer as the value answered before, frozen', () => {
  const descriptor = (revision) => ({
    logId: 'a',
    metadata: Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`field${i}`, i % 3 ? `text ${i}` : [i, { i }]])),
    revision,
  });
  const isDeepFrozen = (value) => value === null || typeof value !== 'object'
    || (Object.isFrozen(value) && Object.values(value).every(isDeepFrozen));
  const memo = createPortableBinaryMemo({ shared: true });
  const decode = (answer) => {
    const value = decodePortableBinaryValue(encodePortableBinaryValue(answer), memo);
    assert.deepEqual(value, answer);
    return value;
  };
  // Met once: the caller's own value; met again: frozen, then the same value each time.
  const first = decode({ timing: 1, logs: [descriptor(0)] });
  const second = decode({ timing: 2, logs: [descriptor(0)] });
  const third = decode({ timing: 3, logs: [descriptor(0)] });
  assert.ok(!Object.isFrozen(first) && !Object.isFrozen(first.logs[0].metadata));
  assert.ok(isDeepFrozen(second.logs) && !Object.isFrozen(second));
  assert.notEqual(second.logs, first.logs);
  assert.equal(third.logs, second.logs);
  assert.equal(third.timing, 3);
  const changed = decode({ timing: 3, logs: [descriptor(1)] });
  assert.ok(!Object.isFrozen(changed.logs));
  const again = decode({ timing: 3, logs: [descriptor(1)] });
  assert.ok(isDeepFrozen(again));
  assert.equal(decode({ timing: 3, logs: [descriptor(1)] }), again);
  assert.throws(() => { again.logs[0].metadata.field1 = 'changed'; }, TypeError);
  // A long answer with one byte of its last text changed (at its end, 9 or 500 bytes before) is a new one.
  const long = { logs: [descriptor(2), descriptor(3)], note: 'n'.repeat(1001) };
  const longBytes = encodePortableBinaryValue(long);
  for (const at of [longBytes.length - 1, longBytes.length - 9, longBytes.length - 500]) {
    decodePortableBinaryValue(longBytes, memo);
    const held = decodePortableBinaryValue(longBytes, memo);
    const changed = longBytes.slice();
    changed[at] += 1;
    const other = decodePortableBinaryValue(changed, memo);
    assert.notEqual(other, held);
    assert.notDeepEqual(other, long);
  }
  // A memo without sharing still answers values of the caller's own.
  const own = createPortableBinaryMemo();
  const bytes = encodePortableBinaryValue({ logs: [descriptor(0)] });
  for (let i = 0; i < 3; i += 1) decodePortableBinaryValue(bytes, own);
  const mine = decodePortableBinaryValue(bytes, own);
  assert.ok(!Object.isFrozen(mine) && !Object.isFrozen(mine.logs[0].metadata));
});

test('an encode cache answers the same array for a request encoded again, a new one for a changed request', () => {
  const cache = createPortableBinaryEncodeCache();
  const request = { contractName: 'Request', knownAuxiliary: [], flag: false };
  const first = encodePortableBinaryValue(request, cache);
  assert.equal(encodePortableBinaryValue({ ...request }, cache), first);
  for (const changed of [{ ...request, flag: true }, { ...request, knownAuxiliary: [1] }, { ...request, contractName: 'Requesu' }]) {
    const bytes = encodePortableBinaryValue(changed, cache);
    assert.notEqual(bytes, first);
    assert.deepEqual(bytes, encodePortableBinaryValue(changed));
    assert.deepEqual(decodePortableBinaryValue(bytes), changed);
  }
  assert.deepEqual(encodePortableBinaryValue(request, cache), first);
  // The same object changed in place, a zero of the other sign, a member left out or reordered.
  const held = { list: [{ a: 0 }], skip: undefined };
  const before = encodePortableBinaryValue(held, cache);
  held.list[0].a = -0;
  const after = encodePortableBinaryValue(held, cache);
  assert.notDeepEqual(after, before);
  assert.equal(decodePortableBinaryValue(after).list[0].a, -0);
  for (const other of [{ list: [{ a: -0 }] }, { skip: undefined, list: [{ a: -0 }] }, { list: [{ a: -0 }], skip: () => 1 }]) {
    assert.equal(encodePortableBinaryValue(other, cache), after);
  }
  assert.deepEqual(encodePortableBinaryValue({ skip: 1, list: [{ a: -0 }] }, cache), encodePortableBinaryValue({ skip: 1, list: [{ a: -0 }] }));
  assert.deepEqual(decodePortableBinaryValue(encodePortableBinaryValue({ list: [{ a: -0 }] }, cache)), { list: [{ a: -0 }] });
  assert.deepEqual(encodePortableBinaryValue({ list: new Float64Array([1]) }, cache), encodePortableBinaryValue({ list: [1] }));
  // A getter's value is what is written and what the next request is compared with.
  let current = 1;
  const counting = { get n() { return current; } };
  const ones = encodePortableBinaryValue(counting, cache);
  current = 2;
  const twos = encodePortableBinaryValue(counting, cache);
  assert.deepEqual(decodePortableBinaryValue(twos), { n: 2 });
  assert.equal(encodePortableBinaryValue(counting, cache), twos);
  current = 1;
  assert.deepEqual(encodePortableBinaryValue(counting, cache), ones);
  const named = JSON.parse('{"__proto__": {"a": 1}, "b": [2]}');
  assert.deepEqual(encodePortableBinaryValue(named, cache), encodePortableBinaryValue(named));
  assert.deepEqual(encodePortableBinaryValue(named, cache), encodePortableBinaryValue(named));
});

test('copies of decoded values share nothing mutable', () => {
  const value = { a: [1, { b: [2n, 'c'] }], ['__proto__']: { d: null } };
  Object.defineProperty(value, '__proto__', { value: { d: null }, enumerable: true, writable: true, configurable: true });
  const copy = copyDecodedValue(value);
  assert.deepEqual(copy, value);
  assert.notEqual(copy.a[1], value.a[1]);
  assert.notEqual(copy.a[1].b, value.a[1].b);
  assert.equal(Object.getPrototypeOf(copy), Object.prototype);
  assert.notEqual(Object.getOwnPropertyDescriptor(copy, '__proto__').value, value.__proto__);
});
