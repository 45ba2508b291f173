// Turns the answer of the "Edit Open Logs" dialog into session mutations and saved-copy writes:
// the field intents, the metadata patch, one atomic batch of "updateMeta" for open logs, the
// rewrite of the saved copies of library logs that are not open, and the time-zone proposals.

export const META_EDIT_FIELDS = Object.freeze(['eventName', 'logName', 'venueName', 'raceNumber', 'teamName', 'boatNumber', 'comments',
  'sailingClass', 'gpsDeviceOffsetFromBowM', 'raceType']);
const TEXT_FIELDS = new Set(['logName', 'venueName', 'teamName', 'comments']);
const PLAIN_FIELDS = Object.freeze({ eventName: 'eventName', title: 'logName', logName: 'logName', venueName: 'venueName', venue: 'venueName',
  raceNumber: 'raceNumber', teamName: 'teamName', boatNumber: 'boatNumber', comments: 'comments', sailingClass: 'sailingClass',
  gpsDeviceOffsetFromBowM: 'gpsDeviceOffsetFromBowM', raceType: 'raceType' });
const REQUIRED = ['dispatchAtomic', 'normalizeEventName', 'normalizeSailingClassName', 'normalizeRaceType', 'normalizeTimeZoneName'];

const text = (value) => (value === undefined || value === null ? '' : String(value));
const singleLine = (value) => text(value).replace(/[\r\n]+/g, ' ').trim();
const finite = (value) => (value !== null && value !== '' && value !== undefined && Number.isFinite(Number(value)) ? Number(value) : null);
const roundedOffset = (value) => {
  const n = finite(value);
  return n !== null && n >= 0 ? Math.round(n * 100) / 100 : null;
};

// The intent of a text field: changed when (one log, or not empty) and it differs from the shared
// value; with several logs an empty input means "leave as it is".
export function textFieldIntent(input, shared, { single = false, normalize = (v) => v } = {}) {
  const value = normalize(singleLine(input));
  return { changed: (single || value !== '') && value !== text(shared).trim(), value };
}

// The intent of a race or boat number: empty is unchanged; otherwise the rounded number, which
// must be above 0.
export function numberFieldIntent(input, shared, { integerOnly = false } = {}) {
  const raw = singleLine(input);
  if (raw === '') return { changed: false, value: null };
  const n = Number(raw);
  if (!Number.isFinite(n) || (integerOnly && !Number.isInteger(n)) || Math.round(n) <= 0) return { changed: false, value: null, invalid: true };
  const value = Math.round(n);
  const sharedNumber = finite(text(shared).trim() === '' ? null : shared);
  return { changed: sharedNumber === null || sharedNumber !== value, value };
}

// The metadata patch of the changed intents, in order, and the names of the changed fields.
export function buildLogMetaEditPatch(answer, normalizers = {}) {
  const { normalizeEventName = singleLine, normalizeSailingClassName = singleLine, normalizeRaceType = singleLine,
    normalizeTimeZoneName = (v) => singleLine(v) || 'UTC' } = normalizers;
  let fields = answer && typeof answer.fields === 'object' && answer.fields ? answer.fields : null;
  if (!fields) {
    fields = {};
    for (const [plain, field] of Object.entries(PLAIN_FIELDS)) {
      const value = answer ? answer[plain] : undefined;
      if (text(value).trim() !== '') fields[field] = { changed: true, value };
    }
    if (answer && text(answer.timeZone).trim() !== '') fields.timeZone = { changed: true, value: answer.timeZone };
  }
  const metaPatch = {};
  const changedFields = [];
  const put = (field, value) => {
    metaPatch[field] = value;
    changedFields.push(field);
  };
  const intent = (field) => (fields[field] && fields[field].changed === true ? fields[field] : null);
  for (const field of [...META_EDIT_FIELDS, 'timeZone']) {
    const given = intent(field);
    if (!given) continue;
    const value = given.value;
    if (field === 'eventName') put(field, normalizeEventName(value));
    else if (TEXT_FIELDS.has(field)) put(field, field === 'venueName' ? singleLine(value) : text(value));
    else if (field === 'raceNumber' || field === 'boatNumber') put(field, finite(value) !== null && Math.round(finite(value)) > 0 ? Math.round(finite(value)) : null);
    else if (field === 'sailingClass') put(field, normalizeSailingClassName(value) || 'unknown');
    else if (field === 'gpsDeviceOffsetFromBowM') put(field, roundedOffset(value));
    else if (field === 'raceType') put(field, normalizeRaceType(value));
    else if (field === 'timeZone') put(field, normalizeTimeZoneName(value));
  }
  return { metaPatch, changedFields };
}

// The confirmation text of the time-zone proposals: at most 12 lines, then "...and n more".
export function timezoneProposalText(proposals, skipped = 0) {
  const list = Array.isArray(proposals) ? proposals : [];
  const lines = list.slice(0, 12).map((p) => `${p.label}: ${p.current} -> ${p.proposed} (${Number(p.lat).toFixed(5)}, ${Number(p.lon).toFixed(5)}, samples ${p.samples})`);
  if (list.length > 12) lines.push(`...and ${list.length - 12} more`);
  lines.push('', `Apply timezone fixes to ${list.length} log(s)?`);
  if (skipped > 0) lines.push(`${skipped} log(s) will be skipped.`);
  return lines.join('\n');
}

const updatedText = (head, fields, offset) => `${head}${fields > 0 ? `, fields changed: ${fields}` : ''}${offset ? ', time offset applied' : ''}.`;

// deps: the five required services; `getOpenEntries` (open runtime entries), `getLabel` (log ->
// label), `closeRuntime` (pending edits, saved-copy writes), `catalog`, `openDialog` (logs,
// options -> answer), `shiftTime` (logs, ms -> {changedLogs}), `rememberBoatIdentities`,
// `afterBatch` (changed log ids), `proposeTimezones` (log -> {current, proposed, lat, lon, samples}
// or null), `confirm` (text -> boolean), `setStatus`, `debugLog`.
export function createOpenLogMetaEditRuntime(deps = {}) {
  for (const name of REQUIRED) if (typeof deps[name] !== 'function') throw new Error(`Open-log metadata edit runtime requires ${name}`);
  const {
    dispatchAtomic, getOpenEntries = () => [], getLabel = (log) => text(log?.logName) || text(log?.teamName) || text(log?.logId),
    closeRuntime = null, catalog = null, openDialog = async () => null, shiftTime = null, rememberBoatIdentities = () => {},
    afterBatch = () => {}, setStatus = () => {}, debugLog = () => {}, getFixes = () => null,
    proposeTimezones = null, confirm = async () => false, getCleanup = () => null,
  } = deps;
  const normalizers = {
    normalizeEventName: deps.normalizeEventName, normalizeSailingClassName: deps.normalizeSailingClassName,
    normalizeRaceType: deps.normalizeRaceType, normalizeTimeZoneName: deps.normalizeTimeZoneName,
  };

  // One "updateMeta" per log in one atomic batch; answers the ids whose metadata changed.
  async function sendMetaPatch(logIds, metaPatch) {
    if (logIds.length === 0) return [];
    const answer = await dispatchAtomic(logIds.map((logId) => ({ command: 'updateMeta', request: { logId, metadataPatch: metaPatch } })),
      { transactionId: 'open-log-meta-edit' });
    const results = Array.isArray(answer?.mutationResults) ? answer.mutationResults : [];
    return logIds.filter((_, i) => results[i]?.changed === true);
  }

  // The answer applied to open logs (entries with a `logId` held by the session).
  async function applyLogMetaChangesToLogs(logs, answer) {
    const list = Array.isArray(logs) ? logs : [];
    if (!answer) return { ok: false, canceled: true };
    if (answer.action === 'fix_sog' || answer.action === 'fix_cog') return applyGpsFix(list, answer.action === 'fix_sog' ? 'sog' : 'cog');
    if (answer.action === 'fix_timezones') return applyTimezoneFix(list);
    if (answer.action === 'cleanup_locations') return applyLocationCleanup(list, answer.thresholdKm);
    if (answer.action !== 'apply_meta') return { ok: false, reason: 'unsupported_action' };
    const single = list.length === 1;
    const label = single ? getLabel(list[0]) : '';
    let offsetApplied = false;
    if (Number.isFinite(answer.timeOffsetMs) && answer.timeOffsetMs !== 0 && shiftTime) {
      const shifted = await shiftTime(list, answer.timeOffsetMs);
      if (!shifted || !(shifted.changedLogs > 0 || shifted.changed === true)) {
        setStatus(single ? `Failed to apply time offset for '${label}'.` : 'Failed to apply time offset for open logs.', true);
        return { ok: false, reason: 'time_offset_failed' };
      }
      offsetApplied = true;
    }
    const { metaPatch, changedFields } = buildLogMetaEditPatch(answer, normalizers);
    if (changedFields.length === 0) {
      setStatus(offsetApplied ? updatedText(single ? `Updated log '${label}'` : `Updated ${list.length} open log(s)`, 0, true) : 'No changes applied.');
      return { ok: true, changedLogIds: [], changedFields, offsetApplied };
    }
    const changedLogIds = await sendMetaPatch(list.map((log) => text(log.logId)).filter(Boolean), metaPatch);
    if (changedLogIds.length === 0 && !offsetApplied) {
      setStatus('No changes applied.');
      return { ok: true, changedLogIds, changedFields, offsetApplied };
    }
    for (const logId of changedLogIds) {
      const record = catalog?.findByLogId?.(logId);
      if (record) {
        closeRuntime?.recordPendingEdit?.(record, metaPatch);
        catalog.upsert([{ ...record, ...metaPatch }], { reason: 'metadata_edit' });
      }
    }
    if (changedFields.includes('teamName') || changedFields.includes('boatNumber')) rememberBoatIdentities(changedLogIds, metaPatch);
    afterBatch(changedLogIds);
    setStatus(updatedText(single ? `Updated log '${label}'` : `Updated ${changedLogIds.length} open log(s)`, changedFields.length, offsetApplied));
    return { ok: true, changedLogIds, changedFields, metaPatch, offsetApplied };
  }

  // Outlying positions removed from the open logs and the removal kept in their saved copies.
  async function applyLocationCleanup(logs, thresholdKm) {
    const cleanup = getCleanup();
    if (!cleanup) return { ok: false, reason: 'unavailable' };
    const threshold = Number.isFinite(thresholdKm) && thresholdKm > 0 ? thresholdKm : 25;
    const result = await cleanup.cleanupLocations(logs, threshold);
    const single = logs.length === 1;
    const label = single ? getLabel(logs[0]) : '';
    const failed = result.persistFailed || 0;
    if (!(result.pointsRemoved > 0)) {
      setStatus(single ? `No location outliers were removed from '${label}'.` : 'No location outliers were removed from open logs.');
    } else if (single) {
      setStatus(`Cleaned ${result.pointsRemoved} location point(s) from '${label}'${failed > 0 ? ', cleanup persistence incomplete' : ''}.`, failed > 0);
    } else {
      setStatus(`Cleaned ${result.pointsRemoved} location point(s) from ${result.logsChanged} open log(s)${failed > 0 ? `, cleanup persistence incomplete: ${failed}` : ''}.`, failed > 0);
    }
    if (result.logsChanged > 0) afterBatch(result.changedLogIds || []);
    return { ok: true, ...result };
  }

  async function applyGpsFix(logs, metric) {
    const fixes = getFixes();
    const upper = metric.toUpperCase();
    if (!fixes) return { ok: false, reason: 'unavailable' };
    const result = await fixes.fixMetric(logs, metric);
    const single = logs.length === 1;
    const label = single ? getLabel(logs[0]) : '';
    if (!(result.pointsChanged > 0)) setStatus(single ? `No ${upper} values were updated for '${label}'.` : `No ${upper} values were updated for open logs.`);
    else if (single) setStatus(`Fixed ${upper} for '${label}': points ${result.pointsChanged}, skipped logs ${result.logsSkipped}.`);
    else setStatus(`Fixed ${upper} for ${result.logsChanged} open log(s), points ${result.pointsChanged}, skipped logs ${result.logsSkipped}.`);
    return { ok: true, ...result };
  }

  // Each log's zone looked up at its position anchor; confirmed proposals committed in one batch
  // and written to the saved copies.
  async function applyTimezoneFix(logs) {
    const single = logs.length === 1;
    const label = single ? getLabel(logs[0]) : '';
    const noneText = (failed) => (single ? `No time zone changes applied for '${label}'.` : 'No time zone changes applied to open logs.')
      + (failed > 0 ? ` Failed: ${failed}.` : '');
    if (typeof proposeTimezones !== 'function') return { ok: false, reason: 'unavailable' };
    const proposals = [];
    let skipped = 0;
    for (const log of logs) {
      const found = await proposeTimezones(log);
      const current = normalizers.normalizeTimeZoneName(found?.current);
      const proposed = found && found.proposed ? normalizers.normalizeTimeZoneName(found.proposed) : '';
      if (!found || !proposed) skipped += 1;
      else if (proposed !== current) proposals.push({ log, logId: text(log.logId), label: getLabel(log), current, proposed, lat: found.lat, lon: found.lon, samples: found.samples });
    }
    if (proposals.length === 0) {
      setStatus(noneText(0));
      return { ok: true, changedLogIds: [], skipped };
    }
    if (!(await confirm(timezoneProposalText(proposals, skipped)))) {
      setStatus('Time zone fix canceled.');
      return { ok: false, canceled: true };
    }
    let failed = 0;
    const changedLogIds = [];
    const answer = await dispatchAtomic(proposals.map((p) => ({ command: 'updateMeta', request: { logId: p.logId, metadataPatch: { timeZone: p.proposed } } })),
      { transactionId: 'open-log-timezone-fix' });
    const results = Array.isArray(answer?.mutationResults) ? answer.mutationResults : [];
    for (let i = 0; i < proposals.length; i += 1) {
      const p = proposals[i];
      if (results[i]?.changed !== true) {
        failed += 1;
        continue;
      }
      const record = catalog?.findByLogId?.(p.logId);
      if (record && closeRuntime?.recordPendingEdit) {
        closeRuntime.recordPendingEdit(record, { timeZone: p.proposed });
        const saved = closeRuntime.saveEditedLogToCache ? await closeRuntime.saveEditedLogToCache(record) : { ok: true };
        if (!saved?.ok) {
          failed += 1;
          continue;
        }
        catalog.upsert?.([{ ...(saved.record || record), timeZone: p.proposed }], { reason: 'metadata_edit' });
      }
      changedLogIds.push(p.logId);
    }
    if (changedLogIds.length > 0) afterBatch(changedLogIds, { reason: 'wind:log_timezone_fix' });
    if (changedLogIds.length === 0) setStatus(noneText(failed), failed > 0);
    else if (single) setStatus(`Fixed time zone for '${label}'${failed > 0 ? `, failed ${failed}` : ''}.`);
    else setStatus(`Fixed time zones for ${changedLogIds.length} open log(s)${skipped > 0 ? `, skipped ${skipped}` : ''}${failed > 0 ? `, failed ${failed}` : ''}.`, failed > 0);
    return { ok: failed === 0, changedLogIds, skipped, failed };
  }

  async function editSingleOpenLogMeta(logId) {
    const entry = getOpenEntries().find((e) => e.logId === text(logId));
    if (!entry) {
      setStatus('Log is not open for editing.', true);
      return null;
    }
    return applyLogMetaChangesToLogs([entry], await openDialog([entry], {}));
  }

  async function editAllOpenLogsMeta() {
    const entries = getOpenEntries();
    if (entries.length === 0) {
      setStatus('No open logs to edit.');
      return null;
    }
    return applyLogMetaChangesToLogs(entries, await openDialog(entries, {}));
  }

  // Library logs: open ones through the session and then their saved copy, closed ones by a
  // rewrite of their saved copy's metadata; failures counted by reason.
  async function editSidebarImportedLogMetadata(records) {
    const seen = new Set();
    const logs = [];
    for (const record of Array.isArray(records) ? records : []) {
      const key = (text(record?.cacheEntryName) || text(record?.fileName) || text(record?.logId)).toLowerCase();
      if (key === '' || seen.has(key)) continue;
      seen.add(key);
      logs.push(record);
    }
    if (logs.length === 0) {
      setStatus('Could not find sidebar log metadata.', true);
      return { ok: false, failedKeys: [] };
    }
    const allOpen = logs.every((r) => r.isOpen === true);
    const entries = logs.map((r) => ({ logId: r.isOpen ? text(r.logId) : '', catalogLog: r, runtimeMeta: r, ...r }));
    const answer = await openDialog(entries, { metadataOnly: !allOpen });
    if (!answer) return { ok: true, canceled: true };
    if (answer.action !== 'apply_meta' || (Number.isFinite(answer.timeOffsetMs) && answer.timeOffsetMs !== 0)) {
      if (allOpen && answer.action !== 'apply_meta') return applyLogMetaChangesToLogs(entries, answer);
      setStatus('Sidebar metadata edit supports metadata fields only. Open the log for data repair tools.', true);
      return { ok: false, failedKeys: [] };
    }
    const { metaPatch, changedFields } = buildLogMetaEditPatch(answer, normalizers);
    if (changedFields.length === 0) {
      setStatus('No metadata changes applied.');
      return { ok: true, failedKeys: [] };
    }
    const failures = {};
    const failedKeys = [];
    let updated = 0;
    const fail = (record, reason) => {
      failures[reason] = (failures[reason] || 0) + 1;
      failedKeys.push((text(record.cacheEntryName) || text(record.fileName)).toLowerCase());
    };
    const open = logs.filter((r) => r.isOpen === true && text(r.logId));
    if (open.length > 0) {
      try {
        const changed = await sendMetaPatch(open.map((r) => text(r.logId)), metaPatch);
        if (changed.length > 0) afterBatch(changed);
        if (changedFields.includes('teamName') || changedFields.includes('boatNumber')) rememberBoatIdentities(changed, metaPatch);
      } catch (error) {
        debugLog(`[metadata] sidebar session edit failed error=${error && error.message}`, 'WARN');
        for (const record of open) fail(record, 'session_update_failed');
      }
    }
    for (const record of logs) {
      if (failedKeys.includes((text(record.cacheEntryName) || text(record.fileName)).toLowerCase())) continue;
      let result;
      if (record.isOpen === true && closeRuntime?.recordPendingEdit) {
        closeRuntime.recordPendingEdit(record, metaPatch);
        result = await closeRuntime.saveEditedLogToCache(record);
      } else {
        result = closeRuntime ? await closeRuntime.rewriteCachedMetadata(record.cacheEntryName, metaPatch, { log: record })
          : { ok: false, reason: 'cache_write_failed' };
        if (result.ok) catalog?.upsert?.([result.record], { reason: 'metadata_edit' });
      }
      if (result.ok) updated += 1;
      else fail(record, result.reason || 'cache_write_failed');
    }
    const failed = failedKeys.length;
    if (updated === 0) {
      const reasons = Object.entries(failures).map(([reason, n]) => `${reason}: ${n}`).join(', ');
      setStatus(`Failed to update metadata for ${failed} log(s). ${reasons}`, true);
    } else {
      setStatus(`Updated metadata for ${updated} sidebar log(s)${failed > 0 ? `, failed ${failed}` : ''}.`, failed > 0);
    }
    return { ok: failed === 0, updated, failedKeys, failures };
  }

  return Object.freeze({
    applyLogMetaChangesToLogs, editSingleOpenLogMeta, editAllOpenLogsMeta, editSidebarImportedLogMetadata, buildLogMetaEditPatch: (a) => buildLogMetaEditPatch(a, normalizers),
  });
}
