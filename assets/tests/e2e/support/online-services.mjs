// Stand-ins of the regatta telemetry service and of the online-events service, on 127.0.0.1 with
// kernel-chosen ports, sending the CORS headers a real service would need. Their data is made from
// the fixes of a real NMEA log.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';

// Every valid RMC fix of an NMEA text: {ts (ms), lat, lon, sog (kn), cog}.
export function nmeaFixes(text) {
  const fixes = [];
  let lastTs = -1;
  for (const line of text.split(/\r?\n/)) {
    const f = line.split(',');
    if (!/^\$..RMC$/.test(f[0]) || f[2] !== 'A' || f[9].length !== 6) continue;
    const degrees = (value, hemisphere, width) => {
      const v = Number(value.slice(0, width)) + Number(value.slice(width)) / 60;
      return hemisphere === 'S' || hemisphere === 'W' ? -v : v;
    };
    const ts = Date.UTC(2000 + Number(f[9].slice(4, 6)), Number(f[9].slice(2, 4)) - 1, Number(f[9].slice(0, 2)),
      Number(f[1].slice(0, 2)), Number(f[1].slice(2, 4)), Number(f[1].slice(4, 6)));
    if (ts <= lastTs) continue;
    lastTs = ts;
    fixes.push({ ts, lat: degrees(f[3], f[4], 2), lon: degrees(f[5], f[6], 3), sog: Number(f[7]), cog: Number(f[8]) });
  }
  return fixes;
}

const CORS = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Cache-Control': 'no-store' };

function listen(handler) {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams) });
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS);
      res.end();
      return;
    }
    const answer = handler(url, req) || { status: 404, body: '' };
    res.writeHead(answer.status, { ...CORS, 'Content-Type': answer.type || 'application/json' });
    res.end(answer.body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)),
  })));
}

export const TELEMETRY_FIELDS = ['ts', 'division', 'role', 'sail_number', 'device_number', 'latitude', 'longitude', 'sog', 'cog', 'race_stage'];

// The telemetry stand-in for one event: `boats` [{sail, fixes}], `marks` [{name, lat, lon}] sampled
// every 5 s over the fixes' span; pages of at most `pageRows` rows.
export function startTelemetryService({ eventId, division, boats, marks = [], start, pageRows = 100000, summary = true }) {
  const rows = [];
  for (const boat of boats) {
    for (const fix of boat.fixes) {
      rows.push([fix.ts, division, 'competitor', boat.sail, '', fix.lat, fix.lon, fix.sog, fix.cog, fix.ts < start ? 'pre_start' : 'in_progress']);
    }
  }
  const first = Math.min(...rows.map((r) => r[0]));
  const last = Math.max(...rows.map((r) => r[0]));
  for (const mark of marks) {
    for (let ts = first; ts <= last; ts += 5000) rows.push([ts, division, 'mark', mark.name, '', mark.lat, mark.lon, null, null, '']);
  }
  rows.sort((a, b) => a[0] - b[0]);
  return listen((url) => {
    if (url.pathname === `/telemetry/event-times/${eventId}`) {
      return { status: 200, body: JSON.stringify({ time_ranges: [{ division, begin: first - 60000, end: last + 60000 }] }) };
    }
    if (url.pathname === `/telemetry/racing-summary/${eventId}`) {
      if (!summary) return { status: 404, body: '' };
      return { status: 200, body: JSON.stringify({ divisions: [{ division, races: [{ race_number: 1, start_number: 1, begin: first - 60000, end: last + 60000, start }] }] }) };
    }
    if (url.pathname === `/telemetry/event/${eventId}`) {
      const after = Number(url.searchParams.get('after'));
      const before = Number(url.searchParams.get('before'));
      const limit = Math.min(pageRows, Number(url.searchParams.get('limit')));
      const page = rows.filter((r) => r[0] >= after && r[0] <= before).slice(0, limit);
      return { status: 200, body: JSON.stringify({ fields: TELEMETRY_FIELDS, rows: page }) };
    }
    return null;
  });
}

const uuidBytes = (text) => Buffer.from(text.replace(/-/g, ''), 'hex');

// A replay recording of one boat: a position frame with long-time records of `fixes`.
export function tracTracReplay({ eventUuid, raceUuid, competitorUuid, fixes }) {
  const records = fixes.map((fix) => {
    const r = Buffer.alloc(46);
    r[0] = 1;
    r.writeBigUInt64BE(BigInt(fix.ts), 5);
    uuidBytes(competitorUuid).copy(r, 13);
    r.writeInt32BE(Math.round(fix.lon * 1e7), 46 - 16);
    r.writeInt32BE(Math.round(fix.lat * 1e7), 46 - 12);
    r.writeFloatBE(fix.sog * 1.852, 46 - 8);
    r.writeUInt16BE(Math.round(fix.cog * 10) % 3600, 46 - 2);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(46, 0);
    return Buffer.concat([length, r]);
  });
  const head = Buffer.alloc(68);
  uuidBytes(eventUuid).copy(head, 0);
  uuidBytes(raceUuid).copy(head, 16);
  head.writeUInt32BE(25, 32);
  const body = Buffer.concat([head, ...records]);
  const frame = Buffer.alloc(8);
  frame.writeUInt32BE(body.length, 0);
  frame.writeUInt32BE(6, 4);
  return Buffer.concat([frame, body]);
}

// The online-events stand-in: `events` [{event, races}] answered by `events` and `event`; TracTrac
// recordings by race id {metadata, mtb}.
export function startOnlineEventsService({ events, recordings = {} }) {
  const envelope = (fields) => JSON.stringify({ contract: 'TillerwiseOnlineEvents', version: 1, ...fields });
  return listen((url) => {
    if (url.pathname !== '/api/online-events') return null;
    const action = url.searchParams.get('action');
    if (action === 'events') {
      const q = (url.searchParams.get('q') || '').toLowerCase();
      return { status: 200, body: envelope({ events: events.filter((e) => e.name.toLowerCase().includes(q)).map(({ races, ...e }) => e), total: events.length }) };
    }
    if (action === 'event') {
      const found = events.find((e) => e.id === url.searchParams.get('id'));
      return found ? { status: 200, body: envelope({ event: found }) } : { status: 404, body: '' };
    }
    const recording = recordings[url.searchParams.get('race')];
    if (action === 'recording-metadata' && recording) return { status: 200, body: envelope(recording.metadata) };
    if (action === 'recording-mtb' && recording) return { status: 200, type: 'application/octet-stream', body: recording.mtb };
    return null;
  });
}

export const sha256Hex = (text) => createHash('sha256').update(text).digest('hex');
