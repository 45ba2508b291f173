// The developer track benchmark (a classic script loaded on demand): imports and opens a fixture
// fleet, opens the track window, moves the time pointer on the fast path and writes a JSON result
// with the fast-path summaries and the failures of the pass rules. The page's services are
// injected; nothing here runs unless the shell configures a benchmark run.
(function registerTrackBenchmark(root) {
  const FRAME_CONTRACT = 'TillerwiseTrackFrameEvent';
  const FRAME_VERSION = 1;
  const MANIFEST_URL = '/test-fixtures/fixtures.manifest.json';
  const SETTLE_LIMIT_MS = 60000;

  function p95(values) {
    const list = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
    if (list.length === 0) return null;
    return list[Math.min(list.length - 1, Math.ceil(list.length * 0.95) - 1)];
  }

  // A file name part of safe characters: letters, digits, dot, dash and underscore.
  function safeBenchmarkName(text) {
    const cleaned = String(text ?? '').replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^[._]+/, '').slice(0, 80);
    return cleaned || 'run';
  }

  function summarizeFastFrames(frames) {
    const pick = (key) => frames.map((f) => (f[key] === null || f[key] === undefined ? Number.NaN : Number(f[key])));
    return {
      count: frames.length,
      dispatchP95Ms: p95(pick('dispatchMs')), lookupP95Ms: p95(pick('lookupMs')), drawP95Ms: p95(pick('drawMs')),
      presentGapP95Ms: p95(pick('presentGapMs')), inputToFastP95Ms: p95(pick('inputToFastMs')),
    };
  }

  // The pass rules: limits for fleets of 24 logs or more and for smaller ones, each configurable.
  function trackBenchmarkFailures(summary, paused, logCount, config = {}) {
    const large = logCount >= 24;
    const limit = (key, big, small) => (Number.isFinite(config[key]) ? config[key] : large ? big : small);
    const rules = [
      ['fast dispatch', summary.dispatchP95Ms, limit('maxFastDispatchP95Ms', 8, 4)],
      ['fast lookup', summary.lookupP95Ms, limit('maxFastLookupP95Ms', 2, 1)],
      ['fast draw', summary.drawP95Ms, limit('maxFastDrawP95Ms', 4, 2)],
      ['fast present gap', summary.presentGapP95Ms, limit('maxFastPresentGapP95Ms', 20, 20)],
      ['paused input to fast presentation', paused.inputToFastP95Ms, limit('maxInputToFastP95Ms', 20, 20)],
    ];
    const failures = [];
    for (const [name, value, max] of rules) {
      if (value === null || value === undefined) continue;
      if (value > max) failures.push(`${name} p95 ${value.toFixed(2)} ms exceeds ${max} ms`);
    }
    return failures;
  }

  function assertFrameEvent(event) {
    if (!event || typeof event !== 'object') throw new Error('TillerwiseTrackFrameEvent/v1 must be an object');
    if (event.contractName !== FRAME_CONTRACT || event.contractVersion !== FRAME_VERSION) throw new Error('Expected TillerwiseTrackFrameEvent/v1');
    return event;
  }

  function createTillerwiseTrackBenchmarkRuntime(services = {}) {
    const now = services.now ?? (() => (root.performance?.now?.() ?? Date.now()));
    const sleep = services.sleep ?? ((ms) => new Promise((done) => root.setTimeout(done, ms)));
    const debugLog = services.debugLog ?? (() => {});
    const fetchImpl = services.fetch ?? root.fetch?.bind(root);

    async function progress(stage, detail = {}) {
      const record = { stage, atMs: now(), ...detail };
      try {
        await services.postProgress(record);
      } catch {
        try {
          await services.writeProgressFile?.(record);
        } catch {
          // progress is advisory
        }
      }
    }

    async function waitFor(predicate, limitMs, label, failures) {
      const started = now();
      while (!predicate()) {
        if (now() - started > limitMs) {
          failures.push(`${label} did not settle within ${Math.round(limitMs / 1000)} s`);
          return false;
        }
        await sleep(25);
      }
      return true;
    }

    async function runIfRequested(given) {
      const config = given ?? (await services.getConfig?.());
      if (!config || config.enabled !== true) return null;
      const timings = {};
      const failures = [];
      const frames = [];
      const fast = [];
      const debugLines = [];
      const mark = async (name, task) => {
        const t0 = now();
        const value = await task();
        timings[name] = now() - t0;
        return value;
      };
      const unsubscribe = [];
      let fixtureName = 'fixture';
      try {
        await progress('start', { experimentName: config.experimentName ?? '' });
        const { fixture, files } = await mark('fixtureSpec', async () => {
          const manifest = await (await fetchImpl(MANIFEST_URL)).json();
          const key = config.fixtureKey ?? manifest.defaultFixture ?? Object.keys(manifest.fixtures ?? {})[0];
          const spec = manifest.fixtures?.[key];
          if (!spec) throw new Error(`Track benchmark fixture ${key} is not in the manifest`);
          fixtureName = key;
          return { fixture: spec, files: spec.files ?? [] };
        });
        const fetched = await mark('fixtureFetch', () => Promise.all(files.map(async (name) => ({
          name, bytes: new Uint8Array(await (await fetchImpl(`/test-fixtures/${encodeURIComponent(name)}`)).arrayBuffer()) }))));
        await progress('fixtures_fetched', { count: fetched.length });
        await progress('import_start');
        const known = await Promise.all(fetched.map((f) => services.findCatalogEntry?.(f.name)));
        const entries = await mark('canonicalImport', async () => (known.every(Boolean) ? known : services.importFiles(fetched)));
        await progress('import_done', { count: entries.length });
        await progress('open_start');
        await mark('canonicalOpen', () => services.openLogs(entries));
        await progress('open_done');
        if (Number.isFinite(config.expectedLogCount) && services.getOpenLogCount && services.getOpenLogCount() !== config.expectedLogCount) {
          failures.push(`expected ${config.expectedLogCount} open logs, found ${services.getOpenLogCount()}`);
        }
        unsubscribe.push(services.onFrameEvent?.((event) => frames.push(assertFrameEvent(event))) ?? (() => {}));
        unsubscribe.push(services.onFastFrame?.((frame) => fast.push(frame)) ?? (() => {}));
        unsubscribe.push(services.onDebugLine?.((line) => debugLines.push(line)) ?? (() => {}));
        await mark('trackMapConfigure', async () => services.configureTrackMap?.(config));
        await progress('track_window_open_start');
        await mark('trackWindowOpen', () => services.openTrackWindow());
        await progress('track_window_open_done');
        await progress('track_frame_wait_start');
        await waitFor(() => frames.some((f) => f.status === 'presented'), SETTLE_LIMIT_MS, 'first track frame', failures);
        await progress('prime_start');
        await services.moveTime?.(0, { reason: 'benchmark:prime' });
        await progress('prime_done');
        await progress('move_start');
        const moves = Math.max(0, Math.trunc(Number(config.moveCount) || 0));
        for (let i = 1; i <= moves; i += 1) {
          await services.moveTime(i / (moves + 1), { reason: 'benchmark:move' });
          await sleep(Number(config.moveDelayMs) || 16);
        }
        const movingCount = fast.length;
        const paused = Math.max(0, Math.trunc(Number(config.pausedMoveCount) || 0));
        for (let i = 1; i <= paused; i += 1) {
          await sleep(Number(config.pauseMs) || 250);
          await services.moveTime(i / (paused + 1), { reason: 'benchmark:paused-move' });
        }
        await services.releaseTime?.();
        await sleep(Number(config.settleMs) || 0);
        await progress('move_done', { fastFrames: fast.length });
        const summary = summarizeFastFrames(fast.slice(0, movingCount));
        const pausedSummary = summarizeFastFrames(fast.slice(movingCount));
        const logCount = services.getOpenLogCount?.() ?? entries.length;
        failures.push(...trackBenchmarkFailures(summary, pausedSummary, logCount, config));
        if (frames.some((f) => f.status === 'failed')) failures.push('a track frame failed');
        const result = {
          fixture: fixtureName, fixtureFiles: fixture.files ?? [], experimentName: config.experimentName ?? '', logCount, timings,
          fast: summary, paused: pausedSummary, frameCount: frames.length, failures,
        };
        return await finish(config, result, debugLines);
      } catch (error) {
        const message = error && error.message ? error.message : String(error);
        failures.push(message);
        await progress('error', { message });
        return finish(config, { fixture: fixtureName, experimentName: config.experimentName ?? '', timings, failures }, debugLines);
      } finally {
        for (const off of unsubscribe) off?.();
      }
    }

    async function finish(config, result, debugLines) {
      const name = `track-benchmark-${safeBenchmarkName(result.fixture)}-${safeBenchmarkName(config.experimentName)}.json`;
      const text = JSON.stringify({ ...result, debugLineCount: debugLines.length });
      await services.writeResult?.(name, text);
      debugLog(`[track-benchmark] result ${name} failures=${result.failures.length}`, result.failures.length ? 'WARN' : 'INFO');
      await progress('result_written', { name });
      // Published last: a watcher of the page sees the run only once its files are written.
      root.__TW_TRACK_BENCHMARK_RESULT__ = result;
      return result;
    }

    return Object.freeze({ runIfRequested });
  }

  root.createTillerwiseTrackBenchmarkRuntime = createTillerwiseTrackBenchmarkRuntime;
  root.TillerwiseTrackBenchmark = Object.freeze({ p95, safeBenchmarkName, summarizeFastFrames, trackBenchmarkFailures });
})(globalThis);
