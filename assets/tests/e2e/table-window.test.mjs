// The Table window as a new user meets it, in Chromium against `tillerwise-beta --serve`: the
// three real NMEA logs dropped and opened, the unit km/h and one metric absolute; the table
// sorted from its menu and split by tack shows the cells of the table payload read directly;
// CSV, HTML, PDF and image exports from the table and from the Values window; a screenshot sent
// to a stand-in messaging service on 127.0.0.1, which receives one PNG.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone, showWindowToo } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { distinctColours } from './support/png-colours.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/table-window');
const DIALOGS = { timeout: 120000, shots: SHOTS };
const TOKEN = '123456:stand-in-token_abcdef';

// The stand-in messaging service: records each request's path, type and body size.
function startMessagingStandIn() {
  const received = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      received.push({ method: req.method, path: req.url, type: String(req.headers['content-type'] ?? ''), body });
      res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
      res.end('{"ok":true}');
    });
  });
  return new Promise((resolveStart) => server.listen(0, '127.0.0.1', () => resolveStart({ server, received, origin: `http://127.0.0.1:${server.address().port}` })));
}

let app;
let messaging;
const foreign = [];
before(async () => {
  messaging = await startMessagingStandIn();
  app = await startServedApp('table', { shots: SHOTS, serveArgs: [`--service-origin=messaging=${messaging.origin}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(async () => {
  await app?.stop();
  messaging?.server.close();
});

async function download(page, click) {
  const [file] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), click()]);
  const path = join(SHOTS, file.suggestedFilename());
  await file.saveAs(path);
  return { name: file.suggestedFilename(), path, bytes: readFileSync(path) };
}

// One action of a window's export menu: its file, or the failure its status line shows.
const exportAction = async (page, windowId, menuId, action) => {
  if (await page.locator(`#${menuId}`).evaluate((m) => m.classList.contains('hidden'))) await page.click(`#${windowId} [data-window-export="${menuId}"]`);
  await page.$eval(`#${menuId} [data-export="status"]`, (s) => { s.textContent = ''; delete s.dataset.ok; });
  const failed = page.waitForFunction((id) => document.querySelector(`#${id} [data-export="status"]`).dataset.ok === '0', menuId, { timeout: 60000 })
    .then(async () => { throw new Error(`${action}: ${await page.locator(`#${menuId} [data-export="status"]`).innerText()}`); });
  failed.catch(() => {});
  return Promise.race([download(page, () => page.click(`#${menuId} [data-export-action="${action}"]`)), failed]);
};

test('three real logs in the Table window: sort, split, exports and a screenshot sent', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 90000 });
  await page.evaluate(() => globalThis.__TW_APP__.displayPreferences.set({ speedUnit: 'kmh' }));
  await showWindowAlone(page, 'tableWindow', { left: 2, top: 1, width: 70, height: 80 }, { toggle: '#showTable' });
  const ready = () => page.waitForFunction(() => {
    const t = globalThis.__TW_APP__.tableWindow;
    return t.getStatus() === 'ready' && t.getShownBoats().length === 3 && document.querySelector('#tableWindow table.table-grid');
  }, null, { timeout: 90000 });
  await ready();

  // One metric absolute, chosen in the settings popup.
  await page.click('#tableSettingsBtn');
  await page.check('#tableSettingsPopup [data-table-absolute="atw"]');
  await page.locator('#tableSettingsPopup').screenshot({ path: join(SHOTS, 'table-settings.png') });
  await page.click('#tableSettingsPopup [data-table="settings-ok"]');
  await page.waitForFunction(() => globalThis.__TW_APP__.tableWindow.getPrefs().tableAbsoluteMetricKeys.includes('atw'));

  // Sort by SOG, worst left, from the row's menu.
  await page.dblclick('#tableWindow tr.table-metric-row[data-sort-key="sog"] td.table-row-label');
  await page.waitForSelector('[data-table="sort-menu"]');
  await page.screenshot({ path: join(SHOTS, 'table-sort-menu.png') });
  assert.match(await page.locator('[data-table="sort-menu"] .table-sort-title').innerText(), /^Sort by /);
  await page.click('[data-table="sort-menu"] [data-table-sort="worst-left"]');
  await page.click('#tableSettingsBtn');
  await page.check('#tableSettingsPopup [data-table-setting="tableShowPortStarboardSplit"]');
  await page.click('#tableSettingsPopup [data-table="settings-ok"]');
  await page.waitForFunction(() => {
    const t = globalThis.__TW_APP__.tableWindow;
    return t.getPrefs().tableShowPortStarboardSplit && t.getStatus() === 'ready' && document.querySelector('#tableWindow td.metric-cell')?.textContent.includes('/');
  }, null, { timeout: 90000 });
  await page.locator('#tableWindow').screenshot({ path: join(SHOTS, 'table-window.png') });
  assert.ok(distinctColours(readFileSync(join(SHOTS, 'table-window.png'))) > 4);

  // The cells equal the table payload read directly with the same request.
  const compared = await page.evaluate(async () => {
    const app = globalThis.__TW_APP__;
    const t = app.tableWindow;
    const request = t.getLastRequest();
    const payload = await app.session.host.buildTableWindowPayload(request);
    const boats = t.getShownBoats().map((b) => b.logId);
    const rows = [...document.querySelectorAll('#tableWindow tr.table-metric-row')];
    const mismatches = [];
    let checked = 0;
    for (const tr of rows) {
      const key = tr.dataset.sortKey;
      const column = payload.columns.find((c) => c.key === key);
      [...tr.querySelectorAll('td.metric-cell')].forEach((td, i) => {
        const row = payload.rows.find((r) => r.logId === boats[i]);
        const cell = row.values.find((v) => v.key === key);
        const sides = row.splitValues?.[key];
        const expected = column?.supportsPortStarboardSplit && sides ? `${sides.portDisplayValue}/${sides.starboardDisplayValue}` : (cell?.displayValue || '-');
        const shown = td.querySelector('.metric-value').textContent;
        checked += 1;
        if (shown !== expected) mismatches.push({ key, i, shown, expected });
      });
    }
    const vmg = payload.columns.find((c) => c.key === 'vmg');
    const order = boats.map((id) => payload.rows.find((r) => r.logId === id).values.find((v) => v.key === 'sog')?.value ?? null);
    return { mismatches, checked, vmgUnits: vmg?.units, order, request };
  });
  assert.deepEqual(compared.mismatches, []);
  assert.ok(compared.checked >= 9, JSON.stringify(compared));
  assert.equal(compared.vmgUnits, 'km/h');
  assert.equal(compared.request.speedUnit, 'kmh');
  assert.deepEqual(compared.request.absoluteMetricKeys, ['atw']);
  const finite = compared.order.filter((v) => v !== null);
  assert.deepEqual(finite, [...finite].sort((a, b) => a - b), `worst left of a higher-is-better metric: lowest first ${compared.order}`);

  // Exports from the table.
  const csv = await exportAction(page, 'tableWindow', 'tableExportMenu', 'csv');
  assert.match(csv.name, /^table_\d{8}_\d{6}\.csv$/);
  assert.match(csv.bytes.toString('utf8'), /Aggregation: Average/);
  await page.locator('#tableExportMenu').screenshot({ path: join(SHOTS, 'table-export-menu.png') });
  const html = await exportAction(page, 'tableWindow', 'tableExportMenu', 'html');
  assert.match(html.bytes.toString('utf8'), /<table/i);
  const pdf = await exportAction(page, 'tableWindow', 'tableExportMenu', 'pdf');
  assert.match(pdf.name, /\.pdf$/);
  execFileSync('qpdf', ['--check', pdf.path]);
  assert.match(execFileSync('pdffonts', [pdf.path]).toString(), /IBMPlexSansMedium[\s\S]*yes[\s\S]*IBMPlexSansSemiBold/);
  const text = execFileSync('pdftotext', ['-layout', pdf.path, '-']).toString();
  const shownCells = await page.$$eval('#tableWindow td.metric-cell .metric-value', (cells) => cells.map((c) => c.textContent));
  for (const cell of shownCells) assert.ok(text.includes(cell), `PDF holds ${cell}`);
  execFileSync('pdftoppm', ['-r', '100', '-f', '1', '-l', '1', '-png', pdf.path, join(SHOTS, 'table-pdf')]);
  const image = await exportAction(page, 'tableWindow', 'tableExportMenu', 'image');
  assert.ok(distinctColours(image.bytes) > 4);
  writeFileSync(join(SHOTS, 'table-export-image.png'), image.bytes);

  // X saves the screenshot of the frontmost window that offers one.
  // (Keys typed while the export menu has the focus stay in the menu.)
  await page.click('#tableWindow [data-window-export="tableExportMenu"]');
  await page.evaluate(() => document.activeElement?.blur());
  const shortcut = await download(page, () => page.keyboard.press('x'));
  assert.match(shortcut.name, /^table_\d{8}_\d{6}\.png$/);

  // The screenshot sent to the stand-in messaging service.
  await page.click('#tableWindow [data-window-export="tableExportMenu"]');
  await page.fill('#tableExportMenu [data-export="telegram-token"]', TOKEN);
  await page.fill('#tableExportMenu [data-export="telegram-chat"]', '42');
  await page.locator('#tableExportMenu [data-export="telegram-chat"]').dispatchEvent('change');
  await page.locator('#tableExportMenu [data-export="telegram-token"]').dispatchEvent('change');
  await page.click('#tableExportMenu [data-export-action="telegram"]');
  await page.waitForFunction(() => document.querySelector('#tableExportMenu [data-export="status"]').textContent !== '', null, { timeout: 60000 });
  assert.equal(await page.locator('#tableExportMenu [data-export="status"]').innerText(), 'Table screenshot sent to Telegram.');
  assert.equal(messaging.received.length, 1);
  const sent = messaging.received[0];
  assert.equal(sent.path, `/bot${TOKEN}/sendPhoto`);
  assert.match(sent.type, /^multipart\/form-data/);
  const pngAt = sent.body.indexOf(Buffer.from([0x89, 0x50, 0x4E, 0x47]));
  assert.ok(pngAt > 0, 'one PNG in the form');
  assert.equal(sent.body.indexOf(Buffer.from([0x89, 0x50, 0x4E, 0x47]), pngAt + 4), -1);
  const logged = await page.evaluate(() => globalThis.__TW_APP__.debugLines.join('\n'));
  assert.ok(!logged.includes(TOKEN), 'the token is never logged');
  assert.ok(!(await page.evaluate((t) => JSON.stringify({ ...localStorage }).includes(t), TOKEN)), 'nor stored');

  // Exports from the Values window.
  await page.click('#tableWindow [data-window-export="tableExportMenu"]');
  await showWindowToo(page, 'valuesWindow', { left: 5, top: 5, width: 80, height: 70 }, '#showValues');
  await page.waitForFunction(() => globalThis.__TW_APP__.valuesWindow.getStatus() === 'ready', null, { timeout: 90000 });
  const vcsv = await exportAction(page, 'valuesWindow', 'valuesExportMenu', 'csv');
  assert.match(vcsv.bytes.toString('utf8'), /sog/);
  const vhtml = await exportAction(page, 'valuesWindow', 'valuesExportMenu', 'html');
  assert.match(vhtml.bytes.toString('utf8'), /<table/i);
  const vpdf = await exportAction(page, 'valuesWindow', 'valuesExportMenu', 'pdf');
  execFileSync('qpdf', ['--check', vpdf.path]);
  assert.match(execFileSync('pdftotext', [vpdf.path, '-']).toString(), /sog/);
  execFileSync('pdftoppm', ['-r', '100', '-f', '1', '-l', '1', '-png', vpdf.path, join(SHOTS, 'values-pdf')]);
  const vimage = await exportAction(page, 'valuesWindow', 'valuesExportMenu', 'image');
  assert.ok(distinctColours(vimage.bytes) > 2);
  writeFileSync(join(SHOTS, 'values-export-image.png'), vimage.bytes);

  // The Segments window's PDF is laid over its table on screen.
  await page.click('#valuesWindow [data-window-export="valuesExportMenu"]');
  await showWindowToo(page, 'segmentsWindow', { left: 10, top: 5, width: 60, height: 60 }, '#showSegments');
  await page.waitForFunction(() => {
    const a = globalThis.__TW_APP__.segmentsWindow.getAdapted();
    return a && (a.coreError || a.rows.length > 0);
  }, null, { timeout: 90000 });
  const segmentsState = await page.evaluate(() => {
    const a = globalThis.__TW_APP__.segmentsWindow.getAdapted();
    return { error: a.coreError ? a.errorMessage : '', rows: a.rows.length, shown: document.querySelectorAll('#segmentsWindow tbody tr').length };
  });
  assert.equal(segmentsState.error, '', JSON.stringify(segmentsState));
  const scsv = await exportAction(page, 'segmentsWindow', 'segmentsExportMenu', 'csv');
  assert.match(scsv.name, /^segments_\d{8}_\d{6}\.csv$/);
  const spdf = await exportAction(page, 'segmentsWindow', 'segmentsExportMenu', 'pdf');
  execFileSync('qpdf', ['--check', spdf.path]);
  const stext = execFileSync('pdftotext', ['-layout', spdf.path, '-']).toString();
  const firstCells = await page.$$eval('#segmentsWindow tbody tr:first-child td', (cells) => cells.map((c) => c.innerText.trim()).filter(Boolean));
  for (const cell of firstCells) for (const part of cell.split('\n')) assert.ok(stext.includes(part.trim()), `segments PDF holds ${part}`);
  execFileSync('pdftoppm', ['-r', '100', '-f', '1', '-l', '1', '-png', spdf.path, join(SHOTS, 'segments-pdf')]);

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
