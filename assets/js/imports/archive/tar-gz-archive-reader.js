// B&G tar.gz archives: the gzip stream inflated with a cap, the tar members read, and the CSV
// parts joined into one CSV text (a part's header line is kept once).

import { ARCHIVE_ENTRY_CAP_BYTES, inflateBounded } from './bounded-inflate.js';

export const TAR_DAMAGED_MESSAGE = 'The tar.gz archive is damaged or truncated.';

function readOctal(bytes, start, length) {
  let text = '';
  for (let i = start; i < start + length && bytes[i] !== 0; i += 1) text += String.fromCharCode(bytes[i]);
  text = text.trim();
  if (text === '') return 0;
  const value = Number.parseInt(text, 8);
  if (!Number.isFinite(value)) throw new Error(TAR_DAMAGED_MESSAGE);
  return value;
}

const readText = (bytes, start, length) => {
  let end = start;
  while (end < start + length && bytes[end] !== 0) end += 1;
  return new TextDecoder().decode(bytes.subarray(start, end));
};

export function listTarMembers(tar) {
  const members = [];
  let p = 0;
  while (p + 512 <= tar.byteLength) {
    const header = tar.subarray(p, p + 512);
    if (header.every((b) => b === 0)) break;
    const name = readText(header, 0, 100);
    const prefix = readText(header, 345, 155);
    const size = readOctal(header, 124, 12);
    const type = String.fromCharCode(header[156] || 48);
    const dataStart = p + 512;
    if (dataStart + size > tar.byteLength) throw new Error(TAR_DAMAGED_MESSAGE);
    const path = prefix ? `${prefix}/${name}` : name;
    if (type === '0' || type === '\0') members.push({ path, size, bytes: tar.subarray(dataStart, dataStart + size) });
    p = dataStart + Math.ceil(size / 512) * 512;
  }
  return members;
}

export async function readTarGzCsvParts(bytes, { cap = ARCHIVE_ENTRY_CAP_BYTES, name = '' } = {}) {
  const tar = await inflateBounded(bytes, { format: 'gzip', cap, name });
  const parts = listTarMembers(tar).filter((member) => member.path.toLowerCase().endsWith('.csv'))
    .sort((a, b) => a.path.localeCompare(b.path));
  if (parts.length === 0) return null;
  const decoder = new TextDecoder();
  let header = null;
  const pieces = [];
  for (const part of parts) {
    const textValue = decoder.decode(part.bytes);
    const newline = textValue.indexOf('\n');
    const first = (newline >= 0 ? textValue.slice(0, newline) : textValue).replace(/\r$/, '');
    let body = textValue;
    if (header === null) header = first;
    else if (first === header) body = newline >= 0 ? textValue.slice(newline + 1) : '';
    pieces.push(body.endsWith('\n') || body === '' ? body : `${body}\n`);
  }
  return new TextEncoder().encode(pieces.join(''));
}
