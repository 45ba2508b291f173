// One import batch: the batch's metadata from the user, each file read and imported natively or
// through the import worker, the outputs buffered in a temporary store, the identity review,
// the optional append of one team's segments, every output saved into the log cache and the
// catalogue, and the outcome in one status line. The batch runs as one application operation
// of the host application.

import {
  buildNativeSingleOutputParsedMeta, buildNativeSw2ImportMetadataPatch, detectTopLevelImportType,
  getNativeSingleOutputProviderInfo, inferBoatNumberFromFileName, inferTeamNameFromFileName, normalizeProviderId,
} from '../base/import-file-detect-runtime.js';
import { createMemoryImportStagingStore } from './import-staging-store.js';
import { applyImportIdentityReview, buildImportIdentityReviewItems, validateImportIdentityReviewItems } from '../catalog/import-identity-review-runtime.js';
import { buildImportDuplicateLogName } from '../catalog/import-duplicate-utils.js';
import { resolveImportedLogTitle } from '../metadata/import-metadata-shared-runtime.js';
import { csvPreviewEncodingFault } from '../providers/csv/csv-format-registry-runtime.js';

export const IMPORT_ABORTED = '__import_aborted__';
export const IMPORT_DISPOSED = '__import_disposed__';
export const RECORD_LIMIT_BYTES = 512 * 1024 * 1024;
// Native parses sent ahead of the file being taken: one a core, at most five (the serving program
// takes at most four large files at once: more sent ahead only wait, the page holding their bytes
// meanwhile), and one more whose file is read and uploaded while the others parse, so that the
// program starts it as soon as a core is free. The files read ahead whose parse has not answered
// hold at most PARSE_AHEAD_BUDGET_BYTES together (the program holds each parse's file until it
// answers): 48 MiB a parse, so that a fleet's 45 MB logs fill every slot, and never less than
// 240 MiB.
const CORE_PARSES = Math.max(3, Math.min(5, (Number(globalThis.navigator?.hardwareConcurrency) || 4) - 1));
const PARSES_AHEAD = CORE_PARSES + 1;
const PARSE_AHEAD_BUDGET_BYTES = (PARSES_AHEAD + 1) * 48 * 1024 * 1024;
// The most parses the program holds at once: the file being taken's and those sent ahead of it.
export const PARSES_IN_FLIGHT = PARSES_AHEAD + 1;
// Files read ahead of the one being taken, answered or not: the page holds each one's bytes until
// its turn, so a slow parse at the front stops the reading a little further on.
const FILES_AHEAD = PARSES_AHEAD + 2;
// Commits of saved outputs sent together (each output joins the catalogue in its turn).
const COMMITS_IN_FLIGHT = 1;
// Staged files rewritten with their outputs' metadata ahead of their commits, at once: as many as
// the parses, whose files and columns the program no longer holds once the saving begins (each
// rewrite holds a log's columns in the program).
const STAGE_REWRITES_AHEAD = CORE_PARSES;
export const IMPORT_STAGES = Object.freeze(['scan', 'parse', 'validate', 'normalize', 'derive_outputs', 'encode_sw2', 'write_cache', 'verify_cache', 'catalog_commit', 'done']);
export const TOO_LARGE_RECORD_MESSAGE = 'This log is too large to append. Import it separately or select a shorter log.';
export const TOO_LARGE_GROUP_MESSAGE = 'An append group exceeds the 512 MiB working limit. Import these logs separately or select a smaller group.';
export const ALL_FAILED_MESSAGE = 'Import failed. None of the selected logs were added. Try again, or use Help > Report a Problem if it keeps happening.';
export const CATALOG_UNSAVED_MESSAGE = 'Imported logs are available in this session, but the catalogue could not be saved. Retry the import before restarting Tillerwise.';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));
const errorText = (error) => (error && error.message ? error.message : String(error));
const positiveInteger = (value) => {
  if (value === undefined || value === null || value === '') return null;
  const number = Number(value);
  return Number.isInteger(number) && number > 0 ? number : null;
};
const plural = (n, one, many) => (n === 1 ? one : many);
const abortError = (reason = IMPORT_ABORTED) => Object.assign(new Error(reason), { importAborted: true });
export const isImportAbort = (error) => Boolean(error && (error.importAborted === true || error.message === IMPORT_ABORTED || error.message === IMPORT_DISPOSED));

// Bytes of every buffer, two per text character, eight per other value.
export function measureStagedRecordBytes(value, seen = new Set()) {
  if (value === null || value === undefined) return 8;
  if (typeof value === 'string') return value.length * 2;
  if (typeof value !== 'object') return 8;
  if (value instanceof ArrayBuffer) return value.byteLength;
  if (ArrayBuffer.isView(value)) return value.byteLength;
  if (seen.has(value)) return 0;
  seen.add(value);
  let total = 0;
  if (Array.isArray(value)) for (const item of value) total += measureStagedRecordBytes(item, seen);
  else for (const key of Object.keys(value)) total += key.length * 2 + measureStagedRecordBytes(value[key], seen);
  return total;
}

const baseNameOf = (name) => {
  const last = text(name).split(/[\\/]/).pop();
  const dot = last.lastIndexOf('.');
  return (dot > 0 ? last.slice(0, dot) : last).trim();
};

const sleep = (ms, scheduler) => new Promise((resolve) => (scheduler || globalThis).setTimeout(resolve, ms));

export function buildImportOutcomeStatus(counts, { skippedArchiveItems = 0, allFailed = false } = {}) {
  if (allFailed) return ALL_FAILED_MESSAGE;
  const parts = [];
  const added = counts.added || 0;
  const repaired = counts.repaired || 0;
  const reused = Math.max(0, (counts.existing || 0) - repaired);
  parts.push(added > 0 ? `Imported ${added} new ${plural(added, 'log', 'logs')}.` : 'No new logs imported.');
  if (repaired > 0) parts.push(`Repaired ${repaired} existing ${plural(repaired, 'log', 'logs')}.`);
  if (reused > 0) parts.push(`${reused} ${plural(reused, 'log already exists', 'logs already exist')} in Tillerwise.`);
  if (counts.failed > 0) parts.push(`${counts.failed} ${plural(counts.failed, 'log could', 'logs could')} not be imported.`);
  if (counts.needsReview > 0) parts.push(`${counts.needsReview} ${plural(counts.needsReview, 'log needs', 'logs need')} identity review.`);
  if (counts.raceSenseMarkLogFailures > 0) {
    parts.push(`${counts.raceSenseMarkLogFailures} related mark ${plural(counts.raceSenseMarkLogFailures, 'log could', 'logs could')} not be added.`);
  }
  if (skippedArchiveItems > 0) parts.push(`${skippedArchiveItems} unsupported or empty ${plural(skippedArchiveItems, 'item was', 'items were')} skipped.`);
  if (counts.integrityWarnings > 0) parts.push(`${counts.integrityWarnings} ${plural(counts.integrityWarnings, 'log needs', 'logs need')} review.`);
  return parts.join(' ');
}

const zeroCounts = () => ({
  added: 0, existing: 0, repaired: 0, restored: 0, failed: 0, needsReview: 0, raceSenseMarkLogFailures: 0, done: 0, integrityWarnings: 0,
});

function parseJson(value) {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch {
    return null;
  }
}

const integrityHasIssues = (result) => Boolean(result && (result.status === 'issues' || result.status === 'warning'
  || (Array.isArray(result.issues) && result.issues.length > 0)));

export function createImportJobRuntime(options = {}) {
  const {
    hostApplication = null,
    nativeImports,
    detector,
    registration,
    cache = null,
    catalog,
    identity,
    workerClient = null,
    dialogs = {},
    setStatus = () => {},
    reportFileFailure = () => {},
    debugLog = () => {},
    overlay = null,
    currentWorkToken = () => null,
    createStagingStore = (runId) => createMemoryImportStagingStore(runId),
    scheduler = globalThis,
    now = () => Date.now(),
    randomId = () => (globalThis.crypto && globalThis.crypto.randomUUID ? globalThis.crypto.randomUUID() : `${Date.now()}-${Math.random()}`),
    readCsvProfiles = () => [],
    appendCsvProfile = async () => {},
    importPipelineMode = () => 'columnar_shadow',
    openIntegrityResults = null,
    // Called once a batch is done with the SailGP CSV files it imported ({bytes, fileName, meta, logIds,
    // raceColumns}: the file's race columns as `readSailGpRaceColumns` read them, or null).
    reviewSailGpCsvImports = null,
    // (bytes, {handOver}) -> a SailGP CSV's race columns ({columns, rowCount}), for the race review;
    // with `handOver` the bytes are the reader's from then on (the page's copy may be emptied).
    readSailGpRaceColumns = null,
    // (bytes, file): the bytes are the whole of the dropped file, which an upload may send instead.
    rememberSourceBlob = null,
    // The values the user leaves out of SailGP imports (cleaned names).
    readIgnoredSailGpValues = () => [],
    clock = () => (globalThis.performance && typeof globalThis.performance.now === 'function' ? globalThis.performance.now() : Date.now()),
  } = options;
  if (!nativeImports || !detector || !registration || !catalog || !identity) {
    throw new Error('Import Job requires its native import, detection, registration, catalogue and identity services');
  }
  const log = (message, level = 'INFO') => {
    try {
      debugLog(`[import] ${message}`, level);
    } catch {
      // a failing sink never stops an import
    }
  };
  let activeCancel = null;
  let disposed = false;
  // Bytes the batch read from a dropped file itself, which nothing else holds.
  const ownBytes = new WeakSet();
  let sequence = 1;

  function progress(state) {
    if (overlay && typeof overlay.update === 'function') {
      try {
        overlay.update(state);
      } catch {
        // the overlay is only a view
      }
    }
  }

  async function readBytes(candidate) {
    let lastError = null;
    for (let attempt = 1; attempt <= 3; attempt += 1) {
      try {
        let bytes = candidate.rawBuffer || null;
        // A dropped file's bytes read here are the batch's own.
        const own = !bytes && candidate.sourceKind === 'file';
        if (!bytes && typeof candidate.readSourceBytes === 'function') bytes = await candidate.readSourceBytes();
        if (!bytes && candidate.file && typeof candidate.file.arrayBuffer === 'function') bytes = await candidate.file.arrayBuffer();
        if (bytes) {
          const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
          if (own) ownBytes.add(view);
          if (candidate.sourceKind === 'file' && candidate.file && typeof rememberSourceBlob === 'function') rememberSourceBlob(view, candidate.file);
          return view;
        }
      } catch (error) {
        lastError = error;
        if (isImportAbort(error)) throw error;
      }
      if (attempt < 3) await sleep(90 * attempt, scheduler);
    }
    if (lastError && /bounded reads|range could not be read|exceeds|inflate|archive/i.test(errorText(lastError))) throw lastError;
    throw new Error(`Unable to read ${candidate.label || (candidate.fileMeta && candidate.fileMeta.name) || 'file'}`);
  }

  function identityDefaults(candidates, sniffs) {
    const teams = new Set();
    const boats = new Set();
    const classes = new Set();
    candidates.forEach((candidate, i) => {
      const source = (sniffs[i] && sniffs[i].sourceMetadata) || {};
      const name = candidate.parseName || (candidate.fileMeta && candidate.fileMeta.name) || '';
      teams.add(text(source.teamName).trim() || inferTeamNameFromFileName(name));
      boats.add(positiveInteger(source.boatNumber) || inferBoatNumberFromFileName(name) || '');
      classes.add(text(source.sailingClass).trim());
    });
    const single = (set) => (set.size === 1 ? [...set][0] : '');
    return { teamName: single(teams), boatNumber: single(boats) || null, sailingClass: single(classes) };
  }

  async function runStaging(batch) {
    const { candidates, requireReview, checkToken } = batch;
    // 1. Pre-scan of CSV files.
    const sniffs = [];
    let offersCsvReview = false;
    let hasSailGp = false;
    const nameOf = (candidate) => candidate.parseName || (candidate.fileMeta && candidate.fileMeta.name) || '';
    // The heads are read together (each read waits on the browser), then looked at in order.
    const readHead = async (candidate) => candidate.rawBuffer || (typeof candidate.readHeadBytes === 'function' ? await candidate.readHeadBytes(65536) : null)
      || (candidate.file && typeof candidate.file.slice === 'function' ? new Uint8Array(await candidate.file.slice(0, 65536).arrayBuffer()) : null);
    const heads = candidates.map((candidate) => (detectTopLevelImportType(nameOf(candidate)) === 'csv' ? readHead(candidate) : null));
    for (const head of heads) if (head) head.catch(() => {});
    // The recorders the batch reads (CSV provider, else file type): details remembered from an
    // import are offered again only to files of the same ones.
    const sources = new Set();
    for (const [index, candidate] of candidates.entries()) {
      const name = nameOf(candidate);
      let sniff = null;
      let sourceName = detectTopLevelImportType(name);
      if (heads[index]) {
        try {
          const head = await heads[index];
          const found = head ? detector.sniffCsvImport(head, name) : null;
          sniff = found ? found.sniff : null;
          const provider = found ? found.providerId : '';
          // The detection reads the head only, so the file's own step takes this answer when the
          // head is the source's own (an archive's first bytes are not its CSV's).
          if (found && (candidate.rawBuffer || candidate.sourceKind === 'file')) batch.csvProviders.set(candidate, provider);
          if (provider) sourceName = provider;
          if (provider === 'universal-csv') offersCsvReview = true;
          if (provider === 'sailgp-csv') hasSailGp = true;
        } catch (error) {
          log(`csv_prescan_failed file=${name} error=${errorText(error)}`, 'WARN');
        }
      }
      sniffs.push(sniff);
      if (sourceName) sources.add(sourceName);
    }
    checkToken();
    // 2-3. Identity defaults and the metadata dialog.
    const defaults = hasSailGp ? { teamName: '', boatNumber: null, sailingClass: 'F50' } : identityDefaults(candidates, sniffs);
    const onlyTiw = candidates.every((c) => detectTopLevelImportType(c.parseName || (c.fileMeta && c.fileMeta.name)) === 'tiw');
    let choices = { ...defaults, title: '', comments: '', eventName: '', venueName: '', mergeSameTeamSegments: false, reviewCsvFormats: false };
    if (dialogs.meta && typeof dialogs.meta.open === 'function' && (!onlyTiw || requireReview)) {
      const answer = await dialogs.meta.open(candidates.length, { defaults, offerCsvReview: offersCsvReview, hasSailGp, source: [...sources].sort().join(',') });
      if (!answer) throw abortError();
      choices = { ...choices, ...answer };
    }
    batch.choices = choices;
    checkToken();
    // 4. Each file. While the program parses this one, the next files are read and those whose
    // parse needs no answer from the user are sent too, so that a few parses run together; their
    // answers are taken in the files' order.
    batch.store = await batch.storeOpening;
    let stepEnded = -Infinity;
    for (let index = 0; index < candidates.length; index += 1) {
      checkToken();
      const candidate = candidates[index];
      const label = candidate.label || (candidate.fileMeta && candidate.fileMeta.name) || 'file';
      const ahead = batch.ahead.get(index) || readAhead(batch, candidate, false);
      batch.ahead.delete(index);
      // The next files are read (and their parses sent) whenever a parse ahead has answered, not
      // only once the file being taken is done.
      batch.readNext = () => {
        let waiting = 0;
        for (const entry of batch.ahead.values()) if (entry.reserved > 0) waiting += 1;
        for (let next = index + 1; next < candidates.length && waiting < PARSES_AHEAD && batch.ahead.size < FILES_AHEAD; next += 1) {
          if (batch.ahead.has(next)) continue;
          const entry = readAhead(batch, candidates[next], next > index + 1);
          if (!entry) break;
          batch.ahead.set(next, entry);
          if (entry.reserved > 0) waiting += 1;
        }
      };
      try {
        // A file's own time starts when it was read ahead, or once the file before it was done.
        const started = Math.max(ahead.startedAt, stepEnded);
        batch.timing = { file: label, detectMs: 0, nativeParseMs: 0, stageMs: 0, workerMs: 0, registerMs: 0 };
        batch.timings.push(batch.timing);
        try {
          await stageCandidate(batch, candidate, index, label, ahead);
        } finally {
          releaseAhead(batch, ahead);
        }
        stepEnded = clock();
        batch.timing.readAndPrepareMs = stepEnded - started;
      } catch (error) {
        stepEnded = clock();
        if (isImportAbort(error)) throw error;
        batch.counts.failed += 1;
        batch.failures.push({ label, message: errorText(error) });
        log(`file_failed file=${label} error=${errorText(error)}`, 'WARN');
        reportFileFailure(label, errorText(error));
      }
    }
    checkToken();
    // 5. Identity review.
    const records = batch.records;
    const items = buildImportIdentityReviewItems(records.map((r) => r.review));
    if (items.length > 0 && (requireReview || items.some((item) => !item.readOnly))
      && dialogs.identityReview && typeof dialogs.identityReview.open === 'function') {
      progress({ stage: 'identity_review', file: '', fileIndex: 0, fileCount: candidates.length });
      const answer = await dialogs.identityReview.open(items, { mergeEnabled: choices.mergeSameTeamSegments === true });
      if (!answer || !Array.isArray(answer.items)) throw abortError();
      const validation = validateImportIdentityReviewItems(answer.items, { mergeEnabled: choices.mergeSameTeamSegments === true });
      if (!validation.ok) throw abortError();
      applyImportIdentityReview(records.map((r) => r.review), answer.items);
      for (const record of records) {
        if (record.review.reviewedBoatIdentity) record.reviewedBoatIdentity = record.review.reviewedBoatIdentity;
        record.teamName = record.review.teamName;
        record.mergeKey = text(record.review.teamName).toLowerCase();
      }
    } else {
      // Without a dialog the shown identities are confirmed as they stand.
      const byId = new Map(items.map((item) => [item.id, item]));
      for (const record of records) {
        const item = byId.get(record.review.id);
        if (!item || item.readOnly || positiveInteger(item.boatNumber) === null) continue;
        record.reviewedBoatIdentity = { teamName: item.teamName, boatNumber: item.boatNumber };
      }
    }
    checkToken();
    // 6. Saving.
    if (choices.mergeSameTeamSegments === true) {
      const groups = new Map();
      for (const record of records) {
        const key = text(record.mergeKey);
        if (!groups.has(key)) groups.set(key, []);
        groups.get(key).push(record);
      }
      for (const group of groups.values()) {
        checkToken();
        if (group.length === 1) {
          await saveRecordWhole(batch, group[0]);
          continue;
        }
        await saveAppendGroup(batch, group);
      }
    } else {
      await saveRecordsInTurn(batch, records);
    }
  }

  // Whether two records come from the same source (their admissions may depend on each other).
  function sameSource(a, b) {
    const x = isObject(a.importIdentity) ? a.importIdentity : {};
    const y = isObject(b.importIdentity) ? b.importIdentity : {};
    const same = (key) => text(x[key]) !== '' && text(x[key]) === text(y[key]);
    return same('sourceSha256') || same('canonicalSourceSha256');
  }

  // The records saved in order, a few a little ahead of each other: while a record's commit runs,
  // the next ones are reserved and prepared and up to COMMITS_IN_FLIGHT commits run together; a
  // record joins the catalogue only once the one before it has finished (its catalogue saved,
  // its reservation finished). A record from the same source as one still being saved waits for
  // it from the start, and dialogs come in the records' order.
  async function saveRecordsInTurn(batch, records) {
    const turns = [];
    let stopped = null;
    rewriteStagesAhead(batch, records, () => stopped !== null);
    try {
      let previous = null;
      for (const record of records) {
        if (stopped) throw stopped.error;
        // The record that many before this one's commit has answered.
        if (turns.length > COMMITS_IN_FLIGHT) await turns[turns.length - COMMITS_IN_FLIGHT - 1].committed;
        if (stopped) throw stopped.error;
        batch.checkToken();
        for (const turn of turns.slice(-COMMITS_IN_FLIGHT)) if (sameSource(turn.record, record)) await turn.done;
        const gate = turns.length >= COMMITS_IN_FLIGHT ? turns[turns.length - COMMITS_IN_FLIGHT] : null;
        const turn = startSaveTurn(batch, record, previous, gate, () => stopped);
        turn.done.catch((error) => {
          stopped ||= { error };
        });
        turns.push(turn);
        await turn.atCommit;
        previous = turn;
      }
      for (const turn of turns) await turn.done;
    } finally {
      // A batch that stops leaves nothing of a save running behind it.
      await Promise.all(turns.map((turn) => turn.done.catch(() => {})));
    }
  }

  // One record's save in its turn after `before` (or none), its commit sent once `gate`'s has
  // answered: {record, atCommit (its commit is next, or its save ended), committed (its commit
  // answered, or its save ended), done (saved and finished)}.
  function startSaveTurn(batch, record, before, gate, stop) {
    let reachCommit;
    let commitAnswered;
    const atCommit = new Promise((resolve) => {
      reachCommit = resolve;
    });
    const committed = new Promise((resolve) => {
      commitAnswered = resolve;
    });
    const saved = saveRecord(batch, record, {
      beforeCommit: async () => {
        reachCommit();
        if (gate) await gate.committed;
        const stopping = stop();
        if (stopping) throw stopping.error;
        batch.checkToken();
      },
      afterCommit: () => commitAnswered(),
      beforeCatalog: before ? () => before.done : null,
    });
    const ended = () => {
      reachCommit();
      commitAnswered();
    };
    saved.then(ended, ended);
    // What is left of the record (its catalogue saved, its reservation finished) starts at once.
    const done = saved.then((result) => (result ? result.finish() : undefined));
    done.catch(() => {});
    return { record, atCommit, committed, done };
  }

  // The provider whose native parse reads this file ('' for none).
  function detectNativeProvider(batch, candidate, type, bytes, parseName) {
    if (type === 'vkx') return '';
    return batch.csvProviders.has(candidate) ? batch.csvProviders.get(candidate) : detector.sniffNativeSingleOutputImportProvider(bytes, parseName);
  }

  // The request of a file's native parse, with the metadata patch and gains its outputs keep.
  function nativeParsePlan(batch, candidate, bytes, providerId, csvMapping) {
    const fileMeta = candidate.fileMeta || {};
    const parseName = candidate.parseName || fileMeta.name || candidate.label || 'file';
    const modified = Number(fileMeta.lastModified);
    const sourceModifiedAtMs = Number.isFinite(modified) && modified > 0 ? Math.round(modified) : null;
    const choices = batch.choices;
    const patch = buildNativeSw2ImportMetadataPatch({ ...fileMeta, name: fileMeta.name || parseName }, {
      logName: choices.title, comments: choices.comments, eventName: choices.eventName, venueName: choices.venueName,
      sailingClass: choices.sailingClass, teamName: choices.teamName, boatNumber: choices.boatNumber,
    }, providerId);
    const gains = providerId === 'sailgp-csv' && isObject(batch.addGainByKey) ? batch.addGainByKey : {};
    return {
      providerId, bytes, patch, gains,
      request: {
        providerId, fileName: fileMeta.name || parseName, bytes, sourceModifiedAtMs, metadataPatch: patch, payloadMode: 'raw',
        addGainByKey: gains, csvMapping: csvMapping ? csvMapping.mapping : null, requireNative: detector.isMustBeNativeProvider(providerId),
        stageOutputs: true,
      },
    };
  }

  // Sends a native parse. Its answer ({result} or {error}, with the time it came) settles once;
  // the stages it made are the batch's from then on, so that a stop or a failure aborts them
  // also when no file step has taken the answer yet.
  function startNativeParse(batch, plan) {
    const startedAt = clock();
    const answer = Promise.resolve()
      .then(() => nativeImports.parseNativeImportSource(plan.request))
      .then((result) => {
        if (result) {
          const stageIds = [...(result.strayStageIds || []),
            ...[result, ...(result.splitOutputs || [])].filter((o) => o && o.staged).map((o) => o.staged.stageId)];
          for (const stageId of stageIds) batch.openStages.add(stageId);
        }
        return { result, endedAt: clock() };
      }, (error) => ({ error, endedAt: clock() }));
    batch.parsesInFlight.add(answer);
    answer.then(() => batch.parsesInFlight.delete(answer));
    // A SailGP file's race columns are read once it is parsed, for the race review (`readRaceColumns`).
    const readsRaceColumns = plan.providerId === 'sailgp-csv' && typeof reviewSailGpCsvImports === 'function' && typeof readSailGpRaceColumns === 'function';
    return { plan, startedAt, answer, readsRaceColumns };
  }

  // A file's bytes read ahead no longer count against the budget; the next files are read.
  function releaseAhead(batch, entry) {
    if (entry.reserved === 0) return;
    batch.aheadBytes -= entry.reserved;
    entry.reserved = 0;
    if (!batch.released && typeof batch.readNext === 'function') batch.readNext();
  }

  // A file read ahead ({startedAt, bytesRead, early, reserved}): `early` is its provider and,
  // where its parse needs no answer from the user, the parse already sent; `reserved` its bytes
  // counted against the budget until the program has answered its parse (or, without one, until
  // it is staged). `optional` reads only a file that fits in what the budget has left.
  function readAhead(batch, candidate, optional) {
    const size = Number((candidate.file && candidate.file.size) || (candidate.rawBuffer && candidate.rawBuffer.byteLength)
      || (candidate.fileMeta && candidate.fileMeta.size));
    const fits = Number.isFinite(size) && size > 0 && batch.aheadBytes + size <= PARSE_AHEAD_BUDGET_BYTES;
    if (optional && !fits) return null;
    const startedAt = clock();
    const bytesRead = readBytes(candidate);
    bytesRead.catch(() => {});
    const entry = { startedAt, bytesRead, early: null, reserved: 0 };
    if (!fits) return entry;
    entry.reserved = size;
    batch.aheadBytes += size;
    entry.early = bytesRead.then((bytes) => {
      const parseName = candidate.parseName || (candidate.fileMeta && candidate.fileMeta.name) || candidate.label || 'file';
      const type = detectTopLevelImportType(parseName);
      if (!bytes || bytes.length === 0 || type === 'sw2' || type === 'vkx' || batch.released) return null;
      batch.checkToken();
      const detectStarted = clock();
      const providerId = detectNativeProvider(batch, candidate, type, bytes, parseName);
      const detectMs = clock() - detectStarted;
      if (!providerId || providerId === 'universal-csv') return { providerId, detectMs, call: null };
      getNativeSingleOutputProviderInfo(providerId);
      const call = startNativeParse(batch, nativeParsePlan(batch, candidate, bytes, providerId, null));
      call.answer.then(() => releaseAhead(batch, entry));
      return { providerId, detectMs, call };
    }).catch(() => null);
    return entry;
  }

  async function stageCandidate(batch, candidate, index, label, ahead) {
    const fileCount = batch.candidates.length;
    const fileMeta = { ...(candidate.fileMeta || {}) };
    const parseName = candidate.parseName || fileMeta.name || label;
    progress({ stage: 'scan', file: label, fileIndex: index, fileCount, detail: 'preparing import' });
    const bytes = await ahead.bytesRead;
    if (!bytes || bytes.length === 0) throw new Error(`Unable to read ${label}`);
    const modified = Number(fileMeta.lastModified);
    const sourceModifiedAtMs = Number.isFinite(modified) && modified > 0 ? Math.round(modified) : null;
    // The source's digest, which the outputs' identities wait for: the program's where its parse
    // gave one (it reads the bytes anyway), else the page's own. Without the program the page's
    // runs beside the parse.
    let sourceDigest = null;
    const digestOnPage = () => {
      if (!sourceDigest) {
        sourceDigest = Promise.resolve(identity.sourceSha256(bytes));
        sourceDigest.catch(() => {});
      }
      return sourceDigest;
    };
    const type = detectTopLevelImportType(parseName);
    if (type === 'sw2' || nativeImports.desktopPresent !== true) digestOnPage();
    const choices = batch.choices;
    const addRecord = async (record, outputKey, interpretation) => {
      record.key = `${index}:${outputKey}`;
      Object.defineProperty(record, 'timing', { value: batch.timing, enumerable: false, writable: true });
      record.importIdentity = await identity.describeImportContentIdentity({ sourceSha256: await digestOnPage(), interpretation, outputKey: String(outputKey) });
      record.review.id = record.key;
      if (measureStagedRecordBytes(record) > RECORD_LIMIT_BYTES) {
        if (record.stagedSw2 && cache) await cache.abortSw2V4ImportStage(record.stagedSw2.stageId).catch(() => {});
        throw new Error(TOO_LARGE_RECORD_MESSAGE);
      }
      await batch.store.put(record.key, record);
      batch.records.push(record);
      if (record.stagedSw2) batch.openStages.add(record.stagedSw2.stageId);
    };

    if (type === 'sw2') {
      progress({ stage: 'parse', file: label, fileIndex: index, fileCount, detail: 'staging SW2 file' });
      const staged = parseJson(await cache.stageSw2V4Import(bytes).catch((error) => {
        throw new Error(`SW2 import failed for ${label}: ${errorText(error)}`);
      }));
      if (!isObject(staged) || staged.formatVersion !== 4 || !isObject(staged.meta) || !isObject(staged.summary) || !staged.stageId) {
        if (isObject(staged) && staged.stageId) await cache.abortSw2V4ImportStage(staged.stageId).catch(() => {});
        throw new Error(`SW2 import failed for ${label}: the staged file is not a valid SW2 v4 log`);
      }
      const meta = staged.meta;
      await addRecord({
        fileMeta: { ...fileMeta, originalFileName: fileMeta.name },
        stagedSw2: staged, meta, summary: staged.summary, logName: resolveImportedLogTitle(meta.headerTitle, fileMeta.name),
        preserveSw2Metadata: true, sw2BytesPreserved: staged.sourceFormatVersion === 4, sourceFormatVersion: staged.sourceFormatVersion,
        integrityResult: staged.logIntegrity || null, teamName: text(meta.teamName), mergeKey: text(meta.teamName).toLowerCase(),
        review: { meta, summary: staged.summary, fileMeta, logName: meta.headerTitle, teamName: meta.teamName, readOnly: true, sw2BytesPreserved: true },
      }, 0, { kind: 'sw2' });
      return;
    }

    const detectStarted = clock();
    const early = ahead.early ? await ahead.early : null;
    const providerId = early ? early.providerId : detectNativeProvider(batch, candidate, type, bytes, parseName);
    batch.timing.detectMs += early ? early.detectMs : clock() - detectStarted;
    if (providerId) {
      const info = getNativeSingleOutputProviderInfo(providerId);
      const mustBeNative = detector.isMustBeNativeProvider(providerId);
      let csvMapping = null;
      if (providerId === 'universal-csv') {
        csvMapping = await resolveUniversalCsvMapping(batch, bytes, sourceModifiedAtMs, label,
          (detail) => progress({ stage: 'parse', file: label, fileIndex: index, fileCount, detail }));
      }
      if (csvMapping === false) {
        progress({ stage: 'parse', file: label, fileIndex: index, fileCount, detail: 'CSV import cancelled' });
        batch.counts.done += 1;
        return;
      }
      progress({ stage: 'native_import', file: label, fileIndex: index, fileCount, detail: `reading ${info.label}` });
      const call = (early && early.call) || startNativeParse(batch, nativeParsePlan(batch, candidate, bytes, providerId, csvMapping));
      const { patch, gains } = call.plan;
      batch.readNext();
      const answer = await call.answer;
      // Taken now, before the bytes may be handed over to the race columns' reader.
      if (!sourceDigest && answer.result && typeof answer.result.sourceSha256 === 'string') sourceDigest = Promise.resolve(answer.result.sourceSha256);
      digestOnPage();
      let result = null;
      if (answer.error) {
        batch.timing.nativeParseMs += answer.endedAt - call.startedAt;
        if (mustBeNative) throw new Error(`${info.label} import failed for ${label}: ${errorText(answer.error)}`);
        log(`native_fallback file=${label} provider=${providerId} error=${errorText(answer.error)}`, 'WARN');
      } else {
        result = answer.result;
      }
      if (result) {
        // A call that also staged the files counts its staging as staging, not as parsing.
        const stagedMs = result.stageTiming ? Math.max(0, result.stageTiming.stageMs) : 0;
        batch.timing.nativeParseMs += Math.max(0, answer.endedAt - call.startedAt - stagedMs);
        batch.timing.stageMs += stagedMs;
        if (result.stageError) throw new Error(result.stageError);
      }
      batch.checkToken();
      if (result) {
        const producedBytes = (result.bytes && result.bytes.length > 0)
          || [result, ...result.splitOutputs].some((o) => o && ((o.bytes && o.bytes.length > 0) || o.staged));
        if (csvMapping && csvMapping.remember === true && producedBytes) await appendCsvProfile(csvMapping.mapping).catch(() => {});
        const outputs = result.splitOutputs.length > 0 ? result.splitOutputs : [{ ...result, logName: '', comments: '', teamName: '' }];
        const interpretation = { providerId, patch, payloadMode: 'raw', gains, csvMapping: csvMapping ? csvMapping.mapping : null };
        if (providerId === 'sailgp-csv' && typeof reviewSailGpCsvImports === 'function') {
          const file = { bytes, fileName: fileMeta.name || parseName, meta: null, logIds: [], raceColumns: null };
          batch.sailGpCsvFiles.push(file);
          if (call.readsRaceColumns) {
            batch.raceColumnReads.set(file, null);
            readRaceColumns(batch, file);
          }
        }
        for (let j = 0; j < outputs.length; j += 1) {
          const output = outputs[j];
          progress({ stage: 'encode_sw2', file: label, fileIndex: index, fileCount, detail: 'staging log file' });
          let staged = output.staged || null;
          if (!staged) {
            const stageStarted = clock();
            staged = parseJson(await cache.stageSw2V4Import(output.bytes));
            batch.timing.stageMs += clock() - stageStarted;
          }
          if (!isObject(staged) || !staged.stageId || !isObject(staged.meta) || !isObject(staged.summary)) {
            if (isObject(staged) && staged.stageId) await cache.abortSw2V4ImportStage(staged.stageId).catch(() => {});
            throw new Error(`${info.label} import failed for ${label}: the log file could not be staged`);
          }
          const fileTitle = text(staged.meta.headerTitle).trim() === 'No Title' ? '' : staged.meta.headerTitle;
          const logName = resolveImportedLogTitle(choices.title, output.logName, fileTitle, baseNameOf(fileMeta.name || parseName));
          const meta = buildNativeSingleOutputParsedMeta(staged.meta, providerId, info, logName, fileMeta, candidate.file);
          const sailGpFile = providerId === 'sailgp-csv' ? batch.sailGpCsvFiles.at(-1) : null;
          // The session texts the reader found in the recording's columns travel with the parse's
          // metadata only; the race review's catalogue entry reads them from there.
          if (sailGpFile && !sailGpFile.meta) sailGpFile.meta = { ...meta, sailGpSourceMeta: isObject(result.meta) ? result.meta.sailGpSourceMeta ?? null : null };
          await addRecord({
            fileMeta, stagedSw2: staged, meta, summary: staged.summary, logName, applyTitle: text(staged.meta.headerTitle) !== logName, comments: output.comments || patch.headerComments || '',
            teamName: text(output.teamName || staged.meta.teamName), mergeKey: text(output.teamName || staged.meta.teamName).toLowerCase(),
            integrityResult: staged.logIntegrity || null, splitKind: output.splitKind || null,
            sailGpFileIndex: sailGpFile ? batch.sailGpCsvFiles.length - 1 : null,
            nativeMergeSource: choices.mergeSameTeamSegments === true && outputs.length === 1 ? {
              providerId, fileName: fileMeta.name || parseName, bytes, sourceModifiedAtMs, metadataPatch: patch, addGainByKey: gains,
              csvMapping: csvMapping ? csvMapping.mapping || csvMapping : null,
            } : null,
            requested: { title: choices.title, comments: choices.comments, eventName: choices.eventName, sailingClass: choices.sailingClass },
            review: {
              meta: { ...staged.meta }, summary: staged.summary, fileMeta, logName, teamName: text(output.teamName || staged.meta.teamName),
              boatNumberSource: positiveInteger(choices.boatNumber) ? 'user' : text(output.meta && output.meta.boatNumberSource) || 'parsed',
              mergeKind: 'native', isMarkLog: staged.meta && staged.meta.isVkxRaceSenseMark === true,
            },
          }, j, interpretation);
        }
        return;
      }
    }

    // The page's own import, through the worker.
    if (!workerClient || typeof workerClient.runJob !== 'function') throw new Error(`Unsupported import type for ${parseName}`);
    const pipelineMode = importPipelineMode() === 'rows' ? 'rows' : 'columnar_shadow';
    digestOnPage();
    const workerStarted = clock();
    const answer = await workerClient.runJob({
      buffer: bytes.buffer.byteLength === bytes.byteLength ? bytes.buffer : bytes.slice().buffer,
      fileMeta, parseName, addGainByKey: batch.addGainByKey || {}, importPipelineMode: pipelineMode,
      nativeSw2EncodePreferred: true, nativeSw2EncodeRequired: true, fileIndex: index, fileCount,
      logName: choices.title, comments: choices.comments, eventName: choices.eventName, venueName: choices.venueName,
      teamName: choices.teamName, boatNumber: choices.boatNumber, sailingClass: choices.sailingClass, timeZone: '',
      sequentialIdentityStart: sequence, keepParsedForBatchMerge: choices.mergeSameTeamSegments === true,
      ignoredSailGpValues: readIgnoredSailGpValues(),
    }, { onProgress: (state) => progress({ ...state, file: label, fileIndex: index, fileCount }) });
    batch.checkToken();
    batch.timing.workerMs += clock() - workerStarted;
    sequence += Math.max(0, Number(answer && answer.sequenceConsumed) || 0);
    const outputs = answer && Array.isArray(answer.outputs) ? answer.outputs : [];
    if (outputs.length === 0) throw new Error(`No valid rows found in ${label}`);
    for (let j = 0; j < outputs.length; j += 1) {
      const output = outputs[j];
      const meta = output.parsedMeta || {};
      await addRecord({
        fileMeta: { ...fileMeta, ...(output.fileMeta || {}) }, columnarSw2: output.columnarSw2, meta, summary: output.summary,
        logName: output.logName || meta.logName, comments: output.comments || '', teamName: text(meta.teamName),
        mergeKey: text(meta.teamName).toLowerCase(), batchMergeParsed: output.batchMergeParsed || null,
        review: {
          meta: { ...meta }, summary: output.summary, fileMeta, logName: output.logName, teamName: meta.teamName,
          boatNumberSource: meta.boatNumberSource, mergeKind: 'js', isMarkLog: meta.isVkxRaceSenseMark === true,
        },
      }, j, { kind: 'page', parseName, pipelineMode, gains: batch.addGainByKey || {} });
    }
  }

  // The mapping for a universal CSV file ({mapping, remember}); false when the user cancelled the
  // review. The inspection tries the remembered mappings; a file that is not "ready", or any file
  // when the user asked to review CSV formats, goes through the review dialog.
  async function resolveUniversalCsvMapping(batch, bytes, sourceModifiedAtMs, label, progressAt) {
    progressAt('Detecting time and position');
    // Text that does not decode is refused on the detection's bytes, before the file is handed on.
    const encodingFault = csvPreviewEncodingFault(bytes);
    if (encodingFault) throw new Error(encodingFault);
    if (!nativeImports || typeof nativeImports.inspectUniversalCsv !== 'function') throw new Error('CSV inspection is unavailable');
    const inspection = await nativeImports.inspectUniversalCsv({ bytes, sourceModifiedAtMs, csvMapping: null, savedMappings: readCsvProfiles() });
    if (!isObject(inspection)) throw new Error('CSV inspection is unavailable');
    const state = text(inspection.state);
    if (state === 'unsupported') {
      const reasons = Array.isArray(inspection.reasons) ? inspection.reasons.map(text).filter(Boolean) : [];
      throw new Error(reasons.length > 0 ? reasons.join('. ') : 'This CSV structure is unsupported');
    }
    let mapping = isObject(inspection.proposedMapping) ? inspection.proposedMapping : null;
    let remember = false;
    if (state !== 'ready' || batch.choices.reviewCsvFormats === true) {
      if (!dialogs.csvMapping || typeof dialogs.csvMapping.open !== 'function') {
        throw new Error('CSV format needs review but the review panel is unavailable');
      }
      const answer = await dialogs.csvMapping.open(inspection, {
        fileName: label,
        ...(batch.signal ? { signal: batch.signal } : {}),
        inspect: (csvMapping) => nativeImports.inspectUniversalCsv({ bytes, sourceModifiedAtMs, csvMapping, savedMappings: readCsvProfiles() }),
      });
      if (!answer) {
        log(`csv_review_cancelled file=${label}`, 'INFO');
        return false;
      }
      mapping = isObject(answer.mapping) ? answer.mapping : null;
      remember = answer.remember === true;
    }
    if (!mapping) throw new Error('CSV time and position mapping is missing');
    return { mapping, remember };
  }

  // The boat an output is saved as (team name and boat number, 1 when none) and its time span.
  function outputBoat(record) {
    const meta = isObject(record.meta) ? record.meta : {};
    const summary = isObject(record.summary) ? record.summary : {};
    const reviewed = isObject(record.reviewedBoatIdentity) ? record.reviewedBoatIdentity : null;
    const firstFinite = (...values) => values.find((v) => typeof v === 'number' && Number.isFinite(v));
    return {
      teamName: reviewed ? reviewed.teamName : record.teamName || meta.teamName,
      boatNumber: reviewed ? reviewed.boatNumber : meta.boatNumber,
      startTs: firstFinite(summary.firstTs, meta.firstTs),
      endTs: firstFinite(summary.lastTs, meta.lastTs),
    };
  }

  const boatKey = (teamName, boatNumber) => `${text(teamName).trim().replace(/\s+/g, ' ').toLowerCase()}#${positiveInteger(boatNumber) || 1}`;

  // A catalogue log and an output are the same boat over overlapping time.
  function sameBoatOverlapping(logEntry, boat) {
    if (boatKey(logEntry.teamName, logEntry.boatNumber) !== boatKey(boat.teamName, boat.boatNumber)) return false;
    const start = Number(logEntry.startTs);
    const end = Number(logEntry.endTs);
    if (![start, end, boat.startTs, boat.endTs].every(Number.isFinite)) return false;
    return start <= boat.endTs && boat.startTs <= end;
  }

  // The catalogue's logs that may hold this output: those imported from the same source (or
  // the same canonical source), and those saved without an import identity that hold the same
  // boat over an overlapping time.
  function relatedLogs(record) {
    const wanted = isObject(record.importIdentity) ? record.importIdentity : {};
    const boat = outputBoat(record);
    const related = (logEntry) => {
      const held = logEntry.importIdentity;
      if (!isObject(held)) return sameBoatOverlapping(logEntry, boat);
      const same = (key) => text(held[key]) !== '' && text(held[key]) === text(wanted[key]);
      return same('sourceSha256') || same('canonicalSourceSha256');
    };
    return (catalog.listLogs() || []).filter(related).map((logEntry) => ({
      logId: text(logEntry.logId),
      ...(logEntry.importIdentity ? { identity: logEntry.importIdentity } : {}),
      payloadState: logEntry.payloadState === 'corrupt' || logEntry.payloadState === 'missing' ? logEntry.payloadState : 'valid',
      archived: logEntry.archived === true,
    })).filter((entry) => entry.logId !== '');
  }

  async function reserve(batch, record, allowDistinct) {
    const transition = await hostApplication.dispatch({
      type: 'reserve-import-output', operationId: batch.operationId, itemId: record.key, identity: record.importIdentity,
      existing: relatedLogs(record), allowDistinct: allowDistinct === true,
    });
    const effects = transition && Array.isArray(transition.effects) ? transition.effects : [];
    const effect = effects.find((e) => e && e.type === 'import-admission');
    if (!effect || !isObject(effect.decision)) throw new Error('Import admission answered no decision');
    return effect.decision;
  }

  const sailGpFilesOf = (batch, record) => (Array.isArray(record.sailGpFileIndexes) ? record.sailGpFileIndexes : [record.sailGpFileIndex])
    .map((index) => (Number.isInteger(index) ? batch.sailGpCsvFiles[index] : null)).filter(Boolean);
  // The library log a SailGP CSV file was saved as, for its race review.
  function noteSailGpCsvLog(batch, record, logId) {
    for (const file of sailGpFilesOf(batch, record)) if (!file.logIds.includes(logId)) file.logIds.push(logId);
  }

  // The race review's columns of a SailGP file, read once, from as soon as the file is parsed (in
  // the import worker, off the page's thread), so that they are there when the batch ends.
  function readRaceColumns(batch, file) {
    if (!batch.raceColumnReads.has(file)) return Promise.resolve();
    let read = batch.raceColumnReads.get(file);
    if (!read) {
      // Bytes of the batch's own that no merge reads again are handed over to the reader, so that
      // the page holds them no longer.
      const handOver = ownBytes.has(file.bytes) && batch.choices.mergeSameTeamSegments !== true;
      read = new Promise((resolve) => scheduler.setTimeout(resolve, 0)).then(() => readSailGpRaceColumns(file.bytes, { handOver })).catch(() => null)
        .then((columns) => {
          file.raceColumns = columns || null;
        });
      batch.raceColumnReads.set(file, read);
    }
    return read;
  }

  // What the registration reads of a record to know its stage and the metadata its file is to carry.
  const metadataArgs = (record) => ({
    fileMeta: record.fileMeta,
    stagedSw2: record.stagedSw2 || null,
    summaryOverride: record.summary,
    preserveSw2Metadata: record.preserveSw2Metadata === true,
    reviewedBoatIdentity: record.preserveSw2Metadata ? null : record.reviewedBoatIdentity || null,
    logName: record.logName,
    applyTitle: record.applyTitle === true,
    comments: record.comments,
    eventName: record.requested ? record.requested.eventName : undefined,
    sailingClass: record.requested ? record.requested.sailingClass : undefined,
  });

  // The records' staged files rewritten with their metadata ahead of their commits, a few at once
  // in the records' order; a record whose save has begun is left to its commit, and its save
  // waits for a rewrite already sent (`stageRewrite`). A rewrite that fails leaves the stage as it
  // was, for the commit to rewrite.
  function rewriteStagesAhead(batch, records, stopping) {
    if (typeof registration.rewriteStageAhead !== 'function') return;
    const queue = records.filter((record) => record.stagedSw2 && record.stagedSw2.stageId);
    const next = () => {
      let record = queue.shift();
      while (record && record.saving) record = queue.shift();
      if (!record || batch.released || stopping()) return;
      const original = record.stagedSw2;
      record.stageRewrite = Promise.resolve().then(() => registration.rewriteStageAhead(metadataArgs(record))).then((staged) => {
        record.stagedSw2 = staged || original;
      }, (error) => {
        log(`stage_rewrite_failed file=${record.logName} error=${errorText(error)}`, 'WARN');
      }).then(next);
    };
    for (let k = 0; k < STAGE_REWRITES_AHEAD; k += 1) next();
  }

  // A record saved up to its place in the catalogue; answers what is left of it (its catalogue
  // saved and its reservation finished) as {finish}, which starts it on its first call and
  // answers its promise, or null. `turn`: the registration's hooks around its commit and before
  // the log joins the catalogue (`beforeCommit`, `afterCommit`, `beforeCatalog`).
  async function saveRecord(batch, record, turn = {}) {
    record.saving = true;
    batch.checkToken();
    let decision = await reserve(batch, record, false);
    if (decision.action === 'needs-review') {
      const existing = catalog.findLog(decision.logId || (decision.matchingLogIds || [])[0]) || null;
      const answer = dialogs.duplicate && typeof dialogs.duplicate.open === 'function'
        ? await dialogs.duplicate.open(record.logName || record.fileMeta.name, existing) : { action: 'skip' };
      if (!answer || answer.action === 'cancel') throw abortError();
      if (answer.action === 'skip') {
        batch.counts.existing += 1;
        // A file the user left out has no races to review.
        for (const file of sailGpFilesOf(batch, record)) file.skipped = true;
        await releaseRecord(batch, record);
        return;
      }
      record.logName = buildImportDuplicateLogName(record.logName, (catalog.listLogs() || []).map((l) => l.logName));
      record.applyTitle = true;
      decision = await reserve(batch, record, true);
    }
    if (decision.action === 'busy') {
      batch.counts.failed += 1;
      batch.failures.push({ label: record.logName, message: 'Import is already in progress for this log.' });
      await releaseRecord(batch, record);
      return;
    }
    if (decision.action === 'reuse') {
      const existing = decision.logId ? catalog.findLog(decision.logId) : null;
      if (existing && existing.archived !== true) {
        batch.counts.existing += 1;
        batch.savedLogIds.push(existing.logId);
        noteSailGpCsvLog(batch, record, existing.logId);
        batch.revealOwed = true;
        if (typeof catalog.revealLogs === 'function') catalog.revealLogs([existing.logId], { batchId: batch.operationId });
        await releaseRecord(batch, record);
        return;
      }
    }
    if ((decision.action === 'import' || decision.action === 'repair') && !decision.reservationKey) {
      throw new Error('Import admission gave no reservation key');
    }
    const storageKey = text(decision.storageKey);
    const entryName = `import-${storageKey}.sw2`;
    progress({ stage: 'write_cache', file: record.logName, fileIndex: 0, fileCount: batch.candidates.length, detail: 'saving log' });
    const registerStarted = clock();
    batch.revealOwed = true;
    if (record.stageRewrite) await record.stageRewrite;
    const registered = await registration.registerImportedParsedOutput({
      ...metadataArgs(record),
      fileMeta: { ...record.fileMeta, cacheEntryName: entryName, originalFileName: record.fileMeta.originalFileName || record.fileMeta.name },
      columnarSw2Override: record.columnarSw2 || null,
      parsedMetaOverride: record.meta,
      importAdmission: decision,
      catalogKey: `import:${storageKey}`,
      importIdentity: record.importIdentity,
      integrityResult: record.integrityResult || null,
      persistCatalog: false,
      deferRenderBatchId: batch.operationId,
      beforeCommit: turn.beforeCommit || null,
      afterCommit: turn.afterCommit || null,
      beforeCatalog: turn.beforeCatalog || null,
    });
    if (record.timing) record.timing.registerMs += clock() - registerStarted;
    if (record.stagedSw2) batch.openStages.delete(record.stagedSw2.stageId);
    // The buffered copy goes without being waited for: the batch's store is cleared at its end.
    batch.store.delete(record.key).catch(() => {});
    if (!registered || registered.ok !== true) {
      batch.counts.failed += 1;
      const message = registered ? registered.error : 'registration failed';
      batch.failures.push({ label: record.logName, message });
      reportFileFailure(record.logName, message);
      return;
    }
    if (registered.existing && !registered.repaired) batch.counts.existing += 1;
    else if (registered.repaired) {
      batch.counts.existing += 1;
      batch.counts.repaired += 1;
    } else batch.counts.added += 1;
    if (registered.integrityResult && typeof registered.integrityResult === 'object') {
      if (integrityHasIssues(registered.integrityResult)) batch.counts.integrityWarnings += 1;
      batch.integrityResults.push({
        result: registered.integrityResult, backend: 'import', logName: record.logName,
        fileName: text(record.fileMeta.originalFileName || record.fileMeta.name),
      });
    }
    const logId = registered.logRef && registered.logRef.logId;
    if (logId) batch.savedLogIds.push(String(logId));
    if (logId) noteSailGpCsvLog(batch, record, String(logId));
    if ((decision.action === 'import' || decision.action === 'repair') && decision.reservationKey && logId) {
      let finished = null;
      const finish = () => {
        if (!finished) {
          finished = finishRecord(batch, record, decision, registered.logRef, logId);
          finished.catch(() => {});
        }
        return finished;
      };
      return { finish };
    }
    return null;
  }

  // A saved record's catalogue saved, then its reservation finished.
  async function finishRecord(batch, record, decision, logRef, logId) {
    try {
      if (typeof catalog.persist === 'function') await catalog.persist({ reason: 'import_or_catalog_mutation', logs: [logRef] });
    } catch {
      throw new Error('Imported log catalogue could not be saved. Retry to continue.');
    }
    const finish = { type: 'finish-import-output', operationId: batch.operationId, itemId: record.key, reservationKey: decision.reservationKey, logId: String(logId) };
    for (let attempt = 1; ; attempt += 1) {
      try {
        await hostApplication.dispatch(finish);
        break;
      } catch (error) {
        if (attempt >= 3) throw error;
        debugLog(`[import] finish_reservation_retry attempt=${attempt} error=${errorText(error)}`, 'WARN');
        await sleep(25 * attempt, scheduler);
      }
    }
  }

  function failGroup(batch, label, message) {
    batch.failures.push({ label, message });
    reportFileFailure(label, message);
  }

  async function saveAppendGroup(batch, group) {
    if (group.reduce((sum, record) => sum + measureStagedRecordBytes(record), 0) > RECORD_LIMIT_BYTES) {
      batch.counts.failed += group.length;
      failGroup(batch, group[0].logName, TOO_LARGE_GROUP_MESSAGE);
      for (const record of group) await releaseRecord(batch, record);
      return;
    }
    const allNative = group.every((record) => record.nativeMergeSource);
    if (!allNative) {
      const teamName = group[0].teamName || 'this team';
      batch.counts.failed += group.length;
      failGroup(batch, teamName, `No segment set of ${teamName} can be appended because the prepared source data is unavailable.`);
      for (const record of group) await releaseRecord(batch, record);
      return;
    }
    let merged;
    try {
      merged = await nativeImports.mergeNativeImportSources({
        sources: group.map((record) => record.nativeMergeSource),
        outputMetadataPatch: { ...group[0].nativeMergeSource.metadataPatch, ...(batch.choices.title ? { headerTitle: batch.choices.title, logName: batch.choices.title } : {}) },
        payloadMode: 'raw',
      });
    } catch (error) {
      batch.counts.failed += group.length;
      failGroup(batch, group[0].logName, `Appending ${group.length} source files failed: ${errorText(error)}`);
      for (const record of group) await releaseRecord(batch, record);
      return;
    }
    for (const record of group) await releaseRecord(batch, record);
    let staged = null;
    try {
      staged = parseJson(await cache.stageSw2V4Import(merged.bytes));
    } catch (error) {
      if (isImportAbort(error)) throw error;
      staged = { error: errorText(error) };
    }
    if (!isObject(staged) || !staged.stageId) {
      batch.counts.failed += 1;
      const reason = isObject(staged) && staged.error ? staged.error : 'the appended log could not be staged';
      failGroup(batch, group[0].logName, `Appending ${group.length} source files failed: ${reason}`);
      return;
    }
    batch.openStages.add(staged.stageId);
    const first = group[0];
    const record = {
      ...first, key: `${first.key}:merged`, stagedSw2: staged, meta: staged.meta, summary: staged.summary, nativeMergeSource: null,
      sailGpFileIndexes: group.map((r) => r.sailGpFileIndex),
      logName: resolveImportedLogTitle(batch.choices.title, staged.meta.headerTitle, first.logName),
      // The appended log's source is its segments' sources in order: the digest of their digests.
      importIdentity: await identity.describeImportContentIdentity({
        sourceBytes: new TextEncoder().encode(group.map((r) => r.importIdentity.sourceSha256).join('')),
        interpretation: { merged: group.map((r) => r.importIdentity) }, outputKey: '0',
      }),
    };
    await saveRecordWhole(batch, record);
  }

  async function saveRecordWhole(batch, record) {
    const saved = await saveRecord(batch, record);
    if (saved) await saved.finish();
  }

  async function releaseRecord(batch, record) {
    if (record.stagedSw2 && batch.openStages.has(record.stagedSw2.stageId)) {
      batch.openStages.delete(record.stagedSw2.stageId);
      await cache.abortSw2V4ImportStage(record.stagedSw2.stageId).catch(() => {});
    }
    await batch.store.delete(record.key).catch(() => {});
  }

  async function releaseBatch(batch) {
    batch.released = true;
    // The parses sent ahead answer first, so that the stages they made go with the others.
    await Promise.all([...batch.ahead.values()].map((entry) => entry.early));
    await Promise.all([...batch.parsesInFlight]);
    for (const stageId of batch.openStages) await cache.abortSw2V4ImportStage(stageId).catch(() => {});
    batch.openStages.clear();
    const store = batch.store || await batch.storeOpening.catch(() => null);
    if (store) await store.dispose().catch(() => {});
    if (overlay && typeof overlay.hide === 'function') overlay.hide();
  }

  async function runImportCandidates({ candidates, requireReview = false, workToken = null, skipped = [] } = {}) {
    const list = Array.isArray(candidates) ? candidates : [];
    if (list.length === 0) {
      setStatus('No supported sailing logs were selected.');
      return zeroCounts();
    }
    if (!hostApplication || typeof hostApplication.executeApplicationOperation !== 'function') {
      throw new Error('Import Job requires the shared HostApplication owner');
    }
    const operationId = `import-${randomId()}`;
    let cancelled = false;
    const aborter = typeof AbortController === 'function' ? new AbortController() : null;
    const batch = {
      signal: aborter ? aborter.signal : null,
      operationId, candidates: list, requireReview, counts: zeroCounts(), records: [], failures: [], savedLogIds: [],
      integrityResults: [], openStages: new Set(), parsesInFlight: new Set(), ahead: new Map(), aheadBytes: 0, timings: [], store: null, choices: {}, csvProviders: new Map(), sailGpCsvFiles: [], raceColumnReads: new Map(),
      checkToken() {
        if (cancelled || disposed || (workToken !== null && currentWorkToken() !== workToken)) throw abortError();
      },
    };
    // The buffer of the batch's outputs opens while the operation begins and the details are asked.
    batch.storeOpening = Promise.resolve().then(() => createStagingStore(operationId));
    batch.storeOpening.catch(() => {});
    activeCancel = () => {
      cancelled = true;
      if (aborter) aborter.abort();
    };
    let stageError = null;
    let catalogueSaved = true;
    let outcome = null;
    const publish = () => {
      const allFailed = batch.counts.failed > 0 && batch.counts.added === 0 && batch.counts.existing === 0 && batch.counts.done === 0;
      const skippedArchiveItems = skipped.filter((item) => item && item.archiveName && item.reason !== 'directory').length;
      const status = buildImportOutcomeStatus(batch.counts, { skippedArchiveItems, allFailed });
      const failures = batch.failures.map((f) => `${f.label}: ${f.message}`);
      outcome = {
        ...batch.counts, status: catalogueSaved ? status : CATALOG_UNSAVED_MESSAGE, failures, logIds: [...batch.savedLogIds],
        timings: batch.timings.map((t) => ({ ...t })),
      };
      setStatus(outcome.status, batch.counts.failed > 0 && batch.counts.added === 0);
      if (batch.counts.integrityWarnings > 0 && typeof openIntegrityResults === 'function') {
        Promise.resolve().then(() => openIntegrityResults(batch.integrityResults.map((item) => ({ ...item })))).catch((error) => {
          debugLog(`[import] integrity_results_unavailable error=${error && error.message ? error.message : String(error)}`, 'WARN');
        });
      }
    };
    try {
      await hostApplication.executeApplicationOperation(
        { operationId, operationType: 'import', itemIds: ['web-import-batch'], attachAfterCommit: false },
        async (effect) => {
          if (effect.type === 'catalogue-transaction') {
            if (effect.action === 'stage') {
              try {
                await runStaging(batch);
              } catch (error) {
                stageError = error;
                throw error;
              }
              return {};
            }
            if (effect.action === 'verify') return {};
            if (effect.action === 'commit') return batch.savedLogIds.length > 0 ? { logIds: batch.savedLogIds } : {};
            if (effect.action === 'rollback') {
              if (typeof catalog.persist === 'function') await catalog.persist({ reason: 'import_rollback' }).catch(() => {});
              await releaseBatch(batch);
              return {};
            }
            return {};
          }
          if (effect.type === 'persist-catalogue') {
            if (typeof catalog.persist === 'function') {
              try {
                await catalog.persist({ reason: 'import' });
              } catch {
                catalogueSaved = false;
              }
            }
            return {};
          }
          if (effect.type === 'refresh-workspace') {
            await releaseBatch(batch);
            // The race review's columns are in before the batch's logs are shown, so that the
            // review comes up with the batch's outcome.
            const sailGpFiles = stageError ? [] : batch.sailGpCsvFiles.splice(0).filter((file) => !file.skipped || file.logIds.length > 0);
            await Promise.all(sailGpFiles.map((file) => readRaceColumns(batch, file)));
            if (typeof catalog.revealLogs === 'function' && batch.savedLogIds.length > 0) {
              batch.revealOwed = false;
              catalog.revealLogs(batch.savedLogIds, { final: true });
            }
            if (!stageError) publish();
            if (sailGpFiles.length > 0) {
              Promise.resolve().then(() => reviewSailGpCsvImports(sailGpFiles)).catch((error) => {
                debugLog(`[import] sailgp_race_review_failed error=${errorText(error)}`, 'WARN');
              });
            }
            return {};
          }
          return {};
        },
      );
    } finally {
      activeCancel = null;
      await releaseBatch(batch);
      // The logs shown as the batch's are revealed together also when it stopped or failed.
      if (batch.revealOwed && typeof catalog.revealLogs === 'function') catalog.revealLogs([...batch.savedLogIds], { final: true });
    }
    if (stageError) {
      if (isImportAbort(stageError)) {
        const kept = batch.counts.added;
        setStatus(`Import stopped. ${kept} saved ${plural(kept, 'log was', 'logs were')} kept.`);
        return { ...zeroCounts(), canceled: true, kept, logIds: [...batch.savedLogIds] };
      }
      setStatus(`Import failed: ${errorText(stageError)}`, true);
      if (stageError && typeof stageError === 'object') stageError.statusShown = true;
      throw stageError;
    }
    if (!outcome) publish();
    return outcome;
  }

  return Object.freeze({
    runImportCandidates,
    cancelActiveJobs(reason = IMPORT_ABORTED) {
      if (activeCancel) activeCancel();
      if (workerClient && typeof workerClient.cancelAll === 'function') workerClient.cancelAll(reason);
    },
    dispose() {
      disposed = true;
      if (activeCancel) activeCancel();
      if (workerClient && typeof workerClient.cancelAll === 'function') workerClient.cancelAll(IMPORT_DISPOSED);
      if (overlay && typeof overlay.hide === 'function') overlay.hide();
    },
  });
}
