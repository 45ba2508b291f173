// Texts and layout figures of the lines table: the source label, the time and position texts,
// the row order, the row window of long lists and the status line.
import { usableZone } from './lines-model.js';

export const ROW_HEIGHT_PX = 26;
export const WINDOWING_THRESHOLD = 240;

const token = (value) => String(value ?? '').trim().toLowerCase().replace(/[\s-]+/g, '_');

// The label of one origin ({provider, source, sourceMode}).
export function originLabel(origin) {
  const provider = token(origin?.provider);
  const source = token(origin?.source);
  const mode = token(origin?.sourceMode);
  const evidence = `${provider}|${source}|${mode}`;
  if (provider === 'selection_snapshot' || evidence.includes('selection_snapshot')) return 'Saved line';
  if (provider === 'manual' || source === 'manual' || source === 'editor') return 'Manual';
  if (provider === 'vakaros_api' || evidence.includes('vakaros_api')) return 'Vakaros API';
  if (provider === 'vtk' || mode === 'vtk_snapshot' || evidence.includes('velocitek') || /(^|[|_.])vtk($|[|_.])/.test(evidence)) return 'VTK';
  if (provider === 'tf35' || evidence.includes('tf35')) return 'TF35';
  if (provider === 'expedition' || evidence.includes('expedition')) return 'Expedition';
  if (provider === 'vkx' || evidence.includes('vkx') || evidence.includes('racesense') || (provider === 'vakaros' && source === 'imported_start_events')) return 'VKX';
  if (provider === 'vakaros') return 'Vakaros API';
  return 'Imported metadata';
}

// The Source cell: distinct labels joined by " + ", then the boat or the boat count.
export function sourceText(row) {
  const labels = [];
  for (const origin of Array.isArray(row?.origins) ? row.origins : []) {
    const label = originLabel(origin);
    if (!labels.includes(label)) labels.push(label);
  }
  if (labels.length === 0) labels.push('Imported metadata');
  const boats = Array.isArray(row?.boatNames) ? row.boatNames.filter((n) => typeof n === 'string' && n.trim() !== '') : [];
  const suffix = boats.length === 1 ? ` · ${boats[0]}` : boats.length > 1 ? ` · ${boats.length} boats` : '';
  return `${labels.join(' + ')}${suffix}`;
}

const timeFormats = new Map();
// Date and time to milliseconds in the zone, then the zone's abbreviation.
export function formatLineTime(ms, zone) {
  if (!Number.isFinite(ms)) return '-';
  const name = usableZone(zone);
  if (!timeFormats.has(name)) {
    timeFormats.set(name, new Intl.DateTimeFormat('en-US', {
      timeZone: name, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
      fractionalSecondDigits: 3, timeZoneName: 'short',
    }));
  }
  const p = {};
  for (const part of timeFormats.get(name).formatToParts(new Date(ms))) p[part.type] = part.value;
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second}.${p.fractionalSecond} ${p.timeZoneName}`;
}

export const formatCoordinate = (value) => (Number.isFinite(value) ? value.toFixed(6) : '-');

// Newest first (rows without a finite time last), then the earlier created first.
export function orderRows(rows) {
  return rows.map((row, index) => ({ row, index })).sort((a, b) => {
    const ta = Number.isFinite(a.row.tsMs) ? a.row.tsMs : -Infinity;
    const tb = Number.isFinite(b.row.tsMs) ? b.row.tsMs : -Infinity;
    if (ta !== tb) return tb - ta;
    const ca = Number.isFinite(a.row.createdAtMs) ? a.row.createdAtMs : 0;
    const cb = Number.isFinite(b.row.createdAtMs) ? b.row.createdAtMs : 0;
    return (ca - cb) || (a.index - b.index);
  }).map((item) => item.row);
}

// The rows to build for a list: all of them up to 240 rows (or when the table fits its
// viewport), else a window around the scroll offset with spacers for the rest.
export function rowWindow({ count, scrollTop = 0, viewportHeight = 0, fitViewport = false, focusIndex = -1 }) {
  if (fitViewport || count <= WINDOWING_THRESHOLD) return { windowed: false, start: 0, end: count, scrollTop: null };
  const visible = Math.max(12, Math.ceil(viewportHeight / ROW_HEIGHT_PX));
  const buffer = Math.max(8, Math.round(0.75 * visible));
  const size = visible + 2 * buffer;
  let top = scrollTop;
  let first;
  let moved = null;
  if (focusIndex >= 0) {
    const shownFrom = Math.floor(Math.max(0, top - ROW_HEIGHT_PX) / ROW_HEIGHT_PX);
    if (focusIndex < shownFrom || focusIndex >= shownFrom + visible) {
      first = Math.max(0, focusIndex - Math.max(4, Math.floor(visible / 2)));
      moved = first * ROW_HEIGHT_PX;
      top = moved;
    }
  }
  const atRow = Math.floor(Math.max(0, top - ROW_HEIGHT_PX) / ROW_HEIGHT_PX);
  const start = Math.max(0, Math.min(atRow - buffer, count - size));
  return { windowed: true, start: Math.max(0, start), end: Math.min(count, Math.max(0, start) + size), scrollTop: moved };
}

// The status line's sentences: each once, joined by spaces.
export function statusLine({ lastError = '', hiddenView = false, projection = null, summary = [] }) {
  const parts = [];
  if (lastError) parts.push(lastError);
  if (hiddenView) parts.push('Hidden entries can be restored at any time.');
  else {
    const conflict = projection && projection.selectionConflict;
    if (conflict && typeof conflict.message === 'string') parts.push(conflict.message);
    for (const list of [projection?.statuses, projection?.warnings, summary]) {
      for (const sentence of Array.isArray(list) ? list : []) if (typeof sentence === 'string') parts.push(sentence);
    }
  }
  const seen = [];
  for (const part of parts.map((p) => p.trim()).filter((p) => p !== '')) if (!seen.includes(part)) seen.push(part);
  return seen.join(' ');
}

// "lat, lon" in decimal degrees (N/S/E/W letters allowed), or null.
export function parseLocationText(value) {
  const textValue = String(value ?? '').trim();
  const match = /^(-?\d+(?:\.\d+)?)\s*°?\s*([NS])?\s*[,;\s]\s*(-?\d+(?:\.\d+)?)\s*°?\s*([EW])?$/i.exec(textValue);
  if (!match) return null;
  let lat = Number(match[1]);
  let lon = Number(match[3]);
  if (match[2] && match[2].toUpperCase() === 'S') lat = -Math.abs(lat);
  if (match[4] && match[4].toUpperCase() === 'W') lon = -Math.abs(lon);
  if (!Number.isFinite(lat) || !Number.isFinite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180 || (lat === 0 && lon === 0)) return null;
  return { lat, lon };
}
