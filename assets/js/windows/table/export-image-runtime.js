// The Table window's picture drawn cell by cell from the table on screen, in the export palette,
// within the pixel and long-edge caps; and the export palette itself.
import { LIGHT_EXPORT_PALETTE } from '../../shared/export/document-pdf.js';

const DARK_EXPORT_PALETTE = Object.freeze({
  light: false, htmlRootBg: '#0f151c', htmlRootBorder: 'rgba(255,255,255,0.14)', rootBg: '#0b0f13', rootText: '#dceaf5', defaultText: '#dceaf5',
  headerBg: '#121a21', firstColBg: '#0f151c', firstColText: '#f0f7fc', borderColor: 'rgba(255,255,255,0.13)',
  oddRowBg: 'rgba(18,30,42,0.34)', evenRowBg: 'rgba(11,20,30,0.34)', dividerBg: '#101820',
  metricBestBg: 'rgba(38,160,76,0.28)', metricWorstBg: 'rgba(184,52,52,0.28)',
});

export const getTableExportThemePalette = (light) => (light ? LIGHT_EXPORT_PALETTE : DARK_EXPORT_PALETTE);

const MAX_PIXELS = 12000000;
const MAX_EDGE = 12000;

// The render scale for a table of width x height: the request clamped to 1..2, then within the
// caps, never below 1 / the longest side. {scale, capped}.
export function resolveTableScreenshotRenderScale(width, height, requestedScale) {
  const requested = Number.isFinite(Number(requestedScale)) && Number(requestedScale) > 0 ? Math.min(2, Math.max(1, Number(requestedScale))) : 1;
  const w = Math.max(1, width);
  const h = Math.max(1, height);
  let scale = requested;
  if (w * h * scale * scale > MAX_PIXELS) scale = Math.sqrt(MAX_PIXELS / (w * h));
  if (Math.max(w, h) * scale > MAX_EDGE) scale = MAX_EDGE / Math.max(w, h);
  scale = Math.max(scale, 1 / Math.max(w, h));
  return { scale, capped: scale < requested };
}

const UNTIDY = /[\u00A0\t\n\r\f\v]| {2}|^ | $/;
const collapse = (value) => {
  const text = String(value ?? '');
  return UNTIDY.test(text) ? text.replace(/\u00A0/g, ' ').replace(/\s+/g, ' ').trim() : text;
};

// The text of a cell's nodes, without its rank and badge elements.
function ownText(node) {
  let out = '';
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === 3) out += child.nodeValue;
    else if (child.nodeType === 1 && !child.classList.contains('fleet-rank') && !child.classList.contains('table-role-badge')) out += ownText(child);
  }
  return out;
}


const childWith = (cell, name) => {
  for (let e = cell.firstElementChild; e; e = e.nextElementSibling) {
    if (e.classList.contains(name)) return e;
  }
  return null;
};

// The grid of a table: rows of cells with their text, classes, rank and measured size. The
// columns of an HTML table share their widths, so each column is measured in the first row where
// a cell of its own stands there.
export function readTableGrid(table) {
  const measured = new Map();
  const rows = [];
  for (const tr of table.rows) {
    const header = tr.parentElement?.tagName === 'THEAD';
    const cells = [];
    let col = 0;
    for (const cell of tr.cells) {
      const colspan = cell.colSpan || 1;
      let width = 0;
      if (colspan === 1 && !measured.has(col)) {
        width = cell.getBoundingClientRect().width;
        measured.set(col, width);
      }
      const rank = childWith(cell, 'fleet-rank');
      const team = header ? cell.querySelector('.table-col-team-btn') : null;
      const list = cell.classList;
      cells.push({
        cell,
        text: team ? collapse(team.textContent) : collapse(ownText(cell)),
        header: header && cell.tagName === 'TH',
        best: list.contains('metric-best'),
        worst: list.contains('metric-worst'),
        colspan,
        width,
        color: cell.getAttribute('data-table-text-color') || cell.style?.color || '',
        rank: rank ? { text: collapse(rank.textContent), edge: rank.getAttribute('data-rank-edge') || 'none', color: rank.getAttribute('data-pill-color') || '' } : null,
        boatKey: header ? (cell.getAttribute('data-log-id') || cell.getAttribute('data-boat-group-key') || cell.getAttribute('data-boat-key') || '') : '',
      });
      col += colspan;
    }
    rows.push({ divider: tr.classList.contains('divider-row'), height: tr.getBoundingClientRect().height, cells });
  }
  const columns = rows.reduce((n, r) => Math.max(n, r.cells.length), 0);
  return { rows, columns };
}

// Draws a grid (readTableGrid) onto `canvas` in `palette`; textColor(cell, row, col) gives each
// cell's colour. Answers the logical size and the scale applied.
export function drawTableExportCanvas(canvas, grid, { palette, fontSizePx = 14, renderScale = 1, textColor = () => '', log = () => {} }) {
  const size = Math.min(18, Math.max(10, Math.round(Number(fontSizePx) || 14)));
  const widths = Array.from({ length: grid.columns }, () => 0);
  for (const row of grid.rows) {
    row.cells.forEach((c, i) => {
      if (c.colspan === 1) widths[i] = Math.max(widths[i], Math.ceil(c.width || 0));
    });
  }
  for (let i = 0; i < widths.length; i += 1) {
    const w = widths[i] || 40;
    widths[i] = i === 0 ? Math.min(260, Math.max(56, w)) : Math.min(260, Math.max(64, w));
  }
  const heights = grid.rows.map((r) => Math.max(18, (r.cells.some((c) => c.rank) ? 14 : 0) + size + 4, Math.ceil(r.height || 0)));
  const width = widths.reduce((a, b) => a + b, 0);
  const height = heights.reduce((a, b) => a + b, 0);
  const { scale, capped } = resolveTableScreenshotRenderScale(width, height, renderScale);
  if (capped) log(`scale_capped requested=${renderScale} applied=${scale.toFixed(3)} size=${width}x${height} pixels=${Math.round(width * height * scale * scale)}`, 'WARN');
  canvas.width = Math.max(1, Math.round(width * scale));
  canvas.height = Math.max(1, Math.round(height * scale));
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('Table export canvas unavailable');
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
  ctx.fillStyle = palette.rootBg;
  ctx.fillRect(0, 0, width, height);
  ctx.lineWidth = 1;
  const valueFont = `600 ${size}px "IBM Plex Sans", "Segoe UI", Arial, sans-serif`;
  const rankFont = '700 9px "IBM Plex Sans", "Segoe UI", Arial, sans-serif';
  // Canvas state is set only when it changes: font parsing is the costly part of text drawing.
  let font = '';
  let align = '';
  let baseline = '';
  const setFont = (f) => {
    if (f !== font) {
      ctx.font = f;
      font = f;
    }
  };
  const setText = (a, b) => {
    if (a !== align) {
      ctx.textAlign = a;
      align = a;
    }
    if (b !== baseline) {
      ctx.textBaseline = b;
      baseline = b;
    }
  };
  // Three passes (grounds and borders, values, ranks) keep the font and colour changes few.
  const placed = [];
  let y = 0;
  for (let r = 0; r < grid.rows.length; r += 1) {
    const row = grid.rows[r];
    let x = 0;
    const h = heights[r];
    for (let col = 0; col < row.cells.length; col += 1) {
      const c = row.cells[col];
      let w = 0;
      for (let k = 0; k < c.colspan && col + k < widths.length; k += 1) w += widths[col + k];
      if (row.divider) w = width;
      let bg = r % 2 === 0 ? palette.evenRowBg : palette.oddRowBg;
      if (c.header && r === 0) bg = palette.headerBg;
      if (col === 0) bg = palette.firstColBg;
      if (row.divider) bg = palette.dividerBg;
      if (c.best) bg = palette.metricBestBg;
      if (c.worst) bg = palette.metricWorstBg;
      ctx.fillStyle = bg;
      ctx.fillRect(x, y, w, h);
      placed.push({ c, r, col, x, y, w, h, color: textColor(c, r, col) || palette.defaultText });
      x += w;
      if (row.divider) break;
    }
    y += h;
  }
  ctx.strokeStyle = palette.borderColor;
  ctx.beginPath();
  for (const p of placed) ctx.rect(p.x + 0.5, p.y + 0.5, p.w - 1, p.h - 1);
  ctx.stroke();
  setFont(valueFont);
  // A text of n characters is never wider than n em: only longer ones are squeezed.
  const draw = (text, x, y, limit) => {
    if (text.length * size <= limit) ctx.fillText(text, x, y);
    else ctx.fillText(text, x, y, limit);
  };
  for (const p of placed) {
    const band = p.c.rank ? 14 : 0;
    const ty = p.y + band + (p.h - band) / 2;
    ctx.fillStyle = p.color;
    if (p.col === 0) {
      setText('left', 'middle');
      draw(p.c.text, p.x + 4, ty, Math.max(1, p.w - 8));
    } else {
      setText('right', 'middle');
      draw(p.c.text, p.x + p.w - 4, ty, Math.max(1, p.w - 8));
    }
  }
  // Pills one path per colour, then their texts.
  const pills = new Map();
  for (const p of placed) {
    const rank = p.c.rank;
    if (!rank || rank.edge === 'none' || !rank.color) continue;
    if (!pills.has(rank.color)) pills.set(rank.color, []);
    pills.get(rank.color).push(p);
  }
  for (const [color, list] of pills) {
    ctx.fillStyle = color;
    ctx.beginPath();
    for (const p of list) {
      const pw = Math.min(Math.max(18, 6 * p.c.rank.text.length + 8), Math.max(18, p.w - 8));
      if (typeof ctx.roundRect === 'function') ctx.roundRect(p.x + 3, p.y + 1, pw, 13, 6.5);
      else ctx.rect(p.x + 3, p.y + 1, pw, 13);
    }
    ctx.fill();
  }
  setFont(rankFont);
  setText('left', 'top');
  for (const p of placed) {
    const rank = p.c.rank;
    if (!rank) continue;
    if (rank.edge !== 'none' && rank.color) {
      ctx.fillStyle = '#FFFFFF';
      ctx.fillText(rank.text, p.x + 7, p.y + 3);
    } else {
      ctx.fillStyle = p.color;
      ctx.fillText(rank.text, p.x + 4, p.y + 1);
    }
  }
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  return { width, height, scale };
}
