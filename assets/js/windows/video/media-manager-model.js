// The Media Manager's rules without the page: which files it takes and of what kind, which items
// a filter shows and in what order and under which headings, and the name proposed for a new
// source.

export const UNASSIGNED_SOURCE = Object.freeze({ id: 'unassigned', name: 'Unassigned', color: '#8799a8', offsetMs: 0, timestampReference: 'auto' });
export const NEEDS_TIME_HEADING = 'Needs time — read or set a recording time to synchronize';
const VIDEO_EXT = ['.mov', '.mp4', '.m4v', '.webm'];
const PHOTO_EXT = ['.jpg', '.jpeg', '.png', '.heic', '.heif'];
const AUDIO_EXT = ['.mp3', '.m4a', '.aac', '.wav', '.ogg'];

const lowerName = (name) => (typeof name === 'string' ? name.trim().toLowerCase() : '');
const endsWithAny = (name, list) => list.some((ext) => name.endsWith(ext));

export function isSupportedMediaName(name) {
  const lower = lowerName(name);
  return endsWithAny(lower, VIDEO_EXT) || endsWithAny(lower, PHOTO_EXT) || endsWithAny(lower, AUDIO_EXT);
}

export function mediaKindOf(name, type) {
  const lower = lowerName(name);
  const mime = typeof type === 'string' ? type.toLowerCase() : '';
  if (mime.startsWith('image/') || endsWithAny(lower, PHOTO_EXT)) return 'photo';
  if (mime.startsWith('audio/') || endsWithAny(lower, AUDIO_EXT)) return 'audio';
  return 'video';
}

const TYPE_FILTER = Object.freeze({ all: null, video: 'video', image: 'photo', audio: 'audio' });
const hasTime = (item) => Number.isFinite(item?.mappedStartTsMs);
export const itemName = (item) => String(item?.fileRef?.name ?? item?.name ?? item?.id ?? '');

// Sources in list order: Unassigned first, then the document's sources. Each holds the items that
// pass the filter, sorted by mapped start (items without a time last) then id, cut into runs under
// a date heading. `filter`: {scope "overlapping" | "all", type "all" | "video" | "image" | "audio",
// query}; `logsOpen`: whether any log is open; `dateOf(ms)` → the heading text of a time.
export function listMediaSections({ media = [], groups = [], filter = {}, logsOpen = true, dateOf = (ms) => new Date(ms).toISOString().slice(0, 10) }) {
  const kind = TYPE_FILTER[filter.type ?? 'all'] ?? null;
  const query = lowerName(filter.query);
  const overlapping = (filter.scope ?? 'overlapping') === 'overlapping' && logsOpen;
  const shown = media.filter((item) => (kind === null || item.kind === kind)
    && (query === '' || itemName(item).toLowerCase().includes(query))
    && (!overlapping || item.overlapsLogs === true || !hasTime(item)));
  const sources = [UNASSIGNED_SOURCE, ...groups.filter((g) => g && g.id !== UNASSIGNED_SOURCE.id)];
  const known = new Set(sources.map((g) => g.id));
  return sources.map((source) => {
    const items = shown.filter((item) => (known.has(item.groupId) ? item.groupId : UNASSIGNED_SOURCE.id) === source.id)
      .sort((a, b) => {
        if (hasTime(a) !== hasTime(b)) return hasTime(a) ? -1 : 1;
        if (hasTime(a) && a.mappedStartTsMs !== b.mappedStartTsMs) return a.mappedStartTsMs - b.mappedStartTsMs;
        return String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0;
      });
    const runs = [];
    for (const item of items) {
      const heading = hasTime(item) ? dateOf(item.mappedStartTsMs) : NEEDS_TIME_HEADING;
      if (runs.length === 0 || runs[runs.length - 1].heading !== heading) runs.push({ heading, items: [] });
      runs[runs.length - 1].items.push(item);
    }
    return { source, count: items.length, runs };
  });
}

// The name proposed for a new source: the device name that every file suggests, with " 2", " 3"
// … appended while a source already has that name; "" when the files disagree or name none.
export function proposeSourceName(deviceNames, groups = []) {
  const names = deviceNames.map((n) => (typeof n === 'string' ? n.trim() : ''));
  if (names.length === 0 || names[0] === '' || names.some((n) => n !== names[0])) return '';
  const taken = new Set(groups.map((g) => (typeof g?.name === 'string' ? g.name.trim() : '')));
  if (!taken.has(names[0])) return names[0];
  for (let n = 2; ; n += 1) if (!taken.has(`${names[0]} ${n}`)) return `${names[0]} ${n}`;
}

// The recovery buttons of a file status.
export function recoveryActions(status) {
  switch (status) {
    case 'missing': return ['Relink', 'Remove'];
    case 'permission-unavailable': return ['Restore access'];
    case 'legacy-reference': case 'missing-handle': case 'session-only': case 'unsupported-reference': return ['Open file'];
    case 'file-changed': return ['Review changed file'];
    case 'unavailable': return ['Retry'];
    default: return [];
  }
}

export const progressText = (verb, position, count, name) => `${verb} ${position} of ${count}: ${name}`;

export function foundTimesText(found, stillMissing) {
  const head = `${found} recording time${found === 1 ? '' : 's'} found.`;
  return stillMissing > 0 ? `${head} ${stillMissing} still need a recording time or restored file access.` : head;
}
