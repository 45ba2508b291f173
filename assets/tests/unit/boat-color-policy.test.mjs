import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { TillerwiseBoatColorPolicy } from '../../js/shared/boat-color-policy.js';

test('the page carries the checked-in boat colour policy, frozen', () => {
  const document = JSON.parse(readFileSync(new URL('../../data/boat-color-policy.json', import.meta.url), 'utf8'));
  assert.deepEqual(structuredClone(TillerwiseBoatColorPolicy), document);
  assert.equal(TillerwiseBoatColorPolicy.palette.length, 20);
  assert.equal(TillerwiseBoatColorPolicy.palette[TillerwiseBoatColorPolicy.neutralSlot - 1], TillerwiseBoatColorPolicy.neutralDark);
  assert.ok(Object.isFrozen(TillerwiseBoatColorPolicy.palette));
});
