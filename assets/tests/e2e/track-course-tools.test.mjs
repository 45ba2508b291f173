// The Track window's course tools as a new user meets them, in Chromium against
// `tillerwise-beta --serve`: a real NMEA race and a copy of it 20 s later under another boat name
// are opened; a right click on the track map opens its menu, "Add/Move WW mark here" puts a W
// mark on the map that the next leg calculation takes as the windward mark, and the Course panel
// applies the automatic course over both boats, after which the session's projection holds the
// course's leg numbers and the saved copies keep the course.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow, waitForSettledSession } from './support/library-page.mjs';
import { keepRequestsOnLoopback, startServedApp } from './support/harness.mjs';
import { showWindowAlone } from './support/window-page.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';
import { decodePng } from './support/png-colours.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const RACE = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea/irene-2008-06-18-race.nmea');
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/track-course-tools');
const DIALOGS = { timeout: 180000, shots: SHOTS };

// The NMEA text with every RMC and GLL time `seconds` later, checksums written again.
function shiftedNmea(text, seconds) {
  const shift = (hhmmss) => {
    const m = /^(\d{2})(\d{2})(\d{2})(\.\d+)?$/.exec(hhmmss);
    if (!m) return hhmmss;
    const total = (Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) + seconds + 86400) % 86400;
    const pad = (n) => String(n).padStart(2, '0');
    return `${pad(Math.floor(total / 3600))}${pad(Math.floor(total / 60) % 60)}${pad(total % 60)}${m[4] ?? ''}`;
  };
  return text.split(/\r?\n/).map((line) => {
    const star = line.lastIndexOf('*');
    if (!line.startsWith('$') || star < 0) return line;
    const fields = line.slice(1, star).split(',');
    const type = fields[0].slice(2);
    if (type === 'RMC') fields[1] = shift(fields[1]);
    else if (type === 'GLL') fields[5] = shift(fields[5]);
    else return line;
    const body = fields.join(',');
    let sum = 0;
    for (const c of body) sum ^= c.charCodeAt(0);
    return `$${body}*${sum.toString(16).toUpperCase().padStart(2, '0')}`;
  }).join('\n');
}

let app;
const foreign = [];
before(async () => {
  const tilePort = await closedLoopbackPort();
  app = await startServedApp('course-tools', { shots: SHOTS, serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
  await keepRequestsOnLoopback(app.context, foreign);
});
after(() => app?.stop());

async function shot(page, name, selector) {
  const png = await page.locator(selector).screenshot({ path: join(SHOTS, `${name}.png`) });
  const decoded = decodePng(png);
  const colours = new Set();
  for (let y = 0; y < decoded.height; y += 3) for (let x = 0; x < decoded.width; x += 3) colours.add(decoded.rgb(x, y));
  assert.ok(colours.size > 1, `${name} shows more than one colour`);
}

// Waits for a presented settled frame after `action`.
async function settledFrame(page, action) {
  await page.evaluate(() => {
    globalThis.__courseFrames = [];
    globalThis.__courseFramesOff?.();
    globalThis.__courseFramesOff = globalThis.__TW_APP__.trackWindow.onFrameEvent((event) => globalThis.__courseFrames.push(event));
  });
  await action();
  await page.waitForFunction(() => (globalThis.__courseFrames ?? []).some((e) => e.pass === 'slow' && e.status === 'presented'), null, { timeout: 90000 });
}

// The legs of every open log as the session's projection holds them.
const projectedLegs = (page) => page.evaluate(() => {
  const s = globalThis.__TW_APP__.session;
  return Object.fromEntries(s.getOpenLogIds().map((id) => [id, JSON.stringify(s.leanLogStore.get(id)?.subsets?.leg ?? null)]));
});

test('the track menu, a manual W mark and the Course panel over two boats', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  const text = readFileSync(RACE, 'utf8');
  await importAndOpenLogs(page, [{ name: 'irene-2008-06-18-race.nmea', bytes: Buffer.from(text) },
    { name: 'second-boat-2008-06-18-race.nmea', bytes: Buffer.from(shiftedNmea(text, 20)) }], DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });
  // The race as the Edit Open Logs dialog and the Start & Finish window would set it: its type, its
  // start ten minutes in, and the analysis at the suggested wind. The W mark goes to the windward
  // rounding that the leg calculation's offset search found; where it found none, the search is
  // given one cluster at a rounding.
  const race = await page.evaluate(async () => {
    const s = globalThis.__TW_APP__.session;
    const wind = globalThis.__TW_APP__.windControl;
    const ids = s.getOpenLogIds();
    const domain = s.getOpenTimeDomain();
    await s.mutationRuntime.dispatchAtomic(ids.map((logId) => ({ command: 'updateMeta', request: { logId,
      metadataPatch: { raceType: 'ww/lw offset', raceStartTime: domain.fromTs + 600000, raceNumber: 1, eventName: 'Bol d\u2019Or' } } })));
    await wind.schedule({ reason: 'test:race-setup' });
    await wind.applySuggestedWind();
    await wind.schedule({ reason: 'test:race-setup' });
    // The recalculations the wind scheduled end before the cluster is given: a later one would
    // replace the annotation with the race's own search.
    await new Promise((resolve) => {
      const idle = () => (!wind.state.isInProgress() && !wind.input.hasPendingSettle() ? resolve() : setTimeout(idle, 100));
      idle();
    });
    const found = ids.flatMap((logId) => s.leanLogStore.get(logId)?.offsetLegOverlay?.searches ?? [])
      .find((search) => Number.isFinite(search.clusterTs));
    if (found) return { ids, clusterTs: found.clusterTs, wind: wind.getWindSliderValue() };
    const clusterTs = domain.fromTs + 1120000;
    await s.mutationRuntime.dispatchAtomic(ids.map((logId) => ({ command: 'setWindAnnotations', request: { logId, windAnnotations: [{
      key: 'offsetLegOverlay', value: { searches: [{ source: 'shared_o_mark', clusterKey: 'e1', pair: 'e1', raceKey: '1', clusterTs }] } }] } })));
    return { ids, clusterTs, wind: wind.getWindSliderValue() };
  });
  await settledFrame(page, () => showWindowAlone(page, 'trackNewWindow', { left: 2, top: 1, width: 62, height: 74 }, { toggle: '#showTrackNew' }));
  const legsBefore = await projectedLegs(page);
  // The user narrows the time range to the rounding: a mark's target time is the middle of the
  // selected range. The point to click is read once the narrowed range is drawn, as the user sees it.
  await settledFrame(page, () => page.evaluate((ts) => {
    const domain = globalThis.__TW_APP__.session.getOpenTimeDomain();
    const percent = (t) => Math.min(100, Math.max(0, ((t - domain.fromTs) / (domain.toTs - domain.fromTs)) * 100));
    globalThis.__TW_APP__.timeSlider.getView().setPercents(percent(ts - 90000), percent(ts + 90000), 'test:rounding');
  }, race.clusterTs));

  // A right click on the map at a track point within a minute of the cluster time where no other
  // pass of a track runs (the menu takes the nearest point under the pointer).
  const target = await page.evaluate((ts) => {
    const c = globalThis.__TW_APP__.trackWindow.controller;
    const logs = c.getLastPayload().logs.map((l) => l.lods[0]);
    const rect = c.getCanvas().getBoundingClientRect();
    const projection = c.getLastProjection();
    const camera = projection.camera ?? {};
    const ppm = Number(projection.pixelsPerMeter ?? projection.scale ?? camera.pixelsPerMeter);
    const cx = Number(projection.centerX ?? projection.centerXM ?? camera.centerXM);
    const cy = Number(projection.centerY ?? projection.centerYM ?? camera.centerYM);
    const screen = (log, i) => ({ x: rect.left + projection.width / 2 + (log.columns.x[i] - cx) * ppm,
      y: rect.top + projection.height / 2 - (log.columns.y[i] - cy) * ppm });
    const clear = (at, atTs) => logs.every((log) => {
      for (let j = 0; j < log.pointCount; j += 1) {
        if (Math.abs(log.columns.ts[j] - atTs) <= 60000) continue;
        const p = screen(log, j);
        if (Math.hypot(p.x - at.x, p.y - at.y) < 30) return false;
      }
      return true;
    });
    const [log] = logs;
    const near = [];
    for (let i = 0; i < log.pointCount; i += 1) if (Math.abs(log.columns.ts[i] - ts) <= 60000) near.push(i);
    near.sort((a, b) => Math.abs(log.columns.ts[a] - ts) - Math.abs(log.columns.ts[b] - ts));
    const best = near.find((i) => clear(screen(log, i), log.columns.ts[i])) ?? near[0];
    return screen(log, best);
  }, race.clusterTs);
  await page.mouse.click(target.x, target.y, { button: 'right' });
  const menu = page.locator('#trackNewContextMenuPopup');
  await menu.waitFor({ state: 'visible' });
  const title = await menu.locator('.title').textContent();
  assert.match(title, /^Track @ \d{2} \w{3} \d{4}, \d{2}:\d{2}:\d{2} \| X -?\d+\.\dm Y -?\d+\.\dm$/);
  const inside = await page.evaluate(() => {
    const m = document.getElementById('trackNewContextMenuPopup').getBoundingClientRect();
    const w = document.getElementById('workspace').getBoundingClientRect();
    return m.left >= w.left && m.top >= w.top && m.right <= w.right && m.bottom <= w.bottom;
  });
  assert.equal(inside, true);
  // The Start & Finish window takes the line ends of the menu.
  assert.equal(await menu.locator('button', { hasText: 'Add Pin (port)' }).isDisabled(), false);
  await shot(page, 'context-menu', '#workspace');

  // "Add/Move WW mark here": the mark is stored for the cluster and the Track window draws it.
  await settledFrame(page, () => menu.locator('button', { hasText: 'Add/Move WW mark here' }).click());
  await menu.waitFor({ state: 'hidden' });
  await page.waitForFunction(() => (globalThis.__TW_APP__.trackWindow.controller.getLastPayload()?.overlays?.xmlMarks ?? [])
    .some((m) => m.label === 'W'), null, { timeout: 90000 });
  const drawn = await page.evaluate(() => {
    const track = globalThis.__TW_APP__.trackWindow;
    const [row] = track.getManualCourseMarkLegSettings().manualOffsetLegOverrides;
    const mark = track.controller.getLastPayload().overlays.xmlMarks.find((m) => m.label === 'W');
    const ref = track.controller.getLocalReference();
    const at = track.controller.latLonToCanvasPoint(ref.lat + row.y / ref.metersPerLat, ref.lon + row.x / ref.metersPerLon);
    const canvas = track.controller.getCanvas();
    const scale = canvas.width / canvas.getBoundingClientRect().width;
    const pixel = Array.from(canvas.getContext('2d').getImageData(Math.round(at.x * scale), Math.round(at.y * scale), 1, 1).data);
    return { row, mark, pixel };
  });
  assert.equal(drawn.row.markType, 'W');
  assert.ok(Math.abs(drawn.row.clusterTs - race.clusterTs) < 60000, JSON.stringify(drawn.row));
  assert.equal(drawn.mark.color, '#ffe16e');
  await shot(page, 'w-mark', '#trackNewWindow');
  // The recalculation the mark scheduled ran the leg calculation with it: the windward mark of
  // every offset search at the rounding is the manual one.
  await page.waitForFunction((row) => {
    const s = globalThis.__TW_APP__.session;
    const searches = s.getOpenLogIds().map((id) => (s.leanLogStore.get(id)?.offsetLegOverlay?.searches ?? [])
      .filter((search) => Math.abs(search.clusterTs - row.clusterTs) < 240000));
    const manual = (search) => search.wwMark?.status === 'Manual' && Math.hypot(search.wwMark.x - row.x, search.wwMark.y - row.y) < 0.5;
    return searches.some((list) => list.length > 0) && searches.every((list) => list.every(manual));
  }, drawn.row, { timeout: 90000 }).catch(async (error) => {
    const searches = await page.evaluate(() => {
      const s = globalThis.__TW_APP__.session;
      return s.getOpenLogIds().map((id) => (s.leanLogStore.get(id)?.offsetLegOverlay?.searches ?? [])
        .map((search) => ({ clusterTs: search.clusterTs, wwMark: search.wwMark })));
    });
    throw new Error(`${error.message}: the mark ${JSON.stringify(drawn.row)}, the searches ${JSON.stringify(searches)}`);
  });
  assert.ok(drawn.pixel[0] > 200 && drawn.pixel[1] > 180 && drawn.pixel[2] < 160, `mark colour at the mark: ${drawn.pixel}`);

  // The Course panel from the menu over both boats, over the whole race: Apply commits the
  // course's legs.
  await page.evaluate(() => globalThis.__TW_APP__.timeSlider.getView().setPercents(0, 100, 'test:whole-race'));
  // The Course panel's answer holds the session's revisions it was reviewed at, and Apply is refused
  // once they move: the slider's settled selection and the recalculations the mark scheduled land first.
  await waitForSettledSession(page);
  await page.mouse.click(target.x + 40, target.y + 40, { button: 'right' });
  await menu.locator('button', { hasText: 'Course\u2026' }).click();
  const panel = page.locator('#coursePanel');
  await panel.waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelectorAll('#coursePanel [data-course-action="select-visit"]').length > 0
    && !globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot().busy, null, { timeout: 60000 });
  const opened = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot());
  assert.equal(opened.error, '');
  assert.deepEqual(opened.result.boats.map((b) => b.logId).sort(), [...race.ids].sort());
  await panel.locator('[data-course-action="select-visit"]').nth(1).click();
  await page.waitForSelector('#trackNewWindow [data-course-marker]');
  await shot(page, 'course-panel', '#coursePanel');
  await shot(page, 'course-panel-over-track', '#workspace');
  await panel.locator('[data-course-action="apply"]').click();
  await page.waitForFunction(() => {
    const snap = globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot();
    return !snap.busy && (snap.error !== '' || snap.result?.hasCorrections === true);
  }, null, { timeout: 90000 });
  const applied = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot());
  assert.equal(applied.error, '');
  await page.waitForFunction((before) => {
    const s = globalThis.__TW_APP__.session;
    return s.getOpenLogIds().every((id) => JSON.stringify(s.leanLogStore.get(id)?.subsets?.leg ?? null) !== before[id]);
  }, legsBefore, { timeout: 90000 });
  const stored = await page.evaluate(() => globalThis.__TW_APP__.session.getOpenLogIds()
    .map((id) => globalThis.__TW_APP__.session.logStore.getMeta(id)?.courseCorrections?.family ?? null));
  assert.deepEqual(stored, ['ww-lw', 'ww-lw']);
  await shot(page, 'course-panel-applied', '#coursePanel');
  // Closed by its button, it drops its markers; "Course…" of the Track settings opens it again.
  await panel.locator('[data-popup-close="coursePanel"]').click();
  await page.waitForFunction(() => !globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot().visible
    && document.querySelectorAll('#trackNewWindow [data-course-marker]').length === 0);
  await page.click('#trackNewSettingsBtn');
  await page.click('#trackNewCoreSettingsPopup [data-track-course="open-panel"]');
  await panel.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#trackNewCoreSettingsPopup').isHidden(), true);
  // Editing: one more lap previews through the editor, Undo takes it back.
  const idle = () => page.waitForFunction(() => {
    const snap = globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot();
    return snap.visible && !snap.busy && snap.result?.course;
  }, null, { timeout: 60000 });
  await idle();
  await panel.locator('[data-course-action="edit"]').click();
  const laps = Number(await panel.locator('[data-course-field="laps"]').inputValue());
  await panel.locator('[data-course-field="laps"]').fill(String(laps + 1));
  await panel.locator('[data-course-field="laps"]').dispatchEvent('change');
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot().undoDepth === 1, null, { timeout: 60000 });
  await idle();
  const moreLaps = await page.evaluate(() => globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot());
  assert.equal(moreLaps.error, '');
  assert.equal(moreLaps.draft.laps, laps + 1);
  assert.ok(moreLaps.result.visits.length > opened.result.visits.length, JSON.stringify(moreLaps.result.visits.map((v) => v.id)));
  await shot(page, 'course-panel-editing', '#coursePanel');
  await panel.locator('[data-course-action="undo"]').click();
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot().redoDepth === 1, null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.trackWindow.courseHost.panel.getSnapshot().draft.laps), laps);
  await panel.locator('[data-popup-close="coursePanel"]').click();

  // The applied course was stored with the saved copies: closed and opened again, both boats have it.
  const reopened = await page.evaluate(async () => {
    const { session: s, library } = globalThis.__TW_APP__;
    const names = s.getOpenLogIds().map((id) => library.catalog.findByLogId(id)?.cacheEntryName);
    await library.closeRuntime.closeLogIds(s.getOpenLogIds());
    const leftOpen = s.getOpenLogIds().length;
    const records = library.catalog.list().filter((r) => names.includes(r.cacheEntryName));
    await library.openRuntime.openTargets(records);
    return { names: names.filter(Boolean).length, leftOpen };
  });
  assert.deepEqual(reopened, { names: 2, leftOpen: 0 });
  await page.waitForFunction(() => globalThis.__TW_APP__.session.getOpenLogIds().length === 2, null, { timeout: 90000 });
  const restored = await page.evaluate(() => globalThis.__TW_APP__.session.getOpenLogIds()
    .map((id) => globalThis.__TW_APP__.session.logStore.getMeta(id)?.courseCorrections?.family ?? null));
  assert.deepEqual(restored, ['ww-lw', 'ww-lw']);

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
