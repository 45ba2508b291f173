// The page's export services: the header lines of an export, a window image with its header
// block, text and blob saving through the page's save function, and the screenshot sent to the
// messaging service. The messaging token lives in memory only and goes only into the request to
// that service.
import { readServiceHosts } from '../service-hosts.js';

const pad = (n) => String(n).padStart(2, '0');

// "{prefix}_{YYYYMMDD}_{HHMMSS}.webp" from the local date and time.
export function exportName(prefix, date = new Date()) {
  return `${prefix}_${date.getFullYear()}${pad(date.getMonth() + 1)}${pad(date.getDate())}_${pad(date.getHours())}${pad(date.getMinutes())}${pad(date.getSeconds())}.webp`;
}
export const exportFileName = (prefix, extension, date) => exportName(prefix, date).replace(/\.webp$/, `.${extension}`);

function formatDuration(ms) {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

function formatClock(ms, timeZone) {
  try {
    return new Intl.DateTimeFormat('en-GB', { timeZone: timeZone || 'UTC', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }).format(new Date(ms));
  } catch {
    return new Date(ms).toISOString();
  }
}

// The header lines of an export of `kind`: the time summary, the filter line and the lines the
// window adds (a table adds its aggregation and sort lines).
export function getExportHeaderLines(kind, { range = null, timeZone = 'UTC', filterLine = '', extra = [] } = {}) {
  const lines = [];
  if (range && Number.isFinite(range.start) && Number.isFinite(range.end)) {
    lines.push(`Time: ${formatClock(range.start, timeZone)} - ${formatClock(range.end, timeZone)} (${timeZone}) | Duration: ${formatDuration(range.end - range.start)}`);
  }
  if (filterLine) lines.push(String(filterLine));
  for (const line of extra) if (line) lines.push(String(line));
  return lines.filter((line, i, all) => line.trim() !== '' && all.indexOf(line) === i);
}

// The table's sort line: "Sorted by Time asc" while a leg filter other than "all" is active,
// "Sorted by Open log order" without a sort metric, else the metric's label and direction
// ("desc" for best-left, "asc" for worst-left).
export function tableSortLine({ sortLabel = '', sortOrder = 'best-left', legFilter = 'all' } = {}) {
  const leg = String(legFilter ?? 'all').trim();
  if (leg !== '' && leg !== 'all') return 'Sorted by Time asc';
  if (!String(sortLabel ?? '').trim()) return 'Sorted by Open log order';
  return `Sorted by ${String(sortLabel).trim()} ${sortOrder === 'worst-left' ? 'asc' : 'desc'}`;
}

// The short name of a time zone at a moment ("NZDT", "GMT+13"), else the zone as given.
export function timeZoneShortName(ms, timeZone = 'UTC') {
  try {
    const part = new Intl.DateTimeFormat('en-GB', { timeZone: timeZone || 'UTC', timeZoneName: 'short' }).formatToParts(new Date(ms)).find((p) => p.type === 'timeZoneName');
    return part?.value || timeZone || 'UTC';
  } catch {
    return timeZone || 'UTC';
  }
}

export function captionStart(range, timeZone) {
  if (!range || !Number.isFinite(range.start)) return 'Start: - | Duration: -';
  let clock = '-';
  try {
    clock = new Intl.DateTimeFormat('en-GB', { timeZone: timeZone || 'UTC', hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false, timeZoneName: 'short' }).format(new Date(range.start));
  } catch {
    clock = '-';
  }
  return `Start: ${clock} | Duration: ${Number.isFinite(range.end) ? formatDuration(range.end - range.start) : '-'}`;
}

const HEADER_PAD = 12;
const HEADER_LINE = 18;

// A canvas with the header block (title and lines) above the window picture.
export function canvasWithHeader(source, { headerLines = [], light = true, documentRef = globalThis.document } = {}) {
  const lines = headerLines.filter(Boolean);
  if (lines.length === 0) return source;
  const canvas = documentRef.createElement('canvas');
  const headerHeight = HEADER_PAD * 2 + lines.length * HEADER_LINE;
  canvas.width = source.width;
  canvas.height = source.height + headerHeight;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('Export canvas unavailable');
  ctx.fillStyle = light ? '#f7fbff' : '#0b0f13';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = light ? '#132737' : '#dceaf5';
  ctx.textBaseline = 'alphabetic';
  lines.forEach((line, i) => {
    ctx.font = `${i === 0 ? 700 : 500} ${i === 0 ? 15 : 12}px "IBM Plex Sans", "Segoe UI", Arial, sans-serif`;
    ctx.fillText(String(line), HEADER_PAD, HEADER_PAD + (i + 1) * HEADER_LINE - 4, Math.max(8, canvas.width - 2 * HEADER_PAD));
  });
  ctx.drawImage(source, 0, headerHeight);
  return canvas;
}

const canvasBlob = (canvas, type, quality) => new Promise((resolve, reject) => {
  if (typeof canvas.toBlob !== 'function') {
    reject(new Error('Export image encoder unavailable'));
    return;
  }
  canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('Export image encoder returned nothing'))), type, quality);
});

const FORMATS = { png: 'image/png', jpeg: 'image/jpeg', jpg: 'image/jpeg', webp: 'image/webp' };

// The encoded image of a canvas under its header block: {blob, extension, type}.
export async function buildExportBlobWithHeader(canvas, { headerLines = [], format = 'png', quality = 0.98, light = true, documentRef } = {}) {
  const extension = FORMATS[format] ? (format === 'jpg' ? 'jpeg' : format) : 'png';
  const type = FORMATS[extension];
  const full = canvasWithHeader(canvas, { headerLines, light, documentRef });
  return { blob: await canvasBlob(full, type, quality), extension, type };
}

const positiveOr1 = (value) => (Number.isFinite(Number(value)) && Number(value) > 0 ? Number(value) : 1);

// The image a report takes from a window's picture: scaled by `scaleOverride` × `sizeFactor`
// (each 1 when not a positive number), under the header lines when `includeHeader` (with the
// report's time stamp as a last line when given), encoded as PNG.
export async function buildReportImageBlob(canvas, { headerLines = [], quality = 0.98, scaleOverride, sizeFactor, includeHeader = true,
  reportTimeStamp = '', light = true, documentRef = globalThis.document } = {}) {
  const factor = positiveOr1(scaleOverride) * positiveOr1(sizeFactor);
  let picture = canvas;
  if (factor !== 1) {
    picture = documentRef.createElement('canvas');
    picture.width = Math.max(1, Math.round(canvas.width * factor));
    picture.height = Math.max(1, Math.round(canvas.height * factor));
    const ctx = picture.getContext('2d');
    if (!ctx) throw new Error('Export canvas unavailable');
    ctx.imageSmoothingEnabled = true;
    ctx.drawImage(canvas, 0, 0, picture.width, picture.height);
  }
  const lines = includeHeader === false ? [] : [...headerLines, String(reportTimeStamp ?? '').trim()].filter((line) => String(line ?? '').trim() !== '');
  return (await buildExportBlobWithHeader(picture, { headerLines: lines, format: 'png', quality, light, documentRef })).blob;
}

// The export services of a page: save(name, bytes, {type, extension, filterName}) answers the
// save function's result (false or {canceled: true} when the user cancels).
export function createExportServices({ saveFile, documentRef = globalThis.document, fetchImpl = globalThis.fetch, serviceHosts = null, debugLog = () => {}, getScreenshotPreferences = () => ({}) }) {
  const canceled = (answer) => answer === false || answer === null || (answer && typeof answer === 'object' && answer.canceled === true);
  let messagingToken = '';
  let messagingChat = '';

  async function downloadTextFile(name, text, { type = 'text/plain;charset=utf-8', extension = 'txt', filterName = 'Text' } = {}) {
    const answer = await saveFile(name, new TextEncoder().encode(String(text)), { type, extension, filterName });
    return { canceled: canceled(answer) };
  }
  async function downloadBlob(name, blob, { extension, filterName = 'File' } = {}) {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    const ext = extension || String(name).split('.').pop();
    const answer = await saveFile(name, bytes, { type: blob.type || 'application/octet-stream', extension: ext, filterName });
    return { canceled: canceled(answer) };
  }
  // The shared screenshot saver: {ok, canceled, message}.
  async function exportCanvasWithHeader(canvas, { kind = 'window', name = 'window', headerLines = [], quality = 0.98 } = {}) {
    try {
      const prefs = getScreenshotPreferences() || {};
      const lines = prefs.includeDataContext === false ? headerLines.slice(0, 1) : headerLines;
      const { blob, extension } = await buildExportBlobWithHeader(canvas, { headerLines: lines, format: prefs.format || 'png', quality, light: prefs.lightMode !== false, documentRef });
      const result = await downloadBlob(exportFileName(name, extension), blob, { extension, filterName: `${extension.toUpperCase()} image` });
      debugLog(`[export] screenshot kind=${kind} bytes=${blob.size} canceled=${result.canceled}`);
      return { ok: true, canceled: result.canceled, message: '' };
    } catch (error) {
      return { ok: false, canceled: false, message: error?.message || 'Unknown error' };
    }
  }

  const messagingOrigin = () => (serviceHosts || readServiceHosts(documentRef)).messaging || '';
  // The screenshot with its header lines as a PNG blob.
  async function buildTelegramScreenshot(canvas, { headerLines = [] } = {}) {
    const { blob } = await buildExportBlobWithHeader(canvas, { headerLines, format: 'png', light: true, documentRef });
    return blob;
  }
  // Posts the picture to the messaging service; throws with the service's answer on failure.
  async function sendTelegramScreenshot({ blob, fileName = 'tillerwise', caption = '' }) {
    const origin = messagingOrigin();
    if (!origin) throw new Error('The messaging service is not configured');
    if (!messagingToken) throw new Error('Enter the Telegram bot token in the export settings first');
    if (!messagingChat) throw new Error('Enter the Telegram chat in the export settings first');
    const form = new FormData();
    form.append('chat_id', messagingChat);
    if (caption) form.append('caption', caption.slice(0, 1024));
    form.append('photo', blob, `${fileName}.png`);
    // A bot token is digits, a colon and a key of URL-safe characters: nothing else reaches the path.
    if (!/^[0-9]{1,20}:[A-Za-z0-9_-]{10,200}$/.test(messagingToken)) throw new Error('The Telegram bot token is not valid');
    let response;
    try {
      response = await fetchImpl(`${origin}/bot${messagingToken}/sendPhoto`, { method: 'POST', body: form, credentials: 'omit', referrerPolicy: 'no-referrer' });
    } catch {
      throw new Error('The messaging service could not be reached');
    }
    if (!response.ok) throw new Error(`The messaging service answered ${response.status}`);
    return true;
  }

  return Object.freeze({
    downloadTextFile, downloadBlob, exportCanvasWithHeader, buildTelegramScreenshot, sendTelegramScreenshot,
    buildReportImageBlob: (canvas, options = {}) => buildReportImageBlob(canvas, { documentRef, ...options }),
    // Kept in memory only; never written to storage or the debug log.
    setMessagingCredentials: ({ token, chat }) => {
      if (typeof token === 'string') messagingToken = token.trim();
      if (typeof chat === 'string') messagingChat = chat.trim();
    },
    hasMessagingCredentials: () => messagingToken !== '' && messagingChat !== '',
    messagingConfigured: () => messagingOrigin() !== '',
    getScreenshotPreferences,
  });
}
