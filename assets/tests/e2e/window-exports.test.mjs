// Exports that keep what the screen shows, in Chromium against `tillerwise-beta --serve`, on the
// real SailGP boats USA and ITA of one race day (the page shows their times in the race's zone):
// the Race CSV headed by the boats' names with every cell as the tables show it, reference values
// included, and the HTML with the reference start time; the Maneuvers List PDF read back with
// pdftotext and its CSV with the list's times, headed by their zone; the Values CSV of the filtered
// and sorted table; the Track picture at print size. Every request off 127.0.0.1 fails the test.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { keepRequestsOnLoopback, startServedApp } from './support/harness.mjs';
import { decodePng, distinctColours } from './support/png-colours.mjs';
import { exportAction as exportFrom, showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const SAILGP = resolve(ASSETS_ROOT, '../test-data/real-logs/sailgp');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/window-exports');
const DIALOGS = { timeout: 180000, shots: SHOTS };

let app;
const foreign = [];
before(async () => {
  // The Track window's map tiles come from a closed loopback port: its picture is the tracks on the sea.
  app = await startServedApp('exports', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${await closedLoopbackPort()}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

// RFC 4180 records of a CSV text.
function parseCsv(text) {
  const records = [];
  let record = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i += 1; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { record.push(field); field = ''; } else if (c === '\r' && text[i + 1] === '\n') { record.push(field); records.push(record); record = []; field = ''; i += 1; } else field += c;
  }
  record.push(field);
  records.push(record);
  return records;
}

// One action of a window's export menu, the menu closed again afterwards.
async function exportAction(page, windowId, menuId, action) {
  const result = await exportFrom(page, SHOTS, windowId, menuId, action);
  await page.click(`#${windowId} [data-window-export="${menuId}"]`);
  return result;
}

test('SailGP race day: Race CSV and HTML, Maneuvers List PDF and CSV, Values CSV and the Track picture keep what the windows show', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, ['USA.csv', 'ITA.csv'].map((name) => ({ name, bytes: readFileSync(join(SAILGP, name)) })), DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 120000 });
  const zone = await page.evaluate(() => globalThis.__TW_APP__.session.getDisplayTimeZone());
  assert.equal(zone, 'Pacific/Auckland');

  // ---- Race: the CSV headed by the boats as the tables name them, each cell as shown --------------
  await showWindowAlone(page, 'raceWindow', { left: 2, top: 1, width: 80, height: 80 }, { toggle: '#showRace' });
  await page.waitForFunction(() => {
    const p = globalThis.__TW_APP__.raceWindow.getPayload();
    return p && !p.coreError && p.logs.length === 2 && p.sections.length > 1 && document.querySelectorAll('#raceWindow [data-race-section] table').length === p.sections.length;
  }, null, { timeout: 90000 });
  // The tables: per section and row label, the text under each boat name (a clock and its zone on one line).
  const readShown = () => page.$$eval('#raceWindow [data-race-section]', (blocks) => blocks.map((block) => {
    const names = [...block.querySelectorAll('thead th[data-log-id]')].map((th) => th.textContent.trim());
    return {
      id: block.dataset.raceSection,
      names,
      rows: [...block.querySelectorAll('tbody tr')].map((tr) => ({
        label: tr.querySelector('th').textContent,
        cells: Object.fromEntries([...tr.querySelectorAll('td')].map((td, i) => [names[i], [...td.childNodes].map((n) => n.textContent).join(' ').trim()])),
      })),
    };
  }));
  const teams = await page.evaluate(() => globalThis.__TW_APP__.raceWindow.getPayload().logs.map((l) => l.shortName || l.teamName));
  assert.deepEqual([...teams].sort(), ['ITA', 'USA']);
  // The CSV and HTML and the tables they are compared with, all read again when the session moved on
  // meanwhile (an export then refuses and asks to wait for the table to update).
  let shown;
  let csv;
  let raceHtml;
  for (let attempt = 1; ; attempt += 1) {
    await page.evaluate(() => { globalThis.__twRaceRead = globalThis.__TW_APP__.raceWindow.getPayload(); });
    shown = await readShown();
    try {
      csv = parseCsv((await exportAction(page, 'raceWindow', 'raceExportMenu', 'csv')).bytes.toString('utf8'));
      raceHtml = (await exportAction(page, 'raceWindow', 'raceExportMenu', 'html')).bytes.toString('utf8');
      break;
    } catch (error) {
      if (attempt >= 3 || !/Race presentation changed\. Wait for the table to update and export again\.$/.test(error.message)) throw error;
      await page.waitForFunction(() => globalThis.__TW_APP__.raceWindow.getPayload() !== globalThis.__twRaceRead, null, { timeout: 60000 });
    }
  }
  assert.deepEqual(csv[0].slice(0, 2), ['Section', 'metric']);
  assert.deepEqual([...csv[0].slice(2)].sort(), ['ITA', 'USA']);
  let references = 0;
  for (const line of csv.slice(1)) {
    const section = shown.find((s) => s.id === line[0]);
    const row = section?.rows.find((r) => r.label === line[1]);
    assert.ok(row, `row ${line[0]} ${line[1]} is on screen`);
    csv[0].slice(2).forEach((name, i) => assert.equal(line[i + 2], row.cells[name] ?? '', `${line[0]} ${line[1]} ${name}`));
    if (line[1] === 'Start:') {
      const clock = line.slice(2).find((t) => /^\d{2}:\d{2}:\d{2} \S+$/.test(t));
      assert.ok(clock, `the reference start time of ${line[0]}: ${line.join(' | ')}`);
      references += 1;
    }
  }
  assert.equal(csv.length - 1, shown.reduce((n, s) => n + s.rows.length, 0), 'every row of every table');
  assert.equal(references, shown.length, 'a reference start time in each section');
  const raceStart = shown[0].rows.find((r) => r.label === 'Start:');
  const baseline = Object.values(raceStart.cells).find((t) => /^\d{2}:\d{2}:\d{2} \S+$/.test(t));
  assert.match(baseline, /^16:\d{2}:\d{2} (NZDT|GMT\+13)$/, 'the gun in the race\'s local time');
  assert.ok(raceHtml.includes(baseline.replace(' ', '<br>')), 'the HTML holds the reference start time');
  // A document of a revision the tables do not show is refused, and the tables are drawn afresh.
  const refused = await page.evaluate(() => {
    const race = globalThis.__TW_APP__.raceWindow;
    const drawn = race.getPayload();
    globalThis.__twRaceRead = drawn;
    try {
      race.adaptExportDocument({ ...drawn, modelRevision: Number(drawn.modelRevision ?? 0) + 1 });
      return null;
    } catch (error) {
      return error.message;
    }
  });
  assert.equal(refused, 'Race presentation changed. Wait for the table to update and export again.');
  await page.waitForFunction(() => globalThis.__TW_APP__.raceWindow.getPayload() !== globalThis.__twRaceRead, null, { timeout: 60000 });

  // ---- Maneuvers List: the PDF laid over the list, read back; the CSV with the list's times ----------
  await showWindowAlone(page, 'maneuversListWindow', { left: 1, top: 1, width: 90, height: 80 }, { toggle: '#showManeuversListWindow' });
  await page.waitForFunction(() => document.querySelectorAll('#maneuversListWindow tbody tr[data-event-id]').length > 3, null, { timeout: 90000 });
  const list = await page.$$eval('#maneuversListWindow tbody tr[data-event-id]', (rows) => rows.map((r) => ({
    time: r.querySelector('td[data-col="time"]').textContent, boat: r.querySelector('td[data-col="boat"]').textContent,
  })));
  const expected = await page.evaluate((z) => globalThis.__TW_APP__.maneuversWindow.getListPayload().detailRows.map((r) => new Intl.DateTimeFormat('en-GB', {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZone: z }).format(new Date(r.eventTs))), zone);
  assert.deepEqual(list.map((r) => r.time), expected, 'the list shows the page\'s time zone');
  await page.locator('#maneuversListWindow').screenshot({ path: join(SHOTS, 'maneuvers-list.png') });
  const pdf = await exportAction(page, 'maneuversListWindow', 'maneuvers-listExportMenu', 'pdf');
  execFileSync('qpdf', ['--check', pdf.path]);
  const text = execFileSync('pdftotext', ['-layout', pdf.path, '-']).toString();
  assert.match(text, /Maneuvers List/);
  assert.match(text, /Values: median/);
  for (const row of list) assert.ok(text.includes(row.time), `the PDF holds ${row.time}`);
  for (const team of new Set(list.map((r) => r.boat))) assert.ok(text.includes(team), `the PDF holds ${team}`);
  execFileSync('pdftoppm', ['-r', '80', '-f', '1', '-l', '1', '-png', pdf.path, join(SHOTS, 'maneuvers-pdf')]);
  const listCsv = parseCsv((await exportAction(page, 'maneuversListWindow', 'maneuvers-listExportMenu', 'csv')).bytes.toString('utf8'));
  const timeAt = listCsv[0].indexOf(`Time (${zone})`);
  assert.ok(timeAt > 0, `the time column names its zone: ${listCsv[0].join(',')}`);
  assert.deepEqual(listCsv.slice(1).map((r) => r[timeAt]), list.map((r) => r.time));

  // ---- Values: the CSV of the filtered table in its order -----------------------------------------
  await showWindowAlone(page, 'valuesWindow', { left: 2, top: 2, width: 90, height: 80 }, { toggle: '#showValues' });
  await page.waitForFunction(() => globalThis.__TW_APP__.valuesWindow.getStatus() === 'ready', null, { timeout: 90000 });
  await page.fill('#valuesWindow [data-values="query"]', 'deg');
  await page.click('#valuesWindow th[data-values-column="stored"]');
  await page.click('#valuesWindow th[data-values-column="stored"]');
  const keys = await page.$$eval('#valuesWindow tbody tr[data-values-key]', (rows) => rows.map((r) => r.dataset.valuesKey));
  const total = await page.evaluate(() => globalThis.__TW_APP__.valuesWindow.getAdapted().rows.length);
  assert.ok(keys.length > 1 && keys.length < total, `${keys.length} of ${total} values shown`);
  const valuesCsv = parseCsv((await exportAction(page, 'valuesWindow', 'valuesExportMenu', 'csv')).bytes.toString('utf8'));
  assert.deepEqual(valuesCsv.slice(1).map((r) => r[2]), keys);

  // ---- Track: the picture of the window's view at print size ---------------------------------------
  await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 4, width: 30, height: 50 }, { toggle: '#showTrackNew' });
  await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().setPercents(0, 100, 'test:track'));
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.logs?.length === 2, null, { timeout: 90000 });
  const size = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.controller.getLogicalViewportSize());
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('[data-track-action="screenshot"]')]);
  const png = readFileSync(await download.path());
  writeFileSync(join(SHOTS, 'track-picture.png'), png);
  const picture = decodePng(png);
  assert.deepEqual([picture.width, picture.height], [Math.round(size.width * 2.6), Math.round(size.height * 2.6)], JSON.stringify(size));
  assert.ok(distinctColours(png) > 4);

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
