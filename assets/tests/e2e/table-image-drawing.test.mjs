// The Table window's picture in Chromium from a table on the page: the grid read from the cells
// (texts without ranks and badges, inline and attribute colours, ranks, measured widths), then
// every cell's ground, border, value and rank pill where they belong, at whole and fractional
// scales.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from './support/browser.mjs';
import { ASSETS_ROOT, startStaticServer } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/table-image-drawing');
let server;
let browser;
before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await startStaticServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// A table as the window renders it: four boats, a divider, best and worst cells, edge and plain
// ranks, boats sharing an inline colour and one whose colour comes from its attribute, and rows
// of plain cells one below the other.
const TABLE = `<table class="table-grid" style="border-collapse:collapse;font:14px sans-serif">
<thead><tr><th>Value</th>
<th data-log-id="log-a" style="color:#ff2222"><button class="table-col-team-btn"> Alpha </button><button class="table-role-badge">F</button></th>
<th data-boat-group-key="grp-b"><button class="table-col-team-btn">Bravo</button></th>
<th data-boat-key="key-c" style="color:#22aa22"><button class="table-col-team-btn">Charlie</button></th>
<th data-log-id="log-d"><button class="table-col-team-btn">Delta</button></th></tr></thead>
<tbody>
<tr class="table-metric-row"><td class="table-row-label">Speed&nbsp; over   ground</td>
<td class="metric-cell metric-best" style="color:#ff2222;padding:2px 6px;height:40px"><span class="fleet-rank fleet-rank-edge" data-rank-edge="top" data-pill-color="#067647">#1</span><span class="metric-value">12.5</span></td>
<td class="metric-cell" data-table-text-color="#3355aa" style="color:#ff2222;padding:2px 6px"><span class="fleet-rank">#2</span><span class="metric-value"><b>11</b>.0</span></td>
<td class="metric-cell" style="color:#22aa22;padding:2px 6px"><span class="fleet-rank">#3</span><span class="metric-value">10.5</span></td>
<td class="metric-cell metric-worst" style="padding:2px 6px"><span class="fleet-rank fleet-rank-edge" data-rank-edge="bottom" data-pill-color="#B42318">#10</span><span class="metric-value">9.0</span></td></tr>
<tr class="divider-row"><td colspan="5">Timing</td></tr>
<tr class="table-metric-row"><td class="table-row-label">Elapsed</td>
<td class="metric-cell metric-worst" style="color:#ff2222;padding:2px 6px;height:40px"><span class="metric-value">1:05</span></td>
<td class="metric-cell" style="color:#ff2222;padding:2px 6px"><span class="metric-value">1:00</span></td>
<td class="metric-cell metric-best" style="color:#22aa22;padding:2px 6px"><span class="metric-value">0:58</span></td>
<td class="metric-cell" style="padding:2px 6px"><span class="metric-value">-</span></td></tr>
<tr class="table-metric-row"><td class="table-row-label">Heel</td>
<td class="metric-cell" style="color:#ff2222;padding:2px 6px;height:40px"><span class="metric-value">8</span></td>
<td class="metric-cell" style="color:#ff2222;padding:2px 6px"><span class="metric-value">9</span></td>
<td class="metric-cell" style="color:#22aa22;padding:2px 6px"><span class="metric-value">7</span></td>
<td class="metric-cell" style="padding:2px 6px"><span class="metric-value">6</span></td></tr>
<tr class="table-metric-row"><td class="table-row-label">Pitch</td>
<td class="metric-cell" style="color:#ff2222;padding:2px 6px;height:40px"><span class="metric-value">2</span></td>
<td class="metric-cell" style="color:#ff2222;padding:2px 6px"><span class="metric-value">3</span></td>
<td class="metric-cell" style="color:#22aa22;padding:2px 6px"><span class="metric-value">1</span></td>
<td class="metric-cell" style="padding:2px 6px"><span class="metric-value">4</span></td></tr>
</tbody></table>`;

async function tablePage() {
  const { page, errors } = await openPage(browser, server.origin);
  await page.setViewportSize({ width: 900, height: 600 });
  await page.evaluate((html) => document.body.insertAdjacentHTML('beforeend', html), TABLE);
  return { page, errors };
}

test('the grid read from the table: texts, colours, ranks, keys and one width per column', async () => {
  const { page, errors } = await tablePage();
  const grid = await page.evaluate(async () => {
    const { readTableGrid } = await import('/js/windows/table/export-image-runtime.js');
    const read = readTableGrid(document.querySelector('table.table-grid'));
    return { columns: read.columns, rows: read.rows.map((r) => ({ divider: r.divider, tall: r.height > 30, cells: r.cells.map(({ cell, width, ...c }) => ({ ...c, measured: width > 0 })) })) };
  });
  assert.equal(grid.columns, 5);
  assert.deepEqual(grid.rows.map((r) => r.divider), [false, false, true, false, false, false]);
  const [head, speed, divider, elapsed] = grid.rows;
  assert.deepEqual(head.cells.map((c) => [c.text, c.header, c.boatKey, c.color, c.measured]), [
    ['Value', true, '', '', true], ['Alpha', true, 'log-a', 'rgb(255, 34, 34)', true], ['Bravo', true, 'grp-b', '', true],
    ['Charlie', true, 'key-c', 'rgb(34, 170, 34)', true], ['Delta', true, 'log-d', '', true]]);
  assert.deepEqual(speed.cells.map((c) => [c.text, c.color, c.best, c.worst, c.rank, c.measured]), [
    ['Speed over ground', '', false, false, null, false],
    ['12.5', 'rgb(255, 34, 34)', true, false, { text: '#1', edge: 'top', color: '#067647' }, false],
    ['11.0', '#3355aa', false, false, { text: '#2', edge: 'none', color: '' }, false],
    ['10.5', 'rgb(34, 170, 34)', false, false, { text: '#3', edge: 'none', color: '' }, false],
    ['9.0', '', false, true, { text: '#10', edge: 'bottom', color: '#B42318' }, false]]);
  assert.deepEqual(divider.cells.map((c) => [c.text, c.colspan]), [['Timing', 5]]);
  assert.deepEqual(elapsed.cells.map((c) => [c.text, c.color, c.best, c.worst, c.rank]), [
    ['Elapsed', '', false, false, null], ['1:05', 'rgb(255, 34, 34)', false, true, null], ['1:00', 'rgb(255, 34, 34)', false, false, null],
    ['0:58', 'rgb(34, 170, 34)', true, false, null], ['-', '', false, false, null]]);
  assert.ok(elapsed.tall && speed.tall);
  assert.deepEqual(errors, []);
});

test('the picture: each cell its ground and border, values, rounded pills, at whole and fractional scales', async () => {
  const { page, errors } = await tablePage();
  const result = await page.evaluate(async () => {
    const { drawTableExportCanvas, getTableExportThemePalette, readTableGrid } = await import('/js/windows/table/export-image-runtime.js');
    // The colours a stack of fills gives, blended by the canvas itself.
    const over = (...colours) => {
      const c = document.createElement('canvas');
      c.width = 8;
      c.height = 8;
      const x = c.getContext('2d');
      for (const colour of colours) {
        x.fillStyle = colour;
        x.fillRect(0, 0, 8, 8);
      }
      return [...x.getImageData(4, 4, 1, 1).data];
    };
    const grid = readTableGrid(document.querySelector('table.table-grid'));
    const out = { misses: [], pictures: {} };
    for (const light of [true, false]) {
      const palette = getTableExportThemePalette(light);
      for (const renderScale of [1, 1.5, 2]) {
        const canvas = document.createElement('canvas');
        const { scale } = drawTableExportCanvas(canvas, grid, { palette, renderScale, textColor: (c) => c.color });
        const ctx = canvas.getContext('2d');
        const at = (x, y) => [...ctx.getImageData(Math.floor(x * scale), Math.floor(y * scale), 1, 1).data];
        const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
        const check = (what, got, want, tolerance = 2) => {
          if (!near(got, want, tolerance)) out.misses.push(`${light ? 'light' : 'dark'} x${renderScale} ${what}: ${got} not ${want}`);
        };
        // The cells' layout as drawn: the widest measured cell of a column, the rows' heights.
        const widths = grid.rows[0].cells.map((c, i) => Math.min(260, Math.max(i === 0 ? 56 : 64, Math.ceil(c.width))));
        let y = 0;
        grid.rows.forEach((row, r) => {
          const h = Math.max(18, (row.cells.some((c) => c.rank) ? 14 : 0) + 18, Math.ceil(row.height));
          let x = 0;
          row.cells.forEach((c, col) => {
            const w = row.divider ? canvas.width / scale : widths[col];
            let bg = r % 2 === 0 ? palette.evenRowBg : palette.oddRowBg;
            if (c.header) bg = palette.headerBg;
            if (col === 0) bg = palette.firstColBg;
            if (row.divider) bg = palette.dividerBg;
            if (c.best) bg = palette.metricBestBg;
            if (c.worst) bg = palette.metricWorstBg;
            const where = `row ${r} col ${col}`;
            check(`${where} ground`, at(x + 2.5, y + h - 3.5), over(palette.rootBg, bg));
            check(`${where} border`, at(x + 0.5, y + h / 2), over(palette.rootBg, bg, palette.borderColor));
            if (c.rank && c.rank.color) {
              const pw = Math.max(18, 6 * c.rank.text.length + 8);
              // Below its text, and its corner left as the ground: the ends are round.
              check(`${where} pill`, at(x + 3 + pw / 2, y + 13.2), over(palette.rootBg, c.rank.color));
              check(`${where} pill corner`, at(x + 3.4, y + 2.2), over(palette.rootBg, bg));
            }
            if (!row.divider && col > 0) {
              // Some pixel of the value, right-aligned above the bottom of the cell, has its colour.
              const want = over(palette.rootBg, c.color || palette.defaultText);
              const band = ctx.getImageData(Math.floor((x + w - 34) * scale), Math.floor((y + 14) * scale), Math.ceil(30 * scale), Math.ceil((h - 16) * scale)).data;
              let found = false;
              for (let i = 0; i < band.length && !found; i += 4) found = near([band[i], band[i + 1], band[i + 2], band[i + 3]], want, 24);
              if (!found) out.misses.push(`${light ? 'light' : 'dark'} x${renderScale} ${where} value not painted in ${want}`);
            }
            x += w;
          });
          y += h;
        });
        if (renderScale !== 2) out.pictures[`${light ? 'light' : 'dark'}-x${renderScale}`] = canvas.toDataURL();
      }
    }
    return out;
  });
  for (const [name, url] of Object.entries(result.pictures)) writeFileSync(join(SHOTS, `table-image-${name}.png`), Buffer.from(url.split(',')[1], 'base64'));
  assert.deepEqual(result.misses, []);
  assert.deepEqual(errors, []);
});
