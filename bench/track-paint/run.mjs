// Track window painting in headless Chromium against `tillerwise-beta --serve`: the three real
// sailing NMEA logs are imported and opened through the page, and the packed track window payload
// is copied into 24 logs (each log eight times, shifted in time and place). Measured:
//   settled  the painter's settled frame against a baseline that strokes the same points (the
//            level of detail the painter chose) as one canvas path;
//   fast     the transient repaint while the time cursor moves (draw p95) and the time from an
//            input event to the repainted canvas (p95), both against the settled frame;
//   roads    the whole frame (preparation, transfer, decoding and painting) on the scene worker's
//            road against the native road.
// With --fleet=10,30 instead: synthetic fleets on the fleet benchmark's canvas (804 x 645), the
// first log looped eight times a boat, boat k k x 7 s later and k x 40 m north-east; the window's
// end dragged left by 1/300 of the window a move (--moves=N), each move painted and read back.
// node bench/track-paint/run.mjs [--rounds=N] [--fleet=10,30 [--moves=N] [--profile=FILE] (a CPU profile of each fleet's
//   drag, written to FILE with the fleet's size before its extension, and its self time a move by function printed)]
import { readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { printProfileSummary } from '../fleet/cpu-profile.mjs';
import { importAndOpenLogs, openMainWindow } from '../../assets/tests/e2e/support/library-page.mjs';
import { startServedApp } from '../../assets/tests/e2e/support/harness.mjs';
import { ASSETS_ROOT } from '../../assets/tests/e2e/support/static-server.mjs';

const option = (name, fallback) => (process.argv.find((a) => a.startsWith(`--${name}=`)) ?? `--${name}=${fallback}`).split('=')[1];
const rounds = Number(option('rounds', 15));
const fleet = process.argv.some((a) => a.startsWith('--fleet')) ? option('fleet', '10,30').split(',').map(Number) : null;
const moves = Number(option('moves', 60));
const profile = option('profile', '');
const REAL = resolve(ASSETS_ROOT, '../test-data/real-logs/sailing-nmea');
const LOGS = ['irene-2008-06-18-race.nmea', 'irene-2013-training.nmea', 'irene-2014-06-11.nmea'];

const app = await startServedApp('track-paint-bench');
try {
  const { page } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, LOGS.map((name) => ({ name, bytes: readFileSync(join(REAL, name)) })), { timeout: 120000 });
  await page.evaluate(installPayloadReader);
  if (fleet) await fleetBench(page); else await paintBench(page);
} finally {
  await app.stop();
}

// The session's track window payloads, read through the native road: installed on the page once.
async function installPayloadReader() {
  const { readTrackPayloadEnvelope, trackEnvelopeColumn } = await import('./js/shared/core-payload-envelope.js');
  const { countedRowsFrom } = await import('./js/services/track-scene/core-payload.js');
  const session = globalThis.__TW_APP__.session;
  globalThis.__TW_APP__.timeSlider.getView().setPercents(0, 100, 'bench:track-paint');
  const logHandles = [];
  for (const id of session.getOpenLogIds()) logHandles.push(Number(await session.host.logHandleForId(id)));
  await session.host.applyMutation({ contractName: 'TillerwiseCoreSessionMutationRequest', contractVersion: 1, command: 'reconcileProjection', key: '', logHandles });
  let revisions = null;
  const readRevisions = async () => {
    const info = await session.sessionInfo();
    const rev = info?.revisions ?? {};
    revisions = { sessionRevision: rev.modelRevision, selectionRevision: rev.selectionRevision };
  };
  await new Promise((done) => setTimeout(done, 500));
  await readRevisions();
  const domain = session.getOpenTimeDomain();
  const request = (W, H, toTsMs = domain.toTs) => ({
    contractName: 'TillerwiseTrackWindowRequest', contractVersion: 4, purpose: 'settled', sourceRangeScope: 'filtered',
    viewport: { widthPx: W, heightPx: H, scaleFactor: 1 }, timeWindow: { fromTsMs: domain.fromTs, toTsMs }, valueMetricKey: 'sog',
    colorMetricKey: 'vmg', windAngleDeg: 0, speedUnit: 'kn', bearingReference: 'true', settings: { showMap: false },
    revisions,
  });
  const TYPES = { float32: Float32Array, float64: Float64Array, int32: Int32Array, uint32: Uint32Array, uint8: Uint8Array };
  const decode = (bytes) => {
    const envelope = readTrackPayloadEnvelope(bytes);
    const view = (d, name) => trackEnvelopeColumn(envelope, d.bytes.offset, d.length, TYPES[d.type], name);
    const payload = envelope.metadata;
    payload.logs.forEach((log, i) => log.lods.forEach((level, k) => {
      for (const [key, d] of Object.entries(level.columns)) level.columns[key] = view(d, `${i}.${k}.${key}`);
      // Times at the log's own are the store's from the level's first row.
      const from = level.logTimeFromRow;
      if (from != null) level.columns.ts = session.logStore.get(log.identity.logId).columns.ts.subarray(from, from + level.pointCount);
      // Rows that count on from the first are the page's counted rows, as the decoder reads them.
      if (level.sourceIndexFromRow != null) level.columns.sourceIndex = countedRowsFrom(level.sourceIndexFromRow, level.pointCount);
      if (level.bounds) for (const key of ['minX', 'maxX', 'minY', 'maxY', 'finiteCount']) level.bounds[key] = view(level.bounds[key], `${i}.${k}.${key}`);
    }));
    return payload;
  };
  const nativePrepare = (r) => session.host.prepareTrackWindowPayloadPacked(r);
  globalThis.__trackBench = { session, domain, request, decode, nativePrepare, readRevisions };
}

async function fleetBench(page) {
  const f = (v) => v.toFixed(1);
  for (const boats of fleet) {
    const cdp = profile ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    const r = await page.evaluate(fleetDrag, { boats, moves });
    if (cdp) {
      const { profile: written } = await cdp.send('Profiler.stop');
      await cdp.detach();
      writeFileSync(profile.replace(/(\.cpuprofile)?$/, `-${boats}.cpuprofile`), JSON.stringify(written));
      printProfileSummary(written, `CPU profile of the ${boats}-boat drag (setup included), self time a move by function`, r.moves);
    }
    console.log(`fleet ${boats} boats, ${r.points} level-0 points, level drawn ${r.lod}: per move (paint and read) p50 / p95 ${f(r.p50)} / ${f(r.p95)} ms over ${r.moves} moves, cells redrawn ${r.cells} a move`);
  }
}

// A synthetic fleet dragged in the painter alone (runs in the page).
async function fleetDrag({ boats, moves }) {
  const { createTrackWindowCoreScenePainter } = await import('./js/services/track-scene/core-scene-painter.js');
  const { TillerwiseBoatColorPolicy: policy } = await import('./js/shared/boat-color-policy.js');
  const { decode, nativePrepare, request } = globalThis.__trackBench;
  const W = 804;
  const H = 645;
  const LOOPS = 8;
  const base = decode(await nativePrepare(request(W, H)));
  const source = base.logs[0];
  // Boat k: the first log's levels looped LOOPS times, k x 7 s later and k x 40 m north-east.
  const boat = (k) => {
    const shift = 40 * Math.SQRT1_2 * k;
    const lods = source.lods.map((level) => {
      const n = level.columns.ts.length;
      const period = level.columns.ts[n - 1] - level.columns.ts[0] + 1000;
      const columns = {};
      for (const [key, column] of Object.entries(level.columns)) {
        const out = new column.constructor(n * LOOPS);
        for (let loop = 0; loop < LOOPS; loop += 1) {
          out.set(column.subarray(0, n), loop * n);
          const add = key === 'ts' ? loop * period + k * 7000 : key === 'x' || key === 'y' ? shift : key === 'seq' || key === 'sourceIndex' ? loop * n : 0;
          if (add !== 0) for (let i = loop * n; i < (loop + 1) * n; i += 1) out[i] += add;
        }
        columns[key] = out;
      }
      const selectedRuns = [];
      for (let loop = 0; loop < LOOPS; loop += 1) {
        for (const run of level.selectedRuns) {
          selectedRuns.push({ ...run, pointOffset: run.pointOffset + loop * n, sourceStartIndex: run.sourceStartIndex + loop * n, sourceEndIndex: run.sourceEndIndex + loop * n });
        }
      }
      return { ...level, pointCount: n * LOOPS, columns, selectedRuns, bounds: null };
    });
    return { ...source, identity: { ...source.identity, logId: `${source.identity.logId}-${k}`, colorSlot: k }, lods, boatAnchor: null, fleetRoleOrder: k };
  };
  const logs = Array.from({ length: boats }, (_, k) => boat(k));
  const bounds = { minX: Infinity, maxX: -Infinity, minY: Infinity, maxY: -Infinity, from: Infinity, to: -Infinity };
  for (const log of logs) {
    const { x, y, ts } = log.lods[0].columns;
    for (let i = 0; i < x.length; i += 1) {
      if (!Number.isFinite(x[i]) || !Number.isFinite(y[i])) continue;
      bounds.minX = Math.min(bounds.minX, x[i]);
      bounds.maxX = Math.max(bounds.maxX, x[i]);
      bounds.minY = Math.min(bounds.minY, y[i]);
      bounds.maxY = Math.max(bounds.maxY, y[i]);
    }
    bounds.from = Math.min(bounds.from, ts[0]);
    bounds.to = Math.max(bounds.to, ts[ts.length - 1]);
  }
  // A fixed camera over the whole fleet: the dragged frames keep it.
  const ppm = 0.9 * Math.min(W / (bounds.maxX - bounds.minX), H / (bounds.maxY - bounds.minY));
  const centerXM = (bounds.minX + bounds.maxX) / 2;
  const centerYM = (bounds.minY + bounds.maxY) / 2;
  const camera = { ...base.camera, mode: 'fixed', centerXM, centerYM, pixelsPerMeter: ppm,
    visibleBounds: { minX: centerXM - W / ppm / 2, maxX: centerXM + W / ppm / 2, minY: centerYM - H / ppm / 2, maxY: centerYM + H / ppm / 2 } };
  const labels = logs.map((log, k) => ({ kind: 'boat_label', logIndex: k, label: `B${k}` }));
  const payload = { ...base, logs, camera, timeWindow: { fromTsMs: bounds.from, toTsMs: bounds.to }, overlays: { labels } };
  const points = logs.reduce((sum, log) => sum + log.lods[0].pointCount, 0);

  const canvas = document.createElement('canvas');
  Object.assign(canvas.style, { position: 'fixed', left: '0', top: '0', zIndex: '2147483647' });
  document.body.append(canvas);
  const resolveLogColor = (identity) => policy.palette[identity.colorSlot % policy.palette.length];
  const painter = createTrackWindowCoreScenePainter({ canvas, getSeaColor: () => policy.backgrounds.trackSea, resolveLogColor });
  const ctx = canvas.getContext('2d');
  const lod = painter.paint(payload, {}).diagnostics.lodNumber;
  ctx.getImageData(0, 0, 1, 1);
  const span = bounds.to - bounds.from;
  const windowAt = (m) => ({ fromTsMs: bounds.from, toTsMs: bounds.to - (span * m) / 300 });
  const ms = [];
  let cells = 0;
  for (let m = 0; m <= moves; m += 1) {
    const t0 = performance.now();
    const out = painter.paint(payload, { transient: true, purpose: 'interactive-time', timeWindow: windowAt(m) });
    ctx.getImageData(0, 0, 1, 1);
    // The first move draws the tracks whole.
    if (m > 0) {
      ms.push(performance.now() - t0);
      cells += out.diagnostics.trackCellsRedrawn ?? 0;
    }
    await new Promise((done) => requestAnimationFrame(done));
  }
  canvas.remove();
  const sorted = [...ms].sort((a, b) => a - b);
  return { points, lod, moves: ms.length, p50: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))],
    cells: Math.round(cells / Math.max(1, ms.length)) };
}

async function paintBench(page) {
  const result = await page.evaluate(async (n) => {
    const { createTrackWindowCoreScenePainter } = await import('./js/services/track-scene/core-scene-painter.js');
    const { createTrackWindowSceneWorkerRuntime } = await import('./js/windows/track-new/scene-worker-runtime.js');
    const { TillerwiseBoatColorPolicy: policy } = await import('./js/shared/boat-color-policy.js');
    const { session, domain, decode, nativePrepare, readRevisions } = globalThis.__trackBench;
    const W = 1200;
    const H = 800;
    const request = (toTsMs = domain.toTs) => globalThis.__trackBench.request(W, H, toTsMs);
    const base = decode(await nativePrepare(request()));

    // 24 logs: each real log eight times, its times shifted by whole days and its track by 40 m.
    const DAY = 86400000;
    const logs = [];
    const labels = [];
    for (let copy = 0; copy < 8; copy += 1) {
      base.logs.forEach((log) => {
        const index = logs.length;
        const lods = log.lods.map((level) => {
          const x = Float32Array.from(level.columns.x, (v) => v + copy * 40);
          const ts = Float64Array.from(level.columns.ts, (v) => v + copy * DAY);
          const shift = (b) => (b ? { ...b, minX: Float32Array.from(b.minX, (v) => v + copy * 40), maxX: Float32Array.from(b.maxX, (v) => v + copy * 40) } : b);
          return { ...level, columns: { ...level.columns, x, ts }, bounds: shift(level.bounds) };
        });
        const anchor = log.boatAnchor ? { ...log.boatAnchor, x: log.boatAnchor.x + copy * 40, timestampMs: log.boatAnchor.timestampMs + copy * DAY } : null;
        logs.push({ ...log, identity: { ...log.identity, logId: `${log.identity.logId}-${copy}`, colorSlot: index }, lods, boatAnchor: anchor, fleetRoleOrder: index });
        labels.push({ kind: 'boat_label', logIndex: index, label: `B${index}` });
      });
    }
    const payload = { ...base, logs, timeWindow: { fromTsMs: domain.fromTs, toTsMs: domain.toTs + 8 * DAY },
      overlays: { ...base.overlays, labels, distanceLines: [], progressGaps: [] } };
    const points = logs.reduce((sum, log) => sum + log.lods[0].pointCount, 0);

    const canvas = document.createElement('canvas');
    Object.assign(canvas.style, { position: 'fixed', left: '0', top: '0', zIndex: '2147483647' });
    document.body.append(canvas);
    const painter = createTrackWindowCoreScenePainter({ canvas, getSeaColor: () => policy.backgrounds.trackSea,
      resolveLogColor: (identity) => policy.palette[identity.colorSlot % policy.palette.length] });
    const ctx = canvas.getContext('2d');
    const flush = () => ctx.getImageData(0, 0, 1, 1);
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const p95 = (list) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * 0.95))];

    const settled = () => {
      const out = painter.paint(payload, {});
      flush();
      return out;
    };
    const first = settled();
    const lod = first.diagnostics.lodNumber;
    const cam = payload.camera;
    const baseline = () => {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = policy.backgrounds.trackSea;
      ctx.fillRect(0, 0, W, H);
      ctx.beginPath();
      for (const log of logs) {
        const level = log.lods.find((l) => l.lod === lod) ?? log.lods[0];
        const { x, y } = level.columns;
        for (const run of level.selectedRuns) {
          for (let i = run.pointOffset; i < run.pointOffset + run.pointCount; i += 1) {
            const sx = W / 2 + (x[i] - cam.centerXM) * cam.pixelsPerMeter;
            const sy = H / 2 - (y[i] - cam.centerYM) * cam.pixelsPerMeter;
            if (i === run.pointOffset) ctx.moveTo(sx, sy); else ctx.lineTo(sx, sy);
          }
        }
      }
      ctx.strokeStyle = '#FF2222';
      ctx.lineWidth = 2;
      ctx.stroke();
      flush();
    };
    const time = (fn) => {
      const t0 = performance.now();
      fn();
      return performance.now() - t0;
    };
    const settledMs = [];
    const baselineMs = [];
    for (let r = 0; r < n; r += 1) {
      settledMs.push(time(settled));
      baselineMs.push(time(baseline));
    }

    // Fast path: transient repaints of the payload while the time cursor moves along the window.
    const drawMs = [];
    const inputMs = [];
    const flushMs = [];
    const lods = [];
    const totals = [];
    const span = payload.timeWindow.toTsMs - payload.timeWindow.fromTsMs;
    const target = document.createElement('div');
    document.body.append(target);
    let move = 0;
    let reused = 0;
    target.addEventListener('pointermove', (event) => {
      const out = painter.paint(payload, { transient: true, purpose: 'interactive-time',
        timeWindow: { fromTsMs: payload.timeWindow.fromTsMs, toTsMs: payload.timeWindow.fromTsMs + span * ((move % 97) + 1) / 98 } });
      const f0 = performance.now();
      flush();
      flushMs.push(performance.now() - f0);
      lods.push(out.diagnostics.lodNumber);
      if (out.diagnostics.trackLayerReused) reused += 1;
      totals.push(out.diagnostics.totalMs);
      drawMs.push(out.diagnostics.drawMs);
      inputMs.push(performance.now() - event.timeStamp);
    });
    for (; move < 10 * n; move += 1) {
      target.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: move, clientY: 1 }));
      await new Promise((done) => requestAnimationFrame(done));
    }

    // Moves inside the earliest log's race, where every move cuts its track anew and the retained
    // track layer is drawn again.
    const earliest = logs.reduce((a, b) => (b.lods[0].columns.ts[0] < a.lods[0].columns.ts[0] ? b : a));
    const dayStart = earliest.lods[0].columns.ts[0];
    const dayEnd = earliest.lods[0].columns.ts.at(-1);
    const cutDrawMs = [];
    const cutInputMs = [];
    const cutTarget = document.createElement('div');
    document.body.append(cutTarget);
    let cutMove = 0;
    cutTarget.addEventListener('pointermove', (event) => {
      const out = painter.paint(payload, { transient: true, purpose: 'interactive-time',
        timeWindow: { fromTsMs: payload.timeWindow.fromTsMs, toTsMs: dayStart + (dayEnd - dayStart) * (0.2 + (0.8 * (cutMove + 1)) / (5 * n)) } });
      flush();
      cutDrawMs.push(out.diagnostics.drawMs);
      cutInputMs.push(performance.now() - event.timeStamp);
    });
    for (; cutMove < 5 * n; cutMove += 1) {
      cutTarget.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: cutMove, clientY: 1 }));
      await new Promise((done) => requestAnimationFrame(done));
    }

    // The same moves without a forced read: from the input event to the next animation frame.
    const frameMs = [];
    for (let k = 0; k < 10 * n; k += 1) {
      const t0 = performance.now();
      painter.paint(payload, { transient: true, purpose: 'interactive-time',
        timeWindow: { fromTsMs: payload.timeWindow.fromTsMs, toTsMs: payload.timeWindow.fromTsMs + span * ((k % 97) + 1) / 98 } });
      await new Promise((done) => requestAnimationFrame(done));
      frameMs.push(performance.now() - t0);
    }

    // Roads: the same requests prepared natively and by the scene worker, decoded and painted.
    const worker = createTrackWindowSceneWorkerRuntime({
      residentHost: { prepareTrackWindowSceneSourcePacked: (text) => session.host.prepareTrackWindowSceneSourcePacked(JSON.parse(text)) },
      getSourceState: () => ({ bench: 'track-paint' }),
    });
    const roadPainter = createTrackWindowCoreScenePainter({ canvas, getSeaColor: () => policy.backgrounds.trackSea });
    const frame = async (prepare, k) => {
      const t0 = performance.now();
      const bytes = await prepare(request(domain.toTs - k * 60000));
      roadPainter.paint(decode(bytes), {});
      flush();
      return performance.now() - t0;
    };
    await readRevisions();
    await frame(nativePrepare, 0);
    await frame((r) => worker.preparePacked(r), 0);
    const nativeMs = [];
    const workerMs = [];
    for (let r = 1; r <= n; r += 1) {
      nativeMs.push(await frame(nativePrepare, r));
      workerMs.push(await frame((req) => worker.preparePacked(req), r));
    }
    worker.dispose();
    return {
      logs: logs.length, points, lod, settled: median(settledMs), baseline: median(baselineMs),
      fastDrawP95: p95(drawMs), frameP95: p95(frameMs), flushP95: p95(flushMs), totalP95: p95(totals), lods: [...new Set(lods)], settledTotal: first.diagnostics.totalMs, inputP95: p95(inputMs), reused, moves: drawMs.length, cutDrawP95: p95(cutDrawMs), cutInputP95: p95(cutInputMs), native: median(nativeMs), worker: median(workerMs),
    };
  }, rounds);
  const f = (v) => v.toFixed(2);
  console.log(`logs ${result.logs}, level-0 points ${result.points}, level drawn ${result.lod}`);
  console.log(`settled frame ${f(result.settled)} ms, baseline path ${f(result.baseline)} ms, ratio ${f(result.settled / result.baseline)} (target ≤ 3)`);
  console.log(`fast draw p95 ${f(result.fastDrawP95)} ms, ratio to settled ${f(result.fastDrawP95 / result.settled)} (target ≤ 0.25); level drawn ${result.lods.join(', ')}, canvas flush p95 ${f(result.flushP95)} ms`);
  console.log(`input to fast presentation p95 ${f(result.inputP95)} ms, ratio to settled ${f(result.inputP95 / result.settled)} (target ≤ 0.5)`);
  console.log(`retained track layer copied on ${result.reused} of ${result.moves} moves; moves inside the earliest race (its track cut anew on each): draw p95 ${f(result.cutDrawP95)} ms, ratio ${f(result.cutDrawP95 / result.settled)}, input to presentation p95 ${f(result.cutInputP95)} ms, ratio ${f(result.cutInputP95 / result.settled)} (no target)`);
  console.log(`input to the next animation frame (no forced read) p95 ${f(result.frameP95)} ms, ratio to settled ${f(result.frameP95 / result.settled)}`);
  console.log(`whole frame: native road ${f(result.native)} ms, worker road ${f(result.worker)} ms, ratio ${f(result.worker / result.native)} (target ≤ 2.5)`);
}
