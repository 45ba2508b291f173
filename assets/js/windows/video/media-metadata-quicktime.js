// QuickTime / MP4 files: the top-level boxes read one header at a time, then the `moov` box whole:
// movie header, keys/ilst and user-data metadata, tracks, the GoPro GPMF clock and the DJI
// protocol-buffer metadata track. Every loop has a fixed bound.
import {
  cleanText, decodeText, f32be, fileSizeOf, fourcc, localTimeToInstant, parseZoneOffset, readSlice,
  u16be, u32be, u64be, u8, zonedTimeToInstant,
} from './media-metadata-bytes.js';
import { deviceIdentity, fileNameOf, parseVideoFilenameTimestamp } from './media-metadata-names.js';

const MAX_TOP_BOXES = 4096;
const MAX_MOOV_BYTES = 67108864;
const MAX_CHILD_BOXES = 4096;
const MAX_META_DEPTH = 12;
const MAX_KEYS = 10000;
const MAX_TRACKS = 32;
const MAX_STTS_ENTRIES = 100000;
const MAX_SAMPLE_BYTES = 65536;
const MAX_DJI_SAMPLES = 4;
const MAX_DJI_TOTAL_BYTES = 262144;
const MAX_PROTO_FIELDS = 2048;
const MAX_GPMF_DEPTH = 8;
const MAX_GPMF_ENTRIES = 10000;
const EPOCH_1904_OFFSET_S = 2082844800;
const A9 = '\u00a9';

const DJI_POSITION_PATHS = new Map([
  ...['Air3', 'Air3s', 'wm265e', 'pm320', 'Mini4_Pro', 'wa345e', 'wm261', 'Mavic4', 'Mini5Pro'].map((n) => [`dvtm_${n}.proto`, [3, 3, 4, 1]]),
  ...['AVATA2', 'dji_neo'].map((n) => [`dvtm_${n}.proto`, [3, 4, 4, 1]]),
  ...['ac203', 'ac204', 'ac206', 'oq101'].map((n) => [`dvtm_${n}.proto`, [3, 4, 2, 1]]),
]);
const DJI_DEGREE_DEFAULT = new Set(['dvtm_Mavic4.proto', 'dvtm_Mini5Pro.proto']);
const DJI_DEVICE_CLOCK = new Set(['dvtm_Air3.proto', 'dvtm_Air3s.proto']);

// Child boxes of bytes[start, end): {type, start (of the header), body, end}, at most `limit`.
export function childBoxes(bytes, start, end, limit = MAX_CHILD_BOXES) {
  const boxes = [];
  let at = start;
  const stop = Math.min(end, bytes.length);
  while (at + 8 <= stop && boxes.length < limit) {
    let size = u32be(bytes, at);
    let header = 8;
    if (size === 1) {
      size = u64be(bytes, at + 8);
      header = 16;
    } else if (size === 0) {
      size = stop - at;
    }
    if (size === undefined || size < header || at + size > stop) break;
    boxes.push({ type: fourcc(bytes, at + 4), start: at, body: at + header, end: at + size });
    at += size;
  }
  return boxes;
}

function child(bytes, box, type) {
  return box ? childBoxes(bytes, box.body, box.end).find((b) => b.type === type) ?? null : null;
}

function path(bytes, box, types) {
  let current = box;
  for (const type of types) current = child(bytes, current, type);
  return current;
}

// Top-level walk with 16-byte header reads: the `moov` box, the `ftyp` brand and an `inst` box.
async function walkTopLevel(file, size) {
  const found = { moov: null, brand: '', insta360: false };
  let at = 0;
  for (let n = 0; n < MAX_TOP_BOXES && at + 8 <= size; n += 1) {
    const head = await readSlice(file, at, at + 16);
    if (!head || head.length < 8) break;
    let boxSize = u32be(head, 0);
    let header = 8;
    if (boxSize === 1) {
      boxSize = u64be(head, 8);
      header = 16;
    } else if (boxSize === 0) {
      boxSize = size - at;
    }
    if (boxSize === undefined || boxSize < header || at + boxSize > size) break;
    const type = fourcc(head, 4);
    if (type === 'ftyp' && !found.brand) {
      const brand = header === 8 ? head.subarray(8, 12) : await readSlice(file, at + 16, Math.min(at + boxSize, at + 20));
      if (brand && brand.length === 4 && header + 4 <= boxSize) found.brand = cleanText(fourcc(brand, 0));
    } else if (type === 'moov' && !found.moov) {
      found.moov = { start: at, header, size: boxSize };
    } else if (type === 'inst') {
      found.insta360 = true;
    }
    at += boxSize;
  }
  return found;
}

function readMovieHeader(bytes, box, out) {
  if (!box) return;
  const b = box.body;
  const version = u8(bytes, b);
  const wide = version === 1;
  const creation = wide ? u64be(bytes, b + 4) : u32be(bytes, b + 4);
  const timescale = u32be(bytes, b + (wide ? 20 : 12));
  const duration = wide ? u64be(bytes, b + 24) : u32be(bytes, b + 16);
  if (creation !== undefined && creation > EPOCH_1904_OFFSET_S) out.containerCreationTimestampMs = (creation - EPOCH_1904_OFFSET_S) * 1000;
  if (timescale && duration !== undefined) out.durationMs = (duration / timescale) * 1000;
}

// A `meta` box may carry a 4-byte version and flags before its children.
function metaChildren(bytes, box) {
  const plain = childBoxes(bytes, box.body, box.end);
  const hasKnown = (list) => list.some((b) => b.type === 'keys' || b.type === 'ilst' || b.type === 'hdlr');
  if (hasKnown(plain)) return plain;
  const full = childBoxes(bytes, box.body + 4, box.end);
  return hasKnown(full) ? full : plain;
}

function readKeysIlst(bytes, meta, entries) {
  const children = metaChildren(bytes, meta);
  const keysBox = children.find((b) => b.type === 'keys');
  const ilst = children.find((b) => b.type === 'ilst');
  if (!keysBox || !ilst) return;
  const count = u32be(bytes, keysBox.body + 4);
  if (count === undefined || count > MAX_KEYS) return;
  const keys = [];
  let at = keysBox.body + 8;
  for (let i = 0; i < count; i += 1) {
    const size = u32be(bytes, at);
    if (size === undefined || size < 8 || at + size > keysBox.end) break;
    keys.push(decodeText(bytes, at + 8, at + size, 1024));
    at += size;
  }
  for (const item of childBoxes(bytes, ilst.body, ilst.end)) {
    const index = u32be(bytes, item.start + 4);
    const key = index >= 1 && index <= keys.length ? keys[index - 1] : undefined;
    if (!key) continue;
    const data = childBoxes(bytes, item.body, item.end).find((b) => b.type === 'data');
    if (!data) continue;
    const dataType = (u32be(bytes, data.body) ?? 0) & 0xffffff;
    let value;
    if (dataType === 23 && data.end - data.body >= 12) {
      value = f32be(bytes, data.body + 8);
      if (!Number.isFinite(value)) continue;
    } else {
      value = cleanText(decodeText(bytes, data.body + 8, data.end));
    }
    entries.push([key, value]);
  }
}

// User-data text: QuickTime international text has a 16-bit length and a language first.
function userDataText(bytes, box) {
  const type = box.type;
  const len = box.end - box.body;
  let from = box.body;
  let to = box.end;
  if (type.startsWith(A9) || type.startsWith('@')) {
    const textLen = u16be(bytes, from);
    if (len >= 4 && textLen !== undefined && textLen > 0 && textLen <= len - 4) {
      from += 4;
      to = from + textLen;
    }
  } else if ((type === 'manu' || type === 'modl') && len >= 6 && u32be(bytes, from) === 0) {
    from += 6;
  }
  return cleanText(decodeText(bytes, from, to));
}

const USER_DATA_FIELDS = new Map([
  [`${A9}mak`, 'make'], ['@mak', 'make'], ['manu', 'make'],
  [`${A9}mod`, 'model'], [`${A9}mdl`, 'model'], ['@mod', 'model'], ['modl', 'model'], ['cmnm', 'model'],
  [`${A9}swr`, 'software'], ['FIRM', 'firmware'], ['slno', 'serialNumber'],
]);

// GPMF: 8-byte headers (key, type, struct size, 16-bit repeat), payloads padded to 4 bytes.
export function walkGpmf(bytes, start, end, visit) {
  let entries = 0;
  const walk = (from, to, depth) => {
    let at = from;
    while (at + 8 <= to && entries < MAX_GPMF_ENTRIES) {
      entries += 1;
      const key = fourcc(bytes, at);
      const type = bytes[at + 4];
      const structSize = bytes[at + 5];
      const repeat = u16be(bytes, at + 6);
      const length = structSize * repeat;
      const body = at + 8;
      if (!/^[A-Za-z0-9 ]{4}$/.test(key) || body + length > to) return;
      if (type === 0) {
        if (depth < MAX_GPMF_DEPTH) walk(body, body + length, depth + 1);
      } else {
        visit({ key, type: String.fromCharCode(type), structSize, repeat, body, length });
      }
      at = body + ((length + 3) & ~3);
    }
  };
  walk(start, Math.min(end, bytes.length), 0);
}

function readGpmfIdentity(bytes, start, end, out) {
  walkGpmf(bytes, start, end, (e) => {
    if (e.type === 'c') {
      const text = cleanText(decodeText(bytes, e.body, e.body + e.length));
      if ((e.key === 'DVNM' || e.key === 'MINF') && /hero|gopro|max/i.test(text) && !out.gpmfModel) out.gpmfModel = text;
      else if (e.key === 'FMWR' && !out.firmware) out.firmware = text;
      else if (e.key === 'CASN' && !out.serialNumber) out.serialNumber = text;
    }
    if (e.key === 'MUID' && e.length === 32 && !out.goproMediaId) {
      out.goproMediaId = Array.from(bytes.subarray(e.body, e.body + 32), (v) => v.toString(16).padStart(2, '0')).join('');
    }
  });
}

// keys/ilst and user data, depth-first through moov, trak, udta and meta.
function readMetadata(bytes, box, depth, out) {
  if (depth > MAX_META_DEPTH) return;
  const children = box.type === 'meta' ? metaChildren(bytes, box) : childBoxes(bytes, box.body, box.end);
  if (box.type === 'meta') readKeysIlst(bytes, box, out.entries);
  for (const c of children) {
    if (c.type === 'trak' || c.type === 'udta' || c.type === 'meta') {
      readMetadata(bytes, c, depth + 1, out);
    } else if (box.type === 'udta') {
      const field = USER_DATA_FIELDS.get(c.type);
      if (field && !out.userData[field]) out.userData[field] = userDataText(bytes, c);
      else if (c.type === 'GPMF') {
        out.gopro = true;
        readGpmfIdentity(bytes, c.body, c.end, out.userData);
      } else if (c.type === `${A9}dji`) {
        out.djiUserData = true;
      }
    }
  }
}

function sampleTables(bytes, trak) {
  const stbl = path(bytes, trak, ['mdia', 'minf', 'stbl']);
  if (!stbl) return null;
  const boxes = childBoxes(bytes, stbl.body, stbl.end);
  const find = (type) => boxes.find((b) => b.type === type) ?? null;
  return { stsd: find('stsd'), stts: find('stts'), stsz: find('stsz'), stsc: find('stsc'), stco: find('stco'), co64: find('co64') };
}

function firstSampleEntry(bytes, stsd) {
  if (!stsd) return null;
  const entries = childBoxes(bytes, stsd.body + 8, stsd.end, 1);
  return entries[0] ?? null;
}

// File offsets, sizes and decode times (in media ticks) of the first `count` samples.
function locateSamples(bytes, tables, count) {
  const { stsz, stsc } = tables;
  const chunkBox = tables.stco ?? tables.co64;
  if (!stsz || !stsc || !chunkBox) return [];
  const wide = chunkBox.type === 'co64';
  const fixedSize = u32be(bytes, stsz.body + 4);
  const sampleCount = Math.min(u32be(bytes, stsz.body + 8) ?? 0, count);
  const chunkCount = u32be(bytes, chunkBox.body + 4) ?? 0;
  const stscCount = u32be(bytes, stsc.body + 4) ?? 0;
  const sizeOf = (i) => (fixedSize ? fixedSize : u32be(bytes, stsz.body + 12 + i * 4));
  const chunkOffset = (c) => (c < chunkCount ? (wide ? u64be(bytes, chunkBox.body + 8 + c * 8) : u32be(bytes, chunkBox.body + 8 + c * 4)) : undefined);
  const samples = [];
  let sample = 0;
  for (let e = 0; e < stscCount && e < MAX_STTS_ENTRIES && sample < sampleCount; e += 1) {
    const firstChunk = u32be(bytes, stsc.body + 8 + e * 12);
    const perChunk = u32be(bytes, stsc.body + 12 + e * 12);
    const nextFirst = e + 1 < stscCount ? u32be(bytes, stsc.body + 8 + (e + 1) * 12) : chunkCount + 1;
    if (!firstChunk || !perChunk || nextFirst === undefined) break;
    for (let c = firstChunk; c < nextFirst && c <= chunkCount && sample < sampleCount; c += 1) {
      let offset = chunkOffset(c - 1);
      if (offset === undefined) return samples;
      for (let k = 0; k < perChunk && sample < sampleCount; k += 1) {
        const size = sizeOf(sample);
        if (size === undefined) return samples;
        samples.push({ offset, size, index: sample });
        offset += size;
        sample += 1;
      }
    }
  }
  return samples;
}

function sampleTimeTicks(bytes, stts, index) {
  if (!stts) return undefined;
  const entries = Math.min(u32be(bytes, stts.body + 4) ?? 0, MAX_STTS_ENTRIES);
  let ticks = 0;
  let remaining = index;
  for (let e = 0; e < entries; e += 1) {
    const n = u32be(bytes, stts.body + 8 + e * 8);
    const delta = u32be(bytes, stts.body + 12 + e * 8);
    if (n === undefined || delta === undefined) return undefined;
    if (remaining <= n) return ticks + remaining * delta;
    ticks += n * delta;
    remaining -= n;
  }
  return remaining === 0 ? ticks : undefined;
}

function mediaTimescale(bytes, trak) {
  const mdhd = path(bytes, trak, ['mdia', 'mdhd']);
  if (!mdhd) return undefined;
  return u32be(bytes, mdhd.body + (u8(bytes, mdhd.body) === 1 ? 20 : 12));
}

function readTrack(bytes, trak) {
  const hdlr = path(bytes, trak, ['mdia', 'hdlr']);
  const handler = hdlr ? fourcc(bytes, hdlr.body + 8) : '';
  const tables = sampleTables(bytes, trak) ?? {};
  const entry = firstSampleEntry(bytes, tables.stsd);
  const codec = entry ? cleanText(entry.type) : '';
  const timescale = mediaTimescale(bytes, trak);
  if (handler === 'vide') {
    const track = { type: 'video', codec };
    if (entry) {
      const width = u16be(bytes, entry.body + 24);
      const height = u16be(bytes, entry.body + 26);
      if (width !== undefined && entry.body + 28 <= entry.end) Object.assign(track, { width, height });
    }
    if (tables.stts && timescale) {
      const n = Math.min(u32be(bytes, tables.stts.body + 4) ?? 0, MAX_STTS_ENTRIES);
      let frames = 0;
      let ticks = 0;
      for (let e = 0; e < n; e += 1) {
        const count = u32be(bytes, tables.stts.body + 8 + e * 8);
        const delta = u32be(bytes, tables.stts.body + 12 + e * 8);
        if (count === undefined || delta === undefined) break;
        frames += count;
        ticks += count * delta;
      }
      if (ticks > 0) track.averageFrameRate = (frames * timescale) / ticks;
    }
    return { track, tables, codec, timescale, trak };
  }
  if (handler === 'soun') {
    const track = { type: 'audio', codec };
    const version = entry ? u16be(bytes, entry.body + 8) : undefined;
    let extensions = -1;
    if ((version === 0 || version === 1) && entry.body + 28 <= entry.end) {
      track.channels = u16be(bytes, entry.body + 16);
      track.sampleRateHz = (u32be(bytes, entry.body + 24) ?? 0) / 65536;
      extensions = entry.body + (version === 1 ? 44 : 28);
    } else if (version === 2 && entry.body + 64 <= entry.end) {
      track.channels = u32be(bytes, entry.body + 40);
      track.sampleRateHz = new DataView(bytes.buffer, bytes.byteOffset).getFloat64(entry.body + 32, false);
      extensions = entry.body + 64;
    }
    // An MP4 AAC entry's channel count is a fixed 2: the decoder configuration holds the real one.
    if (entry && entry.type === 'mp4a' && extensions >= 0) {
      const boxes = childBoxes(bytes, extensions, entry.end, 8);
      const wave = boxes.find((b) => b.type === 'wave');
      const esds = boxes.find((b) => b.type === 'esds') ?? (wave ? childBoxes(bytes, wave.body, wave.end, 8).find((b) => b.type === 'esds') : null);
      const channels = esds ? aacChannelConfiguration(bytes, esds.body + 4, esds.end) : undefined;
      if (channels) track.channels = channels;
    }
    return { track, tables, codec, timescale, trak };
  }
  return { track: { type: 'metadata', codec }, tables, codec, timescale, trak };
}

// The channel configuration (1 to 7) of the AudioSpecificConfig inside an ES descriptor.
function aacChannelConfiguration(bytes, start, end) {
  let at = start;
  const stop = Math.min(end, bytes.length);
  const descriptor = () => {
    const tag = bytes[at];
    at += 1;
    let size = 0;
    for (let i = 0; i < 4 && at < stop; i += 1) {
      const b = bytes[at];
      at += 1;
      size = size * 128 + (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    return { tag, end: Math.min(stop, at + size) };
  };
  if (at >= stop) return undefined;
  const es = descriptor();
  if (es.tag !== 0x03 || at + 3 > es.end) return undefined;
  const flags = bytes[at + 2];
  at += 3;
  if (flags & 0x80) at += 2;
  if (flags & 0x40) at += 1 + (bytes[at] ?? 0);
  if (flags & 0x20) at += 2;
  if (at >= es.end) return undefined;
  const config = descriptor();
  if (config.tag !== 0x04 || at + 13 > config.end) return undefined;
  at += 13;
  if (at >= config.end) return undefined;
  const specific = descriptor();
  if (specific.tag !== 0x05 || at + 2 > specific.end) return undefined;
  let bit = at * 8;
  const bits = (n) => {
    let v = 0;
    for (let i = 0; i < n; i += 1, bit += 1) {
      if (bit >> 3 >= specific.end) return undefined;
      v = v * 2 + ((bytes[bit >> 3] >> (7 - (bit & 7))) & 1);
    }
    return v;
  };
  if (bits(5) === 31) bits(6);
  if (bits(4) === 15) bits(24);
  const channels = bits(4);
  return channels >= 1 && channels <= 7 ? (channels === 7 ? 8 : channels) : undefined;
}

// Protocol buffers: the first value of each field number, at most 2,048 fields per message.
export function decodeProto(bytes, start, end) {
  const fields = new Map();
  let at = start;
  const stop = Math.min(end, bytes.length);
  const varint = () => {
    let value = 0;
    let scale = 1;
    for (let i = 0; i < 10; i += 1) {
      if (at >= stop) return undefined;
      const b = bytes[at];
      at += 1;
      value += (b & 0x7f) * scale;
      scale *= 128;
      if (!(b & 0x80)) return value;
    }
    return undefined;
  };
  for (let n = 0; n < MAX_PROTO_FIELDS && at < stop; n += 1) {
    const key = varint();
    if (key === undefined) break;
    const field = Math.floor(key / 8);
    const wire = key % 8;
    let value;
    if (wire === 0) {
      value = varint();
      if (value === undefined) break;
    } else if (wire === 1) {
      if (at + 8 > stop) break;
      value = { wire: 1, at };
      at += 8;
    } else if (wire === 2) {
      const length = varint();
      if (length === undefined || at + length > stop) break;
      value = { wire: 2, at, end: at + length };
      at += length;
    } else if (wire === 5) {
      if (at + 4 > stop) break;
      value = { wire: 5, at };
      at += 4;
    } else {
      break;
    }
    if (!fields.has(field)) fields.set(field, value);
  }
  return fields;
}

function protoAt(bytes, message, fieldPath) {
  let fields = message;
  let value;
  for (let i = 0; i < fieldPath.length; i += 1) {
    value = fields.get(fieldPath[i]);
    if (value === undefined) return undefined;
    if (i + 1 < fieldPath.length) {
      if (typeof value !== 'object' || value.wire !== 2) return undefined;
      fields = decodeProto(bytes, value.at, value.end);
    }
  }
  return value;
}

function protoNumber(bytes, value) {
  if (typeof value === 'number') return value;
  if (!value || typeof value !== 'object') return undefined;
  const view = new DataView(bytes.buffer, bytes.byteOffset);
  if (value.wire === 1) return view.getFloat64(value.at, true);
  if (value.wire === 5) return view.getFloat32(value.at, true);
  return undefined;
}

function protoText(bytes, value) {
  return value && typeof value === 'object' && value.wire === 2 ? cleanText(decodeText(bytes, value.at, value.end)) : '';
}

function decodeDjiSample(sample) {
  const message = decodeProto(sample, 0, sample.length);
  const protocol = protoText(sample, protoAt(sample, message, [1, 1, 1]));
  if (!/^dvtm_[A-Za-z0-9_-]+\.proto$/.test(protocol)) return null;
  const out = { protocol, model: protoText(sample, protoAt(sample, message, [1, 1, 10])) };
  const positionPath = DJI_POSITION_PATHS.get(protocol);
  const position = positionPath ? protoAt(sample, message, positionPath) : undefined;
  if (position && typeof position === 'object' && position.wire === 2) {
    const fields = decodeProto(sample, position.at, position.end);
    const unitValue = fields.get(1);
    const unit = typeof unitValue === 'number' ? unitValue : (DJI_DEGREE_DEFAULT.has(protocol) ? 1 : 0);
    const scale = unit === 0 ? 180 / Math.PI : 1;
    const latitude = (protoNumber(sample, fields.get(2)) ?? NaN) * scale;
    const longitude = (protoNumber(sample, fields.get(3)) ?? NaN) * scale;
    if ((unit === 0 || unit === 1) && Number.isFinite(latitude) && Number.isFinite(longitude) && Math.abs(latitude) <= 90 && Math.abs(longitude) <= 180) {
      out.position = { latitude, longitude };
    }
  }
  if (DJI_DEVICE_CLOCK.has(protocol)) {
    const clock = protoAt(sample, message, [3, 1, 2]);
    if (typeof clock === 'number') out.deviceClockSeconds = clock / 1e6;
  }
  return out;
}

async function readDjiTrack(file, size, bytes, info) {
  const samples = locateSamples(bytes, info.tables, MAX_DJI_SAMPLES);
  const dji = { detected: true, gpsTimeKind: 'container-derived' };
  let total = 0;
  for (const s of samples) {
    if (s.size > MAX_SAMPLE_BYTES || total + s.size > MAX_DJI_TOTAL_BYTES || s.offset + s.size > size || s.size === 0) continue;
    total += s.size;
    const sample = await readSlice(file, s.offset, s.offset + s.size);
    if (!sample) continue;
    const decoded = decodeDjiSample(sample);
    if (!decoded) continue;
    if (!dji.protocol) dji.protocol = decoded.protocol;
    if (!dji.model && decoded.model) dji.model = decoded.model;
    if (decoded.deviceClockSeconds !== undefined && dji.deviceClockSeconds === undefined) dji.deviceClockSeconds = decoded.deviceClockSeconds;
    if (decoded.position) {
      dji.position = decoded.position;
      const ticks = sampleTimeTicks(bytes, info.tables.stts, s.index);
      if (ticks !== undefined && info.timescale) dji.sampleTimeSeconds = ticks / info.timescale;
      break;
    }
  }
  return dji;
}

async function readGoproSample(file, size, bytes, info) {
  const [first] = locateSamples(bytes, info.tables, 1);
  const gopro = {};
  if (!first || first.size === 0 || first.size > MAX_SAMPLE_BYTES || first.offset + first.size > size) return gopro;
  const sample = await readSlice(file, first.offset, first.offset + first.size);
  if (!sample) return gopro;
  walkGpmf(sample, 0, sample.length, (e) => {
    if (e.key === 'STMP' && e.type === 'J' && e.length === 8 && gopro.clockUs === undefined) gopro.clockUs = u64be(sample, e.body);
    else if (e.key === 'TSMP' && e.type === 'L' && e.length === 4 && gopro.totalFrames === undefined) gopro.totalFrames = u32be(sample, e.body);
    else if (e.key === 'SHUT' && e.type === 'f' && e.structSize === 4 && gopro.sampleFrames === undefined) gopro.sampleFrames = e.repeat;
  });
  return gopro;
}

// "com.apple.quicktime.creationdate": {ms, zoned} or null.
export function parseCreationDate(text, options) {
  const m = /^\s*(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)?\s*$/i.exec(String(text ?? ''));
  if (!m) return null;
  const parts = [m[1], m[2], m[3], m[4], m[5], m[6] ?? '0'].map(Number);
  const fraction = m[7] ? Math.round(Number(m[7]) * 1000) : 0;
  if (m[8]) {
    const offset = parseZoneOffset(m[8]);
    const ms = offset === undefined ? null : zonedTimeToInstant(...parts, offset, fraction);
    return ms === null ? null : { ms, zoned: true };
  }
  const ms = localTimeToInstant(...parts, options);
  return ms === null ? null : { ms: ms + fraction, zoned: false };
}

const FIELD_KEY = /make|model|manufacturer|software|creationdate|capture|.fps|utc_offset|device\./i;
const MAX_METADATA_FIELDS = 40;

// Stages run one after the other; a damaged part leaves its fields empty and the rest read.
function attempt(step) {
  try {
    return step();
  } catch {
    return undefined;
  }
}

export async function readQuickTimeMetadata(file, options = {}) {
  const size = fileSizeOf(file);
  if (size === null) return null;
  const top = await walkTopLevel(file, size);
  if (!top.moov || top.moov.size > MAX_MOOV_BYTES) return null;
  const bytes = await readSlice(file, top.moov.start, top.moov.start + top.moov.size);
  if (!bytes || bytes.length !== top.moov.size) return null;
  const moov = { type: 'moov', start: 0, body: top.moov.header, end: bytes.length };
  const result = { timestampReference: 'start', metadataVersion: 3, tracks: [] };
  if (top.brand) result.containerBrand = top.brand;

  attempt(() => readMovieHeader(bytes, child(bytes, moov, 'mvhd'), result));
  const meta = { entries: [], userData: {}, gopro: false, djiUserData: false };
  attempt(() => readMetadata(bytes, moov, 0, meta));
  const infos = attempt(() => childBoxes(bytes, moov.body, moov.end).filter((b) => b.type === 'trak').slice(0, MAX_TRACKS)
    .map((trak) => attempt(() => readTrack(bytes, trak))).filter(Boolean)) ?? [];
  result.tracks = infos.map((i) => i.track);

  const keyed = new Map();
  for (const [key, value] of meta.entries) if (!keyed.has(key)) keyed.set(key, value);
  const text = (key) => {
    const v = keyed.get(key);
    return typeof v === 'string' ? v : '';
  };
  const fields = {};
  let fieldCount = 0;
  for (const [key, value] of meta.entries) {
    if (fieldCount >= MAX_METADATA_FIELDS) break;
    if (FIELD_KEY.test(key) && !Object.prototype.hasOwnProperty.call(fields, key)) {
      fields[key] = value;
      fieldCount += 1;
    }
  }
  result.metadataFields = fields;

  const djiInfo = infos.find((i) => i.codec === 'djmd');
  let dji = null;
  if (djiInfo) {
    try {
      dji = await readDjiTrack(file, size, bytes, djiInfo);
    } catch {
      dji = { detected: true, gpsTimeKind: 'container-derived' };
    }
  }

  const ud = meta.userData;
  if (meta.gopro && !ud.make) ud.make = 'GoPro';
  if (meta.djiUserData && !ud.make) ud.make = 'DJI';
  result.make = text('com.apple.quicktime.make') || text('com.android.manufacturer') || ud.make || (top.insta360 ? 'Insta360' : '') || (dji ? 'DJI' : '');
  result.model = text('com.apple.quicktime.model') || text('com.android.model') || ud.model || ud.gpmfModel || (dji && dji.model) || '';
  result.software = ud.software || '';
  result.firmware = ud.firmware || '';
  result.serialNumber = ud.serialNumber || '';
  const identity = deviceIdentity(result.make, result.model);
  Object.assign(result, identity);
  const usedDjiModel = Boolean(dji && dji.model && result.model === dji.model && !ud.model);
  result.deviceEvidence = dji && (usedDjiModel || result.make === 'DJI') && !text('com.apple.quicktime.make') ? 'embedded DJI metadata track' : 'embedded make/model';

  if (identity.deviceFamily === 'gopro') {
    const gpmd = infos.find((i) => i.codec === 'gpmd');
    let gopro = {};
    try {
      if (gpmd) gopro = await readGoproSample(file, size, bytes, gpmd);
    } catch { /* the clock stays unknown */ }
    if (ud.goproMediaId) gopro.mediaId = ud.goproMediaId;
    result.gopro = gopro;
  }

  const creation = parseCreationDate(text('com.apple.quicktime.creationdate'), options);
  const mvhdMs = result.containerCreationTimestampMs;
  let embedded = null;
  if (dji) {
    const utc = creation && creation.zoned ? creation.ms : mvhdMs;
    if (Number.isFinite(utc)) {
      dji.utcStartTimestampMs = utc;
      dji.utcSource = creation && creation.zoned ? 'quicktime-creationdate' : 'quicktime-mvhd';
      if (dji.position && Number.isFinite(dji.sampleTimeSeconds)) dji.positionTimestampMs = utc + dji.sampleTimeSeconds * 1000;
      embedded = { ms: utc, source: 'dji-metadata-utc', evidence: 'DJI embedded UTC; no local-time shift' };
    }
    result.dji = dji;
  }
  if (!embedded && creation) embedded = { ms: creation.ms, source: 'quicktime-creationdate', evidence: creation.zoned ? 'embedded-offset' : 'display-timezone' };
  if (!embedded && Number.isFinite(mvhdMs)) embedded = { ms: mvhdMs, source: 'quicktime-mvhd', evidence: 'container UTC epoch' };
  if (embedded) {
    result.embeddedTimestampMs = embedded.ms;
    result.embeddedTimestampSource = embedded.source;
    result.captureTimestampMs = embedded.ms;
    result.source = embedded.source;
    result.timezoneEvidence = embedded.evidence;
  } else {
    result.embeddedTimestampSource = 'unknown';
    const fromName = parseVideoFilenameTimestamp(fileNameOf(file, options), options);
    result.captureTimestampMs = fromName;
    result.source = fromName === null ? 'unknown' : 'video-filename-local-time';
    if (fromName !== null) {
      result.filenameTimestampMs = fromName;
      result.timezoneEvidence = 'display-timezone';
    }
  }
  return result;
}
