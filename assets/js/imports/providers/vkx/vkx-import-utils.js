// The page's reader of Vakaros VKX logs: the record stream decoded into location rows with
// their values, the "inrace" series, start events and, for a continuous RaceSense feed, the rows
// of both start-line ends. It never throws for content: a file that breaks off or holds no
// positions gives a result with what could be read.

const KNOTS_PER_MS = Math.fround(1.9438452);
const DEG_PER_RAD_F32 = Math.fround(57.29578);
const MAX_ZERO_SAMPLES = 12;
const RUN_GAP_MS = 10000;
const RUN_MIN_TIMES = 30;
const RUN_MIN_SPAN_MS = 30000;
const RACESENSE_MIN_OVERLAP_MS = 30000;
const START_WINDOW_MS = 60000;

const RECORD_LENGTHS = new Map([
  [1, 33], [2, 45], [3, 21], [4, 14], [5, 18], [6, 19], [7, 13], [8, 14], [10, 21],
  [11, 17], [12, 13], [14, 17], [15, 21], [16, 13], [32, 14], [33, 53], [254, 3], [255, 8],
]);
const STEPPED_OVER = new Set([1, 7, 14, 32, 33, 254, 255]);

const f32 = Math.fround;
const finiteOrNull = (v) => (Number.isFinite(v) ? v : null);

function mod360(degrees) {
  if (!Number.isFinite(degrees)) return Number.NaN;
  let out = degrees % 360;
  if (out < 0) out += 360;
  return out;
}

function f32Mod360(degrees) {
  let out = f32(degrees % 360);
  if (out < 0) out = f32(out + 360);
  if (out >= 360) out = f32(out - 360);
  return out;
}

export function isValidVkxEndpoint(lat, lon) {
  return Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180 &&
    !(lat === 0 && lon === 0);
}

// Mean latitude; the mean longitude, except for ends more than 180 degrees apart, whose
// midpoint lies on the shorter arc across the antimeridian, brought into [-180, 180).
export function startLineMidpoint(lat1, lon1, lat2, lon2) {
  const mid = { lat: (lat1 + lat2) / 2, lon: (lon1 + lon2) / 2 };
  if (Math.abs(lon1 - lon2) > 180) {
    const west = Math.min(lon1, lon2);
    const east = Math.max(lon1, lon2);
    let lon = ((east + (west + 360)) / 2 + 180) % 360;
    if (lon < 0) lon += 360;
    mid.lon = lon - 180;
  }
  return mid;
}

function nearestRowIndex(rowTs, ts) {
  const lo = firstNotBelow(rowTs, ts);
  if (lo === 0) return 0;
  if (lo === rowTs.length) return rowTs.length - 1;
  return ts - rowTs[lo - 1] <= rowTs[lo] - ts ? lo - 1 : lo;
}

function firstNotBelow(rowTs, ts) {
  let lo = 0;
  let hi = rowTs.length;
  while (lo < hi) {
    const m = (lo + hi) >> 1;
    if (rowTs[m] < ts) lo = m + 1;
    else hi = m;
  }
  return lo;
}

function cleanCsvHeader(text) {
  return String(text).toLowerCase().replace(/[^a-z0-9_]+/g, '_').replace(/^_+|_+$/g, '');
}

function loadRegistryPatch(key, name) {
  let abbreviation = 'LD';
  for (const c of name) {
    if (abbreviation.length === 4) break;
    if (/^[A-Za-z0-9]$/.test(c)) abbreviation += c.toUpperCase();
  }
  while (abbreviation.length < 4) abbreviation += 'X';
  return {
    key,
    patch: {
      showname: `Load ${name}`, abbreviation,
      islocpoints: 'FALSE', isonlyroundnumber: 'FALSE', is360degrees: 'FALSE', isignoreallzeros: 'FALSE',
      windrecalc: 'FALSE', digitsshow: '2',
      needsvalarr: 'TRUE', needsmed: 'TRUE', needsmode: 'TRUE', needsavg: 'TRUE', needsmin: 'TRUE',
      needsmax: 'TRUE', issmoothable: 'TRUE', changeonly: 'no',
    },
  };
}

export function endpointFeedRuns(events) {
  const times = [...new Set(events.filter((e) => isValidVkxEndpoint(e.lat, e.lon)).map((e) => e.ts))]
    .sort((a, b) => a - b);
  const runs = [];
  let first = 0;
  for (let i = 0; i < times.length; i += 1) {
    if (i + 1 < times.length && times[i + 1] - times[i] <= RUN_GAP_MS) continue;
    if (i - first + 1 >= RUN_MIN_TIMES && times[i] - times[first] >= RUN_MIN_SPAN_MS) runs.push([times[first], times[i]]);
    first = i + 1;
  }
  return runs;
}

function runsOverlap(port, stbd) {
  let i = 0;
  let j = 0;
  while (i < port.length && j < stbd.length) {
    const overlap = Math.min(port[i][1], stbd[j][1]) - Math.max(port[i][0], stbd[j][0]);
    if (overlap >= RACESENSE_MIN_OVERLAP_MS) return true;
    if (port[i][1] <= stbd[j][1]) i += 1;
    else j += 1;
  }
  return false;
}

// The line events of one side by time, for the one nearest in time to a start: the earliest in
// file order on a tie, as a walk over the side in file order keeping only a strictly nearer event
// finds it.
function nearestEndpoints(events) {
  const byTime = events.map((event, order) => ({ ts: event.ts, order, event }))
    .sort((a, b) => (a.ts !== b.ts ? a.ts - b.ts : a.order - b.order));
  const firstNotBefore = (ts, hi = byTime.length) => {
    let lo = 0;
    while (lo < hi) {
      const m = (lo + hi) >> 1;
      if (byTime[m].ts < ts) lo = m + 1;
      else hi = m;
    }
    return lo;
  };
  return (ts) => {
    const later = firstNotBefore(ts);
    const after = later < byTime.length ? byTime[later] : null;
    const before = later > 0 ? byTime[firstNotBefore(byTime[later - 1].ts, later)] : null;
    if (!after || !before) return (after || before || { event: null }).event;
    const toAfter = after.ts - ts;
    const toBefore = ts - before.ts;
    if (toAfter !== toBefore) return toAfter < toBefore ? after.event : before.event;
    return after.order < before.order ? after.event : before.event;
  };
}

const validEvent = (e) => e !== null && isValidVkxEndpoint(e.lat, e.lon);
const endpointValue = (side, e) => ({ side, ts: e.ts, lat: finiteOrNull(e.lat), lon: finiteOrNull(e.lon) });

function startSetValue(sourceMode, start, port, stbd, withOffsets) {
  const mid = startLineMidpoint(port.lat, port.lon, stbd.lat, stbd.lon);
  const set = {
    sourceMode,
    startTime: start.ts,
    port: endpointValue('port', port),
    stbd: endpointValue('stbd', stbd),
    midpoint: { lat: finiteOrNull(mid.lat), lon: finiteOrNull(mid.lon) },
    startReference: { ts: start.ts, lat: finiteOrNull(start.lat), lon: finiteOrNull(start.lon) },
  };
  if (withOffsets) set.offsetsMs = { port: Math.abs(port.ts - start.ts), stbd: Math.abs(stbd.ts - start.ts) };
  return set;
}

const pingEvent = (eventType, ts, lat, lon) => ({ sourceMode: 'manual', eventType, ts, lat: finiteOrNull(lat), lon: finiteOrNull(lon) });

function buildMarkRows(events, starts, geo) {
  const valid = events.filter((e) => isValidVkxEndpoint(e.lat, e.lon)).sort((a, b) => a.ts - b.ts);
  const sortedStarts = [...starts].sort((a, b) => a.ts - b.ts);
  const rows = [];
  let next = 0;
  valid.forEach((e, i) => {
    const row = { ts: e.ts, lat: e.lat, lon: e.lon, sog: null, cog: null, racesense_start_time: null, racesense_start_index: null };
    while (next < sortedStarts.length && sortedStarts[next].ts < e.ts) next += 1;
    if (next < sortedStarts.length && e.ts >= sortedStarts[next].ts - START_WINDOW_MS) {
      row.racesense_start_time = sortedStarts[next].ts;
      row.racesense_start_index = next + 1;
    }
    if (i > 0) {
      const p = valid[i - 1];
      const dt = (e.ts - p.ts) / 1000;
      if (dt > 0) {
        const distance = geo.haversineMeters(p.lat, p.lon, e.lat, e.lon);
        const knots = (distance / dt) * KNOTS_PER_MS;
        if (Number.isFinite(knots)) row.sog = knots;
        if (distance > 0) {
          const course = geo.greatCircleBearingDegrees(p.lat, p.lon, e.lat, e.lon);
          if (Number.isFinite(course)) row.cog = course;
        }
      }
    }
    rows.push(row);
  });
  return rows;
}

function inraceSeries(rowTs, timers) {
  const sorted = [...timers].sort((a, b) => a.ts - b.ts);
  const t0 = rowTs[0];
  const t1 = rowTs[rowTs.length - 1];
  const stateOf = (e) => (e.type === 3 ? 1 : 0);
  let state = 0;
  let next = 0;
  while (next < sorted.length && sorted[next].ts <= t0) state = stateOf(sorted[next++]);
  const series = { key: 'inrace', mode: 'piecewise_constant', idx: [0], ts: [t0], val: [state], length: rowTs.length };
  let pending = null;
  const flush = () => {
    if (pending && pending.state !== state) {
      series.idx.push(pending.row);
      series.ts.push(pending.ts);
      series.val.push(pending.state);
      state = pending.state;
    }
    pending = null;
  };
  for (; next < sorted.length && sorted[next].ts <= t1; next += 1) {
    const e = sorted[next];
    const row = firstNotBelow(rowTs, e.ts);
    if (row >= rowTs.length) break;
    const s = stateOf(e);
    if (pending && pending.row !== row) flush();
    if (pending && pending.state === s) continue;
    if (!pending && s === state) continue;
    pending = { row, ts: e.ts, state: s };
  }
  flush();
  return {
    key: 'inrace', mode: 'piecewise_constant', idx: Int32Array.from(series.idx), ts: Float64Array.from(series.ts),
    val: Float32Array.from(series.val), length: series.length,
  };
}

function hasGeoUtils(deps) {
  const geo = deps?.geoUtils;
  return !!geo && typeof geo.haversineMeters === 'function' && typeof geo.greatCircleBearingDegrees === 'function';
}

const ROW_FIXED_KEYS = ['sog', 'cog', 'atw', 'twd', 'heel', 'roll', 'pitch', 'heading', 'altitude'];

export function parseVkxBuffer(input, deps) {
  if (!hasGeoUtils(deps)) throw new Error('VKX parsing requires canonical geoUtils');
  const geo = deps.geoUtils;
  let bytes;
  if (input instanceof Uint8Array) bytes = input;
  else if (input instanceof ArrayBuffer) bytes = new Uint8Array(input);
  else if (ArrayBuffer.isView(input)) bytes = new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  else bytes = new Uint8Array(0);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);

  const rowsByTs = new Map();
  const current = new Map();
  const patches = [];
  const timers = [];
  const lines = [];
  const startTimes = [];
  const headerCounts = new Map();
  const zeroSamples = [];
  const seenLoads = new Set();
  const loadPatches = [];
  let prefix02 = 0;
  let prefix04 = 0;
  let prefix05 = 0;
  let breakReason = '';
  let unknownHeader = null;
  let unknownHeaderPos = -1;
  let invalidPositions = 0;

  const setCurrent = (key, ts, value) => {
    if (!Number.isFinite(value)) return;
    current.set(key, value);
    patches.push({ key, ts, value });
  };
  const u64 = (at) => Number(view.getBigUint64(at, true));
  const fl = (at) => view.getFloat32(at, true);

  let pos = 0;
  try {
    while (pos < bytes.length) {
      const key = bytes[pos];
      headerCounts.set(key, (headerCounts.get(key) || 0) + 1);
      const length = RECORD_LENGTHS.get(key);
      if (length === undefined) {
        breakReason = 'unknown_header';
        unknownHeader = key;
        unknownHeaderPos = pos;
        break;
      }
      if (STEPPED_OVER.has(key)) {
        pos += length;
        continue;
      }
      if (pos + length > bytes.length) break;
      const p = pos;
      switch (key) {
        case 2: {
          prefix02 += 1;
          const ts = u64(p + 1);
          const lat = view.getInt32(p + 9, true) / 1e7;
          const lon = view.getInt32(p + 13, true) / 1e7;
          const sogMs = fl(p + 17);
          const cogRad = fl(p + 21);
          const altitude = fl(p + 25);
          const [w, x, y, z] = [fl(p + 29), fl(p + 33), fl(p + 37), fl(p + 41)];
          const knots = f32(sogMs * KNOTS_PER_MS);
          const course = mod360((cogRad * 180) / Math.PI);
          const attitude = [w, x, y, z].every(Number.isFinite);
          let roll = 0;
          let pitch = 0;
          let yaw = 0;
          if (attitude) {
            roll = f32(f32(Math.atan2(f32(2 * f32(f32(w * x) + f32(y * z))), f32(1 - f32(2 * f32(f32(x * x) + f32(y * y)))))) * DEG_PER_RAD_F32);
            const s = f32(2 * f32(f32(w * y) - f32(z * x)));
            pitch = f32(f32(Math.asin(Math.min(1, Math.max(-1, s)))) * DEG_PER_RAD_F32);
            yaw = f32Mod360(f32(f32(Math.atan2(f32(2 * f32(f32(x * y) + f32(w * z))), f32(1 - f32(2 * f32(f32(y * y) + f32(z * z)))))) * DEG_PER_RAD_F32));
          }
          if (zeroSamples.length < MAX_ZERO_SAMPLES && Number.isFinite(knots) && Math.abs(knots) < 1e-9 &&
              Number.isFinite(course) && Math.abs(course) < 1e-9) {
            zeroSamples.push({
              offset: p, ts, lat: finiteOrNull(lat), lon: finiteOrNull(lon), sogMs: finiteOrNull(sogMs),
              cogRad: finiteOrNull(cogRad), altitude: finiteOrNull(altitude),
              heading: attitude ? finiteOrNull(yaw) : null, heel: attitude ? finiteOrNull(roll) : null,
              pitch: attitude ? finiteOrNull(pitch) : null,
            });
          }
          if (!(Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180)) {
            invalidPositions += 1;
            break;
          }
          let row = rowsByTs.get(ts);
          if (!row) {
            row = { ts, lat, lon, values: new Map() };
            rowsByTs.set(ts, row);
          }
          row.lat = lat;
          row.lon = lon;
          const put = (k, v) => {
            if (Number.isFinite(v)) row.values.set(k, v);
          };
          put('sog', knots);
          put('cog', course);
          if (attitude) {
            put('heel', roll);
            put('roll', roll);
            put('pitch', pitch);
            put('heading', yaw);
          }
          put('altitude', altitude);
          for (const [k, v] of current) row.values.set(k, v);
          break;
        }
        case 3:
          setCurrent('declination_deg', u64(p + 1), (fl(p + 9) * 180) / Math.PI);
          break;
        case 4: {
          prefix04 += 1;
          const ts = u64(p + 1);
          const type = bytes[p + 9];
          if (type === 3 || type === 4) timers.push({ ts, type });
          if (type === 3) startTimes.push(ts);
          break;
        }
        case 5: {
          prefix05 += 1;
          const ts = u64(p + 1);
          const end = bytes[p + 9];
          const lat = fl(p + 10);
          const lon = fl(p + 14);
          if ((end === 0 || end === 1) && Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 &&
              Math.abs(lon) <= 180) {
            lines.push({ ts, lat, lon, side: end === 0 ? 'port' : 'stbd' });
          }
          break;
        }
        case 6: {
          const ts = u64(p + 1);
          const tack = bytes[p + 9];
          if (tack !== 0 && tack !== 1) break;
          const side = tack === 1 ? 'port' : 'stbd';
          setCurrent(`shift_angle_${side}_deg`, ts, mod360(fl(p + 11)));
          setCurrent(`shift_speed_${side}`, ts, fl(p + 15));
          setCurrent(`shift_source_${side}`, ts, bytes[p + 10]);
          break;
        }
        case 8: {
          const ts = u64(p + 1);
          setCurrent('mounted', ts, (view.getUint32(p + 9, true) & 1) !== 0 ? 1 : 0);
          setCurrent('telemetry_logging_rate_hz', ts, bytes[p + 13]);
          break;
        }
        case 10: {
          const ts = u64(p + 1);
          setCurrent('awa', ts, fl(p + 9));
          setCurrent('aws', ts, f32(fl(p + 13) * KNOTS_PER_MS));
          break;
        }
        case 11: {
          const ts = u64(p + 1);
          setCurrent('speed_through_water_forward', ts, f32(fl(p + 9) * KNOTS_PER_MS));
          setCurrent('speed_through_water_horizontal', ts, f32(fl(p + 13) * KNOTS_PER_MS));
          break;
        }
        case 12:
          setCurrent('depth', u64(p + 1), fl(p + 9));
          break;
        case 16:
          setCurrent('temperature', u64(p + 1), fl(p + 9));
          break;
        case 15: {
          const ts = u64(p + 1);
          let name = '';
          for (let i = 0; i < 4 && bytes[p + 9 + i] !== 0; i += 1) name += String.fromCharCode(bytes[p + 9 + i]);
          name = name.trim();
          const suffix = cleanCsvHeader(name);
          const load = fl(p + 13);
          if (!suffix || !Number.isFinite(load)) break;
          const loadKey = `load_${suffix}`;
          setCurrent(loadKey, ts, load);
          if (!seenLoads.has(loadKey)) {
            seenLoads.add(loadKey);
            loadPatches.push(loadRegistryPatch(loadKey, name));
          }
          break;
        }
        default:
          break;
      }
      pos += length;
    }
  } catch {
    breakReason = 'parse_exception';
  }

  const ordered = [...rowsByTs.values()].sort((a, b) => a.ts - b.ts);
  const rowTs = ordered.map((r) => r.ts);
  if (ordered.length > 0) {
    for (const patch of patches) ordered[nearestRowIndex(rowTs, patch.ts)].values.set(patch.key, patch.value);
  }
  const rows = ordered.map((r) => {
    const row = { ts: r.ts, lat: r.lat, lon: r.lon };
    for (const k of ROW_FIXED_KEYS) row[k] = null;
    for (const [k, v] of r.values) row[k] = finiteOrNull(v);
    return row;
  });

  const startPoints = startTimes.map((ts) => {
    if (ordered.length === 0) return { ts, lat: Number.NaN, lon: Number.NaN };
    const r = ordered[nearestRowIndex(rowTs, ts)];
    return { ts, lat: r.lat, lon: r.lon };
  }).sort((a, b) => a.ts - b.ts);
  const ports = lines.filter((e) => e.side === 'port');
  const stbds = lines.filter((e) => e.side === 'stbd');
  const raceSense = runsOverlap(endpointFeedRuns(ports), endpointFeedRuns(stbds));
  const nearestPort = nearestEndpoints(ports);
  const nearestStbd = nearestEndpoints(stbds);

  const raceSenseSets = [];
  let defaultSet = null;
  let defaultEnds = null;
  if (raceSense) {
    for (const start of startPoints) {
      const p = nearestPort(start.ts);
      const s = nearestStbd(start.ts);
      if (!validEvent(p) || !validEvent(s)) continue;
      raceSenseSets.push(startSetValue('racesense', start, p, s, true));
      if (!defaultSet) {
        defaultSet = raceSenseSets[raceSenseSets.length - 1];
        defaultEnds = [p, s];
      }
    }
  }
  if (!defaultSet && startPoints.length > 0 && ports.length > 0 && stbds.length > 0) {
    for (const start of startPoints) {
      const p = nearestPort(start.ts);
      const s = nearestStbd(start.ts);
      if (!validEvent(p) || !validEvent(s)) continue;
      defaultSet = startSetValue('manual', start, p, s, false);
      defaultEnds = [p, s];
      break;
    }
  }
  let manual = [];
  let events = [];
  if (!raceSense) {
    manual = [
      ...ports.filter(validEvent).map((e) => pingEvent('port_end', e.ts, e.lat, e.lon)),
      ...stbds.filter(validEvent).map((e) => pingEvent('stbd_end', e.ts, e.lat, e.lon)),
    ].sort((a, b) => a.ts - b.ts);
    events = startPoints.map((s) => pingEvent('start_time', s.ts, s.lat, s.lon));
  }
  const copyDeep = (v) => (v === null ? null : JSON.parse(JSON.stringify(v)));
  const raceStartTime = defaultSet ? defaultSet.startTime : (startPoints.length > 0 ? startPoints[0].ts : null);

  const markLogs = [];
  if (raceSense && ordered.length > 0) {
    markLogs.push({ side: 'port', endpointType: 'port_end', teamName: 'PIN', boatNumber: 1,
      headerTitle: 'RaceSense Start Line PIN', rows: buildMarkRows(ports, startPoints, geo) });
    markLogs.push({ side: 'stbd', endpointType: 'stbd_end', teamName: 'RC', boatNumber: 2,
      headerTitle: 'RaceSense Start Line RC', rows: buildMarkRows(stbds, startPoints, geo) });
  }
  const manualPort = manual.filter((e) => e.eventType === 'port_end').length;
  const manualStbd = manual.length - manualPort;
  const hex = (k) => k.toString(16).toUpperCase().padStart(2, '0');
  const stats = {
    lineEventsTotal: lines.length,
    rcEvents: stbds.length,
    pinEvents: ports.length,
    startTimeEvents: startPoints.length,
    raceEndTimeEvents: timers.filter((t) => t.type === 4).length,
    selectedPairs: defaultSet ? 1 : 0,
    raceSenseSets: raceSenseSets.length,
    raceSenseMarkPortRows: markLogs.length ? markLogs[0].rows.length : 0,
    raceSenseMarkStbdRows: markLogs.length ? markLogs[1].rows.length : 0,
    manualPingEvents: manual.length,
    manualPortPingEvents: manualPort,
    manualStbdPingEvents: manualStbd,
    raceSenseMode: raceSense,
    raceSenseClassification: raceSense ? 'continuous_endpoint_feed' : 'manual_or_unproven',
    compatibilityDefaultSource: defaultSet ? defaultSet.sourceMode : '',
    ignoredStartTimeEvents: raceSense ? Math.max(0, startPoints.length - raceSenseSets.length) : 0,
    prefix02Count: prefix02,
    prefix05Count: prefix05,
    prefix04Count: prefix04,
    unknownHeader,
    unknownHeaderPos,
    breakReason,
    allHeaders: [...headerCounts.keys()].sort((a, b) => a - b).map((k) => `0x${hex(k)}=${headerCounts.get(k)}`),
    zeroSogCog02Samples: zeroSamples,
  };
  const series = rows.length > 0 ? inraceSeries(rowTs, timers) : null;
  return {
    rows,
    schemaColumns: series ? ['inrace'] : [],
    changeOnlySeriesByKey: series ? { inrace: series } : {},
    storageModeByKey: series ? { inrace: 'change' } : {},
    headerLines: [],
    teamName: null,
    headerTwd: null,
    headerTitle: null,
    headerComments: null,
    raceType: null,
    fileSource: 'Vakaros VKX',
    bearingSourceMetadata: {
      contractName: 'TillerwiseBearingSourceMetadata',
      contractVersion: 1,
      values: [{ key: 'cog', reference: 'true' }, { key: 'heading', reference: 'magnetic', declinationKey: 'declination_deg' }],
    },
    raceStartTime,
    portStartLat: defaultEnds ? defaultEnds[0].lat : null,
    portStartLon: defaultEnds ? defaultEnds[0].lon : null,
    stbdStartLat: defaultEnds ? defaultEnds[1].lat : null,
    stbdStartLon: defaultEnds ? defaultEnds[1].lon : null,
    vkxStartEvents: { events, raceSense: raceSenseSets, manual, defaultStartSet: copyDeep(defaultSet) },
    raceSenseMarkLogs: markLogs,
    valueRegistryPatches: loadPatches,
    vkxEventStats: stats,
  };
}

export function createVkxImportUtils(deps) {
  if (!hasGeoUtils(deps)) throw new Error('VKX import utilities require canonical geoUtils');
  return { parseVkxBuffer: (bytes) => parseVkxBuffer(bytes, deps) };
}
