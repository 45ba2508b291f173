// The video window's playback rules: the cursor that a playing player drives, when a bound player
// must seek, and the dropped-frame monitor. Pure functions over what the players report; the
// window runtime reads the players and applies the answers.

export const SEEK_TOLERANCE_S = 0.25;
export const PRECISE_SEEK_TOLERANCE_S = 0.0001;
const QUALITY_SAMPLE_MS = 1000;
const QUALITY_WINDOW_MS = 5000;
const QUALITY_MIN_DECODED = 60;
const QUALITY_MIN_DROPPED = 10;
const QUALITY_MIN_SHARE = 0.05;
const QUALITY_REPORT_GAP_MS = 60000;
const HAVE_CURRENT_DATA = 2;

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// The cursor after `elapsedMs` of play. `item` is the chosen item that the clock player should
// show ({id, mappedStartTsMs, mappedEndTsMs}); `player` what it reports ({itemId, seeking,
// readyState, ended, currentTime} in seconds), or null when no player gives the clock.
export function clockTime({ cursorTsMs, elapsedMs, rate = 1, item = null, player = null }) {
  const step = Math.max(0, Number(elapsedMs) || 0) * (finite(rate) && rate > 0 ? rate : 1);
  const cursor = Number(cursorTsMs);
  const showsItem = item && player && player.itemId === item.id && finite(item.mappedStartTsMs);
  if (!showsItem) return cursor + step;
  if (player.seeking || !(Number(player.readyState) >= HAVE_CURRENT_DATA) && !player.ended) return cursor;
  if (player.ended) return Math.max(cursor, finite(item.mappedEndTsMs) ? item.mappedEndTsMs : cursor) + step;
  return finite(player.currentTime) ? item.mappedStartTsMs + player.currentTime * 1000 : cursor + step;
}

// Whether a bound player must seek to `targetS`: a new item always loads; a forced
// synchronisation or a paused window corrects any drift above 0.1 ms; while playing only a drift
// above a quarter of a second is corrected, so the player keeps its own smooth clock.
export function seekNeeded({ currentTimeS, targetS, playing = false, forced = false, itemChanged = false }) {
  if (itemChanged) return true;
  if (!finite(targetS)) return false;
  const drift = finite(currentTimeS) ? Math.abs(currentTimeS - targetS) : Infinity;
  const precise = forced || !playing;
  return drift > (precise ? PRECISE_SEEK_TOLERANCE_S : SEEK_TOLERANCE_S);
}

// The codec family of a track's sample entry type.
export function codecFamily(entry) {
  const key = typeof entry === 'string' ? entry.trim().toLowerCase() : '';
  if (['avc1', 'avc3', 'h264'].includes(key)) return 'h264';
  if (['hvc1', 'hev1', 'hevc', 'h265'].includes(key)) return 'hevc';
  if (['vp09', 'vp9'].includes(key)) return 'vp9';
  if (['vp08', 'vp8'].includes(key)) return 'vp8';
  if (['av01', 'av1'].includes(key)) return 'av1';
  return 'unknown';
}

// The debug line of a quality report.
export function qualityLine(report) {
  const fps = report.fps > 0 ? String(report.fps) : 'unknown';
  return `[video] playback quality degraded dropped=${report.dropped}/${report.decoded} windowMs=${report.windowMs}`
    + ` resolution=${report.width}x${report.height} fps=${fps} codec=${report.codec}`;
}

// The dropped-frame monitor. `sample(reading)` is called on every frame with {nowMs, itemId,
// visible, paused, seeking, ended, hasData, decoded, dropped, width, height, fps, codec}; it reads
// at most once a second and returns a report when a closed window shows degraded playback.
export function createQualityMonitor() {
  let windowStart = null;
  let lastReadMs = -Infinity;
  let lastReportMs = -Infinity;
  let itemId = null;

  function drop() {
    windowStart = null;
  }

  function sample(reading = {}) {
    const now = Number(reading.nowMs);
    if (reading.itemId !== itemId) {
      itemId = reading.itemId;
      drop();
      lastReportMs = -Infinity;
      lastReadMs = -Infinity;
    }
    if (!reading.visible || reading.paused || reading.seeking || reading.ended || !reading.hasData) {
      drop();
      return null;
    }
    if (now - lastReadMs < QUALITY_SAMPLE_MS) return null;
    lastReadMs = now;
    const decoded = Number(reading.decoded);
    const dropped = Number(reading.dropped);
    if (!Number.isFinite(decoded) || !Number.isFinite(dropped) || decoded < 0 || dropped < 0) {
      drop();
      return null;
    }
    if (windowStart === null || decoded < windowStart.decoded || dropped < windowStart.dropped) {
      windowStart = { nowMs: now, decoded, dropped };
      return null;
    }
    const windowMs = now - windowStart.nowMs;
    if (windowMs < QUALITY_WINDOW_MS) return null;
    const decodedIn = decoded - windowStart.decoded;
    const droppedIn = dropped - windowStart.dropped;
    windowStart = { nowMs: now, decoded, dropped };
    if (decodedIn < QUALITY_MIN_DECODED || droppedIn < QUALITY_MIN_DROPPED || droppedIn / decodedIn <= QUALITY_MIN_SHARE) return null;
    if (now - lastReportMs < QUALITY_REPORT_GAP_MS) return null;
    lastReportMs = now;
    const fps = Number(reading.fps);
    return Object.freeze({
      width: Number(reading.width) || 0, height: Number(reading.height) || 0,
      fps: Number.isFinite(fps) && fps > 0 ? Math.round(fps * 100) / 100 : 0,
      codec: codecFamily(reading.codec), decoded: decodedIn, dropped: droppedIn, windowMs,
    });
  }

  return Object.freeze({ sample, reset: drop });
}

// File states whose sound comes back only through the Media Manager (the file is gone, its access
// was lost, or it cannot be decoded); a failed start ("playback-error") is retried by Play.
const SOUND_RESTORE_STATES = new Set(['missing', 'permission-unavailable', 'legacy-reference', 'missing-handle', 'unsupported-reference',
  'file-changed', 'unavailable', 'session-only', 'unsupported-format']);

// The sound line: "Muted"; for the chosen sound recording (else the shown video's own sound)
// "Sound: " and its name, or why it is not heard; "Camera sound"; empty without either.
export function soundLineText({ muted = false, soundItem = null, boundAudio = null, video = null, statusOf = () => undefined, nameOf = (item) => item?.name ?? '' }) {
  if (muted) return 'Muted';
  const source = soundItem ?? boundAudio ?? video;
  const status = source ? statusOf(source) : undefined;
  if (source && status === 'playback-error') return 'Sound unavailable \u2014 press Play to retry';
  if (source && SOUND_RESTORE_STATES.has(status)) return 'Sound unavailable \u2014 restore access in Media Manager';
  if (soundItem ?? boundAudio) return `Sound: ${nameOf(soundItem ?? boundAudio)}`;
  return video ? 'Camera sound' : '';
}

export const TillerwiseVideoPlayback = Object.freeze({ clockTime, seekNeeded, createQualityMonitor, codecFamily, qualityLine });
if (typeof globalThis === 'object' && globalThis && !globalThis.TillerwiseVideoPlayback) globalThis.TillerwiseVideoPlayback = TillerwiseVideoPlayback;
