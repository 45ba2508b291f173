// GoPro chapter files: a long recording is split into chapter files (GOPR0042, GP010042,
// GP020042 … on older cameras; GX010042, GX020042 … or GH…, GS… on newer ones). The repair
// re-reads every chapter and places each chapter after the first one of its recording, by the
// camera's GPMF clock where both chapters carry it, else by the lengths of the chapters before
// it. The first chapter keeps the recording time read from its file.

const OLD_FIRST = /^GOPR(\d{4})\.[a-z0-9]+$/i;
const OLD_LATER = /^GP(\d{2})(\d{4})\.[a-z0-9]+$/i;
const NEW_STYLE = /^G([HXS])(\d{2})(\d{4})\.[a-z0-9]+$/i;
// The camera clock may differ from the summed chapter lengths by a frame or two; a larger
// difference means the clock was not continuous and the lengths are trusted instead.
const CLOCK_TOLERANCE_MS = 5000;
const MAX_CLOCK_SPAN_MS = 48 * 3600 * 1000;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const baseName = (name) => {
  const text = String(name ?? '');
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
};

// {series, recording, chapter} of a GoPro chapter file name, chapters counted from 1; null for
// any other name.
export function goproChapterOf(name) {
  const file = baseName(name);
  let m = OLD_FIRST.exec(file);
  if (m) return { series: 'GP', recording: m[1], chapter: 1 };
  m = OLD_LATER.exec(file);
  if (m) return { series: 'GP', recording: m[2], chapter: Number(m[1]) + 1 };
  m = NEW_STYLE.exec(file);
  if (m && Number(m[2]) > 0) return { series: `G${m[1].toUpperCase()}`, recording: m[3], chapter: Number(m[2]) };
  return null;
}

const nameOf = (item) => String(item?.fileRef?.name ?? item?.name ?? '');

// Whether a catalogue item came from a GoPro: by its metadata or its file name.
export function isGoproItem(item) {
  if (!item || item.kind === 'photo' || item.kind === 'audio') return false;
  const m = item.sourceMetadata;
  return m?.deviceFamily === 'gopro' || goproChapterOf(nameOf(item)) !== null;
}

function ownStart(item, metadata) {
  if (finite(metadata?.captureTimestampMs)) return metadata.captureTimestampMs;
  if (!finite(item?.captureTimestampMs)) return null;
  if (item.timestampReference === 'end') return finite(item.durationMs) && item.durationMs > 0 ? item.captureTimestampMs - item.durationMs : null;
  return item.captureTimestampMs;
}

const lengthOf = (entry) => (finite(entry.metadata?.durationMs) && entry.metadata.durationMs > 0 ? entry.metadata.durationMs
  : finite(entry.item?.durationMs) && entry.item.durationMs > 0 ? entry.item.durationMs : null);
const clockOf = (entry) => (finite(entry.metadata?.gopro?.clockUs) ? entry.metadata.gopro.clockUs / 1000 : null);

// The repair of re-read GoPro files. `entries`: [{item, metadata}] with the freshly read metadata
// of each file (only files whose device family is "gopro" take part). Returns
// {repairs: [{id, captureTimestampMs, reason, sourceMetadata}], unplaced: [{id, reason}]} in the
// order of the recordings and their chapters.
export function planGoproRepair(entries) {
  const gopro = (Array.isArray(entries) ? entries : []).filter((e) => e?.item && e.metadata?.deviceFamily === 'gopro');
  const recordings = new Map();
  const single = [];
  for (const entry of gopro) {
    const chapter = goproChapterOf(nameOf(entry.item));
    if (!chapter) { single.push(entry); continue; }
    // Two cameras may both number a recording 0042: the serial number keeps them apart.
    const key = `${chapter.series}${chapter.recording}|${entry.metadata.serialNumber ?? ''}`;
    if (!recordings.has(key)) recordings.set(key, { recording: chapter.recording, chapters: [] });
    recordings.get(key).chapters.push({ ...entry, chapter: chapter.chapter });
  }
  const repairs = [];
  const unplaced = [];
  const repair = (entry, captureTimestampMs, reason) => repairs.push({ id: entry.item.id, captureTimestampMs, reason, sourceMetadata: entry.metadata });
  const noTime = (entry, label) => unplaced.push({ id: entry.item.id, reason: `${label}: no recording time in the file.` });

  for (const { recording, chapters } of [...recordings.values()].sort((a, b) => (a.recording < b.recording ? -1 : a.recording > b.recording ? 1 : 0))) {
    chapters.sort((a, b) => a.chapter - b.chapter || String(a.item.id).localeCompare(String(b.item.id)));
    const label = (c) => `GoPro recording ${recording}, chapter ${c.chapter}`;
    const repeated = chapters.some((c, i) => i > 0 && chapters[i - 1].chapter === c.chapter);
    if (repeated) {
      for (const c of chapters) {
        const own = ownStart(c.item, c.metadata);
        if (own === null) noTime(c, label(c));
        else repair(c, own, `GoPro recording ${recording}: chapter ${c.chapter} appears more than once, so each file keeps its own recording time.`);
      }
      continue;
    }
    const first = chapters[0];
    const anchor = ownStart(first.item, first.metadata);
    if (anchor === null) {
      for (const c of chapters) noTime(c, label(c));
      continue;
    }
    repair(first, anchor, first.chapter === 1 ? `${label(first)}: time read from the file.`
      : `${label(first)}: time read from the file (chapter 1 is not in this source).`);
    // Summed lengths from the first chapter, while no chapter is missing in between.
    let summed = 0;
    for (let i = 1; i < chapters.length; i += 1) {
      const c = chapters[i];
      const before = chapters[i - 1];
      const contiguous = summed !== null && before.chapter === c.chapter - 1 && lengthOf(before) !== null;
      summed = contiguous ? summed + lengthOf(before) : null;
      const firstClock = clockOf(first);
      const clock = clockOf(c);
      const clockSpan = firstClock !== null && clock !== null ? clock - firstClock : null;
      const clockUsable = clockSpan !== null && clockSpan > 0 && clockSpan < MAX_CLOCK_SPAN_MS
        && (summed === null || Math.abs(clockSpan - summed) <= CLOCK_TOLERANCE_MS);
      if (clockUsable) repair(c, anchor + clockSpan, `${label(c)}: placed after chapter ${first.chapter} by the camera's clock.`);
      else if (summed !== null) repair(c, anchor + summed, `${label(c)}: placed after chapter ${first.chapter} by the lengths of the chapters before it.`);
      else {
        const own = ownStart(c.item, c.metadata);
        if (own === null) noTime(c, label(c));
        else repair(c, own, `${label(c)}: an earlier chapter is missing, so its own recording time is kept.`);
      }
    }
  }
  for (const entry of single) {
    const own = ownStart(entry.item, entry.metadata);
    if (own === null) noTime(entry, 'GoPro recording');
    else repair(entry, own, 'GoPro recording time read from the file.');
  }
  return { repairs, unplaced };
}
