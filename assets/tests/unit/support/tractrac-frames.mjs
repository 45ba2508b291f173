// TracTrac replay bytes for tests: a UUID's 16 bytes, a big-endian u32, a frame (length, kind,
// body) and a record (length, bytes).
export const uuid = (text) => Buffer.from(text.replace(/-/g, ''), 'hex');
export const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0, 0);
  return b;
};
export const frame = (kind, body) => Buffer.concat([u32(body.length), u32(kind), body]);
export const record = (bytes) => Buffer.concat([u32(bytes.length), bytes]);
