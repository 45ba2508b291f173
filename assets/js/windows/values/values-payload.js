// The values window's request, the adapted payload (rows with their labels and search text), and
// the table's filtering, sorting, summary and cell texts.
import { TillerwiseValuesPresentationContract as CONTRACT } from './values-presentation-contract.js';

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const pick = (value, known, fallback) => {
  const t = text(value).toLowerCase();
  return Object.hasOwn(known, t) ? t : fallback;
};
const L = CONTRACT.stateLabels;

export function buildValuesRequest({ speedUnit = 'kn' } = {}) {
  return { contractName: 'TillerwiseValuesWindowRequest', contractVersion: 3, speedUnit: speedUnit || 'kn' };
}

export function adaptValuesCorePayload(payload) {
  const logOptions = (Array.isArray(payload?.logOptions) ? payload.logOptions : []).map((o) => ({ logId: text(o.logId), label: text(o.label) || 'Unnamed' }));
  const labelOf = new Map(logOptions.map((o) => [o.logId, o.label]));
  const rows = (Array.isArray(payload?.rows) ? payload.rows : []).map((row) => {
    const logIds = (Array.isArray(row.logIds) ? row.logIds : []).map(text).filter((id) => id !== '');
    const storage = pick(row.storage, L.storage, 'dense');
    const derived = pick(row.derived, L.derived, 'no');
    const residency = pick(row.residency, L.residency, 'resident');
    const defined = row.defined === true;
    const flags = Array.isArray(row.flags) ? row.flags.map(text).filter(Boolean) : [];
    const out = {
      ...row, logIds, logCount: Number.isFinite(row.logCount) ? row.logCount : logIds.length, storage, derived, residency, defined, flags,
      storageLabel: L.storage[storage], derivedLabel: L.derived[derived], residencyLabel: L.residency[residency], metadataLabel: defined ? L.metadata.defined : L.metadata.default,
      teamLabels: logIds.map((id) => labelOf.get(id) ?? 'Unnamed'),
    };
    out.searchText = [...out.teamLabels, row.key, row.displayName, row.units, out.storageLabel, out.derivedLabel, row.pointMode, out.metadataLabel, ...flags]
      .map(text).filter(Boolean).join(' ').toLowerCase();
    return out;
  });
  return { rows, logOptions, revision: payload?.modelRevision ?? 0, totals: { rows: rows.length }, diagnostics: payload?.diagnostics ?? [] };
}

export function filterValuesRows(rows, filters) {
  const query = text(filters.query).toLowerCase();
  return rows.filter((row) => (query === '' || row.searchText.includes(query))
    && (filters.logId === 'all' || row.logIds.includes(filters.logId))
    && (filters.storage === 'all' || row.storage === filters.storage)
    && (filters.derived === 'all' || row.derived === filters.derived)
    && (!filters.definedOnly || row.defined));
}

const SORT_VALUE = Object.freeze({
  logs: (r) => r.logCount, key: (r) => r.key, display: (r) => r.displayName, units: (r) => r.units, storage: (r) => r.storageLabel,
  derived: (r) => r.derivedLabel, points: (r) => r.points, stored: (r) => (Number.isFinite(r.storedCount) ? r.storedCount : -1),
  memory: (r) => r.memoryBytes, mode: (r) => r.pointMode, flags: (r) => [r.metadataLabel, ...r.flags].join(','),
});
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const compare = (a, b) => (typeof a === 'number' && typeof b === 'number' ? a - b : collator.compare(text(a), text(b)));

export function sortValuesRows(rows, sortKey, direction) {
  const value = SORT_VALUE[sortKey] ?? SORT_VALUE.key;
  const sign = direction === 'desc' ? -1 : 1;
  return [...rows].sort((a, b) => sign * compare(value(a), value(b)) || compare(a.key, b.key) || compare(a.storage, b.storage));
}

const integer = (n) => (Number.isFinite(n) ? Math.round(n).toLocaleString('en-US') : '—');
export function formatMemory(bytes) {
  const b = Number(bytes) || 0;
  if (b < 1024) return `${Math.round(b)} B`;
  const kb = b / 1024;
  if (kb < 1024) return `${kb >= 100 ? Math.round(kb) : kb.toFixed(1)} KB`;
  const mb = kb / 1024;
  return `${mb >= 100 ? Math.round(mb) : mb.toFixed(2)} MB`;
}

// The text of one cell.
export function valuesCellText(row, column) {
  switch (column) {
    case 'logs': return integer(row.logCount);
    case 'key': return text(row.key);
    case 'display': return text(row.displayName);
    case 'units': return text(row.units) || '-';
    case 'storage': return row.storageLabel;
    case 'derived': return row.derivedLabel;
    case 'points': return integer(row.points);
    case 'stored': return Number.isFinite(row.storedCount) ? integer(row.storedCount) : '—';
    case 'memory': return formatMemory(row.memoryBytes);
    case 'mode': return text(row.pointMode) || '-';
    case 'flags': return [row.metadataLabel, ...row.flags].join(', ');
    default: return '';
  }
}

export function valuesSummary(shown, total) {
  const count = (kind) => shown.filter((r) => r.storage === kind).length;
  const memory = shown.reduce((n, r) => n + (Number(r.memoryBytes) || 0), 0);
  return [`${shown.length} shown`, `${total} total`, `${count('dense')} dense`, `${count('change_based')} change-based`, `${count('mixed')} mixed`, formatMemory(memory)].join(' | ');
}

export function valuesExportLines(filters, summary, teamLabel) {
  return [
    summary,
    `Search: ${text(filters.query) || 'none'}`,
    `Sorted by ${filters.sortKey} ${filters.sortDirection === 'desc' ? 'descending' : 'ascending'}`,
    `Team: ${filters.logId === 'all' ? 'All teams' : teamLabel}`,
    `Storage: ${filters.storage === 'all' ? 'All storage' : filters.storage} | Derived: ${filters.derived === 'all' ? 'All' : filters.derived} | Defined only: ${filters.definedOnly ? 'on' : 'off'}`,
  ];
}

// The options of the session's export document: the screen's filters and sort.
export function valuesExportOptions(filters) {
  return {
    query: text(filters.query), logId: filters.logId || 'all', storage: filters.storage || 'all', derived: filters.derived || 'all',
    definedOnly: filters.definedOnly === true, sortKey: filters.sortKey || 'key', sortDirection: filters.sortDirection === 'desc' ? 'desc' : 'asc',
  };
}

const NUMBER_OF = Object.freeze({ logs: (r) => r.logCount, points: (r) => r.points, stored: (r) => r.storedCount, memory: (r) => r.memoryBytes });

// The session's export document with the table the window shows: its rows (the filtered rows in
// the screen's order, `shown`) under its column headings, with its cell texts.
export function adaptValuesExportDocument(document, shown, columns = CONTRACT.layout.tabletColumns) {
  const section = {
    id: 'values', title: '',
    columns: columns.map((key) => ({ key, label: CONTRACT.options.columnLabels[key] ?? key, units: '' })),
    rows: shown.map((row) => ({
      kind: 'data',
      cells: columns.map((key) => {
        const cell = { text: valuesCellText(row, key), token: NUMBER_OF[key] ? 'number' : 'text' };
        const n = NUMBER_OF[key]?.(row);
        if (typeof n === 'number' && Number.isFinite(n)) cell.sortValue = n;
        return cell;
      }),
    })),
  };
  return { ...document, sections: [section] };
}
