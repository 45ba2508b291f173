import assert from 'node:assert/strict';
import { test } from 'node:test';

import { encodePortableBinaryValue } from '../../js/shared/portable-binary-value.js';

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
