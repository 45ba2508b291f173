// The lines window's state owner: the rows of the displayed days, the active entry of each type,
// the persisted and effective selections. Every lines request and archive write runs in one
// queue, one after the other, so requests reach the session in the order the user acted.
import {
  LINE_TYPES, appendRows, buildLinesQuery, emptySelection, hiddenHistoryQuery, lineTypeFor, linesContextId, projectionToRows,
} from './lines-model.js';

export const EVENTS_CSV_MAX_BYTES = 5 * 1024 * 1024;
const LEGACY_KEYS = Object.freeze(['tiw:startEvents:v2', 'tiw:startEvents:v1', 'tiw:startEventsActive:v1']);
const CANDIDATE_LIMIT = 10000;
const INSPECT_BYTES = 4096;

const text = (value) => (typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value));
const finite = (value) => typeof value === 'number' && Number.isFinite(value);
const messageOf = (error) => (error && error.message ? error.message : text(error) || 'unknown error');

function randomUuid(cryptoRef) {
  if (cryptoRef && typeof cryptoRef.randomUUID === 'function') return cryptoRef.randomUUID();
  const bytes = new Uint8Array(16);
  if (cryptoRef && typeof cryptoRef.getRandomValues === 'function') cryptoRef.getRandomValues(bytes);
  else for (let i = 0; i < 16; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// A manual observation of the window, or null when it cannot be one (no type, no finite time,
// a line end without a position).
export function manualObservation({ type, tsMs, lat, lon, note, fallbackNote = '', logId = '', boatName = '', mode = 'editor', id, nowMs }) {
  const spec = LINE_TYPES[type];
  if (!spec || !finite(tsMs)) return null;
  const hasPosition = finite(lat) && finite(lon);
  if (spec.kind !== 'start_signal' && !hasPosition) return null;
  const trimmed = text(note).trim();
  return {
    contractName: 'TillerwiseLineObservation', contractVersion: 1, id, kind: spec.kind, ...(spec.side ? { side: spec.side } : {}),
    tsMs, lat: spec.kind === 'start_signal' ? null : lat, lon: spec.kind === 'start_signal' ? null : lon,
    note: trimmed !== '' ? trimmed : fallbackNote, sourceIdentity: id, provider: 'manual', sourceLogId: text(logId), sourceAssetId: '',
    sourceMode: mode, participantName: text(boatName).trim(), imported: false, createdAtMs: nowMs, updatedAtMs: nowMs, revision: 1, tombstone: false,
  };
}

// deps: applyLinesRequest(request) → Promise<LinesResult>; archive (lines-archive.js);
// getOpenLogs() → [{logId, startTs, endTs, timeZone}]; getDisplayTimeZone(); storage (local
// storage, for the legacy migration); now(); crypto; debugLog; onChange(state) after every
// change of rows or selection.
export function createLinesState(deps = {}) {
  if (typeof deps.applyLinesRequest !== 'function') throw new Error('Lines state requires the lines request command');
  if (!deps.archive) throw new Error('Lines archive requires IndexedDB');
  const { archive } = deps;
  const now = typeof deps.now === 'function' ? deps.now : () => Date.now();
  const debugLog = typeof deps.debugLog === 'function' ? deps.debugLog : () => {};
  const getOpenLogs = () => (typeof deps.getOpenLogs === 'function' ? deps.getOpenLogs() || [] : []);
  const displayZone = () => (typeof deps.getDisplayTimeZone === 'function' ? deps.getDisplayTimeZone() || 'UTC' : 'UTC');
  const uuid = () => (typeof deps.uuid === 'function' ? deps.uuid() : randomUuid(deps.crypto ?? globalThis.crypto));

  const s = {
    initialized: false, query: null, observations: [], projection: null, rows: [], active: {}, persistedSelection: emptySelection(),
    effectiveSelection: null, pendingFocusId: null, allHistory: false, selectedDay: '', nextPageToken: null, viewMode: 'active',
    hiddenProjection: null, hiddenRows: [], hiddenNextPageToken: null, lastSummary: [], lastError: '',
  };
  let tail = Promise.resolve();
  let restoring = null;

  function announce() {
    if (typeof deps.onChange === 'function') {
      try {
        deps.onChange(api);
      } catch (error) {
        debugLog(`[lines] change listener failed error=${messageOf(error)}`, 'WARN');
      }
    }
  }

  // Queued work: runs after the previous; a failure becomes the last error and yields undefined.
  // With `rethrow` the failure also reaches the caller.
  function enqueue(label, work, { rethrow = false } = {}) {
    const run = tail.then(async () => {
      try {
        const value = await work();
        s.lastError = '';
        return value;
      } catch (error) {
        s.lastError = `${label} failed: ${messageOf(error)}`;
        debugLog(`[lines] ${s.lastError}`, 'WARN');
        announce();
        if (rethrow) throw error;
        return undefined;
      }
    });
    tail = run.then(() => undefined, () => undefined);
    return run;
  }

  const openLogIds = () => getOpenLogs().map((log) => text(log.logId));

  function request(action, fields = {}) {
    return Promise.resolve(deps.applyLinesRequest({
      contractName: 'TillerwiseLinesRequest', contractVersion: 1, action, contextId: linesContextId(openLogIds()), nowMs: now(),
      observations: [], observation: null, observationId: '', selectionSlot: '', active: null, query: s.query,
      persistedSelection: s.persistedSelection, anchorTsMs: null, legacyState: null, legacyActive: null, ...fields,
    })).then((result) => {
      if (!result || typeof result !== 'object') throw new Error('Core returned no Lines result');
      return result;
    });
  }

  async function buildQuery(pageToken) {
    const openLogs = getOpenLogs();
    let newestTsMs = null;
    if (!s.allHistory && !s.selectedDay) {
      const probe = buildLinesQuery({ openLogs, displayZone: displayZone() });
      if (probe.utcRanges.length === 0) newestTsMs = Number((await archive.newestObservation())?.tsMs);
    }
    return buildLinesQuery({ allHistory: s.allHistory, selectedDay: s.selectedDay, displayZone: displayZone(), openLogs, newestTsMs,
      pageToken, pinnedSelection: s.effectiveSelection ?? s.persistedSelection });
  }

  function takeProjection(result, append) {
    const projection = result.projection || null;
    if (result.persistedSelection) s.persistedSelection = result.persistedSelection;
    s.projection = projection;
    s.effectiveSelection = projection && projection.effectiveSelection ? projection.effectiveSelection : null;
    s.nextPageToken = projection && typeof projection.nextPageToken === 'string' ? projection.nextPageToken : null;
    const rows = projectionToRows(projection);
    s.rows = append ? appendRows(s.rows, rows) : rows;
    s.active = {};
    for (const row of s.rows) if (row.inUse) s.active[row.type] = row.id;
    announce();
  }

  async function project(pageToken = null, append = false) {
    s.query = await buildQuery(pageToken);
    s.observations = await archive.queryObservations(s.query);
    takeProjection(await request('project', { observations: s.observations, query: s.query }), append);
  }

  async function projectHidden(pageToken = null, append = false) {
    const query = hiddenHistoryQuery(pageToken);
    const observations = await archive.queryObservations(query);
    const result = await request('project_hidden', { observations, query });
    s.hiddenProjection = result.projection || null;
    s.hiddenNextPageToken = s.hiddenProjection && typeof s.hiddenProjection.nextPageToken === 'string' ? s.hiddenProjection.nextPageToken : null;
    const rows = projectionToRows(s.hiddenProjection).map((row) => ({ ...row, inUse: false }));
    s.hiddenRows = append ? appendRows(s.hiddenRows, rows) : rows;
    announce();
  }

  async function storeSelection(selection) {
    if (!selection) return;
    s.persistedSelection = selection;
    await archive.writeSelection(selection);
  }

  function readLegacy(key) {
    const raw = deps.storage && typeof deps.storage.getItem === 'function' ? deps.storage.getItem(key) : null;
    return raw === null || raw === undefined ? undefined : JSON.parse(raw);
  }

  // The legacy Events list moves into the archive once; true when it ran now.
  async function migrateLegacy() {
    const record = await archive.readMigration();
    if (record && record.verified === true) return false;
    let legacyState;
    let legacyActive;
    try {
      legacyState = readLegacy(LEGACY_KEYS[0]);
      if (legacyState === undefined) legacyState = readLegacy(LEGACY_KEYS[1]);
      legacyActive = readLegacy(LEGACY_KEYS[2]);
    } catch (error) {
      debugLog(`[lines] legacy Lines source is corrupt and will be retried unchanged: ${messageOf(error)}`, 'WARN');
      return false;
    }
    if (legacyState === undefined || legacyState === null) return false;
    const result = await request('migrate_legacy', { legacyState, legacyActive: legacyActive ?? null });
    const m = result.migration || {};
    const upserts = Array.isArray(result.upserts) ? result.upserts : [];
    await archive.commitMigration({
      upserts, selection: result.persistedSelection,
      record: { checksum: text(m.checksum), sourceCount: Number(m.sourceCount) || 0, convertedCount: Number(m.convertedCount) || 0,
        skippedCount: Number(m.skippedCount) || 0, backupLaunchesRemaining: 1, verified: false },
    });
    s.persistedSelection = result.persistedSelection || emptySelection();
    debugLog(`[lines] legacy Lines migrated converted=${Number(m.convertedCount) || 0} skipped=${Number(m.skippedCount) || 0}`);
    return true;
  }

  function restore() {
    if (s.initialized) return Promise.resolve(s.rows);
    if (restoring) return restoring;
    restoring = enqueue('restore', async () => {
      const migrated = await migrateLegacy();
      if (!migrated) s.persistedSelection = (await archive.readSelection()) || emptySelection();
      if (getOpenLogs().length > 0) await storeImported();
      await project();
      await archive.recordLaunch();
      const record = await archive.readMigration();
      if (!migrated && record && record.verified === true && Number(record.backupLaunchesRemaining) > 0) {
        for (const key of LEGACY_KEYS) deps.storage?.removeItem?.(key);
        await archive.writeMigration({ ...record, backupLaunchesRemaining: 0, legacyBackupRemoved: true });
      }
      s.initialized = true;
      return s.rows;
    }).finally(() => {
      restoring = null;
    });
    return restoring;
  }

  // Use (or clear) a row for its type.
  function setActiveEntry(type, row) {
    const spec = LINE_TYPES[type];
    if (!spec) return Promise.resolve(undefined);
    if (row) s.active[type] = row.id;
    else delete s.active[type];
    announce();
    return enqueue('select line end', async () => {
      const result = await request('select', {
        observations: s.observations, observationId: row ? text(row.observationId || row.observationIds?.[0]) : '',
        selectionSlot: spec.slot, active: Boolean(row),
      });
      await storeSelection(result.persistedSelection);
      takeProjection(result, false);
    });
  }

  function toggleActiveEntry(row) {
    if (!row || !LINE_TYPES[row.type]) return Promise.resolve(undefined);
    return setActiveEntry(row.type, s.active[row.type] === row.id ? null : row);
  }

  // A new manual entry: a provisional row on top, then normalised, stored, used when asked and
  // projected. Resolves to the stored observation, or null when refused.
  function createEntry(fields, { mode, use, label }) {
    const id = uuid();
    const observation = manualObservation({ ...fields, id, mode, nowMs: now() });
    if (!observation) return Promise.resolve(null);
    const provisional = {
      id, rowId: `provisional:${id}`, observationId: id, observationIds: [id], type: fields.type, tsMs: observation.tsMs, lat: observation.lat,
      lon: observation.lon, text: observation.note, boatNames: observation.participantName ? [observation.participantName] : [],
      source: 'lines_projection', sourceMode: '', origins: [{ provider: 'manual' }], provenanceCount: 1, pinned: false, usingSlots: [], inUse: false, provisional: true,
    };
    s.rows = [provisional, ...s.rows];
    s.pendingFocusId = id;
    announce();
    return enqueue(label, async () => {
      const normalized = await request('normalize_observation', { observation });
      const stored = Array.isArray(normalized.upserts) ? normalized.upserts[0] : null;
      if (!stored) throw new Error('Core did not return the Start & Finish entry');
      await archive.upsertObservations([stored]);
      if (use) {
        const selected = await request('select', {
          observations: [...s.observations.filter((o) => o.id !== stored.id), stored], observationId: stored.id,
          selectionSlot: LINE_TYPES[fields.type].slot, active: true,
        });
        await storeSelection(selected.persistedSelection);
      }
      s.pendingFocusId = stored.id;
      await project();
      return stored;
    }).then((stored) => {
      if (stored === undefined) {
        s.rows = s.rows.filter((row) => row.rowId !== provisional.rowId);
        announce();
        return null;
      }
      return stored;
    });
  }

  function createTrackClickEntry({ type, tsMs, lat, lon, note, logId, boatName }) {
    return createEntry({ type, tsMs, lat, lon, note, logId, boatName }, { mode: 'track_click', use: true, label: 'create manual Line' });
  }

  // An editor save: always a new observation; used at once only when the edited entry was the
  // active one of its type.
  function saveEditorEntry(fields, { editing = null } = {}) {
    const use = Boolean(editing && s.active[editing.type] === editing.id && editing.type === fields.type);
    return createEntry(fields, { mode: 'editor', use, label: editing ? 'save edited Line' : 'create manual Line' });
  }

  const distinct = (ids) => [...new Set((Array.isArray(ids) ? ids : []).filter((id) => typeof id === 'string' && id !== ''))];

  // Hides a row's observations; resolves to the hidden ids (empty on failure).
  function hideRow(row) {
    return enqueue('hide Line observations', async () => {
      const hidden = [];
      for (const id of distinct(row?.observationIds)) {
        const observation = s.observations.find((o) => o.id === id) ?? await archive.getObservation(id);
        if (!observation) continue;
        const result = await request('hide_observation', { observation, observationId: id });
        await archive.upsertObservations(result.upserts);
        if (result.persistedSelection) s.persistedSelection = result.persistedSelection;
        hidden.push(id);
      }
      await archive.writeSelection(s.persistedSelection);
      await project();
      await projectHidden();
      return hidden;
    }).then((ids) => ids ?? []);
  }

  function restoreIds(ids) {
    return enqueue('restore Line observations', async () => {
      let restored = 0;
      for (const id of distinct(ids)) {
        const observation = await archive.getObservation(id);
        if (!observation || observation.tombstone !== true) continue;
        const result = await request('restore_observation', { observation, observationId: id, query: s.query });
        await archive.upsertObservations(result.upserts);
        restored += 1;
      }
      await project();
      await projectHidden();
      return restored;
    });
  }

  // The line observations in the open logs' metadata, stored in the archive.
  async function storeImported() {
    s.query = await buildQuery(null);
    const candidates = await archive.queryObservations(s.query, CANDIDATE_LIMIT);
    const result = await request('extract_imported', { observations: candidates });
    await archive.upsertObservations(result.upserts);
  }

  function extractImported() {
    return enqueue('extract imported Lines', async () => {
      await storeImported();
      await project();
    });
  }

  // Whether a dropped file is an events CSV: only ".csv" names are asked, from their first bytes.
  // A head that does not name the header's "start_offset_min" column (in any case) cannot be one
  // and is not asked about.
  async function isEventsCsvFile(file) {
    if (!file || !/\.csv$/i.test(text(file.name))) return false;
    const head = await readText(file.slice(0, INSPECT_BYTES));
    if (!/start_offset_min/i.test(head)) return false;
    const result = await deps.applyLinesRequest({
      contractName: 'TillerwiseLinesRequest', contractVersion: 1, action: 'inspect_events_csv', contextId: linesContextId(openLogIds()), nowMs: now(),
      observations: [], eventsCsvText: head,
    });
    return Boolean(result && result.eventsCsv && result.eventsCsv.recognized === true);
  }

  // Imports an events CSV; resolves to {ok, imported, duplicates, skipped} or {ok:false, message}.
  async function importEventsCsv(file) {
    const name = text(file?.name);
    if (!file || Number(file.size) > EVENTS_CSV_MAX_BYTES) {
      const message = 'Events CSV is larger than 5 MB.';
      debugLog(`[lines] Events CSV import failed: ${message}`, 'WARN');
      return { ok: false, message };
    }
    let failure = null;
    const outcome = await enqueue('import Events CSV', async () => {
      try {
        const csvText = await readText(file);
        const stored = await archive.queryObservations({ ...hiddenHistoryQuery(), pageSize: CANDIDATE_LIMIT }, CANDIDATE_LIMIT);
        const result = await request('import_events_csv', { eventsCsvText: csvText, observations: stored });
        if (!result.eventsCsv || result.eventsCsv.recognized !== true) throw new Error('Events CSV admission unavailable.');
        const upserts = Array.isArray(result.upserts) ? result.upserts : [];
        await archive.upsertObservations(upserts);
        s.lastSummary = Array.isArray(result.summary) ? result.summary.map(text) : [];
        if (upserts[0]) s.pendingFocusId = upserts[0].id;
        await project();
        const counts = { imported: Number(result.eventsCsv.imported) || 0, duplicates: Number(result.eventsCsv.duplicates) || 0,
          skipped: Number(result.eventsCsv.skipped) || 0 };
        debugLog(`[lines] Events CSV imported file=${name} accepted=${counts.imported} duplicates=${counts.duplicates} skipped=${counts.skipped}`);
        return { ok: true, ...counts };
      } catch (error) {
        failure = error;
        throw error;
      }
    });
    if (outcome) return outcome;
    const message = messageOf(failure);
    debugLog(`[lines] Events CSV import failed: ${message}`, 'WARN');
    return { ok: false, message };
  }

  function useNearestStart(anchorTsMs) {
    if (!finite(anchorTsMs)) {
      debugLog('[lines] Use Nearest Start needs a committed range-start time.', 'WARN');
      return Promise.resolve(undefined);
    }
    return enqueue('use nearest start', async () => {
      s.query = await buildQuery(null);
      s.observations = await archive.queryObservations(s.query);
      const result = await request('use_nearest_start', { observations: s.observations, query: s.query, anchorTsMs });
      await storeSelection(result.persistedSelection);
      s.lastSummary = Array.isArray(result.summary) ? result.summary.map(text) : [];
      takeProjection(result, false);
    });
  }

  // The race lines of the current selection at a race start time.
  function raceSnapshot(raceStartTime) {
    return enqueue('race snapshot', async () => {
      if (!finite(raceStartTime)) throw new Error('Save to Race requires the race start time.');
      const result = await request('race_snapshot', { raceStartTime });
      if (!result.raceLines) throw new Error('Core returned no Race Lines snapshot.');
      return result.raceLines;
    }, { rethrow: true });
  }

  function setViewMode(mode) {
    s.viewMode = mode === 'hidden' ? 'hidden' : 'active';
    announce();
    return s.viewMode === 'hidden' ? enqueue('show hidden Line observations', () => projectHidden()) : Promise.resolve(undefined);
  }

  function setAllHistory(on) {
    s.allHistory = Boolean(on);
    if (s.allHistory) s.selectedDay = '';
    return enqueue('change Lines history mode', () => project());
  }

  function setSelectedDay(day) {
    s.selectedDay = text(day).trim();
    if (s.selectedDay) s.allHistory = false;
    return enqueue('change Lines day', () => project());
  }

  function loadNextPage() {
    if (s.viewMode === 'hidden') {
      if (!s.hiddenNextPageToken) return Promise.resolve(undefined);
      return enqueue('load next hidden Lines page', () => projectHidden(s.hiddenNextPageToken, true));
    }
    if (!s.nextPageToken) return Promise.resolve(undefined);
    return enqueue('load next Lines page', () => project(s.nextPageToken, true));
  }

  function persist() {
    return enqueue('persist selection', () => archive.writeSelection(s.persistedSelection));
  }

  // After the open logs changed: their imported observations, then the projection.
  function refreshOpenContext() {
    if (!s.initialized) return restore();
    return extractImported();
  }

  // The row nearest a position (by squared degrees) or else a time.
  function findClosestRow({ lat, lon, tsMs } = {}) {
    let best = null;
    let bestScore = Infinity;
    if (finite(lat) && finite(lon)) {
      for (const row of s.rows) {
        if (!finite(row.lat) || !finite(row.lon)) continue;
        const score = (row.lat - lat) ** 2 + (row.lon - lon) ** 2;
        if (score < bestScore) {
          bestScore = score;
          best = row;
        }
      }
      if (best) return best;
    }
    if (finite(tsMs)) {
      for (const row of s.rows) {
        if (!finite(row.tsMs)) continue;
        const score = Math.abs(row.tsMs - tsMs);
        if (score < bestScore) {
          bestScore = score;
          best = row;
        }
      }
    }
    return best;
  }

  const api = Object.freeze({
    restore, persist, project: () => enqueue('refresh Lines open context', () => project()), loadNextPage, setViewMode, setAllHistory, setSelectedDay,
    setActiveEntry, toggleActiveEntry, createTrackClickEntry, saveEditorEntry, hideRow, restoreIds, extractImported, importEventsCsv, isEventsCsvFile,
    useNearestStart, raceSnapshot, refreshOpenContext, findClosestRow,
    whenIdle: () => tail,
    getRows: () => s.rows.slice(),
    getHiddenRows: () => s.hiddenRows.slice(),
    getActive: () => ({ ...s.active }),
    getPersistedSelection: () => s.persistedSelection,
    getEffectiveSelection: () => s.effectiveSelection,
    getProjection: () => s.projection,
    getHiddenProjection: () => s.hiddenProjection,
    getViewMode: () => s.viewMode,
    getAllHistory: () => s.allHistory,
    getSelectedDay: () => s.selectedDay,
    getNextPageToken: () => (s.viewMode === 'hidden' ? s.hiddenNextPageToken : s.nextPageToken),
    getLastSummary: () => s.lastSummary.slice(),
    getLastError: () => s.lastError,
    takePendingFocus() {
      const id = s.pendingFocusId;
      s.pendingFocusId = null;
      return id;
    },
    isInitialized: () => s.initialized,
  });
  return api;
}

function readText(blob) {
  if (blob && typeof blob.text === 'function') return blob.text();
  return Promise.resolve(text(blob));
}

export { lineTypeFor };
