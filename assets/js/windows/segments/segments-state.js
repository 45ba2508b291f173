// The Segments window's settings: durations, sort, mode, text colours and table typography,
// normalised on every change and kept in the host's "segments" feature settings (else storage).
import { TillerwiseSegmentsPresentationContract } from './segments-presentation-contract.js';

export const SEGMENTS_STORAGE_KEY = 'tiw:segments:v1';
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

const entriesOf = (input) => {
  if (Array.isArray(input)) return input;
  if (typeof input === 'number') return [input];
  if (typeof input === 'string') return input.split(/[\s,]+/).filter((t) => t !== '');
  return [];
};
const toNumber = (entry) => (typeof entry === 'number' ? entry : typeof entry === 'string' && entry.trim() !== '' ? Number(entry) : NaN);

// A list, a text of numbers split at commas and white space, or one number, as sorted unique
// seconds (unique after millisecond rounding); the defaults when nothing usable is left.
export function normalizeSegmentsDurationSeconds(input, contract = TillerwiseSegmentsPresentationContract) {
  const max = contract.limits.maximumDurationSeconds;
  const seen = new Set();
  const out = [];
  for (const entry of entriesOf(input)) {
    const value = toNumber(entry);
    if (!Number.isFinite(value) || value < 0 || value > max) continue;
    const ms = Math.round(value * 1000);
    if (seen.has(ms)) continue;
    seen.add(ms);
    out.push(ms / 1000);
  }
  if (out.length === 0) return [...contract.defaults.durationSeconds];
  return out.sort((a, b) => a - b).slice(0, contract.limits.maximumColumns);
}

export function normalizeSegmentsSort(sort, durationSeconds, mode) {
  const s = isObject(sort) ? sort : {};
  if (s.kind === 'boat') return { kind: 'boat', direction: s.direction === 'desc' ? 'desc' : 'asc' };
  const durationsMs = durationSeconds.map((v) => Math.round(v * 1000));
  const wanted = Math.max(0, Math.round(Number(s.durationMs)));
  return {
    kind: 'duration',
    durationMs: durationsMs.includes(wanted) ? wanted : durationsMs[0],
    direction: s.direction === 'asc' || s.direction === 'desc' ? s.direction : mode === 'min' ? 'asc' : 'desc',
  };
}

export function normalizeSegmentsState(raw, contract = TillerwiseSegmentsPresentationContract) {
  const v = isObject(raw) ? raw : {};
  const D = contract.defaults;
  const R = contract.ranges;
  const ranged = (value, range, fallback) => {
    const n = Number(value);
    if (!Number.isFinite(n)) return fallback;
    return Math.min(range.max, Math.max(range.min, Math.round(n / range.step) * range.step));
  };
  const mode = String(v.mode ?? '').toLowerCase() === 'min' ? 'min' : 'max';
  const durationSeconds = normalizeSegmentsDurationSeconds(v.durationSeconds, contract);
  const valueKey = String(v.valueKey ?? '').trim().toLowerCase();
  return {
    fontSizePx: ranged(v.fontSizePx, R.fontSizePx, D.fontSizePx),
    numberWeight: ranged(v.numberWeight, R.numberWeight, D.numberWeight),
    autoFit: typeof v.autoFit === 'boolean' ? v.autoFit : D.autoFit,
    valueKey: valueKey || D.valueKey,
    mode,
    textColorMode: v.textColorMode === 'monochrome' ? 'monochrome' : 'boat',
    durationSeconds,
    sort: normalizeSegmentsSort(v.sort, durationSeconds, mode),
  };
}

// The settings editor's check of a seconds text: {ok, seconds} or {ok: false, message}.
export function validateDurationSecondsInput(text, contract = TillerwiseSegmentsPresentationContract) {
  const max = contract.limits.maximumDurationSeconds;
  const limit = contract.limits.maximumColumns;
  const entries = entriesOf(String(text ?? ''));
  if (entries.length === 0) return { ok: false, message: 'Enter at least one second value.' };
  const values = entries.map(toNumber);
  if (values.some((value) => !Number.isFinite(value) || value < 0 || value > max)) return { ok: false, message: `Seconds must be non-negative numbers up to ${max}.` };
  const seen = new Set();
  const seconds = [];
  for (const value of values) {
    const ms = Math.round(value * 1000);
    if (seen.has(ms)) return { ok: false, message: 'Seconds must be unique.' };
    seen.add(ms);
    seconds.push(ms / 1000);
  }
  if (seconds.length > limit) return { ok: false, message: `Use ${limit} or fewer columns.` };
  return { ok: true, seconds: seconds.sort((a, b) => a - b) };
}

export function formatDurationColumnLabel(ms) {
  const seconds = Number(ms) / 1000;
  if (!Number.isFinite(seconds)) return '';
  return Number.isInteger(seconds) ? `${seconds}s` : `${Number(seconds.toFixed(3))}s`;
}

// deps: contract, createSettingsOwner() -> {read(), write(settings)}.
export function createSegmentsWindowState(deps = {}) {
  const contract = deps.contract;
  if (contract?.contractName !== 'TillerwiseSegmentsPresentationContract' || contract?.contractVersion !== 4) {
    throw new Error('Segments window state requires TillerwiseSegmentsPresentationContract/v4');
  }
  if (typeof deps.createSettingsOwner !== 'function') throw new Error('Segments window state requires a settings owner');
  const owner = deps.createSettingsOwner();
  let state = normalizeSegmentsState({}, contract);
  const persisted = (s) => ({ fontSizePx: s.fontSizePx, numberWeight: s.numberWeight, autoFit: s.autoFit, mode: s.mode,
    textColorMode: s.textColorMode, durationSeconds: [...s.durationSeconds], sort: { ...s.sort } });
  const api = {
    normalize: (raw) => normalizeSegmentsState(raw, contract),
    validateDurationSecondsInput: (text) => validateDurationSecondsInput(text, contract),
    formatDurationColumnLabel,
    getSnapshot: () => ({ ...state, durationSeconds: [...state.durationSeconds], sort: { ...state.sort } }),
    setState(next, { persist = true } = {}) {
      const merged = { ...state, ...(isObject(next) ? next : {}) };
      // A mode change sorts by the first duration in the mode's direction.
      if (isObject(next) && next.mode !== undefined && next.sort === undefined && String(next.mode).toLowerCase() !== state.mode) merged.sort = { kind: 'duration' };
      state = normalizeSegmentsState(merged, contract);
      if (persist) api.persist();
      return api.getSnapshot();
    },
    setPickerValueKey: (key) => api.setState({ valueKey: key }, { persist: false }),
    persist: () => owner.write?.(persisted(state)),
    applyLegacyState: (legacy) => api.setState({ ...(isObject(legacy) ? legacy : {}), valueKey: state.valueKey }),
    // The stored settings, without the metric key (the current one is kept).
    restorePersistenceState() {
      const stored = owner.read?.();
      state = normalizeSegmentsState({ ...(isObject(stored) ? stored : {}), valueKey: state.valueKey }, contract);
      return api.getSnapshot();
    },
  };
  return Object.freeze(api);
}
