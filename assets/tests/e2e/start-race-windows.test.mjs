// The Start and Race windows as a new user meets them, in Chromium against `tillerwise-beta
// --serve`: the real SailGP boats USA and ITA raced together on one day. The Start window shows
// "No start line data" until a start line is in force (set here through the session's lines
// request, with the race course's start marks and its start time); then its canvas has the line
// colour and both boat colours and its table one row per boat, sorted by the session on a header
// click. The Race window, once the wind has settled, lists the race and each leg with a column
// per boat whose cells are the payload's texts. Every request off 127.0.0.1 fails the test.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { decodePng, distinctColours } from './support/png-colours.mjs';
import { exportAction as exportFrom, showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SAILGP = resolve(ASSETS_ROOT, '../test-data/real-logs/sailgp');
const NMEA = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2008-06-18-race.nmea');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/start-race-windows');
const DIALOGS = { timeout: 180000, shots: SHOTS };
const exportAction = (page, windowId, menuId, action) => exportFrom(page, SHOTS, windowId, menuId, action);
// The course's start marks SL1 and SL2 and its start time (race-25011905.xml).
const SL1 = { lat: -36.834644, lon: 174.769757 };
const SL2 = { lat: -36.83533, lon: 174.767562 };
const GUN = Date.parse('2025-01-19T16:08:00+13:00');

let app;
const foreign = [];
before(async () => {
  app = await startServedApp('startrace', { shots: SHOTS });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

// The NMEA log with every RMC and GLL time `shiftMs` later (checksums written again).
function shiftedNmea(text, shiftMs) {
  const clock = (hhmmss, ddmmyy) => Date.UTC(2000 + Number(ddmmyy.slice(4, 6)), Number(ddmmyy.slice(2, 4)) - 1, Number(ddmmyy.slice(0, 2)),
    Number(hhmmss.slice(0, 2)), Number(hhmmss.slice(2, 4)), Number(hhmmss.slice(4, 6)), Math.round(Number(hhmmss.slice(6) || 0) * 1000));
  const timeText = (d, frac) => `${String(d.getUTCHours()).padStart(2, '0')}${String(d.getUTCMinutes()).padStart(2, '0')}${String(d.getUTCSeconds()).padStart(2, '0')}${frac}`;
  let day = null;
  return text.split(/\r?\n/).map((line) => {
    const star = line.lastIndexOf('*');
    const body = star > 0 ? line.slice(1, star) : null;
    if (!body) return line;
    const f = body.split(',');
    if (/^..RMC$/.test(f[0]) && f[1] && f[9]) {
      const d = new Date(clock(f[1], f[9]) + shiftMs);
      f[1] = timeText(d, f[1].slice(6));
      f[9] = `${String(d.getUTCDate()).padStart(2, '0')}${String(d.getUTCMonth() + 1).padStart(2, '0')}${String(d.getUTCFullYear() % 100).padStart(2, '0')}`;
      day = f[9];
    } else if (/^..GLL$/.test(f[0]) && f[5] && day) {
      f[5] = timeText(new Date(clock(f[5], day) + shiftMs), f[5].slice(6));
    } else return line;
    const joined = f.join(',');
    let sum = 0;
    for (const c of joined) sum ^= c.charCodeAt(0);
    return `$${joined}*${sum.toString(16).toUpperCase().padStart(2, '0')}`;
  }).join('\n');
}

const hex = (text) => [1, 3, 5].map((i) => Number.parseInt(text.slice(i, i + 2), 16));

// Pixels of the canvas within `tolerance` of each colour.
function countColours(image, colours, tolerance = 10) {
  const counts = colours.map(() => 0);
  for (let y = 0; y < image.height; y += 1) {
    for (let x = 0; x < image.width; x += 1) {
      const p = image.pixel(x, y);
      colours.forEach((c, k) => {
        if (Math.abs(p[0] - c[0]) <= tolerance && Math.abs(p[1] - c[1]) <= tolerance && Math.abs(p[2] - c[2]) <= tolerance) counts[k] += 1;
      });
    }
  }
  return counts;
}

test('two SailGP boats: the Start window after a start line is set, and the Race window once the wind has settled', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, ['USA.csv', 'ITA.csv'].map((name) => ({ name, bytes: readFileSync(join(SAILGP, name)) })), DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 120000 });

  // Start: no line yet.
  await showWindowAlone(page, 'startWindow', { left: 2, top: 1, width: 60, height: 80 }, { toggle: '#showStart' });
  await page.waitForFunction(() => globalThis.__TW_APP__.startWindow.getStatus().request === 'missing_start_reference', null, { timeout: 60000 });
  assert.equal(await page.locator('#startWindow [data-start="status"]').innerText(), 'A complete Start line and gun time are required.');
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.startWindow.getStatus().status), 'no_line');

  // The start line in force: the port end SL2, the starboard end SL1 and the gun.
  await page.evaluate(async ({ sl1, sl2, gun }) => {
    const observation = (id, kind, side, tsMs, lat, lon) => ({ contractName: 'TillerwiseLineObservation', contractVersion: 1, id, kind, side, tsMs, lat, lon, createdAtMs: tsMs, updatedAtMs: tsMs, revision: 1 });
    const observations = [
      observation('00000000-0000-4000-8000-0000000000c1', 'start_line_end', 'port', gun - 120000, sl2.lat, sl2.lon),
      observation('00000000-0000-4000-8000-0000000000c2', 'start_line_end', 'starboard', gun - 110000, sl1.lat, sl1.lon),
      observation('00000000-0000-4000-8000-0000000000c3', 'start_signal', null, gun, null, null),
    ];
    const host = globalThis.__TW_APP__.session.host;
    const select = (observationId, selectionSlot, extra = {}) => host.applyLinesRequest({ contractName: 'TillerwiseLinesRequest', contractVersion: 1, action: 'select', observationId, selectionSlot, ...extra });
    await select(observations[0].id, 'startPort', { observations });
    await select(observations[1].id, 'startStarboard');
    await select(observations[2].id, 'startTime');
    globalThis.__TW_APP__.drawPipeline.draw({ reason: 'lines:start' });
  }, { sl1: SL1, sl2: SL2, gun: GUN });
  await page.waitForFunction(() => {
    const w = globalThis.__TW_APP__.startWindow;
    return w.getStatus().request === 'ready' && w.getStatus().status === 'drawn' && w.getPayload().rows.length === 2;
  }, null, { timeout: 60000 });
  const start = await page.evaluate(() => {
    const p = globalThis.__TW_APP__.startWindow.getPayload();
    return { gun: p.reference.startTimeMs, colours: p.series.map((s) => s.color), teams: p.rows.map((r) => r.team), paths: p.series.map((s) => s.path.length), hulls: p.series.map((s) => s.hulls.length) };
  });
  assert.equal(start.gun, GUN);
  assert.deepEqual([...start.teams].sort(), ['ITA', 'USA'].sort().map((t) => start.teams.find((x) => x.includes(t))));
  assert.ok(start.paths.every((n) => n > 2) && start.hulls.every((n) => n > 0), JSON.stringify(start));
  assert.notEqual(start.colours[0], start.colours[1]);
  await page.locator('#startWindow').screenshot({ path: join(SHOTS, 'start-window.png') });
  const canvas = decodePng(await page.locator('#startWindow [data-start="canvas"]').screenshot());
  // The line (#0C1A26 at 0.94 over the sea) and both boats' hulls in their own colours.
  const [line, ...boats] = countColours(canvas, [[0x12, 0x20, 0x2d], ...start.colours.map(hex)], 14);
  assert.ok(line > 30, `line pixels ${line}`);
  boats.forEach((n, i) => assert.ok(n > 10, `boat ${start.teams[i]} pixels ${n}`));
  // The table: one row per boat in the session's order; "SOG @0" sorts descending, then ascending.
  const tableTeams = () => page.$$eval('#startWindow [data-start="table"] tbody tr', (rows) => rows.map((r) => r.cells[0].textContent));
  assert.deepEqual(await tableTeams(), start.teams);
  for (const direction of ['descending', 'ascending']) {
    await page.click('#startWindow th[data-start-column="sogAtGun"]');
    // The header shows the new order once the session's rows for it are drawn.
    await page.waitForFunction((d) => document.querySelector('#startWindow th[data-start-column="sogAtGun"]')?.getAttribute('aria-sort') === d, direction);
    const sog = await page.evaluate(() => globalThis.__TW_APP__.startWindow.getPayload().rows.map((r) => r.sogAtGun));
    const sorted = [...sog].sort((a, b) => (direction === 'ascending' ? a - b : b - a));
    assert.deepEqual(sog, sorted, direction);
    assert.deepEqual(await page.$$eval('#startWindow [data-start="table"] tbody tr', (rows) => rows.map((r) => r.cells[9].textContent)), sog.map((v) => v.toFixed(1)));
  }

  // The distance lines and the heading hulls; a wheel step over the canvas freezes the fitted view
  // and zooms in by 1.12; "Reset view" fits again.
  await page.locator('#startWindow [data-start-setting="showDistanceLines"]').check();
  await page.locator('#startWindow [data-start-setting="showHeadingHull"]').check();
  const box = await page.locator('#startWindow [data-start="canvas"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => globalThis.__TW_APP__.startWindow.getStatus().view.autoFit === false);
  assert.ok(Math.abs(await page.evaluate(() => globalThis.__TW_APP__.startWindow.getStatus().view.zoom) - 1.12) < 1e-9);
  await page.locator('#startWindow').screenshot({ path: join(SHOTS, 'start-window-zoomed.png') });
  await page.click('#startWindow [data-start="reset-view"]');
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.startWindow.getStatus().view.autoFit), true);

  // The Start window's exports: the CSV of the session's document, the PDF laid over the table on
  // screen with the document's own plot (drawn from its payload at 1200 x 760, not the canvas on
  // screen, which is zoomed in here), the HTML with that plot as an image, and the image of the
  // scene over the table.
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -300);
  await page.waitForFunction(() => globalThis.__TW_APP__.startWindow.getStatus().view.autoFit === false);
  const startCsv = await exportAction(page, 'startWindow', 'startExportMenu', 'csv');
  for (const team of await tableTeams()) assert.ok(startCsv.bytes.toString('utf8').includes(team), `start CSV holds ${team}`);
  const startPdf = await exportAction(page, 'startWindow', 'startExportMenu', 'pdf');
  execFileSync('qpdf', ['--check', startPdf.path]);
  assert.match(execFileSync('pdfimages', ['-list', startPdf.path]).toString(), /^\s*1\s+0\s+image\s+1200\s+760\s+rgb\s+3\s+8\s+jpeg/m);
  const startText = execFileSync('pdftotext', ['-layout', startPdf.path, '-']).toString();
  for (const team of await tableTeams()) assert.ok(startText.includes(team), `start PDF holds ${team}`);
  execFileSync('pdftoppm', ['-r', '100', '-f', '1', '-l', '1', '-singlefile', '-png', startPdf.path, join(SHOTS, 'start-pdf-plot')]);
  execFileSync('pdfimages', ['-png', startPdf.path, join(SHOTS, 'start-pdf-image')]);
  const printed = decodePng(readFileSync(join(SHOTS, 'start-pdf-image-000.png')));
  const startHtml = (await exportAction(page, 'startWindow', 'startExportMenu', 'html')).bytes.toString('utf8');
  const figure = startHtml.match(/<figure class="tillerwise-export-plot"[^>]*><img src="data:image\/png;base64,([A-Za-z0-9+/=]+)" alt="Start plot"[^>]*><\/figure>/);
  assert.ok(figure, 'the HTML holds the plot figure');
  assert.ok(startHtml.indexOf('<figure') < startHtml.search(/<table/i), 'the plot stands before the table');
  writeFileSync(join(SHOTS, 'start-html-plot.png'), Buffer.from(figure[1], 'base64'));
  const htmlPlot = decodePng(Buffer.from(figure[1], 'base64'));
  assert.deepEqual([htmlPlot.width, htmlPlot.height], [1200, 760]);
  // The HTML plot holds the line and both boats in their colours; the PDF's plot is the same
  // picture (as JPEG), not the zoomed canvas on screen.
  const [htmlLine, ...htmlBoats] = countColours(htmlPlot, [[0x12, 0x20, 0x2d], ...start.colours.map(hex)], 14);
  assert.ok(htmlLine > 30, `HTML plot line pixels ${htmlLine}`);
  htmlBoats.forEach((n, i) => assert.ok(n > 10, `HTML plot boat ${start.teams[i]} pixels ${n}`));
  let difference = 0;
  for (let y = 0; y < 760; y += 2) {
    for (let x = 0; x < 1200; x += 2) {
      const a = printed.pixel(x, y);
      const b = htmlPlot.pixel(x, y);
      difference += Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]);
    }
  }
  assert.ok(difference / (600 * 380 * 3) < 3, `PDF plot against HTML plot: mean difference ${difference / (600 * 380 * 3)}`);
  await page.click('#startWindow [data-start="reset-view"]');
  const startImage = await exportAction(page, 'startWindow', 'startExportMenu', 'image');
  assert.ok(distinctColours(startImage.bytes) > 4);
  writeFileSync(join(SHOTS, 'start-export-image.png'), startImage.bytes);
  await page.click('#startWindow [data-window-export="startExportMenu"]');

  // Race: after the wind settled, the race and every leg, a column per boat, the payload's texts.
  await showWindowAlone(page, 'raceWindow', { left: 2, top: 1, width: 80, height: 80 }, { toggle: '#showRace' });
  await page.waitForFunction(() => {
    const p = globalThis.__TW_APP__.raceWindow.getPayload();
    return p && !p.coreError && p.logs.length === 2 && p.sections.length > 1;
  }, null, { timeout: 90000 });
  const race = await page.evaluate(() => globalThis.__TW_APP__.raceWindow.getPayload());
  assert.equal(race.sections[0].id, 'race');
  assert.ok(race.sections.slice(1).every((s) => s.id.startsWith('leg:')), JSON.stringify(race.sections.map((s) => s.id)));
  const shown = await page.$$eval('#raceWindow [data-race-section]', (blocks) => blocks.map((block) => ({
    id: block.dataset.raceSection,
    boats: [...block.querySelectorAll('thead th[data-log-id]')].map((th) => th.dataset.logId),
    rows: [...block.querySelectorAll('tbody tr')].map((tr) => [tr.dataset.raceRow, [...tr.querySelectorAll('td')].map((td) => td.textContent)]),
  })));
  assert.deepEqual(shown.map((s) => s.id), race.sections.map((s) => s.id));
  for (const [i, section] of race.sections.entries()) {
    const order = [...section.logIds, ...race.logs.map((l) => l.logId).filter((id) => !section.logIds.includes(id))];
    assert.deepEqual(shown[i].boats, order, section.id);
    for (const row of section.rows) {
      const texts = shown[i].rows.find(([key]) => key === row.key)[1];
      const expected = order.map((id) => {
        const cell = row.cells.find((c) => c.logId === id);
        return cell ? cell.displayValue.replace(' ', '') : '-';
      });
      assert.deepEqual(texts.map((t) => t.replace(' ', '')), expected, `${section.id} ${row.key}`);
    }
  }
  // The baseline start cell is the clock time of its boat; the other boat's a signed difference.
  const startRow = race.sections[0].rows.find((r) => r.key === 'start');
  assert.match(startRow.cells.find((c) => c.baseline).displayValue, /^\d{2}:\d{2}:\d{2} \S+$/);
  await page.locator('#raceWindow').screenshot({ path: join(SHOTS, 'race-window.png') });
  assert.ok(distinctColours(await page.locator('#raceWindow').screenshot()) > 4);
  // The export document the session builds from the window's request, with the window's
  // presentation: short names over the boat columns, the baseline clock on two lines; a document
  // of an older selection is refused.
  const exported = await page.evaluate(async () => {
    const app = globalThis.__TW_APP__;
    const snapshot = app.raceWindow.getExportSnapshot();
    const document = await app.session.host.buildExportDocument({ contractName: 'TillerwiseExportDocumentRequest', contractVersion: 1, windowId: 'race',
      windowRequest: app.raceWindow.getExportRequest(), headerLines: snapshot.lines, options: {} });
    const adapted = app.raceWindow.adaptExportDocument(document);
    let refused = '';
    try {
      app.raceWindow.adaptExportDocument({ ...document, selectionRevision: document.selectionRevision + 1 });
    } catch (error) {
      refused = error.message;
    }
    return { lines: snapshot.lines, headerLines: document.headerLines, columns: adapted.sections[0].columns.map((c) => c.label), start: adapted.sections[0].rows[0].cells.map((c) => c.text), refused };
  });
  assert.deepEqual(exported.lines, ['2 boats | 9 sections'.replace('9', String(race.sections.length)), 'Values: sog, vmg, atw']);
  assert.deepEqual(exported.columns, ['', ...race.sections[0].logIds.map((id) => race.logs.find((l) => l.logId === id).shortName)]);
  assert.equal(exported.start[1], startRow.cells.find((c) => c.baseline).displayValue.replace(' ', '\n'));
  assert.equal(exported.refused, 'Race presentation changed. Wait for the table to update and export again.');

  // The Race window's exports: CSV and HTML of the adapted document, the PDF laid over the
  // section tables on screen, and the image of all sections.
  const raceCsv = await exportAction(page, 'raceWindow', 'raceExportMenu', 'csv');
  assert.match(raceCsv.name, /^race_\d{8}_\d{6}\.csv$/);
  const raceHtml = await exportAction(page, 'raceWindow', 'raceExportMenu', 'html');
  assert.match(raceHtml.bytes.toString('utf8'), /<table/i);
  const racePdf = await exportAction(page, 'raceWindow', 'raceExportMenu', 'pdf');
  execFileSync('qpdf', ['--check', racePdf.path]);
  const raceText = execFileSync('pdftotext', ['-layout', racePdf.path, '-']).toString();
  for (const name of exported.columns.filter(Boolean)) assert.ok(raceText.includes(name), `race PDF holds ${name}`);
  execFileSync('pdftoppm', ['-r', '100', '-f', '1', '-l', '1', '-png', racePdf.path, join(SHOTS, 'race-pdf')]);
  const raceImage = await exportAction(page, 'raceWindow', 'raceExportMenu', 'image');
  assert.ok(distinctColours(raceImage.bytes) > 4);
  writeFileSync(join(SHOTS, 'race-export-image.png'), raceImage.bytes);
  await page.click('#raceWindow [data-window-export="raceExportMenu"]');

  // Values: leaving out "atw" redraws without its rows; the stored number weight 1,200 is drawn at 1,000.
  await page.click('#raceWindow [data-race="values"]');
  await page.locator('#raceWindow [data-race="picker"] input[value="atw"]').uncheck();
  await page.click('#raceWindow [data-race="picker-apply"]');
  await page.waitForFunction(() => globalThis.__TW_APP__.raceWindow.getPayload()?.selectedMetricKeys?.join() === 'sog,vmg');
  assert.equal(await page.locator('#raceWindow [data-race="values"]').innerText(), 'Values 2');
  assert.equal(await page.locator('#raceWindow tr[data-race-row="metric:atw"]').count(), 0);
  await page.click('#raceWindow [data-race="settings"]');
  await page.fill('#raceWindow [data-race-setting="numberWeight"]', '1200');
  await page.locator('#raceWindow [data-race-setting="numberWeight"]').dispatchEvent('change');
  assert.equal(await page.$eval('#raceWindow td.race-value-cell', (td) => getComputedStyle(td).fontWeight), '1000');
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.raceWindow.getState().getFeatureSettings().numberWeight), 1200);

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});

// The race setup without shared-day legs: a log without a race type then keeps its own course
// legs, which this test is about (shared-day legs are on by default).
const withoutSharedDayLegs = (page) => page.evaluate(() => globalThis.__TW_APP__.hostRuntime.updateFeatureSettings('race_setup',
  'TillerwiseRaceCalculationSettings', 1, (current) => ({ ...current, sharedDayLegs: false })));

test('a boat and its copy 20 s later: every race and leg start of the copy is 20 s behind, within a sample', async () => {
  const second = await startServedApp('startrace-copy', { shots: SHOTS });
  const away = [];
  await keepRequestsOnLoopback(second.context, away);
  try {
    const original = readFileSync(NMEA, 'utf8');
    const { page, errors } = await openMainWindow(second.context, second.server.url);
    await withoutSharedDayLegs(page);
    await importAndOpenLogs(page, [
      { name: 'Irene-2008-06-18-race.nmea', bytes: Buffer.from(original, 'utf8') },
      { name: 'Echo-2008-06-18-race.nmea', bytes: Buffer.from(shiftedNmea(original, 20000), 'utf8') },
    ], DIALOGS);
    await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 120000 });
    await showWindowAlone(page, 'raceWindow', { left: 2, top: 1, width: 80, height: 80 }, { toggle: '#showRace' });
    await page.waitForFunction(() => {
      const p = globalThis.__TW_APP__.raceWindow.getPayload();
      return p && !p.coreError && p.logs.length === 2 && p.sections.length > 1;
    }, null, { timeout: 90000 });
    const race = await page.evaluate(() => globalThis.__TW_APP__.raceWindow.getPayload());
    assert.deepEqual(race.logs.map((l) => l.teamName).sort(), ['Echo', 'Irene']);
    const echo = race.logs.find((l) => l.teamName === 'Echo').logId;
    // The log's sample interval: the median step of its RMC times.
    const times = original.split(/\r?\n/).filter((l) => /^\$..RMC,\d/.test(l)).map((l) => l.split(',')[1]);
    const seconds = times.map((t) => Number(t.slice(0, 2)) * 3600 + Number(t.slice(2, 4)) * 60 + Number(t.slice(4)));
    const steps = seconds.slice(1).map((t, i) => t - seconds[i]).filter((d) => d > 0).sort((a, b) => a - b);
    const sampleMs = steps[steps.length >> 1] * 1000;
    let checked = 0;
    for (const section of race.sections) {
      const row = section.rows.find((r) => r.key === 'start');
      const [first, other] = row.cells;
      if (!other || !Number.isFinite(first.value) || !Number.isFinite(other.value)) continue;
      const copyLater = (other.logId === echo ? 1 : -1) * other.delta;
      assert.ok(Math.abs(copyLater - 20000) <= sampleMs, `${section.id}: delta ${other.delta} ms, sample ${sampleMs} ms`);
      checked += 1;
    }
    assert.ok(checked >= 2, `sections compared: ${checked}`);
    await page.locator('#raceWindow').screenshot({ path: join(SHOTS, 'race-window-copy.png') });
    assert.deepEqual(errors, []);
    assert.deepEqual(away, []);
  } finally {
    await second.stop();
  }
});
