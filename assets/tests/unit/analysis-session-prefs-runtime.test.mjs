import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createAnalysisSessionPrefsRuntime } from '../../js/services/session/analysis-session-prefs-runtime.js';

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
  assert.deepEqual(runtime.restorePersistenceState(), { status: 'restored', sourceVersion: 1, targetVersion: 1 });
  assert.deepEqual(live(), { wind: 330, timeStartPct: 0, timeEndPct: 100, timeLockEnabled: false, timeLockGapPct: 100 });
  const wrapped = setup(JSON.stringify({ wind: 725, timeStartPct: -5 }));
  wrapped.runtime.restorePersistenceState();
  assert.equal(wrapped.live().wind, 5);
  assert.equal(wrapped.live().timeStartPct, 0);
  assert.deepEqual(setup().runtime.restorePersistenceState(), { status: 'defaulted', sourceVersion: null, targetVersion: 1 });
  for (const [text, reason] of [['{', 'canonical_snapshot_invalid_json'], ['[1]', 'canonical_snapshot_invalid_shape'], ['7', 'canonical_snapshot_invalid_shape']]) {
    assert.deepEqual(setup(text).runtime.restorePersistenceState(), { status: 'rejected', sourceVersion: 1, targetVersion: 1, reason });
  }
  assert.equal(setup(JSON.stringify({ v: 3, wind: 1 })).runtime.restorePersistenceState().sourceVersion, 3);
  assert.throws(() => createAnalysisSessionPrefsRuntime({}), { message: 'Analysis session preference runtime requires storage getItem/setItem' });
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
