// The page's floating popups: open ones stack in the order they were opened; `onChange` hears every
// popup that opens or closes. An open popup is kept inside the workspace: moved up or left as far as
// its content needs (one opened from a button above or below it), and scrolled where it is taller
// or wider than the room it has.

export const OPEN_POPUPS = '.floating-popup:not(.hidden), .track-core-settings-popup:not(.hidden)';
const POPUPS = '.floating-popup, .track-core-settings-popup';
const EDGE_PX = 4;
const GAP_PX = 4;

// The place of a popup of natural size width x height at (left, top) inside an area: moved back in
// where it runs past the right or bottom edge, and capped to the room left below and beside it. A
// popup opened from a button (`anchor`: the button's top and bottom edges) never covers it: it opens
// under the button, or above it where it does not fit below and there is more room above, and
// scrolls in the room it has.
export function fitPopupBox({ left, top, width, height, areaWidth, areaHeight, anchor = null, edge = EDGE_PX }) {
  const fit = (start, size, room) => Math.max(edge, Math.min(start, room - edge - size));
  const x = fit(left, width, areaWidth);
  const maxWidth = Math.max(0, areaWidth - edge - x);
  if (anchor && Number.isFinite(anchor.top) && Number.isFinite(anchor.bottom)) {
    const under = Math.max(edge, anchor.bottom + GAP_PX);
    const below = Math.max(0, areaHeight - edge - under);
    const above = Math.max(0, anchor.top - GAP_PX - edge);
    if (height <= below || below >= above) return { left: x, top: under, maxWidth, maxHeight: below };
    const y = Math.max(edge, anchor.top - GAP_PX - height);
    return { left: x, top: y, maxWidth, maxHeight: anchor.top - GAP_PX - y };
  }
  const y = fit(top, height, areaHeight);
  return { left: x, top: y, maxWidth, maxHeight: Math.max(0, areaHeight - edge - y) };
}

// Fits an open popup into its positioned ancestor (the workspace); its size without the caps is
// its content's.
function fitPopupElement(element) {
  const area = element.offsetParent;
  if (!area || element.classList.contains('hidden')) return;
  const borderX = element.offsetWidth - element.clientWidth;
  const borderY = element.offsetHeight - element.clientHeight;
  const box = fitPopupBox({
    left: element.offsetLeft, top: element.offsetTop, width: element.scrollWidth + borderX, height: element.scrollHeight + borderY,
    areaWidth: area.clientWidth, areaHeight: area.clientHeight, anchor: element.dataset.anchorTop === undefined ? null : { top: Number(element.dataset.anchorTop), bottom: Number(element.dataset.anchorBottom) },
  });
  const px = (value) => `${Math.round(value)}px`;
  if (Math.round(box.left) !== element.offsetLeft) {
    element.style.left = px(box.left);
    element.style.right = 'auto';
  }
  if (Math.round(box.top) !== element.offsetTop) element.style.top = px(box.top);
  if (element.style.maxHeight !== px(box.maxHeight)) element.style.maxHeight = px(box.maxHeight);
  if (element.style.maxWidth !== px(box.maxWidth)) element.style.maxWidth = px(box.maxWidth);
}

export function createFloatingPopups({ documentRef, debugLog = () => {}, onChange = () => {} }) {
  const $ = (id) => documentRef.getElementById(id);
  let level = 6200;
  // A popup is fitted when it is shown (its size leaves 0), when its content or the page changes.
  const view = documentRef.defaultView;
  const fitOpen = () => {
    for (const element of documentRef.querySelectorAll(OPEN_POPUPS)) fitPopupElement(element);
  };
  // Fitted in the next frame: a size changed within the observer's own callback would be reported
  // as a loop.
  let fitFrame = 0;
  const scheduleFit = () => {
    if (fitFrame || typeof view?.requestAnimationFrame !== 'function') return;
    fitFrame = view.requestAnimationFrame(() => {
      fitFrame = 0;
      fitOpen();
    });
  };
  const sizes = typeof view?.ResizeObserver === 'function' ? new view.ResizeObserver(scheduleFit) : null;
  const watched = new WeakSet();
  const watch = (element) => {
    if (!sizes || !element || watched.has(element)) return;
    watched.add(element);
    sizes.observe(element);
  };
  for (const element of documentRef.querySelectorAll(POPUPS)) watch(element);
  view?.addEventListener?.('resize', fitOpen);
  const isOpen = (id) => {
    const element = $(id);
    return Boolean(element && !element.classList.contains('hidden'));
  };
  const notify = (id, open) => {
    try {
      onChange(id, open);
    } catch (error) {
      debugLog(`[popups] change handler failed id=${id} error=${error && error.message}`, 'WARN');
    }
  };
  const open = (id) => {
    const element = $(id);
    if (!element) return false;
    const wasOpen = isOpen(id);
    watch(element);
    element.classList.remove('hidden');
    level += 1;
    element.style.zIndex = String(level);
    if (!wasOpen) notify(id, true);
    return true;
  };
  const close = (id) => {
    const element = $(id);
    if (!element || element.classList.contains('hidden')) return;
    element.classList.add('hidden');
    notify(id, false);
  };
  const toggle = (id) => (isOpen(id) ? (close(id), false) : open(id));
  const topmostOpen = () => {
    let best = null;
    let bestLevel = -Infinity;
    for (const element of documentRef.querySelectorAll(OPEN_POPUPS)) {
      const z = Number.parseInt(element.style.zIndex, 10) || 6200;
      if (z >= bestLevel) {
        best = element.id;
        bestLevel = z;
      }
    }
    return best;
  };
  // From the native menu a popup always opens, alone, at the top of the workspace.
  const openAlone = (id) => {
    for (const element of documentRef.querySelectorAll(OPEN_POPUPS)) {
      if (element.id !== id) close(element.id);
    }
    const element = $(id);
    if (element) {
      element.style.top = '14px';
      delete element.dataset.anchorTop;
      delete element.dataset.anchorBottom;
    }
    return open(id);
  };
  // Closes every open popup.
  const closeAll = () => {
    for (const element of documentRef.querySelectorAll(OPEN_POPUPS)) close(element.id);
  };
  return Object.freeze({ open, openAlone, close, closeAll, toggle, isOpen, topmostOpen });
}
