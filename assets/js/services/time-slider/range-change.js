// What a thumb move does to the time slider's pair of values, and the time zone in which the
// slider shows its times.

export const TIME_RANGE_INTERACTION = Object.freeze({
  contractName: 'TillerwiseTimeRangeInteraction',
  contractVersion: 1,
  domain: 'normalized-closed-interval',
  unlockedStartThumb: 'resize-end-fixed',
  unlockedEndThumb: 'resize-start-fixed',
  lockedStartThumb: 'resize-end-fixed',
  lockedEndThumb: 'translate-current-span',
  lockedEndBoundary: 'shrink-span-at-domain-start',
  commitBehavior: 'release',
});
const INTERACTION_MESSAGE = 'TillerwiseTimeRangeInteraction/v1 is missing or unsupported';

export function checkTimeRangeInteraction(interaction) {
  const ok = interaction !== null && typeof interaction === 'object'
    && Object.entries(TIME_RANGE_INTERACTION).every(([key, value]) => interaction[key] === value);
  if (!ok) throw new Error(INTERACTION_MESSAGE);
  return interaction;
}

const numberOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const clamp = (value, min, max) => Math.min(max, Math.max(min, value));

export function resolveTimeSliderRangeChange({ domainMin = 0, domainMax = 1, start, end, changed, target, isLocked = false,
  lockedSpan, interaction } = {}) {
  const min = numberOr(domainMin, 0);
  const max = numberOr(domainMax, 1);
  if (!(max > min)) throw new Error('Time slider domain must be increasing');
  let s = clamp(numberOr(start, min), min, max);
  let e = clamp(numberOr(end, max), min, max);
  const t = clamp(numberOr(target, changed === 'start' ? s : e), min, max);
  if (isLocked) checkTimeRangeInteraction(interaction);
  if (changed === 'start') {
    s = Math.min(t, e);
  } else if (changed === 'end' && !isLocked) {
    e = Math.max(t, s);
  } else if (changed === 'end') {
    const span = typeof lockedSpan === 'number' && Number.isFinite(lockedSpan) ? Math.max(0, lockedSpan) : e - s;
    e = t;
    s = Math.max(min, Math.min(e, e - span));
  }
  return { start: s, end: e, lockedSpan: Math.max(0, e - s) };
}

export function createTimeSliderTimezoneRuntime(deps = {}) {
  for (const name of ['getLogTimeZone', 'isUtcLikeTimeZoneName', 'normalizeTimeZoneName']) {
    if (typeof deps[name] !== 'function') throw new TypeError(`Time slider timezone runtime requires ${name}`);
  }
  function chooseDisplayTimeZone(openEntries) {
    const entries = Array.isArray(openEntries) ? openEntries : [];
    if (entries.length === 0) return 'UTC';
    const counts = new Map();
    for (const entry of entries) {
      const raw = deps.normalizeTimeZoneName(deps.getLogTimeZone(entry));
      const zone = typeof raw === 'string' && raw.trim() !== '' ? raw : 'UTC';
      counts.set(zone, (counts.get(zone) ?? 0) + 1);
    }
    let best = null;
    for (const [zone, count] of counts) {
      if (best === null || count > best.count) best = { zone, count };
      else if (count === best.count && deps.isUtcLikeTimeZoneName(best.zone) && !deps.isUtcLikeTimeZoneName(zone)) best = { zone, count };
    }
    return best.zone;
  }
  return Object.freeze({ chooseDisplayTimeZone });
}
