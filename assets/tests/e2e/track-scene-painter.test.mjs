// The track scene painter in Chromium against `tillerwise-beta --serve`: three real NMEA logs are
// dropped and opened as a new user would, the page's session layer prepares the packed track
// window payload, and the painter draws it on a canvas at wind 0 and 225: tracks, boats, labels.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { importAndOpenLogs, openMainWindow } from './support/library-page.mjs';
import { startServedApp, keepRequestsOnLoopback } from './support/harness.mjs';
import { decodePng } from './support/png-colours.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];
const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/track-scene-painter');
const DIALOGS = { timeout: 120000, shots: SHOTS };
const WIDTH = 900;
const HEIGHT = 640;

let app;
before(async () => {
  app = await startServedApp('track-paint', { shots: SHOTS });
});
after(() => app?.stop());

// Prepares the payload through the session layer, decodes it with the envelope readers and paints
// it on a canvas of its own above the page; returns what the painter reported.
function paintInPage(page, { windAngleDeg, settings, timeWindowFraction, zoom = 1, transient = false }) {
  return page.evaluate(async ({ width, height, windAngleDeg, settings, timeWindowFraction, zoom, transient }) => {
    const { readTrackPayloadEnvelope, trackEnvelopeColumn } = await import('./js/shared/core-payload-envelope.js');
    const { countedRowsFrom } = await import('./js/services/track-scene/core-payload.js');
    const { createTrackWindowCoreScenePainter } = await import('./js/services/track-scene/core-scene-painter.js');
    const { TillerwiseBoatColorPolicy: policy } = await import('./js/shared/boat-color-policy.js');
    const session = globalThis.__TW_APP__.session;
    // The time slider's selection is the window of the payload.
    globalThis.__TW_APP__.timeSlider.getView().setPercents(0, 100 * timeWindowFraction, 'test:track-paint');
    await new Promise((done) => setTimeout(done, 300));
    const domain = session.getOpenTimeDomain();
    const timeWindow = { fromTsMs: domain.fromTs, toTsMs: domain.fromTs + (domain.toTs - domain.fromTs) * timeWindowFraction };
    const request = {
      contractName: 'TillerwiseTrackWindowRequest', contractVersion: 4, purpose: 'settled', generation: 1,
      visibleLogIds: [], sourceRangeScope: 'filtered', viewport: { widthPx: width, heightPx: height, scaleFactor: 1 },
      timeWindow, valueMetricKey: 'sog', colorMetricKey: 'sog', windAngleDeg, speedUnit: 'kn', bearingReference: 'true',
      settings: { ...settings, showMap: false }, viewState: { mode: 'auto', zoom },
    };
    // The logs' planar positions in the session's common frame.
    const logHandles = [];
    for (const id of session.getOpenLogIds()) logHandles.push(Number(await session.host.logHandleForId(id)));
    await session.host.applyMutation({ contractName: 'TillerwiseCoreSessionMutationRequest', contractVersion: 1, command: 'reconcileProjection',
      key: '', logHandles });
    const read = () => session.host.prepareTrackWindowPayloadPacked(request);
    const envelope = readTrackPayloadEnvelope(await (session.model?.coordinator ? session.model.coordinator.runConsistentRead(read) : read()));
    const TYPES = { float32: Float32Array, float64: Float64Array, int32: Int32Array, uint32: Uint32Array, uint8: Uint8Array };
    const view = (d, name) => trackEnvelopeColumn(envelope, d.bytes.offset, d.length, TYPES[d.type], name);
    const payload = envelope.metadata;
    payload.logs.forEach((log, i) => log.lods.forEach((level, k) => {
      for (const [key, d] of Object.entries(level.columns)) level.columns[key] = view(d, `${i}.${k}.${key}`);
      // A level at its log's own times reads them from the store, as the page's decoder does.
      const from = level.logTimeFromRow;
      if (from != null) level.columns.ts = session.logStore.get(log.identity.logId).columns.ts.subarray(from, from + level.pointCount);
      // Rows that count on from the first are the page's counted rows, as the decoder reads them.
      if (level.sourceIndexFromRow != null) level.columns.sourceIndex = countedRowsFrom(level.sourceIndexFromRow, level.pointCount);
      if (level.bounds) for (const key of ['minX', 'maxX', 'minY', 'maxY', 'finiteCount']) level.bounds[key] = view(level.bounds[key], `${i}.${k}.${key}`);
    }));
    let canvas = document.getElementById('trackPaintProbe');
    if (!canvas) {
      canvas = document.createElement('canvas');
      canvas.id = 'trackPaintProbe';
      Object.assign(canvas.style, { position: 'fixed', left: '0', top: '0', width: `${width}px`, height: `${height}px`, zIndex: '2147483647' });
      document.body.append(canvas);
    }
    const painter = createTrackWindowCoreScenePainter({
      canvas, getSeaColor: () => policy.backgrounds.trackSea,
      resolveLogColor: (identity, index) => policy.palette[(Number.isInteger(identity.colorSlot) ? identity.colorSlot : index) % policy.palette.length],
    });
    const output = painter.paint(payload, { transient });
    globalThis.__trackPaintProbePayload = payload;
    return {
      logs: payload.logs.map((log) => ({ id: log.identity.logId, team: log.identity.teamName, label: log.identity.teamNameAbbreviation,
        points: log.selectedSourcePointCount, slot: log.identity.colorSlot })),
      timeWindow: payload.timeWindow,
      labels: payload.overlays.labels.map((l) => l.label),
      anchors: output.anchors.map((a) => (a ? [a.x, a.y, a.cogDeg] : null)),
      projection: { ppm: output.projection.pixelsPerMeter, width: output.projection.width, windDeg: output.projection.windDeg },
      payloadPpm: payload.camera.pixelsPerMeter,
      lod: output.diagnostics.lodNumber, wind: payload.windAngleDeg,
      legend: canvas.__twExportLegend,
    };
  }, { width: WIDTH, height: HEIGHT, windAngleDeg, settings, timeWindowFraction, zoom, transient });
}

function colourCount(png) {
  const seen = new Set();
  for (let y = 0; y < png.height; y += 2) for (let x = 0; x < png.width; x += 2) seen.add(png.rgb(x, y));
  return seen.size;
}

test('three real logs painted from the packed payload: tracks, boats and labels at wind 0 and 225', async () => {
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  const foreign = [];
  await keepRequestsOnLoopback(page.context(), foreign);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), DIALOGS);
  await page.waitForSelector('.time-slider-track', { timeout: 30000 });

  const shots = [];
  for (const [name, windAngleDeg, settings, fraction, zoom = 1, transient = false] of [
    ['wind-0', 0, {}, 1],
    ['wind-225', 225, {}, 1],
    ['wind-0-half-window', 0, { showValues: true, teamNameMode: 'full', boatRotationMode: 'both', lineThickness: 3 }, 0.5],
    ['zoomed-percentile', 0, { percentileColoringEnabled: true, showSegmentWinners: true, showValuesAlongTrack: true,
      valuesAlongTrackDensityPercent: 20, showDistanceLines: false, overlayTextScale: 1.2 }, 1, 6],
    // While the time is dragged the auto camera follows the tracks inside the window.
    ['half-window-transient', 0, {}, 0.5, 1, true],
  ]) {
    const painted = await paintInPage(page, { windAngleDeg, settings, timeWindowFraction: fraction, zoom, transient });
    assert.equal(painted.logs.length, 3, JSON.stringify(painted.logs));
    // The whole time line shows all three logs; its first half only the 2008 race.
    const shown = painted.logs.filter((log) => log.points > 0).length;
    assert.equal(shown, fraction === 1 ? 3 : 1, JSON.stringify(painted.logs));
    assert.equal(painted.wind, windAngleDeg);
    // Every boat has a position: a log outside the window stands at its nearest end, as the core places it.
    assert.equal(painted.anchors.filter(Boolean).length, 3, JSON.stringify(painted.anchors));
    assert.equal(painted.legend.length, settings.teamNameMode === 'full' ? 0 : 3);
    const png = decodePng(await page.locator('#trackPaintProbe').screenshot({ path: join(SHOTS, `${name}.png`) }));
    assert.ok(colourCount(png) > 20, `${name}: the picture has too few colours`);
    shots.push({ name, painted });
  }
  // The dragged frame is fitted to the one track in its window, closer than the settled frame of all three.
  const dragged = shots.find((s) => s.name === 'half-window-transient').painted;
  assert.ok(dragged.projection.ppm > dragged.payloadPpm, JSON.stringify(dragged.projection));
  // Turning the wind turns the frame: the boats' positions differ between 0 and 225.
  assert.notDeepEqual(shots[0].painted.anchors, shots[1].painted.anchors);

  // Time drags on one painter: the tracks are drawn once into a retained layer and copied while the
  // cut tracks stay the same. Every frame matches the frame of a painter that draws them directly,
  // and a window met again after another one shows its own tracks, not the other's.
  const drags = await page.evaluate(async ({ width, height }) => {
    const { createTrackWindowCoreScenePainter } = await import('./js/services/track-scene/core-scene-painter.js');
    const { TillerwiseBoatColorPolicy: policy } = await import('./js/shared/boat-color-policy.js');
    const payload = globalThis.__trackPaintProbePayload;
    const make = (createLayerCanvas) => {
      const canvas = document.createElement('canvas');
      return { canvas, painter: createTrackWindowCoreScenePainter({ canvas, getSeaColor: () => policy.backgrounds.trackSea, ...(createLayerCanvas ? { createLayerCanvas } : {}),
        resolveLogColor: (identity, index) => policy.palette[(Number.isInteger(identity.colorSlot) ? identity.colorSlot : index) % policy.palette.length] }) };
    };
    const layered = make(null);
    layered.canvas.id = 'trackDragProbe';
    Object.assign(layered.canvas.style, { position: 'fixed', left: '0', top: '0', width: `${width}px`, height: `${height}px`, zIndex: '2147483647' });
    document.body.append(layered.canvas);
    const direct = make(() => null);
    // Window ends inside the one log of the payload's window (the 2008 race).
    const ts = payload.logs.find((log) => log.selectedSourcePointCount > 0).lods[0].columns.ts;
    const { fromTsMs } = payload.timeWindow;
    const at = (f) => ({ transient: true, purpose: 'interactive-time', timeWindow: { fromTsMs, toTsMs: ts[0] + (ts[ts.length - 1] - ts[0]) * f } });
    const pixels = ({ canvas }) => canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const compare = (a, b) => {
      let differing = 0;
      let largest = 0;
      for (let i = 0; i < a.length; i += 1) {
        const d = Math.abs(a[i] - b[i]);
        if (d > 0) differing += 1;
        largest = Math.max(largest, d);
      }
      return { differing, largest };
    };
    // With progress lines the tracks alone are retained; without them background, grid and tracks.
    const noLines = { ...payload, settings: { ...payload.settings, showDistanceLines: false } };
    const frames = [];
    for (const [f, drawn] of [[0.3, payload], [0.3, payload], [0.6, payload], [0.3, payload], [0.3, payload], [0.3, noLines], [0.3, noLines], [0.6, noLines]]) {
      const out = layered.painter.paint(drawn, at(f));
      direct.painter.paint(drawn, at(f));
      frames.push({ f, reused: out.diagnostics.trackLayerReused, mode: out.diagnostics.trackLayerMode, pixels: pixels(layered),
        direct: compare(pixels(layered), pixels(direct)) });
    }
    // The window's end, then its start, dragged back and forth over the 2008 race with a camera that
    // stays put (an automatic one follows the tracks of each window): every frame after the first
    // draws again only what the stretches between it and the frame before reach, and each matches the
    // whole redraw of a painter without layers.
    const [first, last] = [ts[0], ts[ts.length - 1]];
    const between = (f, from = fromTsMs) => ({ transient: true, purpose: 'interactive-time', timeWindow: { fromTsMs: from, toTsMs: first + (last - first) * f } });
    const still = { ...payload, camera: { ...payload.camera, mode: 'manual' } };
    const ends = {};
    // Short moves of the end, back then on, draw each boat from its kept base.
    const short = {};
    for (const [name, drawn] of [['tracks', still], ['base', { ...still, settings: { ...still.settings, showDistanceLines: false } }]]) {
      const steps = [1, 0.97, 0.93, 0.9, 0.71, 0.7, 0.52, 0.5, 0.31, 0.3, 0.12, 0.4, 0.75, 0.99].map((f) => between(f));
      steps.push(between(0.6, first + (last - first) * 0.2), between(0.6, first + (last - first) * 0.25));
      const shortSteps = [...Array.from({ length: 61 }, (_, k) => 0.6 - 0.001 * k), ...Array.from({ length: 20 }, (_, k) => 0.541 + 0.001 * k)].map((f) => between(f, first + (last - first) * 0.25));
      for (const [into, list] of [[ends, steps], [short, shortSteps]]) {
        const moved = make(null);
        const whole = make(() => null);
        into[name] = list.map((options) => {
          const out = moved.painter.paint(drawn, options);
          whole.painter.paint(drawn, options);
          return { cells: out.diagnostics.trackCellsRedrawn ?? 0, based: out.diagnostics.trackBasedBoats ?? 0, mode: out.diagnostics.trackLayerMode,
            ...compare(pixels(moved), pixels(whole)) };
        });
      }
    }
    return {
      ends, short,
      size: [layered.canvas.width, layered.canvas.height, width, height],
      frames: frames.map(({ f, reused, mode, direct: d }) => ({ f, reused, mode, ...d })),
      againstFirst: frames.slice(0, 5).map((frame) => compare(frame.pixels, frames[0].pixels).differing),
    };
  }, { width: WIDTH, height: HEIGHT });
  assert.deepEqual(drags.frames.map((f) => f.reused), [false, true, false, false, true, false, true, false], JSON.stringify(drags));
  assert.deepEqual(drags.frames.map((f) => f.mode), [...Array(5).fill('tracks'), ...Array(3).fill('base')], JSON.stringify(drags));
  for (const frame of drags.frames) assert.ok(frame.largest <= 2, JSON.stringify(drags.frames));
  const [, same, other, back, backAgain] = drags.againstFirst;
  assert.deepEqual([same, back, backAgain], [0, 0, 0], JSON.stringify(drags.againstFirst));
  assert.ok(other > 1000, JSON.stringify(drags.againstFirst));
  const dragShot = decodePng(await page.locator('#trackDragProbe').screenshot({ path: join(SHOTS, 'drag-retained-layer.png') }));
  assert.ok(colourCount(dragShot) > 20, 'the dragged frame has too few colours');

  for (const [mode, frames] of Object.entries(drags.ends)) {
    const report = JSON.stringify(frames);
    assert.ok(frames.every((f) => f.mode === mode), report);
    assert.equal(frames[0].cells, 0, report);
    assert.ok(frames.slice(1).every((f) => f.cells > 0), report);
    // Strokes cut by the redrawn cells are antialiased a little differently (at most 8 of 255 here).
    for (const frame of frames) assert.ok(frame.largest <= 10, report);
  }
  for (const frames of Object.values(drags.short)) {
    const report = JSON.stringify(frames);
    assert.ok(frames.slice(1).every((f) => f.based > 0), report);
    for (const frame of frames) assert.ok(frame.largest <= 10, report);
  }
  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
});
