// The Table window's pure parts: its stored settings, the core request, the payload turned into
// boats and cells, the boat order, the visible rows, the rank bands and the table HTML (shared
// with the report snapshot). Every log text is escaped.
import { TillerwiseTablePresentationContract as CONTRACT, TABLE_DEFAULT_VALUES, TABLE_SPECIAL_KEYS } from './table-presentation-contract.js';
import { TillerwiseBoatColorPolicy as BOAT_COLORS } from '../../shared/boat-color-policy.js';

const DEFAULTS = CONTRACT.defaults;
const LIMITS = CONTRACT.limits;
const SPECIAL_LOWER = new Map(TABLE_SPECIAL_KEYS.map((k) => [k.toLowerCase(), k]));
const RACE_ONLY = new Set(['!StartRank', '!NetRank', '!EndRank']);

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

export const isDividerKey = (key) => /^(divider:|!divider[_:])/i.test(String(key ?? '').trim());
export const dividerLabel = (key) => String(key ?? '').trim().replace(/^(divider:|!divider[_:])/i, '').trim();

// A table key: a special key in its own case ("!updist" is "!Progress"), else the trimmed text.
export function normalizeTableKey(key) {
  const text = String(key ?? '').trim();
  const lower = text.toLowerCase();
  if (lower === '!updist') return '!Progress';
  return SPECIAL_LOWER.get(lower) ?? text;
}
export const isSpecialKey = (key) => TABLE_SPECIAL_KEYS.includes(key);

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Stored settings read back: values outside their sets fall back, numbers rounded and clamped.
export function normalizeTablePrefs(raw) {
  const s = raw && typeof raw === 'object' ? raw : {};
  const out = { ...DEFAULTS };
  const agg = String(s.tableAggMode ?? '').trim().toLowerCase();
  if (CONTRACT.options.aggregateModes.some((m) => m.value === agg)) out.tableAggMode = agg;
  const bucket = Number(s.tableModeBucketSize);
  out.tableModeBucketSize = s.tableModeBucketSize !== null && s.tableModeBucketSize !== undefined && Number.isFinite(bucket) && bucket > 0
    ? Math.max(LIMITS.modeBucket.min, bucket) : null;
  for (const key of ['colorBestWorst', 'showFleetRank', 'tableShowPortStarboardSplit', 'tableAutoFit']) {
    if (typeof s[key] === 'boolean') out[key] = s[key];
  }
  out.tableSortMetric = typeof s.tableSortMetric === 'string' && s.tableSortMetric.trim() ? normalizeTableKey(s.tableSortMetric) : null;
  out.tableSortOrder = CONTRACT.options.sortOrders.includes(s.tableSortOrder) ? s.tableSortOrder : DEFAULTS.tableSortOrder;
  const clampInt = (value, { min, max, step }, fallback) => {
    const n = Number(value);
    if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return fallback;
    return Math.min(max, Math.max(min, Math.round(n / step) * step));
  };
  out.tableFontSizePx = clampInt(s.tableFontSizePx, LIMITS.fontSizePx, DEFAULTS.tableFontSizePx);
  out.tableNumberWeight = clampInt(s.tableNumberWeight, LIMITS.numberWeight, DEFAULTS.tableNumberWeight);
  out.tableTextColorMode = s.tableTextColorMode === 'monochrome' ? 'monochrome' : 'boat';
  out.tableAbsoluteMetricKeys = Array.isArray(s.tableAbsoluteMetricKeys)
    ? [...new Set(s.tableAbsoluteMetricKeys.filter((k) => typeof k === 'string' && k.trim()).map((k) => k.trim()))] : [];
  return out;
}

export function normalizeSelectedValues(list) {
  const source = Array.isArray(list) && list.length ? list : TABLE_DEFAULT_VALUES;
  const out = [];
  for (const entry of source) {
    const key = isDividerKey(entry) ? String(entry).trim() : normalizeTableKey(entry);
    if (key && !out.includes(key)) out.push(key);
  }
  return out;
}

// One log's filtered intervals as row spans: an index array gives one span per run of
// consecutive rows; first and last index give [first, last + 1).
export function intervalSpans(intervals) {
  const spans = [];
  for (const interval of Array.isArray(intervals) ? intervals : []) {
    if (!interval) continue;
    if (Array.isArray(interval.indexes) || ArrayBuffer.isView(interval.indexes)) {
      const idx = interval.indexes;
      const i0 = Math.max(0, Math.round(Number(interval.i0) || 0));
      const i1 = Math.min(idx.length, Number.isFinite(Number(interval.i1)) ? Math.round(Number(interval.i1)) : idx.length);
      let start = null;
      let prev = null;
      for (let i = i0; i < i1; i += 1) {
        const row = idx[i];
        if (start !== null && row === prev + 1) {
          prev = row;
          continue;
        }
        if (start !== null) spans.push({ startRow: start, endRowExclusive: prev + 1 });
        start = row;
        prev = row;
      }
      if (start !== null) spans.push({ startRow: start, endRowExclusive: prev + 1 });
    } else if (finite(interval.fromIdx) && finite(interval.toIdx)) {
      const a = Math.min(interval.fromIdx, interval.toIdx);
      const b = Math.max(interval.fromIdx, interval.toIdx);
      spans.push({ startRow: a, endRowExclusive: b + 1 });
    }
  }
  return spans;
}

// The core request of the window (and, with `exportRequest`, of an export).
export function buildTableRequest({
  selectedValues, prefs, windDegrees = 0, bearingReference = 'true', speedUnit = 'kn', intervalsByLog = null,
  absoluteMetricKeys = [], exportRequest = false, sortMetricKey = null, sortDescending = false,
}) {
  const keys = [];
  for (const value of selectedValues) {
    if (isDividerKey(value)) continue;
    const key = normalizeTableKey(value);
    if (key && !keys.includes(key)) keys.push(key);
  }
  if (prefs.tableSortMetric && !keys.includes(prefs.tableSortMetric)) keys.push(prefs.tableSortMetric);
  const mode = String(prefs.tableAggMode || 'avg').toLowerCase();
  const selectionLogs = [];
  if (intervalsByLog) {
    for (const [logId, intervals] of intervalsByLog instanceof Map ? intervalsByLog : Object.entries(intervalsByLog)) {
      selectionLogs.push({ logId: String(logId), spans: intervalSpans(intervals) });
    }
  }
  const request = {
    contractName: 'TillerwiseTableWindowRequest', contractVersion: 2, metricKeys: keys, aggregateMode: mode,
    bearingReference: bearingReference || 'true', useAbsolute: false, absoluteMetricKeys: [...absoluteMetricKeys],
    windDegrees: finite(windDegrees) ? windDegrees : 0, sortDescending: exportRequest ? Boolean(sortDescending) : false,
    portStarboardSplit: prefs.tableShowPortStarboardSplit === true, selectionLogs, legTargets: [], speedUnit: speedUnit || 'kn',
  };
  if (mode === 'mode' && finite(prefs.tableModeBucketSize)) request.modeBucketSize = prefs.tableModeBucketSize;
  if (exportRequest && sortMetricKey) request.sortMetricKey = sortMetricKey;
  return request;
}

const positiveInt = (v) => (Number.isInteger(v) && v > 0 ? v : null);

// The payload as boats (columns) with cells per key, ranks, comparison kinds and split values.
export function adaptTablePayload(payload, { logMetadata = () => null } = {}) {
  const columns = new Map((payload?.columns ?? []).map((c) => [c.key, c]));
  const boats = (payload?.rows ?? []).map((row) => {
    const meta = logMetadata(row.logId) || {};
    const cells = {};
    for (const cell of row.values ?? []) {
      cells[cell.key] = {
        value: finite(cell.value) ? cell.value : null,
        text: String(cell.displayValue ?? ''),
        rank: positiveInt(cell.fleetRank),
        kind: cell.comparisonKind === 'best' || cell.comparisonKind === 'worst' ? cell.comparisonKind : 'none',
        source: cell.source && typeof cell.source.key === 'string' ? { key: cell.source.key, sourceKind: String(cell.source.sourceKind ?? ''), storageMode: String(cell.source.storageMode ?? '') } : null,
      };
    }
    return {
      logId: String(row.logId ?? ''),
      title: String(row.title ?? '').trim() || 'Unnamed',
      teamName: String(row.teamName ?? '').trim() || 'Unnamed',
      boatNumber: positiveInt(meta.boatNumber) ?? positiveInt(row.boatNumber),
      fleetRole: row.fleetRole || 'normal',
      cells,
      split: row.splitValues || {},
    };
  });
  return {
    boats,
    columns,
    comparisonModes: payload?.comparisonModes || {},
    revisions: { modelRevision: payload?.modelRevision ?? 0, fleetRoleRevision: payload?.fleetRoleRevision ?? 0, selectionRevision: payload?.selectionRevision ?? 0 },
    unsplit: new Set([...columns.values()].filter((c) => !c.supportsPortStarboardSplit).map((c) => c.key)),
  };
}

// Highlighted ranks at each end of a fleet of n boats with values.
export function rankBandCount(n) {
  if (n < 2) return 0;
  if (n <= 5) return 1;
  if (n <= 10) return 2;
  if (n <= 13) return 3;
  return Math.max(3, Math.ceil(0.2 * n));
}

// "top", "bottom" or "none" for a rank among n boats with values (distinct says whether the
// values differ at all).
export function rankEdge(rank, n, distinct = true) {
  const band = distinct ? rankBandCount(n) : 0;
  if (!rank || band === 0) return 'none';
  if (rank <= band) return 'top';
  if (rank > n - band) return 'bottom';
  return 'none';
}

const bytesCompare = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
export const lowerIsBetter = (mode) => String(mode ?? 'higher').toLowerCase().includes('lower');

// The boats in column order for a sort metric and order; ties by team name then log id, byte
// order, reversed when the values run descending.
export function orderBoats(boats, { sortMetric, sortOrder = 'best-left', comparisonMode }) {
  if (!sortMetric) return [...boats];
  const lower = lowerIsBetter(comparisonMode);
  const ascending = (sortOrder === 'best-left') === lower;
  const dir = ascending ? 1 : -1;
  const value = (b) => b.cells[sortMetric]?.value;
  return [...boats].sort((a, b) => {
    const va = value(a);
    const vb = value(b);
    const fa = finite(va);
    const fb = finite(vb);
    if (fa !== fb) return fa ? -1 : 1;
    if (fa && va !== vb) return (va - vb) * dir;
    const tie = bytesCompare(a.teamName, b.teamName) || bytesCompare(a.logId, b.logId);
    return fa ? tie * dir : tie;
  });
}

// The rows to show: dividers only before a visible metric row (of several, the last); special
// keys unless hidden; other keys when some boat has a value.
export function visibleTableRows(selectedValues, boats, hidden = new Set()) {
  const out = [];
  let pendingDivider = null;
  for (const key of selectedValues) {
    if (isDividerKey(key)) {
      pendingDivider = key;
      continue;
    }
    const k = normalizeTableKey(key);
    if (hidden.has(k)) continue;
    const visible = isSpecialKey(k) || boats.some((b) => finite(b.cells[k]?.value));
    if (!visible) continue;
    if (pendingDivider) out.push({ kind: 'divider', key: pendingDivider, label: dividerLabel(pendingDivider) });
    pendingDivider = null;
    out.push({ kind: 'metric', key: k });
  }
  return out;
}

export function aggregationSummary(prefs) {
  const mode = prefs.tableAggMode;
  if (mode === 'mode') return `Aggregation: Mode | Mode bucket: ${finite(prefs.tableModeBucketSize) ? prefs.tableModeBucketSize : 'Auto'}`;
  return `Aggregation: ${mode === 'median' ? 'Median' : mode === 'stdev' ? 'Stdev' : 'Average'}`;
}
export function aggregationShortLabel(prefs) {
  const mode = prefs.tableAggMode;
  if (mode === 'mode') return finite(prefs.tableModeBucketSize) ? `Mode ${prefs.tableModeBucketSize}` : 'Mode auto';
  return mode === 'median' ? 'Median' : mode === 'stdev' ? 'Stdev' : 'Avg';
}

export const boatHeaderLabel = (boat) => (String(boat.teamName ?? '').trim() || 'Unnamed').slice(0, CONTRACT.layout.headerLabelMaxChars);

// The colour of a boat number on a surface: the palette slot, the neutral slot in its light form
// on dark surfaces.
export function boatNumberColor(boatNumber, surface = 'dark') {
  const palette = BOAT_COLORS.palette;
  const slot = (boatNumber - 1) % palette.length;
  if (slot + 1 === BOAT_COLORS.neutralSlot) return surface === 'light' ? BOAT_COLORS.neutralDark : BOAT_COLORS.neutralLight;
  return palette[slot];
}

// The text colour of a boat's cells: white or black in monochrome, else its boat colour.
export function boatTextColor(boat, { mode = 'boat', surface = 'dark' } = {}) {
  if (mode === 'monochrome') return CONTRACT.palettes[surface === 'light' ? 'light' : 'dark'].monochromeText;
  if (boat.boatNumber) return boatNumberColor(boat.boatNumber, surface);
  return surface === 'light' ? '#132737' : '#DCEAF5';
}

export function metricLabel(key, columns) {
  if (CONTRACT.specialLabels[key]) return CONTRACT.specialLabels[key];
  const column = columns?.get?.(key);
  return String(column?.label || column?.abbreviation || key);
}

// The table HTML of the window (source "core") or of a report snapshot ("detached-report").
// args: boats (in column order), rows (visibleTableRows), columns, comparisonModes,
// comparisonSource, colorBestWorst, showFleetRank, split, unsplit, textColor(boat, kind),
// rankingMode(key), headerLabel(boat), includeReportProjection.
export function renderTableHtml(args) {
  const source = args.comparisonSource ?? 'core';
  if (source !== 'core' && source !== 'detached-report') throw new Error('Unsupported Table comparison source');
  const boats = args.boats;
  const columns = args.columns || new Map();
  const modeOf = (key) => (source === 'core' ? args.comparisonModes?.[key] : args.rankingMode?.(key)) ?? 'higher';
  const textColor = args.textColor || ((boat) => boatTextColor(boat));
  const headerLabel = args.headerLabel || boatHeaderLabel;
  const multi = boats.length > 1;
  const pill = CONTRACT.rankPill;
  const parts = ['<table class="table-grid"><colgroup><col class="value-col">'];
  for (let i = 0; i < boats.length; i += 1) parts.push('<col>');
  parts.push('</colgroup><thead><tr><th class="table-value-head">Value</th>');
  for (const boat of boats) {
    const color = textColor(boat, 'none');
    const role = escapeHtml(boat.fleetRole || 'normal');
    parts.push(`<th class="metric-${role}" data-log-id="${escapeHtml(boat.logId)}" data-table-text-color="${escapeHtml(color)}" style="color:${escapeHtml(color)}">`
      + `<button type="button" class="table-col-team-btn" data-log-edit-id="${escapeHtml(boat.logId)}" title="${escapeHtml(CONTRACT.labels.teamTooltip)}">${escapeHtml(headerLabel(boat))}</button>`);
    if (boat.fleetRole && boat.fleetRole !== 'normal') {
      const roleLabel = CONTRACT.fleetRoles.find((r) => r.value === boat.fleetRole)?.label ?? boat.fleetRole;
      parts.push(`<button type="button" class="table-role-badge" data-fleet-role-menu="${escapeHtml(boat.logId)}" aria-label="Fleet Role for ${escapeHtml(boat.title)}: ${escapeHtml(roleLabel)}" title="${escapeHtml(CONTRACT.labels.fleetRoleTooltip)}">${escapeHtml(roleLabel.slice(0, 1))}</button>`);
    }
    parts.push('</th>');
  }
  parts.push('</tr></thead><tbody>');
  const projection = { metrics: [], cells: [] };
  let visibleMetricCount = 0;
  for (const row of args.rows) {
    if (row.kind === 'divider') {
      parts.push(`<tr class="divider-row" data-divider-key="${escapeHtml(row.key)}"><td colspan="${boats.length + 1}">${escapeHtml(row.label)}</td></tr>`);
      projection.metrics.push({ key: row.key, label: row.label, units: '', divider: true });
      projection.cells.push([]);
      continue;
    }
    visibleMetricCount += 1;
    const key = row.key;
    const lower = lowerIsBetter(modeOf(key));
    const values = boats.map((b) => b.cells[key]?.value).filter(finite);
    let ranks;
    let kinds;
    if (source === 'core') {
      ranks = boats.map((b) => (finite(b.cells[key]?.value) ? b.cells[key]?.rank ?? null : null));
      kinds = boats.map((b) => b.cells[key]?.kind ?? 'none');
    } else {
      const best = values.length ? (lower ? Math.min(...values) : Math.max(...values)) : null;
      const worst = values.length ? (lower ? Math.max(...values) : Math.min(...values)) : null;
      const marked = values.length >= 2 && best !== worst;
      kinds = boats.map((b) => {
        const v = b.cells[key]?.value;
        if (!marked || !finite(v)) return 'none';
        return v === best ? 'best' : v === worst ? 'worst' : 'none';
      });
      const order = boats.map((b, i) => ({ i, v: b.cells[key]?.value })).filter((e) => finite(e.v))
        .sort((a, b) => (lower ? a.v - b.v : b.v - a.v) || a.i - b.i);
      ranks = boats.map(() => null);
      order.forEach((e, n) => { ranks[e.i] = n + 1; });
    }
    const distinct = source === 'core' ? values.length >= 2 && kinds.some((k) => k !== 'none') : values.length >= 2 && new Set(values).size > 1;
    const label = metricLabel(key, columns);
    const units = String(columns.get(key)?.units ?? '');
    parts.push(`<tr class="table-metric-row" data-sort-key="${escapeHtml(key)}" data-best-sort-dir="${lower ? 'asc' : 'desc'}"><td class="table-row-label">${escapeHtml(label)}${units ? ` <span class="table-row-units">${escapeHtml(units)}</span>` : ''}</td>`);
    const rowCells = [];
    boats.forEach((boat, i) => {
      const cell = boat.cells[key] || { value: null, text: '' };
      const kind = args.colorBestWorst && multi ? kinds[i] : 'none';
      const color = textColor(boat, kind);
      const classes = ['metric-cell', `metric-${boat.fleetRole || 'normal'}`];
      if (kind === 'best') classes.push('metric-best');
      if (kind === 'worst') classes.push('metric-worst');
      const splitValue = args.split && !args.unsplit?.has(key) ? boat.split?.[key] : null;
      const valueText = splitValue ? `${splitValue.portDisplayValue ?? ""}/${splitValue.starboardDisplayValue ?? ""}` : (cell.text || (finite(cell.value) ? String(cell.value) : '-'));
      let rankHtml = '';
      const rank = args.showFleetRank && multi ? ranks[i] : null;
      let edge = 'none';
      if (rank) {
        edge = rankEdge(rank, values.length, distinct);
        const pillColor = edge === 'top' ? pill.topColor : edge === 'bottom' ? pill.bottomColor : '';
        rankHtml = edge === 'none'
          ? `<span class="fleet-rank">${pill.prefix}${rank}</span>`
          : `<span class="fleet-rank fleet-rank-edge fleet-rank-${edge}" data-rank-edge="${edge}" data-pill-color="${pillColor}" style="--fleet-rank-pill-bg:${pillColor}">${pill.prefix}${rank}</span>`;
      }
      parts.push(`<td class="${classes.join(' ')}" data-sort-value="${finite(cell.value) ? cell.value : ''}" data-table-text-color="${escapeHtml(color)}" style="color:${escapeHtml(color)}">${rankHtml}<span class="metric-value">${escapeHtml(valueText)}</span></td>`);
      rowCells.push({ formattedText: valueText, sortValue: finite(cell.value) ? cell.value : null, color, rank: rank ?? null, edgeKind: edge, bestWorst: kind });
    });
    parts.push('</tr>');
    projection.metrics.push({ key, label, units, divider: false, rankingDirection: lower ? 'asc' : 'desc' });
    projection.cells.push(rowCells);
  }
  parts.push('</tbody></table>');
  return { html: parts.join(''), projection: args.includeReportProjection ? projection : null, visibleMetricCount };
}

export { RACE_ONLY as TABLE_RACE_ONLY_KEYS };

const SPECIAL_MEANINGS = Object.freeze({
  '!Time': 'the time sailed in the selection',
  '!StartRank': 'the race rank at the start',
  '!NetRank': 'the places gained between the start and the end (a gain is positive)',
  '!EndRank': 'the race rank at the end',
  '!Dist': 'the distance sailed in the selection',
  '!Progress': 'the progress made good towards the wind in the selection',
  '!Mans': 'the number of maneuvers in the selection',
});
const AGGREGATES = Object.freeze({
  avg: 'the time-weighted average', median: 'the median', mode: 'the most frequent value', stdev: 'the standard deviation',
});

// What a table row shows, as a titled text: its key and units, how each boat's cell is made (the
// aggregate over the selected rows, or the leg computation of a special key), which end is
// better, the tack split and the columns of the logs the values were read from.
export function explainTableValue(key, { columns = new Map(), comparisonModes = {}, boats = [], prefs = {} } = {}) {
  const k = normalizeTableKey(key);
  const label = metricLabel(k, columns);
  const column = columns.get?.(k);
  const units = String(column?.units ?? '').trim();
  const lines = [label === k ? `Key: ${k}` : `${label} (key: ${k})`];
  if (units) lines.push(`Units: ${units}`);
  if (isSpecialKey(k)) lines.push(`Each boat's cell is ${SPECIAL_MEANINGS[k]}, computed from the log's legs.`);
  else if (k === 'vmg') lines.push("Each boat's cell is the velocity made good of the selected rows of its log, computed from its legs, not averaged.");
  else {
    const mode = AGGREGATES[prefs.tableAggMode] ? prefs.tableAggMode : 'avg';
    const bucket = mode === 'mode' ? ` (bucket ${finite(prefs.tableModeBucketSize) ? prefs.tableModeBucketSize : 'automatic'})` : '';
    lines.push(`Each boat's cell is ${AGGREGATES[mode]}${bucket} of the selected rows of its log.`);
  }
  if (prefs.tableShowPortStarboardSplit === true && column?.supportsPortStarboardSplit) lines.push('With the tack split the cell reads port/starboard.');
  lines.push(lowerIsBetter(comparisonModes[k]) ? 'Lower values are better: rank #1 is the lowest.' : 'Higher values are better: rank #1 is the highest.');
  const sources = new Map();
  for (const boat of boats) {
    const source = boat.cells?.[k]?.source;
    if (!source) continue;
    const text = `${source.key}${source.sourceKind ? ` (${source.sourceKind}${source.storageMode ? `, ${source.storageMode.replace(/_/g, ' ')}` : ''})` : ''}`;
    if (!sources.has(text)) sources.set(text, []);
    sources.get(text).push(boat.teamName || boat.title || boat.logId);
  }
  if (sources.size === 1) lines.push(`Read from the column ${[...sources.keys()][0]}.`);
  else if (sources.size > 1) for (const [text, names] of sources) lines.push(`Read from the column ${text} for ${names.join(', ')}.`);
  const missing = boats.filter((b) => !finite(b.cells?.[k]?.value)).map((b) => b.teamName || b.title || b.logId);
  if (boats.length > 0 && missing.length > 0) lines.push(`No value for ${missing.join(', ')}.`);
  return { title: label, message: lines.join('\n') };
}
