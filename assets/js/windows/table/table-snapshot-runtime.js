// The table of a detached report: computed for a given selection and settings, rendered with the
// window's table HTML (best, worst and ranks from the values themselves), wrapped with its
// metadata, a style block and a script that sorts the boat columns, and written as CSV; the
// report table projection, its check and its rank presentation.
import { TillerwiseTablePresentationContract as CONTRACT, TABLE_SPECIAL_KEYS } from './table-presentation-contract.js';
import {
  boatHeaderLabel, escapeHtml, isDividerKey, lowerIsBetter, metricLabel, rankEdge, renderTableHtml, visibleTableRows,
} from './table-model.js';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const collapse = (t) => String(t ?? '').replace(/\s+/g, ' ').trim();
export const PROJECTION_CONTRACT = 'TillerwiseReportTableProjection';

// Counted rows of one interval: {i0, i1} with i1 > i0, else {fromIdx, toIdx} with toIdx >= fromIdx.
function intervalRows(interval) {
  if (!interval) return 0;
  if (finite(interval.i0) && finite(interval.i1) && interval.i1 > interval.i0) return interval.i1 - interval.i0;
  if (finite(interval.fromIdx) && finite(interval.toIdx) && interval.toIdx >= interval.fromIdx) return interval.toIdx - interval.fromIdx + 1;
  return 0;
}

export function cloneIntervalsByLog(map) {
  const out = new Map();
  const entries = map instanceof Map ? [...map] : Object.entries(map || {});
  for (const [logId, intervals] of entries) {
    out.set(String(logId), (Array.isArray(intervals) ? intervals : []).map((i) => ({ ...i, ...(i && i.indexes ? { indexes: Array.from(i.indexes) } : {}) })));
  }
  return out;
}

export function summarizeIntervals(map) {
  let selectedCount = 0;
  let intervalCount = 0;
  let logCount = 0;
  for (const intervals of map.values()) {
    let counted = 0;
    for (const interval of intervals) {
      const n = intervalRows(interval);
      if (n > 0) {
        counted += 1;
        selectedCount += n;
      }
    }
    intervalCount += counted;
    if (counted > 0) logCount += 1;
  }
  return { selectedCount, intervalCount, logCount };
}

export function buildAggregationSummary(settings = {}, titleOf = null) {
  const mode = String(settings.aggregationMode ?? settings.tableAggMode ?? 'avg').trim().toLowerCase();
  let title = typeof titleOf === 'function' ? titleOf(mode) : '';
  if (!title) title = mode === 'median' ? 'Median' : mode === 'mode' ? 'Mode' : mode === 'stdev' ? 'Stdev' : 'Avg';
  return `Aggregation: ${title === 'Avg' ? 'Average' : title}`;
}

const plain = (html) => String(html ?? '').replace(/<br\s*\/?>/gi, '\n').replace(/<[^>]*>/g, '')
  .replace(/&nbsp;/g, '\u00A0').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');

const csvCell = (value) => {
  const t = String(value ?? '');
  return /[",\r\n]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t;
};

const STYLE = `<style>
.tw-table-export{font-family:"IBM Plex Sans","Segoe UI",Arial,sans-serif;background:#fff;color:#102436;border:1px solid #d7e1ea;border-radius:8px;padding:10px}
.tw-table-export .tw-table-export-meta{font-size:13px;font-weight:700;margin-bottom:6px}
.tw-table-export table{display:inline-table;border-collapse:collapse;font-size:14px}
.tw-table-export th,.tw-table-export td{border:1px solid rgba(40,60,82,0.22);padding:4px 6px;text-align:right;white-space:nowrap;background:#f7fbff}
.tw-table-export thead th{background:#dce9f5;font-weight:700}
.tw-table-export td:first-child,.tw-table-export th:first-child{text-align:left;background:#eef4fa;color:#132737;font-weight:700}
.tw-table-export tbody tr:nth-child(even) td{background:#edf5fb}
.tw-table-export tbody tr:nth-child(even) td:first-child{background:#e8f1f8}
.tw-table-export tr.divider-row td{background:#e0ecf7;text-align:left;font-weight:700}
.tw-table-export tbody tr td.metric-best{background:rgba(80,170,98,0.30)}
.tw-table-export tbody tr td.metric-worst{background:rgba(196,88,88,0.28)}
.tw-table-export .fleet-rank{font-size:9px;margin-right:4px}
.tw-table-export .fleet-rank-edge{padding:2px 5px;border-radius:999px;background:var(--fleet-rank-pill-bg);color:#fff;font-weight:800;float:right}
.tw-table-export .table-col-team-btn{font:inherit;color:inherit;background:none;border:0;padding:0;margin:0}
.tw-table-export[data-interactive-sort="1"] tr.table-metric-row>td:first-child{cursor:pointer}
.tw-table-export tr[data-sort-dir="asc"]>td:first-child::after{content:" asc";font-size:11px}
.tw-table-export tr[data-sort-dir="desc"]>td:first-child::after{content:" desc";font-size:11px}
</style>`;

// Sorts the boat columns of a table by a metric row; boats without a number stay last and equal
// values keep their order.
export const SORT_SCRIPT = `<script>(function(){function run(){document.querySelectorAll('.tw-table-export[data-interactive-sort="1"]').forEach(function(root){if(root.__twSort)return;root.__twSort=1;root.addEventListener('click',function(ev){var cell=ev.target.closest('tr.table-metric-row > td:first-child');if(!cell||!root.contains(cell))return;var row=cell.parentElement;var table=row.closest('table');if(!table||!root.contains(table))return;table.dispatchEvent(new CustomEvent('report-table-before-sort',{bubbles:true}));var head=table.tHead&&table.tHead.rows[0];if(!head||head.cells.length<=2)return;var cur=row.getAttribute('data-sort-dir');var dir=cur?(cur==='asc'?'desc':'asc'):(row.getAttribute('data-best-sort-dir')==='asc'?'asc':'desc');table.querySelectorAll('tr[data-sort-dir]').forEach(function(r){if(r!==row)r.removeAttribute('data-sort-dir');});row.setAttribute('data-sort-dir',dir);var n=head.cells.length;var cols=[];for(var i=1;i<n;i++){var raw=row.cells[i]?row.cells[i].getAttribute('data-sort-value'):'';var v=raw===null||raw===''?NaN:Number(raw);cols.push({i:i,v:v,p:i});}cols.sort(function(a,b){var fa=isFinite(a.v),fb=isFinite(b.v);if(fa!==fb)return fa?-1:1;if(fa&&a.v!==b.v)return dir==='asc'?a.v-b.v:b.v-a.v;return a.p-b.p;});Array.prototype.forEach.call(table.rows,function(r){if(r.cells.length!==n)return;var cells=Array.prototype.slice.call(r.cells);cols.forEach(function(c){r.appendChild(cells[c.i]);});});table.dispatchEvent(new CustomEvent('report-table-after-sort',{bubbles:true}));});});}if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',run);else run();})();</script>`;

function settingsOf(request, getters) {
  const pick = (keys, fallback) => {
    for (const key of keys) if (request[key] !== undefined && request[key] !== null) return request[key];
    return fallback;
  };
  const values = pick(['values', 'selectedTableValues'], getters.selectedValues?.() ?? []);
  const bucket = Number(pick(['modeBucketSize', 'tableModeBucketSize'], getters.modeBucketSize?.() ?? null));
  return {
    values: (Array.isArray(values) ? values : []).map((v) => String(v ?? '').trim()).filter(Boolean),
    specialKeys: pick(['tableSpecial'], TABLE_SPECIAL_KEYS),
    legFilter: pick(['selectedLegFilter'], 'all'),
    aggregationMode: String(pick(['aggregationMode', 'tableAggMode'], getters.aggregationMode?.() ?? 'avg')).trim().toLowerCase() || 'avg',
    modeBucketSize: Number.isFinite(bucket) && bucket > 0 ? bucket : null,
    portStarboardSplit: pick(['portStarboardSplit', 'tableShowPortStarboardSplit'], false) === true,
    textColorMode: pick(['textColorMode', 'tableTextColorMode'], 'boat') === 'monochrome' ? 'monochrome' : 'boat',
    colorBestWorst: pick(['colorBestWorst'], false) === true,
    showFleetRank: pick(['showFleetRank'], false) === true,
    absoluteMetricKeys: pick(['absoluteMetricKeys'], getters.absoluteMetricKeys?.() ?? []),
    sortMetric: pick(['sortMetric', 'tableSortMetric'], null),
    sortOrder: pick(['sortOrder', 'tableSortOrder'], 'best-left') === 'worst-left' ? 'worst-left' : 'best-left',
    respectRequestedSortForSingleLeg: request.respectRequestedSortForSingleLeg === true,
    interactiveSort: request.interactiveSort !== false && request.sortable !== false,
  };
}

// deps: tableRuntime ({computeTableRowsForIntervalsAsync}), normalizeHeader (CSV header
// normalisation), getters ({selectedValues, aggregationMode, modeBucketSize, absoluteMetricKeys,
// windAngle, selectedRange}), rankingPolicy(key), aggregationTitle(mode), normalizeHtml(html).
export function createTableSnapshotRuntime(deps = {}) {
  const normalizeHeader = deps.normalizeHeader || ((t) => String(t ?? '').trim().toLowerCase().replace(/\s+/g, '_'));
  const getters = deps.getters || {};

  async function buildTableSnapshot(request = {}) {
    const started = Date.now();
    const runtime = request.tableRuntime || request.ensureTableNativeRuntime?.() || deps.tableRuntime;
    if (!runtime || typeof runtime.computeTableRowsForIntervalsAsync !== 'function') throw new Error('Table snapshot runtime requires computeTableRowsForIntervalsAsync.');
    const intervals = cloneIntervalsByLog(request.intervalsByLog || request.selectionIntervalsByLog || {});
    const intervalSummary = summarizeIntervals(intervals);
    const expected = Number(request.expectedSelectedCount ?? request.expectedSnapshot?.selectedCount);
    if (Number.isFinite(expected) && expected > 0 && expected !== intervalSummary.selectedCount) {
      throw new Error(`Table snapshot interval count mismatch: expected ${expected}, got ${intervalSummary.selectedCount}.`);
    }
    if (intervalSummary.selectedCount === 0) throw new Error('Table snapshot received an empty interval selection.');
    const settings = settingsOf(request, getters);
    const computeValues = [...settings.values];
    let renderSortMetric = settings.sortMetric;
    const special = (key) => String(key).startsWith('!') || settings.specialKeys.includes(key) || isDividerKey(key);
    if (settings.sortMetric && !special(settings.sortMetric)) {
      const wanted = normalizeHeader(settings.sortMetric);
      const existing = computeValues.find((v) => !special(v) && normalizeHeader(v) === wanted);
      if (existing) renderSortMetric = existing;
      else {
        computeValues.push(wanted);
        renderSortMetric = wanted;
      }
    }
    const windAngle = finite(request.windDeg) ? request.windDeg : finite(request.windAngle) ? request.windAngle : (Number(getters.windAngle?.()) || 0);
    const selectedRange = request.selectedRange && typeof request.selectedRange === 'object' ? request.selectedRange : getters.selectedRange?.() ?? null;
    const computeStarted = Date.now();
    const result = await runtime.computeTableRowsForIntervalsAsync(intervals, {
      windAngle, selectedRange, values: computeValues, aggregationMode: settings.aggregationMode, modeBucketSize: settings.modeBucketSize,
      portStarboardSplit: settings.portStarboardSplit, absoluteMetricKeys: settings.absoluteMetricKeys, isCancelled: request.isCancelled,
    });
    if (!result || result.status !== 'ok') {
      throw new Error(`Table snapshot compute failed: ${result?.status ?? 'unknown'}${result?.message ? ` (${result.message})` : ''}.`);
    }
    if (!Array.isArray(result.rows) || result.rows.length === 0) throw new Error('Table snapshot compute returned no rows.');
    const computeMs = Date.now() - computeStarted;
    const render = deps.renderTableHtml || renderTableHtml;
    if (typeof render !== 'function') throw new Error('Table snapshot runtime requires renderTableHtml.');
    const modes = result.comparisonModes || {};
    const rankingMode = (key) => {
      if (key !== '!Dist' && key !== '!Progress' && modes[key]) return modes[key];
      const policy = typeof request.rankingPolicy === 'function' ? request.rankingPolicy : deps.rankingPolicy;
      return (typeof policy === 'function' ? policy(key) : null) || modes[key] || 'higher';
    };
    const hidden = new Set(result.hiddenTableValues || []);
    const unsplit = new Set(result.unsplitTableValues || []);
    const columns = result.columns instanceof Map ? result.columns : new Map(Object.entries(result.columns || {}));
    const labelFor = (boat, i) => request.boatHeaderLabel?.(boat, i) || request.boatHeaderLabels?.[boat.logId] || request.boatHeaderLabels?.[boat.boatKey] || boatHeaderLabel(boat);
    const boats = result.rows;
    const rows = visibleTableRows(settings.values, boats, hidden);
    const renderStarted = Date.now();
    const rendered = render({
      boats, rows, columns, comparisonSource: 'detached-report', rankingMode, colorBestWorst: settings.colorBestWorst, showFleetRank: settings.showFleetRank,
      split: settings.portStarboardSplit, unsplit, includeReportProjection: true, headerLabel: (b) => labelFor(b, boats.indexOf(b)),
      textColor: request.textColor, legFilter: settings.legFilter, sortMetric: renderSortMetric, sortOrder: settings.sortOrder,
    });
    if (!rendered || !String(rendered.html ?? '').trim()) throw new Error('Table snapshot renderer returned empty HTML.');
    const aggregationSummary = buildAggregationSummary(settings, deps.aggregationTitle);
    const projection = buildProjection(rendered.projection, boats, { labelFor, rankingMode, settings, sortMetric: renderSortMetric });
    const lines = [];
    for (const line of [...(request.htmlHeaderLines || request.exportHeaderLines || []), aggregationSummary]) {
      const l = collapse(line);
      if (l && !lines.some((x) => x.toLowerCase() === l.toLowerCase())) lines.push(l);
    }
    const htmlStarted = Date.now();
    let html = `<div class="tw-table-export" data-interactive-sort="${settings.interactiveSort ? 1 : 0}">${STYLE}<div class="tw-table-export-meta">${lines.map(escapeHtml).join('<br>')}</div>${rendered.html}${settings.interactiveSort ? SORT_SCRIPT : ''}</div>`;
    if (typeof deps.normalizeHtml === 'function') html = deps.normalizeHtml(html);
    const csv = buildSnapshotCsv({ rows, boats, columns, settings, aggregationSummary, unsplit, labelFor, teamLabel: request.teamLabel });
    return {
      rows: boats, projection, rawHtml: rendered.html, html, csv,
      settings: { ...settings, windAngle, selectedRange, computeValues, renderSortMetric, aggregationSummary },
      intervalSummary,
      tablePerf: { ...(result.profile || {}), computeMs, renderMs: htmlStarted - renderStarted, rows: boats.length, boats: boats.length, metrics: rendered.visibleMetricCount,
        source: 'table_snapshot', domMs: 0, htmlExportMs: Date.now() - htmlStarted, totalMs: Date.now() - started },
      computeResult: result,
    };
  }

  return Object.freeze({ buildTableSnapshot, cloneIntervalsByLog, summarizeIntervals, buildAggregationSummary: (s) => buildAggregationSummary(s, deps.aggregationTitle) });
}

function buildSnapshotCsv({ rows, boats, columns, settings, aggregationSummary, unsplit, labelFor, teamLabel }) {
  const header = ['Value', ...boats.map((b, i) => labelFor(b, i) || teamLabel?.(b.teamName) || b.teamName || 'Unnamed')];
  const width = header.length;
  const pad = (cells) => [...cells, ...Array(Math.max(0, width - cells.length)).fill('')];
  const lines = [pad([aggregationSummary]), pad([]), header];
  for (const row of rows) {
    if (row.kind === 'divider') {
      lines.push(pad([row.label]));
      continue;
    }
    lines.push([metricLabel(row.key, columns), ...boats.map((b) => {
      const cell = b.cells[row.key];
      const sides = settings.portStarboardSplit && !unsplit.has(row.key) ? b.split?.[row.key] : null;
      const text = sides ? `${sides.portDisplayValue ?? ''}/${sides.starboardDisplayValue ?? ''}` : (cell?.text || '-');
      return collapse(plain(text));
    })]);
  }
  return lines.map((cells) => cells.map(csvCell).join(',')).join('\r\n');
}

function buildProjection(rendered, boats, { labelFor, rankingMode, settings, sortMetric }) {
  const metrics = rendered.metrics.map((m) => (m.divider
    ? { key: m.key, label: plain(m.label), units: '', divider: true }
    : { key: m.key, label: plain(m.label), units: m.units, divider: false, rankingDirection: m.rankingDirection }));
  const cells = rendered.cells.map((list) => list.map((c) => ({
    formattedText: plain(c.formattedText), sortValue: finite(c.sortValue) ? c.sortValue : null, color: c.color, rank: c.rank ?? null,
    edgeKind: c.edgeKind, rankBackgroundColor: c.edgeKind === 'top' ? CONTRACT.rankPill.topColor : c.edgeKind === 'bottom' ? CONTRACT.rankPill.bottomColor : '',
    rankTextColor: c.edgeKind === 'none' ? '#102436' : CONTRACT.rankPill.textColor, bestWorst: c.bestWorst,
  })));
  const ids = boats.map((b) => b.logId);
  const sortPermutations = {};
  metrics.forEach((m, i) => {
    if (m.divider) return;
    const order = (dir) => ids.map((id, k) => ({ id, k, v: cells[i][k].sortValue })).sort((a, b) => {
      const fa = a.v !== null;
      const fb = b.v !== null;
      if (fa !== fb) return fa ? -1 : 1;
      if (fa && a.v !== b.v) return dir === 'asc' ? a.v - b.v : b.v - a.v;
      return a.k - b.k;
    }).map((e) => e.id);
    sortPermutations[m.key] = { asc: order('asc'), desc: order('desc') };
  });
  const lower = sortMetric ? lowerIsBetter(rankingMode(sortMetric)) : false;
  const best = lower ? 'asc' : 'desc';
  return {
    contractName: PROJECTION_CONTRACT, contractVersion: 1, orientation: 'metrics-as-rows',
    boats: boats.map((b, i) => ({ logId: b.logId, boatKey: b.boatKey || b.teamName, label: labelFor(b, i), title: b.title, color: cells[0]?.[i]?.color ?? '', fleetRole: b.fleetRole || 'normal' })),
    metrics, cells, sortPermutations,
    defaultSort: { key: sortMetric ?? null, direction: settings.sortOrder === 'worst-left' ? (best === 'asc' ? 'desc' : 'asc') : best },
    settings: { colorBestWorst: settings.colorBestWorst, showFleetRank: settings.showFleetRank, portStarboardSplit: settings.portStarboardSplit },
    sourceOrder: [...ids],
  };
}

const samePermutation = (list, ids) => Array.isArray(list) && list.length === ids.length && new Set(list).size === ids.length && list.every((id) => ids.includes(id));

// Throws the first fault of a stored report table projection.
export function validateTableProjection(projection) {
  const p = projection || {};
  if (p.contractName !== PROJECTION_CONTRACT || p.contractVersion !== 1) throw new Error('Unsupported report table projection');
  if (p.orientation !== 'metrics-as-rows' && p.orientation !== 'boats-as-rows') throw new Error('Invalid report table orientation');
  const ids = Array.isArray(p.boats) ? p.boats.map((b) => b?.logId) : [];
  if (ids.length === 0 || ids.some((id) => typeof id !== 'string' || id === '') || new Set(ids).size !== ids.length) throw new Error('Invalid report table boat identities');
  if (!samePermutation(p.sourceOrder, ids)) throw new Error('Incomplete report table source order');
  const metrics = Array.isArray(p.metrics) ? p.metrics : [];
  if (metrics.length === 0 || new Set(metrics.map((m) => m?.key)).size !== metrics.length || !Array.isArray(p.cells) || p.cells.length !== metrics.length) {
    throw new Error('Invalid report table dimensions');
  }
  metrics.forEach((m, i) => {
    const list = p.cells[i];
    if (m.divider) {
      if (!Array.isArray(list) || list.length !== 0) throw new Error('Invalid table divider cells');
      return;
    }
    if (!Array.isArray(list) || list.length !== ids.length || list.some((c) => typeof c?.formattedText !== 'string' || !(c.sortValue === null || finite(c.sortValue)))) {
      throw new Error('Invalid report table cells');
    }
    const perm = p.sortPermutations?.[m.key];
    if (!perm || !samePermutation(perm.asc, ids) || !samePermutation(perm.desc, ids)) throw new Error('Incomplete report table sort permutation');
  });
  return true;
}

// The rank pills of a stored projection.
export function buildReportRankPresentation(projection, rankPill = CONTRACT.rankPill) {
  validateTableProjection(projection);
  if (!rankPill || !rankPill.topColor) throw new Error('Canonical table rank style contract unavailable');
  const many = projection.boats.length > 1;
  return {
    contractName: 'TillerwiseReportTableRankPresentation', contractVersion: 1, showFleetRank: many,
    cellStyles: projection.metrics.map((m, i) => (m.divider ? [] : projection.cells[i].map((c) => {
      if (!many || !finite(c.rank)) return null;
      const withValues = projection.cells[i].filter((x) => x.sortValue !== null);
      const distinct = withValues.length >= 2 && new Set(withValues.map((x) => x.sortValue)).size > 1;
      const edgeKind = rankEdge(c.rank, withValues.length, distinct);
      return {
        rank: c.rank, label: `#${c.rank}`, edgeKind,
        backgroundColor: edgeKind === 'top' ? rankPill.topColor : edgeKind === 'bottom' ? rankPill.bottomColor : '',
        textColor: edgeKind === 'none' ? '#102436' : '#FFFFFF',
      };
    }))),
  };
}
