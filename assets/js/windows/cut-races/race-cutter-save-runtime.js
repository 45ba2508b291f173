// The race cut save: plans the cut of the selected logs in the core, stops while a recording gap
// at a finish has no boundary, cuts every planned race (or every explicit cut handed in) out of
// its saved log with the byte-level cut, reads the new file's metadata back and registers it as
// a new log of the library.

const text = (value) => (value === undefined || value === null ? '' : String(value));
const trimmed = (value) => text(value).replace(/[\r\n]+/g, ' ').trim();
const finite = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const errorText = (error) => (error && error.message ? error.message : text(error) || 'unknown');
const noop = () => {};

function finiteOr(value, fallback) {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof n === 'number' && Number.isFinite(n) ? n : fallback;
}

// A line {port, stbd} when its four coordinates are finite numbers, else null.
export function raceCutLine(line) {
  if (!isObject(line) || !isObject(line.port) || !isObject(line.stbd)) return null;
  const coords = [line.port.lat, line.port.lon, line.stbd.lat, line.stbd.lon].map(Number);
  if (!coords.every(Number.isFinite)) return null;
  return { port: { lat: coords[0], lon: coords[1] }, stbd: { lat: coords[2], lon: coords[3] } };
}

function sw2Version(bytes) {
  if (!bytes || bytes.length < 12) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return view.getUint32(8, true);
}

export function createRaceCutterSaveRuntime(deps = {}) {
  const {
    planRaceCut = null, cutSw2V4 = null, logHandleForId = null, resolveRaceCutSource = null, resolveRaceLines = null,
    readSw2Metadata = null, normalizeTimeZoneName = (zone, fallback = 'UTC') => trimmed(zone) || fallback, buildSavedSw2FileName = null,
    registerImportedParsedOutput = null, getCurrentWind = () => null, now = () => Date.now(), debugLog = noop,
    refreshLogList = noop, revealLogs = noop, refreshLegFilters = noop, redraw = noop, scheduleWindRecalc = noop,
    scheduleHeavyRender = noop, setTimer = (fn, ms) => setTimeout(fn, ms),
  } = deps;
  let fileCounter = 0;
  let lastSavedLogIds = [];

  const zoneOf = (value, fallback) => normalizeTimeZoneName(trimmed(value) || fallback, 'UTC') || 'UTC';

  // The handles of the log ids: trimmed, empty skipped, safe positive integers, no duplicates.
  async function handlesOf(ids) {
    if (typeof logHandleForId !== 'function') throw new Error('Core Race Cut log-handle lookup is unavailable.');
    const out = [];
    const seen = new Set();
    for (const raw of ids) {
      const id = trimmed(raw);
      if (id === '' || seen.has(id)) continue;
      seen.add(id);
      const answer = await logHandleForId(id);
      const handle = isObject(answer) ? answer.logHandle : answer;
      if (Number.isSafeInteger(handle) && handle > 0 && !out.includes(handle)) out.push(handle);
    }
    return out;
  }

  async function buildPlanRequest(logs, options, guided) {
    const logHandles = await handlesOf(logs.map((log) => log && log.logId));
    const referenceId = trimmed(options.referenceLogId);
    let referenceLogHandle = null;
    if (referenceId !== '') {
      const [handle] = await handlesOf([referenceId]);
      referenceLogHandle = Number.isInteger(handle) ? handle : null;
    }
    const windowMs = finiteOr(options.startEventWindowMs, 0);
    const request = {
      contractName: 'TillerwiseRaceCutPlanRequest', contractVersion: 1, logHandles,
      sliderStartTs: finiteOr(options.sliderStartTs, 0), sliderEndTs: finiteOr(options.sliderEndTs, 0),
      nowMs: guided && Number.isFinite(guided.nowMs) ? guided.nowMs : now(),
      startSource: trimmed(options.startSource) || 'slider',
      prestartMinutes: Math.max(0, finiteOr(options.prestartMinutes, 0)),
      finishMethod: trimmed(options.finishMethod) || 'reference_updist',
      lineGeometryMode: trimmed(options.lineGeometryMode) || 'segment_plus_extension',
      lineMode: trimmed(options.lineMode) || 'nearest',
      lineDirection: trimmed(options.lineDirection) || 'any',
      referenceLogHandle,
      startLine: raceCutLine(options.startLine), finishLine: raceCutLine(options.finishLine),
      reason: 'web_race_cut',
      gapDecisions: Array.isArray(options.gapDecisions)
        ? options.gapDecisions.filter((d) => isObject(d) && trimmed(d.key) !== '' && trimmed(d.choice) !== '')
          .map((d) => ({ key: text(d.key), choice: text(d.choice) })) : [],
    };
    if (windowMs > 0) request.startEventWindowMs = windowMs;
    if (guided) {
      const { evidenceLogIds = [], nowMs: ignored, isCurrent, ...rest } = guided;
      request.guided = { ...rest, evidenceLogHandles: await handlesOf(evidenceLogIds) };
      if (options.preview === true) request.previewStartSelection = rest.inventoryOnly === true;
    }
    return request;
  }

  // The metadata patch of a planned race of one source log.
  function planPatch(options, source, plan, entry, wind, guided) {
    const meta = isObject(source && source.runtimeMeta) ? source.runtimeMeta : {};
    const catalogLog = isObject(source && source.catalogLog) ? source.catalogLog : {};
    const pick = (key) => trimmed(options[key]) || trimmed(meta[key]) || trimmed(catalogLog[key]);
    const raceNumber = finite(typeof options.raceNumber === 'string' && options.raceNumber.trim() !== '' ? Number(options.raceNumber) : options.raceNumber);
    const sourceClass = trimmed(meta.sailingClass) || trimmed(catalogLog.sailingClass);
    const optionClass = trimmed(options.sailingClass);
    const sourceRaceType = trimmed(meta.raceType) || trimmed(catalogLog.raceType);
    return {
      title: trimmed(options.title) || trimmed(meta.logName) || trimmed(catalogLog.logName) || 'Race',
      venueName: pick('venueName'),
      eventName: pick('eventName'),
      raceNumber: raceNumber === null ? null : Math.round(raceNumber),
      comments: options.comments !== undefined && options.comments !== null ? trimmed(options.comments) : (trimmed(meta.comments) || trimmed(catalogLog.comments)),
      raceType: guided ? (trimmed(options.raceType) || 'Other') : (trimmed(options.raceType) || sourceRaceType || 'WW/LW'),
      sailingClass: (optionClass && optionClass !== '__source__' ? optionClass : sourceClass) || 'unknown',
      timeZone: zoneOf(trimmed(meta.timeZone) || trimmed(catalogLog.timeZone) || trimmed(options.timeZone), 'UTC'),
      raceStartTime: finite(plan.startTsSelected),
      startLine: raceCutLine(plan.resolvedStartLine),
      raceLines: isObject(plan.raceLines) ? plan.raceLines : null,
      headerTwd: guided ? finite(guided.windAngleDeg) : wind,
      ...(guided && plan.guided !== undefined ? { guidedProvenance: plan.guided } : {}),
      finishBoundary: isObject(entry.finishGap) ? entry.finishGap : null,
    };
  }

  // The metadata patch of an explicit cut.
  function explicitPatch(cut, source, wind) {
    const meta = isObject(source && source.runtimeMeta) ? source.runtimeMeta : {};
    const catalogLog = isObject(source && source.catalogLog) ? source.catalogLog : {};
    const pick = (key) => trimmed(cut[key]) || trimmed(meta[key]) || trimmed(catalogLog[key]);
    const raceNumber = finite(cut.raceNumber);
    return {
      title: trimmed(cut.title) || trimmed(meta.logName) || trimmed(catalogLog.logName) || 'Race',
      venueName: pick('venueName'),
      eventName: pick('eventName'),
      raceNumber: raceNumber === null ? null : Math.round(raceNumber),
      comments: cut.comments !== undefined && cut.comments !== null ? trimmed(cut.comments) : (trimmed(meta.comments) || trimmed(catalogLog.comments)),
      raceType: pick('raceType') || 'WW/LW',
      sailingClass: pick('sailingClass') || 'unknown',
      timeZone: zoneOf(trimmed(cut.timeZone) || trimmed(meta.timeZone) || trimmed(catalogLog.timeZone), 'UTC'),
      raceStartTime: finite(cut.raceStartTime),
      startLine: raceCutLine(cut.startLine),
      raceLines: isObject(cut.raceLines) ? cut.raceLines : null,
      headerTwd: wind,
      ...(cut.experimentalProvenance !== undefined ? { experimentalProvenance: cut.experimentalProvenance } : {}),
      finishBoundary: null,
    };
  }

  // Cuts one race out of its source and registers the new file: {ok, existing, reason, logRef}.
  async function registerCut(cut, source, patch) {
    if (typeof cutSw2V4 !== 'function' || typeof resolveRaceCutSource !== 'function' || typeof readSw2Metadata !== 'function') {
      throw new Error('Core Race Cut slicing dependencies are unavailable.');
    }
    if (!source || !source.bytes || source.bytes.length === 0) throw new Error(`Race Cut source is unavailable for ${cut.logId}.`);
    const request = { contractName: 'TillerwiseRaceCutSliceRequest', contractVersion: 1, fromTsMs: cut.startTs, toTsMs: cut.endTs, metadata: patch };
    const version = sw2Version(source.bytes);
    if (version !== null && version >= 1 && version <= 3) debugLog(`[racecut] source log=${cut.logId} is SW2 v${version}; the core prepares it as v4`, 'DEBUG');
    const answer = await cutSw2V4({ entryName: source.entryName, bytes: source.bytes, request });
    const bytes = answer instanceof Uint8Array ? answer : (answer && answer.byteLength !== undefined ? new Uint8Array(answer.buffer || answer, answer.byteOffset || 0, answer.byteLength) : null);
    if (!bytes || bytes.length === 0) throw new Error('Core Race Cut returned an empty SW2 file.');
    const meta = isObject(source.runtimeMeta) ? source.runtimeMeta : {};
    const catalogLog = isObject(source.catalogLog) ? source.catalogLog : {};
    const title = trimmed(patch.title) || trimmed(meta.logName) || trimmed(catalogLog.logName) || 'Race';
    const timeZone = zoneOf(patch.timeZone || meta.timeZone || catalogLog.timeZone, 'UTC');
    const name = typeof buildSavedSw2FileName === 'function'
      ? buildSavedSw2FileName({ title, teamName: trimmed(meta.teamName) || trimmed(catalogLog.teamName), startTs: cut.startTs, timeZone,
        sourceName: trimmed(meta.logName) || trimmed(catalogLog.logName) || 'Unnamed' })
      : `${trimmed(patch.title) || 'log'}.sw2`;
    fileCounter += 1;
    const fileMeta = { sourceType: 'file', name, originalFileName: name, cacheEntryName: name, size: bytes.length,
      lastModified: now() + fileCounter, startTs: cut.startTs, firstTs: cut.startTs, timeZone };
    const read = await readSw2Metadata(bytes).catch(() => null);
    if (!isObject(read)) throw new Error('Core Race Cut output metadata could not be verified.');
    if (typeof cut.isCurrent === 'function' && !cut.isCurrent()) throw new Error('Guided sources changed before the file was saved. Review and retry.');
    const summary = {
      firstTs: finiteOr(read.firstTs, finiteOr(read.startTs, cut.startTs)),
      lastTs: finiteOr(read.lastTs, finiteOr(read.endTs, cut.endTs)),
      rowsCount: Math.max(1, finiteOr(read.rowsCount, 1)),
      firstLat: finite(read.firstLat), firstLon: finite(read.firstLon),
    };
    if (typeof registerImportedParsedOutput !== 'function') return { ok: false, reason: 'save_unavailable', entryName: name };
    const result = await registerImportedParsedOutput({
      fileMeta, sw2BytesOverride: bytes, parsedMetaOverride: read, metadataOverride: read, summaryOverride: summary,
      logName: title, venueName: patch.venueName, raceNumber: patch.raceNumber, comments: patch.comments, timeZone,
      sourceLogMeta: meta, startEvents: [], importAdmission: { action: 'import' }, nativeSw2Prepared: true, deferRender: true,
      persistCatalog: true,
    });
    return { ...(isObject(result) ? result : { ok: false, reason: 'registration_failed' }), entryName: name };
  }

  async function cutBatch(cuts, { onProgress = noop, sourceFor, guidedCurrent = null }) {
    const receipts = [];
    let added = 0;
    let existing = 0;
    let failed = 0;
    const report = (done) => {
      try {
        onProgress({ done, completed: done, total: cuts.length });
      } catch {
        // a progress listener never stops the batch
      }
    };
    for (let i = 0; i < cuts.length; i += 1) {
      report(i);
      const cut = cuts[i];
      const receipt = { logId: cut.logId, outputId: cut.cutId || cut.outputId || null, ok: false, existing: false, reason: '', cacheEntryName: '' };
      try {
        if (guidedCurrent && !guidedCurrent()) throw new Error('Guided saving was cancelled.');
        const source = await sourceFor(cut);
        const patch = { ...(cut.patch || explicitPatch(cut, source, cut.wind)) };
        if (!cut.guided) patch.headerTwd = cut.wind;
        if (!isObject(patch.raceLines) && Number.isFinite(patch.raceStartTime) && typeof resolveRaceLines === 'function') {
          const lines = await resolveRaceLines(patch.raceStartTime).catch(() => null);
          if (isObject(lines)) patch.raceLines = lines;
        }
        const result = await registerCut(cut, source, patch);
        receipt.cacheEntryName = result.entryName || '';
        receipt.reason = text(result.reason || result.error);
        if (result.ok && (result.existing || result.reusedExisting)) {
          receipt.ok = true;
          receipt.existing = true;
          existing += 1;
        } else if (result.ok) {
          receipt.ok = true;
          added += 1;
        } else {
          failed += 1;
        }
        if (result.ok && result.logRef && result.logRef.logId) receipt.savedLogId = result.logRef.logId;
      } catch (error) {
        failed += 1;
        receipt.reason = errorText(error);
        debugLog(`[racecut] core slice failed log=${cut.logId} err=${receipt.reason}`, 'WARN');
      }
      receipts.push(receipt);
    }
    report(cuts.length);
    lastSavedLogIds = receipts.filter((r) => r.ok && r.savedLogId).map((r) => r.savedLogId);
    return { ok: failed === 0, reason: failed === 0 ? '' : 'cut_failed', error: '', added, existing, failed, skipped: 0, receipts };
  }

  const wantsWind = (value) => finite(typeof value === 'string' && value.trim() !== '' ? Number(value) : value);

  async function runRaceCut({ logs = [], options = {}, onProgress = noop } = {}) {
    // `keepOwnWind`: the cut logs store no wind of the page's (their own logged wind serves).
    const wind = options.keepOwnWind === true ? null
      : options.headerTwdOverride !== undefined && options.headerTwdOverride !== null
        ? wantsWind(options.headerTwdOverride) : wantsWind(getCurrentWind());
    const list = Array.isArray(logs) ? logs.filter(isObject) : [];
    if (Array.isArray(options.explicitCuts)) {
      const byId = new Map(list.map((log) => [trimmed(log.logId), log]));
      const cuts = options.explicitCuts.filter(isObject).map((cut) => ({ ...cut, logId: trimmed(cut.logId), startTs: Number(cut.startTs), endTs: Number(cut.endTs), wind }));
      const sourceFor = async (cut) => {
        const log = byId.get(cut.logId);
        const bytes = log && log.sourceBytes && log.sourceBytes.length > 0 ? log.sourceBytes : null;
        if (bytes) {
          const catalogLog = isObject(log.catalogLog) ? log.catalogLog : {};
          return { bytes, entryName: trimmed(catalogLog.cacheEntryName) || trimmed(catalogLog.fileName), catalogLog, runtimeMeta: log.runtimeMeta || log.meta || {} };
        }
        return typeof resolveRaceCutSource === 'function' ? resolveRaceCutSource(cut.logId) : null;
      };
      const summary = await cutBatch(cuts, { onProgress, sourceFor });
      return { ...summary, plan: { explicitCuts: options.explicitCuts } };
    }
    if (list.length === 0) return { ok: false, reason: 'no_logs', error: '', added: 0, existing: 0, failed: 0, skipped: 0, receipts: [], plan: null };
    if (typeof planRaceCut !== 'function') {
      return { ok: false, reason: 'core_planner_unavailable', error: 'Core Race Cut planner unavailable.', added: 0, existing: 0, failed: 0, skipped: 0, receipts: [], plan: null };
    }
    const guided = isObject(options.guided) ? options.guided : null;
    let plan = null;
    try {
      const request = await buildPlanRequest(list, options, guided);
      if (guided && (!trimmed(guided.reviewedPlanId))) throw new Error('Review this Guided race before saving.');
      plan = await planRaceCut(request);
      if (!isObject(plan)) throw new Error('Core Race Cut returned no plan.');
      if (guided && isObject(plan.guided) && plan.guided.canSave === false) throw new Error('Review this Guided race before saving.');
      const perLog = Array.isArray(plan.perLog) ? plan.perLog : [];
      if (perLog.some((entry) => isObject(entry) && isObject(entry.finishGap) && entry.finishGap.requiresDecision === true)) {
        return { ok: false, reason: 'gap_decisions_required', error: '', added: 0, existing: 0, failed: 0, skipped: 0, receipts: [], plan };
      }
      const guidedCurrent = guided && typeof guided.isCurrent === 'function' ? guided.isCurrent : null;
      if (guidedCurrent && !guidedCurrent()) throw new Error('Guided review changed or was cancelled before saving.');
      const savedOutputs = new Set(Array.isArray(guided && guided.savedOutputIds) ? guided.savedOutputIds : []);
      const sources = new Map();
      const sourceFor = async (cut) => {
        if (!sources.has(cut.logId)) sources.set(cut.logId, typeof resolveRaceCutSource === 'function' ? await resolveRaceCutSource(cut.logId) : null);
        return sources.get(cut.logId);
      };
      const cuts = [];
      for (const entry of perLog) {
        if (!isObject(entry)) continue;
        if (entry.outputId && savedOutputs.has(entry.outputId)) continue;
        const logId = trimmed(entry.logId);
        const source = await sourceFor({ logId });
        cuts.push({ logId, outputId: entry.outputId || null, startTs: Number(entry.startTs), endTs: Number(entry.endTs), guided: Boolean(guided), wind,
          patch: planPatch(options, source, plan, entry, wind, guided) });
      }
      const summary = await cutBatch(cuts, { onProgress, sourceFor, guidedCurrent });
      return { ...summary, skipped: Array.isArray(plan.skipped) ? plan.skipped.length : 0, plan };
    } catch (error) {
      const message = errorText(error);
      debugLog(`[racecut] Core planning failed ${message}`, 'WARN');
      return { ok: false, reason: 'core_plan_failed', error: message, added: 0, existing: 0, failed: 0, skipped: 0, receipts: [], plan };
    }
  }

  // The plan of a guided preview, nothing cut.
  async function previewGuided(logs, options = {}) {
    if (typeof planRaceCut !== 'function') throw new Error('Core Race Cut planner unavailable.');
    const guided = isObject(options.guided) ? options.guided : {};
    return planRaceCut(await buildPlanRequest(Array.isArray(logs) ? logs : [], { ...options, preview: true }, guided));
  }

  function afterRaceCutBatch() {
    const ids = lastSavedLogIds;
    refreshLogList();
    if (ids.length > 0) revealLogs(ids);
    refreshLegFilters();
    redraw({ skipPolar: true });
    scheduleWindRecalc('wind:race_cut_batch');
    setTimer(() => scheduleHeavyRender(), 120);
  }

  return Object.freeze({ runRaceCut, previewGuided, afterRaceCutBatch });
}
