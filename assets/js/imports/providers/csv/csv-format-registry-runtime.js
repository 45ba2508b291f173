// The page's CSV format registry: the text preview of a CSV file, its header and comment
// preamble, and the recorder it comes from (detectFromBuffer). It only chooses which native
// reader runs; the readers re-check their own signatures.

import { cleanCsvHeader, splitCsvLine as defaultSplitCsvLine } from '../../../shared/import-normalization-runtime.js';
import { defaultCleanCsvHeader } from './csv-format-signature-runtime.js';

const DEFAULT_MAX_BYTES = 65536;

export { defaultSplitCsvLine };

// ",", ";" and TAB in that order; a later candidate wins only with strictly more fields.
export function detectCsvDelimiter(line, splitLine = defaultSplitCsvLine) {
  let best = ',';
  let bestCount = 0;
  for (const candidate of [',', ';', '\t']) {
    const count = splitLine(line, candidate).length;
    if (count > bestCount) {
      best = candidate;
      bestCount = count;
    }
  }
  return best;
}

export const CSV_TEXT_ENCODING_MESSAGE = 'Convert this file to UTF-8 or UTF-16.';

// The bytes as a Uint8Array view, or null.
function byteView(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return null;
}

// The universal CSV reader's text rule checked on the detection's bytes only: a UTF-16 byte order
// mark (the reader checks the rest), or UTF-8 up to the end of the preview, where a cut sequence
// is no fault while the file goes on. Answers the refusal, or the empty text.
export function csvPreviewEncodingFault(bytes, maxBytes = DEFAULT_MAX_BYTES) {
  const view = byteView(bytes);
  if (!view) return '';
  if (view.length >= 2 && ((view[0] === 0xFF && view[1] === 0xFE) || (view[0] === 0xFE && view[1] === 0xFF))) return '';
  const head = view.subarray(0, Math.max(0, maxBytes));
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(head, { stream: head.length < view.length });
    return '';
  } catch {
    return CSV_TEXT_ENCODING_MESSAGE;
  }
}

export function decodeCsvPreview(bytes, maxBytes = DEFAULT_MAX_BYTES) {
  const view = byteView(bytes);
  if (!view) return '';
  try {
    // A cut multi-byte sequence at the end of the preview is dropped, not an error.
    return new TextDecoder('utf-8', { fatal: false }).decode(view.subarray(0, Math.max(0, maxBytes)));
  } catch {
    return '';
  }
}

// The lines of a preview; the last preview's lines are kept, as one detection reads them a few
// times (callers only read them).
let linesOfText = '';
let linesOfLast = [''];
const splitLines = (text) => {
  const whole = String(text || '');
  if (whole !== linesOfText) {
    linesOfText = whole;
    linesOfLast = whole.split('\n').map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  }
  return linesOfLast;
};

export function extractHeaderFromPreviewText(text) {
  const lines = splitLines(text);
  let i = 0;
  while (i < lines.length && lines[i].trim().startsWith('#')) i += 1;
  while (i < lines.length && lines[i].trim() === '') i += 1;
  if (i >= lines.length) return null;
  return { line: lines[i], index: i };
}

export function extractCommentPreambleFromPreviewText(text) {
  const out = {};
  for (const line of splitLines(text)) {
    if (line.trim() === '') continue;
    if (!line.trim().startsWith('#')) break;
    const match = /^\s*#\s*([^:]*?)\s*:\s*(.*?)\s*$/.exec(line);
    if (!match || match[2] === '') continue;
    const key = match[1];
    const value = match[2];
    const lower = key.toLowerCase();
    const set = (name, v) => {
      if (!Object.prototype.hasOwnProperty.call(out, name)) out[name] = v;
    };
    if (lower === 'source') set('sourceTag', value);
    if (key === 'Type') set('typeTag', value);
    if (key === 'FormatVersion') set('formatVersion', value);
    if (lower === 'team') set('teamName', value);
    if (lower === 'class') set('sailingClass', value);
    if (lower === 'boatno') {
      set('boatNo', value);
      const number = Number(value);
      if (Number.isInteger(number) && number >= 1 && number <= Number.MAX_SAFE_INTEGER) set('boatNumber', number);
    }
  }
  return out;
}

const WAKELOGGER_IDS = new Set(['wakelogger2-csv', 'wakelogger-android-csv', 'wakelogger-csv']);

export function createCsvFormatRegistryRuntime(options = {}) {
  const signatures = options.signatureRuntime;
  if (!signatures || typeof signatures.classifyRawHeaders !== 'function') {
    throw new Error('CSV Format Registry requires the canonical CSV Format Signature runtime');
  }
  const expedition = options.expeditionSignature && typeof options.expeditionSignature.detect === 'function'
    ? options.expeditionSignature : null;
  const commaSplitter = typeof options.splitCsvLine === 'function' ? options.splitCsvLine : null;
  const split = (line, delimiter) => (delimiter === ',' && commaSplitter ? commaSplitter(line) : defaultSplitCsvLine(line, delimiter));
  const { PROVIDERS } = signatures;
  const clean = signatures.cleanCsvHeader;
  // With the default splitter and cleaning, a field cleans to a text holding a word of letters
  // only where the preview, lowercased and without its quotes, holds that word: a preview
  // without it is not walked line by line.
  const wordsKept = (commaSplitter === null || commaSplitter === defaultSplitCsvLine)
    && (clean === defaultCleanCsvHeader || clean === cleanCsvHeader);
  let plainOfText = null;
  let plainOfLast = '';
  const mayHoldWords = (text, words) => {
    if (!wordsKept) return true;
    if (text !== plainOfText) {
      plainOfText = text;
      plainOfLast = text.toLowerCase().replaceAll('"', '');
    }
    return words.every((word) => plainOfLast.includes(word));
  };

  function fieldsOf(line) {
    const delimiter = detectCsvDelimiter(line, split);
    return { delimiter, fields: split(line, delimiter).map((field) => field.trim()) };
  }

  function walkDataLines(text, visit) {
    const lines = splitLines(text);
    for (let index = 0; index < lines.length; index += 1) {
      const trimmed = lines[index].trim();
      if (trimmed === '' || trimmed.startsWith('#')) continue;
      const found = visit(lines[index], index);
      if (found) return found;
    }
    return null;
  }

  function findRaceBoxHeaderFromText(text) {
    if (!mayHoldWords(String(text || ''), ['racebox'])) return null;
    let seen = false;
    return walkDataLines(text, (line, index) => {
      const { fields } = fieldsOf(line);
      if (fields.some((field) => clean(field).startsWith('racebox'))) {
        seen = true;
        return null;
      }
      if (!seen) return null;
      const columns = signatures.normalizeCsvColumns(fields);
      if (!columns.some((c) => c.includes('latitude') || c === 'lat')) return null;
      return signatures.resultForProvider(PROVIDERS.racebox, {
        type: 'csv', confidence: 0.9, columns, rawHeaders: fields, headerLineIndex: index,
        diagnostics: { skippedPreambleRows: index },
      });
    });
  }

  function findHistoricalTf35HeaderFromText(text, fileName) {
    if (!mayHoldWords(String(text || ''), ['rmc', 'latitude'])) return null;
    return walkDataLines(text, (line, index) => {
      const { delimiter, fields } = fieldsOf(line);
      if (!fields.map(clean).includes('es_in_gps_rmc_latitude')) return null;
      const classified = signatures.classifyRawHeaders(fields, { fileName });
      if (classified.id !== PROVIDERS.tf35.id) return null;
      return {
        ...classified, type: 'csv', rawHeaders: fields, headerLineIndex: index,
        diagnostics: { skippedPreambleRows: index, delimiter, historicalAndroidTf35: true },
      };
    });
  }

  function detectFromText(text, fileName) {
    const preview = String(text === undefined || text === null ? '' : text);
    if (expedition) {
      const answer = expedition.detect(preview, fileName);
      if (answer) {
        const subtype = answer && typeof answer === 'object' && answer.subtype ? answer.subtype : PROVIDERS.expedition.subtype;
        return signatures.resultForProvider({ ...PROVIDERS.expedition, subtype }, {
          type: 'csv', confidence: 0.95, columns: [], rawHeaders: [], headerLineIndex: 0,
          version: answer && typeof answer === 'object' ? answer.version : undefined,
          diagnostics: { expeditionSignature: answer },
        });
      }
    }
    const raceBox = findRaceBoxHeaderFromText(preview);
    if (raceBox) return raceBox;
    const tf35 = findHistoricalTf35HeaderFromText(preview, fileName);
    if (tf35) return tf35;
    const header = extractHeaderFromPreviewText(preview);
    if (!header) {
      return signatures.resultForProvider(PROVIDERS.empty, {
        type: 'csv', confidence: 0.2, columns: [], rawHeaders: [], headerLineIndex: -1, diagnostics: {},
      });
    }
    const { delimiter, fields } = fieldsOf(header.line);
    const preamble = extractCommentPreambleFromPreviewText(preview);
    const firstLine = splitLines(preview).find((line) => line.trim() !== '');
    const sailRacerSignature = Boolean(firstLine && firstLine.trim().toLowerCase().startsWith('#trackee'));
    const classified = signatures.classifyRawHeaders(fields, {
      fileName, rawHeaders: fields, sourceTag: preamble.sourceTag, typeTag: preamble.typeTag, formatVersion: preamble.formatVersion,
      sailRacerSignature,
    });
    const diagnostics = { ...(classified.diagnostics || {}), delimiter };
    if (preamble.sourceTag !== undefined) diagnostics.sourceTag = preamble.sourceTag;
    if (preamble.typeTag !== undefined) diagnostics.typeTag = preamble.typeTag;
    if (preamble.formatVersion !== undefined) diagnostics.formatVersion = preamble.formatVersion;
    if (classified.id === 'wakelogger2-csv' && preamble.formatVersion !== '1') {
      diagnostics.unsupportedFormatVersion = preamble.formatVersion === undefined ? 'missing' : preamble.formatVersion;
      diagnostics.supportedFormatVersion = '1';
    }
    const result = { ...classified, type: 'csv', rawHeaders: fields, headerLineIndex: header.index, diagnostics };
    if (WAKELOGGER_IDS.has(classified.id)) {
      result.sourceMetadata = {
        teamName: preamble.teamName === undefined ? null : preamble.teamName,
        boatNo: preamble.boatNo === undefined ? null : preamble.boatNo,
        boatNumber: preamble.boatNumber === undefined ? null : preamble.boatNumber,
        sailingClass: preamble.sailingClass === undefined ? null : preamble.sailingClass,
      };
    }
    return result;
  }

  function detectFromBuffer(bytes, fileName, opts = {}) {
    const maxBytes = Number.isFinite(opts.maxBytes) && opts.maxBytes > 0 ? opts.maxBytes : DEFAULT_MAX_BYTES;
    return detectFromText(decodeCsvPreview(bytes, maxBytes), fileName);
  }

  return Object.freeze({
    detectFromBuffer,
    detectFromText,
    decodeCsvPreview,
    classifyCsvColumns: (fields, opts) => signatures.classifyRawHeaders(fields, opts),
    classifyRawHeaders: signatures.classifyRawHeaders,
    normalizeCsvColumns: signatures.normalizeCsvColumns,
    extractHeaderFromPreviewText,
    extractCommentPreambleFromPreviewText,
    detectCsvDelimiter: (line) => detectCsvDelimiter(line, split),
    findRaceBoxHeaderFromText,
    findHistoricalTf35HeaderFromText,
    providerForSubtype: signatures.providerForSubtype,
    resultForProvider: signatures.resultForProvider,
    PROVIDERS,
  });
}

let sharedRegistry = null;
// One registry over the default signature module, for callers that need no injection.
export async function defaultCsvFormatRegistry() {
  if (!sharedRegistry) {
    const { createCsvFormatSignatureRuntime } = await import('./csv-format-signature-runtime.js');
    const { createExpeditionCsvRuntime } = await import('./expedition-csv-runtime.js');
    const signatureRuntime = createCsvFormatSignatureRuntime();
    sharedRegistry = createCsvFormatRegistryRuntime({
      signatureRuntime,
      expeditionSignature: createExpeditionCsvRuntime({ cleanCsvHeader: signatureRuntime.cleanCsvHeader, splitCsvLine: defaultSplitCsvLine }),
    });
  }
  return sharedRegistry;
}
