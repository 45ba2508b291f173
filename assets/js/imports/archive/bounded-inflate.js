// Decompression with a cap: the inflated bytes of an archive entry are outside input, so the
// output is counted as it comes and the stream is cancelled once it passes the cap.

export const ARCHIVE_ENTRY_CAP_BYTES = 512 * 1024 * 1024;

export class ArchiveEntryTooLargeError extends Error {
  constructor(name, cap) {
    super(`${name || 'Archive entry'} inflates past the ${Math.round(cap / (1024 * 1024))} MiB limit and was skipped.`);
    this.name = 'ArchiveEntryTooLargeError';
    this.reason = 'entry_too_large';
  }
}

// format: "deflate-raw" or "gzip". Resolves with the inflated bytes; rejects past the cap or
// on a damaged stream.
export async function inflateBounded(bytes, { format = 'deflate-raw', cap = ARCHIVE_ENTRY_CAP_BYTES, name = '', expectedSize = null } = {}) {
  if (typeof DecompressionStream !== 'function') throw new Error('Archive decompression is unavailable in this window.');
  if (Number.isFinite(expectedSize) && expectedSize > cap) throw new ArchiveEntryTooLargeError(name, cap);
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream(format));
  const reader = stream.getReader();
  const chunks = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > cap) {
        await reader.cancel().catch(() => {});
        throw new ArchiveEntryTooLargeError(name, cap);
      }
      chunks.push(value);
    }
  } catch (error) {
    if (error instanceof ArchiveEntryTooLargeError) throw error;
    throw new Error(`${name || 'Archive entry'} could not be decompressed: the archive is damaged or truncated.`);
  }
  const out = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    out.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return out;
}
