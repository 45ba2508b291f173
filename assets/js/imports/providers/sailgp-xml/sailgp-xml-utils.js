// SailGP race courses: the race XML (boundaries, marks, compound marks, the course sequence, the
// start line, boat settings and wind) and the latest course geometry (GeoJSON), parsed into one
// course shape; the join of the two; local planned XML files; and the fetches from the league's
// race XML service, whose address, proxy prefix and `fetch` come from the options.

export const DEFAULT_BOUNDARY_COLOR = '#4fc3f7';
export const DANGER_ZONE_COLOR = '#4a4f57';
export const MARK_COLOR = '#aee9ff';
export const WIND_CANDIDATE_LIMIT = 12;

const fin = (v) => typeof v === 'number' && Number.isFinite(v);
const toNumber = (v) => {
  if (typeof v === 'number') return v;
  if (typeof v !== 'string' || v.trim() === '') return NaN;
  return Number(v.trim());
};
const lowerName = (name) => String(name ?? '').split(':').pop().toLowerCase();

// ---- colours and flags -----------------------------------------------------------------------------

// "#RRGGBB" and "#RRGGBBAA" as given, bare "AARRGGBB" without its alpha, bare "RRGGBB" with "#";
// anything else is `fallback`.
export function normalizeXmlColor(value, fallback = DEFAULT_BOUNDARY_COLOR) {
  const text = String(value ?? '').trim();
  if (/^#(?:[0-9a-f]{6}|[0-9a-f]{8})$/i.test(text)) return text.toLowerCase();
  if (/^[0-9a-f]{8}$/i.test(text)) return `#${text.slice(2).toLowerCase()}`;
  if (/^[0-9a-f]{6}$/i.test(text)) return `#${text.toLowerCase()}`;
  return fallback;
}

export const isDangerZoneName = (name) => /danger\s*zone/i.test(String(name ?? ''));

// true, false, or null when the text is neither.
export function parseXmlFlag(value) {
  const text = String(value ?? '').trim().toLowerCase();
  if (text === '1' || text === 'true' || text === 'yes') return true;
  if (text === '0' || text === 'false' || text === 'no') return false;
  return null;
}

// ---- a uniform element view over the document parser and the plain-text scan --------------------

function attributeMap(pairs) {
  const map = new Map();
  for (const [name, value] of pairs) {
    const key = lowerName(name);
    if (!map.has(key)) map.set(key, String(value));
  }
  return map;
}

// {name (local, as written), key (lower case), attrs: [[name, value]], attr: Map, children, text}
function fromDomElement(root) {
  const make = (el) => ({
    name: String(el.localName || el.nodeName || '').split(':').pop(),
    attrs: Array.from(el.attributes ?? [], (a) => [a.localName || a.name, a.value]),
    children: [],
    text: '',
    dom: el,
  });
  const top = make(root);
  const stack = [top];
  while (stack.length) {
    const node = stack.pop();
    const kids = Array.from(node.dom.children ?? []);
    if (kids.length === 0) node.text = String(node.dom.textContent ?? '');
    node.children = kids.map(make);
    for (let i = node.children.length - 1; i >= 0; i -= 1) stack.push(node.children[i]);
  }
  return top;
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
function decodeEntities(text) {
  return String(text).replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, body) => {
    if (body[0] === '#') {
      const code = body[1] === 'x' || body[1] === 'X' ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      return Number.isFinite(code) && code >= 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return ENTITIES[body.toLowerCase()] ?? whole;
  });
}

function scanAttributes(text) {
  const out = [];
  const re = /([A-Za-z_][\w.:-]*)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;
  let m;
  while ((m = re.exec(text)) !== null) out.push([m[1], decodeEntities(m[2] ?? m[3] ?? '')]);
  return out;
}

// The plain-text scan: one pass over the tags (each tag's text is read once), a stack of open
// elements; unclosed elements end with the text. Linear in the input.
export function scanXmlElements(text) {
  const source = String(text ?? '');
  const root = { name: '#document', attrs: [], children: [], text: '' };
  const stack = [root];
  const re = /<(\/?)([A-Za-z_][\w.:-]*)([^<>]*)>|<!\[CDATA\[|<!--|<[?!][^<>]*>/g;
  let last = 0;
  let m;
  while ((m = re.exec(source)) !== null) {
    const top = stack[stack.length - 1];
    if (m[0] === '<![CDATA[' || m[0] === '<!--') {
      const end = source.indexOf(m[0] === '<!--' ? '-->' : ']]>', re.lastIndex);
      const stop = end < 0 ? source.length : end;
      if (m[0] === '<![CDATA[') top.text += source.slice(re.lastIndex, stop);
      re.lastIndex = end < 0 ? source.length : end + 3;
      last = re.lastIndex;
      continue;
    }
    top.text += decodeEntities(source.slice(last, m.index));
    last = re.lastIndex;
    if (m[2] === undefined) continue;
    const name = m[2].split(':').pop();
    if (m[1] === '/') {
      const key = name.toLowerCase();
      for (let i = stack.length - 1; i > 0; i -= 1) {
        if (stack[i].name.toLowerCase() === key) {
          stack.length = i;
          break;
        }
      }
      continue;
    }
    const selfClosing = /\/\s*$/.test(m[3]);
    const node = { name, attrs: scanAttributes(m[3]), children: [], text: '' };
    top.children.push(node);
    if (!selfClosing) stack.push(node);
  }
  return root;
}

function finishTree(root) {
  const all = [];
  const stack = [root];
  while (stack.length) {
    const node = stack.pop();
    node.key = node.name.toLowerCase();
    node.attr = attributeMap(node.attrs);
    if (node !== root || node.name !== '#document') all.push(node);
    for (let i = node.children.length - 1; i >= 0; i -= 1) stack.push(node.children[i]);
  }
  return all;
}

function parseDom(text, Parser) {
  if (typeof Parser !== 'function') return null;
  try {
    const doc = new Parser().parseFromString(String(text), 'application/xml');
    const root = doc?.documentElement;
    if (!root) return null;
    if (lowerName(root.localName || root.nodeName) === 'parsererror') return null;
    if (typeof doc.getElementsByTagName === 'function' && doc.getElementsByTagName('parsererror').length > 0) return null;
    return finishTree(fromDomElement(root));
  } catch {
    return null;
  }
}

const byKey = (elements, key) => elements.filter((e) => e.key === key);
const attrOf = (el, ...names) => {
  for (const name of names) {
    const value = el.attr.get(name);
    if (value !== undefined && String(value).trim() !== '') return String(value).trim();
  }
  return null;
};
const childrenNamed = (el, key) => el.children.filter((c) => c.key === key);

function positionOf(el, target) {
  const lat = toNumber(target ? attrOf(el, 'targetlat', 'targetlatitude') : attrOf(el, 'lat', 'latitude'));
  const lon = toNumber(target ? attrOf(el, 'targetlng', 'targetlon', 'targetlongitude') : attrOf(el, 'lon', 'lng', 'longitude'));
  return fin(lat) && fin(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180 ? { lat, lon } : null;
}
const anyPositionOf = (el) => {
  const target = positionOf(el, true);
  if (target) return { ...target, from: 'target' };
  const plain = positionOf(el, false);
  return plain ? { ...plain, from: 'plain' } : null;
};
const intOr = (value, fallback = null) => {
  const n = toNumber(value);
  return fin(n) ? n : fallback;
};
const bySeq = (a, b) => (a.seqId ?? Infinity) - (b.seqId ?? Infinity);

function boundaryOf(el) {
  const name = attrOf(el, 'name');
  if (!name) return null;
  const color = isDangerZoneName(name) ? DANGER_ZONE_COLOR : normalizeXmlColor(attrOf(el, 'colour', 'color'));
  const points = childrenNamed(el, 'limit')
    .map((limit) => ({ seqId: intOr(attrOf(limit, 'seqid')), point: positionOf(limit, false) }))
    .filter((p) => p.point)
    .map((p) => ({ lat: p.point.lat, lon: p.point.lon }));
  return {
    name, color, points, notes: attrOf(el, 'notes') ?? '',
    draw: parseXmlFlag(attrOf(el, 'draw')), avoid: parseXmlFlag(attrOf(el, 'avoid')),
    fill: parseXmlFlag(attrOf(el, 'fill')), lock: parseXmlFlag(attrOf(el, 'lock')),
  };
}

function markOf(el) {
  const position = anyPositionOf(el);
  if (!position) return null;
  return { name: attrOf(el, 'name') ?? 'Mark', color: MARK_COLOR, lat: position.lat, lon: position.lon,
    seqId: intOr(attrOf(el, 'seqid')), sourceId: attrOf(el, 'sourceid') };
}

// ---- wind ----------------------------------------------------------------------------------------------

export const normalizeWindKey = (key) => String(key ?? '').toLowerCase().replace(/[^a-z0-9]/g, '');
const DIRECTION_KEYS = new Set(['twd', 'truewinddirection', 'winddirection', 'windaxis', 'windfrom', 'windbearing']);
const SPEED_KEYS = new Set(['tws', 'twskn', 'windspeed', 'windspeedkn', 'truewindspeed']);

export function isWindDirectionKey(key) {
  const k = normalizeWindKey(key);
  const bare = k.endsWith('deg') ? k.slice(0, -3) : k;
  if (DIRECTION_KEYS.has(k) || DIRECTION_KEYS.has(bare)) return true;
  return k.includes('wind') && /axis|direction|bearing|from|twd/.test(k);
}
export const isWindSpeedKey = (key) => SPEED_KEYS.has(normalizeWindKey(key));
export const normalizeDegrees = (deg) => ((deg % 360) + 360) % 360;

// The wind of candidate [key, value] pairs: the first direction key with a finite value (0-360),
// the first finite speed, and the last WIND_CANDIDATE_LIMIT wind pairs for diagnostics.
export function windFromPairs(pairs) {
  let axisDeg = null;
  let speedKn = null;
  let axisKey = null;
  const candidates = [];
  for (const [key, raw] of pairs) {
    const direction = isWindDirectionKey(key);
    const speed = !direction && isWindSpeedKey(key);
    if (!direction && !speed) continue;
    const value = toNumber(raw);
    candidates.push({ key: String(key), normalizedKey: normalizeWindKey(key), value: String(raw) });
    if (candidates.length > WIND_CANDIDATE_LIMIT) candidates.shift();
    if (direction && axisDeg === null && fin(value)) {
      axisDeg = normalizeDegrees(value);
      axisKey = String(key);
    } else if (speed && speedKn === null && fin(value)) speedKn = value;
  }
  return { axisDeg, speedKn, axisKey, candidates };
}

function xmlWindPairs(elements) {
  const pairs = [];
  for (const el of elements) {
    for (const [name, value] of el.attrs) {
      pairs.push([name, value]);
      pairs.push([`${el.name}.${name}`, value]);
    }
    if (el.children.length === 0 && String(el.text).trim() !== '') pairs.push([el.name, String(el.text).trim()]);
  }
  return pairs;
}

// ---- race XML ------------------------------------------------------------------------------------

const leafText = (elements, key) => {
  const el = elements.find((e) => e.key === key);
  const text = el ? String(el.text ?? '').trim() : '';
  return text === '' ? null : text;
};

// The course of a race XML document (see the module's head); throws for text without elements.
export function parseRaceXmlOverlay(text, options = {}) {
  const Parser = options.DOMParser !== undefined ? options.DOMParser : globalThis.DOMParser;
  const dom = parseDom(text, Parser);
  let scanned = null;
  const scan = () => (scanned ??= finishTree(scanXmlElements(text)));
  const elements = dom ?? scan();
  if (elements.length === 0) throw new Error('Not an XML document');

  let limitElements = byKey(elements, 'courselimit');
  let markElements = byKey(elements, 'mark');
  if (limitElements.length === 0 && dom) limitElements = byKey(scan(), 'courselimit');
  if (markElements.length === 0 && dom) markElements = byKey(scan(), 'mark');

  const boundaries = limitElements.map(boundaryOf).filter(Boolean);
  const marks = markElements.map(markOf).filter(Boolean);
  const compoundMarks = byKey(elements, 'compoundmark').map((el, index) => {
    const id = attrOf(el, 'compoundmarkid');
    if (id === null) return null;
    const members = childrenNamed(el, 'mark').map((m) => {
      const position = anyPositionOf(m);
      if (!position) return null;
      return { name: attrOf(m, 'name') ?? 'Mark', lat: position.lat, lon: position.lon, seqId: intOr(attrOf(m, 'seqid')),
        sourceId: attrOf(m, 'sourceid'), positionSource: position.from === 'target' ? 'xml_target_compound' : 'xml_compound_position' };
    }).filter(Boolean).sort(bySeq);
    if (members.length === 0) return null;
    return { id, name: attrOf(el, 'name') ?? members[0].name, seqId: intOr(attrOf(el, 'seqid')), index, marks: members };
  }).filter(Boolean).sort((a, b) => bySeq(a, b) || a.index - b.index).map(({ index, ...rest }) => rest);
  const sequence = elements.filter((e) => e.key === 'compoundmarksequence').flatMap((s) => childrenNamed(s, 'corner'))
    .map((c) => ({ seqId: intOr(attrOf(c, 'seqid')), compoundMarkId: attrOf(c, 'compoundmarkid'), rounding: attrOf(c, 'rounding'),
      zoneSize: intOr(attrOf(c, 'zonesize')) }))
    .sort(bySeq);
  const byName = compoundMarks.find((c) => String(c.name).toUpperCase() === 'SL1');
  const firstOfSequence = sequence.length ? compoundMarks.find((c) => c.id === sequence[0].compoundMarkId) : null;
  const startCompound = byName ?? firstOfSequence ?? null;
  const startLine = startCompound ? startCompound.marks.map((m) => ({ name: m.name, lat: m.lat, lon: m.lon })) : [];
  const settingsEl = elements.find((e) => e.key === 'settings');
  const yacht = settingsEl ? settingsEl.children.find((c) => c.key === 'yacht') : null;
  const settings = yacht ? { wing: attrOf(yacht, 'wing'), daggerboard: attrOf(yacht, 'daggerboard'), rudder: attrOf(yacht, 'rudder') } : null;
  const startEl = elements.find((e) => e.key === 'racestarttime');
  const wind = windFromPairs(xmlWindPairs(elements));
  return {
    source: 'racexml',
    raceId: leafText(elements, 'raceid'),
    boundaries,
    marks,
    compoundMarks,
    courseSequence: sequence,
    startLine,
    settings,
    raceStartTime: startEl ? attrOf(startEl, 'start') : null,
    windAxisDeg: wind.axisDeg,
    windSpeedKn: wind.speedKn,
    windCandidates: wind.candidates,
    meta: {
      date: leafText(elements, 'date'),
      season: leafText(elements, 'season'),
      place: leafText(elements, 'venue') ?? leafText(elements, 'location') ?? leafText(elements, 'place'),
    },
  };
}

export const boundaryPointCount = (course) => (course?.boundaries ?? []).reduce((n, b) => n + (b.points?.length ?? 0), 0);
export const hasCourseGeometry = (course) => boundaryPointCount(course) > 0 || (course?.marks?.length ?? 0) > 0;

// ---- latest geometry (GeoJSON) ---------------------------------------------------------------------

const lonLat = (pair) => (Array.isArray(pair) && pair.length >= 2 && fin(pair[0]) && fin(pair[1])
  && Math.abs(pair[1]) <= 90 && Math.abs(pair[0]) <= 180 ? { lat: pair[1], lon: pair[0] } : null);
const propsOf = (o) => (o && typeof o.properties === 'object' && o.properties !== null && !Array.isArray(o.properties) ? o.properties : {});
const nameOfProps = (p) => {
  const name = p.name ?? p.Name ?? p.title;
  return typeof name === 'string' && name.trim() !== '' ? name.trim() : null;
};
const raceIdOfProps = (p) => {
  for (const key of ['RaceID', 'raceId', 'race_id', 'raceID', 'RaceId']) {
    const v = p?.[key];
    if ((typeof v === 'string' && v.trim() !== '') || fin(v)) return String(v).trim();
  }
  return null;
};

function collectionsOf(json) {
  if (!json || typeof json !== 'object') return [];
  const v = json.v;
  if (Array.isArray(v)) return v.filter((c) => c && typeof c === 'object' && Array.isArray(c.features));
  if (v && typeof v === 'object' && Array.isArray(v.features)) return [v];
  return Array.isArray(json.features) ? [json] : [];
}

function readCollection(collection) {
  const boundaries = [];
  const marks = [];
  const pairs = Object.entries(propsOf(collection));
  for (const feature of collection.features) {
    if (!feature || typeof feature !== 'object') continue;
    const props = propsOf(feature);
    pairs.push(...Object.entries(props));
    const geometry = feature.geometry;
    const type = typeof geometry?.type === 'string' ? geometry.type : '';
    const coordinates = geometry?.coordinates;
    const name = nameOfProps(props);
    const color = normalizeXmlColor(props.colour ?? props.color ?? props.stroke);
    if (type === 'Point') {
      const p = lonLat(coordinates);
      if (p) marks.push({ name: name ?? 'Mark', color: MARK_COLOR, lat: p.lat, lon: p.lon });
    } else if (type === 'LineString' && Array.isArray(coordinates)) {
      const points = coordinates.map(lonLat).filter(Boolean);
      const kind = typeof props.type === 'string' ? props.type.trim() : '';
      if ((kind === '' || /boundary|zone|line/i.test(kind)) && name) {
        if (points.length) boundaries.push({ name, color: isDangerZoneName(name) ? DANGER_ZONE_COLOR : color, points });
      } else {
        const base = name ?? 'L';
        points.slice(0, 2).forEach((p, i) => marks.push({ name: `${base}${i + 1}`, color: MARK_COLOR, lat: p.lat, lon: p.lon }));
      }
    } else if (type === 'Polygon' && Array.isArray(coordinates) && name) {
      const points = (Array.isArray(coordinates[0]) ? coordinates[0] : []).map(lonLat).filter(Boolean);
      if (points.length) boundaries.push({ name, color: isDangerZoneName(name) ? DANGER_ZONE_COLOR : color, points });
    }
  }
  const points = boundaries.reduce((n, b) => n + b.points.length, 0);
  return { boundaries, marks, wind: windFromPairs(pairs), raceId: raceIdOfProps(propsOf(collection)),
    score: points * 10 + boundaries.length * 2 + marks.length };
}

export function parseLatestXmlOverlay(input) {
  let json = input;
  if (typeof input === 'string') {
    try {
      json = JSON.parse(input);
    } catch {
      throw new Error('Latest SailGP geometry is not JSON');
    }
  }
  const read = collectionsOf(json).map(readCollection);
  if (read.length === 0) throw new Error('No XML geometry in response');
  const best = read.reduce((a, b) => (b.score > a.score ? b : a));
  const seen = new Set();
  const marks = [];
  for (const mark of read.flatMap((c) => c.marks)) {
    const key = `${mark.name.toUpperCase()}|${mark.lat.toFixed(6)}|${mark.lon.toFixed(6)}`;
    if (seen.has(key)) continue;
    seen.add(key);
    marks.push(mark);
  }
  return {
    source: 'latest',
    raceId: best.raceId ?? raceIdOfProps(json) ?? read.map((c) => c.raceId).find(Boolean) ?? null,
    boundaries: best.boundaries, marks, compoundMarks: [], courseSequence: [], startLine: [], settings: null, raceStartTime: null,
    windAxisDeg: best.wind.axisDeg, windSpeedKn: best.wind.speedKn, windCandidates: best.wind.candidates,
    meta: { date: null, season: null, place: null },
  };
}

function sameRaceId(a, b) {
  const da = String(a ?? '').replace(/\D/g, '');
  const db = String(b ?? '').replace(/\D/g, '');
  return da !== '' && db !== '' ? da === db : String(a ?? '').trim() === String(b ?? '').trim();
}

// The latest geometry with the race plan's sequence, compound marks, start line, settings and start.
export function joinLatestGeometryWithRacePlan(latest, plan) {
  const latestRaceId = latest?.raceId;
  if (latestRaceId === null || latestRaceId === undefined || String(latestRaceId).trim() === '') {
    throw new Error('Latest SailGP geometry has no RaceID');
  }
  const raceRaceId = plan?.raceId ?? '';
  if (!sameRaceId(raceRaceId, latestRaceId)) throw new Error(`Race plan ${raceRaceId} does not match latest geometry ${latestRaceId}`);
  if (!Array.isArray(plan?.courseSequence) || plan.courseSequence.length === 0) {
    throw new Error(`Race plan ${latestRaceId} has no course sequence`);
  }
  return {
    ...latest,
    source: 'joined',
    courseSequence: plan.courseSequence, compoundMarks: plan.compoundMarks ?? [], startLine: plan.startLine ?? [],
    settings: plan.settings ?? null, raceStartTime: plan.raceStartTime ?? null,
    windAxisDeg: latest.windAxisDeg ?? plan.windAxisDeg ?? null, windSpeedKn: latest.windSpeedKn ?? plan.windSpeedKn ?? null,
    meta: plan.meta ?? latest.meta,
  };
}

// ---- names, marks and gates -------------------------------------------------------------------------

// The digits of a race id for the request path: a ten-digit id starting "20" loses those two.
export function raceIdRequestDigits(raceId) {
  const digits = String(raceId ?? '').replace(/\D/g, '');
  if (digits === '') throw new Error('RaceID missing');
  return digits.length === 10 && digits.startsWith('20') ? digits.slice(2) : digits;
}

// The wind of a file name: a three-digit direction group between separators (after a leading
// eight-digit date), optionally followed by the speed.
export function windFromFileName(name) {
  const base = String(name ?? '').split(/[\\/]/).pop().replace(/\.[a-z0-9]+$/i, '').replace(/^\d{8}(?=$|[^0-9])/, '');
  const m = /(?:^|[^0-9A-Za-z])(\d{3})(?:[^0-9A-Za-z.]+(\d{1,2}(?:\.\d+)?))?(?=$|[^0-9A-Za-z])/.exec(base);
  if (!m) return null;
  const axisDeg = Number(m[1]);
  if (!(axisDeg >= 0 && axisDeg <= 360)) return null;
  return { axisDeg: normalizeDegrees(axisDeg), speedKn: m[2] !== undefined ? Number(m[2]) : null };
}

const midpoint = (points) => (points.length ? {
  lat: points.reduce((s, p) => s + p.lat, 0) / points.length, lon: points.reduce((s, p) => s + p.lon, 0) / points.length,
} : null);

// The bearing (degrees true) from `a` to `b` on a local flat projection.
export function bearingDeg(a, b) {
  const k = Math.cos((((a.lat + b.lat) / 2) * Math.PI) / 180);
  return normalizeDegrees((Math.atan2((b.lon - a.lon) * k, b.lat - a.lat) * 180) / Math.PI);
}

// Metres east and north of `origin`.
export function localMeters(origin, p) {
  const k = Math.cos((origin.lat * Math.PI) / 180);
  return { x: (p.lon - origin.lon) * 111320 * k, y: (p.lat - origin.lat) * 110574 };
}

// The wind axis from the marks: LG1/LG2 to WG1/WG2 when both gates are there, else the leeward
// marks' (names starting L) midpoint to the windward marks' (W).
export function windAxisFromMarks(marks) {
  const list = (marks ?? []).filter((m) => m && fin(m.lat) && fin(m.lon));
  const named = (n) => list.find((m) => String(m.name).toUpperCase() === n);
  const gate = (a, b) => (named(a) && named(b) ? midpoint([named(a), named(b)]) : null);
  let from = gate('LG1', 'LG2');
  let to = gate('WG1', 'WG2');
  if (!from || !to) {
    from = midpoint(list.filter((m) => /^L/i.test(m.name)));
    to = midpoint(list.filter((m) => /^W/i.test(m.name)));
  }
  if (!from || !to || (from.lat === to.lat && from.lon === to.lon)) return null;
  return bearingDeg(from, to);
}

// A gate's bias: the distance between its two marks along the wind axis, doubled; the favoured
// mark's side ("L"/"R") as seen from `reference` (mirrored for the top gate); null below 0.5 m.
export function gateBias(first, second, windAxisDeg, options = {}) {
  if (!first || !second || !fin(windAxisDeg)) return null;
  const origin = midpoint([first, second]);
  const a = localMeters(origin, first);
  const b = localMeters(origin, second);
  const w = (windAxisDeg * Math.PI) / 180;
  const up = { x: Math.sin(w), y: Math.cos(w) };
  const along = (b.x - a.x) * up.x + (b.y - a.y) * up.y;
  const meters = Math.abs(along) * 2;
  if (!(meters >= 0.5)) return null;
  const top = options.top === true;
  // The leeward gate favours its more upwind mark, the windward gate its more downwind one.
  const favoured = (along > 0) !== top ? b : a;
  const ref = options.reference ? localMeters(origin, options.reference) : { x: up.x * 100, y: up.y * 100 };
  const look = { x: -ref.x, y: -ref.y };
  const cross = look.x * favoured.y - look.y * favoured.x;
  let side = cross > 0 ? 'L' : 'R';
  if (top) side = side === 'L' ? 'R' : 'L';
  const rounded = Math.round(meters);
  return { meters, side, favoured: favoured === a ? 0 : 1, label: `${rounded} m ${side}` };
}

// The layer key of a boundary or mark: "b:"/"m:" and the lower-cased name (unnamed: with the position).
export function boundaryLayerKey(boundary) {
  const name = typeof boundary?.name === 'string' && boundary.name.trim() !== '' ? boundary.name.trim()
    : `Boundary ${positionText(boundary?.points?.[0])}`;
  return `b:${name.toLowerCase()}`;
}
export function markLayerKey(mark) {
  const name = typeof mark?.name === 'string' && mark.name.trim() !== '' ? mark.name.trim() : `Mark ${positionText(mark)}`;
  return `m:${name.toLowerCase()}`;
}
function positionText(p) {
  return p && fin(p.lat) && fin(p.lon) ? `${p.lat.toFixed(5)},${p.lon.toFixed(5)}` : '?';
}

// ---- local planned XML --------------------------------------------------------------------------------

export function localPlannedXmlScore(name, course) {
  const boxClosed = /box(?:[_\-\s]?)closed/i.test(String(name ?? '')) ? 100000 : 0;
  return boxClosed + boundaryPointCount(course) * 10 + (course?.marks?.length ?? 0);
}

// The best of local files [{name, text}]: {name, course, score}.
export function pickLocalPlannedXml(files, options = {}) {
  let best = null;
  for (const file of Array.isArray(files) ? files : []) {
    let course;
    try {
      course = parseRaceXmlOverlay(file?.text ?? '', options);
    } catch {
      continue;
    }
    const score = localPlannedXmlScore(file?.name, course);
    if (!best || score > best.score) best = { name: String(file?.name ?? ''), course, score };
  }
  if (!best) throw new Error('No local planned XML found');
  return best;
}

// ---- the service -------------------------------------------------------------------------------------

function revisionTime(value) {
  if (fin(value)) return value;
  const t = Date.parse(String(value ?? ''));
  return Number.isFinite(t) ? t : null;
}

// options: fetch, serviceOrigin (the race XML service), proxyPrefix (same-origin; '' for none),
// preferProxy, DOMParser.
export function createAppSailGpXmlUtils(options = {}) {
  const fetchFn = options.fetch ?? (typeof globalThis.fetch === 'function' ? globalThis.fetch.bind(globalThis) : null);
  const origin = String(options.serviceOrigin ?? '').replace(/\/+$/, '');
  const proxy = String(options.proxyPrefix ?? '').replace(/\/+$/, '');
  const parseOptions = { DOMParser: options.DOMParser };

  async function requestJson(path) {
    if (!fetchFn) throw new Error('fetch is unavailable');
    const direct = origin ? `${origin}${path}` : null;
    const viaProxy = proxy ? `${proxy}${path}` : null;
    const order = (options.preferProxy ? [viaProxy, direct] : [direct, viaProxy]).filter(Boolean);
    if (order.length === 0) throw new Error('The race XML service is not configured');
    let failure = null;
    for (const url of order) {
      try {
        const response = await fetchFn(url, { cache: 'no-store' });
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        return await response.json();
      } catch (error) {
        failure = error;
      }
    }
    throw failure;
  }

  // The newest entry with geometry of the race's XML answer.
  function pickRaceXmlEntry(json) {
    const entries = Array.isArray(json?.xmls) ? json.xmls : [];
    const withText = entries.map((entry, index) => ({ entry, index })).filter(({ entry }) => typeof entry?.xml === 'string' && entry.xml.trim() !== '');
    if (withText.length === 0) throw new Error('No xml in response');
    let parsed = 0;
    let best = null;
    for (const { entry, index } of withText) {
      let course;
      try {
        course = parseRaceXmlOverlay(entry.xml, parseOptions);
      } catch {
        continue;
      }
      parsed += 1;
      if (!hasCourseGeometry(course)) continue;
      const time = revisionTime(entry.time);
      const candidate = { entry, index, time, course };
      if (!best || (time ?? -Infinity) > (best.time ?? -Infinity)
        || ((time ?? -Infinity) === (best.time ?? -Infinity) && index > best.index)) best = candidate;
    }
    if (parsed === 0) throw new Error('No parseable XML entries');
    if (!best) throw new Error('No XML geometry in response');
    const raceId = best.course.raceId ?? (best.entry.race_id !== undefined ? String(best.entry.race_id) : null);
    return { ...best.course, raceId, revisionTime: best.entry.time ?? null, text: best.entry.xml };
  }

  return Object.freeze({
    parseRaceXmlOverlay: (text) => parseRaceXmlOverlay(text, parseOptions),
    parseLatestXmlOverlay,
    joinLatestGeometryWithRacePlan,
    pickLocalPlannedXml: (files) => pickLocalPlannedXml(files, parseOptions),
    pickRaceXmlEntry,
    requestPathForRace: (raceId) => `/xml/${raceIdRequestDigits(raceId)}`,
    async fetchRaceXmlById(raceId) {
      const path = `/xml/${raceIdRequestDigits(raceId)}`;
      return pickRaceXmlEntry(await requestJson(path));
    },
    async fetchLatestXml() {
      return parseLatestXmlOverlay(await requestJson('/latest/json'));
    },
  });
}
