// Hover dots on the track window for the graph's hover: each "tillerwise:graph-inspection"
// event asks the open track window's controller to draw the hovered boats' positions. A video
// timeline hover takes precedence; requests are coalesced to one per animation frame.
export const GRAPH_INSPECTION_EVENT = 'tillerwise:graph-inspection';

// Track positions of an inspection answer's log samples.
export function graphTrackHoverSamples(entry) {
  const out = [];
  for (const sample of (entry && Array.isArray(entry.logs) ? entry.logs : [])) {
    const p = sample && sample.position;
    if (!p || !Number.isFinite(p.x) || !Number.isFinite(p.y)) continue;
    out.push({ logId: sample.logId, x: p.x, y: p.y, timestampMs: entry.timestampMs });
  }
  return out;
}

// options: documentRef, getTrackController (the open track window's controller or null),
// getHoverTime (the active graph hover's time or NaN), requestAnimationFrame.
export function createGraphTrackHoverRuntime(options) {
  const doc = options.documentRef;
  const view = doc && doc.defaultView;
  const raf = options.requestAnimationFrame || (view && view.requestAnimationFrame ? view.requestAnimationFrame.bind(view) : (f) => setTimeout(f, 16));
  const controller = () => (typeof options.getTrackController === 'function' ? options.getTrackController() : null);
  let graphEntry = null;
  let video = null;
  let pending = false;
  let drawn = false;

  function flush() {
    pending = false;
    const track = controller();
    if (!track || typeof track.drawGraphHoverDots !== 'function') {
      drawn = false;
      return;
    }
    const hoverTime = typeof options.getHoverTime === 'function' ? options.getHoverTime() : NaN;
    if (video) track.drawGraphHoverDots(graphTrackHoverSamples(video), { timestampMs: video.timestampMs });
    else if (graphEntry) track.drawGraphHoverDots(graphTrackHoverSamples(graphEntry), { timestampMs: graphEntry.timestampMs });
    else if (Number.isFinite(hoverTime)) track.drawGraphHoverDots([], { timestampMs: hoverTime });
    else if (drawn) track.drawGraphHoverDots([]);
    drawn = Boolean(video || graphEntry || Number.isFinite(hoverTime));
  }
  function request() {
    if (pending) return;
    pending = true;
    raf(flush);
  }
  const onInspection = (event) => {
    const detail = event && event.detail;
    graphEntry = detail && detail.active && Number.isFinite(detail.timestampMs) ? detail : null;
    request();
  };
  if (doc) doc.addEventListener(GRAPH_INSPECTION_EVENT, onInspection);

  return Object.freeze({
    // A video inspection; only the timeline hover outranks the graph's own hover.
    noteVideoInspection(detail) {
      video = detail && detail.active && detail.reason === 'video_timeline_hover' && Number.isFinite(detail.timestampMs) ? detail : null;
      request();
    },
    // The graph hover moved before an answer came: the dots follow its time.
    hoverMoved() {
      graphEntry = null;
      request();
    },
    dispose() {
      if (doc) doc.removeEventListener(GRAPH_INSPECTION_EVENT, onInspection);
    },
  });
}
