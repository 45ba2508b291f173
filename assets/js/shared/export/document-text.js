// The CSV and HTML texts of an export document, written from its sections as the page finally
// presents them (a window may put its screen's rows, texts and names into the session's
// document), so that the CSV, the HTML and the PDF of one export all show the same table.
// The layout is the session's own; the CSV is headed by the columns' headings rather than their
// keys (a column without a label by its key), and a cell's line breaks become a blank there and a <br> in the HTML.

const PALETTES = Object.freeze({
  light: Object.freeze({ background: '#ffffff', text: '#17212b', border: '#cbd5df', divider: '#e9eef3', negative: '#b42318', positive: '#067647' }),
  dark: Object.freeze({ background: '#0b0f13', text: '#dceaf5', border: '#36434e', divider: '#16232d', negative: '#ff938a', positive: '#75d9a0' }),
});

const text = (value) => (value === undefined || value === null ? '' : String(value));
const list = (value) => (Array.isArray(value) ? value : []);

export const escapeHtml = (value) => text(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
export const escapeCsvField = (value) => {
  const t = text(value);
  return /[",\r\n]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t;
};
const isHexColor = (value) => typeof value === 'string' && /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(value);

// "Label (units)", or the label alone.
export function columnHeading(column) {
  const label = text(column?.label).trim();
  const units = text(column?.units).trim();
  return units ? `${label} (${units})` : label;
}

// The columns of all sections, the first of each key, in first-seen order.
function uniqueColumns(sections) {
  const seen = new Map();
  for (const section of sections) for (const column of list(section.columns)) if (!seen.has(text(column.key))) seen.set(text(column.key), column);
  return [...seen.entries()];
}

// A row's cell texts by column key (paired by position; a repeated key takes the later cell).
function cellsByKey(section, row) {
  const columns = list(section.columns);
  const cells = list(row.cells);
  const out = new Map();
  for (let i = 0; i < Math.min(columns.length, cells.length); i += 1) out.set(text(columns[i].key), text(cells[i]?.text));
  return out;
}

const oneLine = (value) => text(value).replace(/[\r\n]+/g, ' ');

export function exportDocumentCsv(document) {
  const sections = list(document?.sections);
  const columns = uniqueColumns(sections);
  // A column without a heading (the race's metric names) is headed by its key.
  const lines = [['Section', ...columns.map(([key, column]) => columnHeading(column) || key)]];
  for (const section of sections) {
    for (const row of list(section.rows)) {
      if (row?.kind === 'divider') continue;
      const byKey = cellsByKey(section, row);
      lines.push([text(section.id), ...columns.map(([key]) => oneLine(byKey.get(key) ?? ''))]);
    }
  }
  return lines.map((fields) => fields.map(escapeCsvField).join(',')).join('\r\n');
}

// The style attribute of a boat colour's text on the page background: the readable fill and, where
// the readability policy draws one, its outline.
function colorStyle(color, background, readability) {
  if (!isHexColor(color)) return '';
  let fill = color;
  let stroke = '';
  try {
    const style = readability?.style?.({ color, background });
    if (style && typeof style.fill === 'string' && style.fill.toLowerCase() !== color.toLowerCase()) fill = style.fill;
    if (style && typeof style.outline === 'string' && style.outline !== '') {
      const alpha = Math.min(255, Math.max(0, Math.round((Number(style.outlineOpacity) || 0) * 255)));
      stroke = `;-webkit-text-stroke:${JSON.stringify(Number(style.outlineWidth) || 0)}px ${style.outline}${alpha.toString(16).toUpperCase().padStart(2, '0')};paint-order:stroke fill`;
    }
  } catch {
    // an unreadable colour prints as given
  }
  return ` style="color:${fill}${stroke}"`;
}

const cellHtml = (value) => escapeHtml(value).replace(/\r?\n/g, '<br>');
const tokenClass = (token) => text(token).replace(/[^A-Za-z0-9_-]/g, '-');

// light: the palette (the light one unless false); readability: the boat readability interface.
export function exportDocumentHtml(document, { light = true, readability = globalThis.TillerwiseBoatReadability } = {}) {
  const p = light === false ? PALETTES.dark : PALETTES.light;
  const style = (color) => colorStyle(color, p.background, readability);
  let html = `<!doctype html><html><head><meta charset="utf-8"><style>body{font:13px system-ui;margin:24px;background:${p.background};color:${p.text}}`
    + `table{border-collapse:collapse;margin:12px 0 24px;width:100%}th,td{border:1px solid ${p.border};padding:7px 9px;text-align:right}`
    + `th:first-child,td:first-child{text-align:left}.divider th{background:${p.divider}}.token-negative{color:${p.negative}}.token-positive{color:${p.positive}}`
    + '@media print{thead{display:table-header-group}tr{break-inside:avoid}}</style></head><body>'
    + `<h1>${escapeHtml(document?.title)}</h1><div class="meta">${list(document?.headerLines).map((l) => `<div>${escapeHtml(l)}</div>`).join('')}</div>`;
  for (const section of list(document?.sections)) {
    const columns = list(section.columns);
    if (text(section.title)) html += `<h2>${escapeHtml(section.title)}</h2>`;
    html += `<table><thead><tr>${columns.map((c) => `<th${style(c.textColor)}>${escapeHtml(columnHeading(c))}</th>`).join('')}</tr></thead><tbody>`;
    for (const row of list(section.rows)) {
      const cells = list(row.cells);
      if (row?.kind === 'divider') html += `<tr class="divider"><th colspan="${Math.max(1, columns.length)}">${cellHtml(cells[0]?.text)}</th></tr>`;
      else html += `<tr>${cells.map((c) => `<td class="token-${tokenClass(c?.token)}"${style(c?.textColor)}>${cellHtml(c?.text)}</td>`).join('')}</tr>`;
    }
    html += '</tbody></table>';
  }
  return `${html}</body></html>`;
}

// The document with its CSV and HTML written again from its sections.
export function withExportTexts(document, options = {}) {
  return { ...document, csv: exportDocumentCsv(document), html: exportDocumentHtml(document, options) };
}
