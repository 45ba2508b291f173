// Readers of the binary window envelopes that packed window operations answer:
//   0 magic (8 ASCII bytes)   8 u32 M (metadata length)   12 u32 P (payload length)
//   16 metadata JSON text padded with spaces to M bytes   16 + M the payload (P bytes)
// The chart readers copy the payload; the track readers keep a view into the same buffer so
// that typed arrays can lie over it in place (the track envelopes put the payload at an 8-byte
// boundary).

const HEADER_SIZE = 16;
const utf8 = new TextDecoder('utf-8');

function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  throw new TypeError('Core payload envelope must be bytes');
}

function chartMessages(label) {
  return {
    truncated: `${label} Core payload envelope is truncated`,
    unexpected: `Unexpected ${label} Core payload envelope `,
    lengths: `${label} Core payload envelope lengths are invalid`,
    unsupported: `Unsupported ${label} Core payload contract`,
  };
}

function maneuverMessages(contract) {
  return {
    truncated: `${contract} envelope is truncated`,
    unexpected: `Unexpected ${contract} envelope `,
    lengths: `${contract} envelope lengths are invalid`,
    unsupported: `Unsupported ${contract} contract`,
  };
}

const SCENE_SOURCE_MESSAGES = {
  truncated: 'Track Core scene-source envelope is truncated',
  unexpected: 'Unexpected Track Core scene-source envelope ',
  lengths: 'Track Core scene-source envelope lengths are invalid',
  unsupported: 'Unsupported Track Core scene-source contract',
};
const SCENE_SOURCE_CONTRACTS = ['TillerwiseTrackSceneSource/v3', 'TillerwiseTrackSceneSource/v4'];

function checkTrackPayload(metadata, payloadLength) {
  if (!SCENE_SOURCE_CONTRACTS.includes(metadata.sceneSourceContract)) {
    throw new Error(SCENE_SOURCE_MESSAGES.unsupported);
  }
  if (metadata.packedByteLength !== payloadLength) {
    throw new Error('Track Core payload packed length does not match its directory');
  }
}

function checkSceneSource(metadata, payloadLength) {
  if (
    metadata.contractVersion === 4 &&
    !(typeof metadata.geometryIdentity === 'string' && metadata.geometryIdentity !== '' && typeof metadata.geometryReused === 'boolean')
  ) {
    throw new Error('Track Core scene-source geometry qualification is missing');
  }
  if (metadata.packedByteLength !== payloadLength) {
    throw new Error('Track Core scene-source packed length does not match its directory');
  }
}

function createReader({ magic, messages, contractName, contractVersions, inPlace = false, check = null }) {
  return function readEnvelope(input) {
    const bytes = asBytes(input);
    if (bytes.length < HEADER_SIZE) throw new Error(messages.truncated);
    const found = utf8.decode(bytes.subarray(0, 8));
    if (found !== magic) throw new Error(messages.unexpected + (found.replace(/\0+$/, '') || '-'));
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const metadataLength = view.getUint32(8, true);
    const payloadLength = view.getUint32(12, true);
    if (HEADER_SIZE + metadataLength + payloadLength !== bytes.length) throw new Error(messages.lengths);
    const metadata = JSON.parse(utf8.decode(bytes.subarray(HEADER_SIZE, HEADER_SIZE + metadataLength)));
    if (metadata?.contractName !== contractName || !contractVersions.includes(metadata?.contractVersion)) {
      throw new Error(messages.unsupported);
    }
    if (check) check(metadata, payloadLength);
    const start = HEADER_SIZE + metadataLength;
    return {
      metadata,
      payload: inPlace ? bytes.subarray(start) : bytes.slice(start),
      payloadByteOffset: inPlace ? bytes.byteOffset + start : 0,
    };
  };
}

export const readXyPayloadEnvelope = createReader({
  magic: 'TWXYW002', messages: chartMessages('XY'), contractName: 'TillerwiseXyWindowPayload', contractVersions: [2],
});
export const readGraphPayloadEnvelope = createReader({
  magic: 'TWGRW001', messages: chartMessages('Graph'), contractName: 'TillerwiseGraphWindowPayload', contractVersions: [1],
});
export const readPolarPayloadEnvelope = createReader({
  magic: 'TWPOL001', messages: chartMessages('Polar'), contractName: 'TillerwisePolarWindowPayload', contractVersions: [2],
});
export const readStartPayloadEnvelope = createReader({
  magic: 'TWSTA001', messages: chartMessages('Start'), contractName: 'TillerwiseStartWindowPayload', contractVersions: [1],
});
export const readManeuverGraphPayloadEnvelope = createReader({
  magic: 'TWMGW001',
  messages: maneuverMessages('TillerwiseManeuverGraphWindowPayload'),
  contractName: 'TillerwiseManeuverGraphWindowPayload',
  contractVersions: [1],
});
export const readManeuverTrackPayloadEnvelope = createReader({
  magic: 'TWMTW001',
  messages: maneuverMessages('TillerwiseManeuverTrackWindowPayload'),
  contractName: 'TillerwiseManeuverTrackWindowPayload',
  contractVersions: [1],
});
export const readTrackPayloadEnvelope = createReader({
  magic: 'TWTRW002',
  messages: chartMessages('Track'),
  contractName: 'TillerwiseTrackWindowPayload',
  contractVersions: [4],
  inPlace: true,
  check: checkTrackPayload,
});
export const readTrackSceneSourceEnvelope = createReader({
  magic: 'TWTRS001',
  messages: SCENE_SOURCE_MESSAGES,
  contractName: 'TillerwiseTrackSceneSource',
  contractVersions: [3, 4],
  inPlace: true,
  check: checkSceneSource,
});

// A typed array (Float32Array, Float64Array, Int32Array, Uint32Array, Uint8Array) of `count`
// elements laid over a track envelope's payload at `relativeOffset`, in place; refused unless
// its absolute position in the buffer is a multiple of its element size.
export function trackEnvelopeColumn(envelope, relativeOffset, count, ArrayType, name) {
  const size = ArrayType.BYTES_PER_ELEMENT;
  const position = envelope.payloadByteOffset + relativeOffset;
  if (position % size !== 0) {
    throw new Error(`Track Core payload column ${name} does not start at a multiple of ${size} bytes`);
  }
  if (relativeOffset < 0 || relativeOffset + count * size > envelope.payload.byteLength) {
    throw new Error(`Track Core payload column ${name} lies outside the payload`);
  }
  return new ArrayType(envelope.payload.buffer, position, count);
}

// Frees the buffer under `bytes` at once rather than at the next major collection: it is
// detached, so every view of it reads as empty. False when there was nothing to free or the buffer
// cannot be detached (module memory, shared memory).
export function releaseEnvelopeBytes(bytes) {
  const buffer = bytes?.buffer;
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength === 0) return false;
  try {
    if (typeof buffer.transfer === 'function') buffer.transfer(0);
    else structuredClone(buffer, { transfer: [buffer] });
  } catch {
    return false;
  }
  return buffer.byteLength === 0;
}
