// Keeps every window canvas's backing store in step with its size on screen and the display's
// pixel ratio, keeping the picture while it resizes; coalesces size changes into one resize per
// animation frame.

const clampScale = (value) => (typeof value === 'number' && Number.isFinite(value) ? Math.min(3, Math.max(1, value)) : 1);

export function createCanvasLayoutRuntime({
  entries = [],
  redraw = () => {},
  resizeTrackController = null,
  root = globalThis,
  createScratchCanvas = () => (root.document ? root.document.createElement('canvas') : null),
} = {}) {
  let frames = new Map();
  let pendingFrame = null;
  let observer = null;
  let mediaQuery = null;
  let onPixelRatioChange = null;
  const requestFrame = (fn) => (typeof root.requestAnimationFrame === 'function' ? root.requestAnimationFrame(fn) : setTimeout(fn, 16));

  const scaleOf = (entry) => {
    const given = typeof entry.backingScale === 'function' ? entry.backingScale() : entry.backingScale;
    return clampScale(given === undefined ? root.devicePixelRatio : given);
  };

  function resizeCanvasPreserveBitmap(canvas, width, height, afterResize) {
    if (!canvas || (canvas.width === width && canvas.height === height)) return false;
    let scratch = null;
    if (canvas.width * canvas.height > 1) {
      scratch = createScratchCanvas();
      if (scratch) {
        scratch.width = canvas.width;
        scratch.height = canvas.height;
        const scratchContext = scratch.getContext('2d');
        if (scratchContext) scratchContext.drawImage(canvas, 0, 0);
        else scratch = null;
      }
    }
    canvas.width = width;
    canvas.height = height;
    if (scratch) {
      const context = canvas.getContext('2d');
      if (context) context.drawImage(scratch, 0, 0, scratch.width, scratch.height, 0, 0, width, height);
    }
    if (typeof afterResize === 'function') afterResize(canvas);
    return true;
  }

  function resize(shouldRedraw = true, windows = null) {
    let changed = false;
    const only = Array.isArray(windows) ? new Set(windows) : null;
    for (const entry of entries) {
      if (!entry || !entry.canvas) continue;
      if (only && !only.has(entry.windowElement) && !only.has(entry.windowElement && entry.windowElement.id)) continue;
      if (entry.ownsBackingSize) {
        if (typeof entry.afterMeasure === 'function') entry.afterMeasure(entry.canvas);
        continue;
      }
      if (typeof entry.beforeResize === 'function') entry.beforeResize(entry.canvas);
      const canvas = entry.canvas;
      const measuredWidth = canvas.clientWidth;
      const measuredHeight = canvas.clientHeight;
      if (!(measuredWidth > 8) || !(measuredHeight > 8)) continue;
      const scale = scaleOf(entry);
      const logicalWidth = Math.max(1, measuredWidth);
      const logicalHeight = Math.max(1, measuredHeight);
      canvas.logicalWidth = logicalWidth;
      canvas.logicalHeight = logicalHeight;
      if (resizeCanvasPreserveBitmap(canvas, Math.round(logicalWidth * scale), Math.round(logicalHeight * scale), entry.afterResize)) {
        changed = true;
      }
    }
    if (typeof resizeTrackController === 'function' && resizeTrackController() === true) changed = true;
    if (changed && shouldRedraw) redraw();
    return changed;
  }

  function scheduleResize() {
    if (pendingFrame !== null) return;
    pendingFrame = requestFrame(() => {
      pendingFrame = null;
      resize(true);
    });
  }

  function armPixelRatioQuery() {
    if (typeof root.matchMedia !== 'function') return;
    if (mediaQuery && onPixelRatioChange) mediaQuery.removeEventListener('change', onPixelRatioChange);
    mediaQuery = root.matchMedia(`(resolution: ${root.devicePixelRatio || 1}dppx)`);
    onPixelRatioChange = () => {
      frames = new Map();
      resize(false);
      redraw();
      armPixelRatioQuery();
    };
    mediaQuery.addEventListener('change', onPixelRatioChange);
  }

  if (typeof root.ResizeObserver === 'function') {
    observer = new root.ResizeObserver(scheduleResize);
    for (const entry of entries) {
      if (entry && entry.canvas && !entry.ownsBackingSize) observer.observe(entry.canvas);
      const body = entry && entry.windowElement && entry.windowElement.querySelector ? entry.windowElement.querySelector('.window-body') : null;
      if (body) observer.observe(body);
    }
  }
  armPixelRatioQuery();

  function cloneCanvasImage(canvas) {
    if (!canvas || canvas.width < 2 || canvas.height < 2) return null;
    const copy = createScratchCanvas();
    if (!copy) return null;
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext('2d');
    if (!context) return null;
    context.drawImage(canvas, 0, 0);
    return copy;
  }

  return Object.freeze({
    resize,
    ensureFresh: () => new Promise((done) => requestFrame(() => requestFrame(() => done(resize(true))))),
    resizeCanvasPreserveBitmap,
    captureFrames() {
      frames = new Map();
      for (const entry of entries) {
        const copy = entry && cloneCanvasImage(entry.canvas);
        if (copy) frames.set(entry.canvas, copy);
      }
      return frames.size;
    },
    restoreFrames() {
      let restored = 0;
      for (const [canvas, copy] of frames) {
        if (canvas.width < 2 || canvas.height < 2) continue;
        const context = canvas.getContext('2d');
        if (!context) continue;
        context.drawImage(copy, 0, 0, copy.width, copy.height, 0, 0, canvas.width, canvas.height);
        restored += 1;
      }
      return restored;
    },
    clearFrames: () => {
      frames = new Map();
    },
    cloneCanvasImage,
    dispose() {
      if (observer) observer.disconnect();
      if (mediaQuery && onPixelRatioChange) mediaQuery.removeEventListener('change', onPixelRatioChange);
      observer = null;
      frames = new Map();
    },
  });
}
