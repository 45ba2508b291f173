// Races of full-day SailGP logs found from the boat's leg counter: one candidate per boat and race
// (from its entry into leg 1 to its last positive-leg row), candidates of all boats that start
// together grouped into fleet races, and each group's proposed race number and title.

import { cleanCsvHeader } from '../../../shared/import-normalization-runtime.js';

export const DEFAULT_PRESTART_LEAD_MS = 180000;
export const DEFAULT_GROUP_TOLERANCE_MS = 120000;
const LEG_COLUMNS = ['sailgp_leg', 'trk_leg_num_unk', 'trk_leg_num'];
const RACE_COLUMNS = ['sailgp_race', 'trk_race_num_unk', 'trk_race_num'];

const text = (value) => (value === undefined || value === null ? '' : String(value));
const nonNegative = (value, fallback) => {
  const n = Number(value);
  if (value === undefined || value === null || value === '' || !Number.isFinite(n)) return fallback;
  return Math.max(0, n);
};

// The last two digits of a positive raw race number; null otherwise.
export function rawRaceSuffix(value) {
  const n = Math.round(Number(value));
  if (!Number.isFinite(n) || n <= 0) return null;
  return Math.abs(n) % 100;
}

// Ten digits starting "20": YYYYMMDD then the race of the day.
export function isDateCodedRaceNumber(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return false;
  const digits = String(Math.abs(Math.round(n)));
  return digits.length === 10 && digits.startsWith('20');
}

// YYYYMMDD of `ms` in `timeZone` (the UTC date when the zone is unknown; "00000000" for no time).
const dayFormats = new Map();
function dayFormat(timeZone) {
  let format = dayFormats.get(timeZone);
  if (!format) {
    format = new Intl.DateTimeFormat('en-US', { timeZone, year: 'numeric', month: '2-digit', day: '2-digit' });
    dayFormats.set(timeZone, format);
  }
  return format;
}

export function formatDateYmd(ms, timeZone = 'UTC') {
  if (!Number.isFinite(Number(ms))) return '00000000';
  const date = new Date(Number(ms));
  try {
    const parts = {};
    for (const p of dayFormat(text(timeZone) || 'UTC').formatToParts(date)) parts[p.type] = p.value;
    return `${parts.year}${parts.month}${parts.day}`;
  } catch {
    const pad = (n) => String(n).padStart(2, '0');
    return `${date.getUTCFullYear()}${pad(date.getUTCMonth() + 1)}${pad(date.getUTCDate())}`;
  }
}

// The columns of an entry by cleaned name: entry.columns (name -> array) or entry.rows (objects).
function columnReader(entry) {
  const columns = entry && entry.columns && typeof entry.columns === 'object' ? entry.columns : null;
  const byClean = new Map();
  if (columns) for (const name of Object.keys(columns)) if (!byClean.has(cleanCsvHeader(name))) byClean.set(cleanCsvHeader(name), columns[name]);
  if (columns) {
    return {
      length: Number.isFinite(entry.rowCount) ? entry.rowCount : (byClean.get('ts') || columns.ts || []).length,
      column: (name) => byClean.get(name) || null,
    };
  }
  const rows = Array.isArray(entry && entry.rows) ? entry.rows : [];
  const keys = new Map();
  for (const key of Object.keys(rows[0] || {})) if (!keys.has(cleanCsvHeader(key))) keys.set(cleanCsvHeader(key), key);
  return {
    length: rows.length,
    column: (name) => (keys.has(name) ? { length: rows.length, at: (i) => rows[i][keys.get(name)] } : null),
  };
}
const valueAt = (column, i) => (column && typeof column.at === 'function' && !Array.isArray(column) && !ArrayBuffer.isView(column) ? column.at(i) : column[i]);

export function createSailGpLegRaceCutPlanner(settings = {}) {
  const prestartLeadMs = nonNegative(settings.prestartLeadMs, DEFAULT_PRESTART_LEAD_MS);
  const groupToleranceMs = nonNegative(settings.groupToleranceMs, DEFAULT_GROUP_TOLERANCE_MS);

  // Candidates of one log. entry: {logId, logName, headerTitle, teamName, timeZone, eventName,
  // venueName, sailGpVenue, columns {name: array} | rows [objects], rowCount}.
  function buildRaceCandidatesForLeanLog(entry = {}) {
    const logId = text(entry.logId);
    const reader = columnReader(entry);
    const ts = reader.column('ts') || reader.column('timestamp');
    if (!ts || reader.length === 0) return { logId, candidates: [], skipped: 'missing_time_columns', diagnostics: { rows: reader.length } };
    const legName = LEG_COLUMNS.find((name) => reader.column(name));
    if (!legName) return { logId, candidates: [], skipped: 'missing_sailgp_leg', diagnostics: { rows: reader.length } };
    const legs = reader.column(legName);
    const raceName = RACE_COLUMNS.find((name) => reader.column(name));
    const races = raceName ? reader.column(raceName) : null;
    const title = text(entry.logName).trim() || text(entry.headerTitle).trim() || 'Unnamed';
    let firstTs = NaN;
    const candidates = [];
    let open = null;
    let previousLeg = null;
    const close = () => {
      if (open && Number.isFinite(open.raceStartTime) && Number.isFinite(open.toTs) && open.rowCount > 0 && open.legs.size > 0) {
        const ordinal = candidates.length + 1;
        const fromTs = Math.round(Math.max(firstTs, open.raceStartTime - prestartLeadMs));
        const rawRaceNumbers = [...open.races].sort((a, b) => a - b);
        candidates.push({
          localRacePlanId: `race_${ordinal}`, candidateId: `${logId}:race_${ordinal}`, logId, sourceLogTitle: title, teamName: text(entry.teamName),
          raceStartTime: Math.round(open.raceStartTime), fromTs, toTs: Math.round(open.toTs), startIdx: open.startIdx,
          endIdxExclusive: open.endIdx + 1, rowCount: open.rowCount, firstTs: fromTs, lastTs: Math.round(open.toTs),
          rawRaceNumber: rawRaceNumbers.length > 0 ? rawRaceNumbers[0] : null, rawRaceNumbers,
          rawRaceSuffixes: [...open.suffixes].sort((a, b) => a - b), legNumbers: [...open.legs].sort((a, b) => a - b),
        });
      }
      open = null;
    };
    for (let i = 0; i < reader.length; i += 1) {
      const t = Number(valueAt(ts, i));
      if (!Number.isFinite(t)) continue;
      if (!Number.isFinite(firstTs)) firstTs = t;
      const legRaw = Number(valueAt(legs, i));
      const leg = Number.isFinite(legRaw) ? Math.round(legRaw) : NaN;
      if (!(leg > 0)) {
        close();
        previousLeg = null;
        continue;
      }
      if (leg === 1 && previousLeg !== 1) {
        if (open && open.pastLegOne) close();
        if (!open) open = { raceStartTime: t, startIdx: i, endIdx: i, toTs: t, rowCount: 0, legs: new Set(), races: new Set(), suffixes: new Set(), pastLegOne: false };
      }
      previousLeg = leg;
      if (!open) continue;
      open.endIdx = i;
      open.toTs = t;
      open.rowCount = i - open.startIdx + 1;
      open.legs.add(leg);
      if (leg > 1) open.pastLegOne = true;
      if (races) {
        const raceRaw = Number(valueAt(races, i));
        if (Number.isFinite(raceRaw)) {
          const race = Math.round(raceRaw);
          open.races.add(race);
          const suffix = rawRaceSuffix(race);
          if (suffix !== null) open.suffixes.add(suffix);
        }
      }
    }
    close();
    return { logId, candidates, skipped: null, diagnostics: { rows: reader.length, legColumn: legName, raceColumn: raceName || null } };
  }

  function proposeRaceNumber(group) {
    const day = formatDateYmd(group.raceStartTime, group.timeZone);
    const counts = new Map();
    let disagreeing = false;
    for (const raw of group.rawRaceNumberCounts) {
      const [value, n] = raw;
      if (!isDateCodedRaceNumber(value)) continue;
      const digits = String(Math.abs(value));
      const suffix = Number(digits.slice(8));
      if (digits.slice(0, 8) === day && suffix >= 1 && suffix <= 50) counts.set(Math.abs(value), (counts.get(Math.abs(value)) || 0) + n);
      else disagreeing = true;
    }
    const mostFrequent = (map) => [...map.entries()].sort((a, b) => b[1] - a[1] || a[0] - b[0])[0]?.[0];
    const dated = mostFrequent(counts);
    if (dated !== undefined) return dated;
    let suffix = null;
    if (!disagreeing) {
      const suffixes = new Map();
      for (const [value, n] of group.suffixCounts) if (value >= 1 && value <= 99) suffixes.set(value, (suffixes.get(value) || 0) + n);
      const found = mostFrequent(suffixes);
      if (found !== undefined) suffix = found;
    }
    const chosen = Math.min(99, Math.max(1, suffix ?? group.ordinal));
    return Number(`${day}${String(chosen).padStart(2, '0')}`);
  }

  const labelOf = (proposal, ordinal) => {
    const digits = String(Math.abs(Math.round(Number(proposal))));
    if (Number.isFinite(Number(proposal)) && digits.length >= 10 && Number(digits.slice(-2)) !== 0) return String(Number(digits.slice(-2)));
    return Number(proposal) > 0 ? String(proposal) : String(ordinal);
  };

  // Fleet races over the candidates of all entries ({log meta..., candidates}).
  function groupRaceCandidates(entries = []) {
    const all = [];
    for (const entry of entries) {
      for (const candidate of entry.candidates || []) {
        all.push({
          candidate, teamName: text(candidate.teamName || entry.teamName).trim(), timeZone: text(entry.timeZone).trim() || 'UTC',
          eventName: text(entry.eventName).trim(), venueName: text(entry.venueName).trim() || text(entry.sailGpVenue).trim(),
        });
      }
    }
    all.sort((a, b) => a.candidate.raceStartTime - b.candidate.raceStartTime);
    const groups = [];
    for (const item of all) {
      const c = item.candidate;
      let group = groups.find((g) => Math.abs(g.raceStartTime - c.raceStartTime) <= groupToleranceMs);
      if (!group) {
        group = {
          groupId: `group_${groups.length + 1}`, raceStartTime: c.raceStartTime, minStart: c.fromTs, maxEnd: c.toTs, timeZone: '', eventName: '', venueName: '',
          rawRaceNumbers: [], rawRaceSuffixes: [], legs: [], teams: [], assignments: [], rawRaceNumberCounts: new Map(), suffixCounts: new Map(),
        };
        groups.push(group);
      }
      group.raceStartTime = Math.min(group.raceStartTime, c.raceStartTime);
      group.minStart = Math.min(group.minStart, c.fromTs);
      group.maxEnd = Math.max(group.maxEnd, c.toTs);
      for (const key of ['timeZone', 'eventName', 'venueName']) if (!group[key] && item[key]) group[key] = item[key];
      for (const n of c.rawRaceNumbers) {
        group.rawRaceNumberCounts.set(n, (group.rawRaceNumberCounts.get(n) || 0) + 1);
        if (!group.rawRaceNumbers.includes(n)) group.rawRaceNumbers.push(n);
      }
      for (const s of c.rawRaceSuffixes) {
        group.suffixCounts.set(s, (group.suffixCounts.get(s) || 0) + 1);
        if (!group.rawRaceSuffixes.includes(s)) group.rawRaceSuffixes.push(s);
      }
      for (const leg of c.legNumbers) if (leg > 0 && !group.legs.includes(leg)) group.legs.push(leg);
      if (item.teamName && !group.teams.includes(item.teamName)) group.teams.push(item.teamName);
      group.assignments.push({ ...c, teamName: item.teamName || c.teamName });
    }
    groups.sort((a, b) => a.raceStartTime - b.raceStartTime);
    groups.forEach((group, i) => {
      group.ordinal = i + 1;
      group.timeZone = group.timeZone || 'UTC';
      group.rawRaceNumbers.sort((a, b) => a - b);
      group.rawRaceSuffixes.sort((a, b) => a - b);
      group.legs.sort((a, b) => a - b);
      group.teams.sort();
      group.proposedRaceNumber = proposeRaceNumber(group);
      group.displayRaceNumber = labelOf(group.proposedRaceNumber, group.ordinal);
      group.title = `Race ${group.displayRaceNumber}${group.venueName ? ` ${group.venueName}` : ''}`;
    });
    const byProposal = new Map();
    for (const group of groups) byProposal.set(group.proposedRaceNumber, [...(byProposal.get(group.proposedRaceNumber) || []), group]);
    for (const shared of byProposal.values()) {
      if (shared.length < 2) continue;
      shared.forEach((group, i) => {
        group.title = `${group.title} Fleet ${i + 1}`;
      });
    }
    for (const group of groups) {
      delete group.rawRaceNumberCounts;
      delete group.suffixCounts;
    }
    return groups;
  }

  function buildRaceCutPlanForEntries(entries = []) {
    const planned = [];
    const skipped = [];
    const diagnostics = [];
    for (const entry of entries) {
      const result = buildRaceCandidatesForLeanLog(entry);
      diagnostics.push({ logId: result.logId, ...result.diagnostics });
      if (result.skipped) skipped.push({ logId: result.logId, reason: result.skipped });
      planned.push({ ...entry, columns: undefined, rows: undefined, candidates: result.candidates });
    }
    const groups = groupRaceCandidates(planned);
    return {
      groups, entries: planned, skipped,
      diagnostics: {
        logCount: entries.length, candidateCount: planned.reduce((n, e) => n + e.candidates.length, 0), groupCount: groups.length,
        prestartLeadMs, groupToleranceMs, logs: diagnostics,
      },
    };
  }

  return Object.freeze({
    buildRaceCandidatesForLeanLog, groupRaceCandidates, buildRaceCutPlanForEntries, rawRaceSuffix, isDateCodedRaceNumber, formatDateYmd,
    settings: Object.freeze({ prestartLeadMs, groupToleranceMs }),
  });
}
