// Polar and XY window painting in headless Chromium:
//   polar_frame    a settled polar frame of 60,000 dots (the dots raster built anew) against filling
//                  60,000 rectangles of 3 × 3 pixels (target at most 3);
//   wind_preview   a wind-preview frame (the last picture turned, half-scale raster kept) against a
//                  settled frame (target at most 0.2);
//   xy_heatmap     the XY heat map repainted as the window paints it, on its layer canvas of the grid's
//                  size that the page scales over the plot (its grid image kept), against putting one
//                  ImageData of the grid's size (224 × 192) (target at most 2); the first paint of a new
//                  grid (its image built) is reported beside it as xy_heatmap_first, and the shared
//                  painter's scaled draw into a plot of 700 × 600 (the polar window's road) as
//                  xy_heatmap_scaled.
// Small operations are timed in batches of 50.
// Medians over the rounds. node bench/polar-xy-paint/run.mjs [--rounds=N]
import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';

const rounds = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=21').split('=')[1]);
const server = await startStaticServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.origin ?? server.url);
  const result = await page.evaluate(async (n) => {
    const { drawPolarPreparedScene } = await import('/js/windows/polar/polar-render.js');
    const { drawHeatmapGrid, paintHeatmapLayer } = await import('/js/shared/render/heatmap-utils.js');
    const W = 800;
    const H = 800;
    const canvas = document.createElement('canvas');
    canvas.width = W;
    canvas.height = H;
    document.body.append(canvas);
    const ctx = canvas.getContext('2d');
    const flush = () => ctx.getImageData(0, 0, 1, 1);
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const time = (fn) => {
      const t0 = performance.now();
      fn();
      flush();
      return performance.now() - t0;
    };
    // 60,000 samples of six boats spread over the plot.
    const N = 60000;
    const layer = { angle: new Float32Array(N), speed: new Float32Array(N), color: new Uint16Array(N), emphasis: new Uint8Array(N) };
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (let i = 0; i < N; i += 1) {
      layer.angle[i] = random() * 360 - 180;
      layer.speed[i] = 2 + random() * 12;
      layer.color[i] = i % 6;
    }
    const prepared = {
      plotLeft: 0, plotTop: 0, plotSize: W, cx: W / 2, cy: H / 2, maxR: W / 2 - 32, topScale: 16, ringValues: [4, 8, 12, 16], ringValuesKn: [4, 8, 12, 16],
      ringStep: 4, windAngleDeg: 0, rotationPerDegree: -1, pointCount: N, pointLayer: layer,
      seriesColors: ['#FF2222', '#0000FF', '#22AA22', '#FFA500', '#00BFFF', '#DD00DD'], targetSamples: [], heatmap: null,
    };
    const frame = (raster, extra = {}) => ({
      width: W, height: H, dpr: 1, surface: 'dark', dotSizePx: 3.2, dotAlpha: 0.32, angleLabel: 'ATW', unitLabel: 'kn', unitPerKnot: 1, windAngleDeg: 0,
      swdDeg: null, filterSnapshot: { filters: [] }, fast: false, rotationDeg: 0, raster,
      makeCanvas: (w, h) => {
        const c = document.createElement('canvas');
        c.width = w;
        c.height = h;
        return c;
      }, documentRef: document, ...extra,
    });
    const settled = () => drawPolarPreparedScene(ctx, prepared, frame({ prepared: null, key: null, canvas: null }));
    const rects = () => {
      ctx.fillStyle = '#0F1720';
      ctx.fillRect(0, 0, W, H);
      ctx.globalAlpha = 0.32;
      for (let i = 0; i < N; i += 1) {
        const r = (layer.speed[i] / 16) * prepared.maxR;
        const a = (layer.angle[i] * Math.PI) / 180;
        ctx.fillStyle = prepared.seriesColors[layer.color[i]];
        ctx.fillRect(prepared.cx + r * Math.sin(a) - 1.5, prepared.cy - r * Math.cos(a) - 1.5, 3, 3);
      }
      ctx.globalAlpha = 1;
    };
    const previewCache = { prepared: null, key: null, canvas: null };
    let wind = 0;
    const preview = () => {
      wind = (wind + 3) % 360;
      drawPolarPreparedScene(ctx, prepared, frame(previewCache, { fast: true, rotationDeg: -wind, windAngleDeg: wind }));
    };
    // XY heat map of the grid size, painted into a plot of 700 × 600.
    const GW = 224;
    const GH = 192;
    const density = new Float32Array(GW * GH);
    for (let i = 0; i < density.length; i += 1) density[i] = random() < 0.4 ? random() : 0;
    const grid = { width: GW, height: GH, density, maxDensity: 1 };
    const style = { baseColor: '#2ADAFF', baseAlpha: 220, dotAlpha: 0.4, surface: 'dark' };
    const plot = { x: 50, y: 50, width: 700, height: 600 };
    const BATCH = 50;
    const batch = (fn) => () => { for (let k = 0; k < BATCH; k += 1) fn(); };
    const heatLayer = document.createElement('canvas');
    heatLayer.style.cssText = `position:absolute;left:${plot.x}px;top:${plot.y}px;width:${plot.width}px;height:${plot.height}px`;
    document.body.append(heatLayer);
    const layerFlush = () => heatLayer.getContext('2d').getImageData(0, 0, 1, 1);
    const heat = batch(() => paintHeatmapLayer(heatLayer, grid, style));
    const heatFirst = batch(() => paintHeatmapLayer(heatLayer, { ...grid }, style));
    const heatScaled = batch(() => drawHeatmapGrid(ctx, grid, style, plot));
    const image = new ImageData(GW, GH);
    for (let i = 0; i < image.data.length; i += 4) image.data[i + 3] = 200;
    const put = batch(() => ctx.putImageData(image, 50, 50));
    const samples = { settled: [], rects: [], preview: [], heat: [], heatFirst: [], heatScaled: [], put: [] };
    const timeLayer = (fn) => {
      const t0 = performance.now();
      fn();
      layerFlush();
      return performance.now() - t0;
    };
    for (let i = 0; i < 3; i += 1) {
      settled();
      rects();
      preview();
      heat();
      heatFirst();
      heatScaled();
      put();
    }
    for (let r = 0; r < n; r += 1) {
      samples.settled.push(time(settled));
      samples.rects.push(time(rects));
      samples.preview.push(time(preview));
      samples.heat.push(timeLayer(heat) / BATCH);
      samples.heatFirst.push(timeLayer(heatFirst) / BATCH);
      samples.heatScaled.push(time(heatScaled) / BATCH);
      samples.put.push(time(put) / BATCH);
    }
    const m = Object.fromEntries(Object.entries(samples).map(([k, v]) => [k, median(v)]));
    return { ms: m, polar_frame: m.settled / m.rects, wind_preview: m.preview / m.settled, xy_heatmap: m.heat / m.put, xy_heatmap_first: m.heatFirst / m.put, xy_heatmap_scaled: m.heatScaled / m.put };
  }, rounds);
  const f = (x) => x.toFixed(3);
  console.log(`polar settled frame ${f(result.ms.settled)} ms, 60,000 rects ${f(result.ms.rects)} ms: polar_frame ${f(result.polar_frame)} (target <= 3)`);
  console.log(`wind preview frame ${f(result.ms.preview)} ms: wind_preview ${f(result.wind_preview)} (target <= 0.2)`);
  console.log(`xy heat map repaint ${f(result.ms.heat)} ms, one putImageData ${f(result.ms.put)} ms: xy_heatmap ${f(result.xy_heatmap)} (target <= 2)`);
  console.log(`xy heat map first paint ${f(result.ms.heatFirst)} ms: xy_heatmap_first ${f(result.xy_heatmap_first)}`);
  console.log(`shared painter scaled into 700 × 600 ${f(result.ms.heatScaled)} ms: xy_heatmap_scaled ${f(result.xy_heatmap_scaled)}`);
} finally {
  await browser.close();
  await server.stop?.();
  server.close?.();
}
