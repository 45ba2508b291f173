// The page's mutation effect runner: matches the effects of changed mutation results against an
// ordered list of page steps and calls each requested step once; and the value edit adapter that
// brings the page in line after Zero, Gain and GPS fixes.

const textOf = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const isObject = (value) => value !== null && typeof value === 'object';

export function createMutationEffectRunner() {
  function run({ mutationResults, mutationResult, steps = [], context = {} } = {}) {
    const given = mutationResults !== undefined ? mutationResults : mutationResult;
    const list = Array.isArray(given) ? given : given === undefined ? [] : [given];
    const results = list.filter((r) => isObject(r) && r.changed === true);
    const byType = new Map();
    for (const result of results) {
      for (const effect of Array.isArray(result.effects) ? result.effects : []) {
        if (!isObject(effect)) continue;
        const type = textOf(effect.type);
        if (!byType.has(type)) byType.set(type, []);
        byType.get(type).push(effect);
      }
    }
    const executed = [];
    const skipped = [];
    steps.forEach((step, position) => {
      const type = textOf(step?.type);
      const name = textOf(step?.name) || `${type || 'effect'}:${position}`;
      const effects = byType.get(type);
      if (!effects) {
        skipped.push({ name, type, reason: 'effect_not_requested' });
      } else if (typeof step.run !== 'function') {
        skipped.push({ name, type, reason: 'missing_handler' });
      } else {
        step.run({
          type,
          name,
          effects: effects.map((e) => ({ ...e })),
          mutationResults: results.map((r) => ({ ...r })),
          context,
        });
        executed.push({ name, type });
      }
    });
    return { changed: results.length > 0, executed, skipped };
  }
  return { run };
}

export function requireRunner(runner, label) {
  if (!runner || typeof runner.run !== 'function') {
    throw new Error(`${label} effects require a mutation effect runner`);
  }
  return runner;
}

// A changed run whose listed steps were skipped leaves the page half updated: fail loudly.
export function checkComplete(outcome, label, optional = new Set()) {
  if (!outcome.changed) return outcome;
  const missing = outcome.skipped.filter((s) => !optional.has(s.name)).map((s) => s.name);
  if (missing.length > 0) throw new Error(`${label} mutation effects incomplete (${missing.join(',')})`);
  return outcome;
}

export const call = (callbacks, name, ...args) => {
  const fn = callbacks?.[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
};

export const step = (type, name, callbacks, callback) => ({
  type,
  name,
  run: (input) => call(callbacks, callback, input),
});

const LOG_VALUE = 'Log value';

// The value edit adapter. Zero and Gain follow the core's committed result: the steps of effect
// types that the result did not request (a value held only as subset series asks for no
// multiscale rebuild and no wind recompute) are left out instead of failing the run.
export function createLogValueMutationEffects() {
  function runValueEdit({ mutationEffectRunner, mutationResults, mutationResult, callbacks = {}, context = {} }, names) {
    const runner = requireRunner(mutationEffectRunner, LOG_VALUE);
    const steps = [
      step('needsMultiscaleRebuild', names.multiscale, callbacks, 'acknowledgeMultiscaleInvalidation'),
      step('needsSelectionRefresh', names.selection, callbacks, 'invalidateSelection'),
      step('needsRenderRefresh', names.presence, callbacks, 'invalidateValuePresence'),
      step('needsWindRecompute', names.wind, callbacks, 'scheduleWindRecompute'),
      step('needsRenderRefresh', names.draw, callbacks, 'drawUpdate'),
      step('needsDebugPublish', names.debug, callbacks, 'publishDebug'),
    ];
    const outcome = runner.run({ mutationResults, mutationResult, steps, context });
    const notRequested = new Set(
      outcome.skipped.filter((s) => s.reason === 'effect_not_requested').map((s) => s.name),
    );
    checkComplete(outcome, LOG_VALUE, notRequested);
    return outcome;
  }

  function applyZeroBySelectionAverage(input = {}) {
    return runValueEdit(input, {
      multiscale: 'acknowledge_zeroed_value_multiscale_invalidation',
      selection: 'invalidate_zeroed_value_selection',
      presence: 'invalidate_zeroed_value_presence',
      wind: 'schedule_zeroed_value_wind_recompute',
      draw: 'draw_zeroed_value_update',
      debug: 'publish_zeroed_value_debug',
    });
  }

  function applyGain(input = {}) {
    const outcome = runValueEdit(input, {
      multiscale: 'acknowledge_gained_value_multiscale_invalidation',
      selection: 'invalidate_gained_value_selection',
      presence: 'invalidate_gained_value_presence',
      wind: 'schedule_gained_value_wind_recompute',
      draw: 'draw_gained_value_update',
      debug: 'publish_gained_value_debug',
    });
    const windRan = outcome.executed.some((s) => s.type === 'needsWindRecompute');
    if (outcome.changed && !windRan) call(input.callbacks, 'scheduleWindRecompute', { reason: 'gain' });
    return outcome;
  }

  function applyGpsFix({ mutationEffectRunner, mutationResults, mutationResult, callbacks = {}, context = {} } = {}) {
    const runner = requireRunner(mutationEffectRunner, LOG_VALUE);
    const steps = [
      step('needsMultiscaleRebuild', 'acknowledge_fixed_value_multiscale_invalidation', callbacks, 'acknowledgeMultiscaleInvalidation'),
      step('needsRenderRefresh', 'invalidate_fixed_value_open_summary', callbacks, 'invalidateOpenSummary'),
      step('needsRenderRefresh', 'clear_fixed_value_table_rows', callbacks, 'clearTableRows'),
      step('needsRenderRefresh', 'rebuild_fixed_value_presence', callbacks, 'rebuildValuePresence'),
      step('needsSelectionRefresh', 'invalidate_fixed_value_selection', callbacks, 'invalidateSelection'),
      step('needsRenderRefresh', 'refresh_fixed_value_catalog_ui', callbacks, 'refreshCatalogUi'),
      step('needsRenderRefresh', 'refresh_fixed_value_filters', callbacks, 'refreshFilters'),
      step('needsRenderRefresh', 'draw_fixed_value_update', callbacks, 'drawUpdate'),
      step('needsWindRecompute', 'schedule_fixed_value_wind_recompute', callbacks, 'scheduleWindRecompute'),
      step('needsRenderRefresh', 'schedule_fixed_value_deferred_render', callbacks, 'scheduleDeferredRender'),
      step('needsDebugPublish', 'publish_fixed_value_debug', callbacks, 'publishDebug'),
    ];
    return checkComplete(runner.run({ mutationResults, mutationResult, steps, context }), LOG_VALUE);
  }

  return { applyZeroBySelectionAverage, applyGain, applyGpsFix };
}
