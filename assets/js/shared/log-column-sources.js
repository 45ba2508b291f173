// Column sources ({sourceKind, key}) that readers ask the page's copy of the session for.

// A log's positions, which the copy takes only when a reader asks.
export const POSITION_COLUMNS = Object.freeze([{ sourceKind: 'core', key: 'lat' }, { sourceKind: 'core', key: 'lon' }]);
