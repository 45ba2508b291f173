// The content identity of one import output: SHA-256 of the source bytes, of the way the page
// asked for it to be read, and the output's position within its source.

const HEX_BYTES = Array.from({ length: 256 }, (_, b) => b.toString(16).padStart(2, '0'));
const hex = (buffer) => {
  let out = '';
  for (const b of new Uint8Array(buffer)) out += HEX_BYTES[b];
  return out;
};

async function sha256Hex(bytes, subtle) {
  return hex(await subtle.digest('SHA-256', bytes));
}

function canonical(value) {
  if (value === null || typeof value !== 'object') return JSON.stringify(value === undefined ? null : value);
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  return `{${Object.keys(value).sort().filter((k) => value[k] !== undefined).map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
}

export function createImportContentIdentity({ subtle = globalThis.crypto && globalThis.crypto.subtle } = {}) {
  if (!subtle || typeof subtle.digest !== 'function') throw new Error('Import identity requires SubtleCrypto');
  const encoder = new TextEncoder();
  return Object.freeze({
    sourceSha256: (bytes) => sha256Hex(bytes, subtle),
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
