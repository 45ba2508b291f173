// The start table as the exports and reports take it: the header lines, the column and cell
// texts, an HTML table with every log text escaped, and the projection with both sort directions
// of every column built from rows the session sorted.
import { TillerwiseStartPresentationContract as CONTRACT } from './start-presentation-contract.js';

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const escapeHtml = (value) => String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
const onOff = (flag) => (flag ? 'on' : 'off');

export function startGunTimeText(ms, timeZone = 'UTC') {
  if (!Number.isFinite(ms)) return '-';
  try {
    const parts = new Intl.DateTimeFormat('en-CA', {
      timeZone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZoneName: 'short',
    }).formatToParts(new Date(ms));
    const part = (type) => parts.find((p) => p.type === type)?.value ?? '';
    return `${part('year')}-${part('month')}-${part('day')} ${part('hour')}:${part('minute')}:${part('second')} ${part('timeZoneName')}`;
  } catch {
    return new Date(ms).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  }
}

export function startExportHeaderLines(payload, settings, timeZone) {
  const metric = payload?.valueFormatting?.label || settings.valueMetricKey;
  return [
    `Start time: ${startGunTimeText(payload?.reference?.startTimeMs, timeZone)}`,
    CONTRACT.export.scope,
    `Metric: ${metric}`,
    `Names: ${onOff(settings.showTeamNames)} | Values: ${onOff(settings.showValues)} | Distance lines: ${onOff(settings.showDistanceLines)}`,
  ];
}

// {title, prefix, headerLines, columns [{key, label, group}], rows [[text]]}; `cellText(row, column)`.
export function buildStartTableExportSpec({ payload, settings, columns, cellText, timeZone }) {
  const rows = payload?.rows ?? [];
  return {
    title: CONTRACT.export.title,
    prefix: CONTRACT.export.prefix,
    headerLines: startExportHeaderLines(payload, settings, timeZone),
    columns: columns.map((c) => ({ key: c.key, label: c.label, group: c.group ?? '' })),
    rows: rows.map((row) => ({ logId: String(row.logId ?? ''), color: row.color, cells: columns.map((c) => cellText(row, c)) })),
  };
}

export function buildStartTableHtml(spec) {
  const head = spec.columns.map((c) => `<th>${escapeHtml(c.group ? `${c.group} ${c.label}` : c.label)}</th>`).join('');
  const body = spec.rows.map((row) => `<tr data-log-id="${escapeHtml(row.logId)}">${row.cells.map((cell) => `<td>${escapeHtml(cell)}</td>`).join('')}</tr>`).join('');
  const lines = spec.headerLines.map((line) => `<p>${escapeHtml(line)}</p>`).join('');
  return `<section class="start-export"><h2>${escapeHtml(spec.title)}</h2>${lines}<table><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table></section>`;
}

// sortedRows(key, direction) -> rows the session sorted; the projection holds, for every column,
// the row order (log ids) in both directions.
export async function buildStartTableProjection({ columns, sortedRows }) {
  const orders = {};
  for (const column of columns) {
    orders[column.key] = {};
    for (const direction of CONTRACT.options.sortDirections) {
      const rows = await sortedRows(column.key, direction);
      orders[column.key][direction] = (rows ?? []).map((row) => String(row.logId));
    }
  }
  return { columns: columns.map((c) => c.key), orders };
}
