import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  decodeCrosslogSessionEnvelope,
  encodeCrosslogSessionEnvelope,
  requireCrosslogSessionResult,
} from '../../js/services/transport/crosslog-session-packed-runtime.js';

test('envelope round trip; the packed bytes come back as a view', () => {
  const bytes = encodeCrosslogSessionEnvelope({ requestId: 4 }, new Uint8Array([0xaa, 0xbb]));
  // The same bytes as the host's answer writer produces for this directory.
  assert.equal(Buffer.from(bytes).toString('latin1'), 'TWCL\x0f\0\0\0{"requestId":4}\xaa\xbb');
  const decoded = decodeCrosslogSessionEnvelope(bytes);
  assert.deepEqual(decoded.metadata, { requestId: 4 });
  assert.equal(decoded.responseJson, '{"requestId":4}');
  assert.deepEqual([...decoded.packedBytes], [0xaa, 0xbb]);
  assert.equal(decoded.packedBytes.buffer, bytes.buffer);
  assert.equal(encodeCrosslogSessionEnvelope({}, undefined).length, 10);
});

test('decoder refusals', () => {
  const enc = (text) => new TextEncoder().encode(text);
  const cases = [
    [new Uint8Array(7), 'Crosslog session envelope header invalid'],
    [enc('TWCX\0\0\0\0'), 'Crosslog session envelope header invalid'],
    [enc('TWCL\x0a\0\0\0{"a":1}  '), 'Crosslog session envelope directory invalid'],
  ];
  for (const [bytes, message] of cases) assert.throws(() => decodeCrosslogSessionEnvelope(bytes), { message });
  assert.throws(() => decodeCrosslogSessionEnvelope(new Uint8Array([0x54, 0x57, 0x43, 0x4c, 1, 0, 0, 0, 0xff])), TypeError);
  assert.throws(() => decodeCrosslogSessionEnvelope(enc('TWCL\0\0\0\0')), SyntaxError);
});

test('the answer must match the request', () => {
  const request = {
    requestId: 7,
    expectedRevisions: { modelRevision: 3, valueRevision: 5 },
    expectedLogIdentities: { a: 'id-a', b: 'id-b' },
    expectedLogRevisions: { a: { value: 1 }, b: { value: 2 } },
  };
  const good = {
    contractName: 'TillerwiseCrossLogDetachedResult',
    contractVersion: 1,
    requestId: 7,
    revisions: { modelRevision: 3, valueRevision: 5, selectionRevision: 9 },
    expectedLogIdentities: { a: 'id-a', b: 'id-b' },
    expectedLogRevisions: { a: { value: 1, model: 4 }, b: { value: 2 } },
  };
  assert.equal(requireCrosslogSessionResult(good, request), good);
  const cases = [
    [{ requestId: 8 }, 'Crosslog detached result contract/request mismatch'],
    [{ contractVersion: 2 }, 'Crosslog detached result contract/request mismatch'],
    [{ revisions: { modelRevision: 3, valueRevision: 6 } }, 'Crosslog detached result revision mismatch: valueRevision'],
    [{ expectedLogIdentities: { a: 'id-a' } }, 'Crosslog detached resident identities mismatch'],
    [{ expectedLogIdentities: { a: 'id-a', b: 'other' } }, 'Crosslog detached resident identity mismatch'],
    [{ expectedLogRevisions: { a: { value: 1 } } }, 'Crosslog detached log revisions coverage mismatch'],
    [{ expectedLogRevisions: { a: { value: 1 }, b: { value: 3 } } }, 'Crosslog detached log revision mismatch'],
  ];
  for (const [change, message] of cases) {
    assert.throws(() => requireCrosslogSessionResult({ ...good, ...change }, request), { message }, message);
  }
});
