// The four maneuver windows as a new user meets them, in Chromium against `tillerwise-beta
// --serve` (every request off 127.0.0.1 fails the test): a real keelboat log dropped and opened,
// the wind set with the page's wind control at the boat's own true wind, the list of its tacks,
// three of them checked and drawn in the track and graph windows in the boat's colour, the
// summary's medians, the type switch, the PNG of each window, the settings after a restart; the
// list's interactions; and the tacks and gybes of a real SailGP race.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchPersistentBrowser } from './support/browser.mjs';
import { importAndOpenLogs, openMainWindow, REAL_LOGS } from './support/library-page.mjs';
import { restartablePort, startServe } from './support/program.mjs';
import { showWindowAlone, showWindowToo } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng, distinctColours } from './support/png-colours.mjs';
import { keepRequestsOnLoopback } from './support/harness.mjs';
import { instrumentWind } from './support/nmea-wind.mjs';

const SHOTS = '/tmp/maneuver-page/e2e';
const DIALOGS = { timeout: 180000, shots: SHOTS };
const IRENE = 'irene-2014-06-11.nmea';

let home;
let profile;
before(() => {
  home = mkdtempSync(join(tmpdir(), 'tw-maneuvers-home-'));
  profile = mkdtempSync(join(tmpdir(), 'tw-maneuvers-profile-'));
  mkdirSync(SHOTS, { recursive: true });
});
after(() => {
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

async function launch(homeDir, profileDir, port = 0) {
  const server = await startServe({ home: homeDir, port });
  const context = await launchPersistentBrowser(profileDir);
  const foreign = [];
  await keepRequestsOnLoopback(context, foreign);
  const { page, errors } = await openMainWindow(context, server.url);
  return { server, context, page, errors, foreign, stop: async () => { await context.close(); await server.stop(); } };
}

const waitIdle = (page) => page.waitForFunction(() => {
  const wind = globalThis.__TW_APP__.windControl;
  return !wind.state.isInProgress() && !wind.input.hasPendingSettle();
}, null, { timeout: 120000 });

const listRows = (page) => page.$$eval('#maneuversListWindow tbody tr[data-event-id]', (rows) => rows.map((r) => ({
  id: r.dataset.eventId, selected: r.querySelector('[data-maneuver-check="selected"]').checked,
  cells: Object.fromEntries([...r.querySelectorAll('td[data-col]')].map((td) => [td.dataset.col, td.textContent])),
})));

// Waits for the list's rows to answer `predicate`, and answers them. The predicate is given as a
// function's source, which Playwright compiles once: an expression would be compiled again at
// every poll, which the page's script policy refuses.
async function waitForList(page, predicate = 'rows.length > 0') {
  await page.waitForFunction(`() => { const rows = document.querySelectorAll('#maneuversListWindow tbody tr[data-event-id]'); return ${predicate}; }`, null, { timeout: 90000 });
  return listRows(page);
}

// Pixels of `colour` (within 40 per channel) in a canvas, counted on a grid.
async function colourPixels(page, selector, colour) {
  return page.evaluate(({ sel, rgb }) => {
    const canvas = document.querySelector(sel);
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - rgb[0]) < 40 && Math.abs(data[i + 1] - rgb[1]) < 40 && Math.abs(data[i + 2] - rgb[2]) < 40) n += 1;
    }
    return n;
  }, { sel: selector, rgb: colour });
}
const hexRgb = (hex) => [1, 3, 5].map((i) => Number.parseInt(hex.slice(i, i + 2), 16));

async function savePng(page, windowId, name) {
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click(`#${windowId} [data-window-screenshot]`)]);
  const png = readFileSync(await download.path());
  writeFileSync(join(SHOTS, `${name.replace(/\W+/g, '-')}.png`), png);
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG', `${name} is a PNG`);
  assert.match(download.suggestedFilename(), /^tillerwise-maneuver/);
  assert.ok(distinctColours(png) > 1, `${name} shows more than one colour`);
  return decodePng(png);
}

async function shot(page, selector, name) {
  const png = await page.locator(selector).screenshot({ path: join(SHOTS, `${name}.png`) });
  assert.ok(distinctColours(png) > 1, `${name} shows more than one colour`);
}

test('irene: the tacks listed, three checked and drawn, summary medians, type switch, PNGs and settings after a restart', async () => {
  const raw = readFileSync(join(REAL_LOGS, 'sailing-nmea', IRENE));
  const wind = Math.round(instrumentWind(raw.toString('latin1'))) % 360;
  let run = await launch(home, profile, await restartablePort());
  const port = new URL(run.server.url).port;
  try {
    const { page } = run;
    await page.setViewportSize({ width: 1500, height: 950 });
    await importAndOpenLogs(page, [{ name: IRENE, bytes: raw }], DIALOGS);
    await page.waitForSelector('.time-slider-track', { timeout: 60000 });
    // The opening's own analysis ends first (its derived columns are in), so that it does not
    // settle the stored wind over the one committed here.
    await page.waitForFunction(() => {
      const s = globalThis.__TW_APP__.session;
      const derived = s.logStore.get(s.getOpenLogIds()[0])?.derived ?? {};
      return ['atw', 'vmg'].every((key) => key in derived);
    }, null, { timeout: 120000 }).catch(() => {});
    await waitIdle(page);
    await page.evaluate((w) => globalThis.__TW_APP__.windControl.input.commitInput(w, 'wind:input_commit'), wind);
    await page.waitForFunction((w) => globalThis.__TW_APP__.windControl.getWindSliderValue() === w, wind, { timeout: 60000 });
    await waitIdle(page);
    await showWindowAlone(page, 'maneuversListWindow', { left: 1, top: 1, width: 48, height: 45 }, { toggle: '#showManeuversListWindow' });
    const counts = await page.evaluate(() => {
      const s = globalThis.__TW_APP__.session;
      return s.logStore.get(s.getOpenLogIds()[0]).maneuverSummary?.eventCounts ?? null;
    });
    assert.ok(counts && counts.tack >= 3, JSON.stringify(counts));
    const rows = await waitForList(page, `rows.length === ${counts.tack}`);
    assert.equal(rows.length, counts.tack, 'one row per detected tack');
    for (const row of rows) {
      assert.match(row.cells.dir, /^(P->S|S->P)$/, JSON.stringify(row));
      for (const key of ['lossm', 'maneuvervmg', 'entrySpeed', 'minSpeed']) assert.ok(key in row.cells, `${key} column: ${JSON.stringify(row.cells)}`);
    }
    await shot(page, '#maneuversListWindow', 'list-tacks');

    // Three tacks checked by click.
    for (const row of rows.slice(0, 3)) await page.click(`#maneuversListWindow tr[data-event-id="${row.id}"] [data-maneuver-check="selected"]`);
    await waitForList(page, "[...rows].filter((r) => r.querySelector('[data-maneuver-check=\"selected\"]').checked).length === 3");
    assert.match(await page.locator('#maneuversListWindow .maneuvers-meta').nth(1).innerText(), /^Checked: 3 of \d+ \(.+: 3\)$/);

    await showWindowToo(page, 'maneuversTrackWindow', { left: 50, top: 1, width: 48, height: 50 }, '#showManeuversTrackWindow');
    await showWindowToo(page, 'maneuversGraphWindow', { left: 1, top: 48, width: 48, height: 50 }, '#showManeuversGraphWindow');
    await page.waitForFunction(() => {
      const w = globalThis.__TW_APP__.maneuversWindow;
      const t = w.getTrackPayload();
      const g = w.getGraphPayload();
      return t && t.series?.filter((x) => x.isSelected).length === 3 && g && g.panes?.length > 0 && g.panes.every((p) => p.thinSeries.filter((x) => x.isSelected).length === 3);
    }, null, { timeout: 90000 });
    const drawn = await page.evaluate(() => {
      const w = globalThis.__TW_APP__.maneuversWindow;
      const t = w.getTrackPayload();
      return { thinColour: t.series[0].color, checked: t.typicalLayers.selected.length, kinds: t.corePayload.series.map((s) => s.seriesKind),
        panes: w.getGraphPayload().panes.map((p) => p.thinSeries.filter((x) => x.isSelected).length) };
    });
    assert.ok(drawn.checked >= 1, `a checked typical path: ${JSON.stringify(drawn.kinds)}`);
    assert.ok(drawn.panes.every((n) => n === 3), JSON.stringify(drawn.panes));
    const boat = hexRgb(drawn.thinColour);
    assert.ok(await colourPixels(page, '#maneuversTrackCanvas', boat) > 30, 'the thin paths in the boat colour');
    assert.ok(await colourPixels(page, '#maneuversGraphCanvas', boat) > 30, 'the curves in the boat colour');
    await shot(page, '#maneuversTrackWindow', 'track-three');
    await shot(page, '#maneuversGraphWindow', 'graph-three');
    await savePng(page, 'maneuversTrackWindow', 'track PNG');
    await savePng(page, 'maneuversGraphWindow', 'graph PNG');
    await savePng(page, 'maneuversListWindow', 'list PNG');
    // X: the screenshot of the frontmost window.
    await page.click('#maneuversTrackWindow .window-title');
    const [shortcut] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.keyboard.press('x')]);
    assert.match(shortcut.suggestedFilename(), /^tillerwise-maneuver-track-.*\.png$/);

    // The summary: one row for the boat with the medians of the three checked tacks.
    await showWindowToo(page, 'maneuversSummaryWindow', { left: 50, top: 52, width: 48, height: 40 }, '#showManeuversSummaryWindow');
    await page.waitForSelector('#maneuversSummaryWindow tbody tr[data-log-id]', { timeout: 60000 });
    assert.equal(await page.textContent('#maneuversSummaryWindow td[data-col="count"]'), '3');
    assert.match(await page.locator('#maneuversSummaryWindow .maneuvers-meta').nth(1).innerText(), /^Median values from checked maneuvers$/);
    await shot(page, '#maneuversSummaryWindow', 'summary');

    // Settings to come back: a thicker track line and the typical smoothing.
    await page.click('#maneuversTrackSettingsBtn');
    const thickness = page.locator('#maneuversTrackSettingsPopup .maneuver-settings-row', { hasText: 'Line thickness' });
    for (let i = 0; i < 5; i += 1) await thickness.locator('button').nth(1).click();
    await page.click('#maneuversTrackSettingsBtn');
    assert.equal(await page.evaluate(() => globalThis.__TW_APP__.maneuversWindow.state.track.lineThickness), 1.5);

    // Checked rows only: the three checked tacks alone are drawn.
    await page.click('#maneuversListSettingsBtn');
    await page.selectOption('#maneuversListSettingsPopup [data-maneuver-setting="Checked rows"]', 'selected_only');
    await page.click('#maneuversListSettingsBtn');
    await page.waitForFunction(() => globalThis.__TW_APP__.maneuversWindow.getTrackPayload()?.series?.length === 3
      && globalThis.__TW_APP__.maneuversWindow.getGraphPayload()?.panes?.every((p) => p.thinSeries.length === 3), null, { timeout: 90000 });
    await shot(page, '#maneuversTrackWindow', 'track-checked-only');

    // Gybes: the type select switches the list and clears the checks.
    await page.selectOption('#maneuversListWindow [data-maneuver="type"]', 'gybe');
    await page.waitForFunction(() => globalThis.__TW_APP__.maneuversWindow.getListPayload()?.activeType === 'gybe', null, { timeout: 60000 });
    assert.equal(await page.evaluate(() => globalThis.__TW_APP__.maneuversWindow.state.list.selectedIds.size), 0);
    await page.selectOption('#maneuversListWindow [data-maneuver="type"]', 'tack');
    await page.waitForFunction(() => globalThis.__TW_APP__.maneuversWindow.getListPayload()?.activeType === 'tack', null, { timeout: 60000 });
    await page.evaluate(() => globalThis.__TW_APP__.maneuversWindow.flushPendingPersist());
    assert.deepEqual(run.foreign, []);
    assert.deepEqual(run.errors, []);
  } finally {
    await run.stop();
  }

  run = await launch(home, profile, Number(port));
  try {
    const { page } = run;
    await page.waitForFunction(() => globalThis.__TW_APP__?.maneuversWindow, null, { timeout: 60000 });
    const restored = await page.evaluate(() => {
      const w = globalThis.__TW_APP__.maneuversWindow;
      return { thickness: w.state.track.lineThickness, mode: w.state.list.selectedDrawMode, type: w.getActiveType(),
        visible: ['maneuversTrackWindow', 'maneuversGraphWindow', 'maneuversListWindow', 'maneuversSummaryWindow'].map((id) => globalThis.__TW_APP__.windowShell.isVisible(id)) };
    });
    assert.deepEqual(restored, { thickness: 1.5, mode: 'selected_only', type: 'tack', visible: [true, true, true, true] });
    assert.deepEqual(run.foreign, []);
  } finally {
    await run.stop();
  }
});

test('the list: header sorting, a short press checks, a long press opens the quick menu, the type clears both sets; graph panes and the tack list', async () => {
  const raw = readFileSync(join(REAL_LOGS, 'sailing-nmea', IRENE));
  const wind = Math.round(instrumentWind(raw.toString('latin1'))) % 360;
  const h = mkdtempSync(join(tmpdir(), 'tw-maneuvers-list-home-'));
  const p = mkdtempSync(join(tmpdir(), 'tw-maneuvers-list-profile-'));
  const run = await launch(h, p);
  try {
    const { page } = run;
    await page.setViewportSize({ width: 1500, height: 950 });
    await importAndOpenLogs(page, [{ name: IRENE, bytes: raw }], DIALOGS);
    await waitIdle(page);
    await page.evaluate((w) => globalThis.__TW_APP__.windControl.input.commitInput(w, 'wind:input_commit'), wind);
    await waitIdle(page);
    await showWindowAlone(page, 'maneuversListWindow', { left: 1, top: 1, width: 60, height: 60 }, { toggle: '#showManeuversListWindow' });
    let rows = await waitForList(page, 'rows.length >= 3');
    const times = () => page.$$eval('#maneuversListWindow tbody tr[data-event-id]', (list) => list.map((r) => Number(r.dataset.eventId.split('|').pop())));
    assert.deepEqual(await times(), [...(await times())].sort((a, b) => a - b), 'in time order first');
    await page.click('#maneuversListWindow th[data-maneuver-sort="time"]');
    await page.waitForFunction(() => document.querySelector('#maneuversListWindow th[data-maneuver-sort="time"]').textContent.endsWith('▼'), null, { timeout: 30000 });
    const down = await times();
    assert.deepEqual(down, [...down].sort((a, b) => b - a));
    await page.click('#maneuversListWindow th[data-maneuver-sort="lossm"]');
    await page.waitForFunction(() => document.querySelector('#maneuversListWindow th[data-maneuver-sort="lossm"]').textContent.endsWith('▲'), null, { timeout: 30000 });
    const losses = await page.$$eval('#maneuversListWindow tbody td[data-col="lossm"]', (cells) => cells.map((c) => Number.parseFloat(c.textContent)).filter(Number.isFinite));
    assert.deepEqual(losses, [...losses].sort((a, b) => a - b));

    rows = await listRows(page);
    const cell = (id) => page.locator(`#maneuversListWindow tr[data-event-id="${id}"] td[data-col="boat"]`);
    const checked = (id) => page.evaluate((eid) => globalThis.__TW_APP__.maneuversWindow.state.list.selectedIds.has(eid), id);
    const press = async (id, ms) => {
      const box = await cell(id).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.waitForTimeout(ms);
      await page.mouse.up();
    };
    // A press shorter than 360 ms is a click: it checks the row.
    await press(rows[1].id, 120);
    await page.waitForFunction((eid) => globalThis.__TW_APP__.maneuversWindow.state.list.selectedIds.has(eid), rows[1].id, { timeout: 30000 });
    // A longer one opens the quick menu and checks nothing.
    await press(rows[2].id, 600);
    await page.waitForSelector('#maneuversListWindow [data-maneuver="quick-menu"]:not(.hidden)', { timeout: 5000 });
    assert.equal(await checked(rows[2].id), false, 'the long press toggled nothing');
    await page.locator('#maneuversListWindow .maneuvers-table').screenshot({ path: join(SHOTS, 'list-quick-menu-table.png') });
    await page.click('#maneuversListWindow [data-maneuver-quick="select_above"]');
    await page.waitForFunction((ids) => ids.every((eid) => globalThis.__TW_APP__.maneuversWindow.state.list.selectedIds.has(eid)), rows.slice(0, 3).map((r) => r.id), { timeout: 30000 });
    await page.click(`#maneuversListWindow tr[data-event-id="${rows[0].id}"] [data-maneuver-check="alternate"]`);
    await page.waitForFunction(() => globalThis.__TW_APP__.maneuversWindow.state.list.alternateColorIds.size === 1, null, { timeout: 30000 });

    // The graph with six metrics in a host of 600 px: panes of 180 px, the canvas taller than the host.
    await showWindowToo(page, 'maneuversGraphWindow', { left: 62, top: 1, width: 36, height: 90 }, '#showManeuversGraphWindow');
    await page.evaluate(() => {
      const host = document.querySelector('#maneuversGraphWindow [data-maneuver="graph-host"]');
      host.style.flex = 'none';
      host.style.height = '600px';
    });
    // Six metrics the log holds.
    const six = await page.evaluate(() => {
      const s = globalThis.__TW_APP__.session;
      const p = s.logStore.get(s.getOpenLogIds()[0]);
      const held = new Set([...(p.valueKeys ?? []), ...Object.keys(p.values ?? {}), ...Object.keys(p.derived ?? {}), ...Object.keys(p.columns ?? {})]);
      return ['sog', 'vmg', 'cog', 'hdg', 'twa', 'tws', 'awa', 'aws', 'atw', 'vmc', 'updistabs', 'bsp', 'stw'].filter((k) => held.has(k)).slice(0, 6);
    });
    assert.equal(six.length, 6, JSON.stringify(six));
    await page.fill('#maneuversGraphWindow [data-maneuver="graph-values"]', six.join(', '));
    await page.press('#maneuversGraphWindow [data-maneuver="graph-values"]', 'Enter');
    await page.locator('#maneuversGraphWindow [data-maneuver="graph-values"]').blur();
    await page.waitForFunction(() => globalThis.__TW_APP__.maneuversWindow.getGraphPayload()?.panes?.length === 6, null, { timeout: 90000 })
      .catch(async (error) => {
        const seen = await page.evaluate(() => ({ keys: globalThis.__TW_APP__.maneuversWindow.getGraphValueKeys(), graph: globalThis.__TW_APP__.maneuversWindow.getGraphPayload(),
          lines: globalThis.__TW_APP__.debugLines.filter((l) => /maneuver/i.test(l)).slice(-8) }));
        throw new Error(`${error.message}: ${JSON.stringify(seen).slice(0, 3000)}`);
      });
    await page.waitForFunction(() => globalThis.__TW_APP__.maneuversWindow.state.graph.lastPaneLayout.length === 6, null, { timeout: 30000 });
    const layout = await page.evaluate(() => ({
      panes: globalThis.__TW_APP__.maneuversWindow.state.graph.lastPaneLayout.map((p) => Math.round(p.y1 - p.y0)),
      canvas: document.getElementById('maneuversGraphCanvas').getBoundingClientRect().height,
    }));
    assert.deepEqual(layout.panes, [180, 180, 180, 180, 180, 180]);
    assert.ok(layout.canvas > 600, JSON.stringify(layout));
    // The tack list: a port-to-starboard tack reads "P->S", as in the list's Dir column.
    const dirs = Object.fromEntries(rows.map((r) => [r.id, r.cells.dir]));
    const entries = await page.$$eval('#maneuversGraphWindow .maneuver-tack-entry', (list) => list.map((e) => [e.dataset.eventId, e.textContent]));
    assert.ok(entries.length >= 3, JSON.stringify(entries));
    for (const [id, text] of entries) assert.ok(text.includes(`(${dirs[id]})`), `${text} reads ${dirs[id]}`);
    assert.ok(entries.some(([, text]) => text.includes('(P->S)')), 'a port-to-starboard tack is listed');
    await shot(page, '#maneuversGraphWindow', 'graph-six-panes');

    // A pane's context menu closes its value; the only value left cannot be closed.
    const rightClickPane = async (index) => {
      const pane = await page.evaluate((i) => globalThis.__TW_APP__.maneuversWindow.state.graph.lastPaneLayout[i], index);
      const box = await page.locator('#maneuversGraphCanvas').boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + (pane.y0 + pane.y1) / 2, { button: 'right' });
    };
    await rightClickPane(1);
    await page.waitForSelector('#contextMenuPopup:not(.hidden)', { timeout: 5000 });
    const label = await page.evaluate(() => globalThis.__TW_APP__.maneuversWindow.getGraphPayload().panes[1].label);
    assert.equal(await page.textContent('#contextMenuPopup .title'), `Maneuver Graph | ${label}`);
    await page.click('#contextMenuPopup [data-menu-action="close_value"]');
    await page.waitForFunction((gone) => {
      const keys = globalThis.__TW_APP__.maneuversWindow.getGraphValueKeys();
      return keys.length === 5 && !keys.includes(gone) && globalThis.__TW_APP__.maneuversWindow.getGraphPayload()?.panes?.length === 5;
    }, six[1], { timeout: 90000 });
    await page.fill('#maneuversGraphWindow [data-maneuver="graph-values"]', 'sog');
    await page.press('#maneuversGraphWindow [data-maneuver="graph-values"]', 'Enter');
    await page.waitForFunction(() => globalThis.__TW_APP__.maneuversWindow.getGraphPayload()?.panes?.length === 1
      && globalThis.__TW_APP__.maneuversWindow.state.graph.lastPaneLayout.length === 1, null, { timeout: 90000 });
    await rightClickPane(0);
    assert.equal(await page.isHidden('#contextMenuPopup'), true, 'no menu for the only value');

    // The list's overall mode: one row per boat over the checked tacks, averages on request.
    if (!(await page.isVisible('#maneuversListSettingsPopup'))) await page.click('#maneuversListSettingsBtn');
    await page.selectOption('#maneuversListSettingsPopup [data-maneuver-setting="Mode"]', 'overall');
    await page.selectOption('#maneuversListSettingsPopup [data-maneuver-setting="Overall Values"]', 'average');
    await page.waitForFunction(() => /^Average values from checked maneuvers$/.test(document.querySelectorAll('#maneuversListWindow .maneuvers-meta')[1]?.textContent ?? ''),
      null, { timeout: 60000 });
    assert.match(await page.locator('#maneuversListWindow .maneuvers-meta').first().innerText(), /^Tacks overall \(HTW aligned\)( \| Filter: [^|]+)? \| Boats: 1 \| Checked: 3$/);
    assert.equal(await page.textContent('#maneuversListWindow td[data-col="count"]'), '3');
    await page.selectOption('#maneuversListSettingsPopup [data-maneuver-setting="Mode"]', 'detail');
    await waitForList(page, 'rows.length >= 3');

    // Special moments typed in the editor: the core detects the definitions the page normalised,
    // with the same ids, labels and type specifications.
    if (!(await page.isVisible('#maneuversListSettingsPopup'))) await page.click('#maneuversListSettingsBtn');
    await page.click('#maneuversListSettingsPopup [data-maneuver="special-moments"]');
    await page.waitForSelector('#specialMomentSettingsPopup:not(.hidden)');
    const typed = [
      { metricKey: ' SOG ', threshold: '4.5', direction: 'rising', label: '<b>fast</b>' },
      { metricKey: '', threshold: '1' },
      { metricKey: 'heel', kind: 'travel', startValue: '20', endValue: '5', timeoutSec: '0' },
      { metricKey: 'bsp', id: 'Peak 1', threshold: '5', compareMode: 'absolute' },
    ];
    for (const def of typed) {
      await page.click('#specialMomentSettingsPopup [data-moment="add"]');
      const row = page.locator('#specialMomentSettingsPopup [data-moment="row"]').last();
      for (const [name, value] of Object.entries(def)) {
        if (['kind', 'direction', 'compareMode'].includes(name)) await row.locator(`[data-moment-field="${name}"]`).selectOption(value);
        else await row.locator(`[data-moment-field="${name}"]`).fill(value);
      }
    }
    await page.click('#specialMomentSettingsPopup [data-moment="apply"]');
    const expected = await page.evaluate(async (raw) => {
      const { createSpecialMomentDefinitionUtils } = await import('./js/windows/maneuvers/special-moment-definition-runtime.js');
      return createSpecialMomentDefinitionUtils().normalizeDefinitions(raw.map((d) => ({ ...d, threshold: Number(d.threshold), startValue: Number(d.startValue),
        endValue: Number(d.endValue), timeoutSec: d.timeoutSec === undefined ? undefined : Number(d.timeoutSec) })))
        .map((d) => ({ type: d.type, typeSpec: d.typeSpec, windDependency: d.windDependency }));
    }, typed);
    assert.deepEqual(expected.map((d) => d.type), ['moment:sm_1', 'moment:peak_1']);
    await page.waitForFunction((types) => {
      const s = globalThis.__TW_APP__.session;
      const specs = s.logStore.get(s.getOpenLogIds()[0]).maneuverSummary?.typeSpecs ?? {};
      return types.every((t) => specs[t]);
    }, expected.map((d) => d.type), { timeout: 90000 }).catch(async (error) => {
      const seen = await page.evaluate(() => ({ feature: globalThis.__TW_APP__.hostRuntime.readFeatureSettings('maneuver_detection'),
        summary: Object.keys(globalThis.__TW_APP__.session.logStore.get(globalThis.__TW_APP__.session.getOpenLogIds()[0]).maneuverSummary?.typeSpecs ?? {}),
        model: typeof globalThis.__TW_APP__.session.model?.recomputeManeuvers,
        lines: globalThis.__TW_APP__.debugLines.filter((l) => /maneuver|WARN|ERROR/i.test(l)).slice(-10) }));
      throw new Error(`${error.message}: ${JSON.stringify(seen).slice(0, 4000)}`);
    });
    const core = await page.evaluate(() => {
      const s = globalThis.__TW_APP__.session;
      const summary = s.logStore.get(s.getOpenLogIds()[0]).maneuverSummary;
      return { specs: summary.typeSpecs, key: summary.datasetKey };
    });
    for (const { type, typeSpec } of expected) {
      const own = core.specs[type];
      for (const field of ['type', 'family', 'label', 'shortLabel', 'defaultGraphValues', 'defaultWindowSec', 'listColumnOrder', 'supportsTypicalTrack']) {
        assert.deepEqual(own[field], typeSpec[field], `${type} ${field}`);
      }
    }
    assert.equal(core.specs['moment:sm_1'].label, '<b>fast</b>', 'a typed label is kept as text');
    assert.ok(!Object.keys(core.specs).some((t) => t.startsWith('moment:') && !expected.some((d) => d.type === t)), JSON.stringify(Object.keys(core.specs)));
    assert.match(core.key, /\|sms:peak_1:threshold:1:bsp:absolute:either:either:5:-:-:0:10:10:0:10:10:stable\|sm_1:threshold:1:sog:original:rising:rising:4\.5:-:-:0:10:10:0:10:10:stable\|smd:\|w:/);
    await page.selectOption('#maneuversListWindow [data-maneuver="type"]', 'moment:sm_1');
    await page.waitForFunction(() => globalThis.__TW_APP__.maneuversWindow.getListPayload()?.activeType === 'moment:sm_1', null, { timeout: 60000 });
    await page.waitForSelector('#maneuversListWindow .maneuvers-meta, #maneuversListWindow .maneuvers-note');
    assert.match(await page.locator('#maneuversListWindow [data-maneuver="list-table"]').innerText(), /<b>fast<\/b>/);
    await shot(page, '#maneuversListWindow', 'list-special-moment');
    await page.click('#specialMomentSettingsPopup [data-popup-close]');

    // A type change clears both sets.
    await page.selectOption('#maneuversListWindow [data-maneuver="type"]', 'gybe');
    await page.waitForFunction(() => globalThis.__TW_APP__.maneuversWindow.getListPayload()?.activeType === 'gybe', null, { timeout: 60000 });
    assert.deepEqual(await page.evaluate(() => {
      const l = globalThis.__TW_APP__.maneuversWindow.state.list;
      return [l.selectedIds.size, l.alternateColorIds.size];
    }), [0, 0]);

    // Detection settings: a tack angle above the range is clamped and reaches the detection.
    const tacksBefore = await page.evaluate(() => {
      const s = globalThis.__TW_APP__.session;
      return s.logStore.get(s.getOpenLogIds()[0]).maneuverSummary.eventCounts.tack;
    });
    if (!(await page.isVisible('#maneuversListSettingsPopup'))) await page.click('#maneuversListSettingsBtn');
    await page.fill('#maneuversListSettingsPopup [data-detection="tack.minAngleDeg"]', '120');
    await page.press('#maneuversListSettingsPopup [data-detection="tack.minAngleDeg"]', 'Enter');
    await page.waitForFunction(() => {
      const s = globalThis.__TW_APP__.session;
      return s.logStore.get(s.getOpenLogIds()[0]).maneuverSummary?.datasetKey?.includes('|ta:90|');
    }, null, { timeout: 90000 });
    assert.equal(await page.inputValue('#maneuversListSettingsPopup [data-detection="tack.minAngleDeg"]'), '90');
    const tacksAfter = await page.evaluate(() => {
      const s = globalThis.__TW_APP__.session;
      return s.logStore.get(s.getOpenLogIds()[0]).maneuverSummary.eventCounts.tack ?? 0;
    });
    assert.ok(tacksAfter < tacksBefore, `fewer tacks turn 90 degrees: ${tacksAfter} of ${tacksBefore}`);
    assert.deepEqual(run.foreign, []);
    assert.deepEqual(run.errors, []);
  } finally {
    await run.stop();
    rmSync(h, { recursive: true, force: true });
    rmSync(p, { recursive: true, force: true });
  }
});

test('a real SailGP race: the listed tacks and gybes are the detected ones, each on a change of heading', async () => {
  const h = mkdtempSync(join(tmpdir(), 'tw-maneuvers-sgp-home-'));
  const p = mkdtempSync(join(tmpdir(), 'tw-maneuvers-sgp-profile-'));
  const run = await launch(h, p);
  try {
    const { page } = run;
    await page.setViewportSize({ width: 1500, height: 950 });
    await importAndOpenLogs(page, [{ name: 'USA.csv', bytes: readFileSync(join(REAL_LOGS, 'sailgp', 'USA.csv')) }], DIALOGS);
    await waitIdle(page);
    await showWindowAlone(page, 'maneuversListWindow', { left: 1, top: 1, width: 70, height: 80 }, { toggle: '#showManeuversListWindow' });
    for (const type of ['tack', 'gybe']) {
      await page.selectOption('#maneuversListWindow [data-maneuver="type"]', type);
      await page.waitForFunction((t) => globalThis.__TW_APP__.maneuversWindow.getListPayload()?.activeType === t, type, { timeout: 60000 });
      const check = await page.evaluate(async (t) => {
        const s = globalThis.__TW_APP__.session;
        const id = s.getOpenLogIds()[0];
        await s.logStore.prepareManeuverDetail({ logId: id, kind: 'intervals', types: [t] });
        const detail = s.logStore.getManeuverDetail({ logId: id, kind: 'intervals', types: [t] });
        const rows = globalThis.__TW_APP__.maneuversWindow.getListPayload().detailRows;
        await s.logStore.ensureColumns(id, [{ sourceKind: 'core', key: 'x' }, { sourceKind: 'core', key: 'y' }]);
        const columns = s.logStore.get(id).columns;
        const ts = columns.ts;
        const headingKey = columns.x && columns.y ? 'x/y' : null;
        const at = (key, time) => {
          let lo = 0;
          let hi = ts.length - 1;
          while (lo < hi) {
            const mid = (lo + hi) >> 1;
            if (ts[mid] < time) lo = mid + 1;
            else hi = mid;
          }
          return columns[key][lo];
        };
        // The course sailed over 6 s, from 12 s to 6 s before and from 6 s to 12 s after the maneuver.
        const course = (t0, t1) => (Math.atan2(at('x', t1) - at('x', t0), at('y', t1) - at('y', t0)) * 180) / Math.PI;
        const turn = (time) => Math.abs((((course(time + 6000, time + 12000) - course(time - 12000, time - 6000)) % 360) + 540) % 360 - 180);
        return {
          detected: (detail.detail?.items ?? []).filter((i) => i.type === t).map((i) => Math.floor(i.eventTs + 0.5)).sort((a, b) => a - b),
          listed: rows.map((r) => Math.floor(r.eventTs + 0.5)).sort((a, b) => a - b),
          headingKey, turns: rows.map((r) => turn(r.eventTs)),
        };
      }, type);
      assert.ok(check.listed.length > 0, `${type}s are listed`);
      assert.deepEqual(check.listed, check.detected, `the listed ${type}s are the detected ones`);
      assert.ok(check.headingKey, 'the log has positions');
      for (const d of check.turns) assert.ok(d >= 15, `${type} on a change of heading (${check.turns.map((x) => x.toFixed(0)).join(',')})`);
      await shot(page, '#maneuversListWindow', `sailgp-${type}s`);
    }
    assert.deepEqual(run.foreign, []);
    assert.deepEqual(run.errors, []);
  } finally {
    await run.stop();
    rmSync(h, { recursive: true, force: true });
    rmSync(p, { recursive: true, force: true });
  }
});
