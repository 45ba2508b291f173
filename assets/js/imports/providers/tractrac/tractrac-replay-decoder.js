// The race-tracking service's binary replay recording: big-endian frames of boat positions, mark
// positions and control passings, read into tracks by competitor and by mark.

const MIN_MS = Date.UTC(2000, 0, 1);
const MAX_MS = Date.UTC(2035, 0, 1);
const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

export function uuidAt(bytes, at) {
  let s = '';
  for (let i = 0; i < 16; i += 1) {
    s += HEX[bytes[at + i]];
    if (i === 3 || i === 5 || i === 7 || i === 9) s += '-';
  }
  return s;
}

const inRange = (ms) => ms >= MIN_MS && ms < MAX_MS;
const usable = (lat, lon) => Math.abs(lat) <= 90 && Math.abs(lon) <= 180 && !(lat === 0 && lon === 0);
const u64 = (view, at) => view.getUint32(at) * 4294967296 + view.getUint32(at + 4);

function push(map, key, value) {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

// Answers {tracks, passings, marks (Maps by UUID, each sorted by time), frameCounts, byteLength};
// a frame or record that runs past its end, a tail or an unsupported position record throws.
export function decodeReplaySource(input, { eventUuid = '', raceUuid = '', skipPositions = false } = {}) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tracks = new Map();
  const passings = new Map();
  const marks = new Map();
  const frameCounts = {};
  const n = bytes.byteLength;
  let at = 0;
  while (at < n) {
    if (n - at < 8) throw new Error(`TracTrac replay tail at ${at}`);
    const length = view.getUint32(at);
    const kind = view.getUint32(at + 4);
    const body = at + 8;
    if (length === 0 || length > n - body) throw new Error(`Malformed TracTrac frame at ${at}`);
    const end = body + length;
    frameCounts[kind] = (frameCounts[kind] || 0) + 1;
    // Each record: a u32 length, then the record, inside the frame.
    const records = (from, each) => {
      let r = from;
      while (r < end) {
        if (end - r < 4) throw new Error(`Malformed TracTrac record at ${r}`);
        const size = view.getUint32(r);
        const start = r + 4;
        if (size > end - start) throw new Error(`Malformed TracTrac record at ${r}`);
        each(start, size, r);
        r = start + size;
      }
    };
    if (kind === 6 && length >= 68 && view.getUint32(body + 32) === 25) {
      const frameEvent = uuidAt(bytes, body);
      const frameRace = uuidAt(bytes, body + 16);
      const wanted = !skipPositions && (!eventUuid || frameEvent === eventUuid) && (!raceUuid || frameRace === raceUuid);
      if (wanted) {
        records(body + 68, (start, size, offset) => {
          const marker = bytes[start];
          let ms;
          let id;
          if (marker === 1 && size === 46) {
            ms = u64(view, start + 5);
            id = uuidAt(bytes, start + 13);
          } else if (marker === 3 && (size === 41 || size === 42)) {
            ms = (view.getUint32(start + 5) & 0x7fffffff) * 1000;
            id = uuidAt(bytes, start + 9);
          } else throw new Error(`Unsupported TracTrac position at ${offset}`);
          const recEnd = start + size;
          const lon = view.getInt32(recEnd - 16) / 1e7;
          const lat = view.getInt32(recEnd - 12) / 1e7;
          if (!inRange(ms) || !usable(lat, lon)) return;
          const point = { ts: ms, lat, lon };
          const kmh = view.getFloat32(recEnd - 8);
          if (Number.isFinite(kmh) && kmh >= 0) point.sog = kmh / 1.852;
          const course = view.getUint16(recEnd - 2);
          if (course <= 3600) point.cog = (course % 3600) / 10;
          push(tracks, id, point);
        });
      }
    } else if (kind === 5 && length >= 37 && view.getUint32(body + 32) === 34) {
      records(body + 36, (start, size, offset) => {
        if (size < 24 || (size - 24) % 24 !== 0) throw new Error(`Malformed TracTrac passing at ${offset}`);
        const competitor = uuidAt(bytes, start);
        for (let e = start + 24; e < start + size; e += 24) {
          const ms = u64(view, e + 16);
          if (inRange(ms)) push(passings, competitor, { controlId: uuidAt(bytes, e), ts: ms });
        }
      });
    } else if (kind === 2 && length >= 52 && view.getUint32(body + 16) === 26) {
      records(body + 52, (start, size) => {
        const marker = bytes[start];
        let ms;
        let id;
        let lonAt;
        if (marker === 1 && size === 50) {
          ms = u64(view, start + 5);
          id = uuidAt(bytes, start + 13);
          lonAt = start + 34;
        } else if (marker === 3 && size === 46) {
          ms = (view.getUint32(start + 5) & 0x7fffffff) * 1000;
          id = uuidAt(bytes, start + 9);
          lonAt = start + 30;
        } else return;
        const lon = view.getInt32(lonAt) / 1e7;
        const lat = view.getInt32(lonAt + 4) / 1e7;
        if (inRange(ms) && usable(lat, lon)) push(marks, id, { ts: ms, lat, lon });
      });
    }
    at = end;
  }
  const byTime = (a, b) => a.ts - b.ts;
  for (const map of [tracks, passings, marks]) for (const list of map.values()) list.sort(byTime);
  return { tracks, passings, marks, frameCounts, byteLength: n };
}
