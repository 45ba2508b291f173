// The SailGP catalogue: the sessions and races of imported SailGP recordings, kept in local
// storage, in the log cache database and as a pretty-printed file in the log folder, and rebuilt
// from the library's imported logs where entries are missing.

import { titleCase } from './sailgp-csv-race-import-runtime.js';

export const SAILGP_CATALOG_STORAGE_KEY = 'tiw:sailgpCatalog:v1';
export const SAILGP_CATALOG_DB_KEY = 'sailgpCatalog:v1';
export const SAILGP_CATALOG_FILE = 'sailgp-session-race-catalog.json';

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const finiteOrNull = (value) => {
  const n = value === null || value === undefined || value === '' ? NaN : Number(value);
  return Number.isFinite(n) ? n : null;
};
const emptyState = () => ({ version: 1, savedAt: 0, sessions: [], races: [], hierarchy: { events: [] } });

function dayKeyOf(ms, timeZone) {
  if (!Number.isFinite(ms)) return 'unknown-day';
  try {
    const parts = {};
    for (const p of new Intl.DateTimeFormat('en-US', { timeZone: timeZone || 'UTC', year: 'numeric', month: '2-digit', day: '2-digit' }).formatToParts(new Date(ms))) parts[p.type] = p.value;
    return `${parts.year}-${parts.month}-${parts.day}`;
  } catch {
    return new Date(ms).toISOString().slice(0, 10);
  }
}

const token = (value) => text(value).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');

// A session record from an import's session fields; null when its source signature is empty.
export function buildSessionRecord(input = {}, importedAt = Date.now()) {
  const sessionId = text(input.sessionId);
  const configId = text(input.configId);
  const venue = text(input.venue);
  const sessionType = text(input.sessionType);
  const performancePolarId = text(input.performancePolarId);
  const parts = [sessionId, configId, venue, sessionType, performancePolarId];
  if (parts.every((p) => p === '')) return null;
  const sourceSignature = parts.join('|');
  const startTs = finiteOrNull(input.startTs);
  const endTs = finiteOrNull(input.endTs);
  const timeZone = text(input.timeZone) || 'UTC';
  const dayKey = dayKeyOf(startTs, timeZone);
  const season = Number.isFinite(startTs) ? String(new Date(startTs).getUTCFullYear()) : (/(20\d\d)/.exec(sessionId) || [])[1] || '';
  const teams = [...new Map((Array.isArray(input.teams) ? input.teams : []).map((t) => [text(t).toLowerCase(), text(t)])).values()].filter(Boolean).sort();
  return {
    sessionId, configId, venue, sessionType, performancePolarId, season,
    eventKey: `${season}|${token(venue) || 'unknown-venue'}|${dayKey}`, eventLabel: venue ? titleCase(venue) : 'Unknown venue',
    dayKey, dayLabel: dayKey, sessionKey: `${sourceSignature}|${dayKey}|${startTs ?? ''}|${endTs ?? ''}`,
    sessionLabel: venue || sessionType ? [titleCase(venue), sessionType].filter(Boolean).join(' ') : 'SailGP Session',
    startTs, endTs, timeZone, sourceSignature, participatingTeams: teams, firstImportedAt: importedAt, lastImportedAt: importedAt,
  };
}

function normalizeState(value) {
  if (!value || typeof value !== 'object' || value.version !== 1) return emptyState();
  return {
    version: 1, savedAt: Number(value.savedAt) || 0,
    sessions: Array.isArray(value.sessions) ? value.sessions.filter((s) => s && text(s.sessionKey)) : [],
    races: Array.isArray(value.races) ? value.races.filter((r) => r && text(r.raceKey)) : [],
    hierarchy: value.hierarchy && typeof value.hierarchy === 'object' ? value.hierarchy : { events: [] },
  };
}

function parseStored(raw) {
  if (raw === null || raw === undefined) return null;
  try {
    return normalizeState(typeof raw === 'string' ? JSON.parse(raw) : raw);
  } catch {
    return null;
  }
}

function hierarchyOf(sessions) {
  const events = new Map();
  for (const s of sessions) {
    if (!events.has(s.eventKey)) events.set(s.eventKey, { eventKey: s.eventKey, eventLabel: s.eventLabel, days: new Map() });
    const days = events.get(s.eventKey).days;
    if (!days.has(s.dayKey)) days.set(s.dayKey, { dayKey: s.dayKey, dayLabel: s.dayLabel, sessionKeys: [] });
    days.get(s.dayKey).sessionKeys.push(s.sessionKey);
  }
  return { events: [...events.values()].map((e) => ({ ...e, days: [...e.days.values()] })) };
}

// options: storage (local storage), logCacheDb ({getSetting, putSetting}), writeMirror(text)
// (the file in the log folder; may refuse), now, debugLog.
export function createSailGpCatalogRuntime({ storage = null, logCacheDb = null, writeMirror = null, now = () => Date.now(), debugLog = () => {} } = {}) {
  let state = emptyState();

  async function restore() {
    let local = null;
    try {
      local = parseStored(storage && typeof storage.getItem === 'function' ? storage.getItem(SAILGP_CATALOG_STORAGE_KEY) : null);
    } catch {
      local = null;
    }
    let stored = null;
    if (logCacheDb && typeof logCacheDb.getSetting === 'function') {
      stored = parseStored(await logCacheDb.getSetting(SAILGP_CATALOG_DB_KEY).catch(() => null));
    }
    const candidates = [local, stored].filter(Boolean).sort((a, b) => b.savedAt - a.savedAt);
    state = candidates[0] || emptyState();
    debugLog(`[sailgp.catalog] restore sessions=${state.sessions.length} races=${state.races.length} source=${candidates[0] === local && local ? 'local' : stored ? 'db' : 'empty'}`, 'DEBUG');
    return snapshot();
  }

  const snapshot = () => JSON.parse(JSON.stringify(state));

  async function persist(reason) {
    state.savedAt = now();
    state.hierarchy = hierarchyOf(state.sessions);
    const json = JSON.stringify(state);
    try {
      if (storage && typeof storage.setItem === 'function') storage.setItem(SAILGP_CATALOG_STORAGE_KEY, json);
    } catch (error) {
      debugLog(`[sailgp.catalog] local_store_failed error=${error && error.message}`, 'WARN');
    }
    if (logCacheDb && typeof logCacheDb.putSetting === 'function') await logCacheDb.putSetting(SAILGP_CATALOG_DB_KEY, json).catch(() => {});
    if (typeof writeMirror === 'function') {
      try {
        await writeMirror(JSON.stringify(state, null, 2));
      } catch (error) {
        debugLog(`[sailgp.catalog] mirror_skipped reason=${reason} error=${error && error.message}`, 'DEBUG');
      }
    }
  }

  function upsertSession(record) {
    const at = state.sessions.findIndex((s) => s.sessionKey === record.sessionKey);
    if (at < 0) {
      state.sessions.push(record);
      return record;
    }
    const held = state.sessions[at];
    const teams = new Map([...held.participatingTeams, ...record.participatingTeams].map((t) => [t.toLowerCase(), t]));
    state.sessions[at] = { ...held, ...record, firstImportedAt: held.firstImportedAt, participatingTeams: [...teams.values()].sort() };
    return state.sessions[at];
  }

  function upsertRace(session, race) {
    const raceKey = `${session.sessionKey}|${race.raceNumber}|${race.fromTs}|${race.toTs}`;
    const record = {
      raceKey, sessionKey: session.sessionKey, raceNumber: race.raceNumber, raceLabel: text(race.raceLabel) || `Race ${race.raceNumber}`,
      fromTs: finiteOrNull(race.fromTs), toTs: finiteOrNull(race.toTs), raceStartTime: finiteOrNull(race.raceStartTime),
      rawRaceNumbers: Array.isArray(race.rawRaceNumbers) ? race.rawRaceNumbers.slice() : [], coverageKey: race.coverageKey || `${session.sessionKey}|${race.raceNumber}`,
    };
    const at = state.races.findIndex((r) => r.raceKey === raceKey);
    if (at < 0) state.races.push(record);
    else state.races[at] = { ...state.races[at], ...record };
  }

  // An import's payload ({session, races}); a session without a source signature is ignored.
  async function upsertFromImport(payload = {}, { reason = 'import' } = {}) {
    const session = buildSessionRecord(payload.session || {}, finiteOrNull(payload.session && payload.session.importedAt) ?? now());
    if (!session) return { ok: false, reason: 'no_source_signature' };
    const kept = upsertSession(session);
    for (const race of Array.isArray(payload.races) ? payload.races : []) upsertRace(kept, race);
    await persist(reason);
    return { ok: true, sessionKey: kept.sessionKey };
  }

  // Missing sessions and races rebuilt from the library's SailGP records, one race per
  // coverage key.
  async function reconcile(records = []) {
    let added = 0;
    for (const record of records) {
      if (!record || (record.isSailGpCsv !== true && text(record.sourceType).toLowerCase() !== 'influx')) continue;
      const session = buildSessionRecord({
        sessionId: record.sailGpSessionId, configId: record.sailGpConfigId, venue: record.sailGpVenue || record.venueName,
        sessionType: record.sailGpSessionType, performancePolarId: record.sailGpPerformancePolarId, startTs: record.startTs, endTs: record.endTs,
        timeZone: record.timeZone, teams: [record.teamName],
      }, finiteOrNull(record.importedAt) ?? now());
      if (!session) continue;
      if (!state.sessions.some((s) => s.sessionKey === session.sessionKey)) {
        state.sessions.push(session);
        added += 1;
      }
      const raceNumber = finiteOrNull(record.raceNumber);
      if (raceNumber !== null && raceNumber > 0) {
        const coverageKey = `${session.sessionKey}|${raceNumber}`;
        if (!state.races.some((r) => r.coverageKey === coverageKey)) {
          upsertRace(session, { raceNumber, fromTs: record.startTs, toTs: record.endTs, coverageKey, raceLabel: text(record.logName) });
          added += 1;
        }
      }
    }
    if (added > 0) await persist('reconcile');
    return { added };
  }

  return Object.freeze({ restore, upsertFromImport, reconcile, snapshot, persist });
}
