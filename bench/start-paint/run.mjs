// Start window painting in headless Chromium: a start scene of 20 boats with 1,000 path points
// each (line, bias triangle, paths, hulls, labels, wind) on an 800 × 600 canvas, against stroking
// the same 20,000 points, turned into the canvas as the scene turns them, as one path:
//   start_scene   the scene over the one-path stroke (target at most 3).
// Every timed paint ends with a one-pixel read, so the raster is inside the times. Medians over
// the rounds. node bench/start-paint/run.mjs [--rounds=N]
import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';

const rounds = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=31').split('=')[1]);
const server = await startStaticServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.origin ?? server.url);
  const result = await page.evaluate(async (n) => {
    const { createAppRenderStartUtils, startSceneTransform } = await import('/js/windows/start/start-render.js');
    const W = 800;
    const H = 600;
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
    const BOATS = 20;
    const POINTS = 1000;
    const hull = [[-2.3, -7.5], [-2.3, 7.5], [-1.3, 7.5], [-1.3, -7.5]].map(([x, y]) => ({ x, y }));
    const hull2 = hull.map((p) => ({ x: -p.x, y: p.y }));
    const colours = ['#FF2222', '#0000FF', '#22AA22', '#FFA500', '#00BFFF', '#DD00DD', '#8B4513', '#FFD700', '#00CED1', '#FF69B4'];
    const series = [];
    const rows = [];
    for (let b = 0; b < BOATS; b += 1) {
      const path = [];
      for (let i = 0; i < POINTS; i += 1) {
        const t = i / (POINTS - 1);
        path.push({ x: -300 + b * 30 + 80 * t + 10 * Math.sin(t * 12 + b), y: -260 + 230 * t + 6 * Math.cos(t * 9 + b) });
      }
      const gun = path[POINTS - 1];
      const heading = 20;
      const a = heading * Math.PI / 180;
      const place = (poly) => poly.map((p) => ({ x: gun.x + p.x * Math.cos(a) + p.y * Math.sin(a), y: gun.y - p.x * Math.sin(a) + p.y * Math.cos(a) }));
      series.push({ logId: `b${b}`, color: colours[b % colours.length], path, hulls: [hull, hull2] });
      rows.push({ logId: `b${b}`, team: `Team ${b + 1}`, valueAtGun: 20 + b, gunPoint: gun, boatGeometry: { cogHulls: [place(hull), place(hull2)], headingHulls: [] } });
    }
    const payload = {
      windAngleDeg: 10, windLabel: '10°T', rows, series,
      reference: { portLocal: { x: -320, y: -20 }, starboardLocal: { x: 340, y: 30 }, reachStart: null },
      bias: null,
    };
    const settings = { showTeamNames: true, showValues: true, showDistanceLines: false, showHeadingHull: false };
    const painter = createAppRenderStartUtils();
    const scene = () => painter.drawStartWindow({ ctx, width: W, height: H, payload, settings, view: { autoFit: true } });
    const { toScreen } = startSceneTransform(payload, W, H);
    const onePath = () => {
      ctx.fillStyle = '#9EC8EA';
      ctx.fillRect(0, 0, W, H);
      ctx.beginPath();
      for (const s of series) {
        s.path.forEach((p, i) => {
          const q = toScreen(p);
          if (i === 0) ctx.moveTo(q.x, q.y); else ctx.lineTo(q.x, q.y);
        });
      }
      ctx.lineWidth = 2;
      ctx.strokeStyle = '#FF2222';
      ctx.stroke();
    };
    for (let i = 0; i < 5; i += 1) { scene(); onePath(); }
    const sceneTimes = [];
    const baseTimes = [];
    for (let r = 0; r < n; r += 1) {
      baseTimes.push(time(onePath));
      sceneTimes.push(time(scene));
    }
    return { scene: median(sceneTimes), base: median(baseTimes) };
  }, rounds);
  const ratio = result.scene / result.base;
  console.log(`start_scene ${result.scene.toFixed(3)} ms / one_path ${result.base.toFixed(3)} ms = ${ratio.toFixed(2)} (target at most 3)`);
} finally {
  await browser.close();
  await server.close();
}
