// Registration of one prepared import output as a library log: the SW2 file committed into the
// log cache (encoding a page columnar form natively first), checked, its reviewed identity
// written into its metadata, the catalogue record built from the file's own metadata and added
// to the catalogue.

import { buildSw2CatalogRecord } from './sw2-catalog-record-runtime.js';
import { normalizeEventName, normalizeTimeZoneName } from '../../shared/import-normalization-runtime.js';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));
const errorText = (error) => (error && error.message ? error.message : String(error));
const positiveInteger = (value) => {
  if (value === undefined || value === null || value === '') return null;
  const number = Number(value);
  return Number.isInteger(number) && number > 0 ? number : null;
};

function parseJson(value) {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch {
    return null;
  }
}

// The entry's stat answer, or null when the entry does not exist.
function entryExists(stat) {
  if (!isObject(stat) || stat.exists === false) return null;
  if (stat.exists !== true && !stat.name) return null;
  return { size: Number(stat.size), lastModified: Number(stat.lastModified !== undefined ? stat.lastModified : stat.last_modified) };
}

// A commit refused because the entry holds other bytes.
const ENTRY_EXISTS_PATTERN = /already exists with different bytes/;
// A commit whose rewrite of the staged file's metadata failed (the stage is kept).
const STAGED_REWRITE_FAILED = 'Failed to rewrite staged SW2 metadata: ';

export const ONLINE_RACE_UNVERIFIED = 'Tillerwise could not verify this recording. Update or restart Tillerwise and try again.';
export const ONLINE_RACE_ENTRY_UNSAVED = 'The recording file was saved but Library could not save its entry. Retry or use Library recovery.';
const ONLINE_IDENTITY_FIELDS = Object.freeze(['version', 'provider', 'eventId', 'raceId', 'classId', 'trackId', 'trackFingerprint', 'trackCount', 'role']);

// Whether the prepared file carries the online race identity that the output was made for.
export function sameOnlineEventIdentity(expected, prepared) {
  if (!isObject(expected)) return true;
  if (!isObject(prepared)) return false;
  return ONLINE_IDENTITY_FIELDS.every((key) => JSON.stringify(expected[key] ?? null) === JSON.stringify(prepared[key] ?? null));
}

const asBytes = (typed) => new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);

// The page's columnar form as the native encoder's request.
export function buildSw2EncodeColumnarRequest(columnar, meta, payloadMode = 'raw') {
  const rowCount = columnar.rowCount >>> 0;
  const valueColumns = Object.entries(columnar.valueColumnsByKey || {}).map(([key, column]) => ({
    key, type: 'float32', bytes: asBytes(column instanceof Float32Array ? column : Float32Array.from(column)), length: rowCount,
  }));
  const changeSeries = Object.entries(columnar.changeOnlySeriesByKey || {}).map(([key, series]) => {
    const n = series.idx.length;
    const ts = series.ts ? Float64Array.from(series.ts) : Float64Array.from(series.idx, (i) => columnar.columns.ts[i]);
    return {
      key,
      idxBytes: asBytes(series.idx instanceof Int32Array ? series.idx : Int32Array.from(series.idx)),
      tsBytes: asBytes(ts.length === n ? ts : ts.subarray(0, n)),
      valBytes: asBytes(series.val instanceof Float32Array ? series.val : Float32Array.from(series.val)),
      length: rowCount,
    };
  });
  return {
    rowCount,
    schemaColumns: Array.isArray(columnar.schemaColumns) ? columnar.schemaColumns : [],
    storageModeByKey: isObject(columnar.storageModeByKey) ? columnar.storageModeByKey : {},
    meta: isObject(meta) ? meta : {},
    coreColumns: {
      ts: asBytes(Float64Array.from(columnar.columns.ts)),
      lat: asBytes(Float64Array.from(columnar.columns.lat)),
      lon: asBytes(Float64Array.from(columnar.columns.lon)),
    },
    valueColumns,
    changeSeries,
    payloadMode,
  };
}

export function createParsedSw2CatalogImportRuntime(options = {}) {
  const cache = options.cache;
  const catalog = options.catalog;
  const analyzeSw2Integrity = typeof options.analyzeSw2Integrity === 'function' ? options.analyzeSw2Integrity : async () => null;
  const resolveTimeZone = typeof options.resolveImportedTimeZone === 'function' ? options.resolveImportedTimeZone : null;
  const debugLog = typeof options.debugLog === 'function' ? options.debugLog : () => {};
  const now = typeof options.now === 'function' ? options.now : () => Date.now();
  if (!cache || typeof cache.stageSw2V4Import !== 'function' || typeof cache.commitSw2V4ImportStage !== 'function') {
    throw new Error('Imported log registration requires the log cache staging commands');
  }
  if (!catalog || typeof catalog.addLog !== 'function') throw new Error('Imported log registration requires the library catalogue');

  const fail = (error, reason = 'registration_failed') => ({ ok: false, error: errorText(error), reason });

  // Stages SW2 bytes (or the encoded columnar form) in the cache's staging area.
  async function stageOutput(args, name) {
    if (args.stagedSw2 && args.stagedSw2.stageId) return args.stagedSw2;
    let bytes = args.sw2BytesOverride || null;
    let thumbnail = null;
    if (!bytes && args.columnarSw2Override) {
      if (typeof cache.encodeSw2V4Columnar !== 'function') throw new Error(`Native SW2 encoder unavailable for ${name}`);
      const answer = parseJson(await cache.encodeSw2V4Columnar(
        buildSw2EncodeColumnarRequest(args.columnarSw2Override, args.parsedMetaOverride, args.payloadMode || 'raw'), null));
      if (!answer || !answer.bytes || answer.bytes.length === 0) throw new Error(`Native SW2 encode returned no bytes for ${name}`);
      bytes = answer.bytes instanceof Uint8Array ? answer.bytes : Uint8Array.from(answer.bytes);
      thumbnail = answer.thumbnail || null;
    }
    if (!bytes || bytes.length === 0) throw new Error('invalid parsed data');
    const staged = parseJson(await cache.stageSw2V4Import(bytes));
    if (!isObject(staged) || !staged.stageId || staged.formatVersion !== 4 || !isObject(staged.meta) || !isObject(staged.summary)) {
      if (isObject(staged) && staged.stageId) await cache.abortSw2V4ImportStage(staged.stageId).catch(() => {});
      throw new Error(`Failed to cache ${name} as .sw2`);
    }
    if (thumbnail && !staged.summary.thumbnail) staged.summary.thumbnail = thumbnail;
    return staged;
  }

  // Metadata the file must carry after registration; null when nothing differs.
  function metadataChanges(meta, args, timeZone) {
    const patch = {};
    const set = (key, value) => {
      if (value === undefined || value === null || value === '') return;
      if (meta[key] !== value) patch[key] = value;
    };
    if (!args.preserveSw2Metadata) {
      const title = text(args.logName).replace(/[\r\n]+/g, ' ').trim();
      // The title is the log's name too: a reader's placeholder name is not kept beside it.
      if (title && args.applyTitle === true) {
        set('headerTitle', title);
        set('logName', title);
      }
      if (args.comments !== undefined && args.comments !== null && args.applyComments === true) set('headerComments', text(args.comments));
      set('eventName', normalizeEventName(args.eventName));
      set('venueName', text(args.venueName).trim());
      set('raceNumber', positiveInteger(args.raceNumber));
      set('sailingClass', text(args.sailingClass).trim());
      set('timeZone', timeZone);
    }
    const reviewed = args.reviewedBoatIdentity;
    if (isObject(reviewed)) {
      set('teamName', text(reviewed.teamName).trim());
      set('boatNumber', positiveInteger(reviewed.boatNumber));
    }
    return Object.keys(patch).length > 0 ? patch : null;
  }

  async function resolveZone(meta, summary, args) {
    if (args.preserveSw2Metadata) return normalizeTimeZoneName(args.timeZone || meta.timeZone, 'UTC');
    const candidate = args.timeZone || meta.timeZone || '';
    if (!resolveTimeZone) return normalizeTimeZoneName(candidate, 'UTC');
    const lat = Number.isFinite(summary.firstLat) ? summary.firstLat : meta.firstLat;
    const lon = Number.isFinite(summary.firstLon) ? summary.firstLon : meta.firstLon;
    const started = now();
    debugLog(`[import] stage=timezone_start file=${text(args.fileMeta && args.fileMeta.name)} candidate=${candidate || '-'} fallback=UTC lat=${lat} lon=${lon}`, 'DEBUG');
    const zone = await resolveTimeZone({ candidateTimeZone: candidate, lat, lon, fallbackTimeZone: 'UTC' });
    debugLog(`[import] stage=timezone_done zone=${zone} ms=${now() - started}`, 'DEBUG');
    return normalizeTimeZoneName(zone, 'UTC');
  }

  // The changes of two metadata patches are the same members with the same values.
  const sameChanges = (a, b) => {
    const keys = Object.keys(a || {});
    return keys.length === Object.keys(b || {}).length && keys.every((key) => b[key] === a[key]);
  };

  // A staged output's file rewritten ahead of its commit with the metadata it is to carry, where
  // the log cache can, so that the commit in its turn only promotes it (the rewrites of several
  // outputs run together, their commits one at a time). Answers the stage with the metadata
  // written and `rewrittenFrom` ({meta, changes}: what it was rewritten from), or the stage as
  // it was when nothing differs.
  async function rewriteStageAhead(args = {}) {
    const staged = args.stagedSw2;
    if (!isObject(staged) || !staged.stageId || !isObject(staged.meta) || staged.rewrittenFrom
      || typeof cache.rewriteSw2V4ImportStageMetadata !== 'function') return staged;
    const summary = { ...(isObject(args.summaryOverride) ? args.summaryOverride : {}), ...(isObject(staged.summary) ? staged.summary : {}) };
    const changes = metadataChanges(staged.meta, args, await resolveZone(staged.meta, summary, args));
    if (!changes) return staged;
    const meta = parseJson(await cache.rewriteSw2V4ImportStageMetadata(staged.stageId, { ...staged.meta, ...changes }));
    if (!isObject(meta)) throw new Error('The staged log file could not be rewritten.');
    return { ...staged, meta, rewrittenFrom: { meta: staged.meta, changes } };
  }

  async function registerImportedParsedOutput(args = {}) {
    const fileMeta = args.fileMeta;
    if (!isObject(fileMeta)) return fail('missing file metadata', 'missing_file_metadata');
    const name = text(fileMeta.originalFileName || fileMeta.name || 'import');
    const admission = isObject(args.importAdmission) ? args.importAdmission : { action: 'import' };
    let entryName = text(fileMeta.cacheEntryName);
    if (args.cacheAlreadyWritten && text(args.prewrittenCacheEntryName) !== entryName) {
      return fail('invalid native staged SW2 cache handoff', 'invalid_handoff');
    }
    let committed = false;
    let turnFailure = null;
    let keepFile = false;  // the saved file stays for the Library's recovery
    let staged = null;
    let commit = null;
    try {
      if (admission.action === 'reuse') {
        const existing = admission.logId ? catalog.findLog(admission.logId) : null;
        if (existing && existing.archived !== true && !args.forceReplaceSourceFile) {
          if (typeof catalog.revealLogs === 'function') catalog.revealLogs([existing.logId], { batchId: args.deferRenderBatchId });
          return { ok: true, existing: true, repaired: false, logRef: existing, integrityResult: args.integrityResult || null };
        }
      }
      let repairTarget = null;
      if (admission.action === 'repair' && admission.logId) {
        repairTarget = catalog.findLog(admission.logId);
        if (repairTarget && repairTarget.cacheEntryName) entryName = repairTarget.cacheEntryName;
      }
      if (entryName === '') return fail('missing file metadata', 'missing_file_metadata');
      staged = await stageOutput(args, name);
      const onlineSource = isObject(args.parsedMetaOverride) ? parseJson(args.parsedMetaOverride.onlineEventSource) : null;
      if (isObject(onlineSource) && !sameOnlineEventIdentity(onlineSource, parseJson(staged.meta.onlineEventSource))) {
        throw new Error(ONLINE_RACE_UNVERIFIED);
      }
      const summary = { ...(isObject(args.summaryOverride) ? args.summaryOverride : {}), ...staged.summary };
      if (!Number.isFinite(summary.rows) && !Number.isFinite(staged.meta.rowsCount)) return fail('invalid parsed data', 'invalid_parsed_data');
      const zone = await resolveZone(staged.meta, summary, args);
      // The commit finds a file that an earlier, interrupted run left under this entry (the
      // same bytes are kept as they are); a different file there is reused when it reads and
      // replaced when it does not. The entry is looked at only once it is known to exist.
      // The metadata the file is to carry goes with the commit, so that the entry is written
      // once; a log cache that does not rewrite on commit answers without "meta", and the file
      // is rewritten after it.
      const rewriteFailed = (reason) => new Error(`${repairTarget ? 'Repair' : 'Import review'} metadata rewrite failed: ${reason}`);
      // A stage rewritten ahead with the changes the output still asks for is committed as it
      // stands; one whose output changed since (a duplicate's new name) is rewritten again.
      const ahead = isObject(staged.rewrittenFrom) ? staged.rewrittenFrom : null;
      const stagedChanges = metadataChanges(ahead ? ahead.meta : staged.meta, args, zone);
      const rewrittenAhead = Boolean(ahead) && sameChanges(ahead.changes, stagedChanges);
      const patch = stagedChanges && !rewrittenAhead ? { ...(ahead ? ahead.meta : staged.meta), ...stagedChanges } : null;
      const commitStage = async () => {
        try {
          return parseJson(await (patch
            ? cache.commitSw2V4ImportStage(staged.stageId, entryName, patch)
            : cache.commitSw2V4ImportStage(staged.stageId, entryName)));
        } catch (error) {
          const message = errorText(error);
          if (message.startsWith(STAGED_REWRITE_FAILED)) throw rewriteFailed(message.slice(STAGED_REWRITE_FAILED.length));
          throw error;
        }
      };
      let leftOver = null;
      // The commit is made in its turn (the save before it committed); the turn's hooks' own
      // failures are the caller's.
      const inTurn = async (hook) => {
        if (typeof hook !== 'function') return;
        try {
          await hook();
        } catch (error) {
          turnFailure = error;
          throw error;
        }
      };
      await inTurn(args.beforeCommit);
      try {
        commit = await commitStage();
      } catch (error) {
        if (!ENTRY_EXISTS_PATTERN.test(errorText(error)) || typeof cache.scanEntryMeta !== 'function') throw error;
        leftOver = parseJson(await cache.scanEntryMeta(entryName).catch(() => null));
        if (!isObject(leftOver) || !(Number(leftOver.rowsCount) > 0)) {
          leftOver = null;
          if (typeof cache.removeEntry === 'function') await cache.removeEntry(entryName).catch(() => {});
          commit = await commitStage();
        } else {
          debugLog(`[import] reuse_interrupted_entry entry=${entryName} action=${admission.action}`, 'INFO');
          await cache.abortSw2V4ImportStage(staged.stageId).catch(() => {});
          commit = { name: entryName, reusedExisting: true };
          staged = { ...staged, stageId: null, meta: leftOver };
        }
      } finally {
        if (typeof args.afterCommit === 'function') args.afterCommit();
      }
      committed = true;
      if (!isObject(commit) || !commit.name) throw new Error(`Failed to cache ${name} as .sw2`);
      if (!Number.isFinite(commit.lastModified) && Number.isFinite(commit.last_modified)) commit.lastModified = commit.last_modified;
      // A commit that answers the entry's size looked at the entry it wrote; one that does not
      // (or a left-over file that was kept) is looked at here.
      const verifiedByCommit = !leftOver && Number.isFinite(commit.size) && commit.size > 0;
      if (!verifiedByCommit && typeof cache.statEntry === 'function') {
        const stat = entryExists(parseJson(await cache.statEntry(entryName).catch(() => null)));
        if (!stat) throw new Error(`.sw2 cache verify failed for ${name}`);
        if (!Number.isFinite(commit.size)) commit.size = stat.size;
        if (!Number.isFinite(commit.lastModified)) commit.lastModified = stat.lastModified;
      }
      const rewrittenOnCommit = isObject(commit.meta) || (rewrittenAhead && !leftOver);
      let meta = isObject(commit.meta) ? commit.meta : staged.meta;
      const changes = rewrittenOnCommit ? null : metadataChanges(meta, args, zone);
      if (changes && typeof cache.rewriteEntryMetadata === 'function') {
        try {
          const rewritten = parseJson(await cache.rewriteEntryMetadata(entryName, { ...meta, ...changes }));
          meta = isObject(rewritten) ? rewritten : { ...meta, ...changes };
        } catch (error) {
          throw rewriteFailed(errorText(error));
        }
      }
      if (rewrittenOnCommit || (changes && typeof cache.rewriteEntryMetadata === 'function')) {
        const reviewed = args.reviewedBoatIdentity;
        // A SailGP log's boat number is its team's, whatever number was typed.
        const numberFollowsTeam = meta.isSailGpCsv === true || text(meta.sourceType).trim().toLowerCase() === 'influx';
        if (isObject(reviewed) && ((text(reviewed.teamName).trim() && text(meta.teamName) !== text(reviewed.teamName).trim())
          || (!numberFollowsTeam && positiveInteger(reviewed.boatNumber) && positiveInteger(meta.boatNumber) !== positiveInteger(reviewed.boatNumber)))) {
          debugLog(`[import] identity_mismatch file=${name} reviewed=${JSON.stringify([reviewed.teamName, reviewed.boatNumber])} saved=${JSON.stringify([meta.teamName, meta.boatNumber])}`, 'WARN');
          throw new Error('Saved boat identity does not match the confirmed import review.');
        }
      }
      if (!summary.thumbnail) throw new Error(`SW2 catalog record unavailable for ${name}: missing thumbnail`);
      // The log joins the catalogue in its turn (the save before it finished); if that save
      // failed, this one is undone.
      await inTurn(args.beforeCatalog);
      const record = buildSw2CatalogRecord({
        meta, summary, entryName,
        fileMeta: { ...fileMeta, size: commit.size, lastModified: commit.lastModified, cacheEntryName: entryName },
        stored: repairTarget, nowMs: now(),
      });
      record.catalogKey = text(args.catalogKey) || `cache:${entryName.toLowerCase()}`;
      if (args.importIdentity) record.importIdentity = args.importIdentity;
      const integrityResult = args.integrityResult || staged.logIntegrity || await analyzeSw2Integrity(entryName).catch(() => null);
      let logRef;
      // A batch's logs reach the Library together at the batch's end, its first one too.
      if (args.deferRenderBatchId && typeof catalog.revealLogs === 'function') catalog.revealLogs([], { batchId: args.deferRenderBatchId });
      if (repairTarget) {
        logRef = typeof catalog.updateLog === 'function' ? catalog.updateLog(repairTarget.logId, record) : repairTarget;
      } else {
        logRef = catalog.addLog(record, { catalogKey: record.catalogKey, importIdentity: args.importIdentity || null });
      }
      // An online race's entry is persisted on its own; without it the entry goes again.
      if (isObject(onlineSource) && logRef && typeof catalog.persist === 'function') {
        const saved = await catalog.persist({ reason: 'online_race_import' }).catch(() => null);
        if (!saved || saved.ok === false) {
          if (typeof catalog.removeLog === 'function') catalog.removeLog(logRef.logId);
          keepFile = true;
          throw new Error(ONLINE_RACE_ENTRY_UNSAVED);
        }
      }
      if (typeof catalog.revealLogs === 'function' && logRef) catalog.revealLogs([logRef.logId], { batchId: args.deferRenderBatchId });
      if (args.persistCatalog === true && typeof catalog.persist === 'function') await catalog.persist({ reason: 'import' });
      return {
        ok: true, existing: Boolean(repairTarget), repaired: Boolean(repairTarget), logRef, integrityResult,
        integrityMs: args.integrityMs || null, raceSenseMarkLogsResult: null, sidebarResult: null,
        reusedExisting: commit.reusedExisting === true,
      };
    } catch (error) {
      if (staged && staged.stageId && !committed) await cache.abortSw2V4ImportStage(staged.stageId).catch(() => {});
      if (committed && !keepFile && !(commit && commit.reusedExisting === true) && typeof cache.removeEntry === 'function'
        && admission.action !== 'repair') {
        await cache.removeEntry(entryName).catch(() => {});
      }
      if (turnFailure !== null && error === turnFailure) throw error;
      return fail(error);
    }
  }

  return Object.freeze({ registerImportedParsedOutput, rewriteStageAhead, stageOutput });
}
