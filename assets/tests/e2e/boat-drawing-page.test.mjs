// The shared boat drawing modules and the track painter in Chromium: boat-coloured HTML takes the
// readability style against the colour under it, and the painter's bootstrap source paints the
// same payload in a module worker on an offscreen canvas as on the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';

const env = useBrowserAndServer();

test('boat-coloured cells, swatches and SVG strokes take the readability style of their background', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const result = await page.evaluate(async () => {
    // A readability interface that outlines blue on dark backgrounds.
    globalThis.TillerwiseBoatReadability = {
      palette: [{ brand: '#0000FF', dark: '#3344FF' }],
      style: ({ color, background, kind }) => {
        const dark = /^#(0|1|2)/i.test(background);
        return { fill: dark ? '#3344FF' : '#0000FF', outline: dark ? '#FFFFFF' : null, outlineWidth: 0.8, outlineOpacity: 0.65, kind, color };
      },
    };
    const { applyBoatColorHtml, commitBoatColorHtml } = await import('/js/shared/render/boat-readability-renderer.js');
    const host = document.createElement('div');
    document.body.append(host);
    commitBoatColorHtml(host, `
      <table style="background:#101820"><tr><td id="dark" style="color:#0000FF">IRN</td></tr></table>
      <p id="light" style="color:#0000FF">Light</p>
      <table style="background:#FFFFFF"><tr><td id="tinted" style="color:#0000FF;background:#2A1010">W</td></tr></table>
      <div style="background:#101820"><span id="swatch" style="background-color:#0000FF;display:inline-block;width:8px;height:8px"></span></div>
      <svg style="background:#101820"><line id="line" x1="0" y1="0" x2="10" y2="10" stroke="#0000FF" stroke-width="2"></line></svg>`);
    // A second pass replaces the edge copy of the stroke instead of adding one.
    applyBoatColorHtml(host);
    const style = (id) => getComputedStyle(document.getElementById(id));
    return {
      dark: [style('dark').color, style('dark').webkitTextStrokeWidth], light: [style('light').color, style('light').webkitTextStrokeWidth],
      tinted: [style('tinted').color, style('tinted').webkitTextStrokeWidth],
      swatch: style('swatch').backgroundColor,
      edges: document.querySelectorAll('[data-boat-readability-edge]').length,
      line: document.getElementById('line').getAttribute('stroke'),
    };
  });
  assert.deepEqual(result.dark, ['rgb(51, 68, 255)', '0.8px']);
  assert.deepEqual(result.light, ['rgb(0, 0, 255)', '0px']);
  // A cell's own tint is what its text is read against, not the light table around it.
  assert.deepEqual(result.tinted, ['rgb(51, 68, 255)', '0.8px']);
  assert.equal(result.swatch, 'rgb(51, 68, 255)');
  assert.equal(result.line, '#3344FF');
  assert.equal(result.edges, 1);
  assert.deepEqual(errors, []);
});

test('the painter bootstrap source paints in a module worker as on the page', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const result = await page.evaluate(async () => {
    const { getTrackWindowCoreScenePainterBootstrapSource } = await import('/js/services/track-scene/core-scene-painter.js');
    const fixture = `
      const n = 200;
      const col = (T, f) => T.from({ length: n }, (_, i) => f(i));
      const level = { lod: 0, epsilonMeters: 0, pointCount: n, columns: { x: col(Float32Array, (i) => i - 100), y: col(Float32Array, (i) => 40 * Math.sin(i / 20)),
        ts: col(Float64Array, (i) => i * 1000), sourceIndex: col(Int32Array, (i) => i), cog: col(Float32Array, () => 90),
        heading: col(Float32Array, () => 90), value: col(Float32Array, () => 5), colorRank: col(Uint8Array, () => 255) },
        runs: [{ pointOffset: 0, pointCount: n, sourceStartIndex: 0, sourceEndIndex: n - 1 }], selectedRuns: [{ pointOffset: 0, pointCount: n, sourceStartIndex: 0, sourceEndIndex: n - 1 }] };
      const payload = { purpose: 'settled', windAngleDeg: 0, viewport: { widthPx: 240, heightPx: 160, scaleFactor: 1 }, timeWindow: { fromTsMs: 0, toTsMs: 150000 },
        settings: { showBoatShapes: true, showValues: true, lineThickness: 2 }, camera: { mode: 'auto', centerXM: 0, centerYM: 0, pixelsPerMeter: 1,
        visibleBounds: { minX: -120, maxX: 120, minY: -80, maxY: 80 } }, grid: { stepMeters: 50, stepLabel: '50 m', firstXM: -150, lastXM: 150, firstYM: -100, lastYM: 100 },
        logs: [{ identity: { logId: 'a', teamName: 'Alpha' }, lods: [level] }], overlays: { labels: [{ logIndex: 0, label: 'ALP' }] } };`;
    const paintOn = `(canvas) => createTrackWindowCoreScenePainter({ canvas, resolveLogColor: () => '#ff2222' }).paint(payload, {})`;
    const worker = new Worker(URL.createObjectURL(new Blob([`${getTrackWindowCoreScenePainterBootstrapSource()}
      import { createTrackWindowCoreScenePainter } from ${JSON.stringify(new URL('/js/services/track-scene/core-scene-painter.js', location.href).href)};
      ${fixture}
      const canvas = new OffscreenCanvas(240, 160);
      const output = (${paintOn})(canvas);
      const bitmap = canvas.transferToImageBitmap();
      postMessage({ bitmap, x: output.anchors[0].x }, [bitmap]);`], { type: 'text/javascript' })), { type: 'module' });
    const fromWorker = await new Promise((done, fail) => {
      worker.onmessage = (event) => done(event.data);
      worker.onerror = (event) => fail(new Error(event.message));
    });
    const { createTrackWindowCoreScenePainter } = await import('/js/services/track-scene/core-scene-painter.js');
    const pixels = (draw) => {
      const canvas = document.createElement('canvas');
      canvas.width = 240;
      canvas.height = 160;
      draw(canvas);
      return canvas.getContext('2d').getImageData(0, 0, 240, 160).data;
    };
    const onPage = pixels((canvas) => new Function('createTrackWindowCoreScenePainter', `${fixture}; return (${paintOn})`)(createTrackWindowCoreScenePainter)(canvas));
    const inWorker = pixels((canvas) => canvas.getContext('2d').drawImage(fromWorker.bitmap, 0, 0));
    let differing = 0;
    const colours = new Set();
    for (let i = 0; i < onPage.length; i += 4) {
      if (Math.abs(onPage[i] - inWorker[i]) > 8 || Math.abs(onPage[i + 1] - inWorker[i + 1]) > 8 || Math.abs(onPage[i + 2] - inWorker[i + 2]) > 8) differing += 1;
      colours.add(`${onPage[i]},${onPage[i + 1]},${onPage[i + 2]}`);
    }
    worker.terminate();
    return { x: fromWorker.x, differing, colours: colours.size, total: onPage.length / 4 };
  });
  assert.equal(result.x, 50);
  assert.ok(result.colours > 5, `only ${result.colours} colours`);
  // Text rasterises slightly differently off the main thread; the rest is the same picture.
  assert.ok(result.differing < result.total * 0.02, `${result.differing} of ${result.total} pixels differ`);
  assert.deepEqual(errors, []);
});
