// The maneuver windows' page side in headless Chromium:
//   graph_decode  decoding and adapting a maneuver graph envelope of 1,000,000 points (2,000 curves
//                 of 500 points in 4 panes) against copying its packed bytes into a Float32Array in
//                 the same run (target at most 3);
//   track_paint   drawing the maneuver track window with 500 thin paths against 250 (target at most 2).
// Medians over the rounds. node bench/maneuver-page/run.mjs [--rounds=N]
import { launchBrowser, openPage } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer } from '../../assets/tests/e2e/support/static-server.mjs';

const rounds = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=15').split('=')[1]);
const server = await startStaticServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.origin ?? server.url);
  const result = await page.evaluate(async (n) => {
    const { adaptManeuverGraph, adaptManeuverTrack, decodeManeuverEnvelope } = await import('/js/windows/maneuvers/core-payload.js');
    const { createAppRenderManeuversUtils } = await import('/js/windows/maneuvers/render.js');
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const envelope = (magic, metadata, packed) => {
      const meta = new TextEncoder().encode(JSON.stringify(metadata));
      const out = new Uint8Array(16 + meta.length + packed.byteLength);
      out.set(new TextEncoder().encode(magic), 0);
      const view = new DataView(out.buffer);
      view.setUint32(8, meta.length, true);
      view.setUint32(12, packed.byteLength, true);
      out.set(meta, 16);
      out.set(new Uint8Array(packed.buffer), 16 + meta.length);
      return out;
    };
    // Graph: 1,000,000 points.
    const CURVES = 2000;
    const PER = 500;
    const points = new Float32Array(CURVES * PER * 3);
    for (let c = 0; c < CURVES; c += 1) {
      for (let k = 0; k < PER; k += 1) {
        const i = (c * PER + k) * 3;
        points[i] = -15 + k * 0.08;
        points[i + 1] = 6 + Math.sin(k / 40 + c);
        points[i + 2] = 1;
      }
    }
    const graphMeta = {
      contractName: 'TillerwiseManeuverGraphWindowPayload', contractVersion: 1, maneuverCount: CURVES / 4,
      activeTypePresentation: { label: 'Tacks', crossLabel: 'HTW', supportsTypicalTrack: true },
      panes: ['sog', 'vmg', 'heel', 'pitch'].map((metricKey) => ({ metricKey, label: metricKey, available: true, minimum: 4, maximum: 8, ticks: [4, 6, 8] })),
      series: Array.from({ length: CURVES }, (_, c) => ({ seriesKind: 'thin', paneIndex: c % 4, key: `a|${c}`, eventId: `a|${c}`, logId: 'a', colorSlot: 0,
        ranges: [{ pointOffset: c * PER, pointCount: PER }] })),
    };
    const graphBytes = envelope('TWMGW001', graphMeta, points);
    const packedStart = graphBytes.length - points.byteLength;
    let sink = 0;
    const decode = () => {
      const adapted = adaptManeuverGraph(decodeManeuverEnvelope('graph', graphBytes), () => '#2196F3');
      sink += adapted.panes[3].thinSeries[499].packedSegments[0][3];
    };
    const copy = () => {
      const out = new Float32Array(graphBytes.buffer.slice(packedStart));
      sink += out[3];
    };
    // Track: thin paths of 160 points each.
    const trackPayload = (paths) => {
      const P = 160;
      const pts = new Float32Array(paths * P * 4);
      for (let s = 0; s < paths; s += 1) {
        for (let k = 0; k < P; k += 1) {
          const i = (s * P + k) * 4;
          const t = k / P;
          pts[i] = -15 + 40 * t;
          pts[i + 1] = (s % 2 ? 1 : -1) * 40 * Math.sin(t * Math.PI) + (s % 7);
          pts[i + 2] = -60 + 160 * t + (s % 5);
          pts[i + 3] = 1;
        }
      }
      return adaptManeuverTrack(decodeManeuverEnvelope('track', envelope('TWMTW001', {
        contractName: 'TillerwiseManeuverTrackWindowPayload', contractVersion: 1, maneuverCount: paths, boatCount: 6,
        activeTypePresentation: { label: 'Tacks', crossLabel: 'HTW', supportsTypicalTrack: true },
        series: Array.from({ length: paths }, (_, s) => ({ seriesKind: 'thin', key: `a|${s}`, eventId: `a|${s}`, logId: `log${s % 6}`, colorSlot: s % 6,
          ranges: [{ pointOffset: s * P, pointCount: P }] })),
      }, pts)), (slot) => ['#FF2222', '#0000FF', '#22AA22', '#FFA500', '#00BFFF', '#DD00DD'][slot]);
    };
    const canvas = document.createElement('canvas');
    canvas.width = 900;
    canvas.height = 700;
    canvas.style.width = '900px';
    canvas.style.height = '700px';
    document.body.append(canvas);
    const ctx = canvas.getContext('2d');
    const painter = createAppRenderManeuversUtils({});
    const p250 = trackPayload(250);
    const p500 = trackPayload(500);
    const paint = (payload) => () => {
      painter.drawManeuverAlignedTrack({ targetTrackCanvas: canvas, targetTrackCtx: ctx, trackPayload: payload, selectionPayload: { selectedCount: 1 },
        maneuverShowTypicalTrack: false });
      ctx.getImageData(0, 0, 1, 1);
    };
    const time = (fn) => {
      const t0 = performance.now();
      fn();
      return performance.now() - t0;
    };
    const samples = { decode: [], copy: [], t250: [], t500: [] };
    for (let i = 0; i < 3; i += 1) { decode(); copy(); paint(p250)(); paint(p500)(); }
    for (let r = 0; r < n; r += 1) {
      samples.copy.push(time(copy));
      samples.decode.push(time(decode));
      samples.t250.push(time(paint(p250)));
      samples.t500.push(time(paint(p500)));
    }
    const m = Object.fromEntries(Object.entries(samples).map(([k, v]) => [k, median(v)]));
    return { ms: m, graph_decode: m.decode / m.copy, track_paint: m.t500 / m.t250, sink };
  }, rounds);
  const f = (x) => x.toFixed(3);
  console.log(`graph envelope of 1,000,000 points decoded ${f(result.ms.decode)} ms, its packed bytes copied into a Float32Array ${f(result.ms.copy)} ms: graph_decode ${f(result.graph_decode)} (target <= 3)`);
  console.log(`track window with 500 thin paths ${f(result.ms.t500)} ms, with 250 ${f(result.ms.t250)} ms: track_paint ${f(result.track_paint)} (target <= 2)`);
} finally {
  await browser.close();
  await server.stop?.();
  server.close?.();
}
