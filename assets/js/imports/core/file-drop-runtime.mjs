// Files dropped on the window: a drop overlay while a file drag is over the page, and a
// one-at-a-time queue that sorts each drop into logs, media and unsupported files, imports the
// logs (staged natively when the shell delivers native drops), hands media to the video window
// and acknowledges the staged batch afterwards.

import { incomingDesktopFile } from './incoming-log-runtime.mjs';

const BUSY_RETRY_MS = 150;
const QUEUED_TEXT = 'Files queued. Finish or cancel the current review to continue.';

const baseName = (path) => {
  const pieces = String(path ?? '').split(/[\\/]/).filter(Boolean);
  return pieces.length > 0 ? pieces[pieces.length - 1] : '';
};

const isFileDrag = (event) => {
  const types = event && event.dataTransfer && event.dataTransfer.types;
  return Boolean(types && Array.from(types).includes('Files'));
};

// The media group under a drop target: the data-group of a group inside the video window or the
// media manager, else "unassigned".
export function dropGroupOf(target) {
  if (!target || typeof target.closest !== 'function') return 'unassigned';
  const host = target.closest('#videoWindowBody, #mediaManagerBody');
  const group = host ? target.closest('[data-group]') : null;
  return group && host.contains(group) ? group.getAttribute('data-group') || 'unassigned' : 'unassigned';
}

// options: windowRef, desktopBridge, mediaFileAccess, supportsLog, supportsMedia, importLogs,
// importMedia, isBusy, setStatus, reportError, nativeDrops (false when the shell delivers no
// native drops, as in serve mode: the page's own drop events carry the files then).
export async function installFileDropHandlers(options = {}) {
  const {
    windowRef = globalThis, desktopBridge = null, mediaFileAccess = null, supportsLog = () => false, supportsMedia = () => false,
    importLogs = async () => ({ ok: false, reason: 'empty' }), importMedia = async () => {}, isBusy = () => false,
    setStatus = () => {}, reportError = () => {},
  } = options;
  const doc = windowRef.document;
  const schedule = options.schedule ?? ((fn, ms) => windowRef.setTimeout(fn, ms));
  const cancelSchedule = options.cancelSchedule ?? ((id) => windowRef.clearTimeout(id));
  let runtimeAvailable = false;
  try {
    runtimeAvailable = Boolean(desktopBridge && desktopBridge.runtime && desktopBridge.runtime.isAvailable() === true);
  } catch {
    runtimeAvailable = false;
  }
  const native = runtimeAvailable && options.nativeDrops !== false;
  const fileDrops = desktopBridge && desktopBridge.fileDrops;

  const overlay = doc.createElement('div');
  overlay.id = 'fileDropOverlay';
  overlay.className = 'file-drop-overlay';
  overlay.setAttribute('role', 'status');
  overlay.textContent = 'Drop to import';
  overlay.hidden = true;
  doc.body.appendChild(overlay);
  const show = () => {
    overlay.hidden = false;
  };
  const hide = () => {
    overlay.hidden = true;
  };

  const queue = [];
  let running = false;
  let disposed = false;
  let timer = null;

  function enqueue(selections, group) {
    if (disposed) return;
    if (running || isBusy()) setStatus(QUEUED_TEXT, false);
    queue.push({ selections: Array.from(selections || []), group: group || 'unassigned' });
    drain();
  }

  async function nativeSelections(paths) {
    const out = [];
    for (const path of paths) {
      const name = baseName(path);
      if (supportsLog(name) || supportsMedia({ name })) {
        out.push({ path, name });
        continue;
      }
      try {
        const expanded = await fileDrops.expandMediaPath(path);
        const list = Array.isArray(expanded) ? expanded.map(String) : [];
        if (list.length > 0) {
          for (const item of list) out.push({ path: item, name: baseName(item) });
          continue;
        }
      } catch (error) {
        reportError(error);
      }
      out.push({ path, name });
    }
    return out;
  }

  async function run(drop) {
    const logs = [];
    const media = [];
    const skipped = [];
    for (const item of drop.selections) {
      const name = item && (item.name || (item.file && item.file.name)) ? String(item.name || item.file.name) : '';
      if (supportsMedia(item.file || item)) media.push(item);
      else if (name && supportsLog(name)) logs.push(item);
      else skipped.push(name || 'Unnamed file');
    }
    let staged = null;
    let stagedMedia = null;
    try {
      if (logs.length > 0) {
        try {
          let files;
          if (native) {
            staged = await fileDrops.stageLogs(logs.map((item) => item.path));
            files = (staged && Array.isArray(staged.files) ? staged.files : [])
              .map((file) => incomingDesktopFile(file, (token, start, end) => desktopBridge.incomingLogs.read(token, start, end)));
          } else {
            files = logs.map((item) => item.file || item);
          }
          await importLogs(files, { reason: 'file_drop' });
        } catch (error) {
          reportError(error);
        }
      }
      if (media.length > 0 && !disposed) {
        try {
          stagedMedia = native ? fileDrops.stageMedia(media.map((item) => item.path)) : media;
          await importMedia(stagedMedia, drop.group);
        } catch (error) {
          reportError(error);
        }
      }
      if (skipped.length > 0) setStatus(`Skipped unsupported files: ${skipped.join(', ')}.`, true);
    } finally {
      if (staged && staged.id !== undefined) {
        try {
          await desktopBridge.incomingLogs.acknowledge(String(staged.id));
        } catch (error) {
          reportError(error);
        }
      }
      if (native && stagedMedia && fileDrops && typeof fileDrops.releaseMedia === 'function') fileDrops.releaseMedia(stagedMedia);
    }
  }

  async function drain() {
    if (running || disposed || queue.length === 0) return;
    if (isBusy()) {
      if (timer === null) {
        timer = schedule(() => {
          timer = null;
          drain();
        }, BUSY_RETRY_MS);
      }
      return;
    }
    running = true;
    const drop = queue.shift();
    try {
      await run(drop);
    } finally {
      running = false;
      if (!disposed && queue.length > 0) drain();
    }
  }

  const removers = [];
  const on = (target, type, handler, capture = true) => {
    target.addEventListener(type, handler, capture);
    removers.push(() => target.removeEventListener(type, handler, capture));
  };
  let depth = 0;
  on(doc, 'dragenter', (event) => {
    if (!isFileDrag(event) || native) return;
    depth += 1;
    show();
  });
  on(doc, 'dragover', (event) => {
    if (!isFileDrag(event)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
    if (!native) show();
  });
  on(doc, 'dragleave', (event) => {
    if (!isFileDrag(event) || native) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0 || event.relatedTarget === null) hide();
  });
  on(doc, 'drop', (event) => {
    const carriesFiles = isFileDrag(event) || Boolean(event.dataTransfer && event.dataTransfer.files && event.dataTransfer.files.length);
    if (!carriesFiles) return;
    event.preventDefault();
    event.stopPropagation();
    hide();
    depth = 0;
    if (native) return;
    const group = dropGroupOf(event.target);
    Promise.resolve(mediaFileAccess && typeof mediaFileAccess.fromDrop === 'function'
      ? mediaFileAccess.fromDrop(event.dataTransfer)
      : Array.from(event.dataTransfer.files || [], (file) => ({ file, name: file.name, type: file.type })))
      .then((selections) => enqueue(selections, group))
      .catch(reportError);
  });
  on(doc, 'dragend', hide);
  on(windowRef, 'blur', hide, false);

  let unsubscribe = () => {};
  if (native && fileDrops && typeof fileDrops.subscribe === 'function') {
    try {
      const stop = await fileDrops.subscribe(async (payload) => {
        const type = payload && payload.type ? String(payload.type) : 'drop';
        if (type === 'enter' || type === 'over') {
          show();
          return;
        }
        hide();
        if (type !== 'drop') return;
        const ratio = windowRef.devicePixelRatio || 1;
        const position = payload && payload.position ? payload.position : { x: 0, y: 0 };
        const target = doc.elementFromPoint ? doc.elementFromPoint(position.x / ratio, position.y / ratio) : null;
        const paths = Array.isArray(payload && payload.paths) ? payload.paths : [];
        try {
          enqueue(await nativeSelections(paths), dropGroupOf(target));
        } catch (error) {
          reportError(error);
        }
      });
      if (typeof stop === 'function') unsubscribe = stop;
    } catch (error) {
      removers.splice(0).forEach((remove) => remove());
      overlay.remove();
      throw error;
    }
  }

  return Object.freeze({
    native,
    dispose() {
      disposed = true;
      queue.length = 0;
      if (timer !== null) cancelSchedule(timer);
      timer = null;
      unsubscribe();
      removers.splice(0).forEach((remove) => remove());
      overlay.remove();
    },
  });
}
