// Opening a real SailGP boat log in Chromium against `tillerwise-beta --serve` with the default
// open values: only the keep keys are decoded at once, the track draws, and a recorded value that
// no window showed at open is drawn in the Graph window when it is picked there. With "All values"
// chosen in the SailGP Data settings the same log opens with every value decoded.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow, answerDialogsUntil, clickAnsweringDialogs } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';
import { decodePng } from './support/png-colours.mjs';
import { buildSailGpKeepKeys } from '../../js/app/open/sailgp-keep-keys.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailgp');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/sailgp-open-values');
const DIALOGS = { timeout: 240000, shots: SHOTS };
// A recorded SailGP channel (distance to the boundary) that no window shows by default.
const OUTSIDE = 'pc_dtb_m';

let app;
const foreign = [];
before(async () => {
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('sailgp-open-values', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

// The counts of the last attach of the log: {stored, opened, deferred, requested, matched}.
async function lastAttachCounts(page) {
  const line = await page.evaluate(() => globalThis.__TW_APP__.debugLines.filter((l) => l.includes('open_commit_v4_attached')).at(-1) ?? '');
  const field = (name) => (new RegExp(`${name}=(\\w+)`).exec(line) ?? [])[1];
  return { line, stored: Number(field('storedValues')), opened: Number(field('openedValues')), deferred: Number(field('deferredValues')),
    requested: field('keepKeysRequested'), matched: Number(field('keepKeysMatched')) };
}

function distinctColours(png, step = 3) {
  const seen = new Set();
  for (let y = 0; y < png.height; y += step) for (let x = 0; x < png.width; x += step) seen.add(png.rgb(x, y));
  return seen.size;
}

const graphReady = (page, panes) => page.waitForFunction((n) => {
  const graph = globalThis.__TW_APP__.graphWindow;
  return graph.getStatus() === 'ready' && graph.getDrawn()?.panes?.length === n;
}, panes, { timeout: 90000 });

test('a SailGP log opens with its keep keys; a value outside them is decoded when the Graph asks for it', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, [{ name: 'USA.csv', bytes: readFileSync(join(REAL, 'USA.csv')) }], DIALOGS);

  const selected = await lastAttachCounts(page);
  assert.ok(selected.stored > 30, selected.line);
  assert.ok(selected.deferred > 0 && selected.opened + selected.deferred === selected.stored, selected.line);
  assert.ok(Number(selected.requested) > selected.matched && selected.matched === selected.opened, selected.line);

  // The track of the log.
  await page.evaluate(() => {
    globalThis.__trackEvents = [];
    globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__trackEvents.push(event));
  });
  await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 60, height: 70 }, { toggle: '#showTrackNew' });
  await page.waitForFunction(() => globalThis.__trackEvents.some((e) => e.pass === 'slow' && e.status === 'presented' && e.drawnLogCount === 1),
    null, { timeout: 90000 });
  const track = decodePng(await page.locator('#trackNewWindow').screenshot({ path: join(SHOTS, 'track.png') }));
  assert.ok(distinctColours(track) > 20, 'the track window draws the log');

  // The Graph's values at open did not hold the channel: it was left for its first read.
  await showWindowAlone(page, 'graphWindow', { left: 2, top: 1, width: 90, height: 70 }, { toggle: '#showGraph' });
  await graphReady(page, 1);
  const atOpen = await page.evaluate(() => ({ graph: globalThis.__TW_APP__.graphWindow.getSettings().metricKeys,
    pickers: globalThis.__TW_APP__.hostRuntime.readFeatureSettings('picker')?.pickers ?? {} }));
  const keep = buildSailGpKeepKeys({ ...atOpen.pickers, graphValues: [...(atOpen.pickers.graphValues ?? []), ...atOpen.graph] });
  assert.ok(!keep.includes(OUTSIDE), `${OUTSIDE} is outside the keep keys`);

  await page.click('#graphSettingsBtn');
  await page.waitForSelector(`#graphSettingsPopup:not(.hidden) [data-graph-value="${OUTSIDE}"]`, { timeout: 30000 });
  await page.locator(`#graphSettingsPopup [data-graph-value="${OUTSIDE}"]`).click({ force: true });
  await graphReady(page, 2);
  await page.click('#graphSettingsPopup [data-graph-setting="ok"]');
  await page.waitForSelector('#graphSettingsPopup.hidden', { state: 'attached' });
  const pane = await page.evaluate((key) => {
    const g = globalThis.__TW_APP__.graphWindow.getPrepared();
    const p = g.panes.find((x) => x.key === key);
    const points = p ? [...p.lines.values()].flatMap((l) => l.segments.flat()) : [];
    return { points: points.length, distinct: new Set(points.map((pt) => pt.v)).size };
  }, OUTSIDE);
  assert.ok(pane.points > 100 && pane.distinct > 10, JSON.stringify(pane));
  const canvas = page.locator('#graphBody canvas');
  const shot = decodePng(await canvas.screenshot({ path: join(SHOTS, 'graph-outside-value.png') }));
  await page.locator('#graphWindow').screenshot({ path: join(SHOTS, 'graph-window.png') });
  const drawn = await page.evaluate((key) => globalThis.__TW_APP__.graphWindow.getDrawn().panes.map((p) => ({ key: p.key, top: p.top, bottom: p.bottom })), OUTSIDE);
  const ratio = shot.width / (await canvas.boundingBox()).width;
  const second = drawn[1];
  const colours = new Set();
  for (let y = Math.floor((second.top + 2) * ratio); y < (second.bottom - 2) * ratio; y += 1) {
    for (let x = Math.floor(10 * ratio); x < shot.width - 10 * ratio; x += 2) colours.add(shot.rgb(x, y));
  }
  assert.ok(colours.size > 2, `the ${OUTSIDE} pane is blank`);

  // "All values": the log opened again decodes every stored value at once.
  await page.evaluate(() => globalThis.__TW_APP__.sessionFeatures.setSessionFeatureEnabled('sailgp', true));
  assert.equal(await page.$eval('#sailgpOpenValueMode', (select) => select.value), 'selected', 'default values are the stored default');
  await page.evaluate(() => {
    const select = document.getElementById('sailgpOpenValueMode');
    select.value = 'all';
    select.dispatchEvent(new Event('change'));
  });
  const key = await page.$eval('#logSidebarList .library-row[data-key]', (row) => row.dataset.key);
  await clickAnsweringDialogs(page, `#logSidebarList .library-row[data-key="${key}"]`, DIALOGS);
  await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state !== 'open', key, DIALOGS);
  await clickAnsweringDialogs(page, `#logSidebarList .library-row[data-key="${key}"]`, DIALOGS);
  await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open', key, DIALOGS);
  const all = await lastAttachCounts(page);
  assert.notEqual(all.line, selected.line);
  assert.deepEqual([all.requested, all.deferred, all.opened], ['all', 0, selected.stored], all.line);
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
