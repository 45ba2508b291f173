// The page's editors as a new user meets them, in Chromium against `tillerwise-beta --serve`
// with three real NMEA logs: the Library's Edit of open and closed logs (their saved copies hold
// the change, also after a restart), the value editor from a graph pane (Create Travels, Zero).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { answerDialogsUntil, clickAnsweringDialogs, CONFIRM_ALTERNATE, CONFIRM_OK_ALONE, dropFiles, importAndOpenLogs, ipc, openMainWindow } from './support/library-page.mjs';
import { startServe } from './support/program.mjs';
import { decodePng, distinctColours } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { showWindowAlone } from './support/window-page.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = '/tmp/editors/shots';
const DIALOGS = { timeout: 180000, shots: SHOTS };

let app;
const outside = [];
before(async () => {
  app = await startServedApp('editors', { shots: SHOTS, restartable: true });
  // Nothing may leave the machine.
  await keepRequestsOnLoopback(app.context, outside);
});
after(() => app?.stop());

const row = (key) => `#logSidebarList .library-row[data-key="${key}"]`;
const cacheMeta = async (server) => Object.fromEntries((await ipc(server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 })).entries
  .map((entry) => [entry.entry_name, entry.meta]));
const identities = (page) => page.$$eval('#logSidebarList .library-row', (rows) => Object.fromEntries(rows.map((r) => [r.dataset.key,
  { title: r.querySelector('.library-row-title')?.textContent ?? '', identity: r.querySelector('.library-row-identity')?.textContent ?? '', state: r.dataset.state }])));

async function shoot(locator, name) {
  const png = await locator.screenshot({ path: join(SHOTS, name) });
  assert.ok(distinctColours(png) > 1, `${name} is blank`);
}

test('Library Edit: a team for two open logs in one batch, a closed log\'s title, kept after a restart', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  const keys = Object.keys(await identities(page)).sort();
  assert.equal(keys.length, 3);
  const [first, second, closed] = keys;
  await page.click(row(closed));
  await page.waitForFunction((s) => document.querySelector(s)?.dataset.state === 'closed', row(closed), { timeout: 30000 });

  // Two open logs, one batch: the dialog of open logs, with its time and data tools.
  await page.click('.library-select-toggle');
  await page.click(row(first));
  await page.click(row(second));
  await page.click('.library-selection-edit');
  await page.waitForSelector('#editOpenLogsModal.visible');
  assert.equal(await page.textContent('#editOpenLogsModal .modal-head h2'), 'Edit Open Logs');
  for (const tool of ['fix_sog', 'fix_cog', 'align', 'merge']) assert.equal(await page.locator(`#editOpenLogsModal [data-log-meta-action="${tool}"]`).count(), 1, tool);
  assert.equal(await page.locator('#editOpenLogsModal [data-log-meta-action="cleanup_locations"]').isDisabled(), false);
  assert.ok(await page.locator('#editOpenLogsModal [data-log-meta="sailingClass"] option').count() > 3, 'the class names are offered');
  await page.fill('#editOpenLogsModal [data-log-meta="teamName"]', 'Blue <b>Shark</b>');
  // The boat number from the swatch's palette of boats 1 to 20.
  await page.click('#editOpenLogsModal [data-log-meta="boat-swatch"]');
  assert.equal(await page.locator('#editOpenLogsModal [data-log-meta="boat-palette"] [data-boat-number]').count(), 20);
  await page.click('#editOpenLogsModal [data-log-meta="boat-palette"] [data-boat-number="7"]');
  assert.equal(await page.inputValue('#editOpenLogsModal [data-log-meta="boatNumber"]'), '7');
  assert.equal(await page.getAttribute('#editOpenLogsModal [data-log-meta="boat-swatch"]', 'title'), 'Boat 7 color');
  // The GPS position's preview draws the boat with the device's yellow marker.
  await page.fill('#editOpenLogsModal [data-log-meta="gpsOffset"]', '2');
  const preview = await page.$eval('#editOpenLogsModal [data-log-meta="gps-preview"]', (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let marker = 0;
    let hull = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i] > 230 && data[i + 1] > 190 && data[i + 2] < 60) marker += 1;
      else if (data[i] > 180 && data[i + 1] > 190 && data[i + 2] > 200) hull += 1;
    }
    return { marker, hull };
  });
  assert.ok(preview.marker > 20 && preview.hull > 500, JSON.stringify(preview));
  assert.match(await page.textContent('#editOpenLogsModal [data-log-meta="gps-preview-label"]'), /\u2022 \d+\.\d\d m LOA$/);
  // The slider writes the offset it is moved to.
  await page.fill('#editOpenLogsModal [data-log-meta="gps-slider"]', '1.5');
  assert.equal(await page.inputValue('#editOpenLogsModal [data-log-meta="gpsOffset"]'), '1.50');
  assert.equal(await page.textContent('#editOpenLogsModal [data-log-meta="gps-summary"]'), 'Custom \u2022 1.50 m');
  await page.fill('#editOpenLogsModal [data-log-meta="gpsOffset"]', '');
  await page.click('#editOpenLogsModal [data-log-meta="gps-default"]');
  await shoot(page.locator('#editOpenLogsModal .modal-card'), 'metadata-dialog.png');
  await page.click('#editOpenLogsModal [data-log-meta-action="apply"]');
  await page.waitForFunction((list) => list.every((k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"] .library-row-identity`)
    ?.textContent.includes('Blue <b>Shark</b>')), [first, second], { timeout: 60000 });
  assert.match(await page.textContent('#statusBottom'), /^Updated metadata for 2 sidebar log\(s\)\.$/);
  assert.equal(await page.locator('#logSidebarList b').count(), 0, 'a team name is text, not markup');

  // The team is remembered with its boat: naming it again offers it and fills the number.
  await page.click('.library-select-toggle');
  await page.click(row(closed));
  await page.click('.library-selection-edit');
  await page.waitForSelector('#editOpenLogsModal.visible');
  assert.deepEqual(await page.$$eval('#logMetaRememberedBoats option', (options) => options.map((o) => [o.value, o.label])), [['Blue <b>Shark</b>', 'Boat 7']]);
  await page.fill('#editOpenLogsModal [data-log-meta="teamName"]', 'blue <b>shark</b>');
  assert.equal(await page.inputValue('#editOpenLogsModal [data-log-meta="boatNumber"]'), '7');
  await page.click('#editOpenLogsModal [data-log-meta-action="cancel"]');
  if (await page.isVisible('.library-selection-edit')) await page.click('.library-select-toggle');

  // A closed log: the same dialog without the time and data tools; its saved copy is rewritten.
  await page.click('.library-select-toggle');
  await page.click(row(closed));
  await page.click('.library-selection-edit');
  await page.waitForSelector('#editOpenLogsModal.visible');
  assert.equal(await page.locator('#editOpenLogsModal [data-log-meta="timeOffset"]').count(), 0);
  assert.equal(await page.locator('#editOpenLogsModal [data-log-meta-action="fix_sog"]').count(), 0);
  await page.fill('#editOpenLogsModal [data-log-meta="logName"]', 'Evening race');
  await page.click('#editOpenLogsModal [data-log-meta-action="apply"]');
  await page.waitForFunction((s) => document.querySelector(`${s} .library-row-title`)?.textContent === 'Evening race', row(closed), { timeout: 60000 });
  const saved = await cacheMeta(app.server);
  assert.equal(saved[closed].headerTitle, 'Evening race');
  for (const key of [first, second]) {
    assert.equal(saved[key].teamName, 'Blue <b>Shark</b>', key);
    assert.equal(saved[key].boatNumber, 7, key);
  }
  assert.notEqual(saved[closed].teamName, 'Blue <b>Shark</b>');
  assert.deepEqual(errors, []);

  // After a restart of the program and a reload the rows still say so.
  const port = app.server.port;
  await app.server.stop();
  app.server = await startServe({ home: app.home, port });
  await page.goto(app.server.url);
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
  await page.waitForFunction(([a, b, c]) => {
    const text = (k, part) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"] .library-row-${part}`)?.textContent ?? '';
    return text(a, 'identity').includes('Blue <b>Shark</b>') && text(b, 'identity').includes('Blue <b>Shark</b>') && text(c, 'title') === 'Evening race';
  }, [first, second, closed], { timeout: 60000 });
  assert.deepEqual(outside, []);
});

const graphReady = (page, panes) => page.waitForFunction((n) => {
  const graph = globalThis.__TW_APP__.graphWindow;
  return graph.getStatus() === 'ready' && graph.getDrawn()?.panes?.length === n;
}, panes, { timeout: 90000 });

test('the value editor from a graph pane: Create Travels adds a drawable sogtravel, Zero centres sog on the selection', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  for (const key of await page.$$eval('#logSidebarList .library-row', (rows) => rows.filter((r) => r.dataset.state !== 'open').map((r) => r.dataset.key))) {
    await clickAnsweringDialogs(page, row(key), DIALOGS);
    await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open', key, DIALOGS);
  }
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });
  await showWindowAlone(page, 'graphWindow', { left: 2, top: 1, width: 90, height: 70 });
  await graphReady(page, 1);
  const pane = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn().panes[0]);
  const box = await page.locator('#graphBody canvas').first().boundingBox();
  await page.mouse.click(box.x + box.width * 0.5, box.y + (pane.top + pane.bottom) / 2, { button: 'right' });
  await page.click('#graphBody [data-graph-action="edit"]');
  await page.waitForSelector('#valueEditorModal.visible');
  assert.match(await page.textContent('#valueEditorModal .modal-head h2'), /^Edit Value: .+ \(sog\)$/);
  await shoot(page.locator('#valueEditorModal .modal-card'), 'value-editor.png');

  const started = Date.now();
  await page.click('#valueEditorModal [data-value-editor-action="travel"]');
  await page.waitForSelector('.app-confirm-dialog:not([hidden])', { timeout: 240000 }).catch(async (error) => {
    const seen = await page.evaluate(() => ({ status: document.getElementById('statusBottom')?.textContent,
      editor: document.querySelector('[data-value-editor="status"]')?.textContent, log: globalThis.__TW_APP__.debugLines?.slice?.(-15) }));
    throw new Error(`no outcome notice: ${JSON.stringify(seen)} (${error.message})`);
  });
  console.log(`create travels took ${Date.now() - started} ms`);
  assert.match(await page.textContent('.app-confirm-message'), /^Created travel values sogtravel \(\d+ points\)\.$/);
  await page.click('.app-confirm-ok');
  await page.click('#valueEditorModal [data-value-editor-action="close"]');
  await page.waitForFunction(() => globalThis.__TW_APP__.session.getOpenLogIds().every((id) => {
    const p = globalThis.__TW_APP__.session.logStore.get(id);
    return p && ('sogtravel' in (p.derived || {}) || 'sogtravel' in (p.values || {}));
  }), null, { timeout: 60000 });

  // A pane of sogtravel draws the boats' curves.
  await page.click('#graphSettingsBtn');
  await page.waitForSelector('#graphSettingsPopup:not(.hidden) [data-graph-value="sogtravel"]', { timeout: 30000 });
  await page.locator('#graphSettingsPopup [data-graph-value="sogtravel"]').click({ force: true });
  await page.click('#graphSettingsPopup [data-graph-setting="ok"]');
  await graphReady(page, 2);
  const drawn = await page.evaluate(() => {
    const g = globalThis.__TW_APP__.graphWindow;
    return { panes: g.getDrawn().panes.map((p) => ({ key: p.key, top: p.top, bottom: p.bottom })), colours: g.getPrepared().logs.map((l) => l.color) };
  });
  const travel = drawn.panes.find((p) => p.key === 'sogtravel');
  assert.ok(travel, JSON.stringify(drawn.panes));
  const shot = decodePng(await page.locator('#graphBody canvas').first().screenshot({ path: join(SHOTS, 'graph-sogtravel.png') }));
  const ratio = shot.width / box.width;
  const wanted = drawn.colours.map((c) => /^#([0-9a-f]{6})$/i.exec(c)?.[1]).filter(Boolean).map((h) => [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)));
  let hits = 0;
  for (let y = Math.floor((travel.top + 2) * ratio); y < (travel.bottom - 2) * ratio; y += 1) {
    for (let x = 0; x < shot.width; x += 1) {
      const [r, g, b] = shot.pixel(x, y);
      if (wanted.some(([R, G, B]) => Math.abs(r - R) + Math.abs(g - G) + Math.abs(b - B) < 40)) hits += 1;
    }
  }
  assert.ok(hits > 50, `boat colour pixels in the sogtravel pane: ${hits} (${JSON.stringify(drawn.colours)})`);

  // Zero: the selection mean of sog is 0 afterwards.
  await page.evaluate(() => globalThis.__TW_APP__.valueEditor.open('sog'));
  await page.waitForSelector('#valueEditorModal.visible');
  await page.click('#valueEditorModal [data-value-editor-action="zero"]');
  await page.waitForFunction(() => /^Zeroed \d+ logs?\.$/.test(document.querySelector('[data-value-editor="status"]')?.textContent || ''), null, { timeout: 90000 })
    .catch(async (error) => {
      throw new Error(`Zero: ${await page.textContent('[data-value-editor="status"]')} (${error.message})`);
    });
  await page.click('#valueEditorModal [data-value-editor-action="close"]');
  const means = await page.evaluate(async () => {
    const s = globalThis.__TW_APP__.session;
    let last = null;
    for (let i = 0; i < 60; i += 1) {
      try {
        await s.refreshSelectionForTimeCoordinator({ reason: 'test:zero-mean' });
        const result = await s.selectionRuntime.computeFilteredAverageResultForWind(s.selectionRequestAdapter.getCurrentWindAngle(), ['sog']);
        if (result) return Object.values(result.byLog).map((m) => m.sog);
      } catch (error) {
        last = error && error.message;
      }
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
    return last;
  });
  assert.ok(Array.isArray(means) && means.length === 3, JSON.stringify(means));
  for (const mean of means) assert.ok(Math.abs(mean) < 1e-6, `selection mean of sog ${mean}`);

  // A Values window row's key opens the same editor.
  await showWindowAlone(page, 'valuesWindow', { left: 2, top: 1, width: 80, height: 75 }, { toggle: '#showValues' });
  await page.waitForFunction(() => globalThis.__TW_APP__.valuesWindow.getStatus() === 'ready', null, { timeout: 90000 });
  await page.click('#valuesWindow tbody tr[data-values-key="awa"] .values-key');
  await page.waitForSelector('#valueEditorModal.visible');
  assert.match(await page.textContent('#valueEditorModal .modal-head h2'), /\(awa\)$/);
  await page.click('#valueEditorModal [data-value-editor-action="close"]');
  assert.deepEqual(errors, []);
});

test('Align Logs previews two lanes and creates two aligned copies in the library', async () => {
  const page = app.context.pages().at(-1);
  const before = (await page.$$('#logSidebarList .library-row')).length;
  const [first] = await page.$$eval('#logSidebarList .library-row[data-state="open"]', (rows) => rows.map((r) => r.dataset.key));
  await page.click('.library-select-toggle');
  await page.click(row(first));
  await page.click('.library-selection-edit');
  await page.waitForSelector('#editOpenLogsModal.visible');
  // "Check compass calibration" shows the compass window on that log; the dialog comes back once it is closed.
  await page.click('#editOpenLogsModal [data-log-meta-action="compass"]');
  await page.waitForFunction(() => window.__TW_APP__.windowShell.isVisible('compassWindow') && !document.querySelector('#editOpenLogsModal.visible'));
  await page.evaluate(() => window.__TW_APP__.windowShell.setVisible('compassWindow', false));
  await page.waitForSelector('#editOpenLogsModal.visible');
  await page.click('#editOpenLogsModal [data-log-meta-action="align"]');
  await page.waitForSelector('#logAlignModal.visible');
  // Both open logs: the reference and its one target.
  await page.waitForFunction(() => document.querySelectorAll('#logAlignModal [data-align-graph] path').length === 2, null, { timeout: 90000 });
  assert.equal(await page.textContent('#logAlignModal [data-align="error"]'), '1 new aligned copy. Original recordings are retained.');
  await shoot(page.locator('#logAlignModal .modal-card'), 'align-dialog.png');
  // The third open log as a second target: three lanes, two copies.
  await page.locator('#logAlignModal [data-align-target]:not(:checked)').first().click();
  await page.waitForFunction(() => document.querySelectorAll('#logAlignModal [data-align-graph] path').length === 3, null, { timeout: 90000 });
  assert.equal(await page.textContent('#logAlignModal [data-align="error"]'), '2 new aligned copies. Original recordings are retained.');
  await page.click('#logAlignModal [data-align-action="create"]');
  // The copies are opened too: the open's own questions are answered as suggested.
  await answerDialogsUntil(page, () => /^Saved 2 aligned copies\. Original logs are unchanged\./.test(document.querySelector('#logAlignModal [data-align="error"]')?.textContent || ''),
    null, { timeout: 180000, shots: SHOTS }).catch(async (error) => {
    throw new Error(`${await page.textContent('#logAlignModal [data-align="error"]')} (${error.message})`);
  });
  assert.equal(await page.textContent('#logAlignModal [data-align-action="cancel"]'), 'Close');
  // The copies open (the open asks its own questions, answered as suggested) and show in the Library.
  // Answers the open question as suggested; whether there was one.
  const answerConfirm = async () => {
    for (const selector of [`.app-confirm-dialog:not([hidden]) ${CONFIRM_ALTERNATE}`, `.app-confirm-dialog:not([hidden]) ${CONFIRM_OK_ALONE}`]) {
      if (await page.locator(selector).count()) {
        await page.locator(selector).click({ timeout: 5000 }).catch(() => {});
        return true;
      }
    }
    return false;
  };
  const deadline = Date.now() + 180000;
  while (!(await page.evaluate((n) => document.querySelectorAll('#logSidebarList .library-row').length === n + 2
    && document.querySelectorAll('#logSidebarList .library-row[data-state="open"]').length === 5, before))) {
    assert.ok(Date.now() < deadline, await page.textContent('#statusBottom'));
    await answerConfirm();
    await page.waitForTimeout(250);
  }
  // A question of the openings ("Different time ranges") that comes up late is answered before
  // the dialog is closed, and after it until none has come for three seconds.
  for (let tries = 0; !(await page.click('#logAlignModal [data-align-action="cancel"]', { timeout: 2000 }).then(() => true, () => false)); tries += 1) {
    assert.ok(tries < 30, await page.textContent('#statusBottom'));
    await answerConfirm();
  }
  for (let quiet = 0, waited = 0; quiet < 12 && waited < 240; waited += 1) {
    quiet = (await answerConfirm()) ? 0 : quiet + 1;
    await page.waitForTimeout(250);
  }
  await page.waitForSelector('#editOpenLogsModal.visible');
  await page.click('#editOpenLogsModal [data-log-meta-action="cancel"]');
  const saved = await cacheMeta(app.server);
  assert.equal(Object.values(saved).filter((meta) => / \(aligned\)$/.test(meta.headerTitle || '')).length, 2, JSON.stringify(Object.keys(saved)));
});

test('Merge Logs previews the open logs pair by pair: fields to copy, or why nothing can be merged', async () => {
  const page = app.context.pages().at(-1);
  const open = await page.$$eval('#logSidebarList .library-row[data-state="open"]', (rows) => rows.map((r) => r.dataset.key));
  if ((await page.getAttribute('.library-select-toggle', 'aria-pressed')) !== 'true') await page.click('.library-select-toggle');
  if (!(await page.locator('#logSidebarList .library-row-selected').count())) await page.click(row(open[0]));
  await page.click('.library-selection-edit');
  await page.waitForSelector('#editOpenLogsModal.visible');
  await page.click('#editOpenLogsModal [data-log-meta-action="merge"]');
  await page.waitForSelector('#logFieldMergeModal.visible');
  const status = () => page.textContent('#logFieldMergeModal [data-merge="error"]');
  const settled = () => page.waitForFunction(() => !/^Preparing/.test(document.querySelector('#logFieldMergeModal [data-merge="error"]')?.textContent || ''),
    null, { timeout: 90000 });
  // Every pair of the five open logs (three recordings, two aligned copies): the recordings of
  // different days do not overlap; a copy aligned onto another recording overlaps it, and the
  // three recordings hold the same fields.
  const ids = await page.$$eval('#logFieldMergeModal [data-merge="first"] option', (options) => options.map((o) => o.value));
  const seen = new Set();
  for (const a of ids) {
    for (const b of ids) {
      if (a === b) continue;
      await page.selectOption('#logFieldMergeModal [data-merge="first"]', a);
      await page.selectOption('#logFieldMergeModal [data-merge="second"]', b);
      await settled();
      const said = await status();
      seen.add(said);
      assert.match(await page.textContent('#logFieldMergeModal [data-merge="columns"]'), /^Into .+ from .+: /);
      if (!/^1 new merged copy/.test(said)) assert.equal(await page.isDisabled('#logFieldMergeModal [data-merge-action="create"]'), true, said);
    }
  }
  // A failure names what was said and the logs the dialog offered.
  const offered = await page.$$eval('#logFieldMergeModal [data-merge="first"] option', (options) => options.map((o) => o.textContent.trim()).join(' | '));
  assert.ok(seen.has('The logs do not overlap in time.'), `${[...seen].join('\n')}\noffered: ${offered}`);
  assert.ok(seen.has('The second log has no recorded fields that the first lacks.'), `${[...seen].join('\n')}\noffered: ${offered}`);
  await page.selectOption('#logFieldMergeModal [data-merge="direction"]', 'two');
  await settled();
  assert.equal((await page.$$('#logFieldMergeModal [data-merge-direction]')).length, 2);
  await shoot(page.locator('#logFieldMergeModal .modal-card'), 'merge-dialog.png');
  await page.click('#logFieldMergeModal [data-merge-action="cancel"]');
  await page.waitForSelector('#editOpenLogsModal.visible');
  await page.click('#editOpenLogsModal [data-log-meta-action="cancel"]');
  assert.deepEqual(outside, []);
});

test('Merge Logs saves a merged copy: a GPS-only recording gets the instruments of the same race', async () => {
  const page = app.context.pages().at(-1);
  // The same race as recorded by a plain GPS: positions only.
  const gpsOnly = readFileSync(join(REAL, 'irene-2008-06-18-race.nmea'), 'utf8').split(/\r?\n/)
    .filter((line) => /^\$..(RMC|GLL)/.test(line)).join('\r\n');
  const before = new Set(Object.keys(await identities(page)));
  await dropFiles(page, [{ name: 'irene-gps-only.nmea', bytes: Buffer.from(`${gpsOnly}\r\n`) }]);
  await answerDialogsUntil(page, (n) => document.querySelectorAll('#logSidebarList .library-row').length === n
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop') && /^Imported /.test(document.getElementById('statusBottom').textContent || ''), before.size + 1, DIALOGS);
  const [gpsKey] = Object.keys(await identities(page)).filter((key) => !before.has(key));
  if ((await page.getAttribute('.library-select-toggle', 'aria-pressed')) === 'true') await page.click('.library-select-toggle');
  await clickAnsweringDialogs(page, row(gpsKey), DIALOGS);
  await answerDialogsUntil(page, (s) => document.querySelector(s)?.dataset.state === 'open', row(gpsKey), DIALOGS);
  if ((await page.getAttribute('.library-select-toggle', 'aria-pressed')) !== 'true') await page.click('.library-select-toggle');
  const open = await page.$$eval('#logSidebarList .library-row[data-state="open"]', (rows) => rows.map((r) => r.dataset.key));
  if (!(await page.locator('#logSidebarList .library-row-selected').count())) await page.click(row(open[0]));
  await page.click('.library-selection-edit');
  await page.waitForSelector('#editOpenLogsModal.visible');
  await page.click('#editOpenLogsModal [data-log-meta-action="merge"]');
  await page.waitForSelector('#logFieldMergeModal.visible');
  const options = await page.$$eval('#logFieldMergeModal [data-merge="first"] option', (list) => list.map((o) => [o.value, o.textContent]));
  const first = options.find(([, label]) => /gps-only/i.test(label));
  const second = options.find(([, label]) => /(^| \u00b7 )irene-2008-06-18-race$/.test(label));
  assert.ok(first && second, JSON.stringify(options));
  await page.selectOption('#logFieldMergeModal [data-merge="first"]', first[0]);
  await page.selectOption('#logFieldMergeModal [data-merge="second"]', second[0]);
  await page.selectOption('#logFieldMergeModal [data-merge="direction"]', 'one');
  await page.waitForFunction(() => !/^Preparing/.test(document.querySelector('#logFieldMergeModal [data-merge="error"]')?.textContent || ''), null, { timeout: 90000 });
  assert.match(await page.textContent('#logFieldMergeModal [data-merge="error"]'), /^1 new merged copy/, JSON.stringify([options, first, second]));
  const columns = await page.textContent('#logFieldMergeModal [data-merge="columns"]');
  assert.match(columns, /awa|aws|hdg|heading/i);
  const ack = page.locator('#logFieldMergeModal input[type="checkbox"]');
  if (await ack.count() && await ack.first().isVisible()) await ack.first().check();
  await page.click('#logFieldMergeModal [data-merge-action="create"]');
  await page.waitForFunction(() => /^Saved 1 merged copy\./.test(document.querySelector('#logFieldMergeModal [data-merge="error"]')?.textContent || ''), null, { timeout: 120000 });
  await page.click('#logFieldMergeModal [data-merge-action="cancel"]');
  if (await page.isVisible('#editOpenLogsModal.visible')) await page.click('#editOpenLogsModal [data-log-meta-action="cancel"]');
  // The copy is a log of the library whose saved file holds the copied fields.
  await page.waitForFunction((n) => document.querySelectorAll('#logSidebarList .library-row').length >= n, before.size + 2, { timeout: 60000 });
  const saved = await cacheMeta(app.server);
  const added = Object.keys(saved).filter((key) => !before.has(key));
  const merged = added.map((key) => saved[key]).filter((meta) => (meta.schemaColumns || []).some((c) => /^(awa|aws|hdg)$/i.test(c)));
  const plain = added.map((key) => saved[key]).filter((meta) => !(meta.schemaColumns || []).some((c) => /^(awa|aws|hdg)$/i.test(c)));
  assert.equal(merged.length, 1, JSON.stringify(added.map((key) => [key, saved[key].schemaColumns])));
  assert.equal(plain.length, 1, 'the GPS-only original is unchanged');
  assert.deepEqual(outside, []);
});
