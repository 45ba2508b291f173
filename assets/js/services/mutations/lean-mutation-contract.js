// The page's description of the session mutation result ("TillerwiseMutationResult" v1): the
// commands, revision names, key groups, effect types and command effect policy, and builders that
// turn loose input into results of the same shape as the core's.

const CONTRACT_NAME = 'TillerwiseMutationResult';
const CONTRACT_VERSION = 1;

const REVISION_KEYS = Object.freeze([
  'modelRevision',
  'metadataRevision',
  'valueRevision',
  'derivedRevision',
  'subsetRevision',
  'multiscaleRevision',
  'maneuverRevision',
  'selectionRevision',
  'projectionRevision',
]);

const CHANGE_KEY_GROUPS = Object.freeze(['columns', 'metadata', 'values', 'derived', 'subsets', 'multiscale', 'maneuvers']);

const EFFECT_TYPES = Object.freeze([
  'needsMetadataProjection',
  'needsMultiscaleRebuild',
  'needsWindRecompute',
  'needsSelectionRefresh',
  'needsRenderRefresh',
  'needsDebugPublish',
]);

const DIAGNOSTIC_LEVELS = Object.freeze(['info', 'warning', 'error']);

const [METADATA, MULTISCALE, WIND, SELECTION, RENDER, DEBUG] = EFFECT_TYPES;
const WHOLE_LOG = Object.freeze([METADATA, MULTISCALE, WIND, SELECTION, RENDER, DEBUG]);
const LOG_SET = Object.freeze([METADATA, WIND, SELECTION, RENDER, DEBUG]);
const VALUES = Object.freeze([MULTISCALE, WIND, SELECTION, RENDER, DEBUG]);
const OTHER = Object.freeze([SELECTION, RENDER, DEBUG]);
const NONE = Object.freeze([]);

const COMMAND_EFFECT_POLICY = Object.freeze({
  upsertLog: WHOLE_LOG,
  removeLog: LOG_SET,
  clearLogs: LOG_SET,
  closeLog: LOG_SET,
  updateMeta: LOG_SET,
  setValueColumn: VALUES,
  deleteValueColumn: VALUES,
  setDerivedColumn: OTHER,
  deleteDerivedColumn: OTHER,
  setSubsetSeries: OTHER,
  deleteSubsetSeries: OTHER,
  setMultiscaleLevel: NONE,
  deleteMultiscaleLevel: Object.freeze([MULTISCALE, DEBUG]),
  setManeuverData: OTHER,
  setWindAnnotations: OTHER,
  shiftLogTime: LOG_SET,
  applyLocationCleanup: WHOLE_LOG,
  recomputeCommonOrigin: NONE,
  reprojectLogs: OTHER,
  finalizeOpenProjection: OTHER,
  reconcileProjection: OTHER,
});

const COMMANDS = Object.freeze(Object.keys(COMMAND_EFFECT_POLICY));

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const textOf = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const byCodeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

function textList(value) {
  if (!Array.isArray(value)) return [];
  const seen = new Set();
  for (const entry of value) {
    const text = textOf(entry);
    if (text) seen.add(text);
  }
  return [...seen].sort(byCodeUnits);
}

function checkedCommand(command) {
  const text = textOf(command);
  if (!Object.prototype.hasOwnProperty.call(COMMAND_EFFECT_POLICY, text)) {
    throw new TypeError(`Unsupported Tillerwise mutation command: ${text || '(empty)'}`);
  }
  return text;
}

function createRevisionSnapshot(input) {
  const source = isObject(input) ? input : {};
  const out = {};
  for (const name of REVISION_KEYS) {
    const n = Number(source[name]);
    out[name] = Number.isFinite(n) ? Math.max(0, Math.round(n)) : 0;
  }
  return out;
}

function createRevisionChanges(input) {
  const source = isObject(input) ? input : {};
  const before = createRevisionSnapshot(source.before);
  const after = createRevisionSnapshot(source.after);
  return { before, after, changed: REVISION_KEYS.filter((name) => before[name] !== after[name]) };
}

function createChangedKeys(input) {
  const source = isObject(input) ? input : {};
  const out = {};
  for (const group of CHANGE_KEY_GROUPS) out[group] = textList(source[group]);
  return out;
}

function createDiagnostic(input) {
  const source = isObject(input) ? input : {};
  const level = textOf(source.level ?? 'info').toLowerCase();
  return {
    level: DIAGNOSTIC_LEVELS.includes(level) ? level : 'info',
    code: textOf(source.code) || 'unspecified',
    message: textOf(source.message),
    logId: textOf(source.logId),
    key: textOf(source.key),
  };
}

function createEffect(input) {
  const source = isObject(input) ? input : {};
  const type = textOf(source.type);
  if (!EFFECT_TYPES.includes(type)) {
    throw new TypeError(`Unsupported Tillerwise mutation effect: ${type || '(empty)'}`);
  }
  return { type, logIds: textList(source.logIds), keys: textList(source.keys), reason: textOf(source.reason) };
}

function allKeys(changedKeys) {
  const keys = createChangedKeys(changedKeys);
  return textList(CHANGE_KEY_GROUPS.flatMap((group) => keys[group]));
}

function createCommandEffects(command, input = {}) {
  const name = checkedCommand(command);
  const source = isObject(input) ? input : {};
  if (source.changed !== true) return [];
  const logIds = textList(source.changedLogIds);
  const keys = allKeys(source.changedKeys);
  return COMMAND_EFFECT_POLICY[name].map((type) => ({
    type,
    logIds: [...logIds],
    keys: [...keys],
    reason: `mutation:${name}`,
  }));
}

function createMutationResult(input) {
  const source = isObject(input) ? input : {};
  const command = checkedCommand(source.command);
  const changedLogIds = textList(source.changedLogIds);
  const changedKeys = createChangedKeys(source.changedKeys);
  const revisions = createRevisionChanges(source.revisions);
  const diagnostics = Array.isArray(source.diagnostics) ? source.diagnostics.map(createDiagnostic) : [];
  const changed =
    source.changed === true ||
    changedLogIds.length > 0 ||
    CHANGE_KEY_GROUPS.some((group) => changedKeys[group].length > 0) ||
    revisions.changed.length > 0;
  const effects = Array.isArray(source.effects)
    ? source.effects
    : createCommandEffects(command, { changed, changedLogIds, changedKeys });
  return {
    contractName: CONTRACT_NAME,
    contractVersion: CONTRACT_VERSION,
    command,
    changed,
    changedLogIds,
    changedKeys,
    revisions,
    diagnostics,
    effects: effects.map(createEffect),
  };
}

export function createLeanMutationContractUtils() {
  const policy = {};
  for (const command of COMMANDS) policy[command] = [...COMMAND_EFFECT_POLICY[command]];
  return {
    contractName: CONTRACT_NAME,
    contractVersion: CONTRACT_VERSION,
    commands: [...COMMANDS],
    revisionKeys: [...REVISION_KEYS],
    changeKeyGroups: [...CHANGE_KEY_GROUPS],
    effectTypes: [...EFFECT_TYPES],
    commandEffectPolicy: policy,
    createRevisionSnapshot,
    createRevisionChanges,
    createChangedKeys,
    createCommandEffects,
    createMutationResult,
  };
}
