// The least of the report generator that the Tuning stage needs: the stage state over the page's
// time range and filters, the current draft, canonical filters, the selection preparation, the
// shared definitions that become report sections, and the boat rows' average VMG.
import { computeTuningSelectionMetrics } from '../model/lean-tuning-metrics.mjs';

const FILTER_DEFAULTS = Object.freeze({ maneuverFilter: 'nofilter', roundingFilter: 'nofilter', selectedRace: 'all', selectedLeg: 'all' });
const FILTER_CHOICES = Object.freeze(['nofilter', 'remove', 'only']);

export function normalizeReportFilters(filters) {
  const f = filters && typeof filters === 'object' ? filters : {};
  const choice = (v, d) => (FILTER_CHOICES.includes(v) ? v : d);
  return {
    ...f,
    maneuverFilter: choice(f.maneuverFilter, FILTER_DEFAULTS.maneuverFilter),
    roundingFilter: choice(f.roundingFilter, FILTER_DEFAULTS.roundingFilter),
    selectedRace: typeof f.selectedRace === 'string' ? f.selectedRace : FILTER_DEFAULTS.selectedRace,
    selectedLeg: typeof f.selectedLeg === 'string' ? f.selectedLeg : FILTER_DEFAULTS.selectedLeg,
  };
}

// options: buildSelectionRequest({fromTs, toTs, filters, prefix, reason}) -> request,
// evaluateSelection(request) -> selection (may be async), now().
export function createReportGeneratorRuntime(options = {}) {
  const now = typeof options.now === 'function' ? options.now : () => Date.now();
  let draft = null;
  const definitions = new Map();

  function requireStageState(raw) {
    if (!raw || typeof raw !== 'object') throw new Error('Report stage is unavailable');
    return {
      raw,
      getTimeRange: () => (typeof raw.getTimeRange === 'function' ? raw.getTimeRange() : raw.timeRange) || {},
      getFilters: () => normalizeReportFilters(raw.filters),
      setFilters: (filters) => { raw.filters = normalizeReportFilters(filters); },
    };
  }
  function ensureDraft() {
    if (!draft) draft = { sections: [], createdAtMs: now() };
    return draft;
  }
  async function prepareSelection(state, { fromTs, toTs, prefix, reason }) {
    const selectionRequest = options.buildSelectionRequest({ fromTs, toTs, filters: state.getFilters(), prefix, reason });
    const selection = options.evaluateSelection ? await options.evaluateSelection(selectionRequest) : null;
    return { ...(selection || {}), selectionRequest };
  }
  async function saveSharedDefinition(state, definition) {
    definitions.set(definition.key, definition);
    const section = { key: definition.key, type: definition.type, title: definition.title, definitionKey: definition.key };
    const d = ensureDraft();
    d.sections = d.sections.filter((s) => s.key !== section.key).concat([section]);
    return section;
  }
  return Object.freeze({
    stageDependencies: Object.freeze({ requireStageState, ensureDraft, normalizeFilters: normalizeReportFilters, prepareSelection, saveSharedDefinition, tokenNowMs: now }),
    getDraft: () => draft,
    getSharedDefinition: (key) => definitions.get(key) ?? null,
  });
}

// One boat's average VMG in a report row: the tuning VMG in tuning mode (missing when NaN),
// else the average of the "vmg" column over the selected rows.
export function createReportOnlyBoatCalculatorRuntime({ tuningMetrics = computeTuningSelectionMetrics } = {}) {
  function averageVmg({ mode, columns, spans, length, windAngle }) {
    if (mode === 'tuning') {
      const m = tuningMetrics(columns.ts, columns.x, columns.y, spans, length, windAngle);
      return Number.isFinite(m.avgVmg) ? m.avgVmg : null;
    }
    let sum = 0;
    let n = 0;
    for (const { i0, i1 } of spans || []) {
      for (let i = Math.max(0, i0); i < Math.min(i1, length); i += 1) {
        const v = columns.vmg ? columns.vmg[i] : Number.NaN;
        if (Number.isFinite(v)) {
          sum += v;
          n += 1;
        }
      }
    }
    return n > 0 ? sum / n : null;
  }
  return Object.freeze({ averageVmg });
}
