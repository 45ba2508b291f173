// The content identity of one import output: SHA-256 of the source bytes, of the way the page
// asked for it to be read, and the output's position within its source.

const HEX_BYTES = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, '0'));
const hex = (buffer) => {
  let out = '';
  for (const b of new Uint8Array(buffer)) out += HEX_BYTES[b];
  return out;
};
const SHA256_HEX = /^[0-9a-f]{64}$/;

export async function sha256Hex(bytes, subtle) {
  return hex(await subtle.digest('SHA-256', bytes));
}

function canonical(value) {
  if (value === null || typeof value !== 'object') return JSON.stringify(value === undefined ? null : value);
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  return `{${Object.keys(value).sort().filter((k) => value[k] !== undefined).map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
}

// `sourceDigest` (optional): bytes -> the source's SHA-256 hex worked out elsewhere (the import
// worker); where it fails, the digest is made here. An import stop goes through.
export function createImportContentIdentity({ subtle = globalThis.crypto && globalThis.crypto.subtle, sourceDigest = null } = {}) {
  if (!subtle || typeof subtle.digest !== 'function') throw new Error('Import identity requires SubtleCrypto');
  const encoder = new TextEncoder();
  const sourceSha256 = async (bytes) => {
    if (typeof sourceDigest === 'function') {
      try {
        const answer = await sourceDigest(bytes);
        if (typeof answer === 'string' && SHA256_HEX.test(answer)) return answer;
      } catch (error) {
        if (error && error.importAborted) throw error;
      }
    }
    return sha256Hex(bytes, subtle);
  };
  return Object.freeze({
    sourceSha256,
    interpretationSha256: (interpretation) => sha256Hex(encoder.encode(canonical(interpretation)), subtle),
    async describeImportContentIdentity({ sourceBytes, sourceSha256, interpretation, outputKey = '0' }) {
      return {
        sourceSha256: sourceSha256 || await sha256Hex(sourceBytes, subtle),
        interpretationSha256: await sha256Hex(encoder.encode(canonical(interpretation)), subtle),
        outputKey: String(outputKey),
      };
    },
  });
}
