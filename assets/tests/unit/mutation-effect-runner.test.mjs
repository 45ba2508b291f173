import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createLeanMutationContractUtils } from '../../js/services/mutations/lean-mutation-contract.js';
import { createLogValueMutationEffects, createMutationEffectRunner } from '../../js/services/mutations/mutation-effect-runner.js';

const contract = createLeanMutationContractUtils();
const runner = createMutationEffectRunner();

const result = (command, logId = 'a') =>
  contract.createMutationResult({ command, changedLogIds: [logId], changedKeys: { values: ['sog'] } });

test('each requested step runs once with every matching effect', () => {
  const calls = [];
  const steps = [
    { type: 'needsRenderRefresh', name: 'draw', run: (input) => calls.push([input.name, input.effects.length]) },
    { type: 'needsMultiscaleRebuild', run: () => calls.push(['multiscale']) },
    { type: 'needsDebugPublish', name: 'debug' },
  ];
  const outcome = runner.run({ mutationResults: [result('setDerivedColumn'), result('setDerivedColumn', 'b')], steps });
  assert.equal(outcome.changed, true);
  assert.deepEqual(calls, [['draw', 2]]);
  assert.deepEqual(outcome.skipped, [
    { name: 'needsMultiscaleRebuild:1', type: 'needsMultiscaleRebuild', reason: 'effect_not_requested' },
    { name: 'debug', type: 'needsDebugPublish', reason: 'missing_handler' },
  ]);
  const unchanged = runner.run({ mutationResult: contract.createMutationResult({ command: 'updateMeta' }), steps });
  assert.deepEqual(unchanged, { changed: false, executed: [], skipped: unchanged.skipped });
  assert.equal(unchanged.executed.length, 0);
});

test('zero and gain of a subset-only value follow the committed result', () => {
  const values = createLogValueMutationEffects();
  // A value held only as a subset series: the core's batch holds setSubsetSeries effects.
  const subsetOnly = { ...result('setSubsetSeries'), command: 'transformValue' };
  const called = [];
  const callbacks = {
    acknowledgeMultiscaleInvalidation: () => called.push('multiscale'),
    drawUpdate: () => called.push('draw'),
    scheduleWindRecompute: () => called.push('wind'),
  };
  const zero = values.applyZeroBySelectionAverage({ mutationEffectRunner: runner, mutationResult: subsetOnly, callbacks });
  assert.equal(zero.changed, true);
  assert.deepEqual(called, ['draw']);
  called.length = 0;
  values.applyGain({ mutationEffectRunner: runner, mutationResult: subsetOnly, callbacks });
  assert.deepEqual(called, ['draw', 'wind']);

  called.length = 0;
  const dense = { ...result('setValueColumn'), command: 'transformValue' };
  values.applyGain({ mutationEffectRunner: runner, mutationResult: dense, callbacks });
  assert.deepEqual(called, ['multiscale', 'wind', 'draw']);
  assert.throws(() => values.applyGain({ mutationResult: dense }), { message: 'Log value effects require a mutation effect runner' });
});

test('a GPS fix whose result lacks an effect type fails loudly', () => {
  const values = createLogValueMutationEffects();
  assert.throws(
    () => values.applyGpsFix({ mutationEffectRunner: runner, mutationResult: result('setSubsetSeries') }),
    /^Error: Log value mutation effects incomplete \(acknowledge_fixed_value_multiscale_invalidation,schedule_fixed_value_wind_recompute\)$/,
  );
  const unchanged = contract.createMutationResult({ command: 'setValueColumn' });
  assert.equal(values.applyGpsFix({ mutationEffectRunner: runner, mutationResult: unchanged }).changed, false);
});
