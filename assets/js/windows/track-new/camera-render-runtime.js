// Coalesces the track window's camera changes (zoom, pan, auto fit) into one settled redraw per
// animation frame; a flush dispatches at once.

const PREFIX = 'track:camera:';

export function normalizeTrackCameraReason(reason) {
  const cleaned = String(reason ?? '').trim().toLowerCase().replace(/[^a-z0-9:_-]+/g, '_');
  const tag = cleaned === '' ? 'change' : cleaned;
  return tag.startsWith(PREFIX) ? tag : PREFIX + tag;
}

export function createTrackNewCameraRenderRuntime(options = {}) {
  const scheduler = options.platformServices?.scheduler ?? options.platformServices;
  const request = scheduler?.requestAnimationFrame;
  const cancel = scheduler?.cancelAnimationFrame;
  if (typeof request !== 'function' || typeof cancel !== 'function'
    || typeof options.getDispatchContext !== 'function' || typeof options.dispatchSettled !== 'function') {
    throw new Error('Track camera render runtime dependencies are unavailable');
  }
  let handle = null;
  let pendingReason = null;
  let disposed = false;

  function dispatch(reasonTag, forceDispatch) {
    const context = options.getDispatchContext();
    if (!context || context.canDraw === false || !context.canvas || context.hasPoints === false) return false;
    options.dispatchSettled({ ...context, eventType: 'time-change', mode: 'settled', fastOnly: false, fastPreview: false,
      forceDispatch, reasonTag });
    return true;
  }

  return Object.freeze({
    request(reason) {
      if (disposed) return false;
      pendingReason = normalizeTrackCameraReason(reason);
      if (handle === null) {
        handle = request.call(scheduler, () => {
          handle = null;
          const tag = pendingReason;
          pendingReason = null;
          if (!disposed && tag) dispatch(tag, false);
        });
      }
      return true;
    },
    flush(reason) {
      if (disposed) return false;
      if (handle !== null) cancel.call(scheduler, handle);
      handle = null;
      const tag = normalizeTrackCameraReason(reason ?? pendingReason);
      pendingReason = null;
      return dispatch(tag, true);
    },
    dispose() {
      disposed = true;
      if (handle !== null) cancel.call(scheduler, handle);
      handle = null;
      pendingReason = null;
    },
  });
}
