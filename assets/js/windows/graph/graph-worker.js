// Graph worker: strokes the series of the graph's panes into an off-screen bitmap. A job is
// {id, width, height, ratio, panes: [{clip: [x, y, w, h], lines: [{color, width, paths}]}]},
// each path a Float32Array of x, y pairs in logical pixels.
import { strokeGraphSeriesJob } from './graph-worker-bridge.js';

let canvas = null;
self.onmessage = (event) => {
  const job = event.data || {};
  try {
    const ratio = Number(job.ratio) > 0 ? Number(job.ratio) : 1;
    const width = Math.max(1, Math.round(job.width * ratio));
    const height = Math.max(1, Math.round(job.height * ratio));
    if (!canvas || canvas.width !== width || canvas.height !== height) canvas = new OffscreenCanvas(width, height);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, width, height);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    strokeGraphSeriesJob(ctx, job);
    const bitmap = canvas.transferToImageBitmap();
    self.postMessage({ id: job.id, bitmap }, [bitmap]);
  } catch (error) {
    self.postMessage({ id: job.id, error: String((error && error.message) || error) });
  }
};
