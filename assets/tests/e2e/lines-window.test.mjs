// The Start & Finish window as a new user meets it, in Chromium against `tillerwise-beta --serve`:
// the earlier Events list moves into the page's database once and stays after a reload, long
// lists are windowed, hidden entries come back with Undo, texts are set as text, and on a real
// race log the editor adds finish ends that Use puts in force and the Track window draws.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { answerDialogsUntil, clickAnsweringDialogs, dropFiles, importAndOpenLogs, ipc, libraryRows, openMainWindow, saveInCache } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone, showWindowToo } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/lines-window');
const DIALOGS = { timeout: 120000, shots: SHOTS };
const T0 = Date.UTC(2019, 4, 11, 10, 0, 0);

let app;
const foreign = [];
before(async () => {
  // The map tile host is a closed loopback port: the Track window draws on the plain sea colour.
  app = await startServedApp('lines', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${await closedLoopbackPort()}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

const rowTexts = (page) => page.$$eval('#linesWindow tbody tr[data-lines-row]', (rows) => rows.map((r) => [...r.cells].slice(1, 7).map((c) => c.textContent)));
const waitIdle = (page) => page.evaluate(() => globalThis.__TW_APP__.linesWindow.whenIdle());
const statusText = (page) => page.locator('#linesWindow [data-lines="status"]').innerText();

// Writes observations straight into the page's lines database.
function putObservations(page, list) {
  return page.evaluate((records) => new Promise((done, fail) => {
    const open = indexedDB.open('tillerwise-lines-v1', 1);
    open.onerror = () => fail(new Error('open failed'));
    open.onsuccess = () => {
      const tx = open.result.transaction(['observations'], 'readwrite');
      for (const r of records) tx.objectStore('observations').put(r);
      tx.oncomplete = () => { open.result.close(); done(); };
      tx.onerror = () => fail(new Error('put failed'));
    };
  }), list);
}

const manual = (i, extra = {}) => ({
  contractName: 'TillerwiseLineObservation', contractVersion: 1, id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
  kind: 'start_line_end', side: i % 2 ? 'port' : 'starboard', tsMs: T0 - i * 60000, lat: 60.1 + i * 0.001, lon: 24.9, note: `entry ${i}`,
  sourceIdentity: `s${i}`, provider: 'manual', sourceLogId: '', sourceAssetId: '', sourceMode: 'editor', participantName: '', imported: false,
  createdAtMs: 1, updatedAtMs: 1, revision: 1, tombstone: false, ...extra,
});

test('a new user: the earlier Events list moves in once, stays after reloads, and its markup is shown as text', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  const legacy = { events: [
    { id: 'legacy-pin', type: 'port_end', tsMs: T0, lat: 60.15, lon: 24.95, text: '<img src=x onerror="window.__pwned=1">PIN' },
    { id: 'legacy-gun', type: 'start_time', tsMs: T0 + 60000, text: '<b>Gun</b>' },
    { id: 'bad', type: 'mark', tsMs: T0 },
  ], activeEventIdByType: { port_end: 'legacy-pin' } };
  await page.evaluate((value) => localStorage.setItem('tiw:startEvents:v2', JSON.stringify(value)), legacy);
  await page.reload();
  await page.waitForFunction(() => globalThis.__TW_APP__?.linesWindow, null, { timeout: 60000 });
  await showWindowAlone(page, 'linesWindow', { left: 2, top: 2, width: 80, height: 60 }, { toggle: '#showLines' });
  await page.waitForFunction(() => globalThis.__TW_APP__.linesWindow.state.isInitialized(), null, { timeout: 60000 });
  await waitIdle(page);
  const rows = await rowTexts(page);
  assert.deepEqual(rows.map((r) => [r[3], r[5]]), [['Start Time', '<b>Gun</b>'], ['Start Port', '<img src=x onerror="window.__pwned=1">PIN']]);
  assert.equal(await page.locator('#linesWindow tbody img, #linesWindow tbody b').count(), 0);
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  assert.match(rows[1][0], /^2019-05-11 \d\d:00:00\.000 /);
  assert.deepEqual(rows[1].slice(1, 3), ['60.150000', '24.950000']);
  assert.equal(await page.locator('#linesWindow tr[data-lines-type="port_end"] [data-lines-action="use"]').innerText(), 'Using');
  assert.equal(await page.evaluate(() => localStorage.getItem('tiw:startEvents:v2') !== null), true);
  await page.locator('#linesWindow').screenshot({ path: join(SHOTS, 'migrated.png') });

  // The next start keeps the rows without a second migration and removes the legacy copy.
  for (let launch = 0; launch < 2; launch += 1) {
    await page.reload();
    await page.waitForFunction(() => globalThis.__TW_APP__?.linesWindow?.state.isInitialized(), null, { timeout: 60000 });
    await waitIdle(page);
    assert.equal((await rowTexts(page)).length, 2);
  }
  assert.equal(await page.evaluate(() => localStorage.getItem('tiw:startEvents:v2')), null);
  assert.equal((await page.evaluate(() => globalThis.__TW_APP__.debugLines)).filter((l) => l.includes('legacy Lines migrated')).length, 0);

  // "Import events" refuses a file over 5 MB before reading it and resets its chooser.
  await page.setInputFiles('#linesWindow [data-lines="import-file"]', { name: 'big.csv', mimeType: 'text/csv', buffer: Buffer.alloc(5 * 1024 * 1024 + 1, 0x41) });
  await page.waitForFunction(() => document.querySelector('#linesWindow [data-lines="status"]').textContent.startsWith('Events CSV is larger than 5 MB.'));
  assert.equal(await page.isDisabled('#linesWindow [data-lines="import"]'), false);
  assert.equal(await page.inputValue('#linesWindow [data-lines="import-file"]'), '');
  assert.equal((await rowTexts(page)).length, 2);
  assert.deepEqual(errors, []);
  await page.close();
});

test('241 entries are windowed and 240 are not; hiding a grouped row offers Undo for 8 seconds', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await page.waitForFunction(() => globalThis.__TW_APP__?.linesWindow, null, { timeout: 60000 });
  await showWindowAlone(page, 'linesWindow', { left: 2, top: 2, width: 80, height: 60 }, { toggle: '#showLines' });
  await page.waitForFunction(() => globalThis.__TW_APP__.linesWindow.state.isInitialized(), null, { timeout: 60000 });
  await page.click('#linesWindow [data-lines="all-history"]');
  await putObservations(page, Array.from({ length: 238 }, (_, i) => manual(i + 1)));
  const shown = async () => {
    await page.evaluate(() => globalThis.__TW_APP__.linesWindow.commitAndRefresh());
    await waitIdle(page);
    // Pages of 200: Load more until the list is whole.
    while (await page.isVisible('#linesWindow [data-lines="load-more"]')) {
      await page.click('#linesWindow [data-lines="load-more"]');
      await waitIdle(page);
    }
    return page.evaluate(() => ({ rows: globalThis.__TW_APP__.linesWindow.getRows().length, built: globalThis.__TW_APP__.linesWindow.getBuiltRowCount(),
      spacers: document.querySelectorAll('#linesWindow tr[data-lines-spacer]').length }));
  };
  // 238 entries and the 2 migrated by the first test: 240, all built.
  assert.deepEqual(await shown(), { rows: 240, built: 240, spacers: 0 });
  await putObservations(page, [manual(300)]);
  const windowed = await shown();
  assert.equal(windowed.rows, 241);
  assert.ok(windowed.built < 100 && windowed.spacers >= 1, JSON.stringify(windowed));
  await page.locator('#linesWindow [data-lines="scroll"]').evaluate((node) => { node.scrollTop = node.scrollHeight; });
  await page.waitForFunction(() => document.querySelectorAll('#linesWindow tr[data-lines-spacer]').length === 1
    && document.querySelector('#linesWindow tbody tr:last-child[data-lines-row]'));

  // Two observations of one line end a second apart are one row; Hide hides both.
  await putObservations(page, [manual(400, { tsMs: T0 + 3600000, lat: 60.3, lon: 25.1, note: 'pair' }),
    manual(401, { tsMs: T0 + 3601000, lat: 60.3, lon: 25.1, side: 'starboard', note: 'pair' })]);
  await shown();
  await page.locator('#linesWindow [data-lines="scroll"]').evaluate((node) => { node.scrollTop = 0; });
  const pair = page.locator('#linesWindow tbody tr[data-lines-row]').first();
  await page.waitForFunction(() => document.querySelector('#linesWindow tbody tr[data-lines-row] td.lines-note')?.textContent === 'pair');
  assert.equal(await pair.locator('td').nth(5).innerText(), 'Manual');
  await pair.locator('[data-lines-action="hide"]').click();
  await page.waitForFunction(() => document.querySelector('#linesWindow [data-lines="undo-text"]').textContent === '2 entries hidden.');
  const pairShown = () => page.evaluate(() => globalThis.__TW_APP__.linesWindow.getRows().some((r) => r.text === 'pair'));
  assert.equal(await pairShown(), false);
  await page.locator('#linesWindow').screenshot({ path: join(SHOTS, 'hidden-undo.png') });
  await page.click('#linesWindow [data-lines="undo-button"]');
  await page.waitForFunction(() => globalThis.__TW_APP__.linesWindow.getRows().some((r) => r.text === 'pair' && r.observationIds.length === 2));
  assert.equal(await page.isHidden('#linesWindow [data-lines="undo"]'), true);
  await waitIdle(page);

  await page.locator('#linesWindow tbody tr[data-lines-row]').first().locator('[data-lines-action="hide"]').click();
  await page.waitForFunction(() => !document.querySelector('#linesWindow [data-lines="undo"]').hidden);
  const shownAt = Date.now();
  await page.waitForFunction(() => document.querySelector('#linesWindow [data-lines="undo"]').hidden, null, { timeout: 20000 });
  assert.ok(Date.now() - shownAt > 6000);
  await page.click('#linesWindow [data-lines="hidden"]');
  await page.waitForFunction(() => document.querySelector('#linesWindow [data-lines="hidden"]').textContent === 'Entries'
    && document.querySelectorAll('#linesWindow tbody tr[data-lines-row]').length === 1);
  const actions = await page.$$eval('#linesWindow tbody tr[data-lines-row] button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(actions, ['Restore']);
  assert.equal(await page.locator('#linesWindow tbody tr[data-lines-row] td.lines-note').innerText(), 'pair');
  assert.equal(await statusText(page), 'Hidden entries can be restored at any time.');
  assert.equal(await page.isDisabled('#linesWindow [data-lines="save-race"]'), true);
  await page.locator('#linesWindow').screenshot({ path: join(SHOTS, 'hidden-view.png') });
  await page.locator('#linesWindow tbody tr[data-lines-row]').first().locator('[data-lines-action="restore"]').click();
  await page.waitForFunction(() => document.querySelectorAll('#linesWindow tbody tr[data-lines-row]').length === 0);
  assert.equal(await page.locator('#linesWindow [data-lines="empty"]').innerText(), 'No hidden start or finish entries');
  await page.click('#linesWindow [data-lines="hidden"]');
  await page.click('#linesWindow [data-lines="all-history"]');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the race log: finish ends from the editor, put in force with Use, drawn by the Track window', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, [{ name: 'irene-2008-06-18-race.nmea', bytes: readFileSync(join(REAL, 'irene-2008-06-18-race.nmea')) }], DIALOGS);
  await page.waitForFunction(() => !globalThis.__TW_APP__.windControl.state.isInProgress(), null, { timeout: 90000 });
  await showWindowAlone(page, 'linesWindow', { left: 50, top: 2, width: 48, height: 60 }, { toggle: '#showLines' });
  await showWindowToo(page, 'trackNewWindow', { left: 2, top: 2, width: 46, height: 60 }, '#showTrackNew');
  await page.waitForFunction(() => globalThis.__TW_APP__.linesWindow.state.isInitialized(), null, { timeout: 60000 });
  await waitIdle(page);
  assert.equal(await page.locator('#linesWindow [data-lines="empty"]').innerText(), 'No start or finish entries for these days');

  // A finish line laid across the track 15 minutes in: 40 m either side, square to the course.
  const across = await page.evaluate(() => {
    const session = globalThis.__TW_APP__.session;
    const [logId] = session.getOpenLogIds();
    const { ts, lat, lon } = session.logStore.get(logId).columns;
    let i = 0;
    while (i < ts.length && ts[i] < ts[0] + 15 * 60000) i += 1;
    const j = Math.min(ts.length - 1, i + 10);
    const dy = lat[j] - lat[i];
    const dx = (lon[j] - lon[i]) * Math.cos(lat[i] * Math.PI / 180);
    const n = Math.hypot(dx, dy) || 1;
    const m = 40 / 111320;
    const port = { lat: lat[i] + (dx / n) * m, lon: lon[i] - ((dy / n) * m) / Math.cos(lat[i] * Math.PI / 180) };
    const stbd = { lat: lat[i] - (dx / n) * m, lon: lon[i] + ((dy / n) * m) / Math.cos(lat[i] * Math.PI / 180) };
    return { tsMs: ts[i], port, stbd };
  });
  const addEntry = async (type, position, note) => {
    await page.click('#linesWindow [data-lines="add"]');
    await page.waitForSelector('#lineEditorModal.visible');
    assert.equal(await page.locator('#lineEditorModal h2').innerText(), 'New Start & Finish Entry');
    await page.selectOption('#lineEditorModal [data-line-editor="type"]', type);
    await page.fill('#lineEditorModal [data-line-editor="note"]', note);
    await page.selectOption('#lineEditorModal [data-line-editor="time-mode"]', 'custom');
    await page.fill('#lineEditorModal [data-line-editor="custom-time"]', 'soon');
    assert.equal(await page.locator('#lineEditorModal [data-line-editor="message"]').innerText(), 'Invalid custom time.');
    assert.equal(await page.isDisabled('#lineEditorModal [data-line-editor="ok"]'), true);
    await page.fill('#lineEditorModal [data-line-editor="custom-time"]', new Date(across.tsMs).toISOString());
    await page.selectOption('#lineEditorModal [data-line-editor="location-mode"]', 'custom');
    await page.fill('#lineEditorModal [data-line-editor="custom-location"]', '91, 3');
    assert.equal(await page.locator('#lineEditorModal [data-line-editor="message"]').innerText(), 'Invalid location coordinates.');
    await page.fill('#lineEditorModal [data-line-editor="custom-location"]', `${position.lat.toFixed(7)}, ${position.lon.toFixed(7)}`);
    assert.equal(await page.locator('#lineEditorModal [data-line-editor="message"]').innerText(), '');
    if (type === 'finish_port') await page.locator('#lineEditorModal .modal-card').screenshot({ path: join(SHOTS, 'editor.png') });
    await page.click('#lineEditorModal [data-line-editor="ok"]');
    await page.waitForFunction((t) => !document.querySelector('#lineEditorModal.visible')
      && globalThis.__TW_APP__.linesWindow.getRows().some((r) => r.type === t && !r.rowId.startsWith('provisional:')), type);
    await waitIdle(page);
  };
  await addEntry('finish_port', across.port, '<i>FP</i>');
  await addEntry('finish_stbd', across.stbd, 'Committee');
  const rows = await rowTexts(page);
  assert.deepEqual(rows.map((r) => [r[3], r[4], r[5]]).sort(), [['Finish Port', 'Manual', '<i>FP</i>'], ['Finish Starboard', 'Manual', 'Committee']]);
  assert.equal(await page.locator('#linesWindow tbody i').count(), 0);

  const linesDrawn = () => page.evaluate(() => (globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.overlays?.startFinishLines ?? []).length);
  assert.equal(await linesDrawn(), 0);
  for (const type of ['finish_port', 'finish_stbd']) {
    await page.click(`#linesWindow tr[data-lines-type="${type}"] [data-lines-action="use"]`);
    await page.waitForFunction((t) => document.querySelector(`#linesWindow tr[data-lines-type="${t}"] [data-lines-action="use"]`)?.textContent === 'Using', type);
    await waitIdle(page);
  }
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.linesWindow.getEffectiveSelection().finishStarboard.value.note), 'Committee');
  await page.waitForFunction(() => (globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.overlays?.startFinishLines ?? []).length > 0, null, { timeout: 60000 });
  assert.match(await page.locator('#linesWindow [data-lines="footer"]').innerText(), /^Start line: - \| Start gate bias: - \| Finish gate bias: /);
  await page.locator('#linesWindow [data-lines="scroll"]').evaluate((node) => { node.scrollLeft = 0; });
  await page.locator('#linesWindow').screenshot({ path: join(SHOTS, 'in-force.png') });
  const trackShot = await page.locator('#trackNewWindow').screenshot({ path: join(SHOTS, 'track-finish-line.png') });
  assert.ok(distinctColours(trackShot) > 1);

  // Opened on a position, the window focuses the nearest row.
  const nearest = await page.evaluate((p) => globalThis.__TW_APP__.linesWindow.openFocused(p).then((row) => row.type), across.stbd);
  assert.equal(nearest, 'finish_stbd');
  assert.equal(await page.getAttribute('#linesWindow tr.lines-focused', 'data-lines-type'), 'finish_stbd');

  // The row's End moves the end of the analysis selection to its time.
  await page.click('#linesWindow tr[data-lines-type="finish_port"] [data-lines-action="end"]');
  await page.waitForFunction((t) => Math.abs(globalThis.__TW_APP__.timeSlider.getSelectedTimeRange().toTs - t) < 60000, across.tsMs);

  // The track context menu's entry: a start port end at the selection end, used at once.
  const added = await page.evaluate(({ lat, lon }) => globalThis.__TW_APP__.linesWindow.addLineEndAtTrackClick('port_end', { lat, lon }), across.port);
  assert.equal(added.ok, true);
  assert.match(added.message, /^Start Port saved and set to Use @ 2008-06-18 /);
  await waitIdle(page);
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.linesWindow.getEffectiveSelection().startPort.value.note), 'PIN');
  const refused = await page.evaluate(() => globalThis.__TW_APP__.linesWindow.addLineEndAtTrackClick('stbd_end', { lat: null, lon: 1 }));
  assert.equal(refused.message, 'Cannot add line end: clicked location is not available.');

  // The Track window's menu reaches the window: its line rows are offered, "New event" opens the editor.
  const trackCanvas = await page.locator('#trackNewWindow canvas').first().boundingBox();
  await page.mouse.click(trackCanvas.x + trackCanvas.width / 2, trackCanvas.y + trackCanvas.height / 2, { button: 'right' });
  await page.waitForSelector('#trackNewContextMenuPopup:not(.hidden)');
  const offered = await page.$$eval('#trackNewContextMenuPopup button', (b) => b.filter((x) => /event|Pin|RC|Finish/i.test(x.textContent)).map((x) => [x.textContent, x.disabled]));
  assert.ok(offered.length === 6 && offered.every(([, disabled]) => !disabled), JSON.stringify(offered));
  await page.click('#trackNewContextMenuPopup button:has-text("New event")');
  await page.waitForSelector('#lineEditorModal.visible');
  assert.equal(await page.inputValue('#lineEditorModal [data-line-editor="time-mode"]'), 'end');
  assert.equal(await page.inputValue('#lineEditorModal [data-line-editor="location-mode"]'), 'custom');
  assert.match(await page.inputValue('#lineEditorModal [data-line-editor="custom-location"]'), /^46\.\d{6}, 6\.\d{6}$/);
  await page.click('#lineEditorModal [data-line-editor="cancel"]');
  // "Add Pin (port)" and "Add RC (stbd)" at two places of the map put a start line in force.
  for (const [dx, label] of [[-0.15, 'Add Pin (port)'], [0.15, 'Add RC (stbd)']]) {
    await page.mouse.click(trackCanvas.x + trackCanvas.width * (0.5 + dx), trackCanvas.y + trackCanvas.height / 2, { button: 'right' });
    await page.waitForSelector('#trackNewContextMenuPopup:not(.hidden)');
    await page.click(`#trackNewContextMenuPopup button:has-text("${label}")`);
    await waitIdle(page);
  }
  const startLine = await page.evaluate(() => {
    const selection = globalThis.__TW_APP__.linesWindow.getEffectiveSelection();
    return [selection.startPort?.value, selection.startStarboard?.value].map((v) => v && { note: v.note, lat: v.lat, lon: v.lon });
  });
  assert.deepEqual(startLine.map((v) => v && v.note), ['PIN', 'RC'], JSON.stringify(startLine));
  assert.ok(Math.abs(startLine[0].lon - startLine[1].lon) + Math.abs(startLine[0].lat - startLine[1].lat) > 1e-4, JSON.stringify(startLine));

  // The graph pane's "New event" and "Event details" open the editor at the clicked time.
  await showWindowToo(page, 'graphWindow', { left: 2, top: 2, width: 46, height: 45 }, '#showGraph');
  await page.waitForFunction(() => globalThis.__TW_APP__.graphWindow.getStatus() === 'ready' && globalThis.__TW_APP__.graphWindow.getDrawn()?.panes?.length > 0, null, { timeout: 60000 });
  const canvas = await page.locator('#graphBody canvas').first().boundingBox();
  const pane = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn().panes[0]);
  const rightClick = () => page.mouse.click(canvas.x + canvas.width * 0.5, canvas.y + (pane.top + pane.bottom) / 2, { button: 'right' });
  await rightClick();
  assert.deepEqual(await page.$$eval('#graphBody [data-graph-action="events"], #graphBody [data-graph-action="newEvent"]', (b) => b.map((x) => [x.textContent, x.disabled])),
    [['Event details', false], ['New event', false]]);
  await page.click('#graphBody [data-graph-action="newEvent"]');
  await page.waitForSelector('#lineEditorModal.visible');
  assert.equal(await page.locator('#lineEditorModal h2').innerText(), 'New Start & Finish Entry');
  assert.equal(await page.inputValue('#lineEditorModal [data-line-editor="time-mode"]'), 'custom');
  assert.match(await page.inputValue('#lineEditorModal [data-line-editor="custom-time"]'), /^2008-06-18 \d\d:\d\d:\d\d\.\d{3}$/);
  await page.click('#lineEditorModal [data-line-editor="cancel"]');
  await rightClick();
  await page.click('#graphBody [data-graph-action="events"]');
  await page.waitForSelector('#lineEditorModal.visible');
  assert.equal(await page.locator('#lineEditorModal h2').innerText(), 'Edit Start & Finish Entry');
  assert.equal(await page.locator('#linesWindow tr.lines-focused').count(), 1);
  await page.click('#lineEditorModal [data-line-editor="cancel"]');
  await page.click('[data-window-close="graphWindow"]');

  // A dropped events CSV goes to the window, not to the library.
  const libraryRows = await page.locator('#logSidebarList .library-row').count();
  const csv = ['type,timestamp_utc,latitude,longitude,text,start_offset_min',
    `PIN,${new Date(across.tsMs - 600000).toISOString()},${across.port.lat},${across.port.lon},<u>pin</u>,0`,
    `RC,${new Date(across.tsMs - 600000).toISOString()},${across.stbd.lat},${across.stbd.lon},boat,0`, 'MARK,2008-06-18T10:00:00Z,1,1,x,0'].join('\n');
  await dropFiles(page, [{ name: 'EVENTS.CSV', bytes: Buffer.from(csv) }]);
  await page.waitForFunction(() => document.getElementById('statusBottom').textContent === 'Events imported: 2 new from 1 file.', null, { timeout: 30000 });
  await waitIdle(page);
  assert.equal(await page.locator('#logSidebarList .library-row').count(), libraryRows);
  const imported = (await rowTexts(page)).filter((r) => r[5] === '<u>pin</u>' || r[5] === 'boat').map((r) => [r[3], r[4]]).sort();
  assert.deepEqual(imported, [['Start Port', 'Imported metadata'], ['Start Starboard', 'Imported metadata']]);
  assert.match(await statusText(page), /Events CSV: imported 2, skipped 0 duplicates, ignored 1 unsupported or invalid rows\./);

  // Use Nearest Start: the start entries nearest the selection's start are put in force.
  await page.click('#linesWindow [data-lines="nearest"]');
  await waitIdle(page);
  await page.waitForFunction(() => /five-minute/.test(document.querySelector('#linesWindow [data-lines="status"]').textContent), null, { timeout: 30000 });
  assert.match(await statusText(page), /^Start line set\. Finish line set\./);
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.linesWindow.getEffectiveSelection().startStarboard.value.note), 'boat');
  // Both lines in force: the footer gives the start line's length and bias and the gate biases.
  await page.waitForFunction(() => /^Start line: 80 m, bias -?\d+\.\d° \(-?\d+\.\d m\) \| Start gate bias: (\d+[LR]|-) \| Finish gate bias: (\d+[LR]|-)$/
    .test(document.querySelector('#linesWindow [data-lines="footer"]').textContent), null, { timeout: 10000 });
  await page.locator('#linesWindow [data-lines="scroll"]').evaluate((node) => { node.scrollLeft = 0; });
  await page.locator('#linesWindow').screenshot({ path: join(SHOTS, 'both-lines.png') });
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
  await page.close();
});

// Opens the one Library row whose title holds `title` and closes the others.
async function openOnly(page, title) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#logSidebarList .library-row')].some((r) => r.textContent.includes(t)), title, { timeout: 60000 });
  for (const row of await libraryRows(page)) {
    const wanted = row.title.includes(title);
    if ((row.state === 'open') === wanted) continue;
    await clickAnsweringDialogs(page, `#logSidebarList .library-row[data-key="${row.key}"]`, DIALOGS);
    await answerDialogsUntil(page, ({ key, open }) => (document.querySelector(`#logSidebarList .library-row[data-key="${key}"]`)?.dataset.state === 'open') === open,
      { key: row.key, open: wanted }, DIALOGS);
  }
}

test('Save to Race writes the lines in force into the race file, which lists them as a saved line after a restart', async () => {
  const start = Date.UTC(2008, 5, 18, 16, 5, 0);
  await saveInCache(app.server, 'sailing-nmea/irene-2008-06-18-race.nmea', 'nmea', 'irene-cup-race-3.sw2',
    { eventName: 'Irene Cup', raceNumber: 3, raceStartTime: start, teamName: 'Irene', headerTitle: 'Irene Cup race 3' });
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await page.evaluate(() => globalThis.__TW_APP__.library.refreshFromCache('test_refresh'));
  await openOnly(page, 'Irene Cup race 3');
  await showWindowAlone(page, 'linesWindow', { left: 2, top: 2, width: 80, height: 60 }, { toggle: '#showLines' });
  await page.waitForFunction(() => globalThis.__TW_APP__.linesWindow.state.isInitialized(), null, { timeout: 60000 });
  await waitIdle(page);
  // The finish ends of the previous test, put in force for this race.
  for (const type of ['finish_port', 'finish_stbd']) {
    const use = page.locator(`#linesWindow tr[data-lines-type="${type}"] [data-lines-action="use"]`).first();
    if (await use.innerText() !== 'Using') await use.click();
    await page.waitForFunction((t) => document.querySelector(`#linesWindow tr[data-lines-type="${t}"] [data-lines-action="use"]`)?.textContent === 'Using', type);
    await waitIdle(page);
  }
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.linesWindow.getEffectiveSelection()?.finishStarboard?.value?.note), 'Committee');
  await page.click('#linesWindow [data-lines="save-race"]');
  await page.waitForFunction(() => /Save|Saved/.test(document.querySelector('#linesWindow [data-lines="status"]').textContent), null, { timeout: 60000 });
  assert.match(await statusText(page), /^Saved Start & Finish to 1 race file\./);
  const listing = await ipc(app.server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 });
  const entry = listing.entries.find((e) => e.entry_name === 'irene-cup-race-3.sw2');
  const meta = typeof entry.meta === 'string' ? JSON.parse(entry.meta) : entry.meta;
  assert.equal(meta.raceLines.contractName, 'TillerwiseRaceLines');
  assert.equal(meta.raceLines.raceStartTime, start);
  assert.equal(meta.raceLines.finishStarboard.value.note, 'Committee');
  assert.equal(meta.raceLines.finishComplete, true);
  await page.locator('#linesWindow').screenshot({ path: join(SHOTS, 'saved-to-race.png') });

  await page.reload();
  await page.waitForFunction(() => globalThis.__TW_APP__?.linesWindow, null, { timeout: 60000 });
  await openOnly(page, 'Irene Cup race 3');
  await page.waitForFunction(() => globalThis.__TW_APP__.linesWindow.state.isInitialized(), null, { timeout: 60000 });
  await waitIdle(page);
  await page.waitForFunction(() => globalThis.__TW_APP__.linesWindow.getRows().some((r) => r.origins.some((o) => o.provider === 'selection_snapshot')), null, { timeout: 30000 });
  const sources = (await rowTexts(page)).map((r) => r[4]);
  assert.ok(sources.some((text) => text.includes('Saved line')), JSON.stringify(sources));
  assert.deepEqual(errors, []);
  await page.close();
});
