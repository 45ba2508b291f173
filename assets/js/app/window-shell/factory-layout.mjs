// The main window's factory layout, in workspace pixels, used when no layout is stored: the
// track, table and polar windows side by side on top, the graph across the width below them,
// all above the control dock.

// Answers {track, table, polar, graph} as {left, top, width, height} in pixels, or null when the
// workspace is under 20 px in either direction.
// The host's minimum heights of the graph and table windows: a factory box below them would be
// grown downwards by the host, over the dock.
const GRAPH_MIN_HEIGHT = 260;
const TABLE_MIN_HEIGHT = 240;

export function computeFactoryLayout({ width, height, dockHeight } = {}) {
  if (!(width >= 20) || !(height >= 20)) return null;
  const dock = Number.isFinite(dockHeight) && dockHeight > 0 ? dockHeight : 132;
  const dockGap = 10;
  const padX = width * 0.01;
  const padY = height * 0.02;
  const gap = 8;
  const availW = Math.max(240, width - 2 * padX);
  const availH = Math.max(220, height - padY - dock - dockGap);
  const graphH = Math.max(GRAPH_MIN_HEIGHT, Math.min(Math.round(0.33 * availH), availH - 170));
  const topH = Math.max(150, availH - graphH - gap);
  const trackW = Math.max(280, Math.min(Math.round(0.33 * availW), availW - 540));
  const tableW = Math.max(210, Math.min(320, Math.round(0.18 * availW)));
  const polarW = Math.max(260, Math.min(Math.round(0.24 * availW), availW - trackW - tableW - 4 * gap));
  const tableH = Math.max(TABLE_MIN_HEIGHT, Math.min(Math.round(0.68 * topH), topH - 20));
  const polarH = Math.max(220, Math.min(topH, polarW));
  const track = { left: padX, top: padY, width: trackW, height: topH };
  const tableX = Math.max(track.left + trackW + gap, Math.min(padX + Math.round(0.44 * availW), padX + availW - tableW - polarW - 2 * gap));
  const table = { left: tableX, top: padY, width: tableW, height: tableH };
  const polarX = Math.max(padX + availW - polarW, tableX + tableW + gap);
  const polar = { left: polarX, top: padY, width: polarW, height: polarH };
  const graph = { left: padX, top: padY + topH + gap, width: availW, height: graphH };
  return { track, table, polar, graph };
}

// The factory layout's windows as percentages of the workspace, keyed by window id.
export function factoryLayoutPercent(size) {
  const layout = computeFactoryLayout(size);
  if (!layout) return null;
  const pct = (box) => ({
    left: (box.left / size.width) * 100,
    top: (box.top / size.height) * 100,
    width: (box.width / size.width) * 100,
    height: (box.height / size.height) * 100,
  });
  return {
    trackNewWindow: pct(layout.track),
    tableWindow: pct(layout.table),
    polarWindow: pct(layout.polar),
    graphWindow: pct(layout.graph),
  };
}
