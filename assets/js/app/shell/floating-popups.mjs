// The page's floating popups: open ones stack in the order they were opened; `onChange` hears every
// popup that opens or closes.

export const OPEN_POPUPS = '.floating-popup:not(.hidden), .track-core-settings-popup:not(.hidden)';

export function createFloatingPopups({ documentRef, debugLog = () => {}, onChange = () => {} }) {
  const $ = (id) => documentRef.getElementById(id);
  let level = 6200;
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
    if (element) element.style.top = '14px';
    return open(id);
  };
  // Closes every open popup.
  const closeAll = () => {
    for (const element of documentRef.querySelectorAll(OPEN_POPUPS)) close(element.id);
  };
  return Object.freeze({ open, openAlone, close, closeAll, toggle, isOpen, topmostOpen });
}
