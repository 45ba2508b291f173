// The page's way to the core's import functions: the desktop import runtime over the bridge's
// `imports` group, an optional fallback runtime with the same calls, and the combined calls
// (desktop first, then the fallback) that the import job uses.

import { normalizeProviderId } from './import-file-detect-runtime.js';

const freeze = Object.freeze;

export const DESKTOP_IMPORT_PROVIDERS = freeze(new Set([
  'fit', 'sw2', 'universal-csv', 'custom-csv', 'sailgp-csv', 'b-and-g-csv', 'wakelogger2-csv', 'wakelogger-android-csv',
  'wakelogger-csv', 'tf35-csv', 'racebox-csv', 'sailteck-csv', 'vakaros-csv', 'generic-track-csv', 'expedition-csv',
  'velocitek-csv', 'njord-csv', 'easywind-csv', 'yacht-devices-csv', 'gbr-wind-csv', 'sailmon-csv', 'airmar-csv',
  'deckman-csv', 'cyclops-csv', 'faro-csv', 'sailracer-csv', 'autowind-system-csv', 'ac40-sim-csv', 'e1-sim-csv',
  'e1-new-csv', 'e1-racing-csv', 'nmea', 'gpx', 'kml', 'vtk',
]));
export const FALLBACK_IMPORT_PROVIDERS = freeze(new Set([...DESKTOP_IMPORT_PROVIDERS, 'legacy-tiw']));

export const requiredParserMessage = (provider, reason) => `Native import parser required for ${provider || 'unknown provider'}: ${reason}.`;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const trimmed = (value) => (value === undefined || value === null ? '' : String(value).trim());

function toBytes(value) {
  if (value === undefined || value === null) return new Uint8Array(0);
  if (typeof value === 'string') return new TextEncoder().encode(value);
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value);
  return new Uint8Array(0);
}

const roundedOrNull = (value) => {
  if (value === undefined || value === null || value === '') return null;
  const number = Number(value);
  return Number.isFinite(number) ? Math.round(number) : null;
};

function metadataPatchOf(value) {
  if (value === null) return null;
  return isObject(value) ? value : {};
}

// The request as the import command takes it; bytes stay a byte array, which the bridge sends
// beside the request's JSON.
export function buildNativeImportSourceRequest(request = {}) {
  return {
    providerId: normalizeProviderId(request.providerId),
    fileName: trimmed(request.fileName),
    bytes: toBytes(request.bytes),
    sourceModifiedAtMs: roundedOrNull(request.sourceModifiedAtMs),
    metadataPatch: metadataPatchOf(request.metadataPatch === undefined ? {} : request.metadataPatch),
    payloadMode: trimmed(request.payloadMode).toLowerCase() || 'raw',
    addGainByKey: isObject(request.addGainByKey) ? request.addGainByKey : {},
    csvMapping: request.csvMapping === undefined ? null : request.csvMapping,
  };
}

const objectOrNull = (value) => (isObject(value) ? value : null);

function normalizeSplitOutput(output, providerId, index, staged = false) {
  const item = isObject(output) ? output : {};
  const bytes = toBytes(item.bytes);
  if (bytes.length === 0 && !staged) throw new Error(`Native import split output ${index + 1} returned empty SW2 bytes.`);
  return {
    native: true,
    providerId: normalizeProviderId(item.providerId) || providerId,
    bytes,
    meta: objectOrNull(item.meta),
    summary: objectOrNull(item.summary),
    diagnostics: objectOrNull(item.diagnostics),
    logName: trimmed(item.logName),
    comments: trimmed(item.comments),
    teamName: trimmed(item.teamName),
    splitKind: trimmed(item.splitKind) || 'provider_split',
  };
}

function parseAnswer(answer) {
  if (typeof answer === 'string') {
    try {
      return JSON.parse(answer);
    } catch {
      return null;
    }
  }
  return answer;
}

export function normalizeNativeImportResult(answer, providerId, { staged = false } = {}) {
  const result = isObject(parseAnswer(answer)) ? parseAnswer(answer) : {};
  const id = normalizeProviderId(result.providerId) || providerId;
  const splitOutputs = (Array.isArray(result.splitOutputs) ? result.splitOutputs : []).map((output, index) => normalizeSplitOutput(output, id, index, staged));
  const bytes = toBytes(result.bytes);
  return {
    native: result.native === true,
    providerId: id,
    bytes,
    meta: objectOrNull(result.meta),
    summary: objectOrNull(result.summary),
    diagnostics: objectOrNull(result.diagnostics),
    splitOutputs,
  };
}

const STAGE_COMMAND_MISSING = /^Command stage_import_source_native not found$/;

// The answer of the parse that staged its files: the parse result whose outputs (the split
// outputs, else the result itself) each carry `staged`, the stage of its SW2 file, and
// `stageTiming` {parseMs, stageMs}; a staging failure is `stageError` (nothing is staged then).
// `sourceSha256` is the program's digest of the source bytes, when it gave one.
export function normalizeStagedNativeImport(answer, providerId) {
  const given = isObject(parseAnswer(answer)) ? parseAnswer(answer) : {};
  const result = normalizeNativeImportResult(given.result, providerId, { staged: true });
  const stages = Array.isArray(given.stages) ? given.stages : [];
  const finite = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);
  result.stageTiming = { parseMs: finite(given.parseMs), stageMs: finite(given.stageMs) };
  if (typeof given.sourceSha256 === 'string' && /^[0-9a-f]{64}$/.test(given.sourceSha256)) result.sourceSha256 = given.sourceSha256;
  if (typeof given.stageError === 'string' && given.stageError !== '') {
    result.stageError = given.stageError;
    return result;
  }
  const outputs = result.splitOutputs.length > 0 ? result.splitOutputs : [result];
  if (stages.length !== outputs.length || !stages.every((stage) => isObject(stage) && stage.stageId)) {
    result.strayStageIds = stages.filter((stage) => isObject(stage) && stage.stageId).map((stage) => String(stage.stageId));
    result.stageError = 'Native import staged no log file for each output.';
    return result;
  }
  outputs.forEach((output, i) => {
    output.staged = stages[i];
  });
  return result;
}

export function createDesktopImportRuntime(options = {}) {
  const bridge = options.bridge || null;
  const group = bridge && isObject(bridge.imports) ? bridge.imports : null;
  const present = Boolean(group && ['parseSource', 'mergeSources', 'analyzeSw2Integrity'].every((name) => typeof group[name] === 'function'));
  const offers = (id) => present && DESKTOP_IMPORT_PROVIDERS.has(normalizeProviderId(id));

  async function parseImportSource(given = {}) {
    const request = buildNativeImportSourceRequest(given);
    const requireNative = given.requireNative === true;
    if (!present) {
      if (requireNative) throw new Error(requiredParserMessage(request.providerId, 'runtime unsupported'));
      return null;
    }
    if (!DESKTOP_IMPORT_PROVIDERS.has(request.providerId)) {
      if (requireNative) throw new Error(requiredParserMessage(request.providerId, 'unsupported provider'));
      return null;
    }
    if (request.bytes.length === 0) throw new Error('Native import source bytes are empty.');
    // With `stageOutputs` the program stages the files it writes in the log cache itself, so
    // they do not come back to the page only to be sent again (a program without that command
    // parses as before).
    if (given.stageOutputs === true && typeof group.parseSourceToStage === 'function') {
      try {
        return normalizeStagedNativeImport(await group.parseSourceToStage(request), request.providerId);
      } catch (error) {
        if (!STAGE_COMMAND_MISSING.test(error && error.message)) throw error;
      }
    }
    const result = normalizeNativeImportResult(await group.parseSource(request), request.providerId);
    if (result.bytes.length === 0 && result.splitOutputs.length === 0) throw new Error('Native import returned empty SW2 bytes.');
    return result;
  }

  async function mergeImportSources(given = {}) {
    if (!present) throw new Error(requiredParserMessage('native-import-merge', 'runtime unsupported'));
    const sources = (Array.isArray(given.sources) ? given.sources : []).map((source) => {
      const providerId = normalizeProviderId(source && source.providerId);
      if (providerId === '') throw new Error('Native import merge source provider is required.');
      const bytes = toBytes(source.bytes);
      if (bytes.length === 0) throw new Error(`Native import merge source bytes are empty for ${providerId}.`);
      return {
        providerId,
        fileName: trimmed(source.fileName),
        bytes,
        sourceModifiedAtMs: roundedOrNull(source.sourceModifiedAtMs),
        metadataPatch: isObject(source.metadataPatch) ? source.metadataPatch : {},
        csvMapping: source.csvMapping === undefined ? null : source.csvMapping,
        addGainByKey: isObject(source.addGainByKey) ? source.addGainByKey : {},
      };
    });
    if (sources.length === 0) throw new Error('Native import merge requires at least one source.');
    const answer = await group.mergeSources({
      sources,
      outputMetadataPatch: isObject(given.outputMetadataPatch) ? given.outputMetadataPatch : {},
      payloadMode: trimmed(given.payloadMode).toLowerCase() || 'raw',
    });
    const result = normalizeNativeImportResult(answer, 'native-import-merge');
    if (result.bytes.length === 0) throw new Error('Native import merge returned empty SW2 bytes.');
    return result;
  }

  async function analyzeSw2Integrity(given = {}) {
    if (!present) return null;
    const bytes = toBytes(given.bytes);
    if (bytes.length === 0) throw new Error('SW2 integrity analysis requires file bytes.');
    const answer = parseAnswer(await group.analyzeSw2Integrity({ bytes, nowMs: roundedOrNull(given.nowMs) }));
    if (!isObject(answer) || answer.contractName !== 'TillerwiseLogIntegrityResult') {
      throw new Error('Native SW2 integrity analysis returned an invalid contract.');
    }
    return answer;
  }

  async function inspectUniversalCsv(given = {}) {
    if (!present || typeof group.inspectUniversalCsv !== 'function') return null;
    const answer = await group.inspectUniversalCsv({
      bytes: toBytes(given.bytes),
      sourceModifiedAtMs: roundedOrNull(given.sourceModifiedAtMs),
      csvMapping: given.csvMapping === undefined ? null : given.csvMapping,
      savedMappings: Array.isArray(given.savedMappings) ? given.savedMappings : [],
    });
    return parseAnswer(answer);
  }

  return freeze({ present, offers, parseImportSource, mergeImportSources, analyzeSw2Integrity, inspectUniversalCsv });
}

// The combined calls. `fallback` is optional: a runtime with the same four calls and `offers`.
export function createNativeImportBridge(options = {}) {
  const desktop = options.desktopRuntime || createDesktopImportRuntime({ bridge: options.bridge });
  const fallback = options.fallbackRuntime || null;
  const fallbackOffers = (id) => Boolean(fallback && typeof fallback.offers === 'function' && fallback.offers(id));

  async function parseNativeImportSource(request = {}) {
    const providerId = normalizeProviderId(request.providerId);
    const given = { ...request, providerId };
    let remembered = null;
    if (desktop.offers(providerId)) {
      try {
        return await desktop.parseImportSource(given);
      } catch (error) {
        remembered = error;
      }
    }
    if (fallbackOffers(providerId)) {
      try {
        const result = await fallback.parseImportSource(given);
        if (result) return result;
      } catch (error) {
        if (!remembered) remembered = error;
      }
    }
    if (remembered) throw remembered;
    if (request.requireNative === true) {
      throw new Error(requiredParserMessage(providerId, desktop.present ? 'unsupported provider' : 'runtime unsupported'));
    }
    return null;
  }

  async function combined(method, given, emptyValue) {
    let remembered = null;
    if (desktop.present) {
      try {
        return await desktop[method](given);
      } catch (error) {
        remembered = error;
      }
    }
    if (fallback && typeof fallback[method] === 'function') {
      try {
        const result = await fallback[method](given);
        if (result) return result;
      } catch (error) {
        if (!remembered) remembered = error;
      }
    }
    if (remembered) throw remembered;
    if (method === 'mergeImportSources') throw new Error(requiredParserMessage('native-import-merge', 'runtime unsupported'));
    return emptyValue;
  }

  // The desktop's inspection, else (no desktop runtime, no answer or a failure) the in-page one.
  async function inspectUniversalCsv(given) {
    let remembered = null;
    if (desktop.present) {
      try {
        const answer = await desktop.inspectUniversalCsv(given);
        if (answer) return answer;
      } catch (error) {
        remembered = error;
      }
    }
    if (fallback && typeof fallback.inspectUniversalCsv === 'function') {
      try {
        const answer = await fallback.inspectUniversalCsv(given);
        if (answer) return answer;
      } catch (error) {
        if (!remembered) remembered = error;
      }
    } else if (!remembered && fallback) {
      throw new Error('CSV inspection is unavailable. Please update Tillerwise.');
    }
    if (remembered) throw remembered;
    return null;
  }

  return freeze({
    offers: (id) => desktop.offers(id) || fallbackOffers(id),
    desktopPresent: desktop.present,
    parseNativeImportSource,
    mergeNativeImportSources: (given) => combined('mergeImportSources', given, null),
    analyzeSw2Integrity: (given) => combined('analyzeSw2Integrity', given, null),
    inspectUniversalCsv,
  });
}
