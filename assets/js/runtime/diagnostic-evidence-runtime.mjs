// Diagnostic evidence: what a page error may carry beyond its summary, reduced to fixed
// vocabularies: classified causes, the core's diagnostic codes, code frames of the page's own
// scripts and a masked sample of a failing CSV file, bounded as a whole.
import { DIAGNOSTIC_DETAIL_POLICY_V1 as POLICY } from '../shared/contracts/diagnostic-detail-policy-v1.mjs';
import SOURCE_FILES, { coreOperations, diagnosticCodes, nativeCommands } from '../shared/contracts/diagnostic-source-files.mjs';

export const MAX_EVIDENCE_CHARS = 3072;
const MAX_STACK_CHARS = 16384;
const MAX_STACK_LINES = 40;
const MAX_FRAMES = 6;
const MAX_CAUSES = 3;
const MAX_DIAGNOSTICS = 6;
const CSV_BYTES = 32768;
const CSV_RECORDS = 18;
const CSV_COLUMNS = 16;

const EVIDENCE = POLICY.technicalEvidence;
const SOURCES = new Set(SOURCE_FILES);
const CORE_CODES = new Set(diagnosticCodes);
const COMMANDS = new Set(nativeCommands);
const OPERATIONS = new Set(coreOperations);
const POLICY_CODES = new Set(POLICY.codes);
const ERROR_TYPES = new Set(POLICY.errorTypes);
const KINDS = new Set(EVIDENCE.kinds);
const FIELDS = new Set(EVIDENCE.fields);
const TYPES = new Set(EVIDENCE.types);
const CELL_KINDS = new Set(EVIDENCE.cellKinds);
const CSV_UNITS = new Set(EVIDENCE.csvUnits);
const COLUMN_NAMES = new Set(EVIDENCE.csvColumns.map((column) => column.name));
const ALIASES = new Map(EVIDENCE.csvColumns.flatMap((column) => column.aliases.map((alias) => [alias, column])));
const DIAGNOSTICS_CODE = new Set([
  'js/runtime/diagnostics-observability-runtime.mjs', 'js/runtime/observability-runtime.mjs', 'js/runtime/diagnostics-surface-runtime.mjs',
  'js/windows/debug/controller.js', 'js/shared/debug-topics.js', 'js/app/open/open-ui-runtime.mjs',
]);
const CODECS = new Set(['unknown', 'h264', 'hevc', 'vp8', 'vp9', 'av1']);
const CAUSE_KEYS = new Set(['kind', 'type', 'field', 'expectedType', 'actualType', 'code', 'command', 'operation']);
const EVIDENCE_KEYS = new Set(['incidentId', 'causes', 'diagnostics', 'frames', 'csv', 'truncated', 'videoPlayback']);
const FRAME_LINE = /\/js\/([A-Za-z0-9_.@/-]+?)(?:[?#][^\s:()]*)?:(\d{1,7}):(\d{1,5})\)?\s*$/;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const INCIDENT = Symbol.for('tillerwise.diagnosticIncidentId');

const text = (value) => (value === undefined || value === null ? '' : String(value));
const isObject = (value) => Boolean(value) && typeof value === 'object' && !Array.isArray(value);
const isIntIn = (value, low, high) => Number.isInteger(value) && value >= low && value <= high;
const only = (value, keys) => isObject(value) && Object.keys(value).every((key) => keys.has(key));

export function validCodeFrame(frame) {
  return only(frame, new Set(['filename', 'lineno', 'colno', 'in_app'])) && typeof frame.filename === 'string'
    && frame.filename.startsWith('app:///') && SOURCES.has(frame.filename.slice(7))
    && isIntIn(frame.lineno, 1, 9999999) && isIntIn(frame.colno, 1, 99999) && frame.in_app === true;
}

export function safeCodeFrames(stack) {
  const lines = text(stack).slice(0, MAX_STACK_CHARS).split('\n').slice(0, MAX_STACK_LINES);
  let frames = [];
  for (const line of lines) {
    const match = FRAME_LINE.exec(line);
    if (!match) continue;
    const path = `js/${match[1]}`;
    if (!SOURCES.has(path) || DIAGNOSTICS_CODE.has(path)) continue;
    const frame = { filename: `app:///${path}`, lineno: Number(match[2]), colno: Number(match[3]), in_app: true };
    if (validCodeFrame(frame)) frames.push(frame);
  }
  const firstOther = frames.findIndex((frame) => frame.filename !== 'app:///js/app.js');
  if (firstOther > 0) frames = frames.slice(firstOther);
  return frames.reverse().slice(-20);
}

// The decoder's type names as the evidence's types.
function typeName(raw) {
  const word = text(raw).toLowerCase().replace(/^(?:an?\s+)/, '').trim();
  if (/^(?:f32|f64|float|floating point|number)/.test(word)) return 'number';
  if (/^(?:[iu](?:8|16|32|64|128|size)|integer)/.test(word)) return 'integer';
  if (word.startsWith('sequence') || word.startsWith('array')) return 'array';
  if (word.startsWith('map') || word.startsWith('object')) return 'object';
  if (word.startsWith('string')) return 'string';
  if (word.startsWith('boolean') || word.startsWith('bool')) return 'boolean';
  if (word.startsWith('null')) return 'null';
  return TYPES.has(word) ? word : undefined;
}

function causeOf(error) {
  const cause = {};
  const message = text(error && error.message !== undefined ? error.message : error).slice(0, MAX_STACK_CHARS);
  const name = error && typeof error.name === 'string' ? error.name : '';
  if (ERROR_TYPES.has(name)) cause.type = name;
  const acl = /Command (\S+) not allowed by ACL/.exec(message);
  const command = error && typeof error.command === 'string' && COMMANDS.has(error.command) ? error.command
    : acl && COMMANDS.has(acl[1]) ? acl[1] : null;
  let match;
  if (command) {
    cause.kind = acl && acl[1] === command ? 'native_command_denied' : 'native_command_failed';
    cause.command = command;
  } else if ((match = /(?:cannot (read|set) propert(?:y|ies) of (null|undefined)|(null|undefined) is not an object)/i.exec(message))) {
    cause.kind = match[1] && match[1].toLowerCase() === 'set' ? 'null_write' : 'null_access';
    cause.actualType = (match[2] || match[3]).toLowerCase();
    if (!cause.type) cause.type = 'TypeError';
    const field = /\b(?:reading|setting|evaluating)\s+['"]?([A-Za-z_$][A-Za-z0-9_$]*)/.exec(message);
    if (field && FIELDS.has(field[1])) cause.field = field[1];
  } else if (/is not a function/.test(message)) {
    cause.kind = 'not_callable';
    if (!cause.type) cause.type = 'TypeError';
  } else if (/is not defined/.test(message)) {
    cause.kind = 'not_defined';
    if (!cause.type) cause.type = 'ReferenceError';
  } else if ((match = /invalid type: ([^,]{1,80}?)(?:\s+`[^`]*`)?,[\s\S]{0,160}?expected ([a-z][a-z0-9 ]{0,40})/.exec(message))
    && typeName(match[1]) && typeName(match[2])) {
    cause.kind = 'schema_type_mismatch';
    cause.actualType = typeName(match[1]);
    cause.expectedType = typeName(match[2]);
  } else if ((match = /missing field [`'"]([^`'"]+)[`'"]/.exec(message))) {
    cause.kind = 'missing_field';
    if (FIELDS.has(match[1])) cause.field = match[1];
  } else if (/failed to fetch|network request failed|networkerror/i.test(message)) {
    cause.kind = 'network';
  } else if (name === 'AbortError') {
    cause.kind = 'canceled';
  }
  const code = error && typeof error.code === 'string' ? error.code : null;
  if (code && (POLICY_CODES.has(code) || CORE_CODES.has(code))) cause.code = code;
  const operation = error && typeof error.operation === 'string' ? error.operation : null;
  if (operation && OPERATIONS.has(operation)) cause.operation = operation;
  return Object.keys(cause).length > 0 ? cause : null;
}

// The error and up to two further errors of its cause chain, each object once.
function chainOf(error) {
  const chain = [];
  let current = error;
  while (current && typeof current === 'object' && chain.length < 3 && !chain.includes(current)) {
    chain.push(current);
    current = current.cause;
  }
  if (chain.length === 0 && error !== undefined && error !== null) chain.push(error);
  return chain;
}

function diagnosticRows(list) {
  const rows = [];
  for (const row of Array.isArray(list) ? list : []) {
    if (rows.length >= MAX_DIAGNOSTICS) break;
    if (!isObject(row) || typeof row.code !== 'string' || (typeof row.message !== 'string' && typeof row.detail !== 'string')) continue;
    rows.push({ code: CORE_CODES.has(row.code) ? row.code : 'unknown', level: row.level === 'warning' ? 'warning' : 'error' });
  }
  return rows;
}

function parsedFrom(message) {
  const source = text(message);
  if (source.length > MAX_STACK_CHARS) return null;
  const start = source.search(/[[{]/);
  if (start < 0) return null;
  try {
    return JSON.parse(source.slice(start));
  } catch {
    return null;
  }
}

function coreDiagnostics(error) {
  let value = error;
  if (!(error && (Array.isArray(error) || Array.isArray(error.diagnostics)))) value = parsedFrom(error && error.message !== undefined ? error.message : error);
  if (!value) return [];
  const list = Array.isArray(value) ? value : Array.isArray(value.diagnostics) ? value.diagnostics : [];
  const rows = [];
  if (isObject(value) && value.contractName === 'TillerwiseCoreSessionHostError' && typeof value.code === 'string') {
    rows.push({ code: CORE_CODES.has(value.code) ? value.code : 'unknown', level: 'error' });
  }
  return [...rows, ...diagnosticRows(list)].slice(0, MAX_DIAGNOSTICS);
}

// CSV records of `source` with `delimiter`: double quotes group, a doubled quote is a quote,
// empty lines are skipped.
function csvRecords(source, delimiter, limit) {
  const records = [];
  let record = [];
  let cell = '';
  let quoted = false;
  let any = false;
  for (let i = 0; i < source.length && records.length < limit; i += 1) {
    const ch = source[i];
    if (quoted) {
      if (ch === '"' && source[i + 1] === '"') {
        cell += '"';
        i += 1;
      } else if (ch === '"') {
        quoted = false;
      } else {
        cell += ch;
      }
    } else if (ch === '"') {
      quoted = true;
      any = true;
    } else if (ch === delimiter) {
      record.push(cell);
      cell = '';
      any = true;
    } else if (ch === '\n' || ch === '\r') {
      if (ch === '\r' && source[i + 1] === '\n') i += 1;
      if (any || cell !== '') {
        record.push(cell);
        records.push(record);
      }
      record = [];
      cell = '';
      any = false;
    } else {
      cell += ch;
    }
  }
  return records;
}

function headerCell(raw) {
  const trimmed = text(raw).replace(/^\uFEFF/, '').trim();
  const unitMatch = /[([]([^()[\]]*)[)\]]\s*$/.exec(trimmed);
  const bare = (unitMatch ? trimmed.slice(0, unitMatch.index) : trimmed).toLowerCase().replace(/[\s_-]+/g, '');
  const column = ALIASES.get(bare) || null;
  let unit = 'unspecified';
  if (unitMatch) {
    const u = unitMatch[1].trim().toLowerCase();
    unit = ['kn', 'kts', 'knots'].includes(u) ? 'kn' : u === 'm/s' ? 'm_s' : u === 'km/h' ? 'km_h'
      : u === 'deg' || u === '°' ? 'deg' : u === 'rad' ? 'rad' : 'unknown';
  }
  return { column, unit };
}

function cellKind(raw, column) {
  const value = text(raw).trim();
  if (value === '') return { kind: 'empty' };
  if (/^[+-]?(?:nan|inf|infinity)$/i.test(value)) return { kind: 'nonfinite' };
  if (/^[+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?$/i.test(value)) {
    const number = Number(value);
    if (column && column.checkRange && (number < column.checkRange[0] || number > column.checkRange[1])) return { kind: 'out_of_range' };
    if (column && column.range) {
      if (number < column.range[0] || number > column.range[1]) return { kind: 'out_of_range' };
      return { kind: 'number', value: Math.round(number * 10) / 10 };
    }
    return { kind: 'numeric_masked' };
  }
  if (/^\d{4}[-/]\d{2}[-/]\d{2}/.test(value)) return { kind: 'date_time_masked' };
  return { kind: 'text_masked' };
}

export function csvDiagnosticSample(importSource) {
  if (!isObject(importSource) || text(importSource.format).toLowerCase() !== 'csv') return null;
  const raw = importSource.bytes;
  let bytes;
  if (raw instanceof Uint8Array) bytes = raw;
  else if (raw instanceof ArrayBuffer) bytes = new Uint8Array(raw);
  else if (typeof raw === 'string') bytes = new TextEncoder().encode(raw);
  else return null;
  const whole = bytes.length <= CSV_BYTES;
  let source = new TextDecoder('utf-8', { fatal: false }).decode(bytes.subarray(0, CSV_BYTES));
  if (whole) source += '\n';
  let best = null;
  for (const [delimiter, char] of [['comma', ','], ['semicolon', ';'], ['tab', '\t']]) {
    const records = csvRecords(source, char, CSV_RECORDS);
    for (let i = 0; i < Math.min(16, records.length - 1); i += 1) {
      const cells = records[i].map(headerCell);
      const known = cells.filter((cell) => cell.column).length;
      if (known >= 2 && (!best || known > best.known)) best = { delimiter, known, cells, header: records[i], row: records[i + 1] };
    }
  }
  if (!best) return null;
  const shown = best.cells.slice(0, CSV_COLUMNS);
  return {
    delimiter: best.delimiter,
    header: shown.map((cell) => (cell.column ? cell.column.name : 'unknown')),
    headerUnits: shown.map((cell) => cell.unit),
    firstRow: best.row.slice(0, CSV_COLUMNS).map((value, i) => cellKind(value, best.cells[i] ? best.cells[i].column : null)),
    headerColumns: Math.min(32768, best.header.length),
    rowColumns: Math.min(32768, Math.max(1, best.row.length)),
    truncated: best.header.length > CSV_COLUMNS || best.row.length > CSV_COLUMNS,
  };
}

function validCsv(csv) {
  const keys = new Set(['delimiter', 'header', 'headerUnits', 'firstRow', 'headerColumns', 'rowColumns', 'truncated']);
  if (!only(csv, keys) || !['comma', 'semicolon', 'tab'].includes(csv.delimiter)) return false;
  if (!Array.isArray(csv.header) || csv.header.length > CSV_COLUMNS || !csv.header.every((h) => h === 'unknown' || COLUMN_NAMES.has(h))) return false;
  if (!Array.isArray(csv.headerUnits) || csv.headerUnits.length !== csv.header.length || !csv.headerUnits.every((u) => CSV_UNITS.has(u))) return false;
  const cellOk = (cell) => only(cell, new Set(['kind', 'value'])) && CELL_KINDS.has(cell.kind)
    && (cell.kind === 'number' ? Number.isFinite(cell.value) : cell.value === undefined);
  if (!Array.isArray(csv.firstRow) || csv.firstRow.length > CSV_COLUMNS || !csv.firstRow.every(cellOk)) return false;
  return isIntIn(csv.headerColumns, 1, 32768) && isIntIn(csv.rowColumns, 1, 32768) && typeof csv.truncated === 'boolean';
}

function videoPlaybackOf(value) {
  if (!isObject(value)) return null;
  const figures = {
    width: value.width, height: value.height, fps: value.fps, codec: value.codec === undefined ? 'unknown' : value.codec,
    totalFrames: value.totalFrames, droppedFrames: value.droppedFrames, windowMs: value.windowMs,
  };
  return validVideo(figures) ? figures : null;
}

function validVideo(v) {
  return only(v, new Set(['width', 'height', 'fps', 'codec', 'totalFrames', 'droppedFrames', 'windowMs']))
    && isIntIn(v.width, 0, 32768) && isIntIn(v.height, 0, 32768) && typeof v.fps === 'number' && v.fps >= 0 && v.fps <= 1000
    && CODECS.has(v.codec) && isIntIn(v.totalFrames, 0, 10000000) && isIntIn(v.droppedFrames, 0, v.totalFrames)
    && isIntIn(v.windowMs, 0, 3600000);
}

function validCause(cause) {
  if (!only(cause, CAUSE_KEYS) || Object.keys(cause).length === 0) return false;
  if (cause.kind !== undefined && !KINDS.has(cause.kind)) return false;
  if (cause.type !== undefined && !ERROR_TYPES.has(cause.type)) return false;
  if (cause.field !== undefined && !FIELDS.has(cause.field)) return false;
  for (const key of ['expectedType', 'actualType']) if (cause[key] !== undefined && !TYPES.has(cause[key])) return false;
  if (cause.code !== undefined && !POLICY_CODES.has(cause.code) && !CORE_CODES.has(cause.code)) return false;
  if (cause.command !== undefined && !COMMANDS.has(cause.command)) return false;
  if (cause.operation !== undefined && !OPERATIONS.has(cause.operation)) return false;
  return true;
}

export function validDiagnosticEvidence(evidence) {
  if (!only(evidence, EVIDENCE_KEYS) || Object.keys(evidence).length === 0) return false;
  let size;
  try {
    size = JSON.stringify(evidence).length;
  } catch {
    return false;
  }
  if (size > MAX_EVIDENCE_CHARS) return false;
  const e = evidence;
  if (e.incidentId !== undefined && (typeof e.incidentId !== 'string' || !UUID_V4.test(e.incidentId))) return false;
  if (e.causes !== undefined && !(Array.isArray(e.causes) && e.causes.length >= 1 && e.causes.length <= MAX_CAUSES && e.causes.every(validCause))) return false;
  if (e.diagnostics !== undefined && !(Array.isArray(e.diagnostics) && e.diagnostics.length >= 1 && e.diagnostics.length <= MAX_DIAGNOSTICS
    && e.diagnostics.every((row) => only(row, new Set(['code', 'level'])) && (row.code === 'unknown' || CORE_CODES.has(row.code))
      && (row.level === 'error' || row.level === 'warning')))) return false;
  if (e.frames !== undefined && !(Array.isArray(e.frames) && e.frames.length >= 1 && e.frames.length <= MAX_FRAMES && e.frames.every(validCodeFrame))) return false;
  if (e.csv !== undefined && !validCsv(e.csv)) return false;
  if (e.truncated !== undefined && e.truncated !== true) return false;
  if (e.videoPlayback !== undefined && !validVideo(e.videoPlayback)) return false;
  return true;
}

function randomUuid() {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  if (crypto && typeof crypto.getRandomValues === 'function') crypto.getRandomValues(bytes);
  else for (let i = 0; i < 16; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// One identifier for every error object of the chain, reusing one already given.
function incidentIdOf(chain) {
  const existing = chain.map((error) => error[INCIDENT]).find((id) => typeof id === 'string' && UUID_V4.test(id));
  const id = existing || randomUuid();
  for (const error of chain) {
    try {
      if (!Object.prototype.hasOwnProperty.call(error, INCIDENT)) Object.defineProperty(error, INCIDENT, { value: id, enumerable: false });
    } catch {
      // a frozen error keeps no identifier
    }
  }
  return id;
}

export function diagnosticEvidence({ error, message, stack, importSource } = {}) {
  const chain = chainOf(error === undefined || error === null ? (message === undefined ? undefined : { message }) : error);
  const objects = chain.filter((item) => item && typeof item === 'object');
  const evidence = {};
  if (objects.length > 0) evidence.incidentId = incidentIdOf(objects);
  const causes = chain.map(causeOf).filter(Boolean).slice(0, MAX_CAUSES);
  if (causes.length > 0) evidence.causes = causes;
  for (const item of chain) {
    const rows = coreDiagnostics(item);
    if (rows.length > 0) {
      evidence.diagnostics = rows;
      break;
    }
  }
  let frames = [];
  for (const item of objects) {
    const found = safeCodeFrames(item.stack);
    if (found.length > 0) frames = found;
  }
  if (frames.length === 0) frames = safeCodeFrames(stack);
  if (frames.length > 0) evidence.frames = frames.slice(-MAX_FRAMES);
  const csv = csvDiagnosticSample(importSource);
  if (csv) evidence.csv = csv;
  const video = objects.map((item) => videoPlaybackOf(item.videoPlayback)).find(Boolean);
  if (video) evidence.videoPlayback = video;
  const size = () => JSON.stringify(evidence).length;
  if (size() > MAX_EVIDENCE_CHARS) {
    evidence.truncated = true;
    delete evidence.csv;
    while (size() > MAX_EVIDENCE_CHARS && evidence.frames && evidence.frames.length > 1) evidence.frames.shift();
    while (size() > MAX_EVIDENCE_CHARS && evidence.diagnostics && evidence.diagnostics.length > 1) evidence.diagnostics.pop();
  }
  if (Object.keys(evidence).length === 0 || (Object.keys(evidence).length === 1 && evidence.incidentId)) return undefined;
  return validDiagnosticEvidence(evidence) ? evidence : undefined;
}

const SUMMARIES = Object.freeze({
  null_access: (c) => `${c.actualType || 'null'} value is not an object`,
  null_write: (c) => `cannot set properties of ${c.actualType || 'null'}`,
  not_callable: () => 'value is not a function',
  not_defined: () => 'value is not defined',
  schema_type_mismatch: (c) => `invalid type ${c.actualType} expected ${c.expectedType}`,
  missing_field: () => 'missing required field',
  network: () => 'network request failed',
  native_command_denied: () => 'native command denied',
  native_command_failed: () => 'native command failed',
  canceled: () => 'operation canceled',
});

export function evidenceSummary(evidence) {
  if (!isObject(evidence)) return null;
  if (evidence.videoPlayback) return 'video error';
  const causes = Array.isArray(evidence.causes) ? evidence.causes : [];
  if ((Array.isArray(evidence.diagnostics) && evidence.diagnostics.length > 0) || causes.some((c) => c && CORE_CODES.has(c.code))) {
    return 'core diagnostic failure';
  }
  const cause = causes.find((c) => c && c.kind === 'native_command_denied') || causes.find((c) => c && c.kind);
  return cause && SUMMARIES[cause.kind] ? SUMMARIES[cause.kind](cause) : null;
}
