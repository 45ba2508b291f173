// Reads the page's filter state into a selection request, and evaluates detached selections for
// reports through the same builder.
import { jsonCopy, textOf } from './selection-contract.js';

const OVERRIDE_NAMES = Object.freeze(['timeRange', 'advancedFilters', 'polarStateKey', 'polarAngleSource', 'logIds', 'timeSelectionKey',
  'selectedRace', 'selectedLeg', 'raceLegsOnly', 'focusLogId', 'speedFilter', 'pointsRevision']);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const call = (fn, ...args) => (typeof fn === 'function' ? fn(...args) : undefined);
const finiteNumber = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : Number.NaN);

export function createAppSelectionRequestAdapterUtils() {
  function createSelectionRequestAdapter(deps = {}) {
    const createSelectionRequest = deps.selectionContract?.createSelectionRequest;
    if (typeof createSelectionRequest !== 'function') {
      throw new TypeError('Selection request adapter requires the canonical SelectionRequest contract');
    }

    function getCurrentWindAngle() {
      const value = Number(call(deps.getWindSliderValue));
      return Number.isFinite(value) ? value : 0;
    }

    function leanLogFor(logId, sources) {
      const given = sources.find((s) => s && s.logId === logId);
      if (given) return given.leanLog ?? null;
      if (typeof deps.sharedLeanReadRuntimeUtils?.getLeanLog !== 'function') {
        throw new Error('Selection request adapter requires sharedLeanReadRuntimeUtils.getLeanLog');
      }
      if (!deps.leanLogStore) throw new Error('Selection request adapter requires the canonical Lean Log Store');
      return deps.sharedLeanReadRuntimeUtils.getLeanLog(deps.leanLogStore, logId) ?? null;
    }

    function buildSelectionRequest(windAngle, opts = {}) {
      const options = isObject(opts) ? opts : {};
      const overrides = isObject(options.stateOverrides) ? options.stateOverrides : {};
      const has = (name) => OVERRIDE_NAMES.includes(name) && Object.prototype.hasOwnProperty.call(overrides, name);
      const live = (name, read) => (has(name) ? overrides[name] : read());
      const periodOnly = options.selectionProfile === 'swd-period';

      const rawAdvanced = periodOnly ? {} : live('advancedFilters', () => call(deps.getAdvancedFilters));
      const normalized = typeof deps.normalizeAdvancedFilters === 'function' ? deps.normalizeAdvancedFilters(rawAdvanced ?? {}) : rawAdvanced;
      const advanced = isObject(normalized) ? normalized : {};
      const needsManeuverWindows = (advanced.maneuvers ?? 'nofilter') !== 'nofilter'
        || (Array.isArray(advanced.logMoments) && advanced.logMoments.length > 0)
        || (Array.isArray(advanced.sailGpTransitions) && advanced.sailGpTransitions.length > 0);
      const needsRoundingContext = (advanced.roundings ?? 'nofilter') !== 'nofilter';
      const needsBoatKeys = advanced.commonPolar?.enabled === true
        || (needsRoundingContext && (advanced.roundingMode ?? 'individual') === 'overall');

      const logs = [];
      if (options.includeLogs !== false) {
        const rawIds = has('logIds') ? overrides.logIds
          : (call(deps.getOpenRuntimeEntries) ?? []).map((entry) => (isObject(entry) ? entry.logId ?? entry.id : entry));
        const ids = [];
        for (const raw of Array.isArray(rawIds) ? rawIds : []) {
          const id = textOf(raw).trim();
          if (id !== '' && !ids.includes(id)) ids.push(id);
        }
        const sources = Array.isArray(options.logSources) ? options.logSources : [];
        for (const logId of ids) {
          const lean = leanLogFor(logId, sources);
          logs.push({
            logId,
            length: lean?.length ?? 0,
            derivedRevision: lean?.derivedRevision ?? 0,
            activeLegKey: call(deps.getActiveLegKeyForLog, logId),
            activeLegKindKey: call(deps.getActiveLegKindKeyForLog, logId),
            boatKey: needsBoatKeys ? call(deps.getLogBoatKeyById, logId) : '',
            maneuverWindows: needsManeuverWindows ? call(deps.listManeuverWindowsForLog, logId, { windAngle, advancedFilters: advanced }) ?? [] : [],
          });
        }
      }

      let timeRange = { fromTsMs: null, toTsMs: null, key: '' };
      if (options.includeTimeRange !== false) {
        const range = live('timeRange', () => call(deps.getSelectedTimeRange));
        timeRange = {
          fromTsMs: isObject(range) ? range.fromTs : null,
          toTsMs: isObject(range) ? range.toTs : null,
          key: live('timeSelectionKey', () => call(deps.getTimeSelectionKey)),
        };
      }

      const stateKey = periodOnly ? 'off' : textOf(live('polarStateKey', () => call(deps.getSpeedFilterStateKey))) || 'off';
      const windowFor = (type) => {
        const w = call(deps.getManeuverWindowSecForType, type) ?? {};
        const gap = finiteNumber(call(deps.getManeuverMinGapSec, type));
        return {
          preSec: Math.max(0, finiteNumber(w.preSec) || 0),
          postSec: Math.max(0, finiteNumber(w.postSec) || 0),
          minGapSec: Number.isFinite(gap) && gap !== 0 ? Math.max(1, gap) : 5,
        };
      };

      let legTypeLabels = [];
      if (needsRoundingContext) {
        if (typeof deps.getLegTypeLabelByValue !== 'function') throw new Error('Selection request adapter requires getLegTypeLabelByValue');
        const map = deps.getLegTypeLabelByValue() ?? {};
        const entries = map instanceof Map ? [...map.entries()] : Object.entries(map);
        legTypeLabels = entries.map(([value, label]) => ({ value, label }));
      }

      return createSelectionRequest({
        reason: options.reason,
        windAngleDeg: windAngle,
        timeRange,
        filters: {
          selectedRace: live('selectedRace', () => call(deps.getSelectedRaceFilter)) ?? 'all',
          selectedLeg: live('selectedLeg', () => call(deps.getSelectedLegFilter)) ?? 'all',
          raceLegsOnly: live('raceLegsOnly', () => call(deps.getRaceLegsOnly)),
          focusLogId: periodOnly ? '' : live('focusLogId', () => call(deps.getPrimaryFocusLogId)),
          advanced,
          polar: {
            stateKey,
            angleSource: live('polarAngleSource', () => call(deps.getPolarAngleSource)) ?? 'atw',
            speedFilter: periodOnly || stateKey === 'off' ? {} : live('speedFilter', () => call(deps.getSpeedFilter)),
          },
          maneuver: { datasetKey: call(deps.getManeuverDatasetKey, windAngle), tack: windowFor('tack'), gybe: windowFor('gybe') },
        },
        revisions: { pointsRevision: live('pointsRevision', () => call(deps.getPointsRevision)) ?? 0 },
        logs,
        legTypeLabels,
        options: {
          skipFilterRefresh: options.skipFilterRefresh === true,
          allowFilterRebuild: options.allowFilterRebuild !== false,
          exactRoundingEvent: options.exactRoundingEvent ?? null,
        },
      });
    }

    return Object.freeze({ getCurrentWindAngle, buildSelectionRequest });
  }
  return Object.freeze({ createSelectionRequestAdapter });
}

export function createReportDetachedSelectionAdapter(deps = {}) {
  if (typeof deps.buildSelectionRequest !== 'function') throw new TypeError('Report detached Selection adapter requires the canonical request builder');
  if (typeof deps.evaluateResidentSelectionRequest !== 'function') {
    throw new TypeError('Report detached Selection adapter requires resident Core evaluation');
  }
  async function evaluate(spec = {}) {
    const s = isObject(spec) ? spec : {};
    const reason = textOf(s.reason) || 'report:detached_selection';
    const wind = Number(s.windDeg);
    let lastRequest = null;
    const builder = () => {
      lastRequest = deps.buildSelectionRequest(Number.isFinite(wind) ? wind : 0, {
        reason,
        stateOverrides: isObject(s.stateOverrides) ? s.stateOverrides : {},
        logSources: Array.isArray(s.logSources) ? s.logSources : [],
        suppressFilteredAverageRefresh: true,
        exactRoundingEvent: s.exactRoundingEvent ?? null,
      });
      return lastRequest;
    };
    const result = await deps.evaluateResidentSelectionRequest(builder, { reason, rebuildRequest: builder, suppressFilteredAverageRefresh: true });
    if (!isObject(result)) return result;
    return {
      ...result,
      reportAppliedSelectionRequest: lastRequest ? jsonCopy(lastRequest) : null,
      reportAppliedSelectionFilters: lastRequest ? jsonCopy(lastRequest.filters) : null,
    };
  }
  return Object.freeze({ evaluate });
}
