// The Segments window's request and the adapted core payload.
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function buildSegmentsRequest(state, { speedUnit = 'kn', bearingReference = 'true', fleetRoleScope } = {}) {
  const request = {
    contractName: 'TillerwiseSegmentsWindowRequest',
    contractVersion: 1,
    metricKey: state.valueKey,
    mode: state.mode,
    durationSeconds: [...state.durationSeconds],
    sort: { ...state.sort },
    speedUnit: speedUnit || 'kn',
    bearingReference: bearingReference === 'magnetic' ? 'magnetic' : 'true',
  };
  if (fleetRoleScope) request.fleetRoleScope = fleetRoleScope;
  return request;
}

// deps: state (the window state), colorFor(row, index, surface) (the boat colour owner), surface,
// labelTeam(row) (the page's team label).
export function adaptSegmentsCorePayload(payload, deps = {}) {
  if (typeof deps.colorFor !== 'function') throw new Error('Segments presentation requires the canonical color owner');
  const surface = deps.surface === 'light' ? 'light' : 'dark';
  const metric = payload?.metric && typeof payload.metric === 'object' ? payload.metric : {};
  const rows = (Array.isArray(payload?.rows) ? payload.rows : []).map((row, index) => {
    const label = (typeof deps.labelTeam === 'function' ? deps.labelTeam(row) : '') || String(row.teamName ?? '').trim() || 'Unnamed';
    return {
      ...row,
      label,
      color: deps.colorFor(row, index, surface),
      cells: (Array.isArray(row.cells) ? row.cells : []).map((cell) => {
        const seg = cell?.segment;
        const usable = seg && finite(seg.value) && finite(seg.startTs) && finite(seg.endTs);
        return { durationMs: cell?.durationMs, segment: usable ? seg : null,
          text: usable ? String(seg.displayValue ?? seg.value) : '-' };
      }),
    };
  });
  return {
    ...payload,
    state: deps.state ?? null,
    valueKey: metric.key || 'sog',
    displayValueKey: metric.displayKey || metric.key || 'sog',
    unavailableValueLogs: Number(payload?.unavailableMetricLogCount) || 0,
    durations: Array.isArray(payload?.durations) ? payload.durations : [],
    rows,
  };
}

// The key of one result cell.
export const segmentsCellKey = (logId, durationMs, segment) => JSON.stringify([logId, durationMs, segment.startTs, segment.endTs]);

// The sort after a click on a heading ("boat" or a duration in ms).
export function segmentsSortAfterClick(sort, heading, mode) {
  const byDefault = mode === 'min' ? 'asc' : 'desc';
  if (heading === 'boat') return sort.kind === 'boat' ? { kind: 'boat', direction: sort.direction === 'asc' ? 'desc' : 'asc' } : { kind: 'boat', direction: 'asc' };
  if (sort.kind === 'duration' && sort.durationMs === heading) return { kind: 'duration', durationMs: heading, direction: sort.direction === 'asc' ? 'desc' : 'asc' };
  return { kind: 'duration', durationMs: heading, direction: byDefault };
}
