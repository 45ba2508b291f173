// The media metadata reader on a sparse 4 GiB MP4 against a 40 MiB one with the same moov at the
// end (a GoPro clip: video, audio and gpmd tracks, GPMF user data, keys metadata): the files are
// Blob-like objects that synthesise zeros around the few real bytes, so nothing large is written.
// `extract` must read the same number of bytes from both and take at most 2 x the time on the
// large one. The same measurement runs in node and in headless Chromium over the static asset
// server. Usage: node bench/media-metadata/run.mjs [--rounds=N] [--calls=N] [--node-only]
import { performance } from 'node:perf_hooks';

import { TillerwiseMediaMetadata } from '../../assets/js/windows/video/media-metadata-reader.js';
import * as fixtures from '../../assets/tests/unit/fixtures/media-metadata-fixtures.mjs';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const rounds = Math.max(3, Number(args.rounds) || 9);
const calls = Math.max(10, Number(args.calls) || 500);

// Self-contained: it is also sent to the browser as text.
async function measure(M, F, rounds, calls, now) {
  const { be32, be64, box, concat, gpmfNest, gpmfText, keysMeta, klv, mac, mvhd, trak } = F;
  const FRAMES = 3600;
  const SAMPLE_AT = 65536;
  const gpmdSample = gpmfNest('DEVC', gpmfText('DVNM', 'HERO12 Black'), gpmfNest('STRM',
    klv('STMP', 'J', 8, 1, concat(be32(0), be32(987654321))), klv('TSMP', 'L', 4, 1, be32(FRAMES)), klv('SHUT', 'f', 4, 30, new Uint8Array(120))));
  const videoSamples = Array.from({ length: FRAMES }, (_, i) => ({ offset: SAMPLE_AT + 4096 + i * 8000, size: 8000 }));
  const moov = box('moov',
    mvhd({ creation: mac(Date.parse('2025-07-01T10:00:00Z')), timescale: 1000, duration: 120120 }),
    trak({ handler: 'vide', codec: 'hvc1', width: 3840, height: 2160, timescale: 30000, stts: [[FRAMES, 1001]], samples: videoSamples, co64: true }),
    trak({ handler: 'soun', codec: 'mp4a', channels: 2, sampleRate: 48000, timescale: 48000, stts: [[5625, 1024]], samples: [] }),
    trak({ handler: 'meta', codec: 'gpmd', timescale: 1000, stts: [[120, 1001]], samples: [{ offset: SAMPLE_AT, size: gpmdSample.length }], co64: true }),
    keysMeta([['com.apple.quicktime.creationdate', '2025-07-01T12:00:00+02:00']]),
    box('udta', box('GPMF', gpmfNest('DEVC', gpmfText('MINF', 'HERO12 Black'), gpmfText('FMWR', 'H23.01.01.10.00')))));

  // ftyp, mdat (a 64-bit size when it does not fit 32 bits) up to the moov, the moov at the end.
  const sparseClip = (totalBytes) => {
    const ftyp = box('ftyp', 'mp41', be32(0x20130618), 'mp41');
    const mdatSize = totalBytes - ftyp.length - moov.length;
    const mdatHeader = mdatSize > 0xffffffff ? concat(be32(1), 'mdat', be64(mdatSize)) : concat(be32(mdatSize), 'mdat');
    const pieces = [[0, ftyp], [ftyp.length, mdatHeader], [SAMPLE_AT, gpmdSample], [totalBytes - moov.length, moov]];
    const file = {
      name: 'GX010001.MP4',
      type: 'video/mp4',
      size: totalBytes,
      bytesRead: 0,
      slice(start, end) {
        const from = Math.max(0, Math.min(totalBytes, start));
        const to = Math.max(from, Math.min(totalBytes, end));
        file.bytesRead += to - from;
        return {
          async arrayBuffer() {
            const out = new Uint8Array(to - from);
            for (const [at, bytes] of pieces) {
              const a = Math.max(from, at);
              const b = Math.min(to, at + bytes.length);
              if (b > a) out.set(bytes.subarray(a - at, b - at), a - from);
            }
            return out.buffer;
          },
        };
      },
    };
    return file;
  };
  const small = sparseClip(40 * 1024 * 1024);
  const large = sparseClip(4 * 1024 * 1024 * 1024);
  const check = async (file) => {
    file.bytesRead = 0;
    const r = await M.extract(file);
    if (r.source !== 'quicktime-creationdate' || r.gopro?.clockUs !== 987654321 || r.tracks.length !== 3) throw new Error(`unexpected result ${JSON.stringify(r).slice(0, 300)}`);
    return file.bytesRead;
  };
  const timeCalls = async (file) => {
    const t0 = now();
    for (let i = 0; i < calls; i += 1) await M.extract(file);
    return (now() - t0) / calls;
  };
  const smallBytes = await check(small);
  const largeBytes = await check(large);
  for (let i = 0; i < 3; i += 1) {
    await timeCalls(small);
    await timeCalls(large);
  }
  const times = { small: [], large: [] };
  for (let r = 0; r < rounds; r += 1) {
    // Alternate which file goes first so that neither always runs on a warmer engine.
    const order = r % 2 ? ['large', 'small'] : ['small', 'large'];
    for (const key of order) times[key].push(await timeCalls(key === 'small' ? small : large));
  }
  const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
  return { moovBytes: moov.length, smallBytes, largeBytes, smallMs: median(times.small), largeMs: median(times.large) };
}

function report(where, r) {
  const ratio = r.largeMs / r.smallMs;
  const ok = r.smallBytes === r.largeBytes && ratio <= 2;
  console.log(`media metadata extract in ${where}, moov ${r.moovBytes} bytes at the end, ${rounds} rounds x ${calls} calls (median)`);
  console.log(`  40 MiB file: ${r.smallMs.toFixed(3)} ms per call, ${r.smallBytes} bytes read`);
  console.log(`  4 GiB file:  ${r.largeMs.toFixed(3)} ms per call, ${r.largeBytes} bytes read`);
  console.log(`  bytes read equal: ${r.smallBytes === r.largeBytes ? 'yes' : 'NO'}; time ratio 4 GiB / 40 MiB: ${ratio.toFixed(2)} (target <= 2) ${ok ? 'PASS' : 'FAIL'}`);
  return ok;
}

let ok = report('node', await measure(TillerwiseMediaMetadata, fixtures, rounds, calls, () => performance.now()));
if (!('node-only' in args)) {
  const { launchBrowser, openPage } = await import('../../assets/tests/e2e/support/browser.mjs');
  const { startStaticServer } = await import('../../assets/tests/e2e/support/static-server.mjs');
  const server = await startStaticServer();
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser, server.origin ?? server.url);
    const result = await page.evaluate(async ({ source, rounds: n, calls: c }) => {
      const { TillerwiseMediaMetadata: M } = await import('/js/windows/video/media-metadata-reader.js');
      const F = await import('/tests/unit/fixtures/media-metadata-fixtures.mjs');
      // eslint-disable-next-line no-new-func
      const run = new Function(`return (${source})`)();
      return run(M, F, n, c, () => performance.now());
    }, { source: measure.toString(), rounds, calls });
    ok = report('Chromium', result) && ok;
  } finally {
    await browser.close();
    await server.close();
  }
}
process.exitCode = ok ? 0 : 1;
