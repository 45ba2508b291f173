// The maneuver graph's context menu: "Close this value" for the metric of the pane under the
// pointer, offered only while at least two metrics are configured.

export function createManeuverGraphContextMenuRuntime(deps = {}) {
  function onContextMenu(event) {
    event.preventDefault();
    const pane = typeof deps.getPaneAt === 'function' ? deps.getPaneAt(event.clientY) : null;
    if (!pane || typeof deps.canClose !== 'function' || !deps.canClose(pane.key) || typeof deps.openContextMenu !== 'function') {
      deps.hideContextMenu?.();
      return false;
    }
    const box = deps.workspace ? deps.workspace.getBoundingClientRect() : { left: 0, top: 0 };
    const label = typeof deps.valueLabel === 'function' ? deps.valueLabel(pane.key) : pane.key;
    deps.openContextMenu(`Maneuver Graph | ${label}`, [
      { label: 'Close this value', action: 'close_value', onClick: () => deps.close(pane.key) },
    ], event.clientX - box.left, event.clientY - box.top);
    return true;
  }
  return Object.freeze({ onContextMenu });
}
