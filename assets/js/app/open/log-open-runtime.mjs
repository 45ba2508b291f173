// Opening Library logs: log ids of the open set, the staging of a saved log through the cache's
// packed preparation, the SW2 v4 attach into the page's session, and the batch open that runs
// the host's open preflight and its "open" application operation under the page's open lock.
// A newer user action (a close, an abort) cancels the open in flight: what it attached is
// removed again and the Library records are left as they were.

import { listKeyOf } from '../catalog/library-catalog-records.mjs';
import { boatNumberSource } from '../../services/session/lean-log-meta.js';
import { decideOpenBatch, estimateLogOpenBytes, memoryRefusalMessage } from './open-memory-budget.mjs';

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const PREPARATION_CONTRACT = 'TillerwiseSavedLogOpenPreparation';
const PREFLIGHT_CONTRACT = 'TillerwiseSavedLogOpenPreflight';

export const OPEN_MESSAGES = Object.freeze({
  folderUnavailable: 'The saved log folder is unavailable.',
  envelope: 'Invalid saved-log preparation envelope.',
  metadataLength: 'Invalid saved-log metadata length.',
  contract: 'Unsupported saved-log preparation contract.',
  noPayload: 'Core could not validate the saved log.',
  canceled: 'Log opening was canceled.',
  preview: 'Saved-log preflight cannot authorize attachment; full verification is required.',
  unreadable: 'The saved log could not be read.',
  preflightContract: 'Unsupported saved-log preflight result.',
  invalidAttach: 'SW2 v4 Core attach returned an invalid mutation result',
  stageFailed: 'Could not open the saved log. Import the original file again if its saved copy is missing.',
  presentationMissing: 'Opening Core presentation is missing',
  superseded: 'Opening continuation was superseded',
  itemUnavailable: 'Open operation item is unavailable',
  operationSuperseded: 'Open operation was superseded',
  notAttached: 'Open adapter did not attach the log',
  analysisFailed: 'Analysis could not start. Reload Tillerwise, then try again. Your saved logs are unchanged.',
  busy: 'Logs are opening. Wait until they are open, or close them to cancel.',
});
// The race and leg tracking sources that mark a log as SailGP telemetry at attach.
export const TRACKING_SOURCE_KEYS = Object.freeze(['trk_leg_num_unk', 'trk_race_num_unk', 'sailgp_leg', 'sailgp_race']);
const ANALYSIS_FAILED = 'analysis-initialization-failed';
// The outcomes of the analysis's recalculation that end in a redraw of every window.
const REDRAWN_ANALYSIS = new Set(['settled', 'fallback']);
// Saved logs read for planning at once, and prepared ahead of the one attaching (each preparation
// is held by the page until its attach: 5-20 MB for a 4 h log at 10 Hz).
const STAGING_CONCURRENCY = 3;
const PREPARED_AHEAD = 3;

// Runs `work` over `list`, at most `limit` at a time; the first failure is thrown once all have ended.
async function eachAtMost(limit, list, work) {
  let next = 0;
  const lane = async () => {
    while (next < list.length) await work(list[next++]);
  };
  const results = await Promise.allSettled(Array.from({ length: Math.min(limit, list.length) }, lane));
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}

// Log ids "log-1", "log-2", …: a free preferred id is kept (raising the counter to its number).
export function createOpenLoadState() {
  const claimed = new Set();
  let counter = 0;
  const numberOf = (id) => {
    const match = /^log-(\d+)$/.exec(id);
    return match ? Number(match[1]) : null;
  };
  function nextLogId() {
    for (;;) {
      counter += 1;
      const id = `log-${counter}`;
      if (!claimed.has(id)) {
        claimed.add(id);
        return id;
      }
    }
  }
  function claimLogId(preferred) {
    const id = text(preferred);
    if (id !== '' && !claimed.has(id)) {
      claimed.add(id);
      const n = numberOf(id);
      if (n !== null && n > counter) counter = n;
      return id;
    }
    return nextLogId();
  }
  return Object.freeze({
    claimLogId,
    nextLogId,
    release: (id) => claimed.delete(text(id)),
    isClaimed: (id) => claimed.has(text(id)),
    resetRuntimeIdentity() {
      claimed.clear();
      counter = 0;
    },
  });
}

// The packed preparation: u32 (little-endian) header length, the header JSON, the payload.
export function readSavedLogPreparation(packed) {
  const bytes = packed instanceof Uint8Array ? packed : ArrayBuffer.isView(packed)
    ? new Uint8Array(packed.buffer, packed.byteOffset, packed.byteLength) : packed instanceof ArrayBuffer ? new Uint8Array(packed) : null;
  if (!bytes || bytes.length < 4) throw new Error(OPEN_MESSAGES.envelope);
  const length = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, true);
  if (length > bytes.length - 4) throw new Error(OPEN_MESSAGES.metadataLength);
  let header;
  try {
    header = JSON.parse(new TextDecoder('utf-8').decode(bytes.subarray(4, 4 + length)));
  } catch {
    throw new Error(OPEN_MESSAGES.contract);
  }
  if (!header || header.contractName !== PREPARATION_CONTRACT || header.contractVersion !== 1) throw new Error(OPEN_MESSAGES.contract);
  return { header, payload: bytes.subarray(4 + length) };
}

// The light preflight's answer, checked: {requiresFullPreparationForPlanning, coverage, sourceVersion}.
export function readSavedLogPreflight(answer) {
  const value = typeof answer === 'string' ? JSON.parse(answer) : answer;
  if (!value || value.contractName !== PREFLIGHT_CONTRACT || value.contractVersion !== 1 || value.verified !== false
    || typeof value.requiresFullPreparationForPlanning !== 'boolean') {
    throw new Error(OPEN_MESSAGES.preflightContract);
  }
  return value;
}

// A recording's time coverage: the preparation's (or preflight's) own, else the record's range.
function coverageOf(summary, record) {
  const own = summary?.coverage && typeof summary.coverage === 'object' ? summary.coverage : summary;
  const start = Number(own?.startTs ?? record?.startTs);
  const end = Number(own?.endTs ?? record?.endTs);
  return Number.isFinite(start) && Number.isFinite(end) ? { startTs: start, endTs: end } : undefined;
}

const hex = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 16).toString(16)).join('');

// Whether a saved log's own metadata names its boat number. Saved files hold the number the
// boat-number rule gave at import, 1 for want of one: a number other than 1, a recorded source
// other than "fallback", or a team or log name that gives a number counts as naming one; a 1 (or
// nothing) that nothing else backs does not. Unknown metadata counts as naming one.
export function hasOwnBoatNumber(meta) {
  if (!meta || typeof meta !== 'object') return true;
  const source = text(meta.boatNumberSource).toLowerCase();
  if (source === 'fallback') return false;
  if (source !== '') return true;
  const stored = Number(meta.boatNumber);
  if (Number.isInteger(stored) && stored > 1) return true;
  const { boatNumber, boatNo, ...rest } = meta;
  return boatNumberSource(rest) !== 'fallback';
}

// The number of the log at `position` (1-based) of the open sequence, moved up past the numbers
// that other boats already have.
export function openSequenceBoatNumber(position, taken) {
  let number = Math.max(1, Math.round(Number(position)) || 1);
  while (taken.has(number)) number += 1;
  return number;
}

// The metadata patch an attached log takes: a boat number by open order for a log without one,
// and the SailGP mark (with the F50 class when it has none) for a log with race and leg
// tracking sources that is not marked yet. Null when nothing changes.
export function attachIdentityPatch({ ownBoatNumber, position, taken, meta, sourceKeys }) {
  const patch = {};
  if (!ownBoatNumber) {
    patch.boatNumber = openSequenceBoatNumber(position, taken);
    patch.boatNumberSource = 'open-sequence';
  }
  const keys = new Set((sourceKeys ?? []).map((key) => text(key).toLowerCase()));
  if (meta?.isSailGpCsv !== true && TRACKING_SOURCE_KEYS.some((key) => keys.has(key))) {
    patch.isSailGpCsv = true;
    if (text(meta?.sailingClass) === '' || text(meta?.sailingClass).toLowerCase() === 'unknown') patch.sailingClass = 'F50';
  }
  return Object.keys(patch).length > 0 ? patch : null;
}

// deps: `cache` (the bridge's cache group), `session` (the page session layer), `catalog`,
// `hostRuntime`, `loadState`, `closeLogIds` (ids -> closes them, part of the close runtime),
// `closeDetachedLogs` (the same for the logs a preflight detaches, their pending edits settled first),
// `confirmChoice` ({title, message, choices} -> choice id), `savedLogPreflight` (the page's
// light check of a saved file's bytes for planning), `initializeAnalysis` (log ids, {useStoredWind,
// reason}: the analysis of the opened logs, answering its recalculation's outcome), `yieldSettledRedraws`
// (() -> resume(redrawn) or null: the time slider's settled redraws of the span the last display
// showed are left to the analysis, which redraws every window), `resolveKeepKeys` (record -> the value keys decoded at
// once; [] or null: every value), `readMemoryBudget` (() -> {machineBytes, wasmBytes}, each null
// when unknown: what a batch may still hold; absent, nothing is weighed), `setStatus`, `onOpenSetChanged`, `onLockChange` (true while an
// open holds the page's open lock), `debugLog`, `now`.
export function createLogOpenRuntime(deps = {}) {
  const {
    cache = null, session, catalog, hostRuntime, loadState = createOpenLoadState(), closeLogIds = async () => ({ closed: [] }),
    closeDetachedLogs = closeLogIds,
    confirmChoice = async () => 'cancel', setStatus = () => {}, onOpenSetChanged = () => {}, onLockChange = () => {}, debugLog = () => {},
    now = () => Date.now(), ensureCacheFolder = async () => true, savedLogPreflight = null, initializeAnalysis = null,
    yieldSettledRedraws = null, resolveKeepKeys = () => [], readMemoryBudget = null,
  } = deps;
  const perf = (phase, fields) => debugLog(`[OPENRUNTIMEPERF] ${phase} ${JSON.stringify(fields)}`, 'DEBUG');
  // The open lock: held from the start of an open to its end; `whenIdle` answers once it is free.
  let locked = false;
  let idleWaiters = [];
  const setLocked = (value) => {
    if (locked === value) return;
    locked = value;
    try {
      onLockChange(value);
    } catch (error) {
      debugLog(`[OPEN_TRACE] lock listener failed error=${error && error.message}`, 'WARN');
    }
    if (!value) for (const resolve of idleWaiters.splice(0)) resolve();
  };
  const whenIdle = () => (locked ? new Promise((resolve) => { idleWaiters.push(resolve); }) : Promise.resolve());
  const keepKeysOf = (record) => {
    try {
      const keys = resolveKeepKeys(record);
      return Array.isArray(keys) ? keys : null;
    } catch (error) {
      debugLog(`[OPEN_TRACE] keep keys unavailable error=${error && error.message}`, 'WARN');
      return [];
    }
  };
  let workToken = 0;

  const titleOf = (record) => text(record?.logName) || text(record?.fileName) || 'log';
  // The open logs' common projection (their x/y columns); a refusal is logged, the open goes on.
  const finalizeProjection = async () => {
    if (typeof session?.finalizeOpenProjection !== 'function') return;
    try {
      await session.finalizeOpenProjection();
    } catch (error) {
      debugLog(`[OPEN_TRACE] projection finalisation failed error=${error && error.message}`, 'WARN');
    }
  };

  // A verified source (the native packed preparation of the cache entry), or for planning a
  // batch a preview: the saved file's bytes with the coverage that the light preflight reads.
  async function stageImportedLog(record, { previewOnly = false, sourceBytes = null, reservedLogId } = {}) {
    if (!cache || typeof cache.prepareSavedLogOpenPacked !== 'function' || !(await ensureCacheFolder())) {
      throw new Error(OPEN_MESSAGES.folderUnavailable);
    }
    const entryName = text(record?.cacheEntryName) || text(record?.fileName);
    const token = workToken;
    const started = now();
    // The program runs the preflight where the saved file lies; elsewhere the page reads the file.
    const inPlace = previewOnly && !sourceBytes && typeof cache.inspectSavedLogEntry === 'function';
    if (inPlace || (previewOnly && typeof savedLogPreflight === 'function' && typeof cache.readEntryBinary === 'function')) {
      let preflight;
      let sourceLength = 0;
      let hostMs = 0;
      const planning = now();
      if (inPlace) {
        preflight = readSavedLogPreflight(await cache.inspectSavedLogEntry(entryName));
        hostMs = now() - started;
      } else {
        const raw = sourceBytes ?? await cache.readEntryBinary(entryName);
        const bytes = raw instanceof Uint8Array ? raw : raw instanceof ArrayBuffer ? new Uint8Array(raw) : null;
        if (!bytes || bytes.length === 0) throw new Error(OPEN_MESSAGES.unreadable);
        hostMs = now() - started;
        sourceLength = bytes.length;
        preflight = readSavedLogPreflight(await savedLogPreflight(bytes));
      }
      if (token !== workToken) throw new Error(OPEN_MESSAGES.canceled);
      if (!preflight.requiresFullPreparationForPlanning) {
        debugLog(`[OPENRUNTIMEPERF] saved_open_preflight ${JSON.stringify({ logId: reservedLogId, hostMs, sourceBytes: sourceLength,
          planningMs: now() - planning, sourceVersion: preflight.sourceVersion ?? null })}`, 'DEBUG');
        // The bytes are not kept: only a verified preparation attaches.
        return Object.freeze({ preparation: 'preview', sourceBlake3: '', sourceVersion: preflight.sourceVersion ?? null,
          coverage: coverageOf(preflight.coverage, record), logId: reservedLogId ?? null });
      }
    }
    // The desktop prepares the saved file natively from its entry: the page never parses it.
    const packed = await cache.prepareSavedLogOpenPacked(entryName);
    const hostMs = now() - started;
    const { header, payload } = readSavedLogPreparation(packed);
    if (!payload || payload.length === 0) throw new Error(OPEN_MESSAGES.noPayload);
    if (token !== workToken) throw new Error(OPEN_MESSAGES.canceled);
    const diagnostics = header.diagnostics ?? {};
    const summary = header.summary ?? {};
    debugLog(`[OPENRUNTIMEPERF] saved_open_preparation ${JSON.stringify({ logId: reservedLogId, workToken: token, totalMs: now() - started,
      hostMs, sourceBytes: payload.length, rows: summary.rowCount, concurrency: 1, sourceBlake3: diagnostics.sourceBlake3 ?? '',
      sourceVersion: header.meta?.tiwVersion ?? null, platform: 'desktop' })}`, 'DEBUG');
    return Object.freeze({ bytes: payload, preparation: 'verified', sourceBlake3: text(diagnostics.sourceBlake3), sourceVersion:
      header.meta?.tiwVersion ?? null, coverage: coverageOf(summary, record), summary, meta: header.meta ?? null, logId: reservedLogId ?? null });
  }

  // The SW2 v4 attach of one staged log; answers {ok, logId, result} or throws. `persistOpen`
  // false leaves the persistence of a first open to the batch.
  async function openSw2V4CacheEntry({ targetImport, stagedSource, keepKeys = [], token, persistOpen = true }) {
    if (!targetImport || !session) return null;
    if (stagedSource?.preparation === 'preview') throw new Error(OPEN_MESSAGES.preview);
    const logId = stagedSource?.logId ?? loadState.claimLogId(targetImport.logId);
    const started = now();
    const answer = await session.attachSavedLog({ logId, bytes: stagedSource.bytes, keepKeys, title: titleOf(targetImport) });
    const accepted = answer?.delivery?.acceptedForUi === true;
    if (!accepted || token !== workToken) {
      await rollback(logId);
      return { ok: false, canceled: true, reason: 'sw2_v4_attach_canceled', logId };
    }
    if (answer.logId !== logId || !(Number(answer.rowCount) > 0) || answer.mutation?.changed === false) {
      await rollback(logId);
      throw new Error(OPEN_MESSAGES.invalidAttach);
    }
    debugLog(`[OPENRUNTIMEPERF] open_commit_v4_attached logId=${logId} storedValues=${Math.max(0, (answer.sourceCount ?? 6) - 6)} `
      + `openedValues=${Math.max(0, (answer.initialResidentSourceCount ?? 6) - 6)} deferredValues=${answer.deferredSourceCount ?? 0} `
      + `keepKeysRequested=${Array.isArray(keepKeys) ? keepKeys.length : 'all'} keepKeysMatched=${answer.matchedKeepKeyCount ?? 0} `
      + `durationMs=${Math.round(now() - started)}`, 'DEBUG');
    // The record reads as opening until the open that attached it has ended.
    catalog.markOpen(listKeyOf(targetImport), logId, { opening: true, persist: persistOpen });
    return { ok: true, logId, nativeV4Attach: answer };
  }

  async function rollback(logId) {
    try {
      if (session.getOpenLogIds().includes(logId)) await session.removeLog(logId);
    } catch (error) {
      throw new Error(`SW2 v4 attach failed and rollback did not complete: ${error && error.message}`);
    } finally {
      loadState.release(logId);
    }
  }

  // The boat numbers of the open logs other than `logId`.
  const takenBoatNumbers = (logId) => new Set(session.getOpenLogIds().filter((id) => id !== logId)
    .map((id) => Number(session.logStore?.getMeta?.(id)?.boatNumber)).filter((n) => Number.isInteger(n) && n > 0));
  // An attached log's identity: a boat number by its place in the open sequence when its file
  // names none (distinct from the open boats' numbers and those the batch's logs bring), and the
  // SailGP mark for race and leg tracking sources. A failure leaves the log as the file has it.
  async function applyAttachIdentity(logId, staged, position, reserved) {
    if (typeof session.updateOpenLogMeta !== 'function') return null;
    const meta = session.logStore?.getMeta?.(logId) ?? null;
    const sourceKeys = (session.logStore?.listMetricSourceDescriptors?.(logId) ?? []).map((d) => d?.key);
    const ownBoatNumber = hasOwnBoatNumber(staged?.meta);
    const taken = takenBoatNumbers(logId);
    for (const n of reserved) taken.add(n);
    const patch = attachIdentityPatch({ ownBoatNumber, position, taken, meta, sourceKeys });
    if (!patch) return null;
    try {
      await session.updateOpenLogMeta(logId, patch);
    } catch (error) {
      debugLog(`[OPEN_TRACE] attach identity failed logId=${logId} error=${error && error.message}`, 'WARN');
      return null;
    }
    if (patch.boatNumber !== undefined) debugLog(`[OPEN_TRACE] boat number logId=${logId} number=${patch.boatNumber} source=open-sequence`, 'DEBUG');
    return patch;
  }

  function evidence() {
    return session.getOpenLogIds().map((logId) => {
      const record = catalog.findByLogId(logId);
      const summary = session.openSummaries().find((s) => s.logId === logId);
      const coverage = Number.isFinite(summary?.startTs) && Number.isFinite(summary?.endTs)
        ? { startTs: summary.startTs, endTs: summary.endTs } : coverageOf(null, record);
      return { logId, title: record ? titleOf(record) : logId, ...(coverage ? { coverage } : {}) };
    });
  }

  const planOf = (transition) => (Array.isArray(transition?.effects) ? transition.effects : [])
    .find((effect) => effect && effect.type === 'open-preflight-planned')?.plan ?? null;

  // Opens Library records as one host "open" operation under the open lock. Answers {ok, opened,
  // canceled, busy, failures}. A newer user action meanwhile cancels it: the logs it attached are
  // removed again and their records put back as they were.
  async function openTargets(targets, { restore = false } = {}) {
    const seen = new Set();
    const open = new Set(session.getOpenLogIds());
    const list = [];
    for (const record of Array.isArray(targets) ? targets : [targets]) {
      const key = listKeyOf(record);
      if (!record || key === '' || seen.has(key) || record.isOpen || record.isOpening || (record.logId && open.has(record.logId))) continue;
      seen.add(key);
      list.push(record);
    }
    if (list.length === 0) return { ok: true, opened: [], canceled: false, failures: [] };
    if (locked) {
      setStatus(OPEN_MESSAGES.busy, true);
      return { ok: false, opened: [], canceled: false, busy: true, failures: [{ code: 'open-in-progress', message: OPEN_MESSAGES.busy }] };
    }
    setLocked(true);
    // A batch that does not fit in memory is refused before anything of it is read or marked.
    if (typeof readMemoryBudget === 'function') {
      let decision = null;
      try {
        const budget = await readMemoryBudget();
        if (budget) decision = decideOpenBatch(list.map((record) => estimateLogOpenBytes(record, keepKeysOf(record))), budget);
      } catch (error) {
        debugLog(`[OPEN_TRACE] memory budget unavailable error=${error && error.message}`, 'WARN');
      }
      if (decision && !decision.fits) {
        const message = memoryRefusalMessage(decision.total, decision.fit);
        debugLog(`[OPEN_TRACE] open refused for memory logs=${decision.total} fit=${decision.fit}`, 'WARN');
        setLocked(false);
        setStatus(message, true);
        return { ok: false, opened: [], canceled: false, refused: { fit: decision.fit, total: decision.total },
          failures: [{ code: 'not-enough-memory', message }] };
      }
    }
    workToken += 1;
    const token = workToken;
    const began = now();
    const operationId = `web-open-${now()}-${hex(8)}`;
    const batchStartedEmpty = open.size === 0;
    const items = new Map();
    // What a rollback puts back: whether each record had been opened before.
    const everOpened = new Map(list.map((record) => [listKeyOf(record), record.everOpened === true]));
    catalog.markOpening(list.map(listKeyOf), true);
    const clearOpening = () => catalog.markOpening(list.map(listKeyOf).filter((key) => catalog.get(key)?.isOpening), false);
    const attached = [];
    const canceled = () => token !== workToken;
    // The records this batch opens for the first time are persisted as opened once, when the
    // batch persists its catalogue: an open that ends before (a crash, a cancel) leaves them unopened.
    let firstOpensPersisted = false;
    const persistFirstOpens = () => {
      if (firstOpensPersisted || canceled() || typeof catalog.persistOpened !== 'function') return;
      firstOpensPersisted = true;
      const keys = attached.map((id) => items.get(id)?.record).filter(Boolean).map(listKeyOf).filter((key) => everOpened.get(key) === false);
      if (keys.length > 0) catalog.persistOpened(keys);
    };
    // The verified preparation of a planned log, started ahead of its attach; its failure is
    // reported by that attach.
    const prepareItem = (id) => {
      const item = items.get(id);
      if (!item || item.preparing || item.staged?.preparation === 'verified' || canceled()) return;
      item.preparing = stageImportedLog(item.record, { reservedLogId: id });
      item.preparing.catch(() => {});
    };
    // The session's listeners (the windows) hear of the batch's attaches when it shows them, not
    // after each attach and metadata patch: each telling redraws every open log.
    let noticeHold = null;
    const holdNotices = () => {
      if (!noticeHold && typeof session.holdNotifications === 'function') noticeHold = session.holdNotifications();
    };
    const releaseNotices = () => {
      const release = noticeHold;
      noticeHold = null;
      if (release) release();
    };
    // The time slider's settled redraws after the last display, while the analysis that redraws
    // every window is to come; given back to the slider when it does not redraw them.
    let settledRedraws = null;
    const resumeSettledRedraws = (redrawn) => {
      const resume = settledRedraws;
      settledRedraws = null;
      if (resume) resume(redrawn);
    };
    // The logs this open attached, removed again; their records closed as they were before.
    const undoAttached = async () => {
      for (const [logId, item] of items) {
        if (!attached.includes(logId) && !session.getOpenLogIds().includes(logId)) continue;
        try {
          if (session.getOpenLogIds().includes(logId)) await session.removeLog(logId);
        } catch (error) {
          debugLog(`[OPEN_TRACE] cancel rollback failed logId=${logId} error=${error && error.message}`, 'ERROR');
        }
        const key = listKeyOf(item.record);
        if (catalog.get(key)?.logId === logId || catalog.get(key)?.isOpen) catalog.markClosed(key, { everOpened: everOpened.get(key) });
        loadState.release(logId);
      }
      attached.length = 0;
    };
    const cancelResult = async (phase) => {
      releaseNotices();
      await undoAttached();
      for (const id of items.keys()) loadState.release(id);
      perf('open_batch_total', { operationId, logs: list.length, opened: 0, canceled: true, phase, durationMs: Math.round(now() - began) });
      setStatus('');
      onOpenSetChanged('open');
      return { ok: false, opened: [], canceled: true, failures: [] };
    };
    try {
      setStatus(`Opening ${list.length === 1 ? titleOf(list[0]) : `${list.length} logs`}: checking log storage`);
      const staging = now();
      try {
        for (const record of list) items.set(loadState.claimLogId(record.logId), { record, staged: null });
        // Several logs are planned from previews; a single open is prepared natively at once. The
        // first log's preparation starts once its preview is read, beside the rest of the planning,
        // so that the first attach need not wait for it (the others would slow the planning).
        const previewOnly = !restore && list.length > 1;
        const firstId = [...items.keys()][0];
        await eachAtMost(STAGING_CONCURRENCY, [...items], async ([logId, item]) => {
          if (canceled()) return;
          item.staged = await stageImportedLog(item.record, { reservedLogId: logId, previewOnly });
          if (previewOnly && logId === firstId) prepareItem(logId);
        });
        if (canceled()) return await cancelResult('stage');
      } catch (error) {
        if (canceled()) return await cancelResult('stage');
        for (const id of items.keys()) loadState.release(id);
        debugLog(`[OPEN_TRACE] staging failed error=${error && error.message}`, 'WARN');
        setStatus(OPEN_MESSAGES.stageFailed, true);
        return { ok: false, opened: [], canceled: false, failures: [{ code: 'stage-failed', message: error && error.message }] };
      }
      perf('open_stage', { operationId, logs: list.length, durationMs: Math.round(now() - staging) });

      const planning = now();
      let plan = planOf(await hostRuntime.dispatchOpenPreflight({ type: 'begin-open-preflight', operationId,
        incoming: [...items].map(([logId, item]) => ({ logId, title: titleOf(item.record), ...(item.staged.coverage ? { coverage: item.staged.coverage } : {}) })),
        existing: evidence(), verifyIncomingEvidence: [...items.values()].some((item) => item.staged.preparation === 'preview') }));
      while (plan && plan.phase === 'confirmation') {
        const presentation = plan.presentation;
        if (!presentation || !Array.isArray(presentation.choices) || presentation.choices.length === 0) {
          throw new Error(OPEN_MESSAGES.presentationMissing);
        }
        const choice = canceled() ? 'cancel' : await confirmChoice(presentation);
        plan = planOf(await hostRuntime.dispatchOpenPreflight({ type: 'resolve-open-preflight', operationId, revision: plan.revision,
          choice: canceled() ? 'cancel' : choice, existing: evidence() }));
      }
      if (!plan || plan.phase === 'cancelled' || canceled()) {
        for (const id of items.keys()) loadState.release(id);
        setStatus('');
        return { ok: false, opened: [], canceled: true, failures: [] };
      }
      perf('open_preflight', { operationId, logs: items.size, durationMs: Math.round(now() - planning) });
      const planned = new Set(Array.isArray(plan.incomingLogIds) ? plan.incomingLogIds : [...items.keys()]);
      for (const id of [...items.keys()]) {
        if (!planned.has(id)) {
          items.delete(id);
          loadState.release(id);
        }
      }
      if (items.size === 0) {
        await hostRuntime.dispatchOpenPreflight({ type: 'resolve-open-preflight', operationId, revision: plan.revision, choice: 'cancel',
          existing: evidence() });
        return { ok: false, opened: [], canceled: true, failures: [] };
      }
      // The numbers that the batch's own logs bring: a log numbered by open order keeps clear of them.
      const reserved = new Set([...items.values()].map((item) => Number(item.record.boatNumber)).filter((n) => Number.isInteger(n) && n > 1));
      const openedBefore = open.size;

      let analysisFailed = false;
      let settled = false;
      let rolledBack = false;
      let failedValidation = false;
      const settle = async () => {
        if (settled) return;
        settled = true;
        const finish = planOf(await hostRuntime.dispatchOpenPreflight({ type: 'finish-open-preflight', operationId,
          failed: failedValidation || canceled(), successfulLogIds: canceled() ? [] : attached.slice(), currentLogIds: session.getOpenLogIds(),
          currentEvidence: evidence() }));
        if (!finish) throw new Error(OPEN_MESSAGES.superseded);
        const detach = Array.isArray(finish.detachLogIds) ? finish.detachLogIds : [];
        let closingError = null;
        let detached = [];
        if (detach.length > 0) {
          try {
            detached = (await closeDetachedLogs(detach, { transactionPrefix: 'open-preflight-close-' })).closed ?? [];
          } catch (error) {
            closingError = error;
            const aborted = planOf(await hostRuntime.dispatchOpenPreflight({ type: 'abort-open-preflight', operationId,
              currentLogIds: session.getOpenLogIds() }));
            if (!aborted) throw error;
            detached = (await closeLogIds(aborted.detachLogIds ?? [], { transactionPrefix: 'open-preflight-close-' })).closed ?? [];
          }
        }
        await hostRuntime.dispatchOpenPreflight({ type: 'settle-open-preflight', operationId, detachedLogIds: detached });
        if (finish.phase === 'rollback') {
          rolledBack = true;
          attached.length = 0;
        }
        if (closingError) throw closingError;
      };

      // The verified preparations of the planned logs after `logId`, started at once.
      const prepareAhead = (logId) => {
        const ids = [...items.keys()];
        for (const id of ids.slice(ids.indexOf(logId) + 1, ids.indexOf(logId) + 1 + PREPARED_AHEAD)) prepareItem(id);
      };

      const adapter = async (effect) => {
        switch (effect.type) {
          case 'core-attach': {
            const item = items.get(effect.itemId);
            if (!item) throw new Error(OPEN_MESSAGES.itemUnavailable);
            if (canceled()) throw new Error(OPEN_MESSAGES.operationSuperseded);
            holdNotices();
            // A preview planned the batch; only a verified source is attached. The next logs'
            // preparations run in the program while this one attaches.
            if (item.staged.preparation === 'preview') {
              setStatus(`Opening ${titleOf(item.record)}: reading saved log`);
              item.staged = await (item.preparing ?? stageImportedLog(item.record, { reservedLogId: effect.itemId }));
            }
            item.preparing = null;
            prepareAhead(effect.itemId);
            setStatus(`Opening ${titleOf(item.record)}: attaching SW2 v4 to Core`);
            const staged = item.staged;
            const result = await openSw2V4CacheEntry({ targetImport: item.record, stagedSource: staged,
              keepKeys: keepKeysOf(item.record), token, persistOpen: false });
            item.staged = null;
            if (!result || result.ok !== true) throw new Error(OPEN_MESSAGES.notAttached);
            attached.push(result.logId);
            await applyAttachIdentity(result.logId, staged, openedBefore + attached.length, reserved);
            return { logId: result.logId };
          }
          case 'present-basic-display':
            if (canceled()) return {};
            if (effect.firstDisplay || effect.completed === effect.total) {
              await finalizeProjection();
              releaseNotices();
              onOpenSetChanged('basic-display');
              if (effect.completed === effect.total && typeof initializeAnalysis === 'function' && typeof yieldSettledRedraws === 'function') {
                resumeSettledRedraws(false);
                settledRedraws = yieldSettledRedraws();
              }
            }
            return {};
          case 'initialize-analysis': {
            releaseNotices();
            await settle();
            const logIds = attached.filter((id) => session.getOpenLogIds().includes(id));
            if (canceled() || logIds.length === 0 || typeof initializeAnalysis !== 'function') return {};
            try {
              const outcome = await initializeAnalysis(logIds, { useStoredWind: batchStartedEmpty && !restore,
                reason: `application-session:${text(effect.operationType) || 'open'}` });
              resumeSettledRedraws(REDRAWN_ANALYSIS.has(outcome?.status));
            } catch (error) {
              analysisFailed = true;
              if (!error || typeof error !== 'object') throw Object.assign(new Error(String(error)), { code: ANALYSIS_FAILED });
              if (!error.code) error.code = ANALYSIS_FAILED;
              throw error;
            }
            return {};
          }
          case 'persist-catalogue':
            await settle();
            if (!rolledBack) persistFirstOpens();
            return {};
          case 'refresh-workspace': {
            if (canceled()) return {};
            const finalizing = now();
            await finalizeProjection();
            onOpenSetChanged('refresh-workspace');
            perf('open_batch_finalize', { operationId, logs: attached.length, durationMs: Math.round(now() - finalizing) });
            return {};
          }
          default:
            return {};
        }
      };
      const outcome = await hostRuntime.executeApplicationOperation({ operationId, operationType: 'open', itemIds: [...items.keys()],
        progressiveDisplay: batchStartedEmpty }, adapter);
      releaseNotices();
      if (!settled) await settle().catch((error) => debugLog(`[OPEN_TRACE] settle failed error=${error && error.message}`, 'WARN'));
      if (canceled()) return await cancelResult('attach');
      const failures = Array.isArray(outcome?.operation?.failures) ? outcome.operation.failures : [];
      for (const [logId, item] of items) {
        if (!attached.includes(logId) && !session.getOpenLogIds().includes(logId)) loadState.release(logId);
        const failure = failures.find((f) => f.itemId === logId);
        if (failure) setStatus(`Failed to reopen ${titleOf(item.record)}: ${failure.message}`, true);
      }
      const opened = rolledBack ? [] : attached.filter((id) => session.getOpenLogIds().includes(id));
      if (!rolledBack) persistFirstOpens();
      if (analysisFailed || failures.some((f) => f.code === ANALYSIS_FAILED)) setStatus(OPEN_MESSAGES.analysisFailed, true);
      else if (failures.length === 0) setStatus('');
      perf('open_batch_total', { operationId, logs: list.length, opened: opened.length, canceled: false, failures: failures.length,
        durationMs: Math.round(now() - began) });
      onOpenSetChanged('open');
      return { ok: failures.length === 0, opened, canceled: false, failures };
    } catch (error) {
      if (canceled()) return await cancelResult('error');
      throw error;
    } finally {
      releaseNotices();
      resumeSettledRedraws(false);
      clearOpening();
      setLocked(false);
    }
  }

  return Object.freeze({
    stageImportedLog,
    openSw2V4CacheEntry,
    openTargets,
    openImportedLog: (record) => openTargets([record]).then((r) => r.ok && r.opened.length > 0),
    // A newer action: the open in flight ends as cancelled; answers once it has ended.
    abort: () => {
      workToken += 1;
      return whenIdle();
    },
    isLocked: () => locked,
    whenIdle,
    currentWorkToken: () => workToken,
    loadState,
  });
}
