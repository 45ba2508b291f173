// One Table window's redraw queue: at most one render runs and one waits (a newer waiting
// request replaces the older), requests equal to the running, waiting or last rendered one are
// skipped, a background request only counts once its averages are complete, and a render that
// went stale on the way is dropped.

const WAIT_MS = 24;
const WATCHDOG_MS = 4000;

// A request's identity: wind angle to 3 decimals, revision and render keys.
export function tableRedrawSignature(request) {
  const wind = Number(request?.windDeg);
  return JSON.stringify([Number.isFinite(wind) ? Math.round(wind * 1000) / 1000 : null, request?.revision ?? 0,
    request?.selectedKey ?? '', request?.averagesKey ?? '', request?.renderKey ?? '']);
}

// deps: render(request, isCurrent) -> promise; isVisible(); setTimer/clearTimer; log(line).
export function createTableRedrawScheduler({ render, isVisible = () => true, setTimer = setTimeout, clearTimer = clearTimeout, now = () => Date.now(), log = () => {} }) {
  let running = null;
  let waiting = null;
  let timer = null;
  let lastRendered = null;
  let ticket = 0;
  const stats = { started: 0, rendered: 0, skipped: 0, superseded: 0, dropped: 0 };

  function startWaiting() {
    timer = null;
    if (!waiting || running) return;
    const entry = waiting;
    waiting = null;
    run(entry);
  }
  function schedule(immediate) {
    if (timer !== null) clearTimer(timer);
    timer = null;
    if (immediate) startWaiting();
    else timer = setTimer(startWaiting, WAIT_MS);
  }
  function run(entry) {
    ticket += 1;
    const mine = ticket;
    running = { ...entry, ticket: mine, started: now(), phase: 'compute' };
    stats.started += 1;
    const watchdog = setTimer(() => {
      if (running && running.ticket === mine) log(`[TABLE] render watchdog phase=${running.phase} ageMs=${now() - running.started}`);
    }, WATCHDOG_MS);
    const isCurrent = (phase) => {
      if (running && running.ticket === mine && phase) running.phase = phase;
      return Boolean(running && running.ticket === mine && isVisible());
    };
    Promise.resolve().then(() => render(entry.request, isCurrent)).then((done) => {
      if (isCurrent() && done !== false) {
        lastRendered = entry.signature;
        stats.rendered += 1;
        entry.resolve(true);
      } else {
        stats.dropped += 1;
        entry.resolve(false);
      }
    }, (error) => {
      stats.dropped += 1;
      entry.reject(error);
    }).finally(() => {
      clearTimer(watchdog);
      if (running && running.ticket === mine) running = null;
      if (waiting) schedule(waiting.immediate);
    });
  }

  // Queues a redraw; answers true when it rendered, false when skipped or dropped.
  function request(req = {}) {
    if (!isVisible()) return Promise.resolve(false);
    if (req.source === 'bg_avg_ready' && req.completedKey !== req.expectedKey) {
      stats.skipped += 1;
      return Promise.resolve(false);
    }
    const signature = tableRedrawSignature(req);
    if (signature === lastRendered || signature === running?.signature || signature === waiting?.signature) {
      stats.skipped += 1;
      return Promise.resolve(false);
    }
    if (waiting) {
      stats.superseded += 1;
      waiting.reject(new Error('table render superseded by newer request'));
    }
    return new Promise((resolve, reject) => {
      waiting = { request: req, signature, immediate: req.immediate === true, resolve, reject };
      if (!running) schedule(req.immediate === true);
    });
  }

  // Hidden: everything is cancelled and the last rendered state forgotten.
  function cancelAll() {
    if (timer !== null) clearTimer(timer);
    timer = null;
    if (waiting) waiting.resolve(false);
    waiting = null;
    running = null;
    lastRendered = null;
  }

  return Object.freeze({ request, cancelAll, forget: () => { lastRendered = null; }, stats: () => ({ ...stats }) });
}
