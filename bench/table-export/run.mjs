// The export renderers against plain anchors:
//   pdf_document   the PDF of a 30-column x 60-row export document (layout, embedded fonts, file),
//                  as the blob the export saves, against writing the same cell texts and their
//                  positions into a plain string with the PDF number writer (target at most 3);
//                  that string is a rope the engine never copies into one piece, so the anchor with its
//                  string read once at the end (made whole) is timed after, against the anchor alone;
//                  the same file written into one byte buffer is timed after it and reported beside;
//                  both forms and the anchor are timed alike once warm (20 of each a round, after
//                  90 such rounds), the process's first export is reported beside;
//   table_image    the Table window's picture drawn from an on-screen table of 12 boats and 24 rows
//                  (the grid read from the page, cells, borders, texts and rank pills) against painting
//                  the same cells with fillRect and fillText alone (target at most 2), ten of each a round.
// Medians over the rounds. node bench/table-export/run.mjs [--rounds=N]
import { readFileSync } from 'node:fs';

import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';
import { buildExportDocumentPdfBytes, buildExportDocumentVectorPdfBlob } from '../../assets/js/shared/export/document-pdf.js';
import { parseTrueTypeFont, pdfNumber } from '../../assets/js/shared/export/pdf-writer.js';

const rounds = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=15').split('=')[1]);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fontsDir = new URL('../../assets/fonts/', import.meta.url);
const fonts = [parseTrueTypeFont(readFileSync(new URL('IBMPlexSans-Medium.ttf', fontsDir)), 'IBMPlexSansMedium'),
  parseTrueTypeFont(readFileSync(new URL('IBMPlexSans-SemiBold.ttf', fontsDir)), 'IBMPlexSansSemiBold')];

const COLS = 30;
const ROWS = 60;
const document = {
  contractName: 'TillerwiseExportDocument', contractVersion: 1, windowId: 'table', title: 'Table', headerLines: ['Time: 12:00 - 13:00'], csv: '', html: '',
  sections: [{ id: 'table', title: '', columns: [{ key: 'metric', label: 'Metric' }, ...Array.from({ length: COLS - 1 }, (_, i) => ({ key: `boat-${i + 1}`, label: `Boat ${i + 1}` }))],
    rows: Array.from({ length: ROWS }, (_, r) => ({ kind: 'data', cells: [{ text: `Metric ${r}` }, ...Array.from({ length: COLS - 1 }, (_, c) => ({ text: `${(r * 1.37 + c * 0.11).toFixed(2)} km/h`, token: c === 0 ? 'best' : 'none' }))] })) }],
};
const cells = document.sections[0].rows.flatMap((row) => row.cells.map((c) => c.text));
function plainString(whole = false) {
  let out = '';
  let i = 0;
  for (const text of cells) {
    const x = 28 + (i % COLS) * 26.2;
    const y = 595 - 28 - Math.floor(i / COLS) * 18.5;
    out += `BT /F1 8.5 Tf ${pdfNumber(x)} ${pdfNumber(y)} Td (${text}) Tj ET\n`;
    i += 1;
  }
  // Reading a character makes the engine copy the rope into one string.
  return whole ? out.length + out.charCodeAt(out.length - 1) : out.length;
}

// Each form timed in rounds of its own beside the anchor, each round 20 of each, timed alike
// (their mean), after WARM such rounds, so that neither is timed while the engine still compiles
// it; the very first export of the process is reported on its own.
// The optimising compiler takes up the functions an export runs once (its page heads, its
// normalising, the file's pieces) as late as the 1,700th export: 90 rounds are 1,800.
const WARM = 90;
const EACH = 20;
const deps = { fonts, readability: null };
let firstExportMs = null;
async function timeRounds(make) {
  const times = [];
  const anchors = [];
  const started = performance.now();
  await make(document, deps);
  if (firstExportMs === null) firstExportMs = performance.now() - started;
  for (let r = 0; r < WARM + rounds; r += 1) {
    let t = performance.now();
    for (let k = 0; k < EACH; k += 1) await make(document, deps);
    const pdf = (performance.now() - t) / EACH;
    t = performance.now();
    for (let k = 0; k < EACH; k += 1) plainString();
    const anchor = (performance.now() - t) / EACH;
    if (r < WARM) continue;
    times.push(pdf);
    anchors.push(anchor);
  }
  return { pdf: median(times), anchor: median(anchors) };
}
const blob = await timeRounds(buildExportDocumentVectorPdfBlob);
const bytes = await timeRounds(buildExportDocumentPdfBytes);
const whole = await timeRounds(async () => plainString(true));
console.log(`pdf_document ${blob.pdf.toFixed(2)} ms  plain string ${blob.anchor.toFixed(3)} ms  x=${(blob.pdf / blob.anchor).toFixed(2)} (target at most 3)  `
  + `(the anchor's string made whole, after: ${whole.pdf.toFixed(3)} ms, ${(whole.pdf / whole.anchor).toFixed(2)} times the anchor)  `
  + `one buffer, after: ${bytes.pdf.toFixed(2)} ms against ${bytes.anchor.toFixed(3)} ms x=${(bytes.pdf / bytes.anchor).toFixed(2)}  `
  + `(the process's first export: ${firstExportMs.toFixed(1)} ms)`);

const server = await startStaticServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.origin ?? server.url);
  const result = await page.evaluate(async (n) => {
    const { drawTableExportCanvas, getTableExportThemePalette, readTableGrid } = await import('/js/windows/table/export-image-runtime.js');
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const boats = 12;
    const rows = 24;
    let html = '<table class="table-grid" style="border-collapse:collapse;font:14px sans-serif"><thead><tr><th>Value</th>';
    for (let b = 0; b < boats; b += 1) html += `<th data-log-id="log-${b}"><button class="table-col-team-btn">T${b}</button></th>`;
    html += '</tr></thead><tbody>';
    for (let r = 0; r < rows; r += 1) {
      html += `<tr class="table-metric-row"><td>Metric ${r}</td>`;
      for (let b = 0; b < boats; b += 1) {
        const edge = b < 3 ? 'top' : b > 8 ? 'bottom' : 'none';
        const rank = edge === 'none' ? `<span class="fleet-rank">#${b + 1}</span>` : `<span class="fleet-rank fleet-rank-edge" data-rank-edge="${edge}" data-pill-color="${edge === 'top' ? '#067647' : '#B42318'}">#${b + 1}</span>`;
        html += `<td class="metric-cell${b === 0 ? ' metric-best' : ''}" style="color:#FF2222;padding:2px 6px;height:40px">${rank}<span class="metric-value">${(r + b * 0.1).toFixed(1)}</span></td>`;
      }
      html += '</tr>';
    }
    document.body.insertAdjacentHTML('beforeend', `${html}</tbody></table>`);
    const table = document.querySelector('table.table-grid');
    const palette = getTableExportThemePalette(false);
    const canvas = document.createElement('canvas');
    const flush = (c) => c.getContext('2d').getImageData(0, 0, 1, 1);
    const capture = () => {
      const grid = readTableGrid(table);
      const size = drawTableExportCanvas(canvas, grid, { palette, fontSizePx: 14, renderScale: 1, textColor: (c) => c.color });
      flush(canvas);
      return size;
    };
    const size = capture();
    // The anchor: the same cells (measured once) painted with fillRect and fillText alone.
    const plain = document.createElement('canvas');
    plain.width = size.width;
    plain.height = size.height;
    const ctx = plain.getContext('2d');
    const boxes = [...table.querySelectorAll('th,td')].map((c) => {
      const b = c.getBoundingClientRect();
      const t = table.getBoundingClientRect();
      return { x: b.left - t.left, y: b.top - t.top, w: b.width, h: b.height, text: c.textContent };
    });
    const paintPlain = () => {
      for (const b of boxes) {
        ctx.fillStyle = '#f7fbff';
        ctx.fillRect(b.x, b.y, b.w, b.h);
        ctx.fillStyle = '#132737';
        ctx.font = '600 14px sans-serif';
        ctx.fillText(b.text, b.x + 4, b.y + b.h / 2);
      }
      flush(plain);
    };
    paintPlain();
    const image = [];
    const anchor = [];
    const reads = [];
    for (let r = 0; r < n; r += 1) {
      let t = performance.now();
      readTableGrid(table);
      reads.push(performance.now() - t);
      // Ten of each a round: the page's clock counts tenths of a millisecond.
      t = performance.now();
      for (let k = 0; k < 10; k += 1) capture();
      image.push((performance.now() - t) / 10);
      t = performance.now();
      for (let k = 0; k < 10; k += 1) paintPlain();
      anchor.push((performance.now() - t) / 10);
    }
    return { image: median(image), anchor: median(anchor), read: median(reads), cells: boxes.length };
  }, rounds);
  console.log(`table_image ${result.image.toFixed(2)} ms  fillRect+fillText ${result.anchor.toFixed(2)} ms  cells=${result.cells} (grid read ${result.read.toFixed(2)} ms)  x=${(result.image / result.anchor).toFixed(2)} (target at most 2)`);
} finally {
  await browser.close();
  await server.close?.();
  await server.stop?.();
}
