// "Cut SailGP Races" of the library's selection bar: the selected full-day SailGP logs read
// (open ones from their resident data, closed ones from their saved copies), their races planned
// from the official leg counter, reviewed in the dialog, and each boat's race saved as a new log
// through the race cut save runtime.

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const s = (n) => (n === 1 ? '' : 's');
const errorText = (error) => (error && error.message ? error.message : String(error));

export const SAILGP_RACE_TYPE = 'SailGP WW/LW Reaching Start';
export const SAILGP_RACE_CUT_UNAVAILABLE = 'Cut SailGP Races is unavailable in this build.';
const LEG_COLUMNS = new Set(['sailgp_leg', 'trk_leg_num_unk', 'trk_leg_num']);

export function cleanColumnName(name) {
  return text(name).toLowerCase().replace(/\s+/g, '_').replace(/\W/g, '_').replace(/_+/g, '_').replace(/^_+|_+$/g, '');
}

// Whether a library record is a SailGP log that the leg counter can cut.
export function hasSailGpRaceCutIdentity(record, normalizeSailingClassName = (value) => text(value)) {
  if (!isObject(record)) return false;
  if (Array.isArray(record.schemaColumns) && record.schemaColumns.some((c) => LEG_COLUMNS.has(cleanColumnName(isObject(c) ? c.key || c.name : c)))) return true;
  if (record.isSailGpCsv === true) return true;
  if (text(record.sailGpSessionId) || text(record.sailGpConfigId) || text(record.sailGpVenue)) return true;
  if ([record.fileSource, record.sourceType, record.provider].some((v) => /sailgp/i.test(text(v)))) return true;
  return text(normalizeSailingClassName(record.sailingClass)).toUpperCase() === 'F50';
}

// A change-only series ({idx, val}: the value from each change row to the next) as one value per
// row; rows before the first change have none.
export function denseChangeSeries(series, rowCount) {
  const out = new Float64Array(Math.max(0, rowCount | 0)).fill(NaN);
  const idx = series && series.idx ? series.idx : [];
  const val = series && series.val ? series.val : [];
  for (let i = 0; i < idx.length; i += 1) {
    const start = Math.max(0, Number(idx[i]) | 0);
    const end = i + 1 < idx.length ? Math.min(out.length, Math.max(0, Number(idx[i + 1]) | 0)) : out.length;
    const value = i < val.length ? Number(val[i]) : NaN;
    if (start < end) out.fill(value, start, end);
  }
  return out;
}

const WORKER_FUNCTIONS = ['getOpenRuntimeEntryById', 'getLeanLogById', 'buildRuntimeMetaSnapshot', 'getDiskCachedBuffer', 'parseTrustedColumnar',
  'buildCatalogMetadataSnapshot', 'normalizeEventName', 'normalizeRaceType', 'normalizeTimeZoneName', 'normalizeSailingClassName'];

export function createSailGpRaceCutActionRuntime(deps = {}) {
  for (const name of ['setStatus', 'getPlanner', 'getSaveRuntime', 'normalizeRecords', 'hasRaceCutIdentity', 'openModal', 'debugLog']) {
    if (typeof deps[name] !== 'function') throw new Error(`SailGP race-cut action runtime requires ${name}`);
  }
  const worker = isObject(deps.worker) ? deps.worker : {};
  if (!isObject(worker.leanLogAdapter) || typeof worker.leanLogAdapter.buildLeanLogFromColumns !== 'function') {
    throw new Error('SailGP race-cut action runtime requires worker.leanLogAdapter.buildLeanLogFromColumns');
  }
  for (const name of WORKER_FUNCTIONS) {
    if (typeof worker[name] !== 'function') throw new Error(`SailGP race-cut action runtime requires worker.${name}`);
  }
  if (text(deps.raceType) === '') throw new Error('SailGP race-cut action runtime requires raceType');
  const { setStatus, getPlanner, getSaveRuntime, normalizeRecords, hasRaceCutIdentity, openModal, debugLog } = deps;
  const raceType = text(deps.raceType);

  const fail = (message, reason, extra = {}) => {
    setStatus(message, true);
    return { ok: false, reason, message, ...extra };
  };
  const idOf = (record) => text(record.logId) || text(record.cacheEntryName) || text(record.fileName);

  // The planner's entry of one log from its columns and metadata; its change-only series (a leg
  // counter is stored that way) count as columns too.
  function buildWorkerEntry(record, leanLog, meta = {}) {
    const dense = isObject(leanLog.columns) ? leanLog.columns : {};
    const rows = Number.isInteger(leanLog.rowCount) ? leanLog.rowCount : Number.isInteger(leanLog.length) ? leanLog.length : (dense.ts ? dense.ts.length : 0);
    const changeOnly = Object.fromEntries(Object.entries(isObject(leanLog.changeOnlySeriesByKey) ? leanLog.changeOnlySeriesByKey : {})
      .filter(([, series]) => isObject(series)).map(([key, series]) => [key, denseChangeSeries(series, rows)]));
    const columns = { ...changeOnly, ...dense, ...(isObject(leanLog.valueColumnsByKey) ? leanLog.valueColumnsByKey : {}),
      ...(isObject(leanLog.values) ? leanLog.values : {}) };
    return {
      logId: idOf(record), logName: text(meta.logName) || text(record.logName), headerTitle: text(meta.headerTitle),
      teamName: text(meta.teamName) || text(record.teamName), timeZone: worker.normalizeTimeZoneName(text(meta.timeZone) || text(record.timeZone) || 'UTC', 'UTC'),
      eventName: worker.normalizeEventName(text(meta.eventName) || text(record.eventName)), venueName: text(meta.venueName) || text(record.venueName),
      sailGpVenue: text(meta.sailGpVenue) || text(record.sailGpVenue), columns,
      rowCount: rows,
    };
  }

  // A closed log from its saved copy: {leanLog, meta, bytes} or {reason}.
  async function buildClosedLeanLog(record) {
    const bytes = await Promise.resolve(worker.getDiskCachedBuffer(record)).catch(() => null);
    if (!bytes || !(bytes.length > 0 || bytes.byteLength > 0)) return { reason: 'closed_sw2_buffer_unavailable' };
    let columnar = null;
    try {
      columnar = await worker.parseTrustedColumnar(bytes);
    } catch {
      columnar = null;
    }
    if (!isObject(columnar)) return { reason: 'invalid_sw2_columnar', bytes };
    const meta = { fileSource: 'SailGP CSV', timeZone: 'UTC', sailingClass: 'F50', isSailGpCsv: true,
      ...(isObject(worker.buildCatalogMetadataSnapshot(record)) ? worker.buildCatalogMetadataSnapshot(record) : {}), ...(isObject(columnar.meta) ? columnar.meta : {}) };
    let leanLog = null;
    try {
      leanLog = await worker.leanLogAdapter.buildLeanLogFromColumns(columnar, meta);
    } catch {
      leanLog = null;
    }
    if (!isObject(leanLog)) return { reason: 'closed_sw2_lean_build_failed', bytes };
    return { leanLog, meta, bytes };
  }

  // The explicit cuts of the reviewed groups.
  function buildExplicitCuts(groups) {
    const cuts = [];
    for (const group of Array.isArray(groups) ? groups : []) {
      if (!isObject(group) || group.enabled === false) continue;
      const title = text(group.title).replace(/[\r\n]+/g, ' ').trim() || 'Race';
      const number = Number(group.raceNumber ?? group.proposedRaceNumber);
      (Array.isArray(group.assignments) ? group.assignments : []).forEach((candidate, index) => {
        const from = Number(candidate && candidate.fromTs);
        const to = Number(candidate && candidate.toTs);
        if (!isObject(candidate) || text(candidate.logId) === '' || !Number.isFinite(from) || !Number.isFinite(to) || from > to) return;
        const start = [candidate.raceStartTime, group.raceStartTime, from].map(Number).find(Number.isFinite);
        cuts.push({
          cutId: `${group.groupId}:${text(candidate.logId)}:${index}`, groupId: group.groupId, logId: text(candidate.logId), startTs: from, endTs: to,
          title, raceNumber: Number.isInteger(number) && number > 0 ? number : null, raceStartTime: start, raceType, venueName: text(group.venueName), comments: '',
        });
      });
    }
    return cuts;
  }

  async function cutFromSidebarRecords(records) {
    const planner = getPlanner();
    if (!planner || typeof planner.buildRaceCutPlanForEntries !== 'function') return fail('Cut SailGP Races planner unavailable.', 'planner_unavailable');
    const save = getSaveRuntime();
    if (!save || typeof save.runRaceCut !== 'function' || typeof save.afterRaceCutBatch !== 'function') {
      return fail('Cut SailGP Races save runtime unavailable.', 'save_runtime_unavailable');
    }
    const seen = new Set();
    const selected = [];
    for (const record of normalizeRecords(Array.isArray(records) ? records : []) || []) {
      if (!isObject(record) || !hasRaceCutIdentity(record)) continue;
      const key = idOf(record).toLowerCase();
      if (key === '' || seen.has(key)) continue;
      seen.add(key);
      selected.push(record);
    }
    if (selected.length === 0) return fail('Cut SailGP Races: no SailGP logs selected.', 'no_logs');
    setStatus(`Cut SailGP Races: reading ${selected.length} log${s(selected.length)}...`, false);

    const entries = [];
    const logs = [];
    const skipped = [];
    for (const record of selected) {
      const label = text(record.logName) || text(record.fileName) || idOf(record);
      const open = record.isOpen === true ? worker.getOpenRuntimeEntryById(record.logId) : null;
      const lean = open ? await Promise.resolve(worker.getLeanLogById(record.logId)).catch(() => null) : null;
      let read;
      if (open && isObject(lean)) {
        const bytes = await Promise.resolve(worker.getDiskCachedBuffer(record)).catch(() => null);
        read = { leanLog: lean, meta: worker.buildRuntimeMetaSnapshot(record.logId) || {}, bytes };
      } else {
        read = await buildClosedLeanLog(record);
      }
      if (read.reason) {
        skipped.push({ logId: idOf(record), reason: read.reason });
        debugLog(`[import.sailgpRaceCut] skipped log=${label} reason=${read.reason}`, 'WARN');
        continue;
      }
      const entry = buildWorkerEntry(record, read.leanLog, read.meta);
      entries.push(entry);
      logs.push({ logId: entry.logId, sourceBytes: read.bytes || null, catalogLog: record, runtimeMeta: { ...record, ...read.meta } });
    }
    if (entries.length === 0) {
      return skipped.some((x) => x.reason === 'closed_sw2_buffer_unavailable')
        ? fail('Cut SailGP Races: open the selected cached log first. Closed-log cutting needs browser SW2 buffer access.', 'no_readable_logs', { skipped })
        : fail('Cut SailGP Races: no readable SailGP logs found.', 'no_readable_logs', { skipped });
    }
    const plan = planner.buildRaceCutPlanForEntries(entries);
    const groups = Array.isArray(plan && plan.groups) ? plan.groups : [];
    debugLog(`[import.sailgpRaceCut] plan logs=${entries.length} groups=${groups.length} candidates=${plan?.diagnostics?.candidateCount ?? 0} skipped=${(plan?.skipped?.length ?? 0) + skipped.length}`, 'INFO');
    if (groups.length === 0) {
      return (plan.skipped || []).some((x) => x.reason === 'missing_sailgp_leg')
        ? fail('Cut SailGP Races: selected SailGP logs do not contain sailgp_leg/trk_leg_num_unk leg data.', 'missing_sailgp_leg')
        : fail('Cut SailGP Races: no leg-1 race candidates found.', 'no_candidates');
    }
    const review = await openModal(plan, { logCount: entries.length });
    if (!review || review.canceled) return fail('Cut SailGP Races canceled.', 'canceled');
    return saveReviewedRaces({ logs, groups: review.groups });
  }

  // The reviewed fleet races of `logs` ({logId, sourceBytes, catalogLog, runtimeMeta}) saved as
  // one new log per boat and race.
  async function saveReviewedRaces({ logs = [], groups = [] } = {}) {
    const save = getSaveRuntime();
    if (!save || typeof save.runRaceCut !== 'function' || typeof save.afterRaceCutBatch !== 'function') {
      return fail('Cut SailGP Races save runtime unavailable.', 'save_runtime_unavailable');
    }
    const explicitCuts = buildExplicitCuts(groups);
    if (explicitCuts.length === 0) return fail('Cut SailGP Races: no races selected.', 'no_selected_races');
    setStatus(`Cut SailGP Races: creating ${explicitCuts.length} race log${s(explicitCuts.length)}...`, false);
    let result;
    try {
      // The race logs keep the true wind their boats logged: no slider wind is stored with them.
      result = await save.runRaceCut({ logs, options: { explicitCuts, raceType, keepOwnWind: true } });
    } catch (error) {
      return fail(`Cut SailGP Races failed: ${errorText(error)}`, 'save_failed');
    }
    const r = isObject(result) ? result : {};
    const added = Number(r.added) || 0;
    const existing = Number(r.existing) || 0;
    const failed = Number(r.failed) || 0;
    const skippedCount = Number(r.skipped) || 0;
    if (r.ok || added > 0 || existing > 0 || failed > 0) save.afterRaceCutBatch();
    if (!r.ok && added === 0 && existing === 0) {
      return fail(`Cut SailGP Races failed: ${text(r.error) || text(r.reason) || 'unknown'}`, text(r.reason) || 'save_failed', { result: r });
    }
    const tail = [existing ? `, existing ${existing}` : '', failed ? `, failed ${failed}` : '', skippedCount ? `, skipped ${skippedCount}` : ''].join('');
    const message = `Cut SailGP Races created ${added} log${s(added)}${tail}.`;
    setStatus(message, failed > 0);
    return { ok: failed === 0, reason: failed > 0 ? 'cut_failed' : '', message, added, existing, failed, skipped: skippedCount, result: r };
  }

  return Object.freeze({ cutFromSidebarRecords, saveReviewedRaces, buildWorkerEntry, buildClosedLeanLog, buildExplicitCuts });
}
