// The start of the developer track benchmark: only when the application shell says a benchmark
// run is configured is the benchmark script loaded (once per page) and its runtime run; callers
// at the same time share one run.

const RUN_KEY = '__twTrackBenchmarkRun';
const LOAD_KEY = '__twTrackBenchmarkLoad';
const RUNTIME_KEY = '__twTrackBenchmarkRuntime';
export const TRACK_BENCHMARK_FACTORY = 'createTillerwiseTrackBenchmarkRuntime';

export function createTrackBenchmarkStartupRuntime({ globalObj = globalThis, documentRef = globalThis.document, desktopCalculations, createRuntime, loadScript } = {}) {
  async function start() {
    const read = desktopCalculations?.getTrackBenchmarkConfig;
    if (typeof read !== 'function') return null;
    const config = await read.call(desktopCalculations);
    if (!config || config.enabled !== true) return null;
    if (!globalObj[LOAD_KEY]) {
      globalObj[LOAD_KEY] = Promise.resolve().then(() => loadScript());
      globalObj[LOAD_KEY].catch(() => { delete globalObj[LOAD_KEY]; });
    }
    await globalObj[LOAD_KEY];
    const factory = globalObj[TRACK_BENCHMARK_FACTORY];
    if (typeof factory !== 'function') throw new Error('Track benchmark factory did not register');
    if (!globalObj[RUNTIME_KEY]) {
      globalObj[RUNTIME_KEY] = typeof createRuntime === 'function'
        ? createRuntime(factory, { globalObj, documentRef, desktopCalculations })
        : factory({ globalObj, documentRef, desktopCalculations });
    }
    return globalObj[RUNTIME_KEY].runIfRequested(config);
  }

  function runIfRequested() {
    if (globalObj[RUN_KEY]) return globalObj[RUN_KEY];
    const run = start();
    globalObj[RUN_KEY] = run;
    run.then((result) => {
      if (result === null || result === undefined) delete globalObj[RUN_KEY];
    }, () => {
      delete globalObj[RUN_KEY];
    });
    return run;
  }

  return Object.freeze({ runIfRequested });
}

if (typeof globalThis === 'object' && globalThis) globalThis.createTrackBenchmarkStartupRuntime = createTrackBenchmarkStartupRuntime;
