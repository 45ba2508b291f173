// The window shell of the main window: shows and hides the floating windows by their switches
// and close buttons, brings a window forward on click, drags it by its header and resizes it by
// its handle inside the workspace, and writes every change through the host runtime. Windows are
// kept above the control dock: a window shown, dragged or resized never reaches under it.

const MIN_WIDTH_PX = 140;
const MIN_HEIGHT_PX = 90;

const round3 = (value) => Math.round(value * 1000) / 1000;

function parseLength(text, total) {
  const value = String(text || '').trim();
  if (value.endsWith('%')) return parseFloat(value);
  if (value.endsWith('px')) return total > 0 ? (parseFloat(value) / total) * 100 : NaN;
  return NaN;
}

export function createWindowShellRuntime({
  documentRef = globalThis.document,
  workspace,
  hostRuntime = null,
  onVisibilityChange = () => {},
  onLayoutChange = () => {},
  onPopupClose = () => {},
  // Pixels from the workspace's top edge that windows may reach down to (the control dock's top);
  // null: the whole workspace.
  getSafeBottomPx = () => null,
  debugLog = () => {},
} = {}) {
  if (!workspace) throw new Error('Window shell requires the workspace element');
  const windows = new Map();
  const listeners = [];
  let zOrder = [];
  let drag = null;

  const listen = (target, type, handler, options) => {
    target.addEventListener(type, handler, options);
    listeners.push(() => target.removeEventListener(type, handler, options));
  };

  const workspaceSize = () => ({
    width: workspace.clientWidth || workspace.getBoundingClientRect().width || 0,
    height: workspace.clientHeight || workspace.getBoundingClientRect().height || 0,
  });

  function discover() {
    const size = workspaceSize();
    for (const element of workspace.querySelectorAll(':scope > .window[id]')) {
      const close = element.querySelector('[data-window-close]');
      const toggleId = close ? close.getAttribute('data-window-toggle') : '';
      const style = element.style;
      const geometry = {
        left: parseLength(style.left, size.width),
        top: parseLength(style.top, size.height),
        width: parseLength(style.width, size.width),
        height: parseLength(style.height, size.height),
      };
      const zIndex = Number.parseInt(style.zIndex, 10);
      windows.set(element.id, {
        id: element.id,
        element,
        toggleId,
        toggle: toggleId ? documentRef.getElementById(toggleId) : null,
        geometry,
        zIndex: Number.isFinite(zIndex) ? zIndex : 1,
        visible: style.display !== 'none',
      });
    }
    zOrder = Array.from(windows.values())
      .map((entry, order) => ({ entry, order }))
      .sort((a, b) => a.entry.zIndex - b.entry.zIndex || a.order - b.order)
      .map(({ entry }) => entry.id);
  }

  function applyGeometry(entry) {
    const { left, top, width, height } = entry.geometry;
    const style = entry.element.style;
    if (Number.isFinite(left)) style.left = `${round3(left)}%`;
    if (Number.isFinite(top)) style.top = `${round3(top)}%`;
    if (Number.isFinite(width)) style.width = `${round3(width)}%`;
    if (Number.isFinite(height)) style.height = `${round3(height)}%`;
  }

  function applyStacking() {
    zOrder.forEach((id, index) => {
      const entry = windows.get(id);
      entry.zIndex = index + 1;
      entry.element.style.zIndex = String(index + 1);
    });
    const front = frontVisibleId();
    for (const entry of windows.values()) entry.element.classList.toggle('window-front', entry.id === front);
  }

  function applyVisibility(entry) {
    entry.element.style.display = entry.visible ? '' : 'none';
    if (entry.toggle) entry.toggle.checked = entry.visible;
  }

  function frontVisibleId() {
    for (let i = zOrder.length - 1; i >= 0; i -= 1) {
      if (windows.get(zOrder[i]).visible) return zOrder[i];
    }
    return null;
  }

  function getLayout() {
    const layout = { version: 9, windows: {}, toggles: {}, zOrder: zOrder.slice(), savedAt: Date.now() };
    for (const entry of windows.values()) {
      const { left, top, width, height } = entry.geometry;
      layout.windows[entry.id] = { left, top, width, height, zIndex: entry.zIndex };
      if (entry.toggleId) layout.toggles[entry.toggleId] = entry.visible;
    }
    return layout;
  }

  function commit(reason) {
    const layout = getLayout();
    if (hostRuntime && typeof hostRuntime.writeCurrentState === 'function') {
      try {
        hostRuntime.writeCurrentState(layout);
      } catch (error) {
        debugLog(`[window-shell] layout write failed reason=${reason} error=${error && error.message}`, 'WARN');
      }
    }
    onLayoutChange(layout, reason);
  }

  // Applies a layout (host or factory): geometry, visibility and stacking of the windows it names.
  function applyLayout(layout, { write = false, reason = 'apply', fromHost = false } = {}) {
    if (!layout || typeof layout !== 'object') return false;
    // A host layout that arrives during a drag is older than what the user holds.
    if (fromHost && drag) return false;
    const records = layout.windows && typeof layout.windows === 'object' ? layout.windows : {};
    const toggles = layout.toggles && typeof layout.toggles === 'object' ? layout.toggles : {};
    for (const entry of windows.values()) {
      const record = records[entry.id];
      if (record && typeof record === 'object') {
        for (const key of ['left', 'top', 'width', 'height']) {
          if (Number.isFinite(record[key])) entry.geometry[key] = record[key];
        }
        if (Number.isFinite(record.zIndex)) entry.zIndex = record.zIndex;
        applyGeometry(entry);
      }
      if (entry.toggleId && typeof toggles[entry.toggleId] === 'boolean') {
        entry.visible = toggles[entry.toggleId];
        applyVisibility(entry);
      }
    }
    const listed = [...new Set(Array.isArray(layout.zOrder) ? layout.zOrder.filter((id) => windows.has(id)) : [])];
    if (listed.length > 0) {
      // The listed windows take the places the listed ones hold, in the layout's order; a window
      // the layout does not know (the host keeps no record of it) stays where it is.
      const named = new Set(listed);
      let next = 0;
      zOrder = zOrder.map((id) => (named.has(id) ? listed[next++] : id));
    } else {
      zOrder = Array.from(windows.values()).sort((a, b) => a.zIndex - b.zIndex).map((e) => e.id);
    }
    applyStacking();
    // The host's copy may come from a taller page: shown here above the dock, written back only
    // with the next change.
    if (fromHost) for (const entry of windows.values()) if (entry.visible) fitIntoSafeArea(entry);
    if (write) commit(reason);
    return true;
  }

  function bringToFront(id, { write = true } = {}) {
    if (!windows.has(id)) return false;
    const alreadyFront = zOrder[zOrder.length - 1] === id;
    if (!alreadyFront) {
      zOrder = zOrder.filter((other) => other !== id);
      zOrder.push(id);
    }
    applyStacking();
    if (write && !alreadyFront) commit('bring_to_front');
    return true;
  }

  function setVisible(id, visible, { front = visible, reason = 'visibility' } = {}) {
    const entry = windows.get(id);
    if (!entry) return false;
    const changed = entry.visible !== Boolean(visible);
    entry.visible = Boolean(visible);
    if (entry.visible) fitIntoSafeArea(entry);
    applyVisibility(entry);
    if (front && entry.visible) {
      zOrder = zOrder.filter((other) => other !== id);
      zOrder.push(id);
    }
    applyStacking();
    if (changed) onVisibilityChange(id, entry.visible);
    commit(reason);
    return true;
  }

  // The lowest edge a window may reach, in percent of the workspace height.
  function safeBottomPct(size = workspaceSize()) {
    let px = null;
    try {
      px = getSafeBottomPx();
    } catch {
      px = null;
    }
    if (!(size.height > 0) || !Number.isFinite(px) || px >= size.height) return 100;
    return Math.max((MIN_HEIGHT_PX / size.height) * 100, (px / size.height) * 100);
  }

  function clampGeometry(geometry) {
    const size = workspaceSize();
    const bottom = safeBottomPct(size);
    const minW = size.width > 0 ? (MIN_WIDTH_PX / size.width) * 100 : 5;
    const minH = size.height > 0 ? Math.min(bottom, (MIN_HEIGHT_PX / size.height) * 100) : 5;
    const width = Math.min(100, Math.max(minW, geometry.width));
    const height = Math.min(bottom, Math.max(minH, geometry.height));
    return {
      width,
      height,
      left: Math.min(100 - width, Math.max(0, geometry.left)),
      top: Math.min(bottom - height, Math.max(0, geometry.top)),
    };
  }

  // Moves (and when needed shrinks) a window into the area above the dock; true when it changed.
  function fitIntoSafeArea(entry) {
    const before = entry.geometry;
    if (!['left', 'top', 'width', 'height'].every((key) => Number.isFinite(before[key]))) return false;
    const fitted = clampGeometry(before);
    const changed = ['left', 'top', 'width', 'height'].some((key) => Math.abs(fitted[key] - before[key]) > 1e-6);
    if (!changed) return false;
    entry.geometry = fitted;
    applyGeometry(entry);
    return true;
  }

  // Every visible window into the area above the dock (after a restore, or when the page resized).
  function fitVisibleWindows({ write = true, reason = 'fit_safe_area' } = {}) {
    if (drag) return false;
    let changed = false;
    for (const entry of windows.values()) {
      if (entry.visible && fitIntoSafeArea(entry)) changed = true;
    }
    if (changed && write) commit(reason);
    return changed;
  }

  function onPointerDown(event) {
    if (event.button !== undefined && event.button !== 0) return;
    const element = event.target && event.target.closest ? event.target.closest('.window[id]') : null;
    if (!element || !windows.has(element.id)) return;
    const entry = windows.get(element.id);
    bringToFront(entry.id);
    const onHandle = event.target.closest('.resize-handle');
    const onHeader = event.target.closest('.window-header');
    if (!onHandle && (!onHeader || event.target.closest('button, input, select, a, textarea, label'))) return;
    const size = workspaceSize();
    if (!(size.width > 0 && size.height > 0)) return;
    event.preventDefault();
    // A press that began a text selection elsewhere, and the moves of this drag, select nothing.
    documentRef.defaultView?.getSelection?.()?.removeAllRanges?.();
    documentRef.body?.classList.add('window-dragging');
    drag = {
      entry,
      mode: onHandle ? 'resize' : 'move',
      startX: event.clientX,
      startY: event.clientY,
      start: { ...entry.geometry },
      size,
      pointerId: event.pointerId,
      moved: false,
    };
    if (typeof element.setPointerCapture === 'function' && event.pointerId !== undefined) {
      try {
        element.setPointerCapture(event.pointerId);
      } catch {
        // the document listeners follow the pointer anyway
      }
    }
  }

  function onPointerMove(event) {
    if (!drag) return;
    const dx = ((event.clientX - drag.startX) / drag.size.width) * 100;
    const dy = ((event.clientY - drag.startY) / drag.size.height) * 100;
    const start = drag.start;
    const next = drag.mode === 'move'
      ? { ...start, left: start.left + dx, top: start.top + dy }
      : { ...start, width: start.width + dx, height: start.height + dy };
    const clamped = clampGeometry(next);
    if (drag.mode === 'resize') {
      clamped.left = start.left;
      clamped.top = start.top;
      clamped.width = Math.min(clamped.width, 100 - start.left);
      clamped.height = Math.min(clamped.height, safeBottomPct(drag.size) - start.top);
    }
    drag.entry.geometry = clamped;
    drag.moved = true;
    applyGeometry(drag.entry);
  }

  function onPointerUp() {
    if (!drag) return;
    const finished = drag;
    drag = null;
    documentRef.body?.classList.remove('window-dragging');
    if (finished.moved) commit(finished.mode === 'move' ? 'move' : 'resize');
  }

  function onClick(event) {
    const target = event.target && event.target.closest ? event.target : null;
    if (!target) return;
    const close = target.closest('[data-window-close]');
    if (close) {
      setVisible(close.getAttribute('data-window-close'), false, { reason: 'close' });
      return;
    }
    const select = target.closest('[data-window-select]');
    if (select) {
      setVisible(select.getAttribute('data-window-select'), true, { front: true, reason: 'select' });
    }
  }

  function onChange(event) {
    const input = event.target;
    if (!input || input.type !== 'checkbox' || !input.id) return;
    for (const entry of windows.values()) {
      if (entry.toggleId === input.id) {
        setVisible(entry.id, input.checked, { reason: 'switch' });
        return;
      }
    }
  }

  function init() {
    discover();
    // Windows whose percentages were given in pixels (the table's width) keep their place.
    for (const entry of windows.values()) {
      for (const key of ['left', 'top', 'width', 'height']) {
        if (!Number.isFinite(entry.geometry[key])) entry.geometry[key] = key === 'width' || key === 'height' ? 30 : 0;
      }
      applyGeometry(entry);
      applyVisibility(entry);
    }
    applyStacking();
    listen(workspace, 'pointerdown', onPointerDown);
    listen(documentRef, 'pointermove', onPointerMove);
    listen(documentRef, 'pointerup', onPointerUp);
    listen(documentRef, 'pointercancel', onPointerUp);
    listen(documentRef, 'selectstart', (event) => { if (drag) event.preventDefault(); });
    listen(documentRef, 'click', onClick);
    listen(documentRef, 'change', onChange);
    listen(documentRef, 'click', (event) => {
      const closer = event.target && event.target.closest ? event.target.closest('[data-popup-close]') : null;
      if (closer) onPopupClose(closer.getAttribute('data-popup-close'));
    });
  }

  function dispose() {
    while (listeners.length > 0) listeners.pop()();
    drag = null;
    documentRef.body?.classList.remove('window-dragging');
  }

  return Object.freeze({
    init,
    dispose,
    applyLayout,
    getLayout,
    bringToFront,
    setVisible,
    isVisible: (id) => Boolean(windows.get(id) && windows.get(id).visible),
    fitVisibleWindows,
    getWindowIds: () => Array.from(windows.keys()),
    getZOrder: () => zOrder.slice(),
    topmostVisibleWindowId: frontVisibleId,
  });
}
