// PNG export of the maneuver windows: the window's picture painted again at the nominal scale
// into a canvas of its own, within the long-edge and pixel-count limits, with its legend.
import { TillerwiseManeuversPresentationContract as CONTRACT } from './presentation-contract.js';

const LIMITS = CONTRACT.export;

// The scale that keeps width x height within the long edge and the pixel count.
export function fitManeuverExportSize(width, height, scale = LIMITS.nominalScale) {
  const w = Math.max(1, width);
  const h = Math.max(1, height);
  let s = Math.max(0.01, scale);
  s = Math.min(s, LIMITS.maximumLongEdgePx / Math.max(w, h));
  s = Math.min(s, Math.sqrt(LIMITS.maximumPixelCount / (w * h)));
  return { scale: s, width: Math.max(1, Math.floor(w * s)), height: Math.max(1, Math.floor(h * s)) };
}

const LEGEND_ROW = 18;

function drawLegend(ctx, legend, top, width, light) {
  let x = 10;
  let y = top + 12;
  ctx.font = '11px IBM Plex Sans, sans-serif';
  for (const item of legend) {
    const text = String(item.label ?? '');
    const w = ctx.measureText(text).width + 28;
    if (x + w > width - 10 && x > 10) {
      x = 10;
      y += LEGEND_ROW;
    }
    ctx.strokeStyle = item.color;
    ctx.lineWidth = 3;
    ctx.setLineDash(item.dashed ? [5, 3] : []);
    ctx.beginPath();
    ctx.moveTo(x, y - 4);
    ctx.lineTo(x + 16, y - 4);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = light ? 'rgba(26,46,64,0.94)' : 'rgba(235,246,255,0.94)';
    ctx.fillText(text, x + 20, y);
    x += w;
  }
}

function legendHeight(ctx, legend, width) {
  if (legend.length === 0) return 0;
  let x = 10;
  let rows = 1;
  ctx.font = '11px IBM Plex Sans, sans-serif';
  for (const item of legend) {
    const w = ctx.measureText(String(item.label ?? '')).width + 28;
    if (x + w > width - 10 && x > 10) {
      x = 10;
      rows += 1;
    }
    x += w;
  }
  return rows * LEGEND_ROW + 6;
}

// A table host (the list or summary) as rows of text cells.
function tableLines(host) {
  const lines = [];
  for (const node of host.querySelectorAll('.maneuvers-meta, .maneuvers-note')) lines.push({ cells: [node.textContent], header: false });
  for (const tr of host.querySelectorAll('tr')) {
    const cells = [...tr.children].map((cell) => {
      const box = cell.querySelector('input[type="checkbox"]');
      return box ? (box.checked ? '☑' : '☐') : cell.textContent;
    });
    lines.push({ cells, header: tr.parentElement?.tagName === 'THEAD', bold: tr.classList.contains('selected') });
  }
  return lines;
}

export function renderManeuverExportPng({ documentRef: doc, kind, scale, width, height, paint, table, background, light }) {
  const canvas = doc.createElement('canvas');
  const probe = canvas.getContext('2d');
  if (table) {
    const lines = tableLines(table);
    // Widths at the bold weight, which headers and checked rows use.
    probe.font = '600 12px IBM Plex Sans, sans-serif';
    const columns = [];
    for (const line of lines) {
      if (line.cells.length < 2) continue;
      line.cells.forEach((text, i) => { columns[i] = Math.max(columns[i] || 0, probe.measureText(String(text)).width + 14); });
    }
    const tableWidth = Math.max(320, columns.reduce((a, b) => a + b, 0) + 20,
      ...lines.filter((l) => l.cells.length < 2).map((l) => probe.measureText(l.cells[0]).width + 20));
    const rowHeight = 20;
    const fit = fitManeuverExportSize(tableWidth, lines.length * rowHeight + 16, scale);
    canvas.width = fit.width;
    canvas.height = fit.height;
    const ctx = canvas.getContext('2d');
    ctx.setTransform(fit.scale, 0, 0, fit.scale, 0, 0);
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, tableWidth, lines.length * rowHeight + 16);
    lines.forEach((line, row) => {
      const y = 8 + row * rowHeight + 14;
      ctx.font = `${line.header || line.bold ? '600 ' : ''}12px IBM Plex Sans, sans-serif`;
      ctx.fillStyle = light ? 'rgba(26,46,64,0.94)' : 'rgba(235,246,255,0.94)';
      let x = 10;
      line.cells.forEach((text, i) => {
        ctx.fillText(String(text), x, y);
        x += columns[i] || 0;
      });
    });
    return canvas;
  }
  const w = Math.max(1, Math.floor(width));
  const h = Math.max(1, Math.floor(height));
  // The painter draws at the window's size; its legend sits below the picture.
  const offscreen = doc.createElement('canvas');
  offscreen.width = w;
  offscreen.height = h;
  Object.defineProperty(offscreen, 'clientWidth', { value: w });
  Object.defineProperty(offscreen, 'clientHeight', { value: h });
  const fitFirst = fitManeuverExportSize(w, h, scale);
  offscreen.width = fitFirst.width;
  offscreen.height = fitFirst.height;
  paint(offscreen, offscreen.getContext('2d'), { w, h, ratio: fitFirst.scale });
  const paintedHeight = offscreen.height / fitFirst.scale;
  const legend = Array.isArray(offscreen.__twExportLegend) ? offscreen.__twExportLegend : [];
  const extra = legendHeight(probe, legend, w);
  const fit = fitManeuverExportSize(w, paintedHeight + extra, scale);
  canvas.width = fit.width;
  canvas.height = fit.height;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = background;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(offscreen, 0, 0, Math.floor(w * fit.scale), Math.floor(paintedHeight * fit.scale));
  ctx.setTransform(fit.scale, 0, 0, fit.scale, 0, 0);
  if (extra > 0) drawLegend(ctx, legend, paintedHeight, w, light);
  canvas.dataset.kind = kind;
  return canvas;
}
