// The races of an imported SailGP recording: the equipment and event helpers of SailGP imports,
// the equipment configuration read from a log's metadata, and the CSV race import that runs the
// leg race planner over one log's columns and turns the fleet races into race ranges and the
// SailGP catalogue payload.

import { cleanCsvHeader, splitCsvLine } from '../../../shared/import-normalization-runtime.js';
import { createSailGpLegRaceCutPlanner } from './leg-race-cut-planner.js';
import { parseTelemetryTime } from './telemetry-adapters.js';
import { buildSailGpMetadataFields } from '../../metadata/import-metadata-shared-runtime.js';

const text = (value) => (value === undefined || value === null ? '' : String(value));
const finite = (value) => (value === null || value === undefined || value === '' ? NaN : Number(value));

export function titleCase(value) {
  return text(value).trim().toLowerCase().replace(/[_\s]+/g, ' ').replace(/(^|[\s-])(\p{L})/gu, (m, lead, letter) => lead + letter.toUpperCase());
}

const WING_TYPES = Object.freeze({ 9: 'HAW', 11: 'APW', 15: 'LAW', 143: 'LAW2' });
const BOARD_TYPES = Object.freeze({ 1: 'LAB', 2: 'HSB', 3: 'HSB2', 4: 'LAB2' });
const RUDDER_TYPES = Object.freeze({ 1: 'LARW', 2: 'HSRW', 3: 'HSRW2', 4: 'LARW2' });

export function createSailGpConfigRuntimeUtils() {
  const typeOf = (table, prefix) => (value) => {
    const n = Math.round(finite(value));
    if (!Number.isFinite(n)) return null;
    return table[n] || `${prefix}${n}`;
  };
  const wingType = typeOf(WING_TYPES, 'Wing');
  const boardType = typeOf(BOARD_TYPES, 'Db');
  const rudderType = typeOf(RUDDER_TYPES, 'Rud');
  // A configuration or performance polar id of four or more "_" parts: the last four are the
  // polar number and the wing, board and rudder types.
  function parsePolarId(id) {
    const parts = text(id).trim().split('_').filter((p) => p !== '');
    if (parts.length < 4) return null;
    const [polarNumber, wing, board, rudder] = parts.slice(-4);
    return { polarNumber, wingType: wing, boardType: board, rudderType: rudder };
  }
  function equipmentFromMeta(meta = {}) {
    const m = meta || {};
    const fromId = parsePolarId(m.sailGpConfigId) || parsePolarId(m.sailGpPerformancePolarId);
    const wingNumber = [m.sailGpWingConfigNumber, m.wingConfigNumber, m.wingConfig].map(finite).find(Number.isFinite);
    const boardNumber = finite(m.sailGpBoardSelectionNumber);
    const rudderNumber = finite(m.sailGpRudderSelectionNumber);
    return {
      configId: text(m.sailGpConfigId) || null,
      polarNumber: fromId ? fromId.polarNumber : text(m.sailGpPolarNumber) || null,
      wingSelectionNumber: Number.isFinite(wingNumber) ? wingNumber : null,
      boardSelectionNumber: Number.isFinite(boardNumber) ? boardNumber : null,
      rudderSelectionNumber: Number.isFinite(rudderNumber) ? rudderNumber : null,
      wingType: fromId ? fromId.wingType : (Number.isFinite(wingNumber) ? wingType(wingNumber) : null),
      boardType: fromId ? fromId.boardType : (Number.isFinite(boardNumber) ? boardType(boardNumber) : null),
      rudderType: fromId ? fromId.rudderType : (Number.isFinite(rudderNumber) ? rudderType(rudderNumber) : null),
    };
  }
  return Object.freeze({ wingType, boardType, rudderType, parsePolarId, equipmentFromMeta });
}

export function createSailGpImportRuntimeUtils() {
  // "Wing: w, Rud: r, Db: d" from the first rows that carry the three selections (wing 0: not
  // seen yet, -1 unknown; board and rudder -1 when unknown); null without a wing column.
  function equipmentComment(columns, rowCount) {
    const wing = columns.wing_config_unk || columns.wing_sel || null;
    const board = columns.md4_sel_db_unk || null;
    const rudder = columns.md4_sel_rud_unk || null;
    if (!wing && !board && !rudder) return null;
    let w = 0;
    let b = -1;
    let r = -1;
    for (let i = 0; i < rowCount; i += 1) {
      const wv = wing ? finite(wing[i]) : NaN;
      const bv = board ? finite(board[i]) : NaN;
      const rv = rudder ? finite(rudder[i]) : NaN;
      if (Number.isFinite(wv) && w === 0 && wv !== 0) w = Math.round(wv);
      if (Number.isFinite(bv) && b === -1) b = Math.round(bv);
      if (Number.isFinite(rv) && r === -1) r = Math.round(rv);
      if (w !== 0 && b !== -1 && r !== -1) break;
    }
    if (w === 0 && !wing) w = -1;
    return `Wing: ${w}, Rud: ${r}, Db: ${b}`;
  }
  // The import comments with the equipment line first.
  function commentsWithEquipment(comment, existing) {
    const rest = text(existing).split(/\r?\n/).filter((line) => line.trim() !== '' && !/^Wing: /.test(line));
    return comment ? [comment, ...rest].join('\n') : rest.join('\n');
  }
  // "SailGP" followed by the year and the venue, each when known.
  function eventName({ firstTs, sessionId, venue } = {}) {
    let year = null;
    const t = finite(firstTs);
    if (Number.isFinite(t)) {
      const y = new Date(t).getUTCFullYear();
      if (y >= 2000 && y <= 2100) year = y;
    }
    if (year === null) {
      const m = /(20\d\d)/.exec(text(sessionId));
      if (m) year = Number(m[1]);
    }
    return ['SailGP', year, titleCase(venue)].filter((part) => part !== null && part !== '').join(' ');
  }
  return Object.freeze({ equipmentComment, commentsWithEquipment, eventName, titleCase });
}

const TIME_COLUMNS = ['ts', 'timestamp', 'time', 'datetime', 'date_time', 'utc', 'time_utc'];
const PLANNER_COLUMNS = new Set(['sailgp_leg', 'trk_leg_num_unk', 'trk_leg_num', 'sailgp_race', 'trk_race_num_unk', 'trk_race_num',
  'wing_config_unk', 'wing_sel', 'md4_sel_db_unk', 'md4_sel_rud_unk']);

// Whether a line is empty or blank (any white space `trim` removes).
const blankLine = (line) => {
  if (line.length === 0) return true;
  const c = line.charCodeAt(0);
  return (c <= 32 || c >= 128) && line.trim() === '';
};

// Exact powers of ten: a decimal of at most 15 digits divided by one is the correctly rounded
// value `Number` gives its text.
const POWERS_OF_TEN = Array.from({ length: 23 }, (_, k) => 10 ** k);
const MAX_FAST_DIGITS = 15;

// The cells of one line (a string): null for a blank or comment line; a line with a quote is
// split as CSV, any other at its commas, of which only the wanted fields are cut out.
function lineCells(line, needed, last, cut) {
  if (blankLine(line) || line.charCodeAt(0) === 35) return null;
  if (line.indexOf('"') >= 0) return splitCsvLine(line);
  let from = 0;
  for (let k = 0; k <= last; k += 1) {
    if (from < 0) {
      cut[k] = undefined;
      continue;
    }
    const comma = line.indexOf(',', from);
    if (needed[k] === 1) cut[k] = comma < 0 ? line.slice(from) : line.slice(from, comma);
    from = comma < 0 ? -1 : comma + 1;
  }
  return cut;
}

const numberCell = (value) => {
  const raw = (value ?? '').trim();
  return raw === '' ? NaN : Number(raw);
};

// One row of text cells: its time and each wanted column's number.
function pushCells({ columns, timeAt, targets }, fields) {
  columns.ts.push(parseTelemetryTime(fields[timeAt] ?? ''));
  for (let w = 0; w < targets.length; w += 1) targets[w][0].push(numberCell(fields[targets[w][1]]));
}

// The end of a line of `bytes` from `from` whose "\n" is at `end` (-1: none): before a "\r" there.
const lineEndOf = (bytes, from, end) => (end < 0 ? bytes.length : (end > from && bytes[end - 1] === 13 ? end - 1 : end));

// The first quote of `bytes` at or after `from` (their length when none).
function quoteFrom(bytes, from) {
  const q = bytes.indexOf(34, from);
  return q < 0 ? bytes.length : q;
}

// The columns of a header line (a string): {columns, timeAt, targets, needed, last}, or the
// answer itself ({columns, rowCount}) when the header names no time column.
function raceColumnsLayout(headerLine) {
  const header = splitCsvLine(headerLine).map(cleanCsvHeader);
  const timeAt = TIME_COLUMNS.map((name) => header.indexOf(name)).find((i) => i >= 0);
  const wanted = header.map((name, i) => (PLANNER_COLUMNS.has(name) ? [name, i] : null)).filter(Boolean);
  const columns = { ts: [] };
  for (const [name] of wanted) columns[name] = [];
  if (timeAt === undefined) return { answer: { columns: {}, rowCount: 0 } };
  const targets = wanted.map(([name, index]) => [columns[name], index]);
  const last = Math.max(timeAt, ...wanted.map(([, index]) => index));
  const needed = new Uint8Array(last + 1);
  needed[timeAt] = 1;
  for (const [, index] of wanted) needed[index] = 1;
  return { columns, timeAt, targets, needed, last };
}

// A cell's number from its bytes [from, to): a plain decimal of at most 15 digits read there,
// anything else as `Number` reads its trimmed text.
function numberOfBytes(bytes, from, to, decoder) {
  let i = from;
  const sign = bytes[i];
  if (sign === 45 || sign === 43) i += 1;
  let value = 0;
  let digits = 0;
  let scale = 0;
  while (i < to && bytes[i] >= 48 && bytes[i] <= 57) {
    value = value * 10 + (bytes[i] - 48);
    digits += 1;
    i += 1;
  }
  if (i < to && bytes[i] === 46) {
    i += 1;
    while (i < to && bytes[i] >= 48 && bytes[i] <= 57) {
      value = value * 10 + (bytes[i] - 48);
      digits += 1;
      scale += 1;
      i += 1;
    }
  }
  if (i !== to || digits === 0 || digits > MAX_FAST_DIGITS) return numberCell(decoder.decode(bytes.subarray(from, to)));
  if (scale > 0) value /= POWERS_OF_TEN[scale];
  return sign === 45 ? -value : value;
}

const twoDigits = (bytes, i) => (bytes[i] - 48) * 10 + bytes[i + 1] - 48;

// Whether bytes [from, to) are "YYYY-MM-DD hh:mm:ss" (or "T" between), with an optional fraction.
function isPlainDateTime(bytes, from, to) {
  const n = to - from;
  if (n < 19 || n > 29 || (n > 19 && (n === 20 || bytes[from + 19] !== 46))) return false;
  if (bytes[from + 4] !== 45 || bytes[from + 7] !== 45 || (bytes[from + 10] !== 32 && bytes[from + 10] !== 84)
    || bytes[from + 13] !== 58 || bytes[from + 16] !== 58) return false;
  for (let k = 0; k < n; k += 1) {
    if (k === 4 || k === 7 || k === 10 || k === 13 || k === 16 || k === 19) continue;
    const c = bytes[from + k];
    if (c < 48 || c > 57) return false;
  }
  return true;
}

// The time, leg, race and equipment columns of a SailGP CSV (the rest is left to the native import).
// Lines end at "\n" or "\r\n"; a line with a quote is split as CSV, any other at its commas, of
// which only the wanted fields are cut out. Bytes are read as UTF-8 where they are not plain
// ASCII; the common cells (plain decimals, "YYYY-MM-DD hh:mm:ss.f" times) are read from the bytes
// as `Number` and `parseTelemetryTime` read their text.
export function readSailGpCsvRaceColumns(input) {
  if (typeof input === 'string') return readRaceColumnsOfText(input);
  if (input !== undefined && !ArrayBuffer.isView(input) && !(input instanceof ArrayBuffer)) throw new TypeError('A SailGP CSV is read from its text or bytes');
  const bytes = ArrayBuffer.isView(input) ? new Uint8Array(input.buffer, input.byteOffset, input.byteLength) : new Uint8Array(input || 0);
  const length = bytes.length;
  // Each line or field decoded alone reads as in the whole text: no UTF-8 sequence holds a line
  // end or a comma, and the byte order mark is dropped at the start only.
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  let at = length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? 3 : 0;
  let headerLine = null;
  while (at <= length && headerLine === null) {
    const end = bytes.indexOf(10, at);
    const line = decoder.decode(bytes.subarray(at, lineEndOf(bytes, at, end)));
    at = end < 0 ? length + 1 : end + 1;
    if (line.trim() !== '' && !line.startsWith('#')) headerLine = line;
  }
  if (headerLine === null) return { columns: { ts: [] }, rowCount: 0 };
  const layout = raceColumnsLayout(headerLine);
  if (layout.answer) return layout.answer;
  const { columns, timeAt, targets, needed, last } = layout;
  const ts = columns.ts;
  const starts = new Int32Array(last + 1);
  const ends = new Int32Array(last + 1);
  const cut = new Array(last + 1);
  let dayKey = -1;
  let dayMs = 0;
  let quoteAt = -1;
  while (at <= length) {
    const from = at;
    const first = bytes[from];
    if (from === length || first === 10 || first === 35 || first === 13 || first <= 32 || first >= 128 || quoteAt === from) {
      // A blank, comment or unusual line: read as text (past the end, an empty line).
      const end = bytes.indexOf(10, from);
      const to = lineEndOf(bytes, from, end);
      at = end < 0 ? length + 1 : end + 1;
      if (to === from || first === 35) continue;
      if (quoteAt < from) quoteAt = quoteFrom(bytes, from);
      const fields = lineCells(decoder.decode(bytes.subarray(from, to)), needed, last, cut);
      if (fields !== null) pushCells(layout, fields);
      continue;
    }
    // The wanted fields' bytes (-1 past the line's last field), cut at the commas up to the last
    // wanted one; `wide` where one is not ASCII. The line ends at the first "\n" after them.
    let start = from;
    let wide = false;
    let stop = -1;
    for (let k = 0; k <= last; k += 1) {
      if (start < 0) {
        starts[k] = -1;
        continue;
      }
      let i = start;
      let c = bytes[i];
      if (needed[k] === 1) {
        while (i < length && c !== 44 && c !== 10) {
          if (c >= 128) wide = true;
          c = bytes[++i];
        }
      } else {
        while (i < length && c !== 44 && c !== 10) c = bytes[++i];
      }
      starts[k] = start;
      ends[k] = i;
      if (i < length && c === 44) {
        start = i + 1;
      } else {
        stop = i;
        start = -1;
      }
    }
    const end = stop >= 0 ? (stop < length ? stop : -1) : bytes.indexOf(10, start);
    const to = lineEndOf(bytes, from, end);
    at = end < 0 ? length + 1 : end + 1;
    // A last field that ran to the line's end ends before its "\r".
    if (stop >= 0) for (let k = 0; k <= last; k += 1) if (ends[k] > to) ends[k] = to;
    if (quoteAt < from) quoteAt = quoteFrom(bytes, from);
    if (quoteAt < to) {
      pushCells(layout, lineCells(decoder.decode(bytes.subarray(from, to)), needed, last, cut));
      continue;
    }
    if (wide) {
      for (let k = 0; k <= last; k += 1) cut[k] = starts[k] < 0 || needed[k] !== 1 ? undefined : decoder.decode(bytes.subarray(starts[k], ends[k]));
      pushCells(layout, cut);
      continue;
    }
    const timeFrom = starts[timeAt];
    const timeTo = ends[timeAt];
    if (timeFrom < 0) {
      ts.push(NaN);
    } else if (isPlainDateTime(bytes, timeFrom, timeTo)) {
      // As `parseTelemetryTime` reads it: UTC, the day's start, then the time and each digit of its fraction.
      const key = twoDigits(bytes, timeFrom) * 1000000 + twoDigits(bytes, timeFrom + 2) * 10000 + twoDigits(bytes, timeFrom + 5) * 100 + twoDigits(bytes, timeFrom + 8);
      if (key !== dayKey) {
        dayMs = Date.UTC(twoDigits(bytes, timeFrom) * 100 + twoDigits(bytes, timeFrom + 2), twoDigits(bytes, timeFrom + 5) - 1, twoDigits(bytes, timeFrom + 8));
        dayKey = key;
      }
      let ms = dayMs + ((twoDigits(bytes, timeFrom + 11) * 60 + twoDigits(bytes, timeFrom + 14)) * 60 + twoDigits(bytes, timeFrom + 17)) * 1000;
      let scale = 100;
      for (let i = timeFrom + 20; i < timeTo; i += 1) {
        ms += (bytes[i] - 48) * scale;
        scale /= 10;
      }
      ts.push(Number.isFinite(ms) ? ms : NaN);
    } else {
      ts.push(parseTelemetryTime(decoder.decode(bytes.subarray(timeFrom, timeTo))));
    }
    for (let w = 0; w < targets.length; w += 1) {
      const k = targets[w][1];
      targets[w][0].push(starts[k] < 0 ? NaN : numberOfBytes(bytes, starts[k], ends[k], decoder));
    }
  }
  return { columns, rowCount: ts.length };
}

// The same columns of a CSV's text.
function readRaceColumnsOfText(body) {
  const length = body.length;
  let at = 0;
  const nextLine = () => {
    const end = body.indexOf('\n', at);
    if (end < 0) {
      const line = body.slice(at);
      at = length + 1;
      return line;
    }
    const line = body.slice(at, end > at && body.charCodeAt(end - 1) === 13 ? end - 1 : end);
    at = end + 1;
    return line;
  };
  let headerLine = null;
  while (at <= length) {
    const line = nextLine();
    if (line.trim() !== '' && !line.startsWith('#')) {
      headerLine = line;
      break;
    }
  }
  if (headerLine === null) return { columns: { ts: [] }, rowCount: 0 };
  const layout = raceColumnsLayout(headerLine);
  if (layout.answer) return layout.answer;
  const { columns, needed, last } = layout;
  const cut = new Array(last + 1);
  while (at <= length) {
    const fields = lineCells(nextLine(), needed, last, cut);
    if (fields) pushCells(layout, fields);
  }
  return { columns, rowCount: columns.ts.length };
}

export function createSailGpCsvRaceImportRuntime({ planner = createSailGpLegRaceCutPlanner(), utils = createSailGpImportRuntimeUtils(), config = createSailGpConfigRuntimeUtils() } = {}) {
  // The plan of one log's columns ({columns, rowCount}) with its metadata.
  const entryOf = ({ logId, columns, rowCount, meta = {} }) => ({
    logId, columns, rowCount, logName: meta.logName, headerTitle: meta.headerTitle, teamName: meta.teamName, timeZone: meta.timeZone || 'UTC',
    eventName: meta.eventName, venueName: meta.venueName, sailGpVenue: meta.sailGpVenue,
  });
  const planLog = (log) => planner.buildRaceCutPlanForEntries([entryOf(log)]);
  // The fleet races of several logs ({logId, columns, rowCount, meta}) planned together.
  const planLogs = (logs) => planner.buildRaceCutPlanForEntries(logs.map(entryOf));
  const timeSpanOf = (ts, rowCount) => {
    let first = NaN;
    let last = NaN;
    for (let i = 0; i < rowCount; i += 1) {
      const t = Number(ts[i]);
      if (!Number.isFinite(t)) continue;
      if (!Number.isFinite(first)) first = t;
      last = t;
    }
    return { firstTs: first, lastTs: last };
  };

  // Each group's first assignment (or the assignment of `logId`) as a race range.
  function raceRanges(groups, logId = null) {
    const assignmentOf = (group) => (logId === null ? group.assignments[0] : group.assignments.find((a) => a.logId === logId));
    return groups.filter((g) => g.enabled !== false && assignmentOf(g)).map((group) => {
      const first = assignmentOf(group);
      return {
        groupId: group.groupId, raceNumber: Number(group.raceNumber ?? group.proposedRaceNumber) || group.ordinal, title: group.title,
        fromTs: first.fromTs, toTs: first.toTs, raceStartTime: first.raceStartTime, startIdx: first.startIdx, endIdxExclusive: first.endIdxExclusive,
        rawRaceNumbers: group.rawRaceNumbers.slice(),
      };
    });
  }

  const raceLabel = (range, venue) => {
    if (text(range.title).trim()) return text(range.title).trim();
    const n = Number(range.raceNumber);
    const shown = n >= 100 ? n % 100 : n;
    return [`Race ${shown}`, titleCase(venue)].filter(Boolean).join(' ');
  };

  // The catalogue payload of one import: the session of the log and its races.
  function catalogPayload({ meta = {}, ranges = [], firstTs = NaN, lastTs = NaN, importedAt = Date.now() }) {
    const equipment = config.equipmentFromMeta(meta);
    // A log's SailGP texts, else those the reader found in the recording's own columns.
    const fields = buildSailGpMetadataFields([meta], { equipment });
    const venue = text(fields.sailGpVenue).trim();
    return {
      session: {
        sessionId: text(fields.sailGpSessionId).trim(), configId: text(equipment.configId || fields.sailGpConfigId || '').trim(), venue,
        sessionType: text(fields.sailGpSessionType).trim(), performancePolarId: text(fields.sailGpPerformancePolarId).trim(), startTs: Number.isFinite(firstTs) ? firstTs : finite(meta.startTs),
        endTs: Number.isFinite(lastTs) ? lastTs : finite(meta.endTs), timeZone: text(meta.timeZone).trim() || 'UTC',
        teams: [text(meta.teamName).trim()].filter(Boolean), importedAt,
      },
      races: ranges.map((range) => ({
        raceNumber: range.raceNumber, raceLabel: raceLabel(range, venue), fromTs: range.fromTs, toTs: range.toTs,
        raceStartTime: range.raceStartTime, rawRaceNumbers: range.rawRaceNumbers || [],
      })),
    };
  }

  // One log's columns to {plan, ranges, catalog, equipmentComment, eventName}.
  function deriveFromColumns({ logId = '', columns, rowCount, meta = {}, importedAt }) {
    const plan = planLog({ logId, columns, rowCount, meta });
    const ranges = raceRanges(plan.groups);
    const ts = columns.ts || [];
    let firstTs = NaN;
    let lastTs = NaN;
    for (let i = 0; i < rowCount; i += 1) {
      const t = Number(ts[i]);
      if (!Number.isFinite(t)) continue;
      if (!Number.isFinite(firstTs)) firstTs = t;
      lastTs = t;
    }
    return {
      plan, ranges, catalog: catalogPayload({ meta, ranges, firstTs, lastTs, importedAt }),
      equipmentComment: utils.equipmentComment(columns, rowCount),
      eventName: utils.eventName({ firstTs, sessionId: meta.sailGpSessionId, venue: meta.sailGpVenue || meta.venueName }),
    };
  }

  // The page columnar form of an import output ({rowCount, columns {ts}, valueColumnsByKey}).
  function deriveFromColumnar(columnar, meta = {}, options = {}) {
    if (!columnar || !columnar.columns) return null;
    const columns = { ts: columnar.columns.ts };
    for (const [key, values] of Object.entries(columnar.valueColumnsByKey || {})) {
      const clean = cleanCsvHeader(key);
      if (PLANNER_COLUMNS.has(clean)) columns[clean] = values;
    }
    return deriveFromColumns({ ...options, columns, rowCount: columnar.rowCount, meta });
  }

  return Object.freeze({
    planLog, planLogs, raceRanges, catalogPayload, deriveFromColumns, deriveFromColumnar, timeSpanOf, readCsvColumns: readSailGpCsvRaceColumns, planner,
  });
}
