// The Graph window as a new user meets it, in Chromium against `tillerwise-beta --serve`: two
// real NMEA logs are dropped and opened, the graph shows speed over ground, apparent wind angle
// and course over ground for both boats; hovering reads out what a direct inspection gives, a dragged range
// moves the time sliders, a pane is removed from its menu and the panes come back after a reload.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp } from './support/harness.mjs';
import { placeWindow, showWindowAlone, showWindowToo } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { colourCounts, decodePng } from './support/png-colours.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/graph-window');
const DIALOGS = { timeout: 120000, shots: SHOTS };
const KEYS = ['sog', 'awa', 'cog'];

let server;
let context;
let app;
before(async () => {
  app = await startServedApp('graph', { shots: SHOTS });
  ({ server, context } = app);
  assert.equal(new URL(server.url).hostname, '127.0.0.1', `serve mode must listen on 127.0.0.1, not ${server.url}`);
});
after(() => app?.stop());

const graphReady = (page, panes) => page.waitForFunction((n) => {
  const graph = globalThis.__TW_APP__.graphWindow;
  return graph.getStatus() === 'ready' && graph.getDrawn()?.panes?.length === n;
}, panes, { timeout: 60000 }).catch(async (error) => {
  const seen = await page.evaluate(() => {
    const graph = globalThis.__TW_APP__.graphWindow;
    return { status: graph.getStatus(), panes: graph.getDrawn()?.panes?.length ?? null, state: graph.getPrepared()?.state ?? null };
  });
  throw new Error(`graph not ready with ${panes} panes: ${JSON.stringify(seen)} (${error.message})`);
});

// The Graph window alone on the workspace, large and clear of the controls dock.
// Distinct colours of a rectangle of the decoded screenshot.
const coloursIn = (png, x0, y0, x1, y1) => colourCounts(png, x0, y0, x1, y1);

test('two real logs in stacked panes: hover read-out, range selection, pane menu and restore', async () => {
  const { page, errors } = await openMainWindow(context, server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });
  await showWindowAlone(page, 'graphWindow', { left: 2, top: 1, width: 90, height: 70 });
  // The values are picked in the window's settings panel.
  await graphReady(page, 1);
  // One way to the window's settings: its title-bar button opens the popup that holds them.
  assert.equal(await page.locator('#graphBody [data-graph="settings-toggle"]').count(), 0);
  await page.click('#graphSettingsBtn');
  await page.waitForSelector('#graphSettingsPopup:not(.hidden) [data-graph="settings"]');
  assert.equal(await page.locator('#graphSettingsPopup .settings-empty-note').count(), 0);
  for (const key of KEYS.slice(1)) {
    await page.locator(`#graphSettingsPopup [data-graph-value="${key}"]`).click({ force: true });
    await page.screenshot({ path: join(SHOTS, `settings-${key}.png`) });
    await graphReady(page, KEYS.indexOf(key) + 1);
  }
  assert.match(await page.locator('#graphSettingsPopup [data-graph="summary"]').innerText(), /^Smooth 0s \| Lines 1\.0px \| legs on/);
  await page.locator('#graphSettingsPopup').screenshot({ path: join(SHOTS, 'settings-popup.png') });
  await page.click('#graphSettingsPopup [data-graph-setting="ok"]');
  await page.waitForSelector('#graphSettingsPopup.hidden', { state: 'attached' });
  await graphReady(page, 3);

  // Every pane draws both boats, in their own colours.
  const prepared = await page.evaluate(() => {
    const g = globalThis.__TW_APP__.graphWindow.getPrepared();
    return { logs: g.logs.map((l) => l.color), panes: g.panes.map((p) => ({ key: p.key, lines: [...p.lines.values()].map((l) => l.segments.reduce((n, s) => n + s.length, 0)) })) };
  });
  assert.equal(prepared.logs.length, 2);
  for (const pane of prepared.panes) assert.ok(pane.lines.length === 2 && pane.lines.every((n) => n > 1), JSON.stringify(pane));

  const canvas = page.locator('#graphBody canvas');
  const shot = decodePng(await canvas.screenshot({ path: join(SHOTS, 'graph.png') }));
  await page.locator('#graphWindow').screenshot({ path: join(SHOTS, 'graph-window.png') });
  const drawnPanes = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn().panes.map((p) => ({ top: p.top, bottom: p.bottom })));
  const ratio = shot.width / (await canvas.boundingBox()).width;
  for (const pane of drawnPanes) {
    const colours = coloursIn(shot, 10 * ratio, (pane.top + 2) * ratio, shot.width - 10 * ratio, (pane.bottom - 2) * ratio);
    assert.ok(colours.size > 1, `pane ${JSON.stringify(pane)} is blank`);
  }

  // The export image: every pane under the summary header, as a PNG of the export size.
  const exported = await page.evaluate(() => {
    const out = globalThis.__TW_APP__.graphWindow.renderExportCanvas();
    return { width: out.width, height: out.height, url: out.toDataURL('image/png') };
  });
  assert.deepEqual([exported.width, exported.height], [3600, 2508]);
  const exportPng = Buffer.from(exported.url.split(',')[1], 'base64');
  writeFileSync(join(SHOTS, 'graph-export.png'), exportPng);
  const exportShot = decodePng(exportPng);
  for (let i = 0; i < 3; i += 1) {
    const top = (88 + 22 + i * 230) * 3;
    assert.ok(coloursIn(exportShot, 30, top + 6, exportShot.width - 30, top + 600).size > 1, `exported pane ${i} is blank`);
  }

  // Hover: the panel equals a direct inspection for the hovered time.
  const box = await canvas.boundingBox();
  const pane0 = drawnPanes[0];
  // The logs lie five years apart: the pointer goes to the middle of the earlier one.
  const hoverAt = await page.evaluate(() => {
    const graph = globalThis.__TW_APP__.graphWindow;
    const g = graph.getPrepared();
    const d = graph.getDrawn().domain;
    const seg = [...g.panes[0].lines.values()].map((l) => l.segments[0]).sort((a, b) => a[0].t - b[0].t)[0];
    const mid = (seg[0].t + seg[seg.length - 1].t) / 2;
    return (mid - d.startMs) / (d.endMs - d.startMs);
  });
  await page.mouse.move(box.x + 8 + hoverAt * (box.width - 16), box.y + (pane0.top + pane0.bottom) / 2);
  await page.waitForFunction(() => {
    const p = document.querySelector('#graphBody [data-graph="hover"]');
    return p && !p.hidden && p.querySelectorAll('.graph-hover-value').length > 0 && globalThis.__TW_APP__.graphWindow.getLastInspection();
  }, null, { timeout: 20000 });
  const hovered = await page.evaluate(async () => {
    const graph = globalThis.__TW_APP__.graphWindow;
    const last = graph.getLastInspection();
    const direct = await graph.inspect(last.timestampMs);
    const values = [...document.querySelectorAll('#graphBody .graph-hover-value')].map((n) => n.textContent.split(': ').pop());
    return { values, direct: direct.timestamps[0] };
  });
  const expected = [];
  for (const key of KEYS) {
    for (const sample of hovered.direct.logs) {
      const v = sample.values.find((x) => x.metricKey === key);
      if (v && Number.isFinite(v.value)) expected.push(v.formattedValue);
    }
  }
  assert.deepEqual([...hovered.values].sort(), [...expected].sort());
  await page.locator('#graphWindow').screenshot({ path: join(SHOTS, 'graph-hover.png') });
  // Repaints of the same frame draw the worker's bitmap of the series.
  await page.mouse.move(box.x + 8 + hoverAt * (box.width - 16) + 3, box.y + (pane0.top + pane0.bottom) / 2);
  await page.waitForFunction(async () => {
    const graph = globalThis.__TW_APP__.graphWindow;
    document.querySelector('#graphBody canvas').dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: 300, clientY: 200 }));
    return graph.getSeriesSource() === 'worker';
  }, null, { timeout: 20000, polling: 250 });
  const workerShot = decodePng(await canvas.screenshot({ path: join(SHOTS, 'graph-worker-series.png') }));
  for (const pane of drawnPanes) {
    assert.ok(coloursIn(workerShot, 10 * ratio, (pane.top + 2) * ratio, workerShot.width - 10 * ratio, (pane.bottom - 2) * ratio).size > 1, 'worker series pane is blank');
  }

  // A touch read-out stays up after the finger lifts, then goes after the dismiss time.
  const touchAt = { x: box.x + 8 + hoverAt * (box.width - 16), y: box.y + (pane0.top + pane0.bottom) / 2 };
  const lifted = Date.now();
  await page.evaluate(({ x, y }) => {
    const c = document.querySelector('#graphBody canvas');
    const at = { bubbles: true, clientX: x, clientY: y, pointerType: 'touch', pointerId: 7, isPrimary: true };
    c.dispatchEvent(new PointerEvent('pointerdown', { ...at, button: 0 }));
    c.dispatchEvent(new PointerEvent('pointermove', at));
    c.dispatchEvent(new PointerEvent('pointerup', { ...at, button: 0 }));
    c.dispatchEvent(new PointerEvent('pointerleave', at));
  }, touchAt);
  const panelShown = () => page.evaluate(() => !document.querySelector('#graphBody [data-graph="hover"]').hidden);
  await page.waitForFunction(() => !document.querySelector('#graphBody [data-graph="hover"]').hidden, null, { timeout: 10000 });
  await new Promise((r) => setTimeout(r, Math.max(0, lifted + 1200 - Date.now())));
  const shownLater = await panelShown();
  if (Date.now() - lifted < 2500) assert.ok(shownLater, 'the touch read-out went at the lift');
  await page.waitForFunction(() => document.querySelector('#graphBody [data-graph="hover"]').hidden, null, { timeout: 10000 });

  // A dragged range in the range mode moves the time sliders.
  const before = await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getSelectedTimeRange());
  const drawnBefore = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn().domain);
  await page.click('#graphBody [data-graph-mode="range"]');
  await page.mouse.move(box.x + 2, box.y + box.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.5, { steps: 5 });
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction((b) => {
    const now = globalThis.__TW_APP__.timeSlider.getSelectedTimeRange();
    return now && (now.fromTs !== b?.fromTs || now.toTs !== b?.toTs);
  }, before, { timeout: 10000 });
  const after2 = await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getSelectedTimeRange());
  assert.ok(after2.toTs - after2.fromTs < before.toTs - before.fromTs, JSON.stringify({ before, after2 }));
  // The drawn span follows the dragged range: it spans the data inside it, no longer both logs.
  await page.waitForFunction(({ range, span }) => {
    const graph = globalThis.__TW_APP__.graphWindow;
    const d = graph.getDrawn()?.domain;
    return graph.getStatus() === 'ready' && d && d.startMs >= range.fromTs - 1000 && d.endMs <= range.toTs + 1000 && d.endMs - d.startMs < span;
  }, { range: after2, span: drawnBefore.endMs - drawnBefore.startMs }, { timeout: 30000 }).catch(async () => {
    const d = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn()?.domain);
    assert.fail(`drawn span ${JSON.stringify(d)} does not follow the range ${JSON.stringify(after2)} (before ${JSON.stringify(drawnBefore)})`);
  });

  // A touch held still for half a second opens the pane menu too.
  await graphReady(page, 3);
  const pane1 = drawnPanes[1];
  await page.evaluate(({ x, y }) => {
    const canvas = document.querySelector('#graphBody canvas');
    const rect = canvas.getBoundingClientRect();
    canvas.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, pointerType: 'touch', pointerId: 9, button: 0, clientX: rect.left + x, clientY: rect.top + y }));
  }, { x: box.width * 0.5, y: (pane1.top + pane1.bottom) / 2 });
  await page.waitForSelector('#graphBody [data-graph="menu"]:not([hidden]) .graph-menu-title', { timeout: 3000 });
  assert.deepEqual(await page.$$eval('#graphBody [data-graph-action]', (list) => list.map((b) => [b.dataset.graphAction, b.disabled])),
    [['change', false], ['close', false], ['edit', false], ['start', false], ['end', false], ['events', false], ['newEvent', false]]);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#graphBody [data-graph="menu"][hidden]', { state: 'attached' });

  // The pane menu closes the second pane.
  await page.mouse.click(box.x + box.width * 0.5, box.y + (pane1.top + pane1.bottom) / 2, { button: 'right' });
  const menuTitle = await page.locator('#graphBody .graph-menu-title').innerText();
  assert.match(menuTitle, /^Graph @ .+ \| /);
  await page.click('#graphBody [data-graph-action="close"]');
  await graphReady(page, 2);
  assert.deepEqual(await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getSettings().metricKeys), ['sog', 'cog']);

  // "Move end slider here" puts the end slider at the clicked time, rounded up to the slider's
  // 0.01 % step, so the selection still holds the data before it.
  {
    const sliderBefore = await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getSelectedTimeRange());
    const zoomBox = await canvas.boundingBox();
    const panes = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn().panes.map((p) => ({ top: p.top, bottom: p.bottom })));
    const clicked = await page.evaluate(() => {
      const d = globalThis.__TW_APP__.graphWindow.getDrawn().domain;
      return d.startMs + 0.8 * (d.endMs - d.startMs);
    });
    await page.mouse.click(zoomBox.x + 8 + 0.8 * (zoomBox.width - 16), zoomBox.y + (panes[0].top + panes[0].bottom) / 2, { button: 'right' });
    await page.click('#graphBody [data-graph-action="end"]', { timeout: 5000 });
    await page.waitForFunction(({ t, old }) => {
      const range = globalThis.__TW_APP__.timeSlider.getSelectedTimeRange();
      const domain = globalThis.__TW_APP__.session.getOpenTimeDomain();
      return range && range.toTs !== old.toTs && range.toTs >= t - 1 && range.toTs - t <= (domain.toTs - domain.fromTs) * 0.0001 + 1;
    }, { t: clicked, old: sliderBefore }, { timeout: 10000 });
  }
  await graphReady(page, 2);
  const zoomed = decodePng(await canvas.screenshot({ path: join(SHOTS, 'graph-earlier-log.png') }));
  await page.locator('#graphWindow').screenshot({ path: join(SHOTS, 'graph-earlier-log-window.png') });
  for (const pane of await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn().panes.map((p) => ({ top: p.top, bottom: p.bottom })))) {
    assert.ok(coloursIn(zoomed, 10 * ratio, (pane.top + 2) * ratio, zoomed.width - 10 * ratio, (pane.bottom - 2) * ratio).size > 1);
  }

  // With the track window open beside it, hovering the graph shows the hover dots there.
  await showWindowToo(page, 'trackNewWindow', { left: 54, top: 1, width: 44, height: 70 }, '#showTrackNew');
  await placeWindow(page, 'graphWindow', { left: 2, top: 1, width: 50, height: 70 });
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.controller.hasPayloadOnScreen(), null, { timeout: 90000 });
  await graphReady(page, 2);
  const side = await canvas.boundingBox();
  const sidePanes = await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getDrawn().panes.map((p) => ({ top: p.top, bottom: p.bottom })));
  const hoverY = side.y + (sidePanes[0].top + sidePanes[0].bottom) / 2;
  await page.mouse.move(side.x + side.width * 0.45, hoverY);
  await page.mouse.move(side.x + side.width * 0.5, hoverY, { steps: 3 });
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.controller.getGraphHoverDots().length > 0, null, { timeout: 20000 });
  const dots = await page.evaluate(() => ({ dots: globalThis.__TW_APP__.trackWindow.controller.getGraphHoverDots(), inspection: globalThis.__TW_APP__.graphWindow.getLastInspection() }));
  const trackBox = await page.locator('#trackNewCanvas').boundingBox();
  for (const dot of dots.dots) assert.ok(dot.x >= 0 && dot.y >= 0 && dot.x <= trackBox.width && dot.y <= trackBox.height, JSON.stringify(dot));
  await page.locator('#trackNewWindow').screenshot({ path: join(SHOTS, 'track-hover-dots.png') });
  await page.mouse.move(side.x + side.width + 40, hoverY);
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.controller.getGraphHoverDots().length === 0, null, { timeout: 10000 });

  // After a reload the panes come back.
  await page.reload();
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_STARTUP_STATE__?.status), null, { timeout: 60000 });
  await page.waitForFunction(() => Boolean(globalThis.__TW_APP__?.graphWindow));
  assert.deepEqual(await page.evaluate(() => globalThis.__TW_APP__.graphWindow.getSettings().metricKeys), ['sog', 'cog']);
  assert.deepEqual(errors, []);
});
