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
// Distinct competitors of one replay: an open-addressed table of their 16 bytes.
const MAX_BOATS = 8192;
const SLOT_MASK = 16383;
const usable = (lat, lon) => Math.abs(lat) <= 90 && Math.abs(lon) <= 180 && !(lat === 0 && lon === 0);
const u64 = (view, at) => view.getUint32(at) * 4294967296 + view.getUint32(at + 4);

function push(map, key, value) {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

// A boat's position points, read from the replay's bytes where they lie: `starts` holds the
// offset of each point's record; `columns()` gives them as ts, lat, lon (Float64) and sog, cog
// (Float32, NaN when absent) columns.
export class ReplayTrack {
  constructor(view, starts) {
    this.view = view;
    this.starts = starts;
    this.length = starts.length;
    this.cached = null;
  }

  ts(i) {
    const at = this.starts[i];
    const view = this.view;
    return view.getUint8(at) === 1 ? view.getUint32(at + 5) * 4294967296 + view.getUint32(at + 9) : (view.getUint32(at + 5) & 0x7fffffff) * 1000;
  }

  columns() {
    if (this.cached) return this.cached;
    const n = this.length;
    const view = this.view;
    const out = { length: n, ts: new Float64Array(n), lat: new Float64Array(n), lon: new Float64Array(n), sog: new Float32Array(n), cog: new Float32Array(n) };
    for (let i = 0; i < n; i += 1) {
      const at = this.starts[i];
      const end = at + view.getUint32(at - 4);
      out.ts[i] = this.ts(i);
      out.lon[i] = view.getInt32(end - 16) / 1e7;
      out.lat[i] = view.getInt32(end - 12) / 1e7;
      const kmh = view.getFloat32(end - 8);
      out.sog[i] = kmh >= 0 && kmh < Infinity ? kmh / 1.852 : Number.NaN;
      const course = view.getUint16(end - 2);
      out.cog[i] = course <= 3600 ? (course % 3600) / 10 : Number.NaN;
    }
    this.cached = out;
    return out;
  }
}
// Every kept point's record offset and boat, split into one track per boat; the boats whose points
// went back in time (`unsorted`) are put in time order.
function splitByBoat(view, points, ids, unsorted) {
  const counts = new Int32Array(ids.length);
  for (let i = 0; i < points.n; i += 1) counts[points.boat[i]] += 1;
  const starts = ids.map((_, b) => new Int32Array(counts[b]));
  const filled = new Int32Array(ids.length);
  for (let i = 0; i < points.n; i += 1) {
    const b = points.boat[i];
    starts[b][filled[b]] = points.at[i];
    filled[b] += 1;
  }
  const out = new Map();
  ids.forEach((id, b) => {
    if (counts[b] > 0) out.set(id, unsorted[b] ? inTimeOrder(new ReplayTrack(view, starts[b])) : new ReplayTrack(view, starts[b]));
  });
  return out;
}
function inTimeOrder(track) {
  const keyed = Array.from(track.starts, (at, i) => [track.ts(i), i, at]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  return new ReplayTrack(track.view, Int32Array.from(keyed, (k) => k[2]));
}

// The points of a track as row objects {ts, lat, lon, sog?, cog?}.
export function trackRows(given) {
  const track = given instanceof ReplayTrack ? given.columns() : given;
  const rows = new Array(track.length);
  for (let i = 0; i < track.length; i += 1) {
    const row = { ts: track.ts[i], lat: track.lat[i], lon: track.lon[i] };
    if (!Number.isNaN(track.sog[i])) row.sog = track.sog[i];
    if (!Number.isNaN(track.cog[i])) row.cog = track.cog[i];
    rows[i] = row;
  }
  return rows;
}

// The position records of one frame body, from `r` to `end`, into the shared columns.
function readPositions(view, bytes, r, end, state) {
  const { points, ids, slots, words, lastMs, unsorted } = state;
  const at = points.at;
  const boatOf = points.boat;
  let n = points.n;
  while (r < end) {
    if (end - r < 4) throw new Error(`Malformed TracTrac record at ${r}`);
    const size = view.getUint32(r);
    const start = r + 4;
    if (size > end - start) throw new Error(`Malformed TracTrac record at ${r}`);
    const marker = bytes[start];
    let ms;
    let idAt;
    if (marker === 1 && size === 46) {
      ms = view.getUint32(start + 5) * 4294967296 + view.getUint32(start + 9);
      idAt = start + 13;
    } else if (marker === 3 && (size === 41 || size === 42)) {
      ms = (view.getUint32(start + 5) & 0x7fffffff) * 1000;
      idAt = start + 9;
    } else throw new Error(`Unsupported TracTrac position at ${r}`);
    r = start + size;
    // Latitude and longitude in 10^-7 degrees, checked as read.
    const lon = view.getInt32(r - 16);
    const lat = view.getInt32(r - 12);
    if (!(ms >= MIN_MS && ms < MAX_MS) || lat > 900000000 || lat < -900000000 || lon > 1800000000 || lon < -1800000000 || (lat === 0 && lon === 0)) continue;
    // The competitor: looked up by its four words.
    const w0 = view.getUint32(idAt);
    const w1 = view.getUint32(idAt + 4);
    const w2 = view.getUint32(idAt + 8);
    const w3 = view.getUint32(idAt + 12);
    let slot = (Math.imul(w0 ^ w2, 0x9e3779b1) ^ (w1 + w3)) & SLOT_MASK;
    let boat;
    for (;;) {
      boat = slots[slot];
      if (boat < 0 || (words[boat * 4] === w0 && words[boat * 4 + 1] === w1 && words[boat * 4 + 2] === w2 && words[boat * 4 + 3] === w3)) break;
      slot = (slot + 1) & SLOT_MASK;
    }
    if (boat < 0) {
      if (ids.length >= MAX_BOATS) throw new Error(`Unsupported TracTrac position at ${start - 4}`);
      boat = ids.length;
      ids.push(uuidAt(bytes, idAt));
      slots[slot] = boat;
      words[boat * 4] = w0;
      words[boat * 4 + 1] = w1;
      words[boat * 4 + 2] = w2;
      words[boat * 4 + 3] = w3;
    }
    at[n] = start;
    boatOf[n] = boat;
    n += 1;
    if (ms < lastMs[boat]) unsorted[boat] = 1;
    else lastMs[boat] = ms;
  }
  points.n = n;
}


// Answers {tracks (a ReplayTrack by competitor UUID), passings, marks (point lists by UUID), each in time
// order, frameCounts, byteLength};
// a frame or record that runs past its end, a tail or an unsupported position record throws.
export function decodeReplaySource(input, { eventUuid = '', raceUuid = '', skipPositions = false } = {}) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const most = Math.floor(bytes.byteLength / 45) + 1;  // a kept point takes at least 45 bytes
  const state = {
    points: { n: 0, at: new Int32Array(most), boat: new Uint16Array(most) }, ids: [], slots: new Int32Array(SLOT_MASK + 1).fill(-1),
    words: new Uint32Array(MAX_BOATS * 4), lastMs: new Float64Array(MAX_BOATS).fill(-Infinity), unsorted: new Uint8Array(MAX_BOATS),
  };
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
      if (wanted) readPositions(view, bytes, body + 68, end, state);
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
  for (const map of [passings, marks]) for (const list of map.values()) list.sort(byTime);
  const tracks = splitByBoat(view, state.points, state.ids, state.unsorted);
  return { tracks, passings, marks, frameCounts, byteLength: n };
}
