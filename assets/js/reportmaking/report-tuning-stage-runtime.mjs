// The report's Tuning stage: the current time range captured as a shared tuning definition with
// two selections, all sailing and straight-line sailing only.

export const TUNING_STAGE_INVALID_RANGE = 'Set a valid time range before adding Tuning.';

// deps: requireStageState, ensureDraft, normalizeFilters, prepareSelection, saveSharedDefinition,
// tokenNowMs (the report generator's stage dependencies).
export function createReportTuningStageRuntime(deps) {
  async function captureStage(rawStage) {
    const state = deps.requireStageState(rawStage);
    const range = state.getTimeRange() || {};
    const fromTs = Number(range.fromTs);
    const toTs = Number(range.toTs);
    if (!Number.isFinite(fromTs) || !Number.isFinite(toTs) || !(toTs > fromTs)) throw new Error(TUNING_STAGE_INVALID_RANGE);
    const tuningKey = `ts_${Math.round(fromTs)}_${Math.round(toTs)}_${Math.round(deps.tokenNowMs())}`;
    const draft = deps.ensureDraft();
    const filters = deps.normalizeFilters(state.getFilters());
    let selection;
    let straight;
    try {
      state.setFilters(deps.normalizeFilters({ ...filters, maneuverFilter: 'nofilter', roundingFilter: 'nofilter' }));
      selection = await deps.prepareSelection(state, { fromTs, toTs, prefix: 'ReportGen:Tuning', reason: 'report:tuning_definition' });
      state.setFilters(deps.normalizeFilters({ ...filters, maneuverFilter: 'remove', roundingFilter: 'remove' }));
      straight = await deps.prepareSelection(state, { fromTs, toTs, prefix: 'ReportGen:Tuning', reason: 'report:tuning_straight_definition' });
    } finally {
      state.setFilters(filters);
    }
    const section = await deps.saveSharedDefinition(state, {
      type: 'tuning', kind: 'tuning', key: tuningKey, title: 'Tuning', fromTs, toTs,
      selectionRequest: selection.selectionRequest, straightSelectionRequest: straight.selectionRequest,
    });
    return { draft, section, tuningKey, fromTs, toTs };
  }
  return Object.freeze({ captureStage, captureRestoreState: () => ({}), restoreUiState: () => {} });
}
