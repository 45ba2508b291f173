// The time slider in the controls dock: two range inputs over the open logs' time span, the
// range rule on every move, the start and end times as labels, and the render coordinator fed
// with every move and release.
import { resolveTimeSliderRangeChange, TIME_RANGE_INTERACTION } from './range-change.js';
import { createTimeSliderThumbInteraction, readSliderPct } from './thumb-interaction.js';

const pad = (n) => String(n).padStart(2, '0');

// The clock formats of the zones met so far (making one costs about as much as a frame's labels).
const clockFormats = new Map();
const CLOCK_FORMATS_KEPT = 32;

function clockFormat(timeZone, withDate) {
  const key = `${timeZone}|${withDate}`;
  let format = clockFormats.get(key);
  if (!format) {
    const date = withDate ? { day: '2-digit', month: 'short', year: 'numeric' } : {};
    format = new Intl.DateTimeFormat('en-GB', { timeZone, ...date, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
    if (clockFormats.size >= CLOCK_FORMATS_KEPT) clockFormats.clear();
    clockFormats.set(key, format);
  }
  return format;
}

// Clock time of a timestamp in a named zone (falls back to UTC when the zone is unknown).
export function formatSliderTime(ms, timeZone = 'UTC', withDate = false) {
  if (!Number.isFinite(ms)) return '--:--:--';
  try {
    return clockFormat(timeZone, withDate).format(new Date(ms));
  } catch {
    const d = new Date(ms);
    return `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
  }
}

const setText = (element, text) => {
  if (element.textContent !== text) element.textContent = text;
};

export function createTimeSliderView(options = {}) {
  const { container } = options;
  const doc = container?.ownerDocument;
  if (!doc) throw new Error('Time slider view requires a container element');
  const getDomain = typeof options.getDomain === 'function' ? options.getDomain : () => null;
  const getTimeZone = typeof options.getTimeZone === 'function' ? options.getTimeZone : () => 'UTC';
  const coordinator = options.coordinator ?? null;
  let locked = options.locked === true;
  let lockedSpan = null;

  const root = doc.createElement('div');
  root.className = 'time-slider';
  const labels = doc.createElement('div');
  labels.className = 'time-slider-labels';
  const startLabel = doc.createElement('span');
  startLabel.className = 'time-slider-start-label';
  const zoneLabel = doc.createElement('span');
  zoneLabel.className = 'time-slider-zone';
  const endLabel = doc.createElement('span');
  endLabel.className = 'time-slider-end-label';
  const lockLabel = doc.createElement('label');
  lockLabel.className = 'time-slider-lock';
  const lockInput = doc.createElement('input');
  lockInput.type = 'checkbox';
  lockInput.checked = locked;
  lockInput.setAttribute('aria-label', 'Lock time span');
  const lockText = doc.createElement('span');
  lockText.textContent = 'Lock span';
  lockLabel.append(lockInput, lockText);
  const middle = doc.createElement('span');
  middle.className = 'time-slider-middle';
  middle.append(zoneLabel, lockLabel);
  labels.append(startLabel, middle, endLabel);
  const track = doc.createElement('div');
  track.className = 'time-slider-track';
  const rail = doc.createElement('div');
  rail.className = 'time-slider-rail';
  const fill = doc.createElement('div');
  fill.className = 'time-slider-fill';
  const makeInput = (thumb, label, value) => {
    const input = doc.createElement('input');
    input.type = 'range';
    input.min = '0';
    input.max = '100';
    input.step = '0.01';
    input.value = String(value);
    input.className = `time-slider-thumb time-slider-${thumb}`;
    input.setAttribute('aria-label', label);
    input.dataset.thumb = thumb;
    return input;
  };
  const startInput = makeInput('start', 'Start time', 0);
  const endInput = makeInput('end', 'End time', 100);
  track.append(rail, fill, startInput, endInput);
  root.append(labels, track);
  container.replaceChildren(root);

  const pctToTs = (pct) => {
    const domain = getDomain();
    if (!domain || !(domain.toTs > domain.fromTs)) return Number.NaN;
    return domain.fromTs + ((domain.toTs - domain.fromTs) * pct) / 100;
  };

  function getSelectedTimeRange() {
    const domain = getDomain();
    if (!domain || !(domain.toTs > domain.fromTs)) return null;
    return { fromTs: pctToTs(readSliderPct(startInput)), toTs: pctToTs(readSliderPct(endInput)) };
  }

  function render() {
    const start = readSliderPct(startInput);
    const end = readSliderPct(endInput);
    fill.style.left = `${start}%`;
    fill.style.width = `${Math.max(0, end - start)}%`;
    const zone = getTimeZone();
    const range = getSelectedTimeRange();
    const domain = getDomain();
    const multiDay = Boolean(domain && domain.toTs - domain.fromTs > 86400000);
    // Only a label whose text changes is written: each write lays the controls out again.
    setText(startLabel, formatSliderTime(range ? range.fromTs : Number.NaN, zone, multiDay));
    setText(endLabel, formatSliderTime(range ? range.toTs : Number.NaN, zone, multiDay));
    setText(zoneLabel, zone);
  }

  function sync(thumb) {
    const input = thumb === 'start' ? startInput : endInput;
    const resolved = resolveTimeSliderRangeChange({ domainMin: 0, domainMax: 100, start: readSliderPct(startInput), end: readSliderPct(endInput),
      changed: thumb, target: readSliderPct(input), isLocked: locked, lockedSpan, interaction: options.interaction ?? TIME_RANGE_INTERACTION });
    startInput.value = String(resolved.start);
    endInput.value = String(resolved.end);
    if (locked) lockedSpan = resolved.lockedSpan;
    render();
    interaction?.refresh();
  }

  const interaction = createTimeSliderThumbInteraction({
    container: track,
    startInput,
    endInput,
    hasPoints: () => Boolean(getDomain()),
    isLocked: () => locked,
    preferCustomDrag: options.preferCustomDrag === true,
    platformServices: options.platformServices,
    onSync: (thumb) => sync(thumb),
    onMove: (reason, detail) => {
      options.onRangeChange?.(getSelectedTimeRange(), reason);
      coordinator?.handleMove(reason, detail);
    },
    onRelease: (reason) => coordinator?.handleRelease(reason),
    onPointerActiveChange: (active) => coordinator?.setPointerActive(active),
  });
  lockInput.addEventListener('change', () => setLocked(lockInput.checked));
  function setLocked(value) {
    locked = value === true;
    lockInput.checked = locked;
    lockedSpan = locked ? readSliderPct(endInput) - readSliderPct(startInput) : null;
    interaction?.refresh();
  }
  render();

  return Object.freeze({
    element: root,
    startInput,
    endInput,
    getSelectedTimeRange,
    getPercents: () => ({ start: readSliderPct(startInput), end: readSliderPct(endInput) }),
    setPercents(start, end, reason = 'time:programmatic') {
      startInput.value = String(Math.min(100, Math.max(0, Number(start) || 0)));
      endInput.value = String(Math.min(100, Math.max(readSliderPct(startInput), Number(end) || 0)));
      render();
      interaction?.refresh();
      options.onRangeChange?.(getSelectedTimeRange(), reason);
      coordinator?.handleProgrammaticChange(reason);
    },
    setLocked,
    isLocked: () => locked,
    refresh: render,
    destroy() {
      interaction?.destroy();
      root.remove();
    },
  });
}
