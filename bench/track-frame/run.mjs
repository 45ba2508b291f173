// Track window frames in headless Chromium: 24 boats × 4,000 points in five levels of detail
// (time-shifted copies of one synthetic course) painted through the scene runtime and the track painter, against a baseline
// that strokes the same points as one canvas path; the fast (time-scrub) repaint and the
// controller's input-to-fast-presentation time against the settled frame.
// node bench/track-frame/run.mjs [--rounds=N]
import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';

const rounds = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=20').split('=')[1]);
const server = await startStaticServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.origin ?? server.url);
  const result = await page.evaluate(async (n) => {
    const { trackPayloadFixture } = await import('/tests/unit/support/track-payload-fixture.mjs');
    const { createTrackWindowCoreScenePainter } = await import('/js/windows/track-new/core-scene-painter.js');
    const { createTrackWindowCoreSceneRuntime } = await import('/js/windows/track-new/core-scene-runtime.js');
    const { createTrackNewWindowController } = await import('/js/windows/track-new/controller.js');
    const { createTrackViewStateRuntime } = await import('/js/windows/track-new/view-state-runtime.js');
    const { createTrackFeatureSettingsRuntime } = await import('/js/windows/track-new/feature-settings-runtime.js');
    const { TillerwiseTrackFrameEventContract } = await import('/js/windows/track-new/frame-event-contract.js');
    const W = 1000;
    const H = 700;
    const BOATS = 24;
    const POINTS = 4000;
    const logs = [];
    for (let b = 0; b < BOATS; b += 1) {
      const points = [];
      for (let k = 0; k < POINTS; k += 1) {
        const t = k / POINTS;
        const zig = Math.sin(t * Math.PI * 18 + b * 0.3) * 120;
        points.push({ x: zig + b * 6 - 70, y: -300 + 600 * Math.abs(Math.sin(t * Math.PI * 2)) + b * 3, ts: 1.7e12 + b * 5000 + k * 1000,
          cog: (t * 720) % 360, heading: (t * 720) % 360, value: 5 + Math.sin(k / 50), sourceIndex: k });
      }
      const every = (k) => points.filter((_, i) => i % k === 0 || i === points.length - 1);
      logs.push({ points, coarse: [every(4), every(16), every(64), every(256)], boatAnchor: null });
    }
    const payload = trackPayloadFixture({ logs, width: W, height: H, camera: { pixelsPerMeter: 0.9, centerXM: 0, centerYM: 0 },
      settings: { showDistanceLines: false, showBoatShapes: true, showValues: true } });
    const canvas = document.createElement('canvas');
    canvas.width = W;
    canvas.height = H;
    canvas.style.width = `${W}px`;
    canvas.style.height = `${H}px`;
    document.body.append(canvas);
    const ctx = canvas.getContext('2d');
    const flush = () => ctx.getImageData(0, 0, 1, 1);
    const painter = createTrackWindowCoreScenePainter({ canvas });
    const payloadRuntime = { requestContract: { name: 'TillerwiseTrackWindowRequest', version: 4 }, prepare: async () => payload, invalidate() {} };
    const scene = createTrackWindowCoreSceneRuntime({ payloadRuntime, painter });
    const baseline = () => {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = '#0b2536';
      ctx.fillRect(0, 0, W, H);
      ctx.beginPath();
      for (const log of payload.logs) {
        const { x, y } = log.lods[0].columns;
        ctx.moveTo(W / 2 + x[0] * 0.9, H / 2 - y[0] * 0.9);
        for (let i = 1; i < x.length; i += 1) ctx.lineTo(W / 2 + x[i] * 0.9, H / 2 - y[i] * 0.9);
      }
      ctx.strokeStyle = '#49b7ff';
      ctx.lineWidth = 2;
      ctx.stroke();
      flush();
    };
    const time = async (fn) => {
      const start = performance.now();
      await fn();
      return performance.now() - start;
    };
    const settled = async () => {
      const answer = scene.renderSettled({ width: W, height: H, purpose: 'settled' });
      await answer.promise;
      flush();
    };
    const from = 1.7e12;
    let step = 0;
    const fast = () => {
      step += 1;
      scene.renderPreview({ timeWindow: { fromTsMs: from, toTsMs: from + 1000 * (500 + (step * 97) % 3400) } });
      flush();
    };
    const owner = createTrackFeatureSettingsRuntime();
    let presented = null;
    const controller = createTrackNewWindowController({
      canvas, windowElement: {}, settingsOwner: owner, createViewState: createTrackViewStateRuntime, frameEventContract: TillerwiseTrackFrameEventContract,
      sceneRuntime: scene, getOpenLogIds: () => payload.logs.map((l) => l.identity.logId), isWindowVisible: () => true,
      onFrameEvent: (event) => { if (event.status === 'presented' && event.pass === 'fast') presented = performance.now(); },
    });
    const inputToFast = () => {
      step += 1;
      const start = performance.now();
      controller.postTrackNewFastPreviewEvent({ timeWindow: { fromTsMs: from, toTsMs: from + 1000 * (500 + (step * 97) % 3400) } });
      flush();
      return presented === null ? NaN : performance.now() - start;
    };
    for (let i = 0; i < 3; i += 1) { baseline(); await settled(); fast(); }
    const samples = { baseline: [], settled: [], fast: [], input: [] };
    for (let r = 0; r < n; r += 1) {
      samples.baseline.push(await time(baseline));
      samples.settled.push(await time(settled));
      for (let k = 0; k < 5; k += 1) samples.fast.push(await time(fast));
      for (let k = 0; k < 5; k += 1) samples.input.push(inputToFast());
    }
    const sorted = (list) => list.slice().sort((a, b) => a - b);
    const median = (list) => sorted(list)[Math.floor(list.length / 2)];
    const p95 = (list) => sorted(list)[Math.min(list.length - 1, Math.floor(list.length * 0.95))];
    return { median: Object.fromEntries(Object.entries(samples).map(([k, v]) => [k, median(v)])), p95: { fast: p95(samples.fast), input: p95(samples.input) } };
  }, rounds);
  const r = result;
  console.log(`track frame, 24 boats x 4000 points, 1000x700, ${rounds} rounds`);
  console.log(`  baseline one path   median ${r.median.baseline.toFixed(2)} ms`);
  console.log(`  settled frame       median ${r.median.settled.toFixed(2)} ms  ratio ${(r.median.settled / r.median.baseline).toFixed(2)} (target <= 3)`);
  console.log(`  fast repaint        p95 ${r.p95.fast.toFixed(2)} ms  ratio ${(r.p95.fast / r.median.settled).toFixed(2)} of settled (target <= 0.25)`);
  console.log(`  input to fast frame p95 ${r.p95.input.toFixed(2)} ms  ratio ${(r.p95.input / r.median.settled).toFixed(2)} of settled (target <= 0.5)`);
} finally {
  await browser.close();
  await server.close();
}
