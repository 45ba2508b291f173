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

// The text of a cell's nodes, without its rank and badge elements; an element without elements
// inside gives its whole text at once.
function ownText(node) {
  let out = '';
  for (let child = node.firstChild; child; child = child.nextSibling) {
    const type = child.nodeType;
    if (type === 3) out += child.nodeValue;
    else if (type === 1) {
      const classes = child.classList;
      if (classes.contains('fleet-rank') || classes.contains('table-role-badge')) continue;
      out += child.firstElementChild ? ownText(child) : child.textContent;
    }
  }
  return out;
}

// The grid of a table: rows of cells with their text, classes, rank and measured size. The
// columns of an HTML table share their widths, so each column is measured in the first row where
// a cell of its own stands there.
export function readTableGrid(table) {
  const measured = [];
  const rows = [];
  // The colour of an inline style, read once per distinct style text: reading it back from the
  // declaration serialises it anew on every call.
  const styleColors = new Map();
  const colorOf = (cell) => {
    const style = cell.getAttribute('style');
    if (!style) return '';
    let color = styleColors.get(style);
    if (color === undefined) {
      color = cell.style?.color || '';
      styleColors.set(style, color);
    }
    return color;
  };
  const list = table.rows;
  for (let r = 0; r < list.length; r += 1) {
    const tr = list[r];
    const header = tr.parentElement?.tagName === 'THEAD';
    const cells = [];
    let col = 0;
    for (let cell = tr.firstElementChild; cell; cell = cell.nextElementSibling) {
      const name = cell.localName;
      if (name !== 'td' && name !== 'th') continue;
      const colspan = cell.colSpan || 1;
      let width = 0;
      if (colspan === 1 && measured[col] === undefined) {
        width = cell.getBoundingClientRect().width;
        measured[col] = width;
      }
      // The cell's own text and its rank element in one walk over its children.
      let rank = null;
      let own = '';
      for (let child = cell.firstChild; child; child = child.nextSibling) {
        const type = child.nodeType;
        if (type === 3) own += child.nodeValue;
        else if (type === 1) {
          const classes = child.classList;
          if (classes.contains('fleet-rank')) rank ??= child;
          else if (!classes.contains('table-role-badge')) own += child.firstElementChild ? ownText(child) : child.textContent;
        }
      }
      const team = header ? cell.querySelector('.table-col-team-btn') : null;
      const classes = cell.classList;
      cells.push({
        cell,
        text: collapse(team ? team.textContent : own),
        header: header && name === 'th',
        best: classes.contains('metric-best'),
        worst: classes.contains('metric-worst'),
        colspan,
        width,
        color: cell.getAttribute('data-table-text-color') || colorOf(cell),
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
  let fill = '';
  const setFill = (f) => {
    if (f !== fill) {
      ctx.fillStyle = f;
      fill = f;
    }
  };
  // At a whole scale every edge falls on a device pixel: touching grounds of one colour are then
  // filled as one rectangle, which gives the same pixels in far fewer fills. Cells never overlap,
  // so the order of the fills does not matter.
  const whole = Number.isInteger(scale);
  const placed = [];
  const grounds = [];
  const below = new Map();
  let run = null;
  const endRun = () => {
    if (!run) return;
    const key = `${run.x} ${run.w} ${run.bg}`;
    const above = below.get(key);
    if (above && above.y + above.h === run.y) above.h += run.h;
    else {
      grounds.push(run);
      below.set(key, run);
    }
    run = null;
  };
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
      if (!whole) grounds.push({ x, y, w, h, bg });
      else if (run && run.bg === bg) run.w += w;
      else {
        endRun();
        run = { x, y, w, h, bg };
      }
      placed.push({ c, r, col, x, y, w, h, color: textColor(c, r, col) || palette.defaultText });
      x += w;
      if (row.divider) break;
    }
    endRun();
    y += h;
  }
  for (const g of grounds) {
    setFill(g.bg);
    ctx.fillRect(g.x, g.y, g.w, g.h);
  }
  // Each cell's border stroked half a pixel inside it, all in one path.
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
  // Values: the first column's left-aligned texts, then the others right-aligned.
  setText('left', 'middle');
  for (const p of placed) {
    if (p.col !== 0) continue;
    const band = p.c.rank ? 14 : 0;
    setFill(p.color);
    draw(p.c.text, p.x + 4, p.y + band + (p.h - band) / 2, Math.max(1, p.w - 8));
  }
  setText('right', 'middle');
  for (const p of placed) {
    if (p.col === 0) continue;
    const band = p.c.rank ? 14 : 0;
    setFill(p.color);
    draw(p.c.text, p.x + p.w - 4, p.y + band + (p.h - band) / 2, Math.max(1, p.w - 8));
  }
  // Pills one path per colour, then their texts, then the ranks without a pill.
  const pills = new Map();
  for (const p of placed) {
    const rank = p.c.rank;
    if (!rank || rank.edge === 'none' || !rank.color) continue;
    if (!pills.has(rank.color)) pills.set(rank.color, []);
    pills.get(rank.color).push(p);
  }
  for (const [color, list] of pills) {
    setFill(color);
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
  setFill('#FFFFFF');
  for (const list of pills.values()) {
    for (const p of list) ctx.fillText(p.c.rank.text, p.x + 7, p.y + 3);
  }
  for (const p of placed) {
    const rank = p.c.rank;
    if (!rank || (rank.edge !== 'none' && rank.color)) continue;
    setFill(p.color);
    ctx.fillText(rank.text, p.x + 4, p.y + 1);
  }
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  return { width, height, scale };
}
