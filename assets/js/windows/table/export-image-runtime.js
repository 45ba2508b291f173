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

const collapse = (text) => String(text ?? '').replace(/\u00A0/g, ' ').replace(/\s+/g, ' ').trim();

function cellText(cell) {
  const team = cell.querySelector('.table-col-team-btn');
  if (team) return collapse(team.textContent);
  const copy = cell.cloneNode(true);
  for (const n of copy.querySelectorAll('.fleet-rank, .table-role-badge')) n.remove();
  return collapse(copy.textContent);
}

// The grid of a table: rows of cells with their text, classes, rank and measured size.
export function readTableGrid(table) {
  const rows = [...table.querySelectorAll('tr')].map((tr) => ({
    divider: tr.classList.contains('divider-row'),
    height: tr.getBoundingClientRect ? tr.getBoundingClientRect().height : 0,
    cells: [...tr.children].map((cell) => {
      const rank = cell.querySelector('.fleet-rank');
      return {
        cell,
        text: cellText(cell),
        header: cell.tagName === 'TH' && tr.parentElement?.tagName === 'THEAD',
        best: cell.classList.contains('metric-best'),
        worst: cell.classList.contains('metric-worst'),
        colspan: Number(cell.getAttribute('colspan')) || 1,
        width: cell.getBoundingClientRect ? cell.getBoundingClientRect().width : 0,
        color: cell.getAttribute('data-table-text-color') || cell.style?.color || '',
        rank: rank ? { text: collapse(rank.textContent), edge: rank.getAttribute('data-rank-edge') || 'none', color: rank.getAttribute('data-pill-color') || '' } : null,
        boatKey: cell.getAttribute('data-log-id') || cell.getAttribute('data-boat-group-key') || cell.getAttribute('data-boat-key') || '',
      };
    }),
  }));
  const columns = Math.max(0, ...rows.map((r) => r.cells.length));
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
  let y = 0;
  grid.rows.forEach((row, r) => {
    let x = 0;
    const h = heights[r];
    row.cells.forEach((c, col) => {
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
      ctx.strokeStyle = palette.borderColor;
      ctx.strokeRect(x + 0.5, y + 0.5, w - 1, h - 1);
      const band = c.rank ? 14 : 0;
      const color = textColor(c, r, col) || palette.defaultText;
      ctx.font = valueFont;
      ctx.fillStyle = color;
      ctx.textBaseline = 'middle';
      const ty = y + band + (h - band) / 2;
      if (col === 0) {
        ctx.textAlign = 'left';
        ctx.fillText(c.text, x + 4, ty, Math.max(1, w - 8));
      } else {
        ctx.textAlign = 'right';
        ctx.fillText(c.text, x + w - 4, ty, Math.max(1, w - 8));
      }
      if (c.rank) {
        ctx.font = rankFont;
        ctx.textAlign = 'left';
        ctx.textBaseline = 'top';
        if (c.rank.edge !== 'none' && c.rank.color) {
          const pw = Math.min(Math.max(18, 6 * c.rank.text.length + 8), Math.max(18, w - 8));
          ctx.fillStyle = c.rank.color;
          ctx.beginPath();
          if (typeof ctx.roundRect === 'function') ctx.roundRect(x + 3, y + 1, pw, 13, 6.5);
          else ctx.rect(x + 3, y + 1, pw, 13);
          ctx.fill();
          ctx.fillStyle = '#FFFFFF';
          ctx.fillText(c.rank.text, x + 7, y + 3);
        } else {
          ctx.fillStyle = color;
          ctx.fillText(c.rank.text, x + 4, y + 1);
        }
      }
      x += w;
    });
    y += h;
  });
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  return { width, height, scale };
}
