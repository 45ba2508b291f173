// Screens a new user must be able to read, in Chromium against `tillerwise-beta --serve` with a
// fresh home and the SailGP boats of test-data: the empty Track window in the light theme, the log
// integrity dialog in the dark theme, the Library cards with their track thumbnails, a black boat
// (the neutral boat number 4) on the Track window's dark sea, and the Graph window's compass traces
// and hover read-out in a short window. Each is checked in its pixels or its boxes and photographed.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { answerDialogsUntil, clickAnsweringDialogs, dropFiles, waitForSettledSession } from './support/library-page.mjs';
import { startServedApp } from './support/harness.mjs';
import { backgroundAndForeground, contrastRatio, decodePng, luminance } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { showWindowAlone } from './support/window-page.mjs';

const SAILGP = resolve(ASSETS_ROOT, '../test-data/real-logs/sailgp');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/readable-windows');
const DIALOGS = { timeout: 120000, shots: SHOTS };

let app;
let page;
before(async () => {
  app = await startServedApp('readable', { shots: SHOTS, open: true });
  ({ page } = app);
});
after(() => app?.stop());

const shotOf = async (selector, name) => decodePng(await page.locator(selector).screenshot({ path: join(SHOTS, `${name}.png`) }));

async function setLightTheme(light) {
  await page.click('#openSettingsBtn');
  await page.locator('#appLightModeToggle').setChecked(light, { force: true });
  await page.click('#settingsPopup button:text-is("Done")');
  await page.waitForFunction((on) => document.body.classList.contains('app-light') === on, light);
}

async function openLog(title) {
  const key = await page.$$eval('#logSidebarList .library-row', (rows, name) => rows.find((r) => r.querySelector('.library-row-title')?.textContent === name)?.dataset.key, title);
  await clickAnsweringDialogs(page, `#logSidebarList .library-row[data-key="${key}"]`, DIALOGS);
  await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open', key, DIALOGS);
}

test('the Track window without logs reads light on its dark sea in the light theme, also after a log was closed', async () => {
  await setLightTheme(true);
  await showWindowAlone(page, 'trackNewWindow', { left: 5, top: 5, width: 50, height: 50 }, { toggle: '#showTrackNew' });
  await page.evaluate(() => {
    globalThis.__trackEvents = [];
    globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__trackEvents.push(event));
  });
  await dropFiles(page, [{ name: 'CAN.csv', bytes: readFileSync(join(SAILGP, 'CAN.csv')) }]);
  await answerDialogsUntil(page, () => document.querySelectorAll('#logSidebarList .library-row').length === 1
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop'), null, DIALOGS);
  await openLog('CAN');
  await page.waitForFunction(() => (globalThis.__trackEvents ?? []).some((e) => e.pass === 'slow' && e.status === 'presented'), null, { timeout: 90000 });
  // Closed again: the window says what to do, readable on the sea.
  await page.click('#logSidebarList .library-row[data-state="open"]');
  await page.waitForSelector('#trackNewBody .track-empty:not([hidden]):text-is("Open a log to see its track.")', { timeout: 30000 });
  const image = await shotOf('#trackNewBody .track-canvas-box', 'track-empty-light');
  const { background, foreground, contrast } = backgroundAndForeground(image);
  assert.ok(luminance(background) < 0.1, `the sea is dark: ${background}`);
  assert.ok(contrast >= 4.5, `text ${foreground} on ${background}: contrast ${contrast.toFixed(2)}`);
  await setLightTheme(false);
  await page.click('[data-window-close="trackNewWindow"]');
});

// USA's log sailed under NZL's name: SailGP's boat number 4, the neutral colour of the palette
// (black on light surfaces).
const NZL = Buffer.from(readFileSync(join(SAILGP, 'USA.csv'), 'utf8').replace(/^USA,/gm, 'NZL,'));

test('the integrity dialog of an import follows the dark theme', async () => {
  await dropFiles(page, [{ name: 'NZL.csv', bytes: NZL }]);
  let checked = false;
  await answerDialogsUntil(page, () => Boolean(document.querySelector('.tw-integrity-backdrop'))
    || /^Imported /.test(document.getElementById('statusBottom').textContent || ''), null, DIALOGS);
  if (await page.$('.tw-integrity-backdrop')) {
    const image = await shotOf('.tw-integrity-dialog', 'integrity-dialog-dark');
    const { background, contrast } = backgroundAndForeground(image);
    assert.ok(luminance(background) < 0.1, `the dialog is dark in the dark theme: ${background}`);
    assert.ok(contrast >= 7, `its text reads: contrast ${contrast.toFixed(2)}`);
    const title = await page.$eval('.tw-integrity-title', (node) => getComputedStyle(node).color);
    assert.ok(contrastRatio(title.match(/\d+/g).slice(0, 3).map(Number), background) >= 7, title);
    checked = true;
  }
  assert.ok(checked, 'the import of the log asks for an integrity review');
  await answerDialogsUntil(page, () => /^Imported /.test(document.getElementById('statusBottom').textContent || '')
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop'), null, DIALOGS);
  await dropFiles(page, [{ name: 'ITA.csv', bytes: readFileSync(join(SAILGP, 'ITA.csv')) }]);
  await answerDialogsUntil(page, () => document.querySelectorAll('#logSidebarList .library-row').length === 3
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop'), null, DIALOGS);
});

test('a Library card draws its track thumbnail beside its lines, never over them', async () => {
  const cards = await page.$$eval('#logSidebarList .library-row', (rows) => rows.map((row) => {
    const rect = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    const thumb = row.querySelector('.library-row-thumb');
    const lines = [...row.querySelectorAll('.library-row-title, .library-row-identity, .library-row-time')].map((line) => {
      // The text as drawn: its extent, cut where the line ends in an ellipsis.
      const range = document.createRange();
      range.selectNodeContents(line);
      const text = range.getBoundingClientRect();
      const box = line.getBoundingClientRect();
      return { text: line.textContent, left: text.left, top: box.top, right: Math.min(text.right, box.right), bottom: box.bottom, width: box.width };
    });
    return { title: row.querySelector('.library-row-title')?.textContent, thumb: thumb ? rect(thumb.getBoundingClientRect()) : null, card: rect(row.getBoundingClientRect()), lines };
  }));
  assert.equal(cards.length, 3);
  await shotOf('#logSidebarRoot', 'library-cards');
  for (const card of cards) {
    assert.ok(card.thumb && card.thumb.right - card.thumb.left >= 40 && card.thumb.bottom - card.thumb.top >= 30, JSON.stringify(card));
    assert.ok(card.thumb.left >= card.card.left && card.thumb.right <= card.card.right && card.thumb.bottom <= card.card.bottom, JSON.stringify(card));
    for (const line of card.lines) {
      const overlaps = line.left < card.thumb.right && line.right > card.thumb.left && line.top < card.thumb.bottom && line.bottom > card.thumb.top;
      assert.ok(!overlaps, `${card.title}: "${line.text}" lies under the thumbnail ${JSON.stringify({ line, thumb: card.thumb })}`);
      assert.ok(line.width > 80, `${card.title}: "${line.text}" keeps room to be read: ${line.width} px`);
    }
  }
});

test('the black boat is drawn light on the Track window\'s dark sea, as its contrast rules say', async () => {
  const styles = await page.evaluate(() => ({
    neutralOnSea: globalThis.TillerwiseBoatReadability.style({ boatNumber: 4, background: '#0b2536', kind: 'line' }),
    blueText: globalThis.TillerwiseBoatReadability.style({ color: '#0000FF', background: '#0F1720', kind: 'text' }),
    neutralPalette: globalThis.TillerwiseBoatReadability.palette[3],
  }));
  assert.deepEqual(styles.neutralOnSea, { fill: '#F5FBFF', outline: null, outlineOpacity: 0, outlineWidth: 0 });
  assert.equal(styles.blueText.outline, '#FFFFFF');
  assert.deepEqual(styles.neutralPalette, { boatNumber: 4, brand: '#202020', dark: '#F5FBFF' });

  await openLog('NZL');
  await page.evaluate(() => {
    globalThis.__trackEvents = [];
    globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__trackEvents.push(event));
  });
  await showWindowAlone(page, 'trackNewWindow', { left: 2, top: 2, width: 60, height: 70 }, { toggle: '#showTrackNew' });
  await page.waitForFunction(() => (globalThis.__trackEvents ?? []).some((e) => e.pass === 'slow' && e.status === 'presented' && e.drawnLogCount === 1), null, { timeout: 90000 });
  await page.waitForTimeout(500);
  const image = await shotOf('#trackNewBody .track-canvas-box', 'black-boat-on-sea');
  let light = 0;
  let near = 0;
  for (let y = 0; y < image.height; y += 1) {
    for (let x = 0; x < image.width; x += 1) {
      const p = image.pixel(x, y);
      if (contrastRatio(p, [11, 37, 54]) >= 7) light += 1;
      if (Math.hypot(p[0] - 32, p[1] - 32, p[2] - 32) < 12) near += 1;
    }
  }
  assert.ok(light > 400, `the boat's track stands out light: ${light} pixels`);
  assert.ok(near < light / 4, `little of it is drawn in the black it has on light surfaces: ${near} against ${light}`);
  await page.click('[data-window-close="trackNewWindow"]');
});

test('the Graph draws courses across north as compass traces, and its read-out stays inside a short window', async () => {
  await openLog('ITA');
  await showWindowAlone(page, 'graphWindow', { left: 2, top: 30, width: 70, height: 24 }, { toggle: '#showGraph' });
  await page.evaluate(() => {
    const graph = globalThis.__TW_APP__.graphWindow;
    graph.updateSettings({ showLegChangeLines: false, showManeuverLines: false, showManeuverNumbers: false });
    // The course over ground, of a true reference (the recorder's heading has none it names).
    return graph.setMetricKeys(['sog', 'cog', 'twd_sgp_deg']);
  });
  await page.waitForFunction(() => {
    const graph = globalThis.__TW_APP__.graphWindow;
    return graph.getStatus() === 'ready' && graph.getDrawn()?.panes?.length === 3;
  }, null, { timeout: 60000 }).catch(async (error) => {
    const seen = await page.evaluate(() => {
      const graph = globalThis.__TW_APP__.graphWindow;
      return { status: graph.getStatus(), panes: graph.getDrawn()?.panes?.length ?? null, state: graph.getPrepared()?.state ?? null };
    });
    throw new Error(`graph not ready: ${JSON.stringify(seen)} (${error.message})`);
  });
  await shotOf('#graphWindow', 'graph-compass-traces');
  // The course pane: no stroke of a path climbs much more than half a circle (a quick turn is a
  // steep line of up to half a circle; a crossing of north drawn as a line would be nearly a whole one).
  const heading = await page.evaluate(async () => {
    const app = performance.getEntriesByType('resource').map((e) => e.name).find((n) => /\/js\/windows\/graph\/graph-render\.js/.test(n));
    const { graphSeriesJob } = await import(app);
    const graph = globalThis.__TW_APP__.graphWindow;
    const prepared = graph.getPrepared();
    const box = document.querySelector('#graphBody canvas').getBoundingClientRect();
    const job = graphSeriesJob(prepared, { width: box.width, height: box.height });
    const index = prepared.panes.findIndex((p) => p.key === 'cog');
    const pane = job.panes[index];
    let jump = 0;
    let points = 0;
    for (const line of pane.lines) {
      for (const path of line.paths) {
        points += path.length / 2;
        for (let i = 3; i < path.length; i += 2) jump = Math.max(jump, Math.abs(path[i] - path[i - 2]));
      }
    }
    const values = [...prepared.panes[index].lines.values()].flatMap((l) => l.segments.flat().map((p) => p.v));
    const { minimum, maximum } = prepared.panes[index];
    const circle = (360 / (maximum - minimum)) * (pane.clip[3] + 2 - 12);
    return { jump, points, circle, crossings: values.filter((v, i) => i > 0 && Math.abs(v - values[i - 1]) > 180).length };
  });
  assert.ok(heading.points > 100 && heading.crossings > 0, `the boats' courses cross north: ${JSON.stringify(heading)}`);
  assert.ok(heading.jump < 0.6 * heading.circle, `no vertical line across the pane: ${JSON.stringify(heading)}`);

  // Hovering low in the last pane: the read-out is drawn whole, inside the window.
  const canvas = await page.locator('#graphBody canvas').boundingBox();
  const last = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn().panes.at(-1));
  await page.mouse.move(canvas.x + canvas.width * 0.5, canvas.y + last.bottom - 4);
  await page.waitForFunction(() => {
    const p = document.querySelector('#graphBody [data-graph="hover"]');
    return p && !p.hidden && p.querySelectorAll('.graph-hover-value').length > 0;
  }, null, { timeout: 20000 });
  const boxes = await page.evaluate(() => {
    const r = (n) => { const b = n.getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right }; };
    const panel = document.querySelector('#graphBody [data-graph="hover"]');
    // The values read out under the course pane's label.
    const values = [];
    let pane = '';
    for (const row of panel.children) {
      if (row.classList.contains('graph-hover-pane')) pane = row.textContent;
      else if (row.classList.contains('graph-hover-value') && /^(cog|course over ground)\b/i.test(pane)) values.push(row.textContent.split(': ').pop());
    }
    const hidden = [...panel.children].filter((row) => {
      const b = row.getBoundingClientRect();
      const p = panel.getBoundingClientRect();
      return b.top < p.top - 0.5 || b.bottom > p.bottom + 0.5 || b.right > p.right + 0.5;
    }).map((row) => row.textContent);
    return { panel: r(panel), window: r(document.getElementById('graphWindow')), values, hidden };
  });
  await shotOf('#graphWindow', 'graph-hover-short-window');
  assert.ok(boxes.panel.top >= boxes.window.top && boxes.panel.bottom <= boxes.window.bottom - 1
    && boxes.panel.left >= boxes.window.left && boxes.panel.right <= boxes.window.right, JSON.stringify(boxes));
  assert.deepEqual(boxes.hidden, [], 'every row of the read-out is shown');
  // The courses read as compass values.
  const headings = boxes.values.map((v) => Number.parseFloat(v));
  assert.ok(headings.length > 0 && headings.every((v) => v >= 0 && v < 360), JSON.stringify(boxes.values));
  assert.deepEqual(app.errors, []);
});

test('the Tuning window reads in the dark theme: its controls, a blue boat\'s legend and the spacing of a SailGP run', async () => {
  await dropFiles(page, [{ name: 'USA.csv', bytes: readFileSync(join(SAILGP, 'USA.csv')) }]);
  await answerDialogsUntil(page, () => document.querySelectorAll('#logSidebarList .library-row').length === 4
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop'), null, DIALOGS);
  await openLog('USA');
  await showWindowAlone(page, 'tuningWindow', { left: 2, top: 1, width: 90, height: 72 }, { toggle: '#showTuning' });
  const tuning = (name) => page.locator(`#tuningBody [data-tuning="${name}"]`);
  await tuning('focus').selectOption(await tuning('focus').locator('option', { hasText: 'USA' }).first().getAttribute('value'));

  // Every field reads as text on its own background, not light on white.
  const fields = await page.$$eval('#tuningBody .tuning-controls select, #tuningBody .tuning-controls input:not([type="range"])', (nodes) => nodes.map((node) => {
    const rgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
    const style = getComputedStyle(node);
    return { name: node.dataset.tuning, color: rgb(style.color), background: rgb(style.backgroundColor) };
  }));
  assert.ok(fields.length >= 4, JSON.stringify(fields));
  for (const field of fields) assert.ok(contrastRatio(field.color, field.background) >= 7, JSON.stringify(field));

  // A run added by hand against ITA after a search shows its spacing, in F50 lengths and metres.
  // The runs found hold the session's revisions, and the preview refuses them once they move.
  await waitForSettledSession(page);
  await tuning('find').click();
  await page.waitForFunction(() => /suggested interval/.test(document.querySelector('#tuningBody [data-tuning="status"]').textContent), null, { timeout: 60000 });
  await tuning('add').click();
  await tuning('editor-partner').selectOption(await tuning('editor-partner').locator('option', { hasText: 'ITA' }).first().getAttribute('value'));
  await tuning('editor-save').click();
  await page.waitForFunction(() => document.querySelector('#tuningBody [data-tuning="editor"]').hidden, null, { timeout: 30000 });
  const row = page.locator('#tuningBody tr[data-row-id]').first();
  assert.match(await row.locator('[data-tuning="separation"]').innerText(), /^\d+\.\d L \u00b7 \d+ m$/);

  // Its preview: USA's blue (#0000FF, too dark for the panel) is outlined in white in the legend.
  await row.locator('[data-action="inspect"]').click();
  await page.waitForFunction(() => document.querySelectorAll('#tuningBody .tuning-legend span').length === 2
    && document.querySelector('#tuningBody canvas[data-tuning="track"]').width > 300, null, { timeout: 60000 });
  await page.waitForTimeout(300);
  await page.locator('#tuningWindow').screenshot({ path: join(SHOTS, 'tuning-dark.png') });
  const usa = await page.$$eval('#tuningBody .tuning-legend span', (nodes) => nodes.map((node) => {
    const style = getComputedStyle(node);
    return { text: node.textContent, color: style.color, stroke: style.webkitTextStrokeColor, strokeWidth: style.webkitTextStrokeWidth };
  }).find((entry) => /USA/.test(entry.text)));
  assert.equal(usa.color, 'rgb(0, 0, 255)', JSON.stringify(usa));
  assert.ok(/^rgba?\(255, 255, 255/.test(usa.stroke) && parseFloat(usa.strokeWidth) > 0, JSON.stringify(usa));
  // In its pixels: the outlined name stands out from the panel more than the blue alone (2.1).
  const name = await shotOf('#tuningBody .tuning-legend span:first-child', 'tuning-legend-dark');
  const { background, contrast } = backgroundAndForeground(name);
  assert.ok(contrast >= 3, `the outlined name against ${background}: contrast ${contrast.toFixed(2)}`);
  assert.deepEqual(app.errors, []);
  await page.click('[data-window-close="tuningWindow"]');
});
