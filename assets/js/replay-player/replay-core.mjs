// The replay player's model: loading a replay document (Base64, fetched, gzip or plain), its
// timeline, boats and codes, wind at a time, positions along the tracks, playback speeds, the
// presentation messages of the report reader and the native reader's allow-list.

export const REPLAY_SPEEDS = Object.freeze([0.25, 0.5, 1, 2, 4, 10, 25, 50, 100, 200]);
export const REPLAY_BACKGROUND = '#9ec8ea';
export const REPLAY_MAX_BYTES = 512 * 1024 * 1024;
export const REPLAY_ID_MAX = 256;
export const MESSAGES = Object.freeze({
  missing: 'Missing replay payload. Add ?src=<replay.json URL>.',
  timeline: 'Replay payload has no valid timeline.',
  noGzip: 'Replay JSON is compressed, but this browser cannot decompress gzip payloads.',
  notGzip: 'Replay payload was expected to be gzip but is not compressed.',
  failed: 'Replay player failed.',
  bootstrap: 'Native Replay bootstrap or local payload allowlist is invalid.',
});
const FALLBACK_COLORS = Object.freeze(['#FF2222', '#0000FF', '#22AA22', '#FFA500', '#00BFFF', '#DD00DD', '#8B4513', '#6200EE']);

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const numberOf = (v) => (v === null || v === '' || v === undefined ? NaN : Number(v));
const text = (v) => (v === undefined || v === null ? '' : String(v)).trim();

export const isGzip = (bytes) => bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b;

// The document's JSON text from its bytes: gzip is inflated (the decompression stream, else the
// fallback inflater); a ".gz" address must hold gzip.
export async function replayTextFromBytes(bytes, { url = '', decompress = null, gunzip = null } = {}) {
  if (bytes.length > REPLAY_MAX_BYTES) throw new Error(MESSAGES.failed);
  const path = (() => {
    try {
      return new URL(url, 'http://x/').pathname.toLowerCase();
    } catch {
      return String(url).toLowerCase();
    }
  })();
  let body = bytes;
  if (isGzip(bytes)) {
    if (typeof decompress === 'function') body = await decompress(bytes);
    else if (typeof gunzip === 'function') body = gunzip(bytes);
    else throw new Error(MESSAGES.noGzip);
    if (body.length > REPLAY_MAX_BYTES) throw new Error(MESSAGES.failed);
  } else if (path.endsWith('.gz')) throw new Error(MESSAGES.notGzip);
  return new TextDecoder().decode(body);
}

// Inflates through a decompression stream, stopping past the size cap.
export async function decompressWithStream(bytes, Stream = globalThis.DecompressionStream) {
  if (typeof Stream !== 'function') return null;
  const reader = new Blob([bytes]).stream().pipeThrough(new Stream('gzip')).getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > REPLAY_MAX_BYTES) {
      await reader.cancel().catch(() => {});
      throw new Error(MESSAGES.failed);
    }
    chunks.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

export function decodeBase64Utf8(data) {
  if (data.length > Math.ceil((REPLAY_MAX_BYTES * 4) / 3) + 4) throw new Error(MESSAGES.failed);
  const normal = data.replace(/-/g, '+').replace(/_/g, '/').replace(/\s+/g, '');
  const binary = atob(normal);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

export function readTimeline(doc) {
  const t = doc && typeof doc === 'object' ? doc.timeline : null;
  const minTs = numberOf(t?.minTs);
  const maxTs = numberOf(t?.maxTs);
  if (!finite(minTs) || !finite(maxTs) || !(maxTs > minTs)) throw new Error(MESSAGES.timeline);
  return { minTs, maxTs };
}

export const boatIdentity = (boat) => (text(boat?.logId) || text(boat?.boatKey) || text(boat?.name) || text(boat?.teamName)).slice(0, REPLAY_ID_MAX);
export const safeBoatColor = (value, index = 0) => (typeof value === 'string' && /^#[0-9a-fA-F]{6}$/.test(value.trim())
  ? value.trim().toUpperCase() : FALLBACK_COLORS[index % FALLBACK_COLORS.length]);

// Short codes: a given boat code (upper case, no spaces, at most 6), else the first four letters
// or digits of the team name, name or id; a code already taken becomes its first three characters
// and 1 … 99.
export function assignReplayCodes(boats) {
  const taken = new Set();
  return boats.map((boat) => {
    const given = text(boat?.boatCode || boat?.displayCode || boat?.code).toUpperCase().replace(/\s+/g, '').slice(0, 6);
    let code = given;
    if (!code) {
      const source = [boat?.teamName, boat?.name, boat?.logId].map((v) => text(v).toUpperCase().replace(/[^\p{L}\p{N}]/gu, '')).find((v) => v) ?? '';
      code = source.slice(0, 4) || 'BOAT';
      if (taken.has(code)) {
        const stem = code.slice(0, 3);
        for (let n = 1; n <= 99; n += 1) {
          if (!taken.has(`${stem}${n}`)) {
            code = `${stem}${n}`;
            break;
          }
        }
      }
    }
    taken.add(code);
    return code;
  });
}

export function normalizeReplayBoats(doc) {
  const list = Array.isArray(doc?.boats) ? doc.boats : [];
  const codes = assignReplayCodes(list);
  return list.map((boat, index) => {
    const points = (Array.isArray(boat?.points) ? boat.points : [])
      .map((p) => ({ lat: numberOf(p?.lat), lon: numberOf(p?.lon), ts: numberOf(p?.ts) }))
      .filter((p) => finite(p.lat) && finite(p.lon) && finite(p.ts) && Math.abs(p.lat) <= 90 && Math.abs(p.lon) <= 180)
      .sort((a, b) => a.ts - b.ts);
    const role = ['normal', 'watch', 'focus', 'hidden'].includes(boat?.fleetRole) ? boat.fleetRole : 'normal';
    const ranges = (Array.isArray(boat?.activeRanges) ? boat.activeRanges : [])
      .map((r) => ({ fromTs: numberOf(r?.fromTs), toTs: numberOf(r?.toTs) })).filter((r) => finite(r.fromTs) && finite(r.toTs) && r.toTs >= r.fromTs);
    const sog = Array.isArray(boat?.metricSeries?.sogKn) ? boat.metricSeries.sogKn.filter((r) => Array.isArray(r) && finite(Number(r[0])) && finite(Number(r[1]))).map((r) => [Number(r[0]), Number(r[1])]) : [];
    const ttk = Array.isArray(boat?.metricSeries?.ttkS) ? boat.metricSeries.ttkS.filter((r) => Array.isArray(r) && finite(Number(r[0])) && finite(Number(r[1]))).map((r) => [Number(r[0]), Number(r[1])]) : [];
    return {
      id: boatIdentity(boat) || `boat-${index + 1}`,
      logId: text(boat?.logId), boatKey: text(boat?.boatKey), name: text(boat?.name), teamName: text(boat?.teamName),
      hideName: boat?.hideName === true,
      code: codes[index], color: safeBoatColor(boat?.color, index), fleetRole: role,
      fleetRoleOrder: Math.max(0, Number(boat?.fleetRoleOrder) || 0),
      points, activeRanges: ranges, activeFromTs: numberOf(boat?.activeFromTs), activeToTs: numberOf(boat?.activeToTs),
      sailingClass: text(boat?.sailingClass || boat?.className || boat?.class), classSpec: boat?.classSpec ?? null,
      lengthM: numberOf(boat?.lengthM), widthM: numberOf(boat?.widthM), sog, ttk,
    };
  });
}

export function isBoatActive(boat, ts) {
  if (boat.activeRanges.length > 0 && !boat.activeRanges.some((r) => ts >= r.fromTs && ts <= r.toTs)) return false;
  if (finite(boat.activeFromTs) && ts < boat.activeFromTs) return false;
  if (finite(boat.activeToTs) && ts > boat.activeToTs) return false;
  return boat.points.length > 0;
}

// Local metres about a reference (east x, north y) and back.
export function localProjection(refLat, refLon) {
  const p = refLat;
  const mLon = 111301.967182595 + 5.5485277537 * p - 17.2385140059 * p ** 2 + 0.0101182384 * p ** 3 + 0.0003121092 * p ** 4;
  const mLat = 110579.25662316 - 1.4558127346 * p + 0.4601181791 * p ** 2 - 0.0033668574 * p ** 3 - 0.000000487305676 * p ** 4;
  const lonScale = mLon;
  return {
    toLocal: (lat, lon) => ({ x: (lon - refLon) * lonScale, y: (lat - refLat) * mLat }),
    toLatLon: (x, y) => ({ lat: refLat + y / mLat, lon: refLon + x / lonScale }),
  };
}

const bearingOf = (a, b, proj) => {
  const pa = proj.toLocal(a.lat, a.lon);
  const pb = proj.toLocal(b.lat, b.lon);
  return ((Math.atan2(pb.x - pa.x, pb.y - pa.y) * 180) / Math.PI + 360) % 360;
};

// A boat's state at a time: interpolated position, heading of the segment and its speed in knots.
export function boatStateAt(boat, ts, proj) {
  const pts = boat.points;
  if (pts.length === 0) return null;
  if (pts.length === 1) return { lat: pts[0].lat, lon: pts[0].lon, heading: 0, speedKn: null };
  if (ts <= pts[0].ts) return { lat: pts[0].lat, lon: pts[0].lon, heading: bearingOf(pts[0], pts[1], proj), speedKn: null };
  const last = pts.length - 1;
  if (ts >= pts[last].ts) return { lat: pts[last].lat, lon: pts[last].lon, heading: bearingOf(pts[last - 1], pts[last], proj), speedKn: null };
  let lo = 0;
  let hi = last;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (pts[mid].ts <= ts) lo = mid;
    else hi = mid;
  }
  const a = pts[lo];
  const b = pts[hi];
  const f = b.ts > a.ts ? (ts - a.ts) / (b.ts - a.ts) : 0;
  const pa = proj.toLocal(a.lat, a.lon);
  const pb = proj.toLocal(b.lat, b.lon);
  const duration = b.ts - a.ts;
  const speedKn = duration >= 1 ? (Math.hypot(pb.x - pa.x, pb.y - pa.y) / (duration / 1000)) * 1.9438444924 : null;
  return { lat: a.lat + (b.lat - a.lat) * f, lon: a.lon + (b.lon - a.lon) * f, heading: bearingOf(a, b, proj), speedKn };
}

// The series value at a time when a row lies within `maxAgeMs` before it, else null.
export function seriesValueAt(series, ts, maxAgeMs = 1250) {
  let best = null;
  for (const [t, v] of series) {
    if (t > ts) break;
    best = [t, v];
  }
  return best && ts - best[0] <= maxAgeMs ? best[1] : null;
}

// Wind directions: sorted, duplicate times dropped; interpolated along the shorter way round.
export function prepareWindSeries(doc) {
  const raw = Array.isArray(doc?.windSeries?.values) ? doc.windSeries.values : [];
  const rows = raw.map((r) => (Array.isArray(r) ? [numberOf(r[0]), numberOf(r[1])] : [numberOf(r?.ts), numberOf(r?.directionDeg)]))
    .filter(([t, d]) => finite(t) && finite(d)).sort((a, b) => a[0] - b[0]);
  return rows.filter((r, i) => i === 0 || r[0] !== rows[i - 1][0]);
}

export function windAt(series, staticDeg, ts) {
  const fallback = finite(numberOf(staticDeg)) ? numberOf(staticDeg) : 0;
  const norm = (d) => ((d % 360) + 360) % 360;
  if (series.length === 0) return norm(fallback);
  if (ts < series[0][0]) return norm(fallback);
  if (ts >= series[series.length - 1][0]) return norm(series[series.length - 1][1]);
  let i = 0;
  while (series[i + 1][0] <= ts) i += 1;
  const [t0, d0] = series[i];
  const [t1, d1] = series[i + 1];
  const delta = ((((d1 - d0) % 360) + 540) % 360) - 180;
  return norm(d0 + delta * ((ts - t0) / (t1 - t0)));
}

export function stepSpeed(current, direction) {
  let index = REPLAY_SPEEDS.indexOf(current);
  if (index < 0) index = REPLAY_SPEEDS.findIndex((s) => s >= current);
  if (index < 0) index = REPLAY_SPEEDS.length - 1;
  return REPLAY_SPEEDS[Math.min(REPLAY_SPEEDS.length - 1, Math.max(0, index + (direction > 0 ? 1 : -1)))];
}

export function initialReplayTime(params, doc, timeline, trailSeconds) {
  const clamp = (v) => Math.min(timeline.maxTs, Math.max(timeline.minTs, v));
  const at = numberOf(params.get?.('at'));
  if (finite(at)) return clamp(at);
  const initial = numberOf(doc?.playback?.initialCurrentTime ?? doc?.initialCurrentTime);
  if (finite(initial)) return clamp(initial);
  return clamp(timeline.minTs + trailSeconds * 1000);
}

// The boats named by the older focus keys: each name counts only when exactly one boat matches
// it by id, boat key, name or team name.
export function resolveFocusNames(boats, names) {
  const out = [];
  for (const raw of names) {
    const name = text(raw);
    if (!name) continue;
    const matches = boats.filter((b) => [b.id, b.logId, b.boatKey, b.name, b.teamName].includes(name));
    if (matches.length === 1 && !out.includes(matches[0].id)) out.push(matches[0].id);
  }
  return out;
}

const validIds = (list) => Array.isArray(list) && list.every((id) => typeof id === 'string' && id.trim() !== '' && id.length <= REPLAY_ID_MAX);

// A presentation message: from the parent window and the trusted origin, of the known type, every
// id a text of at most 256 characters. Returns {hiddenLogIds, focusLogIds} or null.
export function acceptPresentationMessage(event, { parent, trustedOrigin }) {
  if (!event || !trustedOrigin || event.source !== parent || event.origin !== trustedOrigin) return null;
  const data = event.data;
  if (!data || typeof data !== 'object' || data.type !== 'TillerwiseReportPresentation/v1') return null;
  const hidden = data.hiddenLogIds ?? [];
  const focus = data.focusLogIds ?? [];
  if (!validIds(hidden) || !validIds(focus)) return null;
  return { hiddenLogIds: hidden.map((id) => id.trim()), focusLogIds: focus.map((id) => id.trim()) };
}

// Applies a presentation: hidden boats leave; focus boats get "focus" and are drawn last in the
// list's order; the others are "normal". Unknown ids are ignored.
export function applyPresentation(boats, { hiddenLogIds = [], focusLogIds = [] }) {
  const known = new Set(boats.map((b) => b.id));
  const hidden = new Set(hiddenLogIds.filter((id) => known.has(id)));
  const focus = focusLogIds.filter((id) => known.has(id) && !hidden.has(id));
  return boats.filter((b) => !hidden.has(b.id)).map((b) => {
    const at = focus.indexOf(b.id);
    return { ...b, fleetRole: at >= 0 ? 'focus' : 'normal', fleetRoleOrder: at >= 0 ? at + 1 : 0 };
  }).sort((a, b) => (a.fleetRole === 'focus') - (b.fleetRole === 'focus') || a.fleetRoleOrder - b.fleetRoleOrder);
}

// The trusted parent origin: the referrer's when framed and http or https.
export function trustedParentOrigin({ framed, referrer }) {
  if (!framed || !referrer) return null;
  try {
    const url = new URL(referrer);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.origin : null;
  } catch {
    return null;
  }
}

// The "Back to report" address: only http, https or the page's own origin.
export function safeReturnUrl(returnTo, pageHref) {
  const given = text(returnTo);
  if (!given) return null;
  try {
    const url = new URL(given, pageHref);
    const own = new URL(pageHref).origin;
    if (url.protocol === 'http:' || url.protocol === 'https:' || url.origin === own) return url.href;
  } catch {
    // not an address
  }
  return null;
}

const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]']);

// The native reader's bootstrap: the page opened with `src` and without `data` at its entry
// address, on the report scheme's bundle host, the mobile asset host or a loopback host, and the
// payload one of the allowed local paths.
export function checkNativeBootstrap(bootstrap, { pageHref, src, data, assetHost = 'appassets.androidplatform.net' }) {
  const fail = () => { throw new Error(MESSAGES.bootstrap); };
  if (!bootstrap || bootstrap.contractName !== 'TillerwiseNativeReplayBootstrap' || bootstrap.contractVersion !== 1) fail();
  if (!src || data) fail();
  let entry;
  let page;
  try {
    entry = new URL(String(bootstrap.entryURL));
    page = new URL(pageHref);
  } catch {
    return fail();
  }
  const hostOk = (entry.protocol === 'tillerwise-reports:' && entry.hostname === 'bundle')
    || (entry.protocol === 'https:' && entry.hostname === assetHost) || LOOPBACK.has(entry.hostname);
  if (!hostOk || entry.port || entry.username || entry.password || entry.search || entry.hash || !entry.pathname.endsWith('/reader/replay-player.html')) fail();
  if (page.protocol !== entry.protocol || page.host !== entry.host || page.pathname !== entry.pathname) fail();
  const allowed = bootstrap.allowedPayloadPaths;
  if (!Array.isArray(allowed) || allowed.length === 0) fail();
  for (const path of allowed) {
    if (typeof path !== 'string' || !path.startsWith('/') || path.split('/').includes('..') || !/\.json(\.gz)?$/.test(path)) fail();
  }
  let resolved;
  try {
    resolved = new URL(src, pageHref);
  } catch {
    return fail();
  }
  if (resolved.origin !== page.origin || !allowed.includes(resolved.pathname) || resolved.search || resolved.hash) fail();
  return resolved.href;
}

// Grid step for a span: span / 10 rounded up to 1, 2, 5 or 10 times a power of ten, at least 1 m.
export function gridStep(span) {
  const raw = Math.max(1, span / 10);
  const base = 10 ** Math.floor(Math.log10(raw));
  return Math.max(1, base * ([1, 2, 5, 10].find((m) => base * m >= raw - 1e-9) ?? 10));
}

// Zoom at which a span (metres) fills the canvas.
export function zoomForSpan(span, latitude, canvasPixels) {
  const z = Math.log2((78271.51696402048 * Math.max(0.2, Math.cos((latitude * Math.PI) / 180)) * Math.max(256, canvasPixels)) / Math.max(1e-6, span));
  return Math.min(24, Math.max(0, z));
}

// The time label: the date and time, or the time alone (`short`), in the document's zone with the
// zone's short name; without a usable zone in the viewer's own.
export function replayTimeLabel(ms, { timeZone = '', short = false } = {}) {
  const date = new Date(ms);
  const fields = { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' };
  if (!short) Object.assign(fields, { year: 'numeric', month: '2-digit', day: '2-digit' });
  if (typeof timeZone === 'string' && timeZone.trim() !== '') {
    try {
      return new Intl.DateTimeFormat('en-GB', { ...fields, timeZone: timeZone.trim(), timeZoneName: 'short' }).format(date);
    } catch {
      // an unknown zone falls back to the viewer's
    }
  }
  return short ? date.toLocaleTimeString([], { hour12: false }) : date.toLocaleString();
}

export function formatClock(ms) {
  const sign = ms < 0 ? '-' : '+';
  const abs = Math.abs(ms);
  const m = Math.floor(abs / 60000);
  const s = Math.floor((abs % 60000) / 1000);
  const tenths = Math.floor((abs % 1000) / 100);
  return `${sign}${m}:${String(s).padStart(2, '0')}.${tenths}`;
}

export function formatTtk(seconds) {
  const s = Math.round(seconds);
  if (Math.abs(s) < 60) return String(s);
  const abs = Math.abs(s);
  return `${s < 0 ? '-' : ''}${Math.floor(abs / 60)}:${String(abs % 60).padStart(2, '0')}`;
}

// The shared span of the M1 arcs: centred on the boats' mean bearing from M1 (degrees, north 0,
// clockwise), half-width their spread plus 20 degrees, held to 50 … 100; points every 3 degrees.
export function m1ArcSpan(bearings) {
  if (bearings.length === 0) return null;
  const sx = bearings.reduce((s, b) => s + Math.sin((b * Math.PI) / 180), 0);
  const cx = bearings.reduce((s, b) => s + Math.cos((b * Math.PI) / 180), 0);
  const mean = ((Math.atan2(sx, cx) * 180) / Math.PI + 360) % 360;
  const spread = Math.max(...bearings.map((b) => Math.abs(((((b - mean) % 360) + 540) % 360) - 180)));
  const half = Math.min(100, Math.max(50, spread + 20));
  const angles = [];
  for (let a = -half; a < half; a += 3) angles.push(mean + a);
  angles.push(mean + half);
  return { mean, half, angles };
}

// A list of points from the shapes a document may give: [{lat, lon}], {points: [...]} or [lon, lat] pairs.
export function readPointList(value) {
  const list = Array.isArray(value) ? value : Array.isArray(value?.points) ? value.points : [];
  return list.map((p) => (Array.isArray(p) ? { lon: Number(p[0]), lat: Number(p[1]) } : { lat: Number(p?.lat), lon: Number(p?.lon) }))
    .filter((p) => Number.isFinite(p.lat) && Number.isFinite(p.lon));
}
