// The track picture of a report: its failure statuses, the ready test of the frame on screen, and
// the window's colour configuration put back whatever the outcome.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createTrackNewReportExportController } from '../../js/windows/track-new/report-export-controller.js';

function fakeCanvas(name = 'canvas', width = 40, height = 30) {
  const ops = [];
  const context = new Proxy({ ops, measureText: (t) => ({ width: String(t).length * 7 }) }, {
    get: (target, key) => (key in target ? target[key] : (...args) => ops.push([key, ...args])),
    set: (target, key, value) => { target[key] = value; ops.push(['set', key, value]); return true; },
  });
  return { name, width, height, clientWidth: width, clientHeight: height, getContext: () => context, ops };
}
const documentRef = { createElement: () => fakeCanvas('made') };

function setup({ controller = {}, encoder = async (picture) => ({ picture }), range = null } = {}) {
  let colorState = { enabled: false, metricKey: 'bsp', palette: 'green_red' };
  const commits = [];
  const trackCanvas = fakeCanvas('track');
  const deps = {
    documentRef,
    elements: { trackNewCanvasEl: trackCanvas },
    state: { getSelectedTimeRange: () => range, getTrackNewColorState: () => colorState, setTrackNewColorState: (s) => { commits.push(s); colorState = s; } },
    runtimes: { getTrackNewController: () => controller },
    actions: { buildExportBlobWithHeader: encoder, waitForUiFrames: async () => {} },
  };
  return { exporter: createTrackNewReportExportController(deps), commits, getColor: () => colorState, trackCanvas, deps };
}

test('failures: missing document, encoder, canvas, renderer and the slow-frame rules give their messages', async () => {
  const cases = [
    [{ documentRef: null }, 'plain', {}, 'Document unavailable'],
    [{ actions: {} }, 'plain', {}, 'Track report export encoder unavailable'],
    [{ elements: {} }, 'plain', {}, 'Track canvas missing'],
    [{}, 'plain', { trackNewSnapshot: { fromTs: 1, toTs: 2 } }, 'track_new_snapshot_renderer_missing'],
    [{ controller: { renderSnapshotBitmap: async () => ({}) } }, 'plain', { trackNewSnapshot: { fromTs: 1, toTs: 2 }, snapshotOnly: true }, 'snapshot render unavailable'],
    [{ controller: { postTrackNewEvent: () => 0 } }, 'colored', { useCurrentRenderedTrack: true, currentRenderedDispatch: {}, requireSlowFrame: true }, 'track slow render dispatch failed'],
    // The forced redraw took token 5 and the last settled frame is still token 3.
    [{ controller: { postTrackNewEvent: () => 5, waitForLatestSlowFrame: async () => ({ status: 'timeout', token: 3 }) } }, 'colored',
      { useCurrentRenderedTrack: true, currentRenderedDispatch: {}, requireSlowFrame: true },
      'track slow frame not ready for colored export'],
  ];
  for (const [override, mode, options, message] of cases) {
    const { deps } = setup({ controller: override.controller ?? {} });
    const merged = { ...deps, ...('documentRef' in override ? { documentRef: override.documentRef } : {}),
      ...(override.actions ? { actions: override.actions } : {}), ...(override.elements ? { elements: override.elements } : {}) };
    const exporter = createTrackNewReportExportController(merged);
    await assert.rejects(exporter.exportBlobForReport(mode, options), (error) => error.message === message, message);
  }
});

test('a coloured export of the frame on screen: a "presented" wait result makes it ready, a timeout does not', async () => {
  const capture = fakeCanvas('capture');
  for (const [wait, readyExpected] of [[{ status: 'presented', token: 7 }, true], [{ status: 'timeout', token: 7 }, false]]) {
    const captures = [];
    const { exporter, getColor } = setup({ controller: { waitForLatestSlowFrame: async () => wait, captureForReportCanvas: () => capture } });
    const result = await exporter.exportBlobForReport('colored', { useCurrentRenderedTrack: true, allowColoredSnapshotFallback: false,
      onTrackCaptureResult: (r) => captures.push(r) });
    assert.equal(captures[0].coloredReady, readyExpected);
    // Not ready and no fallback: the picture comes from the automatic-zoom redraw (the same capture here).
    assert.equal(result.picture, capture);
    assert.deepEqual(getColor(), { enabled: false, metricKey: 'bsp', palette: 'green_red' });
  }
});

test('a coloured snapshot colours by the cleaned metric at fleet scope, a "Blue" palette is ignored, and the state comes back', async () => {
  const seen = [];
  const bitmap = { closed: false, close() { this.closed = true; } };
  const { exporter, commits, getColor } = setup({ range: { fromTs: 2000, toTs: 1000 }, controller: {
    renderSnapshotBitmap: async (options) => { seen.push(options); return { bitmap, projection: {} }; },
  } });
  const result = await exporter.exportBlobForReport('COLORED', { forceColorPalette: 'Blue', windDeg: 370 });
  assert.equal(seen[0].fromTs, 1000);
  assert.equal(seen[0].toTs, 2000);
  assert.equal(seen[0].windAngle, 10);
  assert.equal(seen[0].allowColoredSnapshot, true);
  assert.deepEqual(commits[0], { enabled: true, metricKey: 'bsp', palette: 'green_red', percentileScope: 'fleet' });
  assert.equal(bitmap.closed, true);
  assert.equal(result.picture.name, 'made');
  assert.deepEqual(getColor(), { enabled: false, metricKey: 'bsp', palette: 'green_red' });
});

test('the wind badge points up for wind 0 and right for 90', async () => {
  for (const [wind, dx, dy] of [[0, 0, -9], [90, 9, 0]]) {
    const { exporter } = setup({ controller: { captureForReportCanvas: () => fakeCanvas('capture', 200, 100) } });
    const { picture } = await exporter.exportBlobForReport('plain', { autoSnapshot: false, windDeg: wind, forceWindBadge: true });
    const lines = picture.ops.filter((op) => op[0] === 'moveTo' || op[0] === 'lineTo');
    const [, sx, sy] = lines[0];
    const [, tx, ty] = lines[1];
    assert.ok(Math.abs(tx - sx - dx) < 1e-9 && Math.abs(ty - sy - dy) < 1e-9, `wind ${wind}`);
    assert.ok(picture.ops.some((op) => op[0] === 'fillText' && op[1] === `Wind ${wind}\u00b0T`));
  }
});

test('a snapshot at a scale factor is a picture of that many pixels per logical pixel, its stamps laid out in logical pixels', async () => {
  const seen = [];
  const { exporter } = setup({ controller: { renderSnapshotBitmap: async (options) => { seen.push(options); return { bitmap: {} }; } } });
  const { picture } = await exporter.exportBlobForReport('plain', { trackNewSnapshot: { fromTs: 1, toTs: 2, width: 382, height: 384, scaleFactor: 2.6 },
    forceWindBadge: true, windDeg: 0, overlayFooterLines: ['16:08:00 \u2013 16:20:00 NZDT'] });
  assert.equal(seen[0].scaleFactor, 2.6);
  assert.deepEqual([picture.width, picture.height], [993, 998]);
  // Both stamps draw under the scale, at the right edge of the 382 x 384 logical picture.
  assert.ok(picture.ops.filter((op) => op[0] === 'setTransform' && op[1] === 2.6).length >= 1);
  const footer = picture.ops.find((op) => op[0] === 'fillText' && op[1].includes('NZDT'));
  const width = '16:08:00 \u2013 16:20:00 NZDT'.length * 7 + 16;
  assert.ok(Math.abs(footer[2] - (382 - width - 10 + 8)) < 0.5, `footer at ${footer[2]}`);
});
