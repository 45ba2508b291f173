// Replay playback in headless Chromium (WebGL through SwiftShader) over the static asset server:
// 24 boats of an hour at 1 Hz, frames drawn at once at advancing times with 120 s trails and, in
// the same run (blocks of each in turn), the same layers without trails. Prints the medians and their ratio (target at
// most 2).
// node bench/replay-playback/run.mjs [--rounds=N]
import { launchBrowser } from '../../assets/tests/e2e/support/browser.mjs';
import { startStaticServer, ASSETS_ROOT } from '../../assets/tests/e2e/support/static-server.mjs';

const rounds = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=40').split('=')[1]);
const BOATS = 24;
const SECONDS = 3600;
const colors = ['#FF2222', '#0000FF', '#22AA22', '#FFA500', '#00BFFF', '#DD00DD', '#8B4513', '#808080', '#6200EE', '#808000', '#008080', '#6A5ACD'];
const boats = Array.from({ length: BOATS }, (_, b) => ({
  logId: `boat-${b}`, teamName: `Team ${b}`, color: colors[b % colors.length],
  points: Array.from({ length: SECONDS }, (_, s) => ({
    ts: s * 1000,
    lat: 46.5 + 0.004 * Math.sin((s / 600) + b * 0.2) + b * 0.0003,
    lon: 6.6 + 0.006 * Math.cos((s / 900) + b * 0.15),
  })),
}));
const replay = { timeline: { minTs: 0, maxTs: SECONDS * 1000 }, windDeg: 20, playback: { defaultTrailSeconds: 120, fitMode: 'none' }, boats };
const server = await startStaticServer(ASSETS_ROOT, new Map([['/bench-replay.json', ['application/json', JSON.stringify(replay)]]]));
const browser = await launchBrowser({ webgl: true });
try {
  const page = await browser.newPage({ viewport: { width: Number(process.env.BENCH_W ?? 1280), height: Number(process.env.BENCH_H ?? 800) } });
  await page.goto(`${server.origin ?? server.url}/replay-player.html?src=/bench-replay.json`);
  await page.waitForFunction(() => globalThis.__replay?.status === 'ready' || globalThis.__replay?.status === 'error', null, { timeout: 120000 });
  const result = await page.evaluate((n) => {
    const r = globalThis.__replay;
    if (r.status !== 'ready') return { error: r.error };
    const withTrails = [];
    const without = [];
    // Blocks of frames of one kind (switching the trails on or off makes their layers anew); the
    // first frames of a block are its warm-up.
    let at = 600000;
    for (let block = 0; block < 2 * Math.max(1, Math.round(n / 10)); block += 1) {
      const trails = block % 2 === 0;
      for (let i = 0; i < 15; i += 1) {
        r.setTime((at += 5000));
        const ms = r.drawFrameNow(trails);
        if (i >= 5) (trails ? withTrails : without).push(ms);
      }
    }
    const median = (list) => list.slice().sort((a, b) => a - b)[Math.floor(list.length / 2)];
    return { trails: median(withTrails), plain: median(without) };
  }, rounds);
  if (result.error) throw new Error(result.error);
  console.log(`replay frame, 24 boats, 120 s trails: ${result.trails.toFixed(2)} ms`);
  console.log(`replay frame, the same layers without trails: ${result.plain.toFixed(2)} ms`);
  console.log(`x_trails ${(result.trails / result.plain).toFixed(2)} (target at most 2)`);
} finally {
  await browser.close();
  await server.close();
}
