// The workspace's context menu: one popup filled per use with a title and item buttons; items
// with sub-items re-open the menu in place, leaves hide it and then run their callback.

const Z_BASE = 100000;

export function placeContextMenu({ x, y, width, height, workspaceWidth, workspaceHeight }) {
  const w = Math.max(220, Number.isFinite(width) ? width : 0);
  const h = Math.max(90, Number.isFinite(height) ? height : 0);
  const clampTo = (value, high) => Math.max(4, Math.min(high, Number.isFinite(value) ? value : 0));
  return { left: clampTo(x, workspaceWidth - w - 4), top: clampTo(y, workspaceHeight - h - 4), width: w, height: h };
}

export function createContextMenuRuntime({ popup, workspace, bringToFront = () => {} } = {}) {
  let items = [];
  let position = { x: 0, y: 0 };

  function hide() {
    items = [];
    if (popup) {
      popup.replaceChildren();
      popup.classList.add('hidden');
    }
  }

  function open(title, givenItems, x, y) {
    if (!popup || !workspace) return false;
    const doc = popup.ownerDocument;
    items = (Array.isArray(givenItems) ? givenItems : []).filter((item) => item && typeof item === 'object');
    position = { x, y };
    const head = doc.createElement('div');
    head.className = 'title';
    head.textContent = title ? String(title) : 'Context';
    popup.replaceChildren(head);
    items.forEach((item, index) => {
      const button = doc.createElement('button');
      button.type = 'button';
      button.className = 'item';
      button.dataset.menuIdx = String(index);
      button.setAttribute('role', 'menuitem');
      button.appendChild(doc.createTextNode(item.label === undefined || item.label === null || item.label === '' ? '-' : String(item.label)));
      if (item.description) {
        const description = doc.createElement('span');
        description.className = 'item-description';
        description.textContent = String(item.description);
        button.appendChild(description);
        button.setAttribute('aria-label', `${item.label || '-'}: ${item.description}`);
        button.setAttribute('aria-description', String(item.description));
      }
      if (item.action) button.dataset.menuAction = String(item.action);
      if (Array.isArray(item.items) && item.items.length > 0) button.setAttribute('aria-haspopup', 'menu');
      popup.appendChild(button);
    });
    popup.classList.remove('hidden');
    const rect = popup.getBoundingClientRect();
    const placed = placeContextMenu({
      x, y, width: rect.width, height: rect.height,
      workspaceWidth: workspace.clientWidth, workspaceHeight: workspace.clientHeight,
    });
    popup.style.left = `${placed.left}px`;
    popup.style.top = `${placed.top}px`;
    popup.style.right = 'auto';
    popup.style.zIndex = String(Z_BASE);
    bringToFront(popup, Z_BASE);
    return true;
  }

  function handleClick(event) {
    const button = event && event.target && event.target.closest ? event.target.closest('button.item[data-menu-idx]') : null;
    if (!button || !popup || !popup.contains(button)) return false;
    event.preventDefault();
    event.stopPropagation();
    const item = items[Number(button.dataset.menuIdx)];
    if (!item) return false;
    if (Array.isArray(item.items) && item.items.length > 0) {
      open(item.label, item.items, position.x, position.y);
      return true;
    }
    hide();
    if (typeof item.onClick === 'function') item.onClick(item);
    return true;
  }

  return Object.freeze({
    open,
    handleClick,
    hide,
    dispose: hide,
    isVisible: () => Boolean(popup && !popup.classList.contains('hidden')),
    getActiveItemCount: () => items.length,
  });
}
