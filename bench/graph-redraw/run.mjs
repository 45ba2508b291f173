// Graph window redraw in headless Chromium: 16 panes × 10 logs (80,000 points) drawn by the
// window's renderer against a baseline that strokes the same points as one path per pane, and a
// fast redraw (the 12,000-point interactive budget) against the full one; a repaint of the same
// frame over the worker's series bitmap is reported beside them.
// node bench/graph-redraw/run.mjs [--rounds=N]
import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';

const rounds = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=15').split('=')[1]);
const server = await startStaticServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.origin ?? server.url);
  const result = await page.evaluate(async (n) => {
    const { drawGraph, graphSeriesJob } = await import('/js/windows/graph/graph-render.js');
    const { strokeGraphSeriesJob } = await import('/js/windows/graph/graph-worker-bridge.js');
    const W = 1200;
    const H = 1600;
    const canvas = document.createElement('canvas');
    canvas.width = W;
    canvas.height = H;
    document.body.append(canvas);
    const ctx = canvas.getContext('2d');
    const colors = ['#FF2222', '#0000FF', '#22AA22', '#F5FBFF', '#FFA500', '#00BFFF', '#DD00DD', '#8B4513', '#808080', '#6200EE'];
    const make = (perLine) => {
      const logs = colors.map((color, i) => ({ logId: `log${i}`, color, fleetRole: 'normal', fleetRoleOrder: i, teamLabel: `T${i}` }));
      const panes = [];
      for (let p = 0; p < 16; p += 1) {
        const lines = new Map();
        for (const log of logs) {
          const points = [];
          for (let k = 0; k < perLine; k += 1) {
            const t = (k / perLine) * 3600000;
            points.push({ t, v: 10 + 5 * Math.sin(k / 37 + p + Number(log.logId.slice(3))) + Math.sin(k * 1.7) });
          }
          lines.set(log.logId, { ...log, segments: [points] });
        }
        panes.push({ key: `m${p}`, label: `Metric ${p}`, units: 'kn', digits: 1, isBearing: false, ticks: [5, 10, 15], minimum: 3, maximum: 17, lines });
      }
      return { state: { kind: 'ready' }, timeDomain: { startMs: 0, endMs: 3600000 }, logs, panes, drawOrder: logs.map((l) => l.logId), legChangeMarkers: [], maneuverMarkers: [], startEventMarkers: [], pointCount: perLine * 160 };
    };
    const full = make(500);
    const fast = make(75);
    const flush = () => ctx.getImageData(0, 0, 1, 1);
    const baseline = () => {
      ctx.fillStyle = '#0F1720';
      ctx.fillRect(0, 0, W, H);
      const paneH = (H - 52 - 150) / 16;
      full.panes.forEach((pane, i) => {
        const top = 22 + i * (paneH + 10);
        ctx.beginPath();
        for (const line of pane.lines.values()) {
          const seg = line.segments[0];
          ctx.moveTo(8 + (seg[0].t / 3600000) * (W - 16), top + paneH - 4 - ((seg[0].v - 3) / 14) * (paneH - 12));
          for (const pt of seg) ctx.lineTo(8 + (pt.t / 3600000) * (W - 16), top + paneH - 4 - ((pt.v - 3) / 14) * (paneH - 12));
        }
        ctx.strokeStyle = '#FF2222';
        ctx.lineWidth = 1.6;
        ctx.stroke();
      });
      flush();
    };
    const median = (fn) => {
      const times = [];
      for (let r = 0; r < n; r += 1) {
        const t0 = performance.now();
        fn();
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return times[Math.floor(times.length / 2)];
    };
    const opts = { width: W, height: H, overlays: {} };
    median(baseline);
    const base = median(baseline);
    const fullMs = median(() => { drawGraph(ctx, full, opts); flush(); });
    const fastMs = median(() => { drawGraph(ctx, fast, { ...opts, fast: true }); flush(); });
    // A repaint of the same frame (hover, drag) over the series bitmap that the worker draws.
    const off = new OffscreenCanvas(W, H);
    strokeGraphSeriesJob(off.getContext('2d'), graphSeriesJob(full, opts));
    const bitmap = off.transferToImageBitmap();
    const repaintMs = median(() => { drawGraph(ctx, full, { ...opts, hoverX: W / 2, seriesBitmap: { bitmap, ratio: 1 } }); flush(); });
    return { base, fullMs, fastMs, repaintMs };
  }, rounds);
  const ratio = result.fullMs / result.base;
  const fastRatio = result.fastMs / result.fullMs;
  console.log(`graph redraw 16 panes x 10 logs (80000 points), median of ${rounds}`);
  console.log(`  baseline one path per pane  ${result.base.toFixed(2)} ms`);
  console.log(`  window renderer (full)      ${result.fullMs.toFixed(2)} ms  ratio ${ratio.toFixed(2)} (target <= 3)`);
  console.log(`  window renderer (fast)      ${result.fastMs.toFixed(2)} ms  ratio ${fastRatio.toFixed(2)} of full (target <= 0.3)`);
  console.log(`  repaint over series bitmap  ${result.repaintMs.toFixed(2)} ms  ratio ${(result.repaintMs / result.fullMs).toFixed(2)} of full`);
} finally {
  await browser.close();
  await server.close?.();
}
