// The page side of the graph worker: series jobs go to the worker, one bitmap comes back per job.
// A failed job is rejected with "Graph worker failed"; a crash rejects every pending job with
// "Graph worker crashed" and the worker is made again for the next job.
export const GRAPH_WORKER_FAILED = 'Graph worker failed';
export const GRAPH_WORKER_CRASHED = 'Graph worker crashed';
const DEFAULT_WORKER_URL = new URL('./graph-worker.js', import.meta.url).href;

// Strokes a series job into a 2D context (used by the worker and by tests).
export function strokeGraphSeriesJob(ctx, job) {
  ctx.lineJoin = 'round';
  for (const pane of job.panes || []) {
    ctx.save();
    const [x, y, w, h] = pane.clip;
    ctx.beginPath();
    ctx.rect(x, y, w, h);
    ctx.clip();
    for (const line of pane.lines || []) {
      ctx.strokeStyle = line.color || '#7DD3FC';
      ctx.lineWidth = Math.max(0.6, Number(line.width) || 1.5);
      for (const path of line.paths || []) {
        if (path.length < 2) continue;
        ctx.beginPath();
        ctx.moveTo(path[0], path[1]);
        if (path.length === 2) ctx.lineTo(path[0] + 0.5, path[1]);
        for (let k = 2; k < path.length; k += 2) ctx.lineTo(path[k], path[k + 1]);
        ctx.stroke();
      }
    }
    ctx.restore();
  }
}

// options: createWorker (answers a Worker-like object) or Worker / workerUrl.
export function creategraphWorkerBridge(options = {}) {
  const WorkerClass = options.Worker || globalThis.Worker;
  const createWorker = options.createWorker
    || (WorkerClass ? () => new WorkerClass(options.workerUrl || DEFAULT_WORKER_URL, { type: 'module', name: 'Graph' }) : null);
  let worker = null;
  let sequence = 0;
  let disposed = false;
  const pending = new Map();

  function crashed() {
    const list = [...pending.values()];
    pending.clear();
    try { worker?.terminate?.(); } catch { /* already gone */ }
    worker = null;
    for (const entry of list) entry.reject(new Error(GRAPH_WORKER_CRASHED));
  }
  function ensureWorker() {
    if (worker) return worker;
    worker = createWorker();
    worker.onmessage = (event) => {
      const reply = event.data || {};
      const entry = pending.get(reply.id);
      if (!entry) return;
      pending.delete(reply.id);
      if (reply.bitmap) entry.resolve(reply.bitmap);
      else entry.reject(new Error(GRAPH_WORKER_FAILED));
    };
    worker.onerror = (event) => {
      event?.preventDefault?.();
      crashed();
    };
    worker.onmessageerror = crashed;
    return worker;
  }

  return Object.freeze({
    get available() { return Boolean(createWorker) && !disposed; },
    get pendingCount() { return pending.size; },
    // Draws a job; answers the bitmap.
    draw(job) {
      if (disposed || !createWorker) return Promise.reject(new Error(GRAPH_WORKER_FAILED));
      const id = ++sequence;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        const transfer = [];
        for (const pane of job.panes || []) for (const line of pane.lines || []) for (const path of line.paths || []) transfer.push(path.buffer);
        try {
          ensureWorker().postMessage({ ...job, id }, transfer);
        } catch {
          pending.delete(id);
          crashed();
          reject(new Error(GRAPH_WORKER_CRASHED));
        }
      });
    },
    dispose() {
      disposed = true;
      crashed();
    },
  });
}
