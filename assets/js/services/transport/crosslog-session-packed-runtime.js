// The cross-log envelope, the same in both directions: "TWCL", a u32 directory length
// (little-endian), the directory as UTF-8 JSON text, then the packed bytes to the end.

const MAGIC = [0x54, 0x57, 0x43, 0x4c]; // "TWCL"
const HEADER_SIZE = 8;
const RESULT_CONTRACT = 'TillerwiseCrossLogDetachedResult';
const RESULT_VERSION = 1;

const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (value === null || value === undefined) return new Uint8Array(0);
  return Uint8Array.from(value);
}

// The envelope of a directory object and its packed bytes.
export function encodeCrosslogSessionEnvelope(metadata, packedBytes) {
  const directory = utf8.encode(JSON.stringify(metadata));
  const packed = asBytes(packedBytes);
  const out = new Uint8Array(HEADER_SIZE + directory.length + packed.length);
  out.set(MAGIC, 0);
  new DataView(out.buffer).setUint32(4, directory.length, true);
  out.set(directory, HEADER_SIZE);
  out.set(packed, HEADER_SIZE + directory.length);
  return out;
}

// {metadata, responseJson, packedBytes}; the packed bytes are a view of `bytes`, not a copy.
export function decodeCrosslogSessionEnvelope(bytes) {
  const view = asBytes(bytes);
  if (view.length < HEADER_SIZE || MAGIC.some((b, i) => view[i] !== b)) {
    throw new Error('Crosslog session envelope header invalid');
  }
  const length = new DataView(view.buffer, view.byteOffset, view.byteLength).getUint32(4, true);
  if (length > view.length - HEADER_SIZE) throw new Error('Crosslog session envelope directory invalid');
  const responseJson = strictUtf8.decode(view.subarray(HEADER_SIZE, HEADER_SIZE + length));
  return {
    metadata: JSON.parse(responseJson),
    responseJson,
    packedBytes: view.subarray(HEADER_SIZE + length),
  };
}

const keysOf = (value) => (value !== null && typeof value === 'object' ? Object.keys(value) : []);

// Throws unless the answer belongs to the request and the session still matched what it expected.
export function requireCrosslogSessionResult(result, request) {
  if (
    result?.contractName !== RESULT_CONTRACT ||
    result?.contractVersion !== RESULT_VERSION ||
    result?.requestId !== request?.requestId
  ) {
    throw new Error('Crosslog detached result contract/request mismatch');
  }
  const expectedRevisions = request.expectedRevisions ?? {};
  for (const key of keysOf(expectedRevisions)) {
    if (result.revisions?.[key] !== expectedRevisions[key]) {
      throw new Error(`Crosslog detached result revision mismatch: ${key}`);
    }
  }
  const expectedIdentities = request.expectedLogIdentities ?? {};
  const identities = result.expectedLogIdentities ?? {};
  if (keysOf(identities).length !== keysOf(expectedIdentities).length) {
    throw new Error('Crosslog detached resident identities mismatch');
  }
  for (const logId of keysOf(expectedIdentities)) {
    if (identities[logId] !== expectedIdentities[logId]) {
      throw new Error('Crosslog detached resident identity mismatch');
    }
  }
  const logRevisions = result.expectedLogRevisions ?? {};
  if (keysOf(logRevisions).length !== keysOf(expectedIdentities).length) {
    throw new Error('Crosslog detached log revisions coverage mismatch');
  }
  const expectedLogRevisions = request.expectedLogRevisions ?? {};
  for (const logId of keysOf(expectedLogRevisions)) {
    for (const key of keysOf(expectedLogRevisions[logId])) {
      if (logRevisions[logId]?.[key] !== expectedLogRevisions[logId][key]) {
        throw new Error('Crosslog detached log revision mismatch');
      }
    }
  }
  return result;
}
