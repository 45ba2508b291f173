// The page state of the four maneuver windows and the values the reset functions restore.

const listDefaults = () => ({
  sortKey: 'time', sortDir: 'asc', viewMode: 'detail', aggregateMode: 'median', fontSizePx: 12, selectedDrawMode: 'emphasize',
  selectedIds: new Set(), alternateColorIds: new Set(), selectionSig: '', longPressTimer: null, longPressRowId: '',
  longPressAnchorX: 0, longPressAnchorY: 0, suppressNextRowClick: false, deferredRedrawRaf: 0,
});
const trackDefaults = () => ({
  boatFilterLogId: '__all', showThinTracks: true, thinTrackOpacity: 0.45, showTypicalTrack: true, showPerBoatTypical: true,
  showFleetTypical: true, showSelectedTypical: true, typicalSameSide: false, thinSmoothSec: 0, typicalSmoothSec: 2, lineThickness: 1,
});
const graphDefaults = () => ({
  boatFilterLogId: '__all', showThinTracks: true, thinTrackOpacity: 0.45, thinTracksClipTravelSpan: false, showTypicalTrack: true,
  thinSmoothSec: 0, typicalSmoothSec: 2, lineThickness: 1, lastPaneLayout: [],
});

export function createManeuverWindowsState() {
  const state = {
    list: listDefaults(),
    payload: { refreshRevision: 0, current: null, currentRevision: 0 },
    track: trackDefaults(),
    graph: graphDefaults(),
  };
  state.bumpRefreshRevision = () => {
    state.payload.refreshRevision += 1;
    return state.payload.refreshRevision;
  };
  state.resetPayload = () => Object.assign(state.payload, { refreshRevision: 0, current: null, currentRevision: 0 });
  state.resetListState = () => {
    if (state.list.longPressTimer) clearTimeout(state.list.longPressTimer);
    Object.assign(state.list, listDefaults());
  };
  state.resetTrackState = () => Object.assign(state.track, trackDefaults());
  state.resetGraphState = () => Object.assign(state.graph, graphDefaults());
  state.resetAll = () => {
    state.resetPayload();
    state.resetListState();
    state.resetTrackState();
    state.resetGraphState();
  };
  return state;
}
