// Logs that reach the application from outside the page (the share inbox, open-files requests,
// launch arguments): the native batches are listed, imported one unit at a time and
// acknowledged once their import has run; a failed import leaves them queued for a later scan.
// Without the desktop bridge the browser's share inbox and its service worker take their place.

import { openWebShareInbox, webShareBasePath } from './web-share-inbox.mjs';

const CHUNK_BYTES = 8 * 1024 * 1024;
const SCAN_DELAY_MS = 150;

function toBytes(reply) {
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (Array.isArray(reply)) return Uint8Array.from(reply);
  return new Uint8Array(0);
}

function bound(value, size, fallback) {
  let n = value === undefined || value === null ? fallback : Math.trunc(Number(value));
  if (!Number.isFinite(n)) n = fallback;
  if (n < 0) n += size;
  return Math.min(size, Math.max(0, n));
}

// A File-like object over a received file: name, type "", lastModified, size, arrayBuffer, text,
// slice; bytes are read through `readRange(token, start, end)` in chunks of at most 8 MiB.
export function incomingDesktopFile(descriptor, readRange) {
  const size = Math.max(0, Math.trunc(Number(descriptor?.size)) || 0);
  const token = String(descriptor?.token ?? '');
  function view(first, last) {
    const arrayBuffer = async () => {
      const out = new Uint8Array(last - first);
      for (let offset = first; offset < last; offset += CHUNK_BYTES) {
        const end = Math.min(last, offset + CHUNK_BYTES);
        const bytes = toBytes(await readRange(token, offset, end));
        out.set(bytes.subarray(0, end - offset), offset - first);
      }
      return out.buffer;
    };
    return {
      size: last - first,
      arrayBuffer,
      text: async () => new TextDecoder('utf-8').decode(await arrayBuffer()),
      slice(start, end) {
        const s = bound(start, last - first, 0);
        const e = Math.max(s, bound(end, last - first, last - first));
        return view(first + s, first + e);
      },
    };
  }
  const whole = view(0, size);
  return Object.freeze({
    name: String(descriptor?.name ?? ''),
    type: '',
    lastModified: Number(descriptor?.lastModified) || 0,
    size,
    arrayBuffer: whole.arrayBuffer,
    text: whole.text,
    slice: (start, end) => whole.slice(start, end),
  });
}

// The one-at-a-time import queue. options: importFiles, reportError, schedule, cancelSchedule.
export function createIncomingLogRuntime(options = {}) {
  const importFiles = options.importFiles;
  const reportError = typeof options.reportError === 'function' ? options.reportError : () => {};
  const schedule = options.schedule ?? ((fn, ms) => setTimeout(fn, ms));
  const cancelSchedule = options.cancelSchedule ?? ((id) => clearTimeout(id));
  const queue = [];
  const seen = new Set();
  let running = false;
  let disposed = false;
  let timer = null;

  async function handle(item) {
    const work = async () => {
      const files = await item.load();
      if (disposed || files === null || files === undefined) return;
      const result = await importFiles(files, { reason: 'external_handoff' });
      if (result && result.ok === false && result.reason !== 'aborted' && result.reason !== 'no_candidates') {
        if (typeof item.retry === 'function') item.retry();
        seen.delete(item.id);
        return;
      }
      if (typeof item.acknowledge === 'function') await item.acknowledge();
    };
    try {
      if (typeof item.withLock === 'function') await item.withLock(work);
      else await work();
    } catch (error) {
      seen.delete(item.id);
      try {
        if (typeof item.retry === 'function') item.retry();
      } catch {
        // the retry hook's failure changes nothing
      }
      if (!disposed) reportError(error);
    }
  }

  async function drain() {
    if (running || disposed || queue.length === 0) return;
    running = true;
    const item = queue[0];
    try {
      await handle(item);
    } finally {
      if (queue[0] === item) queue.shift();
      running = false;
      if (!disposed && queue.length > 0) {
        timer = schedule(() => {
          timer = null;
          drain();
        }, 0);
      }
    }
  }

  return Object.freeze({
    enqueue(item) {
      if (disposed || !item || typeof item.load !== 'function') return false;
      const id = String(item.id ?? '');
      if (seen.has(id)) return false;
      seen.add(id);
      queue.push({ ...item, id });
      drain();
      return true;
    },
    dispose() {
      disposed = true;
      queue.length = 0;
      seen.clear();
      if (timer !== null) cancelSchedule(timer);
      timer = null;
    },
  });
}

// One pending scan, 150 ms after the latest trigger.
function scanTimer(schedule, cancelSchedule, scan) {
  let timer = null;
  const cancel = () => {
    if (timer !== null) cancelSchedule(timer);
    timer = null;
  };
  return {
    trigger() {
      cancel();
      timer = schedule(() => {
        timer = null;
        scan();
      }, SCAN_DELAY_MS);
    },
    cancel,
  };
}

// The desktop hookup: a scan 150 ms after installation, each "tw:incoming-logs" event and each
// window focus (one timer, restarted by every trigger).
export async function installIncomingLogHandlers(options = {}) {
  const { windowRef = globalThis, desktopBridge = null } = options;
  const schedule = options.schedule ?? ((fn, ms) => setTimeout(fn, ms));
  const cancelSchedule = options.cancelSchedule ?? ((id) => clearTimeout(id));
  const reportError = typeof options.reportError === 'function' ? options.reportError : () => {};
  const group = desktopBridge && desktopBridge.incomingLogs;
  if (!group || typeof group.list !== 'function') {
    if (desktopBridge) return Object.freeze({ dispose() {} });
    return installWebShareHandlers({ ...options, windowRef, schedule, cancelSchedule, reportError });
  }
  const runtime = createIncomingLogRuntime({ importFiles: options.importFiles, reportError, schedule, cancelSchedule });
  const taken = new Set();
  let disposed = false;

  async function scan() {
    if (disposed) return;
    let batches;
    try {
      batches = await group.list();
    } catch (error) {
      reportError(error);
      return;
    }
    const fresh = (Array.isArray(batches) ? batches : []).filter((batch) => batch && !taken.has(String(batch.id)));
    if (fresh.length === 0 || disposed) return;
    const ids = fresh.map((batch) => String(batch.id));
    for (const id of ids) taken.add(id);
    runtime.enqueue({
      id: `desktop:${ids.join(',')}`,
      load: async () => fresh.flatMap((batch) => (Array.isArray(batch.files) ? batch.files : [])
        .map((file) => incomingDesktopFile(file, (token, start, end) => group.read(token, start, end)))),
      retry: () => {
        for (const id of ids) taken.delete(id);
      },
      acknowledge: async () => {
        for (const id of ids) await group.acknowledge(id);
      },
    });
  }

  const scans = scanTimer(schedule, cancelSchedule, () => {
    if (!disposed) scan();
  });
  const trigger = () => {
    if (!disposed) scans.trigger();
  };

  let unsubscribe = () => {};
  if (typeof group.onFilesReceived === 'function') {
    const stop = await group.onFilesReceived(() => trigger());
    if (typeof stop === 'function') unsubscribe = stop;
  }
  const onFocus = () => trigger();
  windowRef.addEventListener('focus', onFocus);
  trigger();
  return Object.freeze({
    scanNow: scan,
    dispose() {
      disposed = true;
      unsubscribe();
      windowRef.removeEventListener('focus', onFocus);
      scans.cancel();
      runtime.dispose();
    },
  });
}

// The browser hookup: the page's share inbox, the share worker registered over the page's base
// path, scans at install, on focus and on the worker's "tw:incoming-logs" message, one queue item
// per batch under the batch's lock, and launched files stored as a new batch. Options beyond the
// desktop hookup's: navigatorRef, indexedDb, openInbox ({indexedDb, scopePath} → inbox), debugLog.
async function installWebShareHandlers(options) {
  const { windowRef, schedule, cancelSchedule, reportError } = options;
  const navigatorRef = options.navigatorRef ?? windowRef.navigator ?? null;
  const indexedDb = options.indexedDb ?? windowRef.indexedDB ?? null;
  const debugLog = typeof options.debugLog === 'function' ? options.debugLog : () => {};
  const serviceWorkers = navigatorRef && navigatorRef.serviceWorker;
  if (!serviceWorkers || typeof serviceWorkers.register !== 'function' || !indexedDb) return Object.freeze({ dispose() {} });
  const location = windowRef.location;
  const scopePath = webShareBasePath(location && location.pathname);
  const openInbox = options.openInbox ?? openWebShareInbox;
  const inbox = await openInbox({ indexedDb, scopePath });
  const locks = navigatorRef.locks && typeof navigatorRef.locks.request === 'function' ? navigatorRef.locks : null;
  const runtime = createIncomingLogRuntime({ importFiles: options.importFiles, reportError, schedule, cancelSchedule });
  let disposed = false;

  try {
    const workerUrl = location && location.href ? new URL('share-worker.js', location.href).href : 'share-worker.js';
    await serviceWorkers.register(workerUrl, { type: 'module', scope: scopePath });
  } catch (error) {
    debugLog(`[IMPORT] share worker unavailable error=${error && error.message}`, 'WARN');
  }

  async function scan() {
    if (disposed) return;
    let batches;
    try {
      batches = await inbox.list();
    } catch (error) {
      reportError(error);
      return;
    }
    for (const batch of Array.isArray(batches) ? batches : []) {
      if (disposed) return;
      const id = String(batch && batch.id);
      runtime.enqueue({
        id: `web:${id}`,
        load: () => inbox.get(id),
        ...(locks ? { withLock: (work) => locks.request(`tillerwise-incoming:${id}`, () => work()) } : {}),
        acknowledge: () => inbox.remove(id),
      });
    }
  }

  const scans = scanTimer(schedule, cancelSchedule, () => {
    if (!disposed) scan();
  });
  const trigger = () => {
    if (!disposed) scans.trigger();
  };

  const onFocus = () => trigger();
  const onMessage = (event) => {
    if (event && event.data && event.data.type === 'tw:incoming-logs') trigger();
  };
  windowRef.addEventListener('focus', onFocus);
  serviceWorkers.addEventListener('message', onMessage);
  const launchQueue = windowRef.launchQueue;
  if (launchQueue && typeof launchQueue.setConsumer === 'function') {
    launchQueue.setConsumer(async (params) => {
      if (disposed) return;
      try {
        const handles = (params && Array.isArray(params.files) ? params.files : []).filter((handle) => handle && typeof handle.getFile === 'function');
        const files = await Promise.all(handles.map((handle) => handle.getFile()));
        if (files.length === 0 || disposed) return;
        const uuid = windowRef.crypto && typeof windowRef.crypto.randomUUID === 'function'
          ? windowRef.crypto.randomUUID() : globalThis.crypto.randomUUID();
        await inbox.put({ id: uuid, files });
        trigger();
      } catch (error) {
        if (!disposed) reportError(error);
      }
    });
  }
  trigger();
  return Object.freeze({
    scanNow: scan,
    dispose() {
      disposed = true;
      windowRef.removeEventListener('focus', onFocus);
      serviceWorkers.removeEventListener('message', onMessage);
      scans.cancel();
      runtime.dispose();
      inbox.close();
    },
  });
}
