// The page's answers about maneuver types without a call to the core: the eight built-in type
// specifications of the presentation contract, the special-moment defaults for "moment:" ids, and
// the merge with the run-time specifications a stored maneuver dataset carries.
import { TillerwiseManeuversPresentationContract as CONTRACT } from './presentation-contract.js';

const SAILGP_TRANSITIONS = new Set(['h2h1', 'h1f', 'h2f']);
const SPEC_KEYS = ['type', 'family', 'label', 'shortLabel', 'crossLabel', 'defaultGraphValues', 'defaultWindowSec', 'listColumnOrder',
  'supportsTypicalTrack', 'supportsSameSideMirror'];

const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const norm = (value) => (value === undefined || value === null ? '' : String(value)).trim().toLowerCase();
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

const BUILT_INS = (() => {
  const map = new Map();
  for (const entry of CONTRACT.types) {
    const spec = {};
    for (const key of SPEC_KEYS) {
      if (key === 'crossLabel' && SAILGP_TRANSITIONS.has(entry.type)) continue;
      if (key in entry) spec[key] = clone(entry[key]);
    }
    map.set(entry.type, spec);
  }
  return map;
})();
const FALLBACK = BUILT_INS.get('tack');
const MOMENT = CONTRACT.dynamicTypeDefaults;

function clean(spec) {
  if (!isObject(spec)) return clone(FALLBACK);
  const out = clone(spec);
  out.defaultGraphValues = Array.isArray(spec.defaultGraphValues) ? [...spec.defaultGraphValues] : ['sog', 'vmg', 'heel', 'pitch'];
  const w = spec.defaultWindowSec;
  if (isObject(w)) {
    const start = typeof w.start === 'number' ? w.start : Number(w.start) || 0;
    const end = typeof w.end === 'number' ? w.end : Number(w.end) || 0;
    out.defaultWindowSec = {
      start: Number.isNaN(start) ? 0 : start,
      end: Number.isNaN(end) ? 0 : end,
      focusStart: typeof w.focusStart === 'number' && Number.isFinite(w.focusStart) ? w.focusStart : start,
      focusEnd: typeof w.focusEnd === 'number' && Number.isFinite(w.focusEnd) ? w.focusEnd : end,
    };
  } else {
    out.defaultWindowSec = clone(FALLBACK.defaultWindowSec);
  }
  out.listColumnOrder = Array.isArray(spec.listColumnOrder) ? [...spec.listColumnOrder] : [...FALLBACK.listColumnOrder];
  return out;
}

function momentSpec(type) {
  return {
    type, family: MOMENT.family, label: MOMENT.label, shortLabel: MOMENT.shortLabel, crossLabel: MOMENT.crossLabel,
    defaultGraphValues: [...MOMENT.defaultGraphValues], defaultWindowSec: { ...MOMENT.defaultWindowSec },
    listColumnOrder: [...MOMENT.listColumnOrder], supportsTypicalTrack: MOMENT.supportsTypicalTrack, supportsSameSideMirror: MOMENT.supportsSameSideMirror,
  };
}

function runtimeSpecs(specs) {
  const out = new Map();
  if (!isObject(specs)) return out;
  for (const [key, value] of Object.entries(specs)) {
    const id = norm(key);
    if (id === '' || !isObject(value)) continue;
    out.set(id, clean({ ...value, type: id }));
  }
  return out;
}

function merged(specs) {
  const map = new Map(BUILT_INS);
  for (const [id, spec] of runtimeSpecs(specs)) map.set(id, spec);
  return map;
}

export function createManeuverTypeSpecsUtils() {
  function normalizeType(type, fallback = 'tack', specs = undefined) {
    const id = norm(type);
    if (id.startsWith('moment:')) return id;
    const map = merged(specs);
    if (map.has(id)) return id;
    const back = norm(fallback) || 'tack';
    return map.has(back) ? back : 'tack';
  }

  function getSpec(type, specs = undefined, patch = undefined) {
    const map = merged(specs);
    const id = normalizeType(type, 'tack', specs);
    const base = map.has(id) ? clean(map.get(id)) : momentSpec(id);
    if (!isObject(patch)) return base;
    return clean({ ...base, ...clone(patch), type: id });
  }

  function getMergedSpecs(specs = undefined) {
    const out = {};
    for (const [id, spec] of merged(specs)) out[id] = clean(spec);
    return out;
  }

  const getAllSpecs = (specs = undefined) => [...merged(specs).keys()].map((id) => getSpec(id, specs));

  return Object.freeze({
    normalizeType,
    getSpec,
    getMergedSpecs,
    getAllSpecs,
    getDefaultGraphValues: (type) => getSpec(type).defaultGraphValues,
    getDefaultWindowSec: (type) => getSpec(type).defaultWindowSec,
    isSideChangeType: (type) => getSpec(type).family === 'side_change',
  });
}
