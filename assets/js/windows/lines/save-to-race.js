// Save to Race: the lines in force written into the metadata of every file of the open race,
// through the log cache's metadata rewrite; on a failure after writing began the earlier bytes
// of the written files go back, newest first.

const text = (value) => (typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value));
const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// The race start time of a log's metadata: its race lines' first, else its own.
export function raceStartOf(meta) {
  const fromLines = Number(meta?.raceLines?.raceStartTime);
  if (meta?.raceLines && meta.raceLines.raceStartTime !== null && Number.isFinite(fromLines)) return fromLines;
  const own = Number(meta?.raceStartTime);
  return meta && meta.raceStartTime !== null && meta.raceStartTime !== undefined && Number.isFinite(own) ? own : null;
}

// The open logs grouped by race (event | race number | rounded start), keeping groups whose
// every log is in the log cache; the group to save, or {error}.
export function chooseRaceGroup(logs) {
  const groups = new Map();
  for (const log of Array.isArray(logs) ? logs : []) {
    const start = raceStartOf(log.meta);
    if (start === null) continue;
    const key = `${text(log.meta?.eventName).trim().toLowerCase()}|${text(log.meta?.raceNumber).trim().toLowerCase()}|${Math.round(start)}`;
    if (!groups.has(key)) groups.set(key, { key, raceStartTime: start, logs: [] });
    groups.get(key).logs.push(log);
  }
  const usable = [...groups.values()].filter((group) => group.logs.every((log) => log.record && text(log.record.cacheEntryName) !== ''));
  if (usable.length === 0) return { error: 'Open a cut race before using Save to Race.' };
  usable.sort((a, b) => b.logs.length - a.logs.length);
  if (usable.length > 1 && usable[0].logs.length === usable[1].logs.length) {
    return { error: 'Multiple open race groups conflict. Close the other race or select its Start & Finish entries manually first.' };
  }
  return { group: usable[0] };
}

function endOf(snapshot, slot) {
  const value = snapshot && snapshot[slot] && snapshot[slot].value ? snapshot[slot].value : null;
  return { lat: finiteOrNull(value && value.lat), lon: finiteOrNull(value && value.lon) };
}

export function raceLinesPatch(snapshot, raceStartTime) {
  const port = endOf(snapshot, 'startPort');
  const stbd = endOf(snapshot, 'startStarboard');
  return { raceLines: snapshot, raceStartTime, portStartLat: port.lat, portStartLon: port.lon, stbdStartLat: stbd.lat, stbdStartLon: stbd.lon };
}

// deps: getOpenLogs() → [{logId, title, meta, record}] (record: the log's catalogue record, with
// its cacheEntryName, when it is in the log cache); raceSnapshot(raceStartTime) → RaceLines;
// readEntryBytes(entryName); writeEntryBytes(entryName, bytes); rewriteMetadata(entryName,
// patch, {log}) → {ok, reason, meta, record}; commitCatalog({type, logs, reason, persist}).
export function createSaveToRace(deps) {
  async function restoreAll(written, message) {
    const failed = [];
    for (const item of written.slice().reverse()) {
      try {
        await deps.writeEntryBytes(item.entry, item.original);
      } catch {
        failed.push(item.title);
      }
    }
    return failed.length > 0 ? `${message} Original bytes could not be restored for: ${failed.join(', ')}.` : message;
  }

  // Writes `patch` (or the race lines of the chosen group) into every file of the group.
  async function save({ patch: givenPatch = null, logIds = null, reason = 'save_lines_to_race' } = {}) {
    let group;
    let snapshot = null;
    let patch = givenPatch;
    if (Array.isArray(logIds)) {
      const wanted = new Set(logIds);
      group = { logs: deps.getOpenLogs().filter((log) => wanted.has(log.logId)) };
    } else {
      const chosen = chooseRaceGroup(deps.getOpenLogs());
      if (chosen.error) throw new Error(chosen.error);
      group = chosen.group;
      snapshot = await deps.raceSnapshot(group.raceStartTime);
      if (!snapshot || snapshot.contractName !== 'TillerwiseRaceLines') throw new Error('Core could not prepare Start & Finish for the race.');
      patch = raceLinesPatch(snapshot, group.raceStartTime);
    }
    const staged = [];
    for (const log of group.logs) {
      const title = text(log.title) || text(log.record?.fileName) || text(log.logId);
      const entry = text(log.record?.cacheEntryName);
      try {
        if (entry === '') throw new Error('');
        const original = await deps.readEntryBytes(entry);
        if (!original) throw new Error('');
        staged.push({ log, title, entry, original });
      } catch (error) {
        throw new Error(`Could not stage ${title}: ${text(error && error.message) || 'metadata rewrite failed'}`);
      }
    }
    const written = [];
    const records = [];
    for (const item of staged) {
      written.push(item);
      let result;
      try {
        result = await deps.rewriteMetadata(item.entry, patch, { log: item.log.record });
      } catch {
        result = { ok: false };
      }
      let failure = null;
      if (!result || !result.ok) failure = result && result.reason === 'metadata_verify_failed' ? `Could not rebuild ${item.title} after verification.` : `Could not verify ${item.title}.`;
      else if (!givenPatch && result.meta?.raceLines?.contractName !== 'TillerwiseRaceLines') failure = `Could not verify ${item.title}.`;
      else if (!result.record) failure = `Could not rebuild ${item.title} after verification.`;
      if (failure) throw new Error(await restoreAll(written, failure));
      records.push(result.record);
    }
    await deps.commitCatalog({ type: 'update', logs: records, reason, persist: true });
    return { ok: true, fileCount: records.length, startComplete: Boolean(snapshot?.startComplete), finishComplete: Boolean(snapshot?.finishComplete), snapshot };
  }
  return Object.freeze({ save });
}
