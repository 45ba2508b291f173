import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createAnalysisSessionPrefsRuntime } from '../../js/app/session/analysis-session-prefs-runtime.js';

function setup(stored) {
  const items = new Map(stored === undefined ? [] : [['tiw:analysisSessionPrefs:v1', stored]]);
  let live = {};
  const timers = [];
  const runtime = createAnalysisSessionPrefsRuntime({
    storage: { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v) },
    scheduler: { setTimeout: (fn) => timers.push(fn) && timers.length, clearTimeout: (id) => { timers[id - 1] = null; } },
    readState: () => live,
    applyState: (s) => { live = s; },
  });
  return { runtime, items, timers, live: () => live };
}

test('stored preferences restore normalised; bad documents are rejected', () => {
  const { runtime, live } = setup(JSON.stringify({ v: 1, wind: -30, timeEndPct: 150, timeLockEnabled: 'yes' }));
  assert.deepEqual(runtime.restorePersistenceState(), { status: 'restored', sourceVersion: 1 });
  assert.deepEqual(live(), { wind: 330, timeStartPct: 0, timeEndPct: 100, timeLockEnabled: false, timeLockGapPct: 100 });
  assert.deepEqual(setup().runtime.restorePersistenceState(), { status: 'defaulted' });
  assert.deepEqual(setup('{').runtime.restorePersistenceState(), { status: 'rejected', reason: 'canonical_snapshot_invalid_json' });
  assert.deepEqual(setup('[1]').runtime.restorePersistenceState(), { status: 'rejected', reason: 'canonical_snapshot_invalid_shape' });
  assert.throws(() => createAnalysisSessionPrefsRuntime({}), /storage/);
});

test('persisting is debounced to the last call', () => {
  const { runtime, items, timers } = setup();
  runtime.setState({ wind: 370 });
  runtime.schedulePersist();
  runtime.schedulePersist();
  timers.filter(Boolean).forEach((fn) => fn());
  assert.equal(timers.filter(Boolean).length, 1);
  assert.deepEqual(JSON.parse(items.get('tiw:analysisSessionPrefs:v1')), { v: 1, wind: 10, timeStartPct: 0, timeEndPct: 100,
    timeLockEnabled: false, timeLockGapPct: 100 });
});
