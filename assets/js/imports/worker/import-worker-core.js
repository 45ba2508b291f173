// One import job of the page's import worker: parse with the page's own parsers, validate,
// normalise the metadata, derive the outputs and hand each over as the columnar form that the
// log cache encodes natively. The worker never writes SW2 bytes itself.

import {
  buildColumnarSw2HandoffFromRows, normalizeParsedRowsAddGainForImport, resolveImportedBoatNumber, resolveImportedLogTitle,
  resolveImportedTeamName, summarizeColumnar,
} from '../metadata/import-metadata-shared-runtime.js';
import { detectTopLevelImportType } from '../base/import-file-detect-runtime.js';
import { normalizeTimeZoneName } from '../../shared/import-normalization-runtime.js';
import { createSailGpCsvRaceImportRuntime, readSailGpCsvRaceColumns } from '../providers/sailgp/sailgp-csv-race-import-runtime.js';
import { pruneIgnoredSailGpValues } from '../providers/sailgp/interval-import.js';

export const WORKER_MESSAGES = Object.freeze({
  run: 'run_import_job', raceColumns: 'read_sailgp_race_columns', progress: 'progress', debug: 'debug', result: 'result', error: 'error',
});

const text = (value) => (value === undefined || value === null ? '' : String(value));
const positiveInteger = (value) => {
  if (value === undefined || value === null || value === '') return null;
  const number = Number(value);
  return Number.isInteger(number) && number > 0 ? number : null;
};

const RACESENSE_MARK_SPLIT = 'vakaros_vkx_racesense_mark_split';

// The RaceSense mark logs of a VKX parse, each a further output with its own title, team and
// boat number; the boat's batch choices (event, venue, time zone) carry over.
function raceSenseMarkSources(parsed, boatMeta, fileName) {
  const marks = Array.isArray(parsed.raceSenseMarkLogs) ? parsed.raceSenseMarkLogs : [];
  return marks.filter((mark) => mark && Array.isArray(mark.rows) && mark.rows.length > 0).map((mark) => {
    const title = text(mark.headerTitle) || `RaceSense ${text(mark.teamName)}`;
    const side = mark.side === 'port' ? 'port' : 'stbd';
    const meta = {
      ...boatMeta,
      logName: title, headerTitle: title,
      headerComments: `RaceSense mark movement | Source: ${boatMeta.originalFileName || fileName} | Mark: ${text(mark.teamName)} | Coverage: full imported day; final 60s before each start are annotated`,
      teamName: text(mark.teamName), teamNameSource: 'parsed', boatNumber: positiveInteger(mark.boatNumber), boatNumberSource: 'parsed',
      sailingClass: 'RaceSense Mark', logKind: 'mark', fileSource: 'RaceSense Mark', sourceFormat: 'vakaros_vkx_racesense_mark',
      isVkxRaceSenseMark: true, vkxRaceSenseMarkSide: side, sequentialIdentityNumber: null,
      bearingSourceMetadata: { contractName: 'TillerwiseBearingSourceMetadata', contractVersion: 1, values: [{ key: 'cog', reference: 'true' }] },
      raceStartTime: null, portStartLat: null, portStartLon: null, stbdStartLat: null, stbdStartLon: null,
    };
    return {
      rows: mark.rows, meta, logName: title, splitKind: RACESENSE_MARK_SPLIT,
      parsed: { diagnostics: { sourceFormat: 'vakaros_vkx_racesense_mark', side, parsedRows: mark.rows.length }, warnings: [] },
    };
  });
}

// Further logs that the parser cut from the source (an Expedition log of several boats), each
// with its own title and boat number where the parse gives them.
function parserSplitSources(parsed, mainMeta, mainLogName) {
  const splits = Array.isArray(parsed.splitOutputs) ? parsed.splitOutputs : [];
  return splits.filter((split) => split && split.parsed && Array.isArray(split.parsed.rows) && split.parsed.rows.length > 0)
    .map((split) => {
      const own = split.parsed;
      const boatId = text(split.boatId);
      const title = text(split.logName) || text(own.headerTitle) || (boatId ? `${mainLogName} - Boat ${boatId}` : mainLogName);
      const boatNumber = positiveInteger(own.boatNumber) ?? positiveInteger(boatId);
      const meta = {
        ...mainMeta,
        logName: title, headerTitle: title, fileSource: text(own.fileSource) || mainMeta.fileSource,
        raceStartTime: own.raceStartTime ?? null, portStartLat: own.portStartLat ?? null, portStartLon: own.portStartLon ?? null,
        stbdStartLat: own.stbdStartLat ?? null, stbdStartLon: own.stbdStartLon ?? null,
        ...(boatNumber !== null ? { boatNumber, boatNumberSource: 'parsed' } : {}),
        sequentialIdentityNumber: null,
      };
      const parsedOut = { ...own, diagnostics: own.diagnostics || own.parseDiagnostics || {}, warnings: own.warnings || own.parseWarnings || [] };
      return { rows: own.rows, parsed: parsedOut, meta, logName: title, splitKind: text(split.splitKind) || 'provider_split' };
    });
}

class StageError extends Error {
  constructor(message, stage) {
    super(message);
    this.stage = stage;
  }
}

// parsers: {vkx(bytes), fit(bytes), csv(bytes, {fileName, addGainByKey, sailGpFrequency})}, each
// resolving {rows, ...parse fields} or throwing the parser's message.
export async function runImportWorkerJob(requestId, payload, { post, parsers = {}, transfer = () => [] }) {
  const p = payload || {};
  const fileIndex = Number(p.fileIndex) || 0;
  const fileCount = Math.max(fileIndex, Number(p.fileCount) || 0);
  const fileName = text(p.parseName || (p.fileMeta && p.fileMeta.name));
  let stage = 'scan';
  const progress = (nextStage, ratio, detail, metrics = {}) => {
    stage = nextStage;
    post({ type: 'progress', requestId, stage, fileIndex, fileCount, ratio, detail, metrics });
  };
  const debug = (level, message, metrics = {}) => post({ type: 'debug', requestId, level, stage, message, fileIndex, fileName, metrics });
  try {
    progress('scan', 0, 'preparing import');
    if (!p.buffer || !(p.buffer.byteLength > 0)) throw new StageError('Missing import buffer', 'scan');
    const bytes = new Uint8Array(p.buffer);
    progress('parse', 0.08, 'parsing source');
    const type = detectTopLevelImportType(fileName);
    let parsed;
    if (type === 'vkx' && parsers.vkx) parsed = await parsers.vkx(bytes);
    else if (type === 'fit' && parsers.fit) parsed = await parsers.fit(bytes);
    else if (type === 'csv' && parsers.csv) parsed = await parsers.csv(bytes, { fileName, addGainByKey: p.addGainByKey || {}, sailGpFrequency: p.sailGpFrequencyOverride || null });
    else if (type === 'gpx') throw new StageError('GPX importer unavailable', 'parse');
    else if (type === 'kml') throw new StageError('TracTrac KML importer unavailable', 'parse');
    else if (type === 'nmea') throw new StageError('NMEA importer unavailable', 'parse');
    else throw new StageError(`Unsupported import type for ${fileName}`, 'parse');
    parsed = parsed || {};
    let rows = Array.isArray(parsed.rows) ? parsed.rows : [];
    if (type !== 'csv' && rows.length > 0) {
      rows = normalizeParsedRowsAddGainForImport(rows, { addGainByKey: p.addGainByKey || {}, isSw2: type === 'sw2' }).rows;
    }
    progress('validate', 0.22, 'validating parsed rows', { rows: rows.length });
    for (const warning of Array.isArray(parsed.warnings) ? parsed.warnings : []) debug('WARN', text(warning));
    if (rows.length === 0) throw new StageError(text(parsed.error) || 'No valid rows found', 'validate');
    progress('normalize', 0.36, 'normalizing metadata');
    const team = resolveImportedTeamName({ teamName: p.teamName, parsedTeamName: parsed.teamName, fileName, sequentialNumber: p.sequentialIdentityStart });
    const boat = resolveImportedBoatNumber({ boatNumber: p.boatNumber, parsedBoatNumber: parsed.boatNumber, parsedBoatNumberSource: parsed.boatNumberSource, fileName });
    const logName = resolveImportedLogTitle(p.logName, parsed.headerTitle, fileName);
    const meta = {
      logName, headerTitle: logName, originalFileName: text(p.fileMeta && p.fileMeta.name) || fileName || null,
      headerComments: text(p.comments || parsed.headerComments), eventName: text(p.eventName).trim(), venueName: text(p.venueName).trim(),
      raceNumber: positiveInteger(p.raceNumber), teamName: team.teamName, teamNameSource: team.source, boatNumber: boat.boatNumber,
      boatNumberSource: boat.source, timeZone: normalizeTimeZoneName(p.timeZone, 'UTC'), sailingClass: text(p.sailingClass).trim(),
      sequentialIdentityNumber: positiveInteger(p.sequentialIdentityStart), fileSource: text(parsed.fileSource),
      bearingSourceMetadata: parsed.bearingSourceMetadata || null, raceStartTime: parsed.raceStartTime ?? null,
      portStartLat: parsed.portStartLat ?? null, portStartLon: parsed.portStartLon ?? null,
      stbdStartLat: parsed.stbdStartLat ?? null, stbdStartLon: parsed.stbdStartLon ?? null,
    };
    progress('derive_outputs', 0.48, 'deriving import outputs');
    const splits = parserSplitSources(parsed, meta, logName);
    const main = parsed.replaceMainOutputWithSplitOutputs === true && splits.length > 0
      ? [] : [{ rows, parsed, meta, logName, splitKind: null }];
    const sources = [...main, ...splits, ...raceSenseMarkSources(parsed, meta, fileName)];
    progress('encode_sw2', 0.58, 'preparing SW2 outputs');
    const outputs = [];
    let sequenceConsumed = 0;
    for (const source of sources) {
      const columnar = buildColumnarSw2HandoffFromRows(source.rows, {
        changeOnlySeriesByKey: source.parsed.changeOnlySeriesByKey, schemaColumns: source.parsed.schemaColumns,
        parseMode: 'columnar_import_shadow',
      });
      if (!columnar) {
        if (p.importPipelineMode === 'columnar_shadow') throw new StageError(`Missing required columnar override for ${source.logName}`, 'encode_sw2');
        throw new StageError(`Native SW2 encode requires columnar handoff for ${source.logName}`, 'encode_sw2');
      }
      if (!source.splitKind && team.source === 'sequential') sequenceConsumed += 1;
      const summary = summarizeColumnar(columnar);
      summary.importedValueNames = Object.keys(columnar.valueColumnsByKey).length;
      summary.importedValueKeys = Object.keys(columnar.valueColumnsByKey);
      const fm = p.fileMeta || {};
      outputs.push({
        parsedMeta: source.meta,
        raceSenseMarkLogs: source.splitKind ? null : source.parsed.raceSenseMarkLogs || null,
        ...(source.splitKind ? { splitKind: source.splitKind } : {}),
        fileMeta: {
          sourceType: fm.sourceType || 'file', sourceKind: fm.sourceKind || 'file', name: fm.name || 'import.sw2',
          originalFileName: fm.name || fileName, size: Math.max(1, Number(fm.size) || bytes.byteLength),
          lastModified: Math.max(1, Number(fm.lastModified) || Date.now()),
          ...(fm.archiveName ? { archiveName: fm.archiveName, archivePath: fm.archivePath, archiveIndex: fm.archiveIndex } : {}),
        },
        cacheEntryName: '',
        logName: source.logName,
        comments: source.meta.headerComments,
        nativeSw2EncodePending: true,
        sw2Bytes: null,
        columnarSw2: columnar,
        summary,
        diagnostics: {
          parseDiagnostics: source.parsed.diagnostics || {}, parseWarnings: source.parsed.warnings || [], rowCount: source.rows.length,
          encodedByteLength: 0, nativeSw2EncodePending: true, nativeSw2EncodeRequired: p.nativeSw2EncodeRequired === true,
          changeBasedCount: 0, changeBasedKeys: [], storageModeByKey: {},
        },
        ...(p.keepParsedForBatchMerge === true ? { batchMergeParsed: { rows: source.rows } } : {}),
      });
    }
    // A SailGP recording: the user's ignored values left out, its races from the leg counter and
    // the catalogue payload of its session.
    let sailGpCatalog = null;
    const isSailGp = parsed.isSailGpCsv === true || text(parsed.providerId) === 'sailgp-csv' || text(parsed.fileSource) === 'SailGP CSV';
    if (isSailGp && Array.isArray(p.ignoredSailGpValues) && p.ignoredSailGpValues.length > 0) {
      for (const output of outputs) {
        const removed = pruneIgnoredSailGpValues({ columnar: output.columnarSw2 }, p.ignoredSailGpValues);
        if (removed.length > 0) {
          output.summary.importedValueKeys = Object.keys(output.columnarSw2.valueColumnsByKey);
          output.summary.importedValueNames = output.summary.importedValueKeys.length;
          debug('DEBUG', `sailgp_ignored_values removed=${removed.length}`);
        }
      }
    }
    if (isSailGp && outputs.length > 0) {
      const derived = createSailGpCsvRaceImportRuntime().deriveFromColumnar(outputs[0].columnarSw2, { ...parsed, ...outputs[0].parsedMeta });
      if (derived) {
        sailGpCatalog = { ...derived.catalog, raceRanges: derived.ranges, groups: derived.plan.groups.length };
        debug('DEBUG', `sailgp_races groups=${derived.plan.groups.length} candidates=${derived.plan.diagnostics.candidateCount}`);
      }
    }
    const result = { fileIndex, fileCount, fileName, outputs, sequenceConsumed, sailGpCatalog };
    post({ type: 'result', requestId, payload: result }, transfer(outputs));
    return result;
  } catch (error) {
    post({
      type: 'error', requestId, error: error && error.message ? error.message : 'import worker failed',
      stage: error && error.stage ? error.stage : stage || 'parse', fileIndex, fileName,
    });
    return null;
  }
}

// The byte buffers of the outputs, moved rather than copied.
export function transferablesOfOutputs(outputs) {
  const list = [];
  const seen = new Set();
  const add = (typed) => {
    if (typed && typed.buffer instanceof ArrayBuffer && !seen.has(typed.buffer)) {
      seen.add(typed.buffer);
      list.push(typed.buffer);
    }
  };
  for (const output of outputs) {
    const c = output.columnarSw2;
    if (!c) continue;
    add(c.columns.ts);
    add(c.columns.lat);
    add(c.columns.lon);
    Object.values(c.valueColumnsByKey || {}).forEach(add);
    for (const series of Object.values(c.changeOnlySeriesByKey || {})) {
      add(series.idx);
      add(series.ts);
      add(series.val);
    }
  }
  return list;
}

// The race review's columns of a SailGP CSV, read in the worker and answered as one
// Float64Array a column, whose buffers are handed over.
export function answerSailGpRaceColumns(requestId, bytes, post) {
  try {
    const { columns, rowCount } = readSailGpCsvRaceColumns(bytes);
    const packed = {};
    const transfer = [];
    for (const [name, values] of Object.entries(columns)) {
      packed[name] = Float64Array.from(values);
      transfer.push(packed[name].buffer);
    }
    post({ type: WORKER_MESSAGES.result, requestId, payload: { columns: packed, rowCount } }, transfer);
  } catch (error) {
    post({ type: WORKER_MESSAGES.error, requestId, error: error && error.message ? error.message : String(error), stage: 'race_columns' });
  }
}

// A request's bytes: given as bytes, or as the file they are to be read from.
export async function requestBytes(given) {
  return typeof Blob === 'function' && given instanceof Blob ? new Uint8Array(await given.arrayBuffer()) : given;
}
