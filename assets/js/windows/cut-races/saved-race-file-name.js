// The file name of a saved race log: title, team and local start time, made safe as one cache
// entry name (no path separators, control characters or leading dots; at most 200 bytes).

const MAX_STEM_BYTES = 200;
const utf8 = new TextEncoder();

function safePart(value) {
  return String(value ?? '')
    .normalize('NFC')
    .replace(/[\u0000-\u001f\u007f-\u009f]+/g, ' ')
    .replace(/[^\p{L}\p{N} ._-]+/gu, '_')
    .replace(/\s+/g, ' ')
    .replace(/_+/g, '_')
    .replace(/^[\s._-]+|[\s._-]+$/g, '');
}

// yyyy-MM-dd_HHmm of the time in that zone (UTC when the zone is unknown); empty when not finite.
export function localStamp(ms, timeZone = 'UTC') {
  if (!Number.isFinite(ms)) return '';
  const fields = (zone) => Object.fromEntries(new Intl.DateTimeFormat('en-CA', {
    timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
  }).formatToParts(new Date(ms)).map((part) => [part.type, part.value]));
  let f;
  try {
    f = fields(timeZone || 'UTC');
  } catch {
    f = fields('UTC');
  }
  return `${f.year}-${f.month}-${f.day}_${f.hour}${f.minute}`;
}

function clip(stem) {
  let out = stem;
  while (utf8.encode(out).length > MAX_STEM_BYTES) out = out.slice(0, -1);
  return out.replace(/[\s._-]+$/g, '');
}

// {title, teamName, startTs, timeZone, sourceName} -> "<title>_<team>_<yyyy-MM-dd_HHmm>.sw2".
export function buildSavedSw2FileName({ title = '', teamName = '', startTs = NaN, timeZone = 'UTC', sourceName = '' } = {}) {
  const head = safePart(title) || safePart(sourceName) || 'Race';
  const parts = [head, safePart(teamName), localStamp(Number(startTs), timeZone)].filter(Boolean);
  return `${clip(parts.join('_')) || 'Race'}.sw2`;
}
