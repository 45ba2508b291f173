import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  readGraphPayloadEnvelope,
  readManeuverGraphPayloadEnvelope,
  readManeuverTrackPayloadEnvelope,
  readPolarPayloadEnvelope,
  readStartPayloadEnvelope,
  readTrackPayloadEnvelope,
  readTrackSceneSourceEnvelope,
  readXyPayloadEnvelope,
  trackEnvelopeColumn,
} from '../../js/shared/core-payload-envelope.js';

// An envelope as the host writes it: metadata padded with spaces so the payload starts at a
// multiple of `alignment`.
function envelope(magic, metadata, payload = [], alignment = 1) {
  let text = typeof metadata === 'string' ? metadata : JSON.stringify(metadata);
  while ((16 + text.length) % alignment !== 0) text += ' ';
  const meta = new TextEncoder().encode(text);
  const out = new Uint8Array(16 + meta.length + payload.length);
  out.set(new TextEncoder().encode(magic));
  const view = new DataView(out.buffer);
  view.setUint32(8, meta.length, true);
  view.setUint32(12, payload.length, true);
  out.set(meta, 16);
  out.set(payload, 16 + meta.length);
  return out;
}

const CHART_READERS = [
  [readXyPayloadEnvelope, 'TWXYW002', 'TillerwiseXyWindowPayload', 2, 'XY Core payload envelope', 'Unsupported XY Core payload contract'],
  [readGraphPayloadEnvelope, 'TWGRW001', 'TillerwiseGraphWindowPayload', 1, 'Graph Core payload envelope', 'Unsupported Graph Core payload contract'],
  [readPolarPayloadEnvelope, 'TWPOL001', 'TillerwisePolarWindowPayload', 2, 'Polar Core payload envelope', 'Unsupported Polar Core payload contract'],
  [readStartPayloadEnvelope, 'TWSTA001', 'TillerwiseStartWindowPayload', 1, 'Start Core payload envelope', 'Unsupported Start Core payload contract'],
  [readManeuverGraphPayloadEnvelope, 'TWMGW001', 'TillerwiseManeuverGraphWindowPayload', 1,
    'TillerwiseManeuverGraphWindowPayload envelope', 'Unsupported TillerwiseManeuverGraphWindowPayload contract'],
  [readManeuverTrackPayloadEnvelope, 'TWMTW001', 'TillerwiseManeuverTrackWindowPayload', 1,
    'TillerwiseManeuverTrackWindowPayload envelope', 'Unsupported TillerwiseManeuverTrackWindowPayload contract'],
];

test('chart readers: every check and message', () => {
  for (const [read, magic, contractName, contractVersion, subject, unsupported] of CHART_READERS) {
    const good = envelope(magic, { contractName, contractVersion, n: 1 }, [1, 2, 3]);
    const read1 = read(good);
    assert.deepEqual(read1.metadata, { contractName, contractVersion, n: 1 });
    assert.deepEqual([...read1.payload], [1, 2, 3]);
    assert.notEqual(read1.payload.buffer, good.buffer); // a copy
    assert.throws(() => read(good.subarray(0, 15)), { message: `${subject} is truncated` });
    const other = envelope('TWOTHER1', { contractName, contractVersion });
    const label = subject.replace(/ envelope$/, '');
    const unexpected = subject.startsWith('Tillerwise') ? `Unexpected ${label} envelope TWOTHER1` : `Unexpected ${subject} TWOTHER1`;
    assert.throws(() => read(other), { message: unexpected });
    const blank = envelope('\0\0\0\0\0\0\0\0', { contractName, contractVersion });
    assert.throws(() => read(blank), { message: unexpected.replace('TWOTHER1', '-') });
    const longer = new Uint8Array(good.length + 1);
    longer.set(good);
    assert.throws(() => read(longer), { message: `${subject} lengths are invalid` });
    assert.throws(() => read(good.subarray(0, good.length - 1)), { message: `${subject} lengths are invalid` });
    assert.throws(() => read(envelope(magic, { contractName, contractVersion: contractVersion + 1 })), { message: unsupported });
    assert.throws(() => read(envelope(magic, { contractVersion })), { message: unsupported });
    assert.throws(() => read(envelope(magic, '{"contractName":')), SyntaxError);
    assert.equal(read(envelope(magic, { contractName, contractVersion })).payload.length, 0); // P = 0
  }
});

test('the host golden envelope and its padding parse as the same document', () => {
  const bytes = new Uint8Array([
    ...new TextEncoder().encode('TWTRS001'), 8, 0, 0, 0, 0, 0, 0, 0, ...new TextEncoder().encode('{}      '),
  ]);
  assert.throws(() => readTrackSceneSourceEnvelope(bytes), { message: 'Unsupported Track Core scene-source contract' });
  const meta = { contractName: 'TillerwiseXyWindowPayload', contractVersion: 2, a: [1, 2] };
  assert.deepEqual(readXyPayloadEnvelope(envelope('TWXYW002', meta, [], 8)).metadata, meta);
});

const trackMeta = (extra) => ({
  contractName: 'TillerwiseTrackWindowPayload',
  contractVersion: 4,
  sceneSourceContract: 'TillerwiseTrackSceneSource/v4',
  packedByteLength: 16,
  ...extra,
});
const sceneMeta = (extra) => ({
  contractName: 'TillerwiseTrackSceneSource',
  contractVersion: 4,
  geometryIdentity: 'g1',
  geometryReused: false,
  packedByteLength: 16,
  ...extra,
});
const payload16 = new Uint8Array(new Float64Array([1.25, -3]).buffer);

test('track readers: contracts, lengths and columns in place', () => {
  const bytes = envelope('TWTRW002', trackMeta({}), payload16, 8);
  const read = readTrackPayloadEnvelope(bytes);
  assert.equal(read.payload.buffer, bytes.buffer); // a view
  assert.deepEqual([...trackEnvelopeColumn(read, 0, 2, Float64Array, 'x')], [1.25, -3]);
  assert.throws(() => trackEnvelopeColumn(read, 4, 1, Float64Array, 'x'), {
    message: 'Track Core payload column x does not start at a multiple of 8 bytes',
  });
  assert.throws(() => trackEnvelopeColumn(read, 8, 2, Float64Array, 'y'), {
    message: 'Track Core payload column y lies outside the payload',
  });
  assert.ok(readTrackPayloadEnvelope(envelope('TWTRW002', trackMeta({ sceneSourceContract: 'TillerwiseTrackSceneSource/v3' }), payload16, 8)));
  const cases = [
    [readTrackPayloadEnvelope, 'TWTRW002', trackMeta({ sceneSourceContract: 'TillerwiseTrackSceneSource/v5' }), 'Unsupported Track Core scene-source contract'],
    [readTrackPayloadEnvelope, 'TWTRW002', trackMeta({ packedByteLength: 8 }), 'Track Core payload packed length does not match its directory'],
    [readTrackPayloadEnvelope, 'TWTRW002', { superseded: true, generation: 3 }, 'Unsupported Track Core payload contract'],
    [readTrackSceneSourceEnvelope, 'TWTRS001', sceneMeta({ contractVersion: 5 }), 'Unsupported Track Core scene-source contract'],
    [readTrackSceneSourceEnvelope, 'TWTRS001', sceneMeta({ geometryIdentity: '' }), 'Track Core scene-source geometry qualification is missing'],
    [readTrackSceneSourceEnvelope, 'TWTRS001', sceneMeta({ geometryReused: 'no' }), 'Track Core scene-source geometry qualification is missing'],
    [readTrackSceneSourceEnvelope, 'TWTRS001', sceneMeta({ packedByteLength: 0 }), 'Track Core scene-source packed length does not match its directory'],
    [readTrackSceneSourceEnvelope, 'TWTRW002', sceneMeta({}), 'Unexpected Track Core scene-source envelope TWTRW002'],
  ];
  for (const [reader, magic, meta, message] of cases) {
    assert.throws(() => reader(envelope(magic, meta, payload16, 8)), { message }, message);
  }
  // Version 3 needs no geometry qualification.
  const v3 = sceneMeta({ contractVersion: 3, geometryIdentity: undefined, geometryReused: undefined });
  assert.equal(readTrackSceneSourceEnvelope(envelope('TWTRS001', v3, payload16, 8)).metadata.contractVersion, 3);
});
