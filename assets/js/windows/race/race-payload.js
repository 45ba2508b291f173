// The race window's request, the adaptation of the session's payload for drawing (boat colours,
// clock times of the baseline boat, display texts and tooltips) and the export document check.
import { TillerwiseRacePresentationContract as CONTRACT } from './race-presentation-contract.js';

const T = CONTRACT.texts;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// logs: [{logId, isSailGp, hasSailGpLegs}] in workspace order; legSource: the SailGP leg source
// setting. A SailGP log without its own "sailgp_leg" column takes the legs the wind settlement
// wrote to "leg" (from the SailGP legs while that source is chosen): asking for a column the log
// lacks would show the race without a single leg.
export function buildRaceRequest({ logs = [], legSource = 'sailgp_leg', metricKeys, windDegrees, speedUnit, bearingReference, fleetRoleScope } = {}) {
  const request = {
    contractName: 'TillerwiseRaceWindowRequest',
    contractVersion: 2,
    logs: logs.map((log) => {
      const sailGp = log.isSailGp === true && log.hasSailGpLegs === true && legSource === 'sailgp_leg';
      return { logId: String(log.logId), legKey: sailGp ? 'sailgp_leg' : 'leg', legKindKey: sailGp ? 'sailgp_leg_kind' : 'leg_kind' };
    }),
    metricKeys: [...metricKeys],
    raceFilter: 'all',
    windDegrees: finite(Number(windDegrees)) ? Number(windDegrees) : 0,
    speedUnit: typeof speedUnit === 'string' && speedUnit !== '' ? speedUnit : 'kn',
    bearingReference: typeof bearingReference === 'string' && bearingReference !== '' ? bearingReference : 'true',
  };
  if (fleetRoleScope) request.fleetRoleScope = fleetRoleScope;
  return request;
}

// The clock time of `ms` in `timeZone` ("UTC" when empty) with the zone's abbreviation, or "-".
export function formatRaceClock(ms, timeZone) {
  if (!finite(ms)) return '-';
  const zone = typeof timeZone === 'string' && timeZone.trim() !== '' ? timeZone.trim() : 'UTC';
  try {
    const parts = new Intl.DateTimeFormat('en-GB', {
      timeZone: zone, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZoneName: 'short',
    }).formatToParts(new Date(ms));
    const part = (type) => parts.find((p) => p.type === type)?.value ?? '';
    return `${part('hour')}:${part('minute')}:${part('second')} ${part('timeZoneName') || zone}`;
  } catch {
    return '-';
  }
}

// A clock time followed by a blank and the rest: {clock, rest}, else null.
export function splitRaceClock(text) {
  const match = /^(\d{1,2}:\d{2}:\d{2}) (.+)$/.exec(String(text ?? ''));
  return match ? { clock: match[1], rest: match[2] } : null;
}

const CSS_COLOR = /^(#[0-9a-f]{3,8}|rgba?\([^()]*\)|hsla?\([^()]*\))$/i;
export const safeCssColor = (value) => (typeof value === 'string' && CSS_COLOR.test(value.trim()) ? value.trim() : '');

export function adaptRaceCorePayload(payload, { resolveBoatColor, formatTime, isLightRenderMode = () => false } = {}) {
  if (typeof resolveBoatColor !== 'function') throw new Error('Race presentation requires the canonical boat-color owner');
  if (typeof formatTime !== 'function') throw new Error('Race presentation requires the canonical time-zone formatter');
  if (!isObject(payload)) return { logs: [], sections: [], emptyReason: T.noData };
  const mode = isLightRenderMode() ? 'light' : 'dark';
  const logs = (Array.isArray(payload.logs) ? payload.logs : []).map((log) => ({
    ...log, color: safeCssColor(resolveBoatColor(log.boatNumber, mode, log)),
  }));
  const logOf = new Map(logs.map((log) => [log.logId, log]));
  const sections = (Array.isArray(payload.sections) ? payload.sections : []).map((section) => ({
    ...section,
    rows: (Array.isArray(section.rows) ? section.rows : []).map((row) => ({
      ...row,
      cells: (Array.isArray(row.cells) ? row.cells : []).map((cell) => {
        const log = logOf.get(cell.logId);
        const hasValue = finite(cell.value);
        let displayValue;
        if (row.format === 'time_delta' && cell.baseline === true && hasValue) {
          let clock = '-';
          try {
            clock = formatTime(cell.value, log) || '-';
          } catch {
            clock = '-';
          }
          displayValue = clock;
        } else if (typeof cell.displayValue === 'string' && cell.displayValue !== '') displayValue = cell.displayValue;
        else if (hasValue) displayValue = String(cell.value);
        else displayValue = cell.sign === 'empty' ? '' : '-';
        const title = hasValue ? displayValue : displayValue !== '' ? T.noDataTitle : '';
        return { ...cell, color: log ? log.color : '', displayValue, title };
      }),
    })),
  }));
  return { ...payload, logs, sections };
}

// The export document with the window's presentation: refused when the session moved on since
// the shown payload; the first column unlabelled, boat columns by the names the table shows, every
// cell with its shown text (a baseline clock time with its zone on a second line).
export function adaptRaceExportDocument(document, snapshot) {
  const shown = snapshot?.payload;
  if (!isObject(document) || !isObject(shown)) throw new Error(T.changed);
  for (const key of ['modelRevision', 'selectionRevision', 'fleetRoleRevision']) {
    if (Number(document[key] ?? 0) !== Number(shown[key] ?? 0)) throw new Error(T.changed);
  }
  const logOf = new Map((shown.logs ?? []).map((log) => [log.logId, log]));
  const shownSection = new Map((shown.sections ?? []).map((section) => [section.id, section]));
  // Document columns: "metric" first, then one per log id; rows follow the section's rows in
  // order, each cell under the column of the same position.
  const sections = (Array.isArray(document.sections) ? document.sections : []).map((section) => {
    const columns = (Array.isArray(section.columns) ? section.columns : []).map((column, index) => {
      if (index === 0) return { ...column, label: '' };
      const log = logOf.get(column.key);
      return log ? { ...column, label: log.shortName || log.teamName || T.unnamed } : column;
    });
    const source = shownSection.get(section.id);
    const rows = (Array.isArray(section.rows) ? section.rows : []).map((row, rowIndex) => {
      const shownRow = source?.rows?.[rowIndex];
      if (!shownRow || !Array.isArray(row.cells)) return row;
      return {
        ...row,
        cells: row.cells.map((cell, index) => {
          const match = index > 0 ? shownRow.cells?.find((c) => c.logId === columns[index]?.key) : null;
          if (!match || typeof match.displayValue !== 'string') return cell;
          const split = shownRow.format === 'time_delta' && match.baseline === true ? splitRaceClock(match.displayValue) : null;
          return { ...cell, text: split ? `${split.clock}\n${split.rest}` : match.displayValue };
        }),
      };
    });
    return { ...section, columns, rows };
  });
  return { ...document, sections };
}
