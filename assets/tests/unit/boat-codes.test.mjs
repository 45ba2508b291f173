// Boat codes: unique short codes from boat names, and the per-session cache of the open logs.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { boatCodeCandidates, boatCodeScore, createBoatCodeRuntime, generateBoatCodes } from '../../js/services/session/boat-code-runtime.mjs';

const OPTS = { minLen: 3, maxLen: 4, preferLong: false };

test('codes are unique, the name with fewer choices keeps the best one, an empty name gets a numbered base', () => {
  // "Blue" has fewer candidates than "Blue Heron": it chooses first and keeps BLU.
  const codes = generateBoatCodes(['Blue Heron', 'Blue']);
  assert.equal(codes[1].code, 'BLU');
  assert.notEqual(codes[0].code, codes[1].code);
  assert.ok(boatCodeCandidates('Blue', OPTS).length < boatCodeCandidates('Blue Heron', OPTS).length);
  assert.deepEqual(generateBoatCodes(['']), [{ name: '', code: 'BOA1' }]);
  const many = generateBoatCodes(['Alpha', 'Alpha', 'Alpha', 'Alpha']).map((c) => c.code);
  assert.equal(new Set(many).size, 4, many.join(','));
  for (const code of many) assert.match(code, /^[A-Z0-9]{3,4}$/);
});

test('digits cost points and codes shorter than the minimum are no candidates', () => {
  const candidates = boatCodeCandidates('Boat 7', OPTS);
  for (const code of ['BO7', 'BOA7', 'B77']) assert.ok(candidates.includes(code), code);
  assert.ok(!candidates.includes('B7'));
  // 8 points off for the digit; B77 also begins with the initials B7 (+20); BOA7 is one longer (-1).
  assert.deepEqual(['BO7', 'BOA7', 'B77'].map((code) => boatCodeScore(code, 'Boat 7', OPTS)), [-8, -9, 12]);
  assert.equal(generateBoatCodes(['Boat 7'])[0].code, 'BOA');
  // Lengths are bounded: 2..6 and the maximum at least the minimum.
  assert.equal(generateBoatCodes(['Oceanwanderer'], { minLen: 9, maxLen: 1, preferLong: true })[0].code, 'OCEANW');
});

test('the open logs keep their codes when asked in another order and change only with a label', () => {
  let entries = [{ logId: 'b', runtimeMeta: { logId: 'b', teamName: 'Sea Wolf' } }, { logId: 'a', runtimeMeta: { logId: 'a', teamName: 'Sea Witch' } }];
  let calls = 0;
  const runtime = createBoatCodeRuntime({ getOpenRuntimeEntries: () => entries, getLogBoatLabel: (log) => { calls += 1; return log.runtimeMeta?.teamName; } });
  const first = { a: runtime.getBoatCodeForLog({ logId: 'a' }), b: runtime.getBoatCodeForLog({ logId: 'b' }) };
  assert.notEqual(first.a, first.b);
  entries = entries.slice().reverse();
  const map = runtime.rebuildBoatCodeCache();
  assert.deepEqual({ a: map.get('a'), b: map.get('b') }, first);
  assert.ok(calls > 0);
  entries = [entries[0], { logId: 'a', runtimeMeta: { logId: 'a', teamName: 'Orca' } }];
  assert.equal(runtime.getBoatCodeForLog({ logId: 'a' }), 'ORC');
  assert.equal(runtime.getBoatCodeForLog({}), '');
  assert.equal(runtime.getBoatCodeForLog({ logId: 'zz', runtimeMeta: { teamName: 'x' } }), 'X', 'a log not open falls back to its label');
});
